/* The reporter interface and the runner, driven directly: a tiny reporter
 * raises issues and the runner collects them, folds them, matches expected
 * issues and prints the final report.
 *
 * Behaviours that need the environment at library initialisation (RANVIK
 * flags, the report server, graph dumps) or that end the process run in a
 * child: this binary re-executed on one DISABLED_ test. */
#include <gtest/gtest.h>

#include "ranvik.h"
#include "ranvik-private.h"
#include "ranvik-runner-private.h"
#include "ranvik-test.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using ranvik_test::contains;

/* ------------------------------------------------------------------------
 * A reporter that only reports */

G_DECLARE_FINAL_TYPE (TestReporter, test_reporter, TEST, REPORTER, GObject)

struct _TestReporter {
  // Instance data read by the interface methods below; tests change these fields after
  // construction and before raising reports, since each report reads them when it is raised.
  GObject parent;
  // Decision returned for every intercepted report; RANVIK_REPORTER_REPORT by default. The cases
  // below expect KEEP to leave the report on the reporter without the runner storing it, and DROP
  // to leave it on neither.
  RanvikInterceptionReturn intercept;
  /* Level forced on every report it intercepts; NUM_ENTRIES: unchanged. */
  RanvikReportLevel force_level;
  // Answer to get_reporting_level. The default RANVIK_SHOW_UNKNOWN makes the runner's default
  // level apply, while an explicit level such as ALL or MONITOR takes precedence over the runner's
  // default.
  RanvikReportingDetails details;
  // Owned reference, released in finalize; when set, severe reports can dump this pipeline's
  // graph, and when null no pipeline is offered.
  GstPipeline *pipeline;
};

// Applies the forced level to the report before answering, so the runner already sees the new
// level when it decides what to store; forcing IGNORE makes the runner drop an otherwise reported
// critical.
static RanvikInterceptionReturn
test_reporter_intercept (RanvikReporter *reporter, RanvikReport *report)
{
  TestReporter *self = TEST_REPORTER (reporter);

  // NUM_ENTRIES is not a real level, so it serves as the "leave the level alone" marker set by
  // test_reporter_init.
  if (self->force_level != RANVIK_REPORT_LEVEL_NUM_ENTRIES)
    report->level = self->force_level;
  return self->intercept;
}

// Returns the per-reporter detail level unchanged, with no lookup of its own.
static RanvikReportingDetails
test_reporter_get_reporting_level (RanvikReporter *reporter)
{
  return TEST_REPORTER (reporter)->details;
}

// Hands out the stored pipeline, or null when none was set.
static GstPipeline *
test_reporter_get_pipeline (RanvikReporter *reporter)
{
  TestReporter *self = TEST_REPORTER (reporter);
  // The extra reference belongs to the caller, so the field keeps its own reference until
  // finalize.
  return self->pipeline ? GST_PIPELINE (gst_object_ref (self->pipeline)) : nullptr;
}

// Wires the three interface methods the runner calls on a reporter; the name, runner and report
// storage come from the interface itself.
static void
test_reporter_iface_init (RanvikReporterInterface *iface)
{
  iface->intercept_report = test_reporter_intercept;
  iface->get_reporting_level = test_reporter_get_reporting_level;
  iface->get_pipeline = test_reporter_get_pipeline;
}

// Registers TestReporter as a plain GObject implementing the reporter interface, with
// test_reporter_iface_init filling the vtable.
G_DEFINE_TYPE_WITH_CODE (TestReporter, test_reporter, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, test_reporter_iface_init))

enum { PROP_RUNNER = 1 };

// Forwards the runner given at construction to the interface; any other property id is ignored
// silently.
static void
test_reporter_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  if (prop_id == PROP_RUNNER)
    ranvik_reporter_set_runner (RANVIK_REPORTER (object),
        RANVIK_RUNNER (g_value_get_object (value)));
}

// ranvik_reporter_get_runner returns a new reference (the test below unrefs its result), which
// g_value_take_object hands to the GValue without adding another.
static void
test_reporter_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  if (prop_id == PROP_RUNNER)
    g_value_take_object (value, ranvik_reporter_get_runner (RANVIK_REPORTER (object)));
}

// Drops the pipeline reference before chaining up, so the parent finalize runs on an object that
// holds no pipeline.
static void
test_reporter_finalize (GObject *object)
{
  gst_clear_object (&TEST_REPORTER (object)->pipeline);
  G_OBJECT_CLASS (test_reporter_parent_class)->finalize (object);
}

// Installs the property accessors and finalize; the runner property is the interface's, overridden
// rather than redeclared.
static void
test_reporter_class_init (TestReporterClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->set_property = test_reporter_set_property;
  object_class->get_property = test_reporter_get_property;
  object_class->finalize = test_reporter_finalize;
  // Overriding "ranvik-runner" is what lets make_reporter pass the runner to g_object_new, so the
  // reporter is attached before any report.
  g_object_class_override_property (object_class, PROP_RUNNER, "ranvik-runner");
}

// Defaults: report everything, force no level, defer the detail level to the runner.
static void
test_reporter_init (TestReporter *self)
{
  self->intercept = RANVIK_REPORTER_REPORT;
  self->force_level = RANVIK_REPORT_LEVEL_NUM_ENTRIES;
  self->details = RANVIK_SHOW_UNKNOWN;
}

// Deleter letting std::unique_ptr release a GObject reference; dropping the pointer finalises the
// reporter when this is its last reference.
struct ObjectUnref {
  void operator() (gpointer object) const { g_object_unref (object); }
};
using ReporterPtr = std::unique_ptr<TestReporter, ObjectUnref>;

// Creates a reporter already attached to @runner and named @name; a null runner leaves it
// unattached.
static ReporterPtr
make_reporter (RanvikRunner *runner, const char *name)
{
  auto *reporter = static_cast<TestReporter *> (
      g_object_new (test_reporter_get_type (), "ranvik-runner", runner, nullptr));
  // The name is handed over as a fresh copy of @name; the reports' reporter_name and the final
  // report's "Detected on <name>" lines come from it.
  ranvik_reporter_set_name (RANVIK_REPORTER (reporter), g_strdup (name));
  return ReporterPtr (reporter);
}

/* ------------------------------------------------------------------------
 * Issues of these tests */

#define WARNING_ID RANVIK_ISSUE_ID ("runnertest::warning")
#define CRITICAL_ID RANVIK_ISSUE_ID ("runnertest::critical")
#define CRITICAL_NO_TRACE_ID RANVIK_ISSUE_ID ("runnertest::critical-no-trace")
#define ISSUE_ID RANVIK_ISSUE_ID ("runnertest::issue")
#define IGNORED_ID RANVIK_ISSUE_ID ("runnertest::ignored")
#define FULL_ID RANVIK_ISSUE_ID ("runnertest::full")

