/* The built-in action implementations in-process: the element lookups they
 * share, their refusal to run once the pipeline is gone, the record a seek
 * leaves behind, the state bookkeeping of "set-state", and signal and
 * property waits racing with their emitters. */
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ranvik.h"
#include "catalogue-private.h"
#include "ranvik-test.h"

using ranvik_test::report_texts;

namespace {

// Shared by every test: each scenario is built on it. It is created in main after gst_init and
// ranvik_init, and dropped only after all tests have run.
RanvikRunner *the_runner;

// Returns a new structure that the caller must free. A parse failure is recorded as a non-fatal
// test failure quoting the text, and null is returned so the test can go on.
GstStructure *
structure (const std::string &text)
{
  GstStructure *s = gst_structure_from_string (text.c_str (), nullptr);
  EXPECT_NE (s, nullptr) << text;
  return s;
}

// Matches a substring rather than a whole message, so a test can check just a message's fixed
// prefix, such as "Could not execute seek: '". Returns false when nothing was reported for the
// issue.
bool
reported (RanvikScenario *scenario, const char *issue, const std::string &text)
{
  for (const auto &message : report_texts (scenario, issue))
    if (message.find (text) != std::string::npos)
      return true;
  return false;
}

// Keeps the list's order so callers can check ordering. It takes no references; freeing the list
// stays with the caller.
std::vector<std::string>
names (GList *elements)
{
  std::vector<std::string> out;
  for (GList *l = elements; l; l = l->next)
    out.emplace_back (GST_ELEMENT_NAME (l->data));
  return out;
}

/* A scenario (without actions of its own) on a pipeline built from @launch. */
class ActionsTest : public ::testing::Test {
protected:
  // Each test gets a loop on the default context, which iterate uses to let timers and queued
  // callbacks fire.
  void SetUp () override { loop = g_main_loop_new (nullptr, FALSE); }

  // Actions are released first. The pipeline is brought to NULL before its last reference goes, as
  // GStreamer expects of a disposed element. Tests that already cleared the pipeline skip that
  // step.
  void TearDown () override
  {
    for (RanvikAction *action : actions)
      ranvik_action_unref (action);
    if (pipeline)
      gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_clear_object (&scenario);
    gst_clear_object (&pipeline);
    g_main_loop_unref (loop);
  }

  // The pipeline is renamed "thepipeline" so actions can target the pipeline itself by name. The
  // scenario gets only a meta structure with handles-states=true and no actions of its own.
  void create (const std::string &launch)
  {
    pipeline = gst_parse_launch (launch.c_str (), nullptr);
    ASSERT_NE (pipeline, nullptr);
    gst_object_set_name (GST_OBJECT (pipeline), "thepipeline");
    GList *list = g_list_append (nullptr, structure ("meta, handles-states=true"));
    scenario = ranvik_scenario_from_structs (the_runner, pipeline, list, "unit.scenario");
    g_list_free_full (list, reinterpret_cast<GDestroyNotify> (gst_structure_free));
    ASSERT_NE (scenario, nullptr);
  }

  /* An action of the catalogue, not queued. */
  RanvikAction *action (const std::string &text)
  {
    // The action type is found by the structure's name, for example "seek" or "wait". The
    // structure is freed once the action is built. Every action is kept in the vector so TearDown
    // can unref it, even when the test clears the scenario itself.
    GstStructure *s = structure (text);
    RanvikActionType *type = _find_action_type (gst_structure_get_name (s));
    EXPECT_NE (type, nullptr) << text;
    RanvikAction *a = ranvik_action_new (scenario, type, s, FALSE);
    gst_structure_free (s);
    actions.push_back (a);
    return a;
  }

  // Waits up to 5 seconds. Only FAILURE fails the test, so a change still ASYNC after the timeout
  // passes.
  void set_state_and_wait (GstState state)
  {
    gst_element_set_state (pipeline, state);
    ASSERT_NE (gst_element_get_state (pipeline, nullptr, nullptr, 5 * GST_SECOND),
        GST_STATE_CHANGE_FAILURE);
  }

