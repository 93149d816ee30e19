/* ranvik: the collector of reports and maker of the verdict.
 *
 * Reports arrive from any thread (ranvik_runner_add_report is called from the
 * reporter path, often on streaming threads). `mutex` guards the stored
 * reports and the expected issues; the detail levels are set while the
 * runner is constructed and only read afterwards. Signals are never emitted
 * with `mutex` held.
 *
 * The runner is also a tracer: it watches element creation so that, when it
 * was made by the tracing system, it can monitor new pipelines by itself.
 */
#include "ranvik-runner.h"
#include "ranvik-runner-private.h"
#include "ranvik-tracer-private.h"
#include "ranvik.h"
#include "ranvik-private.h"
#include "ranvik-ptr-private.h"
#include "ranvik-utils-private.h"
#include "ranvik-mock-decryptor-private.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

using ranvik::GRef;
using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_runner_debug);
#define GST_CAT_DEFAULT ranvik_runner_debug

namespace {

struct ReportUnref {
  void operator() (RanvikReport *report) const { ranvik_report_unref (report); }
};
using ReportPtr = std::unique_ptr<RanvikReport, ReportUnref>;

ReportPtr
_take_ref (RanvikReport *report)
{
  return ReportPtr (ranvik_report_ref (report));
}

struct PatternSpecFree {
  void operator() (GPatternSpec *pattern) const { g_pattern_spec_free (pattern); }
};

struct PatternLevel {
  std::unique_ptr<GPatternSpec, PatternSpecFree> pattern;
  RanvikReportingDetails level;
};

/* The reports of one issue folded into a single summary. */
struct FoldedIssue {
  RanvikIssueId issue_id;
  std::vector<ReportPtr> reports;
};

void
_free_structure_list (GList *list)
{
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (gst_structure_free));
}

} // namespace

struct _RanvikRunnerPrivate {
  GMutex mutex;
  /* Reports stored whole, in arrival order. */
  std::vector<ReportPtr> reports;
  RanvikReportingDetails default_level = RANVIK_SHOW_SMART;
  /* Folded summaries in order of first occurrence. */
  std::vector<FoldedIssue> reports_by_type;
  /* In match order: entries naming issues or pads (with "__") first. */
  std::deque<PatternLevel> report_pattern_levels;
  gboolean user_created = FALSE;
  gchar *pipeline_names = nullptr;
  gchar **pipeline_names_strv = nullptr;
  /* (element-type GstStructure): expected issues not matched yet. */
  GList *expected_issues = nullptr;
  gboolean monitor_all_pipelines = FALSE;
  /* The run of a runner made by the tracing system has ended. */
  gint exited_on_dispose = FALSE;
  /* Whether the "element-new" tracing hook is registered for this runner. */
  gint hook_registered = FALSE;

  _RanvikRunnerPrivate () { g_mutex_init (&mutex); }
  ~_RanvikRunnerPrivate ()
  {
    reports.clear ();
    reports_by_type.clear ();
    report_pattern_levels.clear ();
    g_free (pipeline_names);
    g_strfreev (pipeline_names_strv);
    _free_structure_list (expected_issues);
    g_mutex_clear (&mutex);
  }
};

G_DEFINE_TYPE_WITH_PRIVATE (RanvikRunner, ranvik_runner, GST_TYPE_TRACER)

enum {
  PROP_0,
  PROP_PARAMS,
};

enum {
  REPORT_ADDED_SIGNAL,
  STOPPING_SIGNAL,
  LAST_SIGNAL
};

static guint signals[LAST_SIGNAL];

/* The runner made during library initialisation, until it is handed out. */
static RanvikRunner *first_runner = nullptr;
/* Set while ranvik_init_runner builds first_runner, so that its
 * construction does not try to initialise the library again. */
static gboolean creating_first_runner = FALSE;
/* Set while the library or ranvik_runner_new() builds a runner for its
 * owner. */
static gboolean creating_user_runner = FALSE;
/* Once an element exists, a new runner would miss it. */
static gint element_created = FALSE;

/* "::" separates an issue's area from its name and ":" separates a pattern
 * from its level, so issue identifiers are written with "__" internally. */
