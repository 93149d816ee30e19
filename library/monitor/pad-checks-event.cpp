/* ranvik: the pad monitor's event checks: serialized events, sequence
 * numbers, flushes, seeks and segments. */
#include "pad-checks-private.h"

using ranvik::GRef;
using ranvik::Locker;

#define GST_CAT_DEFAULT ranvik_pad_checks_debug

/* Serialized events                                                       */

/* The name of the custom event a jitter buffer sends for lost packets; an
 * RTP depayloader turns it into a gap event at the same place. */
static const gchar kPacketLost[] = "GstRTPPacketLost";

static bool
_is_packet_lost (GstEvent *event)
{
  if (GST_EVENT_TYPE (event) != GST_EVENT_CUSTOM_DOWNSTREAM)
    return false;
  const GstStructure *structure = gst_event_get_structure (event);
  return structure && gst_structure_has_name (structure, kPacketLost);
}

/* The span of the gap @event, or of the packets a packet-lost event says
 * were lost; FALSE for other events. */
static bool
_gap_span (GstEvent *event, GstClockTime *start, GstClockTime *duration)
{
  if (GST_EVENT_TYPE (event) == GST_EVENT_GAP) {
    gst_event_parse_gap (event, start, duration);
    return GST_CLOCK_TIME_IS_VALID (*start);
  }
  if (!_is_packet_lost (event))
    return false;
  const GstStructure *structure = gst_event_get_structure (event);
  guint64 timestamp, length;
  if (!gst_structure_get_uint64 (structure, "timestamp", &timestamp)
      || !GST_CLOCK_TIME_IS_VALID (timestamp))
    return false;
  *start = timestamp;
  *duration = gst_structure_get_uint64 (structure, "duration", &length) ? length
                                                                          : GST_CLOCK_TIME_NONE;
  return true;
}

/* Whether the data @other pushed already covers @middle (in the terms of
 * @running, as ExpectedEvent keeps it). */
static bool
_pushed_covers (RanvikPadMonitor *other, GstClockTime middle, bool running)
{
  GstClockTime start = other->timestamp_range_start;
  GstClockTime end = other->timestamp_range_end;
  if (running) {
    start = _running_time (&other->segment, start);
    end = _running_time (&other->segment, end);
  }
  return GST_CLOCK_TIME_IS_VALID (start) && GST_CLOCK_TIME_IS_VALID (end) && start <= middle
      && middle <= end;
}

void
ranvik_pad_monitor_store_serialized_event (RanvikPadMonitor *monitor, GstEvent *event)
{
  if (_merges_inputs (monitor))
    return;

  /* Playing forwards, the event must leave before any buffer later than
   * the end of the last input, or than the start of the next one when that
   * comes later (the element may push what lies in between before it: it
   * only must not push the data that followed the event first). Playing
   * backwards, the input comes in chunks going back in time, each in
   * increasing order: what entered before the event all lies at or after
   * the earliest time received, and what follows it lies before, so that
   * earliest time is the deadline, in the other direction. */
  bool reverse = monitor->segment.rate < 0;
  GstClockTime deadline = monitor->current_timestamp;
  if (reverse)
    deadline = monitor->timestamp_range_start;
  else if (GST_CLOCK_TIME_IS_VALID (monitor->current_timestamp)
      && GST_CLOCK_TIME_IS_VALID (monitor->current_duration))
    deadline += monitor->current_duration;
  /* End of stream makes elements drain: what they push before forwarding
   * it may end after their last input (an audio encoder pads its last
   * frame). It must still come in order, but it has no deadline. */
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS)
    deadline = GST_CLOCK_TIME_NONE;

  /* Forwards, the element's own segment tells when each moment plays:
   * compared in running time, an element that shifts its timestamps and
   * its segment together keeps its deadlines. */
  GstClockTime running =
      reverse ? GST_CLOCK_TIME_NONE : _running_time (&monitor->segment, deadline);
  bool awaits_input = !reverse && GST_CLOCK_TIME_IS_VALID (deadline);
  if (awaits_input)
    _ranvik_pad_monitor_get_private (monitor)->deadlines_await_input.store (true,
        std::memory_order_relaxed);

  /* A gap, or packets lost, may come back as data covering them (a decoder
   * conceals what was lost): their middle, in the terms the deadline is
   * compared in. */
  GstClockTime gap_middle = GST_CLOCK_TIME_NONE;
  GstClockTime gap_start, gap_duration;
  if (_gap_span (event, &gap_start, &gap_duration)) {
    gap_middle = gap_start
        + (GST_CLOCK_TIME_IS_VALID (gap_duration) ? gap_duration / 2 : 0);
    if (GST_CLOCK_TIME_IS_VALID (running))
      gap_middle = _running_time (&monitor->segment, gap_middle);
  }

  _foreach_other_monitor (monitor, [&] (GstPad *other, RanvikPadMonitor *other_monitor) {
    Locker locker (&_base (other_monitor)->mutex);
    /* Data covering the gap already left (concealment made for an earlier
     * gap event about the same loss): nothing more to expect. */
    if (GST_CLOCK_TIME_IS_VALID (gap_middle)
        && _pushed_covers (other_monitor, gap_middle, GST_CLOCK_TIME_IS_VALID (running))) {
      GST_DEBUG_OBJECT (_pad (monitor), "Pad %s:%s already covered gap %p",
          GST_DEBUG_PAD_NAME (other), event);
      return;
    }
    GST_DEBUG_OBJECT (_pad (monitor), "Storing for pad %s:%s event %p %s",
        GST_DEBUG_PAD_NAME (other), event, GST_EVENT_TYPE_NAME (event));
    auto *expected = g_new (ExpectedEvent, 1);
    expected->data.timestamp = deadline;
    expected->data.event = gst_event_ref (event);
    expected->reverse = reverse;
    expected->running_deadline = running;
    expected->gap_middle = gap_middle;
    expected->awaits_input = awaits_input;
    g_ptr_array_add (other_monitor->serialized_events, &expected->data);
  });
}

