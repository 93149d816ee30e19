/* ranvik: the interface of everything that raises issues.
 *
 * A report travels from ranvik_report() through the implementer's
 * interception, the per-reporter de-duplication table and, when it is a new
 * occurrence, to the runner. Reports are raised from any thread (mostly
 * streaming threads), so everything here is either per-call or guarded by
 * the reporter's reports_lock.
 */
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-report.h"
#include "ranvik-scenario.h"
#include "ranvik-private.h"
#include "ranvik-ptr-private.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

using ranvik::GRef;
using ranvik::Locker;

namespace {

constexpr const gchar *kPrivateKey = "ranvik-reporter-private";

struct ReportUnref {
  void operator() (RanvikReport *report) const { ranvik_report_unref (report); }
};
using ReportPtr = std::unique_ptr<RanvikReport, ReportUnref>;

struct ReporterPrivate {
  GWeakRef runner;
  /* The first live report of each issue on this reporter. */
  std::unordered_map<RanvikIssueId, ReportPtr> reports;
  gchar *name = nullptr;
  GMutex reports_lock;

  ReporterPrivate ()
  {
    g_weak_ref_init (&runner, nullptr);
    g_mutex_init (&reports_lock);
  }
  ~ReporterPrivate ()
  {
    g_weak_ref_clear (&runner);
    reports.clear ();
    g_free (name);
    g_mutex_clear (&reports_lock);
  }
  ReporterPrivate (const ReporterPrivate &) = delete;
  ReporterPrivate &operator= (const ReporterPrivate &) = delete;
};

/* GLib log redirection: the reporter that receives GLib's warnings and
 * criticals, and its private state so that finalising it can put GLib's own
 * handlers back. */
GWeakRef log_reporter;
ReporterPrivate *g_log_handler = nullptr;
guint g_log_handler_ids[3];
GMutex g_log_lock;
constexpr const gchar *kRedirectedDomains[] = { "GStreamer", "GLib", "GLib-GObject" };

void _restore_glib_log_handlers_locked ();

void
_free_private (gpointer data)
{
  auto *priv = static_cast<ReporterPrivate *> (data);

  {
    Locker lock (&g_log_lock);
    if (g_log_handler == priv)
      _restore_glib_log_handlers_locked ();
  }
  delete priv;
}

} // namespace

G_DEFINE_INTERFACE (RanvikReporter, ranvik_reporter, G_TYPE_OBJECT)

static void
ranvik_reporter_default_init (RanvikReporterInterface *iface)
{
  g_object_interface_install_property (iface,
      g_param_spec_object (RANVIK_REPORTER_RUNNER_PROPERTY, "Ranvik Runner",
          "The Ranvik runner to report errors to", RANVIK_TYPE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY
              | G_PARAM_STATIC_STRINGS)));
}

/* Created by whichever operation touches the reporter first; two threads
 * racing here agree on one instance through the atomic replace. */
static ReporterPrivate *
_get_private (RanvikReporter *reporter)
{
  auto *priv = static_cast<ReporterPrivate *> (g_object_get_data (G_OBJECT (reporter), kPrivateKey));
  if (G_LIKELY (priv))
    return priv;

  auto *fresh = new ReporterPrivate ();
  if (g_object_replace_data (G_OBJECT (reporter), kPrivateKey, nullptr, fresh,
          _free_private, nullptr))
    return fresh;

  delete fresh;
  return static_cast<ReporterPrivate *> (g_object_get_data (G_OBJECT (reporter), kPrivateKey));
}

static GstDebugLevel
_debug_level_for (RanvikReportLevel level)
{
  switch (level) {
    case RANVIK_REPORT_LEVEL_CRITICAL:
      return GST_LEVEL_ERROR;
    case RANVIK_REPORT_LEVEL_WARNING:
      return GST_LEVEL_WARNING;
    case RANVIK_REPORT_LEVEL_ISSUE:
      return GST_LEVEL_LOG;
    default:
      return GST_LEVEL_DEBUG;
  }
}

/* Object names come from pipeline descriptions and may hold '%': they are
 * text, not format directives. */
