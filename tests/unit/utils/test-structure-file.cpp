/* The structure-file reader: syntax, metadata fields, includes and the
 * located error report. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ranvik-test.h"
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <string>
#include <vector>

using ranvik_test::contains;
using ranvik_test::temp_dir;
using ranvik_test::write_file;

namespace {

// A death-test child's exit status is seen by the parent only in its low 8 bits: -18 & 0xff = 238.
constexpr int kBailOutStatus = -18 & 0xff;

// Owns every structure the reader returned and frees them on destruction. `names` keeps reading
// order so whole sequences can be compared in one assertion.
struct ReadResult {
  std::vector<std::string> names;
  std::vector<GstStructure *> structures;
  std::string error;
  bool has_error = false;

  ~ReadResult ()
  {
    for (GstStructure *s : structures)
      gst_structure_free (s);
  }

  GstStructure *at (size_t i) const { return structures.at (i); }
  // Returns -1 when `__lineno__` is absent or not an int, so a lost location shows as a mismatch.
  // `at` throws std::out_of_range for a bad index instead of reading past the vector.
  int lineno (size_t i) const
  {
    int line = -1;
    gst_structure_get_int (at (i), "__lineno__", &line);
    return line;
  }
  std::string field (size_t i, const char *name) const
  {
    const gchar *s = gst_structure_get_string (at (i), name);
    return s ? s : "<none>";
  }
};

// Calls the private reader and takes over each returned structure; only the list cells are freed
// here. Structures are kept even when an error is set, so tests can check both the good structures
// and the report.
void
read_path (const std::string &path, ReadResult &res,
    RanvikGetIncludePathsFunc func = nullptr)
{
  GFile *file = g_file_new_for_path (path.c_str ());
  gchar *error = nullptr;
  GList *list = _ranvik_utils_structs_read (file, func, &error);
  for (GList *l = list; l; l = l->next) {
    auto *s = static_cast<GstStructure *> (l->data);
    res.structures.push_back (s);
    res.names.emplace_back (gst_structure_get_name (s));
  }
  g_list_free (list);
  if (error) {
    res.has_error = true;
    res.error = error;
    g_free (error);
  }
  g_object_unref (file);
}

std::string
gutter (int line)
{
  char buf[32];
  g_snprintf (buf, sizeof buf, "  %4d | ", line);
  return buf;
}

// Each test gets a clean environment and a fresh temporary directory. `path` is the last file
// written by `read`, so expected messages can quote it.
class StructureFile : public testing::Test {
protected:
  void SetUp () override
  {
    ranvik_test::clean_environment ();
    dir = temp_dir ();
  }

  std::string write (const std::string &name, const std::string &contents)
  {
    return write_file (dir, name, contents);
  }

  // Writes `contents` as `name` in the test directory, main.conf unless told otherwise, then reads
  // that file. The include-cycle tests rely on this default name.
  void read (const std::string &contents, ReadResult &res,
      RanvikGetIncludePathsFunc func = nullptr, const std::string &name = "main.conf")
  {
    path = write (name, contents);
    read_path (path, res, func);
  }

  std::string dir;
  std::string path;
};

TEST_F (StructureFile, BlankAndCommentOnlyFilesGiveNothing)
{
  // Covers an empty file, whitespace-only lines including a tab, comments with and without
  // indentation and without a final line feed, and CRLF line ends.
  for (const char *contents : { "", "\n\n   \n\t\n", "# one\n  # two\n\n#three", "\r\n# c\r\n" }) {
    ReadResult res;
    read (contents, res);
    EXPECT_TRUE (res.structures.empty ()) << "contents: " << contents;
    EXPECT_FALSE (res.has_error) << res.error;
  }
}

TEST_F (StructureFile, MetadataFieldsLocateEachStructure)
{
  ReadResult res;
  read ("# header\n"
        "first, a=1,\n"
        "    b=(string)two\n"
        "\n"
        "second, c=3.5\n", res);
  ASSERT_FALSE (res.has_error) << res.error;
  ASSERT_EQ (res.names, (std::vector<std::string> { "first", "second" }));

  int a = 0;
  EXPECT_TRUE (gst_structure_get_int (res.at (0), "a", &a));
  EXPECT_EQ (a, 1);
  EXPECT_EQ (res.field (0, "b"), "two");
  EXPECT_EQ (res.lineno (0), 2);
  EXPECT_EQ (res.lineno (1), 5);

  g_autofree gchar *abs = g_canonicalize_filename (path.c_str (), nullptr);
  EXPECT_EQ (res.field (0, "__filename__"), abs);
  EXPECT_TRUE (g_path_is_absolute (res.field (1, "__filename__").c_str ()));
  EXPECT_EQ (res.field (0, "__debug__"), gutter (2) + "first, a=1,\n" + gutter (3) + "    b=(string)two");
  EXPECT_EQ (res.field (1, "__debug__"), gutter (5) + "second, c=3.5");
}

TEST_F (StructureFile, MetadataFieldNames)
{
  // Only these three names count. A near name like `__file__` and NULL are not metadata.
  EXPECT_TRUE (ranvik_structure_file_field_is_metadata ("__filename__"));
  EXPECT_TRUE (ranvik_structure_file_field_is_metadata ("__lineno__"));
  EXPECT_TRUE (ranvik_structure_file_field_is_metadata ("__debug__"));
  EXPECT_FALSE (ranvik_structure_file_field_is_metadata ("__file__"));
  EXPECT_FALSE (ranvik_structure_file_field_is_metadata ("location"));
  EXPECT_FALSE (ranvik_structure_file_field_is_metadata (nullptr));
}

/* Each continuation character joins the next line; a backslash is dropped,
 * the others are kept. */
