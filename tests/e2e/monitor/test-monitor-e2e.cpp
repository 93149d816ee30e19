/* ranvik-1.0 end to end: what the monitor tree sees and says on real
 * pipelines: bus errors and warnings, failed negotiations and their
 * explanation, buffering, verbosity lines, and dynamic pipelines watched
 * to their end. */
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <regex>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {


// Counts non-overlapping matches, because each search resumes just past the previous match; for
// example count ("aaaa", "aa") is 2, not 3.
size_t
count (const std::string &haystack, const std::string &needle)
{
  size_t n = 0;
  for (size_t pos = 0; (pos = haystack.find (needle, pos)) != std::string::npos;
       pos += needle.size ())
    n++;
  return n;
}

/* The faulty test elements are found through GST_PLUGIN_PATH. */
std::map<std::string, std::string>
with_test_elements (std::map<std::string, std::string> env = {})
{
  // Sets the plug-in path on whatever environment the caller passed, so callers' own variables are
  // kept and only GST_PLUGIN_PATH is overwritten.
  env["GST_PLUGIN_PATH"] = RANVIK_TEST_ELEMENTS_DIR;
  return env;
}

// One issue as sent to the report server, with each field copied as text by member.
struct Report {
  std::string issue_id;
  std::string level;
  std::string details;
};

// Reads a member as text and gives an empty string when the member is absent. A string value comes
// back as is. Any other node is serialised with json_to_string, so a numeric position of 50
// becomes "50".
std::string
member (JsonObject *object, const char *name)
{
  if (!json_object_has_member (object, name))
    return "";
  JsonNode *node = json_object_get_member (object, name);
  if (JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_STRING)
    return json_node_get_string (node);
  g_autofree gchar *text = json_to_string (node, FALSE);
  return text;
}

/* The JSON objects the report server received, parsed. */
std::vector<JsonObject *>
parse_messages (ReportServer &server, std::vector<JsonParser *> &keep)
{
  // The returned objects point into the trees held by the parsers in keep, so they stay valid only
  // until the caller unrefs those parsers.
  std::vector<JsonObject *> objects;
  for (auto &text : server.messages ()) {
    JsonParser *parser = json_parser_new ();
    // Every parser is kept, even one whose text fails to parse, so the caller's unref loop
    // releases them all; an unparseable message is simply skipped.
    keep.push_back (parser);
    if (!json_parser_load_from_data (parser, text.c_str (), text.size (), nullptr))
      continue;
    JsonNode *root = json_parser_get_root (parser);
    // Only messages whose root is a JSON object are kept; arrays and bare values are dropped.
    if (root && JSON_NODE_HOLDS_OBJECT (root))
      objects.push_back (json_node_get_object (root));
  }
  return objects;
}

/* Runs ranvik-1.0 with a report server and returns the reports it got. */
struct ServedRun {
  // The ranvik-1.0 process outcome that describe prints in failure messages.
  RunResult result;
  std::vector<Report> reports;
  // Filled from "buffering" messages as state, colon and position, for example "progress:50", so a
  // test can compare the whole sequence at once.
  std::vector<std::string> buffering; /* "state:position" in order */
};

ServedRun
run_served (const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
{
  ReportServer server;
  // Points the run at this test's server and fixes the UUID, so every run reports to a fresh
  // server under a known identity.
  env["RANVIK_SERVER"] = server.uri ();
  env["RANVIK_UUID"] = "ranvik-monitor-e2e";

  ServedRun run;
  // The test elements are always on the plug-in path. The last argument is the same 60 that every
  // run_ranvik call here passes.
  run.result = run_ranvik (args, with_test_elements (env), 60);
  // Messages are read only after wait_closed returns, so the lists below are built from what the
  // server holds at that point.
  server.wait_closed (5000);

  std::vector<JsonParser *> parsers;
  for (JsonObject *object : parse_messages (server, parsers)) {
    std::string type = member (object, "type");
    // Messages of any other type are ignored.
    if (type == "report")
      run.reports.push_back ({ member (object, "issue-id"), member (object, "level"),
          member (object, "details") });
    else if (type == "buffering")
      run.buffering.push_back (member (object, "state") + ":" + member (object, "position"));
  }
  // Released only after all members have been copied into std::string, since the JsonObject
  // pointers die with their parser.
  for (auto *parser : parsers)
    g_object_unref (parser);
  return run;
}

// Returns the first report with this id, or nullptr. The pointer refers into run.reports and is
// valid only while run is alive.
const Report *
find_report (const ServedRun &run, const std::string &issue_id)
{
  for (auto &report : run.reports)
    if (report.issue_id == issue_id)
      return &report;
  return nullptr;
}

std::string
list_reports (const ServedRun &run)
{
  std::string text = "reports:";
  for (auto &report : run.reports)
    text += "\n  " + report.issue_id + " (" + report.level + "): " + report.details;
  // Used as the failure text, so a failed assertion shows every report received along with the
  // process output.
  return text + "\n" + describe (run.result);
}

/* A short Ogg file with a Theora and a Vorbis stream, made once per test
 * program. */
const std::string &
media_file ()
{
  // Function-local static, so the file is generated at most once per test program. path is set
  // before the command runs, so a failed generation is not retried on later calls.
  static std::string path;
  if (path.empty ()) {
    path = temp_dir () + "/av.ogg";
    // Two branches feed one oggmux named mux: the video branch links to it directly and the audio
    // branch reaches it through "mux.". Each source stops after 30 buffers, which keeps the file
    // short.
    auto r = run_command ({ "gst-launch-1.0", "-q", "videotestsrc", "num-buffers=30", "!",
                              "video/x-raw,width=160,height=120", "!", "theoraenc", "!", "queue",
                              "!", "oggmux", "name=mux", "!", "filesink", "location=" + path,
                              "audiotestsrc", "num-buffers=30", "!", "vorbisenc", "!", "queue",
                              "!", "mux." },
        {}, 60);
    // EXPECT rather than ASSERT, because this is not a void test body; the path is returned even
    // when generation failed.
    EXPECT_EQ (r.status, 0) << "could not make the media file\n" << r.err;
  }
  return path;
}

std::string
media_uri ()
{
  // Turns the file path into a URI for the uridecodebin and playbin cases. The g_autofree buffer
  // is copied into the returned std::string before it is freed.
  g_autofree gchar *uri = g_filename_to_uri (media_file ().c_str (), nullptr, nullptr);
  return uri;
}

} // namespace

/* ------------------------------------------------------------------------
 * Bus errors and warnings */

TEST (BusMessages, ElementErrorIsACriticalErrorOnBusAndTheRunExits18)
{
  // identity with error-after=5 posts an element error on the bus after a few buffers, which the
  // monitor must turn into a critical issue.
  auto run = run_served ({ "videotestsrc ! identity error-after=5 ! fakesink" });

  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  // Exit status 18 is what an error-ending run gives here; status 0 would mean the critical issue
  // did not change the outcome.
  EXPECT_EQ (run.result.status, 18) << describe (run.result);
  const Report *report = find_report (run, "runtime::error-on-bus");
  ASSERT_NE (report, nullptr) << list_reports (run);
  EXPECT_EQ (report->level, "critical");
  EXPECT_TRUE (contains (report->details,
      "Got error: Failed after iterations as requested. -- Debug message: "))
      << report->details;
  // Besides the report, the run also prints its own line on standard output.
  EXPECT_TRUE (contains (run.result.out, "We got an ERROR message on the bus"))
      << describe (run.result);
}

TEST (BusMessages, ElementWarningIsAWarningOnBus)
{
  // ranvikfaulty posts a warning before buffer 3. The source is limited to 20 buffers so the run
  // ends normally with status 0.
  auto run = run_served ({ "videotestsrc num-buffers=20 ! ranvikfaulty warning-after=3 ! fakesink" });

  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (run.result.status, 0) << describe (run.result);
  const Report *report = find_report (run, "runtime::warning-on-bus");
  ASSERT_NE (report, nullptr) << list_reports (run);
  EXPECT_EQ (report->level, "warning");
  EXPECT_TRUE (contains (report->details,
      "Got warning: Faulty element warns as asked -- Debug message: "))
      << report->details;
  // The faulty element's debug text must be carried over into the report details.
  EXPECT_TRUE (contains (report->details, "warning before buffer 3")) << report->details;
}

/* ------------------------------------------------------------------------
 * Failed negotiation */

TEST (Negotiation, RefusedCapsAtRunTimeNameThePadAndTheField)
{
  /* ranvikfaulty switches to RGB after a few I420 buffers; the capsfilter
   * behind it only takes I420 and refuses the new caps. */
  auto run = run_served ({ "videotestsrc ! video/x-raw,format=I420 ! ranvikfaulty "
                           "switch-caps-after=3 switch-caps=video/x-raw,format=RGB ! "
                           "capsfilter name=strict caps=video/x-raw,format=I420 ! fakesink" });

  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (run.result.status, 18) << describe (run.result);
  const Report *report = find_report (run, "runtime::not-negotiated");
  ASSERT_NE (report, nullptr) << list_reports (run);
  EXPECT_EQ (report->level, "critical");
  // A negotiation failure is reported only under its own id and is not also filed as a plain error
  // on the bus.
  EXPECT_EQ (find_report (run, "runtime::error-on-bus"), nullptr) << list_reports (run);

  // The error comes from the source, because the not-negotiated flow return ends the streaming
  // thread of the source that pushes the buffers.
  EXPECT_TRUE (contains (report->details, "Error message posted by: videotestsrc0\n"))
      << report->details;
  EXPECT_TRUE (contains (report->details,
      "\n Caps negotiation failed at pad 'strict:sink' as it refused caps: "
      "video/x-raw, format=(string)RGB for the following possible reasons:"))
      << report->details;
  // The explanation goes down to the field and structure index, here the RGB format that cannot
  // intersect the capsfilter's I420.
  EXPECT_TRUE (contains (report->details,
      "\n    -> Field 'format' downstream value from structure 0 '(gchararray)RGB' can't "
      "intersect with filter value from structure number 0 '(gchararray)I420'"))
      << report->details;
}

TEST (Negotiation, EmptyCapsQueryIsNamedAsTheStartOfTheFailure)
{
  /* ranvikfaulty answers every filtered caps query with empty caps, so the
   * source finds nothing it may produce. */
  auto run = run_served ({ "videotestsrc ! ranvikfaulty name=picky empty-caps-query=true ! "
                           "fakesink" });

  // Fails right at start, since the source cannot fixate any caps once downstream offers none.
  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (run.result.status, 18) << describe (run.result);
  const Report *report = find_report (run, "runtime::not-negotiated");
  ASSERT_NE (report, nullptr) << list_reports (run);

  EXPECT_TRUE (contains (report->details, "Error message posted by: videotestsrc0"))
      << report->details;
  EXPECT_TRUE (contains (report->details,
      "\n Caps negotiation failed starting from pad 'picky:sink' as the QUERY_CAPS returned "
      "EMPTY caps"))
      << report->details;
  // When no exact reason is found, the report falls back to listing the caps filter and possible
  // caps gathered for the pad.
  EXPECT_TRUE (contains (report->details,
      ". The exact reason could not be determined but here is the gathered information:\n"
      " - picky:sink last query caps filter: video/x-raw"))
      << report->details;
  EXPECT_TRUE (contains (report->details,
      " - picky:sink possible caps (as returned by a query on it without filter): ANY\n"))
      << report->details;
}

/* ------------------------------------------------------------------------
 * Missing plug-ins */

TEST (MissingPlugin, SkipsTheTestInsteadOfRaisingAnIssue)
{
  /* decodebin finds no decoder for a made-up type. */
  auto run = run_served ({ "fakesrc num-buffers=3 sizetype=fixed filltype=zero ! "
                           "capsfilter caps=application/x-ranvik-unknown ! queue ! decodebin ! "
                           "fakesink" });

  // Served run: a missing decoder must produce no missing-plugin issue, because by default it is a
  // skip.
  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (find_report (run, "runtime::missing-plugin"), nullptr) << list_reports (run);
  /* With a report server the skip goes there instead of standard output. */
  EXPECT_FALSE (contains (run.result.out, "ok 1 # SKIP")) << describe (run.result);

  // The same pipeline without a report server, where the skip is written to standard output in
  // test-protocol form.
  auto plain = run_ranvik ({ "fakesrc num-buffers=3 sizetype=fixed filltype=zero ! "
                             "capsfilter caps=application/x-ranvik-unknown ! queue ! decodebin ! "
                             "fakesink" },
      {}, 60);
  EXPECT_TRUE (contains (plain.out, "ok 1 # SKIP missing plugin: "
                                    "Your GStreamer installation is missing a plug-in. -- Debug message: "))
      << describe (plain);
}

/* ------------------------------------------------------------------------
 * Core configuration */

TEST (Configuration, VerbosityReachesEveryMonitor)
{
  // One-line configuration of the core monitor, given to the run through RANVIK_CONFIG.
  std::string config = write_file (temp_dir (), "verbose.config", "core, verbosity=all\n");
  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! bin.( name=inner identity name=id ) ! "
                         "fakesink" },
      { { "RANVIK_CONFIG", config } }, 60);

  EXPECT_EQ (r.status, 0) << describe (r);
  /* The inner bin prints its own children too. */
  EXPECT_TRUE (contains (r.out, "(element-added) id added to inner\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "(element-added) inner added to pipeline0\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Got message #")) << describe (r);
  EXPECT_TRUE (contains (r.out, "<position: ")) << describe (r);
}

// The launch line holds two independent chains in one pipeline, so the property action applies
// across all of them.
TEST (Configuration, SetPropertyOnEveryMatchingElement)
{
  std::string config = write_file (temp_dir (), "props.config",
      "core, action=set-property, target-element-klass=Sink, property-name=sync, "
      "property-value=false\n");
  auto r = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink name=a fakesrc num-buffers=3 ! "
                          "identity name=b ! fakesink name=c" },
      { { "RANVIK_CONFIG", config } }, 60);

  EXPECT_EQ (r.status, 0) << describe (r);
  /* Once per sink; the identity is no sink. */
  EXPECT_EQ (count (r.out, "Setting sync to false"), 2u) << describe (r);
}

