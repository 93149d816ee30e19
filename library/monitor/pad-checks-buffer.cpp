/* ranvik: the pad monitor's buffer checks, with the frame checks against
 * a media descriptor. */
#include "pad-checks-private.h"

using ranvik::GRef;
using ranvik::Locker;

#define GST_CAT_DEFAULT ranvik_pad_checks_debug

/* Frame checks against the media descriptor                               */

/* Whether the pad carries video. What the monitor learnt from caps events
 * survives a flush; a pad whose caps went by before its monitor saw them is
 * asked. Only runs on segments and on the first buffer after a flush. */
static bool
_is_video (RanvikPadMonitor *monitor, GstPad *pad)
{
  if (monitor->caps_is_video)
    return true;
  GstCaps *caps = gst_pad_get_current_caps (pad);
  bool video = caps && gst_caps_get_size (caps) > 0
      && g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure (caps, 0)), "video/");
  if (caps)
    gst_caps_unref (caps);
  return video;
}

bool
_should_check_buffers (RanvikPadMonitor *monitor)
{
  GstPad *pad = _pad (monitor);
  RanvikMediaDescriptor *descriptor = _base (monitor)->media_descriptor;

  monitor->check_buffers = FALSE;

  if (monitor->segment.rate != 1.0) {
    GST_DEBUG_OBJECT (pad, "We do not support buffer checking for trick modes");
    return false;
  }
  if (!_is_decoder (monitor)) {
    GST_DEBUG_OBJECT (pad, "Not on a decoder => no buffer checking");
    return false;
  }
  if (!GST_PAD_IS_SINK (pad)) {
    GST_DEBUG_OBJECT (pad, "Not a sinkpad => no buffer checking");
    return false;
  }
  if (!_is_video (monitor, pad)) {
    GST_DEBUG_OBJECT (pad, "Not working with video => no buffer checking");
    return false;
  }
  if (!descriptor) {
    GST_DEBUG_OBJECT (pad, "No media_descriptor set => no buffer checking");
    return false;
  }
  if (!ranvik_media_descriptor_detects_frames (descriptor)) {
    GST_DEBUG_OBJECT (pad, "No frame detection media descriptor => no buffer checking");
    return false;
  }
  if (!monitor->all_bufs
      && !ranvik_media_descriptor_get_buffers (descriptor, pad, nullptr, &monitor->all_bufs)) {
    GST_INFO_OBJECT (pad, "The MediaInfo is marked as detecting frame, but getting frames "
        "from pad %" GST_PTR_FORMAT " did not work (some format conversion might be "
        "happening)", pad);
    return false;
  }

  if (!monitor->current_buf)
    monitor->current_buf = monitor->all_bufs;
  monitor->check_buffers = TRUE;
  return true;
}

static GstClockTime
_frame_time (GstBuffer *frame)
{
  return GST_BUFFER_DTS_IS_VALID (frame) ? GST_BUFFER_DTS (frame) : GST_BUFFER_PTS (frame);
}

/* After a seek, checking restarts at the key frame at or before the
 * segment start. */
void
_reposition_expected_frames (RanvikPadMonitor *monitor)
{
  GstClockTime start = monitor->segment.start;
  bool reached_start = false;

  for (GList *l = g_list_last (monitor->all_bufs); l; l = l->prev) {
    auto *frame = static_cast<GstBuffer *> (l->data);
    GstClockTime time = _frame_time (frame);
    if (!GST_CLOCK_TIME_IS_VALID (time))
      continue;
    if (!reached_start) {
      if (time > start)
        continue;
      reached_start = true;
    }
    if (GST_BUFFER_FLAG_IS_SET (frame, GST_BUFFER_FLAG_DELTA_UNIT))
      continue;
    /* From the first timed key frame on, the stream's untimed frames before
     * it (its headers) come first, as they did when it was recorded. */
    bool timed_before = false;
    for (GList *p = l->prev; p && !timed_before; p = p->prev)
      timed_before = GST_CLOCK_TIME_IS_VALID (_frame_time (static_cast<GstBuffer *> (p->data)));
    monitor->current_buf = timed_before ? l : monitor->all_bufs;
    _checks (monitor)->realign_frames = true;
    return;
  }
  monitor->current_buf = monitor->all_bufs;
  _checks (monitor)->realign_frames = true;
}