void
ranvik_pad_monitor_settle_deadlines (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  _ranvik_pad_monitor_get_private (monitor)->deadlines_await_input.store (false,
      std::memory_order_relaxed);
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime running = _running_time (&monitor->segment, pts);

  _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    Locker locker (&_base (other)->mutex);
    GPtrArray *events = other->serialized_events;
    /* The events still waiting are the last ones stored. */
    for (guint i = events->len; i > 0; i--) {
      auto *expected = reinterpret_cast<ExpectedEvent *> (g_ptr_array_index (events, i - 1));
      if (!expected->awaits_input)
        break;
      expected->awaits_input = false;
      bool in_running = GST_CLOCK_TIME_IS_VALID (expected->running_deadline);
      /* A buffer outside the segment plays at no time: the deadline
       * stays. */
      if (pts <= expected->data.timestamp || (in_running && !GST_CLOCK_TIME_IS_VALID (running)))
        continue;
      expected->data.timestamp = pts;
      if (in_running)
        expected->running_deadline = running;
    }
  });
}

/* Remembers @event as folded; the oldest remembered one gives way. */
static void
_fold (RanvikPadMonitor *monitor, GstEvent *event)
{
  auto &folded = _checks (monitor)->folded;
  gst_event_replace (&folded.back (), nullptr);
  std::move_backward (folded.begin (), folded.end () - 1, folded.end ());
  folded.front () = gst_event_ref (event);
}

/* Whether @event was folded (and forgets it). */
static bool
_take_folded (RanvikPadMonitor *monitor, GstEvent *event)
{
  for (GstEvent *&known : _checks (monitor)->folded) {
    if (known == event) {
      gst_event_replace (&known, nullptr);
      return true;
    }
  }
  return false;
}

static void
_forget_folded (RanvikPadMonitor *monitor)
{
  for (GstEvent *&known : _checks (monitor)->folded)
    gst_event_replace (&known, nullptr);
}

/* An RTP depayloader turns the packet-lost events of the jitter buffer
 * into gap events for the same span: the gap @event stands for the lost
 * packets it starts in (and for nothing else: what was expected before
 * them is not overtaken by it). */
static void
_take_lost_packets (RanvikPadMonitor *monitor, GstEvent *event)
{
  GstClockTime start, duration;
  if (!_gap_span (event, &start, &duration))
    return;

  GPtrArray *events = monitor->serialized_events;
  for (guint i = 0; i < events->len; i++) {
    auto *data = static_cast<SerializedEventData *> (g_ptr_array_index (events, i));
    GstClockTime lost, lost_duration;
    if (!_is_packet_lost (data->event) || !_gap_span (data->event, &lost, &lost_duration))
      continue;
    GstClockTime lost_end = GST_CLOCK_TIME_IS_VALID (lost_duration) ? lost + lost_duration : lost;
    /* Rounded at either end by a nanosecond or so. */
    if (start + GST_MSECOND >= lost && start <= lost_end + GST_MSECOND) {
      g_ptr_array_remove_index (events, i);
      return;
    }
  }
}

