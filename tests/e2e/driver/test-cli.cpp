/* ranvik-1.0 end to end: command line, pipeline construction, start-up
 * failures, listing modes and the final line. */
#include <gtest/gtest.h>
#include <glib.h>

#include <regex>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// The exact last bytes a passing run must print; tests check it with ends_with, so nothing may
// follow it, not even an extra blank line.
const std::string PASSED_LINE = "\n=======> Test PASSED (Return value: 0)\n\n";

// Builds the final line for any verdict and value. For example, final_line ("FAILED", 18) gives
// "\n=======> Test FAILED (Return value: 18)\n\n", and final_line ("PASSED", 0) equals
// PASSED_LINE.
std::string
final_line (const std::string &verdict, int value)
{
  return "\n=======> Test " + verdict + " (Return value: " + std::to_string (value) + ")\n\n";
}

// True when suffix is the tail of s. The size check comes first so the start position cannot wrap:
// "xab" against "ab" is true, while "ab" against "xab" is false without calling compare. An empty
// suffix always matches.
bool
ends_with (const std::string &s, const std::string &suffix)
{
  return s.size () >= suffix.size ()
      && s.compare (s.size () - suffix.size (), suffix.size (), suffix) == 0;
}


/* The help texts of every option, as they must appear in --help. */
const char *const OPTION_HELP[][2] = {
  { "--set-test-file", "Run the test described by the .ranviktest FILE (its meta structure gives "
    "the command line, configuration and expected issues)" },
  { "--set-scenario", "Drive the pipeline with SCENARIO: the path of a scenario file, or the name "
    "of a scenario (its file name without the '.scenario' extension)" },
  { "--list-scenarios", "List the scenarios that can be run (those given as arguments, or all "
    "installed ones)" },
  { "--use-fakesinks", "Use fake sinks where the test file asks for $(videosink) or $(audiosink)" },
  { "--verbosity", "Print more as the pipeline runs: LEVEL is none, position, messages, "
    "props-changes, new-elements or all, several joined with '+'; -v alone means "
    "props-changes+new-elements" },
  { "--scenarios-defs-output-file", "Write the details of the listed scenarios to FILE (implies "
    "--list-scenarios)" },
  { "--inspect-action-type", "Describe the action types that scenarios are written with: the ones "
    "named as arguments, all of them in full with \"all\", or a list of their names without an "
    "argument" },
  { "--print-issue-types", "List every known issue type with its description" },
  { "--set-media-info", "Compare what the pipeline plays with the XML media descriptor FILE "
    "(written by ranvik-describe-1.0)" },
  { "--set-configs", "Use the configuration scenarios NAMES (scenarios with 'is-config=true' in "
    "their meta), separated by ':'; overrides the RANVIK_SCENARIO environment variable" },
  { "--version", "Print the version of this program and of GStreamer, then exit" },
};

// The help must contain this summary verbatim, as a plain substring.
const char *const SUMMARY = "Runs a pipeline written in the gst-launch-1.0 syntax with monitors "
    "attached to find the issues of its elements, and prints a report at the end. To see issues "
    "as they are raised, set GST_DEBUG=ranvik:2: they are then printed as GStreamer debug output.";

/* Whether @dir holds a graph dump whose name ends with @suffix. */
bool
has_dump (const std::string &dir, const std::string &suffix)
{
  bool found = false;
  // With a null error argument, a directory that does not exist or cannot be opened just gives
  // false, so the calling test fails on its own message.
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (!d)
    return false;
  // found is ORed over every entry rather than returned early, so the directory is always read to
  // the end before g_dir_close. Matching by suffix accepts any prefix in front of "ranvik.".
  while (const gchar *name = g_dir_read_name (d))
    found |= g_str_has_suffix (name, suffix.c_str ());
  g_dir_close (d);
  return found;
}

} // namespace

