/* ranvik-1.0 end to end: flow recording configured with "ranvikflow"
 * structures. The first run writes the expectation file and skips the
 * test, later runs compare with it; the lines written for buffers and
 * events follow the configured filters and checksum kind. */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// Exit status the tests expect when a run stops at configuration time, before the pipeline starts.
// It is kept apart from the 18 that the mismatch and never-attached cases expect after a full run.
constexpr int BAIL_OUT = -18;
// Expected after "critical : " on standard output when a recorded log differs from its expectation
// file.
constexpr const char *MISMATCH = "The recorded log does not match the expectation file.";
// Expected after "critical : " on standard output when a configured pad never showed up during the
// run.
constexpr const char *NOT_ATTACHED = "The pad to monitor was never attached.";

/* Messages are checked on standard error: the final report on standard
 * output indents multi-line details, the summary of criticals on standard
 * error carries each message as raised. */

std::vector<std::string>
split (const std::string &text)
{
  // Splits on newlines with getline, so a final newline adds no empty element, and empty text
  // gives an empty vector. Blank lines inside the text stay as empty strings, which the checkpoint
  // test relies on. For example, "a\n\nb\n" becomes {"a", "", "b"}.
  std::vector<std::string> lines;
  std::istringstream in (text);
  for (std::string line; std::getline (in, line);)
    lines.push_back (line);
  return lines;
}

std::string
read_text (const std::string &path)
{
  gchar *contents = nullptr;
  gsize length = 0;
  // A file that cannot be read yields a "<missing path>" marker instead of failing the test. The
  // comparison that follows then shows which path was absent.
  if (!g_file_get_contents (path.c_str (), &contents, &length, nullptr))
    return "<missing " + path + ">";
  // Built from the pointer and the length, so bytes after an embedded NUL are kept.
  std::string text (contents, length);
  g_free (contents);
  return text;
}

std::string
join (const std::vector<std::string> &lines)
{
  // Every line, the last one included, gets a trailing "\n", so the result matches a file written
  // line by line. For example, {"x", "y"} becomes "x\ny\n", and an empty vector gives "".
  std::string text;
  for (const auto &line : lines)
    text += line + "\n";
  return text;
}

/* One recording directory; configuration written to a file there. */
struct Recording {
  // Set once by temp_dir when the Recording is constructed. Every path built by run, expected and
  // actual, and every @DIR@ substitution, lives under it.
  std::string dir = temp_dir ();

  /* "ranvikflow" structures, one per line; @DIR@ stands for dir. */
  RunResult run (const std::string &config, const std::vector<std::string> &args,
      std::map<std::string, std::string> env = {})
  {
    std::string text = config;
    // Replaces every "@DIR@" in the configuration; 5 is the length of that marker. With dir
    // "/tmp/x", `expectations-dir="@DIR@"` becomes `expectations-dir="/tmp/x"`.
    for (size_t at; (at = text.find ("@DIR@")) != std::string::npos;)
      text.replace (at, 5, dir);
    // The configuration always lands in dir/flow.config, which is the location the
    // bad-configuration test expects in its messages. env is a by-value parameter, so adding
    // RANVIK_CONFIG does not touch the caller's map.
    env["RANVIK_CONFIG"] = write_file (dir, "flow.config", text);
    return run_ranvik (args, env, 60);
  }

  // Takes the pad name with the colon already replaced by a dash, as in "identity0-sink" for pad
  // identity0:sink, and gives the file the first run writes.
  std::string expected (const std::string &pad) { return dir + "/log-" + pad + "-expected"; }
  // Path of the log written by a checking run. The tests read it back, or use it in the "Checking
  // that flow" message.
  std::string actual (const std::string &pad) { return dir + "/log-" + pad + "-actual"; }
};

std::string
flow_config (const std::string &pad, const std::string &extra = "")
{
  // Points both directories at @DIR@, so the expectation and actual files land in the Recording's
  // dir once run substitutes it. For example, flow_config("identity0:sink", "record-buffers=true")
  // gives `ranvikflow, pad=identity0:sink, expectations-dir="@DIR@", actual-results-dir="@DIR@",
  // record-buffers=true` plus a newline.
  return "ranvikflow, pad=" + pad + ", expectations-dir=\"@DIR@\", actual-results-dir=\"@DIR@\""
      + (extra.empty () ? "" : ", " + extra) + "\n";
}

std::vector<std::string>
video (int num_buffers, int width = 64)
{
  // The height and the 25/1 framerate are fixed, so each buffer lasts 40 ms, as in THREE_FRAMES.
  // Only the width can change, and that changes just the "width" field of the caps line.
  return { "videotestsrc", "num-buffers=" + std::to_string (num_buffers), "!",
    "video/x-raw,format=I420,width=" + std::to_string (width)
        + ",height=48,framerate=25/1", "!", "identity", "!", "fakesink" };
}

/* ------------------------------------------------------------------------
 * Expectations, comparison and mismatch */

