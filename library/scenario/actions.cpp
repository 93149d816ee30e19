/* ranvik: actions — creation, copy, repetition, sub-actions, preparation,
 * execution and the completion hand-over to the scenario's main context */
#include "ranvik-scenario-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-monitor.h"
#include "media-descriptor.h"
#include "ranvik-ptr-private.h"

#include <json-glib/json-glib.h>
#include <cstring>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

static JsonNode *
_serialize_action (gconstpointer boxed)
{
  auto *action = static_cast<const RanvikAction *> (boxed);
  g_autofree gchar *args = gst_structure_to_string (action->structure);
  g_autoptr (JsonBuilder) builder = json_builder_new ();

  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "action");
  json_builder_set_member_name (builder, "action-type");
  json_builder_add_string_value (builder, action->type);
  json_builder_set_member_name (builder, "playback-time");
  json_builder_add_int_value (builder, GST_CLOCK_TIME_IS_VALID (action->playback_time)
      ? static_cast<gint64> (action->playback_time) : -1);
  json_builder_set_member_name (builder, "args");
  json_builder_add_string_value (builder, args);
  json_builder_end_object (builder);

  return json_builder_get_root (builder);
}

G_DEFINE_BOXED_TYPE_WITH_CODE (RanvikAction, ranvik_action,
    (GBoxedCopyFunc) gst_mini_object_ref, (GBoxedFreeFunc) gst_mini_object_unref,
    json_boxed_register_serialize_func (g_define_type_id, JSON_NODE_OBJECT, _serialize_action));

/* A weak reference to a scenario, shared by all its actions. GLib keeps the
 * weak references of an object in a list: one per action would make
 * creating and freeing N actions cost N² (50,000 repeats took seconds). The
 * scenario keeps one reference on its handle as object data. */
struct RanvikScenarioHandle {
  gint refs;
  GWeakRef scenario;
};

static void
_scenario_handle_unref (RanvikScenarioHandle *handle)
{
  if (!handle || !g_atomic_int_dec_and_test (&handle->refs))
    return;
  g_weak_ref_clear (&handle->scenario);
  g_free (handle);
}

/* Returns: (transfer full) (nullable): the handle of @scenario. */
static RanvikScenarioHandle *
_scenario_handle_get (RanvikScenario *scenario)
{
  if (!scenario)
    return nullptr;
  static GQuark quark = g_quark_from_static_string ("ranvik-scenario-handle");
  /* Not the scenario lock: actions are copied with it held. */
  static GMutex handle_lock;
  Locker locker (&handle_lock);
  auto *handle = static_cast<RanvikScenarioHandle *> (g_object_get_qdata (G_OBJECT (scenario),
      quark));
  if (!handle) {
    handle = g_new0 (RanvikScenarioHandle, 1);
    handle->refs = 1;
    g_weak_ref_init (&handle->scenario, scenario);
    g_object_set_qdata_full (G_OBJECT (scenario), quark, handle,
        reinterpret_cast<GDestroyNotify> (_scenario_handle_unref));
  }
  g_atomic_int_inc (&handle->refs);
  return handle;
}

static void
_action_free (RanvikAction *action)
{
  RanvikActionPrivate *priv = action->priv;

  if (action->structure)
    gst_structure_free (action->structure);
  if (priv->main_structure)
    gst_structure_free (priv->main_structure);
  g_free (action->filename);
  g_free (action->debug);
  g_free (action->rangename);
  _scenario_handle_unref (priv->scenario);
  g_weak_ref_clear (&priv->sub_pipeline);
  if (G_IS_VALUE (&priv->it_value))
    g_value_unset (&priv->it_value);
  if (priv->context)
    g_main_context_unref (priv->context);
  g_free (priv);
  g_free (action);
}

static RanvikAction *_action_copy (RanvikAction *action);

/* The empty record: untimed, not repeated, state NONE. */
static RanvikAction *
_action_new_empty (RanvikScenario *scenario)
{
  auto *action = g_new0 (RanvikAction, 1);
  gst_mini_object_init (GST_MINI_OBJECT_CAST (action), 0, ranvik_action_get_type (),
      reinterpret_cast<GstMiniObjectCopyFunction> (_action_copy), nullptr,
      reinterpret_cast<GstMiniObjectFreeFunction> (_action_free));
  action->priv = g_new0 (RanvikActionPrivate, 1);
  action->playback_time = GST_CLOCK_TIME_NONE;
  action->repeat = -1;
  action->name = "";
  action->priv->timeout = GST_CLOCK_TIME_NONE;
  action->priv->execution_time = GST_CLOCK_TIME_NONE;
  action->priv->execution_duration = GST_CLOCK_TIME_NONE;
  action->priv->state = RANVIK_EXECUTE_ACTION_NONE;
  action->priv->scenario = _scenario_handle_get (scenario);
  g_weak_ref_init (&action->priv->sub_pipeline, nullptr);
  return action;
}

static void
_action_set_structure (RanvikAction *action, GstStructure *structure)
{
  if (action->structure)
    gst_structure_free (action->structure);
  action->structure = structure;
  action->type = gst_structure_get_name (structure);
  action->name = gst_structure_get_string (structure, "name");
  if (!action->name)
    action->name = "";
}

