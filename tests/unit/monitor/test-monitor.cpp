/* The monitor tree in-process: the factory, weak references to what is
 * watched, reporting levels by name, and the pad wrappers' promise that the
 * element's own functions run with the element's own data. */
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/base/gstbasesink.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

#include "ranvik.h"
#include "ranvik-pad-monitor-private.h"
#include "ranvik-test.h"

namespace {

/* Made in main() before any element exists, with per-name reporting
 * levels: a runner cannot be created once elements exist. */
RanvikRunner *runner = nullptr;
// Name-to-level entries read once, when main() creates the runner. The ReportingLevel test traces
// them: the src pad of element "dec" gets all from "dec__src"; dec itself and its sink pad get
// none from "dec"; every other element or pad inside a pipeline named "pipe" gets monitor from
// "pipe".
const char *const REPORTING_DETAILS = "dec__src:all,dec:none,pipe:monitor";

/* ------------------------------------------------------------------------
 * A bare element whose pad functions record what they were given. */

struct Calls {
  // Each counter goes up by one per call into the matching recording function. Tests compare the
  // counters with exact totals, so reset_calls() has to run first in any test that reads them.
  int chain = 0;
  int event = 0;
  int query = 0;
  int activate = 0;
  int notified = 0;
  // Pad, parent, buffer, event and query are the values passed to the latest call. Tests compare
  // them only as pointers, after the callee may already have dropped its reference.
  GstPad *pad = nullptr;
  GstObject *parent = nullptr;
  GstBuffer *buffer = nullptr;
  GstEvent *event_seen = nullptr;
  GstQuery *query_seen = nullptr;
  // The pad's function-data slot for the running function, read from inside the call. It shows
  // whether the element's own data was in place while its function ran.
  gpointer data_seen = nullptr;
};

// One shared record for every test in the process, so counts build up across tests unless reset.
Calls calls;
// Only its address is used, as the data passed to every _full setter. recording_notify checks that
// each release hands back this address.
int element_data_token; /* its address is the element's function data */

void
reset_calls ()
{
  // Assigning a value-initialised Calls sets every counter back to zero and every pointer back to
  // nullptr.
  calls = Calls ();
}

// A chain function owns the buffer it is given. It records the pointer and then drops the buffer.
GstFlowReturn
recording_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  calls.chain++;
  calls.pad = pad;
  calls.parent = parent;
  calls.buffer = buffer;
  // The value is read from the pad during the call, not from the registration. It equals the token
  // only if the pad holds the element's data at the moment its function runs.
  calls.data_seen = pad->chaindata;
  gst_buffer_unref (buffer);
  return GST_FLOW_OK;
}

gboolean
recording_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  // Same pattern for events. The callee owns the event and unrefs it. A test that wants to compare
  // the pointer afterwards keeps its own extra reference.
  calls.event++;
  calls.event_seen = event;
  calls.data_seen = pad->eventdata;
  gst_event_unref (event);
  return TRUE;
}

gboolean
recording_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  // Queries are not owned by the callee. Handing off to gst_pad_query_default lets caps and other
  // queries still get a real answer.
  calls.query++;
  calls.query_seen = query;
  calls.data_seen = pad->querydata;
  return gst_pad_query_default (pad, parent, query);
}

gboolean
recording_activatemode (GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active)
{
  // Counts activations and reports success without doing any activation work of its own. This is
  // enough for gst_pad_set_active to succeed on a pad with no peer.
  calls.activate++;
  calls.data_seen = pad->activatemodedata;
  return TRUE;
}

void
recording_notify (gpointer data)
{
  // Runs when a pad drops function data it was given through a _full setter. Four setters register
  // it, so releasing every function once gives calls.notified == 4.
  EXPECT_EQ (data, &element_data_token);
  calls.notified++;
}

#define TEST_TYPE_BARE_ELEMENT (test_bare_element_get_type ())
// A plain GstElement subtype with no behaviour of its own. Pads are added per instance by the
// helpers below, not through pad templates.
G_DECLARE_FINAL_TYPE (TestBareElement, test_bare_element, TEST, BARE_ELEMENT, GstElement)
struct _TestBareElement {
  GstElement parent;
};
G_DEFINE_TYPE (TestBareElement, test_bare_element, GST_TYPE_ELEMENT)

void
test_bare_element_class_init (TestBareElementClass *klass)
{
  // The klass string puts the element in the video decoder category. The author and description
  // strings play no part in any check.
  gst_element_class_set_static_metadata (GST_ELEMENT_CLASS (klass), "Bare", "Codec/Decoder/Video",
      "A test element", "ranvik");
}

// Nothing to set up: pads and functions are attached after construction.
void
test_bare_element_init (TestBareElement *self)
{
}

/* A decoder-classified element named @name with a sink and a source pad
 * whose functions record their calls and carry element data. */
GstElement *
make_recording_element (const char *name)
{
  // The new object starts with a floating reference, so each caller ref-sinks it to own it.
  auto *element = GST_ELEMENT (g_object_new (TEST_TYPE_BARE_ELEMENT, "name", name, nullptr));

  GstPad *sink = gst_pad_new ("sink", GST_PAD_SINK);
  // Each of the four sink functions is registered with the token and recording_notify. The pad
  // therefore releases the token once per function, either when it is finalised or when the
  // element replaces that function.
  gst_pad_set_chain_function_full (sink, recording_chain, &element_data_token, recording_notify);
  gst_pad_set_event_function_full (sink, recording_event, &element_data_token, recording_notify);
  gst_pad_set_query_function_full (sink, recording_query, &element_data_token, recording_notify);
  gst_pad_set_activatemode_function_full (sink, recording_activatemode, &element_data_token,
      recording_notify);
  gst_element_add_pad (element, sink);

  // The source pad keeps GStreamer's default functions. Only the sink pad records calls.
  GstPad *src = gst_pad_new ("src", GST_PAD_SRC);
  gst_element_add_pad (element, src);
  return element;
}

RanvikMonitor *
monitor_of (gpointer object)
{
  // Returns the monitor attached to the object, or nullptr if none is attached. Tests use the
  // result without unreffing it.
  return ranvik_get_monitor (G_OBJECT (object));
}

GstElement *
parse (const char *description)
{
  GError *error = nullptr;
  // gst_parse_launch can return a pipeline and also set a recoverable error. Any error fails the
  // expectation, but the result is still returned so the test can go on.
  GstElement *pipeline = gst_parse_launch (description, &error);
  EXPECT_EQ (error, nullptr) << (error ? error->message : "");
  g_clear_error (&error);
  return pipeline;
}

