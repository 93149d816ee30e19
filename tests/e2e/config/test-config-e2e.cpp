/* ranvik-1.0 end to end: configuration (RANVIK_CONFIG), the core keys other
 * parts of the harness read from it, severity overrides (configuration,
 * override files and modules named by RANVIK_OVERRIDE) and .ranviktest
 * test files. */
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// Exit status the tests expect whenever ranvik-1.0 stops early; the cases that compare against it
// also look for "Bail out!" or a configuration error on stderr, so every early-stop path is
// checked against this one shared value.
constexpr int BAIL_OUT = -18;


// Takes the environment by value and returns the copy with GST_PLUGIN_PATH pointed at
// RANVIK_TEST_ELEMENTS_DIR, so pipelines can use the ranvik* test elements; callers can still pass
// their own variables, as DotPipelineForLessSevereReports does with GST_DEBUG_DUMP_DOT_DIR.
std::map<std::string, std::string>
with_test_elements (std::map<std::string, std::string> env = {})
{
  // Assigned rather than inserted, so a GST_PLUGIN_PATH given by the caller is replaced, not kept.
  env["GST_PLUGIN_PATH"] = RANVIK_TEST_ELEMENTS_DIR;
  return env;
}

/* One entry of the final report: its level, its summary and one of the
 * reporters it was detected on (folded entries give one Report per
 * reporter). */
struct Report {
  // One of the four level names the parser accepts: critical, warning, issue or ignore.
  std::string level;
  // The text after "<level> : " on the entry line, compared verbatim by Run::level.
  std::string summary;
  // The name inside the angle brackets of one "Detected on <...>" line, such as "deca:src" or
  // "pipeline0".
  std::string detected_on;
};

// Holds the raw process result together with the report entries parsed from its stdout, so tests
// can check levels per reporter and still print everything on failure.
struct Run {
  RunResult result;
  std::vector<Report> reports;

  /* The level of the report @summary detected on @on, or "". */
  std::string level (const std::string &summary, const std::string &on) const
  {
    // Linear scan in report order; the first entry matching both summary and reporter wins, and
    // the empty string on no match makes an EXPECT_EQ against a level fail with the missing level
    // visible.
    for (auto &r : reports)
      if (r.summary == summary && r.detected_on == on)
        return r.level;
    return "";
  }

  // Failure text for EXPECT messages: one report gives "reports:\n  a field in caps has an
  // unexpected value (warning) on deca:src", followed by a newline and describe (result).
  std::string text () const
  {
    std::string t = "reports:";
    for (auto &r : reports)
      t += "\n  " + r.summary + " (" + r.level + ") on " + r.detected_on;
    return t + "\n" + describe (result);
  }
};

/* Runs ranvik-1.0 with the test elements and reads the final report. */
Run
run_checked (const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
{
  // The third argument, 60, is a longer limit than the default the plain run_ranvik calls use,
  // since these pipelines must reach the final report.
  Run run;
  run.result = run_ranvik (args, with_test_elements (env), 60);

  // Static so each pattern is compiled once across all calls; the entry pattern only takes the
  // four level names, so lines such as "  expected : ..." in a test-file run never start an entry.
  static const std::regex entry ("^ *(critical|warning|issue|ignore) : (.*)$");
  static const std::regex detected ("^ *Detected on <([^>]*)>$");
  // level and summary carry over from line to line: an entry line sets them, each following
  // "Detected on <x>" line adds one Report, and a blank line ends the entry.
  std::string level, summary;
  std::istringstream lines (run.result.out);
  for (std::string line; std::getline (lines, line);) {
    std::smatch m;
    // Example: "  critical : a field in caps has an unexpected value", "    Detected on
    // <deca:src>", "    Detected on <encb:src>", then "" gives two critical Reports, one per
    // reporter.
    if (std::regex_match (line, m, entry)) {
      level = m[1];
      summary = m[2];
    } else if (!level.empty () && std::regex_match (line, m, detected)) {
      run.reports.push_back ({ level, summary, m[1] });
    } else if (line.empty ()) {
      // Closing the entry here stops a later "Detected on" line from being attached to the
      // previous summary.
      level.clear ();
    }
  }
  return run;
}

/* Two elements of different types and classifications that both report
 * the critical caps::field-unexpected-value on their source pad: a
 * decoder "deca" (Codec/Decoder/Video) and an encoder "encb"
 * (Codec/Encoder/Video/Hardware). */
const char *const TWO_FAULTY =
    "ranvikchecksrc ! ranvikcheckdec name=deca set-field=framerate=30/1 ! fakesink "
    "ranvikchecksrc ! ranvikcfgenc name=encb ! fakesink";
// The summary as printed in the final report, used with Run::level; UNEXPECTED_ID below is the
// issue id used in severity changes for the same issue.
const char *const UNEXPECTED = "a field in caps has an unexpected value";
const char *const UNEXPECTED_ID = "caps::field-unexpected-value";
// Summary of the report raised by the core min-buffer-frequency check; split over two literals
// that the compiler joins into one string.
const char *const FREQUENCY_TOO_LOW = "Pad buffers push frequency is lower than the minimum "
                                      "required by the config";

/* A pipeline whose only issue is a critical error on the bus. */
const char *const BUS_ERROR = "videotestsrc ! identity error-after=3 ! fakesink";

} // namespace

/* ------------------------------------------------------------------------
 * RANVIK_CONFIG */

TEST (Config, FailOnMissingPluginTurnsTheSkipIntoAFailure)
{
  // The missing element makes the default run end as a TAP skip rather than a failure.
  const char *pipeline = "videotestsrc num-buffers=3 ! nosuchelement ! fakesink";

  // Run with no RANVIK_CONFIG, to show the default behaviour before the setting changes it.
  auto skipped = run_ranvik ({ pipeline });
  EXPECT_TRUE (contains (skipped.out, "# SKIP missing plugin: no element \"nosuchelement\""))
      << describe (skipped);

  // Inline configuration: with fail-on-missing-plugin=true the same pipeline gives status 1, no
  // SKIP line and the parse error on stderr.
  auto failed = run_ranvik ({ pipeline }, { { "RANVIK_CONFIG", "core, fail-on-missing-plugin=true" } });
  EXPECT_EQ (failed.status, 1) << describe (failed);
  EXPECT_FALSE (contains (failed.out, "SKIP")) << describe (failed);
  EXPECT_TRUE (contains (failed.err, "Erroneous pipeline: no element \"nosuchelement\""))
      << describe (failed);
}