// Registers one issue for each level these tests need; must run after ranvik_init and before any
// report, as ranvik_report refuses an issue id that was never registered. CRITICAL_NO_TRACE_ID
// carries NO_BACKTRACE so SYNTHETIC can fold it, and FULL_ID carries FULL_DETAILS so its details
// stay visible when folded and its repeats stay attached.
static void
register_test_issues ()
{
  ranvik_issue_register (ranvik_issue_new (WARNING_ID, "a test warning",
      "raised by the runner tests", RANVIK_REPORT_LEVEL_WARNING));
  ranvik_issue_register (ranvik_issue_new (CRITICAL_ID, "a test critical", nullptr,
      RANVIK_REPORT_LEVEL_CRITICAL));
  ranvik_issue_register (ranvik_issue_new_full (CRITICAL_NO_TRACE_ID,
      "a test critical without trace", nullptr, RANVIK_REPORT_LEVEL_CRITICAL,
      RANVIK_ISSUE_FLAGS_NO_BACKTRACE));
  ranvik_issue_register (ranvik_issue_new (ISSUE_ID, "a test issue", nullptr,
      RANVIK_REPORT_LEVEL_ISSUE));
  ranvik_issue_register (ranvik_issue_new (IGNORED_ID, "an ignored test issue", nullptr,
      RANVIK_REPORT_LEVEL_IGNORE));
  ranvik_issue_register (ranvik_issue_new_full (FULL_ID, "a test warning with full details",
      nullptr, RANVIK_REPORT_LEVEL_WARNING, RANVIK_ISSUE_FLAGS_FULL_DETAILS));
}

/* The runner ranvik_init() made, handed out once in main(). Children use it
 * because they may create elements, after which no new runner is allowed. */
static RanvikRunner *initial_runner = nullptr;

/* ------------------------------------------------------------------------
 * Helpers */

struct Output {
  // Everything written to file descriptor 1 while capture ran.
  std::string out;
  // Everything written to file descriptor 2 while capture ran; GLib criticals, the debug log and
  // the "Got criticals" summary land here.
  std::string err;
};

// Reads a whole temporary file back into a string.
static std::string
read_all (FILE *file)
{
  std::string text;
  char buf[4096];
  size_t n;

  // The redirected writes left the position at the end, so reading starts again from the
  // beginning.
  rewind (file);
  while ((n = fread (buf, 1, sizeof buf, file)) > 0)
    text.append (buf, n);
  return text;
}

/* Runs @body with standard output and error going to files. */
static Output
capture (const std::function<void ()> &body)
{
  // Flushing before the redirection keeps output buffered earlier from being written into the
  // capture files.
  fflush (stdout);
  fflush (stderr);
  FILE *out = tmpfile ();
  FILE *err = tmpfile ();
  // Duplicates of the real descriptors, kept so they can be restored after @body.
  int saved_out = dup (1);
  int saved_err = dup (2);
  // Redirection is done on the descriptors, not on the stdio streams, so writes through write(2)
  // by libraries are captured as well as printf output.
  dup2 (fileno (out), 1);
  dup2 (fileno (err), 2);

  body ();

  // Flushes what @body left in the stdio buffers while the descriptors still point at the files;
  // without it that text would appear on the terminal after restoring.
  fflush (stdout);
  fflush (stderr);
  // Restores the original descriptors and closes the duplicates, so nested or later captures start
  // from the real streams.
  dup2 (saved_out, 1);
  dup2 (saved_err, 2);
  close (saved_out);
  close (saved_err);

  // Both files are read only after the descriptors are restored, then closed, which deletes them
  // as tmpfile files.
  Output result { read_all (out), read_all (err) };
  fclose (out);
  fclose (err);
  return result;
}

// Counts non-overlapping occurrences: each match resumes the search just past it, so "aaaa" holds
// "aa" twice, not three times.
static size_t
count_occurrences (const std::string &haystack, const std::string &needle)
{
  size_t count = 0;
  for (size_t pos = 0; (pos = haystack.find (needle, pos)) != std::string::npos;
       pos += needle.size ())
    count++;
  return count;
}

// Parses each text into a GstStructure for _ranvik_runner_add_expected_issues; a text that fails
// to parse fails the current test and is left out, so the returned list may be shorter than
// @texts.
static GList *
structures (std::initializer_list<const char *> texts)
{
  GList *list = nullptr;
  for (const char *text : texts) {
    GstStructure *structure = gst_structure_from_string (text, nullptr);
    EXPECT_NE (structure, nullptr) << text;
    if (structure)
      list = g_list_append (list, structure);
  }
  return list;
}

/* Runs this binary on one child test with @env, the RANVIK* variables of
 * this process removed. */
static ranvik_test::RunResult
run_child (const std::string &test, std::map<std::string, std::string> env)
{
  // The path of the running binary, read through /proc so the child runs this same test program.
  g_autofree gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
  // The marker makes main keep the environment the parent chose instead of cleaning it.
  env["RANVIK_TEST_CHILD"] = "1";
  // Only the one DISABLED_ test of the Child suite runs; gtest skips disabled tests unless asked
  // to run them, so the child tests never run in the parent.
  return ranvik_test::run_command ({ self, "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=Child.DISABLED_" + test },
      env, 30);
}

/* A fresh runner made with RANVIK_REPORTING_DETAILS set to @details (unset
 * when null), counting its "report-added" emissions. */
class RunnerTest : public ::testing::Test {
protected:
  // The runner reads RANVIK_REPORTING_DETAILS only when it is created, so the variable is set just
  // before ranvik_runner_new and unset right after, leaving later runners and children unaffected.
  RanvikRunner *new_runner (const char *details = nullptr)
  {
    if (details)
      g_setenv ("RANVIK_REPORTING_DETAILS", details, TRUE);
    else
      g_unsetenv ("RANVIK_REPORTING_DETAILS");
    RanvikRunner *runner = ranvik_runner_new ();
    g_unsetenv ("RANVIK_REPORTING_DETAILS");

    // Every runner of one test feeds the same counter, added_, so loops over cases reset it before
    // each case.
    gulong id = g_signal_connect (runner, "report-added",
        G_CALLBACK (+[] (RanvikRunner *, RanvikReport *, gpointer counter) {
          ++*static_cast<int *> (counter);
        }),
        &added_);
    // Remembered so TearDown can disconnect the handler and drop the reference.
    runners_.push_back ({ runner, id });
    return runner;
  }

  // Disconnects each handler before releasing its runner, so a runner still referenced elsewhere
  // cannot write into the counter of a destroyed fixture.
  void TearDown () override
  {
    for (auto &[runner, id] : runners_) {
      g_signal_handler_disconnect (runner, id);
      gst_object_unref (runner);
    }
  }

  // Count of "report-added" emissions across all runners this fixture made; folded, ignored, kept
  // or repeated reports do not increase it.
  int added_ = 0;

private:
  // Each runner paired with the id of its counting handler.
  std::vector<std::pair<RanvikRunner *, gulong>> runners_;
};

/* ------------------------------------------------------------------------
 * Verdict and final report */

TEST_F (RunnerTest, CriticalReportMakesTheVerdict18)
{
  // A critical with default settings: the runner gets a whole report and the verdict becomes 18.
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "rep-a");

  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "boom %d", 42);

  // Called with FALSE, exit only returns the verdict; the report is printed separately below.
  EXPECT_EQ (ranvik_runner_exit (runner, FALSE), 18);

  int ret = 0;
  // The list goes to standard output and the "Got criticals" summary, with each critical's
  // details, to standard error; printf returns the same verdict as exit.
  Output output = capture ([&] { ret = ranvik_runner_printf (runner); });
  EXPECT_EQ (ret, 18);
  EXPECT_TRUE (contains (output.out, "  critical : a test critical\n"
                                     "             Detected on <rep-a>\n"
                                     "             Details : boom 42\n"))
      << output.out;
  EXPECT_TRUE (contains (output.err, "\n\n**Got criticals. Return value set to 18**:\n"
                                     "  * critical error boom 42\n\n"))
      << output.err;
  EXPECT_TRUE (contains (output.out, "Issues found: 1\n")) << output.out;
  EXPECT_EQ (added_, 1);
}

