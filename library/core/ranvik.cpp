/* ranvik: library initialisation and shutdown, the library's private plug-in
 * registry, configuration structures and test files. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* dladdr */
#endif

#include "ranvik.h"
#include "ranvik-private.h"
#include "ranvik-override-private.h"
#include "ranvik-ptr-private.h"
#include "ranvik-utils-private.h"
extern "C" {
#include "ranvik-resources.h"
}

#include <clocale>
#include <cstring>
#include <utility>
#include <dlfcn.h>

GstDebugCategory *_ranvik_debug = nullptr;
#define GST_CAT_DEFAULT _ranvik_debug

static gboolean ranvik_initialized = FALSE;
static GRecMutex init_lock;

static GstRegistry *_ranvik_registry_default = nullptr;
static GMutex _ranvik_registry_mutex;

static GstClockTime _start_time = GST_CLOCK_TIME_NONE;
static GQuark _monitor_quark = 0;

GstClockTime
_ranvik_get_start_time (void)
{
  return _start_time;
}

GQuark
_ranvik_get_monitor_quark (void)
{
  if (!_monitor_quark)
    _monitor_quark = g_quark_from_static_string ("ranvik-monitor");
  return _monitor_quark;
}

/**
 * ranvik_get_resource:
 *
 * Returns: (transfer none): the help texts compiled into the library.
 */
GResource *
ranvik_get_resource (void)
{
  return _ranvik_get_resource ();
}

/**
 * ranvik_init_debug:
 *
 * Creates the "ranvik" debug category. The program calls it right after
 * gst_init() so that messages logged before ranvik_init() have a category.
 */
void
ranvik_init_debug (void)
{
  static gsize done = 0;

  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (_ranvik_debug, "ranvik", 0, "Ranvik library");
    g_once_init_leave (&done, 1);
  }
}

/* ------------------------------------------------------------------------
 * Configuration structures
 *
 * Collected once per process, on the first request: the `configs` of the
 * loaded test file, then every entry of RANVIK_CONFIG (a structure file or
 * inline structures). Each structure counts the requests that returned it,
 * so that the end of the run can name those nobody asked for. */

static GMutex all_configs_lock;
static gboolean got_configs = FALSE;
static gboolean loaded_globals = FALSE;
static GList *all_configs = nullptr;
static GList *core_config = nullptr;
/* Plug-ins whose configuration list is cached on them, so that shutdown can
 * take the lists off again: they point at structures freed then. */
static GList *plugins_with_config = nullptr;

static constexpr const gchar *kPluginConfigKey = "ranvik-plugin-config";

static GList *_get_meta_array_field (const gchar *fieldname);

/* Inline entries of RANVIK_CONFIG start with a structure name: an ASCII
 * letter followed by letters, digits and "/-_.:+" up to the first ",". */
static gboolean
_is_valid_inline_name (const gchar *entry)
{
  if (!g_ascii_isalpha (entry[0])) {
    GST_INFO ("Invalid character '%c' at offset 0 in structure name: %s", entry[0], entry);
    g_printerr ("RANVIK_CONFIG: ignoring '%s': neither a file nor a structure (invalid "
        "character '%c' at offset 0 in structure name)\n", entry, entry[0]);
    return FALSE;
  }

  for (guint i = 1; entry[i] && entry[i] != ','; i++) {
    gchar c = entry[i];
    if (!g_ascii_isalnum (c) && !strchr ("/-_.:+", c)) {
      GST_INFO ("Invalid character '%c' at offset %u in structure name: %s", c, i, entry);
      g_printerr ("RANVIK_CONFIG: ignoring '%s': neither a file nor a structure (invalid "
          "character '%c' at offset %u in structure name)\n", entry, c, i);
      return FALSE;
    }
  }
  return TRUE;
}

static GList *
_parse_inline_configs (const gchar *entry)
{
  if (!_is_valid_inline_name (entry))
    return nullptr;

  if (_ranvik_structure_text_nesting_depth (entry) > RANVIK_MAX_NESTING_DEPTH) {
    g_printerr ("RANVIK_CONFIG: ignoring an entry whose values nest more than %d levels "
        "deep\n", RANVIK_MAX_NESTING_DEPTH);
    return nullptr;
  }

  g_autoptr (GstCaps) caps = gst_caps_from_string (entry);
  if (!caps) {
    g_printerr ("RANVIK_CONFIG: ignoring '%s': neither a file nor a valid structure\n", entry);
    return nullptr;
  }

  GList *res = nullptr;
  for (guint i = 0; i < gst_caps_get_size (caps); i++)
    res = g_list_append (res, gst_structure_copy (gst_caps_get_structure (caps, i)));
  return res;
}

