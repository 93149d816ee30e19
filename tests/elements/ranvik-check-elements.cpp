/* Deliberately faulty elements for the pad monitor checks. Each fault is a
 * property, off by default; with every fault off each element behaves.
 *
 * ranvikchecksrc: a source pushing stream-start, caps, segment, buffers of
 *   40 ms (the first DISCONT) and EOS from its own task, all events with
 *   one sequence number. On a flow return other than OK it pushes EOS and
 *   stops quietly (no error message).
 *     caps=CAPS                  the caps it announces
 *     num-buffers=N              buffers before EOS
 *     timestamp-offset=NS        PTS of the first buffer
 *     buffer-before-segment      pushes the first buffer before the segment
 *     skip-segment               never pushes a segment
 *     ignore-flow                keeps pushing whatever downstream returns
 *     caps-change-after=N        pushes caps2 before buffer N
 *     caps2=CAPS
 *     segment-start=NS           start of its segment (buffers still start
 *                                at timestamp-offset)
 *     new-segment-after=N        pushes a segment with another stream time
 *                                before buffer N, which is then DISCONT
 *     same-stream-after=N        pushes a new stream-start event for the
 *                                same stream (same id and group) before
 *                                buffer N, as parsebin does
 *     new-stream-after=N         pushes a stream-start with another stream id
 *                                before buffer N, which is not DISCONT
 *     gap-at=N                   pushes a gap event of the same span instead
 *                                of buffer N (data lost at the source)
 *     lost-at=N                  pushes a "GstRTPPacketLost" event of the
 *                                same span instead of buffer N, as a
 *                                jitter buffer does
 *
 * ranvikcheckfilter ("Filter"), ranvikcheckdec ("Codec/Decoder/Video";
 *   renames its output caps to video/ or audio/x-ranvik-decoded), and
 *   ranvikcheckdecconv ("Codec/Decoder/Converter/Video", same as the
 *   decoder): one sink and one source pad.
 *     error-after=N              returns GST_FLOW_ERROR for buffer N
 *     post-error                 ... after posting an error message
 *     strip-discont              clears DISCONT on every buffer
 *     pts-offset=NS              added to every output PTS
 *     hold-caps                  forwards a caps event only after the next
 *                                segment (segment before caps)
 *     delay-caps=N               caps arriving after data are forwarded
 *                                only after N more buffers
 *     caps-twice                 forwards every caps event twice
 *     renumber-eos               forwards EOS with a new sequence number
 *     renumber-segment           forwards segments with a new sequence number
 *     segment-start=NS           forwards segments with this start
 *     segment-position=NS        forwards segments with this position (and
 *                                nothing else changed)
 *     drop-gaps                  drops gap events
 *     fill-gaps                  turns each gap event into a buffer of its
 *                                span, as a decoder concealing lost data
 *     lost-to-gap                turns each "GstRTPPacketLost" event into a
 *                                gap event of its span, as an RTP
 *                                depayloader (then handled as gaps are)
 *     drop-field=NAME            removes this field from output caps
 *     set-field=NAME=VALUE       sets a field of output caps (structure syntax)
 *     caps-answer=CAPS           answers caps queries on its sink pad with this
 *
 * ranvikcheckdemux ("Codec/Demuxer"): one sink pad, two source pads src_0
 *   and src_1; every buffer is pushed on both.
 *     combine=correct|last|ok    what the chain function returns: the
 *                                combined flow of both pads, the flow of
 *                                the last push, or always OK
 */
#include <gst/gst.h>
#include <gst/base/gstflowcombiner.h>

#include <utility>

#define PACKAGE "ranvik-tests"

GST_DEBUG_CATEGORY_STATIC (ranvik_check_elements_debug);
#define GST_CAT_DEFAULT ranvik_check_elements_debug

// Duration and PTS step of every source slot. 40 ms gives 25 slots per second, which matches the
// 25/1 framerate of the default caps. Slot n starts at timestamp-offset + n × 40 ms; for example,
// offset 1 s and n = 3 give 1.12 s.
static constexpr GstClockTime kBufferDuration = 40 * GST_MSECOND;