TEST_F (StructureFile, LineContinuations)
{
  // A trailing comma and an open {, < or [ carry the structure onto the next line. A trailing
  // backslash does the same but is removed, so "x\" followed by "y" becomes "xy". Every case keeps
  // line number 1.
  struct Case {
    const char *contents;
    const char *field;
    const char *serialized;
  } cases[] = {
    { "s, a=1,\n  b=2\n", "b", "2" },
    { "s, l={\n  1, 2 }\n", "l", "{ (int)1, (int)2 }" },
    { "s, l=<\n  1, 2 >\n", "l", "< (int)1, (int)2 >" },
    { "s, r=[\n  1, 5 ]\n", "r", "[ 1, 5 ]" },
    { "s, a=1, \\\n  b=2\n", "b", "2" },
    { "s, a=1, b=(string)x\\\ny\n", "b", "xy" },
  };
  for (const Case &c : cases) {
    ReadResult res;
    read (c.contents, res);
    ASSERT_FALSE (res.has_error) << c.contents << res.error;
    ASSERT_EQ (res.names.size (), 1u) << c.contents;
    const GValue *v = gst_structure_get_value (res.at (0), c.field);
    ASSERT_NE (v, nullptr) << c.contents;
    g_autofree gchar *s = gst_value_serialize (v);
    EXPECT_STREQ (s, c.serialized) << c.contents;
    EXPECT_EQ (res.lineno (0), 1);
  }
}

TEST_F (StructureFile, BlankAfterContinuationCharacterEndsTheLine)
{
  ReadResult res;
  read ("s, a=1, \\ \nt, b=2\n", res);
  /* The second line is a structure of its own. */
  ASSERT_EQ (res.names, (std::vector<std::string> { "s", "t" })) << res.error;
  EXPECT_EQ (res.lineno (1), 2);
  EXPECT_FALSE (gst_structure_has_field (res.at (0), "b"));
}

/* Blank lines swallowed by a continuation still count, so that every later
 * structure reports its real line. */
TEST_F (StructureFile, BlankLinesAfterContinuationKeepLineNumbersTrue)
{
  ReadResult res;
  read ("a, x=1,\n\n\n  y=2\nb, z=3\n\nc, bad=\"\n", res);
  ASSERT_EQ (res.names, (std::vector<std::string> { "a", "b" }));
  EXPECT_EQ (res.lineno (0), 1);
  EXPECT_EQ (res.lineno (1), 5);
  EXPECT_EQ (res.field (0, "__debug__"),
      gutter (1) + "a, x=1,\n" + gutter (2) + "\n" + gutter (3) + "\n" + gutter (4) + "  y=2");
  EXPECT_TRUE (contains (res.error, ":7-7: Invalid structure")) << res.error;
}

