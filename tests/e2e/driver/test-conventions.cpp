/* The habits of GStreamer's tools, end to end on the three programs:
 * --version, GStreamer's option group, `-v` as a flag, colours on a
 * terminal only, and silence when standard output is closed early. */
#include <gtest/gtest.h>
#include <glib.h>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// Builds the path of a sibling program in the directory of program(): if program() is
// /b/ranvik-1.0, tool ("ranvik-suite-1.0") gives /b/ranvik-suite-1.0, so the three programs must
// sit side by side.
std::string
tool (const char *name)
{
  g_autofree gchar *dir = g_path_get_dirname (program ().c_str ());
  return std::string (dir) + "/" + name;
}


// Shell-quotes @s so that paths and launch lines with spaces or '!' reach script -c and bash -c as
// one word.
std::string
quote (const std::string &s)
{
  g_autofree gchar *q = g_shell_quote (s.c_str ());
  // The quoted text is copied into the returned std::string before g_autofree frees the GLib
  // buffer.
  return q;
}

/* Runs @command under a pseudo-terminal (script(1)): the program's standard
 * output is a terminal. */
RunResult
run_on_terminal (const std::string &command, const std::map<std::string, std::string> &env = {})
{
  // emplace leaves a TERM that the caller already gave in @env untouched; only a missing TERM
  // becomes xterm.
  auto with_term = env;
  with_term.emplace ("TERM", "xterm");
  // script runs @command with a terminal as its standard output: -c takes the command as a single
  // string, -e makes script exit with the command's status, and the typescript goes to /dev/null
  // so only the captured output remains.
  return run_command ({ "script", "-qefc", command, "/dev/null" }, with_term, 60);
}

bool
have_script ()
{
  // g_find_program_in_path gives null when script is not on PATH, and the colour test then skips.
  g_autofree gchar *path = g_find_program_in_path ("script");
  return path != nullptr;
}

// identity raises an error after its third buffer while ten are produced, so this launch line
// always ends as a failed test.
const std::string FAILING = "videotestsrc num-buffers=10 ! identity error-after=3 ! fakesink";
const std::string RED_CRITICAL = "\033[1;31m  critical\033[0m : ";
const std::string RED_FAILED = "Test \033[1;31mFAILED\033[0m (Return value: 18)";
const std::string GREEN_PASSED = "Test \033[1;32mPASSED\033[0m (Return value: 0)";

} // namespace

TEST (Conventions, EveryProgramPrintsItsAndGStreamersVersion)
{
  // Each of the three programs must print its own name and a three-part version, then a GStreamer
  // 1.x.y line, and nothing on standard error.
  for (auto name : { "ranvik-1.0", "ranvik-describe-1.0", "ranvik-suite-1.0" }) {
    auto r = run_command ({ tool (name), "--version" });
    EXPECT_EQ (r.status, 0) << name << "\n" << describe (r);
    EXPECT_TRUE (g_regex_match_simple ((std::string ("^") + name
        + " version \\d+\\.\\d+\\.\\d+\nGStreamer 1\\.\\d+\\.\\d+.*\n$").c_str (),
        r.out.c_str (), G_REGEX_MULTILINE, GRegexMatchFlags (0))) << name << "\n" << describe (r);
    EXPECT_EQ (r.err, "") << name;
  }
}

TEST (Conventions, GStreamerOptionsAreAcceptedByTheProgramsThatInitialiseIt)
{
  // Only the two programs that initialise GStreamer are asked for --help-gst, the help of
  // GStreamer's option group.
  for (auto name : { "ranvik-1.0", "ranvik-describe-1.0" }) {
    auto help = run_command ({ tool (name), "--help-gst" });
    EXPECT_EQ (help.status, 0) << name << "\n" << describe (help);
    EXPECT_TRUE (contains (help.out, "--gst-debug-level")) << name << "\n" << help.out;
    EXPECT_TRUE (contains (help.out, "--gst-plugin-path")) << name << "\n" << help.out;
  }
  /* The option reaches GStreamer: its debug log appears on standard error. */
  auto r = run_ranvik ({ "--gst-debug-level=4", "videotestsrc num-buffers=3 ! fakesink" });
  // Level 4 is GStreamer's INFO level, so INFO lines must appear; the quiet run below shows they
  // come from the option and not from the environment.
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.err, "INFO")) << describe (r);
  auto quiet = run_ranvik ({ "videotestsrc num-buffers=3 ! fakesink" });
  EXPECT_FALSE (contains (quiet.err, "INFO")) << describe (quiet);
}