// The source, the filter family and the demuxer all share this template. Its ANY caps let the
// elements take and produce whatever caps a test sets.
static GstStaticPadTemplate any_sink_template = GST_STATIC_PAD_TEMPLATE ("sink", GST_PAD_SINK,
    GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
// The name "src" lets the decoders replace this template with one of the same name in
// _set_decoder_class.
static GstStaticPadTemplate any_src_template = GST_STATIC_PAD_TEMPLATE ("src", GST_PAD_SRC,
    GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Every property is readable and writable, and its name strings are static.
static constexpr GParamFlags kRW = static_cast<GParamFlags> (G_PARAM_READWRITE
    | G_PARAM_STATIC_STRINGS);

/* ======================================================================
 * ranvikchecksrc
 */

#define RANVIK_TYPE_CHECK_SRC (ranvik_check_src_get_type ())
// Source element with one always src pad, driven by a pad task that calls ranvik_check_src_loop
// once per slot. Properties fill the settings fields under the object lock; the loop alone touches
// pushed, started and seqnum, and activation resets them.
G_DECLARE_FINAL_TYPE (RanvikCheckSrc, ranvik_check_src, RANVIK, CHECK_SRC, GstElement)

struct _RanvikCheckSrc {
  GstElement parent;
  // The only pad. Its caps are fixed, it can be activated only in push mode, and its task runs the
  // loop.
  GstPad *srcpad;

  // Caps of the first caps event. The element owns this reference; set_property replaces it and
  // the loop reads it, both under the object lock.
  GstCaps *caps;
  // Stays NULL unless set; while NULL, caps-change-after does nothing.
  GstCaps *caps2;
  // Counts loop slots, not buffers. Slots turned into gap or packet-lost events count too, so
  // num-buffers=10 with gap-at=3 yields 9 buffers and one gap.
  gint num_buffers;
  // PTS of slot 0 and the base of every gap and packet-lost timestamp. It is independent of
  // segment_start.
  guint64 timestamp_offset;
  gboolean buffer_before_segment;
  gboolean skip_segment;
  gboolean ignore_flow;
  // These slot-index settings default to -1. A slot index n starts at 0, so it never equals -1,
  // and -1 disables the setting.
  gint caps_change_after;
  guint64 segment_start;
  gint new_segment_after;
  // Like new_segment_after, these are tested only for n > 0, so 0 acts the same as -1.
  gint same_stream_after;
  gint new_stream_after;
  // lost_at is tested before gap_at. When both name the same slot, only the packet-lost event goes
  // out.
  gint gap_at;
  gint lost_at;

  /* streaming thread only */
  gint pushed;
  // FALSE until the loop has sent stream-start, caps and the first segment. activate_mode clears
  // it so that each push-mode activation starts a fresh stream.
  gboolean started;
  // One sequence number is drawn per run and set on every event the source pushes, so
  // stream-start, segments, caps and EOS of one run share it.
  guint32 seqnum;
};

G_DEFINE_TYPE (RanvikCheckSrc, ranvik_check_src, GST_TYPE_ELEMENT)

enum {
  // GObject property ids start at 1, so SRC_PROP_0 is only a placeholder.
  SRC_PROP_0,
  SRC_PROP_CAPS,
  SRC_PROP_CAPS2,
  SRC_PROP_NUM_BUFFERS,
  SRC_PROP_TIMESTAMP_OFFSET,
  SRC_PROP_BUFFER_BEFORE_SEGMENT,
  SRC_PROP_SKIP_SEGMENT,
  SRC_PROP_IGNORE_FLOW,
  SRC_PROP_CAPS_CHANGE_AFTER,
  SRC_PROP_SEGMENT_START,
  SRC_PROP_NEW_SEGMENT_AFTER,
  SRC_PROP_SAME_STREAM_AFTER,
  SRC_PROP_NEW_STREAM_AFTER,
  SRC_PROP_GAP_AT,
  SRC_PROP_LOST_AT,
};

// Sets the sequence number and returns the same event, so creating, numbering and pushing fit in
// one expression; the push consumes the reference.
static GstEvent *
_with_seqnum (GstEvent *event, guint32 seqnum)
{
  gst_event_set_seqnum (event, seqnum);
  return event;
}

// Builds a TIME segment whose start, time and position all equal segment-start, then shifts only
// the stream time. With segment-start 0 and time_shift 10 s, running time 0 maps to stream time 10
// s. This is how new-segment-after announces another stream time while buffer PTS stay on their 40
// ms grid.
static void
ranvik_check_src_push_segment (RanvikCheckSrc *self, GstClockTime time_shift = 0)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  // segment_start can be set from the application thread while the task runs.
  GST_OBJECT_LOCK (self);
  segment.start = segment.time = segment.position = self->segment_start;
  GST_OBJECT_UNLOCK (self);
  segment.time += time_shift;
  gst_pad_push_event (self->srcpad, _with_seqnum (gst_event_new_segment (&segment), self->seqnum));
}

// Pushes EOS with the run's sequence number and pauses the task. The loop is not called again
// until the pad is reactivated, which resets pushed and started.
static void
ranvik_check_src_end (RanvikCheckSrc *self)
{
  gst_pad_push_event (self->srcpad, _with_seqnum (gst_event_new_eos (), self->seqnum));
  gst_pad_pause_task (self->srcpad);
}

// Called over and over by the pad task, handling slot n = pushed on each call. The first call
// sends stream-start, caps and, unless delayed or skipped, the segment. Each slot then sends, in
// this order: caps2, a repeated or new stream-start, a new segment, and finally a packet-lost
// event, a gap event or a 4-byte buffer. After a buffer, the flow return decides whether to go on,
// pause or end.
static void
ranvik_check_src_loop (gpointer data)
{
  auto *self = RANVIK_CHECK_SRC (data);

  if (!self->started) {
    self->started = TRUE;
    // A new sequence number is drawn on each activation, so a restarted run never reuses the
    // previous one.
    self->seqnum = gst_util_seqnum_next ();
    // With no suffix the pad gets its default stream id. new-stream-after later passes "other" to
    // get a different id.
    g_autofree gchar *stream_id = gst_pad_create_stream_id (self->srcpad, GST_ELEMENT (self), nullptr);
    gst_pad_push_event (self->srcpad,
        _with_seqnum (gst_event_new_stream_start (stream_id), self->seqnum));
    GST_OBJECT_LOCK (self);
    // The reference is taken under the lock, so a set_property replacing the caps at the same
    // moment cannot free them while the event is built.
    GstCaps *caps = gst_caps_ref (self->caps);
    GST_OBJECT_UNLOCK (self);
    gst_pad_push_event (self->srcpad, _with_seqnum (gst_event_new_caps (caps), self->seqnum));
    gst_caps_unref (caps);
    // With buffer-before-segment, the segment goes out right after buffer 0 instead; with
    // skip-segment, no segment is ever pushed.
    if (!self->buffer_before_segment && !self->skip_segment)
      ranvik_check_src_push_segment (self);
  }

  // Reached on the call after the last slot. num-buffers=0 therefore yields stream-start, caps,
  // segment and EOS with no buffer.
  if (self->pushed >= self->num_buffers) {
    ranvik_check_src_end (self);
    return;
  }

  // pushed advances before the early returns below, so gap and packet-lost slots are consumed like
  // buffer slots.
  gint n = self->pushed++;
  // caps2 comes before any stream-start or segment of the same slot. With caps-change-after equal
  // to new-segment-after, the new caps precede the new segment.
  if (n == self->caps_change_after && self->caps2) {
    GST_OBJECT_LOCK (self);
    GstCaps *caps = gst_caps_ref (self->caps2);
    GST_OBJECT_UNLOCK (self);
    gst_pad_push_event (self->srcpad, _with_seqnum (gst_event_new_caps (caps), self->seqnum));
    gst_caps_unref (caps);
  }

  if (n > 0 && (n == self->same_stream_after || n == self->new_stream_after)) {
    // The returned event carries a reference, and id points into it. The reference is dropped only
    // after the id has been copied into new_id.
    GstEvent *current = gst_pad_get_sticky_event (self->srcpad, GST_EVENT_STREAM_START, 0);
    const gchar *id = nullptr;
    guint group = 0;
    bool has_group = false;
    if (current) {
      gst_event_parse_stream_start (current, &id);
      has_group = gst_event_parse_group_id (current, &group);
    }
    // If same-stream-after and new-stream-after name the same slot, the new-stream branch wins
    // because this test checks new_stream_after.
    g_autofree gchar *new_id = n == self->new_stream_after
        ? gst_pad_create_stream_id (self->srcpad, GST_ELEMENT (self), "other")
        : g_strdup (id);
    GstEvent *event = gst_event_new_stream_start (new_id);
    // The group id is copied only when the sticky event carries one. The first stream-start pushed
    // above sets none, so in that case the new event has none either.
    if (has_group)
      gst_event_set_group_id (event, group);
    if (current)
      gst_event_unref (current);
    gst_pad_push_event (self->srcpad, _with_seqnum (event, self->seqnum));
  }

  // Remembered so that this slot's buffer gets DISCONT. If the slot becomes a gap or packet-lost
  // event, no buffer carries the flag.
  bool new_segment = n > 0 && n == self->new_segment_after;
  if (new_segment)
    ranvik_check_src_push_segment (self, 10 * GST_SECOND);

  if (n == self->lost_at) {
    // A custom downstream event whose guint64 fields timestamp and duration span the slot. This is
    // the shape the filter's lost-to-gap reads back.
    GstStructure *lost = gst_structure_new ("GstRTPPacketLost", "timestamp", G_TYPE_UINT64,
        self->timestamp_offset + n * kBufferDuration, "duration", G_TYPE_UINT64,
        kBufferDuration, nullptr);
    gst_pad_push_event (self->srcpad, _with_seqnum (gst_event_new_custom (
        GST_EVENT_CUSTOM_DOWNSTREAM, lost), self->seqnum));
    return;
  }
  if (n == self->gap_at) {
    gst_pad_push_event (self->srcpad, _with_seqnum (gst_event_new_gap (
        self->timestamp_offset + n * kBufferDuration, kBufferDuration), self->seqnum));
    return;
  }

  // All 4 bytes are set to n & 0xff, so buffers can be told apart; slot 300, for example, is
  // filled with 0x2c.
  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 4, nullptr);
  gst_buffer_memset (buffer, 0, n & 0xff, 4);
  GST_BUFFER_PTS (buffer) = self->timestamp_offset + n * kBufferDuration;
  GST_BUFFER_DURATION (buffer) = kBufferDuration;
  // Only the first buffer and the buffer after a new segment are DISCONT. A new stream-start alone
  // does not set the flag.
  if (n == 0 || new_segment)
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);

  GstFlowReturn ret = gst_pad_push (self->srcpad, buffer);
  GST_DEBUG_OBJECT (self, "buffer %d: %s", n, gst_flow_get_name (ret));

  // The delayed segment follows buffer 0. If slot 0 was a gap or packet-lost slot, the function
  // returned earlier, so this push does not happen in that run.
  if (n == 0 && self->buffer_before_segment && !self->skip_segment)
    ranvik_check_src_push_segment (self);

  // With ignore-flow, slots keep coming until pushed reaches num_buffers. FLUSHING only pauses the
  // task and sends no EOS. Every other non-OK return sends EOS and pauses, without posting any
  // message.
  if (ret != GST_FLOW_OK && !self->ignore_flow) {
    if (ret == GST_FLOW_FLUSHING)
      gst_pad_pause_task (self->srcpad);
    else
      ranvik_check_src_end (self);
  }
}

