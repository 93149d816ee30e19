/* ranvik: the action types that act on the pipeline's objects without
 * changing its state: setting and checking properties of elements and pads
 * ("set-property", "check-property", "set-properties", "check-properties"),
 * timed control values on properties ("set-timed-value-properties"),
 * emitting signals ("emit-signal"), the framework's debug threshold
 * ("set-debug-threshold") and pipeline graphs ("dot-pipeline"). */
#include "catalogue-private.h"
#include "ranvik-ptr-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"

#include <gst/controller/controller.h>

#include <cstring>

#include <string>
#include <vector>

// Makes the framework's logging macros used in this code write to the scenario debug category.
#define GST_CAT_DEFAULT ranvik_scenario_debug

/* GValueArray is the signal-argument type the action documents. */
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

#define EXECUTION_ERROR RANVIK_ISSUE_ID ("scenario::execution-error")

/* Fields of the multi-property actions that are not property paths. */
static const gchar *const _non_path_fields[] = {
  "__scenario__", "__action__", "__res__", "playback-time", "repeat", nullptr,
};

// Tells whether a field of a multi-property action is bookkeeping rather than a property path.
// @extra adds one more action-specific name to the fixed list, for example "no-value-check" for
// the set and check variants.
static gboolean
_is_non_path_field (const gchar *name, const gchar *extra)
{
  if (extra && g_strcmp0 (name, extra) == 0)
    return TRUE;
  return g_strv_contains (_non_path_fields, name);
}

/* The names of the fields of @structure that name property paths, copied:
 * resolving a path looks elements up through the action's structure, which
 * must not change while its fields are being walked. */
static std::vector<std::string>
_property_path_fields (const GstStructure *structure, const gchar *extra)
{
  // Each kept name is copied into a std::string, so the list does not point into the structure's
  // own storage.
  std::vector<std::string> paths;
  const gint n = gst_structure_n_fields (structure);
  for (gint i = 0; i < n; i++) {
    const gchar *name = gst_structure_nth_field_name (structure, i);
    if (!_is_non_path_field (name, extra))
      paths.emplace_back (name);
  }
  return paths;
}

/* Looks @name up as `_get_target_element` does, leaving whatever
 * `target-element-name` the action carries itself untouched. */
static GstElement *
_get_element_by_name (RanvikScenario *scenario, RanvikAction *action, const gchar *name)
{
  // The action's own `target-element-name`, if any, is copied here and restored afterwards. The
  // shared lookup only reads that field, so the structure is changed just for the call.
  GValue saved = G_VALUE_INIT;
  const GValue *own = gst_structure_get_value (action->structure, "target-element-name");
  if (own)
    gst_value_init_and_copy (&saved, own);

  gst_structure_set (action->structure, "target-element-name", G_TYPE_STRING, name, nullptr);
  GstElement *element = _get_target_element (scenario, action);

  // gst_structure_take_value moves the saved copy back into the structure, so `saved` needs no
  // unset on this branch. When there was no field before, the temporary one is removed so later
  // lookups see the action as it was written.
  if (G_IS_VALUE (&saved))
    gst_structure_take_value (action->structure, "target-element-name", &saved);
  else
    gst_structure_remove_field (action->structure, "target-element-name");
  return element;
}

// Returns a new reference to the first pad of @element whose name matches, or nullptr if none
// does. The caller must unref a pad it gets back.
static GstPad *
_find_pad (GstElement *element, const gchar *name)
{
  GstPad *found = nullptr;
  // The callback takes a reference to the matching pad, and its result turns false once a match
  // has been kept.
  ranvik::foreach_item (gst_element_iterate_pads (element), [&] (gpointer pad) {
    if (g_strcmp0 (GST_OBJECT_NAME (pad), name) == 0)
      found = GST_PAD (gst_object_ref (pad));
    return found == nullptr;
  });
  return found;
}

