/* ranvik: the in-memory media descriptor, what a media file must produce */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"

G_BEGIN_DECLS

/* Every node carries the XML text the writer produced for it (str_open and
 * str_close); both are NULL in descriptors read from a file. */

typedef struct {
  /* (element-type RanvikMediaTagNode) */
  GList *tags;
  gchar *str_open;
  gchar *str_close;
} RanvikMediaTagsNode;

typedef struct {
  GstTagList *taglist;
  /* A matching tag list was seen. */
  gboolean found;
  gchar *str_open;
  gchar *str_close;
} RanvikMediaTagNode;

typedef struct {
  /* (element-type RanvikMediaStreamNode) */
  GList *streams;
  RanvikMediaTagsNode *tags;
  guint64 id;
  gchar *uri;
  GstClockTime duration;
  gboolean frame_detection;
  gboolean skip_parsers;
  gboolean seekable;
  GstCaps *caps;
  gchar *str_open;
  gchar *str_close;
} RanvikMediaFileNode;

typedef struct {
  /* (element-type RanvikMediaFrameNode): ordered by frame id */
  GList *frames;
  RanvikMediaTagsNode *tags;
  GstCaps *caps;
  /* (element-type RanvikSegmentNode): in arrival order */
  GList *segments;
  gchar *id;
  gchar *padname;
  /* The pad the stream was matched with (owned), or NULL. */
  GstPad *pad;
  /* Cursor into @frames, for the pad monitors. */
  GList *cframe;
  gchar *str_open;
  gchar *str_close;
} RanvikMediaStreamNode;

typedef struct {
  guint64 id;
  guint64 offset;
  guint64 offset_end;
  GstClockTime duration;
  GstClockTime pts;
  GstClockTime dts;
  GstClockTime running_time;
  /* 1: key frame, 0: delta frame, -1: unknown */
  gint is_keyframe;
  /* Holds the checksum text; its timestamps, offsets and delta-unit flag
   * mirror the frame. This is what the pad monitors compare against. */
  GstBuffer *buf;
  gchar *checksum;
  gchar *str_open;
  gchar *str_close;
} RanvikMediaFrameNode;

typedef struct {
  /* Number of frames of the stream recorded before this segment. */
  gint next_frame_id;
  GstSegment segment;
  gchar *str_open;
  gchar *str_close;
} RanvikSegmentNode;

#define RANVIK_TYPE_MEDIA_DESCRIPTOR (ranvik_media_descriptor_get_type ())
#define RANVIK_MEDIA_DESCRIPTOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR, RanvikMediaDescriptor))
#define RANVIK_IS_MEDIA_DESCRIPTOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR))
#define RANVIK_MEDIA_DESCRIPTOR_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_MEDIA_DESCRIPTOR, RanvikMediaDescriptorClass))
#define RANVIK_MEDIA_DESCRIPTOR_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_MEDIA_DESCRIPTOR, RanvikMediaDescriptorClass))

typedef struct _RanvikMediaDescriptorClass RanvikMediaDescriptorClass;
typedef struct _RanvikMediaDescriptorPrivate RanvikMediaDescriptorPrivate;

struct _RanvikMediaDescriptor {
  GstObject parent;

  /* Held by the writer while it adds frames. */
  GMutex lock;

  RanvikMediaDescriptorPrivate *priv;

  gpointer _ranvik_reserved[4];
};

struct _RanvikMediaDescriptorClass {
  GstObjectClass parent;

  gpointer _ranvik_reserved[4];
};

GType ranvik_media_descriptor_get_type (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikMediaDescriptor, gst_object_unref)

gboolean ranvik_media_descriptor_detects_frames (RanvikMediaDescriptor *self);
GstClockTime ranvik_media_descriptor_get_duration (RanvikMediaDescriptor *self);
gboolean ranvik_media_descriptor_get_seekable (RanvikMediaDescriptor *self);
gboolean ranvik_media_descriptor_has_frame_info (RanvikMediaDescriptor *self);
GList *ranvik_media_descriptor_get_pads (RanvikMediaDescriptor *self);
gboolean ranvik_media_descriptor_get_buffers (RanvikMediaDescriptor *self, GstPad *pad,
    GCompareFunc compare_func, GList **bufs);
RanvikMediaFileNode *ranvik_media_descriptor_get_file_node (RanvikMediaDescriptor *self);
gboolean ranvik_media_descriptors_compare (RanvikMediaDescriptor *ref,
    RanvikMediaDescriptor *compared);

gboolean ranvik_tag_node_compare (RanvikMediaTagNode *tnode, const GstTagList *tlist);
void ranvik_filenode_free (RanvikMediaFileNode *filenode);

G_END_DECLS
