/* media-descriptor-frames: the writer's frame recording and its
 * frame-analysis pass.
 *
 * The pass plays the media through uridecodebin, stopped at the coded
 * streams discovery found (optionally through a parser), into fake sinks.
 * A probe on each recorded pad writes down every segment and every buffer
 * with the MD5 digest of its data. Recording runs on the streaming threads,
 * one per stream, under the descriptor's lock; the pass itself blocks the
 * calling thread in a main loop of its own context until the end of the
 * media or an error.
 */
#include "media-descriptor-writer-internal.h"

#include "ranvik-monitor-factory.h"
#include "ranvik-monitor.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"

// Sends the GST_DEBUG_OBJECT, GST_INFO_OBJECT and GST_ERROR_OBJECT calls in this file to the
// writer's debug category.
#define GST_CAT_DEFAULT ranvik_media_descriptor_writer_debug

using ranvik::GRef;
using ranvik::Locker;

namespace {

// The period of the progress callback: 250 ms means about four calls per second while the pass's
// main loop runs.
constexpr guint kProgressIntervalMs = 250;

/* Called with the descriptor lock held. */
RanvikMediaStreamNode *
_stream_of_pad (RanvikMediaFileNode *file, GstPad *pad)
{
  // A linear scan. stream->pad is the pad _pad_added bound, which is the parser's source pad or
  // the decodebin pad itself, so it matches the pad the probe fires on. A pad that was never bound
  // gives nullptr.
  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
    if (stream->pad == pad)
      return stream;
  }
  return nullptr;
}

/* Called with the descriptor lock held. */
RanvikRecordedStream &
_recorded (RanvikMediaDescriptorWriter *writer, RanvikMediaStreamNode *stream)
{
  // try_emplace creates the entry the first time a stream is met in this pass. If the stream
  // already has frames, the count and last link are taken from that list. For example, with 3
  // frames already there, the next id is 3 and appends still go to the real tail.
  auto [it, added] = writer->priv->recorded.try_emplace (stream);
  if (added && stream->frames) {
    it->second.last_frame = g_list_last (stream->frames);
    it->second.n_frames = g_list_length (stream->frames);
  }
  return it->second;
}

/* Doubles always with a dot, whatever the locale. */
struct DoubleText {
  gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
  // g_ascii_formatd always writes '.' as the decimal mark. A rate of 1 gives "1.000000", so the
  // XML reads the same in any locale.
  explicit DoubleText (gdouble value) { g_ascii_formatd (buf, sizeof buf, "%f", value); }
};

void
_add_segment (RanvikMediaDescriptorWriter *writer, GstPad *pad, const GstSegment *segment)
{
  RanvikMediaFileNode *file = _writer_file (writer);
  Locker lock (&RANVIK_MEDIA_DESCRIPTOR (writer)->lock);

  RanvikMediaStreamNode *stream = _stream_of_pad (file, pad);
  if (!stream)
    return;

  auto *node = g_new0 (RanvikSegmentNode, 1);
  // next_frame_id is the id the next buffer of this stream will get, which ties the segment to the
  // frames after it. A segment that arrives after 10 frames gets next-frame-id 10.
  node->next_frame_id = _recorded (writer, stream).n_frames;
  // The copy is what ranvik_media_descriptor_writer_add_frame uses to turn a buffer's PTS into a
  // running time.
  gst_segment_copy_into (segment, &node->segment);
  DoubleText rate (segment->rate), applied_rate (segment->applied_rate);
  node->str_open = g_markup_printf_escaped ("<segment next-frame-id=\"%d\" flags=\"%d\" "
      "rate=\"%s\" applied-rate=\"%s\" format=\"%d\" base=\"%" G_GUINT64_FORMAT "\" offset=\"%"
      G_GUINT64_FORMAT "\" start=\"%" G_GUINT64_FORMAT "\" stop=\"%" G_GUINT64_FORMAT "\" time=\"%"
      G_GUINT64_FORMAT "\" position=\"%" G_GUINT64_FORMAT "\" duration=\"%" G_GUINT64_FORMAT
      "\"/>", node->next_frame_id, segment->flags, rate.buf, applied_rate.buf, segment->format,
      segment->base, segment->offset, segment->start, segment->stop, segment->time,
      segment->position, segment->duration);
  /* Front insertion; put back in arrival order at the end of the pass. */
  stream->segments = g_list_prepend (stream->segments, node);
}