static RanvikAction *
_action_copy (RanvikAction *action)
{
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  RanvikAction *copy = _action_new_empty (scenario);

  if (action->structure)
    _action_set_structure (copy, gst_structure_copy (action->structure));
  else
    copy->type = action->type;
  if (action->priv->main_structure)
    copy->priv->main_structure = gst_structure_copy (action->priv->main_structure);
  copy->action_number = action->action_number;
  copy->playback_time = action->playback_time;
  copy->priv->timeout = action->priv->timeout;
  copy->lineno = action->lineno;
  copy->filename = g_strdup (action->filename);
  copy->debug = g_strdup (action->debug);
  copy->n_repeats = action->n_repeats;
  copy->rangename = g_strdup (action->rangename);
  /* A copy of an optional sub-action is as optional and as deep as the
   * original: losing that would report it as not executed at the end. */
  copy->priv->optional = action->priv->optional;
  copy->priv->subaction_level = action->priv->subaction_level;
  if (G_IS_VALUE (&action->priv->it_value)) {
    g_value_init (&copy->priv->it_value, G_VALUE_TYPE (&action->priv->it_value));
    g_value_copy (&action->priv->it_value, &copy->priv->it_value);
  }
  return copy;
}

/**
 * ranvik_action_ref: (skip)
 * @action: an action
 *
 * Returns: (transfer full): @action
 */
RanvikAction *
ranvik_action_ref (RanvikAction *action)
{
  return RANVIK_ACTION (gst_mini_object_ref (GST_MINI_OBJECT_CAST (action)));
}

/**
 * ranvik_action_unref: (skip)
 * @action: (transfer full): an action
 */
void
ranvik_action_unref (RanvikAction *action)
{
  gst_mini_object_unref (GST_MINI_OBJECT_CAST (action));
}

/**
 * ranvik_action_get_scenario:
 * @action: an action
 *
 * Returns: (transfer full) (nullable): the scenario of @action
 */
RanvikScenario *
ranvik_action_get_scenario (RanvikAction *action)
{
  g_return_val_if_fail (RANVIK_IS_ACTION (action), nullptr);
  RanvikScenarioHandle *handle = action->priv->scenario;
  return handle ? static_cast<RanvikScenario *> (g_weak_ref_get (&handle->scenario)) : nullptr;
}

/**
 * ranvik_action_get_level:
 * @action: an action
 *
 * Returns: the nesting depth of @action: 0 for scenario actions.
 */
gint
ranvik_action_get_level (RanvikAction *action)
{
  g_return_val_if_fail (RANVIK_IS_ACTION (action), 0);
  return action->priv->subaction_level;
}

gboolean
_action_is_optional (RanvikAction *action)
{
  return action->priv->optional;
}

/**
 * ranvik_action_return_get_name:
 * @r: an action result
 *
 * Returns: the name printed for @r.
 */
const gchar *
ranvik_action_return_get_name (RanvikActionReturn r)
{
  switch (r) {
    case RANVIK_EXECUTE_ACTION_ERROR:
      return "ERROR";
    case RANVIK_EXECUTE_ACTION_OK:
      return "OK";
    case RANVIK_EXECUTE_ACTION_ASYNC:
      return "ASYNC";
    case RANVIK_EXECUTE_ACTION_NON_BLOCKING:
      return "NON-BLOCKING";
    case RANVIK_EXECUTE_ACTION_ERROR_REPORTED:
      return "ERROR(reported)";
    case RANVIK_EXECUTE_ACTION_IN_PROGRESS:
      return "IN_PROGRESS";
    case RANVIK_EXECUTE_ACTION_NONE:
      return "NONE";
    case RANVIK_EXECUTE_ACTION_DONE:
      return "DONE";
  }
  g_critical ("Unknown action return value %d", static_cast<int> (r));
  return "UNKNOWN";
}

gboolean
_action_check_and_set_printed (RanvikAction *action)
{
  if (action->priv->printed)
    return TRUE;
  action->priv->printed = TRUE;
  ranvik_send (_serialize_action (action));
  return FALSE;
}

