/* ranvik: the monitor of the data flow through one pad.
 *
 * The pad monitor replaces the pad's chain, event, query, activation and
 * get-range functions with wrappers; what a source pad pushes is checked by
 * the wrappers of the monitored sink pad it is linked to, or else by a
 * probe (see "Source pads" below). The wrappers run the checks (the
 * pad-checks-*.cpp files) around a call to the pad's own function with the
 * very data they were given: nothing the element sees is changed. The pad
 * keeps its own function data; only the function pointer is swapped, so an
 * element that sets its functions again later simply replaces the wrapper.
 */
#include "ranvik-pad-monitor.h"

#include <atomic>

#include "ranvik.h"
#include "ranvik-monitor-private.h"
#include "ranvik-pad-monitor-private.h"
#include "ranvik-private.h"

using ranvik::GRef;
using ranvik::Locker;
using ranvik::PadMonitorLocker;

GST_DEBUG_CATEGORY_STATIC (ranvik_pad_monitor_debug);
#define GST_CAT_DEFAULT ranvik_pad_monitor_debug

static void ranvik_pad_monitor_reporter_init (RanvikReporterInterface *iface);

G_DEFINE_TYPE_WITH_CODE (RanvikPadMonitor, ranvik_pad_monitor, RANVIK_TYPE_MONITOR,
    G_ADD_PRIVATE (RanvikPadMonitor)
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, ranvik_pad_monitor_reporter_init)
    GST_DEBUG_CATEGORY_INIT (ranvik_pad_monitor_debug, "ranvikpadmonitor", 0,
        "Ranvik pad monitor"))

static RanvikReporterInterface *parent_reporter_iface = nullptr;

RanvikPadMonitorPrivate *
_ranvik_pad_monitor_get_private (RanvikPadMonitor *monitor)
{
  return static_cast<RanvikPadMonitorPrivate *> (ranvik_pad_monitor_get_instance_private (monitor));
}

void
ranvik::PadMonitorLocker::warn_no_parent ()
{
  GST_WARNING_OBJECT (monitor_, "No parent found, can't lock");
}

/* The wrappers' way back to their monitor. Plain casts: this runs for every
 * buffer and the type is known. */
static inline RanvikPadMonitor *
_monitor_of (GstPad *pad)
{
  static GQuark quark = _ranvik_get_monitor_quark ();
  return static_cast<RanvikPadMonitor *> (g_object_get_qdata (reinterpret_cast<GObject *> (pad),
      quark));
}

static inline RanvikMonitor *
_base (RanvikPadMonitor *monitor)
{
  return reinterpret_cast<RanvikMonitor *> (monitor);
}

static inline RanvikPadMonitor *
_load (RanvikPadMonitor *&field)
{
  return std::atomic_ref<RanvikPadMonitor *> (field).load (std::memory_order_acquire);
}

static inline void
_store (RanvikPadMonitor *&field, RanvikPadMonitor *value)
{
  std::atomic_ref<RanvikPadMonitor *> (field).store (value, std::memory_order_release);
}

/* Whether the source pad @monitor watches is checked by its peer's wrappers. */
static inline bool
_peer_checks (RanvikPadMonitor *monitor)
{
  return std::atomic_ref<gboolean> (monitor->peer_checks).load (std::memory_order_acquire);
}

static void _take_over (GstPad *pad);

/* The upstream source pad whose checks sink pad @pad's wrappers run now,
 * if any. A source pad paired with @pad keeps its probe until data flows
 * with no probe of anyone else on it: then its checks move here. A probe
 * of someone else (decodebin3 drops events with probes on the pads it
 * links) sends them back to the source pad's own probe, which must see
 * the data before such probes do and so stays when it was there first. */
static inline RanvikPadMonitor *
_checking_for (RanvikPadMonitor *monitor, GstPad *pad)
{
  RanvikPadMonitor *upstream = _load (monitor->upstream);
  if (G_LIKELY (!upstream))
    return nullptr;
  GstPad *src = GST_PAD_PEER (pad);
  bool checking = _peer_checks (upstream);
  /* Ours alone before taking over; none at all after. */
  if (G_UNLIKELY (src && (checking ? src->num_probes != 0 : src->num_probes == 1)))
    _take_over (pad);
  return checking ? upstream : nullptr;
}

/* The buffer checks read and write the pad's own state, except on decoders
 * and encoders, whose source pads compare each buffer with what their sink
 * pads received, and the first timed buffer after serialized events,
 * which sets their deadline on the other pads (a second monitor lock,
 * taken under the element monitor's, as the locking order wants). Elsewhere they need the pad monitor's own
 * mutex only: whatever else touches that state holds it too, and a holder
 * of it alone takes no other lock, so it can wait for no one holding the
 * element monitor's. */
static inline bool
_buffer_checks_own_only (RanvikPadMonitor *monitor)
{
  auto *parent = reinterpret_cast<RanvikElementMonitor *> (_base (monitor)->parent);
  return parent && !parent->is_decoder && !parent->is_encoder;
}

/* ---------------------------------------------------------------------- */
/* State                                                                   */

static void
_serialized_event_data_free (gpointer data)
{
  auto *event_data = static_cast<SerializedEventData *> (data);
  gst_event_unref (event_data->event);
  g_free (event_data);
}

static void
_event_list_free (GList **list)
{
  g_list_free_full (std::exchange (*list, nullptr), (GDestroyNotify) gst_event_unref);
}

/* Caps are sticky and survive a flush: GStreamer does not send them again
 * after flush-stop, so what the pad knows of them is kept (reset drops it). */
