/* Clock times, enums and flags, string lists, property setting, element
 * matching, and number reading under a comma-decimal locale. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ranvik-test.h"
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

using ranvik_test::contains;

namespace {

// Exit status 238, the low byte of -18, because a process exit status keeps only eight bits; every
// bail-out death test below expects exactly this.
constexpr int kBailOutStatus = -18 & 0xff;

// Parses structure text; a parse failure is recorded against the current test along with the text,
// but null is still returned to the caller.
GstStructure *
structure (const char *text)
{
  GstStructure *s = gst_structure_from_string (text, nullptr);
  EXPECT_NE (s, nullptr) << text;
  return s;
}

TEST (ClockTime, FieldTypes)
{
  GstStructure *s = structure ("s, text=(string)0:00:01.500000000, short=(string)0:00:01.5, "
      "trailing=(string)\"1:02:03.000000004 and more\", hm=(string)1:00, word=(string)soon, "
      "d=(double)0.1, tiny=(double)1e-9, unset=(double)-1.0, neg=(double)-2.0, "
      "huge=(double)1e300, i=(int)5, minus=(int)-1, u=(uint)7, "
      "i64=(gint64)9000000000, u64=(guint64)18446744073709551615, b=(boolean)true");
  // The rows pin the rules. In "H:MM:SS.fraction" the fraction digits count as nanoseconds, so
  // "0:00:01.5" is 1 s + 5 ns = 1000000005. Text after the time is ignored, so 1:02:03 is 3723 s.
  // "1:00" and words fail. The double 0.1 gives 100000000, -1.0 means none, and other negatives
  // and 1e300 fail. Integers are taken as they are, with -1 meaning none. Booleans and absent
  // fields fail.
  const struct {
    const char *field;
    gboolean ok;
    GstClockTime time;
  } cases[] = {
    { "text", TRUE, 1500000000 },
    { "short", TRUE, 1000000005 },
    { "trailing", TRUE, 3723 * GST_SECOND + 4 },
    { "hm", FALSE, GST_CLOCK_TIME_NONE },
    { "word", FALSE, GST_CLOCK_TIME_NONE },
    { "d", TRUE, 100000000 },
    { "tiny", TRUE, 4 },
    { "unset", TRUE, GST_CLOCK_TIME_NONE },
    { "neg", FALSE, GST_CLOCK_TIME_NONE },
    { "huge", FALSE, GST_CLOCK_TIME_NONE },
    { "i", TRUE, 5 },
    { "minus", TRUE, GST_CLOCK_TIME_NONE },
    { "u", TRUE, 7 },
    { "i64", TRUE, 9000000000 },
    { "u64", TRUE, G_MAXUINT64 },
    { "b", FALSE, GST_CLOCK_TIME_NONE },
    { "missing", FALSE, GST_CLOCK_TIME_NONE },
  };
  for (const auto &c : cases) {
    // Seeded with 12345, so rows expecting GST_CLOCK_TIME_NONE prove the output is overwritten
    // even when FALSE is returned, not merely left alone.
    GstClockTime t = 12345;
    EXPECT_EQ (ranvik_utils_get_clocktime (s, c.field, &t), c.ok) << c.field;
    EXPECT_EQ (t, c.time) << c.field;
  }
  gst_structure_free (s);
}

TEST (EnumsAndFlags, FromString)
{
  guint value = 0;
  // An enum value may be given by nick, full name or number; "2" maps to GST_STATE_READY because
  // that is its numeric value.
  EXPECT_TRUE (ranvik_utils_enum_from_str (GST_TYPE_STATE, "playing", &value));
  EXPECT_EQ (value, (guint) GST_STATE_PLAYING);
  EXPECT_TRUE (ranvik_utils_enum_from_str (GST_TYPE_STATE, "GST_STATE_PAUSED", &value));
  EXPECT_EQ (value, (guint) GST_STATE_PAUSED);
  EXPECT_TRUE (ranvik_utils_enum_from_str (GST_TYPE_STATE, "2", &value));
  EXPECT_EQ (value, (guint) GST_STATE_READY);

  // Flag nicks are joined with '+', and full names and numbers work as for enums.
  EXPECT_EQ (ranvik_utils_flags_from_str (GST_TYPE_SEEK_FLAGS, "flush+accurate"),
      (guint) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE));
  EXPECT_EQ (ranvik_utils_flags_from_str (GST_TYPE_SEEK_FLAGS, "GST_SEEK_FLAG_KEY_UNIT"),
      (guint) GST_SEEK_FLAG_KEY_UNIT);
  EXPECT_EQ (ranvik_utils_flags_from_str (GST_TYPE_SEEK_FLAGS, "1"), (guint) GST_SEEK_FLAG_FLUSH);

  // An unknown name ends the process; the '+' in the next pattern is escaped because EXPECT_EXIT
  // matches a regular expression.
  EXPECT_EXIT (ranvik_utils_enum_from_str (GST_TYPE_STATE, "sleeping", &value),
      testing::ExitedWithCode (kBailOutStatus), "Bail out! Invalid enum: sleeping");
  EXPECT_EXIT (ranvik_utils_flags_from_str (GST_TYPE_SEEK_FLAGS, "flush+bogus"),
      testing::ExitedWithCode (kBailOutStatus), "Bail out! Invalid flags: flush\\+bogus");
}

TEST (StringList, Field)
{
  GstStructure *s = structure ("s, one=(string)a, many={ (string)a, (string)\"b c\" }, "
      "empty=(string)\"\", n=(int)1, mixed={ (int)1, (int)2 }");
  // An absent field gives null, a lone string a one-element vector, and the empty string also one
  // element, so emptiness is not taken as absence.
  EXPECT_EQ (ranvik_utils_get_strv (s, "missing"), nullptr);

  gchar **v = ranvik_utils_get_strv (s, "one");
  ASSERT_EQ (g_strv_length (v), 1u);
  EXPECT_STREQ (v[0], "a");
  g_strfreev (v);

  v = ranvik_utils_get_strv (s, "many");
  ASSERT_EQ (g_strv_length (v), 2u);
  EXPECT_STREQ (v[1], "b c");
  g_strfreev (v);

  v = ranvik_utils_get_strv (s, "empty");
  ASSERT_EQ (g_strv_length (v), 1u);
  g_strfreev (v);

  /* A wrong type is bad input: a clear stop, not a trap. */
  EXPECT_EXIT (ranvik_utils_get_strv (s, "n"), testing::ExitedWithCode (kBailOutStatus),
      "Bail out! n must have type list of string \\(or a string\\), e.g. n=\\{ val1, val2 \\}, "
      "got: \"1\" in s, one=");
  // A list holding non-strings is rejected just like a plain int; parentheses and braces in the
  // expected text above are escaped for the regular expression.
  EXPECT_EXIT (ranvik_utils_get_strv (s, "mixed"), testing::ExitedWithCode (kBailOutStatus),
      "Bail out! mixed must have type list of string");
  gst_structure_free (s);
}

