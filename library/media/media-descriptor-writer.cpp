/* media-descriptor-writer: builds a media descriptor from a media file and
 * writes it in the XML form the parser reads.
 *
 * Discovery (GstDiscoverer) gives the file's URI, duration, seekability,
 * tags and streams. The optional frame-analysis pass (media-descriptor-
 * frames.cpp) plays the file up to its coded streams and records every
 * segment and every frame. Each node keeps the XML text it is written as,
 * made with g_markup_printf_escaped() so that every value is escaped.
 */
#include "media-descriptor-writer-private.h"
#include "media-descriptor-writer-internal.h"

#include "ranvik-reporter.h"
#include "ranvik-runner.h"

#include <gst/pbutils/pbutils.h>

// Log category for the writer and its frame pass; the internal header declares it extern so the
// frame-pass code logs under the same name.
GST_DEBUG_CATEGORY (ranvik_media_descriptor_writer_debug);
#define GST_CAT_DEFAULT ranvik_media_descriptor_writer_debug

// Registers the writer as a subclass of RanvikMediaDescriptor with a private struct, and sets up
// the debug category when the type is first registered.
G_DEFINE_TYPE_WITH_CODE (RanvikMediaDescriptorWriter, ranvik_media_descriptor_writer,
    RANVIK_TYPE_MEDIA_DESCRIPTOR, G_ADD_PRIVATE (RanvikMediaDescriptorWriter)
    GST_DEBUG_CATEGORY_INIT (ranvik_media_descriptor_writer_debug,
        "ranvikmediadescriptorwriter", 0, "Ranvik media descriptor writer"))

#define CHECK_WRITER(writer, val)                                            \
  G_STMT_START {                                                             \
    g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_WRITER (writer), val);  \
    g_return_val_if_fail (_writer_file (writer) != nullptr, val);            \
  } G_STMT_END

RanvikMediaFileNode *
_writer_file (RanvikMediaDescriptorWriter *writer)
{
  // The file node belongs to the base descriptor. CHECK_WRITER refuses a writer for which this
  // returns NULL, so the public entry points below can dereference it.
  return ranvik_media_descriptor_get_file_node (RANVIK_MEDIA_DESCRIPTOR (writer));
}

