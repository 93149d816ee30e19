/* ranvik: pipelines a scenario starts and drives itself
 * ("create-sub-pipeline"), single actions run on their scenarios
 * ("run-on-sub-pipeline"), their lookup by name and their teardown when the
 * scenario that created them stops. */
#include "catalogue-private.h"
#include "ranvik-bin-monitor.h"
#include "ranvik-monitor-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-ptr-private.h"

#include <utility>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

/* The name of the scenario of a sub-pipeline created without one. */
static const gchar *const UNNAMED_SUBSCENARIO = "unnamed-subscenario";

/* ---------------------------------------------------------------------- */
/* Structures of a field */

static void
_append_structure_item (gpointer source, GList **structures, const GValue *item)
{
  if (GST_VALUE_HOLDS_STRUCTURE (item)) {
    *structures = g_list_append (*structures, gst_structure_copy (gst_value_get_structure (item)));
  } else if (G_VALUE_HOLDS_STRING (item)) {
    GstStructure *structure = gst_structure_from_string (g_value_get_string (item), nullptr);
    if (!structure)
      ranvik_error_structure (source, "Invalid structure: %s", g_value_get_string (item));
    *structures = g_list_append (*structures, structure);
  } else {
    g_autofree gchar *text = gst_value_serialize (item);
    ranvik_error_structure (source, "Expected a string or a structure, got %s instead",
        text ? text : G_VALUE_TYPE_NAME (item));
  }
}

/**
 * ranvik_utils_get_structures: (skip)
 * @source: (nullable): the action or structure errors are located at
 * @structure: the structure holding the field
 * @field: the field's name
 *
 * Reads @field as a list of structures: a structure, a string holding one,
 * or a list or array of those. Anything else stops the program.
 *
 * Returns: (transfer full) (element-type GstStructure): the structures, in
 * order; %NULL when the field is absent or empty.
 */
GList *
ranvik_utils_get_structures (gpointer source, GstStructure *structure, const gchar *field)
{
  const GValue *value = gst_structure_get_value (structure, field);
  if (!value)
    return nullptr;

  GList *structures = nullptr;
  if (G_VALUE_HOLDS_STRING (value) || GST_VALUE_HOLDS_STRUCTURE (value)) {
    _append_structure_item (source, &structures, value);
  } else if (GST_VALUE_HOLDS_LIST (value)) {
    for (guint i = 0; i < gst_value_list_get_size (value); i++)
      _append_structure_item (source, &structures, gst_value_list_get_value (value, i));
  } else if (GST_VALUE_HOLDS_ARRAY (value)) {
    for (guint i = 0; i < gst_value_array_get_size (value); i++)
      _append_structure_item (source, &structures, gst_value_array_get_value (value, i));
  } else {
    g_autofree gchar *value_text = gst_value_serialize (value);
    g_autofree gchar *structure_text = gst_structure_to_string (structure);
    ranvik_abort ("%s must have type list of structure/string (or a string), e.g. "
        "%s={ [struct1, a=val1], [struct2, a=val2] }, got: \"%s\" in %s", field, field,
        value_text ? value_text : "", structure_text);
  }
  return structures;
}

/* ---------------------------------------------------------------------- */
/* Running sub-pipelines */

/* One running sub-pipeline. The connection to the sub-pipeline's bus owns
 * one reference; the creating scenario's `sub_pipelines` list another, so
 * that it can shut the sub-pipeline down when it stops first. */
struct SubPipelineData {
  gint refcount;
  RanvikMonitor *monitor;
  RanvikAction *action;
  GstElement *pipeline;
  GstBus *bus;
  /* Set once, by whichever ends the sub-pipeline first: its scenario's stop
   * or the teardown of the creating scenario. */
  gint finished;
};

static SubPipelineData *
_sub_pipeline_data_ref (SubPipelineData *data)
{
  g_atomic_int_inc (&data->refcount);
  return data;
}

static void
_sub_pipeline_data_unref (SubPipelineData *data)
{
  if (!g_atomic_int_dec_and_test (&data->refcount))
    return;
  /* The monitor first: it watches the pipeline. */
  gst_object_unref (data->monitor);
  ranvik_action_unref (data->action);
  gst_object_unref (data->bus);
  gst_object_unref (data->pipeline);
  g_free (data);
}