TEST (Configuration, FailOnMissingPluginRaisesAnIssueInsteadOfSkipping)
{
  // Same pipeline as the skip test, but this configuration turns the missing plug-in into an issue
  // with exit status 18.
  std::string config = write_file (temp_dir (), "missing.config",
      "core, fail-on-missing-plugin=true\n");
  auto run = run_served ({ "fakesrc num-buffers=3 sizetype=fixed filltype=zero ! "
                           "capsfilter caps=application/x-ranvik-unknown ! queue ! decodebin ! "
                           "fakesink" },
      { { "RANVIK_CONFIG", config } });

  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (run.result.status, 18) << describe (run.result);
  const Report *report = find_report (run, "runtime::missing-plugin");
  ASSERT_NE (report, nullptr) << list_reports (run);
  EXPECT_TRUE (contains (report->details,
      "Error: Your GStreamer installation is missing a plug-in. -- Debug message: "))
      << report->details;
}

/* ------------------------------------------------------------------------
 * Scenario */

TEST (Scenario, EnvironmentNamesTheScenarioOfMatchingPipelines)
{
  /* The entry's pattern matches pipeline0, so the scenario is asked for by
   * name; one that cannot be found stops the run. */
  auto r = run_ranvik ({ "videotestsrc num-buffers=5 ! fakesink" },
      { { "RANVIK_SCENARIO", "ranvik-no-such-scenario->pipeline*" } }, 60);

  ASSERT_FALSE (r.signaled) << describe (r);
  // An unknown scenario gives -18 rather than 18, with a bail-out line on standard error.
  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "Bail out! ")) << describe (r);
  // The scenario name may be printed on either stream, so both are searched together.
  EXPECT_TRUE (contains (r.err + r.out, "ranvik-no-such-scenario")) << describe (r);
}

