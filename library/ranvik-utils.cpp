/* ranvik: structure files, expressions, variables and shared value helpers */
#include "ranvik-utils.h"

#include "ranvik.h"

#include <cstdlib>

/* Until the reporting module provides ranvik_abort, stop the same way it
 * will: a "Bail out! " line on standard error and status -18. */
static void G_GNUC_PRINTF (1, 2) G_GNUC_NORETURN
_bail_out (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *message = g_strdup_vprintf (format, args);
  va_end (args);
  g_printerr ("Bail out! %s\n", message);
  exit (-18);
}

/**
 * ranvik_utils_get_strv:
 * @str: a structure
 * @fieldname: the field to read
 *
 * Reads @fieldname as a list of strings: a single string gives a one-element
 * list, a `{ a, b }` list gives its elements.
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
    _bail_out ("%s must have type list of string (or a string), e.g. %s={ val1, val2 }, got: \"%s\" in %s",
        fieldname, fieldname, serialized, structure);
  }

  gchar **res = g_new0 (gchar *, size + 1);
  for (guint i = 0; i < size; i++)
    res[i] = g_value_dup_string (gst_value_list_get_value (value, i));
  return res;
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
