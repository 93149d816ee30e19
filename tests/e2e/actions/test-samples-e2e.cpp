/* "check-last-sample", "check-current-pad-caps" and
 * "video-request-key-unit" on real pipelines: solid-colour frames whose
 * checksum is known, time codes stamped by timecodestamper, and a VP8
 * encoder asked for key frames. */
#include "actions-test-support.h"

using namespace actions_test;

namespace {

// The same caps shape the frame that red_checksum stores and the frames of the test pipelines, so
// a red frame reaching a sink has the same bytes, and so the same checksum, as the stored one.
const std::string CAPS = "video/x-raw,format=I420,width=16,height=16,framerate=20/1";
/* The caps the sink of a red source in CAPS ends up with. */
const std::string CURRENT_CAPS = "video/x-raw, format=(string)I420, width=(int)16, "
    "height=(int)16, framerate=(fraction)20/1, multiview-mode=(string)mono, "
    "pixel-aspect-ratio=(fraction)1/1, interlace-mode=(string)progressive";

// Has gst-launch-1.0 write one red frame in CAPS to a file in temp_dir, reads the file back and
// hashes it with SHA-1; the hex digest is kept, so the command runs once per test process.
std::string
red_checksum ()
{
  // Empty means not computed yet; a failed attempt leaves it empty, so the next call tries again.
  static std::string sum;
  if (!sum.empty ())
    return sum;
  const std::string file = temp_dir () + "/red.raw";
  auto r = run_command ({ "gst-launch-1.0", "-q", "videotestsrc", "pattern=red",
      "num-buffers=1", "!", CAPS, "!", "filesink", "location=" + file });
  gchar *contents = nullptr;
  gsize length = 0;
  // The `||` short-circuits: the file is not read when the command failed, and either failure
  // records a non-fatal test failure and returns an empty sum, which makes every expected-checksum
  // comparison fail.
  if (r.status != 0 || !g_file_get_contents (file.c_str (), &contents, &length, nullptr)) {
    ADD_FAILURE () << "could not make a red frame\n" << describe (r);
    return "";
  }
  // GLib returns a newly allocated hex string, copied into the cache before it is freed with
  // g_free.
  gchar *hex = g_compute_checksum_for_data (G_CHECKSUM_SHA1,
      reinterpret_cast<const guchar *> (contents), length);
  sum = hex;
  g_free (hex);
  g_free (contents);
  return sum;
}

/* Runs @actions (one per line, numbered from 2) after a "meta" line. */
struct Line {
  // One scenario line, without its newline; scenario_text adds it.
  std::string action;
  std::string state;    /* the completion state expected */
  // Searched for anywhere in the output, so it is not tied to this line's completion.
  std::string message;  /* a text the output must hold, or empty */
};

// Checks the completion state of each line in order: lines[i] is matched with scenario line
// first_line + i, so first_line must be one more than the number of head lines, e.g. 3 after a
// "meta" line and a "pause" line.
void
expect_lines (const RunResult &r, const std::vector<Line> &lines, int first_line)
{
  for (size_t i = 0; i < lines.size (); i++) {
    const int line = first_line + static_cast<int> (i);
    // done_line looks up the completion record of that scenario line in the standard output.
    EXPECT_EQ (done_line (r.out, line).state, lines[i].state)
        << "line " << line << ": " << lines[i].action << describe (r);
    if (!lines[i].message.empty ()) {
      EXPECT_TRUE (contains (r.out, lines[i].message))
          << "line " << line << ": " << lines[i].action << describe (r);
    }
  }
}

// The head must end in a newline, as each action gets one; the final "stop" ends the run once
// every listed action has completed.
std::string
scenario_text (const std::string &head, const std::vector<Line> &lines)
{
  std::string text = head;
  for (const auto &l : lines)
    text += l.action + "\n";
  return text + "stop\n";
}

} // namespace