void
ranvik_pad_monitor_check_pushed_serialized_event (RanvikPadMonitor *monitor, GstEvent *event)
{
  if (GList *expired = g_list_find (monitor->expired_events, event)) {
    g_autofree gchar *text = _event_text (event);
    REPORT (monitor, issues::kSerializedOutOfOrder,
        "Serialized event was pushed out of order: %s", text);
    monitor->expired_events = g_list_delete_link (monitor->expired_events, expired);
    gst_event_unref (event);
    return;
  }

  if (_take_folded (monitor, event))
    return;

  GPtrArray *events = monitor->serialized_events;
  GstEventType type = GST_EVENT_TYPE (event);
  guint match = 0;
  for (; match < events->len; match++) {
    auto *data = static_cast<SerializedEventData *> (g_ptr_array_index (events, match));
    if (data->event == event || GST_EVENT_TYPE (data->event) == type)
      break;
  }
  if (match == events->len && type == GST_EVENT_GAP) {
    _take_lost_packets (monitor, event);
    return;
  }
  if (match == events->len)
    return;

  if (type == GST_EVENT_EOS)
    _checks (monitor)->forwarded_eos_seqnum = gst_event_get_seqnum (
        static_cast<SerializedEventData *> (g_ptr_array_index (events, match))->event);

  /* The element may fold the events of one type that follow each other
   * into the one it pushes: they all count as forwarded. It may also push
   * them all: the others are remembered for that. */
  guint end = match;
  while (end < events->len
      && GST_EVENT_TYPE (static_cast<SerializedEventData *> (g_ptr_array_index (events, end))->event) == type) {
    GstEvent *next = static_cast<SerializedEventData *> (g_ptr_array_index (events, end))->event;
    if (next != event)
      _fold (monitor, next);
    end++;
  }
  g_ptr_array_remove_range (events, match, end - match);

  /* What was expected before it has been overtaken. */
  for (guint i = 0; i < match; i++) {
    auto *data = static_cast<SerializedEventData *> (g_ptr_array_index (events, i));
    monitor->expired_events = g_list_append (monitor->expired_events, gst_event_ref (data->event));
  }
  if (match)
    g_ptr_array_remove_range (events, 0, match);
}

bool
ranvik_pad_monitor_sticky_event_resent (RanvikPadMonitor *monitor, GstEvent *event)
{
  if (!(static_cast<guint> (GST_EVENT_TYPE (event)) & GST_EVENT_TYPE_STICKY))
    return false;

  auto &seen = _checks (monitor)->sticky_seen;
  GstEvent **slot = nullptr;
  for (GstEvent *&known : seen) {
    if (known && GST_EVENT_TYPE (known) == GST_EVENT_TYPE (event)) {
      if (known == event)
        return true;
      slot = &known;
      break;
    }
    if (!known && !slot)
      slot = &known;
  }
  /* More sticky types than slots (custom ones): the oldest gives way. */
  if (!slot)
    slot = &seen.back ();
  gst_event_replace (slot, event);
  return false;
}

static void
_forget_sticky (RanvikPadMonitor *monitor, GstEventType type)
{
  for (GstEvent *&known : _checks (monitor)->sticky_seen)
    if (known && GST_EVENT_TYPE (known) == type)
      gst_event_replace (&known, nullptr);
}

/* ---------------------------------------------------------------------- */
/* Sequence numbers, flushes and seeks                                     */