/* ------------------------------------------------------------------------
 * Buffering */

TEST (Buffering, StartProgressAndDoneAreSentAndPrintedOnce)
{
  // ranvikfaulty posts buffering messages at 10, 50 and 100 percent.
  auto run = run_served ({ "videotestsrc num-buffers=10 ! ranvikfaulty buffering=10,50,100 ! "
                           "fakesink" });

  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (run.result.status, 0) << describe (run.result);
  // Vector equality checks count and order: start at 10, progress at 50, done at 100, each exactly
  // once.
  std::vector<std::string> expected = { "started:10", "progress:50", "done:100" };
  EXPECT_EQ (run.buffering, expected) << describe (run.result);
  // The surrounding newlines make each match a whole line, so the output may hold only one start
  // line and one done line.
  EXPECT_EQ (count (run.result.out, "\nStart buffering\n"), 1u) << describe (run.result);
  EXPECT_EQ (count (run.result.out, "\nDone buffering\n"), 1u) << describe (run.result);
}

/* ------------------------------------------------------------------------
 * Verbosity */

TEST (Verbosity, PositionLinesByDefaultAndNotWithNone)
{
  auto by_default = run_ranvik ({ "videotestsrc num-buffers=10 ! fakesink" }, {}, 60);
  EXPECT_EQ (by_default.status, 0) << describe (by_default);
  /* At least the line printed at end of stream. */
  EXPECT_TRUE (contains (by_default.out,
      "<position: 0:00:00.333333333 duration: 0:00:00.333333333 speed: 1.000000 />"))
      << describe (by_default);

  // "-v none" switches off even the default position lines.
  auto none = run_ranvik ({ "-v", "none", "videotestsrc num-buffers=10 ! fakesink" }, {}, 60);
  EXPECT_EQ (none.status, 0) << describe (none);
  EXPECT_FALSE (contains (none.out, "<position:")) << describe (none);
}

