/* ranvik: reading scenarios — structures into actions, the scenario listing
 * and the configuration actions executed at start-up */
#include "ranvik-scenario-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"
#include "ranvik.h"

#include <algorithm>
#include <string>
#include <vector>

// Turns parsed scenario structures into queued actions and scenario settings, lists scenario
// descriptions, and runs configuration actions at start-up. ranvik_scenario_load_structures walks
// the structures in order: "description" and "meta" entries feed the scenario's private settings
// through _read_description, and every other entry becomes an action after its mandatory
// parameters are checked. The listing path reuses ranvik_scenario_check_and_set_needs_clock_sync
// to build each file's description, marked when an action type needs the clock, and writes it as
// one key-file group. init_scenarios must register the action types before it looks up the types
// named by configuration entries.
#define GST_CAT_DEFAULT ranvik_scenario_debug

/* Reads the keys of a "description" (or "meta") structure into @scenario. */
static void
_read_description (RanvikScenario *scenario, GstStructure *structure, gboolean *is_config)
{
  RanvikScenarioPrivate *priv = scenario->priv;

  // gst_structure_get_boolean leaves the target untouched when the field is absent or not a
  // boolean, so a later description only overrides the keys it actually carries.
  gst_structure_get_boolean (structure, "is-config", is_config);
  gst_structure_get_boolean (structure, "handles-states", &priv->handles_state);

  // A state may be given as a name or as an enum value. When neither is given, a scenario that
  // does not handle states falls back to PLAYING, while one that handles states keeps whatever
  // target it already had.
  const GValue *target = gst_structure_get_value (structure, "target-state");
  if (target && G_VALUE_HOLDS_STRING (target)) {
    guint state;
    ranvik_utils_enum_from_str (GST_TYPE_STATE, g_value_get_string (target), &state);
    priv->target_state = static_cast<GstState> (state);
  } else if (target && G_VALUE_HOLDS_ENUM (target)) {
    priv->target_state = static_cast<GstState> (g_value_get_enum (target));
  } else if (!priv->handles_state) {
    priv->target_state = GST_STATE_PLAYING;
  }

  gst_structure_get_boolean (structure, "ignore-eos", &priv->ignore_eos);
  gst_structure_get_boolean (structure, "ignore-invalid-positions",
      &priv->ignore_invalid_positions);
  gst_structure_get_boolean (structure, "allow-errors", &priv->allow_errors);
  gst_structure_get_boolean (structure, "actions-on-idle", &priv->execute_on_idle);

  if (const gchar *pipeline_name = gst_structure_get_string (structure, "pipeline-name")) {
    g_free (priv->pipeline_name);
    priv->pipeline_name = g_strdup (pipeline_name);
  }
  // The value is read only when the field is present, so a description without it keeps the
  // earlier latency.
  if (gst_structure_has_field (structure, "max-latency"))
    ranvik_utils_get_clocktime (structure, "max-latency", &priv->max_latency);
  gst_structure_get_int (structure, "max-dropped", &priv->max_dropped);

  gboolean monitor_all = FALSE;
  // Only an explicit true turns monitoring on. The runner is reached through the reporter, and
  // without a runner the key has no effect.
  if (gst_structure_get_boolean (structure, "monitor-all-pipelines", &monitor_all)
      && monitor_all) {
    g_autoptr (RanvikRunner) runner = ranvik_reporter_get_runner (RANVIK_REPORTER (scenario));
    if (runner)
      ranvik_runner_set_monitor_all_pipelines (runner, TRUE);
  }

  // Only the last description read is kept as a structure, whereas the private settings taken from
  // several descriptions accumulate.
  if (scenario->description)
    gst_structure_free (scenario->description);
  scenario->description = gst_structure_copy (structure);
}

static bool
_is_description (const gchar *name)
{
  // g_strcmp0 accepts nullptr, so a structure without a name never counts as a description.
  return g_strcmp0 (name, "description") == 0 || g_strcmp0 (name, "meta") == 0;
}

/**
 * ranvik_scenario_load_structures: (skip)
 * @scenario: the scenario being created
 * @structures: (transfer full) (element-type GstStructure): what was read
 * @is_config: (out): whether the structures make a configuration scenario
 * @origin_file: (nullable): where they come from
 *
 * Turns structures into queued actions and the scenario's description.
 * Unknown types and missing mandatory fields stop the program.
 *
 * Returns: %FALSE when there was nothing to load or an action could not be
 * created.
 */