void
ranvik_pad_monitor_common_event_check (RanvikPadMonitor *monitor, GstEvent *event)
{
  guint32 seqnum = gst_event_get_seqnum (event);

  if (seqnum == GST_SEQNUM_INVALID)
    REPORT (monitor, issues::kInvalidSeqnum, "Event %p (%s) has an invalid SEQNUM", event,
        GST_EVENT_TYPE_NAME (event));

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_FLUSH_START: {
      if (monitor->seeks) {
        if (const RanvikPadSeekData *seek = _find_seek (monitor, seqnum)) {
          if (!(seek->flags & GST_SEEK_FLAG_FLUSH))
            REPORT (monitor, issues::kFlushStartUnexpected,
                "Received flush-start for a non-flushing seek");
        } else {
          REPORT (monitor, issues::kFlushStartWrongSeqnum, "Got: %u Expected: %u", seqnum,
              static_cast<RanvikPadSeekData *> (monitor->seeks->data)->seqnum);
        }
      }

      if (monitor->pending_flush_stop)
        REPORT (monitor, issues::kFlushStartUnexpected,
            "Received flush-start from when flush-stop was expected");
      monitor->pending_flush_stop = TRUE;

      if (monitor->current_seek) {
        monitor->seeks = g_list_remove (monitor->seeks, monitor->current_seek);
        g_free (monitor->current_seek);
        monitor->current_seek = nullptr;
      }
      break;
    }
    case GST_EVENT_FLUSH_STOP: {
      if (monitor->seeks && !_find_seek (monitor, seqnum))
        REPORT (monitor, issues::kFlushStopWrongSeqnum, "Got: %u Expected: %u", seqnum,
            static_cast<RanvikPadSeekData *> (monitor->seeks->data)->seqnum);

      monitor->pending_newsegment_seqnum = seqnum;
      monitor->pending_eos_seqnum = seqnum;

      if (!monitor->pending_flush_stop) {
        g_autofree gchar *text = _event_text (event);
        REPORT (monitor, issues::kFlushStopUnexpected, "Unexpected flush-stop %s", text);
      }

      monitor->pending_flush_stop = FALSE;
      monitor->pending_buffer_discont = TRUE;
      ranvik_pad_monitor_flush (monitor);
      _checks (monitor)->flushed_since_caps = true;
      _checks (monitor)->eos_seqnum_expected = true;
      _forget_sticky (monitor, GST_EVENT_SEGMENT);
      _forget_sticky (monitor, GST_EVENT_EOS);
      _forget_folded (monitor);
      _ranvik_pad_monitor_get_private (monitor)->deadlines_await_input.store (false,
          std::memory_order_relaxed);
      _checks (monitor)->untimestamped = false;
      break;
    }
    default:
      break;
  }
}

/* ---------------------------------------------------------------------- */
/* Segments                                                                */

/* Whether @a at @a_pos and @b at @b_pos stand for the same moment of the
 * stream: the same stream time, played at the same running time. What a
 * segment means is that mapping, not its raw values: an encoder that
 * shifts its segment and all its timestamps by the same amount (to make
 * room for reordered frames) pushes the same moments at the same times.
 * Unset positions only match unset ones. */
static bool
_same_moment (const GstSegment *a, guint64 a_pos, const GstSegment *b, guint64 b_pos)
{
  if (!GST_CLOCK_TIME_IS_VALID (a_pos) || !GST_CLOCK_TIME_IS_VALID (b_pos))
    return a_pos == b_pos;

  /* Backwards, running time counts from the stop, which must then be
   * known; without it only the raw values can be compared. */
  auto has_end = [] (const GstSegment *s) {
    return s->rate > 0 || GST_CLOCK_TIME_IS_VALID (s->stop) || GST_CLOCK_TIME_IS_VALID (s->duration);
  };
  if (!has_end (a) || !has_end (b))
    return a_pos == b_pos;

  guint64 a_stream, b_stream, a_running, b_running;
  int a_stream_sign = gst_segment_to_stream_time_full (a, a->format, a_pos, &a_stream);
  int b_stream_sign = gst_segment_to_stream_time_full (b, b->format, b_pos, &b_stream);
  int a_running_sign = gst_segment_to_running_time_full (a, a->format, a_pos, &a_running);
  int b_running_sign = gst_segment_to_running_time_full (b, b->format, b_pos, &b_running);
  return a_stream_sign == b_stream_sign && (a_stream_sign == 0 || a_stream == b_stream)
      && a_running_sign == b_running_sign && (a_running_sign == 0 || a_running == b_running);
}

