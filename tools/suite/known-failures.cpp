/* The known-failures file and the verdict of each test.
 *
 * One entry per line, in the structure syntax of every other ranvik file:
 *
 *   known-failure, test="playback.seek_*.broken.ogg", outcome=failed,
 *       issue-id=event::seek-not-handled, reason="https://bugs.example/42"
 *
 * (written on one line). A test whose name matches `test` and that ends as
 * `outcome` (and, for failed, with every `issue-id` among its critical
 * reports) fails as known. Blank lines and lines starting with # are
 * skipped. */
#include "suite.h"

#include <glib/gstdio.h>
#include <gst/gst.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace suite {

namespace {

// Every entry structure must carry this name; any other name fails the load.
const char *const ENTRY_NAME = "known-failure";
/* As in every structure file ranvik reads: GStreamer's reader recurses
 * once per level of {...}, <...> or [...], and a file is a small text. */
constexpr int MAX_NESTING_DEPTH = 64;
// The only fields an entry may have; any other field name fails the load, so a misspelt field is
// reported instead of being ignored.
const char *const FIELDS[] = { "test", "outcome", "issue-id", "reason" };

// Every error in the file is thrown as a UsageError prefixed with its "path:line" location.
[[noreturn]] void
fail (const std::string &location, const std::string &message)
{
  throw UsageError { location + ": " + message };
}

// Accepts an absent field (empty result), one string, or a GStreamer list {...} or array <...> of
// strings; issue-id={ a, b } gives two ids. Any other type, a non-string item or an empty string
// fails.
std::vector<std::string>
string_list (const GstStructure *s, const char *field, const std::string &location)
{
  const GValue *v = gst_structure_get_value (s, field);
  std::vector<std::string> out;
  if (!v)
    return out;
  if (G_VALUE_HOLDS_STRING (v)) {
    out.emplace_back (g_value_get_string (v));
  } else if (GST_VALUE_HOLDS_LIST (v) || GST_VALUE_HOLDS_ARRAY (v)) {
    bool list = GST_VALUE_HOLDS_LIST (v);
    guint n = list ? gst_value_list_get_size (v) : gst_value_array_get_size (v);
    for (guint i = 0; i < n; i++) {
      const GValue *item = list ? gst_value_list_get_value (v, i) : gst_value_array_get_value (v, i);
      if (!G_VALUE_HOLDS_STRING (item))
        fail (location, std::string ("'") + field + "' must hold strings");
      out.emplace_back (g_value_get_string (item));
    }
  } else {
    fail (location, std::string ("'") + field + "' must be a string or a list of strings");
  }
  for (const auto &item : out)
    if (item.empty ())
      fail (location, std::string ("empty '") + field + "'");
  return out;
}

// A required string field: missing, not a string, or empty all fail the load.
std::string
string_field (const GstStructure *s, const char *field, const std::string &location)
{
  const GValue *v = gst_structure_get_value (s, field);
  if (!v)
    fail (location, std::string ("missing '") + field + "'");
  if (!G_VALUE_HOLDS_STRING (v) || !g_value_get_string (v) || !*g_value_get_string (v))
    fail (location, std::string ("'") + field + "' must be a non-empty string");
  return g_value_get_string (v);
}

/* Counted on the brackets whether quoted or not: a quoted structure is read
 * again, as deeply. */
int
nesting_depth (const std::string &text)
{
  // Example: "a={<[x]>}" gives 3. A closing bracket at depth zero is ignored so the count never
  // goes negative; counting brackets inside quotes as well can only overestimate, which rejects a
  // line sooner, never later.
  int depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '{' || c == '<' || c == '[')
      deepest = std::max (deepest, ++depth);
    else if ((c == '}' || c == '>' || c == ']') && depth > 0)
      depth--;
  }
  return deepest;
}

