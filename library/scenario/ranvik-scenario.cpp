/* ranvik: RanvikScenario, the object that runs one scenario against one
 * pipeline. Loading, the execution loop, bus handling, actions and the
 * action-type registry live in library/scenario/. */
#include "ranvik-scenario-private.h"
#include "ranvik-tracer-private.h"
#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-utils.h"
#include "ranvik.h"
#include "ranvik-ptr-private.h"

#include <cstring>
#include <utility>

// Not static: the private header declares it extern so the other scenario files log to the same
// category, which stays null until _ranvik_scenario_init_debug runs.
GST_DEBUG_CATEGORY (ranvik_scenario_debug);
#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::Locker;

// PROP_HANDLES_STATE is read-only; PROP_RUNNER is construct-only, so _set_runner runs at most once
// per scenario.
enum {
  PROP_0,
  PROP_RUNNER,
  PROP_HANDLES_STATE,
  PROP_EXECUTE_ON_IDLE,
};

// LAST_SIGNAL is only the size of scenario_signals, not a signal.
enum {
  SIGNAL_DONE,
  SIGNAL_ACTION_DONE,
  SIGNAL_STOPPING,
  LAST_SIGNAL,
};

static guint scenario_signals[LAST_SIGNAL];

static void _reporter_iface_init (RanvikReporterInterface *iface);

// A GstObject subclass with private data that also implements RanvikReporter, so every report
// about it goes through _intercept_report and _get_pipeline below.
G_DEFINE_TYPE_WITH_CODE (RanvikScenario, ranvik_scenario, GST_TYPE_OBJECT,
    G_ADD_PRIVATE (RanvikScenario)
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, _reporter_iface_init));

void
_ranvik_scenario_init_debug (void)
{
  // The null test makes repeated calls harmless: class_init calls this, and so may other entry
  // points that log before a scenario exists.
  if (!ranvik_scenario_debug)
    GST_DEBUG_CATEGORY_INIT (ranvik_scenario_debug, "ranvikscenario",
        GST_DEBUG_FG_YELLOW, "Ranvik scenario");
}

/* The report module's printer cannot tell actions and action types (mini
 * objects) from other sources; these two functions tell it. */
static RanvikPrintfSourceKind
_classify_printf_source (gpointer source, gint *action_level, GString *type_doc)
{
  /* A mini object starts with its GType; a GObject with a class pointer,
   * which is never the address of our types' nodes. */
  const GType type = *static_cast<GType *> (source);
  // An action is described to the printer only the first time: _action_check_and_set_printed marks
  // it sent and returns TRUE on later calls, which then print nothing.
  if (type == ranvik_action_get_type ()) {
    auto *action = static_cast<RanvikAction *> (source);
    if (_action_check_and_set_printed (action))
      return RANVIK_PRINTF_SOURCE_SILENT;
    *action_level = action->priv->subaction_level;
    return RANVIK_PRINTF_SOURCE_ACTION;
  }
  // Internal action types, named with the "priv_" prefix, are never printed; the others bring
  // their Markdown documentation into @type_doc.
  if (type == ranvik_action_type_get_type ()) {
    auto *action_type = static_cast<RanvikActionType *> (source);
    if (g_str_has_prefix (action_type->name, "priv_"))
      return RANVIK_PRINTF_SOURCE_SILENT;
    _ranvik_action_type_append_documentation (action_type, type_doc);
    return RANVIK_PRINTF_SOURCE_ACTION_TYPE;
  }
  // Any other object, such as a GObject, is printed the ordinary way.
  return RANVIK_PRINTF_SOURCE_OTHER;
}

