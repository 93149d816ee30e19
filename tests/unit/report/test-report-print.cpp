/* ranvik_printf and the printers built on it, the log sinks, and the two
 * ways of stopping on bad input. */
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-test.h"
#include "report-test-support.h"

using namespace report_test;

namespace {

// This is the exit code the parent sees for the bail-out paths (ranvik_abort,
// ranvik_error_structure). exit_code keeps only the low 8 bits, so the value is 238.
constexpr int kBailOutStatus = 256 - 18;

std::string
sprintf_string (const char *format, ...) G_GNUC_PRINTF (1, 2);

// Formats printf-style into a std::string, so expected output can include runtime pointer values
// such as a reporter's %p.
std::string
sprintf_string (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  return text;
}

RanvikReport *
new_report (const char *id, RanvikReporter *reporter, const char *message)
{
  // The issue is looked up by the quark of id.
  return ranvik_report_new (ranvik_issue_from_id (g_quark_from_string (id)),
      reporter, message);
}

/* A pseudo-terminal whose slave side a child can write to; read back from
 * the master once the child is done. */
class Pty {
public:
  Pty ()
  {
    // Opens the master, then the slave by name. Any failed step returns early and leaves ok()
    // false, which tests assert before use.
    master_ = posix_openpt (O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt (master_) != 0 || unlockpt (master_) != 0)
      return;
    slave_ = open (ptsname (master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0)
      return;
    struct termios raw;
    tcgetattr (slave_, &raw);
    // Raw mode turns off the terminal's output processing, so bytes come back on the master
    // exactly as written. A trailing \r stays \r, and \n is not turned into \r\n.
    cfmakeraw (&raw);
    tcsetattr (slave_, TCSANOW, &raw);
  }
  ~Pty ()
  {
    if (slave_ >= 0)
      close (slave_);
    if (master_ >= 0)
      close (master_);
  }
  bool ok () const { return master_ >= 0 && slave_ >= 0; }
  int slave () const { return slave_; }

  /* Everything written so far (call after the writers are gone). */
  std::string drain ()
  {
    // Non-blocking mode makes the loop end once the queued data is read, instead of waiting for
    // more.
    fcntl (master_, F_SETFL, O_NONBLOCK);
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read (master_, buf, sizeof buf)) > 0)
      data.append (buf, n);
    return data;
  }

private:
  int master_ = -1;
  int slave_ = -1;
};

/* --- stand-ins for the scenario engine's actions and action types ------- */

GstBuffer *fake_action = nullptr;
GstBuffer *fake_sub_action = nullptr;
GstBuffer *fake_printed_action = nullptr;
GstBuffer *fake_action_type = nullptr;
GstBuffer *fake_private_type = nullptr;
GstStructure *fake_action_structure = nullptr;

// The fake GstBuffers are used only as distinct addresses. Each is recognised by pointer
// comparison: the two actions get nesting levels 0 and 2, the printed action and the private type
// are silent, the action type appends a doc heading to type_doc, and anything else is OTHER.
RanvikPrintfSourceKind
classify_fake (gpointer source, gint *action_level, GString *type_doc)
{
  if (source == fake_action) {
    *action_level = 0;
    return RANVIK_PRINTF_SOURCE_ACTION;
  }
  if (source == fake_sub_action) {
    *action_level = 2;
    return RANVIK_PRINTF_SOURCE_ACTION;
  }
  if (source == fake_printed_action || source == fake_private_type)
    return RANVIK_PRINTF_SOURCE_SILENT;
  if (source == fake_action_type) {
    g_string_append (type_doc, "\n## fake-type\n\n");
    return RANVIK_PRINTF_SOURCE_ACTION_TYPE;
  }
  return RANVIK_PRINTF_SOURCE_OTHER;
}

gboolean
describe_fake (gpointer source, RanvikActionDescription *desc)
{
  if (source != fake_action && source != fake_sub_action)
    return FALSE;
  desc->type = "seek";
  desc->filename = "/s/a.scenario";
  desc->lineno = 4;
  desc->debug = "> 4| seek, start=1.0\n";
  // The sub-action has no scenario name and no repeat count. Because of this, its printed
  // description says (no scenario) and has no [repeat=...] part.
  desc->scenario_name = source == fake_action ? "sc" : nullptr;
  desc->repeat = 1;
  desc->n_repeats = source == fake_action ? 3 : 0;
  desc->rangename = nullptr;
  // The fields of this structure are what the description lists; ActionDescription swaps it in the
  // middle of the test.
  desc->structure = fake_action_structure;
  desc->level = source == fake_action ? 0 : 2;
  return TRUE;
}