const std::vector<std::string> THREE_FRAMES = {
  "event stream-start: GstEventStreamStart, flags=(GstStreamFlags)GST_STREAM_FLAG_NONE, group-id=(uint)1;",
  "event caps: video/x-raw, format=(string)I420, framerate=(fraction)25/1, height=(int)48, "
  "interlace-mode=(string)progressive, multiview-mode=(string)mono, "
  "pixel-aspect-ratio=(fraction)1/1, width=(int)64;",
  "event segment: format=TIME, start=0:00:00.000000000, offset=0:00:00.000000000, stop=none, "
  "time=0:00:00.000000000, base=0:00:00.000000000, position=0:00:00.000000000",
  "buffer: pts=0:00:00.000000000, dur=0:00:00.040000000, flags=discont",
  "buffer: pts=0:00:00.040000000, dur=0:00:00.040000000",
  "buffer: pts=0:00:00.080000000, dur=0:00:00.040000000",
  "event eos: (no structure)",
};

TEST (FlowE2e, FirstRunWritesExpectationsThenComparesAndShowsTheFirstDifference)
{
  Recording rec;
  // Events are logged by default; record-buffers adds one line per buffer. The result is the seven
  // lines of THREE_FRAMES for three frames.
  const std::string config = flow_config ("identity0:sink", "record-buffers=true");
  const std::string expected = rec.expected ("identity0-sink");

  // No expectation file exists yet, so this run writes one. It exits 0 and reports the check as a
  // TAP skip.
  RunResult first = rec.run (config, video (3));
  EXPECT_EQ (first.status, 0) << describe (first);
  EXPECT_TRUE (contains (first.out, "**-> Writing expectations file: '" + expected + "'**"))
      << describe (first);
  EXPECT_TRUE (contains (first.out, "ok 1 # SKIP wrote expectation files for identity0:sink."))
      << describe (first);
  EXPECT_EQ (read_text (expected), join (THREE_FRAMES));

  // Same arguments against the file now present: a checking run that must print OK and no
  // mismatch.
  RunResult same = rec.run (config, video (3));
  EXPECT_EQ (same.status, 0) << describe (same);
  EXPECT_TRUE (contains (same.out, "**-> Checking expectations file: '" + expected + "'**"))
      << describe (same);
  EXPECT_TRUE (contains (same.out, "Checking that flow " + rec.actual ("identity0-sink")
                                   + " matches expected flow " + expected))
      << describe (same);
  EXPECT_TRUE (contains (same.out, "\nOK\n")) << describe (same);
  EXPECT_FALSE (contains (same.out, MISMATCH)) << describe (same);
  // The actual log is written even when it matches the expectation.
  EXPECT_EQ (read_text (rec.actual ("identity0-sink")), join (THREE_FRAMES));

  // line is the 1-based number of the first differing line. expected_line and actual_line are the
  // two sides shown for it, and diff holds fragments that must appear in the unified diff.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    unsigned line;
    std::string expected_line;
    std::string actual_line;
    std::vector<std::string> diff;
  };
  const std::vector<Case> cases = {
    { "one buffer less", video (2), 6, THREE_FRAMES[5], THREE_FRAMES[6],
      { "\n " + THREE_FRAMES[4] + "\n-" + THREE_FRAMES[5] + "\n " + THREE_FRAMES[6] + "\n" } },
    { "another caps field", video (3, 32), 2, THREE_FRAMES[1],
      "event caps: video/x-raw, format=(string)I420, framerate=(fraction)25/1, height=(int)48, "
      "interlace-mode=(string)progressive, multiview-mode=(string)mono, "
      "pixel-aspect-ratio=(fraction)1/1, width=(int)32;",
      { "\n-" + THREE_FRAMES[1] + "\n+event caps: video/x-raw, ", "width=(int)32;\n " + THREE_FRAMES[2] } },
  };
  for (const auto &c : cases) {
    RunResult r = rec.run (config, c.args);
    // 18 is the status the tests expect after a run that found a mismatch.
    EXPECT_EQ (r.status, 18) << c.what << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, std::string ("critical : ") + MISMATCH)) << c.what << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, "Mismatch error in pad identity0:sink, line "
                                  + std::to_string (c.line) + ". Expected:\n" + c.expected_line
                                  + "\nActual:\n" + c.actual_line + "\n"))
        << c.what << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out, "\nOK\n")) << c.what << "\n" << describe (r);
    /* The unified diff, framed for Markdown, on standard error. */
    EXPECT_TRUE (contains (r.err, "``` diff\n--- " + expected)) << c.what << "\n" << describe (r);
    // Each fragment is searched for on its own. The caps case therefore pins the removed and added
    // lines and the following context without spelling out the whole added caps line.
    for (const auto &piece : c.diff)
      EXPECT_TRUE (contains (r.err, piece)) << c.what << "\n" << piece << "\n" << describe (r);
    /* The expectation file is never rewritten by a checking run. */
    EXPECT_EQ (read_text (expected), join (THREE_FRAMES)) << c.what;
  }
}

