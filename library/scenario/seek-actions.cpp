/* ranvik: the "seek" and "check-position" actions. A seek completes when the
 * scenario's bus handling sees every sink settle on its segment, which is why
 * it leaves a record of itself in the scenario's pending seeks. */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <algorithm>
#include <string>
#include <vector>

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

#define ISSUE(id) RANVIK_ISSUE_ID (id)

/* Returns: (transfer full) (nullable): the element upstream of @sink_pad,
 * looking through ghost pads in both directions. */
static GstElement *
_upstream_element (GstPad *sink_pad)
{
  GstPad *pad = gst_pad_get_peer (sink_pad);
  /* Bins nest only so deep; the bound guards against a loop of pads. */
  for (int depth = 0; pad && depth < 32; depth++) {
    GstPad *next = nullptr;
    if (GST_IS_GHOST_PAD (pad)) {
      next = gst_ghost_pad_get_target (GST_GHOST_PAD (pad));
    } else if (GST_IS_PROXY_PAD (pad)) {
      /* The inside of a bin's sink ghost pad: go on from the ghost pad's
       * peer, outside the bin. */
      GRef<GstProxyPad> ghost = GRef<GstProxyPad>::adopt (gst_proxy_pad_get_internal (
          GST_PROXY_PAD (pad)));
      next = ghost ? gst_pad_get_peer (GST_PAD (ghost.get ())) : nullptr;
    } else {
      GstElement *element = gst_pad_get_parent_element (pad);
      gst_object_unref (pad);
      return element;
    }
    gst_object_unref (pad);
    pad = next;
  }
  gst_clear_object (&pad);
  return nullptr;
}

/* Every non-bin element of @pipeline, with a reference each. */
static std::vector<GRef<GstElement>>
_all_elements (GstElement *pipeline)
{
  std::vector<GRef<GstElement>> elements;
  if (!GST_IS_BIN (pipeline))
    return elements;
  ranvik::foreach_item (gst_bin_iterate_recurse (GST_BIN (pipeline)), [&] (gpointer object) {
    if (!GST_IS_BIN (object))
      elements.push_back (GRef<GstElement>::ref (GST_ELEMENT (object)));
  }, [&] { elements.clear (); });
  return elements;
}

/* Whether an element upstream of @element (through any of its sink pads)
 * is one of @marked. */
template <typename Marked>
static bool
_has_marked_upstream (GstElement *element, Marked is_marked)
{
  std::vector<GRef<GstElement>> todo = { GRef<GstElement>::ref (element) }, seen;
  bool found = false;
  while (!todo.empty () && !found && seen.size () < 256) {
    GRef<GstElement> current = std::move (todo.back ());
    todo.pop_back ();
    seen.push_back (current);
    ranvik::foreach_item (gst_element_iterate_sink_pads (current.get ()), [&] (gpointer pad) {
      GRef<GstElement> up = GRef<GstElement>::adopt (_upstream_element (GST_PAD (pad)));
      if (!up)
        return true;
      if (is_marked (up.get ())) {
        found = true;
        return false;
      }
      for (const auto &s : seen)
        if (s.get () == up.get ())
          return true;
      todo.push_back (std::move (up));
      return true;
    });
  }
  return found;
}

static std::string
_element_names (const std::vector<GstElement *> &elements)
{
  std::string names;
  for (GstElement *element : elements) {
    g_autofree gchar *name = gst_object_get_name (GST_OBJECT (element));
    GstElementFactory *factory = gst_element_get_factory (element);
    names += (names.empty () ? "" : ", ") + std::string (name ? name : "(unnamed)");
    if (factory)
      names += std::string (" (") + GST_OBJECT_NAME (factory) + ")";
  }
  return names;
}

/* Follows one seek upstream: probes on the source pads of every element
 * note which elements the seek reached. Where a refused seek stopped (an
 * element it reached, with nothing upstream of it reached) is the element
 * that refused it. The probes live only while the seek is sent. */
