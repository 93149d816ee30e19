/* ranvik: the monitor of a whole pipeline, root of the monitor tree */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-bin-monitor.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_PIPELINE_MONITOR (ranvik_pipeline_monitor_get_type ())
#define RANVIK_PIPELINE_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_PIPELINE_MONITOR, RanvikPipelineMonitor))
#define RANVIK_IS_PIPELINE_MONITOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_PIPELINE_MONITOR))
#define RANVIK_PIPELINE_MONITOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_PIPELINE_MONITOR, RanvikPipelineMonitorClass))
#define RANVIK_PIPELINE_MONITOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_PIPELINE_MONITOR, RanvikPipelineMonitorClass))

typedef struct _RanvikPipelineMonitor RanvikPipelineMonitor;
typedef struct _RanvikPipelineMonitorClass RanvikPipelineMonitorClass;

struct _RanvikPipelineMonitor {
  RanvikBinMonitor parent;

  guint print_pos_srcid;
  gboolean buffering;
  /* An error message went over the bus since the pipeline last went down to
   * READY; guarded by the monitor's mutex. */
  gboolean got_error;
  gboolean is_playbin;
  gboolean is_playbin3;

  /* Read by the stream-selection actions from the main loop thread while
   * the bus handler replaces them in the posting thread: both under the
   * monitor's object lock. */
  GstStreamCollection *stream_collection;
  GList *streams_selected;

  gulong deep_notify_id;

  gpointer _ranvik_reserved[4];
};

struct _RanvikPipelineMonitorClass {
  RanvikBinMonitorClass parent_class;

  gpointer _ranvik_reserved[4];
};

GType ranvik_pipeline_monitor_get_type (void);

RanvikPipelineMonitor *ranvik_pipeline_monitor_new (GstPipeline *pipeline,
    RanvikRunner *runner, RanvikMonitor *parent);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikPipelineMonitor, gst_object_unref)

G_END_DECLS
