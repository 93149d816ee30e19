/* The library's start-up and shutdown as seen by the program and by an
 * embedding process: plug-in directories, idempotent initialisation, the
 * numeric locale, the help texts and the exported enum and flags types. */
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <clocale>

#include "ranvik.h"
#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

std::string
describe (const RunResult &r)
{
  return "status " + std::to_string (r.status) + (r.signaled ? " (signaled)" : "")
      + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

/* A fresh directory holding a copy of @plugin. */
std::string
plugin_dir (const char *plugin)
{
  std::string dir = temp_dir ();
  gchar *contents = nullptr;
  gsize len = 0;
  g_autofree gchar *base = g_path_get_basename (plugin);
  EXPECT_TRUE (g_file_get_contents (plugin, &contents, &len, nullptr)) << plugin;
  write_file (dir, base, std::string (contents ? contents : "", len));
  g_free (contents);
  return dir;
}

const std::string PIPELINE = "videotestsrc num-buffers=1 ! fakesink";

} // namespace

TEST (LibraryPlugins, PluginPathNamesEveryDirectoryToScanAndNothingElse)
{
  std::string a = plugin_dir (RANVIK_TEST_PLUGIN_A);
  std::string b = plugin_dir (RANVIK_TEST_PLUGIN_B);
  std::string home = temp_dir ();
  g_mkdir_with_parents ((home + "/gstreamer-1.0").c_str (), 0755);
  g_rename (plugin_dir (RANVIK_TEST_PLUGIN_C).c_str (), (home + "/gstreamer-1.0/plugins").c_str ());

  auto r = run_ranvik ({ PIPELINE },
      { { "RANVIK_PLUGIN_PATH", a + ";" + b }, { "XDG_DATA_HOME", home } });

  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "ranvik test plug-in ranviktesta loaded\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "ranvik test plug-in ranviktestb loaded\n")) << describe (r);
  EXPECT_FALSE (contains (r.out, "ranviktestc")) << describe (r);
  /* Plug-ins are loaded by the library's initialisation, before the run. */
  EXPECT_LT (r.out.find ("ranviktestb loaded"), r.out.find ("**-> Pipeline:")) << describe (r);
}

TEST (LibraryPlugins, WithoutPluginPathTheUserPluginDirectoryIsScanned)
{
  std::string home = temp_dir ();
  g_mkdir_with_parents ((home + "/gstreamer-1.0").c_str (), 0755);
  g_rename (plugin_dir (RANVIK_TEST_PLUGIN_C).c_str (), (home + "/gstreamer-1.0/plugins").c_str ());

  auto r = run_ranvik ({ PIPELINE }, { { "XDG_DATA_HOME", home } });

  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "ranvik test plug-in ranviktestc loaded\n")) << describe (r);
}

TEST (LibraryPlugins, ScannedDirectoriesAreLogged)
{
  std::string a = temp_dir ();
  auto with_path = run_ranvik ({ PIPELINE },
      { { "RANVIK_PLUGIN_PATH", a }, { "GST_DEBUG", "ranvik:5" } });
  EXPECT_TRUE (contains (with_path.err, "RANVIK_PLUGIN_PATH set to " + a)) << describe (with_path);

  std::string home = temp_dir ();
  auto without = run_ranvik ({ PIPELINE },
      { { "GST_DEBUG", "ranvik:5" }, { "XDG_DATA_HOME", home } });
  EXPECT_TRUE (contains (without.err, "RANVIK_PLUGIN_PATH not set")) << describe (without);
  EXPECT_TRUE (contains (without.err, "scanning home plugins " + home + "/gstreamer-1.0/plugins"))
      << describe (without);
  EXPECT_TRUE (contains (without.err, "scanning DLL dir ")) << describe (without);
}

class LibraryInit : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    clean_environment ();
    setlocale (LC_ALL, "");
    gst_init (nullptr, nullptr);
  }
};

TEST_F (LibraryInit, InitIsIdempotentAndDeinitUndoesIt)
{
  ranvik_init ();
  ASSERT_TRUE (ranvik_is_initialized ());

  RanvikIssue *issue = ranvik_issue_from_id (RANVIK_ISSUE_ID ("buffer::after-eos"));
  ASSERT_NE (issue, nullptr);
  ranvik_init ();
  EXPECT_EQ (ranvik_issue_from_id (RANVIK_ISSUE_ID ("buffer::after-eos")), issue)
      << "a second ranvik_init registered the catalogue again";

  /* The first runner made by initialisation is the one handed out. */
  RanvikRunner *runner = ranvik_runner_new ();
  ASSERT_NE (runner, nullptr);
  gst_object_unref (runner);

  ranvik_deinit ();
  EXPECT_FALSE (ranvik_is_initialized ());
}

