/* ranvik: a stand-in decryptor for tests of protected (CENC) streams (not installed) */
#pragma once

#include <gst/gst.h>
#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define GST_TYPE_MOCKDECRYPTOR (gst_mockdecryptor_get_type ())
G_DECLARE_FINAL_TYPE (GstMockDecryptor, gst_mockdecryptor, GST, MOCKDECRYPTOR,
    GstBaseTransform)

/* Registers the "mockdecryptor" element (marginal rank) with the registry;
 * harmless when it already is. */
gboolean _ranvik_mockdecryptor_register (void);

G_END_DECLS