// Resolves a property path to the object that owns the last property and returns a reference the
// caller must unref; *pspec is borrowed from that object's class. For "vol::volume", the first
// split finds no dot, the names are ["vol","volume"], and the element is "vol". For
// "demux.src_0::caps", the split gives ["demux","src_0::caps"], the element is "demux", the pad is
// "src_0" and the property is caps. Any "::" beyond the second walks object-valued properties, as
// in "e::child::prop".
GObject *
_get_target_object_property (RanvikScenario *scenario, RanvikAction *action,
    const gchar *path, GParamSpec **pspec)
{
  // The split stops at the first dot only, so the pad part keeps any later dots.
  g_auto (GStrv) element_and_rest = g_strsplit (path, ".", 2);
  const gchar *props_part = element_and_rest[1] ? element_and_rest[1] : element_and_rest[0];
  g_auto (GStrv) names = g_strsplit (props_part, "::", -1);

  if (g_strv_length (names) < 2) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Property specification %s is missing a `::propename` part", path);
    return nullptr;
  }

  // With a pad part, names[0] is the pad and the element comes before the dot. Without one,
  // names[0] is the element itself.
  const gchar *element_name = element_and_rest[1] ? element_and_rest[0] : names[0];
  GstElement *element = _get_element_by_name (scenario, action, element_name);
  if (!element) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Target element with given name (%s) not found", element_name);
    return nullptr;
  }

  GObject *object = G_OBJECT (element);
  if (element_and_rest[1]) {
    GstPad *pad = _find_pad (element, names[0]);
    if (!pad) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Could not find pad: %s::%s", element_name, names[0]);
      gst_object_unref (element);
      return nullptr;
    }
    // The element's reference is dropped once the pad holds its own, so only the pad's reference
    // goes back to the caller.
    gst_object_unref (element);
    object = G_OBJECT (pad);
  }

  for (guint i = 1; names[i]; i++) {
    GParamSpec *param = g_object_class_find_property (G_OBJECT_GET_CLASS (object), names[i]);
    if (!param) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Object %" GST_PTR_FORMAT " doesn't have a property call '%s'", object, names[i]);
      g_object_unref (object);
      return nullptr;
    }

    // The last name is the wanted property, and ownership of `object` passes to the caller.
    if (!names[i + 1]) {
      *pspec = param;
      return object;
    }

    if (!g_type_is_a (param->value_type, G_TYPE_OBJECT)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Property: %" GST_PTR_FORMAT "::%s not a GObject, can't use it.", object, names[i]);
      g_object_unref (object);
      return nullptr;
    }

    /* Reading a property that cannot be read would only warn. */
    GObject *child = nullptr;
    // g_object_get returns its own reference to the child, which replaces the parent's reference
    // that is dropped below.
    if (param->flags & G_PARAM_READABLE)
      g_object_get (object, names[i], &child, nullptr);
    if (!child) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Property: %" GST_PTR_FORMAT "::%s is NULL can't get %s.", object, names[i],
          names[i + 1]);
      g_object_unref (object);
      return nullptr;
    }
    g_object_unref (object);
    object = child;
  }

  // Unreachable: the loop either fails or returns at the last name, and at least two names are
  // known to exist.
  g_assert_not_reached ();
  return nullptr;
}

