/* ranvik: the override registry.
 *
 * Overrides are registered for monitors by name pattern, by element type or
 * by element classification; every monitor asks the registry, when it is
 * created, to attach the overrides that match it. At start-up the registry
 * is filled from the "change-issue-severity" configuration and from the
 * override files and modules named by RANVIK_OVERRIDE.
 */
#include "ranvik-override-registry.h"

#include "ranvik.h"
#include "ranvik-override-private.h"
#include "ranvik-ptr-private.h"

#include "ranvik-utils-private.h"

#include <gmodule.h>
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

using ranvik::GRef;
using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_override_registry_debug);
#define GST_CAT_DEFAULT ranvik_override_registry_debug

namespace {

/* A name or classification entry. For name entries the pattern is compiled
 * once here rather than for every monitor created; a pattern that does not
 * compile matches nothing. */
struct NameEntry {
  gchar *name;
  GRegex *regex;
  RanvikOverride *override;
};

struct TypeEntry {
  GType gtype;
  RanvikOverride *override;
};

GMutex registry_lock;
RanvikOverrideRegistry *registry = nullptr;

void
ensure_debug_category ()
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_override_registry_debug, "ranvikoverrideregistry", 0,
        "Ranvik override registry");
    g_once_init_leave (&done, 1);
  }
}

void
free_name_entry (gpointer data)
{
  auto *entry = static_cast<NameEntry *> (data);
  g_free (entry->name);
  if (entry->regex)
    g_regex_unref (entry->regex);
  gst_object_unref (entry->override);
  delete entry;
}

void
free_type_entry (gpointer data)
{
  auto *entry = static_cast<TypeEntry *> (data);
  gst_object_unref (entry->override);
  delete entry;
}

NameEntry *
new_name_entry (const gchar *name, RanvikOverride *override, bool is_pattern)
{
  auto *entry = new NameEntry { g_strdup (name), nullptr,
    static_cast<RanvikOverride *> (gst_object_ref (override)) };
  if (is_pattern) {
    g_autoptr (GError) err = nullptr;
    entry->regex = g_regex_new (name, static_cast<GRegexCompileFlags> (0),
        static_cast<GRegexMatchFlags> (0), &err);
    if (!entry->regex)
      GST_WARNING ("Override pattern '%s' is no regular expression (%s): it matches nothing",
          name, err->message);
  }
  return entry;
}

void
append_unique (GList **list, RanvikOverride *override)
{
  if (!g_list_find (*list, override))
    *list = g_list_prepend (*list, override);
}

} // namespace

/**
 * ranvik_override_registry_get:
 *
 * Returns: (transfer none): the process's override registry, created on
 * first use.
 */
RanvikOverrideRegistry *
ranvik_override_registry_get (void)
{
  ensure_debug_category ();

  Locker lock (&registry_lock);
  if (!registry) {
    registry = g_new0 (RanvikOverrideRegistry, 1);
    g_mutex_init (&registry->mutex);
    g_queue_init (&registry->name_overrides);
    g_queue_init (&registry->gtype_overrides);
    g_queue_init (&registry->klass_overrides);
  }
  return registry;
}

/**
 * ranvik_override_register_by_name:
 * @name: a regular expression over monitor names
 * @override: (transfer none): the override; the registry takes a reference
 */
void
ranvik_override_register_by_name (const gchar *name, RanvikOverride *override)
{
  g_return_if_fail (name != nullptr);
  g_return_if_fail (RANVIK_IS_OVERRIDE (override));

  RanvikOverrideRegistry *reg = ranvik_override_registry_get ();
  NameEntry *entry = new_name_entry (name, override, true);
  Locker lock (&reg->mutex);
  g_queue_push_tail (&reg->name_overrides, entry);
}

/**
 * ranvik_override_register_by_type:
 * @gtype: an element type; elements of its subtypes match too
 * @override: (transfer none): the override; the registry takes a reference
 */
