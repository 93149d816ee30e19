/* The text of flow-recording lines for what a pipeline run does not easily
 * produce on demand: metas, reverse and byte segments, segment flags,
 * upstream events, content ids across a run. */
#include <gtest/gtest.h>

#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>
#include <vector>

#include "ranvikflow-private.h"

namespace {

// Takes ownership of a g_malloc'd string, copies it and frees it. A null result becomes "<null>",
// which lets the event tests compare "nothing printed" as text.
std::string
take (gchar *text)
{
  std::string s = text ? text : "<null>";
  g_free (text);
  return s;
}

// A null text stays null, which the formatters take as "no list". The caller frees any structure
// returned.
GstStructure *
parse (const char *text)
{
  return text ? gst_structure_from_string (text, nullptr) : nullptr;
}

// Copies @bytes into new memory. @flags are set on top of whatever flags the new buffer already
// carries.
GstBuffer *
timed_buffer (const std::string &bytes, GstClockTime pts, GstClockTime dts, GstClockTime dur,
    guint flags = 0)
{
  GstBuffer *buffer = gst_buffer_new_memdup (bytes.data (), bytes.size ());
  GST_BUFFER_PTS (buffer) = pts;
  GST_BUFFER_DTS (buffer) = dts;
  GST_BUFFER_DURATION (buffer) = dur;
  GST_BUFFER_FLAG_SET (buffer, flags);
  return buffer;
}

TEST (FlowFormatting, Buffers)
{
  // @checksum holds a RANVIK_FLOW_CHECKSUM_TYPE value. @logged and @ignored are structure texts
  // whose "buffer" field lists the parts to keep or drop, and null means no list.
  struct Case {
    const char *what;
    GstClockTime pts, dts, dur;
    guint flags;
    gint checksum;
    const char *logged;
    const char *ignored;
    const char *text;
  };
  const GstClockTime ms = GST_MSECOND;
  const GstClockTime none = GST_CLOCK_TIME_NONE;
  // Fields left unset are omitted, so a buffer with nothing set formats as an empty string, not
  // null. 3723 s + 5 ns is 1 h 2 min 3 s and 5 ns, printed as 1:02:03.000000005. Flags print in
  // ascending flag value, whatever order they were ORed in. With a logged list, only the listed
  // parts and the checksum appear, even though the ignored list names pts. The raw-hex content
  // lists the three input bytes one by one.
  const std::vector<Case> cases = {
    { "timestamps and flag", 0, 0, 40 * ms, GST_BUFFER_FLAG_DISCONT, RANVIK_FLOW_CHECKSUM_TYPE_NONE,
      nullptr, nullptr,
      "dts=0:00:00.000000000, pts=0:00:00.000000000, dur=0:00:00.040000000, flags=discont" },
    { "nothing set", none, none, none, 0, RANVIK_FLOW_CHECKSUM_TYPE_NONE, nullptr, nullptr, "" },
    { "hours are not padded", 3723 * GST_SECOND + 5, none, none, 0, RANVIK_FLOW_CHECKSUM_TYPE_NONE,
      nullptr, nullptr, "pts=1:02:03.000000005" },
    { "several flags in class order", 0, none, none,
      GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_DISCONT | GST_BUFFER_FLAG_HEADER,
      RANVIK_FLOW_CHECKSUM_TYPE_NONE, nullptr, nullptr,
      "pts=0:00:00.000000000, flags=discont header delta-unit" },
    { "logged list", 0, 0, 40 * ms, GST_BUFFER_FLAG_DISCONT, RANVIK_FLOW_CHECKSUM_TYPE_MD5,
      "logged, buffer={ pts, flags }", "ignored, buffer={pts}",
      "checksum=900150983cd24fb0d6963f7d28e17f72, pts=0:00:00.000000000, flags=discont" },
    { "ignored list", 0, 0, 40 * ms, GST_BUFFER_FLAG_DISCONT, RANVIK_FLOW_CHECKSUM_TYPE_RAW_HEX,
      nullptr, "ignored, buffer={ dts, flags }",
      "content=0x61 0x62 0x63, pts=0:00:00.000000000, dur=0:00:00.040000000" },
    { "lists for other types do not apply", 0, none, none, 0, RANVIK_FLOW_CHECKSUM_TYPE_NONE,
      "logged, caps={pts}", "ignored, segment={pts}", "pts=0:00:00.000000000" },
  };
  // Every case formats a fresh "abc" buffer. Its parsed lists are freed after formatting, and
  // c.what labels a failing case.
  for (const auto &c : cases) {
    GstBuffer *buffer = timed_buffer ("abc", c.pts, c.dts, c.dur, c.flags);
    GstStructure *logged = parse (c.logged);
    GstStructure *ignored = parse (c.ignored);
    EXPECT_EQ (take (ranvik_flow_format_buffer (buffer, c.checksum, logged, ignored)), c.text) << c.what;
    if (logged)
      gst_structure_free (logged);
    if (ignored)
      gst_structure_free (ignored);
    gst_buffer_unref (buffer);
  }
}

TEST (FlowFormatting, ContentIdsCountDistinctContents)
{
  std::vector<std::string> ids;
  // The ids number each distinct content from 0 in the order first seen: "first" gets 0, "second"
  // 1, "third" 2. A content that repeats gets back its earlier number.
  for (const char *bytes : { "first", "first", "second", "first", "third", "second" }) {
    GstBuffer *buffer = timed_buffer (bytes, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
        GST_CLOCK_TIME_NONE);
    ids.push_back (take (ranvik_flow_format_buffer (buffer, RANVIK_FLOW_CHECKSUM_TYPE_AS_ID,
        nullptr, nullptr)));
    gst_buffer_unref (buffer);
  }
  EXPECT_EQ (ids, (std::vector<std::string> { "content-id=0", "content-id=0", "content-id=1",
                      "content-id=0", "content-id=2", "content-id=1" }));
}

TEST (FlowFormatting, Metas)
{
  // The buffer holds 4 bytes, enough for both the 1-sample stereo S16 audio meta and the 2×2 GRAY8
  // video meta added below.
  GstBuffer *buffer = timed_buffer ("abcd", 0, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE);
  gst_buffer_add_video_region_of_interest_meta (buffer, "face", 1, 2, 3, 4);

  // The parent-buffer meta holds its own reference to @parent, so the local one is dropped
  // straight away.
  GstBuffer *parent = gst_buffer_new ();
  gst_buffer_add_parent_buffer_meta (buffer, parent);
  gst_buffer_unref (parent);

  GstAudioInfo info;
  GstAudioChannelPosition positions[] = { GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT };
  // Two channels of 16-bit samples give bpf=4, as the expected text shows.
  gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16LE, 48000, 2, positions);
  // The layout is set after gst_audio_info_set_format, which would otherwise fill in the default
  // layout, so the meta records non-interleaved.
  info.layout = GST_AUDIO_LAYOUT_NON_INTERLEAVED;
  gst_buffer_add_audio_meta (buffer, &info, 1, nullptr);

