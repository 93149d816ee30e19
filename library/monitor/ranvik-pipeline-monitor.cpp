/* ranvik: the monitor of a whole pipeline.
 *
 * On top of the bin monitor it handles every bus message synchronously in
 * the posting thread (errors, warnings and failed negotiations become
 * issues), prints the position every 250 ms, bus messages and property
 * changes on request, reports buffering, remembers the stream collection
 * and the selected streams, and creates the scenario.
 */
#include "ranvik-pipeline-monitor.h"

#include <unordered_set>
#include <vector>

#include "ranvik.h"
#include "ranvik-monitor-private.h"
#include "ranvik-pad-monitor-private.h"
#include "ranvik-pad-monitor.h"
#include "ranvik-private.h"
#include "ranvik-ptr-private.h"
#include "ranvik-scenario.h"

using ranvik::GRef;
using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_pipeline_monitor_debug);
#define GST_CAT_DEFAULT ranvik_pipeline_monitor_debug

// Interval of the main-loop timeout that prints the position; 250 ms gives four lines a second
// while the timer runs and verbosity allows it.
#define PRINT_POSITION_TIMEOUT_MS 250

// GObject reserves property id 0, so PROP_0 fills it and PROP_VERBOSITY becomes 1, the id that
// class_init passes to g_object_class_override_property.
enum {
  PROP_0,
  PROP_VERBOSITY,
};

// Per-instance private data, reached only through _priv; print_position starts TRUE in init and
// _create_scenario sets it to FALSE for sub-pipelines.
struct RanvikPipelineMonitorPrivate {
  /* The state change to PAUSED may start the position timer. */
  gboolean print_position;
  /* The bus we listen to; weak, as the bus belongs to the pipeline. */
  GWeakRef bus;
  // Id of the "sync-message" handler on the bus; dispose disconnects it only while the weak bus
  // reference still resolves, and resets it to zero either way.
  gulong sync_message_id;
};

// Registers the type as a subclass of the bin monitor with private data, and initialises the debug
// category at type registration, before any logging in this file can happen.
G_DEFINE_TYPE_WITH_CODE (RanvikPipelineMonitor, ranvik_pipeline_monitor, RANVIK_TYPE_BIN_MONITOR,
    G_ADD_PRIVATE (RanvikPipelineMonitor)
    GST_DEBUG_CATEGORY_INIT (ranvik_pipeline_monitor_debug, "ranvikpipelinemonitor", 0,
        "Ranvik pipeline monitor"))

static RanvikPipelineMonitorPrivate *
_priv (RanvikPipelineMonitor *monitor)
{
  return static_cast<RanvikPipelineMonitorPrivate *> (
      ranvik_pipeline_monitor_get_instance_private (monitor));
}

// Casts to the reporter type taken by ranvik_report and the reporter getters, so those call sites
// stay short.
static RanvikReporter *
_reporter (RanvikPipelineMonitor *monitor)
{
  return RANVIK_REPORTER (monitor);
}

/* ---------------------------------------------------------------------- */
/* Position                                                                */

static void
_print_position (RanvikPipelineMonitor *monitor)
{
  // The timer keeps ticking whatever the verbosity, so this check is what keeps each tick and the
  // EOS call silent unless position printing is requested.
  if (!(RANVIK_MONITOR (monitor)->verbosity & RANVIK_VERBOSITY_POSITION))
    return;

  // adopt takes over the reference that ranvik_monitor_get_pipeline returns and drops it on
  // return; a monitor whose pipeline is gone prints nothing.
  auto pipeline = GRef<GstPipeline>::adopt (ranvik_monitor_get_pipeline (RANVIK_MONITOR (monitor)));
  if (!pipeline)
    return;
  auto *element = GST_ELEMENT (pipeline.get ());

  gint64 position, duration;
  // If either query fails, the whole line is skipped, including the position-beyond-duration
  // check.
  if (!gst_element_query_position (element, GST_FORMAT_TIME, &position)) {
    GST_DEBUG_OBJECT (monitor, "Could not query position");
    return;
  }
  if (!gst_element_query_duration (element, GST_FORMAT_TIME, &duration)) {
    GST_DEBUG_OBJECT (monitor, "Could not query duration");
    return;
  }

  // Both values must be valid before comparing. For example, position 12 s with duration 10 s
  // raises the issue, while an unknown duration (GST_CLOCK_TIME_NONE) skips the check.
  if (GST_CLOCK_TIME_IS_VALID (duration) && GST_CLOCK_TIME_IS_VALID (position)
      && position > duration)
    ranvik_report (_reporter (monitor), RANVIK_ISSUE_ID ("query::position-superior-duration"),
        "Reported position %" GST_TIME_FORMAT " > reported duration %" GST_TIME_FORMAT,
        GST_TIME_ARGS (position), GST_TIME_ARGS (duration));

  // The rate stays 1.0 when the segment query is not answered, so the line still prints; only the
  // rate is read from the answer.
  gdouble rate = 1.0;
  GstQuery *query = gst_query_new_segment (GST_FORMAT_DEFAULT);
  if (gst_element_query (element, query))
    gst_query_parse_segment (query, &rate, nullptr, nullptr, nullptr);
  gst_query_unref (query);

  ranvik_print_position (position, duration, rate, nullptr);
}

/* Main loop thread. Holds only a weak reference so that the timer never
 * outlives the monitor's memory. */
