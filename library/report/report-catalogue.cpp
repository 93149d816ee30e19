/* ranvik: the built-in issue catalogue. */
#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-ptr-private.h"
#include "report-internal-private.h"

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

// The GST_ debug macros in this file log to the shared report category that
// report-internal-private.h declares.
#define GST_CAT_DEFAULT ranvik_report_debug

using namespace ranvik::report;


/* ------------------------------------------------------------------------ */
/* The built-in issue catalogue                                             */

namespace {

// One row of the built-in catalogue. _register_catalogue() turns each row into a RanvikIssue.
// Every field is a compile-time constant, so the whole table can be constexpr and costs nothing at
// startup.
struct CatalogueEntry {
  // The issue's name in "area::name" form. It becomes the issue's quark through
  // g_quark_from_static_string, which keeps the pointer rather than copying it. This works because
  // every id here is a string literal with static storage; a row built from a temporary string
  // would leave the quark pointing at freed memory.
  const char *id;
  RanvikReportLevel level;
  // A bitwise OR of RanvikIssueFlags, kept as plain unsigned so that combinations such as
  // FULL_DETAILS_NO_BACKTRACE can be constexpr values without casts. It is cast back at
  // registration. Zero selects the shorter constructor.
  unsigned flags;
  const char *summary;
  // The longer text of the issue. It may be nullptr, and many rows give only a summary; it is
  // passed to the constructor as it is.
  const char *description;
};

// These short aliases keep each row on a few lines. Each has the same value as the enum constant
// it names.
constexpr RanvikReportLevel CRITICAL = RANVIK_REPORT_LEVEL_CRITICAL;
constexpr RanvikReportLevel WARNING = RANVIK_REPORT_LEVEL_WARNING;
constexpr RanvikReportLevel ISSUE = RANVIK_REPORT_LEVEL_ISSUE;

// This combination is used by scenario::execution-error and scenario::check-error only.
constexpr unsigned FULL_DETAILS_NO_BACKTRACE =
    RANVIK_ISSUE_FLAGS_FULL_DETAILS | RANVIK_ISSUE_FLAGS_NO_BACKTRACE;
// This combination is used by the three g-log rows only (warning, critical, issue). Their reports
// always carry a backtrace, whereas the two scenario rows above never do.
constexpr unsigned FULL_DETAILS_FORCE_BACKTRACE =
    RANVIK_ISSUE_FLAGS_FULL_DETAILS | RANVIK_ISSUE_FLAGS_FORCE_BACKTRACE;

// One description is shared by the four wrong-seqnum rows: EOS, FLUSH_START, FLUSH_STOP and
// SEGMENT. Editing it changes all four issues at once.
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

// The build breaks whenever the number of rows differs from 61. Adding or removing an issue means
// updating both the number and the message, which keeps any change to the catalogue's size
// deliberate.
static_assert (G_N_ELEMENTS (catalogue) == 61, "the catalogue has 61 issues");

} // namespace

// Registers every catalogue row, one issue per row, in the order the table lists them. It keeps no
// state of its own: each call walks the whole table again and builds fresh RanvikIssue objects.
void
ranvik::report::_register_catalogue (void)
{
  // The range-for visits rows in array order, so the registration order is exactly the textual
  // order of the table above.
  for (const auto &entry : catalogue) {
    // No copy of the id is made, because it is a string literal that lives as long as the program.
    // Two rows with the same id would give the same quark.
    RanvikIssueId id = g_quark_from_static_string (entry.id);
    // A non-zero flags value goes through ranvik_issue_new_full with the flags cast back to
    // RanvikIssueFlags; zero uses ranvik_issue_new. For example, "g-log::warning" has FULL_DETAILS
    // plus FORCE_BACKTRACE, so it takes the _full path, while "buffer::after-eos" has 0 and takes
    // the plain one.
    RanvikIssue *issue = entry.flags
        ? ranvik_issue_new_full (id, entry.summary, entry.description,
              entry.level, static_cast<RanvikIssueFlags> (entry.flags))
        : ranvik_issue_new (id, entry.summary, entry.description, entry.level);
    // Each issue is handed to ranvik_issue_register as soon as it is built; this function keeps no
    // pointer to it afterwards.
    ranvik_issue_register (issue);
  }
}

