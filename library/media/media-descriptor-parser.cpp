/* media-descriptor-parser: reads a media descriptor from its XML form.
 *
 * The whole document is fed to a GMarkup parser in one call; the element
 * callbacks fill the descriptor's tree as they go. Streams are put at the
 * front of the file's list (the list ends up in reverse document order),
 * frames are sorted by id once the document is read. Values are checked:
 * a number that is not a number, caps that are not caps or an element in
 * a place where it means nothing make the whole document fail, with the
 * line where it happened, instead of leaving a half-filled descriptor.
 */
#include "media-descriptor-parser.h"
#include "media-descriptor-keyfile-private.h"

#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-utils-private.h"

#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <cstring>

GST_DEBUG_CATEGORY_STATIC (ranvik_media_descriptor_parser_debug);
#define GST_CAT_DEFAULT ranvik_media_descriptor_parser_debug

struct _RanvikMediaDescriptorParserPrivate {
  gchar *xmlpath;
  gboolean in_stream;
  gchar *xmlcontent;
  GMarkupParseContext *parsecontext;
  /* A <file> element was seen. */
  gboolean has_file;
};

G_DEFINE_TYPE_WITH_CODE (RanvikMediaDescriptorParser, ranvik_media_descriptor_parser,
    RANVIK_TYPE_MEDIA_DESCRIPTOR, G_ADD_PRIVATE (RanvikMediaDescriptorParser)
    GST_DEBUG_CATEGORY_INIT (ranvik_media_descriptor_parser_debug,
        "ranvikmediadescriptorparser", 0, "Ranvik media descriptor parser"))

namespace {

RanvikMediaFileNode *
_file (RanvikMediaDescriptorParser *self)
{
  return ranvik_media_descriptor_get_file_node (RANVIK_MEDIA_DESCRIPTOR (self));
}

/* Sets a parse error that says where in the document it happened. */
void
_fail (GMarkupParseContext *context, GError **error, const gchar *format, ...)
    G_GNUC_PRINTF (3, 4);

void
_fail (GMarkupParseContext *context, GError **error, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);

  gint line = 0, column = 0;
  g_markup_parse_context_get_position (context, &line, &column);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
      "Error on line %d char %d: %s", line, column, text);
}

/* Whether every structure of a caps text has a valid media type name:
 * GStreamer's reader complains loudly (a GLib critical) instead of simply
 * failing on a bad one. */
bool
_caps_names_valid (const gchar *text)
{
  for (const gchar *name : { "ANY", "EMPTY", "NONE" })
    if (g_str_has_prefix (text, name))
      return true;

  const gchar *p = text;
  while (true) {
    while (g_ascii_isspace (*p))
      p++;
    if (!g_ascii_isalpha (*p))
      return false;
    while (*p && (g_ascii_isalnum (*p) || strchr ("/-_.:+", *p)))
      p++;
    if (*p && *p != ',' && *p != ';' && *p != '(' && !g_ascii_isspace (*p))
      return false;
    /* The rest of this structure, quoted text included. */
    bool quoted = false;
    for (; *p && (quoted || *p != ';'); p++) {
      if (*p == '\\' && p[1])
        p++;
      else if (*p == '"')
        quoted = !quoted;
    }
    if (!*p)
      return true;
    p++;
    while (g_ascii_isspace (*p))
      p++;
    if (!*p)
      return true;
  }
}

/* Whether every "(buffer)" value of a serialized structure or caps is hex
 * text of whole bytes, alone or in a list: GStreamer's reader of buffer
 * values trips over its own clean-up on anything else. Samples are not
 * read from text at all. */
bool
_buffer_values_valid (const gchar *text)
{
  if (strstr (text, "(sample)") || strstr (text, "(GstSample)"))
    return false;
  for (const gchar *at = strstr (text, "(buffer)"); at; at = strstr (at, "(buffer)")) {
    at += strlen ("(buffer)");
    while (g_ascii_isspace (*at))
      at++;
    bool list = *at == '<' || *at == '{' || *at == '[';
    if (list)
      at++;
    while (true) {
      while (g_ascii_isspace (*at))
        at++;
      gsize digits = 0;
      while (g_ascii_isxdigit (at[digits]))
        digits++;
      if (digits % 2)
        return false;
      at += digits;
      while (g_ascii_isspace (*at))
        at++;
      if (!list)
        break;
      if (*at == '>' || *at == '}' || *at == ']')
        break;
      if (*at != ',')
        return false;
      at++;
    }
    if (!list && *at && *at != ',' && *at != ';')
      return false;
  }
  return true;
}