static std::string
_escape_percent (const gchar *text)
{
  std::string out;
  for (const gchar *p = text ? text : "(null)"; *p; p++) {
    out += *p;
    if (*p == '%')
      out += '%';
  }
  return out;
}

static void
_debug_log_report (RanvikReporter *reporter, RanvikIssue *issue, RanvikReport *report,
    const gchar *format, va_list var_args)
{
  GstDebugCategory *cat = _ranvik_debug;
  if (!cat)
    return;

  GstDebugLevel level = _debug_level_for (report->level);
  if (level > gst_debug_category_get_threshold (cat))
    return;

  g_autofree gchar *combined = g_strdup_printf ("<%s> %u (%s) : %s: %s : %s",
      _escape_percent (ranvik_reporter_get_name (reporter)).c_str (), issue->issue_id,
      ranvik_report_level_get_name (issue->default_level),
      _escape_percent (issue->area).c_str (), _escape_percent (issue->summary).c_str (),
      format);
  va_list args;
  G_VA_COPY (args, var_args);
  gst_debug_log_valist (cat, level, __FILE__, G_STRFUNC, __LINE__, nullptr, combined, args);
  va_end (args);
}

/* A repeated occurrence is kept on the first one only when every detail
 * was asked for. */
static gboolean
_keeps_repeated_reports (RanvikReporter *reporter, RanvikRunner *runner, RanvikIssue *issue)
{
  RanvikReportingDetails level = ranvik_reporter_get_reporting_level (reporter);

  if (level == RANVIK_SHOW_ALL)
    return TRUE;
  if (level == RANVIK_SHOW_UNKNOWN && runner
      && ranvik_runner_get_default_reporting_level (runner) == RANVIK_SHOW_ALL)
    return TRUE;
  return (issue->flags & RANVIK_ISSUE_FLAGS_FULL_DETAILS) != 0;
}

/**
 * ranvik_report_valist: (skip)
 * @reporter: the object raising the issue
 * @issue_id: a registered issue
 * @format: printf-style details (GStreamer extensions allowed)
 * @var_args: the arguments of @format
 *
 * Raises an issue on @reporter: builds the report, lets the implementer
 * intercept it, de-duplicates it per issue and hands new occurrences to the
 * reporter's runner. A fatal report ends the process (status -18) after the
 * runner's final report. Runs on any thread.
 *
 * Not for bindings (a va_list): they use ranvik_reporter_report_simple().
 */
void
ranvik_report_valist (RanvikReporter *reporter, RanvikIssueId issue_id,
    const gchar *format, va_list var_args)
{
  RanvikIssue *issue = ranvik_issue_from_id (issue_id);

  g_return_if_fail (issue != NULL);
  g_return_if_fail (GST_IS_RANVIK_REPORTER (reporter));

  ReporterPrivate *priv = _get_private (reporter);

  va_list args;
  G_VA_COPY (args, var_args);
  g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
  va_end (args);

  ReportPtr report (ranvik_report_new (issue, reporter, message));
  if (!report)
    return;

  _debug_log_report (reporter, issue, report.get (), format, var_args);

  RanvikInterceptionReturn result = RANVIK_REPORTER_REPORT;
  RanvikReporterInterface *iface = RANVIK_REPORTER_GET_IFACE (reporter);
  if (iface->intercept_report)
    result = iface->intercept_report (reporter, report.get ());
  if (result == RANVIK_REPORTER_DROP)
    return;

  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (reporter));
  /* Asked before taking reports_lock: it is a virtual call into the
   * implementer, which may take its own locks. */
  gboolean keep_repeated = _keeps_repeated_reports (reporter, runner.get (), issue);

  gboolean new_occurrence;
  {
    Locker lock (&priv->reports_lock);
    auto it = priv->reports.find (issue_id);
    RanvikReport *prev = it != priv->reports.end () ? it->second.get () : nullptr;

    new_occurrence = !prev || prev->level == RANVIK_REPORT_LEVEL_EXPECTED;
    if (new_occurrence)
      priv->reports[issue_id] = ReportPtr (ranvik_report_ref (report.get ()));
    else if (keep_repeated)
      /* Under reports_lock so that two threads repeating the same issue on
       * this reporter do not append to prev at once. */
      ranvik_report_add_repeated_report (prev, report.get ());
  }

  if (!new_occurrence)
    return;

  if (runner && result == RANVIK_REPORTER_REPORT)
    ranvik_runner_add_report (runner.get (), report.get ());

  /* Asked after the runner: an expected issue is no longer fatal. */
  if (ranvik_report_check_abort (report.get ())) {
    if (runner)
      ranvik_runner_printf (runner.get ());
    ranvik_abort ("Fatal report received: %" GST_TIME_FORMAT " <%s>: %u (%s) : %s: %s: %s",
        GST_TIME_ARGS (report->timestamp), ranvik_reporter_get_name (reporter),
        issue->issue_id, ranvik_report_level_get_name (issue->default_level),
        issue->area, issue->summary, report->message);
  }
}

