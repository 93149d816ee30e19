/* ranvik: builds media descriptors from real media and writes them as XML. */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "media-descriptor.h"

/* Wraps the declarations in extern "C" when compiled as C++, so these functions keep C linkage for
   both C and C++ callers. */
G_BEGIN_DECLS

#define RANVIK_TYPE_MEDIA_DESCRIPTOR_WRITER (ranvik_media_descriptor_writer_get_type ())
#define RANVIK_MEDIA_DESCRIPTOR_WRITER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR_WRITER, RanvikMediaDescriptorWriter))
#define RANVIK_IS_MEDIA_DESCRIPTOR_WRITER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR_WRITER))

typedef struct _RanvikMediaDescriptorWriter RanvikMediaDescriptorWriter;
typedef struct _RanvikMediaDescriptorWriterClass RanvikMediaDescriptorWriterClass;
/* Opaque private data of the writer, reached only through the priv pointer of the instance. */
typedef struct _RanvikMediaDescriptorWriterPrivate RanvikMediaDescriptorWriterPrivate;

struct _RanvikMediaDescriptorWriter {
  /* The parent instance comes first, so a writer pointer can be cast to RanvikMediaDescriptor and,
     through it, to GstObject. */
  RanvikMediaDescriptor parent;

  RanvikMediaDescriptorWriterPrivate *priv;

  /* Reserved pointer slots in the public instance layout; new per-instance state belongs behind
     priv. */
  gpointer _ranvik_reserved[4];
};

struct _RanvikMediaDescriptorWriterClass {
  RanvikMediaDescriptorClass parent;

  gpointer _ranvik_reserved[4];
};

/* Registers the type on its first call; RANVIK_TYPE_MEDIA_DESCRIPTOR_WRITER and the cast and check
   macros above all call it. */
GType ranvik_media_descriptor_writer_get_type (void);

/* Lets g_autoptr (RanvikMediaDescriptorWriter) drop its reference with gst_object_unref when the
   variable leaves scope. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikMediaDescriptorWriter, gst_object_unref)

RanvikMediaDescriptorWriter *ranvik_media_descriptor_writer_new (RanvikRunner *runner,
    const gchar *uri, GstClockTime duration, gboolean seekable);
RanvikMediaDescriptorWriter *ranvik_media_descriptor_writer_new_discover (RanvikRunner *runner,
    const gchar *uri, RanvikMediaDescriptorWriterFlags flags, GError **err);

gboolean ranvik_media_descriptor_writer_add_pad (RanvikMediaDescriptorWriter *writer,
    GstPad *pad);
gboolean ranvik_media_descriptor_writer_add_taglist (RanvikMediaDescriptorWriter *writer,
    const GstTagList *taglist);
gboolean ranvik_media_descriptor_writer_add_tags (RanvikMediaDescriptorWriter *writer,
    const gchar *stream_id, const GstTagList *taglist);
gboolean ranvik_media_descriptor_writer_add_frame (RanvikMediaDescriptorWriter *writer,
    GstPad *pad, GstBuffer *buf);

gchar *ranvik_media_descriptor_writer_serialize (RanvikMediaDescriptorWriter *writer);
gboolean ranvik_media_descriptor_writer_write (RanvikMediaDescriptorWriter *writer,
    const gchar *filename);

/* Closes the extern "C" block opened by G_BEGIN_DECLS. */
G_END_DECLS
