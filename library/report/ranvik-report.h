/* ranvik: issues, levels, reports, printing, log sinks and the report server */
#pragma once

#include <gst/gst.h>
#include <json-glib/json-glib.h>
#include "ranvik-types.h"
#include "ranvik-enum-types.h"

G_BEGIN_DECLS

/**
 * RanvikIssueId:
 *
 * The quark (a #GQuark) of an issue's "area::name" identifier.
 */
#ifdef __GI_SCANNER__
/* The scanner resolves one level of type aliases only: a quark is a
 * guint32, and this way an issue id is a plain number in bindings. */
typedef guint32 RanvikIssueId;
#else
/* In C an issue id is a GQuark, so ids compare as plain integers; the reporter's per-issue table
   uses them directly as keys. The scanner branch above gives bindings the same 32-bit value. */
typedef GQuark RanvikIssueId;
#endif

/* GLib never gives quark 0 to a string, so 0 can mean "no issue". */
#define RANVIK_ISSUE_ID_UNKNOWN 0

typedef struct {
  RanvikIssueId issue_id;
  gchar *summary;
  gchar *description;
  gchar *area;
  gchar *name;
  /* Reports print this default level in the debug log and in the fatal-report message, even when
     the report's own level differs. */
  RanvikReportLevel default_level;
  gint refcount;
  /* RANVIK_ISSUE_FLAGS_FULL_DETAILS makes a reporter keep repeated occurrences of this issue even
     when its detail level is not SHOW_ALL. */
  RanvikIssueFlags flags;
  gpointer _ranvik_reserved[4];
} RanvikIssue;

typedef struct _RanvikReport RanvikReport;
struct _RanvikReport {
  /* Must stay the first member so that a RanvikReport pointer can also be used as a GstMiniObject
     pointer. */
  GstMiniObject mini_object;

  RanvikIssue *issue;
  /* The level of this occurrence. A reporter treats a stored report at level EXPECTED as absent,
     so the next occurrence of that issue replaces it and goes to the runner again. */
  RanvikReportLevel level;
  RanvikReporter *reporter;
  GstClockTime timestamp;
  gchar *message;

  GMutex shadow_reports_lock;
  RanvikReport *master_report;
  GList *shadow_reports;
  /* Later occurrences of the same issue on one reporter. They are appended while the reporter
     holds its own reports_lock, so two threads repeating an issue do not append at once. */
  GList *repeated_reports;

  /* The detail level of this report. When a reporter has no level of its own (UNKNOWN), it falls
     back to the runner's default when deciding whether to keep repeats. */
  RanvikReportingDetails reporting_level;
  gchar *reporter_name;
  gchar *trace;
  gchar *dotfile_name;

  /* Padding that keeps room in the struct without changing its size. */
  gpointer _ranvik_reserved[4];
};

#define RANVIK_TYPE_ISSUE (ranvik_issue_get_type ())
#define RANVIK_TYPE_REPORT (ranvik_report_get_type ())

GType ranvik_issue_get_type (void);
GType ranvik_report_get_type (void);

/* issues */
RanvikIssue *ranvik_issue_new (RanvikIssueId issue_id, const gchar *summary,
    const gchar *description, RanvikReportLevel default_level);
RanvikIssue *ranvik_issue_new_full (RanvikIssueId issue_id, const gchar *summary,
    const gchar *description, RanvikReportLevel default_level, RanvikIssueFlags flags);
void ranvik_issue_register (RanvikIssue *issue);
RanvikIssue *ranvik_issue_from_id (RanvikIssueId issue_id);
RanvikIssueId ranvik_issue_get_id (RanvikIssue *issue);
void ranvik_issue_set_default_level (RanvikIssue *issue, RanvikReportLevel default_level);
RanvikIssue *ranvik_issue_ref (RanvikIssue *issue);
void ranvik_issue_unref (RanvikIssue *issue);

/* reports */
RanvikReport *ranvik_report_new (RanvikIssue *issue, RanvikReporter *reporter,
    const gchar *message);
RanvikReport *ranvik_report_ref (RanvikReport *report);
void ranvik_report_unref (RanvikReport *report);

RanvikReportLevel ranvik_report_get_level (RanvikReport *report);
GstClockTime ranvik_report_get_timestamp (RanvikReport *report);
RanvikReportingDetails ranvik_report_get_reporting_level (RanvikReport *report);
RanvikIssueId ranvik_report_get_issue_id (RanvikReport *report);
RanvikIssue *ranvik_report_get_issue (RanvikReport *report);
RanvikReporter *ranvik_report_get_reporter (RanvikReport *report);
gchar *ranvik_report_get_message (RanvikReport *report);
gchar *ranvik_report_get_reporter_name (RanvikReport *report);
gchar *ranvik_report_get_trace (RanvikReport *report);
gchar *ranvik_report_get_dotfile_name (RanvikReport *report);

void ranvik_report_set_reporting_level (RanvikReport *report, RanvikReportingDetails level);
void ranvik_report_add_repeated_report (RanvikReport *report, RanvikReport *repeated_report);
gboolean ranvik_report_set_master_report (RanvikReport *report, RanvikReport *master_report);

const gchar *ranvik_report_level_get_name (RanvikReportLevel level);
RanvikReportLevel ranvik_report_level_from_name (const gchar *level_name);

gboolean ranvik_report_should_print (RanvikReport *report);
/* Reporters call this only after the report has reached the runner; on TRUE they print the
   runner's report and then call ranvik_abort(). */
gboolean ranvik_report_check_abort (RanvikReport *report);

void ranvik_report_init (void);
void ranvik_report_deinit (void);
#ifndef __GI_SCANNER__
/* Not exposed to bindings; the scanner never sees this declaration. */
gboolean is_tty (void);
#endif

/* printing */
void ranvik_printf (gpointer source, const gchar *format, ...) G_GNUC_PRINTF (2, 3);
void ranvik_printf_valist (gpointer source, const gchar *format, va_list args) G_GNUC_PRINTF (2, 0);
void ranvik_print_action (RanvikAction *action, const gchar *message);
void ranvik_report_printf (RanvikReport *report);
void ranvik_report_print_level (RanvikReport *report);
void ranvik_report_print_detected_on (RanvikReport *report);
void ranvik_report_print_details (RanvikReport *report);
void ranvik_report_print_description (RanvikReport *report);
void ranvik_print_position (GstClockTime position, GstClockTime duration,
    gdouble rate, gchar *extra_info);
void ranvik_print_issues (void);
void ranvik_skip_test (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
/* Marked noreturn, so callers such as the reporter's fatal-report path need no code after the
   call. */
void ranvik_abort (const gchar *format, ...) G_GNUC_PRINTF (1, 2) G_GNUC_NORETURN;
/* @structure_or_action: a GstStructure, a RanvikAction or NULL */
void ranvik_error_structure (gpointer structure_or_action, const gchar *format, ...)
    G_GNUC_PRINTF (2, 3) G_GNUC_NORETURN;
/* Takes ownership of @root. Always returns FALSE (usable as an idle callback). */
gboolean ranvik_send (JsonNode *root);

G_END_DECLS
