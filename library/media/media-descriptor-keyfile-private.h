/* ranvik: media descriptors read from the key-file media-info form, so that
 * whatever reads a descriptor accepts both forms (not installed). */
#pragma once

#include <gst/gst.h>

#include "media-descriptor.h"

G_BEGIN_DECLS

/* Whether @text (of @length bytes, -1 when nul-terminated) is a media-info
 * key file rather than an XML descriptor: after blank and comment lines its
 * first character opens a group ("["). */
gboolean _ranvik_media_descriptor_text_is_key_file (const gchar *text, gssize length);

/* Fills @descriptor, still empty, with what the media-info key file @path
 * says: the URI, duration, seekability and the caps of the whole media.
 * Returns FALSE with @error set when the file cannot be used. */
gboolean _ranvik_media_descriptor_fill_from_key_file (RanvikMediaDescriptor *descriptor,
    const gchar *path, GError **error);

G_END_DECLS