static RanvikActionReturn
_fill_action (RanvikScenario *scenario, RanvikAction *action, GstStructure *structure,
    gboolean add_to_lists)
{
  RanvikActionPrivate *priv = action->priv;

  gst_structure_get_int (structure, "__lineno__", &action->lineno);
  if (const gchar *filename = gst_structure_get_string (structure, "__filename__")) {
    g_free (action->filename);
    action->filename = g_filename_display_basename (filename);
  }
  if (const gchar *debug = gst_structure_get_string (structure, "__debug__")) {
    g_free (action->debug);
    action->debug = g_strdup (debug);
  }
  gst_structure_remove_fields (structure, "__lineno__", "__filename__", "__debug__", nullptr);

  _action_set_structure (action, gst_structure_copy (structure));
  structure = action->structure;

  RanvikActionType *type = _find_action_type (action->type);
  if (!type) {
    GST_ERROR ("Action type %s no found", action->type);
    priv->state = RANVIK_EXECUTE_ACTION_ERROR;
    return priv->state;
  }

  const gchar *playback_field = gst_structure_has_field (structure, "playback-time")
      ? "playback-time" : (gst_structure_has_field (structure, "playback_time")
      ? "playback_time" : nullptr);
  if (playback_field) {
    const GValue *value = gst_structure_get_value (structure, playback_field);
    if (G_VALUE_HOLDS_DOUBLE (value)) {
      const gdouble seconds = g_value_get_double (value);
      /* Converting a negative, huge or NaN double to a time is undefined:
       * such a playback time is a mistake in the scenario. */
      if (!(seconds >= 0.0 && seconds < RANVIK_MAX_SECONDS))
        ranvik_error_structure (action, "Invalid value for '%s': %g is not a time in seconds "
            "(from 0 to %g)", playback_field, seconds, RANVIK_MAX_SECONDS);
      action->playback_time = static_cast<GstClockTime> (seconds * GST_SECOND);
    } else if (G_VALUE_HOLDS_INT (value) && g_value_get_int (value) < 0) {
      ranvik_error_structure (action, "Invalid value for '%s': %d is not a time in seconds "
          "(from 0 to %g)", playback_field, g_value_get_int (value), RANVIK_MAX_SECONDS);
    } else if (G_VALUE_HOLDS_INT (value)) {
      /* playback-time=5 is read by the structure parser as an int; it
       * means five seconds, not "untimed". */
      action->playback_time = static_cast<GstClockTime> (g_value_get_int (value)) * GST_SECOND;
    } else if (G_VALUE_HOLDS_STRING (value)) {
      if (add_to_lists && scenario)
        priv->needs_playback_parsing = TRUE;
    } else {
      GST_INFO ("No playback time for action %" GST_PTR_FORMAT, structure);
    }
  }

  ranvik_utils_get_clocktime (structure, "timeout", &priv->timeout);

  if (!priv->main_structure)
    priv->main_structure = gst_structure_copy (structure);

  gboolean optional;
  if (gst_structure_get_boolean (structure, "optional", &optional)) {
    if (!(type->flags & RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL)) {
      GST_ERROR ("Action type %s can't be optional", type->name);
      priv->state = RANVIK_EXECUTE_ACTION_ERROR;
      return priv->state;
    }
    priv->optional = optional;
  }

  gboolean as_config = FALSE;
  if (RANVIK_ACTION_TYPE_IS_CONFIG (type)
      || (gst_structure_get_boolean (structure, "as-config", &as_config) && as_config)) {
    type->priv->n_calls++;
    priv->state = type->execute ? type->execute (scenario, action) : RANVIK_EXECUTE_ACTION_OK;
    ranvik_print_action (action, nullptr);
    return priv->state;
  }

  if (!add_to_lists || !scenario)
    return priv->state;

  if ((type->flags & RANVIK_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION)
      && !GST_CLOCK_TIME_IS_VALID (action->playback_time)) {
    /* A repeated action runs its copies one after the other from the main
     * queue: on the on-addition list it could not be repeated at all. */
    bool to_main_queue = priv->needs_playback_parsing
        || gst_structure_has_field (structure, "on-message")
        || gst_structure_has_field (structure, "repeat");
    Locker locker (&scenario->priv->lock);
    for (GList *l = scenario->priv->actions; l && !to_main_queue; l = l->next) {
      auto *queued = static_cast<RanvikAction *> (l->data);
      to_main_queue = GST_CLOCK_TIME_IS_VALID (queued->playback_time)
          || queued->priv->needs_playback_parsing;
    }
    if (!to_main_queue) {
      scenario->priv->on_addition_actions =
          g_list_append (scenario->priv->on_addition_actions, ranvik_action_ref (action));
      return priv->state;
    }
  }

  {
    Locker locker (&scenario->priv->lock);
    RanvikScenarioPrivate *spriv = scenario->priv;
    GList *&tail = spriv->loading_tail;
    if (spriv->loading && tail && !tail->next) {
      /* Loading: link after the known last element. */
      GList *link = g_list_alloc ();
      link->data = ranvik_action_ref (action);
      link->prev = tail;
      tail->next = link;
      tail = link;
    } else {
      spriv->actions = g_list_append (spriv->actions, ranvik_action_ref (action));
      if (spriv->loading)
        tail = g_list_last (spriv->actions);
    }
  }
  return priv->state;
}

/**
 * ranvik_action_new:
 * @scenario: (nullable): the owning scenario
 * @action_type: the type of the action
 * @structure: (nullable): the action structure; its metadata fields are
 *   moved into the action
 * @add_to_lists: queue the action in @scenario
 *
 * Configuration actions are executed at once and never queued.
 *
 * Returns: (transfer full): the action; the scenario's queues hold their own
 * references.
 */
RanvikAction *
ranvik_action_new (RanvikScenario *scenario, RanvikActionType *action_type,
    GstStructure *structure, gboolean add_to_lists)
{
  g_return_val_if_fail (action_type != nullptr, nullptr);

  RanvikAction *action = _action_new_empty (scenario);
  action->type = action_type->name;
  if (structure)
    _fill_action (scenario, action, structure, add_to_lists);
  return action;
}

static gboolean
_set_variable_func (const gchar *name, gdouble *value, gpointer user_data)
{
  auto *scenario = static_cast<RanvikScenario *> (user_data);
  if (!scenario)
    return FALSE;
  return gst_structure_get_double (scenario->priv->vars, name, value);
}