TEST (CheckLastSample, ComparesTheLastSampleOfTheDescribedSink)
{
  // Built once so every line compares the sinks' last sample with the same red frame.
  const std::string red = "checksum=(string)" + red_checksum ();
  const std::vector<Line> lines = {
    { "check-last-sample, sink-name=sink, " + red, "OK", "" },
    { "check-last-sample, sink-factory-name=appsink, " + red, "OK", "" },
    { "check-last-sample, sinkpad-caps=\"video/x-raw, width=(int)16\", " + red, "OK", "" },
    { "check-last-sample, sink-name=sink, checksum=(string)0123",
      "ERROR(reported)", "Last buffer checksum '" + red_checksum ()
          + "' is different than the expected one: '0123'" },
    { "check-last-sample, sink-name=sink",
      "ERROR(reported)", "The 'checksum' or 'time-code-frame-number' parameters of the "
          "`check-last-sample` action type needs to be specified, none found" },
    { "check-last-sample, sink-name=nosuch, " + red,
      "ERROR(reported)", "Could not \"check-last-sample\" as no sink was found from "
          "description: 'check-last-sample, sink-name=(string)nosuch" },
    { "check-last-sample, sink-name=nolast, " + red,
      "ERROR(reported)", "Could not \"check-last-sample\" as <nolast> 'last-sample' property "
          "is NULL. MAKE SURE THE 'enable-last-sample' PROPERTY IS SET TO 'TRUE'!" },
    /* Both fakesinks match: reported, and the last one found is checked. */
    { "check-last-sample, sink-factory-name=fakesink, " + red, "OK",
      "Could not \"check-last-sample\" as several elements were found from describing "
          "string: 'check-last-sample, sink-factory-name=(string)fakesink" },
    { "check-last-sample, sink-name=sink, timecode-frame-number=0",
      "ERROR(reported)", "Could not \"check-last-sample\" as the buffer doesn't contain a "
          "TimeCode meta" },
  };
  // The tee feeds three branches: "sink" keeps its last sample, "nolast" has it disabled, and the
  // appsink "app" is the only element of its factory, so the factory-name lookup finds exactly one
  // sink while the fakesink one finds two.
  auto r = run_scenario ("last-sample.scenario",
      scenario_text ("meta, handles-states=true\npause\n", lines),
      "videotestsrc pattern=red ! " + CAPS + " ! tee name=t "
      "t. ! queue ! fakesink name=sink t. ! queue ! fakesink name=nolast enable-last-sample=false "
      "t. ! queue ! appsink name=app", {}, 30);

  // The run completes but with 18, the status this test expects once actions have ended in
  // ERROR(reported).
  EXPECT_EQ (r.status, 18) << describe (r);
  expect_lines (r, lines, 3);
}

// The sample is cleared by turning enable-last-sample off then on during a half-second pause, so
// the check has no sample to read until playing resumes.
TEST (CheckLastSample, WaitsForTheFirstSampleOfAPausedSink)
{
  /* The sink forgets its sample while the pipeline is paused; the check
   * waits until playing resumes after half a second. */
  auto r = run_scenario ("first-sample.scenario",
      "meta, handles-states=true\n"
      "pause, duration=0.5\n"
      "set-properties, sink::enable-last-sample=false\n"
      "set-properties, sink::enable-last-sample=true\n"
      "check-last-sample, sink-name=sink, checksum=(string)" + red_checksum () + "\n"
      "stop\n",
      "videotestsrc pattern=red ! " + CAPS + " ! fakesink name=sink sync=true", {}, 30);

  // Zero because no action failed; the check succeeded once a sample arrived.
  ASSERT_EQ (r.status, 0) << describe (r);
  const auto check = done_line (r.out, 5);
  // ASYNC shows the check did not complete on its first call but waited for a sample.
  EXPECT_EQ (check.state, "ASYNC") << describe (r);
  /* An immediate check takes well under a millisecond. */
  EXPECT_GE (check.duration, 100 * MSECOND) << describe (r);
}

// timecodestamper numbers the frames, so at 20 frames per second the paused first frame is frame 0
// and a seek to 1.0 s lands on frame 20.
TEST (CheckLastSample, ReadsTheTimeCodeFrameNumber)
{
  // The frame number is accepted as an integer, a string or a guint64; the seek completes ASYNC,
  // once the flushed pipeline has a new sample.
  const std::vector<Line> lines = {
    { "check-last-sample, sink-name=sink, timecode-frame-number=0", "OK", "" },
    { "check-last-sample, sink-name=sink, timecode-frame-number=(string)0", "OK", "" },
    { "check-last-sample, sink-name=sink, timecode-frame-number=3", "ERROR(reported)",
      "Last buffer frame number '0' is different than the expected one: '3'" },
    { "seek, start=1.0, flags=accurate+flush", "ASYNC", "" },
    { "check-last-sample, sink-name=sink, timecode-frame-number=(guint64)20", "OK", "" },
  };
  auto r = run_scenario ("timecode.scenario",
      scenario_text ("meta, handles-states=true\npause\n", lines),
      "videotestsrc ! " + CAPS + " ! timecodestamper ! fakesink name=sink", {}, 30);

  EXPECT_EQ (r.status, 18) << describe (r);
  expect_lines (r, lines, 3);
}

