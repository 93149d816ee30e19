/* Media descriptors in-process: the XML reader (what it builds, what it
 * refuses), the writer's step-by-step interface and its text, and the
 * comparison of two descriptors, case by case, from the description of a
 * real Ogg file made here. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "media-descriptor-parser.h"
#include "media-descriptor-writer.h"
#include "ranvik.h"
#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

/* One runner for the program: made in main() before any element exists. */
RanvikRunner *runner = nullptr;

// Builds a parser from XML text with the one shared runner. On refused text it returns null and
// fills @error, as the refusal cases below check.
RanvikMediaDescriptorParser *
parse (const std::string &xml, GError **error = nullptr)
{
  return ranvik_media_descriptor_parser_new_from_xml (runner, xml.c_str (), error);
}

// Copies the file node's stream list into a vector so tests can index it. The pointers stay owned
// by the descriptor and are valid only while it lives.
std::vector<RanvikMediaStreamNode *>
streams_of (RanvikMediaDescriptor *descriptor)
{
  std::vector<RanvikMediaStreamNode *> streams;
  for (GList *l = ranvik_media_descriptor_get_file_node (descriptor)->streams; l; l = l->next)
    streams.push_back (static_cast<RanvikMediaStreamNode *> (l->data));
  return streams;
}

// Copies the frames of one stream the same way, in the order the stream's list holds them.
std::vector<RanvikMediaFrameNode *>
frames_of (RanvikMediaStreamNode *stream)
{
  std::vector<RanvikMediaFrameNode *> frames;
  for (GList *l = stream->frames; l; l = l->next)
    frames.push_back (static_cast<RanvikMediaFrameNode *> (l->data));
  return frames;
}

/* ------------------------------------------------------------------------
 * Reading */