// A structure whose name no part of the harness reads must end the run with the bail-out status.
TEST (Config, AStructureNobodyAsksForStopsTheRunAtTheEnd)
{
  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" },
      { { "RANVIK_CONFIG", "core, verbosity=none;mispelt-plugin, x=1" } });

  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  // The structure is printed back in its typed form, with "(int)" and a trailing ";", so the
  // expected text differs from what was written in RANVIK_CONFIG.
  EXPECT_TRUE (contains (r.err, "Unused config: 'mispelt-plugin, x=(int)1;'")) << describe (r);
  /* The run itself went through: the stop comes after the final report. */
  EXPECT_TRUE (contains (r.out, "Issues found: 0")) << describe (r);
}

// The same check with the configuration in a file: the message is then prefixed with the file path
// and line.
TEST (Config, UnusedStructureOfAFileIsLocatedInItsFile)
{
  std::string dir = temp_dir ();
  std::string conf = write_file (dir, "a.conf", "core, verbosity=none\n\nnobody-reads-this, x=1\n");

  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_CONFIG", conf } });

  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, conf + ":3: Unused config: 'nobody-reads-this, x=(int)1;'"))
      << describe (r);
}

TEST (Config, InlineEntriesWithABadNameAreIgnored)
{
  /* Neither structure is taken, so neither is left unused. */
  for (const char *entry : { "1core, x=1", "co re, x=1", "core\\, x=1" }) {
    // Each entry has an invalid structure name (a leading digit, a space, an escaped comma);
    // status 0 shows the run neither stops on it nor reports it as unused configuration.
    auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_CONFIG", entry } });
    EXPECT_EQ (r.status, 0) << entry << "\n" << describe (r);
  }
}

TEST (Config, EmptyEntriesAreSkipped)
{
  // The leading ";;" and the trailing ";" yield empty entries; status 0 plus the absence of
  // position lines show the empties are skipped while the core entry between them still takes
  // effect.
  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" },
      { { "RANVIK_CONFIG", ";;core, verbosity=none;" } });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_FALSE (contains (r.out, "<position:")) << describe (r);
}

TEST (Config, SetGlobalsOfTheFirstEntryFeedTheFollowingOnes)
{
  std::string dir = temp_dir ();
  // Defines the variable level=warning, which the second file reads through "$(level)".
  std::string globals = write_file (dir, "globals.conf", "set-globals, level=warning\n");
  std::string severity = write_file (dir, "severity.conf",
      "change-issue-severity, issue-id=runtime::error-on-bus, new-severity=\"$(level)\"\n");

  // Entries joined with ";" are read in order, so the globals come first here; the bus error then
  // becomes a warning, which is why status 0 is expected.
  auto r = run_ranvik ({ BUS_ERROR }, { { "RANVIK_CONFIG", globals + ";" + severity } });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Changing issue 'runtime::error-on-bus' severity to: 'warning'"))
      << describe (r);

  /* Read the other way round the variable is not known yet, and the
   * set-globals of the second entry would only be one more structure. */
  auto reversed = run_ranvik ({ BUS_ERROR }, { { "RANVIK_CONFIG", severity + ";" + globals } });
  // An undefined variable ends the run with the bail-out status rather than leaving the field
  // unexpanded.
  EXPECT_EQ (reversed.status, BAIL_OUT) << describe (reversed);
  EXPECT_TRUE (contains (reversed.err, "Trying to use undefined variable `level`"))
      << describe (reversed);
}

// Only the first entry's set-globals defines variables; in a later entry the same name is taken as
// configuration that nobody reads.
TEST (Config, SetGlobalsOfALaterEntryIsAnOrdinaryStructure)
{
  std::string dir = temp_dir ();
  std::string first = write_file (dir, "first.conf", "core, verbosity=none\n");
  std::string second = write_file (dir, "second.conf", "set-globals, x=1\n");

  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" },
      { { "RANVIK_CONFIG", first + ";" + second } });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  // The set-globals structure is reported as unused, the same way mispelt-plugin is in
  // AStructureNobodyAsksForStopsTheRunAtTheEnd.
  EXPECT_TRUE (contains (r.err, "Unused config: 'set-globals, x=(int)1;'")) << describe (r);
}

TEST (Config, SetVarsAppliesToTheFollowingStructuresOfItsFileOnly)
{
  std::string dir = temp_dir ();
  // The set-vars=true field marks the first structure as a variable definition; level=warning then
  // feeds the change-issue-severity on the next line.
  std::string conf = write_file (dir, "vars.conf",
      "vars, set-vars=true, level=warning\n"
      "change-issue-severity, issue-id=runtime::error-on-bus, new-severity=\"$(level)\"\n");

  /* The set-vars structure is no configuration: it is not left unused. */
  auto r = run_ranvik ({ BUS_ERROR }, { { "RANVIK_CONFIG", conf } });
  // Status 0 shows both that $(level) expanded to warning, turning the bus error into a warning,
  // and that the vars structure did not count as unused.
  EXPECT_EQ (r.status, 0) << describe (r);

  std::string other = write_file (dir, "other.conf",
      "change-issue-severity, issue-id=runtime::error-on-bus, new-severity=\"$(level)\"\n");
  // other.conf is read after vars.conf, but the variable stays local to vars.conf, so the same
  // reference is undefined there.
  auto unknown = run_ranvik ({ BUS_ERROR }, { { "RANVIK_CONFIG", conf + ";" + other } });
  EXPECT_EQ (unknown.status, BAIL_OUT) << describe (unknown);
  EXPECT_TRUE (contains (unknown.err, "Trying to use undefined variable `level`"))
      << describe (unknown);
}

// CONFIG_NAME expands to the configuration file's base name without extension: "warning.conf"
// gives "warning", a valid level, as the expected message shows.
TEST (Config, FileVariablesNameTheConfigurationFile)
{
  std::string dir = temp_dir ();
  std::string conf = write_file (dir, "warning.conf",
      "change-issue-severity, issue-id=runtime::error-on-bus, new-severity=\"$(CONFIG_NAME)\"\n");

  auto r = run_ranvik ({ BUS_ERROR }, { { "RANVIK_CONFIG", conf } });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Changing issue 'runtime::error-on-bus' severity to: 'warning'"))
      << describe (r);
}

