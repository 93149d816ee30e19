/* The installed tree is complete and self-contained: `meson install
 * --destdir` into a temporary folder, then a small C program is built with
 * nothing but the installed headers and ranvik-1.0.pc (its prefix moved to
 * that folder) and run against the installed library.
 *
 * The build tree comes from the environment that meson test sets:
 * RANVIK_TEST_MESON, RANVIK_TEST_BUILDROOT, RANVIK_TEST_PREFIX,
 * RANVIK_TEST_LIBDIR, RANVIK_TEST_INCLUDEDIR, RANVIK_TEST_CC (the C
 * compiler command, words separated by spaces), RANVIK_TEST_CFLAGS (extra
 * flags, e.g. the sanitizers of this build), RANVIK_TEST_INSTALLED (files
 * that must be installed, relative to the prefix, separated by ':'). */
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

std::string
env (const char *name)
{
  const char *v = g_getenv (name);
  return v ? v : "";
}

std::vector<std::string>
words (const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in (text);
  for (std::string w; in >> w;)
    out.push_back (w);
  return out;
}

std::string
read_file (const std::string &path)
{
  std::ifstream in (path);
  std::stringstream s;
  s << in.rdbuf ();
  return s.str ();
}

class InstalledTree : public testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dest_ = temp_dir ();
    install_ = run_command ({ env ("RANVIK_TEST_MESON"), "install", "-C",
        env ("RANVIK_TEST_BUILDROOT"), "--no-rebuild", "--quiet", "--destdir", dest_ }, {}, 120);
    root_ = dest_ + env ("RANVIK_TEST_PREFIX");
  }

  void SetUp () override
  {
    ASSERT_EQ (install_.status, 0) << "meson install failed:\n" << install_.out << install_.err;
  }

  static inline std::string dest_;
  static inline std::string root_;
  static inline RunResult install_;
};

TEST_F (InstalledTree, HasTheLibraryProgramHeadersAndPages)
{
  for (auto &file : words (std::regex_replace (env ("RANVIK_TEST_INSTALLED"), std::regex (":"), " ")))
    EXPECT_TRUE (g_file_test ((root_ + "/" + file).c_str (), G_FILE_TEST_EXISTS))
        << file << " is not installed under " << root_;
}

TEST_F (InstalledTree, SmallCProgramBuildsAndRunsAgainstIt)
{
  std::string libdir = root_ + "/" + env ("RANVIK_TEST_LIBDIR");
  std::string pc = read_file (libdir + "/pkgconfig/ranvik-1.0.pc");
  std::string prefix_line = "prefix=" + env ("RANVIK_TEST_PREFIX") + "\n";
  ASSERT_EQ (pc.rfind (prefix_line, 0), 0u) << "ranvik-1.0.pc does not start with "
                                            << prefix_line << pc;

  /* The same file with its prefix moved into the destination folder:
   * every other path in it is written from ${prefix}. */
  std::string work = temp_dir ();
  write_file (work, "ranvik-1.0.pc", "prefix=" + root_ + "\n" + pc.substr (prefix_line.size ()));
  std::map<std::string, std::string> pc_env = { { "PKG_CONFIG_PATH", work } };
  auto flags = run_command ({ "pkg-config", "--cflags", "--libs", "ranvik-1.0" }, pc_env);
  ASSERT_EQ (flags.status, 0) << flags.err;
  EXPECT_TRUE (contains (flags.out, "-I" + root_ + "/" + env ("RANVIK_TEST_INCLUDEDIR") + "/ranvik-1.0"))
      << flags.out;
  EXPECT_TRUE (contains (flags.out, "-L" + libdir)) << flags.out;

  std::vector<std::string> cc = words (env ("RANVIK_TEST_CC"));
  ASSERT_FALSE (cc.empty ());
  for (auto &w : std::vector<std::string> { srcdir () + "/install/tiny.c", "-o", work + "/tiny",
           "-std=c11", "-Wall", "-Werror" })
    cc.push_back (w);
  for (auto &w : words (env ("RANVIK_TEST_CFLAGS") + " " + flags.out))
    cc.push_back (w);
  auto build = run_command (cc, {}, 120);
  ASSERT_EQ (build.status, 0) << "the program does not build against the installed tree:\n"
                              << build.out << build.err;

  auto run = run_command ({ work + "/tiny" },
      { { "LD_LIBRARY_PATH", libdir }, { "GST_REGISTRY_FORK", "no" } });
  ASSERT_EQ (run.status, 0) << run.out << run.err;
  EXPECT_TRUE (contains (run.out, "library: " + libdir + "/libranvik-1.0.so")) << run.out;
  EXPECT_TRUE (contains (run.out, "monitor: RanvikPipelineMonitor\n")) << run.out;
  EXPECT_TRUE (contains (run.out, "ended: eos\n")) << run.out;
  EXPECT_TRUE (contains (run.out, "reports: 0\n")) << run.out;
  EXPECT_TRUE (contains (run.out, "level type: RanvikReportLevel\n")) << run.out;
  EXPECT_TRUE (contains (run.out, "verdict: 0\n")) << run.out;
}

