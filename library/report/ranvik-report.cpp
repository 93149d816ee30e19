/* ranvik: issues, levels and reports; setting the reporting module up.
 *
 * The issue table is filled once by ranvik_report_init() and only read
 * afterwards, so the reporting paths (often streaming threads) look issues
 * up without a lock.
 */
#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-ptr-private.h"
#include "report-internal-private.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <execinfo.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#ifdef G_OS_WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using ranvik::GRef;
using ranvik::Locker;
using ranvik::TimeText;

GstDebugCategory *ranvik_report_debug = nullptr;
#define GST_CAT_DEFAULT ranvik_report_debug

namespace ranvik::report {

GHashTable *_ranvik_issues = nullptr;
GstClockTime _ranvik_report_start_time = 0;
RanvikDebugFlags _ranvik_flags = RANVIK_FATAL_DEFAULT;
gboolean output_is_tty = FALSE;

/* NULL-terminated; written by init/deinit only, read by every printer. */
FILE **log_files = nullptr;

/* Guards the three server pointers: ranvik_send() runs on any thread and
 * drops the connection when the peer goes away. */
GMutex server_lock;
GSocketClient *socket_client = nullptr;
GSocketConnection *server_connection = nullptr;
GOutputStream *server_ostream = nullptr;

RanvikPrintfSourceFunc printf_source_func = nullptr;
RanvikDescribeActionFunc describe_action_func = nullptr;
} // namespace ranvik::report

using namespace ranvik::report;

namespace {

constexpr const char *level_names[] = {
  "critical", "warning", "issue", "ignore", "unknown", "expected",
};

constexpr GDebugKey debug_keys[] = {
  {"fatal_issues", RANVIK_FATAL_ISSUES},
  {"fatal_warnings", RANVIK_FATAL_WARNINGS},
  {"fatal_criticals", RANVIK_FATAL_CRITICALS},
  {"print_issues", RANVIK_PRINT_ISSUES},
  {"print_warnings", RANVIK_PRINT_WARNINGS},
  {"print_criticals", RANVIK_PRINT_CRITICALS},
};

} // namespace

/* Names in RANVIK that are no flag are ignored; say so once on standard
 * error, or a misspelt "fatal_criticals" would silently make nothing
 * fatal. The separators and the matching are those of
 * g_parse_debug_string. */
