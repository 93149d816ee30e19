/* media-descriptor: the in-memory model shared by the descriptor reader and
 * writer, and the accessors the pad monitors and the scenario use.
 *
 * A descriptor is built on one thread (the reader, or the writer on the
 * main thread) and then only read, except that the writer adds frames from
 * streaming threads under `lock`.
 */
#include "media-descriptor.h"

#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"

#include <cstring>

GST_DEBUG_CATEGORY_STATIC (ranvik_media_descriptor_debug);
// Makes the GST_DEBUG family of macros in this file log to the category declared just above.
#define GST_CAT_DEFAULT ranvik_media_descriptor_debug

// Holds the root of the node tree. Init allocates it, finalize frees it, and CHECK_DESCRIPTOR
// rejects a descriptor whose root is null.
struct _RanvikMediaDescriptorPrivate {
  RanvikMediaFileNode *filenode;
};

enum {
  PROP_0,
  PROP_RUNNER,
};

static void ranvik_media_descriptor_reporter_init (RanvikReporterInterface *iface);

// Derives from GstObject and implements the reporter interface, which lets _report cast a
// descriptor with RANVIK_REPORTER and report issues on it.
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
  // Takes a gpointer so it can serve as the GDestroyNotify of g_list_free_full; the node owns a
  // reference to its tag list and its two strings.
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
  // A null tags node is accepted, because both the file and a stream may have no tags at all.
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
  // The buffer may be null, and get_buffers skips such frames, so the free must check it as well.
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
  // Frees the frames, segments and tags owned by the stream, then drops the references it holds on
  // its caps and its pad.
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
  // Accepts null. Otherwise it frees every stream subtree before the file's own fields, since the
  // streams are reached only through this list.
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

  // A node without a tag list never matches. Once found is set to TRUE it is never cleared here,
  // so one equal list is enough to mark the node.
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
  // Returns nullptr when self is not a descriptor or has no root node.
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
  // True when the root node's frame_detection flag is set.
  CHECK_DESCRIPTOR (self, FALSE);
  return self->priv->filenode->frame_detection;
}

GstClockTime
ranvik_media_descriptor_get_duration (RanvikMediaDescriptor *self)
{
  // An invalid descriptor gives 0, while a valid descriptor whose duration is unknown gives
  // GST_CLOCK_TIME_NONE, the value init stores.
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
  // Stops at the first stream whose frame list is non-empty.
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

  // Prepends and then reverses once, so the result is built in linear time and keeps the order of
  // the file's stream list.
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

  // Null when no pad is given or the pad has no caps yet; g_autoptr releases the caps when the
  // function returns.
  g_autoptr (GstCaps) pad_caps = pad ? gst_pad_get_current_caps (pad) : nullptr;
  gboolean selected = FALSE;

  for (GList *l = self->priv->filenode->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);

    // Once set, selected stays true. With a null pad the first stream is selected, so every stream
    // is read. With a pad, the loop breaks after the first match, so only that stream is read.
    // Example: streams A, B, C with only B on the pad gives B's frames alone.
    if (!selected)
      selected = !pad || stream->pad == pad
          || (!stream->pad && pad_caps && stream->caps
              && gst_caps_is_subset (pad_caps, stream->caps));
    if (!selected)
      continue;

    // *bufs must be null or a valid list on entry. New buffers are added to it and never replace
    // it.
    GList *in_order = nullptr;
    for (GList *f = stream->frames; f; f = f->next) {
      auto *frame = static_cast<RanvikMediaFrameNode *> (f->data);
      if (!frame->buf)
        continue;
      // With a compare function, each buffer is inserted in sorted position among everything
      // already in *bufs, including earlier streams and the caller's own entries. in_order then
      // stays empty, and the concat below does nothing.
      if (compare_func)
        *bufs = g_list_insert_sorted (*bufs, gst_buffer_ref (frame->buf), compare_func);
      else
        in_order = g_list_prepend (in_order, gst_buffer_ref (frame->buf));
    }
    *bufs = g_list_concat (*bufs, g_list_reverse (in_order));

    if (pad)
      break;
  }

  // TRUE as soon as a stream was selected, even when that stream had no buffered frames.
  return selected;
}