TEST (FlowE2e, ExtraTrailingLineIsComparedWithNothing)
{
  Recording rec;
  const std::string config = flow_config ("identity0:sink", "record-buffers=true");
  // All lines but the final eos, so the run produces one line more than the expectation holds.
  std::vector<std::string> shorter (THREE_FRAMES.begin (), THREE_FRAMES.end () - 1);
  write_file (rec.dir, "log-identity0-sink-expected", join (shorter));

  RunResult r = rec.run (config, video (3));
  EXPECT_EQ (r.status, 18) << describe (r);
  // Past the end of the expectation file, the expected side is shown as "<nothing>".
  EXPECT_TRUE (contains (r.err, "Mismatch error in pad identity0:sink, line 7. Expected:\n<nothing>\n"
                                "Actual:\nevent eos: (no structure)\n"))
      << describe (r);
  EXPECT_FALSE (contains (r.out, "\nOK\n")) << describe (r);
}

/* The details of a mismatch come from diff, highlighted by bat when it is
 * installed and works; without diff the mismatch is still reported. The
 * fake bat here records its arguments and marks its output. */
TEST (FlowE2e, MismatchDetailsFromDiffAndBat)
{
  Recording rec;
  const std::string config = flow_config ("identity0:sink", "record-buffers=true");
  write_file (rec.dir, "log-identity0-sink-expected", "something else\n");
  // The working fake bat writes its arguments here, one per line. The path is passed through
  // FLOW_TEST_BAT_ARGS.
  const std::string bat_args = rec.dir + "/bat-args";

  std::string working = rec.dir + "/working-bat";
  std::string failing = rec.dir + "/failing-bat";
  g_mkdir (working.c_str (), 0755);
  g_mkdir (failing.c_str (), 0755);
  // Saves all arguments, prints a marker, then prints its seventh argument, the diff file. The
  // diff text therefore still follows the marker.
  write_file (working, "bat", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FLOW_TEST_BAT_ARGS\"\n"
                              "echo 'highlighted:'\nexec cat \"$7\"\n");
  // Prints the marker and exits 1; the case expects no marker in the output, with the plain diff
  // shown instead.
  write_file (failing, "bat", "#!/bin/sh\necho 'highlighted:'\nexit 1\n");
  // Without execute permission the scripts would not be run from PATH.
  g_chmod ((working + "/bat").c_str (), 0755);
  g_chmod ((failing + "/bat").c_str (), 0755);

  const std::string diff_start = "``` diff\n--- " + rec.expected ("identity0-sink");
  struct Case {
    std::string path;
    std::string details;
    bool highlighted;
  };
  // An unusable PATH means diff cannot run, and only a message is shown. The system PATH gives the
  // plain diff. The working bat first on PATH gives highlighted output. The failing bat first on
  // PATH falls back to the plain diff.
  const std::vector<Case> cases = {
    { "/nonexistent", "Cannot show more details, failed to run diff: ", false },
    { "/usr/bin:/bin", diff_start, false },
    { working + ":/usr/bin:/bin", "``` diff\nhighlighted:\n--- " + rec.expected ("identity0-sink"), true },
    { failing + ":/usr/bin:/bin", diff_start, false },
  };
  for (const auto &c : cases) {
    // Removed before each case so that a file left by an earlier case is not read as this one's.
    g_unlink (bat_args.c_str ());
    RunResult r = rec.run (config, video (1),
        { { "PATH", c.path }, { "FLOW_TEST_BAT_ARGS", bat_args } });
    EXPECT_EQ (r.status, 18) << c.path << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.details)) << c.path << "\n" << describe (r);
    EXPECT_EQ (contains (r.err, "highlighted:"), c.highlighted) << c.path << "\n" << describe (r);
    // When diff cannot run there is no fenced block at all. Otherwise the recorded stream-start
    // line appears as an added line.
    if (c.path == "/nonexistent")
      EXPECT_FALSE (contains (r.err, "```")) << describe (r);
    else
      EXPECT_TRUE (contains (r.err, "\n+" + THREE_FRAMES[0] + "\n")) << c.path << "\n" << describe (r);
    // The line-by-line mismatch report appears whether or not diff could run.
    EXPECT_TRUE (contains (r.err, "Mismatch error in pad identity0:sink, line 1. Expected:\n"
                                  "something else\nActual:\n" + THREE_FRAMES[0] + "\n"))
        << c.path << "\n" << describe (r);
    if (c.highlighted) {
      /* Not coloured (standard output is no terminal); the temporary file
       * it was given is gone afterwards. */
      std::vector<std::string> args = split (read_text (bat_args));
      // Exactly six options and one file path.
      ASSERT_EQ (args.size (), 7u) << read_text (bat_args);
      EXPECT_EQ (std::vector<std::string> (args.begin (), args.begin () + 6),
          (std::vector<std::string> { "-l", "diff", "--paging", "never", "--color", "never" }))
          << read_text (bat_args);
      EXPECT_TRUE (args[6].ends_with (".diff")) << args[6];
      // The .diff file handed to bat no longer exists once the run has finished.
      EXPECT_FALSE (g_file_test (args[6].c_str (), G_FILE_TEST_EXISTS)) << args[6];
    }
  }
}