void
ranvik_pad_monitor_flush (RanvikPadMonitor *monitor)
{
  monitor->has_segment = FALSE;
  monitor->is_eos = FALSE;
  monitor->first_buffer = TRUE;
  monitor->pending_buffer_discont = TRUE;
  gst_event_replace (&monitor->expected_segment, nullptr);
  if (monitor->serialized_events->len)
    g_ptr_array_remove_range (monitor->serialized_events, 0, monitor->serialized_events->len);
  _event_list_free (&monitor->expired_events);
  gst_segment_init (&monitor->segment, GST_FORMAT_BYTES);
  monitor->current_timestamp = GST_CLOCK_TIME_NONE;
  monitor->current_duration = GST_CLOCK_TIME_NONE;
  monitor->timestamp_range_start = GST_CLOCK_TIME_NONE;
  monitor->timestamp_range_end = GST_CLOCK_TIME_NONE;
}

void
ranvik_pad_monitor_reset (RanvikPadMonitor *monitor)
{
  ranvik_pad_monitor_flush (monitor);

  gst_caps_replace (&monitor->last_caps, nullptr);
  monitor->caps_is_audio = FALSE;
  monitor->caps_is_video = FALSE;
  monitor->caps_is_raw = FALSE;
  monitor->pending_flush_stop = FALSE;
  monitor->pending_newsegment_seqnum = 0;
  monitor->pending_eos_seqnum = 0;

  if (monitor->pending_setcaps_fields)
    gst_structure_free (monitor->pending_setcaps_fields);
  monitor->pending_setcaps_fields = gst_structure_new_empty ("pending-fields");

  g_list_free_full (std::exchange (monitor->seeks, nullptr), g_free);
  monitor->current_seek = nullptr;

  gst_segment_init (&monitor->segment, GST_FORMAT_BYTES);

  monitor->buffers_pushed = 0;
  monitor->last_buffers_pushed = 0;
  monitor->min_buf_freq = 0;
  monitor->min_buf_freq_start = GST_CLOCK_TIME_NONE;
  monitor->min_buf_freq_interval_ts = GST_CLOCK_TIME_NONE;
  monitor->min_buf_freq_first_buffer_ts = GST_CLOCK_TIME_NONE;

  ranvik_pad_monitor_checks_reset (monitor);
}

static RanvikPadSeekData *
_seek_data_new (GstEvent *event)
{
  auto *data = g_new0 (RanvikPadSeekData, 1);
  data->seqnum = gst_event_get_seqnum (event);
  gst_event_parse_seek (event, &data->rate, &data->format, &data->flags, &data->start_type,
      &data->start, &data->stop_type, &data->stop);
  return data;
}

/* ---------------------------------------------------------------------- */
/* Pad walking                                                             */

/* Proxy chains are short; the bound only protects against a pathological
 * loop of ghost pads. */
static constexpr int kMaxProxyHops = 64;

GstPad *
ranvik_pad_monitor_get_actual_downstream_pad (GstPad *peer)
{
  if (!peer)
    return nullptr;

  GstPad *pad = GST_PAD (gst_object_ref (peer));
  for (int hops = 0; pad && GST_IS_PROXY_PAD (pad) && hops < kMaxProxyHops; hops++) {
    GstPad *next;
    if (GST_PAD_IS_SINK (pad)) {
      if (GST_IS_GHOST_PAD (pad))
        next = gst_ghost_pad_get_target (GST_GHOST_PAD (pad));
      else
        next = GST_PAD (gst_proxy_pad_get_internal (GST_PROXY_PAD (pad)));
    } else {
      next = gst_pad_get_peer (pad);
    }
    if (!next)
      GST_ERROR_OBJECT (pad, "Does not have a target yet");
    gst_object_unref (pad);
    pad = next;
  }
  return pad;
}

GstPad *
ranvik_pad_monitor_get_actual_upstream_pad (GstPad *peer)
{
  if (!peer)
    return nullptr;

  GstPad *pad = GST_PAD (gst_object_ref (peer));
  for (int hops = 0; pad && GST_IS_PROXY_PAD (pad) && hops < kMaxProxyHops; hops++) {
    GstPad *next;
    if (GST_IS_GHOST_PAD (pad)) {
      next = gst_ghost_pad_get_target (GST_GHOST_PAD (pad));
    } else {
      /* The internal pad of a ghost pad: continue upstream of the ghost. */
      g_autoptr (GstProxyPad) ghost = gst_proxy_pad_get_internal (GST_PROXY_PAD (pad));
      next = ghost ? gst_pad_get_peer (GST_PAD (ghost)) : nullptr;
    }
    if (!next)
      GST_ERROR_OBJECT (pad, "Does not have a target yet");
    gst_object_unref (pad);
    pad = next;
  }
  return pad;
}

/* ---------------------------------------------------------------------- */
/* Reporter interface                                                      */

/* Makes the report of the same issue on @pad's monitor (or its own master)
 * the master of @report. */
static gboolean
_set_master_from (RanvikReport *report, GstPad *pad)
{
  if (!pad)
    return FALSE;

  RanvikMonitor *other = ranvik_get_monitor (G_OBJECT (pad));
  if (!other)
    return FALSE;

  RanvikReport *master = ranvik_reporter_get_report (RANVIK_REPORTER (other),
      report->issue->issue_id);
  if (!master)
    return FALSE;
  if (master->master_report)
    master = master->master_report;

  return ranvik_report_set_master_report (report, master);
}

