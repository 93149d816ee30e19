/* The results file: everything a run found, as JSON, so that the shards of
 * a suite run on different machines can be merged into one verdict later.
 *
 *   { "format": "ranvik-suite-results", "version": 1,
 *     "shard": { "index": 2, "total": 4, "split": "durations" },
 *     "selection": { "count": 40, "hash": "...", "tests": [ every selected name ] },
 *     "wall-seconds": 61.2, "interrupted": false, "logs-kept": true,
 *     "tests": [ { "name", "group", "source", "args", "outcome", "verdict",
 *                  "message", "duration", "issue-ids", "first-critical",
 *                  "attempts": [ ... ] } ] }
 *
 * "outcome" is the test's label in the summary (passed, failed, timed-out,
 * known-failure...). Each attempt keeps what the summary, the JUnit file and
 * the HTML page show of it, so that the merge rebuilds the tests and hands
 * them to the same writers; the last attempt of a test that did not plainly
 * pass keeps its last reports too, for the pages of a merge made where the
 * shard's logs are not. */
#include "suite.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <cstdio>
#include <cstring>

namespace suite {

namespace {

const char *const RESULTS_FORMAT = "ranvik-suite-results";
constexpr gint64 RESULTS_VERSION = 1;
/* Reports kept per test (the HTML page shows as many). */
constexpr size_t KEPT_REPORTS = 50;

const Verdict VERDICTS[] = { Verdict::NotRun, Verdict::Passed, Verdict::Flaky,
  Verdict::KnownFailure, Verdict::UnexpectedPass, Verdict::Skipped, Verdict::Failed };

/* ---- writing ---- */

void
add_string (JsonBuilder *b, const char *member, const std::string &value)
{
  json_builder_set_member_name (b, member);
  json_builder_add_string_value (b, value.c_str ());
}

void
add_strings (JsonBuilder *b, const char *member, const std::vector<std::string> &values)
{
  json_builder_set_member_name (b, member);
  json_builder_begin_array (b);
  for (const auto &v : values)
    json_builder_add_string_value (b, v.c_str ());
  json_builder_end_array (b);
}

void
add_double (JsonBuilder *b, const char *member, double value)
{
  json_builder_set_member_name (b, member);
  json_builder_add_double_value (b, value);
}

void
add_int (JsonBuilder *b, const char *member, gint64 value)
{
  json_builder_set_member_name (b, member);
  json_builder_add_int_value (b, value);
}

void
add_bool (JsonBuilder *b, const char *member, bool value)
{
  json_builder_set_member_name (b, member);
  json_builder_add_boolean_value (b, value);
}

void
add_message (JsonBuilder *b, const Message &m)
{
  json_builder_begin_object (b);
  add_string (b, "type", m.type);
  add_string (b, "issue-id", m.issue_id);
  add_string (b, "level", m.level);
  add_string (b, "summary", m.summary);
  add_string (b, "detected-on", m.detected_on);
  add_string (b, "details", m.details);
  json_builder_end_object (b);
}

void
add_first_critical (JsonBuilder *b, const std::optional<Message> &m)
{
  json_builder_set_member_name (b, "first-critical");
  if (m)
    add_message (b, *m);
  else
    json_builder_add_null_value (b);
}

void
add_attempt (JsonBuilder *b, const Attempt &a, bool with_reports)
{
  json_builder_begin_object (b);
  add_string (b, "outcome", outcome_name (a.outcome));
  add_int (b, "exit-status", a.exit_status);
  add_int (b, "signal", a.signal);
  add_double (b, "duration", a.duration);
  add_string (b, "dir", a.dir);
  add_string (b, "message", a.message);
  add_string (b, "skip-reason", a.skip_reason);
  add_strings (b, "issue-ids", a.critical_issues);
  add_first_critical (b, a.first_critical);
  json_builder_set_member_name (b, "reports");
  json_builder_begin_array (b);
  if (with_reports) {
    std::vector<const Message *> reports;
    for (const auto &m : a.messages)
      if (m.type == "report")
        reports.push_back (&m);
    size_t from = reports.size () > KEPT_REPORTS ? reports.size () - KEPT_REPORTS : 0;
    for (size_t i = from; i < reports.size (); i++)
      add_message (b, *reports[i]);
  }
  json_builder_end_array (b);
  json_builder_end_object (b);
}

void
add_test (JsonBuilder *b, const Test &t)
{
  const Attempt *last = t.last ();
  json_builder_begin_object (b);
  add_string (b, "name", t.name);
  add_string (b, "group", t.group);
  add_string (b, "source", t.source);
  add_strings (b, "args", t.args);
  add_string (b, "outcome", result_label (t));
  add_string (b, "verdict", verdict_name (t.verdict));
  add_string (b, "message", t.verdict_message);
  add_double (b, "duration", last ? last->duration : 0);
  add_strings (b, "issue-ids", last ? last->critical_issues : std::vector<std::string> {});
  add_first_critical (b, last ? last->first_critical : std::nullopt);
  json_builder_set_member_name (b, "attempts");
  json_builder_begin_array (b);
  for (const auto &a : t.attempts)
    add_attempt (b, a, &a == last && t.verdict != Verdict::Passed);
  json_builder_end_array (b);
  json_builder_end_object (b);
}

/* ---- reading ---- */

/* Reading one file; every accessor throws UsageError naming it. */
class Reader {
public:
  explicit Reader (const std::string &path) : path_ (path) {}