TEST (Config, ABrokenConfigurationFileStopsTheRun)
{
  std::string dir = temp_dir ();
  // The first line is valid, but the unparsable second line still makes the whole file fail,
  // naming the file in the error.
  std::string conf = write_file (dir, "broken.conf", "core, verbosity=none\nthis is ( not a structure\n");

  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_CONFIG", conf } });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, "Could not get structures from " + conf)) << describe (r);
}

/* ------------------------------------------------------------------------
 * Core keys read by the rest of the harness */

TEST (CoreConfig, VerbosityOfTheMonitors)
{
  // No configuration: the monitors print position lines during playback.
  auto plain = run_ranvik ({ "videotestsrc num-buffers=10 ! fakesink" });
  EXPECT_TRUE (contains (plain.out, "<position:")) << describe (plain);

  // verbosity=none in the core structure removes those lines without changing the result.
  auto quiet = run_ranvik ({ "videotestsrc num-buffers=10 ! fakesink" },
      { { "RANVIK_CONFIG", "core, verbosity=none" } });
  EXPECT_EQ (quiet.status, 0) << describe (quiet);
  EXPECT_FALSE (contains (quiet.out, "<position:")) << describe (quiet);
}

TEST (CoreConfig, SetPropertyOnElementsOfAClassification)
{
  /* Without the setting the source never ends and the run times out. */
  auto r = run_ranvik ({ "videotestsrc ! fakesink" },
      { { "RANVIK_CONFIG", "core, action=set-property, target-element-klass=Source, "
                           "property-name=num-buffers, property-value=5" } }, 30);
  // Asserted first: if the run was killed at the time limit the later checks would only repeat
  // that failure.
  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "Setting num-buffers to 5")) << describe (r);
}

TEST (CoreConfig, MinimumBufferFrequency)
{
  // Live source at 10 frames a second for 15 buffers, about 1.5 s of data on videotestsrc0's
  // source pad.
  const char *pipeline = "videotestsrc is-live=true num-buffers=15 ! video/x-raw,framerate=10/1 ! "
                         "fakesink";
  // Requiring 100 buffers a second against the 10 pushed gives a critical report on
  // "videotestsrc0:src" and status 18.
  auto slow = run_checked ({ pipeline },
      { { "RANVIK_CONFIG", "core, min-buffer-frequency=100, target-element-factory-name=videotestsrc" } });
  EXPECT_EQ (slow.result.status, 18) << slow.text ();
  EXPECT_EQ (slow.level (FREQUENCY_TOO_LOW, "videotestsrc0:src"), "critical")
      << slow.text ();

  // A minimum of 5 is below the 10 pushed, so no report and status 0.
  auto enough = run_checked ({ pipeline },
      { { "RANVIK_CONFIG", "core, min-buffer-frequency=5, target-element-factory-name=videotestsrc" } });
  EXPECT_EQ (enough.result.status, 0) << enough.text ();
}

TEST (CoreConfig, DotPipelineForLessSevereReports)
{
  // The ranvikfaulty element is configured to raise the runtime::warning-on-bus issue the dump
  // file name refers to.
  const char *pipeline = "videotestsrc num-buffers=10 ! ranvikfaulty warning-after=3 ! fakesink";
  // Counts the files whose name ends with the dump name of a warning-level report on pipeline0 for
  // that issue; g_str_has_suffix returns 0 or 1, so the sum is the count.
  auto dumps_of = [] (const std::string &dir) {
    int n = 0;
    GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
    // When the directory cannot be opened d is null, the condition yields nullptr at once and the
    // count stays 0.
    while (const gchar *name = d ? g_dir_read_name (d) : nullptr)
      n += g_str_has_suffix (name, "-ranvik-report-warning-on-pipeline0-runtime::warning-on-bus.dot");
    if (d)
      g_dir_close (d);
    return n;
  };

  std::string plain_dir = temp_dir ();
  // Without the action a warning gives no dump, even with the dump directory set.
  auto plain = run_ranvik ({ pipeline }, with_test_elements ({ { "GST_DEBUG_DUMP_DOT_DIR", plain_dir } }));
  EXPECT_EQ (plain.status, 0) << describe (plain);
  EXPECT_EQ (dumps_of (plain_dir), 0);

  std::string dir = temp_dir ();
  // dot-pipeline with report-level=warning asks for a dump on reports of warning level; exactly
  // one is expected.
  auto asked = run_ranvik ({ pipeline }, with_test_elements ({
      { "GST_DEBUG_DUMP_DOT_DIR", dir },
      { "RANVIK_CONFIG", "core, action=dot-pipeline, report-level=warning" } }));
  EXPECT_EQ (asked.status, 0) << describe (asked);
  EXPECT_EQ (dumps_of (dir), 1) << describe (asked);
}

TEST (CoreConfig, ActionsRunAsConfigurationAtStartUp)
{
  struct {
    const char *config;
    // Each case runs the same short pipeline with only the configuration changed.
    const char *message; /* nullptr: the run goes through */
  } cases[] = {
    { "core, action=nosuchaction", "[CONFIG ERROR] Action type nosuchaction not found" },
    { "core, action=play", "[CONFIG ERROR] Action 'play' is not a config action" },
    /* Read by the runner, not executed. */
    { "core, action=dot-pipeline, report-level=critical", nullptr },
  };
  for (auto &c : cases) {
    auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_CONFIG", c.config } });
    // Cases without a message check only that the run succeeds.
    if (!c.message) {
      EXPECT_EQ (r.status, 0) << c.config << "\n" << describe (r);
      continue;
    }
    EXPECT_EQ (r.status, BAIL_OUT) << c.config << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.config << "\n" << describe (r);
    // No "Pipeline:" line shows the error stops the run before the pipeline is described.
    EXPECT_FALSE (contains (r.out, "Pipeline:")) << c.config << "\n" << describe (r);
  }
}

/* Configuration actions change the plug-in registry before any pipeline is
 * built, and stick when the plug-in loads later. */
