/* The "ranvik" tracer watching applications that know nothing of the
 * harness: gst-launch-1.0, gst-play-1.0 on a file made here, a small Python
 * program; its parameters, a scenario, fatal criticals, other tracers next
 * to it; and test files that run a command, alone and in a suite. */
#include <gtest/gtest.h>
#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// The interpreter used for the Python application and for the gi check; the tests that need it are
// skipped when python_has_gi fails.
const char *const PYTHON = "/usr/bin/python3";
// A pipeline with exactly one fault: ranvikcheckdec is told to set framerate to 30/1, and the
// tests expect one critical report, caps::field-unexpected-value on ranvikcheckdec0:src, and
// nothing else.
const char *const FAULTY = "ranvikchecksrc ! ranvikcheckdec set-field=framerate=30/1 ! fakesink";
// Matched as a whole line, leading spaces and newline included, so it also tells that the report
// printed the level in its usual layout.
const char *const FAULTY_LEVEL_LINE = "  critical : a field in caps has an unexpected value\n";
const char *const FAULTY_ON = "Detected on <ranvikcheckdec0:src>";


/* The environment of a program watched by the tracer of this build. */
std::map<std::string, std::string>
traced (const std::string &tracers, std::map<std::string, std::string> env = {})
{
  // A run id is set only when reports go to a ReportServer, so runs that only print to stderr
  // carry no RANVIK_UUID.
  if (env.count ("RANVIK_SERVER"))
    env["RANVIK_UUID"] = "tracer-e2e";
  // The tracer directory comes first and the test elements second; RANVIK_TEST_ELEMENTS_DIR must
  // be a string literal, since it is joined to ":" by literal concatenation before the std::string
  // addition.
  env["GST_PLUGIN_PATH"] = std::string (RANVIK_TEST_TRACER_DIR) + ":" RANVIK_TEST_ELEMENTS_DIR;
  // An empty list leaves GST_TRACERS unset here, which the ranvik-1.0 reference runs and the suite
  // runner use.
  if (!tracers.empty ())
    env["GST_TRACERS"] = tracers;
#ifdef RANVIK_TEST_PRELOAD
  env["LD_PRELOAD"] = RANVIK_TEST_PRELOAD;
  // AddressSanitizer's leak check is turned off for the watched program, which runs with the
  // preloaded library.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  return env;
}

// Builds the argv of gst-launch-1.0 by cutting a description at each single space, for example "a
// ! b" gives {gst-launch-1.0, a, !, b}; quotes are not honoured and two spaces in a row give an
// empty word, so descriptions passed in use single spaces and no quoted values.
std::vector<std::string>
launch_words (const std::string &description)
{
  std::vector<std::string> argv = { "gst-launch-1.0" };
  g_auto (GStrv) words = g_strsplit (description.c_str (), " ", -1);
  for (gchar **w = words; *w; w++)
    argv.push_back (*w);
  return argv;
}

/* (issue-id, level, detected-on) of every report frame, sorted. */
using ReportKey = std::tuple<std::string, std::string, std::string>;

// Waits for the client to close, then keeps only the frames whose "type" is "report". Unparsable
// frames are skipped and absent members become "". Sorting makes the comparison ignore the order
// in which reports arrived.
std::vector<ReportKey>
report_keys (ReportServer &server)
{
  server.wait_closed (20000);
  std::vector<ReportKey> keys;
  for (const auto &text : server.messages ()) {
    g_autoptr (JsonParser) parser = json_parser_new ();
    if (!json_parser_load_from_data (parser, text.c_str (), -1, nullptr))
      continue;
    JsonObject *o = json_node_get_object (json_parser_get_root (parser));
    if (g_strcmp0 (json_object_get_string_member_with_default (o, "type", ""), "report"))
      continue;
    keys.emplace_back (json_object_get_string_member_with_default (o, "issue-id", ""),
        json_object_get_string_member_with_default (o, "level", ""),
        json_object_get_string_member_with_default (o, "detected-on", ""));
  }
  std::sort (keys.begin (), keys.end ());
  return keys;
}

// One line per key, "id (level) on element", used only as failure text.
std::string
show (const std::vector<ReportKey> &keys)
{
  std::string s;
  for (auto &[id, level, on] : keys)
    s += id + " (" + level + ") on " + on + "\n";
  return s;
}

bool
python_has_gi ()
{
  // Status 0 means both the import and require_version of Gst 1.0 succeeded.
  return run_command ({ PYTHON, "-c", "import gi; gi.require_version('Gst', '1.0')" }).status == 0;
}