TEST (MediaDescriptorParser, BuildsTheModelAsTheDocumentSays)
{
  // Each attribute here exercises one reading rule: numbers with a C prefix, an escaped ampersand
  // in the uri, booleans in mixed case, an "unknown" pts and keyframe flag, and two frames sharing
  // id 2 written out of id order.
  const std::string xml =
      "<file duration=\"0x10\" frame-detection=\"2\" uri=\"file:///a&amp;b.ogg\" seekable=\"True\" "
      "id=\"010\">\n"
      "  <streams caps=\"\">\n"
      "    <stream caps=\"video/x-one\" id=\"first\" padname=\"video_0\">\n"
      "      <segments>\n"
      "        <segment next-frame-id=\"0\" flags=\"0\" rate=\"1.000000\" applied-rate=\"1.5\" "
      "format=\"3\" base=\"0\" offset=\"0\" start=\"7\" stop=\"100\" time=\"0\" position=\"0\" "
      "duration=\"100\"/>\n"
      "      </segments>\n"
      "       <frame duration=\"5\" id=\"2\" is-keyframe=\"TRUE\" offset=\"0\" offset-end=\"1\" "
      "pts=\"unknown\" dts=\"3\" running-time=\"4\" checksum=\"c2\"/>\n"
      "       <frame duration=\"5\" id=\"0\" is-keyframe=\"false\" offset=\"0\" offset-end=\"1\" "
      "pts=\"10\" dts=\"3\" running-time=\"4\" checksum=\"c0\"/>\n"
      "       <frame duration=\"5\" id=\"2\" is-keyframe=\"unknown\" offset=\"0\" offset-end=\"1\" "
      "pts=\"11\" dts=\"3\" running-time=\"4\" checksum=\"c2bis\"/>\n"
      "      <tags>\n"
      "        <tag content=\"taglist, title=(string)one;\"/>\n"
      "      </tags>\n"
      "    </stream>\n"
      "    <stream caps=\"audio/x-two\" id=\"second\">\n"
      "    </stream>\n"
      "  </streams>\n"
      "  <tags>\n"
      "    <tag content=\"taglist, artist=(string)me;\"/>\n"
      "  </tags>\n"
      "</file>";

  g_autoptr (GError) error = nullptr;
  g_autoptr (RanvikMediaDescriptorParser) parser = parse (xml, &error);
  ASSERT_NE (parser, nullptr) << error->message;
  // The parser is itself a descriptor, so the same object answers both the parser and the
  // descriptor calls.
  auto *descriptor = RANVIK_MEDIA_DESCRIPTOR (parser);
  RanvikMediaFileNode *file = ranvik_media_descriptor_get_file_node (descriptor);

  // The expected values follow C prefix rules: "0x10" is hexadecimal 16, and "010" with its
  // leading zero is octal 8.
  EXPECT_EQ (file->duration, 16u);
  EXPECT_EQ (file->id, 8u);
  EXPECT_STREQ (file->uri, "file:///a&b.ogg");
  EXPECT_TRUE (ranvik_media_descriptor_detects_frames (descriptor));
  EXPECT_FALSE (ranvik_media_descriptor_get_seekable (descriptor)) << "only \"true\" is seekable";
  EXPECT_TRUE (ranvik_media_descriptor_has_frame_info (descriptor));

  /* Streams come in reverse document order. */
  auto streams = streams_of (descriptor);
  // The second stream has no frames, segments or tags, yet it is still taken as a stream.
  ASSERT_EQ (streams.size (), 2u);
  EXPECT_STREQ (streams[0]->id, "second");
  EXPECT_STREQ (streams[1]->id, "first");
  EXPECT_STREQ (streams[1]->padname, "video_0");

  /* Frames in id order, equal ids in document order. */
  auto frames = frames_of (streams[1]);
  ASSERT_EQ (frames.size (), 3u);
  EXPECT_EQ (frames[0]->id, 0u);
  EXPECT_STREQ (frames[1]->checksum, "c2");
  EXPECT_STREQ (frames[2]->checksum, "c2bis");
  // The stream's current-frame cursor starts at the head of its sorted frame list.
  EXPECT_EQ (streams[1]->cframe, streams[1]->frames);

  // Each frame also gets a GstBuffer. A keyframe value of 0 sets DELTA_UNIT on it, while 1 and the
  // unknown value -1 leave the flag clear.
  EXPECT_EQ (frames[0]->is_keyframe, 0);
  EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (frames[0]->buf, GST_BUFFER_FLAG_DELTA_UNIT));
  EXPECT_EQ (frames[1]->is_keyframe, 1) << "is-keyframe is read without regard to case";
  // "unknown" is read as GST_CLOCK_TIME_NONE, and the buffer's pts is left unset to match, while
  // its dts is set.
  EXPECT_EQ (frames[1]->pts, GST_CLOCK_TIME_NONE);
  EXPECT_FALSE (GST_BUFFER_PTS_IS_VALID (frames[1]->buf));
  EXPECT_EQ (GST_BUFFER_DTS (frames[1]->buf), 3u);
  EXPECT_EQ (frames[2]->is_keyframe, -1);
  EXPECT_FALSE (GST_BUFFER_FLAG_IS_SET (frames[2]->buf, GST_BUFFER_FLAG_DELTA_UNIT));

  /* The expected buffer holds the checksum text with its zero. */
  GstMapInfo map;
  // The checksum "c0" gives a three-byte buffer: 'c', '0' and the terminating zero. That is why
  // the expected string is built with the explicit length 3.
  ASSERT_TRUE (gst_buffer_map (frames[0]->buf, &map, GST_MAP_READ));
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (map.data), map.size),
      std::string ("c0", 3));
  gst_buffer_unmap (frames[0]->buf, &map);

  // Only start 7 and applied-rate 1.5 are checked; both come straight from the single segment
  // element.
  ASSERT_EQ (g_list_length (streams[1]->segments), 1u);
  auto *segment = static_cast<RanvikSegmentNode *> (streams[1]->segments->data);
  EXPECT_EQ (segment->segment.start, 7u);
  EXPECT_DOUBLE_EQ (segment->segment.applied_rate, 1.5);

  ASSERT_NE (streams[1]->tags, nullptr);
  ASSERT_NE (file->tags, nullptr);
  g_autoptr (GstTagList) artist = gst_tag_list_new (GST_TAG_ARTIST, "me", nullptr);
  // The file-level tags say artist "me". The test expects all_tags_found to turn true once a list
  // equal to that one is added, here an artist list built by hand.
  EXPECT_FALSE (ranvik_media_descriptor_parser_all_tags_found (parser));
  EXPECT_TRUE (ranvik_media_descriptor_parser_add_taglist (parser, artist));
  EXPECT_TRUE (ranvik_media_descriptor_parser_all_tags_found (parser));

  /* The frames of the pad's stream, for the pad monitors. */
  g_autoptr (GstPad) pad = gst_pad_new ("sink", GST_PAD_SINK);
  // The pad must be active to store a sticky caps event. get_buffers picks the stream by those
  // caps, and all three frames of "video/x-one" come back.
  gst_pad_set_active (pad, TRUE);
  g_autoptr (GstCaps) caps = gst_caps_from_string ("video/x-one");
  gst_pad_store_sticky_event (pad, gst_event_new_caps (caps));
  GList *bufs = nullptr;
  EXPECT_TRUE (ranvik_media_descriptor_get_buffers (descriptor, pad, nullptr, &bufs));
  EXPECT_EQ (g_list_length (bufs), 3u);
  // The returned list holds buffer references that the caller unrefs along with the list.
  g_list_free_full (bufs, reinterpret_cast<GDestroyNotify> (gst_buffer_unref));
}