TEST (CoreConfig, RegistryActionsRunBeforeThePipelineIsBuilt)
{
  // Encodes and decodes Theora; decodebin needs a Theora decoder of usable rank, which is what the
  // rank cases change.
  const std::string theora = "videotestsrc num-buffers=3 ! theoraenc ! decodebin ! fakesink";
  struct {
    const char *config;
    std::string pipeline;
    const char *printed;  /* in the output */
    // Whether the case expects the pipeline to be built; false means the action makes its parse
    // fail, so no "Pipeline started" line and a non-zero status.
    bool pipeline_built;
    /* Without a decoder, the source's "not-linked" error may or may not be
     * seen before the skipped run ends: only a full run has a fixed status. */
    bool status_fixed;
  } cases[] = {
    { "core, action=disable-plugin, plugin-name=videotestsrc", "videotestsrc num-buffers=3 ! fakesink",
      "Disabling plugin \"videotestsrc\"", false, true },
    /* fakesrc loads the plug-in that holds fakesink too. */
    { "core, action=remove-feature, name=fakesink", "fakesrc num-buffers=3 ! fakesink",
      "no element \"fakesink\"", false, true },
    { "core, action=set-rank, name=theora, rank=none", theora, "Missing decoder: Theora", true,
      false },
    { "core, action=set-feature-rank, feature-name=theoradec, rank=0", theora,
      "Missing decoder: Theora", true, false },
    { "core, action=set-feature-rank, feature-name=theoradec, rank=primary", theora,
      "Test PASSED", true, true },
  };
  for (auto &c : cases) {
    // out and err are joined so the expected text may be on either stream; the order check below
    // only compares positions within that joined string.
    auto r = run_ranvik ({ "-v", "none", c.pipeline }, { { "RANVIK_CONFIG", c.config } });
    const std::string all = r.out + r.err;
    ASSERT_FALSE (r.signaled) << c.config << "\n" << describe (r);
    EXPECT_TRUE (contains (all, c.printed)) << c.config << "\n" << describe (r);
    /* The action ran first. */
    auto executed = all.find ("Executing `");
    auto pipeline = all.find ("**-> Pipeline:");
    EXPECT_NE (executed, std::string::npos) << c.config << "\n" << describe (r);
    // When the pipeline line is missing, find returns npos, the largest value, so this check still
    // holds as long as the action was executed.
    EXPECT_LT (executed, pipeline) << c.config << "\n" << describe (r);
    // Three outcomes: built with a fixed status expects 0, built without a fixed status checks
    // nothing more, not built expects failure and no started pipeline.
    if (c.pipeline_built) {
      if (c.status_fixed) {
        EXPECT_EQ (r.status, 0) << c.config << "\n" << describe (r);
      }
    } else {
      EXPECT_NE (r.status, 0) << c.config << "\n" << describe (r);
      EXPECT_FALSE (contains (all, "Pipeline started")) << c.config << "\n" << describe (r);
    }
  }
}

// Each registry action that cannot be done ends with the bail-out status before the pipeline is
// described.
TEST (CoreConfig, RegistryActionsThatCannotBeDoneStopTheRun)
{
  struct {
    const char *config;
    const char *message;
  } cases[] = {
    { "core, action=disable-plugin, plugin-name=nosuchplugin",
      "[CONFIG ERROR] Could not find plugin to disable: nosuchplugin" },
    { "core, action=set-rank, name=theoradec, rank=bogus",
      "[CONFIG ERROR] Could not get rank to set on theoradec" },
    { "core, action=set-rank, name=theoradec, rank=-3",
      "[CONFIG ERROR] Could not get rank to set on theoradec" },
    { "core, action=set-rank, name=nosuchfeature, rank=1",
      "[CONFIG ERROR] Could not find nosuchfeature" },
    /* A plug-in is no feature. */
    { "core, action=set-feature-rank, feature-name=theora, rank=1",
      "[CONFIG ERROR] Could not find theora" },
    { "core, action=remove-feature, name=nosuchfeature",
      "[CONFIG ERROR] Could not find nosuchfeature" },
  };
  for (auto &c : cases) {
    auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_CONFIG", c.config } });
    EXPECT_EQ (r.status, BAIL_OUT) << c.config << "\n" << describe (r);
    // Inline configuration has no file, so the location printed is "Unknown:0".
    EXPECT_TRUE (contains (r.err, std::string ("Bail out! ") + "ERROR: Unknown:0: " + c.message))
        << c.config << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out, "Pipeline:")) << c.config << "\n" << describe (r);
  }
}

/* With an interval, each action waits for the next tick of the timer. */
TEST (CoreConfig, ScenarioActionExecutionInterval)
{
  // Three set-vars actions and a stop; with no num-buffers the live source never ends on its own,
  // so the stop action ends each run.
  const std::string dir = temp_dir ();
  const std::string scenario = write_file (dir, "ticks.scenario",
      "set-vars, a=1\nset-vars, b=2\nset-vars, c=3\nstop\n");
  const std::vector<std::string> args = { "--set-scenario", scenario,
    "videotestsrc is-live=true ! video/x-raw,framerate=25/1 ! fakesink" };

  // Returns the wall time of one run in milliseconds: g_get_monotonic_time counts microseconds,
  // divided by 1000.
  auto timed = [&] (std::map<std::string, std::string> env) {
    auto start = g_get_monotonic_time ();
    auto r = run_ranvik (args, env);
    EXPECT_EQ (r.status, 0) << describe (r);
    EXPECT_TRUE (contains (r.out, "Executing `stop`")) << describe (r);
    return (g_get_monotonic_time () - start) / 1000;
  };

  // Default interval run second; both use the same scenario and pipeline.
  gint64 slow = timed ({ { "RANVIK_CONFIG", "core, scenario-action-execution-interval=700" } });
  gint64 fast = timed ({});
  /* Four actions, each on its own tick. */
  EXPECT_GE (slow, 4 * 700);
  // Example: if the 700 ms run takes 2900 ms, the default run must take under 1400 ms, so the
  // interval has to account for most of the difference.
  EXPECT_LT (fast, slow - 1500) << "default interval " << fast << " ms, 700 ms interval "
                                << slow << " ms";

  /* Zero or negative values are skipped for the next structure's. */
  gint64 next = timed ({ { "RANVIK_CONFIG",
      "core, scenario-action-execution-interval=-5;core, scenario-action-execution-interval=700" } });
  // The -5 value is skipped and 700 from the second core structure applies, giving again at least
  // 4 × 700 = 2800 ms.
  EXPECT_GE (next, 4 * 700);
}

/* ------------------------------------------------------------------------
 * Severity changes */

struct SelectorCase {
  const char *selector;  /* appended to the change-issue-severity structure */
  const char *deca;      /* resulting level of the decoder's report */
  const char *encb;      /* and of the encoder's */
  // Expected exit status: 18 when either report stays critical, 0 when both end as warnings.
  int status;
};

