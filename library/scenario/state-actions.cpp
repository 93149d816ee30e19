/* ranvik: the actions that drive the pipeline's state and the scenario's
 * pace — "set-state", "play", "pause", "eos", "flush", every form of "wait"
 * and "crank-clock". ("stop" lives with the engine, which generates it.) */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <cerrno>
#include <cmath>
#include <utility>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

#define ISSUE(id) RANVIK_ISSUE_ID (id)

/* ---------------------------------------------------------------------- */
/* State changes */

static bool
_parse_state (const gchar *text, guint *state)
{
  // Returns false for a missing field. The text must first deserialize as a GstState value and
  // then map through ranvik_utils_enum_from_str, which writes the numeric state; the probe GValue
  // serves only that first test and is unset before returning.
  if (!text)
    return false;
  GValue probe = G_VALUE_INIT;
  g_value_init (&probe, GST_TYPE_STATE);
  const bool parses = gst_value_deserialize (&probe, text);
  g_value_unset (&probe);
  return parses && ranvik_utils_enum_from_str (GST_TYPE_STATE, text, state);
}

// Applies the "state" field to the pipeline. Missing or unparsable text hits g_return_val_if_fail,
// which returns RANVIK_EXECUTE_ACTION_ERROR without a report. On GST_STATE_CHANGE_ASYNC the action
// stays pending with needs_async_done set, so it is completed elsewhere; success and no-preroll
// both count as done at once.
RanvikActionReturn
_execute_set_state (RanvikScenario *scenario, RanvikAction *action)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  const gchar *state_text = gst_structure_get_string (action->structure, "state");
  guint state = GST_STATE_VOID_PENDING;
  g_return_val_if_fail (_parse_state (state_text, &state), RANVIK_EXECUTE_ACTION_ERROR);

  // The bookkeeping is written before gst_element_set_state because that call can post messages
  // that are handled while the change is in flight; changing_state is cleared again on every
  // synchronous outcome.
  priv->target_state = static_cast<GstState> (state);
  priv->changing_state = TRUE;
  priv->seeked_in_pause = FALSE;
  priv->state_change_seqnum = gst_util_seqnum_next ();

  switch (gst_element_set_state (pipeline, static_cast<GstState> (state))) {
    case GST_STATE_CHANGE_FAILURE:
      priv->changing_state = FALSE;
      ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("state::change-failure"),
          "Failed to set state to %s", state_text);
      return RANVIK_EXECUTE_ACTION_ERROR;
    case GST_STATE_CHANGE_ASYNC:
      priv->needs_async_done = TRUE;
      return RANVIK_EXECUTE_ACTION_ASYNC;
    default:
      priv->changing_state = FALSE;
      return RANVIK_EXECUTE_ACTION_OK;
  }
}

// Rewrites the action's own "state" field to "playing", replacing any value the scenario gave,
// then runs it as a set-state.
RanvikActionReturn
_execute_play (RanvikScenario *scenario, RanvikAction *action)
{
  GST_DEBUG ("Playing back");
  gst_structure_set (action->structure, "state", G_TYPE_STRING, "playing", nullptr);
  return _execute_set_state (scenario, action);
}

/* The timer of a pause with a duration holds the scenario weakly: it may
 * outlive it. */
static gboolean
_restore_playing_cb (gpointer data)
{
  // g_weak_ref_get yields a new strong reference, or null once the scenario is finalised;
  // g_autoptr drops it. G_SOURCE_REMOVE makes the timer fire once, after which _weak_ref_free
  // releases the weak reference.
  g_autoptr (RanvikScenario) scenario =
      static_cast<RanvikScenario *> (g_weak_ref_get (static_cast<GWeakRef *> (data)));
  if (scenario)
    _pause_action_restore_playing (scenario);
  return G_SOURCE_REMOVE;
}

static void
_weak_ref_free (gpointer data)
{
  // Destroy notify of the pause timer: each timer gets its own heap-allocated GWeakRef, so it is
  // cleared and freed together.
  auto *ref = static_cast<GWeakRef *> (data);
  g_weak_ref_clear (ref);
  g_free (ref);
}

/* A timeout of @time on the global default context, at millisecond
 * resolution (integer division). */
static guint
_add_timeout (GstClockTime time, GSourceFunc callback, gpointer data, GDestroyNotify notify)
{
  // Nanoseconds are truncated to milliseconds: 1.5 s is 1500000000 / 1000000 = 1500 ms, while
  // anything under 1 ms gives a 0 ms timeout that fires on the next main-loop iteration. Values
  // past G_MAXUINT are clamped instead of wrapping.
  const guint64 ms = time / GST_MSECOND;
  GSource *source = g_timeout_source_new (ms > G_MAXUINT ? G_MAXUINT : static_cast<guint> (ms));
  g_source_set_callback (source, callback, data, notify);
  // Attached to the default context, so it only fires while a loop runs that context; the context
  // holds its own reference, so dropping ours leaves the source alive until it fires or is
  // removed.
  guint id = g_source_attach (source, nullptr);
  g_source_unref (source);
  return id;
}

