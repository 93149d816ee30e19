/* ranvik: what a scenario learns from its pipeline's bus and element tree */
#include "ranvik-scenario-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <gst/base/gstbasesink.h>
#include <utility>

// Follows a scenario's pipeline from its bus and element tree, and turns what it sees into action
// completions. Bus messages arrive through the two signal callbacks and are queued onto the
// scenario's main context. There handle_bus_message sends each one by type to a handler: state
// changes, async-done, matching segment seqnums to recorded seeks, stream selection, errors and
// end of stream. Each handler can complete the running action, end the scenario or queue more
// execution. The element-added and element-removed callbacks walk the element tree recursively.
// They run pending set-property actions on matching new elements and keep the list of sinks whose
// segments are compared. The sink, seek and action lists are read and changed under priv->lock.
#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

#define ISSUE(id) RANVIK_ISSUE_ID (id)

// Records one seek's parameters with its seqnum, so segments that later carry that seqnum can be
// matched back to the seek and its action. Holds a reference on the action, which
// _ranvik_seek_information_free drops.
RanvikSeekInformation *
_ranvik_seek_information_new (gdouble rate, GstFormat format, GstSeekFlags flags,
    GstSeekType start_type, gint64 start, GstSeekType stop_type, gint64 stop,
    guint32 seqnum, RanvikAction *action)
{
  auto *info = g_new0 (RanvikSeekInformation, 1);
  info->rate = rate;
  info->format = format;
  info->flags = flags;
  info->start_type = start_type;
  info->start = start;
  info->stop_type = stop_type;
  info->stop = stop;
  info->seqnum = seqnum;
  info->action = ranvik_action_ref (action);
  return info;
}

// info must not be null. It releases the action reference taken at creation.
void
_ranvik_seek_information_free (RanvikSeekInformation *info)
{
  ranvik_action_unref (info->action);
  g_free (info);
}

// Holds a reference on the sink. The zero-filled segment_seqnum and the UNDEFINED segment mean no
// segment has been seen yet; _handle_segment waits until every tracked sink has a nonzero seqnum.
static RanvikSinkInformation *
_sink_information_new (GstElement *sink)
{
  auto *info = g_new0 (RanvikSinkInformation, 1);
  info->sink = GST_ELEMENT (gst_object_ref (sink));
  gst_segment_init (&info->segment, GST_FORMAT_UNDEFINED);
  return info;
}

void
_ranvik_sink_information_free (RanvikSinkInformation *info)
{
  gst_object_unref (info->sink);
  g_free (info);
}

// Linear search by pointer identity; every caller here holds priv->lock while calling it and using
// the result.
static RanvikSinkInformation *
_find_sink_information (RanvikScenario *scenario, GstElement *sink)
{
  for (GList *l = scenario->priv->sinks; l; l = l->next) {
    auto *info = static_cast<RanvikSinkInformation *> (l->data);
    if (info->sink == sink)
      return info;
  }
  return nullptr;
}

// Exact, case-sensitive comparison against the three state-changing action types; a null action
// counts as not setting state.
gboolean
_action_sets_state (RanvikAction *action)
{
  if (!action)
    return FALSE;
  return g_strcmp0 (action->type, "set-state") == 0 || g_strcmp0 (action->type, "play") == 0
      || g_strcmp0 (action->type, "pause") == 0;
}

/* Timer callback of the pause action: one-shot. */
gboolean
_pause_action_restore_playing (RanvikScenario *scenario)
{
  // Both paths return G_SOURCE_REMOVE, so the timer fires only once even when the pipeline is
  // gone.
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    GST_ERROR_OBJECT (scenario, "No pipeline set anymore!");
    return G_SOURCE_REMOVE;
  }

  ranvik_printf (scenario, "Back to playing\n");
  /* The scenario's idea of the pipeline's state follows this change as it
   * follows the ones actions ask for: what only holds in PAUSED (the
   * position after an accurate seek) stops being expected now. */
  scenario->priv->target_state = GST_STATE_PLAYING;
  scenario->priv->seeked_in_pause = FALSE;
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("state::change-failure"),
        "Failed to set state to playing");
  return G_SOURCE_REMOVE;
}

/**
 * ranvik_scenario_check_latency:
 * @scenario: a scenario
 * @pipeline: its pipeline
 *
 * Reports a pipeline latency above the scenario's `max-latency`.
 */
