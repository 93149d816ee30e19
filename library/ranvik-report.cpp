/* ranvik: issues, levels, reports, printing, log sinks and the report server.
 *
 * Everything the user is told goes through ranvik_printf(); the issue table
 * is filled once by ranvik_report_init() and only read afterwards, so the
 * reporting paths (often streaming threads) look issues up without a lock.
 */
#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-ptr-private.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef G_OS_WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using ranvik::GRef;
using ranvik::Locker;
using ranvik::TimeText;

// Created on the first ranvik_report_init() and left in place afterwards, so a later init does not
// create it again.
static GstDebugCategory *ranvik_report_debug = nullptr;
#define GST_CAT_DEFAULT ranvik_report_debug

/* How long connecting to (and then writing to) the report server may block.
 * A server that is unreachable must not hang the run. */
static constexpr guint SERVER_TIMEOUT_S = 5;

/* The exit status of every stop on bad input. */
static constexpr int BAIL_OUT_STATUS = -18;

// Keyed by the issue quark (cast to a pointer); it owns one reference to each issue and drops it
// when the table is destroyed.
static GHashTable *_ranvik_issues = nullptr;
// Zero means the module has not been set up since start or since the last deinit, and init tests
// exactly that. Otherwise it holds the init time that report timestamps are measured from.
static GstClockTime _ranvik_report_start_time = 0;
// Parsed from the RANVIK environment variable on first init; the print and fatal checks below read
// it on every report.
static RanvikDebugFlags _ranvik_flags = RANVIK_FATAL_DEFAULT;
// Refreshed on each init and used to pick the line ending of position lines.
static gboolean output_is_tty = FALSE;

/* NULL-terminated; written by init/deinit only, read by every printer. */
static FILE **log_files = nullptr;

/* Guards the three server pointers: ranvik_send() runs on any thread and
 * drops the connection when the peer goes away. */
static GMutex server_lock;
// Set on a successful connect and cleared together with the other two pointers, always under
// server_lock.
static GSocketClient *socket_client = nullptr;
static GSocketConnection *server_connection = nullptr;
// Taken from server_connection and owned by it, so it is never unreferenced on its own; when it is
// non-NULL a server is connected.
static GOutputStream *server_ostream = nullptr;

// Both hooks are installed through _ranvik_report_set_action_hooks() and read with atomic loads,
// so printing threads need no lock. While they are NULL, actions get no special prefix and cannot
// be described.
static RanvikPrintfSourceFunc printf_source_func = nullptr;
static RanvikDescribeActionFunc describe_action_func = nullptr;

/* ------------------------------------------------------------------------ */
/* The built-in issue catalogue                                             */

