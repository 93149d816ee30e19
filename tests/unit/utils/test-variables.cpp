/* Variable substitution, `expr(...)` values and the variables derived from
 * file paths. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ranvik-test.h"
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"

#include <cmath>
#include <string>

using ranvik_test::contains;

namespace {

// Exit status 238, the low byte of -18, expected by the bail-out death tests.
constexpr int kBailOutStatus = -18 & 0xff;
constexpr auto ALL = RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL;
constexpr auto LOCAL_ONLY = RANVIK_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY;
constexpr auto NO_FAILURE = RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE;

// Parses structure text, recording a failure against the test but still returning null.
GstStructure *
structure (const char *text)
{
  GstStructure *s = gst_structure_from_string (text, nullptr);
  EXPECT_NE (s, nullptr) << text;
  return s;
}

// null tells a null result apart from an empty string; text and error are empty when absent.
struct Replaced {
  bool null;
  std::string text;
  std::string error;
};

Replaced
replace (const char *in, GstStructure *locals = nullptr,
    RanvikStructureResolveVariablesFlags flags = ALL)
{
  gchar *error = nullptr;
  // out and error are owned by the caller, so both are freed once copied.
  gchar *out = _ranvik_utils_replace_variables (locals, in, flags, &error);
  Replaced r { out == nullptr, out ? out : "", error ? error : "" };
  g_free (out);
  g_free (error);
  return r;
}

std::string
global (const char *name)
{
  // The globals come back as a copy owned here and freed after reading; "<unset>" marks an absent
  // or non-string field, distinct from an empty value.
  GstStructure *g = _ranvik_utils_get_globals ();
  const gchar *v = gst_structure_get_string (g, name);
  std::string res = v ? v : "<unset>";
  gst_structure_free (g);
  return res;
}

class Variables : public testing::Test {
protected:
  void SetUp () override
  {
    // Clearing the environment and then resetting makes each test's globals rebuild from a clean
    // environment; TearDown resets again so no test's globals leak into the next.
    ranvik_test::clean_environment ();
    _ranvik_utils_deinit ();
  }
  void TearDown () override { _ranvik_utils_deinit (); }

  void set_globals (const char *text)
  {
    GstStructure *s = structure (text);
    ranvik_set_globals (s);
    gst_structure_free (s);
  }
};

TEST_F (Variables, DefaultGlobals)
{
  // The reset after setenv is what rebuilds the globals from the new RANVIK_LOGSDIR.
  g_setenv ("RANVIK_LOGSDIR", "/logs\\here", TRUE);
  _ranvik_utils_deinit ();
  EXPECT_EQ (global ("TMPDIR"), g_get_tmp_dir ());
  EXPECT_EQ (global ("tmpdir"), g_get_tmp_dir ());
  /* Stored ready to be placed in serialized structure text. */
  EXPECT_EQ (global ("LOGSDIR"), "/logs\\\\here");
  EXPECT_EQ (global ("logsdir"), "/logs\\\\here");
  g_unsetenv ("RANVIK_LOGSDIR");
  _ranvik_utils_deinit ();
  // Without RANVIK_LOGSDIR, logsdir falls back to the temporary directory.
  EXPECT_EQ (global ("logsdir"), g_get_tmp_dir ());
}

TEST_F (Variables, SetGlobalsOverwrites)
{
  set_globals ("set-globals, a=(string)one, n=(int)3");
  // The second call overrides a, keeps n, and drops __lineno__ and __filename__ instead of storing
  // them.
  set_globals ("set-globals, a=(string)two, __lineno__=(int)4, __filename__=(string)/f");
  // A null structure is accepted and leaves the stored globals as they are.
  ranvik_set_globals (nullptr);
  EXPECT_EQ (replace ("$(a)/$(n)").text, "two/3");
  EXPECT_EQ (global ("__filename__"), "<unset>");
}