gboolean
ranvik_scenario_load_structures (RanvikScenario *scenario, GList *structures,
    gboolean *is_config, const gchar *origin_file)
{
  RanvikScenarioPrivate *priv = scenario->priv;
  gboolean ret = TRUE;

  *is_config = FALSE;
  if (!structures) {
    GST_INFO_OBJECT (scenario, "No structures provided");
    return FALSE;
  }

  // The loading flag and the list tail are set only while the loop runs, and both are reset after
  // it, including when the loop breaks on a failed action.
  priv->loading = TRUE;
  priv->loading_tail = g_list_last (priv->actions);
  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    const gchar *type_name = gst_structure_get_name (structure);

    if (_is_description (type_name)) {
      _read_description (scenario, structure, is_config);
      continue;
    }

    RanvikActionType *type = _find_action_type (type_name);
    // ranvik_error_structure stops the program, so past this block type is never null. Only
    // optional-action-type lets an unknown type be skipped silently.
    if (!type) {
      if (gst_structure_has_field (structure, "optional-action-type")) {
        GST_INFO_OBJECT (scenario, "Action type not found %s but marked as not mandatory",
            type_name);
        continue;
      }
      ranvik_error_structure (structure, "Unknown action type: '%s'", type_name);
    }

    gboolean on_clock = FALSE;
    // At most one test clock is created, on the first "crank-clock" action or action with
    // on-clock=true, and every later such action reuses it.
    if ((g_strcmp0 (type_name, "crank-clock") == 0
            || (gst_structure_get_boolean (structure, "on-clock", &on_clock) && on_clock))
        && !priv->clock) {
      priv->clock = GST_TEST_CLOCK (gst_test_clock_new ());
    }

    // The parameter table ends at an entry whose name is null, and a type with no table is checked
    // against nothing.
    for (RanvikActionParameter *p = type->parameters; p && p->name; p++) {
      if (p->mandatory && !gst_structure_has_field (structure, p->name))
        ranvik_error_structure (structure, "Mandatory field '%s' not present in structure: %"
            GST_PTR_FORMAT, p->name, structure);
    }

    RanvikAction *action = ranvik_action_new (scenario, type, structure, TRUE);
    // One action in error state stops the whole load and makes it return FALSE. The actions after
    // it are not created.
    if (action->priv->state == RANVIK_EXECUTE_ACTION_ERROR) {
      GST_ERROR_OBJECT (scenario, "Newly created action: %" GST_PTR_FORMAT
          " was in error state", structure);
      ranvik_action_unref (action);
      ret = FALSE;
      break;
    }
    // Numbers follow load order and keep counting across loads, since num_actions is not reset
    // here. For example, loading three actions into a scenario that already numbered two gives
    // them 2, 3 and 4.
    action->action_number = priv->num_actions++;
    if (action->priv->state == RANVIK_EXECUTE_ACTION_OK)
      GST_DEBUG_OBJECT (scenario, "Unrefing action that has already been executed");
    // Only the loop's own reference is dropped here; this function keeps nothing to the action.
    ranvik_action_unref (action);
  }

  priv->loading = FALSE;
  priv->loading_tail = nullptr;

  // Core configuration overrides the scenario's own values only after a successful load. Entries
  // apply in list order, so the last one carrying a field wins, and a max-latency that is not a
  // valid time is ignored.
  if (ret) {
    for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
      auto *config = static_cast<GstStructure *> (l->data);
      GstClockTime max_latency;
      if (gst_structure_has_field (config, "max-latency")
          && ranvik_utils_get_clocktime (config, "max-latency", &max_latency)
          && GST_CLOCK_TIME_IS_VALID (max_latency))
        priv->max_latency = max_latency;
      gst_structure_get_int (config, "max-dropped", &priv->max_dropped);
    }
  }

  // The list is freed on every path that reaches here. An empty list returned earlier with nothing
  // to free.
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (gst_structure_free));
  return ret;
}

/**
 * ranvik_scenario_check_and_set_needs_clock_sync:
 * @structures: (element-type GstStructure): a scenario's structures
 * @meta: (out) (transfer full) (nullable): a copy of its description, with
 *   `need-clock-sync` set when a clock is needed
 *
 * Returns: whether an action of the scenario needs the pipeline clock.
 */
