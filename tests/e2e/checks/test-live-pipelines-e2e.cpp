/* ranvik-1.0 end to end on live and network pipelines: no false alarm.
 *
 * What users stream, on 127.0.0.1: progressive MP4 and WebM and an HLS
 * stream (made here with hlssink) served over HTTP with byte ranges,
 * through playbin, playbin3 and hand-written souphttpsrc/hlsdemux chains,
 * plainly and with seek and pause; RTP Opus and H.264 sent and received
 * over UDP in one pipeline, with and without packets lost on the way;
 * live sources into compositor, audiomixer, a tee with a leaky queue and
 * mpegtsmux; transcoders into mp4mux, webmmux, oggmux and matroskamux.
 * A report at warning level or above must be a genuine fault of an element
 * that the row lists, with the reason.
 *
 * Live rows run on the clock and end with an end of stream sent by a
 * scenario; the table runs its rows several at a time, once for the whole
 * program, and each row then checks its own result. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <thread>

#include "served-run.h"

using namespace ranvik_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

/* A fault of a real element that a row may show. */
struct Fault {
  const char *issue_id;
  const char *reason;
  /* Only reports whose details hold this text, when set. */
  const char *details = nullptr;
};

const Fault kAacparseRepeatsCaps { "event::caps-duplicate",
  "aacparse sends its unchanged caps again, in a new event, once it has parsed a frame" };
const Fault kAacparseLosesDiscont { "buffer::missing-discont",
  "aacparse pushes the first buffer after a flushing seek without the DISCONT its input had" };
const Fault kPlaylistShort { "query::position-superior-duration",
  "the duration of the HLS playlist (the sum of the segment durations hlssink writes, the "
  "last one up to its last frame's start) is shorter than the data it lists" };
/* GStreamer's own warning, intermittent under load (see the real-pipeline
 * table). */
const Fault kStickyMisordering { "g-log::warning",
  "urisourcebin/parsebin at times push a segment before the stream-start of a pad they "
  "expose (GStreamer logs the misordering; a race seen under load)",
  "Sticky event misordering" };
const Fault kParserLosesTimestamps { "buffer::timestamp-out-of-received-range",
  "after a pause, h264parse may push the frames the jitter buffer held with neither PTS nor "
  "DTS; the decoder then guesses times past its input (the report names the parser)",
  "without timestamps, last pushed by h264parse" };

struct Row {
  std::string name;
  /* "" (plain run) or the name of a scenario of kScenarios. */
  std::string scenario;
  /* @URI@: the HTTP server's root; @DIR@: the media directory; @PORT@: a
   * free UDP port of 127.0.0.1. */
  std::string pipeline;
  std::vector<Fault> faults;
};

/* Live pipelines never end by themselves: "eos" ends them. */
const std::map<std::string, std::string> kScenarios = {
  { "seek", "seek, playback-time=1.0, start=2.0, flags=flush\n" },
  { "pause", "pause, playback-time=0.5, duration=0.5\n" },
  { "eos", "eos, playback-time=2.5\n" },
  { "pause-eos", "pause, playback-time=0.5, duration=0.5\neos, playback-time=2.5\n" },
};

const char *const kVideo = "video/x-raw,width=160,height=120,framerate=25/1";

/* gst-launch-1.0 lines making the media, 3 s each, in @DIR@. */
std::vector<std::string>
makers ()
{
  const std::string video = std::string ("videotestsrc num-buffers=75 ! ") + kVideo;
  const std::string audio = "audiotestsrc num-buffers=130 ! audioconvert";
  const std::string h264 = "x264enc speed-preset=ultrafast key-int-max=25";
  return {
    video + " ! " + h264 + " ! queue ! mp4mux name=m ! filesink location=@DIR@/prog.mp4 "
        + audio + " ! avenc_aac ! queue ! m.",
    video + " ! vp8enc deadline=1 keyframe-max-dist=25 ! queue ! webmmux name=m ! filesink "
        "location=@DIR@/prog.webm " + audio + " ! opusenc ! queue ! m.",
    /* hlssink ends its playlist when the stream ends: a VOD playlist.
     * (hlssink2 behind x264enc now and then stalls in GStreamer itself
     * on a loaded machine while it muxes audio and video.) */
    video + " ! " + h264 + " ! h264parse ! queue ! mpegtsmux name=m ! hlssink "
        "target-duration=1 playlist-length=0 max-files=0 location=@DIR@/hls/seg%05d.ts "
        "playlist-location=@DIR@/hls/playlist.m3u8 " + audio + " ! avenc_aac ! aacparse ! "
        "queue ! m.",
  };
}

