/* ranvik: the reader of media descriptor XML files. */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "media-descriptor.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_MEDIA_DESCRIPTOR_PARSER (ranvik_media_descriptor_parser_get_type ())
#define RANVIK_MEDIA_DESCRIPTOR_PARSER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR_PARSER, RanvikMediaDescriptorParser))
#define RANVIK_IS_MEDIA_DESCRIPTOR_PARSER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR_PARSER))

typedef struct _RanvikMediaDescriptorParser RanvikMediaDescriptorParser;
typedef struct _RanvikMediaDescriptorParserClass RanvikMediaDescriptorParserClass;
typedef struct _RanvikMediaDescriptorParserPrivate RanvikMediaDescriptorParserPrivate;

struct _RanvikMediaDescriptorParser {
  RanvikMediaDescriptor parent;

  RanvikMediaDescriptorParserPrivate *priv;

  gpointer _ranvik_reserved[4];
};

struct _RanvikMediaDescriptorParserClass {
  RanvikMediaDescriptorClass parent;

  gpointer _ranvik_reserved[4];
};

GType ranvik_media_descriptor_parser_get_type (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikMediaDescriptorParser, gst_object_unref)

/**
 * ranvik_media_descriptor_parser_new:
 * @runner: (nullable): the runner the descriptor reports to
 * @xmlpath: the XML file to read
 * @error: (out) (optional): where to put the reason of a failure
 *
 * Returns: (transfer full) (nullable) (type Ranvik.MediaDescriptor): the
 * parsed descriptor, or %NULL with @error set.
 */
RanvikMediaDescriptorParser *ranvik_media_descriptor_parser_new (RanvikRunner *runner,
    const gchar *xmlpath, GError **error);
RanvikMediaDescriptorParser *ranvik_media_descriptor_parser_new_from_xml (RanvikRunner *runner,
    const gchar *xml, GError **error);

gchar *ranvik_media_descriptor_parser_get_xml_path (RanvikMediaDescriptorParser *parser);
gboolean ranvik_media_descriptor_parser_add_stream (RanvikMediaDescriptorParser *parser,
    GstPad *pad);
gboolean ranvik_media_descriptor_parser_all_stream_found (RanvikMediaDescriptorParser *parser);
gboolean ranvik_media_descriptor_parser_add_taglist (RanvikMediaDescriptorParser *parser,
    GstTagList *taglist);
gboolean ranvik_media_descriptor_parser_all_tags_found (RanvikMediaDescriptorParser *parser);

G_END_DECLS
