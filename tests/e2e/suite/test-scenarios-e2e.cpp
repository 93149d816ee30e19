/* The standard scenarios: each played by ranvik-suite-1.0 on eight media
 * made here, passing where the scenario applies (with its effect seen in the
 * test's output) and skipped with the reason where the medium lacks what
 * the scenario declares it needs; found by name by the build tree's
 * ranvik-1.0, and listed by it; and the media side of the matrix
 * (media-info files, unreadable media). */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {


// Returns the file's whole contents, embedded NUL bytes included since the length is passed on. A
// missing or unreadable file gives "", which callers cannot tell apart from an empty one.
std::string
slurp (const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &text, &len, nullptr))
    return "";
  return std::string (text, len);
}

/* The skip reason the runner printed for @name. */
std::string
slurp_reason (const std::string &out, const std::string &name)
{
  // Dots in @name are escaped so that they match only themselves. The text in parentheses after
  // the name is skipped up to its first ")", and group 1 takes the reason up to the end of its
  // line. For "playback.seek_forward.short.ogv" it captures "needs at least 2 s of media, the
  // medium lasts 1 s".
  std::regex line ("SKIPPED " + std::regex_replace (name, std::regex (R"(\.)"), "\\.")
      + R"( \([^)]*\): skipped: unmet scenario requirements: ([^\n]*))");
  std::smatch m;
  // "" when the runner printed no SKIPPED line for @name, as for a test that passed.
  return std::regex_search (out, m, line) ? m[1].str () : "";
}

// The program goes first and @args follow unchanged. Each run is allowed 180 s by default; the
// matrix passes 1500.
RunResult
run_suite (std::vector<std::string> args, int timeout_s = 180)
{
  args.insert (args.begin (), RANVIK_TEST_SUITE_PROGRAM);
  return run_command (args, {}, timeout_s);
}

/* The media of the matrix, 2.5 s each (the seek scenarios need 2 s),
 * made once: what each has decides which scenarios apply to it. */
struct Medium {
  const char *file;
  std::vector<std::string> pipeline; /* gst-launch-1.0 words, "OUT" for the file */
};

// 50 buffers at 20 frames per second make 2.5 s of video.
const std::vector<std::string> VIDEO = { "videotestsrc", "num-buffers=50", "!",
  "video/x-raw,framerate=20/1,width=160,height=120" };
// 108 buffers of 1024 samples at 44100 Hz make 110592 samples, about 2.51 s, matching the video's
// length.
const std::vector<std::string> AUDIO = { "audiotestsrc", "num-buffers=108",
  "samplesperbuffer=1024", "!", "audio/x-raw,rate=44100,channels=1" };

// Joins the word lists in the order given, so each pipeline reads as written.
std::vector<std::string>
cat (std::initializer_list<std::vector<std::string>> parts)
{
  std::vector<std::string> all;
  for (const auto &p : parts)
    all.insert (all.end (), p.begin (), p.end ());
  return all;
}

const std::vector<Medium> &
media ()
{
  // Built on the first call and kept after that. Each pipeline writes through "location=OUT",
  // which media_dir() replaces with the file's path.
  static const std::vector<Medium> list = {
    /* Two audio tracks: the one medium switch_audio_track applies to. */
    { "two-audio.mkv", cat ({ VIDEO, { "!", "theoraenc", "keyframe-force=10", "!", "queue", "!",
        "mux." }, AUDIO, { "!", "vorbisenc", "!", "queue", "!", "mux.", "audiotestsrc",
        "wave=square", "num-buffers=108", "samplesperbuffer=1024", "!",
        "audio/x-raw,rate=44100,channels=1", "!", "vorbisenc", "!", "queue", "!", "mux.",
        "matroskamux", "name=mux", "!", "filesink", "location=OUT" } }) },
    /* One subtitle track: not enough for switch_subtitle_track. */
    { "subtitles.mkv", cat ({ VIDEO, { "!", "theoraenc", "keyframe-force=10", "!", "queue", "!",
        "mux." }, AUDIO, { "!", "vorbisenc", "!", "queue", "!", "mux.", "filesrc",
        "location=SRT", "!", "subparse", "!", "text/x-raw,format=utf8", "!", "queue", "!",
        "mux.", "matroskamux", "name=mux", "!", "filesink", "location=OUT" } }) },
    { "audio-only.ogg", cat ({ AUDIO, { "!", "vorbisenc", "!", "oggmux", "!", "filesink",
        "location=OUT" } }) },
    /* wavparse refuses to play backwards: its media-info file says so. */
    { "not-reversible.wav", cat ({ AUDIO, { "!", "wavenc", "!", "filesink", "location=OUT" } }) },
    { "tone.flac", cat ({ AUDIO, { "!", "flacenc", "!", "filesink", "location=OUT" } }) },
    { "video-only.webm", cat ({ VIDEO, { "!", "vp8enc", "keyframe-max-dist=10", "!", "webmmux",
        "!", "filesink", "location=OUT" } }) },
    { "video.mp4", cat ({ VIDEO, { "!", "x264enc", "key-int-max=10", "!", "mp4mux", "!",
        "filesink", "location=OUT" } }) },
    /* One second: too short for the scenarios that need 2 s. */
    { "short.ogv", { "videotestsrc", "num-buffers=20", "!",
        "video/x-raw,framerate=20/1,width=160,height=120", "!", "theoraenc",
        "keyframe-force=10", "!", "oggmux", "!", "filesink", "location=OUT" } },
  };
  return list;
}