const char *const kSink = "fakesink sync=true";

std::vector<Row>
rows ()
{
  const std::string sink = kSink;
  const std::string sinks = std::string (" video-sink=\"") + kSink + "\" audio-sink=\"" + kSink
      + "\"";
  const std::string mp4 = "uri=@URI@/prog.mp4";
  const std::string webm = "uri=@URI@/prog.webm";
  const std::string hls = "uri=@URI@/hls/playlist.m3u8";

  /* Sender and receiver in one pipeline; the sender must not wait for a
   * preroll that a live pipeline never makes. */
  const std::string opus_caps =
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96";
  const std::string h264_caps =
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96";
  const std::string udp_out = "udpsink host=127.0.0.1 port=@PORT@ async=false";
  const std::string opus_send = "audiotestsrc is-live=true ! audioconvert ! opusenc ! rtpopuspay";
  const std::string h264_send = std::string ("videotestsrc is-live=true ! ") + kVideo
      + " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
        "rtph264pay config-interval=-1";
  const std::string lossy = " ! identity drop-probability=0.1 ! ";
  auto opus_receive = [&] (const char *jitterbuffer, const char *decoder) {
    return " udpsrc port=@PORT@ caps=" + opus_caps + " ! " + jitterbuffer + " ! rtpopusdepay ! "
        + decoder + " ! audioconvert ! " + sink;
  };
  auto h264_receive = [&] (const char *jitterbuffer) {
    return " udpsrc port=@PORT@ caps=" + h264_caps + " ! " + jitterbuffer
        + " ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! " + sink;
  };
  const char *jitterbuffer = "rtpjitterbuffer latency=100";
  const char *lost_jitterbuffer = "rtpjitterbuffer do-lost=true latency=100";

  std::vector<Row> table = {
    /* Progressive download and HLS over HTTP */
    { "PlaybinHttpMp4", "", "playbin " + mp4 + sinks, { kAacparseRepeatsCaps } },
    { "PlaybinHttpMp4_seek", "seek", "playbin " + mp4 + sinks,
        { kAacparseRepeatsCaps, kAacparseLosesDiscont } },
    { "PlaybinHttpWebm", "", "playbin " + webm + sinks, {} },
    { "PlaybinHttpWebm_seek", "seek", "playbin " + webm + sinks, {} },
    { "PlaybinHttpWebm_pause", "pause", "playbin " + webm + sinks, {} },
    { "Playbin3HttpWebm_pause", "pause", "playbin3 " + webm + sinks, { kStickyMisordering } },
    { "Playbin3HttpMp4_seek", "seek", "playbin3 " + mp4 + sinks,
        { kAacparseRepeatsCaps, kAacparseLosesDiscont, kStickyMisordering } },
    { "SouphttpsrcMatroskademux_seek", "seek",
        "souphttpsrc location=@URI@/prog.webm ! matroskademux name=d d. ! queue ! vp8dec ! "
        "videoconvert ! " + sink + " d. ! queue ! opusdec ! audioconvert ! " + sink, {} },
    { "SouphttpsrcQtdemux_seek", "seek",
        "souphttpsrc location=@URI@/prog.mp4 ! qtdemux name=d d. ! queue ! h264parse ! "
        "avdec_h264 ! " + sink + " d. ! queue ! aacparse ! avdec_aac ! " + sink,
        { kAacparseRepeatsCaps, kAacparseLosesDiscont } },
    { "PlaybinHls", "", "playbin " + hls + sinks, { kPlaylistShort } },
    { "PlaybinHls_seek", "seek", "playbin " + hls + sinks, { kPlaylistShort } },
    { "Playbin3Hls", "", "playbin3 " + hls + sinks, { kPlaylistShort, kStickyMisordering } },
    { "Hlsdemux", "",
        "souphttpsrc location=@URI@/hls/playlist.m3u8 ! hlsdemux ! tsdemux name=d d. ! queue ! "
        "h264parse ! avdec_h264 ! " + sink + " d. ! queue ! aacparse ! avdec_aac ! " + sink,
        { kPlaylistShort, kAacparseRepeatsCaps } },

    /* RTP over UDP */
    { "RtpOpus", "eos", opus_send + " ! " + udp_out + opus_receive (jitterbuffer, "opusdec"),
        {} },
    { "RtpOpusLost", "eos",
        opus_send + lossy + udp_out + opus_receive (lost_jitterbuffer, "opusdec plc=true"), {} },
    { "RtpH264", "eos", h264_send + " ! " + udp_out + h264_receive (jitterbuffer), {} },
    { "RtpH264Lost", "eos", h264_send + lossy + udp_out + h264_receive (lost_jitterbuffer), {} },
    { "RtpH264_pause", "pause-eos", h264_send + " ! " + udp_out + h264_receive (jitterbuffer),
        { kParserLosesTimestamps } },
    /* Depayloaders set their segment's position; the jitter buffer's
     * packet-lost events come out as gaps, and the decoder conceals them. */
    { "JitterbufferOpus", "",
        "audiotestsrc is-live=true num-buffers=100 ! audioconvert ! opusenc ! rtpopuspay ! "
        "rtpjitterbuffer latency=100 ! rtpopusdepay ! opusdec ! " + sink, {} },
    { "JitterbufferOpusLost", "",
        "audiotestsrc is-live=true num-buffers=100 ! audioconvert ! opusenc ! rtpopuspay ! "
        "identity drop-probability=0.1 ! rtpjitterbuffer do-lost=true latency=100 ! "
        "rtpopusdepay ! opusdec plc=true ! " + sink, {} },

    /* Live mixing */
    { "LiveCompositor", "eos",
        std::string ("videotestsrc is-live=true ! ") + kVideo + " ! compositor name=c ! " + sink
        + " videotestsrc is-live=true pattern=ball ! " + kVideo + " ! c.", {} },
    { "LiveAudiomixer", "eos",
        "audiotestsrc is-live=true ! audiomixer name=m ! " + sink
        + " audiotestsrc is-live=true freq=880 ! m.", {} },
    { "LiveTeeLeakyQueue", "eos",
        std::string ("videotestsrc is-live=true ! ") + kVideo + " ! tee name=t t. ! queue "
        "leaky=downstream max-size-buffers=2 ! " + sink + " t. ! queue ! videoconvert ! " + sink,
        {} },
    { "LiveMpegtsmux_pause", "pause-eos",
        std::string ("videotestsrc is-live=true ! ") + kVideo + " ! x264enc tune=zerolatency "
        "speed-preset=ultrafast ! h264parse ! mpegtsmux name=m ! " + sink
        + " audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse ! m.", {} },

    /* Transcoders: the encoders shift their segment and timestamps
     * together; the events they forward keep their deadlines. */
    { "X264encFromFile", "",
        "uridecodebin uri=file://@DIR@/prog.webm ! queue ! videoconvert ! "
        "x264enc speed-preset=ultrafast ! fakesink", {} },
    { "TranscodeWebmToMp4", "",
        "uridecodebin " + webm + " name=d d. ! queue ! videoconvert ! "
        "x264enc speed-preset=ultrafast ! h264parse ! queue ! mp4mux name=m ! fakesink d. ! "
        "queue ! audioconvert ! audioresample ! avenc_aac ! queue ! m.", {} },
    { "TranscodeMp4ToWebm", "",
        "souphttpsrc location=@URI@/prog.mp4 ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
        "avdec_h264 ! videoconvert ! vp8enc deadline=1 ! queue ! webmmux name=m ! fakesink "
        "d.audio_0 ! queue ! aacparse ! avdec_aac ! audioconvert ! audioresample ! opusenc ! "
        "queue ! m.", { kAacparseRepeatsCaps } },
    { "TranscodeWebmToOgg", "",
        "uridecodebin " + webm + " name=d d. ! queue ! videoconvert ! theoraenc ! queue ! "
        "oggmux name=m ! fakesink d. ! queue ! audioconvert ! vorbisenc ! queue ! m.", {} },
    { "TranscodeHlsToMatroska", "",
        "uridecodebin " + hls + " name=d d. ! queue ! videoconvert ! "
        "x264enc speed-preset=ultrafast ! queue ! matroskamux name=m ! fakesink d. ! queue ! "
        "audioconvert ! audioresample ! opusenc ! queue ! m.", { kPlaylistShort } },
  };
  return table;
}

