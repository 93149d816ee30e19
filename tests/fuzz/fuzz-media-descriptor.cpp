/* libFuzzer target: the media descriptor XML reader, then everything that
 * walks what it built (accessors, the expected frames of the pad monitors,
 * tag ticking, and the comparison of the descriptor with a second reading
 * of the same text). A document is either refused with an error or read
 * whole; nothing may crash, hang or leave a GLib critical. */
#include <gst/gst.h>

#include "fuzz-files.h"
#include "media-descriptor-parser.h"
#include "ranvik.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int
LLVMFuzzerInitialize (int *argc, char ***argv)
{
  gst_init (nullptr, nullptr);
  make_criticals_fatal ();
  /* The comparison raises issues: they must be registered. */
  ranvik_init ();
  return 0;
}

static RanvikMediaDescriptorParser *
read_or_refuse (const std::string &text)
{
  GError *error = nullptr;
  RanvikMediaDescriptorParser *parser = ranvik_media_descriptor_parser_new_from_xml (nullptr,
      text.c_str (), &error);
  /* Exactly one of the two. */
  if (!parser == !error)
    abort ();
  if (error) {
    if (!error->message)
      abort ();
    g_error_free (error);
  }
  return parser;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::string text (reinterpret_cast<const char *> (data), size);
  text.resize (strlen (text.c_str ()));

  RanvikMediaDescriptorParser *parser = read_or_refuse (text);
  if (!parser)
    return 0;
  auto *descriptor = RANVIK_MEDIA_DESCRIPTOR (parser);

  ranvik_media_descriptor_detects_frames (descriptor);
  ranvik_media_descriptor_has_frame_info (descriptor);
  ranvik_media_descriptor_get_duration (descriptor);
  g_list_free_full (ranvik_media_descriptor_get_pads (descriptor), gst_object_unref);

  GList *bufs = nullptr;
  ranvik_media_descriptor_get_buffers (descriptor, nullptr, nullptr, &bufs);
  g_list_free_full (bufs, reinterpret_cast<GDestroyNotify> (gst_buffer_unref));

  GstTagList *tags = gst_tag_list_new_empty ();
  ranvik_media_descriptor_parser_add_taglist (parser, tags);
  gst_tag_list_unref (tags);
  ranvik_media_descriptor_parser_all_tags_found (parser);
  ranvik_media_descriptor_parser_all_stream_found (parser);

  /* A second reading matches the first. Streams sharing an id would be
   * compared with each other and raise critical reports, each of which
   * takes a backtrace: slow, and it tells nothing about the reader. */
  GHashTable *ids = g_hash_table_new (g_str_hash, g_str_equal);
  bool unique = true;
  for (GList *l = ranvik_media_descriptor_get_file_node (descriptor)->streams; l && unique;
       l = l->next) {
    const gchar *id = static_cast<RanvikMediaStreamNode *> (l->data)->id;
    unique = g_hash_table_add (ids, const_cast<gchar *> (id ? id : ""));
  }
  g_hash_table_unref (ids);

  RanvikMediaDescriptorParser *again = read_or_refuse (text);
  if (!again)
    abort ();
  if (unique)
    ranvik_media_descriptors_compare (descriptor, RANVIK_MEDIA_DESCRIPTOR (again));
  gst_object_unref (again);
  gst_object_unref (parser);
  return 0;
}