RanvikActionReturn
_execute_pause (RanvikScenario *scenario, RanvikAction *action)
{
  // A missing or unreadable duration means a pause with no timer, which stays paused until another
  // action changes the state.
  GstClockTime duration = 0;
  if (!ranvik_action_get_clocktime (scenario, action, "duration", &duration))
    duration = 0;
  /* -1 reads as the unset time: a pause that would never end. */
  if (!GST_CLOCK_TIME_IS_VALID (duration))
    ranvik_error_structure (action, "Invalid value for 'duration': a pause lasts from 0 to %g "
        "seconds", RANVIK_MAX_SECONDS);

  gst_structure_set (action->structure, "state", G_TYPE_STRING, "paused", nullptr);
  GST_INFO_OBJECT (scenario, "Pausing for %" GST_TIME_FORMAT, GST_TIME_ARGS (duration));

  // The timer is armed for every result except RANVIK_EXECUTE_ACTION_ERROR, and only for a
  // non-zero valid duration; e.g. duration=2.0 schedules _pause_action_restore_playing 2000 ms
  // later. The source id is not stored, so only the weak reference keeps a late timer from
  // touching a finalised scenario.
  RanvikActionReturn res = _execute_set_state (scenario, action);
  if (res != RANVIK_EXECUTE_ACTION_ERROR && duration != 0 && GST_CLOCK_TIME_IS_VALID (duration)) {
    auto *ref = g_new0 (GWeakRef, 1);
    g_weak_ref_init (ref, scenario);
    _add_timeout (duration, _restore_playing_cb, ref, _weak_ref_free);
  }
  return res;
}

RanvikActionReturn
_execute_eos (RanvikScenario *scenario, RanvikAction *action)
{
  // Sends one EOS event to the top-level pipeline; the result mirrors whether the pipeline
  // accepted it, with no report on failure.
  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  GST_DEBUG_OBJECT (scenario, "Sending EOS to pipeline at %" GST_TIME_FORMAT,
      GST_TIME_ARGS (action->playback_time));
  return gst_element_send_event (pipeline, gst_event_new_eos ())
      ? RANVIK_EXECUTE_ACTION_OK : RANVIK_EXECUTE_ACTION_ERROR;
}

RanvikActionReturn
_execute_flush (RanvikScenario *scenario, RanvikAction *action)
{
  // Looks up the element the action names through _get_target_element; when none is found the
  // whole structure is serialised into the report so the failing action can be identified.
  g_autoptr (GstElement) target = _get_target_element (scenario, action);
  if (!target) {
    g_autofree gchar *text = gst_structure_to_string (action->structure);
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "No element found for action: %s", text);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  // reset-time defaults to TRUE; gst_structure_get_boolean leaves it untouched when the field is
  // absent or not a boolean.
  gboolean reset_time = TRUE;
  gst_structure_get_boolean (action->structure, "reset-time", &reset_time);

  // FLUSH_START must precede FLUSH_STOP: the pair puts the target into and back out of flushing.
  // Both results are only logged, so the action reports OK even when neither event was handled.
  gboolean ret = gst_element_send_event (target, gst_event_new_flush_start ());
  GST_DEBUG_OBJECT (scenario, "Sending FLUSH_START event returned %s.", ret ? "TRUE" : "FALSE");
  ret = gst_element_send_event (target, gst_event_new_flush_stop (reset_time));
  GST_DEBUG_OBJECT (scenario, "Sending FLUSH_STOP event returned %s.", ret ? "TRUE" : "FALSE");
  return RANVIK_EXECUTE_ACTION_OK;
}

/* ---------------------------------------------------------------------- */
/* Timed wait */

static gboolean
stop_waiting (gpointer data)
{
  // Timer callback of a timed wait; it owns a reference to the action, given when the timeout was
  // added. If the scenario is already gone there is nothing to resume.
  auto *action = static_cast<RanvikAction *> (data);
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  if (!scenario)
    return G_SOURCE_REMOVE;

  {
    Locker locker (&scenario->priv->lock);
    // wait_id is cleared under the lock because returning G_SOURCE_REMOVE removes this source, so
    // the scenario must no longer hold its id.
    scenario->priv->wait_id = 0;
  }
  // Marking the action done and re-adding the execute-actions source resumes the scenario, which
  // _execute_timed_wait halted when the wait began.
  ranvik_action_set_done (action);
  _add_execute_actions_gsource (scenario);
  return G_SOURCE_REMOVE;
}

