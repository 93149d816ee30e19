/* ranvik: the actions that feed a pipeline through an application source —
 * "appsrc-push", "appsrc-eos" and "appsink-forward-to-appsrc". A push
 * completes when its data reaches the pad downstream of the source, which
 * is told by wrapping that pad's chain function. */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <string>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

static const gchar *const CHAIN_DATA_KEY = "__ranvik_scenario_chain_data";

/* Feeds the counter fill mode; it goes on across every push of the process. */
static std::atomic<guint64> counter_fill_value{ 0 };

typedef GstFlowReturn (*ChainWrapperFunction) (GstPad *pad, GstObject *parent, GstBuffer *buffer,
    gpointer record);

/* Attached to the pad downstream of an application source the first time a
 * push targets it; lives as long as that pad. */
typedef struct {
  GstPadChainFunction wrapped_chain_func;
  gpointer wrapped_chain_data;
  GDestroyNotify wrapped_chain_notify;
  ChainWrapperFunction wrapper_function;
  gpointer wrapper_function_user_data;
  GMutex actions_lock;
  /* Pushes whose data has not reached the pad yet, oldest first, each with a
   * reference. */
  GList *actions;
} ChainWrapperFunctionData;

static void
_chain_wrapper_function_data_free (gpointer data)
{
  auto *record = static_cast<ChainWrapperFunctionData *> (data);
  g_list_free_full (record->actions, reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
  g_mutex_clear (&record->actions_lock);
  g_free (record);
}

/* Runs in the pad's streaming thread. */
static GstFlowReturn
appsrc_push_chain_wrapper (GstPad *pad, GstObject *parent, GstBuffer *buffer, gpointer data)
{
  auto *record = static_cast<ChainWrapperFunctionData *> (data);

  RanvikAction *action = nullptr;
  {
    Locker locker (&record->actions_lock);
    if (record->actions) {
      action = static_cast<RanvikAction *> (record->actions->data);
      record->actions = g_list_delete_link (record->actions, record->actions);
    }
  }
  if (!action)
    return record->wrapped_chain_func (pad, parent, buffer);

  /* The scenario may be gone (the record outlives it): the buffer still goes
   * through, and the stale push is dropped. */
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  if (!scenario) {
    ranvik_action_unref (action);
    return record->wrapped_chain_func (pad, parent, buffer);
  }

  GstFlowReturn ret = record->wrapped_chain_func (pad, parent, buffer);

  /* Keeps the scenario's end-of-stream handling out of the middle of the
   * completion. Not held across the chain function: a sink waiting there
   * for its preroll would hold it until the pipeline plays, and an error
   * handled on the scenario's context meanwhile would wait for it forever.
   * The end of stream of this pad cannot overtake the completion anyway: it
   * travels in this thread, after this buffer. */
  g_mutex_lock (&scenario->eos_handling_lock);
  ranvik_action_set_done (action);
  g_mutex_unlock (&scenario->eos_handling_lock);
  ranvik_action_unref (action);
  return ret;
}

static GstFlowReturn
_pad_chain_wrapper (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  auto *record = static_cast<ChainWrapperFunctionData *> (
      g_object_get_data (G_OBJECT (pad), CHAIN_DATA_KEY));
  return record->wrapper_function (pad, parent, buffer, record);
}

/* Queues @action on @peer's record, wrapping its chain function the first
 * time. Runs on the scenario's context. */
static void
_queue_push_on_peer (GstPad *peer, RanvikAction *action)
{
  ChainWrapperFunctionData *record;
  {
    ranvik::ObjectLocker locker (peer);
    record = static_cast<ChainWrapperFunctionData *> (
        g_object_get_data (G_OBJECT (peer), CHAIN_DATA_KEY));
    if (!record) {
      record = g_new0 (ChainWrapperFunctionData, 1);
      g_mutex_init (&record->actions_lock);
      record->wrapped_chain_func = GST_PAD_CHAINFUNC (peer);
      record->wrapper_function = appsrc_push_chain_wrapper;
      g_object_set_data_full (G_OBJECT (peer), CHAIN_DATA_KEY, record,
          _chain_wrapper_function_data_free);
    }
  }

  {
    Locker locker (&record->actions_lock);
    record->actions = g_list_append (record->actions, ranvik_action_ref (action));
  }

  if (GST_PAD_CHAINFUNC (peer) != _pad_chain_wrapper) {
    /* Someone else wrapped the pad since: go through their wrapper. */
    record->wrapped_chain_func = GST_PAD_CHAINFUNC (peer);
    /* The pad's own chain data stays where its chain function (possibly a
     * monitor's wrapper) looks for it. */
    gpointer chain_data = peer->chaindata;
    GDestroyNotify chain_notify = peer->chainnotify;
    peer->chainnotify = nullptr;
    gst_pad_set_chain_function_full (peer, _pad_chain_wrapper, chain_data, chain_notify);
  }
}

/* `offset` and `size` take anything that converts to an unsigned 64-bit
 * integer; other values are ignored. */
static gboolean
_structure_get_uint64_permissive (const GstStructure *structure, const gchar *field,
    guint64 *result)
{
  const GValue *value = gst_structure_get_value (structure, field);
  if (!value)
    return FALSE;
  if (G_VALUE_HOLDS_UINT64 (value)) {
    *result = g_value_get_uint64 (value);
    return TRUE;
  }
  if (!g_value_type_transformable (G_VALUE_TYPE (value), G_TYPE_UINT64))
    return FALSE;
  GValue converted = G_VALUE_INIT;
  g_value_init (&converted, G_TYPE_UINT64);
  const gboolean ok = g_value_transform (value, &converted);
  if (ok)
    *result = g_value_get_uint64 (&converted);
  g_value_unset (&converted);
  return ok;
}

/* Splits "sub-pipeline/name": the pipeline holding the element (transfer
 * full) and the element's name within it (pointing into @value). Returns
 * %NULL when a named sub-pipeline does not exist (@sub_name then names it). */
static GstElement *
_split_pipeline_and_name (RanvikScenario *scenario, const gchar *value, std::string &sub_name,
    const gchar **name)
{
  const gchar *slash = strchr (value, '/');
  if (!slash) {
    *name = value;
    sub_name.clear ();
    return ranvik_scenario_get_pipeline (scenario);
  }
  sub_name.assign (value, slash - value);
  *name = slash + 1;
  return ranvik_scenario_get_sub_pipeline (scenario, sub_name.c_str ());
}

static GstElement *
_find_in (GstElement *pipeline, const gchar *name)
{
  if (!pipeline)
    return nullptr;
  if (g_strcmp0 (GST_OBJECT_NAME (pipeline), name) == 0)
    return GST_ELEMENT (gst_object_ref (pipeline));
  return GST_IS_BIN (pipeline) ? gst_bin_get_by_name (GST_BIN (pipeline), name) : nullptr;
}

/* How long a push from an application sink waits for a sample: the sink's
 * pipeline may never produce one, and the scenario's context must not stay
 * blocked for good. */
static const GstClockTime PULL_SAMPLE_TIMEOUT = 10 * GST_SECOND;

/* Returns: (transfer full) (nullable): the sample pulled from `from-appsink`,
 * or %NULL after a report. */
static GstSample *
_pull_from_appsink (RanvikScenario *scenario, RanvikAction *action, const gchar *from_appsink)
{
  std::string sub_name;
  const gchar *sink_name;
  g_autoptr (GstElement) pipeline =
      _split_pipeline_and_name (scenario, from_appsink, sub_name, &sink_name);
  if (!pipeline) {
    if (!sub_name.empty ())
      _report_execution_error (scenario, action, "Could not find subpipeline `%s`",
          sub_name.c_str ());
    else
      _action_get_pipeline_or_report (scenario, action);
    return nullptr;
  }

  g_autoptr (GstElement) sink = _find_in (pipeline, sink_name);
  if (!sink || !GST_IS_APP_SINK (sink)) {
    _report_execution_error (scenario, action, "Couldn't find appsink %s in %" GST_PTR_FORMAT,
        sink_name, pipeline);
    return nullptr;
  }

  GstSample *sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink), PULL_SAMPLE_TIMEOUT);
  if (!sample)
    _report_execution_error (scenario, action, "Could not pull a sample from appsink %s",
        sink_name);
  return sample;
}

