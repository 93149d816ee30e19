/* The pad monitor checks in-process, one faulty element at a time driven
 * through GstHarness: sequence numbers against seeks and flushes, DISCONT
 * after a flush, caps proxying on decoders, frame checks against a media
 * descriptor, the minimum buffer frequency, the error flow check across
 * state changes, and the media descriptor model itself. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "media-descriptor.h"
#include "ranvik.h"
#include "ranvik-test.h"

namespace {

/* One runner for the program: made in main() before any element exists. */
RanvikRunner *runner = nullptr;

// One report occurrence flattened to plain strings, so tests can compare it with EXPECT_EQ and
// print it in failure messages.
struct Seen {
  std::string issue_id;
  std::string level;
  std::string on;
  std::string message;
};

/* Every occurrence of every report raised on the pads of @element, oldest
 * first (repeated occurrences follow their first one). Shadows of a report
 * raised upstream on the same issue do not count: they are the same fault
 * seen further down. */
std::vector<Seen>
reports_on (GstElement *element)
{
  // Each entry pairs a top-level report's timestamp with that report's occurrences, so that
  // sorting by timestamp keeps a report's repeated occurrences together, right after the first
  // one.
  std::vector<std::pair<GstClockTime, std::vector<Seen>>> found;
  g_autoptr (GstIterator) it = gst_element_iterate_pads (element);
  g_auto (GValue) item = G_VALUE_INIT;
  // The loop stops on the first result other than GST_ITERATOR_OK, which includes the normal end
  // of iteration.
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    // g_value_get_object does not add a reference. The pointer is only used to look up the
    // monitor, before the value is reset.
    auto *pad = GST_PAD (g_value_get_object (&item));
    RanvikMonitor *monitor = ranvik_get_monitor (G_OBJECT (pad));
    g_value_reset (&item);
    // Pads that have no monitor are skipped.
    if (!monitor)
      continue;
    // This list holds references; they are dropped by g_list_free_full after the loop body.
    GList *reports = ranvik_reporter_get_reports (RANVIK_REPORTER (monitor));
    for (GList *l = reports; l; l = l->next) {
      auto *report = static_cast<RanvikReport *> (l->data);
      // A report with a master_report is a shadow of a report raised elsewhere. It is left out
      // here, and its master is counted where it was raised.
      if (report->master_report)
        continue;
      std::vector<Seen> occurrences;
      // Null reporter names and messages become empty strings, so std::string is never built from
      // a null pointer.
      auto add = [&] (RanvikReport *r) {
        occurrences.push_back ({ g_quark_to_string (r->issue->issue_id),
            ranvik_report_level_get_name (r->level), r->reporter_name ? r->reporter_name : "",
            r->message ? r->message : "" });
      };
      add (report);
      // The repeated_reports list is only walked while the report's shadow_reports_lock is held.
      g_mutex_lock (&report->shadow_reports_lock);
      for (GList *r = report->repeated_reports; r; r = r->next)
        add (static_cast<RanvikReport *> (r->data));
      g_mutex_unlock (&report->shadow_reports_lock);
      // The first occurrence's timestamp orders the whole group.
      found.emplace_back (report->timestamp, std::move (occurrences));
    }
    g_list_free_full (reports, (GDestroyNotify) ranvik_report_unref);
  }

  // A stable sort keeps reports with equal timestamps in pad-iteration and list order, so results
  // stay deterministic.
  std::stable_sort (found.begin (), found.end (),
      [] (const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<Seen> seen;
  for (auto &f : found)
    seen.insert (seen.end (), f.second.begin (), f.second.end ());
  return seen;
}

// Builds the text that the EXPECTs append on failure, one indented line per occurrence. With no
// occurrences it is just "reports:".
std::string
describe (const std::vector<Seen> &seen)
{
  std::string text = "reports:";
  for (auto &s : seen)
    text += "\n  " + s.issue_id + " (" + s.level + ") on " + s.on + ": " + s.message;
  return text;
}

/* A unique element name per use, for readable messages. */
std::string
unique_name (const char *base)
{
  // One counter is shared by every base name, so the first two calls give "seq1" and then "disc2",
  // never the same name twice in a run.
  static int counter = 0;
  return std::string (base) + std::to_string (++counter);
}

/* An element of the test plug-in, watched by a pad monitor tree and driven
 * by a harness. */
struct Watched {
  // The element's name. Tests build the expected reporter names from it, such as name + ":sink".
  std::string name;
  GstElement *element = nullptr;
  RanvikMonitor *monitor = nullptr;
  GstHarness *h = nullptr;

  // The element is sunk so this struct owns a reference. The monitor tree is built before the
  // harness links and plays the element, so the monitors see every event from the first one. This
  // uses the global runner, so it must run after main has created it.
  explicit Watched (const char *factory, const char *base = "el")
    : name (unique_name (base))
  {
    element = gst_element_factory_make (factory, name.c_str ());
    // Aborts the program if the factory is not found in the test plug-in path.
    g_assert (element);
    gst_object_ref_sink (element);
    monitor = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
    h = gst_harness_new_with_element (element, "sink", "src");
    gst_harness_play (h);
  }
  // The harness is torn down first, so no data is flowing when the monitor and then the element
  // are released.
  ~Watched ()
  {
    gst_harness_teardown (h);
    gst_object_unref (monitor);
    gst_object_unref (element);
  }

  // The monitor attached to one of the element's static pads. The temporary pad reference is
  // dropped on return, while the element still holds the pad.
  RanvikPadMonitor *pad_monitor (const char *pad_name)
  {
    g_autoptr (GstPad) pad = gst_element_get_static_pad (element, pad_name);
    return RANVIK_PAD_MONITOR (ranvik_get_monitor (G_OBJECT (pad)));
  }

  // A snapshot taken at the time of the call. Later pushes are not reflected in it.
  std::vector<Seen> reports () { return reports_on (element); }

  // A seqnum of 0 means the event keeps the seqnum it was created with.
  void push_event (GstEvent *event, guint32 seqnum = 0)
  {
    if (seqnum)
      gst_event_set_seqnum (event, seqnum);
    gst_harness_push_event (h, event);
  }

  // ASSERT_TRUE here only returns from this helper. The calling test goes on and is marked failed.
  void push_upstream (GstEvent *event, guint32 seqnum)
  {
    gst_event_set_seqnum (event, seqnum);
    ASSERT_TRUE (gst_harness_push_upstream_event (h, event));
  }

  /* Stream start, caps and a TIME segment from 0 with @seqnum. */
  void start (const char *caps = "video/x-ranvik", guint32 seqnum = 0)
  {
    // Every event of the start sequence gets the same seqnum when one is given. The stream id is
    // the element's name.
    push_event (gst_event_new_stream_start (name.c_str ()), seqnum);
    push_event (gst_event_new_caps (gst_caps_from_string (caps)), seqnum);
    push_segment (0, seqnum);
  }

  // Start, position and time all take @start unless a valid @time is given. For example,
  // push_segment (9500 * GST_MSECOND, 30) gives start = position = time = 9.5 s with seqnum 30.
  void push_segment (GstClockTime start, guint32 seqnum = 0, GstClockTime time = GST_CLOCK_TIME_NONE)
  {
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    segment.start = segment.position = start;
    segment.time = GST_CLOCK_TIME_IS_VALID (time) ? time : start;
    push_event (gst_event_new_segment (&segment), seqnum);
  }

  // A flush-start and a flush-stop with reset-time TRUE, both carrying @seqnum.
  void flush (guint32 seqnum)
  {
    push_event (gst_event_new_flush_start (), seqnum);
    push_event (gst_event_new_flush_stop (TRUE), seqnum);
  }

  // Sent from the harness side, so it enters the element through its source pad. The rate is 1.0,
  // the start is set in TIME and no stop is set.
  void seek (guint32 seqnum, GstSeekFlags flags, GstClockTime start = 0)
  {
    push_upstream (gst_event_new_seek (1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, start,
                       GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE),
        seqnum);
  }

  // A 4-byte buffer of @fill bytes, 40 ms long. Every output is pulled and dropped, so the harness
  // queue never grows between pushes. The push's flow return is passed back.
  GstFlowReturn push (GstClockTime pts, bool discont = false, guint8 fill = 0)
  {
    GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 4, nullptr);
    gst_buffer_memset (buffer, 0, fill, 4);
    GST_BUFFER_PTS (buffer) = pts;
    GST_BUFFER_DURATION (buffer) = 40 * GST_MSECOND;
    if (discont)
      GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
    GstFlowReturn ret = gst_harness_push (h, buffer);
    /* Drop what came out. */
    while (GstBuffer *out = gst_harness_try_pull (h))
      gst_buffer_unref (out);
    return ret;
  }
};

