/* ranvik-1.0 end to end on real pipelines: no false alarm.
 *
 * GStreamer's own demuxers, parsers, decoders, encoders and bins (base,
 * good, bad, ugly and libav plug-ins) play media made here, through
 * playbin, playbin3 and hand-written chains, plainly and with seek, pause,
 * rate 2.0 and reverse scenarios. A report at warning level or above must
 * be a genuine fault of an element that the row lists, with the reason;
 * some rows also require a known fault to be caught.
 *
 * The runs are mostly waiting on the clock (the sinks sync), so the table
 * runs them on several threads at once, once for the whole program, and
 * each row then checks its own result. Under the sanitizers the table
 * runs one row in three, still covering every kind of row. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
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
  /* The row must show it: the monitors keep catching it. */
  bool required = false;
  /* Only reports whose details hold this text, when set. */
  const char *details = nullptr;
};

const Fault kAacparseLosesDiscont { "buffer::missing-discont",
  "aacparse pushes the first buffer after a flushing seek without the DISCONT its input had "
  "(always behind qtdemux, at times behind matroskademux)" };
const Fault kAacparseRepeatsCaps { "event::caps-duplicate",
  "aacparse sends its unchanged caps again, in a new event, once it has parsed a frame" };
const Fault kDurationShort { "query::position-superior-duration",
  "the duration the demuxer announces (estimated from the bitrate for MPEG-TS/PS, from the "
  "video track for this Matroska file) is shorter than the data" };
const Fault kFreshEosSeqnum { "event::eos-has-wrong-seqnum",
  "wavparse and tsdemux end the stream with a fresh sequence number after a flushing seek "
  "instead of the seek's" };

/* GStreamer's own warning: under load, urisourcebin and parsebin at times
 * push a segment ahead of the stream-start and caps of a pad they are
 * exposing, and GStreamer's core logs the misordering. Intermittent. */
const Fault kStickyMisordering { "g-log::warning",
  "urisourcebin/parsebin at times push a segment before the stream-start of a pad they "
  "expose (GStreamer logs the misordering; a race seen under load)",
  false, "Sticky event misordering" };

Fault
required (Fault fault)
{
  fault.required = true;
  return fault;
}

struct Row {
  std::string name;
  /* "" (plain run), "seek", "pause", "rate2" or "reverse". */
  std::string scenario;
  std::string pipeline;
  std::vector<Fault> faults;
};

const std::map<std::string, std::string> kScenarios = {
  { "seek", "seek, playback-time=1.0, start=2.0, flags=flush\n" },
  { "pause", "pause, playback-time=0.5, duration=0.5\n" },
  { "rate2", "seek, playback-time=0.5, rate=2.0, start=0.5, flags=flush\n" },
  { "reverse", "seek, playback-time=1.0, rate=-1.0, start=0.0, stop=1.5, flags=flush+accurate\n" },
};

/* The media: 3 s each, small frames, made once per program. */
struct Media {
  const char *name;
  const char *file;
  /* gst-launch-1.0 line making it in @DIR@. */
  std::string maker;
  /* Through qtdemux and aacparse. */
  bool qt_aac = false;
  /* Through aacparse in another container. */
  bool aac = false;
  bool duration_short = false;
  /* Ends a flushing seek with a fresh EOS sequence number. */
  bool fresh_eos = false;
  /* The demuxer plays backwards (wavparse and tsdemux refuse; playbin3
   * does not get mpegpsdemux's reverse playback going). */
  bool reverse = true;
  bool reverse3 = true;
};

const char *const kVideo = "videotestsrc num-buffers=75 ! "
                           "video/x-raw,width=160,height=120,framerate=25/1";
const char *const kAudio = "audiotestsrc num-buffers=130 ! audioconvert";

std::string
av (const char *video_enc, const char *mux, const char *audio_enc, const char *file)
{
  return std::string (kVideo) + " ! " + video_enc + " ! queue ! " + mux + " name=m ! filesink "
      "location=@DIR@/" + file + " " + kAudio + " ! " + audio_enc + " ! queue ! m.";
}

std::string
audio (const char *encoders, const char *file)
{
  return std::string (kAudio) + " ! " + encoders + " ! filesink location=@DIR@/" + file;
}

