/* ranvik: the "seek" and "check-position" actions. A seek completes when the
 * scenario's bus handling sees every sink settle on its segment, which is why
 * it leaves a record of itself in the scenario's pending seeks. */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#define GST_CAT_DEFAULT ranvik_scenario_debug

using ranvik::GRef;
using ranvik::Locker;

#define ISSUE(id) RANVIK_ISSUE_ID (id)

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
  if (gst_element_send_event (pipeline, GST_EVENT_CAST (gst_event_ref (seek.get ())))) {
    priv->seek_flags = flags;
    priv->seek_format = format;
    return RANVIK_EXECUTE_ACTION_ASYNC;
  }

  if (format == GST_FORMAT_TIME) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("event::seek-not-handled"),
        "Could not execute seek: '(position %" GST_TIME_FORMAT "), %s (num %u, missing repeat: "
        "%i), seeking to: %" GST_TIME_FORMAT " stop: %" GST_TIME_FORMAT " Rate %lf' on %"
        GST_PTR_FORMAT, GST_TIME_ARGS (action->playback_time), action->name,
        action->action_number, action->repeat, GST_TIME_ARGS (start), GST_TIME_ARGS (stop),
        rate, pipeline);
  } else {
    GEnumValue *format_value = g_enum_get_value (
        static_cast<GEnumClass *> (g_type_class_peek (GST_TYPE_FORMAT)), format);
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("event::seek-not-handled"),
        "Could not execute seek in format %s '(position %" GST_TIME_FORMAT "), %s (num %u, "
        "missing repeat: %i), seeking to: %" G_GINT64_FORMAT " stop: %" G_GINT64_FORMAT
        " Rate %lf'", format_value ? format_value->value_name : "(unknown)",
        GST_TIME_ARGS (action->playback_time), action->name, action->action_number,
        action->repeat, static_cast<gint64> (start), static_cast<gint64> (stop), rate);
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
