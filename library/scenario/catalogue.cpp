/* ranvik: the library's own action types ("core"), registered in a fixed
 * order with their parameter tables, and the lookups their implementations
 * share. */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"
#include "ranvik.h"
#include "ranvik-ptr-private.h"

// Routes the GST_ERROR and GST_ERROR_OBJECT calls in this file into ranvik_scenario_debug;
// register_action_types calls _ranvik_scenario_init_debug before it registers anything.
#define GST_CAT_DEFAULT ranvik_scenario_debug

// Short form for the issue ids in reports; every report in this file uses
// "scenario::execution-error".
#define ISSUE(id) RANVIK_ISSUE_ID (id)

/* The parameter tables keep pointers, not copies, of their texts. */
#define PARAM(name, description, mandatory, types, variables, def) \
  { name, description, mandatory, types, variables, def, nullptr, {} }
// The all-null entry that closes every parameter table here. The tables are passed to
// ranvik_register_action_type as bare arrays with no length, so this null name is the only way to
// find where a table ends.
#define PARAMS_END { nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {} }

// Variable help in markdown form, with backticks, used by the "start" and "stop" parameters of
// "seek". As static literals, these texts live for the whole process, so the tables can keep
// pointers to them.
static const gchar *const POSITION_VARIABLES =
    "`position`: The current position in the stream\n"
    "`duration`: The duration of the stream";
// The same variable help without backticks, used only by the "running-time" parameter of
// "video-request-key-unit".
static const gchar *const POSITION_VARIABLES_PLAIN =
    "position: The current position in the stream\n"
    "duration: The duration of the stream";

// Formats with gst_info_strdup_vprintf, which also takes GStreamer's extra format specifiers such
// as GST_PTR_FORMAT. The result can be returned directly from an execute function: `return
// _report_execution_error (scenario, action, "...", x);`.
RanvikActionReturn
_report_execution_error (RanvikScenario *scenario, RanvikAction *action, const gchar *format,
    ...)
{
  // The argument list is closed before reporting. The formatted message is freed by g_autofree
  // when the function returns.
  va_list args;
  va_start (args, format);
  g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
  va_end (args);

  // The message is passed as an argument to "%s", so any '%' it contains, such as one from an
  // element or file name, is not read again as a format.
  ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
      "%s", message);
  return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
}

// Gives the caller its own reference to the pipeline, or NULL. A NULL scenario gives NULL without
// any report. A scenario whose pipeline is gone also gives NULL, but only after an execution error
// that names action->type.
GstElement *
_action_get_pipeline_or_report (RanvikScenario *scenario, RanvikAction *action)
{
  // Checking scenario first lets callers pass NULL without ranvik_scenario_get_pipeline being
  // reached.
  GstElement *pipeline = scenario ? ranvik_scenario_get_pipeline (scenario) : nullptr;
  // The report is skipped when scenario is NULL, because RANVIK_REPORTER needs a scenario to
  // report on.
  if (!pipeline && scenario) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action, ISSUE ("scenario::execution-error"),
        "Can't execute a '%s' action after the pipeline has been destroyed.", action->type);
  }
  // On success the reference from ranvik_scenario_get_pipeline goes straight to the caller, who
  // must unref it.
  return pipeline;
}

// Looks up a single element by "target-element-name". A missing pipeline, a missing name and an
// unknown name all give NULL. Only the unknown name is logged with the name it searched for.
GstElement *
_get_target_element (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    GST_ERROR_OBJECT (scenario, "No pipeline set anymore!");
    return nullptr;
  }

  // A missing or non-string name returns NULL silently. Callers that need a name must report that
  // case themselves.
  const gchar *name = gst_structure_get_string (action->structure, "target-element-name");
  if (!name)
    return nullptr;

  GstElement *target = nullptr;
  // The pipeline's own name is tried first, so a pipeline named "pipeline0" is returned for
  // target-element-name=pipeline0 even though gst_bin_get_by_name would not return the bin itself.
  // If the pipeline is not a bin, no other name can match, and target stays NULL.
  if (g_strcmp0 (GST_OBJECT_NAME (pipeline), name) == 0)
    target = GST_ELEMENT (gst_object_ref (pipeline));
  else if (GST_IS_BIN (pipeline))
    target = gst_bin_get_by_name (GST_BIN (pipeline), name);

  // Logged at ERROR level without an object, but not reported. The action carries on, with the
  // caller deciding what a NULL target means.
  if (!target)
    GST_ERROR ("Target element with given name (%s) not found", name);
  return target;
}

// An element matches if either criterion holds. For example, with klass "Video/Encoder" and
// factory "x264enc", any encoder matches, and so does any element built by that factory. An
// element with no factory can only match by klass. gst_element_get_factory hands back no
// reference, so nothing is released here.
static bool
_element_matches_klass_or_factory (GstElement *element, const gchar *klass,
    const gchar *factory_name)
{
  // A NULL klass skips the klass test, so a call with only a factory name relies on the second
  // test alone.
  if (klass && ranvik_element_has_klass (element, klass))
    return true;
  if (factory_name) {
    GstElementFactory *factory = gst_element_get_factory (element);
    if (factory && g_strcmp0 (GST_OBJECT_NAME (factory), factory_name) == 0)
      return true;
  }
  return false;
}

// Collects every element, the pipeline included, that matches either "target-element-klass" or
// "target-element-factory-name". Each list entry holds its own reference, and the list is released
// with _element_list_free. The result is NULL when there is no pipeline, when neither field is
// set, or when nothing matches.
GList *
_get_target_elements_by_klass_or_factory_name (RanvikScenario *scenario, RanvikAction *action)
{
  // Only the pipeline reference taken here is dropped on return. Matches get their own references
  // when they are added to the list.
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  if (!pipeline) {
    GST_ERROR_OBJECT (scenario, "No pipeline set anymore!");
    return nullptr;
  }

  const gchar *klass = gst_structure_get_string (action->structure, "target-element-klass");
  const gchar *factory_name =
      gst_structure_get_string (action->structure, "target-element-factory-name");
  // With neither field set there is nothing to match against. NULL is returned rather than every
  // element.
  if (!klass && !factory_name)
    return nullptr;

  GList *result = nullptr;
  // The pipeline is tested before its children. Because the list is built with g_list_prepend, the
  // pipeline ends up last. For example, finding pipeline, then enc0, then enc1 gives the list
  // enc1, enc0, pipeline.
  if (_element_matches_klass_or_factory (pipeline, klass, factory_name))
    result = g_list_prepend (result, gst_object_ref (pipeline));

  // A non-bin pipeline has no children to walk, so the result is at most the pipeline itself.
  if (!GST_IS_BIN (pipeline))
    return result;

  // gst_bin_iterate_recurse reaches elements in nested bins too, not only direct children. The
  // g_list_find test compares pointers, so each element is listed once and holds exactly one
  // reference from this list.
  ranvik::foreach_item (gst_bin_iterate_recurse (GST_BIN (pipeline)), [&] (gpointer object) {
    auto *child = GST_ELEMENT (object);
    /* After a resync the walk starts over: keep what was found. */
    if (!g_list_find (result, child)
        && _element_matches_klass_or_factory (child, klass, factory_name))
      result = g_list_prepend (result, gst_object_ref (child));
  });
  // The caller owns the list and every reference in it.
  return result;
}

