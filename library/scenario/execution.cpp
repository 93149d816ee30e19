/* ranvik: the execution loop — when the head action of a scenario runs */
#include "ranvik-scenario-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-ptr-private.h"

#include <string>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

#define ISSUE(id) RANVIK_ISSUE_ID (id)

/* The timer holds the scenario weakly: the scenario belongs to the pipeline
 * monitor, and its disposal removes the timer. A strong reference here would
 * keep a released scenario (and its timer) alive for ever. */
static gboolean
_execute_next_action_cb (gpointer data)
{
  g_autoptr (RanvikScenario) scenario =
      static_cast<RanvikScenario *> (g_weak_ref_get (static_cast<GWeakRef *> (data)));
  if (!scenario)
    return G_SOURCE_REMOVE;
  return execute_next_action (scenario);
}

static void
_weak_ref_free (gpointer data)
{
  auto *ref = static_cast<GWeakRef *> (data);
  g_weak_ref_clear (ref);
  g_free (ref);
}

void
_remove_execute_actions_gsource_unlocked (RanvikScenario *scenario)
{
  if (scenario->priv->execute_actions_source_id) {
    g_source_remove (scenario->priv->execute_actions_source_id);
    scenario->priv->execute_actions_source_id = 0;
  }
}

void
_add_execute_actions_gsource (RanvikScenario *scenario)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  Locker locker (&priv->lock);

  if (priv->execute_actions_source_id || priv->wait_id || priv->signal_handler_id
      || priv->wait_message_action || priv->has_stopped) {
    GST_LOG_OBJECT (scenario, "No need to start a new gsource");
    return;
  }

  GSource *source;
  if (priv->action_execution_interval == 0) {
    source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_DEFAULT_IDLE);
  } else {
    source = g_timeout_source_new (priv->action_execution_interval);
    g_source_set_priority (source, G_PRIORITY_DEFAULT);
  }
  auto *ref = g_new0 (GWeakRef, 1);
  g_weak_ref_init (ref, scenario);
  g_source_set_callback (source, _execute_next_action_cb, ref, _weak_ref_free);
  priv->execute_actions_source_id = g_source_attach (source, nullptr);
  g_source_unref (source);
  GST_DEBUG_OBJECT (scenario, "Start checking position again");
}

/**
 * ranvik_scenario_execute_next_or_restart_looping:
 * @scenario: a scenario
 *
 * Goes on after an action completed or started without blocking: at once,
 * or from the next main-loop dispatch with "execute-on-idle".
 */
void
ranvik_scenario_execute_next_or_restart_looping (RanvikScenario *scenario)
{
  if (scenario->priv->execute_on_idle) {
    GST_DEBUG_OBJECT (scenario, "Executing only on idle, waiting for next dispatch");
    _add_execute_actions_gsource (scenario);
    return;
  }

  /* Completing an action runs the next one, whose completion runs the next
   * one...: a long run of synchronous actions would nest one pass per
   * action. Inside a pass started here, only note that another pass is
   * wanted; the outermost call runs them one after the other, so the order
   * and the timing stay those of direct chaining. */
  RanvikScenarioPrivate *priv = scenario->priv;
  if (priv->chaining) {
    priv->chain_again = TRUE;
    return;
  }
  GRef<RanvikScenario> keep = GRef<RanvikScenario>::ref (scenario);
  priv->chaining = TRUE;
  do {
    priv->chain_again = FALSE;
    GST_DEBUG_OBJECT (scenario, "linking next action execution");
    execute_next_action_full (scenario, nullptr);
  } while (priv->chain_again);
  priv->chaining = FALSE;
}

void
_check_scenario_is_done (RanvikScenario *scenario)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  bool all_optional = true;
  {
    Locker locker (&priv->lock);
    for (GList *list : { priv->actions, priv->non_blocking_running_actions,
            priv->on_addition_actions }) {
      for (GList *l = list; l && all_optional; l = l->next)
        all_optional = _action_is_optional (static_cast<RanvikAction *> (l->data));
    }
  }
  if (all_optional)
    g_signal_emit_by_name (scenario, "done");
}