class SeekTrail {
public:
  SeekTrail (GstElement *pipeline, guint32 seqnum) : seqnum_ (seqnum)
  {
    g_mutex_init (&lock_);
    for (auto &element : _all_elements (pipeline))
      ranvik::foreach_item (gst_element_iterate_src_pads (element.get ()), [&] (gpointer pad) {
        gulong id = gst_pad_add_probe (GST_PAD (pad), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
            _probe, this, nullptr);
        if (id)
          probes_.emplace_back (GRef<GstPad>::ref (GST_PAD (pad)), id);
      });
  }
  ~SeekTrail ()
  {
    remove_probes ();
    g_mutex_clear (&lock_);
  }

  void
  remove_probes ()
  {
    for (auto &[pad, id] : probes_)
      gst_pad_remove_probe (pad.get (), id);
    probes_.clear ();
  }

  /* The elements where the seek went no further, upstream first. */
  std::string
  stop_points ()
  {
    remove_probes ();
    std::vector<GstElement *> reached;
    {
      Locker locker (&lock_);
      for (auto &e : reached_)
        reached.push_back (e.get ());
    }
    auto is_reached = [&] (GstElement *e) {
      return std::find (reached.begin (), reached.end (), e) != reached.end ();
    };
    std::vector<GstElement *> stops;
    for (GstElement *e : reached)
      if (!_has_marked_upstream (e, is_reached))
        stops.push_back (e);
    return _element_names (stops);
  }

private:
  /* Runs in whatever thread sends the seek upstream. */
  static GstPadProbeReturn
  _probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<SeekTrail *> (data);
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) != GST_EVENT_SEEK || gst_event_get_seqnum (event) != self->seqnum_)
      return GST_PAD_PROBE_OK;
    GstElement *element = gst_pad_get_parent_element (pad);
    if (!element)
      return GST_PAD_PROBE_OK;
    Locker locker (&self->lock_);
    bool known = false;
    for (auto &e : self->reached_)
      known |= e.get () == element;
    if (!known)
      self->reached_.push_back (GRef<GstElement>::ref (element));
    gst_object_unref (element);
    return GST_PAD_PROBE_OK;
  }

  guint32 seqnum_;
  GMutex lock_;
  std::vector<std::pair<GRef<GstPad>, gulong>> probes_;
  std::vector<GRef<GstElement>> reached_; /* under lock_ */
};

/* The elements of @pipeline whose source pads answer a seeking query in
 * @format with "not seekable", without those that only pass on the answer
 * of another such element upstream of them: the ones a refused seek can be
 * put down to. Runs on the main context, after the refusal. */
static std::string
_elements_that_cannot_seek (GstElement *pipeline, GstFormat format)
{
  std::vector<GstElement *> refusing;
  const auto elements = _all_elements (pipeline);
  for (const auto &element : elements) {
    bool refuses = false;
    ranvik::foreach_item (gst_element_iterate_src_pads (element.get ()), [&] (gpointer pad) {
      GRef<GstQuery> query = GRef<GstQuery>::adopt (gst_query_new_seeking (format));
      if (!gst_pad_query (GST_PAD (pad), query.get ()))
        return true;
      GstFormat answered;
      gboolean seekable = TRUE;
      gst_query_parse_seeking (query.get (), &answered, &seekable, nullptr, nullptr);
      refuses = answered == format && !seekable;
      return !refuses;
    }, [&] { refuses = false; });
    if (refuses)
      refusing.push_back (element.get ());
  }
  auto is_refusing = [&] (GstElement *e) {
    return std::find (refusing.begin (), refusing.end (), e) != refusing.end ();
  };
  std::vector<GstElement *> deciding;
  for (GstElement *e : refusing)
    if (!_has_marked_upstream (e, is_refusing))
      deciding.push_back (e);
  return _element_names (deciding);
}