/* A recording that cannot be written whole stops with one error line and
 * fails the comparison with what was written. */
TEST (FlowE2e, WriteFailureTruncatesTheLogAndFailsTheComparison)
{
  Recording rec;
  /* 100 lines of 40 hex bytes each: far more than the 1 KiB allowed. */
  const std::string config = flow_config ("fakesink0:sink", "buffers-checksum=raw-hex");
  const std::vector<std::string> args = { "fakesrc", "num-buffers=100", "sizetype=fixed",
    "sizemax=40", "filltype=pattern", "!", "fakesink" };
  // The first run has no size limit and writes the whole expectation file.
  RunResult whole = rec.run (config, args);
  ASSERT_EQ (whole.status, 0) << describe (whole);

  std::string config_file = rec.dir + "/flow.config";
  // Lowers the file-size limit in the shell. `trap '' XFSZ` ignores the signal, so exec'ing the
  // program with the remaining arguments ("sh" is $0) makes an oversized write return an error
  // instead of killing the process.
  std::vector<std::string> cmd = { "/bin/sh", "-c", "ulimit -f 2; trap '' XFSZ; exec \"$@\"",
    "sh", program () };
  cmd.insert (cmd.end (), args.begin (), args.end ());
  // Reuses the flow.config left by the first run. The expectation file now exists, so this is a
  // checking run, and only the actual log hits the limit.
  RunResult r = run_command (cmd, { { "RANVIK_CONFIG", config_file } }, 60);
  EXPECT_EQ (r.status, 18) << describe (r);
  // One error line, not one per failed buffer.
  EXPECT_EQ (count_occurrences (r.err, "Writing to file " + rec.actual ("fakesink0-sink") + " failed"),
      1u) << describe (r);
  EXPECT_TRUE (contains (r.out, std::string ("critical : ") + MISMATCH)) << describe (r);
  std::string written = read_text (rec.actual ("fakesink0-sink"));
  EXPECT_LE (written.size (), 1024u);
  // Whatever was written before the failure must equal the start of the expectation file.
  EXPECT_EQ (read_text (rec.expected ("fakesink0-sink")).compare (0, written.size (), written), 0);
}

/* ------------------------------------------------------------------------
 * What a line holds */

std::string
hex_digest (GChecksumType type, const std::string &bytes)
{
  // GLib returns the digest as lowercase hexadecimal in a newly allocated string, copied here and
  // freed.
  gchar *digest = g_compute_checksum_for_data (type,
      reinterpret_cast<const guchar *> (bytes.data ()), bytes.size ());
  std::string text (digest);
  g_free (digest);
  return text;
}

/* Buffer lines of three 4-byte buffers from fakesrc: 00 01 02 03 (with the
 * first buffer's discont flag), then 04..07 and 08..0b, or three times
 * 00..03 when the pattern restarts in each buffer. */
TEST (FlowE2e, ChecksumKinds)
{
  // The explicit length of 4 is needed because the first literal starts with a NUL byte, where the
  // pointer-only constructor would stop.
  const std::string span[] = { std::string ("\x00\x01\x02\x03", 4),
    std::string ("\x04\x05\x06\x07", 4), std::string ("\x08\x09\x0a\x0b", 4) };
  struct Case {
    std::string setting;
    std::string filltype;
    std::vector<std::string> contents;
  };
  // Gives one "checksum=<hex>" entry per buffer in span, in the same order.
  auto digests = [&] (GChecksumType type) {
    std::vector<std::string> out;
    for (const auto &bytes : span)
      out.push_back ("checksum=" + hex_digest (type, bytes));
    return out;
  };
  // as-id numbers distinct contents 0, 1, 2 and repeats 0 for identical buffers. "true" and
  // "SHA-1" give the same SHA-1 digests as "sha1". With "none", or no checksum setting at all, a
  // line has no content field.
  const std::vector<Case> cases = {
    { "buffers-checksum=raw-hex", "pattern-span",
      { "content=0x00 0x01 0x02 0x03", "content=0x04 0x05 0x06 0x07", "content=0x08 0x09 0x0a 0x0b" } },
    { "buffers-checksum=as-id", "pattern-span", { "content-id=0", "content-id=1", "content-id=2" } },
    { "buffers-checksum=as-id", "pattern", { "content-id=0", "content-id=0", "content-id=0" } },
    { "buffers-checksum=md5", "pattern-span", digests (G_CHECKSUM_MD5) },
    { "buffers-checksum=sha1", "pattern-span", digests (G_CHECKSUM_SHA1) },
    { "buffers-checksum=true", "pattern-span", digests (G_CHECKSUM_SHA1) },
    { "buffers-checksum=SHA-1", "pattern-span", digests (G_CHECKSUM_SHA1) },
    { "buffers-checksum=sha256", "pattern-span", digests (G_CHECKSUM_SHA256) },
    { "buffers-checksum=sha512", "pattern-span", digests (G_CHECKSUM_SHA512) },
    { "record-buffers=true, buffers-checksum=none", "pattern-span", { "", "", "" } },
    { "record-buffers=true", "pattern-span", { "", "", "" } },
  };
  for (const auto &c : cases) {
    // A fresh directory per case, so each run is a first run that writes the expectation file read
    // below.
    Recording rec;
    // An empty event list leaves only buffer lines in the log.
    RunResult r = rec.run (flow_config ("fakesink0:sink",
                               c.setting + ", logged-event-types={}"),
        { "fakesrc", "num-buffers=3", "sizetype=fixed", "sizemax=4", "filltype=" + c.filltype,
          "!", "fakesink" });
    EXPECT_EQ (r.status, 0) << c.setting << "\n" << describe (r);
    /* fakesrc stamps only the first buffer (dts 0); every buffer's memory
     * was tagged when it was filled. */
    std::vector<std::string> want;
    for (size_t i = 0; i < c.contents.size (); i++) {
      // The content field comes first and is joined with ", " to the rest. For example, the
      // raw-hex case gives "buffer: content=0x00 0x01 0x02 0x03, dts=0:00:00.000000000,
      // flags=discont tag-memory" for the first buffer. An empty entry gives "buffer:
      // flags=tag-memory" for later buffers.
      std::string rest = i == 0 ? "dts=0:00:00.000000000, flags=discont tag-memory" : "flags=tag-memory";
      want.push_back ("buffer: " + (c.contents[i].empty () ? rest : c.contents[i] + ", " + rest));
    }
    EXPECT_EQ (split (read_text (rec.expected ("fakesink0-sink"))), want) << c.setting;
  }

  /* No buffer line at all unless asked for. */
  Recording rec;
  // Neither record-buffers nor a checksum is set, so only the listed eos event is written.
  RunResult r = rec.run (flow_config ("fakesink0:sink", "logged-event-types={eos}"),
      { "fakesrc", "num-buffers=3", "sizetype=fixed", "sizemax=4", "!", "fakesink" });
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (split (read_text (rec.expected ("fakesink0-sink"))),
      std::vector<std::string> { "event eos: (no structure)" });
}