TEST_F (RunnerTest, WarningAloneKeepsTheVerdict0)
{
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "rep-a");
  // Counts "stopping" emissions to show that exit with TRUE announces the end of the run exactly
  // once.
  int stopping = 0;
  g_signal_connect (runner, "stopping",
      G_CALLBACK (+[] (RanvikRunner *, gpointer counter) { ++*static_cast<int *> (counter); }),
      &stopping);

  ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "careful");

  int ret = -1;
  // Exit with TRUE also prints the final report, which is why the issue count appears in the
  // captured output.
  Output output = capture ([&] { ret = ranvik_runner_exit (runner, TRUE); });
  EXPECT_EQ (ret, 0);
  EXPECT_EQ (stopping, 1);
  EXPECT_FALSE (contains (output.err, "Got criticals")) << output.err;
  EXPECT_TRUE (contains (output.out, "Issues found: 1\n")) << output.out;
  // The counter lives on this stack frame while the runner lives until TearDown, so the handler is
  // removed here.
  g_signal_handlers_disconnect_by_data (runner, &stopping);
}

/* With the default SMART level a warning without a trace is folded into a
 * per-issue summary: listed once, one "Detected on" line per reporter,
 * counted once, never announced through "report-added". */
TEST_F (RunnerTest, SmartFoldsWarningsWithoutTrace)
{
  // Two reporters raising one issue show that folding is per issue, not per reporter.
  RanvikRunner *runner = new_runner ();
  auto a = make_reporter (runner, "rep-a");
  auto b = make_reporter (runner, "rep-b");

  ranvik_report (RANVIK_REPORTER (a.get ()), WARNING_ID, "first");
  ranvik_report (RANVIK_REPORTER (b.get ()), WARNING_ID, "second");
  ranvik_report (RANVIK_REPORTER (a.get ()), WARNING_ID, "repeated on a");

  // The report's level comes from the runner default, SMART, because the reporter leaves its own
  // as UNKNOWN.
  EXPECT_EQ (ranvik_report_get_reporting_level (
                 ranvik_reporter_get_report (RANVIK_REPORTER (a.get ()), WARNING_ID)),
      RANVIK_SHOW_SMART);
  // A folded warning is never a whole report: nothing is announced, get_reports has nothing, yet
  // the folded summary counts as one issue.
  EXPECT_EQ (added_, 0);
  EXPECT_EQ (ranvik_runner_get_reports (runner), nullptr);
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), 1u);

  int ret = -1;
  Output output = capture ([&] { ret = ranvik_runner_printf (runner); });
  EXPECT_EQ (ret, 0);
  EXPECT_EQ (count_occurrences (output.out, "   warning : a test warning\n"), 1u) << output.out;
  EXPECT_TRUE (contains (output.out, "   warning : a test warning\n"
                                     "             Detected on <rep-a>\n"
                                     "             Detected on <rep-b>\n"
                                     "             Description : raised by the runner tests\n"
                                     "\n"))
      << output.out;
  /* Details of folded warnings are not shown. */
  EXPECT_FALSE (contains (output.out, "Details :")) << output.out;
  EXPECT_TRUE (contains (output.out, "Issues found: 1\n")) << output.out;
}

// Under SYNTHETIC even a critical without a trace is folded, but criticals and FULL_DETAILS issues
// still print each reporter's details in the summary.
TEST_F (RunnerTest, FoldedSummariesShowDetailsOfCriticalsAndFullDetailIssues)
{
  /* SYNTHETIC folds everything without a trace, criticals included. */
  RanvikRunner *runner = new_runner ("synthetic");
  auto a = make_reporter (runner, "rep-a");
  auto b = make_reporter (runner, "rep-b");

  ranvik_report (RANVIK_REPORTER (a.get ()), FULL_ID, "full on a");
  ranvik_report (RANVIK_REPORTER (b.get ()), FULL_ID, "full on b");
  ranvik_report (RANVIK_REPORTER (a.get ()), CRITICAL_NO_TRACE_ID, "critical on a");

  // Both issues are folded, so nothing is announced, and the count is one per folded issue: 2.
  EXPECT_EQ (added_, 0);
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), 2u);

  int ret = -1;
  Output output = capture ([&] { ret = ranvik_runner_printf (runner); });
  // A folded critical still sets the verdict to 18 and still appears in the standard error
  // summary.
  EXPECT_EQ (ret, 18);
  EXPECT_TRUE (contains (output.out, "   warning : a test warning with full details\n"
                                     "             Detected on <rep-a>\n"
                                     "             Details : full on a\n"
                                     "             Detected on <rep-b>\n"
                                     "             Details : full on b\n\n"))
      << output.out;
  EXPECT_TRUE (contains (output.out, "  critical : a test critical without trace\n"
                                     "             Detected on <rep-a>\n"
                                     "             Details : critical on a\n\n"))
      << output.out;
  EXPECT_TRUE (contains (output.err, "  * critical error critical on a\n")) << output.err;
}

/* ------------------------------------------------------------------------
 * RANVIK_REPORTING_DETAILS */

struct DetailsCase {
  // Value given to RANVIK_REPORTING_DETAILS for the case.
  const char *value;
  // Expected default level; entries without a name set it.
  RanvikReportingDetails default_level;
  // Names and the level the runner must give each one.
  std::vector<std::pair<const char *, RanvikReportingDetails>> names;
};

// Each case traces how the value is split on commas into a default level and name:level entries.
// For "*src*:2" the number maps to SYNTHETIC, so videotestsrc0 gets SYNTHETIC and sink, matched by
// nothing, gets UNKNOWN. In the ordering case the "::" entries are moved first in reverse order,
// so buffer::after-eos meets its own ALL entry before "buffer::*", while videotestsrc0 meets
// "*:monitor" before "*src*:none" and stops at the first match.
TEST_F (RunnerTest, ReportingDetailsAreParsed)
{
  const DetailsCase cases[] = {
    { "all", RANVIK_SHOW_ALL, {} },
    { "3", RANVIK_SHOW_SUBCHAIN, {} },
    { "", RANVIK_SHOW_SMART, {} },
    { "buffer::after-eos:none,all", RANVIK_SHOW_ALL,
        { { "buffer::after-eos", RANVIK_SHOW_NONE },
            { "buffer::before-segment", RANVIK_SHOW_UNKNOWN } } },
    /* Malformed entries are skipped; levels are trimmed and case-blind. */
    { " SyNtHeTiC ,bogus,count,unknown,12abc,x:count,y:", RANVIK_SHOW_SYNTHETIC,
        { { "x", RANVIK_SHOW_UNKNOWN }, { "y", RANVIK_SHOW_UNKNOWN } } },
    /* Entries with "::" (or "__") come first, the later ones before the
     * earlier ones; plain names keep their order. */
    { "*:monitor,*src*:none,buffer::*:subchain,buffer::after-eos:all", RANVIK_SHOW_SMART,
        { { "buffer::after-eos", RANVIK_SHOW_ALL }, { "buffer::other", RANVIK_SHOW_SUBCHAIN },
            { "videotestsrc0", RANVIK_SHOW_MONITOR },
            { "videotestsrc0__src", RANVIK_SHOW_MONITOR } } },
    { "*src*:2", RANVIK_SHOW_SMART,
        { { "videotestsrc0", RANVIK_SHOW_SYNTHETIC }, { "sink", RANVIK_SHOW_UNKNOWN } } },
  };

  // One runner per case, because the value is read only when the runner is created.
  for (const auto &c : cases) {
    RanvikRunner *runner = new_runner (c.value);
    EXPECT_EQ (ranvik_runner_get_default_reporting_level (runner), c.default_level)
        << "RANVIK_REPORTING_DETAILS=" << c.value;
    // Both getters read the same default and must agree.
    EXPECT_EQ (ranvik_runner_get_default_reporting_details (runner), c.default_level);
    for (const auto &[name, level] : c.names)
      EXPECT_EQ (ranvik_runner_get_reporting_level_for_name (runner, name), level)
          << "RANVIK_REPORTING_DETAILS=" << c.value << ", name " << name;
  }
}