/* A small object whose properties misbehave the way real elements can. */
struct TestObject {
  // Must stay the first member: the casts from GObject * in the property handlers and tests rely
  // on the instance starting with it.
  GObject parent;
  gint number;
  gboolean flag;
};
struct TestObjectClass {
  GObjectClass parent;
};

// GObject property ids must be nonzero, so PROP_0 fills the zero slot and is never installed.
enum { PROP_0, PROP_NUMBER, PROP_STICKY, PROP_WRITE_ONLY, PROP_FLAG };

// Defines test_object_get_type and requires test_object_class_init and test_object_init under
// exactly these names.
G_DEFINE_TYPE (TestObject, test_object, G_TYPE_OBJECT)

void
test_object_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<TestObject *> (object);
  switch (id) {
    case PROP_NUMBER:
      self->number = g_value_get_int (value);
      break;
    case PROP_FLAG:
      self->flag = g_value_get_boolean (value);
      break;
    default:
      /* "sticky" ignores what it is given; "write-only" has nothing to read. */
      break;
  }
}

void
test_object_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<TestObject *> (object);
  switch (id) {
    case PROP_NUMBER:
      g_value_set_int (value, self->number);
      break;
    case PROP_STICKY:
      // Always reports 7 whatever was set, so a set-then-read-back check on "sticky" sees a
      // mismatch.
      g_value_set_int (value, 7);
      break;
    case PROP_FLAG:
      g_value_set_boolean (value, self->flag);
      break;
    default:
      break;
  }
}