const std::string &
media_dir ()
{
  // The lambda runs once per test binary, on the first call, so every test here shares one set of
  // media.
  static const std::string dir = [] {
    std::string d = temp_dir ();
    // The subtitle file has two cues covering 0 to 2.4 s. Only the subtitles.mkv pipeline refers
    // to it, through "location=SRT".
    std::string srt = write_file (temp_dir (), "en.srt",
        "1\n00:00:00,000 --> 00:00:01,000\nOne\n\n2\n00:00:01,000 --> 00:00:02,400\nTwo\n");
    for (const auto &m : media ()) {
      std::vector<std::string> argv = { "gst-launch-1.0", "-q" };
      // Each word is copied, so replacing the placeholders leaves the shared media() list
      // unchanged.
      for (auto word : m.pipeline) {
        if (word == "location=OUT")
          word = "location=" + d + "/" + m.file;
        else if (word == "location=SRT")
          word = "location=" + srt;
        argv.push_back (word);
      }
      auto r = run_command (argv);
      // EXPECT and not ASSERT, because ASSERT macros cannot be used in a lambda that returns a
      // value. A failed encode is recorded against whichever test first calls media_dir(), and the
      // other media are still made.
      EXPECT_EQ (r.status, 0) << m.file << ": " << describe (r);
    }
    /* The key-file form, made by the describing program's own playback
     * tests: it records that the reverse playback failed. */
    auto r = run_command ({ RANVIK_TEST_DESCRIBE_PROGRAM, "--media-info",
        d + "/not-reversible.wav", "-o", d + "/not-reversible.wav.media_info" });
    // The ".media_info" name placed beside the medium is the one the last test relies on, where a
    // broken file of that name is picked up for clip.mkv.
    EXPECT_EQ (r.status, 0) << describe (r);
    return d;
  }();
  return dir;
}

struct ScenarioCase {
  const char *name;
  const char *action;  /* the action type the scenario is about */
  // Matched against the "done 'OK'" or "done 'ASYNC'" lines for @action in the test's stdout.log.
  // play_15s asks for 0, so for it only the absence of errors and the final PASSED line are
  // checked.
  int done;            /* how many of them at least complete */
};

// These names go to --scenarios. They also make the middle part of each test name and the names of
// the parameterized cases.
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
  { "switch_subtitle_track", "switch-track", 2 },
};

// Lets gtest print a case by its scenario name rather than as raw bytes.
void
PrintTo (const ScenarioCase &c, std::ostream *os)
{
  *os << c.name;
}

/* Why the suite must skip @scenario on @medium ("" when it must pass). */
std::string
expected_skip (const std::string &scenario, const std::string &medium)
{
  std::vector<std::string> why;
  // A medium missing from @counts has no tracks of that type. For example, switch_audio_track on
  // video.mp4 gives "needs 2 audio tracks, the medium has 0".
  auto tracks = [&] (const char *type, std::map<std::string, int> counts) {
    // Checking count() first keeps operator[] from inserting an entry.
    int n = counts.count (medium) ? counts[medium] : 0;
    if (n < 2)
      why.push_back (std::string ("needs 2 ") + type + " tracks, the medium has "
          + std::to_string (n));
  };
  if (scenario == "switch_audio_track")
    tracks ("audio", { { "two-audio.mkv", 2 }, { "subtitles.mkv", 1 }, { "audio-only.ogg", 1 },
        { "not-reversible.wav", 1 }, { "tone.flac", 1 } });
  // No medium has more than one text track, so this scenario gets a reason on every medium, which
  // the parameterized test checks as zero passes.
  if (scenario == "switch_subtitle_track")
    tracks ("text", { { "subtitles.mkv", 1 } });
  static const std::set<std::string> two_seconds = { "seek_forward", "seek_backward",
    "seek_forward_key_unit", "seek_backward_key_unit", "fast_forward", "scrub_forward_seeking",
    "switch_audio_track", "switch_subtitle_track" };
  // Reasons are added in a fixed order that must match the one the suite prints.
  // switch_audio_track on short.ogv gives "needs 2 audio tracks, the medium has 0; needs at least
  // 2 s of media, the medium lasts 1 s".
  if (medium == "short.ogv" && two_seconds.count (scenario))
    why.push_back ("needs at least 2 s of media, the medium lasts 1 s");
  if (medium == "not-reversible.wav" && scenario == "reverse_playback")
    why.push_back ("plays backwards, the medium cannot be played backwards");
  std::string text;
  for (const auto &w : why)
    text += (text.empty () ? "" : "; ") + w;
  return text;
}

