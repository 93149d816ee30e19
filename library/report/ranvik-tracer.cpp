/* ranvik: the runner as GStreamer's "ranvik" tracer.
 *
 * `GST_TRACERS=ranvik` (the tracer factory comes from the ranviktracer
 * plug-in) makes GStreamer create a runner while it initialises, in a
 * process that knows nothing of this library: gst-launch-1.0, a player, a
 * Python service. That runner brings the library up, monitors the
 * pipelines the application creates and, since nobody will ask it for a
 * verdict, ends its run by itself at the end of the process: when GStreamer
 * is shut down (gst_deinit() releases the tracers) or, for the many
 * applications that never call it, when the process exits. Either way the
 * final report is printed once, to standard error unless RANVIK_FILE says
 * otherwise.
 *
 * Tracer parameters, in GStreamer's form `ranvik(...)`:
 *   a*,b                 pipeline-name patterns: only matching pipelines
 *                        are monitored (as the runner's "params")
 *   or fields, as in a GStreamer structure:
 *   config=FILE          as RANVIK_CONFIG
 *   scenario=NAME        a scenario for the first monitored pipeline;
 *                        NAME->PATTERN for the first one whose name
 *                        matches PATTERN
 *   report-file=FILE     the log (and so the final report) also goes to FILE
 *   test-file=FILE       a test file: its configs, overrides, expected
 *                        issues and actions, as with --set-test-file
 *   use-fakesinks=BOOL   as ranvik-1.0 --use-fakesinks with test-file
 *   pipelines=PATTERNS   the pipeline-name patterns, comma-separated
 *   set-exit-status=BOOL at exit, a critical issue makes the process exit
 *                        with 18 and a run that monitored no pipeline
 *                        with -1 (what ranvik-1.0 would return)
 *
 * Fields other than pipelines, scenario and set-exit-status act through
 * the environment and so only when the tracer is the one bringing the
 * library up, which is the case in any process started with GST_TRACERS.
 */
#include "ranvik-tracer-private.h"
#include "ranvik-runner-private.h"
#include "ranvik.h"
#include "ranvik-private.h"
#include "ranvik-report-private.h"
#include "ranvik-bin-monitor.h"
#include "ranvik-reporter.h"
#include "ranvik-scenario.h"
#include "ranvik-ptr-private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

GST_DEBUG_CATEGORY_STATIC (ranvik_tracer_debug);
#define GST_CAT_DEFAULT ranvik_tracer_debug