/* A small Matroska file with raw video, made with GStreamer. */
std::string
make_media (const std::string &dir)
{
  std::string path = dir + "/clip.mkv";
  // 15 buffers at 25/1 give 0.6 s of 64x48 raw video. The path is returned even if the command
  // failed, and the EXPECT records the failure.
  auto r = run_command ({ "gst-launch-1.0", "-q", "videotestsrc", "num-buffers=15", "!",
      "video/x-raw,width=64,height=48,framerate=25/1", "!", "matroskamux", "!", "filesink",
      "location=" + path });
  EXPECT_EQ (r.status, 0) << describe (r);
  return path;
}

/* ---- gst-launch-1.0 and gst-play-1.0 ---- */

TEST (Tracer, GstLaunchReportsTheFaultyElementAndNothingOnACleanPipeline)
{
  // Each case pairs a description with the count line expected on stderr and whether the
  // critical's level line, its location and the exit-status notice must appear; the clean case
  // expects all three to be absent.
  struct Case {
    const char *description;
    const char *issues_found;
    bool critical;
  } cases[] = {
    { FAULTY, "Issues found: 1\n", true },
    { "videotestsrc num-buffers=10 ! videoconvert ! fakesink", "Issues found: 0\n", false },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.description);
    // A new server for each case, so the keys read below belong to this run alone.
    ReportServer server;
    auto r = run_command (launch_words (c.description),
        traced ("ranvik", { { "RANVIK_SERVER", server.uri () } }));

    /* The application's own exit status: the tracer cannot choose it. */
    EXPECT_EQ (r.status, 0) << describe (r);
    // gst-launch-1.0 printing this shows the pipeline went through its normal teardown, so the
    // report below came at exit rather than from an abort.
    EXPECT_TRUE (contains (r.out, "Freeing pipeline")) << describe (r);
    /* The final report, on standard error, once. */
    EXPECT_EQ (count_occurrences (r.err, "Issues found: "), 1u) << describe (r);
    EXPECT_TRUE (contains (r.err, c.issues_found)) << describe (r);
    // The report must go to stderr only, never to stdout.
    EXPECT_FALSE (contains (r.out, "Issues found")) << describe (r);
    EXPECT_EQ (contains (r.err, FAULTY_LEVEL_LINE), c.critical) << describe (r);
    EXPECT_EQ (contains (r.err, FAULTY_ON), c.critical) << describe (r);
    // The notice appears on criticals even though the status stays 0, since set-exit-status is not
    // given here.
    EXPECT_EQ (contains (r.err, "**Got criticals. Return value set to 18**"), c.critical)
        << describe (r);

    // The server sees the same single report as stderr; the clean case must send no report frame
    // at all.
    auto keys = report_keys (server);
    if (c.critical)
      EXPECT_EQ (keys, (std::vector<ReportKey> { { "caps::field-unexpected-value", "critical",
                           "ranvikcheckdec0:src" } }))
          << show (keys);
    else
      EXPECT_TRUE (keys.empty ()) << show (keys);
  }
}

TEST (Tracer, GstPlayOnAGeneratedFile)
{
  std::string dir = temp_dir ();
  std::string media = make_media (dir);
  struct Case {
    const char *videosink;
    bool critical;
  } cases[] = {
    { "ranvikcheckdec set-field=framerate=30/1 ! fakesink", true },
    { "fakesink", false },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.videosink);
    // The video sink is a whole bin description, so the faulty case puts ranvikcheckdec in front
    // of the fakesink inside gst-play-1.0's own pipeline. No ReportServer is used, so only stderr
    // is checked.
    auto r = run_command ({ "gst-play-1.0", "--no-interactive", "--audiosink=fakesink",
        std::string ("--videosink=") + c.videosink, media }, traced ("ranvik"));

    EXPECT_EQ (r.status, 0) << describe (r);
    EXPECT_TRUE (contains (r.out, "Reached end of play list.")) << describe (r);
    EXPECT_EQ (count_occurrences (r.err, "Issues found: "), 1u) << describe (r);
    EXPECT_TRUE (contains (r.err, c.critical ? "Issues found: 1\n" : "Issues found: 0\n"))
        << describe (r);
    EXPECT_EQ (contains (r.err, FAULTY_LEVEL_LINE), c.critical) << describe (r);
  }
}

/* ---- A Python application ---- */

