/* A plug-in that says when it is loaded, so that tests can see which
 * directories the library scanned for its own plug-ins. Built several times
 * under different names. With WITH_WARNING_ELEMENT it also provides
 * "ranvikwarn", a pad-less element that posts a WARNING message when it goes
 * from NULL to READY. */
#include <gst/gst.h>

#ifndef PACKAGE
#define PACKAGE "ranvik-tests"
#endif

#ifdef WITH_WARNING_ELEMENT

typedef struct {
  GstElement parent;
} RanvikWarn;

typedef struct {
  GstElementClass parent_class;
} RanvikWarnClass;

GType ranvik_warn_get_type (void);
G_DEFINE_TYPE (RanvikWarn, ranvik_warn, GST_TYPE_ELEMENT)

static GstStateChangeReturn
ranvik_warn_change_state (GstElement *element, GstStateChange transition)
{
  if (transition == GST_STATE_CHANGE_NULL_TO_READY)
    GST_ELEMENT_WARNING (element, RESOURCE, SETTINGS, ("ranvikwarn was told to warn"),
        ("details for developers"));
  return GST_ELEMENT_CLASS (ranvik_warn_parent_class)->change_state (element, transition);
}

static void
ranvik_warn_class_init (RanvikWarnClass *klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  element_class->change_state = ranvik_warn_change_state;
  gst_element_class_set_static_metadata (element_class, "Ranvik warning test element",
      "Generic", "Posts a warning when it starts", "ranvik tests");
}

static void
ranvik_warn_init (RanvikWarn *self)
{
}

#endif

static gboolean
plugin_init (GstPlugin *plugin)
{
#ifdef WITH_WARNING_ELEMENT
  return gst_element_register (plugin, "ranvikwarn", GST_RANK_NONE, ranvik_warn_get_type ());
#else
  g_print ("ranvik test plug-in %s loaded\n", G_STRINGIFY (PLUGIN_NAME));
  return TRUE;
#endif
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, PLUGIN_NAME,
    "Test plug-in of the ranvik-1.0 driver tests", plugin_init, "1.0", "LGPL",
    "ranvik-tests", "https://ranvik.invalid/")
