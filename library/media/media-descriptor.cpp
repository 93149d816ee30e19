/* media-descriptor: the in-memory model shared by the descriptor reader and
 * writer, and the accessors the pad monitors and the scenario use.
 *
 * A descriptor is built on one thread (the reader, or the writer on the
 * main thread) and then only read, except that the writer adds frames from
 * streaming threads under `lock`.
 */
#include "media-descriptor.h"

#include "ranvik-reporter.h"
#include "ranvik-runner.h"

GST_DEBUG_CATEGORY_STATIC (ranvik_media_descriptor_debug);
#define GST_CAT_DEFAULT ranvik_media_descriptor_debug

struct _RanvikMediaDescriptorPrivate {
  RanvikMediaFileNode *filenode;
};

enum {
  PROP_0,
  PROP_RUNNER,
};

static void ranvik_media_descriptor_reporter_init (RanvikReporterInterface *iface);

G_DEFINE_TYPE_WITH_CODE (RanvikMediaDescriptor, ranvik_media_descriptor, GST_TYPE_OBJECT,
    G_ADD_PRIVATE (RanvikMediaDescriptor)
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, ranvik_media_descriptor_reporter_init)
    GST_DEBUG_CATEGORY_INIT (ranvik_media_descriptor_debug, "ranvikmediadescriptor", 0,
        "Ranvik media descriptor"))

static void
ranvik_media_descriptor_reporter_init (RanvikReporterInterface *iface)
{
}

/* ---------------------------------------------------------------------- */
/* Node records                                                            */

