/* The scenario engine as ranvik-1.0 users see it: scenarios found by path
 * and by name, timed and message-triggered actions, asynchronous completion
 * from streaming threads, the generated stop at end of stream, and the
 * action-type and scenario listings. The action types come from the test
 * plug-in in tests/plugins, loaded through RANVIK_PLUGIN_PATH. */
#include <gtest/gtest.h>
#include <glib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {


/* One second of video played against the clock, with a source named "src". */
const std::string PIPELINE =
    "videotestsrc name=src num-buffers=30 ! video/x-raw,framerate=30/1 ! fakesink sync=true";

std::map<std::string, std::string>
plugin_env (std::map<std::string, std::string> extra = {})
{
  // Assigned after the caller's entries are copied in, so the test plug-in directory replaces any
  // RANVIK_PLUGIN_PATH the caller passed and every run sees the test action types.
  extra["RANVIK_PLUGIN_PATH"] = RANVIK_TEST_ACTIONS_PLUGIN_DIR;
  return extra;
}

// Runs ranvik-1.0 with the scenario given by file path through --set-scenario and the pipeline
// description as the last argument; both env and pipeline may be left out, giving only the plug-in
// path and the one-second PIPELINE.
RunResult
run_scenario (const std::string &scenario_path, std::map<std::string, std::string> env = {},
    const std::string &pipeline = PIPELINE)
{
  return run_ranvik ({ "--set-scenario", scenario_path, pipeline }, plugin_env (env), 60);
}

// One parsed "[test-log]" line. position and playback_time are integers in nanoseconds, as the
// comparisons against SECOND show; rest is the text after playback-time up to the end of the line;
// offset is the byte index of the match in the output, used to order log lines against other
// messages.
struct LogLine {
  std::string label;
  guint64 position;
  guint64 playback_time;
  std::string rest;
  size_t offset;
};

/* The "[test-log]" lines printed by the test plug-in, in output order. */
std::vector<LogLine>
log_lines (const std::string &out)
{
  // Compiled once for all calls. \S* accepts an empty label, and (.*) stops at the newline, so
  // rest never spills into the next output line.
  static const std::regex re (
      R"(\[test-log\] label=(\S*) position=(\d+) playback-time=(\d+) (.*))");
  std::vector<LogLine> lines;
  // The iterator walks the non-overlapping matches from the start of the output, so the vector
  // keeps output order.
  for (auto it = std::sregex_iterator (out.begin (), out.end (), re);
       it != std::sregex_iterator (); ++it) {
    // The capture groups hold only digits, so base-10 parsing cannot fail; position() is counted
    // from out.begin(), which makes offset directly comparable with std::string::find results on
    // the same text.
    lines.push_back ({ (*it)[1], g_ascii_strtoull ((*it)[2].str ().c_str (), nullptr, 10),
        g_ascii_strtoull ((*it)[3].str ().c_str (), nullptr, 10), (*it)[4],
        static_cast<size_t> (it->position ()) });
  }
  return lines;
}

// Keeps only the labels in order, so a whole run can be checked against an expected sequence with
// one comparison.
std::vector<std::string>
labels (const std::vector<LogLine> &lines)
{
  std::vector<std::string> out;
  for (const auto &l : lines)
    out.push_back (l.label);
  return out;
}

// Nanoseconds per second; a scenario time of 0.6 is expected as 6 * SECOND / 10 = 600000000.
const guint64 SECOND = 1000000000;

} // namespace