void
_update_well_known_vars (RanvikScenario *scenario)
{
  if (!scenario)
    return;

  gst_structure_remove_fields (scenario->priv->vars, "position", "duration", nullptr);

  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline)
    return;

  gint64 duration = -1;
  gdouble dduration = G_MAXDOUBLE;
  if (gst_element_query_duration (pipeline, GST_FORMAT_TIME, &duration)
      && GST_CLOCK_TIME_IS_VALID (duration)) {
    dduration = static_cast<gdouble> (duration) / GST_SECOND;
  } else {
    GST_INFO_OBJECT (scenario, "Could not query duration. Trying to get duration from media-info");
    RanvikMonitor *monitor = ranvik_get_monitor (G_OBJECT (pipeline));
    if (monitor && monitor->media_descriptor) {
      GstClockTime known = ranvik_media_descriptor_get_duration (monitor->media_descriptor);
      if (GST_CLOCK_TIME_IS_VALID (known))
        dduration = static_cast<gdouble> (known) / GST_SECOND;
    }
  }
  gst_structure_set (scenario->priv->vars, "duration", G_TYPE_DOUBLE, dduration, nullptr);

  gint64 position = -1;
  if (gst_element_query_position (pipeline, GST_FORMAT_TIME, &position)) {
    gdouble dposition = GST_CLOCK_TIME_IS_VALID (position)
        ? static_cast<gdouble> (position) / GST_SECOND : G_MAXDOUBLE;
    gst_structure_set (scenario->priv->vars, "position", G_TYPE_DOUBLE, dposition, nullptr);
  } else {
    GST_INFO_OBJECT (scenario, "Could not query position");
  }
}

/**
 * ranvik_action_get_clocktime:
 * @scenario: (nullable): the scenario whose variables expressions may use
 * @action: an action
 * @name: the field to read
 * @retval: (out): the time
 *
 * Reads a clock time; a string is evaluated as an expression over the
 * scenario's variables and the field is replaced by the resulting guint64.
 *
 * Returns: %TRUE when @retval was set.
 */
gboolean
ranvik_action_get_clocktime (RanvikScenario *scenario, RanvikAction *action,
    const gchar *name, GstClockTime *retval)
{
  g_return_val_if_fail (RANVIK_IS_ACTION (action), FALSE);
  g_return_val_if_fail (name != nullptr && retval != nullptr, FALSE);

  if (!gst_structure_has_field (action->structure, name))
    return FALSE;

  if (ranvik_utils_get_clocktime (action->structure, name, retval))
    return TRUE;

  /* A number that is no time (negative, NaN, too large): a mistake in the
   * scenario, which would otherwise wait for ever or not at all. */
  const GValue *value = gst_structure_get_value (action->structure, name);
  if (G_VALUE_HOLDS_DOUBLE (value) || G_VALUE_HOLDS_INT (value) || G_VALUE_HOLDS_INT64 (value)) {
    g_autofree gchar *number = gst_value_serialize (value);
    ranvik_error_structure (action, "Invalid value for '%s': %s is not a time in seconds "
        "(from 0 to %g)", name, number, RANVIK_MAX_SECONDS);
  }

  const gchar *text = gst_structure_get_string (action->structure, name);
  if (!text) {
    GST_INFO ("Could not find %s (%" GST_PTR_FORMAT ")", name, action->structure);
    return FALSE;
  }

  GstStructure *vars = nullptr;
  if (scenario) {
    _update_well_known_vars (scenario);
    vars = scenario->priv->vars;
  }
  g_autofree gchar *resolved = ranvik_replace_variables_in_string (action, vars, text,
      RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL);
  g_autofree gchar *error = nullptr;
  gdouble val = ranvik_utils_parse_expression (resolved ? resolved : text,
      _set_variable_func, scenario, &error);
  if (error) {
    GST_WARNING ("Error while parsing %s: %s (%" GST_PTR_FORMAT ")", text, error,
        action->structure);
    return FALSE;
  }

  if (val == -1.0) {
    *retval = GST_CLOCK_TIME_NONE;
  } else if (!(val >= 0 && val < RANVIK_MAX_SECONDS)) {
    /* A time before zero, past what a clock time holds or not a number at
     * all is a mistake in the scenario, not a time to wait for. */
    ranvik_error_structure (action, "Invalid value for '%s': %s gives %g, not a time in "
        "seconds (from 0 to %g)", name, text, val, RANVIK_MAX_SECONDS);
  } else {
    gint n, d;
    gst_util_double_to_fraction (val, &n, &d);
    *retval = gst_util_uint64_scale_int_round (n, GST_SECOND, d);
  }
  gst_structure_set (action->structure, name, G_TYPE_UINT64, *retval, nullptr);
  return TRUE;
}

/* Every copy of a repeated action is queued at once; past this count the
 * queue alone would take gigabytes, so a larger count is refused. */
#define RANVIK_MAX_REPEAT 100000

/* Returns @count as a repeat count, or stops the program when it is not a
 * whole number from 0 to RANVIK_MAX_REPEAT. */
static gint
_check_repeat_count (RanvikAction *action, gdouble count)
{
  if (!(count >= 0 && count <= RANVIK_MAX_REPEAT))
    ranvik_error_structure (action, "Invalid value for 'repeat': %g is not a count "
        "from 0 to %d", count, RANVIK_MAX_REPEAT);
  return static_cast<gint> (count);
}

