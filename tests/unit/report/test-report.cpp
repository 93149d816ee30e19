/* Issues, the catalogue, levels, the RANVIK flags and report records. */
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik.h"
#include "ranvik-test.h"
#include "report-test-support.h"

using namespace report_test;

namespace {

// Interns the id as a quark and looks it up in the issue registry. An id that was never registered
// gives null, as UnknownIdIsNotFound expects.
RanvikIssue *
issue_named (const char *id)
{
  return ranvik_issue_from_id (g_quark_from_string (id));
}

/* Collects the library's GLib warnings and criticals for one scope. */
class LogCatcher {
public:
  // Only warnings and criticals of the "Ranvik" domain are routed here. Other levels and domains
  // keep their usual handling. The handler receives this object's address, so the catcher has to
  // stay where it was built while the handler is installed.
  LogCatcher ()
  {
    handler_ = g_log_set_handler ("Ranvik",
        static_cast<GLogLevelFlags> (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        &LogCatcher::handle, this);
  }
  // Removing the handler at scope end gives later code the default handling back. This is why the
  // catcher is scoped tightly, as around the second registration in
  // RegisteringAnIdTwiceKeepsTheFirst.
  ~LogCatcher () { g_log_remove_handler ("Ranvik", handler_); }

  // Message texts, in the order they were logged.
  std::vector<std::string> warnings;
  std::vector<std::string> criticals;

private:
  // The domain argument is not needed because the handler is bound to one domain. Anything
  // carrying the critical bit counts as a critical. Given the mask, everything else is a warning.
  static void handle (const gchar *, GLogLevelFlags level, const gchar *message,
      gpointer data)
  {
    auto *self = static_cast<LogCatcher *> (data);
    if (level & G_LOG_LEVEL_CRITICAL)
      self->criticals.emplace_back (message);
    else
      self->warnings.emplace_back (message);
  }
  // Id returned by g_log_set_handler, needed to remove the handler.
  guint handler_ = 0;
};

/* Sets the RANVIK flags for one scope. */
class FlagsScope {
public:
  // The current flags are read before being overwritten so the destructor can put them back.
  // Nested scopes therefore unwind in reverse order. Any guint is accepted, including combined
  // bits such as 0x3f.
  explicit FlagsScope (guint flags) : saved_ (_ranvik_report_get_debug_flags ())
  {
    _ranvik_report_set_debug_flags (static_cast<RanvikDebugFlags> (flags));
  }
  // Restores the flags that were active before this scope, even when an assertion leaves the test
  // early.
  ~FlagsScope () { _ranvik_report_set_debug_flags (saved_); }

private:
  RanvikDebugFlags saved_;
};

// Owns one reference to a report and drops it when the scope ends.
struct ReportPtr {
  RanvikReport *ptr;
  explicit ReportPtr (RanvikReport *r) : ptr (r) {}
  // Null is tolerated, so a wrapper around a failed creation does not unref anything.
  ~ReportPtr () { if (ptr) ranvik_report_unref (ptr); }
  // Lets tests read and overwrite report fields directly, as the flag table does with level.
  RanvikReport *operator-> () const { return ptr; }
  RanvikReport *get () const { return ptr; }
};

// Owns one GObject reference, such as the one returned by new_reporter, and releases it at scope
// end.
struct ObjectPtr {
  gpointer ptr;
  explicit ObjectPtr (gpointer p) : ptr (p) {}
  ~ObjectPtr () { if (ptr) g_object_unref (ptr); }
  // Goes through the RANVIK_REPORTER cast macro, so GLib's instance-type check applies when it is
  // enabled.
  RanvikReporter *reporter () const { return RANVIK_REPORTER (ptr); }
};

// Builds a report for a catalogued or test-registered issue. An unregistered id records a
// non-fatal failure naming it, and the report is still created with whatever the lookup returned.
ReportPtr
make_report (const char *id, RanvikReporter *reporter, const char *message)
{
  RanvikIssue *issue = issue_named (id);
  EXPECT_NE (issue, nullptr) << id << " is not registered";
  return ReportPtr (ranvik_report_new (issue, reporter, message));
}

/* The registration order of the built-in issues. */
const char *const kCatalogueOrder[] = {
  "buffer::before-segment", "buffer::is-out-of-segment",
  "buffer::timestamp-out-of-received-range", "buffer::not-expected-one",
  "buffer::wrong-flow-return", "buffer::after-eos",
  "buffer::flow-error-without-error-message", "buffer::missing-discont",
  "caps::is-missing-field", "caps::field-has-bad-type",
  "caps::expected-field-not-found", "caps::not-proxying-fields",
  "caps::field-unexpected-value", "event::newsegment-not-pushed",
  "event::serialized-event-wasnt-pushed-in-time", "event::eos-has-wrong-seqnum",
  "event::flush-start-has-wrong-seqnum", "event::flush-stop-has-wrong-seqnum",
  "event::segment-has-wrong-seqnum", "event::segment-has-wrong-start",
  "event::serialized-out-of-order", "event::segment-mismatch",
  "event::flush-start-unexpected", "event::flush-stop-unexpected",
  "event::caps-duplicate", "event::seek-not-handled",
  "event::seek-result-position-wrong", "event::seek-invalid_seqnum",
  "event::eos-without-segment", "event::invalid-seqnum",
  "state::change-failure", "file-checking::size-incorrect",
  "file-checking::duration-incorrect", "file-checking::seekable-incorrect",
  "file-checking::profile-incorrect", "file-checking::tag-detection-incorrect",
  "file-checking::frames-incorrect", "file-checking::segment-incorrect",
  "file-checking::no-stream-info", "file-checking::no-stream-id",
  "runtime::allocation-failure", "runtime::missing-plugin",
  "runtime::not-negotiated", "runtime::warning-on-bus", "runtime::error-on-bus",
  "query::position-superior-duration", "query::position-out-of-segment",
  "scenario::not-ended", "scenario::action-timeout", "scenario::malformed",
  "scenario::execution-error", "scenario::check-error",
  "scenario::execution-issue", "scenario::action-ended-early",
  "config::latency-too-high", "config::too-many-buffers-dropped",
  "config::buffer-frequency-too-low", "g-log::warning", "g-log::critical",
  "g-log::issue", "threading::pull-range-from-wrong-thread",
};

// Asks GStreamer for a full trace once and frees it. A null result means this build or platform
// cannot produce traces, and the trace tests then skip instead of failing.
bool
stack_traces_supported ()
{
  g_autofree gchar *trace = gst_debug_get_stack_trace (GST_STACK_TRACE_SHOW_FULL);
  return trace != nullptr;
}

} // namespace

/* ---------------------------------------------------------------- issues */

TEST (Issue, IdentifierIsSplitAtTheFirstSeparator)
{
  // The id is split at the first "::" only. The area is "a" and the name keeps the rest, "b::c",
  // including the later separator. A null description is accepted.
  RanvikIssue *issue = ranvik_issue_new (g_quark_from_string ("a::b::c"),
      "summary", nullptr, RANVIK_REPORT_LEVEL_WARNING);
  ASSERT_NE (issue, nullptr);
  EXPECT_STREQ (issue->area, "a");
  EXPECT_STREQ (issue->name, "b::c");
  EXPECT_STREQ (issue->summary, "summary");
  EXPECT_EQ (issue->description, nullptr);
  EXPECT_EQ (issue->flags, RANVIK_ISSUE_FLAGS_NONE);
  // A new issue starts with one reference, owned by the caller. It is never registered, so the
  // final unref frees it.
  EXPECT_EQ (issue->refcount, 1);
  EXPECT_EQ (ranvik_issue_get_id (issue), g_quark_from_string ("a::b::c"));
  ranvik_issue_unref (issue);
}

TEST (Issue, IdentifierWithoutSeparatorIsRefused)
{
  // The catcher is created before both calls so that each refusal's warning is collected. Each
  // refused call returns null instead of an issue.
  LogCatcher log;
  EXPECT_EQ (ranvik_issue_new (g_quark_from_string ("no-separator"), "s", "d",
                 RANVIK_REPORT_LEVEL_ISSUE), nullptr);
  // A single colon does not count as a separator, even through the _full constructor with flags.
  EXPECT_EQ (ranvik_issue_new_full (g_quark_from_string ("single:colon"), "s",
                 "d", RANVIK_REPORT_LEVEL_ISSUE, RANVIK_ISSUE_FLAGS_FULL_DETAILS),
      nullptr);
  // The count is asserted before indexing so that a missing warning fails cleanly instead of
  // reading out of range.
  ASSERT_EQ (log.warnings.size (), 2u);
  EXPECT_EQ (log.warnings[0],
      "Wrong issue ID: no-separator (should be in the form: area::name)");
  EXPECT_EQ (log.warnings[1],
      "Wrong issue ID: single:colon (should be in the form: area::name)");
}

TEST (Issue, RegisteringAnIdTwiceKeepsTheFirst)
{
  // A test-only id, because registration lasts for the rest of the process.
  GQuark id = g_quark_from_string ("unit-test::registered-twice");
  RanvikIssue *first = ranvik_issue_new (id, "first", nullptr,
      RANVIK_REPORT_LEVEL_ISSUE);
  RanvikIssue *second = ranvik_issue_new (id, "second", nullptr,
      RANVIK_REPORT_LEVEL_ISSUE);
  // The registry takes the first issue, which is why it is never unreffed here.
  ranvik_issue_register (first);
  {
    LogCatcher log;
    // Registering a second issue under an existing id must raise exactly one critical and leave
    // the first in place.
    ranvik_issue_register (second);
    EXPECT_EQ (log.criticals.size (), 1u) << "no precondition failure";
  }
  // Lookup still yields the first issue, so the summary "first" stays in force.
  EXPECT_EQ (ranvik_issue_from_id (id), first);
  /* The refused issue was not taken. */
  ranvik_issue_unref (second);
}

// A boxed copy of an issue is the same pointer with one more reference, and a boxed free drops
// that reference.
TEST (Issue, BoxedCopyIsAReference)
{
  RanvikIssue *issue = issue_named ("buffer::after-eos");
  ASSERT_NE (issue, nullptr);
  EXPECT_STREQ (g_type_name (RANVIK_TYPE_ISSUE), "RanvikIssue");
  // The starting count is read instead of assumed, because the registry and earlier tests may
  // already hold references to this catalogued issue.
  gint before = issue->refcount;
  auto *copy = static_cast<RanvikIssue *> (g_boxed_copy (RANVIK_TYPE_ISSUE, issue));
  EXPECT_EQ (copy, issue);
  EXPECT_EQ (issue->refcount, before + 1);
  g_boxed_free (RANVIK_TYPE_ISSUE, copy);
  EXPECT_EQ (issue->refcount, before);
}

// A report copies the issue's default level when it is created. A report made before
// set_default_level keeps ISSUE, and one made after gets CRITICAL.
TEST (Issue, DefaultLevelChangeAppliesToLaterReportsOnly)
{
  ObjectPtr reporter (new_reporter ("rep"));
  GQuark id = g_quark_from_string ("unit-test::default-level");
  RanvikIssue *issue = ranvik_issue_new (id, "s", nullptr, RANVIK_REPORT_LEVEL_ISSUE);
  // The issue is registered, so the registry owns it. Its changed default level persists for the
  // process, which is why it uses its own test id.
  ranvik_issue_register (issue);

  ReportPtr before (ranvik_report_new (issue, reporter.reporter (), "x"));
  ranvik_issue_set_default_level (issue, RANVIK_REPORT_LEVEL_CRITICAL);
  ReportPtr after (ranvik_report_new (issue, reporter.reporter (), "x"));

  EXPECT_EQ (ranvik_report_get_level (before.get ()), RANVIK_REPORT_LEVEL_ISSUE);
  EXPECT_EQ (ranvik_report_get_level (after.get ()), RANVIK_REPORT_LEVEL_CRITICAL);
}

TEST (Issue, UnknownIdIsNotFound)
{
  EXPECT_EQ (ranvik_issue_from_id (g_quark_from_string ("unit-test::never")), nullptr);
  // Quark 0 is GLib's "no quark" value, and looking it up finds nothing.
  EXPECT_EQ (ranvik_issue_from_id (0), nullptr);
}

/* ------------------------------------------------------------- catalogue */

TEST (Catalogue, AllIssuesAreRegisteredInOrder)
{
  /* Quarks are numbered as they are created, and the catalogue creates its
   * identifiers before anything else in this process. */
  GQuark previous = 0;
  // Each catalogue id must be registered and map back to the same string. Its quark must also be
  // strictly greater than the previous one, so any reordering of registrations fails here.
  for (const char *id : kCatalogueOrder) {
    RanvikIssue *issue = issue_named (id);
    ASSERT_NE (issue, nullptr) << id << " is not registered";
    EXPECT_STREQ (g_quark_to_string (issue->issue_id), id);
    EXPECT_GT (issue->issue_id, previous) << id << " registered out of order";
    previous = issue->issue_id;
  }
  // Ties the table to 61 entries, so adding or removing a built-in issue also requires updating
  // this count.
  EXPECT_EQ (G_N_ELEMENTS (kCatalogueOrder), 61u);
}

TEST (Catalogue, LevelsFlagsAndTexts)
{
  // Flags are held as a plain number and compared raw: 0, 3 or 5 in the cases below.
  struct Expected {
    const char *id;
    RanvikReportLevel level;
    guint flags;
    const char *summary;
    const char *description;
  };
  // Shared description for the four seqnum issues. Each of those issues must carry exactly this
  // text.
  const char *seqnum =
      "when events/messages are created from another event/message, they "
      "should have their seqnums set to the original event/message seqnum";
  // A sample of the catalogue. A nullptr description means the issue must have none, and
  // EXPECT_STREQ treats two null pointers as equal.
  const Expected cases[] = {
    {"buffer::before-segment", RANVIK_REPORT_LEVEL_WARNING, 0,
     "buffer was received before a segment",
     "in push mode, a segment event must be received before a buffer"},
    {"buffer::timestamp-out-of-received-range", RANVIK_REPORT_LEVEL_WARNING, 0,
     "buffer timestamp is out of the received buffer timestamps' range",
     "a buffer leaving an element should have its timestamps in the range of "
     "the received buffers timestamps. i.e. If an element received buffers "
     "with timestamps from 0s to 10s, it can't push a buffer with a 11s "
     "timestamp, because it doesn't have data for that"},
    {"buffer::wrong-flow-return", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "flow return from pad push doesn't match expected value",
     "flow return from a 1:1 sink/src pad element is as simple as returning "
     "what downstream returned. For elements that have multiple src pads, "
     "flow returns should be properly combined"},
    {"caps::is-missing-field", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "caps is missing a required field for its type",
     "some caps types are expected to contain a set of basic fields. For "
     "example, raw video should have 'width', 'height', 'framerate' and "
     "'pixel-aspect-ratio'"},
    {"event::eos-has-wrong-seqnum", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "EOS events that are part of the same pipeline 'operation' should have "
     "the same seqnum", seqnum},
    {"event::flush-start-has-wrong-seqnum", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "FLUSH_START events that are part of the same pipeline 'operation' "
     "should have the same seqnum", seqnum},
    {"event::flush-stop-has-wrong-seqnum", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "FLUSH_STOP events that are part of the same pipeline 'operation' should "
     "have the same seqnum", seqnum},
    {"event::segment-has-wrong-seqnum", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "SEGMENT events that are part of the same pipeline 'operation' should "
     "have the same seqnum", seqnum},
    {"event::serialized-out-of-order", RANVIK_REPORT_LEVEL_WARNING, 0,
     "a serialized event received should be pushed in the same order as it "
     "was received",
     "serialized events should be pushed in the same order they are received."},
    {"event::seek-invalid_seqnum", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "segments after a seek don't have the same seqnum", nullptr},
    {"file-checking::tag-detection-incorrect", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "detected tags are different than expected ones", nullptr},
    {"runtime::not-negotiated", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "a NOT NEGOTIATED message has been posted on the bus.", nullptr},
    {"scenario::not-ended", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "The program stopped before some actions were executed", nullptr},
    {"scenario::action-timeout", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "The execution of an action timed out", nullptr},
    {"scenario::malformed", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "The scenario file was malformed", nullptr},
    {"scenario::execution-error", RANVIK_REPORT_LEVEL_CRITICAL, 3,
     "The execution of an action did not properly happen", nullptr},
    {"scenario::check-error", RANVIK_REPORT_LEVEL_CRITICAL, 3,
     "A check action failed", nullptr},
    {"scenario::execution-issue", RANVIK_REPORT_LEVEL_ISSUE, 0,
     "An issue happened during the execution of a scenario", nullptr},
    {"scenario::action-ended-early", RANVIK_REPORT_LEVEL_WARNING, 0,
     "Got EOS before an action playback time", nullptr},
    {"config::buffer-frequency-too-low", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "Pad buffers push frequency is lower than the minimum required by the "
     "config", nullptr},
    {"g-log::warning", RANVIK_REPORT_LEVEL_WARNING, 5,
     "We got a g_log warning", nullptr},
    {"g-log::critical", RANVIK_REPORT_LEVEL_CRITICAL, 5,
     "We got a g_log critical issue", nullptr},
    {"g-log::issue", RANVIK_REPORT_LEVEL_ISSUE, 5,
     "We got a g_log issue", nullptr},
    {"threading::pull-range-from-wrong-thread", RANVIK_REPORT_LEVEL_CRITICAL, 0,
     "gst_pad_pull_range called from wrong thread",
     "gst_pad_pull_range has to be called from the sinkpad task thread."},
  };

  for (const auto &c : cases) {
    // Tags any failure inside this iteration with the issue id.
    SCOPED_TRACE (c.id);
    RanvikIssue *issue = issue_named (c.id);
    ASSERT_NE (issue, nullptr);
    EXPECT_EQ (issue->default_level, c.level);
    // Cast to guint so the flags enum compares with the raw numbers in the table.
    EXPECT_EQ (static_cast<guint> (issue->flags), c.flags);
    EXPECT_STREQ (issue->summary, c.summary);
    EXPECT_STREQ (issue->description, c.description);
  }

  /* Only the two scenario failures and the g-log issues carry flags. */
  for (const char *id : kCatalogueOrder) {
    // Skips the five ids expected to carry flags: the three g-log issues and the two scenario
    // failures. Every other catalogue id must have none.
    if (g_str_has_prefix (id, "g-log::") || g_str_equal (id, "scenario::execution-error")
        || g_str_equal (id, "scenario::check-error"))
      continue;
    EXPECT_EQ (issue_named (id)->flags, RANVIK_ISSUE_FLAGS_NONE) << id;
  }
}

TEST (Catalogue, IssueListing)
{
  // Runs the printer and returns everything it wrote to stdout.
  std::string out = capture_stdout ([] { ranvik_print_issues (); });

  size_t entries = 0;
  // Each listed entry begins with a newline followed by "# `". Searching again from pos + 1 moves
  // past the match just counted.
  for (size_t pos = out.find ("\n# `"); pos != std::string::npos;
       pos = out.find ("\n# `", pos + 1))
    entries++;
  /* The registered test issues of this binary are listed too. */
  guint registered = 0;
  // Counts how many catalogue ids resolve, to check that every one of them is still registered.
  for (const char *id : kCatalogueOrder)
    registered += issue_named (id) != nullptr;
  EXPECT_EQ (registered, 61u);
  // Uses GE because issues registered by earlier tests in this binary are listed as well. For
  // example, unit-test::registered-twice and unit-test::default-level are registered by earlier
  // tests in this binary.
  EXPECT_GE (entries, 61u);

  RanvikIssue *seek = issue_named ("event::seek-invalid_seqnum");
  // An entry is a header with the id and its quark number in parentheses, then the summary with
  // its first letter capitalised: "segments after..." becomes "Segments after...". The description
  // paragraph follows only when there is one; this issue has none. Area, Name and the default
  // level's name come last.
  std::string seek_entry = "\n# `event::seek-invalid_seqnum` ("
      + std::to_string (seek->issue_id) + ")\n\n"
      "Segments after a seek don't have the same seqnum\n\n"
      "Area: event\nName: seek-invalid_seqnum\nDefault severity: critical\n\n";
  EXPECT_NE (out.find (seek_entry), std::string::npos) << out;

  RanvikIssue *eos = issue_named ("buffer::after-eos");
  // Same layout, with the description paragraph present between the capitalised summary and the
  // Area line.
  std::string eos_entry = "\n# `buffer::after-eos` ("
      + std::to_string (eos->issue_id) + ")\n\n"
      "Buffer was received after EOS\n\n"
      "A pad shouldn't receive any more buffers after it gets EOS\n\n"
      "Area: buffer\nName: after-eos\nDefault severity: issue\n\n";
  EXPECT_NE (out.find (eos_entry), std::string::npos) << out;
}

/* ---------------------------------------------------------------- levels */

TEST (Levels, Names)
{
  // The numeric levels 0 to 5 have names, except 4, which reads "unknown" like out-of-range values
  // such as 6 and 42.
  const std::pair<int, const char *> cases[] = {
    {0, "critical"}, {1, "warning"}, {2, "issue"}, {3, "ignore"},
    {4, "unknown"}, {5, "expected"}, {6, "unknown"}, {42, "unknown"},
  };
  for (auto [level, name] : cases)
    EXPECT_STREQ (ranvik_report_level_get_name (static_cast<RanvikReportLevel> (level)),
        name) << level;
}

TEST (Levels, FromNameAcceptsOnlyTheFourExactNames)
{
  // Only the exact lowercase names of the four settable levels map back. Case changes, trailing
  // spaces, the empty string, null, and the printable names "expected" and "unknown" all give
  // UNKNOWN.
  const std::pair<const char *, RanvikReportLevel> cases[] = {
    {"critical", RANVIK_REPORT_LEVEL_CRITICAL},
    {"warning", RANVIK_REPORT_LEVEL_WARNING},
    {"issue", RANVIK_REPORT_LEVEL_ISSUE},
    {"ignore", RANVIK_REPORT_LEVEL_IGNORE},
    {"Critical", RANVIK_REPORT_LEVEL_UNKNOWN},
    {"WARNING", RANVIK_REPORT_LEVEL_UNKNOWN},
    {"expected", RANVIK_REPORT_LEVEL_UNKNOWN},
    {"unknown", RANVIK_REPORT_LEVEL_UNKNOWN},
    {"critical ", RANVIK_REPORT_LEVEL_UNKNOWN},
    {"", RANVIK_REPORT_LEVEL_UNKNOWN},
    {nullptr, RANVIK_REPORT_LEVEL_UNKNOWN},
  };
  for (auto [name, level] : cases)
    EXPECT_EQ (ranvik_report_level_from_name (name), level)
        << (name ? name : "(null)");
}

/* ----------------------------------------------------------------- flags */

/* Expected answers for the levels critical, warning, issue, ignore,
 * unknown and expected, in that order. */
struct FlagCase {
  // Raw value of the RANVIK debug flags for this case.
  guint flags;
  // One character per level, '1' where the report should be printed.
  const char *print;
  // One character per level, '1' where the report should abort.
  const char *fatal;
};

TEST (Flags, PrintAndFatalTables)
{
  // Printing and fatality are both cumulative by severity. PRINT_WARNINGS prints criticals and
  // warnings, and combining print flags keeps the widest. Fatal flags do not restrict printing.
  // Example: FATAL_CRITICALS | PRINT_WARNINGS prints "110000" and is fatal for "100000". With no
  // flags everything prints. Once any print flag is set, ignore, unknown and expected never print,
  // and they are never fatal. The value 0x3f is what the "all" keyword yields in the environment
  // test.
  const FlagCase cases[] = {
    {0, "111111", "000000"},
    {RANVIK_PRINT_CRITICALS, "100000", "000000"},
    {RANVIK_PRINT_WARNINGS, "110000", "000000"},
    {RANVIK_PRINT_ISSUES, "111000", "000000"},
    {RANVIK_PRINT_CRITICALS | RANVIK_PRINT_ISSUES, "111000", "000000"},
    {RANVIK_FATAL_CRITICALS, "111111", "100000"},
    {RANVIK_FATAL_WARNINGS, "111111", "110000"},
    {RANVIK_FATAL_ISSUES, "111111", "111000"},
    {RANVIK_FATAL_CRITICALS | RANVIK_PRINT_WARNINGS, "110000", "100000"},
    {0x3f, "111000", "111000"},
  };
  const RanvikReportLevel levels[] = {
    RANVIK_REPORT_LEVEL_CRITICAL, RANVIK_REPORT_LEVEL_WARNING,
    RANVIK_REPORT_LEVEL_ISSUE, RANVIK_REPORT_LEVEL_IGNORE,
    RANVIK_REPORT_LEVEL_UNKNOWN, RANVIK_REPORT_LEVEL_EXPECTED,
  };

  // A single report is reused. Only its level is rewritten per step, so each answer depends on the
  // level and the active flags alone.
  ObjectPtr reporter (new_reporter ("rep", RANVIK_SHOW_NONE));
  ReportPtr report = make_report ("buffer::after-eos", reporter.reporter (), "m");

  for (const auto &c : cases) {
    // Scoped per case, so every case starts from the flags saved before it and restores them
    // afterwards.
    FlagsScope flags (c.flags);
    std::string print, fatal;
    for (RanvikReportLevel level : levels) {
      report->level = level;
      print += ranvik_report_should_print (report.get ()) ? '1' : '0';
      fatal += ranvik_report_check_abort (report.get ()) ? '1' : '0';
    }
    EXPECT_EQ (print, c.print) << "print, flags " << c.flags;
    EXPECT_EQ (fatal, c.fatal) << "fatal, flags " << c.flags;
  }
}

// The flags are parsed only at first initialisation, so each case runs in a child process that
// deinitialises and reinitialises with the given RANVIK value. Keys are case-insensitive, a hyphen
// is accepted where an underscore is written, and commas, spaces, semicolons and colons separate
// keys. An unknown key contributes nothing: "not_a_key" gives 0.
TEST (Flags, ReadFromTheEnvironmentAtFirstInitialisation)
{
  const std::pair<const char *, guint> cases[] = {
    {"fatal_warnings", RANVIK_FATAL_WARNINGS},
    {"Fatal-Criticals , print_issues", RANVIK_FATAL_CRITICALS | RANVIK_PRINT_ISSUES},
    {"print_warnings;PRINT_CRITICALS:fatal_issues",
     RANVIK_PRINT_WARNINGS | RANVIK_PRINT_CRITICALS | RANVIK_FATAL_ISSUES},
    {"all", 0x3f},
    {"not_a_key", 0},
  };
  for (auto [value, expected] : cases) {
    // Runs the lambda in a child process with the given environment. The child's stdout comes back
    // in r.out and its stderr in r.err for diagnostics.
    auto r = run_in_child ([] {
      ranvik_report_deinit ();
      ranvik_report_init ();
      printf ("%u", static_cast<guint> (_ranvik_report_get_debug_flags ()));
    }, {{"RANVIK", value}});
    EXPECT_EQ (r.out, std::to_string (expected)) << "RANVIK=" << value << "\n" << r.err;
  }

  /* Once initialised, a new value has no effect. */
  auto r = run_in_child ([] {
    // Changing the variable after initialisation and calling init again without deinit must leave
    // the flags as they were.
    g_setenv ("RANVIK", "fatal_issues", TRUE);
    ranvik_report_init ();
    printf ("%u", static_cast<guint> (_ranvik_report_get_debug_flags ()));
  }, {{"RANVIK", ""}});
  // The expected value is read in this process, where main already initialised the module, so
  // fatal_issues must not have been applied.
  EXPECT_EQ (r.out, std::to_string (_ranvik_report_get_debug_flags ()));
}

/* --------------------------------------------------------------- reports */

TEST (Report, NewReportRecordsTheOccurrence)
{
  // A fresh report has no master, shadows or repeats. Its level is copied from the issue default,
  // WARNING for before-segment, and its reporting level stays UNKNOWN until set.
  ObjectPtr reporter (new_reporter ("my-reporter"));
  ReportPtr report = make_report ("buffer::before-segment", reporter.reporter (),
      "the details");

  EXPECT_EQ (GST_MINI_OBJECT_TYPE (report.get ()), RANVIK_TYPE_REPORT);
  EXPECT_STREQ (g_type_name (RANVIK_TYPE_REPORT), "RanvikReport");
  // The may-be-leaked flag must be the only flag set on a new report.
  EXPECT_EQ (GST_MINI_OBJECT_FLAGS (report.get ()), GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
  EXPECT_EQ (report->issue, issue_named ("buffer::before-segment"));
  EXPECT_EQ (ranvik_report_get_level (report.get ()), RANVIK_REPORT_LEVEL_WARNING);
  EXPECT_EQ (ranvik_report_get_reporting_level (report.get ()), RANVIK_SHOW_UNKNOWN);
  EXPECT_EQ (ranvik_report_get_issue_id (report.get ()),
      g_quark_from_string ("buffer::before-segment"));
  EXPECT_EQ (report->reporter, reporter.reporter ());
  EXPECT_EQ (report->master_report, nullptr);
  EXPECT_EQ (report->shadow_reports, nullptr);
  EXPECT_EQ (report->repeated_reports, nullptr);
  /* Counted from the module's initialisation, not from boot. */
  EXPECT_LT (ranvik_report_get_timestamp (report.get ()), 600 * GST_SECOND);

  // Both getters return newly allocated strings that the caller frees. The pointer checks below
  // confirm these are not the stored fields.
  g_autofree gchar *message = ranvik_report_get_message (report.get ());
  g_autofree gchar *name = ranvik_report_get_reporter_name (report.get ());
  EXPECT_STREQ (message, "the details");
  EXPECT_NE (message, report->message) << "must be a copy";
  EXPECT_STREQ (name, "my-reporter");
  EXPECT_NE (name, report->reporter_name) << "must be a copy";
  EXPECT_EQ (ranvik_report_get_dotfile_name (report.get ()), nullptr);

  /* The name is copied at creation. */
  ranvik_reporter_set_name (reporter.reporter (), g_strdup ("renamed"));
  EXPECT_STREQ (report->reporter_name, "my-reporter");

  // get_reporter hands out a new reference, so the count rises by one and the test drops it again.
  guint refs = G_OBJECT (reporter.ptr)->ref_count;
  RanvikReporter *got = ranvik_report_get_reporter (report.get ());
  EXPECT_EQ (got, reporter.reporter ());
  EXPECT_EQ (G_OBJECT (reporter.ptr)->ref_count, refs + 1);
  g_object_unref (got);

  gint issue_refs = report->issue->refcount;
  // get_issue also returns a new reference, released right after the check.
  RanvikIssue *issue = ranvik_report_get_issue (report.get ());
  EXPECT_EQ (issue->refcount, issue_refs + 1);
  ranvik_issue_unref (issue);
}

TEST (Report, BoxedCopyIsAReference)
{
  ObjectPtr reporter (new_reporter ("rep"));
  ReportPtr report = make_report ("buffer::after-eos", reporter.reporter (), "m");
  // As with issues, a boxed copy of a report is the same mini object with one more reference. The
  // count goes from 1 (the wrapper) to 2 and back.
  auto *copy = g_boxed_copy (RANVIK_TYPE_REPORT, report.get ());
  EXPECT_EQ (copy, report.get ());
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (report.get ()), 2);
  g_boxed_free (RANVIK_TYPE_REPORT, copy);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (report.get ()), 1);
}