TEST_F (Variables, Substitution)
{
  set_globals ("g, a=(string)x, path=(string)/p, both=(string)global, d=(double)2.5");
  // Locals win over globals on a shared name ("both"), and a local's value may itself hold
  // variables ("chain").
  GstStructure *locals = structure ("vars, both=(string)local, position=(double)0.0, "
      "count=(int)4, caps=(string)\"video/x-raw\", chain=(string)\"<$(a)>\"");
  // Rows left as written: "$(position)" gives the bare name rather than 0.0, "$(my-var)" is not
  // substituted, malformed forms pass through, and a backslash does not escape, so "\$(a)" keeps
  // it and still substitutes.
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
    { "$(a)-$(a)", "x-x" },
    { "$(position)+1", "position+1" },
    { "$(both)", "local" },
    { "$(count)", "4" },
    { "$(d)", "2.5" },
    { "$(path)/$(caps)", "/p/video/x-raw" },
    { "$(chain)", "<x>" },
    { "$(my-var)", "$(my-var)" },
    { "$ (a) $(a", "$ (a) $(a" },
    { "no variables", "no variables" },
    { "\\$(a)", "\\x" },
  };
  for (const auto &c : cases) {
    Replaced r = replace (c.in, locals);
    EXPECT_FALSE (r.null) << c.in << ": " << r.error;
    EXPECT_EQ (r.text, c.out) << c.in;
  }
  /* Globals are not consulted when told so. */
  Replaced r = replace ("$(a)", locals, static_cast<RanvikStructureResolveVariablesFlags> (LOCAL_ONLY | NO_FAILURE));
  // LOCAL_ONLY hides the global a, and NO_FAILURE turns that into a null result with no message.
  EXPECT_TRUE (r.null);
  EXPECT_EQ (r.error, "");
  gst_structure_free (locals);
}

TEST_F (Variables, ValuesAreTakenLiterally)
{
  // The structure text yields a\b$1&, which is copied as is: backslash, "$1" and "&" carry no
  // special meaning.
  set_globals ("g, v=(string)\"a\\\\b\\$1&\"");
  EXPECT_EQ (replace ("[$(v)]").text, "[a\\b$1&]");
}

TEST_F (Variables, UndefinedVariable)
{
  // With no locals under LOCAL_ONLY, the message shows "locals(null)" and "globals: unused".
  Replaced r = replace ("x $(nope) y", nullptr, LOCAL_ONLY);
  EXPECT_TRUE (r.null);
  EXPECT_EQ (r.error, "Trying to use undefined variable `nope`.\n  Available vars:\n"
      "    - locals(null)\n    - globals: unused\n");

  GstStructure *locals = structure ("vars, a=(int)1");
  r = replace ("$(nope)", locals);
  GstStructure *globals = _ranvik_utils_get_globals ();
  g_autofree gchar *globals_text = gst_structure_to_string (globals);
  gst_structure_free (globals);
  // With locals under ALL, each structure is printed straight after its label.
  EXPECT_EQ (r.error, std::string ("Trying to use undefined variable `nope`.\n  Available vars:\n"
      "    - localsvars, a=(int)1;\n    - globals") + globals_text + "\n");

  // NO_FAILURE suppresses the message and just returns null.
  r = replace ("$(nope)", locals, NO_FAILURE);
  EXPECT_TRUE (r.null);
  EXPECT_EQ (r.error, "");
  gst_structure_free (locals);
}

TEST_F (Variables, SelfReferenceIsAnError)
{
  // a refers to itself directly, b and c form a two-step loop, while uses and ok reach leaf
  // several times with no loop.
  set_globals ("g, a=(string)\"x$(a)\", b=(string)\"$(c)\", c=(string)\"1$(b)\", "
      "ok=(string)\"$(leaf) $(leaf)\", leaf=(string)v, uses=(string)\"$(leaf)$(ok)\"");
  Replaced r = replace ("$(a)");
  EXPECT_TRUE (r.null);
  // The message traces the loop starting from the variable asked for.
  EXPECT_TRUE (g_str_has_prefix (r.error.c_str (),
      "Trying to use variable `a` whose value refers back to itself (a -> a).\n  Available vars:\n"))
      << r.error;

  r = replace ("start $(b)");
  EXPECT_TRUE (contains (r.error, "variable `b` whose value refers back to itself (b -> c -> b)")) << r.error;

  /* A cycle is fatal even when missing variables are not. */
  r = replace ("$(c)", nullptr, NO_FAILURE);
  EXPECT_TRUE (contains (r.error, "(c -> b -> c)")) << r.error;

  /* Using a variable several times, or through several others, is fine. */
  r = replace ("$(uses) $(leaf) $(ok)");
  EXPECT_EQ (r.error, "");
  // uses gives "v" + "v v" = "vv v", then leaf adds " v" and ok " v v", giving "vv v v v v".
  EXPECT_EQ (r.text, "vv v v v v");
}

