/* Test files in-process: what loading a .ranviktest file hands to the rest
 * of the library (meta and its variables, expected issues, configuration,
 * the test's own actions, feature ranks).
 *
 * A process loads one test file and collects configuration once, so every
 * test loads its file in a child process (a fork) and reports back through
 * its exit status and standard error. */
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ranvik.h"
#include "ranvik-private.h"
#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// 256 - 18 = 238, the exit status that ASecondFileIsRefused expects from the bail-out.
constexpr int BAIL_OUT_STATUS = 256 - 18;

/* Runs @body in the forked child: "" means success, anything else is the
 * failure, printed on standard error. */
[[noreturn]] void
child (const std::function<std::string ()> &body)
{
  // An empty string means success. Any other value is printed so that it shows up in the
  // death-test failure report.
  std::string failure = body ();
  if (!failure.empty ())
    fprintf (stderr, "%s\n", failure.c_str ());
  // _exit does not flush stdio buffers, so stderr is flushed first.
  fflush (stderr);
  _exit (failure.empty () ? 0 : 1);
}

// The child must exit with 0. The empty regex accepts any stderr output.
#define IN_CHILD(body) EXPECT_EXIT (child (body), ::testing::ExitedWithCode (0), "")

std::string
field (GstStructure *s, const char *name)
{
  const GValue *value = gst_structure_get_value (s, name);
  if (!value)
    return "<none>";
  if (G_VALUE_HOLDS_STRING (value))
    return g_value_get_string (value);
  g_autofree gchar *text = gst_value_serialize (value);
  return text ? text : "<?>";
}

std::string
expect_eq (const std::string &what, const std::string &got, const std::string &wanted)
{
  // Returns "" when the two values match, and otherwise a readable failure message.
  return got == wanted ? "" : what + ": got '" + got + "', wanted '" + wanted + "'";
}

std::string
first_arg (GstStructure *meta)
{
  g_auto (GStrv) args = ranvik_utils_get_strv (meta, "args");
  return args && args[0] ? args[0] : "<none>";
}

} // namespace

TEST (TestFile, MetaIsResolvedWithGlobalsAndFileVariables)
{
  std::string dir = temp_dir ();
  // The file name gives a test_name of `my.test`, and `$(pattern)` comes from the file's own
  // set-globals line.
  std::string file = write_file (dir, "my.test.ranviktest",
      "set-globals, pattern=ball\n"
      "meta,\n"
      "  args={\"videotestsrc pattern=$(pattern) ! $(videosink) name=$(test_name)\"},\n"
      "  where=\"$(test_dir)\"\n");

  IN_CHILD ([&] {
    // FALSE does not ask for fake sinks, so the test expects `$(videosink)` to become
    // autovideosink.
    GstStructure *meta = ranvik_setup_test_file (file.c_str (), FALSE);
    if (!meta || !gst_structure_has_name (meta, "meta"))
      return std::string ("no meta");
    std::string r = expect_eq ("args", first_arg (meta),
        "videotestsrc pattern=ball ! autovideosink name=my.test");
    if (r.empty ())
      r = expect_eq ("test_dir", field (meta, "where"), dir);
    return r;
  });
}

TEST (TestFile, FakeSinksWhenAsked)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "sinks.ranviktest",
      "meta, args={\"$(videosink)\", \"$(audiosink)\"}\n");

  IN_CHILD ([&] {
    // TRUE asks for fake sinks, for video and for audio.
    GstStructure *meta = ranvik_setup_test_file (file.c_str (), TRUE);
    g_auto (GStrv) args = ranvik_utils_get_strv (meta, "args");
    std::string r = expect_eq ("videosink", args[0], "fakevideosink sync=false");
    return r.empty () ? expect_eq ("audiosink", args[1], "fakesink") : r;
  });
}

TEST (TestFile, RelativeNameIsMadeAbsolute)
{
  std::string dir = temp_dir ();
  write_file (dir, "relative.ranviktest", "meta, args={\"fakesrc ! fakesink\"}\n");

  IN_CHILD ([&] {
    // Changes directory only in the forked child, so the parent's working directory is unaffected.
    if (chdir (dir.c_str ()) != 0)
      return std::string ("chdir failed");
    ranvik_setup_test_file ("./relative.ranviktest", FALSE);
    GList *actions = nullptr;
    const gchar *scenario = nullptr;
    gchar *name = nullptr;
    if (!ranvik_get_test_file_scenario (&actions, &scenario, &name))
      return std::string ("no scenario");
    // The relative `./relative.ranviktest` is expected back as an absolute path with the `./`
    // dropped.
    std::string r = expect_eq ("file name", name, dir + "/relative.ranviktest");
    // The caller owns both the name and the action structures.
    g_free (name);
    g_list_free_full (actions, (GDestroyNotify) gst_structure_free);
    return r;
  });
}

