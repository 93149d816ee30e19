/* Internal entry points shared between the library's modules (not installed). */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"

G_BEGIN_DECLS

/* Time taken by ranvik_init(); GST_CLOCK_TIME_NONE before the first init.
 * Graph-dump names count from it. */
GstClockTime _ranvik_get_start_time (void);

/* The quark of "ranvik-monitor": monitors attach themselves to the objects
 * they watch under it. */
GQuark _ranvik_get_monitor_quark (void);

/* The library's own "ranvik" debug category (created by ranvik_init_debug). */
extern GstDebugCategory *_ranvik_debug;

G_END_DECLS