static std::string
_replace_double_colons (const gchar *text)
{
  std::string out (text);
  for (size_t pos = 0; (pos = out.find ("::", pos)) != std::string::npos; pos += 2)
    out.replace (pos, 2, "__");
  return out;
}

static gboolean
_parse_reporting_level (const gchar *text, RanvikReportingDetails *level)
{
  g_autofree gchar *stripped = g_strstrip (g_strdup (text));

  if (g_ascii_isdigit (stripped[0])) {
    guint64 value;
    if (!g_ascii_string_to_unsigned (stripped, 10, 0, G_MAXINT, &value, nullptr))
      return FALSE;
    *level = static_cast<RanvikReportingDetails> (value);
    return TRUE;
  }

  static const struct {
    const gchar *name;
    RanvikReportingDetails level;
  } names[] = {
    { "smart", RANVIK_SHOW_SMART },
    { "none", RANVIK_SHOW_NONE },
    { "synthetic", RANVIK_SHOW_SYNTHETIC },
    { "subchain", RANVIK_SHOW_SUBCHAIN },
    { "monitor", RANVIK_SHOW_MONITOR },
    { "all", RANVIK_SHOW_ALL },
  };
  for (const auto &entry : names) {
    if (!g_ascii_strcasecmp (stripped, entry.name)) {
      *level = entry.level;
      return TRUE;
    }
  }
  return FALSE;
}

/* Says once per process, on standard error, that an entry of
 * RANVIK_REPORTING_DETAILS is not used: a misspelt level would otherwise
 * change nothing without a word. */
static void
_warn_unusable_reporting_details (const gchar *text, const gchar *entry)
{
  static gint warned = 0;
  if (!g_atomic_int_compare_and_exchange (&warned, 0, 1))
    return;
  g_printerr ("RANVIK_REPORTING_DETAILS='%s': ignoring '%s', which is neither a level "
      "(none, synthetic, subchain, monitor, all, smart or their number) nor "
      "pattern:level\n", text, entry);
}

/* RANVIK_REPORTING_DETAILS: a comma-separated list of default levels and
 * pattern:level entries; what does not parse is skipped (with a warning). */
static void
_set_report_levels_from_string (RanvikRunnerPrivate *priv, const gchar *text)
{
  GST_DEBUG ("setting report levels from string [%s]", text);

  g_auto (GStrv) entries = g_strsplit (text, ",", -1);
  for (gchar **entry = entries; *entry; entry++) {
    std::string item = _replace_double_colons (*entry);
    size_t colon = item.find (':');
    RanvikReportingDetails level;

    if (colon == std::string::npos) {
      if (_parse_reporting_level (item.c_str (), &level))
        priv->default_level = level;
      else
        _warn_unusable_reporting_details (text, *entry);
      continue;
    }

    std::string pattern = item.substr (0, colon);
    if (!_parse_reporting_level (item.c_str () + colon + 1, &level)) {
      _warn_unusable_reporting_details (text, *entry);
      continue;
    }

    PatternLevel pattern_level { std::unique_ptr<GPatternSpec, PatternSpecFree> (
                                     g_pattern_spec_new (pattern.c_str ())),
      level };
    if (pattern.find ("__") != std::string::npos)
      priv->report_pattern_levels.push_front (std::move (pattern_level));
    else
      priv->report_pattern_levels.push_back (std::move (pattern_level));
  }
}

