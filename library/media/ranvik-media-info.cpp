/* ranvik-media-info: inspect a media file, keep what was found in a key
 * file, and tell what changed since.
 *
 * The playback tests run their own playbin to completion and wait on its
 * bus from the calling thread; nothing here needs a main loop.
 */
#include "ranvik-media-info.h"

#include "ranvik-report.h"
#include "ranvik-ptr-private.h"
#include "ranvik-utils-private.h"

#include <gio/gio.h>
#include <gst/pbutils/pbutils.h>

#include <cstring>
#include <algorithm>
#include <vector>

GST_DEBUG_CATEGORY_STATIC (ranvik_media_info_debug);
#define GST_CAT_DEFAULT ranvik_media_info_debug

using ranvik::GRef;

namespace {

// Group names shared by ranvik_media_info_to_string() and ranvik_media_info_load(); a file written
// under other names would load with "uri" missing.
constexpr const char *kFileInfo = "file-info";
constexpr const char *kMediaInfo = "media-info";
constexpr const char *kPlaybackTests = "playback-tests";
// The discoverer gives up on a URI after 60 seconds.
constexpr GstClockTime kDiscoveryTimeout = 60 * GST_SECOND;
// The track-switch test polls the bus with this timeout, and only a timeout advances the active
// pad. With 3 sink pads the test lasts at least 15 seconds.
constexpr GstClockTime kTrackSwitchPeriod = 5 * GST_SECOND;

// g_once_init_enter() registers the category once, even when several threads inspect media at the
// same time.
void
_init_debug ()
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_media_info_debug, "ranvikmediainfo", 0,
        "Ranvik media info");
    g_once_init_leave (&done, 1);
  }
}

/* Sets @err for a value of @key that cannot be used, quoting the start of
 * it. */
void
_invalid_value (GError **err, const gchar *group, const gchar *key, const gchar *value,
    const gchar *why)
{
  // Only the first 64 bytes are quoted, and g_utf8_make_valid() repairs a character cut in half. A
  // 100-byte value shows 64 bytes followed by "...".
  g_autofree gchar *shown = g_utf8_make_valid (value, MIN (strlen (value), gsize (64)));
  g_set_error (err, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
      "Invalid value for key '%s' in group '%s': '%s%s' %s", key, group, shown,
      strlen (value) > 64 ? "..." : "", why);
}

/* An unsigned 64-bit decimal number: digits only, no sign, no exponent.
 * A missing key leaves @out alone and is an error only when @required. */
bool
_read_u64 (GKeyFile *kf, const gchar *group, const gchar *key, bool required, guint64 *out,
    GError **err)
{
  // The lookup error is passed up only for a required key; for an optional one g_autoptr drops it.
  g_autoptr (GError) missing = nullptr;
  g_autofree gchar *value = g_key_file_get_value (kf, group, key, &missing);
  if (!value) {
    if (required)
      g_propagate_error (err, g_steal_pointer (&missing));
    // A missing optional key returns true and leaves @out as the caller set it, so a duration
    // stays GST_CLOCK_TIME_NONE.
    return !required;
  }
  g_strstrip (value);
  // Only ASCII digits pass the scan, so signs, inner spaces and "1.5" fail, and so does a value
  // that is empty after stripping. "18446744073709551616" passes the scan but fails the range
  // check below.
  bool digits = *value != '\0';
  for (const gchar *c = value; *c; c++)
    digits = digits && g_ascii_isdigit (*c);
  guint64 number = 0;
  if (!digits || !g_ascii_string_to_unsigned (value, 10, 0, G_MAXUINT64, &number, nullptr)) {
    _invalid_value (err, group, key, value, "is not an unsigned 64-bit decimal number");
    return false;
  }
  *out = number;
  return true;
}

/* "true" or "false" (or 1 and 0, as GLib writes and reads them); a missing
 * key leaves @out alone. */
bool
_read_boolean (GKeyFile *kf, const gchar *group, const gchar *key, gboolean *out,
    GError **err)
{
  // The raw text is read first so that a missing key can be told apart from a bad value, and so
  // the bad value can be quoted.
  g_autofree gchar *value = g_key_file_get_value (kf, group, key, nullptr);
  if (!value)
    return true;
  g_autoptr (GError) error = nullptr;
  gboolean b = g_key_file_get_boolean (kf, group, key, &error);
  if (error) {
    _invalid_value (err, group, key, value, "is not true or false");
    return false;
  }
  *out = b;
  return true;
}