// Fills @desc from the action's own fields and returns FALSE for anything that is not an action,
// so the printer falls back to its default.
static gboolean
_describe_action (gpointer source, RanvikActionDescription *desc)
{
  if (*static_cast<GType *> (source) != ranvik_action_get_type ())
    return FALSE;

  auto *action = static_cast<RanvikAction *> (source);
  // The reference taken here is dropped when this function returns; the scenario may already be
  // gone, in which case the name is left null.
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  desc->type = action->type;
  desc->filename = action->filename;
  desc->lineno = action->lineno;
  desc->debug = action->debug;
  /* The name outlives this call: the scenario is kept alive by its owner
   * while its actions are printed. */
  desc->scenario_name = scenario ? GST_OBJECT_NAME (scenario) : nullptr;
  desc->repeat = action->repeat;
  desc->n_repeats = action->n_repeats;
  desc->rangename = action->rangename;
  desc->structure = action->structure;
  desc->level = action->priv->subaction_level;
  return TRUE;
}

void
_ranvik_scenario_install_print_hooks (void)
{
  // Both hooks go to the report module together, so classifying and describing always agree on
  // what counts as an action.
  _ranvik_report_set_action_hooks (_classify_printf_source, _describe_action);
}

// The pipeline is held only weakly and may already be gone; the sub-pipelines are released either
// way.
static void
_runner_stopping_cb (RanvikRunner *runner, RanvikScenario *scenario)
{
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (pipeline)
    gst_element_set_state (pipeline, GST_STATE_NULL);
  _ranvik_scenario_release_sub_pipelines (scenario);
}

static void
_set_runner (RanvikScenario *scenario, RanvikRunner *runner)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  ranvik_reporter_set_runner (RANVIK_REPORTER (scenario), runner);
  // Only runners whose type has a "stopping" signal are watched. g_signal_connect_object drops the
  // handler if the scenario goes first; the weak pointer clears stopping_runner if the runner goes
  // first, so dispose never disconnects from a freed runner.
  if (runner && g_signal_lookup ("stopping", G_OBJECT_TYPE (runner))) {
    priv->stopping_runner = runner;
    priv->runner_stopping_id = g_signal_connect_object (runner, "stopping",
        G_CALLBACK (_runner_stopping_cb), scenario, GConnectFlags (0));
    g_object_add_weak_pointer (G_OBJECT (runner),
        reinterpret_cast<gpointer *> (&priv->stopping_runner));
  }
}

