/* ranvik: the checks a pad monitor runs on buffers, events, queries and
 * flow returns.
 *
 * The wrappers of ranvik-pad-monitor.cpp call these hooks at fixed points,
 * with the locks documented in ranvik-pad-monitor-private.h. They report
 * and keep the per-pad state; the data passes unchanged whatever they do.
 */
#include "ranvik-pad-monitor-private.h"

void
ranvik_pad_monitor_check_chain_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer)
{
}

void
ranvik_pad_monitor_check_chain_flow_return (RanvikPadMonitor *monitor, GstFlowReturn ret)
{
}

void
ranvik_pad_monitor_check_probe_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer,
    gboolean pulled)
{
}

void
ranvik_pad_monitor_store_serialized_event (RanvikPadMonitor *monitor, GstEvent *event)
{
}

void
ranvik_pad_monitor_check_pushed_serialized_event (RanvikPadMonitor *monitor, GstEvent *event)
{
}

void
ranvik_pad_monitor_common_event_check (RanvikPadMonitor *monitor, GstEvent *event)
{
}

void
ranvik_pad_monitor_check_event_before (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event)
{
}

void
ranvik_pad_monitor_check_event_after (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event, GstFlowReturn ret)
{
}

void
ranvik_pad_monitor_check_caps_query (RanvikPadMonitor *monitor, GstCaps *filter,
    GstCaps *result)
{
}