/**
 * ranvik_report: (skip)
 * @reporter: the object raising the issue
 * @issue_id: a registered issue
 * @format: printf-style details
 *
 * Raises an issue on @reporter; see ranvik_report_valist().
 *
 * Not for bindings (variadic): they use ranvik_reporter_report_simple().
 */
void
ranvik_report (RanvikReporter *reporter, RanvikIssueId issue_id, const gchar *format, ...)
{
  va_list var_args;

  va_start (var_args, format);
  ranvik_report_valist (reporter, issue_id, format, var_args);
  va_end (var_args);
}

/**
 * ranvik_reporter_report_simple:
 *
 * Raises an issue with @message as its details, taken literally.
 */
void
ranvik_reporter_report_simple (RanvikReporter *reporter, RanvikIssueId issue_id,
    const gchar *message)
{
  ranvik_report (reporter, issue_id, "%s", message);
}


namespace {

/* Where an action comes from, as shown in reports about it. */
struct ActionContext {
  std::string filename = "Unknown";
  gint lineno = -1;
  gint repeat = 0;
  gint n_repeats = 0;
  std::string debug;
  /* 0 for a top-level action, above 0 for sub-actions. */
  gint level = 0;
  /* The serialised structure, for sub-actions. */
  std::string structure;
};

/* The action record is owned by the scenario engine; its public fields say
 * where the action was written. */
ActionContext
_action_context (RanvikAction *action)
{
  ActionContext context;
  if (action->filename)
    context.filename = action->filename;
  context.lineno = action->lineno;
  context.repeat = action->repeat;
  context.n_repeats = action->n_repeats;
  if (action->debug)
    context.debug = action->debug;
  context.level = ranvik_action_get_level (action);
  if (context.level > 0 && action->structure) {
    g_autofree gchar *structure = gst_structure_to_string (action->structure);
    context.structure = structure;
  }
  return context;
}

std::string
_action_report_format (const ActionContext &context, const gchar *format)
{
  g_autofree gchar *location = g_strdup_printf ("\n> %s:%d", context.filename.c_str (),
      context.lineno);
  std::string out = _escape_percent (location);

  if (context.n_repeats != 0) {
    g_autofree gchar *repeat = g_strdup_printf (" (repeat: %d/%d)", context.repeat,
        context.n_repeats);
    out += repeat;
  }
  out += "\n" + _escape_percent (context.debug.c_str ());
  if (context.level > 0)
    out += "\n       |-> " + _escape_percent (context.structure.c_str ());
  out += "\n       >\n       > ";
  out += format;
  return out;
}

} // namespace

/**
 * ranvik_report_action: (skip)
 * @reporter: the object raising the issue (usually the action's scenario)
 * @action: (nullable): the action the issue is about
 * @issue_id: a registered issue
 * @format: printf-style details
 *
 * Raises an issue about a scenario action, with the action's location in
 * the details, and shows it to the user as an error block under the action.
 *
 * Not for bindings: variadic.
 */