namespace {

// flags of 0 selects ranvik_issue_new(); any other value is passed to ranvik_issue_new_full() as
// RanvikIssueFlags.
struct CatalogueEntry {
  const char *id;
  RanvikReportLevel level;
  unsigned flags;
  const char *summary;
  const char *description;
};

// Short aliases that keep the catalogue rows readable.
constexpr RanvikReportLevel CRITICAL = RANVIK_REPORT_LEVEL_CRITICAL;
constexpr RanvikReportLevel WARNING = RANVIK_REPORT_LEVEL_WARNING;
constexpr RanvikReportLevel ISSUE = RANVIK_REPORT_LEVEL_ISSUE;

// Used by the scenario execution and check errors: print every detail, but never capture a stack
// trace.
constexpr unsigned FULL_DETAILS_NO_BACKTRACE =
    RANVIK_ISSUE_FLAGS_FULL_DETAILS | RANVIK_ISSUE_FLAGS_NO_BACKTRACE;
// Used by the g-log issues: print every detail, and always capture a trace even when the runner
// asks for less.
constexpr unsigned FULL_DETAILS_FORCE_BACKTRACE =
    RANVIK_ISSUE_FLAGS_FULL_DETAILS | RANVIK_ISSUE_FLAGS_FORCE_BACKTRACE;

// Shared by the four seqnum issues so the text exists once.
constexpr const char *SEQNUM_DESCRIPTION =
    "when events/messages are created from another event/message, they should "
    "have their seqnums set to the original event/message seqnum";

/* Registration order is part of the contract: keep it. */
constexpr CatalogueEntry catalogue[] = {
  {"buffer::before-segment", WARNING, 0,
   "buffer was received before a segment",
   "in push mode, a segment event must be received before a buffer"},
  {"buffer::is-out-of-segment", ISSUE, 0,
   "buffer is out of the segment range",
   "buffer being pushed is out of the current segment's start-stop range. "
   "Meaning it is going to be discarded downstream without any use"},
  {"buffer::timestamp-out-of-received-range", WARNING, 0,
   "buffer timestamp is out of the received buffer timestamps' range",
   "a buffer leaving an element should have its timestamps in the range of "
   "the received buffers timestamps. i.e. If an element received buffers "
   "with timestamps from 0s to 10s, it can't push a buffer with a 11s "
   "timestamp, because it doesn't have data for that"},
  {"buffer::not-expected-one", WARNING, 0,
   "Received buffer does not correspond to wanted one.",
   "When checking playback of a file against a MediaInfo file all buffers "
   "coming into the decoders might be checked and should have the exact "
   "expected metadatas and hash of the content"},
  {"buffer::wrong-flow-return", CRITICAL, 0,
   "flow return from pad push doesn't match expected value",
   "flow return from a 1:1 sink/src pad element is as simple as returning "
   "what downstream returned. For elements that have multiple src pads, flow "
   "returns should be properly combined"},
  {"buffer::after-eos", ISSUE, 0,
   "buffer was received after EOS",
   "a pad shouldn't receive any more buffers after it gets EOS"},
  {"buffer::flow-error-without-error-message", WARNING, 0,
   "GST_FLOW_ERROR returned without posting an ERROR on the bus",
   "Element MUST post a GST_MESSAGE_ERROR with GST_ELEMENT_ERROR before "
   "returning GST_FLOW_ERROR"},
  {"buffer::missing-discont", WARNING, 0,
   "Buffer didn't have expected DISCONT flag",
   "Buffers after SEGMENT and FLUSH must have a DISCONT flag"},
  {"caps::is-missing-field", ISSUE, 0,
   "caps is missing a required field for its type",
   "some caps types are expected to contain a set of basic fields. For "
   "example, raw video should have 'width', 'height', 'framerate' and "
   "'pixel-aspect-ratio'"},
  {"caps::field-has-bad-type", WARNING, 0,
   "caps field has an unexpected type",
   "some common caps fields should always use the same expected types"},
  {"caps::expected-field-not-found", WARNING, 0,
   "caps expected field wasn't present",
   "a field that should be present in the caps wasn't found. Fields sets on "
   "a sink pad caps should be propagated downstream when it makes sense to "
   "do so"},
  {"caps::not-proxying-fields", CRITICAL, 0,
   "getcaps function isn't proxying downstream fields correctly",
   "elements should set downstream caps restrictions on its caps when "
   "replying upstream's getcaps queries to avoid upstream sending data in an "
   "unsupported format"},
  {"caps::field-unexpected-value", CRITICAL, 0,
   "a field in caps has an unexpected value",
   "fields set on a sink pad should be propagated downstream via set caps"},
  {"event::newsegment-not-pushed", WARNING, 0,
   "new segment event wasn't propagated downstream",
   "segments received from upstream should be pushed downstream"},
  {"event::serialized-event-wasnt-pushed-in-time", WARNING, 0,
   "a serialized event received should be pushed in the same 'time' as it "
   "was received",
   "serialized events should be pushed in the same order they are received "
   "and serialized with buffers. If an event is received after a buffer "
   "with timestamp end 'X', it should be pushed right after buffers with "
   "timestamp end 'X'"},
  {"event::eos-has-wrong-seqnum", ISSUE, 0,
   "EOS events that are part of the same pipeline 'operation' should have "
   "the same seqnum",
   SEQNUM_DESCRIPTION},
  {"event::flush-start-has-wrong-seqnum", ISSUE, 0,
   "FLUSH_START events that are part of the same pipeline 'operation' should "
   "have the same seqnum",
   SEQNUM_DESCRIPTION},
  {"event::flush-stop-has-wrong-seqnum", ISSUE, 0,
   "FLUSH_STOP events that are part of the same pipeline 'operation' should "
   "have the same seqnum",
   SEQNUM_DESCRIPTION},
  {"event::segment-has-wrong-seqnum", ISSUE, 0,
   "SEGMENT events that are part of the same pipeline 'operation' should "
   "have the same seqnum",
   SEQNUM_DESCRIPTION},
  {"event::segment-has-wrong-start", CRITICAL, 0,
   "A segment doesn't have the proper time value after an ACCURATE seek",
   "If a seek with the ACCURATE flag was accepted, the following segment "
   "should have a time value corresponding exactly to the requested start "
   "seek time"},
  {"event::serialized-out-of-order", WARNING, 0,
   "a serialized event received should be pushed in the same order as it "
   "was received",
   "serialized events should be pushed in the same order they are "
   "received."},
  {"event::segment-mismatch", WARNING, 0,
   "a new segment event has different value than the received one",
   "when receiving a new segment, an element should push an equivalent "
   "segment downstream"},
  {"event::flush-start-unexpected", WARNING, 0,
   "received an unexpected flush start event", nullptr},
  {"event::flush-stop-unexpected", WARNING, 0,
   "received an unexpected flush stop event", nullptr},
  {"event::caps-duplicate", WARNING, 0,
   "received the same caps twice", nullptr},
  {"event::seek-not-handled", CRITICAL, 0,
   "seek event wasn't handled", nullptr},
  {"event::seek-result-position-wrong", CRITICAL, 0,
   "position after a seek is wrong", nullptr},
  {"event::seek-invalid_seqnum", CRITICAL, 0,
   "segments after a seek don't have the same seqnum", nullptr},
  {"event::eos-without-segment", WARNING, 0,
   "EOS received without segment event before",
   "A segment event should always be sent before data flow EOS being some "
   "kind of data flow, there is no exception in that regard"},
  {"event::invalid-seqnum", CRITICAL, 0,
   "Event has an invalid seqnum",
   "An event is using GST_SEQNUM_INVALID. This should never happen"},
  {"state::change-failure", CRITICAL, 0,
   "state change failed", nullptr},
  {"file-checking::size-incorrect", WARNING, 0,
   "resulting file size wasn't within the expected values", nullptr},
  {"file-checking::duration-incorrect", WARNING, 0,
   "resulting file duration wasn't within the expected values", nullptr},
  {"file-checking::seekable-incorrect", WARNING, 0,
   "resulting file wasn't seekable or not seekable as expected", nullptr},
  {"file-checking::profile-incorrect", CRITICAL, 0,
   "resulting file stream profiles didn't match expected values", nullptr},
  {"file-checking::tag-detection-incorrect", ISSUE, 0,
   "detected tags are different than expected ones", nullptr},
  {"file-checking::frames-incorrect", CRITICAL, 0,
   "resulting file frames are not as expected", nullptr},
  {"file-checking::segment-incorrect", CRITICAL, 0,
   "resulting segment is not as expected", nullptr},
  {"file-checking::no-stream-info", WARNING, 0,
   "the discoverer could not determine the stream info", nullptr},
  {"file-checking::no-stream-id", WARNING, 0,
   "the discoverer found a stream that had no stream ID", nullptr},
  {"runtime::allocation-failure", CRITICAL, 0,
   "a memory allocation failed during Ranvik run", nullptr},
  {"runtime::missing-plugin", CRITICAL, 0,
   "a gstreamer plugin is missing and prevented Ranvik from running",
   nullptr},
  {"runtime::not-negotiated", CRITICAL, 0,
   "a NOT NEGOTIATED message has been posted on the bus.", nullptr},
  {"runtime::warning-on-bus", WARNING, 0,
   "We got a WARNING message on the bus", nullptr},
  {"runtime::error-on-bus", CRITICAL, 0,
   "We got an ERROR message on the bus", nullptr},
  {"query::position-superior-duration", WARNING, 0,
   "Query position reported a value superior than what query duration "
   "returned", nullptr},
  {"query::position-out-of-segment", WARNING, 0,
   "Query position reported a value outside of the current expected "
   "segment", nullptr},
  {"scenario::not-ended", CRITICAL, 0,
   "The program stopped before some actions were executed", nullptr},
  {"scenario::action-timeout", CRITICAL, 0,
   "The execution of an action timed out", nullptr},
  {"scenario::malformed", CRITICAL, 0,
   "The scenario file was malformed", nullptr},
  {"scenario::execution-error", CRITICAL, FULL_DETAILS_NO_BACKTRACE,
   "The execution of an action did not properly happen", nullptr},
  {"scenario::check-error", CRITICAL, FULL_DETAILS_NO_BACKTRACE,
   "A check action failed", nullptr},
  {"scenario::execution-issue", ISSUE, 0,
   "An issue happened during the execution of a scenario", nullptr},
  {"scenario::action-ended-early", WARNING, 0,
   "Got EOS before an action playback time", nullptr},
  {"config::latency-too-high", CRITICAL, 0,
   "The pipeline latency is higher than the maximum allowed by the scenario",
   nullptr},
  {"config::too-many-buffers-dropped", CRITICAL, 0,
   "The number of dropped buffers is higher than the maximum allowed by the "
   "scenario", nullptr},
  {"config::buffer-frequency-too-low", CRITICAL, 0,
   "Pad buffers push frequency is lower than the minimum required by the "
   "config", nullptr},
  {"g-log::warning", WARNING, FULL_DETAILS_FORCE_BACKTRACE,
   "We got a g_log warning", nullptr},
  {"g-log::critical", CRITICAL, FULL_DETAILS_FORCE_BACKTRACE,
   "We got a g_log critical issue", nullptr},
  {"g-log::issue", ISSUE, FULL_DETAILS_FORCE_BACKTRACE,
   "We got a g_log issue", nullptr},
  {"threading::pull-range-from-wrong-thread", CRITICAL, 0,
   "gst_pad_pull_range called from wrong thread",
   "gst_pad_pull_range has to be called from the sinkpad task thread."},
};

// Makes the build fail if a row is added or removed without this count being changed too.
static_assert (G_N_ELEMENTS (catalogue) == 61, "the catalogue has 61 issues");

// Indexed by the numeric level value, so the order must follow the enum: value 0 prints
// "critical", value 2 prints "issue".
constexpr const char *level_names[] = {
  "critical", "warning", "issue", "ignore", "unknown", "expected",
};

// Keys accepted in RANVIK, for example "fatal_warnings,print_criticals"; g_parse_debug_string ORs
// the matching flags together.
constexpr GDebugKey debug_keys[] = {
  {"fatal_issues", RANVIK_FATAL_ISSUES},
  {"fatal_warnings", RANVIK_FATAL_WARNINGS},
  {"fatal_criticals", RANVIK_FATAL_CRITICALS},
  {"print_issues", RANVIK_PRINT_ISSUES},
  {"print_warnings", RANVIK_PRINT_WARNINGS},
  {"print_criticals", RANVIK_PRINT_CRITICALS},
};

} // namespace

// Runs once per init cycle, in table order, and fills the table that init has just created.
static void
_register_catalogue (void)
{
  for (const auto &entry : catalogue) {
    // The ids are string literals, so the static-string quark variant can keep a pointer to them
    // without copying.
    RanvikIssueId id = g_quark_from_static_string (entry.id);
    // Rows with no flags go through the plain constructor, the others through the full one.
    RanvikIssue *issue = entry.flags
        ? ranvik_issue_new_full (id, entry.summary, entry.description,
              entry.level, static_cast<RanvikIssueFlags> (entry.flags))
        : ranvik_issue_new (id, entry.summary, entry.description, entry.level);
    // Ownership of the new issue passes to the table.
    ranvik_issue_register (issue);
  }
}

/* ------------------------------------------------------------------------ */
/* Issues                                                                   */

G_DEFINE_BOXED_TYPE (RanvikIssue, ranvik_issue, ranvik_issue_ref, ranvik_issue_unref)

/**
 * ranvik_issue_new_full:
 * @issue_id: the quark of "area::name"
 *
 * Returns: (transfer full) (nullable): a new issue, or %NULL when the
 * identifier is not of the form area::name.
 */
RanvikIssue *
ranvik_issue_new_full (RanvikIssueId issue_id, const gchar *summary,
    const gchar *description, RanvikReportLevel default_level,
    RanvikIssueFlags flags)
{
  // An unknown quark (including 0) yields NULL here, which is reported below as a wrong id.
  const gchar *id_string = g_quark_to_string (issue_id);
  // Splits into at most two parts at the first "::": "buffer::after-eos" gives {"buffer",
  // "after-eos"}, and "a::b::c" gives {"a", "b::c"}.
  g_auto (GStrv) parts = id_string ? g_strsplit (id_string, "::", 2) : nullptr;

  // A string with no "::" gives only one part, so parts[1] is NULL and the id is refused.
  if (!parts || !parts[0] || !parts[1]) {
    g_warning ("Wrong issue ID: %s (should be in the form: area::name)",
        id_string ? id_string : "(null)");
    return nullptr;
  }

  // Zeroed allocation, so any field not set below starts as 0 or NULL.
  auto *issue = g_new0 (RanvikIssue, 1);
  issue->issue_id = issue_id;
  issue->summary = g_strdup (summary);
  issue->description = g_strdup (description);
  issue->area = g_strdup (parts[0]);
  issue->name = g_strdup (parts[1]);
  issue->default_level = default_level;
  // The caller owns this first reference; registering it hands that reference to the issue table.
  issue->refcount = 1;
  issue->flags = flags;
  return issue;
}