/* What the report of a refused seek says about who refused it. */
static std::string
_seek_refusal_details (GstElement *pipeline, GstFormat format, SeekTrail &trail)
{
  std::string details;
  const std::string stops = trail.stop_points ();
  if (!stops.empty ())
    details += "; the seek was refused upstream by: " + stops;
  const std::string unseekable = _elements_that_cannot_seek (pipeline, format);
  if (!unseekable.empty ())
    details += std::string ("; elements that cannot seek in ") + gst_format_get_name (format)
        + " format: " + unseekable;
  return details;
}

/* Reads an enum field the way ranvik_utils_enum_from_str() does, but leaves
 * @value alone when the text names no value instead of stopping the run. */
static void
_read_enum_field (GstStructure *structure, const gchar *field, GType type, guint *value)
{
  const gchar *text = gst_structure_get_string (structure, field);
  if (!text)
    return;

  GValue probe = G_VALUE_INIT;
  g_value_init (&probe, type);
  const bool parses = gst_value_deserialize (&probe, text);
  g_value_unset (&probe);
  if (!parses) {
    GST_WARNING ("Ignoring %s '%s': not a %s", field, text, g_type_name (type));
    return;
  }
  ranvik_utils_enum_from_str (type, text, value);
}

RanvikActionReturn
_execute_seek (RanvikScenario *scenario, RanvikAction *action)
{
  gdouble rate = 1.0;
  guint format = GST_FORMAT_TIME;
  guint start_type = GST_SEEK_TYPE_SET, stop_type = GST_SEEK_TYPE_SET;
  GstClockTime start, stop = GST_CLOCK_TIME_NONE;
  guint flags = 0;

  if (!ranvik_action_get_clocktime (scenario, action, "start", &start))
    return RANVIK_EXECUTE_ACTION_ERROR;

  gst_structure_get_double (action->structure, "rate", &rate);
  _read_enum_field (action->structure, "format", GST_TYPE_FORMAT, &format);
  _read_enum_field (action->structure, "start_type", GST_TYPE_SEEK_TYPE, &start_type);
  _read_enum_field (action->structure, "stop_type", GST_TYPE_SEEK_TYPE, &stop_type);

  if (const gchar *flags_text = gst_structure_get_string (action->structure, "flags"))
    flags = ranvik_utils_flags_from_str (GST_TYPE_SEEK_FLAGS, flags_text);

  if (!ranvik_action_get_clocktime (scenario, action, "stop", &stop))
    stop = GST_CLOCK_TIME_NONE;

  return ranvik_scenario_execute_seek (scenario, action, rate, static_cast<GstFormat> (format),
      static_cast<GstSeekFlags> (flags), static_cast<GstSeekType> (start_type), start,
      static_cast<GstSeekType> (stop_type), stop);
}

/**
 * ranvik_scenario_execute_seek:
 * @scenario: the scenario running @action
 * @action: the action the seek is sent for
 * @rate: playback rate
 * @format: format of @start and @stop
 * @flags: seek flags
 * @start_type: how @start applies
 * @start: start position
 * @stop_type: how @stop applies
 * @stop: stop position
 *
 * Sends a seek to the pipeline on behalf of @action. When the pipeline
 * accepts it, @action completes once the sinks have received the seek's
 * segment (or, for a flushing seek, once the pipeline has settled again).
 *
 * Returns: %RANVIK_EXECUTE_ACTION_ASYNC when the pipeline accepted the seek,
 * %RANVIK_EXECUTE_ACTION_ERROR_REPORTED otherwise.
 */