static RanvikInterceptionReturn
_intercept_report (RanvikReporter *reporter, RanvikReport *report)
{
  auto *monitor = RANVIK_PAD_MONITOR (reporter);
  RanvikReportingDetails level = ranvik_reporter_get_reporting_level (reporter);

  parent_reporter_iface->intercept_report (reporter, report);

  if (level != RANVIK_SHOW_UNKNOWN) {
    ranvik_report_set_reporting_level (report, level);
    return level == RANVIK_SHOW_NONE ? RANVIK_REPORTER_DROP : RANVIK_REPORTER_REPORT;
  }

  /* A report already raised upstream on the same issue is the cause: this
   * one becomes its shadow instead of being posted again. */
  gboolean chained = FALSE;
  auto pad = GRef<GstObject>::adopt (ranvik_monitor_get_target (_base (monitor)));
  if (pad && GST_PAD_IS_SINK (GST_PAD (pad.get ()))) {
    g_autoptr (GstPad) peer = gst_pad_get_peer (GST_PAD (pad.get ()));
    g_autoptr (GstPad) upstream = ranvik_pad_monitor_get_actual_upstream_pad (peer);
    chained = _set_master_from (report, upstream);
  } else if (pad) {
    ranvik::foreach_other_pad (GST_PAD (pad.get ()), [&] (GstPad *other) {
      if (chained)
        return;
      g_autoptr (GstPad) actual = ranvik_pad_monitor_get_actual_downstream_pad (other);
      chained = _set_master_from (report, actual);
    });
  }

  ranvik_report_set_reporting_level (report, RANVIK_SHOW_UNKNOWN);
  return chained ? RANVIK_REPORTER_KEEP : RANVIK_REPORTER_REPORT;
}

static void
ranvik_pad_monitor_reporter_init (RanvikReporterInterface *iface)
{
  parent_reporter_iface = static_cast<RanvikReporterInterface *> (g_type_interface_peek_parent (iface));
  iface->intercept_report = _intercept_report;
}

/* ---------------------------------------------------------------------- */
/* Wrappers                                                                */

/* A wrapper can only find no monitor when the monitor went away while the
 * pad lives on: its dispose put the pad's own functions back, so call
 * whatever the pad holds now unless that is still a wrapper. */
static GstFlowReturn
_chain_unmonitored (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  GstPadChainFunction func = GST_PAD_CHAINFUNC (pad);
  if (func && func != ranvik_pad_monitor_chain_func)
    return func (pad, parent, buffer);
  gst_buffer_unref (buffer);
  return GST_FLOW_NOT_SUPPORTED;
}

/**
 * ranvik_pad_monitor_chain_func: (skip)
 *
 * Streaming thread of the sink pad.
 */
GstFlowReturn
ranvik_pad_monitor_chain_func (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  RanvikPadMonitor *monitor = _monitor_of (pad);
  if (G_UNLIKELY (!monitor))
    return _chain_unmonitored (pad, parent, buffer);

  /* What the source pad's probe would check, had it one (see _relink). */
  if (RanvikPadMonitor *upstream = _checking_for (monitor, pad)) {
    {
      PadMonitorLocker locker (upstream, _buffer_checks_own_only (upstream));
      ranvik_pad_monitor_check_probe_buffer (upstream, buffer, FALSE);
    }
    ranvik::overrides_buffer_probe (_base (upstream), buffer);
  }

  {
    bool settles = _ranvik_pad_monitor_get_private (monitor)->deadlines_await_input.load (
        std::memory_order_relaxed) && GST_BUFFER_PTS_IS_VALID (buffer);
    PadMonitorLocker locker (monitor, !settles && _buffer_checks_own_only (monitor));
    ranvik_pad_monitor_check_chain_buffer (monitor, buffer);
    if (G_UNLIKELY (settles))
      ranvik_pad_monitor_settle_deadlines (monitor, buffer);
  }

  ranvik::overrides_buffer (_base (monitor), buffer);

  GstFlowReturn ret = monitor->chain_func (pad, parent, buffer);

  ranvik_pad_monitor_check_chain_flow_return (monitor, ret);
  return ret;
}

/* Runs the downstream event checks around the pad's own handler (sink
 * pads, @handle TRUE) or on their own (the source pad probe). @locker holds
 * the parent and own locks on entry and on return; they are released while
 * the overrides and the handler run. */
static GstFlowReturn
_downstream_event_check (RanvikPadMonitor *monitor, GstPad *pad, GstObject *parent,
    GstEvent *event, gboolean handle, PadMonitorLocker &locker, bool resent)
{
  if (!resent)
    ranvik_pad_monitor_check_event_before (monitor, parent, event);

  locker.unlock ();

  if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps (event, &caps);
    ranvik::overrides_setcaps (_base (monitor), caps);
  }
  ranvik::overrides_event (_base (monitor), event);

  GstFlowReturn ret = GST_FLOW_OK;
  if (handle) {
    /* Kept for the checks after handling; the handler consumes its own. */
    gst_event_ref (event);
    if (monitor->event_full_func)
      ret = monitor->event_full_func (pad, parent, event);
    else if (monitor->event_func)
      ret = monitor->event_func (pad, parent, event) ? GST_FLOW_OK : GST_FLOW_ERROR;
    else {
      gst_event_unref (event);
      ret = GST_FLOW_NOT_SUPPORTED;
    }
  }

  locker.lock ();

  if (!resent)
    ranvik_pad_monitor_check_event_after (monitor, parent, event, ret);

  if (handle)
    gst_event_unref (event);
  return ret;
}

/* A downstream event a source pad pushes, before it goes to the peer. */
static void
_check_pushed_event (RanvikPadMonitor *monitor, GstPad *pad, GstEvent *event)
{
  PadMonitorLocker locker (monitor);
  bool resent = ranvik_pad_monitor_sticky_event_resent (monitor, event);
  if (!resent && (static_cast<guint> (GST_EVENT_TYPE (event)) & GST_EVENT_TYPE_SERIALIZED))
    ranvik_pad_monitor_check_pushed_serialized_event (monitor, event);
  _downstream_event_check (monitor, pad, nullptr, event, FALSE, locker, resent);
}

