/* "appsrc-push", "appsrc-eos" and "appsink-forward-to-appsrc" on real
 * pipelines: what reaches the element after the source (bytes, caps,
 * timestamps, segments), when the pushes complete, how the stream ends, and
 * how each failure is reported while the scenario goes on. */
#include "actions-test-support.h"

#include <cstring>

using namespace actions_test;

namespace {

/* 1000 bytes, each its index modulo 251, so any slice is recognisable. */
std::string
input_file (const std::string &dir)
{
  // Byte 300 holds 300 mod 251 = 49, so the slice at offset 100 (100, 101, …) and the one at
  // offset 10 (10, 11, …) differ from the file's start and from each other.
  std::string data (1000, '\0');
  for (size_t i = 0; i < data.size (); i++)
    data[i] = static_cast<char> (i % 251);
  return write_file (dir, "input.bin", data);
}

// Returns an empty string when the file cannot be read, so a missing output shows up as a failed
// size assertion rather than a crash; the GLib buffer is copied into the result and then freed.
std::string
read_file (const std::string &path)
{
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &contents, &length, nullptr))
    return "";
  std::string result (contents, length);
  g_free (contents);
  return result;
}

// The eight raw bytes of @value in this machine's byte order, which is what the pushes with
// fill-mode=counter are expected to have written for each counter value.
std::string
counter_bytes (guint64 value)
{
  return std::string (reinterpret_cast<const char *> (&value), sizeof value);
}

// The search resumes one character after each match, so overlapping matches are counted too; with
// the messages searched here that gives the same result as count_occurrences.
size_t
count (const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
    n++;
  return n;
}

// Printed once for each push that arrives before the pipeline can take buffers; the first test
// counts it to tell queued pushes from ones that wait.
const char *const NOT_READY =
    "Pipeline is not ready to push buffers, interlacing appsrc-push action...";

} // namespace

TEST (Appsrc, PushesFileSlicesAndGeneratedDataInOrderAndEosEndsTheRun)
{
  std::string dir = temp_dir ();
  std::string input = input_file (dir);
  std::string output = dir + "/output.bin";

  auto r = run_scenario ("push.scenario",
      "meta, handles-states=true\n"
      "appsrc-push, target-element-name=src, file-name=\"" + input + "\"\n"
      "appsrc-push, target-element-name=src, file-name=\"" + input + "\", offset=100, size=50\n"
      "appsrc-push, target-element-name=src, fill-mode=counter, size=20\n"
      "appsrc-push, target-element-name=src, fill-mode=zero, size=8\n"
      "play\n"
      "appsrc-push, target-element-name=src, fill-mode=counter, size=16\n"
      "appsrc-push, target-element-name=src, file-name=\"" + input + "\", offset=\"10\", "
      "size=10.0\n"
      "appsrc-eos, target-element-name=src\n",
      "appsrc name=src format=time ! filesink location=" + output, {}, 30);

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "Test PASSED")) << describe (r);
  /* The four pushes before the pipeline plays do not hold the scenario. */
  EXPECT_EQ (count (r.out, NOT_READY), 4u) << describe (r);
  // Pushes queued before play complete as NON-BLOCKING, the two after play as ASYNC, and the final
  // appsrc-eos as OK.
  for (int line : { 2, 3, 4, 5 })
    EXPECT_EQ (done_line (r.out, line).state, "NON-BLOCKING") << "line " << line << describe (r);
  for (int line : { 7, 8 })
    EXPECT_EQ (done_line (r.out, line).state, "ASYNC") << "line " << line << describe (r);
  EXPECT_EQ (done_line (r.out, 9).state, "OK") << describe (r);

  const std::string data = read_file (input);
  const std::string got = read_file (output);
  // 1000 + 50 + 20 + 8 + 16 + 10 = 1104 bytes. The 20-byte counter push still writes all 20 bytes,
  // even though only 16 of them hold counter values.
  ASSERT_EQ (got.size (), 1000u + 50 + 20 + 8 + 16 + 10) << describe (r);
  // at walks the output in push order, advancing by each push's full size.
  size_t at = 0;
  EXPECT_EQ (got.substr (at, 1000), data) << "whole file";
  at += 1000;
  EXPECT_EQ (got.substr (at, 50), data.substr (100, 50)) << "offset 100, size 50";
  at += 50;
  /* 20 bytes hold two whole counter values; the last 4 bytes are left as
   * they were. The counter goes on at the next counter push. */
  EXPECT_EQ (got.substr (at, 16), counter_bytes (0) + counter_bytes (1)) << "counter";
  // The step is 20, not 16, because the trailing 4 bytes of that buffer are also in the file.
  at += 20;
  EXPECT_EQ (got.substr (at, 8), std::string (8, '\0')) << "zero";
  at += 8;
  // The values 2 and 3 show that the counter state outlives a push and carries on across the play
  // action.
  EXPECT_EQ (got.substr (at, 16), counter_bytes (2) + counter_bytes (3)) << "counter again";
  at += 16;
  // offset given as the string "10" and size as the double 10.0 both select bytes 10 to 19 of the
  // input.
  EXPECT_EQ (got.substr (at, 10), data.substr (10, 10)) << "offset and size as text and double";
}

