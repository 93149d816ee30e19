/* ranvik: the actions that change which elementary streams play —
 * "select-streams", which answers the next stream collections announced on
 * the bus, and "switch-track", which moves to another audio, video or text
 * track through a classic playback bin, a stream-collection playback bin or
 * the input selector of any other pipeline. */
#include "catalogue-private.h"
#include "ranvik-monitor.h"
#include "ranvik-pipeline-monitor.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#define GST_CAT_DEFAULT ranvik_scenario_debug

#define ISSUE(id) RANVIK_ISSUE_ID (id)

using ranvik::GRef;
using ranvik::RecLocker;

/* Streams of one type a stream-collection switch can choose among. */
static constexpr guint MAX_STREAMS_OF_A_TYPE = 256;

/* ---------------------------------------------------------------------- */
/* select-streams */

/* Shared by the bus "sync-message" and the scenario "stopping" connections,
 * each holding one reference; the action holds none. */
struct SelectStreamData {
  // Starts at 1 for the reference _execute_select_streams holds while it connects; each of the two
  // signal connections adds one, and each handler holds one more while it runs.
  std::atomic<gint> ref_count{ 1 };
  // Taken with ranvik_action_ref when the record is filled in and dropped only when the last
  // reference goes.
  RanvikAction *action = nullptr;  /* strong */
  /* Serialises the two handlers: the bus one runs in whatever thread posts. */
  GRecMutex m;
  // Zero once disconnected; the handlers check it so that a call already under way when the other
  // side disconnected does nothing.
  gulong message_sid = 0;
  gulong stopping_sid = 0;
  GWeakRef bus;
  // Weak, so the record does not keep the bus or the scenario alive; disconnecting skips whichever
  // is already gone.
  GWeakRef scenario;
  std::vector<std::string> wanted_streams;
  // Parsed from `n-calls`: how many collections must be answered before a streams-selected message
  // ends the action. -1 means no count, so the action ends only when the scenario stops.
  gint wanted_n_calls = 1;
  // Collections answered so far; it grows only after a select-streams event has been built and
  // sent.
  gint n_calls = 0;
};

static SelectStreamData *
_select_stream_data_ref (SelectStreamData *data)
{
  // Atomic because the bus handler may run in a streaming thread while the scenario thread
  // connects or disconnects.
  data->ref_count.fetch_add (1);
  return data;
}

static void
_select_stream_data_unref (gpointer user_data, GClosure * = nullptr)
{
  auto *data = static_cast<SelectStreamData *> (user_data);
  // fetch_sub returns the old value, so only the caller that takes the count from 1 to 0 frees the
  // record. It also serves as the connections' destroy notify, whose closure argument is ignored.
  if (data->ref_count.fetch_sub (1) != 1)
    return;
  ranvik_action_unref (data->action);
  g_weak_ref_clear (&data->bus);
  g_weak_ref_clear (&data->scenario);
  // The mutex is cleared last among the members and only when no handler can still hold it, since
  // every handler keeps its own reference while locked.
  g_rec_mutex_clear (&data->m);
  delete data;
}

/* Reads `indexes`: one integer or an array of integers. Returns false when
 * the field has another form. */
static bool
_read_stream_indexes (const GstStructure *structure, std::vector<gint> &indexes)
{
  // A missing field counts as unusable, so `indexes` is required.
  const GValue *value = gst_structure_get_value (structure, "indexes");
  if (!value)
    return false;
  if (G_VALUE_HOLDS_INT (value)) {
    indexes.push_back (g_value_get_int (value));
    return true;
  }
  // A GstValueList is read the same way as a GstValueArray, so both "<0, 1>" and "{0, 1}" are
  // accepted.
  if (!GST_VALUE_HOLDS_ARRAY (value) && !GST_VALUE_HOLDS_LIST (value))
    return false;

  const bool is_array = GST_VALUE_HOLDS_ARRAY (value);
  const guint n = is_array ? gst_value_array_get_size (value) : gst_value_list_get_size (value);
  for (guint i = 0; i < n; i++) {
    const GValue *item = is_array ? gst_value_array_get_value (value, i)
                                  : gst_value_list_get_value (value, i);
    // One non-integer item rejects the whole field, e.g. <0, "a"> returns false after pushing 0,
    // so callers must not trust a partly filled vector.
    if (!G_VALUE_HOLDS_INT (item))
      return false;
    indexes.push_back (g_value_get_int (item));
  }
  return true;
}