/* Reads the attributes of one element, checking each value's type. */
class Attributes {
public:
  Attributes (GMarkupParseContext *context, const gchar *element, const gchar **names,
      const gchar **values, GError **error)
      : context_ (context), element_ (element), names_ (names), values_ (values), error_ (error)
  {
  }

  const gchar *get (const gchar *name) const
  {
    for (gsize i = 0; names_[i]; i++)
      if (strcmp (names_[i], name) == 0)
        return values_[i];
    return nullptr;
  }

  bool failed () const { return failed_; }

  /* Unsigned 64-bit number, in decimal, "0x" hexadecimal or leading-zero
   * octal; with @allow_unknown the word "unknown" gives all bits set. */
  void u64 (const gchar *name, guint64 *out, bool allow_unknown = false)
  {
    const gchar *text = get (name);
    if (!text || failed_)
      return;
    if (allow_unknown && g_ascii_strcasecmp (text, "unknown") == 0) {
      *out = G_MAXUINT64;
      return;
    }
    gchar *end = nullptr;
    errno = 0;
    guint64 value = g_ascii_isdigit (text[0]) ? g_ascii_strtoull (text, &end, 0) : 0;
    if (!end || *end || errno)
      return invalid (name, text, "an unsigned number");
    *out = value;
  }

  void i32 (const gchar *name, gint *out)
  {
    const gchar *text = get (name);
    if (!text || failed_)
      return;
    gchar *end = nullptr;
    errno = 0;
    gint64 value = (g_ascii_isdigit (text[0]) || text[0] == '-' || text[0] == '+')
        ? g_ascii_strtoll (text, &end, 0) : 0;
    if (!end || end == text || *end || errno || value < G_MININT32 || value > G_MAXINT32)
      return invalid (name, text, "a 32-bit integer");
    *out = static_cast<gint> (value);
  }

  void dbl (const gchar *name, gdouble *out)
  {
    const gchar *text = get (name);
    if (!text || failed_)
      return;
    gchar *end = nullptr;
    gdouble value = g_ascii_strtod (text, &end);
    if (!end || end == text || *end || !std::isfinite (value))
      return invalid (name, text, "a number");
    *out = value;
  }

  /* Caps text; an empty value leaves *out alone. */
  void caps (const gchar *name, GstCaps **out)
  {
    const gchar *text = get (name);
    if (!text || !*text || failed_ || !shallow (name, text))
      return;
    GstCaps *caps = _caps_names_valid (text) && _buffer_values_valid (text)
        ? gst_caps_from_string (text) : nullptr;
    if (!caps)
      return invalid (name, text, "caps");
    gst_caps_replace (out, caps);
    gst_caps_unref (caps);
  }

  void string (const gchar *name, gchar **out)
  {
    const gchar *text = get (name);
    if (!text || failed_)
      return;
    g_free (*out);
    *out = g_strdup (text);
  }

  /* Whether the values of @text nest shallowly enough for GStreamer's
   * reader, which recurses once per level; fails the document if not. */
  bool shallow (const gchar *name, const gchar *text)
  {
    gint depth = _ranvik_structure_text_nesting_depth (text);
    if (depth <= RANVIK_MAX_NESTING_DEPTH)
      return true;
    failed_ = true;
    _fail (context_, error_, "the \"%s\" attribute of <%s> nests values %d levels deep "
        "(at most %d)", name, element_, depth, RANVIK_MAX_NESTING_DEPTH);
    return false;
  }

private:
  void invalid (const gchar *name, const gchar *text, const gchar *what)
  {
    failed_ = true;
    _fail (context_, error_, "the \"%s\" attribute of <%s> is not %s: \"%s\"", name, element_,
        what, text);
  }

  GMarkupParseContext *context_;
  const gchar *element_;
  const gchar **names_;
  const gchar **values_;
  GError **error_;
  bool failed_ = false;
};

RanvikMediaStreamNode *
_current_stream (RanvikMediaDescriptorParser *self)
{
  GList *streams = _file (self)->streams;
  return streams ? static_cast<RanvikMediaStreamNode *> (streams->data) : nullptr;
}