static void
ranvik_scenario_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *scenario = RANVIK_SCENARIO (object);

  switch (prop_id) {
    case PROP_RUNNER:
      _set_runner (scenario, static_cast<RanvikRunner *> (g_value_get_object (value)));
      break;
    case PROP_EXECUTE_ON_IDLE:
      scenario->priv->execute_on_idle = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_scenario_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  auto *scenario = RANVIK_SCENARIO (object);

  switch (prop_id) {
    case PROP_RUNNER:
      // take_object because the reporter getter returns a new reference.
      g_value_take_object (value, ranvik_reporter_get_runner (RANVIK_REPORTER (scenario)));
      break;
    case PROP_HANDLES_STATE:
      g_value_set_boolean (value, scenario->priv->handles_state);
      break;
    case PROP_EXECUTE_ON_IDLE:
      g_value_set_boolean (value, scenario->priv->execute_on_idle);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

// Dispose may run more than once: each step clears what it released, so a second pass finds
// nothing left to do.
static void
ranvik_scenario_dispose (GObject *object)
{
  auto *scenario = RANVIK_SCENARIO (object);
  RanvikScenarioPrivate *priv = scenario->priv;

  if (priv->stopping_runner) {
    g_signal_handler_disconnect (priv->stopping_runner, priv->runner_stopping_id);
    g_object_remove_weak_pointer (G_OBJECT (priv->stopping_runner),
        reinterpret_cast<gpointer *> (&priv->stopping_runner));
    priv->stopping_runner = nullptr;
  }
  priv->runner_stopping_id = 0;

  // From here on ranvik_scenario_get_pipeline returns null, even while the pipeline itself lives
  // on.
  g_weak_ref_set (&priv->ref_pipeline, nullptr);
  _ranvik_scenario_release_sub_pipelines (scenario);

  {
    // The timer ids are read and cleared under the lock that the execution code takes when it adds
    // or removes them.
    Locker locker (&priv->lock);
    _remove_execute_actions_gsource_unlocked (scenario);
    if (priv->wait_id) {
      g_source_remove (priv->wait_id);
      priv->wait_id = 0;
    }
  }

  if (priv->bus) {
    // The two handlers are exclusive (see ranvik_scenario_new). GStreamer counts sync-message
    // emission, so it is disabled only when this scenario enabled it, keeping each enable matched
    // by one disable.
    if (priv->bus_message_id)
      g_signal_handler_disconnect (priv->bus, priv->bus_message_id);
    else if (priv->bus_sync_message_id)
      gst_bus_disable_sync_message_emission (priv->bus);
    if (priv->bus_sync_message_id)
      g_signal_handler_disconnect (priv->bus, priv->bus_sync_message_id);
    priv->bus_message_id = 0;
    priv->bus_sync_message_id = 0;
    // Signal watches are counted by the bus too: only the one this scenario added is removed.
    if (priv->bus_has_signal_watch)
      gst_bus_remove_signal_watch (priv->bus);
    priv->bus_has_signal_watch = FALSE;
    gst_clear_object (&priv->bus);
  }
  gst_clear_object (&priv->clock);

  G_OBJECT_CLASS (ranvik_scenario_parent_class)->dispose (object);
}

// The list field is emptied before its actions are unreferenced, so no code reached from an unref
// sees links already freed.
static void
_unref_actions (GList **list)
{
  g_list_free_full (std::exchange (*list, nullptr),
      reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
}

static void
ranvik_scenario_finalize (GObject *object)
{
  auto *scenario = RANVIK_SCENARIO (object);
  RanvikScenarioPrivate *priv = scenario->priv;

  /* Completions are processed on the scenario's context: finalising on a
   * thread that cannot own it would race with them. */
  const gboolean acquired = g_main_context_acquire (priv->context);
  // Acquiring fails while another thread owns the scenario's context; the assertion stops the
  // program then, before a completion being processed there meets freed lists.
  g_assert (acquired);
  g_main_context_release (priv->context);

  // Each list holds one reference per action, dropped here.
  _unref_actions (&priv->actions);
  _unref_actions (&priv->non_blocking_running_actions);
  _unref_actions (&priv->on_addition_actions);
  if (priv->wait_message_action)
    ranvik_action_unref (std::exchange (priv->wait_message_action, nullptr));
  if (priv->pending_switch_track)
    ranvik_action_unref (std::exchange (priv->pending_switch_track, nullptr));
  g_list_free_full (std::exchange (priv->sinks, nullptr),
      reinterpret_cast<GDestroyNotify> (_ranvik_sink_information_free));
  g_list_free_full (std::exchange (priv->seeks, nullptr),
      reinterpret_cast<GDestroyNotify> (_ranvik_seek_information_free));
  // Only the links are freed; the overrides themselves are not unreferenced here.
  g_list_free (std::exchange (priv->overrides, nullptr));
  g_clear_pointer (&priv->vars, gst_structure_free);
  g_clear_pointer (&scenario->description, gst_structure_free);
  g_clear_pointer (&priv->pipeline_name, g_free);
  /* A server left running would outlive the harness. */
  ranvik_scenario_stop_http_servers (scenario);
  g_weak_ref_clear (&priv->ref_pipeline);
  // Drops the reference taken in ranvik_scenario_init.
  g_main_context_unref (priv->context);
  g_mutex_clear (&priv->lock);
  // The EOS lock was initialised in ranvik_scenario_init together with the private lock.
  g_mutex_clear (&scenario->eos_handling_lock);

  G_OBJECT_CLASS (ranvik_scenario_parent_class)->finalize (object);
}

static void
ranvik_scenario_class_init (RanvikScenarioClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);

  // Set up first, so that any logging from the class or its instances has a category.
  _ranvik_scenario_init_debug ();

  gobject_class->set_property = ranvik_scenario_set_property;
  gobject_class->get_property = ranvik_scenario_get_property;
  gobject_class->dispose = ranvik_scenario_dispose;
  gobject_class->finalize = ranvik_scenario_finalize;

  g_object_class_install_property (gobject_class, PROP_RUNNER,
      g_param_spec_object ("ranvik-runner", "RANVIK Runner",
          "The Ranvik runner to report errors to", RANVIK_TYPE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY
              | G_PARAM_STATIC_STRINGS)));
  // Read-only: nothing in this file writes handles_state; the property only exposes it.
  g_object_class_install_property (gobject_class, PROP_HANDLES_STATE,
      g_param_spec_boolean ("handles-states", "Handles state",
          "True if the application should not handle the first state change. "
          "False if it is application responsibility", FALSE,
          static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_EXECUTE_ON_IDLE,
      g_param_spec_boolean ("execute-on-idle", "Force waiting between actions",
          "Always execute actions on idle and do not chain them to execute as fast as "
          "possible. Setting this property is useful if action execution can lead to the "
          "addition of new sources on the same main loop as it provides these new GSource "
          "a chance to be dispatched between actions", FALSE,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  // None of the three signals has a class handler (offset 0): they exist only for connected
  // callbacks.
  scenario_signals[SIGNAL_DONE] = g_signal_new ("done", G_TYPE_FROM_CLASS (klass),
      G_SIGNAL_RUN_FIRST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  scenario_signals[SIGNAL_ACTION_DONE] = g_signal_new ("action-done",
      G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_FIRST, 0, nullptr, nullptr, nullptr,
      G_TYPE_NONE, 1, RANVIK_TYPE_ACTION);
  scenario_signals[SIGNAL_STOPPING] = g_signal_new ("stopping", G_TYPE_FROM_CLASS (klass),
      G_SIGNAL_RUN_FIRST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void
ranvik_scenario_init (RanvikScenario *scenario)
{
  auto *priv = static_cast<RanvikScenarioPrivate *> (
      ranvik_scenario_get_instance_private (scenario));
  scenario->priv = priv;

  g_mutex_init (&scenario->eos_handling_lock);
  g_mutex_init (&priv->lock);
  priv->needs_playback_parsing = TRUE;
  // An open segment, from 0 to GST_CLOCK_TIME_NONE, until a seek narrows it; positions are matched
  // within seek_pos_tol, one millisecond by default.
  priv->segment_start = 0;
  priv->segment_stop = GST_CLOCK_TIME_NONE;
  priv->seek_pos_tol = GST_MSECOND;
  // Ten unless a core configuration sets `scenario-action-execution-interval` (see
  // _read_execution_interval).
  priv->action_execution_interval = 10;
  // VOID_PENDING means no state has been asked for yet.
  priv->target_state = GST_STATE_VOID_PENDING;
  priv->max_latency = GST_CLOCK_TIME_NONE;
  // -1 means no limit on dropped buffers has been set.
  priv->max_dropped = -1;
  priv->vars = gst_structure_new_empty ("vars");
  g_weak_ref_init (&priv->ref_pipeline, nullptr);
  // The thread-default context of the creating thread: completions are processed there, and
  // finalize must be able to acquire it.
  priv->context = g_main_context_ref_thread_default ();
}

/* The overrides registered for "scenarios" change the levels, in order;
 * every report goes through. */
static RanvikInterceptionReturn
_intercept_report (RanvikReporter *reporter, RanvikReport *report)
{
  // Each override receives the level the previous one returned. With two overrides, if the first
  // lowers an issue to a warning, the second sees a warning, not the original level.
  for (GList *l = RANVIK_SCENARIO (reporter)->priv->overrides; l; l = l->next)
    report->level = ranvik_override_get_severity (RANVIK_OVERRIDE (l->data),
        report->issue->issue_id, report->level);
  // Reports are only re-levelled, never swallowed.
  return RANVIK_REPORTER_REPORT;
}

static GstPipeline *
_get_pipeline (RanvikReporter *reporter)
{
  GstElement *pipeline = ranvik_scenario_get_pipeline (RANVIK_SCENARIO (reporter));
  // The reporter interface wants a GstPipeline: a plain element, or a bin that is not a pipeline,
  // yields null and its reference is dropped.
  if (pipeline && !GST_IS_PIPELINE (pipeline)) {
    gst_object_unref (pipeline);
    return nullptr;
  }
  return GST_PIPELINE_CAST (pipeline);
}

static void
_reporter_iface_init (RanvikReporterInterface *iface)
{
  iface->intercept_report = _intercept_report;
  iface->get_pipeline = _get_pipeline;
}

/**
 * ranvik_scenario_get_pipeline:
 * @scenario: a scenario
 *
 * Returns: (transfer full) (nullable): the pipeline, while it exists.
 */
GstElement *
ranvik_scenario_get_pipeline (RanvikScenario *scenario)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), nullptr);
  // A new reference, or null once the pipeline has been finalised or dispose has cleared the weak
  // reference.
  return static_cast<GstElement *> (g_weak_ref_get (&scenario->priv->ref_pipeline));
}

/**
 * ranvik_scenario_get_target_state:
 * @scenario: a scenario
 *
 * Returns: the state the scenario expects the pipeline to reach.
 */
GstState
ranvik_scenario_get_target_state (RanvikScenario *scenario)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), GST_STATE_VOID_PENDING);
  return scenario->priv->target_state;
}

/**
 * ranvik_scenario_get_actions:
 * @scenario: a scenario
 *
 * Only callable by the thread that can acquire the global default main
 * context.
 *
 * Returns: (transfer full) (element-type RanvikAction): the main queue.
 */
GList *
ranvik_scenario_get_actions (RanvikScenario *scenario)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), nullptr);

  // Acquiring fails when another thread owns the default context; the queue is then not read at
  // all and null is returned.
  if (!g_main_context_acquire (g_main_context_default ())) {
    g_critical ("ranvik_scenario_get_actions: the global default main context is owned "
        "by another thread");
    return nullptr;
  }
  GList *actions;
  {
    Locker locker (&scenario->priv->lock);
    // Copied under the lock, each action with its own reference: the caller frees the list with
    // g_list_free_full and gst_mini_object_unref.
    actions = g_list_copy_deep (scenario->priv->actions,
        reinterpret_cast<GCopyFunc> (gst_mini_object_ref), nullptr);
  }
  g_main_context_release (g_main_context_default ());
  return actions;
}