// "target-element-name" wins over klass and factory name. If the name field is present, the other
// two fields are ignored even when the name finds nothing, and the result is then NULL. For
// example, name=missing together with klass=Sink gives an empty list.
GList *
_find_elements_defined_in_action (RanvikScenario *scenario, RanvikAction *action)
{
  // has_field also accepts a name of a non-string type. _get_target_element then reads no string
  // and returns NULL, so the result is empty.
  if (gst_structure_has_field (action->structure, "target-element-name")) {
    GstElement *target = _get_target_element (scenario, action);
    // A one-element list wraps the single target, so callers can treat all three lookups alike and
    // free the result with _element_list_free.
    return target ? g_list_prepend (nullptr, target) : nullptr;
  }
  // Either field alone is enough to select the klass-or-factory lookup. That lookup then applies
  // both of them together.
  if (gst_structure_has_field (action->structure, "target-element-klass")
      || gst_structure_has_field (action->structure, "target-element-factory-name"))
    return _get_target_elements_by_klass_or_factory_name (scenario, action);
  // An action with none of the three target fields gets NULL, the same as a lookup that found
  // nothing.
  return nullptr;
}

// Drops the one reference per element that the lookups took, then frees the list. A NULL list,
// which the lookups return when nothing matched, is accepted.
void
_element_list_free (GList *elements)
{
  g_list_free_full (elements, gst_object_unref);
}

// Backs "priv_check-action-type-calls". It compares the call count that the action type with the
// given name keeps in priv->n_calls against "n". For example, n=2 after three seeks reports "seek
// called 3 times instead of expected 2". Each missing input stops the check with its own report.
static RanvikActionReturn
_execute_check_action_type_calls (RanvikScenario *scenario, RanvikAction *action)
{
  gint n;
  // "n" must be an int field. A missing field or one of another type is reported the same way.
  if (!gst_structure_get_int (action->structure, "n", &n)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "No `n`!");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  const gchar *type_name = gst_structure_get_string (action->structure, "type");
  if (!type_name) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "No `type`!");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // The type is found by its registered name. A name that was never registered is reported instead
  // of being treated as zero calls.
  RanvikActionType *type = _find_action_type (type_name);
  if (!type) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Can't find `%s`!", type_name);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // The count is read at the moment this action runs, so it only covers calls made before it in
  // the scenario.
  if (type->priv->n_calls != n) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "%s called %d times instead of expected %d",
        type_name, type->priv->n_calls, n);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

