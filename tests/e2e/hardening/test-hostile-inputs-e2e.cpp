/* Hostile and unusual input given to ranvik-1.0: each case once crashed the
 * program, hung it, or made it grow without bound, or failed without a
 * word. Every run must end, within its time bound and 200 MB, with the
 * expected status and the message that says why. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

/* Ends at EOS after a tenth of a second of video. */
const std::string SHORT_VIDEO = "videotestsrc num-buffers=3 ! fakesink sync=true";
/* Runs until the scenario stops it. */
const std::string LIVE_VIDEO = "videotestsrc is-live=true ! fakesink";

#if defined(__SANITIZE_ADDRESS__)
/* The sanitizer's shadow memory and quarantine come on top of the run. */
constexpr long MAX_RSS_KB = 600 * 1024;
#else
// The bound is compared with ru_maxrss, which Linux reports in kilobytes: 200 MiB here.
constexpr long MAX_RSS_KB = 200 * 1024;
#endif
// Given to run_ranvik as its time bound and checked again against the measured wall time, so a run
// must end strictly under 30 s.
constexpr int MAX_SECONDS = 30;

/* Everything a case writes goes under @dir; "@DIR@" in arguments and
 * environment values is replaced by it. */
struct Case {
  // Turned into the instance name by case_name and printed first in every failure message.
  const char *name;
  // May be null, for cases that need no files.
  std::function<void (const std::string &dir)> setup;
  std::vector<std::string> args;
  // Values have "@DIR@" replaced before the run; keys are used as written.
  std::map<std::string, std::string> env;
  int status;
  /* Texts the standard output, and the standard error, must hold. */
  std::vector<std::string> out;
  // Each text must appear somewhere in its stream, after "@DIR@" is replaced; an empty list checks
  // nothing.
  std::vector<std::string> err;
};

// Builds the long and deeply nested values: repeat_text ("{", 3) gives "{{{"; the reserve avoids
// regrowing the string over the 30,000- and 50,000-fold repeats.
std::string
repeat_text (const std::string &text, int n)
{
  std::string res;
  res.reserve (text.size () * n);
  for (int i = 0; i < n; i++)
    res += text;
  return res;
}

// Replaces every "@DIR@" (5 characters), searching again from the start after each replacement;
// with dir "/tmp/x", "@DIR@/log" becomes "/tmp/x/log".
std::string
substitute (std::string text, const std::string &dir)
{
  for (size_t at; (at = text.find ("@DIR@")) != std::string::npos;)
    text.replace (at, 5, dir);
  return text;
}

void
file (const std::string &dir, const std::string &name, const std::string &contents)
{
  write_file (dir, name, contents);
}

void
fifo (const std::string &dir, const std::string &name)
{
  const std::string path = dir + "/" + name;
  // mkfifo fails if the path already exists; the ASSERT ends only this helper, and the test body
  // does not check for fatal failures before running.
  ASSERT_EQ (mkfifo (path.c_str (), 0600), 0) << path;
}

/* f0 includes f1, which includes f2, ... @depth files in all. */
void
include_chain (const std::string &dir, const std::string &ext, int depth)
{
  // With depth 3, f0 includes f1, f1 includes f2, and f2 only sets a variable. At 300 the chain is
  // far deeper than the 64 includes the expected message allows.
  for (int i = 0; i < depth; i++) {
    // The last file holds no include, so the chain has an end.
    std::string body = i + 1 < depth
        ? "include, location=f" + std::to_string (i + 1) + ext + "\n"
        : "set-vars, x=1\n";
    file (dir, "f" + std::to_string (i) + ext, body);
  }
}

