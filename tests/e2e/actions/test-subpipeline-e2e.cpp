/* Sub-pipelines on real pipelines: a scenario that starts pipelines of its
 * own, drives them through their scenarios and single actions, waits for
 * them and feeds them; everything watched and judged in one run. Then every
 * way it can go wrong, each reported, none crashing, hanging or leaving a
 * pipeline running. */
#include "actions-test-support.h"

#include <algorithm>

using namespace actions_test;

namespace {

/* What GStreamer's leak tracer says at exit when a pipeline was never
 * released. */
const char *const LEAKED = "Leaks detected";

/* Runs @pipeline under the scenario @text, with the test plug-in's action
 * types and the faulty test elements available, every pipeline that stays
 * alive at exit reported on standard error. */
RunResult
run_watched (const std::string &name, const std::string &text, const std::string &pipeline)
{
  return run_scenario (name, text, pipeline,
      { { "GST_PLUGIN_PATH", RANVIK_TEST_ELEMENTS_DIR },
        { "GST_TRACERS", "leaks(filters=GstPipeline)" } }, 30);
}

/* The completion line of the action of type @type written on @line (the
 * actions of a sub-scenario written inside an action share its line). */
DoneLine
done_of (const std::string &out, const std::string &type, int line)
{
  for (const auto &d : done_lines (out))
    if (d.line == line && d.type == type)
      return d;
  return { "", line, "", NO_TIME, std::string::npos };
}

/* The contents of every file of @dir, in name order. */
std::vector<std::string>
file_contents (const std::string &dir)
{
  std::vector<std::string> names;
  if (GDir *d = g_dir_open (dir.c_str (), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name (d))
      names.push_back (name);
    g_dir_close (d);
  }
  std::sort (names.begin (), names.end ());

  std::vector<std::string> contents;
  for (const auto &name : names) {
    gchar *data = nullptr;
    gsize length = 0;
    g_autofree gchar *path = g_build_filename (dir.c_str (), name.c_str (), nullptr);
    if (g_file_get_contents (path, &data, &length, nullptr))
      contents.emplace_back (data, length);
    g_free (data);
  }
  return contents;
}

std::string
sha256 (const std::vector<std::string> &parts)
{
  g_autoptr (GChecksum) checksum = g_checksum_new (G_CHECKSUM_SHA256);
  for (const auto &part : parts)
    g_checksum_update (checksum, reinterpret_cast<const guchar *> (part.data ()),
        static_cast<gssize> (part.size ()));
  return g_checksum_get_string (checksum);
}

/* 30 frames a second, endless: the main pipeline of most runs below, ended
 * by its scenario. */
const char *const ENDLESS = "videotestsrc ! video/x-raw,framerate=30/1 ! fakesink sync=true";

} // namespace