namespace {

// Per-URI time limit given to gst_discoverer_new(). A file still being analysed after 60 seconds
// comes back as GST_DISCOVERER_TIMEOUT.
constexpr GstClockTime kDiscoveryTimeout = 60 * GST_SECOND;

/* Logs a discovery failure and hands it to the caller. */
void
_discovery_failed (GError **err, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

// Formats the message once, logs it in full and keeps it in @err. Only the first failure is kept,
// because an @err that is already set is left alone.
void
_discovery_failed (GError **err, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);

  // g_strchomp() trims trailing whitespace from the copy stored in @err. For example, "Analyzing
  // URI timed out\n" keeps its newline in the log but is stored as "Analyzing URI timed out".
  GST_ERROR ("%s", text);
  if (err && !*err)
    g_set_error_literal (err, GST_CORE_ERROR, GST_CORE_ERROR_FAILED, g_strchomp (text));
}

// Value of the type attribute in a stream's XML. A video info flagged as a still image becomes
// "image", and any other info type falls through to "Unknown".
const gchar *
_stream_type (GstDiscovererStreamInfo *info)
{
  if (GST_IS_DISCOVERER_AUDIO_INFO (info))
    return "audio";
  if (GST_IS_DISCOVERER_VIDEO_INFO (info))
    return gst_discoverer_video_info_is_image (GST_DISCOVERER_VIDEO_INFO (info)) ? "image"
                                                                                   : "video";
  if (GST_IS_DISCOVERER_SUBTITLE_INFO (info))
    return "subtitle";
  return "Unknown";
}

/* Caps with every structure reduced to its media type. */
GstCaps *
_bare_caps (const GstCaps *caps)
{
  // For example, "video/x-h264, stream-format=avc, width=640" becomes "video/x-h264".
  // gst_caps_merge_structure() adds a structure only when the caps do not already express it, so
  // two streams of one media type give a single bare structure.
  GstCaps *bare = gst_caps_new_empty ();
  for (guint i = 0; i < gst_caps_get_size (caps); i++) {
    const gchar *name = gst_structure_get_name (gst_caps_get_structure (caps, i));
    bare = gst_caps_merge_structure (bare, gst_structure_new_empty (name));
  }
  return bare;
}

// Turns one discovered stream into a stream node and widens the caps at which the frame pass
// stops.
void
_add_discovered_stream (RanvikMediaDescriptorWriter *writer, GstDiscovererStreamInfo *info)
{
  RanvikMediaDescriptorWriterPrivate *priv = writer->priv;
  g_autoptr (GstCaps) caps = gst_discoverer_stream_info_get_caps (info);
  const gchar *stream_id = gst_discoverer_stream_info_get_stream_id (info);

  // A stream without an ID is reported and left out. Tags and frames are matched to streams by ID,
  // so such a stream could not be filled later.
  if (!stream_id) {
    g_autofree gchar *text = caps ? gst_caps_to_string (caps) : g_strdup ("NULL");
    ranvik_report (RANVIK_REPORTER (writer), RANVIK_ISSUE_ID ("file-checking::no-stream-id"),
        "Stream with caps: %s has no stream ID", text);
    return;
  }

  // The node owns its ID copy and a caps reference. caps_text holds only the escaped markup text,
  // and "" stands in when discovery gave no caps.
  auto *stream = g_new0 (RanvikMediaStreamNode, 1);
  stream->id = g_strdup (stream_id);
  stream->caps = caps ? gst_caps_ref (caps) : nullptr;
  g_autofree gchar *caps_text = caps ? gst_caps_to_string (caps) : g_strdup ("");
  stream->str_open = g_markup_printf_escaped ("<stream type=\"%s\" caps=\"%s\" id=\"%s\">",
      _stream_type (info), caps_text, stream_id);
  stream->str_close = g_strdup ("</stream>");

  RanvikMediaFileNode *file = _writer_file (writer);
  // Prepending puts the newest stream first. Serialization walks this list in order, so the XML
  // lists streams in reverse discovery order.
  file->streams = g_list_prepend (file->streams, stream);

  // The stream is already in the list at this point, so add_tags can find it by stream_id.
  if (const GstTagList *tags = gst_discoverer_stream_info_get_tags (info))
    ranvik_media_descriptor_writer_add_tags (writer, stream_id, tags);

  // With NO_PARSER the frame pass stops at any caps of the stream's media type; otherwise it stops
  // only at the exact discovered caps. gst_caps_merge() takes both references and returns the
  // merged caps, which replace raw_caps.
  if (caps) {
    GstCaps *stop_at = (priv->flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER)
        ? _bare_caps (caps) : gst_caps_copy (caps);
    priv->raw_caps = gst_caps_merge (priv->raw_caps, stop_at);
  }
}

// Builds an empty tags node whose markup is the bare tags element.
RanvikMediaTagsNode *
_new_tags_node ()
{
  auto *tags = g_new0 (RanvikMediaTagsNode, 1);
  tags->str_open = g_strdup ("<tags>");
  tags->str_close = g_strdup ("</tags>");
  return tags;
}

// Creates the tags node on first use, then adds a copy of @taglist unless
// ranvik_tag_node_compare() matches an existing entry. It returns TRUE both when adding and when
// skipping a duplicate.
gboolean
_add_tags_to (RanvikMediaTagsNode **tags, const GstTagList *taglist)
{
  if (!*tags)
    *tags = _new_tags_node ();

  for (GList *l = (*tags)->tags; l; l = l->next) {
    if (ranvik_tag_node_compare (static_cast<RanvikMediaTagNode *> (l->data), taglist)) {
      GST_DEBUG ("Tag already in... not adding again %" GST_PTR_FORMAT, taglist);
      return TRUE;
    }
  }

  // The node keeps its own copy of the list for later comparisons. The XML holds the list's string
  // form in an escaped content attribute.
  auto *tag = g_new0 (RanvikMediaTagNode, 1);
  tag->taglist = gst_tag_list_copy (taglist);
  g_autofree gchar *text = gst_tag_list_to_string (taglist);
  tag->str_open = g_markup_printf_escaped ("<tag content=\"%s\"/>", text);
  (*tags)->tags = g_list_prepend ((*tags)->tags, tag);
  return TRUE;
}

/* Builds the writer's streams from what discovery found; false when the
 * result has no stream at all. */
bool
_add_discovered_streams (RanvikMediaDescriptorWriter *writer, GstDiscovererInfo *info)
{
  // The top of the discovery tree decides the layout: a container, or a chain of single streams.
  g_autoptr (GstDiscovererStreamInfo) top = gst_discoverer_info_get_stream_info (info);
  if (!top) {
    ranvik_report (RANVIK_REPORTER (writer), RANVIK_ISSUE_ID ("file-checking::no-stream-info"),
        "Discoverer info, does not contain the stream info");
    return false;
  }

  RanvikMediaFileNode *file = _writer_file (writer);

  // For a container, the container's caps become the file caps and every stream in the flattened
  // list is described.
  if (GST_IS_DISCOVERER_CONTAINER_INFO (top)) {
    file->caps = gst_discoverer_stream_info_get_caps (top);
    GList *streams = gst_discoverer_info_get_stream_list (info);
    for (GList *l = streams; l; l = l->next) {
      auto *stream = static_cast<GstDiscovererStreamInfo *> (l->data);
      /* Nested containers are described by the streams they hold. */
      if (!GST_IS_DISCOVERER_CONTAINER_INFO (stream))
        _add_discovered_stream (writer, stream);
    }
    // Frees the list returned by gst_discoverer_info_get_stream_list() together with the reference
    // it holds on each entry.
    gst_discoverer_stream_info_list_free (streams);
    return true;
  }

  /* A chain: a container format with a single stream (the container's caps
   * are the file's), or the stream itself. The frame pass stops at the
   * streams' caps in both cases, so that it records the same data the
   * decoders of a playback pipeline receive. */
  GstDiscovererStreamInfo *start = top;
  // Only a top that is neither audio nor video and has a next link is treated as a wrapping
  // format. Its caps go to the file and the walk starts one step down.
  if (!GST_IS_DISCOVERER_AUDIO_INFO (top) && !GST_IS_DISCOVERER_VIDEO_INFO (top)) {
    g_autoptr (GstDiscovererStreamInfo) next = gst_discoverer_stream_info_get_next (top);
    if (next) {
      file->caps = gst_discoverer_stream_info_get_caps (top);
      start = next;
    }
  }
  // The walk takes its own reference on the first link because each step releases the current link
  // after fetching the next one. Without that reference, the first unref would drop the reference
  // that top or next still owns.
  for (GstDiscovererStreamInfo *s = gst_discoverer_stream_info_ref (start); s;) {
    _add_discovered_stream (writer, s);
    GstDiscovererStreamInfo *next = gst_discoverer_stream_info_get_next (s);
    gst_discoverer_stream_info_unref (s);
    s = next;
  }
  return true;
}

} // namespace