// Backs "priv_check-subaction-level". It checks that the nesting depth this action carries in
// priv->subaction_level equals the "level" field. For example, level=1 passes only for an action
// run one level deep.
static RanvikActionReturn
_execute_check_subaction_level (RanvikScenario *scenario, RanvikAction *action)
{
  gint level;
  // "level" must be an int. A missing or differently typed field is reported as an execution
  // error.
  if (!gst_structure_get_int (action->structure, "level", &level)) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "No `n`!");
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  // The comparison is exact. In the report, the expected level comes first and the actual level
  // second.
  if (level != action->priv->subaction_level) {
    ranvik_report_action (RANVIK_REPORTER (scenario), action,
        ISSUE ("scenario::execution-error"), "Expected subaction level %d, got %d", level,
        action->priv->subaction_level);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

/* The help texts of four "meta" fields live in the resource bundle. They are
 * read once and kept for the life of the process: the registered tables
 * point into them. */
static const gchar *
_meta_doc (const gchar *path)
{
  // No GError is requested, so a missing resource path shows up only as a NULL result. The GBytes
  // reference taken here is never dropped, which is what keeps the returned text alive.
  GBytes *bytes = g_resource_lookup_data (ranvik_get_resource (), path,
      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A missing resource aborts registration here rather than leaving a NULL help text in a table.
  g_assert (bytes != nullptr);
  /* The resource compiler terminates every resource with a NUL byte. */
  return static_cast<const gchar *> (g_bytes_get_data (bytes, nullptr));
}

// Registers "meta" as a configuration-only type with no execute function. Its table documents the
// keys a scenario's first "meta" structure may carry.
static void
_register_meta (void)
{
  // Function-local statics are initialised only on the first call, and C++ makes that
  // initialisation happen once even across threads. A second register_action_types therefore
  // reuses the same four texts without reading the resources again.
  static const gchar *configs_doc = _meta_doc ("/ranvik/doc/meta-configs.md");
  static const gchar *expected_issues_doc = _meta_doc ("/ranvik/doc/meta-expected-issues.md");
  static const gchar *overrides_doc = _meta_doc ("/ranvik/doc/meta-overrides.md");
  static const gchar *features_rank_doc = _meta_doc ("/ranvik/doc/meta-features-rank.md");

  // Every text in this table is a string literal or one of the static texts above, so each pointer
  // stays valid after this function returns.
  RanvikActionParameter params[] = {
    PARAM ("summary", "A human-readable summary of what the test or scenario does.", FALSE,
        "string", nullptr, "'Nothing'"),
    PARAM ("is-config", "Whether the scenario only carries configuration, with no action "
        "to execute on a pipeline.", FALSE, "boolean", nullptr, "false"),
    PARAM ("handles-states", "Whether the scenario drives the pipeline state from the "
        "start; the application then must not set the state itself.", FALSE, "boolean",
        nullptr, "false"),
    PARAM ("seek", "Whether the scenario performs seeks.", FALSE, "boolean", nullptr,
        "false"),
    PARAM ("reverse-playback", "Whether the scenario plays the stream backwards.", FALSE,
        "boolean", nullptr, "false"),
    PARAM ("need-clock-sync", "Whether the execution must follow the pipeline clock, "
        "which rules out sinks that do not synchronise on it.", FALSE, "boolean", nullptr,
        "true if some action requires a playback-time false otherwise"),
    PARAM ("min-media-duration", "The minimum duration of the stream, in seconds, for the "
        "scenario to be usable on it.", FALSE, "double", nullptr, "0.0"),
    PARAM ("min-audio-track", "The minimum number of audio tracks the stream must have.",
        FALSE, "int", nullptr, "0"),
    PARAM ("min-video-track", "The minimum number of video tracks the stream must have.",
        FALSE, "int", nullptr, "0"),
    PARAM ("min-text-track", "The minimum number of text (subtitle) tracks the stream must "
        "have.", FALSE, "int", nullptr, "0"),
    PARAM ("duration", "The time the scenario needs to run completely.", FALSE,
        "double, int", nullptr, "infinite (GST_CLOCK_TIME_NONE)"),
    PARAM ("pipeline-name", "The name of the pipeline the scenario applies to, as a glob "
        "pattern; other pipelines run without it.", FALSE, "string", nullptr, "NULL"),
    PARAM ("max-latency", "The maximum latency of the pipeline, in nanoseconds. The "
        "`max-latency` key of the \"core\" configuration overrides it.", FALSE,
        "double, int", nullptr, "infinite (GST_CLOCK_TIME_NONE)"),
    PARAM ("max-dropped", "The maximum number of buffers the quality-of-service system "
        "may drop. The `max-dropped` key of the \"core\" configuration overrides it.", FALSE,
        "int", nullptr, "infinite (-1)"),
    PARAM ("ignore-eos", "Keep executing actions after the end of stream instead of "
        "stopping the scenario.", FALSE, "boolean", nullptr, "false"),
    PARAM ("allow-errors", "Keep executing actions after an error message instead of "
        "stopping the scenario.", FALSE, "boolean", nullptr, "false"),
    PARAM ("base-time", "The base time to set on the pipeline.", FALSE,
        "double or string (GstClockTime)", nullptr, "None"),
    PARAM ("start-time", "The start time to set on the pipeline.", FALSE,
        "double or string (GstClockTime)", nullptr, "None"),
    PARAM ("use-system-clock", "Force the pipeline onto the system clock.", FALSE, "boolean",
        nullptr, "false"),
    PARAM ("args", "Only for test files: the command line of ranvik-1.0, one word or the "
        "whole pipeline description per string, as in "
        "`args = { \"--set-scenario\", \"pause_resume\", "
        "\"videotestsrc num-buffers=30 ! $(videosink)\" }`; any option of ranvik-1.0 but --set-test-file may be used.", FALSE,
        "{string}", nullptr, "{} (mandatory in test files)"),
    PARAM ("configs", configs_doc, FALSE, "{GstStructure as string}", nullptr, "{}"),
    PARAM ("expected-issues", expected_issues_doc, FALSE, "{GstStructure as string}",
        nullptr, "{}"),
    PARAM ("overrides", overrides_doc, FALSE, "{GstStructure as string}", nullptr, "{}"),
    PARAM ("features-rank", features_rank_doc, FALSE, "{GstStructure as string}", nullptr,
        "{}"),
    PARAM ("monitor-all-pipelines", "Only for test files: monitor every pipeline of the "
        "process, not only the one the tool wanted to monitor.", FALSE, "boolean", nullptr,
        "false"),
    PARAMS_END,
  };

  // The NULL execute function goes together with RANVIK_ACTION_TYPE_CONFIG. As the description
  // states, a "meta" structure executes nothing.
  ranvik_register_action_type ("meta", "core", nullptr, params,
      "Scenario metadata.\n\n"
      "The first `meta` structure of a scenario (formerly named `description`) describes "
      "it: what it needs from the stream and the pipeline, and how the harness must run it. "
      "It executes nothing.", RANVIK_ACTION_TYPE_CONFIG);
}

// Registers the types that move the playback position or state: "seek", "pause", "play", "stop"
// and "eos".
static void
_register_playback_types (void)
{
  // Only "start" and "flags" are mandatory. "start" and "stop" may be expressions over the
  // position and duration variables, as in the example in the description.
  RanvikActionParameter seek_params[] = {
    PARAM ("start", "The starting value of the seek", TRUE,
        "double or string (GstClockTime)", POSITION_VARIABLES, nullptr),
    PARAM ("flags", "The GstSeekFlags to use, several of them joined with '+', for "
        "example `accurate+flush`", TRUE, "string describing the GstSeekFlags to set",
        nullptr, nullptr),
    PARAM ("rate", "The rate value of the seek", FALSE, "double", nullptr, "1.0"),
    PARAM ("start_type", "The GstSeekType of the start value: none, set or end", FALSE,
        "string", nullptr, "set"),
    PARAM ("stop_type", "The GstSeekType of the stop value: none, set or end", FALSE,
        "string", nullptr, "set"),
    PARAM ("stop", "The stop value of the seek", FALSE, "double or string (GstClockTime)",
        POSITION_VARIABLES, "GST_CLOCK_TIME_NONE"),
    PARAMS_END,
  };
  // RANVIK_ACTION_TYPE_NEEDS_CLOCK marks seek as tied to the pipeline clock. The "need-clock-sync"
  // entry of "meta" defaults according to actions like this one.
  ranvik_register_action_type ("seek", "core", _execute_seek, seek_params,
      "Seeks into the stream. This is an example of a seek happening when the stream "
      "reaches 5 seconds or 1 eighth of its duration and seeks to 10s or 2 eighths of its "
      "duration:\n\n"
      "```\n"
      "seek, playback-time=\"min(5.0, (duration/8))\", start=\"min(10, 2*(duration/8))\", "
      "flags=accurate+flush\n"
      "```\n\n"
      "The action completes once the pipeline has settled on the segment of the seek.",
      RANVIK_ACTION_TYPE_NEEDS_CLOCK);

  // A duration of 0, the default, leaves the pipeline paused. Any other value has it resume
  // playing after that time.
  RanvikActionParameter pause_params[] = {
    PARAM ("duration", "The duration during which the stream will be paused; 0 leaves it "
        "paused", FALSE, "double or string (GstClockTime)", nullptr, "0.0"),
    PARAMS_END,
  };
  // In C++, OR-ing two enum values yields an int, so the result is cast back to
  // RanvikActionTypeFlags. The same cast recurs wherever flags are combined below. "pause" is both
  // asynchronous and clock-bound.
  ranvik_register_action_type ("pause", "core", _execute_pause, pause_params,
      "Sets pipeline to PAUSED. You can add a 'duration' parameter so the pipeline goes "
      "back to playing after that duration",
      static_cast<RanvikActionTypeFlags> (RANVIK_ACTION_TYPE_ASYNC
          | RANVIK_ACTION_TYPE_NEEDS_CLOCK));

  // A NULL parameter table means the type declares no parameters.
  ranvik_register_action_type ("play", "core", _execute_play, nullptr,
      "Sets the pipeline state to PLAYING", RANVIK_ACTION_TYPE_NONE);

  // "stop" and "eos" carry RANVIK_ACTION_TYPE_NO_EXECUTION_NOT_FATAL, set on them only among the
  // types in this file.
  ranvik_register_action_type ("stop", "core", _execute_stop, nullptr,
      "Stops the execution of the scenario. It will post a 'request-state' message on the "
      "bus with NULL as a requested state and the application is responsible for stopping "
      "itself. If you override that action type, make sure to link up.",
      RANVIK_ACTION_TYPE_NO_EXECUTION_NOT_FATAL);

  // Like "play" and "stop", "eos" declares no parameters.
  ranvik_register_action_type ("eos", "core", _execute_eos, nullptr,
      "Sends an EOS event to the pipeline", RANVIK_ACTION_TYPE_NO_EXECUTION_NOT_FATAL);
}

// Registers stream selection, which reacts to stream collections, and track switching.
static void
_register_stream_types (void)
{
  // "indexes" is mandatory. "n-calls" defaults to 1 and allows for several collections being
  // announced.
  RanvikActionParameter select_streams_params[] = {
    PARAM ("indexes", "Indexes of the streams in the collection to select", TRUE, "[int]",
        nullptr, nullptr),
    PARAM ("n-calls", "Number of times the streams are expected to be selected, as "
        "several stream collections may be announced", FALSE, "int", nullptr, "1"),
    PARAMS_END,
  };
  // RANVIK_ACTION_TYPE_NON_BLOCKING fits an action that waits for a later bus message: the
  // scenario is not held up until that message arrives.
  ranvik_register_action_type ("select-streams", "core", _execute_select_streams,
      select_streams_params,
      "Select the stream on next `GST_STREAM_COLLECTION` message on the bus.",
      RANVIK_ACTION_TYPE_NON_BLOCKING);

  // "index" accepts two forms. An int such as 2 picks the Nth track of the type. A string with a
  // sign, such as "+1" or "-1", moves relative to the current track. Without allow-same-track,
  // "+1" on a stream with a single audio track fails.
  RanvikActionParameter switch_track_params[] = {
    PARAM ("type", "Selects which track type to change (can be 'audio', 'video', or "
        "'text').", FALSE, "string", nullptr, "audio"),
    PARAM ("index", "Selects which track of this type to use: it can be either a number, "
        "which will be the Nth track of the given type, or a number with a '+' or '-' "
        "prefix, which means a relative change (eg, '+1' means 'next track', '-1' means "
        "'previous track')", FALSE,
        "string: to switch track relatively\nint: To use the actual index to use", nullptr,
        "+1"),
    PARAM ("allow-same-track", "Whether the switch may land on the track already playing "
        "(for example '+1' on a stream with a single track of the type). Without it such a "
        "switch fails, since it switches nothing.", FALSE, "boolean", nullptr, "false"),
    PARAMS_END,
  };
  // Unlike "seek" or "pause", this type carries no flags.
  ranvik_register_action_type ("switch-track", "core", _execute_switch_track,
      switch_track_params,
      "The 'switch-track' command can be used to switch tracks.",
      RANVIK_ACTION_TYPE_NONE);
}

// Registers "wait", and also "dot-pipeline", which declares no parameters.
static void
_register_wait (void)
{
  // No parameter is mandatory. The fields that are present choose what is awaited: a duration, a
  // signal, a property value, a bus message, a clock wait or the end of a sub-pipeline.
  RanvikActionParameter params[] = {
    PARAM ("duration", "The duration to wait", FALSE, "double or string (GstClockTime)",
        nullptr, nullptr),
    PARAM ("target-element-name", "The name of the GstElement to wait on, for a signal or "
        "a property value", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-factory-name", "The name of the factory of the GstElement to "
        "wait on, for a signal or a property value", FALSE, "string", nullptr, nullptr),
    PARAM ("signal-name", "The name of the signal to wait for on @target-element-name",
        FALSE, "string", nullptr, nullptr),
    PARAM ("property-name", "The name of the property to wait for a value on "
        "@target-element-name", FALSE, "string", nullptr, nullptr),
    PARAM ("property-value", "The value of the property to wait for; any type, compared "
        "as a value with the property's", FALSE, "string", nullptr, nullptr),
    PARAM ("non-blocking", "Let the following actions run while waiting for the signal or "
        "the property value", FALSE, "string", nullptr, nullptr),
    PARAM ("message-type", "The type of the bus message to wait for, as its short name "
        "(eos, async-done, buffering...)", FALSE, "string", nullptr, nullptr),
    PARAM ("expected-values", "Fields the structure of the awaited message must carry, "
        "with equal values; for example: `expected-values=[foo, bar=5]`", FALSE,
        "structure", nullptr, nullptr),
    PARAM ("on-clock", "Wait until the test clock has a pending clock wait. Only usable "
        "with a scenario that drives a test clock (one using `crank-clock`).", FALSE,
        "boolean", nullptr, nullptr),
    PARAM ("subpipeline-done", "Wait until the scenario of the named sub-pipeline has "
        "stopped", FALSE, "string", nullptr, nullptr),
    PARAM ("check", "A check action (a type marked as check) to run when the awaited "
        "signal arrives", FALSE, "structure", nullptr, nullptr),
    PARAM ("deep-property-path", "The property to wait on, anywhere in the pipeline, "
        "written `element-name.padname::property-name` or `element-name::property-name`",
        FALSE, "string", nullptr, nullptr),
    PARAMS_END,
  };
  // RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE sets "wait" apart from the types that carry no such
  // flag.
  ranvik_register_action_type ("wait", "core", _execute_wait, params,
      "Waits for signal 'signal-name', message 'message-type', or during 'duration' "
      "seconds", RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE);

  // The description refers to a 'name' property, but the type declares no parameter table.
  ranvik_register_action_type ("dot-pipeline", "core", _execute_dot_pipeline, nullptr,
      "Dots the pipeline (the 'name' property will be used in the dot filename).\n"
      "For more information have a look at the GST_DEBUG_BIN_TO_DOT_FILE documentation.\n"
      "Note that the GST_DEBUG_DUMP_DOT_DIR env variable needs to be set",
      RANVIK_ACTION_TYPE_NONE);
}

// Registers three registry types that share one execute function,
// _execute_set_rank_or_disable_feature. All three are configuration types.
static void
_register_registry_types (void)
{
  // Both "name" and "rank" are mandatory. "rank" may be a string or an int.
  RanvikActionParameter set_rank_params[] = {
    PARAM ("name", "The name of a GstFeature or GstPlugin", TRUE, "string", nullptr,
        nullptr),
    PARAM ("rank", "The GstRank to set on @name", TRUE, "string, int", nullptr, nullptr),
    PARAMS_END,
  };
  // RANVIK_ACTION_TYPE_CONFIG marks this as configuration rather than a pipeline action.
  ranvik_register_action_type ("set-rank", "core", _execute_set_rank_or_disable_feature, set_rank_params,
      "Changes the ranking of a particular plugin feature(s)", RANVIK_ACTION_TYPE_CONFIG);

  // The same execute function with only "name" and no "rank". What tells it apart from "set-rank"
  // is the type name and this smaller table.
  RanvikActionParameter remove_feature_params[] = {
    PARAM ("name", "The name of a GstFeature or GstPlugin to remove", TRUE, "string",
        nullptr, nullptr),
    PARAMS_END,
  };
  // Also a configuration type, like the other two registered in this function.
  ranvik_register_action_type ("remove-feature", "core", _execute_set_rank_or_disable_feature,
      remove_feature_params, "Remove a plugin feature(s) or a plugin from the registry",
      RANVIK_ACTION_TYPE_CONFIG);

  // Uses "feature-name" instead of "name", so only a feature is addressed, not a plugin.
  RanvikActionParameter set_feature_rank_params[] = {
    PARAM ("feature-name", "The name of a GstFeature", TRUE, "string", nullptr, nullptr),
    PARAM ("rank", "The GstRank to set on @feature-name", TRUE, "string, int", nullptr,
        nullptr),
    PARAMS_END,
  };
  // Also a configuration type, sharing the execute function of "set-rank" and "remove-feature".
  ranvik_register_action_type ("set-feature-rank", "core", _execute_set_rank_or_disable_feature,
      set_feature_rank_params, "Changes the ranking of a particular plugin feature",
      RANVIK_ACTION_TYPE_CONFIG);
}

// Registers state, variable, property, signal and debug-threshold types. "set-property" and
// "check-property" share one execute function, and so do "set-properties" and "check-properties".
// Only the flags and the tables tell the types in each pair apart.
static void
_register_property_types (void)
{
  // The state is given as a string. The help lists the four GstState names.
  RanvikActionParameter set_state_params[] = {
    PARAM ("state", "A GstState as a string, should be in: \n    * ['null', 'ready', "
        "'paused', 'playing']", TRUE, "string", nullptr, nullptr),
    PARAMS_END,
  };
  // Plain state change with no flags.
  ranvik_register_action_type ("set-state", "core", _execute_set_state, set_state_params,
      "Changes the state of the pipeline to any GstState", RANVIK_ACTION_TYPE_NONE);

  // "set-vars" declares no table because its field names are the variables themselves, as in the
  // frame1 example.
  ranvik_register_action_type ("set-vars", "core", _execute_define_vars, nullptr,
      "Define vars to be used in other actions.\n"
      "For example you can define vars for buffer checksum to be used in the "
      "\"check-last-sample\" action type as follow:\n\n"
      "```\n"
      "set-vars, frame1=a8b3cb3e8f9eba1f1c62aa989911a94897316335\n"
      "check-last-sample, checksum=\"$(frame1)\"\n"
      "```\n", RANVIK_ACTION_TYPE_NONE);

  // Only "timestamp" is mandatory. Binding, source type and interpolation mode fall back to the
  // defaults listed here.
  RanvikActionParameter timed_value_params[] = {
    PARAM ("binding-type", "The name of the type of binding to use", FALSE, "string",
        nullptr, "direct"),
    PARAM ("source-type", "The name of the type of ControlSource to use", FALSE, "string",
        nullptr, "GstInterpolationControlSource"),
    PARAM ("interpolation-mode", "The name of the GstInterpolationMode to set on the "
        "source", FALSE, "string", nullptr, "linear"),
    PARAM ("timestamp", "The timestamp of the keypoint to set", TRUE,
        "string or float (GstClockTime)", nullptr, nullptr),
    PARAMS_END,
  };
  // Registered under the plural name but handled by _set_timed_value_property. The property paths
  // it sets are field names of the action, not table entries.
  ranvik_register_action_type ("set-timed-value-properties", "core", _set_timed_value_property,
      timed_value_params,
      "Sets GstTimedValue on pads on elements properties using GstControlBindings\n"
      "and GstControlSource as defined in the parameters.\n"
      "The properties values to set will be defined as:\n\n"
      "``` ranvik-scenario\n"
      "element-name.padname::property-name=new-value\n"
      "```\n\n"
      "> NOTE: `.padname` is not needed if setting a property on an element\n\n"
      "This action also adds necessary control source/control bindings.\n",
      RANVIK_ACTION_TYPE_NONE);

  // With no table, any element::property or element.pad::property fields are accepted.
  // RANVIK_ACTION_TYPE_CHECK is the only thing separating it from "set-properties".
  ranvik_register_action_type ("check-properties", "core", _execute_set_or_check_properties, nullptr,
      "Check elements and pads properties values.\n"
      "The properties values to check will be defined as:\n\n"
      "``` ranvik-scenario\n"
      "element-name.padname::property-name\n"
      "```\n\n"
      "> NOTE: `.padname` is not needed if checking an element property\n\n",
      RANVIK_ACTION_TYPE_CHECK);

  // Same execute function as "check-properties", but without the CHECK flag.
  ranvik_register_action_type ("set-properties", "core", _execute_set_or_check_properties, nullptr,
      "Set elements and pads properties values.\n"
      "The properties values to set will be defined as:\n\n"
      "``` ranvik-scenario\n"
      "    element-name.padname::property-name\n"
      "```\n\n"
      "> NOTE: `.padname` is not needed if set a property on an element\n\n",
      RANVIK_ACTION_TYPE_NONE);

  // None of the three target fields is mandatory, but the description asks for a name or a klass.
  // "on-all-instances" extends the setting to matching elements added later.
  RanvikActionParameter set_property_params[] = {
    PARAM ("target-element-name", "The name of the GstElement to set a property on", FALSE,
        "string", nullptr, nullptr),
    PARAM ("target-element-factory-name", "The name factory for which to set a property "
        "on built elements", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-klass", "The klass of the GstElements to set a property on",
        FALSE, "string", nullptr, nullptr),
    PARAM ("property-name", "The name of the property to set on @target-element-name",
        TRUE, "string", nullptr, nullptr),
    PARAM ("property-value", "The value of @property-name to be set on the element", TRUE,
        "The same type of @property-name", nullptr, nullptr),
    PARAM ("on-all-instances", "Whether to set property on all instances matching the "
        "requirements, including the ones added later", FALSE, "boolean", nullptr, nullptr),
    PARAMS_END,
  };
  // The returned type is kept so that a prepare hook can be attached to it.
  // CAN_EXECUTE_ON_ADDITION, CAN_BE_OPTIONAL and HANDLED_IN_CONFIG are combined only on this type.
  RanvikActionType *set_property = ranvik_register_action_type ("set-property", "core",
      _execute_set_or_check_property, set_property_params,
      "Sets a property of an element or klass of elements in the pipeline.\n"
      "Besides property-name and value, either 'target-element-name' or\n"
      "'target-element-klass' needs to be defined",
      static_cast<RanvikActionTypeFlags> (RANVIK_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION
          | RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL | RANVIK_ACTION_TYPE_HANDLED_IN_CONFIG));
  // The prepare hook is set after registration, on the object that ranvik_register_action_type
  // returned.
  set_property->prepare = ranvik_set_property_prepare_func;

  // The same target fields as "set-property", but without "on-all-instances".
  RanvikActionParameter check_property_params[] = {
    PARAM ("target-element-name", "The name of the GstElement to check a property value",
        FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-factory-name", "The name factory for which to check a property "
        "value on built elements", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-klass", "The klass of the GstElements to check a property on",
        FALSE, "string", nullptr, nullptr),
    PARAM ("property-name", "The name of the property to check on @target-element-name",
        TRUE, "string", nullptr, nullptr),
    PARAM ("property-value", "The expected value of @property-name", TRUE,
        "The same type of @property-name", nullptr, nullptr),
    PARAMS_END,
  };
  // Shares _execute_set_or_check_property with "set-property". RANVIK_ACTION_TYPE_CHECK is what
  // marks it as the check.
  ranvik_register_action_type ("check-property", "core", _execute_set_or_check_property,
      check_property_params,
      "Check the value of property of an element or klass of elements in the pipeline.\n"
      "Besides property-name and value, either 'target-element-name' or\n"
      "'target-element-klass' needs to be defined", RANVIK_ACTION_TYPE_CHECK);

  // The threshold string uses the same syntax as GST_DEBUG, for example "*:3".
  RanvikActionParameter debug_threshold_params[] = {
    PARAM ("debug-threshold", "String defining debug threshold\n"
        "See gst_debug_set_threshold_from_string", TRUE, "string", nullptr, nullptr),
    PARAMS_END,
  };
  // No flags, so the action runs in the scenario's normal order.
  ranvik_register_action_type ("set-debug-threshold", "core", _execute_set_debug_threshold,
      debug_threshold_params,
      "Sets the debug level to be used, same format as\n"
      "setting the GST_DEBUG env variable", RANVIK_ACTION_TYPE_NONE);

  // Unlike the property types, the target here is only ever one element by name, so
  // "target-element-name" is mandatory. "params" is optional.
  RanvikActionParameter emit_signal_params[] = {
    PARAM ("target-element-name", "The name of the GstElement to emit a signal on", TRUE,
        "string", nullptr, nullptr),
    PARAM ("signal-name", "The name of the signal to emit on @target-element-name", TRUE,
        "string", nullptr, nullptr),
    PARAM ("params", "The signal parameters", FALSE, "ValueArray", nullptr, nullptr),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("emit-signal", "core", _execute_emit_signal,
      emit_signal_params, "Emits a signal to an element in the pipeline",
      RANVIK_ACTION_TYPE_NONE);
}

// Registers appsrc and appsink data movement, plus "flush" and "disable-plugin", which also take a
// target or a plugin name.
static void
_register_app_types (void)
{
  // Only the appsrc name is mandatory. "fill-mode" defaults to "file", and "from-appsink" takes
  // the sample from an appsink instead of building one. A name such as "sub/sink0" points into a
  // sub-pipeline.
  RanvikActionParameter push_params[] = {
    PARAM ("target-element-name", "The name of the appsrc to push data on", TRUE, "string",
        nullptr, nullptr),
    PARAM ("fill-mode", "How to fill the buffer: nothing, zero, counter or file", FALSE,
        "string", nullptr, "file"),
    PARAM ("file-name", "Relative path to a file whose contents will be pushed as a "
        "buffer", FALSE, "string", nullptr, nullptr),
    PARAM ("offset", "Offset within the file where the buffer will start", FALSE, "uint64",
        nullptr, nullptr),
    PARAM ("size", "Number of bytes from the file that will be pushed as a buffer", FALSE,
        "uint64", nullptr, nullptr),
    PARAM ("caps", "Caps for the buffer to be pushed", FALSE, "caps", nullptr, nullptr),
    PARAM ("pts", "Buffer PTS", FALSE, "GstClockTime", nullptr, nullptr),
    PARAM ("dts", "Buffer DTS", FALSE, "GstClockTime", nullptr, nullptr),
    PARAM ("duration", "Buffer duration", FALSE, "GstClockTime", nullptr, nullptr),
    PARAM ("segment", "The GstSegment to configure as part of the sample", FALSE,
        "(GstStructure)segment,[start=(GstClockTime)][stop=(GstClockTime)]"
        "[base=(GstClockTime)][offset=(GstClockTime)][time=(GstClockTime)]"
        "[postion=(GstClockTime)][duration=(GstClockTime)]", nullptr, nullptr),
    PARAM ("from-appsink", "Pull a sample from the named appsink and push it, instead of "
        "building one; `sub-pipeline-name/sink-name` names a sink of a sub-pipeline",
        FALSE, "string", nullptr, nullptr),
    PARAMS_END,
  };
  // No flags, yet as described the next action waits for the push when buffers can flow.
  ranvik_register_action_type ("appsrc-push", "core", _execute_appsrc_push, push_params,
      "Queues a sample in an appsrc. If the pipeline state allows flow of buffers, the next "
      "action is not run until the buffer has been pushed.", RANVIK_ACTION_TYPE_NONE);

  // The appsrc name is the only parameter.
  RanvikActionParameter eos_params[] = {
    PARAM ("target-element-name", "The name of the appsrc to emit EOS on", TRUE, "string",
        nullptr, nullptr),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("appsrc-eos", "core", _execute_appsrc_eos, eos_params,
      "Queues a EOS event in an appsrc.", RANVIK_ACTION_TYPE_NONE);

  // "sink" and "src" are both mandatory and each takes the "sub-pipeline-name/name" form.
  // "forward-eos" defaults to true.
  RanvikActionParameter forward_params[] = {
    PARAM ("sink", "The name of the appsink to forward samples from, as `name` or "
        "`sub-pipeline-name/name`", TRUE, "string", nullptr, nullptr),
    PARAM ("src", "The name of the appsrc to push samples into, as `name` or "
        "`sub-pipeline-name/name`", TRUE, "string", nullptr, nullptr),
    PARAM ("forward-eos", "Whether to forward the end of stream too", FALSE, "bool",
        nullptr, "true"),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("appsink-forward-to-appsrc", "core",
      _execute_forward_appsink_to_appsrc,
      forward_params, "Pull samples from an appsink and push them to an appsrc",
      RANVIK_ACTION_TYPE_NONE);

  // The flush goes to the named appsrc. "reset-time" defaults to TRUE.
  RanvikActionParameter flush_params[] = {
    PARAM ("target-element-name", "The name of the appsrc to flush on", TRUE, "string",
        nullptr, nullptr),
    PARAM ("reset-time", "Whether the flush should reset running time", FALSE, "boolean",
        nullptr, "TRUE"),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("flush", "core", _execute_flush, flush_params,
      "Sends FLUSH_START and FLUSH_STOP events.", RANVIK_ACTION_TYPE_NONE);

  // "as-config" defaults to false.
  RanvikActionParameter disable_plugin_params[] = {
    PARAM ("plugin-name", "The name of a GstPlugin", TRUE, "string", nullptr, nullptr),
    PARAM ("as-config", "Execute action as a config action (meaning when loading the "
        "scenario)", FALSE, "boolean", nullptr, "false"),
    PARAMS_END,
  };
  // The type carries RANVIK_ACTION_TYPE_NONE, not RANVIK_ACTION_TYPE_CONFIG, even though its
  // "as-config" parameter is described as running it when the scenario loads.
  ranvik_register_action_type ("disable-plugin", "core", _execute_disable_plugin,
      disable_plugin_params, "Disables a GstPlugin", RANVIK_ACTION_TYPE_NONE);
}

// Registers the types that check samples, clock, position and caps, together with
// "video-request-key-unit".
static void
_register_check_types (void)
{
  // The sink can be given by name or by factory name. "checksum" can come from a variable defined
  // with set-vars.
  RanvikActionParameter last_sample_params[] = {
    PARAM ("sink-name", "The name of the sink element to check sample on.", FALSE, "string",
        nullptr, nullptr),
    PARAM ("sink-factory-name", "The name of the factory of the sink element to check "
        "sample on.", FALSE, "string", nullptr, nullptr),
    PARAM ("sinkpad-caps", "The caps (as string) of the sink to check.", FALSE, "string",
        nullptr, nullptr),
    PARAM ("checksum", "The reference checksum of the buffer.", FALSE, "string", nullptr,
        nullptr),
    PARAM ("timecode-frame-number", "The frame number of the buffer as specified on its "
        "GstVideoTimeCodeMeta", FALSE, "string", nullptr, nullptr),
    PARAMS_END,
  };
  // Both a check and non-blocking, so later actions are not held back while it runs.
  ranvik_register_action_type ("check-last-sample", "core", _execute_check_last_sample,
      last_sample_params,
      "Checks the last-sample checksum or frame number (set on its GstVideoTimeCodeMeta) on "
      "declared Sink element. This allows checking the checksum of a buffer after a 'seek' "
      "or after a GESTimeline 'commit' for example",
      static_cast<RanvikActionTypeFlags> (RANVIK_ACTION_TYPE_CHECK
          | RANVIK_ACTION_TYPE_NON_BLOCKING));

  // Both expectations are optional. Without them the crank is made unchecked.
  RanvikActionParameter crank_params[] = {
    PARAM ("expected-time", "Expected clock time after cranking", FALSE, "GstClockTime",
        nullptr, nullptr),
    PARAM ("expected-elapsed-time", "Check time elapsed during the clock cranking", FALSE,
        "GstClockTime", nullptr, nullptr),
    PARAMS_END,
  };
  // As the description says, using it implies a test clock driven by the scenario. It is also
  // marked clock-bound.
  ranvik_register_action_type ("crank-clock", "core", _execute_crank_clock, crank_params,
      "Crank the clock, possibly checking how much time was supposed to be waited on the "
      "clock and/or the clock running time after the crank. Using one `crank-clock` action "
      "in a scenario implies that the scenario is driving the clock and a "
      "#GstTestClock will be used.", RANVIK_ACTION_TYPE_NEEDS_CLOCK);

  // With no target given, the klass defaults to "Video/Encoder". "running-time" may use the
  // plain-form position and duration variables. "pad" and "srcpad" default to "sink" and "src".
  RanvikActionParameter key_unit_params[] = {
    PARAM ("direction", "The direction for the event to travel, should be in\n"
        "  * [upstream, downstream]", TRUE, "string", nullptr, nullptr),
    PARAM ("running-time", "The running_time can be set to request a new key unit at a "
        "specific running_time.\nIf not set, GST_CLOCK_TIME_NONE will be used so upstream "
        "elements will produce a new key unit as soon as possible.", FALSE,
        "double or string", POSITION_VARIABLES_PLAIN, nullptr),
    PARAM ("all-headers", "TRUE to produce headers when starting a new key unit", FALSE,
        "boolean", nullptr, "FALSE"),
    PARAM ("count", "integer that can be used to number key units", FALSE, "int", nullptr,
        "0"),
    PARAM ("target-element-name", "The name of the GstElement to send a send force-key-unit "
        "to", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-factory-name", "The factory name of the GstElements to send a "
        "send force-key-unit to", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-klass", "The klass of the GstElements to send a send "
        "force-key-unit to", FALSE, "string", nullptr, "Video/Encoder"),
    PARAM ("pad", "The name of the GstPad to send a send force-key-unit to", FALSE,
        "string", nullptr, "sink"),
    PARAM ("srcpad", "The name of the GstPad to send a send force-key-unit to", FALSE,
        "string", nullptr, "src"),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("video-request-key-unit", "core", _execute_request_key_unit,
      key_unit_params, "Request a video key unit", RANVIK_ACTION_TYPE_NONE);

  // The expected position is mandatory and given as a GstClockTime.
  RanvikActionParameter position_params[] = {
    PARAM ("expected-position", "The expected pipeline position", TRUE, "GstClockTime",
        nullptr, nullptr),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("check-position", "core", _execute_check_position,
      position_params, "Check current pipeline position.\n", RANVIK_ACTION_TYPE_NONE);

  // A missing "expected-caps" means the pad is expected to have no caps. "comparison-type" chooses
  // between intersecting and exact equality.
  RanvikActionParameter pad_caps_params[] = {
    PARAM ("expected-caps", "The expected caps. If not present, expected no caps to be set",
        FALSE, "caps,structure", nullptr, nullptr),
    PARAM ("target-element-name", "The name of the GstElement to send a send force-key-unit "
        "to", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-factory-name", "The factory name of the GstElements to get pad "
        "from", FALSE, "string", nullptr, nullptr),
    PARAM ("target-element-klass", "The klass of the GstElements to get pad from", FALSE,
        "string", nullptr, nullptr),
    PARAM ("pad", "The name of the GstPad to get pad from", FALSE, "string", nullptr,
        nullptr),
    PARAM ("comparison-type", "How to compare the caps: `intersect` or `equal`", FALSE,
        "string in [intersect, equal]", nullptr, nullptr),
    PARAMS_END,
  };
  // Registered as a check type.
  ranvik_register_action_type ("check-current-pad-caps", "core", _execute_check_pad_caps,
      pad_caps_params, "Check currently set caps on a particular pad.\n",
      RANVIK_ACTION_TYPE_CHECK);
}

// Registers external commands, action repetition, sub-pipelines and HTTP.
static void
_register_process_types (void)
{
  // "argv" holds the program first and its arguments after it. "env" adds one variable per string
  // field.
  RanvikActionParameter run_command_params[] = {
    PARAM ("argv", "The subprocess arguments, the program first", TRUE, "(string){array,}",
        nullptr, nullptr),
    PARAM ("env", "Extra environment variables to set, one string field each", FALSE,
        "structure", nullptr, nullptr),
    PARAMS_END,
  };
  // CAN_BE_OPTIONAL is the only flag this type carries.
  ranvik_register_action_type ("run-command", "core", _run_command,
      run_command_params, "Run an external command.",
      RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL);

  // "actions" may be an array of structures or a string. The range or value list it loops over
  // comes from a field whose name is not fixed, so it is not in the table.
  RanvikActionParameter foreach_params[] = {
    PARAM ("actions", "The array of actions to repeat, as structures or strings", TRUE,
        "{array: [structures], or string}", nullptr, nullptr),
    PARAMS_END,
  };
  // A NULL execute function, so the type acts only through the prepare hook set just below.
  RanvikActionType *foreach = ranvik_register_action_type ("foreach", "core", nullptr,
      foreach_params,
      "Run actions defined in the `actions` array the number of times specified with a "
      "GstIntRange `i=[start, end, step]` parameter passed in, one and only range is "
      "required as parameter; an array of values `v=<a, b, c>` can be given instead.",
      RANVIK_ACTION_TYPE_NONE);
  // The prepare hook is set after registration, like the one on "set-property".
  foreach->prepare = ranvik_foreach_prepare;

  // Only "pipeline-name" is mandatory.
  RanvikActionParameter run_on_sub_params[] = {
    PARAM ("pipeline-name", "The name of the sub-pipeline", TRUE, "(string)", nullptr,
        nullptr),
    PARAM ("action", "The action to run on the sub-pipeline's scenario", FALSE,
        "[structures]", nullptr, nullptr),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("run-on-sub-pipeline", "core", _execute_on_sub_scenario,
      run_on_sub_params, "Execute an action on a sub-pipeline", RANVIK_ACTION_TYPE_NONE);

  // Only "desc", in launch syntax, is mandatory. "scenario" can be inline structures or the name
  // of a scenario.
  RanvikActionParameter create_sub_params[] = {
    PARAM ("name", "The name of the new pipeline", FALSE, "(string)", nullptr, nullptr),
    PARAM ("desc", "The description of the pipeline, in the launch syntax", TRUE, "string",
        nullptr, nullptr),
    PARAM ("scenario", "A scenario to run on the new pipeline: its structures, or the name "
        "of a scenario", FALSE, "{array of [structures]}", nullptr, nullptr),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("create-sub-pipeline", "core", _create_sub_pipeline,
      create_sub_params,
      "Create a sub-pipeline, optionally driven by a scenario of its own.",
      RANVIK_ACTION_TYPE_NONE);

  // "uri" and "method" are mandatory. The "headers" value is used as the Content-Type and defaults
  // to application/json. "expected-response" must match the body exactly.
  RanvikActionParameter http_request_params[] = {
    PARAM ("uri", "The absolute URI of the request, with host, port and path", TRUE,
        "string", nullptr, nullptr),
    PARAM ("method", "The request method (GET, POST...)", TRUE, "string", nullptr, nullptr),
    PARAM ("body", "The body of the request", FALSE, "string", nullptr, nullptr),
    PARAM ("headers", "The value of the Content-Type header", FALSE, "string", nullptr,
        "application/json"),
    PARAM ("expected-response", "The exact body the response must have", FALSE, "string",
        nullptr, nullptr),
    PARAMS_END,
  };
  // Plain action with no flags.
  ranvik_register_action_type ("http-request", "core", _execute_http_request,
      http_request_params, "Sends an HTTP request and checks the answer.",
      RANVIK_ACTION_TYPE_NONE);

  // "working-directory" is mandatory. "no-pipe" defaults to false.
  RanvikActionParameter http_server_params[] = {
    PARAM ("working-directory", "The directory the server serves", TRUE, "string", nullptr,
        nullptr),
    PARAM ("no-pipe", "Leave the server's error output on the harness's own", FALSE,
        "bool", nullptr, "false"),
    PARAMS_END,
  };
  // As the description says, later actions can read the server's port through the http_server_port
  // variable.
  ranvik_register_action_type ("start-http-server", "core", _execute_start_http_server,
      http_server_params,
      "Starts an HTTP server and publishes its port in the `http_server_port` variable.",
      RANVIK_ACTION_TYPE_NONE);
}

/**
 * register_action_types: (skip)
 *
 * Registers the library's own action types ("core"), in the order the
 * listing shows them. Calling it again re-registers them in the same order.
 */
void
register_action_types (void)
{
  // Runs first, before any registration below.
  _ranvik_scenario_init_debug ();

  // The order of these calls is the order in which the types are registered.
  _register_meta ();
  _register_playback_types ();
  _register_stream_types ();
  _register_wait ();
  _register_registry_types ();
  _register_property_types ();
  _register_app_types ();
  _register_check_types ();
  _register_process_types ();

  // Two internal check types with no table and a NULL description, registered last. They compare
  // call counts and nesting depth against the action's own fields.
  ranvik_register_action_type ("priv_check-action-type-calls", "core",
      _execute_check_action_type_calls, nullptr, nullptr, RANVIK_ACTION_TYPE_NONE);
  ranvik_register_action_type ("priv_check-subaction-level", "core",
      _execute_check_subaction_level, nullptr, nullptr, RANVIK_ACTION_TYPE_NONE);
}