/* RANVIK_SCENARIO_WAIT_MULTIPLIER, 1.0 when unset or unusable. */
static gdouble
_wait_multiplier (void)
{
  // The variable is read afresh on every wait, so a change to it takes effect on the next wait.
  const gchar *text = g_getenv ("RANVIK_SCENARIO_WAIT_MULTIPLIER");
  if (!text)
    return 1.0;

  // errno is reset because g_ascii_strtod only sets it on error, e.g. ERANGE for "1e400"; a
  // leftover value would make a good number look unusable.
  errno = 0;
  gchar *end = nullptr;
  gdouble multiplier = g_ascii_strtod (text, &end);
  /* A negative, infinite or NaN factor has no meaning as a wait and cannot
   * be turned into a duration. */
  const bool unusable = errno || !std::isfinite (multiplier) || multiplier < 0;
  // The warning is printed once per process, the atomic compare-and-exchange letting only the
  // first caller through. Trailing text is tolerated with a warning: "3x" gives 3, and "abc"
  // parses nothing and gives 0, which makes every timed wait return at once; "-1" or "1e400" fall
  // back to 1.0.
  static gint warned = 0;
  if ((unusable || end == text || *end) && g_atomic_int_compare_and_exchange (&warned, 0, 1))
    g_printerr ("RANVIK_SCENARIO_WAIT_MULTIPLIER='%s' is not a number from 0 up: %s%g\n", text,
        unusable ? "using " : "it is read as ", unusable ? 1.0 : multiplier);
  if (unusable) {
    GST_ERROR ("Could not use the WAIT MULTIPLIER");
    return 1.0;
  }
  return multiplier;
}

static RanvikActionReturn
_execute_timed_wait (RanvikScenario *scenario, RanvikAction *action)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  const gdouble multiplier = _wait_multiplier ();
  // With a factor of 0 the wait succeeds immediately; the duration is never read in that mode.
  if (multiplier == 0) {
    GST_DEBUG_OBJECT (scenario, "I have been told not to wait...");
    return RANVIK_EXECUTE_ACTION_OK;
  }

  GstClockTime duration;
  if (!ranvik_action_get_clocktime (scenario, action, "duration", &duration)
      || !GST_CLOCK_TIME_IS_VALID (duration)) {
    GST_DEBUG_OBJECT (scenario, "Duration could not be parsed");
    return RANVIK_EXECUTE_ACTION_ERROR;
  }

  // Example: duration=2 s with a factor of 1.5 gives 3000000000 ns. The product is clamped at
  // G_MAXINT64 because converting a double beyond the range of GstClockTime is undefined, and that
  // bound also keeps the result clear of GST_CLOCK_TIME_NONE.
  const gdouble scaled = static_cast<gdouble> (duration) * multiplier;
  duration = scaled >= static_cast<gdouble> (G_MAXINT64) ? static_cast<GstClockTime> (G_MAXINT64)
                                                        : static_cast<GstClockTime> (scaled);

  {
    Locker locker (&priv->lock);
    // Removing the execute-actions source stops later actions from running until stop_waiting adds
    // it back.
    _remove_execute_actions_gsource_unlocked (scenario);
  }
  {
    Locker locker (&priv->lock);
    // The timeout owns one action reference, released through gst_mini_object_unref when the
    // source is destroyed, whether it fired or was removed early; wait_id holds the id by which
    // the source can be removed before it fires.
    priv->wait_id = _add_timeout (duration, stop_waiting, ranvik_action_ref (action),
        reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
  }
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* ---------------------------------------------------------------------- */
/* Message wait */

static RanvikActionReturn
_execute_wait_for_message (RanvikScenario *scenario, RanvikAction *action)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  const gchar *message_type = gst_structure_get_string (action->structure, "message-type");
  /* The action has printed itself already: printed from it, the line would
   * be dropped. */
  ranvik_printf (scenario, "Waiting for '%s' message\n", message_type);

  // Completion is left to the code that handles wait_message_action; this only parks the action
  // and halts scheduling. The swap happens under the scenario lock, while the displaced action is
  // released after it, outside the lock.
  RanvikAction *previous = nullptr;
  {
    Locker locker (&priv->lock);
    _remove_execute_actions_gsource_unlocked (scenario);
    /* The previous message wait always completes before the next action
     * runs; never leak it if that ever changes. */
    previous = std::exchange (priv->wait_message_action, ranvik_action_ref (action));
  }
  if (previous) {
    GST_ERROR_OBJECT (scenario, "A message wait was still pending");
    ranvik_action_unref (previous);
  }
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* ---------------------------------------------------------------------- */
/* Signal and property waits */

/* One per signal or property wait. The signal connection owns a reference
 * (dropped when it is disconnected); whoever works on the record while the
 * connection may go away holds another. */
struct WaitingSignalData {
  // Atomic, since the handler may run in any emitting thread while the executing thread still
  // holds its own reference.
  gint refcount;
  // Strong reference released with the last record reference: the pipeline for deep-property
  // waits, the single element named by the action otherwise.
  GstElement *target;
  // Reference to the waiting action, kept until the record is freed.
  RanvikAction *action;
  /* The handler id when the wait is non-blocking (the scenario's
   * `signal_handler_id` holds it otherwise). */
  gulong sigid;
  /* The handler id in either case, to disconnect even without a scenario. */
  gulong connection;
  // Set once the wait has been satisfied, by a handler or by the first check; later emissions see
  // it and return.
  gboolean check_done;
  // Set when property-name is given without a deep path: each emission then compares the target's
  // property-name against property-value.
  gboolean check_property;
  // The three names come from deep-property-path: parent and object names before "::", the
  // property after it; all stay null for other waits.
  gchar *parent_name;
  gchar *object_name;
  gchar *property_name;
  /* Serialises the handler against the action's own first check. Taken
   * before the scenario lock. */
  GMutex lock;
};

static WaitingSignalData *
_waiting_signal_data_ref (WaitingSignalData *data)
{
  g_atomic_int_inc (&data->refcount);
  return data;
}

static void
_waiting_signal_data_unref (WaitingSignalData *data)
{
  // The last reference releases the target, action, names and the mutex, so no thread may still
  // hold data->lock at that point.
  if (!g_atomic_int_dec_and_test (&data->refcount))
    return;
  gst_clear_object (&data->target);
  ranvik_action_unref (data->action);
  g_free (data->parent_name);
  g_free (data->object_name);
  g_free (data->property_name);
  g_mutex_clear (&data->lock);
  g_free (data);
}

static void
_waiting_signal_data_closure_notify (gpointer data, GClosure *)
{
  // Destroy notify of the signal closure: runs when the handler is disconnected or the target is
  // finalised, dropping the reference the connection owned.
  _waiting_signal_data_unref (static_cast<WaitingSignalData *> (data));
}

static void
waiting_signal_data_disconnect (WaitingSignalData *data)
{
  // Zeroing connection first makes a second call harmless: it finds id 0 and disconnects nothing.
  gulong id = std::exchange (data->connection, 0);
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (data->action);
  if (scenario) {
    Locker locker (&scenario->priv->lock);
    // Only a blocking wait's id lives in signal_handler_id, and it is cleared only if it still
    // matches this connection, so an id belonging to a later wait stays in place.
    if (!data->sigid && scenario->priv->signal_handler_id == id)
      scenario->priv->signal_handler_id = 0;
    data->sigid = 0;
  }
  // Disconnecting triggers _waiting_signal_data_closure_notify, which may drop the last reference
  // to the record, so callers hold one of their own across this call.
  if (id && g_signal_handler_is_connected (data->target, id))
    g_signal_handler_disconnect (data->target, id);
}

/* Reads @property of @object as a value of @type into @value (initialised
 * here). */
static bool
_read_property_as (GObject *object, const gchar *property, GType type, GValue *value)
{
  // Fails, leaving @value uninitialised, when the property is unknown, unreadable or not
  // transformable to @type; otherwise g_object_get_property converts the stored value, e.g. a
  // guint property into a gint expected value.
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!pspec || !(pspec->flags & G_PARAM_READABLE)
      || !g_value_type_transformable (pspec->value_type, type))
    return false;
  g_value_init (value, type);
  g_object_get_property (object, property, value);
  return true;
}