RanvikActionReturn
ranvik_scenario_execute_seek (RanvikScenario *scenario, RanvikAction *action, gdouble rate,
    GstFormat format, GstSeekFlags flags, GstSeekType start_type, GstClockTime start,
    GstSeekType stop_type, GstClockTime stop)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (RANVIK_IS_ACTION (action), RANVIK_EXECUTE_ACTION_ERROR);
  RanvikScenarioPrivate *priv = scenario->priv;

  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  GRef<GstEvent> seek = GRef<GstEvent>::adopt (gst_event_new_seek (rate, format, flags,
          start_type, static_cast<gint64> (start), stop_type, static_cast<gint64> (stop)));

  if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Trying to seek in format %d, but not support yet!",
        format);
  }

  RanvikSeekInformation *info = _ranvik_seek_information_new (rate, format, flags, start_type,
      static_cast<gint64> (start), stop_type, static_cast<gint64> (stop),
      gst_event_get_seqnum (seek.get ()), action);

  /* Recorded before sending: a flushing seek can bring the new segment to
   * the sinks while the event is still being sent. */
  {
    Locker locker (&priv->lock);
    priv->seeks = g_list_append (priv->seeks, info);
  }

  /* The lock is not held here: the seek makes the pipeline post messages and
   * push segments whose handlers take it. */
  SeekTrail trail (pipeline, gst_event_get_seqnum (seek.get ()));
  if (gst_element_send_event (pipeline, GST_EVENT_CAST (gst_event_ref (seek.get ())))) {
    trail.remove_probes ();
    priv->seek_flags = flags;
    priv->seek_format = format;
    return RANVIK_EXECUTE_ACTION_ASYNC;
  }

  const std::string refusing = _seek_refusal_details (pipeline, format, trail);
  if (format == GST_FORMAT_TIME) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("event::seek-not-handled"),
        "Could not execute seek: '(position %" GST_TIME_FORMAT "), %s (num %u, missing repeat: "
        "%i), seeking to: %" GST_TIME_FORMAT " stop: %" GST_TIME_FORMAT " Rate %lf' on %"
        GST_PTR_FORMAT "%s", GST_TIME_ARGS (action->playback_time), action->name,
        action->action_number, action->repeat, GST_TIME_ARGS (start), GST_TIME_ARGS (stop),
        rate, pipeline, refusing.c_str ());
  } else {
    GEnumValue *format_value = g_enum_get_value (
        static_cast<GEnumClass *> (g_type_class_peek (GST_TYPE_FORMAT)), format);
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("event::seek-not-handled"),
        "Could not execute seek in format %s '(position %" GST_TIME_FORMAT "), %s (num %u, "
        "missing repeat: %i), seeking to: %" G_GINT64_FORMAT " stop: %" G_GINT64_FORMAT
        " Rate %lf'%s", format_value ? format_value->value_name : "(unknown)",
        GST_TIME_ARGS (action->playback_time), action->name, action->action_number,
        action->repeat, static_cast<gint64> (start), static_cast<gint64> (stop), rate,
        refusing.c_str ());
  }

  /* A refused seek leaves nothing behind: no segment will ever match it. */
  bool removed = false;
  {
    Locker locker (&priv->lock);
    GList *link = g_list_find (priv->seeks, info);
    if (link) {
      priv->seeks = g_list_delete_link (priv->seeks, link);
      removed = true;
    }
  }
  if (removed)
    _ranvik_seek_information_free (info);
  return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
}

RanvikActionReturn
_execute_check_position (RanvikScenario *scenario, RanvikAction *action)
{
  GstClockTime expected;
  if (!ranvik_action_get_clocktime (scenario, action, "expected-position", &expected)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Could not retrieve expected position in: %"
        GST_PTR_FORMAT, action->structure);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  GstClockTime position = GST_CLOCK_TIME_NONE;
  if (!_get_position (scenario, nullptr, &position)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Could not get pipeline position");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  if (position == expected)
    return RANVIK_EXECUTE_ACTION_OK;

  ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
      "Pipeline position doesn't match expectations got %" GST_TIME_FORMAT " instead of %"
      GST_TIME_FORMAT, GST_TIME_ARGS (position), GST_TIME_ARGS (expected));
  return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
}