// Parameterised fixture; each SelectorCase in the table below becomes one instance of
// FromConfiguration.
class SeverityChange : public ::testing::TestWithParam<SelectorCase> {};

TEST_P (SeverityChange, FromConfiguration)
{
  const SelectorCase &c = GetParam ();
  // With the deca selector this gives "change-issue-severity,
  // issue-id=caps::field-unexpected-value, new-severity=warning, element-name=deca"; an empty
  // selector applies the change to every reporter.
  std::string change = std::string ("change-issue-severity, issue-id=") + UNEXPECTED_ID
      + ", new-severity=warning" + c.selector;

  auto run = run_checked ({ TWO_FAULTY }, { { "RANVIK_CONFIG", change } });
  ASSERT_FALSE (run.result.signaled) << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "deca:src"), c.deca) << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "encb:src"), c.encb) << run.text ();
  EXPECT_EQ (run.result.status, c.status) << run.text ();
  // Expected in every case, also when no element matches, so this line shows the change was taken,
  // not that it applied to a report.
  EXPECT_TRUE (contains (run.result.out,
      std::string ("**-> Changing issue '") + UNEXPECTED_ID + "' severity to: 'warning'\n"))
      << run.text ();
}

// element-name takes a pattern ("^(deca|encb):" matches both), and element-classification matches
// one part of the classification: Hardware selects only encb, Decoder only deca.
INSTANTIATE_TEST_SUITE_P (Selectors, SeverityChange, ::testing::Values (
    SelectorCase { "", "warning", "warning", 0 },
    SelectorCase { ", element-name=deca", "warning", "critical", 18 },
    SelectorCase { ", element-name=\"^(deca|encb):\"", "warning", "warning", 0 },
    SelectorCase { ", element-factory-name=ranvikcfgenc", "critical", "warning", 18 },
    SelectorCase { ", element-classification=Hardware", "critical", "warning", 18 },
    SelectorCase { ", element-classification=Decoder", "warning", "critical", 18 },
    /* A factory that does not exist, with no other selector: nothing changes. */
    SelectorCase { ", element-factory-name=nosuchfactory", "critical", "critical", 18 },
    /* ... with another selector, that one still applies. */
    SelectorCase { ", element-factory-name=nosuchfactory, element-name=encb", "critical",
        "warning", 18 }));

// With no element selector the issue's default level changes; the bus error, reported on
// pipeline0, becomes "issue" and the run succeeds.
TEST (SeverityChange, WithoutElementTheDefaultLevelChangesForEverybody)
{
  /* The bus error is reported by the pipeline monitor. */
  auto run = run_checked ({ BUS_ERROR },
      { { "RANVIK_CONFIG", "change-issue-severity, issue-id=runtime::error-on-bus, new-severity=issue" } });
  EXPECT_EQ (run.result.status, 0) << run.text ();
  EXPECT_EQ (run.level ("We got an ERROR message on the bus", "pipeline0"), "issue") << run.text ();
}

TEST (SeverityChange, CriticalLevelMakesAWarningFailTheRun)
{
  // element-name=pipeline selects the monitor of pipeline0; raising the warning to critical makes
  // the run fail with status 18.
  auto run = run_checked ({ "videotestsrc num-buffers=10 ! ranvikfaulty warning-after=3 ! fakesink" },
      { { "RANVIK_CONFIG", "change-issue-severity, issue-id=runtime::warning-on-bus, "
                           "new-severity=critical, element-name=pipeline" } });
  EXPECT_EQ (run.result.status, 18) << run.text ();
  EXPECT_EQ (run.level ("We got a WARNING message on the bus", "pipeline0"), "critical") << run.text ();
}

TEST (SeverityChange, ScenariosHaveTheirOwnName)
{
  /* An action that fails reports on the scenario; overrides registered for
   * the name "scenarios" apply to it. */
  std::string file = write_file (temp_dir (), "failing.ranviktest",
      "meta, args={\"videotestsrc num-buffers=3 ! fakesink name=sink\"}\n"
      "set-property, target-element-name=sink, property-name=sync, property-value=\"not a boolean\"\n");
  // Summary of the scenario report raised when the set-property action cannot convert "not a
  // boolean".
  const char *failed = "The execution of an action did not properly happen";

  auto plain = run_checked ({ "--set-test-file", file });
  // The report is detected on the test file's base name, "failing.ranviktest".
  EXPECT_EQ (plain.level (failed, "failing.ranviktest"), "critical") << plain.text ();
  EXPECT_EQ (plain.result.status, 18) << plain.text ();

  auto changed = run_checked ({ "--set-test-file", file },
      { { "RANVIK_CONFIG", "change-issue-severity, issue-id=scenario::execution-error, "
                           "new-severity=warning, element-name=scenarios" } });
  EXPECT_EQ (changed.level (failed, "failing.ranviktest"), "warning") << changed.text ();
  // Only the scenario's report was critical, so lowering it to warning gives status 0.
  EXPECT_EQ (changed.result.status, 0) << changed.text ();
}

/* ------------------------------------------------------------------------
 * RANVIK_OVERRIDE */

TEST (OverrideFile, ChangesTheLevelOnMatchingMonitorsOnly)
{
  std::string dir = temp_dir ();
  // Lines starting with "#" are skipped; the pattern "dec.*" selects deca only, leaving encb
  // critical and the status at 18.
  std::string file = write_file (dir, "decoders.override",
      std::string ("# only the decoder may do this\n"
                   "change-severity, issue-id=") + UNEXPECTED_ID + ", new-severity=warning, "
          "element-name=\"dec.*\"\n");

  auto run = run_checked ({ TWO_FAULTY }, { { "RANVIK_OVERRIDE", file } });
  EXPECT_EQ (run.level (UNEXPECTED, "deca:src"), "warning") << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "encb:src"), "critical") << run.text ();
  EXPECT_EQ (run.result.status, 18) << run.text ();
}