/* The "element-new" tracing hook; runs on the thread creating @element. */
static void
_element_created (GObject *tracer, GstClockTime ts, GstElement *element)
{
  RanvikRunner *runner = RANVIK_RUNNER (tracer);
  RanvikRunnerPrivate *priv = runner->priv;

  g_atomic_int_set (&element_created, TRUE);

  if (!GST_IS_PIPELINE (element))
    return;

  gboolean monitor = FALSE;
  if (priv->monitor_all_pipelines) {
    monitor = TRUE;
  } else if (priv->user_created) {
    monitor = FALSE;
  } else if (!priv->pipeline_names_strv) {
    monitor = TRUE;
  } else {
    RanvikMonitor *existing = ranvik_get_monitor (G_OBJECT (element));
    if (existing) {
      auto other_runner = GRef<RanvikRunner>::adopt (
          ranvik_reporter_get_runner (RANVIK_REPORTER (existing)));
      GST_ERROR_OBJECT (runner, "Pipeline %" GST_PTR_FORMAT " is already monitored by %"
          GST_PTR_FORMAT " using runner: %" GST_PTR_FORMAT " NOT monitoring again.",
          element, existing, other_runner.get ());
      return;
    }

    for (gchar **pattern = priv->pipeline_names_strv; *pattern; pattern++) {
      if (g_pattern_match_simple (*pattern, GST_OBJECT_NAME (element))) {
        monitor = TRUE;
        break;
      }
    }
  }

  if (!monitor)
    return;

  /* The monitor lives as long as the pipeline it watches. */
  RanvikMonitor *pipeline_monitor = ranvik_monitor_factory_create (GST_OBJECT (element),
      runner, nullptr);
  if (pipeline_monitor) {
    g_object_set_data_full (G_OBJECT (element), "ranvik-runner-pipeline-monitor",
        pipeline_monitor, gst_object_unref);
    _ranvik_tracer_pipeline_monitored (runner, element, pipeline_monitor);
  }
}

static void
ranvik_runner_init (RanvikRunner *runner)
{
  runner->priv = new (ranvik_runner_get_instance_private (runner)) RanvikRunnerPrivate ();
  RanvikRunnerPrivate *priv = runner->priv;

  /* Runners are owned by whoever creates them, not floating. */
  gst_object_ref_sink (runner);

  const gchar *details = g_getenv ("RANVIK_REPORTING_DETAILS");
  if (details)
    _set_report_levels_from_string (priv, details);

  priv->expected_issues = ranvik_get_test_file_expected_issues ();

  /* The "element-new" hook is registered once construction tells who made
   * the runner. */

  /* Any pipeline under test can use the stand-in decryptor by name. */
  _ranvik_mockdecryptor_register ();
}

/* Registering any tracing hook makes GStreamer time-stamp and dispatch every
 * pad push, chain and query to the tracing system for the rest of the
 * process, which more than doubles the cost of a buffer on a cheap pipeline.
 * So only runners that watch pipelines by themselves register the hook: the
 * ones the tracing system makes, and any runner asked to monitor every
 * pipeline. A runner made for an owner leaves monitoring to its owner. */
static void
_register_element_hook (RanvikRunner *runner)
{
  if (g_atomic_int_compare_and_exchange (&runner->priv->hook_registered, FALSE, TRUE))
    gst_tracing_register_hook (GST_TRACER (runner), "element-new", G_CALLBACK (_element_created));
}

/* Element monitors note their elements here, so that runners without the
 * "element-new" hook still know an element exists. */
void
_ranvik_runner_note_element_created (void)
{
  if (!g_atomic_int_get (&element_created))
    g_atomic_int_set (&element_created, TRUE);
}

static void
_set_params (RanvikRunnerPrivate *priv, const gchar *params)
{
  g_free (priv->pipeline_names);
  g_strfreev (priv->pipeline_names_strv);
  priv->pipeline_names = g_strdup (params);
  priv->pipeline_names_strv = params ? g_strsplit (params, ",", -1) : nullptr;
}

static void
ranvik_runner_constructed (GObject *object)
{
  RanvikRunner *runner = RANVIK_RUNNER (object);

  G_OBJECT_CLASS (ranvik_runner_parent_class)->constructed (object);

  if (!creating_first_runner && !creating_user_runner) {
    /* Made by the tracing system, which sinks the floating reference it
     * gets and leaves the runner to the tracing hooks: the runner then goes
     * (and ends its run) when GStreamer is shut down. */
    g_object_force_floating (object);

    gchar *patterns = nullptr;
    gboolean replace_patterns = FALSE;
    if (!_ranvik_tracer_setup (runner, runner->priv->pipeline_names, &patterns,
            &replace_patterns)) {
      /* Another tracer runner watches this process: this one only exists. */
      runner->priv->user_created = TRUE;
      return;
    }
    if (replace_patterns)
      _set_params (runner->priv, patterns);
    g_free (patterns);
    _register_element_hook (runner);
  }

  /* A runner made before the library is up (by the tracing system) brings
   * the library up and becomes its first runner. */
  if (!creating_first_runner && !ranvik_is_initialized ()) {
    first_runner = runner;
    ranvik_init ();
    first_runner = nullptr;
  }

  /* A test file the tracer loaded came after instance initialisation. */
  if (!runner->priv->user_created && !runner->priv->expected_issues)
    runner->priv->expected_issues = ranvik_get_test_file_expected_issues ();
}

