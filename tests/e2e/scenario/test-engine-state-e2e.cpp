/* The scenario engine's own state changes and its end, as ranvik-1.0 users
 * see them: a pause with a duration plays again on its own and what only
 * holds in PAUSED stops being expected then; a pipeline that fails ends the
 * scenario once; actions a fast pipeline's end leaves behind are reported
 * with the reason and the way out. */
#include <gtest/gtest.h>

#include <string>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {


RunResult
run_scenario (const std::string &text, const std::string &pipeline)
{
  std::string path = write_file (temp_dir (), "test.scenario", text);
  return run_ranvik ({ "--set-scenario", path, pipeline }, {}, 60);
}

const char *POSITION_WRONG = "event::seek-result-position-wrong";

} // namespace

/* The pause ends by itself after a second, so the accurate seek a second
 * later happens while playing: the position has moved on from the seek's
 * start by the time the scenario looks (the action after the seek makes it
 * look), and that is no fault. */
TEST (EngineState, SeekAfterAPauseWithDurationIsJudgedAsPlaying)
{
  const std::string pipeline = "videotestsrc ! video/x-raw,framerate=30/1 ! identity ! "
                               "fakesink sync=true";
  const std::string seek = "seek, playback-time=2.0, start=3.0, flags=accurate+flush\n"
                           "stop, playback-time=3.5\n";
  struct Case {
    const char *what;
    std::string scenario;
    bool restores;
  };
  const Case cases[] = {
    { "pause with a duration", "pause, playback-time=1.0, duration=1.0\n" + seek, true },
    { "the same written out", "pause, playback-time=1.0\nwait, duration=1.0\nplay\n" + seek,
      false },
  };
  for (const Case &c : cases) {
    RunResult r = run_scenario (c.scenario, pipeline);
    EXPECT_EQ (r.status, 0) << c.what << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out + r.err, POSITION_WRONG)) << c.what << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out, "not not the expected one")) << c.what << "\n" << describe (r);
    EXPECT_EQ (contains (r.out, "Back to playing"), c.restores) << c.what << "\n" << describe (r);
  }
}

/* Every branch fails after three frames: the pipeline posts an error for
 * each, the scenario ends at the first. */
TEST (EngineState, ScenarioStopsOnceAfterSeveralErrors)
{
  const std::string branch = "videotestsrc ! identity error-after=3 ! fakesink ";
  RunResult r = run_scenario ("wait, duration=5.0\n", branch + branch + branch);
  EXPECT_NE (r.status, 0) << describe (r);
  EXPECT_FALSE (r.signaled) << describe (r);
  EXPECT_TRUE (contains (r.out, "We got an ERROR message on the bus")) << describe (r);
  EXPECT_EQ (count_occurrences (r.out, "Executing `stop`"), 1u) << describe (r);
}

/* Nothing holds the unsynchronised pipeline back: it ends within
 * milliseconds, long before the wait is over, so the actions after it never
 * run. The report says why and what to do. With a `playback-time` beyond
 * the end an action is no race but an early end, said as such. */
TEST (EngineState, ActionsOvertakenByAFastPipelineSayWhyAndHowToAvoidIt)
{
  RunResult r = run_scenario ("wait, duration=2.0\nset-vars, answer=42\n",
      "videotestsrc num-buffers=30 ! fakesink");
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "actions were not executed")) << describe (r);
  EXPECT_TRUE (contains (r.out, "- `set-vars` at ")) << describe (r);
  EXPECT_TRUE (contains (r.out, "The pipeline reached end of stream after ")) << describe (r);
  EXPECT_TRUE (contains (r.out, " s of playing, before these actions could run")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Give them a `playback-time`, or synchronise the sink to the "
                                "clock (sync=true)")) << describe (r);

  /* Synchronised, the same scenario runs whole. */
  RunResult synced = run_scenario ("wait, duration=0.2\nset-vars, answer=42\n",
      "videotestsrc num-buffers=30 ! video/x-raw,framerate=30/1 ! fakesink sync=true");
  EXPECT_EQ (synced.status, 0) << describe (synced);
  EXPECT_FALSE (contains (synced.out, "actions were not executed")) << describe (synced);
}
