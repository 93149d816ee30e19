/* media-descriptor-keyfile: a media descriptor made from the key-file
 * media-info form. That form knows less than the XML one (no streams,
 * tags, segments or frames), so the descriptor holds the file-level facts
 * only: what the scenario and the checks read from a descriptor without
 * frames. */
#include "media-descriptor-keyfile-private.h"

#include "ranvik-media-info.h"

#include <cstring>

gboolean
_ranvik_media_descriptor_text_is_key_file (const gchar *text, gssize length)
{
  g_return_val_if_fail (text != nullptr, FALSE);

  const gchar *end = text + (length < 0 ? strlen (text) : static_cast<gsize> (length));
  const gchar *p = text;
  if (end - p >= 3 && memcmp (p, "\xEF\xBB\xBF", 3) == 0)
    p += 3;
  while (p < end) {
    if (g_ascii_isspace (*p)) {
      p++;
    } else if (*p == '#') {
      const gchar *newline = static_cast<const gchar *> (memchr (p, '\n', end - p));
      p = newline ? newline + 1 : end;
    } else {
      return *p == '[';
    }
  }
  return FALSE;
}

gboolean
_ranvik_media_descriptor_fill_from_key_file (RanvikMediaDescriptor *descriptor,
    const gchar *path, GError **error)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR (descriptor), FALSE);
  g_return_val_if_fail (path != nullptr, FALSE);

  GError *load_error = nullptr;
  RanvikMediaInfo *info = ranvik_media_info_load (path, &load_error);
  if (!info || load_error) {
    if (load_error)
      g_propagate_prefixed_error (error, load_error, "Not a usable media-info key file: ");
    else
      g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
          "Not a usable media-info key file");
    ranvik_media_info_free (info);
    return FALSE;
  }

  RanvikMediaFileNode *file = ranvik_media_descriptor_get_file_node (descriptor);
  file->uri = g_strdup (info->uri);
  file->duration = info->duration;
  file->seekable = info->seekable;
  if (info->stream_info && info->stream_info->caps)
    file->caps = gst_caps_ref (info->stream_info->caps);
  ranvik_media_info_free (info);
  return TRUE;
}
