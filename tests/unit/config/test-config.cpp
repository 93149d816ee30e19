/* Configuration structures in-process: what RANVIK_CONFIG yields, in which
 * order, and how requests are counted. Configuration is collected once per
 * process, so main() sets RANVIK_CONFIG once for every test here; each test
 * looks at structures of its own name. */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>
#include <vector>

#include "ranvik.h"
#include "ranvik-test.h"

namespace {

// Paths that main() writes before any test runs; the tests compare them with the `__filename__`
// field and with the expansion of `$(CONFIG_PATH)`.
std::string first_file, second_file;

// Returns the structure names in list order. It only reads the list and leaves freeing it to the
// caller.
std::vector<std::string>
names (GList *structures)
{
  std::vector<std::string> res;
  for (GList *l = structures; l; l = l->next)
    res.push_back (gst_structure_get_name (static_cast<GstStructure *> (l->data)));
  return res;
}

int
usages (const GstStructure *structure)
{
  // Starts at -1 so that a structure with no `__n_usages__` int field reads as -1.
  // NullRequestCountsNothing depends on that value.
  gint n = -1;
  gst_structure_get_int (structure, "__n_usages__", &n);
  return n;
}

/* The first structure named @name, without counting a use. */
GstStructure *
find (const char *name)
{
  // Asks with a null name, which NullRequestCountsNothing shows adds no use. Only the list nodes
  // are freed; the returned structure is still read after this function returns.
  GList *all = ranvik_get_config (nullptr);
  GstStructure *res = nullptr;
  // The `!res` condition stops the loop at the first match, so a later structure with the same
  // name is never returned.
  for (GList *l = all; l && !res; l = l->next)
    if (gst_structure_has_name (static_cast<GstStructure *> (l->data), name))
      res = static_cast<GstStructure *> (l->data);
  g_list_free (all);
  return res;
}

} // namespace

TEST (Config, InlineCoreStructureSetsFailOnMissingPlugin)
{
  EXPECT_TRUE (ranvik_fail_on_missing_plugin ());
}

TEST (Config, EntriesKeepTheirOrderAndFilesKeepTheirs)
{
  GList *all = ranvik_get_config (nullptr);
  // RANVIK_CONFIG order with each file expanded in place. Empty entries are gone, and so are
  // `9lives` and `bad name`. first.conf's set-globals is gone, and so is second.conf's `vars`
  // line.
  std::vector<std::string> expected = {
    "from-first", "first-b", "core", "counted", "uses-var", "set-globals", "coreelements",
    "never-asked",
  };
  EXPECT_EQ (names (all), expected);
  g_list_free (all);
}

TEST (Config, NullRequestCountsNothing)
{
  GList *all = ranvik_get_config (nullptr);
  // A second null request made between the two reads must not count either.
  g_list_free (ranvik_get_config (nullptr));
  EXPECT_EQ (usages (find ("never-asked")), -1);
  EXPECT_FALSE (gst_structure_has_field (find ("never-asked"), "__n_usages__"));
  g_list_free (all);
}

TEST (Config, EveryRequestByNameCounts)
{
  // Each pass makes one request by name, and each must return exactly the one `counted` structure.
  for (int i = 0; i < 3; i++) {
    GList *counted = ranvik_get_config ("counted");
    ASSERT_EQ (g_list_length (counted), 1u);
    g_list_free (counted);
  }
  // Three named requests give a count of 3, one per request.
  EXPECT_EQ (usages (find ("counted")), 3);
}

