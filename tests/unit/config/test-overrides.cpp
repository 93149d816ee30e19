/* Overrides and their registry in-process: severity tables and their
 * order, attachment by name, type and classification, refusal by the
 * override's class, the data-flow hooks the monitors call (and that no
 * monitor lock is held while they run), and the registry's listings. */
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/base/gstbasetransform.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ranvik.h"
#include "ranvik-override-private.h"
#include "ranvik-test.h"

namespace {

/* Made in main() before any element exists. */
RanvikRunner *runner = nullptr;

// Maps an issue string to its quark, so the same string always gives the same id.
RanvikIssueId
id (const char *issue)
{
  return g_quark_from_string (issue);
}

/* A pipeline from a launch description with its monitor tree. */
struct Watched {
  // Owned: unreffed in the destructor.
  GstElement *pipeline = nullptr;
  // The monitor tree's root, also unreffed in the destructor.
  RanvikMonitor *monitor = nullptr;

  // Overrides must be registered before this constructor runs. The tests expect them to be
  // attached to the monitors that are made here.
  explicit Watched (const char *description)
  {
    GError *err = nullptr;
    pipeline = gst_parse_launch (description, &err);
    EXPECT_EQ (err, nullptr) << (err ? err->message : "");
    g_clear_error (&err);
    // Every monitor shares the process-wide runner that main() creates.
    monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);
  }

  ~Watched ()
  {
    // Brings the pipeline down to NULL before its monitor and the pipeline itself are released.
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (monitor);
    gst_object_unref (pipeline);
  }

  GstElement *element (const char *name) const
  {
    GstElement *e = gst_bin_get_by_name (GST_BIN (pipeline), name);
    // gst_bin_get_by_name returns a reference. It is dropped at once, so the pointer is borrowed
    // and valid only while the pipeline lives.
    gst_object_unref (e); /* the pipeline keeps it */
    return e;
  }

  RanvikMonitor *monitor_of (const char *name) const
  {
    return ranvik_get_monitor (G_OBJECT (element (name)));
  }

  RanvikMonitor *pad_monitor_of (const char *name, const char *pad_name) const
  {
    // The pad reference is released right after the monitor lookup, and only the monitor pointer
    // is returned.
    GstPad *pad = gst_element_get_static_pad (element (name), pad_name);
    RanvikMonitor *m = ranvik_get_monitor (G_OBJECT (pad));
    gst_object_unref (pad);
    return m;
  }

  /* Plays to the end of the stream. */
  void play ()
  {
    // Waits up to 10 seconds for EOS or ERROR. Anything other than EOS fails the test, and the
    // pipeline ends in NULL either way.
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
        static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_NE (msg, nullptr);
    if (msg) {
      EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
      gst_message_unref (msg);
    }
    gst_object_unref (bus);
    gst_element_set_state (pipeline, GST_STATE_NULL);
  }
};

std::vector<RanvikOverride *>
attached (RanvikMonitor *monitor)
{
  std::vector<RanvikOverride *> res;
  // Copies the list under overrides_mutex so the snapshot is consistent. The vector keeps
  // attachment order.
  g_mutex_lock (&monitor->overrides_mutex);
  for (GList *l = monitor->overrides.head; l; l = l->next)
    res.push_back (static_cast<RanvikOverride *> (l->data));
  g_mutex_unlock (&monitor->overrides_mutex);
  return res;
}

RanvikReportLevel
reported_level (RanvikMonitor *monitor, const char *issue)
{
  // Raises the issue on the monitor and reads back the report's level. If no report was kept, it
  // returns UNKNOWN.
  ranvik_report (RANVIK_REPORTER (monitor), id (issue), "raised by the test");
  RanvikReport *report = ranvik_reporter_get_report (RANVIK_REPORTER (monitor), id (issue));
  return report ? report->level : RANVIK_REPORT_LEVEL_UNKNOWN;
}