/**
 * ranvik_issue_new:
 *
 * Returns: (transfer full) (nullable): a new issue without flags.
 */
RanvikIssue *
ranvik_issue_new (RanvikIssueId issue_id, const gchar *summary,
    const gchar *description, RanvikReportLevel default_level)
{
  return ranvik_issue_new_full (issue_id, summary, description, default_level,
      RANVIK_ISSUE_FLAGS_NONE);
}

RanvikIssue *
ranvik_issue_ref (RanvikIssue *issue)
{
  g_return_val_if_fail (issue != nullptr, nullptr);

  // Atomic, so reports on streaming threads can take references while other threads release
  // theirs.
  g_atomic_int_inc (&issue->refcount);
  return issue;
}

void
ranvik_issue_unref (RanvikIssue *issue)
{
  g_return_if_fail (issue != nullptr);

  // Only the thread that drops the last reference frees the strings and the struct.
  if (!g_atomic_int_dec_and_test (&issue->refcount))
    return;

  g_free (issue->summary);
  g_free (issue->description);
  g_free (issue->area);
  g_free (issue->name);
  g_free (issue);
}

/**
 * ranvik_issue_register:
 * @issue: (transfer full): the issue
 *
 * Issues live until ranvik_report_deinit(); an id can be registered once.
 */
void
ranvik_issue_register (RanvikIssue *issue)
{
  g_return_if_fail (issue != nullptr);

  // Created lazily so an issue can be registered even before init. Init then reports that case,
  // because it expects to create the table itself.
  if (!_ranvik_issues)
    _ranvik_issues = g_hash_table_new_full (g_direct_hash, g_direct_equal,
        nullptr, (GDestroyNotify) ranvik_issue_unref);

  // A second registration of the same id is refused with a critical, and the table keeps the first
  // issue.
  g_return_if_fail (g_hash_table_lookup (_ranvik_issues,
          GUINT_TO_POINTER (issue->issue_id)) == nullptr);

  // No key destroy function is needed because the key is the quark value itself, not an
  // allocation.
  g_hash_table_insert (_ranvik_issues, GUINT_TO_POINTER (issue->issue_id),
      issue);
}

/**
 * ranvik_issue_from_id:
 *
 * Returns: (transfer none) (nullable): the registered issue.
 */
RanvikIssue *
ranvik_issue_from_id (RanvikIssueId issue_id)
{
  // Before init, or after deinit, every lookup finds nothing.
  if (!_ranvik_issues)
    return nullptr;
  return static_cast<RanvikIssue *> (g_hash_table_lookup (_ranvik_issues,
          GUINT_TO_POINTER (issue_id)));
}

RanvikIssueId
ranvik_issue_get_id (RanvikIssue *issue)
{
  g_return_val_if_fail (issue != nullptr, RANVIK_ISSUE_ID_UNKNOWN);

  return issue->issue_id;
}

void
ranvik_issue_set_default_level (RanvikIssue *issue,
    RanvikReportLevel default_level)
{
  g_return_if_fail (issue != nullptr);

  // The new level only affects reports created afterwards, because ranvik_report_new() copies it
  // when the report is built.
  GST_INFO ("Setting issue %s::%s default level to %s", issue->area,
      issue->name, ranvik_report_level_get_name (default_level));
  issue->default_level = default_level;
}

/* ------------------------------------------------------------------------ */
/* Levels and flags                                                         */

/**
 * ranvik_report_level_get_name:
 *
 * Returns: (transfer none): the name used in output; "unknown" for values
 * outside the table.
 */
const gchar *
ranvik_report_level_get_name (RanvikReportLevel level)
{
  // The cast to unsigned turns a negative level into a large index, so it also falls through to
  // "unknown".
  auto index = static_cast<guint> (level);
  if (index < G_N_ELEMENTS (level_names))
    return level_names[index];
  return "unknown";
}

/* Only the four levels a user may ask for are accepted, case-sensitively. */
RanvikReportLevel
ranvik_report_level_from_name (const gchar *level_name)
{
  // The result is RANVIK_REPORT_LEVEL_UNKNOWN for NULL, for "Critical" (wrong case), and for the
  // "expected" and "unknown" names that output can contain.
  if (!level_name)
    return RANVIK_REPORT_LEVEL_UNKNOWN;
  if (g_strcmp0 (level_name, "critical") == 0)
    return RANVIK_REPORT_LEVEL_CRITICAL;
  if (g_strcmp0 (level_name, "warning") == 0)
    return RANVIK_REPORT_LEVEL_WARNING;
  if (g_strcmp0 (level_name, "issue") == 0)
    return RANVIK_REPORT_LEVEL_ISSUE;
  if (g_strcmp0 (level_name, "ignore") == 0)
    return RANVIK_REPORT_LEVEL_IGNORE;
  return RANVIK_REPORT_LEVEL_UNKNOWN;
}

// Returns the flags that the RANVIK variable set at init, or the last value passed to the setter
// below.
RanvikDebugFlags
_ranvik_report_get_debug_flags (void)
{
  return _ranvik_flags;
}

// Takes effect on the next report, since should_print and check_abort read the flags every time.
void
_ranvik_report_set_debug_flags (RanvikDebugFlags flags)
{
  _ranvik_flags = flags;
}

// True if any of the given bits is set, which lets one call test a whole cascade of levels.
static inline bool
_flag_set (guint flags)
{
  return (_ranvik_flags & flags) != 0;
}

// Decides whether a report is shown as it is raised, from the print_* bits of the RANVIK flags.
gboolean
ranvik_report_should_print (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, FALSE);

  // With no print_* bit set, every report is printed.
  if (!_flag_set (RANVIK_PRINT_ISSUES | RANVIK_PRINT_WARNINGS
          | RANVIK_PRINT_CRITICALS))
    return TRUE;

  // The bits cascade downward: with only print_warnings set, warnings and criticals print but
  // plain issues do not, and criticals print whenever any print bit is set.
  switch (report->level) {
    case RANVIK_REPORT_LEVEL_ISSUE:
      return _flag_set (RANVIK_PRINT_ISSUES);
    case RANVIK_REPORT_LEVEL_WARNING:
      // print_issues also enables warnings, because it asks for everything down to the least
      // severe level.
      return _flag_set (RANVIK_PRINT_ISSUES | RANVIK_PRINT_WARNINGS);
    case RANVIK_REPORT_LEVEL_CRITICAL:
      return TRUE;
    default:
      // The ignore, unknown and expected levels are never printed once any print bit is set.
      return FALSE;
  }
}

// Decides whether a report should end the run; here fatal_issues is the broadest bit and
// fatal_criticals the narrowest.
gboolean
ranvik_report_check_abort (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, FALSE);

  switch (report->level) {
    case RANVIK_REPORT_LEVEL_ISSUE:
      return _flag_set (RANVIK_FATAL_ISSUES);
    case RANVIK_REPORT_LEVEL_WARNING:
      // For example, with RANVIK=fatal_warnings a warning or a critical aborts and a plain issue
      // does not.
      return _flag_set (RANVIK_FATAL_ISSUES | RANVIK_FATAL_WARNINGS);
    case RANVIK_REPORT_LEVEL_CRITICAL:
      return _flag_set (RANVIK_FATAL_ISSUES | RANVIK_FATAL_WARNINGS
          | RANVIK_FATAL_CRITICALS);
    default:
      // The ignore, unknown and expected levels never abort the run.
      return FALSE;
  }
}

/* ------------------------------------------------------------------------ */
/* Reports                                                                  */

GST_DEFINE_MINI_OBJECT_TYPE (RanvikReport, ranvik_report);

// Declared early because init registers it as the JSON form of the report type, while its
// definition sits in the server section below.
static JsonNode *_report_serialize (gconstpointer boxed);

// Runs when the last mini-object reference is dropped.
static void
_report_free (GstMiniObject *object)
{
  // The cast is valid because RanvikReport begins with its GstMiniObject, the same layout
  // gst_mini_object_init() is given below.
  auto *report = reinterpret_cast<RanvikReport *> (object);

  g_free (report->message);
  g_free (report->reporter_name);
  g_free (report->trace);
  g_free (report->dotfile_name);
  // Each list holds one reference per entry, taken when the entry was appended.
  g_list_free_full (report->shadow_reports, (GDestroyNotify) gst_mini_object_unref);
  g_list_free_full (report->repeated_reports, (GDestroyNotify) gst_mini_object_unref);
  // No thread can hold the lock here, because holding it requires a live reference to the report.
  g_mutex_clear (&report->shadow_reports_lock);
  g_free (report);
}

/* Whether a new report keeps the stack trace of the place that raised it.
 * Traces are costly, so they are kept for what will be looked at closely. */
