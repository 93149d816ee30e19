/* The standard scenarios: each played by ranvik-suite-1.0 on a media file
 * made here, found by name by the build tree's ranvik-1.0, and listed by it;
 * and the media side of the matrix (media-info files, unreadable media). */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <regex>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

std::string
describe (const RunResult &r)
{
  return "status " + std::to_string (r.status) + (r.signaled ? " (signaled)" : "")
      + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

std::string
slurp (const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &text, &len, nullptr))
    return "";
  return std::string (text, len);
}

RunResult
run_suite (std::vector<std::string> args, int timeout_s = 180)
{
  args.insert (args.begin (), RANVIK_TEST_SUITE_PROGRAM);
  return run_command (args, {}, timeout_s);
}

/* Three seconds of theora video (a key frame every half second) and two
 * vorbis audio tracks in Matroska, made once. */
const std::string &
media_dir ()
{
  static const std::string dir = [] {
    std::string d = temp_dir ();
    auto r = run_command ({ "gst-launch-1.0", "-q",
        "videotestsrc", "num-buffers=60", "!", "video/x-raw,framerate=20/1,width=160,height=120",
        "!", "theoraenc", "keyframe-force=10", "!", "queue", "!", "mux.",
        "audiotestsrc", "num-buffers=130", "samplesperbuffer=1024", "!",
        "audio/x-raw,rate=44100,channels=1", "!", "vorbisenc", "!", "queue", "!", "mux.",
        "audiotestsrc", "wave=square", "num-buffers=130", "samplesperbuffer=1024", "!",
        "audio/x-raw,rate=44100,channels=1", "!", "vorbisenc", "!", "queue", "!", "mux.",
        "matroskamux", "name=mux", "!", "filesink", "location=" + d + "/clip.mkv" });
    EXPECT_EQ (r.status, 0) << describe (r);
    return d;
  }();
  return dir;
}

struct ScenarioCase {
  const char *name;
  const char *action;  /* the action type the scenario is about */
  int done;            /* how many of them at least complete */
};

const ScenarioCase SCENARIOS[] = {
  { "seek_forward", "seek", 2 },
  { "seek_backward", "seek", 2 },
  { "seek_forward_key_unit", "seek", 2 },
  { "seek_backward_key_unit", "seek", 2 },
  { "pause_resume", "pause", 2 },
  { "fast_forward", "seek", 2 },
  { "reverse_playback", "seek", 1 },
  { "scrub_forward_seeking", "seek", 15 },
  { "play_15s", "stop", 0 },
  { "change_state_intensive", "set-state", 13 },
  { "switch_audio_track", "switch-track", 2 },
};

/* Needs media with two subtitle tracks, which this test does not make:
 * listed, not played here. */
const char *const OTHER_SCENARIOS[] = { "switch_subtitle_track" };

void
PrintTo (const ScenarioCase &c, std::ostream *os)
{
  *os << c.name;
}

struct MatrixRun {
  std::string logs, junit;
  RunResult result;
};

/* Every scenario on the clip, two at a time. */
const MatrixRun &
matrix_run ()
{
  static MatrixRun *run = [] {
    auto *m = new MatrixRun;
    std::string out = temp_dir ();
    m->logs = out + "/logs";
    m->junit = out + "/results.xml";
    std::string names;
    for (const auto &s : SCENARIOS)
      names += (names.empty () ? "" : ",") + std::string (s.name);
    m->result = run_suite ({ "-j", "2", "--timeout", "60", "--media", media_dir () + "/clip.mkv",
        "--scenarios", names, "--logs-dir", m->logs, "--junit-xml", m->junit });
    return m;
  }();
  return *run;
}

class StandardScenario : public ::testing::TestWithParam<ScenarioCase> {};

std::string
case_name (const ::testing::TestParamInfo<ScenarioCase> &info)
{
  return info.param.name;
}

} // namespace

TEST (StandardScenarios, AllPassOnRealMedia)
{
  const auto &m = matrix_run ();
  EXPECT_EQ (m.result.status, 0) << describe (m.result);
  EXPECT_EQ (count_occurrences (m.result.out, "] PASSED playback."), G_N_ELEMENTS (SCENARIOS))
      << describe (m.result);
}

TEST_P (StandardScenario, RunsItsActionsToTheEnd)
{
  const auto &c = GetParam ();
  const auto &m = matrix_run ();
  std::string name = std::string ("playback.") + c.name + ".clip.mkv";
  ASSERT_TRUE (contains (m.result.out, "PASSED " + name)) << describe (m.result);

  std::string out = slurp (m.logs + "/" + name + "/stdout.log");
  std::regex done ("⇨ Action `" + std::string (c.action) + "` at " + c.name
      + R"(\.scenario:\d+ done '(OK|ASYNC)')");
  auto n = std::distance (std::sregex_iterator (out.begin (), out.end (), done),
      std::sregex_iterator ());
  EXPECT_GE (n, c.done) << out;
  EXPECT_FALSE (contains (out, "done 'ERROR")) << out;
  EXPECT_TRUE (contains (out, "=======> Test PASSED")) << out;
}

INSTANTIATE_TEST_SUITE_P (OnClip, StandardScenario, ::testing::ValuesIn (SCENARIOS), case_name);

TEST (StandardScenarios, BuildTreeProgramListsAndLoadsThemByName)
{
  auto list = run_ranvik ({ "--list-scenarios" });
  EXPECT_EQ (list.status, 0) << describe (list);
  for (const auto &s : SCENARIOS)
    EXPECT_TRUE (contains (list.out, std::string ("/") + s.name + ".scenario]")) << s.name;
  for (const char *s : OTHER_SCENARIOS)
    EXPECT_TRUE (contains (list.out, std::string ("/") + s + ".scenario]")) << s;
  EXPECT_TRUE (contains (list.out, "summary=\"Plays the first 15 seconds\"")) << list.out;

  auto r = run_ranvik ({ "--set-scenario", "play_15s", "videotestsrc num-buffers=5 ! fakesink" });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Running scenario play_15s on pipeline")) << describe (r);
}

TEST (StandardScenarios, MatrixPassesMediaInfoAndReportsUnreadableMedia)
{
  std::string dir = temp_dir ();
  std::string clip = slurp (media_dir () + "/clip.mkv");
  ASSERT_FALSE (clip.empty ());
  write_file (dir, "clip.mkv", clip);
  write_file (dir, "clip.mkv.media_info", "this is not a media descriptor\n");
  write_file (dir, "broken.ogg", "not media either\n");
  write_file (dir, "notes.txt", "not a media file name: not played\n");

  auto list = run_suite ({ "--list", "--media", dir, "--scenarios", "play_15s,pause_resume" });
  EXPECT_EQ (list.status, 0) << describe (list);
  EXPECT_EQ (list.out, "playback.pause_resume.broken.ogg\nplayback.pause_resume.clip.mkv\n"
                       "playback.play_15s.broken.ogg\nplayback.play_15s.clip.mkv\n");

  auto r = run_suite ({ "-j", "2", "--timeout", "30", "--media", dir, "--scenarios", "play_15s" });
  EXPECT_EQ (r.status, 1) << describe (r);
  EXPECT_TRUE (contains (r.out, "FAILED playback.play_15s.broken.ogg")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Could not determine type of stream")) << describe (r);
  EXPECT_TRUE (contains (r.out, "FAILED playback.play_15s.clip.mkv (")) << describe (r);
  EXPECT_TRUE (contains (r.out, "exit status 1 (bad command line, pipeline or media-info file)"))
      << "the broken media-info file beside clip.mkv was used\n" << describe (r);
}
