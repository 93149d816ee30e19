/* ranvik: the abstract base of all monitors.
 *
 * A monitor ties itself to the object it watches (its target) through a
 * weak reference and the "ranvik-monitor" object data, finds its reporting
 * level from the runner's per-name settings, lets the overrides attached to
 * it change the severity of its reports, and hands the media descriptor down
 * the monitor tree.
 */
#include "ranvik-monitor.h"
#include "ranvik-bin-monitor.h"

#include "ranvik.h"
#include "ranvik-monitor-private.h"
#include "ranvik-override-registry.h"
#include "ranvik-private.h"
#include "ranvik-ptr-private.h"

#include <utility>

using ranvik::GRef;
using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_monitor_debug);
#define GST_CAT_DEFAULT ranvik_monitor_debug

enum {
  PROP_0,
  PROP_OBJECT,
  PROP_PIPELINE,
  PROP_RUNNER,
  PROP_RANVIK_PARENT,
  PROP_VERBOSITY,
};

struct RanvikMonitorPrivate {
  /* Set once the first override is attached; lets the data-flow wrappers
   * skip the override lock when there is nothing to call. */
  gint has_overrides;
};

static void ranvik_monitor_reporter_init (RanvikReporterInterface *iface);

G_DEFINE_ABSTRACT_TYPE_WITH_CODE (RanvikMonitor, ranvik_monitor, GST_TYPE_OBJECT,
    G_ADD_PRIVATE (RanvikMonitor)
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, ranvik_monitor_reporter_init)
    GST_DEBUG_CATEGORY_INIT (ranvik_monitor_debug, "ranvikmonitor", 0, "Ranvik monitors"))

static RanvikMonitorPrivate *
_priv (RanvikMonitor *monitor)
{
  return static_cast<RanvikMonitorPrivate *> (ranvik_monitor_get_instance_private (monitor));
}

static RanvikReportLevel
_override_severity (RanvikOverride *override, RanvikIssueId issue_id,
    RanvikReportLevel level)
{
  return ranvik_override_get_severity (override, issue_id, level);
}

static gboolean
_override_can_attach (RanvikOverride *override, RanvikMonitor *monitor)
{
  return ranvik_override_can_attach (override, monitor);
}

static void
_override_attached (RanvikOverride *override)
{
  ranvik_override_attached (override);
}

static RanvikInterceptionReturn
_intercept_report (RanvikReporter *reporter, RanvikReport *report)
{
  auto *monitor = RANVIK_MONITOR (reporter);

  /* Each override sees the level chosen by the previous one. */
  Locker locker (&monitor->overrides_mutex);
  for (GList *l = monitor->overrides.head; l; l = l->next) {
    auto *override = static_cast<RanvikOverride *> (l->data);
    report->level = _override_severity (override, report->issue->issue_id, report->level);
  }
  return RANVIK_REPORTER_REPORT;
}

static RanvikReportingDetails
_get_reporting_level (RanvikReporter *reporter)
{
  return RANVIK_MONITOR (reporter)->level;
}

static GstPipeline *
_get_pipeline (RanvikReporter *reporter)
{
  return ranvik_monitor_get_pipeline (RANVIK_MONITOR (reporter));
}

static void
ranvik_monitor_reporter_init (RanvikReporterInterface *iface)
{
  iface->intercept_report = _intercept_report;
  iface->get_reporting_level = _get_reporting_level;
  iface->get_pipeline = _get_pipeline;
}

static gboolean
ranvik_monitor_setup_default (RanvikMonitor *monitor)
{
  return TRUE;
}

/* The level set by the runner for the nearest named object: for a pad first
 * "element__pad", then the pad's own name, then each enclosing object up to
 * the pipeline. Decided once at construction. */
static RanvikReportingDetails
_determine_reporting_level (RanvikMonitor *monitor)
{
  auto runner = GRef<RanvikRunner>::adopt (
      ranvik_reporter_get_runner (RANVIK_REPORTER (monitor)));
  if (!runner)
    return RANVIK_SHOW_UNKNOWN;

  auto object = GRef<GObject>::adopt (static_cast<GObject *> (g_weak_ref_get (&monitor->target)));
  while (object) {
    if (!GST_IS_OBJECT (object.get ()))
      return RANVIK_SHOW_UNKNOWN;

    auto *gst_object = GST_OBJECT (object.get ());
    auto parent = GRef<GstObject>::adopt (gst_object_get_parent (gst_object));
    g_autofree gchar *name = gst_object_get_name (gst_object);

    if (GST_IS_PAD (gst_object)) {
      g_autofree gchar *parent_name = parent ? gst_object_get_name (parent.get ()) : nullptr;
      g_autofree gchar *full_name = g_strdup_printf ("%s__%s",
          parent ? (parent_name ? parent_name : "(NULL)") : "''",
          name ? name : "(NULL)");
      auto level = ranvik_runner_get_reporting_level_for_name (runner.get (), full_name);
      if (level != RANVIK_SHOW_UNKNOWN)
        return level;
    }

    if (name) {
      auto level = ranvik_runner_get_reporting_level_for_name (runner.get (), name);
      if (level != RANVIK_SHOW_UNKNOWN)
        return level;
    }

    object = GRef<GObject>::adopt (G_OBJECT (parent.release ()));
  }

  return RANVIK_SHOW_UNKNOWN;
}

