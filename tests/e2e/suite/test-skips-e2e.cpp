/* No pass that tested nothing: a scenario skipped, with the reason, on a
 * medium that lacks what it needs (by ranvik-1.0 itself and by the suite);
 * a track switch that would stay on the playing track fails; a refused
 * seek names the element that refused it; skips counted in every summary
 * and made failures on request; known-failures advice that weighs
 * everything an entry matched. */
#include <gtest/gtest.h>
#include <glib.h>

#include <regex>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {


RunResult
run_suite (std::vector<std::string> args, int timeout_s = 300)
{
  args.insert (args.begin (), RANVIK_TEST_SUITE_PROGRAM);
  return run_command (args, {}, timeout_s);
}

/* 2.5 s of a single audio track, in a folder of its own. */
const std::string &
media_dir ()
{
  static const std::string dir = [] {
    std::string d = temp_dir ();
    auto r = run_command ({ "gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=108",
        "samplesperbuffer=1024", "!", "audio/x-raw,rate=44100,channels=1", "!", "wavenc", "!",
        "filesink", "location=" + d + "/tone.wav" });
    EXPECT_EQ (r.status, 0) << describe (r);
    r = run_command ({ "gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=108",
        "samplesperbuffer=1024", "!", "audio/x-raw,rate=44100,channels=1", "!", "lamemp3enc",
        "!", "filesink", "location=" + d + "/tone.mp3" });
    EXPECT_EQ (r.status, 0) << describe (r);
    return d;
  }();
  return dir;
}

std::string
tone_uri ()
{
  g_autofree gchar *uri = g_filename_to_uri ((media_dir () + "/tone.wav").c_str (), nullptr,
      nullptr);
  return uri;
}

const char *const ONE_SWITCH =
    "meta, summary=\"One switch to the next audio track\"\n"
    "switch-track, playback-time=0.5, type=audio, index=(string)\"+1\"%s\n"
    "stop, playback-time=1.0\n";

std::string
switch_scenario (const char *extra)
{
  g_autofree gchar *text = g_strdup_printf (ONE_SWITCH, extra);
  return write_file (temp_dir (), "one-switch.scenario", text);
}

const char *const SAME_TRACK = "the audio track already playing (1 audio track(s) available): "
                               "nothing would be switched";

} // namespace

/* The standard switch scenario needs two audio tracks: on a medium with one
 * it is skipped before anything plays, whichever element plays the URI. */
TEST (ScenarioRequirements, ProgramSkipsAMediumThatLacksTracksAndSaysWhy)
{
  const std::string pipelines[] = {
    "playbin uri=" + tone_uri () + " audio-sink=\"fakesink sync=true\" video-sink=fakesink",
    "uridecodebin uri=" + tone_uri () + " ! audioconvert ! fakesink sync=true",
  };
  for (const auto &p : pipelines) {
    auto r = run_ranvik ({ "--set-scenario", "switch_audio_track", p });
    EXPECT_EQ (r.status, 0) << describe (r);
    EXPECT_TRUE (contains (r.out,
        "ok 1 # SKIP unmet scenario requirements: needs 2 audio tracks, the medium has 1\n"))
        << describe (r);
    EXPECT_TRUE (contains (r.out, "=======> Test SKIPPED (Return value: 0)")) << describe (r);
    EXPECT_FALSE (contains (r.out, "Executing `switch-track`")) << describe (r);
    EXPECT_FALSE (contains (r.out, "Pipeline started")) << describe (r);
  }

  /* What it cannot know (no URI) it does not judge: the scenario runs. */
  auto r = run_ranvik ({ "--set-scenario", "seek_forward",
      "audiotestsrc num-buffers=150 ! fakesink sync=true" });
  EXPECT_FALSE (contains (r.out, "# SKIP")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Executing `seek`")) << describe (r);
}

/* Without requirements in its description, a switch on a single track
 * comes back to that track: an error, unless asked for. */
TEST (TrackSwitch, LandingOnThePlayingTrackFailsUnlessAllowed)
{
  struct Case {
    std::string pipeline;
    const char *extra;
    int status;
    const char *output;
  } cases[] = {
    { "playbin uri=" + tone_uri () + " audio-sink=\"fakesink sync=true\" video-sink=fakesink",
      "", 18, "The audio switch would land on track number 0" },
    { "audiotestsrc ! input-selector name=sel ! fakesink sync=true", "", 18,
      "The audio switch would land on pad sel:sink_0" },
    { "playbin uri=" + tone_uri () + " audio-sink=\"fakesink sync=true\" video-sink=fakesink",
      ", allow-same-track=true", 0, "Switching to track number: 0" },
  };
  for (const auto &c : cases) {
    auto r = run_ranvik ({ "--set-scenario", switch_scenario (c.extra), c.pipeline });
    EXPECT_EQ (r.status, c.status) << c.pipeline << c.extra << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, c.output)) << describe (r);
    EXPECT_EQ (contains (r.out, SAME_TRACK), c.status != 0) << describe (r);
  }
}