static bool
_should_capture_trace (RanvikReport *report, RanvikReportingDetails reporter_level,
    RanvikReportingDetails runner_level_for_issue,
    RanvikReportingDetails runner_default_level)
{
  // The reporter's own detail level acts as a gate: unless it is unknown or "all", no trace is
  // kept, whatever the issue flags say.
  if (reporter_level != RANVIK_SHOW_UNKNOWN && reporter_level != RANVIK_SHOW_ALL)
    return false;
  // Issue flags are checked before the runner settings, so FORCE wins over NO_BACKTRACE if both
  // are set, and either one overrides the runner.
  if (report->issue->flags & RANVIK_ISSUE_FLAGS_FORCE_BACKTRACE)
    return true;
  if (report->issue->flags & RANVIK_ISSUE_FLAGS_NO_BACKTRACE)
    return false;
  // The runner asked for full details, either for every issue or for this one.
  if (runner_default_level == RANVIK_SHOW_ALL
      || runner_level_for_issue == RANVIK_SHOW_ALL)
    return true;
  // Reports that will end the run, and criticals, keep a trace so the cause can be found.
  if (ranvik_report_check_abort (report))
    return true;
  return report->level == RANVIK_REPORT_LEVEL_CRITICAL;
}

/**
 * ranvik_report_new:
 * @issue: (transfer none): a registered issue (not referenced by the report)
 * @reporter: (transfer none): the reporter (not referenced by the report)
 * @message: the details
 *
 * Returns: (transfer full): a new report.
 */
RanvikReport *
ranvik_report_new (RanvikIssue *issue, RanvikReporter *reporter,
    const gchar *message)
{
  // Both checks return NULL, so the caller gets no report at all for a NULL issue or a
  // non-reporter.
  g_return_val_if_fail (issue != nullptr, nullptr);
  g_return_val_if_fail (RANVIK_IS_REPORTER (reporter), nullptr);

  auto *report = g_new0 (RanvikReport, 1);
  // _report_free becomes the dispose path. GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED tells GStreamer's
  // leak tracking not to count a report still alive at exit.
  gst_mini_object_init (GST_MINI_OBJECT_CAST (report),
      GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED, RANVIK_TYPE_REPORT, nullptr, nullptr,
      _report_free);

  // Neither pointer is referenced, so the report assumes the issue outlives it (issues stay in the
  // table until deinit) and so does the reporter.
  report->reporter = reporter;
  report->issue = issue;
  // The name is copied so that printing and serialising still have it without calling back into
  // the reporter.
  report->reporter_name = g_strdup (ranvik_reporter_get_name (reporter));
  report->message = g_strdup (message);
  g_mutex_init (&report->shadow_reports_lock);
  // Measured from the module's init time, so the first report of a run is close to zero.
  report->timestamp = gst_util_get_timestamp () - _ranvik_report_start_time;
  // Starts unknown; the reporter may later set it through ranvik_report_set_reporting_level().
  report->reporting_level = RANVIK_SHOW_UNKNOWN;
  // Copied now, so later changes to the issue's default level do not change reports that already
  // exist.
  report->level = issue->default_level;

  /* A reporter whose runner went away still reports locally; it simply has
   * no runner-side detail levels. */
  RanvikReportingDetails reporter_level = ranvik_reporter_get_reporting_level (reporter);
  // Both stay unknown when there is no runner, which leaves only the issue flags and the abort or
  // critical checks to ask for a trace.
  RanvikReportingDetails runner_level = RANVIK_SHOW_UNKNOWN;
  RanvikReportingDetails runner_default = RANVIK_SHOW_UNKNOWN;
  // adopt takes over the reference the getter returned, so it is released when this scope ends.
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (reporter));
  if (runner) {
    // The per-issue setting is looked up by the full "area::name" string.
    runner_level = ranvik_runner_get_reporting_level_for_name (runner.get (),
        g_quark_to_string (issue->issue_id));
    runner_default = ranvik_runner_get_default_reporting_details (runner.get ());
  }

  // Only captured when needed, because building a full stack trace is expensive.
  if (_should_capture_trace (report, reporter_level, runner_level, runner_default))
    report->trace = gst_debug_get_stack_trace (GST_STACK_TRACE_SHOW_FULL);

  return report;
}

/**
 * ranvik_report_ref:
 *
 * Returns: (transfer full): @report with one more reference.
 */
RanvikReport *
ranvik_report_ref (RanvikReport *report)
{
  // No NULL check here: the argument is handed straight to gst_mini_object_ref().
  return reinterpret_cast<RanvikReport *> (gst_mini_object_ref (GST_MINI_OBJECT_CAST (report)));
}

void
ranvik_report_unref (RanvikReport *report)
{
  // Dropping the last reference runs _report_free().
  gst_mini_object_unref (GST_MINI_OBJECT_CAST (report));
}

RanvikReportLevel
ranvik_report_get_level (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, RANVIK_REPORT_LEVEL_UNKNOWN);
  return report->level;
}

GstClockTime
ranvik_report_get_timestamp (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, GST_CLOCK_TIME_NONE);
  return report->timestamp;
}

RanvikReportingDetails
ranvik_report_get_reporting_level (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, RANVIK_SHOW_UNKNOWN);
  return report->reporting_level;
}

RanvikIssueId
ranvik_report_get_issue_id (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, RANVIK_ISSUE_ID_UNKNOWN);
  // Reads the issue pointer directly; a report never exists without one, because the constructor
  // rejects NULL.
  return report->issue->issue_id;
}

/**
 * ranvik_report_get_issue:
 *
 * Returns: (transfer full): the issue.
 */
RanvikIssue *
ranvik_report_get_issue (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  // Returns a new reference, unlike the field itself, which holds none.
  return ranvik_issue_ref (report->issue);
}

/**
 * ranvik_report_get_reporter:
 *
 * Returns: (transfer full) (nullable): the reporter.
 */
RanvikReporter *
ranvik_report_get_reporter (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  // The report does not own the reporter, but the caller receives a reference of its own.
  return report->reporter
      ? static_cast<RanvikReporter *> (g_object_ref (report->reporter))
      : nullptr;
}

/**
 * ranvik_report_get_message:
 *
 * Returns: (transfer full) (nullable): a copy of the details.
 */
gchar *
ranvik_report_get_message (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->message);
}

/**
 * ranvik_report_get_reporter_name:
 *
 * Returns: (transfer full) (nullable): a copy of the reporter's name.
 */
gchar *
ranvik_report_get_reporter_name (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->reporter_name);
}

/**
 * ranvik_report_get_trace:
 *
 * Returns: (transfer full) (nullable): a copy of the stack trace.
 */
gchar *
ranvik_report_get_trace (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->trace);
}

/**
 * ranvik_report_get_dotfile_name:
 *
 * Returns: (transfer full) (nullable): a copy of the graph-dump name.
 */
gchar *
ranvik_report_get_dotfile_name (RanvikReport *report)
{
  g_return_val_if_fail (report != nullptr, nullptr);
  return g_strdup (report->dotfile_name);
}

void
ranvik_report_set_reporting_level (RanvikReport *report,
    RanvikReportingDetails level)
{
  g_return_if_fail (report != nullptr);
  report->reporting_level = level;
}

/**
 * ranvik_report_add_repeated_report:
 * @repeated_report: (transfer none): a later occurrence on the same reporter
 *
 * Two threads may raise the same issue on one reporter at once, so the list
 * is appended under the report's lock (the one guarding shadow reports).
 */
void
ranvik_report_add_repeated_report (RanvikReport *report,
    RanvikReport *repeated_report)
{
  g_return_if_fail (report != nullptr);
  g_return_if_fail (repeated_report != nullptr);

  // Released at the end of the function, after the append.
  Locker lock (&report->shadow_reports_lock);
  // The list keeps its own reference, so the caller may drop its reference right away.
  report->repeated_reports = g_list_append (report->repeated_reports,
      ranvik_report_ref (repeated_report));
}

/**
 * ranvik_report_set_master_report:
 * @master_report: (transfer none): the first report of the issue in the chain
 *
 * Returns: FALSE when the master keeps every report on its own (monitor,
 * all and count details), TRUE otherwise.
 */
gboolean
ranvik_report_set_master_report (RanvikReport *report,
    RanvikReport *master_report)
{
  g_return_val_if_fail (report != nullptr, FALSE);
  g_return_val_if_fail (master_report != nullptr, FALSE);

  // The comparison depends on the order of the detail levels: any level above SUBCHAIN, apart from
  // SMART, keeps its reports on the master, so nothing is chained.
  if (master_report->reporting_level > RANVIK_SHOW_SUBCHAIN
      && master_report->reporting_level != RANVIK_SHOW_SMART)
    return FALSE;

  // Stored without a reference, so the master must outlive this report.
  report->master_report = master_report;

  Locker lock (&master_report->shadow_reports_lock);
  // One shadow per reporter: a second report from a reporter that is already listed returns TRUE
  // but is not added again.
  for (GList *l = master_report->shadow_reports; l; l = l->next) {
    auto *shadow = static_cast<RanvikReport *> (l->data);
    if (shadow->reporter == report->reporter)
      return TRUE;
  }
  // The master holds a reference to each shadow until it is freed.
  master_report->shadow_reports = g_list_append (master_report->shadow_reports,
      ranvik_report_ref (report));
  return TRUE;
}