void
ranvik_override_register_by_type (GType gtype, RanvikOverride *override)
{
  g_return_if_fail (RANVIK_IS_OVERRIDE (override));

  RanvikOverrideRegistry *reg = ranvik_override_registry_get ();
  auto *entry = new TypeEntry { gtype, override };
  gst_object_ref (override);
  Locker lock (&reg->mutex);
  g_queue_push_tail (&reg->gtype_overrides, entry);
}

/**
 * ranvik_override_register_by_klass:
 * @klass: an element classification, e.g. "Decoder"
 * @override: (transfer none): the override; the registry takes a reference
 */
void
ranvik_override_register_by_klass (const gchar *klass, RanvikOverride *override)
{
  g_return_if_fail (klass != nullptr);
  g_return_if_fail (RANVIK_IS_OVERRIDE (override));

  RanvikOverrideRegistry *reg = ranvik_override_registry_get ();
  NameEntry *entry = new_name_entry (klass, override, false);
  Locker lock (&reg->mutex);
  g_queue_push_tail (&reg->klass_overrides, entry);
}

/**
 * ranvik_override_registry_attach_overrides:
 * @monitor: a monitor being set up
 *
 * Attaches every registered override that matches @monitor: by name, then
 * by the type of its element, then by its element's classification. May run
 * on a streaming thread (monitors of pads added while playing).
 */
void
ranvik_override_registry_attach_overrides (RanvikMonitor *monitor)
{
  g_return_if_fail (RANVIK_IS_MONITOR (monitor));

  RanvikOverrideRegistry *reg = ranvik_override_registry_get ();
  auto element = GRef<GstElement>::adopt (ranvik_monitor_get_element (monitor));
  const gchar *name = ranvik_reporter_get_name (RANVIK_REPORTER (monitor));

  Locker lock (&reg->mutex);

  if (name) {
    for (GList *l = reg->name_overrides.head; l; l = l->next) {
      auto *entry = static_cast<NameEntry *> (l->data);
      if (!entry->regex || !g_regex_match (entry->regex, name, static_cast<GRegexMatchFlags> (0),
              nullptr))
        continue;
      GST_INFO ("%p Adding override %s to %s", reg, entry->name, name);
      ranvik_monitor_attach_override (monitor, entry->override);
    }
  }

  if (!element)
    return;

  for (GList *l = reg->gtype_overrides.head; l; l = l->next) {
    auto *entry = static_cast<TypeEntry *> (l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE (element.get (), entry->gtype))
      ranvik_monitor_attach_override (monitor, entry->override);
  }

  for (GList *l = reg->klass_overrides.head; l; l = l->next) {
    auto *entry = static_cast<NameEntry *> (l->data);
    if (ranvik_element_has_klass (element.get (), entry->name))
      ranvik_monitor_attach_override (monitor, entry->override);
  }
}

/**
 * ranvik_override_registry_get_override_for_names: (skip)
 * @registry: the registry
 * @name: a name an override was registered under
 * @...: more names, then %NULL
 *
 * Returns: (transfer container) (element-type RanvikOverride): the
 * overrides registered by name under exactly one of the names, in
 * registration order; no reference is added.
 *
 * Not for bindings (variadic): they use
 * ranvik_override_registry_get_override_list().
 */
GList *
ranvik_override_registry_get_override_for_names (RanvikOverrideRegistry *registry,
    const gchar *name, ...)
{
  g_return_val_if_fail (registry != nullptr, nullptr);

  std::vector<const gchar *> names;
  va_list args;
  va_start (args, name);
  for (const gchar *n = name; n; n = va_arg (args, const gchar *))
    names.push_back (n);
  va_end (args);

  GList *res = nullptr;
  Locker lock (&registry->mutex);
  for (GList *l = registry->name_overrides.head; l; l = l->next) {
    auto *entry = static_cast<NameEntry *> (l->data);
    for (const gchar *n : names) {
      if (g_strcmp0 (entry->name, n) == 0) {
        res = g_list_prepend (res, entry->override);
        break;
      }
    }
  }
  return g_list_reverse (res);
}

