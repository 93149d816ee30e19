/* Comparing media with their descriptors, as users meet it: every
 * difference with its values, streams of another muxing of the same content
 * paired by type and order, frame differences that say where they are, the
 * key-file form accepted wherever a descriptor is, and frame checks that
 * follow an Ogg stream through a seek. Media are made here. */
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <regex>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

RunResult
run_describe (const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
{
  std::vector<std::string> argv = { RANVIK_DESCRIBE_PROGRAM };
  argv.insert (argv.end (), args.begin (), args.end ());
  return run_command (argv, env, 60);
}

std::string
show (const RunResult &r)
{
  return "status " + std::to_string (r.status) + (r.signaled ? " (signaled)" : "")
      + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

std::string
read_file (const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &text, &length, nullptr))
    return "";
  return std::string (text, length);
}

std::string
uri_of (const std::string &path)
{
  g_autofree gchar *uri = gst_filename_to_uri (path.c_str (), nullptr);
  return uri;
}

/* Runs @launch (with %s for the file to write) to the end. */
void
make_media (const std::string &launch, const std::string &path)
{
  g_autofree gchar *text = g_strdup_printf (launch.c_str (), path.c_str ());
  g_autoptr (GError) error = nullptr;
  g_autoptr (GstElement) pipeline = gst_parse_launch (text, &error);
  ASSERT_NE (pipeline, nullptr) << error->message;
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_element_set_state (pipeline, GST_STATE_NULL);
  ASSERT_TRUE (message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS) << text;
}

/* Theora in Ogg, key frames every second: each muxing draws new serial
 * numbers, which are part of the stream ids. */
const char *THEORA = "videotestsrc num-buffers=48 pattern=%s ! "
                     "video/x-raw,width=64,height=48,framerate=8/1 ! theoraenc keyframe-freq=8 ! "
                     "oggmux ! filesink location=\"%%s\"";

class Compared : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir_ = new std::string (temp_dir ());
    g_autofree gchar *smpte = g_strdup_printf (THEORA, "smpte");
    g_autofree gchar *ball = g_strdup_printf (THEORA, "ball");
    make_media (smpte, path ("a.ogg"));
    make_media (smpte, path ("b.ogg"));
    make_media (ball, path ("ball.ogg"));
    make_media ("audiotestsrc num-buffers=8 ! audio/x-raw,rate=8000 ! vorbisenc ! "
                "matroskamux name=m ! filesink location=\"%s\" audiotestsrc num-buffers=8 "
                "wave=square ! audio/x-raw,rate=8000 ! vorbisenc ! m.", path ("two.mkv"));
    RunResult r = run_describe ({ "--frames", "-o", path ("a.xml"), path ("a.ogg") });
    ASSERT_EQ (r.status, 0) << show (r);
  }

  static void TearDownTestSuite ()
  {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string path (const char *name) { return *dir_ + "/" + name; }
  static std::string *dir_;
};

std::string *Compared::dir_ = nullptr;

/* A later duration and other caps on both streams: each difference is
 * shown with its values without asking for details, the second stream's
 * too. */
TEST_F (Compared, EveryDifferenceIsShownWithItsValues)
{
  RunResult described = run_describe ({ path ("two.mkv") });
  ASSERT_EQ (described.status, 0) << show (described);
  std::string xml = std::regex_replace (described.out, std::regex ("<file duration=\"\\d+\""),
      "<file duration=\"7000000000\"");
  xml = std::regex_replace (xml, std::regex ("rate=\\(int\\)8000"), "rate=(int)16000");
  std::string reference = write_file (temp_dir (), "changed.xml", xml);

  RunResult check = run_describe ({ "--check", reference, path ("two.mkv") });
  EXPECT_EQ (check.status, 18) << show (check);
  EXPECT_TRUE (std::regex_search (check.out, std::regex (
      "Duration 0:00:0\\d\\.\\d{9} is different from the reference 0:00:07\\.000000000")))
      << show (check);
  EXPECT_EQ (count_occurrences (check.out, "rate=(int)16000") , 2u) << show (check);
  EXPECT_EQ (count_occurrences (check.out, "but compared stream "), 2u) << show (check);
}