/* Returns: (transfer full) (nullable): the buffer of the file fill mode, or
 * %NULL after a report. */
static GstBuffer *
_read_file_buffer (RanvikScenario *scenario, RanvikAction *action, guint64 offset, guint64 size)
{
  const gchar *file_name = gst_structure_get_string (action->structure, "file-name");
  if (!file_name) {
    _report_execution_error (scenario, action, "Missing file-name property.");
    return nullptr;
  }

  g_autoptr (GFile) file = g_file_new_for_path (file_name);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GFileInputStream) stream = g_file_read (file, nullptr, &error);
  if (!stream) {
    _report_execution_error (scenario, action, "Could not open file for action. Error: %s",
        error->message);
    return nullptr;
  }

  if (offset != 0) {
    const gssize skipped = g_input_stream_skip (G_INPUT_STREAM (stream), offset, nullptr, &error);
    if (skipped < 0) {
      _report_execution_error (scenario, action, "Could not skip to offset. Error: %s",
          error->message);
      return nullptr;
    }
    if (static_cast<guint64> (skipped) != offset) {
      _report_execution_error (scenario, action,
          "Could not skip to offset, only skipped: %llu",
          static_cast<unsigned long long> (skipped));
      return nullptr;
    }
  }

  g_autoptr (GFileInfo) info = g_file_input_stream_query_info (stream,
      G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE, nullptr, &error);
  if (size == 0) {
    if (!info) {
      _report_execution_error (scenario, action, "Could not query file size. Error: %s",
          error->message);
      return nullptr;
    }
    size = static_cast<guint64> (g_file_info_get_size (info));
  }

  /* The memory is sized by what the file can give, not by a `size` that may
   * be anything: a short file ends in the short-read report below instead of
   * an allocation of the size asked for. */
  guint64 to_read = size;
  if (info && g_file_info_get_file_type (info) == G_FILE_TYPE_REGULAR) {
    const guint64 total = static_cast<guint64> (g_file_info_get_size (info));
    const guint64 available = total > offset ? total - offset : 0;
    to_read = MIN (to_read, available);
  }
  to_read = MIN (to_read, static_cast<guint64> (G_MAXSSIZE));

  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, to_read, nullptr);
  if (!buffer) {
    _report_execution_error (scenario, action, "Could not read input file. Error: %s",
        g_strerror (ENOMEM));
    return nullptr;
  }

  GstMapInfo map;
  gst_buffer_map (buffer, &map, GST_MAP_WRITE);
  const gssize read =
      to_read ? g_input_stream_read (G_INPUT_STREAM (stream), map.data, to_read, nullptr, &error)
              : 0;
  gst_buffer_unmap (buffer, &map);

  if (read < 0) {
    gst_buffer_unref (buffer);
    _report_execution_error (scenario, action, "Could not read input file. Error: %s",
        error->message);
    return nullptr;
  }
  if (static_cast<guint64> (read) != size) {
    gst_buffer_unref (buffer);
    _report_execution_error (scenario, action, "Could read enough data, only read: %llu",
        static_cast<unsigned long long> (read));
    return nullptr;
  }
  return buffer;
}