static void
_warn_unknown_flags (const gchar *flags)
{
  g_auto (GStrv) words = g_strsplit_set (flags, ":;, \t", -1);
  for (gchar **word = words; *word; word++) {
    if (!**word || g_ascii_strcasecmp (*word, "all") == 0
        || g_ascii_strcasecmp (*word, "help") == 0)
      continue;
    bool known = false;
    for (const GDebugKey &key : debug_keys) {
      std::string a (*word), b (key.key);
      for (auto *text : { &a, &b }) {
        for (char &c : *text)
          c = c == '-' ? '_' : g_ascii_tolower (c);
      }
      known = known || a == b;
    }
    if (!known) {
      g_printerr ("RANVIK='%s': ignoring unknown flag '%s' (known: fatal_issues, "
          "fatal_warnings, fatal_criticals, print_issues, print_warnings, "
          "print_criticals)\n", flags, *word);
      return;
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Issues                                                                   */

G_DEFINE_BOXED_TYPE (RanvikIssue, ranvik_issue, ranvik_issue_ref, ranvik_issue_unref)

/**
 * ranvik_issue_new_full:
 * @issue_id: the quark of "area::name"
 *
 * Returns: (transfer full) (nullable): a new issue, or %NULL when the
 * identifier is not of the form area::name.
 */
RanvikIssue *
ranvik_issue_new_full (RanvikIssueId issue_id, const gchar *summary,
    const gchar *description, RanvikReportLevel default_level,
    RanvikIssueFlags flags)
{
  const gchar *id_string = g_quark_to_string (issue_id);
  g_auto (GStrv) parts = id_string ? g_strsplit (id_string, "::", 2) : nullptr;

  if (!parts || !parts[0] || !parts[1]) {
    g_warning ("Wrong issue ID: %s (should be in the form: area::name)",
        id_string ? id_string : "(null)");
    return nullptr;
  }

  auto *issue = g_new0 (RanvikIssue, 1);
  issue->issue_id = issue_id;
  issue->summary = g_strdup (summary);
  issue->description = g_strdup (description);
  issue->area = g_strdup (parts[0]);
  issue->name = g_strdup (parts[1]);
  issue->default_level = default_level;
  issue->refcount = 1;
  issue->flags = flags;
  return issue;
}

/**
 * ranvik_issue_new:
 *
 * Returns: (transfer full) (nullable): a new issue without flags.
 */
RanvikIssue *
ranvik_issue_new (RanvikIssueId issue_id, const gchar *summary,
    const gchar *description, RanvikReportLevel default_level)
{
  return ranvik_issue_new_full (issue_id, summary, description, default_level,
      RANVIK_ISSUE_FLAGS_NONE);
}

RanvikIssue *
ranvik_issue_ref (RanvikIssue *issue)
{
  g_return_val_if_fail (issue != nullptr, nullptr);

  g_atomic_int_inc (&issue->refcount);
  return issue;
}

void
ranvik_issue_unref (RanvikIssue *issue)
{
  g_return_if_fail (issue != nullptr);

  if (!g_atomic_int_dec_and_test (&issue->refcount))
    return;

  g_free (issue->summary);
  g_free (issue->description);
  g_free (issue->area);
  g_free (issue->name);
  g_free (issue);
}

/**
 * ranvik_issue_register:
 * @issue: (transfer full): the issue
 *
 * Issues live until ranvik_report_deinit(); an id can be registered once.
 */
void
ranvik_issue_register (RanvikIssue *issue)
{
  g_return_if_fail (issue != nullptr);

  if (!_ranvik_issues)
    _ranvik_issues = g_hash_table_new_full (g_direct_hash, g_direct_equal,
        nullptr, (GDestroyNotify) ranvik_issue_unref);

  g_return_if_fail (g_hash_table_lookup (_ranvik_issues,
          GUINT_TO_POINTER (issue->issue_id)) == nullptr);

  g_hash_table_insert (_ranvik_issues, GUINT_TO_POINTER (issue->issue_id),
      issue);
}

/**
 * ranvik_issue_from_id:
 *
 * Returns: (transfer none) (nullable): the registered issue.
 */
RanvikIssue *
ranvik_issue_from_id (RanvikIssueId issue_id)
{
  if (!_ranvik_issues)
    return nullptr;
  return static_cast<RanvikIssue *> (g_hash_table_lookup (_ranvik_issues,
          GUINT_TO_POINTER (issue_id)));
}

/**
 * ranvik_issue_get_id:
 *
 * Returns: the quark of the issue's "area::name".
 */
RanvikIssueId
ranvik_issue_get_id (RanvikIssue *issue)
{
  g_return_val_if_fail (issue != nullptr, RANVIK_ISSUE_ID_UNKNOWN);

  return issue->issue_id;
}

void
ranvik_issue_set_default_level (RanvikIssue *issue,
    RanvikReportLevel default_level)
{
  g_return_if_fail (issue != nullptr);

  GST_INFO ("Setting issue %s::%s default level to %s", issue->area,
      issue->name, ranvik_report_level_get_name (default_level));
  issue->default_level = default_level;
}

/* ------------------------------------------------------------------------ */
/* Levels and flags                                                         */

/**
 * ranvik_report_level_get_name:
 *
 * Returns: (transfer none): the name used in output; "unknown" for values
 * outside the table.
 */
const gchar *
ranvik_report_level_get_name (RanvikReportLevel level)
{
  auto index = static_cast<guint> (level);
  if (index < G_N_ELEMENTS (level_names))
    return level_names[index];
  return "unknown";
}

/* Only the four levels a user may ask for are accepted, case-sensitively. */
RanvikReportLevel
ranvik_report_level_from_name (const gchar *level_name)
{
  if (!level_name)
    return RANVIK_REPORT_LEVEL_UNKNOWN;
  if (g_strcmp0 (level_name, "critical") == 0)
    return RANVIK_REPORT_LEVEL_CRITICAL;
  if (g_strcmp0 (level_name, "warning") == 0)
    return RANVIK_REPORT_LEVEL_WARNING;
  if (g_strcmp0 (level_name, "issue") == 0)
    return RANVIK_REPORT_LEVEL_ISSUE;
  if (g_strcmp0 (level_name, "ignore") == 0)
    return RANVIK_REPORT_LEVEL_IGNORE;
  return RANVIK_REPORT_LEVEL_UNKNOWN;
}

RanvikDebugFlags
_ranvik_report_get_debug_flags (void)
{
  return _ranvik_flags;
}

void
_ranvik_report_set_debug_flags (RanvikDebugFlags flags)
{
  _ranvik_flags = flags;
}

static inline bool
_flag_set (guint flags)
{
  return (_ranvik_flags & flags) != 0;
}

gboolean
ranvik_report_should_print (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, FALSE);

  if (!_flag_set (RANVIK_PRINT_ISSUES | RANVIK_PRINT_WARNINGS
          | RANVIK_PRINT_CRITICALS))
    return TRUE;

  switch (report->level) {
    case RANVIK_REPORT_LEVEL_ISSUE:
      return _flag_set (RANVIK_PRINT_ISSUES);
    case RANVIK_REPORT_LEVEL_WARNING:
      return _flag_set (RANVIK_PRINT_ISSUES | RANVIK_PRINT_WARNINGS);
    case RANVIK_REPORT_LEVEL_CRITICAL:
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean
ranvik_report_check_abort (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, FALSE);

  switch (report->level) {
    case RANVIK_REPORT_LEVEL_ISSUE:
      return _flag_set (RANVIK_FATAL_ISSUES);
    case RANVIK_REPORT_LEVEL_WARNING:
      return _flag_set (RANVIK_FATAL_ISSUES | RANVIK_FATAL_WARNINGS);
    case RANVIK_REPORT_LEVEL_CRITICAL:
      return _flag_set (RANVIK_FATAL_ISSUES | RANVIK_FATAL_WARNINGS
          | RANVIK_FATAL_CRITICALS);
    default:
      return FALSE;
  }
}

/* ------------------------------------------------------------------------ */
/* Reports                                                                  */

GST_DEFINE_MINI_OBJECT_TYPE (RanvikReport, ranvik_report);


/* A stack trace as taken: the return addresses only. Turning them into
 * names costs about a millisecond per trace (and would be paid on the
 * streaming thread that raised the report), so it waits until the trace is
 * read or printed. Kept in the report's first reserved pointer while
 * `trace` holds the empty string. */
struct RawTrace {
  int n_frames;
  void *frames[64];
};

static RawTrace *&
_raw_trace (RanvikReport *report)
{
  return reinterpret_cast<RawTrace *&> (report->_ranvik_reserved[0]);
}

static void
_capture_trace (RanvikReport *report)
{
  auto *raw = g_new (RawTrace, 1);
  raw->n_frames = backtrace (raw->frames, G_N_ELEMENTS (raw->frames));
  _raw_trace (report) = raw;
  report->trace = g_strdup ("");
}

void
ranvik::report::_resolve_trace (RanvikReport *report)
{
  Locker lock (&report->shadow_reports_lock);
  RawTrace *raw = std::exchange (_raw_trace (report), nullptr);
  if (!raw)
    return;
  GString *text = g_string_new (nullptr);
  /* The first frame is the capture itself. */
  if (char **symbols = backtrace_symbols (raw->frames, raw->n_frames)) {
    for (int i = 1; i < raw->n_frames; i++)
      g_string_append_printf (text, "%s\n", symbols[i]);
    free (symbols);
  }
  g_free (report->trace);
  report->trace = g_string_free (text, FALSE);
  g_free (raw);
}

static void
_report_free (GstMiniObject *object)
{
  auto *report = reinterpret_cast<RanvikReport *> (object);

  g_free (_raw_trace (report));
  g_free (report->message);
  g_free (report->reporter_name);
  g_free (report->trace);
  g_free (report->dotfile_name);
  g_list_free_full (report->shadow_reports, (GDestroyNotify) gst_mini_object_unref);
  g_list_free_full (report->repeated_reports, (GDestroyNotify) gst_mini_object_unref);
  g_mutex_clear (&report->shadow_reports_lock);
  g_free (report);
}

/* Whether a new report keeps the stack trace of the place that raised it.
 * Traces are costly, so they are kept for what will be looked at closely. */
static bool
_should_capture_trace (RanvikReport *report, RanvikReportingDetails reporter_level,
    RanvikReportingDetails runner_level_for_issue,
    RanvikReportingDetails runner_default_level)
{
  if (reporter_level != RANVIK_SHOW_UNKNOWN && reporter_level != RANVIK_SHOW_ALL)
    return false;
  if (report->issue->flags & RANVIK_ISSUE_FLAGS_FORCE_BACKTRACE)
    return true;
  if (report->issue->flags & RANVIK_ISSUE_FLAGS_NO_BACKTRACE)
    return false;
  if (runner_default_level == RANVIK_SHOW_ALL
      || runner_level_for_issue == RANVIK_SHOW_ALL)
    return true;
  if (ranvik_report_check_abort (report))
    return true;
  return report->level == RANVIK_REPORT_LEVEL_CRITICAL;
}

/**
 * ranvik_report_new:
 * @issue: (transfer none): a registered issue (not referenced by the report)
 * @reporter: (transfer none): the reporter (not referenced by the report)
 * @message: the details
 *
 * Returns: (transfer full): a new report.
 */
RanvikReport *
ranvik_report_new (RanvikIssue *issue, RanvikReporter *reporter,
    const gchar *message)
{
  g_return_val_if_fail (issue != nullptr, nullptr);
  g_return_val_if_fail (RANVIK_IS_REPORTER (reporter), nullptr);

  auto *report = g_new0 (RanvikReport, 1);
  gst_mini_object_init (GST_MINI_OBJECT_CAST (report),
      GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED, RANVIK_TYPE_REPORT, nullptr, nullptr,
      _report_free);

  report->reporter = reporter;
  report->issue = issue;
  report->reporter_name = g_strdup (ranvik_reporter_get_name (reporter));
  report->message = g_strdup (message);
  g_mutex_init (&report->shadow_reports_lock);
  report->timestamp = gst_util_get_timestamp () - _ranvik_report_start_time;
  report->reporting_level = RANVIK_SHOW_UNKNOWN;
  report->level = issue->default_level;

  /* A reporter whose runner went away still reports locally; it simply has
   * no runner-side detail levels. */
  RanvikReportingDetails reporter_level = ranvik_reporter_get_reporting_level (reporter);
  RanvikReportingDetails runner_level = RANVIK_SHOW_UNKNOWN;
  RanvikReportingDetails runner_default = RANVIK_SHOW_UNKNOWN;
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (reporter));
  if (runner) {
    runner_level = ranvik_runner_get_reporting_level_for_name (runner.get (),
        g_quark_to_string (issue->issue_id));
    runner_default = ranvik_runner_get_default_reporting_details (runner.get ());
  }

  if (_should_capture_trace (report, reporter_level, runner_level, runner_default))
    _capture_trace (report);

  return report;
}

/**
 * ranvik_report_ref:
 *
 * Returns: (transfer full): @report with one more reference.
 */
RanvikReport *
ranvik_report_ref (RanvikReport *report)
{
  return reinterpret_cast<RanvikReport *> (gst_mini_object_ref (GST_MINI_OBJECT_CAST (report)));
}

void
ranvik_report_unref (RanvikReport *report)
{
  gst_mini_object_unref (GST_MINI_OBJECT_CAST (report));
}

RanvikReportLevel
ranvik_report_get_level (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, RANVIK_REPORT_LEVEL_UNKNOWN);
  return report->level;
}

GstClockTime
ranvik_report_get_timestamp (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, GST_CLOCK_TIME_NONE);
  return report->timestamp;
}