static void
ranvik_runner_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  RanvikRunner *runner = RANVIK_RUNNER (object);

  switch (prop_id) {
    case PROP_PARAMS:
      _set_params (runner->priv, g_value_get_string (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_runner_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  RanvikRunner *runner = RANVIK_RUNNER (object);

  switch (prop_id) {
    case PROP_PARAMS:
      g_value_set_string (value, runner->priv->pipeline_names);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* A runner made by the tracing system ends its run when it goes away:
 * nobody else will print the result. Done here rather than in finalize so
 * that the "stopping" handlers see a live object. */
static void
ranvik_runner_dispose (GObject *object)
{
  RanvikRunner *runner = RANVIK_RUNNER (object);

  if (!runner->priv->user_created)
    _ranvik_runner_end_run (runner);

  G_OBJECT_CLASS (ranvik_runner_parent_class)->dispose (object);
}

void
_ranvik_runner_end_run (RanvikRunner *runner)
{
  if (!g_atomic_int_compare_and_exchange (&runner->priv->exited_on_dispose, FALSE, TRUE))
    return;
  _ranvik_tracer_run_ended (runner, ranvik_runner_exit (runner, TRUE));
}

static void
ranvik_runner_finalize (GObject *object)
{
  RanvikRunner *runner = RANVIK_RUNNER (object);
  /* Made by the tracing system: nobody else will shut the library down. */
  gboolean owns_library = !runner->priv->user_created;

  _ranvik_tracer_runner_gone (runner);
  runner->priv->~RanvikRunnerPrivate ();

  G_OBJECT_CLASS (ranvik_runner_parent_class)->finalize (object);

  if (owns_library)
    ranvik_deinit ();
}

static void
ranvik_runner_class_init (RanvikRunnerClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->constructed = ranvik_runner_constructed;
  gobject_class->set_property = ranvik_runner_set_property;
  gobject_class->get_property = ranvik_runner_get_property;
  gobject_class->dispose = ranvik_runner_dispose;
  gobject_class->finalize = ranvik_runner_finalize;

  g_object_class_install_property (gobject_class, PROP_PARAMS,
      g_param_spec_string ("params", "Params", "Extra configuration parameters", nullptr,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT
              | G_PARAM_STATIC_STRINGS)));

  signals[REPORT_ADDED_SIGNAL] = g_signal_new ("report-added", G_TYPE_FROM_CLASS (klass),
      G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, RANVIK_TYPE_REPORT);
  signals[STOPPING_SIGNAL] = g_signal_new ("stopping", G_TYPE_FROM_CLASS (klass),
      G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);

  GST_DEBUG_CATEGORY_INIT (ranvik_runner_debug, "ranvikrunner", GST_DEBUG_FG_YELLOW,
      "Gst ranvik runner");
}

/**
 * ranvik_runner_new:
 *
 * Returns: (transfer full): the runner made during library initialisation
 * if nobody took it yet, else a new runner. Stops the process when elements
 * were already created, since the new runner would not have seen them.
 */
RanvikRunner *
ranvik_runner_new (void)
{
  RanvikRunner *runner;

  if (first_runner) {
    runner = first_runner;
    first_runner = nullptr;
  } else if (g_atomic_int_get (&element_created)) {
    ranvik_abort ("Should never create a RanvikRunner after a GstElement has been "
                  "created in the same process.");
  } else {
    creating_user_runner = TRUE;
    runner = RANVIK_RUNNER (g_object_new (RANVIK_TYPE_RUNNER, nullptr));
    creating_user_runner = FALSE;
    runner->priv->user_created = TRUE;
  }

  GList *overrides = ranvik_override_registry_get_override_list (ranvik_override_registry_get ());
  for (GList *l = overrides; l; l = l->next)
    ranvik_reporter_set_runner (RANVIK_REPORTER (l->data), runner);
  g_list_free (overrides);

  return runner;
}

/* Takes @report's level to EXPECTED when an expected issue describes it.
 * Called with priv->mutex held, since matching consumes entries. */
static gboolean
_expected_issue_matches (GstStructure *expected, RanvikReport *report)
{
  RanvikIssue *issue = report->issue;

  if (gst_structure_has_field (expected, "issue-id")) {
    const gchar *id = gst_structure_get_string (expected, "issue-id");
    if (!id || g_quark_try_string (id) != issue->issue_id)
      return FALSE;
  }
  if (gst_structure_has_field (expected, "summary")) {
    const gchar *summary = gst_structure_get_string (expected, "summary");
    if (!summary || g_strcmp0 (summary, issue->summary))
      return FALSE;
  }
  if (gst_structure_has_field (expected, "details")) {
    const gchar *details = gst_structure_get_string (expected, "details");
    if (!details
        || !g_regex_match_simple (details, report->message ? report->message : "",
            static_cast<GRegexCompileFlags> (0), static_cast<GRegexMatchFlags> (0)))
      return FALSE;
  }
  if (gst_structure_has_field (expected, "detected-on")) {
    const gchar *detected_on = gst_structure_get_string (expected, "detected-on");
    if (!detected_on || g_strcmp0 (detected_on, report->reporter_name))
      return FALSE;
  }
  if (gst_structure_has_field (expected, "level")) {
    const gchar *level = gst_structure_get_string (expected, "level");
    if (!level || g_strcmp0 (level, ranvik_report_level_get_name (report->level)))
      return FALSE;
  }
  return TRUE;
}

static gboolean
_is_sometimes (const GstStructure *expected)
{
  gboolean sometimes = FALSE;
  return gst_structure_get_boolean (expected, "sometimes", &sometimes) && sometimes;
}

static void
_apply_expected_issues (RanvikRunner *runner, RanvikReport *report)
{
  RanvikRunnerPrivate *priv = runner->priv;
  Locker lock (&priv->mutex);

  for (GList *l = priv->expected_issues; l; l = l->next) {
    auto *expected = static_cast<GstStructure *> (l->data);
    if (!_expected_issue_matches (expected, report))
      continue;

    GST_INFO_OBJECT (runner, "Found expected issue: %p", expected);
    if (!_is_sometimes (expected)) {
      priv->expected_issues = g_list_delete_link (priv->expected_issues, l);
      gst_structure_free (expected);
    }
    report->level = RANVIK_REPORT_LEVEL_EXPECTED;
    return;
  }
}

/* Dumps the reporter's pipeline as a graph named after @report.
 * @config: (nullable): the "dot-pipeline" configuration asking for it */
static void
_dot_pipeline (RanvikReport *report, const GstStructure *config)
{
  auto pipeline = GRef<GstPipeline>::adopt (ranvik_reporter_get_pipeline (report->reporter));
  if (!pipeline)
    return;

  GstClockTime start = _ranvik_get_start_time ();
  GstClockTime now = gst_util_get_timestamp ();
  GstClockTime elapsed = GST_CLOCK_TIME_IS_VALID (start) && now >= start
      ? now - start : GST_CLOCK_TIME_NONE;

  g_autofree gchar *reporter_basename = g_path_get_basename (
      report->reporter_name ? report->reporter_name : "(null)");
  gchar *name = g_strdup_printf ("%" GST_TIME_FORMAT "-ranvik-report-%s-on-%s-%s",
      GST_TIME_ARGS (elapsed), ranvik_report_level_get_name (report->level),
      reporter_basename, g_quark_to_string (report->issue->issue_id));

  gint details = GST_DEBUG_GRAPH_SHOW_ALL;
  if (config)
    gst_structure_get_int (config, "details", &details);

  gst_debug_bin_to_dot_file (GST_BIN (pipeline.get ()),
      static_cast<GstDebugGraphDetails> (details), name);

  g_free (report->dotfile_name);
  report->dotfile_name = name;
}

static void
_dot_pipeline_if_asked (RanvikReport *report)
{
  if (report->level == RANVIK_REPORT_LEVEL_CRITICAL || ranvik_report_check_abort (report)) {
    _dot_pipeline (report, nullptr);
    return;
  }

  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    auto *config = static_cast<const GstStructure *> (l->data);

    if (g_strcmp0 (gst_structure_get_string (config, "action"), "dot-pipeline"))
      continue;

    const gchar *level_name = gst_structure_get_string (config, "report-level");
    RanvikReportLevel level = level_name ? ranvik_report_level_from_name (level_name)
                                         : RANVIK_REPORT_LEVEL_CRITICAL;
    if (level >= report->level) {
      _dot_pipeline (report, config);
      return;
    }
  }
}

namespace {
enum class Storage { DROP, WHOLE, FOLD };
}

static Storage
_storage_for (RanvikRunner *runner, RanvikReport *report)
{
  RanvikRunnerPrivate *priv = runner->priv;
  RanvikReportingDetails level = ranvik_reporter_get_reporting_level (report->reporter);

  if (level == RANVIK_SHOW_UNKNOWN)
    level = ranvik_runner_get_reporting_level_for_name (runner,
        g_quark_to_string (report->issue->issue_id));

  if (level != RANVIK_SHOW_UNKNOWN) {
    if (level == RANVIK_SHOW_NONE) {
      GST_DEBUG_OBJECT (runner, "Not reporting.");
      return Storage::DROP;
    }
    return Storage::WHOLE;
  }

  ranvik_report_set_reporting_level (report, priv->default_level);
  switch (priv->default_level) {
    case RANVIK_SHOW_NONE:
      return Storage::DROP;
    case RANVIK_SHOW_SYNTHETIC:
      return report->trace ? Storage::WHOLE : Storage::FOLD;
    case RANVIK_SHOW_SMART:
      if (ranvik_report_check_abort (report) || report->level == RANVIK_REPORT_LEVEL_CRITICAL
          || report->trace)
        return Storage::WHOLE;
      return Storage::FOLD;
    default:
      return Storage::WHOLE;
  }
}

/**
 * ranvik_runner_add_report:
 * @runner: the runner
 * @report: (transfer none): a report handed over by its reporter
 *
 * Collects @report: applies the expected issues, sends it to the report
 * server, dumps a graph when it is severe and stores it whole, folded or
 * not at all. Runs on any thread.
 */
void
ranvik_runner_add_report (RanvikRunner *runner, RanvikReport *report)
{
  g_return_if_fail (RANVIK_IS_RUNNER (runner));
  g_return_if_fail (report != nullptr);

  RanvikRunnerPrivate *priv = runner->priv;

  if (report->level == RANVIK_REPORT_LEVEL_IGNORE)
    return;

  _apply_expected_issues (runner, report);
  ranvik_send (json_boxed_serialize (RANVIK_TYPE_REPORT, report));
  _dot_pipeline_if_asked (report);

  switch (_storage_for (runner, report)) {
    case Storage::DROP:
      return;
    case Storage::WHOLE:
      {
        Locker lock (&priv->mutex);
        priv->reports.push_back (_take_ref (report));
      }
      g_signal_emit (runner, signals[REPORT_ADDED_SIGNAL], 0, report);
      return;
    case Storage::FOLD:
      {
        Locker lock (&priv->mutex);
        RanvikIssueId id = report->issue->issue_id;
        auto it = std::find_if (priv->reports_by_type.begin (), priv->reports_by_type.end (),
            [id] (const FoldedIssue &folded) { return folded.issue_id == id; });
        if (it == priv->reports_by_type.end ()) {
          priv->reports_by_type.push_back (FoldedIssue { id, {} });
          it = std::prev (priv->reports_by_type.end ());
        }
        it->reports.push_back (_take_ref (report));
      }
      return;
  }
}

/**
 * ranvik_runner_get_reports:
 *
 * Returns: (transfer full) (element-type RanvikReport): the reports stored
 * whole, in arrival order.
 */
GList *
ranvik_runner_get_reports (RanvikRunner *runner)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), nullptr);

  RanvikRunnerPrivate *priv = runner->priv;
  GList *list = nullptr;
  Locker lock (&priv->mutex);
  for (auto &report : priv->reports)
    list = g_list_prepend (list, ranvik_report_ref (report.get ()));
  return g_list_reverse (list);
}