/* Returns: (transfer full) (nullable): the buffer `fill-mode` asks for, or
 * %NULL after a report. Bad modes stop the run. */
static GstBuffer *
_make_buffer (RanvikScenario *scenario, RanvikAction *action)
{
  guint64 offset = 0, size = 0;
  _structure_get_uint64_permissive (action->structure, "offset", &offset);
  _structure_get_uint64_permissive (action->structure, "size", &size);

  const gchar *fill_mode = gst_structure_get_string (action->structure, "fill-mode");
  if (!fill_mode || g_str_equal (fill_mode, "file"))
    return _read_file_buffer (scenario, action, offset, size);

  const bool nothing = g_str_equal (fill_mode, "nothing");
  const bool zero = g_str_equal (fill_mode, "zero");
  const bool counter = g_str_equal (fill_mode, "counter");
  if (!nothing && !zero && !counter)
    ranvik_error_structure (action, "Invalid value for 'fill-mode': '%s'", fill_mode);

  if (size == 0)
    size = 1000;
  if (counter && size < sizeof (guint64))
    ranvik_error_structure (action, "Can't fill with counter size > %u required",
        static_cast<guint> (sizeof (guint64)));

  GstBuffer *buffer = size <= static_cast<guint64> (G_MAXSSIZE)
      ? gst_buffer_new_allocate (nullptr, size, nullptr) : nullptr;
  if (!buffer) {
    _report_execution_error (scenario, action, "Could not allocate a buffer of %"
        G_GUINT64_FORMAT " bytes", size);
    return nullptr;
  }
  if (nothing)
    return buffer;

  GstMapInfo map;
  gst_buffer_map (buffer, &map, GST_MAP_WRITE);
  if (zero) {
    memset (map.data, 0, map.size);
  } else {
    for (gsize i = 0; i + sizeof (guint64) <= map.size; i += sizeof (guint64)) {
      const guint64 value = counter_fill_value.fetch_add (1);
      memcpy (map.data + i, &value, sizeof value);
    }
  }
  gst_buffer_unmap (buffer, &map);
  return buffer;
}

