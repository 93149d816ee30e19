/* ranvik: the monitor of a bin.
 *
 * Gives every child element (present or added later, nested bins included)
 * its monitor, tells the overrides about new children, prints additions and
 * removals on request and holds the scenario of a pipeline.
 */
#include "ranvik-bin-monitor.h"

#include <vector>

#include "ranvik.h"
#include "ranvik-monitor-factory.h"
#include "ranvik-monitor-private.h"
#include "ranvik-ptr-private.h"

using ranvik::GRef;
using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_bin_monitor_debug);
#define GST_CAT_DEFAULT ranvik_bin_monitor_debug

enum {
  PROP_0,
  PROP_HANDLES_STATES,
  PROP_VERBOSITY,
};

G_DEFINE_TYPE_WITH_CODE (RanvikBinMonitor, ranvik_bin_monitor, RANVIK_TYPE_ELEMENT_MONITOR,
    GST_DEBUG_CATEGORY_INIT (ranvik_bin_monitor_debug, "ranvikbinmonitor", 0,
        "Ranvik bin monitor"))

static std::vector<GRef<RanvikMonitor>>
_child_monitors (RanvikBinMonitor *monitor)
{
  // Each child gets its own reference while the bin's mutex is held; the lock is released when the
  // function returns, so callers walk the copy and call into the children without holding it, and
  // a child added meanwhile is simply not in the copy.
  std::vector<GRef<RanvikMonitor>> children;
  Locker locker (&RANVIK_MONITOR (monitor)->mutex);
  for (GList *l = monitor->element_monitors; l; l = l->next)
    children.push_back (GRef<RanvikMonitor>::ref (RANVIK_MONITOR (l->data)));
  return children;
}

void
_ranvik_bin_monitor_replay_children (RanvikBinMonitor *monitor, RanvikOverride *override)
{
  // Walking the copy backwards replays the children in the order they were wrapped, oldest first.
  auto children = _child_monitors (monitor);
  /* The list holds the most recent child first. */
  for (auto it = children.rbegin (); it != children.rend (); ++it) {
    // The target comes with a reference that this wrapper drops; it may be gone or not an element,
    // and then that child is skipped.
    auto element = GRef<GstObject>::adopt (ranvik_monitor_get_target (it->get ()));
    if (element && GST_IS_ELEMENT (element.get ()))
      ranvik_override_element_added_handler (override, RANVIK_MONITOR (monitor),
          GST_ELEMENT (element.get ()));
  }
}

/* A verbosity set on a bin (the program's --verbosity lands on the
 * pipeline monitor after the tree is built) reaches every monitor below it,
 * as new children inherit it when they are wrapped. */
void
_ranvik_bin_monitor_propagate_verbosity (RanvikBinMonitor *monitor,
    RanvikVerbosityFlags verbosity)
{
  // Each level takes its own copy of its children, and nested bin monitors recurse, so the whole
  // tree below gets the value.
  for (auto &child : _child_monitors (monitor)) {
    _ranvik_monitor_set_verbosity_field (child.get (), verbosity);
    if (RANVIK_IS_BIN_MONITOR (child.get ()))
      _ranvik_bin_monitor_propagate_verbosity (RANVIK_BIN_MONITOR (child.get ()), verbosity);
  }
}

static void
_wrap_element (RanvikBinMonitor *monitor, GstElement *element)
{
  auto *base = RANVIK_MONITOR (monitor);

  GST_DEBUG_OBJECT (monitor, "Wrapping element %s", GST_ELEMENT_NAME (element));

  // The runner is returned with a reference, dropped when this function returns; the new child
  // monitor reports to the same runner, with this bin monitor as its parent.
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (RANVIK_REPORTER (monitor)));
  RanvikMonitor *element_monitor = ranvik_monitor_factory_create (GST_OBJECT (element),
      runner.get (), base);
  // When the factory gives no monitor, nothing is recorded for the element and the overrides are
  // not told about it.
  g_return_if_fail (element_monitor != nullptr);

  // A nested bin monitor may already hold children, so the inherited verbosity is pushed down to
  // them as well.
  _ranvik_monitor_set_verbosity_field (element_monitor, base->verbosity);
  if (RANVIK_IS_BIN_MONITOR (element_monitor))
    _ranvik_bin_monitor_propagate_verbosity (RANVIK_BIN_MONITOR (element_monitor), base->verbosity);

  // The overrides hear of the element before its monitor is listed, and without the bin's lock
  // held.
  ranvik::overrides_element_added (base, element);

  if (base->verbosity & RANVIK_VERBOSITY_NEW_ELEMENTS) {
    g_autofree gchar *name = gst_object_get_name (GST_OBJECT (element));
    ranvik_printf (nullptr, "(element-added) %s added to %s\n", name,
        ranvik_reporter_get_name (RANVIK_REPORTER (monitor)));
  }

  // The factory's reference passes to the list, which keeps it until dispose releases the
  // children.
  Locker locker (&base->mutex);
  monitor->element_monitors = g_list_prepend (monitor->element_monitors, element_monitor);
}

