/* ranvik-describe-1.0 and ranvik-1.0 --set-media-info end to end, on media
 * files made here: descriptors written from real files are checked against
 * the same files, against changed descriptors, from another directory, while
 * seeking, and bad descriptors and media are refused with a clear message. */
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// One clip for the shared fixture: name is both the test suffix and the extension of clip.<name>,
// and launch is a printf format that gets the output path.
struct Media {
  const char *name;
  const char *launch;  /* %s: the file to write */
  bool has_video;
};

/* Short clips: every stream in one to two seconds, small frames. */
const Media kMedia[] = {
  { "ogg", "videotestsrc num-buffers=16 ! video/x-raw,width=64,height=48,framerate=8/1 ! "
           "theoraenc keyframe-freq=4 ! oggmux name=m ! filesink location=\"%s\" "
           "audiotestsrc num-buffers=8 ! audio/x-raw,rate=8000 ! vorbisenc ! m.", true },
  /* Four seconds, for the seek: key frames every half second. */
  { "webm", "videotestsrc num-buffers=32 ! video/x-raw,width=64,height=48,framerate=8/1 ! "
            "vp8enc keyframe-max-dist=4 deadline=1 ! webmmux name=m ! filesink location=\"%s\" "
            "audiotestsrc num-buffers=32 ! audio/x-raw,rate=8000 ! vorbisenc ! m.", true },
  { "mkv", "audiotestsrc num-buffers=8 ! audio/x-raw,rate=8000 ! vorbisenc ! "
           "matroskamux name=m ! filesink location=\"%s\" "
           "audiotestsrc num-buffers=8 wave=square ! audio/x-raw,rate=8000 ! vorbisenc ! m.", false },
  { "wav", "audiotestsrc num-buffers=8 ! audio/x-raw,rate=8000 ! wavenc ! "
           "filesink location=\"%s\"", false },
  { "png", "videotestsrc num-buffers=1 ! video/x-raw,width=32,height=32 ! pngenc ! "
           "filesink location=\"%s\"", false },
};

// The describe tool's path, fixed when the tests are built.
std::string
describe_program ()
{
  return RANVIK_DESCRIBE_PROGRAM;
}

// Runs the describe tool with @args and the extra environment @env.
RunResult
run_describe (const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
{
  std::vector<std::string> argv = { describe_program () };
  argv.insert (argv.end (), args.begin (), args.end ());
  return run_command (argv, env, 60);
}

// Formats a run's status, whether it was killed by a signal, and both output streams, for failure
// messages.
std::string
show (const RunResult &r)
{
  return "status " + std::to_string (r.status) + (r.signaled ? " (signaled)" : "")
      + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

// A file that cannot be read gives an empty string, which the copy test checks for before writing
// the data elsewhere.
std::string
read_file (const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &text, &length, nullptr))
    return "";
  return std::string (text, length);
}

// Players take a URI, not a path.
std::string
uri_of (const std::string &path)
{
  g_autofree gchar *uri = gst_filename_to_uri (path.c_str (), nullptr);
  return uri;
}

// Plays @path through playbin with @descriptor as media info; @sinks names the element used for
// both the video and the audio sink.
RunResult
play (const std::string &descriptor, const std::string &path, const std::string &sinks = "fakesink")
{
  return run_ranvik ({ "--set-media-info", descriptor, "playbin", "uri=" + uri_of (path),
      "video-sink=" + sinks, "audio-sink=" + sinks });
}

/* Changes one character of the checksum of the first frame whose line
 * matches @frame_pattern. */
std::string
change_a_checksum (const std::string &xml, const std::string &frame_pattern = "<frame ")
{
  // Group 1 is the first hex digit of a checksum value.
  static const std::regex checksum ("checksum=\"([0-9a-f])");
  // Without @frame_pattern the input comes back unchanged, which callers detect by comparing with
  // the original.
  size_t at = xml.find (frame_pattern);
  if (at == std::string::npos)
    return xml;
  std::smatch m;
  std::string rest = xml.substr (at);
  // The checksum found is the first one after the match, so it belongs to a later frame if the
  // matched line has none.
  if (!std::regex_search (rest, m, checksum))
    return xml;
  std::string changed = xml;
  // The match position is relative to rest, which starts at at; with at=100 and the digit 20 bytes
  // into rest, xml[120] is changed.
  size_t pos = at + m.position (1);
  // 0 becomes 1 and any other digit becomes 0, so the digit always differs from what it was.
  changed[pos] = changed[pos] == '0' ? '1' : '0';
  return changed;
}