/* Call with the record's mutex held. */
static void
_select_stream_data_disconnect (SelectStreamData *data)
{
  if (data->message_sid) {
    // g_weak_ref_get returns a strong reference or null, which adopt takes over without adding
    // another.
    GRef<GstBus> bus = GRef<GstBus>::adopt (static_cast<GstBus *> (g_weak_ref_get (&data->bus)));
    if (bus) {
      // Balances the gst_bus_enable_sync_message_emission made when connecting.
      gst_bus_disable_sync_message_emission (bus.get ());
      g_signal_handler_disconnect (bus.get (), std::exchange (data->message_sid, 0));
    }
    // Cleared even when the bus is already gone, so later handler calls see the record as
    // disconnected.
    data->message_sid = 0;
  }
  if (data->stopping_sid) {
    GRef<RanvikScenario> scenario = GRef<RanvikScenario>::adopt (
        static_cast<RanvikScenario *> (g_weak_ref_get (&data->scenario)));
    if (scenario)
      g_signal_handler_disconnect (scenario.get (), data->stopping_sid);
    // The stopping handler is also cleared here, so whichever handler ends the action first stops
    // the other from ending it again.
    data->stopping_sid = 0;
  }
}

/* Answers a collection with a select-streams event to the element that
 * posted it. Call with the record's mutex held, in the posting thread. */
static void
_select_streams_from_collection (SelectStreamData *data, GstMessage *message)
{
  RanvikAction *action = data->action;
  // Without a scenario there is nowhere to report, so the collection is left unanswered.
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (action);
  if (!scenario)
    return;

  std::vector<gint> indexes;
  // The indexes are parsed again for each collection, from the same structure that was checked
  // when the action ran.
  if (!_read_stream_indexes (action->structure, indexes))
    ranvik_error_structure (action, "Could not parse `indexes` in %" GST_PTR_FORMAT,
        action->structure);

  GstStreamCollection *collection = nullptr;
  // The parse gives a new reference to the collection, which the GRef releases on every return
  // below.
  gst_message_parse_stream_collection (message, &collection);
  GRef<GstStreamCollection> owned = GRef<GstStreamCollection>::adopt (collection);
  if (!collection)
    return;

  std::vector<std::string> ids;
  for (gint index : indexes) {
    // A negative index is never passed to the collection and takes the same report path as an
    // index past its end, e.g. index 3 in a collection of 3 streams.
    GstStream *stream = index >= 0
        ? gst_stream_collection_get_stream (collection, static_cast<guint> (index))
        : nullptr;
    if (!stream) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action,
          ISSUE ("scenario::execution-error"), "Could not find stream with index %d in %"
          GST_PTR_FORMAT, index, collection);
      // One missing index cancels the whole answer: no event is sent and n_calls is not counted.
      return;
    }
    // A stream without an id keeps its place as an empty string, so the event still lists one id
    // per index.
    ids.emplace_back (gst_stream_get_stream_id (stream) ? gst_stream_get_stream_id (stream) : "");
  }

  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
        "Can't execute a '%s' action after the pipeline has been destroyed.", action->type);
    return;
  }

  GList *streams = nullptr;
  for (const auto &id : ids)
    streams = g_list_append (streams, const_cast<gchar *> (id.c_str ()));
  GstEvent *event = gst_event_new_select_streams (streams);
  g_list_free (streams);

  GST_DEBUG_OBJECT (scenario, "Selecting %zu streams on %" GST_PTR_FORMAT, ids.size (),
      GST_MESSAGE_SRC (message));
  // The event goes to the element that posted the collection, not to the pipeline, so the element
  // that announced the streams is the one asked to select them.
  if (!gst_element_send_event (GST_ELEMENT (GST_MESSAGE_SRC (message)), event))
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
        "Could not send `SELECT_STREAM` event!");

  data->wanted_streams = std::move (ids);
  // Counted even when sending failed, since that failure was already reported.
  data->n_calls++;
}

/* Runs in whatever thread posts @message (synchronous emission). */
static void
stream_selection_cb (GstBus *, GstMessage *message, SelectStreamData *data)
{
  const GstMessageType type = GST_MESSAGE_TYPE (message);
  // Every other bus message is ignored before any locking, so the handler is cheap on busy buses.
  if (type != GST_MESSAGE_STREAM_COLLECTION && type != GST_MESSAGE_STREAMS_SELECTED)
    return;

  /* Keeps the record alive past the disconnections. */
  _select_stream_data_ref (data);
  {
    RecLocker locker (&data->m);
    if (type == GST_MESSAGE_STREAM_COLLECTION) {
      // The source must be an element because the select-streams event is sent back to it.
      if (data->message_sid && GST_IS_ELEMENT (GST_MESSAGE_SRC (message)))
        _select_streams_from_collection (data, message);
    } else if (data->message_sid && data->wanted_n_calls > 0
        && data->wanted_n_calls == data->n_calls) {
      ranvik_action_set_done (data->action);
      // Disconnecting drops the bus and scenario connections, whose destroy notifies release their
      // references; the reference taken above keeps the record valid until the unref below.
      _select_stream_data_disconnect (data);
    }
  }
  // May be the last reference, freeing the record after the locker has released the mutex.
  _select_stream_data_unref (data);
}