TEST (MediaDescriptorParser, BindsPadsToStreamsInListOrder)
{
  // Both streams have identical caps, so pads can be told apart only by the order of binding.
  g_autoptr (RanvikMediaDescriptorParser) parser = parse (
      "<file><streams><stream caps=\"audio/x-same\" id=\"a\"></stream>"
      "<stream caps=\"audio/x-same\" id=\"b\"></stream></streams></file>");
  ASSERT_NE (parser, nullptr);
  // Because streams come in reverse document order, streams[0] is "b" and streams[1] is "a".
  auto streams = streams_of (RANVIK_MEDIA_DESCRIPTOR (parser));

  g_autoptr (GstCaps) caps = gst_caps_from_string ("audio/x-same");
  GstPadTemplate *templ = gst_pad_template_new ("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps);
  g_autoptr (GstPad) one = gst_pad_new_from_template (templ, "one");
  g_autoptr (GstPad) two = gst_pad_new_from_template (templ, "two");
  g_autoptr (GstPad) three = gst_pad_new_from_template (templ, "three");
  gst_object_unref (templ);

  // all_stream_found stays false until every stream has a pad.
  EXPECT_FALSE (ranvik_media_descriptor_parser_all_stream_found (parser));
  EXPECT_TRUE (ranvik_media_descriptor_parser_add_stream (parser, one));
  EXPECT_EQ (streams[0]->pad, one) << "the first stream of the list is bound first";
  EXPECT_TRUE (ranvik_media_descriptor_parser_add_stream (parser, two));
  EXPECT_EQ (streams[1]->pad, two);
  // A third pad finds no unbound stream and is refused.
  EXPECT_FALSE (ranvik_media_descriptor_parser_add_stream (parser, three));
  EXPECT_TRUE (ranvik_media_descriptor_parser_all_stream_found (parser));
}

// One refused document: @name names the test instance, @xml is the input, and @says is text that
// the error message must contain.
struct BadXml {
  const char *name;
  std::string xml;
  const char *says;
};

class MediaDescriptorParserRefuses : public ::testing::TestWithParam<BadXml> {};

TEST_P (MediaDescriptorParserRefuses, WithAnErrorAndNoDescriptor)
{
  g_autoptr (GError) error = nullptr;
  // Every input must give both a null parser and a set error.
  g_autoptr (RanvikMediaDescriptorParser) parser = parse (GetParam ().xml, &error);
  EXPECT_EQ (parser, nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (contains (error->message, GetParam ().says)) << error->message;
}

const std::string kFrame = "<frame id=\"0\" checksum=\"c\"/>";

// The cases cover the XML layer (empty, truncated, unclosed, bad encoding), the top element, and
// numbers that do not parse or do not fit. For fit: 4294967296 is one past the 32-bit maximum for
// flags, and the huge duration exceeds 64 bits. The rest are elements out of place or missing a
// required attribute.
INSTANTIATE_TEST_SUITE_P (BadInput, MediaDescriptorParserRefuses, ::testing::Values (
    BadXml { "Empty", "", "empty" },
    BadXml { "Truncated", "<file duration=\"1\"><streams><stream caps=\"a/b\"", "" },
    BadXml { "Unclosed", "<file><streams></file>", "" },
    BadXml { "NotUtf8", "<file uri=\"\xff\xfe\"></file>", "UTF-8" },
    BadXml { "NoFileElement", "<other/>", "no <file>" },
    BadXml { "DurationNotANumber", "<file duration=\"ten\"/>", "\"duration\" attribute of <file>" },
    BadXml { "NegativeDuration", "<file duration=\"-1\"/>", "\"duration\"" },
    BadXml { "HugeDuration", "<file duration=\"99999999999999999999999\"/>", "\"duration\"" },
    BadXml { "FrameIdNotANumber",
        "<file><stream caps=\"a/b\"><frame id=\"x\" checksum=\"c\"/></stream></file>",
        "\"id\" attribute of <frame>" },
    BadXml { "RateNotANumber",
        "<file><stream caps=\"a/b\"><segment rate=\"fast\"/></stream></file>", "\"rate\"" },
    BadXml { "FlagsOutOfRange",
        "<file><stream caps=\"a/b\"><segment flags=\"4294967296\"/></stream></file>", "\"flags\"" },
    BadXml { "CapsNotCaps", "<file><stream caps=\"((\"/></file>", "\"caps\"" },
    BadXml { "FrameBeforeStream", "<file>" + kFrame + "</file>", "<frame> comes before any <stream>" },
    BadXml { "SegmentBeforeStream", "<file><segment/></file>", "<segment> comes before" },
    BadXml { "TagOutsideTags", "<file><tag content=\"taglist;\"/></file>", "<tag> is not inside <tags>" },
    BadXml { "FrameWithoutChecksum", "<file><stream caps=\"a/b\"><frame id=\"0\"/></stream></file>",
        "no \"checksum\"" }),
    [] (const auto &info) { return std::string (info.param.name); });

TEST (MediaDescriptorParser, ReadsAFileAndSaysWhenItCannot)
{
  // A parser built from a path keeps that path and hands back a newly allocated copy, freed here
  // by g_autofree.
  std::string dir = temp_dir ();
  std::string path = write_file (dir, "d.xml", "<file duration=\"5\"></file>");
  g_autoptr (RanvikMediaDescriptorParser) parser = ranvik_media_descriptor_parser_new (runner,
      path.c_str (), nullptr);
  ASSERT_NE (parser, nullptr);
  g_autofree gchar *kept = ranvik_media_descriptor_parser_get_xml_path (parser);
  EXPECT_EQ (std::string (kept), path);

  g_autoptr (GError) error = nullptr;
  std::string missing = dir + "/missing.xml";
  // A path that does not exist yields the GLib file error NOENT rather than a parse error.
  EXPECT_EQ (ranvik_media_descriptor_parser_new (runner, missing.c_str (), &error), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT));
}

/* ------------------------------------------------------------------------
 * Writing step by step */

TEST (MediaDescriptorWriter, WritesWhatItWasGivenAndReadsBack)
{
  // The uri holds '<' and '>', and the caps below hold '"' and '&'. The serialized text must
  // escape all four, and the reader must undo the escaping.
  g_autoptr (RanvikMediaDescriptorWriter) writer = ranvik_media_descriptor_writer_new (runner,
      "file:///x<y>.ogg", 2 * GST_SECOND, TRUE);
  ASSERT_NE (writer, nullptr);

  g_autoptr (GstPad) pad = gst_pad_new ("src_0", GST_PAD_SRC);
  gst_pad_set_active (pad, TRUE);
  g_autoptr (GstCaps) caps = gst_caps_from_string ("video/x-raw, format=(string)\"a&b\"");
  gst_pad_store_sticky_event (pad, gst_event_new_caps (caps));
  EXPECT_TRUE (ranvik_media_descriptor_writer_add_pad (writer, pad));
  // Adding the same pad a second time still succeeds, but the output holds one stream element.
  EXPECT_TRUE (ranvik_media_descriptor_writer_add_pad (writer, pad)) << "a pad is one stream";

  g_autoptr (GstTagList) tags = gst_tag_list_new (GST_TAG_TITLE, "a \"title\"", nullptr);
  // Two equal tag lists collapse to one tag element, as checked below. add_tags with the stream id
  // "nope" matches no stream and fails.
  EXPECT_TRUE (ranvik_media_descriptor_writer_add_taglist (writer, tags));
  EXPECT_TRUE (ranvik_media_descriptor_writer_add_taglist (writer, tags));
  EXPECT_FALSE (ranvik_media_descriptor_writer_add_tags (writer, "nope", tags));

  // Three buffers with the same bytes and pts 0, 1 and 2 seconds. Only the first lacks DELTA_UNIT,
  // so it alone is written as a keyframe.
  for (guint i = 0; i < 3; i++) {
    g_autoptr (GstBuffer) buf = gst_buffer_new_memdup ("abc", 3);
    GST_BUFFER_PTS (buf) = i * GST_SECOND;
    if (i)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
    EXPECT_TRUE (ranvik_media_descriptor_writer_add_frame (writer, pad, buf));
  }
  g_autoptr (GstPad) other = gst_pad_new ("other", GST_PAD_SRC);
  g_autoptr (GstBuffer) lost = gst_buffer_new ();
  // A pad that was never added has no stream, so its frame is refused.
  EXPECT_FALSE (ranvik_media_descriptor_writer_add_frame (writer, other, lost));

  g_autofree gchar *xml = ranvik_media_descriptor_writer_serialize (writer);
  std::string text (xml);
  // The expected text pins the attribute order, the indentation and the escaped uri and caps;
  // seekable TRUE is written as lowercase "true".
  EXPECT_TRUE (g_str_has_prefix (xml, "<file duration=\"2000000000\" frame-detection=\"1\" "
      "skip-parsers=\"0\" uri=\"file:///x&lt;y&gt;.ogg\" seekable=\"true\">\n  <streams caps=\"\">\n"
      "    <stream padname=\"src_0\" caps=\"video/x-raw, format=(string)&quot;a")) << text;
  EXPECT_TRUE (contains (text, "&amp;b&quot;\" id=\"0\">\n      <segments>\n      </segments>\n"))
      << text;
  // Unset frame fields are written as 18446744073709551615, the largest 64-bit value, which is
  // GST_CLOCK_TIME_NONE. The second frame (id 1, pts one second) carries is-keyframe="false" from
  // its DELTA_UNIT flag.
  EXPECT_TRUE (contains (text, "\n       <frame duration=\"18446744073709551615\" id=\"1\" "
      "is-keyframe=\"false\" offset=\"18446744073709551615\" offset-end=\"18446744073709551615\" "
      "pts=\"1000000000\" dts=\"18446744073709551615\" running-time=\"18446744073709551615\" "
      "checksum=\"900150983cd24fb0d6963f7d28e17f72\"/>\n")) << text;
  EXPECT_EQ (count_occurrences (text, "<tag content="), 1u) << "an equal tag list is written once";
  EXPECT_TRUE (g_str_has_suffix (xml, "  </tags>\n</file>")) << text;

  g_autoptr (GError) error = nullptr;
  // Reading the text back checks the escaping round trip: the caps compare equal to the originals
  // and the uri regains '<' and '>'.
  g_autoptr (RanvikMediaDescriptorParser) back = parse (text, &error);
  ASSERT_NE (back, nullptr) << error->message;
  auto streams = streams_of (RANVIK_MEDIA_DESCRIPTOR (back));
  ASSERT_EQ (streams.size (), 1u);
  EXPECT_TRUE (gst_caps_is_equal (streams[0]->caps, caps));
  auto frames = frames_of (streams[0]);
  ASSERT_EQ (frames.size (), 3u);
  // The keyframe flag, the pts and the unset dts all survive the round trip.
  EXPECT_EQ (frames[0]->is_keyframe, 1);
  EXPECT_EQ (frames[2]->pts, 2 * GST_SECOND);
  EXPECT_EQ (frames[2]->dts, GST_CLOCK_TIME_NONE);
  RanvikMediaFileNode *file = ranvik_media_descriptor_get_file_node (RANVIK_MEDIA_DESCRIPTOR (back));
  EXPECT_STREQ (file->uri, "file:///x<y>.ogg");
  ASSERT_NE (file->tags, nullptr);
  auto *tag = static_cast<RanvikMediaTagNode *> (file->tags->tags->data);
  EXPECT_TRUE (gst_tag_list_is_equal (tag->taglist, tags));
}

/* ------------------------------------------------------------------------
 * Comparison */

/* A small Ogg file with a Theora and a Vorbis stream, and its descriptor
 * as the writer makes it, both made once. */
class Compare : public ::testing::Test {
protected:
  // Encodes eight 64x48 video frames at 8 per second and four audio buffers into one Ogg file. It
  // then waits at most 30 seconds for end of stream or an error.
  static void SetUpTestSuite ()
  {
    std::string path = temp_dir () + "/clip.ogg";
    g_autofree gchar *launch = g_strdup_printf (
        "videotestsrc num-buffers=8 ! video/x-raw,width=64,height=48,framerate=8/1 ! theoraenc "
        "! oggmux name=m ! filesink location=\"%s\" audiotestsrc num-buffers=4 ! "
        "audio/x-raw,rate=8000 ! vorbisenc ! m.", path.c_str ());
    g_autoptr (GError) error = nullptr;
    g_autoptr (GstElement) pipeline = gst_parse_launch (launch, &error);
    ASSERT_NE (pipeline, nullptr) << error->message;
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
        static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // The pipeline goes to NULL before the check, so the file is closed and the elements are
    // released whatever the outcome.
    gst_element_set_state (pipeline, GST_STATE_NULL);
    // A null message means the wait timed out; an error message also fails the setup.
    ASSERT_TRUE (message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS);

    g_autofree gchar *uri = gst_filename_to_uri (path.c_str (), nullptr);
    // Discovery with the FULL flags describes the finished file. Its serialized text becomes the
    // reference that every comparison test edits.
    g_autoptr (RanvikMediaDescriptorWriter) writer = ranvik_media_descriptor_writer_new_discover (
        runner, uri, RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL, &error);
    ASSERT_NE (writer, nullptr) << error->message;
    g_autofree gchar *xml = ranvik_media_descriptor_writer_serialize (writer);
    // The text is kept behind a static pointer so it lives for the whole suite; TearDownTestSuite
    // frees it.
    reference_xml = new std::string (xml);
  }

  static void TearDownTestSuite ()
  {
    delete reference_xml;
    reference_xml = nullptr;
  }

  static std::string *reference_xml;
};

std::string *Compare::reference_xml = nullptr;

using Edit = std::function<std::string (const std::string &)>;

/* Edits by plain text search: descriptors carry long caps, too long for
 * std::regex's recursive matcher. */

/* Removes the first text from @from up to the end of the first @to after
 * it; with @keep_from, @from itself stays. */
Edit
remove_first (const std::string &from, const std::string &to)
{
  // If @from is missing or no @to follows it, the text comes back unchanged. Otherwise the cut
  // runs from the start of @from through the end of @to. So removing "    <stream " up to
  // "</stream>\n" also drops the newline after that stream.
  return [=] (const std::string &xml) {
    size_t a = xml.find (from);
    size_t b = a == std::string::npos ? a : xml.find (to, a + from.size ());
    if (b == std::string::npos)
      return xml;
    std::string out = xml;
    out.erase (a, b + to.size () - a);
    return out;
  };
}

/* Inserts @text after the first @anchor. */
Edit
insert_after (const std::string &anchor, const std::string &text)
{
  // An anchor that is not found leaves the text unchanged. Otherwise the insertion goes right
  // after the anchor's last character.
  return [=] (const std::string &xml) {
    size_t a = xml.find (anchor);
    if (a == std::string::npos)
      return xml;
    std::string out = xml;
    out.insert (a + anchor.size (), text);
    return out;
  };
}

Edit
keep ()
{
  // This identity edit is used for the side of a case that stays as discovered.
  return [] (const std::string &xml) { return xml; };
}

/* Sets attribute @name of the first @element to @value. */
Edit
set_first (const std::string &element, const std::string &name, const std::string &value)
{
  // The search text "<element " keeps its space, so "<stream " skips "<streams" and "<segment "
  // skips "<segments>". The attribute must lie before the tag's first '>'; a match further on
  // belongs to another element, and the text is left alone. The offset 3 covers the space, the '='
  // and the opening quote. For example, in file duration="2000000000" the value starts just past
  // that quote and is replaced up to the closing quote.
  return [=] (const std::string &xml) {
    size_t a = xml.find ("<" + element + " ");
    size_t end = a == std::string::npos ? a : xml.find ('>', a);
    size_t at = end == std::string::npos ? end : xml.find (" " + name + "=\"", a);
    if (at == std::string::npos || at > end)
      return xml;
    at += name.size () + 3;
    std::string out = xml;
    out.replace (at, xml.find ('"', at) - at, value);
    return out;
  };
}

/* Replaces the media type of the first stream's caps. */
Edit
change_first_media_type (const std::string &media_type)
{
  // The 7 skipped characters are ` caps="`. The replaced span ends at the first ',' or '"', so
  // only the media type changes and any fields remain: "a/b, width=(int)64" would become
  // "application/x-changed, width=(int)64".
  return [=] (const std::string &xml) {
    size_t a = xml.find ("<stream ");
    size_t at = a == std::string::npos ? a : xml.find (" caps=\"", a);
    if (at == std::string::npos)
      return xml;
    at += 7;
    std::string out = xml;
    out.replace (at, xml.find_first_of (",\"", at) - at, media_type);
    return out;
  };
}

// One comparison case holds two edits applied to the same reference text. It also holds the issue
// id expected on the reference's reporter and a regex that the report message must match.
struct CompareCase {
  const char *name;
  Edit reference;
  Edit compared;
  const char *issue;
  const char *message;
};

class CompareCases : public Compare, public ::testing::WithParamInterface<CompareCase> {};

TEST_F (Compare, ADescriptorMatchesItself)
{
  ASSERT_TRUE (contains (*reference_xml, "<frame "));
  ASSERT_TRUE (contains (*reference_xml, "<segment "));
  g_autoptr (RanvikMediaDescriptorParser) ref = parse (*reference_xml);
  g_autoptr (RanvikMediaDescriptorParser) cmp = parse (*reference_xml);
  ASSERT_TRUE (ref && cmp);
  EXPECT_TRUE (ranvik_media_descriptors_compare (RANVIK_MEDIA_DESCRIPTOR (ref),
      RANVIK_MEDIA_DESCRIPTOR (cmp)));
  EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (ref)), 0);
}

