/* Hostile files given to the three programs: media descriptors and
 * media-info key files that are not regular files, are endless or huge,
 * nest their caps or tags without end or hold values out of range; a
 * known-failures entry nested without end; a link planted where a flow
 * recording is written. Each case once hung a program, grew it without
 * bound, overflowed its stack, was accepted as if nothing were wrong or
 * wrote outside its folder. Every run must end within 30 s and 200 MB with
 * the expected status and the message that says why, and leave the canary
 * files of its folder as they were. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The bound is compared with ru_maxrss, which Linux reports in kilobytes, so this is 600 MiB under
// AddressSanitizer and 200 MiB otherwise.
constexpr long MAX_RSS_KB = 600 * 1024;
#else
constexpr long MAX_RSS_KB = 200 * 1024;
#endif
// Given to run_command as its time bound and checked again against the measured wall time, so a
// run must end strictly under 30 s.
constexpr int MAX_SECONDS = 30;

// Three buffers and then end of stream, a pipeline that ends quickly once the program has accepted
// its other arguments.
const std::string SHORT_VIDEO = "videotestsrc num-buffers=3 ! fakesink";

// Selects which of the three executables program_path returns for a case.
enum class Program { Ranvik, Describe, Suite };

// One row of the table, run once by the parameterized test. setup builds files in the case's fresh
// folder, status is compared with RunResult::status, and each err text, after "@DIR@" is replaced,
// must appear somewhere on standard error.
struct Case {
  const char *name;
  // May be null, for cases that name files the system already has, such as /dev/zero, or the
  // case's folder itself.
  std::function<void (const std::string &dir)> setup;
  Program program;
  std::vector<std::string> args; /* "@DIR@" is the case's folder */
  int status;
  std::vector<std::string> err;  /* texts standard error must hold */
  // Checked after the run, with "@DIR@" replaced: the dangling-link case lists the link's target
  // here, so a write that follows the link shows up as a created file.
  std::vector<std::string> absent = {}; /* paths the run must not create */
};

// Builds the oversized and deeply nested values: repeat_text ("{", 3) gives "{{{". The reserve
// avoids regrowing the string over the 50,000- and 60,000-fold repeats.
std::string
repeat_text (const std::string &text, int n)
{
  std::string res;
  res.reserve (text.size () * n);
  for (int i = 0; i < n; i++)
    res += text;
  return res;
}

// Replaces every "@DIR@" (5 characters), searching again from the start after each replacement;
// with dir "/tmp/x", "@DIR@/d.xml" becomes "/tmp/x/d.xml".
std::string
substitute (std::string text, const std::string &dir)
{
  for (size_t at; (at = text.find ("@DIR@")) != std::string::npos;)
    text.replace (at, 5, dir);
  return text;
}

void
fifo (const std::string &path)
{
  // An ASSERT in a void helper returns only from this helper; the test body checks HasFatalFailure
  // after setup so the run is not started.
  ASSERT_EQ (mkfifo (path.c_str (), 0600), 0) << path;
}

/* A descriptor of one stream with @caps and a file-level tag @tag. */
std::string
descriptor (const std::string &caps, const std::string &tag)
{
  // Everything but the stream caps and the file tag is fixed, so each case changes only those two
  // attributes.
  return "<file duration=\"1000000000\" frame-detection=\"0\" uri=\"file:///x.ogg\" "
         "seekable=\"true\">\n  <streams caps=\"\">\n    <stream type=\"video\" caps=\""
      + caps + "\" id=\"0\">\n    </stream>\n  </streams>\n  <tags>\n    <tag content=\""
      + tag + "\"/>\n  </tags>\n</file>";
}

const std::string GOOD_CAPS = "video/x-raw";
const std::string GOOD_TAG = "taglist, title=(string)x;";
// 50,000 opening braces, a 1, then 50,000 closing braces: the value is balanced, and only its
// depth exceeds the limit of 64 that the expected messages name.
const std::string DEEP = repeat_text ("{", 50000) + "1" + repeat_text ("}", 50000);

/* A media-info key file with @key set to @value in its group. */
std::string
media_info (const std::string &key, const std::string &value)
{
  // Defaults for both groups; std::map keeps keys sorted, so each group is written in a fixed
  // order.
  std::map<std::string, std::string> file_info = { { "uri", "file:///x.ogg" },
    { "file-size", "10" } };
  std::map<std::string, std::string> info = { { "file-duration", "1000000000" },
    { "seekable", "true" }, { "is-image", "false" }, { "caps", "video/x-raw" } };
  (file_info.count (key) ? file_info : info)[key] = value;
  std::string text = "[file-info]\n";
  for (auto &[k, v] : file_info)
    text += k + "=" + v + "\n";
  text += "\n[media-info]\n";
  for (auto &[k, v] : info)
    text += k + "=" + v + "\n";
  // The playback-tests group is written with all three error keys empty.
  return text + "\n[playback-tests]\nplayback-error=\nreverse-playback-error=\n"
      "track-switch-error=\n";
}

