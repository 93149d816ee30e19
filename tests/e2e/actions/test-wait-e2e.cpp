/* Every form of "wait" as ranvik-1.0 users see it: a duration (scaled by
 * RANVIK_SCENARIO_WAIT_MULTIPLIER), a bus message, a signal, a property
 * value, a deep property, and the failures of each. */
#include "actions-test-support.h"

using namespace actions_test;

namespace {

/* Two seconds of video against the clock, with a sink named "sink". */
const std::string VIDEO = "videotestsrc num-buffers=20 ! video/x-raw,framerate=10/1 "
                          "! fakesink name=sink sync=true signal-handoffs=true";

/* Audio measured every 100 ms (a "level" element message each time) and
 * video doubled to 20 frames a second by "rate", which counts (and
 * announces) every frame it duplicates. */
const std::string LEVEL_AND_RATE =
    "audiotestsrc num-buffers=100 samplesperbuffer=441 "
    "! level interval=100000000 post-messages=true ! fakesink sync=true "
    "videotestsrc num-buffers=20 ! video/x-raw,framerate=10/1 "
    "! videorate name=rate silent=false ! video/x-raw,framerate=20/1 ! fakesink sync=true";

// One row of the timed-wait table: the value to give RANVIK_SCENARIO_WAIT_MULTIPLIER, and the
// window that the measured length of a 0.6 s wait must fall in. For example, "half" scales 0.6 s
// by 0.5 to 300 ms, so the window runs from 300 ms to 590 ms.
struct MultiplierCase {
  const char *name;
  const char *multiplier; /* nullptr: unset */
  // These are inclusive bounds, in MSECOND units, on the duration printed on the wait's done line.
  // The upper bound leaves room for scheduling delay.
  guint64 min_duration;
  guint64 max_duration;
};

// Has no state of its own. Each test instance reads its row through GetParam ().
class TimedWait : public ::testing::TestWithParam<MultiplierCase> {};

// The windows encode the expected scaling. The table expects "never" to end the wait as quickly as
// "0", while "-2" and "nan" keep the full, unscaled 600 ms, the same as "unset".
const MultiplierCase MULTIPLIERS[] = {
  { "unset", nullptr, 600 * MSECOND, 1200 * MSECOND },
  { "half", "0.5", 300 * MSECOND, 590 * MSECOND },
  { "zero", "0", 0, 100 * MSECOND },
  { "word", "never", 0, 100 * MSECOND },
  /* Factors that cannot scale a duration count as 1. */
  { "negative", "-2", 600 * MSECOND, 1200 * MSECOND },
  { "not_a_number", "nan", 600 * MSECOND, 1200 * MSECOND },
};

} // namespace

// The wait starts at playback time 0.2 and asks for 0.6 s. The VIDEO pipeline plays for 2 s
// against the clock, so even the unscaled wait ends before playback does.
TEST_P (TimedWait, WaitsForTheDurationTimesTheMultiplier)
{
  std::map<std::string, std::string> env;
  // The variable is set only when the row has a value. The "unset" row therefore runs without the
  // variable at all, rather than with an empty one.
  if (GetParam ().multiplier)
    env["RANVIK_SCENARIO_WAIT_MULTIPLIER"] = GetParam ().multiplier;
  auto r = run_scenario ("timed.scenario",
      "wait, playback-time=0.2, duration=0.6\n"
      "test-log, label=after-wait\n", VIDEO, env);

  ASSERT_EQ (r.status, 0) << describe (r);
  // This finds the done line of scenario action 1, the wait. An offset of npos means the line
  // never appeared, and the ASSERT below then stops the test.
  auto wait = done_line (r.out, 1);
  ASSERT_NE (wait.offset, std::string::npos) << describe (r);
  EXPECT_GE (wait.duration, GetParam ().min_duration) << seconds (wait.duration);
  EXPECT_LE (wait.duration, GetParam ().max_duration) << seconds (wait.duration);
  // The wait's done line must come before the next action's log line in the output. This shows
  // that the wait held the scenario back until it ended.
  EXPECT_LT (wait.offset, log_line (r.out, "after-wait").offset) << describe (r);
}

// The lambda turns each row's name into the test's suffix, for example
// Multipliers/TimedWait.WaitsForTheDurationTimesTheMultiplier/half. Row names must therefore be
// unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P (Multipliers, TimedWait, ::testing::ValuesIn (MULTIPLIERS),
    [] (const ::testing::TestParamInfo<MultiplierCase> &info) { return info.param.name; });