TEST (ScenarioRun, ScenarioGivenByPathRunsTimedActionsInOrderAtTheirPosition)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "timed.scenario",
      "description, summary=\"two timed actions\"\n"
      "test-log, label=second, playback-time=0.6\n"
      "test-log, label=first, playback-time=0.3\n"
      "test-log, label=third, playback-time=\"0.2 + 0.5\"\n");
  /* Actions run in queue order: "first" waits for "second" although its
   * time has come earlier. */
  auto r = run_scenario (path);

  // ASSERT stops the test on a bad status, and the labels assertion below guarantees three entries
  // before lines[0] to lines[2] are indexed.
  ASSERT_EQ (r.status, 0) << describe (r);
  auto lines = log_lines (r.out);
  ASSERT_EQ (labels (lines), (std::vector<std::string>{ "second", "first", "third" }))
      << describe (r);
  // The reported playback time is the scheduled one: 0.6 gives 600000000, and the expression "0.2
  // + 0.5" is expected to evaluate to 0.7, that is 700000000.
  EXPECT_EQ (lines[0].playback_time, 6 * SECOND / 10);
  EXPECT_EQ (lines[2].playback_time, 7 * SECOND / 10);
  // No action may run before its scheduled time.
  for (const auto &line : lines)
    EXPECT_GE (line.position, line.playback_time) << line.label << "\n" << describe (r);
  /* Each ran on one of the first ticks after its time ("first" came due
   * while "second" was still waiting, and ran right after it). */
  EXPECT_LT (lines[0].position, lines[0].playback_time + 2 * SECOND / 10) << describe (r);
  // "first" must run within 0.1 s of "second", because it was already due when "second" finished.
  EXPECT_LT (lines[1].position, lines[0].position + SECOND / 10) << describe (r);
  // "third" is due at 0.7 s, so it must have run before 0.9 s, that is 900000000.
  EXPECT_LT (lines[2].position, lines[2].playback_time + 2 * SECOND / 10) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Running scenario " + path + " on pipeline pipeline0**\n"))
      << describe (r);
  /* End of stream: the generated stop ends the run. */
  EXPECT_TRUE (contains (r.out, "Executing `stop`")) << describe (r);
  // The scenario's file name prefixes the quit message that follows the stop.
  EXPECT_TRUE (contains (r.out, "timed.scenario --> State change request NULL, quitting mainloop"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "\n=======> Test PASSED (Return value: 0)\n\n")) << describe (r);
}

TEST (ScenarioRun, ScenarioFoundByNameThroughTheScenariosPath)
{
  std::string empty = temp_dir ();
  std::string dir = temp_dir ();
  write_file (dir, "named.scenario",
      "test-log, label=\"$(SCENARIO_NAME)\", playback-time=0.1\n");

  // No --set-scenario here: the scenario comes only from RANVIK_SCENARIO. The search path lists an
  // empty folder first, so the lookup must continue to the second entry to find "named".
  auto r = run_ranvik ({ PIPELINE }, plugin_env ({ { "RANVIK_SCENARIO", "named" },
      { "RANVIK_SCENARIOS_PATH", empty + ";" + dir } }));

  ASSERT_EQ (r.status, 0) << describe (r);
  // $(SCENARIO_NAME) in the label is expected to expand to the name without the .scenario
  // extension.
  EXPECT_EQ (labels (log_lines (r.out)), (std::vector<std::string>{ "named" })) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Running scenario named on pipeline pipeline0**\n"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "State change request NULL, quitting mainloop")) << describe (r);
}

// With a one-second stream, actions at 100 s and 200 s never come due. Only the mandatory one
// counts as unexecuted; the optional one must not appear in the report.
TEST (ScenarioRun, ActionsThatNeverRanAreReportedWhenTheStreamEnds)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "late.scenario",
      "test-log, label=early, playback-time=0.1\n"
      "test-log, label=late, playback-time=100.0\n"
      "test-log, label=late-optional, playback-time=200.0, optional=true\n");

  auto r = run_scenario (path);

  // A mandatory action left unexecuted makes the run fail with status 18, not a setup error.
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (labels (log_lines (r.out)), (std::vector<std::string>{ "early" })) << describe (r);
  EXPECT_TRUE (contains (r.out, "The program stopped before some actions were executed"))
      << describe (r);
  // The report names the action type and file:line, with the position where the stream ended,
  // around one second.
  EXPECT_TRUE (contains (r.out, "1 actions were not executed: \n"
      "                                         - `test-log` at late.scenario:2 (position: 0:00:01"))
      << describe (r);
  EXPECT_FALSE (contains (r.out, "late.scenario:3")) << describe (r);
  EXPECT_TRUE (contains (r.out, "=======> Test FAILED (Return value: 18)")) << describe (r);
}

