/* The mockdecryptor element, in-process: found by name once the library is
 * initialised, its caps mapping in both directions, and buffers passing
 * through unchanged. */
#include <gtest/gtest.h>

#include "ranvik.h"
#include "ranvik-test.h"

#include <gst/base/gstbasetransform.h>
#include <gst/check/gstharness.h>

#include <cstring>

namespace {

constexpr const char *SYSTEM_ID = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed";

// Calls the element class's transform_caps directly, without any pad negotiation, so the test sees
// exactly what the mapping yields for one direction. The input and filter caps are released here
// once the call returns. The caller owns the result, and caps_equal releases it.
GstCaps *
transform (GstElement *element, GstPadDirection direction, const char *caps_str,
    const char *filter_str = nullptr)
{
  // Turns the text into caps inside the helper, so each test case can state both its input and its
  // expected result as plain strings.
  GstCaps *caps = gst_caps_from_string (caps_str);
  GstCaps *filter = filter_str ? gst_caps_from_string (filter_str) : nullptr;
  GstCaps *res = GST_BASE_TRANSFORM_GET_CLASS (element)->transform_caps (
      GST_BASE_TRANSFORM (element), direction, caps, filter);
  gst_caps_unref (caps);
  if (filter)
    gst_caps_unref (filter);
  return res;
}

::testing::AssertionResult
caps_equal (GstCaps *got, const char *expected_str)
{
  // Takes ownership of @got, so a nested transform (...) call needs no unref of its own. A null
  // @got fails with "got NULL" in the message instead of being dereferenced. Strict equality also
  // compares the order of the structures, which the ordering cases below depend on.
  GstCaps *expected = gst_caps_from_string (expected_str);
  bool same = got && gst_caps_is_strictly_equal (got, expected);
  gchar *got_str = got ? gst_caps_to_string (got) : g_strdup ("NULL");
  std::string text = std::string ("got ") + got_str + ", expected " + expected_str;
  g_free (got_str);
  gst_caps_unref (expected);
  if (got)
    gst_caps_unref (got);
  return same ? ::testing::AssertionSuccess () : ::testing::AssertionFailure () << text;
}

// Finding the factory by name works only because main has already run ranvik_init.
// gst_element_factory_find returns a reference, and the test releases it at the end.
TEST (MockDecryptor, RegisteredByName)
{
  GstElementFactory *factory = gst_element_factory_find ("mockdecryptor");
  ASSERT_NE (factory, nullptr);
  EXPECT_EQ (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (factory)), GST_RANK_MARGINAL);
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_LONGNAME),
      "Mock decryptor element for unit tests");
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_KLASS),
      "Decryptor");
  EXPECT_STREQ (gst_element_factory_get_metadata (factory, GST_ELEMENT_METADATA_DESCRIPTION),
      "Use in unit tests");
  // The element has exactly two pad templates.
  EXPECT_EQ (gst_element_factory_get_num_pad_templates (factory), 2u);
  gst_object_unref (factory);
}