/**
 * ranvik_action_setup_repeat: (skip)
 *
 * Expands the `repeat` field of @action into copies queued right after it.
 */
gboolean
ranvik_action_setup_repeat (RanvikScenario *scenario, RanvikAction *action)
{
  if (!gst_structure_has_field (action->structure, "repeat"))
    return TRUE;

  gint repeat = 0;
  gdouble drepeat;
  if (gst_structure_get_int (action->structure, "repeat", &repeat)) {
    _check_repeat_count (action, repeat);
  } else if (gst_structure_get_double (action->structure, "repeat", &drepeat)) {
    repeat = _check_repeat_count (action, drepeat);
  } else if (const gchar *text = gst_structure_get_string (action->structure, "repeat")) {
    g_autofree gchar *resolved = ranvik_replace_variables_in_string (action,
        scenario ? scenario->priv->vars : nullptr, text,
        RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE);
    if (!resolved)
      ranvik_error_structure (action, "Invalid value for 'repeat'");
    g_autofree gchar *error = nullptr;
    gdouble val = ranvik_utils_parse_expression (resolved, _set_variable_func, scenario, &error);
    if (error)
      ranvik_error_structure (action, "Invalid value for 'repeat': %s", error);
    repeat = _check_repeat_count (action, val);
  } else {
    ranvik_error_structure (action, "Invalid value for 'repeat'");
  }

  gst_structure_remove_field (action->structure, "repeat");
  if (action->priv->main_structure)
    gst_structure_remove_field (action->priv->main_structure, "repeat");
  action->repeat = 0;
  action->n_repeats = repeat;

  if (!scenario)
    return TRUE;

  Locker locker (&scenario->priv->lock);
  GList *position = g_list_find (scenario->priv->actions, action);
  g_return_val_if_fail (position != nullptr, FALSE);
  for (gint i = 1; i < repeat; i++) {
    RanvikAction *copy = _action_copy (action);
    copy->repeat = i;
    /* Link the copy right after @position by hand: inserting before a null
     * sibling walks the whole list each time. */
    GList *link = g_list_alloc ();
    link->data = copy;
    link->prev = position;
    link->next = position->next;
    if (position->next)
      position->next->prev = link;
    position->next = link;
    position = link;
  }
  return TRUE;
}

static bool
_parameter_is_clock_time (const RanvikActionParameter *param)
{
  return param->types && g_str_has_suffix (param->types, "(GstClockTime)");
}

/**
 * ranvik_action_default_prepare_func:
 * @action: the action about to run
 *
 * Repetition, iteration variables, variable substitution, `expr(...)`
 * values and clock-time parameters.
 *
 * Returns: %RANVIK_EXECUTE_ACTION_OK, or %RANVIK_EXECUTE_ACTION_ERROR when
 * repetition could not be set up.
 */