/* Runs @pipeline to end of stream (or error) and leaves it PLAYING. */
bool
run_to_eos (GstElement *pipeline, int timeout_s = 20)
{
  // Sets PLAYING and blocks until an EOS or ERROR message arrives or the timeout expires. The
  // default of 20 s becomes 20 * GST_SECOND.
  EXPECT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered (bus, timeout_s * GST_SECOND,
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref (bus);
  // A timeout gives a null message and an error gives a non-EOS message; both return false. The
  // pipeline is left PLAYING, so callers bring it down to NULL themselves.
  bool eos = message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS;
  if (message)
    gst_message_unref (message);
  return eos;
}

} // namespace

/* ------------------------------------------------------------------------
 * Factory */

TEST (Factory, ReturnsTheSameMonitorForTheSameObject)
{
  GstElement *element = gst_element_factory_make ("identity", nullptr);
  // Sinking the floating reference gives the test ownership of a parentless element.
  gst_object_ref_sink (element);

  // The caller owns the returned reference. Creating the monitor also attaches it to the element,
  // which the next line checks.
  RanvikMonitor *first = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
  ASSERT_NE (first, nullptr);
  EXPECT_TRUE (RANVIK_IS_ELEMENT_MONITOR (first));
  EXPECT_EQ (monitor_of (element), first);

  // A second create for the same element hands back the attached monitor with one more reference,
  // so the count goes from 1 to 2.
  RanvikMonitor *second = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
  EXPECT_EQ (second, first);
  EXPECT_EQ (G_OBJECT (first)->ref_count, 2u);

  gst_object_unref (second);
  gst_object_unref (first);
  // Once both references are gone, the monitor must also be detached from the element. Otherwise
  // monitor_of would return a pointer to freed memory.
  EXPECT_EQ (monitor_of (element), nullptr) << "a freed monitor is still attached";
  gst_object_unref (element);
}

TEST (Factory, PicksTheClassByTargetType)
{
  // bin.( name=bin … ) builds a plain bin named "bin" holding an identity named "id", linked
  // between source and sink.
  GstElement *pipeline = parse ("videotestsrc ! bin.( name=bin identity name=id ) ! fakesink");
  ASSERT_NE (pipeline, nullptr);
  // One create on the pipeline is expected to build monitors for every element and pad inside it,
  // nested bins included.
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  ASSERT_TRUE (RANVIK_IS_PIPELINE_MONITOR (monitor));

  // Starts at TRUE so the EXPECT_FALSE below can only pass if g_object_get really wrote the
  // property.
  gboolean handles_states = TRUE;
  g_object_get (monitor, "handles-states", &handles_states, nullptr);
  EXPECT_FALSE (handles_states);

  GstElement *bin = gst_bin_get_by_name (GST_BIN (pipeline), "bin");
  ASSERT_NE (bin, nullptr);
  EXPECT_TRUE (RANVIK_IS_BIN_MONITOR (monitor_of (bin)));
  EXPECT_FALSE (RANVIK_IS_PIPELINE_MONITOR (monitor_of (bin)));
  GstElement *identity = gst_bin_get_by_name (GST_BIN (bin), "id");
  ASSERT_NE (identity, nullptr);
  RanvikMonitor *identity_monitor = monitor_of (identity);
  ASSERT_TRUE (RANVIK_IS_ELEMENT_MONITOR (identity_monitor));
  // Monitors form a tree that mirrors the objects: the identity's monitor has the bin's monitor as
  // parent, and its pad monitor has the identity's monitor as parent.
  EXPECT_EQ (identity_monitor->parent, monitor_of (bin));
  GstPad *src = gst_element_get_static_pad (identity, "src");
  ASSERT_TRUE (RANVIK_IS_PAD_MONITOR (monitor_of (src)));
  EXPECT_EQ (monitor_of (src)->parent, identity_monitor);
  // A pad monitor reports under the name "element:pad", here "id:src".
  EXPECT_STREQ (ranvik_reporter_get_name (RANVIK_REPORTER (monitor_of (src))), "id:src");

  // The pipeline is found by walking up from a pad monitor. The returned reference is dropped
  // right after the comparison.
  GstPipeline *found = ranvik_monitor_get_pipeline (monitor_of (src));
  EXPECT_EQ (GST_ELEMENT (found), pipeline);
  gst_object_unref (found);

  /* The bin's ghost pads are watched too. */
  GstPad *ghost = gst_element_get_static_pad (bin, "src");
  // Whether the bin has a "src" ghost pad depends on how gst_parse_launch linked out of it, so the
  // check runs only if one exists.
  if (ghost) {
    EXPECT_TRUE (RANVIK_IS_PAD_MONITOR (monitor_of (ghost)));
    gst_object_unref (ghost);
  }

  gst_object_unref (src);
  gst_object_unref (identity);
  gst_object_unref (bin);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Classification */

TEST (ElementMonitor, ClassifiesByKlassButNeverBins)
{
  // One expected flag set per factory. decodebin is a bin and is expected to get none of the
  // flags.
  struct Case {
    const char *factory;
    bool decoder, encoder, demuxer, converter, sink;
  } cases[] = {
    { "theoradec", true, false, false, false, false },
    { "vorbisenc", false, true, false, false, false },
    { "oggdemux", false, false, true, false, false },
    { "videoconvert", false, false, false, true, false },
    { "fakesink", false, false, false, false, true },
    { "decodebin", false, false, false, false, false },
  };

  // Each element is monitored on its own, outside any pipeline. Monitor and element are released
  // on every pass.
  for (auto &c : cases) {
    GstElement *element = gst_element_factory_make (c.factory, nullptr);
    ASSERT_NE (element, nullptr) << c.factory;
    gst_object_ref_sink (element);
    auto *monitor = RANVIK_ELEMENT_MONITOR (
        ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr));
    // !! turns each flag into a plain bool so it compares directly against the table.
    EXPECT_EQ (!!monitor->is_decoder, c.decoder) << c.factory;
    EXPECT_EQ (!!monitor->is_encoder, c.encoder) << c.factory;
    EXPECT_EQ (!!monitor->is_demuxer, c.demuxer) << c.factory;
    EXPECT_EQ (!!monitor->is_converter, c.converter) << c.factory;
    EXPECT_EQ (!!monitor->is_sink, c.sink) << c.factory;
    gst_object_unref (monitor);
    gst_object_unref (element);
  }
}