void
test_object_class_init (TestObjectClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = test_object_set_property;
  object_class->get_property = test_object_get_property;
  // Names' nicks and blurbs are empty; only types, ranges and read/write flags matter here.
  g_object_class_install_property (object_class, PROP_NUMBER,
      g_param_spec_int ("number", "", "", G_MININT, G_MAXINT, 0, G_PARAM_READWRITE));
  g_object_class_install_property (object_class, PROP_STICKY,
      g_param_spec_int ("sticky", "", "", G_MININT, G_MAXINT, 7, G_PARAM_READWRITE));
  // Writable but not readable, so the setter under test has no value to read back after setting
  // it.
  g_object_class_install_property (object_class, PROP_WRITE_ONLY,
      g_param_spec_int ("write-only", "", "", G_MININT, G_MAXINT, 0, G_PARAM_WRITABLE));
  g_object_class_install_property (object_class, PROP_FLAG,
      g_param_spec_boolean ("flag", "", "", FALSE, G_PARAM_READWRITE));
}

// GObject zero-fills instance memory, so number and flag start at 0 with nothing to do here.
void
test_object_init (TestObject *self)
{
}

/* Without a reporter, failures go to the debug log; catch them there. */
std::vector<std::string> logged_errors;

void
capture_errors (GstDebugCategory *category, GstDebugLevel level, const gchar *file,
    const gchar *function, gint line, GObject *object, GstDebugMessage *message, gpointer)
{
  // Keeps only error-level messages of the "ranvikutils" category, as formatted text; other levels
  // and other categories' errors are dropped.
  if (level == GST_LEVEL_ERROR && g_strcmp0 (gst_debug_category_get_name (category), "ranvikutils") == 0)
    logged_errors.emplace_back (gst_debug_message_get (message));
}

class SetProperty : public testing::Test {
protected:
  void SetUp () override
  {
    // logged_errors is shared by all tests, so it is emptied first to count only this test's
    // errors.
    logged_errors.clear ();
    // Removing the default printer keeps expected errors off the console while capture_errors
    // still receives them.
    gst_debug_remove_log_function (gst_debug_log_default);
    gst_debug_add_log_function (capture_errors, nullptr, nullptr);
    // When the default threshold is below ERROR, debug output is off, so the category is raised to
    // ERROR to make its messages reach capture_errors.
    if (gst_debug_get_default_threshold () < GST_LEVEL_ERROR)
      gst_debug_set_threshold_for_name ("ranvikutils", GST_LEVEL_ERROR);
    object = static_cast<GObject *> (g_object_new (test_object_get_type (), nullptr));
  }
  void TearDown () override
  {
    // Undoes SetUp's log-function swap so later tests print through the default printer again.
    gst_debug_remove_log_function (capture_errors);
    gst_debug_add_log_function (gst_debug_log_default, nullptr, nullptr);
    g_object_unref (object);
  }

  // The null first argument means no reporter, which sends failures to the debug log captured
  // above; flags is an int so callers can pass one enum value or an OR of several without a cast.
  RanvikActionReturn set (const char *property, const GValue *value, int flags = 0)
  {
    return ranvik_object_set_property_full (nullptr, object, property, value,
        static_cast<RanvikObjectSetPropertyFlags> (flags));
  }

  GObject *object = nullptr;
};

TEST_F (SetProperty, FromStringsAndValues)
{
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_STRING);
  g_value_set_string (&v, "42");
  // A string is deserialized to the property's type, "42" becoming the int 42.
  EXPECT_EQ (set ("number", &v), RANVIK_EXECUTE_ACTION_OK);
  EXPECT_EQ (reinterpret_cast<TestObject *> (object)->number, 42);
  g_value_set_string (&v, "true");
  EXPECT_EQ (ranvik_object_set_property (nullptr, object, "flag", &v, FALSE), RANVIK_EXECUTE_ACTION_OK);
  EXPECT_TRUE (reinterpret_cast<TestObject *> (object)->flag);
  g_value_unset (&v);

  g_value_init (&v, G_TYPE_DOUBLE);
  g_value_set_double (&v, 3.0);
  // A double is converted for the int property, 3.0 giving 3.
  EXPECT_EQ (set ("number", &v), RANVIK_EXECUTE_ACTION_OK);
  EXPECT_EQ (reinterpret_cast<TestObject *> (object)->number, 3);
  g_value_unset (&v);
  // None of the successful sets may log anything.
  EXPECT_TRUE (logged_errors.empty ());
}

TEST_F (SetProperty, MissingProperty)
{
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_INT);
  // A missing property returns ERROR rather than ERROR_REPORTED; TRUE in the short form, or the
  // OPTIONAL flag, turns it into success.
  EXPECT_EQ (set ("nope", &v), RANVIK_EXECUTE_ACTION_ERROR);
  EXPECT_EQ (ranvik_object_set_property (nullptr, object, "nope", &v, TRUE), RANVIK_EXECUTE_ACTION_OK);
  EXPECT_EQ (set ("nope", &v, RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL), RANVIK_EXECUTE_ACTION_OK);
  // Only the first, non-optional call logs, hence exactly one message.
  ASSERT_EQ (logged_errors.size (), 1u);
  EXPECT_EQ (logged_errors[0], "Target doesn't have property nope");
}

