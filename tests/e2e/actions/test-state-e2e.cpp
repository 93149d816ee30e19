/* "set-state", "play", "pause", "eos", "flush" and "crank-clock" as
 * ranvik-1.0 users see them. */
#include "actions-test-support.h"

using namespace actions_test;

namespace {

/* Two seconds of video played against the clock, with a source named "src"
 * and a sink named "sink". */
const std::string VIDEO = "videotestsrc name=src num-buffers=20 ! video/x-raw,framerate=10/1 "
                          "! fakesink name=sink sync=true";

} // namespace

TEST (SetState, ScenarioDrivesThePipelineThroughEveryState)
{
  auto r = run_scenario ("states.scenario",
      "meta, handles-states=true\n"          /* 1 */
      "set-state, state=ready\n"             /* 2 */
      "test-log, label=ready\n"              /* 3 */
      "set-state, state=paused\n"            /* 4 */
      "test-log, label=paused\n"             /* 5 */
      "set-state, state=playing\n"           /* 6 */
      "wait, duration=0.3\n"                 /* 7 */
      "test-log, label=playing\n"            /* 8 */
      "set-state, state=paused\n"            /* 9 */
      "test-log, label=paused-again\n"       /* 10 */
      "set-state, state=ready\n"             /* 11 */
      "set-state, state=null\n"              /* 12 */
      "test-log, label=null\n"               /* 13 */
      "stop\n", playbin_ogg ());

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Letting scenario handle set state**")) << describe (r);
  for (int line : { 2, 4, 6, 9, 11, 12 })
    EXPECT_NE (done_line (r.out, line).state.find ("ERROR"), 0u) << line << describe (r);
  /* READY has no position yet; PAUSED has prerolled at the start. */
  EXPECT_EQ (log_line (r.out, "ready").position, NO_TIME) << describe (r);
  EXPECT_EQ (log_line (r.out, "paused").position, 0u) << describe (r);
  auto playing = log_line (r.out, "playing");
  EXPECT_GE (playing.position, 250 * MSECOND) << seconds (playing.position);
  EXPECT_LT (playing.position, 600 * MSECOND) << seconds (playing.position);
  /* Each state action completed before the next action ran. */
  EXPECT_LT (done_line (r.out, 4).offset, log_line (r.out, "paused").offset) << describe (r);
  EXPECT_LT (done_line (r.out, 9).offset, log_line (r.out, "paused-again").offset);
  EXPECT_EQ (log_line (r.out, "null").position, NO_TIME) << describe (r);
  EXPECT_TRUE (contains (r.out, "State change request NULL, quitting mainloop")) << describe (r);
}

TEST (SetState, QuickChangesWaitForTheirOwnStateNotAnEarlierOne)
{
  /* PLAYING and READY are reached at once here, so the next asynchronous
   * change to PLAYING is asked for while the pipeline's messages of the
   * first PLAYING are still queued: that old PLAYING must not complete it,
   * or the PAUSED that follows lands in the middle of the change and the
   * pipeline never prerolls again. */
  std::string text = "meta, handles-states=true\nset-state, state=paused\n";
  /* A run of the faulty engine stuck in about one sequence out of fifty. */
  for (int i = 0; i < 40; i++)
    text += "set-state, state=playing\nset-state, state=ready\nset-state, state=playing\n"
            "set-state, state=paused\n";
  text += "test-log, label=finished\nstop\n";
  auto r = run_scenario ("quick-states.scenario", text, playbin_ogg (), {}, 30);

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_NE (log_line (r.out, "finished").offset, std::string::npos) << describe (r);
}

