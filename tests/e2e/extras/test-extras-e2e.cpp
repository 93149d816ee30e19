/* ranvik-1.0 end to end: the num-instances extra check (configured with an
 * "extrachecks" structure in RANVIK_CONFIG) and the mockdecryptor element
 * that every run registers. */
#include <gtest/gtest.h>

#include <glib.h>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

constexpr int BAIL_OUT = -18;
constexpr const char *WRONG_NUMBER =
    "The configured number of possible instances of an element type in a pipeline "
    "is not respected.";


/* pipeline0 (the first pipeline the program makes) with one decodebin per
 * entry of @streams ("video" or "audio"). Each decodebin adds its decoder
 * (klass Codec/Decoder/...) while the pipeline runs, inside the decodebin,
 * so the decoders are elements added to bins nested in the pipeline. */
std::vector<std::string>
decoders_pipeline (const std::vector<std::string> &streams)
{
  std::vector<std::string> args;
  for (const auto &stream : streams) {
    if (stream == "video")
      args.insert (args.end (), { "videotestsrc", "num-buffers=3", "!", "theoraenc" });
    else
      args.insert (args.end (), { "audiotestsrc", "num-buffers=3", "!", "vorbisenc" });
    args.insert (args.end (), { "!", "decodebin", "!", "fakesink" });
  }
  return args;
}

RunResult
run_with_config (const std::string &config, const std::vector<std::string> &args)
{
  /* Every report in full: the end-of-run report of the check is folded
   * into the first one of the same reporter otherwise. */
  std::map<std::string, std::string> env = { { "RANVIK_REPORTING_DETAILS", "all" } };
  if (!config.empty ())
    env["RANVIK_CONFIG"] = config;
  return run_ranvik (args, env, 60);
}

std::string
num_instances_config (int n, const std::string &klass, const std::string &pipeline = "pipeline0")
{
  return "extrachecks, num-instances=" + std::to_string (n) + ", pipeline-name=" + pipeline
      + ", element-klass=" + klass;
}

TEST (ExtraChecksE2e, RightCountIsQuiet)
{
  struct Case {
    int n;
    std::string klass;
    std::vector<std::string> streams;
  };
  const std::vector<Case> cases = {
    { 1, "Codec/Decoder", { "video" } },
    { 2, "Codec/Decoder", { "video", "audio" } },
    { 1, "Decoder/Audio", { "video", "audio" } },
    { 0, "Demuxer", { "video", "audio" } },
    /* decodebin (Generic/Bin/Decoder) is in the launch line itself: the
     * elements present before the run count as added too. */
    { 2, "Decoder", { "video" } },
    { 1, "Bin", { "video" } },
  };
  for (const auto &c : cases) {
    RunResult r = run_with_config (num_instances_config (c.n, c.klass), decoders_pipeline (c.streams));
    EXPECT_EQ (r.status, 0) << c.klass << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out, WRONG_NUMBER)) << c.klass << "\n" << describe (r);
  }
}

TEST (ExtraChecksE2e, TooManyAddedReportsEachExtraOneAndAtTheEnd)
{
  RunResult r = run_with_config (num_instances_config (1, "Codec/Decoder"),
      decoders_pipeline ({ "video", "audio", "video" }));
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "critical : " + std::string (WRONG_NUMBER))) << describe (r);
  EXPECT_TRUE (contains (r.out, "Detected on <ranvikoverride")) << describe (r);
  /* While elements are added: once for the second and once for the third
   * (nested decodebins count for the pipeline). */
  EXPECT_EQ (count_occurrences (r.out, "instances allows in pipeline"), 2u) << describe (r);
  EXPECT_TRUE (contains (r.out, "1 instances allows in pipeline pipeline0 but already 2 where added."))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "1 instances allows in pipeline pipeline0 but already 3 where added."))
      << describe (r);
  /* And once more when the run stops. */
  EXPECT_EQ (count_occurrences (r.out, "instances expected in pipeline"), 1u) << describe (r);
  EXPECT_TRUE (contains (r.out, "1 instances expected in pipeline pipeline0 but 3 where added."))
      << describe (r);
}

TEST (ExtraChecksE2e, FewerThanExpectedReportsAtTheEnd)
{
  struct Case {
    std::vector<std::string> streams;
    int added;
  };
  for (const auto &c : std::vector<Case> { { { "video" }, 1 }, { {}, 0 } }) {
    std::vector<std::string> args = c.streams.empty ()
        ? std::vector<std::string> { "videotestsrc", "num-buffers=3", "!", "fakesink" }
        : decoders_pipeline (c.streams);
    RunResult r = run_with_config (num_instances_config (2, "Codec/Decoder"), args);
    EXPECT_EQ (r.status, 18) << describe (r);
    EXPECT_TRUE (contains (r.out, "critical : " + std::string (WRONG_NUMBER))) << describe (r);
    EXPECT_TRUE (contains (r.out, "2 instances expected in pipeline pipeline0 but "
                               + std::to_string (c.added) + " where added."))
        << describe (r);
    EXPECT_FALSE (contains (r.out, "instances allows in pipeline")) << describe (r);
  }
}

