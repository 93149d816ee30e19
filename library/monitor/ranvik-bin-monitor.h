/* ranvik: the monitor of a bin and of every element in it */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-element-monitor.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_BIN_MONITOR (ranvik_bin_monitor_get_type ())
#define RANVIK_BIN_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_BIN_MONITOR, RanvikBinMonitor))
#define RANVIK_IS_BIN_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_BIN_MONITOR))
#define RANVIK_BIN_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_BIN_MONITOR, RanvikBinMonitorClass))
#define RANVIK_BIN_MONITOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_BIN_MONITOR, RanvikBinMonitorClass))

typedef struct _RanvikBinMonitor RanvikBinMonitor;
typedef struct _RanvikBinMonitorClass RanvikBinMonitorClass;

struct _RanvikBinMonitor {
  RanvikElementMonitor parent;

  /* (element-type RanvikMonitor): one reference each, newest first; never
   * shrinks while the bin monitor lives; guarded by the monitor's mutex. */
  GList *element_monitors;

  /* The scenario driving this pipeline, or NULL (owned). */
  RanvikScenario *scenario;

  gulong element_added_id;
  gulong element_removed_id;

  gpointer _ranvik_reserved[4];
};

struct _RanvikBinMonitorClass {
  RanvikElementMonitorClass parent_class;

  gpointer _ranvik_reserved[4];
};

GType ranvik_bin_monitor_get_type (void);

RanvikBinMonitor *ranvik_bin_monitor_new (GstBin *bin, RanvikRunner *runner,
    RanvikMonitor *parent);
RanvikScenario *ranvik_bin_monitor_get_scenario (RanvikBinMonitor *monitor);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikBinMonitor, gst_object_unref)

G_END_DECLS
