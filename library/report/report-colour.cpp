/* ranvik: colours of the printed levels, as a terminal shows them. */
#include "report-internal-private.h"

#include <cstring>

using namespace ranvik::report;

/* Only when everything printed goes to standard output and that is a
 * terminal that is not "dumb", and NO_COLOR is unset or empty: escape
 * sequences in a file or a pipe are noise. */
gboolean
ranvik::report::_output_wants_colour (void)
{
  if (!output_is_tty)
    return FALSE;
  if (log_files && (log_files[0] != stdout || log_files[1]))
    return FALSE;
  const gchar *no_color = g_getenv ("NO_COLOR");
  const gchar *term = g_getenv ("TERM");
  return !(no_color && *no_color) && !(term && strcmp (term, "dumb") == 0);
}

const gchar *
ranvik::report::_level_colour_start (RanvikReportLevel level)
{
  if (!_output_wants_colour ())
    return "";
  switch (level) {
    case RANVIK_REPORT_LEVEL_CRITICAL:
      return "\033[1;31m";
    case RANVIK_REPORT_LEVEL_WARNING:
      return "\033[33m";
    case RANVIK_REPORT_LEVEL_ISSUE:
      return "\033[36m";
    case RANVIK_REPORT_LEVEL_EXPECTED:
      return "\033[32m";
    default:
      return "";
  }
}

const gchar *
ranvik::report::_colour_end (void)
{
  return _output_wants_colour () ? "\033[0m" : "";
}