class FakeActions : public testing::Test {
protected:
  void SetUp () override
  {
    fake_action = gst_buffer_new ();
    fake_sub_action = gst_buffer_new ();
    fake_printed_action = gst_buffer_new ();
    fake_action_type = gst_buffer_new ();
    fake_private_type = gst_buffer_new ();
    fake_action_structure = gst_structure_from_string (
        "seek, start=(guint64)1000000000, flags=(string)\"key-unit accurate\", "
        "repeat=(int)3, __lineno__=(int)4, rate=(double)2.0;", nullptr);
    // Installing the hooks makes ranvik_printf and ranvik_print_action consult the fakes above.
    _ranvik_report_set_action_hooks (classify_fake, describe_fake);
  }
  void TearDown () override
  {
    // The hooks are removed before the buffers are freed, so no hook is left comparing against
    // freed pointers.
    _ranvik_report_set_action_hooks (nullptr, nullptr);
    for (GstBuffer **b : {&fake_action, &fake_sub_action, &fake_printed_action,
             &fake_action_type, &fake_private_type})
      gst_clear_buffer (b);
    g_clear_pointer (&fake_action_structure, gst_structure_free);
  }
};

} // namespace

/* ------------------------------------------------------------- prefixes */

TEST (Printf, PrefixNamesTheSource)
{
  RanvikReporter *named = new_reporter ("my-monitor");
  RanvikReporter *unnamed = new_reporter (nullptr);
  GstPad *pad = gst_pad_new ("the-pad", GST_PAD_SRC);
  GObject *plain = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));

  std::string out = capture_stdout ([&] {
    ranvik_printf (nullptr, "no source %d|", 1);
    ranvik_printf (named, "reporter|");
    ranvik_printf (unnamed, "unnamed reporter|");
    ranvik_printf (pad, "gst object|");
    ranvik_printf (plain, "gobject|");
  });

  // A null source prints its text unchanged. Every other source starts a new line with a prefix
  // and "-->". The prefix is the reporter's name, a GstObject's name, or <TypeName@address> for an
  // unnamed reporter or a plain GObject.
  EXPECT_EQ (out, "no source 1|"
      "\nmy-monitor --> reporter|"
      + sprintf_string ("\n<TestReporter@%p> --> unnamed reporter|", unnamed)
      + "\nthe-pad --> gst object|"
      + sprintf_string ("\n<GObject@%p> --> gobject|", plain));

  g_object_unref (named);
  g_object_unref (unnamed);
  gst_object_unref (pad);
  g_object_unref (plain);
}

TEST (Printf, UsesGStreamerFormats)
{
  GstCaps *caps = gst_caps_from_string ("video/x-raw, width=(int)2");
  std::string out = capture_stdout ([&] {
    ranvik_printf (nullptr, "%" GST_PTR_FORMAT " at %" GST_TIME_FORMAT "\n", caps,
        GST_TIME_ARGS (GST_SECOND + 5));
  });
  // GST_PTR_FORMAT prints the caps as a string, and GST_TIME_FORMAT renders one second plus 5 ns
  // as 0:00:01.000000005.
  EXPECT_EQ (out, "video/x-raw, width=(int)2 at 0:00:01.000000005\n");
  gst_caps_unref (caps);
}

TEST_F (FakeActions, ActionsAndActionTypesGoThroughTheHooks)
{
  std::string out = capture_stdout ([&] {
    ranvik_printf (fake_action, "top|");
    ranvik_printf (fake_sub_action, "sub|");
    ranvik_printf (fake_printed_action, "never shown|");
    ranvik_printf (fake_private_type, "never shown either|");
    ranvik_printf (fake_action_type, "doc|");
    ranvik_print_action (reinterpret_cast<RanvikAction *> (fake_action), "message|");
  });
  // Level 0 gets a plain "Executing " prefix and level 2 gets an indented arrow. Silent sources
  // print nothing. The action type's doc heading comes before its text.
  EXPECT_EQ (out, "Executing top|"
      "  ↳ Executing sub|"
      "\n## fake-type\n\ndoc|"
      "Executing message|");
}