/**
 * ranvik_media_descriptor_writer_new:
 * @runner: (nullable): the runner the writer reports to
 * @uri: the media's URI
 *
 * Returns: (transfer full): an empty descriptor of @uri, to be filled step
 * by step.
 */
RanvikMediaDescriptorWriter *
ranvik_media_descriptor_writer_new (RanvikRunner *runner, const gchar *uri,
    GstClockTime duration, gboolean seekable)
{
  // @duration and @seekable are stored as given. Discovery passes the values it found, and other
  // callers fill the rest of the descriptor with the add functions.
  g_return_val_if_fail (uri != nullptr, nullptr);

  auto *writer = static_cast<RanvikMediaDescriptorWriter *> (g_object_new (
      RANVIK_TYPE_MEDIA_DESCRIPTOR_WRITER, "ranvik-runner", runner, nullptr));
  // Sinks the floating reference, so the caller gets the single full reference.
  gst_object_ref_sink (writer);

  RanvikMediaFileNode *file = _writer_file (writer);
  file->uri = g_strdup (uri);
  file->duration = duration;
  file->seekable = seekable;
  // Only the closing tag is stored. serialize() builds the opening file element from the node's
  // fields each time it runs.
  file->str_close = g_strdup ("</file>");
  return writer;
}

RanvikMediaDescriptorWriter *
_ranvik_media_descriptor_writer_new_discover_full (RanvikRunner *runner, const gchar *uri,
    RanvikMediaDescriptorWriterFlags flags, RanvikMediaDescriptorWriterProgress progress,
    gpointer user_data, GError **err)
{
  g_return_val_if_fail (uri != nullptr, nullptr);
  // Requires an unset @err, because each failure path below writes into it.
  g_return_val_if_fail (err == nullptr || *err == nullptr, nullptr);

  GError *error = nullptr;
  g_autoptr (GstDiscoverer) discoverer = gst_discoverer_new (kDiscoveryTimeout, &error);
  if (!discoverer) {
    GST_ERROR ("Could not create discoverer");
    g_propagate_error (err, error);
    return nullptr;
  }

  // A GError from discovery is passed on as it is. A NULL info without an error, or any result
  // other than OK, goes through _discovery_failed() instead.
  g_autoptr (GstDiscovererInfo) info = gst_discoverer_discover_uri (discoverer, uri, &error);
  if (error) {
    GST_ERROR ("Could not discover URI: %s (error: %s)", uri, error->message);
    g_propagate_error (err, error);
    return nullptr;
  }
  if (!info) {
    _discovery_failed (err, "Could not discover URI: %s", uri);
    return nullptr;
  }

  switch (gst_discoverer_info_get_result (info)) {
    case GST_DISCOVERER_OK:
      break;
    case GST_DISCOVERER_URI_INVALID:
      _discovery_failed (err, "URI is not valid");
      return nullptr;
    case GST_DISCOVERER_TIMEOUT:
      _discovery_failed (err, "Analyzing URI timed out\n");
      return nullptr;
    case GST_DISCOVERER_BUSY:
      _discovery_failed (err, "Discoverer was busy\n");
      return nullptr;
    // Appends each installer detail string on its own line in parentheses, so the message names
    // every missing element.
    case GST_DISCOVERER_MISSING_PLUGINS: {
      g_autoptr (GString) text = g_string_new ("Missing plugins");
      const gchar **details = gst_discoverer_info_get_missing_elements_installer_details (info);
      for (gsize i = 0; details && details[i]; i++)
        g_string_append_printf (text, "\n(%s)", details[i]);
      _discovery_failed (err, "%s", text->str);
      return nullptr;
    }
    default:
      _discovery_failed (err, "Could not discover URI: %s", uri);
      return nullptr;
  }

  // Uses the URI as discovery reports it, not the @uri argument. The writer is freed automatically
  // on every early return below.
  g_autoptr (RanvikMediaDescriptorWriter) writer = ranvik_media_descriptor_writer_new (runner,
      gst_discoverer_info_get_uri (info), gst_discoverer_info_get_duration (info),
      gst_discoverer_info_get_seekable (info));
  // The flags must be set before the streams are added, because _add_discovered_stream() reads
  // NO_PARSER when it builds raw_caps.
  writer->priv->flags = flags;
  if (flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS)
    ranvik_reporter_set_handle_g_logs (RANVIK_REPORTER (writer));

  if (const GstTagList *tags = gst_discoverer_info_get_tags (info))
    ranvik_media_descriptor_writer_add_taglist (writer, tags);

  // Discovery succeeded but gave no stream tree. The writer has already reported the issue; this
  // also fails the call.
  if (!_add_discovered_streams (writer, info)) {
    _discovery_failed (err, "Discoverer info, does not contain the stream info");
    return nullptr;
  }

  // The frame pass runs only with FULL. When it fails, the descriptor built so far is dropped and
  // the error set by the pass is returned.
  if ((flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL)
      && !_ranvik_media_descriptor_writer_analyze_frames (writer, progress, user_data, err))
    return nullptr;

  // Takes the writer out of the automatic cleanup so ownership passes to the caller.
  return static_cast<RanvikMediaDescriptorWriter *> (g_steal_pointer (&writer));
}