RanvikOverride *
severity_override (const char *issue, RanvikReportLevel level)
{
  // The caller owns the new override.
  RanvikOverride *o = ranvik_override_new ();
  ranvik_override_change_severity (o, id (issue), level);
  return o;
}

/* ------------------------------------------------------------------------
 * An override class that refuses pad monitors and counts attachments. */

struct PickyOverride {
  // The parent must be the first member so that the reinterpret_cast in picky_attached is valid.
  RanvikOverride parent;
  // Starts at zero because GObject zero-fills instance memory. It is raised once per accepted
  // attachment.
  int attached;
};

struct PickyOverrideClass {
  RanvikOverrideClass parent_class;
};

GType picky_override_get_type ();
G_DEFINE_TYPE (PickyOverride, picky_override, RANVIK_TYPE_OVERRIDE)

gboolean
picky_can_attach (RanvikOverride *override, RanvikMonitor *monitor)
{
  // Refuses pad monitors and accepts every other monitor.
  return !RANVIK_IS_PAD_MONITOR (monitor);
}

void
picky_attached (RanvikOverride *override)
{
  reinterpret_cast<PickyOverride *> (override)->attached++;
}

void
picky_override_class_init (PickyOverrideClass *klass)
{
  // Installs both class hooks. can_attach decides whether an attachment happens, and attached
  // counts the ones that do.
  klass->parent_class.can_attach = picky_can_attach;
  klass->parent_class.attached = picky_attached;
}

void
picky_override_init (PickyOverride *)
{
}

/* ------------------------------------------------------------------------
 * Data-flow hooks that record what they see. */

struct Hooks {
  // The counters are atomic because the hooks run on streaming threads. The tests reset them
  // before use.
  std::atomic<int> buffers { 0 };
  std::atomic<int> probe_buffers { 0 };
  std::atomic<int> events { 0 };
  std::atomic<int> eos { 0 };
  std::atomic<int> queries { 0 };
  std::atomic<int> setcaps { 0 };
  // Counts the monitors, not the hook calls, found locked: one call can add 2, one for the pad and
  // one for its element.
  std::atomic<int> locked { 0 }; /* calls made while a monitor lock was held */
  std::string caps;
  std::vector<std::string> added;
  RanvikMonitor *last_monitor = nullptr;
};

// One shared instance, so each test resets the fields it checks.
Hooks hooks;

/* The calling monitor's lock (and its element monitor's, for a pad) must
 * be free: overrides may call back into GStreamer. */
void
check_unlocked (RanvikMonitor *monitor)
{
  // Remembered so ElementAddedToAWatchedBin can check which monitor called.
  hooks.last_monitor = monitor;
  // Checks the calling monitor and its parent, if it has one.
  for (RanvikMonitor *m : { monitor, monitor->parent }) {
    if (!m)
      continue;
    // A successful trylock means the lock was free, so it is released at once. A failed trylock
    // counts as a held lock.
    if (g_mutex_trylock (&m->mutex))
      g_mutex_unlock (&m->mutex);
    else
      hooks.locked++;
  }
}

void
on_buffer (RanvikOverride *, RanvikMonitor *monitor, GstBuffer *)
{
  check_unlocked (monitor);
  hooks.buffers++;
}

void
on_probe_buffer (RanvikOverride *, RanvikMonitor *monitor, GstBuffer *)
{
  check_unlocked (monitor);
  hooks.probe_buffers++;
}

void
on_event (RanvikOverride *, RanvikMonitor *monitor, GstEvent *event)
{
  check_unlocked (monitor);
  hooks.events++;
  // EOS is counted on its own so the test can expect exactly one, out of all the events seen.
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS)
    hooks.eos++;
}

void
on_query (RanvikOverride *, RanvikMonitor *monitor, GstQuery *)
{
  check_unlocked (monitor);
  hooks.queries++;
}