struct MatrixRun {
  std::string logs, junit;
  RunResult result;
};

/* Every standard scenario on every medium, two at a time. */
const MatrixRun &
matrix_run ()
{
  // The run is allocated once and never deleted, so the reference returned stays valid until the
  // process exits. That one suite run, 12 scenarios on 8 media (96 tests), is shared by every test
  // here that reads it.
  static MatrixRun *run = [] {
    auto *m = new MatrixRun;
    std::string out = temp_dir ();
    m->logs = out + "/logs";
    m->junit = out + "/results.xml";
    std::string names;
    for (const auto &s : SCENARIOS)
      names += (names.empty () ? "" : ",") + std::string (s.name);
    m->result = run_suite ({ "-j", "2", "--timeout", "120", "--media", media_dir (),
        "--scenarios", names, "--logs-dir", m->logs, "--junit-xml", m->junit }, 1500);
    return m;
  }();
  return *run;
}

class StandardScenario : public ::testing::TestWithParam<ScenarioCase> {};

// gtest accepts only letters, digits and underscores in case names, which the snake_case scenario
// names use.
std::string
case_name (const ::testing::TestParamInfo<ScenarioCase> &info)
{
  return info.param.name;
}

} // namespace

TEST (StandardScenarios, MatrixPassesWhereTheyApplyAndSkipsWithTheReason)
{
  const auto &m = matrix_run ();
  EXPECT_EQ (m.result.status, 0) << describe (m.result);
  size_t skips = 0;
  for (const auto &s : SCENARIOS)
    for (const auto &medium : media ()) {
      // For example "playback.seek_forward.video.mp4", which is also the test's folder under the
      // logs directory.
      std::string name = std::string ("playback.") + s.name + "." + medium.file;
      std::string why = expected_skip (s.name, medium.file);
      if (why.empty ()) {
        // The "] " before the name and the " (" after it keep a name from matching inside a longer
        // one.
        EXPECT_TRUE (contains (m.result.out, "] PASSED " + name + " (")) << name;
        continue;
      }
      skips++;
      // Dots in the name are escaped, and in the reason "\\$&" puts a backslash before each
      // parenthesis, so both match literally.
      std::regex line ("\\] SKIPPED " + std::regex_replace (name, std::regex (R"(\.)"), "\\.")
          + R"( \([^)]*\): skipped: unmet scenario requirements: )"
          + std::regex_replace (why, std::regex (R"([()])"), "\\$&"));
      EXPECT_TRUE (std::regex_search (m.result.out, line)) << name << ": " << why;
      /* Never started: its log says so, and there is nothing else. */
      EXPECT_EQ (slurp (m.logs + "/" + name + "/stdout.log"),
          "Not run: unmet scenario requirements: " + slurp_reason (m.result.out, name) + "\n")
          << name;
    }
  // The leading "\n" and the field widths tie the match to the summary's own count line.
  g_autofree gchar *count = g_strdup_printf ("\n  %-16s %6zu\n", "skipped", skips);
  EXPECT_TRUE (contains (m.result.out, count))
      << "the summary counts " << skips << " skips\n" << m.result.out;
}

TEST_P (StandardScenario, EveryPassHasTheScenarioEffect)
{
  const auto &c = GetParam ();
  const auto &m = matrix_run ();
  int passes = 0;
  for (const auto &medium : media ()) {
    std::string name = std::string ("playback.") + c.name + "." + medium.file;
    if (!expected_skip (c.name, medium.file).empty ())
      continue;
    passes++;
    ASSERT_TRUE (contains (m.result.out, "PASSED " + name)) << describe (m.result);
    std::string out = slurp (m.logs + "/" + name + "/stdout.log");
    // Counts only the named action, on a line of that scenario's file, that completed with OK or
    // ASYNC.
    std::regex done ("⇨ Action `" + std::string (c.action) + "` at " + c.name
        + R"(\.scenario:\d+ done '(OK|ASYNC)')");
    auto n = std::distance (std::sregex_iterator (out.begin (), out.end (), done),
        std::sregex_iterator ());
    EXPECT_GE (n, c.done) << name << "\n" << out;
    EXPECT_FALSE (contains (out, "done 'ERROR")) << name << "\n" << out;
    EXPECT_TRUE (contains (out, "=======> Test PASSED")) << name << "\n" << out;
  }
  // Every medium has a reason to skip this scenario (see expected_skip()), so zero passes is the
  // expected result here.
  if (std::string (c.name) == "switch_subtitle_track")
    EXPECT_EQ (passes, 0) << "no medium here has two subtitle tracks";
  else
    EXPECT_GT (passes, 0);
}

