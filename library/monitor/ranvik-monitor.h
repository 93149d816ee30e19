/* ranvik: the abstract base of all monitors */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-reporter.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_MONITOR (ranvik_monitor_get_type ())
#define RANVIK_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_MONITOR, RanvikMonitor))
#define RANVIK_IS_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_MONITOR))
#define RANVIK_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_MONITOR, RanvikMonitorClass))
#define RANVIK_MONITOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_MONITOR, RanvikMonitorClass))

typedef struct _RanvikMonitorClass RanvikMonitorClass;

struct _RanvikMonitor {
  GstObject object;

  /* Target and pipeline are held as weak references, so the monitor keeps neither alive; once the
     object is finalized the getters return NULL. */
  GWeakRef target;
  GWeakRef pipeline;
  /* Guards the subclass's per-object state. A pad monitor takes its parent's mutex before this
     one, never the reverse. */
  GMutex mutex;
  /* For a pad monitor, the monitor of the pad's element. It may be NULL, and then pad locking
     takes only this monitor's own mutex. */
  RanvikMonitor *parent;

  GMutex overrides_mutex;
  GQueue overrides;

  RanvikMediaDescriptor *media_descriptor;
  RanvikReportingDetails level;
  RanvikVerbosityFlags verbosity;

  gpointer _ranvik_reserved[4];
};

struct _RanvikMonitorClass {
  GstObjectClass parent_class;

  /* A FALSE return means nothing was attached: the pad monitor refuses non-pad targets and pads
     already claimed by another monitor. */
  gboolean (*setup) (RanvikMonitor *monitor);
  /* Returns the target's element with a reference the caller drops, or NULL. */
  GstElement *(*get_element) (RanvikMonitor *monitor);
  void (*set_media_descriptor) (RanvikMonitor *monitor, RanvikMediaDescriptor *media_descriptor);

  gpointer _ranvik_reserved[4];
};

GType ranvik_monitor_get_type (void);

/* Returns a reference the caller drops, or NULL once the target is gone. */
GstObject *ranvik_monitor_get_target (RanvikMonitor *monitor);
GstPipeline *ranvik_monitor_get_pipeline (RanvikMonitor *monitor);
GstElement *ranvik_monitor_get_element (RanvikMonitor *monitor);
gchar *ranvik_monitor_get_element_name (RanvikMonitor *monitor);
void ranvik_monitor_set_media_descriptor (RanvikMonitor *monitor,
    RanvikMediaDescriptor *media_descriptor);
void ranvik_monitor_attach_override (RanvikMonitor *monitor, RanvikOverride *override);

/**
 * ranvik_get_monitor:
 * @object: a watched pipeline, bin, element or pad
 *
 * Returns: (transfer none) (nullable): the monitor attached to @object
 * under "ranvik-monitor".
 */
RanvikMonitor *ranvik_get_monitor (GObject *object);

G_END_DECLS
