/* ranvik-1.0: runs a GStreamer launch pipeline with monitors attached and
 * turns what they find into an exit status.
 *
 * All checking lives in libranvik-1.0. This program only builds the
 * pipeline, hands it to the monitors, drives the main loop and tears
 * everything down in an order that lets the final report see every issue. */
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <csignal>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gst/gst.h>

#include "ranvik.h"
#include "media-requirements.h"

#include <string>
#include <vector>
#include "tool-common.h"

// Shared with bus_callback and _handle_buffering, which change the state of the pipeline built in
// real_main.
static GstElement *pipeline = nullptr;
// Stored globally so that the signal callbacks can quit it.
static GMainLoop *mainloop = nullptr;
// Set to -1 when PLAYING fails and to 128 + N on signal N. While it stays 0, the runner's exit
// code replaces it.
static int ret = 0;
// Set before a test file's inner real_main runs, so that a test file counts as asking for a
// scenario even without RANVIK_SCENARIO.
static gboolean is_testfile = FALSE;
// True while this program holds the pipeline PAUSED for buffering; it keeps a pause and a resume
// from being repeated.
static gboolean buffering = FALSE;

// Allocated on real_main's stack. It stays valid because the bus watch is removed before real_main
// returns.
typedef struct {
  GMainLoop *mainloop;
  RanvikMonitor *monitor;
} BusCallbackData;

// Issue reported by the set-subtitle action when it cannot run.
static const gchar *const ISSUE_EXECUTION_ERROR = "scenario::execution-error";

/* The end of the stream ends the run only when a scenario decides it. A
 * scenario that was asked for but never attached (an empty name, a pipeline
 * pattern that matches nothing) decides nothing: without this the run would
 * wait for it for ever. */
static void
_quit_unless_scenario_runs (BusCallbackData *data)
{
  // Only a bin monitor carries a scenario. Any other monitor counts as having none.
  const gboolean has_scenario = RANVIK_IS_BIN_MONITOR (data->monitor)
      && RANVIK_BIN_MONITOR (data->monitor)->scenario;
  // Quits when no scenario was asked for, or when one was asked for but none is attached.
  // Otherwise the attached scenario decides when the run ends.
  if ((!g_getenv ("RANVIK_SCENARIO") && !is_testfile) || !has_scenario)
    g_main_loop_quit (data->mainloop);
}

/* Playback elements whose "uri" names the medium the pipeline plays. */
static const gchar *const uri_element_factories[] = {
  "playbin", "playbin3", "uridecodebin", "uridecodebin3",
};

/* Why the medium does not meet what the scenario's description asks for
 * (`min-media-duration`, `min-*-track`, `seek`, `reverse-playback`), or ""
 * when it does, when nothing is asked, or when the medium cannot be known:
 * only URIs of playback elements are discovered. */
static std::string
_unmet_scenario_requirements (RanvikMonitor *monitor, GstElement *pipeline)
{
  namespace mr = media_requirements;
  // With no scenario, nothing can be required of the medium.
  RanvikScenario *scenario = RANVIK_IS_BIN_MONITOR (monitor)
      ? RANVIK_BIN_MONITOR (monitor)->scenario : nullptr;
  if (!scenario)
    return "";
  const mr::Requirements requirements = mr::from_structure (scenario->description);
  // Discovery is costly, so it is skipped when the description asks for nothing.
  if (!requirements.any ())
    return "";

  // Sums what all the playback elements play: tracks add up, the longest duration is kept, and
  // seekability must hold for every medium.
  mr::Medium total;
  // The number of media actually discovered. With none, nothing is known and there is no skip.
  int media = 0;
  // The error of the first failed discovery. Once set, the remaining elements are not discovered.
  std::string problem;
  // The recursive iterator yields only the children, so the pipeline itself is added first, with
  // its own reference.
  GstIterator *it = gst_bin_iterate_recurse (GST_BIN (pipeline));
  std::vector<GstElement *> elements = { GST_ELEMENT (gst_object_ref (pipeline)) };
  GValue item = G_VALUE_INIT;
  for (GstIteratorResult r; (r = gst_iterator_next (it, &item)) != GST_ITERATOR_DONE;) {
    if (r == GST_ITERATOR_OK) {
      // The vector holds its own reference to each element; resetting the GValue then drops the
      // iterator's.
      elements.push_back (GST_ELEMENT (g_value_dup_object (&item)));
      g_value_reset (&item);
    } else if (r == GST_ITERATOR_RESYNC) {
      for (size_t i = 1; i < elements.size (); i++)
        gst_object_unref (elements[i]);
      elements.resize (1);
      gst_iterator_resync (it);
    } else {
      // On an iterator error, the elements gathered so far are used as they are.
      break;
    }
  }
  g_value_unset (&item);
  gst_iterator_free (it);

  for (GstElement *element : elements) {
    GstElementFactory *factory = gst_element_get_factory (element);
    bool plays_uri = false;
    for (const gchar *name : uri_element_factories)
      plays_uri |= factory && g_strcmp0 (GST_OBJECT_NAME (factory), name) == 0;
    if (!plays_uri || !problem.empty ())
      continue;
    g_autofree gchar *uri = nullptr, *suburi = nullptr;
    g_object_get (element, "uri", &uri, nullptr);
    // Only some of these factories have "suburi", and reading a property that does not exist would
    // fail.
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (element), "suburi"))
      g_object_get (element, "suburi", &suburi, nullptr);
    // An element whose URI is not set yet adds nothing and is not an error.
    if (!uri || !*uri)
      continue;
    mr::Medium medium;
    // Each medium gets at most 20 s. A failure fills problem, which skips every later element.
    if (!mr::discover (uri, 20 * GST_SECOND, medium, problem))
      continue;
    media++;
    for (int t = 0; t < mr::N_TRACK_TYPES; t++)
      total.tracks[t] += medium.tracks[t];
    // An external subtitle URI adds one text track to what discovery found.
    if (suburi && *suburi)
      total.tracks[mr::TEXT]++;
    if (GST_CLOCK_TIME_IS_VALID (medium.duration)
        && (!GST_CLOCK_TIME_IS_VALID (total.duration) || medium.duration > total.duration))
      total.duration = medium.duration;
    // An unknown seekability counts as seekable; one non-seekable medium makes the total
    // non-seekable. With two media, true and false give false.
    total.seekable = total.seekable.value_or (true) && medium.seekable.value_or (true);
  }
  for (GstElement *element : elements)
    gst_object_unref (element);

  // A failed discovery never skips the test: it is reported, and the run goes on as if nothing
  // were required.
  if (!problem.empty ()) {
    ranvik_printf (nullptr, "**-> Cannot tell whether the medium has what the scenario needs: "
        "%s**\n", problem.c_str ());
    return "";
  }
  // Track counts are compared only when at least one medium was discovered.
  total.known = media > 0;
  return media > 0 ? mr::unmet (requirements, total) : "";
}