gboolean
ranvik_scenario_check_and_set_needs_clock_sync (GList *structures, GstStructure **meta)
{
  GstStructure *description = nullptr;
  gboolean needs_clock = FALSE;

  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    const gchar *name = gst_structure_get_name (structure);
    if (_is_description (name)) {
      // Only the first description is copied. Unknown action types are skipped here, without the
      // error the loader raises.
      if (!description)
        description = gst_structure_copy (structure);
      continue;
    }
    RanvikActionType *type = _find_action_type (name);
    if (type && (type->flags & RANVIK_ACTION_TYPE_NEEDS_CLOCK))
      needs_clock = TRUE;
  }

  if (needs_clock) {
    // When a clock is needed and the scenario has no description, a minimal one is made, so a
    // description always exists in that case.
    if (description)
      gst_structure_set (description, "need-clock-sync", G_TYPE_BOOLEAN, TRUE, nullptr);
    else
      description = gst_structure_from_string ("description, need-clock-sync=true;", nullptr);
  }

  // With meta set the caller owns the copy, which is null when there is no description and no
  // clock is needed. Otherwise the copy is freed here.
  if (meta)
    *meta = description;
  else if (description)
    gst_structure_free (description);
  return needs_clock;
}

static bool
_is_listable (const gchar *path)
{
  return g_str_has_suffix (path, ".scenario") || g_str_has_suffix (path, ".ranviktest");
}

/* Adds the group of one scenario or test file to @kf. */
static bool
_add_description (GKeyFile *kf, const gchar *path)
{
  // Only a wrong suffix or a file that is not regular counts as a failure. A file that parses to
  // nothing still gets a group with the single key "noinfo".
  if (!_is_listable (path) || !g_file_test (path, G_FILE_TEST_IS_REGULAR))
    return false;

  g_autofree gchar *full_path = nullptr;
  GList *structures = ranvik_utils_structs_parse_from_filename (path,
      ranvik_scenario_get_include_paths, &full_path);

  GstStructure *meta = nullptr;
  ranvik_scenario_check_and_set_needs_clock_sync (structures, &meta);
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (gst_structure_free));

  // The group is named after the resolved path when the parser returns one, so the same file
  // reached by two names lands in one group.
  const gchar *group = full_path ? full_path : path;
  if (!meta) {
    g_key_file_set_value (kf, group, "noinfo", "nothing");
    return true;
  }

  // Values are serialised and then unescaped with g_strcompress, so the key file holds text such
  // as real line breaks instead of escape sequences.
  for (gint i = 0; i < gst_structure_n_fields (meta); i++) {
    const gchar *field = gst_structure_nth_field_name (meta, i);
    if (ranvik_structure_file_field_is_metadata (field))
      continue;
    g_autofree gchar *serialized = gst_value_serialize (gst_structure_get_value (meta, field));
    g_autofree gchar *value = g_strcompress (serialized ? serialized : "");
    g_key_file_set_value (kf, group, field, value);
  }
  gst_structure_free (meta);
  return true;
}

static void
_add_directory (GKeyFile *kf, const gchar *directory)
{
  g_autoptr (GDir) dir = g_dir_open (directory, 0, nullptr);
  if (!dir)
    return;

  /* Directory order is arbitrary; the listing is not. */
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name (dir))
    names.emplace_back (name);
  // Sorting by byte value gives the same listing on every run.
  std::sort (names.begin (), names.end ());

  for (const std::string &name : names) {
    g_autofree gchar *path = g_build_filename (directory, name.c_str (), nullptr);
    _add_description (kf, path);
  }
}

/**
 * ranvik_list_scenarios:
 * @scenarios: (array length=num_scenarios) (nullable): files to describe;
 *   none lists the standard places
 * @num_scenarios: length of @scenarios
 * @output_file: (nullable): where to write the listing too
 *
 * Prints the descriptions of scenarios as a key file.
 *
 * Returns: 1 when a named file could not be read, else 0.
 */