/**
 * ranvik_media_descriptor_writer_new_discover:
 * @runner: (nullable): the runner the writer reports to
 * @uri: the media to describe
 * @flags: %RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL adds the frame pass
 * @err: (out) (optional): why it failed
 *
 * Returns: (transfer full) (nullable): the descriptor of @uri, %NULL when
 * the media could not be discovered or its frames could not be read.
 */
RanvikMediaDescriptorWriter *
ranvik_media_descriptor_writer_new_discover (RanvikRunner *runner, const gchar *uri,
    RanvikMediaDescriptorWriterFlags flags, GError **err)
{
  // Same as the _full variant, without progress reports during the frame pass.
  return _ranvik_media_descriptor_writer_new_discover_full (runner, uri, flags, nullptr, nullptr,
      err);
}

/**
 * ranvik_media_descriptor_writer_add_taglist:
 *
 * Adds @taglist to the file-level tags, unless an equal one is there.
 */
gboolean
ranvik_media_descriptor_writer_add_taglist (RanvikMediaDescriptorWriter *writer,
    const GstTagList *taglist)
{
  CHECK_WRITER (writer, FALSE);
  g_return_val_if_fail (GST_IS_TAG_LIST (taglist), FALSE);

  // Creates the file's tags node on first use.
  return _add_tags_to (&_writer_file (writer)->tags, taglist);
}

