/* "seek" and "check-position" as ranvik-1.0 users see them, on media files
 * made by the test and played through playbin and through decodebin. */
#include "actions-test-support.h"

using namespace actions_test;

namespace {

// name becomes the suffix of each test instance; pipeline builds the pipeline description the
// scenario runs on.
struct PipelineCase {
  const char *name;
  std::string (*pipeline) ();
};

// Each TEST_P below runs once per entry.
const PipelineCase PIPELINES[] = {
  { "playbin_ogg", playbin_ogg },
  { "decodebin_mkv", decodebin_mkv },
};

class SeekOnMedia : public ::testing::TestWithParam<PipelineCase> {};

// Gives gtest the case's name, e.g. playbin_ogg, in place of a parameter index.
std::string
case_name (const ::testing::TestParamInfo<PipelineCase> &info)
{
  return info.param.name;
}

} // namespace

TEST_P (SeekOnMedia, FlushingForwardSeekCompletesOnTheNewSegment)
{
  // The seek happens 0.5 s into playback and jumps to 2.0 s.
  auto r = run_scenario ("forward.scenario",
      "seek, playback-time=0.5, start=2.0, flags=accurate+flush\n"
      "test-log, label=after-seek\n", GetParam ().pipeline ());

  ASSERT_EQ (r.status, 0) << describe (r);
  auto seek = done_line (r.out, 1);
  auto after = log_line (r.out, "after-seek");
  ASSERT_NE (seek.offset, std::string::npos) << describe (r);
  ASSERT_NE (after.offset, std::string::npos) << describe (r);
  /* The next action ran only once the pipeline played from the new place. */
  EXPECT_LT (seek.offset, after.offset) << describe (r);
  // After-seek runs right after the seek completes, so its position must lie between 2.0 s and 2.3
  // s; the 300 ms margin allows for playing time before the log.
  EXPECT_GE (after.position, 2 * SECOND) << seconds (after.position) << describe (r);
  EXPECT_LT (after.position, 2 * SECOND + 300 * MSECOND) << seconds (after.position);
  EXPECT_TRUE (no_seqnum_or_segment_issue (r.out)) << describe (r);
}

TEST_P (SeekOnMedia, NonFlushingSeekCompletesOnlyWhenTheSinksGetItsSegment)
{
  /* Without flushing, what is already queued plays out first: the action
   * stays running until the sinks receive the segment of the seek. */
  auto r = run_scenario ("non-flushing.scenario",
      "seek, playback-time=0.5, start=2.0, flags=accurate\n"
      "test-log, label=after-seek\n", GetParam ().pipeline ());

  // Zero means no action failed and no issue was reported.
  ASSERT_EQ (r.status, 0) << describe (r);
  auto after = log_line (r.out, "after-seek");
  ASSERT_NE (after.offset, std::string::npos) << describe (r);
  EXPECT_GE (after.position, 2 * SECOND) << seconds (after.position) << describe (r);
  EXPECT_LT (after.position, 2 * SECOND + 300 * MSECOND) << seconds (after.position);
  EXPECT_TRUE (no_seqnum_or_segment_issue (r.out)) << describe (r);
}

TEST_P (SeekOnMedia, BackwardSeekPlaysTowardsTheStartAndTimesActionsOnTheWayDown)
{
  // At rate -1 the segment from 0 to 2.5 s plays from 2.5 s down towards 0.
  auto r = run_scenario ("backward.scenario",
      "seek, playback-time=0.5, start=0.0, stop=2.5, rate=-1.0, flags=accurate+flush\n"
      "test-log, label=after-seek\n"
      "test-log, label=at-one, playback-time=1.0\n", GetParam ().pipeline ());

  ASSERT_EQ (r.status, 0) << describe (r);
  auto after = log_line (r.out, "after-seek");
  auto at_one = log_line (r.out, "at-one");
  ASSERT_NE (after.offset, std::string::npos) << describe (r);
  ASSERT_NE (at_one.offset, std::string::npos) << describe (r);
  // Right after the seek the position is near the segment's stop: at most 2.5 s and still above
  // 2.0 s.
  EXPECT_LE (after.position, 2 * SECOND + 500 * MSECOND) << seconds (after.position);
  EXPECT_GT (after.position, 2 * SECOND) << seconds (after.position);
  /* Playing backwards, the action runs once the position has fallen to its
   * playback time. */
  EXPECT_LE (at_one.position, SECOND) << seconds (at_one.position);
  // The lower bound of 0.7 s shows the action did not wait long past 1.0 s on the way down.
  EXPECT_GT (at_one.position, 700 * MSECOND) << seconds (at_one.position);
  EXPECT_TRUE (no_seqnum_or_segment_issue (r.out)) << describe (r);
}