TEST (Appsrc, CapsTimestampsAndSegmentReachTheNextElement)
{
  /* The sink's last-message notifications are printed with "-v all". */
  const std::string path = write_file (temp_dir (), "sample.scenario",
      "meta, handles-states=true\n"
      "appsrc-push, target-element-name=src, fill-mode=zero, size=16, pts=0.25, dts=0.125, "
      "duration=0.001, caps=\"application/x-test, answer=(int)42\", "
      "segment=[segment, start=0.2, base=0.5, rate=2.0, format=time]\n"
      "appsrc-push, target-element-name=src, fill-mode=zero, size=24, "
      "caps=(GstCaps)\"application/x-other\"\n"
      "play\n"
      "appsrc-eos, target-element-name=src\n");
  // With silent=false the fakesink posts each buffer, its caps and its segment as last-message,
  // which "-v all" prints; that is how the values below become visible.
  auto r = run_ranvik ({ "-v", "all", "--set-scenario", path,
      "appsrc name=src format=time handle-segment-change=true ! fakesink silent=false" }, {}, 30);

  ASSERT_EQ (r.status, 0) << describe (r);
  // A caps string with fields is printed escaped, so its comma, blank, '=' and parentheses all
  // appear after backslashes.
  EXPECT_TRUE (contains (r.out, "caps=(GstCaps)\"application/x-test\\,\\ answer\\=\\(int\\)42\""))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "caps=(GstCaps)application/x-other;")) << describe (r);
  // Segment times given in seconds arrive as nanoseconds: start 0.2 becomes 200000000 and base 0.5
  // becomes 500000000. applied-rate, which the scenario does not set, shows as 1.
  EXPECT_TRUE (contains (r.out, "rate=(double)2, applied-rate=(double)1, format=(GstFormat)time, "
      "base=(guint64)500000000, offset=(guint64)0, start=(guint64)200000000")) << describe (r);
  // pts 0.25, dts 0.125 and duration 0.001 seconds print as 0:00:00.250000000, 0:00:00.125000000
  // and 0:00:00.001000000.
  EXPECT_TRUE (contains (r.out, "(16 bytes, dts: 0:00:00.125000000, pts: 0:00:00.250000000, "
      "duration: 0:00:00.001000000")) << describe (r);
  /* Times not given stay unset. */
  EXPECT_TRUE (contains (r.out, "(24 bytes, dts: none, pts: none, duration: none"))
      << describe (r);
}

