/* ranvik-1.0 end to end: the pad monitor checks on real pipelines.
 *
 * Each faulty case runs one deliberately faulty element (tests/elements)
 * and expects exactly the issue it provokes, on the pad it names, with its
 * level and message, and no other report beyond the listed consequences.
 * Each clean case runs elements of GStreamer's base and good plug-ins on
 * media made here and expects no report above the "issue" level. */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "served-run.h"

using namespace ranvik_test;

namespace {

/* ------------------------------------------------------------------------
 * Faulty elements */

struct FaultCase {
  // This becomes the test's suffix through the naming lambda at instantiation. It must be unique
  // and valid as an identifier.
  const char *name;
  // This is a gst-launch-style description, passed to run_served as the single command-line
  // argument.
  std::string pipeline;
  // Compared with the "issue-id" member of each report the server received.
  std::string issue_id;
  // Checked only on the first report carrying issue_id.
  std::string level;
  /* The pad whose monitor raises it first. */
  std::string detected_on;
  /* The whole message, as a regular expression. */
  std::string details;
  // This is the expected exit status. In this table, every "critical" case expects 18 and every
  // other case expects 0.
  int status;
  /* Other issues this fault brings along (GStreamer's own complaints, the
   * same fault seen downstream); anything else fails the case. */
  std::set<std::string> also;
};

// Has no state of its own. Each test instance reads its FaultCase through GetParam ().
class Fault : public ::testing::TestWithParam<FaultCase> {};

// Every report must either carry the expected issue id or be listed in "also". Only the first
// report with the expected id is checked for level, pad and message.
TEST_P (Fault, IsReportedExactlyWithItsLevelAndMessage)
{
  const auto &param = GetParam ();
  // This runs ranvik-1.0 against a report server and waits for its reports. A run killed by a
  // signal is rejected first, since then the status and reports mean nothing.
  auto run = run_served (param.pipeline);

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, param.status) << describe (run);

  // This points into run.reports. The pointer stays valid because the vector is not changed after
  // run_served returns.
  const Report *first = nullptr;
  for (auto &report : run.reports) {
    if (report.issue_id == param.issue_id) {
      if (!first)
        first = &report;
      // Later reports of the same issue, such as the same fault met again, are accepted without
      // further checks.
      continue;
    }
    // set::count returns 0 or 1, so any report whose id is neither the expected one nor in "also"
    // fails the case.
    EXPECT_TRUE (param.also.count (report.issue_id))
        << "unexpected " << report.issue_id << "\n" << describe (run);
  }

  // This is an ASSERT, so the test stops here before "first" is dereferenced when the issue never
  // came.
  ASSERT_NE (first, nullptr) << "no " << param.issue_id << "\n" << describe (run);
  EXPECT_EQ (first->level, param.level) << describe (run);
  EXPECT_EQ (first->detected_on, param.detected_on) << describe (run);
  // regex_match must match the whole message, not just part of it. This is why every details
  // string spells out the full text, with parentheses and dots escaped.
  EXPECT_TRUE (std::regex_match (first->details, std::regex (param.details)))
      << "message: " << first->details << "\nexpected: " << param.details << "\n"
      << describe (run);
}

// This is a regular expression, with escaped parentheses, for the caps the test source sends. It
// serves as the whole expected message of SameCapsTwice, whose details are just the caps.
const std::string kCaps = "video/x-ranvik, width=\\(int\\)320, height=\\(int\\)240, "
                          "framerate=\\(fraction\\)25/1";