TEST_F (FakeActions, ActionDescription)
{
  std::string out = capture_stdout ([&] {
    ranvik_print_action (reinterpret_cast<RanvikAction *> (fake_action), nullptr);
    ranvik_print_action (reinterpret_cast<RanvikAction *> (fake_sub_action), nullptr);
  });
  // With no message, the action is described by type, file:line, scenario name, repeat count, then
  // one line per structure field, with indentation growing by level. repeat and __lineno__ are not
  // listed, and start in nanoseconds prints as a time.
  EXPECT_EQ (out,
      "Executing `seek` at /s/a.scenario:4(sc) [repeat=1/3] ( "
      "\n    - start=0:00:01.000000000"
      "\n    - flags=\"key-unit\\ accurate\""
      "\n    - rate=2"
      "\n )\n"
      "  ↳ Executing `seek` at /s/a.scenario:4(no scenario) ( "
      "\n       - start=0:00:01.000000000"
      "\n       - flags=\"key-unit\\ accurate\""
      "\n       - rate=2"
      "\n    )\n");

  gst_structure_free (fake_action_structure);
  // This structure holds only repeat and __filename__, so no fields are listed and the parentheses
  // close on the same line.
  fake_action_structure = gst_structure_new ("stop", "repeat", G_TYPE_INT, 1,
      "__filename__", G_TYPE_STRING, "x", nullptr);
  out = capture_stdout ([&] {
    ranvik_print_action (reinterpret_cast<RanvikAction *> (fake_action), nullptr);
  });
  EXPECT_EQ (out, "Executing `seek` at /s/a.scenario:4(sc) [repeat=1/3] ( )\n");
}

/* --------------------------------------------------------------- reports */

TEST (ReportPrint, FullLayout)
{
  RanvikReporter *up = new_reporter ("up", RANVIK_SHOW_NONE);
  RanvikReporter *down = new_reporter ("down", RANVIK_SHOW_NONE);
  RanvikReport *report = new_report ("buffer::after-eos", up, "line one\nline two");
  RanvikReport *repeated = new_report ("buffer::after-eos", up, "again");
  RanvikReport *shadow = new_report ("buffer::after-eos", down, "shadowed");
  ranvik_report_add_repeated_report (report, repeated);
  // shadow goes under report, so its reporter joins the Detected on list.
  ASSERT_TRUE (ranvik_report_set_master_report (shadow, report));

  std::string out = capture_stdout ([&] { ranvik_report_printf (report); });
  // The level word is right-aligned in a fixed width, and later lines of a message line up under
  // its first line. Each repeated report adds its own Details line.
  EXPECT_EQ (out,
      "     issue : buffer was received after EOS\n"
      "             Detected on <up, down>\n"
      "             Details : line one\n"
      "                     line two\n"
      "             Details : again\n"
      "             Description : a pad shouldn't receive any more buffers after it gets EOS\n"
      "\n");

  ranvik_report_unref (shadow);
  ranvik_report_unref (repeated);
  ranvik_report_unref (report);
  g_object_unref (up);
  g_object_unref (down);
}

TEST (ReportPrint, WithoutMessageOrDescription)
{
  RanvikReporter *rep = new_reporter ("rep", RANVIK_SHOW_NONE);
  RanvikReport *report = new_report ("event::caps-duplicate", rep, nullptr);
  std::string out = capture_stdout ([&] { ranvik_report_printf (report); });
  // With no message there is no Details line, and this issue prints no Description line.
  EXPECT_EQ (out,
      "   warning : received the same caps twice\n"
      "             Detected on <rep>\n"
      "\n");
  ranvik_report_unref (report);
  g_object_unref (rep);
}