/* Attaches the `segment` of the action to @sample. Returns FALSE after a
 * report. */
static gboolean
_set_sample_segment (RanvikScenario *scenario, RanvikAction *action, GstElement *source,
    GstSample *sample)
{
  const GValue *value = gst_structure_get_value (action->structure, "segment");
  if (!value)
    return TRUE;
  if (!GST_VALUE_HOLDS_STRUCTURE (value)) {
    _report_execution_error (scenario, action,
        "Segment field not in right format (expected GstStructure).");
    return FALSE;
  }
  auto *fields = const_cast<GstStructure *> (gst_value_get_structure (value));

  GstFormat format = GST_FORMAT_UNDEFINED;
  gint format_value;
  guint format_from_text;
  if (gst_structure_get_enum (fields, "format", GST_TYPE_FORMAT, &format_value))
    format = static_cast<GstFormat> (format_value);
  else if (gst_structure_get_string (fields, "format")
      && ranvik_utils_enum_from_str (GST_TYPE_FORMAT,
          gst_structure_get_string (fields, "format"), &format_from_text))
    format = static_cast<GstFormat> (format_from_text);
  else
    g_object_get (source, "format", &format, nullptr);

  GstSegment segment;
  gst_segment_init (&segment, format);
  struct {
    const gchar *name;
    guint64 *field;
  } const times[] = {
    { "base", &segment.base }, { "offset", &segment.offset }, { "time", &segment.time },
    { "position", &segment.position }, { "duration", &segment.duration },
    { "start", &segment.start }, { "stop", &segment.stop },
  };
  for (const auto &t : times) {
    GstClockTime time;
    if (gst_structure_has_field (fields, t.name)
        && ranvik_utils_get_clocktime (fields, t.name, &time))
      *t.field = time;
  }
  gst_structure_get_double (fields, "rate", &segment.rate);

  gst_sample_set_segment (sample, &segment);
  return TRUE;
}

/* Returns: (transfer full) (nullable): the sample built from the action's
 * fill, caps, segment and time fields, or %NULL after a report. */
static GstSample *
_make_sample (RanvikScenario *scenario, RanvikAction *action, GstElement *source)
{
  auto buffer = GRef<GstBuffer>::adopt (_make_buffer (scenario, action));
  if (!buffer)
    return nullptr;

  GstClockTime time;
  if (ranvik_action_get_clocktime (scenario, action, "pts", &time))
    GST_BUFFER_PTS (buffer.get ()) = time;
  if (ranvik_action_get_clocktime (scenario, action, "dts", &time))
    GST_BUFFER_DTS (buffer.get ()) = time;
  if (ranvik_action_get_clocktime (scenario, action, "duration", &time))
    GST_BUFFER_DURATION (buffer.get ()) = time;

  GRef<GstCaps> caps;
  if (const GValue *value = gst_structure_get_value (action->structure, "caps")) {
    if (G_VALUE_HOLDS_STRING (value)) {
      caps = GRef<GstCaps>::adopt (gst_caps_from_string (g_value_get_string (value)));
      if (!caps) {
        _report_execution_error (scenario, action, "Invalid caps string: %s",
            g_value_get_string (value));
        return nullptr;
      }
    } else {
      const GstCaps *given = GST_VALUE_HOLDS_CAPS (value) ? gst_value_get_caps (value) : nullptr;
      if (!given) {
        _report_execution_error (scenario, action, "Could not get caps value");
        return nullptr;
      }
      caps = GRef<GstCaps>::adopt (gst_caps_copy (given));
    }
  }

  auto sample = GRef<GstSample>::adopt (gst_sample_new (buffer.get (), caps.get (), nullptr,
      nullptr));
  if (!_set_sample_segment (scenario, action, source, sample.get ()))
    return nullptr;
  return sample.release ();
}