static void
_load_config_entry_unlocked (const gchar *entry)
{
  GstStructure *vars = gst_structure_new_empty ("vars");
  GList *structures;

  if (g_file_test (entry, G_FILE_TEST_EXISTS)) {
    g_autofree gchar *path = nullptr;
    structures = ranvik_utils_structs_parse_from_filename (entry, nullptr, &path);
    ranvik_structure_set_variables_from_struct_file (vars, path);
  } else {
    structures = _parse_inline_configs (entry);
  }

  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);

    if (gst_structure_has_field (structure, "set-vars")) {
      /* Variables for the structures that follow in the same entry. */
      gst_structure_remove_field (structure, "set-vars");
      gst_structure_foreach (structure, [] (GQuark field, const GValue *value, gpointer vars) -> gboolean {
        if (!ranvik_structure_file_field_is_metadata (g_quark_to_string (field)))
          gst_structure_id_set_value (static_cast<GstStructure *> (vars), field, value);
        return TRUE;
      }, vars);
      gst_structure_free (structure);
    } else if (!loaded_globals && gst_structure_has_name (structure, "set-globals")) {
      ranvik_structure_resolve_variables (structure, structure, vars,
          RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL);
      ranvik_set_globals (structure);
      gst_structure_free (structure);
    } else {
      ranvik_structure_resolve_variables (structure, structure, vars,
          RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL);
      all_configs = g_list_append (all_configs, structure);
    }
  }
  g_list_free (structures);

  loaded_globals = TRUE;
  gst_structure_free (vars);
}

static void
_collect_configs_unlocked (void)
{
  if (got_configs)
    return;
  got_configs = TRUE;

  all_configs = _get_meta_array_field ("configs");

  const gchar *config = g_getenv ("RANVIK_CONFIG");
  if (!config)
    return;

  g_auto (GStrv) entries = g_strsplit (config, ";", -1);
  for (gchar **entry = entries; *entry; entry++) {
    if (**entry)
      _load_config_entry_unlocked (*entry);
  }
}

/* The structures named @suffix, each counted as used once more; all of
 * them, uncounted, for %NULL. */
static GList *
_get_config_unlocked (const gchar *suffix)
{
  _collect_configs_unlocked ();

  if (!suffix)
    return g_list_copy (all_configs);

  GList *res = nullptr;
  for (GList *l = all_configs; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    if (!gst_structure_has_name (structure, suffix))
      continue;

    gint n_usages = 0;
    gst_structure_get_int (structure, "__n_usages__", &n_usages);
    gst_structure_set (structure, "__n_usages__", G_TYPE_INT, n_usages + 1, nullptr);
    res = g_list_prepend (res, structure);
  }
  return g_list_reverse (res);
}

/**
 * ranvik_get_config:
 * @suffix: (nullable): the name of the wanted structures, or %NULL for all
 *
 * Each structure returned for a name counts as used once more; asking for
 * %NULL counts nothing.
 *
 * Returns: (transfer container) (element-type GstStructure): the configuration
 * structures named @suffix, in collection order; free the list, never the
 * structures.
 */
GList *
ranvik_get_config (const gchar *suffix)
{
  ranvik::Locker lock (&all_configs_lock);
  return _get_config_unlocked (suffix);
}

/**
 * ranvik_plugin_get_config:
 * @plugin: (nullable): a plug-in, or %NULL for the library's own "core" list
 *
 * The list is requested once per plug-in (and once for "core") and kept,
 * so a plug-in counts as one usage however often it asks.
 *
 * Returns: (transfer none) (element-type GstStructure): the configuration
 * structures named like @plugin.
 */
GList *
ranvik_plugin_get_config (GstPlugin *plugin)
{
  g_return_val_if_fail (plugin == nullptr || GST_IS_PLUGIN (plugin), nullptr);

  ranvik::Locker lock (&all_configs_lock);

  if (!plugin) {
    if (!core_config)
      core_config = _get_config_unlocked ("core");
    return core_config;
  }

  auto *cached = static_cast<GList *> (g_object_get_data (G_OBJECT (plugin), kPluginConfigKey));
  if (cached)
    return cached;

  GList *config = _get_config_unlocked (gst_plugin_get_name (plugin));
  if (config) {
    g_object_set_data_full (G_OBJECT (plugin), kPluginConfigKey, config,
        (GDestroyNotify) g_list_free);
    plugins_with_config = g_list_prepend (plugins_with_config, gst_object_ref (plugin));
  }
  return config;
}