RanvikReportingDetails
ranvik_report_get_reporting_level (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, RANVIK_SHOW_UNKNOWN);
  return report->reporting_level;
}

/**
 * ranvik_report_get_issue_id:
 *
 * Returns: the quark of the issue's "area::name".
 */
RanvikIssueId
ranvik_report_get_issue_id (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, RANVIK_ISSUE_ID_UNKNOWN);
  return report->issue->issue_id;
}

/**
 * ranvik_report_get_issue:
 *
 * Returns: (transfer full): the issue.
 */
RanvikIssue *
ranvik_report_get_issue (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return ranvik_issue_ref (report->issue);
}

/**
 * ranvik_report_get_reporter:
 *
 * Returns: (transfer full) (nullable): the reporter.
 */
RanvikReporter *
ranvik_report_get_reporter (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return report->reporter
      ? static_cast<RanvikReporter *> (g_object_ref (report->reporter))
      : nullptr;
}

/**
 * ranvik_report_get_message:
 *
 * Returns: (transfer full) (nullable): a copy of the details.
 */
gchar *
ranvik_report_get_message (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->message);
}

/**
 * ranvik_report_get_reporter_name:
 *
 * Returns: (transfer full) (nullable): a copy of the reporter's name.
 */
gchar *
ranvik_report_get_reporter_name (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->reporter_name);
}