TEST (DriverRun, CleanPipelinePassesWithProgressLinesAndFinalLine)
{
  // The description is given as one argument, which is what makes the program echo it in the
  // "Pipeline:" line.
  auto r = run_ranvik ({ "videotestsrc num-buffers=100 ! videoconvert ! fakesink" });

  // ASSERT stops here because a killed process has no meaningful status or output for the checks
  // below.
  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 0) << describe (r);
  auto pipeline_line = r.out.find (
      "**-> Pipeline: 'videotestsrc num-buffers=100 ! videoconvert ! fakesink'**\n");
  auto starting = r.out.find ("**-> Starting pipeline**\n");
  auto started = r.out.find ("**-> Pipeline started**\n");
  ASSERT_NE (pipeline_line, std::string::npos) << describe (r);
  ASSERT_NE (starting, std::string::npos) << describe (r);
  ASSERT_NE (started, std::string::npos) << describe (r);
  // The find positions give the order: pipeline line, then starting, then started. Each must be
  // found first, hence the ASSERT_NE checks above.
  EXPECT_LT (pipeline_line, starting);
  EXPECT_LT (starting, started);
  EXPECT_TRUE (ends_with (r.out, PASSED_LINE)) << describe (r);
}

TEST (DriverRun, SplitDescriptionIsParsedWordByWordWithoutPipelineLine)
{
  // Each word is its own argument: the pipeline is still built and run, but no "Pipeline:" line is
  // printed.
  auto r = run_ranvik ({ "videotestsrc", "num-buffers=10", "!", "fakesink" });

  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_FALSE (contains (r.out, "**-> Pipeline:")) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Pipeline started**\n")) << describe (r);
  EXPECT_TRUE (ends_with (r.out, PASSED_LINE)) << describe (r);
}

TEST (DriverRun, TopLevelBinIsWrappedIntoAPipeline)
{
  /* A bare bin has no bus of its own: the run can only reach its end of
   * stream when the program put the bin into a pipeline. The state-change
   * graph dumps are only made for that pipeline. */
  std::string dots = temp_dir ();
  // The parentheses make the parsed top-level object a bin. GST_DEBUG_DUMP_DOT_DIR sends
  // GStreamer's graph dumps to a fresh directory, where has_dump looks for them.
  auto r = run_ranvik ({ "( videotestsrc num-buffers=10 ! fakesink )" },
      { { "GST_DEBUG_DUMP_DOT_DIR", dots } });

  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (ends_with (r.out, PASSED_LINE)) << describe (r);
  // Dumps named after the NULL_READY and PAUSED_PLAYING transitions show that the pipeline went
  // through them.
  EXPECT_TRUE (has_dump (dots, "ranvik.PAUSED_PLAYING.dot"))
      << "no ranvik.PAUSED_PLAYING graph dump in " << dots;
  EXPECT_TRUE (has_dump (dots, "ranvik.NULL_READY.dot"));
}

TEST (DriverRun, ErrorOnTheBusEndsTheRunWithTheVerdict)
{
  /* Without a scenario an ERROR message ends the main loop; the run must not
   * wait for an end of stream that never comes. */
  std::string dots = temp_dir ();
  // identity error-after=5 posts an error after five buffers. videotestsrc has no num-buffers
  // limit here, so only the error can end the run.
  auto r = run_ranvik ({ "videotestsrc ! identity error-after=5 ! fakesink" },
      { { "GST_DEBUG_DUMP_DOT_DIR", dots } }, 30);

  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_TRUE (has_dump (dots, "ranvik.error.dot")) << "no ranvik.error graph dump";
  // 18 is the status the help documents for a remaining critical issue. The same value must show
  // in the explanatory line and in the final line.
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Returning 18 as errors were found\n")) << describe (r);
  EXPECT_TRUE (ends_with (r.out, final_line ("FAILED", 18))) << describe (r);
}