/* Whether @buffer has the timestamps of the expected @frame (those both
 * know). */
static bool
_same_times (GstBuffer *frame, GstBuffer *buffer)
{
  if (GST_BUFFER_PTS_IS_VALID (frame) && GST_BUFFER_PTS_IS_VALID (buffer)
      && GST_BUFFER_PTS (frame) != GST_BUFFER_PTS (buffer))
    return false;
  if (GST_BUFFER_DTS_IS_VALID (frame) && GST_BUFFER_DTS_IS_VALID (buffer)
      && GST_BUFFER_DTS (frame) != GST_BUFFER_DTS (buffer))
    return false;
  return GST_CLOCK_TIME_IS_VALID (_frame_time (frame));
}

static bool
_same_data (GstBuffer *frame, const gchar *digest)
{
  GstMapInfo map;
  if (!gst_buffer_map (frame, &map, GST_MAP_READ))
    return false;
  const gsize len = strnlen (reinterpret_cast<const char *> (map.data), map.size);
  const bool same = strlen (digest) == len && memcmp (digest, map.data, len) == 0;
  gst_buffer_unmap (frame, &map);
  return same;
}

/* After a seek some demuxers restart further back than the key frame
 * before the segment start (a page earlier, with frames that depend on an
 * earlier key frame): the first timed buffer after the segment is looked
 * up among the expected frames, by its times and data, or by its times
 * alone, and checking goes on from there. Runs once per segment. */
static void
_realign_expected_frames (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  if (!GST_CLOCK_TIME_IS_VALID (_frame_time (buffer)))
    return;
  _checks (monitor)->realign_frames = false;

  g_autofree gchar *digest = nullptr;
  GstMapInfo map;
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    digest = g_compute_checksum_for_data (G_CHECKSUM_MD5, map.data, map.size);
    gst_buffer_unmap (buffer, &map);
  }

  GList *by_times = nullptr;
  for (GList *l = monitor->all_bufs; l; l = l->next) {
    auto *frame = static_cast<GstBuffer *> (l->data);
    if (!_same_times (frame, buffer))
      continue;
    if (digest && _same_data (frame, digest)) {
      monitor->current_buf = l;
      return;
    }
    if (!by_times)
      by_times = l;
  }
  if (by_times)
    monitor->current_buf = by_times;
}

static void
_check_expected_frame (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  if (_checks (monitor)->realign_frames)
    _realign_expected_frames (monitor, buffer);
  if (!monitor->current_buf) {
    GST_INFO_OBJECT (_pad (monitor), "No current buffer one pad, Why?");
    return;
  }
  auto *expected = static_cast<GstBuffer *> (monitor->current_buf->data);

  if (GST_BUFFER_PTS_IS_VALID (expected) && GST_BUFFER_PTS_IS_VALID (buffer)
      && GST_BUFFER_PTS (expected) != GST_BUFFER_PTS (buffer))
    REPORT (monitor, issues::kNotExpectedOne,
        "buffer %" GST_PTR_FORMAT " PTS %" GST_TIME_FORMAT " different than expected: %"
        GST_TIME_FORMAT, buffer, GST_TIME_ARGS (GST_BUFFER_PTS (buffer)),
        GST_TIME_ARGS (GST_BUFFER_PTS (expected)));

  if (GST_BUFFER_DTS (expected) != GST_BUFFER_DTS (buffer))
    REPORT (monitor, issues::kNotExpectedOne,
        "buffer %" GST_PTR_FORMAT " DTS %" GST_TIME_FORMAT " different than expected: %"
        GST_TIME_FORMAT, buffer, GST_TIME_ARGS (GST_BUFFER_DTS (buffer)),
        GST_TIME_ARGS (GST_BUFFER_DTS (expected)));

  if (GST_BUFFER_DURATION (expected) != GST_BUFFER_DURATION (buffer))
    REPORT (monitor, issues::kNotExpectedOne,
        "buffer %" GST_PTR_FORMAT " DURATION %" GST_TIME_FORMAT " different than expected: %"
        GST_TIME_FORMAT, buffer, GST_TIME_ARGS (GST_BUFFER_DURATION (buffer)),
        GST_TIME_ARGS (GST_BUFFER_DURATION (expected)));

  bool delta = GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  bool expected_delta = GST_BUFFER_FLAG_IS_SET (expected, GST_BUFFER_FLAG_DELTA_UNIT);
  if (delta != expected_delta)
    REPORT (monitor, issues::kNotExpectedOne,
        "buffer %" GST_PTR_FORMAT "  Delta unit is set to %s but expected %s", buffer,
        delta ? "True" : "False", expected_delta ? "True" : "False");

  GstMapInfo map, expected_map;
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    if (gst_buffer_map (expected, &expected_map, GST_MAP_READ)) {
      g_autofree gchar *digest = g_compute_checksum_for_data (G_CHECKSUM_MD5, map.data, map.size);
      /* The expected digest is text, possibly NUL-terminated. */
      gsize expected_len = strnlen (reinterpret_cast<const char *> (expected_map.data),
          expected_map.size);
      if (strlen (digest) != expected_len || memcmp (digest, expected_map.data, expected_len)) {
        g_autofree gchar *expected_text = g_strndup (
            reinterpret_cast<const gchar *> (expected_map.data), expected_len);
        REPORT (monitor, issues::kNotExpectedOne,
            "buffer %" GST_PTR_FORMAT " checksum %s different from expected: %s", buffer,
            digest, expected_text);
      }
      gst_buffer_unmap (expected, &expected_map);
    }
    gst_buffer_unmap (buffer, &map);
  }

  monitor->current_buf = monitor->current_buf->next;
}