static void
_apply_configured_verbosity (RanvikMonitor *monitor)
{
  /* Later structures win, as they are applied in order. */
  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    auto *structure = static_cast<GstStructure *> (l->data);
    const gchar *verbosity = gst_structure_get_string (structure, "verbosity");
    if (verbosity)
      gst_util_set_object_arg (G_OBJECT (monitor), "verbosity", verbosity);
  }
}

static void
ranvik_monitor_constructed (GObject *object)
{
  auto *monitor = RANVIK_MONITOR (object);

  G_OBJECT_CLASS (ranvik_monitor_parent_class)->constructed (object);

  if (monitor->parent) {
    auto parent_pipeline = GRef<GstPipeline>::adopt (ranvik_monitor_get_pipeline (monitor->parent));
    ranvik_monitor_set_media_descriptor (monitor, monitor->parent->media_descriptor);
    if (parent_pipeline)
      g_weak_ref_set (&monitor->pipeline, parent_pipeline.get ());
  }

  _apply_configured_verbosity (monitor);
  monitor->level = _determine_reporting_level (monitor);

  auto *klass = RANVIK_MONITOR_GET_CLASS (monitor);
  if (klass->setup)
    klass->setup (monitor);

  ranvik_override_registry_attach_overrides (monitor);

  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (monitor));
  /* Only if nobody got there first: a monitor whose setup lost the race
   * for its target must not replace the one actually installed. */
  if (target)
    g_object_replace_qdata (G_OBJECT (target.get ()), _ranvik_get_monitor_quark (), nullptr,
        monitor, nullptr, nullptr);
}

