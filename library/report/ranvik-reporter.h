/* ranvik: the interface of everything that raises issues */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-report.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_REPORTER (ranvik_reporter_get_type ())
G_DECLARE_INTERFACE (RanvikReporter, ranvik_reporter, RANVIK, REPORTER, GObject)
#ifndef __GI_SCANNER__
#define GST_IS_RANVIK_REPORTER(obj) RANVIK_IS_REPORTER (obj)
#endif

struct _RanvikReporterInterface {
  GTypeInterface parent;

  RanvikInterceptionReturn (*intercept_report) (RanvikReporter *reporter, RanvikReport *report);
  /* When this returns RANVIK_SHOW_UNKNOWN, the runner looks the issue identifier up in the
     RANVIK_REPORTING_DETAILS patterns and then falls back to its default level; RANVIK_SHOW_NONE
     makes it drop the report. */
  RanvikReportingDetails (*get_reporting_level) (RanvikReporter *reporter);
  GstPipeline *(*get_pipeline) (RanvikReporter *reporter);

  /* Spare slots that keep the interface struct's size fixed. */
  gpointer _ranvik_reserved[4];
};

/* Property every implementer serves (construct-only). */
#define RANVIK_REPORTER_RUNNER_PROPERTY "ranvik-runner"

/* The format is argument 3 and its values start at argument 4, so the compiler checks them against
   each other. */
void ranvik_report (RanvikReporter *reporter, RanvikIssueId issue_id,
    const gchar *format, ...) G_GNUC_PRINTF (3, 4);
/* The 0 tells the compiler to check only the format, since its values arrive as a va_list. */
void ranvik_report_valist (RanvikReporter *reporter, RanvikIssueId issue_id,
    const gchar *format, va_list var_args) G_GNUC_PRINTF (3, 0);
void ranvik_reporter_report_simple (RanvikReporter *reporter, RanvikIssueId issue_id,
    const gchar *message);
void ranvik_report_action (RanvikReporter *reporter, RanvikAction *action,
    RanvikIssueId issue_id, const gchar *format, ...) G_GNUC_PRINTF (4, 5);

RanvikReportingDetails ranvik_reporter_get_reporting_level (RanvikReporter *reporter);
/* The runner adopts the result, so it is a reference the caller releases; NULL means no pipeline
   graph is dumped. */
GstPipeline *ranvik_reporter_get_pipeline (RanvikReporter *reporter);
RanvikReport *ranvik_reporter_get_report (RanvikReporter *reporter, RanvikIssueId issue_id);
GList *ranvik_reporter_get_reports (RanvikReporter *reporter);
gint ranvik_reporter_get_reports_count (RanvikReporter *reporter);
void ranvik_reporter_purge_reports (RanvikReporter *reporter);
/* Takes ownership of @name. */
void ranvik_reporter_set_name (RanvikReporter *reporter, gchar *name);
const gchar *ranvik_reporter_get_name (RanvikReporter *reporter);
/* ranvik_runner_new passes its runner to every registered override through this. */
void ranvik_reporter_set_runner (RanvikReporter *reporter, RanvikRunner *runner);
/* The runner adopts the result, so the caller owns the returned reference. */
RanvikRunner *ranvik_reporter_get_runner (RanvikReporter *reporter);
void ranvik_reporter_set_handle_g_logs (RanvikReporter *reporter);

/* Raises an issue by its identifier string, e.g. REPORT_SIMPLE-style helpers:
 *   ranvik_report (r, RANVIK_ISSUE_ID ("buffer::after-eos"), "...") */
#define RANVIK_ISSUE_ID(id_string) (g_quark_from_static_string (id_string))

G_END_DECLS