void
ranvik_scenario_check_latency (RanvikScenario *scenario, GstElement *pipeline)
{
  // Compares the minimum latency, not the maximum, against max-latency. An invalid max-latency
  // turns the check off. For example, a 30 ms minimum with max-latency at 20 ms is reported, and a
  // failed query is reported as an execution error.
  g_autoptr (GstQuery) query = gst_query_new_latency ();
  if (!gst_element_query (pipeline, query)) {
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("scenario::execution-error"),
        "Failed to perform LATENCY query");
    return;
  }

  GstClockTime min_latency, max_latency;
  gst_query_parse_latency (query, nullptr, &min_latency, &max_latency);
  const GstClockTime allowed = scenario->priv->max_latency;
  GST_DEBUG_OBJECT (scenario, "Pipeline latency: %" GST_TIME_FORMAT " max allowed: %"
      GST_TIME_FORMAT, GST_TIME_ARGS (min_latency), GST_TIME_ARGS (allowed));
  if (GST_CLOCK_TIME_IS_VALID (allowed) && min_latency > allowed) {
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("config::latency-too-high"),
        "Pipeline latency is too high: %" GST_TIME_FORMAT " (max allowed %" GST_TIME_FORMAT ")",
        GST_TIME_ARGS (min_latency), GST_TIME_ARGS (allowed));
  }
}

// Every field of expected must exist in the message with a value that gst_value_compare finds
// equal; extra message fields are ignored and an empty expected structure matches. Example:
// expected {percent=100} matches {percent=100, mode=stream} but not a message lacking percent. The
// outcome is written into the copy's marker field and read back from it.
static bool
_structure_has_expected_values (GstStructure *expected, const GstStructure *message_structure)
{
  g_autoptr (GstStructure) copy = gst_structure_copy (message_structure);
  gst_structure_set (copy, "__ranvik_has_expected_values", G_TYPE_BOOLEAN, FALSE, nullptr);

  bool all_match = true;
  const gint n = gst_structure_n_fields (expected);
  for (gint i = 0; i < n && all_match; i++) {
    const gchar *field = gst_structure_nth_field_name (expected, i);
    const GValue *wanted = gst_structure_get_value (expected, field);
    const GValue *got = gst_structure_get_value (copy, field);
    all_match = got && gst_value_compare (wanted, got) == GST_VALUE_EQUAL;
  }
  gst_structure_set (copy, "__ranvik_has_expected_values", G_TYPE_BOOLEAN, all_match, nullptr);

  gboolean result = FALSE;
  gst_structure_get_boolean (copy, "__ranvik_has_expected_values", &result);
  return result;
}

// Completes the pending wait action when this message has the awaited type and, if given, the
// expected field values. The action is referenced under the lock, so it stays alive after the lock
// is released.
void
_check_waiting_for_message (RanvikScenario *scenario, GstMessage *message)
{
  GRef<RanvikAction> action;
  {
    Locker locker (&scenario->priv->lock);
    if (scenario->priv->wait_message_action)
      action = GRef<RanvikAction>::ref (scenario->priv->wait_message_action);
  }
  if (!action) {
    GST_LOG_OBJECT (scenario, "Not waiting for message");
    return;
  }

  // The type is matched by its GStreamer name, such as "eos" or "state-changed"; a missing
  // message-type field never equals a real name, so nothing matches.
  const gchar *message_type = gst_structure_get_string (action->structure, "message-type");
  const gchar *got = gst_message_type_get_name (GST_MESSAGE_TYPE (message));
  if (g_strcmp0 (message_type, got) != 0)
    return;
  GST_LOG_OBJECT (scenario, " Waiting for %s and got %s", message_type, got);

  GstStructure *expected = nullptr;
  if (gst_structure_get (action->structure, "expected-values", GST_TYPE_STRUCTURE, &expected,
          nullptr)) {
    // gst_structure_get hands back a copy of a structure value, which this g_autoptr frees on
    // every return path.
    g_autoptr (GstStructure) owned = expected;
    const GstStructure *message_structure = gst_message_get_structure (message);
    if (!message_structure) {
      GST_DEBUG_OBJECT (scenario, "Waiting for %" GST_PTR_FORMAT " but message has no structure.",
          action->structure);
      return;
    }
    if (!_structure_has_expected_values (expected, message_structure))
      return;
  }

  // Completing the wait alone does not run the next action, so an execution source is queued as
  // well.
  ranvik_action_set_done (action.get ());
  _add_execute_actions_gsource (scenario);
}