/* ------------------------------------------------------------------------
 * Reporting level */

TEST (ReportingLevel, PadNameWithElementWinsThenNamesUpTheTree)
{
  GstElement *pipeline = parse ("fakesrc ! identity name=dec ! identity name=other ! fakesink");
  // Renaming the pipeline to "pipe" makes the "pipe:monitor" entry of REPORTING_DETAILS match
  // everything inside it.
  gst_object_set_name (GST_OBJECT (pipeline), "pipe");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);

  // Traces of the lookup: dec:src hits "dec__src" (all). dec:sink has no pad entry, so it falls
  // back to "dec" (none). other:src matches neither "other__src" nor "other", so it falls back to
  // "pipe" (monitor).
  struct Case {
    const char *element;
    const char *pad; /* nullptr: the element's own monitor */
    RanvikReportingDetails level;
  } cases[] = {
    { "dec", "src", RANVIK_SHOW_ALL },        /* dec__src */
    { "dec", "sink", RANVIK_SHOW_NONE },      /* dec */
    { "dec", nullptr, RANVIK_SHOW_NONE },     /* dec */
    { "other", "src", RANVIK_SHOW_MONITOR },  /* pipe */
    { "other", nullptr, RANVIK_SHOW_MONITOR },
  };
  for (auto &c : cases) {
    GstElement *element = gst_bin_get_by_name (GST_BIN (pipeline), c.element);
    GstPad *pad = c.pad ? gst_element_get_static_pad (element, c.pad) : nullptr;
    RanvikMonitor *target = monitor_of (pad ? G_OBJECT (pad) : G_OBJECT (element));
    ASSERT_NE (target, nullptr);
    EXPECT_EQ (target->level, c.level) << c.element << ":" << (c.pad ? c.pad : "");
    // The reporter accessor must give the same level as the monitor field.
    EXPECT_EQ (ranvik_reporter_get_reporting_level (RANVIK_REPORTER (target)), c.level);
    if (pad)
      gst_object_unref (pad);
    gst_object_unref (element);
  }
  gst_object_unref (monitor);
  gst_object_unref (pipeline);

  /* Nothing matches in another pipeline. */
  pipeline = parse ("fakesrc name=a ! fakesink name=b");
  monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  GstElement *a = gst_bin_get_by_name (GST_BIN (pipeline), "a");
  GstPad *a_src = gst_element_get_static_pad (a, "src");
  EXPECT_EQ (monitor_of (a_src)->level, RANVIK_SHOW_UNKNOWN);
  EXPECT_EQ (monitor_of (a)->level, RANVIK_SHOW_UNKNOWN);
  gst_object_unref (a_src);
  gst_object_unref (a);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

TEST (ReportingLevel, NoneDropsThePadsReportsAndUnknownChainsToUpstream)
{
  GstElement *pipeline = parse ("fakesrc ! identity name=dec ! identity name=up ! "
                                "identity name=down ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  // The same issue id is used for every report below, so later reports can be linked to the first
  // one.
  const RanvikIssueId id = RANVIK_ISSUE_ID ("buffer::after-eos");
  // The runner is shared by the whole process and still holds reports from earlier tests, so
  // counts are compared against this starting value.
  guint before = ranvik_runner_get_reports_count (runner);

  /* dec:sink has level none: dropped, not even kept on the reporter. */
  GstElement *dec = gst_bin_get_by_name (GST_BIN (pipeline), "dec");
  GstPad *dec_sink = gst_element_get_static_pad (dec, "sink");
  // dec:sink takes level none from its element entry "dec". The report is dropped completely:
  // neither the pad's reporter nor the runner counts it.
  ranvik_report (RANVIK_REPORTER (monitor_of (dec_sink)), id, "dropped");
  EXPECT_EQ (ranvik_reporter_get_reports_count (RANVIK_REPORTER (monitor_of (dec_sink))), 0);
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), before);

  /* up:src then down:sink with the same issue: the downstream one becomes
   * a shadow of the upstream report and is not posted again. */
  GstElement *up = gst_bin_get_by_name (GST_BIN (pipeline), "up");
  GstElement *down = gst_bin_get_by_name (GST_BIN (pipeline), "down");
  GstPad *up_src = gst_element_get_static_pad (up, "src");
  GstPad *down_sink = gst_element_get_static_pad (down, "sink");
  // This pipeline has no "pipe" name, so up:src has an unknown level. Its report is posted and the
  // runner count grows by exactly one.
  ranvik_report (RANVIK_REPORTER (monitor_of (up_src)), id, "first");
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), before + 1);
  // down:sink is linked directly downstream of up:src. The second report with the same issue does
  // not add to the runner's count.
  ranvik_report (RANVIK_REPORTER (monitor_of (down_sink)), id, "second");
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), before + 1);

  RanvikReport *master = ranvik_reporter_get_report (RANVIK_REPORTER (monitor_of (up_src)), id);
  RanvikReport *shadow = ranvik_reporter_get_report (RANVIK_REPORTER (monitor_of (down_sink)), id);
  ASSERT_NE (master, nullptr);
  ASSERT_NE (shadow, nullptr);
  // The downstream report is kept on down:sink's reporter, but it points back at the upstream one.
  EXPECT_EQ (shadow->master_report, master);

  /* And a source pad chains to its element's sink pad. */
  GstPad *down_src = gst_element_get_static_pad (down, "src");
  // down:src chains through down:sink to up:src. The third report's master is the first report,
  // not the second one, and the runner count stays at before + 1.
  ranvik_report (RANVIK_REPORTER (monitor_of (down_src)), id, "third");
  EXPECT_EQ (ranvik_runner_get_reports_count (runner), before + 1);
  RanvikReport *third = ranvik_reporter_get_report (RANVIK_REPORTER (monitor_of (down_src)), id);
  ASSERT_NE (third, nullptr);
  EXPECT_EQ (third->master_report, master);

  // Braced lists of the refs taken above, dropped in one loop each.
  for (GstPad *pad : { dec_sink, up_src, down_sink, down_src })
    gst_object_unref (pad);
  for (GstElement *element : { dec, up, down })
    gst_object_unref (element);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Pad wrappers */