/**
 * ranvik_runner_take_reports:
 *
 * Hands over the reports collected since the runner was made or since the
 * last call, and forgets them: what one test of a process raised is not
 * seen by the next one (nor by the final report). Reports stored whole
 * come first, in arrival order, then the reports of each folded issue.
 *
 * Returns: (transfer full) (element-type RanvikReport): the reports taken.
 */
GList *
ranvik_runner_take_reports (RanvikRunner *runner)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), nullptr);

  RanvikRunnerPrivate *priv = runner->priv;
  std::vector<ReportPtr> whole;
  std::vector<FoldedIssue> folded;
  {
    Locker lock (&priv->mutex);
    whole.swap (priv->reports);
    folded.swap (priv->reports_by_type);
  }
  GList *list = nullptr;
  for (auto &report : whole)
    list = g_list_prepend (list, report.release ());
  for (auto &issue : folded) {
    for (auto &report : issue.reports)
      list = g_list_prepend (list, report.release ());
  }
  return g_list_reverse (list);
}

/**
 * ranvik_runner_get_reports_count:
 *
 * Returns: the number of issues found: whole reports with their repeated
 * occurrences, and one per folded issue.
 */
guint
ranvik_runner_get_reports_count (RanvikRunner *runner)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), 0);

  RanvikRunnerPrivate *priv = runner->priv;
  Locker lock (&priv->mutex);
  guint count = priv->reports.size ();
  for (auto &report : priv->reports) {
    /* Repeated reports are appended under the report's own lock. */
    Locker report_lock (&report->shadow_reports_lock);
    count += g_list_length (report->repeated_reports);
  }
  return count + priv->reports_by_type.size ();
}