gboolean
_get_position (RanvikScenario *scenario, RanvikAction *action, GstClockTime *position)
{
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    GST_ERROR_OBJECT (scenario, "No pipeline set anymore!");
    return FALSE;
  }

  gint64 pos = -1;
  if (!gst_element_query_position (pipeline, GST_FORMAT_TIME, &pos)
      || !GST_CLOCK_TIME_IS_VALID (pos)) {
    if (GST_STATE (pipeline) >= GST_STATE_PAUSED && action
        && GST_CLOCK_TIME_IS_VALID (action->playback_time)) {
      GST_INFO_OBJECT (scenario, "Unknown position: %" GST_TIME_FORMAT,
          GST_TIME_ARGS (static_cast<GstClockTime> (pos)));
      return FALSE;
    }
    *position = GST_CLOCK_TIME_NONE;
    return TRUE;
  }

  *position = pos;
  gint64 duration = -1;
  if (gst_element_query_duration (pipeline, GST_FORMAT_TIME, &duration)
      && GST_CLOCK_TIME_IS_VALID (duration) && !scenario->priv->got_eos && pos > duration) {
    _add_execute_actions_gsource (scenario);
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("query::position-superior-duration"),
        "Reported position %" GST_TIME_FORMAT " > reported duration %" GST_TIME_FORMAT,
        GST_TIME_ARGS (pos), GST_TIME_ARGS (duration));
  }
  return TRUE;
}

static void
_check_position (RanvikScenario *scenario, RanvikAction *action, GstClockTime position,
    gdouble *rate)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  if (priv->ignore_invalid_positions) {
    GST_LOG_OBJECT (scenario, "Ignoring invalid position");
    return;
  }

  const bool accurate_time_seek = (priv->seek_flags & GST_SEEK_FLAG_ACCURATE)
      && priv->seek_format == GST_FORMAT_TIME;
  const GstClockTime start_with_tolerance = priv->segment_start > priv->seek_pos_tol
      ? priv->segment_start - priv->seek_pos_tol : 0;
  const GstClockTime stop_with_tolerance = GST_CLOCK_TIME_IS_VALID (priv->segment_stop)
      ? priv->segment_stop + priv->seek_pos_tol : GST_CLOCK_TIME_NONE;

  /* An unknown position is in no range; it is not out of one either. */
  if (GST_CLOCK_TIME_IS_VALID (position)
      && ((GST_CLOCK_TIME_IS_VALID (stop_with_tolerance) && position > stop_with_tolerance)
          || (accurate_time_seek && position < start_with_tolerance))) {
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("query::position-out-of-segment"),
        "Current position %" GST_TIME_FORMAT " not in the expected range [%"
        GST_TIME_FORMAT " -- %" GST_TIME_FORMAT, GST_TIME_ARGS (position),
        GST_TIME_ARGS (start_with_tolerance), GST_TIME_ARGS (stop_with_tolerance));
  }

  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    GST_INFO_OBJECT (scenario, "No pipeline set anymore");
  } else {
    g_autoptr (GstQuery) query = gst_query_new_segment (GST_FORMAT_DEFAULT);
    if (gst_element_query (pipeline, query))
      gst_query_parse_segment (query, rate, nullptr, nullptr, nullptr);
  }

  /* Only while the pipeline is meant to stay paused: once playing again the
   * position moves on from the seek's start. */
  if (priv->seeked_in_pause && priv->target_state == GST_STATE_PAUSED && accurate_time_seek
      && *rate > 0
      && GST_CLOCK_TIME_IS_VALID (position)) {
    const GstClockTime diff = position > priv->segment_start
        ? position - priv->segment_start : priv->segment_start - position;
    if (diff > priv->seek_pos_tol) {
      priv->seeked_in_pause = FALSE;
      ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("event::seek-result-position-wrong"),
          "Reported position after accurate seek in PAUSED state should be exactly what the "
          "user asked for. Position %" GST_TIME_FORMAT " is not not the expected one:  %"
          GST_TIME_FORMAT, GST_TIME_ARGS (position), GST_TIME_ARGS (priv->segment_start));
    }
  }
}