/* ---------------------------------------------------------------------- */
/* Buffer checks                                                           */

static inline void
_check_discont (RanvikPadMonitor *monitor, RanvikPadChecks *checks, GstBuffer *buffer)
{
  if (monitor->pending_buffer_discont) {
    if (checks->carried_data && !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT))
      REPORT (monitor, issues::kMissingDiscont, "Buffer is missing a DISCONT flag");
    monitor->pending_buffer_discont = FALSE;
  }
  checks->carried_data = true;
}

/* A pad whose segment went by before its monitor could see it (pads that
 * bins such as parsebin link up with their sticky events already in place,
 * ghost pads watched once the stream runs) is in the segment that is
 * sticky on it. Parent and own locks held; takes the pad's object lock. */
bool
_adopt_sticky_segment (RanvikPadMonitor *monitor)
{
  GstEvent *event = gst_pad_get_sticky_event (_pad (monitor), GST_EVENT_SEGMENT, 0);
  if (!event)
    return false;

  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);
  GST_DEBUG_OBJECT (_pad (monitor), "Taking the sticky segment %" GST_SEGMENT_FORMAT, segment);
  if (segment->format != monitor->segment.format)
    gst_segment_init (&monitor->segment, segment->format);
  gst_segment_copy_into (segment, &monitor->segment);
  monitor->has_segment = TRUE;
  if (!monitor->pending_eos_seqnum)
    monitor->pending_eos_seqnum = gst_event_get_seqnum (event);
  gst_event_unref (event);
  return true;
}

static inline void
_check_first_buffer (RanvikPadMonitor *monitor)
{
  if (!monitor->first_buffer)
    return;
  monitor->first_buffer = FALSE;
  if (!monitor->has_segment && GST_PAD_MODE (_pad (monitor)) == GST_PAD_MODE_PUSH
      && !_adopt_sticky_segment (monitor))
    REPORT (monitor, issues::kBeforeSegment, "Received buffer before Segment event");
}

static inline void
_update_buffer_data (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);

  monitor->current_timestamp = pts;
  monitor->current_duration = duration;
  if (!GST_CLOCK_TIME_IS_VALID (pts))
    return;

  if (!GST_CLOCK_TIME_IS_VALID (monitor->timestamp_range_start)
      || monitor->timestamp_range_start > pts)
    monitor->timestamp_range_start = pts;

  if (GST_CLOCK_TIME_IS_VALID (duration)
      && (!GST_CLOCK_TIME_IS_VALID (monitor->timestamp_range_end)
          || monitor->timestamp_range_end < pts + duration))
    monitor->timestamp_range_end = pts + duration;
}