static gboolean
_position_timeout (gpointer data)
{
  // g_weak_ref_get gives a strong reference, or NULL once the monitor is finalized; in that case
  // G_SOURCE_REMOVE ends the timer and GLib frees the weak ref through _weak_ref_free.
  auto monitor = GRef<RanvikPipelineMonitor>::adopt (
      static_cast<RanvikPipelineMonitor *> (g_weak_ref_get (static_cast<GWeakRef *> (data))));
  if (!monitor)
    return G_SOURCE_REMOVE;

  // The strong reference taken above keeps the monitor alive for this print even if another thread
  // drops its last reference during it.
  _print_position (monitor.get ());
  return G_SOURCE_CONTINUE;
}

// Destroy notify of the timeout source. It clears and frees the heap GWeakRef made by
// _start_position_timer when the source goes away, whether through g_source_remove or by returning
// G_SOURCE_REMOVE.
static void
_weak_ref_free (gpointer data)
{
  auto *ref = static_cast<GWeakRef *> (data);
  g_weak_ref_clear (ref);
  g_free (ref);
}

// The caller holds the monitor mutex. A zero id means there is no timer, so a second call does
// nothing; removing the source runs _weak_ref_free on its weak ref.
static void
_stop_position_timer_locked (RanvikPipelineMonitor *monitor)
{
  if (monitor->print_pos_srcid) {
    g_source_remove (monitor->print_pos_srcid);
    monitor->print_pos_srcid = 0;
  }
}

/* Any thread (the bus handler runs in the posting thread). */
static void
_stop_position_timer (RanvikPipelineMonitor *monitor)
{
  Locker locker (&RANVIK_MONITOR (monitor)->mutex);
  _stop_position_timer_locked (monitor);
}

// Removes any earlier timer under the same lock before adding the new one, so a monitor has at
// most one position timer and a restart after buffering replaces it rather than adding a second.
static void
_start_position_timer (RanvikPipelineMonitor *monitor)
{
  Locker locker (&RANVIK_MONITOR (monitor)->mutex);
  _stop_position_timer_locked (monitor);

  // The source owns this weak ref rather than a strong reference, so a pending timer never keeps
  // the monitor alive.
  auto *ref = g_new0 (GWeakRef, 1);
  g_weak_ref_init (ref, monitor);
  // g_timeout_add_full attaches to the default main context, so ticks happen only where that
  // context is iterated.
  monitor->print_pos_srcid = g_timeout_add_full (G_PRIORITY_DEFAULT, PRINT_POSITION_TIMEOUT_MS,
      _position_timeout, ref, _weak_ref_free);
}

/* ---------------------------------------------------------------------- */
/* Negotiation details                                                     */

struct NegotiationFailure {
  // State of one downstream walk. query_failure and refusal hold the pad monitors seen with an
  // empty caps query result or with refused caps; visited stops the walk from entering an element
  // twice.
  GRef<RanvikPadMonitor> query_failure;
  GRef<RanvikPadMonitor> refusal;
  std::unordered_set<GstElement *> visited;
};

static void _visit_element_src_pads (NegotiationFailure &failure, GstElement *element);

static void
_inspect_pad_monitor (NegotiationFailure &failure, GstPad *pad)
{
  // Pads without a pad monitor are skipped here; _visit_pad still continues the walk past them.
  auto *monitor = ranvik_get_monitor (G_OBJECT (pad));
  if (!monitor || !RANVIK_IS_PAD_MONITOR (monitor)) {
    GST_DEBUG_OBJECT (pad, "Has no monitor");
    return;
  }
  auto *pad_monitor = RANVIK_PAD_MONITOR (monitor);

  // last_query_res and last_refused_caps are read under the pad monitor's mutex. A later match
  // replaces an earlier one, so each field ends up naming the last matching pad in visiting order.
  Locker locker (&monitor->mutex);
  if (pad_monitor->last_query_res && gst_caps_is_empty (pad_monitor->last_query_res))
    failure.query_failure = GRef<RanvikPadMonitor>::ref (pad_monitor);
  if (pad_monitor->last_refused_caps)
    failure.refusal = GRef<RanvikPadMonitor>::ref (pad_monitor);
}

static void
_visit_pad (NegotiationFailure &failure, GstPad *pad)
{
  g_autoptr (GstPad) peer = gst_pad_get_peer (pad);
  // real_peer is where the walk continues. When it is NULL, the pad itself is still inspected, but
  // the walk stops at this pad.
  g_autoptr (GstPad) real_peer = ranvik_pad_monitor_get_actual_downstream_pad (peer);

  _inspect_pad_monitor (failure, pad);
  if (!real_peer)
    return;
  // Both ends of the link are inspected, since the caps query may fail on the source side while
  // the sink side is the one that refused caps.
  _inspect_pad_monitor (failure, real_peer);

  // gst_pad_get_parent_element returns NULL when the pad's parent is not an element; the walk ends
  // there.
  g_autoptr (GstElement) next = gst_pad_get_parent_element (real_peer);
  if (next)
    _visit_element_src_pads (failure, next);
}

/* Downstream from @element, each element once (a graph joining again, or
 * looping, must not make the walk endless). */
static void
_visit_element_src_pads (NegotiationFailure &failure, GstElement *element)
{
  // insert reports false in .second when the element is already present. For example, a tee whose
  // two branches rejoin at one muxer reaches the muxer twice, and the second visit stops here.
  if (!failure.visited.insert (element).second)
    return;

  /* Gathered under the element's lock, visited without it: visiting takes
   * other objects' locks. */
  std::vector<GRef<GstPad>> pads;
  {
    // References are taken while the lock is held, so each pad stays valid after unlocking even if
    // it is removed from the element meanwhile.
    ranvik::ObjectLocker locker (element);
    for (GList *l = element->srcpads; l; l = l->next)
      pads.push_back (GRef<GstPad>::ref (GST_PAD (l->data)));
  }
  for (auto &pad : pads)
    _visit_pad (failure, pad.get ());
}