/* Applies the clock and time settings of the description (creation step 7). */
static void
_apply_description (RanvikScenario *scenario, GstElement *pipeline)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  gboolean use_system_clock = FALSE;

  // Without a description only the test clock, if any, is set below.
  if (GstStructure *description = scenario->description) {
    GstClockTime time;
    // A time set to GST_CLOCK_TIME_NONE is skipped just like a missing one.
    if (ranvik_utils_get_clocktime (description, "base-time", &time)
        && GST_CLOCK_TIME_IS_VALID (time)) {
      gst_element_set_base_time (pipeline, time);
      ranvik_printf (nullptr, "**-> Setting %" GST_PTR_FORMAT " base time to %"
          GST_TIMEP_FORMAT "**\n", pipeline, &time);
    }
    if (ranvik_utils_get_clocktime (description, "start-time", &time)
        && GST_CLOCK_TIME_IS_VALID (time)) {
      gst_element_set_start_time (pipeline, time);
      ranvik_printf (nullptr, "**-> Setting %" GST_PTR_FORMAT " start time to %"
          GST_TIMEP_FORMAT "**\n", pipeline, &time);
    }
    gst_structure_get_boolean (description, "use-system-clock", &use_system_clock);
    // Asking for both is reported as an error on a copy of the description; the test clock is
    // still the one set below, since its branch comes first.
    if (use_system_clock && priv->clock) {
      GstStructure *located = gst_structure_copy (description);
      ranvik_error_structure (located,
          "Requested to use system clock and test clock at the same time");
    }
  }

  if (priv->clock) {
    gst_element_set_clock (pipeline, GST_CLOCK (priv->clock));
    // gst_pipeline_use_clock makes the pipeline keep this clock: set_clock alone would be replaced
    // by the pipeline's own choice at its next state change to PLAYING.
    if (GST_IS_PIPELINE (pipeline))
      gst_pipeline_use_clock (GST_PIPELINE (pipeline), GST_CLOCK (priv->clock));
  } else if (use_system_clock) {
    g_autoptr (GstClock) clock = gst_system_clock_obtain ();
    gst_element_set_clock (pipeline, clock);
    if (GST_IS_PIPELINE (pipeline))
      gst_pipeline_use_clock (GST_PIPELINE (pipeline), clock);
    ranvik_printf (nullptr, "**-> Using clock %" GST_PTR_FORMAT " on %" GST_PTR_FORMAT "**\n",
        clock, pipeline);
  }
}

