/* ranvik-scenario: stand-ins until the scenario engine exists.
 *
 * Nothing here pretends to run a scenario. The registry of action types is
 * empty and stays empty; asking for a scenario by name stops the program
 * exactly as a scenario that cannot be found would, so that a run never
 * silently goes ahead without the scenario the user asked for. */
#include "ranvik-scenario.h"
#include "ranvik-report.h"
#include "ranvik-runner.h"

GST_DEBUG_CATEGORY_STATIC (ranvik_scenario_debug);
#define GST_CAT_DEFAULT ranvik_scenario_debug

enum {
  PROP_0,
  PROP_HANDLES_STATES,
};

G_DEFINE_TYPE (RanvikScenario, ranvik_scenario, GST_TYPE_OBJECT)

static void
ranvik_scenario_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_HANDLES_STATES:
      g_value_set_boolean (value, FALSE);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_scenario_class_init (RanvikScenarioClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->get_property = ranvik_scenario_get_property;
  g_object_class_install_property (gobject_class, PROP_HANDLES_STATES,
      g_param_spec_boolean ("handles-states", "Handles state",
          "True if the application should not handle the first state change. "
          "False if it is application responsibility",
          FALSE, static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  GST_DEBUG_CATEGORY_INIT (ranvik_scenario_debug, "ranvikscenario",
      GST_DEBUG_FG_YELLOW, "Ranvik scenario");
}

static void
ranvik_scenario_init (RanvikScenario *scenario)
{
}

GST_DEFINE_MINI_OBJECT_TYPE (RanvikAction, ranvik_action);
GST_DEFINE_MINI_OBJECT_TYPE (RanvikActionType, ranvik_action_type);

RanvikScenario *
ranvik_scenario_factory_create (RanvikRunner *runner, GstElement *pipeline,
    const gchar *scenario_name)
{
  /* No scenario file can be read yet: treat every name as not found. */
  ranvik_abort ("Could not set scenario %s => EXIT\n", scenario_name);
}

RanvikScenario *
ranvik_scenario_from_structs (RanvikRunner *runner, GstElement *pipeline,
    GList *structures, const gchar *origin_file)
{
  g_return_val_if_fail (structures != nullptr, nullptr);

  ranvik_abort ("Could not set scenario %s => EXIT\n",
      origin_file ? origin_file : "(test file actions)");
}

GstElement *
ranvik_scenario_get_pipeline (RanvikScenario *scenario)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), nullptr);
  return nullptr;
}

GstState
ranvik_scenario_get_target_state (RanvikScenario *scenario)
{
  g_return_val_if_fail (RANVIK_IS_SCENARIO (scenario), GST_STATE_VOID_PENDING);
  return GST_STATE_PLAYING;
}

gint
ranvik_list_scenarios (gchar **scenarios, gint num_scenarios, gchar *output_file)
{
  /* Without names there is nothing known to list. A named file cannot be
   * read yet, which is what a listing reports as a failure. */
  gint res = 0;
  for (gint i = 0; i < num_scenarios && scenarios && scenarios[i]; i++) {
    GST_ERROR ("Could not parse scenario: %s", scenarios[i]);
    res = 1;
  }
  return res;
}

void
init_scenarios (void)
{
  if (!ranvik_scenario_debug)
    GST_DEBUG_CATEGORY_INIT (ranvik_scenario_debug, "ranvikscenario",
        GST_DEBUG_FG_YELLOW, "Ranvik scenario");
}

void
ranvik_scenario_deinit (void)
{
}

RanvikActionType *
ranvik_register_action_type (const gchar *type_name,
    const gchar *implementer_namespace, RanvikExecuteAction function,
    RanvikActionParameter *parameters, const gchar *description,
    RanvikActionTypeFlags flags)
{
  /* The registry does not exist yet: nothing is registered. */
  GST_INFO ("Not registering action type %s: no action-type registry", type_name);
  return nullptr;
}

RanvikActionType *
ranvik_register_action_type_dynamic (GstPlugin *plugin, const gchar *type_name,
    GstRank rank, RanvikExecuteAction function, RanvikActionParameter *parameters,
    const gchar *description, RanvikActionTypeFlags flags)
{
  GST_INFO ("Not registering action type %s: no action-type registry", type_name);
  return nullptr;
}

RanvikActionType *
ranvik_get_action_type (const gchar *type_name)
{
  return nullptr;
}

gboolean
ranvik_print_action_types (const gchar **wanted_types, gint num_wanted_types)
{
  /* An empty registry: every wanted name is missing. */
  if (num_wanted_types == 1 && g_strcmp0 (wanted_types[0], "all") == 0) {
    ranvik_printf (nullptr, "# Ranvik action types\n");
    return TRUE;
  }
  return num_wanted_types <= 0;
}

RanvikAction *
ranvik_action_ref (RanvikAction *action)
{
  return reinterpret_cast<RanvikAction *> (gst_mini_object_ref (GST_MINI_OBJECT (action)));
}

void
ranvik_action_unref (RanvikAction *action)
{
  gst_mini_object_unref (GST_MINI_OBJECT (action));
}

RanvikScenario *
ranvik_action_get_scenario (RanvikAction *action)
{
  return nullptr;
}

void
ranvik_action_set_done (RanvikAction *action)
{
}