/**
 * ranvik_fail_on_missing_plugin:
 *
 * Returns: the "fail-on-missing-plugin" field of the first "core"
 * configuration structure that has it, %FALSE when none has it.
 */
gboolean
ranvik_fail_on_missing_plugin (void)
{
  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    gboolean fail = FALSE;
    if (gst_structure_get_boolean (static_cast<GstStructure *> (l->data),
            "fail-on-missing-plugin", &fail))
      return fail;
  }
  return FALSE;
}

/* Frees the configuration at shutdown. It is not collected again. */
static void
_deinit_configs (void)
{
  ranvik::Locker lock (&all_configs_lock);

  g_list_free (std::exchange (core_config, nullptr));
  for (GList *l = plugins_with_config; l; l = l->next)
    g_object_set_data (G_OBJECT (l->data), kPluginConfigKey, nullptr);
  g_list_free_full (std::exchange (plugins_with_config, nullptr), gst_object_unref);
  g_list_free_full (std::exchange (all_configs, nullptr), (GDestroyNotify) gst_structure_free);
}

/* ------------------------------------------------------------------------
 * Test files
 *
 * A .ranviktest file is read before the library is initialised; the
 * program takes its `args`, the configuration its `configs`, the runner
 * its `expected-issues`, initialisation its `overrides` and the scenario
 * engine its actions. */

/* Recursive: loading the file may ask for what it is loading. */
static GRecMutex testfile_lock;
static gchar *global_testfile = nullptr;
static GList *testfile_structs = nullptr;
static gboolean testfile_used = FALSE;

static GstStructure *
_get_test_file_meta (void)
{
  for (GList *l = testfile_structs; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    if (gst_structure_has_name (structure, "meta"))
      return structure;
  }
  return nullptr;
}

/* Error messages about structures taken from `meta` point at `meta`. */
static void
_copy_location (GstStructure *to, const GstStructure *meta)
{
  for (const gchar *field : { "__lineno__", "__filename__", "__debug__" }) {
    const GValue *value = gst_structure_get_value (meta, field);
    if (value)
      gst_structure_set_value (to, field, value);
    else
      gst_structure_remove_field (to, field);
  }
}

/* Copies of the structures of the `meta` field @fieldname: structures given
 * directly, or strings each holding one. */
static GList *
_get_meta_array_field (const gchar *fieldname)
{
  ranvik::RecLocker lock (&testfile_lock);

  GstStructure *meta = _get_test_file_meta ();
  if (!meta)
    return nullptr;

  const GValue *value = gst_structure_get_value (meta, fieldname);
  if (!value)
    return nullptr;

  GList *res = nullptr;
  if (GST_VALUE_HOLDS_STRUCTURE (value)) {
    res = g_list_append (res, gst_structure_copy (gst_value_get_structure (value)));
  } else if ((GST_VALUE_HOLDS_LIST (value) && gst_value_list_get_size (value) > 0
                 && GST_VALUE_HOLDS_STRUCTURE (gst_value_list_get_value (value, 0)))
      || (GST_VALUE_HOLDS_ARRAY (value) && gst_value_array_get_size (value) > 0
          && GST_VALUE_HOLDS_STRUCTURE (gst_value_array_get_value (value, 0)))) {
    bool is_list = GST_VALUE_HOLDS_LIST (value);
    guint size = is_list ? gst_value_list_get_size (value) : gst_value_array_get_size (value);
    for (guint i = 0; i < size; i++) {
      const GValue *item = is_list ? gst_value_list_get_value (value, i)
                                   : gst_value_array_get_value (value, i);
      if (!GST_VALUE_HOLDS_STRUCTURE (item))
        break;
      res = g_list_append (res, gst_structure_copy (gst_value_get_structure (item)));
    }
  } else {
    g_auto (GStrv) strings = ranvik_utils_get_strv (meta, fieldname);
    for (gchar **text = strings; text && *text; text++) {
      GstStructure *structure = gst_structure_from_string (*text, nullptr);
      if (!structure) {
        const gchar *filename = gst_structure_get_string (meta, "__filename__");
        const gchar *debug = gst_structure_get_string (meta, "__debug__");
        gint lineno = -1;
        gst_structure_get_int (meta, "__lineno__", &lineno);
        ranvik_abort ("%s:%d: Invalid structure\n  %4d | %s\n%s",
            filename ? filename : "Unknown", lineno, lineno, *text, debug ? debug : "");
      }
      res = g_list_append (res, structure);
    }
  }

  for (GList *l = res; l; l = l->next)
    _copy_location (static_cast<GstStructure *> (l->data), meta);
  return res;
}

