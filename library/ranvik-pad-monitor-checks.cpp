/* ranvik: the checks a pad monitor runs on buffers, events, queries and
 * flow returns.
 *
 * The wrappers of ranvik-pad-monitor.cpp call these hooks at fixed points,
 * with the locks documented in ranvik-pad-monitor-private.h. They report
 * and keep the per-pad state; the data passes unchanged whatever they do.
 *
 * Most of this runs for every buffer in a streaming thread. On the path
 * where nothing is wrong it allocates nothing, formats nothing and takes
 * no lock besides the ones the wrapper holds and, for decoders, the locks
 * of the element's other pad monitors. Texts are only built when a report
 * is raised. The other pads of a pad are kept between buffers (see
 * _foreach_other_monitor) instead of being walked every time.
 */
#include "ranvik-pad-monitor-private.h"

#include <cstring>
#include <utility>

#include "media-descriptor.h"
#include "ranvik-monitor-private.h"
#include "ranvik-pipeline-monitor.h"
#include "ranvik-reporter.h"

using ranvik::GRef;
using ranvik::Locker;

// Registered lazily from ranvik_pad_monitor_checks_setup rather than at load time, so the category
// exists before any check logs on a pad.
GST_DEBUG_CATEGORY_STATIC (ranvik_pad_checks_debug);
#define GST_CAT_DEFAULT ranvik_pad_checks_debug

/* Issues raised here, spelled once. */
namespace issues {
// These ids are handed to RANVIK_ISSUE_ID through REPORT; a rename here changes what overrides and
// severity tables must match.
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

// Every report is raised on the pad monitor itself as reporter, so overrides attached to that
// monitor can change the level of the issue.
#define REPORT(monitor, id, ...)                                             \
  ranvik_report (RANVIK_REPORTER (monitor), RANVIK_ISSUE_ID (id), __VA_ARGS__)

/* Audio decoders may round their output to whole frames or packets: their
 * buffers may stick out of the received range by this much. */
static constexpr GstClockTime kAudioRangeTolerance = 100 * GST_MSECOND;

/* ---------------------------------------------------------------------- */
/* Per-pad state of the checks                                             */

/* Elements rarely have more linked pads than this; with more, the other
 * pads are walked each time instead of kept. */
static constexpr guint kMaxKeptPads = 32;

// One is allocated per pad monitor at setup and lives until finalize; reset only clears the parts
// tied to a running stream.
struct _RanvikPadChecks {
  /* The watched pad; not owned: the hooks only run while it is alive. */
  GstPad *pad = nullptr;

  /* The other pads as the pad's internal links gave them, one reference
   * each, and the element's pads cookie when they were read. Only kept
   * for pads using the default internal links, which only change when the
   * element gains or loses a pad (and its cookie then changes); dropped at
   * reset so that a stopped element does not keep removed pads alive. */
  GstPad *other_pads[kMaxKeptPads] = {};
  // Number of filled entries at the front of other_pads; _drop_other_pads counts it back down to
  // zero while releasing them.
  guint n_other_pads = 0;
  guint32 other_pads_cookie = 0;
  bool other_pads_kept = false;

  /* The caps event last_caps came from (owned). GStreamer delivers a
   * pad's sticky events again after a relink (decodebin does this with
   * every element it plugs): the very same event arriving twice is that,
   * not an element sending the same caps twice. */
  GstEvent *last_caps_event = nullptr;

  /* A buffer went through the pad since it was activated. The first
   * buffer of a pad follows no other data, so it marks no discontinuity:
   * muxers and aggregators rightly push it without DISCONT. */
  bool carried_data = false;

  /* The pad's element is a muxer: what it pushes is a new stream, not its
   * inputs forwarded (see _merges_inputs). */
  bool in_muxer = false;
};

// Returns NULL before the first setup and after finalize; reset and dispose tolerate that, but the
// hooks assume setup ran.
static inline RanvikPadChecks *
_checks (RanvikPadMonitor *monitor)
{
  return _ranvik_pad_monitor_get_private (monitor)->checks;
}

// Gives access to the shared monitor fields (mutex, parent, media descriptor) from a pad monitor.
static inline RanvikMonitor *
_base (RanvikPadMonitor *monitor)
{
  return reinterpret_cast<RanvikMonitor *> (monitor);
}

static inline GstPad *
_pad (RanvikPadMonitor *monitor)
{
  return _checks (monitor)->pad;
}

// Releases the kept pads from the last slot back to the first and marks the cache empty, so the
// next walk reads the internal links again.
static void
_drop_other_pads (RanvikPadChecks *checks)
{
  while (checks->n_other_pads)
    gst_object_unref (checks->other_pads[--checks->n_other_pads]);
  checks->other_pads_kept = false;
}

void
ranvik_pad_monitor_checks_setup (RanvikPadMonitor *monitor, GstPad *pad)
{
  // g_once_init_enter makes the category initialization happen once even if several pads are set
  // up at the same time on different threads.
  static gsize debug_init = 0;
  if (g_once_init_enter (&debug_init)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_pad_checks_debug, "ranvikpadmonitor", 0,
        "Ranvik pad monitor");
    g_once_init_leave (&debug_init, 1);
  }

  // A repeated setup reuses the existing state and only updates the pad and the muxer flag, so
  // nothing leaks when the monitor is set up again.
  auto *priv = _ranvik_pad_monitor_get_private (monitor);
  if (!priv->checks)
    priv->checks = new RanvikPadChecks ();
  priv->checks->pad = pad;

  // The muxer flag comes from the element's class metadata; a klass such as "Codec/Muxer" sets it,
  // and a pad with no element parent keeps the previous value.
  if (GstObject *parent = GST_OBJECT_PARENT (pad); parent && GST_IS_ELEMENT (parent)) {
    const gchar *klass = gst_element_class_get_metadata (GST_ELEMENT_GET_CLASS (parent),
        GST_ELEMENT_METADATA_KLASS);
    priv->checks->in_muxer = klass && strstr (klass, "Muxer");
  }
}

// Runs when the pad stops: dropping the kept pads and the caps event releases their references,
// and clearing carried_data makes the next first buffer exempt from the DISCONT check again.
void
ranvik_pad_monitor_checks_reset (RanvikPadMonitor *monitor)
{
  if (RanvikPadChecks *checks = _checks (monitor)) {
    _drop_other_pads (checks);
    gst_event_replace (&checks->last_caps_event, nullptr);
    checks->carried_data = false;
  }
}

void
ranvik_pad_monitor_checks_dispose (RanvikPadMonitor *monitor)
{
  // Releasing references at dispose breaks cycles between the monitor and the pads it keeps; the
  // state object itself stays until finalize.
  ranvik_pad_monitor_checks_reset (monitor);
}

void
ranvik_pad_monitor_checks_finalize (RanvikPadMonitor *monitor)
{
  auto *priv = _ranvik_pad_monitor_get_private (monitor);
  // std::exchange nulls the pointer before deleting, so a later _checks call sees NULL instead of
  // freed memory.
  delete std::exchange (priv->checks, nullptr);
}

/* The pad monitor of @pad, or NULL (transfer none). */
static RanvikPadMonitor *
_pad_monitor_of (GstPad *pad)
{
  // ranvik_get_monitor can return a monitor of another kind; only pad monitors are returned,
  // without taking a reference.
  RanvikMonitor *other = ranvik_get_monitor (G_OBJECT (pad));
  return other && RANVIK_IS_PAD_MONITOR (other) ? reinterpret_cast<RanvikPadMonitor *> (other)
                                                : nullptr;
}

/* Calls @fn (GstPad *other) for each other pad of the watched pad. Own lock
 * held (it guards the kept pads). */