// The probe sees buffers and downstream events. Only SEGMENT events are kept. It always returns
// GST_PAD_PROBE_OK, so data passes through unchanged.
GstPadProbeReturn
_record (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  auto *writer = RANVIK_MEDIA_DESCRIPTOR_WRITER (user_data);

  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    ranvik_media_descriptor_writer_add_frame (writer, pad, GST_PAD_PROBE_INFO_BUFFER (info));
  } else if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      _add_segment (writer, pad, segment);
    }
  }
  return GST_PAD_PROBE_OK;
}

/* A parser that takes and gives @caps, or nullptr. */
GstElement *
_make_parser (RanvikMediaDescriptorWriter *writer, GstCaps *caps)
{
  GST_DEBUG_OBJECT (writer, "Getting list of parsers for format %" GST_PTR_FORMAT, caps);
  // The first filter keeps factories whose source template can produce @caps, and the second keeps
  // those whose sink template can also accept them. With subsetonly FALSE an intersection is
  // enough. The first remaining factory in the order of priv->parsers is used.
  GList *producing = gst_element_factory_list_filter (writer->priv->parsers, caps, GST_PAD_SRC,
      FALSE);
  GList *both = gst_element_factory_list_filter (producing, caps, GST_PAD_SINK, FALSE);
  GstElement *parser = both
      ? gst_element_factory_create (GST_ELEMENT_FACTORY (both->data), nullptr) : nullptr;
  if (!parser)
    GST_DEBUG_OBJECT (writer, "Couldn't find any compatible parsers");
  gst_plugin_feature_list_free (both);
  gst_plugin_feature_list_free (producing);
  return parser;
}

/* uridecodebin exposed a stream (streaming thread). */
void
_pad_added (GstElement *decodebin, GstPad *pad, gpointer user_data)
{
  auto *writer = RANVIK_MEDIA_DESCRIPTOR_WRITER (user_data);
  RanvikMediaDescriptorWriterPrivate *priv = writer->priv;
  GstBin *bin = GST_BIN (priv->pipeline);

  // The caps can be null when the pad has not negotiated yet. In that case no parser is inserted
  // and the raw pad is recorded.
  auto caps = GRef<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  GstElement *parser = nullptr;
  if (caps && !(priv->flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER))
    parser = _make_parser (writer, caps.get ());

  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  if (!sink) {
    GST_ERROR_OBJECT (writer, "No fakesink element");
    return;
  }
  // The elements are added and linked before their states are synced, so they join the running
  // pipeline already connected. The sink is synced first so it is ready before the parser can
  // push.
  gst_bin_add (bin, sink);
  GstElement *first = sink;
  if (parser) {
    gst_bin_add (bin, parser);
    gst_element_link (parser, sink);
    first = parser;
  }
  gst_element_sync_state_with_parent (sink);
  if (parser)
    gst_element_sync_state_with_parent (parser);

  // With a parser, the parser's output is what gets recorded. Without one, the decodebin pad is
  // recorded and gets an extra reference, so both branches own exactly one reference.
  auto recorded_pad = parser ? GRef<GstPad>::adopt (gst_element_get_static_pad (parser, "src"))
                             : GRef<GstPad>::ref (pad);
  g_autofree gchar *stream_id = gst_pad_get_stream_id (pad);
  bool matched = false;
  {
    Locker lock (&RANVIK_MEDIA_DESCRIPTOR (writer)->lock);
    // A pad with no stream id skips the loop and is reported below. Streams that are already bound
    // are skipped, so a second pad carrying the same id stays unmatched.
    for (GList *l = _writer_file (writer)->streams; l && stream_id; l = l->next) {
      auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
      if (stream->pad || g_strcmp0 (stream->id, stream_id) != 0)
        continue;
      // The stream node keeps its own reference to the pad; recorded_pad drops the local one on
      // return.
      stream->pad = GST_PAD (gst_object_ref (recorded_pad.get ()));
      matched = true;
      break;
    }
  }

  if (matched) {
    // The probe is added outside the lock. Its user data is the writer with no destroy notify, so
    // the writer has to outlive the pipeline, which analyze_frames gets by clearing the pipeline
    // before it returns.
    gst_pad_add_probe (recorded_pad.get (), static_cast<GstPadProbeType> (
        GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), _record, writer,
        nullptr);
  } else {
    // An unmatched pad is still linked below, so its data flows unrecorded into its fakesink.
    g_autofree gchar *parent = gst_object_get_name (GST_OBJECT (decodebin));
    ranvik_report (RANVIK_REPORTER (writer), RANVIK_ISSUE_ID ("file-checking::no-stream-id"),
        "Got pad %s:%s where Discoverer found no stream ID", parent, GST_PAD_NAME (pad));
  }

  auto sinkpad = GRef<GstPad>::adopt (gst_element_get_static_pad (first, "sink"));
  // A link failure is only logged and does not end the pass.
  GstPadLinkReturn linked = gst_pad_link (pad, sinkpad.get ());
  if (linked != GST_PAD_LINK_OK)
    GST_ERROR_OBJECT (writer, "Could not link %" GST_PTR_FORMAT ": %s", pad,
        gst_pad_link_get_name (linked));
}