RanvikReportingDetails
ranvik_runner_get_default_reporting_level (RanvikRunner *runner)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), RANVIK_SHOW_UNKNOWN);

  return runner->priv->default_level;
}

RanvikReportingDetails
ranvik_runner_get_default_reporting_details (RanvikRunner *runner)
{
  return ranvik_runner_get_default_reporting_level (runner);
}

/**
 * ranvik_runner_get_reporting_level_for_name:
 * @name: an issue identifier or the name of a monitored object
 *
 * Returns: the level RANVIK_REPORTING_DETAILS gives to @name, UNKNOWN when
 * no pattern matches it.
 */
RanvikReportingDetails
ranvik_runner_get_reporting_level_for_name (RanvikRunner *runner, const gchar *name)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), RANVIK_SHOW_UNKNOWN);
  g_return_val_if_fail (name != nullptr, RANVIK_SHOW_UNKNOWN);

  std::string fixed = _replace_double_colons (name);
  for (const auto &pattern_level : runner->priv->report_pattern_levels) {
    if (g_pattern_spec_match_string (pattern_level.pattern.get (), fixed.c_str ()))
      return pattern_level.level;
  }
  return RANVIK_SHOW_UNKNOWN;
}

/* Details of one report of a folded summary: shown for criticals, which
 * also decide the verdict, and for issues that always want them. */
