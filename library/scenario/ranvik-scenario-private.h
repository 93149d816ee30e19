/* Scenario engine internals shared by library/ranvik-scenario.cpp,
 * library/scenario/ *.cpp and the action implementations (not installed). */
#pragma once

#include <gst/gst.h>
#include <gst/check/gsttestclock.h>
#include "ranvik-scenario.h"

G_BEGIN_DECLS

GST_DEBUG_CATEGORY_EXTERN (ranvik_scenario_debug);

struct _RanvikActionTypePrivate {
  /* Incremented before each call of `execute`, configuration-time calls
   * included. */
  gint n_calls;
};

struct _RanvikActionPrivate {
  /* The structure as created, before any preparation; printed in the
   * completion lines. */
  GstStructure *main_structure;
  RanvikActionReturn state;
  gboolean printed;
  gboolean executing_last_subaction;
  gint subaction_level;
  gboolean optional;
  GstClockTime execution_time;
  GstClockTime execution_duration;
  GstClockTime timeout;
  /* (nullable) The scenario, weakly: one weak reference shared by all the
   * actions of a scenario (see actions.cpp). */
  struct RanvikScenarioHandle *scenario;
  /* `playback-time` is a string evaluated when the action reaches the head
   * of the queue. */
  gboolean needs_playback_parsing;
  /* Completion requested and not yet processed on the scenario's context. */
  gboolean pending_set_done;
  /* Its `timeout` ran out and the engine completed it: a later completion
   * by the implementation is ignored. */
  gboolean timed_out;
  /* Its timeout was reported (once is enough). */
  gboolean timeout_reported;
  /* Owned while executing: where the completion is processed. */
  GMainContext *context;
  GValue it_value;
  GWeakRef sub_pipeline;
};

/* A sink whose segments are matched against pending seeks. */
typedef struct {
  GstElement *sink;
  guint32 segment_seqnum;
  GstSegment segment;
} RanvikSinkInformation;

/* A seek sent by the seek action and not yet matched by the sinks' segments. */
typedef struct {
  guint32 seqnum;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  RanvikAction *action;
} RanvikSeekInformation;

/* Takes a reference on @action. */
RanvikSeekInformation *_ranvik_seek_information_new (gdouble rate, GstFormat format,
    GstSeekFlags flags, GstSeekType start_type, gint64 start, GstSeekType stop_type,
    gint64 stop, guint32 seqnum, RanvikAction *action);
void _ranvik_seek_information_free (RanvikSeekInformation *info);

struct _RanvikScenarioPrivate {
  GstBus *bus;
  gboolean execute_on_idle;

  /* Protects the action lists, sinks, seeks and source ids. */
  GMutex lock;
  /* Each list holds one reference on each of its actions. */
  GList *actions;
  GList *non_blocking_running_actions;
  GList *on_addition_actions;
  gboolean needs_playback_parsing;

  GList *sinks;  /* RanvikSinkInformation */
  GList *seeks;  /* RanvikSeekInformation */
  RanvikSeekInformation *current_seek;
  guint32 current_seqnum;
  GstSeekFlags seek_flags;
  GstFormat seek_format;
  GstClockTime segment_start;
  GstClockTime segment_stop;
  GstClockTime seek_pos_tol;
  gboolean seeked_in_pause;

  guint num_actions;
  gboolean handles_state;

  guint execute_actions_source_id;
  guint wait_id;
  guint signal_handler_id;
  guint action_execution_interval;
  gboolean has_stopped;
  RanvikAction *wait_message_action;

  gboolean buffering;
  gboolean got_eos;
  gboolean changing_state;
  gboolean needs_async_done;
  /* Taken just before the last state change the scenario asked for: the
   * state-changed and async-done messages posted before it (lower sequence
   * numbers, still queued on the bus) tell nothing of that change. */
  guint32 state_change_seqnum;
  gboolean ignore_eos;
  gboolean ignore_invalid_positions;
  gboolean allow_errors;
  GstState target_state;

  GList *overrides;
  gchar *pipeline_name;
  GstClockTime max_latency;
  gint dropped;
  gint max_dropped;
  RanvikAction *pending_switch_track;

  GstStructure *vars;
  GWeakRef ref_pipeline;
  GstTestClock *clock;
  guint segments_needed;
  GMainContext *context;
  /* (nullable) HTTPServer records, created on first use. */
  GPtrArray *http_servers;
  /* Sub-pipelines created by this scenario's actions and still running,
   * one reference each (library/scenario/subpipeline-actions.cpp). */
  GList *sub_pipelines;

  /* Bookkeeping of the connections made at creation. */
  RanvikRunner *stopping_runner;
  gulong runner_stopping_id;
  gulong bus_message_id;
  /* "sync-message" handler, used instead of a bus watch in applications
   * watched through GST_TRACERS. */
  gulong bus_sync_message_id;
  gboolean bus_has_signal_watch;

