/* ranvik: scenarios, their actions and the registry of action types */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-runner.h"

G_BEGIN_DECLS

/**
 * RanvikExecuteAction:
 * @scenario: the scenario running the action (%NULL for configuration
 *   actions run at start-up)
 * @action: the prepared action
 *
 * Runs on the scenario's main context.
 *
 * Returns: how the action went; %RANVIK_EXECUTE_ACTION_ASYNC and
 * %RANVIK_EXECUTE_ACTION_NON_BLOCKING promise exactly one later call of
 * ranvik_action_set_done().
 */
typedef RanvikActionReturn (*RanvikExecuteAction) (RanvikScenario *scenario,
    RanvikAction *action);

/**
 * RanvikPrepareAction:
 * @action: the action about to be executed
 *
 * Returns: %RANVIK_EXECUTE_ACTION_OK to go on with the execution,
 * %RANVIK_EXECUTE_ACTION_DONE to skip it, anything else on failure.
 */
typedef RanvikActionReturn (*RanvikPrepareAction) (RanvikAction *action);

typedef struct _RanvikActionPrivate RanvikActionPrivate;
typedef struct _RanvikActionTypePrivate RanvikActionTypePrivate;
typedef struct _RanvikScenarioPrivate RanvikScenarioPrivate;
typedef struct _RanvikScenarioClass RanvikScenarioClass;

/**
 * RanvikActionParameter:
 * @name: field name in the action structure; %NULL ends an array
 * @description: Markdown text
 * @mandatory: scenarios lacking the field are refused when loaded
 * @types: human text listing the accepted types; a text ending with
 *   "(GstClockTime)" makes the default preparation read the field as a
 *   clock time
 * @possible_variables: variables usable in expressions for this field
 * @def: default value shown in documentation
 * @free: when set, called with the entry when its type is freed
 */
typedef struct _RanvikActionParameter RanvikActionParameter;
struct _RanvikActionParameter {
  const gchar *name;
  const gchar *description;
  gboolean mandatory;
  const gchar *types;
  const gchar *possible_variables;
  const gchar *def;
  GDestroyNotify free;

  gpointer _ranvik_reserved[3];
};

struct _RanvikActionType {
  GstMiniObject mini_object;

  gchar *name;
  gchar *implementer_namespace;
  RanvikPrepareAction prepare;
  RanvikExecuteAction execute;
  RanvikActionParameter *parameters;
  gchar *description;
  RanvikActionTypeFlags flags;
  GstRank rank;
  RanvikActionType *overriden_type;
  RanvikActionTypePrivate *priv;

  gpointer _ranvik_reserved[4];
};

struct _RanvikAction {
  GstMiniObject mini_object;

  const gchar *type;
  const gchar *name;
  GstStructure *structure;
  guint action_number;
  gint repeat;
  GstClockTime playback_time;
  gint lineno;
  gchar *filename;
  gchar *debug;
  gint n_repeats;
  gchar *rangename;

  RanvikActionPrivate *priv;

  gpointer _ranvik_reserved[4];
};

struct _RanvikScenario {
  GstObject parent;

  GstStructure *description;
  GMutex eos_handling_lock;

  RanvikScenarioPrivate *priv;

  gpointer _ranvik_reserved[4];
};

struct _RanvikScenarioClass {
  GstObjectClass parent_class;

  gpointer _ranvik_reserved[4];
};

#define RANVIK_TYPE_ACTION_TYPE (ranvik_action_type_get_type ())
#define RANVIK_ACTION_TYPE(obj) ((RanvikActionType *) (obj))
#define RANVIK_IS_ACTION_TYPE(obj) (GST_IS_MINI_OBJECT_TYPE ((obj), RANVIK_TYPE_ACTION_TYPE))

#define RANVIK_TYPE_ACTION (ranvik_action_get_type ())
#define RANVIK_ACTION(obj) ((RanvikAction *) (obj))
#define RANVIK_IS_ACTION(obj) (GST_IS_MINI_OBJECT_TYPE ((obj), RANVIK_TYPE_ACTION))
#define RANVIK_ACTION_GET_TYPE_NAME(obj) (RANVIK_ACTION (obj)->type)