// Bundles what the bus watch and the progress timer need. It lives on the stack of analyze_frames,
// which is enough because _run removes both sources before returning.
struct Pass {
  RanvikMediaDescriptorWriter *writer;
  RanvikMediaDescriptorWriterProgress progress;
  gpointer user_data;
};

gboolean
_on_bus (GstBus *bus, GstMessage *message, gpointer user_data)
{
  auto *pass = static_cast<Pass *> (user_data);
  RanvikMediaDescriptorWriterPrivate *priv = pass->writer->priv;
  GstBin *pipeline = GST_BIN (priv->pipeline);

  switch (GST_MESSAGE_TYPE (message)) {
    case GST_MESSAGE_BUFFERING: {
      // The default of 100 stands if parsing leaves percent untouched. Below 100 the pipeline
      // pauses and at 100 it plays again.
      gint percent = 100;
      gst_message_parse_buffering (message, &percent);
      gst_element_set_state (priv->pipeline, percent < 100 ? GST_STATE_PAUSED : GST_STATE_PLAYING);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Child elements also post state changes; only the pipeline's own change is of interest.
      if (GST_MESSAGE_SRC (message) != GST_OBJECT (pipeline))
        break;
      GstState state;
      gst_message_parse_state_changed (message, nullptr, &state, nullptr);
      if (state == GST_STATE_PLAYING)
        GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS (pipeline, GST_DEBUG_GRAPH_SHOW_ALL,
            "ranvik-media-descriptor-writer.playing");
      break;
    }
    case GST_MESSAGE_ERROR: {
      g_autoptr (GError) error = nullptr;
      g_autofree gchar *debug = nullptr;
      gst_message_parse_error (message, &error, &debug);
      GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS (pipeline, GST_DEBUG_GRAPH_SHOW_ALL,
          "ranvik-media-check.error");
      GST_ERROR_OBJECT (pass->writer, "Error while analyzing frames: %s (%s)", error->message,
          debug ? debug : "");
      // Only the first error is kept for the final GError; later ones are only logged. Every error
      // ends the loop.
      if (!priv->pass_error)
        priv->pass_error = g_strdup (error->message);
      g_main_loop_quit (priv->loop);
      break;
    }
    case GST_MESSAGE_EOS:
      GST_INFO_OBJECT (pass->writer, "Got EOS!");
      g_main_loop_quit (priv->loop);
      break;
    default:
      break;
  }
  // The watch stays installed and is removed explicitly at the end of _run.
  return G_SOURCE_CONTINUE;
}

gboolean
_on_progress_tick (gpointer user_data)
{
  auto *pass = static_cast<Pass *> (user_data);
  GstElement *pipeline = pass->writer->priv->pipeline;
  // A failed query leaves -1, and the cast turns it into GST_CLOCK_TIME_NONE (all bits set). The
  // callback therefore gets "unknown" rather than a bogus time.
  gint64 position = -1, duration = -1;
  gst_element_query_position (pipeline, GST_FORMAT_TIME, &position);
  gst_element_query_duration (pipeline, GST_FORMAT_TIME, &duration);
  pass->progress (static_cast<GstClockTime> (position), static_cast<GstClockTime> (duration),
      pass->user_data);
  return G_SOURCE_CONTINUE;
}