TEST (CheckLastSample, ChecksWhenAWaitEnds)
{
  // The check runs each time the sink emits handoff; no "stop" is given, so the run ends when the
  // 20 buffers have played.
  auto r = run_scenario ("wait-check.scenario",
      "meta, summary=\"check on a signal\"\n"
      "wait, target-element-name=sink, signal-name=handoff, "
      "check=\"check-last-sample, sink-name=sink, checksum=(string)0123\"\n"
      "test-log, label=went-on\n",
      "videotestsrc pattern=red num-buffers=20 ! " + CAPS
          + " ! fakesink name=sink sync=true signal-handoffs=true", {}, 30);

  // The mismatch of the nested check fails the run, yet the scenario goes on to the test-log line.
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Last buffer checksum '" + red_checksum ()
      + "' is different than the expected one: '0123'")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (CheckLastSample, UnparsableSinkPadCapsStopTheProgram)
{
  // The caps string ends after "(int)", so it cannot be parsed.
  auto r = run_scenario ("bad-caps.scenario",
      "meta, summary=\"bad caps\"\n"
      "check-last-sample, sinkpad-caps=\"video/x-raw, width=(int)\", checksum=(string)0123\n",
      "videotestsrc ! fakesink sync=true", {}, 30);

  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "Invalid caps in `sinkpad-caps`")) << describe (r);
  EXPECT_TRUE (contains (r.err, "bad-caps.scenario:2")) << describe (r);
}

TEST (CheckCurrentPadCaps, IntersectsOrComparesTheCurrentCaps)
{
  // Without comparison-type the caps are intersected, so a partial or ranged expectation like
  // width 1 to 20 passes; with equal, CURRENT_CAPS must be matched field for field.
  const std::vector<Line> lines = {
    { "check-current-pad-caps, target-element-name=sink, pad=sink, "
      "expected-caps=[video/x-raw, width=(int)16]", "OK", "" },
    { "check-current-pad-caps, target-element-name=sink, pad=sink, "
      "expected-caps=(GstCaps)\"video/x-raw, width=(int)[ 1, 20 ]\", comparison-type=intersect",
      "OK", "" },
    { "check-current-pad-caps, target-element-name=sink, pad=sink, expected-caps=(GstCaps)\""
      + CURRENT_CAPS + "\", comparison-type=equal", "OK", "" },
    { "check-current-pad-caps, target-element-name=lonely, pad=sink, comparison-type=equal",
      "OK", "" },
    { "check-current-pad-caps, target-element-name=sink, pad=sink, "
      "expected-caps=[video/x-raw, width=(int)32]", "ERROR(reported)",
      "Caps can't intesect. Expected: " },
    { "check-current-pad-caps, target-element-name=sink, pad=sink, "
      "expected-caps=[video/x-raw, width=(int)16], comparision-mode=equal", "ERROR(reported)",
      "Caps do not match. Expected: video/x-raw, width=(int)16 got video/x-raw, " },
    { "check-current-pad-caps, target-element-name=sink, pad=sink", "ERROR(reported)",
      "Can't intersect with NULL expected caps" },
    { "check-current-pad-caps, target-element-name=sink, pad=nopad, expected-caps=[video/x-raw]",
      "ERROR(reported)", "Could not find pad nopad in <sink>" },
    { "check-current-pad-caps, target-element-name=nosuch, pad=sink, "
      "expected-caps=[video/x-raw]", "ERROR(reported)",
      "Could not find any element from check-current-pad-caps, target-element-name=(string)nosuch" },
    { "check-current-pad-caps, target-element-factory-name=fakesink, pad=sink, "
      "expected-caps=[video/x-raw]", "ERROR(reported)",
      "More than one element found from check-current-pad-caps, "
      "target-element-factory-name=(string)fakesink" },
    { "check-current-pad-caps, target-element-name=sink, pad=sink, "
      "expected-caps=[video/x-raw], comparison-type=bogus", "ERROR(reported)",
      "Invalid caps `comparision-type`: 'bogus'" },
  };
  // "lonely" is linked to nothing and has async=false, so it never negotiates caps and does not
  // hold back the pause; two fakesinks make the factory-name lookup ambiguous.
  auto r = run_scenario ("caps.scenario", scenario_text ("meta, handles-states=true\npause\n", lines),
      "videotestsrc pattern=red ! " + CAPS + " ! fakesink name=sink "
      "fakesink name=lonely async=false", {}, 30);

  // Several lines end in ERROR(reported), hence status 18.
  EXPECT_EQ (r.status, 18) << describe (r);
  expect_lines (r, lines, 3);
}