// Returns a newly allocated type name and stores the serialized text in *text; the caller frees
// both. gst_value_serialize can return NULL for a type it cannot serialize.
static gchar *
_value_type_and_text (const GValue *value, gchar **text)
{
  *text = gst_value_serialize (value);
  return g_strdup (G_VALUE_TYPE_NAME (value));
}

/* Compares every field of @downstream that @filter also has. Returns TRUE
 * when a line was added. */
static gboolean
_compare_structures (GString *text, gboolean *header_done, const GstStructure *downstream,
    gint i, const GstStructure *filter, gint j)
{
  // Only fields present in both structures are checked; a field found on one side only produces no
  // line.
  gboolean added = FALSE;
  gint n_fields = gst_structure_n_fields (downstream);

  for (gint f = 0; f < n_fields; f++) {
    const gchar *field = gst_structure_nth_field_name (downstream, f);
    const GValue *filter_value = gst_structure_get_value (filter, field);
    if (!filter_value)
      continue;
    const GValue *downstream_value = gst_structure_get_value (downstream, field);

    // A type clash is flagged in the line's ending. Otherwise the types are compatible but share
    // no value, e.g. rate 44100 against 48000. The nullptr destination asks only whether the
    // intersection is non-empty.
    gboolean types_clash = !gst_value_can_intersect (downstream_value, filter_value);
    if (!types_clash && gst_value_intersect (nullptr, downstream_value, filter_value))
      continue;

    // header_done is shared by every structure pair in one _compare_caps call, so the "possible
    // reasons" phrase is written once, before the first field line; name-mismatch lines do not set
    // it.
    if (!*header_done) {
      g_string_append (text, " for the following possible reasons:");
      *header_done = TRUE;
    }

    g_autofree gchar *downstream_text = nullptr;
    g_autofree gchar *filter_text = nullptr;
    g_autofree gchar *downstream_type = _value_type_and_text (downstream_value, &downstream_text);
    g_autofree gchar *filter_type = _value_type_and_text (filter_value, &filter_text);
    g_string_append_printf (text,
        "\n    -> Field '%s' downstream value from structure %d '(%s)%s' can't intersect with "
        "filter value from structure number %d '(%s)%s'%s",
        field, i, downstream_type, downstream_text, j, filter_type, filter_text,
        types_clash ? " because of their types." : "");
    added = TRUE;
  }

  return added;
}

/* Compares each structure of @downstream with each of @filter, by name and
 * then field by field. Returns TRUE when a line was added. */
static gboolean
_compare_caps (GString *text, GstCaps *downstream, GstCaps *filter)
{
  // Every pair is compared, so 2 downstream and 3 filter structures give 6 checks. A pair with
  // different names yields one mismatch line instead of field lines.
  gboolean added = FALSE;
  gboolean header_done = FALSE;

  // Caps with no structures, whether empty or ANY, have size 0, so either side being such caps
  // adds no line and returns FALSE.
  for (guint i = 0; i < gst_caps_get_size (downstream); i++) {
    const GstStructure *d = gst_caps_get_structure (downstream, i);
    for (guint j = 0; j < gst_caps_get_size (filter); j++) {
      const GstStructure *f = gst_caps_get_structure (filter, j);
      if (!gst_structure_has_name (f, gst_structure_get_name (d))) {
        g_string_append_printf (text,
            "\n    -> Downstream caps struct %d name '%s' differs from filter caps struct %d name '%s'",
            i, gst_structure_get_name (d), j, gst_structure_get_name (f));
        added = TRUE;
      } else if (_compare_structures (text, &header_done, d, i, f, j)) {
        added = TRUE;
      }
    }
  }

  return added;
}