/**
 * ranvik_override_registry_get_override_list:
 * @registry: the registry
 *
 * Returns: (transfer container) (element-type RanvikOverride): every
 * registered override once: those registered by name, then by
 * classification, then by type; no reference is added.
 */
GList *
ranvik_override_registry_get_override_list (RanvikOverrideRegistry *registry)
{
  g_return_val_if_fail (registry != nullptr, nullptr);

  GList *res = nullptr;
  Locker lock (&registry->mutex);
  for (GList *l = registry->name_overrides.head; l; l = l->next)
    append_unique (&res, static_cast<NameEntry *> (l->data)->override);
  for (GList *l = registry->klass_overrides.head; l; l = l->next)
    append_unique (&res, static_cast<NameEntry *> (l->data)->override);
  for (GList *l = registry->gtype_overrides.head; l; l = l->next)
    append_unique (&res, static_cast<TypeEntry *> (l->data)->override);
  return g_list_reverse (res);
}

/* ------------------------------------------------------------------------
 * Severity changes */

gboolean
_ranvik_override_registry_add_severity_change (const GstStructure *structure)
{
  g_return_val_if_fail (structure != nullptr, FALSE);
  ensure_debug_category ();

  if (!gst_structure_has_name (structure, "change-severity")
      && !gst_structure_has_name (structure, "change-issue-severity"))
    ranvik_abort ("Currently only 'change-severity' overrides are supported");

  const gchar *str_issue_id = gst_structure_get_string (structure, "issue-id");
  if (!str_issue_id) {
    g_autoptr (GstStructure) shown = _ranvik_structure_copy_without_location (structure);
    ranvik_abort ("No issue id provided in override: %" GST_PTR_FORMAT, shown);
  }

  RanvikIssueId issue_id = g_quark_from_string (str_issue_id);
  RanvikIssue *issue = ranvik_issue_from_id (issue_id);
  if (!issue)
    ranvik_abort ("No RanvikIssue registered for %s", str_issue_id);

  const gchar *str_new_severity = gst_structure_get_string (structure, "new-severity");
  if (!str_new_severity) {
    g_autoptr (GstStructure) shown = _ranvik_structure_copy_without_location (structure);
    ranvik_abort ("No 'new-severity' field found in %" GST_PTR_FORMAT, shown);
  }

  RanvikReportLevel level = ranvik_report_level_from_name (str_new_severity);
  if (level > RANVIK_REPORT_LEVEL_IGNORE)
    ranvik_abort ("Unknown level name %s", str_new_severity);

  ranvik_printf (nullptr, "**-> Changing issue '%s' severity to: '%s'\n", str_issue_id,
      str_new_severity);

  auto override = GRef<RanvikOverride>::adopt (ranvik_override_new ());
  ranvik_override_change_severity (override.get (), issue_id, level);

  const gchar *name = gst_structure_get_string (structure, "element-name");
  const gchar *klass = gst_structure_get_string (structure, "element-classification");
  const gchar *factory_name = gst_structure_get_string (structure, "element-factory-name");

  if (factory_name) {
    GstElement *element = gst_element_factory_make (factory_name, nullptr);
    if (element) {
      gst_object_ref_sink (element);
      ranvik_override_register_by_type (G_OBJECT_TYPE (element), override.get ());
      gst_object_unref (element);
    } else {
      GST_ERROR ("Unknown element factory name: %s (gst is %sinitialized)", factory_name,
          gst_is_initialized () ? "" : "NOT ");
      if (!name && !klass)
        return FALSE;
    }
  }

  if (name)
    ranvik_override_register_by_name (name, override.get ());
  if (klass)
    ranvik_override_register_by_klass (klass, override.get ());

  /* A change that names no element is no override: it changes the issue's
   * level for every reporter. */
  if (!factory_name && !name && !klass)
    ranvik_issue_set_default_level (issue, level);

  return TRUE;
}

/* ------------------------------------------------------------------------
 * Preloading */