namespace {

struct TracerState {
  GMutex lock;
  /* The runner of the tracer (no reference: it clears this when it goes). */
  RanvikRunner *runner = nullptr;
  /* The scenario asked for in the parameters, and the pattern naming its
   * pipeline (null: the first monitored one). */
  gchar *scenario = nullptr;
  gchar *scenario_pattern = nullptr;
  gboolean scenario_claimed = FALSE;
  gboolean set_exit_status = FALSE;
  gboolean logs_handled = FALSE;
  guint pipelines_monitored = 0;
  gboolean ended = FALSE;
  int verdict = 0;
};

TracerState state;
gint tracer_active = 0;

const gchar *const kKnownFields[] = {
  "config", "scenario", "report-file", "test-file", "use-fakesinks", "pipelines",
  "set-exit-status",
};

gboolean
_is_known_field (GQuark field, const GValue *value, gpointer unknown)
{
  const gchar *name = g_quark_to_string (field);
  for (const gchar *known : kKnownFields)
    if (!g_strcmp0 (name, known))
      return TRUE;
  *static_cast<const gchar **> (unknown) = name;
  return FALSE;
}

/* A string field, or a bail-out naming it when it holds something else. */
const gchar *
_get_string (const GstStructure *fields, const gchar *name, const gchar *params)
{
  if (!gst_structure_has_field (fields, name))
    return nullptr;
  const gchar *value = gst_structure_get_string (fields, name);
  if (!value || !*value)
    ranvik_abort ("ranvik tracer: '%s' in '%s' must be a non-empty string", name, params);
  return value;
}

gboolean
_get_boolean (const GstStructure *fields, const gchar *name, const gchar *params)
{
  if (!gst_structure_has_field (fields, name))
    return FALSE;
  gboolean value = FALSE;
  if (!gst_structure_get_boolean (fields, name, &value))
    ranvik_abort ("ranvik tracer: '%s' in '%s' must be true or false", name, params);
  return value;
}

/* At the end of the process the run ends if GStreamer was not shut down
 * before. Nothing is done when the process is stopping on bad input or on
 * a fatal issue: that exit may come from any thread, with monitor locks
 * held, and has said what it had to say. */
void
_at_exit (void)
{
  if (_ranvik_is_bailing_out ())
    return;

  RanvikRunner *runner;
  {
    ranvik::Locker lock (&state.lock);
    runner = state.runner ? RANVIK_RUNNER (gst_object_ref (state.runner)) : nullptr;
  }
  if (runner) {
    _ranvik_runner_end_run (runner);
    /* The reference is kept: the library is not shut down while the
     * application's threads may still be running. */
  }

  int status;
  {
    ranvik::Locker lock (&state.lock);
    if (!state.set_exit_status)
      return;
    status = state.verdict;
    if (!status && !state.pipelines_monitored)
      status = -1;
  }
  if (status) {
    fflush (nullptr);
    _exit (status);
  }
}

void
_set_env_from_fields (const GstStructure *fields, const gchar *params)
{
  if (const gchar *config = _get_string (fields, "config", params))
    g_setenv ("RANVIK_CONFIG", config, TRUE);

  /* The application owns standard output: the harness speaks on standard
   * error unless told where. */
  std::string sinks = g_getenv ("RANVIK_FILE") && *g_getenv ("RANVIK_FILE")
      ? g_getenv ("RANVIK_FILE") : "stderr";
  if (const gchar *report_file = _get_string (fields, "report-file", params))
    sinks += std::string (";") + report_file;
  g_setenv ("RANVIK_FILE", sinks.c_str (), TRUE);
}

} // namespace

gboolean
_ranvik_tracer_setup (RanvikRunner *runner, const gchar *params, gchar **patterns,
    gboolean *replace_patterns)
{
  static gsize debug_done = 0;
  if (g_once_init_enter (&debug_done)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_tracer_debug, "ranviktracer", 0, "Ranvik tracer");
    g_mutex_init (&state.lock);
    g_once_init_leave (&debug_done, 1);
  }

  *patterns = nullptr;
  *replace_patterns = FALSE;

  {
    ranvik::Locker lock (&state.lock);
    if (state.runner) {
      g_printerr ("ranvik tracer: already watching this process; the second 'ranvik' in "
          "GST_TRACERS is ignored\n");
      return FALSE;
    }
    state.runner = runner;
  }
  g_atomic_int_set (&tracer_active, 1);

  const gboolean library_up = ranvik_is_initialized ();
  GstStructure *fields = nullptr;
  if (params && strchr (params, '=')) {
    g_autofree gchar *text = g_strconcat ("ranvik-tracer, ", params, nullptr);
    fields = gst_structure_from_string (text, nullptr);
    if (!fields)
      ranvik_abort ("ranvik tracer: cannot read the parameters '%s': expected pipeline-name "
          "patterns or fields such as config=FILE, scenario=NAME, report-file=FILE", params);
    const gchar *unknown = nullptr;
    if (!gst_structure_foreach (fields, _is_known_field, &unknown))
      ranvik_abort ("ranvik tracer: unknown parameter '%s' in '%s' (known: config, scenario, "
          "report-file, test-file, use-fakesinks, pipelines, set-exit-status)", unknown, params);

    *replace_patterns = TRUE;
    *patterns = g_strdup (_get_string (fields, "pipelines", params));
    state.set_exit_status = _get_boolean (fields, "set-exit-status", params);
    if (const gchar *scenario = _get_string (fields, "scenario", params)) {
      g_auto (GStrv) parts = g_strsplit (scenario, "->", 2);
      if (!parts[0][0] || (parts[1] && !parts[1][0]))
        ranvik_abort ("ranvik tracer: scenario '%s' must be NAME or NAME->PIPELINE-PATTERN",
            scenario);
      state.scenario = g_strdup (parts[0]);
      state.scenario_pattern = g_strdup (parts[1]);
    }
  }

  if (!library_up) {
    if (fields) {
      _set_env_from_fields (fields, params);
      if (const gchar *test_file = _get_string (fields, "test-file", params))
        ranvik_setup_test_file (test_file, _get_boolean (fields, "use-fakesinks", params));
    } else if (!g_getenv ("RANVIK_FILE") || !*g_getenv ("RANVIK_FILE")) {
      g_setenv ("RANVIK_FILE", "stderr", TRUE);
    }
  } else if (fields && (gst_structure_has_field (fields, "config")
                 || gst_structure_has_field (fields, "report-file")
                 || gst_structure_has_field (fields, "test-file"))) {
    g_printerr ("ranvik tracer: the library was already set up in this process: config, "
        "report-file and test-file in '%s' are not used\n", params);
  }
  if (fields)
    gst_structure_free (fields);

  static gsize registered = 0;
  if (g_once_init_enter (&registered)) {
    atexit (_at_exit);
    g_once_init_leave (&registered, 1);
  }
  return TRUE;
}