/* The video stream of a descriptor: its <stream ...> line up to </stream>. */
std::string
video_stream (const std::string &xml)
{
  // Only the first video stream is taken.
  size_t a = xml.find ("<stream type=\"video\"");
  size_t b = a == std::string::npos ? a : xml.find ("</stream>", a);
  // 9 is the length of "</stream>", so the block includes its closing tag; an empty string means
  // no complete video stream was found.
  return b == std::string::npos ? std::string () : xml.substr (a, b + 9 - a);
}

// Every clip and its descriptor with frames are made once per suite in a shared directory, and
// each test reads them through media() and descriptor().
class Described : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    // Created here and deleted in TearDownTestSuite, so the path helpers work only while the suite
    // runs.
    dir_ = new std::string (temp_dir ());
    for (const Media &media : kMedia) {
      std::string path = *dir_ + "/clip." + media.name;
      g_autofree gchar *launch = g_strdup_printf (media.launch, path.c_str ());
      g_autoptr (GError) error = nullptr;
      g_autoptr (GstElement) pipeline = gst_parse_launch (launch, &error);
      ASSERT_NE (pipeline, nullptr) << error->message;
      gst_element_set_state (pipeline, GST_STATE_PLAYING);
      g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
      // Waits at most 30 seconds for the clip to end or fail.
      g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
          static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      // Stopped before the check, so the pipeline is torn down whether or not it reached the end.
      gst_element_set_state (pipeline, GST_STATE_NULL);
      // A timeout gives a null message and a failure gives an error message; both fail here.
      ASSERT_TRUE (message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS) << media.name;

      /* Every test starts from the descriptor with frames. */
      std::string xml = path + ".xml";
      // Written next to the clip as clip.<name>.xml, which is the name descriptor() later builds.
      RunResult r = run_describe ({ "--frames", "-o", xml, path });
      ASSERT_EQ (r.status, 0) << media.name << "\n" << show (r);
    }
  }

  static void TearDownTestSuite ()
  {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string media (const char *name) { return *dir_ + "/clip." + name; }
  static std::string descriptor (const char *name) { return media (name) + ".xml"; }

  static std::string *dir_;
};

std::string *Described::dir_ = nullptr;

// Runs once per entry of kMedia against that clip's own descriptor.
class RoundTrip : public Described, public ::testing::WithParamInterface<Media> {};

TEST_P (RoundTrip, TheMediaMatchesItsOwnDescriptor)
{
  const Media &m = GetParam ();
  std::string xml = read_file (descriptor (m.name));
  EXPECT_TRUE (contains (xml, "frame-detection=\"1\"")) << xml;
  EXPECT_TRUE (contains (xml, "<frame ")) << xml;
  EXPECT_TRUE (contains (xml, "<segment ")) << xml;
  // The last character must be the final '>', with no newline after it.
  EXPECT_EQ (xml.back (), '>') << "no line feed after </file>";

  RunResult check = run_describe ({ "--check", descriptor (m.name), media (m.name) });
  EXPECT_EQ (check.status, 0) << show (check);
  EXPECT_TRUE (contains (check.out, "Issues found: 0")) << show (check);

  RunResult run = play (descriptor (m.name), media (m.name));
  EXPECT_EQ (run.status, 0) << show (run);
  EXPECT_FALSE (contains (run.out, "not correspond to wanted one")) << show (run);
}

// Test names come from each clip's name.
INSTANTIATE_TEST_SUITE_P (Media, RoundTrip, ::testing::ValuesIn (kMedia),
    [] (const auto &info) { return std::string (info.param.name); });

class ChangedChecksum : public Described, public ::testing::WithParamInterface<Media> {};