TEST_P (SeekOnMedia, PauseSeekWaitAndPlayWithThePositionCheckedAfterEach)
{
  auto r = run_scenario ("pause-seek-play.scenario",
      "pause, playback-time=0.5\n"                                  /* 1 */
      "test-log, label=paused\n"                                    /* 2 */
      "seek, start=2.0, flags=accurate+flush\n"                     /* 3 */
      "check-position, expected-position=2.0\n"                     /* 4 */
      "wait, duration=0.3\n"                                        /* 5 */
      "check-position, expected-position=\"0:00:02.000000000\"\n"   /* 6 */
      "play\n"                                                      /* 7 */
      "wait, duration=0.4\n"                                        /* 8 */
      "test-log, label=played\n"                                    /* 9 */
      "pause\n"                                                     /* 10 */
      "test-log, label=paused-again\n"                              /* 11 */
      "wait, duration=0.3\n"                                        /* 12 */
      "test-log, label=still-paused\n"                              /* 13 */
      "play\n", GetParam ().pipeline ());

  ASSERT_EQ (r.status, 0) << describe (r);
  auto paused = log_line (r.out, "paused");
  // The pause was requested at 0.5 s playback time, so the position lies between 0.5 s and 0.8 s.
  EXPECT_GE (paused.position, 500 * MSECOND) << seconds (paused.position) << describe (r);
  EXPECT_LT (paused.position, 800 * MSECOND) << seconds (paused.position);
  /* An accurate seek in PAUSED lands exactly where asked, and stays there. */
  EXPECT_EQ (done_line (r.out, 4).state, "OK") << describe (r);
  EXPECT_EQ (done_line (r.out, 6).state, "OK") << describe (r);
  EXPECT_GE (done_line (r.out, 5).duration, 300 * MSECOND);
  auto played = log_line (r.out, "played");
  // Play resumes at 2.0 s and the wait is 0.4 s, so "played" falls between 2.35 s and 2.7 s.
  EXPECT_GE (played.position, 2 * SECOND + 350 * MSECOND) << seconds (played.position);
  EXPECT_LT (played.position, 2 * SECOND + 700 * MSECOND) << seconds (played.position);
  auto paused_again = log_line (r.out, "paused-again");
  auto still_paused = log_line (r.out, "still-paused");
  ASSERT_NE (still_paused.offset, std::string::npos) << describe (r);
  // Across the 0.3 s wait the position moves less than 20 ms, showing the pipeline stayed paused.
  EXPECT_LT (still_paused.position - paused_again.position, 20 * MSECOND)
      << seconds (paused_again.position) << " then " << seconds (still_paused.position);
  EXPECT_FALSE (contains (r.out, "Pipeline position doesn't match")) << describe (r);
  EXPECT_TRUE (no_seqnum_or_segment_issue (r.out)) << describe (r);
}

// Gives SeekOnMedia one instance per entry of PIPELINES, named by case_name.
INSTANTIATE_TEST_SUITE_P (Pipelines, SeekOnMedia, ::testing::ValuesIn (PIPELINES), case_name);

TEST (Seek, StopEndsPlaybackWhereTheSeekSaid)
{
  // Playback is limited to the span from 0.5 s to 1.5 s.
  auto r = run_scenario ("stop.scenario",
      "seek, playback-time=0.3, start=0.5, stop=1.5, flags=accurate+flush\n"
      "test-log, label=after-seek\n", playbin_ogg ());

  ASSERT_EQ (r.status, 0) << describe (r);
  auto after = log_line (r.out, "after-seek");
  EXPECT_GE (after.position, 500 * MSECOND) << seconds (after.position) << describe (r);
  EXPECT_LT (after.position, 800 * MSECOND) << seconds (after.position);
  /* The stream ended at the seek's stop, well before the end of the file. */
  auto stop = r.out.find ("generated-after-eos=true");
  ASSERT_NE (stop, std::string::npos) << describe (r);
  auto last_position = r.out.rfind ("<position: ", stop);
  ASSERT_NE (last_position, std::string::npos) << describe (r);
  // 22 characters cover "<position: " and "0:00:01.500", so the last position is compared to the
  // millisecond.
  EXPECT_EQ (r.out.substr (last_position, 22), "<position: 0:00:01.500") << describe (r);
  EXPECT_TRUE (no_seqnum_or_segment_issue (r.out)) << describe (r);
}