/* Whether @event, arriving at the sink pad linked to @src, is one that @src
 * pushed rather than one sent to the sink pad directly (bins such as
 * decodebin3 send end of stream to their queues that way). What a pad
 * pushes that is sticky is stored on it first; a flush-start it pushes has
 * set it flushing. Other events cannot tell: they are taken as pushed. */
static bool
_pushed_by (GstPad *src, GstEvent *event)
{
  GstEventType type = GST_EVENT_TYPE (event);
  if (type == GST_EVENT_FLUSH_START)
    return GST_PAD_IS_FLUSHING (src);
  if (type == GST_EVENT_FLUSH_STOP || !(static_cast<guint> (type) & GST_EVENT_TYPE_STICKY))
    return true;

  std::pair<GstEvent *, bool> search { event, false };
  gst_pad_sticky_events_foreach (src, [] (GstPad *, GstEvent **stored, gpointer data) -> gboolean {
    auto *s = static_cast<std::pair<GstEvent *, bool> *> (data);
    s->second = *stored == s->first;
    return !s->second;
  }, &search);
  return search.second;
}

/* The sink pad @pad's event wrapper, for the source pad attached to it. */
static void
_check_event_from_upstream (RanvikPadMonitor *upstream, GstPad *pad, GstEvent *event)
{
  if (!(static_cast<guint> (GST_EVENT_TYPE (event)) & GST_EVENT_TYPE_DOWNSTREAM))
    return;
  g_autoptr (GstPad) src = gst_pad_get_peer (pad);
  if (src && _monitor_of (src) == upstream && _pushed_by (src, event))
    _check_pushed_event (upstream, src, event);
}

static GstFlowReturn
_event_unmonitored (GstPad *pad, GstObject *parent, GstEvent *event)
{
  if (GstPadEventFullFunction full = GST_PAD_EVENTFULLFUNC (pad);
      full && full != ranvik_pad_monitor_sink_event_full_func)
    return full (pad, parent, event);

  GstPadEventFunction func = GST_PAD_EVENTFUNC (pad);
  if (func && func != ranvik_pad_monitor_sink_event_func && func != ranvik_pad_monitor_src_event_func)
    return func (pad, parent, event) ? GST_FLOW_OK : GST_FLOW_ERROR;

  gst_event_unref (event);
  return GST_FLOW_NOT_SUPPORTED;
}

/**
 * ranvik_pad_monitor_sink_event_full_func: (skip)
 *
 * Streaming thread of the sink pad for serialized events, any thread for
 * the others (flush-start).
 */
GstFlowReturn
ranvik_pad_monitor_sink_event_full_func (GstPad *pad, GstObject *parent, GstEvent *event)
{
  RanvikPadMonitor *monitor = _monitor_of (pad);
  if (G_UNLIKELY (!monitor))
    return _event_unmonitored (pad, parent, event);

  if (RanvikPadMonitor *upstream = _checking_for (monitor, pad))
    _check_event_from_upstream (upstream, pad, event);

  PadMonitorLocker locker (monitor);

  bool resent = ranvik_pad_monitor_sticky_event_resent (monitor, event);
  if (!resent && (static_cast<guint> (GST_EVENT_TYPE (event)) & GST_EVENT_TYPE_SERIALIZED)
      && GST_EVENT_TYPE (event) != GST_EVENT_TAG)
    ranvik_pad_monitor_store_serialized_event (monitor, event);

  return _downstream_event_check (monitor, pad, parent, event, TRUE, locker, resent);
}

/**
 * ranvik_pad_monitor_sink_event_func: (skip)
 */
gboolean
ranvik_pad_monitor_sink_event_func (GstPad *pad, GstObject *parent, GstEvent *event)
{
  return ranvik_pad_monitor_sink_event_full_func (pad, parent, event) == GST_FLOW_OK;
}

/**
 * ranvik_pad_monitor_src_event_func: (skip)
 *
 * Any thread sending an event upstream (the application thread for seeks).
 */
gboolean
ranvik_pad_monitor_src_event_func (GstPad *pad, GstObject *parent, GstEvent *event)
{
  RanvikPadMonitor *monitor = _monitor_of (pad);
  if (G_UNLIKELY (!monitor))
    return _event_unmonitored (pad, parent, event) == GST_FLOW_OK;

  ranvik::overrides_event (_base (monitor), event);

  RanvikPadSeekData *seek = nullptr;
  {
    Locker locker (&_base (monitor)->mutex);
    ranvik_pad_monitor_common_event_check (monitor, event);

    if (!monitor->event_func && !monitor->event_full_func) {
      gst_event_unref (event);
      return TRUE;
    }

    if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK) {
      seek = _seek_data_new (event);
      monitor->seeks = g_list_append (monitor->seeks, seek);
    }
  }

  /* A source pad may have an event-full function: it is called directly, as
   * installing the wrapper as plain event function cleared the pad's own. */
  gboolean ret;
  if (monitor->event_full_func)
    ret = monitor->event_full_func (pad, parent, event) == GST_FLOW_OK;
  else
    ret = monitor->event_func (pad, parent, event);

  if (seek && !ret) {
    Locker locker (&_base (monitor)->mutex);
    /* The seek may already be gone if a segment of a later seek arrived. */
    if (GList *link = g_list_find (monitor->seeks, seek)) {
      GST_DEBUG_OBJECT (pad, "Failed seek, removing stored seek data");
      if (monitor->current_seek == seek)
        monitor->current_seek = nullptr;
      monitor->seeks = g_list_delete_link (monitor->seeks, link);
      g_free (seek);
    }
  }

  return ret;
}