/* Changes a checksum in the video stream of @xml, in the frame whose line
 * has @frame_pattern (the first frame by default). */
std::string
change_a_video_checksum (const std::string &xml, const std::string &frame_pattern = "<frame ")
{
  std::string video = video_stream (xml);
  std::string changed = xml;
  // Without a video stream the descriptor comes back unchanged; the replace puts the changed copy
  // where the block first appears.
  if (!video.empty ())
    changed.replace (xml.find (video), video.size (), change_a_checksum (video, frame_pattern));
  return changed;
}

const char *kWantedOne = "Received buffer does not correspond to wanted one.";
// Both checksums are 32 hex digits.
const char *kChecksumDiffers = "checksum [0-9a-f]{32} different from expected: [0-9a-f]{32}";

/* Makes the frame mismatch critical for the run. */
std::map<std::string, std::string>
mismatch_is_critical ()
{
  // Raises buffer::not-expected-one to critical, so a frame mismatch changes the run's exit
  // status.
  std::string overrides = write_file (temp_dir (), "critical.override",
      "change-severity, issue-id=buffer::not-expected-one, new-severity=critical\n");
  return { { "RANVIK_OVERRIDE", overrides }, { "RANVIK_REPORTING_DETAILS", "all" } };
}

TEST_P (ChangedChecksum, IsAFrameMismatchForThePlayerAndTheCheck)
{
  const Media &m = GetParam ();
  std::string xml = read_file (descriptor (m.name));
  std::string changed = change_a_video_checksum (xml);
  // Fails early if no checksum was found to change.
  ASSERT_NE (changed, xml);
  std::string path = write_file (temp_dir (), "changed.xml", changed);

  /* A warning as catalogued; the run's verdict once made critical. */
  RunResult warned = run_ranvik ({ "--set-media-info", path, "playbin",
      "uri=" + uri_of (media (m.name)), "video-sink=fakesink", "audio-sink=fakesink" },
      { { "RANVIK_REPORTING_DETAILS", "all" } });
  // At its catalogued severity the mismatch is reported but the run still exits with 0.
  EXPECT_EQ (warned.status, 0) << show (warned);
  EXPECT_TRUE (contains (warned.out, kWantedOne)) << show (warned);
  // Only one frame was changed, so exactly one report is expected.
  EXPECT_EQ (count_occurrences (warned.out, "different from expected"), 1u)
      << "one frame differs, one report" << show (warned);

  RunResult run = run_ranvik ({ "--set-media-info", path, "playbin",
      "uri=" + uri_of (media (m.name)), "video-sink=fakesink", "audio-sink=fakesink" },
      mismatch_is_critical ());
  // Once the mismatch is critical, the run exits with the same failing status the check gives.
  EXPECT_EQ (run.status, 18) << show (run);
  EXPECT_TRUE (std::regex_search (run.out, std::regex (kChecksumDiffers))) << show (run);

  RunResult check = run_describe ({ "--check", path, media (m.name) });
  EXPECT_EQ (check.status, 18) << show (check);
  EXPECT_TRUE (contains (check.out, "have checksum mismatch")) << show (check);
}

// Only the first two entries are used, the ogg and webm clips.
INSTANTIATE_TEST_SUITE_P (Video, ChangedChecksum, ::testing::Values (kMedia[0], kMedia[1]),
    [] (const auto &info) { return std::string (info.param.name); });

TEST_F (Described, ADescriptorMadeInAnotherDirectoryMatchesItsStreams)
{
  // Same bytes under another name and directory: the descriptor must match the clip by its
  // streams, not by its path.
  std::string other = temp_dir () + "/elsewhere.ogg";
  std::string data = read_file (media ("ogg"));
  ASSERT_FALSE (data.empty ());
  ASSERT_TRUE (g_file_set_contents (other.c_str (), data.data (), data.size (), nullptr));

  RunResult check = run_describe ({ "--check", descriptor ("ogg"), other });
  EXPECT_EQ (check.status, 0) << show (check);
  EXPECT_TRUE (contains (check.out, "Issues found: 0")) << show (check);

  RunResult run = play (descriptor ("ogg"), other);
  EXPECT_EQ (run.status, 0) << show (run);
  EXPECT_FALSE (contains (run.out, kWantedOne)) << show (run);
}