TEST_P (CompareCases, ReportsTheDifference)
{
  const CompareCase &c = GetParam ();
  std::string ref_xml = c.reference (*reference_xml);
  std::string cmp_xml = c.compared (*reference_xml);
  // An edit whose anchor is missing returns the text unchanged, so equal texts mean the case would
  // test nothing.
  ASSERT_TRUE (ref_xml != cmp_xml) << "the case changes nothing";

  g_autoptr (GError) error = nullptr;
  g_autoptr (RanvikMediaDescriptorParser) ref = parse (ref_xml, &error);
  ASSERT_NE (ref, nullptr) << error->message;
  g_autoptr (RanvikMediaDescriptorParser) cmp = parse (cmp_xml, &error);
  ASSERT_NE (cmp, nullptr) << error->message;

  // The test expects the result to be false when the case name ends in "StreamCount" and true for
  // every other case, even though the others raise an issue.
  gboolean same_count = ranvik_media_descriptors_compare (RANVIK_MEDIA_DESCRIPTOR (ref),
      RANVIK_MEDIA_DESCRIPTOR (cmp));
  EXPECT_EQ (same_count, !g_str_has_suffix (c.name, "StreamCount"));

  // Reports gather on the reference descriptor's reporter.
  auto texts = report_texts (ref, c.issue);
  ASSERT_EQ (texts.size (), 1u) << c.issue << " reported " << texts.size () << " times";
  EXPECT_TRUE (std::regex_search (texts[0], std::regex (c.message))) << texts[0];
  // The total of 1 rules out a second issue raised by the same edit.
  EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (ref)), 1)
      << "one difference, one report";
}