TEST (Appsrc, FailuresAreReportedAndTheScenarioGoesOn)
{
  std::string dir = temp_dir ();
  std::string input = input_file (dir);
  const std::string file = "file-name=\"" + input + "\"";

  struct Case {
    std::string action;
    std::string message;
  } const cases[] = {
    { "appsrc-push, target-element-name=nowhere, fill-mode=zero", "No element found." },
    { "appsrc-push, target-element-name=sink, fill-mode=zero",
      "push-buffer signal failed in action." },
    { "appsrc-push, target-element-name=lonely, fill-mode=zero",
      "Action failed, pad not linked" },
    { "appsrc-push, target-element-name=src", "Missing file-name property." },
    { "appsrc-push, target-element-name=src, file-name=\"" + dir + "/missing.bin\"",
      "Could not open file for action. Error: " },
    { "appsrc-push, target-element-name=src, " + file + ", offset=5000",
      "Could not skip to offset, only skipped: 1000" },
    /* The size defaults to the whole file, whatever the offset. */
    { "appsrc-push, target-element-name=src, " + file + ", offset=100",
      "Could read enough data, only read: 900" },
    { "appsrc-push, target-element-name=src, " + file + ", size=2000",
      "Could read enough data, only read: 1000" },
    /* A size no file can give is a short read, not a huge allocation. */
    { "appsrc-push, target-element-name=src, " + file + ", size=-1",
      "Could read enough data, only read: 1000" },
    { "appsrc-push, target-element-name=src, fill-mode=zero, caps=\"not caps{\"",
      "Invalid caps string: not caps{" },
    { "appsrc-push, target-element-name=src, fill-mode=zero, caps=5",
      "Could not get caps value" },
    { "appsrc-push, target-element-name=src, fill-mode=zero, segment=5",
      "Segment field not in right format (expected GstStructure)." },
    { "appsrc-push, target-element-name=src, from-appsink=nosink",
      "Couldn't find appsink nosink in <pipeline0>" },
    { "appsrc-push, target-element-name=src, from-appsink=sink",
      "Couldn't find appsink sink in <pipeline0>" },
    { "appsrc-push, target-element-name=src, from-appsink=sub/sink",
      "Could not find subpipeline `sub`" },
    { "appsrc-eos, target-element-name=nowhere",
      "No element found for action: appsrc-eos, target-element-name=(string)nowhere" },
    { "appsrc-eos, target-element-name=sink",
      "Failed to emit end-of-stream signal for action: appsrc-eos, "
      "target-element-name=(string)sink" },
    { "appsink-forward-to-appsrc, sink=nosink, src=src",
      "Could not find appsink 'nosink' ((NULL)) in <pipeline0>" },
    { "appsink-forward-to-appsrc, sink=sink, src=src",
      "Could not find appsink 'sink' (<sink>) in <pipeline0>" },
    { "appsink-forward-to-appsrc, sink=as, src=sink",
      "Could not find appsrc 'sink' (<sink>) in <pipeline0>" },
    { "appsink-forward-to-appsrc, sink=sub/as, src=src", "Could not find subpipeline `sub`" },
    { "appsink-forward-to-appsrc, sink=as, src=other/src",
      "Could not find subpipeline `other`" },
  };

  // All the failing actions share one scenario, one per line. The test-log after them proves that
  // each failure was reported and the scenario went on to later actions.
  std::string scenario = "meta, handles-states=true\n";
  for (const auto &c : cases)
    scenario += c.action + "\n";
  scenario += "test-log, label=went-on\nplay\nappsrc-eos, target-element-name=src\n";

  // "sink" is a fakesink, so it serves as an element of the wrong kind for both appsrc and appsink
  // lookups; "lonely" is an appsrc whose pad is linked to nothing; "as" is the only appsink.
  auto r = run_scenario ("failures.scenario", scenario,
      "appsrc name=src format=time ! fakesink name=sink async=false "
      "appsrc name=lonely "
      "videotestsrc num-buffers=1 ! appsink name=as async=false wait-on-eos=false", {}, 30);

  // Reported failures do not cut the run short: it reaches its end with status 18 and prints "Test
  // FAILED".
  EXPECT_EQ (r.status, 18) << describe (r);
  for (const auto &c : cases)
    EXPECT_TRUE (contains (r.out, c.message)) << c.action << "\n" << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
  EXPECT_TRUE (contains (r.out, "Test FAILED")) << describe (r);
}

TEST (Appsrc, BadFillModesStopTheRunWithALocatedError)
{
  struct Case {
    std::string action;
    std::string message;
  } const cases[] = {
    { "appsrc-push, target-element-name=src, fill-mode=bogus",
      "Invalid value for 'fill-mode': 'bogus'" },
    { "appsrc-push, target-element-name=src, fill-mode=counter, size=4",
      "Can't fill with counter size > 8 required" },
  };
  // Each case needs its own run, because either error ends the run before any further action
  // executes.
  for (const auto &c : cases) {
    auto r = run_scenario ("bad.scenario", "meta, handles-states=true\n" + c.action + "\n",
        "appsrc name=src ! fakesink", {}, 30);
    // The run stops with status -18 and a "Bail out! " line on stderr. The message may land on
    // either stream, so both are searched.
    EXPECT_EQ (r.status, -18) << c.action << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, "Bail out! ")) << c.action << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out + r.err, c.message)) << c.action << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out + r.err, "bad.scenario:2")) << c.action << "\n" << describe (r);
  }
}