TEST_F (Described, FramesAreCheckedFromTheKeyFrameBeforeASeek)
{
  /* Key frames every half second; the seek to 2.3 s restarts at 2.0 s.
   * A wrong restart point would make every later frame a mismatch; a check
   * switched off by the flush would miss the changed frame. */
  std::string scenario = write_file (temp_dir (), "seek.scenario",
      "seek, playback-time=0.3, start=2.3, flags=accurate+flush\n");
  // The changed frame has pts 2.625 s, after the 2.3 s seek target, so it plays again once the
  // seek lands.
  std::string xml = read_file (descriptor ("webm"));
  struct {
    const char *name;
    std::string descriptor;
    bool reported;
  } cases[] = {
    { "as recorded", descriptor ("webm"), false },
    { "changed frame played after the seek", write_file (temp_dir (), "played.xml",
        change_a_video_checksum (xml, " pts=\"2625000000\"")), true },
  };
  for (auto &c : cases) {
    RunResult run = run_ranvik ({ "--set-media-info", c.descriptor, "--set-scenario", scenario,
        "playbin", "uri=" + uri_of (media ("webm")), "video-sink=fakesink sync=true",
        "audio-sink=fakesink sync=true" }, { { "RANVIK_REPORTING_DETAILS", "all" } });
    EXPECT_EQ (run.status, 0) << c.name << "\n" << show (run);
    EXPECT_TRUE (contains (run.out, "done")) << c.name << "\n" << show (run);
    /* On a loaded machine the frame may also play before the seek lands. */
    size_t reports = count_occurrences (run.out, "different from expected");
    // The unchanged descriptor must give no report; the changed one gives at least one, and more
    // if the frame also played before the seek.
    EXPECT_TRUE (c.reported ? reports >= 1 : reports == 0) << c.name << "\n" << show (run);
  }
}

TEST_F (Described, ADescriptorWhoseStreamsMatchNothingChecksNoFrame)
{
  std::string xml = read_file (descriptor ("ogg"));
  // Besides the changed checksum, the Theora caps are renamed so that no stream in the media
  // matches the descriptor's video stream.
  std::string changed = std::regex_replace (change_a_checksum (xml, "<frame "),
      std::regex ("caps=\"video/x-theora"), "caps=\"video/x-nothing");
  std::string path = write_file (temp_dir (), "nothing.xml", changed);

  RunResult run = run_ranvik ({ "--set-media-info", path, "playbin",
      "uri=" + uri_of (media ("ogg")), "video-sink=fakesink", "audio-sink=fakesink" },
      mismatch_is_critical ());
  // Although the mismatch is critical, no frame is compared, so the run passes and no mismatch is
  // reported.
  EXPECT_EQ (run.status, 0) << show (run);
  EXPECT_FALSE (contains (run.out, kWantedOne)) << show (run);
}

// Text of a descriptor that must be refused, and the name of its test case.
struct BadDescriptor {
  const char *name;
  std::string text;
};

class Refused : public Described, public ::testing::WithParamInterface<BadDescriptor> {};

TEST_P (Refused, WithTheMediaInfoErrorAndStatusOne)
{
  std::string path = write_file (temp_dir (), "bad.xml", GetParam ().text);
  // Both the player and the check must print this prefix on standard error.
  std::string says = "Could not use " + path + " as a media-info file (error: ";

  RunResult run = play (path, media ("ogg"));
  EXPECT_EQ (run.status, 1) << show (run);
  EXPECT_FALSE (run.signaled);
  EXPECT_TRUE (contains (run.err, says)) << show (run);

  RunResult check = run_describe ({ "--check", path, media ("ogg") });
  EXPECT_EQ (check.status, 1) << show (check);
  EXPECT_TRUE (contains (check.err, says)) << show (check);
}