/* SIGINT, SIGTERM and SIGHUP end the run cleanly: the main loop stops, the
 * pipeline is torn down and the final report printed. Each handler goes
 * once it ran, so a second signal kills at once (GLib puts the default
 * disposition back when a signal has no source left). */
static const int stop_signals[] = { SIGINT, SIGTERM, SIGHUP };
// One GLib source id for each entry of stop_signals; 0 means no source is installed for that
// signal.
static guint stop_signal_sources[G_N_ELEMENTS (stop_signals)];
// The signal that stopped the run, or 0. real_main turns it into the exit status 128 + N.
static int interrupted_by = 0;

static void
_remove_stop_signal_sources (void)
{
  // Sets each id to 0 so that a second call removes nothing twice.
  for (guint &id : stop_signal_sources) {
    if (id)
      g_source_remove (id);
    id = 0;
  }
}

static gboolean
_stop_signal_cb (gpointer data)
{
  interrupted_by = GPOINTER_TO_INT (data);
  ranvik_printf (nullptr, "\n**-> Interrupted by signal %d (%s): stopping the run**\n",
      interrupted_by, g_strsignal (interrupted_by));
  // This signal's own source is removed by returning G_SOURCE_REMOVE, so its id is cleared before
  // the others are removed.
  for (guint i = 0; i < G_N_ELEMENTS (stop_signals); i++) {
    if (stop_signals[i] == interrupted_by)
      stop_signal_sources[i] = 0;
  }
  _remove_stop_signal_sources ();
  // Returning from g_main_loop_run lets real_main tear down the pipeline and print the final
  // report.
  g_main_loop_quit (mainloop);
  return G_SOURCE_REMOVE;
}

static void
_add_stop_signal_sources (void)
{
  // Must be called after mainloop exists, because the callback quits it.
  for (guint i = 0; i < G_N_ELEMENTS (stop_signals); i++)
    stop_signal_sources[i] = g_unix_signal_add (stop_signals[i], _stop_signal_cb,
        GINT_TO_POINTER (stop_signals[i]));
}

/* A closed standard output (`ranvik-1.0 ... | head`) must not kill the run
 * before its verdict: writes then fail and are reported once by the
 * printer. A handler that does nothing, rather than ignoring the signal,
 * because an ignored SIGPIPE would be inherited by the commands the
 * scenario runs. */
static void
_ignore_sigpipe (int)
{
}

static void
_handle_buffering (GstMessage *message, BusCallbackData *data)
{
  gboolean handles_states = FALSE;
  GstState target_state = GST_STATE_PLAYING;

  // With a scenario that handles states, the state to resume to is the scenario's target, not
  // always PLAYING.
  g_object_get (data->monitor, "handles-states", &handles_states, nullptr);
  if (handles_states && RANVIK_IS_BIN_MONITOR (data->monitor)) {
    RanvikScenario *scenario = RANVIK_BIN_MONITOR (data->monitor)->scenario;
    if (scenario)
      target_state = ranvik_scenario_get_target_state (scenario);
  }

  // Starts a new output line when buffering is not already in progress.
  if (!buffering)
    ranvik_printf (nullptr, "\n");

  gint percent;
  GstBufferingMode mode;
  gst_message_parse_buffering (message, &percent);
  gst_message_parse_buffering_stats (message, &mode, nullptr, nullptr, nullptr);

  /* Live sources do not stop for buffering. */
  if (mode == GST_BUFFERING_LIVE)
    return;

  // Below 100% the pipeline is paused only once. At 100% it resumes only if the target is PLAYING,
  // so a scenario that wants PAUSED stays paused.
  if (percent < 100) {
    if (!buffering) {
      gst_element_set_state (pipeline, GST_STATE_PAUSED);
      buffering = TRUE;
    }
  } else if (buffering) {
    buffering = FALSE;
    if (target_state == GST_STATE_PLAYING)
      gst_element_set_state (pipeline, GST_STATE_PLAYING);
  }
}