TEST_F (StructureFile, HashStartsACommentEvenInsideQuotes)
{
  ReadResult res;
  read ("s, color=\"#ff0000\"\nt, b=2\n", res);
  /* The comment is cut before GStreamer sees the text, and the structure
   * goes on with the next line: the quote is never closed. */
  ASSERT_TRUE (res.has_error);
  EXPECT_TRUE (res.structures.empty ());
  EXPECT_EQ (res.error,
      "\n" + path + ":1-2: Invalid structure\n"
      + gutter (1) + "s, color=\"#ff0000\"\n" + gutter (2) + "t, b=2"
      + "\n       > s, color=\"t, b=2\n\n");
}

TEST_F (StructureFile, CommentInsideStructureJoinsNextLine)
{
  ReadResult res;
  read ("s, a=1, # the first field\n  b=2\nt\n", res);
  ASSERT_FALSE (res.has_error) << res.error;
  ASSERT_EQ (res.names, (std::vector<std::string> { "s", "t" }));
  EXPECT_TRUE (gst_structure_has_field (res.at (0), "b"));
  EXPECT_EQ (res.lineno (1), 3);
}

TEST_F (StructureFile, CommentAtEndOfTextEndsTheStructure)
{
  ReadResult res;
  read ("s, a=1 # no line feed after this", res);
  ASSERT_FALSE (res.has_error) << res.error;
  ASSERT_EQ (res.names, (std::vector<std::string> { "s" }));
  EXPECT_EQ (res.field (0, "__debug__"),
      gutter (1) + "s, a=1 # no line feed after this\n" + gutter (2));
}

TEST_F (StructureFile, WindowsLineEnds)
{
  ReadResult res;
  read ("\r\n# comment\r\na, x=1,\r\n  y=2\r\n\r\nb, z=(string)last\r\n", res);
  ASSERT_FALSE (res.has_error) << res.error;
  ASSERT_EQ (res.names, (std::vector<std::string> { "a", "b" }));
  EXPECT_TRUE (gst_structure_has_field (res.at (0), "y"));
  EXPECT_EQ (res.lineno (0), 3);
  EXPECT_EQ (res.lineno (1), 6);
  EXPECT_EQ (res.field (1, "z"), "last");
}

TEST_F (StructureFile, ContinuationAtEndOfFile)
{
  // Covers a trailing comma at end of file, a trailing comma followed by CRLF and a blank line, a
  // backslash-newline at the end, and a backslash with no line feed at all.
  for (const char *contents : { "s, a=1,\n", "s, a=1,\r\n\r\n", "s, a=1, \\\n", "s, a=1,\\" }) {
    ReadResult res;
    read (contents, res);
    /* Whatever GStreamer makes of the dangling text, the reader stops at
     * the end and either returns the structure or locates the error. */
    if (res.has_error)
      EXPECT_TRUE (contains (res.error, ": Invalid structure")) << contents << res.error;
    else
      ASSERT_EQ (res.names, (std::vector<std::string> { "s" })) << contents;
  }
}

TEST_F (StructureFile, LoneBackslashLineIsDropped)
{
  ReadResult res;
  // Lines holding only a backslash produce no structure and no error.
  read ("\\\n\\\na, b=1\n", res);
  ASSERT_FALSE (res.has_error) << res.error;
  ASSERT_EQ (res.names, (std::vector<std::string> { "a" }));
}

/* Unbalanced quotes and brackets, bad types and stray bytes: each is one
 * located block, and reading goes on after it. */