TEST (PadWrappers, CallTheElementsFunctionsWithTheElementsData)
{
  reset_calls ();
  // make_recording_element returns a floating object. The ref-sink below makes the test its owner
  // before the monitor is created.
  GstElement *element = make_recording_element ("rec");
  gst_object_ref_sink (element);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
  GstPad *sink = gst_element_get_static_pad (element, "sink");
  ASSERT_TRUE (RANVIK_IS_PAD_MONITOR (monitor_of (sink)));
  // After monitoring, the pad's chain slot holds the monitor's wrapper instead of recording_chain.
  EXPECT_EQ (GST_PAD_CHAINFUNC (sink), ranvik_pad_monitor_chain_func);

  // The sink pad has no peer. Activation still reaches recording_activatemode through the wrapper,
  // and data_seen shows the element's token was in place during the call.
  ASSERT_TRUE (gst_pad_set_active (sink, TRUE));
  EXPECT_EQ (calls.activate, 1);
  EXPECT_EQ (calls.data_seen, &element_data_token);

  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  // stream-start and caps are sent before the segment so the events arrive in the usual sticky
  // order.
  gst_pad_send_event (sink, gst_event_new_stream_start ("s"));
  gst_pad_send_event (sink, gst_event_new_caps (gst_caps_new_empty_simple ("video/x-raw")));
  GstEvent *segment_event = gst_event_new_segment (&segment);
  // The extra reference keeps segment_event alive after recording_event unrefs its copy, so the
  // pointer comparison is valid until the unref below.
  EXPECT_TRUE (gst_pad_send_event (sink, gst_event_ref (segment_event)));
  EXPECT_EQ (calls.event_seen, segment_event) << "the event was replaced on its way";
  EXPECT_EQ (calls.data_seen, &element_data_token);
  gst_event_unref (segment_event);

  // gst_pad_chain takes ownership of the buffer. sent keeps the address only for the identity
  // check after the call.
  GstBuffer *buffer = gst_buffer_new_allocate (nullptr, 16, nullptr);
  GstBuffer *sent = buffer;
  EXPECT_EQ (gst_pad_chain (sink, buffer), GST_FLOW_OK);
  EXPECT_EQ (calls.chain, 1);
  EXPECT_EQ (calls.buffer, sent) << "the buffer was replaced on its way";
  EXPECT_EQ (calls.pad, sink);
  EXPECT_EQ (calls.parent, GST_OBJECT (element));
  EXPECT_EQ (calls.data_seen, &element_data_token);

  // A caps query with no filter. gst_pad_query does not take the query, so the test unrefs it
  // afterwards.
  GstQuery *query = gst_query_new_caps (nullptr);
  gst_pad_query (sink, query);
  EXPECT_EQ (calls.query_seen, query);
  EXPECT_EQ (calls.data_seen, &element_data_token);
  gst_query_unref (query);

  /* Swapping the functions never freed the element's data. */
  EXPECT_EQ (calls.notified, 0);

  /* The monitor goes first: the pad gets its own functions back. */
  gst_object_unref (monitor);
  // Freeing the monitor detaches it from the pad and puts each of the four original function
  // pointers back.
  EXPECT_EQ (monitor_of (sink), nullptr);
  EXPECT_EQ (GST_PAD_CHAINFUNC (sink), recording_chain);
  EXPECT_EQ (GST_PAD_EVENTFUNC (sink), recording_event);
  EXPECT_EQ (GST_PAD_QUERYFUNC (sink), recording_query);
  EXPECT_EQ (GST_PAD_ACTIVATEMODEFUNC (sink), recording_activatemode);
  // This chain call goes straight to recording_chain, raising the count from 1 to 2. Restoring the
  // functions fired no notify.
  EXPECT_EQ (gst_pad_chain (sink, gst_buffer_new ()), GST_FLOW_OK);
  EXPECT_EQ (calls.chain, 2);
  EXPECT_EQ (calls.notified, 0);

  // Deactivating and then dropping the last reference on the element finalises the pads. That
  // releases the token once for each of the four functions, so the total is exactly 4.
  gst_pad_set_active (sink, FALSE);
  gst_object_unref (sink);
  gst_object_unref (element);
  /* Each of the four functions' data is released once, with the element. */
  EXPECT_EQ (calls.notified, 4);
}

// Counters and token for the test below, where the element replaces its chain function while
// monitored.
gint replaced_chain_calls = 0;
int replaced_data_token;

GstFlowReturn
replaced_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  replaced_chain_calls++;
  // Checks that the pad holds the new function data, not the original token, while the replacement
  // runs.
  EXPECT_EQ (pad->chaindata, &replaced_data_token);
  gst_buffer_unref (buffer);
  return GST_FLOW_OK;
}

TEST (PadWrappers, AnElementSettingItsFunctionsLaterKeepsWorking)
{
  reset_calls ();
  replaced_chain_calls = 0;
  GstElement *element = make_recording_element ("late");
  gst_object_ref_sink (element);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
  GstPad *sink = gst_element_get_static_pad (element, "sink");
  gst_pad_set_active (sink, TRUE);

  /* As without monitoring, the element's previous data is released when it
   * replaces its own function. */
  gst_pad_set_chain_function_full (sink, replaced_chain, &replaced_data_token, nullptr);
  // Replacing the chain function releases the old token once, the same as on an unmonitored pad.
  EXPECT_EQ (calls.notified, 1);

  // The buffer reaches replaced_chain, not recording_chain, even though the monitor is still
  // attached.
  EXPECT_EQ (gst_pad_chain (sink, gst_buffer_new ()), GST_FLOW_OK);
  EXPECT_EQ (replaced_chain_calls, 1);
  EXPECT_EQ (calls.chain, 0);

  /* Releasing the monitor does not undo what the element chose. */
  gst_object_unref (monitor);
  // After the monitor is gone, the slot still holds the element's later choice and not the
  // function first wrapped.
  EXPECT_EQ (GST_PAD_CHAINFUNC (sink), replaced_chain);
  EXPECT_EQ (gst_pad_chain (sink, gst_buffer_new ()), GST_FLOW_OK);
  EXPECT_EQ (replaced_chain_calls, 2);

  gst_pad_set_active (sink, FALSE);
  gst_object_unref (sink);
  gst_object_unref (element);
  // 1 release from the replacement, plus 3 when the element is finalised (event, query and
  // activatemode). The replacement itself has no notify.
  EXPECT_EQ (calls.notified, 4);
}