/* Runs on the main loop (signal watch of the pipeline's bus). */
static gboolean
bus_callback (GstBus *bus, GstMessage *message, gpointer user_data)
{
  auto *data = static_cast<BusCallbackData *> (user_data);

  switch (GST_MESSAGE_TYPE (message)) {
    case GST_MESSAGE_EOS:
      // End of stream or an error quits unless a scenario was asked for and is attached; that
      // scenario then ends the run itself.
      _quit_unless_scenario_runs (data);
      break;
    case GST_MESSAGE_ERROR:
      /* The pipeline monitor reports the error itself. */
      GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS (GST_BIN (pipeline),
          GST_DEBUG_GRAPH_SHOW_ALL, "ranvik.error");
      _quit_unless_scenario_runs (data);
      break;
    case GST_MESSAGE_WARNING: {
      // Uses the element's full path, such as "/GstPipeline:pipeline0/GstFakeSink:fakesink0", or
      // "(NULL)" when the message has no source.
      g_autofree gchar *name = GST_MESSAGE_SRC (message)
          ? gst_object_get_path_string (GST_MESSAGE_SRC (message))
          : g_strdup ("(NULL)");
      g_autoptr (GError) gerror = nullptr;
      g_autofree gchar *debug = nullptr;

      GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS (GST_BIN (pipeline),
          GST_DEBUG_GRAPH_SHOW_ALL, "ranvik.warning");
      gst_message_parse_warning (message, &gerror, &debug);
      ranvik_printf (nullptr, "WARNING: from element %s: %s\n", name,
          gerror ? gerror->message : "(no message)");
      if (debug)
        ranvik_printf (nullptr, "Additional debug info:\n%s\n", debug);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Only the pipeline's own transitions are logged and dumped, not those of every child.
      if (GST_MESSAGE_SRC (message) != GST_OBJECT (pipeline))
        break;

      GstState oldstate, newstate, pending;
      gst_message_parse_state_changed (message, &oldstate, &newstate, &pending);
      GST_DEBUG ("State changed (old: %s, new: %s, pending: %s)",
          gst_element_state_get_name (oldstate), gst_element_state_get_name (newstate),
          gst_element_state_get_name (pending));

      // Gives dump names such as "ranvik.PAUSED_PLAYING", so each transition gets its own graph
      // file.
      g_autofree gchar *states = g_strdup_printf ("%s_%s",
          gst_element_state_get_name (oldstate), gst_element_state_get_name (newstate));
      g_autofree gchar *dump_name = g_strconcat ("ranvik.", states, nullptr);
      GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS (GST_BIN (pipeline),
          GST_DEBUG_GRAPH_SHOW_ALL, dump_name);
      break;
    }
    case GST_MESSAGE_BUFFERING:
      _handle_buffering (message, data);
      break;
    case GST_MESSAGE_LATENCY:
      // Recomputes latency when an element asks for it, so that sinks keep in sync after latency
      // changes.
      gst_bin_recalculate_latency (GST_BIN (pipeline));
      break;
    case GST_MESSAGE_REQUEST_STATE: {
      GstState state;

      gst_message_parse_request_state (message, &state);
      // Only a scenario's request to go to NULL ends the run; other state requests are ignored
      // here.
      if (RANVIK_IS_SCENARIO (GST_MESSAGE_SRC (message)) && state == GST_STATE_NULL) {
        ranvik_printf (GST_MESSAGE_SRC (message),
            "State change request NULL, quitting mainloop\n");
        g_main_loop_quit (data->mainloop);
      }
      break;
    }
    default:
      break;
  }

  return TRUE;
}