// Builds the text of the not-negotiated issue. It walks downstream from the element that posted
// the error, then describes a pad whose caps query returned empty caps, or, when no such pad was
// found, a pad that refused caps. The caller owns the returned string.
static gchar *
_negotiation_details (GstObject *source)
{
  GString *text = g_string_new (nullptr);
  // A message may have no source object, in which case the name stays NULL.
  g_autofree gchar *source_name = source ? gst_object_get_name (source) : nullptr;
  g_string_append_printf (text, "Error message posted by: %s", source_name);

  NegotiationFailure failure;
  // Only an element starts a walk; for any other source both fields stay empty and the error-log
  // branch below is taken.
  if (source && GST_IS_ELEMENT (source))
    _visit_element_src_pads (failure, GST_ELEMENT (source));

  if (failure.query_failure) {
    auto *monitor = failure.query_failure.get ();
    const gchar *name = ranvik_reporter_get_name (RANVIK_REPORTER (monitor));
    g_string_append_printf (text,
        "\n Caps negotiation failed starting from pad '%s' as the QUERY_CAPS returned EMPTY caps",
        name);

    // The filter is copied under the mutex so that the query and string work below run unlocked. A
    // pad with no recorded filter is treated as having an empty filter.
    g_autoptr (GstCaps) filter = nullptr;
    {
      Locker locker (&RANVIK_MONITOR (monitor)->mutex);
      filter = monitor->last_query_filter ? gst_caps_copy (monitor->last_query_filter)
                                          : gst_caps_new_empty ();
    }
    auto pad = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
    // A fresh unfiltered caps query on the pad now, which may differ from what it answered when
    // the failure happened; without a target, empty caps are used.
    g_autoptr (GstCaps) possible = pad ? gst_pad_query_caps (GST_PAD (pad.get ()), nullptr)
                                       : gst_caps_new_empty ();

    if (gst_caps_is_empty (filter)) {
      // The suspect is the element owning the real peer of the failing pad. When there is no
      // target, peer or parent element, the text reads "no suspect".
      g_autofree gchar *suspect = nullptr;
      if (pad) {
        g_autoptr (GstPad) peer = gst_pad_get_peer (GST_PAD (pad.get ()));
        g_autoptr (GstPad) real_peer = ranvik_pad_monitor_get_actual_downstream_pad (peer);
        g_autoptr (GstElement) element = real_peer ? gst_pad_get_parent_element (real_peer) : nullptr;
        if (element)
          suspect = gst_object_get_path_string (GST_OBJECT (element));
      }
      g_string_append_printf (text,
          "\n - The QUERY filter caps is EMPTY, this is invalid and is a bug in a previous element "
          "(probably in: '%s')\n", suspect ? suspect : "no suspect");
    }

    // _compare_caps runs first and appends its lines. The raw dump follows only if it added none
    // and the filter is not empty; an empty filter has already been reported above.
    if (!_compare_caps (text, possible, filter) && !gst_caps_is_empty (filter)) {
      g_autofree gchar *filter_text = gst_caps_to_string (filter);
      g_autofree gchar *possible_text = gst_caps_to_string (possible);
      g_string_append_printf (text,
          ". The exact reason could not be determined but here is the gathered information:\n"
          " - %s last query caps filter: %s\n"
          " - %s possible caps (as returned by a query on it without filter): %s\n",
          name, filter_text, name, possible_text);
    }
  } else if (failure.refusal) {
    auto *monitor = failure.refusal.get ();
    const gchar *name = ranvik_reporter_get_name (RANVIK_REPORTER (monitor));

    g_autoptr (GstCaps) refused = nullptr;
    {
      Locker locker (&RANVIK_MONITOR (monitor)->mutex);
      // Copied under the mutex so the string conversion and the comparison run without holding it.
      refused = gst_caps_copy (monitor->last_refused_caps);
    }
    auto pad = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
    g_autoptr (GstCaps) possible = pad ? gst_pad_query_caps (GST_PAD (pad.get ()), nullptr)
                                       : gst_caps_new_empty ();

    g_autofree gchar *refused_text = gst_caps_to_string (refused);
    g_string_append_printf (text, "\n Caps negotiation failed at pad '%s' as it refused caps: %s",
        name, refused_text);
    // Here the refused caps take the downstream role and the pad's current caps take the filter
    // role. Its result is not used, so no fallback dump follows.
    _compare_caps (text, refused, possible);
  } else {
    GST_ERROR_OBJECT (source, "No pad monitor recorded a failed caps query or a refused caps: "
        "a detailed report should always be possible");
  }

  // FALSE makes g_string_free hand back the character buffer, which the caller frees (g_autofree
  // at the call in _handle_error).
  return g_string_free (text, FALSE);
}

/* ---------------------------------------------------------------------- */
/* Bus                                                                     */

static void
_print_message (GstMessage *message)
{
  // The prefix depends on the source's kind. Elements and pads are tested before the general
  // GstObject case because both are GstObjects too.
  GString *line = g_string_new (nullptr);
  GstObject *src = GST_MESSAGE_SRC (message);
  const gchar *type_name = GST_MESSAGE_TYPE_NAME (message);
  guint32 seqnum = GST_MESSAGE_SEQNUM (message);

  if (src && GST_IS_ELEMENT (src)) {
    g_string_append_printf (line, "Got message #%u from element \"%s\" (%s): ", seqnum,
        GST_OBJECT_NAME (src), type_name);
  } else if (src && GST_IS_PAD (src)) {
    GstObject *parent = GST_OBJECT_PARENT (src);
    // A pad with no parent shows '' and a missing name shows (NULL), so the line is printed even
    // for half-built pads.
    const gchar *parent_name = parent ? (GST_OBJECT_NAME (parent) ? GST_OBJECT_NAME (parent) : "(NULL)")
                                      : "''";
    const gchar *pad_name = GST_OBJECT_NAME (src) ? GST_OBJECT_NAME (src) : "(NULL)";
    g_string_append_printf (line, "Got message #%u from pad \"%s:%s\" (%s): ", seqnum,
        parent_name, pad_name, type_name);
  } else if (src && GST_IS_OBJECT (src)) {
    g_string_append_printf (line, "Got message #%u from object \"%s\" (%s): ", seqnum,
        GST_OBJECT_NAME (src), type_name);
  } else {
    g_string_append_printf (line, "Got message #%u (%s): ", seqnum, type_name);
  }

  if (const GstStructure *structure = gst_message_get_structure (message)) {
    g_autofree gchar *text = gst_structure_to_string (structure);
    g_string_append_printf (line, "%s\n", text);
  } else {
    g_string_append (line, "no message details\n");
  }

  g_autofree gchar *text = g_string_free (line, FALSE);
  // The text is passed through "%s" so that any percent signs in the message are not read as
  // format directives.
  ranvik_printf (nullptr, "%s", text);
}