/**
 * ranvik_report_get_trace:
 *
 * Returns: (transfer full) (nullable): a copy of the stack trace.
 */
gchar *
ranvik_report_get_trace (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  _resolve_trace (report);
  Locker lock (&report->shadow_reports_lock);
  return g_strdup (report->trace);
}

/**
 * ranvik_report_get_dotfile_name:
 *
 * Returns: (transfer full) (nullable): a copy of the graph-dump name.
 */
gchar *
ranvik_report_get_dotfile_name (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->dotfile_name);
}

void
ranvik_report_set_reporting_level (RanvikReport *report,
    RanvikReportingDetails level)
{
  g_return_if_fail (report != nullptr);
  report->reporting_level = level;
}

/**
 * ranvik_report_add_repeated_report:
 * @repeated_report: (transfer none): a later occurrence on the same reporter
 *
 * Two threads may raise the same issue on one reporter at once, so the list
 * is appended under the report's lock (the one guarding shadow reports).
 */
void
ranvik_report_add_repeated_report (RanvikReport *report,
    RanvikReport *repeated_report)
{
  g_return_if_fail (report != nullptr);
  g_return_if_fail (repeated_report != nullptr);

  /* The last link is kept in the second reserved pointer: a reporter that
   * repeats one issue thousands of times would otherwise pay a walk of the
   * whole list for each repetition. Only this function changes the list. */
  Locker lock (&report->shadow_reports_lock);
  auto *&last = reinterpret_cast<GList *&> (report->_ranvik_reserved[1]);
  if (!last || !report->repeated_reports)
    last = g_list_last (report->repeated_reports);
  GList *link = g_list_alloc ();
  link->data = ranvik_report_ref (repeated_report);
  link->prev = last;
  if (last)
    last->next = link;
  else
    report->repeated_reports = link;
  last = link;
}