#define RANVIK_TYPE_SCENARIO (ranvik_scenario_get_type ())
#define RANVIK_SCENARIO(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_SCENARIO, RanvikScenario))
#define RANVIK_IS_SCENARIO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_SCENARIO))
#define RANVIK_SCENARIO_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_SCENARIO, RanvikScenarioClass))

/* A flags value of exactly 1 (a TRUE given where flags were expected) counts
 * as a configuration type too. */
#define RANVIK_ACTION_TYPE_IS_CONFIG(type) \
  ((((type)->flags & RANVIK_ACTION_TYPE_CONFIG) != 0) || ((type)->flags == 1))

/* action types */
GType ranvik_action_type_get_type (void);
RanvikActionType *ranvik_register_action_type_dynamic (GstPlugin *plugin,
    const gchar *type_name, GstRank rank, RanvikExecuteAction function,
    RanvikActionParameter *parameters, const gchar *description,
    RanvikActionTypeFlags flags);
RanvikActionType *ranvik_register_action_type (const gchar *type_name,
    const gchar *implementer_namespace, RanvikExecuteAction function,
    RanvikActionParameter *parameters, const gchar *description,
    RanvikActionTypeFlags flags);
RanvikActionType *ranvik_get_action_type (const gchar *type_name);
gboolean ranvik_print_action_types (const gchar **wanted_types, gint num_wanted_types);
void ranvik_scenario_deinit (void);

/* actions */
GType ranvik_action_get_type (void);
RanvikAction *ranvik_action_new (RanvikScenario *scenario, RanvikActionType *action_type,
    GstStructure *structure, gboolean add_to_lists);
RanvikAction *ranvik_action_ref (RanvikAction *action);
void ranvik_action_unref (RanvikAction *action);
RanvikScenario *ranvik_action_get_scenario (RanvikAction *action);
gint ranvik_action_get_level (RanvikAction *action);
gboolean ranvik_action_get_clocktime (RanvikScenario *scenario, RanvikAction *action,
    const gchar *name, GstClockTime *retval);
RanvikActionReturn ranvik_execute_action (RanvikActionType *action_type, RanvikAction *action);
void ranvik_action_set_done (RanvikAction *action);
const gchar *ranvik_action_return_get_name (RanvikActionReturn r);
RanvikActionReturn ranvik_action_default_prepare_func (RanvikAction *action);
RanvikActionReturn ranvik_set_property_prepare_func (RanvikAction *action);
RanvikActionReturn ranvik_foreach_prepare (RanvikAction *action);
RanvikAction *ranvik_create_subaction (RanvikScenario *scenario, GstStructure *lvariables,
    RanvikAction *parent, GstStructure *nstruct, gint it, gint max);

/* scenarios */
GType ranvik_scenario_get_type (void);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikScenario, gst_object_unref)

RanvikScenario *ranvik_scenario_factory_create (RanvikRunner *runner, GstElement *pipeline,
    const gchar *scenario_name);
RanvikScenario *ranvik_scenario_from_structs (RanvikRunner *runner, GstElement *pipeline,
    GList *structures, const gchar *origin_file);
GstElement *ranvik_scenario_get_pipeline (RanvikScenario *scenario);
GstState ranvik_scenario_get_target_state (RanvikScenario *scenario);
GList *ranvik_scenario_get_actions (RanvikScenario *scenario);
GstElement *ranvik_scenario_get_sub_pipeline (RanvikScenario *scenario, const gchar *name);
int ranvik_list_scenarios (gchar **scenarios, gint num_scenarios, gchar *output_file);
gboolean ranvik_scenario_check_and_set_needs_clock_sync (GList *structures,
    GstStructure **meta);
void ranvik_scenario_execute_next_or_restart_looping (RanvikScenario *scenario);
gboolean ranvik_parse_next_action_playback_time (RanvikScenario *scenario);
void ranvik_scenario_check_latency (RanvikScenario *scenario, GstElement *pipeline);
RanvikActionReturn ranvik_scenario_execute_seek (RanvikScenario *scenario, RanvikAction *action,
    gdouble rate, GstFormat format, GstSeekFlags flags, GstSeekType start_type,
    GstClockTime start, GstSeekType stop_type, GstClockTime stop);

/* library initialisation only (unprefixed, so hidden from introspection) */
#ifndef __GI_SCANNER__
void init_scenarios (void);
void register_action_types (void);
#endif

G_END_DECLS