TEST (VideoRequestKeyUnit, CompletesWhenTheKeyFrameLeavesTheEncoder)
{
  // Requests wait (ASYNC) until the encoder outputs a key frame; unknown elements, pads or
  // directions fail without waiting.
  const std::vector<Line> lines = {
    { "video-request-key-unit, direction=upstream", "ASYNC", "" },
    { "video-request-key-unit, direction=downstream, running-time=1.5", "ASYNC", "" },
    { "test-log, label=after-downstream", "OK", "" },
    { "video-request-key-unit, direction=upstream, running-time=2.0, target-element-name=enc, "
      "all-headers=true, count=3", "ASYNC", "" },
    { "video-request-key-unit, direction=sideways", "ERROR(reported)",
      "request keyunit direction sideways invalid (should be in [downstrean, upstream]" },
    { "video-request-key-unit, direction=upstream, target-element-name=nosuch", "ERROR",
      "Action video-request-key-unit failed" },
    { "video-request-key-unit, direction=upstream, srcpad=nosuch", "ERROR(reported)",
      "Could not find pad nosuch" },
    { "video-request-key-unit, direction=downstream, pad=nowhere", "ERROR(reported)",
      "Could not find pad nowhere" },
    /* A source answers no force-key-unit request. */
    { "video-request-key-unit, direction=upstream, target-element-name=src", "ERROR(reported)",
      "Could not send \"force key unit\" event upstream" },
    { "video-request-key-unit, direction=upstream, target-element-factory-name=theoraenc",
      "ERROR(reported)", "Could not find any element from action: video-request-key-unit, "
          "direction=(string)upstream, target-element-factory-name=(string)theoraenc" },
  };
  // A key frame is only produced on request: keyframe-max-dist=1000 is far above the 100 buffers.
  // The debug level on ranvikscenario makes the "Sending" and "Properly got keyframe" messages
  // appear.
  auto r = run_scenario ("key-unit.scenario", scenario_text ("meta, summary=keys\n", lines),
      "videotestsrc name=src num-buffers=100 ! video/x-raw,width=64,height=48,framerate=20/1 ! "
      "vp8enc name=enc keyframe-max-dist=1000 deadline=1 ! fakesink sync=true",
      { { "GST_DEBUG", "ranvikscenario:4" } }, 30);

  EXPECT_EQ (r.status, 18) << describe (r);
  expect_lines (r, lines, 2);
  // Three upstream sends: the plain request, the one aimed at enc and the one aimed at src, which
  // no element answers; the requests whose element or pad is missing fail before sending.
  EXPECT_EQ (count_occurrences (r.out, "Sending a \"force key unit\" event upstream"), 3u)
      << describe (r);
  // Only the request at 1.5 s is sent downstream; the one naming pad "nowhere" fails before
  // sending.
  EXPECT_EQ (count_occurrences (r.out, "Sending a \"force key unit\" event downstream"), 1u)
      << describe (r);
  // 99:99:99.999999999 is how GStreamer prints an unset time, which the first request has as it
  // gives no running-time.
  for (const char *time : { "99:99:99.999999999", "0:00:01.500000000", "0:00:02.000000000" })
    EXPECT_TRUE (contains (r.err, std::string ("Properly got keyframe after \"force-keyframe\" "
        "event with running_time ") + time)) << time << describe (r);
  /* The key frame at 1.5 s left the encoder before the scenario went on. */
  EXPECT_GE (log_line (r.out, "after-downstream").position, SECOND) << describe (r);
  EXPECT_FALSE (contains (r.out, "Did not receive a key frame")) << describe (r);
}

TEST (VideoRequestKeyUnit, AnUnansweredRequestEndsAfterOneToleratedFrame)
{
  /* The identity after the encoder forwards the request to nobody that
   * honours it: its output goes on with delta frames. */
  auto r = run_scenario ("unanswered.scenario",
      "meta, summary=unanswered\n"
      "video-request-key-unit, direction=downstream, target-element-name=id\n"
      "test-log, label=went-on\n"
      "stop\n",
      "videotestsrc num-buffers=100 ! video/x-raw,width=64,height=48,framerate=20/1 ! "
      "vp8enc keyframe-max-dist=1000 deadline=1 ! identity name=id ! fakesink sync=true",
      {}, 30);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Did not receive a key frame after requested one, at "
      "running_time 99:99:99.999999999 (with a 1 frame tolerance)")) << describe (r);
  EXPECT_EQ (done_line (r.out, 2).state, "ASYNC") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}
