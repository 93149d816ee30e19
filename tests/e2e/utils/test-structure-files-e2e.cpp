/* ranvik-1.0 reading test files: includes, variables and the located stop
 * on bad input. */
#include <gtest/gtest.h>

#include "ranvik-test.h"

#include <string>

using namespace ranvik_test;

namespace {


RunResult
run_test_file (const std::string &path, const std::map<std::string, std::string> &env = {})
{
  // Every test file run here is bounded by 60.
  return run_ranvik ({ "--set-test-file", path }, env, 60);
}

TEST (TestFile, IncludesAndVariablesReachThePipeline)
{
  std::string dir = temp_dir ();
  // A separate directory, reachable only through RANVIK_TEST_CONFIG_PATH, so the include cannot be
  // found next to the test file.
  std::string shared = temp_dir ();
  write_file (shared, "frames.meta", "# found through RANVIK_TEST_CONFIG_PATH\n"
      "set-globals, frames=(int)3, sink=(string)\"fakesink name=$(test_name)\"\n");
  std::string file = write_file (dir, "vars.ranviktest",
      "include, location=frames.meta\n"
      "meta,\n"
      "    args = {\n"
      "        \"videotestsrc num-buffers=$(frames) ! $(sink)\",  # comment inside\n"
      "    }\n");
  RunResult r = run_test_file (file, { { "RANVIK_TEST_CONFIG_PATH", shared } });
  EXPECT_FALSE (r.signaled) << describe (r);
  // $(test_name) comes from the file name, vars.ranviktest giving "vars". The frames variable
  // reaches num-buffers=3, and the comment inside the args array is dropped.
  EXPECT_TRUE (contains (r.out + r.err, "Pipeline: 'videotestsrc num-buffers=3 ! fakesink name=vars'"))
      << describe (r);
}

TEST (TestFile, EverySyntaxErrorOfTheFileAndItsIncludesIsReported)
{
  std::string dir = temp_dir ();
  write_file (dir, "inner.meta", "good\nbroken, x={ 1\n");
  std::string file = write_file (dir, "bad.ranviktest",
      "include, location=inner.meta\n"
      "meta,\n"
      "    args = { \"fakesrc num-buffers=1 ! fakesink\" },\n"
      "    oops=\"unterminated\n"
      "include, location=missing.meta\n");
  RunResult r = run_test_file (file);
  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, "Bail out! Could not get structures from " + file + ":\n")) << describe (r);
  // The outer error names the line range of the include, 1-1, and shows the included file's own
  // error with its line below it.
  EXPECT_TRUE (contains (r.err, file + ":1-1: Error including inner.meta\n"
      "     1 | include, location=inner.meta\n"
      "       | " + dir + "/inner.meta:2-2: Invalid structure\n"
      "       |      2 | broken, x={ 1\n")) << describe (r);
  EXPECT_TRUE (contains (r.err, file + ":2-4: Invalid structure\n")) << describe (r);
  // A structure over several lines, 2-4, is quoted joined onto one line after "> ".
  EXPECT_TRUE (contains (r.err, "       > meta,    args = { \"fakesrc num-buffers=1 ! fakesink\" },    oops=\"unterminated\n"))
      << describe (r);
  EXPECT_TRUE (contains (r.err, file + ":5-5: Error including missing.meta\n")) << describe (r);
  EXPECT_FALSE (contains (r.out, "Pipeline:")) << describe (r);
}

TEST (TestFile, IncludeCycleStops)
{
  std::string dir = temp_dir ();
  write_file (dir, "b.meta", "include, location=a.ranviktest\n");
  std::string file = write_file (dir, "a.ranviktest",
      "include, location=b.meta\nmeta, args = { \"fakesrc num-buffers=1 ! fakesink\" }\n");
  RunResult r = run_test_file (file);
  EXPECT_EQ (r.status, -18) << describe (r);
  EXPECT_TRUE (contains (r.err, dir + "/b.meta:1-1: Include cycle: " + file + " is already being read"))
      << describe (r);
}

TEST (TestFile, BadVariablesStopWithTheirLocation)
{
  const struct {
    const char *contents;
    const char *message;
  } cases[] = {
    { "\nmeta, args = { \"fakesrc num-buffers=$(nope) ! fakesink\" }\n",
      ":2: Trying to use undefined variable `nope`." },
    { "set-globals, me=\"[$(me)]\"\nmeta, args = { \"fakesrc num-buffers=$(me) ! fakesink\" }\n",
      ":2: Trying to use variable `me` whose value refers back to itself (me -> me)." },
  };
  for (const auto &c : cases) {
    std::string dir = temp_dir ();
    std::string file = write_file (dir, "v.ranviktest", c.contents);
    RunResult r = run_test_file (file);
    EXPECT_EQ (r.status, -18) << describe (r);
    EXPECT_TRUE (contains (r.err, "Bail out! ")) << describe (r);
    EXPECT_TRUE (contains (r.err, file + c.message)) << describe (r);
  }
}

} // namespace
