/* The scenario engine in-process: the action-type registry, action records,
 * and scenarios run against real pipelines on a main loop, with action types
 * registered here through the public interface. */
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "ranvik.h"
#include "ranvik-scenario-private.h"
#include "ranvik-test.h"

using ranvik_test::report_texts;

namespace {

// One row per executed test action, so tests can check order, nesting level, repeat counters and
// the executing thread after the main loop returns.
struct Record {
  std::string type;
  std::string label;
  // Copied from action->repeat, which is -1 for an action that is not repeated, as the foreach
  // test expects for "before".
  gint repeat;
  gint n_repeats;
  gint level;
  bool on_main_thread;
};

// Filled by the handlers below and cleared in ScenarioRun::SetUp, so each fixture test starts from
// an empty list; tests without the fixture clear it themselves.
std::vector<Record> records;
// Set in main before any test runs, so handlers and the action-done callback can tell whether they
// run on the thread that drives the main loop.
GThread *main_thread;

RanvikActionReturn
_record (RanvikScenario *scenario, RanvikAction *action)
{
  // A missing label is stored as an empty string, so the std::string is never built from a null
  // pointer.
  const gchar *label = gst_structure_get_string (action->structure, "label");
  records.push_back ({ action->type, label ? label : "", action->repeat, action->n_repeats,
      ranvik_action_get_level (action), g_thread_self () == main_thread });
  return RANVIK_EXECUTE_ACTION_OK;
}

gpointer
_set_done_later (gpointer data)
{
  auto *action = static_cast<RanvikAction *> (data);
  // Waits 50 ms so completion arrives after the async return has been handled, and from a thread
  // other than the main one.
  g_usleep (50000);
  ranvik_action_set_done (action);
  // Drops the reference taken in _async_from_thread; the thread holds it until completion has been
  // signalled.
  ranvik_action_unref (action);
  return nullptr;
}

RanvikActionReturn
_async_from_thread (RanvikScenario *scenario, RanvikAction *action)
{
  // The thread gets its own action reference; unreffing the GThread handle only drops this side's
  // handle and leaves the thread running.
  g_thread_unref (g_thread_new ("completer", _set_done_later, ranvik_action_ref (action)));
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

RanvikActionReturn
_async_never (RanvikScenario *scenario, RanvikAction *action)
{
  // Never completes, so the action stays pending until its timeout is reported and the scenario
  // ends with it unexecuted.
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* A non-flushing seek whose completion comes from the sinks' segments. */
RanvikActionReturn
_seek (RanvikScenario *scenario, RanvikAction *action)
{
  // Stays 0 when the structure has no seqnum field.
  gint seqnum = 0;
  gst_structure_get_int (action->structure, "seqnum", &seqnum);
  // The seek list is scenario-private state, so it is changed under the scenario lock, as the seek
  // test also does when touching private fields.
  SCENARIO_LOCK (scenario);
  // The stored seek carries the action; the seek test shows the action completes only once every
  // sink has posted a segment with this seqnum.
  scenario->priv->seeks = g_list_append (scenario->priv->seeks,
      _ranvik_seek_information_new (1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE,
          GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1, seqnum, action));
  SCENARIO_UNLOCK (scenario);
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* Sets `property-name` to `property-value` on every matching element. */
RanvikActionReturn
_set_property (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GstElement) pipeline = ranvik_scenario_get_pipeline (scenario);
  const gchar *property = gst_structure_get_string (action->structure, "property-name");
  const GValue *value = gst_structure_get_value (action->structure, "property-value");
  // Recurses into child bins, so elements nested in inner bins are matched too.
  GstIterator *it = gst_bin_iterate_recurse (GST_BIN (pipeline));
  GValue item = G_VALUE_INIT;
  // The loop stops on any result but OK, including a resync or the end of the iteration.
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    auto *element = GST_ELEMENT (g_value_get_object (&item));
    if (ranvik_element_matches_target (element, action->structure)) {
      // on_main_thread is written as true without checking the thread; the set-property test does
      // not read it.
      records.push_back ({ action->type, GST_ELEMENT_NAME (element), 0, 0, 0, true });
      ranvik_object_set_property (RANVIK_REPORTER (scenario), G_OBJECT (element), property,
          value, FALSE);
    }
    // Releases the element held in item before the next fetch.
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  return RANVIK_EXECUTE_ACTION_OK;
}

RanvikActionReturn
_never_called (RanvikScenario *scenario, RanvikAction *action)
{
  // Used for types whose execution would mean a test went wrong, so any unexpected run shows up as
  // a failure.
  ADD_FAILURE () << "type executed";
  return RANVIK_EXECUTE_ACTION_OK;
}

void
register_test_types ()
{
  // The types here share the "unit" namespace and are registered once in main, before the runner
  // exists, so every test sees them.
  ranvik_register_action_type ("u-record", "unit", _record, nullptr, "Records itself",
      RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL);
  ranvik_register_action_type ("u-free", "unit", _record, nullptr, "Needs no pipeline",
      RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE);
  ranvik_register_action_type ("u-async", "unit", _async_from_thread, nullptr, "",
      RANVIK_ACTION_TYPE_ASYNC);
  ranvik_register_action_type ("u-never", "unit", _async_never, nullptr, "",
      RANVIK_ACTION_TYPE_ASYNC);
  ranvik_register_action_type ("u-seek", "unit", _seek, nullptr, "", RANVIK_ACTION_TYPE_ASYNC);
  ranvik_register_action_type ("u-config", "unit", _record, nullptr, "",
      RANVIK_ACTION_TYPE_CONFIG);
  // Has no execute function: its prepare function expands it into sub-actions, as the foreach test
  // checks.
  RanvikActionType *foreach = ranvik_register_action_type ("foreach", "unit", nullptr,
      nullptr, "", RANVIK_ACTION_TYPE_NONE);
  foreach->prepare = ranvik_foreach_prepare;
  // Can run when matching elements are added, so it reaches elements created after the scenario.
  RanvikActionType *set_property = ranvik_register_action_type ("set-property", "unit",
      _set_property, nullptr, "", static_cast<RanvikActionTypeFlags> (
          RANVIK_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION | RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL));
  set_property->prepare = ranvik_set_property_prepare_func;
}

GList *
structures (const std::vector<std::string> &lines)
{
  GList *list = nullptr;
  for (const auto &line : lines) {
    GstStructure *s = gst_structure_from_string (line.c_str (), nullptr);
    // A bad line is reported as a non-fatal failure and a null entry is still appended, keeping
    // the list as long as lines.
    EXPECT_NE (s, nullptr) << line;
    list = g_list_append (list, s);
  }
  return list;
}

void
free_structures (GList *list)
{
  // Frees each structure and then the list; create frees the list right after handing it to the
  // scenario.
  g_list_free_full (list, reinterpret_cast<GDestroyNotify> (gst_structure_free));
}

/* The process's only runner: none may be created once elements exist. */
RanvikRunner *the_runner;

/* A scenario running on a pipeline until it asks for the NULL state. */
class ScenarioRun : public ::testing::Test {
protected:
  void SetUp () override
  {
    records.clear ();
    // Takes a reference to the shared runner for this test, released in TearDown.
    runner = GST_OBJECT (gst_object_ref (the_runner)) ? the_runner : nullptr;
    loop = g_main_loop_new (nullptr, FALSE);
  }

  void TearDown () override
  {
    // Brought to NULL first so streaming stops before the scenario and pipeline are released.
    if (pipeline)
      gst_element_set_state (pipeline, GST_STATE_NULL);
    if (scenario) {
      // A weak reference tells afterwards whether anything besides this fixture still held the
      // scenario.
      GWeakRef ref;
      g_weak_ref_init (&ref, scenario);
      gst_clear_object (&scenario);
      /* The scenario dies with its owner's reference, and takes its timer. */
      auto *alive = static_cast<GObject *> (g_weak_ref_get (&ref));
      EXPECT_EQ (alive, nullptr) << "scenario kept alive after release";
      g_clear_object (&alive);
      g_weak_ref_clear (&ref);
    }
    // Released after the scenario, which was created on it.
    gst_clear_object (&pipeline);
    gst_clear_object (&runner);
    g_main_loop_unref (loop);
  }

  void create (const std::string &launch, const std::vector<std::string> &lines)
  {
    // Parse errors are discarded; a null result fails the test through ASSERT_NE, which returns
    // from create only.
    pipeline = gst_parse_launch (launch.c_str (), nullptr);
    ASSERT_NE (pipeline, nullptr);
    GList *list = structures (lines);
    // The scenario gets the structure list and "unit.scenario" as its file name.
    scenario = ranvik_scenario_from_structs (runner, pipeline, list, "unit.scenario");
    free_structures (list);
    ASSERT_NE (scenario, nullptr);
  }

  static void on_message (GstBus *bus, GstMessage *message, ScenarioRun *self)
  {
    // Only a state request posted by a scenario ends the run; requests from elements are ignored.
    if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_REQUEST_STATE
        && RANVIK_IS_SCENARIO (GST_MESSAGE_SRC (message)))
      g_main_loop_quit (self->loop);
  }

  static gboolean on_timeout (gpointer data)
  {
    auto *self = static_cast<ScenarioRun *> (data);
    // Marks the run as cut short; returning G_SOURCE_REMOVE means the source is already gone once
    // the flag is set.
    self->timed_out = true;
    g_main_loop_quit (self->loop);
    return G_SOURCE_REMOVE;
  }

  /* Runs until the scenario stops (or @timeout_ms). */
  void run (GstState state = GST_STATE_PLAYING, guint timeout_ms = 10000)
  {
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
    // The signal watch dispatches bus messages on the default main context, which loop runs.
    gst_bus_add_signal_watch (bus);
    gulong id = g_signal_connect (bus, "message", G_CALLBACK (on_message), this);
    guint timeout = g_timeout_add (timeout_ms, on_timeout, this);
    // GST_STATE_VOID_PENDING leaves the state alone, for scenarios that handle states themselves.
    if (state != GST_STATE_VOID_PENDING)
      gst_element_set_state (pipeline, state);
    g_main_loop_run (loop);
    // A fired timeout removed itself, so only a still-pending one is removed here.
    if (!timed_out)
      g_source_remove (timeout);
    // Disconnected so later runs on the same bus do not call into this fixture twice.
    g_signal_handler_disconnect (bus, id);
    gst_bus_remove_signal_watch (bus);
  }

  void iterate (guint ms)
  {
    // No bus watch is added, so only this timeout quits the loop: it dispatches scenario timers
    // and messages for ms milliseconds.
    guint timeout = g_timeout_add (ms, on_timeout, this);
    g_main_loop_run (loop);
    (void) timeout;
    // on_timeout always sets the flag on this path, so it is reset for a later run.
    timed_out = false;
  }

  RanvikRunner *runner = nullptr;
  GstElement *pipeline = nullptr;
  RanvikScenario *scenario = nullptr;
  GMainLoop *loop = nullptr;
  bool timed_out = false;
};

// Ten buffers at 10 frames per second give one second of playback on a synchronised sink.
const std::string ONE_SECOND =
    "videotestsrc name=src num-buffers=10 ! video/x-raw,framerate=10/1 ! fakesink name=sink sync=true";

} // namespace

TEST (ActionTypeRegistry, HigherOrEqualRankReplacesAndMovesToTheEnd)
{
  // A null plugin registers under the "none" namespace, which is checked below.
  RanvikActionType *first = ranvik_register_action_type_dynamic (nullptr, "u-seek-rank",
      GST_RANK_NONE, _never_called, nullptr, "first", RANVIK_ACTION_TYPE_NONE);
  ranvik_register_action_type ("u-after", "unit", _never_called, nullptr, "", RANVIK_ACTION_TYPE_NONE);
  // Primary outranks none, so this replaces the first registration and keeps it as overriden_type.
  RanvikActionType *second = ranvik_register_action_type_dynamic (nullptr, "u-seek-rank",
      GST_RANK_PRIMARY, _never_called, nullptr, "second", RANVIK_ACTION_TYPE_NONE);

  ASSERT_NE (first, second);
  EXPECT_EQ (second->overriden_type, first);
  RanvikActionType *found = ranvik_get_action_type ("u-seek-rank");
  EXPECT_EQ (found, second);
  // ranvik_get_action_type returns a reference, dropped here; _find_action_type below is used
  // without unreffing.
  gst_mini_object_unref (GST_MINI_OBJECT_CAST (found));
  EXPECT_STREQ (second->implementer_namespace, "none");
  /* Non-config types always get a (possibly empty) parameter array. */
  ASSERT_NE (second->parameters, nullptr);
  EXPECT_EQ (second->parameters[0].name, nullptr);
  EXPECT_EQ (second->prepare, ranvik_action_default_prepare_func);

  /* A lower rank changes nothing. */
  RanvikActionType *third = ranvik_register_action_type_dynamic (nullptr, "u-seek-rank",
      GST_RANK_MARGINAL, _never_called, nullptr, "third", RANVIK_ACTION_TYPE_NONE);
  EXPECT_EQ (third, second);
  // Marginal is below primary, so the registration returns the existing type and the description
  // stays "second".
  EXPECT_STREQ (_find_action_type ("u-seek-rank")->description, "second");

  /* The replacement moved behind "u-after". */
  ::testing::internal::CaptureStdout ();
  // A null list prints every type in registration order, so the position in the output shows where
  // the replacement landed.
  ranvik_print_action_types (nullptr, 0);
  std::string out = ::testing::internal::GetCapturedStdout ();
  EXPECT_LT (out.find (": u-after:"), out.find (": u-seek-rank:")) << out;

  /* A configuration type registered without parameters has none. */
  RanvikActionType *config = ranvik_register_action_type ("u-config-noparams", "unit",
      _never_called, nullptr, "", RANVIK_ACTION_TYPE_CONFIG);
  EXPECT_EQ (config->parameters, nullptr);
}

TEST (ActionTypeRegistry, PrintingWantedTypesTellsWhetherAllWereFound)
{
  ::testing::internal::CaptureStdout ();
  const gchar *wanted[] = { "u-record", "no-such-type-or-namespace" };
  // One name is unknown, so the call returns FALSE even though the other was printed.
  EXPECT_FALSE (ranvik_print_action_types (wanted, 2));
  const gchar *one[] = { "u-record" };
  EXPECT_TRUE (ranvik_print_action_types (one, 1));
  std::string out = ::testing::internal::GetCapturedStdout ();
  EXPECT_NE (out.find ("\n## u-record\n"), std::string::npos) << out;

  ranvik_register_action_type ("u-two-lines", "unit", _never_called, nullptr,
      "line one\nline two", RANVIK_ACTION_TYPE_NONE);
  ::testing::internal::CaptureStdout ();
  ranvik_print_action_types (nullptr, 0);
  out = ::testing::internal::GetCapturedStdout ();
  // Each line of a multi-line description is indented by six spaces under the "namespace: name:"
  // line.
  EXPECT_NE (out.find ("\nunit: u-two-lines:\n      line one\n      line two\n"),
      std::string::npos) << out;
}

TEST (Actions, CreationReadsTimesOptionalityAndRunsConfigurationActions)
{
  // Each case maps a structure to the playback time in nanoseconds and the parsing flag expected
  // after creation without a scenario.
  struct {
    const char *text;
    GstClockTime playback_time;
    bool needs_parsing;
  } cases[] = {
    { "u-record, playback-time=1.5", 1500000000, false },
    { "u-record, playback_time=0.25", 250000000, false },
    { "u-record, playback-time=5", 5 * GST_SECOND, false },
    { "u-record, playback-time=\"duration-1\"", GST_CLOCK_TIME_NONE, false },
    { "u-record", GST_CLOCK_TIME_NONE, false },
  };
  // Actions are created with no scenario here, so only structure parsing and type flags are
  // exercised.
  RanvikActionType *type = _find_action_type ("u-record");
  for (const auto &c : cases) {
    GstStructure *s = gst_structure_from_string (c.text, nullptr);
    RanvikAction *action = ranvik_action_new (nullptr, type, s, FALSE);
    // For example playback-time=1.5 gives 1.5 × 10^9 = 1500000000 ns; a string expression or no
    // field gives GST_CLOCK_TIME_NONE.
    EXPECT_EQ (action->playback_time, c.playback_time) << c.text;
    EXPECT_EQ (action->priv->needs_playback_parsing, c.needs_parsing) << c.text;
    EXPECT_EQ (action->priv->state, RANVIK_EXECUTE_ACTION_NONE) << c.text;
    EXPECT_EQ (action->repeat, -1);
    EXPECT_STREQ (action->name, "");
    gst_structure_free (s);
    ranvik_action_unref (action);
  }

  /* `optional` only for types that allow it. */
  GstStructure *s = gst_structure_from_string ("u-async, optional=true", nullptr);
  RanvikAction *action = ranvik_action_new (nullptr, _find_action_type ("u-async"), s, FALSE);
  // u-async lacks RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL, so optional=true puts the action in the
  // error state at creation.
  EXPECT_EQ (action->priv->state, RANVIK_EXECUTE_ACTION_ERROR);
  ranvik_action_unref (action);
  gst_structure_free (s);

  /* Metadata fields move into the action; a configuration action runs at
   * creation. */
  records.clear ();
  // Fields starting with two underscores are metadata, moved out of the structure into action
  // fields.
  s = gst_structure_from_string ("u-config, name=conf, __lineno__=3, "
      "__filename__=\"/a/b/conf.scenario\", __debug__=\"  3 | u-config\"", nullptr);
  RanvikActionType *config = _find_action_type ("u-config");
  gint calls = config->priv->n_calls;
  action = ranvik_action_new (nullptr, config, s, FALSE);
  EXPECT_FALSE (gst_structure_has_field (s, "__lineno__"));
  EXPECT_EQ (action->lineno, 3);
  // Only the base name of __filename__ is kept: "/a/b/conf.scenario" becomes "conf.scenario".
  EXPECT_STREQ (action->filename, "conf.scenario");
  EXPECT_STREQ (action->debug, "  3 | u-config");
  EXPECT_STREQ (action->name, "conf");
  EXPECT_EQ (action->priv->state, RANVIK_EXECUTE_ACTION_OK);
  // Creating a config action runs its function once, counted in n_calls and recorded by _record.
  EXPECT_EQ (config->priv->n_calls, calls + 1);
  EXPECT_EQ (records.size (), 1u);

  /* A copy starts again. */
  action->repeat = 2;
  action->n_repeats = 4;
  // The copy keeps n_repeats, line and names but resets repeat to -1 and state to NONE.
  auto *copy = RANVIK_ACTION (gst_mini_object_copy (GST_MINI_OBJECT_CAST (action)));
  EXPECT_EQ (copy->repeat, -1);
  EXPECT_EQ (copy->n_repeats, 4);
  EXPECT_EQ (copy->priv->state, RANVIK_EXECUTE_ACTION_NONE);
  EXPECT_EQ (copy->lineno, 3);
  EXPECT_STREQ (copy->type, "u-config");
  EXPECT_STREQ (copy->name, "conf");
  ranvik_action_unref (copy);
  ranvik_action_unref (action);
  gst_structure_free (s);

  // Indexed by the RanvikActionReturn value, from ERROR at 0 to DONE at 7.
  const char *names[] = { "ERROR", "OK", "ASYNC", "NON-BLOCKING", "ERROR(reported)",
    "IN_PROGRESS", "NONE", "DONE" };
  for (int i = 0; i <= RANVIK_EXECUTE_ACTION_DONE; i++)
    EXPECT_STREQ (ranvik_action_return_get_name (static_cast<RanvikActionReturn> (i)), names[i]);
}

TEST_F (ScenarioRun, BelowPausedTimedActionsRunAtOnce)
{
  // Nothing sets the pipeline state in this test; handles-states leaves states to the scenario.
  create (ONE_SECOND, { "description, handles-states=true",
      "u-record, label=late, playback-time=5.0", "stop" });
  /* handles-states without target-state leaves the target open. */
  EXPECT_EQ (ranvik_scenario_get_target_state (scenario), GST_STATE_VOID_PENDING);
  gboolean handles = FALSE;
  g_object_get (scenario, "handles-states", &handles, nullptr);
  EXPECT_TRUE (handles);

  // The loop ends when the scenario posts its state request after "stop".
  run (GST_STATE_VOID_PENDING);

  EXPECT_FALSE (timed_out);
  ASSERT_EQ (records.size (), 1u);
  // A 5 s playback time lies beyond one second of media, yet the action runs because the pipeline
  // never reaches PAUSED.
  EXPECT_EQ (records[0].label, "late");
  EXPECT_TRUE (report_texts (scenario, "scenario::not-ended").empty ());
}

TEST_F (ScenarioRun, ForeachExpandsIntoSubActionsWhereItStood)
{
  // i=[0, 6, 2] steps 0, 2, 4, each expanding two level-1 sub-actions with repeat i and n_repeats
  // 6; <"x", "y"> gives repeat 0 and 1 with n_repeats 2; repeat="1+1" evaluates to 2 runs, rep0
  // and rep1, at level 0.
  create (ONE_SECOND, { "description, handles-states=true",
      "u-record, label=before",
      "foreach, i=[0, 6, 2], actions={ \"u-record, label=\\\"a$(i)\\\"\", \"u-record, label=b\" }",
      "foreach, v=<\"x\", \"y\">, actions={ \"u-record, label=\\\"$(v)\\\"\" }",
      "u-record, label=\"rep$(repeat)\", repeat=(string)\"1+1\"",
      "stop" });

  run (GST_STATE_VOID_PENDING);

  std::vector<std::string> labels;
  for (const auto &r : records)
    labels.push_back (r.label + "@" + std::to_string (r.level) + ":" + std::to_string (r.repeat)
        + "/" + std::to_string (r.n_repeats));
  // Sub-actions run where the foreach stood, between "before" and the repeated action, in
  // expansion order.
  EXPECT_EQ (labels, (std::vector<std::string>{ "before@0:-1/0", "a0@1:0/6", "b@1:0/6",
      "a2@1:2/6", "b@1:2/6", "a4@1:4/6", "b@1:4/6", "x@1:0/2", "y@1:1/2", "rep0@0:0/2",
      "rep1@0:1/2" }));
}

TEST_F (ScenarioRun, CompletionFromAnotherThreadIsProcessedOnTheMainContext)
{
  // u-async completes from its own thread; the following action must still run on the main thread.
  create (ONE_SECOND, { "u-async, playback-time=0.1", "u-record, label=next" });
  std::vector<bool> done_on_main;
  // The lambda has no captures, so unary plus turns it into a plain function pointer for
  // G_CALLBACK.
  g_signal_connect (scenario, "action-done", G_CALLBACK (+[] (RanvikScenario *, RanvikAction *a,
      gpointer data) {
        if (g_str_equal (a->type, "u-async"))
          static_cast<std::vector<bool> *> (data)->push_back (g_thread_self () == main_thread);
      }), &done_on_main);

  run ();

  EXPECT_FALSE (timed_out);
  // Exactly one action-done emission for u-async, and it came on the main thread.
  EXPECT_EQ (done_on_main, std::vector<bool>{ true });
  ASSERT_EQ (records.size (), 1u);
  EXPECT_EQ (records[0].label, "next");
  EXPECT_TRUE (records[0].on_main_thread);
}

TEST_F (ScenarioRun, AsyncActionOverItsTimeoutIsReportedAndLeftPendingIsReportedAtTheEnd)
{
  // timeout is in seconds, and u-never never completes on its own.
  create (ONE_SECOND, { "u-never, timeout=0.1" });
  /* Timeouts are checked on message passes: post one once it has expired. */
  g_timeout_add (300, +[] (gpointer data) -> gboolean {
        auto *element = GST_ELEMENT (data);
        gst_element_post_message (element, gst_message_new_application (GST_OBJECT (element),
                gst_structure_new_empty ("poke")));
        return G_SOURCE_REMOVE;
      }, pipeline);

  run ();

  EXPECT_FALSE (timed_out);
  auto errors = report_texts (scenario, "scenario::execution-error");
  ASSERT_EQ (errors.size (), 1u);
  // The structure is serialised, so 0.1 appears in its full double form.
  EXPECT_NE (errors[0].find ("Action u-never, timeout=(double)0.10000000000000001; timed out after: "),
      std::string::npos) << errors[0];
  auto not_ended = report_texts (scenario, "scenario::not-ended");
  ASSERT_EQ (not_ended.size (), 1u);
  // rfind from position 0 checks that the message starts with this text, which lists the pending
  // action.
  EXPECT_EQ (not_ended[0].rfind ("1 actions were not executed: \n                    - `u-never` at ", 0), 0u)
      << not_ended[0];
}

TEST_F (ScenarioRun, AfterThePipelineIsGoneOnlyTypesThatNeedNoPipelineRun)
{
  // The only action needs a pipeline.
  create (ONE_SECOND, { "description, handles-states=true", "u-record, label=needs-pipeline" });
  // The scenario outlives the pipeline, and its timer keeps trying to execute actions.
  gst_clear_object (&pipeline);

  iterate (100);

  // The action was refused, not executed.
  EXPECT_TRUE (records.empty ());
  auto errors = report_texts (scenario, "scenario::execution-error");
  ASSERT_EQ (errors.size (), 1u);
  EXPECT_NE (errors[0].find ("Trying to execute an u-record action after the pipeline has been "
      "destroyed but the type has not been marked as RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE"),
      std::string::npos) << errors[0];

  /* The timer stops with the scenario. */
  guint source_id = scenario->priv->execute_actions_source_id;
  EXPECT_NE (source_id, 0u);
  gst_clear_object (&scenario);
  // Releasing the scenario removed its timer from the default context.
  EXPECT_EQ (g_main_context_find_source_by_id (nullptr, source_id), nullptr);

  // create reuses the fixture fields; the scenario field was cleared above, and the pipeline is
  // cleared again right after.
  create (ONE_SECOND, { "description, handles-states=true", "u-free, label=free" });
  gst_clear_object (&pipeline);
  iterate (100);
  ASSERT_EQ (records.size (), 1u);
  EXPECT_EQ (records[0].label, "free");
}

TEST_F (ScenarioRun, SetPropertyIsAppliedToElementsAsTheyAppear)
{
  // "late" and the identity elements do not exist when the scenario is created; "early" does.
  create ("fakesrc name=early ! fakesink name=early-sink", {
      "set-property, target-element-name=late, property-name=num-buffers, property-value=7",
      "set-property, target-element-factory-name=identity, property-name=silent, "
      "property-value=false, on-all-instances=true",
      "set-property, target-element-name=early, property-name=num-buffers, property-value=3" });

  /* Existing elements are matched at creation. */
  gint num_buffers = 0;
  g_autoptr (GstElement) early = gst_bin_get_by_name (GST_BIN (pipeline), "early");
  g_object_get (early, "num-buffers", &num_buffers, nullptr);
  EXPECT_EQ (num_buffers, 3);

  // Adding an element triggers the on-addition actions, and the first one applies num-buffers=7 to
  // "late".
  GstElement *late = gst_element_factory_make ("fakesrc", "late");
  gst_bin_add (GST_BIN (pipeline), late);
  g_object_get (late, "num-buffers", &num_buffers, nullptr);
  EXPECT_EQ (num_buffers, 7);

  GstElement *bin = gst_bin_new ("inner");
  gst_bin_add (GST_BIN (pipeline), bin);
  // Identity elements inside a nested bin still match the factory-name target.
  for (const char *name : { "id1", "id2" }) {
    GstElement *identity = gst_element_factory_make ("identity", name);
    gst_bin_add (GST_BIN (bin), identity);
    gboolean silent = TRUE;
    g_object_get (identity, "silent", &silent, nullptr);
    EXPECT_FALSE (silent) << name;
  }

  /* Applied once per element, and kept for later ones only with
   * on-all-instances. */
  SCENARIO_LOCK (scenario);
  // Only the on-all-instances action stays for later additions; both name targets were used up.
  ASSERT_EQ (g_list_length (scenario->priv->on_addition_actions), 1u);
  EXPECT_TRUE (gst_structure_has_field (static_cast<RanvikAction *> (
      scenario->priv->on_addition_actions->data)->structure, "on-all-instances"));
  // All three are on-addition actions, so none wait in the ordinary action queue.
  EXPECT_EQ (scenario->priv->actions, nullptr);
  SCENARIO_UNLOCK (scenario);
}

TEST_F (ScenarioRun, SinkSegmentsCompleteTheMatchingSeek)
{
  // The tee feeds two sinks, so a seek completes only after both report its segment.
  create ("fakesrc ! tee name=t ! queue ! fakesink name=s1  t. ! queue ! fakesink name=s2", {
      "description, handles-states=true", "u-seek, seqnum=42", "u-record, label=after-seek",
      "u-seek, seqnum=50", "u-record, label=never" });
  // The first u-seek is still waiting, so nothing after it may run.
  iterate (50);
  ASSERT_TRUE (records.empty ());
  // Both fakesinks are tracked as sinks.
  EXPECT_EQ (g_list_length (scenario->priv->sinks), 2u);

  // Posts an application message named "ranvik-segment" from the sink, carrying a TIME segment and
  // the given sequence number, the form in which this test feeds sink segments to the scenario.
  auto post_segment = [this] (const char *sink_name, guint32 seqnum) {
    g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), sink_name);
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    GstMessage *message = gst_message_new_application (GST_OBJECT (sink),
        gst_structure_new ("ranvik-segment", "segment", GST_TYPE_SEGMENT, &segment, nullptr));
    gst_message_set_seqnum (message, seqnum);
    gst_element_post_message (sink, message);
  };

  post_segment ("s1", 42);
  iterate (50);
  // One sink alone is not enough to complete the seek.
  EXPECT_TRUE (records.empty ()) << "completed before every sink had the segment";
  post_segment ("s2", 42);
  iterate (50);
  ASSERT_EQ (records.size (), 1u);
  EXPECT_EQ (records[0].label, "after-seek");

  /* Segments of one seek with different sequence numbers. */
  EXPECT_TRUE (report_texts (scenario, "event::seek-invalid_seqnum").empty ());
  SCENARIO_LOCK (scenario);
  // Cleared under the scenario lock, so the next two segments are checked as belonging to one new
  // seek.
  scenario->priv->current_seek = nullptr;
  SCENARIO_UNLOCK (scenario);
  post_segment ("s1", 60);
  post_segment ("s2", 61);
  iterate (50);
  // Sequence numbers 60 and 61 differ, giving exactly one report.
  EXPECT_EQ (report_texts (scenario, "event::seek-invalid_seqnum"),
      std::vector<std::string>{ "Not all segments from a given seek have the same seqnum" });
  // Seqnum 50 never got segments, so "never" stays unexecuted.
  EXPECT_EQ (records.size (), 1u);
}