/**
 * ranvik_media_descriptor_writer_add_tags:
 *
 * Adds @taglist to the tags of the stream @stream_id, unless an equal one
 * is there.
 *
 * Returns: %FALSE when there is no such stream.
 */
gboolean
ranvik_media_descriptor_writer_add_tags (RanvikMediaDescriptorWriter *writer,
    const gchar *stream_id, const GstTagList *taglist)
{
  CHECK_WRITER (writer, FALSE);
  g_return_val_if_fail (stream_id != nullptr, FALSE);
  g_return_val_if_fail (GST_IS_TAG_LIST (taglist), FALSE);

  // Linear search by ID. If two streams share an ID, only the first in list order gets the tags.
  for (GList *l = _writer_file (writer)->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
    if (g_strcmp0 (stream->id, stream_id) == 0)
      return _add_tags_to (&stream->tags, taglist);
  }
  GST_WARNING ("Could not find stream with id: %s", stream_id);
  return FALSE;
}

/**
 * ranvik_media_descriptor_writer_add_pad:
 *
 * Describes the stream @pad carries (its current caps), once per pad.
 */
gboolean
ranvik_media_descriptor_writer_add_pad (RanvikMediaDescriptorWriter *writer, GstPad *pad)
{
  CHECK_WRITER (writer, FALSE);
  g_return_val_if_fail (GST_IS_PAD (pad), FALSE);

  RanvikMediaFileNode *file = _writer_file (writer);
  // Holds the descriptor's lock for the duplicate check and the prepend together, so two threads
  // cannot add a node for the same pad.
  ranvik::Locker lock (&RANVIK_MEDIA_DESCRIPTOR (writer)->lock);
  // Pads are matched by pointer identity, so a second call for the same pad changes nothing and
  // still returns TRUE.
  for (GList *l = file->streams; l; l = l->next)
    if (static_cast<RanvikMediaStreamNode *> (l->data)->pad == pad)
      return TRUE;

  auto *stream = g_new0 (RanvikMediaStreamNode, 1);
  // A pad that has not negotiated yet has no current caps; the caps attribute is then empty.
  stream->caps = gst_pad_get_current_caps (pad);
  // The node holds a reference on the pad, so the pointer compared above stays valid.
  stream->pad = GST_PAD (gst_object_ref (pad));
  stream->padname = gst_pad_get_name (pad);
  g_autofree gchar *caps_text = stream->caps ? gst_caps_to_string (stream->caps) : g_strdup ("");
  stream->str_open = g_markup_printf_escaped ("<stream padname=\"%s\" caps=\"%s\" id=\"%i\">",
      stream->padname, caps_text, 0);
  stream->str_close = g_strdup ("</stream>");
  file->streams = g_list_prepend (file->streams, stream);
  return TRUE;
}