TEST (SetState, UnknownStateFailsTheActionAndTheScenarioGoesOn)
{
  auto r = run_scenario ("bad-state.scenario",
      "set-state, playback-time=0.2, state=flying\n"
      "test-log, label=went-on\n", VIDEO);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Action set-state failed")) << describe (r);
  EXPECT_TRUE (contains (r.out, "assertion '_parse_state (state_text, &state)' failed"))
      << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (Pause, DurationGoesBackToPlayingOnItsOwn)
{
  auto r = run_scenario ("pause-duration.scenario",
      "pause, playback-time=0.3, duration=0.5\n"
      "test-log, label=paused\n"
      "test-log, label=playing-again, playback-time=0.5\n", VIDEO);

  ASSERT_EQ (r.status, 0) << describe (r);
  auto paused = log_line (r.out, "paused");
  auto back = r.out.find ("pause-duration.scenario --> Back to playing\n");
  auto again = log_line (r.out, "playing-again");
  ASSERT_NE (back, std::string::npos) << describe (r);
  EXPECT_LT (paused.offset, back) << describe (r);
  EXPECT_LT (back, again.offset) << describe (r);
}

TEST (Eos, EndsTheRunAtOnce)
{
  /* Two seconds of video; the end of stream comes after half a second. */
  auto r = run_scenario ("eos.scenario", "eos, playback-time=0.5\n", VIDEO);

  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (done_line (r.out, 1).state, "OK") << describe (r);
  /* The end of stream generated the stop, within the first second. */
  auto stop = r.out.find ("generated-after-eos=true");
  ASSERT_NE (stop, std::string::npos) << describe (r);
  auto last_position = r.out.rfind ("<position: ", stop);
  ASSERT_NE (last_position, std::string::npos) << describe (r);
  EXPECT_EQ (r.out.substr (last_position, 18), "<position: 0:00:00") << describe (r);
}

TEST (Flush, FlushesTheElementAndReportsAnUnknownOne)
{
  /* The flush makes the sink lose its preroll and preroll again, which ends
   * the non-blocking wait on "preroll-handoff". */
  auto r = run_scenario ("flush.scenario",
      "wait, target-element-name=sink, signal-name=preroll-handoff, non-blocking=true\n"
      "flush, playback-time=0.5, target-element-name=src\n"
      "flush, target-element-name=nosuch, reset-time=false\n"
      "test-log, label=went-on\n",
      "videotestsrc name=src num-buffers=20 ! video/x-raw,framerate=10/1 "
      "! fakesink name=sink sync=true signal-handoffs=true",
      { { "GST_DEBUG", "ranvikscenario:5" }, { "GST_DEBUG_NO_COLOR", "1" } });

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (done_line (r.out, 2).state, "OK") << describe (r);
  EXPECT_TRUE (contains (r.err, "Sending FLUSH_START event returned TRUE.")) << describe (r);
  EXPECT_TRUE (contains (r.err, "Sending FLUSH_STOP event returned TRUE.")) << describe (r);
  EXPECT_EQ (done_line (r.out, 1).state, "NON-BLOCKING") << describe (r);
  EXPECT_TRUE (contains (r.out, "No element found for action: flush, "
      "target-element-name=(string)nosuch, reset-time=(boolean)false;")) << describe (r);
  EXPECT_EQ (done_line (r.out, 3).state, "ERROR(reported)") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (CrankClock, DrivesThePipelineOnATestClock)
{
  /* Three frames at 0, 100 and 200 ms and the end of stream at 300 ms: one
   * crank for each wait of the sink on the clock. */
  auto r = run_scenario ("crank.scenario",
      "wait, on-clock=true\n"
      "crank-clock, expected-time=0, expected-elapsed-time=0\n"
      "crank-clock, expected-time=0.1, expected-elapsed-time=0.1\n"
      "test-log, label=second-frame\n"
      "crank-clock, expected-time=\"0:00:00.200000000\"\n"
      "crank-clock, expected-elapsed-time=(guint64)100000000\n",
      "videotestsrc num-buffers=3 ! video/x-raw,framerate=10/1 ! fakesink sync=true", {}, 30);

  ASSERT_EQ (r.status, 0) << describe (r);
  for (int line = 1; line <= 6; line++)
    EXPECT_EQ (done_line (r.out, line).state, "OK") << line << describe (r);
  EXPECT_EQ (log_line (r.out, "second-frame").position, 100 * MSECOND) << describe (r);
  EXPECT_TRUE (contains (r.out, "generated-after-eos=true")) << describe (r);
}

TEST (CrankClock, UnexpectedTimesAreReportedAndTheScenarioGoesOn)
{
  auto r = run_scenario ("crank-wrong.scenario",
      "crank-clock, expected-time=5.0\n"
      "crank-clock, expected-elapsed-time=0.5\n"
      "crank-clock\n"
      "crank-clock\n",
      "videotestsrc num-buffers=3 ! video/x-raw,framerate=10/1 ! fakesink sync=true", {}, 30);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Clock time after cranking different than expected, got "
      "0:00:00.000000000 instead of the expected 0:00:05.000000000")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Elapsed time during test clock cranking different than "
      "expected, waited for 0:00:00.100000000 instead of the expected 0:00:00.500000000"))
      << describe (r);
  EXPECT_EQ (done_line (r.out, 4).state, "OK") << describe (r);
}

/* Three frames and the end of stream give four clock waits: the cranks and
 * waits after them have nothing to release and fail instead of blocking the
 * run for ever. */
TEST (CrankClock, MoreCranksThanClockWaitsFailInsteadOfHanging)
{
  auto r = run_scenario ("crank-too-many.scenario",
      "wait, on-clock=true\n"
      "crank-clock\ncrank-clock\ncrank-clock\ncrank-clock\n"
      "crank-clock\n"
      "wait, on-clock=true\n",
      "videotestsrc num-buffers=3 ! video/x-raw,framerate=10/1 ! fakesink sync=true", {}, 30);

  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 18) << describe (r);
  for (int line = 2; line <= 5; line++)
    EXPECT_EQ (done_line (r.out, line).state, "OK") << line << describe (r);
  EXPECT_TRUE (contains (r.out, "Cranking clock failed")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Nothing waits on the clock any more")) << describe (r);
}