// Every occurrence must carry @issue_id: any other issue fails the test. Occurrences of it must
// match @level, @on and the whole of @message_regex, since std::regex_match anchors both ends.
// There must be exactly @count of them.
void
expect_only (const std::vector<Seen> &seen, const std::string &issue_id, const std::string &level,
    const std::string &on, const std::string &message_regex, size_t count = 1)
{
  size_t n = 0;
  for (auto &s : seen) {
    EXPECT_EQ (s.issue_id, issue_id) << describe (seen);
    if (s.issue_id != issue_id)
      continue;
    n++;
    EXPECT_EQ (s.level, level) << describe (seen);
    EXPECT_EQ (s.on, on) << describe (seen);
    EXPECT_TRUE (std::regex_match (s.message, std::regex (message_regex)))
        << "message: " << s.message << "\nexpected: " << message_regex;
  }
  EXPECT_EQ (n, count) << describe (seen);
}

/* ------------------------------------------------------------------------
 * Sequence numbers, flushes and seeks */

TEST (Seqnums, FlushingSeekAnsweredWithItsSeqnumIsClean)
{
  // A flushing seek answered by a flush, segment, buffer and EOS that all carry its seqnum 7
  // raises nothing.
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);

  // The seek records 7 as the seqnum that the following flush, segment and EOS must carry.
  w.seek (7, GST_SEEK_FLAG_FLUSH);
  w.flush (7);
  w.push_segment (0, 7);
  w.push (0, true);
  w.push_event (gst_event_new_eos (), 7);

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

TEST (Seqnums, EosWithAnotherSeqnumThanTheSeeksSegment)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);

  w.seek (7, GST_SEEK_FLAG_FLUSH);
  w.flush (7);
  w.push_segment (0, 7);
  w.push (0, true);
  // The segment of the seek carried 7, so an EOS with 8 is one issue, reported once on the sink
  // pad.
  w.push_event (gst_event_new_eos (), 8);

  /* Raised on the sink pad first; the source pad's report is its shadow. */
  expect_only (w.reports (), "event::eos-has-wrong-seqnum", "issue", w.name + ":sink",
      "Got: 8\\. Expected: 7");
}

TEST (Seqnums, FlushStopWithoutFlushStart)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  // No flush-start came before this flush-stop. The expected message contains the event's
  // structure as text.
  w.push_event (gst_event_new_flush_stop (TRUE), 50);

  expect_only (w.reports (), "event::flush-stop-unexpected", "warning", w.name + ":sink",
      "Unexpected flush-stop GstEventFlushStop, reset-time=\\(boolean\\)true;");
}

TEST (Seqnums, FlushStartForANonFlushingSeek)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);

  // The seek does not ask for a flush, so the flush-start that follows is a warning on the source
  // pad, where the seek went by.
  w.seek (9, GST_SEEK_FLAG_NONE);
  w.flush (9);

  expect_only (w.reports (), "event::flush-start-unexpected", "warning", w.name + ":src",
      "Received flush-start for a non-flushing seek");
}

