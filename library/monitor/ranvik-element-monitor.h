/* ranvik: the monitor of one element and of its pads */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-monitor.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_ELEMENT_MONITOR (ranvik_element_monitor_get_type ())
#define RANVIK_ELEMENT_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_ELEMENT_MONITOR, RanvikElementMonitor))
#define RANVIK_IS_ELEMENT_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_ELEMENT_MONITOR))
#define RANVIK_ELEMENT_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_ELEMENT_MONITOR, RanvikElementMonitorClass))
#define RANVIK_ELEMENT_MONITOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_ELEMENT_MONITOR, RanvikElementMonitorClass))

typedef struct _RanvikElementMonitor RanvikElementMonitor;
typedef struct _RanvikElementMonitorClass RanvikElementMonitorClass;

struct _RanvikElementMonitor {
  RanvikMonitor parent;

  gulong pad_added_id;
  /* (element-type RanvikPadMonitor): one reference each, newest first;
   * guarded by the monitor's mutex. */
  GList *pad_monitors;

  /* The element's classification, computed once at setup (always FALSE for
   * bins); the pad monitors read it to choose their checks. */
  gboolean is_decoder;
  gboolean is_encoder;
  gboolean is_demuxer;
  gboolean is_converter;
  gboolean is_sink;

  gpointer _ranvik_reserved[4];
};

struct _RanvikElementMonitorClass {
  RanvikMonitorClass parent_class;

  gpointer _ranvik_reserved[4];
};

GType ranvik_element_monitor_get_type (void);

RanvikElementMonitor *ranvik_element_monitor_new (GstElement *element,
    RanvikRunner *runner, RanvikMonitor *parent);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikElementMonitor, gst_object_unref)

G_END_DECLS