// A NONE entry for one issue id drops that issue's reports entirely, while the ALL default keeps
// other issues as whole reports.
TEST_F (RunnerTest, ReportingDetailsNoneForOneIssueDropsItOnly)
{
  RanvikRunner *runner = new_runner ("buffer::after-eos:none,all");
  auto reporter = make_reporter (runner, "rep-a");

  ranvik_report (RANVIK_REPORTER (reporter.get ()), RANVIK_ISSUE_ID ("buffer::after-eos"),
      "dropped");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "kept whole");

  // Only the warning reached the runner: one announcement, one stored report, with the dropped
  // issue nowhere.
  EXPECT_EQ (added_, 1);
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), 1u);
  GList *reports = ranvik_runner_get_reports (runner);
  ASSERT_EQ (g_list_length (reports), 1u);
  EXPECT_EQ (ranvik_report_get_issue_id (static_cast<RanvikReport *> (reports->data)),
      WARNING_ID);
  // get_reports returns a list holding references, released here with ranvik_report_unref.
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (ranvik_report_unref));
}

/* ------------------------------------------------------------------------
 * Repeated reports on one reporter */

struct RepeatCase {
  // Label shown by SCOPED_TRACE on failure.
  const char *name;
  // Runner value of RANVIK_REPORTING_DETAILS, or null for the SMART default.
  const char *details;
  // Level the reporter answers with; UNKNOWN defers to the runner.
  RanvikReportingDetails reporter_details;
  // Issue raised three times.
  RanvikIssueId issue;
  // Whether the second and third occurrences are kept on the first report.
  bool attached;
};

// Repeats are attached when the effective level is ALL or the issue asks for full details. A
// reporter's MONITOR outweighs the runner's "all", so that case attaches nothing even though the
// runner default would.
TEST_F (RunnerTest, RepeatedReportsMergeIntoTheFirst)
{
  const RepeatCase cases[] = {
    { "default", nullptr, RANVIK_SHOW_UNKNOWN, CRITICAL_ID, false },
    { "reporter ALL", nullptr, RANVIK_SHOW_ALL, CRITICAL_ID, true },
    { "runner default ALL", "all", RANVIK_SHOW_UNKNOWN, CRITICAL_ID, true },
    { "reporter MONITOR", "all", RANVIK_SHOW_MONITOR, CRITICAL_ID, false },
    { "FULL_DETAILS issue", "monitor", RANVIK_SHOW_UNKNOWN, FULL_ID, true },
  };

  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    added_ = 0;
    RanvikRunner *runner = new_runner (c.details);
    auto reporter = make_reporter (runner, "rep-a");
    // Set after construction but before the first report, which is when the level is read.
    reporter->details = c.reporter_details;

    ranvik_report (RANVIK_REPORTER (reporter.get ()), c.issue, "first occurrence");
    ranvik_report (RANVIK_REPORTER (reporter.get ()), c.issue, "second occurrence");
    ranvik_report (RANVIK_REPORTER (reporter.get ()), c.issue, "third occurrence");

    /* The runner sees the first occurrence only. */
    EXPECT_EQ (added_, 1);
    EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (reporter.get ())), 1);
    RanvikReport *first = ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()), c.issue);
    ASSERT_NE (first, nullptr);
    EXPECT_STREQ (first->message, "first occurrence");
    // The first report keeps its own message; the later messages live only in repeated_reports.
    EXPECT_EQ (g_list_length (first->repeated_reports), c.attached ? 2u : 0u);

    /* A whole report with two repeated reports counts as 3. */
    EXPECT_EQ (ranvik_runner_get_reports_count (runner), c.attached ? 3u : 1u);

    Output output = capture ([&] { ranvik_runner_printf (runner); });
    // The last occurrence's details are printed only when repeats were kept.
    EXPECT_EQ (contains (output.out, "             Details : third occurrence\n"), c.attached)
        << output.out;
    EXPECT_TRUE (contains (output.out, c.attached ? "Issues found: 3\n" : "Issues found: 1\n"))
        << output.out;
  }
}

// Four threads each raise the same issue 200 times on one ALL reporter: every one of the 800
// reports must end up either as the first report or among its 799 repeats, with a single
// announcement.
TEST_F (RunnerTest, RepeatedReportsFromManyThreadsAreAllKept)
{
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "rep-a");
  reporter->details = RANVIK_SHOW_ALL;
  constexpr int kThreads = 4, kReports = 200;

  std::vector<GThread *> threads;
  for (int i = 0; i < kThreads; i++) {
    // A non-capturing lambda converts to the plain function pointer g_thread_new needs; the
    // reporter travels as its data argument.
    threads.push_back (g_thread_new ("reporting", +[] (gpointer data) -> gpointer {
      for (int j = 0; j < kReports; j++)
        ranvik_report (RANVIK_REPORTER (data), ISSUE_ID, "occurrence %d", j);
      return nullptr;
    }, reporter.get ()));
  }
  // All threads are joined before the counts are read, so every report has been handled.
  for (GThread *thread : threads)
    g_thread_join (thread);

  RanvikReport *first = ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()), ISSUE_ID);
  ASSERT_NE (first, nullptr);
  EXPECT_EQ (g_list_length (first->repeated_reports), guint (kThreads * kReports - 1));
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), guint (kThreads * kReports));
  EXPECT_EQ (added_, 1);
}

/* ------------------------------------------------------------------------
 * Expected issues */

struct ExpectedCase {
  // Expected-issue structure under test.
  const char *entry;
  // Whether it must turn the critical into EXPECTED.
  bool matches;
};