static bool
_property_has_value (GObject *object, const gchar *property, const GValue *expected)
{
  GValue got = G_VALUE_INIT;
  if (!_read_property_as (object, property, G_VALUE_TYPE (expected), &got))
    return false;
  // Only GST_VALUE_EQUAL counts: unordered or uncomparable values give false and the wait goes on.
  const bool equal = gst_value_compare (expected, &got) == GST_VALUE_EQUAL;
  g_value_unset (&got);
  return equal;
}

static GstStructure *
_get_check_structure (RanvikAction *action)
{
  // The check may be a nested structure or its serialised string. Either way the caller owns and
  // frees the returned copy; any other type or an unparsable string gives null.
  const GValue *value = gst_structure_get_value (action->structure, "check");
  if (!value)
    return nullptr;
  if (G_VALUE_HOLDS (value, GST_TYPE_STRUCTURE))
    return gst_structure_copy (gst_value_get_structure (value));
  if (G_VALUE_HOLDS_STRING (value))
    return gst_structure_from_string (g_value_get_string (value), nullptr);
  return nullptr;
}

static void
_run_check_subaction (RanvikScenario *scenario, RanvikAction *action)
{
  const GValue *value = gst_structure_get_value (action->structure, "check");
  if (!value)
    return;

  // A check that is neither a structure nor a parsable string is reported with the same message as
  // a type lacking the check flag.
  GstStructure *check = _get_check_structure (action);
  if (!check) {
    g_autofree gchar *text = gst_value_serialize (value);
    ranvik_error_structure (action, "`check` action %s is not marked as 'check'", text);
    return;
  }

  // The check structure is freed right after the subaction is created; the subaction runs only
  // when its type carries RANVIK_ACTION_TYPE_CHECK, and the local reference is dropped either way.
  RanvikAction *subaction = ranvik_create_subaction (scenario, nullptr, action, check, 0, 0);
  gst_structure_free (check);
  RanvikActionType *type = _find_action_type (subaction->type);
  if (!type || !(type->flags & RANVIK_ACTION_TYPE_CHECK)) {
    ranvik_error_structure (action, "`check` action %s is not marked as 'check'",
        subaction->type);
  } else {
    ranvik_execute_action (type, subaction);
  }
  ranvik_action_unref (subaction);
}