// Called on PAUSED to READY: zeroing each seqnum makes _handle_segment wait for fresh segments
// from every sink, and the current seek is forgotten; the list of recorded seeks is kept.
static void
_reset_sinks_and_seek (RanvikScenario *scenario)
{
  Locker locker (&scenario->priv->lock);
  for (GList *l = scenario->priv->sinks; l; l = l->next) {
    auto *info = static_cast<RanvikSinkInformation *> (l->data);
    info->segment_seqnum = 0;
    gst_segment_init (&info->segment, GST_FORMAT_UNDEFINED);
  }
  scenario->priv->current_seek = nullptr;
  scenario->priv->current_seqnum = 0;
}

// Returns a referenced first queued action, or an empty reference when the queue is empty; the
// reference lets callers use it after the lock is dropped.
static GRef<RanvikAction>
_head_action (RanvikScenario *scenario)
{
  Locker locker (&scenario->priv->lock);
  if (!scenario->priv->actions)
    return {};
  return GRef<RanvikAction>::ref (static_cast<RanvikAction *> (scenario->priv->actions->data));
}

/* The flushing seek whose segments have arrived, while its action runs. */
static RanvikAction *
_flushing_seek_in_progress (RanvikScenario *scenario)
{
  // A current seek exists only after all sinks reported its seqnum; a flushing one still marked
  // ASYNC is waiting for the pipeline to settle.
  RanvikSeekInformation *seek = scenario->priv->current_seek;
  if (seek && (seek->flags & GST_SEEK_FLAG_FLUSH)
      && seek->action->priv->state == RANVIK_EXECUTE_ACTION_ASYNC)
    return seek->action;
  return nullptr;
}

/* A message the pipeline posted before the scenario's last set-state
 * (actions that change state synchronously follow each other before the
 * bus is read: the pipeline's PLAYING of one must not complete the next
 * one's asynchronous change to PLAYING). */
static bool
_posted_before_state_change (RanvikScenarioPrivate *priv, GstMessage *message)
{
  // A seqnum of zero means no state change has been recorded, so nothing counts as older;
  // gst_util_seqnum_compare handles wraparound of seqnums.
  return priv->state_change_seqnum
      && gst_util_seqnum_compare (gst_message_get_seqnum (message), priv->state_change_seqnum) < 0;
}

// Called only for messages posted by the pipeline itself, never by its children.
static void
_handle_state_changed (RanvikScenario *scenario, GstElement *pipeline, GstMessage *message)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  GstState old_state, new_state, pending;
  gst_message_parse_state_changed (message, &old_state, &new_state, &pending);

  if (old_state == GST_STATE_PAUSED && new_state == GST_STATE_READY)
    _reset_sinks_and_seek (scenario);

  // No pending state means the pipeline has settled after the flush, which completes a flushing
  // seek whose segments already matched.
  if (pending == GST_STATE_VOID_PENDING) {
    if (RanvikAction *seek_action = _flushing_seek_in_progress (scenario))
      ranvik_action_set_done (seek_action);
  }

  // changing_state is cleared once the target is reached by a message newer than the last
  // set-state. The head action is completed only when it is a running state action and nothing is
  // left pending.
  if (priv->changing_state && new_state == priv->target_state
      && !_posted_before_state_change (priv, message)) {
    priv->changing_state = FALSE;
    GRef<RanvikAction> head = _head_action (scenario);
    /* Only the state action that is running completes here, never one that
     * has not been executed yet. */
    if (pending == GST_STATE_VOID_PENDING && head && _action_sets_state (head.get ())
        && head->priv->state == RANVIK_EXECUTE_ACTION_ASYNC)
      ranvik_action_set_done (head.get ());
  }

  // Relies on consecutive GstState values: with target PLAYING (4), a change from PAUSED (3) to
  // PLAYING queues execution of the next actions.
  if (old_state == priv->target_state - 1 && new_state == priv->target_state)
    _add_execute_actions_gsource (scenario);

  if (new_state == GST_STATE_PLAYING) {
    // Set on the first PLAYING seen while the value is still zero, then left alone.
    if (!priv->playing_since_us)
      priv->playing_since_us = g_get_monotonic_time ();
    ranvik_scenario_check_latency (scenario, pipeline);
  }
}