  [[noreturn]] void fail (const std::string &why) const
  {
    throw UsageError { path_ + ": not a results file: " + why };
  }

  JsonObject *object (JsonObject *o, const char *member) const
  {
    JsonNode *n = json_object_get_member (o, member);
    if (!n || !JSON_NODE_HOLDS_OBJECT (n))
      fail (std::string ("\"") + member + "\" is not an object");
    return json_node_get_object (n);
  }

  JsonArray *array (JsonObject *o, const char *member) const
  {
    JsonNode *n = json_object_get_member (o, member);
    if (!n || !JSON_NODE_HOLDS_ARRAY (n))
      fail (std::string ("\"") + member + "\" is not a list");
    return json_node_get_array (n);
  }

  std::string string (JsonObject *o, const char *member) const
  {
    JsonNode *n = json_object_get_member (o, member);
    if (!n || !JSON_NODE_HOLDS_VALUE (n) || json_node_get_value_type (n) != G_TYPE_STRING)
      fail (std::string ("\"") + member + "\" is not a string");
    return json_node_get_string (n);
  }

  std::vector<std::string> strings (JsonObject *o, const char *member) const
  {
    JsonArray *a = array (o, member);
    std::vector<std::string> out;
    for (guint i = 0, n = json_array_get_length (a); i < n; i++) {
      JsonNode *e = json_array_get_element (a, i);
      if (!JSON_NODE_HOLDS_VALUE (e) || json_node_get_value_type (e) != G_TYPE_STRING)
        fail (std::string ("\"") + member + "\" holds something else than strings");
      out.emplace_back (json_node_get_string (e));
    }
    return out;
  }

  double number (JsonObject *o, const char *member) const
  {
    JsonNode *n = json_object_get_member (o, member);
    GType t = n && JSON_NODE_HOLDS_VALUE (n) ? json_node_get_value_type (n) : G_TYPE_INVALID;
    if (t != G_TYPE_DOUBLE && t != G_TYPE_INT64)
      fail (std::string ("\"") + member + "\" is not a number");
    return json_node_get_double (n);
  }

  gint64 integer (JsonObject *o, const char *member) const
  {
    JsonNode *n = json_object_get_member (o, member);
    if (!n || !JSON_NODE_HOLDS_VALUE (n) || json_node_get_value_type (n) != G_TYPE_INT64)
      fail (std::string ("\"") + member + "\" is not a whole number");
    return json_node_get_int (n);
  }

  bool boolean (JsonObject *o, const char *member) const
  {
    JsonNode *n = json_object_get_member (o, member);
    if (!n || !JSON_NODE_HOLDS_VALUE (n) || json_node_get_value_type (n) != G_TYPE_BOOLEAN)
      fail (std::string ("\"") + member + "\" is not true or false");
    return json_node_get_boolean (n);
  }

