/* ranvik: state and helpers shared by the reporting modules (not
 * installed). */
#pragma once

#include <gst/gst.h>
#include <cstdio>
#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include "ranvik-report.h"
#include "ranvik-report-private.h"

extern GstDebugCategory *ranvik_report_debug;

namespace ranvik::report {

/* How long connecting to (and then writing to) the report server may block.
 * A server that is unreachable must not hang the run. */
constexpr guint SERVER_TIMEOUT_S = 5;

/* The exit status of every stop on bad input. */
constexpr int BAIL_OUT_STATUS = -18;

extern GHashTable *_ranvik_issues;
extern GstClockTime _ranvik_report_start_time;
extern RanvikDebugFlags _ranvik_flags;
extern gboolean output_is_tty;

/* NULL-terminated; written by init/deinit only, read by every printer. */
extern FILE **log_files;

/* Guards the three server pointers: ranvik_send() runs on any thread and
 * drops the connection when the peer goes away. */
extern GMutex server_lock;
extern GSocketClient *socket_client;
extern GSocketConnection *server_connection;
extern GOutputStream *server_ostream;

extern RanvikPrintfSourceFunc printf_source_func;
extern RanvikDescribeActionFunc describe_action_func;

void _send_position (GstClockTime position, GstClockTime duration, gdouble rate);
void _send_skip_test (const gchar *details);
JsonNode *_report_serialize (gconstpointer boxed);
void _connect_to_server (void);
void _disconnect_from_server (void);
void _open_log_sinks (void);
void _close_log_sinks (void);
void _write_to_sinks (const gchar *text);
/* Turns the raw stack trace of @report, if it has one, into its `trace`
 * text (once; any thread). */
void _resolve_trace (RanvikReport *report);
void _register_catalogue (void);
/* Colours of a level's name, or "" when the output is no terminal. */
gboolean _output_wants_colour (void);
const gchar *_level_colour_start (RanvikReportLevel level);
const gchar *_colour_end (void);

} // namespace ranvik::report