  gst_buffer_add_video_meta (buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_GRAY8, 2, 2);

  // The parent-buffer meta does not appear in the text. The video meta shows only its API name,
  // while the region-of-interest and audio metas list their fields.
  EXPECT_EQ (take (ranvik_flow_format_buffer (buffer, RANVIK_FLOW_CHECKSUM_TYPE_NONE, nullptr,
                nullptr)),
      "pts=0:00:00.000000000, meta=GstVideoRegionOfInterestMeta[x=1, y=2, width=3, height=4], "
      "GstAudioMeta[format=S16LE, layout=non-interleaved, rate=48000, bpf=4, flags=, channels=2, "
      "position=[front-left, front-right]], GstVideoMetaAPI");

  // Naming "meta" in the ignored list drops the whole meta part, leaving only pts.
  GstStructure *ignored = gst_structure_from_string ("ignored, buffer={meta}", nullptr);
  EXPECT_EQ (take (ranvik_flow_format_buffer (buffer, RANVIK_FLOW_CHECKSUM_TYPE_NONE, nullptr,
                ignored)),
      "pts=0:00:00.000000000");
  gst_structure_free (ignored);
  gst_buffer_unref (buffer);

  /* A parent-buffer meta alone is no meta part. */
  GstBuffer *child = gst_buffer_new ();
  // A parent for @child alone; the second reference is released after formatting.
  GstBuffer *other = gst_buffer_new ();
  gst_buffer_add_parent_buffer_meta (child, other);
  EXPECT_EQ (take (ranvik_flow_format_buffer (child, RANVIK_FLOW_CHECKSUM_TYPE_NONE, nullptr,
                nullptr)),
      "");
  gst_buffer_unref (other);
  gst_buffer_unref (child);
}

