/* A plug-in that only says when it is loaded, so that tests can see which
 * directories the library scanned for its own plug-ins. Built several times
 * under different names. */
#include <gst/gst.h>

#ifndef PACKAGE
#define PACKAGE "ranvik-tests"
#endif

static gboolean
plugin_init (GstPlugin *plugin)
{
  g_print ("ranvik test plug-in %s loaded\n", G_STRINGIFY (PLUGIN_NAME));
  return TRUE;
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, PLUGIN_NAME,
    "Announces that it was loaded", plugin_init, "1.0", "LGPL", "ranvik-tests",
    "https://ranvik.invalid/")