static void
_tag_node_free (gpointer data)
{
  auto *node = static_cast<RanvikMediaTagNode *> (data);
  if (node->taglist)
    gst_tag_list_unref (node->taglist);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

static void
_tags_node_free (RanvikMediaTagsNode *node)
{
  if (!node)
    return;
  g_list_free_full (node->tags, _tag_node_free);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

static void
_frame_node_free (gpointer data)
{
  auto *node = static_cast<RanvikMediaFrameNode *> (data);
  if (node->buf)
    gst_buffer_unref (node->buf);
  g_free (node->checksum);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

static void
_segment_node_free (gpointer data)
{
  auto *node = static_cast<RanvikSegmentNode *> (data);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

static void
_stream_node_free (gpointer data)
{
  auto *node = static_cast<RanvikMediaStreamNode *> (data);
  g_list_free_full (node->frames, _frame_node_free);
  g_list_free_full (node->segments, _segment_node_free);
  _tags_node_free (node->tags);
  if (node->caps)
    gst_caps_unref (node->caps);
  if (node->pad)
    gst_object_unref (node->pad);
  g_free (node->id);
  g_free (node->padname);
  g_free (node->str_open);
  g_free (node->str_close);
  g_free (node);
}

/**
 * ranvik_filenode_free:
 * @filenode: (transfer full): a file node and everything below it
 */
void
ranvik_filenode_free (RanvikMediaFileNode *filenode)
{
  if (!filenode)
    return;
  g_list_free_full (filenode->streams, _stream_node_free);
  _tags_node_free (filenode->tags);
  if (filenode->caps)
    gst_caps_unref (filenode->caps);
  g_free (filenode->uri);
  g_free (filenode->str_open);
  g_free (filenode->str_close);
  g_free (filenode);
}

/**
 * ranvik_tag_node_compare:
 * @tnode: a tag node of a descriptor
 * @tlist: a tag list seen on the stream
 *
 * Marks @tnode as found when the two lists are equal.
 *
 * Returns: whether they are.
 */
gboolean
ranvik_tag_node_compare (RanvikMediaTagNode *tnode, const GstTagList *tlist)
{
  g_return_val_if_fail (tnode != nullptr, FALSE);
  g_return_val_if_fail (GST_IS_TAG_LIST (tlist), FALSE);

  if (!tnode->taglist || !gst_tag_list_is_equal (tnode->taglist, tlist))
    return FALSE;
  tnode->found = TRUE;
  return TRUE;
}

/* ---------------------------------------------------------------------- */
/* Accessors                                                               */

#define CHECK_DESCRIPTOR(self, val)                                          \
  G_STMT_START {                                                             \
    g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR (self), val);           \
    g_return_val_if_fail ((self)->priv->filenode != nullptr, val);           \
  } G_STMT_END

/**
 * ranvik_media_descriptor_get_file_node: (skip)
 *
 * Returns: (transfer none): the root of the descriptor's tree.
 */
RanvikMediaFileNode *
ranvik_media_descriptor_get_file_node (RanvikMediaDescriptor *self)
{
  CHECK_DESCRIPTOR (self, nullptr);
  return self->priv->filenode;
}

/**
 * ranvik_media_descriptor_detects_frames:
 *
 * Returns: whether the descriptor holds per-frame data.
 */
gboolean
ranvik_media_descriptor_detects_frames (RanvikMediaDescriptor *self)
{
  CHECK_DESCRIPTOR (self, FALSE);
  return self->priv->filenode->frame_detection;
}

GstClockTime
ranvik_media_descriptor_get_duration (RanvikMediaDescriptor *self)
{
  CHECK_DESCRIPTOR (self, 0);
  return self->priv->filenode->duration;
}

gboolean
ranvik_media_descriptor_get_seekable (RanvikMediaDescriptor *self)
{
  CHECK_DESCRIPTOR (self, FALSE);
  return self->priv->filenode->seekable;
}

/**
 * ranvik_media_descriptor_has_frame_info:
 *
 * Returns: whether some stream has at least one frame.
 */
gboolean
ranvik_media_descriptor_has_frame_info (RanvikMediaDescriptor *self)
{
  CHECK_DESCRIPTOR (self, FALSE);
  for (GList *l = self->priv->filenode->streams; l; l = l->next)
    if (static_cast<RanvikMediaStreamNode *> (l->data)->frames)
      return TRUE;
  return FALSE;
}

/**
 * ranvik_media_descriptor_get_pads:
 *
 * Returns: (transfer full) (element-type GstPad): one new pad per stream,
 * named after the stream's pad name.
 */
GList *
ranvik_media_descriptor_get_pads (RanvikMediaDescriptor *self)
{
  CHECK_DESCRIPTOR (self, nullptr);

  GList *pads = nullptr;
  for (GList *l = self->priv->filenode->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
    pads = g_list_prepend (pads, gst_pad_new (stream->padname, GST_PAD_UNKNOWN));
  }
  return g_list_reverse (pads);
}

/**
 * ranvik_media_descriptor_get_buffers:
 * @self: a descriptor
 * @pad: (nullable): the pad whose stream is wanted; %NULL for all streams
 * @compare_func: (nullable) (scope call): order of the result; frame order
 *   when %NULL
 * @bufs: (out) (transfer full) (element-type GstBuffer): where the expected
 *   frames' buffers are added, one new reference each
 *
 * A stream is selected when it was matched with @pad, or when it was
 * matched with no pad and @pad's current caps are a subset of its caps.
 * From the first selected stream on every stream is selected; with a
 * non-NULL @pad only that first one is used.
 *
 * Returns: whether a stream was selected.
 */
gboolean
ranvik_media_descriptor_get_buffers (RanvikMediaDescriptor *self, GstPad *pad,
    GCompareFunc compare_func, GList **bufs)
{
  CHECK_DESCRIPTOR (self, FALSE);
  g_return_val_if_fail (bufs != nullptr, FALSE);

  g_autoptr (GstCaps) pad_caps = pad ? gst_pad_get_current_caps (pad) : nullptr;
  gboolean selected = FALSE;

  for (GList *l = self->priv->filenode->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);

    if (!selected)
      selected = !pad || stream->pad == pad
          || (!stream->pad && pad_caps && stream->caps
              && gst_caps_is_subset (pad_caps, stream->caps));
    if (!selected)
      continue;

    GList *in_order = nullptr;
    for (GList *f = stream->frames; f; f = f->next) {
      auto *frame = static_cast<RanvikMediaFrameNode *> (f->data);
      if (!frame->buf)
        continue;
      if (compare_func)
        *bufs = g_list_insert_sorted (*bufs, gst_buffer_ref (frame->buf), compare_func);
      else
        in_order = g_list_prepend (in_order, gst_buffer_ref (frame->buf));
    }
    *bufs = g_list_concat (*bufs, g_list_reverse (in_order));

    if (pad)
      break;
  }

  return selected;
}

/* ---------------------------------------------------------------------- */
/* Object                                                                  */

static void
ranvik_media_descriptor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      ranvik_reporter_set_runner (RANVIK_REPORTER (object),
          static_cast<RanvikRunner *> (g_value_get_object (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_media_descriptor_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      g_value_take_object (value, ranvik_reporter_get_runner (RANVIK_REPORTER (object)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_media_descriptor_finalize (GObject *object)
{
  auto *self = RANVIK_MEDIA_DESCRIPTOR (object);

  ranvik_filenode_free (self->priv->filenode);
  self->priv->filenode = nullptr;
  g_mutex_clear (&self->lock);

  G_OBJECT_CLASS (ranvik_media_descriptor_parent_class)->finalize (object);
}

static void
ranvik_media_descriptor_class_init (RanvikMediaDescriptorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->set_property = ranvik_media_descriptor_set_property;
  gobject_class->get_property = ranvik_media_descriptor_get_property;
  gobject_class->finalize = ranvik_media_descriptor_finalize;

  g_object_class_install_property (gobject_class, PROP_RUNNER,
      g_param_spec_object (RANVIK_REPORTER_RUNNER_PROPERTY, "RANVIK Runner",
          "The Ranvik runner to report errors to", RANVIK_TYPE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY
              | G_PARAM_STATIC_STRINGS)));
}

static void
ranvik_media_descriptor_init (RanvikMediaDescriptor *self)
{
  self->priv = static_cast<RanvikMediaDescriptorPrivate *> (
      ranvik_media_descriptor_get_instance_private (self));
  self->priv->filenode = g_new0 (RanvikMediaFileNode, 1);
  self->priv->filenode->duration = GST_CLOCK_TIME_NONE;
  g_mutex_init (&self->lock);
}