void
on_setcaps (RanvikOverride *, RanvikMonitor *monitor, GstCaps *caps)
{
  check_unlocked (monitor);
  hooks.setcaps++;
  // The caps string is freed on return; the std::string keeps a copy.
  g_autofree gchar *text = gst_caps_to_string (caps);
  hooks.caps = text;
}

void
on_element_added (RanvikOverride *, RanvikMonitor *monitor, GstElement *child)
{
  check_unlocked (monitor);
  // The child's name is copied into the vector.
  hooks.added.push_back (GST_OBJECT_NAME (child));
}

} // namespace

/* ------------------------------------------------------------------------
 * Severity tables */

TEST (Override, SeverityTable)
{
  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  // Without an entry for the issue, the level passed in comes back unchanged.
  EXPECT_EQ (ranvik_override_get_severity (o, id ("buffer::after-eos"), RANVIK_REPORT_LEVEL_ISSUE),
      RANVIK_REPORT_LEVEL_ISSUE);

  ranvik_override_change_severity (o, id ("buffer::after-eos"), RANVIK_REPORT_LEVEL_CRITICAL);
  EXPECT_EQ (ranvik_override_get_severity (o, id ("buffer::after-eos"), RANVIK_REPORT_LEVEL_ISSUE),
      RANVIK_REPORT_LEVEL_CRITICAL);
  // An entry for one issue does not affect another issue, which still gets its passed default.
  EXPECT_EQ (ranvik_override_get_severity (o, id ("event::eos-has-wrong-seqnum"),
                 RANVIK_REPORT_LEVEL_WARNING),
      RANVIK_REPORT_LEVEL_WARNING);

  // A later change replaces the earlier entry. IGNORE is stored like any other level.
  ranvik_override_change_severity (o, id ("buffer::after-eos"), RANVIK_REPORT_LEVEL_IGNORE);
  EXPECT_EQ (ranvik_override_get_severity (o, id ("buffer::after-eos"), RANVIK_REPORT_LEVEL_ISSUE),
      RANVIK_REPORT_LEVEL_IGNORE);
}

TEST (Override, RunnerPropertyIsTheReporterRunner)
{
  // The ranvik-runner construct property must come back as the runner of the reporter.
  auto *o = RANVIK_OVERRIDE (g_object_new (RANVIK_TYPE_OVERRIDE, "ranvik-runner", runner, nullptr));
  RanvikRunner *got = ranvik_reporter_get_runner (RANVIK_REPORTER (o));
  EXPECT_EQ (got, runner);
  // ranvik_reporter_get_runner returns a reference, released here.
  gst_object_unref (got);
  gst_object_unref (o);
}

TEST (Override, AttachedOverridesApplyInOrderAndOnlyToTheirIssues)
{
  Watched w ("fakesrc num-buffers=1 ! fakesink name=ordered");
  RanvikMonitor *m = w.monitor_of ("ordered");

  g_autoptr (RanvikOverride) a = severity_override ("buffer::after-eos", RANVIK_REPORT_LEVEL_WARNING);
  g_autoptr (RanvikOverride) b = severity_override ("buffer::after-eos", RANVIK_REPORT_LEVEL_CRITICAL);
  ranvik_override_change_severity (a, id ("event::eos-has-wrong-seqnum"), RANVIK_REPORT_LEVEL_IGNORE);
  // a is attached before b. The expectations below depend on this order.
  ranvik_monitor_attach_override (m, a);
  ranvik_monitor_attach_override (m, b);

  /* B knows the issue too and comes last; A alone knows the other one. */
  EXPECT_EQ (reported_level (m, "buffer::after-eos"), RANVIK_REPORT_LEVEL_CRITICAL);
  // Only a has an entry for this issue, so a's IGNORE applies even though b comes later.
  EXPECT_EQ (reported_level (m, "event::eos-has-wrong-seqnum"), RANVIK_REPORT_LEVEL_IGNORE);
  // Neither override knows this issue, so the level is the issue's default.
  EXPECT_EQ (reported_level (m, "buffer::before-segment"),
      ranvik_issue_from_id (id ("buffer::before-segment"))->default_level);

  /* The override got the monitor's runner. */
  RanvikRunner *got = ranvik_reporter_get_runner (RANVIK_REPORTER (a));
  EXPECT_EQ (got, runner);
  gst_object_unref (got);
}