TEST_F (ScenarioRun, LatencyAboveTheMaximumIsReported)
{
  // max-latency is in seconds: 0.001 s, far below the live source's one-frame latency.
  create ("videotestsrc is-live=true num-buffers=5 ! video/x-raw,framerate=10/1 ! fakesink sync=true",
      { "description, max-latency=0.001" });

  run ();

  EXPECT_FALSE (timed_out);
  auto reports = report_texts (scenario, "config::latency-too-high");
  ASSERT_FALSE (reports.empty ());
  /* One frame of the live source, plus the sink's processing deadline. */
  EXPECT_EQ (reports[0].rfind ("Pipeline latency is too high: 0:00:00.1", 0), 0u) << reports[0];
  EXPECT_TRUE (g_str_has_suffix (reports[0].c_str (), "0 (max allowed 0:00:00.001000000)"))
      << reports[0];
}

TEST_F (ScenarioRun, ScenarioForAnotherPipelineIsNotCreated)
{
  pipeline = gst_parse_launch ("fakesrc ! fakesink", nullptr);
  // pipeline-name is a pattern; the default name from gst_parse_launch does not match "player*",
  // so no scenario is created.
  GList *list = structures ({ "description, pipeline-name=\"player*\"", "u-record" });
  EXPECT_EQ (ranvik_scenario_from_structs (runner, pipeline, list, "other.scenario"), nullptr);
  free_structures (list);

  gst_object_set_name (GST_OBJECT (pipeline), "player-one");
  list = structures ({ "description, pipeline-name=\"player*\"", "u-record" });
  // "player-one" matches, so the scenario is created and named after the pipeline with a
  // "-scenario" suffix.
  scenario = ranvik_scenario_from_structs (runner, pipeline, list, "other.scenario");
  free_structures (list);
  ASSERT_NE (scenario, nullptr);
  EXPECT_STREQ (GST_OBJECT_NAME (scenario), "player-one-scenario");
  GList *actions = ranvik_scenario_get_actions (scenario);
  // The description line is not an action: only u-record is listed.
  EXPECT_EQ (g_list_length (actions), 1u);
  // The returned list holds action references, released here.
  g_list_free_full (actions, reinterpret_cast<GDestroyNotify> (ranvik_action_unref));
}

int
main (int argc, char **argv)
{
  // Done before gst_init so settings from the environment do not leak into the tests.
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);
  ranvik_init ();
  // Recorded before any test so thread checks compare against the thread that runs every main
  // loop.
  main_thread = g_thread_self ();
  register_test_types ();
  // Created after the types are registered and before any test builds elements, following the rule
  // on the_runner.
  the_runner = ranvik_runner_new ();
  ::testing::InitGoogleTest (&argc, argv);
  int ret = RUN_ALL_TESTS ();
  // Dropped after all tests have run, before ranvik_deinit.
  gst_object_unref (the_runner);
  ranvik_deinit ();
  return ret;
}
