/* Internal entry points of the reporting module (not installed). */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-report.h"

G_BEGIN_DECLS

/* The RANVIK flags in effect. They are read from the environment by the first
 * ranvik_report_init(); the setter exists for tests that need another
 * combination without starting a new process. */
RanvikDebugFlags _ranvik_report_get_debug_flags (void);
void _ranvik_report_set_debug_flags (RanvikDebugFlags flags);

/* Whether a report-server connection is open (ranvik_send() would write). */
gboolean _ranvik_report_server_connected (void);
/* TRUE once ranvik_abort() or ranvik_error_structure() is ending the
 * process. */
gboolean _ranvik_is_bailing_out (void);

/*
 * Actions and action types are mini objects owned by the scenario engine.
 * ranvik_printf() cannot tell them apart from other sources by itself (a
 * mini object does not start with a class pointer, so the GObject checks
 * must never see one), so the scenario engine plugs in two functions.
 */
typedef enum {
  /* Not an action nor an action type: the generic prefix rules apply. */
  RANVIK_PRINTF_SOURCE_OTHER,
  /* An action printed for the first time: "Executing " prefix, indented by
   * the action level written to @action_level. */
  RANVIK_PRINTF_SOURCE_ACTION,
  /* An action type: its documentation was appended to @type_doc and is the
   * prefix. */
  RANVIK_PRINTF_SOURCE_ACTION_TYPE,
  /* Print nothing at all (an action already printed once, a private type). */
  RANVIK_PRINTF_SOURCE_SILENT,
} RanvikPrintfSourceKind;

/* Classifies @source. Called on every ranvik_printf() with a non-null
 * source, from any thread; must not call ranvik_printf(). */
typedef RanvikPrintfSourceKind (*RanvikPrintfSourceFunc) (gpointer source,
    gint *action_level, GString *type_doc);

/* What ranvik_print_action() and ranvik_error_structure() need to know about
 * an action. Strings are borrowed from the action. */
typedef struct {
  const gchar *type;
  const gchar *filename;
  gint lineno;
  const gchar *debug;
  /* NULL: printed as "no scenario" */
  const gchar *scenario_name;
  gint repeat;
  gint n_repeats;
  /* NULL: printed as "repeat" */
  const gchar *rangename;
  const GstStructure *structure;
  gint level;
} RanvikActionDescription;

/* Fills @desc and returns TRUE when @source is an action. */
typedef gboolean (*RanvikDescribeActionFunc) (gpointer source,
    RanvikActionDescription *desc);

void _ranvik_report_set_action_hooks (RanvikPrintfSourceFunc classify,
    RanvikDescribeActionFunc describe);

G_END_DECLS