TEST (DriverRun, WarningsArePrintedWithTheirSourceAndDebugText)
{
  std::string plugins = temp_dir ();
  gchar *contents = nullptr;
  gsize len = 0;
  // The warning test plug-in is copied from its built path into a temporary directory named by
  // GST_PLUGIN_PATH, so GStreamer finds it for this run only.
  ASSERT_TRUE (g_file_get_contents (RANVIK_TEST_WARN_PLUGIN, &contents, &len, nullptr));
  write_file (plugins, "libgstranviktestwarn.so", std::string (contents, len));
  g_free (contents);
  std::string dots = temp_dir ();

  auto r = run_ranvik ({ "videotestsrc num-buffers=5 ! fakesink ranvikwarn" },
      { { "GST_PLUGIN_PATH", plugins }, { "GST_DEBUG_DUMP_DOT_DIR", dots } }, 30);

  /* A warning is not a failure. */
  EXPECT_EQ (r.status, 0) << describe (r);
  // The expected text names the element by its path inside pipeline0, then the warning text, then
  // the debug header.
  auto warning = r.out.find ("WARNING: from element /GstPipeline:pipeline0/RanvikWarn:ranvikwarn0: "
      "ranvikwarn was told to warn\nAdditional debug info:\n");
  ASSERT_NE (warning, std::string::npos) << describe (r);
  // The search starts at the warning's position, which ties the debug details to this warning and
  // not to earlier output.
  EXPECT_NE (r.out.find ("details for developers\n", warning), std::string::npos) << describe (r);
  EXPECT_TRUE (has_dump (dots, "ranvik.warning.dot")) << "no ranvik.warning graph dump";
  EXPECT_TRUE (ends_with (r.out, PASSED_LINE)) << describe (r);
}

TEST (DriverRun, BufferingPausesAndResumesThePipeline)
{
  /* queue2 reports buffering below 100 %: the program holds the pipeline in
   * PAUSED and must put it back to PLAYING once the queue is full, or the
   * run never ends. */
  auto r = run_ranvik ({ "videotestsrc num-buffers=30 ! queue2 use-buffering=true ! fakesink sync=true" },
      {}, 30);

  ASSERT_FALSE (r.signaled) << describe (r);
  // A zero status with the passed final line shows that the run reached its end after buffering.
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (ends_with (r.out, PASSED_LINE)) << describe (r);
}

TEST (DriverRun, VerbosityIsSetFromItsNicks)
{
  const std::string description = "videotestsrc num-buffers=3 ! fakesink";
  // The level nick follows -v or --verbosity as a separate argument, and the description stays
  // last.
  auto messages = run_ranvik ({ "-v", "messages", description });
  auto none = run_ranvik ({ "--verbosity", "none", description });

  EXPECT_EQ (messages.status, 0) << describe (messages);
  EXPECT_EQ (none.status, 0) << describe (none);
  // "Got message #" marks the messages level. Its absence under none shows the nick was honoured,
  // not just accepted.
  EXPECT_TRUE (contains (messages.out, "Got message #")) << describe (messages);
  EXPECT_FALSE (contains (none.out, "Got message #")) << describe (none);
}