/* The first `scenario-action-execution-interval` of the core configuration. */
static void
_read_execution_interval (RanvikScenario *scenario)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  // The first configuration holding the field wins; one whose value is neither unsigned nor signed
  // integer, or a signed value of 0 or less, is skipped and the search goes on. For example, a
  // uint of 5 sets the interval to 5 and forces execution on idle, while an int of -3 only logs a
  // warning.
  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    auto *config = static_cast<GstStructure *> (l->data);
    const GValue *value = gst_structure_get_value (config, "scenario-action-execution-interval");
    if (!value)
      continue;

    gint interval;
    if (G_VALUE_HOLDS_UINT (value)) {
      interval = static_cast<gint> (g_value_get_uint (value));
    } else if (G_VALUE_HOLDS_INT (value)) {
      interval = g_value_get_int (value);
      if (interval <= 0) {
        GST_WARNING_OBJECT (scenario, "Interval is negative: %d", interval);
        continue;
      }
    } else {
      continue;
    }

    priv->action_execution_interval = static_cast<guint> (interval);
    GST_DEBUG_OBJECT (scenario, "Setting action execution interval to %d", interval);
    // An unsigned 0 is accepted as the interval but leaves execute_on_idle as it was.
    if (interval > 0)
      priv->execute_on_idle = TRUE;
    break;
  }
}