RanvikMediaTagsNode *
_current_tags (RanvikMediaDescriptorParser *self)
{
  if (self->priv->in_stream) {
    RanvikMediaStreamNode *stream = _current_stream (self);
    return stream ? stream->tags : nullptr;
  }
  return _file (self)->tags;
}

void
_free_stream (RanvikMediaStreamNode *stream)
{
  /* The tree is freed as a whole; build a throw-away file node around it. */
  auto *file = g_new0 (RanvikMediaFileNode, 1);
  file->streams = g_list_prepend (nullptr, stream);
  ranvik_filenode_free (file);
}

void
_on_file (RanvikMediaDescriptorParser *self, Attributes &attrs)
{
  RanvikMediaFileNode *file = _file (self);
  guint64 frame_detection = file->frame_detection, skip_parsers = file->skip_parsers;

  attrs.u64 ("duration", &file->duration);
  attrs.u64 ("frame-detection", &frame_detection);
  attrs.u64 ("skip-parsers", &skip_parsers);
  attrs.u64 ("id", &file->id);
  attrs.string ("uri", &file->uri);
  if (const gchar *seekable = attrs.get ("seekable"))
    file->seekable = strcmp (seekable, "true") == 0;
  file->frame_detection = frame_detection != 0;
  file->skip_parsers = skip_parsers != 0;
  self->priv->has_file = TRUE;
}

void
_on_stream (RanvikMediaDescriptorParser *self, Attributes &attrs)
{
  auto *stream = g_new0 (RanvikMediaStreamNode, 1);
  attrs.caps ("caps", &stream->caps);
  attrs.string ("id", &stream->id);
  attrs.string ("padname", &stream->padname);
  if (attrs.failed ()) {
    _free_stream (stream);
    return;
  }
  RanvikMediaFileNode *file = _file (self);
  file->streams = g_list_prepend (file->streams, stream);
  self->priv->in_stream = TRUE;
}

void
_on_segment (RanvikMediaStreamNode *stream, Attributes &attrs)
{
  auto *node = g_new0 (RanvikSegmentNode, 1);
  GstSegment *segment = &node->segment;
  gst_segment_init (segment, GST_FORMAT_TIME);

  gint flags = segment->flags, format = segment->format;
  attrs.i32 ("next-frame-id", &node->next_frame_id);
  attrs.i32 ("flags", &flags);
  attrs.dbl ("rate", &segment->rate);
  attrs.dbl ("applied-rate", &segment->applied_rate);
  attrs.i32 ("format", &format);
  attrs.u64 ("base", &segment->base);
  attrs.u64 ("offset", &segment->offset);
  attrs.u64 ("start", &segment->start);
  attrs.u64 ("stop", &segment->stop);
  attrs.u64 ("time", &segment->time);
  attrs.u64 ("position", &segment->position);
  attrs.u64 ("duration", &segment->duration);
  segment->flags = static_cast<GstSegmentFlags> (flags);
  segment->format = static_cast<GstFormat> (format);

  if (attrs.failed ()) {
    g_free (node);
    return;
  }
  /* Put back in document order once the document is read. */
  stream->segments = g_list_prepend (stream->segments, node);
}

bool
_on_frame (GMarkupParseContext *context, RanvikMediaStreamNode *stream, Attributes &attrs,
    GError **error)
{
  const gchar *checksum = attrs.get ("checksum");
  if (!checksum) {
    _fail (context, error, "<frame> has no \"checksum\" attribute");
    return false;
  }

  RanvikMediaFrameNode frame {};
  frame.offset = frame.offset_end = G_MAXUINT64;
  frame.duration = frame.pts = frame.dts = frame.running_time = GST_CLOCK_TIME_NONE;
  frame.is_keyframe = -1;

  attrs.u64 ("id", &frame.id, true);
  attrs.u64 ("offset", &frame.offset, true);
  attrs.u64 ("offset-end", &frame.offset_end, true);
  attrs.u64 ("duration", &frame.duration, true);
  attrs.u64 ("pts", &frame.pts, true);
  attrs.u64 ("dts", &frame.dts, true);
  attrs.u64 ("running-time", &frame.running_time, true);
  if (attrs.failed ())
    return false;
  if (const gchar *key = attrs.get ("is-keyframe")) {
    if (g_ascii_strcasecmp (key, "true") == 0)
      frame.is_keyframe = 1;
    else if (g_ascii_strcasecmp (key, "unknown") == 0)
      frame.is_keyframe = -1;
    else
      frame.is_keyframe = 0;
  }

  auto *node = g_new (RanvikMediaFrameNode, 1);
  *node = frame;
  node->checksum = g_strdup (checksum);
  /* The pad monitors compare decoded input against this buffer: the
   * checksum text with its terminating zero, and the frame's timing. */
  node->buf = gst_buffer_new_memdup (node->checksum, strlen (node->checksum) + 1);
  GST_BUFFER_PTS (node->buf) = node->pts;
  GST_BUFFER_DTS (node->buf) = node->dts;
  GST_BUFFER_DURATION (node->buf) = node->duration;
  GST_BUFFER_OFFSET (node->buf) = node->offset;
  GST_BUFFER_OFFSET_END (node->buf) = node->offset_end;
  if (node->is_keyframe == 0)
    GST_BUFFER_FLAG_SET (node->buf, GST_BUFFER_FLAG_DELTA_UNIT);

  /* Sorted by id once the document is read. */
  stream->frames = g_list_prepend (stream->frames, node);
  return true;
}