void
ranvik_report_action (RanvikReporter *reporter, RanvikAction *action,
    RanvikIssueId issue_id, const gchar *format, ...)
{
  va_list var_args;

  if (!action) {
    va_start (var_args, format);
    ranvik_report_valist (reporter, issue_id, format, var_args);
    va_end (var_args);
    return;
  }

  ActionContext context = _action_context (action);
  std::string action_format = _action_report_format (context, format);

  va_start (var_args, format);
  ranvik_report_valist (reporter, issue_id, action_format.c_str (), var_args);
  va_end (var_args);

  gboolean colored = g_log_writer_supports_color (fileno (stderr));
  g_autofree gchar *color_start = colored ? gst_debug_construct_term_color (GST_DEBUG_FG_RED)
                                          : g_strdup ("");
  const gchar *color_end = colored ? "\033[0m" : "";
  gint indent = context.level * 2;

  ranvik_printf (nullptr, "%*s%s> Error%s:\n", indent, "", color_start, color_end);

  va_start (var_args, format);
  g_autofree gchar *text = gst_info_strdup_vprintf (action_format.c_str (), var_args);
  va_end (var_args);

  g_auto (GStrv) lines = g_strsplit (text, "\n", -1);
  /* The first line is the empty one before the location. */
  for (gint i = 1; lines[0] && lines[i]; i++)
    ranvik_printf (nullptr, "%*s%s>%s %s\n", indent, "", color_start, color_end, lines[i]);
}

/**
 * ranvik_reporter_get_reporting_level:
 *
 * Returns: the reporter's own detail level, UNKNOWN when it has none.
 */
RanvikReportingDetails
ranvik_reporter_get_reporting_level (RanvikReporter *reporter)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), RANVIK_SHOW_UNKNOWN);

  RanvikReporterInterface *iface = RANVIK_REPORTER_GET_IFACE (reporter);
  if (iface->get_reporting_level)
    return iface->get_reporting_level (reporter);
  return RANVIK_SHOW_UNKNOWN;
}

/**
 * ranvik_reporter_get_pipeline:
 *
 * Returns: (transfer full) (nullable): the pipeline the reporter belongs to.
 */
GstPipeline *
ranvik_reporter_get_pipeline (RanvikReporter *reporter)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), nullptr);

  RanvikReporterInterface *iface = RANVIK_REPORTER_GET_IFACE (reporter);
  if (iface->get_pipeline)
    return iface->get_pipeline (reporter);
  return nullptr;
}

/**
 * ranvik_reporter_get_report:
 *
 * Returns: (transfer none) (nullable): the stored report of @issue_id.
 */
RanvikReport *
ranvik_reporter_get_report (RanvikReporter *reporter, RanvikIssueId issue_id)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), nullptr);

  ReporterPrivate *priv = _get_private (reporter);
  Locker lock (&priv->reports_lock);
  auto it = priv->reports.find (issue_id);
  return it != priv->reports.end () ? it->second.get () : nullptr;
}

/**
 * ranvik_reporter_get_reports:
 *
 * Returns: (transfer full) (element-type RanvikReport): the stored reports.
 */
GList *
ranvik_reporter_get_reports (RanvikReporter *reporter)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), nullptr);

  ReporterPrivate *priv = _get_private (reporter);
  GList *list = nullptr;
  Locker lock (&priv->reports_lock);
  for (auto &entry : priv->reports)
    list = g_list_prepend (list, ranvik_report_ref (entry.second.get ()));
  return g_list_reverse (list);
}

gint
ranvik_reporter_get_reports_count (RanvikReporter *reporter)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), 0);

  ReporterPrivate *priv = _get_private (reporter);
  Locker lock (&priv->reports_lock);
  return static_cast<gint> (priv->reports.size ());
}

void
ranvik_reporter_purge_reports (RanvikReporter *reporter)
{
  g_return_if_fail (GST_IS_RANVIK_REPORTER (reporter));

  ReporterPrivate *priv = _get_private (reporter);
  decltype (priv->reports) purged;
  {
    Locker lock (&priv->reports_lock);
    purged.swap (priv->reports);
  }
}

/**
 * ranvik_reporter_set_name:
 * @name: (transfer full) (nullable): the new name
 */