TEST (Report, StackTraceCapture)
{
  if (!stack_traces_supported ())
    GTEST_SKIP () << "GStreamer cannot produce stack traces here";

  struct Case {
    const char *id;
    RanvikReportingDetails reporter_level;
    guint flags;
    bool trace;
  };
  // Each case gives the issue, the reporter's detail level, the active debug flags, and whether a
  // trace must be captured when the report is created.
  const Case cases[] = {
    /* critical issues get one when the reporter's level allows it */
    {"buffer::wrong-flow-return", RANVIK_SHOW_UNKNOWN, 0, true},
    {"buffer::wrong-flow-return", RANVIK_SHOW_ALL, 0, true},
    {"buffer::wrong-flow-return", RANVIK_SHOW_NONE, 0, false},
    {"buffer::wrong-flow-return", RANVIK_SHOW_MONITOR, 0, false},
    {"buffer::wrong-flow-return", RANVIK_SHOW_SMART, 0, false},
    /* no-backtrace wins over the critical level and the fatal flags */
    {"scenario::execution-error", RANVIK_SHOW_UNKNOWN, 0, false},
    {"scenario::execution-error", RANVIK_SHOW_ALL, RANVIK_FATAL_CRITICALS, false},
    /* force-backtrace wins, within the reporter's level */
    {"g-log::issue", RANVIK_SHOW_UNKNOWN, 0, true},
    {"g-log::issue", RANVIK_SHOW_ALL, 0, true},
    {"g-log::issue", RANVIK_SHOW_SMART, 0, false},
    {"g-log::issue", RANVIK_SHOW_SYNTHETIC, 0, false},
    /* otherwise only fatal reports get one */
    {"buffer::after-eos", RANVIK_SHOW_UNKNOWN, 0, false},
    {"buffer::after-eos", RANVIK_SHOW_UNKNOWN, RANVIK_FATAL_ISSUES, true},
    {"buffer::before-segment", RANVIK_SHOW_UNKNOWN, RANVIK_FATAL_CRITICALS, false},
    {"buffer::before-segment", RANVIK_SHOW_UNKNOWN, RANVIK_FATAL_WARNINGS, true},
  };

  for (const auto &c : cases) {
    // The flags are set before the report is made, because the trace decision is taken at
    // creation.
    FlagsScope flags (c.flags);
    // A new reporter per case, created with this case's detail level.
    ObjectPtr reporter (new_reporter ("rep", c.reporter_level));
    ReportPtr report = make_report (c.id, reporter.reporter (), "m");
    // The getter returns an allocated copy or null. Only whether it is null is checked.
    g_autofree gchar *trace = ranvik_report_get_trace (report.get ());
    EXPECT_EQ (trace != nullptr, c.trace) << c.id << " reporter level "
        << c.reporter_level << " flags " << c.flags;
  }
}