TEST (TestFile, ExpectedIssuesAreFreshCopiesLocatedAtMeta)
{
  std::string dir = temp_dir ();
  std::string strings = write_file (dir, "strings.ranviktest",
      "set-globals, x=1\n"
      "meta, args={\"fakesrc ! fakesink\"},\n"
      "  expected-issues={\n"
      "    \"expected-issue, issue-id=runtime::error-on-bus, sometimes=true\",\n"
      "    \"expected-issue, summary=\\\"We got a WARNING message on the bus\\\"\",\n"
      "  }\n");
  std::string structures = write_file (dir, "structures.ranviktest",
      "meta, args={\"fakesrc ! fakesink\"},\n"
      "  expected-issues={ [expected-issue, issue-id=runtime::error-on-bus, level=critical],\n"
      "                    [expected-issue, summary=\"s\"] }\n");

  for (auto &[file, line] : { std::pair { strings, 2 }, std::pair { structures, 1 } }) {
    IN_CHILD ([&] {
      ranvik_setup_test_file (file.c_str (), FALSE);
      GList *first = ranvik_get_test_file_expected_issues ();
      // Asked twice, it must return distinct structures. Both lists are freed in full.
      GList *second = ranvik_get_test_file_expected_issues ();
      std::string r;
      if (g_list_length (first) != 2 || g_list_length (second) != 2)
        r = "expected two issues";
      else if (first->data == second->data)
        r = "the same structure was handed out twice";
      for (GList *l = first; l && r.empty (); l = l->next) {
        auto *issue = static_cast<GstStructure *> (l->data);
        r = expect_eq ("name", gst_structure_get_name (issue), "expected-issue");
        if (r.empty ())
          r = expect_eq ("__filename__", field (issue, "__filename__"), file);
        if (r.empty ())
          r = expect_eq ("__lineno__", field (issue, "__lineno__"), std::to_string (line));
      }
      g_list_free_full (first, (GDestroyNotify) gst_structure_free);
      g_list_free_full (second, (GDestroyNotify) gst_structure_free);
      return r;
    });
  }
}

TEST (TestFile, ConfigsComeFirstAndPointAtMeta)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "configs.ranviktest",
      "meta,\n"
      "  args={\"fakesrc ! fakesink\"},\n"
      "  configs={\"core, from=testfile\", \"other, n=1\"}\n");

  IN_CHILD ([&] {
    // Set in the child before the file is loaded. The test expects the file's `core` to come
    // before this one.
    g_setenv ("RANVIK_CONFIG", "core, from=environment", TRUE);
    ranvik_setup_test_file (file.c_str (), FALSE);
    GList *all = ranvik_get_config ("core");
    std::string r;
    if (g_list_length (all) != 2)
      r = "expected two core structures";
    else
      r = expect_eq ("first", field (static_cast<GstStructure *> (all->data), "from"), "testfile");
    if (r.empty ())
      r = expect_eq ("location", field (static_cast<GstStructure *> (all->data), "__filename__"), file);
    if (r.empty ())
      r = expect_eq ("second", field (static_cast<GstStructure *> (all->next->data), "from"),
          "environment");
    // Only the list is freed here; the structures are not freed, unlike the expected issues above.
    g_list_free (all);
    return r;
  });
}

TEST (TestFile, OwnActionsWithoutSetGlobalsAndConfigs)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "actions.ranviktest",
      "set-globals, x=1\n"
      "meta, args={\"fakesrc ! fakesink\"}, configs={\"core, a=1\"}, handles-states=true\n"
      "pause\n"
      "play\n");

  IN_CHILD ([&] {
    ranvik_setup_test_file (file.c_str (), FALSE);
    GList *actions = nullptr;
    const gchar *scenario = nullptr;
    gchar *name = nullptr;
    if (!ranvik_get_test_file_scenario (&actions, &scenario, &name))
      return std::string ("no scenario");
    std::vector<std::string> names;
    for (GList *l = actions; l; l = l->next)
      names.push_back (gst_structure_get_name (static_cast<GstStructure *> (l->data)));
    std::string r;
    if (names != std::vector<std::string> { "meta", "pause", "play" })
      r = "wrong actions";
    else if (gst_structure_has_field (static_cast<GstStructure *> (actions->data), "configs"))
      r = "configs left in meta";
    else if (!gst_structure_has_field (static_cast<GstStructure *> (actions->data), "handles-states"))
      r = "description keys lost";
    else if (scenario)
      r = "a scenario name was given";
    else if (ranvik_get_test_file_scenario (&actions, &scenario, &name))
      r = "the actions were handed out twice";
    g_free (name);
    return r;
  });
}