TEST (MockDecryptor, CapsMapping)
{
  // Created without a parent or pipeline. Only the transform_caps virtual is called on it, so it
  // never changes state.
  GstElement *element = gst_element_factory_make ("mockdecryptor", nullptr);
  ASSERT_NE (element, nullptr);

  /* Decoded side to encrypted side: negotiated fields are dropped. */
  EXPECT_TRUE (caps_equal (transform (element, GST_PAD_SRC,
      "video/x-h264, width=1920, height=1080, framerate=30/1, profile=high, "
      "stream-format=avc"),
      "application/x-cenc, stream-format=avc, original-media-type=video/x-h264, "
      "protection-system=edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"));

  /* Encrypted side to decoded side: the encryption fields are dropped. */
  EXPECT_TRUE (caps_equal (transform (element, GST_PAD_SINK,
      "application/x-cenc, original-media-type=audio/mpeg, "
      "protection-system=edef8ba9-79d6-4ace-a3c8-27dcd51d21ed, cipher-mode=cenc, "
      "encryption-algorithm=AES, encoding-scope=sample"),
      "audio/mpeg"));

  /* A structure without the original type contributes nothing; equal
   * results appear once, in order. */
  EXPECT_TRUE (caps_equal (transform (element, GST_PAD_SINK,
      "application/x-cenc, protection-system=edef8ba9-79d6-4ace-a3c8-27dcd51d21ed; "
      "application/x-cenc, original-media-type=video/x-h264, cipher-mode=cenc; "
      "application/x-cenc, original-media-type=audio/mpeg; "
      "application/x-cenc, original-media-type=video/x-h264, cipher-mode=cbcs"),
      "video/x-h264; audio/mpeg"));
  // A lone structure without original-media-type yields no structures at all. The result is an
  // empty caps object, not null.
  EXPECT_TRUE (caps_equal (transform (element, GST_PAD_SINK,
      "application/x-cenc, protection-system=edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"),
      "EMPTY"));

  /* With a filter, the result keeps its own order. */
  EXPECT_TRUE (caps_equal (transform (element, GST_PAD_SINK,
      "application/x-cenc, original-media-type=video/x-h264; "
      "application/x-cenc, original-media-type=audio/mpeg",
      "audio/mpeg; video/x-h264"),
      "video/x-h264; audio/mpeg"));
  // The filter intersects the result. Listing only audio/mpeg drops the video/x-h264 structure
  // completely.
  EXPECT_TRUE (caps_equal (transform (element, GST_PAD_SINK,
      "application/x-cenc, original-media-type=video/x-h264; "
      "application/x-cenc, original-media-type=audio/mpeg",
      "audio/mpeg"),
      "audio/mpeg"));

  // An unknown direction yields null. There are no caps to release, so the pointer is compared
  // directly instead of going through caps_equal.
  EXPECT_EQ (transform (element, GST_PAD_UNKNOWN, "audio/mpeg"), nullptr);

  gst_object_unref (element);
}

TEST (MockDecryptor, BuffersPassUnchanged)
{
  // The harness feeds the element's sink pad from its own source pad and collects what the
  // element's src pad pushes.
  GstHarness *h = gst_harness_new ("mockdecryptor");
  // These caps go out as a caps event ahead of the first buffer. mpegversion is not an encryption
  // field, so it must survive onto the decrypted side.
  gst_harness_set_src_caps_str (h,
      "application/x-cenc, original-media-type=(string)audio/mpeg, "
      "protection-system=(string)edef8ba9-79d6-4ace-a3c8-27dcd51d21ed, mpegversion=(int)1");

  const guint8 payload[] = { 0xde, 0xad, 0xbe, 0xef, 0x00, 0x42 };
  // Each buffer is pulled before the next is pushed, so the output queue never holds more than
  // one. The timestamps run 0 s, 1 s, 2 s.
  for (int i = 0; i < 3; i++) {
    GstBuffer *in = gst_buffer_new_memdup (payload, sizeof payload);
    GST_BUFFER_PTS (in) = i * GST_SECOND;
    GST_BUFFER_DTS (in) = i * GST_SECOND;
    GST_BUFFER_DURATION (in) = GST_SECOND;
    // The push takes over the reference to @in.
    ASSERT_EQ (gst_harness_push (h, in), GST_FLOW_OK);

    GstBuffer *out = gst_harness_pull (h);
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (GST_BUFFER_PTS (out), i * GST_SECOND);
    EXPECT_EQ (GST_BUFFER_DTS (out), i * GST_SECOND);
    EXPECT_EQ (GST_BUFFER_DURATION (out), GST_SECOND);
    // The size is checked first and the bytes are then compared with memcmp, so the zero byte
    // inside the payload is checked as well.
    ASSERT_EQ (gst_buffer_get_size (out), sizeof payload);
    EXPECT_EQ (gst_buffer_memcmp (out, 0, payload, sizeof payload), 0);
    gst_buffer_unref (out);
  }

  /* The decrypted side announced the original media type. */
  GstCaps *src_caps = gst_pad_get_current_caps (h->sinkpad);
  // h->sinkpad is the harness pad linked to the element's src pad, so its current caps are the
  // decrypted-side caps. caps_equal releases the reference that gst_pad_get_current_caps returned.
  EXPECT_TRUE (caps_equal (src_caps, "audio/mpeg, mpegversion=(int)1"));

  gst_harness_teardown (h);
}

} // namespace

int
main (int argc, char **argv)
{
  // The order matters: the environment is prepared, then GStreamer is initialised, then
  // ranvik_init makes mockdecryptor findable for the tests. ranvik_deinit runs only after every
  // test has finished.
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);
  ranvik_init ();
  ::testing::InitGoogleTest (&argc, argv);
  int res = RUN_ALL_TESTS ();
  ranvik_deinit ();
  return res;
}
