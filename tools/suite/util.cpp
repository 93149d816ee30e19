/* Names of outcomes and verdicts, and small text and file helpers. */
#include "suite.h"
#include "../output-file.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace suite {

namespace {

struct OutcomeName {
  Outcome outcome;
  const char *name;
};

const OutcomeName OUTCOMES[] = {
  { Outcome::NotRun, "not-run" },
  { Outcome::Passed, "passed" },
  { Outcome::Failed, "failed" },
  { Outcome::TimedOut, "timed-out" },
  { Outcome::Stalled, "stalled" },
  { Outcome::Crashed, "crashed" },
  { Outcome::Skipped, "skipped" },
  { Outcome::Interrupted, "interrupted" },
};

} // namespace

const char *
outcome_name (Outcome outcome)
{
  for (const auto &o : OUTCOMES)
    if (o.outcome == outcome)
      return o.name;
  return "unknown";
}

std::optional<Outcome>
outcome_from_name (const std::string &name)
{
  for (const auto &o : OUTCOMES)
    if (name == o.name)
      return o.outcome;
  return std::nullopt;
}

const char *
verdict_name (Verdict verdict)
{
  switch (verdict) {
    case Verdict::NotRun: return "not-run";
    case Verdict::Passed: return "passed";
    case Verdict::Flaky: return "flaky";
    case Verdict::KnownFailure: return "known-failure";
    case Verdict::UnexpectedPass: return "unexpected-pass";
    case Verdict::Skipped: return "skipped";
    case Verdict::Failed: return "failed";
  }
  return "unknown";
}

bool
verdict_is_bad (Verdict verdict)
{
  return verdict == Verdict::Failed || verdict == Verdict::NotRun;
}

std::string
result_label (const Test &test)
{
  /* A skip that --fail-on-skip made a failure is labelled a failure. */
  if (test.verdict == Verdict::Failed && test.last ()
      && test.last ()->outcome != Outcome::Skipped)
    return outcome_name (test.last ()->outcome);
  return verdict_name (test.verdict);
}

std::string
format_duration (double seconds)
{
  char buf[64];
  if (seconds < 60)
    g_snprintf (buf, sizeof buf, "%.1f s", seconds);
  else
    g_snprintf (buf, sizeof buf, "%d min %02d s", int (seconds) / 60, int (seconds) % 60);
  return buf;
}

std::string
read_file (const std::string &path)
{
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &contents, &length, nullptr))
    return "";
  return std::string (contents, length);
}

bool
write_file (const std::string &path, const std::string &contents, std::string &error)
{
  return ranvik_tools::write_output (path, contents.data (), contents.size (), error);
}

std::string
file_tail (const std::string &path, size_t max_bytes)
{
  /* Only a regular file is read: a FIFO or a device a test put in place of
   * its log must not block the suite or feed it without end. */
  int fd = open_regular (path);
  if (fd < 0)
    return "";
  std::string text;
  struct stat st;
  if (fstat (fd, &st) == 0 && st.st_size > 0) {
    off_t size = st.st_size;
    off_t from = size > off_t (max_bytes) ? size - off_t (max_bytes) : 0;
    text.resize (size - from);
    ssize_t n = pread (fd, text.data (), text.size (), from);
    text.resize (n > 0 ? size_t (n) : 0);
    if (from > 0 && !text.empty ()) {
      /* Start on a whole line when one starts in the tail; a last line
       * longer than the tail is kept cut, marked as such. */
      auto nl = text.find ('\n');
      if (nl != std::string::npos && nl + 1 < text.size ()) {
        text.erase (0, nl + 1);
      } else {
        size_t skip = 0;
        while (skip < text.size () && (static_cast<unsigned char> (text[skip]) & 0xC0) == 0x80)
          skip++;
        text = "[...]" + text.substr (skip);
      }
    }
  }
  close (fd);
  g_autofree gchar *valid = g_utf8_make_valid (text.data (), text.size ());
  return valid;
}

std::string
xml_escape (const std::string &text)
{
  g_autofree gchar *valid = g_utf8_make_valid (text.data (), text.size ());
  std::string clean;
  clean.reserve (strlen (valid));
  for (const gchar *p = valid; *p; p = g_utf8_next_char (p)) {
    gunichar c = g_utf8_get_char (p);
    /* XML 1.0 allows only these control characters; terminal escapes
     * (ESC) and the like are dropped. */
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      continue;
    if (c == 0xFFFE || c == 0xFFFF)
      continue;
    clean.append (p, g_utf8_next_char (p) - p);
  }
  g_autofree gchar *escaped = g_markup_escape_text (clean.c_str (), -1);
  return escaped;
}

void
remove_tree (const std::string &path)
{
  if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)
      && !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK)) {
    if (GDir *d = g_dir_open (path.c_str (), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name (d))
        remove_tree (path + G_DIR_SEPARATOR_S + name);
      g_dir_close (d);
    }
    g_rmdir (path.c_str ());
  } else {
    g_unlink (path.c_str ());
  }
}

std::string
describe_report (const Message &m)
{
  /* Reports raised by actions carry the action's location and source lines
   * first, and the message itself after a last "> ". */
  std::string first;
  const std::string &details = m.details;
  auto marker = details.rfind ("\n       > ");
  if (marker != std::string::npos) {
    first = details.substr (marker + 10);
    first = first.substr (0, first.find ('\n'));
  } else {
    g_auto (GStrv) lines = g_strsplit (details.c_str (), "\n", -1);
    for (gchar **l = lines; *l; l++) {
      g_strstrip (*l);
      if (**l) {
        first = *l;
        break;
      }
    }
  }
  /* Error messages carry the element's debug text; the summary line can
   * do without it. */
  if (auto debug = first.find (" -- Debug message:"); debug != std::string::npos)
    first.resize (debug);
  if (first.empty ())
    first = m.summary;
  if (g_utf8_strlen (first.c_str (), -1) > 300) {
    g_autofree gchar *cut = g_utf8_substring (first.c_str (), 0, 300);
    first = std::string (cut) + "...";
  }
  std::string s = m.issue_id.empty () ? m.type : m.issue_id;
  if (!m.detected_on.empty ())
    s += " on " + m.detected_on;
  if (!first.empty ())
    s += ": " + first;
  return s;
}

} // namespace suite