TEST (Seqnums, FlushesThatMatchNoSeek)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);

  w.seek (11, GST_SEEK_FLAG_FLUSH);
  // Seek 11 is answered by flushes numbered 12. The timestamp sort puts the flush-start issue
  // before the flush-stop issue, both on the source pad.
  w.flush (12);

  auto seen = w.reports ();
  ASSERT_EQ (seen.size (), 2u) << describe (seen);
  EXPECT_EQ (seen[0].issue_id, "event::flush-start-has-wrong-seqnum");
  EXPECT_EQ (seen[0].level, "issue");
  EXPECT_EQ (seen[0].on, w.name + ":src");
  EXPECT_EQ (seen[0].message, "Got: 12 Expected: 11");
  EXPECT_EQ (seen[1].issue_id, "event::flush-stop-has-wrong-seqnum");
  EXPECT_EQ (seen[1].level, "issue");
  EXPECT_EQ (seen[1].on, w.name + ":src");
  EXPECT_EQ (seen[1].message, "Got: 12 Expected: 11");
}

TEST (Seqnums, SegmentAfterFlushWithAnotherSeqnum)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.flush (20);
  // The segment after the flush must carry the flush's seqnum, 20. It carries 21, which is
  // reported on the sink pad.
  w.push_segment (0, 21);

  expect_only (w.reports (), "event::segment-has-wrong-seqnum", "issue", w.name + ":sink",
      "Got: 21 Expected: 20");
}

TEST (Seqnums, AccurateSeekAnsweredAtAnotherPosition)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);

  // An accurate seek to 10 s, answered by a segment starting at 9.5 s, is a critical issue.
  w.seek (30, static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      10 * GST_SECOND);
  w.flush (30);
  w.push_segment (9500 * GST_MSECOND, 30);
  /* Only the first segment of the seek must start there. */
  w.push_segment (9500 * GST_MSECOND, 30);

  // A count of 1 also checks that the second segment of the same seek does not raise the issue
  // again.
  expect_only (w.reports (), "event::segment-has-wrong-start", "critical", w.name + ":src",
      "After an accurate seek, got: 0:00:09\\.500000000 Expected: 0:00:10\\.000000000");
}

TEST (Seqnums, AccurateSeekAnsweredWhereAsked)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);

  // The answering segment starts exactly at the seek position, so nothing is raised.
  w.seek (31, static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      10 * GST_SECOND);
  w.flush (31);
  w.push_segment (10 * GST_SECOND, 31);
  w.push (10 * GST_SECOND, true);

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

TEST (Seqnums, EventWithoutSeqnum)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  GstEvent *event = gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM,
      gst_structure_new_empty ("ranvik-test"));
  // Written through the macro so the event really carries GST_SEQNUM_INVALID. push_event is then
  // called without a seqnum, which leaves it unchanged. The message regex allows for the event's
  // pointer value.
  GST_EVENT_SEQNUM (event) = GST_SEQNUM_INVALID;
  w.push_event (event);

  expect_only (w.reports (), "event::invalid-seqnum", "critical", w.name + ":sink",
      "Event 0x[0-9a-f]+ \\(custom-downstream\\) has an invalid SEQNUM");
}

