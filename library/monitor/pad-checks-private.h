/* ranvik: state and helpers shared by the pad monitor's checks (not
 * installed). Every function here runs with the pad monitor's own lock held
 * unless it says otherwise. */
#pragma once

#include "ranvik-pad-monitor-private.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "media-descriptor.h"
#include "ranvik-monitor-private.h"
#include "ranvik-pipeline-monitor.h"
#include "ranvik-reporter.h"


GST_DEBUG_CATEGORY_EXTERN (ranvik_pad_checks_debug);

/* Issues raised here, spelled once. */
namespace issues {
constexpr const char kMissingDiscont[] = "buffer::missing-discont";
constexpr const char kBeforeSegment[] = "buffer::before-segment";
constexpr const char kAfterEos[] = "buffer::after-eos";
constexpr const char kOutOfReceivedRange[] = "buffer::timestamp-out-of-received-range";
constexpr const char kOutOfSegment[] = "buffer::is-out-of-segment";
constexpr const char kFrequencyTooLow[] = "config::buffer-frequency-too-low";
constexpr const char kNotExpectedOne[] = "buffer::not-expected-one";
constexpr const char kFlowErrorWithoutMessage[] = "buffer::flow-error-without-error-message";
constexpr const char kWrongFlowReturn[] = "buffer::wrong-flow-return";
constexpr const char kInvalidSeqnum[] = "event::invalid-seqnum";
constexpr const char kFlushStartUnexpected[] = "event::flush-start-unexpected";
constexpr const char kFlushStartWrongSeqnum[] = "event::flush-start-has-wrong-seqnum";
constexpr const char kFlushStopWrongSeqnum[] = "event::flush-stop-has-wrong-seqnum";
constexpr const char kFlushStopUnexpected[] = "event::flush-stop-unexpected";
constexpr const char kEosWithoutSegment[] = "event::eos-without-segment";
constexpr const char kEosWrongSeqnum[] = "event::eos-has-wrong-seqnum";
constexpr const char kCapsDuplicate[] = "event::caps-duplicate";
constexpr const char kSegmentWrongSeqnum[] = "event::segment-has-wrong-seqnum";
constexpr const char kSegmentWrongStart[] = "event::segment-has-wrong-start";
constexpr const char kSegmentMismatch[] = "event::segment-mismatch";
constexpr const char kSerializedOutOfOrder[] = "event::serialized-out-of-order";
constexpr const char kSerializedLate[] = "event::serialized-event-wasnt-pushed-in-time";
constexpr const char kFieldBadType[] = "caps::field-has-bad-type";
constexpr const char kMissingField[] = "caps::is-missing-field";
constexpr const char kExpectedFieldNotFound[] = "caps::expected-field-not-found";
constexpr const char kFieldUnexpectedValue[] = "caps::field-unexpected-value";
constexpr const char kNotProxyingFields[] = "caps::not-proxying-fields";
} // namespace issues

#define REPORT(monitor, id, ...)                                             \
  ranvik_report (RANVIK_REPORTER (monitor), RANVIK_ISSUE_ID (id), __VA_ARGS__)

/* Audio decoders may round their output to whole frames or packets: their
 * buffers may stick out of the received range by this much. */
constexpr GstClockTime kAudioRangeTolerance = 100 * GST_MSECOND;

/* ---------------------------------------------------------------------- */
/* Per-pad state of the checks                                             */

/* Elements rarely have more linked pads than this; with more, the other
 * pads are walked each time instead of kept. */
constexpr guint kMaxKeptPads = 32;

struct _RanvikPadChecks {
  /* The watched pad; not owned: the hooks only run while it is alive. */
  GstPad *pad = nullptr;

  /* The other pads as the pad's internal links gave them, one reference
   * each, and the element's pads cookie when they were read. Only kept
   * for pads using the default internal links, which only change when the
   * element gains or loses a pad (and its cookie then changes); dropped at
   * reset so that a stopped element does not keep removed pads alive. */
  GstPad *other_pads[kMaxKeptPads] = {};
  guint n_other_pads = 0;
  guint32 other_pads_cookie = 0;
  bool other_pads_kept = false;

  /* The last sticky event of each type the pad carried (owned). GStreamer
   * sends a pad's sticky events again, as the very same objects, when the
   * pad is linked anew or after a push that failed (parsebin and decodebin3
   * relink the pads they expose while data flows): nothing happens in the
   * stream, so the checks and the serialized-event bookkeeping take each
   * event once. A flush drops the segment and the end of stream, as the
   * pad itself does. */
  std::array<GstEvent *, 8> sticky_seen {};

  /* Expected events folded into an earlier event of the same type that the
   * pad pushed (owned, the latest few): an element may forward those too,
   * and then they match nothing and overtake nothing. */
  std::array<GstEvent *, 8> folded {};

