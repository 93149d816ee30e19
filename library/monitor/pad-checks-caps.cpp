/* ranvik: the pad monitor's query and caps checks. */
#include "pad-checks-private.h"

using ranvik::GRef;
using ranvik::Locker;

#define GST_CAT_DEFAULT ranvik_pad_checks_debug

/* Caps                                                                    */

static bool
_structure_is_video (const GstStructure *structure)
{
  // A name starting with video/ counts as video, except video/quicktime, which names a container
  // and so counts as neither video nor audio here.
  const gchar *name = gst_structure_get_name (structure);
  return g_str_has_prefix (name, "video/") && strcmp (name, "video/quicktime") != 0;
}

static bool
_structure_is_audio (const GstStructure *structure)
{
  return g_str_has_prefix (gst_structure_get_name (structure), "audio/");
}

// The fields copied across a transforming element: into the other pads' pending fields on caps,
// and from a caps query filter into the output-side filter. They are also the fields whose
// proxying is checked, except that pixel-aspect-ratio is optional there.
static const gchar *const kVideoFields[] = { "width", "height", "framerate", "pixel-aspect-ratio" };
static const gchar *const kAudioFields[] = { "rate", "channels" };

// Reports a mandatory field that is absent, or a present field whose GType is none of @types. For
// example, a string width gives "wrong type gchararray … Expected: gint / GstIntRange". An absent
// optional field is only logged.
static void
_check_field_type (RanvikPadMonitor *monitor, const GstStructure *structure, bool mandatory,
    const gchar *field, std::initializer_list<GType> types)
{
  const GValue *value = gst_structure_get_value (structure, field);

  if (!value) {
    if (mandatory) {
      g_autofree gchar *text = gst_structure_to_string (structure);
      REPORT (monitor, issues::kMissingField, "Field '%s' is missing from structure: %s", field,
          text);
    } else {
      GST_DEBUG_OBJECT (_pad (monitor), "Field %s is missing but is not mandatory", field);
    }
    return;
  }

  // Only exact GType equality counts, so a subtype of an allowed type is still reported.
  GType actual = G_VALUE_TYPE (value);
  for (GType type : types)
    if (actual == type)
      return;

  // Joins the allowed type names with " / " for the report text.
  GString *expected = g_string_new (nullptr);
  for (GType type : types) {
    if (expected->len)
      g_string_append (expected, " / ");
    g_string_append (expected, g_type_name (type));
  }
  g_autofree gchar *text = gst_structure_to_string (structure);
  REPORT (monitor, issues::kFieldBadType,
      "Field '%s' has wrong type %s in structure '%s'. Expected: %s", field,
      g_type_name (actual), text, expected->str);
  g_string_free (expected, TRUE);
}

void
_check_caps_complete (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // Every structure is checked, but only raw video and raw audio have required fields; any other
  // media type passes unchecked.
  for (guint i = 0; i < gst_caps_get_size (caps); i++) {
    const GstStructure *structure = gst_caps_get_structure (caps, i);

    if (gst_structure_has_name (structure, "video/x-raw")) {
      _check_field_type (monitor, structure, true, "width", { G_TYPE_INT, GST_TYPE_INT_RANGE });
      _check_field_type (monitor, structure, true, "height", { G_TYPE_INT, GST_TYPE_INT_RANGE });
      _check_field_type (monitor, structure, true, "framerate",
          { GST_TYPE_FRACTION, GST_TYPE_FRACTION_RANGE });
      _check_field_type (monitor, structure, false, "pixel-aspect-ratio",
          { GST_TYPE_FRACTION, GST_TYPE_FRACTION_RANGE });
      _check_field_type (monitor, structure, true, "format", { G_TYPE_STRING, GST_TYPE_LIST });
    } else if (gst_structure_has_name (structure, "audio/x-raw")) {
      _check_field_type (monitor, structure, true, "format", { G_TYPE_STRING, GST_TYPE_LIST });
      _check_field_type (monitor, structure, true, "layout", { G_TYPE_STRING, GST_TYPE_LIST });
      _check_field_type (monitor, structure, true, "rate",
          { G_TYPE_INT, GST_TYPE_LIST, GST_TYPE_INT_RANGE });
      _check_field_type (monitor, structure, true, "channels",
          { G_TYPE_INT, GST_TYPE_LIST, GST_TYPE_INT_RANGE });
      // gst_structure_get_int fails on a list or range, so channel-mask is required only for a
      // fixed channel count of 3 or more. For example, channels=2 needs none, while channels=6
      // needs a bitmask or a list.
      gint channels;
      if (gst_structure_get_int (structure, "channels", &channels) && channels >= 3)
        _check_field_type (monitor, structure, true, "channel-mask",
            { GST_TYPE_BITMASK, GST_TYPE_LIST });
    }
  }
}