// test-fail fails at 0.1 s, yet the test expects the action at 0.2 s to run. The run still fails
// with 18.
TEST (ScenarioRun, FailedActionIsReportedAndTheScenarioGoesOn)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "fail.scenario",
      "test-fail, playback-time=0.1\n"
      "test-log, label=after, playback-time=0.2\n");

  auto r = run_scenario (path);

  EXPECT_EQ (r.status, 18) << describe (r);
  // The error is located by file and line before the failure message.
  EXPECT_TRUE (contains (r.out, "> fail.scenario:1\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "> Action test-fail failed")) << describe (r);
  EXPECT_TRUE (contains (r.out, " ⇨ Action `test-fail` at fail.scenario:1 done 'ERROR'  (duration: "))
      << describe (r);
  EXPECT_EQ (labels (log_lines (r.out)), (std::vector<std::string>{ "after" })) << describe (r);
}

// ignore-eos=true keeps end of stream from ending the run by itself. The on-message action waits
// for the eos message, then "last" and the scenario's own stop run in order.
TEST (ScenarioRun, OnMessageActionsRunWhenTheirMessageComes)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "messages.scenario",
      "description, ignore-eos=true\n"
      "test-log, label=at-eos, on-message=eos\n"
      "test-log, label=last\n"
      "stop\n");

  auto r = run_scenario (path);

  ASSERT_EQ (r.status, 0) << describe (r);
  auto lines = log_lines (r.out);
  ASSERT_EQ (labels (lines), (std::vector<std::string>{ "at-eos", "last" })) << describe (r);
  /* The timer never ran it: it waited for the end of the one-second stream. */
  EXPECT_GE (lines[0].position, SECOND - SECOND / 10) << describe (r);
  EXPECT_TRUE (contains (r.out, "Executing `stop` at messages.scenario:4")) << describe (r);
}

// test-async-thread marks itself done from a thread other than the main one. The test checks the
// order of the done message and the next action relative to that call.
TEST (ScenarioRun, AsyncActionCompletedFromAStreamingThreadCompletesOnTheMainContext)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "async.scenario",
      "test-async-thread, target-element-name=src, playback-time=0.2\n"
      "test-log, label=next\n");

  auto r = run_scenario (path);

  ASSERT_EQ (r.status, 0) << describe (r);
  size_t from_thread = r.out.find ("[test-async-thread] set_done called from thread=other\n");
  size_t done = r.out.find (" ⇨ Action `test-async-thread` at async.scenario:1 done 'ASYNC'");
  size_t on_main = r.out.find ("[test-async-thread] completion processed on thread=main\n");
  // Each position is asserted found first, since npos would win every ordering comparison below.
  ASSERT_NE (from_thread, std::string::npos) << describe (r);
  ASSERT_NE (done, std::string::npos) << describe (r);
  ASSERT_NE (on_main, std::string::npos) << describe (r);
  // The thread's set_done call is printed before the engine reports the action done as ASYNC.
  EXPECT_LT (from_thread, done);
  auto lines = log_lines (r.out);
  ASSERT_EQ (labels (lines), (std::vector<std::string>{ "next" })) << describe (r);
  /* The next action waited for the completion. */
  EXPECT_GT (lines[0].offset, done) << describe (r);
  EXPECT_TRUE (contains (lines[0].rest, "thread=main")) << describe (r);
}