/* Muxed again, the same content has other stream ids: its streams pair up
 * by type and order, with a note, and every frame is compared. */
TEST_F (Compared, AnotherMuxingPairsStreamsByTypeAndOrder)
{
  RunResult same = run_describe ({ "--check", path ("a.xml"), path ("b.ogg") });
  EXPECT_EQ (same.status, 0) << show (same);
  EXPECT_TRUE (contains (same.out, "Note: video stream 0 has id ")) << show (same);
  EXPECT_TRUE (contains (same.out, "matched by type and order as the ids differ")) << show (same);
  EXPECT_FALSE (contains (same.out, "Could not find stream")) << show (same);
  EXPECT_TRUE (contains (same.out, "Issues found: 0")) << show (same);

  /* Other pictures: the first differing frame says which stream and when. */
  RunResult other = run_describe ({ "--check", path ("a.xml"), path ("ball.ogg") });
  EXPECT_EQ (other.status, 18) << show (other);
  EXPECT_TRUE (std::regex_search (other.out, std::regex (
      "frames with id \\d+ have checksum mismatch\\. Expected [0-9a-f]+, got [0-9a-f]+ "
      "\\(video stream 0, frame at \\d:\\d\\d:\\d\\d\\.\\d{9}\\)"))) << show (other);
}

/* A descriptor in the key-file form, under any name, works where the XML
 * form does: the player, the check and the suite. */
TEST_F (Compared, KeyFileDescriptorsAreAcceptedWhereverDescriptorsAre)
{
  const std::string media = path ("a.ogg");
  const std::string info = media + ".media_info";
  RunResult written = run_describe ({ "--media-info", "--discover-only", "-o", info, media });
  ASSERT_EQ (written.status, 0) << show (written);
  ASSERT_TRUE (contains (read_file (info), "[media-info]")) << read_file (info);

  RunResult played = run_ranvik ({ "--set-media-info", info, "playbin", "uri=" + uri_of (media),
      "video-sink=fakesink", "audio-sink=fakesink" });
  EXPECT_EQ (played.status, 0) << show (played);
  EXPECT_FALSE (contains (played.err, "Document must begin with an element")) << show (played);

  RunResult checked = run_describe ({ "--check", info, media });
  EXPECT_EQ (checked.status, 0) << show (checked);

  std::string scenario = write_file (temp_dir (), "seek_once.scenario",
      "seek, playback-time=0.5, start=2.0, flags=accurate+flush\n");
  RunResult suite = run_command ({ RANVIK_TEST_SUITE_PROGRAM, "--ranvik", program (), "-j", "1",
      "--media", media, "--scenarios", scenario }, {}, 120);
  EXPECT_EQ (suite.status, 0) << show (suite);
  EXPECT_FALSE (contains (suite.out, "Document must begin with an element")) << show (suite);

  /* A file that is neither form is still refused as XML. */
  std::string junk = write_file (temp_dir (), "junk.media_info", "neither\n");
  RunResult refused = run_ranvik ({ "--set-media-info", junk, "fakesrc", "num-buffers=1", "!",
      "fakesink" });
  EXPECT_EQ (refused.status, 1) << show (refused);
}

/* Frames checked through a seek in Ogg: the demuxer restarts from a page
 * before the key frame, and checking follows it from its first buffer. */
TEST_F (Compared, OggFramesAreFollowedThroughASeek)
{
  std::string scenario = write_file (temp_dir (), "seek.scenario",
      "seek, playback-time=0.5, start=3.3, flags=accurate+flush\n");
  RunResult run = run_ranvik ({ "--set-media-info", path ("a.xml"), "--set-scenario", scenario,
      "playbin", "uri=" + uri_of (path ("a.ogg")), "video-sink=fakesink sync=true" },
      { { "RANVIK_REPORTING_DETAILS", "all" } });
  EXPECT_EQ (run.status, 0) << show (run);
  EXPECT_EQ (count_occurrences (run.out, "different than expected"), 0u) << show (run);
  EXPECT_EQ (count_occurrences (run.out, "different from expected"), 0u) << show (run);
}

} // namespace

int
main (int argc, char **argv)
{
  clean_environment ();
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
