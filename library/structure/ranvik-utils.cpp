/* ranvik: value helpers (clock times, enums, flags, properties) and the
 * helpers shared by the structure-file modules. */
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"
#include "structure-private.h"

#include "ranvik.h"
#include "ranvik-ptr-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#ifndef RANVIK_DATADIR
#define RANVIK_DATADIR "/usr/local/share"
#endif

using ranvik::GRef;

GST_DEBUG_CATEGORY (ranvik_utils_debug);
#define GST_CAT_DEFAULT ranvik_utils_debug

namespace ranvik::structure {

/* Test files are read before the library is initialised, so the category
 * cannot wait for ranvik_init. */
void
ensure_debug_category ()
{
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_utils_debug, "ranvikutils", 0,
        "ranvik structure files, expressions and variables");
    g_once_init_leave (&once, 1);
  }
}

std::string
printf_string (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

std::string
printf_string (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  return text;
}

/* Path-like values end up inside serialized structure text, where a single
 * backslash would start an escape. */
std::string
string_literal (std::string_view value)
{
  std::string res;
  res.reserve (value.size ());
  for (char c : value) {
    if (c == '\\')
      res += '\\';
    res += c;
  }
  return res;
}

/* Splits a ";"-separated search path. Empty entries are dropped: a stray
 * ";" would otherwise put the current directory into the search. */
void
append_search_path (std::vector<std::string> &dirs, const gchar *env_name)
{
  const gchar *value = g_getenv (env_name);
  if (!value)
    return;
  g_auto (GStrv) entries = g_strsplit (value, ";", -1);
  for (gchar **e = entries; *e; e++)
    if (**e)
      dirs.emplace_back (*e);
}

gchar **
to_strv (const std::vector<std::string> &dirs)
{
  gchar **res = g_new0 (gchar *, dirs.size () + 1);
  for (size_t i = 0; i < dirs.size (); i++)
    res[i] = g_strdup (dirs[i].c_str ());
  return res;
}

} // namespace ranvik::structure

using namespace ranvik::structure;

/* ------------------------------------------------------------------------ */
/* Value helpers                                                            */
/* ------------------------------------------------------------------------ */

/**
 * ranvik_utils_get_clocktime:
 * @structure: a structure
 * @name: the field to read
 * @retval: (out): the time, %GST_CLOCK_TIME_NONE when not read
 *
 * Reads a time given as nanoseconds (integer), seconds (double) or
 * "h:mm:ss.nnnnnnnnn" text.
 *
 * Returns: %TRUE when the field holds a time.
 */
gboolean
ranvik_utils_get_clocktime (GstStructure *structure, const gchar *name,
    GstClockTime *retval)
{
  g_return_val_if_fail (structure != nullptr, FALSE);
  g_return_val_if_fail (name != nullptr, FALSE);
  g_return_val_if_fail (retval != nullptr, FALSE);
  ensure_debug_category ();

  *retval = GST_CLOCK_TIME_NONE;
  const GValue *value = gst_structure_get_value (structure, name);
  if (!value)
    return FALSE;

  /* -1 is the unset time; any other negative number is no time. */
  if (G_VALUE_HOLDS_INT (value)) {
    if (g_value_get_int (value) < -1)
      return FALSE;
    *retval = static_cast<GstClockTime> (static_cast<gint64> (g_value_get_int (value)));
    return TRUE;
  }
  if (G_VALUE_HOLDS_UINT (value)) {
    *retval = g_value_get_uint (value);
    return TRUE;
  }
  if (G_VALUE_HOLDS_INT64 (value)) {
    if (g_value_get_int64 (value) < -1)
      return FALSE;
    *retval = static_cast<GstClockTime> (g_value_get_int64 (value));
    return TRUE;
  }
  if (G_VALUE_HOLDS_UINT64 (value)) {
    *retval = g_value_get_uint64 (value);
    return TRUE;
  }
  if (G_VALUE_HOLDS_STRING (value)) {
    const gchar *str = g_value_get_string (value);
    guint h, m, s, ns;
    if (!str || sscanf (str, "%u:%02u:%02u.%09u", &h, &m, &s, &ns) < 4) {
      GST_DEBUG ("Can not sscanf %s", str);
      return FALSE;
    }
    *retval = (static_cast<guint64> (h) * 3600 + static_cast<guint64> (m) * 60 + s)
        * GST_SECOND + ns;
    return TRUE;
  }

  gdouble seconds;
  if (!gst_structure_get_double (structure, name, &seconds))
    return FALSE;
  if (seconds == -1.0)
    return TRUE;
  /* Converting a negative, huge or NaN double to an unsigned integer is
   * undefined; such a value is no time. */
  if (!(seconds >= 0.0) || seconds * GST_SECOND >= static_cast<gdouble> (G_MAXUINT64 - 4)) {
    GST_DEBUG ("%s=%f is not a time", name, seconds);
    return FALSE;
  }
  *retval = GST_ROUND_UP_4 (static_cast<GstClockTime> (seconds * GST_SECOND));
  return TRUE;
}