const std::vector<Media> &
media ()
{
  static const std::vector<Media> list = {
    { .name = "Ogg", .file = "av.ogg", .maker = av ("theoraenc", "oggmux", "vorbisenc", "av.ogg") },
    { .name = "WebM", .file = "av.webm",
        .maker = av ("vp8enc deadline=1 keyframe-max-dist=25", "webmmux", "opusenc", "av.webm") },
    { .name = "Matroska", .file = "av.mkv",
        .maker = av ("x264enc speed-preset=ultrafast key-int-max=25", "matroskamux", "avenc_aac",
            "av.mkv"),
        .aac = true, .duration_short = true },
    { .name = "Mp4", .file = "av.mp4",
        .maker = av ("x264enc speed-preset=ultrafast key-int-max=25", "mp4mux", "avenc_aac",
            "av.mp4"),
        .qt_aac = true },
    { .name = "Mov", .file = "v.mov", .maker = av ("jpegenc", "qtmux", "avenc_aac", "v.mov"),
        .qt_aac = true },
    { .name = "MpegTs", .file = "av.ts",
        .maker = av ("x264enc speed-preset=ultrafast key-int-max=25", "mpegtsmux",
            "lamemp3enc ! mpegaudioparse", "av.ts"),
        .duration_short = true, .fresh_eos = true, .reverse = false, .reverse3 = false },
    { .name = "MpegPs", .file = "av.mpg",
        .maker = av ("mpeg2enc ! mpegvideoparse", "mpegpsmux", "lamemp3enc ! mpegaudioparse",
            "av.mpg"),
        .duration_short = true, .reverse3 = false },
    { .name = "Avi", .file = "av.avi",
        .maker = av ("jpegenc", "avimux", "lamemp3enc ! mpegaudioparse", "av.avi") },
    { .name = "Flac", .file = "a.flac", .maker = audio ("flacenc", "a.flac") },
    { .name = "Wav", .file = "a.wav", .maker = audio ("wavenc", "a.wav"), .fresh_eos = true,
        .reverse = false, .reverse3 = false },
    { .name = "Mp3", .file = "a.mp3", .maker = audio ("lamemp3enc ! id3v2mux", "a.mp3") },
    { .name = "M4a", .file = "a.m4a", .maker = audio ("avenc_aac ! mp4mux", "a.m4a"),
        .qt_aac = true },
  };
  return list;
}

/* What a run of @m with @scenario may show. */
std::vector<Fault>
faults_of (const Media &m, const std::string &scenario)
{
  bool flushing_seek = scenario == "seek" || scenario == "rate2" || scenario == "reverse";
  std::vector<Fault> faults;
  if (m.qt_aac || m.aac)
    faults.push_back (kAacparseRepeatsCaps);
  if ((m.qt_aac || m.aac) && flushing_seek)
    faults.push_back (kAacparseLosesDiscont);
  if (m.duration_short)
    faults.push_back (kDurationShort);
  if (m.fresh_eos && flushing_seek)
    faults.push_back (kFreshEosSeqnum);
  return faults;
}

const char *const kSink = "fakesink sync=true";

