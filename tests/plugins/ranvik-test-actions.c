/* A plug-in that registers small action types through the library's public
 * interface, so that end-to-end tests can drive and observe the scenario
 * engine of ranvik-1.0. Loaded through RANVIK_PLUGIN_PATH.
 *
 * Everything the types observe is printed with ranvik_printf() as lines
 * starting with "[test-...]". */
#include <gst/gst.h>

#include "ranvik.h"

#ifndef PACKAGE
/* GST_PLUGIN_DEFINE expands PACKAGE, so a default is given for builds that do not define it. */
#define PACKAGE "ranvik-tests"
#endif

/* Set once in plugin_init; _thread_name reports "main" only for the thread that loaded the
   plug-in, so a line's thread= field tells which thread ran the action or its completion. */
static GThread *main_thread;

/* Gives the pipeline position in nanoseconds; with no pipeline or a failed query the -1 is cast to
   GstClockTime, so it prints as 18446744073709551615 (GST_CLOCK_TIME_NONE). */
static GstClockTime
_pipeline_position (RanvikScenario *scenario)
{
  gint64 position = -1;
  GstElement *pipeline = ranvik_scenario_get_pipeline (scenario);
  if (pipeline) {
    if (!gst_element_query_position (pipeline, GST_FORMAT_TIME, &position))
      position = -1;
    /* The getter's reference is dropped right after the query, so the position is all this
       function keeps. */
    gst_object_unref (pipeline);
  }
  return (GstClockTime) position;
}

static const gchar *
_thread_name (void)
{
  return g_thread_self () == main_thread ? "main" : "other";
}

/* "test-log": prints its label, the position and its playback time. */
static RanvikActionReturn
_execute_log (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *label = gst_structure_get_string (action->structure, "label");
  guint64 at = GST_CLOCK_TIME_NONE;
  /* If "at" is missing or not a guint64, the field stays GST_CLOCK_TIME_NONE and prints as
     18446744073709551615. */
  gst_structure_get_uint64 (action->structure, "at", &at);

  /* A missing label prints as an empty string, so a test can always match "label=". */
  ranvik_printf (NULL, "[test-log] label=%s position=%" G_GUINT64_FORMAT " playback-time=%"
      G_GUINT64_FORMAT " at=%" G_GUINT64_FORMAT " repeat=%d/%d level=%d thread=%s\n",
      label ? label : "", (guint64) _pipeline_position (scenario),
      (guint64) action->playback_time, at, action->repeat, action->n_repeats,
      ranvik_action_get_level (action), _thread_name ());
  return RANVIK_EXECUTE_ACTION_OK;
}

/* "test-fail": fails without reporting it. */
static RanvikActionReturn
_execute_fail (RanvikScenario *scenario, RanvikAction *action)
{
  ranvik_printf (NULL, "[test-fail] failing\n");
  /* Returns an error without calling ranvik_report, so only the scenario engine's own handling of
     the error shows up. */
  return RANVIK_EXECUTE_ACTION_ERROR;
}

static void
_on_action_done (RanvikScenario *scenario, RanvikAction *action, gpointer user_data)
{
  /* Only the test-async* types print, so completions of other action types add no lines. */
  if (g_str_has_prefix (action->type, "test-async"))
    ranvik_printf (NULL, "[%s] completion processed on thread=%s\n", action->type,
        _thread_name ());
}

static void
_watch_completions (RanvikScenario *scenario)
{
  /* The data flag connects the handler once per scenario; without it, each async action would add
     a handler and every completion would print again. */
  if (!g_object_get_data (G_OBJECT (scenario), "ranvik-test-watching")) {
    g_object_set_data (G_OBJECT (scenario), "ranvik-test-watching", GINT_TO_POINTER (1));
    g_signal_connect (scenario, "action-done", G_CALLBACK (_on_action_done), NULL);
  }
}

/* "test-async-thread": completes from the streaming thread of the source
 * pad of `target-element-name`, on the first buffer after execution. */
static GstPadProbeReturn
_complete_from_streaming_thread (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  RanvikAction *action = user_data;
  ranvik_printf (NULL, "[test-async-thread] set_done called from thread=%s\n", _thread_name ());
  /* Runs on the streaming thread of the pad; removing the probe means set_done is called only for
     the first buffer, and the removal releases the action reference taken when the probe was
     added. */
  ranvik_action_set_done (action);
  return GST_PAD_PROBE_REMOVE;
}

static RanvikActionReturn
_execute_async_thread (RanvikScenario *scenario, RanvikAction *action)
{
  GstElement *pipeline = ranvik_scenario_get_pipeline (scenario);
  const gchar *name = gst_structure_get_string (action->structure, "target-element-name");
  /* A missing pipeline, name or element leaves pad NULL, and the action fails with an error. */
  GstElement *element = pipeline && name ? gst_bin_get_by_name (GST_BIN (pipeline), name) : NULL;
  GstPad *pad = element ? gst_element_get_static_pad (element, "src") : NULL;

  g_clear_object (&pipeline);
  /* The element can be released here because the pad returned by gst_element_get_static_pad holds
     its own reference. */
  g_clear_object (&element);
  if (!pad)
    return RANVIK_EXECUTE_ACTION_ERROR;

  /* Connected before the probe is added, so a buffer that arrives at once still has its completion
     printed. */
  _watch_completions (scenario);
  /* The action reference lives as long as the probe and is dropped by the destroy notify when the
     probe is removed. */
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, _complete_from_streaming_thread,
      ranvik_action_ref (action), (GDestroyNotify) ranvik_action_unref);
  gst_object_unref (pad);
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* "test-async-immediate": completes on the calling thread before returning
 * ASYNC. */