/**
 * ranvik_utils_enum_from_str:
 * @type: an enum type
 * @str_enum: a value name, nick or number
 * @enum_value: (out): the value
 *
 * A text that names no value stops the process.
 *
 * Returns: %TRUE
 */
gboolean
ranvik_utils_enum_from_str (GType type, const gchar *str_enum, guint *enum_value)
{
  g_return_val_if_fail (G_TYPE_IS_ENUM (type), FALSE);
  g_return_val_if_fail (str_enum != nullptr, FALSE);
  g_return_val_if_fail (enum_value != nullptr, FALSE);

  GValue value = G_VALUE_INIT;
  g_value_init (&value, type);
  if (!gst_value_deserialize (&value, str_enum))
    ranvik_abort ("Invalid enum: %s", str_enum);
  *enum_value = g_value_get_enum (&value);
  g_value_unset (&value);
  return TRUE;
}

/**
 * ranvik_utils_flags_from_str:
 * @type: a flags type
 * @str_flags: flag names, nicks or a number, e.g. "a+b"
 *
 * A text that names no flags stops the process.
 *
 * Returns: the flags
 */
guint
ranvik_utils_flags_from_str (GType type, const gchar *str_flags)
{
  g_return_val_if_fail (G_TYPE_IS_FLAGS (type), 0);
  g_return_val_if_fail (str_flags != nullptr, 0);

  GValue value = G_VALUE_INIT;
  g_value_init (&value, type);
  if (!gst_value_deserialize (&value, str_flags))
    ranvik_abort ("Invalid flags: %s", str_flags);
  guint flags = g_value_get_flags (&value);
  g_value_unset (&value);
  return flags;
}

/**
 * ranvik_utils_get_strv:
 * @str: a structure
 * @fieldname: the field to read
 *
 * Reads @fieldname as a list of strings: a single string gives a one-element
 * list, a `{ a, b }` list gives its elements. Any other value stops the
 * process.
 *
 * Returns: (transfer full) (nullable): the strings, or %NULL when the field
 * is missing.
 */
gchar **
ranvik_utils_get_strv (GstStructure *str, const gchar *fieldname)
{
  g_return_val_if_fail (str != nullptr, nullptr);
  g_return_val_if_fail (fieldname != nullptr, nullptr);

  const GValue *value = gst_structure_get_value (str, fieldname);
  if (!value)
    return nullptr;

  if (G_VALUE_HOLDS_STRING (value)) {
    gchar **res = g_new0 (gchar *, 2);
    res[0] = g_value_dup_string (value);
    return res;
  }

  bool all_strings = GST_VALUE_HOLDS_LIST (value);
  guint size = all_strings ? gst_value_list_get_size (value) : 0;
  for (guint i = 0; all_strings && i < size; i++)
    all_strings = G_VALUE_HOLDS_STRING (gst_value_list_get_value (value, i));

  if (!all_strings) {
    g_autofree gchar *serialized = gst_value_serialize (value);
    g_autofree gchar *structure = gst_structure_to_string (str);
    /* A file that gives the wrong type is bad input, not a programming
     * error: stop with a clear message instead of trapping. */
    ranvik_abort ("%s must have type list of string (or a string), e.g. %s={ val1, val2 }, got: \"%s\" in %s",
        fieldname, fieldname, serialized, structure);
  }

  gchar **res = g_new0 (gchar *, size + 1);
  for (guint i = 0; i < size; i++)
    res[i] = g_value_dup_string (gst_value_list_get_value (value, i));
  return res;
}