TEST_F (StructureFile, InvalidStructuresAreAllReported)
{
  const char *bad[] = {
    "s, a=\"unterminated",
    "s, l={ 1, 2",
    "s, l=< 1, 2",
    "s, r=[ 1, 2",
    "s, a=(int)notanumber",
    "s, a=(nosuchtype)1",
    "s, a=)",
    ", a=1",
    "s, a=1 }",
    "s, a=1; t, b=2",
    "1abc, a=1",
    "-x",
    "\"\", a=1",
    "\"a b\", a=1",
    "\"9\"",
    "\\\f/, a={ 1 }",
    "\\ 3",
  };
  std::string contents;
  for (const char *b : bad)
    contents += std::string (b) + "\nok\n";

  ReadResult res;
  read (contents, res);
  ASSERT_TRUE (res.has_error);
  EXPECT_EQ (res.names.size (), G_N_ELEMENTS (bad));
  for (size_t i = 0; i < G_N_ELEMENTS (bad); i++) {
    int line = 2 * static_cast<int> (i) + 1;
    std::string block = "\n" + path + ":" + std::to_string (line) + "-"
        + std::to_string (line) + ": Invalid structure\n" + gutter (line) + bad[i] + "\n";
    EXPECT_TRUE (contains (res.error, block)) << "missing block for " << bad[i] << " in\n" << res.error;
  }
}

TEST_F (StructureFile, QuotedNames)
{
  ReadResult res;
  read ("\"quoted/name\", a=1\n\"esc\\aped\"\n\\ blank\n", res);
  EXPECT_FALSE (res.has_error) << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> { "quoted/name", "escaped", "blank" }));
}

TEST_F (StructureFile, MultiLineErrorShowsTheJoinedText)
{
  ReadResult res;
  read ("ok\nbroken, a=1,\n   b=\"x\n", res);
  EXPECT_EQ (res.error,
      "\n" + path + ":2-3: Invalid structure\n" + gutter (2) + "broken, a=1,\n" + gutter (3)
      + "   b=\"x\n       > broken, a=1,   b=\"x\n\n");
}

TEST_F (StructureFile, NulByteIsAnErrorNotACutText)
{
  ReadResult res;
  read (std::string ("s, a=1, b=2\0, c=3\nt\n", 19), res);
  ASSERT_TRUE (res.has_error);
  EXPECT_TRUE (contains (res.error, ":1-1: Invalid structure")) << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> { "t" }));
}

/* Stored text must be UTF-8, or GStreamer drops the field and the
 * structure loses its location. */
TEST_F (StructureFile, NonUtf8SourceKeepsItsLocation)
{
  ReadResult res;
  // The lone byte 0xe9 is not valid UTF-8. In `__debug__` it is replaced by the Unicode
  // replacement character, and the line number survives.
  read ("s, a=1, # caf\xe9\n  b=2\n", res);
  ASSERT_EQ (res.names, (std::vector<std::string> { "s" })) << res.error;
  EXPECT_EQ (res.field (0, "__debug__"),
      gutter (1) + "s, a=1, # caf\xef\xbf\xbd\n" + gutter (2) + "  b=2");
  EXPECT_EQ (res.lineno (0), 1);
}

TEST_F (StructureFile, MissingTopLevelFile)
{
  std::string missing = dir + "/nope.conf";
  {
    ReadResult res;
    read_path (missing, res);
    // With no include-path function, a missing top-level file is an error. The GIO message is kept
    // whole, indented under "      | ".
    EXPECT_EQ (res.error, "\n" + missing + ": Failed to load content\n      | "
        + "Error opening file " + missing + ": No such file or directory");
  }
  {
    /* Kinds with search paths decide themselves what a missing file means. */
    ReadResult res;
    read_path (missing, res, ranvik_test_include_paths);
    EXPECT_FALSE (res.has_error) << res.error;
    EXPECT_TRUE (res.structures.empty ());
  }
}