TEST (FlowE2e, EventFilters)
{
  const std::string stream_start =
      "event stream-start: GstEventStreamStart, flags=(GstStreamFlags)GST_STREAM_FLAG_NONE, group-id=(uint)1;";
  const std::string caps_all =
      "event caps: video/x-raw, format=(string)I420, framerate=(fraction)25/1, height=(int)48, "
      "interlace-mode=(string)progressive, multiview-mode=(string)mono, "
      "pixel-aspect-ratio=(fraction)1/1, width=(int)64;";
  const std::string segment_all =
      "event segment: format=TIME, start=0:00:00.000000000, offset=0:00:00.000000000, stop=none, "
      "time=0:00:00.000000000, base=0:00:00.000000000, position=0:00:00.000000000";
  const std::string eos = "event eos: (no structure)";

  struct Case {
    std::string settings;
    std::vector<std::string> lines;
  };
  // Empty settings log the four default events. An ignored type wins over the same type being
  // logged. caps-properties picks caps fields, but logged-fields for caps overrides it, leaving
  // only format. Ignoring a caps field does not change a stream-start line.
  const std::vector<Case> cases = {
    { "", { stream_start, caps_all, segment_all, eos } },
    { "logged-event-types={caps}", { caps_all } },
    { "logged-event-types={ caps, eos }, ignored-event-types={eos}", { caps_all } },
    { "ignored-event-types={ stream-start, segment }", { caps_all, eos } },
    { "logged-event-types={caps}, caps-properties={ width, height }",
      { "event caps: video/x-raw, height=(int)48, width=(int)64;" } },
    { "logged-event-types={caps}, caps-properties={width}, logged-fields=\"caps={format}\"",
      { "event caps: video/x-raw, format=(string)I420;" } },
    { "logged-event-types={caps}, ignored-fields=\"caps={ framerate, multiview-mode, "
      "pixel-aspect-ratio, interlace-mode }\"",
      { "event caps: video/x-raw, format=(string)I420, height=(int)48, width=(int)64;" } },
    { "logged-event-types={segment}, logged-fields=\"segment={ start, stop }\"",
      { "event segment: start=0:00:00.000000000, stop=none" } },
    { "logged-event-types={segment}, ignored-fields=\"segment={ offset, base, position }\"",
      { "event segment: format=TIME, start=0:00:00.000000000, stop=none, time=0:00:00.000000000" } },
    /* The stream id is left out unless the ignored list names other fields
     * of stream-start. */
    { "logged-event-types={stream-start}, ignored-fields=\"stream-start={group-id}\"",
      { "event stream-start: GstEventStreamStart, flags=(GstStreamFlags)GST_STREAM_FLAG_NONE, "
        "stream-id=(string)" } },
    { "logged-event-types={stream-start}, ignored-fields=\"caps={width}\"", { stream_start } },
  };
  for (const auto &c : cases) {
    Recording rec;
    RunResult r = rec.run (flow_config ("identity0:sink", c.settings), video (1));
    EXPECT_EQ (r.status, 0) << c.settings << "\n" << describe (r);
    std::vector<std::string> lines = split (read_text (rec.expected ("identity0-sink")));
    // The stream-id value is not fixed, so only the line's start is compared, and group-id must be
    // absent.
    if (c.lines.size () == 1 && c.lines[0].ends_with ("stream-id=(string)")) {
      ASSERT_EQ (lines.size (), 1u) << c.settings << "\n" << read_text (rec.expected ("identity0-sink"));
      EXPECT_TRUE (lines[0].starts_with (c.lines[0])) << c.settings << "\n" << lines[0];
      EXPECT_FALSE (contains (lines[0], "group-id")) << lines[0];
      continue;
    }
    EXPECT_EQ (lines, c.lines) << c.settings << "\n" << describe (r);
  }
}