void
ranvik_reporter_set_name (RanvikReporter *reporter, gchar *name)
{
  g_return_if_fail (GST_IS_RANVIK_REPORTER (reporter));

  ReporterPrivate *priv = _get_private (reporter);
  g_free (priv->name);
  priv->name = name;
}

/**
 * ranvik_reporter_get_name:
 *
 * Returns: (transfer none) (nullable): the reporter's name.
 */
const gchar *
ranvik_reporter_get_name (RanvikReporter *reporter)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), nullptr);

  return _get_private (reporter)->name;
}

void
ranvik_reporter_set_runner (RanvikReporter *reporter, RanvikRunner *runner)
{
  g_return_if_fail (GST_IS_RANVIK_REPORTER (reporter));

  g_weak_ref_set (&_get_private (reporter)->runner, runner);
  g_object_notify (G_OBJECT (reporter), RANVIK_REPORTER_RUNNER_PROPERTY);
}

/**
 * ranvik_reporter_get_runner:
 *
 * Returns: (transfer full) (nullable): the runner reports go to, if it is
 * still alive.
 */
RanvikRunner *
ranvik_reporter_get_runner (RanvikReporter *reporter)
{
  g_return_val_if_fail (GST_IS_RANVIK_REPORTER (reporter), nullptr);

  return static_cast<RanvikRunner *> (g_weak_ref_get (&_get_private (reporter)->runner));
}

/* Runs on the thread that logs. */
static void
_log_handler (const gchar *domain, GLogLevelFlags log_level, const gchar *message,
    gpointer user_data)
{
  auto reporter = GRef<GObject>::adopt (static_cast<GObject *> (g_weak_ref_get (&log_reporter)));

  if (reporter && !(log_level & G_LOG_LEVEL_ERROR)) {
    if (log_level & G_LOG_LEVEL_CRITICAL)
      ranvik_report (RANVIK_REPORTER (reporter.get ()), RANVIK_ISSUE_ID ("g-log::critical"),
          "%s", message);
    else if (log_level & G_LOG_LEVEL_WARNING)
      ranvik_report (RANVIK_REPORTER (reporter.get ()), RANVIK_ISSUE_ID ("g-log::warning"),
          "%s", message);
    return;
  }

  g_autofree gchar *trace = gst_debug_get_stack_trace (GST_STACK_TRACE_SHOW_FULL);
  if (trace)
    ranvik_printf (nullptr, "\nStack trace:\n%s\n", trace);
  g_log_default_handler (domain, log_level, message, nullptr);
}

namespace {

void
_restore_glib_log_handlers_locked ()
{
  for (guint i = 0; i < G_N_ELEMENTS (kRedirectedDomains); i++) {
    if (g_log_handler_ids[i])
      g_log_remove_handler (kRedirectedDomains[i], g_log_handler_ids[i]);
    g_log_handler_ids[i] = 0;
  }
  g_log_set_default_handler (g_log_default_handler, nullptr);
  g_log_handler = nullptr;
}

} // namespace

/**
 * ranvik_reporter_set_handle_g_logs:
 *
 * Turns GLib warnings and criticals of the GStreamer and GLib domains (and
 * of any domain without a handler of its own) into "g-log::warning" and
 * "g-log::critical" reports of @reporter, until @reporter is finalised.
 */
void
ranvik_reporter_set_handle_g_logs (RanvikReporter *reporter)
{
  g_return_if_fail (GST_IS_RANVIK_REPORTER (reporter));

  ReporterPrivate *priv = _get_private (reporter);
  Locker lock (&g_log_lock);

  g_weak_ref_set (&log_reporter, reporter);
  g_log_set_default_handler (_log_handler, nullptr);
  for (guint i = 0; i < G_N_ELEMENTS (kRedirectedDomains); i++) {
    if (g_log_handler_ids[i])
      g_log_remove_handler (kRedirectedDomains[i], g_log_handler_ids[i]);
    g_log_handler_ids[i] = g_log_set_handler (kRedirectedDomains[i], G_LOG_LEVEL_MASK,
        _log_handler, nullptr);
  }
  g_log_handler = priv;
}