TEST (Verbosity, MessagesPrintsOneLinePerBusMessage)
{
  auto r = run_ranvik ({ "-v", "messages", "videotestsrc name=src0 num-buffers=3 ! fakesink name=out" }, {},
      60);

  EXPECT_EQ (r.status, 0) << describe (r);
  // Message numbers vary between runs, hence [0-9]+; parentheses are escaped because they are
  // literal in the printed line.
  EXPECT_TRUE (std::regex_search (r.out,
      std::regex ("Got message #[0-9]+ from element \"out\" \\(state-changed\\): "
                  "GstMessageStateChanged, old-state=\\(GstState\\)null, "
                  "new-state=\\(GstState\\)ready, pending-state=\\(GstState\\)void-pending;\n")))
      << describe (r);
  EXPECT_TRUE (std::regex_search (r.out,
      std::regex ("Got message #[0-9]+ from element \"pipeline0\" \\(eos\\): no message details\n")))
      << describe (r);
  // Messages posted by a pad are named by element:pad, here the src pad of src0.
  EXPECT_TRUE (std::regex_search (r.out,
      std::regex ("Got message #[0-9]+ from pad \"src0:src\" \\(stream-status\\): "
                  "GstMessageStreamStatus, type=\\(GstStreamStatusType\\)create")))
      << describe (r);
  /* Only the requested kind of line: no position. */
  EXPECT_FALSE (contains (r.out, "<position:")) << describe (r);
}