/**
 * ranvik_report_set_master_report:
 * @master_report: (transfer none): the first report of the issue in the chain
 *
 * Returns: FALSE when the master keeps every report on its own (monitor,
 * all and count details), TRUE otherwise.
 */
gboolean
ranvik_report_set_master_report (RanvikReport *report,
    RanvikReport *master_report)
{
  g_return_val_if_fail (report != nullptr, FALSE);
  g_return_val_if_fail (master_report != nullptr, FALSE);

  if (master_report->reporting_level > RANVIK_SHOW_SUBCHAIN
      && master_report->reporting_level != RANVIK_SHOW_SMART)
    return FALSE;

  report->master_report = master_report;

  Locker lock (&master_report->shadow_reports_lock);
  for (GList *l = master_report->shadow_reports; l; l = l->next) {
    auto *shadow = static_cast<RanvikReport *> (l->data);
    if (shadow->reporter == report->reporter)
      return TRUE;
  }
  master_report->shadow_reports = g_list_append (master_report->shadow_reports,
      ranvik_report_ref (report));
  return TRUE;
}

/* ------------------------------------------------------------------------ */
/* ------------------------------------------------------------------------ */
/* Module set-up                                                            */

gboolean
is_tty (void)
{
  return output_is_tty;
}

static gboolean
_stdout_is_tty (void)
{
#ifdef G_OS_WIN32
  return _isatty (_fileno (stdout)) != 0;
#else
  return isatty (STDOUT_FILENO) != 0;
#endif
}

/**
 * ranvik_report_init:
 *
 * Sets up the reporting module: the issue catalogue and the RANVIK flags on
 * first use (or first use after ranvik_report_deinit()), then the output
 * sinks and the report-server connection.
 */
void
ranvik_report_init (void)
{
  if (!ranvik_report_debug)
    GST_DEBUG_CATEGORY_INIT (ranvik_report_debug, "ranvikreport",
        GST_DEBUG_FG_YELLOW, "Gst ranvik reporting");

  static gsize serializer_registered = 0;
  if (g_once_init_enter (&serializer_registered)) {
    json_boxed_register_serialize_func (RANVIK_TYPE_REPORT, JSON_NODE_OBJECT,
        _report_serialize);
    g_once_init_leave (&serializer_registered, 1);
  }

  if (_ranvik_report_start_time == 0) {
    _ranvik_report_start_time = gst_util_get_timestamp ();

    const gchar *flags = g_getenv ("RANVIK");
    if (flags)
      _warn_unknown_flags (flags);
    _ranvik_flags = flags
        ? static_cast<RanvikDebugFlags> (g_parse_debug_string (flags,
              debug_keys, G_N_ELEMENTS (debug_keys)))
        : RANVIK_FATAL_DEFAULT;

    if (_ranvik_issues) {
      g_critical ("%s: assertion '%s' failed", G_STRFUNC, "_ranvik_issues == NULL");
    } else {
      _ranvik_issues = g_hash_table_new_full (g_direct_hash, g_direct_equal,
          nullptr, (GDestroyNotify) ranvik_issue_unref);
      _register_catalogue ();
    }
  }

  output_is_tty = _stdout_is_tty ();

  _connect_to_server ();
  _open_log_sinks ();
}

void
ranvik_report_deinit (void)
{
  g_clear_pointer (&_ranvik_issues, g_hash_table_unref);
  _ranvik_report_start_time = 0;
  _disconnect_from_server ();
  _close_log_sinks ();
}