/* Runs the pipeline until its end or an error. */
void
_run (Pass *pass, GstBus *bus, GMainContext *context)
{
  RanvikMediaDescriptorWriterPrivate *priv = pass->writer->priv;

  // The loop runs on the pass's own context. gst_bus_add_watch attaches to the thread-default
  // context that analyze_frames pushed, so bus and timer callbacks run only inside this loop.
  priv->loop = g_main_loop_new (context, FALSE);
  gst_bus_add_watch (bus, _on_bus, pass);
  GSource *ticker = nullptr;
  if (pass->progress) {
    ticker = g_timeout_source_new (kProgressIntervalMs);
    g_source_set_callback (ticker, _on_progress_tick, pass, nullptr);
    g_source_attach (ticker, context);
  }

  // If PLAYING fails straight away, the loop is never run, and the failure becomes the pass error
  // unless an error is already stored.
  if (gst_element_set_state (priv->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    ranvik_printf (nullptr, "Pipeline failed to go to PLAYING state\n");
    if (!priv->pass_error)
      priv->pass_error = g_strdup ("the pipeline failed to go to the PLAYING state");
  } else {
    g_main_loop_run (priv->loop);
  }

  // The pipeline is set to NULL before the sources are removed, so streaming threads have stopped
  // pushing before the caller reorders the recorded lists.
  gst_element_set_state (priv->pipeline, GST_STATE_NULL);
  if (ticker) {
    g_source_destroy (ticker);
    g_source_unref (ticker);
  }
  gst_bus_remove_watch (bus);
  g_clear_pointer (&priv->loop, g_main_loop_unref);
}

} // namespace

/**
 * ranvik_media_descriptor_writer_add_frame:
 * @pad: the pad @buf went through; it must be bound to a stream
 * @buf: the frame
 *
 * Records @buf as the next frame of the stream of @pad. Called from
 * streaming threads.
 *
 * Returns: %FALSE when no stream is bound to @pad.
 */
gboolean
ranvik_media_descriptor_writer_add_frame (RanvikMediaDescriptorWriter *writer, GstPad *pad,
    GstBuffer *buf)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_WRITER (writer), FALSE);
  g_return_val_if_fail (GST_IS_PAD (pad), FALSE);
  g_return_val_if_fail (GST_IS_BUFFER (buf), FALSE);
  RanvikMediaFileNode *file = _writer_file (writer);
  g_return_val_if_fail (file != nullptr, FALSE);

  Locker lock (&RANVIK_MEDIA_DESCRIPTOR (writer)->lock);
  // Recording even one frame marks the file as having frame data. skip_parsers records whether the
  // frames came without parsers.
  file->frame_detection = TRUE;
  file->skip_parsers = (writer->priv->flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER) != 0;

  RanvikMediaStreamNode *stream = _stream_of_pad (file, pad);
  // A pad that is not bound to a stream records nothing.
  if (!stream)
    return FALSE;
  RanvikRecordedStream &recorded = _recorded (writer, stream);

  auto *frame = g_new0 (RanvikMediaFrameNode, 1);
  // Ids are 0-based and per stream: the number of frames recorded before this one.
  frame->id = recorded.n_frames;
  GstMapInfo map;
  // A buffer that cannot be mapped still gets a checksum, the MD5 of no data, so every frame node
  // has one.
  if (gst_buffer_map (buf, &map, GST_MAP_READ)) {
    frame->checksum = g_compute_checksum_for_data (G_CHECKSUM_MD5, map.data, map.size);
    gst_buffer_unmap (buf, &map);
  } else {
    frame->checksum = g_compute_checksum_for_data (G_CHECKSUM_MD5, nullptr, 0);
  }
  frame->offset = GST_BUFFER_OFFSET (buf);
  frame->offset_end = GST_BUFFER_OFFSET_END (buf);
  frame->duration = GST_BUFFER_DURATION (buf);
  frame->pts = GST_BUFFER_PTS (buf);
  frame->dts = GST_BUFFER_DTS (buf);
  // A buffer without the DELTA_UNIT flag counts as a keyframe.
  frame->is_keyframe = !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);

  /* A buffer before any segment has no running time. */
  frame->running_time = GST_CLOCK_TIME_NONE;
  // Segments are prepended, so the head of the list is the latest one. Only TIME segments give a
  // running time; a PTS of GST_CLOCK_TIME_NONE or one outside the segment leaves it as none.
  if (stream->segments) {
    auto *last = static_cast<RanvikSegmentNode *> (stream->segments->data);
    if (last->segment.format == GST_FORMAT_TIME)
      frame->running_time = gst_segment_to_running_time (&last->segment, GST_FORMAT_TIME,
          frame->pts);
  }

  // Unset times and offsets print as the all-bits-set decimal value, which is what the parser
  // reads back as "unknown".
  frame->str_open = g_markup_printf_escaped (" <frame duration=\"%" G_GUINT64_FORMAT "\" id=\"%i\" "
      "is-keyframe=\"%s\" offset=\"%" G_GUINT64_FORMAT "\" offset-end=\"%" G_GUINT64_FORMAT "\" "
      "pts=\"%" G_GUINT64_FORMAT "\" dts=\"%" G_GUINT64_FORMAT "\" running-time=\"%"
      G_GUINT64_FORMAT "\" checksum=\"%s\"/>", frame->duration, static_cast<gint> (frame->id),
      frame->is_keyframe ? "true" : "false", frame->offset, frame->offset_end, frame->pts,
      frame->dts, frame->running_time, frame->checksum);

  // g_list_append walks from the link it is given, so starting at the tail costs nothing.
  if (recorded.last_frame) {
    /* Appending to the last link is constant-time; it returns that link. */
    recorded.last_frame = g_list_append (recorded.last_frame, frame)->next;
  } else {
    // This is the first frame of the stream, so the list is empty and the new head is also the
    // tail.
    stream->frames = g_list_append (stream->frames, frame);
    recorded.last_frame = stream->frames;
  }
  recorded.n_frames++;
  return TRUE;
}