static void
_handle_async_done (RanvikScenario *scenario, GstMessage *message)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  // While a flushing seek is settling, async-done belongs to that seek, so it does not complete a
  // state action. A state action still waiting for its target state is left to
  // _handle_state_changed.
  if (!_flushing_seek_in_progress (scenario) && priv->needs_async_done
      && !_posted_before_state_change (priv, message)) {
    priv->needs_async_done = FALSE;
    GRef<RanvikAction> head = _head_action (scenario);
    if (head && _action_sets_state (head.get ()) && !priv->changing_state
        && head->priv->state == RANVIK_EXECUTE_ACTION_ASYNC)
      ranvik_action_set_done (head.get ());
  }

  // Parsing the next action's playback time waits for this async-done; execution is queued after
  // every async-done.
  if (priv->needs_playback_parsing) {
    priv->needs_playback_parsing = FALSE;
    ranvik_parse_next_action_playback_time (scenario);
  }
  _add_execute_actions_gsource (scenario);
}

// Checks a pending switch-track action against the streams the pipeline reports as selected, then
// completes it whatever the outcome.
static void
_handle_streams_selected (RanvikScenario *scenario, GstMessage *message)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  if (!priv->pending_switch_track)
    return;

  // The pending action's reference moves into the GRef and the field is cleared, so a second
  // streams-selected message finds nothing pending.
  GRef<RanvikAction> action = GRef<RanvikAction>::adopt (
      g_steal_pointer (&priv->pending_switch_track));
  const guint n_selected = gst_message_streams_selected_get_size (message);
  // The expected stream ids are a list of strings attached to the action as qdata; an absent list
  // has length zero.
  auto *expected = static_cast<GList *> (gst_mini_object_get_qdata (
          GST_MINI_OBJECT_CAST (action.get ()),
          g_quark_from_static_string ("ACTION_EXPECTED_STREAM_QUARK")));
  const guint n_expected = g_list_length (expected);

  if (n_expected != n_selected) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action.get (),
        ISSUE ("scenario::execution-error"), "Was expecting %d selected streams but got %d",
        n_expected, n_selected);
  } else {
    // Each expected id must be among the selected streams; only the first missing one is reported
    // before the loop stops. Each stream returned for the comparison is a reference that g_autoptr
    // releases.
    for (GList *l = expected; l; l = l->next) {
      auto *stream_id = static_cast<const gchar *> (l->data);
      bool found = false;
      for (guint i = 0; i < n_selected && !found; i++) {
        g_autoptr (GstStream) stream = gst_message_streams_selected_get_stream (message, i);
        found = g_strcmp0 (gst_stream_get_stream_id (stream), stream_id) == 0;
      }
      if (!found) {
        ranvik_report_action (RANVIK_REPORTER (scenario), action.get (),
            ISSUE ("scenario::execution-error"), "Stream %s has not be activated", stream_id);
        break;
      }
    }
  }
  ranvik_action_set_done (action.get ());
}