// Frees a tree built by _stream_info_new() or the single node built by load, depth first. It
// accepts NULL, so g_clear_pointer() can use it.
void
_stream_info_free (RanvikStreamInfo *si)
{
  if (!si)
    return;
  if (si->caps)
    gst_caps_unref (si->caps);
  g_list_free_full (si->children, reinterpret_cast<GDestroyNotify> (_stream_info_free));
  g_free (si);
}

// Mirrors the discoverer's stream info as a tree. Each node owns the caps reference from get_caps,
// which may be NULL. A container node also gets one child per contained stream, in the
// discoverer's order.
RanvikStreamInfo *
_stream_info_new (GstDiscovererStreamInfo *info)
{
  auto *si = g_new0 (RanvikStreamInfo, 1);
  si->caps = gst_discoverer_stream_info_get_caps (info);
  if (GST_IS_DISCOVERER_CONTAINER_INFO (info)) {
    GList *streams = gst_discoverer_container_info_get_streams (
        GST_DISCOVERER_CONTAINER_INFO (info));
    for (GList *l = streams; l; l = l->next)
      si->children = g_list_append (si->children,
          _stream_info_new (static_cast<GstDiscovererStreamInfo *> (l->data)));
    // The list holds its own references to the stream infos; the children keep only their caps, so
    // the list can go.
    gst_discoverer_stream_info_list_free (streams);
  }
  return si;
}

// Takes ownership and turns "" into NULL. The "" that to_string writes for "no error" therefore
// reads back as no error.
gchar *
_nonempty (gchar *text)
{
  if (text && !*text) {
    g_free (text);
    return nullptr;
  }
  return text;
}

/* ---------------------------------------------------------------------- */
/* Playback tests                                                          */

struct Playbin {
  // Owning references, released after the destructor below has stopped the pipeline.
  GRef<GstElement> pipeline;
  GRef<GstBus> bus;

  // Going to NULL first stops the streaming threads, so probes and sinks are idle before the
  // references are dropped.
  ~Playbin ()
  {
    if (pipeline)
      gst_element_set_state (pipeline.get (), GST_STATE_NULL);
  }
};

/* A playbin on @uri with fake sinks; false when an element is missing. */
bool
_make_playbin (Playbin &pb, const gchar *uri, bool sync)
{
  GstElement *playbin = gst_element_factory_make ("playbin", "fc-playbin");
  GstElement *videosink = gst_element_factory_make ("fakesink", "fc-videosink");
  GstElement *audiosink = gst_element_factory_make ("fakesink", "fc-audiosink");
  // The elements are still floating; ref_sink followed by unref frees whichever of them were
  // created.
  if (!playbin || !videosink || !audiosink) {
    for (GstElement *e : { playbin, videosink, audiosink })
      if (e)
        gst_object_unref (gst_object_ref_sink (e));
    return false;
  }
  // Only the track-switch test syncs to the clock, so that playback lasts long enough for several
  // switch periods. The plain playback tests run as fast as the data allows.
  if (sync)
    for (GstElement *sink : { videosink, audiosink })
      g_object_set (sink, "sync", TRUE, nullptr);
  g_object_set (playbin, "uri", uri, "video-sink", videosink, "audio-sink", audiosink, nullptr);
  // ref_sink turns playbin's floating reference into the owned one adopted by GRef.
  pb.pipeline = GRef<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (playbin)));
  pb.bus = GRef<GstBus>::adopt (gst_element_get_bus (playbin));
  return true;
}

// @message must be an ERROR message; its debug text may be absent and is then shown as empty.
gchar *
_error_text (GstMessage *message)
{
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error (message, &error, &debug);
  return g_strdup_printf ("Playback error: %s : %s", error->message, debug ? debug : "");
}

/* Plays @uri to its end, backwards when @reverse; the failure text or
 * nullptr. */
