/* "select-streams" and "switch-track" on real pipelines: a Matroska file
 * with one video and two audio tracks (a sine wave, then silence) played by
 * playbin, playbin3 and decodebin3, and an input selector fed by three solid
 * colours. What reaches the sink after a switch is told by the checksum of
 * its last sample. */
#include "actions-test-support.h"

using namespace actions_test;

namespace {

/* Audio buffers of the file: 2000 mono S16LE samples. */
constexpr gsize AUDIO_BUFFER_BYTES = 4000;

std::string
sha1 (const std::string &data)
{
  gchar *sum = g_compute_checksum_for_data (G_CHECKSUM_SHA1,
      reinterpret_cast<const guchar *> (data.data ()), data.size ());
  std::string result (sum);
  g_free (sum);
  return result;
}

/* The checksum of a buffer of the silent track. */
std::string
silence_checksum ()
{
  return sha1 (std::string (AUDIO_BUFFER_BYTES, '\0'));
}

/* Six seconds: raw video, then a sine track, then a silent track, made on
 * first use. */
std::string
tracks_file ()
{
  static std::string path;
  if (!path.empty ())
    return path;
  const std::string file = temp_dir () + "/tracks.mkv";
  const std::string audio = "audio/x-raw,rate=20000,channels=1,format=S16LE";
  auto r = run_command ({ "gst-launch-1.0", "-q",
      "videotestsrc", "num-buffers=120", "!",
      "video/x-raw,framerate=20/1,width=16,height=16,format=I420", "!", "queue", "!", "mux.",
      "audiotestsrc", "wave=sine", "num-buffers=60", "samplesperbuffer=2000", "!", audio, "!",
      "queue", "!", "mux.",
      "audiotestsrc", "wave=silence", "num-buffers=60", "samplesperbuffer=2000", "!", audio,
      "!", "queue", "!", "mux.",
      "matroskamux", "name=mux", "!", "filesink", "location=" + file }, {}, 60);
  if (r.status != 0 || !g_file_test (file.c_str (), G_FILE_TEST_EXISTS)) {
    ADD_FAILURE () << "could not make " << file << "\n" << describe (r);
    return file;
  }
  path = file;
  return path;
}

std::string
playbin (const std::string &factory)
{
  return factory + " uri=file://" + tracks_file ()
      + " audio-sink=\"fakesink name=asink sync=true\" video-sink=\"fakesink sync=true\"";
}

std::string
decodebin3 ()
{
  return "filesrc location=" + tracks_file () + " ! decodebin3 name=d"
      " d.video_0 ! queue ! fakesink sync=true d.audio_0 ! queue ! fakesink name=asink sync=true";
}

const std::string VIDEO_CAPS = "video/x-raw,format=I420,width=16,height=16,framerate=20/1";

/* The checksum of one frame of videotestsrc's @pattern in VIDEO_CAPS. */
std::string
frame_checksum (const std::string &pattern)
{
  const std::string file = temp_dir () + "/" + pattern + ".raw";
  auto r = run_command ({ "gst-launch-1.0", "-q", "videotestsrc", "pattern=" + pattern,
      "num-buffers=1", "!", VIDEO_CAPS, "!", "filesink", "location=" + file });
  gchar *contents = nullptr;
  gsize length = 0;
  if (r.status != 0 || !g_file_get_contents (file.c_str (), &contents, &length, nullptr)) {
    ADD_FAILURE () << "could not make a " << pattern << " frame\n" << describe (r);
    return "";
  }
  std::string data (contents, length);
  g_free (contents);
  return sha1 (data);
}

/* Audio switches travel through the playback bins' queues before they
 * reach the sink. */
const std::string SETTLE = "wait, duration=1.8\n";

} // namespace

TEST (SwitchTrack, PlaybinSinksReceiveTheOtherAudioTrack)
{
  const std::string silence = "check-last-sample, sink-name=asink, checksum=(string)"
      + silence_checksum () + "\n";
  const std::string scenario =
      "meta, summary=\"switch audio tracks\"\n"                               /* 1 */
      + silence                                                                /* 2 */
      + "switch-track, type=audio, index=(string)+1\n"                         /* 3 */
      + SETTLE + silence                                                       /* 4, 5 */
      + "switch-track, type=audio, index=0\n"                                  /* 6 */
      + SETTLE + silence                                                       /* 7, 8 */
      + "switch-track, type=audio, index=5\n"                                  /* 9 */
      + "stop\n";                                                              /* 10 */

  struct Case {
    std::string factory;
    std::string switched;  /* how a switch is announced */
    std::string completion;
  } const cases[] = {
    { "playbin", "Switching to track number: 1, (from ", "ASYNC" },
    { "playbin3", "Switching from stream ", "ASYNC" },
  };
  for (const auto &c : cases) {
    auto r = run_scenario ("switch.scenario", scenario, playbin (c.factory), {}, 30);
    SCOPED_TRACE (c.factory + "\n" + describe (r));

    EXPECT_EQ (r.status, 18);
    /* The sine track plays first; the silent one after the relative switch;
     * the sine one again after the absolute one. */
    EXPECT_EQ (done_line (r.out, 2).state, "ERROR(reported)");
    EXPECT_EQ (done_line (r.out, 3).state, c.completion);
    EXPECT_EQ (done_line (r.out, 5).state, "OK");
    EXPECT_EQ (done_line (r.out, 6).state, c.completion);
    EXPECT_EQ (done_line (r.out, 8).state, "ERROR(reported)");
    EXPECT_TRUE (contains (r.out, c.switched));
    EXPECT_TRUE (contains (r.out, "Last buffer checksum '"));
    EXPECT_EQ (done_line (r.out, 10).state, "OK");
  }
}