/* Finds and loads every file named in @scenario_name (":"-separated).
 * Any failure stops the program. */
static void
_load_scenario_by_name (RanvikScenario *scenario, const gchar *scenario_name)
{
  g_auto (GStrv) paths = ranvik_scenario_get_include_paths (nullptr);
  g_auto (GStrv) names = g_strsplit (scenario_name, ":", -1);
  bool have_action_scenario = false;

  // Each name is first tried as a path that exists, then as a file in each include directory in
  // order, with ".scenario" appended unless already there; the first that loads wins. For example,
  // "seek" looks for "seek.scenario" in each directory.
  for (gchar **name = names; *name; name++) {
    gboolean is_config = FALSE;
    g_autofree gchar *loaded_path = nullptr;

    if (g_file_test (*name, G_FILE_TEST_EXISTS)) {
      GST_INFO_OBJECT (scenario, "Scenario: %s is a full path to a scenario. Trying to load it",
          *name);
      GList *structures = ranvik_utils_structs_parse_from_filename (*name,
          ranvik_scenario_get_include_paths, nullptr);
      // Loading takes the parsed structures and sets is_config from the file.
      if (ranvik_scenario_load_structures (scenario, structures, &is_config, *name))
        loaded_path = g_strdup (*name);
    }

    if (!loaded_path) {
      g_autofree gchar *file_name = g_str_has_suffix (*name, ".scenario")
          ? g_strdup (*name) : g_strconcat (*name, ".scenario", nullptr);
      for (gchar **dir = paths; dir && *dir && !loaded_path; dir++) {
        g_autofree gchar *path = g_build_filename (*dir, file_name, nullptr);
        GList *structures = ranvik_utils_structs_parse_from_filename (path,
            ranvik_scenario_get_include_paths, nullptr);
        if (ranvik_scenario_load_structures (scenario, structures, &is_config, path))
          loaded_path = g_strdup (path);
      }
    }

    // A name that no candidate resolves ends the program, whichever of the ":"-separated names it
    // was.
    if (!loaded_path)
      ranvik_abort ("Could not set scenario %s => EXIT\n", scenario_name);

    // Config scenarios may be repeated; a second action scenario ends the program. For "a:b" where
    // both are action scenarios, the abort comes while handling "b".
    if (!is_config) {
      if (have_action_scenario) {
        GST_ERROR_OBJECT (scenario, "You can set at most only one action scenario. You can "
            "have several config scenarios though (a config scenario's file must have "
            "is-config=true, and all its actions must be executable at parsing time).");
        ranvik_abort ("Could not set scenario %s => EXIT\n", scenario_name);
      }
      have_action_scenario = true;

      // For "/x/y/seek.scenario" this sets SCENARIO_DIR to "/x/y", SCENARIO_NAME to "seek" and
      // SCENARIO_PATH to the full path; the name is cut at the first ".scenario" in the basename.
      g_autofree gchar *dir = g_path_get_dirname (loaded_path);
      g_autofree gchar *base = g_path_get_basename (loaded_path);
      if (gchar *ext = strstr (base, ".scenario"))
        *ext = '\0';
      gst_structure_set (scenario->priv->vars,
          "SCENARIO_DIR", G_TYPE_STRING, dir,
          "SCENARIO_NAME", G_TYPE_STRING, base,
          "SCENARIO_PATH", G_TYPE_STRING, loaded_path, nullptr);
    }
  }
}

