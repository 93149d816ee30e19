/* ranvik: the actions that look at what actually flows — "check-last-sample"
 * (the checksum or time code of the last sample a sink rendered),
 * "check-current-pad-caps" (the caps set on a pad) and
 * "video-request-key-unit" (a key unit asked of encoders, awaited where it
 * leaves them). */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik-ptr-private.h"

#include <gst/video/video.h>

#include <atomic>
#include <memory>
#include <vector>

// Debug macros below that take no object log to the scenario debug category.
#define GST_CAT_DEFAULT ranvik_scenario_debug

// Shorthand for RANVIK_ISSUE_ID, used by the reports that name their issue directly.
#define ISSUE(id) RANVIK_ISSUE_ID (id)

using ranvik::GRef;
using ranvik::Locker;

/* How often a wait for a sink's first sample looks at it again: base sinks
 * do not notify changes of "last-sample". */
static constexpr guint LAST_SAMPLE_POLL_MS = 10;

/* ---------------------------------------------------------------------- */
/* check-last-sample */

static bool
_read_frame_number (const GstStructure *structure, gint64 *frame)
{
  // Tries the three forms the field can take, in order: a 64-bit unsigned, a plain int, then
  // decimal text. The first form that reads wins.
  guint64 u64;
  gint i;
  if (gst_structure_get_uint64 (structure, "timecode-frame-number", &u64)) {
    *frame = static_cast<gint64> (u64);
    return true;
  }
  if (gst_structure_get_int (structure, "timecode-frame-number", &i)) {
    *frame = i;
    return true;
  }
  /* The parameter is documented as a string. */
  const gchar *text = gst_structure_get_string (structure, "timecode-frame-number");
  guint64 parsed;
  // Text counts only when it is all decimal digits no larger than G_MAXINT64, so the cast below
  // cannot turn negative. For example, "250" gives frame 250, while "-1" and "12a" are refused.
  if (text && g_ascii_string_to_unsigned (text, 10, 0, G_MAXINT64, &parsed, nullptr)) {
    *frame = static_cast<gint64> (parsed);
    return true;
  }
  return false;
}

/* Compares the last sample of @sink with what @action expects. Runs on the
 * scenario's context, or in the thread that notified a new sample. */