  JsonObject *element_object (JsonArray *a, guint i, const char *what) const
  {
    JsonNode *e = json_array_get_element (a, i);
    if (!JSON_NODE_HOLDS_OBJECT (e))
      fail (std::string ("an entry of \"") + what + "\" is not an object");
    return json_node_get_object (e);
  }

  Message message (JsonObject *o) const
  {
    Message m;
    m.type = string (o, "type");
    m.issue_id = string (o, "issue-id");
    m.level = string (o, "level");
    m.summary = string (o, "summary");
    m.detected_on = string (o, "detected-on");
    m.details = string (o, "details");
    return m;
  }

  std::optional<Message> first_critical (JsonObject *o) const
  {
    JsonNode *n = json_object_get_member (o, "first-critical");
    if (!n)
      fail ("no \"first-critical\"");
    if (JSON_NODE_HOLDS_NULL (n))
      return std::nullopt;
    if (!JSON_NODE_HOLDS_OBJECT (n))
      fail ("\"first-critical\" is not an object");
    return message (json_node_get_object (n));
  }

  Attempt attempt (JsonObject *o) const
  {
    Attempt a;
    std::string outcome = string (o, "outcome");
    auto parsed = outcome_from_name (outcome);
    if (!parsed)
      fail ("unknown outcome '" + outcome + "'");
    a.outcome = *parsed;
    a.exit_status = static_cast<int> (integer (o, "exit-status"));
    a.signal = static_cast<int> (integer (o, "signal"));
    a.duration = number (o, "duration");
    a.dir = string (o, "dir");
    a.message = string (o, "message");
    a.skip_reason = string (o, "skip-reason");
    a.critical_issues = strings (o, "issue-ids");
    a.first_critical = first_critical (o);
    JsonArray *reports = array (o, "reports");
    for (guint i = 0, n = json_array_get_length (reports); i < n; i++)
      a.messages.push_back (message (element_object (reports, i, "reports")));
    return a;
  }

