/* ranvik: the single entry point that picks the monitor class for an object */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-monitor.h"

G_BEGIN_DECLS

/* Returns: (transfer full): the monitor of @target, created if needed. */
RanvikMonitor *ranvik_monitor_factory_create (GstObject *target, RanvikRunner *runner,
    RanvikMonitor *parent);

G_END_DECLS