/* Runs in whatever thread emits the signal. @object is the object whose
 * property changed for deep-property waits, the emitting object otherwise. */
static void
stop_waiting_signal_cb (WaitingSignalData *data, GObject *object, GParamSpec *pspec)
{
  // The action and the record are both referenced first: disconnecting below can drop the
  // connection's reference to the record, possibly the last one, while this function keeps using
  // both to the end.
  GRef<RanvikAction> action = GRef<RanvikAction>::ref (data->action);
  _waiting_signal_data_ref (data);
  // data->lock serialises this handler with the first property check in _execute_wait_for_signal
  // and with concurrent emissions, so check_done is tested and set by one thread at a time.
  g_mutex_lock (&data->lock);

  if (data->check_done) {
    GST_DEBUG ("Check already done, ignoring signal");
    g_mutex_unlock (&data->lock);
    _waiting_signal_data_unref (data);
    return;
  }

  GObject *checked = nullptr;
  const gchar *checked_property = nullptr;
  // deep-notify fires for every property of every child, so the object and property names must
  // both match; e.g. for "bin0.src::caps" only an emission from "src" about "caps" passes.
  if (data->property_name) {
    /* A deep-property path: only the emission of the object it names. */
    if (!GST_IS_OBJECT (object) || !pspec
        || g_strcmp0 (GST_OBJECT_NAME (object), data->object_name) != 0
        || g_strcmp0 (pspec->name, data->property_name) != 0) {
      g_mutex_unlock (&data->lock);
      _waiting_signal_data_unref (data);
      return;
    }
    // The parent name is checked only when the object still has a parent; an unparented object
    // with the right name passes.
    if (data->parent_name) {
      g_autoptr (GstObject) parent = gst_object_get_parent (GST_OBJECT (object));
      if (parent && g_strcmp0 (GST_OBJECT_NAME (parent), data->parent_name) != 0) {
        g_mutex_unlock (&data->lock);
        _waiting_signal_data_unref (data);
        return;
      }
    }
    // Without property-value a matching deep-notify alone ends the wait.
    if (gst_structure_has_field (action->structure, "property-value")) {
      checked = object;
      checked_property = data->property_name;
    }
  } else if (data->check_property) {
    checked = G_OBJECT (data->target);
    checked_property = gst_structure_get_string (action->structure, "property-name");
  }

  // A missing expected value or a property that differs keeps the wait armed.
  if (checked) {
    const GValue *expected = gst_structure_get_value (action->structure, "property-value");
    if (!expected || !_property_has_value (checked, checked_property, expected)) {
      GST_LOG ("Property check failed, keep waiting");
      g_mutex_unlock (&data->lock);
      _waiting_signal_data_unref (data);
      return;
    }
  }

  // check_done is set before disconnecting and while the lock is held, so an emission already
  // racing on another thread sees it and returns.
  data->check_done = TRUE;
  waiting_signal_data_disconnect (data);

  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action.get ());
  if (scenario)
    _run_check_subaction (scenario, action.get ());

  // The check subaction runs before the action is marked done; re-adding the execute-actions
  // source afterwards resumes the actions the wait held back.
  ranvik_action_set_done (action.get ());
  if (scenario)
    _add_execute_actions_gsource (scenario);

  g_mutex_unlock (&data->lock);
  _waiting_signal_data_unref (data);
}

/* The handlers are connected swapped: the record comes first, the signal's
 * arguments follow and the emitting instance comes last. Any signal can be
 * awaited, so the generic handler reads nothing but the record. */
static void
_signal_emitted_cb (WaitingSignalData *data)
{
  // The target stands in for the emitter and no pspec is passed, so at most a property check on
  // data->target can apply.
  stop_waiting_signal_cb (data, G_OBJECT (data->target), nullptr);
}

static void
_notify_cb (WaitingSignalData *data, GParamSpec *pspec, GObject *emitter)
{
  // notify::<property> passes the pspec, then, being swapped, the target as emitter last.
  stop_waiting_signal_cb (data, emitter, pspec);
}

static void
_deep_notify_cb (WaitingSignalData *data, GstObject *prop_object, GParamSpec *pspec,
    GstObject *)
{
  // deep-notify is connected on the pipeline and carries the object whose property changed; the
  // trailing argument is the pipeline itself and is unused.
  stop_waiting_signal_cb (data, G_OBJECT (prop_object), pspec);
}