/* An application source told to block stops the thread that pushes into it
 * while its queue is full. That thread is the scenario's: nothing could ever
 * drain the queue or change the state again. */
static bool
_appsrc_would_block (GstElement *source)
{
  GstAppSrc *appsrc = GST_APP_SRC (source);
  gboolean block = FALSE;
  g_object_get (source, "block", &block, nullptr);
  if (!block)
    return false;

  const guint64 max_bytes = gst_app_src_get_max_bytes (appsrc);
  if (max_bytes && gst_app_src_get_current_level_bytes (appsrc) >= max_bytes)
    return true;
  const guint64 max_buffers = gst_app_src_get_max_buffers (appsrc);
  if (max_buffers && gst_app_src_get_current_level_buffers (appsrc) >= max_buffers)
    return true;
  const GstClockTime max_time = gst_app_src_get_max_time (appsrc);
  return max_time && gst_app_src_get_current_level_time (appsrc) >= max_time;
}

RanvikActionReturn
_execute_appsrc_push (RanvikScenario *scenario, RanvikAction *action)
{
  const GstState target_state = ranvik_scenario_get_target_state (scenario);

  g_autoptr (GstElement) source = _get_target_element (scenario, action);
  if (!source)
    return _report_execution_error (scenario, action, "No element found.");
  /* Anything else has neither the signal nor, maybe, the pad. */
  if (!GST_IS_APP_SRC (source))
    return _report_execution_error (scenario, action, "push-buffer signal failed in action.");

  GRef<GstSample> sample;
  if (const gchar *from_appsink = gst_structure_get_string (action->structure, "from-appsink"))
    sample = GRef<GstSample>::adopt (_pull_from_appsink (scenario, action, from_appsink));
  else
    sample = GRef<GstSample>::adopt (_make_sample (scenario, action, source));
  if (!sample)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  auto pad = GRef<GstPad>::adopt (gst_element_get_static_pad (source, "src"));
  auto peer = GRef<GstPad>::adopt (pad ? gst_pad_get_peer (pad.get ()) : nullptr);
  if (!peer)
    return _report_execution_error (scenario, action, "Action failed, pad not linked");

  if (_appsrc_would_block (source))
    return _report_execution_error (scenario, action,
        "%s is blocking and its queue is full: pushing would never return",
        GST_OBJECT_NAME (source));

  _queue_push_on_peer (peer.get (), action);

  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name (source, "push-sample", sample.get (), &flow);
  if (flow != GST_FLOW_OK) {
    /* Nothing of this push will reach the pad: it must not complete on the
     * next buffer. */
    auto *record = static_cast<ChainWrapperFunctionData *> (
        g_object_get_data (G_OBJECT (peer.get ()), CHAIN_DATA_KEY));
    bool removed = false;
    {
      Locker locker (&record->actions_lock);
      if (GList *link = g_list_find (record->actions, action)) {
        record->actions = g_list_delete_link (record->actions, link);
        removed = true;
      }
    }
    if (removed)
      ranvik_action_unref (action);
    return _report_execution_error (scenario, action, "push-buffer signal failed in action.");
  }

  if (target_state < GST_STATE_PAUSED) {
    /* Not with the action as source: that one prints only the action itself. */
    ranvik_printf (nullptr, "Pipeline is not ready to push buffers, interlacing appsrc-push "
        "action...\n");
    return RANVIK_EXECUTE_ACTION_NON_BLOCKING;
  }
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

RanvikActionReturn
_execute_appsrc_eos (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GstElement) source = _get_target_element (scenario, action);
  if (!source) {
    g_autofree gchar *text = gst_structure_to_string (action->structure);
    return _report_execution_error (scenario, action, "No element found for action: %s", text);
  }

  GstFlowReturn flow = GST_FLOW_ERROR;
  if (GST_IS_APP_SRC (source))
    g_signal_emit_by_name (source, "end-of-stream", &flow);
  if (flow != GST_FLOW_OK) {
    g_autofree gchar *text = gst_structure_to_string (action->structure);
    return _report_execution_error (scenario, action,
        "Failed to emit end-of-stream signal for action: %s", text);
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

/* Forwarding callbacks: they run in the sink's streaming thread and hold a
 * reference on the source. */
typedef struct {
  GstElement *source;
  gboolean forward_eos;
} ForwardData;

static void
_forward_data_free (gpointer data)
{
  auto *forward = static_cast<ForwardData *> (data);
  gst_object_unref (forward->source);
  g_free (forward);
}

static GstFlowReturn
_forward_new_sample (GstAppSink *sink, gpointer data)
{
  auto *forward = static_cast<ForwardData *> (data);
  GstSample *sample = gst_app_sink_pull_sample (sink);
  if (!sample)
    return GST_FLOW_ERROR;
  GstFlowReturn ret = gst_app_src_push_sample (GST_APP_SRC (forward->source), sample);
  gst_sample_unref (sample);
  return ret;
}

static void
_forward_eos (GstAppSink *sink, gpointer data)
{
  (void) sink;
  auto *forward = static_cast<ForwardData *> (data);
  if (forward->forward_eos)
    gst_app_src_end_of_stream (GST_APP_SRC (forward->source));
}

RanvikActionReturn
_execute_forward_appsink_to_appsrc (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *sink_value = gst_structure_get_string (action->structure, "sink");
  const gchar *src_value = gst_structure_get_string (action->structure, "src");
  if (!sink_value || !src_value)
    return _report_execution_error (scenario, action,
        "Could not find appsink '%s' (%" GST_PTR_FORMAT ") in %" GST_PTR_FORMAT,
        sink_value ? sink_value : "(null)", nullptr, nullptr);

  std::string sink_sub, src_sub;
  const gchar *sink_name, *src_name;
  g_autoptr (GstElement) sink_pipeline =
      _split_pipeline_and_name (scenario, sink_value, sink_sub, &sink_name);
  if (!sink_pipeline && !sink_sub.empty ())
    return _report_execution_error (scenario, action, "Could not find subpipeline `%s`",
        sink_sub.c_str ());
  g_autoptr (GstElement) src_pipeline =
      _split_pipeline_and_name (scenario, src_value, src_sub, &src_name);
  if (!src_pipeline && !src_sub.empty () && sink_sub.empty ())
    return _report_execution_error (scenario, action, "Could not find subpipeline `%s`",
        src_sub.c_str ());

  g_autoptr (GstElement) sink = _find_in (sink_pipeline, sink_name);
  if (!sink || !GST_IS_APP_SINK (sink))
    return _report_execution_error (scenario, action,
        "Could not find appsink '%s' (%" GST_PTR_FORMAT ") in %" GST_PTR_FORMAT, sink_value,
        sink, sink_pipeline);

  g_autoptr (GstElement) source = _find_in (src_pipeline, src_name);
  if (!source || !GST_IS_APP_SRC (source))
    return _report_execution_error (scenario, action,
        "Could not find appsrc '%s' (%" GST_PTR_FORMAT ") in %" GST_PTR_FORMAT, src_value,
        source, src_pipeline);

  gboolean forward_eos = TRUE;
  gst_structure_get_boolean (action->structure, "forward-eos", &forward_eos);

  auto *forward = g_new0 (ForwardData, 1);
  forward->source = GST_ELEMENT (gst_object_ref (source));
  forward->forward_eos = forward_eos;

  GstAppSinkCallbacks callbacks = {};
  callbacks.eos = _forward_eos;
  callbacks.new_sample = _forward_new_sample;
  gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, forward, _forward_data_free);
  return RANVIK_EXECUTE_ACTION_OK;
}