  /* The stream-start the pad is in (owned): the same stream announced
   * again starts nothing. */
  GstEvent *stream_start = nullptr;

  /* A buffer went through the pad since it was activated. The first
   * buffer of a pad follows no other data, so it marks no discontinuity:
   * muxers and aggregators rightly push it without DISCONT. */
  bool carried_data = false;

  /* The pad's element is a muxer: what it pushes is a new stream, not its
   * inputs forwarded (see _merges_inputs). */
  bool in_muxer = false;

  /* A flush came after the last caps. Caps are kept over a flush (they are
   * sticky and not sent again), but caps sent after it repeat nothing. */
  bool flushed_since_caps = false;

  /* A flush-stop or the segment of a seek told which sequence number the
   * end of stream must carry. Without one, an end of stream that nothing
   * asked for may carry any number. */
  bool eos_seqnum_expected = false;

  /* Sequence number of the end of stream that entered the element and that
   * the one being pushed on this source pad forwards, 0 for none: set by
   * the serialized-event bookkeeping just before the event's checks. */
  guint32 forwarded_eos_seqnum = 0;

  /* The expected frames were repositioned for a new segment: the first
   * timed buffer that follows says where the stream really restarts. */
  bool realign_frames = false;
  /* Buffers with neither PTS nor DTS went through the pad since the last
   * flush: received (sink pads) or pushed (source pads). Read without the
   * monitor's lock when a report looks upstream for where timestamps were
   * lost. */
  std::atomic<bool> untimestamped { false };
};

/* What serialized_events holds: the record of the event and the direction
 * of playback its deadline was set in. The array frees the record, which
 * is the first member. */
struct ExpectedEvent {
  SerializedEventData data;
  bool reverse;
  /* The deadline (data.timestamp) in running time, for comparing with the
   * running time of what the pad pushes: elements that shift their segment
   * and timestamps together (encoders making room for reordered frames)
   * push the same moments with other timestamps. Unset when the deadline
   * has no running time (then timestamps are compared). */
  GstClockTime running_deadline;
  /* The middle of the span of a gap event or of a jitter buffer's
   * packet-lost event, in the deadline's terms: a buffer covering it stands
   * for the event (a decoder concealing lost data). Unset for other
   * events. */
  GstClockTime gap_middle;
  /* The deadline is still to be moved to the next input buffer. */
  bool awaits_input;
};

inline RanvikPadChecks *
_checks (RanvikPadMonitor *monitor)
{
  return _ranvik_pad_monitor_get_private (monitor)->checks;
}

inline RanvikMonitor *
_base (RanvikPadMonitor *monitor)
{
  return reinterpret_cast<RanvikMonitor *> (monitor);
}

inline GstPad *
_pad (RanvikPadMonitor *monitor)
{
  return _checks (monitor)->pad;
}

inline void
_drop_other_pads (RanvikPadChecks *checks)
{
  while (checks->n_other_pads)
    gst_object_unref (checks->other_pads[--checks->n_other_pads]);
  checks->other_pads_kept = false;
}


/* The pad monitor of @pad, or NULL (transfer none). */
inline RanvikPadMonitor *
_pad_monitor_of (GstPad *pad)
{
  RanvikMonitor *other = ranvik_get_monitor (G_OBJECT (pad));
  return other && RANVIK_IS_PAD_MONITOR (other) ? reinterpret_cast<RanvikPadMonitor *> (other)
                                                : nullptr;
}

/* Calls @fn (GstPad *other) for each other pad of the watched pad. Own lock
 * held (it guards the kept pads). */
template<typename Fn>
inline void
_foreach_other_pad (RanvikPadMonitor *monitor, Fn &&fn)
{
  RanvikPadChecks *checks = _checks (monitor);
  GstPad *pad = checks->pad;
  GstObject *parent = GST_OBJECT_PARENT (pad);

  if (GST_PAD_ITERINTLINKFUNC (pad) != gst_pad_iterate_internal_links_default || !parent
      || !GST_IS_ELEMENT (parent)) {
    ranvik::foreach_other_pad (pad, fn);
    return;
  }

  /* The cookie is written under the element's object lock; a stale read
   * only makes us walk the pads once more. */
  auto cookie = static_cast<guint32> (
      g_atomic_int_get (reinterpret_cast<gint *> (&GST_ELEMENT_CAST (parent)->pads_cookie)));
  if (!checks->other_pads_kept || checks->other_pads_cookie != cookie) {
    _drop_other_pads (checks);
    bool overflow = false;
    ranvik::foreach_other_pad (pad, [&] (GstPad *other) {
      if (checks->n_other_pads < kMaxKeptPads)
        checks->other_pads[checks->n_other_pads++] = GST_PAD (gst_object_ref (other));
      else
        overflow = true;
    });
    if (overflow) {
      _drop_other_pads (checks);
      ranvik::foreach_other_pad (pad, fn);
      return;
    }
    checks->other_pads_cookie = cookie;
    checks->other_pads_kept = true;
  }

  for (guint i = 0; i < checks->n_other_pads; i++)
    fn (checks->other_pads[i]);
}