// A non-blocking action, a test-log repeated three times with $(repeat) in its label, an action
// that completes itself, and one with a clock-time parameter "position + 1".
TEST (ScenarioRun, RepeatedNonBlockingAndSelfCompletingActions)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "kinds.scenario",
      "test-non-blocking, delay=300\n"
      "test-log, label=\"rep-$(repeat)\", repeat=3\n"
      "test-async-immediate\n"
      "test-log, label=end, at=\"position + 1\"\n");

  auto r = run_scenario (path);

  ASSERT_EQ (r.status, 0) << describe (r);
  auto lines = log_lines (r.out);
  /* The non-blocking action lets the others run while it is pending. */
  ASSERT_EQ (labels (lines), (std::vector<std::string>{ "rep-0", "rep-1", "rep-2", "end" }))
      << describe (r);
  for (int i = 0; i < 3; i++) {
    // Each repetition carries "repeat=i/3" in its own line and an "[i/3]" tag in its done message.
    EXPECT_TRUE (contains (lines[i].rest, "repeat=" + std::to_string (i) + "/3")) << describe (r);
    EXPECT_TRUE (contains (r.out, " ⇨ Action `test-log` at kinds.scenario:2 done 'OK' ["
        + std::to_string (i) + "/3] (duration: ")) << describe (r);
  }
  // "end" must be logged before the non-blocking action prints that it is completing, showing the
  // queue did not wait for it.
  EXPECT_LT (lines[3].offset, r.out.find ("[test-non-blocking] completing")) << describe (r);
  EXPECT_TRUE (contains (r.out, " ⇨ Action `test-non-blocking` at kinds.scenario:1 done 'NON-BLOCKING'"))
      << describe (r);
  /* A clock-time parameter is evaluated by the default preparation. */
  std::smatch at;
  ASSERT_TRUE (std::regex_search (lines[3].rest, at, std::regex (R"(at=(\d+))"))) << describe (r);
  guint64 at_value = g_ascii_strtoull (at[1].str ().c_str (), nullptr, 10);
  // at must equal the position at preparation plus one second, within a window of 0.99 s to 1.1 s
  // above the logged position. For example, a position of 100000000 allows 1090000000 to
  // 1200000000.
  EXPECT_GE (at_value, lines[3].position + SECOND - SECOND / 100);
  EXPECT_LE (at_value, lines[3].position + SECOND + SECOND / 10);
}

// A scenario with is-config=true, given by --set-configs, runs alongside an ordinary action
// scenario.
TEST (ScenarioRun, ConfigScenariosGivenWithSetConfigsRunAtLoading)
{
  std::string dir = temp_dir ();
  std::string config = write_file (dir, "conf.scenario",
      "description, is-config=true\n"
      "test-config\n");
  std::string actions = write_file (dir, "actions.scenario",
      "test-log, label=action\n");

  auto r = run_ranvik ({ "--set-scenario", actions, "--set-configs", config, PIPELINE },
      plugin_env (), 60);

  ASSERT_EQ (r.status, 0) << describe (r);
  size_t config_ran = r.out.find ("[test-config] executed with scenario=yes\n");
  ASSERT_NE (config_ran, std::string::npos) << describe (r);
  // The config action must run before the pipeline is started.
  EXPECT_LT (config_ran, r.out.find ("**-> Starting pipeline**")) << describe (r);
  EXPECT_EQ (labels (log_lines (r.out)), (std::vector<std::string>{ "action" })) << describe (r);

  /* Two action scenarios cannot be combined. */
  auto both = run_ranvik ({ PIPELINE }, plugin_env ({ { "RANVIK_SCENARIO", actions + ":" + actions } }));
  EXPECT_EQ (both.status, -18) << describe (both);
  EXPECT_TRUE (contains (both.err, "Bail out! Could not set scenario " + actions + ":" + actions
      + " => EXIT\n")) << describe (both);
}