// Test names come from FaultCase::name, for example
// Checks/Fault.IsReportedExactlyWithItsLevelAndMessage/GapDropped.
INSTANTIATE_TEST_SUITE_P (Checks, Fault,
    ::testing::Values (
        /* Buffers */
        FaultCase { "ForgottenDiscontAfterSegmentChange",
            "ranvikchecksrc new-segment-after=3 ! ranvikcheckfilter strip-discont=true ! fakesink",
            "buffer::missing-discont", "warning", "ranvikcheckfilter0:src",
            "Buffer is missing a DISCONT flag", 0, {} },
        FaultCase { "ForgottenDiscontAfterNewStream",
            "ranvikchecksrc new-stream-after=3 ! fakesink",
            "buffer::missing-discont", "warning", "ranvikchecksrc0:src",
            "Buffer is missing a DISCONT flag", 0, {} },
        FaultCase { "BufferBeforeSegment",
            "ranvikchecksrc buffer-before-segment=true ! fakesink",
            "buffer::before-segment", "warning", "ranvikchecksrc0:src",
            "Received buffer before Segment event", 0,
            /* GStreamer warns too; the late segment then differs from none. */
            { "g-log::warning", "buffer::missing-discont" } },
        FaultCase { "BufferAfterEosReturn",
            "ranvikchecksrc ignore-flow=true ! identity eos-after=3 ! fakesink",
            "buffer::after-eos", "issue", "ranvikchecksrc0:src",
            "Received buffer buffer: 0x[0-9a-f]+, pts 0:00:00\\.120000000, dts "
            "99:99:99\\.999999999, dur 0:00:00\\.040000000, size 4, offset none, offset_end "
            "none, flags 0x0 after EOS",
            0, {} },
        FaultCase { "VideoDecoderOutputBeforeItsInput",
            "ranvikchecksrc timestamp-offset=1000000000 ! ranvikcheckdec pts-offset=-50000000 ! "
            "fakesink",
            "buffer::timestamp-out-of-received-range", "warning", "ranvikcheckdec0:src",
            "Timestamp 0:00:00\\.950000000 - 0:00:00\\.990000000 is out of range of received "
            "input",
            0, {} },
        /* The decoder guesses times for the buffers that came without: the
         * report names the pad that lost them, through the queue. */
        FaultCase { "UntimedInputTracedUpstream",
            "videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
            "jpegenc ! ranvikuntimestamper from=10 ! queue ! jpegdec ! fakesink",
            "buffer::timestamp-out-of-received-range", "warning", "jpegdec0:src",
            "Timestamp 0:00:00\\.400000000 - 0:00:00\\.440000000 is out of range of received "
            "input \\(the input had buffers without timestamps, last pushed by "
            "ranvikuntimestamper0:src\\)",
            0, {} },
        FaultCase { "DecoderOutputOutsideSegment",
            "ranvikchecksrc segment-start=200000000 ! ranvikcheckdec ! fakesink",
            "buffer::is-out-of-segment", "issue", "ranvikcheckdec0:src",
            "buffer is out of segment and shouldn't be pushed\\. Timestamp: 0:00:00\\.000000000 "
            "- Duration: 0:00:00\\.040000000\\. Range: 0:00:00\\.200000000 - "
            "99:99:99\\.999999999",
            0, {} },
        FaultCase { "ErrorFlowWithoutErrorMessage",
            "ranvikchecksrc ! ranvikcheckfilter error-after=3 ! fakesink",
            "buffer::flow-error-without-error-message", "warning", "ranvikcheckfilter0:sink",
            "Pad return GST_FLOW_ERROR but no GST_MESSAGE_ERROR was received on the bus", 0, {} },
        FaultCase { "DemuxerReturnsLastFlowInsteadOfCombined",
            "ranvikchecksrc ! ranvikcheckdemux combine=last name=d d.src_0 ! fakesink "
            "async=false d.src_1 ! tee",
            "buffer::wrong-flow-return", "critical", "d:sink",
            "Wrong combined flow return not-linked\\(-1\\)\\. Expected: ok\\(0\\)", 18, {} },
        FaultCase { "DemuxerIgnoresEosOfAllPads",
            "ranvikchecksrc ! ranvikcheckdemux combine=ok name=d d.src_0 ! identity eos-after=2 ! "
            "fakesink async=false d.src_1 ! identity eos-after=2 ! fakesink async=false",
            "buffer::wrong-flow-return", "critical", "d:sink",
            "Wrong combined flow return ok\\(0\\)\\. Expected: eos\\(-3\\)", 18,
            /* The source keeps pushing into the ended branches. */
            { "buffer::after-eos" } },
        /* Events */
        FaultCase { "SegmentPushedBeforeCaps",
            "ranvikchecksrc ! ranvikcheckfilter hold-caps=true ! fakesink",
            "event::serialized-out-of-order", "warning", "ranvikcheckfilter0:src",
            "Serialized event was pushed out of order: GstEventCaps, caps=\\(GstCaps\\)\".*\";",
            0, { "g-log::warning" } },
        FaultCase { "CapsHeldBackPastLaterBuffers",
            "ranvikchecksrc caps-change-after=3 caps2=video/x-ranvik,width=640 ! "
            "ranvikcheckfilter delay-caps=2 ! fakesink",
            "event::serialized-event-wasnt-pushed-in-time", "warning", "ranvikcheckfilter0:src",
            "Serialized event GstEventCaps, caps=\\(GstCaps\\)\".*\"; wasn't pushed before "
            "expected timestamp 0:00:00\\.120000000 on pad ranvikcheckfilter0:src",
            0, {} },
        FaultCase { "GapDropped",
            "ranvikchecksrc gap-at=3 ! ranvikcheckfilter drop-gaps=true ! fakesink",
            "event::serialized-event-wasnt-pushed-in-time", "warning", "ranvikcheckfilter0:src",
            "Serialized event GstEventGap, timestamp=\\(guint64\\)120000000, "
            "duration=\\(guint64\\)40000000; wasn't pushed before expected timestamp "
            "0:00:00\\.160000000 on pad ranvikcheckfilter0:src",
            0, {} },
        /* Lost packets turned into a gap that is then dropped. */
        FaultCase { "LostPacketsDropped",
            "ranvikchecksrc lost-at=3 ! ranvikcheckfilter lost-to-gap=true drop-gaps=true ! "
            "fakesink",
            "event::serialized-event-wasnt-pushed-in-time", "warning", "ranvikcheckfilter0:src",
            "Serialized event GstRTPPacketLost, timestamp=\\(guint64\\)120000000, "
            "duration=\\(guint64\\)40000000; wasn't pushed before expected timestamp "
            "0:00:00\\.160000000 on pad ranvikcheckfilter0:src",
            0, {} },
        FaultCase { "SameCapsTwice",
            "ranvikchecksrc ! ranvikcheckfilter caps-twice=true ! fakesink",
            "event::caps-duplicate", "warning", "fakesink0:sink", kCaps, 0, {} },
        FaultCase { "EosWithNewSeqnum",
            "ranvikchecksrc ! ranvikcheckfilter renumber-eos=true ! fakesink",
            "event::eos-has-wrong-seqnum", "issue", "ranvikcheckfilter0:src",
            "Got: [0-9]+\\. Expected: [0-9]+", 0, {} },
        FaultCase { "SegmentStartChanged",
            "ranvikchecksrc ! ranvikcheckfilter segment-start=1000000 ! fakesink",
            "event::segment-mismatch", "warning", "ranvikcheckfilter0:src",
            "Start 0:00:00\\.001000000 != expected 0:00:00\\.000000000", 0, {} },
        FaultCase { "EosBeforeAnySegment",
            "ranvikchecksrc num-buffers=0 skip-segment=true ! fakesink",
            "event::eos-without-segment", "warning", "ranvikchecksrc0:src",
            "EOS eos event: 0x[0-9a-f]+, time 99:99:99\\.999999999, seq-num [0-9]+, \\(NULL\\) "
            "received before a segment was received",
            0, {} },
        /* Caps */
        FaultCase { "DecoderDropsFramerate",
            "ranvikchecksrc ! ranvikcheckdec drop-field=framerate ! fakesink",
            "caps::expected-field-not-found", "warning", "ranvikcheckdec0:src",
            "Field framerate is missing from setcaps caps 'video/x-ranvik-decoded, "
            "width=\\(int\\)320, height=\\(int\\)240'",
            0, {} },
        FaultCase { "DecoderChangesFramerate",
            "ranvikchecksrc ! ranvikcheckdec set-field=framerate=30/1 ! fakesink",
            "caps::field-unexpected-value", "critical", "ranvikcheckdec0:src",
            "Field framerate from setcaps caps 'video/x-ranvik-decoded, width=\\(int\\)320, "
            "height=\\(int\\)240, framerate=\\(fraction\\)30/1' is different from expected value "
            "in caps 'pending-fields, width=\\(int\\)320, height=\\(int\\)240, "
            "framerate=\\(fraction\\)25/1;'",
            18, {} },
        FaultCase { "RawVideoWithoutFramerate",
            "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48,format=I420 ! "
            "ranvikcheckfilter drop-field=framerate ! fakesink",
            "caps::is-missing-field", "issue", "ranvikcheckfilter0:src",
            "Field 'framerate' is missing from structure: video/x-raw, format=\\(string\\)I420, "
            "width=\\(int\\)64, height=\\(int\\)48, .*",
            0, {} },
        FaultCase { "RawVideoWidthAsText",
            "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48,format=I420 ! "
            "ranvikcheckfilter set-field=width=(string)wide ! fakesink",
            "caps::field-has-bad-type", "warning", "ranvikcheckfilter0:src",
            "Field 'width' has wrong type gchararray in structure 'video/x-raw, "
            "format=\\(string\\)I420, width=\\(string\\)wide, .*'\\. Expected: gint / GstIntRange",
            0, {} },
        FaultCase { "SixChannelsWithoutMask",
            "audiotestsrc num-buffers=3 ! audio/x-raw,channels=6 ! audioconvert ! "
            "ranvikcheckfilter drop-field=channel-mask ! fakesink",
            "caps::is-missing-field", "issue", "ranvikcheckfilter0:src",
            "Field 'channel-mask' is missing from structure: audio/x-raw, .*channels=\\(int\\)6.*",
            0, {} }),
    [] (const auto &info) { return std::string (info.param.name); });