template<typename Fn>
static void
_foreach_other_pad (RanvikPadMonitor *monitor, Fn &&fn)
{
  // The caller holds this monitor's lock, which is what keeps the cached array stable while it is
  // read or rebuilt.
  RanvikPadChecks *checks = _checks (monitor);
  GstPad *pad = checks->pad;
  GstObject *parent = GST_OBJECT_PARENT (pad);

  // Pads with a custom internal-links function, or without an element parent, cannot rely on the
  // pads cookie, so their links are walked fresh each time.
  if (GST_PAD_ITERINTLINKFUNC (pad) != gst_pad_iterate_internal_links_default || !parent
      || !GST_IS_ELEMENT (parent)) {
    ranvik::foreach_other_pad (pad, fn);
    return;
  }

  /* The cookie is written under the element's object lock; a stale read
   * only makes us walk the pads once more. */
  auto cookie = static_cast<guint32> (
      g_atomic_int_get (reinterpret_cast<gint *> (&GST_ELEMENT_CAST (parent)->pads_cookie)));
  // The cache is rebuilt when empty or when the element added or removed a pad since it was
  // filled; for example a demuxer adding its third source pad bumps the cookie and forces a new
  // walk.
  if (!checks->other_pads_kept || checks->other_pads_cookie != cookie) {
    _drop_other_pads (checks);
    // With more than kMaxKeptPads links the partial array is thrown away; e.g. 40 source pads fill
    // 32 slots, set overflow, drop the 32 references and fall back to an uncached walk.
    bool overflow = false;
    ranvik::foreach_other_pad (pad, [&] (GstPad *other) {
      if (checks->n_other_pads < kMaxKeptPads)
        checks->other_pads[checks->n_other_pads++] = GST_PAD (gst_object_ref (other));
      else
        overflow = true;
    });
    // The uncached fallback calls fn here, so in the overflow case fn is not called twice.
    if (overflow) {
      _drop_other_pads (checks);
      ranvik::foreach_other_pad (pad, fn);
      return;
    }
    // The cookie is stored only after a complete fill, so a failed or partial walk never looks
    // valid.
    checks->other_pads_cookie = cookie;
    checks->other_pads_kept = true;
  }

  // fn sees the kept pads in the order the internal links gave them.
  for (guint i = 0; i < checks->n_other_pads; i++)
    fn (checks->other_pads[i]);
}

/* Calls @fn (GstPad *other, RanvikPadMonitor *other_monitor) for each other
 * pad that has a pad monitor; returns whether there was one. */