static void
_sub_pipeline_data_closure_notify (gpointer data, GClosure *)
{
  _sub_pipeline_data_unref (static_cast<SubPipelineData *> (data));
}

static void subscenario_done_cb (GstBus *bus, GstMessage *message, SubPipelineData *data);

/* Shuts the sub-pipeline down and forgets it; with @complete, its
 * "create-sub-pipeline" action is completed too. Only the first call does
 * anything. */
static void
_sub_pipeline_finish (SubPipelineData *data, gboolean complete)
{
  if (!g_atomic_int_compare_and_exchange (&data->finished, 0, 1))
    return;

  _sub_pipeline_data_ref (data);

  GST_DEBUG ("Stopping sub-pipeline %" GST_PTR_FORMAT, data->pipeline);
  gst_element_set_state (data->pipeline, GST_STATE_NULL);
  if (complete)
    ranvik_action_set_done (data->action);

  /* Drops the connection's reference. */
  if (g_signal_handlers_disconnect_by_func (data->bus,
          reinterpret_cast<gpointer> (subscenario_done_cb), data))
    gst_bus_disable_sync_message_emission (data->bus);

  gboolean listed = FALSE;
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (data->action);
  if (scenario) {
    Locker locker (&scenario->priv->lock);
    if (GList *link = g_list_find (scenario->priv->sub_pipelines, data)) {
      scenario->priv->sub_pipelines = g_list_delete_link (scenario->priv->sub_pipelines, link);
      listed = TRUE;
    }
  }
  if (listed)
    _sub_pipeline_data_unref (data);

  _sub_pipeline_data_unref (data);
}

/* Runs in the thread posting the request (the sub-scenario's "stop" runs
 * on its main context), synchronously. */
static void
subscenario_done_cb (GstBus *bus, GstMessage *message, SubPipelineData *data)
{
  (void) bus;
  GstState state;
  gst_message_parse_request_state (message, &state);
  if (state != GST_STATE_NULL || !RANVIK_IS_SCENARIO (GST_MESSAGE_SRC (message)))
    return;
  _sub_pipeline_finish (data, TRUE);
}

/**
 * _ranvik_scenario_release_sub_pipelines: (skip)
 * @scenario: a scenario
 *
 * Sets every sub-pipeline @scenario created and that still runs to NULL
 * and releases it with its monitors and scenario. Their "create-sub-pipeline"
 * actions are not completed: they never saw their sub-scenario end.
 */
void
_ranvik_scenario_release_sub_pipelines (RanvikScenario *scenario)
{
  GList *running;
  {
    Locker locker (&scenario->priv->lock);
    running = std::exchange (scenario->priv->sub_pipelines, nullptr);
  }
  for (GList *l = running; l; l = l->next) {
    auto *data = static_cast<SubPipelineData *> (l->data);
    GST_INFO_OBJECT (scenario, "Sub-pipeline %s still running, stopping it",
        GST_OBJECT_NAME (data->pipeline));
    _sub_pipeline_finish (data, FALSE);
    _sub_pipeline_data_unref (data);
  }
  g_list_free (running);
}

/**
 * ranvik_scenario_get_sub_pipeline:
 * @scenario: a scenario
 * @name: the name of a sub-pipeline
 *
 * Finds a sub-pipeline that @scenario created and whose own scenario has not
 * stopped yet.
 *
 * Returns: (transfer full) (nullable): the sub-pipeline named @name.
 */
GstElement *
ranvik_scenario_get_sub_pipeline (RanvikScenario *scenario, const gchar *name)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), nullptr);
  g_return_val_if_fail (name != nullptr, nullptr);

  Locker locker (&scenario->priv->lock);
  for (GList *l = scenario->priv->non_blocking_running_actions; l; l = l->next) {
    auto *action = static_cast<RanvikAction *> (l->data);
    auto *pipeline = static_cast<GstElement *> (g_weak_ref_get (&action->priv->sub_pipeline));
    if (!pipeline)
      continue;
    if (g_strcmp0 (GST_OBJECT_NAME (pipeline), name) == 0)
      return pipeline;
    gst_object_unref (pipeline);
  }
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* create-sub-pipeline */