// This is the ErrorFlowWithoutErrorMessage pipeline, except that the filter also posts an error.
// That must leave exactly one report, the bus error, and no flow-error-without-error-message
// report.
TEST (FlowReturn, ErrorFlowAfterAnErrorMessageIsOnlyTheBusError)
{
  auto run = run_served ("ranvikchecksrc ! ranvikcheckfilter error-after=3 post-error=true ! "
                         "fakesink");

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, 18) << describe (run);
  // Requiring exactly one report rules out the flow-return issue appearing next to the bus error.
  ASSERT_EQ (run.reports.size (), 1u) << describe (run);
  EXPECT_EQ (run.reports[0].issue_id, "runtime::error-on-bus") << describe (run);
}

/* ------------------------------------------------------------------------
 * Minimum buffer frequency from the core configuration */

/* Nine frames, 5 per second: one measurement, after more than a second. */
const std::string kSlowSource = "videotestsrc num-buffers=9 ! video/x-raw,width=64,height=48 ! "
                                "identity sleep-time=200000 ! fakesink";

// RANVIK_CONFIG asks for at least 30 buffers a second on videotestsrc. identity's 200000 µs sleep
// holds the source to about 5 a second, so there must be one critical report, on
// videotestsrc0:src.
TEST (Frequency, SlowSourcePadIsReportedOnce)
{
  auto run = run_served (kSlowSource,
      { { "RANVIK_CONFIG",
          "core, min-buffer-frequency=30, target-element-factory-name=videotestsrc" } });

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, 18) << describe (run);
  ASSERT_EQ (run.reports.size (), 1u) << describe (run);
  EXPECT_EQ (run.reports[0].issue_id, "config::buffer-frequency-too-low");
  EXPECT_EQ (run.reports[0].level, "critical");
  EXPECT_EQ (run.reports[0].detected_on, "videotestsrc0:src");
  // The pattern accepts a measured rate of 5 to 8 buffers a second, printed with ".00", against
  // the configured minimum of 30.
  EXPECT_TRUE (std::regex_match (run.reports[0].details,
      std::regex ("Buffers are not pushed fast enough on this pad: [5-8]\\.00/sec "
                  "\\(minimum: 30\\.00\\)")))
      << describe (run);
}