template<typename Fn>
static bool
_foreach_other_monitor (RanvikPadMonitor *monitor, Fn &&fn)
{
  // Other pads without a monitor are skipped silently and do not count towards the result.
  bool any = false;
  _foreach_other_pad (monitor, [&] (GstPad *other) {
    if (RanvikPadMonitor *other_monitor = _pad_monitor_of (other)) {
      // A pad whose internal links include itself is not compared with itself.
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
static bool
_merges_inputs (RanvikPadMonitor *monitor)
{
  // The muxer flag is checked first because it holds even for a muxer with a single sink pad.
  RanvikPadChecks *checks = _checks (monitor);
  if (checks->in_muxer)
    return true;
  GstObject *parent = GST_OBJECT_PARENT (checks->pad);
  // numsinkpads is read without the element's object lock; a momentarily stale count only affects
  // which checks run for one event or buffer.
  return parent && GST_IS_ELEMENT (parent)
      && __atomic_load_n (&GST_ELEMENT_CAST (parent)->numsinkpads, __ATOMIC_RELAXED) > 1;
}

static inline RanvikElementMonitor *
_parent (RanvikPadMonitor *monitor)
{
  return ranvik_pad_monitor_get_parent_monitor (monitor);
}

static inline bool
_is_decoder (RanvikPadMonitor *monitor)
{
  // The flags come from the parent element monitor; a pad with no element monitor counts as
  // neither decoder nor encoder.
  RanvikElementMonitor *parent = _parent (monitor);
  return parent && parent->is_decoder;
}

static inline bool
_is_encoder (RanvikPadMonitor *monitor)
{
  RanvikElementMonitor *parent = _parent (monitor);
  return parent && parent->is_encoder;
}

/* A decoder or an encoder that is not a converter: it must keep the basic
 * properties of its input on its output. */
static inline bool
_is_transforming (RanvikPadMonitor *monitor)
{
  // Converters are excluded because they legitimately change frame size, rate or sample format
  // between input and output.
  RanvikElementMonitor *parent = _parent (monitor);
  return parent && (parent->is_decoder || parent->is_encoder) && !parent->is_converter;
}

/* The event's structure as text, or its type name when it has none.
 * Returns: (transfer full). */
static gchar *
_event_text (GstEvent *event)
{
  // Used only when building a report text; the caller frees the result.
  if (const GstStructure *structure = gst_event_get_structure (event))
    return gst_structure_to_string (structure);
  return g_strdup (GST_EVENT_TYPE_NAME (event));
}

static const RanvikPadSeekData *
_find_seek (RanvikPadMonitor *monitor, guint32 seqnum)
{
  // Seeks are matched by sequence number; the first match wins and NULL means the event belongs to
  // no recorded seek.
  for (GList *l = monitor->seeks; l; l = l->next) {
    auto *seek = static_cast<RanvikPadSeekData *> (l->data);
    if (seek->seqnum == seqnum)
      return seek;
  }
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* Frame checks against the media descriptor                               */

static bool
_should_check_buffers (RanvikPadMonitor *monitor)
{
  GstPad *pad = _pad (monitor);
  RanvikMediaDescriptor *descriptor = _base (monitor)->media_descriptor;

  // The flag is cleared before any test, so each early return below leaves frame checking off
  // until the next successful evaluation.
  monitor->check_buffers = FALSE;

  // Called on the first buffer and after every applied segment, so a seek to a trick-mode rate
  // turns checking off from then on.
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
  if (!monitor->caps_is_video) {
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
  // The expected frames are fetched from the descriptor once and kept; later calls reuse all_bufs
  // and skip the lookup.
  if (!monitor->all_bufs
      && !ranvik_media_descriptor_get_buffers (descriptor, pad, nullptr, &monitor->all_bufs)) {
    GST_INFO_OBJECT (pad, "The MediaInfo is marked as detecting frame, but getting frames "
        "from pad %" GST_PTR_FORMAT " did not work (some format conversion might be "
        "happening)", pad);
    return false;
  }

  // An existing position is kept, so re-evaluating after the first buffer does not rewind the
  // expected frames.
  if (!monitor->current_buf)
    monitor->current_buf = monitor->all_bufs;
  // Both the flag and the return value are set; segment handling uses the return value to decide
  // whether to reposition.
  monitor->check_buffers = TRUE;
  return true;
}

static GstClockTime
_frame_time (GstBuffer *frame)
{
  // Decode order matters for locating key frames, so DTS is preferred and PTS is used only for
  // frames without one.
  return GST_BUFFER_DTS_IS_VALID (frame) ? GST_BUFFER_DTS (frame) : GST_BUFFER_PTS (frame);
}

/* After a seek, checking restarts at the key frame at or before the
 * segment start. */
static void
_reposition_expected_frames (RanvikPadMonitor *monitor)
{
  // The list is walked from the end backwards in two phases: first skipping frames later than the
  // segment start, then skipping delta units until a key frame.
  GstClockTime start = monitor->segment.start;
  bool reached_start = false;

  // Example: key frames at 0 s and 2 s with deltas in between and a segment starting at 3 s;
  // frames after 3 s are skipped, the walk lands on the last frame at or before 3 s, then steps
  // back over deltas to the 2 s key frame.
  for (GList *l = g_list_last (monitor->all_bufs); l; l = l->prev) {
    auto *frame = static_cast<GstBuffer *> (l->data);
    GstClockTime time = _frame_time (frame);
    if (!GST_CLOCK_TIME_IS_VALID (time))
      continue;
    // Frames without a valid time are skipped in both phases and never become the restart point.
    if (!reached_start) {
      if (time > start)
        continue;
      reached_start = true;
    }
    if (GST_BUFFER_FLAG_IS_SET (frame, GST_BUFFER_FLAG_DELTA_UNIT))
      continue;
    monitor->current_buf = l;
    return;
  }
  // No key frame at or before the start was found, so checking restarts from the first expected
  // frame.
  monitor->current_buf = monitor->all_bufs;
}

static void
_check_expected_frame (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // Reached when the expected list is exhausted or was never positioned; the buffer then goes
  // unchecked and the position stays NULL.
  if (!monitor->current_buf) {
    GST_INFO_OBJECT (_pad (monitor), "No current buffer one pad, Why?");
    return;
  }
  auto *expected = static_cast<GstBuffer *> (monitor->current_buf->data);

  // PTS is compared only when both sides have one, while DTS and duration below are compared as
  // stored, invalid values included.
  if (GST_BUFFER_PTS_IS_VALID (expected) && GST_BUFFER_PTS_IS_VALID (buffer)
      && GST_BUFFER_PTS (expected) != GST_BUFFER_PTS (buffer))
    REPORT (monitor, issues::kNotExpectedOne,
        "buffer %" GST_PTR_FORMAT " PTS %" GST_TIME_FORMAT " different than expected: %"
        GST_TIME_FORMAT, buffer, GST_TIME_ARGS (GST_BUFFER_PTS (buffer)),
        GST_TIME_ARGS (GST_BUFFER_PTS (expected)));

  // Two invalid DTS values compare equal here, so only a mismatch between a set and an unset DTS,
  // or two different ones, is reported.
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

  // Each property reports separately, so one wrong frame can raise several not-expected-one
  // issues.
  bool delta = GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  bool expected_delta = GST_BUFFER_FLAG_IS_SET (expected, GST_BUFFER_FLAG_DELTA_UNIT);
  if (delta != expected_delta)
    REPORT (monitor, issues::kNotExpectedOne,
        "buffer %" GST_PTR_FORMAT "  Delta unit is set to %s but expected %s", buffer,
        delta ? "True" : "False", expected_delta ? "True" : "False");

  GstMapInfo map, expected_map;
  // If either buffer cannot be mapped the checksum comparison is skipped without a report, and
  // whatever was mapped is unmapped on the way out.
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    if (gst_buffer_map (expected, &expected_map, GST_MAP_READ)) {
      // The buffer contents are hashed with MD5 to hex text and compared with the expected
      // buffer's bytes read as text.
      g_autofree gchar *digest = g_compute_checksum_for_data (G_CHECKSUM_MD5, map.data, map.size);
      /* The expected digest is text, possibly NUL-terminated. */
      gsize expected_len = strnlen (reinterpret_cast<const char *> (expected_map.data),
          expected_map.size);
      // Both length and bytes must match; an expected text of 32 characters followed by a NUL
      // compares against the 32-character digest.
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

  // The position advances whether or not the buffer matched, so one mismatch does not shift every
  // later comparison.
  monitor->current_buf = monitor->current_buf->next;
}

/* ---------------------------------------------------------------------- */
/* Buffer checks                                                           */

static inline void
_check_discont (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // pending_buffer_discont is set by flush-stop, stream-start and segment changes, and consumed by
  // the first buffer that follows.
  RanvikPadChecks *checks = _checks (monitor);

  // The first buffer since activation is exempt because carried_data is still false; the pending
  // flag is cleared either way.
  if (monitor->pending_buffer_discont) {
    if (checks->carried_data && !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT))
      REPORT (monitor, issues::kMissingDiscont, "Buffer is missing a DISCONT flag");
    monitor->pending_buffer_discont = FALSE;
  }
  // Set after the check so the exemption covers exactly one buffer per activation.
  checks->carried_data = true;
}

static inline void
_check_first_buffer (RanvikPadMonitor *monitor)
{
  // first_buffer is cleared on the first call, so the missing-segment check runs once per first
  // buffer.
  if (!monitor->first_buffer)
    return;
  monitor->first_buffer = FALSE;
  // Pulled pads get data without segment events, so only push-mode pads are required to have a
  // segment first.
  if (!monitor->has_segment && GST_PAD_MODE (_pad (monitor)) == GST_PAD_MODE_PUSH)
    REPORT (monitor, issues::kBeforeSegment, "Received buffer before Segment event");
}

static inline void
_update_buffer_data (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // The current PTS and duration are stored even when invalid; serialized-event deadlines are
  // computed from them.
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);

  monitor->current_timestamp = pts;
  monitor->current_duration = duration;
  if (!GST_CLOCK_TIME_IS_VALID (pts))
    return;

  // The received range only grows: with buffers at 1 s (40 ms) then 0.5 s (40 ms), start drops to
  // 0.5 s and end stays at 1.04 s.
  if (!GST_CLOCK_TIME_IS_VALID (monitor->timestamp_range_start)
      || monitor->timestamp_range_start > pts)
    monitor->timestamp_range_start = pts;

  // A buffer without duration can lower the start but never raises the end.
  if (GST_CLOCK_TIME_IS_VALID (duration)
      && (!GST_CLOCK_TIME_IS_VALID (monitor->timestamp_range_end)
          || monitor->timestamp_range_end < pts + duration))
    monitor->timestamp_range_end = pts + duration;
}

static inline void
_check_after_eos (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // The buffer still passes; only the report is raised.
  if (monitor->is_eos)
    REPORT (monitor, issues::kAfterEos, "Received buffer %" GST_PTR_FORMAT " after EOS", buffer);
}

/* Whether @time lies in what @other received, with @tolerance on both
 * sides. Nothing received yet counts as in range. */
static bool
_in_received_range (RanvikPadMonitor *other, GstClockTime time, GstClockTime tolerance)
{
  // Either end unset means no complete range yet, and everything counts as in range.
  GstClockTime start = other->timestamp_range_start;
  GstClockTime end = other->timestamp_range_end;

  if (!GST_CLOCK_TIME_IS_VALID (start) || !GST_CLOCK_TIME_IS_VALID (end))
    return true;
  // The comparisons avoid unsigned underflow: with start 1 s, end 2 s and 100 ms tolerance, time
  // 0.95 s passes since 0.95 s is at least 0.9 s and 0.85 s is at most 2 s.
  return (start < tolerance || time >= start - tolerance)
      && (time < tolerance || time - tolerance <= end);
}

static void
_check_buffer_timestamp_in_received_range (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // Called for encoders too, but encoders are skipped here because their output times need not
  // follow their input.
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

  // Only audio gets slack; video outputs must fall exactly within what an input received.
  GstClockTime tolerance = monitor->caps_is_audio ? kAudioRangeTolerance : 0;
  bool in_range = false;
  // The output passes if both its start and end fall within the range of any one input; once one
  // input accepts it the rest are not locked.
  bool any = _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    if (in_range)
      return;
    // Each other monitor's lock is taken in turn while reading its range, so its ranges cannot
    // change during the comparison.
    Locker locker (&_base (other)->mutex);
    in_range = _in_received_range (other, pts, tolerance)
        && _in_received_range (other, pts + duration, tolerance);
  });

  // No monitored input means there is nothing to compare with, which is not itself an issue.
  if (!any) {
    GST_DEBUG_OBJECT (pad, "Skipping timestamp in range check as no internal linked pad "
        "was found");
    return;
  }
  if (!in_range)
    REPORT (monitor, issues::kOutOfReceivedRange,
        "Timestamp %" GST_TIME_FORMAT " - %" GST_TIME_FORMAT " is out of range of received "
        "input", GST_TIME_ARGS (pts), GST_TIME_ARGS (pts + duration));
}

/* Decoders' source pads; the buffer has a valid PTS and duration. */
static void
_check_buffer_in_segment (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // Callers ensure PTS and duration are valid, so pts + duration is a real end time.
  GstClockTime pts = GST_BUFFER_PTS (buffer);
  GstClockTime duration = GST_BUFFER_DURATION (buffer);
  guint64 clip_start, clip_stop;

  // gst_segment_clip returns FALSE when the buffer lies wholly outside the segment; the clipped
  // bounds themselves are not used.
  bool out = !gst_segment_clip (&monitor->segment, monitor->segment.format, pts,
      pts + duration, &clip_start, &clip_stop);
  /* Raw frames are whole: one ending before the start is not shown at all
   * even though clipping keeps a zero-length piece of it. */
  if (!out && monitor->caps_is_raw && pts + duration < monitor->segment.start)
    out = true;

  // The report shows the segment's start and stop so the offending range can be compared directly.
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
  // Frequency is measured in wall-clock time, not in stream time.
  GstClockTime now = gst_util_get_timestamp ();

  // The first buffer only starts the clocks; no frequency is computed before a second one arrives.
  monitor->buffers_pushed++;
  if (!GST_CLOCK_TIME_IS_VALID (monitor->min_buf_freq_first_buffer_ts)) {
    monitor->min_buf_freq_first_buffer_ts = now;
    monitor->min_buf_freq_interval_ts = now;
    return;
  }

  // Measurement happens at most once per second; buffers in between are only counted.
  GstClockTime elapsed = now - monitor->min_buf_freq_interval_ts;
  if (elapsed <= GST_SECOND)
    return;

  // Elapsed time is counted in whole seconds: 50 buffers over 2.4 s count as 50 / 2 = 25 per
  // second.
  gdouble frequency = static_cast<gdouble> (monitor->buffers_pushed - monitor->last_buffers_pushed)
      / static_cast<gdouble> (elapsed / GST_SECOND);

  if (frequency < monitor->min_buf_freq) {
    // min_buf_freq_start is a grace period from the first buffer; low frequencies inside it are
    // only logged.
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

  // The counters restart for the next interval whether or not a report was raised.
  monitor->last_buffers_pushed = monitor->buffers_pushed;
  monitor->min_buf_freq_interval_ts = now;
}

/* Events that entered the element before the input that led to a buffer
 * at @timestamp must have left before it. */
static void
_check_late_serialized_events (RanvikPadMonitor *monitor, GstClockTime timestamp)
{
  // Entries were queued in arrival order by the sink pad side; the loop stops at the first one
  // whose deadline is not yet passed.
  GPtrArray *events = monitor->serialized_events;
  guint late = 0;

  for (; late < events->len; late++) {
    auto *data = static_cast<SerializedEventData *> (g_ptr_array_index (events, late));
    // With a deadline of 1.04 s, a buffer at 1.1 s makes the event late; an event stored with no
    // deadline (GST_CLOCK_TIME_NONE) is never late.
    if (!(data->timestamp < timestamp))
      break;

    g_autofree gchar *text = _event_text (data->event);
    GstPad *pad = _pad (monitor);
    REPORT (monitor, issues::kSerializedLate,
        "Serialized event %s wasn't pushed before expected timestamp %" GST_TIME_FORMAT
        " on pad %s:%s", text, GST_TIME_ARGS (data->timestamp), GST_DEBUG_PAD_NAME (pad));
  }

  // Late events are reported once and removed, so the same event is not reported again by later
  // buffers.
  if (late)
    g_ptr_array_remove_range (events, 0, late);
}

void
ranvik_pad_monitor_check_chain_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
  // The discont check runs before anything else because it must see the buffer's flag against the
  // state left by the previous event.
  _check_discont (monitor, buffer);

  // Evaluated before _check_first_buffer clears first_buffer; on later buffers the decision taken
  // at the last segment stands.
  if (monitor->first_buffer)
    _should_check_buffers (monitor);
  if (monitor->check_buffers)
    _check_expected_frame (monitor, buffer);

  // The range update follows the frame check so the expected comparison sees the buffer
  // independently of range bookkeeping.
  _check_first_buffer (monitor);
  _update_buffer_data (monitor, buffer);
  _check_after_eos (monitor, buffer);
}

// Handles buffers seen by the pad's probe, where the output-side checks (range, late events,
// segment, frequency) run.
void
ranvik_pad_monitor_check_probe_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer,
    gboolean pulled)
{
  // Pulled buffers are requested by offset and carry no DISCONT obligation.
  if (!pulled)
    _check_discont (monitor, buffer);

  _check_first_buffer (monitor);
  _update_buffer_data (monitor, buffer);
  _check_after_eos (monitor, buffer);

  RanvikElementMonitor *parent = _parent (monitor);
  bool is_decoder = parent && parent->is_decoder;
  // Only decoders and encoders are compared with their inputs; the encoder case returns early
  // inside the called check.
  if (parent && (parent->is_decoder || parent->is_encoder))
    _check_buffer_timestamp_in_received_range (monitor, buffer);

  // Late-event detection needs a PTS; buffers without one never expire pending events.
  if (GST_BUFFER_PTS_IS_VALID (buffer))
    _check_late_serialized_events (monitor, GST_BUFFER_PTS (buffer));

  if (is_decoder && GST_BUFFER_PTS_IS_VALID (buffer) && GST_BUFFER_DURATION_IS_VALID (buffer))
    _check_buffer_in_segment (monitor, buffer);

  // A minimum frequency of zero disables the measurement entirely.
  if (monitor->min_buf_freq != 0)
    _check_buffer_frequency (monitor);
}

/* ---------------------------------------------------------------------- */
/* Flow returns                                                            */

static GstFlowReturn
_combine_flows (GstFlowReturn combined, GstFlowReturn ret)
{
  // Flow returns are negative for errors, EOS is -3, FLUSHING -2, NOT_LINKED -1 and OK 0; anything
  // below EOS is a fatal error.
  if (ret == combined)
    return combined;
  /* A fatal error already combined stays. */
  if (combined < GST_FLOW_EOS)
    return combined;
  // The first fatal error wins over everything seen before it.
  if (ret < GST_FLOW_EOS)
    return ret;
  // Flushing dominates non-fatal values; otherwise one OK pad keeps the whole combined return OK,
  // e.g. NOT_LINKED and OK give OK.
  if (combined == GST_FLOW_FLUSHING || ret == GST_FLOW_FLUSHING)
    return GST_FLOW_FLUSHING;
  if (combined == GST_FLOW_OK || ret == GST_FLOW_OK)
    return GST_FLOW_OK;
  // Reached only for two different values among EOS and NOT_LINKED, where the newer one is taken.
  return ret;
}

/* Sink pad of a demuxer: its chain return @ret must be what its source
 * pads' returns combine to. Parent and own locks held. */
static void
_check_aggregated_return (RanvikPadMonitor *monitor, GstFlowReturn ret)
{
  // Starts from NOT_LINKED so a demuxer whose source pads all return NOT_LINKED expects
  // NOT_LINKED.
  GstPad *pad = _pad (monitor);
  GstFlowReturn combined = GST_FLOW_NOT_LINKED;
  bool linked = false;

  // Each source pad's last flow return is read from its peer, i.e. what downstream last returned
  // to it.
  _foreach_other_pad (monitor, [&] (GstPad *other) {
    GstPad *peer = gst_pad_get_peer (other);
    if (!peer)
      return;
    linked = true;
    combined = _combine_flows (combined, gst_pad_get_last_flow_return (peer));
    gst_object_unref (peer);
  });

  // With no linked source pad there is nothing the sink return must match.
  if (!linked)
    return;

  // The element counts as running only when both its current and pending states are above READY; a
  // zero timeout makes the state query non-blocking.
  auto running = [&] () {
    GstObject *parent = GST_OBJECT_PARENT (pad);
    if (!parent || !GST_IS_ELEMENT (parent))
      return false;
    GstState state, pending;
    gst_element_get_state (GST_ELEMENT_CAST (parent), &state, &pending, 0);
    return state > GST_STATE_READY && pending > GST_STATE_READY;
  };

  // Combined FLUSHING while the element is shutting down is expected and not compared.
  if (combined == GST_FLOW_FLUSHING) {
    if (!running ())
      return;
  } else if (combined == GST_FLOW_OK || combined == GST_FLOW_EOS) {
    // A sink returning FLUSHING while the source pads are OK or EOS is accepted if the sink pad
    // itself is flushing or the element is not running.
    if (ret == GST_FLOW_FLUSHING) {
      if (GST_PAD_IS_FLUSHING (pad) || !running ())
        return;
    } else if (ret == GST_FLOW_EOS) {
      /* The pad or the whole demuxer is at its end. */
      return;
    }
  }

  // Example: source peers returned OK and EOS, which combine to OK; a sink chain returning
  // NOT_LINKED is reported as a wrong combined return.
  if (ret != combined)
    REPORT (monitor, issues::kWrongFlowReturn,
        "Wrong combined flow return %s(%d). Expected: %s(%d)", gst_flow_get_name (ret), ret,
        gst_flow_get_name (combined), combined);
}

void
ranvik_pad_monitor_check_chain_flow_return (RanvikPadMonitor *monitor, GstFlowReturn ret)
{
  // Only the first GST_FLOW_ERROR in the pipeline reports, and not at all once got_error was
  // already set.
  if (ret == GST_FLOW_ERROR) {
    if (RanvikPipelineMonitor *pipeline_monitor = _ranvik_monitor_get_pipeline_monitor (_base (monitor))) {
      /* Decided under the pipeline monitor's lock, reported after it: the
       * report path must not run under a monitor lock it may need. */
      gboolean raise;
      {
        // The flag is both read and set under the pipeline monitor's lock so two pads failing at
        // once cannot both report.
        Locker locker (&RANVIK_MONITOR (pipeline_monitor)->mutex);
        raise = !pipeline_monitor->got_error;
        pipeline_monitor->got_error = TRUE;
      }
      if (raise)
        REPORT (monitor, issues::kFlowErrorWithoutMessage,
            "Pad return GST_FLOW_ERROR but no GST_MESSAGE_ERROR was received on the bus");
    }
  }

  // Everything below needs the monitor lock, so returns that are neither EOS nor on a demuxer
  // leave before taking it.
  if (ret != GST_FLOW_EOS && !(_parent (monitor) && _parent (monitor)->is_demuxer))
    return;

  // The pad-monitor locker takes the locks the aggregated-return check documents (parent and own).
  ranvik::PadMonitorLocker locker (monitor);

  if (ret == GST_FLOW_EOS) {
    // EOS is recorded on this pad and on the real upstream source pad, looked through ghost and
    // proxy pads by ranvik_pad_monitor_get_actual_upstream_pad.
    monitor->is_eos = TRUE;
    g_autoptr (GstPad) peer = gst_pad_get_peer (_pad (monitor));
    g_autoptr (GstPad) upstream = ranvik_pad_monitor_get_actual_upstream_pad (peer);
    RanvikPadMonitor *upstream_monitor = upstream ? _pad_monitor_of (upstream) : nullptr;
    // The upstream monitor's lock is taken only when it is a different monitor, since this one is
    // already locked.
    if (upstream_monitor && upstream_monitor != monitor) {
      Locker other_locker (&_base (upstream_monitor)->mutex);
      upstream_monitor->is_eos = TRUE;
    }
  }

  // The demuxer check runs for any return, EOS included, so an EOS chain return is compared too.
  if (_parent (monitor) && _parent (monitor)->is_demuxer)
    _check_aggregated_return (monitor, ret);
}

/* ---------------------------------------------------------------------- */
/* Serialized events                                                       */

void
ranvik_pad_monitor_store_serialized_event (RanvikPadMonitor *monitor, GstEvent *event)
{
  // Merging elements make a new stream, so nothing received on an input is expected to come out in
  // order.
  if (_merges_inputs (monitor))
    return;

  // The deadline is the end of the last buffer seen on this pad: with PTS 1 s and duration 40 ms,
  // the event must leave before an output buffer later than 1.04 s.
  GstClockTime deadline = monitor->current_timestamp;
  if (GST_CLOCK_TIME_IS_VALID (monitor->current_timestamp)
      && GST_CLOCK_TIME_IS_VALID (monitor->current_duration))
    deadline += monitor->current_duration;
  /* End of stream makes elements drain: what they push before forwarding
   * it may end after their last input (an audio encoder pads its last
   * frame). It must still come in order, but it has no deadline. */
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS)
    deadline = GST_CLOCK_TIME_NONE;

  // One entry per monitored output pad, each holding its own event reference, so each output
  // consumes and frees its copy independently.
  _foreach_other_monitor (monitor, [&] (GstPad *other, RanvikPadMonitor *other_monitor) {
    GST_DEBUG_OBJECT (_pad (monitor), "Storing for pad %s:%s event %p %s",
        GST_DEBUG_PAD_NAME (other), event, GST_EVENT_TYPE_NAME (event));
    // The entry is built before taking the other monitor's lock, keeping the allocation outside
    // it.
    auto *data = g_new (SerializedEventData, 1);
    data->timestamp = deadline;
    data->event = gst_event_ref (event);
    // The other monitor's lock guards its queue against its own streaming thread reading it at the
    // same time.
    Locker locker (&_base (other_monitor)->mutex);
    g_ptr_array_add (other_monitor->serialized_events, data);
  });
}

void
ranvik_pad_monitor_check_pushed_serialized_event (RanvikPadMonitor *monitor, GstEvent *event)
{
  // An event already moved to the expired list was overtaken earlier; pushing it now is reported,
  // and the reference the list held is dropped.
  if (GList *expired = g_list_find (monitor->expired_events, event)) {
    g_autofree gchar *text = _event_text (event);
    REPORT (monitor, issues::kSerializedOutOfOrder,
        "Serialized event was pushed out of order: %s", text);
    monitor->expired_events = g_list_delete_link (monitor->expired_events, expired);
    gst_event_unref (event);
    return;
  }

  // An entry matches by identity or by type, so an element that replaced an event with another of
  // the same type still matches.
  GPtrArray *events = monitor->serialized_events;
  GstEventType type = GST_EVENT_TYPE (event);
  guint match = 0;
  for (; match < events->len; match++) {
    auto *data = static_cast<SerializedEventData *> (g_ptr_array_index (events, match));
    if (data->event == event || GST_EVENT_TYPE (data->event) == type)
      break;
  }
  // Events that were never queued, such as those from upstream of a merging element, pass without
  // a check.
  if (match == events->len)
    return;

  // All consecutive entries of the same type are consumed together, covering several queued events
  // of one type that leave as one.
  guint end = match;
  while (end < events->len
      && GST_EVENT_TYPE (static_cast<SerializedEventData *> (g_ptr_array_index (events, end))->event) == type)
    end++;
  g_ptr_array_remove_range (events, match, end - match);

  /* What was expected before it has been overtaken. */
  for (guint i = 0; i < match; i++) {
    auto *data = static_cast<SerializedEventData *> (g_ptr_array_index (events, i));
    // The expired list takes its own reference before the entries are removed from the queue.
    monitor->expired_events = g_list_append (monitor->expired_events, gst_event_ref (data->event));
  }
  if (match)
    g_ptr_array_remove_range (events, 0, match);
}

/* ---------------------------------------------------------------------- */
/* Sequence numbers, flushes and seeks                                     */

void
ranvik_pad_monitor_common_event_check (RanvikPadMonitor *monitor, GstEvent *event)
{
  guint32 seqnum = gst_event_get_seqnum (event);

  // Checked for every event passing the pad, before any type-specific check.
  if (seqnum == GST_SEQNUM_INVALID)
    REPORT (monitor, issues::kInvalidSeqnum, "Event %p (%s) has an invalid SEQNUM", event,
        GST_EVENT_TYPE_NAME (event));

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_FLUSH_START: {
      // With no seek recorded a flush is not attributed to any seek and its seqnum is not checked.
      if (monitor->seeks) {
        if (const RanvikPadSeekData *seek = _find_seek (monitor, seqnum)) {
          if (!(seek->flags & GST_SEEK_FLAG_FLUSH))
            REPORT (monitor, issues::kFlushStartUnexpected,
                "Received flush-start for a non-flushing seek");
        } else {
          // The expected value shown is the oldest recorded seek's seqnum.
          REPORT (monitor, issues::kFlushStartWrongSeqnum, "Got: %u Expected: %u", seqnum,
              static_cast<RanvikPadSeekData *> (monitor->seeks->data)->seqnum);
        }
      }

      // Two flush-starts without a flush-stop between them are reported, but the state stays
      // pending either way.
      if (monitor->pending_flush_stop)
        REPORT (monitor, issues::kFlushStartUnexpected,
            "Received flush-start from when flush-stop was expected");
      monitor->pending_flush_stop = TRUE;

      // The seek whose segment already came through is done once a new flush starts, so it is
      // removed and freed.
      if (monitor->current_seek) {
        monitor->seeks = g_list_remove (monitor->seeks, monitor->current_seek);
        g_free (monitor->current_seek);
        monitor->current_seek = nullptr;
      }
      break;
    }
    case GST_EVENT_FLUSH_STOP: {
      // A flush-stop not matching any recorded seek is reported against the oldest one.
      if (monitor->seeks && !_find_seek (monitor, seqnum))
        REPORT (monitor, issues::kFlushStopWrongSeqnum, "Got: %u Expected: %u", seqnum,
            static_cast<RanvikPadSeekData *> (monitor->seeks->data)->seqnum);

      // The next segment and the next EOS must carry the flush's seqnum; checks that see 0 treat
      // it as nothing expected.
      monitor->pending_newsegment_seqnum = seqnum;
      monitor->pending_eos_seqnum = seqnum;

      if (!monitor->pending_flush_stop) {
        g_autofree gchar *text = _event_text (event);
        REPORT (monitor, issues::kFlushStopUnexpected, "Unexpected flush-stop %s", text);
      }

      monitor->pending_flush_stop = FALSE;
      // After a flush the next buffer must carry DISCONT, and ranvik_pad_monitor_flush resets the
      // rest of the per-stream state.
      monitor->pending_buffer_discont = TRUE;
      ranvik_pad_monitor_flush (monitor);
      break;
    }
    default:
      break;
  }
}