std::vector<std::string>
check_media_info (const std::string &file)
{
  // Checks @file against none.ogg in the case's folder, a file that no setup creates.
  return { "-m", "--check", file, "@DIR@/none.ogg" };
}

const std::vector<Case> &
cases ()
{
  // Built once on first call; the test body, the name generator and the Range bound all index this
  // one vector, so its order fixes each instance's name.
  static const std::vector<Case> table = {
    /* Hangs and unbounded reads. */
    { "a FIFO as media descriptor", [] (const std::string &d) { fifo (d + "/d.xml"); },
      Program::Ranvik, { "--set-media-info", "@DIR@/d.xml", SHORT_VIDEO },
      1, { "Could not use @DIR@/d.xml as a media-info file (error: Not a regular file)" } },
    { "a directory as media descriptor", nullptr,
      Program::Ranvik, { "--set-media-info", "@DIR@", SHORT_VIDEO },
      1, { "Could not use @DIR@ as a media-info file (error: Is a directory)" } },
    { "/dev/zero as reference descriptor", nullptr,
      Program::Describe, { "--check", "/dev/zero", "@DIR@/none.ogg" },
      1, { "Could not use /dev/zero as a media-info file (error: Not a regular file)" } },
    { "a FIFO as reference descriptor", [] (const std::string &d) { fifo (d + "/d.xml"); },
      Program::Describe, { "--check", "@DIR@/d.xml", "@DIR@/none.ogg" },
      1, { "Could not use @DIR@/d.xml as a media-info file (error: Not a regular file)" } },
    { "a descriptor of 65 MiB",
      [] (const std::string &d) {
        write_file (d, "d.xml", "");
        // truncate grows the empty file to 65 << 20 bytes, 65 MiB, without writing its contents;
        // the expected message names a 64 MiB limit.
        ASSERT_EQ (truncate ((d + "/d.xml").c_str (), 65 << 20), 0);
      },
      Program::Describe, { "--check", "@DIR@/d.xml", "@DIR@/none.ogg" },
      1, { "(error: File too large (more than 64 MiB))" } },
    { "/dev/zero as media-info file", nullptr,
      Program::Describe, check_media_info ("/dev/zero"),
      1, { "Could not use /dev/zero as a media-info file (error: Not a regular file)" } },
    { "a FIFO as media-info file", [] (const std::string &d) { fifo (d + "/mi"); },
      Program::Describe, check_media_info ("@DIR@/mi"),
      1, { "Could not use @DIR@/mi as a media-info file (error: Not a regular file)" } },
    { "a FIFO as known-failures file", [] (const std::string &d) {
        fifo (d + "/kf");
        // A runnable test file beside the FIFO, given to the suite together with the
        // known-failures file.
        write_file (d, "quick.ranviktest", "meta, args={\"" + SHORT_VIDEO + "\"}\n");
      },
      Program::Suite, { "--known-failures", "@DIR@/kf", "@DIR@/quick.ranviktest" },
      2, { "cannot read the known-failures file: @DIR@/kf: not a regular file" } },

    /* Stack overflows. */
    { "caps nested 50,000 deep in a descriptor",
      [] (const std::string &d) {
        write_file (d, "d.xml", descriptor ("video/x-raw, a=(int)" + DEEP, GOOD_TAG));
      },
      Program::Ranvik, { "--set-media-info", "@DIR@/d.xml", SHORT_VIDEO },
      1, { "Could not use @DIR@/d.xml as a media-info file (error: Error on line ",
           "the \"caps\" attribute of <stream> nests values 50000 levels deep (at most 64)" } },
    { "tags nested 50,000 deep in a descriptor",
      [] (const std::string &d) {
        write_file (d, "d.xml", descriptor (GOOD_CAPS, "taglist, title=(string)" + DEEP + ";"));
      },
      Program::Describe, { "--check", "@DIR@/d.xml", "@DIR@/none.ogg" },
      1, { "the \"content\" attribute of <tag> nests values 50000 levels deep (at most 64)" } },
    { "caps nested 50,000 deep in a media-info file",
      [] (const std::string &d) {
        write_file (d, "mi", media_info ("caps", "video/x-raw, a=(int)" + DEEP));
      },
      Program::Describe, check_media_info ("@DIR@/mi"),
      1, { "Could not use @DIR@/mi as a media-info file (error: Invalid value for key 'caps' "
           "in group 'media-info': 'video/x-raw, a=(int){{{",
           "nests values 50000 levels deep (at most 64))" } },
    { "braces 60,000 deep in a known-failures entry",
      [] (const std::string &d) {
        // 60,000 braces that are never closed, on the second line after the comment line; the
        // expected message cites kf:2.
        write_file (d, "kf", "# known\nknown-failure, test=x, outcome=crashed, reason="
            + repeat_text ("{", 60000) + "\n");
        write_file (d, "quick.ranviktest", "meta, args={\"" + SHORT_VIDEO + "\"}\n");
      },
      Program::Suite, { "--known-failures", "@DIR@/kf", "@DIR@/quick.ranviktest" },
      2, { "ranvik-suite-1.0: @DIR@/kf:2: values nested 60000 levels deep (at most 64)" } },

    /* Values out of range, once accepted. */
    { "a negative file size in a media-info file",
      [] (const std::string &d) { write_file (d, "mi", media_info ("file-size", "-5")); },
      Program::Describe, check_media_info ("@DIR@/mi"),
      1, { "Could not use @DIR@/mi as a media-info file (error: Invalid value for key "
           "'file-size' in group 'file-info': '-5' is not an unsigned 64-bit decimal number)" } },
    { "a duration of 1e23 in a media-info file",
      [] (const std::string &d) { write_file (d, "mi", media_info ("file-duration", "1e23")); },
      Program::Describe, check_media_info ("@DIR@/mi"),
      1, { "Invalid value for key 'file-duration' in group 'media-info': '1e23' is not an "
           "unsigned 64-bit decimal number" } },
    { "a duration beyond 64 bits in a media-info file",
      [] (const std::string &d) {
        // 2^64, one more than the largest unsigned 64-bit value.
        write_file (d, "mi", media_info ("file-duration", "18446744073709551616"));
      },
      Program::Describe, check_media_info ("@DIR@/mi"),
      1, { "Invalid value for key 'file-duration'" } },
    { "a seekability of maybe in a media-info file",
      [] (const std::string &d) { write_file (d, "mi", media_info ("seekable", "maybe")); },
      Program::Describe, check_media_info ("@DIR@/mi"),
      1, { "Invalid value for key 'seekable' in group 'media-info': 'maybe' is not true or "
           "false" } },

    /* Writing outside the folder. */
    { "a dangling link in place of a flow expectation file",
      [] (const std::string &d) {
        g_mkdir ((d + "/flow").c_str (), 0755);
        g_mkdir ((d + "/outside").c_str (), 0755);
        // The link points to a path that does not exist yet: a write that followed it would create
        // outside/planted, which the case's absent list checks.
        ASSERT_EQ (symlink ((d + "/outside/planted").c_str (),
                       (d + "/flow/log-fakesink0-sink-expected").c_str ()), 0);
        // The test body passes this file as RANVIK_CONFIG because it exists; both directories are
        // the folder that holds the link.
        write_file (d, "flow.conf", "ranvikflow, pad=fakesink0:sink, expectations-dir=\"" + d
            + "/flow\", actual-results-dir=\"" + d + "/flow\"\n");
      },
      Program::Ranvik, { SHORT_VIDEO },
      -18, { "Could not open for writing: @DIR@/flow/log-fakesink0-sink-expected (a symbolic "
             "link: recordings are never written through links)" },
      { "@DIR@/outside/planted" } },
    { "a link to a file outside in place of a flow actual-results file",
      [] (const std::string &d) {
        g_mkdir ((d + "/flow").c_str (), 0755);
        write_file (d, "outside-file", "canary\n");
        // Unlike the case above, an expectation file already exists, and the link sits at the
        // actual-results name.
        write_file (d + "/flow", "log-fakesink0-sink-expected", "");
        ASSERT_EQ (symlink ((d + "/outside-file").c_str (),
                       (d + "/flow/log-fakesink0-sink-actual").c_str ()), 0);
        write_file (d, "flow.conf", "ranvikflow, pad=fakesink0:sink, expectations-dir=\"" + d
            + "/flow\", actual-results-dir=\"" + d + "/flow\"\n");
      },
      Program::Ranvik, { SHORT_VIDEO },
      -18, { "(a symbolic link: recordings are never written through links)" } },
  };
  return table;
}