TEST (Config, PluginRequestsCountOncePerPlugin)
{
  // A null plug-in asks for the core structures. Repeated calls must return the identical list
  // pointer, and the count stays at 1.
  GList *core = ranvik_plugin_get_config (nullptr);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ (ranvik_plugin_get_config (nullptr), core);
  ASSERT_EQ (g_list_length (core), 1u);
  EXPECT_EQ (usages (static_cast<GstStructure *> (core->data)), 1);

  // The registry lookup returns a reference, released after the checks. The `coreelements, y=2`
  // entry matches this plug-in by name.
  GstPlugin *plugin = gst_registry_find_plugin (gst_registry_get (), "coreelements");
  ASSERT_NE (plugin, nullptr);
  GList *config = ranvik_plugin_get_config (plugin);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ (ranvik_plugin_get_config (plugin), config);
  ASSERT_EQ (names (config), std::vector<std::string> { "coreelements" });
  EXPECT_EQ (usages (static_cast<GstStructure *> (config->data)), 1);
  gst_object_unref (plugin);

  /* A plug-in nobody configured gets nothing. */
  GstPlugin *other = gst_registry_find_plugin (gst_registry_get (), "staticelements");
  // The plug-in may not be registered at all, and then this check is skipped.
  if (other) {
    EXPECT_EQ (ranvik_plugin_get_config (other), nullptr);
    gst_object_unref (other);
  }
}

TEST (Config, SetVarsIsNoConfigurationAndFeedsTheFollowingStructures)
{
  // A structure with set-vars=true only defines variables and is not kept as configuration.
  EXPECT_EQ (find ("vars"), nullptr);
  GstStructure *uses = find ("uses-var");
  ASSERT_NE (uses, nullptr);
  // `myvar` comes from the `vars` line just above it in second.conf.
  EXPECT_STREQ (gst_structure_get_string (uses, "value"), "from-set-vars");
  /* The file-related variables name the configuration file. */
  EXPECT_STREQ (gst_structure_get_string (uses, "where"), second_file.c_str ());
}

TEST (Config, OnlyTheFirstEntryAppliesSetGlobals)
{
  /* first.conf's set-globals was applied (and is gone), second.conf's is
   * one more structure. */
  GstStructure *later = find ("set-globals");
  // second.conf's set-globals is not the first entry, so it stays as an ordinary structure with
  // its `ignored` field.
  ASSERT_NE (later, nullptr);
  EXPECT_TRUE (gst_structure_has_field (later, "ignored"));
  // `greeting` comes from first.conf's set-globals, which is the first entry.
  EXPECT_STREQ (gst_structure_get_string (find ("from-first"), "global"), "applied");
  EXPECT_STREQ (gst_structure_get_string (find ("first-b"), "global"), "applied");
}

TEST (Config, StructuresFromFilesCarryTheirLocation)
{
  GstStructure *from_first = find ("from-first");
  ASSERT_NE (from_first, nullptr);
  EXPECT_STREQ (gst_structure_get_string (from_first, "__filename__"), first_file.c_str ());
  gint lineno = 0;
  EXPECT_TRUE (gst_structure_get_int (from_first, "__lineno__", &lineno));
  // from-first is on the second line of first.conf, so the line number, counted from 1, is 2.
  EXPECT_EQ (lineno, 2);
}

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  // Runs before gst_init and before RANVIK_CONFIG is set.
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);

  std::string dir = ranvik_test::temp_dir ();
  // Both files must exist before RANVIK_CONFIG is read, because configuration is collected only
  // once.
  first_file = ranvik_test::write_file (dir, "first.conf",
      "set-globals, greeting=applied\n"
      "from-first, global=\"$(greeting)\"\n"
      "first-b, global=\"$(greeting)\"\n");
  second_file = ranvik_test::write_file (dir, "second.conf",
      "vars, set-vars=true, myvar=from-set-vars\n"
      "uses-var, value=\"$(myvar)\", where=\"$(CONFIG_PATH)\"\n"
      "set-globals, ignored=true\n");

  /* Only the first entry may set globals. */
  std::string config = ";" + first_file + ";core, fail-on-missing-plugin=true;counted, x=1;;"
      + "9lives, x=1;" + second_file + ";bad name, x=1;coreelements, y=2;never-asked, z=3";
  // Set before RUN_ALL_TESTS, so the first collection, whichever test makes it, sees this value.
  // The leading `;` and the `;;` make empty entries.
  g_setenv ("RANVIK_CONFIG", config.c_str (), TRUE);

  return RUN_ALL_TESTS ();
}