static void
_check_segment_before (RanvikPadMonitor *monitor, GstEvent *event)
{
  guint32 seqnum = gst_event_get_seqnum (event);
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);

  auto *seek = const_cast<RanvikPadSeekData *> (_find_seek (monitor, seqnum));

  if (monitor->pending_newsegment_seqnum && monitor->pending_newsegment_seqnum != seqnum)
    REPORT (monitor, issues::kSegmentWrongSeqnum, "Got: %u Expected: %u", seqnum,
        monitor->pending_newsegment_seqnum);

  /* Only the first segment of an accurate seek must start where asked; a
   * seek that sets no start position asks for none. */
  if (seek && seek != monitor->current_seek && (seek->flags & GST_SEEK_FLAG_ACCURATE)
      && seek->start_type == GST_SEEK_TYPE_SET
      && seek->start != static_cast<gint64> (segment->time))
    REPORT (monitor, issues::kSegmentWrongStart,
        "After an accurate seek, got: %" GST_TIME_FORMAT " Expected: %" GST_TIME_FORMAT,
        GST_TIME_ARGS (segment->time), GST_TIME_ARGS (seek->start));

  monitor->pending_eos_seqnum = seqnum;
  if (seek)
    _checks (monitor)->eos_seqnum_expected = true;

  if (GST_PAD_IS_SINK (_pad (monitor))) {
    if (!_merges_inputs (monitor)) {
      bool any = _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
        Locker locker (&_base (other)->mutex);
        gst_event_replace (&other->expected_segment, event);
      });
      if (!any)
        GST_DEBUG_OBJECT (_pad (monitor), "No internally linked pad");
    }
  } else if (monitor->expected_segment) {
    if (monitor->expected_segment != event) {
      const GstSegment *expected;
      gst_event_parse_segment (monitor->expected_segment, &expected);
      if (segment->format == expected->format) {
        /* The position is no part of what the segment means: it is where
         * the element is within it, and a depayloader or a parser rightly
         * sets it to its first output's time. */
        gdouble rate = segment->rate * segment->applied_rate;
        gdouble expected_rate = expected->rate * expected->applied_rate;
        if (rate != expected_rate)
          REPORT (monitor, issues::kSegmentMismatch, "Rate * applied_rate %f != expected %f",
              rate, expected_rate);
        if (!_same_moment (segment, segment->start, expected, expected->start))
          REPORT (monitor, issues::kSegmentMismatch,
              "Start %" GST_TIME_FORMAT " != expected %" GST_TIME_FORMAT,
              GST_TIME_ARGS (segment->start), GST_TIME_ARGS (expected->start));
        if (!_same_moment (segment, segment->stop, expected, expected->stop))
          REPORT (monitor, issues::kSegmentMismatch,
              "Stop %" GST_TIME_FORMAT " != expected %" GST_TIME_FORMAT,
              GST_TIME_ARGS (segment->stop), GST_TIME_ARGS (expected->stop));
      }
    }
    gst_event_replace (&monitor->expected_segment, nullptr);
  }

  if (seek) {
    /* Older seeks were superseded. */
    while (monitor->seeks && monitor->seeks->data != seek) {
      g_free (monitor->seeks->data);
      monitor->seeks = g_list_delete_link (monitor->seeks, monitor->seeks);
    }
  }
  monitor->current_seek = seek;
}

/* Posts @message from @element with both locks released for the time of the
 * post: the bus' synchronous handlers may come back into the monitors. */
static void
_post_unlocked (RanvikPadMonitor *monitor, GstElement *element, GstMessage *message)
{
  RanvikMonitor *parent = _base (monitor)->parent;
  GRef<RanvikMonitor> parent_ref = GRef<RanvikMonitor>::ref (parent);

  g_mutex_unlock (&_base (monitor)->mutex);
  if (parent)
    g_mutex_unlock (&parent->mutex);

  gst_element_post_message (element, message);

  if (parent)
    g_mutex_lock (&parent->mutex);
  g_mutex_lock (&_base (monitor)->mutex);
}

static void
_check_segment_after (RanvikPadMonitor *monitor, GstEvent *event)
{
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);
  GstSegment *stored = &monitor->segment;

  if (segment->rate != stored->rate || segment->applied_rate != stored->applied_rate
      || segment->format != stored->format || segment->time != stored->time
      || (stored->rate > 0 ? segment->start != stored->start : segment->stop != stored->stop))
    monitor->pending_buffer_discont = TRUE;

  if (!monitor->has_segment && segment->format != stored->format)
    gst_segment_init (stored, segment->format);
  gst_segment_copy_into (segment, stored);
  monitor->has_segment = TRUE;

  if (_should_check_buffers (monitor))
    _reposition_expected_frames (monitor);

  RanvikElementMonitor *parent = _parent (monitor);
  if (parent && parent->is_sink) {
    GstObject *element = GST_OBJECT_PARENT (_pad (monitor));
    if (!element || !GST_IS_ELEMENT (element))
      return;
    guint32 seqnum = gst_event_get_seqnum (event);
    GstMessage *message = gst_message_new_application (element,
        gst_structure_new ("ranvik-segment", "segment", GST_TYPE_SEGMENT, segment, nullptr));
    gst_message_set_seqnum (message, seqnum);
    GST_DEBUG_OBJECT (_pad (monitor), "Posting segment with seqnum %u: %" GST_SEGMENT_FORMAT,
        seqnum, segment);
    GRef<GstObject> element_ref = GRef<GstObject>::ref (element);
    _post_unlocked (monitor, GST_ELEMENT (element), message);
  }
}