// Issue ids shared by several cases below.
const char *kFrames = "file-checking::frames-incorrect";
const char *kSegment = "file-checking::segment-incorrect";
// The tag cases edit the first tags block with six spaces of indentation, which is a stream's
// tags; the file's own tags are indented by two.
const char *kTags = "file-checking::tag-detection-incorrect";
const char *kProfile = "file-checking::profile-incorrect";

// Both sides get the first segment's field set, to different values. The expected and reported
// values are then known whatever the discovered file holds.
CompareCase
segment_case (const char *name, const char *field, const char *ref, const char *cmp,
    const char *message)
{
  return { name, set_first ("segment", field, ref), set_first ("segment", field, cmp), kSegment,
      message };
}

// The same for the first frame. In FrameIds, the compared frame with id 77 sorts to the end, since
// frames are kept in id order. The first compared frame is then id 1, and the message reads 0 !=
// 1.
CompareCase
frame_case (const char *name, const char *field, const char *ref, const char *cmp,
    const char *message)
{
  return { name, set_first ("frame", field, ref), set_first ("frame", field, cmp), kFrames,
      message };
}

// The reference duration is not pinned, so its regex accepts any time, while the compared 3
// seconds prints as 0:00:03.000000000. StreamCount drops the whole first stream element from the
// compared text.
INSTANTIATE_TEST_SUITE_P (Cases, CompareCases, ::testing::Values (
    CompareCase { "Duration", keep (), set_first ("file", "duration", "3000000000"),
        "file-checking::duration-incorrect",
        "^Duration 0:00:03.000000000 is different from the reference \\d:\\d\\d:\\d\\d\\.\\d{9}$" },
    CompareCase { "Seekability", keep (), set_first ("file", "seekable", "false"),
        "file-checking::seekable-incorrect",
        "^File known as seekable but is reported not seekable now$" },
    CompareCase { "StreamCount", keep (),
        remove_first ("    <stream ", "</stream>\n"), kProfile,
        "^Reference descriptor has 2 streams != compared which has 1 streams$" },
    /* Neither its id nor its type is found among the compared streams. */
    CompareCase { "MissingStream", keep (),
        [] (const std::string &xml) {
          // Changing both the id and the media type leaves no stream to pair by id or by type and
          // order, so the reference stream is reported missing.
          return set_first ("stream", "id", "elsewhere") (
              change_first_media_type ("application/x-changed") (xml));
        },
        kProfile, "^Could not find stream [0-9a-f]{64}/\\S+ in the compared descriptor "
        "\\([a-z]+ stream 0\\)$" },
    CompareCase { "Caps", keep (), change_first_media_type ("application/x-changed"), kProfile,
        "^Reference descriptor for stream \\S+ has caps: [a-z]+/[-a-z]+, " },
    CompareCase { "TagsFoundWhereNoneExpected", remove_first ("      <tags>\n", "      </tags>\n"), keep (), kTags,
        "^Reference descriptor for stream \\S+ has NO tags but tags found: taglist, .*\n$" },
    CompareCase { "TagsExpectedNoneFound", keep (), remove_first ("      <tags>\n", "      </tags>\n"), kTags,
        "^Reference descriptor for stream \\S+ has tags:\n taglist, .*\n\n but NO tags found on "
        "the stream$" },
    CompareCase { "OtherTags", keep (), insert_after ("        <tag content=\"taglist, ",
        "title=(string)other, "), kTags,
        "^Reference descriptor for stream \\S+ has tags taglist, .* but no equivalent taglist was "
        "found on the compared stream$" },
    CompareCase { "SegmentCount", keep (), remove_first ("        <segment ", "/>\n"),
        kSegment, "^Stream reference has 1 segments, compared one has 0 segments \\([a-z]+ stream \\d+\\)\n- "
        "time segment start=.*\n$" },
    segment_case ("SegmentNextFrame", "next-frame-id", "0", "1",
        "^Segment time segment start=.* didn't come before the same frame ID, expected to come "
        "before 0, came before 1 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentFlags", "flags", "0", "1",
        "^Stream \\S+ segment 0 has flags mismatch, Expected 0 got: 1 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentRate", "rate", "1.0", "2.0",
        "^Stream \\S+ segment 0 has rate mismatch, Expected 1.000000 got: 2.000000 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentAppliedRate", "applied-rate", "1.0", "0.5",
        "^Stream \\S+ segment 0 has applied_rate mismatch, Expected 1.000000 got: 0.500000 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentBase", "base", "0", "1", "segment 0 has base mismatch, Expected 0 got: 1 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentOffset", "offset", "0", "2", "has offset mismatch, Expected 0 got: 2 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentStart", "start", "0", "3", "has start mismatch, Expected 0 got: 3 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentStop", "stop", "9", "4", "has stop mismatch, Expected 9 got: 4 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentTime", "time", "0", "5", "has time mismatch, Expected 0 got: 5 \\([a-z]+ stream \\d+\\)$"),
    segment_case ("SegmentDuration", "duration", "9", "6",
        "has duration mismatch, Expected 9 got: 6 \\([a-z]+ stream \\d+\\)$"),
    CompareCase { "FrameCount", keep (), remove_first ("       <frame ", "/>\n"), kFrames,
        "^Stream reference has [0-9]+ frames, compared one has [0-9]+ frames \\([a-z]+ stream \\d+ \\S+\\)$" },
    frame_case ("FrameIds", "id", "0", "77", "^Stream frame \\S+ ids mismatch: 0 != 1 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$"),
    frame_case ("FramePts", "pts", "10", "11",
        "^Stream \\S+ frames with id 0 have pts mismatch. Expected 10, got 11 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$"),
    frame_case ("FrameDts", "dts", "20", "21",
        "^Stream \\S+ frames with id 0 have dts mismatch. Expected 20, got 21 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$"),
    frame_case ("FrameDuration", "duration", "30", "31",
        "^Stream \\S+ frames with id 0 have duration mismatch. Expected 30, got 31 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$"),
    frame_case ("FrameRunningTime", "running-time", "40", "41",
        "^Stream \\S+ frames with id 0 have running_time mismatch. Expected 40, got 41 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$"),
    frame_case ("FrameKeyframe", "is-keyframe", "true", "false",
        "^Stream \\S+ frames with id 0 have is_keyframe mismatch. Expected 1, got 0 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$"),
    frame_case ("FrameChecksum", "checksum", "0123", "4567",
        "^Stream \\S+ frames with id 0 have checksum mismatch. Expected 0123, got 4567 \\([a-z]+ stream \\d+, frame at [0-9:.]+\\)$")),
    [] (const auto &info) { return std::string (info.param.name); });