TEST (ScenarioLoading, BadScenariosStopWithALocatedError)
{
  std::string dir = temp_dir ();
  // Each case pairs a file body with a piece of stderr it must produce. The cases are an
  // unterminated typed value, located as 2-2 with the line echoed; an unknown action type; a
  // missing mandatory field; and two files that end in the generic "Could not set scenario"
  // bail-out.
  struct Case {
    std::string contents;
    std::string expected_err;
  } cases[] = {
    { "test-log, label=x\ntest-log, label=(int)\"x\n",
      "Bail out! Could not get structures from " + dir + "/bad.scenario:\n\n" + dir
          + "/bad.scenario:2-2: Invalid structure\n     2 | test-log, label=(int)\"x\n" },
    { "test-log, label=x\nnosuch, a=1\n",
      "ERROR: " + dir + "/bad.scenario:2: Unknown action type: 'nosuch'\n     2 | nosuch, a=1\n" },
    { "test-async-thread, playback-time=1.0\n",
      "ERROR: " + dir + "/bad.scenario:1: Mandatory field 'target-element-name' not present in structure" },
    { "test-fail, optional=true\n", "Bail out! Could not set scenario " + dir + "/bad.scenario => EXIT\n" },
    { "# only a comment\n", "Bail out! Could not set scenario " + dir + "/bad.scenario => EXIT\n" },
  };

  for (const auto &c : cases) {
    // Every case rewrites the same bad.scenario in one folder, so the expected texts can be built
    // from dir once.
    std::string path = write_file (dir, "bad.scenario", c.contents);
    auto r = run_scenario (path);
    // The file body is streamed into the failure message to show which case broke.
    EXPECT_EQ (r.status, -18) << c.contents << describe (r);
    EXPECT_TRUE (contains (r.err, c.expected_err)) << c.contents << describe (r);
  }

  /* A scenario named but nowhere to be found. */
  auto missing = run_ranvik ({ PIPELINE }, plugin_env ({ { "RANVIK_SCENARIO", "nowhere" },
      { "RANVIK_SCENARIOS_PATH", dir } }));
  // A name missing from the search path fails setup like a bad file does.
  EXPECT_EQ (missing.status, -18) << describe (missing);
  EXPECT_TRUE (contains (missing.err, "Bail out! Could not set scenario nowhere => EXIT\n"))
      << describe (missing);
}

TEST (ActionTypeListing, ShortListShowsNamespaceNameAndIndentedDescription)
{
  // With no type names, --inspect-action-type prints the short list: "namespace: name:" then each
  // description line indented by six spaces.
  auto r = run_ranvik ({ "--inspect-action-type" }, plugin_env ());

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "\nranviktestactions: test-log:\n"
      "      Prints its label and the pipeline position.\n"
      "      Used by the engine's tests.\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "\ncore: stop:\n      Stops the execution of the scenario."))
      << describe (r);
  /* Registry order. */
  EXPECT_LT (r.out.find (": test-log:"), r.out.find (": test-config:"));
}

TEST (ActionTypeListing, FullDocumentationOfOneType)
{
  // -t with a type name prints Markdown documentation for that type.
  auto r = run_ranvik ({ "-t", "test-log" }, plugin_env ());

  ASSERT_EQ (r.status, 0) << describe (r);
  // Compared whole, so the order of parameters in the synopsis and the body, their defaults and
  // the layout of the trailing optional entry all have to match exactly.
  const std::string expected =
      "\n## test-log\n\n"
      "\n``` ranvik-scenario\ntest-log,"
      "\n    [at=(double or string (GstClockTime))],"
      "\n    [label=(string)],"
      "\n    [playback-time=(double,string)];\n```\n"
      "\nPrints its label and the pipeline position.\nUsed by the engine's tests."
      "\n\n**Implementer namespace**: ranviktestactions"
      "\n\n### Parameters"
      "\n\n#### `at` (_optional_)\n\nA time the default preparation evaluates"
      "\n\n**Possible variables**:\n\n  * `position`: The current position in the stream"
      "\n\n  * `duration`: The duration of the stream"
      "\n\n**Possible types**: `double or string (GstClockTime)`"
      "\n\n**Default**: 0.0\n\n---"
      "\n\n#### `label` (_optional_)\n\nA text printed when the action runs"
      "\n\n**Possible types**: `string`\n\n**Default**: \"\"\n\n---"
      "\n\n#### `playback-time` (_optional_)\n\nThe playback time at which the action will be executed"
      "\n\n**Possible variables**:\n\n  * `position`: The current position in the stream"
      "\n\n  * `duration`: The duration of the stream"
      "\n\n**Possible types**: `double,string`\n\n**Default**: 0.0\n\n---"
      "\n\n#### `on-message` (_optional_)\n\nSpecify on what message type the action will be executed."
      "\n If both 'playback-time' and 'on-message' is specified, the action will be executed"
      "\n on whatever happens first."
      "\n\n**Possible types**: `string`\n\n**Default**: (null)\n\n---"
      "\n     optional                   : Don't raise an error if this action hasn't been executed or failed"
      "\n                                  ### Possible types:"
      "\n                                    boolean"
      "\n                                  Default: false\n";
  EXPECT_EQ (r.out, expected) << describe (r);
}