/* The elements of a launch line are in the pipeline before it is watched:
 * they count like the ones added during the run. */
TEST (ExtraChecksE2e, ElementsOfTheLaunchLineCount)
{
  const std::vector<std::string> converters = { "videotestsrc", "num-buffers=3", "!",
    "videoconvert", "!", "videoscale", "!", "videoconvert", "!", "fakesink" };

  RunResult right = run_with_config (num_instances_config (3, "Converter"), converters);
  EXPECT_EQ (right.status, 0) << describe (right);
  EXPECT_FALSE (contains (right.out, WRONG_NUMBER)) << describe (right);

  RunResult over = run_with_config (num_instances_config (2, "Converter"), converters);
  EXPECT_EQ (over.status, 18) << describe (over);
  EXPECT_TRUE (contains (over.out, "2 instances allows in pipeline pipeline0 but already 3 where added."))
      << describe (over);
  EXPECT_TRUE (contains (over.out, "2 instances expected in pipeline pipeline0 but 3 where added."))
      << describe (over);
}

/* A check that is not switched on, or that watches another pipeline,
 * counts nothing. */
TEST (ExtraChecksE2e, UnconfiguredOrUnrelatedIsQuiet)
{
  const std::vector<std::string> configs = {
    "",
    /* No num-instances field: not a num-instances check. */
    "extrachecks, pipeline-name=pipeline0, element-klass=Decoder",
    "core, verbosity=none",
    /* Another pipeline: its count stays 0 as configured; pipeline0's
     * decoders are not counted for it. */
    num_instances_config (0, "Codec/Decoder", "other"),
  };
  for (const auto &config : configs) {
    RunResult r = run_with_config (config, decoders_pipeline ({ "video", "audio" }));
    EXPECT_EQ (r.status, 0) << config << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out, "instances")) << config << "\n" << describe (r);
  }
}

TEST (ExtraChecksE2e, MalformedConfigurationBailsOut)
{
  struct Case {
    std::string config;
    std::string message;
  };
  const std::vector<Case> cases = {
    { "extrachecks, num-instances=1, element-klass=Decoder",
        "Bail out! [CONFIG ERROR] Mandatory field `pipeline-name` not found in extra-check `num-instances`" },
    { "extrachecks, num-instances=1, pipeline-name=pipeline0",
        "Bail out! [CONFIG ERROR] Mandatory field `element-klass` not found in extra-check `num-instances`" },
    { "extrachecks, num-instances=one, pipeline-name=pipeline0, element-klass=Decoder",
        "Bail out! [CONFIG ERROR] Mandatory field `num-instances` not found in extra-check `num-instances`" },
    { "extrachecks, num-instances=1, pipeline-name=pipeline0, element-klass=(int)3",
        "Bail out! [CONFIG ERROR] Mandatory field `element-klass` not found in extra-check `num-instances`" },
    { "extrachecks, num-instances=1, pipeline-name=(int)0, element-klass=Decoder",
        "Bail out! [CONFIG ERROR] Mandatory field `pipeline-name` not found in extra-check `num-instances`" },
  };
  for (const auto &c : cases) {
    RunResult r = run_with_config (c.config, decoders_pipeline ({ "video" }));
    EXPECT_FALSE (r.signaled) << c.config << "\n" << describe (r);
    EXPECT_EQ (r.status, BAIL_OUT) << c.config << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.config << "\n" << describe (r);
  }
}

/* Encrypted chunks go in, the decrypted media type comes out (the caps
 * filter after the element only accepts that) and the bytes that reach the
 * file are the ones read. */
TEST (MockDecryptorE2e, UsableByNameInAPipeline)
{
  std::string dir = temp_dir ();
  write_file (dir, "chunk-0.bin", "first encrypted chunk");
  write_file (dir, "chunk-1.bin", std::string ("second\0chunk", 12));
  std::string out = dir + "/out.bin";

  RunResult r = run_ranvik ({ "multifilesrc", "location=" + dir + "/chunk-%d.bin", "stop-index=1",
      "caps=application/x-cenc,original-media-type=(string)audio/mpeg,"
      "protection-system=(string)edef8ba9-79d6-4ace-a3c8-27dcd51d21ed,"
      "cipher-mode=(string)cenc,mpegversion=(int)1",
      "!", "mockdecryptor", "!", "audio/mpeg,mpegversion=(int)1", "!", "filesink",
      "location=" + out }, {}, 60);
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_FALSE (r.signaled) << describe (r);

  gchar *contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents (out.c_str (), &contents, &length, nullptr)) << describe (r);
  EXPECT_EQ (std::string (contents, length), "first encrypted chunk" + std::string ("second\0chunk", 12));
  g_free (contents);

  /* Caps it cannot decrypt do not link. */
  RunResult refused = run_ranvik ({ "audiotestsrc", "num-buffers=1", "!", "mockdecryptor", "!",
      "fakesink" }, {}, 60);
  EXPECT_NE (refused.status, 0) << describe (refused);
  EXPECT_FALSE (refused.signaled) << describe (refused);
}

} // namespace