/* ---------------------------------------------------------------------- */
/* Caps                                                                    */

static bool
_structure_is_video (const GstStructure *structure)
{
  const gchar *name = gst_structure_get_name (structure);
  // video/quicktime is a container format despite its prefix, so it is neither checked as video
  // nor given video fields.
  return g_str_has_prefix (name, "video/") && strcmp (name, "video/quicktime") != 0;
}

static bool
_structure_is_audio (const GstStructure *structure)
{
  return g_str_has_prefix (gst_structure_get_name (structure), "audio/");
}

// The basic fields a transforming element must carry from input caps to output caps, and that
// downstream restrictions are compared on.
static const gchar *const kVideoFields[] = { "width", "height", "framerate", "pixel-aspect-ratio" };
static const gchar *const kAudioFields[] = { "rate", "channels" };

static void
_check_field_type (RanvikPadMonitor *monitor, const GstStructure *structure, bool mandatory,
    const gchar *field, std::initializer_list<GType> types)
{
  // A missing field reports only when mandatory; optional ones are just logged.
  const GValue *value = gst_structure_get_value (structure, field);

  if (!value) {
    if (mandatory) {
      g_autofree gchar *text = gst_structure_to_string (structure);
      REPORT (monitor, issues::kMissingField, "Field '%s' is missing from structure: %s", field,
          text);
    } else {
      GST_DEBUG_OBJECT (_pad (monitor), "Field %s is missing but is not mandatory", field);
    }
    return;
  }

  // The value's type must equal one of the listed types exactly; e.g. width given as a string
  // reports with expected types "gint / GstIntRange".
  GType actual = G_VALUE_TYPE (value);
  for (GType type : types)
    if (actual == type)
      return;

  GString *expected = g_string_new (nullptr);
  for (GType type : types) {
    if (expected->len)
      g_string_append (expected, " / ");
    g_string_append (expected, g_type_name (type));
  }
  g_autofree gchar *text = gst_structure_to_string (structure);
  REPORT (monitor, issues::kFieldBadType,
      "Field '%s' has wrong type %s in structure '%s'. Expected: %s", field,
      g_type_name (actual), text, expected->str);
  g_string_free (expected, TRUE);
}