/* Runs on whichever thread adds the element (a streaming thread for
 * decodebin and playbin). */
static void
_element_added (GstBin *bin, GstElement *element, RanvikBinMonitor *monitor)
{
  // Only the bin this monitor watches is handled; a mismatch warns and wraps nothing.
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
  g_return_if_fail (GST_ELEMENT_CAST (target.get ()) == GST_ELEMENT_CAST (bin));

  _wrap_element (monitor, element);
}

static void
_element_removed (GstBin *bin, GstElement *element, RanvikBinMonitor *monitor)
{
  /* The child's monitor stays: the element may come back, and its reports
   * must survive until the end of the run. */
  if (RANVIK_MONITOR (monitor)->verbosity & RANVIK_VERBOSITY_NEW_ELEMENTS) {
    g_autofree gchar *name = gst_object_get_name (GST_OBJECT (element));
    ranvik_printf (nullptr, "(element-removed) %s removed from %s\n", name,
        ranvik_reporter_get_name (RANVIK_REPORTER (monitor)));
  }
}

// Fails when the target is not a bin or when the bin already has a monitor; otherwise it connects
// the add and remove handlers, wraps every existing child, then chains up.
static gboolean
ranvik_bin_monitor_setup (RanvikMonitor *base)
{
  auto *monitor = RANVIK_BIN_MONITOR (base);
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (base));

  if (!target || !GST_IS_BIN (target.get ())) {
    GST_WARNING_OBJECT (monitor, "Trying to create bin monitor with other type of object");
    return FALSE;
  }
  auto *bin = GST_BIN (target.get ());

  if (ranvik_get_monitor (G_OBJECT (bin))) {
    GST_DEBUG_OBJECT (monitor, "Bin already has a ranvik-monitor associated");
    return FALSE;
  }

  // The handler ids are kept so dispose can disconnect them from the bin.
  monitor->element_added_id = g_signal_connect (bin, "element-added",
      G_CALLBACK (_element_added), monitor);
  monitor->element_removed_id = g_signal_connect (bin, "element-removed",
      G_CALLBACK (_element_removed), monitor);

  // An iteration failure is only logged: children wrapped before it keep their monitors, and setup
  // still goes on to the parent class.
  if (!ranvik::foreach_item (gst_bin_iterate_elements (bin),
          [&] (gpointer element) { _wrap_element (monitor, GST_ELEMENT (element)); }))
    GST_WARNING_OBJECT (monitor, "Internal error while iterating elements");

  return RANVIK_MONITOR_CLASS (ranvik_bin_monitor_parent_class)->setup (base);
}

static void
ranvik_bin_monitor_set_media_descriptor (RanvikMonitor *base,
    RanvikMediaDescriptor *media_descriptor)
{
  // Each child monitor gets the descriptor under the bin's lock; nested bin monitors pass it
  // further down through this same method.
  auto *monitor = RANVIK_BIN_MONITOR (base);

  {
    Locker locker (&base->mutex);
    for (GList *l = monitor->element_monitors; l; l = l->next)
      ranvik_monitor_set_media_descriptor (RANVIK_MONITOR (l->data), media_descriptor);
  }

  RANVIK_MONITOR_CLASS (ranvik_bin_monitor_parent_class)->set_media_descriptor (base,
      media_descriptor);
}