gboolean
_ranvik_tracer_is_active (void)
{
  return g_atomic_int_get (&tracer_active);
}

void
_ranvik_tracer_pipeline_monitored (RanvikRunner *runner, GstElement *pipeline,
    RanvikMonitor *monitor)
{
  gboolean first = FALSE;
  g_autofree gchar *scenario = nullptr;
  {
    ranvik::Locker lock (&state.lock);
    if (runner != state.runner)
      return;
    state.pipelines_monitored++;
    if (!state.logs_handled) {
      state.logs_handled = TRUE;
      first = TRUE;
    }
    if (state.scenario && !state.scenario_claimed
        && (!state.scenario_pattern
            || g_pattern_match_simple (state.scenario_pattern, GST_OBJECT_NAME (pipeline)))) {
      state.scenario_claimed = TRUE;
      scenario = g_strdup (state.scenario);
    }
  }

  /* As ranvik-1.0 does for its pipeline: GLib warnings and criticals of the
   * process become reports. */
  if (first)
    ranvik_reporter_set_handle_g_logs (RANVIK_REPORTER (monitor));

  if (scenario && RANVIK_IS_BIN_MONITOR (monitor)) {
    GST_INFO_OBJECT (runner, "Attaching scenario %s to %" GST_PTR_FORMAT, scenario, pipeline);
    RanvikScenario *created = ranvik_scenario_factory_create (runner, pipeline, scenario);
    if (created) {
      RanvikScenario *previous = RANVIK_BIN_MONITOR (monitor)->scenario;
      RANVIK_BIN_MONITOR (monitor)->scenario = created;
      if (previous)
        gst_object_unref (previous);
    }
  }
}

void
_ranvik_tracer_run_ended (RanvikRunner *runner, int verdict)
{
  gboolean nothing_monitored;
  {
    ranvik::Locker lock (&state.lock);
    if (runner != state.runner || state.ended)
      return;
    state.ended = TRUE;
    state.verdict = verdict;
    nothing_monitored = !state.pipelines_monitored;
  }
  if (nothing_monitored)
    ranvik_printf (nullptr, "**-> No pipeline was monitored: nothing was checked**\n");
}

void
_ranvik_tracer_runner_gone (RanvikRunner *runner)
{
  ranvik::Locker lock (&state.lock);
  if (runner == state.runner)
    state.runner = nullptr;
}