static RanvikActionReturn
_execute_async_immediate (RanvikScenario *scenario, RanvikAction *action)
{
  _watch_completions (scenario);
  /* set_done is called before ASYNC is returned, so the engine has to cope with a completion that
     comes before it starts waiting. */
  ranvik_action_set_done (action);
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* "test-async-never": never completes (for timeouts). */
static RanvikActionReturn
_execute_async_never (RanvikScenario *scenario, RanvikAction *action)
{
  /* set_done is never called, so only a timeout can end the wait. */
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* "test-non-blocking": completes `delay` milliseconds later. */
static gboolean
_complete_non_blocking (gpointer user_data)
{
  RanvikAction *action = user_data;
  ranvik_printf (NULL, "[test-non-blocking] completing\n");
  ranvik_action_set_done (action);
  return G_SOURCE_REMOVE;
}

static RanvikActionReturn
_execute_non_blocking (RanvikScenario *scenario, RanvikAction *action)
{
  gint delay = 100;
  /* Without a "delay" field the default of 100 ms is kept (for example, 250 waits 250 ms). */
  gst_structure_get_int (action->structure, "delay", &delay);
  ranvik_printf (NULL, "[test-non-blocking] started\n");
  /* The timeout fires on the default main context; returning G_SOURCE_REMOVE runs it once and then
     drops the reference through the destroy notify. */
  g_timeout_add_full (G_PRIORITY_DEFAULT, delay, _complete_non_blocking,
      ranvik_action_ref (action), (GDestroyNotify) ranvik_action_unref);
  return RANVIK_EXECUTE_ACTION_NON_BLOCKING;
}

/* "test-config": a configuration type. */
static RanvikActionReturn
_execute_config (RanvikScenario *scenario, RanvikAction *action)
{
  /* Prints whether a scenario was passed in. */
  ranvik_printf (NULL, "[test-config] executed with scenario=%s\n", scenario ? "yes" : "no");
  return RANVIK_EXECUTE_ACTION_OK;
}

/* Each parameter table ends with a {NULL} entry. */
static RanvikActionParameter log_params[] = {
  {"label", "A text printed when the action runs", FALSE, "string", NULL, "\"\""},
  {"at", "A time the default preparation evaluates", FALSE, "double or string (GstClockTime)",
      "`position`: The current position in the stream\n`duration`: The duration of the stream",
      "0.0"},
  {NULL},
};

static RanvikActionParameter async_thread_params[] = {
  {"target-element-name", "The element whose source pad completes the action", TRUE,
      "string", NULL, NULL},
  {NULL},
};

static RanvikActionParameter non_blocking_params[] = {
  {"delay", "", FALSE, "int", NULL, "100"},
  {NULL},
};

static gboolean
plugin_init (GstPlugin *plugin)
{
  /* Recorded at load time, which makes this the thread treated as "main". */
  main_thread = g_thread_self ();

  /* Each type is registered at GST_RANK_PRIMARY; its flag (ASYNC, NON_BLOCKING, CONFIG,
     CAN_BE_OPTIONAL or NONE) matches what its execute function returns or does. */
  ranvik_register_action_type_dynamic (plugin, "test-log", GST_RANK_PRIMARY, _execute_log,
      log_params, "Prints its label and the pipeline position.\nUsed by the engine's tests.",
      RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL);
  ranvik_register_action_type_dynamic (plugin, "test-fail", GST_RANK_PRIMARY, _execute_fail,
      NULL, "Fails without reporting", RANVIK_ACTION_TYPE_NONE);
  ranvik_register_action_type_dynamic (plugin, "test-async-thread", GST_RANK_PRIMARY,
      _execute_async_thread, async_thread_params,
      "Completes from a streaming thread", RANVIK_ACTION_TYPE_ASYNC);
  ranvik_register_action_type_dynamic (plugin, "test-async-immediate", GST_RANK_PRIMARY,
      _execute_async_immediate, NULL, "Completes before returning ASYNC",
      RANVIK_ACTION_TYPE_ASYNC);
  ranvik_register_action_type_dynamic (plugin, "test-async-never", GST_RANK_PRIMARY,
      _execute_async_never, NULL, "Never completes", RANVIK_ACTION_TYPE_ASYNC);
  ranvik_register_action_type_dynamic (plugin, "test-non-blocking", GST_RANK_PRIMARY,
      _execute_non_blocking, non_blocking_params, "Completes later, without blocking",
      RANVIK_ACTION_TYPE_NON_BLOCKING);
  ranvik_register_action_type_dynamic (plugin, "test-config", GST_RANK_PRIMARY,
      _execute_config, NULL, "A configuration action", RANVIK_ACTION_TYPE_CONFIG);
  return TRUE;
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranviktestactions,
    "Action types for the scenario engine's tests", plugin_init, "1.0", "LGPL",
    "ranvik-tests", "https://ranvik.invalid/")