int
ranvik_list_scenarios (gchar **scenarios, gint num_scenarios, gchar *output_file)
{
  g_autoptr (GKeyFile) kf = g_key_file_new ();
  int res = 0;

  if (num_scenarios > 0) {
    for (gint i = 0; i < num_scenarios; i++) {
      if (!_add_description (kf, scenarios[i])) {
        GST_ERROR ("Could not parse scenario: %s", scenarios[i]);
        res = 1;
      }
    }
  } else {
    // Directories are scanned in this order, and a scenario found at the same resolved path twice
    // has its keys overwritten by the later read.
    g_autofree gchar *user_dir = g_build_filename (g_get_user_data_dir (), "gstreamer-1.0",
        "ranvik", "scenarios", nullptr);
    _add_directory (kf, user_dir);
    g_autofree gchar *data_dir = g_build_filename (RANVIK_DATADIR, "gstreamer-1.0",
        "ranvik", "scenarios", nullptr);
    _add_directory (kf, data_dir);
    if (const gchar *uninstalled = _ranvik_uninstalled_scenarios_dir ())
      _add_directory (kf, uninstalled);
    if (const gchar *env = g_getenv ("RANVIK_SCENARIOS_PATH")) {
      g_auto (GStrv) dirs = g_strsplit (env, ":", -1);
      // Empty entries are skipped, so "a::b" scans only a and b.
      for (gchar **dir = dirs; *dir; dir++) {
        if (**dir)
          _add_directory (kf, *dir);
      }
    }
    // This directory is relative to the current working directory.
    _add_directory (kf, "data/scenarios");
  }

  g_autoptr (GError) error = nullptr;
  gsize length = 0;
  g_autofree gchar *text = g_key_file_to_data (kf, &length, &error);
  // When serialisation fails nothing is printed, and the result reflects only named files that
  // could not be read.
  if (!text) {
    GST_WARNING ("Got error '%s' listing scenarios", error ? error->message : "unknown");
    return res;
  }

  ranvik_printf (nullptr, "All scenarios available:\n%s", text);
  g_autoptr (GError) write_error = nullptr;
  if (output_file && !g_file_set_contents (output_file, text, -1, &write_error)) {
    GST_WARNING ("Error writing to file '%s'", output_file);
    /* The caller asked for the file: its absence must not pass for success. */
    g_printerr ("Error writing to file '%s': %s\n", output_file, write_error->message);
    // TRUE is 1, so a failed write gives the same result as an unreadable named file.
    res = TRUE;
  }
  return res;
}

static bool
_type_has_parameter (RanvikActionType *type, const gchar *name)
{
  for (RanvikActionParameter *p = type->parameters; p && p->name; p++) {
    if (g_strcmp0 (p->name, name) == 0)
      return true;
  }
  return false;
}

/**
 * init_scenarios: (skip)
 *
 * Registers the built-in action types and executes the configuration
 * actions named in the core configuration (library initialisation).
 */
void
init_scenarios (void)
{
  _ranvik_scenario_init_debug ();
  _ranvik_scenario_install_print_hooks ();
  register_action_types ();

  // Configuration entries without an "action" field are not actions and are passed over.
  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    auto *config = static_cast<GstStructure *> (l->data);
    const gchar *action_name = gst_structure_get_string (config, "action");
    if (!action_name)
      continue;

    /* "dot-pipeline" entries are read by the runner for its graph dumps. */
    if (g_strcmp0 (action_name, "dot-pipeline") == 0) {
      GST_INFO ("Action type %s from configuration files is handled.", action_name);
      continue;
    }

    RanvikActionType *type = _find_action_type (action_name);
    if (!type)
      ranvik_error_structure (config, "[CONFIG ERROR] Action type %s not found", action_name);

    // Types handled in configuration read their entries elsewhere, so no action is created for
    // them.
    if (type->flags & RANVIK_ACTION_TYPE_HANDLED_IN_CONFIG) {
      GST_INFO ("Action type %s from configuration files is handled.", action_name);
      continue;
    }

    // An entry must name a config action type or a type that accepts "as-config". Anything else
    // stops the program.
    if (!RANVIK_ACTION_TYPE_IS_CONFIG (type) && !_type_has_parameter (type, "as-config"))
      ranvik_error_structure (config, "[CONFIG ERROR] Action '%s' is not a config action",
          action_name);

    // The configuration structure is changed in place: it gains as-config and is renamed to the
    // type's name before the action is built from it.
    gst_structure_set (config, "as-config", G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_structure_set_name (config, type->name);
    // The action has no scenario, and its reference is dropped at once, so this loop keeps nothing
    // after creation.
    RanvikAction *action = ranvik_action_new (nullptr, type, config, FALSE);
    ranvik_action_unref (action);
  }
}