/* Runs on the scenario's context when the scenario stops. */
static void
stream_selection_scenario_stopping_cb (RanvikScenario *scenario, SelectStreamData *data)
{
  _select_stream_data_ref (data);
  {
    RecLocker locker (&data->m);
    if (data->stopping_sid) {
      // A stopping_sid still set means the bus handler never completed the action. Reports when
      // n-calls was 0 and no collection was answered, or when n-calls was any positive count; with
      // -1 the action ends here without a report.
      if ((data->wanted_n_calls == 0 && data->n_calls == 0)
          || (data->wanted_n_calls != 0 && data->wanted_n_calls != -1))
        ranvik_report_action (RANVIK_REPORTER (scenario), data->action,
            ISSUE ("scenario::execution-error"), "Wrong number of calls: wanted %d got: %d",
            data->wanted_n_calls, data->n_calls);
      ranvik_action_set_done (data->action);
      _select_stream_data_disconnect (data);
    }
  }
  _select_stream_data_unref (data);
}

RanvikActionReturn
_execute_select_streams (RanvikScenario *scenario, RanvikAction *action)
{
  // The pipeline is needed only for its bus; the reference is dropped on return.
  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  /* An unusable `indexes` is caught here rather than when the first
   * collection arrives in some streaming thread. */
  std::vector<gint> indexes;
  // Calls for a parse failure here have the same form as the one inside
  // _select_streams_from_collection.
  if (!_read_stream_indexes (action->structure, indexes))
    ranvik_error_structure (action, "Could not parse `indexes` in %" GST_PTR_FORMAT,
        action->structure);

  gint wanted_n_calls = 1;
  // A missing `n-calls` leaves the default of 1: one answered collection ends the action.
  gst_structure_get_int (action->structure, "n-calls", &wanted_n_calls);
  if (wanted_n_calls < -1)
    ranvik_error_structure (action, "`n-calls` in %" GST_PTR_FORMAT " can not be < -1, got %d",
        action->structure, wanted_n_calls);

  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  // The record starts with the single reference released at the end of this function.
  auto *data = new SelectStreamData ();
  g_rec_mutex_init (&data->m);
  data->action = ranvik_action_ref (action);
  data->wanted_n_calls = wanted_n_calls;
  g_weak_ref_init (&data->bus, bus);
  g_weak_ref_init (&data->scenario, scenario);

  {
    // Both connections are made under the record's mutex, so a message posted from another thread
    // cannot be handled before message_sid and stopping_sid are both recorded.
    RecLocker locker (&data->m);
    // Sync emission is needed so that the collection is answered in the posting thread, before the
    // element goes on with its default selection.
    gst_bus_enable_sync_message_emission (bus);
    // Each connection gets its own reference, released by _select_stream_data_unref when it is
    // disconnected.
    data->message_sid = g_signal_connect_data (bus, "sync-message",
        G_CALLBACK (stream_selection_cb), _select_stream_data_ref (data),
        _select_stream_data_unref, GConnectFlags (0));
    data->stopping_sid = g_signal_connect_data (scenario, "stopping",
        G_CALLBACK (stream_selection_scenario_stopping_cb), _select_stream_data_ref (data),
        _select_stream_data_unref, GConnectFlags (0));
  }
  // Drops this function's reference; the two connections now keep the record alive.
  _select_stream_data_unref (data);
  // The action returns at once; it is ended later by either handler calling
  // ranvik_action_set_done.
  return RANVIK_EXECUTE_ACTION_NON_BLOCKING;
}

/* ---------------------------------------------------------------------- */
/* switch-track */

/* How `index` asks to move: by an offset from the current track, or to a
 * given track. */
struct TrackIndex {
  // Defaults to a relative +1, the next track.
  gint value = 1;
  bool relative = true;
};

/* A string `index` is relative when it starts with a sign; an integer one is
 * absolute (only unsigned integers when @unsigned_only); without either the
 * next track is meant. */