static void
_print_property_change (GstMessage *message)
{
  GstObject *object = nullptr;
  const gchar *property = nullptr;
  const GValue *value = nullptr;
  // object and value are borrowed from the message and are not freed here.
  gst_message_parse_property_notify (message, &object, &property, &value);

  g_autofree gchar *path = gst_object_get_path_string (object);
  g_autofree gchar *text = nullptr;

  // Strings, caps, tag lists and structures use their own to-string functions; any other type
  // falls back to gst_value_serialize, and a NULL result prints as "(no value)".
  if (!value)
    text = g_strdup ("(no value)");
  else if (G_VALUE_HOLDS_STRING (value))
    text = g_value_dup_string (value);
  else if (GST_VALUE_HOLDS_CAPS (value))
    text = gst_caps_to_string (gst_value_get_caps (value));
  else if (G_VALUE_HOLDS (value, GST_TYPE_TAG_LIST))
    text = gst_tag_list_to_string (static_cast<const GstTagList *> (g_value_get_boxed (value)));
  else if (GST_VALUE_HOLDS_STRUCTURE (value))
    text = gst_structure_to_string (gst_value_get_structure (value));
  else
    text = gst_value_serialize (value);

  ranvik_printf (nullptr, "%s: %s = %s\n", path, property, text ? text : "(no value)");
}

// Sorts an error into a missing plugin, a failed negotiation or any other error, reports it, then
// sets got_error under the mutex. A state change back to READY or NULL clears it.
static void
_handle_error (RanvikPipelineMonitor *monitor, GstMessage *message)
{
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *debug = nullptr;
  const GstStructure *details = nullptr;

  gst_message_parse_error (message, &error, &debug);
  gst_message_parse_error_details (message, &details);

  gint flow_return = 0;
  // A not-negotiated failure is a stream format error, or a generic stream failure whose details
  // carry flow-return equal to GST_FLOW_NOT_NEGOTIATED. A FAILED error with no details structure
  // counts as an ordinary error-on-bus.
  gboolean not_negotiated = error->domain == GST_STREAM_ERROR
      && ((error->code == GST_STREAM_ERROR_FAILED && details
              && gst_structure_get_int (details, "flow-return", &flow_return)
              && flow_return == GST_FLOW_NOT_NEGOTIATED)
          || error->code == GST_STREAM_ERROR_FORMAT);

  if (error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN) {
    // The runner setting decides whether a missing plugin becomes an issue or makes the whole test
    // be skipped.
    if (ranvik_fail_on_missing_plugin ())
      ranvik_report (_reporter (monitor), RANVIK_ISSUE_ID ("runtime::missing-plugin"),
          "Error: %s -- Debug message: %s", error->message, debug);
    else
      ranvik_skip_test ("missing plugin: %s -- Debug message: %s\n", error->message, debug);
  } else if (not_negotiated) {
    g_autofree gchar *text = _negotiation_details (GST_MESSAGE_SRC (message));
    ranvik_report (_reporter (monitor), RANVIK_ISSUE_ID ("runtime::not-negotiated"), "%s", text);
  } else {
    ranvik_report (_reporter (monitor), RANVIK_ISSUE_ID ("runtime::error-on-bus"),
        "Got error: %s -- Debug message: %s (%" GST_PTR_FORMAT ")", error->message, debug,
        details);
  }

  Locker locker (&RANVIK_MONITOR (monitor)->mutex);
  monitor->got_error = TRUE;
}

// Driven by monitor->buffering. Trace: 0% while not buffering gives "started" and stops the timer;
// 50% gives "progress"; 100% gives "done" and restarts the timer. A 100% message with no buffering
// under way prints "done" but leaves the timer alone.
static void
_handle_buffering (RanvikPipelineMonitor *monitor, GstMessage *message)
{
  gint percent;
  gst_message_parse_buffering (message, &percent);

  const gchar *state;
  if (percent == 100) {
    ranvik_printf (nullptr, "\nDone buffering\n");
    state = "done";
    if (monitor->buffering) {
      _start_position_timer (monitor);
      monitor->buffering = FALSE;
    }
  } else if (monitor->buffering) {
    state = "progress";
  } else {
    monitor->buffering = TRUE;
    ranvik_printf (nullptr, "\nStart buffering\n");
    state = "started";
    _stop_position_timer (monitor);
  }

  // On a terminal, \r makes each progress line overwrite the last one, and the trailing spaces
  // erase digits left over when the number gets shorter.
  if (percent < 100 && is_tty ())
    ranvik_printf (nullptr, "%s %d%%  \r", "Buffering...", percent);

  // Sends {"type":"buffering","state":...,"position":percent}; the percentage travels in the
  // "position" member.
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "buffering");
  json_builder_set_member_name (builder, "state");
  json_builder_add_string_value (builder, state);
  json_builder_set_member_name (builder, "position");
  json_builder_add_int_value (builder, percent);
  json_builder_end_object (builder);
  ranvik_send (json_builder_get_root (builder));
}

static void
_handle_state_changed (RanvikPipelineMonitor *monitor, GstMessage *message)
{
  auto pipeline = GRef<GstPipeline>::adopt (ranvik_monitor_get_pipeline (RANVIK_MONITOR (monitor)));
  // Only the pipeline's own state changes matter; messages from its children return here.
  if (!pipeline || GST_MESSAGE_SRC (message) != GST_OBJECT (pipeline.get ()))
    return;

  GstState oldstate, newstate;
  gst_message_parse_state_changed (message, &oldstate, &newstate, nullptr);

  // READY to PAUSED starts the timer unless this is a sub-pipeline. Dropping from PAUSED or
  // PLAYING to READY or NULL stops it and clears got_error, so a restarted pipeline begins with no
  // error; PLAYING to PAUSED leaves the timer running.
  if (oldstate == GST_STATE_READY && newstate == GST_STATE_PAUSED) {
    if (_priv (monitor)->print_position)
      _start_position_timer (monitor);
  } else if ((oldstate == GST_STATE_PAUSED || oldstate == GST_STATE_PLAYING)
      && (newstate == GST_STATE_READY || newstate == GST_STATE_NULL)) {
    Locker locker (&RANVIK_MONITOR (monitor)->mutex);
    _stop_position_timer_locked (monitor);
    monitor->got_error = FALSE;
  }
}

