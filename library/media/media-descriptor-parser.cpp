/* media-descriptor-parser: stand-in until media descriptors exist.
 *
 * No descriptor can be built yet, so every request fails with an error that
 * says so; callers then refuse the file instead of running without it. */
#include "media-descriptor-parser.h"
#include <gio/gio.h>

RanvikMediaDescriptorParser *
ranvik_media_descriptor_parser_new (RanvikRunner *runner, const gchar *xmlpath,
    GError **error)
{
  g_return_val_if_fail (xmlpath != nullptr, nullptr);

  g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
      "media descriptors are not supported yet (%s)", xmlpath);
  return nullptr;
}