std::vector<Row>
rows ()
{
  std::vector<Row> table;
  const std::string sinks = std::string (" video-sink=\"") + kSink + "\" audio-sink=\"" + kSink
      + "\"";

  for (const auto &m : media ()) {
    std::string uri = std::string ("uri=file://@DIR@/") + m.file;
    for (const char *scenario : { "", "seek", "pause", "rate2", "reverse" }) {
      if (std::string (scenario) == "reverse" && !m.reverse)
        continue;
      table.push_back ({ std::string ("Playbin") + m.name + (*scenario ? "_" : "") + scenario,
          scenario, "playbin " + uri + sinks, faults_of (m, scenario) });
    }
    for (const char *scenario : { "", "seek", "reverse" }) {
      if (std::string (scenario) == "reverse" && !m.reverse3)
        continue;
      auto faults = faults_of (m, scenario);
      faults.push_back (kStickyMisordering);
      table.push_back ({ std::string ("Playbin3") + m.name + (*scenario ? "_" : "") + scenario,
          scenario, "playbin3 " + uri + sinks, std::move (faults) });
    }
  }

  const std::string sink = kSink;
  const std::vector<Row> chains = {
    { "WavparsePullMode_seek", "seek", "filesrc location=@DIR@/a.wav ! wavparse ! " + sink,
        { required (kFreshEosSeqnum) } },
    { "FlacDecoder_seek", "seek",
        "filesrc location=@DIR@/a.flac ! flacparse ! flacdec ! audioconvert ! " + sink, {} },
    { "Id3AndMpg123_seek", "seek",
        "filesrc location=@DIR@/a.mp3 ! id3demux ! mpegaudioparse ! mpg123audiodec ! "
        "audioconvert ! " + sink, {} },
    { "Id3AndLibavMp3_reverse", "reverse",
        "filesrc location=@DIR@/a.mp3 ! id3demux ! mpegaudioparse ! avdec_mp3 ! audioconvert ! "
        + sink, {} },
    { "QtdemuxAac_seek", "seek",
        "filesrc location=@DIR@/a.m4a ! qtdemux ! aacparse ! avdec_aac ! audioconvert ! " + sink,
        { required (kAacparseLosesDiscont), kAacparseRepeatsCaps } },
    { "Oggdemux_rate2", "rate2",
        "filesrc location=@DIR@/av.ogg ! oggdemux name=d d. ! queue ! theoradec ! videoconvert ! "
        + sink + " d. ! queue ! vorbisdec ! audioconvert ! " + sink, {} },
    { "Oggdemux_reverse", "reverse",
        "filesrc location=@DIR@/av.ogg ! oggdemux name=d d. ! queue ! theoradec ! videoconvert ! "
        + sink + " d. ! queue ! vorbisdec ! audioconvert ! " + sink, {} },
    { "Matroskademux_seek", "seek",
        "filesrc location=@DIR@/av.webm ! matroskademux name=d d. ! queue ! vp8dec ! "
        "videoconvert ! " + sink + " d. ! queue ! opusdec ! audioconvert ! " + sink, {} },
    { "MatroskademuxH264Aac_pause", "pause",
        "filesrc location=@DIR@/av.mkv ! matroskademux name=d d. ! queue ! h264parse ! "
        "avdec_h264 ! videoconvert ! " + sink + " d. ! queue ! aacparse ! avdec_aac ! "
        "audioconvert ! " + sink, { kDurationShort, kAacparseRepeatsCaps } },
    { "Tsdemux_seek", "seek",
        "filesrc location=@DIR@/av.ts ! tsdemux name=d d. ! queue ! h264parse ! avdec_h264 ! "
        + sink + " d. ! queue ! mpegaudioparse ! mpg123audiodec ! " + sink,
        { required (kFreshEosSeqnum), kDurationShort } },
    { "Mpegpsdemux_pause", "pause",
        "filesrc location=@DIR@/av.mpg ! mpegpsdemux name=d d. ! queue ! mpegvideoparse ! "
        "mpeg2dec ! " + sink + " d. ! queue ! mpegaudioparse ! avdec_mp3 ! " + sink,
        { kDurationShort } },
    { "Avidemux_seek", "seek",
        "filesrc location=@DIR@/av.avi ! avidemux name=d d. ! queue ! jpegdec ! " + sink
        + " d. ! queue ! mpegaudioparse ! mpg123audiodec ! " + sink, {} },
    { "QtdemuxH264_reverse", "reverse",
        "filesrc location=@DIR@/av.mp4 ! qtdemux name=d d. ! queue ! h264parse ! avdec_h264 ! "
        + sink + " d. ! queue ! aacparse ! avdec_aac ! " + sink,
        { kAacparseLosesDiscont, kAacparseRepeatsCaps } },
    { "Uridecodebin_seek", "seek",
        "uridecodebin uri=file://@DIR@/av.mkv ! videoconvert ! " + sink,
        { kDurationShort, kAacparseRepeatsCaps } },
    { "Decodebin3_seek", "seek",
        "filesrc location=@DIR@/av.webm ! decodebin3 name=d d. ! queue ! " + sink + " d. ! queue ! "
        + sink, {} },
    /* Encoders that shift their segment and timestamps together. */
    { "X264enc", "",
        "videotestsrc num-buffers=90 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
        "videoconvert ! x264enc speed-preset=ultrafast ! h264parse ! matroskamux ! fakesink", {} },
    { "X265enc", "",
        "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
        "videoconvert ! x265enc speed-preset=ultrafast ! h265parse ! matroskamux ! fakesink", {} },
    { "LibavMpeg4Encoder", "",
        "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
        "avenc_mpeg4 ! mpeg4videoparse ! avimux ! fakesink", {} },
    { "LibavAacEncoder", "",
        "audiotestsrc num-buffers=100 ! audioconvert ! avenc_aac ! aacparse ! mp4mux ! fakesink",
        {} },
    { "Transcoding", "",
        "filesrc location=@DIR@/av.mp4 ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
        "avdec_h264 ! videoconvert ! x264enc speed-preset=ultrafast ! mpegtsmux name=m ! fakesink "
        "d.audio_0 ! queue ! aacparse ! avdec_aac ! audioconvert ! lamemp3enc ! mpegaudioparse ! "
        "m.", { kAacparseRepeatsCaps } },
  };
  table.insert (table.end (), chains.begin (), chains.end ());

  if (kSanitized) {
    std::vector<Row> some;
    for (size_t i = 0; i < table.size (); i += 3)
      some.push_back (table[i]);
    table = some;
  }
  return table;
}

