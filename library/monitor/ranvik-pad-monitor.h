/* ranvik: the monitor of the data flow through one pad */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-monitor.h"
#include "ranvik-element-monitor.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_PAD_MONITOR (ranvik_pad_monitor_get_type ())
#define RANVIK_PAD_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_PAD_MONITOR, RanvikPadMonitor))
#define RANVIK_IS_PAD_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_PAD_MONITOR))
#define RANVIK_PAD_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_PAD_MONITOR, RanvikPadMonitorClass))
#define RANVIK_PAD_MONITOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_PAD_MONITOR, RanvikPadMonitorClass))

typedef struct _RanvikPadMonitor RanvikPadMonitor;
typedef struct _RanvikPadMonitorClass RanvikPadMonitorClass;

/**
 * RanvikPadSeekData:
 *
 * One seek sent upstream through a source pad, as parsed from the seek
 * event.
 */
typedef struct {
  guint32 seqnum;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type;
  GstSeekType stop_type;
  gint64 start;
  gint64 stop;
} RanvikPadSeekData;

/* SerializedEventData: a serialized event that entered the element through
 * another pad and is expected on this one before @timestamp. Internal to
 * the pad monitor, hidden from introspection (its name has no prefix). */
#ifndef __GI_SCANNER__
typedef struct {
  GstClockTime timestamp;
  GstEvent *event;
} SerializedEventData;
#endif

/* All the per-pad state below is guarded by the monitor's mutex (see the
 * locking convention in ranvik-pad-monitor-private.h). */
struct _RanvikPadMonitor {
  RanvikMonitor parent;

  /* The pad's own functions, called by the wrappers with unchanged data. */
  GstPadChainFunction chain_func;
  GstPadEventFunction event_func;
  GstPadEventFullFunction event_full_func;
  GstPadQueryFunction query_func;
  GstPadActivateModeFunction activatemode_func;
  GstPadGetRangeFunction get_range_func;

  gulong pad_probe_id;

  GstCaps *last_caps;
  gboolean caps_is_audio;
  gboolean caps_is_video;
  gboolean caps_is_raw;

  gboolean first_buffer;
  gboolean has_segment;
  gboolean is_eos;

  gboolean pending_flush_stop;
  guint32 pending_newsegment_seqnum;
  guint32 pending_eos_seqnum;

  /* (element-type RanvikPadSeekData): owned, oldest first */
  GList *seeks;
  /* points to an element of @seeks, or NULL */
  RanvikPadSeekData *current_seek;

  gboolean pending_buffer_discont;

  GstEvent *expected_segment;
  /* (element-type SerializedEventData): owned, oldest first */
  GPtrArray *serialized_events;
  /* (element-type GstEvent): owned */
  GList *expired_events;

  GstStructure *pending_setcaps_fields;

  GstCaps *last_refused_caps;
  GstCaps *last_query_filter;
  GstCaps *last_query_res;

  GstSegment segment;
  GstClockTime current_timestamp;
  GstClockTime current_duration;

  GstClockTime timestamp_range_start;
  GstClockTime timestamp_range_end;

  /* (element-type GstBuffer): expected frames from the media descriptor */
  GList *all_bufs;
  /* points into @all_bufs */
  GList *current_buf;
  gboolean check_buffers;

  gdouble min_buf_freq;
  gint buffers_pushed;
  gint last_buffers_pushed;
  GstClockTime min_buf_freq_interval_ts;
  GstClockTime min_buf_freq_first_buffer_ts;
  GstClockTime min_buf_freq_start;

  /*< private >*/
  /* A source pad linked to a monitored sink pad: @upstream (on the sink
   * pad's monitor) and @downstream (on the source pad's) name each other.
   * Once @peer_checks is set on the source pad's monitor, what it pushes is
   * checked by the sink pad's chain and event wrappers and it has no probe.
   * Changed under the link lock, read atomically. */
  RanvikPadMonitor *upstream;
  RanvikPadMonitor *downstream;
  gboolean peer_checks;

  gpointer _ranvik_reserved[4];
};

struct _RanvikPadMonitorClass {
  RanvikMonitorClass parent_class;

  gpointer _ranvik_reserved[4];
};

GType ranvik_pad_monitor_get_type (void);

RanvikPadMonitor *ranvik_pad_monitor_new (GstPad *pad, RanvikRunner *runner,
    RanvikElementMonitor *parent);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikPadMonitor, gst_object_unref)

G_END_DECLS