/* ------------------------------------------------------------------------
 * Registry */

TEST (Registry, RefusingClassIsAttachedToElementMonitorsOnly)
{
  auto *picky = static_cast<RanvikOverride *> (g_object_new (picky_override_get_type (), nullptr));
  // The pattern also matches the pad monitors `picky:sink` and `picky:src`. Only the class's
  // can_attach keeps the override off them.
  ranvik_override_register_by_name ("^picky", picky);

  Watched w ("fakesrc num-buffers=1 ! identity name=picky ! fakesink");
  EXPECT_EQ (attached (w.monitor_of ("picky")), std::vector<RanvikOverride *> { picky });
  EXPECT_TRUE (attached (w.pad_monitor_of ("picky", "sink")).empty ());
  EXPECT_TRUE (attached (w.pad_monitor_of ("picky", "src")).empty ());
  // Exactly one attachment, to the element monitor, went through the class hook.
  EXPECT_EQ (reinterpret_cast<PickyOverride *> (picky)->attached, 1);

  gst_object_unref (picky);
}

TEST (Registry, NamePatternsAreRegularExpressionsOverMonitorNames)
{
  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  // Anchored at both ends. It matches `rx1:src` but not the element monitor `rx1`, and `rxa` fails
  // the `[0-9]+` part.
  ranvik_override_register_by_name ("^rx[0-9]+:src$", o);

  Watched w ("fakesrc name=rx1 num-buffers=1 ! identity name=rxa ! fakesink");
  EXPECT_EQ (attached (w.pad_monitor_of ("rx1", "src")), std::vector<RanvikOverride *> { o });
  EXPECT_TRUE (attached (w.monitor_of ("rx1")).empty ());
  EXPECT_TRUE (attached (w.pad_monitor_of ("rxa", "src")).empty ());
}

TEST (Registry, NameAndClassificationBothMatchingAttachTwice)
{
  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  ranvik_override_register_by_name ("^both$", o);
  // fakesink's classification contains "Sink", so the same override also matches by class.
  ranvik_override_register_by_klass ("Sink", o);

  Watched w ("fakesrc num-buffers=1 ! fakesink name=both");
  std::vector<RanvikOverride *> twice = { o, o };
  // A name match and a class match each attach it once, giving two entries.
  EXPECT_EQ (attached (w.monitor_of ("both")), twice);

  // The registry listing holds the override only once, despite the two registrations.
  GList *all = ranvik_override_registry_get_override_list (ranvik_override_registry_get ());
  int count = 0;
  for (GList *l = all; l; l = l->next)
    count += l->data == o;
  EXPECT_EQ (count, 1);
  g_list_free (all);
}

TEST (Registry, TypeEntriesMatchSubclasses)
{
  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  // identity derives from GstBaseTransform and fakesink does not, so only identity should match.
  ranvik_override_register_by_type (GST_TYPE_BASE_TRANSFORM, o);

  Watched w ("fakesrc num-buffers=1 ! identity name=derived ! fakesink name=notransform");
  auto has = [&] (RanvikMonitor *m) {
    auto list = attached (m);
    return std::find (list.begin (), list.end (), o) != list.end ();
  };
  EXPECT_TRUE (has (w.monitor_of ("derived")));
  // The type entry also reaches identity's pad monitor, not just its element monitor.
  EXPECT_TRUE (has (w.pad_monitor_of ("derived", "sink")));
  EXPECT_FALSE (has (w.monitor_of ("notransform")));
}