TEST (Seqnums, DeactivationForgetsSeeksSeqnumsAndFrequency)
{
  Watched w ("ranvikcheckfilter", "seq");
  w.start ();
  w.push (0, true);
  w.seek (40, GST_SEEK_FLAG_FLUSH);
  w.flush (40);

  // Each field is read and written under the monitor's mutex. The ASSERT shows the seek was
  // recorded, and min_buf_freq is set to 5, so the checks after the state change prove both were
  // cleared.
  RanvikPadMonitor *src = w.pad_monitor ("src");
  g_mutex_lock (&RANVIK_MONITOR (src)->mutex);
  ASSERT_NE (src->seeks, nullptr);
  src->min_buf_freq = 5;
  g_mutex_unlock (&RANVIK_MONITOR (src)->mutex);

  // Dropping to READY deactivates the pads. gst_harness_play then returns the element to PLAYING.
  gst_element_set_state (w.element, GST_STATE_READY);
  gst_harness_play (w.h);

  g_mutex_lock (&RANVIK_MONITOR (src)->mutex);
  EXPECT_EQ (src->seeks, nullptr);
  EXPECT_EQ (src->pending_newsegment_seqnum, 0u);
  EXPECT_EQ (src->pending_eos_seqnum, 0u);
  EXPECT_EQ (src->min_buf_freq, 0);
  g_mutex_unlock (&RANVIK_MONITOR (src)->mutex);

  /* A fresh stream with new numbers raises nothing. */
  w.start ("video/x-ranvik", 41);
  w.push (0, true);
  w.push_event (gst_event_new_eos (), 41);
  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

/* ------------------------------------------------------------------------
 * DISCONT */

TEST (Discont, FirstBufferAfterFlushWithoutDiscontOnce)
{
  Watched w ("ranvikcheckfilter", "disc");
  w.start ();
  w.push (0, true);
  w.push (40 * GST_MSECOND);

  w.flush (70);
  w.push_segment (0, 70);
  // This is the first buffer after the flush, and it has no DISCONT. The buffer after it does not
  // need one, so the report is expected exactly once.
  w.push (0);
  w.push (40 * GST_MSECOND);

  expect_only (w.reports (), "buffer::missing-discont", "warning", w.name + ":sink",
      "Buffer is missing a DISCONT flag");
}

TEST (Discont, ElementDroppingDiscontAfterFlush)
{
  Watched w ("ranvikcheckfilter", "disc");
  // The filter is set to clear DISCONT on what it outputs. The input carries the flag, so the only
  // report is expected on the source pad.
  g_object_set (w.element, "strip-discont", TRUE, nullptr);
  w.start ();
  /* The first buffer of a pad follows nothing: no DISCONT needed. */
  w.push (0, true);
  w.flush (71);
  w.push_segment (0, 71);
  w.push (0, true);

  expect_only (w.reports (), "buffer::missing-discont", "warning", w.name + ":src",
      "Buffer is missing a DISCONT flag");
}

/* ------------------------------------------------------------------------
 * Caps queries on transforming elements */

struct ProxyCase {
  // The suffix of the test's name.
  const char *name;
  const char *factory;
  // The caps the element answers caps queries with, set through its "caps-answer" property.
  const char *answer;
  // Whether caps::not-proxying-fields is expected.
  bool raised;
};

class CapsProxying : public ::testing::TestWithParam<ProxyCase> {};

TEST_P (CapsProxying, DecoderCapsCarryWhatDownstreamAccepts)
{
  const auto &param = GetParam ();
  Watched w (param.factory, "prox");
  g_autoptr (GstCaps) answer = gst_caps_from_string (param.answer);
  g_object_set (w.element, "caps-answer", answer, nullptr);
  // The caps downstream of the element accepts, which the element's answer is compared against.
  gst_harness_set_sink_caps_str (w.h,
      "video/x-ranvik-decoded, width=(int)320, height=(int)240, framerate=(fraction)30/1");

  g_autoptr (GstCaps) filter = gst_caps_from_string (
      "video/x-raw, width=(int)[1, 1000], height=(int)[1, 1000], "
      "framerate=(fraction)[0/1, 100/1]");
  // Queries the element's sink pad through the harness source pad, filtered to raw video within
  // the given ranges.
  g_autoptr (GstCaps) result = gst_pad_peer_query_caps (w.h->srcpad, filter);
  ASSERT_NE (result, nullptr);

  auto seen = w.reports ();
  if (!param.raised) {
    EXPECT_TRUE (seen.empty ()) << describe (seen);
    return;
  }
  // The expected message quotes the answer in the form gst_caps_to_string gives it, so the test
  // compares the strings exactly.
  g_autofree gchar *answer_text = gst_caps_to_string (answer);
  std::string expected = std::string ("Peer pad structure 'video/x-ranvik-decoded, "
      "width=(int)320, height=(int)240, framerate=(fraction)30/1;' has no similar version on "
      "pad's caps '") + answer_text + "'";
  ASSERT_EQ (seen.size (), 1u) << describe (seen);
  EXPECT_EQ (seen[0].issue_id, "caps::not-proxying-fields");
  EXPECT_EQ (seen[0].level, "critical");
  EXPECT_EQ (seen[0].on, w.name + ":sink");
  EXPECT_EQ (seen[0].message, expected);
}

// Per the cases: a different fixed size or a dropped framerate is reported. Matching fields,
// ranges that contain 320x240 at 30/1, or an audio-only answer are not. Neither ranvikcheckdecconv
// nor ranvikcheckfilter is reported. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P (Checks, CapsProxying,
    ::testing::Values (
        ProxyCase { "OtherFixedSize", "ranvikcheckdec",
            "video/x-raw, width=(int)640, height=(int)480, framerate=(fraction)30/1", true },
        ProxyCase { "MissingFramerate", "ranvikcheckdec", "video/x-raw, width=(int)320, "
            "height=(int)240", true },
        ProxyCase { "SameFields", "ranvikcheckdec",
            "video/x-raw, width=(int)320, height=(int)240, framerate=(fraction)30/1", false },
        ProxyCase { "Ranges", "ranvikcheckdec",
            "video/x-raw, width=(int)[1, 4096], height=(int)[1, 4096], "
            "framerate=(fraction)[0/1, 2147483647/1]", false },
        ProxyCase { "OnlyAudioAnswered", "ranvikcheckdec", "audio/x-raw, rate=(int)8000", false },
        ProxyCase { "ConverterIsExempt", "ranvikcheckdecconv",
            "video/x-raw, width=(int)640, height=(int)480, framerate=(fraction)30/1", false },
        ProxyCase { "FilterIsNotTransforming", "ranvikcheckfilter",
            "video/x-raw, width=(int)640, height=(int)480, framerate=(fraction)30/1", false }),
    [] (const auto &info) { return std::string (info.param.name); });

/* ------------------------------------------------------------------------
 * Frames against a media descriptor */

/* A descriptor of one video stream of six 40 ms frames, key frames at 0
 * and 3, each frame's content being four bytes of its index. */
RanvikMediaDescriptor *
make_descriptor (const char *caps)
{
  // The descriptor is sunk, so the caller owns one reference.
  auto *descriptor = static_cast<RanvikMediaDescriptor *> (
      g_object_new (RANVIK_TYPE_MEDIA_DESCRIPTOR, "ranvik-runner", runner, nullptr));
  gst_object_ref_sink (descriptor);
  RanvikMediaFileNode *file = ranvik_media_descriptor_get_file_node (descriptor);
  // This flag makes the descriptor report that it detects frames.
  file->frame_detection = TRUE;

  auto *stream = g_new0 (RanvikMediaStreamNode, 1);
  stream->caps = gst_caps_from_string (caps);
  stream->padname = g_strdup ("video_0");
  for (guint i = 0; i < 6; i++) {
    guint8 data[4];
    // Frame i's content is four bytes of i. Its MD5 is what a matching pushed buffer must have.
    memset (data, i, sizeof data);
    auto *frame = g_new0 (RanvikMediaFrameNode, 1);
    frame->id = i;
    // Frame i starts at i * 40 ms, so frame 3 starts at 120 ms and frame 5 at 200 ms.
    frame->pts = frame->dts = i * 40 * GST_MSECOND;
    frame->duration = 40 * GST_MSECOND;
    frame->is_keyframe = (i == 0 || i == 3);
    frame->checksum = g_compute_checksum_for_data (G_CHECKSUM_MD5, data, sizeof data);
    // The frame's buffer holds the checksum text, not the frame content. Its times and DELTA_UNIT
    // flag mirror the frame node.
    frame->buf = gst_buffer_new_memdup (frame->checksum, strlen (frame->checksum));
    GST_BUFFER_PTS (frame->buf) = frame->pts;
    GST_BUFFER_DTS (frame->buf) = frame->dts;
    GST_BUFFER_DURATION (frame->buf) = frame->duration;
    if (!frame->is_keyframe)
      GST_BUFFER_FLAG_SET (frame->buf, GST_BUFFER_FLAG_DELTA_UNIT);
    stream->frames = g_list_append (stream->frames, frame);
  }
  file->streams = g_list_append (file->streams, stream);
  return descriptor;
}