/* Execute function of "set-subtitle"; runs on the scenario's main context. */
static RanvikActionReturn
_execute_set_subtitles (RanvikScenario *scenario, RanvikAction *action)
{
  // Returns a reference, so every return path after this releases it.
  GstElement *scenario_pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!scenario_pipeline) {
    ranvik_report (RANVIK_REPORTER (scenario), RANVIK_ISSUE_ID (ISSUE_EXECUTION_ERROR),
        "Can't execute a '%s' action after the pipeline has been destroyed.",
        action->type);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  // Required. Without it the action fails, and the runner reports the failure (ACTION_ERROR rather
  // than ERROR_REPORTED).
  const gchar *subtitle_file = gst_structure_get_string (action->structure, "subtitle-file");
  if (!subtitle_file) {
    ranvik_report (RANVIK_REPORTER (scenario), RANVIK_ISSUE_ID (ISSUE_EXECUTION_ERROR),
        "No 'subtitle-file' specified in 'set-subtile'");
    gst_object_unref (scenario_pipeline);
    return RANVIK_EXECUTE_ACTION_ERROR;
  }
  // Optional folder, relative to the media's folder.
  const gchar *subtitle_dir = gst_structure_get_string (action->structure, "subtitle-dir");

  /* The subtitle file is named relative to the media in use, so the pipeline
   * must be a playbin that knows its current URI. */
  g_autofree gchar *current_uri = nullptr;
  // Only playbin-like elements have "current-uri"; any other pipeline leaves the URI null and
  // fails below.
  if (g_object_class_find_property (G_OBJECT_GET_CLASS (scenario_pipeline), "current-uri"))
    g_object_get (scenario_pipeline, "current-uri", &current_uri, nullptr);
  g_autoptr (GFile) media = current_uri ? g_file_new_for_uri (current_uri) : nullptr;
  g_autoptr (GFile) folder = media ? g_file_get_parent (media) : nullptr;
  if (!folder) {
    ranvik_report (RANVIK_REPORTER (scenario), RANVIK_ISSUE_ID (ISSUE_EXECUTION_ERROR),
        "Can't set a subtitle file: %" GST_PTR_FORMAT " has no current URI inside a folder",
        scenario_pipeline);
    gst_object_unref (scenario_pipeline);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  g_autofree gchar *media_name = g_file_get_basename (media);
  g_autofree gchar *subtitle_name = g_strconcat (subtitle_dir ? subtitle_dir : "",
      subtitle_dir ? G_DIR_SEPARATOR_S : "", media_name, subtitle_file, nullptr);
  g_autoptr (GFile) subtitle = g_file_resolve_relative_path (folder, subtitle_name);
  g_autofree gchar *subtitle_uri = g_file_get_uri (subtitle);

  ranvik_printf (action, "Setting subtitle file to: %s", subtitle_uri);
  g_object_set (scenario_pipeline, "suburi", subtitle_uri, nullptr);
  gst_object_unref (scenario_pipeline);

  return RANVIK_EXECUTE_ACTION_OK;
}

static void
_register_set_subtitle (void)
{
  // Static, so the table outlives this call. It ends with an empty entry.
  static RanvikActionParameter params[] = {
    {
      .name = "subtitle-file",
      .description = "Sets a subtitles file on a playbin pipeline",
      .mandatory = TRUE,
      .types = "string (A URI)",
      .possible_variables = nullptr,
      .def = nullptr,
      .free = nullptr,
      ._ranvik_reserved = {},
    },
    {},
  };

  // Registered only by real_main, when a pipeline word starts with "playbin" or when action types
  // are inspected.
  ranvik_register_action_type ("set-subtitle", "ranvik-launcher",
      _execute_set_subtitles, params,
      "Action to set a subtitle file to use on a playbin pipeline.\n"
      "The subtitles file that will be used should be specified\n"
      "relative to the playbin URI in use thanks to the subtitle-file\n"
      "action property. You can also specify a folder with subtitle-dir\n"
      "For example if playbin.uri='file://some/uri.mov'\n"
      "and action looks like:\n\n"
      "```\n"
      "set-subtitle, subtitle-file=en.srt\n"
      "```\n\n"
      "the subtitle URI will be set to 'file:///some/uri.mov.en.srt'\n",
      RANVIK_ACTION_TYPE_NONE);
}

/* A test file whose `meta` has `command` tests an application rather than
 * a launch line: the command replaces this process, with the "ranvik"
 * tracer watching it and reading the same test file. So the report
 * server, the log and the exit status are still this run's: the tracer
 * makes the process end with 18 on a critical issue and with -1 when no
 * pipeline was monitored. Returns only when the command cannot be run. */
static int
_exec_command_test (const gchar *testfile, GstStructure *meta, gboolean use_fakesinks)
{
  // A test file names either a ranvik-1.0 command line ("args") or an application ("command");
  // finding both is reported as an error.
  if (gst_structure_has_field (meta, "args"))
    ranvik_error_structure (meta, "A test file has 'args' (a ranvik-1.0 command line) or "
        "'command' (an application to watch), not both");
  // The first word must be a non-empty program name; an empty list or an empty first word is
  // reported.
  g_auto (GStrv) command = ranvik_utils_get_strv (meta, "command");
  if (!command || !command[0] || !*command[0])
    ranvik_error_structure (meta, "'command' must list a program and its arguments, e.g. "
        "command={gst-play-1.0, --no-interactive, $(test_dir)/media.mkv}");

  // Checked before the exec: without the tracer, the command would run with nothing watching it.
  GstPluginFeature *tracer = gst_registry_find_feature (gst_registry_get (), "ranvik",
      GST_TYPE_TRACER_FACTORY);
  if (!tracer)
    ranvik_abort ("The 'ranvik' tracer is not available, so '%s' cannot be watched: install "
        "the ranviktracer plug-in with GStreamer's plug-ins or name its folder in "
        "GST_PLUGIN_PATH", command[0]);
  // Only the lookup was needed, so its reference is dropped at once.
  gst_object_unref (tracer);

  // Made absolute against the current directory, so that the watched command's tracer reads the
  // same test file.
  g_autofree gchar *path = g_canonicalize_filename (testfile, nullptr);
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_STRING);
  g_value_set_string (&value, path);
  // Serializing quotes the path, so commas and spaces in it cannot end the tracer's parameter
  // list.
  g_autofree gchar *quoted = gst_value_serialize (&value);
  g_value_unset (&value);
  g_autofree gchar *ours = g_strdup_printf (
      "ranvik(test-file=%s,use-fakesinks=%s,set-exit-status=true)", quoted,
      use_fakesinks ? "true" : "false");
  const gchar *others = g_getenv ("GST_TRACERS");
  // Tracers already set in GST_TRACERS are kept, and ours is added after them with ';'.
  g_autofree gchar *tracers = others && *others ? g_strconcat (others, ";", ours, nullptr)
                                                : g_strdup (ours);
  g_setenv ("GST_TRACERS", tracers, TRUE);

  g_autofree gchar *shown = g_strjoinv (" ", command);
  g_print ("**-> Running '%s' under the ranvik tracer**\n", shown);
  // Flushed by hand, because a successful exec replaces the process and text still in the stdio
  // buffers would be lost.
  fflush (stdout);
  fflush (stderr);
  // Searches PATH for the program and returns only on failure.
  execvp (command[0], command);

  // errno is saved before the printing below can change it.
  int err = errno;
  g_printerr ("Could not run '%s': %s\n", command[0], g_strerror (err));
  return 1;
}