static TrackIndex
_read_track_index (RanvikAction *action, bool unsigned_only)
{
  TrackIndex index;
  const gchar *text = gst_structure_get_string (action->structure, "index");
  guint uvalue;
  gint ivalue;
  if (text) {
    // "+1" and "-2" are relative offsets; "2" written as a string is the absolute track 2.
    index.relative = text[0] == '+' || text[0] == '-';
    // Text that is not a number parses as 0, so "abc" asks for track 0 and "+x" for no move at
    // all.
    index.value = static_cast<gint> (g_ascii_strtoll (text, nullptr, 10));
  } else if (gst_structure_get_uint (action->structure, "index", &uvalue)) {
    index.relative = false;
    index.value = static_cast<gint> (uvalue);
  } else if (!unsigned_only && gst_structure_get_int (action->structure, "index", &ivalue)) {
    index.relative = false;
    index.value = ivalue;
  } else {
    GST_INFO ("No index given, defaulting to +1");
  }
  return index;
}

/* (@current + @offset) brought into 0 .. @count - 1. */
static gint
_wrap_index (gint current, gint offset, gint count)
{
  gint value = (current + offset) % count;
  return value < 0 ? value + count : value;
}

static std::string
_pad_description (GstPad *pad)
{
  // A missing pad prints as '':'' so that log lines keep the parent:pad shape.
  if (!pad)
    return "'':''";
  g_autoptr (GstObject) parent = gst_object_get_parent (GST_OBJECT (pad));
  const gchar *parent_name = parent ? GST_OBJECT_NAME (parent) : "''";
  const gchar *pad_name = GST_OBJECT_NAME (pad);
  return std::string (parent_name ? parent_name : "(NULL)") + ":" + (pad_name ? pad_name : "(NULL)");
}

static bool
_is_playing_steadily (GstElement *element)
{
  GstState state, pending;
  // A zero timeout makes this a non-blocking check: a pipeline still changing state reports a
  // pending state and counts as not steady.
  gst_element_get_state (element, &state, &pending, 0);
  return state == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING;
}

/* Runs in the streaming thread: the first stream-start after a switch. */
static GstPadProbeReturn
_check_pad_event_selection_done (GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *action = static_cast<RanvikAction *> (user_data);
  if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) != GST_EVENT_STREAM_START)
    return GST_PAD_PROBE_OK;
  ranvik_action_set_done (action);
  // Removing the probe also runs the destroy notify, which drops the action reference the probe
  // holds.
  return GST_PAD_PROBE_REMOVE;
}

/* Runs in the streaming thread: the first discontinuous buffer after a
 * switch. */
static GstPadProbeReturn
_check_select_pad_done (GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *action = static_cast<RanvikAction *> (user_data);
  bool discont = false;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    discont = GST_BUFFER_IS_DISCONT (GST_PAD_PROBE_INFO_BUFFER (info));
  } else if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    // Only the first buffer of a list is checked for the discontinuity flag; an empty list counts
    // as continuous.
    GstBuffer *first = gst_buffer_list_length (GST_PAD_PROBE_INFO_BUFFER_LIST (info))
        ? gst_buffer_list_get (GST_PAD_PROBE_INFO_BUFFER_LIST (info), 0)
        : nullptr;
    discont = first && GST_BUFFER_IS_DISCONT (first);
  }
  if (!discont)
    return GST_PAD_PROBE_OK;
  ranvik_action_set_done (action);
  return GST_PAD_PROBE_REMOVE;
}

static void
_action_unref_notify (gpointer action)
{
  ranvik_action_unref (static_cast<RanvikAction *> (action));
}

static RanvikActionReturn
_report_missing_track (RanvikScenario *scenario, RanvikAction *action, const gchar *type,
    gint index, gint count)
{
  return _report_execution_error (scenario, action,
      "There is no %s track with index %d (%d available)", type, index, count);
}

/* A switch that lands on the track already playing switches nothing: a
 * scenario written to switch tracks would pass without testing a switch
 * (on a medium with a single track of the type, "+1" comes back to it).
 * That is an error unless the action says it is meant. */
static bool
_lands_on_same_track (RanvikScenario *scenario, RanvikAction *action, const gchar *type,
    const std::string &track, gint count)
{
  gboolean allowed = FALSE;
  gst_structure_get_boolean (action->structure, "allow-same-track", &allowed);
  if (allowed)
    return false;
  _report_execution_error (scenario, action,
      "The %s switch would land on %s, the %s track already playing (%d %s track(s) "
      "available): nothing would be switched. Use a medium with more %s tracks, or set "
      "allow-same-track=true if staying on the same track is meant", type, track.c_str (),
      type, count, type, type);
  return true;
}

