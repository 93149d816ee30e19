/* The summary printed at the end of a run. Names and messages come from
 * test files and tests: they are printed escaped, on one line each. */
#include "suite.h"

#include <cstdio>
#include <cstring>

#include "tool-common.h"

namespace suite {

namespace {

/* Green for what passed or failed as known, red for what went wrong,
 * yellow for the rest; nothing off a terminal. */
const char *
label_colour (const char *label)
{
  if (!ranvik_tool::stdout_wants_colour ())
    return "";
  for (const char *good : { "passed", "flaky", "known-failure" })
    if (strcmp (label, good) == 0)
      return "\033[32m";
  for (const char *bad : { "failed", "timed-out", "stalled", "crashed" })
    if (strcmp (label, bad) == 0)
      return "\033[1;31m";
  return "\033[33m";
}

} // namespace

void
print_summary (const std::vector<Test> &tests, double wall_seconds, bool interrupted,
    bool show_logs)
{
  std::map<std::string, size_t> counts;
  size_t attempts = 0;
  for (const auto &t : tests) {
    counts[result_label (t)]++;
    attempts += t.attempts.size ();
  }

  printf ("\n%s: %zu test(s), %zu run(s) in %s\n", interrupted ? "Interrupted" : "Summary",
      tests.size (), attempts, format_duration (wall_seconds).c_str ());
  const char *order[] = { "passed", "flaky", "unexpected-pass", "known-failure", "skipped",
      "failed", "timed-out", "stalled", "crashed", "interrupted", "not-run" };
  /* The skip count is always shown: tests that did not run are never
   * hidden in a green summary. */
  for (const char *label : order)
    if (auto it = counts.find (label); it != counts.end () || strcmp (label, "skipped") == 0)
      printf ("  %s%-16s%s %6zu\n", label_colour (label), label, ranvik_tool::verdict_colour_end (),
          it != counts.end () ? it->second : 0);

  bool header = false;
  for (const auto &t : tests) {
    if (t.verdict == Verdict::Passed)
      continue;
    if (!header) {
      printf ("\n  %-16s %10s  %s\n", "RESULT", "DURATION", "TEST");
      header = true;
    }
    const Attempt *a = t.last ();
    printf ("  %s%-16s%s %10s  %s\n", label_colour (result_label (t).c_str ()),
        result_label (t).c_str (), ranvik_tool::verdict_colour_end (),
        a ? format_duration (a->duration).c_str () : "-", terminal_text (t.name).c_str ());
    if (!t.verdict_message.empty ())
      printf ("  %-16s %10s    %s\n", "", "", terminal_text (t.verdict_message).c_str ());
    if (show_logs && a && t.verdict == Verdict::Failed)
      printf ("  %-16s %10s    logs: %s\n", "", "", terminal_text (a->dir).c_str ());
  }
  fflush (stdout);
}

} // namespace suite