  Test test (JsonObject *o) const
  {
    Test t;
    t.name = string (o, "name");
    if (t.name.empty ())
      fail ("a test without a name");
    t.group = string (o, "group");
    t.source = string (o, "source");
    t.args = strings (o, "args");
    t.verdict_message = string (o, "message");
    std::string verdict = string (o, "verdict");
    bool known = false;
    for (Verdict v : VERDICTS)
      if (verdict == verdict_name (v)) {
        t.verdict = v;
        known = true;
      }
    if (!known)
      fail ("test " + t.name + ": unknown verdict '" + verdict + "'");
    JsonArray *attempts = array (o, "attempts");
    for (guint i = 0, n = json_array_get_length (attempts); i < n; i++)
      t.attempts.push_back (attempt (element_object (attempts, i, "attempts")));
    if (t.attempts.empty () && t.verdict != Verdict::NotRun)
      fail ("test " + t.name + " has a verdict but no run");
    return t;
  }

private:
  std::string path_;
};

} // namespace

std::string
selection_hash (const std::vector<std::string> &names)
{
  g_autoptr (GChecksum) sum = g_checksum_new (G_CHECKSUM_SHA256);
  for (const auto &n : names) {
    g_checksum_update (sum, reinterpret_cast<const guchar *> (n.data ()), n.size ());
    g_checksum_update (sum, reinterpret_cast<const guchar *> ("\n"), 1);
  }
  return g_checksum_get_string (sum);
}

bool
write_results (const std::string &path, const std::vector<Test> &tests, const RunInfo &info)
{
  g_autoptr (JsonBuilder) b = json_builder_new ();
  json_builder_begin_object (b);
  add_string (b, "format", RESULTS_FORMAT);
  add_int (b, "version", RESULTS_VERSION);

  json_builder_set_member_name (b, "shard");
  json_builder_begin_object (b);
  add_int (b, "index", info.shard_index);
  add_int (b, "total", info.shard_count);
  add_string (b, "split", info.split);
  json_builder_end_object (b);

  json_builder_set_member_name (b, "selection");
  json_builder_begin_object (b);
  add_int (b, "count", static_cast<gint64> (info.selection.size ()));
  add_string (b, "hash", info.selection_hash);
  add_strings (b, "tests", info.selection);
  json_builder_end_object (b);

  add_double (b, "wall-seconds", info.wall_seconds);
  add_bool (b, "interrupted", info.interrupted);
  add_bool (b, "logs-kept", info.logs_kept);
  json_builder_set_member_name (b, "tests");
  json_builder_begin_array (b);
  for (const auto &t : tests)
    add_test (b, t);
  json_builder_end_array (b);
  json_builder_end_object (b);

  g_autoptr (JsonNode) root = json_builder_get_root (b);
  g_autoptr (JsonGenerator) gen = json_generator_new ();
  json_generator_set_pretty (gen, TRUE);
  json_generator_set_root (gen, root);
  g_autofree gchar *text = json_generator_to_data (gen, nullptr);
  std::string error;
  /* CI jobs name a file per shard in a folder of their artefacts. */
  g_autofree gchar *dir = g_path_get_dirname (path.c_str ());
  g_mkdir_with_parents (dir, 0755);
  if (!write_file (path, std::string (text) + "\n", error)) {
    fprintf (stderr, "ranvik-suite-1.0: cannot write %s: %s\n", path.c_str (), error.c_str ());
    return false;
  }
  return true;
}

ShardResults
read_results (const std::string &path)
{
  ShardResults r;
  r.file = path;
  g_autoptr (GError) error = nullptr;
  std::string contents, why;
  if (!read_input_file (path, contents, why))
    throw UsageError { "cannot read the results file: " + why };
  const gchar *text = contents.c_str ();
  const gsize length = contents.size ();

  Reader rd (path);
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, text, static_cast<gssize> (length), &error))
    rd.fail (std::string ("invalid JSON (truncated?): ") + error->message);
  JsonNode *root = json_parser_get_root (parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT (root))
    rd.fail ("not a JSON object");
  JsonObject *o = json_node_get_object (root);
  JsonNode *format = json_object_get_member (o, "format");
  if (!format || !JSON_NODE_HOLDS_VALUE (format)
      || json_node_get_value_type (format) != G_TYPE_STRING
      || strcmp (json_node_get_string (format), RESULTS_FORMAT) != 0)
    rd.fail (std::string ("\"format\" is not \"") + RESULTS_FORMAT + "\"");
  gint64 version = rd.integer (o, "version");
  if (version != RESULTS_VERSION)
    throw UsageError { path + ": results file of version " + std::to_string (version)
        + ", this program reads version " + std::to_string (RESULTS_VERSION) };

  JsonObject *shard = rd.object (o, "shard");
  gint64 index = rd.integer (shard, "index"), total = rd.integer (shard, "total");
  if (total < 1 || total > G_MAXINT || index < 1 || index > total)
    rd.fail ("shard " + std::to_string (index) + "/" + std::to_string (total)
        + " is out of range");
  r.info.shard_index = static_cast<int> (index);
  r.info.shard_count = static_cast<int> (total);
  r.info.split = rd.string (shard, "split");

  JsonObject *selection = rd.object (o, "selection");
  r.info.selection = rd.strings (selection, "tests");
  r.info.selection_hash = rd.string (selection, "hash");
  if (rd.integer (selection, "count") != static_cast<gint64> (r.info.selection.size ())
      || selection_hash (r.info.selection) != r.info.selection_hash)
    rd.fail ("the selection's count or hash does not match its list of tests (edited?)");

  r.info.wall_seconds = rd.number (o, "wall-seconds");
  r.info.interrupted = rd.boolean (o, "interrupted");
  r.info.logs_kept = rd.boolean (o, "logs-kept");
  JsonArray *tests = rd.array (o, "tests");
  for (guint i = 0, n = json_array_get_length (tests); i < n; i++)
    r.tests.push_back (rd.test (rd.element_object (tests, i, "tests")));
  return r;
}

} // namespace suite