/* Another muxing of the same content numbers its streams otherwise: a
 * stream whose id matches nothing is paired with the compared stream of
 * the same type and order, and compared as usual. */
TEST_F (Compare, StreamsWhoseIdsDifferArePairedByTypeAndOrder)
{
  // Three descriptors from one reference text: the unchanged one, one with the first stream's id
  // changed, and one with that change plus a different checksum on the first frame.
  g_autoptr (RanvikMediaDescriptorParser) ref = parse (*reference_xml);
  g_autoptr (RanvikMediaDescriptorParser) same = parse (
      set_first ("stream", "id", "elsewhere") (*reference_xml));
  g_autoptr (RanvikMediaDescriptorParser) changed = parse (set_first ("stream", "id",
      "elsewhere") (set_first ("frame", "checksum", "4567") (*reference_xml)));
  ASSERT_TRUE (ref && same && changed);

  // With only the id different, the stream is paired by type and order, and nothing is reported.
  ranvik_media_descriptors_compare (RANVIK_MEDIA_DESCRIPTOR (ref), RANVIK_MEDIA_DESCRIPTOR (same));
  EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (ref)), 0);

  // Reports accumulate on ref, but the first comparison added none. Only the checksum difference
  // is reported, under frames, with no profile report for the renamed stream.
  ranvik_media_descriptors_compare (RANVIK_MEDIA_DESCRIPTOR (ref),
      RANVIK_MEDIA_DESCRIPTOR (changed));
  auto texts = report_texts (ref, kFrames);
  ASSERT_EQ (texts.size (), 1u);
  EXPECT_TRUE (contains (texts[0], "have checksum mismatch")) << texts[0];
  EXPECT_TRUE (report_texts (ref, kProfile).empty ());
}