TEST (Report, RunnerDetailLevelAllCapturesTraces)
{
  if (!stack_traces_supported ())
    GTEST_SKIP () << "GStreamer cannot produce stack traces here";

  /* Answers for: buffer::after-eos on a reporter of level UNKNOWN, the same
   * on a reporter of level NONE, buffer::before-segment, and
   * scenario::execution-error, all on a reporter attached to a runner. */
  const std::pair<const char *, const char *> cases[] = {
    {"all", "1010"},
    {"buffer::after-eos:all", "1000"},
    {"smart", "0000"},
  };
  for (auto [details, expected] : cases) {
    auto r = run_in_child ([] {
      ranvik_init ();
      RanvikRunner *runner = ranvik_runner_new ();
      const std::pair<const char *, RanvikReportingDetails> reports[] = {
        {"buffer::after-eos", RANVIK_SHOW_UNKNOWN},
        {"buffer::after-eos", RANVIK_SHOW_NONE},
        {"buffer::before-segment", RANVIK_SHOW_UNKNOWN},
        {"scenario::execution-error", RANVIK_SHOW_UNKNOWN},
      };
      for (auto [id, level] : reports) {
        ObjectPtr reporter (new_reporter ("rep", level));
        // Attaching the runner lets the runner's detail setting decide for reporters whose own
        // level does not.
        ranvik_reporter_set_runner (reporter.reporter (), runner);
        ReportPtr report = make_report (id, reporter.reporter (), "m");
        // Prints 1 or 0 per report, so the output is four digits in the order of the reports list.
        printf ("%d", report->trace != nullptr);
      }
      gst_object_unref (runner);
    }, {{"RANVIK_REPORTING_DETAILS", details}});
    EXPECT_EQ (r.out, expected) << "RANVIK_REPORTING_DETAILS=" << details << "\n" << r.err;
  }
}