// Each configuration runs the same slow source and must end with status 0 and no reports. The
// first delays the check to 5.0 s, past the roughly 1.8 s that nine frames at 200 ms take. The
// second targets fakesink, and the third adds name=other.
TEST (Frequency, NotBeforeTheConfiguredStartNorOnOtherPads)
{
  for (const char *config :
      { "core, min-buffer-frequency=30, buffer-frequency-start=5.0, "
        "target-element-factory-name=videotestsrc",
          "core, min-buffer-frequency=30, target-element-factory-name=fakesink",
          "core, min-buffer-frequency=30, name=other, target-element-factory-name=videotestsrc" }) {
    // Each configuration is a separate run. The configuration text leads every failure message so
    // that a failure shows which one failed.
    auto run = run_served (kSlowSource, { { "RANVIK_CONFIG", config } });
    ASSERT_FALSE (run.result.signaled) << config << "\n" << describe (run);
    EXPECT_EQ (run.result.status, 0) << config << "\n" << describe (run);
    EXPECT_TRUE (run.reports.empty ()) << config << "\n" << describe (run);
  }
}

/* ------------------------------------------------------------------------
 * The same elements, behaving: nothing to report. */

class Behaving : public ::testing::TestWithParam<std::string> {};

// This is stricter than CleanPipeline: any report at all, at any level, fails the case.
TEST_P (Behaving, RaisesNothing)
{
  auto run = run_served (GetParam ());

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);
  EXPECT_TRUE (run.reports.empty ()) << describe (run);
}

