/* ranvik-mockdecryptor: accepts Common Encryption caps and announces the
 * decrypted media type, letting the data through untouched, so that
 * pipelines with protected streams can be tested without a real key
 * system. */
#include "ranvik-mock-decryptor-private.h"

// The category is created in class_init, so it exists before any instance logs through
// GST_DEBUG_OBJECT.
GST_DEBUG_CATEGORY_STATIC (gst_mockdecryptor_debug);
#define GST_CAT_DEFAULT gst_mockdecryptor_debug

/* The published system id the element claims on its encrypted side. */
#define MOCK_PROTECTION_SYSTEM_ID "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"

// The instance adds no fields to its parent, so the element keeps no per-instance state and all of
// its behaviour comes from the class functions set in class_init.
struct _GstMockDecryptor {
  GstBaseTransform parent;
};

G_DEFINE_TYPE (GstMockDecryptor, gst_mockdecryptor, GST_TYPE_BASE_TRANSFORM)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-cenc, original-media-type=(string)video/x-h264, "
                     "protection-system=(string)" MOCK_PROTECTION_SYSTEM_ID "; "
                     "application/x-cenc, original-media-type=(string)audio/mpeg, "
                     "protection-system=(string)" MOCK_PROTECTION_SYSTEM_ID));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/webm; audio/webm; video/mp4; audio/mp4; audio/mpeg; "
                     "video/x-h264"));

/* Decrypted side: the encrypted structure under its original name, without
 * the encryption fields. */
static GstStructure *
_decrypted_structure (const GstStructure *in)
{
  // Without original-media-type there is no decrypted name to give, so this returns nullptr and
  // transform_caps skips the structure.
  const gchar *media_type = gst_structure_get_string (in, "original-media-type");
  if (!media_type)
    return nullptr;

  // The copy keeps every other field. For example, application/x-cenc with
  // original-media-type=video/x-h264 and width=640 becomes video/x-h264 with width=640.
  GstStructure *out = gst_structure_copy (in);
  gst_structure_set_name (out, media_type);
  gst_structure_remove_fields (out, "protection-system", "original-media-type",
      "encryption-algorithm", "encoding-scope", "cipher-mode", nullptr);
  return out;
}

/* Encrypted side: fields a decoder negotiates are not known before
 * decryption, so they are left out. */
static GstStructure *
_encrypted_structure (const GstStructure *in)
{
  // This is the reverse of _decrypted_structure. For example, video/x-h264 with width=640 becomes
  // application/x-cenc carrying protection-system and original-media-type=video/x-h264, and no
  // width.
  GstStructure *out = gst_structure_copy (in);
  gst_structure_remove_fields (out, "base-profile", "codec_data", "height", "framerate",
      "level", "pixel-aspect-ratio", "profile", "rate", "width", nullptr);
  // The name is read from in rather than out, so it is still the decrypted media type when out is
  // renamed below.
  gst_structure_set (out, "protection-system", G_TYPE_STRING, MOCK_PROTECTION_SYSTEM_ID,
      "original-media-type", G_TYPE_STRING, gst_structure_get_name (in), nullptr);
  gst_structure_set_name (out, "application/x-cenc");
  return out;
}

// direction names the pad that caps belongs to. Caps from the sink pad are encrypted and map to
// decrypted caps for the src pad; caps from the src pad map the other way.
static GstCaps *
gst_mockdecryptor_transform_caps (GstBaseTransform *base, GstPadDirection direction,
    GstCaps *caps, GstCaps *filter)
{
  if (direction == GST_PAD_UNKNOWN)
    return nullptr;

  GST_DEBUG_OBJECT (base, "direction: %s, caps: %" GST_PTR_FORMAT ", filter: %" GST_PTR_FORMAT,
      direction == GST_PAD_SRC ? "src" : "sink", caps, filter);

  GstCaps *res = gst_caps_new_empty ();
  guint n = gst_caps_get_size (caps);
  for (guint i = 0; i < n; i++) {
    const GstStructure *in = gst_caps_get_structure (caps, i);
    // Each input structure yields at most one output structure. A nullptr result means the
    // structure has no mapping.
    GstStructure *out = direction == GST_PAD_SINK ? _decrypted_structure (in)
                                                  : _encrypted_structure (in);
    if (!out)
      continue;

    // Different inputs can map to the same output. For example, two inputs that differ only in
    // width or height both lose those fields on the encrypted side, so each output structure is
    // added only once.
    gboolean duplicate = FALSE;
    guint n_res = gst_caps_get_size (res);
    for (guint j = 0; j < n_res && !duplicate; j++)
      duplicate = gst_structure_is_equal (gst_caps_get_structure (res, j), out);

    // gst_caps_append_structure takes ownership of out. A rejected duplicate must be freed here,
    // or it leaks.
    if (duplicate)
      gst_structure_free (out);
    else
      gst_caps_append_structure (res, out);
  }

  if (filter) {
    // GST_CAPS_INTERSECT_FIRST keeps the order of res. The intersection is a new caps, so the old
    // res is dropped.
    GstCaps *intersection = gst_caps_intersect_full (res, filter, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref (res);
    res = intersection;
  }

  GST_DEBUG_OBJECT (base, "returning %" GST_PTR_FORMAT, res);
  // If no structure mapped or the filter matched nothing, the result is empty caps, and
  // negotiation on that path fails.
  return res;
}

// The buffer is returned unchanged, so the payload passes through as it arrived.
static GstFlowReturn
gst_mockdecryptor_transform_ip (GstBaseTransform *base, GstBuffer *buffer)
{
  return GST_FLOW_OK;
}

static void
gst_mockdecryptor_class_init (GstMockDecryptorClass *klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseTransformClass *base_transform_class = GST_BASE_TRANSFORM_CLASS (klass);

  base_transform_class->transform_ip = GST_DEBUG_FUNCPTR (gst_mockdecryptor_transform_ip);
  base_transform_class->transform_caps = GST_DEBUG_FUNCPTR (gst_mockdecryptor_transform_caps);
  // With this set to FALSE, transform_ip is not called while the element is in passthrough.
  base_transform_class->transform_ip_on_passthrough = FALSE;

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);

  gst_element_class_set_static_metadata (element_class,
      "Mock decryptor element for unit tests", "Decryptor", "Use in unit tests",
      "Ranvik developers");

  GST_DEBUG_CATEGORY_INIT (gst_mockdecryptor_debug, "mockdecryptor", 0,
      "mock decryptor element");
}

// There is no instance state to set up.
static void
gst_mockdecryptor_init (GstMockDecryptor *self)
{
}

gboolean
_ranvik_mockdecryptor_register (void)
{
  // A null plugin registers the element in the process as a static element. The return value is
  // whatever gst_element_register reports.
  return gst_element_register (nullptr, "mockdecryptor", GST_RANK_MARGINAL,
      GST_TYPE_MOCKDECRYPTOR);
}
