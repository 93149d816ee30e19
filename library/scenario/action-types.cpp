/* ranvik: action types and their process-wide registry */
#include "ranvik-scenario-private.h"
#include "ranvik-report.h"

#include <algorithm>
#include <cstring>
#include <utility>

#define GST_CAT_DEFAULT ranvik_scenario_debug

GST_DEFINE_MINI_OBJECT_TYPE (RanvikActionType, ranvik_action_type);

/* Registration order; a type that replaces another moves to the end. Holds
 * one reference on each type. Filled during start-up and plug-in loading,
 * read on the scenario's main context: not locked. */
static GList *action_types = nullptr;

static const gchar *PLUGIN_ACTION_TYPES_KEY = "RanvikPluginActionTypes";

static void
_action_type_free (RanvikActionType *type)
{
  if (type->parameters) {
    for (RanvikActionParameter *p = type->parameters; p->name; p++) {
      if (p->free)
        p->free (p);
    }
  }
  g_free (type->parameters);
  g_free (type->description);
  g_free (type->name);
  g_free (type->implementer_namespace);
  g_free (type->priv);
  if (type->overriden_type)
    gst_mini_object_unref (GST_MINI_OBJECT_CAST (type->overriden_type));
  g_free (type);
}

static RanvikActionType *
_action_type_new (void)
{
  auto *type = g_new0 (RanvikActionType, 1);
  gst_mini_object_init (GST_MINI_OBJECT_CAST (type), 0, ranvik_action_type_get_type (),
      nullptr, nullptr, reinterpret_cast<GstMiniObjectFreeFunction> (_action_type_free));
  type->priv = g_new0 (RanvikActionTypePrivate, 1);
  return type;
}

RanvikActionType *
_find_action_type (const gchar *type_name)
{
  if (!type_name)
    return nullptr;
  for (GList *l = action_types; l; l = l->next) {
    auto *type = static_cast<RanvikActionType *> (l->data);
    if (g_strcmp0 (type->name, type_name) == 0)
      return type;
  }
  return nullptr;
}

