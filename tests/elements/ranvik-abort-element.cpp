/* "ranvikabort": a pass-through element that aborts the process when its
 * Nth buffer arrives, for the tests of programs that must survive a test
 * that crashes. */
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <cstdlib>

// GST_PLUGIN_DEFINE uses PACKAGE as the plugin's package field.
#define PACKAGE "ranvik-tests"

G_BEGIN_DECLS
#define RANVIK_TYPE_ABORT (ranvik_abort_get_type ())
G_DECLARE_FINAL_TYPE (RanvikAbort, ranvik_abort, RANVIK, ABORT, GstBaseTransform)
G_END_DECLS

struct _RanvikAbort {
  GstBaseTransform parent;
  // With the default of 0 the first buffer aborts; "after=3" lets buffers 1 to 3 through and
  // aborts on the 4th.
  guint after;   /* buffers let through before aborting */
  // Buffers counted so far; GObject zero-fills the instance, so it starts at 0 without
  // ranvik_abort_init doing anything.
  guint seen;
};

G_DEFINE_TYPE (RanvikAbort, ranvik_abort, GST_TYPE_BASE_TRANSFORM)

enum { PROP_0, PROP_AFTER };

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstFlowReturn
ranvik_abort_transform_ip (GstBaseTransform *trans, GstBuffer *buffer)
{
  auto *self = RANVIK_ABORT (trans);
  // The old count is compared before the increment, so after=N passes N buffers and aborts on
  // buffer N+1; abort() raises SIGABRT and ends the process without teardown.
  if (self->seen++ >= self->after)
    abort ();
  return GST_FLOW_OK;
}

static void
ranvik_abort_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = RANVIK_ABORT (object);
  if (id == PROP_AFTER)
    self->after = g_value_get_uint (value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
ranvik_abort_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = RANVIK_ABORT (object);
  if (id == PROP_AFTER)
    g_value_set_uint (value, self->after);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
ranvik_abort_class_init (RanvikAbortClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  auto *element_class = GST_ELEMENT_CLASS (klass);
  object_class->set_property = ranvik_abort_set_property;
  object_class->get_property = ranvik_abort_get_property;
  g_object_class_install_property (object_class, PROP_AFTER,
      g_param_spec_uint ("after", "After", "Buffers let through before aborting",
          0, G_MAXUINT, 0, static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Aborting pass-through",
      "Filter", "Aborts the process on its Nth buffer", "ranvik");
  GST_BASE_TRANSFORM_CLASS (klass)->transform_ip = ranvik_abort_transform_ip;
  // With ANY caps on both pads the caps always match, so buffers pass through unchanged, and
  // GstBaseTransform still calls transform_ip in passthrough, so the counting goes on.
  GST_BASE_TRANSFORM_CLASS (klass)->passthrough_on_same_caps = TRUE;
}

static void
ranvik_abort_init (RanvikAbort *self)
{
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  // Rank NONE keeps autoplugging from picking it, so it is only used when a test names it.
  return gst_element_register (plugin, "ranvikabort", GST_RANK_NONE, RANVIK_TYPE_ABORT);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranvikabort,
    "An element that aborts, for the ranvik test suite", plugin_init, "1.0", "LGPL",
    PACKAGE, "ranvik")