// Names are made from the index (case0, case1, …), so reordering or inserting entries renames the
// tests after that point.
INSTANTIATE_TEST_SUITE_P (Checks, Behaving,
    ::testing::Values (
        "ranvikchecksrc ! ranvikcheckfilter ! fakesink",
        "ranvikchecksrc new-segment-after=3 ! ranvikcheckfilter ! fakesink",
        /* Where the element stands in its segment is no part of it. */
        "ranvikchecksrc ! ranvikcheckfilter segment-position=5000000 ! fakesink",
        /* A gap forwarded, or turned into data covering it. */
        "ranvikchecksrc gap-at=3 ! ranvikcheckfilter ! fakesink",
        "ranvikchecksrc gap-at=3 ! ranvikcheckfilter fill-gaps=true ! fakesink",
        /* Lost packets come out as a gap (a depayloader), which may become
         * data in turn (a concealing decoder); or pass as they are. */
        "ranvikchecksrc lost-at=3 ! ranvikcheckfilter lost-to-gap=true ! fakesink",
        "ranvikchecksrc lost-at=3 ! ranvikcheckfilter lost-to-gap=true fill-gaps=true ! fakesink",
        "ranvikchecksrc lost-at=3 ! ranvikcheckfilter ! fakesink",
        /* An audio decoder may round its output by up to 100 ms. */
        "ranvikchecksrc caps=audio/x-ranvik,rate=48000,channels=2 timestamp-offset=1000000000 ! "
        "ranvikcheckdec pts-offset=-50000000 ! fakesink",
        /* Converters may change what they convert. */
        "ranvikchecksrc ! ranvikcheckdecconv set-field=framerate=30/1 ! fakesink",
        "ranvikchecksrc ! ranvikcheckdemux name=d d.src_0 ! fakesink async=false d.src_1 ! tee",
        "ranvikchecksrc ! ranvikcheckdemux name=d d.src_0 ! identity eos-after=2 ! fakesink "
        "async=false d.src_1 ! identity eos-after=2 ! fakesink async=false",
        "audiotestsrc num-buffers=3 ! audio/x-raw,channels=2 ! ranvikcheckfilter "
        "drop-field=channel-mask ! fakesink",
        /* Bins announce a stream again when they expose its pad: the same
         * stream goes on, with no discontinuity to mark. */
        "ranvikchecksrc same-stream-after=3 ! ranvikcheckfilter ! queue ! fakesink"),
    [] (const auto &info) { return "case" + std::to_string (info.index); });

} // namespace

/* ------------------------------------------------------------------------
 * Clean pipelines of GStreamer's own elements: no false positive. */