/* An upstream seek is logged on the source pad it goes through only when
 * listed; a checkpoint line separates what came before the action from
 * what came after. */
TEST (FlowE2e, SeekScenarioWithCheckpoints)
{
  Recording rec;
  // Both actions at 0.3 s come before the seek target; the second checkpoint has no text and falls
  // 0.2 s after the 2.0 s target.
  std::string scenario = write_file (rec.dir, "seek.scenario",
      "checkpoint, playback-time=0.3, text=\"before seek\"\n"
      "seek, playback-time=0.3, start=2.0, flags=accurate+flush\n"
      "checkpoint, playback-time=2.2\n");
  // logged-upstream-event-types adds the seek seen on this source pad. logged-fields trims buffer
  // lines to pts and segment lines to start.
  const std::string config = flow_config ("videotestsrc0:src",
      "record-buffers=true, logged-upstream-event-types={seek}, "
      "logged-event-types={ segment, flush-start, flush-stop }, "
      "logged-fields=\"buffer={pts}, segment={start}\"");
  // With sync=true, playback time advances in real time, so the scenario acts at its times. 75
  // frames at 25/1 cover 3 s, which includes 2.2 s.
  RunResult r = rec.run (config, { "videotestsrc", "num-buffers=75", "!",
      "video/x-raw,width=32,height=24,framerate=25/1", "!", "fakesink", "sync=true" },
      { { "RANVIK_SCENARIO", scenario } });
  ASSERT_EQ (r.status, 0) << describe (r);

  std::vector<std::string> lines = split (read_text (rec.expected ("videotestsrc0-src")));
  // Index of the exact line, or lines.size() when it is absent.
  auto find = [&] (const std::string &line) {
    return std::find (lines.begin (), lines.end (), line) - lines.begin ();
  };
  const auto first_checkpoint = find ("CHECKPOINT: before seek");
  // Matched by prefix because the seek line goes on with its fields.
  const auto seek = std::find_if (lines.begin (), lines.end (),
      [] (const std::string &l) { return l.starts_with ("event seek: GstEventSeek, "); }) - lines.begin ();
  const auto flush_start = find ("event flush-start: (no structure)");
  const auto new_segment = find ("event segment: start=0:00:02.000000000");
  // An exact match picks out the checkpoint without text, which is written as a bare "CHECKPOINT".
  const auto second_checkpoint = find ("CHECKPOINT");
  const auto n = static_cast<long> (lines.size ());
  // Checked before indexing with it; the index is lines.size() if the line is missing.
  ASSERT_LT (second_checkpoint, n) << join (lines);
  EXPECT_EQ (lines[0], "event segment: start=0:00:00.000000000") << join (lines);
  EXPECT_EQ (lines[1], "buffer: pts=0:00:00.000000000") << join (lines);
  /* The checkpoint text sits alone between blank lines, after the first
   * buffers and before everything the seek caused. */
  EXPECT_LT (2, first_checkpoint) << join (lines);
  EXPECT_TRUE (lines[first_checkpoint - 1].empty () && lines[first_checkpoint + 1].empty ()) << join (lines);
  EXPECT_TRUE (lines[first_checkpoint - 2].starts_with ("buffer: pts=0:00:00.")) << join (lines);
  EXPECT_LT (first_checkpoint, seek) << join (lines);
  EXPECT_LT (seek, new_segment) << join (lines);
  EXPECT_LT (flush_start, new_segment) << join (lines);
  EXPECT_EQ (lines[new_segment + 1], "buffer: pts=0:00:02.000000000") << join (lines);
  EXPECT_LT (new_segment, second_checkpoint) << join (lines);
  // Offset 2 skips the blank line that follows the checkpoint.
  EXPECT_TRUE (lines[second_checkpoint + 2].starts_with ("buffer: pts=0:00:02.")) << join (lines);
  // Exactly the two scenario checkpoints: "CHECKPOINT: before seek" and the bare one.
  EXPECT_EQ (count_occurrences (join (lines), "CHECKPOINT"), 2u) << join (lines);

  /* Without listing seek, nothing upstream is logged. */
  Recording plain;
  RunResult p = plain.run (flow_config ("videotestsrc0:src", "logged-event-types={segment}"),
      { "videotestsrc", "num-buffers=75", "!", "video/x-raw,width=32,height=24,framerate=25/1",
        "!", "fakesink", "sync=true" },
      { { "RANVIK_SCENARIO", scenario } });
  ASSERT_EQ (p.status, 0) << describe (p);
  std::string text = read_text (plain.expected ("videotestsrc0-src"));
  EXPECT_FALSE (contains (text, "event seek")) << text;
  // The initial segment and the one caused by the seek.
  EXPECT_EQ (count_occurrences (text, "event segment: "), 2u) << text;
}