/* The fields a transforming element received on its input must be on its
 * next output caps. */
void
_check_pending_fields (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // A NULL or emptied structure means no expectation is pending, so nothing is checked or cleared.
  GstStructure *pending = monitor->pending_setcaps_fields;
  if (!pending || gst_structure_n_fields (pending) == 0)
    return;

  // Only the first caps structure is compared against the pending fields. Empty caps compare
  // nothing, yet the pending fields are still dropped below.
  if (gst_caps_get_size (caps) > 0) {
    const GstStructure *structure = gst_caps_get_structure (caps, 0);
    for (gint i = 0; i < gst_structure_n_fields (pending); i++) {
      const gchar *field = gst_structure_nth_field_name (pending, i);
      const GValue *expected = gst_structure_get_value (pending, field);
      const GValue *value = gst_structure_get_value (structure, field);

      if (!value) {
        g_autofree gchar *caps_text = gst_caps_to_string (caps);
        REPORT (monitor, issues::kExpectedFieldNotFound,
            "Field %s is missing from setcaps caps '%s'", field, caps_text);
      } else if (gst_value_compare (value, expected) != GST_VALUE_EQUAL) {
        g_autofree gchar *caps_text = gst_caps_to_string (caps);
        g_autofree gchar *pending_text = gst_structure_to_string (pending);
        REPORT (monitor, issues::kFieldUnexpectedValue,
            "Field %s from setcaps caps '%s' is different from expected value in caps '%s'",
            field, caps_text, pending_text);
      }
    }
  }

  /* Only the next caps are compared. */
  gst_structure_remove_all_fields (pending);
}

// Copies the known video or audio fields of the first caps structure into each other pad monitor's
// pending fields, taking that monitor's lock, so that its next caps are checked by
// _check_pending_fields. For example, video/x-raw width=640 height=480 framerate=30/1 makes the
// other pads expect those three values. A field absent here keeps any value an earlier call left.
void
_propagate_pending_fields (RanvikPadMonitor *monitor, GstCaps *caps)
{
  if (gst_caps_get_size (caps) == 0)
    return;

  const GstStructure *structure = gst_caps_get_structure (caps, 0);
  const gchar *const *fields;
  gsize n_fields;
  // Neither video nor audio, for example a container or video/quicktime: nothing is expected on
  // the output.
  if (_structure_is_video (structure)) {
    fields = kVideoFields;
    n_fields = G_N_ELEMENTS (kVideoFields);
  } else if (_structure_is_audio (structure)) {
    fields = kAudioFields;
    n_fields = G_N_ELEMENTS (kAudioFields);
  } else {
    return;
  }

  _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    Locker locker (&_base (other)->mutex);
    /* Gone only once the monitor is being disposed. */
    if (!other->pending_setcaps_fields)
      return;
    for (gsize i = 0; i < n_fields; i++) {
      if (const GValue *value = gst_structure_get_value (structure, fields[i]))
        gst_structure_set_value (other->pending_setcaps_fields, fields[i], value);
      else
        GST_DEBUG_OBJECT (_pad (monitor), "Not adding pending field %s as it isn't present "
            "on structure %" GST_PTR_FORMAT, fields[i], structure);
    }
  });
}

/* The input caps were refused: nothing is expected on the output. */
void
_clear_other_pending_fields (RanvikPadMonitor *monitor)
{
  // The structure is emptied rather than freed, because the propagation path treats a NULL
  // structure as a monitor being disposed.
  _foreach_other_monitor (monitor, [&] (GstPad *, RanvikPadMonitor *other) {
    Locker locker (&_base (other)->mutex);
    if (other->pending_setcaps_fields)
      gst_structure_remove_all_fields (other->pending_setcaps_fields);
  });
}

