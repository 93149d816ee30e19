/* Where flow recording keeps its expectation files and when it writes one:
 * beside the test file, one folder per test, whatever the current folder
 * and under the suite; only from a run that recorded something and ended
 * without a critical issue; and an expectation file that is empty or cut
 * short is named as such instead of compared with. */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {


std::string
read_text (const std::string &path)
{
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &contents, &length, nullptr))
    return "<missing " + path + ">";
  std::string text (contents, length);
  g_free (contents);
  return text;
}

bool
exists (const std::string &path)
{
  return g_file_test (path.c_str (), G_FILE_TEST_EXISTS);
}

/* The names in @dir. */
std::vector<std::string>
entries (const std::string &dir)
{
  std::vector<std::string> names;
  if (GDir *d = g_dir_open (dir.c_str (), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name (d))
      names.push_back (name);
    g_dir_close (d);
  }
  return names;
}

/* A test file recording identity0:sink of @frames frames, with the
 * recording's settings @extra. */
std::string
test_file (const std::string &dir, const std::string &name, int frames,
    const std::string &extra = "record-buffers=true", const std::string &head =
        "videotestsrc num-buffers=%d ! video/x-raw,width=64,height=48,framerate=25/1")
{
  g_autofree gchar *source = g_strdup_printf (head.c_str (), frames);
  return write_file (dir, name,
      std::string ("meta, args={\"") + source + " ! identity ! fakesink\"}, "
      "configs={\"ranvikflow, pad=identity0:sink, " + extra + "\"}\n");
}

/* ranvik-1.0 run from the folder @cwd. */
RunResult
run_in (const std::string &cwd, const std::vector<std::string> &args,
    const std::map<std::string, std::string> &env)
{
  std::vector<std::string> cmd = { "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd,
    program () };
  cmd.insert (cmd.end (), args.begin (), args.end ());
  return run_command (cmd, env, 60);
}

const char *MISMATCH = "The recorded log does not match the expectation file.";

} // namespace

/* Two tests of one folder record the same pad, each into its own file
 * beside it; run again from another folder, both compare with their own. */
TEST (FlowPlacement, ExpectationsLiveBesideTheTestFileOnePerTest)
{
  const std::string tests = temp_dir ();
  const std::string logs = temp_dir ();
  const std::map<std::string, std::string> env = { { "RANVIK_LOGSDIR", logs } };
  struct Test {
    std::string name;
    int frames;
    std::string file;
    std::string expected;
  };
  std::vector<Test> cases = { { "one", 3, "", "" }, { "two", 2, "", "" } };
  for (Test &t : cases) {
    t.file = test_file (tests, t.name + ".ranviktest", t.frames);
    t.expected = tests + "/" + t.name + "/flow-expectations/log-identity0-sink-expected";
  }

  const std::string first_cwd = temp_dir ();
  for (const Test &t : cases) {
    RunResult r = run_in (first_cwd, { "--set-test-file", t.file }, env);
    EXPECT_EQ (r.status, 0) << t.name << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, "**-> Writing expectations file: '" + t.expected + "'**"))
        << t.name << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, "SKIP wrote expectation files for identity0:sink."))
        << t.name << "\n" << describe (r);
    /* Three events, the frames, end of stream. */
    EXPECT_EQ (count_occurrences (read_text (t.expected), "\n"), 4u + t.frames) << t.name;
  }
  EXPECT_TRUE (entries (first_cwd).empty ()) << "nothing is written in the current folder";

  const std::string other_cwd = temp_dir ();
  for (const Test &t : cases) {
    RunResult r = run_in (other_cwd, { "--set-test-file", t.file }, env);
    EXPECT_EQ (r.status, 0) << t.name << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, "**-> Checking expectations file: '" + t.expected + "'**"))
        << t.name << "\n" << describe (r);
    EXPECT_TRUE (contains (r.out, "\nOK\n")) << t.name << "\n" << describe (r);
    EXPECT_FALSE (contains (r.out, MISMATCH)) << t.name << "\n" << describe (r);
    /* The actual results go to the logs folder, under the test's name. */
    EXPECT_TRUE (exists (logs + "/" + t.name + "/log-identity0-sink-actual")) << t.name;
  }
  EXPECT_TRUE (entries (other_cwd).empty ());
}

/* A run that failed, or recorded nothing, leaves no expectation behind: the
 * next good run still records one. */