/* ------------------------------------------------------------------------
 * The HTTP server and UDP ports */

/* tests/e2e/checks/range-server.py serving @dir until destroyed. */
class RangeServer {
public:
  explicit RangeServer (const std::string &dir)
  {
    std::string script = srcdir () + "/e2e/checks/range-server.py";
    GError *error = nullptr;
    process_ = g_subprocess_new (static_cast<GSubprocessFlags> (G_SUBPROCESS_FLAGS_STDIN_PIPE
                                     | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
        &error, "python3", script.c_str (), dir.c_str (), nullptr);
    if (!process_) {
      error_ = error->message;
      g_error_free (error);
      return;
    }
    g_autoptr (GDataInputStream) lines = g_data_input_stream_new (
        g_subprocess_get_stdout_pipe (process_));
    g_autofree gchar *line = g_data_input_stream_read_line (lines, nullptr, nullptr, nullptr);
    if (line && g_str_has_prefix (line, "PORT: "))
      uri_ = std::string ("http://127.0.0.1:") + (line + 6);
    else
      error_ = "the HTTP server did not start";
  }

  ~RangeServer ()
  {
    if (!process_)
      return;
    /* It ends when its standard input closes. */
    g_output_stream_close (g_subprocess_get_stdin_pipe (process_), nullptr, nullptr);
    g_subprocess_wait (process_, nullptr, nullptr);
    g_object_unref (process_);
  }

  const std::string &uri () const { return uri_; }
  const std::string &error () const { return error_; }

private:
  GSubprocess *process_ = nullptr;
  std::string uri_;
  std::string error_;
};

/* A UDP port of 127.0.0.1 free right now (the kernel hands out another
 * one next time). */
std::string
free_udp_port ()
{
  int fd = socket (AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0
      || getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length) != 0) {
    if (fd >= 0)
      close (fd);
    return "0";
  }
  close (fd);
  return std::to_string (ntohs (address.sin_port));
}

