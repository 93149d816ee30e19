/* ranvik: library initialisation and shutdown, the library's private plug-in
 * registry, configuration structures and test files. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* dladdr */
#endif

#include "ranvik.h"
#include "ranvik-private.h"
#include "ranvik-ptr-private.h"
extern "C" {
#include "ranvik-resources.h"
}

#include <clocale>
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
 * Configuration files and inline structures (RANVIK_CONFIG, a test file's
 * `configs`) cannot be read yet: no structure is ever collected. Every
 * request therefore answers with an empty list, and a user who sets
 * RANVIK_CONFIG is told once that it is not taken into account. */

static GMutex all_configs_lock;
static gboolean got_configs = FALSE;

static void
_collect_configs_unlocked (void)
{
  if (got_configs)
    return;
  got_configs = TRUE;

  const gchar *config = g_getenv ("RANVIK_CONFIG");
  if (config && *config) {
    GST_WARNING ("Configuration is not supported yet, ignoring RANVIK_CONFIG=%s", config);
    g_printerr ("RANVIK_CONFIG is not supported yet; ignoring it.\n");
  }
}

/**
 * ranvik_get_config:
 * @suffix: (nullable): the name of the wanted structures, or %NULL for all
 *
 * Returns: (transfer container) (element-type GstStructure): the configuration
 * structures named @suffix; free the list, never the structures.
 */
GList *
ranvik_get_config (const gchar *suffix)
{
  ranvik::Locker lock (&all_configs_lock);

  _collect_configs_unlocked ();
  return nullptr;
}

/**
 * ranvik_plugin_get_config:
 * @plugin: (nullable): a plug-in, or %NULL for the library's own "core" list
 *
 * Returns: (transfer none) (element-type GstStructure): the configuration
 * structures named like @plugin.
 */
GList *
ranvik_plugin_get_config (GstPlugin *plugin)
{
  return ranvik_get_config (plugin ? gst_plugin_get_name (plugin) : "core");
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

/* ------------------------------------------------------------------------
 * Test files
 *
 * Test files cannot be read yet. Loading one stops the program with the
 * loader's own failure message rather than running something else than the
 * test describes; with nothing loaded, there is nothing to hand out. */

/**
 * ranvik_setup_test_file:
 * @testfile: the .ranviktest file
 * @use_fakesinks: whether $(videosink) and $(audiosink) name fake sinks
 *
 * Loads @testfile before the library is initialised.
 *
 * Returns: (transfer none): the test's `meta` structure.
 */
GstStructure *
ranvik_setup_test_file (const gchar *testfile, gboolean use_fakesinks)
{
  g_return_val_if_fail (testfile != nullptr, nullptr);

  ranvik_abort ("Could not load test file: %s (test files are not supported yet)",
      testfile);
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
  return nullptr;
}

gboolean
ranvik_get_test_file_scenario (GList **structures, const gchar **scenario_name,
    gchar **file_name)
{
  return FALSE;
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
  /* The loaded test file's `overrides` are added here once test files can be
   * read; without a test file there are none. */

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

  ranvik_deinit_runner ();
  ranvik_scenario_deinit ();

  if (_ranvik_registry_default) {
    gst_object_unref (_ranvik_registry_default);
    _ranvik_registry_default = nullptr;
  }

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