TEST (TestFile, NamedScenarioReplacesTheOwnActions)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "named.ranviktest",
      "meta, args={\"fakesrc ! fakesink\"}, scenario=seek_forward\n"
      "play\n");

  IN_CHILD ([&] {
    ranvik_setup_test_file (file.c_str (), FALSE);
    GList *actions = nullptr;
    const gchar *scenario = nullptr;
    gchar *name = nullptr;
    if (!ranvik_get_test_file_scenario (&actions, &scenario, &name))
      return std::string ("no scenario");
    std::string r = expect_eq ("scenario", scenario ? scenario : "<none>", "seek_forward");
    if (r.empty () && (actions || name))
      r = "actions handed out as well";
    return r;
  });
}

TEST (TestFile, WithoutTestFileThereIsNothing)
{
  // The child was forked from a process with no file loaded, so both requests must come back
  // empty.
  IN_CHILD ([&] {
    GList *actions = nullptr;
    const gchar *scenario = nullptr;
    gchar *name = nullptr;
    if (ranvik_get_test_file_scenario (&actions, &scenario, &name))
      return std::string ("a scenario without test file");
    if (ranvik_get_test_file_expected_issues ())
      return std::string ("expected issues without test file");
    return std::string ();
  });
}

TEST (TestFile, FeatureRanksAreSetBeforeAnythingRuns)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "ranks.ranviktest",
      "meta, args={\"fakesrc ! fakesink\"},\n"
      "  features-rank={ [mandatory, fakesink=300, identity=(uint)7], [optional, nosuch=1] }\n");

  IN_CHILD ([&] {
    ranvik_setup_test_file (file.c_str (), FALSE);
    std::string r;
    for (auto &[name, rank] : { std::pair { "fakesink", 300 }, std::pair { "identity", 7 } }) {
      GstPluginFeature *feature = gst_registry_lookup_feature (gst_registry_get (), name);
      if (!feature)
        return std::string ("no feature ") + name;
      if (r.empty ())
        r = expect_eq (name, std::to_string (gst_plugin_feature_get_rank (feature)),
            std::to_string (rank));
      gst_object_unref (feature);
    }
    return r;
  });
}

TEST (TestFile, IncludesAreSearchedNextToTheFileAndInTheConfigPath)
{
  std::string dir = temp_dir ();
  std::string shared = temp_dir ();
  // globals.meta lives only in the separate directory, so it can be found only through
  // RANVIK_TEST_CONFIG_PATH.
  write_file (shared, "globals.meta", "set-globals, from_path=included\n");
  // local.meta sits next to the test file and uses `from_path`, which is defined by the include
  // before it.
  write_file (dir, "local.meta", "meta, args={\"$(from_path)\"}\n");
  std::string file = write_file (dir, "include.ranviktest",
      "include, location=globals.meta\n"
      "include, location=local.meta\n");

  IN_CHILD ([&] {
    // Set in the child before the file is loaded.
    g_setenv ("RANVIK_TEST_CONFIG_PATH", shared.c_str (), TRUE);
    GstStructure *meta = ranvik_setup_test_file (file.c_str (), FALSE);
    return expect_eq ("args", first_arg (meta), "included");
  });
}

TEST (TestFile, ASecondFileIsRefused)
{
  std::string dir = temp_dir ();
  std::string file = write_file (dir, "once.ranviktest", "meta, args={\"fakesrc ! fakesink\"}\n");

  // The second load must bail out with BAIL_OUT_STATUS and this stderr message. Reaching _exit (0)
  // means it did not, and the test fails.
  EXPECT_EXIT ({
    ranvik_setup_test_file (file.c_str (), FALSE);
    ranvik_setup_test_file (file.c_str (), FALSE);
    _exit (0);
  }, ::testing::ExitedWithCode (BAIL_OUT_STATUS), "Bail out! A testfile was already loaded: " + file);
}

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  /* Each test forks once and the child must start from this process's
   * state: no test file loaded, no configuration collected. */
  GTEST_FLAG_SET (death_test_style, "fast");
  // Runs before gst_init, in the parent, so every forked child inherits this state.
  clean_environment ();
  gst_init (&argc, &argv);
  // Set once before any test forks, so every child inherits the program name.
  g_set_prgname ("ranvik-1.0");

  return RUN_ALL_TESTS ();
}