static inline void
_check_after_eos (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  if (monitor->is_eos)
    REPORT (monitor, issues::kAfterEos, "Received buffer %" GST_PTR_FORMAT " after EOS", buffer);
}

/* Whether @time lies in what @other received, with @tolerance on both
 * sides. Nothing received yet counts as in range. */
static bool
_in_received_range (RanvikPadMonitor *other, GstClockTime time, GstClockTime tolerance)
{
  GstClockTime start = other->timestamp_range_start;
  GstClockTime end = other->timestamp_range_end;

  if (!GST_CLOCK_TIME_IS_VALID (start) || !GST_CLOCK_TIME_IS_VALID (end))
    return true;
  return (start < tolerance || time >= start - tolerance)
      && (time < tolerance || time - tolerance <= end);
}

static void
_check_buffer_timestamp_in_received_range (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  GstPad *pad = _pad (monitor);

  if (_is_encoder (monitor)) {
    GST_DEBUG_OBJECT (pad, "Skipping timestamp in range check for encoder pad");
    return;
  }

  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);
  if (!GST_CLOCK_TIME_IS_VALID (pts) || !GST_CLOCK_TIME_IS_VALID (duration)) {
    GST_DEBUG_OBJECT (pad, "Can't check buffer timestamps range as buffer has no valid "
        "timestamp/duration");
    return;
  }

  GstClockTime tolerance = monitor->caps_is_audio ? kAudioRangeTolerance : 0;
  bool in_range = false;
  bool any = _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    if (in_range)
      return;
    Locker locker (&_base (other)->mutex);
    in_range = _in_received_range (other, pts, tolerance)
        && _in_received_range (other, pts + duration, tolerance);
  });

  if (!any) {
    GST_DEBUG_OBJECT (pad, "Skipping timestamp in range check as no internal linked pad "
        "was found");
    return;
  }
  if (!in_range) {
    g_autoptr (GString) text = g_string_new (nullptr);
    g_string_printf (text, "Timestamp %" GST_TIME_FORMAT " - %" GST_TIME_FORMAT " is out of "
        "range of received input", GST_TIME_ARGS (pts), GST_TIME_ARGS (pts + duration));
    _append_untimestamped_origin (monitor, text);
    REPORT (monitor, issues::kOutOfReceivedRange, "%s", text->str);
  }
}

/* The source pad that pushed @sink the buffers without timestamps it
 * received, going on upstream while the pushing element received such
 * buffers too: where the timestamps were lost, or the source that never
 * had any. Flags are read without the other monitors' locks (a report may
 * not take them); they only name a pad. (transfer full) (nullable) */
static GstPad *
_untimestamped_origin (GstPad *sink)
{
  GstPad *origin = nullptr;
  g_autoptr (GstPad) pad = GST_PAD (gst_object_ref (sink));
  /* Bounded: a pipeline is no loop, but a relinking one may seem so. */
  for (int hops = 0; hops < 64; hops++) {
    RanvikPadMonitor *sink_monitor = _pad_monitor_of (pad);
    if (!sink_monitor || !_checks (sink_monitor)
        || !_checks (sink_monitor)->untimestamped.load (std::memory_order_relaxed))
      break;
    g_autoptr (GstPad) peer = gst_pad_get_peer (pad);
    g_autoptr (GstPad) src = ranvik_pad_monitor_get_actual_upstream_pad (peer);
    RanvikPadMonitor *src_monitor = src ? _pad_monitor_of (src) : nullptr;
    if (!src_monitor || !_checks (src_monitor)
        || !_checks (src_monitor)->untimestamped.load (std::memory_order_relaxed))
      break;
    gst_object_replace (reinterpret_cast<GstObject **> (&origin), GST_OBJECT (src));

    /* On upstream through the element's sink pad that received such
     * buffers too, if any. */
    GstPad *next = nullptr;
    ranvik::foreach_other_pad (src, [&] (GstPad *other) {
      RanvikPadMonitor *other_monitor = _pad_monitor_of (other);
      if (!next && other_monitor && _checks (other_monitor)
          && _checks (other_monitor)->untimestamped.load (std::memory_order_relaxed))
        next = GST_PAD (gst_object_ref (other));
    });
    if (!next)
      break;
    gst_object_unref (pad);
    pad = next;
  }
  return origin;
}