TEST_F (InstalledTree, TracerPluginWatchesAnApplication)
{
  std::string libdir = root_ + "/" + env ("RANVIK_TEST_LIBDIR");
  std::map<std::string, std::string> run_env = {
    { "GST_PLUGIN_PATH", libdir + "/gstreamer-1.0" },
    { "LD_LIBRARY_PATH", libdir },
    { "GST_TRACERS", "ranvik" },
    { "GST_REGISTRY_FORK", "no" },
  };
  if (!env ("RANVIK_TEST_PRELOAD").empty ()) {
    run_env["LD_PRELOAD"] = env ("RANVIK_TEST_PRELOAD");
    run_env["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  auto run = run_command ({ "gst-launch-1.0", "fakesrc", "num-buffers=3", "!", "fakesink" },
      run_env);
  ASSERT_EQ (run.status, 0) << run.out << run.err;
  /* The installed tracer, with the installed library, watched the run. */
  EXPECT_TRUE (contains (run.err, "Issues found: 0\n")) << run.err;
}

/* The programs start from the installed tree with nothing on the loader's
 * path: their run path leads to the library beside them, and they use
 * that one, not the build tree's. */
TEST_F (InstalledTree, ProgramsRunWithoutLibraryPath)
{
  std::string bindir = root_ + "/" + env ("RANVIK_TEST_BINDIR");
  std::string libdir = root_ + "/" + env ("RANVIK_TEST_LIBDIR");
  std::map<std::string, std::string> no_path = { { "GST_REGISTRY_FORK", "no" } };
  for (auto name : { "ranvik-1.0", "ranvik-describe-1.0", "ranvik-suite-1.0" }) {
    std::string program = bindir + "/" + name;
    auto r = run_command ({ "env", "-u", "LD_LIBRARY_PATH", program, "--version" }, no_path);
    EXPECT_EQ (r.status, 0) << program << "\n" << r.out << r.err;
    EXPECT_TRUE (contains (r.out, std::string (name) + " version ")) << r.out << r.err;
    EXPECT_FALSE (contains (r.err, "error while loading shared libraries")) << r.err;
  }
  auto ldd = run_command ({ "env", "-u", "LD_LIBRARY_PATH", "ldd", bindir + "/ranvik-1.0" });
  std::smatch found;
  ASSERT_TRUE (std::regex_search (ldd.out, found, std::regex (R"(libranvik-1\.0\.so\.0 => (\S+))")))
      << ldd.out;
  g_autofree gchar *loaded = g_canonicalize_filename (found[1].str ().c_str (), nullptr);
  g_autofree gchar *installed = g_canonicalize_filename ((libdir + "/libranvik-1.0.so.0").c_str (),
      nullptr);
  EXPECT_STREQ (loaded, installed) << ldd.out;

  auto run = run_command ({ "env", "-u", "LD_LIBRARY_PATH", bindir + "/ranvik-1.0",
      "videotestsrc num-buffers=5 ! fakesink" }, no_path);
  EXPECT_EQ (run.status, 0) << run.out << run.err;
  EXPECT_TRUE (contains (run.out, "=======> Test PASSED")) << run.out;

  /* The suite runner finds the installed ranvik-1.0 beside it. */
  std::string tests = temp_dir ();
  write_file (tests, "a.ranviktest", "meta, args = { \"videotestsrc num-buffers=3 ! fakesink\" }\n");
  auto suite = run_command ({ "env", "-u", "LD_LIBRARY_PATH", bindir + "/ranvik-suite-1.0",
      "-j", "1", tests }, no_path, 120);
  EXPECT_EQ (suite.status, 0) << suite.out << suite.err;
}

/* The installed completion script, loaded as bash-completion loads it,
 * completes options, scenario names and action types. */
TEST_F (InstalledTree, BashCompletesOptionsScenariosAndActionTypes)
{
  std::string script = root_ + "/" + env ("RANVIK_TEST_COMPLETIONSDIR") + "/ranvik-1.0";
  ASSERT_TRUE (g_file_test (script.c_str (), G_FILE_TEST_EXISTS)) << script;
  std::string bindir = root_ + "/" + env ("RANVIK_TEST_BINDIR");
  std::string scenarios = temp_dir ();
  write_file (scenarios, "my_own_pause.scenario", "meta, handles-states=true\npause, duration=0.1\nplay\n");

  /* complete_as WORDS...: what completing the last word offers. */
  std::string prelude = "source '" + script + "'\n"
      "complete_as () { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=();\n"
      "  _ranvik_complete \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\";\n"
      "  printf '%s\\n' \"${COMPREPLY[@]}\"; }\n";
  std::string ranvik = bindir + "/ranvik-1.0";
  struct {
    std::string words;
    std::vector<std::string> offered;
    std::vector<std::string> not_offered;
  } cases[] = {
    { "'" + ranvik + "' --set-sc", { "--set-scenario=" }, { "--set-configs=" } },
    { "'" + ranvik + "' --ver", { "--verbosity=", "--version" }, {} },
    { "'" + ranvik + "' --gst-debug-l", { "--gst-debug-level=" }, {} },
    { "'" + ranvik + "' --set-scenario my_", { "my_own_pause" }, {} },
    { "'" + ranvik + "' -t se", { "seek", "set-property" }, { "--set-scenario=" } },
    { "'" + ranvik + "' -v m", { "messages" }, {} },
    { "'" + bindir + "/ranvik-describe-1.0' --fr", { "--frames" }, {} },
    { "'" + bindir + "/ranvik-suite-1.0' --sh", { "--shard=" }, {} },
  };
  for (auto &c : cases) {
    auto r = run_command ({ "env", "-u", "LD_LIBRARY_PATH", "bash", "-c",
        prelude + "complete -p ranvik-1.0 ranvik-describe-1.0 ranvik-suite-1.0 >&2\n"
        "complete_as " + c.words }, { { "RANVIK_SCENARIOS_PATH", scenarios },
        { "GST_REGISTRY_FORK", "no" } });
    EXPECT_EQ (r.status, 0) << c.words << "\n" << r.out << r.err;
    for (auto name : { "ranvik-1.0", "ranvik-describe-1.0", "ranvik-suite-1.0" })
      EXPECT_TRUE (contains (r.err, std::string ("complete -F _ranvik_complete ") + name + "\n"))
          << r.err;
    for (auto &word : c.offered)
      EXPECT_TRUE (contains ("\n" + r.out, "\n" + word + "\n")) << c.words << " does not offer "
          << word << ":\n" << r.out;
    for (auto &word : c.not_offered)
      EXPECT_FALSE (contains ("\n" + r.out, "\n" + word + "\n")) << c.words << " offers "
          << word << ":\n" << r.out;
  }
}

} // namespace
