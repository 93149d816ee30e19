/* Internal entry points shared by the monitor modules (not installed). */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-monitor.h"
#include "ranvik-pipeline-monitor.h"

G_BEGIN_DECLS

/* TRUE once an override has been attached to @monitor. Read without a lock
 * so that the data-flow wrappers skip the override lock entirely when there
 * is nothing to call. */
gboolean _ranvik_monitor_has_overrides (RanvikMonitor *monitor);

/* Sets the monitor's verbosity field without any notification or side
 * effect (the bin monitor copies its own into every new child). */
/* Takes the child monitors out of @children under @owner's lock, unlinks
 * them from @owner, purges their reports and drops @owner's references.
 * Used by dispose of element and bin monitors. */
void _ranvik_monitor_release_children (RanvikMonitor *owner, GList **children);

void _ranvik_monitor_set_verbosity_field (RanvikMonitor *monitor,
    RanvikVerbosityFlags verbosity);

/* Copies @verbosity into every monitor below @monitor (no notification). */
void _ranvik_bin_monitor_propagate_verbosity (RanvikBinMonitor *monitor,
    RanvikVerbosityFlags verbosity);

/* Tells @override, just attached to @monitor, about the children @monitor
 * already watches, in the order they were added, as if each had just been
 * added. */
void _ranvik_bin_monitor_replay_children (RanvikBinMonitor *monitor, RanvikOverride *override);

/* The pipeline monitor at the top of @monitor's tree, following `parent`
 * links, or NULL when the top is not a pipeline monitor (transfer none). */
RanvikPipelineMonitor *_ranvik_monitor_get_pipeline_monitor (RanvikMonitor *monitor);

/* Builds the pipeline monitor and, when asked, its scenario. Used by the
 * factory (through ranvik_pipeline_monitor_new) and by the action that
 * creates sub-pipelines. @actions: (element-type GstStructure) (nullable). */
RanvikPipelineMonitor *ranvik_pipeline_monitor_new_full (GstPipeline *pipeline,
    RanvikRunner *runner, RanvikMonitor *parent, const gchar *scenario_name,
    GList *actions, gboolean is_sub_pipeline);

G_END_DECLS

#ifdef __cplusplus
#include "ranvik-override.h"
#include "ranvik-ptr-private.h"

namespace ranvik {

/* Calls @fn (RanvikOverride *) for every override attached to @monitor, in
 * attachment order, under the monitor's override lock. The caller must hold
 * no monitor lock (overrides may call back into GStreamer). */
template<typename Fn>
inline void
for_each_override (RanvikMonitor *monitor, Fn &&fn)
{
  if (!_ranvik_monitor_has_overrides (monitor))
    return;
  Locker locker (&monitor->overrides_mutex);
  for (GList *l = monitor->overrides.head; l; l = l->next)
    fn (static_cast<RanvikOverride *> (l->data));
}

/* The data-flow hooks of the overrides, called by the wrappers at the
 * points where overrides see the data: each buffer reaching a chain
 * function, each buffer leaving through a source pad, each event and query,
 * each caps event, each element added to a bin. */
inline void
overrides_buffer (RanvikMonitor *monitor, GstBuffer *buffer)
{
  for_each_override (monitor, [&] (RanvikOverride *o) {
    ranvik_override_buffer_handler (o, monitor, buffer);
  });
}

inline void
overrides_buffer_probe (RanvikMonitor *monitor, GstBuffer *buffer)
{
  for_each_override (monitor, [&] (RanvikOverride *o) {
    ranvik_override_buffer_probe_handler (o, monitor, buffer);
  });
}

inline void
overrides_event (RanvikMonitor *monitor, GstEvent *event)
{
  for_each_override (monitor, [&] (RanvikOverride *o) {
    ranvik_override_event_handler (o, monitor, event);
  });
}

inline void
overrides_query (RanvikMonitor *monitor, GstQuery *query)
{
  for_each_override (monitor, [&] (RanvikOverride *o) {
    ranvik_override_query_handler (o, monitor, query);
  });
}

inline void
overrides_setcaps (RanvikMonitor *monitor, GstCaps *caps)
{
  for_each_override (monitor, [&] (RanvikOverride *o) {
    ranvik_override_setcaps_handler (o, monitor, caps);
  });
}

inline void
overrides_element_added (RanvikMonitor *monitor, GstElement *element)
{
  for_each_override (monitor, [&] (RanvikOverride *o) {
    ranvik_override_element_added_handler (o, monitor, element);
  });
}

} // namespace ranvik
#endif