TEST (Registry, OverridesForNamesMatchExactly)
{
  g_autoptr (RanvikOverride) a = ranvik_override_new ();
  g_autoptr (RanvikOverride) b = ranvik_override_new ();
  ranvik_override_register_by_name ("exact-a", a);
  ranvik_override_register_by_name ("exact-b", b);

  RanvikOverrideRegistry *registry = ranvik_override_registry_get ();
  // The lookup finds a and b. `exact` matches nothing because names compare exactly, and the
  // argument order does not matter.
  GList *found = ranvik_override_registry_get_override_for_names (registry, "exact-b", "exact-a",
      "exact", nullptr);
  ASSERT_EQ (g_list_length (found), 2u);
  /* Registration order. */
  EXPECT_EQ (found->data, a);
  EXPECT_EQ (found->next->data, b);
  g_list_free (found);

  // A prefix of a registered name finds nothing, so these names are not treated as patterns.
  EXPECT_EQ (ranvik_override_registry_get_override_for_names (registry, "exact-", nullptr), nullptr);
}

TEST (Registry, SeverityChangeSelectors)
{
  /* By factory: registered by the element's type. */
  GstStructure *by_factory = gst_structure_from_string ("change-severity, "
      "issue-id=buffer::after-eos, new-severity=critical, element-factory-name=queue", nullptr);
  // The factory name is resolved to the element type, and the change is registered for that type.
  // TRUE means it was applied.
  EXPECT_TRUE (_ranvik_override_registry_add_severity_change (by_factory));
  gst_structure_free (by_factory);

  /* An unknown factory without another selector changes nothing. */
  GstStructure *unknown = gst_structure_from_string ("change-severity, "
      "issue-id=buffer::after-eos, new-severity=ignore, element-factory-name=nosuchfactory", nullptr);
  // An unknown factory with no other selector returns FALSE.
  EXPECT_FALSE (_ranvik_override_registry_add_severity_change (unknown));
  gst_structure_free (unknown);

  Watched w ("fakesrc num-buffers=1 ! queue name=q ! fakesink name=notqueue");
  // The queue gets the registered CRITICAL level, while fakesink keeps the issue's default.
  EXPECT_EQ (reported_level (w.monitor_of ("q"), "buffer::after-eos"), RANVIK_REPORT_LEVEL_CRITICAL);
  EXPECT_EQ (reported_level (w.monitor_of ("notqueue"), "buffer::after-eos"),
      ranvik_issue_from_id (id ("buffer::after-eos"))->default_level);

  /* Without selector the default level changes for everybody. */
  RanvikIssue *issue = ranvik_issue_from_id (id ("event::segment-mismatch"));
  // Saved so the process-wide default can be restored at the end of the test.
  RanvikReportLevel before = issue->default_level;
  GstStructure *everybody = gst_structure_from_string ("change-issue-severity, "
      "issue-id=event::segment-mismatch, new-severity=ignore", nullptr);
  // Taken before and after the change to show that changing the default level registers no
  // override.
  GList *before_list = ranvik_override_registry_get_override_list (ranvik_override_registry_get ());
  EXPECT_TRUE (_ranvik_override_registry_add_severity_change (everybody));
  GList *after_list = ranvik_override_registry_get_override_list (ranvik_override_registry_get ());
  EXPECT_EQ (issue->default_level, RANVIK_REPORT_LEVEL_IGNORE);
  EXPECT_EQ (g_list_length (after_list), g_list_length (before_list)) << "no override was added";
  g_list_free (before_list);
  g_list_free (after_list);
  gst_structure_free (everybody);
  // Restores the saved default so later tests see the original level.
  ranvik_issue_set_default_level (issue, before);
}

/* ------------------------------------------------------------------------
 * Data-flow hooks */