void
_on_tags (RanvikMediaDescriptorParser *self, RanvikMediaStreamNode *stream)
{
  RanvikMediaTagsNode **tags = self->priv->in_stream ? &stream->tags : &_file (self)->tags;
  if (!*tags)
    *tags = g_new0 (RanvikMediaTagsNode, 1);
}

void
_on_tag (RanvikMediaTagsNode *tags, Attributes &attrs)
{
  const gchar *content = attrs.get ("content");
  if (content && !attrs.shallow ("content", content))
    return;
  auto *tag = g_new0 (RanvikMediaTagNode, 1);
  if (content) {
    /* Anything but a serialized tag list is kept as a tag that cannot be
     * found (the tag list reader only takes its own form). */
    if (g_str_has_prefix (content, "taglist") && _buffer_values_valid (content))
      tag->taglist = gst_tag_list_new_from_string (content);
    if (!tag->taglist)
      GST_WARNING ("Tag not properly deserialized: %s", content);
  }
  tags->tags = g_list_prepend (tags->tags, tag);
}

void
_start_element (GMarkupParseContext *context, const gchar *element, const gchar **names,
    const gchar **values, gpointer user_data, GError **error)
{
  auto *self = RANVIK_MEDIA_DESCRIPTOR_PARSER (user_data);
  Attributes attrs (context, element, names, values, error);
  RanvikMediaStreamNode *stream = _current_stream (self);

  auto needs_stream = [&] () {
    if (stream)
      return true;
    _fail (context, error, "<%s> comes before any <stream>", element);
    return false;
  };

  if (strcmp (element, "file") == 0) {
    _on_file (self, attrs);
  } else if (strcmp (element, "stream") == 0) {
    _on_stream (self, attrs);
  } else if (strcmp (element, "segment") == 0) {
    if (needs_stream ())
      _on_segment (stream, attrs);
  } else if (strcmp (element, "frame") == 0) {
    if (needs_stream ())
      _on_frame (context, stream, attrs, error);
  } else if (strcmp (element, "tags") == 0) {
    if (!self->priv->in_stream || needs_stream ())
      _on_tags (self, stream);
  } else if (strcmp (element, "tag") == 0) {
    RanvikMediaTagsNode *tags = _current_tags (self);
    if (tags)
      _on_tag (tags, attrs);
    else
      _fail (context, error, "<tag> is not inside <tags>");
  }
}

void
_end_element (GMarkupParseContext *context, const gchar *element, gpointer user_data,
    GError **error)
{
  auto *self = RANVIK_MEDIA_DESCRIPTOR_PARSER (user_data);
  if (strcmp (element, "stream") == 0)
    self->priv->in_stream = FALSE;
}

void
_on_error (GMarkupParseContext *context, GError *error, gpointer user_data)
{
  GST_ERROR_OBJECT (user_data, "Error parsing file: %s", error->message);
}

gint
_compare_frame_ids (gconstpointer a, gconstpointer b)
{
  guint64 ia = static_cast<const RanvikMediaFrameNode *> (a)->id;
  guint64 ib = static_cast<const RanvikMediaFrameNode *> (b)->id;
  return ia < ib ? -1 : ia > ib;
}

/* Document order for segments, id order for frames (g_list_sort is
 * stable: equal ids keep document order). */