static gboolean
_should_execute_action (RanvikScenario *scenario, RanvikAction *action,
    GstClockTime position, gdouble rate)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);

  if (!pipeline) {
    RanvikActionType *type = _find_action_type (action->type);
    if (!type || !(type->flags & RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"), "Trying to execute an %s action after the "
          "pipeline has been destroyed but the type has not been marked as "
          "RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE", action->type);
      _add_execute_actions_gsource (scenario);
      return FALSE;
    }
    if (GST_CLOCK_TIME_IS_VALID (action->playback_time)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"), "Trying to execute action %s with playback "
          "time %" GST_TIME_FORMAT " after the pipeline has been destroyed. It is impossible "
          "to execute an action with a playback time specified after the pipeline has been "
          "destroyed", action->type, GST_TIME_ARGS (action->playback_time));
      _add_execute_actions_gsource (scenario);
      return FALSE;
    }
    GST_DEBUG_OBJECT (scenario, "No pipeline, go and execute action!");
    return TRUE;
  }

  if (priv->got_eos) {
    GST_DEBUG_OBJECT (scenario, "Just got EOS go and execute next action!");
    priv->got_eos = FALSE;
    return TRUE;
  }

  if (GST_STATE (pipeline) < GST_STATE_PAUSED) {
    GST_DEBUG_OBJECT (scenario, "Pipeline not even in paused, just executing actions");
    return TRUE;
  }

  if (!GST_CLOCK_TIME_IS_VALID (action->playback_time)) {
    GST_DEBUG_OBJECT (scenario, "No timing info, executing action");
    return TRUE;
  }

  if (rate > 0 && position < action->playback_time) {
    GST_LOG_OBJECT (scenario, "positive rate and position %" GST_TIME_FORMAT
        " < playback_time %" GST_TIME_FORMAT, GST_TIME_ARGS (position),
        GST_TIME_ARGS (action->playback_time));
    _add_execute_actions_gsource (scenario);
    return FALSE;
  }
  if (rate < 0 && position > action->playback_time) {
    GST_LOG_OBJECT (scenario, "negative rate and position %" GST_TIME_FORMAT
        " < playback_time %" GST_TIME_FORMAT, GST_TIME_ARGS (position),
        GST_TIME_ARGS (action->playback_time));
    _add_execute_actions_gsource (scenario);
    return FALSE;
  }
  return TRUE;
}

/* What a pipeline that does not get on is waiting for: its state and
 * every element whose state change has not completed. */
static std::string
_describe_stuck (RanvikScenario *scenario)
{
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline)
    return "";
  std::string text;
  auto describe = [&text] (GstElement *element) {
    GstState state, pending;
    if (gst_element_get_state (element, &state, &pending, 0) != GST_STATE_CHANGE_ASYNC)
      return;
    g_autofree gchar *path = gst_object_get_path_string (GST_OBJECT (element));
    text += std::string ("\n  ") + path + " is still going from "
        + gst_element_state_get_name (state) + " to " + gst_element_state_get_name (pending);
  };
  describe (pipeline);
  g_autoptr (GstIterator) it = gst_bin_iterate_recurse (GST_BIN (pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    describe (GST_ELEMENT (g_value_get_object (&item)));
    g_value_reset (&item);
  }
  g_value_unset (&item);
  return text;
}

struct ActionTimeout {
  GWeakRef scenario;
  RanvikAction *action;
};

static void
_action_timeout_free (gpointer data)
{
  auto *timeout = static_cast<ActionTimeout *> (data);
  g_weak_ref_clear (&timeout->scenario);
  ranvik_action_unref (timeout->action);
  g_free (timeout);
}

/* The `timeout` of an action that finishes later. Passes look at it only
 * when a bus message comes, and a stuck pipeline posts none: this timer
 * reports the timeout when it runs out. When the pipeline is stuck (an
 * element's state change never completes) the report says on what, and the
 * action is finished as failed so that the scenario goes on instead of
 * waiting for ever; otherwise it keeps running. */
static gboolean
_action_timeout_cb (gpointer data)
{
  auto *timeout = static_cast<ActionTimeout *> (data);
  g_autoptr (RanvikScenario) scenario =
      static_cast<RanvikScenario *> (g_weak_ref_get (&timeout->scenario));
  RanvikAction *action = timeout->action;
  if (!scenario || action->priv->state != RANVIK_EXECUTE_ACTION_ASYNC
      || action->priv->pending_set_done || action->priv->timed_out)
    return G_SOURCE_REMOVE;

  std::string stuck = _describe_stuck (scenario);
  if (!action->priv->timeout_reported) {
    action->priv->timeout_reported = TRUE;
    const GstClockTime elapsed = gst_util_get_timestamp () - action->priv->execution_time;
    g_autofree gchar *structure = gst_structure_to_string (action->structure);
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
        "Action %s timed out after: %" GST_TIME_FORMAT "%s", structure, GST_TIME_ARGS (elapsed),
        stuck.c_str ());
  }
  if (stuck.empty ())
    return G_SOURCE_REMOVE;

  if (_action_sets_state (action)) {
    scenario->priv->changing_state = FALSE;
    scenario->priv->needs_async_done = FALSE;
  }
  _action_set_done_after_timeout (action);
  return G_SOURCE_REMOVE;
}