/* ---------------------------------------------------------------------- */
/* Downstream events                                                       */

static bool
_same_stream (GstEvent *known, GstEvent *event)
{
  if (!known)
    return false;
  const gchar *known_id, *id;
  gst_event_parse_stream_start (known, &known_id);
  gst_event_parse_stream_start (event, &id);
  guint known_group, group;
  bool known_has_group = gst_event_parse_group_id (known, &known_group);
  bool has_group = gst_event_parse_group_id (event, &group);
  return g_strcmp0 (known_id, id) == 0 && known_has_group == has_group
      && (!has_group || known_group == group);
}

void
ranvik_pad_monitor_check_event_before (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event)
{
  ranvik_pad_monitor_common_event_check (monitor, event);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      _check_segment_before (monitor, event);
      break;
    case GST_EVENT_EOS: {
      RanvikPadChecks *checks = _checks (monitor);
      guint32 seqnum = gst_event_get_seqnum (event);
      guint32 forwarded = std::exchange (checks->forwarded_eos_seqnum, 0);
      monitor->is_eos = TRUE;
      if (monitor->pending_eos_seqnum == 0 && !monitor->has_segment)
        _adopt_sticky_segment (monitor);
      if (monitor->pending_eos_seqnum == 0)
        REPORT (monitor, issues::kEosWithoutSegment,
            "EOS %" GST_PTR_FORMAT " received before a segment was received", event);
      else if (checks->eos_seqnum_expected && monitor->pending_eos_seqnum != seqnum)
        REPORT (monitor, issues::kEosWrongSeqnum, "Got: %u. Expected: %u", seqnum,
            monitor->pending_eos_seqnum);
      /* Without a seek or flush to follow, an element forwarding the end of
       * stream it received keeps its number, or gives it the number of the
       * segment it ends. */
      else if (!checks->eos_seqnum_expected && forwarded && forwarded != seqnum
          && monitor->pending_eos_seqnum != seqnum)
        REPORT (monitor, issues::kEosWrongSeqnum, "Got: %u. Expected: %u", seqnum, forwarded);
      break;
    }
    case GST_EVENT_STREAM_START: {
      /* parsebin announces a stream again, in a new event carrying its
       * GstStream, once it exposes the pad: the same stream goes on. */
      RanvikPadChecks *checks = _checks (monitor);
      if (!_same_stream (checks->stream_start, event))
        monitor->pending_buffer_discont = TRUE;
      gst_event_replace (&checks->stream_start, event);
      break;
    }
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      bool sink = GST_PAD_IS_SINK (_pad (monitor));

      if (sink && monitor->last_caps && !_checks (monitor)->flushed_since_caps
          && gst_caps_is_equal (caps, monitor->last_caps)) {
        g_autofree gchar *text = gst_caps_to_string (caps);
        REPORT (monitor, issues::kCapsDuplicate, "%s", text);
      }

      _check_caps_complete (monitor, caps);
      _check_pending_fields (monitor, caps);
      if (sink && _is_transforming (monitor))
        _propagate_pending_fields (monitor, caps);
      /* The overrides' caps handlers run in the wrapper, once the locks
       * are released. */
      break;
    }
    default:
      break;
  }
}

void
ranvik_pad_monitor_check_event_after (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event, GstFlowReturn ret)
{
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:
      if (ret != GST_FLOW_OK) {
        _clear_other_pending_fields (monitor);
      } else {
        GstCaps *caps;
        gst_event_parse_caps (event, &caps);
        _update_caps_info (monitor, caps);
        _checks (monitor)->flushed_since_caps = false;
      }
      break;
    case GST_EVENT_SEGMENT:
      if (ret == GST_FLOW_OK)
        _check_segment_after (monitor, event);
      break;
    default:
      break;
  }
}