long
children_max_rss_kb ()
{
  struct rusage usage = {};
  // RUSAGE_CHILDREN covers every waited-for child of the test process and ru_maxrss is the largest
  // of them, so this is the peak over all runs so far in the process, not only this case's.
  getrusage (RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

const std::vector<Case> &
cases ()
{
  // Built once on first call; the test body, the name generator and the Range bound all index this
  // one vector, so its order fixes each instance's name.
  static const std::vector<Case> table = {
    /* Crashes. */
    /* Each completion used to run the next action from inside itself: the
     * stack overflowed after about 15,900 actions (fewer under ASan). */
    { "a long run of synchronous actions",
      [] (const std::string &d) { file (d, "s.scenario", "set-vars, x=1, repeat=30000\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, { { "RANVIK_FILE", "@DIR@/log" } },
      0, {}, {} },
    { "a scenario of 30,000 actions",
      [] (const std::string &d) { file (d, "s.scenario", repeat_text ("set-vars, x=1\n", 30000)); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, { { "RANVIK_FILE", "@DIR@/log" } },
      0, {}, {} },
    { "braces nested 50,000 deep in a scenario",
      [] (const std::string &d) {
        // The braces are never closed; the expected message reports the depth of 50,000, not a
        // missing brace.
        file (d, "s.scenario", "set-vars, x=" + repeat_text ("{", 50000) + "\n");
      },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Invalid structure: values nested 50000 levels deep (at most 64)" } },
    { "arrays nested 50,000 deep in a listed scenario",
      [] (const std::string &d) {
        file (d, "s.scenario", "description, x=" + repeat_text ("<", 50000) + "\n");
      },
      { "-l", "@DIR@/s.scenario" }, {},
      -18, {}, { "s.scenario:1-2:", "values nested 50000 levels deep" } },
    { "values nested 50,000 deep in an inline RANVIK_CONFIG entry",
      nullptr, { SHORT_VIDEO }, { { "RANVIK_CONFIG", "core, x=" + repeat_text ("{", 50000) } },
      0, {}, { "RANVIK_CONFIG: ignoring an entry whose values nest more than 64 levels deep" } },
    { "an include chain 300 files deep",
      [] (const std::string &d) { include_chain (d, ".conf", 300); },
      { SHORT_VIDEO }, { { "RANVIK_CONFIG", "@DIR@/f0.conf" } },
      -18, {}, { "Too many nested includes", "(at most 64)" } },
    { "a command that writes 100 MB on its error output",
      [] (const std::string &d) {
        // The shell writes 100,000,000 bytes to its standard error, then the-end, then exits with
        // 3. The expected output shows the report dropping earlier bytes while keeping the final
        // line; stop then ends the live pipeline.
        file (d, "s.scenario",
            "run-command, argv={sh, -c, \"yes 0123456789 | head -c 100000000 >&2; "
            "echo the-end >&2; exit 3\"}\nstop\n");
      },
      { "--set-scenario", "@DIR@/s.scenario", LIVE_VIDEO }, {},
      18, { "Sub command failed. Stderr: [", " earlier bytes dropped]", "the-end" }, {} },

    /* Hangs. */
    { "an empty --set-scenario", nullptr, { "--set-scenario", "", SHORT_VIDEO }, {}, 0, {}, {} },
    { "an empty RANVIK_SCENARIO", nullptr, { SHORT_VIDEO }, { { "RANVIK_SCENARIO", "" } }, 0, {}, {} },
    { "RANVIK_SCENARIO naming nothing", nullptr, { SHORT_VIDEO }, { { "RANVIK_SCENARIO", ";" } },
      0, {}, {} },
    { "a pipeline pattern that matches nothing",
      [] (const std::string &d) { file (d, "s.scenario", "wait, duration=100\n"); },
      { SHORT_VIDEO }, { { "RANVIK_SCENARIO", "@DIR@/s.scenario->nosuchpipeline*" } }, 0, {}, {} },
    { "a scenario for another pipeline",
      [] (const std::string &d) {
        // The meta names a pipeline that this run does not have; the run must still end at the
        // pipeline's end of stream with status 0.
        file (d, "s.scenario", "meta, pipeline-name=nosuchpipeline\nwait, duration=100\n");
      },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {}, 0, {}, {} },
    { "a FIFO as scenario", [] (const std::string &d) { fifo (d, "s.scenario"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Failed to load content", "Not a regular file" } },
    { "a FIFO as test file", [] (const std::string &d) { fifo (d, "t.ranviktest"); },
      { "--set-test-file", "@DIR@/t.ranviktest" }, {},
      -18, {}, { "Not a regular file" } },
    { "a FIFO as configuration", [] (const std::string &d) { fifo (d, "c.conf"); },
      { SHORT_VIDEO }, { { "RANVIK_CONFIG", "@DIR@/c.conf" } },
      -18, {}, { "Not a regular file" } },
    { "a FIFO included by the configuration",
      [] (const std::string &d) {
        fifo (d, "inc.conf");
        file (d, "c.conf", "include, location=inc.conf\n");
      },
      { SHORT_VIDEO }, { { "RANVIK_CONFIG", "@DIR@/c.conf" } },
      -18, {}, { "Error including inc.conf", "Not a regular file" } },
    { "a FIFO as override file", [] (const std::string &d) { fifo (d, "o.override"); },
      { SHORT_VIDEO }, { { "RANVIK_OVERRIDE", "@DIR@/o.override" } },
      -18, {}, { "Not a regular file" } },
    { "/dev/zero as scenario", nullptr, { "--set-scenario", "/dev/zero", SHORT_VIDEO }, {},
      -18, {}, { "Not a regular file" } },
    { "a directory as scenario", nullptr, { "--set-scenario", "@DIR@", SHORT_VIDEO }, {},
      -18, {}, { "Is a directory" } },
    { "a repeat of a billion",
      [] (const std::string &d) { file (d, "s.scenario", "set-vars, x=1, repeat=1000000000\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "s.scenario:1: Invalid value for 'repeat': 1e+09 is not a count from 0 to 100000" } },
    { "a repeat of 1e23",
      [] (const std::string &d) { file (d, "s.scenario", "set-vars, x=1, repeat=1e23\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Invalid value for 'repeat': 1e+23 is not a count" } },
    { "a repeat that is not a number",
      [] (const std::string &d) { file (d, "s.scenario", "set-vars, x=1, repeat=\"nan\"\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Invalid value for 'repeat'" } },
    { "a playback time of 1e300 seconds",
      [] (const std::string &d) { file (d, "s.scenario", "set-vars, x=1, playback-time=1e300\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Invalid value for 'playback-time': 1e+300 is not a time in seconds" } },
    { "a pause of -1 seconds",
      [] (const std::string &d) { file (d, "s.scenario", "pause, duration=-1\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Invalid value for 'duration'" } },
    { "a pause of NaN seconds",
      [] (const std::string &d) { file (d, "s.scenario", "pause, duration=(double)nan\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO }, {},
      -18, {}, { "Invalid value for 'duration'" } },
    { "a play that never prerolls, with a timeout",
      [] (const std::string &d) {
        // appsrc never pushes data, so the sink never reaches PAUSED; the play timeout of one
        // second must fire and name the element that is still changing state.
        file (d, "s.scenario", "meta, handles-states=true\nplay, timeout=1.0\nstop\n");
      },
      { "--set-scenario", "@DIR@/s.scenario", "appsrc name=src ! fakesink" }, {},
      18, { "timed out after", "fakesink0 is still going from READY to PAUSED" }, {} },
    { "a command that never ends, with a timeout",
      [] (const std::string &d) {
        // sleep 1000s outlives the one-second timeout, which must stop the wait; stop then ends
        // the live pipeline.
        file (d, "s.scenario", "run-command, argv={sleep, 1000s}, timeout=1.0\nstop\n");
      },
      { "--set-scenario", "@DIR@/s.scenario", LIVE_VIDEO }, {},
      18, { "timed out after" }, {} },

    /* Silent failures. */
    { "an unwritable log file", nullptr, { SHORT_VIDEO }, { { "RANVIK_FILE", "/dev/full" } },
      0, {}, { "Could not write to log sink '/dev/full': No space left on device" } },
    { "an unknown RANVIK flag", nullptr, { SHORT_VIDEO }, { { "RANVIK", "fatal_critical" } },
      0, {}, { "RANVIK='fatal_critical': ignoring unknown flag 'fatal_critical'" } },
    { "an unknown reporting detail level", nullptr, { SHORT_VIDEO },
      { { "RANVIK_REPORTING_DETAILS", "everything" } },
      0, {}, { "RANVIK_REPORTING_DETAILS='everything': ignoring 'everything'" } },
    { "an unknown verbosity", nullptr, { "--verbosity=loud", SHORT_VIDEO }, {},
      1, {}, { "--verbosity takes none, position, messages, props-changes, new-elements or all, "
      "several joined with '+', not 'loud'" } },
    { "a wait multiplier that is a word",
      [] (const std::string &d) { file (d, "s.scenario", "wait, duration=0.1\n"); },
      { "--set-scenario", "@DIR@/s.scenario", SHORT_VIDEO },
      { { "RANVIK_SCENARIO_WAIT_MULTIPLIER", "slow" } },
      0, {}, { "RANVIK_SCENARIO_WAIT_MULTIPLIER='slow' is not a number" } },
    { "an inline RANVIK_CONFIG entry that is no structure", nullptr, { SHORT_VIDEO },
      { { "RANVIK_CONFIG", "9core, x=1" } },
      0, {}, { "RANVIK_CONFIG: ignoring '9core, x=1'" } },
    { "scenario definitions written to an unwritable path", nullptr,
      { "--scenarios-defs-output-file", "@DIR@/no/such/dir/defs" }, {},
      1, {}, { "Error writing to file '@DIR@/no/such/dir/defs'" } },
    { "an action type that does not exist", nullptr, { "-t", "nosuchaction" }, {},
      -1, {}, { "No action type named 'nosuchaction'" } },
    { "a repeated set-property",
      [] (const std::string &d) {
        // Sets the sink's name to the name it already has three times; each repetition must be
        // reported with its index out of 3.
        file (d, "s.scenario", "set-property, target-element-name=sink, property-name=name, "
            "property-value=sink, repeat=3\n");
      },
      { "--set-scenario", "@DIR@/s.scenario",
        "videotestsrc num-buffers=30 ! fakesink name=sink sync=true" },
      {}, 0, { "done 'OK' [0/3]", "done 'OK' [1/3]", "done 'OK' [2/3]" }, {} },
  };
  return table;
}

// The parameter is an index into cases ().
class HostileInput : public ::testing::TestWithParam<size_t> {};

TEST_P (HostileInput, EndsInTimeWithItsVerdict)
{
  const Case &c = cases ()[GetParam ()];
  const std::string dir = temp_dir ();
  // Setup builds the case's files in its fresh folder before any argument refers to them.
  if (c.setup)
    c.setup (dir);

  std::vector<std::string> args;
  for (const auto &a : c.args)
    args.push_back (substitute (a, dir));
  std::map<std::string, std::string> env;
  // Only the case's own variables are passed; values get the folder substituted as arguments do.
  for (const auto &[k, v] : c.env)
    env[k] = substitute (v, dir);

  const gint64 start = g_get_monotonic_time ();
  RunResult r = run_ranvik (args, env, MAX_SECONDS);
  // Monotonic microseconds to seconds: 2,500,000 gives 2.5.
  const double seconds = (g_get_monotonic_time () - start) / 1e6;

  // Every failure message carries the status, whether a signal ended the run, the time taken, the
  // last 4000 bytes of standard output and the first 4000 of standard error.
  const std::string what = std::string (c.name) + ": status " + std::to_string (r.status)
      + (r.signaled ? " (killed)" : "") + " after " + std::to_string (seconds) + " s\n"
      + "--- stdout (end) ---\n" + r.out.substr (r.out.size () > 4000 ? r.out.size () - 4000 : 0)
      + "\n--- stderr (start) ---\n" + r.err.substr (0, 4000);
  EXPECT_FALSE (r.signaled) << what;
  EXPECT_EQ (r.status, c.status) << what;
  EXPECT_LT (seconds, MAX_SECONDS) << what;
  // Checks the peak RSS of any child waited for so far, which includes earlier instances run in
  // the same process.
  EXPECT_LE (children_max_rss_kb (), MAX_RSS_KB) << what;
  for (const auto &text : c.out)
    EXPECT_TRUE (contains (r.out, substitute (text, dir))) << "missing on stdout: " << text << "\n" << what;
  for (const auto &text : c.err)
    EXPECT_TRUE (contains (r.err, substitute (text, dir))) << "missing on stderr: " << text << "\n" << what;
}

std::string
case_name (const ::testing::TestParamInfo<size_t> &info)
{
  // Test instance names must be letters, digits or underscores: "a FIFO as scenario" becomes
  // "a_FIFO_as_scenario".
  std::string name;
  for (const char *c = cases ()[info.param].name; *c; c++)
    name += g_ascii_isalnum (*c) ? *c : '_';
  return name;
}

// One instance per row, with parameters 0 to size () - 1.
INSTANTIATE_TEST_SUITE_P (Cases, HostileInput, ::testing::Range<size_t> (0, cases ().size ()),
    case_name);

} // namespace