// Compares one readable property of @object with @expected. With @report FALSE, a missing property
// or a mismatch yields a plain ERROR and nothing is reported, so callers can probe quietly. With
// TRUE, each failure is reported and returned as ERROR_REPORTED.
RanvikActionReturn
_check_property (RanvikScenario *scenario, RanvikAction *action, gpointer object,
    const gchar *property, const GValue *expected, gboolean report)
{
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!pspec || !(pspec->flags & G_PARAM_READABLE)) {
    if (!report)
      return RANVIK_EXECUTE_ACTION_ERROR;
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Object %" GST_PTR_FORMAT " doesn't have a property call '%s'", object, property);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  /* Expectations are usually written as text or as plain numbers; they are
   * compared in the property's own type when they convert to it, so that an
   * enumeration checked by its nick or a float by a number compares the
   * values rather than their spellings. */
  GValue wanted = G_VALUE_INIT;
  // `wanted` starts in the property's type. For example, the expected string "linear" for an
  // enumeration property deserializes to that enum value, and the int 1 for a double property
  // transforms to 1.0.
  g_value_init (&wanted, pspec->value_type);
  gboolean converted = TRUE;
  if (G_VALUE_TYPE (expected) == pspec->value_type)
    g_value_copy (expected, &wanted);
  else if (G_VALUE_HOLDS_STRING (expected))
    converted = g_value_get_string (expected)
        && gst_value_deserialize (&wanted, g_value_get_string (expected));
  else
    converted = g_value_type_transformable (G_VALUE_TYPE (expected), pspec->value_type)
        && g_value_transform (expected, &wanted);
  // When neither conversion works, the expectation keeps its own type, and the observed value is
  // then brought over to that type instead.
  if (!converted) {
    g_value_unset (&wanted);
    g_value_init (&wanted, G_VALUE_TYPE (expected));
    g_value_copy (expected, &wanted);
  }

  GValue observed = G_VALUE_INIT;
  g_value_init (&observed, pspec->value_type);
  g_object_get_property (G_OBJECT (object), property, &observed);
  if (!converted && pspec->value_type != G_VALUE_TYPE (expected)) {
    GValue as_expected = G_VALUE_INIT;
    g_value_init (&as_expected, G_VALUE_TYPE (expected));
    if (g_value_type_transformable (pspec->value_type, G_VALUE_TYPE (expected)))
      g_value_transform (&observed, &as_expected);
    g_value_unset (&observed);
    observed = as_expected;
  }

  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_OK;
  // gst_value_compare also answers not-equal when the two values cannot be ordered, so such a pair
  // counts as a mismatch.
  if (gst_value_compare (&wanted, &observed) != GST_VALUE_EQUAL) {
    res = RANVIK_EXECUTE_ACTION_ERROR;
    if (report) {
      g_autofree gchar *wanted_text = gst_value_serialize (&wanted);
      g_autofree gchar *observed_text = gst_value_serialize (&observed);
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "%" GST_PTR_FORMAT "::%s expected value: '(%s)%s' different than observed: "
          "'(%s)%s'", object, property, G_VALUE_TYPE_NAME (&wanted),
          wanted_text ? wanted_text : "(null)", G_VALUE_TYPE_NAME (&observed),
          observed_text ? observed_text : "(null)");
      res = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
  }
  g_value_unset (&wanted);
  g_value_unset (&observed);
  return res;
}

// Serves both "set-property" and "check-property", told apart by the action's structure name. Each
// element that the action's element fields select is set or checked with the same `property-name`
// and `property-value`.
RanvikActionReturn
_execute_set_or_check_property (RanvikScenario *scenario, RanvikAction *action)
{
  const gboolean check = gst_structure_has_name (action->structure, "check-property");

  GList *elements = _find_elements_defined_in_action (scenario, action);
  if (!elements) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "No element found for action: %" GST_PTR_FORMAT, action->structure);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  const gchar *property = gst_structure_get_string (action->structure, "property-name");
  const GValue *value = gst_structure_get_value (action->structure, "property-value");
  if (!property || !value) {
    // The element list is freed before reporting, so no path out of here keeps it.
    _element_list_free (elements);
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "`property-name` (a string) and `property-value` are needed: %" GST_PTR_FORMAT,
        action->structure);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_OK;
  for (GList *l = elements; l; l = l->next) {
    if (check) {
      /* Every element is compared and every mismatch reported; one mismatch
       * fails the check whichever element comes last. */
      if (_check_property (scenario, action, l->data, property, value, TRUE)
          != RANVIK_EXECUTE_ACTION_OK)
        res = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    } else if (ranvik_object_set_property (RANVIK_REPORTER (scenario), G_OBJECT (l->data),
                   property, value, _action_is_optional (action))
        == RANVIK_EXECUTE_ACTION_ERROR) {
      // Only a plain ERROR from setting marks the action failed. Other results, such as one
      // already reported, leave `res` as it is.
      res = RANVIK_EXECUTE_ACTION_ERROR;
    }
  }
  // Freed only after the loop, because the list entries are the objects handed to the setter and
  // checker.
  _element_list_free (elements);
  return res;
}

RanvikActionReturn
_execute_set_property (RanvikScenario *scenario, RanvikAction *action)
{
  // Kept as its own entry point for the "set-property" action name; the shared function picks the
  // mode from that name.
  return _execute_set_or_check_property (scenario, action);
}

/* The result of a walk over property fields so far: failures stick, an OK
 * never hides an earlier failure, and no field at all is a plain error. */
struct FieldResults {
  // Whether any field has been recorded. Until one is, `res` stays ERROR, so an action with no
  // property fields fails.
  bool any = false;
  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_ERROR;