/* ------------------------------------------------------------------------ */
/* Printing                                                                 */

void
_ranvik_report_set_action_hooks (RanvikPrintfSourceFunc classify,
    RanvikDescribeActionFunc describe)
{
  // Each pointer is stored atomically because printing threads read them without a lock.
  g_atomic_pointer_set (&printf_source_func, classify);
  g_atomic_pointer_set (&describe_action_func, describe);
}

static void
_write_to_sinks (const gchar *text)
{
  // Before init (or after deinit) there is no sink list, so output goes to stdout alone.
  static FILE *const default_sinks[] = {stdout, nullptr};
  FILE *const *sinks = log_files ? log_files : default_sinks;

  // The list is NULL-terminated; _open_log_sinks() allocates one slot more than the number of
  // names.
  for (FILE *const *sink = sinks; *sink; sink++) {
    fputs (text, *sink);
    // Flushed after each text, so interleaved stdout, stderr and file output stays in order and
    // nothing is lost if the process exits soon after.
    fflush (*sink);
  }
}

/* Appends the "who is talking" part of a printed text. Returns false when
 * nothing at all must be printed for this source. */
static bool
_append_source_prefix (GString *prefix, gpointer source)
{
  // Without a source there is no prefix, and the text prints as is.
  if (!source)
    return true;

  /* Actions and action types are mini objects: they must be recognised
   * before anything dereferences @source as a GObject. */
  auto classify = reinterpret_cast<RanvikPrintfSourceFunc> (
      g_atomic_pointer_get (&printf_source_func));
  // Without the hook, every source is treated as an ordinary object.
  if (classify) {
    gint action_level = 0;
    // The hook may already have appended its own text to the prefix.
    switch (classify (source, &action_level, prefix)) {
      // The hook asked that nothing at all be printed for this source.
      case RANVIK_PRINTF_SOURCE_SILENT:
        return false;
      // For an action type, the hook's own prefix (if any) is all that is printed before the text.
      case RANVIK_PRINTF_SOURCE_ACTION_TYPE:
        return true;
      case RANVIK_PRINTF_SOURCE_ACTION:
        // The padding width is 2 * level - 2, and %*c always prints the space as well: level 1
        // gives one space and level 3 gives four spaces before the arrow.
        if (action_level > 0)
          g_string_append_printf (prefix, "%*c↳ Executing ",
              2 * action_level - 2, ' ');
        else
          g_string_append (prefix, "Executing ");
        return true;
      case RANVIK_PRINTF_SOURCE_OTHER:
        // Anything else is not an action, so it is treated as an ordinary object below.
        break;
    }
  }

  // A pointer that is neither a GObject nor claimed by the hook gets no prefix, and is not
  // dereferenced further.
  if (!G_IS_OBJECT (source))
    return true;

  // A reporter's own name is preferred over its GstObject name.
  if (RANVIK_IS_REPORTER (source)) {
    const gchar *name = ranvik_reporter_get_name (RANVIK_REPORTER (source));
    // A reporter without a name falls through to the generic GstObject or GObject forms below.
    if (name) {
      g_string_append_printf (prefix, "\n%s --> ", name);
      return true;
    }
  }

  // The name is copied by the getter, so it is freed automatically; a missing name prints as
  // "(NULL)".
  if (GST_IS_OBJECT (source)) {
    g_autofree gchar *name = gst_object_get_name (GST_OBJECT (source));
    g_string_append_printf (prefix, "\n%s --> ", name ? name : "(NULL)");
  } else {
    // Other GObjects are named by type and address, for example "<GFoo@0x55d0...> --> ".
    g_string_append_printf (prefix, "\n<%s@%p> --> ",
        G_OBJECT_TYPE_NAME (source), source);
  }
  return true;
}

/**
 * ranvik_printf_valist:
 * @source: (nullable): what the text is about: an action, an action type, a
 *   reporter, a GstObject or another GObject
 *
 * The single path of user-facing text. Runs on any thread: the text is
 * built privately and written to each sink with one write and a flush.
 */
void
ranvik_printf_valist (gpointer source, const gchar *format, va_list args)
{
  g_return_if_fail (format != nullptr);

  // The prefix and the body are built into one buffer, so each sink receives the whole text in a
  // single write.
  GString *text = g_string_new (nullptr);
  // When a source is silenced, neither the sinks nor the debug log see anything.
  if (!_append_source_prefix (text, source)) {
    g_string_free (text, TRUE);
    return;
  }

  // GStreamer's printf also accepts its extra pointer formats for caps, structures and objects.
  g_autofree gchar *body = gst_info_strdup_vprintf (format, args);
  if (body)
    g_string_append (text, body);

  // Text about a specific source logs at INFO, and source-less text only at DEBUG.
  GstDebugLevel log_level = source ? GST_LEVEL_INFO : GST_LEVEL_DEBUG;
  // The threshold is checked first, so the copy below is skipped when nothing would be logged.
  if (ranvik_report_debug
      && gst_debug_category_get_threshold (ranvik_report_debug) >= log_level) {
    std::string flat (text->str, text->len);
    // Newlines are removed so that each printed text is one line in the debug log; the sinks still
    // receive the original layout.
    std::erase (flat, '\n');
    GST_CAT_LEVEL_LOG (ranvik_report_debug, log_level, nullptr, "%s",
        flat.c_str ());
  }

  // Sinks receive the text even when the debug category is silent.
  _write_to_sinks (text->str);
  g_string_free (text, TRUE);
}

void
ranvik_printf (gpointer source, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  ranvik_printf_valist (source, format, args);
  va_end (args);
}

static void
_append_field_value (GString *text, const GValue *value)
{
  // Every uint64 field is taken to be a clock time and printed with TimeText, not as a raw number.
  if (G_VALUE_HOLDS_UINT64 (value)) {
    TimeText time (g_value_get_uint64 (value));
    g_string_append (text, time.c_str ());
    return;
  }
  // Everything else uses GStreamer's own value serialisation; a value that cannot be serialised
  // prints as "(NULL)".
  g_autofree gchar *serialized = gst_value_serialize (value);
  g_string_append (text, serialized ? serialized : "(NULL)");
}

/**
 * ranvik_print_action:
 * @action: the action
 * @message: (nullable): a text to print about it, or %NULL to describe the
 *   action itself
 */
void
ranvik_print_action (RanvikAction *action, const gchar *message)
{
  g_return_if_fail (action != nullptr);

  // A given message is printed with the action's prefix instead of describing the action.
  if (message) {
    ranvik_printf (action, "%s", message);
    return;
  }

  // The description comes from the action hook, since this module cannot read the action itself.
  auto describe = reinterpret_cast<RanvikDescribeActionFunc> (
      g_atomic_pointer_get (&describe_action_func));
  RanvikActionDescription desc = {};
  // When the hook is missing or fails, this emits a critical and prints nothing.
  g_return_if_fail (describe != nullptr && describe (action, &desc));

  GString *text = g_string_new (nullptr);
  // Gives, for example, "`seek` at test.scenario:12(my-scenario)", with "Unknown" and "no
  // scenario" in place of missing parts.
  g_string_append_printf (text, "`%s` at %s:%d(%s)", desc.type, desc.filename ? desc.filename : "Unknown",
      desc.lineno, desc.scenario_name ? desc.scenario_name : "no scenario");
  // Only repeated actions show their counter, as in " [repeat=2/5]" or with the range name in
  // place of "repeat".
  if (desc.n_repeats)
    g_string_append_printf (text, " [%s=%d/%d]",
        desc.rangename ? desc.rangename : "repeat", desc.repeat, desc.n_repeats);
  g_string_append (text, " ( ");

  // Fields are indented two columns per nesting level of the action.
  const gint indent = 2 * desc.level;
  bool wrote_field = false;
  if (desc.structure) {
    const gint n_fields = gst_structure_n_fields (desc.structure);
    for (gint i = 0; i < n_fields; i++) {
      const gchar *field = gst_structure_nth_field_name (desc.structure, i);
      const size_t len = strlen (field);
      // The repeat counter is already in the header. Fields wrapped in double underscores, at
      // least four characters long, carry file metadata and are hidden too.
      if (g_strcmp0 (field, "repeat") == 0
          || (len >= 4 && g_str_has_prefix (field, "__")
              && g_str_has_suffix (field, "__")))
        continue;

      // With an indent of 0, %*c still prints one space, so top-level fields start at column four.
      g_string_append_printf (text, "\n%*c   - ", indent, ' ');
      g_string_append_printf (text, "%s=", field);
      _append_field_value (text, gst_structure_get_value (desc.structure, field));
      wrote_field = true;
    }
  }
  // Multi-line output closes its parenthesis on a separate line at the action's indent; an action
  // with no fields ends as "( )".
  if (wrote_field)
    g_string_append_printf (text, "\n%*c)\n", indent, ' ');
  else
    g_string_append (text, ")\n");

  // Printed with the action as the source, so it also gets the "Executing " prefix from the hook.
  ranvik_printf (action, "%s", text->str);
  g_string_free (text, TRUE);
}