void
_finish_streams (RanvikMediaFileNode *file)
{
  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
    stream->segments = g_list_reverse (stream->segments);
    stream->frames = g_list_sort (g_list_reverse (stream->frames), _compare_frame_ids);
    stream->cframe = stream->frames;
  }
}

const GMarkupParser kParser = {
  _start_element,
  _end_element,
  nullptr,
  nullptr,
  _on_error,
};

gboolean
_parse (RanvikMediaDescriptorParser *self, const gchar *xml, gssize length, GError **error)
{
  RanvikMediaDescriptorParserPrivate *priv = self->priv;

  priv->parsecontext = g_markup_parse_context_new (&kParser, G_MARKUP_TREAT_CDATA_AS_TEXT,
      self, nullptr);
  bool ok = g_markup_parse_context_parse (priv->parsecontext, xml, length, error)
      && g_markup_parse_context_end_parse (priv->parsecontext, error);
  if (ok && !priv->has_file) {
    g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
        "The document has no <file> element");
    ok = false;
  }
  _finish_streams (_file (self));
  return ok;
}

RanvikMediaDescriptorParser *
_new (RanvikRunner *runner)
{
  auto *self = static_cast<RanvikMediaDescriptorParser *> (g_object_new (
      RANVIK_TYPE_MEDIA_DESCRIPTOR_PARSER, "ranvik-runner", runner, nullptr));
  gst_object_ref_sink (self);
  return self;
}

} // namespace

/**
 * ranvik_media_descriptor_parser_new:
 *
 * Reads @xmlpath whole and parses it. Only a regular file of at most 64 MiB
 * is read.
 */
RanvikMediaDescriptorParser *
ranvik_media_descriptor_parser_new (RanvikRunner *runner, const gchar *xmlpath, GError **error)
{
  g_return_val_if_fail (xmlpath != nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);

  g_autoptr (RanvikMediaDescriptorParser) self = _new (runner);
  RanvikMediaDescriptorParserPrivate *priv = self->priv;
  priv->xmlpath = g_strdup (xmlpath);

  gsize length = 0;
  if (!_ranvik_read_regular_file (xmlpath, &priv->xmlcontent, &length, error))
    return nullptr;
  /* The key-file form is accepted too, told apart by its content. */
  if (_ranvik_media_descriptor_text_is_key_file (priv->xmlcontent, length))
    return _ranvik_media_descriptor_fill_from_key_file (RANVIK_MEDIA_DESCRIPTOR (self),
        xmlpath, error) ? static_cast<RanvikMediaDescriptorParser *> (g_steal_pointer (&self))
                        : nullptr;
  if (!_parse (self, priv->xmlcontent, length, error))
    return nullptr;
  return static_cast<RanvikMediaDescriptorParser *> (g_steal_pointer (&self));
}

/**
 * ranvik_media_descriptor_parser_new_from_xml:
 * @runner: (nullable): the runner the descriptor reports to
 * @xml: the XML text of a descriptor
 * @error: (out) (optional): where to put the reason of a failure
 *
 * Returns: (transfer full) (nullable): the parsed descriptor, or %NULL with
 * @error set.
 */
RanvikMediaDescriptorParser *
ranvik_media_descriptor_parser_new_from_xml (RanvikRunner *runner, const gchar *xml,
    GError **error)
{
  g_return_val_if_fail (xml != nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);

  g_autoptr (RanvikMediaDescriptorParser) self = _new (runner);
  self->priv->xmlcontent = g_strdup (xml);
  if (!_parse (self, self->priv->xmlcontent, -1, error))
    return nullptr;
  return static_cast<RanvikMediaDescriptorParser *> (g_steal_pointer (&self));
}

/**
 * ranvik_media_descriptor_parser_get_xml_path:
 *
 * Returns: (transfer full) (nullable): the file the descriptor was read
 * from, %NULL when it was parsed from a string.
 */
gchar *
ranvik_media_descriptor_parser_get_xml_path (RanvikMediaDescriptorParser *parser)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_PARSER (parser), nullptr);
  return g_strdup (parser->priv->xmlpath);
}

/**
 * ranvik_media_descriptor_parser_add_stream:
 * @pad: a pad carrying one of the described streams
 *
 * Binds @pad to the first stream that has no pad yet and whose caps equal
 * the caps @pad can handle.
 *
 * Returns: whether such a stream was found.
 */