TEST (Report, RepeatedReportsHoldAReference)
{
  ObjectPtr reporter (new_reporter ("rep"));
  ReportPtr first = make_report ("buffer::after-eos", reporter.reporter (), "1");
  ReportPtr second = make_report ("buffer::after-eos", reporter.reporter (), "2");
  // The repeated report is appended to the first report's list, and the list takes its own
  // reference. The count of 2 is the wrapper plus the list.
  ranvik_report_add_repeated_report (first.get (), second.get ());
  ASSERT_EQ (g_list_length (first->repeated_reports), 1u);
  EXPECT_EQ (first->repeated_reports->data, second.get ());
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (second.get ()), 2);
}

TEST (Report, MasterRefusesShadowsWhenItKeepsEveryReport)
{
  // A master accepts a shadow unless its reporting level is MONITOR, ALL or COUNT. On refusal the
  // call returns false, the shadow keeps a null master, and the master's list stays empty.
  const std::pair<RanvikReportingDetails, bool> cases[] = {
    {RANVIK_SHOW_UNKNOWN, true}, {RANVIK_SHOW_NONE, true},
    {RANVIK_SHOW_SYNTHETIC, true}, {RANVIK_SHOW_SUBCHAIN, true},
    {RANVIK_SHOW_MONITOR, false}, {RANVIK_SHOW_ALL, false},
    {RANVIK_SHOW_SMART, true}, {RANVIK_SHOW_COUNT, false},
  };
  ObjectPtr up (new_reporter ("up"));
  ObjectPtr down (new_reporter ("down"));
  for (auto [level, accepted] : cases) {
    // A fresh master and shadow per case, so earlier links do not carry over.
    ReportPtr master = make_report ("buffer::after-eos", up.reporter (), "m");
    ReportPtr shadow = make_report ("buffer::after-eos", down.reporter (), "s");
    ranvik_report_set_reporting_level (master.get (), level);
    EXPECT_EQ (ranvik_report_set_master_report (shadow.get (), master.get ()),
        accepted) << "master level " << level;
    EXPECT_EQ (shadow->master_report, accepted ? master.get () : nullptr);
    EXPECT_EQ (g_list_length (master->shadow_reports), accepted ? 1u : 0u);
  }
}

