/* ranvik: what the built-in action implementations share — element lookups,
 * the refusal to run without a pipeline, and their execute functions (not
 * installed). */
#pragma once

#include "ranvik-scenario-private.h"

G_BEGIN_DECLS

/* Returns: (transfer full) (nullable): the pipeline, or %NULL after reporting
 * "Can't execute a '%s' action after the pipeline has been destroyed." on
 * @action. */
GstElement *_action_get_pipeline_or_report (RanvikScenario *scenario, RanvikAction *action);

/* Returns: (transfer full) (nullable): the element named by the action's
 * `target-element-name` (the pipeline itself when the name is its own). */
GstElement *_get_target_element (RanvikScenario *scenario, RanvikAction *action);

/* Returns: (transfer full) (element-type GstElement): the elements matching
 * `target-element-klass` or `target-element-factory-name`, most recently
 * found first. */
GList *_get_target_elements_by_klass_or_factory_name (RanvikScenario *scenario,
    RanvikAction *action);

/* Returns: (transfer full) (element-type GstElement): the elements the action
 * targets, by name, klass or factory name. */
GList *_find_elements_defined_in_action (RanvikScenario *scenario, RanvikAction *action);

/* Releases a list returned by the lookups above. */
void _element_list_free (GList *elements);

/* Reports "scenario::execution-error" with @format on @action and returns
 * RANVIK_EXECUTE_ACTION_ERROR_REPORTED, for an execute function to return. */
RanvikActionReturn _report_execution_error (RanvikScenario *scenario, RanvikAction *action,
    const gchar *format, ...) G_GNUC_PRINTF (3, 4);

/* sub-pipelines (library/scenario/subpipeline-actions.cpp) */
RanvikActionReturn _create_sub_pipeline (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_on_sub_scenario (RanvikScenario *scenario, RanvikAction *action);

/* Reads @field of @structure as a list of structures: a structure, a string
 * holding one, or a list or array of those; anything else stops the program
 * (errors in the items are located at @source, an action or a structure).
 * Returns: (transfer full) (element-type GstStructure) */
GList *ranvik_utils_get_structures (gpointer source, GstStructure *structure,
    const gchar *field);

/* seeking (library/scenario/seek-actions.cpp) */
RanvikActionReturn _execute_seek (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_check_position (RanvikScenario *scenario, RanvikAction *action);

/* playback state and waiting (library/scenario/state-actions.cpp) */
RanvikActionReturn _execute_set_state (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_play (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_pause (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_eos (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_flush (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_wait (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_crank_clock (RanvikScenario *scenario, RanvikAction *action);

/* the plug-in registry and variables (library/scenario/registry-actions.cpp) */
RanvikActionReturn _execute_disable_plugin (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_set_rank_or_disable_feature (RanvikScenario *scenario,
    RanvikAction *action);
RanvikActionReturn _execute_define_vars (RanvikScenario *scenario, RanvikAction *action);

/* properties, signals, debug threshold and graphs
 * (library/scenario/property-actions.cpp) */
RanvikActionReturn _execute_set_or_check_property (RanvikScenario *scenario,
    RanvikAction *action);
RanvikActionReturn _execute_set_or_check_properties (RanvikScenario *scenario,
    RanvikAction *action);
RanvikActionReturn _set_timed_value_property (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_emit_signal (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_set_debug_threshold (RanvikScenario *scenario,
    RanvikAction *action);
RanvikActionReturn _execute_dot_pipeline (RanvikScenario *scenario, RanvikAction *action);

/* Returns: (transfer full) (nullable): the object owning the last property
 * of the property path @path (element::prop, element.pad::prop, with further
 * ::prop parts walking into object-valued properties), its description in
 * @pspec; %NULL after a report on @action. */
GObject *_get_target_object_property (RanvikScenario *scenario, RanvikAction *action,
    const gchar *path, GParamSpec **pspec);

/* Compares @property of @object with @expected; a difference is reported on
 * @action when @report is set (RANVIK_EXECUTE_ACTION_ERROR_REPORTED), else
 * returned as RANVIK_EXECUTE_ACTION_ERROR. */
RanvikActionReturn _check_property (RanvikScenario *scenario, RanvikAction *action,
    gpointer object, const gchar *property, const GValue *expected, gboolean report);

/* application sources and sinks (library/scenario/appsrc-actions.cpp) */
RanvikActionReturn _execute_appsrc_push (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_appsrc_eos (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_forward_appsink_to_appsrc (RanvikScenario *scenario,
    RanvikAction *action);

/* stream selection and track switching (library/scenario/stream-actions.cpp) */
RanvikActionReturn _execute_select_streams (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_switch_track (RanvikScenario *scenario, RanvikAction *action);

/* last samples, pad caps and key units (library/scenario/sample-actions.cpp) */
RanvikActionReturn _execute_check_last_sample (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_check_pad_caps (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_request_key_unit (RanvikScenario *scenario, RanvikAction *action);

/* external programs and HTTP (library/scenario/external-actions.cpp) */
RanvikActionReturn _run_command (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_start_http_server (RanvikScenario *scenario, RanvikAction *action);
RanvikActionReturn _execute_http_request (RanvikScenario *scenario, RanvikAction *action);

G_END_DECLS

/* "set-property" as the engine runs it for configuration entries and for
 * elements added later (library/scenario/property-actions.cpp, defined with
 * C++ linkage there) */
RanvikActionReturn _execute_set_property (RanvikScenario *scenario, RanvikAction *action);