static RanvikScenario *
ranvik_scenario_new (RanvikRunner *runner, GstElement *pipeline, const gchar *scenario_name,
    GList *structures)
{
  // The scenario is named after its pipeline, for example "pipeline0-scenario".
  g_autofree gchar *object_name = g_strdup_printf ("%s-scenario", GST_OBJECT_NAME (pipeline));
  auto *scenario = RANVIK_SCENARIO (g_object_new (RANVIK_TYPE_SCENARIO,
          "ranvik-runner", runner, "name", object_name, nullptr));
  // Sinks the floating reference GstObject starts with, so the caller receives a plain full
  // reference.
  gst_object_ref_sink (scenario);
  RanvikScenarioPrivate *priv = scenario->priv;

  /* Taken before anything can report: actions may already run while the
   * scenario is being set up. */
  priv->overrides = ranvik_override_registry_get_override_for_names (
      ranvik_override_registry_get (), "scenarios", nullptr);

  if (structures) {
    gboolean is_config = FALSE;
    // Structures given directly are loaded as one file; whether they form a config scenario does
    // not matter here.
    if (!ranvik_scenario_load_structures (scenario, structures, &is_config, scenario_name))
      ranvik_abort ("Could not set scenario %s => EXIT\n", scenario_name);
  } else {
    _load_scenario_by_name (scenario, scenario_name);
  }

  // The pipeline name set by the loaded scenario is a glob pattern; when it does not match, the
  // scenario and everything loaded into it are dropped and null is returned.
  if (priv->pipeline_name
      && !g_pattern_match_simple (priv->pipeline_name, GST_OBJECT_NAME (pipeline))) {
    GST_INFO ("Scenario %s only applies on pipeline %s not %s", scenario_name,
        priv->pipeline_name, GST_OBJECT_NAME (pipeline));
    gst_object_unref (scenario);
    return nullptr;
  }

  ranvik_printf (nullptr, "**-> Running scenario %s on pipeline %s**\n", scenario_name,
      GST_OBJECT_NAME (pipeline));
  // Weak, so the scenario never keeps its pipeline alive.
  g_weak_ref_set (&priv->ref_pipeline, pipeline);

  _apply_description (scenario, pipeline);

  // Reports carry the scenario's file name without its directories.
  ranvik_reporter_set_name (RANVIK_REPORTER (scenario),
      g_filename_display_basename (scenario_name));

  // Elements added or removed later are tracked through the bin's signals; the elements already
  // inside are walked once right away.
  if (GST_IS_BIN (pipeline)) {
    g_signal_connect_object (pipeline, "element-added", G_CALLBACK (_element_added_cb),
        scenario, GConnectFlags (0));
    g_signal_connect_object (pipeline, "element-removed", G_CALLBACK (_element_removed_cb),
        scenario, GConnectFlags (0));
    iterate_children (scenario, GST_BIN (pipeline));
  }

  // The bus reference taken here is dropped in dispose, along with whichever of the two
  // connections was made.
  priv->bus = gst_element_get_bus (pipeline);
  if (priv->bus && _ranvik_tracer_is_active ()) {
    /* In an application watched through GST_TRACERS the bus's only watch
     * belongs to the application, which adds it after this: the messages
     * are taken synchronously instead and queued to the scenario's
     * context all the same. */
    gst_bus_enable_sync_message_emission (priv->bus);
    priv->bus_sync_message_id = g_signal_connect (priv->bus, "sync-message",
        G_CALLBACK (sync_message_cb), scenario);
  } else if (priv->bus) {
    gst_bus_add_signal_watch (priv->bus);
    priv->bus_has_signal_watch = TRUE;
    priv->bus_message_id = g_signal_connect (priv->bus, "message", G_CALLBACK (message_cb),
        scenario);
  }

  // Read after loading, so a configuration interval can turn on execute_on_idle whatever the
  // loaded files or the property set.
  _read_execution_interval (scenario);

  // Only these two cases start the execution timer here; in any other case this function starts
  // none.
  if (priv->handles_state) {
    GST_INFO_OBJECT (scenario, "Scenario handles state. Starting the get position source");
    _add_execute_actions_gsource (scenario);
  } else if (priv->target_state == GST_STATE_NULL) {
    GST_INFO_OBJECT (scenario, "Target state is NULL, starting action execution");
    _add_execute_actions_gsource (scenario);
  }

  return scenario;
}