/* Sets the plug-in feature ranks asked for by `features-rank`, before
 * anything creates elements. */
static void
_apply_features_rank (GstStructure *meta)
{
  GList *ranks = _get_meta_array_field ("features-rank");

  for (GList *l = ranks; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    const gchar *name = gst_structure_get_name (structure);
    gboolean mandatory = g_strcmp0 (name, "mandatory") == 0;

    if (!mandatory && g_strcmp0 (name, "optional") != 0)
      ranvik_error_structure (meta, "Feature rank structures should have either "
          "`mandatory` or `optional` as a name, got: %s", name);

    for (gint i = 0; i < gst_structure_n_fields (structure); i++) {
      const gchar *feature_name = gst_structure_nth_field_name (structure, i);
      if (ranvik_structure_file_field_is_metadata (feature_name))
        continue;

      const GValue *value = gst_structure_get_value (structure, feature_name);
      gint rank;
      if (G_VALUE_HOLDS_INT (value)) {
        rank = g_value_get_int (value);
      } else if (G_VALUE_HOLDS_UINT (value)) {
        rank = static_cast<gint> (g_value_get_uint (value));
      } else {
        g_autofree gchar *serialized = gst_value_serialize (value);
        ranvik_error_structure (structure, "Invalid value %s for field '%s' (expecting int) "
            "in the 'features-rank' structure", serialized, feature_name);
      }

      GstPluginFeature *feature = gst_registry_lookup_feature (gst_registry_get (), feature_name);
      if (!feature) {
        if (mandatory)
          ranvik_error_structure (structure, "Feature `%s` not found while its ranks has been "
              "requested to be set to %d", feature_name, rank);
        continue;
      }
      gst_plugin_feature_set_rank (feature, rank);
      gst_object_unref (feature);
    }
  }

  g_list_free_full (ranks, (GDestroyNotify) gst_structure_free);
}

/**
 * ranvik_setup_test_file:
 * @testfile: the .ranviktest file
 * @use_fakesinks: whether $(videosink) and $(audiosink) name fake sinks
 *
 * Loads @testfile. Must run before anything asks for the configuration
 * (in practice: before ranvik_init()). Any problem with the file stops the
 * process.
 *
 * Returns: (transfer none): the test's `meta` structure.
 */