/* wavparse cannot play backwards: the refused seek says so. */
TEST (SeekNotHandled, NamesTheElementThatRefusedTheSeek)
{
  std::string scenario = write_file (temp_dir (), "backwards.scenario",
      "meta, summary=\"Backwards\"\n"
      "seek, playback-time=0.5, rate=-1.0, start=0.0, stop=1.0, flags=accurate+flush\n"
      "stop, playback-time=1.0\n");
  auto r = run_ranvik ({ "--set-scenario", scenario,
      "filesrc location=" + media_dir () + "/tone.wav ! wavparse name=parse ! fakesink sync=true" });
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Could not execute seek")) << describe (r);
  EXPECT_TRUE (contains (r.out, "the seek was refused upstream by: parse (wavparse)"))
      << describe (r);
  EXPECT_FALSE (contains (r.out, "elements that cannot seek")) << "it says it can\n"
      << describe (r);

  /* From a pipe: the source refuses, and the parser answers a seeking query
   * that it cannot seek in time. */
  std::string forward = write_file (temp_dir (), "forward.scenario",
      "meta, summary=\"Forward\"\n"
      "seek, playback-time=0.5, start=1.5, flags=accurate+flush\n"
      "stop, playback-time=1.0\n");
  r = run_command ({ "sh", "-c", "cat \"$0\" | \"$1\" --set-scenario \"$2\" \"$3\"",
      media_dir () + "/tone.mp3", program (), forward,
      "fdsrc ! mpegaudioparse name=parse ! fakesink sync=true" });
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "the seek was refused upstream by: fdsrc0 (fdsrc); elements "
      "that cannot seek in time format: parse (mpegaudioparse)")) << describe (r);
}

TEST (SuiteSkips, CountedAlwaysAndFailuresOnRequest)
{
  std::string tests = temp_dir ();
  write_file (tests, "pass.ranviktest", "meta, args={\"fakesrc num-buffers=5 ! fakesink\"}\n");
  write_file (tests, "missing.ranviktest", "meta, args={\"nosuchelement ! fakesink\"}\n");

  /* Nothing skipped: the count is still there. */
  auto none = run_suite ({ "-j", "2", tests + "/pass.ranviktest" });
  EXPECT_EQ (none.status, 0) << describe (none);
  g_autofree gchar *zero = g_strdup_printf ("\n  %-16s %6d\n", "skipped", 0);
  EXPECT_TRUE (contains (none.out, zero)) << describe (none);

  struct Case {
    std::vector<std::string> options;
    int status;
    const char *requirement_label; /* playback.switch_audio_track.tone.wav */
    const char *plugin_label;      /* missing */
  } cases[] = {
    { {}, 0, "SKIPPED", "SKIPPED" },
    { { "--fail-on-skip" }, 1, "FAILED", "FAILED" },
    { { "--fail-on-skip=missing-plugin" }, 1, "SKIPPED", "FAILED" },
    { { "--fail-on-skip=requirements" }, 1, "FAILED", "SKIPPED" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = { "-j", "2", "--media", media_dir () + "/tone.wav",
      "--scenarios", "switch_audio_track", tests + "/missing.ranviktest" };
    args.insert (args.end (), c.options.begin (), c.options.end ());
    auto r = run_suite (args);
    std::string opts = c.options.empty () ? "(none)" : c.options[0];
    EXPECT_EQ (r.status, c.status) << opts << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, std::string ("] ") + c.requirement_label
        + " playback.switch_audio_track.tone.wav (")) << opts << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, "unmet scenario requirements: needs 2 audio tracks, "
        "the medium has 1")) << describe (r);
    EXPECT_TRUE (contains (r.out, std::string ("] ") + c.plugin_label + " missing ("))
        << opts << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, "missing plugin")) << describe (r);
  }

  auto bad = run_suite ({ "--fail-on-skip=sometimes", tests + "/pass.ranviktest" });
  EXPECT_EQ (bad.status, 2) << describe (bad);
  EXPECT_TRUE (contains (bad.err, "--fail-on-skip takes all, missing-plugin, requirements or "
      "other")) << describe (bad);
}

/* An entry that still matches known failures is not one to remove because
 * one of its tests passes; one whose every test passes is. */
TEST (SuiteKnownFailures, AdviceWeighsEverythingAnEntryMatched)
{
  std::string tests = temp_dir ();
  const char *failing = "meta, args={\"videotestsrc num-buffers=30 ! identity error-after=5 ! "
                        "fakesink\"}\n";
  const char *passing = "meta, args={\"videotestsrc num-buffers=10 ! fakesink\"}\n";
  write_file (tests, "wide-fail-a.ranviktest", failing);
  write_file (tests, "wide-fail-b.ranviktest", failing);
  write_file (tests, "wide-pass.ranviktest", passing);
  write_file (tests, "gone-pass.ranviktest", passing);
  std::string known = write_file (temp_dir (), "known.txt",
      "known-failure, test=\"wide-*\", issue-id=runtime::error-on-bus, reason=\"bug 1\"\n"
      "known-failure, test=\"gone-*\", issue-id=runtime::error-on-bus, reason=\"bug 2\"\n");

  auto r = run_suite ({ "-j", "2", "--known-failures", known, tests });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "passes now, but the known-failures entry at " + known
      + ":1 still matches 2 known failure(s): narrow it so that it no longer matches this "
      "test rather than remove it")) << describe (r);
  EXPECT_TRUE (contains (r.out, "passes now: the known-failures entry at " + known
      + ":2 can be removed")) << describe (r);
  EXPECT_FALSE (contains (r.out, ":1 can be removed")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Known-failures entries:\n  " + known
      + ":1 (test=wide-*): matched 3 test(s): 2 known-failure, 1 unexpected-pass; still needed "
      "by the known failures")) << describe (r);
  EXPECT_TRUE (contains (r.out, known + ":2 (test=gone-*): matched 1 test(s): 1 unexpected-pass; "
      "no test it matches fails as it says: it can be removed")) << describe (r);
}