// Handles the "ranvik-segment" messages that tracked sinks post with a segment field. It records
// the sink's segment and seqnum. Once every tracked sink has one, it matches their common seqnum
// to a recorded seek.
static void
_handle_segment (RanvikScenario *scenario, GstMessage *message)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  const GstStructure *s = gst_message_get_structure (message);
  const GValue *segment_value = gst_structure_get_value (s, "segment");
  // A message without a segment field returns here with a critical warning and changes nothing.
  g_return_if_fail (segment_value != nullptr);

  // The non-flushing seek action to complete is kept referenced here and completed only after
  // priv->lock is released.
  RanvikAction *complete = nullptr;
  g_mutex_lock (&priv->lock);

  // Messages from elements that are not tracked sinks change nothing.
  auto *sink = _find_sink_information (scenario, GST_ELEMENT (GST_MESSAGE_SRC (message)));
  if (!sink) {
    g_mutex_unlock (&priv->lock);
    return;
  }
  sink->segment_seqnum = GST_MESSAGE_SEQNUM (message);
  gst_segment_copy_into (static_cast<const GstSegment *> (g_value_get_boxed (segment_value)),
      &sink->segment);
  GST_DEBUG_OBJECT (scenario, "Got segment update for %s", GST_ELEMENT_NAME (sink->sink));

  // Seqnum of the oldest recorded seek, or 0 when none is recorded.
  const guint32 next_seqnum = priv->seeks
      ? static_cast<RanvikSeekInformation *> (priv->seeks->data)->seqnum : 0;

  // Nothing is compared until every tracked sink has reported a segment since tracking or the last
  // reset.
  for (GList *l = priv->sinks; l; l = l->next) {
    if (static_cast<RanvikSinkInformation *> (l->data)->segment_seqnum == 0) {
      g_mutex_unlock (&priv->lock);
      return;
    }
  }

  bool identical = true, transitioning = false;
  guint32 common_seqnum = 0;
  bool have_reference = false;
  // Only TIME-format segments take part. With none, common_seqnum stays 0 and identical stays
  // true. Transitioning is set when any sink carries the current seek's seqnum or the next
  // recorded seek's seqnum.
  for (GList *l = priv->sinks; l; l = l->next) {
    auto *info = static_cast<RanvikSinkInformation *> (l->data);
    if (info->segment.format != GST_FORMAT_TIME)
      continue;
    if (!have_reference) {
      common_seqnum = info->segment_seqnum;
      have_reference = true;
    } else if (info->segment_seqnum != common_seqnum) {
      identical = false;
    }
    if (info->segment_seqnum == priv->current_seqnum || info->segment_seqnum == next_seqnum)
      transitioning = true;
  }
  GST_DEBUG_OBJECT (scenario, "All sinks have valid segment. identical_seqnum:%d "
      "transitioning:%d seqnum:%u (current:%u) seeks:%p", identical, transitioning,
      common_seqnum, priv->current_seqnum, priv->seeks);

  // Example: two sinks both at seqnum 42 and a recorded seek 42 with start_type SET and a 10 s
  // start make segment_start 10 s. If the target state is PAUSED, seeked_in_pause is also set.
  if (identical) {
    RanvikSeekInformation *found = nullptr;
    for (GList *l = priv->seeks; l; l = l->next) {
      auto *seek = static_cast<RanvikSeekInformation *> (l->data);
      if (seek->seqnum == common_seqnum) {
        found = seek;
        break;
      }
    }
    if (found && found != priv->current_seek) {
      GST_DEBUG_OBJECT (scenario, "Found a corresponding seek !");
      if (found->start_type == GST_SEEK_TYPE_SET)
        priv->segment_start = found->start;
      if (found->stop_type == GST_SEEK_TYPE_SET)
        priv->segment_stop = found->stop;
      if (priv->target_state == GST_STATE_PAUSED)
        priv->seeked_in_pause = TRUE;
      /* Flushing seeks complete on the state change without pending state. */
      if (!(found->flags & GST_SEEK_FLAG_FLUSH))
        complete = ranvik_action_ref (found->action);
    }
    // Updated even when no seek matched, so a later segment with the same seqnum is not matched
    // again.
    priv->current_seek = found;
    priv->current_seqnum = common_seqnum;
  } else if (!transitioning && !priv->current_seek && priv->seeks) {
    g_mutex_unlock (&priv->lock);
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("event::seek-invalid_seqnum"),
        "Not all segments from a given seek have the same seqnum");
    return;
  }
  g_mutex_unlock (&priv->lock);

  if (complete) {
    ranvik_action_set_done (complete);
    ranvik_action_unref (complete);
  }
}

// Forward declaration because _handle_error ends the scenario on a disallowed error.
static void _end_scenario (RanvikScenario *scenario, GstMessage *message, bool after_error);

// A disallowed error ends the scenario. An allowed one is logged, and if a state change or
// async-done was outstanding, the head action is reported, marked ERROR_REPORTED and completed.
static void
_handle_error (RanvikScenario *scenario, GstElement *pipeline, GstMessage *message)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  if (!priv->allow_errors) {
    _end_scenario (scenario, message, true);
    return;
  }

  GST_INFO_OBJECT (scenario, "Got expected error %" GST_PTR_FORMAT, message);
  if (priv->changing_state || priv->needs_async_done) {
    GRef<RanvikAction> head = _head_action (scenario);
    if (head) {
      ranvik_report_action (RANVIK_REPORTER (scenario), head.get (),
          ISSUE ("scenario::execution-error"), "Error message happened while executing action");
      if (priv->changing_state) {
        // The state change cannot finish after the error, so the pipeline is driven to NULL and
        // the target state set to match.
        priv->target_state = GST_STATE_NULL;
        priv->seeked_in_pause = FALSE;
        gst_element_set_state (pipeline, GST_STATE_NULL);
      }
      head->priv->state = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
      ranvik_action_set_done (head.get ());
    }
    if (priv->bus) {
      // Turning flushing on drops the messages still queued on the bus; turning it off again lets
      // new messages through.
      gst_bus_set_flushing (priv->bus, TRUE);
      gst_bus_set_flushing (priv->bus, FALSE);
    }
  }
  // Cleared whether or not an action was affected, so no later message completes an action for the
  // failed operation.
  priv->changing_state = FALSE;
  priv->needs_async_done = FALSE;
}