/* Returns: (transfer full) (nullable): the pipeline built from @desc, or
 * %NULL after a report. */
static GstElement *
_parse_sub_pipeline (RanvikScenario *scenario, RanvikAction *action, const gchar *desc)
{
  g_autoptr (GError) error = nullptr;
  GstElement *element = gst_parse_launch (desc, &error);
  if (element)
    gst_object_ref_sink (element);

  /* A missing element leaves a pipeline with a hole in it: nothing would
   * flow through it. */
  if (element && error && g_error_matches (error, GST_PARSE_ERROR,
          GST_PARSE_ERROR_NO_SUCH_ELEMENT))
    gst_clear_object (&element);
  if (!element) {
    _report_execution_error (scenario, action, "Couldn't create pipeline: %s",
        error ? error->message : "unknown reason");
    return nullptr;
  }
  if (error)
    GST_WARNING_OBJECT (scenario, "Sub-pipeline '%s' created despite: %s", desc,
        error->message);

  if (GST_IS_PIPELINE (element))
    return element;

  /* A description of a single element gives that element alone. */
  GstElement *pipeline = gst_pipeline_new (nullptr);
  gst_bin_add (GST_BIN (pipeline), element);
  gst_object_unref (element);
  return GST_ELEMENT (gst_object_ref_sink (pipeline));
}

/* Structures written inside an action carry no location of their own: they
 * get the action's, so that errors in them name the line that holds them. */
static void
_locate_at_action (GList *structures, RanvikAction *action)
{
  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    if (gst_structure_has_field (structure, "__lineno__"))
      continue;
    gst_structure_set (structure, "__lineno__", G_TYPE_INT, action->lineno, nullptr);
    if (action->filename)
      gst_structure_set (structure, "__filename__", G_TYPE_STRING, action->filename, nullptr);
    if (action->debug)
      gst_structure_set (structure, "__debug__", G_TYPE_STRING, action->debug, nullptr);
  }
}

RanvikActionReturn
_create_sub_pipeline (RanvikScenario *scenario, RanvikAction *action)
{
  GstStructure *s = action->structure;

  const gchar *desc = gst_structure_get_string (s, "desc");
  if (!desc)
    return _report_execution_error (scenario, action,
        "Couldn't find `pipeline` as string in %" GST_PTR_FORMAT, s);

  g_autoptr (RanvikRunner) runner = ranvik_reporter_get_runner (RANVIK_REPORTER (scenario));
  if (!runner)
    return _report_execution_error (scenario, action,
        "Can't create a sub-pipeline: the run is over");

  auto pipeline = GRef<GstElement>::adopt (_parse_sub_pipeline (scenario, action, desc));
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  const gchar *name = gst_structure_get_string (s, "name");
  if (name)
    gst_object_set_name (GST_OBJECT (pipeline.get ()), name);

  /* A string names a scenario to load; structures are the scenario itself.
   * Without either the sub-pipeline still gets a scenario, without actions,
   * so that its end of stream or an error ends it. */
  const gchar *scenario_name = nullptr;
  GList *structures = nullptr;
  const GValue *scenario_value = gst_structure_get_value (s, "scenario");
  if (scenario_value && G_VALUE_HOLDS_STRING (scenario_value))
    scenario_name = g_value_get_string (scenario_value);
  else
    structures = ranvik_utils_get_structures (action, s, "scenario");
  if (!scenario_name) {
    scenario_name = name ? name : UNNAMED_SUBSCENARIO;
    if (!structures)
      structures = g_list_append (nullptr, gst_structure_new_empty ("description"));
    _locate_at_action (structures, action);
  }

  RanvikPipelineMonitor *monitor = ranvik_pipeline_monitor_new_full (
      GST_PIPELINE (pipeline.get ()), runner, nullptr, scenario_name, structures, TRUE);
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (gst_structure_free));
  if (!monitor) {
    gst_element_set_state (pipeline.get (), GST_STATE_NULL);
    return _report_execution_error (scenario, action, "Could not monitor sub-pipeline %s",
        GST_OBJECT_NAME (pipeline.get ()));
  }

  auto *data = g_new0 (SubPipelineData, 1);
  data->refcount = 1;
  data->monitor = RANVIK_MONITOR (monitor);
  data->action = ranvik_action_ref (action);
  data->pipeline = GST_ELEMENT (gst_object_ref (pipeline.get ()));
  data->bus = gst_element_get_bus (pipeline.get ());

  gboolean handles_states = FALSE;
  g_object_get (monitor, "handles-states", &handles_states, nullptr);
  if (!handles_states
      && gst_element_set_state (pipeline.get (), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    g_atomic_int_set (&data->finished, 1);
    gst_element_set_state (pipeline.get (), GST_STATE_NULL);
    _sub_pipeline_data_unref (data);
    return _report_execution_error (scenario, action, "Could not set pipeline to PLAYING");
  }

  gst_bus_enable_sync_message_emission (data->bus);
  g_signal_connect_data (data->bus, "sync-message::request-state",
      G_CALLBACK (subscenario_done_cb), data, _sub_pipeline_data_closure_notify,
      GConnectFlags (0));
  g_weak_ref_set (&action->priv->sub_pipeline, pipeline.get ());
  {
    Locker locker (&scenario->priv->lock);
    scenario->priv->sub_pipelines = g_list_append (scenario->priv->sub_pipelines,
        _sub_pipeline_data_ref (data));
  }

  return RANVIK_EXECUTE_ACTION_NON_BLOCKING;
}