namespace {

/* Media made once per test program, in one directory. */
const std::string &
media_dir ()
{
  // The static string caches the directory. It is empty only before the first call, so the media
  // is made at most once per test program.
  static std::string dir;
  if (!dir.empty ())
    return dir;
  // The directory is cached before the media is made. If a maker fails, the failure is reported
  // once, by the test that first asked for the media, and later calls return the same directory
  // without making the media again.
  dir = temp_dir ();

  // Each entry is one argv for gst-launch-1.0, word by word, with no shell. The location word
  // joins "location=" and the path into one argument. The files made are av.ogg, av.mkv, v.mov,
  // a.flac and a.wav, the names the @DIR@ pipelines below use.
  const std::vector<std::vector<std::string>> makers = {
    { "videotestsrc", "num-buffers=30", "!", "video/x-raw,width=160,height=120", "!",
        "theoraenc", "!", "queue", "!", "oggmux", "name=m", "!", "filesink",
        "location=" + dir + "/av.ogg", "audiotestsrc", "num-buffers=30", "!", "vorbisenc", "!",
        "queue", "!", "m." },
    { "videotestsrc", "num-buffers=30", "!", "video/x-raw,width=160,height=120", "!", "vp8enc",
        "!", "queue", "!", "matroskamux", "name=m", "!", "filesink",
        "location=" + dir + "/av.mkv", "audiotestsrc", "num-buffers=30", "!", "opusenc", "!",
        "queue", "!", "m." },
    { "videotestsrc", "num-buffers=20", "!", "video/x-raw,width=160,height=120", "!", "jpegenc",
        "!", "qtmux", "!", "filesink", "location=" + dir + "/v.mov" },
    { "audiotestsrc", "num-buffers=20", "!", "flacenc", "!", "filesink",
        "location=" + dir + "/a.flac" },
    { "audiotestsrc", "num-buffers=20", "!", "wavenc", "!", "filesink",
        "location=" + dir + "/a.wav" },
  };
  // argv is taken by value, so inserting the program name and -q changes a copy and leaves makers
  // as it was. Each maker may run for up to 60 s.
  for (auto argv : makers) {
    argv.insert (argv.begin (), { "gst-launch-1.0", "-q" });
    auto r = run_command (argv, {}, 60);
    EXPECT_EQ (r.status, 0) << "could not make media\n" << r.err;
  }
  return dir;
}

// This replaces every @DIR@ with the media directory. For example, "filesrc location=@DIR@/av.ogg"
// becomes "filesrc location=<dir>/av.ogg". media_dir() is called only when the key is found, so
// pipelines without @DIR@ never cause media to be made.
std::string
with_media (std::string pipeline)
{
  const std::string key = "@DIR@";
  for (size_t pos; (pos = pipeline.find (key)) != std::string::npos;)
    pipeline.replace (pos, key.size (), media_dir ());
  return pipeline;
}

// The first member is the test's name suffix, and the second is the pipeline, which may contain
// @DIR@.
class CleanPipeline : public ::testing::TestWithParam<std::pair<const char *, std::string>> {};

// Reports at "issue" or "ignore" level are tolerated. Any report above those, such as "warning" or
// "critical", fails the case, as does a nonzero status.
TEST_P (CleanPipeline, RaisesNothingAboveIssueLevel)
{
  auto run = run_served (with_media (GetParam ().second));

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);
  for (auto &report : run.reports)
    EXPECT_TRUE (report.level == "issue" || report.level == "ignore") << describe (run);
}