static void
ranvik_monitor_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *monitor = RANVIK_MONITOR (object);

  switch (prop_id) {
    case PROP_OBJECT: {
      auto *target = static_cast<GObject *> (g_value_get_object (value));
      auto previous = GRef<GObject>::adopt (static_cast<GObject *> (g_weak_ref_get (&monitor->target)));
      g_assert (!previous);
      g_weak_ref_set (&monitor->target, target);
      if (target && GST_IS_OBJECT (target))
        ranvik_reporter_set_name (RANVIK_REPORTER (monitor), gst_object_get_name (GST_OBJECT (target)));
      break;
    }
    case PROP_PIPELINE:
      g_weak_ref_set (&monitor->pipeline, g_value_get_object (value));
      break;
    case PROP_RUNNER:
      ranvik_reporter_set_runner (RANVIK_REPORTER (monitor),
          static_cast<RanvikRunner *> (g_value_get_object (value)));
      break;
    case PROP_RANVIK_PARENT:
      monitor->parent = static_cast<RanvikMonitor *> (g_value_get_object (value));
      break;
    case PROP_VERBOSITY:
      monitor->verbosity = static_cast<RanvikVerbosityFlags> (g_value_get_flags (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_monitor_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  auto *monitor = RANVIK_MONITOR (object);

  switch (prop_id) {
    case PROP_OBJECT:
      g_value_take_object (value, g_weak_ref_get (&monitor->target));
      break;
    case PROP_PIPELINE:
      g_value_take_object (value, g_weak_ref_get (&monitor->pipeline));
      break;
    case PROP_RUNNER:
      g_value_take_object (value, ranvik_reporter_get_runner (RANVIK_REPORTER (monitor)));
      break;
    case PROP_RANVIK_PARENT:
      g_value_set_object (value, monitor->parent);
      break;
    case PROP_VERBOSITY:
      g_value_set_flags (value, monitor->verbosity);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* Subclasses dispose first (they still need the target); this runs last. */
static void
ranvik_monitor_dispose (GObject *object)
{
  auto *monitor = RANVIK_MONITOR (object);

  /* A target that outlives its monitor must not keep pointing at it: the
   * factory and ranvik_get_monitor() would hand out freed memory. */
  auto target = GRef<GObject>::adopt (static_cast<GObject *> (g_weak_ref_get (&monitor->target)));
  if (target)
    g_object_replace_qdata (target.get (), _ranvik_get_monitor_quark (), monitor,
        nullptr, nullptr, nullptr);
  target.reset ();

  g_weak_ref_set (&monitor->target, nullptr);
  g_weak_ref_set (&monitor->pipeline, nullptr);

  {
    Locker locker (&monitor->overrides_mutex);
    g_queue_clear (&monitor->overrides);
  }

  if (monitor->media_descriptor) {
    gst_object_unref (monitor->media_descriptor);
    monitor->media_descriptor = nullptr;
  }

  G_OBJECT_CLASS (ranvik_monitor_parent_class)->dispose (object);
}

static void
ranvik_monitor_finalize (GObject *object)
{
  auto *monitor = RANVIK_MONITOR (object);

  ranvik_reporter_set_name (RANVIK_REPORTER (monitor), nullptr);
  g_weak_ref_clear (&monitor->target);
  g_weak_ref_clear (&monitor->pipeline);
  g_mutex_clear (&monitor->mutex);
  g_mutex_clear (&monitor->overrides_mutex);

  G_OBJECT_CLASS (ranvik_monitor_parent_class)->finalize (object);
}

static void
ranvik_monitor_class_init (RanvikMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->constructed = ranvik_monitor_constructed;
  gobject_class->set_property = ranvik_monitor_set_property;
  gobject_class->get_property = ranvik_monitor_get_property;
  gobject_class->dispose = ranvik_monitor_dispose;
  gobject_class->finalize = ranvik_monitor_finalize;

  klass->setup = ranvik_monitor_setup_default;

  g_object_class_install_property (gobject_class, PROP_OBJECT,
      g_param_spec_object ("object", "Object", "The object to be monitored",
          G_TYPE_OBJECT,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property (gobject_class, PROP_PIPELINE,
      g_param_spec_object ("pipeline", "Pipeline",
          "The pipeline in which themonitored object is",
          GST_TYPE_PIPELINE,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property (gobject_class, PROP_RUNNER,
      g_param_spec_object (RANVIK_REPORTER_RUNNER_PROPERTY, "RANVIK Runner",
          "The Ranvik runner to report errors to",
          RANVIK_TYPE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property (gobject_class, PROP_RANVIK_PARENT,
      g_param_spec_object ("ranvik-parent", "RANVIK parent monitor",
          "The Ranvik monitor that is the parent of this one",
          RANVIK_TYPE_MONITOR,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));

  g_object_class_install_property (gobject_class, PROP_VERBOSITY,
      g_param_spec_flags ("verbosity", "Verbosity",
          "The verbosity of Ranvik on the monitor",
          RANVIK_TYPE_VERBOSITY_FLAGS, RANVIK_VERBOSITY_POSITION,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void
ranvik_monitor_init (RanvikMonitor *monitor)
{
  g_weak_ref_init (&monitor->target, nullptr);
  g_weak_ref_init (&monitor->pipeline, nullptr);
  g_mutex_init (&monitor->mutex);
  g_mutex_init (&monitor->overrides_mutex);
  g_queue_init (&monitor->overrides);
  monitor->level = RANVIK_SHOW_UNKNOWN;
  monitor->verbosity = RANVIK_VERBOSITY_POSITION;
}

/**
 * ranvik_monitor_get_target:
 * @monitor: a monitor
 *
 * Returns: (transfer full) (nullable): the watched object, or %NULL once it
 * is gone.
 */
GstObject *
ranvik_monitor_get_target (RanvikMonitor *monitor)
{
  g_return_val_if_fail (RANVIK_IS_MONITOR (monitor), nullptr);
  return static_cast<GstObject *> (g_weak_ref_get (&monitor->target));
}

/**
 * ranvik_monitor_get_pipeline:
 * @monitor: a monitor
 *
 * Returns: (transfer full) (nullable): the pipeline the target lives in.
 */
GstPipeline *
ranvik_monitor_get_pipeline (RanvikMonitor *monitor)
{
  g_return_val_if_fail (RANVIK_IS_MONITOR (monitor), nullptr);
  return static_cast<GstPipeline *> (g_weak_ref_get (&monitor->pipeline));
}

/**
 * ranvik_monitor_get_element:
 * @monitor: a monitor
 *
 * Returns: (transfer full) (nullable): the element the monitor belongs to:
 * the target of an element monitor, the parent element of a pad.
 */
GstElement *
ranvik_monitor_get_element (RanvikMonitor *monitor)
{
  g_return_val_if_fail (RANVIK_IS_MONITOR (monitor), nullptr);
  auto *klass = RANVIK_MONITOR_GET_CLASS (monitor);
  return klass->get_element ? klass->get_element (monitor) : nullptr;
}

/**
 * ranvik_monitor_get_element_name:
 * @monitor: a monitor
 *
 * Returns: (transfer full) (nullable): the name of the monitor's element.
 */
gchar *
ranvik_monitor_get_element_name (RanvikMonitor *monitor)
{
  g_return_val_if_fail (RANVIK_IS_MONITOR (monitor), nullptr);
  auto element = GRef<GstElement>::adopt (ranvik_monitor_get_element (monitor));
  return element ? gst_object_get_name (GST_OBJECT (element.get ())) : nullptr;
}

/**
 * ranvik_monitor_set_media_descriptor:
 * @monitor: a monitor
 * @media_descriptor: (nullable) (transfer none): the expected description
 *
 * Stores the descriptor and lets the subclass hand it to its children.
 */
void
ranvik_monitor_set_media_descriptor (RanvikMonitor *monitor,
    RanvikMediaDescriptor *media_descriptor)
{
  g_return_if_fail (RANVIK_IS_MONITOR (monitor));

  if (media_descriptor)
    gst_object_ref (media_descriptor);
  if (monitor->media_descriptor)
    gst_object_unref (monitor->media_descriptor);
  monitor->media_descriptor = media_descriptor;

  auto *klass = RANVIK_MONITOR_GET_CLASS (monitor);
  if (klass->set_media_descriptor)
    klass->set_media_descriptor (monitor, media_descriptor);
}

/**
 * ranvik_monitor_attach_override:
 * @monitor: a monitor
 * @override: (transfer none): the override; the registry keeps it alive
 *
 * Adds @override to the overrides consulted by @monitor.
 */
void
ranvik_monitor_attach_override (RanvikMonitor *monitor, RanvikOverride *override)
{
  g_return_if_fail (RANVIK_IS_MONITOR (monitor));
  g_return_if_fail (override != nullptr);

  if (!_override_can_attach (override, monitor)) {
    GST_INFO_OBJECT (monitor, "Can not attach override %s",
        ranvik_reporter_get_name (RANVIK_REPORTER (override)));
    return;
  }

  {
    Locker locker (&monitor->overrides_mutex);
    auto monitor_runner = GRef<RanvikRunner>::adopt (
        ranvik_reporter_get_runner (RANVIK_REPORTER (monitor)));
    auto override_runner = GRef<RanvikRunner>::adopt (
        ranvik_reporter_get_runner (RANVIK_REPORTER (override)));
    if (!override_runner)
      ranvik_reporter_set_runner (RANVIK_REPORTER (override), monitor_runner.get ());
    else
      g_assert (override_runner.get () == monitor_runner.get ());
    g_queue_push_tail (&monitor->overrides, override);
    g_atomic_int_set (&_priv (monitor)->has_overrides, TRUE);
  }

  _override_attached (override);

  /* A bin's children present before the override came count as added for
   * it too: the program builds its pipeline before watching it. */
  if (RANVIK_IS_BIN_MONITOR (monitor))
    _ranvik_bin_monitor_replay_children (RANVIK_BIN_MONITOR (monitor), override);
}

/* transfer none */
RanvikMonitor *
ranvik_get_monitor (GObject *object)
{
  g_return_val_if_fail (G_IS_OBJECT (object), nullptr);
  return static_cast<RanvikMonitor *> (g_object_get_qdata (object, _ranvik_get_monitor_quark ()));
}

gboolean
_ranvik_monitor_has_overrides (RanvikMonitor *monitor)
{
  return g_atomic_int_get (&_priv (monitor)->has_overrides);
}

void
_ranvik_monitor_set_verbosity_field (RanvikMonitor *monitor, RanvikVerbosityFlags verbosity)
{
  monitor->verbosity = verbosity;
}

void
_ranvik_monitor_release_children (RanvikMonitor *owner, GList **children)
{
  GList *taken;
  {
    Locker locker (&owner->mutex);
    taken = std::exchange (*children, nullptr);
  }
  for (GList *l = taken; l; l = l->next) {
    auto *child = RANVIK_MONITOR (l->data);
    /* `parent` is not a counted reference: a child kept alive by someone
     * else must not point at its owner once the owner is gone. */
    {
      Locker locker (&child->mutex);
      child->parent = nullptr;
    }
    ranvik_reporter_purge_reports (RANVIK_REPORTER (child));
    gst_object_unref (child);
  }
  g_list_free (taken);
}
