/* A second faulty element type for the override tests, so that overrides
 * by element type and by classification have something to tell apart.
 *
 * ranvikcfgenc ("Codec/Encoder/Video/Hardware"): one sink and one source
 *   pad, any caps; buffers pass through untouched, but every caps event
 *   leaves with framerate=30/1 whatever came in. An encoder must keep the
 *   framerate of its input, so the pad monitors report
 *   caps::field-unexpected-value on its source pad.
 */
#include <gst/gst.h>

#define PACKAGE "ranvik-tests"

#define RANVIK_TYPE_CFG_ENC (ranvik_cfg_enc_get_type ())
G_DECLARE_FINAL_TYPE (RanvikCfgEnc, ranvik_cfg_enc, RANVIK, CFG_ENC, GstElement)

struct _RanvikCfgEnc {
  GstElement parent;

  GstPad *sinkpad;
  GstPad *srcpad;
};

G_DEFINE_TYPE (RanvikCfgEnc, ranvik_cfg_enc, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink", GST_PAD_SINK,
    GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src", GST_PAD_SRC,
    GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstFlowReturn
ranvik_cfg_enc_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  return gst_pad_push (RANVIK_CFG_ENC (parent)->srcpad, buffer);
}

static gboolean
ranvik_cfg_enc_sink_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps (event, &caps);
    GstCaps *changed = gst_caps_copy (caps);
    gst_caps_set_simple (changed, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);

    GstEvent *renewed = gst_event_new_caps (changed);
    gst_event_set_seqnum (renewed, gst_event_get_seqnum (event));
    gst_caps_unref (changed);
    gst_event_unref (event);
    event = renewed;
  }
  return gst_pad_event_default (pad, parent, event);
}

static void
ranvik_cfg_enc_class_init (RanvikCfgEncClass *klass)
{
  auto *element_class = GST_ELEMENT_CLASS (klass);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Faulty encoder",
      "Codec/Encoder/Video/Hardware", "Changes the framerate of its caps",
      "ranvik tests");
}

static void
ranvik_cfg_enc_init (RanvikCfgEnc *self)
{
  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (self->sinkpad, ranvik_cfg_enc_chain);
  gst_pad_set_event_function (self->sinkpad, ranvik_cfg_enc_sink_event);
  GST_PAD_SET_PROXY_CAPS (self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION (self->sinkpad);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  GST_PAD_SET_PROXY_CAPS (self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  return gst_element_register (plugin, "ranvikcfgenc", GST_RANK_NONE, RANVIK_TYPE_CFG_ENC);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranvikconfigelements,
    "Faulty elements for the override tests", plugin_init, "1.0", "LGPL", PACKAGE,
    "https://example.invalid/ranvik")