/* Frame @i as the descriptor expects it. */
GstBuffer *
frame_buffer (guint i, bool delta = false)
{
  // The same content and times as descriptor frame @i. @delta sets DELTA_UNIT the way the
  // descriptor marks frames other than 0 and 3.
  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 4, nullptr);
  gst_buffer_memset (buffer, 0, i, 4);
  GST_BUFFER_PTS (buffer) = GST_BUFFER_DTS (buffer) = i * 40 * GST_MSECOND;
  GST_BUFFER_DURATION (buffer) = 40 * GST_MSECOND;
  if (delta)
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  return buffer;
}

struct FramesFixture : public ::testing::Test {
  // Members are built in order: the watched decoder first, then the descriptor.
  Watched w { "ranvikcheckdec", "frames" };
  RanvikMediaDescriptor *descriptor = make_descriptor ("video/x-ranvik-coded");

  FramesFixture ()
  {
    // The descriptor is attached to the element's monitor, so buffers on the element's pads are
    // compared with its frames.
    ranvik_monitor_set_media_descriptor (w.monitor, descriptor);
    /* Keep every occurrence, not only the first of each issue. */
    RANVIK_MONITOR (w.pad_monitor ("sink"))->level = RANVIK_SHOW_ALL;
  }
  ~FramesFixture () override { gst_object_unref (descriptor); }

  // The flow return is not checked. Outputs are pulled and dropped so the harness queue stays
  // empty.
  void push_frame (GstBuffer *buffer)
  {
    gst_harness_push (w.h, buffer);
    while (GstBuffer *out = gst_harness_try_pull (w.h))
      gst_buffer_unref (out);
  }
};