static void
_check_caps_complete (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // Every structure of the caps is checked, but only raw audio and raw video have required fields.
  for (guint i = 0; i < gst_caps_get_size (caps); i++) {
    const GstStructure *structure = gst_caps_get_structure (caps, i);

    if (gst_structure_has_name (structure, "video/x-raw")) {
      _check_field_type (monitor, structure, true, "width", { G_TYPE_INT, GST_TYPE_INT_RANGE });
      _check_field_type (monitor, structure, true, "height", { G_TYPE_INT, GST_TYPE_INT_RANGE });
      _check_field_type (monitor, structure, true, "framerate",
          { GST_TYPE_FRACTION, GST_TYPE_FRACTION_RANGE });
      _check_field_type (monitor, structure, false, "pixel-aspect-ratio",
          { GST_TYPE_FRACTION, GST_TYPE_FRACTION_RANGE });
      _check_field_type (monitor, structure, true, "format", { G_TYPE_STRING, GST_TYPE_LIST });
    } else if (gst_structure_has_name (structure, "audio/x-raw")) {
      _check_field_type (monitor, structure, true, "format", { G_TYPE_STRING, GST_TYPE_LIST });
      _check_field_type (monitor, structure, true, "layout", { G_TYPE_STRING, GST_TYPE_LIST });
      _check_field_type (monitor, structure, true, "rate",
          { G_TYPE_INT, GST_TYPE_LIST, GST_TYPE_INT_RANGE });
      _check_field_type (monitor, structure, true, "channels",
          { G_TYPE_INT, GST_TYPE_LIST, GST_TYPE_INT_RANGE });
      gint channels;
      // The mask is required only for a fixed channel count of three or more;
      // gst_structure_get_int fails for ranges and lists, so those are not checked for it.
      if (gst_structure_get_int (structure, "channels", &channels) && channels >= 3)
        _check_field_type (monitor, structure, true, "channel-mask",
            { GST_TYPE_BITMASK, GST_TYPE_LIST });
    }
  }
}