/* ---------------------------------------------------------------------- */
/* Comparison                                                              */

namespace {

// Issue identifiers passed to the reporter as quarks; each check below reports under exactly one
// of them.
constexpr const char *kDurationIncorrect = "file-checking::duration-incorrect";
constexpr const char *kSeekableIncorrect = "file-checking::seekable-incorrect";
constexpr const char *kProfileIncorrect = "file-checking::profile-incorrect";
constexpr const char *kTagDetectionIncorrect = "file-checking::tag-detection-incorrect";
constexpr const char *kSegmentIncorrect = "file-checking::segment-incorrect";
constexpr const char *kFramesIncorrect = "file-checking::frames-incorrect";

/* Fields that parsers add or change without the media being different. */
constexpr const char *kVolatileCapsFields[] = {
  "stream-format", "codec_data", "parsed", "frames", "alignment",
};

// G_GNUC_PRINTF (3, 4) lets the compiler check each format string against its arguments.
void
_report (RanvikMediaDescriptor *ref, const char *issue, const char *format, ...)
    G_GNUC_PRINTF (3, 4);

void
_report (RanvikMediaDescriptor *ref, const char *issue, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  // Interns the issue name as a quark and reports on the reference descriptor through its reporter
  // interface.
  ranvik_report_valist (RANVIK_REPORTER (ref), g_quark_from_static_string (issue), format, args);
  va_end (args);
}

/* Sources whose stream ids are derived from the location of the file. */
bool
_uri_has_location_based_ids (const gchar *uri)
{
  // A null URI has no location-based ids.
  return uri && (g_str_has_prefix (uri, "file://") || g_str_has_prefix (uri, "imagesequence:/")
      || g_str_has_prefix (uri, "http://127.0.0.1"));
}

/* The compared stream standing for @rstream, or nullptr. */
RanvikMediaStreamNode *
_find_compared_stream (RanvikMediaFileNode *ref, RanvikMediaStreamNode *rstream,
    RanvikMediaFileNode *cmp)
{
  // Exact id match first. g_strcmp0 treats two null ids as equal, so a stream without an id pairs
  // with the first compared stream without one.
  for (GList *l = cmp->streams; l; l = l->next) {
    auto *cstream = static_cast<RanvikMediaStreamNode *> (l->data);
    if (g_strcmp0 (cstream->id, rstream->id) == 0)
      return cstream;
  }

  // The digest fallback applies only when the reference URI is location-based and the compared
  // file has at least one stream.
  if (!rstream->id || !_uri_has_location_based_ids (ref->uri) || !cmp->streams)
    return nullptr;

  // The reference id is compared with the hex SHA-256 digest of the reference URI. An id equal to
  // the digest pairs with the first entry of the compared file's stream list.
  g_autofree gchar *digest = g_compute_checksum_for_string (G_CHECKSUM_SHA256, ref->uri, -1);
  if (g_strcmp0 (rstream->id, digest) == 0)
    return static_cast<RanvikMediaStreamNode *> (cmp->streams->data);
  if (!g_str_has_prefix (rstream->id, digest))
    return nullptr;

  // The hex digest contains no '/', so the first '/' marks the start of the per-stream suffix.
  // Example: reference id "<digest>/002" pairs with a compared id "abc/002".
  const gchar *rsuffix = strchr (rstream->id, '/');
  if (!rsuffix)
    return nullptr;
  for (GList *l = cmp->streams; l; l = l->next) {
    auto *cstream = static_cast<RanvikMediaStreamNode *> (l->data);
    const gchar *csuffix = cstream->id ? strchr (cstream->id, '/') : nullptr;
    if (csuffix && strcmp (csuffix, rsuffix) == 0)
      return cstream;
  }
  return nullptr;
}

/* The kind of a stream, from its caps: what a stream keeps from one
 * encoding of the content to another. */
const gchar *
_stream_type (RanvikMediaStreamNode *stream)
{
  // Caps that are null, empty or ANY give "unknown". Otherwise only the name of the first
  // structure decides the kind.
  if (!stream->caps || gst_caps_is_empty (stream->caps) || gst_caps_is_any (stream->caps))
    return "unknown";
  const gchar *name = gst_structure_get_name (gst_caps_get_structure (stream->caps, 0));
  if (g_str_has_prefix (name, "video/") || g_str_has_prefix (name, "image/"))
    return "video";
  if (g_str_has_prefix (name, "audio/"))
    return "audio";
  if (g_str_has_prefix (name, "text/") || g_str_has_prefix (name, "subtitle/")
      || g_str_has_prefix (name, "subpicture/") || g_str_has_prefix (name, "application/x-ssa")
      || g_str_has_prefix (name, "application/x-ass")
      || g_str_has_prefix (name, "application/x-subtitle"))
    return "subtitle";
  return "other";
}

/* The position of @stream among the streams of its type, in the order the
 * media lists them (the file's list holds them in reverse). */
guint
_stream_index (RanvikMediaFileNode *file, RanvikMediaStreamNode *stream)
{
  const gchar *type = _stream_type (stream);
  guint index = 0;
  // Walks from the last list element backwards because the list is in reverse media order,
  // counting earlier streams of the same kind. Example: media order video, audio, video gives the
  // second video index 1.
  for (GList *l = g_list_last (file->streams); l; l = l->prev) {
    auto *other = static_cast<RanvikMediaStreamNode *> (l->data);
    if (other == stream)
      break;
    if (g_str_equal (_stream_type (other), type))
      index++;
  }
  return index;
}

/* "video stream 0", for messages. */
gchar *
_stream_label (RanvikMediaFileNode *file, RanvikMediaStreamNode *stream)
{
  // Returns a newly allocated string that the caller frees.
  return g_strdup_printf ("%s stream %u", _stream_type (stream), _stream_index (file, stream));
}

/* The compared stream of the same type and index as @rstream, not
 * matched yet, or nullptr. */
RanvikMediaStreamNode *
_find_compared_stream_by_type (RanvikMediaFileNode *ref, RanvikMediaStreamNode *rstream,
    RanvikMediaFileNode *cmp, GList *taken)
{
  const gchar *type = _stream_type (rstream);
  const guint index = _stream_index (ref, rstream);
  // Indices are unique within a kind, so at most one compared stream can match. If it was already
  // taken, the result is nullptr rather than another stream.
  for (GList *l = g_list_last (cmp->streams); l; l = l->prev) {
    auto *cstream = static_cast<RanvikMediaStreamNode *> (l->data);
    if (g_str_equal (_stream_type (cstream), type) && _stream_index (cmp, cstream) == index)
      return g_list_find (taken, cstream) ? nullptr : cstream;
  }
  return nullptr;
}

GstCaps *
_comparable_caps (GstCaps *caps)
{
  // Works on a copy, so the descriptor's own caps stay unchanged. The volatile fields are removed
  // from every structure, not only the first.
  GstCaps *copy = gst_caps_copy (caps);
  for (guint i = 0; i < gst_caps_get_size (copy); i++) {
    GstStructure *s = gst_caps_get_structure (copy, i);
    for (const char *field : kVolatileCapsFields)
      gst_structure_remove_field (s, field);
  }
  return copy;
}

void
_compare_caps (RanvikMediaDescriptor *ref, RanvikMediaStreamNode *rstream,
    RanvikMediaStreamNode *cstream)
{
  // When only one side has caps, equal stays false and the missing side is printed as an empty
  // string.
  if (!rstream->caps && !cstream->caps)
    return;

  bool equal = false;
  if (rstream->caps && cstream->caps) {
    g_autoptr (GstCaps) rcaps = _comparable_caps (rstream->caps);
    g_autoptr (GstCaps) ccaps = _comparable_caps (cstream->caps);
    equal = gst_caps_is_equal (rcaps, ccaps);
  }
  if (equal)
    return;

  g_autofree gchar *rtext = rstream->caps ? gst_caps_to_string (rstream->caps) : g_strdup ("");
  g_autofree gchar *ctext = cstream->caps ? gst_caps_to_string (cstream->caps) : g_strdup ("");
  _report (ref, kProfileIncorrect,
      "Reference descriptor for stream %s has caps: %s but compared stream %s has caps: %s",
      rstream->id, rtext, cstream->id, ctext);
}

/* Every tag list of @tags, each followed by a line feed. */
gchar *
_tags_text (RanvikMediaTagsNode *tags)
{
  // g_string_free with FALSE hands back the character buffer, which the caller owns. Tag nodes
  // without a tag list are left out.
  GString *text = g_string_new (nullptr);
  for (GList *l = tags->tags; l; l = l->next) {
    auto *tag = static_cast<RanvikMediaTagNode *> (l->data);
    if (!tag->taglist)
      continue;
    g_autofree gchar *one = gst_tag_list_to_string (tag->taglist);
    g_string_append_printf (text, "%s\n", one);
  }
  return g_string_free (text, FALSE);
}

void
_compare_tags (RanvikMediaDescriptor *ref, RanvikMediaStreamNode *rstream,
    RanvikMediaStreamNode *cstream)
{
  RanvikMediaTagsNode *rtags = rstream->tags;
  RanvikMediaTagsNode *ctags = cstream->tags;

  // With no tags on either side there is nothing to compare. If only one side has tags, one report
  // names the lists of the other side.
  if (!rtags && !ctags)
    return;
  if (!rtags) {
    g_autofree gchar *found = _tags_text (ctags);
    _report (ref, kTagDetectionIncorrect,
        "Reference descriptor for stream %s has NO tags but tags found: %s", rstream->id, found);
    return;
  }
  if (!ctags) {
    g_autofree gchar *expected = _tags_text (rtags);
    _report (ref, kTagDetectionIncorrect,
        "Reference descriptor for stream %s has tags:\n %s\n but NO tags found on the stream",
        rstream->id, expected);
    return;
  }

  // Each reference tag list must equal some compared tag list. Extra compared lists are not
  // reported, and the loop stops after the first missing one.
  for (GList *r = rtags->tags; r; r = r->next) {
    auto *rtag = static_cast<RanvikMediaTagNode *> (r->data);
    bool found = false;
    for (GList *c = ctags->tags; c && !found; c = c->next) {
      auto *ctag = static_cast<RanvikMediaTagNode *> (c->data);
      found = rtag->taglist && ctag->taglist && gst_tag_list_is_equal (rtag->taglist, ctag->taglist);
    }
    if (found)
      continue;
    g_autofree gchar *text = rtag->taglist ? gst_tag_list_to_string (rtag->taglist) : g_strdup ("");
    _report (ref, kTagDetectionIncorrect,
        "Reference descriptor for stream %s has tags %s but no equivalent taglist was found on "
        "the compared stream", rstream->id, text);
    return;
  }
}

gchar *
_segments_diff (GList *rsegments, GList *csegments)
{
  GString *text = g_string_new (nullptr);
  for (GList *l = rsegments; l; l = l->next) {
    // Uses gst_info_strdup_printf because GST_SEGMENT_FORMAT is a GStreamer printf extension.
    // Reference segments are marked '-' and compared ones '+'.
    g_autofree gchar *line = gst_info_strdup_printf ("%c %" GST_SEGMENT_FORMAT "\n", '-',
        &static_cast<RanvikSegmentNode *> (l->data)->segment);
    g_string_append (text, line);
  }
  for (GList *l = csegments; l; l = l->next) {
    g_autofree gchar *line = gst_info_strdup_printf ("%c %" GST_SEGMENT_FORMAT "\n", '+',
        &static_cast<RanvikSegmentNode *> (l->data)->segment);
    g_string_append (text, line);
  }
  return g_string_free (text, FALSE);
}

/* Reports the first difference between two segments; true when there is one. */
bool
_compare_segment (RanvikMediaDescriptor *ref, const gchar *stream_id, const gchar *label,
    gint index, RanvikSegmentNode *rnode, RanvikSegmentNode *cnode)
{
  const GstSegment &r = rnode->segment;
  const GstSegment &c = cnode->segment;

  // Checks run in a fixed order (frame position, flags, rate, applied_rate, then the 64-bit
  // positions), and only the first difference is reported.
  if (rnode->next_frame_id != cnode->next_frame_id) {
    _report (ref, kSegmentIncorrect,
        "Segment %" GST_SEGMENT_FORMAT " didn't come before the same frame ID, expected to "
        "come before %d, came before %d (%s)", &r, rnode->next_frame_id, cnode->next_frame_id,
        label);
    return true;
  }
  if (r.flags != c.flags) {
    _report (ref, kSegmentIncorrect,
        "Stream %s segment %d has flags mismatch, Expected %d got: %d (%s)", stream_id, index,
        r.flags, c.flags, label);
    return true;
  }
  // Rates are compared as exact doubles.
  if (r.rate != c.rate) {
    _report (ref, kSegmentIncorrect,
        "Stream %s segment %d has rate mismatch, Expected %f got: %f (%s)", stream_id, index,
        r.rate, c.rate, label);
    return true;
  }
  if (r.applied_rate != c.applied_rate) {
    _report (ref, kSegmentIncorrect,
        "Stream %s segment %d has applied_rate mismatch, Expected %f got: %f (%s)", stream_id,
        index, r.applied_rate, c.applied_rate, label);
    return true;
  }

  // A table of pointers to members lets one loop check and name every 64-bit field of GstSegment.
  struct Field {
    const char *name;
    guint64 GstSegment::*member;
  };
  static const Field fields[] = {
    { "base", &GstSegment::base }, { "offset", &GstSegment::offset },
    { "start", &GstSegment::start }, { "stop", &GstSegment::stop },
    { "time", &GstSegment::time }, { "duration", &GstSegment::duration },
  };
  for (const Field &f : fields) {
    if (r.*f.member == c.*f.member)
      continue;
    _report (ref, kSegmentIncorrect,
        "Stream %s segment %d has %s mismatch, Expected %" G_GUINT64_FORMAT " got: %"
        G_GUINT64_FORMAT " (%s)", stream_id, index, f.name, static_cast<guint64> (r.*f.member),
        static_cast<guint64> (c.*f.member), label);
    return true;
  }
  return false;
}

void
_compare_segments (RanvikMediaDescriptor *ref, RanvikMediaStreamNode *rstream,
    RanvikMediaStreamNode *cstream, const gchar *label)
{
  // Without reference segments nothing is checked, even if the compared stream has some.
  if (!rstream->segments)
    return;

  guint rcount = g_list_length (rstream->segments);
  guint ccount = g_list_length (cstream->segments);
  // A count mismatch is reported with the full diff, but the pairwise check still runs over the
  // shorter of the two lists.
  if (rcount != ccount) {
    g_autofree gchar *diff = _segments_diff (rstream->segments, cstream->segments);
    _report (ref, kSegmentIncorrect, "Stream reference has %i segments, compared one has %i "
        "segments (%s)\n%s", rcount, ccount, label, diff);
  }

  gint index = 0;
  // index counts the pairs, so a message names the segment by its position in both lists.
  for (GList *r = rstream->segments, *c = cstream->segments; r && c;
       r = r->next, c = c->next, index++) {
    if (_compare_segment (ref, rstream->id, label, index,
            static_cast<RanvikSegmentNode *> (r->data),
            static_cast<RanvikSegmentNode *> (c->data)))
      return;
  }
}

/* Reports the first difference between two frames; true when there is one. */
bool
_compare_frame (RanvikMediaDescriptor *ref, const gchar *stream_id, const gchar *label,
    RanvikMediaFrameNode *r, RanvikMediaFrameNode *c)
{
  /* Where the frame is: the stream's kind and index, the frame's time. */
  const GstClockTime time = GST_CLOCK_TIME_IS_VALID (r->pts) ? r->pts : r->dts;
  // The location text joins the stream label with the frame's time, which is the pts, or the dts
  // when the pts is unset.
  g_autofree gchar *where = g_strdup_printf ("%s, frame at %" GST_TIME_FORMAT, label,
      GST_TIME_ARGS (time));

  // Ids are checked first; a mismatch here makes the timing checks meaningless.
  if (r->id != c->id) {
    _report (ref, kFramesIncorrect, "Stream frame %s ids mismatch: %" G_GUINT64_FORMAT " != %"
        G_GUINT64_FORMAT " (%s)", stream_id, r->id, c->id, where);
    return true;
  }

  struct Field {
    const char *name;
    guint64 RanvikMediaFrameNode::*member;
  };
  static const Field fields[] = {
    { "pts", &RanvikMediaFrameNode::pts }, { "dts", &RanvikMediaFrameNode::dts },
    { "duration", &RanvikMediaFrameNode::duration },
    { "running_time", &RanvikMediaFrameNode::running_time },
  };
  for (const Field &f : fields) {
    // A reference value of G_MAXUINT64 (GST_CLOCK_TIME_NONE for these time fields) is skipped, so
    // an unknown reference value never counts as a mismatch.
    if (r->*f.member == G_MAXUINT64 || r->*f.member == c->*f.member)
      continue;
    _report (ref, kFramesIncorrect, "Stream %s frames with id %" G_GUINT64_FORMAT " have %s "
        "mismatch. Expected %" G_GUINT64_FORMAT ", got %" G_GUINT64_FORMAT " (%s)", stream_id,
        r->id, f.name, static_cast<guint64> (r->*f.member), static_cast<guint64> (c->*f.member),
        where);
    return true;
  }
  // A reference is_keyframe of -1 means unknown and is skipped.
  if (r->is_keyframe != -1 && r->is_keyframe != c->is_keyframe) {
    _report (ref, kFramesIncorrect, "Stream %s frames with id %" G_GUINT64_FORMAT " have "
        "is_keyframe mismatch. Expected %d, got %d (%s)", stream_id, r->id, r->is_keyframe,
        c->is_keyframe, where);
    return true;
  }
  /* Same timing with other data is still another frame. */
  if (r->checksum && c->checksum && strcmp (r->checksum, c->checksum) != 0) {
    // Checked only when both frames carry a checksum.
    _report (ref, kFramesIncorrect, "Stream %s frames with id %" G_GUINT64_FORMAT " have "
        "checksum mismatch. Expected %s, got %s (%s)", stream_id, r->id, r->checksum, c->checksum,
        where);
    return true;
  }
  return false;
}

void
_compare_frames (RanvikMediaDescriptor *ref, RanvikMediaStreamNode *rstream,
    RanvikMediaStreamNode *cstream, const gchar *label)
{
  guint rcount = g_list_length (rstream->frames);
  guint ccount = g_list_length (cstream->frames);
  // Unlike segments, a frame count mismatch ends the frame check for this stream, with a single
  // report.
  if (rcount != ccount) {
    _report (ref, kFramesIncorrect, "Stream reference has %i frames, compared one has %i frames "
        "(%s %s)", rcount, ccount, label, rstream->id);
    return;
  }
  // Stops at the first differing frame, so each stream gets at most one frame report.
  for (GList *r = rstream->frames, *c = cstream->frames; r && c; r = r->next, c = c->next) {
    if (_compare_frame (ref, rstream->id, label, static_cast<RanvikMediaFrameNode *> (r->data),
            static_cast<RanvikMediaFrameNode *> (c->data)))
      return;
  }
}

} // namespace