static void
_handle_streams_selected (RanvikPipelineMonitor *monitor, GstMessage *message)
{
  GList *streams = nullptr;
  guint n = gst_message_streams_selected_get_size (message);
  // Each stream comes with its own reference. Prepending and then reversing keeps message order
  // without walking the list on every append.
  for (guint i = 0; i < n; i++)
    streams = g_list_prepend (streams, gst_message_streams_selected_get_stream (message, i));

  GList *old;
  {
    // The list is swapped under the object lock, and the old streams are released after unlocking.
    ranvik::ObjectLocker locker (monitor);
    old = std::exchange (monitor->streams_selected, g_list_reverse (streams));
  }
  g_list_free_full (old, gst_object_unref);
}

/* The posting thread: streaming threads, or the application thread during
 * state changes; possibly several at once. */
static void
_bus_handler (GstBus *bus, GstMessage *message, RanvikPipelineMonitor *monitor)
{
  // Runs synchronously before the message is queued, on whichever thread posted it, so several
  // calls can overlap; shared state is changed only under locks or through the per-handler
  // helpers.
  auto *base = RANVIK_MONITOR (monitor);

  // Property-notify messages are left out of the generic printout because they have their own
  // format under the props-changes flag.
  if ((base->verbosity & RANVIK_VERBOSITY_MESSAGES)
      && GST_MESSAGE_TYPE (message) != GST_MESSAGE_PROPERTY_NOTIFY)
    _print_message (message);

  switch (GST_MESSAGE_TYPE (message)) {
    case GST_MESSAGE_EOS:
      // EOS prints one last position line apart from the timer, still subject to the position
      // verbosity flag.
      _print_position (monitor);
      break;
    case GST_MESSAGE_ERROR:
      _handle_error (monitor, message);
      break;
    case GST_MESSAGE_WARNING: {
      g_autoptr (GError) error = nullptr;
      g_autofree gchar *debug = nullptr;
      gst_message_parse_warning (message, &error, &debug);
      ranvik_report (_reporter (monitor), RANVIK_ISSUE_ID ("runtime::warning-on-bus"),
          "Got warning: %s -- Debug message: %s", error->message, debug);
      break;
    }
    case GST_MESSAGE_BUFFERING:
      _handle_buffering (monitor, message);
      break;
    case GST_MESSAGE_STATE_CHANGED:
      _handle_state_changed (monitor, message);
      break;
    case GST_MESSAGE_PROPERTY_NOTIFY:
      if (base->verbosity & RANVIK_VERBOSITY_PROPS_CHANGES)
        _print_property_change (message);
      break;
    case GST_MESSAGE_STREAM_COLLECTION: {
      GstStreamCollection *collection = nullptr;
      // The parse gives its own reference (or NULL). gst_object_replace takes a separate reference
      // for the field, so the parsed one is released afterwards.
      gst_message_parse_stream_collection (message, &collection);
      {
        ranvik::ObjectLocker locker (monitor);
        gst_object_replace (reinterpret_cast<GstObject **> (&monitor->stream_collection),
            GST_OBJECT (collection));
      }
      if (collection)
        gst_object_unref (collection);
      break;
    }
    case GST_MESSAGE_STREAMS_SELECTED:
      _handle_streams_selected (monitor, message);
      break;
    default:
      break;
  }
}

/* ---------------------------------------------------------------------- */
/* Scenario                                                                */

static void
_set_scenario (RanvikPipelineMonitor *monitor, RanvikScenario *scenario)
{
  // Takes ownership of @scenario and releases the one it replaces, so each new scenario replaces
  // the last.
  auto *bin_monitor = RANVIK_BIN_MONITOR (monitor);
  RanvikScenario *previous = std::exchange (bin_monitor->scenario, scenario);
  if (previous)
    gst_object_unref (previous);
}

static RanvikScenario *
_create_scenario_by_name (RanvikPipelineMonitor *monitor, const gchar *name)
{
  // adopt releases the runner and target references on return, while the factory gets plain
  // pointers to them.
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (_reporter (monitor)));
  auto pipeline = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
  return ranvik_scenario_factory_create (runner.get (), GST_ELEMENT (pipeline.get ()), name);
}

static RanvikScenario *
_create_scenario_from_structs (RanvikPipelineMonitor *monitor, GList *structures,
    const gchar *origin)
{
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (_reporter (monitor)));
  auto pipeline = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
  return ranvik_scenario_from_structs (runner.get (), GST_ELEMENT (pipeline.get ()), structures,
      origin);
}

/* "name" or "name->pipeline-pattern" entries separated by ";". */
static void
_create_scenarios_from_environment (RanvikPipelineMonitor *monitor)
{
  // Example: "a;b->pipe*" yields scenario a for any pipeline and scenario b only for pipelines
  // whose name matches the glob "pipe*". Each one created replaces the previous through
  // _set_scenario.
  const gchar *scenarios = g_getenv ("RANVIK_SCENARIO");
  if (!scenarios)
    return;

  g_auto (GStrv) entries = g_strsplit (scenarios, ";", -1);
  for (gchar **entry = entries; *entry; entry++) {
    auto pipeline = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
    if (!pipeline) {
      GST_INFO_OBJECT (monitor, "Not creating scenario as monitor already does not have a target.");
      continue;
    }

    // At most two parts, so "a->b->c" gives name "a" and pattern "b->c". An empty entry splits
    // into an empty vector, leaving parts[0] NULL.
    g_auto (GStrv) parts = g_strsplit (*entry, "->", 2);
    const gchar *name = parts[0];
    const gchar *pattern = parts[0] ? parts[1] : nullptr;
    /* "a;" or ";;" name nothing: there is no scenario to look for. */
    if (!name || !*name)
      continue;

    // A pattern that does not match returns from the function, so no entry after it is processed.
    if (pattern) {
      g_autofree gchar *pipeline_name = gst_object_get_name (pipeline.get ());
      if (!g_pattern_match_simple (pattern, pipeline_name)) {
        GST_INFO_OBJECT (monitor, "Not attaching to pipeline %" GST_PTR_FORMAT
            " as not matching pattern %s", pipeline.get (), pattern);
        return;
      }
    }

    if (RanvikScenario *scenario = _create_scenario_by_name (monitor, name))
      _set_scenario (monitor, scenario);
  }
}