TEST_F (StructureFile, NestedIncludesTakeThePlaceOfTheIncludeLine)
{
  g_mkdir (( dir + "/sub").c_str (), 0755);
  write ("sub/inner.conf", "inner-1\n# c\ninner-2\n");
  write ("middle.conf", "middle-1\ninclude, location=sub/inner.conf\nmiddle-2\n");
  ReadResult res;
  read ("top-1\ninclude, location=middle.conf\ntop-2\n", res);
  ASSERT_FALSE (res.has_error) << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> {
      "top-1", "middle-1", "inner-1", "inner-2", "middle-2", "top-2" }));
  EXPECT_TRUE (g_str_has_suffix (res.field (2, "__filename__").c_str (), "/sub/inner.conf"));
  EXPECT_EQ (res.lineno (3), 3);
  EXPECT_TRUE (g_str_has_suffix (res.field (4, "__filename__").c_str (), "/middle.conf"));
  EXPECT_EQ (res.lineno (5), 3);
  for (GstStructure *s : res.structures)
    EXPECT_FALSE (gst_structure_has_name (s, "include"));
}

TEST_F (StructureFile, IncludeSearchPaths)
{
  std::string other = temp_dir ();
  write_file (other, "shared.meta", "from-test-config-path\n");
  write_file (other, "common.scenario", "from-scenarios-path\n");
  // The configured path is a ';'-separated list. The nonexistent first entry is skipped and the
  // files are found in `other`.
  g_setenv ("RANVIK_TEST_CONFIG_PATH", ("/nonexistent;" + other).c_str (), TRUE);
  g_setenv ("RANVIK_SCENARIOS_PATH", other.c_str (), TRUE);

  ReadResult res;
  read ("include, location=shared.meta\ninclude, location=common.scenario\n", res,
      ranvik_test_include_paths, "t.ranviktest");
  // The variables are unset before the ASSERT, which may return early, so they cannot leak into
  // later tests.
  g_unsetenv ("RANVIK_TEST_CONFIG_PATH");
  g_unsetenv ("RANVIK_SCENARIOS_PATH");
  ASSERT_FALSE (res.has_error) << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> { "from-test-config-path", "from-scenarios-path" }));
}

// x.meta exists in both directories, and the configured path wins. y.meta exists only beside the
// including file and is found there as a fallback.
TEST_F (StructureFile, IncludeDirectoryOfIncluderComesAfterConfiguredPaths)
{
  std::string other = temp_dir ();
  write_file (other, "x.meta", "from-config-path\n");
  write ("x.meta", "from-includer-dir\n");
  write ("y.meta", "only-in-includer-dir\n");
  g_setenv ("RANVIK_TEST_CONFIG_PATH", other.c_str (), TRUE);
  ReadResult res;
  read ("include, location=x.meta\ninclude, location=y.meta\n", res, ranvik_test_include_paths);
  g_unsetenv ("RANVIK_TEST_CONFIG_PATH");
  ASSERT_FALSE (res.has_error) << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> { "from-config-path", "only-in-includer-dir" }));
}

TEST_F (StructureFile, ErrorsOfIncludedFilesAreNestedUnderTheIncludeLine)
{
  write ("inner.conf", "good\nbad, a=\"\n");
  ReadResult res;
  read ("first\ninclude, location=inner.conf\nalso-bad, b={ 1\n", res);
  std::string inner = dir + "/inner.conf";
  EXPECT_EQ (res.error,
      "\n" + path + ":2-2: Error including inner.conf\n" + gutter (2) + "include, location=inner.conf"
      + "\n       | " + inner + ":2-2: Invalid structure"
      + "\n       | " + gutter (2) + "bad, a=\""
      + "\n" + path + ":3-3: Invalid structure\n" + gutter (3) + "also-bad, b={ 1\n");
  /* The good structures of both files are still read. */
  EXPECT_EQ (res.names, (std::vector<std::string> { "first", "good" }));
}