TEST (Hooks, MonitorsCallEveryHookWithoutHoldingTheirLocks)
{
  // Resets the shared counters, since earlier tests or runs may have touched them.
  hooks.buffers = hooks.probe_buffers = hooks.events = hooks.eos = hooks.queries = 0;
  hooks.setcaps = hooks.locked = 0;

  g_autoptr (RanvikOverride) sink_side = ranvik_override_new ();
  ranvik_override_set_buffer_handler (sink_side, on_buffer);
  ranvik_override_set_event_handler (sink_side, on_event);
  ranvik_override_set_query_handler (sink_side, on_query);
  ranvik_override_set_setcaps_handler (sink_side, on_setcaps);
  // The sink-side handlers match only identity's sink pad monitor. The probe handler below matches
  // only its src pad monitor.
  ranvik_override_register_by_name ("^hooked:sink$", sink_side);

  g_autoptr (RanvikOverride) src_side = ranvik_override_new ();
  ranvik_override_set_buffer_probe_handler (src_side, on_probe_buffer);
  ranvik_override_register_by_name ("^hooked:src$", src_side);

  // Four buffers pass through caps fixed by the capsfilter, so exactly one setcaps with those caps
  // is expected.
  Watched w ("fakesrc num-buffers=4 sizetype=fixed ! capsfilter caps=application/x-hooked ! "
             "identity name=hooked ! fakesink");
  w.play ();

  EXPECT_EQ (hooks.buffers, 4);
  EXPECT_EQ (hooks.probe_buffers, 4);
  // At least stream-start, caps, segment and EOS reach the sink pad.
  EXPECT_GE (hooks.events, 4); /* stream-start, caps, segment, eos at least */
  EXPECT_EQ (hooks.eos, 1);
  EXPECT_GE (hooks.queries, 1);
  EXPECT_EQ (hooks.setcaps, 1);
  EXPECT_EQ (hooks.caps, "application/x-hooked");
  // No hook ran while its monitor, or that monitor's parent, was locked.
  EXPECT_EQ (hooks.locked, 0);
}

TEST (Hooks, ElementAddedToAWatchedBin)
{
  hooks.added.clear ();
  hooks.locked = 0;

  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  ranvik_override_set_element_added_handler (o, on_element_added);
  ranvik_override_register_by_name ("^growing$", o);

  // `first` is already inside the bin when its monitor is made. The test expects only the later
  // addition to be reported.
  Watched w ("bin name=growing ( identity name=first )");
  GstElement *bin = w.element ("growing");
  ASSERT_NE (bin, nullptr);
  // gst_bin_add takes the new element's floating reference.
  gst_bin_add (GST_BIN (bin), gst_element_factory_make ("identity", "later"));

  EXPECT_EQ (hooks.added, std::vector<std::string> { "later" });
  // The handler is called with the bin's own monitor.
  EXPECT_EQ (hooks.last_monitor, ranvik_get_monitor (G_OBJECT (bin)));
  EXPECT_EQ (hooks.locked, 0);
}

TEST (Hooks, NoHandlerNoCall)
{
  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  /* Nothing set: every call is a no-op. */
  ranvik_override_buffer_handler (o, nullptr, nullptr);
  ranvik_override_getcaps_handler (o, nullptr, nullptr);
  ranvik_override_element_added_handler (o, nullptr, nullptr);
  SUCCEED ();
}

/* Last: it empties the process's registry. */
TEST (RegistryLifecycle, DeinitLeavesAFreshEmptyRegistry)
{
  g_autoptr (RanvikOverride) o = ranvik_override_new ();
  ranvik_override_register_by_name ("^gone$", o);
  // Drops the whole registry, along with the reference it held to `o`.
  _priv_ranvik_override_registry_deinit ();

  RanvikOverrideRegistry *fresh = ranvik_override_registry_get ();
  // The next get creates a new, empty registry.
  EXPECT_EQ (ranvik_override_registry_get_override_list (fresh), nullptr);
  /* The registry's reference is gone, ours is the last. */
  EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (o), 1);
}

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);

  // Initialises the library and makes the shared runner before any test builds a pipeline.
  ranvik_init ();
  runner = ranvik_runner_new ();

  int result = RUN_ALL_TESTS ();
  // Released only after every test has run.
  gst_object_unref (runner);
  return result;
}