// Ends the scenario on end of stream or on a disallowed error by running a generated stop action.
// eos_handling_lock makes whole calls of this function run one after another.
static void
_end_scenario (RanvikScenario *scenario, GstMessage *message, bool after_error)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  g_mutex_lock (&scenario->eos_handling_lock);

  /* A scenario ends once: the errors and end of stream that follow the
   * first one (a failing pipeline often posts several) find it stopped. */
  bool stopped;
  {
    Locker locker (&priv->lock);
    stopped = priv->has_stopped;
  }
  if (stopped) {
    GST_DEBUG_OBJECT (scenario, "Already stopped, ignoring %" GST_PTR_FORMAT, message);
    g_mutex_unlock (&scenario->eos_handling_lock);
    return;
  }

  /* Completions requested before the end must not be lost behind the stop. */
  GList *queued;
  {
    Locker locker (&priv->lock);
    // The copy holds a reference on each action, so completing one cannot free it or change the
    // list being walked, and no lock is held during completion.
    queued = g_list_copy_deep (priv->actions, reinterpret_cast<GCopyFunc> (gst_mini_object_ref),
        nullptr);
  }
  for (GList *l = queued; l; l = l->next) {
    auto *action = static_cast<RanvikAction *> (l->data);
    if (action->priv->pending_set_done)
      _action_set_done (action);
  }
  g_list_free_full (queued, reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));

  // On end of stream, ignore_eos returns before got_eos is set. A pending wait with more actions
  // queued behind it is left for them to run. Otherwise the end-of-stream message is offered to
  // the wait.
  if (!after_error) {
    if (priv->ignore_eos) {
      GST_INFO_OBJECT (scenario, "Got EOS but ignoring it, executing next action?");
      g_mutex_unlock (&scenario->eos_handling_lock);
      return;
    }
    priv->got_eos = TRUE;

    bool waiting;
    guint n_queued;
    {
      Locker locker (&priv->lock);
      waiting = priv->wait_message_action != nullptr;
      n_queued = g_list_length (priv->actions);
    }
    if (waiting) {
      if (n_queued > 1) {
        GST_INFO_OBJECT (scenario,
            "Waiting for a message and got a next action to execute, letting it a chance!");
        g_mutex_unlock (&scenario->eos_handling_lock);
        return;
      }
      _check_waiting_for_message (scenario, message);
    }
  }

  {
    Locker locker (&priv->lock);
    // Recorded seeks are freed and detached from priv while locked, since no segment can match
    // them after the end.
    g_list_free_full (std::exchange (priv->seeks, nullptr),
        reinterpret_cast<GDestroyNotify> (_ranvik_seek_information_free));
    priv->current_seek = nullptr;
  }

  GST_DEBUG_OBJECT (scenario, "Got EOS; generate 'stop' action");
  // If no stop type is registered, only an error is logged and the scenario is not stopped here.
  // The generated action tells the stop type whether it came from end of stream or from an error.
  RanvikActionType *stop_type = _find_action_type ("stop");
  if (!stop_type) {
    GST_ERROR_OBJECT (scenario, "No 'stop' action type registered, can't end the scenario");
  } else {
    GstStructure *s = gst_structure_new ("stop",
        "generated-after-eos", G_TYPE_BOOLEAN, !after_error,
        "generated-after-error", G_TYPE_BOOLEAN, after_error, nullptr);
    RanvikAction *stop = ranvik_action_new (scenario, stop_type, s, FALSE);
    gst_structure_free (s);
    ranvik_execute_action (stop_type, stop);
    ranvik_action_unref (stop);
  }

  g_mutex_unlock (&scenario->eos_handling_lock);
}

// Carries one bus message to the scenario's context, holding a reference on both;
// _bus_message_data_free releases them.
struct BusMessageData {
  GstMessage *message;
  RanvikScenario *scenario;
};

static void
_bus_message_data_free (gpointer data)
{
  auto *d = static_cast<BusMessageData *> (data);
  gst_message_unref (d->message);
  gst_object_unref (d->scenario);
  g_free (d);
}