TEST (FlowPlacement, OnlyARunThatRecordedAndPassedWritesTheExpectation)
{
  const std::string tests = temp_dir ();
  const std::map<std::string, std::string> env = { { "RANVIK_LOGSDIR", temp_dir () } };
  const std::string expected = tests + "/rec/flow-expectations/log-identity0-sink-expected";
  const std::string path = tests + "/rec.ranviktest";

  test_file (tests, "rec.ranviktest", 5, "record-buffers=true",
      "videotestsrc num-buffers=%d ! identity error-after=2");
  RunResult failed = run_ranvik ({ "--set-test-file", path }, env);
  EXPECT_EQ (failed.status, 18) << describe (failed);
  EXPECT_TRUE (contains (failed.out, "No expectation file written for identity0:sink: the run "
                                     "ended with a critical issue")) << describe (failed);
  EXPECT_FALSE (contains (failed.out, "wrote expectation files")) << describe (failed);
  EXPECT_FALSE (exists (expected)) << read_text (expected);

  /* fakesrc sends no caps: nothing at all goes by in the events logged. */
  test_file (tests, "rec.ranviktest", 3, "logged-event-types={caps}", "fakesrc num-buffers=%d");
  RunResult empty = run_ranvik ({ "--set-test-file", path }, env);
  EXPECT_EQ (empty.status, 0) << describe (empty);
  EXPECT_TRUE (contains (empty.out, "SKIP no expectation file written for identity0:sink: the "
                                    "run recorded nothing on the pad.")) << describe (empty);
  EXPECT_FALSE (exists (expected)) << read_text (expected);

  test_file (tests, "rec.ranviktest", 2);
  RunResult good = run_ranvik ({ "--set-test-file", path }, env);
  EXPECT_EQ (good.status, 0) << describe (good);
  EXPECT_TRUE (contains (good.out, "SKIP wrote expectation files for identity0:sink."))
      << describe (good);
  EXPECT_EQ (count_occurrences (read_text (expected), "\n"), 6u) << read_text (expected);
  /* Put in place by a rename: no temporary file is left beside it. */
  EXPECT_EQ (entries (tests + "/rec/flow-expectations").size (), 1u);
}

TEST (FlowPlacement, EmptyOrTruncatedExpectationFilesAreNamedAsSuch)
{
  const std::string dir = temp_dir ();
  const std::string expected = dir + "/log-identity0-sink-expected";
  const std::string path = test_file (dir, "cut.ranviktest", 2,
      "record-buffers=true, expectations-dir=\\\"" + dir + "\\\", actual-results-dir=\\\"" + dir
          + "\\\"");
  struct Case {
    const char *contents;
    const char *says;
  };
  const Case cases[] = {
    { "", " is empty: it cannot be compared with." },
    { "event stream-start: GstEventStreamStart, flags=(GstStreamFlags)GST_STREAM_FLAG_NONE, gro",
      " is truncated (its last line is cut short): it cannot be compared with." },
  };
  for (const Case &c : cases) {
    write_file (dir, "log-identity0-sink-expected", c.contents);
    RunResult r = run_ranvik ({ "--set-test-file", path }, {});
    EXPECT_EQ (r.status, 18) << c.says << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, "The expectation file " + expected + c.says)) << describe (r);
    EXPECT_TRUE (contains (r.err, "Delete it and run the test again")) << describe (r);
    EXPECT_EQ (read_text (expected), c.contents) << "a checking run never rewrites it";
  }
}

/* Under the suite, tests of one folder recording the same pad each get
 * their own expectation: the second suite run passes both. */
TEST (FlowPlacement, UnderTheSuiteEachTestHasItsOwn)
{
  const std::string tests = temp_dir ();
  test_file (tests, "short.ranviktest", 2);
  test_file (tests, "long.ranviktest", 4);

  for (const char *round : { "records", "compares" }) {
    const std::string logs = temp_dir ();
    RunResult r = run_command ({ RANVIK_TEST_SUITE_PROGRAM, "--ranvik", program (), "-j", "2",
                                   "--logs-dir", logs, tests }, {}, 120);
    EXPECT_EQ (r.status, 0) << round << "\n" << describe (r);
    for (const char *name : { "short", "long" }) {
      EXPECT_TRUE (exists (tests + "/" + name + "/flow-expectations/log-identity0-sink-expected"))
          << round << " " << name;
      EXPECT_TRUE (exists (logs + "/" + name + "/" + name + "/log-identity0-sink-actual"))
          << round << " " << name << "\n" << describe (r);
      std::string out = read_text (logs + "/" + name + "/stdout.log");
      if (std::string (round) == "records")
        EXPECT_TRUE (contains (r.out, std::string ("SKIPPED ") + name + " ")) << describe (r);
      else
        EXPECT_TRUE (contains (out, "\nOK\n")) << name << "\n" << out;
      EXPECT_FALSE (contains (out, MISMATCH)) << round << " " << name << "\n" << out;
    }
    EXPECT_EQ (contains (r.out, "wrote expectation files for identity0:sink."),
        std::string (round) == "records") << describe (r);
  }
}