/**
 * ranvik_pad_monitor_query_func: (skip)
 *
 * Any thread.
 */
gboolean
ranvik_pad_monitor_query_func (GstPad *pad, GstObject *parent, GstQuery *query)
{
  RanvikPadMonitor *monitor = _monitor_of (pad);
  if (G_UNLIKELY (!monitor)) {
    GstPadQueryFunction func = GST_PAD_QUERYFUNC (pad);
    return func && func != ranvik_pad_monitor_query_func ? func (pad, parent, query) : FALSE;
  }

  ranvik::overrides_query (_base (monitor), query);

  if (!monitor->query_func || !monitor->query_func (pad, parent, query))
    return FALSE;

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_ACCEPT_CAPS: {
      gboolean accepted = FALSE;
      GstCaps *caps = nullptr;
      gst_query_parse_accept_caps_result (query, &accepted);
      gst_query_parse_accept_caps (query, &caps);

      Locker locker (&_base (monitor)->mutex);
      gst_caps_replace (&monitor->last_refused_caps, nullptr);
      if (!accepted && caps)
        monitor->last_refused_caps = gst_caps_copy (caps);
      break;
    }
    case GST_QUERY_CAPS: {
      GstCaps *filter = nullptr;
      GstCaps *result = nullptr;
      gst_query_parse_caps (query, &filter);
      gst_query_parse_caps_result (query, &result);

      Locker locker (&_base (monitor)->mutex);
      gst_caps_replace (&monitor->last_query_res, nullptr);
      gst_caps_replace (&monitor->last_query_filter, nullptr);
      monitor->last_query_res = result ? gst_caps_copy (result) : gst_caps_ref (GST_CAPS_NONE);
      monitor->last_query_filter = filter ? gst_caps_copy (filter) : gst_caps_ref (GST_CAPS_NONE);
      ranvik_pad_monitor_check_caps_query (monitor, filter, result);
      break;
    }
    default:
      break;
  }

  return TRUE;
}

/**
 * ranvik_pad_monitor_activatemode_func: (skip)
 *
 * The thread changing the element's state.
 */
gboolean
ranvik_pad_monitor_activatemode_func (GstPad *pad, GstObject *parent, GstPadMode mode,
    gboolean active)
{
  RanvikPadMonitor *monitor = _monitor_of (pad);
  if (G_UNLIKELY (!monitor)) {
    GstPadActivateModeFunction func = GST_PAD_ACTIVATEMODEFUNC (pad);
    return func && func != ranvik_pad_monitor_activatemode_func
        ? func (pad, parent, mode, active) : TRUE;
  }

  GST_DEBUG_OBJECT (pad, "active:%d", active);

  gboolean ret = TRUE;
  if (monitor->activatemode_func)
    ret = monitor->activatemode_func (pad, parent, mode, active);

  if (ret && !active) {
    Locker locker (&_base (monitor)->mutex);
    ranvik_pad_monitor_reset (monitor);
  }

  return ret;
}

/**
 * ranvik_pad_monitor_get_range_func: (skip)
 *
 * The thread pulling, which should be the peer's streaming task.
 */
GstFlowReturn
ranvik_pad_monitor_get_range_func (GstPad *pad, GstObject *parent, guint64 offset,
    guint length, GstBuffer **buffer)
{
  RanvikPadMonitor *monitor = _monitor_of (pad);
  if (G_UNLIKELY (!monitor)) {
    GstPadGetRangeFunction func = GST_PAD_GETRANGEFUNC (pad);
    return func && func != ranvik_pad_monitor_get_range_func
        ? func (pad, parent, offset, length, buffer) : GST_FLOW_NOT_SUPPORTED;
  }

  if (!monitor->get_range_func)
    return GST_FLOW_NOT_SUPPORTED;

  if (g_autoptr (GstPad) peer = gst_pad_get_peer (pad)) {
    GThread *task_thread = nullptr;
    GThread *self = g_thread_self ();

    GST_OBJECT_LOCK (peer);
    if (GstTask *task = GST_PAD_TASK (peer)) {
      GST_OBJECT_LOCK (task);
      if (GST_TASK_STATE (task) == GST_TASK_STARTED && task->thread != self)
        task_thread = task->thread;
      GST_OBJECT_UNLOCK (task);
    }
    GST_OBJECT_UNLOCK (peer);

    if (task_thread)
      ranvik_report (RANVIK_REPORTER (monitor),
          RANVIK_ISSUE_ID ("threading::pull-range-from-wrong-thread"),
          "Pulling from wrong thread, expected pad thread: %p, got %p", task_thread, self);
  }

  GstFlowReturn ret = monitor->get_range_func (pad, parent, offset, length, buffer);
  if (ret == GST_FLOW_OK && *buffer) {
    {
      PadMonitorLocker locker (monitor, _buffer_checks_own_only (monitor));
      ranvik_pad_monitor_check_probe_buffer (monitor, *buffer, TRUE);
    }
    ranvik::overrides_buffer_probe (_base (monitor), *buffer);
  }
  return ret;
}

/**
 * ranvik_pad_monitor_pad_probe: (skip)
 *
 * Streaming thread of the source pad. Lets everything through unchanged.
 */
GstPadProbeReturn
ranvik_pad_monitor_pad_probe (GstPad *pad, GstPadProbeInfo *info, gpointer udata)
{
  auto *monitor = static_cast<RanvikPadMonitor *> (udata);
  GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE (info);

  /* Taken over meanwhile: the peer's wrappers check it. */
  if (_peer_checks (monitor))
    return GST_PAD_PROBE_OK;

  if (type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
    {
      PadMonitorLocker locker (monitor, _buffer_checks_own_only (monitor));
      ranvik_pad_monitor_check_probe_buffer (monitor, buffer, FALSE);
    }
    ranvik::overrides_buffer_probe (_base (monitor), buffer);
  } else if ((type & GST_PAD_PROBE_TYPE_EVENT_BOTH) && !(type & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM)) {
    /* The flush probe type also catches flushes sent upstream through this
     * pad; those already went through the source event wrapper. */
    _check_pushed_event (monitor, pad, GST_PAD_PROBE_INFO_EVENT (info));
  }

  return GST_PAD_PROBE_OK;
}

