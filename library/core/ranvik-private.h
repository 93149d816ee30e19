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

/* Test files: the scenario the loaded test file asks for. Returns FALSE
 * without a test file or once its actions were taken; otherwise either
 * @scenario_name (transfer none) or @structures (transfer full, owned
 * GstStructures) and @file_name (transfer full) are set. */
gboolean ranvik_get_test_file_scenario (GList **structures, const gchar **scenario_name,
    gchar **file_name);

/* Start-up and shutdown of the built-in checks. */
gboolean ranvik_extra_checks_init (void);
gboolean ranvik_flow_init (void);
void _priv_ranvik_flow_deinit (void);

G_END_DECLS