TEST (Report, OneShadowPerReporter)
{
  ObjectPtr up (new_reporter ("up"));
  ObjectPtr mid (new_reporter ("mid"));
  ObjectPtr down (new_reporter ("down"));
  ReportPtr master = make_report ("buffer::after-eos", up.reporter (), "m");
  ReportPtr first = make_report ("buffer::after-eos", mid.reporter (), "1");
  ReportPtr again = make_report ("buffer::after-eos", mid.reporter (), "2");
  ReportPtr other = make_report ("buffer::after-eos", down.reporter (), "3");

  // All three calls succeed and each shadow records the master. The master keeps only the first
  // shadow per reporter, in the order they arrive.
  EXPECT_TRUE (ranvik_report_set_master_report (first.get (), master.get ()));
  EXPECT_TRUE (ranvik_report_set_master_report (again.get (), master.get ()));
  EXPECT_TRUE (ranvik_report_set_master_report (other.get (), master.get ()));

  ASSERT_EQ (g_list_length (master->shadow_reports), 2u);
  EXPECT_EQ (g_list_nth_data (master->shadow_reports, 0), first.get ());
  EXPECT_EQ (g_list_nth_data (master->shadow_reports, 1), other.get ());
  // The listed shadow gains a reference from the list. The second one from "mid" is not listed, so
  // its count stays at 1.
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (first.get ()), 2);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (again.get ()), 1);
  EXPECT_EQ (again->master_report, master.get ());
}