void
_update_caps_info (RanvikPadMonitor *monitor, GstCaps *caps)
{
  // last_caps is replaced before the fixed test, so even unfixed caps are recorded there.
  gst_caps_replace (&monitor->last_caps, caps);

  // Unfixed caps log a critical warning and leave the audio, video and raw flags as they were.
  if (!gst_caps_is_fixed (caps)) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "gst_caps_is_fixed (caps)");
    return;
  }

  // Fixed caps have exactly one structure, so structure 0 always exists here. Unlike
  // _structure_is_video, a video/quicktime name sets caps_is_video.
  const gchar *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  monitor->caps_is_audio = g_str_has_prefix (name, "audio/");
  monitor->caps_is_video = g_str_has_prefix (name, "video/");
  monitor->caps_is_raw = g_str_has_prefix (name, "audio/x-raw")
      || g_str_has_prefix (name, "video/x-raw");
}

/* Whether @s1 (the pad's) has a value of @field that @s2 (downstream's)
 * accepts. */
static bool
_structures_field_is_contained (const GstStructure *s1, const GstStructure *s2, bool mandatory,
    const gchar *field)
{
  // A field that downstream does not constrain is always accepted.
  const GValue *v2 = gst_structure_get_value (s2, field);
  if (!v2)
    return true;

  // The pad lacking the field is acceptable only when the field is optional, as pixel-aspect-ratio
  // is.
  const GValue *v1 = gst_structure_get_value (s1, field);
  if (!v1)
    return !mandatory;

  // A list or range on the pad's side is not judged; only a fixed value is checked for
  // containment.
  if (!gst_value_is_fixed (v1))
    return true;

  if (gst_value_compare (v1, v2) == GST_VALUE_EQUAL)
    return true;

  // A list or array downstream accepts the value if any element compares equal to it.
  if (GST_VALUE_HOLDS_LIST (v2)) {
    for (guint i = 0; i < gst_value_list_get_size (v2); i++)
      if (gst_value_compare (gst_value_list_get_value (v2, i), v1) == GST_VALUE_EQUAL)
        return true;
  }

  if (GST_VALUE_HOLDS_ARRAY (v2)) {
    for (guint i = 0; i < gst_value_array_get_size (v2); i++)
      if (gst_value_compare (gst_value_array_get_value (v2, i), v1) == GST_VALUE_EQUAL)
        return true;
  }

  // Int ranges are inclusive at both ends. For example, width 640 lies in [1, 4096] and is
  // accepted.
  if (GST_VALUE_HOLDS_INT_RANGE (v2) && G_VALUE_HOLDS_INT (v1)) {
    gint value = g_value_get_int (v1);
    if (value >= gst_value_get_int_range_min (v2) && value <= gst_value_get_int_range_max (v2))
      return true;
  }

  // Fraction ranges are inclusive too. For example, 30/1 compares GREATER_THAN a 25/1 maximum and
  // falls through to false.
  if (GST_VALUE_HOLDS_FRACTION_RANGE (v2) && GST_VALUE_HOLDS_FRACTION (v1)) {
    const GValue *min = gst_value_get_fraction_range_min (v2);
    const GValue *max = gst_value_get_fraction_range_max (v2);
    if (gst_value_compare (v1, min) != GST_VALUE_LESS_THAN
        && gst_value_compare (v1, max) != GST_VALUE_GREATER_THAN)
      return true;
  }

  // Any other pairing, such as a fixed int against a fraction range, counts as not contained.
  return false;
}

/* Sink pad of a transforming element: what it accepts (@result) must carry
 * the frame size and rate, or sample rate and channels, that downstream
 * accepts. Own lock held; queries downstream. */