  /* Chaining of synchronous completions (main context only): set while a
   * pass runs from ranvik_scenario_execute_next_or_restart_looping, so that
   * a completion inside it asks for one more pass instead of recursing. */
  gboolean chaining;
  gboolean chain_again;

  /* While ranvik_scenario_load_structures runs: the last link of the main
   * queue, so that queueing N actions costs N, not N². */
  gboolean loading;
  GList *loading_tail;

  /* Monotonic time (µs) at which the pipeline first reached PLAYING, 0
   * before: how long it ran before an end that left actions unexecuted. */
  gint64 playing_since_us;
};

#define SCENARIO_LOCK(scenario) (g_mutex_lock (&(scenario)->priv->lock))
#define SCENARIO_UNLOCK(scenario) (g_mutex_unlock (&(scenario)->priv->lock))

/* library/ranvik-scenario.cpp */
void _ranvik_scenario_init_debug (void);
/* Lets ranvik_printf() recognise actions and action types. */
void _ranvik_scenario_install_print_hooks (void);

/* action types (library/scenario/action-types.cpp) */
/* Returns: (transfer none) (nullable): the registered type named @type_name. */
RanvikActionType *_find_action_type (const gchar *type_name);
/* Appends the Markdown documentation of @type (the printer's prefix for an
 * action-type source). */
void _ranvik_action_type_append_documentation (RanvikActionType *type, GString *out);

/* actions (library/scenario/actions.cpp) */
/* The largest number of seconds a clock time holds. */
#define RANVIK_MAX_SECONDS (static_cast<gdouble> (G_MAXINT64) / GST_SECOND)
/* Returns whether @action had already been sent to the report server and
 * marks it sent (sending it the first time). */
gboolean _action_check_and_set_printed (RanvikAction *action);
gboolean ranvik_action_setup_repeat (RanvikScenario *scenario, RanvikAction *action);
void _update_well_known_vars (RanvikScenario *scenario);
/* Processes a pending completion on the scenario's context. */
void _action_set_done (RanvikAction *action);
/* Completes @action, whose `timeout` ran out, as failed (its failure
 * reported already); its own completion, when it comes, is ignored. */
void _action_set_done_after_timeout (RanvikAction *action);
gboolean _action_is_optional (RanvikAction *action);

/* loading (library/scenario/loading.cpp) */
gboolean ranvik_scenario_load_structures (RanvikScenario *scenario, GList *structures,
    gboolean *is_config, const gchar *origin_file);

/* execution loop (library/scenario/execution.cpp) */
gboolean execute_next_action_full (RanvikScenario *scenario, GstMessage *message);
gboolean execute_next_action (RanvikScenario *scenario);
void _add_execute_actions_gsource (RanvikScenario *scenario);
/* Removes the execution timer, if any. Call with the scenario lock held. */
void _remove_execute_actions_gsource_unlocked (RanvikScenario *scenario);
void _check_scenario_is_done (RanvikScenario *scenario);
gboolean _get_position (RanvikScenario *scenario, RanvikAction *action,
    GstClockTime *position);

/* bus handling and element tracking (library/scenario/bus.cpp) */
void message_cb (GstBus *bus, GstMessage *message, RanvikScenario *scenario);
/* The same from the posting thread: always queued, never run in place. */
void sync_message_cb (GstBus *bus, GstMessage *message, RanvikScenario *scenario);
void _element_added_cb (GstBin *bin, GstElement *element, RanvikScenario *scenario);
void _element_removed_cb (GstBin *bin, GstElement *element, RanvikScenario *scenario);
void iterate_children (RanvikScenario *scenario, GstBin *bin);
void _check_waiting_for_message (RanvikScenario *scenario, GstMessage *message);
gboolean _action_sets_state (RanvikAction *action);
gboolean _pause_action_restore_playing (RanvikScenario *scenario);
void _ranvik_sink_information_free (RanvikSinkInformation *info);

/* the built-in types the engine needs (library/scenario/core-actions.cpp) */
RanvikActionReturn _execute_stop (RanvikScenario *scenario, RanvikAction *action);

/* Sets the sub-pipelines @scenario created and that still run to NULL and
 * releases them with their monitors (library/scenario/subpipeline-actions.cpp). */
void _ranvik_scenario_release_sub_pipelines (RanvikScenario *scenario);

/* HTTP servers started by "start-http-server"
 * (library/scenario/external-actions.cpp) */
/* Stops every server of @scenario and forgets them. */
void ranvik_scenario_stop_http_servers (RanvikScenario *scenario);

G_END_DECLS

#ifdef __cplusplus
#include "ranvik-ptr-private.h"
namespace ranvik {
RANVIK_MINI_OBJECT_TRAITS (RanvikAction)
RANVIK_MINI_OBJECT_TRAITS (RanvikActionType)
}
#endif