GstStructure *
ranvik_setup_test_file (const gchar *testfile, gboolean use_fakesinks)
{
  g_return_val_if_fail (testfile != nullptr, nullptr);
  {
    ranvik::Locker lock (&all_configs_lock);
    g_return_val_if_fail (!got_configs, nullptr);
  }

  ranvik::RecLocker lock (&testfile_lock);

  if (global_testfile)
    ranvik_abort ("A testfile was already loaded: %s", global_testfile);

  global_testfile = g_canonicalize_filename (testfile, nullptr);

  ranvik_set_globals (nullptr);
  ranvik_structure_set_variables_from_struct_file (nullptr, global_testfile);

  testfile_structs = ranvik_utils_structs_parse_from_filename (global_testfile,
      ranvik_test_include_paths, nullptr);
  if (!testfile_structs)
    ranvik_abort ("Could not load test file: %s", global_testfile);

  GList *meta_link = testfile_structs;
  auto *first = static_cast<GstStructure *> (meta_link->data);
  if (gst_structure_has_name (first, "set-globals")) {
    ranvik_set_globals (first);
    if (!meta_link->next)
      ranvik_abort ("Only one `set-globals` structure in %s, nothing to test here.",
          global_testfile);
    meta_link = meta_link->next;
  }

  auto *meta = static_cast<GstStructure *> (meta_link->data);
  if (!gst_structure_has_name (meta, "meta")) {
    GstStructure *shown = _ranvik_structure_copy_without_location (meta);
    g_autofree gchar *text = gst_structure_to_string (shown);
    gst_structure_free (shown);
    ranvik_abort ("First structure of a .ranviktest file should be a `meta` or "
        "`set-gobals` then `meta`, got: %s", text);
  }

  /* The sinks chosen below depend on whether an action of the test needs
   * the pipeline clock, which only the registered action types tell. */
  register_action_types ();
  GstStructure *marked = nullptr;
  if (ranvik_scenario_check_and_set_needs_clock_sync (testfile_structs, &marked))
    gst_structure_set (meta, "need-clock-sync", G_TYPE_BOOLEAN, TRUE, nullptr);
  if (marked)
    gst_structure_free (marked);

  _apply_features_rank (meta);

  ranvik_set_test_file_globals (meta, global_testfile, use_fakesinks);
  ranvik_structure_resolve_variables (meta, meta, nullptr, RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL);

  /* A test that runs a command is read by ranvik-1.0, which starts the
   * command, and again by the tracer inside that command, whatever the
   * command's name. */
  const gchar *tool = gst_structure_get_string (meta, "tool");
  if (!tool)
    tool = "ranvik-1.0";
  if (!gst_structure_has_field (meta, "command") && g_strcmp0 (tool, g_get_prgname ()) != 0)
    ranvik_abort ("Ranvik test file: '%s' was made to be run with '%s' not '%s'",
        global_testfile, tool, g_get_prgname ());

  return meta;
}

/**
 * ranvik_get_test_file_expected_issues:
 *
 * Returns: (transfer full) (element-type GstStructure): copies of the
 * `expected-issues` entries of the loaded test file.
 */
GList *
ranvik_get_test_file_expected_issues (void)
{
  GList *issues = _get_meta_array_field ("expected-issues");
  for (GList *l = issues; l; l = l->next) {
    auto *issue = static_cast<GstStructure *> (l->data);
    if (!gst_structure_has_field (issue, "summary") && !gst_structure_has_field (issue, "issue-id"))
      ranvik_error_structure (issue, "Missing 'summary' or 'issue-id' fields.");
  }
  return issues;
}

gboolean
ranvik_get_test_file_scenario (GList **structures, const gchar **scenario_name,
    gchar **file_name)
{
  ranvik::RecLocker lock (&testfile_lock);

  if (!global_testfile || testfile_used)
    return FALSE;

  GstStructure *meta = _get_test_file_meta ();
  if (const gchar *scenario = meta ? gst_structure_get_string (meta, "scenario") : nullptr) {
    if (scenario_name)
      *scenario_name = scenario;
    return TRUE;
  }

  GList *res = nullptr;
  for (GList *l = testfile_structs; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    if (gst_structure_has_name (structure, "set-globals"))
      continue;

    GstStructure *copy = gst_structure_copy (structure);
    if (structure == meta)
      gst_structure_remove_fields (copy, "configs", "ranvik-args", nullptr);
    res = g_list_prepend (res, copy);
  }
  testfile_used = TRUE;

  if (structures)
    *structures = g_list_reverse (res);
  else
    g_list_free_full (res, (GDestroyNotify) gst_structure_free);
  if (file_name)
    *file_name = g_strdup (global_testfile);
  return TRUE;
}

/* Adds the test file's `overrides` as severity changes (ranvik_init). */
static void
_add_test_file_overrides (void)
{
  GList *overrides = _get_meta_array_field ("overrides");

  for (GList *l = overrides; l; l = l->next) {
    auto *override = static_cast<GstStructure *> (l->data);
    if (!_ranvik_override_registry_add_severity_change (override))
      GST_ERROR ("Failed to add override from test file: %" GST_PTR_FORMAT, override);
  }
  g_list_free_full (overrides, (GDestroyNotify) gst_structure_free);
}

/* Frees the test file at shutdown; its actions are not handed out again. */
static void
_deinit_test_file (void)
{
  ranvik::RecLocker lock (&testfile_lock);

  g_list_free_full (std::exchange (testfile_structs, nullptr), (GDestroyNotify) gst_structure_free);
  g_clear_pointer (&global_testfile, g_free);
}

/* ------------------------------------------------------------------------
 * The library's own plug-ins */