/* ---------------------------------------------------------------------- */
/* run-on-sub-pipeline */

/* One "run-on-sub-pipeline" whose sub-action has not finished. The
 * connection to the execution scenario's "action-done" owns a reference. */
struct RanvikActionForeignScenarioData {
  gint refcount;
  gulong subaction_done_sigid; /* guarded by sigid_lock; 0 once disconnected */
  RanvikAction *action;
  RanvikAction *subaction;
  GMutex sigid_lock;
  gint completed; /* atomic */
};

static RanvikActionForeignScenarioData *
_foreign_data_ref (RanvikActionForeignScenarioData *data)
{
  g_atomic_int_inc (&data->refcount);
  return data;
}

static void
_foreign_data_unref (RanvikActionForeignScenarioData *data)
{
  if (!g_atomic_int_dec_and_test (&data->refcount))
    return;
  ranvik_action_unref (data->action);
  ranvik_action_unref (data->subaction);
  g_mutex_clear (&data->sigid_lock);
  g_free (data);
}

static void
_foreign_data_closure_notify (gpointer data, GClosure *)
{
  _foreign_data_unref (static_cast<RanvikActionForeignScenarioData *> (data));
}

static void
_foreign_data_disconnect (RanvikActionForeignScenarioData *data, RanvikScenario *scenario)
{
  gulong id;
  {
    Locker locker (&data->sigid_lock);
    id = std::exchange (data->subaction_done_sigid, 0);
  }
  /* Outside the lock: the disconnection may drop the last reference. */
  if (id)
    g_signal_handler_disconnect (scenario, id);
}

/* Runs on the execution scenario's context. Only the completion of the
 * sub-action completes the "run-on-sub-pipeline" action: other actions of
 * the sub-scenario end independently. */
static void
ranvik_foreign_subaction_done_cb (RanvikScenario *scenario, RanvikAction *done,
    RanvikActionForeignScenarioData *data)
{
  if (done != data->subaction)
    return;
  if (!g_atomic_int_compare_and_exchange (&data->completed, 0, 1))
    return;

  _foreign_data_ref (data);
  ranvik_action_set_done (data->action);
  _foreign_data_disconnect (data, scenario);
  _foreign_data_unref (data);
}

/* Returns: (transfer full) (nullable): the scenario of the sub-pipeline the
 * action names, or %NULL after a report. */