// A top-level pipeline with no test-file scenario takes its scenarios from the environment.
// Otherwise the choice, in order, is: a test-file scenario name (the caller's name wins), a name
// without actions, actions (test-file structures preferred over them), then test-file structures
// alone.
static void
_create_scenario (RanvikPipelineMonitor *monitor, const gchar *scenario_name, GList *actions,
    gboolean is_sub_pipeline)
{
  GList *test_structs = nullptr;
  const gchar *test_scenario_name = nullptr;
  g_autofree gchar *test_file = nullptr;
  gboolean from_test_file = FALSE;

  /* A sub-pipeline's scenario comes from its caller only. */
  if (!is_sub_pipeline)
    from_test_file = ranvik_get_test_file_scenario (&test_structs, &test_scenario_name, &test_file);

  if (!is_sub_pipeline && !from_test_file) {
    _create_scenarios_from_environment (monitor);
    return;
  }

  // The environment path returns above, so print_position keeps its default TRUE there.
  _priv (monitor)->print_position = !is_sub_pipeline;

  RanvikScenario *scenario = nullptr;
  if (test_scenario_name) {
    scenario = _create_scenario_by_name (monitor, scenario_name ? scenario_name : test_scenario_name);
  } else if (scenario_name && !actions) {
    scenario = _create_scenario_by_name (monitor, scenario_name);
  } else if (actions) {
    scenario = _create_scenario_from_structs (monitor, test_structs ? test_structs : actions,
        is_sub_pipeline ? scenario_name : test_file);
  } else if (test_structs) {
    scenario = _create_scenario_from_structs (monitor, test_structs, test_file);
  }

  /* The scenario reads the structures it is given (transfer none); the
   * test file's copies are ours to free. */
  g_list_free_full (test_structs, (GDestroyNotify) gst_structure_free);

  if (scenario)
    _set_scenario (monitor, scenario);
}

/* ---------------------------------------------------------------------- */
/* Object                                                                  */

static void
_update_deep_notify_watch (RanvikPipelineMonitor *monitor)
{
  auto pipeline = GRef<GstPipeline>::adopt (ranvik_monitor_get_pipeline (RANVIK_MONITOR (monitor)));
  if (!pipeline)
    return;

  // A NULL property name watches every property. TRUE puts the new value in each message, which
  // _print_property_change prints; the watch is added once and removed when the flag is cleared.
  if (RANVIK_MONITOR (monitor)->verbosity & RANVIK_VERBOSITY_PROPS_CHANGES) {
    if (!monitor->deep_notify_id)
      monitor->deep_notify_id = gst_element_add_property_deep_notify_watch (
          GST_ELEMENT (pipeline.get ()), nullptr, TRUE);
  } else if (monitor->deep_notify_id) {
    gst_element_remove_property_notify_watch (GST_ELEMENT (pipeline.get ()),
        monitor->deep_notify_id);
    monitor->deep_notify_id = 0;
  }
}