  // Removing the source makes the timeout fire once, ending exactly one run of the loop.
  static gboolean quit (gpointer data)
  {
    g_main_loop_quit (static_cast<GMainLoop *> (data));
    return G_SOURCE_REMOVE;
  }

  // Runs the default context for about ms milliseconds, and any pending sources dispatch
  // meanwhile. For example, iterate (300) gives a 50 ms wait timer ample time to fire.
  void iterate (guint ms)
  {
    g_timeout_add (ms, quit, loop);
    g_main_loop_run (loop);
  }

  GstElement *pipeline = nullptr;
  RanvikScenario *scenario = nullptr;
  GMainLoop *loop = nullptr;
  std::vector<RanvikAction *> actions;
};

} // namespace

// A name lookup returns a reference the caller must drop. The pipeline is found under its own
// name. An unknown name, or an action with no target field at all, yields null.
TEST_F (ActionsTest, TargetByNameFindsElementsAndThePipelineItself)
{
  create ("videotestsrc name=src ! queue name=q ! fakesink name=sink");

  GstElement *by_name = _get_target_element (scenario, action ("flush, target-element-name=q"));
  ASSERT_NE (by_name, nullptr);
  EXPECT_STREQ (GST_ELEMENT_NAME (by_name), "q");
  gst_object_unref (by_name);

  // Cleared rather than unreffed, since the lookup may have returned null.
  GstElement *itself = _get_target_element (scenario,
      action ("flush, target-element-name=thepipeline"));
  EXPECT_EQ (itself, pipeline);
  gst_clear_object (&itself);

  EXPECT_EQ (_get_target_element (scenario, action ("flush, target-element-name=nosuch")),
      nullptr);
  EXPECT_EQ (_get_target_element (scenario, action ("wait, duration=1.0")), nullptr);
}