TEST (Report, JsonForm)
{
  ObjectPtr reporter (new_reporter ("src:pad"));
  ReportPtr report = make_report ("buffer::after-eos", reporter.reporter (),
      "got \"one\"\nmore");
  // The report is serialised through json-glib's boxed serialisation. Keys appear in the order
  // type, issue-id, summary, level, detected-on and details. The summary is the issue's own
  // lowercase text, and the reporter name and message are escaped as JSON strings: quotes become
  // \" and the newline becomes \n.
  JsonNode *node = json_boxed_serialize (RANVIK_TYPE_REPORT, report.get ());
  ASSERT_NE (node, nullptr);
  g_autoptr (JsonGenerator) generator = json_generator_new ();
  json_generator_set_root (generator, node);
  g_autofree gchar *text = json_generator_to_data (generator, nullptr);
  EXPECT_STREQ (text,
      "{\"type\":\"report\",\"issue-id\":\"buffer::after-eos\","
      "\"summary\":\"buffer was received after EOS\",\"level\":\"issue\","
      "\"detected-on\":\"src:pad\",\"details\":\"got \\\"one\\\"\\nmore\"}");
  json_node_unref (node);

  // An out-of-range level serialises as "unknown", matching the name lookup in the Levels tests.
  report->level = static_cast<RanvikReportLevel> (RANVIK_REPORT_LEVEL_NUM_ENTRIES);
  node = json_boxed_serialize (RANVIK_TYPE_REPORT, report.get ());
  EXPECT_STREQ (json_object_get_string_member (json_node_get_object (node), "level"),
      "unknown");
  json_node_unref (node);
}

int
main (int argc, char **argv)
{
  // gtest consumes its own command-line options before gst_init sees the rest.
  testing::InitGoogleTest (&argc, argv);
  // Cleans the process environment before gst_init and ranvik_report_init run.
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);
  // Must come before the tests run, because Catalogue relies on the built-in issues already being
  // registered.
  ranvik_report_init ();
  int ret = RUN_ALL_TESTS ();
  // Torn down only after all tests have released their reports and reporters.
  ranvik_report_deinit ();
  return ret;
}