TEST_F (FramesFixture, ExpectedFramesRaiseNothing)
{
  w.start ("video/x-ranvik-coded");
  // Frames 0 to 5 at their own times, with DELTA_UNIT on all but 0 and 3, match the descriptor.
  for (guint i = 0; i < 6; i++)
    push_frame (frame_buffer (i, i != 0 && i != 3));

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

TEST_F (FramesFixture, EachDifferenceIsReported)
{
  w.start ("video/x-ranvik-coded");
  push_frame (frame_buffer (0));

  /* Frame 1 expected: give frame 2's content and times, as a key frame. */
  push_frame (frame_buffer (2));

  auto seen = w.reports ();
  // How the check prints the pushed buffer, with its 80 ms times and flags 0x0. The message texts
  // are matched as they stand, including the double space before "Delta".
  const std::string buffer = "buffer buffer: 0x[0-9a-f]+, pts 0:00:00\\.080000000, dts "
                             "0:00:00\\.080000000, dur 0:00:00\\.040000000, size 4, offset "
                             "none, offset_end none, flags 0x0";
  // One warning per difference, in this order, each a separate occurrence because the sink monitor
  // is set to RANVIK_SHOW_ALL.
  std::vector<std::string> expected = {
    buffer + " PTS 0:00:00\\.080000000 different than expected: 0:00:00\\.040000000",
    buffer + " DTS 0:00:00\\.080000000 different than expected: 0:00:00\\.040000000",
    buffer + "  Delta unit is set to False but expected True",
    buffer + " checksum [0-9a-f]{32} different from expected: [0-9a-f]{32}",
  };
  ASSERT_EQ (seen.size (), expected.size ()) << describe (seen);
  for (size_t i = 0; i < expected.size (); i++) {
    EXPECT_EQ (seen[i].issue_id, "buffer::not-expected-one");
    EXPECT_EQ (seen[i].level, "warning");
    EXPECT_EQ (seen[i].on, w.name + ":sink");
    EXPECT_TRUE (std::regex_match (seen[i].message, std::regex (expected[i])))
        << seen[i].message << "\nexpected: " << expected[i];
  }
}

TEST_F (FramesFixture, SeekIntoAGopRestartsAtItsKeyFrame)
{
  w.start ("video/x-ranvik-coded", 80);
  push_frame (frame_buffer (0));

  w.flush (81);
  /* Frame 4 (160 ms) is a delta frame; its GOP starts at frame 3. */
  w.push_segment (170 * GST_MSECOND, 81);
  GstBuffer *first = frame_buffer (3);
  GST_BUFFER_FLAG_SET (first, GST_BUFFER_FLAG_DISCONT);
  push_frame (first);
  push_frame (frame_buffer (4, true));
  push_frame (frame_buffer (5, true));

  /* (The test decoder does not clip what it pushes: its source pad gets
   * out-of-segment reports, which are not the point here.) */
  for (auto &s : w.reports ())
    EXPECT_NE (s.issue_id, "buffer::not-expected-one") << describe (w.reports ());
}

TEST_F (FramesFixture, OnlyVideoIsChecked)
{
  w.start ("audio/x-ranvik-coded");
  // With audio caps, frame 5 pushed first is not compared with the video stream's frames, so
  // nothing is raised.
  push_frame (frame_buffer (5));

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

/* ------------------------------------------------------------------------
 * Minimum buffer frequency */

TEST (Frequency, SlowPadIsReportedAfterMoreThanOneSecond)
{
  Watched w ("ranvikcheckfilter", "freq");
  RanvikPadMonitor *src = w.pad_monitor ("src");
  g_mutex_lock (&RANVIK_MONITOR (src)->mutex);
  // At least 30 buffers per second are required on the source pad, set under the monitor's mutex
  // before any data flows.
  src->min_buf_freq = 30;
  g_mutex_unlock (&RANVIK_MONITOR (src)->mutex);

  w.start ();
  w.push (0, true);
  w.push (40 * GST_MSECOND);
  // The 1.1 s pause lets more than one second pass. The third buffer then finds three buffers
  // pushed, which is the 3.00/sec of the message, well below the minimum of 30.
  g_usleep (1100 * 1000);
  w.push (80 * GST_MSECOND);

  expect_only (w.reports (), "config::buffer-frequency-too-low", "critical", w.name + ":src",
      "Buffers are not pushed fast enough on this pad: 3\\.00/sec \\(minimum: 30\\.00\\)");
}

TEST (Frequency, NotBeforeTheConfiguredStart)
{
  Watched w ("ranvikcheckfilter", "freq");
  RanvikPadMonitor *src = w.pad_monitor ("src");
  g_mutex_lock (&RANVIK_MONITOR (src)->mutex);
  src->min_buf_freq = 30;
  // The same slow pushing, but the check starts only at 5 s, so a pause of 1.1 s raises nothing.
  src->min_buf_freq_start = 5 * GST_SECOND;
  g_mutex_unlock (&RANVIK_MONITOR (src)->mutex);

  w.start ();
  w.push (0, true);
  g_usleep (1100 * 1000);
  w.push (40 * GST_MSECOND);

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

/* ------------------------------------------------------------------------
 * Error flow without error message, across state changes */

void
run_to_end (GstElement *pipeline)
{
  // Waits up to 10 s for either EOS or an error. The ASSERT only ends this helper; the calling
  // test goes on, marked failed.
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (message, nullptr);
}

TEST (FlowReturn, ErrorWithoutMessageOncePerRunOfThePipeline)
{
  std::string name = unique_name ("err");
  // Six buffers through a filter set with error-after=1. The test expects the filter's sink pad to
  // report a GST_FLOW_ERROR with no error message on the bus.
  std::string description = "ranvikchecksrc num-buffers=6 ! ranvikcheckfilter name=" + name
      + " error-after=1 ! fakesink";
  GstElement *pipeline = gst_parse_launch (description.c_str (), nullptr);
  ASSERT_NE (pipeline, nullptr);
  gst_object_ref_sink (pipeline);
  // The monitor is created on the pipeline, and the test reads the report from the pads of the
  // filter inside it.
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);

  g_autoptr (GstElement) filter = gst_bin_get_by_name (GST_BIN (pipeline), name.c_str ());
  g_autoptr (GstPad) sink = gst_element_get_static_pad (filter, "sink");
  /* Keep every occurrence, not only the first. */
  ranvik_get_monitor (G_OBJECT (sink))->level = RANVIK_SHOW_ALL;
  run_to_end (pipeline);
  expect_only (reports_on (filter), "buffer::flow-error-without-error-message", "warning",
      name + ":sink",
      "Pad return GST_FLOW_ERROR but no GST_MESSAGE_ERROR was received on the bus");

  /* Back to READY and playing again: it may be raised once more. */
  gst_element_set_state (pipeline, GST_STATE_READY);
  // Waits until the change to READY has completed before playing again.
  gst_element_get_state (pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  run_to_end (pipeline);
  // Reports are not cleared between runs, so the total is 2: one occurrence from each run of the
  // pipeline.
  expect_only (reports_on (filter), "buffer::flow-error-without-error-message", "warning",
      name + ":sink",
      "Pad return GST_FLOW_ERROR but no GST_MESSAGE_ERROR was received on the bus", 2);

  // The pipeline is set to NULL before the monitor and the pipeline are released.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Segments reaching a sink are announced on the bus */

TEST (SinkSegments, EachAcceptedSegmentIsPostedWithItsSeqnum)
{
  GstElement *pipeline = gst_parse_launch ("ranvikchecksrc num-buffers=2 ! fakesink name=out",
      nullptr);
  ASSERT_NE (pipeline, nullptr);
  gst_object_ref_sink (pipeline);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);

  /* The seqnum of the segment the sink receives, seen from outside. */
  guint32 segment_seqnum = 0;
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  g_autoptr (GstPad) sink = gst_element_get_static_pad (out, "sink");
  // A capture-less lambda converts to a probe callback. It stores the seqnum of each segment event
  // reaching the sink into segment_seqnum, through the data pointer.
  gst_pad_add_probe (sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [] (GstPad *, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
        if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT)
          *static_cast<guint32 *> (data) = gst_event_get_seqnum (event);
        return GST_PAD_PROBE_OK;
      },
      &segment_seqnum, nullptr);

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  int posted = 0;
  guint32 posted_seqnum = 0;
  GstSegment posted_segment;
  // Each pop waits up to 10 s. A timeout returns null and ends the loop.
  while (GstMessage *message = gst_bus_timed_pop (bus, 10 * GST_SECOND)) {
    GstMessageType type = GST_MESSAGE_TYPE (message);
    // Only application messages whose structure is named ranvik-segment are counted. They must
    // come from the sink, "out".
    if (type == GST_MESSAGE_APPLICATION
        && gst_structure_has_name (gst_message_get_structure (message), "ranvik-segment")) {
      posted++;
      posted_seqnum = gst_message_get_seqnum (message);
      EXPECT_STREQ (GST_OBJECT_NAME (GST_MESSAGE_SRC (message)), "out");
      const GValue *value = gst_structure_get_value (gst_message_get_structure (message), "segment");
      ASSERT_TRUE (value && G_VALUE_HOLDS (value, GST_TYPE_SEGMENT));
      // The segment is copied out of the message before the message is unreffed below.
      gst_segment_copy_into (static_cast<GstSegment *> (g_value_get_boxed (value)),
          &posted_segment);
    }
    gst_message_unref (message);
    // The type was read before the unref, so it can still be tested here.
    if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR)
      break;
  }

  EXPECT_EQ (posted, 1);
  EXPECT_NE (segment_seqnum, 0u);
  // The posted message carries the seqnum of the segment the probe saw, and a TIME segment
  // starting at 0.
  EXPECT_EQ (posted_seqnum, segment_seqnum);
  EXPECT_EQ (posted_segment.format, GST_FORMAT_TIME);
  EXPECT_EQ (posted_segment.start, 0u);

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * The media descriptor model */

TEST (MediaDescriptor, FramesOfThePadsStreamInOrder)
{
  g_autoptr (RanvikMediaDescriptor) descriptor = make_descriptor ("video/x-ranvik-coded");
  RanvikMediaFileNode *file = ranvik_media_descriptor_get_file_node (descriptor);
  // An audio stream with no frames, added after the video stream.
  auto *audio = g_new0 (RanvikMediaStreamNode, 1);
  audio->caps = gst_caps_from_string ("audio/x-ranvik-coded");
  audio->padname = g_strdup ("audio_0");
  file->streams = g_list_append (file->streams, audio);

  EXPECT_TRUE (ranvik_media_descriptor_detects_frames (descriptor));
  EXPECT_TRUE (ranvik_media_descriptor_has_frame_info (descriptor));

  // One pad per stream, named after the stream and in stream order. Each is unreffed when the list
  // is freed.
  GList *pads = ranvik_media_descriptor_get_pads (descriptor);
  ASSERT_EQ (g_list_length (pads), 2u);
  EXPECT_STREQ (GST_OBJECT_NAME (pads->data), "video_0");
  EXPECT_STREQ (GST_OBJECT_NAME (pads->next->data), "audio_0");
  g_list_free_full (pads, gst_object_unref);

  /* A pad whose caps fit the video stream gets its frames, in order. */
  g_autoptr (GstPad) pad = gst_pad_new ("in", GST_PAD_SINK);
  gst_pad_set_active (pad, TRUE);
  g_autofree gchar *stream_id = g_strdup ("s");
  // The stored stream-start and caps events give the pad what is matched against the streams. The
  // caps event is unreffed after storing it, because storing keeps its own reference.
  gst_pad_store_sticky_event (pad, gst_event_new_stream_start (stream_id));
  GstEvent *caps_event = gst_event_new_caps (gst_caps_from_string ("video/x-ranvik-coded"));
  gst_pad_store_sticky_event (pad, caps_event);
  gst_event_unref (caps_event);

  GList *bufs = nullptr;
  EXPECT_TRUE (ranvik_media_descriptor_get_buffers (descriptor, pad, nullptr, &bufs));
  // The video stream's six frames, in PTS order: 0, 40, … 200 ms.
  ASSERT_EQ (g_list_length (bufs), 6u);
  guint i = 0;
  for (GList *l = bufs; l; l = l->next, i++)
    EXPECT_EQ (GST_BUFFER_PTS (GST_BUFFER (l->data)), i * 40 * GST_MSECOND);
  g_list_free_full (bufs, (GDestroyNotify) gst_buffer_unref);

  /* A pad matching no stream gets nothing. */
  g_autoptr (GstPad) other = gst_pad_new ("other", GST_PAD_SINK);
  bufs = nullptr;
  // The pad has no caps, so it matches no stream. The call returns FALSE and leaves bufs
  // untouched.
  EXPECT_FALSE (ranvik_media_descriptor_get_buffers (descriptor, other, nullptr, &bufs));
  EXPECT_EQ (bufs, nullptr);

  /* Without a pad: every stream. */
  EXPECT_TRUE (ranvik_media_descriptor_get_buffers (descriptor, nullptr, nullptr, &bufs));
  EXPECT_EQ (g_list_length (bufs), 6u);
  g_list_free_full (bufs, (GDestroyNotify) gst_buffer_unref);
}

TEST (MediaDescriptor, TagNodeComparison)
{
  RanvikMediaTagNode node = {};
  node.taglist = gst_tag_list_new (GST_TAG_TITLE, "ranvik", nullptr);
  g_autoptr (GstTagList) same = gst_tag_list_new (GST_TAG_TITLE, "ranvik", nullptr);
  g_autoptr (GstTagList) other = gst_tag_list_new (GST_TAG_TITLE, "other", nullptr);

  // A different title does not match, and found stays FALSE. The same title matches, and the
  // comparison sets found.
  EXPECT_FALSE (ranvik_tag_node_compare (&node, other));
  EXPECT_FALSE (node.found);
  EXPECT_TRUE (ranvik_tag_node_compare (&node, same));
  EXPECT_TRUE (node.found);
  // The node lives on the stack, so its tag list is released by hand.
  gst_tag_list_unref (node.taglist);
}

/* ------------------------------------------------------------------------
 * Healthy elements: what GStreamer's design allows raises nothing, and the
 * faults next to it are still caught. */

TEST (Healthy, UpstreamFlushThroughASourcePadCountsOnce)
{
  Watched w ("ranvikcheckfilter", "upflush");
  w.start ();
  w.push (0, true);

  /* A pull-mode demuxer flushes its upstream this way on every seek. */
  w.push_upstream (gst_event_new_flush_start (), 60);
  w.push_upstream (gst_event_new_flush_stop (TRUE), 60);

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

TEST (Healthy, EosThatNoSeekAskedForMayCarryAnyNumber)
{
  Watched w ("ranvikcheckfilter", "eosnum");
  w.start ("video/x-ranvik", 61);
  w.push (0, true);
  // No seek set an expected seqnum, so EOS 62 after a stream numbered 61 is accepted. Compare
  // EosWithAnotherSeqnumThanTheSeeksSegment, where a seek had set one.
  w.push_event (gst_event_new_eos (), 62);

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

TEST (Healthy, SameCapsAgainAfterAFlushAreNoDuplicate)
{
  Watched w ("ranvikcheckfilter", "capsflush");
  w.start ();
  w.push (0, true);
  w.flush (63);
  // The caps are the same as before the flush, so they are not reported as a duplicate.
  w.push_event (gst_event_new_caps (gst_caps_from_string ("video/x-ranvik")), 63);
  w.push_segment (0, 63);
  w.push (0, true);

  EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

/* The caps of a pad survive a flush: a decoder's output is judged the same
 * way before and after a flushing seek. */
struct AfterFlushCase {
  const char *name;
  const char *caps;
  // Whether buffer::timestamp-out-of-received-range is expected.
  bool reported;
};

class DecoderAfterFlush : public ::testing::TestWithParam<AfterFlushCase> {};

TEST_P (DecoderAfterFlush, KeepsTheToleranceOfItsCaps)
{
  Watched w ("ranvikcheckdec", "flushdec");
  w.start (GetParam ().caps);
  w.push (GST_SECOND, true);
  w.flush (64);
  w.push_segment (0, 64);
  /* The output now starts 50 ms before the input. */
  g_object_set (w.element, "pts-offset", static_cast<gint64> (-50 * GST_MSECOND), nullptr);
  // Input covers 2.00 s to 2.04 s and output covers 1.95 s to 1.99 s. The case decides whether
  // that earlier start is reported.
  w.push (2 * GST_SECOND, true);

  if (GetParam ().reported)
    expect_only (w.reports (), "buffer::timestamp-out-of-received-range", "warning",
        w.name + ":src", "Timestamp 0:00:01\\.950000000 - 0:00:01\\.990000000 is out of range "
        "of received input");
  else
    EXPECT_TRUE (w.reports ().empty ()) << describe (w.reports ());
}

// Per the cases: the audio caps tolerate the 50 ms shift and the video caps do not.
INSTANTIATE_TEST_SUITE_P (Checks, DecoderAfterFlush,
    ::testing::Values (
        AfterFlushCase { "AudioRoundsWithin100ms", "audio/x-ranvik, rate=(int)48000, channels=(int)2",
            false },
        AfterFlushCase { "VideoMayNot", "video/x-ranvik", true }),
    [] (const auto &info) { return std::string (info.param.name); });

TEST (Healthy, PadWatchedAfterItsSegmentWentByUsesTheStickyOne)
{
  /* Bins such as parsebin link pads that already hold their sticky
   * events: the monitor comes after the segment. */
  std::string name = unique_name ("late");
  GstElement *element = gst_element_factory_make ("ranvikcheckfilter", name.c_str ());
  gst_object_ref_sink (element);
  GstHarness *h = gst_harness_new_with_element (element, "sink", "src");
  gst_harness_play (h);
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_harness_push_event (h, gst_event_new_stream_start (name.c_str ()));
  gst_harness_push_event (h, gst_event_new_caps (gst_caps_from_string ("video/x-ranvik")));
  // A default TIME segment, stored as a sticky event before any monitor exists.
  gst_harness_push_event (h, gst_event_new_segment (&segment));

  // The monitor is created only now, so the buffer and EOS after it must be judged against the
  // segment already stored on the pad.
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 4, nullptr);
  GST_BUFFER_PTS (buffer) = 0;
  GST_BUFFER_DURATION (buffer) = 40 * GST_MSECOND;
  EXPECT_EQ (gst_harness_push (h, buffer), GST_FLOW_OK);
  gst_harness_push_event (h, gst_event_new_eos ());

  EXPECT_TRUE (reports_on (element).empty ()) << describe (reports_on (element));

  gst_harness_teardown (h);
  gst_object_unref (monitor);
  gst_object_unref (element);
}

TEST (SerializedEvents, PlayingBackwardsTheEarliestInputIsTheDeadline)
{
  Watched w ("ranvikcheckfilter", "reverse");
  // The filter holds new caps back for two more buffers.
  g_object_set (w.element, "delay-caps", 2, nullptr);
  w.push_event (gst_event_new_stream_start (w.name.c_str ()));
  w.push_event (gst_event_new_caps (gst_caps_from_string ("video/x-ranvik")));
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  // A reverse segment, playing at rate -1.0 from a stop of 10 s.
  segment.rate = -1.0;
  segment.stop = 10 * GST_SECOND;
  w.push_event (gst_event_new_segment (&segment));

  /* Backwards in chunks, each chunk forwards: 1.92 s is the earliest input
   * when the caps come; the filter holds them for two more buffers. */
  for (GstClockTime pts : { 1920, 1960, 2000 })
    w.push (pts * GST_MSECOND, pts == 1920);
  // When these caps arrive, the earliest input so far is 1.92 s. The two buffers the filter lets
  // through first, at 1.88 s and 1.84 s, are both earlier, so the caps miss their deadline.
  w.push_event (gst_event_new_caps (gst_caps_from_string ("video/x-ranvik, width=(int)640")));
  w.push (1880 * GST_MSECOND);
  w.push (1840 * GST_MSECOND);

  expect_only (w.reports (), "event::serialized-event-wasnt-pushed-in-time", "warning",
      w.name + ":src", "Serialized event GstEventCaps, caps=.*640.*; wasn't pushed before "
      "expected timestamp 0:00:01\\.920000000 on pad " + w.name + ":src");
}

} // namespace

int
main (int argc, char **argv)
{
  // The plug-in path is set before gst_init, so the test elements can be found when GStreamer
  // registers plug-ins.
  ranvik_test::clean_environment ();
  g_setenv ("GST_PLUGIN_PATH", RANVIK_TEST_ELEMENTS_DIR, TRUE);
  gst_init (&argc, &argv);
  // The ranvik library is set up after GStreamer, and the single runner is created before any test
  // makes an element.
  ranvik_init ();
  runner = ranvik_runner_new ();

  ::testing::InitGoogleTest (&argc, argv);
  // gst_init has already taken its own options out of argv, so Google Test only sees what is left.
  int ret = RUN_ALL_TESTS ();

  // The runner is released before the library is shut down.
  gst_object_unref (runner);
  ranvik_deinit ();
  return ret;
}