static void
_check_caps_fields_proxied (RanvikPadMonitor *monitor, GstCaps *filter, GstCaps *result)
{
  /* The filter, carried over to the output side: the other pads' templates
   * with the filter's basic fields. */
  GRef<GstCaps> transformed;
  // For each template structure of each other pad and each filter structure, a copy of the
  // template structure receives the filter's basic fields. For example, a template video/x-raw
  // with a format list and a filter with width=640 give video/x-raw with that format list and
  // width=640.
  if (filter) {
    transformed = GRef<GstCaps>::adopt (gst_caps_new_empty ());
    _foreach_other_pad (monitor, [&] (GstPad *other) {
      g_autoptr (GstCaps) templ = gst_pad_get_pad_template_caps (other);
      GstCaps *built = gst_caps_new_empty ();
      for (guint i = 0; i < gst_caps_get_size (templ); i++) {
        const GstStructure *p = gst_caps_get_structure (templ, i);
        for (guint j = 0; j < gst_caps_get_size (filter); j++) {
          const GstStructure *f = gst_caps_get_structure (filter, j);
          GstStructure *copy = gst_structure_copy (p);
          const gchar *const *fields = nullptr;
          gsize n_fields = 0;
          if (_structure_is_video (f)) {
            fields = kVideoFields;
            n_fields = G_N_ELEMENTS (kVideoFields);
          } else if (_structure_is_audio (p)) {
            fields = kAudioFields;
            n_fields = G_N_ELEMENTS (kAudioFields);
          }
          for (gsize k = 0; k < n_fields; k++)
            if (const GValue *value = gst_structure_get_value (f, fields[k]))
              gst_structure_set_value (copy, fields[k], value);
          gst_caps_append_structure (built, copy);
        }
      }
      // An empty template or filter builds nothing, and the empty caps are freed. Otherwise
      // gst_caps_append takes ownership of built.
      if (gst_caps_is_empty (built))
        gst_caps_unref (built);
      else
        gst_caps_append (transformed.get (), built);
    });
  }

  /* What downstream accepts. */
  GstCaps *downstream = gst_caps_new_empty ();
  // gst_caps_merge takes ownership of both caps and returns the merged caps, hence the
  // reassignment. downstream is unreffed at the end.
  _foreach_other_pad (monitor, [&] (GstPad *other) {
    GstCaps *peer_caps = gst_pad_peer_query_caps (other, transformed.get ());
    downstream = gst_caps_merge (downstream, peer_caps);
  });

  GST_LOG_OBJECT (_pad (monitor), "Result %" GST_PTR_FORMAT " of filter %" GST_PTR_FORMAT
      ", downstream accepts %" GST_PTR_FORMAT, result, transformed.get (), downstream);

  // Each video or audio structure downstream accepts needs some result structure of the same kind
  // that carries all its checked fields. Structures of any other kind are skipped.
  for (guint i = 0; i < gst_caps_get_size (downstream); i++) {
    const GstStructure *d = gst_caps_get_structure (downstream, i);
    bool video = _structure_is_video (d);
    if (!video && !_structure_is_audio (d))
      continue;

    bool same_kind = false;
    bool proxied = false;
    // The search stops at the first result structure that proxies the fields.
    for (guint j = 0; j < gst_caps_get_size (result) && !proxied; j++) {
      const GstStructure *r = gst_caps_get_structure (result, j);
      if (video ? !_structure_is_video (r) : !_structure_is_audio (r))
        continue;
      same_kind = true;
      if (video)
        proxied = _structures_field_is_contained (r, d, true, "width")
            && _structures_field_is_contained (r, d, true, "height")
            && _structures_field_is_contained (r, d, true, "framerate")
            && _structures_field_is_contained (r, d, false, "pixel-aspect-ratio");
      else
        proxied = _structures_field_is_contained (r, d, true, "rate")
            && _structures_field_is_contained (r, d, true, "channels");
    }

    // A result with no structure of that kind at all is not reported; only a same-kind structure
    // lacking the fields is.
    if (same_kind && !proxied) {
      g_autofree gchar *d_text = gst_structure_to_string (d);
      g_autofree gchar *r_text = gst_caps_to_string (result);
      REPORT (monitor, issues::kNotProxyingFields,
          "Peer pad structure '%s' has no similar version on pad's caps '%s'", d_text, r_text);
    }
  }

  gst_caps_unref (downstream);
}

void
ranvik_pad_monitor_check_caps_query (RanvikPadMonitor *monitor, GstCaps *filter,
    GstCaps *result)
{
  // Only the sink pads of transforming elements with an answered query are checked.
  if (!result || !GST_PAD_IS_SINK (_pad (monitor)) || !_is_transforming (monitor))
    return;
  _check_caps_fields_proxied (monitor, filter, result);
}

/* ---------------------------------------------------------------------- */