// Three kinds: a deep-property path on the pipeline, a notify on one element's property, or any
// named signal on one element. Each failure path drops the creation reference, freeing the record
// along with its action reference.
static RanvikActionReturn
_execute_wait_for_signal (RanvikScenario *scenario, RanvikAction *action)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  GstStructure *s = action->structure;

  const gchar *signal_name = gst_structure_get_string (s, "signal-name");
  const gchar *property_name = gst_structure_get_string (s, "property-name");
  const GValue *property_value = gst_structure_get_value (s, "property-value");

  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  // This creation reference is dropped at the end of the function; the connection takes a second
  // one.
  auto *data = g_new0 (WaitingSignalData, 1);
  data->refcount = 1;
  data->action = ranvik_action_ref (action);
  g_mutex_init (&data->lock);

  GCallback callback;
  g_autofree gchar *signal = nullptr;
  const gchar *deep_path = gst_structure_get_string (s, "deep-property-path");

  if (deep_path && *deep_path) {
    // Split at the first dot only: "bin0.src::caps" gives parent "bin0" and object part
    // "src::caps", while "src::caps" alone gives no parent. The object part then splits at "::"
    // into object "src" and property "caps"; "bin0.src" lacks the property and is rejected.
    g_auto (GStrv) dotted = g_strsplit (deep_path, ".", 2);
    const gchar *object_part = dotted[1] ? dotted[1] : dotted[0];
    g_auto (GStrv) names = g_strsplit (object_part, "::", -1);
    if (!names[0] || !names[1]) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"),
          "Property specification %s is missing a `::propename` part", deep_path);
      _waiting_signal_data_unref (data);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    data->property_name = g_strdup (names[1]);
    data->object_name = g_strdup (names[0]);
    data->parent_name = dotted[1] ? g_strdup (dotted[0]) : nullptr;
    // The named object is never looked up here: deep-notify is caught on the pipeline and filtered
    // by name in stop_waiting_signal_cb.
    data->target = GST_ELEMENT (gst_object_ref (pipeline));
    signal = g_strdup ("deep-notify");
    callback = G_CALLBACK (_deep_notify_cb);
    ranvik_printf (scenario, "Waiting for 'deep-notify::%s'\n", data->property_name);
  } else {
    if (!signal_name && !property_name) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"),
          "No signal-name or property-name given for wait action");
      _waiting_signal_data_unref (data);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    if (property_name && !property_value) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"),
          "`property-name` specified without a `property-value`");
      _waiting_signal_data_unref (data);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }

    // Exactly one element must match: none or several both fail, and the list is freed on every
    // path.
    GList *targets = _find_elements_defined_in_action (scenario, action);
    if (!targets || targets->next) {
      _element_list_free (targets);
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"), "Could not find target element.");
      _waiting_signal_data_unref (data);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    data->target = GST_ELEMENT (gst_object_ref (targets->data));
    _element_list_free (targets);

    /* Connecting to a signal or a property the element does not have would
     * wait for ever without a word. */
    if (property_name && !g_object_class_find_property (G_OBJECT_GET_CLASS (data->target),
            property_name)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"), "%" GST_PTR_FORMAT " has no property '%s'",
          data->target, property_name);
      _waiting_signal_data_unref (data);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    // g_signal_parse_name also accepts detailed names such as "notify::caps"; with TRUE it creates
    // the detail quark if needed.
    if (signal_name && !g_signal_parse_name (signal_name, G_OBJECT_TYPE (data->target),
            nullptr, nullptr, TRUE)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"), "%" GST_PTR_FORMAT " has no signal '%s'",
          data->target, signal_name);
      _waiting_signal_data_unref (data);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }

    ranvik_printf (scenario, "Waiting for '%s'\n", signal_name ? signal_name : property_name);
    // When both signal-name and property-name are given, the named signal is awaited and the
    // handler compares the property on each emission.
    data->check_property = property_name != nullptr;
    if (!signal_name) {
      // Without a signal name the wait listens to notify::<property-name>, so every change of that
      // property triggers a comparison.
      signal = g_strdup_printf ("notify::%s", property_name);
      callback = G_CALLBACK (_notify_cb);
    } else {
      signal = g_strdup (signal_name);
      callback = G_CALLBACK (_signal_emitted_cb);
    }
  }

  /* A property wait compares the current value below: an emission racing
   * with that comparison waits for it. */
  const bool property_wait = data->check_property && !signal_name;
  // The lock is held from before the connection until the first comparison ends; an emission
  // arriving in between blocks in stop_waiting_signal_cb and then sees check_done if that
  // comparison already succeeded.
  if (property_wait)
    g_mutex_lock (&data->lock);

  gboolean non_blocking = FALSE;
  // Absent or non-boolean non-blocking leaves it FALSE.
  gst_structure_get_boolean (s, "non-blocking", &non_blocking);

  {
    // The connection owns the extra reference taken here. A non-blocking wait keeps its id in the
    // record and returns NON_BLOCKING; a blocking one records it on the scenario and returns
    // ASYNC.
    Locker locker (&priv->lock);
    _remove_execute_actions_gsource_unlocked (scenario);
    gulong id = g_signal_connect_data (data->target, signal, callback,
        _waiting_signal_data_ref (data), _waiting_signal_data_closure_notify, G_CONNECT_SWAPPED);
    data->connection = id;
    if (non_blocking)
      data->sigid = id;
    else
      priv->signal_handler_id = id;
  }

  RanvikActionReturn res = non_blocking ? RANVIK_EXECUTE_ACTION_NON_BLOCKING
      : RANVIK_EXECUTE_ACTION_ASYNC;

  if (property_wait) {
    // If the property already holds the value the wait ends at once: disconnecting drops the
    // connection's reference and the action returns OK.
    if (_property_has_value (G_OBJECT (data->target), property_name, property_value)) {
      data->check_done = TRUE;
      waiting_signal_data_disconnect (data);
      GST_DEBUG_OBJECT (scenario, "Property check done, returning OK");
      res = RANVIK_EXECUTE_ACTION_OK;
    }
    g_mutex_unlock (&data->lock);
  }

  // Drops the creation reference; from here the record lives as long as the connection, plus any
  // reference a running handler holds.
  _waiting_signal_data_unref (data);
  return res;
}