/* ---------------------------------------------------------------------- */
/* Source pads: checked by the peer's wrappers, or by a probe              */

/* A probe on a pad, even one that lets buffers by, makes GStreamer walk
 * its probe list twice for every buffer pushed, which costs more than all
 * the checks. So a source pad linked to a monitored sink pad has no probe:
 * that pad's wrappers check first what the source pad pushed into it (its
 * chain wrapper the buffers, its event wrapper the events), as the probe
 * did. A probe checks while the pad is linked to anything else (ghost and
 * proxy pads, unmonitored pads) or not linked. Tracing hooks, which would
 * see events only, are no way out: registering one makes GStreamer time-
 * stamp every pad push and object reference. The buffers pulled from a
 * source pad are checked by its get-range wrapper. */

/* Pairing source pads with the monitored sink pads they are linked to,
 * and handing their checks over: rare, under one lock. */
static GMutex link_lock;

static void
_add_probe_locked (RanvikPadMonitor *monitor, GstPad *pad)
{
  if (monitor->pad_probe_id)
    return;
  monitor->pad_probe_id = gst_pad_add_probe (pad,
      static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PUSH
          | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      ranvik_pad_monitor_pad_probe, monitor, nullptr);
}

static void
_remove_probe_locked (RanvikPadMonitor *monitor, GstPad *pad)
{
  if (monitor->pad_probe_id)
    gst_pad_remove_probe (pad, std::exchange (monitor->pad_probe_id, 0));
}

/* @monitor's source pad @src checks with its own probe again. */
static void
_probe_again_locked (RanvikPadMonitor *monitor, GstPad *src)
{
  _add_probe_locked (monitor, src);
  std::atomic_ref<gboolean> (monitor->peer_checks).store (FALSE, std::memory_order_release);
}

static void
_unpair_locked (RanvikPadMonitor *monitor)
{
  if (RanvikPadMonitor *downstream = monitor->downstream)
    _store (downstream->upstream, nullptr);
  _store (monitor->downstream, nullptr);
}

/* The source pad paired with sink pad monitor @monitor, if any, checks with
 * its own probe again and is unpaired. */
static void
_release_upstream_locked (RanvikPadMonitor *monitor)
{
  RanvikPadMonitor *upstream = monitor->upstream;
  if (!upstream)
    return;
  if (auto src = GRef<GstObject>::adopt (ranvik_monitor_get_target (_base (upstream))))
    _probe_again_locked (upstream, GST_PAD (src.get ()));
  _unpair_locked (upstream);
}

/* Pairs the monitor of source pad @src with the monitor of its peer when
 * that peer is a sink pad whose chain wrapper is in place, and unpairs it
 * otherwise; either way the source pad checks with its own probe until the
 * sink pad takes over (_take_over). */
static void
_relink (GstPad *src)
{
  Locker locker (&link_lock);
  RanvikPadMonitor *monitor = _monitor_of (src);
  if (!monitor)
    return;

  RanvikPadMonitor *peer_monitor = nullptr;
  g_autoptr (GstPad) peer = gst_pad_get_peer (src);
  if (peer && GST_PAD_IS_SINK (peer) && GST_PAD_CHAINFUNC (peer) == ranvik_pad_monitor_chain_func)
    peer_monitor = _monitor_of (peer);

  _probe_again_locked (monitor, src);
  if (monitor->downstream == peer_monitor)
    return;
  _unpair_locked (monitor);
  if (peer_monitor) {
    /* A source pad the sink pad was paired with before lost its peer. */
    _release_upstream_locked (peer_monitor);
    _store (peer_monitor->upstream, monitor);
    _store (monitor->downstream, peer_monitor);
  }
}

/* From sink pad @pad's streaming thread, between two items: the paired
 * source pad's checks move to @pad's wrappers when that pad carries our
 * probe only, and back to the probe when anyone else added one. */
static void
_take_over (GstPad *pad)
{
  Locker locker (&link_lock);
  RanvikPadMonitor *monitor = _monitor_of (pad);
  RanvikPadMonitor *upstream = monitor ? monitor->upstream : nullptr;
  if (!upstream)
    return;
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (_base (upstream)));
  if (!target)
    return;
  GstPad *src = GST_PAD (target.get ());

  if (upstream->peer_checks) {
    if (src->num_probes)
      _probe_again_locked (upstream, src);
  } else if (upstream->pad_probe_id && src->num_probes == 1) {
    std::atomic_ref<gboolean> (upstream->peer_checks).store (TRUE, std::memory_order_release);
    _remove_probe_locked (upstream, src);
  }
}

static void
_on_link_changed (GstPad *src, GstPad *, gpointer)
{
  _relink (src);
}

/* @monitor goes away: what it was paired with checks on its own again. */
static void
_detach (RanvikPadMonitor *monitor)
{
  Locker locker (&link_lock);
  _unpair_locked (monitor);
  _release_upstream_locked (monitor);
}

/* ---------------------------------------------------------------------- */
/* Installation                                                            */

/* Swaps the pad's function for @wrapper and keeps the pad's own data and
 * its destroy notify with it: the element's data is neither freed now nor
 * leaked later. */