/* Calls @fn (GstPad *other, RanvikPadMonitor *other_monitor) for each other
 * pad that has a pad monitor; returns whether there was one. */
template<typename Fn>
inline bool
_foreach_other_monitor (RanvikPadMonitor *monitor, Fn &&fn)
{
  bool any = false;
  _foreach_other_pad (monitor, [&] (GstPad *other) {
    if (RanvikPadMonitor *other_monitor = _pad_monitor_of (other)) {
      if (other_monitor == monitor)
        return;
      any = true;
      fn (other, other_monitor);
    }
  });
  return any;
}

/* Whether the element makes one new stream of its inputs (a muxer, or any
 * element with several sink pads feeding its source pads): it does not
 * forward the events or the segment an input received, so none is expected
 * on its output. */
inline bool
_merges_inputs (RanvikPadMonitor *monitor)
{
  RanvikPadChecks *checks = _checks (monitor);
  if (checks->in_muxer)
    return true;
  GstObject *parent = GST_OBJECT_PARENT (checks->pad);
  return parent && GST_IS_ELEMENT (parent)
      && __atomic_load_n (&GST_ELEMENT_CAST (parent)->numsinkpads, __ATOMIC_RELAXED) > 1;
}

inline RanvikElementMonitor *
_parent (RanvikPadMonitor *monitor)
{
  return ranvik_pad_monitor_get_parent_monitor (monitor);
}

inline bool
_is_decoder (RanvikPadMonitor *monitor)
{
  RanvikElementMonitor *parent = _parent (monitor);
  return parent && parent->is_decoder;
}

inline bool
_is_encoder (RanvikPadMonitor *monitor)
{
  RanvikElementMonitor *parent = _parent (monitor);
  return parent && parent->is_encoder;
}

/* A decoder or an encoder that is not a converter: it must keep the basic
 * properties of its input on its output. */
inline bool
_is_transforming (RanvikPadMonitor *monitor)
{
  RanvikElementMonitor *parent = _parent (monitor);
  return parent && (parent->is_decoder || parent->is_encoder) && !parent->is_converter;
}

/* The event's structure as text, or its type name when it has none.
 * Returns: (transfer full). */
inline gchar *
_event_text (GstEvent *event)
{
  if (const GstStructure *structure = gst_event_get_structure (event))
    return gst_structure_to_string (structure);
  return g_strdup (GST_EVENT_TYPE_NAME (event));
}

inline const RanvikPadSeekData *
_find_seek (RanvikPadMonitor *monitor, guint32 seqnum)
{
  for (GList *l = monitor->seeks; l; l = l->next) {
    auto *seek = static_cast<RanvikPadSeekData *> (l->data);
    if (seek->seqnum == seqnum)
      return seek;
  }
  return nullptr;
}

/* @time in the running time of @segment; unset when it has none there
 * (another format, outside the segment, before running time 0). */
inline GstClockTime
_running_time (const GstSegment *segment, GstClockTime time)
{
  guint64 running;
  if (segment->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID (time)
      || gst_segment_to_running_time_full (segment, GST_FORMAT_TIME, time, &running) != 1)
    return GST_CLOCK_TIME_NONE;
  return running;
}

/* Across the check modules: the buffer checks' frame bookkeeping, which the
 * segment checks restart, and the caps checks the caps event runs. */
bool _should_check_buffers (RanvikPadMonitor *monitor);
void _reposition_expected_frames (RanvikPadMonitor *monitor);
void _check_caps_complete (RanvikPadMonitor *monitor, GstCaps *caps);
void _check_pending_fields (RanvikPadMonitor *monitor, GstCaps *caps);
void _propagate_pending_fields (RanvikPadMonitor *monitor, GstCaps *caps);
void _clear_other_pending_fields (RanvikPadMonitor *monitor);
void _update_caps_info (RanvikPadMonitor *monitor, GstCaps *caps);
/* Takes the segment sticky on the pad as its segment, when it has one and
 * none was seen; returns whether it had one. */
bool _adopt_sticky_segment (RanvikPadMonitor *monitor);
/* Whether the buffer without timestamps that led to a report came from
 * upstream: then appends to @text which pad last pushed such buffers into
 * the element of @monitor (parent and own locks held; takes no other). */
void _append_untimestamped_origin (RanvikPadMonitor *monitor, GString *text);