/* ---------------------------------------------------------------------- */
/* Serialization                                                           */

static void
_line (GString *out, int indent, const gchar *text)
{
  // "%*s" right-aligns a single space in a field @indent wide, so an indent of 4 writes four
  // spaces. Every line ends with a newline.
  g_string_append_printf (out, "%*s%s%s", indent, " ", text, "\n");
}

static void
_tags_lines (GString *out, RanvikMediaTagsNode *tags, int indent)
{
  // Falls back to the literal tags tags when a node has no stored markup. Tag entries without
  // markup are skipped.
  _line (out, indent, tags->str_open ? tags->str_open : "<tags>");
  for (GList *l = tags->tags; l; l = l->next) {
    auto *tag = static_cast<RanvikMediaTagNode *> (l->data);
    if (tag->str_open)
      _line (out, indent + 2, tag->str_open);
  }
  _line (out, indent, tags->str_close ? tags->str_close : "</tags>");
}

/**
 * ranvik_media_descriptor_writer_serialize:
 *
 * Returns: (transfer full): the descriptor as XML text.
 */
gchar *
ranvik_media_descriptor_writer_serialize (RanvikMediaDescriptorWriter *writer)
{
  CHECK_WRITER (writer, nullptr);

  RanvikMediaFileNode *file = _writer_file (writer);
  // The lock is held for the whole walk, so streams, segments and frames recorded under the same
  // lock cannot change while the text is built.
  ranvik::Locker lock (&RANVIK_MEDIA_DESCRIPTOR (writer)->lock);
  GString *out = g_string_new (nullptr);

  // Duration is printed as an unsigned 64-bit count of nanoseconds. An unknown GST_CLOCK_TIME_NONE
  // therefore appears as 18446744073709551615. The two flags are written as 0 or 1, and seekable
  // as true or false.
  g_autofree gchar *head = g_markup_printf_escaped ("<file duration=\"%" G_GUINT64_FORMAT
      "\" frame-detection=\"%i\" skip-parsers=\"%i\" uri=\"%s\" seekable=\"%s\">\n",
      static_cast<guint64> (file->duration), file->frame_detection ? 1 : 0,
      file->skip_parsers ? 1 : 0, file->uri ? file->uri : "",
      file->seekable ? "true" : "false");
  g_string_append (out, head);

  // The streams element carries the file caps, which stay empty when discovery found neither a
  // container nor a wrapping format.
  g_autofree gchar *caps_text = file->caps ? gst_caps_to_string (file->caps) : g_strdup ("");
  g_autofree gchar *streams_open = g_markup_printf_escaped ("  <streams caps=\"%s\">\n", caps_text);
  g_string_append (out, streams_open);

  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
    _line (out, 4, stream->str_open ? stream->str_open : "<stream>");
    // A segments element is written for every stream, even one with no segments.
    _line (out, 6, "<segments>");
    for (GList *s = stream->segments; s; s = s->next) {
      auto *segment = static_cast<RanvikSegmentNode *> (s->data);
      if (segment->str_open)
        _line (out, 8, segment->str_open);
    }
    _line (out, 6, "</segments>");
    // Frames are written directly under the stream at the same depth as segments, with no wrapping
    // element.
    for (GList *f = stream->frames; f; f = f->next) {
      auto *frame = static_cast<RanvikMediaFrameNode *> (f->data);
      if (frame->str_open)
        _line (out, 6, frame->str_open);
    }
    if (stream->tags)
      _tags_lines (out, stream->tags, 6);
    _line (out, 4, stream->str_close ? stream->str_close : "</stream>");
  }

  _line (out, 2, "</streams>");
  if (file->tags)
    _tags_lines (out, file->tags, 2);
  // The closing file tag has no trailing newline, unlike every line above.
  g_string_append (out, file->str_close ? file->str_close : "</file>");
  // Returns the buffer and frees only the GString; the caller owns the text.
  return g_string_free (out, FALSE);
}