TEST (Tracer, PythonApplicationGetsTheReportsOfRanvik)
{
  if (!python_has_gi ())
    GTEST_SKIP () << PYTHON << " has no gi module with Gst (Debian's python3-gi)";

  // The error-after case checks that an element error leads to the same reports through the tracer
  // as through ranvik-1.0.
  for (const char *description : { FAULTY,
           "ranvikchecksrc ! ranvikcheckfilter error-after=3 ! fakesink",
           "videotestsrc num-buffers=5 ! fakesink" }) {
    SCOPED_TRACE (description);
    ReportServer by_ranvik;
    // The reference: ranvik-1.0 runs the description itself, with no GST_TRACERS, and its reports
    // are what the tracer must reproduce.
    auto reference = run_ranvik ({ description },
        traced ("", { { "RANVIK_SERVER", by_ranvik.uri () } }));
    ReportServer by_tracer;
    auto app = run_command ({ PYTHON, RANVIK_TEST_TRACER_APP, description },
        traced ("ranvik", { { "RANVIK_SERVER", by_tracer.uri () } }));

    EXPECT_EQ (app.status, 0) << describe (app);
    EXPECT_TRUE (contains (app.out, "application done\n")) << describe (app);
    auto expected = report_keys (by_ranvik);
    auto got = report_keys (by_tracer);
    // The pointer comparison works because description is the very FAULTY pointer in the list. A
    // non-empty reference keeps the equality below from passing when both sides are empty.
    if (description == FAULTY)
      EXPECT_FALSE (expected.empty ()) << describe (reference);
    EXPECT_EQ (got, expected) << "ranvik-1.0:\n" << show (expected) << "tracer:\n" << show (got)
                              << describe (reference) << describe (app);

    /* The same final count as ranvik-1.0 printed. */
    auto at = reference.out.find ("Issues found: ");
    ASSERT_NE (at, std::string::npos) << describe (reference);
    // Takes the count line up to and including its newline, for example "Issues found: 1\n", so
    // "1" cannot match as the prefix of "10".
    std::string count_line = reference.out.substr (at, reference.out.find ('\n', at) - at + 1);
    EXPECT_TRUE (contains (app.err, count_line)) << count_line << describe (app);
  }
}

TEST (Tracer, ApplicationExitingWhilePlayingStillGetsItsReport)
{
  if (!python_has_gi ())
    GTEST_SKIP () << PYTHON << " has no gi module with Gst (Debian's python3-gi)";

  /* No teardown at all: the pipeline is still streaming while the process
   * exits, and GStreamer is never shut down. */
  auto r = run_command ({ PYTHON, RANVIK_TEST_TRACER_APP, "--leave-playing", "0.5",
      "ranvikchecksrc num-buffers=100000 ! ranvikcheckdec set-field=framerate=30/1 ! "
      "fakesink sync=true" },
      traced ("ranvik"));

  // Exiting with the pipeline still streaming must not end in a signal, and the report must still
  // be printed exactly once.
  EXPECT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "leaving with the pipeline playing\n")) << describe (r);
  EXPECT_TRUE (contains (r.err, FAULTY_LEVEL_LINE)) << describe (r);
  EXPECT_EQ (count_occurrences (r.err, "Issues found: "), 1u) << describe (r);
}

/* ---- Parameters ---- */

TEST (Tracer, ScenarioOnTheFirstOrTheNamedPipeline)
{
  std::string dir = temp_dir ();
  std::string scenario = write_file (dir, "early-eos.scenario",
      "description, summary=\"ends the stream early\"\neos, playback-time=0.3\n");
  const std::string done = "Action `eos` at early-eos.scenario:2 done 'OK'";

  /* A live source never ends by itself: only the scenario's eos does. */
  struct Case {
    const char *label;
    std::string tracers;
    std::map<std::string, std::string> env;
  } cases[] = {
    { "first pipeline", "ranvik(scenario=" + scenario + ")", {} },
    { "named pipeline", "ranvik(scenario=\"" + scenario + "->pipeline*\")", {} },
    { "RANVIK_SCENARIO", "ranvik", { { "RANVIK_SCENARIO", scenario } } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.label);
    // The 60 bounds the run if the scenario never sends eos, since the live source would otherwise
    // stream on.
    auto r = run_command (launch_words ("videotestsrc is-live=true ! fakesink"),
        traced (c.tracers, c.env), 60);
    EXPECT_EQ (r.status, 0) << describe (r);
    EXPECT_TRUE (contains (r.out, "Got EOS from element \"pipeline0\"")) << describe (r);
    EXPECT_TRUE (contains (r.err, "**-> Running scenario " + scenario + " on pipeline pipeline0**"))
        << describe (r);
    EXPECT_TRUE (contains (r.err, done)) << describe (r);
    EXPECT_TRUE (contains (r.err, "Issues found: 0\n")) << describe (r);
  }

  /* A pattern that names another pipeline leaves this one alone. */
  auto r = run_command (launch_words ("videotestsrc num-buffers=5 ! fakesink"),
      traced ("ranvik(scenario=\"" + scenario + "->player*\")"));
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_FALSE (contains (r.err, "Running scenario")) << describe (r);
  EXPECT_TRUE (contains (r.err, "Issues found: 0\n")) << describe (r);
}