static void
_add_action_timeout (RanvikScenario *scenario, RanvikAction *action)
{
  const GstClockTime timeout = action->priv->timeout;
  if (!GST_CLOCK_TIME_IS_VALID (timeout))
    return;
  auto *data = g_new0 (ActionTimeout, 1);
  g_weak_ref_init (&data->scenario, scenario);
  data->action = ranvik_action_ref (action);
  const guint64 ms = timeout / GST_MSECOND;
  GSource *source = g_timeout_source_new (ms > G_MAXUINT ? G_MAXUINT : static_cast<guint> (ms));
  g_source_set_callback (source, _action_timeout_cb, data, _action_timeout_free);
  g_source_attach (source, scenario->priv->context);
  g_source_unref (source);
}

static gboolean
_execute_head_action (RanvikScenario *scenario, RanvikAction *action, GstMessage *message,
    GstClockTime position)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  GST_DEBUG_OBJECT (scenario, "Executing %" GST_PTR_FORMAT " at %" GST_TIME_FORMAT,
      action->structure, GST_TIME_ARGS (position));
  priv->seeked_in_pause = FALSE;
  if (message)
    gst_structure_remove_fields (action->structure, "playback-time", "playback_time", nullptr);
  else
    gst_structure_remove_field (action->structure, "on-message");

  RanvikActionType *type = _find_action_type (action->type);
  RanvikActionReturn res = type ? ranvik_execute_action (type, action)
      : RANVIK_EXECUTE_ACTION_ERROR;

  if (action->priv->state == RANVIK_EXECUTE_ACTION_DONE) {
    /* The implementation completed the action on this thread before
     * returning: it has left the queue already, and the loop went on. */
    GST_DEBUG_OBJECT (scenario, "Action %s completed during its own execution", action->type);
    _add_execute_actions_gsource (scenario);
    return TRUE;
  }
  action->priv->state = res;

  switch (res) {
    case RANVIK_EXECUTE_ACTION_NON_BLOCKING: {
      {
        Locker locker (&priv->lock);
        GList *link = g_list_find (priv->actions, action);
        if (link) {
          priv->actions = g_list_delete_link (priv->actions, link);
          /* The main queue's reference moves to the running list. */
          priv->non_blocking_running_actions =
              g_list_append (priv->non_blocking_running_actions, action);
        }
      }
      ranvik_scenario_execute_next_or_restart_looping (scenario);
      return TRUE;
    }
    case RANVIK_EXECUTE_ACTION_IN_PROGRESS:
      return TRUE;
    case RANVIK_EXECUTE_ACTION_ASYNC: {
      GST_DEBUG_OBJECT (scenario, "Remove source, waiting for action to be done.");
      _add_action_timeout (scenario, action);
      Locker locker (&priv->lock);
      _remove_execute_actions_gsource_unlocked (scenario);
      return FALSE;
    }
    default:
      ranvik_action_set_done (action);
      return TRUE;
  }
}

/**
 * execute_next_action_full: (skip)
 * @scenario: a scenario
 * @message: (nullable): the bus message of a message pass, %NULL for timer
 *   passes
 *
 * One pass of the loop, on the scenario's main context.
 *
 * Returns: %TRUE to keep a timer source alive.
 */