static RanvikActionReturn
_switch_track_playbin (RanvikScenario *scenario, RanvikAction *action, GstElement *pipeline)
{
  // Both the playbin property names and the flag are built from this string, so "video" reads
  // n-video and current-video and emits get-video-pad.
  const gchar *type = gst_structure_get_string (action->structure, "type");
  if (!type)
    type = "audio";

  const guint flag = ranvik_utils_flags_from_str (g_type_from_name ("GstPlayFlags"), type);
  g_autofree gchar *n_property = g_strdup_printf ("n-%s", type);
  g_autofree gchar *current_property = g_strdup_printf ("current-%s", type);
  g_autofree gchar *get_pad_signal = g_strdup_printf ("get-%s-pad", type);

  guint flags = 0;
  gint n_tracks = 0, current = 0;
  g_object_get (pipeline, "flags", &flags, n_property, &n_tracks, current_property, &current,
      nullptr);
  // A playbin with nothing selected reports -1; counting from 0 makes "+1" select track 1.
  if (current == -1)
    current = 0;

  gint index;
  RanvikActionReturn result = RANVIK_EXECUTE_ACTION_OK;
  // Only the presence of `disable` matters, not its value. Clearing the type's flag and setting
  // the current index to -1 together turn the type off.
  if (gst_structure_has_field (action->structure, "disable")) {
    flags &= ~flag;
    index = -1;
    ranvik_printf (nullptr, "Disabling track type %s\n", type);
  } else {
    TrackIndex wanted = _read_track_index (action, false);
    // A relative index is wrapped over the tracks: 3 tracks, current 2 and "+1" give 0.
    if (wanted.relative) {
      if (n_tracks == 0)
        return _report_execution_error (scenario, action,
            "Trying to execute a relative %s for %s track when there is no track of this "
            "type available on current stream.", action->type, type);
      index = _wrap_index (current, wanted.value, n_tracks);
    } else {
      // An absolute index is not wrapped, so an index past the tracks is caught below.
      index = wanted.value;
    }

    GRef<GstPad> old_pad, new_pad;
    {
      GstPad *pad = nullptr;
      // Each get-…-pad emission returns a new reference or null, adopted into the GRefs.
      g_signal_emit_by_name (pipeline, get_pad_signal, current, &pad);
      old_pad = GRef<GstPad>::adopt (pad);
      pad = nullptr;
      g_signal_emit_by_name (pipeline, get_pad_signal, index, &pad);
      new_pad = GRef<GstPad>::adopt (pad);
    }
    /* An index past the tracks would select nothing and wait for a switch
     * that cannot happen. */
    if (!new_pad)
      return _report_missing_track (scenario, action, type, index, n_tracks);
    // Equal pads mean the switch would change nothing.
    if (old_pad.get () == new_pad.get ()
        && _lands_on_same_track (scenario, action, type,
            "track number " + std::to_string (index) + " ("
                + _pad_description (new_pad.get ()) + ")", n_tracks))
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

    ranvik_printf (nullptr, "Switching to track number: %i, (from %s to %s)\n", index,
        _pad_description (old_pad.get ()).c_str (), _pad_description (new_pad.get ()).c_str ());
    // Setting the type's flag also enables a type that was disabled earlier.
    flags |= flag;

    /* Moving to the track that already plays changes nothing: no stream
     * start will come to wait for. */
    if (_is_playing_steadily (pipeline) && old_pad.get () != new_pad.get ()) {
      // The selected pad belongs to playbin's selector; its src pad carries the stream-start that
      // marks the switch.
      g_autoptr (GstObject) parent = gst_object_get_parent (GST_OBJECT (new_pad.get ()));
      GRef<GstPad> watched = GRef<GstPad>::adopt (
          parent && GST_IS_ELEMENT (parent)
              ? gst_element_get_static_pad (GST_ELEMENT (parent), "src")
              : nullptr);
      // Without that pad the action cannot be waited on and stays synchronous.
      if (watched) {
        // The probe holds its own reference to the action until it is removed.
        gst_pad_add_probe (watched.get (), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            _check_pad_event_selection_done, ranvik_action_ref (action), _action_unref_notify);
        result = RANVIK_EXECUTE_ACTION_ASYNC;
      }
    }
  }

  // Both the flags and the current track go in one call, after the probe is in place, so the
  // stream-start of the switch cannot pass before it is watched.
  g_object_set (pipeline, "flags", flags, current_property, index, nullptr);
  return result;
}

/* What the pipeline monitor last saw announced on the bus, copied: its
 * fields change in whatever thread posts. */