static void
_print_folded_report (RanvikReport *report, std::vector<ReportPtr> &criticals)
{
  ranvik_report_print_detected_on (report);
  if (report->level == RANVIK_REPORT_LEVEL_CRITICAL) {
    criticals.push_back (_take_ref (report));
    ranvik_report_print_details (report);
  } else if (report->issue->flags & RANVIK_ISSUE_FLAGS_FULL_DETAILS) {
    ranvik_report_print_details (report);
  }
}

/**
 * ranvik_runner_printf:
 *
 * Prints the final report: folded summaries, then the whole reports the
 * RANVIK print flags allow, the criticals (on standard error) and the
 * number of issues found.
 *
 * Returns: 18 when a critical report was collected, else 0.
 */
int
ranvik_runner_printf (RanvikRunner *runner)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), 1);

  RanvikRunnerPrivate *priv = runner->priv;
  std::vector<ReportPtr> criticals;

  {
    Locker lock (&priv->mutex);
    for (auto &folded : priv->reports_by_type) {
      RanvikReport *first = folded.reports.front ().get ();

      ranvik_report_print_level (first);
      for (auto &report : folded.reports)
        _print_folded_report (report.get (), criticals);
      ranvik_report_print_description (first);
      ranvik_printf (nullptr, "\n");
    }
  }

  GList *reports = ranvik_runner_get_reports (runner);
  for (GList *l = reports; l; l = l->next) {
    auto *report = static_cast<RanvikReport *> (l->data);

    if (ranvik_report_should_print (report))
      ranvik_report_printf (report);
    if (report->level == RANVIK_REPORT_LEVEL_CRITICAL)
      criticals.push_back (_take_ref (report));
  }
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (ranvik_report_unref));

  int ret = 0;
  if (!criticals.empty ()) {
    g_printerr ("\n\n**Got criticals. Return value set to 18**:\n");
    for (auto &critical : criticals)
      g_printerr ("  * critical error %s\n", critical->message);
    g_printerr ("\n");
    ret = 18;
  }

  ranvik_printf (nullptr, "Issues found: %u\n", ranvik_runner_get_reports_count (runner));
  return ret;
}