TEST (DriverHelp, NoArgumentPrintsHelpWithoutInitialisingGStreamer)
{
  /* With GStreamer's debug log on, an initialised GStreamer would write to
   * standard error. */
  auto r = run_ranvik ({}, { { "GST_DEBUG", "*:6" } });

  // Status 1 with an empty standard error: at GST_DEBUG *:6, any line there would show that
  // GStreamer had started.
  EXPECT_EQ (r.status, 1) << describe (r);
  EXPECT_EQ (r.err, "") << describe (r);
  EXPECT_TRUE (contains (r.out, "ranvik-1.0 [OPTION")) << r.out;
  EXPECT_TRUE (contains (r.out, "PIPELINE-DESCRIPTION")) << r.out;
  EXPECT_TRUE (contains (r.out, SUMMARY)) << r.out;
  // Each option must sit on its own line, two spaces in, optionally after a one-letter form and
  // followed by an upper-case argument name, then spaces and exactly its help text.
  for (auto &[option, help] : OPTION_HELP) {
    // regex_replace puts a backslash before every regex metacharacter, with $& reinserting the
    // matched character. For example, "(its meta structure" becomes "\(its meta structure", so the
    // help text matches literally.
    std::regex line ("\n  (-[a-z], )?" + std::string (option) + "(=[A-Z_-]+)? +"
        + std::regex_replace (help, std::regex (R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
    EXPECT_TRUE (std::regex_search (r.out, line)) << option << " not documented as\n  "
        << help << "\nin\n" << r.out;
  }
  // These four options must also show their one-letter short forms.
  for (auto shortopt : { "-l, --list-scenarios", "-m, --use-fakesinks", "-v, --verbosity",
           "-t, --inspect-action-type" })
    EXPECT_TRUE (contains (r.out, shortopt)) << shortopt;
  /* GStreamer's own options are one --help-gst away, as with its tools. */
  EXPECT_TRUE (contains (r.out, "  --help-gst ")) << r.out;
  // This line documents the exit statuses that the other tests check.
  EXPECT_TRUE (contains (r.out, "Exit status: 0 when no critical issue remains, 18 when one does"))
      << r.out;
}

TEST (DriverHelp, OptionsWithoutDescriptionPrintTheSameHelp)
{
  auto bare = run_ranvik ({});
  // GST_DEBUG at level 6 makes standard error non-empty once GStreamer is initialised, which the
  // last check relies on.
  auto with_option = run_ranvik ({ "-v", "all" }, { { "GST_DEBUG", "*:6" } });

  EXPECT_EQ (with_option.status, 1) << describe (with_option);
  // The help printed with options but no description must match the bare help byte for byte.
  EXPECT_EQ (with_option.out, bare.out);
  /* This time GStreamer was initialised before the help was printed. */
  EXPECT_NE (with_option.err, "");
}

TEST (DriverHelp, OptionsOnlyHelpGoesToEveryLogSink)
{
  // RANVIK_FILE lists sinks separated by ';'. Here they are standard output and a log file, and
  // both must receive the help.
  std::string log = temp_dir () + "/out.log";
  auto r = run_ranvik ({ "--use-fakesinks" }, { { "RANVIK_FILE", "stdout;" + log } });

  EXPECT_EQ (r.status, 1) << describe (r);
  gchar *contents = nullptr;
  ASSERT_TRUE (g_file_get_contents (log.c_str (), &contents, nullptr, nullptr));
  std::string logged = contents;
  g_free (contents);
  EXPECT_TRUE (contains (logged, "PIPELINE-DESCRIPTION")) << logged;
  // Equality shows that the log got the same help text as stdout, nothing more or less.
  EXPECT_EQ (logged, r.out);
}

// One row per start-up failure. The name becomes the test's suffix through the instantiation's
// name generator, so each name must be unique and a valid identifier.
struct FailureCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *message;       /* expected somewhere in stdout + stderr */
  const char *stderr_prefix; /* when set, standard error must start with this */
};

class DriverStartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P (DriverStartupFailure, ExitsWithTheDocumentedStatusAndMessage)
{
  const auto &c = GetParam ();
  auto r = run_ranvik (c.args, {}, 30);

  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, c.status) << describe (r);
  EXPECT_TRUE (contains (r.out + r.err, c.message)) << describe (r);
  if (c.stderr_prefix) {
    // rfind with position 0 can only match at index 0, so this is a starts-with check.
    EXPECT_EQ (r.err.rfind (c.stderr_prefix, 0), 0u) << describe (r);
  }
  /* Start-up failures never reach the final report. */
  EXPECT_FALSE (contains (r.out, "Issues found")) << describe (r);
  // No "=======> Test" line at all means the final line is never printed on these paths.
  EXPECT_FALSE (contains (r.out, "=======> Test")) << describe (r);
}

// The rows for an empty description and a lone "!" leave stderr_prefix null, so only their message
// is checked, in stdout or stderr.
INSTANTIATE_TEST_SUITE_P (Table, DriverStartupFailure, ::testing::Values (
    FailureCase { "UnknownOption", { "--no-such-option", "fakesrc ! fakesink" }, 1,
        "Error initializing: Unknown option --no-such-option\n", "Error initializing: " },
    FailureCase { "MissingOptionArgument", { "fakesrc ! fakesink", "--verbosity" }, 1,
        "Error initializing: Missing argument for --verbosity\n", "Error initializing: " },
    FailureCase { "EmptyDescription", { "" }, 1, "Failed to create pipeline: ", nullptr },
    FailureCase { "OnlyALink", { "!" }, 1, "Failed to create pipeline: ", nullptr },
    FailureCase { "MissingElement", { "videotestsrc ! nosuchelement ! fakesink" }, 1,
        "Erroneous pipeline: no element \"nosuchelement\"\n", "Erroneous pipeline: " },
    FailureCase { "BadProperty", { "videotestsrc nosuchproperty=1 ! fakesink" }, 1,
        "Erroneous pipeline: ", "Erroneous pipeline: " }),
    [] (const auto &info) { return std::string (info.param.name); });

// The missing element is also reported in TAP form as the very last output, letting a TAP harness
// count the run as skipped.
TEST (DriverFailure, MissingElementIsAlsoReportedAsASkippedTest)
{
  auto r = run_ranvik ({ "videotestsrc ! nosuchelement ! fakesink" });

  EXPECT_EQ (r.status, 1) << describe (r);
  EXPECT_TRUE (ends_with (r.out, "\nok 1 # SKIP missing plugin: no element \"nosuchelement\""))
      << describe (r);
  /* Any other parse error is not a missing plug-in. */
  auto bad_property = run_ranvik ({ "videotestsrc nosuchproperty=1 ! fakesink" });
  // A bad property fails with the same status 1 but is not marked as skipped.
  EXPECT_FALSE (contains (bad_property.out, "# SKIP")) << describe (bad_property);
}

TEST (DriverFailure, UnreadableMediaInfoIsLoggedAsAnError)
{
  // GST_DEBUG=default:1 turns on error-level output in the default category, where the expected
  // media-info message shows up on standard error.
  auto r = run_ranvik ({ "--set-media-info", "/nonexistent/media.xml",
      "videotestsrc num-buffers=1 ! fakesink" }, { { "GST_DEBUG", "default:1" } });

  EXPECT_EQ (r.status, 1) << describe (r);
  EXPECT_TRUE (contains (r.err,
      "Could not use /nonexistent/media.xml as a media-info file (error: ")) << describe (r);
  // The media-info failure ends the run before the pipeline is started.
  EXPECT_FALSE (contains (r.out, "**-> Starting pipeline**")) << describe (r);
}

TEST (DriverFailure, PipelineRefusingPlayingEndsWithMinusOneAndNoReport)
{
  // filesrc pointed at a file that does not exist is expected to stop the pipeline from reaching
  // PLAYING.
  auto r = run_ranvik ({ "filesrc location=/nonexistent/ranvik-input ! fakesink" }, {}, 30);

  ASSERT_FALSE (r.signaled) << describe (r);
  // -1 is both the exit status and the value in the final line, and no issue report comes before
  // it.
  EXPECT_EQ (r.status, -1) << describe (r);
  EXPECT_TRUE (contains (r.out + r.err, "Pipeline failed to go to PLAYING state\n"))
      << describe (r);
  EXPECT_FALSE (contains (r.out, "**-> Pipeline started**")) << describe (r);
  EXPECT_FALSE (contains (r.out, "Issues found")) << describe (r);
  EXPECT_TRUE (ends_with (r.out, final_line ("FAILED", -1))) << describe (r);
}

TEST (DriverScenario, ScenarioNamesAreJoinedWithTheConfigs)
{
  /* The program hands --set-scenario and --set-configs to the scenario
   * engine through RANVIK_SCENARIO; a name that no file carries stops the
   * run, naming what was looked for. */
  const std::string description = "videotestsrc num-buffers=5 ! fakesink";
  // Each case pairs the options with the list the error must name: the scenario first, then the
  // configs, all joined by ':'.
  struct {
    std::vector<std::string> args;
    std::string wanted;
  } cases[] = {
    { { "--set-scenario", "ranvik-no-such-a", "--set-configs", "ranvik-no-such-b:ranvik-no-such-c" },
      "ranvik-no-such-a:ranvik-no-such-b:ranvik-no-such-c" },
    { { "--set-configs", "ranvik-no-such-b" }, "ranvik-no-such-b" },
    { { "--set-scenario", "ranvik-no-such-a" }, "ranvik-no-such-a" },
  };

  for (auto &c : cases) {
    auto args = c.args;
    args.push_back (description);
    // RANVIK_SCENARIO is preset to "overwritten". Since no wanted list contains it, the options
    // replace the variable rather than add to it.
    auto r = run_ranvik (args, { { "RANVIK_SCENARIO", "overwritten" } }, 30);

    // -18 is the status both scenario tests expect on a "Bail out!" exit.
    EXPECT_EQ (r.status, -18) << describe (r);
    EXPECT_TRUE (contains (r.err, "Bail out! Could not set scenario " + c.wanted + " => EXIT\n"))
        << describe (r);
  }
}

TEST (DriverScenario, ScenarioAndTestFileTogetherAreRefused)
{
  std::string dir = temp_dir ();
  // A minimal test file whose meta args give a working pipeline, so only the clash with
  // --set-scenario can fail the run.
  std::string test = write_file (dir, "t.ranviktest",
      "meta, args={\"videotestsrc num-buffers=1 ! fakesink\"}\n");
  auto r = run_ranvik ({ "--set-test-file", test, "--set-scenario", "x" });

  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err,
      "Bail out! Can not specify scenario and testfile at the same time\n")) << describe (r);
  // Nothing reaches stdout: the clash is caught before any progress line.
  EXPECT_EQ (r.out, "") << describe (r);
}