// Only push mode is supported, so pull activation returns FALSE. Activation resets pushed and
// started before the task starts, so the first loop call sees a fresh run. Deactivation stops the
// task through gst_pad_stop_task.
static gboolean
ranvik_check_src_activate_mode (GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active)
{
  auto *self = RANVIK_CHECK_SRC (parent);

  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    self->pushed = 0;
    self->started = FALSE;
    return gst_pad_start_task (pad, ranvik_check_src_loop, self, nullptr);
  }
  return gst_pad_stop_task (pad);
}

// The core calls this when the pad is activated; the source always asks for push mode.
static gboolean
ranvik_check_src_activate (GstPad *pad, GstObject *parent)
{
  return gst_pad_activate_mode (pad, GST_PAD_MODE_PUSH, TRUE);
}

// Every setting is written under the object lock, matching the locked reads of caps, caps2 and
// segment_start in the loop. gst_caps_replace takes a reference on the new caps and drops the old
// one.
static void
ranvik_check_src_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *self = RANVIK_CHECK_SRC (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case SRC_PROP_CAPS:
      gst_caps_replace (&self->caps, (GstCaps *) gst_value_get_caps (value));
      break;
    case SRC_PROP_CAPS2:
      gst_caps_replace (&self->caps2, (GstCaps *) gst_value_get_caps (value));
      break;
    case SRC_PROP_NUM_BUFFERS:
      self->num_buffers = g_value_get_int (value);
      break;
    case SRC_PROP_TIMESTAMP_OFFSET:
      self->timestamp_offset = g_value_get_uint64 (value);
      break;
    case SRC_PROP_BUFFER_BEFORE_SEGMENT:
      self->buffer_before_segment = g_value_get_boolean (value);
      break;
    case SRC_PROP_SKIP_SEGMENT:
      self->skip_segment = g_value_get_boolean (value);
      break;
    case SRC_PROP_IGNORE_FLOW:
      self->ignore_flow = g_value_get_boolean (value);
      break;
    case SRC_PROP_CAPS_CHANGE_AFTER:
      self->caps_change_after = g_value_get_int (value);
      break;
    case SRC_PROP_SEGMENT_START:
      self->segment_start = g_value_get_uint64 (value);
      break;
    case SRC_PROP_NEW_SEGMENT_AFTER:
      self->new_segment_after = g_value_get_int (value);
      break;
    case SRC_PROP_SAME_STREAM_AFTER:
      self->same_stream_after = g_value_get_int (value);
      break;
    case SRC_PROP_GAP_AT:
      self->gap_at = g_value_get_int (value);
      break;
    case SRC_PROP_LOST_AT:
      self->lost_at = g_value_get_int (value);
      break;
    case SRC_PROP_NEW_STREAM_AFTER:
      self->new_stream_after = g_value_get_int (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

// gst_value_set_caps takes its own reference, so the element keeps its fields untouched.
static void
ranvik_check_src_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = RANVIK_CHECK_SRC (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case SRC_PROP_CAPS:
      gst_value_set_caps (value, self->caps);
      break;
    case SRC_PROP_CAPS2:
      gst_value_set_caps (value, self->caps2);
      break;
    case SRC_PROP_NUM_BUFFERS:
      g_value_set_int (value, self->num_buffers);
      break;
    case SRC_PROP_TIMESTAMP_OFFSET:
      g_value_set_uint64 (value, self->timestamp_offset);
      break;
    case SRC_PROP_BUFFER_BEFORE_SEGMENT:
      g_value_set_boolean (value, self->buffer_before_segment);
      break;
    case SRC_PROP_SKIP_SEGMENT:
      g_value_set_boolean (value, self->skip_segment);
      break;
    case SRC_PROP_IGNORE_FLOW:
      g_value_set_boolean (value, self->ignore_flow);
      break;
    case SRC_PROP_CAPS_CHANGE_AFTER:
      g_value_set_int (value, self->caps_change_after);
      break;
    case SRC_PROP_SEGMENT_START:
      g_value_set_uint64 (value, self->segment_start);
      break;
    case SRC_PROP_NEW_SEGMENT_AFTER:
      g_value_set_int (value, self->new_segment_after);
      break;
    case SRC_PROP_SAME_STREAM_AFTER:
      g_value_set_int (value, self->same_stream_after);
      break;
    case SRC_PROP_GAP_AT:
      g_value_set_int (value, self->gap_at);
      break;
    case SRC_PROP_LOST_AT:
      g_value_set_int (value, self->lost_at);
      break;
    case SRC_PROP_NEW_STREAM_AFTER:
      g_value_set_int (value, self->new_stream_after);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

// Releases both caps references, then chains up.
static void
ranvik_check_src_finalize (GObject *object)
{
  auto *self = RANVIK_CHECK_SRC (object);
  gst_caps_replace (&self->caps, nullptr);
  gst_caps_replace (&self->caps2, nullptr);
  G_OBJECT_CLASS (ranvik_check_src_parent_class)->finalize (object);
}

// Registers the accessors and properties, using the same defaults that _init sets. Each slot-index
// property allows -1 as its minimum, which is the disabled value.
static void
ranvik_check_src_class_init (RanvikCheckSrcClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = ranvik_check_src_set_property;
  gobject_class->get_property = ranvik_check_src_get_property;
  gobject_class->finalize = ranvik_check_src_finalize;

  g_object_class_install_property (gobject_class, SRC_PROP_CAPS,
      g_param_spec_boxed ("caps", "Caps", "Caps announced", GST_TYPE_CAPS, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_CAPS2,
      g_param_spec_boxed ("caps2", "Caps 2", "Caps announced at caps-change-after",
          GST_TYPE_CAPS, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_NUM_BUFFERS,
      g_param_spec_int ("num-buffers", "Buffers", "Buffers before EOS", 0, G_MAXINT, 10, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_TIMESTAMP_OFFSET,
      g_param_spec_uint64 ("timestamp-offset", "Timestamp offset", "PTS of the first buffer", 0,
          G_MAXUINT64, 0, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_BUFFER_BEFORE_SEGMENT,
      g_param_spec_boolean ("buffer-before-segment", "Buffer before segment",
          "Push the first buffer before the segment", FALSE, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_SKIP_SEGMENT,
      g_param_spec_boolean ("skip-segment", "Skip segment", "Never push a segment", FALSE, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_IGNORE_FLOW,
      g_param_spec_boolean ("ignore-flow", "Ignore flow", "Keep pushing whatever downstream returns",
          FALSE, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_CAPS_CHANGE_AFTER,
      g_param_spec_int ("caps-change-after", "Caps change after",
          "Push caps2 before this buffer (-1: never)", -1, G_MAXINT, -1, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_SEGMENT_START,
      g_param_spec_uint64 ("segment-start", "Segment start", "Start of the segment", 0,
          G_MAXUINT64, 0, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_NEW_SEGMENT_AFTER,
      g_param_spec_int ("new-segment-after", "New segment after",
          "Push a segment with another stream time, then a DISCONT buffer, before this buffer "
          "(-1: never)", -1, G_MAXINT, -1, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_SAME_STREAM_AFTER,
      g_param_spec_int ("same-stream-after", "Same stream after",
          "Announce the same stream again, in a new event, before this buffer (-1: never)", -1,
          G_MAXINT, -1, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_NEW_STREAM_AFTER,
      g_param_spec_int ("new-stream-after", "New stream after",
          "Start another stream before this buffer, without DISCONT (-1: never)", -1, G_MAXINT,
          -1, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_GAP_AT,
      g_param_spec_int ("gap-at", "Gap at", "Push a gap event instead of this buffer (-1: never)",
          -1, G_MAXINT, -1, kRW));
  g_object_class_install_property (gobject_class, SRC_PROP_LOST_AT,
      g_param_spec_int ("lost-at", "Lost at",
          "Push a packet-lost event instead of this buffer (-1: never)", -1, G_MAXINT, -1, kRW));

  gst_element_class_add_static_pad_template (element_class, &any_src_template);
  gst_element_class_set_static_metadata (element_class, "Ranvik check source", "Source",
      "Pushes a few buffers, misbehaving on request", "ranvik");
}

// The default caps are video/x-ranvik, 320x240 at 25/1, the rate the 40 ms slots match.
static void
ranvik_check_src_init (RanvikCheckSrc *self)
{
  self->caps = gst_caps_from_string ("video/x-ranvik, width=(int)320, height=(int)240, "
      "framerate=(fraction)25/1");
  self->num_buffers = 10;
  self->caps_change_after = -1;
  self->new_segment_after = -1;
  self->same_stream_after = -1;
  self->new_stream_after = -1;
  self->gap_at = -1;
  self->lost_at = -1;

  self->srcpad = gst_pad_new_from_static_template (&any_src_template, "src");
  gst_pad_set_activate_function (self->srcpad, ranvik_check_src_activate);
  gst_pad_set_activatemode_function (self->srcpad, ranvik_check_src_activate_mode);
  // Caps queries on the pad are answered with the caps last pushed, so they switch to caps2 once
  // that event has gone out.
  gst_pad_use_fixed_caps (self->srcpad);
  // The pad is added at construction, before any state change.
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
}

/* ======================================================================
 * ranvikcheckfilter, ranvikcheckdec, ranvikcheckdecconv
 */

#define RANVIK_TYPE_CHECK_FILTER (ranvik_check_filter_get_type ())
// Pass-through element with one sink and one src pad, which the two decoder types derive from.
// Buffers go through ranvik_check_filter_chain and events through ranvik_check_filter_sink_event.
// Caps events are rewritten by ranvik_check_filter_output_caps and may be held in held_caps until
// a segment, enough buffers or EOS release them. Settings change under the object lock; the
// counters are reset by change_state.
G_DECLARE_DERIVABLE_TYPE (RanvikCheckFilter, ranvik_check_filter, RANVIK, CHECK_FILTER, GstElement)

struct _RanvikCheckFilterClass {
  GstElementClass parent_class;
  /* Output caps are renamed to <media>/x-ranvik-decoded. */
  gboolean decodes;
};

// Per-instance state kept in GObject private data, so the decoder subclasses share it without
// redeclaring it.
struct RanvikCheckFilterPrivate {
  GstPad *sinkpad;
  GstPad *srcpad;

  // Index of the failing buffer, counted from 0 since the last READY_TO_PAUSED; -1 means never.
  gint error_after;
  gboolean post_error;
  gboolean strip_discont;
  // Signed, so a negative offset moves PTS earlier.
  gint64 pts_offset;
  gboolean hold_caps;
  // Buffers to wait before a held caps event is released; -1 disables the delay.
  gint delay_caps;
  gboolean caps_twice;
  gboolean renumber_eos;
  gboolean renumber_segment;
  // GST_CLOCK_TIME_NONE, the default for both fields, keeps the incoming value.
  guint64 segment_start;
  guint64 segment_position;
  gboolean drop_gaps;
  gboolean fill_gaps;
  gboolean lost_to_gap;
  // Owned copy; NULL removes nothing.
  gchar *drop_field;
  // Parsed structure whose fields, not its name, are copied into output caps.
  GstStructure *set_field;
  // NULL means caps queries get the default handling.
  GstCaps *caps_answer;

  /* streaming thread only */
  gint buffers;
  // At most one held caps event, owned here. A newer held event replaces and drops the older one.
  GstEvent *held_caps;
  // Buffers still to pass before held caps are released, decremented in the chain function.
  gint held_for;
};

G_DEFINE_TYPE_WITH_PRIVATE (RanvikCheckFilter, ranvik_check_filter, GST_TYPE_ELEMENT)

enum {
  // Property ids start at 1; FILTER_PROP_0 is only a placeholder.
  FILTER_PROP_0,
  FILTER_PROP_ERROR_AFTER,
  FILTER_PROP_POST_ERROR,
  FILTER_PROP_STRIP_DISCONT,
  FILTER_PROP_PTS_OFFSET,
  FILTER_PROP_HOLD_CAPS,
  FILTER_PROP_DELAY_CAPS,
  FILTER_PROP_CAPS_TWICE,
  FILTER_PROP_RENUMBER_EOS,
  FILTER_PROP_RENUMBER_SEGMENT,
  FILTER_PROP_SEGMENT_START,
  FILTER_PROP_SEGMENT_POSITION,
  FILTER_PROP_DROP_GAPS,
  FILTER_PROP_FILL_GAPS,
  FILTER_PROP_LOST_TO_GAP,
  FILTER_PROP_DROP_FIELD,
  FILTER_PROP_SET_FIELD,
  FILTER_PROP_CAPS_ANSWER,
};

// Casts the instance private data to the C++ struct, since C++ does not convert gpointer
// implicitly.
static RanvikCheckFilterPrivate *
_filter_priv (RanvikCheckFilter *self)
{
  return static_cast<RanvikCheckFilterPrivate *> (ranvik_check_filter_get_instance_private (self));
}

// Returns a new caps copy that the caller owns. For each structure, in order, it renames it for
// decoders by media prefix, drops drop-field, then sets set-field's fields, so set-field can
// re-add a dropped field. For example, a decoder given "audio/x-foo, rate=(int)48000" with
// drop-field=rate produces "audio/x-ranvik-decoded". Any non-audio prefix becomes
// video/x-ranvik-decoded.
static GstCaps *
ranvik_check_filter_output_caps (RanvikCheckFilter *self, GstCaps *caps)
{
  auto *priv = _filter_priv (self);
  GstCaps *out = gst_caps_copy (caps);

  // drop_field and set_field can be replaced by set_property while data flows.
  GST_OBJECT_LOCK (self);
  for (guint i = 0; i < gst_caps_get_size (out); i++) {
    GstStructure *s = gst_caps_get_structure (out, i);
    if (RANVIK_CHECK_FILTER_GET_CLASS (self)->decodes)
      gst_structure_set_name (s, g_str_has_prefix (gst_structure_get_name (s), "audio/")
          ? "audio/x-ranvik-decoded" : "video/x-ranvik-decoded");
    if (priv->drop_field)
      gst_structure_remove_field (s, priv->drop_field);
    if (priv->set_field)
      for (gint f = 0; f < gst_structure_n_fields (priv->set_field); f++) {
        const gchar *name = gst_structure_nth_field_name (priv->set_field, f);
        gst_structure_set_value (s, name, gst_structure_get_value (priv->set_field, name));
      }
  }
  GST_OBJECT_UNLOCK (self);
  return out;
}

// Events can be shared and read-only, so this copies the event, drops the passed reference, and
// gives the copy a fresh sequence number. The caller owns the returned copy.
static GstEvent *
_renumbered (GstEvent *event)
{
  GstEvent *copy = gst_event_copy (event);
  gst_event_unref (event);
  gst_event_set_seqnum (copy, gst_util_seqnum_next ());
  return copy;
}

// std::exchange empties the slot before pushing, so a held event goes out exactly once. With
// nothing held it does nothing.
static void
ranvik_check_filter_push_held_caps (RanvikCheckFilter *self)
{
  auto *priv = _filter_priv (self);
  if (GstEvent *held = std::exchange (priv->held_caps, nullptr))
    gst_pad_push_event (priv->srcpad, held);
}

// Handles every event arriving on the sink pad and returns whether forwarding succeeded. Caps are
// rewritten and possibly held, and segments renumbered or rewritten. EOS releases held caps first,
// so they are not lost at the end. Packet-lost events may become gaps and re-enter this function,
// and gaps are dropped, forwarded or turned into buffers. All other events pass unchanged.
static gboolean
ranvik_check_filter_sink_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  auto *self = RANVIK_CHECK_FILTER (parent);
  auto *priv = _filter_priv (self);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      // The parsed caps are borrowed from the event and stay valid only while it lives; out_caps
      // is owned here.
      gst_event_parse_caps (event, &caps);
      GstCaps *out_caps = ranvik_check_filter_output_caps (self, caps);
      /* Unchanged caps travel as the very event received, as in a real
       * pass-through element. */
      GstEvent *out = event;
      if (!gst_caps_is_equal (out_caps, caps)) {
        out = gst_event_new_caps (out_caps);
        // The rebuilt event keeps the incoming sequence number, so only the caps content changes.
        gst_event_set_seqnum (out, gst_event_get_seqnum (event));
        gst_event_unref (event);
      }

      // hold-caps holds every caps event. delay-caps holds only caps arriving after at least one
      // buffer, so the initial caps before data always pass. Holding takes ownership of out;
      // returning TRUE tells upstream the caps were accepted. A held event is later released once,
      // even with caps-twice.
      if (priv->hold_caps || (priv->delay_caps >= 0 && priv->buffers > 0)) {
        gst_event_replace (&priv->held_caps, nullptr);
        priv->held_caps = out;
        priv->held_for = priv->delay_caps;
        gst_caps_unref (out_caps);
        return TRUE;
      }

      // The return value reflects the first push only.
      gboolean ret = gst_pad_push_event (priv->srcpad, out);
      if (priv->caps_twice) {
        // The second event is built fresh from out_caps with the same sequence number, so
        // downstream receives two distinct but equal caps events.
        GstEvent *again = gst_event_new_caps (out_caps);
        gst_event_set_seqnum (again, gst_event_get_seqnum (out));
        gst_pad_push_event (priv->srcpad, again);
      }
      gst_caps_unref (out_caps);
      return ret;
    }
    case GST_EVENT_SEGMENT: {
      // Renumbering happens before any rewrite, so a rewritten segment inherits the new number at
      // the set_seqnum below.
      if (priv->renumber_segment)
        event = _renumbered (event);
      GST_OBJECT_LOCK (self);
      guint64 start = priv->segment_start;
      guint64 position = priv->segment_position;
      GST_OBJECT_UNLOCK (self);
      // When neither setting is set, the segment event is forwarded as it came.
      if (GST_CLOCK_TIME_IS_VALID (start) || GST_CLOCK_TIME_IS_VALID (position)) {
        const GstSegment *segment;
        gst_event_parse_segment (event, &segment);
        GstSegment changed;
        gst_segment_copy_into (segment, &changed);
        // Start also moves time and position; position is applied afterwards. For example,
        // segment-start 2 s with segment-position 3 s gives start 2 s, time 2 s and position 3 s.
        if (GST_CLOCK_TIME_IS_VALID (start)) {
          changed.start = start;
          changed.time = start;
          changed.position = start;
        }
        if (GST_CLOCK_TIME_IS_VALID (position))
          changed.position = position;
        GstEvent *out = gst_event_new_segment (&changed);
        gst_event_set_seqnum (out, gst_event_get_seqnum (event));
        gst_event_unref (event);
        event = out;
      }
      gboolean ret = gst_pad_push_event (priv->srcpad, event);
      // Held caps are released only after the segment has gone out, which produces the
      // segment-before-caps order. Without hold-caps, caps held by delay-caps keep waiting for
      // buffers.
      if (priv->hold_caps)
        ranvik_check_filter_push_held_caps (self);
      return ret;
    }
    case GST_EVENT_EOS:
      // EOS releases any held caps whatever is left of the delay count.
      ranvik_check_filter_push_held_caps (self);
      if (priv->renumber_eos)
        event = _renumbered (event);
      return gst_pad_push_event (priv->srcpad, event);
    case GST_EVENT_FLUSH_STOP:
      // A flush discards held caps without sending them.
      gst_event_replace (&priv->held_caps, nullptr);
      return gst_pad_push_event (priv->srcpad, event);
    case GST_EVENT_CUSTOM_DOWNSTREAM: {
      const GstStructure *structure = gst_event_get_structure (event);
      guint64 timestamp, duration;
      // The event is forwarded unchanged unless lost-to-gap is on and both fields are present as
      // guint64.
      if (!priv->lost_to_gap || !gst_structure_has_name (structure, "GstRTPPacketLost")
          || !gst_structure_get_uint64 (structure, "timestamp", &timestamp)
          || !gst_structure_get_uint64 (structure, "duration", &duration))
        return gst_pad_push_event (priv->srcpad, event);
      GstEvent *gap = gst_event_new_gap (timestamp, duration);
      gst_event_set_seqnum (gap, gst_event_get_seqnum (event));
      gst_event_unref (event);
      // The new gap goes back through this function, so drop-gaps and fill-gaps apply to it as to
      // a gap from upstream.
      return ranvik_check_filter_sink_event (pad, parent, gap);
    }
    case GST_EVENT_GAP: {
      if (priv->drop_gaps) {
        gst_event_unref (event);
        return TRUE;
      }
      if (!priv->fill_gaps)
        return gst_pad_push_event (priv->srcpad, event);
      GstClockTime timestamp, duration;
      gst_event_parse_gap (event, &timestamp, &duration);
      gst_event_unref (event);
      // The filler buffer is pushed straight to the src pad. It is not counted in buffers and is
      // not subject to error-after, strip-discont or pts-offset. Any non-OK flow makes the event
      // handling return FALSE.
      GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 4, nullptr);
      gst_buffer_memset (buffer, 0, 0, 4);
      GST_BUFFER_PTS (buffer) = timestamp;
      GST_BUFFER_DURATION (buffer) = duration;
      return gst_pad_push (priv->srcpad, buffer) == GST_FLOW_OK;
    }
    default:
      return gst_pad_push_event (priv->srcpad, event);
  }
}

// Every buffer, including the failing one, gets an index n counted from 0. With error-after=2,
// buffers 0 and 1 pass, buffer 2 is dropped and GST_FLOW_ERROR is returned, and a buffer 3 would
// pass if upstream kept pushing.
static GstFlowReturn
ranvik_check_filter_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  auto *self = RANVIK_CHECK_FILTER (parent);
  auto *priv = _filter_priv (self);
  gint n = priv->buffers++;

  if (n == priv->error_after) {
    if (priv->post_error)
      GST_ELEMENT_ERROR (self, STREAM, FAILED, ("Check filter fails as asked"),
          ("error at buffer %d", n));
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }

  // The incoming buffer may be shared, so a writable one is needed before its flags or PTS change.
  buffer = gst_buffer_make_writable (buffer);
  if (priv->strip_discont)
    GST_BUFFER_FLAG_UNSET (buffer, GST_BUFFER_FLAG_DISCONT);
  // PTS is unsigned and the offset signed, so the sum wraps modulo 2^64: 1 s with -200 ms gives
  // 800 ms. Buffers without a valid PTS are left alone.
  if (priv->pts_offset && GST_BUFFER_PTS_IS_VALID (buffer))
    GST_BUFFER_PTS (buffer) = GST_BUFFER_PTS (buffer) + priv->pts_offset;

  GstFlowReturn ret = gst_pad_push (priv->srcpad, buffer);

  // Held caps go out after this buffer, so the buffer still travels under the old caps. The test
  // reads held_for before decrementing it: with delay-caps=2 it compares 2, 1, then 0, so the caps
  // follow the third buffer after they arrived. hold-caps leaves release to the segment case.
  if (priv->held_caps && !priv->hold_caps && priv->held_for-- <= 0)
    ranvik_check_filter_push_held_caps (self);
  return ret;
}

// Answers caps queries with caps-answer when it is set; everything else, and caps queries without
// it, get the default handling.
static gboolean
ranvik_check_filter_sink_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  auto *self = RANVIK_CHECK_FILTER (parent);
  auto *priv = _filter_priv (self);

  if (GST_QUERY_TYPE (query) == GST_QUERY_CAPS) {
    GST_OBJECT_LOCK (self);
    // The reference is taken under the lock so a concurrent set_property cannot free the caps
    // mid-answer.
    GstCaps *answer = priv->caps_answer ? gst_caps_ref (priv->caps_answer) : nullptr;
    GST_OBJECT_UNLOCK (self);
    if (answer) {
      gst_query_set_caps_result (query, answer);
      gst_caps_unref (answer);
      return TRUE;
    }
  }
  return gst_pad_query_default (pad, parent, query);
}

// Every setting is written under the object lock. The caps and field settings are also read under
// it in output_caps, sink_query and the segment case.
static void
ranvik_check_filter_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *priv = _filter_priv (RANVIK_CHECK_FILTER (object));

  GST_OBJECT_LOCK (object);
  switch (prop_id) {
    case FILTER_PROP_ERROR_AFTER:
      priv->error_after = g_value_get_int (value);
      break;
    case FILTER_PROP_POST_ERROR:
      priv->post_error = g_value_get_boolean (value);
      break;
    case FILTER_PROP_STRIP_DISCONT:
      priv->strip_discont = g_value_get_boolean (value);
      break;
    case FILTER_PROP_PTS_OFFSET:
      priv->pts_offset = g_value_get_int64 (value);
      break;
    case FILTER_PROP_HOLD_CAPS:
      priv->hold_caps = g_value_get_boolean (value);
      break;
    case FILTER_PROP_DELAY_CAPS:
      priv->delay_caps = g_value_get_int (value);
      break;
    case FILTER_PROP_CAPS_TWICE:
      priv->caps_twice = g_value_get_boolean (value);
      break;
    case FILTER_PROP_RENUMBER_EOS:
      priv->renumber_eos = g_value_get_boolean (value);
      break;
    case FILTER_PROP_RENUMBER_SEGMENT:
      priv->renumber_segment = g_value_get_boolean (value);
      break;
    case FILTER_PROP_SEGMENT_START:
      priv->segment_start = g_value_get_uint64 (value);
      break;
    case FILTER_PROP_SEGMENT_POSITION:
      priv->segment_position = g_value_get_uint64 (value);
      break;
    case FILTER_PROP_DROP_GAPS:
      priv->drop_gaps = g_value_get_boolean (value);
      break;
    case FILTER_PROP_FILL_GAPS:
      priv->fill_gaps = g_value_get_boolean (value);
      break;
    case FILTER_PROP_LOST_TO_GAP:
      priv->lost_to_gap = g_value_get_boolean (value);
      break;
    case FILTER_PROP_DROP_FIELD:
      g_free (priv->drop_field);
      priv->drop_field = g_value_dup_string (value);
      break;
    case FILTER_PROP_SET_FIELD: {
      if (priv->set_field)
        gst_structure_free (priv->set_field);
      const gchar *text = g_value_get_string (value);
      // A structure name is prepended so the text parses as a structure: "width=(int)640" becomes
      // "fields, width=(int)640". NULL text clears the setting; text that does not parse leaves
      // set_field NULL as well.
      g_autofree gchar *full = g_strdup_printf ("fields, %s", text ? text : "");
      priv->set_field = text ? gst_structure_from_string (full, nullptr) : nullptr;
      break;
    }
    case FILTER_PROP_CAPS_ANSWER:
      gst_caps_replace (&priv->caps_answer, (GstCaps *) gst_value_get_caps (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (object);
}

static void
ranvik_check_filter_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  auto *priv = _filter_priv (RANVIK_CHECK_FILTER (object));

  GST_OBJECT_LOCK (object);
  switch (prop_id) {
    case FILTER_PROP_ERROR_AFTER:
      g_value_set_int (value, priv->error_after);
      break;
    case FILTER_PROP_POST_ERROR:
      g_value_set_boolean (value, priv->post_error);
      break;
    case FILTER_PROP_STRIP_DISCONT:
      g_value_set_boolean (value, priv->strip_discont);
      break;
    case FILTER_PROP_PTS_OFFSET:
      g_value_set_int64 (value, priv->pts_offset);
      break;
    case FILTER_PROP_HOLD_CAPS:
      g_value_set_boolean (value, priv->hold_caps);
      break;
    case FILTER_PROP_DELAY_CAPS:
      g_value_set_int (value, priv->delay_caps);
      break;
    case FILTER_PROP_CAPS_TWICE:
      g_value_set_boolean (value, priv->caps_twice);
      break;
    case FILTER_PROP_RENUMBER_EOS:
      g_value_set_boolean (value, priv->renumber_eos);
      break;
    case FILTER_PROP_RENUMBER_SEGMENT:
      g_value_set_boolean (value, priv->renumber_segment);
      break;
    case FILTER_PROP_SEGMENT_START:
      g_value_set_uint64 (value, priv->segment_start);
      break;
    case FILTER_PROP_SEGMENT_POSITION:
      g_value_set_uint64 (value, priv->segment_position);
      break;
    case FILTER_PROP_DROP_GAPS:
      g_value_set_boolean (value, priv->drop_gaps);
      break;
    case FILTER_PROP_FILL_GAPS:
      g_value_set_boolean (value, priv->fill_gaps);
      break;
    case FILTER_PROP_LOST_TO_GAP:
      g_value_set_boolean (value, priv->lost_to_gap);
      break;
    case FILTER_PROP_DROP_FIELD:
      g_value_set_string (value, priv->drop_field);
      break;
    case FILTER_PROP_SET_FIELD:
      // The string read back includes the "fields" name, so it differs from the text written.
      g_value_take_string (value, priv->set_field ? gst_structure_to_string (priv->set_field) : nullptr);
      break;
    case FILTER_PROP_CAPS_ANSWER:
      gst_value_set_caps (value, priv->caps_answer);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (object);
}

// The buffer count is reset on READY_TO_PAUSED before the parent activates the pads, so no chain
// call runs meanwhile. Held caps are dropped on PAUSED_TO_READY after the parent has deactivated
// the pads and streaming has stopped.
static GstStateChangeReturn
ranvik_check_filter_change_state (GstElement *element, GstStateChange transition)
{
  auto *priv = _filter_priv (RANVIK_CHECK_FILTER (element));

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    priv->buffers = 0;

  GstStateChangeReturn ret = GST_ELEMENT_CLASS (ranvik_check_filter_parent_class)->change_state (
      element, transition);

  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    gst_event_replace (&priv->held_caps, nullptr);
  return ret;
}

// Frees the settings and any held event. The pads belong to the element and are released by the
// parent class.
static void
ranvik_check_filter_finalize (GObject *object)
{
  auto *priv = _filter_priv (RANVIK_CHECK_FILTER (object));
  g_free (priv->drop_field);
  if (priv->set_field)
    gst_structure_free (priv->set_field);
  gst_caps_replace (&priv->caps_answer, nullptr);
  gst_event_replace (&priv->held_caps, nullptr);
  G_OBJECT_CLASS (ranvik_check_filter_parent_class)->finalize (object);
}

static void ranvik_check_filter_constructed (GObject *object);

// Registers the accessors, properties and the filter's templates. The decoder class_init
// functions, which run after this one for their types, replace the "src" template and the
// metadata.
static void
ranvik_check_filter_class_init (RanvikCheckFilterClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = ranvik_check_filter_set_property;
  gobject_class->get_property = ranvik_check_filter_get_property;
  gobject_class->finalize = ranvik_check_filter_finalize;
  gobject_class->constructed = ranvik_check_filter_constructed;
  element_class->change_state = ranvik_check_filter_change_state;

  g_object_class_install_property (gobject_class, FILTER_PROP_ERROR_AFTER,
      g_param_spec_int ("error-after", "Error after", "Return an error for this buffer (-1: never)",
          -1, G_MAXINT, -1, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_POST_ERROR,
      g_param_spec_boolean ("post-error", "Post error", "Post an error message before erroring",
          FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_STRIP_DISCONT,
      g_param_spec_boolean ("strip-discont", "Strip discont", "Clear DISCONT on every buffer",
          FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_PTS_OFFSET,
      g_param_spec_int64 ("pts-offset", "PTS offset", "Added to every output PTS", G_MININT64,
          G_MAXINT64, 0, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_HOLD_CAPS,
      g_param_spec_boolean ("hold-caps", "Hold caps", "Forward caps only after the next segment",
          FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_DELAY_CAPS,
      g_param_spec_int ("delay-caps", "Delay caps",
          "Forward caps arriving after data only after this many more buffers (-1: never)", -1,
          G_MAXINT, -1, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_CAPS_TWICE,
      g_param_spec_boolean ("caps-twice", "Caps twice", "Forward every caps event twice", FALSE,
          kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_RENUMBER_EOS,
      g_param_spec_boolean ("renumber-eos", "Renumber EOS", "Give EOS a new sequence number",
          FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_RENUMBER_SEGMENT,
      g_param_spec_boolean ("renumber-segment", "Renumber segment",
          "Give segments a new sequence number", FALSE, kRW));
  // G_MAXUINT64 doubles as GST_CLOCK_TIME_NONE, meaning unset, so that value cannot be requested
  // as a segment start or position.
  g_object_class_install_property (gobject_class, FILTER_PROP_SEGMENT_START,
      g_param_spec_uint64 ("segment-start", "Segment start", "Start of forwarded segments", 0,
          G_MAXUINT64, GST_CLOCK_TIME_NONE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_SEGMENT_POSITION,
      g_param_spec_uint64 ("segment-position", "Segment position",
          "Position of forwarded segments", 0, G_MAXUINT64, GST_CLOCK_TIME_NONE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_DROP_GAPS,
      g_param_spec_boolean ("drop-gaps", "Drop gaps", "Drop gap events", FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_FILL_GAPS,
      g_param_spec_boolean ("fill-gaps", "Fill gaps", "Push a buffer of each gap's span instead",
          FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_LOST_TO_GAP,
      g_param_spec_boolean ("lost-to-gap", "Lost to gap",
          "Turn packet-lost events into gap events", FALSE, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_DROP_FIELD,
      g_param_spec_string ("drop-field", "Drop field", "Field removed from output caps", nullptr,
          kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_SET_FIELD,
      g_param_spec_string ("set-field", "Set field", "Fields set on output caps (name=value, ...)",
          nullptr, kRW));
  g_object_class_install_property (gobject_class, FILTER_PROP_CAPS_ANSWER,
      g_param_spec_boxed ("caps-answer", "Caps answer", "Answer of caps queries on the sink pad",
          GST_TYPE_CAPS, kRW));

  gst_element_class_add_static_pad_template (element_class, &any_sink_template);
  gst_element_class_add_static_pad_template (element_class, &any_src_template);
  gst_element_class_set_static_metadata (element_class, "Ranvik check filter", "Filter",
      "Passes data through, misbehaving on request", "ranvik");
}

// Only the settings whose unset value is not zero are initialised here; the pads come in
// constructed.
static void
ranvik_check_filter_init (RanvikCheckFilter *self)
{
  auto *priv = _filter_priv (self);

  priv->error_after = -1;
  priv->delay_caps = -1;
  priv->segment_start = GST_CLOCK_TIME_NONE;
  priv->segment_position = GST_CLOCK_TIME_NONE;
}

/* The pads are made here rather than in _init, where the class is still the
 * filter's for the decoders too, with the filter's templates. */
static void
ranvik_check_filter_constructed (GObject *object)
{
  // Chains up first, as GObject requires, before the pads are added.
  G_OBJECT_CLASS (ranvik_check_filter_parent_class)->constructed (object);

  auto *self = RANVIK_CHECK_FILTER (object);
  auto *priv = _filter_priv (self);
  auto *klass = GST_ELEMENT_GET_CLASS (self);

  priv->sinkpad = gst_pad_new_from_template (gst_element_class_get_pad_template (klass, "sink"),
      "sink");
  gst_pad_set_chain_function (priv->sinkpad, ranvik_check_filter_chain);
  gst_pad_set_event_function (priv->sinkpad, ranvik_check_filter_sink_event);
  gst_pad_set_query_function (priv->sinkpad, ranvik_check_filter_sink_query);
  // Allocation queries on the sink pad are passed on to the peer of the src pad.
  GST_PAD_SET_PROXY_ALLOCATION (priv->sinkpad);
  gst_element_add_pad (GST_ELEMENT (self), priv->sinkpad);

  priv->srcpad = gst_pad_new_from_template (gst_element_class_get_pad_template (klass, "src"),
      "src");
  gst_element_add_pad (GST_ELEMENT (self), priv->srcpad);
}

/* The decoders: same behaviour, decoder classification, their own output
 * caps. */
static GstStaticPadTemplate decoded_src_template = GST_STATIC_PAD_TEMPLATE ("src", GST_PAD_SRC,
    GST_PAD_ALWAYS, GST_STATIC_CAPS ("video/x-ranvik-decoded; audio/x-ranvik-decoded"));

#define RANVIK_TYPE_CHECK_DEC (ranvik_check_dec_get_type ())
// Decoder variant of the filter: only class data differ, namely the src template, the
// classification and the decodes flag.
G_DECLARE_FINAL_TYPE (RanvikCheckDec, ranvik_check_dec, RANVIK, CHECK_DEC, RanvikCheckFilter)
struct _RanvikCheckDec {
  RanvikCheckFilter parent;
};
G_DEFINE_TYPE (RanvikCheckDec, ranvik_check_dec, RANVIK_TYPE_CHECK_FILTER)

static void
_set_decoder_class (GstElementClass *element_class, const gchar *klass)
{
  /* Replace the filter's templates by the decoder's. */
  gst_element_class_add_static_pad_template (element_class, &decoded_src_template);
  // The template has the same name as the filter's "src" template, which the subclass class struct
  // inherited, so it replaces that one.
  gst_element_class_set_static_metadata (element_class, "Ranvik check decoder", klass,
      "Renames its input caps, misbehaving on request", "ranvik");
  // Set on the subclass's own class struct, so the plain filter class keeps decodes FALSE.
  RANVIK_CHECK_FILTER_CLASS (element_class)->decodes = TRUE;
}

static void
ranvik_check_dec_class_init (RanvikCheckDecClass *klass)
{
  _set_decoder_class (GST_ELEMENT_CLASS (klass), "Codec/Decoder/Video");
}

// All instance setup happens in the filter's init and constructed.
static void
ranvik_check_dec_init (RanvikCheckDec *self)
{
}

#define RANVIK_TYPE_CHECK_DEC_CONV (ranvik_check_dec_conv_get_type ())
// Same as ranvikcheckdec apart from its classification string.
G_DECLARE_FINAL_TYPE (RanvikCheckDecConv, ranvik_check_dec_conv, RANVIK, CHECK_DEC_CONV,
    RanvikCheckFilter)
struct _RanvikCheckDecConv {
  RanvikCheckFilter parent;
};
G_DEFINE_TYPE (RanvikCheckDecConv, ranvik_check_dec_conv, RANVIK_TYPE_CHECK_FILTER)

static void
ranvik_check_dec_conv_class_init (RanvikCheckDecConvClass *klass)
{
  _set_decoder_class (GST_ELEMENT_CLASS (klass), "Codec/Decoder/Converter/Video");
}

// All instance setup happens in the filter's init and constructed.
static void
ranvik_check_dec_conv_init (RanvikCheckDecConv *self)
{
}

/* ======================================================================
 * ranvikcheckdemux
 */

#define RANVIK_TYPE_CHECK_DEMUX (ranvik_check_demux_get_type ())
// Element with one sink pad and two src pads that pushes every buffer on both. A GstFlowCombiner
// tracks each pad's last flow, and the combine setting chooses which flow the chain function hands
// back upstream.
G_DECLARE_FINAL_TYPE (RanvikCheckDemux, ranvik_check_demux, RANVIK, CHECK_DEMUX, GstElement)

typedef enum {
  COMBINE_CORRECT,
  COMBINE_LAST,
  COMBINE_OK,
} RanvikCheckCombine;

struct _RanvikCheckDemux {
  GstElement parent;
  GstPad *sinkpad;
  // Always src_0 and src_1, created in init and pushed in that order.
  GstPad *srcpads[2];
  // Owned; holds the last flow of each src pad and is reset on READY_TO_PAUSED.
  GstFlowCombiner *combiner;
  // Read and written under the object lock in the chain function and set_property.
  RanvikCheckCombine combine;
};

G_DEFINE_TYPE (RanvikCheckDemux, ranvik_check_demux, GST_TYPE_ELEMENT)

static GType
ranvik_check_combine_get_type (void)
{
  // Registered once and thread-safely through g_once_init_enter and g_once_init_leave.
  static GType type = 0;
  // The nicks "correct", "last" and "ok" are the strings accepted when the property is set from
  // text.
  static const GEnumValue values[] = {
    { COMBINE_CORRECT, "Combined flow of the source pads", "correct" },
    { COMBINE_LAST, "Flow of the last push", "last" },
    { COMBINE_OK, "Always OK", "ok" },
    { 0, nullptr, nullptr },
  };
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("RanvikCheckCombine", values));
  return type;
}

static GstStaticPadTemplate demux_src_template = GST_STATIC_PAD_TEMPLATE ("src_%u", GST_PAD_SRC,
    GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

// Pushes the buffer on src_0 then src_1, feeding each flow to the combiner. With src_0 OK and
// src_1 NOT_LINKED, "correct" returns OK, because the combiner yields NOT_LINKED only when every
// pad is not linked, while "last" returns NOT_LINKED. "ok" hides every flow.
static GstFlowReturn
ranvik_check_demux_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  auto *self = RANVIK_CHECK_DEMUX (parent);
  GstFlowReturn last = GST_FLOW_OK, combined = GST_FLOW_OK;

  for (GstPad *srcpad : self->srcpads) {
    // Each push consumes its own reference; the one passed in is dropped after the loop.
    last = gst_pad_push (srcpad, gst_buffer_ref (buffer));
    combined = gst_flow_combiner_update_pad_flow (self->combiner, srcpad, last);
  }
  gst_buffer_unref (buffer);

  // combine can change from the application thread.
  GST_OBJECT_LOCK (self);
  RanvikCheckCombine combine = self->combine;
  GST_OBJECT_UNLOCK (self);
  switch (combine) {
    case COMBINE_LAST:
      return last;
    case COMBINE_OK:
      return GST_FLOW_OK;
    default:
      return combined;
  }
}

// Resetting the combiner forgets flows from an earlier run, so a restart does not start from a
// stale EOS or NOT_LINKED.
static GstStateChangeReturn
ranvik_check_demux_change_state (GstElement *element, GstStateChange transition)
{
  auto *self = RANVIK_CHECK_DEMUX (element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    gst_flow_combiner_reset (self->combiner);
  return GST_ELEMENT_CLASS (ranvik_check_demux_parent_class)->change_state (element, transition);
}

// Property id 1, installed with that literal id in class_init, is combine, the only property.
static void
ranvik_check_demux_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *self = RANVIK_CHECK_DEMUX (object);
  if (prop_id == 1) {
    GST_OBJECT_LOCK (self);
    self->combine = static_cast<RanvikCheckCombine> (g_value_get_enum (value));
    GST_OBJECT_UNLOCK (self);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
ranvik_check_demux_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  auto *self = RANVIK_CHECK_DEMUX (object);
  if (prop_id == 1)
    g_value_set_enum (value, self->combine);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

// Frees the owned combiner; the pads belong to the element.
static void
ranvik_check_demux_finalize (GObject *object)
{
  gst_flow_combiner_free (RANVIK_CHECK_DEMUX (object)->combiner);
  G_OBJECT_CLASS (ranvik_check_demux_parent_class)->finalize (object);
}

// Registers the accessors, the combine property and the pad templates.
static void
ranvik_check_demux_class_init (RanvikCheckDemuxClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = ranvik_check_demux_set_property;
  gobject_class->get_property = ranvik_check_demux_get_property;
  gobject_class->finalize = ranvik_check_demux_finalize;
  element_class->change_state = ranvik_check_demux_change_state;

  g_object_class_install_property (gobject_class, 1,
      g_param_spec_enum ("combine", "Combine", "What the chain function returns",
          ranvik_check_combine_get_type (), COMBINE_CORRECT, kRW));

  gst_element_class_add_static_pad_template (element_class, &any_sink_template);
  gst_element_class_add_static_pad_template (element_class, &demux_src_template);
  gst_element_class_set_static_metadata (element_class, "Ranvik check demuxer", "Codec/Demuxer",
      "Pushes every buffer on two pads, combining their flows on request", "ranvik");
}

// The sink pad has only a chain function, so its events get the default handling. Both src pads
// have fixed caps and are registered with the combiner so that their flows count.
static void
ranvik_check_demux_init (RanvikCheckDemux *self)
{
  self->combiner = gst_flow_combiner_new ();

  self->sinkpad = gst_pad_new_from_static_template (&any_sink_template, "sink");
  gst_pad_set_chain_function (self->sinkpad, ranvik_check_demux_chain);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  for (guint i = 0; i < 2; i++) {
    g_autofree gchar *name = g_strdup_printf ("src_%u", i);
    self->srcpads[i] = gst_pad_new_from_static_template (&demux_src_template, name);
    gst_pad_use_fixed_caps (self->srcpads[i]);
    gst_element_add_pad (GST_ELEMENT (self), self->srcpads[i]);
    gst_flow_combiner_add_pad (self->combiner, self->srcpads[i]);
  }
}

/* ====================================================================== */

static gboolean
plugin_init (GstPlugin *plugin)
{
  // The category is set up before the elements are registered, so it exists before any element
  // logs.
  GST_DEBUG_CATEGORY_INIT (ranvik_check_elements_debug, "ranvikcheckelements", 0,
      "Ranvik check elements");
  // && stops at the first failed registration; the rest are skipped and plugin_init reports
  // failure.
  return gst_element_register (plugin, "ranvikchecksrc", GST_RANK_NONE, RANVIK_TYPE_CHECK_SRC)
      && gst_element_register (plugin, "ranvikcheckfilter", GST_RANK_NONE, RANVIK_TYPE_CHECK_FILTER)
      && gst_element_register (plugin, "ranvikcheckdec", GST_RANK_NONE, RANVIK_TYPE_CHECK_DEC)
      && gst_element_register (plugin, "ranvikcheckdecconv", GST_RANK_NONE,
          RANVIK_TYPE_CHECK_DEC_CONV)
      && gst_element_register (plugin, "ranvikcheckdemux", GST_RANK_NONE, RANVIK_TYPE_CHECK_DEMUX);
}

// GST_PLUGIN_DEFINE expands using PACKAGE, defined at the top, and registers the plugin as
// ranvikcheckelements with plugin_init as its entry point.
GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranvikcheckelements,
    "Faulty elements for the ranvik pad monitor checks", plugin_init, "1.0", "LGPL",
    "ranvik", "ranvik")