TEST (ReportPrint, DotfileAndBacktraceLines)
{
  RanvikReporter *rep = new_reporter ("rep", RANVIK_SHOW_NONE);
  RanvikReport *report = new_report ("event::caps-duplicate", rep, "d");
  // Setting these fields directly tests the dotfile and backtrace lines without making a real
  // graph or trace.
  report->dotfile_name = g_strdup ("graph");
  report->trace = g_strdup ("frame one\nframe two\n");

  const std::string head =
      "   warning : received the same caps twice\n"
      "             Detected on <rep>\n"
      "             Details : d\n";
  const std::string tail =
      "             backtrace :\n"
      "               frame one\n"
      "               frame two\n"
      "\n";

  struct Case {
    const char *url;
    const char *dir;
    const char *line;
  };
  // The dotfile line uses RANVIK_DEBUG_DUMP_DOT_URL first, then GST_DEBUG_DUMP_DOT_DIR, and
  // otherwise says that no dotfile was made.
  const Case cases[] = {
    {"http://host/dots", "/tmp/dots", "             dotfile : http://host/dots/graph.dot\n"},
    {nullptr, "/tmp/dots", "             dotfile : /tmp/dots/graph.dot\n"},
    {nullptr, nullptr,
     "             dotfile : no dotfile produced as GST_DEBUG_DUMP_DOT_DIR is not set.\n"},
  };
  for (const auto &c : cases) {
    // Each case runs in a child so its environment changes stay there; an empty string unsets the
    // variable.
    auto r = run_in_child ([&] { ranvik_report_printf (report); },
        {{"RANVIK_DEBUG_DUMP_DOT_URL", c.url ? c.url : ""},
         {"GST_DEBUG_DUMP_DOT_DIR", c.dir ? c.dir : ""}});
    EXPECT_EQ (r.out, head + c.line + tail);
  }

  ranvik_report_unref (report);
  g_object_unref (rep);
}

/* ------------------------------------------------- position, skip, tty */

TEST (Position, LineEndsWithNewlineUnlessOnATerminal)
{
  auto r = run_in_child ([] {
    // Re-initialising in the child makes the module inspect the redirected stdout, which is a file
    // and not a terminal.
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_print_position (GST_SECOND, GST_CLOCK_TIME_NONE, 1.0, nullptr);
    gchar extra[] = "buffering 50%";
    ranvik_print_position (0, 90 * GST_SECOND, -2.5, extra);
    printf ("tty=%d", is_tty ());
  });
  // An unknown duration prints as 99:99:99.999999999, and extra text goes just before the closing
  // "/>". When stdout is not a terminal, each line ends with \n.
  EXPECT_EQ (r.out,
      "<position: 0:00:01.000000000 duration: 99:99:99.999999999 speed: 1.000000 />\n"
      "<position: 0:00:00.000000000 duration: 0:01:30.000000000 speed: -2.500000 buffering 50%/>\n"
      "tty=0");

  Pty pty;
  ASSERT_TRUE (pty.ok ());
  r = run_in_child ([&] {
    // stdout is moved to the pty slave before init, so the module sees a terminal. The line then
    // ends in \r so the next one overwrites it.
    dup2 (pty.slave (), STDOUT_FILENO);
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_print_position (GST_SECOND, 2 * GST_SECOND, 1.0, nullptr);
  });
  EXPECT_EQ (pty.drain (),
      "<position: 0:00:01.000000000 duration: 0:00:02.000000000 speed: 1.000000 />\r");
}

TEST (SkipTest, PrintsATapSkipLineWithoutServer)
{
  std::string out = capture_stdout ([] { ranvik_skip_test ("no %s here", "decoder"); });
  // With no server, skipping prints a TAP skip line with the formatted reason and no trailing
  // newline.
  EXPECT_EQ (out, "ok 1 # SKIP no decoder here");
}

/* ------------------------------------------------------------------ sinks */

TEST (Sinks, EveryTextGoesToEverySink)
{
  std::string dir = ranvik_test::temp_dir ();
  // The file is filled beforehand to check that opening it as a sink truncates it.
  std::string log = ranvik_test::write_file (dir, "a.log", "old contents\n");

  auto r = run_in_child ([] {
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_printf (nullptr, "hello\n");
    ranvik_printf (nullptr, "world\n");
  }, {{"RANVIK_FILE", "stdout;" + log}});
  EXPECT_EQ (r.out, "hello\nworld\n");
  EXPECT_EQ (read_file (log), "hello\nworld\n") << "the file must be truncated";
  EXPECT_EQ (r.err, "");

  r = run_in_child ([] {
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_printf (nullptr, "to stderr\n");
  }, {{"RANVIK_FILE", "stderr"}});
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "to stderr\n");
}

TEST (Sinks, EmptyValueMeansStandardOutput)
{
  auto r = run_in_child ([] {
    // Set inside the child, the variable is present but empty rather than unset.
    g_setenv ("RANVIK_FILE", "", TRUE);
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_printf (nullptr, "hello\n");
  });
  EXPECT_EQ (r.out, "hello\n");
  EXPECT_EQ (r.err, "");
}