/* ------------------------------------------------------------------------
 * Running the whole table */

struct Table {
  std::string dir;
  std::vector<Row> rows;
  std::vector<ServedRun> runs;
  std::string errors;
};

std::string
replace_all (std::string text, const std::string &key, const std::string &value)
{
  for (size_t pos = 0; (pos = text.find (key, pos)) != std::string::npos; pos += value.size ())
    text.replace (pos, key.size (), value);
  return text;
}

/* Makes the media, serves it, then runs every row, several at a time. */
const Table &
table ()
{
  static Table t = [] {
    Table t;
    t.dir = temp_dir ();
    g_mkdir_with_parents ((t.dir + "/hls").c_str (), 0755);
    for (auto &[name, text] : kScenarios)
      write_file (t.dir, name + ".scenario", text);
    for (const auto &maker : makers ()) {
      /* gst-launch-1.0 wants the line word by word; the makers quote nothing. */
      std::vector<std::string> argv = { "gst-launch-1.0", "-q" };
      gchar **words = g_strsplit (replace_all (maker, "@DIR@", t.dir).c_str (), " ", -1);
      for (gchar **w = words; *w; w++)
        if (**w)
          argv.push_back (*w);
      g_strfreev (words);
      /* A maker that stalls in GStreamer itself is stopped and run again
       * rather than failing every row. */
      RunResult r;
      for (int attempt = 0; attempt < 3; attempt++) {
        r = run_command (argv, {}, 30);
        if (r.status == 0 && !r.signaled)
          break;
      }
      if (r.status != 0 || r.signaled)
        t.errors += "could not run " + maker + " (" + describe (r) + ")\n";
    }

    RangeServer server (t.dir);
    if (!server.error ().empty ()) {
      t.errors += server.error () + "\n";
      return t;
    }

    t.rows = rows ();
    std::vector<std::vector<std::string>> args (t.rows.size ());
    for (size_t i = 0; i < t.rows.size (); i++) {
      const Row &row = t.rows[i];
      if (!row.scenario.empty ())
        args[i] = { "--set-scenario", t.dir + "/" + row.scenario + ".scenario" };
      std::string pipeline = replace_all (row.pipeline, "@URI@", server.uri ());
      pipeline = replace_all (pipeline, "@DIR@", t.dir);
      args[i].push_back (replace_all (pipeline, "@PORT@", free_udp_port ()));
    }

    t.runs.resize (t.rows.size ());
    std::atomic<size_t> next { 0 };
    auto worker = [&] {
      for (size_t i; (i = next++) < t.rows.size ();)
        t.runs[i] = run_served (args[i], {}, kSanitized ? 180 : 60);
    };
    /* Mostly waiting on the clock: more runs than cores. */
    unsigned n_threads = kSanitized ? 3 : 6;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n_threads; i++)
      threads.emplace_back (worker);
    for (auto &thread : threads)
      thread.join ();
    return t;
  }();
  return t;
}