void
ranvik_report_print_level (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  // The level is right-aligned in ten columns, for example "   warning : buffer was received after
  // EOS".
  ranvik_printf (nullptr, "%10s : %s\n",
      ranvik_report_level_get_name (report->level), report->issue->summary);
}

void
ranvik_report_print_detected_on (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  GString *line = g_string_new (nullptr);
  // Lists the first reporter, then each shadow reporter, as in "<dec0, dec1>".
  g_string_append_printf (line, "%*s Detected on <%s", 12, "",
      report->reporter_name ? report->reporter_name : "(NULL)");
  {
    // The lock is held only while the names are collected, and is released before printing.
    Locker lock (&report->shadow_reports_lock);
    for (GList *l = report->shadow_reports; l; l = l->next) {
      auto *shadow = static_cast<RanvikReport *> (l->data);
      g_string_append_printf (line, ", %s",
          shadow->reporter_name ? shadow->reporter_name : "(NULL)");
    }
  }
  g_string_append (line, ">\n");

  ranvik_printf (nullptr, "%s", line->str);
  g_string_free (line, TRUE);
}

void
ranvik_report_print_details (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  // A report without details prints no Details line.
  if (!report->message)
    return;

  // Each message line is printed separately, so multi-line details stay indented.
  g_auto (GStrv) lines = g_strsplit (report->message, "\n", -1);
  // An empty message splits into an empty vector, which prints an empty Details line. The lines[0]
  // test in the loop keeps it from reading past that vector.
  ranvik_printf (nullptr, "%*s Details : %s\n", 12, "", lines[0] ? lines[0] : "");
  for (guint i = 1; lines[0] && lines[i]; i++)
    ranvik_printf (nullptr, "%*s%s\n", 21, "", lines[i]);
}

void
ranvik_report_print_description (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  // Issues with no description print nothing here.
  if (report->issue->description)
    ranvik_printf (nullptr, "%*s Description : %s\n", 12, "",
        report->issue->description);
}

static void
_print_dotfile (RanvikReport *report)
{
  // The ranvik-specific variable takes precedence over GStreamer's own dump directory.
  const gchar *dir = g_getenv ("RANVIK_DEBUG_DUMP_DOT_URL");
  if (!dir)
    dir = g_getenv ("GST_DEBUG_DUMP_DOT_DIR");

  // Prints where the graph dump should be, for example "/tmp/dots/<dotfile_name>.dot"; the file
  // itself is not checked.
  if (dir)
    ranvik_printf (nullptr, "%*s dotfile : %s%s%s.dot\n", 12, "", dir,
        G_DIR_SEPARATOR_S, report->dotfile_name);
  else
    ranvik_printf (nullptr,
        "%*s dotfile : no dotfile produced as GST_DEBUG_DUMP_DOT_DIR is not set.\n",
        12, "");
}

static void
_print_trace (RanvikReport *report)
{
  // The caller only gets here when the report has a trace, so the split below never sees NULL.
  ranvik_printf (nullptr, "%*s backtrace :\n", 12, "");

  g_auto (GStrv) lines = g_strsplit (report->trace, "\n", -1);
  // Trace lines are indented three columns further than the "backtrace :" heading.
  for (guint i = 0; lines[i]; i++) {
    /* The trace ends with a newline: no line follows it. */
    if (!lines[i + 1] && !*lines[i])
      break;
    ranvik_printf (nullptr, "%*s%s\n", 15, "", lines[i]);
  }
}

/**
 * ranvik_report_printf:
 *
 * Prints @report in full as the final report lists it.
 */
void
ranvik_report_printf (RanvikReport *report)
{
  // Prints, in order: level and summary, reporters, details, the details of each repeat, the
  // dotfile, the trace, the description, and a blank line.
  g_return_if_fail (report != nullptr);

  ranvik_report_print_level (report);
  ranvik_report_print_detected_on (report);
  ranvik_report_print_details (report);

  GList *repeated;
  {
    Locker lock (&report->shadow_reports_lock);
    // The list is copied with a reference on each entry, so printing, which may block on sinks,
    // happens without holding the report's lock.
    repeated = g_list_copy_deep (report->repeated_reports,
        (GCopyFunc) gst_mini_object_ref, nullptr);
  }
  // Only the details of the repeats are printed; their level and reporters are the same as the
  // first report's.
  for (GList *l = repeated; l; l = l->next)
    ranvik_report_print_details (static_cast<RanvikReport *> (l->data));
  // Releases the references taken by the copy.
  g_list_free_full (repeated, (GDestroyNotify) gst_mini_object_unref);

  if (report->dotfile_name)
    _print_dotfile (report);
  if (report->trace)
    _print_trace (report);

  ranvik_report_print_description (report);
  ranvik_printf (nullptr, "\n");
}

// Declared here because the server helpers are defined further down.
static void _send_position (GstClockTime position, GstClockTime duration,
    gdouble rate);

/**
 * ranvik_print_position:
 * @extra_info: (transfer none) (nullable): text appended to the line
 */
void
ranvik_print_position (GstClockTime position, GstClockTime duration,
    gdouble rate, gchar *extra_info)
{
  // Both values are formatted by TimeText, the same way time fields are printed elsewhere.
  TimeText pos (position);
  TimeText dur (duration);

  // On a terminal the line ends with a carriage return, so each new position overwrites the
  // previous one; otherwise every position is a separate line.
  ranvik_printf (nullptr, "<position: %s duration: %s speed: %f %s/>%c",
      pos.c_str (), dur.c_str (), rate, extra_info ? extra_info : "",
      output_is_tty ? '\r' : '\n');

  // The server also receives each position as a JSON message.
  if (_ranvik_report_server_connected ())
    _send_position (position, duration, rate);
}

/* Prints @text with its first character upper-cased, as headings are. */
static void
_print_capitalized (const gchar *text)
{
  // An empty summary still prints the blank lines, so every entry keeps the same layout.
  if (!*text)
    ranvik_printf (nullptr, "\n\n");
  else
    ranvik_printf (nullptr, "%c%s\n\n", g_ascii_toupper (text[0]), text + 1);
}

/**
 * ranvik_print_issues:
 *
 * Lists every registered issue (the --print-issue-types output).
 */
void
ranvik_print_issues (void)
{
  // Needs the table from init; entries are listed in hash-table order, not in catalogue order.
  g_return_if_fail (_ranvik_issues != nullptr);

  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, _ranvik_issues);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    auto *issue = static_cast<RanvikIssue *> (value);

    // Prints the id string together with its numeric quark, for example "# `buffer::after-eos`
    // (123)".
    ranvik_printf (nullptr, "\n# `%s` (%u)\n\n",
        g_quark_to_string (issue->issue_id), issue->issue_id);
    _print_capitalized (issue->summary ? issue->summary : "");
    if (issue->description)
      _print_capitalized (issue->description);
    ranvik_printf (nullptr, "Area: %s\n", issue->area);
    ranvik_printf (nullptr, "Name: %s\n", issue->name);
    ranvik_printf (nullptr, "Default severity: %s\n\n",
        ranvik_report_level_get_name (issue->default_level));
  }
}

// Declared here because the server helpers are defined further down.
static void _send_skip_test (const gchar *details);

void
ranvik_skip_test (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  // Formatted once, so the same text can go either to the server or to the sinks.
  g_autofree gchar *text = gst_info_strdup_vprintf (format, args);
  va_end (args);

  // With a server, only the server hears of the skip; otherwise it is printed as a TAP-style "ok 1
  // # SKIP" line.
  if (_ranvik_report_server_connected ())
    _send_skip_test (text);
  else
    ranvik_printf (nullptr, "ok 1 # SKIP %s", text);
}

void
ranvik_abort (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = gst_info_strdup_vprintf (format, args);
  va_end (args);

  // Written straight to stderr, without the sinks or the server, immediately before exiting.
  g_printerr ("Bail out! %s\n", text);
  // exit() does not run any further cleanup of this module; on POSIX the status -18 is seen by the
  // parent as 238.
  exit (BAIL_OUT_STATUS);
}

