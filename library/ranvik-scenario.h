/* ranvik: scenarios, actions and action types.
 *
 * The scenario engine is not written yet. This header already carries the
 * public records and entry points that the rest of the library and the
 * program call; their implementations in ranvik-scenario.cpp are stand-ins
 * that know no scenario and no action type (see there). */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-reporter.h"

G_BEGIN_DECLS

typedef struct _RanvikActionPrivate RanvikActionPrivate;
typedef struct _RanvikActionTypePrivate RanvikActionTypePrivate;
typedef struct _RanvikScenarioPrivate RanvikScenarioPrivate;
typedef struct _RanvikScenarioClass RanvikScenarioClass;

/**
 * RanvikExecuteAction: the implementation of an action type.
 * Runs on the scenario's main context.
 */
typedef RanvikActionReturn (*RanvikExecuteAction) (RanvikScenario *scenario,
    RanvikAction *action);

/* Run before every execution of an action. */
typedef RanvikActionReturn (*RanvikPrepareAction) (RanvikAction *action);

/**
 * RanvikActionParameter: documentation of one field an action type takes.
 * An entry whose @name is %NULL ends an array of them.
 */
typedef struct {
  const gchar *name;
  const gchar *description;
  gboolean mandatory;
  const gchar *types;
  const gchar *possible_variables;
  const gchar *def;
  GDestroyNotify free;
  gpointer _ranvik_reserved[3];
} RanvikActionParameter;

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

#define RANVIK_TYPE_SCENARIO (ranvik_scenario_get_type ())
#define RANVIK_SCENARIO(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_SCENARIO, RanvikScenario))
#define RANVIK_IS_SCENARIO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_SCENARIO))
#define RANVIK_SCENARIO_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_SCENARIO, RanvikScenarioClass))

struct _RanvikScenario {
  GstObject parent;

  RanvikScenarioPrivate *priv;
  GstStructure *description;
  GMutex eos_handling_lock;

  gpointer _ranvik_reserved[4];
};

struct _RanvikScenarioClass {
  GstObjectClass parent_class;
  gpointer _ranvik_reserved[4];
};

#define RANVIK_TYPE_ACTION (ranvik_action_get_type ())
#define RANVIK_IS_ACTION(obj) (GST_IS_MINI_OBJECT_TYPE ((obj), RANVIK_TYPE_ACTION))
#define RANVIK_ACTION(obj) ((RanvikAction *) (obj))
#define RANVIK_TYPE_ACTION_TYPE (ranvik_action_type_get_type ())
#define RANVIK_IS_ACTION_TYPE(obj) (GST_IS_MINI_OBJECT_TYPE ((obj), RANVIK_TYPE_ACTION_TYPE))
#define RANVIK_ACTION_TYPE(obj) ((RanvikActionType *) (obj))

GType ranvik_scenario_get_type (void);
GType ranvik_action_get_type (void);
GType ranvik_action_type_get_type (void);

/* scenarios */
RanvikScenario *ranvik_scenario_factory_create (RanvikRunner *runner,
    GstElement *pipeline, const gchar *scenario_name);
RanvikScenario *ranvik_scenario_from_structs (RanvikRunner *runner,
    GstElement *pipeline, GList *structures, const gchar *origin_file);
/* Returns: (transfer full) (nullable) */
GstElement *ranvik_scenario_get_pipeline (RanvikScenario *scenario);
GstState ranvik_scenario_get_target_state (RanvikScenario *scenario);
gint ranvik_list_scenarios (gchar **scenarios, gint num_scenarios,
    gchar *output_file);
void init_scenarios (void);
void ranvik_scenario_deinit (void);

/* action types */
RanvikActionType *ranvik_register_action_type (const gchar *type_name,
    const gchar *implementer_namespace, RanvikExecuteAction function,
    RanvikActionParameter *parameters, const gchar *description,
    RanvikActionTypeFlags flags);
RanvikActionType *ranvik_register_action_type_dynamic (GstPlugin *plugin,
    const gchar *type_name, GstRank rank, RanvikExecuteAction function,
    RanvikActionParameter *parameters, const gchar *description,
    RanvikActionTypeFlags flags);
/* Returns: (transfer full) (nullable) */
RanvikActionType *ranvik_get_action_type (const gchar *type_name);
gboolean ranvik_print_action_types (const gchar **wanted_types,
    gint num_wanted_types);

/* actions */
RanvikAction *ranvik_action_ref (RanvikAction *action);
void ranvik_action_unref (RanvikAction *action);
/* Returns: (transfer full) (nullable) */
RanvikScenario *ranvik_action_get_scenario (RanvikAction *action);
void ranvik_action_set_done (RanvikAction *action);

G_END_DECLS