TEST (PadWrappers, AbsentFunctionsStayAbsentInEffect)
{
  // An element whose pads have none of their functions set.
  GstElement *element = GST_ELEMENT (g_object_new (TEST_TYPE_BARE_ELEMENT, "name", "bare", nullptr));
  gst_object_ref_sink (element);
  GstPad *sink = gst_pad_new ("sink", GST_PAD_SINK);
  GstPad *src = gst_pad_new ("src", GST_PAD_SRC);
  gst_element_add_pad (element, sink);
  gst_element_add_pad (element, src);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);

  /* A sink pad without chain function (pull only) keeps none. */
  EXPECT_EQ (GST_PAD_CHAINFUNC (sink), nullptr);
  /* A source pad without get-range answers pulls with not-supported. */
  GstBuffer *buffer = nullptr;
  // The wrapper is called directly with offset 0 and length 10. With no get-range function
  // underneath it answers NOT_SUPPORTED and leaves the out-buffer untouched.
  EXPECT_EQ (ranvik_pad_monitor_get_range_func (src, GST_OBJECT (element), 0, 10, &buffer),
      GST_FLOW_NOT_SUPPORTED);
  EXPECT_EQ (buffer, nullptr);

  gst_object_unref (monitor);
  // Releasing the monitor leaves the get-range slot empty again.
  EXPECT_EQ (GST_PAD_GETRANGEFUNC (src), nullptr);
  gst_object_unref (element);
}

TEST (PadWrappers, DeactivationResetsThePadState)
{
  GstElement *element = make_recording_element ("deact");
  gst_object_ref_sink (element);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (element), runner, nullptr);
  GstPad *sink = gst_element_get_static_pad (element, "sink");
  auto *pad_monitor = RANVIK_PAD_MONITOR (monitor_of (sink));
  gst_pad_set_active (sink, TRUE);

  // Every field is set away from its default, under the monitor's mutex, so the checks after
  // deactivation show a real reset rather than untouched defaults.
  g_mutex_lock (&RANVIK_MONITOR (pad_monitor)->mutex);
  // One zero-filled seek entry is added to the list, and current_seek points at that same entry.
  pad_monitor->seeks = g_list_append (pad_monitor->seeks, g_new0 (RanvikPadSeekData, 1));
  pad_monitor->current_seek = static_cast<RanvikPadSeekData *> (pad_monitor->seeks->data);
  pad_monitor->pending_eos_seqnum = 7;
  pad_monitor->pending_newsegment_seqnum = 7;
  pad_monitor->min_buf_freq = 30;
  pad_monitor->first_buffer = FALSE;
  g_mutex_unlock (&RANVIK_MONITOR (pad_monitor)->mutex);

  // Deactivation goes through the monitor's activate-mode wrapper, which is expected to reset all
  // of the state set above.
  gst_pad_set_active (sink, FALSE);

  EXPECT_EQ (pad_monitor->seeks, nullptr);
  EXPECT_EQ (pad_monitor->current_seek, nullptr);
  EXPECT_EQ (pad_monitor->pending_eos_seqnum, 0u);
  EXPECT_EQ (pad_monitor->pending_newsegment_seqnum, 0u);
  EXPECT_EQ (pad_monitor->min_buf_freq, 0);
  EXPECT_TRUE (pad_monitor->first_buffer);
  // Instead of being cleared, the pending set-caps fields come back as an empty structure named
  // "pending-fields".
  ASSERT_NE (pad_monitor->pending_setcaps_fields, nullptr);
  EXPECT_TRUE (gst_structure_has_name (pad_monitor->pending_setcaps_fields, "pending-fields"));

  gst_object_unref (sink);
  gst_object_unref (monitor);
  gst_object_unref (element);
}