/* A decoder chain records the same decoded frames on every run. */
TEST (FlowE2e, DecoderChainIsStableAcrossRuns)
{
  Recording rec;
  const std::string config = flow_config ("theoradec0:src", "buffers-checksum=md5, "
                                                            "logged-event-types={caps}");
  const std::vector<std::string> args = { "videotestsrc", "num-buffers=5", "pattern=ball", "!",
    "video/x-raw,width=64,height=48,framerate=25/1", "!", "theoraenc", "!", "theoradec", "!",
    "fakesink" };
  RunResult first = rec.run (config, args);
  ASSERT_EQ (first.status, 0) << describe (first);
  std::vector<std::string> lines = split (read_text (rec.expected ("theoradec0-src")));
  // One caps line plus one line for each of the five buffers.
  ASSERT_EQ (lines.size (), 6u) << join (lines);
  EXPECT_TRUE (lines[0].starts_with ("event caps: video/x-raw, ")) << join (lines);
  for (size_t i = 1; i < lines.size (); i++)
    EXPECT_TRUE (std::regex_search (lines[i], std::regex ("^buffer: checksum=[0-9a-f]{32}, pts=")))
        << lines[i];

  // OK on the checking run means every decoded frame gave the same MD5 as before.
  RunResult second = rec.run (config, args);
  EXPECT_EQ (second.status, 0) << describe (second);
  EXPECT_TRUE (contains (second.out, "\nOK\n")) << describe (second);
}

/* The sink side of the mock decryptor records the encrypted caps and the
 * bytes as they came. */
TEST (FlowE2e, MockDecryptorSinkPad)
{
  Recording rec;
  std::string dir = rec.dir;
  // multifilesrc with stop-index=1 reads chunk-0 and chunk-1, giving buffers 0x61..0x64 and
  // 0x65..0x68.
  write_file (dir, "chunk-0.bin", "abcd");
  write_file (dir, "chunk-1.bin", "efgh");
  RunResult r = rec.run (flow_config ("mockdecryptor0:sink",
                             "buffers-checksum=raw-hex, logged-event-types={caps}"),
      { "multifilesrc", "location=" + dir + "/chunk-%d.bin", "stop-index=1",
        "caps=application/x-cenc,original-media-type=(string)audio/mpeg,"
        "protection-system=(string)edef8ba9-79d6-4ace-a3c8-27dcd51d21ed,mpegversion=(int)1",
        "!", "mockdecryptor", "!", "audio/mpeg,mpegversion=(int)1", "!", "fakesink" });
  EXPECT_EQ (r.status, 0) << describe (r);
  // The caps fields appear in name order, not in the order given on the command line, as in
  // THREE_FRAMES.
  EXPECT_EQ (split (read_text (rec.expected ("mockdecryptor0-sink"))),
      (std::vector<std::string> {
          "event caps: application/x-cenc, mpegversion=(int)1, "
          "original-media-type=(string)audio/mpeg, "
          "protection-system=(string)edef8ba9-79d6-4ace-a3c8-27dcd51d21ed;",
          "buffer: content=0x61 0x62 0x63 0x64, dts=0:00:00.000000000, flags=discont tag-memory",
          "buffer: content=0x65 0x66 0x67 0x68, flags=tag-memory" }));
}

/* ------------------------------------------------------------------------
 * Where the configuration comes from and what it may say */

TEST (FlowE2e, TestFileConfigsAndNeverAttachedPad)
{
  Recording rec;
  // Two configs in the test file: one for a real pad, one for a pad no element provides. At the
  // usual 44100 Hz default, 100 samples last about 2.2676 ms. The durations 0.002267573 and
  // 0.002267574 agree with gaps between rounded timestamps: 0.004535147 − 0.002267573.
  std::string test_file = write_file (rec.dir, "flow.ranviktest",
      "meta, args={\"audiotestsrc num-buffers=2 samplesperbuffer=100 ! audioconvert ! fakesink\"}, "
      "configs={\"ranvikflow, pad=audioconvert0:src, record-buffers=true, "
      "logged-event-types={}, expectations-dir=\\\"" + rec.dir + "\\\"\", "
      "\"ranvikflow, pad=nosuchelement0:sink, expectations-dir=\\\"" + rec.dir + "\\\"\"}\n");
  RunResult r = run_ranvik ({ "--set-test-file", test_file }, {}, 60);
  // The never-attached pad alone makes the run end with 18.
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, std::string ("critical : ") + NOT_ATTACHED)) << describe (r);
  EXPECT_TRUE (contains (r.out, "The test ended without the pad ever being attached: nosuchelement0:sink"))
      << describe (r);
  // The pad that was attached still writes its expectation file.
  EXPECT_TRUE (contains (r.out, "wrote expectation files for audioconvert0:src.")) << describe (r);
  EXPECT_EQ (split (read_text (rec.expected ("audioconvert0-src"))),
      (std::vector<std::string> {
          "buffer: pts=0:00:00.000000000, dur=0:00:00.002267573, flags=discont",
          "buffer: pts=0:00:00.002267573, dur=0:00:00.002267574" }));
}