/* On the scenario's context. */
static gboolean
handle_bus_message (gpointer data)
{
  // Runs the handler for the message's type, then offers every message to a pending wait and to
  // the action executor. It returns G_SOURCE_REMOVE, so each queued message is handled once.
  auto *d = static_cast<BusMessageData *> (data);
  RanvikScenario *scenario = d->scenario;
  GstMessage *message = d->message;
  RanvikScenarioPrivate *priv = scenario->priv;

  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    GST_ERROR_OBJECT (scenario, "No pipeline set anymore!");
    return G_SOURCE_REMOVE;
  }
  GST_LOG_OBJECT (scenario, "message %" GST_PTR_FORMAT, message);

  switch (GST_MESSAGE_TYPE (message)) {
    case GST_MESSAGE_STATE_CHANGED:
      if (GST_MESSAGE_SRC (message) == GST_OBJECT_CAST (pipeline))
        _handle_state_changed (scenario, pipeline, message);
      break;
    case GST_MESSAGE_ASYNC_DONE:
      _handle_async_done (scenario, message);
      break;
    case GST_MESSAGE_BUFFERING: {
      gint percent;
      gst_message_parse_buffering (message, &percent);
      // Any percentage other than 100 counts as buffering.
      priv->buffering = percent != 100;
      break;
    }
    case GST_MESSAGE_QOS: {
      GstFormat format;
      // The -1 sentinel tells whether the stats carried a dropped count; a value is stored only
      // when the format is defined and the count changed.
      guint64 dropped = static_cast<guint64> (-1);
      gst_message_parse_qos_stats (message, &format, nullptr, &dropped);
      if (format != GST_FORMAT_UNDEFINED && dropped != static_cast<guint64> (-1))
        priv->dropped = static_cast<gint> (dropped);
      break;
    }
    case GST_MESSAGE_LATENCY:
      ranvik_scenario_check_latency (scenario, pipeline);
      break;
    case GST_MESSAGE_STREAMS_SELECTED:
      _handle_streams_selected (scenario, message);
      break;
    case GST_MESSAGE_APPLICATION: {
      const GstStructure *s = gst_message_get_structure (message);
      if (s && gst_structure_has_name (s, "ranvik-segment"))
        _handle_segment (scenario, message);
      break;
    }
    case GST_MESSAGE_ERROR:
      _handle_error (scenario, pipeline, message);
      break;
    case GST_MESSAGE_EOS:
      _end_scenario (scenario, message, false);
      break;
    default:
      break;
  }

  g_clear_pointer (&pipeline, gst_object_unref);
  _check_waiting_for_message (scenario, message);
  execute_next_action_full (scenario, message);
  return G_SOURCE_REMOVE;
}

/* The bus's "message" signal; hands the message to the scenario's context. */
void
message_cb (GstBus *bus, GstMessage *message, RanvikScenario *scenario)
{
  auto *d = g_new0 (BusMessageData, 1);
  d->message = gst_message_ref (message);
  d->scenario = static_cast<RanvikScenario *> (gst_object_ref (scenario));
  g_main_context_invoke_full (scenario->priv->context, G_PRIORITY_DEFAULT_IDLE,
      handle_bus_message, d, _bus_message_data_free);
}

void
sync_message_cb (GstBus *bus, GstMessage *message, RanvikScenario *scenario)
{
  // The sync signal is emitted in the posting thread, often a streaming one, so the message is
  // always queued on an idle source and never handled inline. The attached context keeps the
  // source alive after this unref.
  auto *d = g_new0 (BusMessageData, 1);
  d->message = gst_message_ref (message);
  d->scenario = static_cast<RanvikScenario *> (gst_object_ref (scenario));
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback (source, handle_bus_message, d, _bus_message_data_free);
  g_source_attach (source, scenario->priv->context);
  g_source_unref (source);
}

/* A sink counts when every bin between it and the top-level bin is flagged
 * as a sink (a sink directly in the pipeline always counts). */
static bool
_is_tracked_sink (GstElement *element)
{
  // Walks up until reaching the element whose parent has no parent, that is, the top-level bin.
  // Example: pipeline, then a bin flagged SINK, then a base sink is tracked; pipeline, then an
  // unflagged bin, then a base sink is not. Each parent reference is released as the walk goes.
  if (!GST_IS_BASE_SINK (element))
    return false;

  GstObject *parent = gst_object_get_parent (GST_OBJECT (element));
  while (parent) {
    GstObject *grand_parent = gst_object_get_parent (parent);
    if (!grand_parent) {
      gst_object_unref (parent);
      break;
    }
    const bool is_sink_bin = GST_OBJECT_FLAG_IS_SET (parent, GST_ELEMENT_FLAG_SINK);
    gst_object_unref (parent);
    if (!is_sink_bin) {
      gst_object_unref (grand_parent);
      return false;
    }
    parent = grand_parent;
  }
  return true;
}