/* Runs the test described by @testfile: its `args` become a new command
 * line for real_main. Returns the inner run's exit value. */
static int real_main (int argc, gchar **argv);

static int
_run_test_file (gchar *testfile, gboolean use_fakesinks)
{
  // Loads the test file and returns its meta structure. The `use_fakesinks` value is handed on
  // from the outer command line.
  GstStructure *meta = ranvik_setup_test_file (testfile, use_fakesinks);
  if (gst_structure_has_field (meta, "command")) {
    int res = _exec_command_test (testfile, meta, use_fakesinks);
    g_free (testfile);
    return res;
  }
  // A fresh array that is freed after the inner run. The new argv borrows its strings, so it must
  // not free them.
  gchar **args = ranvik_utils_get_strv (meta, "args");

  if (!args) {
    g_autofree gchar *meta_text = gst_structure_to_string (meta);
    ranvik_abort ("No 'args' in .ranviktest meta structure: %s", meta_text);
  }

  guint n_args = g_strv_length (args);
  // Two extra slots: the program name in front and the NULL terminator that g_new0 leaves at the
  // end.
  auto **argv = g_new0 (gchar *, n_args + 2);
  argv[0] = const_cast<gchar *> ("ranvik-1.0");
  for (guint i = 0; i < n_args; i++)
    argv[i + 1] = args[i];

  // Recursive call. is_testfile is already TRUE, and the inner run parses its own options, so
  // --set-test-file is not seen again.
  int res = real_main (n_args + 1, argv);

  g_strfreev (args);
  g_free (argv);
  g_free (testfile);

  return res;
}