static void
_plugin_action_types_free (gpointer data)
{
  g_list_free_full (static_cast<GList *> (data),
      reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
}

/**
 * ranvik_register_action_type_dynamic:
 * @plugin: (nullable): the plug-in registering the type
 * @type_name: the action name written in scenario files
 * @rank: priority against a type of the same name
 * @function: (nullable) (scope forever): the implementation, kept as long as
 *   the type is registered
 * @parameters: (array zero-terminated=1) (nullable): documented parameters,
 *   copied
 * @description: Markdown text shown in listings
 * @flags: scheduling flags
 *
 * Registers an action type. A type of the same name registered with a higher
 * rank stays in force; otherwise the new one replaces it and keeps it as its
 * `overriden_type`.
 *
 * Returns: (transfer none): the type in force for @type_name afterwards.
 */
RanvikActionType *
ranvik_register_action_type_dynamic (GstPlugin *plugin, const gchar *type_name,
    GstRank rank, RanvikExecuteAction function, RanvikActionParameter *parameters,
    const gchar *description, RanvikActionTypeFlags flags)
{
  g_return_val_if_fail (type_name != nullptr, nullptr);

  _ranvik_scenario_init_debug ();
  RanvikActionType *type = _action_type_new ();

  if (parameters) {
    gsize n_params = 0;
    while (parameters[n_params].name)
      n_params++;
    type->parameters = g_new0 (RanvikActionParameter, n_params + 1);
    memcpy (type->parameters, parameters, sizeof (RanvikActionParameter) * (n_params + 1));
  } else if (!((flags & RANVIK_ACTION_TYPE_CONFIG) || flags == 1)) {
    type->parameters = g_new0 (RanvikActionParameter, 1);
  }

  type->prepare = ranvik_action_default_prepare_func;
  type->execute = function;
  type->name = g_strdup (type_name);
  type->implementer_namespace = g_strdup (plugin ? gst_plugin_get_name (plugin) : "none");
  type->description = g_strdup (description);
  type->flags = flags;
  type->rank = rank;

  RanvikActionType *result = type;
  GList *existing = nullptr;
  for (GList *l = action_types; l; l = l->next) {
    if (g_strcmp0 (static_cast<RanvikActionType *> (l->data)->name, type_name) == 0) {
      existing = l;
      break;
    }
  }

  if (!existing) {
    action_types = g_list_append (action_types, type);
  } else {
    auto *old = static_cast<RanvikActionType *> (existing->data);
    if (rank < old->rank) {
      GST_INFO ("Keeping action type %s of rank %d over the new one of rank %d",
          type_name, old->rank, rank);
      gst_mini_object_unref (GST_MINI_OBJECT_CAST (type));
      result = old;
    } else {
      /* The list's reference on the old type becomes the new type's. */
      action_types = g_list_delete_link (action_types, existing);
      type->overriden_type = old;
      action_types = g_list_append (action_types, type);
    }
  }

  if (plugin) {
    auto *list = static_cast<GList *> (g_object_steal_data (G_OBJECT (plugin),
            PLUGIN_ACTION_TYPES_KEY));
    list = g_list_prepend (list, gst_mini_object_ref (GST_MINI_OBJECT_CAST (result)));
    g_object_set_data_full (G_OBJECT (plugin), PLUGIN_ACTION_TYPES_KEY, list,
        _plugin_action_types_free);
  }

  return result;
}

/**
 * ranvik_register_action_type:
 * @type_name: the action name written in scenario files
 * @implementer_namespace: who registers the type
 * @function: (nullable) (scope forever): the implementation, kept as long as
 *   the type is registered
 * @parameters: (array zero-terminated=1) (nullable): documented parameters
 * @description: Markdown text shown in listings
 * @flags: scheduling flags
 *
 * ranvik_register_action_type_dynamic() without a plug-in, at
 * %GST_RANK_NONE.
 *
 * Returns: (transfer none): the type in force for @type_name afterwards.
 */
RanvikActionType *
ranvik_register_action_type (const gchar *type_name, const gchar *implementer_namespace,
    RanvikExecuteAction function, RanvikActionParameter *parameters,
    const gchar *description, RanvikActionTypeFlags flags)
{
  RanvikActionType *type = ranvik_register_action_type_dynamic (nullptr, type_name,
      GST_RANK_NONE, function, parameters, description, flags);
  if (type) {
    g_free (type->implementer_namespace);
    type->implementer_namespace = g_strdup (implementer_namespace);
  }
  return type;
}

/**
 * ranvik_get_action_type:
 * @type_name: an action name
 *
 * Returns: (transfer full) (nullable): the registered type of that name.
 */
RanvikActionType *
ranvik_get_action_type (const gchar *type_name)
{
  RanvikActionType *type = _find_action_type (type_name);
  if (!type)
    return nullptr;
  return RANVIK_ACTION_TYPE (gst_mini_object_ref (GST_MINI_OBJECT_CAST (type)));
}

/* The two parameters the engine interprets for every non-configuration type. */
static const RanvikActionParameter playback_time_param = {
  "playback-time",
  "The playback time at which the action will be executed",
  FALSE,
  "double,string",
  "`position`: The current position in the stream\n"
  "`duration`: The duration of the stream",
  "0.0",
  nullptr,
  {},
};

static const RanvikActionParameter on_message_param = {
  "on-message",
  "Specify on what message type the action will be executed.\n"
  " If both 'playback-time' and 'on-message' is specified, the action will be executed\n"
  " on whatever happens first.",
  FALSE,
  "string",
  nullptr,
  nullptr,
  nullptr,
  {},
};

static void
_append_prototype (GString *out, const RanvikActionParameter *param, bool *first)
{
  if (!*first)
    g_string_append_c (out, ',');
  *first = false;
  g_string_append (out, "\n    ");
  if (!param->mandatory)
    g_string_append_c (out, '[');
  g_string_append (out, param->name);
  if (param->types)
    g_string_append_printf (out, "=(%s)", param->types);
  if (!param->mandatory)
    g_string_append_c (out, ']');
}

static void
_append_parameter_section (GString *out, const RanvikActionParameter *param)
{
  g_string_append_printf (out, "\n\n#### `%s` (_%s_)\n\n", param->name,
      param->mandatory ? "mandatory" : "optional");
  if (param->description && *param->description)
    g_string_append (out, param->description);
  else
    g_string_append (out, "__No description__");

  if (param->possible_variables) {
    g_auto (GStrv) lines = g_strsplit (param->possible_variables, "\n", -1);
    g_autofree gchar *joined = g_strjoinv ("\n\n  * ", lines);
    g_string_append_printf (out, "\n\n**Possible variables**:\n\n  * %s", joined);
  }
  if (param->types)
    g_string_append_printf (out, "\n\n**Possible types**: `%s`", param->types);
  if (!param->mandatory) {
    /* Written the way printf writes a missing default. */
    g_string_append_printf (out, "\n\n**Default**: %s", param->def ? param->def : "(null)");
  }
  g_string_append (out, "\n\n---");
}

static void
_append_optional_block (GString *out)
{
  g_string_append_printf (out,
      "\n     optional                   : Don't raise an error if this action hasn't been executed or failed"
      "\n%-32s  ### Possible types:"
      "\n%-32s    boolean"
      "\n%-32s  Default: false", "", "", "");
}

static bool
_parameter_sorts_before (const RanvikActionParameter &a, const RanvikActionParameter &b)
{
  if (a.mandatory != b.mandatory)
    return a.mandatory;
  if (!a.name || !b.name)
    return !a.name && b.name;
  return strcmp (a.name, b.name) < 0;
}

void
_ranvik_action_type_append_documentation (RanvikActionType *type, GString *out)
{
  const bool is_config = RANVIK_ACTION_TYPE_IS_CONFIG (type);
  const bool can_be_optional = (type->flags & RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL) != 0;

  g_string_append_printf (out, "\n## %s\n\n", type->name);
  g_string_append_printf (out, "\n``` ranvik-scenario\n%s,", type->name);

  bool first = true;
  if (type->parameters) {
    gsize n_params = 0;
    while (type->parameters[n_params].name)
      n_params++;
    std::stable_sort (type->parameters, type->parameters + n_params, _parameter_sorts_before);
    for (gsize i = 0; i < n_params; i++)
      _append_prototype (out, &type->parameters[i], &first);
  }
  if (!is_config)
    _append_prototype (out, &playback_time_param, &first);

  g_string_append (out, ";\n```\n");
  g_string_append_printf (out, "\n%s", type->description ? type->description : "(null)");
  g_string_append_printf (out, "\n\n**Implementer namespace**: %s", type->implementer_namespace);

  if (is_config) {
    g_string_append (out, "\n * Is config action (meaning it will be executing right at the "
        "beginning of the execution of the pipeline)");
    if (!type->parameters) {
      if (can_be_optional)
        _append_optional_block (out);
      else
        g_string_append (out, "\n\n  ### No Parameters");
      return;
    }
  }

  g_string_append (out, "\n\n### Parameters");
  for (RanvikActionParameter *p = type->parameters; p && p->name; p++)
    _append_parameter_section (out, p);
  if (!is_config) {
    _append_parameter_section (out, &playback_time_param);
    _append_parameter_section (out, &on_message_param);
  }
  if (can_be_optional)
    _append_optional_block (out);
}

/**
 * ranvik_print_action_types:
 * @wanted_types: (array length=num_wanted_types) (nullable): type names or
 *   implementer namespaces, or "all"
 * @num_wanted_types: length of @wanted_types
 *
 * Prints the short list of every type when nothing is wanted, otherwise the
 * full documentation of the wanted types.
 *
 * Returns: %TRUE when every wanted name was found.
 */
gboolean
ranvik_print_action_types (const gchar **wanted_types, gint num_wanted_types)
{
  if (num_wanted_types == 1 && g_strcmp0 (wanted_types[0], "all") == 0) {
    ranvik_printf (nullptr, "# Ranvik action types\n");
    for (GList *l = action_types; l; l = l->next)
      ranvik_printf (l->data, "\n");
    return TRUE;
  }

  if (num_wanted_types > 0) {
    gint n_printed = 0;
    for (GList *l = action_types; l; l = l->next) {
      auto *type = static_cast<RanvikActionType *> (l->data);
      for (gint i = 0; i < num_wanted_types; i++) {
        if (g_strcmp0 (type->name, wanted_types[i]) == 0
            || g_strcmp0 (type->implementer_namespace, wanted_types[i]) == 0) {
          ranvik_printf (type, "\n");
          n_printed++;
          break;
        }
      }
    }
    return n_printed >= num_wanted_types;
  }

  for (GList *l = action_types; l; l = l->next) {
    auto *type = static_cast<RanvikActionType *> (l->data);
    g_auto (GStrv) lines = g_strsplit (type->description ? type->description : "", "\n", -1);
    g_autofree gchar *desc = g_strjoinv ("\n      ", lines);
    ranvik_printf (nullptr, "\n%s: %s:\n      %s\n", type->implementer_namespace,
        type->name, desc);
  }
  return TRUE;
}

/**
 * ranvik_scenario_deinit:
 *
 * Drops the registry of action types (library shutdown).
 */
void
ranvik_scenario_deinit (void)
{
  g_list_free_full (std::exchange (action_types, nullptr),
      reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
}