static void
ranvik_bin_monitor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *monitor = RANVIK_BIN_MONITOR (object);

  switch (prop_id) {
    // Verbosity is set on this monitor first and then down the whole tree of child monitors.
    case PROP_VERBOSITY: {
      auto verbosity = static_cast<RanvikVerbosityFlags> (g_value_get_flags (value));
      _ranvik_monitor_set_verbosity_field (RANVIK_MONITOR (monitor), verbosity);
      _ranvik_bin_monitor_propagate_verbosity (monitor, verbosity);
      break;
    }
    default:
      /* "handles-states" is read-only. */
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_bin_monitor_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  auto *monitor = RANVIK_BIN_MONITOR (object);

  switch (prop_id) {
    case PROP_HANDLES_STATES: {
      // Without a scenario the property reads FALSE; otherwise the scenario's own "handles-states"
      // is returned.
      gboolean handles_states = FALSE;
      if (monitor->scenario)
        g_object_get (G_OBJECT (monitor->scenario), "handles-states", &handles_states, nullptr);
      g_value_set_boolean (value, handles_states);
      break;
    }
    case PROP_VERBOSITY:
      g_value_set_flags (value, RANVIK_MONITOR (monitor)->verbosity);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_bin_monitor_dispose (GObject *object)
{
  auto *monitor = RANVIK_BIN_MONITOR (object);

  // Dispose can run more than once, so the ids are zeroed and the scenario pointer cleared, so
  // that a second run disconnects and unrefs nothing twice.
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
  if (target) {
    if (monitor->element_added_id)
      g_signal_handler_disconnect (target.get (), monitor->element_added_id);
    if (monitor->element_removed_id)
      g_signal_handler_disconnect (target.get (), monitor->element_removed_id);
  }
  monitor->element_added_id = 0;
  monitor->element_removed_id = 0;
  target.reset ();

  if (monitor->scenario) {
    // The scenario's reports are purged before its reference is dropped.
    ranvik_reporter_purge_reports (RANVIK_REPORTER (monitor->scenario));
    gst_object_unref (std::exchange (monitor->scenario, nullptr));
  }

  // Releases the child monitors and the references the list holds.
  _ranvik_monitor_release_children (RANVIK_MONITOR (monitor), &monitor->element_monitors);

  G_OBJECT_CLASS (ranvik_bin_monitor_parent_class)->dispose (object);
}

static void
ranvik_bin_monitor_class_init (RanvikBinMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *monitor_class = RANVIK_MONITOR_CLASS (klass);

  gobject_class->set_property = ranvik_bin_monitor_set_property;
  gobject_class->get_property = ranvik_bin_monitor_get_property;
  gobject_class->dispose = ranvik_bin_monitor_dispose;

  monitor_class->setup = ranvik_bin_monitor_setup;
  monitor_class->set_media_descriptor = ranvik_bin_monitor_set_media_descriptor;

  // Read-only: the set_property handler rejects it as an invalid id.
  g_object_class_install_property (gobject_class, PROP_HANDLES_STATES,
      g_param_spec_boolean ("handles-states", "Handles state",
          "True if the application should not set handle the first state change  False if it is application responsibility",
          FALSE, static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  // "verbosity" is declared elsewhere in the class hierarchy; overriding it routes it through this
  // class's set_property, so a set also reaches every child monitor.
  g_object_class_override_property (gobject_class, PROP_VERBOSITY, "verbosity");
}

static void
ranvik_bin_monitor_init (RanvikBinMonitor *monitor)
{
}

/**
 * ranvik_bin_monitor_new:
 * @bin: the bin to watch
 * @runner: the runner to report to
 * @parent: (nullable): the monitor of the bin holding @bin
 *
 * Returns: (transfer full) (nullable): a new bin monitor, with monitors for
 * every element already in @bin.
 */
RanvikBinMonitor *
ranvik_bin_monitor_new (GstBin *bin, RanvikRunner *runner, RanvikMonitor *parent)
{
  g_return_val_if_fail (GST_IS_BIN (bin), nullptr);
  g_return_val_if_fail (runner != nullptr, nullptr);

  // The monitor watches @bin, reports to @runner and has @parent as its parent monitor; the
  // reference is sunk so the caller owns the one returned.
  auto *monitor = g_object_new (RANVIK_TYPE_BIN_MONITOR, "object", bin,
      RANVIK_REPORTER_RUNNER_PROPERTY, runner, "ranvik-parent", parent, nullptr);
  return RANVIK_BIN_MONITOR (gst_object_ref_sink (monitor));
}

/**
 * ranvik_bin_monitor_get_scenario:
 * @monitor: a bin monitor
 *
 * Returns: (transfer full) (nullable): the scenario driving the pipeline.
 */
RanvikScenario *
ranvik_bin_monitor_get_scenario (RanvikBinMonitor *monitor)
{
  g_return_val_if_fail (RANVIK_IS_BIN_MONITOR (monitor), nullptr);
  // The caller gets a new reference, or NULL when no scenario is held.
  return monitor->scenario ? static_cast<RanvikScenario *> (gst_object_ref (monitor->scenario))
                           : nullptr;
}