  // The first result always replaces the initial ERROR, and later ones replace it only when they
  // are not OK. So OK, ERROR_REPORTED, OK ends as ERROR_REPORTED.
  void record (RanvikActionReturn r)
  {
    if (!any || r != RANVIK_EXECUTE_ACTION_OK)
      res = r;
    any = true;
  }
};

// Serves both "set-properties" and "check-properties". Every field that is not bookkeeping is a
// property path such as "elem::prop", and its value is what to set or expect. Each path is handled
// even after a failure, so every problem in the action is reported.
RanvikActionReturn
_execute_set_or_check_properties (RanvikScenario *scenario, RanvikAction *action)
{
  const gboolean set = gst_structure_has_name (action->structure, "set-properties");
  gboolean no_value_check = FALSE;
  // The field is optional; when it is absent, no_value_check stays FALSE.
  gst_structure_get_boolean (action->structure, "no-value-check", &no_value_check);
  guint flags = 0;
  if (no_value_check)
    flags |= RANVIK_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK;
  if (_action_is_optional (action))
    flags |= RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL;

  FieldResults results;
  // "no-value-check" is passed as the extra non-path name so that it is not resolved as a property
  // path.
  for (const std::string &path : _property_path_fields (action->structure, "no-value-check")) {
    GParamSpec *pspec = nullptr;
    GObject *object = _get_target_object_property (scenario, action, path.c_str (), &pspec);
    if (!object) {
      // A path that does not resolve has already been reported by the resolver.
      results.record (RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
      continue;
    }

    // The value is looked up under the full path, since that is the field's name in the action.
    const GValue *value = gst_structure_get_value (action->structure, path.c_str ());
    RanvikActionReturn r;
    if (set)
      r = ranvik_object_set_property_full (RANVIK_REPORTER (scenario), object, pspec->name,
          value, static_cast<RanvikObjectSetPropertyFlags> (flags));
    else
      r = _check_property (scenario, action, object, pspec->name, value, TRUE);
    results.record (r);
    // Drops the reference returned by the resolver.
    g_object_unref (object);
  }
  return results.res;
}

/* The timed value control source driving @pspec on @object, creating the
 * source and its binding on first use. */
static GstTimedValueControlSource *
_get_timed_value_source (RanvikScenario *scenario, RanvikAction *action, GstObject *object,
    GParamSpec *pspec, const gchar *field)
{
  // Returns a new reference to the source the caller must unref. An existing binding is reused and
  // the action's source-type, interpolation-mode and binding-type are then not read. Otherwise a
  // source is created, bound as a direct binding, and added to @object.
  GstControlSource *source = nullptr;
  GstControlBinding *binding = gst_object_get_control_binding (object, pspec->name);
  if (binding) {
    // Reading "control-source" gives a reference of its own, so the binding's reference can be
    // dropped at once.
    g_object_get (binding, "control-source", &source, nullptr);
    gst_object_unref (binding);
  } else {
    /* Makes the library's own sources resolvable by name. */
    g_type_ensure (GST_TYPE_INTERPOLATION_CONTROL_SOURCE);
    g_type_ensure (GST_TYPE_TRIGGER_CONTROL_SOURCE);

    const gchar *type_name = gst_structure_get_string (action->structure, "source-type");
    // Interpolation is the default kind of source. A name that is not registered gives 0 and is
    // rejected below.
    GType type = type_name ? g_type_from_name (type_name) : GST_TYPE_INTERPOLATION_CONTROL_SOURCE;
    if (!type || !g_type_is_a (type, GST_TYPE_TIMED_VALUE_CONTROL_SOURCE)
        || G_TYPE_IS_ABSTRACT (type)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Source type '%s' is not supported", type_name);
      return nullptr;
    }

    // ref_sink turns the floating reference into one owned here, which is released on each failure
    // path.
    source = GST_CONTROL_SOURCE (gst_object_ref_sink (g_object_new (type, nullptr)));
    if (GST_IS_INTERPOLATION_CONTROL_SOURCE (source)) {
      const gchar *mode_text = gst_structure_get_string (action->structure,
          "interpolation-mode");
      guint mode = GST_INTERPOLATION_MODE_LINEAR;
      /* The converter stops the whole run on a name it does not know; a
       * wrong mode only fails this action. */
      GValue probe = G_VALUE_INIT;
      g_value_init (&probe, GST_TYPE_INTERPOLATION_MODE);
      // The name is first tried with the framework's own deserializer; only when that succeeds is
      // the scenario's converter called, so an unknown mode fails here instead of in the
      // converter.
      const gboolean known = mode_text && gst_value_deserialize (&probe, mode_text);
      g_value_unset (&probe);
      if (mode_text && (!known
              || !ranvik_utils_enum_from_str (GST_TYPE_INTERPOLATION_MODE, mode_text, &mode))) {
        ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
            "Could not convert interpolation-mode '%s'", mode_text);
        gst_object_unref (source);
        return nullptr;
      }
      g_object_set (source, "mode", mode, nullptr);
    }

    const gboolean absolute = g_strcmp0 (gst_structure_get_string (action->structure,
        "binding-type"), "direct-absolute") == 0;
    // "direct-absolute" binds the raw control value. Any other binding-type, or none, gives the
    // normalized direct binding.
    binding = absolute
        ? gst_direct_control_binding_new_absolute (object, pspec->name, source)
        : gst_direct_control_binding_new (object, pspec->name, source);
    /* A binding refuses properties that are not controllable or whose type
     * it cannot drive, and leaves its property unset. */
    if (binding)
      gst_object_ref_sink (binding);
    // On success @object keeps the binding, so our sunk reference is dropped either way.
    if (!binding || !binding->pspec || !gst_object_add_control_binding (object, binding)) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Property %s can't be controlled on %" GST_PTR_FORMAT, field, object);
      if (binding)
        gst_object_unref (binding);
      gst_object_unref (source);
      return nullptr;
    }
    gst_object_unref (binding);
  }

  // This also covers an existing binding whose source is missing or is not a timed value source.
  if (!GST_IS_TIMED_VALUE_CONTROL_SOURCE (source)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Could not find timed value control source on %s", field);
    if (source)
      gst_object_unref (source);
    return nullptr;
  }
  return GST_TIMED_VALUE_CONTROL_SOURCE (source);
}