/* The fields a transforming element received on its input must be on its
 * next output caps. */
static void
_check_pending_fields (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // The fields are filled by the sink pad's caps on the element's input side; an empty structure
  // means no input caps are pending.
  GstStructure *pending = monitor->pending_setcaps_fields;
  if (!pending || gst_structure_n_fields (pending) == 0)
    return;

  // Only the first structure of the output caps is compared with what the input carried.
  if (gst_caps_get_size (caps) > 0) {
    const GstStructure *structure = gst_caps_get_structure (caps, 0);
    for (gint i = 0; i < gst_structure_n_fields (pending); i++) {
      const gchar *field = gst_structure_nth_field_name (pending, i);
      const GValue *expected = gst_structure_get_value (pending, field);
      const GValue *value = gst_structure_get_value (structure, field);

      // Example: the input carried width 1920; output caps without width report a missing field,
      // and with width 1280 report an unexpected value.
      if (!value) {
        g_autofree gchar *caps_text = gst_caps_to_string (caps);
        REPORT (monitor, issues::kExpectedFieldNotFound,
            "Field %s is missing from setcaps caps '%s'", field, caps_text);
      } else if (gst_value_compare (value, expected) != GST_VALUE_EQUAL) {
        g_autofree gchar *caps_text = gst_caps_to_string (caps);
        g_autofree gchar *pending_text = gst_structure_to_string (pending);
        REPORT (monitor, issues::kFieldUnexpectedValue,
            "Field %s from setcaps caps '%s' is different from expected value in caps '%s'",
            field, caps_text, pending_text);
      }
    }
  }

  /* Only the next caps are compared. */
  gst_structure_remove_all_fields (pending);
}

static void
_propagate_pending_fields (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // Caps with no structure carry no fields, so nothing is expected on the output.
  if (gst_caps_get_size (caps) == 0)
    return;

  const GstStructure *structure = gst_caps_get_structure (caps, 0);
  const gchar *const *fields;
  gsize n_fields;
  if (_structure_is_video (structure)) {
    fields = kVideoFields;
    n_fields = G_N_ELEMENTS (kVideoFields);
  } else if (_structure_is_audio (structure)) {
    fields = kAudioFields;
    n_fields = G_N_ELEMENTS (kAudioFields);
  } else {
    return;
  }

  // The output pads' pending fields are overwritten field by field, so only fields present on this
  // input are expected later.
  _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    Locker locker (&_base (other)->mutex);
    /* Gone only once the monitor is being disposed. */
    if (!other->pending_setcaps_fields)
      return;
    for (gsize i = 0; i < n_fields; i++) {
      if (const GValue *value = gst_structure_get_value (structure, fields[i]))
        gst_structure_set_value (other->pending_setcaps_fields, fields[i], value);
      else
        GST_DEBUG_OBJECT (_pad (monitor), "Not adding pending field %s as it isn't present "
            "on structure %" GST_PTR_FORMAT, fields[i], structure);
    }
  });
}