RanvikActionReturn
ranvik_action_default_prepare_func (RanvikAction *action)
{
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);

  _update_well_known_vars (scenario);
  if (!ranvik_action_setup_repeat (scenario, action))
    return RANVIK_EXECUTE_ACTION_ERROR;

  if (scenario && action->n_repeats) {
    GstStructure *vars = scenario->priv->vars;
    if (action->rangename && G_IS_VALUE (&action->priv->it_value))
      gst_structure_set_value (vars, action->rangename, &action->priv->it_value);
    else
      gst_structure_set (vars, action->rangename ? action->rangename : "repeat",
          G_TYPE_INT, action->repeat, nullptr);
  }

  ranvik_structure_resolve_variables (action, action->structure,
      scenario ? scenario->priv->vars : nullptr, RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL);

  RanvikActionType *type = _find_action_type (action->type);
  for (RanvikActionParameter *p = type ? type->parameters : nullptr; p && p->name; p++) {
    if (_parameter_is_clock_time (p)) {
      GstClockTime unused;
      ranvik_action_get_clocktime (scenario, action, p->name, &unused);
    }
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

/**
 * ranvik_set_property_prepare_func:
 * @action: a set-property action
 *
 * An action applied to all instances never counts as unexecuted.
 *
 * Returns: as ranvik_action_default_prepare_func().
 */
RanvikActionReturn
ranvik_set_property_prepare_func (RanvikAction *action)
{
  action->priv->optional = gst_structure_has_field_typed (action->structure,
      "on-all-instances", G_TYPE_BOOLEAN);
  return ranvik_action_default_prepare_func (action);
}

/**
 * ranvik_create_subaction:
 * @scenario: the scenario
 * @lvariables: (nullable): local variables resolved right away
 * @parent: the action the new one belongs to
 * @nstruct: the sub-action's structure
 * @it: iteration index
 * @max: number of iterations
 *
 * Returns: (transfer full): a new action, not queued, one level below
 * @parent.
 */
RanvikAction *
ranvik_create_subaction (RanvikScenario *scenario, GstStructure *lvariables,
    RanvikAction *parent, GstStructure *nstruct, gint it, gint max)
{
  RanvikActionType *type = _find_action_type (gst_structure_get_name (nstruct));
  if (!type)
    ranvik_error_structure (parent, "Unknown action type: '%s'\n",
        gst_structure_get_name (nstruct));

  RanvikAction *action = ranvik_action_new (scenario, type, nullptr, FALSE);
  _fill_action (scenario, action, nstruct, FALSE);

  g_free (action->rangename);
  action->rangename = g_strdup (parent->rangename);
  g_free (action->filename);
  action->filename = g_strdup (parent->filename);
  g_free (action->debug);
  action->debug = g_strdup (parent->debug);
  action->lineno = parent->lineno;
  action->repeat = it;
  action->n_repeats = max;
  action->priv->subaction_level = parent->priv->subaction_level + 1;

  ranvik_structure_resolve_variables (action, action->structure, lvariables,
      static_cast<RanvikStructureResolveVariablesFlags> (
          RANVIK_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY
          | RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE));
  return action;
}

/* The engine's own parameters, which never name a foreach iterator. */
static bool
_is_common_parameter (const gchar *field)
{
  static const gchar *const common[] = { "actions", "playback-time", "playback_time",
    "on-message", "repeat", "optional", "timeout", "name", nullptr };
  return g_strv_contains (common, field);
}

static void
_add_subaction_structure (RanvikAction *action, GList **structures, const GValue *value)
{
  if (GST_VALUE_HOLDS_STRUCTURE (value)) {
    *structures = g_list_append (*structures,
        gst_structure_copy (gst_value_get_structure (value)));
  } else if (G_VALUE_HOLDS_STRING (value)) {
    GstStructure *s = gst_structure_from_string (g_value_get_string (value), nullptr);
    if (!s)
      ranvik_error_structure (action, "Invalid structure: %s", g_value_get_string (value));
    *structures = g_list_append (*structures, s);
  } else {
    ranvik_error_structure (action, "Expected a string or a structure, got %s instead",
        value ? G_VALUE_TYPE_NAME (value) : "nothing");
  }
}

/**
 * ranvik_foreach_prepare:
 * @action: a foreach action
 *
 * Expands the foreach into its sub-actions, queued where it stood.
 *
 * Returns: %RANVIK_EXECUTE_ACTION_DONE: the foreach itself is not executed.
 */
RanvikActionReturn
ranvik_foreach_prepare (RanvikAction *action)
{
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  g_return_val_if_fail (scenario != nullptr, RANVIK_EXECUTE_ACTION_ERROR);

  _update_well_known_vars (scenario);
  if (!ranvik_action_setup_repeat (scenario, action))
    return RANVIK_EXECUTE_ACTION_ERROR;

  const GValue *iterator = nullptr;
  for (gint i = 0; i < gst_structure_n_fields (action->structure); i++) {
    const gchar *field = gst_structure_nth_field_name (action->structure, i);
    if (_is_common_parameter (field) || ranvik_structure_file_field_is_metadata (field))
      continue;
    const GValue *value = gst_structure_get_value (action->structure, field);
    if (!GST_VALUE_HOLDS_INT_RANGE (value) && !GST_VALUE_HOLDS_ARRAY (value))
      ranvik_error_structure (action, "Unsupported iterator type `%s` for %s. Only ranges "
          "(`[(int)start, (int)stop, [(int)step]]`) and arrays  (`<item1, item2>`) are supported",
          field, G_VALUE_TYPE_NAME (value));
    if (iterator)
      ranvik_error_structure (action, "Wrong iterator syntax,  only one iterator field is supported.");
    iterator = value;
    g_free (action->rangename);
    action->rangename = g_strdup (field);
  }

  gint start = 0, stop = 0, step = 1;
  if (iterator && GST_VALUE_HOLDS_INT_RANGE (iterator)) {
    start = gst_value_get_int_range_min (iterator);
    stop = gst_value_get_int_range_max (iterator);
    step = gst_value_get_int_range_step (iterator);
    if (start % step != 0)
      ranvik_error_structure (action, "Range min[%d] must be a multiple of step[%d].", start, step);
    if (stop % step != 0)
      ranvik_error_structure (action, "Range max[%d] must be a multiple of step[%d].", stop, step);
  } else if (iterator) {
    stop = static_cast<gint> (gst_value_array_get_size (iterator));
  } else if (action->n_repeats) {
    start = action->repeat;
    stop = action->n_repeats;
    step = stop - start;
  } else {
    ranvik_error_structure (action, "Missing range specifier field.");
  }

  GList *structures = nullptr;
  const GValue *actions = gst_structure_get_value (action->structure, "actions");
  if (actions && (GST_VALUE_HOLDS_LIST (actions) || GST_VALUE_HOLDS_ARRAY (actions))) {
    const bool is_list = GST_VALUE_HOLDS_LIST (actions);
    const guint n = is_list ? gst_value_list_get_size (actions) : gst_value_array_get_size (actions);
    for (guint i = 0; i < n; i++)
      _add_subaction_structure (action, &structures, is_list
          ? gst_value_list_get_value (actions, i) : gst_value_array_get_value (actions, i));
  } else {
    _add_subaction_structure (action, &structures, actions);
  }

  /* Every sub-action is queued at once, like the copies of a repeat: the
   * same bound keeps a range like [0, 2000000000] from filling the memory. */
  const gint64 n_iterations = step > 0 && stop > start
      ? (static_cast<gint64> (stop) - start + step - 1) / step : 0;
  if (n_iterations * MAX (1, static_cast<gint64> (g_list_length (structures))) > RANVIK_MAX_REPEAT)
    ranvik_error_structure (action, "Too many iterations: %" G_GINT64_FORMAT " times %u actions "
        "(at most %d actions in all)", n_iterations, g_list_length (structures), RANVIK_MAX_REPEAT);

  const bool over_array = iterator && GST_VALUE_HOLDS_ARRAY (iterator);
  const gint max = iterator ? stop : action->n_repeats;
  GList *new_actions = nullptr;
  for (gint v = start; v < stop; v += (step > 0 ? step : 1)) {
    g_autoptr (GstStructure) lvars = gst_structure_new_empty ("vars");
    const GValue *element = over_array ? gst_value_array_get_value (iterator, v) : nullptr;
    if (element)
      gst_structure_set_value (lvars, action->rangename, element);
    for (GList *l = structures; l; l = l->next) {
      g_autoptr (GstStructure) copy = gst_structure_copy (static_cast<GstStructure *> (l->data));
      RanvikAction *sub = ranvik_create_subaction (scenario, lvars, action, copy, v, max);
      if (element) {
        g_value_init (&sub->priv->it_value, G_VALUE_TYPE (element));
        g_value_copy (element, &sub->priv->it_value);
      }
      new_actions = g_list_append (new_actions, sub);
    }
  }
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (gst_structure_free));

  RanvikAction *dropped = nullptr;
  {
    Locker locker (&scenario->priv->lock);
    GList *self = g_list_find (scenario->priv->actions, action);
    for (GList *l = new_actions; l; l = l->next)
      scenario->priv->actions = g_list_insert_before (scenario->priv->actions, self, l->data);
    if (self) {
      dropped = static_cast<RanvikAction *> (self->data);
      scenario->priv->actions = g_list_delete_link (scenario->priv->actions, self);
    }
  }
  g_list_free (new_actions);
  gst_structure_remove_field (action->structure, "actions");
  /* The caller holds its own reference for the rest of the execution. */
  if (dropped)
    ranvik_action_unref (dropped);

  return RANVIK_EXECUTE_ACTION_DONE;
}