bool
_ranvik_media_descriptor_writer_analyze_frames (RanvikMediaDescriptorWriter *writer,
    RanvikMediaDescriptorWriterProgress progress, gpointer user_data, GError **err)
{
  RanvikMediaDescriptorWriterPrivate *priv = writer->priv;
  RanvikMediaFileNode *file = _writer_file (writer);

  GstElement *decodebin = gst_element_factory_make ("uridecodebin", nullptr);
  if (!decodebin) {
    g_set_error (err, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "uridecodebin is not available");
    return false;
  }
  // ref_sink takes ownership of the floating pipeline; gst_clear_object at the end releases it.
  priv->pipeline = GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new ("frame-analysis")));
  g_object_set (decodebin, "uri", file->uri, nullptr);
  // Non-empty raw_caps become the decodebin's caps, so decoding stops at those formats and those
  // streams are recorded as coded. Empty caps keep uridecodebin's default.
  if (!gst_caps_is_empty (priv->raw_caps))
    g_object_set (decodebin, "caps", priv->raw_caps, nullptr);
  gst_bin_add (GST_BIN (priv->pipeline), decodebin);

  // Without a runner no monitor is made and the pass runs unchecked.
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (RANVIK_REPORTER (writer)));
  GRef<RanvikMonitor> monitor;
  if (runner) {
    monitor = GRef<RanvikMonitor>::adopt (ranvik_monitor_factory_create (
        GST_OBJECT (priv->pipeline), runner.get (), nullptr));
    /* The analysis is not a run the user watches: no position lines
     * among the description. */
    if (monitor)
      g_object_set (monitor.get (), "verbosity", RANVIK_VERBOSITY_NONE, nullptr);
    if (monitor && (priv->flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS))
      ranvik_reporter_set_handle_g_logs (RANVIK_REPORTER (monitor.get ()));
  }
  // The handler is connected before the pipeline starts, so no exposed pad can be missed.
  g_signal_connect (decodebin, "pad-added", G_CALLBACK (_pad_added), writer);

  Pass pass { writer, progress, user_data };
  // A private context pushed as thread default keeps the bus watch and timer away from the
  // caller's default context.
  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);
  auto bus = GRef<GstBus>::adopt (gst_element_get_bus (priv->pipeline));
  _run (&pass, bus.get (), context);
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);

  {
    Locker lock (&RANVIK_MEDIA_DESCRIPTOR (writer)->lock);
    for (GList *l = file->streams; l; l = l->next) {
      auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
      // Reversing the prepended segments restores their arrival order.
      stream->segments = g_list_reverse (stream->segments);
    }
  }
  // Purging the monitor's reports keeps issues from the analysis pipeline out of the runner's
  // results.
  gst_clear_object (&priv->pipeline);
  if (monitor)
    ranvik_reporter_purge_reports (RANVIK_REPORTER (monitor.get ()));

  // pass_error comes from either a bus error or a failed switch to PLAYING.
  if (priv->pass_error) {
    g_set_error (err, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
        "Could not read the frames of %s: %s", file->uri, priv->pass_error);
    return false;
  }
  return true;
}