// Test names come from the first member of each pair. The pipelines that use @DIR@ trigger the
// one-time media creation the first time any of them runs.
INSTANTIATE_TEST_SUITE_P (Checks, CleanPipeline,
    ::testing::Values (
        std::make_pair ("Converters",
            "videotestsrc num-buffers=20 ! videoconvert ! videoscale ! "
            "video/x-raw,width=80,height=60 ! videorate ! video/x-raw,framerate=15/1 ! fakesink"),
        std::make_pair ("AudioConverters",
            "audiotestsrc num-buffers=20 ! audio/x-raw,channels=6 ! audioconvert ! "
            "audioresample ! audio/x-raw,rate=22050,channels=2 ! audiorate ! fakesink"),
        std::make_pair ("QueuesAndTee",
            "videotestsrc num-buffers=20 ! tee name=t t. ! queue ! fakesink t. ! queue2 ! "
            "identity ! fakesink"),
        std::make_pair ("VideoEncodersAndDecoders",
            "videotestsrc num-buffers=20 ! video/x-raw,width=160,height=120 ! tee name=t "
            "t. ! queue ! theoraenc ! theoradec ! fakesink "
            "t. ! queue ! vp8enc deadline=1 ! vp8dec ! fakesink "
            "t. ! queue ! jpegenc ! jpegdec ! fakesink"),
        std::make_pair ("AudioEncodersAndDecoders",
            "audiotestsrc num-buffers=20 ! tee name=t "
            "t. ! queue ! audioconvert ! vorbisenc ! vorbisdec ! fakesink "
            "t. ! queue ! audioconvert ! opusenc ! opusdec ! fakesink "
            "t. ! queue ! audioconvert ! flacenc ! flacparse ! flacdec ! fakesink "
            "t. ! queue ! audioconvert ! lamemp3enc ! mpegaudioparse ! mpg123audiodec ! "
            "fakesink"),
        std::make_pair ("Muxers",
            "videotestsrc num-buffers=20 ! video/x-raw,width=160,height=120 ! jpegenc ! "
            "tee name=t t. ! queue ! avimux ! fakesink t. ! queue ! qtmux ! fakesink "
            "t. ! queue ! matroskamux ! fakesink"),
        std::make_pair ("Aggregators",
            "videotestsrc num-buffers=10 ! compositor name=c ! fakesink "
            "videotestsrc num-buffers=20 ! c. "
            "audiotestsrc num-buffers=10 ! audiomixer name=m ! fakesink "
            "audiotestsrc num-buffers=20 ! m."),
        std::make_pair ("MuxersOfSeveralStreams",
            "videotestsrc num-buffers=20 ! theoraenc ! oggmux name=m ! fakesink "
            "audiotestsrc num-buffers=10 ! vorbisenc ! m."),
        std::make_pair ("Transcoding",
            "filesrc location=@DIR@/av.ogg ! decodebin ! videoconvert ! videoscale ! "
            "video/x-raw,width=64,height=48 ! theoraenc ! oggmux ! fakesink"),
        std::make_pair ("OggDemuxer",
            "filesrc location=@DIR@/av.ogg ! oggdemux name=d d. ! queue ! theoradec ! fakesink "
            "d. ! queue ! vorbisdec ! fakesink"),
        std::make_pair ("MatroskaDemuxerPushMode",
            "filesrc location=@DIR@/av.mkv ! queue ! matroskademux name=d d. ! queue ! vp8dec ! "
            "videoconvert ! fakesink d. ! queue ! opusdec ! audioconvert ! fakesink"),
        std::make_pair ("QtDemuxer",
            "filesrc location=@DIR@/v.mov ! qtdemux ! jpegdec ! fakesink"),
        std::make_pair ("Parsers",
            "filesrc location=@DIR@/a.flac ! flacparse ! flacdec ! fakesink "
            "filesrc location=@DIR@/a.wav ! wavparse ! audioconvert ! fakesink"),
        std::make_pair ("Decodebin",
            "filesrc location=@DIR@/av.ogg ! decodebin name=d d. ! queue ! videoconvert ! "
            "fakesink d. ! queue ! audioconvert ! fakesink"),
        std::make_pair ("DecodebinMatroska",
            "filesrc location=@DIR@/av.mkv ! decodebin name=d d. ! queue ! fakesink d. ! queue "
            "! fakesink"),
        std::make_pair ("Uridecodebin",
            "uridecodebin uri=file://@DIR@/v.mov ! videoconvert ! fakesink"),
        std::make_pair ("Playbin",
            "playbin uri=file://@DIR@/av.ogg video-sink=fakesink audio-sink=fakesink"),
        std::make_pair ("PlaybinMatroska",
            "playbin uri=file://@DIR@/av.mkv video-sink=fakesink audio-sink=fakesink")),
    [] (const auto &info) { return std::string (info.param.first); });

} // namespace