TEST_F (SetProperty, Failures)
{
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_STRING);
  g_value_set_string (&v, "many");
  // "many" cannot be deserialized to an int.
  EXPECT_EQ (set ("number", &v), RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
  g_value_unset (&v);

  g_value_init (&v, G_TYPE_POINTER);
  // A pointer value cannot be converted to an int.
  EXPECT_EQ (set ("number", &v), RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
  g_value_unset (&v);

  g_value_init (&v, G_TYPE_INT);
  g_value_set_int (&v, 3);
  // Writing 3 reads back 7, so the value check fails; NO_VALUE_CHECK skips that read-back and
  // succeeds.
  EXPECT_EQ (set ("sticky", &v), RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_EQ (set ("sticky", &v, RANVIK_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK), RANVIK_EXECUTE_ACTION_OK);
  /* Nothing to read back: no false mismatch. */
  EXPECT_EQ (set ("write-only", &v), RANVIK_EXECUTE_ACTION_OK);
  g_value_unset (&v);

  // Three reports in call order: deserialization, conversion, read-back mismatch; the text between
  // '<' and '>' is not compared.
  ASSERT_EQ (logged_errors.size (), 3u);
  EXPECT_TRUE (g_str_has_prefix (logged_errors[0].c_str (), "Could not set <"));
  EXPECT_TRUE (g_str_has_suffix (logged_errors[0].c_str (), ">::number as value many could not be deserialize to GParamInt"))
      << logged_errors[0];
  EXPECT_TRUE (g_str_has_suffix (logged_errors[1].c_str (), "> property number to type gpointer (wanted type GParamInt)"))
      << logged_errors[1];
  EXPECT_TRUE (g_str_has_suffix (logged_errors[2].c_str (), ">::sticky failed, expected value: 3 value after setting 7"))
      << logged_errors[2];
}

TEST (Elements, KlassAndTarget)
{
  GstElement *convert = gst_element_factory_make ("videoconvert", "conv0");
  ASSERT_NE (convert, nullptr);
  // Guards what the checks below rest on: the installed videoconvert's klass begins with
  // "Filter/Converter/Video".
  const gchar *klass = gst_element_class_get_metadata (GST_ELEMENT_GET_CLASS (convert), GST_ELEMENT_METADATA_KLASS);
  ASSERT_TRUE (g_str_has_prefix (klass, "Filter/Converter/Video")) << klass;

  // Klass matching compares whole '/'-separated words in any order: reversed "Converter/Filter"
  // and "" match, "Video/Decoder" fails on Decoder, and "Vid" fails as only part of a word.
  EXPECT_TRUE (ranvik_element_has_klass (convert, "Converter/Filter"));
  EXPECT_TRUE (ranvik_element_has_klass (convert, "Video"));
  EXPECT_TRUE (ranvik_element_has_klass (convert, ""));
  EXPECT_FALSE (ranvik_element_has_klass (convert, "Video/Decoder"));
  EXPECT_FALSE (ranvik_element_has_klass (convert, "Vid"));

  // One matching criterion among name, klass and factory name is enough, as the wrong-name,
  // right-factory row shows; with no target field nothing matches.
  const struct {
    const char *target;
    gboolean matches;
  } cases[] = {
    { "t, target-element-name=conv0", TRUE },
    { "t, target-element-name=other", FALSE },
    { "t, target-element-klass=Converter", TRUE },
    { "t, target-element-klass=Codec/Decoder", FALSE },
    { "t, target-element-factory-name=videoconvert", TRUE },
    { "t, target-element-factory-name=audioconvert", FALSE },
    { "t, target-element-name=other, target-element-factory-name=videoconvert", TRUE },
    { "t", FALSE },
  };
  for (const auto &c : cases) {
    GstStructure *s = structure (c.target);
    EXPECT_EQ (ranvik_element_matches_target (convert, s), c.matches) << c.target;
    gst_structure_free (s);
  }

  /* Elements made without a factory never match on the factory name. */
  GstElement *bin = GST_ELEMENT (g_object_new (GST_TYPE_BIN, "name", "b", nullptr));
  GstStructure *s = structure ("t, target-element-factory-name=bin");
  EXPECT_FALSE (ranvik_element_matches_target (bin, s));
  gst_structure_free (s);
  gst_object_unref (bin);
  gst_object_unref (convert);
}

/* ------------------------------------------------------------------------ */

/* Switches LC_ALL to a locale whose decimal separator is a comma, building
 * one with localedef when none is installed. */
bool
use_comma_locale ()
{
  // A locale counts only if setlocale succeeds and its decimal point really is a comma; the
  // spellings differ between systems.
  for (const char *name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR" }) {
    if (setlocale (LC_ALL, name) && localeconv ()->decimal_point[0] == ',')
      return true;
  }
  // Otherwise compiles de_DE into a temporary directory; a nonzero status or a signal means no
  // such locale is available and the test is skipped.
  std::string dir = ranvik_test::temp_dir ();
  ranvik_test::RunResult r = ranvik_test::run_command (
      { "localedef", "-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8" }, {}, 60);
  if (r.status != 0 || r.signaled)
    return false;
  // LOCPATH makes the C library look for locales in that directory, so setlocale can load the one
  // just built.
  g_setenv ("LOCPATH", dir.c_str (), TRUE);
  return setlocale (LC_ALL, "de_DE.UTF-8") && localeconv ()->decimal_point[0] == ',';
}

TEST (Locale, NumbersReadTheSameWithCommaDecimalSeparator)
{
  if (!use_comma_locale ())
    GTEST_SKIP () << "no locale with a comma decimal separator can be set here";
  char check[16];
  // Confirms the locale really governs C number formatting before checking that parsing ignores
  // it.
  g_snprintf (check, sizeof check, "%.1f", 1.5);
  ASSERT_STREQ (check, "1,5");

  gchar *error = nullptr;
  // Expressions keep '.' as the decimal point: 1.5*2+0.25 = 3.25, and exponents still work.
  EXPECT_DOUBLE_EQ (ranvik_utils_parse_expression ("1.5*2+0.25", nullptr, nullptr, &error), 3.25);
  EXPECT_EQ (error, nullptr);
  EXPECT_DOUBLE_EQ (ranvik_utils_parse_expression ("1.5e3", nullptr, nullptr, &error), 1500);
  /* A comma is no decimal separator in expressions, whatever the locale. */
  ranvik_utils_parse_expression ("1,5", nullptr, nullptr, &error);
  EXPECT_STREQ (error, "Failed to reach end of input expression, likely malformed input");
  g_free (error);

  std::string dir = ranvik_test::temp_dir ();
  std::string path = ranvik_test::write_file (dir, "l.conf",
      "s, d=(double)0.25, t=0.5, e=(string)\"expr(0.5+0.25)\", v=(string)\"$(half)\"\n");
  GFile *file = g_file_new_for_path (path.c_str ());
  GList *list = _ranvik_utils_structs_read (file, nullptr, &error);
  g_object_unref (file);
  ASSERT_EQ (error, nullptr) << error;
  ASSERT_EQ (g_list_length (list), 1u);
  auto *s = static_cast<GstStructure *> (list->data);

  // Resets global state before installing "half", so only globals set here are in play.
  _ranvik_utils_deinit ();
  GstStructure *g = gst_structure_new ("g", "half", G_TYPE_DOUBLE, 0.5, nullptr);
  ranvik_set_globals (g);
  gst_structure_free (g);
  ASSERT_TRUE (_ranvik_utils_resolve_variables (s, nullptr, RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL, &error)) << error;

  gdouble d = 0;
  EXPECT_TRUE (gst_structure_get_double (s, "d", &d));
  EXPECT_DOUBLE_EQ (d, 0.25);
  EXPECT_TRUE (gst_structure_get_double (s, "e", &d));
  EXPECT_DOUBLE_EQ (d, 0.75);
  // The double 0.5 substituted into text comes out as "0.5", not "0,5".
  EXPECT_STREQ (gst_structure_get_string (s, "v"), "0.5");
  GstClockTime t;
  EXPECT_TRUE (ranvik_utils_get_clocktime (s, "t", &t));
  // The untyped 0.5 is half a second: 500000000 ns.
  EXPECT_EQ (t, 500000000u);
  g_list_free_full (list, (GDestroyNotify) gst_structure_free);
  _ranvik_utils_deinit ();

  // Restores a '.' locale so tests run later in the same process are unaffected.
  setlocale (LC_ALL, "C.UTF-8");
}

} // namespace