TEST (ActionTypeListing, MandatoryParametersComeFirstAndConfigTypesHaveNoPlaybackTime)
{
  auto r = run_ranvik ({ "-t", "test-async-thread", "test-config", "test-non-blocking" },
      plugin_env ());

  ASSERT_EQ (r.status, 0) << describe (r);
  // The mandatory target-element-name is listed unbracketed and before the optional playback-time.
  EXPECT_TRUE (contains (r.out, "\n``` ranvik-scenario\ntest-async-thread,"
      "\n    target-element-name=(string),\n    [playback-time=(double,string)];\n```\n"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "\n\n#### `target-element-name` (_mandatory_)\n\n"
      "The element whose source pad completes the action\n\n**Possible types**: `string`\n\n---"))
      << describe (r);
  // A config action type has no playback-time and is documented with "No Parameters".
  EXPECT_TRUE (contains (r.out, "\n## test-config\n\n\n``` ranvik-scenario\ntest-config,;\n```\n"
      "\nA configuration action\n\n**Implementer namespace**: ranviktestactions"
      "\n * Is config action (meaning it will be executing right at the beginning of the "
      "execution of the pipeline)\n\n  ### No Parameters\n")) << describe (r);
  /* An empty description is documented as such. */
  EXPECT_TRUE (contains (r.out, "#### `delay` (_optional_)\n\n__No description__")) << describe (r);
}

TEST (ActionTypeListing, NamespacesSelectTheirTypesAndUnknownNamesFail)
{
  // A namespace name selects every type it registers. The plug-in's types are counted by their "##
  // test-" headings, and the core stop must not appear.
  auto by_namespace = run_ranvik ({ "-t", "ranviktestactions" }, plugin_env ());
  EXPECT_EQ (by_namespace.status, 0) << describe (by_namespace);
  size_t n = 0;
  // pos is moved one byte past each match, so the same heading is not counted twice.
  for (size_t pos = 0; (pos = by_namespace.out.find ("\n## test-", pos)) != std::string::npos; pos++)
    n++;
  EXPECT_EQ (n, 7u) << describe (by_namespace);
  EXPECT_FALSE (contains (by_namespace.out, "## stop")) << describe (by_namespace);

  auto unknown = run_ranvik ({ "-t", "test-log", "no-such-type" }, plugin_env ());
  // An unknown name makes the command return -1, but the known types before it are still
  // documented.
  EXPECT_EQ (unknown.status, -1) << describe (unknown);
  EXPECT_TRUE (contains (unknown.out, "\n## test-log\n")) << describe (unknown);

  auto all = run_ranvik ({ "-t", "all" }, plugin_env ());
  EXPECT_EQ (all.status, 0) << describe (all);
  // rfind from index 0 is a starts-with test: the output must begin with the heading.
  EXPECT_EQ (all.out.rfind ("# Ranvik action types\n", 0), 0u) << describe (all);
  EXPECT_TRUE (contains (all.out, "\n## stop\n")) << describe (all);
  EXPECT_TRUE (contains (all.out, "\n## test-non-blocking\n")) << describe (all);
}