TEST_F (StructureFile, MissingIncludeIsReported)
{
  // The report is the same with no path function, the test-file paths and the scenario paths. The
  // system message of the missing file is indented twice, once per level.
  for (RanvikGetIncludePathsFunc func : { (RanvikGetIncludePathsFunc) nullptr,
           (RanvikGetIncludePathsFunc) ranvik_test_include_paths,
           (RanvikGetIncludePathsFunc) ranvik_scenario_get_include_paths }) {
    ReadResult res;
    read ("a\ninclude, location=missing.scenario\nb\n", res, func);
    EXPECT_TRUE (contains (res.error, path + ":2-2: Error including missing.scenario\n"))
        << res.error;
    EXPECT_TRUE (contains (res.error, "missing.scenario: Failed to load content\n       |       | "))
        << res.error;
    /* The whole system message is kept. */
    EXPECT_TRUE (g_str_has_suffix (res.error.c_str (), "No such file or directory")) << res.error;
    EXPECT_EQ (res.names, (std::vector<std::string> { "a", "b" }));
  }
}

TEST_F (StructureFile, IncludeWithoutLocation)
{
  ReadResult res;
  read ("include, file=x.conf\ninclude, location=(int)3,\n  other=1\n", res);
  EXPECT_EQ (res.error,
      "\n" + path + ":1-1: Missing field 'location' in `include` structure\n"
      + gutter (1) + "include, file=x.conf\n"
      + "\n" + path + ":2-3: Missing field 'location' in `include` structure\n"
      + gutter (2) + "include, location=(int)3,\n" + gutter (3) + "  other=1"
      + "\n       > include, location=(int)3,  other=1\n\n");
}

TEST_F (StructureFile, IncludeCyclesAreRefused)
{
  write ("b.conf", "b-1\ninclude, location=c.conf\n");
  write ("c.conf", "c-1\ninclude, location=main.conf\n");
  ReadResult res;
  read ("a-1\ninclude, location=main.conf\ninclude, location=b.conf\n", res);

  std::string self_cycle = path + ":2-2: Include cycle: " + path + " is already being read\n";
  EXPECT_TRUE (contains (res.error, "\n" + self_cycle)) << res.error;
  /* The indirect cycle is reported where it closes, nested under the
   * include lines that led there. */
  EXPECT_TRUE (contains (res.error, path + ":3-3: Error including b.conf")) << res.error;
  EXPECT_TRUE (contains (res.error, "       |        | " + dir + "/c.conf:2-2: Include cycle: " + path))
      << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> { "a-1", "b-1", "c-1" }));
}

TEST_F (StructureFile, IncludeCycleThroughSymbolicLink)
{
  std::string link = dir + "/alias.conf";
  // main.conf is written empty first so that the link target exists; `read` then overwrites it.
  // The cycle is reported under the link's name.
  write ("main.conf", "");
  ASSERT_EQ (symlink ((dir + "/main.conf").c_str (), link.c_str ()), 0);
  ReadResult res;
  read ("x\ninclude, location=alias.conf\n", res);
  EXPECT_TRUE (contains (res.error, "Include cycle: " + link)) << res.error;
}

TEST_F (StructureFile, RepeatedIncludeIsNoCycle)
{
  // common.conf is read twice, once through one.conf and once directly. Only a file still being
  // read counts as a cycle, so repeated inclusion is allowed.
  write ("common.conf", "common\n");
  write ("one.conf", "include, location=common.conf\n");
  ReadResult res;
  read ("include, location=one.conf\ninclude, location=common.conf\n", res);
  EXPECT_FALSE (res.has_error) << res.error;
  EXPECT_EQ (res.names, (std::vector<std::string> { "common", "common" }));
}

TEST_F (StructureFile, PublicReaderStopsOnErrors)
{
  std::string file = write ("bad.conf", "ok\nbad, a={ 1\n");
  // The public readers end the process on any error, printing "Bail out!", the file and the
  // located report, so they are run as death tests.
  EXPECT_EXIT (
      {
        GList *l = ranvik_utils_structs_parse_from_filename (file.c_str (), nullptr, nullptr);
        g_list_free_full (l, (GDestroyNotify) gst_structure_free);
      },
      testing::ExitedWithCode (kBailOutStatus),
      "Bail out! Could not get structures from .*bad.conf:\n\n.*bad.conf:2-2: Invalid structure\n");

  /* Named by URI. (Death tests re-run SetUp: the directory differs.) */
  GFile *gfile = g_file_new_for_path (file.c_str ());
  EXPECT_EXIT (ranvik_structs_parse_from_gfile (gfile, nullptr),
      testing::ExitedWithCode (kBailOutStatus),
      "Bail out! Could not get structures from file:///.*/bad.conf:\n");
  g_object_unref (gfile);
}

