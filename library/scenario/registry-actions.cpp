/* ranvik: the action types that change the framework's plug-in registry
 * ("disable-plugin", "set-rank", "set-feature-rank", "remove-feature") and
 * "set-vars". The registry types are usually run from the configuration,
 * before any pipeline exists, with no scenario to report to: a failure then
 * stops the run as a configuration error, since every pipeline of the run
 * would be built against a registry other than the one asked for. */
#include "catalogue-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"

#include <cstdarg>

#define GST_CAT_DEFAULT ranvik_scenario_debug

/* Reports @format on @action through @scenario, or stops the run with a
 * located "[CONFIG ERROR]" when the action runs from the configuration. */
static RanvikActionReturn G_GNUC_PRINTF (3, 4)
_fail (RanvikScenario *scenario, RanvikAction *action, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
  va_end (args);

  if (!scenario)
    ranvik_error_structure (action, "[CONFIG ERROR] %s", message);

  return _report_execution_error (scenario, action, "%s", message);
}

RanvikActionReturn
_execute_disable_plugin (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *name = gst_structure_get_string (action->structure, "plugin-name");
  GstRegistry *registry = gst_registry_get ();
  GstPlugin *plugin = name ? gst_registry_find_plugin (registry, name) : nullptr;
  if (!plugin)
    return _fail (scenario, action, "Could not find plugin to disable: %s", name);

  ranvik_printf (nullptr, "Disabling plugin \"%s\"\n", name);
  gst_registry_remove_plugin (registry, plugin);
  gst_object_unref (plugin);
  return RANVIK_EXECUTE_ACTION_OK;
}

/* A rank is an integer or a text: a number or a GstRank nick ("none",
 * "marginal", "secondary", "primary"). */
static gboolean
_get_rank (GstStructure *structure, guint *rank)
{
  gint signed_rank;
  if (gst_structure_get_uint (structure, "rank", rank))
    return TRUE;
  if (gst_structure_get_int (structure, "rank", &signed_rank)) {
    if (signed_rank < 0)
      return FALSE;
    *rank = static_cast<guint> (signed_rank);
    return TRUE;
  }

  const gchar *text = gst_structure_get_string (structure, "rank");
  if (!text)
    return FALSE;
  gchar *end = nullptr;
  guint64 number = g_ascii_strtoull (text, &end, 10);
  if (end != text && *end == '\0' && number <= G_MAXUINT) {
    *rank = static_cast<guint> (number);
    return TRUE;
  }
  g_autoptr (GEnumClass) ranks = G_ENUM_CLASS (g_type_class_ref (GST_TYPE_RANK));
  GEnumValue *value = g_enum_get_value_by_nick (ranks, text);
  if (!value)
    value = g_enum_get_value_by_name (ranks, text);
  if (!value)
    return FALSE;
  *rank = static_cast<guint> (value->value);
  return TRUE;
}

/* "set-rank": the rank of a feature of that name, or of every feature of a
 * plug-in of that name. "set-feature-rank": the rank of a feature.
 * "remove-feature": removes a feature of that name, or else a whole plug-in
 * of that name. */
RanvikActionReturn
_execute_set_rank_or_disable_feature (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *name = gst_structure_get_string (action->structure, "feature-name");
  if (!name)
    name = gst_structure_get_string (action->structure, "name");
  if (!name)
    return _fail (scenario, action, "Could not find the name of the plugin/feature(s) to tweak");

  const bool remove = g_strcmp0 (action->type, "remove-feature") == 0;
  const bool plugins_too = !g_str_equal (action->type, "set-feature-rank");
  guint rank = 0;
  if (!remove && !_get_rank (action->structure, &rank))
    return _fail (scenario, action, "Could not get rank to set on %s", name);

  /* A plug-in registers its features again when it loads, which would undo
   * the change: load it first. */
  GstRegistry *registry = gst_registry_get ();
  if (GstPluginFeature *feature = gst_registry_lookup_feature (registry, name)) {
    if (GstPluginFeature *loaded = gst_plugin_feature_load (feature)) {
      gst_object_unref (feature);
      feature = loaded;
    }
    if (remove)
      gst_registry_remove_feature (registry, feature);
    else
      gst_plugin_feature_set_rank (feature, rank);
    gst_object_unref (feature);
    return RANVIK_EXECUTE_ACTION_OK;
  }

  GstPlugin *plugin = plugins_too ? gst_registry_find_plugin (registry, name) : nullptr;
  if (!plugin)
    return _fail (scenario, action, "Could not find %s", name);

  if (GstPlugin *loaded = gst_plugin_load (plugin)) {
    gst_object_unref (plugin);
    plugin = loaded;
  }
  if (remove) {
    gst_registry_remove_plugin (registry, plugin);
  } else {
    GList *features = gst_registry_get_feature_list_by_plugin (registry, name);
    for (GList *l = features; l; l = l->next)
      gst_plugin_feature_set_rank (GST_PLUGIN_FEATURE (l->data), rank);
    gst_plugin_feature_list_free (features);
  }
  gst_object_unref (plugin);
  return RANVIK_EXECUTE_ACTION_OK;
}

static gboolean
_define_var (GQuark field, const GValue *value, gpointer vars)
{
  /* Where the action was written is not a variable. */
  if (ranvik_structure_file_field_is_metadata (g_quark_to_string (field)))
    return TRUE;
  gst_structure_id_set_value (static_cast<GstStructure *> (vars), field, value);
  return TRUE;
}

/* "set-vars": every field becomes a scenario variable, replacing one of the
 * same name; actions prepared afterwards see the new values. */
RanvikActionReturn
_execute_define_vars (RanvikScenario *scenario, RanvikAction *action)
{
  if (!scenario)
    return _fail (scenario, action, "'set-vars' needs a scenario to define variables in");

  gst_structure_foreach (action->structure, _define_var, scenario->priv->vars);
  return RANVIK_EXECUTE_ACTION_OK;
}