TEST_F (Variables, ResolveStructure)
{
  set_globals ("g, name=(string)world, five=(string)5");
  // Strings in lists and nested structures are resolved too; __debug__ and __filename__ are
  // skipped, so their undefined $(nope) raises no error.
  GstStructure *s = structure ("action, greeting=(string)\"hello $(name)\", "
      "list={ (string)\"$(name)\", (string)\"expr($(five)*2)\", (int)3 }, "
      "nested=(structure)\"sub, who=(string)\\\"$(name)\\\", n=(string)\\\"expr(1+1)\\\";\", "
      "untouched=(int)7, __debug__=(string)\"$(nope)\", __filename__=(string)\"$(nope)\"");
  gchar *error = nullptr;
  ASSERT_TRUE (_ranvik_utils_resolve_variables (s, nullptr, ALL, &error)) << error;

  EXPECT_STREQ (gst_structure_get_string (s, "greeting"), "hello world");
  const GValue *list = gst_structure_get_value (s, "list");
  ASSERT_EQ (gst_value_list_get_size (list), 3u);
  EXPECT_STREQ (g_value_get_string (gst_value_list_get_value (list, 0)), "world");
  // "expr($(five)*2)" is substituted to expr(5*2) first, then evaluated to the double 10.
  EXPECT_DOUBLE_EQ (g_value_get_double (gst_value_list_get_value (list, 1)), 10.0);
  EXPECT_EQ (g_value_get_int (gst_value_list_get_value (list, 2)), 3);

  const GstStructure *nested = gst_value_get_structure (gst_structure_get_value (s, "nested"));
  EXPECT_STREQ (gst_structure_get_string (nested, "who"), "world");
  gdouble n = 0;
  EXPECT_TRUE (gst_structure_get_double (nested, "n", &n));
  EXPECT_DOUBLE_EQ (n, 2.0);

  EXPECT_STREQ (gst_structure_get_string (s, "__debug__"), "$(nope)");
  EXPECT_STREQ (gst_structure_get_string (s, "__filename__"), "$(nope)");
  gst_structure_free (s);
}

TEST_F (Variables, ExpressionValues)
{
  // Only a value wholly of the form expr(...) with non-empty content is evaluated; surrounding
  // spaces are allowed, but a leading newline, a prefix, a missing ')' or no expr at all keeps it
  // a string.
  const struct {
    const char *value;
    double result; /* NAN: stays a string */
  } cases[] = {
    { "expr(1+2)", 3 },
    { "  expr( 1 + 2 )  ", 3 },
    { "expr(min(4,2)*1.5)", 3 },
    { "expr()", NAN },
    { "expr(1+2", NAN },
    { "xexpr(1)", NAN },
    { "\nexpr(1)", NAN },
    { "1+2", NAN },
  };
  for (const auto &c : cases) {
    GstStructure *s = gst_structure_new ("s", "v", G_TYPE_STRING, c.value, nullptr);
    gchar *error = nullptr;
    // Values that stay strings are not errors; resolution still succeeds.
    ASSERT_TRUE (_ranvik_utils_resolve_variables (s, nullptr, ALL, &error)) << c.value << error;
    const GValue *v = gst_structure_get_value (s, "v");
    if (std::isnan (c.result)) {
      ASSERT_TRUE (G_VALUE_HOLDS_STRING (v)) << c.value;
      EXPECT_STREQ (g_value_get_string (v), c.value);
    } else {
      ASSERT_TRUE (G_VALUE_HOLDS_DOUBLE (v)) << c.value;
      EXPECT_DOUBLE_EQ (g_value_get_double (v), c.result) << c.value;
    }
    gst_structure_free (s);

    /* Not evaluated at all under NO_EXPRESSION. */
    s = gst_structure_new ("s", "v", G_TYPE_STRING, c.value, nullptr);
    ASSERT_TRUE (_ranvik_utils_resolve_variables (s, nullptr, RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION, &error));
    EXPECT_STREQ (gst_structure_get_string (s, "v"), c.value);
    gst_structure_free (s);
  }
}