TEST (Tracer, ParametersReportFilePatternsExitStatusAndMistakes)
{
  std::string dir = temp_dir ();
  std::string report_file = dir + "/report.log";

  // report-file writes the report to the file and still prints it on stderr, as the checks below
  // require.
  auto r = run_command (launch_words (FAULTY),
      traced ("ranvik(report-file=" + report_file + ")"));
  EXPECT_EQ (r.status, 0) << describe (r);
  g_autofree gchar *text = nullptr;
  ASSERT_TRUE (g_file_get_contents (report_file.c_str (), &text, nullptr, nullptr));
  EXPECT_TRUE (contains (text, FAULTY_LEVEL_LINE)) << text;
  EXPECT_TRUE (contains (text, "Issues found: 1\n")) << text;
  EXPECT_TRUE (contains (r.err, "Issues found: 1\n")) << describe (r);

  struct Case {
    const char *label;
    std::string tracers;
    const char *description;
    int status;
    const char *in_err;
  } cases[] = {
    { "set-exit-status, critical", "ranvik(set-exit-status=true)", FAULTY, 18,
      "Issues found: 1\n" },
    { "set-exit-status, clean", "ranvik(set-exit-status=true)",
      "videotestsrc num-buffers=5 ! fakesink", 0, "Issues found: 0\n" },
    { "patterns matching nothing", "ranvik(other*,player)", FAULTY, 0,
      "**-> No pipeline was monitored: nothing was checked**" },
    { "nothing monitored fails with set-exit-status",
      "ranvik(pipelines=nomatch,set-exit-status=true)", FAULTY, -1,
      "**-> No pipeline was monitored: nothing was checked**" },
    { "unknown field", "ranvik(colour=red)", FAULTY, -18,
      "Bail out! ranvik tracer: unknown parameter 'colour' in 'colour=red'" },
    { "unreadable fields", "ranvik(config=\"unterminated)", FAULTY, -18,
      "Bail out! ranvik tracer: cannot read the parameters" },
    { "second ranvik ignored", "ranvik;ranvik", FAULTY, 0,
      "the second 'ranvik' in GST_TRACERS is ignored" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.label);
    auto run = run_command (launch_words (c.description), traced (c.tracers));
    EXPECT_FALSE (run.signaled) << describe (run);
    EXPECT_EQ (run.status, c.status) << describe (run);
    EXPECT_TRUE (contains (run.err, c.in_err)) << describe (run);
    // At most once, since the bail-out cases stop before any report is printed.
    EXPECT_LE (count_occurrences (run.err, "Issues found: "), 1u) << describe (run);
  }
}

TEST (Tracer, FatalCriticalsStillAbort)
{
  auto r = run_command (launch_words (FAULTY),
      traced ("ranvik", { { "RANVIK", "fatal_criticals" } }));
  EXPECT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "Bail out! Fatal report received: ")) << describe (r);
  /* The report printed before stopping, and not again at exit. */
  EXPECT_EQ (count_occurrences (r.err, "Issues found: "), 1u) << describe (r);
  EXPECT_FALSE (contains (r.out, "Freeing pipeline")) << describe (r);
}

TEST (Tracer, NextToAnotherTracer)
{
  auto r = run_command (launch_words (FAULTY),
      traced ("latency;ranvik", { { "GST_DEBUG", "GST_TRACER:7" } }));
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.err, "latency, src-element-id=")) << "no latency record\n"
                                                              << describe (r);
  EXPECT_TRUE (contains (r.err, FAULTY_LEVEL_LINE)) << describe (r);
  EXPECT_TRUE (contains (r.err, "Issues found: 1\n")) << describe (r);
}

/* ---- Test files that run a command ---- */