static RanvikActionReturn
check_last_sample_internal (RanvikScenario *scenario, RanvikAction *action, GstElement *sink)
{
  // Reading "last-sample" hands back a reference of our own. Adopting it releases the sample on
  // every return path.
  GstSample *last = nullptr;
  g_object_get (sink, "last-sample", &last, nullptr);
  GRef<GstSample> sample = GRef<GstSample>::adopt (last);
  GstBuffer *buffer = sample ? gst_sample_get_buffer (sample.get ()) : nullptr;
  // A sink with no sample and a sample with no buffer both end here.
  if (!buffer)
    return _report_execution_error (scenario, action,
        "Could not \"check-last-sample\" as %" GST_PTR_FORMAT " 'last-sample' property is "
        "NULL. MAKE SURE THE 'enable-last-sample' PROPERTY IS SET TO 'TRUE'!", sink);

  const gchar *checksum = gst_structure_get_string (action->structure, "checksum");
  // A checksum takes precedence: when it is present, the time code fields are never read.
  if (checksum) {
    GstMapInfo map;
    if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
      return _report_execution_error (scenario, action,
          "Last sample buffer could not be mapped, action can't run.");
    // GLib writes the SHA-1 digest as lowercase hex, and the comparison below is exact. The
    // expected text must therefore be lowercase too.
    g_autofree gchar *sum = g_compute_checksum_for_data (G_CHECKSUM_SHA1, map.data, map.size);
    // Unmapped before comparing, so the mismatch return below leaves no mapping behind.
    gst_buffer_unmap (buffer, &map);
    if (g_strcmp0 (sum, checksum) != 0)
      return _report_execution_error (scenario, action,
          "Last buffer checksum '%s' is different than the expected one: '%s'", sum, checksum);
    return RANVIK_EXECUTE_ACTION_OK;
  }

  gint64 expected;
  if (!_read_frame_number (action->structure, &expected))
    return _report_execution_error (scenario, action,
        "The 'checksum' or 'time-code-frame-number' parameters of the `check-last-sample` "
        "action type needs to be specified, none found");

  // Without a checksum, the check needs the time code attached to the buffer.
  GstVideoTimeCodeMeta *meta = gst_buffer_get_video_time_code_meta (buffer);
  if (!meta) {
    // This failure and the frame mismatch below go straight to the scenario's reporter, without
    // the action attached to the report.
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("scenario::execution-error"),
        "Could not \"check-last-sample\" as the buffer doesn't contain a TimeCode meta");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // Frames counted since the daily jam. At 25 fps, a time code of 00:00:02:05 gives 2 * 25 + 5 =
  // 55.
  const gint64 frame = static_cast<gint64> (gst_video_time_code_frames_since_daily_jam (&meta->tc));
  if (frame != expected) {
    ranvik_report (RANVIK_REPORTER (scenario), ISSUE ("scenario::execution-error"),
        "Last buffer frame number '%" G_GINT64_FORMAT "' is different than the expected one: '%"
        G_GINT64_FORMAT "'", frame, expected);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

/* A check waiting for a sink's first sample. The notification handler and
 * the poll source each hold a reference; whichever sees the sample first
 * claims the check. */
struct LastSampleWait {
  // Starts at 1 for the function setting the wait up, which drops it once the handler and the poll
  // source hold theirs.
  std::atomic<gint> ref_count{ 1 };
  // Set by the first of finish or abandon; every later call of either returns at once.
  std::atomic<bool> claimed{ false };
  RanvikAction *action = nullptr;  /* strong */
  GstElement *sink = nullptr;      /* strong */
  /* Guards the two fields below against a claim racing the set-up. */
  GMutex lock;
  // Zero once the handler has been disconnected, so it is never disconnected twice.
  gulong notify_id = 0;
  // Destroyed on finish, but its reference is released only by the last unref.
  GSource *poll = nullptr;         /* strong */
};

static LastSampleWait *
_last_sample_wait_ref (LastSampleWait *wait)
{
  // Atomic because the notification runs in a streaming thread while the poll runs on the
  // scenario's context.
  wait->ref_count.fetch_add (1);
  return wait;
}

static void
_last_sample_wait_unref (gpointer data, GClosure * = nullptr)
{
  auto *wait = static_cast<LastSampleWait *> (data);
  // fetch_sub returns the old value, so only the call that takes the count from 1 to 0 frees the
  // wait.
  if (wait->ref_count.fetch_sub (1) != 1)
    return;
  ranvik_action_unref (wait->action);
  gst_object_unref (wait->sink);
  if (wait->poll)
    g_source_unref (wait->poll);
  g_mutex_clear (&wait->lock);
  delete wait;
}

/* Checks the sample, ends both watches and completes the action, once. */
static void
_last_sample_wait_finish (LastSampleWait *wait)
{
  // exchange returns the old flag. Exactly one caller, from either thread, gets past here.
  if (wait->claimed.exchange (true))
    return;

  // Extra reference: disconnecting the handler and destroying the source below drop theirs, and
  // the wait must survive until the end of this function.
  _last_sample_wait_ref (wait);
  // An owned scenario, or NULL once the scenario is gone. Without one, no check is made, but the
  // action still completes.
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (wait->action);
  if (scenario)
    check_last_sample_internal (scenario, wait->action, wait->sink);
  else
    ranvik_printf (nullptr, "No pipeline anymore, can't check last sample\n");

  // Read under the lock that the set-up holds while connecting. A notification arriving before
  // notify_id and poll are stored waits here until they are.
  gulong notify_id;
  GSource *poll;
  {
    Locker locker (&wait->lock);
    notify_id = std::exchange (wait->notify_id, 0);
    // poll is left set: the stored reference is released by the last unref, not here.
    poll = wait->poll;
  }
  // Disconnecting drops the handler's reference through _last_sample_wait_unref, its destroy
  // notify.
  if (notify_id)
    g_signal_handler_disconnect (wait->sink, notify_id);
  // Destroying the source drops its reference through the source's destroy notify.
  if (poll)
    g_source_destroy (poll);

  if (scenario) {
    // Completion happens while holding the scenario's eos_handling_lock; without a scenario there
    // is no lock to take.
    g_mutex_lock (&scenario->eos_handling_lock);
    ranvik_action_set_done (wait->action);
    g_mutex_unlock (&scenario->eos_handling_lock);
  } else {
    ranvik_action_set_done (wait->action);
  }
  // Drops the reference taken above; this may be the last one.
  _last_sample_wait_unref (wait);
}

/* Runs in the thread that changed the sample. */
static void
sink_last_sample_notify_cb (GstElement *, GParamSpec *, LastSampleWait *wait)
{
  // Any notification tries to claim the check. After the claim, later ones return at once, and
  // finish disconnects the handler.
  _last_sample_wait_finish (wait);
}

/* Ends both watches without completing: the scenario that waited has
 * stopped. */
static void
_last_sample_wait_abandon (LastSampleWait *wait)
{
  // Abandoning never calls ranvik_action_set_done, so the action is left uncompleted.
  if (wait->claimed.exchange (true))
    return;
  gulong notify_id;
  {
    Locker locker (&wait->lock);
    notify_id = std::exchange (wait->notify_id, 0);
  }
  // The poll source is not destroyed here: its caller returns G_SOURCE_REMOVE, which removes it.
  if (notify_id)
    g_signal_handler_disconnect (wait->sink, notify_id);
}

/* Runs on the scenario's context. */
static gboolean
_poll_last_sample (gpointer data)
{
  auto *wait = static_cast<LastSampleWait *> (data);
  g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (wait->action);
  // Checked on every tick, so a scenario that stopped or went away ends the wait on the next tick
  // at most.
  if (!scenario || scenario->priv->has_stopped) {
    _last_sample_wait_abandon (wait);
    return G_SOURCE_REMOVE;
  }

  // Only whether a sample exists matters here. The check itself reads it again inside finish.
  GstSample *sample = nullptr;
  g_object_get (wait->sink, "last-sample", &sample, nullptr);
  if (!sample)
    return G_SOURCE_CONTINUE;
  gst_sample_unref (sample);
  _last_sample_wait_finish (wait);
  return G_SOURCE_REMOVE;
}

static bool
_sink_pad_caps_intersect (GstElement *element, GstCaps *wanted)
{
  // Only the static pad named "sink" is looked at, so an element without one never matches by
  // caps.
  GRef<GstPad> pad = GRef<GstPad>::adopt (gst_element_get_static_pad (element, "sink"));
  GRef<GstCaps> caps = GRef<GstCaps>::adopt (pad ? gst_pad_get_current_caps (pad.get ()) : nullptr);
  if (!caps) {
    GST_DEBUG_OBJECT (element, "No caps set yet, can't check it.");
    return false;
  }
  // Compatibility, not equality. Wanted "video/x-raw" matches current "video/x-raw, format=I420,
  // width=320".
  return gst_caps_can_intersect (caps.get (), wanted);
}

RanvikActionReturn
_execute_check_last_sample (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *sink_name = gst_structure_get_string (action->structure, "sink-name");
  const gchar *factory_name = gst_structure_get_string (action->structure, "sink-factory-name");
  const gchar *caps_text = gst_structure_get_string (action->structure, "sinkpad-caps");

  // An owned pipeline, or NULL after the helper has already reported the failure.
  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  GRef<GstCaps> sinkpad_caps;
  if (caps_text) {
    // Unparsable caps text leaves sinkpad_caps NULL, so no element can match by caps.
    sinkpad_caps = GRef<GstCaps>::adopt (gst_caps_from_string (caps_text));
    if (!sinkpad_caps)
      ranvik_error_structure (action, "Invalid caps in `sinkpad-caps`: '%s'", caps_text);
  }

  GstElement *sink = nullptr;
  // A pipeline that is not a bin is never searched, and ends in the "no sink was found" report.
  if (GST_IS_BIN (pipeline)) {
    ranvik::foreach_item (gst_bin_iterate_recurse (GST_BIN (pipeline)), [&] (gpointer object) {
      auto *element = GST_ELEMENT (object);
      // Only elements exposing "last-sample" are candidates.
      if (!g_object_class_find_property (G_OBJECT_GET_CLASS (element), "last-sample"))
        return;

      GstElementFactory *factory = gst_element_get_factory (element);
      // With no selector given, every candidate matches. Otherwise any one selector that fits is
      // enough.
      bool matches = !sink_name && !factory_name && !caps_text;
      matches = matches || (sink_name && g_strcmp0 (GST_OBJECT_NAME (element), sink_name) == 0);
      matches = matches || (factory_name && factory
          && g_strcmp0 (GST_OBJECT_NAME (factory), factory_name) == 0);
      matches = matches || (sinkpad_caps && _sink_pad_caps_intersect (element, sinkpad_caps.get ()));
      if (!matches)
        return;

      // A match nested inside the element chosen so far replaces it silently. Any other second
      // match is reported, and the later match still replaces the earlier one.
      if (sink && !gst_object_has_as_ancestor (GST_OBJECT (element), GST_OBJECT (sink))) {
        g_autofree gchar *description = gst_structure_to_string (action->structure);
        ranvik_report_action (RANVIK_REPORTER (scenario), action,
            ISSUE ("scenario::execution-error"), "Could not \"check-last-sample\" as several "
            "elements were found from describing string: '%s' (%s and %s match)", description,
            GST_OBJECT_NAME (sink), GST_OBJECT_NAME (element));
      }
      // Refs the new element and unrefs the old, so sink always holds exactly one reference.
      gst_object_replace (reinterpret_cast<GstObject **> (&sink), GST_OBJECT (element));
    }, [&] { gst_clear_object (&sink); });
  }
  // Takes over that one reference for the rest of the function.
  GRef<GstElement> owned_sink = GRef<GstElement>::adopt (sink);

  if (!sink)
    return _report_execution_error (scenario, action,
        "Could not \"check-last-sample\" as no sink was found from description: '%"
        GST_PTR_FORMAT "'", action->structure);

  /* A sink that keeps no last sample would be waited for forever. */
  gboolean enabled = TRUE;
  // A sink without the property is taken to keep its samples.
  if (g_object_class_find_property (G_OBJECT_GET_CLASS (sink), "enable-last-sample"))
    g_object_get (sink, "enable-last-sample", &enabled, nullptr);
  GstSample *sample = nullptr;
  g_object_get (sink, "last-sample", &sample, nullptr);
  // A sample that exists is checked at once. With sample keeping disabled, the check runs at once
  // too and reports the NULL sample, instead of waiting.
  if (sample || !enabled) {
    if (sample)
      gst_sample_unref (sample);
    return check_last_sample_internal (scenario, action, sink);
  }

  /* Nothing rendered yet: the first sample completes the check. */
  GST_DEBUG_OBJECT (scenario, "No sample yet on %" GST_PTR_FORMAT ", waiting for one", sink);
  // From here the action completes later, from whichever of the two watches sees a sample first.
  auto *wait = new LastSampleWait ();
  g_mutex_init (&wait->lock);
  wait->action = ranvik_action_ref (action);
  wait->sink = GST_ELEMENT (gst_object_ref (sink));
  {
    // Held for the whole set-up, so a finish racing it waits until notify_id and poll are both
    // stored.
    Locker locker (&wait->lock);
    // The handler holds its own reference, released by _last_sample_wait_unref when it is
    // disconnected.
    wait->notify_id = g_signal_connect_data (sink, "notify::last-sample",
        G_CALLBACK (sink_last_sample_notify_cb), _last_sample_wait_ref (wait),
        _last_sample_wait_unref, GConnectFlags (0));
    // Polls every LAST_SAMPLE_POLL_MS milliseconds. The lambda adapts _last_sample_wait_unref to
    // the one-argument destroy notify the source expects.
    wait->poll = g_timeout_source_new (LAST_SAMPLE_POLL_MS);
    g_source_set_callback (wait->poll, _poll_last_sample, _last_sample_wait_ref (wait),
        [] (gpointer data) { _last_sample_wait_unref (data); });
    // Attached to the scenario's own context, so _poll_last_sample runs there.
    g_source_attach (wait->poll, scenario->priv->context);
  }
  // Count goes 1, then 2 after the handler, then 3 after the source, and back to 2 here. The wait
  // now lives only through its watches.
  _last_sample_wait_unref (wait);
  // The watches call ranvik_action_set_done later.
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* ---------------------------------------------------------------------- */
/* check-current-pad-caps */

/* Returns: (transfer full) (nullable): `expected-caps` as caps. */
static GstCaps *
_expected_caps (const GstStructure *structure)
{
  // A missing field gives NULL caps, as does a value of any type other than the three below.
  const GValue *value = gst_structure_get_value (structure, "expected-caps");
  if (!value)
    return nullptr;
  // Three accepted forms: a structure is wrapped as one-structure caps, caps are copied, and text
  // is parsed.
  if (GST_VALUE_HOLDS_STRUCTURE (value))
    return gst_caps_new_full (gst_structure_copy (gst_value_get_structure (value)), nullptr);
  if (GST_VALUE_HOLDS_CAPS (value))
    return gst_caps_copy (gst_value_get_caps (value));
  if (G_VALUE_HOLDS_STRING (value))
    return gst_caps_from_string (g_value_get_string (value));
  return nullptr;
}

RanvikActionReturn
_execute_check_pad_caps (RanvikScenario *scenario, RanvikAction *action)
{
  /* The documented name first, then the one older scenarios use. */
  const gchar *mode = gst_structure_get_string (action->structure, "comparison-type");
  if (!mode)
    mode = gst_structure_get_string (action->structure, "comparision-mode");

  g_autoptr (GstElement) pipeline = _action_get_pipeline_or_report (scenario, action);
  if (!pipeline)
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;

  // The first element takes its own reference before the list is freed, so it outlives the list.
  GList *elements = _find_elements_defined_in_action (scenario, action);
  const guint n_elements = g_list_length (elements);
  GRef<GstElement> element = GRef<GstElement>::ref (
      elements ? GST_ELEMENT (elements->data) : nullptr);
  _element_list_free (elements);
  if (n_elements == 0)
    return _report_execution_error (scenario, action,
        "Could not find any element from %" GST_PTR_FORMAT, action->structure);
  if (n_elements > 1)
    return _report_execution_error (scenario, action,
        "More than one element found from %" GST_PTR_FORMAT, action->structure);

  // The pad must be named. A missing name ends in the "(NULL)" report.
  const gchar *pad_name = gst_structure_get_string (action->structure, "pad");
  GRef<GstPad> pad = GRef<GstPad>::adopt (
      pad_name ? gst_element_get_static_pad (element.get (), pad_name) : nullptr);
  if (!pad)
    return _report_execution_error (scenario, action, "Could not find pad %s in %"
        GST_PTR_FORMAT, pad_name ? pad_name : "(NULL)", element.get ());

  // NULL when the pad has no negotiated caps yet.
  GRef<GstCaps> current = GRef<GstCaps>::adopt (gst_pad_get_current_caps (pad.get ()));
  GRef<GstCaps> expected = GRef<GstCaps>::adopt (_expected_caps (action->structure));

  // With no mode given, the comparison is "intersect". NULL expected caps is an error, and NULL
  // current caps counts as a mismatch.
  if (!mode || g_strcmp0 (mode, "intersect") == 0) {
    if (!expected)
      return _report_execution_error (scenario, action,
          "Can't intersect with NULL expected caps");
    if (!current || !gst_caps_can_intersect (expected.get (), current.get ()))
      return _report_execution_error (scenario, action, "Caps can't intesect. Expected: \n - %"
          GST_PTR_FORMAT "\nGot:\n - %" GST_PTR_FORMAT, expected.get (), current.get ());
    return RANVIK_EXECUTE_ACTION_OK;
  }
  // Both sides NULL counts as equal; exactly one NULL is a mismatch.
  if (g_strcmp0 (mode, "equal") == 0) {
    if (!expected && !current)
      return RANVIK_EXECUTE_ACTION_OK;
    if (expected && current && gst_caps_is_equal (expected.get (), current.get ()))
      return RANVIK_EXECUTE_ACTION_OK;
    return _report_execution_error (scenario, action, "Caps do not match. Expected: %"
        GST_PTR_FORMAT " got %" GST_PTR_FORMAT, expected.get (), current.get ());
  }
  // Any other mode text fails.
  return _report_execution_error (scenario, action, "Invalid caps `comparision-type`: '%s'",
      mode);
}

/* ---------------------------------------------------------------------- */
/* video-request-key-unit */

struct KeyUnitRequest;

/* What one encoder's probes know while they wait for its key frame. */
struct EncoderWatch {
  // Not a reference by itself: each probe on this watch holds one on the request.
  KeyUnitRequest *request;
  // Turns buffer PTS into running time. It is seeded by _query_segment and replaced by each
  // SEGMENT event leaving the encoder.
  GstSegment segment;
  // Set once the force-key-unit event has passed one of this encoder's probes. Buffers before that
  // are ignored.
  bool seen_event = false;
  // Delta frames seen after the event; only one is tolerated.
  gint count_bufs = 0;
  // Once set, further probe calls for this encoder do nothing.
  bool finished = false;
};

/* One request to every targeted encoder. Each probe holds a reference; the
 * action completes once every encoder has answered (a key frame, or too
 * many frames without one). */
struct KeyUnitRequest {
  // Starts at 1 for _execute_request_key_unit, which drops it at its end. Each probe adds one,
  // released by _encoder_watch_release.
  std::atomic<gint> ref_count{ 1 };
  RanvikAction *action = nullptr;  /* strong */
  // Running time from which buffers count. If it stays NONE, every buffer after the event counts.
  GstClockTime target = GST_CLOCK_TIME_NONE;
  GMutex lock;
  /* Encoders still waiting, plus one while the action is being executed. */
  guint n_waiting = 1;
  // Once set, every probe passes data through untouched until it is removed.
  bool done = false;
  // Owned by the request. Probes point at these, and each probe holds a request reference, so a
  // watch outlives its probes.
  std::vector<std::unique_ptr<EncoderWatch>> watches;
  struct Probe {
    // Strong, so the probe can be removed after the lock is released.
    GstPad *pad;  /* strong */
    gulong id;
  };
  /* The probes installed, by pad: weak, so that a request never answered
   * does not keep its pads (which keep it) alive. */
  struct InstalledProbe {
    GWeakRef pad;
    gulong id;
    InstalledProbe (GstPad *p, gulong probe_id) : id (probe_id) { g_weak_ref_init (&pad, p); }
    ~InstalledProbe () { g_weak_ref_clear (&pad); }
  };
  // Every probe installed, across all encoders of the request.
  std::vector<std::unique_ptr<InstalledProbe>> probes;
};

static KeyUnitRequest *
_key_unit_request_ref (KeyUnitRequest *request)
{
  // Atomic because probes take and drop references from streaming threads.
  request->ref_count.fetch_add (1);
  return request;
}

static void
_key_unit_request_unref (KeyUnitRequest *request)
{
  // The last unref frees the action reference and the mutex. The vectors are destroyed by delete.
  if (request->ref_count.fetch_sub (1) != 1)
    return;
  ranvik_action_unref (request->action);
  g_mutex_clear (&request->lock);
  delete request;
}

static void
_encoder_watch_release (gpointer data)
{
  // Destroy notify of each probe: its removal releases that probe's request reference.
  _key_unit_request_unref (static_cast<EncoderWatch *> (data)->request);
}

/* Ends the wait of every encoder. Call with the request's lock held; the
 * probes go away with it. */
static std::vector<KeyUnitRequest::Probe>
_key_unit_request_end_locked (KeyUnitRequest *request)
{
  // Set first, so a probe firing before its removal returns at once.
  request->done = true;
  std::vector<KeyUnitRequest::Probe> probes;
  for (auto &probe : request->probes) {
    // Pads already finalised are skipped. Surviving pads get a reference that _remove_probes
    // drops.
    if (auto *pad = static_cast<GstPad *> (g_weak_ref_get (&probe->pad)))
      probes.push_back ({ pad, probe->id });
  }
  return probes;
}

static void
_remove_probes (std::vector<KeyUnitRequest::Probe> &&probes)
{
  for (auto &probe : probes) {
    // Removal runs the probe's destroy notify, releasing a request reference.
    gst_pad_remove_probe (probe.pad, probe.id);
    gst_object_unref (probe.pad);
  }
}

/* One encoder is done. Call with the request's lock held; returns the probes
 * to remove, after the lock, when this was the last encoder. */
static std::vector<KeyUnitRequest::Probe>
_encoder_watch_finish_locked (EncoderWatch *watch)
{
  KeyUnitRequest *request = watch->request;
  watch->finished = true;
  // Only the encoder taking the count to zero completes the action and ends the request.
  if (--request->n_waiting > 0)
    return {};
  std::vector<KeyUnitRequest::Probe> probes = _key_unit_request_end_locked (request);
  ranvik_action_set_done (request->action);
  return probes;
}

/* Runs in the encoder's streaming threads (and in the thread sending the
 * request, for the probe that sees it go out). */
static GstPadProbeReturn
_check_is_key_unit_cb (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  auto *watch = static_cast<EncoderWatch *> (user_data);
  KeyUnitRequest *request = watch->request;
  std::vector<KeyUnitRequest::Probe> to_remove;
  {
    // Serialises probe calls from the encoders' different threads with the executor.
    Locker locker (&request->lock);
    if (request->done || watch->finished)
      return GST_PAD_PROBE_OK;

    // Events always pass. They only mark the request as seen, or update the segment when it leaves
    // through a src pad.
    if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
      GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
      if (gst_video_event_is_force_key_unit (event)) {
        watch->seen_event = true;
      } else if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT
          && GST_PAD_DIRECTION (pad) == GST_PAD_SRC) {
        gst_event_copy_segment (event, &watch->segment);
      }
      return GST_PAD_PROBE_OK;
    }

    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER (info);
    if (!buffer || !watch->seen_event)
      return GST_PAD_PROBE_OK;

    // With target 2 s and a segment starting at 0 with rate 1, PTS 1.96 s is ignored and PTS 2.0 s
    // is considered.
    if (GST_CLOCK_TIME_IS_VALID (request->target)) {
      const GstClockTime running_time = gst_segment_to_running_time (&watch->segment,
          GST_FORMAT_TIME, GST_BUFFER_PTS (buffer));
      if (!GST_CLOCK_TIME_IS_VALID (running_time) || running_time < request->target)
        return GST_PAD_PROBE_OK;
    }

    // A key frame ends the wait successfully, and count_bufs is the latency reported. The sequence
    // delta, key gives latency 1; the sequence delta, delta is reported as a failure on the second
    // delta.
    if (!GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      GST_INFO ("Properly got keyframe after \"force-keyframe\" event with running_time %"
          GST_TIME_FORMAT " (latency %d frame(s))", GST_TIME_ARGS (request->target),
          watch->count_bufs);
      to_remove = _encoder_watch_finish_locked (watch);
    } else if (watch->count_bufs > 0) {
      g_autoptr (RanvikScenario) scenario = ranvik_action_get_scenario (request->action);
      if (scenario)
        ranvik_report_action (RANVIK_REPORTER (scenario), request->action,
            ISSUE ("scenario::execution-error"), "Did not receive a key frame after requested "
            "one, at running_time %" GST_TIME_FORMAT " (with a %i frame tolerance)",
            GST_TIME_ARGS (request->target), 1);
      to_remove = _encoder_watch_finish_locked (watch);
    } else {
      /* One frame already on its way when the request came is tolerated. */
      watch->count_bufs++;
    }
  }
  // Removed only after the lock is released, since other probes of the request take that lock.
  _remove_probes (std::move (to_remove));
  return GST_PAD_PROBE_OK;
}

/* Installs a probe of @watch on @pad, recorded on the request. Call with
 * the request's lock held. */
static void
_add_key_unit_probe (EncoderWatch *watch, GstPad *pad, GstPadProbeType type)
{
  // The probe's own reference on the request, released by _encoder_watch_release.
  KeyUnitRequest *request = _key_unit_request_ref (watch->request);
  gulong id = gst_pad_add_probe (pad, type, _check_is_key_unit_cb, watch,
      _encoder_watch_release);
  // Recorded so the request can remove the probe when it ends.
  request->probes.push_back (std::make_unique<KeyUnitRequest::InstalledProbe> (pad, id));
}

/* The segment that turns the encoder's output times into running times. */
static void
_query_segment (GstPad *srcpad, GstSegment *segment)
{
  // Defaults to an empty TIME segment. It is then overwritten by the query answer when that answer
  // is in TIME, or else by the pad's sticky SEGMENT event if one exists.
  gst_segment_init (segment, GST_FORMAT_TIME);
  GRef<GstQuery> query = GRef<GstQuery>::adopt (gst_query_new_segment (GST_FORMAT_TIME));
  if (gst_pad_query (srcpad, query.get ())) {
    gdouble rate;
    GstFormat format;
    gint64 start, stop;
    gst_query_parse_segment (query.get (), &rate, &format, &start, &stop);
    if (format == GST_FORMAT_TIME) {
      segment->rate = rate;
      // A stop of -1 in the answer becomes GST_CLOCK_TIME_NONE through this cast.
      segment->start = static_cast<guint64> (start);
      segment->stop = static_cast<guint64> (stop);
      return;
    }
  }
  GRef<GstEvent> sticky = GRef<GstEvent>::adopt (
      gst_pad_get_sticky_event (srcpad, GST_EVENT_SEGMENT, 0));
  if (sticky)
    gst_event_copy_segment (sticky.get (), segment);
}

/* Sends the request to one encoder, watching it first. Call with the
 * request's lock held. */
static RanvikActionReturn
_request_key_unit_from (RanvikScenario *scenario, RanvikAction *action,
    KeyUnitRequest *request, GstElement *encoder, const gchar *direction, gboolean all_headers,
    guint count, const gchar *pad_name, const gchar *srcpad_name)
{
  // The src pad is needed in either direction, since buffers are watched there.
  GRef<GstPad> srcpad = GRef<GstPad>::adopt (gst_element_get_static_pad (encoder, srcpad_name));
  if (!srcpad)
    return _report_execution_error (scenario, action, "Could not find pad %s", srcpad_name);

  // The watch stays in the vector even when a later step fails, and is freed with the request.
  request->watches.push_back (std::make_unique<EncoderWatch> ());
  EncoderWatch *watch = request->watches.back ().get ();
  watch->request = request;

  GRef<GstPad> target;
  GstEvent *event = nullptr;
  // Upstream: the event enters the encoder from its src pad. The upstream-event probe there sees
  // it leave.
  if (g_strcmp0 (direction, "upstream") == 0) {
    event = gst_video_event_new_upstream_force_key_unit (request->target, all_headers, count);
    target = srcpad;
    _add_key_unit_probe (watch, srcpad.get (), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM);
    GST_DEBUG_OBJECT (scenario, "Sending RequestKeyUnit event");
  } else if (g_strcmp0 (direction, "downstream") == 0) {
    GstClockTime timestamp = GST_CLOCK_TIME_NONE, stream_time = GST_CLOCK_TIME_NONE;
    ranvik_action_get_clocktime (scenario, action, "timestamp", &timestamp);
    ranvik_action_get_clocktime (scenario, action, "stream-time", &stream_time);
    target = GRef<GstPad>::adopt (gst_element_get_static_pad (encoder, pad_name));
    if (!target)
      return _report_execution_error (scenario, action, "Could not find pad %s", pad_name);
    event = gst_video_event_new_downstream_force_key_unit (timestamp, stream_time,
        request->target, all_headers, count);
    _add_key_unit_probe (watch, target.get (), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  } else {
    return _report_execution_error (scenario, action,
        "request keyunit direction %s invalid (should be in [downstrean, upstream]", direction);
  }

  ranvik_printf (nullptr, "Sending a \"force key unit\" event %s\n", direction);
  // The segment is seeded before the buffer probe exists, so no buffer sees an uninitialised
  // segment.
  _query_segment (srcpad.get (), &watch->segment);
  // This probe sees the buffers leaving the encoder. It also sees SEGMENT events and, for the
  // downstream direction, the force-key-unit event passing through.
  _add_key_unit_probe (watch, srcpad.get (),
      static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM));
  // The encoder counts as waiting only once its probes are installed.
  request->n_waiting++;

  /* The probes take the request's lock: the event must travel without it. */
  g_mutex_unlock (&request->lock);
  // Sending can run the probes in this thread, which take the lock. The lock is retaken before any
  // return because the caller's Locker still owns it.
  const gboolean sent = gst_pad_send_event (target.get (), event);
  g_mutex_lock (&request->lock);
  if (!sent)
    return _report_execution_error (scenario, action, "Could not send \"force key unit\" event %s",
        direction);
  return RANVIK_EXECUTE_ACTION_OK;
}

RanvikActionReturn
_execute_request_key_unit (RanvikScenario *scenario, RanvikAction *action)
{
  // A missing direction ends in the "direction invalid" report.
  const gchar *direction = gst_structure_get_string (action->structure, "direction");

  GList *encoders = nullptr;
  // Either one named element, or every element matching a class or factory name.
  if (gst_structure_has_field (action->structure, "target-element-name")) {
    GstElement *target = _get_target_element (scenario, action);
    if (!target)
      return RANVIK_EXECUTE_ACTION_ERROR;
    encoders = g_list_prepend (nullptr, target);
  } else {
    // Without either selector, the class "Video/Encoder" is written into the action's structure
    // and searched for.
    if (!gst_structure_has_field (action->structure, "target-element-klass")
        && !gst_structure_has_field (action->structure, "target-element-factory-name"))
      gst_structure_set (action->structure, "target-element-klass", G_TYPE_STRING,
          "Video/Encoder", nullptr);
    encoders = _get_target_elements_by_klass_or_factory_name (scenario, action);
    if (!encoders)
      return _report_execution_error (scenario, action,
          "Could not find any element from action: %" GST_PTR_FORMAT, action->structure);
  }

  auto *request = new KeyUnitRequest ();
  g_mutex_init (&request->lock);
  request->action = ranvik_action_ref (action);
  // Left NONE when "running-time" is absent.
  ranvik_action_get_clocktime (scenario, action, "running-time", &request->target);

  gboolean all_headers = FALSE;
  gst_structure_get_boolean (action->structure, "all-headers", &all_headers);
  guint count = 0;
  gint signed_count;
  // "count" is read as an unsigned int first, else as an int; it stays 0 when absent.
  if (!gst_structure_get_uint (action->structure, "count", &count)
      && gst_structure_get_int (action->structure, "count", &signed_count))
    count = static_cast<guint> (signed_count);
  const gchar *pad_name = gst_structure_get_string (action->structure, "pad");
  const gchar *srcpad_name = gst_structure_get_string (action->structure, "srcpad");

  RanvikActionReturn result = RANVIK_EXECUTE_ACTION_OK;
  std::vector<KeyUnitRequest::Probe> to_remove;
  {
    Locker locker (&request->lock);
    // Stops at the first encoder that fails.
    for (GList *l = encoders; l && result == RANVIK_EXECUTE_ACTION_OK; l = l->next)
      result = _request_key_unit_from (scenario, action, request, GST_ELEMENT (l->data),
          direction, all_headers, count, pad_name ? pad_name : "sink",
          srcpad_name ? srcpad_name : "src");

    // Ending the request sets done, so probes of the encoders already asked never complete the
    // action.
    if (result != RANVIK_EXECUTE_ACTION_OK) {
      /* The encoders asked so far must not complete an action that failed. */
      to_remove = _key_unit_request_end_locked (request);
    } else if (--request->n_waiting == 0) {
      /* Every encoder answered while the requests went out. */
      to_remove = _key_unit_request_end_locked (request);
    } else {
      // The last encoder to answer calls ranvik_action_set_done.
      result = RANVIK_EXECUTE_ACTION_ASYNC;
    }
  }
  _remove_probes (std::move (to_remove));
  _element_list_free (encoders);
  // Drops the executor's reference; the probes still installed keep the request alive.
  _key_unit_request_unref (request);
  return result;
}