TEST (SubPipeline, DrivenByItsScenarioAndTheMainOneThenAwaitedInOneRun)
{
  /* The second sub-pipeline's scenario is a file. */
  const std::string second = write_file (temp_dir (), "second.scenario",
      "test-log, label=second-from-file\n");

  /* Both pipelines warn once (a warning does not fail the run): the final
   * report names each. */
  auto r = run_watched ("main.scenario",
      "create-sub-pipeline, name=sub, desc=\"videotestsrc ! video/x-raw,framerate=30/1 ! "   /* 1 */
      "ranvikfaulty name=subwarn warning-after=2 ! fakesink sync=true\", scenario={ "
      "[seek, playback-time=0.3, start=5.0, flags=flush], "
      "[test-log, playback-time=5.1, label=sub-after-seek], "
      "[eos, playback-time=5.2] }\n"
      "create-sub-pipeline, name=second, "                                                  /* 2 */
      "desc=\"videotestsrc num-buffers=15 ! video/x-raw,framerate=30/1 ! fakesink sync=true\", "
      "scenario=\"" + second + "\"\n"
      "run-on-sub-pipeline, pipeline-name=second, action=[test-log, label=on-second]\n"    /* 3 */
      "run-on-sub-pipeline, pipeline-name=second, action=[create-sub-pipeline, "            /* 4 */
      "name=nested, desc=\"videotestsrc num-buffers=5 ! fakesink\"]\n"
      "run-on-sub-pipeline, pipeline-name=sub, action=[wait, duration=0.2]\n"             /* 5 */
      "wait, subpipeline-done=sub\n"                                                        /* 6 */
      "test-log, label=sub-done\n"                                                          /* 7 */
      "wait, subpipeline-done=second\n"                                                     /* 8 */
      "wait, subpipeline-done=sub\n"                                                        /* 9 */
      "stop\n",                                                                             /* 10 */
      "videotestsrc ! video/x-raw,framerate=30/1 ! ranvikfaulty name=mainwarn warning-after=2 "
      "! fakesink sync=true");

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "Test PASSED")) << describe (r);
  EXPECT_FALSE (contains (r.err, LEAKED)) << describe (r);

  /* Each sub-pipeline runs its own scenario: written inline (named after
   * the pipeline), or read from a file. */
  EXPECT_TRUE (contains (r.out, "Running scenario sub on pipeline sub")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Running scenario " + second + " on pipeline second"))
      << describe (r);
  EXPECT_NE (log_line (r.out, "second-from-file").offset, std::string::npos) << describe (r);

  /* Found by name while both run; the single actions ran on their scenarios:
   * an asynchronous one completes the run-on action when it ends. */
  EXPECT_NE (log_line (r.out, "on-second").offset, std::string::npos) << describe (r);
  EXPECT_EQ (done_of (r.out, "run-on-sub-pipeline", 3).state, "OK") << describe (r);
  EXPECT_EQ (done_of (r.out, "wait", 5).state, "ASYNC") << describe (r);
  DoneLine run_on = done_of (r.out, "run-on-sub-pipeline", 5);
  EXPECT_EQ (run_on.state, "ASYNC") << describe (r);
  EXPECT_GE (run_on.duration, 2 * SECOND / 10) << describe (r);

  /* A sub-pipeline can create its own: created once (the non-blocking
   * sub-action is not run again), and the run-on action ends with it. */
  EXPECT_EQ (count_occurrences (r.out, "Running scenario nested on pipeline nested"), 1u)
      << describe (r);
  EXPECT_EQ (done_of (r.out, "create-sub-pipeline", 4).state, "NON-BLOCKING") << describe (r);
  EXPECT_EQ (done_of (r.out, "run-on-sub-pipeline", 4).state, "NON-BLOCKING") << describe (r);

  /* The sub-scenario's seek happened in the sub-pipeline. */
  LogLine after_seek = log_line (r.out, "sub-after-seek");
  ASSERT_NE (after_seek.offset, std::string::npos) << describe (r);
  EXPECT_GE (after_seek.position, 5 * SECOND) << describe (r);

  /* The creating actions complete when their scenarios stop, before the
   * waits on them; a wait on a finished sub-pipeline ends at once. */
  DoneLine created = done_of (r.out, "create-sub-pipeline", 1);
  DoneLine awaited = done_of (r.out, "wait", 6);
  EXPECT_EQ (created.state, "NON-BLOCKING") << describe (r);
  EXPECT_EQ (awaited.state, "ASYNC") << describe (r);
  EXPECT_LT (created.offset, awaited.offset) << describe (r);
  EXPECT_LT (after_seek.offset, log_line (r.out, "sub-done").offset) << describe (r);
  EXPECT_EQ (done_of (r.out, "create-sub-pipeline", 2).state, "NON-BLOCKING") << describe (r);
  EXPECT_EQ (done_of (r.out, "wait", 9).state, "OK") << describe (r);
  EXPECT_LT (done_of (r.out, "wait", 9).duration, SECOND / 10) << describe (r);

  /* One final report with the warnings of both pipelines' monitors. */
  EXPECT_TRUE (contains (r.out, "Detected on <pipeline0>")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Detected on <sub>")) << describe (r);
  EXPECT_EQ (count_occurrences (r.out, "Issues found"), 1u) << describe (r);
}

TEST (SubPipeline, AppsinkForwardedIntoASubPipelineDeliversEveryBuffer)
{
  const std::string caps = "video/x-raw,format=RGB,width=32,height=24,framerate=25/1";
  const std::string source = "videotestsrc num-buffers=40 pattern=ball ! " + caps;

  /* What the source produces, buffer by buffer. */
  const std::string expected_dir = temp_dir ();
  auto made = run_command ({ "gst-launch-1.0", "-q", "videotestsrc", "num-buffers=40",
      "pattern=ball", "!", caps, "!", "multifilesink",
      "location=" + expected_dir + "/%05d.raw" });
  ASSERT_EQ (made.status, 0) << describe (made);
  const auto expected = file_contents (expected_dir);
  ASSERT_EQ (expected.size (), 40u);

  const std::string received_dir = temp_dir ();
  auto r = run_watched ("forward.scenario",
      "meta, handles-states=true, ignore-eos=true\n"
      "create-sub-pipeline, name=sub, desc=\"appsrc name=in format=time ! "
      "multifilesink location=" + received_dir + "/%05d.raw\"\n"
      "appsink-forward-to-appsrc, sink=out, src=sub/in\n"
      "play\n"
      "wait, subpipeline-done=sub\n"
      "stop\n",
      source + " ! appsink name=out sync=false");

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "Test PASSED")) << describe (r);
  EXPECT_FALSE (contains (r.err, LEAKED)) << describe (r);
  EXPECT_FALSE (contains (r.err, LEAKED)) << describe (r);
  const auto received = file_contents (received_dir);
  EXPECT_EQ (received.size (), expected.size ()) << describe (r);
  EXPECT_EQ (sha256 (received), sha256 (expected)) << describe (r);
}