/**
 * ranvik_execute_action:
 * @action_type: the type of @action
 * @action: the action
 *
 * Prepares and executes @action on the scenario's main context.
 *
 * Returns: what the preparation or the execution returned.
 */
RanvikActionReturn
ranvik_execute_action (RanvikActionType *action_type, RanvikAction *action)
{
  g_return_val_if_fail (RANVIK_IS_ACTION (action), RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (action_type != nullptr, RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (g_strcmp0 (action_type->name, action->type) == 0,
      RANVIK_EXECUTE_ACTION_ERROR);

  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  g_assert (scenario != nullptr);

  if (action->priv->context)
    g_main_context_unref (action->priv->context);
  action->priv->context = g_main_context_ref (scenario->priv->context);

  RanvikActionReturn res = action_type->prepare ? action_type->prepare (action)
      : RANVIK_EXECUTE_ACTION_OK;
  if (res == RANVIK_EXECUTE_ACTION_DONE) {
    ranvik_print_action (action, nullptr);
    return RANVIK_EXECUTE_ACTION_OK;
  }
  if (res != RANVIK_EXECUTE_ACTION_OK) {
    GST_ERROR_OBJECT (scenario, "Action %" GST_PTR_FORMAT " could not be prepared",
        action->structure);
    return res;
  }

  ranvik_print_action (action, nullptr);
  action->priv->execution_time = gst_util_get_timestamp ();
  action->priv->state = RANVIK_EXECUTE_ACTION_IN_PROGRESS;
  action_type->priv->n_calls++;
  if (!action_type->execute)
    return RANVIK_EXECUTE_ACTION_OK;
  return action_type->execute (scenario, action);
}

static gboolean
_action_set_done_cb (gpointer data)
{
  _action_set_done (static_cast<RanvikAction *> (data));
  return G_SOURCE_REMOVE;
}

/**
 * ranvik_action_set_done:
 * @action: an action that was executed
 *
 * Completes @action. Callable from any thread: the completion is processed
 * on the scenario's main context. Must be called exactly once per execution.
 */
static void _request_completion (RanvikAction *action);

void
ranvik_action_set_done (RanvikAction *action)
{
  g_return_if_fail (RANVIK_IS_ACTION (action));

  if (action->priv->timed_out) {
    GST_DEBUG ("Action %s completed after its timeout: already done", action->type);
    g_clear_pointer (&action->priv->context, g_main_context_unref);
    return;
  }
  _request_completion (action);
}

void
_action_set_done_after_timeout (RanvikAction *action)
{
  action->priv->timed_out = TRUE;
  action->priv->state = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  _request_completion (action);
}

static void
_request_completion (RanvikAction *action)
{
  RanvikActionPrivate *priv = action->priv;
  GMainContext *context = g_steal_pointer (&priv->context);
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);

  RanvikAction *list_ref = nullptr;
  RanvikAction *wait_ref = nullptr;
  if (scenario) {
    Locker locker (&scenario->priv->lock);
    if (priv->state == RANVIK_EXECUTE_ACTION_NON_BLOCKING) {
      GList *link = g_list_find (scenario->priv->non_blocking_running_actions, action);
      if (link) {
        list_ref = action;
        scenario->priv->non_blocking_running_actions =
            g_list_delete_link (scenario->priv->non_blocking_running_actions, link);
      }
    }
  }

  g_assert (!priv->pending_set_done);
  priv->pending_set_done = TRUE;

  if (scenario) {
    Locker locker (&scenario->priv->lock);
    if (scenario->priv->wait_message_action == action)
      wait_ref = g_steal_pointer (&scenario->priv->wait_message_action);
  }

  g_main_context_invoke_full (context, G_PRIORITY_DEFAULT_IDLE, _action_set_done_cb,
      ranvik_action_ref (action), reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));

  if (context)
    g_main_context_unref (context);
  if (list_ref)
    ranvik_action_unref (list_ref);
  if (wait_ref)
    ranvik_action_unref (wait_ref);
}