TEST_F (Variables, MalformedExpressionValue)
{
  // A well-formed expr(...) whose content fails to parse makes resolution fail with the parser's
  // message.
  GstStructure *s = structure ("s, v=(string)\"expr(1+)\"");
  gchar *error = nullptr;
  EXPECT_FALSE (_ranvik_utils_resolve_variables (s, nullptr, ALL, &error));
  EXPECT_STREQ (error, "Could not parse expression 1+: Failed to read real number");
  g_free (error);
  gst_structure_free (s);
}

TEST_F (Variables, UnknownVariableLeftAsWrittenUnderLocalOnlyNoFailure)
{
  GstStructure *s = structure ("s, v=(string)\"a $(x) b\", e=(string)\"expr(1)\"");
  gchar *error = nullptr;
  // The unknown $(x) is left in place and resolution still succeeds.
  ASSERT_TRUE (_ranvik_utils_resolve_variables (s, nullptr,
      static_cast<RanvikStructureResolveVariablesFlags> (LOCAL_ONLY | NO_FAILURE), &error));
  EXPECT_STREQ (gst_structure_get_string (s, "v"), "a $(x) b");
  /* NO_FAILURE and NO_EXPRESSION are the same switch. */
  EXPECT_STREQ (gst_structure_get_string (s, "e"), "expr(1)");
  gst_structure_free (s);
}

/* The public forms stop the program, located at the structure's file and
 * line. */
TEST_F (Variables, PublicFormsStopWithLocatedError)
{
  // __filename__ and __lineno__ supply the "file:line:" prefix; ".*" accepts any path text ending
  // in /x/y.scenario.
  GstStructure *s = structure ("s, v=(string)\"$(undefined)\", __filename__=(string)/x/y.scenario, "
      "__lineno__=(int)12, __debug__=(string)\"  12 | s, v=$(undefined)\"");
  EXPECT_EXIT (ranvik_structure_resolve_variables (nullptr, s, nullptr, ALL),
      testing::ExitedWithCode (kBailOutStatus),
      "Bail out! .*/x/y.scenario:12: Trying to use undefined variable `undefined`.");
  // The string form takes its location from the structure passed first.
  EXPECT_EXIT (g_free (ranvik_replace_variables_in_string (s, nullptr, "$(undefined)", LOCAL_ONLY)),
      testing::ExitedWithCode (kBailOutStatus),
      "Bail out! .*/x/y.scenario:12: Trying to use undefined variable `undefined`.\n"
      "  Available vars:\n    - locals\\(null\\)\n    - globals: unused");
  // A parse failure and, below, a self-reference also stop the program.
  gst_structure_set (s, "v", G_TYPE_STRING, "expr(2*)", nullptr);
  EXPECT_EXIT (ranvik_structure_resolve_variables (nullptr, s, nullptr, ALL),
      testing::ExitedWithCode (kBailOutStatus),
      "Bail out! .*/x/y.scenario:12: Could not parse expression 2\\*: Failed to read real number");
  gst_structure_set (s, "v", G_TYPE_STRING, "$(me)", nullptr);
  set_globals ("g, me=(string)\"[$(me)]\"");
  EXPECT_EXIT (ranvik_structure_resolve_variables (nullptr, s, nullptr, ALL),
      testing::ExitedWithCode (kBailOutStatus), "refers back to itself");
  gst_structure_free (s);

  // With no structure and NO_FAILURE, an undefined variable gives null instead of stopping.
  gchar *out = ranvik_replace_variables_in_string (nullptr, nullptr, "$(nope)", NO_FAILURE);
  EXPECT_EQ (out, nullptr);
}