gchar *
_check_playback (const gchar *uri, bool reverse)
{
  // The Playbin destructor stops the pipeline on every return path below.
  Playbin pb;
  if (!_make_playbin (pb, uri, false))
    return g_strdup ("Playbin and/or fakesink not available");
  GstElement *pipeline = pb.pipeline.get ();

  GstStateChangeReturn ret = gst_element_set_state (pipeline, GST_STATE_PAUSED);
  if (ret == GST_STATE_CHANGE_FAILURE)
    return g_strdup ("Failed to change pipeline to paused");
  // ASYNC means preroll is still pending. An EOS or error before ASYNC_DONE counts as a failure.
  if (ret == GST_STATE_CHANGE_ASYNC) {
    g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (pb.bus.get (),
        GST_CLOCK_TIME_NONE, static_cast<GstMessageType> (GST_MESSAGE_ASYNC_DONE
            | GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message || GST_MESSAGE_TYPE (message) != GST_MESSAGE_ASYNC_DONE)
      return g_strdup ("Playback finihshed unexpectedly");
  }

  // The seek is issued after preroll, in PAUSED. With rate -1.0, start 0 and no stop, playback
  // runs from the end back to 0.
  if (reverse && !gst_element_seek (pipeline, -1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
          GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE))
    return g_strdup ("Reverse playback seek failed");

  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return g_strdup ("Failed to set pipeline to playing");

  // There is no timeout here; the call returns only once EOS or an error is posted. Only an error
  // yields text, and EOS means the test passed.
  g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (pb.bus.get (),
      GST_CLOCK_TIME_NONE, static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message && GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    return _error_text (message);
  return nullptr;
}

// Per-sink-pad counts. counter counts buffers entering the pad; back_counter counts selector
// output seen while this pad was active. Only back_counter is checked.
struct BufferCountData {
  gint counter = 0;
  gint back_counter = 0;
  gulong probe_id = 0;
  GstPad *pad = nullptr;
};

// Shared with probes that run on streaming threads. pads is sized before any probe is added and
// never resized, so the pointers handed to the probes stay valid.
struct TrackSwitch {
  GstElement *selector = nullptr;
  std::vector<BufferCountData> pads;
  GMutex lock;
};

GstPadProbeReturn
_count_input (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  auto *data = static_cast<BufferCountData *> (user_data);
  // Atomic, because the probe runs on a streaming thread.
  g_atomic_int_inc (&data->counter);
  return GST_PAD_PROBE_OK;
}

/* A buffer the selector outputs belongs to the sink pad active then. */
GstPadProbeReturn
_count_output (GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  auto *ts = static_cast<TrackSwitch *> (user_data);
  GstPad *active = nullptr;
  // active-pad returns a new reference, released below.
  g_object_get (ts->selector, "active-pad", &active, nullptr);
  if (!active)
    return GST_PAD_PROBE_OK;
  // Matched by pointer against the sink pads collected from the same selector.
  for (BufferCountData &data : ts->pads)
    if (data.pad == active)
      g_atomic_int_inc (&data.back_counter);
  gst_object_unref (active);
  return GST_PAD_PROBE_OK;
}

GstElement *
_find_selector (GstBin *bin)
{
  // Recursive iteration also visits elements inside nested bins.
  g_autoptr (GstIterator) it = gst_bin_iterate_recurse (bin);
  GValue item = G_VALUE_INIT;
  GstElement *found = nullptr;
  bool done = false;
  while (!done && !found) {
    switch (gst_iterator_next (it, &item)) {
      case GST_ITERATOR_OK: {
        auto *element = GST_ELEMENT (g_value_get_object (&item));
        g_autofree gchar *name = gst_element_get_name (element);
        guint n_pads = 0;
        // Chosen by name prefix, and only with at least two sink pads so there is a pad to switch
        // to. The first match wins and is reffed so it outlives the iterator.
        if (g_str_has_prefix (name, "inputselector")) {
          g_object_get (element, "n-pads", &n_pads, nullptr);
          if (n_pads >= 2)
            found = GST_ELEMENT (gst_object_ref (element));
        }
        g_value_reset (&item);
        break;
      }
      // A resync restarts the walk; nothing has been kept yet, so nothing is doubled.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync (it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset (&item);
  return found;
}

/* The sink pads of @selector in iteration order, or false. */
bool
_selector_sink_pads (GstElement *selector, std::vector<GstPad *> &pads)
{
  g_autoptr (GstIterator) it = gst_element_iterate_sink_pads (selector);
  GValue item = G_VALUE_INIT;
  while (true) {
    switch (gst_iterator_next (it, &item)) {
      case GST_ITERATOR_OK:
        // Each stored pad holds its own reference, which the caller must drop even when false is
        // returned.
        pads.push_back (GST_PAD (g_value_dup_object (&item)));
        g_value_reset (&item);
        break;
      // Pads gathered before the change are dropped, so the list comes from one consistent pass.
      case GST_ITERATOR_RESYNC:
        for (GstPad *pad : pads)
          gst_object_unref (pad);
        pads.clear ();
        gst_iterator_resync (it);
        break;
      case GST_ITERATOR_DONE:
        g_value_unset (&item);
        return true;
      default:
        g_value_unset (&item);
        return false;
    }
  }
}

// Plays with synced sinks and moves the selector's active pad to each sink pad in turn, once per
// period, until it is back at the first pad. Failure text is the first bus error, or the first pad
// during whose turn no buffer left the selector. Without a suitable selector there is nothing to
// switch, and the test passes.
gchar *
_check_track_switch (const gchar *uri)
{
  Playbin pb;
  if (!_make_playbin (pb, uri, true))
    return g_strdup ("Playbin and/or fakesink not available");
  GstElement *pipeline = pb.pipeline.get ();

  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return g_strdup ("Failed to set pipeline to playing");
  // Waits for the state change to finish so the selector exists before it is searched for.
  gst_element_get_state (pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);

  auto selector = GRef<GstElement>::adopt (_find_selector (GST_BIN (pipeline)));
  if (!selector)
    return nullptr;

  std::vector<GstPad *> sinkpads;
  if (!_selector_sink_pads (selector.get (), sinkpads)) {
    for (GstPad *pad : sinkpads)
      gst_object_unref (pad);
    return g_strdup ("Failed to iterate through pads");
  }

  TrackSwitch ts;
  ts.selector = selector.get ();
  // The vector is resized before element addresses are taken for the probes, so it never
  // reallocates under them.
  ts.pads.resize (sinkpads.size ());
  for (size_t i = 0; i < sinkpads.size (); i++) {
    ts.pads[i].pad = sinkpads[i];
    ts.pads[i].probe_id = gst_pad_add_probe (sinkpads[i], GST_PAD_PROBE_TYPE_BUFFER,
        _count_input, &ts.pads[i], nullptr);
  }
  // Without a "src" pad there is no output probe, every back_counter stays 0, and the first pad is
  // reported as silent.
  auto srcpad = GRef<GstPad>::adopt (gst_element_get_static_pad (selector.get (), "src"));
  gulong output_probe = srcpad ? gst_pad_add_probe (srcpad.get (), GST_PAD_PROBE_TYPE_BUFFER,
      _count_output, &ts, nullptr) : 0;

  gchar *failure = nullptr;
  GstPad *start = nullptr;
  g_object_get (selector.get (), "active-pad", &start, nullptr);
  if (!start) {
    failure = g_strdup ("Failed to get active-pad from input-selector");
  } else if (std::find (sinkpads.begin (), sinkpads.end (), start) == sinkpads.end ()) {
    failure = g_strdup ("Failed to iterate through pads");
    gst_object_unref (start);
  } else {
    GstPad *current = start;
    while (true) {
      // A message does not advance the cycle; only a quiet period does. Only the first error is
      // kept.
      g_autoptr (GstMessage) message = gst_bus_timed_pop_filtered (pb.bus.get (),
          kTrackSwitchPeriod, static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      if (message) {
        if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR && !failure)
          failure = _error_text (message);
        continue;
      }
      // Finds the current pad and moves to the next, wrapping around. With 3 pads and a start at
      // index 1, the switches go to 2, then 0, then 1, which is the start, and the loop ends.
      size_t i = 0;
      while (i < sinkpads.size () && sinkpads[i] != current)
        i++;
      GstPad *next = sinkpads[(i + 1) % sinkpads.size ()];
      g_object_set (selector.get (), "active-pad", next, nullptr);
      current = next;
      if (current == start)
        break;
    }
    // Only the first silent pad is reported, and none is reported when an error was already
    // recorded.
    for (const BufferCountData &data : ts.pads) {
      if (data.back_counter > 0 || failure)
        continue;
      failure = g_strdup_printf ("No buffer was sent while sink pad %s was active",
          GST_PAD_NAME (data.pad));
    }
    gst_object_unref (start);
  }

  // Probes are removed and pad references dropped before ts goes out of scope, since the probes
  // point into it and the pipeline is still playing.
  if (output_probe)
    gst_pad_remove_probe (srcpad.get (), output_probe);
  for (BufferCountData &data : ts.pads) {
    gst_pad_remove_probe (data.pad, data.probe_id);
    gst_object_unref (data.pad);
  }
  return failure;
}

// Only the top-level caps are saved; child streams are not written.
gchar *
_caps_text (RanvikMediaInfo *mi)
{
  if (!mi->stream_info || !mi->stream_info->caps)
    return nullptr;
  return gst_caps_to_string (mi->stream_info->caps);
}

} // namespace

/**
 * ranvik_media_info_init:
 * @mi: a record to set to "nothing known"
 */
void
ranvik_media_info_init (RanvikMediaInfo *mi)
{
  g_return_if_fail (mi != nullptr);
  // Zeroing, then setting duration to GST_CLOCK_TIME_NONE, makes "unknown" the default that load
  // keeps when file-duration is absent.
  memset (mi, 0, sizeof *mi);
  mi->duration = GST_CLOCK_TIME_NONE;
}

void
ranvik_media_info_clear (RanvikMediaInfo *mi)
{
  g_return_if_fail (mi != nullptr);
  // Frees only the owned pointers; the numeric and boolean fields keep their values.
  g_clear_pointer (&mi->playback_error, g_free);
  g_clear_pointer (&mi->reverse_playback_error, g_free);
  g_clear_pointer (&mi->track_switch_error, g_free);
  g_clear_pointer (&mi->uri, g_free);
  g_clear_pointer (&mi->stream_info, _stream_info_free);
}

void
ranvik_media_info_free (RanvikMediaInfo *mi)
{
  if (!mi)
    return;
  ranvik_media_info_clear (mi);
  g_free (mi);
}

/**
 * ranvik_media_info_to_string:
 * @length: (out) (optional): the length of the text
 *
 * Returns: (transfer full): @mi as key-file text.
 */
gchar *
ranvik_media_info_to_string (RanvikMediaInfo *mi, gsize *length)
{
  g_return_val_if_fail (mi != nullptr, nullptr);

  g_autoptr (GKeyFile) kf = g_key_file_new ();
  // NULL strings are written as "". Load turns the error texts back into NULL, but a "" uri stays
  // "".
  g_key_file_set_string (kf, kFileInfo, "uri", mi->uri ? mi->uri : "");
  g_key_file_set_uint64 (kf, kFileInfo, "file-size", mi->file_size);
  // An unknown duration is written as GST_CLOCK_TIME_NONE's value, the largest guint64, which
  // _read_u64 accepts back.
  g_key_file_set_uint64 (kf, kMediaInfo, "file-duration", mi->duration);
  g_key_file_set_boolean (kf, kMediaInfo, "seekable", mi->seekable);
  g_key_file_set_boolean (kf, kMediaInfo, "is-image", mi->is_image);
  // The key is written only when top-level caps exist. Without it, load leaves stream_info NULL,
  // which compare reports as an error.
  if (g_autofree gchar *caps = _caps_text (mi))
    g_key_file_set_string (kf, kMediaInfo, "caps", caps);
  g_key_file_set_string (kf, kPlaybackTests, "playback-error",
      mi->playback_error ? mi->playback_error : "");
  g_key_file_set_string (kf, kPlaybackTests, "reverse-playback-error",
      mi->reverse_playback_error ? mi->reverse_playback_error : "");
  g_key_file_set_string (kf, kPlaybackTests, "track-switch-error",
      mi->track_switch_error ? mi->track_switch_error : "");
  return g_key_file_to_data (kf, length, nullptr);
}

gboolean
ranvik_media_info_save (RanvikMediaInfo *mi, const gchar *path, GError **err)
{
  g_return_val_if_fail (mi != nullptr, FALSE);
  g_return_val_if_fail (path != nullptr, FALSE);

  gsize length = 0;
  g_autofree gchar *text = ranvik_media_info_to_string (mi, &length);
  return g_file_set_contents (path, text, length, err);
}

/**
 * ranvik_media_info_load:
 * @path: a key file written by ranvik_media_info_save()
 * @err: (out) (optional): why it could not be read
 *
 * Returns: (transfer full) (nullable): the record; %NULL when the file is
 * not a regular file of at most 64 MiB or not a key file. When "uri" or
 * "file-size" is missing, or a key holds a value out of its range (a
 * negative or fractional size or duration, a boolean that is neither true
 * nor false, caps nested deeper than the structure files allow) the record
 * read so far is returned with @err set naming the key.
 */
RanvikMediaInfo *
ranvik_media_info_load (const gchar *path, GError **err)
{
  g_return_val_if_fail (path != nullptr, nullptr);

  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!_ranvik_read_regular_file (path, &contents, &length, err))
    return nullptr;
  g_autoptr (GKeyFile) kf = g_key_file_new ();
  if (!g_key_file_load_from_data (kf, contents, length, G_KEY_FILE_NONE, err))
    return nullptr;

  // The record is returned even after a partial read, so the caller learns whether it is complete
  // from @err, not from the return value.
  auto *mi = g_new (RanvikMediaInfo, 1);
  ranvik_media_info_init (mi);

  // An empty uri is accepted, since to_string writes "" for a NULL one.
  mi->uri = g_key_file_get_string (kf, kFileInfo, "uri", err);
  if (!mi->uri)
    return mi;
  if (!_read_u64 (kf, kFileInfo, "file-size", true, &mi->file_size, err))
    return mi;

  /* A missing duration is an unknown one; a wrong one is refused. */
  if (!_read_u64 (kf, kMediaInfo, "file-duration", false, &mi->duration, err)
      || !_read_boolean (kf, kMediaInfo, "seekable", &mi->seekable, err)
      || !_read_boolean (kf, kMediaInfo, "is-image", &mi->is_image, err))
    return mi;
  if (g_autofree gchar *caps = g_key_file_get_string (kf, kMediaInfo, "caps", nullptr)) {
    /* GStreamer's caps reader recurses once per level of nesting. */
    gint depth = _ranvik_structure_text_nesting_depth (caps);
    // The depth is checked before parsing, so deeply nested text never reaches the recursive caps
    // reader.
    if (depth > RANVIK_MAX_NESTING_DEPTH) {
      g_autofree gchar *why = g_strdup_printf ("nests values %d levels deep (at most %d)",
          depth, RANVIK_MAX_NESTING_DEPTH);
      _invalid_value (err, kMediaInfo, "caps", caps, why);
      return mi;
    }
    mi->stream_info = g_new0 (RanvikStreamInfo, 1);
    // If parsing fails, caps stays NULL while stream_info exists.
    mi->stream_info->caps = gst_caps_from_string (caps);
  }
  mi->playback_error = _nonempty (g_key_file_get_string (kf, kPlaybackTests,
      "playback-error", nullptr));
  mi->reverse_playback_error = _nonempty (g_key_file_get_string (kf, kPlaybackTests,
      "reverse-playback-error", nullptr));
  mi->track_switch_error = _nonempty (g_key_file_get_string (kf, kPlaybackTests,
      "track-switch-error", nullptr));
  return mi;
}

/**
 * ranvik_media_info_inspect_uri:
 * @mi: the record to fill
 * @uri: the media
 * @discover_only: do not run the playback tests
 * @err: (out) (optional): why discovery failed
 *
 * Returns: whether discovery succeeded and every playback test passed.
 */
gboolean
ranvik_media_info_inspect_uri (RanvikMediaInfo *mi, const gchar *uri, gboolean discover_only,
    GError **err)
{
  g_return_val_if_fail (mi != nullptr, FALSE);
  g_return_val_if_fail (uri != nullptr, FALSE);
  _init_debug ();

  // Frees the previous strings and stream tree so the record can be filled again.
  ranvik_media_info_clear (mi);
  mi->uri = g_strdup (uri);
  mi->discover_only = discover_only;

  g_autoptr (GstDiscoverer) discoverer = gst_discoverer_new (kDiscoveryTimeout, err);
  if (!discoverer)
    return FALSE;
  // A result other than OK without a GError returns FALSE with @err left unset.
  GError *error = nullptr;
  g_autoptr (GstDiscovererInfo) info = gst_discoverer_discover_uri (discoverer, uri, &error);
  if (error) {
    g_propagate_error (err, error);
    return FALSE;
  }
  if (!info || gst_discoverer_info_get_result (info) != GST_DISCOVERER_OK)
    return FALSE;

  GList *videos = gst_discoverer_info_get_video_streams (info);
  GList *audios = gst_discoverer_info_get_audio_streams (info);
  // Media counts as an image only when there is exactly one video stream, no audio, and the
  // discoverer flags that stream as an image. Images skip the seekable flag and the playback
  // tests.
  mi->is_image = videos && !videos->next && !audios
      && gst_discoverer_video_info_is_image (GST_DISCOVERER_VIDEO_INFO (videos->data));
  gst_discoverer_stream_info_list_free (videos);
  gst_discoverer_stream_info_list_free (audios);

  g_autoptr (GFile) file = g_file_new_for_uri (uri);
  // Only local files get a size from here.
  if (g_file_is_native (file)) {
    g_autoptr (GFileInfo) finfo = g_file_query_info (file, G_FILE_ATTRIBUTE_STANDARD_SIZE,
        G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    if (finfo)
      mi->file_size = g_file_info_get_size (finfo);
  }

  if (g_autoptr (GstDiscovererStreamInfo) top = gst_discoverer_info_get_stream_info (info))
    mi->stream_info = _stream_info_new (top);
  // The duration is stored before the image early return, so images get it too.
  mi->duration = gst_discoverer_info_get_duration (info);
  if (mi->is_image)
    return TRUE;
  mi->seekable = gst_discoverer_info_get_seekable (info);

  if (discover_only)
    return TRUE;

  // All three tests run even when one fails, so each gets its own result and its own pipeline.
  mi->playback_error = _check_playback (uri, false);
  mi->reverse_playback_error = _check_playback (uri, true);
  mi->track_switch_error = _check_track_switch (uri);
  return !mi->playback_error && !mi->reverse_playback_error && !mi->track_switch_error;
}

/**
 * ranvik_media_info_compare:
 * @expected: what was known of the media
 * @extracted: what was found now
 *
 * Prints every change.
 *
 * Returns: whether nothing changed.
 */
gboolean
ranvik_media_info_compare (RanvikMediaInfo *expected, RanvikMediaInfo *extracted)
{
  g_return_val_if_fail (expected != nullptr, FALSE);
  g_return_val_if_fail (extracted != nullptr, FALSE);

  // Each difference is printed before the result is known; missing stream info or changed caps
  // return at once.
  gboolean same = TRUE;
  if (expected->duration != extracted->duration) {
    ranvik_printf (nullptr, "Duration changed: %" GST_TIME_FORMAT " -> %" GST_TIME_FORMAT "\n",
        GST_TIME_ARGS (expected->duration), GST_TIME_ARGS (extracted->duration));
    same = FALSE;
  }
  if (expected->file_size != extracted->file_size) {
    ranvik_printf (nullptr, "File size changed: %" G_GUINT64_FORMAT " -> %" G_GUINT64_FORMAT "\n",
        expected->file_size, extracted->file_size);
    same = FALSE;
  }
  // Only losing seekability counts as a change; becoming seekable does not.
  if (expected->seekable && !extracted->seekable) {
    ranvik_printf (nullptr, "File isn't seekable anymore\n");
    same = FALSE;
  }

  // Test results are compared only when the new run did the playback tests; a discover-only record
  // has no error texts.
  if (!extracted->discover_only) {
    struct Test {
      const gchar *was, *now, *text;
    };
    const Test tests[] = {
      { expected->playback_error, extracted->playback_error,
          "Playback is now failing with: %s\n" },
      { expected->reverse_playback_error, extracted->reverse_playback_error,
          "Reverse playback is now failing with: %s\n" },
      { expected->track_switch_error, extracted->track_switch_error,
          "Track switching is now failing with: %s\n" },
    };
    for (const Test &t : tests) {
      // Only a new failure counts. A test that failed before, whatever it fails with now, or that
      // now passes, is not reported.
      if (t.was || !t.now)
        continue;
      ranvik_printf (nullptr, t.text, t.now);
      same = FALSE;
    }
  }

  if (!expected->stream_info || !extracted->stream_info) {
    ranvik_printf (nullptr, "Stream infos could not be retrieved, an error occured\n");
    return FALSE;
  }
  GstCaps *was = expected->stream_info->caps, *now = extracted->stream_info->caps;
  // Two NULL caps are equal, and a single NULL is not. Fixed caps on both sides use the fixed-caps
  // equality check.
  bool caps_equal = (!was && !now)
      || (was && now && (gst_caps_is_fixed (was) && gst_caps_is_fixed (now)
                            ? gst_caps_is_equal_fixed (was, now) : gst_caps_is_equal (was, now)));
  if (!caps_equal) {
    g_autofree gchar *was_text = was ? gst_caps_to_string (was) : g_strdup ("");
    g_autofree gchar *now_text = now ? gst_caps_to_string (now) : g_strdup ("");
    ranvik_printf (nullptr, "Media caps changed: '%s' -> '%s'\n", was_text, now_text);
    return FALSE;
  }
  return same;
}