void
_append_untimestamped_origin (RanvikPadMonitor *monitor, GString *text)
{
  GstPad *origin = nullptr;
  _foreach_other_pad (monitor, [&] (GstPad *other) {
    if (!origin)
      origin = _untimestamped_origin (other);
  });
  if (!origin)
    return;
  g_string_append_printf (text, " (the input had buffers without timestamps, last pushed by "
      "%s:%s)", GST_DEBUG_PAD_NAME (origin));
  gst_object_unref (origin);
}

/* Decoders' source pads; the buffer has a valid PTS and duration. */
static void
_check_buffer_in_segment (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);
  guint64 clip_start, clip_stop;

  bool out = !gst_segment_clip (&monitor->segment, monitor->segment.format, pts,
      pts + duration, &clip_start, &clip_stop);
  /* Raw frames are whole: one ending before the start is not shown at all
   * even though clipping keeps a zero-length piece of it. */
  if (!out && monitor->caps_is_raw && pts + duration < monitor->segment.start)
    out = true;

  if (out)
    REPORT (monitor, issues::kOutOfSegment,
        "buffer is out of segment and shouldn't be pushed. Timestamp: %" GST_TIME_FORMAT
        " - Duration: %" GST_TIME_FORMAT ". Range: %" GST_TIME_FORMAT " - %" GST_TIME_FORMAT,
        GST_TIME_ARGS (pts), GST_TIME_ARGS (duration),
        GST_TIME_ARGS (monitor->segment.start), GST_TIME_ARGS (monitor->segment.stop));
}

static void
_check_buffer_frequency (RanvikPadMonitor *monitor)
{
  GstClockTime now = gst_util_get_timestamp ();

  monitor->buffers_pushed++;
  if (!GST_CLOCK_TIME_IS_VALID (monitor->min_buf_freq_first_buffer_ts)) {
    monitor->min_buf_freq_first_buffer_ts = now;
    monitor->min_buf_freq_interval_ts = now;
    return;
  }

  GstClockTime elapsed = now - monitor->min_buf_freq_interval_ts;
  if (elapsed <= GST_SECOND)
    return;

  gdouble frequency = static_cast<gdouble> (monitor->buffers_pushed - monitor->last_buffers_pushed)
      / static_cast<gdouble> (elapsed / GST_SECOND);

  if (frequency < monitor->min_buf_freq) {
    if (!GST_CLOCK_TIME_IS_VALID (monitor->min_buf_freq_start)
        || now - monitor->min_buf_freq_first_buffer_ts >= monitor->min_buf_freq_start)
      REPORT (monitor, issues::kFrequencyTooLow,
          "Buffers are not pushed fast enough on this pad: %.2f/sec (minimum: %.2f)", frequency,
          monitor->min_buf_freq);
    else
      GST_DEBUG_OBJECT (_pad (monitor), "Buffer frequency %.2f/sec below the minimum %.2f is "
          "ignored until %" GST_TIME_FORMAT " after the first buffer", frequency,
          monitor->min_buf_freq, GST_TIME_ARGS (monitor->min_buf_freq_start));
  }

  monitor->last_buffers_pushed = monitor->buffers_pushed;
  monitor->min_buf_freq_interval_ts = now;
}

/* Events that entered the element before the input that led to @buffer
 * must have left before it. Playing forwards, that input lies after the
 * deadline; playing backwards, before it (see store_serialized_event).
 * A gap may also have left as this buffer, when it covers the gap. */