TEST (Verbosity, PropsChangesPrintsEachChangeOnce)
{
  auto r = run_ranvik ({ "-v", "props-changes",
                          "videotestsrc num-buffers=4 ! identity name=id silent=false ! fakesink" },
      {}, 60);

  EXPECT_EQ (r.status, 0) << describe (r);
  /* identity updates last-message once per buffer and per event it sees. */
  const std::string prefix = "/GstPipeline:pipeline0/GstIdentity:id: last-message = chain   ******* (id:sink)";
  // The prefix includes "chain", so only buffer updates are counted: one for each of the 4
  // buffers, with none repeated and event updates left out.
  EXPECT_EQ (count (r.out, prefix), 4u) << describe (r);
}

/* ------------------------------------------------------------------------
 * Dynamic pipelines */

struct DynamicCase {
  // Used as the instance suffix in the generated test name.
  const char *name;
  std::string pipeline;
  // Text expected after "(element-added) " on a line of its own, as child "added to" parent.
  std::vector<std::string> added;
};

class DynamicPipeline : public ::testing::TestWithParam<DynamicCase> {};

TEST_P (DynamicPipeline, IsWatchedToItsEndWithNewElementsShown)
{
  const auto &param = GetParam ();
  std::string pipeline = param.pipeline;
  // Only the first occurrence of each placeholder is replaced. media_file () is called for every
  // case, so the Ogg file is made at the first instance even when only @URI@ is used.
  for (auto [key, value] : { std::pair<std::string, std::string> { "@FILE@", media_file () },
           { "@URI@", media_uri () } })
    if (auto pos = pipeline.find (key); pos != std::string::npos)
      pipeline.replace (pos, key.size (), value);

  // "-v new-elements" makes the monitor print one element-added line for each element that appears
  // while the pipeline runs.
  auto run = run_served ({ "-v", "new-elements", pipeline });

  ASSERT_FALSE (run.result.signaled) << describe (run.result);
  EXPECT_EQ (run.result.status, 0) << list_reports (run);
  // Warnings and other non-critical reports are allowed; only a critical issue fails the case.
  for (auto &report : run.reports)
    EXPECT_NE (report.level, "critical") << list_reports (run);
  for (auto &line : param.added)
    EXPECT_TRUE (contains (run.result.out, "(element-added) " + line + "\n"))
        << "missing: " << line << "\n" << describe (run.result);
}