long
children_max_rss_kb ()
{
  // Zeroed, so a failing getrusage leaves a maximum of 0.
  struct rusage usage = {};
  // RUSAGE_CHILDREN covers every waited-for child of the test process, and ru_maxrss is the
  // largest of them, so this is the peak of any child run so far in the process, not only of this
  // case's run.
  getrusage (RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

std::string
program_path (Program p)
{
  // Maps each enumerator to an executable; the return after the switch is reached only for a value
  // outside the enum.
  switch (p) {
    case Program::Ranvik: return program ();
    case Program::Describe: return RANVIK_DESCRIBE_PROGRAM;
    case Program::Suite: return RANVIK_TEST_SUITE_PROGRAM;
  }
  return "";
}

/* Files every case's folder holds, which no run may touch. */
const std::map<std::string, std::string> CANARIES = {
  { "canary.txt", "still here\n" },
  { "canary-dir/inner.txt", "also here\n" },
};

// The parameter is an index into cases ().
class HostileFile : public ::testing::TestWithParam<size_t> {};

TEST_P (HostileFile, EndsInTimeWithItsReason)
{
  const Case &c = cases ()[GetParam ()];
  const std::string dir = temp_dir ();
  // canary-dir must exist before write_file can put inner.txt inside it.
  g_mkdir ((dir + "/canary-dir").c_str (), 0755);
  for (auto &[name, text] : CANARIES)
    write_file (dir, name, text);
  // Setup runs after the canaries are written, so a case's own files sit beside them.
  if (c.setup)
    c.setup (dir);
  // Stops when an ASSERT in setup failed, such as mkfifo or symlink refusing, rather than run with
  // a half-built folder.
  if (HasFatalFailure ())
    return;

  std::vector<std::string> argv = { program_path (c.program) };
  for (const auto &a : c.args)
    argv.push_back (substitute (a, dir));
  std::map<std::string, std::string> env;
  // Only cases whose setup wrote flow.conf get RANVIK_CONFIG; the others run with no added
  // environment.
  if (g_file_test ((dir + "/flow.conf").c_str (), G_FILE_TEST_EXISTS))
    env["RANVIK_CONFIG"] = dir + "/flow.conf";

  const gint64 start = g_get_monotonic_time ();
  RunResult r = run_command (argv, env, MAX_SECONDS);
  // Monotonic microseconds to seconds: 2,500,000 gives 2.5.
  const double seconds = (g_get_monotonic_time () - start) / 1e6;

  // Every failure message carries the status, whether a signal ended the run, the time taken, the
  // last 3000 bytes of standard output and the first 3000 of standard error.
  const std::string what = std::string (c.name) + ": status " + std::to_string (r.status)
      + (r.signaled ? " (killed)" : "") + " after " + std::to_string (seconds) + " s\n"
      + "--- stdout (end) ---\n" + r.out.substr (r.out.size () > 3000 ? r.out.size () - 3000 : 0)
      + "\n--- stderr (start) ---\n" + r.err.substr (0, 3000);
  EXPECT_FALSE (r.signaled) << what;
  EXPECT_EQ (r.status, c.status) << what;
  EXPECT_LT (seconds, MAX_SECONDS) << what;
  EXPECT_LE (children_max_rss_kb (), MAX_RSS_KB) << what;
  for (const auto &text : c.err)
    EXPECT_TRUE (contains (r.err, substitute (text, dir)))
        << "missing on stderr: " << substitute (text, dir) << "\n" << what;
  for (const auto &path : c.absent)
    EXPECT_FALSE (g_file_test (substitute (path, dir).c_str (), G_FILE_TEST_EXISTS))
        << substitute (path, dir) << " was created\n" << what;
  for (auto &[name, text] : CANARIES) {
    g_autofree gchar *now = nullptr;
    // A missing file fails through the && before any comparison; text == now compares the
    // std::string with the read C string.
    EXPECT_TRUE (g_file_get_contents ((dir + "/" + name).c_str (), &now, nullptr, nullptr)
        && text == now) << name << " was touched\n" << what;
  }
  // Only the actual-results link case creates outside-file; its content must still be the canary
  // line after the run.
  if (g_file_test ((dir + "/outside-file").c_str (), G_FILE_TEST_EXISTS)) {
    g_autofree gchar *outside = nullptr;
    g_file_get_contents ((dir + "/outside-file").c_str (), &outside, nullptr, nullptr);
    EXPECT_STREQ (outside, "canary\n") << "the file behind the link was written\n" << what;
  }
}

std::string
case_name (const ::testing::TestParamInfo<size_t> &info)
{
  // Test instance names must be letters, digits or underscores: "a FIFO as media descriptor"
  // becomes "a_FIFO_as_media_descriptor".
  std::string name;
  for (const char *c = cases ()[info.param].name; *c; c++)
    name += g_ascii_isalnum (*c) ? *c : '_';
  return name;
}

// One instance per row, with parameters 0 to size () - 1.
INSTANTIATE_TEST_SUITE_P (Cases, HostileFile, ::testing::Range<size_t> (0, cases ().size ()),
    case_name);

} // namespace