#define REPLACE_PAD_FUNCTION(pad, setter, field, wrapper)                    \
  G_STMT_START {                                                             \
    gpointer _data = (pad)->field##data;                                     \
    GDestroyNotify _notify = (pad)->field##notify;                           \
    (pad)->field##notify = nullptr;                                          \
    setter (pad, wrapper, _data, _notify);                                   \
  } G_STMT_END

static void
_read_min_buffer_frequency (RanvikPadMonitor *monitor, GstPad *pad)
{
  g_autoptr (GstElement) element = ranvik_monitor_get_element (_base (monitor));
  const gchar *pad_name = GST_OBJECT_NAME (pad);

  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    auto *config = static_cast<GstStructure *> (l->data);
    gdouble min_buf_freq;

    if (!gst_structure_get_double (config, "min-buffer-frequency", &min_buf_freq)) {
      gint value;
      if (!gst_structure_get_int (config, "min-buffer-frequency", &value))
        continue;
      min_buf_freq = value;
    }

    const gchar *name = gst_structure_get_string (config, "name");
    if (g_strcmp0 (name ? name : "src", pad_name))
      continue;
    if (!element || !ranvik_element_matches_target (element, config))
      continue;

    monitor->min_buf_freq = min_buf_freq;
    ranvik_utils_get_clocktime (config, "buffer-frequency-start", &monitor->min_buf_freq_start);
  }
}

static gboolean
ranvik_pad_monitor_setup (RanvikMonitor *base)
{
  auto *monitor = RANVIK_PAD_MONITOR (base);
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (base));

  if (!target || !GST_IS_PAD (target.get ())) {
    GST_WARNING_OBJECT (monitor, "Trying to create pad monitor with other type of object");
    return FALSE;
  }
  GstPad *pad = GST_PAD (target.get ());

  /* Claimed atomically: two threads wrapping the same new pad must not
   * both replace its functions. */
  if (!g_object_replace_qdata (G_OBJECT (pad), _ranvik_get_monitor_quark (), nullptr, monitor,
          nullptr, nullptr)) {
    GST_WARNING_OBJECT (monitor, "Pad already has a ranvik-monitor associated");
    return FALSE;
  }

  ranvik_pad_monitor_checks_setup (monitor, pad);

  /* The saved functions must be visible before a streaming thread can
   * enter a wrapper. */
  monitor->event_func = GST_PAD_EVENTFUNC (pad);
  monitor->event_full_func = GST_PAD_EVENTFULLFUNC (pad);
  monitor->query_func = GST_PAD_QUERYFUNC (pad);
  monitor->activatemode_func = GST_PAD_ACTIVATEMODEFUNC (pad);
  if (GST_PAD_IS_SINK (pad))
    monitor->chain_func = GST_PAD_CHAINFUNC (pad);
  else
    monitor->get_range_func = GST_PAD_GETRANGEFUNC (pad);
  std::atomic_thread_fence (std::memory_order_release);

  if (GST_PAD_IS_SINK (pad)) {
    if (monitor->chain_func)
      REPLACE_PAD_FUNCTION (pad, gst_pad_set_chain_function_full, chain, ranvik_pad_monitor_chain_func);

    if (monitor->event_full_func)
      REPLACE_PAD_FUNCTION (pad, gst_pad_set_event_full_function_full, event, ranvik_pad_monitor_sink_event_full_func);
    else
      REPLACE_PAD_FUNCTION (pad, gst_pad_set_event_function_full, event, ranvik_pad_monitor_sink_event_func);
  } else {
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_event_function_full, event, ranvik_pad_monitor_src_event_func);
  }

  REPLACE_PAD_FUNCTION (pad, gst_pad_set_query_function_full, query, ranvik_pad_monitor_query_func);
  REPLACE_PAD_FUNCTION (pad, gst_pad_set_activatemode_function_full, activatemode, ranvik_pad_monitor_activatemode_func);

  if (GST_PAD_IS_SRC (pad))
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_getrange_function_full, getrange, ranvik_pad_monitor_get_range_func);

  g_autoptr (GstObject) parent = gst_pad_get_parent (pad);
  g_autofree gchar *parent_name = parent ? gst_object_get_name (parent) : nullptr;
  g_autofree gchar *pad_name = gst_object_get_name (GST_OBJECT (pad));
  if (!parent)
    GST_WARNING_OBJECT (pad, "Saw a pad not belonging to any object");
  ranvik_reporter_set_name (RANVIK_REPORTER (monitor), g_strdup_printf ("%s:%s",
      parent ? (parent_name ? parent_name : "(NULL)") : "''", pad_name ? pad_name : "(NULL)"));

  if (GST_PAD_IS_SRC (pad)) {
    Locker locker (&base->mutex);
    _read_min_buffer_frequency (monitor, pad);
  }

  /* Buffers of a source pad: through the peer's chain wrapper or a probe. */
  if (GST_PAD_IS_SRC (pad)) {
    g_signal_connect (pad, "linked", G_CALLBACK (_on_link_changed), nullptr);
    g_signal_connect (pad, "unlinked", G_CALLBACK (_on_link_changed), nullptr);
    _relink (pad);
  } else if (g_autoptr (GstPad) peer = gst_pad_get_peer (pad)) {
    _relink (peer);
  }

  return TRUE;
}

/* Puts the pad's own functions back where a wrapper of ours is still in
 * place, so the pad keeps working once its monitor is gone. */