TEST (OverrideFile, SeveralEntriesAndSeveralStructures)
{
  std::string dir = temp_dir ();
  std::string a = write_file (dir, "a.override",
      std::string ("change-severity, issue-id=") + UNEXPECTED_ID + ", new-severity=warning, "
          "element-name=deca\n");
  // An override file may hold several structures, and both the "change-severity" and
  // "change-issue-severity" names are accepted there; the bus-error change has no report to act on
  // in this pipeline.
  std::string b = write_file (dir, "b.override",
      std::string ("change-severity, issue-id=runtime::error-on-bus, new-severity=warning\n"
                   "change-issue-severity, issue-id=") + UNEXPECTED_ID + ", new-severity=issue, "
          "element-factory-name=ranvikcfgenc\n");

  // Entries joined with ";" are all applied: deca becomes warning and encb issue, so nothing stays
  // critical and the status is 0.
  auto run = run_checked ({ TWO_FAULTY }, { { "RANVIK_OVERRIDE", a + ";" + b } });
  EXPECT_EQ (run.level (UNEXPECTED, "deca:src"), "warning") << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "encb:src"), "issue") << run.text ();
  EXPECT_EQ (run.result.status, 0) << run.text ();
}

TEST (OverrideFile, AFileWithoutStructuresChangesNothing)
{
  std::string dir = temp_dir ();
  // Only a comment line: loading succeeds, nothing changes, and the decoder's report stays
  // critical.
  std::string empty = write_file (dir, "empty.override", "# nothing here\n");

  auto run = run_checked ({ TWO_FAULTY }, { { "RANVIK_OVERRIDE", empty } });
  EXPECT_EQ (run.result.status, 18) << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "deca:src"), "critical") << run.text ();
}

TEST (OverrideFile, AnEntryThatIsNeitherModuleNorFileStops)
{
  // The path does not exist, so the entry loads neither as a module nor as a file.
  std::string missing = temp_dir () + "/no-such.override";
  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_OVERRIDE", missing } });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, "Bail out! Could not get structures from " + missing)) << describe (r);
}

TEST (OverrideModule, ARealModuleChangesWhatIsReported)
{
  // Baseline without the module, so the module's effect on encb is visible.
  auto plain = run_checked ({ TWO_FAULTY });
  EXPECT_EQ (plain.result.status, 18) << plain.text ();
  EXPECT_EQ (plain.level (UNEXPECTED, "encb:src"), "critical") << plain.text ();

  /* The module makes the encoder's report a warning and reports, from its
   * buffer handler, the first buffer reaching a sink. */
  auto run = run_checked ({ TWO_FAULTY }, { { "RANVIK_OVERRIDE", RANVIK_TEST_OVERRIDE_MODULE } });
  ASSERT_FALSE (run.result.signaled) << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "encb:src"), "warning") << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "deca:src"), "critical") << run.text ();
  EXPECT_TRUE (std::any_of (run.reports.begin (), run.reports.end (), [] (const Report &r) {
    return r.summary == "an override saw a buffer" && r.level == "warning";
  })) << run.text ();
  // deca is still critical, so the module alone leaves the status at 18.
  EXPECT_EQ (run.result.status, 18) << run.text ();
}

TEST (OverrideModule, ModuleAndFileTogether)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "deca.override",
      std::string ("change-severity, issue-id=") + UNEXPECTED_ID + ", new-severity=warning, "
          "element-name=deca\n");

  auto run = run_checked ({ TWO_FAULTY },
      { { "RANVIK_OVERRIDE", std::string (RANVIK_TEST_OVERRIDE_MODULE) + ";" + file } });
  EXPECT_EQ (run.level (UNEXPECTED, "encb:src"), "warning") << run.text ();
  EXPECT_EQ (run.level (UNEXPECTED, "deca:src"), "warning") << run.text ();
  EXPECT_EQ (run.result.status, 0) << run.text ();
}

struct MalformedCase {
  // Written as an override-file structure; cases named "change-severity" are also tried as
  // configuration.
  const char *structure;
  const char *message;
};

class MalformedOverride : public ::testing::TestWithParam<MalformedCase> {};

/* The same checks hold for every source of severity changes. */
TEST_P (MalformedOverride, StopsWithItsMessage)
{
  // The file path and the configuration path both go through the same checks and must stop with
  // the case's message.
  const MalformedCase &c = GetParam ();
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "bad.override", std::string (c.structure) + "\n");

  auto from_file = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_OVERRIDE", file } });
  EXPECT_EQ (from_file.status, BAIL_OUT) << describe (from_file);
  EXPECT_TRUE (contains (from_file.err, std::string ("Bail out! ") + c.message)) << describe (from_file);
  EXPECT_FALSE (contains (from_file.out, "Pipeline:")) << describe (from_file);

  /* As configuration, only "change-issue-severity" structures are read. */
  std::string structure = c.structure;
  // Cases not named "change-severity" (the change-level one) end after the file check, since
  // configuration would not read them as severity changes.
  const std::string old_name = "change-severity,";
  if (structure.compare (0, old_name.size (), old_name) != 0)
    return;
  // Keeps everything after the name, so the configuration structure differs from the override only
  // in its name.
  std::string conf = write_file (dir, "bad.conf",
      "change-issue-severity," + structure.substr (old_name.size ()) + "\n");
  auto from_config = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" }, { { "RANVIK_CONFIG", conf } });
  EXPECT_EQ (from_config.status, BAIL_OUT) << describe (from_config);
  std::string message = c.message;
  // Messages starting with "No " may quote the structure, so its name is rewritten: "No issue id
  // provided in override: change-severity, ..." becomes "... change-issue-severity, ..."; "No
  // RanvikIssue registered for ..." holds no such name and stays unchanged.
  if (message.compare (0, 3, "No ") == 0)
    message = std::regex_replace (message, std::regex ("change-severity"), "change-issue-severity");
  EXPECT_TRUE (contains (from_config.err, "Bail out! " + message)) << describe (from_config);
}

// Both "info" and "expected" are rejected as new-severity values; the level names accepted
// elsewhere in this file are critical, warning and issue.
INSTANTIATE_TEST_SUITE_P (Messages, MalformedOverride, ::testing::Values (
    MalformedCase { "change-level, issue-id=runtime::error-on-bus, new-severity=warning",
        "Currently only 'change-severity' overrides are supported" },
    MalformedCase { "change-severity, new-severity=warning",
        "No issue id provided in override: change-severity, new-severity=(string)warning" },
    MalformedCase { "change-severity, issue-id=no::such-issue, new-severity=warning",
        "No RanvikIssue registered for no::such-issue" },
    MalformedCase { "change-severity, issue-id=runtime::error-on-bus",
        "No 'new-severity' field found in change-severity, issue-id=(string)runtime::error-on-bus" },
    MalformedCase { "change-severity, issue-id=runtime::error-on-bus, new-severity=info",
        "Unknown level name info" },
    MalformedCase { "change-severity, issue-id=runtime::error-on-bus, new-severity=expected",
        "Unknown level name expected" }));

