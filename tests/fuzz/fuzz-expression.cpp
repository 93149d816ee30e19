/* libFuzzer target: the arithmetic expression evaluator. The input is the
 * expression text (up to the first zero byte); a few names are known to the
 * lookup function. */
#include <gst/gst.h>

#include "ranvik-utils.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static gboolean
lookup (const gchar *name, gdouble *value, gpointer user_data)
{
  if (strcmp (name, "position") == 0)
    *value = 1.5;
  else if (strcmp (name, "duration") == 0)
    *value = 10;
  else if (strcmp (name, "nan") == 0)
    *value = NAN;
  else
    return FALSE;
  return TRUE;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::string text (reinterpret_cast<const char *> (data), size);
  text.resize (strlen (text.c_str ()));

  gchar *error = nullptr;
  double value = ranvik_utils_parse_expression (text.c_str (), lookup, nullptr, &error);
  /* A failure always says why and gives -1. */
  if (error && value != -1.0)
    abort ();
  g_free (error);

  ranvik_utils_parse_expression (text.c_str (), nullptr, nullptr, nullptr);
  return 0;
}