// This makes one case per entry of SCENARIOS, named by case_name().
INSTANTIATE_TEST_SUITE_P (OnMedia, StandardScenario, ::testing::ValuesIn (SCENARIOS), case_name);

TEST (StandardScenarios, AudioSwitchesLandOnAnotherTrackEachTime)
{
  const auto &m = matrix_run ();
  std::string out = slurp (m.logs + "/playback.switch_audio_track.two-audio.mkv/stdout.log");
  // Group 1 is the track number and groups 2 and 3 are the tracks it switched from and to.
  std::regex switched (R"(Switching to track number: (\d), \(from (\S+) to (\S+)\))");
  std::vector<std::smatch> found (std::sregex_iterator (out.begin (), out.end (), switched),
      std::sregex_iterator ());
  // The scenario switches twice, so exactly two such lines are expected.
  ASSERT_EQ (found.size (), 2u) << out;
  EXPECT_NE (found[0][2], found[0][3]) << out;
  EXPECT_NE (found[1][2], found[1][3]) << out;
  // The first switch's destination must be the second switch's origin.
  EXPECT_EQ (found[0][3], found[1][2]) << "the second switch starts where the first landed";
  /* The action completes on the stream start of the track it switched to. */
  EXPECT_EQ (count_occurrences (out, "switch_audio_track.scenario:4 done 'ASYNC'"), 1u) << out;
  EXPECT_EQ (count_occurrences (out, "switch_audio_track.scenario:6 done 'ASYNC'"), 1u) << out;
}

TEST (StandardScenarios, BuildTreeProgramListsAndLoadsThemByName)
{
  auto list = run_ranvik ({ "--list-scenarios" });
  EXPECT_EQ (list.status, 0) << describe (list);
  for (const auto &s : SCENARIOS)
    EXPECT_TRUE (contains (list.out, std::string ("/") + s.name + ".scenario]")) << s.name;
  EXPECT_TRUE (contains (list.out, "summary=\"Plays the first 15 seconds\"")) << list.out;

  // The scenario is given by bare name, not by a path, on a short pipeline.
  auto r = run_ranvik ({ "--set-scenario", "play_15s", "videotestsrc num-buffers=5 ! fakesink" });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "**-> Running scenario play_15s on pipeline")) << describe (r);
}

TEST (StandardScenarios, MatrixPassesMediaInfoAndReportsUnreadableMedia)
{
  std::string dir = temp_dir ();
  // The bytes are copied from the real medium, so only the bad media-info file beside the copy can
  // make clip.mkv fail.
  std::string clip = slurp (media_dir () + "/two-audio.mkv");
  ASSERT_FALSE (clip.empty ());
  write_file (dir, "clip.mkv", clip);
  write_file (dir, "clip.mkv.media_info", "this is not a media descriptor\n");
  write_file (dir, "broken.ogg", "not media either\n");
  write_file (dir, "notes.txt", "not a media file name: not played\n");

  auto list = run_suite ({ "--list", "--media", dir, "--scenarios", "play_15s,pause_resume" });
  EXPECT_EQ (list.status, 0) << describe (list);
  // Entries are ordered by scenario, then by file name. notes.txt and the .media_info file are not
  // taken as media, and broken.ogg is listed even though it cannot be read.
  EXPECT_EQ (list.out, "playback.pause_resume.broken.ogg\nplayback.pause_resume.clip.mkv\n"
                       "playback.play_15s.broken.ogg\nplayback.play_15s.clip.mkv\n");

  auto r = run_suite ({ "-j", "2", "--timeout", "30", "--media", dir, "--scenarios", "play_15s" });
  // Status 1 means tests failed. Usage errors give 2 elsewhere in these tests.
  EXPECT_EQ (r.status, 1) << describe (r);
  EXPECT_TRUE (contains (r.out, "FAILED playback.play_15s.broken.ogg")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Could not determine type of stream")) << describe (r);
  EXPECT_TRUE (contains (r.out, "FAILED playback.play_15s.clip.mkv (")) << describe (r);
  EXPECT_TRUE (contains (r.out, "exit status 1 (bad command line, pipeline or media-info file)"))
      << "the broken media-info file beside clip.mkv was used\n" << describe (r);
}