TEST_F (StructureFile, PublicReaderReturnsStructuresAndPath)
{
  std::string file = write ("good.conf", "a\nb, x=1\n");
  gchar *full = nullptr;
  // The full-path out-parameter receives the path of the file that was read.
  GList *l = ranvik_utils_structs_parse_from_filename (file.c_str (), nullptr, &full);
  EXPECT_EQ (g_list_length (l), 2u);
  EXPECT_STREQ (full, file.c_str ());
  g_free (full);
  g_list_free_full (l, (GDestroyNotify) gst_structure_free);

  GFile *gfile = g_file_new_for_path (file.c_str ());
  l = ranvik_structs_parse_from_gfile (gfile, nullptr);
  EXPECT_EQ (g_list_length (l), 2u);
  g_list_free_full (l, (GDestroyNotify) gst_structure_free);
  g_object_unref (gfile);
}

TEST (IncludePaths, ScenarioPaths)
{
  ranvik_test::clean_environment ();
  // Empty entries in the ';' list are dropped. The order is: configured entries, the scenario
  // file's directory, the user data folder, the source tree's scenarios, then the installed ones,
  // six in all.
  g_setenv ("RANVIK_SCENARIOS_PATH", "/one;;/two;", TRUE);
  gchar **paths = ranvik_scenario_get_include_paths ("/some/dir/x.scenario");
  g_unsetenv ("RANVIK_SCENARIOS_PATH");
  /* This test runs the build tree's library: the standard scenarios of the
   * source tree come after the user's folder, before the installed ones. */
  const gchar *uninstalled = _ranvik_uninstalled_scenarios_dir ();
  ASSERT_NE (uninstalled, nullptr);
  EXPECT_TRUE (g_str_has_suffix (uninstalled, "/data/scenarios")) << uninstalled;
  ASSERT_EQ (g_strv_length (paths), 6u);
  EXPECT_STREQ (paths[0], "/one");
  EXPECT_STREQ (paths[1], "/two");
  EXPECT_STREQ (paths[2], "/some/dir");
  g_autofree gchar *user = g_build_filename (g_get_user_data_dir (), "gstreamer-1.0", "ranvik", "scenarios", nullptr);
  EXPECT_STREQ (paths[3], user);
  EXPECT_STREQ (paths[4], uninstalled);
  EXPECT_TRUE (g_str_has_suffix (paths[5], "/share/gstreamer-1.0/ranvik/scenarios")) << paths[5];
  g_strfreev (paths);

  // Without a file and with the variable unset, only the user, uninstalled and installed
  // directories remain.
  paths = ranvik_scenario_get_include_paths (nullptr);
  EXPECT_EQ (g_strv_length (paths), 3u);
  g_strfreev (paths);
}

TEST (IncludePaths, TestFilePaths)
{
  ranvik_test::clean_environment ();
  // With no file and no configured path, the result is NULL rather than an empty vector. With
  // both, the file's directory comes after the configured entries.
  EXPECT_EQ (ranvik_test_include_paths (nullptr), nullptr);

  gchar **paths = ranvik_test_include_paths ("/t/x.ranviktest");
  ASSERT_EQ (g_strv_length (paths), 1u);
  EXPECT_STREQ (paths[0], "/t");
  g_strfreev (paths);

  g_setenv ("RANVIK_TEST_CONFIG_PATH", "/a;/b", TRUE);
  paths = ranvik_test_include_paths ("/t/x.ranviktest");
  g_unsetenv ("RANVIK_TEST_CONFIG_PATH");
  ASSERT_EQ (g_strv_length (paths), 3u);
  EXPECT_STREQ (paths[0], "/a");
  EXPECT_STREQ (paths[1], "/b");
  EXPECT_STREQ (paths[2], "/t");
  g_strfreev (paths);
}

} // namespace