/**
 * ranvik_media_descriptors_compare:
 * @ref: the reference descriptor; every difference is reported on it
 * @compared: the descriptor checked against @ref
 *
 * Returns: %FALSE when the two descriptors do not have the same number of
 * streams, %TRUE otherwise (the differences are reports, not the result).
 */
gboolean
ranvik_media_descriptors_compare (RanvikMediaDescriptor *ref, RanvikMediaDescriptor *compared)
{
  // Both descriptors must be valid and have a root node; otherwise the function returns FALSE
  // before any report is made.
  CHECK_DESCRIPTOR (ref, FALSE);
  CHECK_DESCRIPTOR (compared, FALSE);

  RanvikMediaFileNode *rfile = ref->priv->filenode;
  RanvikMediaFileNode *cfile = compared->priv->filenode;

  // Durations must match exactly; GST_CLOCK_TIME_NONE on one side only counts as a difference.
  if (rfile->duration != cfile->duration)
    _report (ref, kDurationIncorrect, "Duration %" GST_TIME_FORMAT " is different from the "
        "reference %" GST_TIME_FORMAT, GST_TIME_ARGS (cfile->duration),
        GST_TIME_ARGS (rfile->duration));

  // The ! turns each gboolean into 0 or 1, so any two nonzero values count as equal.
  if (!rfile->seekable != !cfile->seekable)
    _report (ref, kSeekableIncorrect, "File known as %s but is reported %s now",
        rfile->seekable ? "seekable" : "not seekable",
        cfile->seekable ? "seekable" : "not seekable");

  guint rcount = g_list_length (rfile->streams);
  guint ccount = g_list_length (cfile->streams);
  // The only FALSE result for valid descriptors. Every later difference is reported while the
  // function still returns TRUE.
  if (rcount != ccount) {
    _report (ref, kProfileIncorrect,
        "Reference descriptor has %i streams != compared which has %i streams", rcount, ccount);
    return FALSE;
  }

  /* Streams pair up by id first. The ids of another encoding or muxing of
   * the same content differ (muxers number their tracks their own way), so
   * the streams no id matches pair up by type and order, said in a note. In
   * the order of the media. */
  GList *rstreams = g_list_reverse (g_list_copy (rfile->streams));
  // matched runs parallel to rstreams and holds the id-matched compared stream, or nullptr, for
  // each reference stream.
  GList *matched = nullptr;
  for (GList *l = rstreams; l; l = l->next) {
    RanvikMediaStreamNode *cstream = _find_compared_stream (rfile,
        static_cast<RanvikMediaStreamNode *> (l->data), cfile);
    // A compared stream already claimed by an earlier reference stream is not reused; this later
    // stream falls back to matching by type and order.
    if (cstream && g_list_find (matched, cstream))
      cstream = nullptr;
    matched = g_list_append (matched, cstream);
  }
  for (GList *l = rstreams, *m = matched; l; l = l->next, m = m->next) {
    auto *rstream = static_cast<RanvikMediaStreamNode *> (l->data);
    g_autofree gchar *label = _stream_label (rfile, rstream);
    auto *cstream = static_cast<RanvikMediaStreamNode *> (m->data);
    if (!cstream) {
      // Passing matched keeps streams claimed by id from being taken again. Storing the result in
      // m->data makes later lookups by type skip it too.
      cstream = _find_compared_stream_by_type (rfile, rstream, cfile, matched);
      if (cstream) {
        m->data = cstream;
        ranvik_printf (ref, "Note: %s has id %s in the reference and %s in the compared media: "
            "matched by type and order as the ids differ\n", label, rstream->id, cstream->id);
      }
    }
    // An unmatched stream gets a report, and the loop goes on with the remaining streams.
    if (!cstream) {
      _report (ref, kProfileIncorrect, "Could not find stream %s in the compared descriptor "
          "(%s)", rstream->id, label);
      continue;
    }
    // The four checks are independent, and each one reports its own difference.
    _compare_caps (ref, rstream, cstream);
    _compare_tags (ref, rstream, cstream);
    _compare_segments (ref, rstream, cstream, label);
    _compare_frames (ref, rstream, cstream, label);
  }
  // Frees only the list cells; the nodes belong to the two descriptors, since rstreams is a
  // shallow copy.
  g_list_free (matched);
  g_list_free (rstreams);
  return TRUE;
}

/* ---------------------------------------------------------------------- */
/* Object                                                                  */

static void
ranvik_media_descriptor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    // The runner is stored through the reporter interface. The property is construct-only, so this
    // runs once, at creation.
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
      // g_value_take_object hands the returned reference to the GValue without adding one.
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

  // The descriptor owns the whole tree, so every node, buffer, caps and pad reference held in it
  // is released here.
  ranvik_filenode_free (self->priv->filenode);
  self->priv->filenode = nullptr;
  // The lock is initialized in init and cleared only here, after the tree it guards is gone.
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

  // Registered under RANVIK_REPORTER_RUNNER_PROPERTY, the property name the reporter interface
  // uses for its runner.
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
  // Every descriptor starts with an empty root node: no streams, not seekable, no frame detection,
  // and a duration of GST_CLOCK_TIME_NONE until one is set.
  self->priv->filenode = g_new0 (RanvikMediaFileNode, 1);
  self->priv->filenode->duration = GST_CLOCK_TIME_NONE;
  g_mutex_init (&self->lock);
}