TEST (SwitchTrack, DisableTurnsTheTrackTypeOff)
{
  /* playbin3 completes on the selection that leaves only the video. */
  struct Case {
    std::string factory;
    std::string completion;
  } const cases[] = {
    { "playbin", "OK" },
    { "playbin3", "ASYNC" },
  };
  for (const auto &c : cases) {
    auto r = run_scenario ("disable.scenario",
        "meta, summary=disable\n"
        "switch-track, type=audio, disable=true\n"
        "wait, duration=0.3\n"
        "stop\n", playbin (c.factory), {}, 30);
    SCOPED_TRACE (c.factory + "\n" + describe (r));
    EXPECT_EQ (r.status, 0);
    EXPECT_TRUE (contains (r.out, "Disabling track type audio"));
    EXPECT_EQ (done_line (r.out, 2).state, c.completion);
  }
}

TEST (SwitchTrack, MissingTracksAreReportedAndTheScenarioGoesOn)
{
  struct Case {
    std::string pipeline;
    std::string action;
    std::string message;
    std::string meta = "meta, summary=missing";
  } const cases[] = {
    { playbin ("playbin"), "switch-track, type=audio, index=5",
      "There is no audio track with index 5 (2 available)" },
    /* Before the pipeline starts, nothing has announced its streams. */
    { playbin ("playbin3"), "switch-track",
      "No stream collection message received on the bus, can not switch track.",
      "meta, handles-states=true" },
    { playbin ("playbin"), "switch-track, type=text",
      "Trying to execute a relative switch-track for text track when there is no track of "
      "this type available on current stream." },
    { "audiotestsrc ! fakesink", "switch-track",
      "Could not find input selector for type audio" },
    { "videotestsrc ! input-selector ! fakesink", "switch-track, type=text",
      "Could not find input selector for type text" },
    { "videotestsrc ! input-selector ! fakesink", "switch-track, type=video, index=(uint)3",
      "There is no video track with index 3 (1 available)" },
  };
  for (const auto &c : cases) {
    auto r = run_scenario ("missing.scenario",
        c.meta + "\n" + c.action + "\ntest-log, label=went-on\nstop\n",
        c.pipeline, {}, 30);
    SCOPED_TRACE (c.action + " on " + c.pipeline + "\n" + describe (r));
    EXPECT_EQ (r.status, 18);
    EXPECT_TRUE (contains (r.out, c.message));
    EXPECT_EQ (done_line (r.out, 2).state, "ERROR(reported)");
    EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos);
  }
}

TEST (SwitchTrack, InputSelectorTakesEveryIndexForm)
{
  const std::map<std::string, std::string> colour = {
    { "red", frame_checksum ("red") },
    { "green", frame_checksum ("green") },
    { "blue", frame_checksum ("blue") },
  };
  /* Pads sink_0, sink_1 and sink_2 carry red, green and blue; red plays
   * first. */
  struct Step {
    std::string index;
    std::string shown;
  } const steps[] = {
    { "index=(string)+1", "green" },     /* relative */
    { "index=(string)-2", "blue" },      /* relative, wrapping backwards */
    { "index=(uint)0", "red" },          /* absolute */
    { "index=(string)1", "green" },      /* a string without sign is absolute */
    { "index=0", "blue" },               /* a signed integer is not read: +1 */
    { "", "red" },                       /* no index: +1, wrapping forwards */
  };

  std::string scenario = "meta, summary=\"switch colours\"\n";
  for (const auto &s : steps)
    scenario += "switch-track, type=video" + (s.index.empty () ? "" : ", " + s.index) + "\n"
        "wait, duration=0.2\n"
        "check-last-sample, sink-name=vsink, checksum=(string)" + colour.at (s.shown) + "\n";
  /* The pad that already plays, asked for: nothing to wait for. */
  scenario += "switch-track, type=video, index=(uint)0, allow-same-track=true\nstop\n";

  std::string pipeline;
  for (const char *pattern : { "red", "green", "blue" })
    pipeline += std::string ("videotestsrc pattern=") + pattern + " ! " + VIDEO_CAPS + " ! sel. ";
  pipeline += "input-selector name=sel ! fakesink name=vsink sync=true";

  auto r = run_scenario ("colours.scenario", scenario, pipeline, {}, 30);
  ASSERT_EQ (r.status, 0) << describe (r);
  for (size_t i = 0; i < std::size (steps); i++) {
    const int line = 2 + static_cast<int> (i) * 3;
    EXPECT_EQ (done_line (r.out, line).state, "ASYNC") << steps[i].index << describe (r);
    EXPECT_EQ (done_line (r.out, line + 2).state, "OK")
        << steps[i].index << " should show " << steps[i].shown << describe (r);
  }
  EXPECT_EQ (done_line (r.out, 2 + 3 * static_cast<int> (std::size (steps))).state, "OK")
      << describe (r);
}

