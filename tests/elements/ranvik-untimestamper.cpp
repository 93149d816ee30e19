/* "ranvikuntimestamper": a pass-through element that loses the timestamps
 * of the buffers it forwards from its Nth on (PTS and DTS cleared, as a
 * parser does that cannot place what it parses), for the tests that trace
 * a later element's fault back to the pad that pushed untimed buffers. */
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#define PACKAGE "ranvik-tests"

G_BEGIN_DECLS
#define RANVIK_TYPE_UNTIMESTAMPER (ranvik_untimestamper_get_type ())
G_DECLARE_FINAL_TYPE (RanvikUntimestamper, ranvik_untimestamper, RANVIK, UNTIMESTAMPER,
    GstBaseTransform)
G_END_DECLS

struct _RanvikUntimestamper {
  GstBaseTransform parent;
  guint from;   /* buffers forwarded whole before the timestamps go */
  guint seen;
};

G_DEFINE_TYPE (RanvikUntimestamper, ranvik_untimestamper, GST_TYPE_BASE_TRANSFORM)

enum { PROP_0, PROP_FROM };

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstFlowReturn
ranvik_untimestamper_prepare_output_buffer (GstBaseTransform *trans, GstBuffer *input,
    GstBuffer **output)
{
  auto *self = RANVIK_UNTIMESTAMPER (trans);
  if (self->seen++ < self->from) {
    *output = input;
    return GST_FLOW_OK;
  }
  /* The buffer may be shared: a copy of the metadata is ours to change. */
  *output = gst_buffer_copy (input);
  GST_BUFFER_PTS (*output) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS (*output) = GST_CLOCK_TIME_NONE;
  return GST_FLOW_OK;
}

static GstFlowReturn
ranvik_untimestamper_transform_ip (GstBaseTransform *trans, GstBuffer *buffer)
{
  return GST_FLOW_OK;
}

static gboolean
ranvik_untimestamper_start (GstBaseTransform *trans)
{
  RANVIK_UNTIMESTAMPER (trans)->seen = 0;
  return TRUE;
}

static void
ranvik_untimestamper_set_property (GObject *object, guint id, const GValue *value,
    GParamSpec *pspec)
{
  auto *self = RANVIK_UNTIMESTAMPER (object);
  if (id == PROP_FROM)
    self->from = g_value_get_uint (value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
ranvik_untimestamper_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = RANVIK_UNTIMESTAMPER (object);
  if (id == PROP_FROM)
    g_value_set_uint (value, self->from);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
ranvik_untimestamper_class_init (RanvikUntimestamperClass *klass)
{
  auto *object_class = G_OBJECT_CLASS (klass);
  auto *element_class = GST_ELEMENT_CLASS (klass);
  auto *transform_class = GST_BASE_TRANSFORM_CLASS (klass);
  object_class->set_property = ranvik_untimestamper_set_property;
  object_class->get_property = ranvik_untimestamper_get_property;
  g_object_class_install_property (object_class, PROP_FROM,
      g_param_spec_uint ("from", "From", "Buffers forwarded with their timestamps first",
          0, G_MAXUINT, 0, static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Timestamp-losing pass-through",
      "Filter", "Clears the timestamps of the buffers from the Nth on", "ranvik");
  transform_class->prepare_output_buffer = ranvik_untimestamper_prepare_output_buffer;
  transform_class->transform_ip = ranvik_untimestamper_transform_ip;
  transform_class->start = ranvik_untimestamper_start;
}

static void
ranvik_untimestamper_init (RanvikUntimestamper *self)
{
  /* Not passthrough: prepare_output_buffer decides what leaves. */
  gst_base_transform_set_in_place (GST_BASE_TRANSFORM (self), TRUE);
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  return gst_element_register (plugin, "ranvikuntimestamper", GST_RANK_NONE,
      RANVIK_TYPE_UNTIMESTAMPER);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranvikuntimestamper,
    "An element that loses timestamps, for the ranvik test suite", plugin_init, "1.0", "LGPL",
    PACKAGE, "ranvik")
