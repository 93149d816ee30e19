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


/* A fresh directory holding a copy of @plugin. */
std::string
plugin_dir (const char *plugin)
{
  // A temporary directory with only a copy of @plugin, so a scan of it can load nothing else.
  std::string dir = temp_dir ();
  gchar *contents = nullptr;
  gsize len = 0;
  g_autofree gchar *base = g_path_get_basename (plugin);
  EXPECT_TRUE (g_file_get_contents (plugin, &contents, &len, nullptr)) << plugin;
  // The length is passed so NUL bytes in the binary survive; a failed read writes an empty file
  // and the EXPECT above records the failure.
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

  // The two directories are joined with ';'; GST_DEBUG=ranvik:5 makes the library log on standard
  // error which directories it scans.
  auto r = run_ranvik ({ PIPELINE },
      { { "RANVIK_PLUGIN_PATH", a + ";" + b }, { "GST_DEBUG", "ranvik:5" } });

  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_TRUE (contains (r.out, "ranvik test plug-in ranviktesta loaded\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "ranvik test plug-in ranviktestb loaded\n")) << describe (r);
  /* Plug-ins are loaded by the library's initialisation, before the run. */
  EXPECT_LT (r.out.find ("ranviktestb loaded"), r.out.find ("**-> Pipeline:")) << describe (r);
  EXPECT_TRUE (contains (r.err, "RANVIK_PLUGIN_PATH set to " + a + ";" + b)) << describe (r);
  // With RANVIK_PLUGIN_PATH set, neither default directory may be scanned.
  EXPECT_FALSE (contains (r.err, "scanning home plugins")) << describe (r);
  EXPECT_FALSE (contains (r.err, "scanning DLL dir")) << describe (r);
}

TEST (LibraryPlugins, WithoutPluginPathTheDefaultDirectoriesAreScanned)
{
  /* The user directory is GStreamer's own user plug-in directory, which
   * GStreamer scans as well: only the library's log tells who scanned it. */
  std::string home = temp_dir ();
  // XDG_DATA_HOME points the user directory at an empty temporary one, so its expected path is
  // home + "/gstreamer-1.0/plugins".
  auto r = run_ranvik ({ PIPELINE }, { { "GST_DEBUG", "ranvik:5" }, { "XDG_DATA_HOME", home } });

  EXPECT_EQ (r.status, 0) << describe (r);
  auto not_set = r.err.find ("RANVIK_PLUGIN_PATH not set");
  auto home_scan = r.err.find ("scanning home plugins " + home + "/gstreamer-1.0/plugins");
  auto dll_scan = r.err.find ("scanning DLL dir ");
  // ASSERT stops the test here, so the order checks below never compare npos.
  ASSERT_NE (not_set, std::string::npos) << describe (r);
  ASSERT_NE (home_scan, std::string::npos) << describe (r);
  ASSERT_NE (dll_scan, std::string::npos) << describe (r);
  EXPECT_LT (home_scan, dll_scan) << "the user's directory is scanned first";
  // Only the part of the log from the DLL scan on is searched, so the path found is the one logged
  // with that scan.
  EXPECT_TRUE (contains (r.err.substr (dll_scan), "/gstreamer-1.0/ranvik")) << describe (r);
}

class LibraryInit : public ::testing::Test {
protected:
  // Runs once before the fixture's tests: clears the environment, takes the user's locale and
  // initialises GStreamer without arguments; each test calls ranvik_init itself and ends with
  // ranvik_deinit.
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

  // The issue's address is kept to check below that a second ranvik_init reuses the same
  // registered catalogue.
  RanvikIssue *issue = ranvik_issue_from_id (RANVIK_ISSUE_ID ("buffer::after-eos"));
  ASSERT_NE (issue, nullptr);
  ranvik_init ();
  EXPECT_EQ (ranvik_issue_from_id (RANVIK_ISSUE_ID ("buffer::after-eos")), issue)
      << "a second ranvik_init registered the catalogue again";

  /* The first runner made by initialisation is the one handed out. */
  RanvikRunner *runner = ranvik_runner_new ();
  ASSERT_NE (runner, nullptr);
  gst_object_unref (runner);

  // After ranvik_deinit the library reports itself uninitialised, so the next test's ranvik_init
  // starts afresh.
  ranvik_deinit ();
  EXPECT_FALSE (ranvik_is_initialized ());
}

TEST_F (LibraryInit, NumbersUseADecimalPointWhateverTheLocale)
{
  /* Start from the user's locale (the suite runs under C.UTF-8), as a
   * program that called setlocale (LC_ALL, "") would. */
  ASSERT_NE (setlocale (LC_NUMERIC, "C.UTF-8"), nullptr);
  ranvik_init ();
  // ranvik_init must switch LC_NUMERIC to "C", whose decimal point is '.'.
  EXPECT_STREQ (setlocale (LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ (localeconv ()->decimal_point, ".");

  // The double 0.5 must parse back as exactly 0.5, which relies on '.' being the decimal point.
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
    // g_resource_lookup_data gives null when @path is not in the embedded resource.
    GBytes *bytes = g_resource_lookup_data (ranvik_get_resource (), path,
        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE (bytes, nullptr) << path;
    gsize size = 0;
    const auto *data = static_cast<const char *> (g_bytes_get_data (bytes, &size));
    // The text is copied before g_bytes_unref because the data belongs to @bytes.
    std::string text (data, size);
    g_bytes_unref (bytes);
    // Each help text must be more than 200 bytes, valid UTF-8 and contain a fenced example.
    EXPECT_GT (size, 200u) << path;
    EXPECT_TRUE (g_utf8_validate (text.data (), text.size (), nullptr)) << path;
    EXPECT_TRUE (contains (text, "```")) << path << " has no example";
  }
}

// One expected row: a registered type's name, a value and the nick that must map to it.
struct EnumValue {
  const char *type;
  guint value;
  const char *nick;
};

TEST_F (LibraryInit, ExportedEnumAndFlagsTypes)
{
  // Flags values are powers of two and "all" is their sum: 2 + 4 + 8 + 16 = 30; RanvikActionReturn
  // is an enum, so its values need not be bits.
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
    // g_type_from_name finds a type only once it is registered, hence the get_type calls above.
    GType type = g_type_from_name (v.type);
    ASSERT_NE (type, G_TYPE_INVALID) << v.type;
    // A reference on the class is needed to read its table of values; it is dropped at the end of
    // each row.
    gpointer klass = g_type_class_ref (type);
    if (G_TYPE_IS_FLAGS (type)) {
      GFlagsValue *fv = g_flags_get_value_by_nick (G_FLAGS_CLASS (klass), v.nick);
      ASSERT_NE (fv, nullptr) << v.type << " has no " << v.nick;
      EXPECT_EQ (fv->value, v.value) << v.type << " " << v.nick;
    } else {
      GEnumValue *ev = g_enum_get_value_by_nick (G_ENUM_CLASS (klass), v.nick);
      ASSERT_NE (ev, nullptr) << v.type << " has no " << v.nick;
      // Enum values are signed, so they are cast to guint to compare with the table.
      EXPECT_EQ (guint (ev->value), v.value) << v.type << " " << v.nick;
    }
    g_type_class_unref (klass);
  }
}