TEST (DriverListing, PrintIssueTypesListsTheWholeCatalogue)
{
  auto r = run_ranvik ({ "--print-issue-types" });

  EXPECT_EQ (r.status, 0) << describe (r);
  // Each issue type starts with a "# `" heading. The count pins the catalogue at 61 types, so
  // adding or removing one breaks this check.
  EXPECT_EQ (count_occurrences (r.out, "\n# `"), 61u) << r.out;
  // The numeric id in parentheses matches any digits. The summary, description, area, name and
  // default severity must be exact, with a blank line between each.
  EXPECT_TRUE (std::regex_search (r.out, std::regex (
      "\n# `buffer::after-eos` \\([0-9]+\\)\n\n"
      "Buffer was received after EOS\n\n"
      "A pad shouldn't receive any more buffers after it gets EOS\n\n"
      "Area: buffer\nName: after-eos\nDefault severity: issue\n\n"))) << r.out;
  // error-on-bus has no description paragraph, so its summary is followed directly by the fields.
  EXPECT_TRUE (std::regex_search (r.out, std::regex (
      "\n# `runtime::error-on-bus` \\([0-9]+\\)\n\n"
      "We got an ERROR message on the bus\n\n"
      "Area: runtime\nName: error-on-bus\nDefault severity: critical\n\n"))) << r.out;
  // Listing modes end without a final line.
  EXPECT_FALSE (contains (r.out, "=======> Test"));
}

TEST (DriverListing, ListScenariosWithoutNamesSucceeds)
{
  auto r = run_ranvik ({ "--list-scenarios" });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_FALSE (contains (r.out, "=======> Test")) << describe (r);
}

TEST (DriverListing, ListingAScenarioThatCannotBeReadFails)
{
  auto r = run_ranvik ({ "--list-scenarios", "/nonexistent/x.scenario" });
  // A scenario path that cannot be read makes listing exit with status 1.
  EXPECT_EQ (r.status, 1) << describe (r);
}

TEST (DriverListing, InspectingAnUnknownActionTypeFails)
{
  auto r = run_ranvik ({ "--inspect-action-type", "ranvik-no-such-action-type" },
      { { "GST_DEBUG", "default:1" } });

  // An unknown action type gives -1, with the "Could not print all wanted types" error made
  // visible on standard error by GST_DEBUG=default:1.
  EXPECT_EQ (r.status, -1) << describe (r);
  EXPECT_TRUE (contains (r.err, "Could not print all wanted types")) << describe (r);
}