// Every field given must match the report "boom 42" of CRITICAL_ID on rep-a. summary must equal
// the whole summary, not a part of it, while details is a regular expression searched in the
// message, so "om 4" matches and "^om" does not; a pattern that fails to compile matches nothing,
// and a bare name with no fields matches anything.
TEST_F (RunnerTest, ExpectedIssueFieldsMustAllAgree)
{
  const ExpectedCase cases[] = {
    { "e, issue-id=runnertest::critical", true },
    { "e, issue-id=runnertest::warning", false },
    { "e, issue-id=no::such-issue-anywhere", false },
    { "e, summary=\"a test critical\"", true },
    { "e, summary=\"a test\"", false },
    { "e, details=\"om 4\"", true },
    { "e, details=\"^boom [0-9]+$\"", true },
    { "e, details=\"^om\"", false },
    { "e, details=\"[unclosed\"", false },
    { "e, detected-on=rep-a", true },
    { "e, detected-on=rep-b", false },
    { "e, level=critical", true },
    { "e, level=warning", false },
    { "e, issue-id=runnertest::critical, level=warning", false },
    { "e, issue-id=runnertest::critical, detected-on=rep-a, level=critical, details=boom", true },
    { "e", true },
  };

  for (const auto &c : cases) {
    RanvikRunner *runner = new_runner ();
    // The expected issue is registered before the report is raised, which is when matching
    // happens.
    _ranvik_runner_add_expected_issues (runner, structures ({ c.entry }));
    auto reporter = make_reporter (runner, "rep-a");

    ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "boom 42");

    RanvikReport *report = ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()),
        CRITICAL_ID);
    ASSERT_NE (report, nullptr);
    // A matched report's level is rewritten to EXPECTED; an unmatched one keeps its issue's level.
    EXPECT_EQ (report->level,
        c.matches ? RANVIK_REPORT_LEVEL_EXPECTED : RANVIK_REPORT_LEVEL_CRITICAL)
        << c.entry;
  }
}

/* An expected issue turns the first matching report into EXPECTED and is
 * consumed: the next occurrence, on the same reporter, is new again and
 * counts normally. */
TEST_F (RunnerTest, ExpectedIssueIsConsumedOnce)
{
  // The first matching report uses up the entry; the second critical finds no entry left.
  RanvikRunner *runner = new_runner ();
  _ranvik_runner_add_expected_issues (runner,
      structures ({ "expected, issue-id=runnertest::critical" }));
  auto reporter = make_reporter (runner, "rep-a");

  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "expected one");
  // An expected critical does not make the verdict.
  EXPECT_EQ (ranvik_runner_exit (runner, FALSE), 0);

  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "real one");
  RanvikReport *report = ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()),
      CRITICAL_ID);
  ASSERT_NE (report, nullptr);
  // Once the reporter holds the second report, under the same issue, it carries the new message
  // and its real level.
  EXPECT_STREQ (report->message, "real one");
  EXPECT_EQ (report->level, RANVIK_REPORT_LEVEL_CRITICAL);
  // Expected reports are still announced, so both reports count.
  EXPECT_EQ (added_, 2);
  EXPECT_EQ (ranvik_runner_exit (runner, FALSE), 18);
}

// With sometimes=true an entry is never used up, so both reporters' criticals become EXPECTED, and
// an entry that never matched is not reported as missing.
TEST_F (RunnerTest, SometimesExpectedIssueMatchesEveryReportAndMayNeverHappen)
{
  RanvikRunner *runner = new_runner ();
  _ranvik_runner_add_expected_issues (runner,
      structures ({ "expected, issue-id=runnertest::critical, sometimes=true",
          "expected, issue-id=runnertest::warning, sometimes=true" }));
  auto a = make_reporter (runner, "rep-a");
  auto b = make_reporter (runner, "rep-b");

  ranvik_report (RANVIK_REPORTER (a.get ()), CRITICAL_ID, "one");
  ranvik_report (RANVIK_REPORTER (b.get ()), CRITICAL_ID, "two");

  for (auto *reporter : { a.get (), b.get () })
    EXPECT_EQ (ranvik_reporter_get_report (RANVIK_REPORTER (reporter), CRITICAL_ID)->level,
        RANVIK_REPORT_LEVEL_EXPECTED);
  /* The warning entry never matched: not reported as missing. */
  EXPECT_EQ (ranvik_runner_exit (runner, FALSE), 0);
}

/* ------------------------------------------------------------------------
 * Interception and IGNORE */

struct InterceptCase {
  // Label shown by SCOPED_TRACE on failure.
  const char *name;
  // Decision the reporter returns.
  RanvikInterceptionReturn intercept;
  // Level forced on the report, or NUM_ENTRIES for none.
  RanvikReportLevel force_level;
  // Whether the reporter must still hold the report.
  bool on_reporter;
  // Reports the runner must count, equal to the announcements expected.
  guint on_runner;
};

// Traces where one critical ends up for each interception decision and level override.
TEST_F (RunnerTest, InterceptionDecidesWhereTheReportGoes)
{
  const InterceptCase cases[] = {
    { "report", RANVIK_REPORTER_REPORT, RANVIK_REPORT_LEVEL_NUM_ENTRIES, true, 1 },
    { "keep", RANVIK_REPORTER_KEEP, RANVIK_REPORT_LEVEL_NUM_ENTRIES, true, 0 },
    { "drop", RANVIK_REPORTER_DROP, RANVIK_REPORT_LEVEL_NUM_ENTRIES, false, 0 },
    /* An override making it IGNORE: the runner never stores it. */
    { "report as ignore", RANVIK_REPORTER_REPORT, RANVIK_REPORT_LEVEL_IGNORE, true, 0 },
  };

  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    added_ = 0;
    RanvikRunner *runner = new_runner ();
    auto reporter = make_reporter (runner, "rep-a");
    // Both are read when the report is intercepted, so setting them now affects the next report.
    reporter->intercept = c.intercept;
    reporter->force_level = c.force_level;

    ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "intercepted");

    EXPECT_EQ (ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID)
            != nullptr,
        c.on_reporter);
    EXPECT_EQ (ranvik_runner_get_reports_count (runner), c.on_runner);
    EXPECT_EQ (added_, int (c.on_runner));
  }
}

TEST_F (RunnerTest, IgnoredReportsAreNeverStored)
{
  // IGNORE wins over every detail level, from the SMART default to ALL and SYNTHETIC.
  for (const char *details : { (const char *) nullptr, "all", "synthetic" }) {
    RanvikRunner *runner = new_runner (details);
    auto reporter = make_reporter (runner, "rep-a");

    ranvik_report (RANVIK_REPORTER (reporter.get ()), IGNORED_ID, "nobody cares");

    // Nothing is counted, listed or announced for an ignored issue.
    EXPECT_EQ (ranvik_runner_get_reports_count (runner), 0u) << (details ? details : "smart");
    Output output = capture ([&] { EXPECT_EQ (ranvik_runner_printf (runner), 0); });
    EXPECT_FALSE (contains (output.out, "an ignored test issue")) << output.out;
    EXPECT_TRUE (contains (output.out, "Issues found: 0\n")) << output.out;
  }
  EXPECT_EQ (added_, 0);
}

/* ------------------------------------------------------------------------
 * The reporter's own interface */