/* ------------------------------------------------------------------------
 * Test files that cannot run */

struct BadTestFile {
  // Base name of the test file; ".ranviktest" is appended when it is written.
  const char *name;
  const char *contents;
  /* Expected on stderr; "@FILE@" stands for the test file's path. */
  const char *message;
};

// Parameterised fixture; each BadTestFile in the table below becomes one case.
class MalformedTestFile : public ::testing::TestWithParam<BadTestFile> {};

TEST_P (MalformedTestFile, StopsBeforeAnythingRuns)
{
  const BadTestFile &c = GetParam ();
  std::string dir = temp_dir ();
  std::string file = write_file (dir, std::string (c.name) + ".ranviktest", c.contents);

  auto r = run_ranvik ({ "--set-test-file", file });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  // Every "@FILE@" is replaced: "@FILE@:1: ..." becomes "<temp dir>/rank_name.ranviktest:1: ...".
  std::string message = std::regex_replace (std::string (c.message), std::regex ("@FILE@"), file);
  EXPECT_TRUE (contains (r.err, message)) << "expected: " << message << "\n" << describe (r);
  // No "Starting pipeline" line shows loading stopped before the pipeline ran.
  EXPECT_FALSE (contains (r.out, "Starting pipeline")) << describe (r);
}

INSTANTIATE_TEST_SUITE_P (Messages, MalformedTestFile, ::testing::Values (
    BadTestFile { "empty", "# nothing but a comment\n",
        "Bail out! Could not load test file: @FILE@\n" },
    BadTestFile { "only_globals", "set-globals, x=1\n",
        "Bail out! Only one `set-globals` structure in @FILE@, nothing to test here.\n" },
    BadTestFile { "no_meta", "description, args={\"fakesrc ! fakesink\"}\n",
        "Bail out! First structure of a .ranviktest file should be a `meta` or `set-gobals` then "
        "`meta`, got: description, args=(string){ \"fakesrc\\ \\!\\ fakesink\" };\n" },
    BadTestFile { "meta_third", "set-globals, x=1\nplay\nmeta, args={\"fakesrc ! fakesink\"}\n",
        "Bail out! First structure of a .ranviktest file should be a `meta` or `set-gobals` then "
        "`meta`, got: play;\n" },
    BadTestFile { "rank_name",
        "meta,\n  args={\"fakesrc ! fakesink\"},\n  features-rank={\"sometimes, fakesink=0\"}\n",
        "@FILE@:1: Feature rank structures should have either `mandatory` or `optional` as a "
        "name, got: sometimes\n" },
    BadTestFile { "rank_value",
        "meta,\n  args={\"fakesrc ! fakesink\"},\n  features-rank={\"optional, fakesink=high\"}\n",
        "@FILE@:1: Invalid value high for field 'fakesink' (expecting int) in the "
        "'features-rank' structure\n" },
    BadTestFile { "rank_missing",
        "meta, args={\"fakesrc ! fakesink\"}, features-rank={\"mandatory, nosuchfeature=0\"}\n",
        "@FILE@:1: Feature `nosuchfeature` not found while its ranks has been requested to be "
        "set to 0\n" },
    BadTestFile { "other_tool", "meta, tool=gst-launch-1.0, args={\"fakesrc ! fakesink\"}\n",
        "Bail out! Ranvik test file: '@FILE@' was made to be run with 'gst-launch-1.0' not "
        "'ranvik-1.0'\n" },
    BadTestFile { "expected_details_only",
        "meta,\n  args={\"fakesrc num-buffers=1 ! fakesink\"},\n"
        "  expected-issues={\"expected-issue, details=\\\"oops.*\\\"\"}\n",
        "@FILE@:1: Missing 'summary' or 'issue-id' fields.\n" },
    BadTestFile { "bad_config_string",
        "set-globals, x=1\nmeta, args={\"fakesrc ! fakesink\"}, configs={\"not a ( structure\"}\n",
        "Bail out! @FILE@:2: Invalid structure\n     2 | not a ( structure\n" },
    BadTestFile { "bad_override",
        "meta, args={\"fakesrc ! fakesink\"}, "
        "overrides={\"change-severity, issue-id=runtime::error-on-bus, new-severity=info\"}\n",
        "Bail out! Unknown level name info\n" },
    BadTestFile { "no_args", "meta, summary=\"nothing to run\"\n",
        "Bail out! No 'args' in .ranviktest meta structure: " }));

TEST (MalformedTestFile, MissingFileLoadsNothing)
{
  // The file is never written; the expected message is the same as for a file holding only a
  // comment.
  std::string missing = temp_dir () + "/missing.ranviktest";
  auto r = run_ranvik ({ "--set-test-file", missing });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, "Bail out! Could not load test file: " + missing)) << describe (r);
}

TEST (MalformedTestFile, OptionalFeatureThatDoesNotExistIsIgnored)
{
  /* Loading goes past the ranks and stops at the tool check only. */
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "optional.ranviktest",
      "meta, tool=other, args={\"fakesrc ! fakesink\"}, "
      "features-rank={\"optional, nosuchfeature=0\", \"optional, fakesink=1\"}\n");
  auto r = run_ranvik ({ "--set-test-file", file });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, "was made to be run with 'other' not 'ranvik-1.0'")) << describe (r);
}

/* ------------------------------------------------------------------------
 * Test files that run */