static RanvikScenario *
_get_execution_scenario (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *name = gst_structure_get_string (action->structure, "pipeline-name");
  g_autoptr (GstElement) sub_pipeline = name
      ? ranvik_scenario_get_sub_pipeline (scenario, name) : nullptr;
  if (!sub_pipeline) {
    _report_execution_error (scenario, action, "Could not find sub-pipeline %s",
        name ? name : "(null)");
    return nullptr;
  }

  RanvikMonitor *monitor = ranvik_get_monitor (G_OBJECT (sub_pipeline));
  RanvikScenario *execution_scenario = monitor && RANVIK_IS_BIN_MONITOR (monitor)
      ? ranvik_bin_monitor_get_scenario (RANVIK_BIN_MONITOR (monitor)) : nullptr;
  if (!execution_scenario)
    _report_execution_error (scenario, action, "Sub pipeline doesn't have a scenario");
  return execution_scenario;
}

/* Returns: (transfer full) (nullable): the `action` field as a structure. */
static GstStructure *
_get_action_structure (RanvikAction *action)
{
  const GValue *value = gst_structure_get_value (action->structure, "action");
  if (!value)
    return nullptr;
  if (GST_VALUE_HOLDS_STRUCTURE (value))
    return gst_structure_copy (gst_value_get_structure (value));
  if (G_VALUE_HOLDS_STRING (value))
    return gst_structure_from_string (g_value_get_string (value), nullptr);
  return nullptr;
}

RanvikActionReturn
_execute_on_sub_scenario (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (RanvikScenario) execution_scenario = _get_execution_scenario (scenario, action);
  if (!execution_scenario) {
    GST_ERROR_OBJECT (scenario, "Action %" GST_PTR_FORMAT " could not get execution scenario",
        action->structure);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  GST_DEBUG_OBJECT (scenario, "Action %s running on scenario %" GST_PTR_FORMAT, action->type,
      execution_scenario);

  g_autoptr (GstStructure) structure = _get_action_structure (action);
  if (!structure)
    return _report_execution_error (scenario, action, "Could not get `action` structure");
  RanvikActionType *type = _find_action_type (gst_structure_get_name (structure));
  if (!type)
    return _report_execution_error (scenario, action, "Action type %s no found",
        gst_structure_get_name (structure));

  RanvikAction *subaction = ranvik_create_subaction (execution_scenario, nullptr, action,
      structure, 0, 0);
  {
    Locker locker (&execution_scenario->priv->lock);
    execution_scenario->priv->actions = g_list_prepend (execution_scenario->priv->actions,
        ranvik_action_ref (subaction));
  }

  auto *data = g_new0 (RanvikActionForeignScenarioData, 1);
  data->refcount = 1;
  data->action = ranvik_action_ref (action);
  data->subaction = subaction;
  g_mutex_init (&data->sigid_lock);
  {
    Locker locker (&data->sigid_lock);
    data->subaction_done_sigid = g_signal_connect_data (execution_scenario, "action-done",
        G_CALLBACK (ranvik_foreign_subaction_done_cb), _foreign_data_ref (data),
        _foreign_data_closure_notify, GConnectFlags (0));
  }

  /* The lock is not held here: a sub-action completing at once emits
   * "action-done" on this very thread. */
  const RanvikActionReturn res = ranvik_execute_action (type, subaction);
  subaction->priv->state = res;

  if (res == RANVIK_EXECUTE_ACTION_NON_BLOCKING) {
    /* As the execution loop does: a running non-blocking action must not
     * stay at the head of the queue, where it would be run again. */
    Locker locker (&execution_scenario->priv->lock);
    RanvikScenarioPrivate *priv = execution_scenario->priv;
    if (GList *link = g_list_find (priv->actions, subaction)) {
      priv->actions = g_list_delete_link (priv->actions, link);
      priv->non_blocking_running_actions =
          g_list_append (priv->non_blocking_running_actions, subaction);
    }
  }

  if (res != RANVIK_EXECUTE_ACTION_ASYNC && res != RANVIK_EXECUTE_ACTION_NON_BLOCKING) {
    g_atomic_int_set (&data->completed, 1);
    _foreign_data_disconnect (data, execution_scenario);
    ranvik_action_set_done (subaction);
  }

  _foreign_data_unref (data);
  return res;
}