TEST (Seek, StartExpressionIsEvaluatedBeforeTheSeekRuns)
{
  /* Half of the three-second duration: 1.5 s. */
  auto r = run_scenario ("expression.scenario",
      "seek, playback-time=0.3, start=\"min(2.5, duration/2)\", flags=accurate+flush\n"
      "test-log, label=after-seek\n", decodebin_mkv ());

  ASSERT_EQ (r.status, 0) << describe (r);
  auto after = log_line (r.out, "after-seek");
  // min(2.5, 1.5) gives 1.5 s, so after-seek lands between 1.5 s and 1.8 s.
  EXPECT_GE (after.position, 1500 * MSECOND) << seconds (after.position) << describe (r);
  EXPECT_LT (after.position, 1800 * MSECOND) << seconds (after.position);
}

TEST (CheckPosition, WrongExpectationIsReportedAndFailsTheRun)
{
  // Pausing before the seek keeps the position at exactly 1.0 s for all three checks.
  auto r = run_scenario ("check.scenario",
      "pause, playback-time=0.3\n"
      "seek, start=1.0, flags=accurate+flush\n"
      "check-position, expected-position=(guint64)1000000001\n"
      "check-position, expected-position=\"position + 1\"\n"
      "check-position, expected-position=nonsense\n"
      "test-log, label=went-on\n"
      "play\n", playbin_ogg ());

  EXPECT_EQ (r.status, 18) << describe (r);
  /* Exact comparison: one nanosecond off is a mismatch. */
  EXPECT_TRUE (contains (r.out, "Pipeline position doesn't match expectations got "
      "0:00:01.000000000 instead of 0:00:01.000000001")) << describe (r);
  /* The expectation is read when the check runs, against the position then. */
  EXPECT_TRUE (contains (r.out, "Pipeline position doesn't match expectations got "
      "0:00:01.000000000 instead of 0:00:02.000000000")) << describe (r);
  // "position + 1" gives 1.0 + 1 = 2.0 s against 1.0 s; "nonsense" cannot be evaluated at all, and
  // both are reported.
  EXPECT_TRUE (contains (r.out, "Could not retrieve expected position in: check-position, "
      "expected-position=(string)nonsense;")) << describe (r);
  // The failed checks are reported as critical, hence status 18, yet the scenario goes on to
  // went-on.
  EXPECT_TRUE (contains (r.out, "critical : The execution of an action did not properly happen"))
      << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (Seek, RefusedSeeksAreReportedAndTheScenarioGoesOnAtOnce)
{
  /* A lone sink has nothing upstream to handle a seek. */
  auto r = run_scenario ("refused.scenario",
      "meta, handles-states=true\n"
      "seek, start=1.0, flags=flush\n"
      "seek, start=1000, stop=2000, flags=flush, format=bytes\n"
      "test-log, label=went-on\n"
      "stop\n", "fakesink");

  EXPECT_EQ (r.status, 18) << describe (r);
  // The seek is refused because the lone fakesink has no upstream element to handle it.
  EXPECT_TRUE (contains (r.out, "Could not execute seek: '(position 99:99:99.999999999),  "
      "(num 0, missing repeat: -1), seeking to: 0:00:01.000000000 stop: 99:99:99.999999999 "
      "Rate 1.000000' on <")) << describe (r);
  /* Other formats are sent all the same, and refused in their own words. */
  EXPECT_TRUE (contains (r.out, "Trying to seek in format 2, but not support yet!"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "Could not execute seek in format GST_FORMAT_BYTES "
      "'(position 99:99:99.999999999),  (num 1, missing repeat: -1), seeking to: 1000 "
      "stop: 2000 Rate 1.000000'")) << describe (r);
  // Both seeks are reported through this critical message, with the run ending in status 18.
  EXPECT_TRUE (contains (r.out, "critical : seek event wasn't handled")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
  EXPECT_EQ (done_line (r.out, 2).state, "ERROR(reported)") << describe (r);
  EXPECT_EQ (done_line (r.out, 3).state, "ERROR(reported)") << describe (r);
}

TEST (Seek, BadParametersFailTheActionOrTheScenario)
{
  /* An unreadable start fails the action, and the scenario goes on. */
  auto r = run_scenario ("bad-start.scenario",
      "seek, playback-time=0.2, start=\"nonsense +\", flags=flush\n"
      "test-log, label=went-on\n", playbin_ogg ());
  // r is reused for three runs; each set of checks applies to the run just before it.
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Action seek failed")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);

  /* A missing mandatory parameter refuses the scenario when it is loaded. */
  r = run_scenario ("no-flags.scenario", "seek, start=1.0\n", playbin_ogg ());
  // -18 and the message on standard error mark a scenario refused before it runs.
  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "Mandatory field 'flags' not present in structure"))
      << describe (r);

  /* Seek flags that name nothing are bad input. */
  r = run_scenario ("bad-flags.scenario", "seek, start=1.0, flags=flush+sideways\n",
      playbin_ogg ());
  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "Invalid flags: flush+sideways")) << describe (r);
}