TEST_F (Variables, TestFilePathVariables)
{
  // A null structure sends the values to the globals: the extension is dropped for test_name, dots
  // become slashes in test_name_dir, and the flow settings join
  // test_dir/test_name/flow-expectations and the logs directory (here the temporary one) with
  // test_name_dir.
  ranvik_structure_set_variables_from_struct_file (nullptr, "/t/a.b.ranviktest");
  EXPECT_EQ (global ("gst_api_version"), "1.0");
  EXPECT_EQ (global ("test_dir"), "/t");
  EXPECT_EQ (global ("test_name"), "a.b");
  EXPECT_EQ (global ("test_name_dir"), "a/b");
  EXPECT_EQ (global ("test_path"), "/t/a.b.ranviktest");
  EXPECT_EQ (global ("ranvikflow"), std::string ("ranvikflow, expectations-dir=\"/t/a.b/flow-expectations\", "
      "actual-results-dir=\"") + g_get_tmp_dir () + "/a/b\"");
  // Only the test-file variables are set, none of the CONFIG_ ones.
  EXPECT_EQ (global ("CONFIG_DIR"), "<unset>");

  /* The flow settings text is a structure the flow check can parse. */
  GstStructure *flow = structure (global ("ranvikflow").c_str ());
  EXPECT_STREQ (gst_structure_get_string (flow, "expectations-dir"), "/t/a.b/flow-expectations");
  gst_structure_free (flow);

  ranvik_structure_set_variables_from_struct_file (nullptr, nullptr);
}

TEST_F (Variables, ConfigFilePathVariables)
{
  g_setenv ("RANVIK_LOGSDIR", "/logs", TRUE);
  // Resetting while RANVIK_LOGSDIR is set makes /logs the logs directory; unsetting it after the
  // call no longer matters.
  _ranvik_utils_deinit ();
  GstStructure *vars = gst_structure_new_empty ("vars");
  // Into a given structure the CONFIG_ names are used and backslashes doubled; the dot of
  // ".hidden" becomes the slash of "/hidden", so the results directory is "/logs/hidden" with no
  // doubled slash.
  ranvik_structure_set_variables_from_struct_file (vars, "/c\\d/.hidden");
  g_unsetenv ("RANVIK_LOGSDIR");
  EXPECT_STREQ (gst_structure_get_string (vars, "CONFIG_DIR"), "/c\\\\d");
  EXPECT_STREQ (gst_structure_get_string (vars, "CONFIG_NAME"), ".hidden");
  EXPECT_STREQ (gst_structure_get_string (vars, "CONFIG_NAME_DIR"), "/hidden");
  EXPECT_STREQ (gst_structure_get_string (vars, "CONFIG_PATH"), "/c\\\\d/.hidden");
  EXPECT_STREQ (gst_structure_get_string (vars, "gst_api_version"), "1.0");
  EXPECT_TRUE (g_str_has_suffix (gst_structure_get_string (vars, "ranvikflow"),
      "actual-results-dir=\"/logs/hidden\""))
      << gst_structure_get_string (vars, "ranvikflow");
  // Globals are untouched when a structure is given.
  EXPECT_EQ (global ("test_name"), "<unset>");
  gst_structure_free (vars);
}

TEST_F (Variables, TestFileSinks)
{
  GstStructure *sync = structure ("meta, need-clock-sync=true");
  GstStructure *nosync = structure ("meta, need-clock-sync=false");
  // Real auto sinks only when the meta asks for clock sync and fake sinks are not forced; without
  // sync or meta, fake sinks run unsynced; forced fake sinks with sync keep sync and add QoS with
  // 20 ms allowed lateness.
  const struct {
    GstStructure *meta;
    gboolean fakesinks;
    const char *video, *audio;
  } cases[] = {
    { sync, FALSE, "autovideosink", "autoaudiosink" },
    { nosync, TRUE, "fakevideosink sync=false", "fakesink" },
    { nullptr, TRUE, "fakevideosink sync=false", "fakesink" },
    { sync, TRUE, "fakevideosink qos=true max-lateness=20000000", "fakesink sync=true" },
  };
  for (const auto &c : cases) {
    ranvik_set_test_file_globals (c.meta, "unused.ranviktest", c.fakesinks);
    EXPECT_EQ (global ("videosink"), c.video);
    EXPECT_EQ (global ("audiosink"), c.audio);
  }
  gst_structure_free (sync);
  gst_structure_free (nosync);
}

} // namespace