/* ---------------------------------------------------------------------- */
/* Sub-pipeline wait */

/* Runs in the thread posting on the sub-pipeline's bus. */
static void
sub_pipeline_done_cb (GstBus *bus, GstMessage *message, RanvikAction *action)
{
  // Only a request to go to NULL posted by a scenario counts as the sub-pipeline finishing; any
  // other request-state message is ignored.
  GstState state;
  gst_message_parse_request_state (message, &state);
  if (state != GST_STATE_NULL || !RANVIK_IS_SCENARIO (GST_MESSAGE_SRC (message)))
    return;
  /* Completed once: a later request must not complete it again. Keep the
   * action alive past the disconnection, which drops the handler's
   * reference. */
  ranvik_action_ref (action);
  // disconnect_by_func matches both this function and this action, so waits of other actions on
  // the same bus stay connected.
  g_signal_handlers_disconnect_by_func (bus, reinterpret_cast<gpointer> (sub_pipeline_done_cb),
      action);
  ranvik_action_set_done (action);
  ranvik_action_unref (action);
}

static void
_action_closure_notify (gpointer data, GClosure *)
{
  ranvik_action_unref (static_cast<RanvikAction *> (data));
}

static RanvikActionReturn
_execute_wait_for_sub_pipeline (RanvikScenario *scenario, RanvikAction *action)
{
  // name is null when the field is absent; a sub-pipeline that cannot be found counts as already
  // done.
  const gchar *name = gst_structure_get_string (action->structure, "subpipeline-done");
  g_autoptr (GstElement) sub_pipeline = ranvik_scenario_get_sub_pipeline (scenario, name);
  if (!sub_pipeline) {
    GST_INFO_OBJECT (scenario, "Could not find %s - considering done", name);
    return RANVIK_EXECUTE_ACTION_OK;
  }

  g_autoptr (GstBus) bus = gst_element_get_bus (sub_pipeline);
  // Sync emission makes sync-message fire in the posting thread; the handler owns an action
  // reference released by _action_closure_notify on disconnection.
  gst_bus_enable_sync_message_emission (bus);
  g_signal_connect_data (bus, "sync-message::request-state", G_CALLBACK (sub_pipeline_done_cb),
      ranvik_action_ref (action), _action_closure_notify, GConnectFlags (0));
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* ---------------------------------------------------------------------- */

static bool _wait_for_clock_waiter (RanvikScenario *scenario, GstTestClock *clock);

RanvikActionReturn
_execute_wait (RanvikScenario *scenario, RanvikAction *action)
{
  // The first matching field decides: signal-name, deep-property-path or property-name, then
  // message-type, then on-clock=true, then a string subpipeline-done; anything else is a timed
  // wait on duration. E.g. a wait with both message-type and duration waits for the message only.
  GstStructure *s = action->structure;

  if (gst_structure_has_field (s, "signal-name") || gst_structure_has_field (s, "deep-property-path")
      || gst_structure_has_field (s, "property-name"))
    return _execute_wait_for_signal (scenario, action);

  if (gst_structure_has_field (s, "message-type"))
    return _execute_wait_for_message (scenario, action);

  gboolean on_clock = FALSE;
  // on-clock only waits until some element waits on the test clock; it does not advance the clock
  // and returns OK or an error without going async.
  if (gst_structure_get_boolean (s, "on-clock", &on_clock) && on_clock) {
    if (!scenario->priv->clock) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"),
          "Waiting on the clock needs a scenario that drives a test clock");
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    if (!_wait_for_clock_waiter (scenario, scenario->priv->clock)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"),
          "Nothing waits on the clock any more: the pipeline is not playing or has reached the end of stream");
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    return RANVIK_EXECUTE_ACTION_OK;
  }

  if (gst_structure_has_field_typed (s, "subpipeline-done", G_TYPE_STRING))
    return _execute_wait_for_sub_pipeline (scenario, action);

  return _execute_timed_wait (scenario, action);
}

