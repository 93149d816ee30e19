/* ranvik: the reader of media descriptor XML files.
 *
 * Media descriptors are not supported yet; the parser entry point exists so
 * that callers can already ask for one and get a clear error back. */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"

G_BEGIN_DECLS

typedef struct _RanvikMediaDescriptorParser RanvikMediaDescriptorParser;

/**
 * ranvik_media_descriptor_parser_new:
 * @runner: the runner the descriptor reports to
 * @xmlpath: the XML file to read
 * @error: (out) (optional): where to put the reason of a failure
 *
 * Returns: (transfer full) (nullable) (type Ranvik.MediaDescriptor): the
 * parsed descriptor, or %NULL with @error set.
 */
RanvikMediaDescriptorParser *ranvik_media_descriptor_parser_new (RanvikRunner *runner,
    const gchar *xmlpath, GError **error);

G_END_DECLS