gboolean
execute_next_action_full (RanvikScenario *scenario, GstMessage *message)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  GRef<RanvikScenario> keep = GRef<RanvikScenario>::ref (scenario);
  gdouble rate = 1.0;
  GstClockTime position = GST_CLOCK_TIME_NONE;

  if (priv->buffering) {
    GST_DEBUG_OBJECT (scenario, "Buffering not executing any action");
    return TRUE;
  }
  if (priv->changing_state || priv->needs_async_done) {
    GST_DEBUG_OBJECT (scenario, "Changing state, not executing any action");
    return TRUE;
  }

  GRef<RanvikAction> action;
  {
    Locker locker (&priv->lock);
    if (priv->actions)
      action = GRef<RanvikAction>::ref (static_cast<RanvikAction *> (priv->actions->data));
  }
  if (!action) {
    _check_scenario_is_done (scenario);
    return TRUE;
  }

  if (message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS
      && GST_CLOCK_TIME_IS_VALID (action->playback_time)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action.get (),
        ISSUE ("scenario::action-ended-early"), "Got EOS before action playback time %"
        GST_TIME_FORMAT, GST_TIME_ARGS (action->playback_time));
    return _execute_head_action (scenario, action.get (), message, position);
  }

  switch (action->priv->state) {
    case RANVIK_EXECUTE_ACTION_OK:
    case RANVIK_EXECUTE_ACTION_IN_PROGRESS:
      return TRUE;
    case RANVIK_EXECUTE_ACTION_ASYNC: {
      const GstClockTime timeout = action->priv->timeout;
      const GstClockTime elapsed = gst_util_get_timestamp () - action->priv->execution_time;
      /* Once: the timer of the timeout (below) or the first pass past it. */
      if (GST_CLOCK_TIME_IS_VALID (timeout) && elapsed > timeout
          && !action->priv->timeout_reported) {
        action->priv->timeout_reported = TRUE;
        g_autofree gchar *structure = gst_structure_to_string (action->structure);
        ranvik_report_action (RANVIK_REPORTER (scenario), action.get (),
            ISSUE ("scenario::execution-error"), "Action %s timed out after: %"
            GST_TIME_FORMAT, structure, GST_TIME_ARGS (elapsed));
      }
      GST_LOG_OBJECT (scenario, "Action %" GST_PTR_FORMAT " still running", action->structure);
      return TRUE;
    }
    case RANVIK_EXECUTE_ACTION_NONE:
    case RANVIK_EXECUTE_ACTION_NON_BLOCKING:
      break;
    default:
      GST_ERROR_OBJECT (scenario, "State is %s(%d)",
          ranvik_action_return_get_name (action->priv->state), action->priv->state);
      g_assert_not_reached ();
  }

  const gchar *on_message = gst_structure_get_string (action->structure, "on-message");
  if (message) {
    if (g_strcmp0 (on_message, gst_message_type_get_name (GST_MESSAGE_TYPE (message))) != 0
        && GST_MESSAGE_TYPE (message) != GST_MESSAGE_ERROR)
      return TRUE;
  } else {
    if (on_message && !GST_CLOCK_TIME_IS_VALID (action->playback_time))
      return TRUE;

    /* Without a pipeline there is no position: the decision below reports
     * the actions that need one and runs those that do not. */
    g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
    if (pipeline) {
      if (!_get_position (scenario, action.get (), &position))
        return TRUE;
      GST_LOG_OBJECT (scenario, "Current position: %" GST_TIME_FORMAT, GST_TIME_ARGS (position));
      _check_position (scenario, action.get (), position, &rate);
    }
  }

  if (!_should_execute_action (scenario, action.get (), position, rate))
    return TRUE;

  return _execute_head_action (scenario, action.get (), message, position);
}

gboolean
execute_next_action (RanvikScenario *scenario)
{
  return execute_next_action_full (scenario, nullptr);
}

/**
 * ranvik_parse_next_action_playback_time:
 * @scenario: a scenario
 *
 * Evaluates the string `playback-time` of the head action, now that the
 * actions before it have run. A value that cannot be evaluated stops the
 * program.
 *
 * Returns: %TRUE
 */
gboolean
ranvik_parse_next_action_playback_time (RanvikScenario *scenario)
{
  GRef<RanvikAction> action;
  {
    Locker locker (&scenario->priv->lock);
    if (scenario->priv->actions)
      action = GRef<RanvikAction>::ref (static_cast<RanvikAction *> (scenario->priv->actions->data));
  }
  if (!action || !action->priv->needs_playback_parsing)
    return TRUE;

  GstClockTime time;
  if (!ranvik_action_get_clocktime (scenario, action.get (), "playback-time", &time))
    ranvik_error_structure (action.get (), "Could not parse playback-time in %" GST_PTR_FORMAT,
        action->structure);

  gst_structure_set (action->structure, "playback-time", G_TYPE_UINT64, time, nullptr);
  action->playback_time = time;
  action->priv->needs_playback_parsing = FALSE;
  return TRUE;
}