// Adds one control point for @field at the action's `timestamp`. Only double and integer values
// are accepted, and each is turned into a double, so the int 5 becomes 5.0.
static RanvikActionReturn
_set_timed_value (RanvikScenario *scenario, RanvikAction *action, const gchar *field)
{
  const GValue *value = gst_structure_get_value (action->structure, field);
  GValue as_double = G_VALUE_INIT;
  g_value_init (&as_double, G_TYPE_DOUBLE);
  const GType vtype = G_VALUE_TYPE (value);
  if (vtype != G_TYPE_DOUBLE && vtype != G_TYPE_INT && vtype != G_TYPE_UINT
      && vtype != G_TYPE_INT64 && vtype != G_TYPE_UINT64) {
    ranvik_report (RANVIK_REPORTER (scenario), EXECUTION_ERROR,
        "Invalid value type for property '%s': %s", field, G_VALUE_TYPE_NAME (value));
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Each type accepted above has a registered transform to double.
  g_value_transform (value, &as_double);
  const gdouble control_value = g_value_get_double (&as_double);

  GParamSpec *pspec = nullptr;
  GObject *object = _get_target_object_property (scenario, action, field, &pspec);
  if (!object)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  GstClockTime timestamp = GST_CLOCK_TIME_NONE;
  // The timestamp must be present and must resolve to a valid clock time; GST_CLOCK_TIME_NONE
  // counts as a failure.
  if (!ranvik_action_get_clocktime (scenario, action, "timestamp", &timestamp)
      || !GST_CLOCK_TIME_IS_VALID (timestamp)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Could get timestamp on %" GST_PTR_FORMAT, action->structure);
    g_object_unref (object);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  /* Only framework objects carry control bindings. */
  if (!GST_IS_OBJECT (object)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Could not find timed value control source on %s", field);
    g_object_unref (object);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  GstTimedValueControlSource *source = _get_timed_value_source (scenario, action,
      GST_OBJECT (object), pspec, field);
  // The source holds its own reference to what it needs, so the resolver's reference on the object
  // can go now.
  g_object_unref (object);
  if (!source)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  // A point at a timestamp that is already present replaces the value there.
  gboolean set = gst_timed_value_control_source_set (source, timestamp, control_value);
  gst_object_unref (source);
  if (!set) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Could not set %s=%f at %" GST_TIME_FORMAT, field, control_value,
        GST_TIME_ARGS (timestamp));
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

// Handles "set-timed-value-properties": every path field becomes one control point at the shared
// timestamp. Unlike the multi-property set, it stops at the first field that fails, so fields
// after it are left untouched.
RanvikActionReturn
_set_timed_value_property (RanvikScenario *scenario, RanvikAction *action)
{
  static const gchar *const own_fields[] = {
    "binding-type", "source-type", "interpolation-mode", "timestamp", nullptr,
  };

  FieldResults results;
  std::vector<std::string> fields = _property_path_fields (action->structure, nullptr);
  for (const std::string &field : fields) {
    // These fields configure the source and binding and are not property paths.
    if (g_strv_contains (own_fields, field.c_str ()))
      continue;
    results.record (_set_timed_value (scenario, action, field.c_str ()));
    if (results.res != RANVIK_EXECUTE_ACTION_OK)
      break;
  }
  return results.res;
}

/* Converts @param into the signal argument @arg of type @type. */
static gboolean
_signal_argument (const GValue *param, GType type, GValue *arg)
{
  // Strings become bytes without a trailing NUL, so "abc" gives 3 bytes, and a NULL string gives
  // an empty GBytes.
  if (type == G_TYPE_BYTES && G_VALUE_HOLDS_STRING (param)) {
    const gchar *text = g_value_get_string (param);
    g_value_init (arg, G_TYPE_BYTES);
    g_value_take_boxed (arg, g_bytes_new (text ? text : "", text ? strlen (text) : 0));
    return TRUE;
  }
  // `arg` is initialised before the transform is tried, so the caller's cleanup loop can unset it
  // whether or not the transform succeeds.
  g_value_init (arg, type);
  return g_value_type_transformable (G_VALUE_TYPE (param), type)
      && g_value_transform (param, arg);
}

/* Fills @out with a GValueArray holding the values of the GstValueArray
 * @array. */
static void
_value_array_from_array (const GValue *array, GValue *out)
{
  // Each value is copied into the new GValueArray, which `out` then owns.
  const guint n = gst_value_array_get_size (array);
  GValueArray *values = g_value_array_new (n);
  for (guint i = 0; i < n; i++)
    g_value_array_append (values, gst_value_array_get_value (array, i));
  g_value_init (out, g_value_array_get_type ());
  g_value_take_boxed (out, values);
}

// Emits `signal-name` on the target element, with `params` as its arguments after the instance.
// `params` may be a GValueArray, a structure-syntax array such as <1, "x">, or a string that
// deserializes to one. Without `params`, the signal must take no arguments.
RanvikActionReturn
_execute_emit_signal (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GstElement) element = _get_target_element (scenario, action);
  if (!element) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "No element found");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  const gchar *signal_name = gst_structure_get_string (action->structure, "signal-name");
  // A missing name gives id 0, so it fails the same way as an unknown signal.
  guint signal_id = signal_name ? g_signal_lookup (signal_name, G_OBJECT_TYPE (element)) : 0;
  if (!signal_id) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Invalid signal `%s::%s`", G_OBJECT_TYPE_NAME (element), signal_name);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  GSignalQuery query;
  g_signal_query (signal_id, &query);

  const GValue *params_value = gst_structure_get_value (action->structure, "params");
  GValue deserialized = G_VALUE_INIT;
  const GValue *array = nullptr;
  if (params_value && G_VALUE_HOLDS_STRING (params_value)) {
    /* Read as the structure syntax's own array: the framework has no text
     * form for GValueArray itself. */
    const gchar *text = g_value_get_string (params_value);
    GValue parsed = G_VALUE_INIT;
    g_value_init (&parsed, GST_TYPE_ARRAY);
    if (!text || !gst_value_deserialize (&parsed, text)) {
      g_value_unset (&parsed);
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "\"params\" argument should be a value array or a string deserializable as value "
          "array, got string %s", text);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    _value_array_from_array (&parsed, &deserialized);
    g_value_unset (&parsed);
    array = &deserialized;
  } else if (params_value && GST_VALUE_HOLDS_ARRAY (params_value)) {
    /* The structure syntax's own array, params=<...>, is the natural way to
     * write the arguments; it carries the same values. */
    _value_array_from_array (params_value, &deserialized);
    array = &deserialized;
  } else if (params_value) {
    if (!G_VALUE_HOLDS (params_value, g_value_array_get_type ())) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "\"params\" argument should be a value array, got %s",
          G_VALUE_TYPE_NAME (params_value));
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    array = params_value;
  }

  auto *values = array ? static_cast<GValueArray *> (g_value_get_boxed (array)) : nullptr;
  // No `params` counts as zero arguments.
  const guint n_params = values ? values->n_values : 0;
  if (n_params != query.n_params) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
        "Expected %d `params` got %d", query.n_params, n_params);
    if (G_IS_VALUE (&deserialized))
      g_value_unset (&deserialized);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  // Slot 0 is the instance the signal is emitted on, followed by one slot per signal parameter.
  std::vector<GValue> args (n_params + 1, GValue G_VALUE_INIT);
  g_value_init (&args[0], G_OBJECT_TYPE (element));
  g_value_set_object (&args[0], element);
  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_OK;
  for (guint i = 0; i < n_params; i++) {
    const GValue *param = &values->values[i];
    // The static-scope bit is a flag carried in the type value and must be cleared before the type
    // is used for conversion.
    const GType wanted = query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    if (!_signal_argument (param, wanted, &args[i + 1])) {
      ranvik_report_action (RANVIK_REPORTER (scenario), action, EXECUTION_ERROR,
          "Could not transform param %d from %s to %s", i, G_VALUE_TYPE_NAME (param),
          g_type_name (wanted));
      res = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
      break;
    }
  }

  if (res == RANVIK_EXECUTE_ACTION_OK) {
    GValue ret = G_VALUE_INIT;
    const GType ret_type = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    // `ret` is only initialised for signals that return a value; otherwise no return location is
    // passed.
    if (ret_type != G_TYPE_NONE)
      g_value_init (&ret, ret_type);
    g_signal_emitv (args.data (), signal_id, 0, ret_type != G_TYPE_NONE ? &ret : nullptr);
    if (G_IS_VALUE (&ret))
      g_value_unset (&ret);
  }

  // Slots left uninitialised after a failed conversion are skipped.
  for (GValue &arg : args)
    if (G_IS_VALUE (&arg))
      g_value_unset (&arg);
  if (G_IS_VALUE (&deserialized))
    g_value_unset (&deserialized);
  return res;
}