TEST (Sinks, UnopenableFileFallsBackToStandardError)
{
  std::string dir = ranvik_test::temp_dir ();
  std::string bad = dir + "/missing/x.log";
  auto r = run_in_child ([] {
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_printf (nullptr, "hello\n");
  }, {{"RANVIK_FILE", bad + ";stdout"}});
  EXPECT_EQ (r.err, "Could not open log file '" + bad
      + "' for writing: No such file or directory\nhello\n");
  EXPECT_EQ (r.out, "hello\n");
}

TEST (Sinks, InitialisingAgainKeepsTheLog)
{
  std::string dir = ranvik_test::temp_dir ();
  std::string log = dir + "/b.log";
  auto r = run_in_child ([] {
    ranvik_report_deinit ();
    ranvik_report_init ();
    ranvik_printf (nullptr, "first\n");
    // A second init without deinit must not reopen and truncate the file, so both lines survive.
    ranvik_report_init ();
    ranvik_printf (nullptr, "second\n");
    ranvik_report_deinit ();
  }, {{"RANVIK_FILE", log}});
  EXPECT_EQ (read_file (log), "first\nsecond\n");
}

/* -------------------------------------------------------------- bail out */

TEST (BailOut, AbortPrintsOneLineAndExits)
{
  auto r = run_in_child ([] { ranvik_abort ("boom %d", 3); });
  EXPECT_TRUE (r.exited);
  EXPECT_EQ (r.exit_code, kBailOutStatus);
  // Bail-out text goes only to stderr, as one "Bail out!" line.
  EXPECT_EQ (r.err, "Bail out! boom 3\n");
  EXPECT_EQ (r.out, "");
}

TEST (BailOut, ErrorStructureNamesTheLocation)
{
  auto r = run_in_child ([] {
    GstStructure *s = gst_structure_new ("thing",
        "__filename__", G_TYPE_STRING, "/p/a.scenario",
        "__lineno__", G_TYPE_INT, 7,
        "__debug__", G_TYPE_STRING, "> 7| thing\n", nullptr);
    ranvik_error_structure (s, "Bad thing %d", 42);
  });
  EXPECT_TRUE (r.exited);
  EXPECT_EQ (r.exit_code, kBailOutStatus);
  // The location comes from __filename__ and __lineno__, and __debug__ is printed after the
  // message.
  EXPECT_EQ (r.err, "Bail out! ERROR: /p/a.scenario:7: Bad thing 42\n> 7| thing\n\n\n");

  r = run_in_child ([] {
    GstStructure *s = gst_structure_new_empty ("no-location");
    ranvik_error_structure (s, "oops");
  });
  EXPECT_EQ (r.exit_code, kBailOutStatus);
  // Missing location fields, or no structure at all, print as Unknown:-1.
  EXPECT_EQ (r.err, "Bail out! ERROR: Unknown:-1: oops\n\n\n");

  r = run_in_child ([] { ranvik_error_structure (nullptr, "oops %s", "again"); });
  EXPECT_EQ (r.exit_code, kBailOutStatus);
  EXPECT_EQ (r.err, "Bail out! ERROR: Unknown:-1: oops again\n\n\n");
}

TEST_F (FakeActions, ErrorStructureOnAnAction)
{
  // For an action, the location and debug text come from the describe hook.
  auto r = run_in_child ([] { ranvik_error_structure (fake_action, "failed"); });
  EXPECT_EQ (r.exit_code, kBailOutStatus);
  EXPECT_EQ (r.err, "Bail out! ERROR: /s/a.scenario:4: failed\n> 4| seek, start=1.0\n\n\n");
}

TEST (BailOut, ErrorIsRedOnAColourTerminal)
{
  Pty pty;
  ASSERT_TRUE (pty.ok ());
  auto r = run_in_child ([&] {
    // With stderr on a pty, ERROR is wrapped in GStreamer's red escape and reset with \033[0m.
    dup2 (pty.slave (), STDERR_FILENO);
    ranvik_error_structure (nullptr, "oops");
  });
  EXPECT_EQ (r.exit_code, kBailOutStatus);
  g_autofree gchar *red = gst_debug_construct_term_color (GST_DEBUG_FG_RED);
  EXPECT_EQ (pty.drain (),
      std::string ("Bail out! ") + red + "ERROR\033[0m: Unknown:-1: oops\n\n\n");
}