KnownFailure
parse_entry (const std::string &text, const std::string &location)
{
  // The depth is checked before gst_structure_from_string so that a deeply nested line is refused
  // before the recursive reader sees it.
  if (int depth = nesting_depth (text); depth > MAX_NESTING_DEPTH)
    fail (location, "values nested " + std::to_string (depth) + " levels deep (at most "
        + std::to_string (MAX_NESTING_DEPTH) + ")");
  g_autoptr (GstStructure) s = gst_structure_from_string (text.c_str (), nullptr);
  if (!s)
    fail (location, "not a valid entry (quote values that hold *, ? or spaces): " + text);
  if (!gst_structure_has_name (s, ENTRY_NAME))
    fail (location, std::string ("entries are named '") + ENTRY_NAME + "', got '"
        + gst_structure_get_name (s) + "'");
  // Field names are checked before any value is read, so an unknown field is reported even if a
  // required one is also missing.
  for (int i = 0, n = gst_structure_n_fields (s); i < n; i++) {
    const char *field = gst_structure_nth_field_name (s, i);
    if (std::none_of (std::begin (FIELDS), std::end (FIELDS),
            [field] (const char *f) { return strcmp (f, field) == 0; }))
      fail (location, std::string ("unknown field '") + field
          + "' (known: test, outcome, issue-id, reason)");
  }

  KnownFailure entry;
  entry.location = location;
  entry.pattern = string_field (s, "test", location);
  // When outcome is absent, entry.outcome keeps the value KnownFailure gives it by default.
  if (gst_structure_has_field (s, "outcome")) {
    auto name = string_field (s, "outcome", location);
    auto outcome = outcome_from_name (name);
    // Only the four failing outcomes are accepted; passed, skipped or an unknown name fails the
    // load.
    if (!outcome || (*outcome != Outcome::Failed && *outcome != Outcome::TimedOut
            && *outcome != Outcome::Stalled && *outcome != Outcome::Crashed))
      fail (location, "'outcome' must be one of failed, timed-out, stalled, crashed; got '"
          + name + "'");
    entry.outcome = *outcome;
  }
  entry.issue_ids = string_list (s, "issue-id", location);
  // A failed entry must list at least one issue id; fails_as_known requires each listed id among
  // the critical issues, so with none any plain failure of a matching test would pass as known.
  if (entry.outcome == Outcome::Failed && entry.issue_ids.empty ())
    fail (location, "a failed entry needs the 'issue-id' the test must fail with");
  // reason is required and is quoted in the known-failure verdict message.
  entry.reason = string_field (s, "reason", location);
  return entry;
}

bool
is_failure (Outcome o)
{
  // The outcomes that a known-failures entry can expect and that needs_retry retries.
  return o == Outcome::Failed || o == Outcome::TimedOut || o == Outcome::Stalled
      || o == Outcome::Crashed;
}

std::string
join (const std::vector<std::string> &items, const char *sep)
{
  std::string s;
  // Example: {"a", "b"} with ", " gives "a, b"; an empty vector gives "".
  for (const auto &i : items)
    s += (s.empty () ? "" : sep) + i;
  return s;
}

} // namespace

std::vector<KnownFailure>
load_known_failures (const std::string &path)
{
  std::string text, why;
  if (!read_input_file (path, text, why))
    throw UsageError { "cannot read the known-failures file: " + why };
  const gchar *contents = text.c_str ();
  // The whole text must be UTF-8 before it is split, so every error message can quote a line as it
  // is.
  if (!g_utf8_validate (contents, -1, nullptr))
    throw UsageError { path + ": not UTF-8 text" };

  std::vector<KnownFailure> entries;
  g_auto (GStrv) lines = g_strsplit (contents, "\n", -1);
  // g_strstrip also removes a trailing carriage return, so files with CRLF line ends parse the
  // same.
  for (int i = 0; lines[i]; i++) {
    g_autofree gchar *line = g_strstrip (g_strdup (lines[i]));
    if (!*line || line[0] == '#')
      continue;
    // The location counts blank and comment lines too, numbered from 1, so it matches the line in
    // an editor.
    entries.push_back (parse_entry (line, path + ":" + std::to_string (i + 1)));
  }
  return entries;
}

const KnownFailure *
find_known_failure (const std::vector<KnownFailure> &entries, const std::string &test_name)
{
  // Entries are tried in file order and the first match wins; a later entry that matches the same
  // test is never used for it. g_pattern_match_simple knows only * and ?.
  for (const auto &e : entries)
    if (g_pattern_match_simple (e.pattern.c_str (), test_name.c_str ()))
      return &e;
  return nullptr;
}

bool
fails_as_known (const KnownFailure *known, const Attempt &attempt)
{
  // The outcome must match exactly: an entry for failed does not cover a crash of the same test.
  if (!known || attempt.outcome != known->outcome)
    return false;
  // The attempt may have more critical issues than the entry lists; only each listed id must be
  // among them.
  for (const auto &id : known->issue_ids)
    if (std::find (attempt.critical_issues.begin (), attempt.critical_issues.end (), id)
        == attempt.critical_issues.end ())
      return false;
  return true;
}

bool
needs_retry (const Test &test, int retries)
{
  const Attempt *a = test.last ();
  // A failure that is not known is retried while attempts.size() <= retries: with retries=2 the
  // test runs at most three times. Known failures are never retried.
  return a && is_failure (a->outcome) && !fails_as_known (test.known, *a)
      && static_cast<int> (test.attempts.size ()) <= retries;
}