TEST (Tracer, TestFilesRunningACommandInASuite)
{
  std::string dir = temp_dir ();
  std::string media = make_media (dir);
  std::string suite = dir + "/suite";
  g_mkdir_with_parents (suite.c_str (), 0755);
  // Each pipeline word is its own array item, and "!" is quoted. The faulty file uses it as is,
  // while the expected file declares its one critical as expected.
  const std::string faulty_command = "command = { gst-launch-1.0, ranvikchecksrc, \"!\", "
      "ranvikcheckdec, \"set-field=framerate=30/1\", \"!\", fakesink }";
  write_file (suite, "faulty.ranviktest", "meta,\n    " + faulty_command + "\n");
  write_file (suite, "expected.ranviktest", "meta,\n    " + faulty_command + ",\n"
      "    expected-issues = { \"expected-issue, issue-id=caps::field-unexpected-value, "
      "detected-on=ranvikcheckdec0:src\" }\n");
  // The media path goes in through a set-globals variable and is expanded inside the command
  // array.
  write_file (suite, "player.ranviktest", "set-globals, media=\"" + media + "\"\n"
      "meta,\n    command = { gst-play-1.0, --no-interactive, \"--audiosink=fakesink\", "
      "\"--videosink=fakesink\", \"$(media)\" }\n");
  /* The test's own actions drive the application's pipeline. */
  write_file (suite, "scenario.ranviktest",
      "meta,\n    command = { gst-launch-1.0, videotestsrc, \"is-live=true\", \"!\", fakesink }\n"
      "eos, playback-time=0.3\n");

  std::string logs = dir + "/logs";
  // The suite runner gets RANVIK_TEST_PROGRAM set to program(), and each test keeps its logs under
  // logs/<name>; 120 bounds the whole suite.
  auto r = run_command ({ RANVIK_TEST_SUITE_PROGRAM, "--logs-dir", logs, suite },
      traced ("", { { "RANVIK_TEST_PROGRAM", program () } }), 120);
  // Status 1 for the suite as a whole, since exactly one of its four tests, faulty, fails.
  EXPECT_EQ (r.status, 1) << describe (r);
  EXPECT_TRUE (contains (r.out, "PASSED expected ")) << describe (r);
  EXPECT_TRUE (contains (r.out, "PASSED player ")) << describe (r);
  EXPECT_TRUE (contains (r.out, "PASSED scenario ")) << describe (r);
  EXPECT_TRUE (contains (r.out, "FAILED faulty (")) << describe (r);
  EXPECT_TRUE (contains (r.out, "exit status 18 with caps::field-unexpected-value; first "
                                "critical report: caps::field-unexpected-value on "
                                "ranvikcheckdec0:src"))
      << describe (r);
  g_autofree gchar *reports = nullptr;
  ASSERT_TRUE (g_file_get_contents ((logs + "/expected/reports.json").c_str (), &reports,
      nullptr, nullptr));
  EXPECT_TRUE (contains (reports, "\"issue-id\":\"caps::field-unexpected-value\"")) << reports;
  // The declared issue is still recorded in reports.json, at level "expected" rather than
  // critical.
  EXPECT_TRUE (contains (reports, "\"level\":\"expected\"")) << reports;
  g_autofree gchar *log = nullptr;
  ASSERT_TRUE (g_file_get_contents ((logs + "/player/stdout.log").c_str (), &log, nullptr,
      nullptr));
  EXPECT_TRUE (contains (log, "**-> Running 'gst-play-1.0 --no-interactive")) << log;

  /* Alone, the same verdicts; without the tracer nothing would be checked,
   * so that is refused rather than passed. */
  auto alone = run_ranvik ({ "--set-test-file", suite + "/faulty.ranviktest" }, traced (""));
  EXPECT_EQ (alone.status, 18) << describe (alone);
  auto no_tracer = run_ranvik ({ "--set-test-file", suite + "/faulty.ranviktest" },
      { { "GST_PLUGIN_PATH", RANVIK_TEST_ELEMENTS_DIR } });
  if (no_tracer.status != 18) { /* unless a ranvik tracer is installed system-wide */
    EXPECT_EQ (no_tracer.status, -18) << describe (no_tracer);
    EXPECT_TRUE (contains (no_tracer.err, "The 'ranvik' tracer is not available"))
        << describe (no_tracer);
  }
  // A test file that gives both args and command is rejected with -18 rather than choosing one.
  std::string both = write_file (dir, "both.ranviktest",
      "meta, args={\"fakesrc ! fakesink\"}, command={true}\n");
  auto bad = run_ranvik ({ "--set-test-file", both }, traced (""));
  EXPECT_EQ (bad.status, -18) << describe (bad);
  EXPECT_TRUE (contains (bad.err, "'args' (a ranvik-1.0 command line) or 'command'"))
      << describe (bad);
}

} // namespace