/* The furthest position the program printed while it ran. */
GstClockTime
furthest_position (const std::string &out)
{
  const std::string key = "<position: ";
  GstClockTime furthest = 0;
  for (size_t pos = 0; (pos = out.find (key, pos)) != std::string::npos; pos += key.size ()) {
    guint h, m, s, ns;
    if (sscanf (out.c_str () + pos + key.size (), "%u:%u:%u.%u", &h, &m, &s, &ns) == 4)
      furthest = std::max<GstClockTime> (furthest, ((h * 60 + m) * 60 + s) * GST_SECOND + ns);
  }
  return furthest;
}

class LivePipeline : public ::testing::TestWithParam<size_t> {};

TEST_P (LivePipeline, ReportsOnlyGenuineFaultsOfItsElements)
{
  const Table &t = table ();
  ASSERT_TRUE (t.errors.empty ()) << t.errors;
  ASSERT_LT (GetParam (), t.rows.size ());
  const Row &row = t.rows[GetParam ()];
  const ServedRun &run = t.runs[GetParam ()];
  SCOPED_TRACE (row.pipeline + (row.scenario.empty () ? "" : " with " + row.scenario));

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);
  /* A run that never played would show nothing either: those on the
   * clock must have played a second at least. */
  if (row.pipeline.find ("sync=true") != std::string::npos) {
    EXPECT_GE (furthest_position (run.result.out), GST_SECOND)
        << "the pipeline did not play\n" << describe (run);
  }

  for (const auto &report : run.reports) {
    if (report.level != "critical" && report.level != "warning")
      continue;
    bool listed = std::any_of (row.faults.begin (), row.faults.end (), [&] (const Fault &f) {
      return report.issue_id == f.issue_id
          && (!f.details || report.details.find (f.details) != std::string::npos);
    });
    EXPECT_TRUE (listed) << "false alarm " << report.issue_id << " on " << report.detected_on
                         << ": " << report.details << "\n" << describe (run);
  }
}

INSTANTIATE_TEST_SUITE_P (Checks, LivePipeline, ::testing::Range<size_t> (0, rows ().size ()),
    [] (const auto &info) { return rows ()[info.param].name; });

} // namespace