namespace {

// The defaults shown are used for anything the input does not provide: "Unknown" as the file, -1
// as the line, and no debug text.
struct Location {
  std::string filename = "Unknown";
  gint lineno = -1;
  std::string debug;
};

/* Takes the metadata fields off a structure read from a file. */
Location
_structure_location (GstStructure *structure)
{
  // Missing fields keep those defaults.
  Location loc;
  if (const gchar *filename = gst_structure_get_string (structure, "__filename__"))
    loc.filename = filename;
  if (const gchar *debug = gst_structure_get_string (structure, "__debug__"))
    loc.debug = debug;
  // The line number stays -1 if the structure has no __lineno__ integer.
  gst_structure_get_int (structure, "__lineno__", &loc.lineno);
  // The metadata is removed from the caller's structure as well, not only from this copy.
  gst_structure_remove_fields (structure, "__filename__", "__debug__",
      "__lineno__", nullptr);
  return loc;
}

} // namespace

/**
 * ranvik_error_structure:
 * @structure_or_action: (nullable): a GstStructure read from a file, an
 *   action, or %NULL
 *
 * Stops the process on bad input, naming the file and line it came from.
 */
void
ranvik_error_structure (gpointer structure_or_action, const gchar *format, ...)
{
  // A NULL source keeps all the defaults, so the error reads "Unknown:-1: ...".
  Location loc;
  // Structures are tested first, using GStreamer's structure type check on the pointer; any other
  // non-NULL pointer is treated as an action.
  if (structure_or_action && GST_IS_STRUCTURE (structure_or_action)) {
    loc = _structure_location (GST_STRUCTURE (structure_or_action));
  } else if (structure_or_action) {
    auto describe = reinterpret_cast<RanvikDescribeActionFunc> (
        g_atomic_pointer_get (&describe_action_func));
    RanvikActionDescription desc = {};
    // If the hook fails, the defaults stay in place, which differs from ranvik_print_action(),
    // where a failed description stops the print.
    if (describe && describe (structure_or_action, &desc)) {
      if (desc.filename)
        loc.filename = desc.filename;
      loc.lineno = desc.lineno;
      if (desc.debug)
        loc.debug = desc.debug;
    }
  }

  va_list args;
  va_start (args, format);
  g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
  va_end (args);

  // Gives, for example, "test.scenario:12: unknown action\n" followed by the debug text, which may
  // be empty.
  g_autofree gchar *text = g_strdup_printf ("%s:%d: %s\n%s",
      loc.filename.c_str (), loc.lineno, message, loc.debug.c_str ());

  g_autofree gchar *color_start = nullptr;
  const gchar *color_end = "";
  // Colours are used only if stderr is a terminal that can show them.
  if (g_log_writer_supports_color (fileno (stderr))) {
    color_start = gst_debug_construct_term_color (GST_DEBUG_FG_RED);
    color_end = "\033[0m";
  }

  // "ERROR" is shown in red when colour is available.
  g_printerr ("Bail out! %sERROR%s: %s\n\n", color_start ? color_start : "",
      color_end, text);
  exit (BAIL_OUT_STATUS);
}

/* ------------------------------------------------------------------------ */
/* Report server                                                            */

gboolean
_ranvik_report_server_connected (void)
{
  // The lock pairs this read with _drop_server_connection() and _disconnect_from_server(), which
  // clear the pointer.
  Locker lock (&server_lock);
  return server_ostream != nullptr;
}

/* Forgets the connection once the peer is gone, so later messages are not
 * paid for. Only drops @connection if it is still the current one. */
static void
_drop_server_connection (GSocketConnection *connection)
{
  // If another thread has already replaced or cleared the connection, the newer state is left
  // untouched.
  Locker lock (&server_lock);
  if (server_connection != connection)
    return;
  // The stream belongs to the connection, so clearing the pointer is enough.
  server_ostream = nullptr;
  g_clear_object (&server_connection);
  g_clear_object (&socket_client);
}

/**
 * ranvik_send:
 * @root: (transfer full): the message
 *
 * Sends one message to the report server: a 4-byte big-endian length, then
 * the compact JSON text. Blocks the calling thread for the write.
 *
 * Returns: FALSE, so it can serve as a one-shot idle callback.
 */
gboolean
ranvik_send (JsonNode *root)
{
  // root is always consumed: it is unreferenced here, or handed to the idle retry below.
  g_return_val_if_fail (root != nullptr, FALSE);

  /* A reference keeps the stream usable even if another thread drops the
   * connection while this one writes. */
  GRef<GSocketConnection> connection;
  {
    // The reference is taken under the lock and held for the whole write, so a concurrent drop
    // cannot free the stream mid-write.
    Locker lock (&server_lock);
    if (server_ostream)
      connection = GRef<GSocketConnection>::ref (server_connection);
  }
  // With no server, the message is discarded.
  if (!connection) {
    json_node_unref (root);
    return FALSE;
  }
  GOutputStream *ostream = g_io_stream_get_output_stream (G_IO_STREAM (connection.get ()));

  g_autoptr (JsonGenerator) generator = json_generator_new ();
  json_generator_set_root (generator, root);
  json_generator_set_pretty (generator, FALSE);
  gsize length = 0;
  // Compact JSON; length is its size in bytes, without a terminating NUL.
  g_autofree gchar *json = json_generator_to_data (generator, &length);

  // A 17-byte JSON text is sent as the bytes 00 00 00 11 followed by the 17 bytes.
  const guint32 be_length = GUINT32_TO_BE (static_cast<guint32> (length));
  std::string frame (reinterpret_cast<const char *> (&be_length), sizeof be_length);
  frame.append (json, length);

  g_autoptr (GError) error = nullptr;
  // A blocking write of the whole frame on the calling thread, bounded by the client's timeout.
  if (!g_output_stream_write_all (ostream, frame.data (), frame.size (), nullptr,
          nullptr, &error)) {
    // When another operation is still pending on the stream, the same message is retried from the
    // default main context.
    if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_PENDING)) {
      GST_DEBUG ("Stream was busy, trying again later.");
      // The idle callback takes over root, and returning FALSE from it removes the source after a
      // single run.
      g_idle_add (reinterpret_cast<GSourceFunc> (ranvik_send), root);
      return FALSE;
    }
    // Any other write error is taken to mean the peer is gone, so later sends stop at the
    // connection check.
    GST_ERROR ("ERROR: Can't write to remote: %s", error->message);
    _drop_server_connection (connection.get ());
  } else if (!g_output_stream_flush (ostream, nullptr, &error)) {
    GST_ERROR ("ERROR: Can't flush stream: %s", error->message);
  }

  json_node_unref (root);
  return FALSE;
}

static void
_send_position (GstClockTime position, GstClockTime duration, gdouble rate)
{
  // Builds {"type":"position","position":...,"duration":...,"speed":...}.
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "position");
  json_builder_set_member_name (builder, "position");
  // Clock times are sent as signed integers, so GST_CLOCK_TIME_NONE arrives as -1.
  json_builder_add_int_value (builder, static_cast<gint64> (position));
  json_builder_set_member_name (builder, "duration");
  json_builder_add_int_value (builder, static_cast<gint64> (duration));
  json_builder_set_member_name (builder, "speed");
  json_builder_add_double_value (builder, rate);
  json_builder_end_object (builder);
  // ranvik_send() takes the root node and frees it.
  ranvik_send (json_builder_get_root (builder));
}

static void
_send_skip_test (const gchar *details)
{
  // Builds {"type":"skip-test","details":...}.
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "skip-test");
  json_builder_set_member_name (builder, "details");
  json_builder_add_string_value (builder, details);
  json_builder_end_object (builder);
  ranvik_send (json_builder_get_root (builder));
}

static void
_add_string_member (JsonBuilder *builder, const gchar *name, const gchar *value)
{
  // A NULL value becomes JSON null rather than an empty string, so the server can tell the two
  // apart.
  json_builder_set_member_name (builder, name);
  if (value)
    json_builder_add_string_value (builder, value);
  else
    json_builder_add_null_value (builder);
}

/* The "report" message (registered as the report type's JSON form). */
static JsonNode *
_report_serialize (gconstpointer boxed)
{
  // Receives the report as the boxed pointer; the JSON-GLib serialisation registered in init calls
  // it.
  auto *report = static_cast<const RanvikReport *> (boxed);

  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  _add_string_member (builder, "type", "report");
  _add_string_member (builder, "issue-id",
      g_quark_to_string (report->issue->issue_id));
  _add_string_member (builder, "summary", report->issue->summary);
  _add_string_member (builder, "level",
      ranvik_report_level_get_name (report->level));
  // Only the first reporter's name is sent; shadow and repeated reports are not part of the
  // message.
  _add_string_member (builder, "detected-on", report->reporter_name);
  _add_string_member (builder, "details", report->message);
  json_builder_end_object (builder);
  return json_builder_get_root (builder);
}