TEST (FlowFormatting, Segments)
{
  // @logged and @ignored are the field names to keep or drop. They are turned into null-terminated
  // string arrays before the call.
  struct Case {
    const char *what;
    GstFormat format;
    gdouble rate;
    gdouble applied_rate;
    guint flags;
    guint64 start, stop, duration;
    std::vector<const char *> logged;
    std::vector<const char *> ignored;
    const char *text;
  };
  const guint64 none = GST_CLOCK_TIME_NONE;
  // RESET and SEGMENT combine to 0x01 | 0x08 = 0x09. Rates print only when they differ from 1.0,
  // except that a logged start/stop list still keeps both rates. Ignoring start has no effect once
  // start is logged. BYTES segments print plain numbers instead of times.
  const std::vector<Case> cases = {
    { "plain", GST_FORMAT_TIME, 1.0, 1.0, 0, 0, none, none, {}, {},
      "format=TIME, start=0:00:00.000000000, offset=0:00:00.000000000, stop=none, "
      "time=0:00:00.000000000, base=0:00:00.000000000, position=0:00:00.000000000" },
    { "reverse", GST_FORMAT_TIME, -1.0, 1.0, 0, 0, GST_SECOND, none, {}, {},
      "format=TIME, start=0:00:00.000000000, offset=0:00:00.000000000, stop=0:00:01.000000000, "
      "rate=-1.000000, time=0:00:00.000000000, base=0:00:00.000000000, "
      "position=0:00:01.000000000" },
    { "logged start and stop keep rates", GST_FORMAT_TIME, 2.0, 0.5, GST_SEGMENT_FLAG_RESET, 0,
      none, none, { "start", "stop" }, { "start" },
      "start=0:00:00.000000000, stop=none, rate=2.000000, applied_rate=0.500000" },
    { "flags and duration", GST_FORMAT_TIME, 1.0, 1.0,
      GST_SEGMENT_FLAG_RESET | GST_SEGMENT_FLAG_SEGMENT, 0, none, 5 * GST_SECOND, {},
      { "offset", "time", "base", "position" },
      "format=TIME, start=0:00:00.000000000, stop=none, flags=0x09, duration=0:00:05.000000000" },
    { "logged flags only", GST_FORMAT_TIME, 1.0, 1.0, GST_SEGMENT_FLAG_RESET, 0, none, none,
      { "flags" }, {}, "flags=0x01" },
    { "bytes are numbers", GST_FORMAT_BYTES, 1.0, 1.0, 0, 100, 4096, none, {},
      { "offset", "base" },
      "format=BYTES, start=100, stop=4096, time=100, position=100" },
  };
  for (const auto &c : cases) {
    GstSegment segment;
    gst_segment_init (&segment, c.format);
    segment.rate = c.rate;
    segment.applied_rate = c.applied_rate;
    segment.flags = static_cast<GstSegmentFlags> (c.flags);
    segment.start = c.start;
    // time is set equal to start, which is why the bytes case prints time=100.
    segment.time = c.start;
    // With a negative rate the position starts at stop, which the reverse case expects as
    // position=0:00:01.
    segment.position = c.rate < 0 ? c.stop : c.start;
    segment.stop = c.stop;
    segment.duration = c.duration;
    std::vector<const char *> logged = c.logged;
    std::vector<const char *> ignored = c.ignored;
    // The formatter reads the lists up to a terminating null. An empty list is passed as null
    // instead of as an array holding only the null.
    logged.push_back (nullptr);
    ignored.push_back (nullptr);
    EXPECT_EQ (take (ranvik_flow_format_segment (&segment,
                  c.logged.empty () ? nullptr : const_cast<gchar **> (logged.data ()),
                  c.ignored.empty () ? nullptr : const_cast<gchar **> (ignored.data ()))),
        c.text) << c.what;
  }
}