/* The input caps were refused: nothing is expected on the output. */
static void
_clear_other_pending_fields (RanvikPadMonitor *monitor)
{
  // Clears all pending fields of every output pad, so refused input caps leave no expectation
  // behind.
  _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    Locker locker (&_base (other)->mutex);
    if (other->pending_setcaps_fields)
      gst_structure_remove_all_fields (other->pending_setcaps_fields);
  });
}

static void
_update_caps_info (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // last_caps is replaced even for unfixed caps, but the audio, video and raw flags below are only
  // updated for fixed ones.
  gst_caps_replace (&monitor->last_caps, caps);

  if (!gst_caps_is_fixed (caps)) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "gst_caps_is_fixed (caps)");
    return;
  }

  // The flags follow the media type of the first structure: audio/x-raw sets both audio and raw,
  // video/x-h264 only video.
  const gchar *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  monitor->caps_is_audio = g_str_has_prefix (name, "audio/");
  monitor->caps_is_video = g_str_has_prefix (name, "video/");
  monitor->caps_is_raw = g_str_has_prefix (name, "audio/x-raw")
      || g_str_has_prefix (name, "video/x-raw");
}

/* Whether @s1 (the pad's) has a value of @field that @s2 (downstream's)
 * accepts. */
static bool
_structures_field_is_contained (const GstStructure *s1, const GstStructure *s2, bool mandatory,
    const gchar *field)
{
  // A field downstream does not constrain is always acceptable.
  const GValue *v2 = gst_structure_get_value (s2, field);
  if (!v2)
    return true;

  const GValue *v1 = gst_structure_get_value (s1, field);
  if (!v1)
    return !mandatory;

  // An unfixed value on the pad side cannot be compared to a single value, so it passes.
  if (!gst_value_is_fixed (v1))
    return true;

  if (gst_value_compare (v1, v2) == GST_VALUE_EQUAL)
    return true;

  // For lists and arrays any member equal to the pad's value is enough.
  if (GST_VALUE_HOLDS_LIST (v2)) {
    for (guint i = 0; i < gst_value_list_get_size (v2); i++)
      if (gst_value_compare (gst_value_list_get_value (v2, i), v1) == GST_VALUE_EQUAL)
        return true;
  }

  if (GST_VALUE_HOLDS_ARRAY (v2)) {
    for (guint i = 0; i < gst_value_array_get_size (v2); i++)
      if (gst_value_compare (gst_value_array_get_value (v2, i), v1) == GST_VALUE_EQUAL)
        return true;
  }

  // Example: width 1920 lies in downstream's [1, 4096] and framerate 30/1 lies in [0/1, 60/1], so
  // both count as contained.
  if (GST_VALUE_HOLDS_INT_RANGE (v2) && G_VALUE_HOLDS_INT (v1)) {
    gint value = g_value_get_int (v1);
    if (value >= gst_value_get_int_range_min (v2) && value <= gst_value_get_int_range_max (v2))
      return true;
  }

  if (GST_VALUE_HOLDS_FRACTION_RANGE (v2) && GST_VALUE_HOLDS_FRACTION (v1)) {
    const GValue *min = gst_value_get_fraction_range_min (v2);
    const GValue *max = gst_value_get_fraction_range_max (v2);
    if (gst_value_compare (v1, min) != GST_VALUE_LESS_THAN
        && gst_value_compare (v1, max) != GST_VALUE_GREATER_THAN)
      return true;
  }

  return false;
}

/* Sink pad of a transforming element: what it accepts (@result) must carry
 * the frame size and rate, or sample rate and channels, that downstream
 * accepts. Own lock held; queries downstream. */
static void
_check_caps_fields_proxied (RanvikPadMonitor *monitor, GstCaps *filter, GstCaps *result)
{
  /* The filter, carried over to the output side: the other pads' templates
   * with the filter's basic fields. */
  GRef<GstCaps> transformed;
  // The filter is rebuilt against the other pads' templates so downstream is queried with a filter
  // in output-side terms, carrying only the basic fields over.
  if (filter) {
    transformed = GRef<GstCaps>::adopt (gst_caps_new_empty ());
    _foreach_other_pad (monitor, [&] (GstPad *other) {
      g_autoptr (GstCaps) templ = gst_pad_get_pad_template_caps (other);
      GstCaps *built = gst_caps_new_empty ();
      for (guint i = 0; i < gst_caps_get_size (templ); i++) {
        const GstStructure *p = gst_caps_get_structure (templ, i);
        for (guint j = 0; j < gst_caps_get_size (filter); j++) {
          const GstStructure *f = gst_caps_get_structure (filter, j);
          GstStructure *copy = gst_structure_copy (p);
          const gchar *const *fields = nullptr;
          gsize n_fields = 0;
          if (_structure_is_video (f)) {
            fields = kVideoFields;
            n_fields = G_N_ELEMENTS (kVideoFields);
          } else if (_structure_is_audio (p)) {
            fields = kAudioFields;
            n_fields = G_N_ELEMENTS (kAudioFields);
          }
          for (gsize k = 0; k < n_fields; k++)
            if (const GValue *value = gst_structure_get_value (f, fields[k]))
              gst_structure_set_value (copy, fields[k], value);
          gst_caps_append_structure (built, copy);
        }
      }
      // Empty results are dropped instead of appended so they do not add nothing to the
      // transformed filter.
      if (gst_caps_is_empty (built))
        gst_caps_unref (built);
      else
        gst_caps_append (transformed.get (), built);
    });
  }

  /* What downstream accepts. */
  GstCaps *downstream = gst_caps_new_empty ();
  // gst_caps_merge takes ownership of both caps, so each peer's result is consumed here and only
  // the merged caps need freeing.
  _foreach_other_pad (monitor, [&] (GstPad *other) {
    GstCaps *peer_caps = gst_pad_peer_query_caps (other, transformed.get ());
    downstream = gst_caps_merge (downstream, peer_caps);
  });

  GST_LOG_OBJECT (_pad (monitor), "Result %" GST_PTR_FORMAT " of filter %" GST_PTR_FORMAT
      ", downstream accepts %" GST_PTR_FORMAT, result, transformed.get (), downstream);

  // Each downstream audio or video structure must have a same-kind result structure that meets all
  // its basic fields; other media types are ignored.
  for (guint i = 0; i < gst_caps_get_size (downstream); i++) {
    const GstStructure *d = gst_caps_get_structure (downstream, i);
    bool video = _structure_is_video (d);
    if (!video && !_structure_is_audio (d))
      continue;

    bool same_kind = false;
    bool proxied = false;
    // The search stops at the first proxied structure; one match is enough for that downstream
    // structure.
    for (guint j = 0; j < gst_caps_get_size (result) && !proxied; j++) {
      const GstStructure *r = gst_caps_get_structure (result, j);
      if (video ? !_structure_is_video (r) : !_structure_is_audio (r))
        continue;
      same_kind = true;
      if (video)
        proxied = _structures_field_is_contained (r, d, true, "width")
            && _structures_field_is_contained (r, d, true, "height")
            && _structures_field_is_contained (r, d, true, "framerate")
            && _structures_field_is_contained (r, d, false, "pixel-aspect-ratio");
      else
        proxied = _structures_field_is_contained (r, d, true, "rate")
            && _structures_field_is_contained (r, d, true, "channels");
    }

    // Downstream structures of a kind the pad does not offer at all are not reported.
    if (same_kind && !proxied) {
      g_autofree gchar *d_text = gst_structure_to_string (d);
      g_autofree gchar *r_text = gst_caps_to_string (result);
      REPORT (monitor, issues::kNotProxyingFields,
          "Peer pad structure '%s' has no similar version on pad's caps '%s'", d_text, r_text);
    }
  }

  gst_caps_unref (downstream);
}