/* Loads one RANVIK_OVERRIDE entry; returns the number of overrides a module
 * reported. */
static int
_load_overrides_entry (const gchar *entry)
{
  GST_INFO ("Loading overrides from %s", entry);

  /* Opening a FIFO or a device as a module would block or read without
   * end: only regular files (or names the loader searches for) are tried;
   * the structure-file reader then says what is wrong with the rest. */
  const bool special_file = g_file_test (entry, G_FILE_TEST_EXISTS)
      && !g_file_test (entry, G_FILE_TEST_IS_REGULAR);
  GModule *module = special_file ? nullptr : g_module_open (entry, G_MODULE_BIND_LAZY);
  if (module) {
    /* Overrides created by the module may use its code until the process
     * ends: never unload it. */
    g_module_make_resident (module);

    gpointer symbol = nullptr;
    if (!g_module_symbol (module, "ranvik_create_overrides", &symbol) || !symbol) {
      GST_WARNING ("ranvik_create_overrides not found in %s", entry);
      return 0;
    }

    int n = reinterpret_cast<RanvikCreateOverride> (symbol) ();
    if (n > 0) {
      GST_INFO ("Loaded %d overrides from %s", n, entry);
      return n;
    }
    if (n == 0)
      GST_INFO ("Loaded no overrides from %s", entry);
    else
      GST_WARNING ("Error loading overrides from %s", entry);
    return 0;
  }

  const gchar *module_error = special_file ? "not a regular file" : g_module_error ();
  std::string why = module_error ? module_error : "no idea why";

  GList *structures = ranvik_utils_structs_parse_from_filename (entry, nullptr, nullptr);
  if (!structures) {
    GST_ERROR ("Failed to load %s %s", entry, why.c_str ());
    return 0;
  }

  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    if (!_ranvik_override_registry_add_severity_change (structure))
      GST_ERROR ("Wrong overrides %" GST_PTR_FORMAT, structure);
  }
  g_list_free_full (structures, (GDestroyNotify) gst_structure_free);
  return 0;
}

/**
 * ranvik_override_registry_preload:
 *
 * Fills the registry from the "change-issue-severity" configuration and
 * from the entries of RANVIK_OVERRIDE (override modules and override
 * files). Called by ranvik_init().
 *
 * Returns: the number of overrides that modules reported.
 */
int
ranvik_override_registry_preload (void)
{
  ensure_debug_category ();

  GList *changes = ranvik_get_config ("change-issue-severity");
  for (GList *l = changes; l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    if (!_ranvik_override_registry_add_severity_change (structure))
      GST_ERROR ("Wrong overrides %" GST_PTR_FORMAT, structure);
  }
  g_list_free (changes);

  const gchar *env = g_getenv ("RANVIK_OVERRIDE");
  if (!env) {
    GST_INFO ("No RANVIK_OVERRIDE found, no overrides to load");
    return 0;
  }

  int n = 0;
  g_auto (GStrv) entries = g_strsplit (env, ";", -1);
  for (gchar **entry = entries; *entry; entry++) {
    if (**entry)
      n += _load_overrides_entry (*entry);
  }

  GST_INFO ("%d overrides loaded", n);
  return n;
}

/**
 * _priv_ranvik_override_registry_deinit:
 *
 * Releases the registry and every override it holds; a later use starts a
 * new, empty one. Called by ranvik_deinit().
 */
void
_priv_ranvik_override_registry_deinit (void)
{
  RanvikOverrideRegistry *reg;
  {
    Locker lock (&registry_lock);
    reg = std::exchange (registry, nullptr);
  }
  if (!reg)
    return;

  g_mutex_lock (&reg->mutex);
  g_queue_clear_full (&reg->name_overrides, free_name_entry);
  g_queue_clear_full (&reg->gtype_overrides, free_type_entry);
  g_queue_clear_full (&reg->klass_overrides, free_name_entry);
  g_mutex_unlock (&reg->mutex);
  g_mutex_clear (&reg->mutex);
  g_free (reg);
}