TEST_F (RunnerTest, ReporterKeepsOneReportPerIssueUntilPurged)
{
  // The reporter keeps one report per issue id; later reports of an issue leave the first one in
  // place, and purging empties the store.
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "rep-a");
  RanvikReporter *r = RANVIK_REPORTER (reporter.get ());

  EXPECT_STREQ (ranvik_reporter_get_name (r), "rep-a");
  // get_runner returns a new reference, hence the unref.
  RanvikRunner *got = ranvik_reporter_get_runner (r);
  EXPECT_EQ (got, runner);
  gst_object_unref (got);

  // report_simple stores its text as given, with no formatting, so "%" sequences stay literal.
  ranvik_reporter_report_simple (r, WARNING_ID, "100% literal %s");
  // report_action formats its message like ranvik_report; a null action is accepted.
  ranvik_report_action (r, nullptr, ISSUE_ID, "plain %s", "action");
  ranvik_report (r, ISSUE_ID, "again");

  // ISSUE_ID was raised twice but only its first report is kept, so the reporter holds 2 reports.
  EXPECT_EQ (ranvik_reporter_get_reports_count (r), 2);
  EXPECT_STREQ (ranvik_reporter_get_report (r, WARNING_ID)->message, "100% literal %s");
  EXPECT_STREQ (ranvik_reporter_get_report (r, ISSUE_ID)->message, "plain action");
  EXPECT_STREQ (ranvik_reporter_get_report (r, ISSUE_ID)->reporter_name, "rep-a");

  // The list holds its own references taken before the purge.
  GList *reports = ranvik_reporter_get_reports (r);
  ranvik_reporter_purge_reports (r);
  EXPECT_EQ (ranvik_reporter_get_reports_count (r), 0);
  EXPECT_EQ (ranvik_reporter_get_report (r, WARNING_ID), nullptr);
  /* The caller's references outlive the purge. */
  ASSERT_EQ (g_list_length (reports), 2u);
  for (GList *l = reports; l; l = l->next)
    EXPECT_NE (static_cast<RanvikReport *> (l->data)->message, nullptr);
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (ranvik_report_unref));
}

/* Names and summaries are text in the debug log, never format directives. */
TEST_F (RunnerTest, ReporterNameWithPercentIsLoggedSafely)
{
  // A name made of format directives shows that the reporter name is printed as text in the debug
  // log.
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "%s%s%s%n");
  // The threshold is raised to DEBUG so the report is written to standard error, then restored so
  // later tests log as before.
  GstDebugLevel saved = gst_debug_category_get_threshold (_ranvik_debug);
  gst_debug_category_set_threshold (_ranvik_debug, GST_LEVEL_DEBUG);

  Output output = capture ([&] {
    ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "value %d", 7);
  });
  gst_debug_category_set_threshold (_ranvik_debug, saved);

  EXPECT_TRUE (contains (output.err, "<%s%s%s%n>")) << output.err;
  EXPECT_TRUE (contains (output.err, ": value 7")) << output.err;
}

// Both calls are refused by argument checks that print a GLib critical naming the failed
// condition, and nothing is stored anywhere.
TEST_F (RunnerTest, ReportWithUnknownIssueOrNonReporterIsRefused)
{
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "rep-a");
  GObject *not_a_reporter = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));

  Output output = capture ([&] {
    ranvik_report (RANVIK_REPORTER (reporter.get ()), RANVIK_ISSUE_ID ("nowhere::nothing"), "x");
    // A C cast, not the checked RANVIK_REPORTER macro, so the check inside ranvik_report is the
    // one that fires.
    ranvik_report ((RanvikReporter *) not_a_reporter, WARNING_ID, "x");
  });

  EXPECT_TRUE (contains (output.err, "issue != NULL")) << output.err;
  EXPECT_TRUE (contains (output.err, "GST_IS_RANVIK_REPORTER (reporter)")) << output.err;
  EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (reporter.get ())), 0);
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), 0u);
  g_object_unref (not_a_reporter);
}

/* ------------------------------------------------------------------------
 * GLib log redirection */

TEST_F (RunnerTest, GLibWarningsBecomeReportsOfTheLogReporter)
{
  // After set_handle_g_logs, GLib warnings and criticals become reports of this reporter under
  // g-log issue ids with the formatted message, while messages and info are swallowed: neither
  // stored nor printed.
  RanvikRunner *runner = new_runner ();
  auto reporter = make_reporter (runner, "logger");
  RanvikReporter *r = RANVIK_REPORTER (reporter.get ());

  ranvik_reporter_set_handle_g_logs (r);

  Output output = capture ([&] {
    g_log ("GLib", G_LOG_LEVEL_WARNING, "careful with %d", 7);
    g_log ("GStreamer", G_LOG_LEVEL_CRITICAL, "this is bad");
    g_log ("GLib-GObject", G_LOG_LEVEL_MESSAGE, "nobody sees this");
    g_log ("GLib", G_LOG_LEVEL_INFO, "nor this");
  });

  RanvikReport *warning = ranvik_reporter_get_report (r, RANVIK_ISSUE_ID ("g-log::warning"));
  ASSERT_NE (warning, nullptr);
  EXPECT_STREQ (warning->message, "careful with 7");
  RanvikReport *critical = ranvik_reporter_get_report (r, RANVIK_ISSUE_ID ("g-log::critical"));
  ASSERT_NE (critical, nullptr);
  EXPECT_STREQ (critical->message, "this is bad");
  // Exactly the warning and the critical were stored.
  EXPECT_EQ (ranvik_reporter_get_reports_count (r), 2);
  EXPECT_FALSE (contains (output.out + output.err, "nobody sees this"));
  EXPECT_FALSE (contains (output.out + output.err, "nor this"));

  /* Finalising the reporter gives GLib its own handlers back. */
  reporter.reset ();
  // With the reporter gone, GLib prints messages itself again, with no stack trace added.
  output = capture ([&] { g_log ("GLib", G_LOG_LEVEL_MESSAGE, "shown by GLib"); });
  EXPECT_TRUE (contains (output.err, "shown by GLib")) << output.err;
  EXPECT_FALSE (contains (output.out + output.err, "Stack trace")) << output.err;
}

/* ------------------------------------------------------------------------
 * In a child process */

/* The child side of each parent test below; each runs only when the parent
 * asks for it. */

TEST (Child, DISABLED_FatalCritical)
{
  // Run with RANVIK=fatal_criticals: a critical ends the process unless it is expected, and the
  // final report is printed first.
  RanvikRunner *runner = initial_runner;
  _ranvik_runner_add_expected_issues (runner,
      structures ({ "expected, issue-id=runnertest::critical, detected-on=rep-b" }));
  // Two reporters so the expected entry, limited to rep-b, matches only one of the criticals.
  auto a = make_reporter (runner, "rep-a");
  auto b = make_reporter (runner, "rep-b");

  /* Expected, hence not fatal. */
  ranvik_report (RANVIK_REPORTER (b.get ()), CRITICAL_ID, "expected boom");
  // A warning is not fatal under fatal_criticals, so the next line still prints.
  ranvik_report (RANVIK_REPORTER (a.get ()), WARNING_ID, "just a warning");
  g_print ("still running\n");
  // This critical on rep-a matches no entry, so the process stops here.
  ranvik_report (RANVIK_REPORTER (a.get ()), CRITICAL_ID, "boom");
  g_print ("not reached\n");
}

TEST (Child, DISABLED_FatalKeptReport)
{
  // Run with RANVIK=fatal_warnings: even a report the reporter keeps for itself ends the process.
  auto reporter = make_reporter (initial_runner, "keeper");
  reporter->intercept = RANVIK_REPORTER_KEEP;
  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "kept but fatal");
  g_print ("not reached\n");
}

TEST (Child, DISABLED_PrintCriticals)
{
  // Run with RANVIK=print_criticals: the final list shows only criticals but all three issues are
  // counted.
  auto reporter = make_reporter (initial_runner, "rep-a");
  reporter->details = RANVIK_SHOW_ALL;
  ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "warned");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "crashed");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), ISSUE_ID, "an issue");
  // The returned verdict is 18, while the child's exit status, from RUN_ALL_TESTS, stays 0.
  EXPECT_EQ (ranvik_runner_exit (initial_runner, TRUE), 18);
}