static int
real_main (int argc, gchar **argv)
{
  // Each option string is freed automatically when real_main returns.
  g_autofree gchar *testfile = nullptr;
  g_autofree gchar *scenario = nullptr;
  g_autofree gchar *configs = nullptr;
  g_autofree gchar *media_info = nullptr;
  g_autofree gchar *verbosity = nullptr;
  g_autofree gchar *output_file = nullptr;
  gboolean list_scenarios = FALSE;
  gboolean inspect_action_type = FALSE;
  gboolean print_issue_types = FALSE;
  gboolean use_fakesinks = FALSE;
  gboolean show_version = FALSE;
  g_autoptr (GError) err = nullptr;

  const GOptionEntry options[] = {
    {"set-test-file", '\0', 0, G_OPTION_ARG_FILENAME, &testfile,
        "Run the test described by the .ranviktest FILE (its meta structure gives the "
        "command line, configuration and expected issues)", "FILE"},
    {"set-scenario", '\0', 0, G_OPTION_ARG_FILENAME, &scenario,
        "Drive the pipeline with SCENARIO: the path of a scenario file, or the "
        "name of a scenario (its file name without the '.scenario' extension)",
        "SCENARIO"},
    {"list-scenarios", 'l', 0, G_OPTION_ARG_NONE, &list_scenarios,
        "List the scenarios that can be run (those given as arguments, or all "
        "installed ones)", nullptr},
    {"use-fakesinks", 'm', 0, G_OPTION_ARG_NONE, &use_fakesinks,
        "Use fake sinks where the test file asks for $(videosink) or $(audiosink)",
        nullptr},
    {"verbosity", 'v', 0, G_OPTION_ARG_STRING, &verbosity,
        "Print more as the pipeline runs: LEVEL is none, position, messages, "
        "props-changes, new-elements or all, several joined with '+'; -v alone "
        "means props-changes+new-elements", "LEVEL"},
    {"scenarios-defs-output-file", '\0', 0, G_OPTION_ARG_FILENAME, &output_file,
        "Write the details of the listed scenarios to FILE (implies --list-scenarios)",
        "FILE"},
    {"inspect-action-type", 't', 0, G_OPTION_ARG_NONE, &inspect_action_type,
        "Describe the action types that scenarios are written with: the ones named "
        "as arguments, all of them in full with \"all\", or a list of their names "
        "without an argument", nullptr},
    {"print-issue-types", '\0', 0, G_OPTION_ARG_NONE, &print_issue_types,
        "List every known issue type with its description", nullptr},
    {"set-media-info", '\0', 0, G_OPTION_ARG_FILENAME, &media_info,
        "Compare what the pipeline plays with the XML media descriptor FILE "
        "(written by ranvik-describe-1.0)", "FILE"},
    {"set-configs", '\0', 0, G_OPTION_ARG_STRING, &configs,
        "Use the configuration scenarios NAMES (scenarios with 'is-config=true' in "
        "their meta), separated by ':'; overrides the RANVIK_SCENARIO environment "
        "variable", "NAMES"},
    ranvik_tool::version_entry (&show_version),
    {},
  };

  setlocale (LC_ALL, "");
  g_set_prgname ("ranvik-1.0");

  GOptionContext *ctx = g_option_context_new ("PIPELINE-DESCRIPTION");
  g_option_context_add_main_entries (ctx, options, nullptr);
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  g_option_context_set_summary (ctx,
      "Runs a pipeline written in the gst-launch-1.0 syntax with monitors attached "
      "to find the issues of its elements, and prints a report at the end. To see "
      "issues as they are raised, set GST_DEBUG=ranvik:2: they are then printed as "
      "GStreamer debug output.");
  g_option_context_set_description (ctx,
      "Exit status: 0 when no critical issue remains, 18 when one does, 238 when the "
      "run was stopped (a malformed file, a fatal report, an expected issue that did "
      "not happen, a configuration nobody used), 1 on a bad command line or pipeline "
      "description, 255 when the pipeline refused to play or an action type asked "
      "for with -t does not exist, 128 + N when signal N stopped the run.\n"
      "Test files, scenarios, flow recording and media descriptors: man ranvik-1.0.");

  // Without any argument, the help is printed and the exit status is 1.
  if (argc == 1) {
    g_autofree gchar *help = g_option_context_get_help (ctx, TRUE, nullptr);
    g_print ("%s", help);
    g_option_context_free (ctx);
    exit (1);
  }

  // A bare -v would take the next word as its value. It is rewritten to the default level first,
  // and rewritten keeps the new strings alive while argv may point into them.
  g_auto (GStrv) rewritten = ranvik_tool::rewrite_bare_verbosity_flag (argc, argv,
      "props-changes+new-elements");
  // Parsing removes the options it knows from argv, so what is left is the program name followed
  // by the pipeline words.
  if (!g_option_context_parse (ctx, &argc, &argv, &err)) {
    g_printerr ("Error initializing: %s\n", err->message);
    g_option_context_free (ctx);
    g_clear_error (&err);
    exit (1);
  }
  if (show_version) {
    ranvik_tool::print_version ("ranvik-1.0");
    g_option_context_free (ctx);
    exit (0);
  }
  // Checked here, before GStreamer starts, so a bad level exits with status 1 instead of being
  // ignored later.
  if (verbosity && !ranvik_tool::is_verbosity_level (verbosity)) {
    g_printerr ("Error initializing: --verbosity takes none, position, messages, "
        "props-changes, new-elements or all, several joined with '+', not '%s' "
        "(-v alone needs no value)\n", verbosity);
    g_option_context_free (ctx);
    exit (1);
  }

  gst_init (&argc, &argv);
  ranvik_init_debug ();

  // A test file replaces the whole command line with its own args, so a scenario given here as
  // well is refused.
  if (testfile) {
    is_testfile = TRUE;
    if (scenario)
      ranvik_abort ("Can not specify scenario and testfile at the same time");
    g_option_context_free (ctx);
    // Ownership of the file name moves to _run_test_file, which frees it; stealing keeps the
    // g_autofree from freeing it a second time.
    return _run_test_file (g_steal_pointer (&testfile), use_fakesinks);
  }

  // The scenario comes first, then the configurations: --set-scenario=seek_forward with
  // --set-configs=a:b gives "seek_forward:a:b".
  if (scenario || configs) {
    g_autofree gchar *scenarios = scenario
        ? (configs ? g_strjoin (":", scenario, configs, nullptr) : g_strdup (scenario))
        : g_strdup (configs);
    g_setenv ("RANVIK_SCENARIO", scenarios, TRUE);
  }

  // Called only after RANVIK_SCENARIO has been set above.
  ranvik_init ();

  // --scenarios-defs-output-file alone is enough to list. Any non-zero result becomes exit status
  // 1.
  if (list_scenarios || output_file) {
    g_option_context_free (ctx);
    gint res = ranvik_list_scenarios (argv + 1, argc - 1, output_file);
    return res ? 1 : 0;
  }

  if (inspect_action_type) {
    // Registered first, so that "set-subtitle" can be described along with the library's own
    // action types.
    _register_set_subtitle ();
    if (ranvik_print_action_types (const_cast<const gchar **> (argv + 1), argc - 1))
      return 0;

    g_option_context_free (ctx);
    GST_ERROR ("Could not print all wanted types");
    // Names each requested type that does not exist. Types that do exist are only released again.
    for (gint i = 1; i < argc; i++) {
      RanvikActionType *type = ranvik_get_action_type (argv[i]);
      if (type)
        gst_mini_object_unref (GST_MINI_OBJECT_CAST (type));
      else
        g_printerr ("No action type named '%s'\n", argv[i]);
    }
    g_printerr ("Could not print all wanted types\n");
    // -1 ends the process with exit status 255.
    return -1;
  }

  if (print_issue_types) {
    ranvik_print_issues ();
    g_option_context_free (ctx);
    return 0;
  }

  // Options that do not start a run have been handled by now, so running needs a pipeline
  // description.
  if (argc == 1) {
    g_autofree gchar *help = g_option_context_get_help (ctx, TRUE, nullptr);
    ranvik_printf (nullptr, "%s", help);
    g_option_context_free (ctx);
    exit (1);
  }

  g_option_context_free (ctx);

  RanvikRunner *runner = ranvik_runner_new ();
  if (!runner) {
    g_printerr ("Failed to setup Ranvik Runner\n");
    exit (1);
  }

  /* The words of the pipeline description. */
  auto **argvn = g_new0 (gchar *, argc);
  memcpy (argvn, argv + 1, sizeof (gchar *) * (argc - 1));

  // A single argument is a whole description to parse. Several are separate words, as the shell
  // split them.
  if (argc == 2) {
    ranvik_printf (nullptr, "**-> Pipeline: '%s'**\n", argvn[0]);
    pipeline = gst_parse_launch (argvn[0], &err);
  } else {
    pipeline = gst_parse_launchv (const_cast<const gchar **> (argvn), &err);
  }

  if (!pipeline) {
    g_printerr ("Failed to create pipeline: %s\n", err ? err->message : "unknown reason");
    g_clear_error (&err);
    gst_object_unref (runner);
    g_free (argvn);
    exit (1);
  } else if (err) {
    if (g_error_matches (err, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT)
        && !ranvik_fail_on_missing_plugin ())
      ranvik_skip_test ("missing plugin: %s", err->message);

    g_printerr ("Erroneous pipeline: %s\n", err->message ? err->message : "unknown reason");
    g_clear_error (&err);
    g_free (argvn);
    return 1;
  }

  // A description with one element does not give a pipeline. It is wrapped in one, so there is a
  // bus to watch and a state to drive.
  if (!GST_IS_PIPELINE (pipeline)) {
    GstElement *new_pipeline = gst_pipeline_new ("");
    gst_bin_add (GST_BIN (new_pipeline), pipeline);
    pipeline = new_pipeline;
  }

  // Keeps queued bus messages when the pipeline goes to NULL, instead of the pipeline discarding
  // them on its own.
  gst_pipeline_set_auto_flush_bus (GST_PIPELINE (pipeline), FALSE);
  ranvik_spin_on_fault_signals ();

  // Checks whether any word starts with "playbin", in any case; "playbin3" matches too.
  for (gint i = 0; argvn[i]; i++) {
    if (g_ascii_strncasecmp (argvn[i], "playbin", 7) == 0) {
      _register_set_subtitle ();
      break;
    }
  }

  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT_CAST (pipeline),
      runner, nullptr);
  if (verbosity) {
    // Deserialized into the property's own type, so "position+messages" sets two levels at once.
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (monitor), "verbosity");
    GValue value = G_VALUE_INIT;
    g_value_init (&value, pspec->value_type);
    if (gst_value_deserialize (&value, verbosity))
      g_object_set_property (G_OBJECT (monitor), "verbosity", &value);
    else
      g_printerr ("Ignoring --verbosity '%s': not a '+'-separated list of none, position, "
          "messages, props-changes, new-elements or all\n", verbosity);
    g_value_unset (&value);
  }
  ranvik_reporter_set_handle_g_logs (RANVIK_REPORTER (monitor));

  if (media_info) {
    RanvikMediaDescriptorParser *parser = ranvik_media_descriptor_parser_new (runner,
        media_info, &err);
    if (!parser) {
      const gchar *reason = err && err->message ? err->message : "Unknown error";
      GST_ERROR ("Could not use %s as a media-info file (error: %s)", media_info, reason);
      g_printerr ("Could not use %s as a media-info file (error: %s)\n", media_info, reason);
      exit (1);
    }
    // The monitor compares what the pipeline plays against this descriptor.
    ranvik_monitor_set_media_descriptor (monitor, RANVIK_MEDIA_DESCRIPTOR (parser));
    gst_object_unref (parser);
  }

  mainloop = g_main_loop_new (nullptr, FALSE);
  /* From here on a signal ends the run cleanly: one that comes before the
   * main loop runs is handled as soon as it does. */
  _add_stop_signal_sources ();
  // Taken after the signal sources are installed. The watch calls bus_callback from the default
  // main context that mainloop runs.
  GstBus *bus = gst_pipeline_get_bus (GST_PIPELINE (pipeline));
  gst_bus_add_signal_watch (bus);
  BusCallbackData bus_callback_data = {mainloop, monitor};
  g_signal_connect (bus, "message", G_CALLBACK (bus_callback), &bus_callback_data);

  ranvik_printf (nullptr, "**-> Starting pipeline**\n");
  g_free (argvn);

  gboolean handles_states = FALSE;
  // Whether the main loop runs. A skip or a failed start leaves it FALSE, so no final report is
  // made.
  gboolean started = TRUE;
  g_object_get (monitor, "handles-states", &handles_states, nullptr);
  /* A scenario that cannot do what it is about on this medium (switch
   * between two audio tracks of a medium that has one) would pass without
   * testing anything: the test is skipped instead, and says why. */
  const std::string unmet = _unmet_scenario_requirements (monitor, pipeline);
  const gboolean skipped = !unmet.empty ();
  if (skipped) {
    ranvik_printf (nullptr, "**-> Skipping the test: the scenario does not apply to this "
        "medium: %s**\n", unmet.c_str ());
    // The message starts with SKIP_PREFIX and matches what ranvik-suite-1.0 writes, because both
    // use media_requirements::unmet.
    ranvik_skip_test ("%s%s\n", media_requirements::SKIP_PREFIX, unmet.c_str ());
    started = FALSE;
  } else if (handles_states) {
    ranvik_printf (nullptr, "**-> Letting scenario handle set state**\n");
  } else {
    // ASYNC and NO_PREROLL count as started. Only FAILURE stops the run, and it gives exit status
    // 255.
    switch (gst_element_set_state (pipeline, GST_STATE_PLAYING)) {
      case GST_STATE_CHANGE_FAILURE:
        ranvik_printf (nullptr, "Pipeline failed to go to PLAYING state\n");
        gst_element_set_state (pipeline, GST_STATE_NULL);
        ret = -1;
        started = FALSE;
        break;
      case GST_STATE_CHANGE_NO_PREROLL:
        ranvik_printf (nullptr, "Pipeline is live.\n");
        ranvik_printf (nullptr, "**-> Pipeline started**\n");
        break;
      case GST_STATE_CHANGE_ASYNC:
        ranvik_printf (nullptr, "Prerolling...\r");
        ranvik_printf (nullptr, "**-> Pipeline started**\n");
        break;
      default:
        ranvik_printf (nullptr, "**-> Pipeline started**\n");
        break;
    }
  }

  if (started) {
    g_main_loop_run (mainloop);
    // Removed before teardown, so a signal during teardown takes its default action and kills the
    // process.
    _remove_stop_signal_sources ();
    // A signal's code wins over the report's: SIGINT (2) gives 130.
    if (interrupted_by)
      ret = 128 + interrupted_by;

    // Waits without a timeout for NULL, so that every element has stopped before the runner makes
    // its final report.
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_element_get_state (pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);

    // Flushing drops pending messages, and removing the watch means bus_callback never runs after
    // the pipeline is freed.
    gst_bus_set_flushing (bus, TRUE);
    gst_bus_remove_signal_watch (bus);
    gst_clear_object (&bus);

    // Prints the final report and returns its code: 0, or 18 when a critical issue remains.
    int rep_err = ranvik_runner_exit (runner, TRUE);
    if (interrupted_by)
      ranvik_printf (nullptr, "The run was interrupted by signal %d (%s): what is above is "
          "what was found until then\n", interrupted_by, g_strsignal (interrupted_by));
    // The report's code is used only when no failure or signal code was set.
    if (ret == 0) {
      ret = rep_err;
      if (rep_err != 0)
        ranvik_printf (nullptr, "Returning %d as errors were found\n", rep_err);
    }
  } else {
    /* The run never started: no final report. The watch still goes, so the
     * bus does not outlive the run with a source on the default context. */
    _remove_stop_signal_sources ();
    gst_bus_remove_signal_watch (bus);
    gst_clear_object (&bus);
  }

  g_main_loop_unref (mainloop);
  mainloop = nullptr;
  gst_clear_object (&pipeline);
  gst_object_unref (runner);
  // The monitor's reports are purged before it is released.
  ranvik_reporter_purge_reports (RANVIK_REPORTER (monitor));
  gst_object_unref (monitor);
  g_clear_error (&err);

  // A zero status shows SKIPPED when the requirements were unmet, and PASSED otherwise.
  ranvik_printf (nullptr, "\n=======> Test %s%s%s (Return value: %i)\n\n",
      ranvik_tool::verdict_colour_start (ret), ret != 0 ? "FAILED" : skipped ? "SKIPPED" : "PASSED",
      ranvik_tool::verdict_colour_end (), ret);

  ranvik_deinit ();
  gst_deinit ();

  return ret;
}

int
main (int argc, gchar **argv)
{
#ifdef SIGPIPE
  // Installs an empty handler rather than SIG_IGN, for the reason given above the handler.
  struct sigaction action = {};
  action.sa_handler = _ignore_sigpipe;
  sigaction (SIGPIPE, &action, nullptr);
#endif
#ifdef G_OS_WIN32
  /* The C runtime's argv is in the ANSI code page; GLib wants UTF-8. */
  gchar **utf8_argv = g_win32_get_command_line ();
  // The UTF-8 arguments come from the wide command line and are freed once the run returns.
  int res = real_main (g_strv_length (utf8_argv), utf8_argv);
  g_strfreev (utf8_argv);
  return res;
#else
  return real_main (argc, argv);
#endif
}
