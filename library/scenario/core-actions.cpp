/* ranvik: the built-in action types the engine itself relies on: "stop",
 * which ends a run. "set-property", which configuration entries and
 * elements appearing during the run are matched against, lives with the
 * other property actions (property-actions.cpp). */
#include "ranvik-scenario-private.h"
#include "ranvik-tracer-private.h"
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <string>
#include <utility>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::Locker;

/* Why actions without a playback time can be left behind by an end of
 * stream, and how to avoid it: the scenario runs them from its own timer,
 * which a pipeline running faster than real time can outrun. */
static std::string
_ended_before_actions_text (gint64 playing_since_us)
{
  std::string text = "\n                    The pipeline reached end of stream";
  if (playing_since_us) {
    const gdouble seconds = (g_get_monotonic_time () - playing_since_us) / 1e6;
    gchar number[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd (number, sizeof (number), "%.3f", seconds);
    text += std::string (" after ") + number + " s of playing";
  }
  text += ", before these actions could run: actions without a `playback-time` run when "
          "the scenario gets to them, which a pipeline running faster than real time may "
          "not leave time for. Give them a `playback-time`, or synchronise the sink to the "
          "clock (sync=true).";
  return text;
}

/* Ends the scenario: drops what is left, reports what never ran, and asks
 * the application to shut the pipeline down. */
RanvikActionReturn
_execute_stop (RanvikScenario *scenario, RanvikAction *action)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);

  g_signal_emit_by_name (scenario, "stopping");

  /* Sub-pipelines whose scenarios have not ended yet end with this one;
   * their "create-sub-pipeline" actions are reported as not executed below. */
  _ranvik_scenario_release_sub_pipelines (scenario);

  GList *remaining = nullptr;
  RanvikAction *wait_action = nullptr;
  {
    Locker locker (&priv->lock);
    _remove_execute_actions_gsource_unlocked (scenario);
    priv->has_stopped = TRUE;
    wait_action = std::exchange (priv->wait_message_action, nullptr);
    remaining = g_list_concat (std::exchange (priv->actions, nullptr),
        g_list_concat (std::exchange (priv->non_blocking_running_actions, nullptr),
            std::exchange (priv->on_addition_actions, nullptr)));
  }

  GString *not_executed = g_string_new (nullptr);
  gint n_not_executed = 0;
  /* Counted actions that run when the scenario gets to them rather than at
   * a position: the ones a fast pipeline's end may overtake. */
  bool untimed_not_executed = false;
  for (GList *l = remaining; l; l = l->next) {
    auto *other = static_cast<RanvikAction *> (l->data);
    if (other == action)
      continue;
    RanvikActionType *type = _find_action_type (other->type);
    if ((type && (type->flags & RANVIK_ACTION_TYPE_NO_EXECUTION_NOT_FATAL))
        || other->priv->state == RANVIK_EXECUTE_ACTION_OK || other->priv->optional)
      continue;
    g_string_append_printf (not_executed, "\n%*s- `%s` at %s:%d", 20, "", other->type,
        other->filename, other->lineno);
    n_not_executed++;
    untimed_not_executed |= !GST_CLOCK_TIME_IS_VALID (other->playback_time);
  }
  g_list_free_full (remaining, reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
  if (wait_action)
    ranvik_action_unref (wait_action);

  if (n_not_executed) {
    GstClockTime position = GST_CLOCK_TIME_NONE;
    _get_position (scenario, nullptr, &position);
    gboolean after_eos = FALSE;
    gst_structure_get_boolean (action->structure, "generated-after-eos", &after_eos);
    std::string race = after_eos && untimed_not_executed
        ? _ended_before_actions_text (priv->playing_since_us) : std::string ();
    ranvik_report (RANVIK_REPORTER (scenario), RANVIK_ISSUE_ID ("scenario::not-ended"),
        "%i actions were not executed: %s (position: %" GST_TIME_FORMAT ")%s", n_not_executed,
        not_executed->str, GST_TIME_ARGS (position), race.c_str ());
  }
  g_string_free (not_executed, TRUE);

  ranvik_scenario_stop_http_servers (scenario);

  if (priv->max_dropped != -1 && priv->dropped != -1) {
    GST_DEBUG_OBJECT (scenario, "Number of dropped buffers: %d (max allowed: %d)",
        priv->dropped, priv->max_dropped);
    if (priv->dropped > priv->max_dropped)
      ranvik_report (RANVIK_REPORTER (scenario),
          RANVIK_ISSUE_ID ("config::too-many-buffers-dropped"),
          "Too many buffers have been dropped: %d (max allowed: %d)", priv->dropped,
          priv->max_dropped);
  }

  /* An application watched through GST_TRACERS ends its own stream: asked
   * for NULL after its end of stream or error, it would stop before it
   * sees them. */
  gboolean after_stream_end = FALSE, after_error = FALSE;
  gst_structure_get_boolean (action->structure, "generated-after-eos", &after_stream_end);
  gst_structure_get_boolean (action->structure, "generated-after-error", &after_error);
  if (_ranvik_tracer_is_active () && (after_stream_end || after_error))
    return RANVIK_EXECUTE_ACTION_OK;

  gst_bus_post (bus, gst_message_new_request_state (GST_OBJECT_CAST (scenario), GST_STATE_NULL));
  return RANVIK_EXECUTE_ACTION_OK;
}