static void
report_property_error (RanvikReporter *reporter, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

static void
report_property_error (RanvikReporter *reporter, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  if (reporter) {
    ranvik_report_valist (reporter, RANVIK_ISSUE_ID ("scenario::execution-error"), format, args);
  } else {
    g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
    GST_ERROR ("%s", message);
  }
  va_end (args);
}

/**
 * ranvik_object_set_property_full:
 * @reporter: (nullable): where failures are reported
 * @object: the object
 * @property: the property name
 * @value: the value; a string is deserialized into the property's type
 * @flags: whether the property may be missing and whether to read back
 *
 * Sets a property and, unless told not to, checks that it holds the value
 * afterwards. Failures become "scenario::execution-error" reports.
 *
 * Returns: %RANVIK_EXECUTE_ACTION_OK, %RANVIK_EXECUTE_ACTION_ERROR (no such
 * property) or %RANVIK_EXECUTE_ACTION_ERROR_REPORTED.
 */
RanvikActionReturn
ranvik_object_set_property_full (RanvikReporter *reporter, GObject *object,
    const gchar *property, const GValue *value, RanvikObjectSetPropertyFlags flags)
{
  g_return_val_if_fail (G_IS_OBJECT (object), RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (property != nullptr, RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (G_IS_VALUE (value), RANVIK_EXECUTE_ACTION_ERROR);
  ensure_debug_category ();

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!pspec) {
    if (flags & RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL)
      return RANVIK_EXECUTE_ACTION_OK;
    GST_ERROR ("Target doesn't have property %s", property);
    return RANVIK_EXECUTE_ACTION_ERROR;
  }

  GValue wanted = G_VALUE_INIT;
  g_value_init (&wanted, pspec->value_type);
  if (G_VALUE_HOLDS_STRING (value) && pspec->value_type != G_TYPE_STRING) {
    const gchar *text = g_value_get_string (value);
    if (!text || !gst_value_deserialize (&wanted, text)) {
      report_property_error (reporter,
          "Could not set %" GST_PTR_FORMAT "::%s as value %s could not be deserialize to %s",
          object, property, text, G_PARAM_SPEC_TYPE_NAME (pspec));
      g_value_unset (&wanted);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
  } else if (!g_value_transform (value, &wanted)) {
    report_property_error (reporter,
        "Could not set %" GST_PTR_FORMAT " property %s to type %s (wanted type %s)",
        object, property, G_VALUE_TYPE_NAME (value), G_PARAM_SPEC_TYPE_NAME (pspec));
    g_value_unset (&wanted);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  g_object_set_property (object, property, &wanted);

  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_OK;
  /* A write-only property cannot be read back; there is nothing to check. */
  if (!(flags & RANVIK_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK)
      && (pspec->flags & G_PARAM_READABLE)) {
    GValue observed = G_VALUE_INIT;
    g_value_init (&observed, pspec->value_type);
    g_object_get_property (object, property, &observed);
    if (gst_value_compare (&wanted, &observed) != GST_VALUE_EQUAL) {
      g_autofree gchar *wanted_text = gst_value_serialize (&wanted);
      g_autofree gchar *observed_text = gst_value_serialize (&observed);
      report_property_error (reporter,
          "Setting value %" GST_PTR_FORMAT "::%s failed, expected value: %s value after setting %s",
          object, property, wanted_text, observed_text);
      res = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    g_value_unset (&observed);
  }
  g_value_unset (&wanted);
  return res;
}

/**
 * ranvik_object_set_property:
 * @reporter: (nullable): where failures are reported
 * @object: the object
 * @property: the property name
 * @value: the value
 * @optional: whether a missing property is fine
 *
 * Returns: see ranvik_object_set_property_full().
 */
RanvikActionReturn
ranvik_object_set_property (RanvikReporter *reporter, GObject *object,
    const gchar *property, const GValue *value, gboolean optional)
{
  return ranvik_object_set_property_full (reporter, object, property, value,
      optional ? RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL
               : static_cast<RanvikObjectSetPropertyFlags> (0));
}

/**
 * ranvik_element_has_klass:
 * @element: an element
 * @klass: "/"-separated class components, e.g. "Codec/Decoder"
 *
 * Returns: %TRUE when every component of @klass is one of the element's
 * class components, in any order.
 */
gboolean
ranvik_element_has_klass (GstElement *element, const gchar *klass)
{
  g_return_val_if_fail (GST_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (klass != nullptr, FALSE);

  const gchar *element_klass = gst_element_class_get_metadata (
      GST_ELEMENT_GET_CLASS (element), GST_ELEMENT_METADATA_KLASS);
  g_auto (GStrv) wanted = g_strsplit (klass, "/", -1);
  g_auto (GStrv) has = g_strsplit (element_klass ? element_klass : "", "/", -1);
  for (gchar **w = wanted; *w; w++)
    if (!g_strv_contains (has, *w))
      return FALSE;
  return TRUE;
}

/**
 * ranvik_element_matches_target:
 * @element: an element
 * @s: a structure with `target-element-name`, `target-element-klass` or
 * `target-element-factory-name`
 *
 * Returns: %TRUE when @element is the one @s designates.
 */
gboolean
ranvik_element_matches_target (GstElement *element, GstStructure *s)
{
  g_return_val_if_fail (GST_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (s != nullptr, FALSE);

  const gchar *name = gst_structure_get_string (s, "target-element-name");
  if (name) {
    g_autofree gchar *element_name = gst_element_get_name (element);
    if (g_strcmp0 (name, element_name) == 0)
      return TRUE;
  }

  const gchar *klass = gst_structure_get_string (s, "target-element-klass");
  if (klass && ranvik_element_has_klass (element, klass))
    return TRUE;

  const gchar *factory_name = gst_structure_get_string (s, "target-element-factory-name");
  GstElementFactory *factory = gst_element_get_factory (element);
  if (factory_name && factory
      && g_strcmp0 (factory_name, gst_plugin_feature_get_name (GST_PLUGIN_FEATURE (factory))) == 0)
    return TRUE;

  return FALSE;
}

/**
 * ranvik_spin_on_fault_signals:
 *
 * Kept for the command-line tool, which calls it once at start; faults are
 * left to the default handlers.
 */
void
ranvik_spin_on_fault_signals (void)
{
}