void
judge (Test &test)
{
  const Attempt *a = test.last ();
  // Cleared first because a plain pass sets no message and judge may run again on the same test.
  test.verdict_message.clear ();
  // No attempt, or a last attempt that did not run, means the suite stopped before the test
  // finished.
  if (!a || a->outcome == Outcome::NotRun) {
    test.verdict = Verdict::NotRun;
    test.verdict_message = "not run: the suite was interrupted";
    return;
  }
  switch (a->outcome) {
    case Outcome::Passed:
      // A pass matched by an entry is reported, not hidden, even if earlier attempts failed.
      if (test.known) {
        /* Whether the entry can go depends on the other tests it matches:
         * known_failures_advice() says so once all have run. */
        test.verdict = Verdict::UnexpectedPass;
        test.verdict_message = "passes now although the known-failures entry at "
            + test.known->location + " expects it to fail";
      } else if (test.attempts.size () > 1) {
        test.verdict = Verdict::Flaky;
        test.verdict_message = "passed on retry " + std::to_string (test.attempts.size () - 1)
            + " after: " + test.attempts.front ().message;
      } else {
        test.verdict = Verdict::Passed;
      }
      return;
    case Outcome::Skipped:
      // A skip whose kind is among those selected by fail_on_skip becomes a failure; the & implies
      // a set of flags.
      if (test.fail_on_skip & skip_kind (test)) {
        test.verdict = Verdict::Failed;
        test.verdict_message = a->message + " (a failure with --fail-on-skip)";
        return;
      }
      test.verdict = Verdict::Skipped;
      test.verdict_message = a->message;
      return;
    default:
      break;
  }
  // Reached for every outcome not handled above, that is the failing ones; a matching entry makes
  // it a known failure.
  if (fails_as_known (test.known, *a)) {
    test.verdict = Verdict::KnownFailure;
    test.verdict_message = "known failure (" + test.known->reason + "): " + a->message;
    return;
  }
  test.verdict = Verdict::Failed;
  test.verdict_message = a->message;
  // When an entry matched the name but not the outcome or issues, the message says what it
  // expected, e.g. "[the known-failures entry at f:3 expects failed with a, b]".
  if (test.known) {
    test.verdict_message += " [the known-failures entry at " + test.known->location
        + " expects " + outcome_name (test.known->outcome)
        + (test.known->issue_ids.empty () ? "" : " with " + join (test.known->issue_ids, ", "))
        + "]";
  }
}

} // namespace suite

namespace suite {

std::vector<std::string>
known_failures_advice (std::vector<Test> &tests, const std::vector<KnownFailure> &entries)
{
  // One advice line per entry, in file order, whether or not it matched any test.
  std::vector<std::string> lines;
  for (const auto &entry : entries) {
    std::map<std::string, size_t> counts;
    size_t matched = 0;
    for (const auto &t : tests)
      if (t.known == &entry && t.verdict != Verdict::NotRun) {
        counts[result_label (t)]++;
        matched++;
      }
    // operator[] adds zero counts for absent labels; the n check skips them in the tally.
    const size_t passes = counts["unexpected-pass"];
    const size_t still_failing = counts["known-failure"];
    const size_t skipped = counts["skipped"];
    std::string advice;
    if (matched == 0) {
      advice = "matched no test";
    } else {
      std::string tally;
      for (const auto &[label, n] : counts)
        if (n)
          tally += (tally.empty () ? "" : ", ") + std::to_string (n) + " " + label;
      advice = "matched " + std::to_string (matched) + " test(s): " + tally;
      // Some matched tests pass while others still fail as known: removing the entry would turn
      // those into failures.
      if (passes && still_failing)
        advice += "; still needed by the known failures: narrow its pattern to them rather "
                  "than remove it";
      else if (passes)
        advice += "; no test it matches fails as it says: it can be removed";
    }
    lines.push_back (entry.location + " (test=" + entry.pattern + "): " + advice);

    // A second pass rewrites the messages judge gave unexpected passes, now that the entry's
    // totals over all tests are known.
    for (auto &t : tests) {
      if (t.known != &entry || t.verdict != Verdict::UnexpectedPass)
        continue;
      if (still_failing == 0)
        t.verdict_message = "passes now: the known-failures entry at " + entry.location
            + " can be removed" + (skipped ? " (it also matches " + std::to_string (skipped)
                + " skipped test(s), which did not run)" : "");
      else
        t.verdict_message = "passes now, but the known-failures entry at " + entry.location
            + " still matches " + std::to_string (still_failing) + " known failure(s): "
            + "narrow it so that it no longer matches this test rather than remove it";
    }
  }
  return lines;
}

} // namespace suite