/* Removes @action from the main queue, dropping the queue's reference. */
static void
_remove_from_main_queue (RanvikScenario *scenario, RanvikAction *action)
{
  RanvikAction *dropped = nullptr;
  {
    Locker locker (&scenario->priv->lock);
    GList *link = g_list_find (scenario->priv->actions, action);
    if (link) {
      dropped = action;
      scenario->priv->actions = g_list_delete_link (scenario->priv->actions, link);
    }
  }
  if (dropped)
    ranvik_action_unref (dropped);
}

static void
_send_action_done (RanvikAction *action)
{
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "action-done");
  json_builder_set_member_name (builder, "action-type");
  json_builder_add_string_value (builder, action->type);
  json_builder_set_member_name (builder, "execution-duration");
  json_builder_add_double_value (builder,
      static_cast<gdouble> (action->priv->execution_duration) / GST_SECOND);
  json_builder_end_object (builder);
  ranvik_send (json_builder_get_root (builder));
}

void
_action_set_done (RanvikAction *action)
{
  RanvikActionPrivate *priv = action->priv;
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);

  if (!scenario || !priv->pending_set_done)
    return;

  /* Keeps @action alive while it leaves the queues. */
  GRef<RanvikAction> keep = GRef<RanvikAction>::ref (action);

  priv->execution_duration = GST_CLOCK_TIME_IS_VALID (priv->execution_time)
      ? gst_util_get_timestamp () - priv->execution_time : GST_CLOCK_TIME_NONE;
  _send_action_done (action);
  priv->pending_set_done = FALSE;

  switch (priv->state) {
    case RANVIK_EXECUTE_ACTION_ERROR:
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          RANVIK_ISSUE_ID ("scenario::execution-error"), "Action %s failed", action->type);
      [[fallthrough]];
    case RANVIK_EXECUTE_ACTION_OK:
    case RANVIK_EXECUTE_ACTION_ASYNC:
    case RANVIK_EXECUTE_ACTION_ERROR_REPORTED:
    case RANVIK_EXECUTE_ACTION_IN_PROGRESS:
    case RANVIK_EXECUTE_ACTION_NONE:
    case RANVIK_EXECUTE_ACTION_DONE: {
      /* DONE is treated like OK by the scheduler: it must leave the queue
       * too, or the head of the queue would be a finished action forever. */
      _remove_from_main_queue (scenario, action);
      _check_scenario_is_done (scenario);
      if (!ranvik_parse_next_action_playback_time (scenario)) {
        RanvikAction *next = nullptr;
        {
          Locker locker (&scenario->priv->lock);
          if (scenario->priv->actions)
            next = ranvik_action_ref (static_cast<RanvikAction *> (scenario->priv->actions->data));
        }
        ranvik_error_structure (next, "Could not determine next action playback time!");
      }
      break;
    }
    case RANVIK_EXECUTE_ACTION_NON_BLOCKING: {
      /* Completed from another thread before the loop had moved it to the
       * running list: it must not stay there once done. */
      RanvikAction *dropped = nullptr;
      {
        Locker locker (&scenario->priv->lock);
        GList *link = g_list_find (scenario->priv->non_blocking_running_actions, action);
        if (link) {
          dropped = action;
          scenario->priv->non_blocking_running_actions =
              g_list_delete_link (scenario->priv->non_blocking_running_actions, link);
        }
      }
      if (dropped)
        ranvik_action_unref (dropped);
      break;
    }
  }

  const gint width = MAX (1, 2 * priv->subaction_level - 1);
  g_autofree gchar *repeat_text = action->n_repeats
      ? g_strdup_printf ("[%d/%d]", action->repeat, action->n_repeats) : g_strdup ("");
  GstClockTime duration = priv->execution_duration;
  ranvik_printf (nullptr, "%*c⇨ Action `%s` at %s:%d done '%s' %s (duration: %"
      GST_TIME_FORMAT ")\n\n", width, ' ',
      priv->main_structure ? gst_structure_get_name (priv->main_structure) : action->type,
      action->filename, action->lineno, ranvik_action_return_get_name (priv->state),
      repeat_text, GST_TIME_ARGS (duration));

  g_signal_emit_by_name (scenario, "action-done", action);

  priv->state = RANVIK_EXECUTE_ACTION_DONE;
  ranvik_scenario_execute_next_or_restart_looping (scenario);
}
