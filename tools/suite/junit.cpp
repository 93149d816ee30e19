/* The JUnit XML file CI systems read: one testcase per test. Failures name
 * the issue ids and the first critical report; crashes, timeouts and stalls
 * are errors; known failures and skipped tests are skipped; the tail of the
 * logs of every test that did not plainly pass goes to system-out and
 * system-err. */
#include "suite.h"

#include <glib/gstdio.h>

#include <cstdio>

namespace suite {

namespace {

// The length of log tail asked of file_tail for each of stdout.log and stderr.log when they go
// into system-out and system-err.
constexpr size_t LOG_TAIL = 8 * 1024;

std::string
attr (const std::string &text)
{
  /* Attribute values also lose their line breaks. */
  std::string s = xml_escape (text);
  // Tabs, carriage returns and line feeds become spaces after escaping, so a multi-line verdict
  // message reads as one line inside the attribute.
  for (auto &c : s)
    if (c == '\n' || c == '\r' || c == '\t')
      c = ' ';
  return s;
}

std::string
seconds (double s)
{
  char buf[32];
  // g_ascii_formatd always writes a dot as the decimal separator whatever the locale, so time
  // stays a number JUnit readers parse; 1.5 gives "1.500".
  g_ascii_formatd (buf, sizeof buf, "%.3f", s);
  return buf;
}

/* JUnit's classname and name: the test name split before its last part
 * (the media file for playback tests). */
void
split_name (const Test &t, std::string &classname, std::string &name)
{
  // Example: group "playback" and name "playback.seek.a.ogg" give classname "playback" and name
  // "seek.a.ogg"; a test without a group, or whose name does not start with the group and a dot,
  // gets classname "ranvik" and its full name.
  if (!t.group.empty () && t.name.size () > t.group.size ()
      && t.name.compare (0, t.group.size () + 1, t.group + ".") == 0) {
    classname = t.group;
    name = t.name.substr (t.group.size () + 1);
  } else {
    classname = "ranvik";
    name = t.name;
  }
}

std::string
failure_body (const Test &t, bool show_logs)
{
  const Attempt *a = t.last ();
  std::string body = t.verdict_message + "\n";
  if (!a)
    return body;
  if (!a->critical_issues.empty ()) {
    body += "\nCritical issues:";
    for (const auto &id : a->critical_issues)
      body += " " + id;
    body += "\n";
  }
  if (a->first_critical)
    body += "\nFirst critical report:\n  " + a->first_critical->issue_id + " ("
        + a->first_critical->summary + ") on " + a->first_critical->detected_on + "\n  "
        + a->first_critical->details + "\n";
  // Walking the messages from the end takes the last five reports; prepending each line keeps them
  // oldest first in the body.
  int shown = 0;
  std::string last;
  for (auto it = a->messages.rbegin (); it != a->messages.rend () && shown < 5; ++it)
    if (it->type == "report") {
      last = "  " + it->level + " " + describe_report (*it) + "\n" + last;
      shown++;
    }
  if (!last.empty ())
    body += "\nLast reports:\n" + last;
  if (show_logs)
    body += "\nLogs: " + a->dir + "\n";
  return body;
}

} // namespace

bool
write_junit (const std::vector<Test> &tests, const std::string &path, double wall_seconds,
    bool show_logs)
{
  size_t failures = 0, errors = 0, skipped = 0;
  std::string cases;
  for (const auto &t : tests) {
    std::string classname, name;
    split_name (t, classname, name);
    const Attempt *a = t.last ();
    cases += "    <testcase classname=\"" + attr (classname) + "\" name=\"" + attr (name)
        + "\" time=\"" + seconds (a ? a->duration : 0) + "\"";

    std::string inner;
    switch (t.verdict) {
      case Verdict::Failed: {
        // Only an attempt whose outcome is Failed counts as a JUnit failure; a Failed verdict from
        // a timeout, stall, crash or a skip failed by --fail-on-skip, or one without an attempt,
        // counts as an error.
        bool plain = a && a->outcome == Outcome::Failed;
        (plain ? failures : errors)++;
        const char *tag = plain ? "failure" : "error";
        inner += std::string ("      <") + tag + " type=\"" + attr (result_label (t))
            + "\" message=\"" + attr (t.verdict_message) + "\">" + xml_escape (failure_body (t, show_logs))
            + "</" + tag + ">\n";
        break;
      }
      case Verdict::KnownFailure:
      case Verdict::Skipped:
      case Verdict::NotRun:
        skipped++;
        inner += "      <skipped message=\"" + attr (t.verdict_message) + "\"/>\n";
        break;
      case Verdict::Passed:
        break;
      case Verdict::Flaky:
      case Verdict::UnexpectedPass:
        inner += "      <system-out>" + xml_escape (result_label (t) + ": " + t.verdict_message)
            + "</system-out>\n";
        break;
    }
    // Log tails are attached only to failures and known failures; flaky and unexpected passes get
    // just their verdict message.
    if (a && (t.verdict == Verdict::Failed || t.verdict == Verdict::KnownFailure)) {
      inner += "      <system-out>"
          + xml_escape (file_tail (a->dir + G_DIR_SEPARATOR_S "stdout.log", LOG_TAIL))
          + "</system-out>\n";
      inner += "      <system-err>"
          + xml_escape (file_tail (a->dir + G_DIR_SEPARATOR_S "stderr.log", LOG_TAIL))
          + "</system-err>\n";
    }
    // A testcase with nothing inside it is written self-closed.
    cases += inner.empty () ? "/>\n" : ">\n" + inner + "    </testcase>\n";
  }

  // The same counts and wall time go on both testsuites and testsuite; passed, flaky and
  // unexpected-pass tests count in tests only.
  std::string counts = "tests=\"" + std::to_string (tests.size ()) + "\" failures=\""
      + std::to_string (failures) + "\" errors=\"" + std::to_string (errors)
      + "\" skipped=\"" + std::to_string (skipped) + "\" time=\"" + seconds (wall_seconds) + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites name=\"ranvik-suite-1.0\" " + counts + ">\n"
      "  <testsuite name=\"ranvik-suite-1.0\" " + counts + ">\n" + cases
      + "  </testsuite>\n</testsuites>\n";

  std::string error;
  if (!write_file (path, xml, error)) {
    fprintf (stderr, "ranvik-suite-1.0: cannot write %s: %s\n", path.c_str (), error.c_str ());
    return false;
  }
  return true;
}

} // namespace suite