TEST (PadWrappers, CapsQueriesAreRecordedForTheNegotiationExplanation)
{
  // The capsfilter accepts only I420 raw video, so RGB is refused at its sink pad.
  GstElement *pipeline = parse ("videotestsrc ! capsfilter name=cf caps=video/x-raw,format=I420 ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  GstElement *cf = gst_bin_get_by_name (GST_BIN (pipeline), "cf");
  GstPad *sink = gst_element_get_static_pad (cf, "sink");
  auto *pad_monitor = RANVIK_PAD_MONITOR (monitor_of (sink));

  GstCaps *rgb = gst_caps_from_string ("video/x-raw,format=RGB");
  // A refused accept-caps query leaves a copy of the refused caps on the pad monitor. The copy is
  // compared by value, not by pointer.
  EXPECT_FALSE (gst_pad_query_accept_caps (sink, rgb));
  ASSERT_NE (pad_monitor->last_refused_caps, nullptr);
  EXPECT_TRUE (gst_caps_is_equal (pad_monitor->last_refused_caps, rgb));

  // Filtering with RGB against an I420-only filter gives empty caps. The monitor records both the
  // result and the filter used.
  GstCaps *result = gst_pad_query_caps (sink, rgb);
  EXPECT_TRUE (gst_caps_is_empty (result));
  ASSERT_NE (pad_monitor->last_query_res, nullptr);
  EXPECT_TRUE (gst_caps_is_empty (pad_monitor->last_query_res));
  EXPECT_TRUE (gst_caps_is_equal (pad_monitor->last_query_filter, rgb));
  gst_caps_unref (result);

  /* Without filter the empty-caps constant stands for it. */
  result = gst_pad_query_caps (sink, nullptr);
  // With no filter, the recorded filter is the GST_CAPS_NONE pointer itself.
  EXPECT_EQ (pad_monitor->last_query_filter, GST_CAPS_NONE);
  gst_caps_unref (result);

  GstCaps *i420 = gst_caps_from_string ("video/x-raw,format=I420,width=4,height=4,framerate=1/1");
  // Full I420 caps are accepted, and an accepted query clears the last refused caps to nullptr.
  EXPECT_TRUE (gst_pad_query_accept_caps (sink, i420));
  EXPECT_EQ (pad_monitor->last_refused_caps, nullptr);

  gst_caps_unref (i420);
  gst_caps_unref (rgb);
  gst_object_unref (sink);
  gst_object_unref (cf);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Position */

namespace {

/* What @body prints on standard output. */
std::string
capture_stdout (const std::function<void ()> &body)
{
  // Flushing first keeps output already buffered from landing in the capture.
  fflush (stdout);
  FILE *out = tmpfile ();
  // File descriptor 1 is saved and then pointed at a temporary file. This catches output written
  // by any code through descriptor 1, not only through stdout.
  int saved = dup (1);
  dup2 (fileno (out), 1);

  body ();

  // Flushing before restoring sends text still held in stdio buffers to the temporary file.
  fflush (stdout);
  dup2 (saved, 1);
  close (saved);

  std::string text;
  char buf[4096];
  size_t n;
  // The file is read back from the start in 4096-byte chunks. fclose then removes it, because
  // tmpfile files are deleted on close.
  rewind (out);
  while ((n = fread (buf, 1, sizeof buf, out)) > 0)
    text.append (buf, n);
  fclose (out);
  return text;
}

/* A sink that claims to be at 12 s of a 10 s stream. */
#define TEST_TYPE_LIAR_SINK (test_liar_sink_get_type ())
G_DECLARE_FINAL_TYPE (TestLiarSink, test_liar_sink, TEST, LIAR_SINK, GstBaseSink)
struct _TestLiarSink {
  GstBaseSink parent;
};
G_DEFINE_TYPE (TestLiarSink, test_liar_sink, GST_TYPE_BASE_SINK)

gboolean
test_liar_sink_query (GstElement *sink, GstQuery *query)
{
  // Position and duration queries are answered in TIME no matter what format was asked for:
  // position 12 s, duration 10 s. Every other query goes to the base sink.
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_POSITION:
      gst_query_set_position (query, GST_FORMAT_TIME, 12 * GST_SECOND);
      return TRUE;
    case GST_QUERY_DURATION:
      gst_query_set_duration (query, GST_FORMAT_TIME, 10 * GST_SECOND);
      return TRUE;
    default:
      return GST_ELEMENT_CLASS (test_liar_sink_parent_class)->query (sink, query);
  }
}

void
test_liar_sink_class_init (TestLiarSinkClass *klass)
{
  static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink", GST_PAD_SINK,
      GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template (GST_ELEMENT_CLASS (klass), &sink_template);
  gst_element_class_set_static_metadata (GST_ELEMENT_CLASS (klass), "Liar", "Sink",
      "Reports a position past the duration", "ranvik");
  // Replaces the element-level query handler, which is where position and duration queries sent to
  // the element arrive.
  GST_ELEMENT_CLASS (klass)->query = test_liar_sink_query;
}

void
test_liar_sink_init (TestLiarSink *self)
{
  // Sync is turned off so buffers are rendered without waiting on the clock.
  gst_base_sink_set_sync (GST_BASE_SINK (self), FALSE);
}

} // namespace

TEST (Position, PastTheDurationIsReportedOnEveryTick)
{
  GstElement *pipeline = gst_pipeline_new ("liar-pipeline");
  GstElement *src = gst_element_factory_make ("fakesrc", nullptr);
  // A live source with 1000 buffers keeps the pipeline running for the whole 900 ms window.
  g_object_set (src, "is-live", TRUE, "num-buffers", 1000, "sizetype", 2, "sizemax", 16,
      "datarate", 1000, nullptr);
  GstElement *sink = GST_ELEMENT (g_object_new (TEST_TYPE_LIAR_SINK, nullptr));
  gst_bin_add_many (GST_BIN (pipeline), src, sink, nullptr);
  gst_element_link (src, sink);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  const RanvikIssueId id = RANVIK_ISSUE_ID ("query::position-superior-duration");
  // Reports made while the monitor was being created are dropped, so any report found below comes
  // from this run.
  ranvik_reporter_purge_reports (RANVIK_REPORTER (monitor));

  /* The position timer runs on the default main context from PAUSED on. */
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  // A lambda with no captures converts to a GSourceFunc. It quits the loop after 900 ms and
  // removes itself.
  g_timeout_add (900, [] (gpointer l) {
    g_main_loop_quit (static_cast<GMainLoop *> (l));
    return G_SOURCE_REMOVE;
  }, loop);
  // The main loop runs inside the capture, so position lines printed by the monitor's timer end up
  // in printed.
  auto printed = capture_stdout ([loop] { g_main_loop_run (loop); });
  g_main_loop_unref (loop);

  RanvikReport *report = ranvik_reporter_get_report (RANVIK_REPORTER (monitor), id);
  ASSERT_NE (report, nullptr) << printed;
  // Both reported values appear in the message in hour:minute:second.nanosecond form.
  EXPECT_STREQ (report->message,
      "Reported position 0:00:12.000000000 > reported duration 0:00:10.000000000");
  EXPECT_TRUE (ranvik_test::contains (printed,
      "<position: 0:00:12.000000000 duration: 0:00:10.000000000 speed: 1.000000 />"))
      << printed;
  /* One line per 250 ms tick. */
  size_t lines = 0;
  // Each match moves pos on by one so the next find starts past the current line.
  for (size_t pos = 0; (pos = printed.find ("<position: ", pos)) != std::string::npos; pos++)
    lines++;
  EXPECT_GE (lines, 2u) << printed;
  EXPECT_LE (lines, 4u) << printed;

  /* Down to READY the timer stops. */
  gst_element_set_state (pipeline, GST_STATE_NULL);
  // Going down to NULL passes through READY, which stops the timer and sets its source id back to
  // 0.
  EXPECT_EQ (RANVIK_PIPELINE_MONITOR (monitor)->print_pos_srcid, 0u);

  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Media descriptor */

TEST (MediaDescriptor, ReachesEveryPadMonitorNowAndLater)
{
  /* The monitors only hold a reference on the descriptor: any GstObject
   * shows how it travels. */
  GstObject *descriptor = GST_OBJECT (gst_object_ref_sink (gst_bin_new ("descriptor")));
  // The pointer is cast only to the type ranvik_monitor_set_media_descriptor takes.
  auto *as_descriptor = reinterpret_cast<RanvikMediaDescriptor *> (descriptor);

  GstElement *pipeline = parse ("fakesrc ! bin.( name=inner identity name=early ) ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  // Set once on the pipeline monitor, the descriptor is expected to reach every monitor already in
  // the tree.
  ranvik_monitor_set_media_descriptor (monitor, as_descriptor);

  GstElement *inner = gst_bin_get_by_name (GST_BIN (pipeline), "inner");
  GstElement *early = gst_bin_get_by_name (GST_BIN (pipeline), "early");
  GstPad *early_src = gst_element_get_static_pad (early, "src");
  EXPECT_EQ (monitor_of (inner)->media_descriptor, as_descriptor);
  EXPECT_EQ (monitor_of (early_src)->media_descriptor, as_descriptor);

  GstElement *late = gst_element_factory_make ("identity", "late");
  // An element added to an inner bin after the descriptor was set receives it too, on both its own
  // monitor and its pad monitors.
  gst_bin_add (GST_BIN (inner), late);
  GstPad *late_sink = gst_element_get_static_pad (late, "sink");
  EXPECT_EQ (monitor_of (late)->media_descriptor, as_descriptor);
  EXPECT_EQ (monitor_of (late_sink)->media_descriptor, as_descriptor);

  // Clearing on the pipeline monitor clears it on every monitor below.
  ranvik_monitor_set_media_descriptor (monitor, nullptr);
  EXPECT_EQ (monitor_of (late_sink)->media_descriptor, nullptr);
  EXPECT_EQ (monitor_of (early_src)->media_descriptor, nullptr);
  // Only the test's own reference is left, so every monitor that took one has dropped it.
  EXPECT_EQ (G_OBJECT (descriptor)->ref_count, 1u);

  gst_object_unref (late_sink);
  gst_object_unref (early_src);
  gst_object_unref (early);
  gst_object_unref (inner);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
  gst_object_unref (descriptor);
}

/* ------------------------------------------------------------------------
 * Scenario choice */

TEST (Scenario, AnEnvironmentEntryForAnotherPipelineEndsTheList)
{
  /* Any scenario actually created here would stop the process: none of
   * these names exists. The first entry names other pipelines only, which
   * ends the list before the second is tried. */
  g_setenv ("RANVIK_SCENARIO", "ranvik-missing->other-*;ranvik-missing-too", TRUE);
  GstElement *pipeline = parse ("fakesrc ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  // Unset right after creation, so the variable affects only this monitor and no later test.
  g_unsetenv ("RANVIK_SCENARIO");

  // No scenario was created, and without one the pipeline monitor does not handle states.
  RanvikScenario *scenario = ranvik_bin_monitor_get_scenario (RANVIK_BIN_MONITOR (monitor));
  EXPECT_EQ (scenario, nullptr);
  gboolean handles_states = TRUE;
  g_object_get (monitor, "handles-states", &handles_states, nullptr);
  EXPECT_FALSE (handles_states);

  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Weak references: what is watched may go away first, and so may the
 * monitors. */

TEST (WeakReferences, ElementAndPadDestroyedWhileWatched)
{
  GstElement *pipeline = parse ("fakesrc ! tee name=t ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);

  /* A request pad released while watched. */
  GstElement *tee = gst_bin_get_by_name (GST_BIN (pipeline), "t");
  // A request pad made after monitoring receives a pad monitor.
  GstPad *extra = gst_element_request_pad_simple (tee, "src_%u");
  ASSERT_NE (extra, nullptr);
  RanvikMonitor *pad_monitor = monitor_of (extra);
  ASSERT_NE (pad_monitor, nullptr);
  // The extra reference keeps the pad monitor alive once the pad it watches is gone.
  gst_object_ref (pad_monitor);
  // Releasing the request pad and dropping the test's reference finalises the pad. The monitor's
  // target and element lookups then both return nullptr.
  gst_element_release_request_pad (tee, extra);
  gst_object_unref (extra);
  EXPECT_EQ (ranvik_monitor_get_target (pad_monitor), nullptr);
  EXPECT_EQ (ranvik_monitor_get_element (pad_monitor), nullptr);
  gst_object_unref (pad_monitor);

  /* An element removed from its bin and destroyed while watched. */
  RanvikMonitor *tee_monitor = RANVIK_MONITOR (gst_object_ref (monitor_of (tee)));
  // Removing the tee from the bin and dropping the reference from gst_bin_get_by_name finalises
  // the tee.
  gst_bin_remove (GST_BIN (pipeline), tee);
  gst_object_unref (tee);
  EXPECT_EQ (ranvik_monitor_get_target (tee_monitor), nullptr);
  // With the target gone there is no name, so nullptr is expected. g_autofree frees whatever comes
  // back.
  g_autofree gchar *name = ranvik_monitor_get_element_name (tee_monitor);
  EXPECT_EQ (name, nullptr);
  /* Reporting on a monitor whose target is gone is still safe. */
  ranvik_report (RANVIK_REPORTER (tee_monitor), RANVIK_ISSUE_ID ("runtime::warning-on-bus"),
      "target gone");
  gst_object_unref (tee_monitor);

  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

TEST (WeakReferences, PipelineDestroyedBeforeItsMonitor)
{
  // Five buffers let the pipeline reach EOS quickly. It is then set to NULL and its last reference
  // dropped while the monitor still exists.
  GstElement *pipeline = parse ("videotestsrc num-buffers=5 ! identity ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  EXPECT_TRUE (run_to_eos (pipeline));
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);

  // The monitor does not keep the pipeline alive: the target, pipeline and reporter lookups all
  // return nullptr.
  EXPECT_EQ (ranvik_monitor_get_target (monitor), nullptr);
  EXPECT_EQ (ranvik_monitor_get_pipeline (monitor), nullptr);
  EXPECT_EQ (ranvik_reporter_get_pipeline (RANVIK_REPORTER (monitor)), nullptr);
  /* The verbosity setter needs the pipeline for its property watch. */
  g_object_set (monitor, "verbosity", RANVIK_VERBOSITY_ALL, nullptr);
  gst_object_unref (monitor);
}

TEST (WeakReferences, MonitorReleasedWhileThePipelineLivesOn)
{
  GstElement *pipeline = parse ("videotestsrc num-buffers=5 ! identity name=id ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  GstElement *identity = gst_bin_get_by_name (GST_BIN (pipeline), "id");
  GstPad *sink = gst_element_get_static_pad (identity, "sink");
  // ASSERT instead of EXPECT: the checks below only mean something if the pad was wrapped.
  ASSERT_EQ (GST_PAD_CHAINFUNC (sink), ranvik_pad_monitor_chain_func);

  // Releasing the top monitor is expected to free and detach every monitor in the tree and give
  // the pads their own functions back.
  gst_object_unref (monitor);

  EXPECT_EQ (monitor_of (pipeline), nullptr);
  EXPECT_EQ (monitor_of (identity), nullptr);
  EXPECT_EQ (monitor_of (sink), nullptr);
  EXPECT_NE (GST_PAD_CHAINFUNC (sink), ranvik_pad_monitor_chain_func);
  /* Nothing left points at the freed monitors: the pipeline still runs,
   * posts on its bus and changes state. */
  EXPECT_TRUE (run_to_eos (pipeline));
  gst_element_set_state (pipeline, GST_STATE_NULL);

  /* And it can be watched again from scratch. */
  monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  EXPECT_TRUE (RANVIK_IS_PAD_MONITOR (monitor_of (sink)));
  EXPECT_TRUE (run_to_eos (pipeline));
  gst_element_set_state (pipeline, GST_STATE_NULL);

  gst_object_unref (sink);
  gst_object_unref (identity);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

/* ------------------------------------------------------------------------
 * Dynamic pipelines */

namespace {

void
expect_all_watched (GstElement *element, const std::string &path)
{
  // The path grows one "/name" per nesting level, so failure messages say where in the tree a
  // monitor is missing.
  std::string here = path + "/" + GST_OBJECT_NAME (element);
  EXPECT_NE (monitor_of (element), nullptr) << "no monitor on " << here;

  // Each pad and each child is checked. g_value_reset between items lets the same GValue be
  // refilled, and it is unset once the loop ends.
  GstIterator *pads = gst_element_iterate_pads (element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next (pads, &item) == GST_ITERATOR_OK) {
    auto *pad = GST_PAD (g_value_get_object (&item));
    EXPECT_TRUE (RANVIK_IS_PAD_MONITOR (monitor_of (pad)))
        << "no monitor on " << here << ":" << GST_OBJECT_NAME (pad);
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (pads);

  // Bins are walked recursively, so every element at any depth is checked along with its pads.
  if (GST_IS_BIN (element)) {
    GstIterator *children = gst_bin_iterate_elements (GST_BIN (element));
    while (gst_iterator_next (children, &item) == GST_ITERATOR_OK) {
      expect_all_watched (GST_ELEMENT (g_value_get_object (&item)), here);
      g_value_reset (&item);
    }
    g_value_unset (&item);
    gst_iterator_free (children);
  }
}

} // namespace

TEST (DynamicPipelines, EveryElementAndPadCreatedOnTheFlyIsWatched)
{
  // An Ogg file with Theora video and Vorbis audio is made by a separate gst-launch-1.0 process,
  // so playbin has to plug demuxer and decoders on the fly.
  std::string file = ranvik_test::temp_dir () + "/av.ogg";
  auto made = ranvik_test::run_command ({ "gst-launch-1.0", "-q", "videotestsrc",
      "num-buffers=15", "!", "theoraenc", "!", "queue", "!", "oggmux", "name=mux", "!",
      "filesink", "location=" + file, "audiotestsrc", "num-buffers=15", "!", "vorbisenc", "!",
      "queue", "!", "mux." });
  ASSERT_EQ (made.status, 0) << made.err;
  g_autofree gchar *uri = g_filename_to_uri (file.c_str (), nullptr, nullptr);

  GstElement *playbin = gst_element_factory_make ("playbin", nullptr);
  // The floating fakesinks are handed to playbin as its sinks, so no real output is opened.
  g_object_set (playbin, "uri", uri, "video-sink", gst_element_factory_make ("fakesink", nullptr),
      "audio-sink", gst_element_factory_make ("fakesink", nullptr), nullptr);
  gst_object_ref_sink (playbin);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (playbin), runner, nullptr);

  // run_to_eos leaves playbin PLAYING, so every element created on the fly is still in place for
  // the walk below.
  ASSERT_TRUE (run_to_eos (playbin));
  /* Still PLAYING: every element decodebin and playsink made is in place. */
  expect_all_watched (playbin, "");
  GstElement *decoder = nullptr;
  GstIterator *all = gst_bin_iterate_recurse (GST_BIN (playbin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next (all, &item) == GST_ITERATOR_OK) {
    auto *element = GST_ELEMENT (g_value_get_object (&item));
    // Plugged decoders get factory-derived names, so a theoradec instance is found by its name
    // prefix. The matching element is kept with a reference.
    if (g_str_has_prefix (GST_OBJECT_NAME (element), "theoradec"))
      decoder = GST_ELEMENT (gst_object_ref (element));
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (all);
  ASSERT_NE (decoder, nullptr) << "no decoder was plugged";
  // The decoder was plugged after monitoring began, yet its monitor still classifies it as a
  // decoder.
  EXPECT_TRUE (RANVIK_ELEMENT_MONITOR (monitor_of (decoder))->is_decoder);
  gst_object_unref (decoder);

  gst_element_set_state (playbin, GST_STATE_NULL);
  gst_object_unref (monitor);
  gst_object_unref (playbin);
}

TEST (DynamicPipelines, VerbositySetOnThePipelineReachesExistingBins)
{
  // outer is an unnamed-syntax bin holding a bin named inner, so the verbosity has to travel down
  // two levels.
  GstElement *pipeline = parse ("fakesrc ! ( name=outer bin.( name=inner identity ) ) ! fakesink");
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  // gst_util_set_object_arg parses the flags string "new-elements+messages" into both flags
  // combined.
  gst_util_set_object_arg (G_OBJECT (monitor), "verbosity", "new-elements+messages");

  GstElement *inner = gst_bin_get_by_name (GST_BIN (pipeline), "inner");
  ASSERT_NE (inner, nullptr);
  EXPECT_EQ (monitor_of (inner)->verbosity,
      RANVIK_VERBOSITY_NEW_ELEMENTS | RANVIK_VERBOSITY_MESSAGES);

  /* A pad added later to an element already watched gets its monitor. */
  GstElement *tee = gst_element_factory_make ("tee", nullptr);
  // A tee added to inner after verbosity was set gets a monitor carrying the same flags.
  gst_bin_add (GST_BIN (inner), tee);
  EXPECT_EQ (monitor_of (tee)->verbosity, RANVIK_VERBOSITY_NEW_ELEMENTS | RANVIK_VERBOSITY_MESSAGES);
  // A request pad made later on an element already watched still gets a pad monitor. It is
  // released before the pipeline is.
  GstPad *src = gst_element_request_pad_simple (tee, "src_%u");
  EXPECT_TRUE (RANVIK_IS_PAD_MONITOR (monitor_of (src)));
  gst_element_release_request_pad (tee, src);
  gst_object_unref (src);

  gst_object_unref (inner);
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
}

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  // Runs before gst_init and before the environment variable below is set.
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);

  /* The runner made by ranvik_init() reads the variable. */
  g_setenv ("RANVIK_REPORTING_DETAILS", REPORTING_DETAILS, TRUE);
  ranvik_init ();
  // The shared runner is created after ranvik_init and before any element exists. It is the one
  // every test passes to the factory.
  runner = ranvik_runner_new ();
  // Unset once the runner exists, so nothing created later reads it again.
  g_unsetenv ("RANVIK_REPORTING_DETAILS");

  int result = RUN_ALL_TESTS ();
  // The runner is released only after every test has run, because all of them share it.
  gst_object_unref (runner);
  return result;
}