TEST (Appsrc, PushesFromAnAppsinkOfThePipeline)
{
  std::string output = temp_dir () + "/output.bin";
  /* 8x8 GRAY8 frames: 64 bytes each. */
  auto r = run_scenario ("from-appsink.scenario",
      "meta, handles-states=true\n"
      "play\n"
      "appsrc-push, target-element-name=src, from-appsink=as\n"
      "appsrc-push, target-element-name=src, from-appsink=as\n"
      "appsrc-eos, target-element-name=src\n",
      "videotestsrc num-buffers=2 ! video/x-raw,format=GRAY8,width=8,height=8 "
      "! appsink name=as "
      "appsrc name=src format=time ! filesink async=false location=" + output, {}, 30);

  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (done_line (r.out, 3).state, "ASYNC") << describe (r);
  EXPECT_EQ (done_line (r.out, 4).state, "ASYNC") << describe (r);
  // The two 64-byte frames give 2 × 64 = 128 bytes, one per push.
  EXPECT_EQ (read_file (output).size (), 128u) << describe (r);
}

TEST (Appsrc, ForwardsSamplesAndEndOfStreamFromAnAppsink)
{
  struct Case {
    const char *forward_eos;
    const char *after;
  } const cases[] = {
    /* The end of stream travels on and ends the run. */
    { "", "" },
    /* The source's stream stays open until the scenario ends it. */
    { ", forward-eos=false", "wait, duration=0.3\ntest-log, label=still-open\n"
      "appsrc-eos, target-element-name=src\n" },
  };
  for (const auto &c : cases) {
    std::string output = temp_dir () + "/output.bin";
    auto r = run_scenario ("forward.scenario",
        std::string ("meta, handles-states=true\n"
        "appsink-forward-to-appsrc, sink=as, src=src") + c.forward_eos + "\n"
        "play\n" + c.after,
        "videotestsrc num-buffers=5 ! video/x-raw,format=GRAY8,width=8,height=8 "
        "! appsink name=as "
        "appsrc name=src format=time ! filesink async=false location=" + output, {}, 30);

    ASSERT_EQ (r.status, 0) << c.forward_eos << "\n" << describe (r);
    // All five 8x8 GRAY8 frames arrive in both cases: 5 × 64 = 320 bytes.
    EXPECT_EQ (read_file (output).size (), 5u * 64) << c.forward_eos << "\n" << describe (r);
    // after is empty only in the first case, so these checks run just when forward-eos=false.
    if (*c.after) {
      EXPECT_NE (log_line (r.out, "still-open").offset, std::string::npos) << describe (r);
      EXPECT_EQ (done_line (r.out, 6).state, "OK") << describe (r);
    }
  }
}

TEST (Appsrc, NothingHangsOnAFullBlockingQueueOrAStoppedPipeline)
{
  /* The first push fills the queue of one buffer; the second would block
   * the scenario for good, since the pipeline never plays. */
  auto r = run_scenario ("full.scenario",
      "meta, handles-states=true\n"
      "appsrc-push, target-element-name=src, fill-mode=nothing, size=8\n"
      "appsrc-push, target-element-name=src, fill-mode=nothing, size=8\n"
      "test-log, label=went-on\n"
      "stop\n",
      "appsrc name=src block=true max-buffers=1 ! fakesink", {}, 30);

  // signaled would mean the child was killed, here by the 30-second timeout, so a hang fails this
  // assertion instead of passing silently.
  EXPECT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 18) << describe (r);
  // The second push is refused with this report instead of blocking, and the test-log after it
  // still runs.
  EXPECT_TRUE (contains (r.out, "src is blocking and its queue is full")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (Appsrc, AnErrorWhileASinkWaitsForPrerollEndsTheRun)
{
  /* The first push reaches a sink that waits there for the pipeline to
   * play; the second one fails negotiation, and the error must still end
   * the scenario. */
  auto r = run_scenario ("error.scenario",
      "meta, handles-states=true\n"
      "appsrc-push, target-element-name=src, fill-mode=zero, size=8\n"
      "appsrc-push, target-element-name=bad, fill-mode=zero, size=8, caps=\"audio/x-raw\"\n"
      "pause\n",
      "appsrc name=src ! fakesink appsrc name=bad ! video/x-raw ! fakesink", {}, 30);

  // The "bad" source offers audio/x-raw to a video/x-raw filter, so negotiation fails; the run
  // must still end by itself, with status 18.
  EXPECT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Test FAILED")) << describe (r);
}