TEST (ScenarioListing, ListsEveryScenarioOfTheSearchPathAsAKeyFile)
{
  std::string dir = temp_dir ();
  write_file (dir, "x.scenario", "test-log, label=x\n");
  write_file (dir, "y.scenario", "description, summary=\"a summary\", handles-states=true\n"
      "test-log, label=y\n");
  write_file (dir, "ignored.txt", "test-log, label=z\n");
  // Each .scenario file becomes a key-file group named by its full path. A file without a
  // description gets noinfo=nothing, y's description fields become its keys, and ignored.txt is
  // skipped for its extension.
  const std::string listing = "[" + dir + "/x.scenario]\nnoinfo=nothing\n\n"
      "[" + dir + "/y.scenario]\nsummary=\"a summary\"\nhandles-states=true\n";
  std::map<std::string, std::string> env = { { "RANVIK_SCENARIOS_PATH", dir },
    { "XDG_DATA_HOME", temp_dir () } };

  /* The build tree's ranvik-1.0 also lists the standard scenarios of the
   * source tree, first: what it lists with an empty folder. */
  std::map<std::string, std::string> empty_env = env;
  // A run against an empty folder captures whatever else is listed. It is stripped of its header
  // and, when not empty, followed by the blank line that separates groups.
  empty_env["RANVIK_SCENARIOS_PATH"] = temp_dir ();
  auto standard = run_ranvik ({ "--list-scenarios" }, plugin_env (empty_env));
  ASSERT_EQ (standard.status, 0) << describe (standard);
  std::string before = standard.out.substr (std::string ("All scenarios available:\n").size ());
  if (!before.empty ())
    before += "\n";

  auto r = run_ranvik ({ "--list-scenarios" }, plugin_env (env));
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (r.out, "All scenarios available:\n" + before + listing) << describe (r);

  std::string out_file = dir + "/listing.ini";
  // --scenarios-defs-output-file prints the same listing, header included, and writes it to the
  // file without the header.
  auto to_file = run_ranvik ({ "--scenarios-defs-output-file", out_file }, plugin_env (env));
  EXPECT_EQ (to_file.status, 0) << describe (to_file);
  EXPECT_EQ (to_file.out, "All scenarios available:\n" + before + listing) << describe (to_file);
  gchar *written = nullptr;
  // g_file_get_contents allocates the text, which is released with g_free after the comparison.
  ASSERT_TRUE (g_file_get_contents (out_file.c_str (), &written, nullptr, nullptr));
  EXPECT_EQ (std::string (written), before + listing);
  g_free (written);
}

TEST (ScenarioListing, NamedFilesAreListedAndUnreadableOnesFail)
{
  std::string dir = temp_dir ();
  std::string clock = write_file (dir, "clock.scenario", "description, summary=s\n");

  // -l with a file path lists only that file's group.
  auto r = run_ranvik ({ "-l", clock }, plugin_env ());
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (r.out, "All scenarios available:\n[" + clock + "]\nsummary=s\n") << describe (r);

  auto missing = run_ranvik ({ "-l", dir + "/missing.scenario" }, plugin_env ());
  // A file that cannot be read ends with status 1, while a syntax error below ends with -18 and a
  // located message.
  EXPECT_EQ (missing.status, 1) << describe (missing);

  std::string bad = write_file (dir, "bad.scenario", "test-log, label=(int)\"x\n");
  auto syntax = run_ranvik ({ "-l", bad }, plugin_env ());
  EXPECT_EQ (syntax.status, -18) << describe (syntax);
  EXPECT_TRUE (contains (syntax.err, "bad.scenario:1-1: Invalid structure")) << describe (syntax);
}

TEST (ScenarioRun, AnErrorEndsTheScenarioThroughAGeneratedStop)
{
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "error.scenario",
      "test-log, label=never, playback-time=5.0\n");

  /* The stream fails after a few buffers. */
  auto r = run_scenario (path, {}, "videotestsrc num-buffers=30 ! identity error-after=5 ! fakesink");

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Executing `stop`")) << describe (r);
  // The stop that ends the run is generated and marked as coming after an error. The unexecuted
  // action is then reported and the status is 18.
  EXPECT_TRUE (contains (r.out, "- generated-after-error=true")) << describe (r);
  EXPECT_TRUE (contains (r.out, "error.scenario --> State change request NULL, quitting mainloop"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "- `test-log` at error.scenario:1 (position: ")) << describe (r);
}