gboolean
ranvik_media_descriptor_parser_add_stream (RanvikMediaDescriptorParser *parser, GstPad *pad)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_PARSER (parser), FALSE);
  g_return_val_if_fail (GST_IS_PAD (pad), FALSE);
  RanvikMediaFileNode *file = _file (parser);
  g_return_val_if_fail (file != nullptr, FALSE);

  g_autoptr (GstCaps) caps = gst_pad_query_caps (pad, nullptr);
  for (GList *l = file->streams; l; l = l->next) {
    auto *stream = static_cast<RanvikMediaStreamNode *> (l->data);
    if (stream->pad || !stream->caps || !gst_caps_is_equal (stream->caps, caps))
      continue;
    stream->pad = GST_PAD (gst_object_ref (pad));
    return TRUE;
  }
  return FALSE;
}

/**
 * ranvik_media_descriptor_parser_all_stream_found:
 *
 * Returns: whether every stream was bound to a pad.
 */
gboolean
ranvik_media_descriptor_parser_all_stream_found (RanvikMediaDescriptorParser *parser)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_PARSER (parser), FALSE);
  RanvikMediaFileNode *file = _file (parser);
  g_return_val_if_fail (file != nullptr, FALSE);

  for (GList *l = file->streams; l; l = l->next)
    if (!static_cast<RanvikMediaStreamNode *> (l->data)->pad)
      return FALSE;
  return TRUE;
}

/**
 * ranvik_media_descriptor_parser_add_taglist:
 * @taglist: a tag list seen in the media
 *
 * Marks the first file-level tag list equal to @taglist as found.
 *
 * Returns: whether one matched.
 */
gboolean
ranvik_media_descriptor_parser_add_taglist (RanvikMediaDescriptorParser *parser,
    GstTagList *taglist)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_PARSER (parser), FALSE);
  g_return_val_if_fail (GST_IS_TAG_LIST (taglist), FALSE);
  RanvikMediaFileNode *file = _file (parser);
  g_return_val_if_fail (file != nullptr, FALSE);

  if (!file->tags)
    return FALSE;
  for (GList *l = file->tags->tags; l; l = l->next) {
    auto *tag = static_cast<RanvikMediaTagNode *> (l->data);
    if (ranvik_tag_node_compare (tag, taglist)) {
      GST_DEBUG ("Adding tag %" GST_PTR_FORMAT, taglist);
      return TRUE;
    }
  }
  return FALSE;
}

/**
 * ranvik_media_descriptor_parser_all_tags_found:
 *
 * Returns: whether every file-level tag list was seen.
 */
gboolean
ranvik_media_descriptor_parser_all_tags_found (RanvikMediaDescriptorParser *parser)
{
  g_return_val_if_fail (RANVIK_IS_MEDIA_DESCRIPTOR_PARSER (parser), FALSE);
  RanvikMediaFileNode *file = _file (parser);
  g_return_val_if_fail (file != nullptr, FALSE);

  if (!file->tags)
    return TRUE;

  gboolean all = TRUE;
  for (GList *l = file->tags->tags; l; l = l->next) {
    auto *tag = static_cast<RanvikMediaTagNode *> (l->data);
    if (!tag->taglist) {
      GST_DEBUG ("Tag not properly deserialized");
      all = FALSE;
      continue;
    }
    g_autofree gchar *text = gst_tag_list_to_string (tag->taglist);
    if (tag->found) {
      GST_DEBUG ("Tag properly found %s", text);
    } else {
      GST_DEBUG ("Tag not found %s", text);
      all = FALSE;
    }
  }
  return all;
}

static void
ranvik_media_descriptor_parser_finalize (GObject *object)
{
  auto *self = RANVIK_MEDIA_DESCRIPTOR_PARSER (object);
  RanvikMediaDescriptorParserPrivate *priv = self->priv;

  if (priv->parsecontext)
    g_markup_parse_context_free (priv->parsecontext);
  g_free (priv->xmlpath);
  g_free (priv->xmlcontent);

  G_OBJECT_CLASS (ranvik_media_descriptor_parser_parent_class)->finalize (object);
}

static void
ranvik_media_descriptor_parser_class_init (RanvikMediaDescriptorParserClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = ranvik_media_descriptor_parser_finalize;
}

static void
ranvik_media_descriptor_parser_init (RanvikMediaDescriptorParser *self)
{
  self->priv = static_cast<RanvikMediaDescriptorParserPrivate *> (
      ranvik_media_descriptor_parser_get_instance_private (self));
}