struct StreamState {
  GRef<GstStreamCollection> collection;
  // In the order of the monitor's list, which the first-of-its-type rule in switch_stream depends
  // on.
  std::vector<GRef<GstStream>> selected;
};

static StreamState
_stream_state (RanvikPipelineMonitor *monitor)
{
  StreamState state;
  // The monitor is locked only while its fields are copied, so the switch below runs without
  // holding it.
  ranvik::ObjectLocker locker (monitor);
  state.collection = GRef<GstStreamCollection>::ref (monitor->stream_collection);
  for (GList *l = monitor->streams_selected; l; l = l->next)
    state.selected.push_back (GRef<GstStream>::ref (static_cast<GstStream *> (l->data)));
  return state;
}

/* The ids that make up the new selection: every selected stream of other
 * types, then the chosen stream of @stream_type (none when the collection
 * has none of that type). */
static std::vector<std::string>
switch_stream (const StreamState &state, GstStreamType stream_type, gint index, bool relative,
    bool *same, gint *count)
{
  *same = false;
  *count = 0;
  std::vector<std::string> result;
  GstStream *current = nullptr;
  for (const auto &selected : state.selected) {
    GstStream *stream = selected.get ();
    // Only the first selected stream of the type counts as current and is replaced; any further
    // selected stream of that type is kept like a stream of another type.
    if (!current && gst_stream_get_stream_type (stream) == stream_type)
      current = stream;
    else if (gst_stream_get_stream_id (stream))
      result.emplace_back (gst_stream_get_stream_id (stream));
  }

  std::vector<GstStream *> table;
  guint current_position = 0;
  const guint n = gst_stream_collection_get_size (state.collection.get ());
  // Lists at most MAX_STREAMS_OF_A_TYPE streams of the type, in collection order.
  for (guint i = 0; i < n && table.size () < MAX_STREAMS_OF_A_TYPE; i++) {
    GstStream *stream = gst_stream_collection_get_stream (state.collection.get (), i);
    if (gst_stream_get_stream_type (stream) != stream_type)
      continue;
    // Compared by id rather than pointer, as the selected streams and the collection may hold
    // different objects for the same stream.
    if (current && g_strcmp0 (gst_stream_get_stream_id (stream),
            gst_stream_get_stream_id (current)) == 0)
      current_position = table.size ();
    table.push_back (stream);
  }

  if (table.empty ()) {
    GST_INFO ("No streams available of the required type");
    // The selection is still returned, without a stream of the type, and *count stays 0.
    return result;
  }

  const gint size = static_cast<gint> (table.size ());
  *count = size;
  // Both forms are wrapped: relative "+1" from position 2 of 3 gives 0, and an absolute index 5 of
  // 3 streams gives 2.
  const gint position = relative
      ? _wrap_index (static_cast<gint> (current_position), index, size)
      : _wrap_index (0, index, size);
  const gchar *new_id = gst_stream_get_stream_id (table[position]);
  *same = current && (table[position] == current
      || g_strcmp0 (new_id, gst_stream_get_stream_id (current)) == 0);
  ranvik_printf (nullptr, "Switching from stream %s to %s\n",
      current && gst_stream_get_stream_id (current) ? gst_stream_get_stream_id (current) : "",
      new_id ? new_id : "");
  // Always last in the selection, where the caller reads the new stream's id for its message.
  result.emplace_back (new_id ? new_id : "");
  return result;
}

static void
_expected_streams_free (gpointer list)
{
  g_list_free_full (static_cast<GList *> (list), g_free);
}