/**
 * ranvik_runner_exit:
 * @print_result: whether to print the final report
 *
 * Ends the run: lets the end-of-run checks report ("stopping"), computes the
 * verdict, and stops the process (status -18) when a configuration
 * structure was never used or an expected issue never happened.
 *
 * Returns: 18 when a critical report was stored whole, else 0.
 */
int
ranvik_runner_exit (RanvikRunner *runner, gboolean print_result)
{
  g_return_val_if_fail (RANVIK_IS_RUNNER (runner), 1);

  RanvikRunnerPrivate *priv = runner->priv;

  g_signal_emit (runner, signals[STOPPING_SIGNAL], 0);

  int ret = 0;
  if (print_result) {
    ret = ranvik_runner_printf (runner);
  } else {
    Locker lock (&priv->mutex);
    for (auto &report : priv->reports) {
      if (report->level == RANVIK_REPORT_LEVEL_CRITICAL) {
        ret = 18;
        break;
      }
    }
  }

  GList *configs = ranvik_get_config (nullptr);
  for (GList *l = configs; l; l = l->next) {
    auto *config = static_cast<GstStructure *> (l->data);
    if (!gst_structure_has_field (config, "__n_usages__"))
      ranvik_error_structure (config, "Unused config: '%" GST_PTR_FORMAT "'", config);
  }
  g_list_free (configs);

  GList *expected_issues;
  {
    Locker lock (&priv->mutex);
    expected_issues = std::exchange (priv->expected_issues, nullptr);
  }
  for (GList *l = expected_issues; l; l = l->next) {
    auto *expected = static_cast<GstStructure *> (l->data);
    if (_is_sometimes (expected))
      continue;

    GstStructure *shown = _ranvik_structure_copy_without_location (expected);
    ranvik_error_structure (expected, "Expected issue didn't happen: '%" GST_PTR_FORMAT "'",
        shown);
  }
  _free_structure_list (expected_issues);

  return ret;
}

void
_ranvik_runner_add_expected_issues (RanvikRunner *runner, GList *expected_issues)
{
  g_return_if_fail (RANVIK_IS_RUNNER (runner));

  Locker lock (&runner->priv->mutex);
  runner->priv->expected_issues = g_list_concat (runner->priv->expected_issues, expected_issues);
}

void
ranvik_runner_set_monitor_all_pipelines (RanvikRunner *runner, gboolean monitor_all)
{
  g_return_if_fail (RANVIK_IS_RUNNER (runner));

  runner->priv->monitor_all_pipelines = monitor_all;
  if (monitor_all)
    _register_element_hook (runner);
}

/**
 * ranvik_init_runner:
 *
 * Makes the runner that the first ranvik_runner_new() hands out, unless a
 * runner being constructed is initialising the library.
 */
void
ranvik_init_runner (void)
{
  if (first_runner)
    return;

  creating_first_runner = TRUE;
  RanvikRunner *runner = RANVIK_RUNNER (g_object_new (RANVIK_TYPE_RUNNER, nullptr));
  creating_first_runner = FALSE;

  runner->priv->user_created = TRUE;
  first_runner = runner;
}

void
ranvik_deinit_runner (void)
{
  if (first_runner)
    gst_object_unref (std::exchange (first_runner, nullptr));
}