static void
_check_late_serialized_events (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  GPtrArray *events = monitor->serialized_events;
  if (!events->len)
    return;
  GstClockTime timestamp = GST_BUFFER_PTS (buffer);
  GstClockTime end = GST_BUFFER_DURATION_IS_VALID (buffer)
      ? timestamp + GST_BUFFER_DURATION (buffer) : timestamp;
  /* The same in running time, for the deadlines kept that way. */
  GstClockTime running = _running_time (&monitor->segment, timestamp);
  GstClockTime running_end = _running_time (&monitor->segment, end);
  if (!GST_CLOCK_TIME_IS_VALID (running_end))
    running_end = running;

  for (guint i = 0; i < events->len;) {
    auto *expected = reinterpret_cast<ExpectedEvent *> (g_ptr_array_index (events, i));
    GstClockTime middle = expected->gap_middle;
    bool in_running = GST_CLOCK_TIME_IS_VALID (expected->running_deadline);
    GstClockTime start = in_running ? running : timestamp;
    GstClockTime stop = in_running ? running_end : end;
    if (GST_CLOCK_TIME_IS_VALID (middle) && GST_CLOCK_TIME_IS_VALID (start) && start <= middle
        && middle <= stop)
      g_ptr_array_remove_index (events, i);
    else
      i++;
  }

  guint late = 0;
  for (; late < events->len; late++) {
    auto *expected = reinterpret_cast<ExpectedEvent *> (g_ptr_array_index (events, late));
    SerializedEventData *data = &expected->data;
    if (expected->reverse) {
      if (!(GST_CLOCK_TIME_IS_VALID (data->timestamp) && end < data->timestamp))
        break;
    } else if (GST_CLOCK_TIME_IS_VALID (expected->running_deadline)) {
      /* Outside its segment the buffer plays at no time: it cannot tell. */
      if (!(GST_CLOCK_TIME_IS_VALID (running) && expected->running_deadline < running))
        break;
    } else if (!(data->timestamp < timestamp)) {
      break;
    }

    g_autofree gchar *text = _event_text (data->event);
    GstPad *pad = _pad (monitor);
    REPORT (monitor, issues::kSerializedLate,
        "Serialized event %s wasn't pushed before expected timestamp %" GST_TIME_FORMAT
        " on pad %s:%s", text, GST_TIME_ARGS (data->timestamp), GST_DEBUG_PAD_NAME (pad));
  }

  if (late)
    g_ptr_array_remove_range (events, 0, late);
}

/* Buffers without any timestamp: what made a later check fire may have
 * been lost here or upstream (see _append_untimestamped_origin). */
static inline void
_note_untimestamped (RanvikPadChecks *checks, GstBuffer *buffer)
{
  if (G_UNLIKELY (!GST_BUFFER_PTS_IS_VALID (buffer) && !GST_BUFFER_DTS_IS_VALID (buffer)))
    checks->untimestamped.store (true, std::memory_order_relaxed);
}

void
ranvik_pad_monitor_check_chain_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  RanvikPadChecks *checks = _checks (monitor);
  _check_discont (monitor, checks, buffer);
  _note_untimestamped (checks, buffer);

  if (monitor->first_buffer)
    _should_check_buffers (monitor);
  if (monitor->check_buffers)
    _check_expected_frame (monitor, buffer);

  _check_first_buffer (monitor);
  _update_buffer_data (monitor, buffer);
  _check_after_eos (monitor, buffer);
}

void
ranvik_pad_monitor_check_probe_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer,
    gboolean pulled)
{
  RanvikPadChecks *checks = _checks (monitor);
  if (!pulled)
    _check_discont (monitor, checks, buffer);
  _note_untimestamped (checks, buffer);

  _check_first_buffer (monitor);
  _update_buffer_data (monitor, buffer);
  _check_after_eos (monitor, buffer);

  RanvikElementMonitor *parent = _parent (monitor);
  bool is_decoder = parent && parent->is_decoder;
  if (parent && (parent->is_decoder || parent->is_encoder))
    _check_buffer_timestamp_in_received_range (monitor, buffer);

  if (GST_BUFFER_PTS_IS_VALID (buffer))
    _check_late_serialized_events (monitor, buffer);

  if (is_decoder && GST_BUFFER_PTS_IS_VALID (buffer) && GST_BUFFER_DURATION_IS_VALID (buffer))
    _check_buffer_in_segment (monitor, buffer);

  if (monitor->min_buf_freq != 0)
    _check_buffer_frequency (monitor);
}

/* ---------------------------------------------------------------------- */