void
ranvik_pad_monitor_check_caps_query (RanvikPadMonitor *monitor, GstCaps *filter,
    GstCaps *result)
{
  // Only sink pads of transforming elements have a contract with downstream; a NULL result means
  // the query failed and nothing is checked.
  if (!result || !GST_PAD_IS_SINK (_pad (monitor)) || !_is_transforming (monitor))
    return;
  _check_caps_fields_proxied (monitor, filter, result);
}

/* ---------------------------------------------------------------------- */
/* Segments                                                                */

static void
_check_segment_before (RanvikPadMonitor *monitor, GstEvent *event)
{
  // The event's seqnum is matched against recorded seeks and against the seqnum left by the last
  // flush-stop.
  guint32 seqnum = gst_event_get_seqnum (event);
  const GstSegment *segment;
  gst_event_parse_segment (event, &segment);

  auto *seek = const_cast<RanvikPadSeekData *> (_find_seek (monitor, seqnum));

  // A zero pending seqnum means no flush preceded this segment, so any seqnum is accepted.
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

  // The next EOS must now carry this segment's seqnum.
  monitor->pending_eos_seqnum = seqnum;

  // On an input pad the segment becomes what each output pad must forward; on an output pad it is
  // compared with that expectation.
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
    // The same event object forwarded unchanged needs no comparison; values are compared only when
    // formats agree.
    if (monitor->expected_segment != event) {
      const GstSegment *expected;
      gst_event_parse_segment (monitor->expected_segment, &expected);
      if (segment->format == expected->format) {
        // Rate and applied rate are compared as their product, so an element may apply the rate
        // itself as long as the product is unchanged.
        gdouble rate = segment->rate * segment->applied_rate;
        gdouble expected_rate = expected->rate * expected->applied_rate;
        if (rate != expected_rate)
          REPORT (monitor, issues::kSegmentMismatch, "Rate * applied_rate %f != expected %f",
              rate, expected_rate);
        if (segment->start != expected->start)
          REPORT (monitor, issues::kSegmentMismatch,
              "Start %" GST_TIME_FORMAT " != expected %" GST_TIME_FORMAT,
              GST_TIME_ARGS (segment->start), GST_TIME_ARGS (expected->start));
        if (segment->stop != expected->stop)
          REPORT (monitor, issues::kSegmentMismatch,
              "Stop %" GST_TIME_FORMAT " != expected %" GST_TIME_FORMAT,
              GST_TIME_ARGS (segment->stop), GST_TIME_ARGS (expected->stop));
        if (segment->position != expected->position)
          REPORT (monitor, issues::kSegmentMismatch,
              "Position %" GST_TIME_FORMAT " != expected %" GST_TIME_FORMAT,
              GST_TIME_ARGS (segment->position), GST_TIME_ARGS (expected->position));
      }
    }
    // The expectation is used once; a later segment on this output pad is not compared until an
    // input stores a new one.
    gst_event_replace (&monitor->expected_segment, nullptr);
  }

  // A segment belonging to a recorded seek means older seeks will never be answered, so they are
  // freed from the front of the list.
  if (seek) {
    /* Older seeks were superseded. */
    while (monitor->seeks && monitor->seeks->data != seek) {
      g_free (monitor->seeks->data);
      monitor->seeks = g_list_delete_link (monitor->seeks, monitor->seeks);
    }
  }
  // Remembering the seek lets later segments of the same seek skip the accurate-start check, and
  // flush-start use it to drop the seek.
  monitor->current_seek = seek;
}

/* Posts @message from @element with both locks released for the time of the
 * post: the bus' synchronous handlers may come back into the monitors. */
static void
_post_unlocked (RanvikPadMonitor *monitor, GstElement *element, GstMessage *message)
{
  // The caller holds both the parent's lock and this monitor's lock; the parent reference keeps
  // the parent alive while they are released.
  RanvikMonitor *parent = _base (monitor)->parent;
  GRef<RanvikMonitor> parent_ref = GRef<RanvikMonitor>::ref (parent);

  // Locks are released child first and retaken parent first, keeping the parent-before-child order
  // the rest of the monitors use.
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

  // A change of rate, applied rate, format, time or the playback-side edge (start forward, stop in
  // reverse) demands a DISCONT on the next buffer; e.g. start moving from 0 to 5 s at rate 1.
  if (segment->rate != stored->rate || segment->applied_rate != stored->applied_rate
      || segment->format != stored->format || segment->time != stored->time
      || (stored->rate > 0 ? segment->start != stored->start : segment->stop != stored->stop))
    monitor->pending_buffer_discont = TRUE;

  // The stored segment is reinitialized only for the first segment of a new format; later copies
  // overwrite it entirely.
  if (!monitor->has_segment && segment->format != stored->format)
    gst_segment_init (stored, segment->format);
  gst_segment_copy_into (segment, stored);
  monitor->has_segment = TRUE;

  // Frame checking is re-evaluated for every applied segment, and a successful evaluation restarts
  // the expected frames at the new start.
  if (_should_check_buffers (monitor))
    _reposition_expected_frames (monitor);

  RanvikElementMonitor *parent = _parent (monitor);
  // Sinks post the applied segment on the bus as an application message with the event's seqnum,
  // for listeners to match with seeks.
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
    // The element is referenced because the locks are dropped while posting, during which it could
    // otherwise be removed.
    GRef<GstObject> element_ref = GRef<GstObject>::ref (element);
    _post_unlocked (monitor, GST_ELEMENT (element), message);
  }
}

/* ---------------------------------------------------------------------- */
/* Downstream events                                                       */

void
ranvik_pad_monitor_check_event_before (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event)
{
  // Seqnum and flush checks run for every downstream event before the type-specific ones.
  ranvik_pad_monitor_common_event_check (monitor, event);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      _check_segment_before (monitor, event);
      break;
    case GST_EVENT_EOS: {
      guint32 seqnum = gst_event_get_seqnum (event);
      monitor->is_eos = TRUE;
      // A zero pending EOS seqnum means neither a segment nor a flush-stop was seen on this pad.
      if (monitor->pending_eos_seqnum == 0)
        REPORT (monitor, issues::kEosWithoutSegment,
            "EOS %" GST_PTR_FORMAT " received before a segment was received", event);
      else if (monitor->pending_eos_seqnum != seqnum)
        REPORT (monitor, issues::kEosWrongSeqnum, "Got: %u. Expected: %u", seqnum,
            monitor->pending_eos_seqnum);
      break;
    }
    case GST_EVENT_STREAM_START:
      // A new stream on the pad means its first buffer must be marked DISCONT (unless it is the
      // pad's first data since activation).
      monitor->pending_buffer_discont = TRUE;
      break;
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      bool sink = GST_PAD_IS_SINK (_pad (monitor));

      // Only sink pads report duplicates, and a sticky event delivered again after a relink is the
      // same event object, which is exempt.
      if (sink && monitor->last_caps && event != _checks (monitor)->last_caps_event
          && gst_caps_is_equal (caps, monitor->last_caps)) {
        g_autofree gchar *text = gst_caps_to_string (caps);
        REPORT (monitor, issues::kCapsDuplicate, "%s", text);
      }

      _check_caps_complete (monitor, caps);
      // Output caps are compared with the input's pending fields before this pad, if it is an
      // input, passes its own fields on.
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
      // Refused caps change nothing on this pad and cancel what an input would have demanded of
      // the outputs.
      if (ret != GST_FLOW_OK) {
        _clear_other_pending_fields (monitor);
      } else {
        GstCaps *caps;
        gst_event_parse_caps (event, &caps);
        _update_caps_info (monitor, caps);
        // The accepted event is kept so that the same event redelivered later is recognized as no
        // duplicate.
        gst_event_replace (&_checks (monitor)->last_caps_event, event);
      }
      break;
    case GST_EVENT_SEGMENT:
      // A refused segment is not stored and raises no segment message.
      if (ret == GST_FLOW_OK)
        _check_segment_after (monitor, event);
      break;
    default:
      break;
  }
}