TEST (Conventions, VerbosityIsAFlagOrTakesALevel)
{
  // The pipeline is given as separate words, so the optional argument of -v has to be told apart
  // from the launch line's first word.
  const std::vector<std::string> pipeline = { "videotestsrc", "num-buffers=3", "!", "fakesink" };
  // One row per way of asking for verbosity: bare -v shows new elements only, a level word after
  // -v or --verbosity is taken as its argument, and no option shows neither kind of line.
  struct {
    std::vector<std::string> options;
    bool messages;   /* "Got message #" lines */
    bool elements;   /* "(element-removed)" lines */
  } cases[] = {
    { { "-v" }, false, true },
    { { "-v", "messages" }, true, false },
    { { "-v", "messages+new-elements" }, true, true },
    { { "--verbosity=messages" }, true, false },
    { { "--verbosity", "none" }, false, false },
    { {}, false, false },
  };
  for (auto &c : cases) {
    auto args = c.options;
    // Options come first, then the launch line, as a user would type them.
    args.insert (args.end (), pipeline.begin (), pipeline.end ());
    auto r = run_ranvik (args);
    // A short label for failure output: the first one or two option words, or "(none)" for the
    // empty row.
    std::string name = c.options.empty () ? "(none)" : c.options[0] + " "
        + (c.options.size () > 1 ? c.options[1] : "");
    EXPECT_EQ (r.status, 0) << name << "\n" << describe (r);
    EXPECT_EQ (contains (r.out, "Got message #"), c.messages) << name << "\n" << describe (r);
    EXPECT_EQ (contains (r.out, "(element-removed)"), c.elements) << name << "\n" << describe (r);
  }

  /* A word that is no level, given to --verbosity, is refused by name
   * rather than taken away from the pipeline. */
  auto bad = run_ranvik ({ "--verbosity", "videotestsrc", "num-buffers=3", "!", "fakesink" });
  // Status 1 with the list of accepted levels; the missing "=======> Test" line shows the pipeline
  // never ran.
  EXPECT_EQ (bad.status, 1) << describe (bad);
  EXPECT_TRUE (contains (bad.err, "--verbosity takes none, position, messages, props-changes, "
      "new-elements or all, several joined with '+', not 'videotestsrc'")) << describe (bad);
  EXPECT_FALSE (contains (bad.out, "=======> Test")) << describe (bad);
}

TEST (Conventions, ColoursOnATerminalOnly)
{
  if (!have_script ())
    GTEST_SKIP () << "script(1) is not installed";
  // The commands are whole shell strings because script -c takes one string.
  std::string failing = quote (program ()) + " " + quote (FAILING);
  std::string passing = quote (program ()) + " " + quote ("videotestsrc num-buffers=3 ! fakesink");

  auto tty_fail = run_on_terminal (failing);
  EXPECT_TRUE (contains (tty_fail.out, RED_CRITICAL)) << describe (tty_fail);
  EXPECT_TRUE (contains (tty_fail.out, RED_FAILED)) << describe (tty_fail);
  auto tty_pass = run_on_terminal (passing);
  EXPECT_TRUE (contains (tty_pass.out, GREEN_PASSED)) << describe (tty_pass);

  /* NO_COLOR, a dumb terminal, output to a file, or no terminal: plain. */
  for (auto &env : std::vector<std::map<std::string, std::string>> {
           { { "NO_COLOR", "1" } }, { { "TERM", "dumb" } }, { { "RANVIK_FILE", "stderr" } } }) {
    // script is run directly, not through run_on_terminal, so TERM=dumb from @env is the TERM the
    // program sees.
    auto r = run_command ({ "script", "-qefc", failing, "/dev/null" }, env, 60);
    // The prefix "\033[1;3" is shared by both colour codes used above, so any coloured word would
    // be caught.
    EXPECT_FALSE (contains (r.out, "\033[1;3")) << env.begin ()->first << "\n" << describe (r);
    // Standard error is searched too because RANVIK_FILE=stderr sends the report there.
    EXPECT_TRUE (contains (r.out + r.err, "Test FAILED (Return value: 18)"))
        << env.begin ()->first << "\n" << describe (r);
  }
  /* The suite's summary: what passed in green, what failed in red. */
  std::string tests = temp_dir ();
  // Two test files, one that passes and one that fails, so the suite's summary shows exactly 1
  // passed and 1 failed.
  write_file (tests, "good.ranviktest", "meta, args = { \"videotestsrc num-buffers=3 ! fakesink\" }\n");
  write_file (tests, "bad.ranviktest", "meta, args = { \"" + FAILING + "\" }\n");
  std::string suite = quote (tool ("ranvik-suite-1.0")) + " -j 1 " + quote (tests);
  auto tty_suite = run_on_terminal (suite);
  // The summary's counts must come with colour codes and their exact column padding.
  EXPECT_TRUE (contains (tty_suite.out, "  \033[32mpassed          \033[0m      1")) << describe (tty_suite);
  EXPECT_TRUE (contains (tty_suite.out, "  \033[1;31mfailed          \033[0m      1")) << describe (tty_suite);
  // bash -c without script: no terminal, so the same summary must be plain.
  auto plain_suite = run_command ({ "bash", "-c", suite });
  EXPECT_TRUE (contains (plain_suite.out, "  passed                1\n")) << describe (plain_suite);
  EXPECT_FALSE (contains (plain_suite.out, "\033[")) << describe (plain_suite);

  // run_ranvik captures standard output through a pipe, so even the failing run prints no colour
  // codes.
  auto piped = run_ranvik ({ FAILING });
  EXPECT_FALSE (contains (piped.out, "\033[")) << describe (piped);
  EXPECT_TRUE (contains (piped.out, "Test FAILED (Return value: 18)")) << describe (piped);
}

TEST (Conventions, ClosedStandardOutputIsSilentAndKeepsTheStatus)
{
  // Each command with the status it must still exit with when its reader has gone.
  struct {
    std::string command;
    int status;
  } cases[] = {
    { quote (program ()) + " --print-issue-types", 0 },
    { quote (program ()) + " --inspect-action-type all", 0 },
    { quote (program ()) + " " + quote (FAILING), 18 },
  };
  for (auto &c : cases) {
    /* head has gone before most of the output is written. */
    auto r = run_command ({ "bash", "-c", c.command + " | (head -c 1 >/dev/null); "
        "exit ${PIPESTATUS[0]}" });
    EXPECT_EQ (r.status, c.status) << c.command << "\n" << describe (r);
    // No write error may be reported on standard error, whatever the closed pipe did to the
    // writes.
    EXPECT_FALSE (contains (r.err, "Could not write")) << c.command << "\n" << describe (r);
    EXPECT_FALSE (contains (r.err, "Broken pipe")) << c.command << "\n" << describe (r);
  }
}