/* Runs in whatever thread adds the element (often a streaming thread). */
void
_element_added_cb (GstBin *bin, GstElement *element, RanvikScenario *scenario)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  /* Collected under the lock, executed without it: execution prepares the
   * action, which takes the lock itself. */
  GList *to_execute = nullptr;
  {
    Locker locker (&priv->lock);
    for (GList *l = priv->on_addition_actions; l; l = l->next) {
      auto *action = static_cast<RanvikAction *> (l->data);
      // Only the leading run of set-property actions without a playback time is considered; the
      // first other action ends the scan.
      if (GST_CLOCK_TIME_IS_VALID (action->playback_time)
          || g_strcmp0 (action->type, "set-property") != 0)
        break;
      GST_DEBUG_OBJECT (bin, "Checking action #%d %p (%s)", action->action_number, action,
          action->type);
      if (ranvik_element_matches_target (element, action->structure))
        to_execute = g_list_append (to_execute, ranvik_action_ref (action));
    }
  }

  for (GList *l = to_execute; l; l = l->next) {
    auto *action = static_cast<RanvikAction *> (l->data);
    RanvikActionType *type = _find_action_type (action->type);
    if (!type)
      continue;
    GST_DEBUG_OBJECT (element, "Executing set-property action");
    RanvikActionReturn res = ranvik_execute_action (type, action);
    // Unless on-all-instances is set, an action that did not fail applies to this element only. It
    // is removed from on_addition_actions and the list's reference dropped. g_list_find skips an
    // action another thread already removed.
    if (res != RANVIK_EXECUTE_ACTION_ERROR
        && !gst_structure_has_field_typed (action->structure, "on-all-instances", G_TYPE_BOOLEAN)) {
      RanvikAction *applied = nullptr;
      {
        Locker locker (&priv->lock);
        GList *link = g_list_find (priv->on_addition_actions, action);
        if (link) {
          applied = action;
          priv->on_addition_actions = g_list_delete_link (priv->on_addition_actions, link);
        }
      }
      if (applied)
        ranvik_action_unref (applied);
    }
  }
  g_list_free_full (to_execute, reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));

  // The lookup keeps a sink that is added twice from being tracked twice.
  if (_is_tracked_sink (element)) {
    Locker locker (&priv->lock);
    if (!_find_sink_information (scenario, element))
      priv->sinks = g_list_append (priv->sinks, _sink_information_new (element));
  }

  if (GST_IS_BIN (element)) {
    // g_signal_connect_object disconnects these handlers when the scenario is finalized; existing
    // children are walked now because they were added before the connection.
    g_signal_connect_object (element, "element-added", G_CALLBACK (_element_added_cb),
        scenario, GConnectFlags (0));
    g_signal_connect_object (element, "element-removed", G_CALLBACK (_element_removed_cb),
        scenario, GConnectFlags (0));
    iterate_children (scenario, GST_BIN (element));
  }
}

void
_element_removed_cb (GstBin *bin, GstElement *element, RanvikScenario *scenario)
{
  // Only base sinks can be tracked. The sink entry is unlinked under the lock and freed after it,
  // which also drops its element reference.
  if (!GST_IS_BASE_SINK (element))
    return;

  RanvikSinkInformation *removed = nullptr;
  {
    Locker locker (&scenario->priv->lock);
    removed = _find_sink_information (scenario, element);
    if (removed) {
      GST_DEBUG_OBJECT (scenario, "Removing sink information for %s", GST_ELEMENT_NAME (element));
      scenario->priv->sinks = g_list_remove (scenario->priv->sinks, removed);
    }
  }
  if (removed)
    _ranvik_sink_information_free (removed);
}

void
iterate_children (RanvikScenario *scenario, GstBin *bin)
{
  // The pointer set makes each child handled at most once in this walk, even if the iterator
  // yields it again; nested bins recurse through _element_added_cb.
  g_autoptr (GHashTable) seen = g_hash_table_new (nullptr, nullptr);
  ranvik::foreach_item (gst_bin_iterate_elements (bin), [&] (gpointer object) {
    auto *child = GST_ELEMENT (object);
    if (g_hash_table_add (seen, child))
      _element_added_cb (bin, child, scenario);
  });
}