/* The directory the library was loaded from, or its configured libdir. */
static gchar *
_get_library_dir (void)
{
  Dl_info info;

  if (dladdr (reinterpret_cast<void *> (&ranvik_init), &info) && info.dli_fname)
    return g_path_get_dirname (info.dli_fname);
  return g_strdup (RANVIK_LIBDIR);
}

static void
_load_plugins (void)
{
  /* Scan in this process, so that the plug-ins' init functions register
   * their action types, overrides and checks with this library. Afterwards
   * the user's own choice (GST_REGISTRY_FORK) is put back. */
  gboolean fork_was_enabled = gst_registry_fork_is_enabled ();
  gst_registry_fork_set_enabled (FALSE);

  g_mutex_lock (&_ranvik_registry_mutex);
  if (!_ranvik_registry_default) {
    _ranvik_registry_default = static_cast<GstRegistry *> (g_object_new (GST_TYPE_REGISTRY, nullptr));
    gst_object_ref_sink (_ranvik_registry_default);
  }
  GstRegistry *registry = _ranvik_registry_default;
  g_mutex_unlock (&_ranvik_registry_mutex);

  const gchar *plugin_path = g_getenv ("RANVIK_PLUGIN_PATH");
  if (plugin_path) {
    GST_DEBUG ("RANVIK_PLUGIN_PATH set to %s", plugin_path);

    g_auto (GStrv) dirs = g_strsplit (plugin_path, ";", -1);
    for (gchar **dir = dirs; *dir; dir++) {
      if (**dir)
        gst_registry_scan_path (registry, *dir);
    }
  } else {
    GST_DEBUG ("RANVIK_PLUGIN_PATH not set");

    g_autofree gchar *home_plugins = g_build_filename (g_get_user_data_dir (),
        "gstreamer-1.0", "plugins", nullptr);
    GST_DEBUG ("scanning home plugins %s", home_plugins);
    gst_registry_scan_path (registry, home_plugins);

    g_autofree gchar *libdir = _get_library_dir ();
    g_autofree gchar *dll_plugins = g_build_filename (libdir, "gstreamer-1.0",
        "ranvik", nullptr);
    GST_DEBUG ("scanning DLL dir %s", dll_plugins);
    gst_registry_scan_path (registry, dll_plugins);
  }

  gst_registry_fork_set_enabled (fork_was_enabled);
}

/* ------------------------------------------------------------------------
 * Initialisation */

/**
 * ranvik_init:
 *
 * Brings the library up. Idempotent, and safe to call again from a runner
 * that is being constructed while the library initialises (same thread).
 */
void
ranvik_init (void)
{
  ranvik::RecLocker lock (&init_lock);

  if (ranvik_initialized)
    return;

  ranvik_init_debug ();
  _start_time = gst_util_get_timestamp ();
  _ranvik_get_monitor_quark ();

  /* Structure files and printed numbers use a decimal point whatever the
   * user's locale says. */
  setlocale (LC_NUMERIC, "C");

  ranvik_report_init ();
  init_scenarios ();
  ranvik_override_registry_preload ();
  _add_test_file_overrides ();

  ranvik_initialized = TRUE;

  ranvik_extra_checks_init ();
  ranvik_flow_init ();

  _load_plugins ();

  ranvik_init_runner ();
}

/**
 * ranvik_deinit:
 *
 * Takes the library down again. Configuration is not collected a second
 * time by a later ranvik_init() in the same process.
 */
void
ranvik_deinit (void)
{
  ranvik::Locker lock (&_ranvik_registry_mutex);

  _deinit_configs ();
  ranvik_deinit_runner ();
  ranvik_scenario_deinit ();

  if (_ranvik_registry_default) {
    gst_object_unref (_ranvik_registry_default);
    _ranvik_registry_default = nullptr;
  }

  _deinit_test_file ();

  if (ranvik_initialized) {
    /* The lock is not held here (ranvik_init does not run concurrently with
     * shutdown); clearing resets it for a later ranvik_init. */
    g_rec_mutex_clear (&init_lock);
    g_rec_mutex_init (&init_lock);
  }

  _priv_ranvik_flow_deinit ();
  _priv_ranvik_override_registry_deinit ();

  ranvik_initialized = FALSE;
  ranvik_report_deinit ();
}

/**
 * ranvik_is_initialized:
 *
 * Returns: %TRUE between ranvik_init() and ranvik_deinit().
 */
gboolean
ranvik_is_initialized (void)
{
  return ranvik_initialized;
}
