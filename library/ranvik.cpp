/* ranvik: library initialisation and shutdown. */
#include "ranvik.h"
#include "ranvik-private.h"

GstDebugCategory *_ranvik_debug = nullptr;

static GstClockTime _start_time = GST_CLOCK_TIME_NONE;
static GQuark _monitor_quark = 0;

GstClockTime
_ranvik_get_start_time (void)
{
  return _start_time;
}

GQuark
_ranvik_get_monitor_quark (void)
{
  if (!_monitor_quark)
    _monitor_quark = g_quark_from_static_string ("ranvik-monitor");
  return _monitor_quark;
}