static RanvikActionReturn
_switch_track_playbin3 (RanvikScenario *scenario, RanvikAction *action, GstElement *pipeline,
    RanvikPipelineMonitor *monitor)
{
  // Works on copies, so streams announced meanwhile do not change the data used here.
  const StreamState state = _stream_state (monitor);
  if (!state.collection)
    return _report_execution_error (scenario, action,
        "No stream collection message received on the bus, can not switch track.");
  if (state.selected.empty ())
    return _report_execution_error (scenario, action,
        "No streams selected message received on the bus");

  const gchar *type = gst_structure_get_string (action->structure, "type");
  GstStreamType stream_type = GST_STREAM_TYPE_AUDIO;
  // Any type other than "video" or "text", including none, switches audio.
  if (g_strcmp0 (type, "video") == 0)
    stream_type = GST_STREAM_TYPE_VIDEO;
  else if (g_strcmp0 (type, "text") == 0)
    stream_type = GST_STREAM_TYPE_TEXT;

  std::vector<std::string> selection;
  if (gst_structure_has_field (action->structure, "disable")) {
    // Disabling keeps every selected stream of other types with an id and leaves out the type's
    // streams.
    ranvik_printf (nullptr, "Disabling track type %s\n", type ? type : "audio");
    for (const auto &selected : state.selected) {
      GstStream *stream = selected.get ();
      if (gst_stream_get_stream_type (stream) != stream_type && gst_stream_get_stream_id (stream))
        selection.emplace_back (gst_stream_get_stream_id (stream));
    }
  } else {
    TrackIndex wanted = _read_track_index (action, false);
    bool same = false;
    gint count = 0;
    selection = switch_stream (state, stream_type, wanted.value, wanted.relative, &same, &count);
    // selection is never empty here when same is true, since same needs a stream of the type to
    // have been chosen and appended.
    if (same && _lands_on_same_track (scenario, action, type ? type : "audio",
            "stream " + selection.back (), count))
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  GList *expected = nullptr;
  GList *streams = nullptr;
  for (const auto &id : selection) {
    // The expected list owns copies of the ids, while the event list borrows the strings in
    // selection.
    expected = g_list_append (expected, g_strdup (id.c_str ()));
    streams = g_list_append (streams, const_cast<gchar *> (id.c_str ()));
  }
  // Attached to the action and freed with it; setting it again replaces and frees the list of an
  // earlier run.
  gst_mini_object_set_qdata (GST_MINI_OBJECT_CAST (action),
      g_quark_from_static_string ("ACTION_EXPECTED_STREAM_QUARK"), expected,
      _expected_streams_free);

  GstEvent *event = gst_event_new_select_streams (streams);
  g_list_free (streams);
  // The event goes to the whole pipeline, which passes it on to the element that handles
  // selection.
  if (!gst_element_send_event (pipeline, event))
    return _report_execution_error (scenario, action, "select-streams event not handled");

  RanvikScenarioPrivate *priv = scenario->priv;
  /* A switch still waiting for its selection is superseded: it ends now
   * rather than never. */
  if (RanvikAction *previous = std::exchange (priv->pending_switch_track,
          ranvik_action_ref (action))) {
    ranvik_action_set_done (previous);
    ranvik_action_unref (previous);
  }
  // Only a playing target will carry the selection through, so only then is the action left
  // waiting.
  return ranvik_scenario_get_target_state (scenario) == GST_STATE_PLAYING
      ? RANVIK_EXECUTE_ACTION_ASYNC
      : RANVIK_EXECUTE_ACTION_NON_BLOCKING;
}

/* Whether @caps (the queried caps of a selector's source pad) carry tracks
 * of @type. */
static bool
_caps_suit_track_type (GstCaps *caps, const gchar *type)
{
  // An empty, ANY or missing caps gives no type to judge by, so such a selector is never chosen.
  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return false;
  // Only the first caps structure is checked.
  const gchar *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  if (g_strcmp0 (type, "audio") == 0)
    return g_str_has_prefix (name, "audio/");
  if (g_strcmp0 (type, "video") == 0)
    return g_str_has_prefix (name, "video/") && strcmp (name, "video/x-dvd-subpicture") != 0;
  if (g_strcmp0 (type, "text") == 0)
    return g_str_has_prefix (name, "text/") || g_str_has_prefix (name, "subtitle/")
        || strcmp (name, "video/x-dvd-subpicture") == 0;
  return false;
}

/* Returns: (transfer full) (nullable): the input selector carrying @type. */
static GstElement *
find_input_selector (GstElement *pipeline, const gchar *type)
{
  if (!GST_IS_BIN (pipeline))
    return nullptr;
  GstElement *found = nullptr;
  // The walk descends into nested bins and keeps the first input selector whose src caps suit
  // @type.
  ranvik::foreach_item (gst_bin_iterate_recurse (GST_BIN (pipeline)), [&] (gpointer object) {
    auto *element = GST_ELEMENT (object);
    // Matched by type name, so the selector element is found without linking to its type.
    if (g_strcmp0 (G_OBJECT_TYPE_NAME (element), "GstInputSelector") != 0)
      return true;
    GRef<GstPad> src = GRef<GstPad>::adopt (gst_element_get_static_pad (element, "src"));
    if (!src)
      return true;
    GRef<GstCaps> caps = GRef<GstCaps>::adopt (gst_pad_query_caps (src.get (), nullptr));
    if (!_caps_suit_track_type (caps.get (), type))
      return true;
    found = GST_ELEMENT (gst_object_ref (element));
    return false;
  }, [&] { gst_clear_object (&found); });
  return found;
}

/* Returns: (transfer full) (nullable): the sink pad of @selector at
 * @position, or its position in @position_out when @wanted is given. */
static GstPad *
_selector_sink_pad (GstElement *selector, gint position, GstPad *wanted = nullptr,
    gint *position_out = nullptr)
{
  GstPad *found = nullptr;
  gint i = 0;
  ranvik::foreach_item (gst_element_iterate_sink_pads (selector), [&] (gpointer object) {
    auto *pad = GST_PAD (object);
    // With @wanted the pad is found by identity and @position is ignored; otherwise the pad at
    // that place in iteration order is taken.
    if (wanted ? pad == wanted : i == position) {
      found = GST_PAD (gst_object_ref (pad));
      if (position_out)
        *position_out = i;
      return false;
    }
    i++;
    return true;
  }, [&] { i = 0; });
  return found;
}

static RanvikActionReturn
_switch_track_input_selector (RanvikScenario *scenario, RanvikAction *action,
    GstElement *pipeline)
{
  const gchar *type = gst_structure_get_string (action->structure, "type");
  if (!type)
    type = "audio";

  g_autoptr (GstElement) selector = find_input_selector (pipeline, type);
  if (!selector)
    return _report_execution_error (scenario, action,
        "Could not find input selector for type %s", type);

  /* Only unsigned integers are read here: a plain integer `index` counts as
   * no index at all. */
  TrackIndex wanted = _read_track_index (action, true);
  gint n_pads = 0;
  GstPad *active = nullptr;
  g_object_get (selector, "n-pads", &n_pads, "active-pad", &active, nullptr);
  GRef<GstPad> active_pad = GRef<GstPad>::adopt (active);

  // An absolute index is used as a pad position without wrapping.
  gint position = wanted.value;
  // With no active pad the relative offset itself becomes the position, so "+1" selects sink pad
  // 1.
  if (wanted.relative && active_pad && n_pads > 0) {
    gint active_position = 0;
    // The search is by identity, so it only yields the active pad's position; an active pad not
    // among the sink pads leaves the position at 0.
    GRef<GstPad> found = GRef<GstPad>::adopt (
        _selector_sink_pad (selector, 0, active_pad.get (), &active_position));
    // Wrapped over n-pads: 3 pads, active at 1 and "-2" give 2.
    position = _wrap_index (active_position, wanted.value, n_pads);
  }

  GRef<GstPad> pad = GRef<GstPad>::adopt (_selector_sink_pad (selector, position));
  /* A position past the pads would make the selector pick any pad, and the
   * wait for a switch might never end. */
  if (!pad)
    return _report_missing_track (scenario, action, type, position, n_pads);
  if (pad.get () == active_pad.get ()
      && _lands_on_same_track (scenario, action, type,
          "pad " + _pad_description (pad.get ()), n_pads))
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  RanvikActionReturn result = RANVIK_EXECUTE_ACTION_OK;
  /* The pad that is already active sends no discontinuity to wait for. */
  if (_is_playing_steadily (pipeline) && pad.get () != active_pad.get ()) {
    GRef<GstPad> src = GRef<GstPad>::adopt (gst_element_get_static_pad (selector, "src"));
    // A probe is added for both single buffers and buffer lists; it holds its own reference to the
    // action until removed.
    gst_pad_add_probe (src.get (),
        static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        _check_select_pad_done, ranvik_action_ref (action), _action_unref_notify);
    result = RANVIK_EXECUTE_ACTION_ASYNC;
  }

  GST_DEBUG_OBJECT (scenario, "Switching %" GST_PTR_FORMAT " to %" GST_PTR_FORMAT,
      selector, pad.get ());
  // Set after the probe is in place, so the first discontinuous buffer after the switch cannot
  // pass unwatched.
  g_object_set (selector, "active-pad", pad.get (), nullptr);
  return result;
}

RanvikActionReturn
_execute_switch_track (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  // A playbin-type monitor selects the matching strategy; with no monitor or any other pipeline
  // the input selector path is used.
  RanvikMonitor *monitor = ranvik_get_monitor (G_OBJECT (pipeline));
  if (monitor && RANVIK_IS_PIPELINE_MONITOR (monitor)) {
    auto *pipeline_monitor = RANVIK_PIPELINE_MONITOR (monitor);
    if (pipeline_monitor->is_playbin)
      return _switch_track_playbin (scenario, action, pipeline);
    if (pipeline_monitor->is_playbin3)
      return _switch_track_playbin3 (scenario, action, pipeline, pipeline_monitor);
  }
  return _switch_track_input_selector (scenario, action, pipeline);
}
