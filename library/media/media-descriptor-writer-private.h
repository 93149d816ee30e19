/* Internal interface of the media descriptor writer (not installed). */
#pragma once

#include "media-descriptor-writer.h"

G_BEGIN_DECLS

/* Called on the thread running the frame-analysis pass, every 250 ms. */
typedef void (*RanvikMediaDescriptorWriterProgress) (GstClockTime position,
    GstClockTime duration, gpointer user_data);

/* ranvik_media_descriptor_writer_new_discover() with a progress callback
 * for the frame-analysis pass. */
RanvikMediaDescriptorWriter *_ranvik_media_descriptor_writer_new_discover_full (
    RanvikRunner *runner, const gchar *uri, RanvikMediaDescriptorWriterFlags flags,
    RanvikMediaDescriptorWriterProgress progress, gpointer user_data, GError **err);

G_END_DECLS