static void
_uninstall (RanvikPadMonitor *monitor, GstPad *pad)
{
  if (g_object_get_qdata (G_OBJECT (pad), _ranvik_get_monitor_quark ()) != monitor)
    return; /* setup never installed anything */

  if (GST_PAD_IS_SRC (pad))
    g_signal_handlers_disconnect_by_func (pad, reinterpret_cast<gpointer> (_on_link_changed),
        nullptr);
  _detach (monitor);
  {
    Locker locker (&link_lock);
    _remove_probe_locked (monitor, pad);
  }

  if (GST_PAD_CHAINFUNC (pad) == ranvik_pad_monitor_chain_func)
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_chain_function_full, chain, monitor->chain_func);

  if (monitor->event_full_func) {
    if (GST_PAD_EVENTFULLFUNC (pad) == ranvik_pad_monitor_sink_event_full_func
        || GST_PAD_EVENTFUNC (pad) == ranvik_pad_monitor_src_event_func)
      REPLACE_PAD_FUNCTION (pad, gst_pad_set_event_full_function_full, event, monitor->event_full_func);
  } else if (GST_PAD_EVENTFUNC (pad) == ranvik_pad_monitor_sink_event_func
      || GST_PAD_EVENTFUNC (pad) == ranvik_pad_monitor_src_event_func) {
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_event_function_full, event, monitor->event_func);
  }

  if (GST_PAD_QUERYFUNC (pad) == ranvik_pad_monitor_query_func)
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_query_function_full, query, monitor->query_func);
  if (GST_PAD_ACTIVATEMODEFUNC (pad) == ranvik_pad_monitor_activatemode_func)
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_activatemode_function_full, activatemode, monitor->activatemode_func);
  if (GST_PAD_GETRANGEFUNC (pad) == ranvik_pad_monitor_get_range_func)
    REPLACE_PAD_FUNCTION (pad, gst_pad_set_getrange_function_full, getrange, monitor->get_range_func);
}

static GstElement *
ranvik_pad_monitor_get_element (RanvikMonitor *monitor)
{
  auto pad = GRef<GstObject>::adopt (ranvik_monitor_get_target (monitor));
  if (!pad)
    return nullptr;
  GstObject *parent = gst_pad_get_parent (GST_PAD (pad.get ()));
  if (parent && GST_IS_ELEMENT (parent))
    return GST_ELEMENT (parent);
  if (parent)
    gst_object_unref (parent);
  return nullptr;
}

static void
ranvik_pad_monitor_dispose (GObject *object)
{
  auto *monitor = RANVIK_PAD_MONITOR (object);

  /* A pad that outlives its monitor keeps working with its own functions;
   * the base class then removes the "ranvik-monitor" data. */
  if (auto pad = GRef<GstObject>::adopt (ranvik_monitor_get_target (_base (monitor))))
    _uninstall (monitor, GST_PAD (pad.get ()));
  monitor->pad_probe_id = 0;

  {
    Locker locker (&_base (monitor)->mutex);
    gst_event_replace (&monitor->expected_segment, nullptr);
    if (monitor->pending_setcaps_fields) {
      gst_structure_free (monitor->pending_setcaps_fields);
      monitor->pending_setcaps_fields = nullptr;
    }
    if (monitor->serialized_events->len)
      g_ptr_array_remove_range (monitor->serialized_events, 0, monitor->serialized_events->len);
    _event_list_free (&monitor->expired_events);
    g_list_free_full (std::exchange (monitor->all_bufs, nullptr), (GDestroyNotify) gst_buffer_unref);
    monitor->current_buf = nullptr;
    gst_caps_replace (&monitor->last_caps, nullptr);
    gst_caps_replace (&monitor->last_query_res, nullptr);
    gst_caps_replace (&monitor->last_query_filter, nullptr);
    gst_caps_replace (&monitor->last_refused_caps, nullptr);
    g_list_free_full (std::exchange (monitor->seeks, nullptr), g_free);
    monitor->current_seek = nullptr;
    ranvik_pad_monitor_checks_dispose (monitor);
  }

  G_OBJECT_CLASS (ranvik_pad_monitor_parent_class)->dispose (object);
}

static void
ranvik_pad_monitor_finalize (GObject *object)
{
  auto *monitor = RANVIK_PAD_MONITOR (object);

  g_ptr_array_unref (monitor->serialized_events);
  ranvik_pad_monitor_checks_finalize (monitor);

  G_OBJECT_CLASS (ranvik_pad_monitor_parent_class)->finalize (object);
}

static void
ranvik_pad_monitor_class_init (RanvikPadMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *monitor_class = RANVIK_MONITOR_CLASS (klass);

  gobject_class->dispose = ranvik_pad_monitor_dispose;
  gobject_class->finalize = ranvik_pad_monitor_finalize;

  monitor_class->setup = ranvik_pad_monitor_setup;
  monitor_class->get_element = ranvik_pad_monitor_get_element;
}

static void
ranvik_pad_monitor_init (RanvikPadMonitor *monitor)
{
  monitor->serialized_events = g_ptr_array_new_with_free_func (_serialized_event_data_free);
  ranvik_pad_monitor_reset (monitor);
}

/**
 * ranvik_pad_monitor_new:
 * @pad: the pad to watch
 * @runner: the runner to report to
 * @parent: (nullable): the monitor of the pad's element
 *
 * Returns: (transfer full) (nullable): a new pad monitor, installed on @pad.
 */
RanvikPadMonitor *
ranvik_pad_monitor_new (GstPad *pad, RanvikRunner *runner, RanvikElementMonitor *parent)
{
  g_return_val_if_fail (GST_IS_PAD (pad), nullptr);
  g_return_val_if_fail (runner != nullptr, nullptr);

  auto *monitor = g_object_new (RANVIK_TYPE_PAD_MONITOR, "object", pad,
      RANVIK_REPORTER_RUNNER_PROPERTY, runner, "ranvik-parent", parent, nullptr);
  return RANVIK_PAD_MONITOR (gst_object_ref_sink (monitor));
}