// The first wait carries only a start time and nothing to wait on. The second wait has a duration
// that does not parse. Both must end in ERROR, yet the test-log after them must still run.
TEST (Wait, WithoutAnyUsableFormFails)
{
  auto r = run_scenario ("nothing.scenario",
      "wait, playback-time=0.2\n"
      "wait, duration=\"not a time\"\n"
      "test-log, label=went-on\n", VIDEO);

  // This is the same failing exit status that the other reported-error runs in this file expect.
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (done_line (r.out, 1).state, "ERROR") << describe (r);
  EXPECT_EQ (done_line (r.out, 2).state, "ERROR") << describe (r);
  EXPECT_TRUE (contains (r.out, "Action wait failed")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

// "level" posts a message every 100 ms. Only one message carries both running-time 400 ms and
// endtime 500 ms, so the wait must pass over every earlier message.
TEST (MessageWait, EndsOnAMessageCarryingEveryExpectedValue)
{
  /* The level message ending at 500 ms is the only one with both values. */
  auto r = run_scenario ("message.scenario",
      "wait, message-type=element, expected-values=[level, "
      "running-time=(guint64)400000000, endtime=(guint64)500000000]\n"
      "test-log, label=after-wait\n", LEVEL_AND_RATE);

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "message.scenario --> Waiting for 'element' message\n")) << describe (r);
  auto after = log_line (r.out, "after-wait");
  ASSERT_NE (after.offset, std::string::npos) << describe (r);
  // The 350–800 ms window brackets the 500 ms end of the one matching message, with slack on both
  // sides.
  EXPECT_GE (after.position, 350 * MSECOND) << seconds (after.position);
  EXPECT_LT (after.position, 800 * MSECOND) << seconds (after.position);
}

// The expected values are split across two messages, so no single message matches. The 0.5 s
// timeout then fails the run, and the wait is listed as never executed.
TEST (MessageWait, ValuesNoMessageCarriesTogetherNeverEndTheWait)
{
  /* Each value is in some message, never both in the same one; the wait
   * also names a timeout. */
  auto r = run_scenario ("message-never.scenario",
      "wait, message-type=element, timeout=0.5, expected-values=[level, "
      "running-time=(guint64)300000000, endtime=(guint64)500000000]\n", LEVEL_AND_RATE);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "timed out after: ")) << describe (r);
  // The indentation is part of the expected text, so the spacing must match the output exactly.
  EXPECT_TRUE (contains (r.out, "1 actions were not executed: \n"
      "                                         - `wait` at message-never.scenario:1"))
      << describe (r);
}

TEST (PropertyWait, EndsOnlyWhenThePropertyTakesTheAwaitedValue)
{
  // The GST_DEBUG setting makes the scenario's own log category write its property-check lines to
  // stderr. The assertions below count and search those lines.
  auto r = run_scenario ("property.scenario",
      "wait, target-element-name=rate, property-name=duplicate, property-value=8\n"    /* 1 */
      "test-log, label=after-duplicate\n"                                             /* 2 */
      "wait, target-element-name=rate, property-name=silent, property-value=false\n"  /* 3 */
      "test-log, label=after-silent\n"                                                /* 4 */
      "wait, deep-property-path=rate::duplicate, property-value=(guint64)12\n"        /* 5 */
      "test-log, label=after-deep\n",                                                 /* 6 */
      LEVEL_AND_RATE, { { "GST_DEBUG", "ranvikscenario:6" }, { "GST_DEBUG_NO_COLOR", "1" } });

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "property.scenario --> Waiting for 'duplicate'\n")) << describe (r);
  /* Every earlier value was seen and passed over. */
  EXPECT_GE (count_occurrences (r.err, "Property check failed, keep waiting"), 7u);
  auto duplicate = log_line (r.out, "after-duplicate");
  EXPECT_GE (duplicate.position, 500 * MSECOND) << seconds (duplicate.position) << describe (r);
  /* A value already there ends the wait at once, with no handler left
   * behind to hold the scenario back. */
  EXPECT_EQ (done_line (r.out, 3).state, "OK") << describe (r);
  EXPECT_TRUE (contains (r.err, "Property check done, returning OK")) << describe (r);
  auto silent = log_line (r.out, "after-silent");
  EXPECT_LT (silent.position - duplicate.position, 50 * MSECOND) << describe (r);
  // The deep-property form is announced under the deep-notify name. The value 12 lies four
  // duplicates past 8, so it must come more than 150 ms after the first wait ended.
  EXPECT_TRUE (contains (r.out, "property.scenario --> Waiting for 'deep-notify::duplicate'\n")) << describe (r);
  auto deep = log_line (r.out, "after-deep");
  EXPECT_GT (deep.position, duplicate.position + 150 * MSECOND) << describe (r);
}

TEST (SignalWait, BlockingWaitEndsOnTheSignal)
{
  // A log line at 0.5 s anchors the timing. The blocking wait then needs the sink's next handoff,
  // which comes at most one 10 fps frame later.
  auto r = run_scenario ("signal.scenario",
      "test-log, label=before, playback-time=0.5\n"
      "wait, target-element-name=sink, signal-name=handoff\n"
      "test-log, label=after\n", VIDEO);

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "signal.scenario --> Waiting for 'handoff'\n")) << describe (r);
  auto before = log_line (r.out, "before");
  auto after = log_line (r.out, "after");
  /* The next frame is 100 ms away at most. */
  EXPECT_GT (after.position, before.position) << describe (r);
  EXPECT_LT (after.position - before.position, 150 * MSECOND) << describe (r);
  // The wait's done line, for action 2, must come before the "after" log line.
  EXPECT_LT (done_line (r.out, 2).offset, after.offset) << describe (r);
}