namespace {

/* A test with a pipeline, a scenario of its own (one action), a
 * configuration, an expected issue and a severity override. The decoder's
 * critical report is expected; the encoder's is made a warning. */
std::string
complete_test (const std::string &expected_issues, const std::string &configs = "\"core, verbosity=none\"")
{
  return "set-globals, faulty=deca\n"
         "meta,\n"
         "  summary=\"a complete test\",\n"
         "  args = {\n"
         "    \"ranvikchecksrc num-buffers=10 ! ranvikcheckdec name=$(faulty) set-field=framerate=30/1 ! "
         "fakesink ranvikchecksrc num-buffers=10 ! ranvikcfgenc name=encb ! fakesink\",\n"
         "  },\n"
         "  configs = { " + configs + " },\n"
         "  expected-issues = { " + expected_issues + " },\n"
         "  overrides = {\n"
         "    \"change-severity, issue-id=caps::field-unexpected-value, new-severity=warning, "
         "element-name=encb\",\n"
         "  }\n"
         "set-property, target-element-klass=Sink, property-name=sync, property-value=false\n";
}

// Quoted, since it goes inside the expected-issues array of complete_test.
const char *const DECODER_EXPECTED =
    "\"expected-issue, issue-id=caps::field-unexpected-value, detected-on=deca:src\"";

RunResult
run_test_file (const std::string &contents, std::vector<std::string> options = {})
{
  // Fixed name "complete.ranviktest", which AConfigurationNobodyAsksForStops matches in its
  // message; each call writes to a fresh temporary directory.
  std::string file = write_file (temp_dir (), "complete.ranviktest", contents);
  options.push_back ("--set-test-file");
  options.push_back (file);
  // Caller options come before "--set-test-file <path>"; the test elements and the longer limit
  // are added for every test-file run.
  return run_ranvik (options, with_test_elements (), 60);
}

} // namespace

TEST (TestFileRun, CompleteTestRunsGreen)
{
  // The decoder's critical report is expected and the encoder's is lowered to warning by the
  // file's override, so the run passes.
  auto r = run_test_file (complete_test (DECODER_EXPECTED));
  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Changing issue 'caps::field-unexpected-value' severity to: 'warning'"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "Executing `set-property`")) << describe (r);
  // The expected report is listed under "expected" and the lowered one under "warning".
  EXPECT_TRUE (contains (r.out, "  expected : a field in caps has an unexpected value")) << describe (r);
  EXPECT_TRUE (contains (r.out, "   warning : a field in caps has an unexpected value")) << describe (r);
  /* The configuration was applied: no position lines. */
  EXPECT_FALSE (contains (r.out, "<position:")) << describe (r);
  EXPECT_TRUE (contains (r.out, "\n=======> Test PASSED (Return value: 0)\n")) << describe (r);
}

TEST (TestFileRun, WithoutTheExpectedIssueTheCriticalFailsTheRun)
{
  // With no expected issue the decoder's report stays critical and the run fails with status 18.
  auto r = run_test_file (complete_test (""));
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "  critical : a field in caps has an unexpected value")) << describe (r);
}

TEST (TestFileRun, AnExpectedIssueThatDoesNotHappenStops)
{
  // The second expected issue never occurs, since this pipeline raises no bus error, which ends
  // the run with the bail-out status.
  auto r = run_test_file (complete_test (std::string (DECODER_EXPECTED) + ", "
      "\"expected-issue, issue-id=runtime::error-on-bus, details=\\\"never\\\"\""));
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, ": Expected issue didn't happen: 'expected-issue, "
      "issue-id=(string)runtime::error-on-bus, details=(string)never;'")) << describe (r);
}

TEST (TestFileRun, AnExpectedIssueThatMayNotHappen)
{
  // sometimes=true allows the expected issue to stay absent without stopping the run.
  auto r = run_test_file (complete_test (std::string (DECODER_EXPECTED) + ", "
      "\"expected-issue, issue-id=runtime::error-on-bus, sometimes=true\""));
  EXPECT_EQ (r.status, 0) << describe (r);
}

TEST (TestFileRun, AConfigurationNobodyAsksForStops)
{
  // The second configuration string names a structure nobody reads.
  auto r = run_test_file (complete_test (DECODER_EXPECTED,
      "\"core, verbosity=none\", \"nosuchplugin, enabled=true\""));
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  /* Located at the test's meta structure (line 2). */
  EXPECT_TRUE (contains (r.err, "complete.ranviktest:2: Unused config: 'nosuchplugin, enabled=(boolean)true;'"))
      << describe (r);
}

TEST (TestFileRun, NamedScenarioReplacesTheTestsOwnActions)
{
  std::string dir = temp_dir ();
  // Holds the one action that runs: the set-property on the sinks.
  std::string scenario = write_file (dir, "named.scenario",
      "description, summary=\"from a scenario file\"\n"
      "set-property, target-element-klass=Sink, property-name=sync, property-value=false\n");
  // The file's own action has a type that does not exist; status 0 shows it is not run once
  // scenario= names another file.
  std::string file = write_file (dir, "named.ranviktest",
      "meta, args={\"videotestsrc num-buffers=3 ! fakesink\"}, scenario=\"" + scenario + "\"\n"
      "this-action-type-does-not-exist\n");

  auto r = run_ranvik ({ "--set-test-file", file });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "Executing `set-property`")) << describe (r);
}

TEST (TestFileRun, FakeSinksReplaceTheSinkVariables)
{
  // $(audiosink) is expanded when the test file is loaded; the final Pipeline line shows the
  // result.
  std::string file = write_file (temp_dir (), "sinks.ranviktest",
      "meta, args={\"audiotestsrc num-buffers=3 ! $(audiosink)\"}\n");

  // With -m the variable becomes a plain fakesink.
  auto fake = run_ranvik ({ "-m", "--set-test-file", file });
  EXPECT_EQ (fake.status, 0) << describe (fake);
  EXPECT_TRUE (contains (fake.out, "**-> Pipeline: 'audiotestsrc num-buffers=3 ! fakesink'**"))
      << describe (fake);

  /* A test that needs the clock gets synchronised fake sinks. Only the
   * description matters here, not how the seek ends. */
  std::string clocked = write_file (temp_dir (), "clocked.ranviktest",
      "meta, args={\"audiotestsrc num-buffers=3 ! $(audiosink)\"}\n"
      "seek, playback-time=100.0, start=0.0, flags=flush\n");
  // The seek action makes the expanded sink "fakesink sync=true"; only the Pipeline line is
  // checked, not the status.
  auto synced = run_ranvik ({ "-m", "--set-test-file", clocked });
  EXPECT_TRUE (contains (synced.out, "**-> Pipeline: 'audiotestsrc num-buffers=3 ! fakesink sync=true'**"))
      << describe (synced);

  /* Without -m the real sink is asked for (it may be missing here). */
  auto real = run_ranvik ({ "--set-test-file", file });
  // No status check here, only the expanded description.
  EXPECT_TRUE (contains (real.out, "**-> Pipeline: 'audiotestsrc num-buffers=3 ! autoaudiosink'**"))
      << describe (real);
}