/* A switch to the pad that already plays switches nothing: without
 * allow-same-track it fails instead of passing. */
TEST (SwitchTrack, InputSelectorRefusesToStayOnThePlayingPad)
{
  auto r = run_scenario ("stay.scenario",
      "meta, summary=\"stay\"\n"
      "switch-track, type=video, index=(uint)0\n"
      "stop\n",
      std::string ("videotestsrc pattern=red ! ") + VIDEO_CAPS + " ! sel. videotestsrc ! "
          + VIDEO_CAPS + " ! sel. input-selector name=sel ! fakesink name=vsink sync=true",
      {}, 30);
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (done_line (r.out, 2).state, "ERROR(reported)") << describe (r);
  EXPECT_TRUE (contains (r.out, "The video switch would land on pad sel:sink_0, the video "
      "track already playing (2 video track(s) available): nothing would be switched"))
      << describe (r);
}

TEST (SelectStreams, ChoosesTheSecondAudioStreamOfTheCollection)
{
  auto r = run_scenario ("select.scenario",
      "meta, handles-states=true\n"
      "select-streams, indexes=<0, 2>\n"
      "play\n"
      "wait, duration=0.3\n"
      "check-last-sample, sink-name=asink, checksum=(string)" + silence_checksum () + "\n"
      "stop\n", decodebin3 (), {}, 30);

  ASSERT_EQ (r.status, 0) << describe (r);
  /* Completed by the selection that followed its event, before the stop
   * (whether before or after play's own line depends on the machine). */
  const auto select = done_line (r.out, 2);
  EXPECT_EQ (select.state, "NON-BLOCKING") << describe (r);
  EXPECT_LT (select.offset, done_line (r.out, 6).offset) << describe (r);
  EXPECT_EQ (done_line (r.out, 5).state, "OK") << describe (r);
}

TEST (SelectStreams, CallCountsAreCheckedWhenTheScenarioStops)
{
  const std::string plain = "videotestsrc ! fakesink sync=true";
  struct Case {
    std::string fields;
    std::string pipeline;
    std::string message;  /* empty: no report */
  } const cases[] = {
    { "indexes=<0, 2>, n-calls=2", decodebin3 (), "Wrong number of calls: wanted 2 got: 1" },
    { "indexes=<0, 2>, n-calls=0", decodebin3 (), "" },
    { "indexes=0, n-calls=0", plain, "Wrong number of calls: wanted 0 got: 0" },
    { "indexes=0, n-calls=-1", plain, "" },
    { "indexes=0", plain, "Wrong number of calls: wanted 1 got: 0" },
    { "indexes=5, n-calls=-1", decodebin3 (), "Could not find stream with index 5 in " },
  };
  for (const auto &c : cases) {
    auto r = run_scenario ("calls.scenario",
        "meta, handles-states=true\n"
        "select-streams, " + c.fields + "\n"
        "play\n"
        "wait, duration=0.2\n"
        "stop\n", c.pipeline, {}, 30);
    SCOPED_TRACE (c.fields + " on " + c.pipeline + "\n" + describe (r));

    EXPECT_EQ (r.status, c.message.empty () ? 0 : 18);
    if (!c.message.empty ()) {
      EXPECT_TRUE (contains (r.out, c.message));
    }
    EXPECT_FALSE (contains (r.out, "actions were not executed"));
    /* Completed at the latest when the scenario stopped. */
    EXPECT_EQ (done_line (r.out, 2).state, "NON-BLOCKING");
  }
}

TEST (SelectStreams, UnusableArgumentsStopTheProgram)
{
  struct Case {
    std::string fields;
    std::string message;
  } const cases[] = {
    { "indexes=<0, 2>, n-calls=-2", "can not be < -1, got -2" },
    { "indexes=(string)first", "Could not parse `indexes` in " },
    { "indexes=<0, (string)two>", "Could not parse `indexes` in " },
  };
  for (const auto &c : cases) {
    auto r = run_scenario ("bad.scenario",
        "meta, handles-states=true\nselect-streams, " + c.fields + "\nplay\n", decodebin3 (),
        {}, 30);
    EXPECT_EQ (r.status, -18) << c.fields << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.fields << describe (r);
    EXPECT_TRUE (contains (r.err, "bad.scenario:2")) << c.fields << describe (r);
  }
}