TEST (FlowFormatting, EventTypesAndFields)
{
  // seek is an upstream event, while eos and the custom event flow downstream.
  GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
      GST_SEEK_TYPE_SET, GST_SECOND, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  GstEvent *eos = gst_event_new_eos ();
  GstEvent *custom = gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM,
      gst_structure_new ("my-event", "Zeta", G_TYPE_INT, 1, "alpha", G_TYPE_STRING, "a",
          "beta", G_TYPE_BOOLEAN, TRUE, nullptr));
  const gchar *seek_only[] = { "seek", nullptr };
  const gchar *eos_only[] = { "eos", nullptr };
  // These field lists are keyed by the event type's nick, so they apply only to the
  // custom-downstream event.
  GstStructure *logged = gst_structure_from_string ("logged, custom-downstream={ Zeta, alpha }", nullptr);
  GstStructure *ignored = gst_structure_from_string ("ignored, custom-downstream={alpha}", nullptr);

  // The call takes the ignored types, logged types and upstream list in that order. The second
  // argument is always null here.
  auto format = [] (GstEvent *event, const gchar **ignored_types, const gchar **logged_types,
                    const gchar **upstream, GstStructure *lf = nullptr, GstStructure *ig = nullptr) {
    return take (ranvik_flow_format_event (event, nullptr, lf, ig,
        const_cast<gchar **> (ignored_types), const_cast<gchar **> (logged_types),
        const_cast<gchar **> (upstream)));
  };

  /* Upstream events only when listed; the downstream list does not apply. */
  EXPECT_EQ (format (seek, nullptr, nullptr, nullptr), "<null>");
  // Listing seek among the logged types is not enough for an upstream event. It is printed only
  // when it appears in the upstream list.
  EXPECT_EQ (format (seek, nullptr, seek_only, nullptr), "<null>");
  EXPECT_TRUE (format (seek, nullptr, eos_only, seek_only).starts_with ("seek: GstEventSeek, "))
      << format (seek, nullptr, eos_only, seek_only);
  // A type in the ignored list stays hidden even when the upstream list names it.
  EXPECT_EQ (format (seek, seek_only, nullptr, seek_only), "<null>");

  // An event without a structure still prints, with "(no structure)" after its type.
  EXPECT_EQ (format (eos, nullptr, nullptr, nullptr), "eos: (no structure)");
  // Once a logged-types list is given, any type not in it, here eos, prints nothing.
  EXPECT_EQ (format (eos, nullptr, seek_only, nullptr), "<null>");
  EXPECT_EQ (format (eos, eos_only, nullptr, nullptr), "<null>");

  /* Fields sorted without regard to case; logged and ignored both apply. */
  EXPECT_EQ (format (custom, nullptr, nullptr, nullptr),
      "custom-downstream: my-event, alpha=(string)a, beta=(boolean)true, Zeta=(int)1;");
  // The logged list keeps Zeta and alpha, then the ignored list removes alpha, leaving only Zeta.
  EXPECT_EQ (format (custom, nullptr, nullptr, nullptr, logged, ignored),
      "custom-downstream: my-event, Zeta=(int)1;");

  gst_structure_free (logged);
  gst_structure_free (ignored);
  gst_event_unref (custom);
  gst_event_unref (eos);
  gst_event_unref (seek);
}

TEST (FlowFormatting, CapsKeepFeaturesAndEveryStructure)
{
  // Field names are case-sensitive: "width" and "Width" are different fields.
  GstCaps *caps = gst_caps_from_string (
      "video/x-raw(memory:GLMemory), width=(int)4, format=(string)RGBA, height=(int)2; "
      "video/x-raw, height=(int)8, Width=(int)16");
  const gchar *wanted[] = { "width", "height", "Width", nullptr };
  const gchar *ignored[] = { "height", nullptr };
  // The ignored list removes height from both structures and the unlisted format is dropped. The
  // caps feature stays on the first structure, and each structure keeps its own fields.
  EXPECT_EQ (take (ranvik_flow_format_caps (caps, const_cast<gchar **> (wanted),
                const_cast<gchar **> (ignored))),
      "video/x-raw(memory:GLMemory), width=(int)4; video/x-raw, Width=(int)16");
  gst_caps_unref (caps);
}

TEST (FlowFormatting, FlagAndEnumNicks)
{
  // Nicks are joined with single spaces, and a zero value yields an empty string.
  EXPECT_EQ (take (ranvik_flow_get_flags_nicknames (GST_TYPE_SEEK_FLAGS,
                GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE)),
      "flush accurate");
  EXPECT_EQ (take (ranvik_flow_get_flags_nicknames (GST_TYPE_SEEK_FLAGS, 0)), "");
  // The enum nick is returned as a constant string and is not freed, so it does not go through
  // take.
  EXPECT_STREQ (ranvik_flow_get_enum_nickname (GST_TYPE_FORMAT, GST_FORMAT_BYTES), "bytes");

  // The class reference keeps the enum class alive for the lookups. as-id is -1, raw-hex is -3,
  // and the value named SHA-512 is 3.
  GEnumClass *klass = static_cast<GEnumClass *> (g_type_class_ref (RANVIK_TYPE_FLOW_CHECKSUM_TYPE));
  EXPECT_STREQ (g_type_name (RANVIK_TYPE_FLOW_CHECKSUM_TYPE), "RanvikFlowChecksumType");
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "as-id")->value, -1);
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "raw-hex")->value, -3);
  EXPECT_EQ (g_enum_get_value_by_name (klass, "SHA-512")->value, 3);
  g_type_class_unref (klass);
}

} // namespace

int
main (int argc, char **argv)
{
  // Only GStreamer is initialised. The formatters are called directly and need no ranvik_init.
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