/* ------------------------------------------------------------------------
 * Running the whole table */

struct Table {
  std::string dir;
  std::vector<Row> rows;
  std::vector<ServedRun> runs;
  std::string media_errors;
};

std::string
replace_dir (std::string text, const std::string &dir)
{
  const std::string key = "@DIR@";
  for (size_t pos; (pos = text.find (key)) != std::string::npos;)
    text.replace (pos, key.size (), dir);
  return text;
}

/* Makes the media, then runs every row, several at a time. */
const Table &
table ()
{
  static Table t = [] {
    Table t;
    t.dir = temp_dir ();
    for (auto &[name, text] : kScenarios)
      write_file (t.dir, name + ".scenario", text);
    for (const auto &m : media ()) {
      /* gst-launch-1.0 wants the line word by word; the makers quote nothing. */
      std::vector<std::string> argv = { "gst-launch-1.0", "-q" };
      gchar **words = g_strsplit (replace_dir (m.maker, t.dir).c_str (), " ", -1);
      for (gchar **w = words; *w; w++)
        if (**w)
          argv.push_back (*w);
      g_strfreev (words);
      auto r = run_command (argv, {}, 60);
      if (r.status != 0 || r.signaled)
        t.media_errors += std::string ("could not make ") + m.file + ":\n" + r.err + "\n";
    }

    t.rows = rows ();
    t.runs.resize (t.rows.size ());
    std::atomic<size_t> next { 0 };
    auto worker = [&] {
      for (size_t i; (i = next++) < t.rows.size ();) {
        const Row &row = t.rows[i];
        std::vector<std::string> args;
        if (!row.scenario.empty ())
          args = { "--set-scenario", t.dir + "/" + row.scenario + ".scenario" };
        args.push_back (replace_dir (row.pipeline, t.dir));
        t.runs[i] = run_served (args, {}, kSanitized ? 180 : 60);
      }
    };
    /* Mostly waiting on the clock: more runs than cores. */
    unsigned n_threads = kSanitized ? 3 : 8;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n_threads; i++)
      threads.emplace_back (worker);
    for (auto &thread : threads)
      thread.join ();
    return t;
  }();
  return t;
}

class RealPipeline : public ::testing::TestWithParam<size_t> {};

TEST_P (RealPipeline, ReportsOnlyGenuineFaultsOfItsElements)
{
  const Table &t = table ();
  ASSERT_TRUE (t.media_errors.empty ()) << t.media_errors;
  ASSERT_LT (GetParam (), t.rows.size ());
  const Row &row = t.rows[GetParam ()];
  const ServedRun &run = t.runs[GetParam ()];
  SCOPED_TRACE (row.pipeline + (row.scenario.empty () ? "" : " with " + row.scenario));

  ASSERT_FALSE (run.result.signaled) << describe (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);

  for (const auto &report : run.reports) {
    if (report.level != "critical" && report.level != "warning")
      continue;
    bool listed = std::any_of (row.faults.begin (), row.faults.end (),
        [&] (const Fault &f) {
          return report.issue_id == f.issue_id
              && (!f.details || report.details.find (f.details) != std::string::npos);
        });
    EXPECT_TRUE (listed) << "false alarm " << report.issue_id << " on " << report.detected_on
                         << ": " << report.details << "\n" << describe (run);
  }
  for (const auto &fault : row.faults) {
    if (!fault.required)
      continue;
    bool seen = std::any_of (run.reports.begin (), run.reports.end (),
        [&] (const Report &r) { return r.issue_id == fault.issue_id; });
    EXPECT_TRUE (seen) << "missed " << fault.issue_id << " (" << fault.reason << ")\n"
                       << describe (run);
  }
}

INSTANTIATE_TEST_SUITE_P (Checks, RealPipeline, ::testing::Range<size_t> (0, rows ().size ()),
    [] (const auto &info) { return rows ()[info.param].name; });

} // namespace