static void
ranvik_pipeline_monitor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *monitor = RANVIK_PIPELINE_MONITOR (object);

  switch (prop_id) {
    case PROP_VERBOSITY: {
      // Stores the flags, passes them down the monitor tree, and then adds or removes the
      // deep-notify watch to match them.
      auto verbosity = static_cast<RanvikVerbosityFlags> (g_value_get_flags (value));
      _ranvik_monitor_set_verbosity_field (RANVIK_MONITOR (monitor), verbosity);
      _ranvik_bin_monitor_propagate_verbosity (RANVIK_BIN_MONITOR (monitor), verbosity);
      _update_deep_notify_watch (monitor);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_pipeline_monitor_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_VERBOSITY:
      g_value_set_flags (value, RANVIK_MONITOR (object)->verbosity);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_pipeline_monitor_dispose (GObject *object)
{
  auto *monitor = RANVIK_PIPELINE_MONITOR (object);
  auto *priv = _priv (monitor);

  // The bus is held only weakly; if it is already gone there is nothing to disconnect. Resetting
  // the fields afterwards makes a second dispose do nothing.
  if (auto bus = GRef<GstBus>::adopt (static_cast<GstBus *> (g_weak_ref_get (&priv->bus)))) {
    if (priv->sync_message_id) {
      g_signal_handler_disconnect (bus.get (), priv->sync_message_id);
      gst_bus_disable_sync_message_emission (bus.get ());
    }
  }
  priv->sync_message_id = 0;
  g_weak_ref_set (&priv->bus, nullptr);

  if (monitor->deep_notify_id) {
    if (auto pipeline = GRef<GstPipeline>::adopt (ranvik_monitor_get_pipeline (RANVIK_MONITOR (monitor))))
      gst_element_remove_property_notify_watch (GST_ELEMENT (pipeline.get ()),
          monitor->deep_notify_id);
    monitor->deep_notify_id = 0;
  }

  if (monitor->stream_collection) {
    gst_object_unref (monitor->stream_collection);
    monitor->stream_collection = nullptr;
  }
  g_list_free_full (std::exchange (monitor->streams_selected, nullptr), gst_object_unref);

  // Stopping the timer takes the monitor mutex and drops the timer's weak ref, so no tick runs
  // _print_position on this monitor after this point.
  _stop_position_timer (monitor);

  G_OBJECT_CLASS (ranvik_pipeline_monitor_parent_class)->dispose (object);
}

static void
ranvik_pipeline_monitor_finalize (GObject *object)
{
  // Clears the weak ref set up in init; dispose has already emptied it.
  g_weak_ref_clear (&_priv (RANVIK_PIPELINE_MONITOR (object))->bus);
  G_OBJECT_CLASS (ranvik_pipeline_monitor_parent_class)->finalize (object);
}

static void
ranvik_pipeline_monitor_class_init (RanvikPipelineMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->set_property = ranvik_pipeline_monitor_set_property;
  gobject_class->get_property = ranvik_pipeline_monitor_get_property;
  gobject_class->dispose = ranvik_pipeline_monitor_dispose;
  gobject_class->finalize = ranvik_pipeline_monitor_finalize;

  // "verbosity" is declared by the parent class. Overriding it routes writes through set_property
  // here so that they also reach child monitors and the notify watch.
  g_object_class_override_property (gobject_class, PROP_VERBOSITY, "verbosity");
}

static void
ranvik_pipeline_monitor_init (RanvikPipelineMonitor *monitor)
{
  auto *priv = _priv (monitor);
  priv->print_position = TRUE;
  g_weak_ref_init (&priv->bus, nullptr);
}

/**
 * ranvik_pipeline_monitor_new_full: (skip)
 * @pipeline: the pipeline to watch
 * @runner: the runner to report to
 * @parent: (nullable): the monitor of the pipeline creating this one
 * @scenario_name: (nullable): the scenario to run on it
 * @actions: (nullable) (element-type GstStructure): actions to run on it
 * @is_sub_pipeline: whether the pipeline was created by a scenario
 *
 * Returns: (transfer full) (nullable): the monitor of @pipeline.
 */
RanvikPipelineMonitor *
ranvik_pipeline_monitor_new_full (GstPipeline *pipeline, RanvikRunner *runner,
    RanvikMonitor *parent, const gchar *scenario_name, GList *actions, gboolean is_sub_pipeline)
{
  g_return_val_if_fail (GST_IS_PIPELINE (pipeline), nullptr);
  g_return_val_if_fail (runner != nullptr, nullptr);

  // ref_sink takes the floating reference, so the caller receives a full one. The pipeline is
  // passed as both "object" and "pipeline".
  auto *monitor = RANVIK_PIPELINE_MONITOR (gst_object_ref_sink (g_object_new (
      RANVIK_TYPE_PIPELINE_MONITOR, "object", pipeline, RANVIK_REPORTER_RUNNER_PROPERTY, runner,
      "ranvik-parent", parent, "pipeline", pipeline, nullptr)));

  // The scenario is created before the bus handler is connected.
  _create_scenario (monitor, scenario_name, actions, is_sub_pipeline);

  auto *priv = _priv (monitor);
  if (auto bus = GRef<GstBus>::adopt (gst_element_get_bus (GST_ELEMENT (pipeline)))) {
    // Without sync emission the bus emits no "sync-message" signals; dispose turns it back off
    // when it disconnects.
    gst_bus_enable_sync_message_emission (bus.get ());
    priv->sync_message_id = g_signal_connect (bus.get (), "sync-message",
        G_CALLBACK (_bus_handler), monitor);
    g_weak_ref_set (&priv->bus, bus.get ());
  }

  // Adds the deep-notify watch right away if the verbosity set at construction already asks for
  // property changes.
  _update_deep_notify_watch (monitor);

  const gchar *type_name = G_OBJECT_TYPE_NAME (pipeline);
  // Compares the runtime type name, so only these two exact class names set the playbin flags;
  // subclasses do not.
  if (!g_strcmp0 (type_name, "GstPlayBin"))
    monitor->is_playbin = TRUE;
  else if (!g_strcmp0 (type_name, "GstPlayBin3"))
    monitor->is_playbin3 = TRUE;

  return monitor;
}

/**
 * ranvik_pipeline_monitor_new:
 * @pipeline: the pipeline to watch
 * @runner: the runner to report to
 * @parent: (nullable): a parent monitor
 *
 * Builds the monitor tree of @pipeline and, when the environment or a test
 * file asks for one, its scenario.
 *
 * Returns: (transfer full) (nullable): the monitor of @pipeline.
 */
RanvikPipelineMonitor *
ranvik_pipeline_monitor_new (GstPipeline *pipeline, RanvikRunner *runner, RanvikMonitor *parent)
{
  return ranvik_pipeline_monitor_new_full (pipeline, runner, parent, nullptr, nullptr, FALSE);
}

RanvikPipelineMonitor *
_ranvik_monitor_get_pipeline_monitor (RanvikMonitor *monitor)
{
  // Follows parent links to the root monitor. The result is NULL when @monitor is NULL or the root
  // is not a pipeline monitor.
  while (monitor && monitor->parent)
    monitor = monitor->parent;
  return monitor && RANVIK_IS_PIPELINE_MONITOR (monitor) ? RANVIK_PIPELINE_MONITOR (monitor)
                                                         : nullptr;
}