TEST (SignalWait, NonBlockingWaitLetsTheNextActionsRun)
{
  /* Only the flushing seek makes the sink preroll again. */
  auto r = run_scenario ("non-blocking.scenario",
      "wait, target-element-name=sink, signal-name=preroll-handoff, non-blocking=true\n"
      "test-log, label=while-waiting\n"
      "seek, playback-time=0.5, start=1.0, flags=flush+accurate\n"
      "test-log, label=after-seek\n", VIDEO);

  ASSERT_EQ (r.status, 0) << describe (r);
  auto waiting = log_line (r.out, "while-waiting");
  auto wait = done_line (r.out, 1);
  ASSERT_NE (wait.offset, std::string::npos) << describe (r);
  // The done line comes later and reports NON-BLOCKING. Its duration of at least 450 ms covers the
  // span until the seek at 0.5 s.
  EXPECT_EQ (wait.state, "NON-BLOCKING") << describe (r);
  EXPECT_LT (waiting.offset, wait.offset) << describe (r);
  EXPECT_LT (waiting.position, 300 * MSECOND) << describe (r);
  EXPECT_GE (wait.duration, 450 * MSECOND) << seconds (wait.duration);
}

TEST (PropertyWait, ValueThatNeverComesTimesOut)
{
  /* Forty frames are never duplicated a thousand times; the level messages
   * keep the scenario looking at its running wait. */
  auto r = run_scenario ("signal-never.scenario",
      "wait, playback-time=0.2, target-element-name=rate, property-name=duplicate, "
      "property-value=1000, timeout=0.3\n", LEVEL_AND_RATE);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "timed out after: ")) << describe (r);
  EXPECT_TRUE (contains (r.out, "1 actions were not executed: \n"
      "                                         - `wait` at signal-never.scenario:1"))
      << describe (r);
}

TEST (SignalWait, CheckOfTheWrongKindStopsTheProgram)
{
  // A "check" field must name an action marked as a check, and "play" is not one. The test expects
  // the run to stop with the negative status -18 and the message on stderr.
  auto r = run_scenario ("check.scenario",
      "wait, target-element-name=sink, signal-name=handoff, check=\"play\"\n", VIDEO);

  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "`check` action play is not marked as 'check'")) << describe (r);
}

TEST (SignalWait, CheckRunsWhenTheSignalArrives)
{
  /* "check-property" is a check; a wrong expectation is reported when the
   * signal arrives. */
  auto r = run_scenario ("check-ok.scenario",
      "wait, target-element-name=sink, signal-name=handoff, "
      "check=\"check-property, target-element-name=sink, property-name=sync, "
      "property-value=false\"\n"
      "test-log, label=went-on\n", VIDEO);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "::sync expected value: '(gboolean)false' different than "
      "observed: '(gboolean)true'")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (SignalWait, ErrorsAreReportedAndTheScenarioGoesOn)
{
  // The first five waits are each malformed in their own way: an empty path, a property with no
  // value, an unknown element, an unknown signal, and a path with no "::" part. The sixth names a
  // sub-pipeline that does not exist.
  auto r = run_scenario ("errors.scenario",
      "wait, deep-property-path=\"\"\n"                                          /* 1 */
      "wait, target-element-name=sink, property-name=sync\n"                     /* 2 */
      "wait, target-element-name=nosuch, signal-name=handoff\n"                  /* 3 */
      "wait, target-element-factory-name=videotestsrc, signal-name=nosuch\n"     /* 4 */
      "wait, deep-property-path=sink-sync, property-value=true\n"                /* 5 */
      "wait, subpipeline-done=nosuch\n"                                          /* 6 */
      "test-log, label=went-on\n", VIDEO);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "No signal-name or property-name given for wait action"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "`property-name` specified without a `property-value`"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "Could not find target element.")) << describe (r);
  EXPECT_TRUE (contains (r.out, "has no signal 'nosuch'")) << describe (r);
  EXPECT_TRUE (contains (r.out,
      "Property specification sink-sync is missing a `::propename` part")) << describe (r);
  // Each of actions 1–5 must end in ERROR(reported). The line number is streamed into the failure
  // message so that a failure shows which action it was.
  for (int line = 1; line <= 5; line++)
    EXPECT_EQ (done_line (r.out, line).state, "ERROR(reported)") << line << describe (r);
  /* No such sub-pipeline runs: nothing to wait for. */
  EXPECT_EQ (done_line (r.out, 6).state, "OK") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}