// Sets the framework's debug threshold from `debug-threshold`, given as text like "*:4" or as an
// int, so 5 becomes "5". `reset` defaults to TRUE. A missing threshold is a plain ERROR with
// nothing reported.
RanvikActionReturn
_execute_set_debug_threshold (RanvikScenario *scenario, RanvikAction *action)
{
  (void) scenario;
  g_autofree gchar *threshold = nullptr;
  gint level;
  const gchar *text = gst_structure_get_string (action->structure, "debug-threshold");
  if (text)
    threshold = g_strdup (text);
  else if (gst_structure_get_int (action->structure, "debug-threshold", &level))
    threshold = g_strdup_printf ("%d", level);
  else
    return RANVIK_EXECUTE_ACTION_ERROR;

  gboolean reset = TRUE;
  gst_structure_get_boolean (action->structure, "reset", &reset);
  gst_debug_set_threshold_from_string (threshold, reset);
  return RANVIK_EXECUTE_ACTION_OK;
}

RanvikActionReturn
_execute_dot_pipeline (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  // All details unless `details` gives another set of graph flags.
  gint details = GST_DEBUG_GRAPH_SHOW_ALL;
  gst_structure_get_int (action->structure, "details", &details);
  const gchar *name = gst_structure_get_string (action->structure, "name");
  // Without a `name`, the file name ends in "unnamed". The macro adds a timestamp prefix, and it
  // only writes when the GST_DEBUG_DUMP_DOT_DIR environment variable is set.
  g_autofree gchar *file_name = g_strdup_printf ("ranvik.action.%s", name ? name : "unnamed");

  // A pipeline object that is not a bin is not written, and the action still succeeds.
  if (GST_IS_BIN (pipeline))
    GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS (GST_BIN (pipeline),
        static_cast<GstDebugGraphDetails> (details), file_name);
  return RANVIK_EXECUTE_ACTION_OK;
}

// Closes the deprecation silence opened for GValueArray near the top.
G_GNUC_END_IGNORE_DEPRECATIONS