// The second chain feeds audiotestsrc into a bin named "bin" that holds s2. This gives one element
// nested below the top level.
TEST_F (ActionsTest, TargetsByKlassOrFactoryName)
{
  create ("videotestsrc ! theoraenc name=enc ! theoradec name=dec ! fakesink name=s1 "
          "audiotestsrc ! bin. ( name=bin fakesink name=s2 )");

  struct Case {
    const char *fields;
    std::vector<std::string> expected;
  };
  // Each case adds the fields to a "wait" action and lists the names expected back.
  const Case cases[] = {
    /* Klass words match in any order: Codec/Encoder/Video. */
    { "target-element-klass=Video/Encoder", { "enc" } },
    { "target-element-klass=Codec/Video", { "dec", "enc" } },
    { "target-element-factory-name=fakesink", { "s2", "s1" } },
    { "target-element-factory-name=nosuchfactory", {} },
    /* Elements inside bins are found too; the pipeline, a bin itself, is
     * taken first and so ends last. */
    { "target-element-klass=Generic/Bin", { "bin", "thepipeline" } },
    /* A name wins over the other fields, even when it finds nothing. */
    { "target-element-name=nosuch, target-element-factory-name=fakesink", {} },
    { "target-element-name=dec, target-element-klass=Video/Encoder", { "dec" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.fields);
    // Only the target fields matter here: the wait action is never executed.
    GList *found = _find_elements_defined_in_action (scenario,
        action (std::string ("wait, ") + c.fields));
    std::vector<std::string> got = names (found);
    _element_list_free (found);
    // Cases without a name field can find several elements, so their order is not fixed.
    if (std::string (c.fields).find ("target-element-name") == std::string::npos) {
      /* Discovery order within the pipeline is the iterator's: compare as
       * sets, except that the pipeline comes last. */
      std::vector<std::string> sorted_got = got, sorted_expected = c.expected;
      std::sort (sorted_got.begin (), sorted_got.end ());
      std::sort (sorted_expected.begin (), sorted_expected.end ());
      EXPECT_EQ (sorted_got, sorted_expected);
      // When the pipeline is among the results, it must come after all its children.
      if (!got.empty () && std::find (got.begin (), got.end (), "thepipeline") != got.end ()) {
        EXPECT_EQ (got.back (), "thepipeline");
      }
    } else {
      // A name lookup yields at most one element, so order is compared exactly.
      EXPECT_EQ (got, c.expected);
    }
  }
  // With no target field the lookup yields null, not an empty-but-allocated list.
  EXPECT_EQ (_find_elements_defined_in_action (scenario, action ("wait, duration=1.0")),
      nullptr);
}

TEST_F (ActionsTest, ActionsNeedingThePipelineRefuseOnceItIsGone)
{
  const char *texts[] = {
    "seek, start=1.0, flags=flush",
    "set-state, state=paused",
    "play",
    "pause",
    "eos",
    "stop",
    "wait, message-type=eos",
    "wait, target-element-name=sink, signal-name=handoff",
  };
  // Each text gets a fresh pipeline and scenario. Only the test's pipeline reference is dropped,
  // and that happens after the action is built but before it runs.
  for (const char *text : texts) {
    SCOPED_TRACE (text);
    create ("fakesrc ! fakesink name=sink");
    RanvikAction *a = action (text);
    gst_clear_object (&pipeline);
    // The action's type string equals the structure name, so it leads back to the same catalogue
    // entry.
    RanvikActionType *type = _find_action_type (a->type);
    ASSERT_NE (type, nullptr);

    // Every action in the list must fail the same way, with a report naming its own type.
    EXPECT_EQ (type->execute (scenario, a), RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
    EXPECT_TRUE (reported (scenario, "scenario::execution-error", std::string ("Can't execute a '")
        + a->type + "' action after the pipeline has been destroyed."));
    /* Nothing was left waiting. */
    EXPECT_EQ (scenario->priv->seeks, nullptr);
    EXPECT_EQ (scenario->priv->wait_message_action, nullptr);
    EXPECT_EQ (scenario->priv->signal_handler_id, 0u);
    // Cleared so that the next round's create starts from an empty scenario.
    gst_clear_object (&scenario);
  }
}

TEST_F (ActionsTest, TimedWaitNeedsNoPipeline)
{
  create ("fakesrc ! fakesink");
  RanvikAction *a = action ("wait, duration=0.05");
  gst_clear_object (&pipeline);

  // A timed wait only arms a timer, recorded in wait_id, so it runs without a pipeline. Here the
  // timer is 0.05 s, which iterate (300) outlasts; afterwards wait_id must be back to 0.
  EXPECT_EQ (_execute_wait (scenario, a), RANVIK_EXECUTE_ACTION_ASYNC);
  EXPECT_NE (scenario->priv->wait_id, 0u);
  iterate (300);
  EXPECT_EQ (scenario->priv->wait_id, 0u);
  EXPECT_TRUE (report_texts (scenario, "scenario::execution-error").empty ());
}

TEST_F (ActionsTest, SeekLeavesARecordUntilThePipelineSettles)
{
  create ("videotestsrc num-buffers=100 ! video/x-raw,framerate=10/1 ! fakesink sync=true");
  // Paused first so the source can answer the seek.
  set_state_and_wait (GST_STATE_PAUSED);

  RanvikAction *a = action ("seek, start=5.0, flags=accurate+flush");
  // The prepare step runs before execution, as the scenario would run it.
  ASSERT_EQ (RANVIK_EXECUTE_ACTION_OK, ranvik_action_default_prepare_func (a));
  EXPECT_EQ (_execute_seek (scenario, a), RANVIK_EXECUTE_ACTION_ASYNC);

  // The pending seek is recorded until the pipeline settles. Unset fields take defaults: rate 1.0,
  // TIME format, SET types and stop -1. start=5.0 is stored as 5 * GST_SECOND, that is 5000000000
  // ns.
  ASSERT_EQ (g_list_length (scenario->priv->seeks), 1u);
  auto *seek = static_cast<RanvikSeekInformation *> (scenario->priv->seeks->data);
  EXPECT_EQ (seek->rate, 1.0);
  EXPECT_EQ (seek->format, GST_FORMAT_TIME);
  EXPECT_EQ (seek->flags, GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_FLUSH);
  EXPECT_EQ (seek->start_type, GST_SEEK_TYPE_SET);
  EXPECT_EQ (seek->stop_type, GST_SEEK_TYPE_SET);
  EXPECT_EQ (seek->start, static_cast<gint64> (5 * GST_SECOND));
  EXPECT_EQ (seek->stop, -1);
  EXPECT_EQ (seek->action, a);
  EXPECT_NE (seek->seqnum, 0u);
  EXPECT_EQ (scenario->priv->seek_flags, GST_SEEK_FLAG_ACCURATE | GST_SEEK_FLAG_FLUSH);
  EXPECT_EQ (scenario->priv->seek_format, GST_FORMAT_TIME);

  RanvikAction *b = action ("seek, start=1.0, stop=2.0, rate=2.0, flags=flush, "
      "start_type=end, stop_type=none, format=default");
  // A second seek is appended behind the first, which is still pending, so the list holds two
  // records.
  EXPECT_EQ (_execute_seek (scenario, b), RANVIK_EXECUTE_ACTION_ASYNC);
  ASSERT_EQ (g_list_length (scenario->priv->seeks), 2u);
  seek = static_cast<RanvikSeekInformation *> (g_list_last (scenario->priv->seeks)->data);
  EXPECT_EQ (seek->rate, 2.0);
  EXPECT_EQ (seek->format, GST_FORMAT_DEFAULT);
  EXPECT_EQ (seek->start_type, GST_SEEK_TYPE_END);
  EXPECT_EQ (seek->stop_type, GST_SEEK_TYPE_NONE);
  // Even under format=default, stop=2.0 is stored as 2 * GST_SECOND.
  EXPECT_EQ (seek->stop, static_cast<gint64> (2 * GST_SECOND));
}

TEST_F (ActionsTest, RefusedSeekLeavesNoRecord)
{
  /* Nothing upstream of the sink can answer a seek. */
  create ("fakesink");
  RanvikAction *a = action ("seek, start=1.0, flags=flush");
  ASSERT_EQ (RANVIK_EXECUTE_ACTION_OK, ranvik_action_default_prepare_func (a));

  // With no source to handle the seek, it is refused with a seek-not-handled report and leaves no
  // record.
  EXPECT_EQ (_execute_seek (scenario, a), RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_EQ (scenario->priv->seeks, nullptr);
  EXPECT_TRUE (reported (scenario, "event::seek-not-handled", "Could not execute seek: '"));
  /* A start that cannot be read is a plain failure, with no report. */
  EXPECT_EQ (_execute_seek (scenario, action ("seek, start=\"1 +\", flags=flush")),
      RANVIK_EXECUTE_ACTION_ERROR);
  EXPECT_EQ (scenario->priv->seeks, nullptr);
}

TEST_F (ActionsTest, SetStateTracksTheRequestedState)
{
  create ("videotestsrc ! fakesink sync=true");
  RanvikScenarioPrivate *priv = scenario->priv;

  // Set beforehand to show that a state change clears it.
  priv->seeked_in_pause = TRUE;
  // READY is reached synchronously, so the action completes at once and changing_state is left
  // FALSE.
  EXPECT_EQ (_execute_set_state (scenario, action ("set-state, state=ready")),
      RANVIK_EXECUTE_ACTION_OK);
  EXPECT_EQ (priv->target_state, GST_STATE_READY);
  EXPECT_FALSE (priv->changing_state);
  EXPECT_FALSE (priv->seeked_in_pause);

  /* Prerolling answers later: the bus handling completes the action. */
  RanvikAction *pause = action ("pause");
  // "pause" is carried out as a set-state: the state is written into its structure. Because
  // prerolling completes later, the action is ASYNC and waits for async-done.
  EXPECT_EQ (_execute_pause (scenario, pause), RANVIK_EXECUTE_ACTION_ASYNC);
  EXPECT_STREQ (gst_structure_get_string (pause->structure, "state"), "paused");
  EXPECT_EQ (priv->target_state, GST_STATE_PAUSED);
  EXPECT_TRUE (priv->changing_state);
  EXPECT_TRUE (priv->needs_async_done);
  // Lets preroll finish so that play starts from PAUSED.
  ASSERT_NE (gst_element_get_state (pipeline, nullptr, nullptr, 5 * GST_SECOND),
      GST_STATE_CHANGE_FAILURE);

  RanvikAction *play = action ("play");
  // Only the bookkeeping is checked here, not the return value.
  _execute_play (scenario, play);
  EXPECT_STREQ (gst_structure_get_string (play->structure, "state"), "playing");
  EXPECT_EQ (priv->target_state, GST_STATE_PLAYING);
}

TEST_F (ActionsTest, SetStateFailureIsReported)
{
  /* A source that cannot open its file refuses to leave READY. */
  create ("filesrc location=/nonexistent/ranvik/file ! fakesink");
  // A failed change returns plain ERROR, yet it still files a state::change-failure report and
  // leaves changing_state FALSE.
  EXPECT_EQ (_execute_set_state (scenario, action ("set-state, state=paused")),
      RANVIK_EXECUTE_ACTION_ERROR);
  EXPECT_FALSE (scenario->priv->changing_state);
  EXPECT_TRUE (reported (scenario, "state::change-failure", "Failed to set state to paused"));
}

namespace {

// The element to flip and how many flips to make.
struct Toggler {
  GstElement *element;
  gint n;
};

/* Flips "silent" of @element n times, ending on FALSE. */
gpointer
_toggle_silent (gpointer data)
{
  // Value (n - i) % 2 == 0 makes the last flip, i = n - 1, always FALSE. With n = 3 the sequence
  // is FALSE, TRUE, FALSE.
  auto *t = static_cast<Toggler *> (data);
  for (gint i = 0; i < t->n; i++)
    g_object_set (t->element, "silent", (t->n - i) % 2 == 0, nullptr);
  return nullptr;
}

} // namespace

TEST_F (ActionsTest, PropertyWaitEndsOnTheAwaitedValueFromAnyThread)
{
  create ("fakesrc ! fakesink name=sink silent=true");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");

  /* Already there: done at once, nothing left connected. */
  EXPECT_EQ (_execute_wait (scenario,
      action ("wait, target-element-name=sink, property-name=silent, property-value=true")),
      RANVIK_EXECUTE_ACTION_OK);
  // A value already in place completes the wait at once, with no handler left connected.
  EXPECT_EQ (scenario->priv->signal_handler_id, 0u);

  /* Changed many times by another thread while the wait starts: whoever
   * sees the awaited value first ends it, exactly once. */
  for (int round = 0; round < 20; round++) {
    // Reset each round so the wait starts while "silent" is TRUE.
    g_object_set (sink, "silent", TRUE, nullptr);
    RanvikAction *wait = action ("wait, target-element-name=sink, property-name=silent, "
        "property-value=false");
    // n = 1 + 2 * round is always odd, so the toggler ends on FALSE, the awaited value. With round
    // 2, n = 5.
    Toggler toggler = { sink, 1 + 2 * round };
    GThread *thread = g_thread_new ("toggler", _toggle_silent, &toggler);
    RanvikActionReturn res = _execute_wait (scenario, wait);
    // Joined before checking, so every flip has happened. The result is OK if the wait saw FALSE
    // on start, or ASYNC if a notification ended it. Either way no handler may remain.
    g_thread_join (thread);
    EXPECT_TRUE (res == RANVIK_EXECUTE_ACTION_OK || res == RANVIK_EXECUTE_ACTION_ASYNC);
    EXPECT_EQ (scenario->priv->signal_handler_id, 0u) << round;
    // Lets anything queued on the default context run before the next round.
    iterate (1);
  }
  gst_object_unref (sink);
}

TEST_F (ActionsTest, NonBlockingSignalWaitKeepsItsOwnHandler)
{
  create ("fakesrc ! fakesink name=sink silent=true");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");

  RanvikAction *wait = action ("wait, target-element-name=sink, signal-name=notify, "
      "non-blocking=true");
  // A non-blocking wait reports NON_BLOCKING, and the scenario's own handler slot stays empty.
  EXPECT_EQ (_execute_wait (scenario, wait), RANVIK_EXECUTE_ACTION_NON_BLOCKING);
  /* The scenario is not held back by it. */
  EXPECT_EQ (scenario->priv->signal_handler_id, 0u);
  // FALSE for may_be_blocked counts only unblocked handlers on the sink.
  EXPECT_TRUE (g_signal_has_handler_pending (sink, g_signal_lookup ("notify", G_TYPE_OBJECT), 0,
      FALSE));
  // The first notification removes the handler, so it fires only once.
  g_object_set (sink, "silent", FALSE, nullptr);
  EXPECT_FALSE (g_signal_has_handler_pending (sink, g_signal_lookup ("notify", G_TYPE_OBJECT), 0,
      FALSE));
  iterate (1);
  gst_object_unref (sink);
}

TEST_F (ActionsTest, DeepPropertyWaitMatchesTheNamedObjectUnderItsParent)
{
  // Both bins hold an identity named "id", so the path must use the parent's name to pick one.
  create ("fakesrc ! bin. ( name=a identity name=id ) ! bin. ( name=b identity name=id ) "
          "! fakesink");
  GstElement *a = gst_bin_get_by_name (GST_BIN (pipeline), "a");
  GstElement *b = gst_bin_get_by_name (GST_BIN (pipeline), "b");
  GstElement *id_a = gst_bin_get_by_name (GST_BIN (a), "id");
  GstElement *id_b = gst_bin_get_by_name (GST_BIN (b), "id");

  // The wait stays ASYNC while id under b is not yet silent=false; signal_handler_id marks it
  // pending.
  RanvikAction *wait = action ("wait, deep-property-path=b.id::silent, property-value=false");
  EXPECT_EQ (_execute_wait (scenario, wait), RANVIK_EXECUTE_ACTION_ASYNC);
  EXPECT_NE (scenario->priv->signal_handler_id, 0u);
  /* The same name under another parent does not count. */
  g_object_set (id_a, "silent", FALSE, nullptr);
  EXPECT_NE (scenario->priv->signal_handler_id, 0u);
  /* Another property of the right object neither. */
  g_object_set (id_b, "sleep-time", 1u, nullptr);
  EXPECT_NE (scenario->priv->signal_handler_id, 0u);
  g_object_set (id_b, "silent", FALSE, nullptr);
  EXPECT_EQ (scenario->priv->signal_handler_id, 0u);
  iterate (1);

  // Each gst_bin_get_by_name call returned a reference.
  for (GstElement *e : { a, b, id_a, id_b })
    gst_object_unref (e);
}

TEST_F (ActionsTest, CheckPositionWithoutPipelineIsReported)
{
  create ("fakesrc ! fakesink");
  RanvikAction *a = action ("check-position, expected-position=0.0");
  gst_clear_object (&pipeline);
  // Without a pipeline no position can be queried, so a report is filed.
  EXPECT_EQ (_execute_check_position (scenario, a), RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_TRUE (reported (scenario, "scenario::execution-error", "Could not get pipeline position"));
}

TEST_F (ActionsTest, CheckPositionBeforePrerollSeesNoPosition)
{
  create ("fakesrc ! fakesink");
  // Before preroll there is no position, and the report prints it as GST_CLOCK_TIME_NONE
  // formatted, 99:99:99.999999999.
  EXPECT_EQ (_execute_check_position (scenario, action ("check-position, expected-position=0.0")),
      RANVIK_EXECUTE_ACTION_ERROR_REPORTED);
  EXPECT_TRUE (reported (scenario, "scenario::execution-error",
      "Pipeline position doesn't match expectations got 99:99:99.999999999 instead of "
      "0:00:00.000000000"));
}

int
main (int argc, char **argv)
{
  // The environment is cleaned before gst_init, so that GStreamer reads it already cleaned.
  ranvik_test::clean_environment ();
  // gst_init runs before InitGoogleTest, so GStreamer removes its own options from argv first.
  gst_init (&argc, &argv);
  ranvik_init ();
  the_runner = ranvik_runner_new ();
  ::testing::InitGoogleTest (&argc, argv);
  int ret = RUN_ALL_TESTS ();
  // The runner is dropped before ranvik_deinit, since all scenarios built on it are gone by then.
  gst_object_unref (the_runner);
  ranvik_deinit ();
  return ret;
}