// Covers unclosed elements, text cut off mid-attribute, invalid UTF-8, a value of the wrong type,
// and an empty file.
INSTANTIATE_TEST_SUITE_P (BadInput, Refused, ::testing::Values (
    BadDescriptor { "Malformed", "<file duration=\"1\"><streams></file>" },
    BadDescriptor { "Truncated", "<file duration=\"1\" frame-detection=\"1\"><streams caps=\"\">"
                                 "<stream caps=\"video/x-theora\" id=\"a\"><frame id=\"0\" che" },
    BadDescriptor { "NotUtf8", "<file uri=\"\xc3\x28\"></file>" },
    BadDescriptor { "WronglyTyped", "<file duration=\"one second\" seekable=\"true\"></file>" },
    BadDescriptor { "Empty", "" }),
    [] (const auto &info) { return std::string (info.param.name); });

TEST_F (Described, MediaThatCannotBeDescribedIsRefusedClearly)
{
  std::string text = write_file (temp_dir (), "notes.txt", "just some words\n");
  struct {
    std::string arg;
  } cases[] = { { temp_dir () + "/missing.ogg" }, { text }, { "nosuchscheme:///x" } };
  for (auto &c : cases) {
    RunResult r = run_describe ({ "--frames", c.arg });
    EXPECT_NE (r.status, 0) << c.arg << "\n" << show (r);
    EXPECT_FALSE (r.signaled) << show (r);
    EXPECT_TRUE (contains (r.err, "Could not describe ")) << show (r);
    // A refused input must leave standard output empty, with nothing half written.
    EXPECT_TRUE (r.out.empty ()) << show (r);
  }
}

TEST_F (Described, WithoutFramesOrParsersTheDescriptionSaysSo)
{
  // Without -o the description is printed to standard output.
  RunResult plain = run_describe ({ media ("webm") });
  ASSERT_EQ (plain.status, 0) << show (plain);
  EXPECT_TRUE (g_str_has_prefix (plain.out.c_str (), "<file duration=\"")) << show (plain);
  EXPECT_TRUE (contains (plain.out, "frame-detection=\"0\" skip-parsers=\"0\"")) << show (plain);
  EXPECT_FALSE (contains (plain.out, "<frame ")) << show (plain);
  EXPECT_TRUE (contains (plain.out, "<stream type=\"video\" caps=\"video/x-vp8")) << show (plain);
  EXPECT_TRUE (contains (plain.out, "<stream type=\"audio\" caps=\"audio/x-vorbis")) << show (plain);

  std::string xml = temp_dir () + "/np.xml";
  // Frames without parsers, written to a file and then checked against the same clip.
  RunResult np = run_describe ({ "--frames", "--no-parsers", "-o", xml, media ("mkv") });
  ASSERT_EQ (np.status, 0) << show (np);
  EXPECT_TRUE (contains (read_file (xml), "frame-detection=\"1\" skip-parsers=\"1\""));
  RunResult check = run_describe ({ "--check", xml, media ("mkv") });
  EXPECT_EQ (check.status, 0) << show (check);
}

TEST_F (Described, OutputNeverReplacesALinkOrADevice)
{
  std::string dir = temp_dir ();
  auto kind = [] (const std::string &path) {
    struct stat st;
    // lstat reports the path itself, so a link shows as S_IFLNK and not as its target's type; 0
    // means the path does not exist.
    return lstat (path.c_str (), &st) == 0 ? int (st.st_mode & S_IFMT) : 0;
  };

  /* A link to a device: written through, both stay what they are. */
  std::string to_null = dir + "/null.xml";
  // A link whose target is a character device.
  ASSERT_EQ (symlink ("/dev/null", to_null.c_str ()), 0);
  RunResult r = run_describe ({ "-o", to_null, media ("wav") });
  EXPECT_EQ (r.status, 0) << show (r);
  EXPECT_EQ (kind (to_null), S_IFLNK);
  EXPECT_EQ (kind ("/dev/null"), S_IFCHR);

  /* A link to a file: the file gets the text, the link stays. */
  std::string real = dir + "/real.xml", link = dir + "/link.xml";
  ASSERT_TRUE (g_file_set_contents (real.c_str (), "old", -1, nullptr));
  // A relative target resolves next to the link, so it points at real.xml in the same directory.
  ASSERT_EQ (symlink ("real.xml", link.c_str ()), 0);
  r = run_describe ({ "-o", link, media ("wav") });
  EXPECT_EQ (r.status, 0) << show (r);
  EXPECT_EQ (kind (link), S_IFLNK);
  // The text reached the link's target, replacing "old".
  EXPECT_TRUE (g_str_has_prefix (read_file (real).c_str (), "<file ")) << read_file (real);

  /* A folder and a link to nothing are refused, and left alone. */
  std::string folder = dir + "/folder.xml", dangling = dir + "/dangling.xml";
  ASSERT_EQ (g_mkdir (folder.c_str (), 0755), 0);
  // The target's directory does not exist, so the link dangles.
  ASSERT_EQ (symlink ("missing/x.xml", dangling.c_str ()), 0);
  for (const auto &target : { folder, dangling }) {
    r = run_describe ({ "-o", target, media ("wav") });
    EXPECT_NE (r.status, 0) << show (r);
    EXPECT_TRUE (contains (r.err, "Could not write " + target)) << show (r);
  }
  // Refused targets keep their type: still a folder and still a link.
  EXPECT_EQ (kind (folder), S_IFDIR);
  EXPECT_EQ (kind (dangling), S_IFLNK);
}