static void
_connect_to_server (void)
{
  // Without RANVIK_SERVER no connection is attempted, and every later send is dropped.
  const gchar *server = g_getenv ("RANVIK_SERVER");
  if (!server)
    return;

  {
    Locker lock (&server_lock);
    // Already connected, for example when init runs a second time.
    if (server_ostream)
      return;
  }

  // The server needs an id for the run, so without RANVIK_UUID there is no connection.
  const gchar *uuid = g_getenv ("RANVIK_UUID");
  if (!uuid) {
    GST_INFO ("No RANVIK_UUID specified !");
    return;
  }

  GstUri *uri = gst_uri_from_string (server);
  if (!uri || g_strcmp0 (gst_uri_get_scheme (uri), "tcp") != 0) {
    GST_ERROR ("Server URI not valid: %s", server);
    if (uri)
      gst_uri_unref (uri);
    return;
  }

  /* Without a host and port there is nothing to connect to: like a refused
   * connection, that means no server. */
  const gchar *host = gst_uri_get_host (uri);
  // The port must fit in 16 bits; 70000, for instance, is refused here.
  guint port = gst_uri_get_port (uri);
  if (!host || port == GST_URI_NO_PORT || port > G_MAXUINT16) {
    GST_DEBUG ("No server address in %s", server);
    gst_uri_unref (uri);
    return;
  }

  // The client is kept for the lifetime of the connection and released together with it.
  GSocketClient *client = g_socket_client_new ();
  // The timeout applies to the connect below and to later socket operations on this connection.
  g_socket_client_set_timeout (client, SERVER_TIMEOUT_S);
  /* The server is a direct peer; consulting the system proxy settings would
   * load GIO modules (and their threads) for nothing. */
  g_socket_client_set_enable_proxy (client, FALSE);
  // host belongs to uri, so the address is built before uri is released.
  g_autoptr (GSocketConnectable) address =
      g_network_address_new (host, static_cast<guint16> (port));
  gst_uri_unref (uri);

  g_autoptr (GError) error = nullptr;
  // Blocks the thread calling init until the connection succeeds, fails, or times out.
  GSocketConnection *connection = g_socket_client_connect (client, address,
      nullptr, &error);
  // A refused or timed-out connection is only logged at debug level, and the run goes on without a
  // server.
  if (!connection) {
    GST_DEBUG ("Could not connect to %s: %s", server, error->message);
    g_object_unref (client);
    return;
  }

  {
    // Published under the lock, so other threads see the client, connection and stream appear
    // together.
    Locker lock (&server_lock);
    socket_client = client;
    server_connection = connection;
    server_ostream = g_io_stream_get_output_stream (G_IO_STREAM (connection));
  }

  // The first message announces the run: {"uuid":...,"started":true}.
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "uuid");
  json_builder_add_string_value (builder, uuid);
  json_builder_set_member_name (builder, "started");
  json_builder_add_boolean_value (builder, TRUE);
  json_builder_end_object (builder);
  ranvik_send (json_builder_get_root (builder));
}

static void
_disconnect_from_server (void)
{
  // The pointers are taken out under the lock, and the possibly blocking close happens after it is
  // released.
  GSocketConnection *connection;
  GSocketClient *client;
  {
    Locker lock (&server_lock);
    connection = std::exchange (server_connection, nullptr);
    client = std::exchange (socket_client, nullptr);
    server_ostream = nullptr;
  }
  // A sender that still holds a reference can finish its write on a closed stream; it gets an
  // error rather than a freed object.
  if (connection) {
    g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
    g_object_unref (connection);
  }
  g_clear_object (&client);
}

/* ------------------------------------------------------------------------ */
/* Log sinks                                                                */

static void
_open_log_sinks (void)
{
  /* Opening again would truncate files that already hold this run's log. */
  if (log_files)
    return;

  // RANVIK_FILE is a semicolon-separated list, for example "stdout;run.log"; unset or empty means
  // stdout alone.
  const gchar *sinks = g_getenv ("RANVIK_FILE");
  if (!sinks || !*sinks) {
    // Two slots: stdout and the NULL terminator.
    log_files = g_new0 (FILE *, 2);
    log_files[0] = stdout;
    return;
  }

  g_auto (GStrv) names = g_strsplit (sinks, ";", -1);
  const guint n = g_strv_length (names);
  // One slot more than the names, for the NULL terminator that printers loop up to.
  log_files = g_new0 (FILE *, n + 1);
  for (guint i = 0; i < n; i++) {
    // The names "stderr" and "stdout" select the process streams instead of files with those
    // names.
    if (g_strcmp0 (names[i], "stderr") == 0) {
      log_files[i] = stderr;
    } else if (g_strcmp0 (names[i], "stdout") == 0) {
      log_files[i] = stdout;
    } else {
      // Opened for writing, which truncates any existing file.
      log_files[i] = g_fopen (names[i], "w");
      if (!log_files[i]) {
        int err = errno;
        g_printerr ("Could not open log file '%s' for writing: %s\n", names[i],
            g_strerror (err));
        // An unopenable file is replaced by stderr, so the list never contains a NULL before its
        // end.
        log_files[i] = stderr;
      }
    }
  }
}

static void
_close_log_sinks (void)
{
  // Nothing to do if no sinks were opened, or if they were already closed.
  if (!log_files)
    return;

  // The process streams are left open; only files opened here are closed.
  for (FILE **sink = log_files; *sink; sink++) {
    if (*sink != stdout && *sink != stderr)
      fclose (*sink);
  }
  // Printing now falls back to stdout until the next init.
  g_clear_pointer (&log_files, g_free);
}

/* ------------------------------------------------------------------------ */
/* Module set-up                                                            */

gboolean
is_tty (void)
{
  // Returns the value from the last init; before any init it is FALSE.
  return output_is_tty;
}

static gboolean
_stdout_is_tty (void)
{
#ifdef G_OS_WIN32
  // Only stdout is tested, even when RANVIK_FILE sends output to other sinks.
  return _isatty (_fileno (stdout)) != 0;
#else
  return isatty (STDOUT_FILENO) != 0;
#endif
}

/**
 * ranvik_report_init:
 *
 * Sets up the reporting module: the issue catalogue and the RANVIK flags on
 * first use (or first use after ranvik_report_deinit()), then the output
 * sinks and the report-server connection.
 */
void
ranvik_report_init (void)
{
  // The category outlives deinit, so a later init does not create it again.
  if (!ranvik_report_debug)
    GST_DEBUG_CATEGORY_INIT (ranvik_report_debug, "ranvikreport",
        GST_DEBUG_FG_YELLOW, "Gst ranvik reporting");

  // JSON-GLib keeps one serialiser per type for the whole process, so it is registered once, even
  // across deinit and init cycles.
  static gsize serializer_registered = 0;
  if (g_once_init_enter (&serializer_registered)) {
    json_boxed_register_serialize_func (RANVIK_TYPE_REPORT, JSON_NODE_OBJECT,
        _report_serialize);
    g_once_init_leave (&serializer_registered, 1);
  }

  // The catalogue and flags are set up only on the first init of a cycle; later init calls just
  // refresh the tty state, the server and the sinks.
  if (_ranvik_report_start_time == 0) {
    _ranvik_report_start_time = gst_util_get_timestamp ();

    const gchar *flags = g_getenv ("RANVIK");
    // Unset RANVIK means RANVIK_FATAL_DEFAULT; for example "print_warnings" leaves only that bit
    // set, and no fatal bits.
    _ranvik_flags = flags
        ? static_cast<RanvikDebugFlags> (g_parse_debug_string (flags,
              debug_keys, G_N_ELEMENTS (debug_keys)))
        : RANVIK_FATAL_DEFAULT;

    // The table can only exist at this point if ranvik_issue_register() ran before init; that is
    // reported, and the existing table is kept without adding the catalogue.
    if (_ranvik_issues) {
      g_critical ("%s: assertion '%s' failed", G_STRFUNC, "_ranvik_issues == NULL");
    } else {
      // A table that holds the only reference to each issue, as in ranvik_issue_register().
      _ranvik_issues = g_hash_table_new_full (g_direct_hash, g_direct_equal,
          nullptr, (GDestroyNotify) ranvik_issue_unref);
      // The catalogue is added before any user issue can be registered into this table.
      _register_catalogue ();
    }
  }

  // Checked on every init, since stdout may have been redirected between cycles.
  output_is_tty = _stdout_is_tty ();

  // Does nothing if already connected or if RANVIK_SERVER is not set.
  _connect_to_server ();
  // Does nothing if sinks are already open, so a repeated init does not truncate its own log
  // files.
  _open_log_sinks ();
}

void
ranvik_report_deinit (void)
{
  // Drops the table's reference to each issue; issues still referenced by reports survive until
  // those reports go.
  g_clear_pointer (&_ranvik_issues, g_hash_table_unref);
  // Resetting the start time lets the next init rebuild the catalogue and read RANVIK again.
  _ranvik_report_start_time = 0;
  // Closes the server connection, so later sends are dropped until the next init connects again.
  _disconnect_from_server ();
  // Closes the opened files; later prints go to stdout until the next init reopens the sinks.
  _close_log_sinks ();
}