TEST_F (LibraryInit, NumbersUseADecimalPointWhateverTheLocale)
{
  /* The test runs under a UTF-8 user locale. */
  ranvik_init ();
  EXPECT_STREQ (setlocale (LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ (localeconv ()->decimal_point, ".");

  GstStructure *s = gst_structure_from_string ("x, v=(double)0.5", nullptr);
  ASSERT_NE (s, nullptr);
  gdouble v = 0;
  EXPECT_TRUE (gst_structure_get_double (s, "v", &v));
  EXPECT_EQ (v, 0.5);
  gst_structure_free (s);
  ranvik_deinit ();
}

TEST_F (LibraryInit, HelpTextsOfTheMetaFieldsAreEmbedded)
{
  for (auto path : { "/ranvik/doc/meta-configs.md", "/ranvik/doc/meta-expected-issues.md",
           "/ranvik/doc/meta-features-rank.md", "/ranvik/doc/meta-overrides.md" }) {
    GBytes *bytes = g_resource_lookup_data (ranvik_get_resource (), path,
        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE (bytes, nullptr) << path;
    gsize size = 0;
    std::string text (static_cast<const char *> (g_bytes_get_data (bytes, &size)), size);
    g_bytes_unref (bytes);
    EXPECT_GT (size, 200u) << path;
    EXPECT_TRUE (g_utf8_validate (text.data (), text.size (), nullptr)) << path;
    EXPECT_TRUE (contains (text, "```")) << path << " has no example";
  }
}

struct EnumValue {
  const char *type;
  guint value;
  const char *nick;
};

TEST_F (LibraryInit, ExportedEnumAndFlagsTypes)
{
  const EnumValue values[] = {
    { "RanvikVerbosityFlags", 0, "none" },
    { "RanvikVerbosityFlags", 2, "position" },
    { "RanvikVerbosityFlags", 4, "messages" },
    { "RanvikVerbosityFlags", 8, "props-changes" },
    { "RanvikVerbosityFlags", 16, "new-elements" },
    { "RanvikVerbosityFlags", 30, "all" },
    { "RanvikStructureResolveVariablesFlags", 0, "all" },
    { "RanvikStructureResolveVariablesFlags", 1, "local-only" },
    { "RanvikStructureResolveVariablesFlags", 2, "no-failure" },
    { "RanvikObjectSetPropertyFlags", 1, "optional" },
    { "RanvikObjectSetPropertyFlags", 2, "no-value-check" },
    { "RanvikActionReturn", 0, "error" },
    { "RanvikActionReturn", 1, "ok" },
    { "RanvikActionReturn", 3, "non-blocking" },
    { "RanvikActionReturn", 4, "error-reported" },
    { "RanvikActionReturn", 7, "done" },
    { "RanvikActionTypeFlags", 0, "none" },
    { "RanvikActionTypeFlags", 2, "config" },
    { "RanvikActionTypeFlags", 16, "can-execute-on-addition" },
    { "RanvikActionTypeFlags", 256, "doesnt-need-pipeline" },
    { "RanvikActionTypeFlags", 1024, "check" },
    { "RanvikMediaDescriptorWriterFlags", 1, "none" },
    { "RanvikMediaDescriptorWriterFlags", 8, "handle-glogs" },
  };
  /* Registered on first use; these calls are that use. */
  ranvik_verbosity_flags_get_type ();
  ranvik_structure_resolve_variables_flags_get_type ();
  ranvik_object_set_property_flags_get_type ();
  ranvik_action_return_get_type ();
  ranvik_action_type_flags_get_type ();
  ranvik_media_descriptor_writer_flags_get_type ();

  for (auto &v : values) {
    GType type = g_type_from_name (v.type);
    ASSERT_NE (type, G_TYPE_INVALID) << v.type;
    gpointer klass = g_type_class_ref (type);
    if (G_TYPE_IS_FLAGS (type)) {
      GFlagsValue *fv = g_flags_get_value_by_nick (G_FLAGS_CLASS (klass), v.nick);
      ASSERT_NE (fv, nullptr) << v.type << " has no " << v.nick;
      EXPECT_EQ (fv->value, v.value) << v.type << " " << v.nick;
    } else {
      GEnumValue *ev = g_enum_get_value_by_nick (G_ENUM_CLASS (klass), v.nick);
      ASSERT_NE (ev, nullptr) << v.type << " has no " << v.nick;
      EXPECT_EQ (guint (ev->value), v.value) << v.type << " " << v.nick;
    }
    g_type_class_unref (klass);
  }
}