// The lambda names each instance after DynamicCase::name, for example
// Monitor/DynamicPipeline.IsWatchedToItsEndWithNewElementsShown/playbin.
INSTANTIATE_TEST_SUITE_P (Monitor, DynamicPipeline,
    ::testing::Values (
        DynamicCase { "decodebin",
            "filesrc location=@FILE@ ! decodebin name=dec ! queue ! fakesink "
            "dec. ! queue ! fakesink",
            { "oggdemux0 added to dec", "theoradec0 added to dec",
                "vorbisdec0 added to dec", "multiqueue0 added to dec" } },
        DynamicCase { "uridecodebin",
            "uridecodebin uri=@URI@ name=dec ! queue ! fakesink dec. ! queue ! fakesink",
            { "source added to dec", "decodebin0 added to dec", "oggdemux0 added to decodebin0",
                "theoradec0 added to decodebin0", "vorbisdec0 added to decodebin0" } },
        DynamicCase { "playbin",
            "playbin uri=@URI@ video-sink=fakesink audio-sink=fakesink",
            { "uridecodebin0 added to playbin0", "decodebin0 added to uridecodebin0",
                "oggdemux0 added to decodebin0", "theoradec0 added to decodebin0",
                "vorbisdec0 added to decodebin0", "vbin added to playsink" } }),
    [] (const auto &info) { return std::string (info.param.name); });