TEST (FlowE2e, GlobalGenerateExpectations)
{
  Recording rec;
  const std::string pad = flow_config ("identity0:sink", "logged-event-types={eos}");

  /* Checking asked for, nothing to check against: stops before running. */
  RunResult missing = rec.run ("ranvikflow, generate-expectations=false\n" + pad, video (1));
  EXPECT_EQ (missing.status, BAIL_OUT) << describe (missing);
  EXPECT_TRUE (contains (missing.err, "Not writing expectations and configured expectation file "
                                      + rec.expected ("identity0-sink") + " doesn't exist in config:"))
      << describe (missing);
  EXPECT_FALSE (contains (missing.out, "Starting pipeline")) << describe (missing);

  write_file (rec.dir, "log-identity0-sink-expected", "stale\n");
  /* The global setting wins over the pad's own, which wins over the file's
   * presence. */
  struct Case {
    std::string config;
    bool writes;
  };
  // With the file present and nothing set, the run checks and fails on "stale". true at the global
  // or pad level writes. Global false overrides pad true.
  const std::vector<Case> cases = {
    { pad, false },
    { "ranvikflow, generate-expectations=true\n" + pad, true },
    { flow_config ("identity0:sink", "logged-event-types={eos}, generate-expectations=true"), true },
    { "ranvikflow, generate-expectations=false\n"
      + flow_config ("identity0:sink", "logged-event-types={eos}, generate-expectations=true"), false },
  };
  for (const auto &c : cases) {
    // Restored before each case because the writing cases overwrite it.
    write_file (rec.dir, "log-identity0-sink-expected", "stale\n");
    RunResult r = rec.run (c.config, video (1));
    // A writing run exits 0. A checking run compares against "stale" and fails with 18.
    EXPECT_EQ (r.status, c.writes ? 0 : 18) << c.config << "\n" << describe (r);
    EXPECT_EQ (read_text (rec.expected ("identity0-sink")),
        c.writes ? "event eos: (no structure)\n" : "stale\n") << c.config;
  }
}

TEST (FlowE2e, BadConfigurationStopsWithALocatedMessage)
{
  struct Case {
    std::string config;
    std::string message;
  };
  const std::vector<Case> cases = {
    { "ranvikflow, record-buffers=true\n", "pad property is mandatory, not found in ranvikflow" },
    { "ranvikflow, generate-expectations=maybe\n", "Field 'generate-expectations' should be a boolean" },
    { flow_config ("fakesink0:sink", "buffers-checksum=crc32"), "Invalid value for buffers-checksum: crc32" },
    { flow_config ("fakesink0:sink", "buffers-checksum=7"), "Invalid value for buffers-checksum: 7" },
    { flow_config ("fakesink0:sink", "ignored-fields=5"),
      "Invalid value type for `ignored-fields`: 'gint' instead of 'string'" },
    { flow_config ("fakesink0:sink", "ignored-fields=\"caps=={\""),
      "Could not parse 'ignored-event-fields' structure: `caps=={`" },
    { flow_config ("fakesink0:sink", "logged-fields=\"caps=={\""), "Could not parse 'logged-fields' caps=={" },
    { flow_config ("\"fakesink0:sink(\""), "Invalid regular expression in pad property 'fakesink0:sink('" },
    { flow_config ("fakesink0:sink", "record-buffers=often"), "Field 'record-buffers' should be a boolean" },
  };
  for (const auto &c : cases) {
    Recording rec;
    RunResult r = rec.run (c.config, { "fakesrc", "num-buffers=1", "!", "fakesink" });
    EXPECT_EQ (r.status, BAIL_OUT) << c.config << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, "Bail out! ")) << c.config << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.config << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, rec.dir + "/flow.config:1")) << c.config << "\n" << describe (r);
    // Every case stops before the pipeline starts.
    EXPECT_FALSE (contains (r.out, "Starting pipeline")) << c.config << "\n" << describe (r);
  }

  /* A directory that cannot be made (its parent is a file). */
  Recording rec;
  // A plain file where a directory is needed, so the tree under it cannot be created.
  write_file (rec.dir, "file", "");
  RunResult r = rec.run ("ranvikflow, pad=fakesink0:sink, expectations-dir=\"@DIR@/file/sub\"\n",
      { "fakesrc", "num-buffers=1", "!", "fakesink" });
  EXPECT_EQ (r.status, BAIL_OUT) << describe (r);
  EXPECT_TRUE (contains (r.err, "Bail out! Could not create directory tree: " + rec.dir + "/file/sub Reason: "))
      << describe (r);
}

} // namespace