TEST (Child, DISABLED_ExpectedIssueMissing)
{
  // The sometimes entry matches the warning and is never missing. The other needs details "never",
  // which the warning's message does not match, so exit stops the process naming it. Fields
  // starting with "__" locate the entry for the error message and are left out of the printed
  // structure.
  _ranvik_runner_add_expected_issues (initial_runner,
      structures ({ "expected, issue-id=runnertest::warning, sometimes=true",
          "expected, issue-id=runnertest::warning, details=never, "
          "__filename__=/tmp/t.ranviktest, __lineno__=7, __debug__=\"> 7| the entry\"" }));
  auto reporter = make_reporter (initial_runner, "rep-a");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "something else");
  ranvik_runner_exit (initial_runner, TRUE);
  g_print ("not reached\n");
}

TEST (Child, DISABLED_ReportServer)
{
  // Run with RANVIK_SERVER set: the ignored report is not sent and the warning is.
  auto reporter = make_reporter (initial_runner, "rep-a");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), IGNORED_ID, "ignored");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "sent %d", 1);
}

TEST (Child, DISABLED_GraphDump)
{
  // The name contains a slash; the dot file name uses only the part after it, "dumper".
  auto reporter = make_reporter (initial_runner, "bin/dumper");
  GstElement *pipeline = gst_pipeline_new ("dumped");
  // The new pipeline's floating reference is sunk into the reporter, which releases it in
  // finalize.
  reporter->pipeline = GST_PIPELINE (gst_object_ref_sink (pipeline));

  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "dump it");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID, "no dump");

  // The critical dumped the pipeline and records the file name; the warning did not.
  RanvikReport *critical = ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()),
      CRITICAL_ID);
  ASSERT_NE (critical->dotfile_name, nullptr);
  g_print ("dotfile=%s\n", critical->dotfile_name);
  EXPECT_EQ (ranvik_reporter_get_report (RANVIK_REPORTER (reporter.get ()), WARNING_ID)
                 ->dotfile_name,
      nullptr);
  // The final report lists the dot file path, which the parent checks.
  ranvik_runner_printf (initial_runner);
}

TEST (Child, DISABLED_TracerRunner)
{
  /* As the tracing system makes it: not user-created. */
  auto *runner = RANVIK_RUNNER (gst_object_ref_sink (g_object_new (RANVIK_TYPE_RUNNER,
      "params", "watched*,exact", nullptr)));
  // The "params" property is read back to show the value given at creation is kept as is.
  g_autofree gchar *params = nullptr;
  g_object_get (runner, "params", &params, nullptr);
  g_print ("params=%s\n", params);

  // Params are patterns on pipeline names: "watched*" matches watched-1, "exact" only itself, and
  // not-watched matches neither.
  for (const char *name : { "watched-1", "exact", "not-watched" }) {
    GstElement *pipeline = gst_pipeline_new (name);
    g_print ("%s monitored: %d\n", name, ranvik_get_monitor (G_OBJECT (pipeline)) != nullptr);
    gst_object_unref (pipeline);
  }

  auto reporter = make_reporter (runner, "rep-t");
  ranvik_report (RANVIK_REPORTER (reporter.get ()), CRITICAL_ID, "seen by the tracer runner");
  // The reporter is released first, then the test's own runner reference.
  reporter.reset ();
  gst_object_unref (runner);

  /* The tracing system drops the last reference: the runner prints its
   * final report and shuts the library down. */
  gst_deinit ();
  // Printed after gst_deinit so the parent can check the library was shut down.
  g_print ("initialized after deinit: %d\n", ranvik_is_initialized ());
}

TEST (Child, DISABLED_NewRunnerAfterElement)
{
  // An element with a monitor exists, so creating another runner must stop the process.
  GstElement *element = gst_element_factory_make ("fakesink", nullptr);
  ASSERT_NE (element, nullptr);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (element),
      initial_runner, nullptr);
  ASSERT_NE (monitor, nullptr);
  ranvik_runner_new ();
  g_print ("not reached\n");
}

TEST (Child, DISABLED_UserRunnerMonitorsPipelinesOnlyWhenAskedForAll)
{
  /* Made for an owner: pipelines are the owner's business... */
  GstElement *before = gst_pipeline_new ("before");
  // initial_runner, created in main, does not monitor new pipelines by default.
  g_print ("before monitored: %d\n", ranvik_get_monitor (G_OBJECT (before)) != nullptr);
  gst_object_unref (before);

  /* ...until the runner is told to watch every pipeline. */
  ranvik_runner_set_monitor_all_pipelines (initial_runner, TRUE);
  // Calling the setter again with the same value leaves monitoring on, as the next pipeline shows.
  ranvik_runner_set_monitor_all_pipelines (initial_runner, TRUE);
  GstElement *after = gst_pipeline_new ("after");
  g_print ("after monitored: %d\n", ranvik_get_monitor (G_OBJECT (after)) != nullptr);
  gst_object_unref (after);
}

/* The parent side */

TEST (ChildProcess, FatalCriticalPrintsTheFinalReportAndStops)
{
  // Every fatal child here is expected to end with status -18.
  auto result = run_child ("FatalCritical", { { "RANVIK", "fatal_criticals" } });

  EXPECT_EQ (result.status, -18) << describe (result);
  EXPECT_TRUE (contains (result.out, "still running\n")) << describe (result);
  EXPECT_FALSE (contains (result.out, "not reached")) << describe (result);
  /* The final report comes first. */
  EXPECT_TRUE (contains (result.out, "   warning : a test warning\n")) << describe (result);
  EXPECT_TRUE (contains (result.out, "Issues found: 3\n")) << describe (result);
  // The bail-out line carries a timestamp, the reporter, the level, the issue's area and summary,
  // and the message.
  std::regex bail ("Bail out! Fatal report received: [0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{9} "
                   "<rep-a>: [0-9]+ \\(critical\\) : runnertest: a test critical: boom\n");
  EXPECT_TRUE (std::regex_search (result.err, bail)) << describe (result);
  // The expected critical never appears as fatal.
  EXPECT_FALSE (contains (result.err, "expected boom\n")) << describe (result);
}

TEST (ChildProcess, FatalReportKeptByTheReporterStillStops)
{
  auto result = run_child ("FatalKeptReport", { { "RANVIK", "fatal_warnings" } });

  // The fatal line names the reporter and the message although the reporter kept the report.
  EXPECT_EQ (result.status, -18) << describe (result);
  EXPECT_TRUE (contains (result.err, "<keeper>: ")) << describe (result);
  EXPECT_TRUE (contains (result.err, ": kept but fatal\n")) << describe (result);
  EXPECT_FALSE (contains (result.out, "not reached")) << describe (result);
}

TEST (ChildProcess, PrintCriticalsFiltersTheFinalList)
{
  auto result = run_child ("PrintCriticals", { { "RANVIK", "print_criticals" } });

  EXPECT_EQ (result.status, 0) << describe (result);
  EXPECT_TRUE (contains (result.out, "  critical : a test critical\n"
                                     "             Detected on <rep-a>\n"
                                     "             Details : crashed\n"))
      << describe (result);
  // Warnings and issues are absent from the list yet counted in the total.
  EXPECT_FALSE (contains (result.out, " warning : a test warning\n")) << describe (result);
  EXPECT_FALSE (contains (result.out, " issue : a test issue\n")) << describe (result);
  /* Filtered out of the list, still counted. */
  EXPECT_TRUE (contains (result.out, "Issues found: 3\n")) << describe (result);
}