/**
 * ranvik_media_descriptor_writer_write:
 * @filename: where to write the XML text
 *
 * Returns: whether the file was written.
 */
gboolean
ranvik_media_descriptor_writer_write (RanvikMediaDescriptorWriter *writer, const gchar *filename)
{
  CHECK_WRITER (writer, FALSE);
  g_return_val_if_fail (filename != nullptr, FALSE);

  // Serializes first, so the lock is released before any file I/O.
  g_autofree gchar *text = ranvik_media_descriptor_writer_serialize (writer);
  g_autoptr (GError) error = nullptr;
  // The -1 length makes GLib measure the text. A failure is only logged; the caller learns of it
  // only through the FALSE return.
  if (!g_file_set_contents (filename, text, -1, &error)) {
    GST_ERROR ("Could not write %s: %s", filename, error->message);
    return FALSE;
  }
  return TRUE;
}

/* ---------------------------------------------------------------------- */
/* Object                                                                  */

static void
ranvik_media_descriptor_writer_finalize (GObject *object)
{
  // Releases every resource the private struct owns before the base class finalizes the descriptor
  // and its file node.
  auto *self = RANVIK_MEDIA_DESCRIPTOR_WRITER (object);
  RanvikMediaDescriptorWriterPrivate *priv = self->priv;

  gst_clear_object (&priv->pipeline);
  gst_clear_caps (&priv->raw_caps);
  g_clear_pointer (&priv->loop, g_main_loop_unref);
  // Frees the factory list taken in init, dropping the reference held on each factory.
  gst_plugin_feature_list_free (priv->parsers);
  g_free (priv->pass_error);
  // The private struct was built with placement new, so its destructor must run by hand. Without
  // this call the unordered_map of recorded streams is never destroyed. GObject frees the memory
  // itself afterwards.
  priv->~RanvikMediaDescriptorWriterPrivate ();

  G_OBJECT_CLASS (ranvik_media_descriptor_writer_parent_class)->finalize (object);
}

static void
ranvik_media_descriptor_writer_class_init (RanvikMediaDescriptorWriterClass *klass)
{
  // finalize is the only virtual method the writer overrides.
  G_OBJECT_CLASS (klass)->finalize = ranvik_media_descriptor_writer_finalize;
}

static void
ranvik_media_descriptor_writer_init (RanvikMediaDescriptorWriter *self)
{
  auto *priv = static_cast<RanvikMediaDescriptorWriterPrivate *> (
      ranvik_media_descriptor_writer_get_instance_private (self));
  // GObject hands over raw zeroed memory, so the C++ members, above all the unordered_map, must be
  // constructed in place before use.
  new (priv) RanvikMediaDescriptorWriterPrivate ();
  self->priv = priv;
  // raw_caps starts empty so that each discovered stream can be merged into it with
  // gst_caps_merge().
  priv->raw_caps = gst_caps_new_empty ();
  priv->flags = RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE;
  // Collects every parser factory of rank marginal or higher for use by the frame pass; finalize
  // frees the list.
  priv->parsers = gst_element_factory_list_get_elements (GST_ELEMENT_FACTORY_TYPE_PARSER,
      GST_RANK_MARGINAL);
}