TEST_F (Compare, UnknownReferenceValuesAreNotCompared)
{
  // The reference marks the first frame's pts and keyframe flag unknown, while the compared one
  // has definite values there. The test expects no report for either field.
  g_autoptr (RanvikMediaDescriptorParser) ref = parse (
      set_first ("frame", "pts", "unknown") (set_first ("frame", "is-keyframe", "unknown") (
          *reference_xml)));
  g_autoptr (RanvikMediaDescriptorParser) cmp = parse (
      set_first ("frame", "pts", "12345") (set_first ("frame", "is-keyframe", "false") (
          *reference_xml)));
  ASSERT_TRUE (ref && cmp);
  ranvik_media_descriptors_compare (RANVIK_MEDIA_DESCRIPTOR (ref), RANVIK_MEDIA_DESCRIPTOR (cmp));
  EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (ref)), 0);
}

} // namespace

int
main (int argc, char **argv)
{
  // clean_environment runs before gst_init. The runner is made after ranvik_init and before any
  // test, since every parser and writer takes it.
  clean_environment ();
  gst_init (&argc, &argv);
  ranvik_init ();
  runner = ranvik_runner_new ();

  ::testing::InitGoogleTest (&argc, argv);
  int ret = RUN_ALL_TESTS ();

  // The runner is released only after all tests have run, and before ranvik_deinit.
  gst_object_unref (runner);
  ranvik_deinit ();
  return ret;
}