/* ---------------------------------------------------------------------- */

/* Whether something may still wait on the test clock: the pipeline plays
 * (or is about to) and some sink has not received the end of stream yet. */
static bool
_clock_may_get_a_waiter (GstElement *pipeline)
{
  // A timeout of 0 makes gst_element_get_state return at once with the current and pending states;
  // either being PLAYING counts.
  GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state (pipeline, &state, &pending, 0);
  if (state != GST_STATE_PLAYING && pending != GST_STATE_PLAYING)
    return false;
  // A lone element has no sinks to inspect and is assumed able to wait.
  if (!GST_IS_BIN (pipeline))
    return true;

  bool waiting_sink = false;
  // A sink with no sink pads does not count; the search stops at the first sink pad not yet at
  // EOS.
  ranvik::foreach_item (gst_bin_iterate_sinks (GST_BIN (pipeline)), [&] (gpointer object) {
    auto *sink = GST_ELEMENT (object);
    GST_OBJECT_LOCK (sink);
    for (GList *l = sink->sinkpads; l && !waiting_sink; l = l->next)
      waiting_sink = !GST_PAD_IS_EOS (GST_PAD (l->data));
    GST_OBJECT_UNLOCK (sink);
    return !waiting_sink;
  });
  return waiting_sink;
}

/* Waits until an element waits on the test clock. Gives up, returning
 * false, once nothing can wait on it any more (end of stream reached, or
 * the pipeline not playing) for half a second: blocking for ever there would
 * hang the run, since the scenario's main loop waits for this action. */
static bool
_wait_for_clock_waiter (RanvikScenario *scenario, GstTestClock *clock)
{
  // Each slice blocks up to 100 ms for one pending clock id. The idle count resets whenever a
  // waiter could still come, so only 5 consecutive idle slices, about half a second, give up; a
  // missing pipeline counts as idle.
  const gint slice_ms = 100, idle_slices_allowed = 5;
  gint idle_slices = 0;
  while (!gst_test_clock_timed_wait_for_multiple_pending_ids (clock, 1, slice_ms, nullptr)) {
    g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
    if (pipeline && _clock_may_get_a_waiter (pipeline))
      idle_slices = 0;
    else if (++idle_slices >= idle_slices_allowed)
      return false;
  }
  return true;
}

RanvikActionReturn
_execute_crank_clock (RanvikScenario *scenario, RanvikAction *action)
{
  GstTestClock *clock = scenario->priv->clock;
  if (!clock) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Cranking clock failed");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  // before is read ahead of the wait, so now - before is how far this crank moved the test clock,
  // which otherwise moves only when advanced.
  const GstClockTime before = gst_clock_get_time (GST_CLOCK (clock));
  if (!_wait_for_clock_waiter (scenario, clock)) {
    GST_ERROR_OBJECT (scenario, "Nothing waits on the test clock any more");
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Cranking clock failed");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // gst_test_clock_crank advances the clock to the earliest pending id and releases it; it fails
  // when no id is pending.
  if (!gst_test_clock_crank (clock)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Cranking clock failed");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  const GstClockTime now = gst_clock_get_time (GST_CLOCK (clock));

  GstClockTime expected_elapsed;
  // Optional check: e.g. before at 1 s and a pending id at 1.5 s give now - before = 500 ms, which
  // must equal expected-elapsed-time when that field is set.
  if (ranvik_action_get_clocktime (scenario, action, "expected-elapsed-time", &expected_elapsed)
      && now - before != expected_elapsed) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Elapsed time during test clock cranking "
        "different than expected, waited for %" GST_TIME_FORMAT " instead of the expected %"
        GST_TIME_FORMAT, GST_TIME_ARGS (now - before), GST_TIME_ARGS (expected_elapsed));
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  GstClockTime expected_time;
  // expected-time, when set, compares the absolute clock time after the crank; without it the
  // crank succeeds.
  if (!ranvik_action_get_clocktime (scenario, action, "expected-time", &expected_time)
      || now == expected_time)
    return RANVIK_EXECUTE_ACTION_OK;

  ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
      "Clock time after cranking different than expected, got %" GST_TIME_FORMAT
      " instead of the expected %" GST_TIME_FORMAT, GST_TIME_ARGS (now),
      GST_TIME_ARGS (expected_time));
  return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
}