TEST (ChildProcess, MissingExpectedIssueStopsTheExit)
{
  auto result = run_child ("ExpectedIssueMissing", {});

  // A missing expected issue stops the process from exit, after the final report with its one
  // issue.
  EXPECT_EQ (result.status, -18) << describe (result);
  EXPECT_TRUE (contains (result.out, "Issues found: 1\n")) << describe (result);
  EXPECT_TRUE (contains (result.err,
      "Bail out! ERROR: /tmp/t.ranviktest:7: Expected issue didn't happen: "
      "'expected, issue-id=(string)runnertest::warning, details=(string)never;'\n"))
      << describe (result);
  EXPECT_FALSE (contains (result.out, "not reached")) << describe (result);
}

/* Reads framed JSON messages from a connection until the peer closes it. */
static std::vector<std::string>
read_frames (GSocketConnection *connection)
{
  std::vector<std::string> frames;
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection));

  for (;;) {
    guint8 header[4];
    gsize got = 0;
    if (!g_input_stream_read_all (in, header, 4, &got, nullptr, nullptr) || got != 4)
      break;
    guint32 length = (guint32 (header[0]) << 24) | (guint32 (header[1]) << 16)
        | (guint32 (header[2]) << 8) | header[3];
    std::string body (length, '\0');
    if (!g_input_stream_read_all (in, body.data (), length, &got, nullptr, nullptr)
        || got != length)
      break;
    frames.push_back (body);
  }
  return frames;
}

TEST (ChildProcess, ReportsAreSentToTheServerExceptIgnoredOnes)
{
  // A listener on the IPv4 loopback with port 0, so the system picks a free port.
  g_autoptr (GSocketListener) listener = g_socket_listener_new ();
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) address = g_inet_socket_address_new (loopback, 0);
  g_autoptr (GSocketAddress) bound = nullptr;
  ASSERT_TRUE (g_socket_listener_add_address (listener, address, G_SOCKET_TYPE_STREAM,
      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr));
  // The chosen port comes from the bound address, not from the one requested.
  guint port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));

  /* The child connects into the listen backlog and its writes wait in the
   * socket buffer: accepting after it exited is enough. */
  auto result = run_child ("ReportServer",
      { { "RANVIK_SERVER", "tcp://127.0.0.1:" + std::to_string (port) },
          { "RANVIK_UUID", "runner-test" } });
  // The child must have exited cleanly before its connection is accepted.
  ASSERT_EQ (result.status, 0) << describe (result);

  g_autoptr (GSocketConnection) connection = g_socket_listener_accept (listener, nullptr,
      nullptr, nullptr);
  ASSERT_NE (connection, nullptr);
  std::vector<std::string> frames = read_frames (connection);

  // The first frame announces the run with its uuid; the second is the warning; the ignored report
  // sends nothing.
  ASSERT_EQ (frames.size (), 2u) << describe (result);
  EXPECT_EQ (frames[0], "{\"uuid\":\"runner-test\",\"started\":true}");
  EXPECT_EQ (frames[1], "{\"type\":\"report\",\"issue-id\":\"runnertest::warning\","
                        "\"summary\":\"a test warning\",\"level\":\"warning\","
                        "\"detected-on\":\"rep-a\",\"details\":\"sent 1\"}");
}

TEST (ChildProcess, SevereReportsDumpThePipelineGraph)
{
  // A fresh directory for the dot files, handed to the child through GST_DEBUG_DUMP_DOT_DIR.
  std::string dir = ranvik_test::temp_dir ();
  auto result = run_child ("GraphDump", { { "GST_DEBUG_DUMP_DOT_DIR", dir } });
  ASSERT_EQ (result.status, 0) << describe (result);

  std::smatch match;
  // The dot file name is a timestamp, the level, the reporter's short name and the issue id.
  std::regex dotfile ("dotfile=([0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{9}"
                      "-ranvik-report-critical-on-dumper-runnertest::critical)\n");
  ASSERT_TRUE (std::regex_search (result.out, match, dotfile)) << describe (result);
  // The file on disk carries a ".dot" suffix after the recorded name.
  std::string path = dir + "/" + match[1].str () + ".dot";
  EXPECT_TRUE (g_file_test (path.c_str (), G_FILE_TEST_IS_REGULAR)) << path;
  // The final report shows the full path under the critical's details.
  EXPECT_TRUE (contains (result.out, "             dotfile : " + path + "\n"))
      << describe (result);
}

TEST (ChildProcess, TracerRunnerMonitorsMatchingPipelinesAndEndsTheRunWhenReleased)
{
  // The runner made through g_object_new behaves as one made by the tracing system: it watches
  // pipelines named by its params and, when gst_deinit releases it, prints the final report and
  // shuts the library down.
  auto result = run_child ("TracerRunner", {});

  EXPECT_EQ (result.status, 0) << describe (result);
  EXPECT_TRUE (contains (result.out, "params=watched*,exact\n")) << describe (result);
  EXPECT_TRUE (contains (result.out, "watched-1 monitored: 1\n")) << describe (result);
  EXPECT_TRUE (contains (result.out, "exact monitored: 1\n")) << describe (result);
  EXPECT_TRUE (contains (result.out, "not-watched monitored: 0\n")) << describe (result);
  EXPECT_TRUE (contains (result.out, "             Details : seen by the tracer runner\n"))
      << describe (result);
  EXPECT_TRUE (contains (result.out, "Issues found: 1\n")) << describe (result);
  EXPECT_TRUE (contains (result.err, "  * critical error seen by the tracer runner\n"))
      << describe (result);
  EXPECT_TRUE (contains (result.out, "initialized after deinit: 0\n")) << describe (result);
}

TEST (ChildProcess, UserRunnerMonitorsPipelinesOnlyWhenAskedForAll)
{
  // Parent side of the user runner case; the two printed flags show monitoring off, then on.
  auto result = run_child ("UserRunnerMonitorsPipelinesOnlyWhenAskedForAll", {});

  EXPECT_EQ (result.status, 0) << describe (result);
  EXPECT_TRUE (contains (result.out, "before monitored: 0\n")) << describe (result);
  EXPECT_TRUE (contains (result.out, "after monitored: 1\n")) << describe (result);
}

TEST (ChildProcess, NoNewRunnerAfterAnElementExists)
{
  // Parent side of making a runner after an element; the bail-out message names the rule.
  auto result = run_child ("NewRunnerAfterElement", {});

  EXPECT_EQ (result.status, -18) << describe (result);
  EXPECT_TRUE (contains (result.err, "Bail out! Should never create a RanvikRunner after a "
                                     "GstElement has been created in the same process.\n"))
      << describe (result);
  EXPECT_FALSE (contains (result.out, "not reached")) << describe (result);
}

// Sets up once per process: gtest strips its own flags first; the environment is cleaned only
// outside a child; GStreamer and the library start; the test issues are registered; then the one
// initial runner is created before any test, so children can use it even after creating elements.
int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);

  /* A child keeps the RANVIK* variables its parent chose for it. */
  if (!g_getenv ("RANVIK_TEST_CHILD"))
    ranvik_test::clean_environment ();

  // gst_init comes before ranvik_init.
  gst_init (&argc, &argv);
  ranvik_init ();
  register_test_issues ();
  // Created after the environment is settled, so it reads the variables meant for this process.
  initial_runner = ranvik_runner_new ();

  return RUN_ALL_TESTS ();
}