TEST_F (Described, CheckReportsReachTheReportServer)
{
  std::string xml = read_file (descriptor ("webm"));
  std::string path = write_file (temp_dir (), "changed.xml", change_a_checksum (xml));
  // Reports are sent to this server through RANVIK_SERVER.
  ReportServer server;
  RunResult check = run_describe ({ "--check", path, media ("webm") },
      { { "RANVIK_SERVER", server.uri () }, { "RANVIK_UUID", "media-describe-e2e" } });
  // Waits for the connection to close so that every message has arrived before they are read.
  server.wait_closed (5000);
  EXPECT_EQ (check.status, 18) << show (check);
  bool seen = false;
  for (auto &message : server.messages ())
    seen = seen || contains (message, "file-checking::frames-incorrect");
  EXPECT_TRUE (seen) << show (check);
}

/* The key-file form. */
TEST_F (Described, MediaInfoIsWrittenAndChecked)
{
  // One audio clip and one image, so both values of is-image are checked.
  struct Case {
    const char *media;
    bool image;
  } cases[] = { { "wav", false }, { "png", true } };
  for (auto &c : cases) {
    std::string info = temp_dir () + "/" + c.media + ".info";
    RunResult w = run_describe ({ "--media-info", "-o", info, media (c.media) });
    ASSERT_EQ (w.status, 0) << show (w);
    std::string text = read_file (info);
    EXPECT_TRUE (contains (text, c.image ? "is-image=true" : "is-image=false")) << text;
    // The key must be written even when it has no value.
    EXPECT_TRUE (contains (text, "playback-error=\n")) << text;
    EXPECT_TRUE (contains (text, "[playback-tests]")) << text;

    RunResult same = run_describe ({ "--media-info", "--check", info, media (c.media) });
    EXPECT_EQ (same.status, 0) << show (same);

    // Only the recorded size is changed, to 1, so the check must name the old size followed by the
    // real one.
    std::string changed = std::regex_replace (text, std::regex ("file-size=\\d+"),
        "file-size=1");
    std::string other = write_file (temp_dir (), "changed.info", changed);
    RunResult differs = run_describe ({ "--media-info", "--discover-only", "--check", other,
        media (c.media) });
    EXPECT_EQ (differs.status, 18) << show (differs);
    EXPECT_TRUE (contains (differs.out, "File size changed: 1 -> ")) << show (differs);
  }

  // A key file that is not a usable media-info file is refused with status 1.
  std::string bad = write_file (temp_dir (), "bad.info", "[file-info]\nuri=x\n");
  RunResult refused = run_describe ({ "--media-info", "--check", bad, media ("wav") });
  EXPECT_EQ (refused.status, 1) << show (refused);
  EXPECT_TRUE (contains (refused.err, "as a media-info file (error: ")) << show (refused);
}

} // namespace

int
main (int argc, char **argv)
{
  // The environment is cleaned before GStreamer starts.
  clean_environment ();
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
