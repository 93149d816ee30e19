/* The ranviktracer plug-in: makes the runner of libranvik-1.0 available as
 * the GStreamer tracer "ranvik", so that `GST_TRACERS=ranvik` watches the
 * pipelines of any application without changing it. Everything the tracer
 * does lives in the library (the runner); this module only registers it. */
#include <gst/gst.h>

#include "ranvik.h"

#define PACKAGE "ranvik"

static gboolean
plugin_init (GstPlugin *plugin)
{
  return gst_tracer_register (plugin, "ranvik", RANVIK_TYPE_RUNNER);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranviktracer,
    "Conformance checks of every pipeline of a process (GST_TRACERS=ranvik)",
    plugin_init, "1.0.0", "LGPL", "ranvik", "ranvik")