TEST (SubPipeline, FailuresAreReportedAndTheRunGoesOnWithoutLeavingAPipelineRunning)
{
  const std::string missing = temp_dir () + "/missing";

  /* Line by line: the action, and what it reports (nothing for the lines
   * that set up a later one). "endless" never ends by itself. */
  struct Case {
    std::string action;
    std::string message;
  } const cases[] = {
    { "create-sub-pipeline, name=endless, desc=\"videotestsrc ! fakesink sync=true\"", "" },
    { "run-on-sub-pipeline, pipeline-name=nosuch, action=[eos]",
      "Could not find sub-pipeline nosuch" },
    { "run-on-sub-pipeline, pipeline-name=endless", "Could not get `action` structure" },
    { "run-on-sub-pipeline, pipeline-name=endless, action=[nosuchtype]",
      "Action type nosuchtype no found" },
    { "create-sub-pipeline, desc=\"videotestsrc ! nosuchelement ! fakesink\"",
      "Couldn't create pipeline: no element \"nosuchelement\"" },
    { "create-sub-pipeline, desc=\"videotestsrc !\"", "Couldn't create pipeline: " },
    { "create-sub-pipeline, desc=\"filesrc location=" + missing + " ! fakesink\"",
      "Could not set pipeline to PLAYING" },
    /* An error in a sub-pipeline ends its scenario, and the wait on it. */
    { "create-sub-pipeline, name=negotiation, desc=\"videotestsrc ! ranvikfaulty "
      "switch-caps-after=3 switch-caps=audio/x-raw ! videoconvert ! fakesink\"",
      "a NOT NEGOTIATED message has been posted on the bus" },
    /* A critical issue inside a sub-scenario fails the whole run. */
    { "create-sub-pipeline, name=failing, desc=\"videotestsrc num-buffers=10 ! "
      "fakesink sync=true\", scenario={ [appsrc-eos, target-element-name=nosuch] }",
      "No element found for action: appsrc-eos" },
    { "wait, subpipeline-done=negotiation", "" },
    { "wait, subpipeline-done=failing", "" },
  };

  std::string scenario;
  for (const auto &c : cases)
    scenario += c.action + "\n";
  scenario += "test-log, label=went-on\nstop\n";

  auto r = run_watched ("main.scenario", scenario, ENDLESS);

  EXPECT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 18) << describe (r);
  for (const auto &c : cases)
    EXPECT_TRUE (contains (r.out, c.message)) << c.action << "\n" << describe (r);
  for (int line = 2; line <= 7; line++)
    EXPECT_EQ (done_line (r.out, line).state, "ERROR(reported)") << line << describe (r);
  EXPECT_TRUE (contains (r.out, "Running scenario unnamed-subscenario")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);

  /* "endless" still ran when the main scenario stopped: shut down with it,
   * and reported as the one action that did not end. */
  EXPECT_TRUE (contains (r.out, "1 actions were not executed")) << describe (r);
  EXPECT_TRUE (contains (r.out, "- `create-sub-pipeline` at main.scenario:1 (position"))
      << describe (r);
  EXPECT_FALSE (contains (r.err, LEAKED)) << describe (r);
}

TEST (SubPipeline, MalformedSubScenariosStopTheRunWhereTheyAreWritten)
{
  const std::string broken = write_file (temp_dir (), "broken.scenario",
      "seek, start=1.0\n"
      "eos, playback-time=\"unterminated\n");

  struct Case {
    std::string scenario;
    std::vector<std::string> texts;
  } const cases[] = {
    { "scenario={ [nosuchaction] }", { "main.scenario:2: Unknown action type: 'nosuchaction'" } },
    { "scenario=\"" + broken + "\"", { "broken.scenario:2", "Invalid structure" } },
    { "scenario=5", { "scenario must have type list of structure/string (or a string)" } },
    { "scenario=nosuchscenario", { "Could not set scenario nosuchscenario => EXIT" } },
  };

  for (const auto &c : cases) {
    auto r = run_watched ("main.scenario",
        "test-log, label=first\n"
        "create-sub-pipeline, desc=\"videotestsrc ! fakesink\", " + c.scenario + "\n", ENDLESS);
    EXPECT_FALSE (r.signaled) << c.scenario << describe (r);
    EXPECT_EQ (r.status, -18) << c.scenario << describe (r);
    EXPECT_TRUE (contains (r.err, "Bail out!")) << c.scenario << describe (r);
    for (const auto &text : c.texts)
      EXPECT_TRUE (contains (r.err, text)) << c.scenario << "\nmissing: " << text << "\n"
          << describe (r);
  }
}