/**
 * ranvik_scenario_factory_create:
 * @runner: the runner to report to
 * @pipeline: the pipeline to drive
 * @scenario_name: a scenario name or path, or several separated by ":"
 *
 * A scenario that cannot be found or read stops the program.
 *
 * Returns: (transfer full) (nullable): the scenario, or %NULL when it does
 * not apply to @pipeline.
 */
RanvikScenario *
ranvik_scenario_factory_create (RanvikRunner *runner, GstElement *pipeline,
    const gchar *scenario_name)
{
  // @runner may be null; the pipeline must be an element, since its name and bus are used.
  g_return_val_if_fail (GST_IS_ELEMENT (pipeline), nullptr);

  if (!scenario_name) {
    GST_ERROR ("Invalid name for scenario '%s'", scenario_name);
    return nullptr;
  }
  return ranvik_scenario_new (runner, pipeline, scenario_name, nullptr);
}

/**
 * ranvik_scenario_from_structs:
 * @runner: the runner to report to
 * @pipeline: the pipeline to drive
 * @structures: (element-type GstStructure) (transfer none): the actions,
 *   as read from a file
 * @origin_file: (nullable): where they come from
 *
 * Returns: (transfer full) (nullable): the scenario, or %NULL when it does
 * not apply to @pipeline.
 */
RanvikScenario *
ranvik_scenario_from_structs (RanvikRunner *runner, GstElement *pipeline, GList *structures,
    const gchar *origin_file)
{
  g_return_val_if_fail (structures != nullptr, nullptr);
  g_return_val_if_fail (GST_IS_ELEMENT (pipeline), nullptr);

  /* Loading consumes the structures; the caller keeps its own. */
  GList *copies = g_list_copy_deep (structures, reinterpret_cast<GCopyFunc> (gst_structure_copy),
      nullptr);
  // Without @origin_file the scenario is reported and matched under the name "(actions)".
  return ranvik_scenario_new (runner, pipeline, origin_file ? origin_file : "(actions)", copies);
}
