/* ranvik: overrides.
 *
 * An override carries a table of issue levels that replace the issues'
 * default levels in the reports of the monitors it is attached to, and
 * optional hooks that those monitors call as data flows through them. The
 * registry (ranvik-override-registry) decides which monitors get which
 * overrides.
 */
#include "ranvik-override.h"

#include "ranvik-monitor.h"
#include "ranvik-runner.h"
#include "ranvik-ptr-private.h"

#include <new>
#include <unordered_map>

using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_override_debug);
#define GST_CAT_DEFAULT ranvik_override_debug

enum {
  PROP_0,
  PROP_RUNNER,
};

struct _RanvikOverridePrivate {
  /* Entries are set or replaced, never removed. Normally filled before the
   * override is attached; the lock keeps a late change from racing with a
   * report being intercepted on a streaming thread. */
  GMutex lock;
  std::unordered_map<RanvikIssueId, RanvikReportLevel> level_override;
};

static void ranvik_override_reporter_init (RanvikReporterInterface *iface);

G_DEFINE_TYPE_WITH_CODE (RanvikOverride, ranvik_override, GST_TYPE_OBJECT,
    G_ADD_PRIVATE (RanvikOverride)
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, ranvik_override_reporter_init)
    GST_DEBUG_CATEGORY_INIT (ranvik_override_debug, "ranvikoverride", 0, "Ranvik overrides"))

/* An override keeps every report and has no pipeline: the interface's
 * defaults do exactly that. */
static void
ranvik_override_reporter_init (RanvikReporterInterface *iface)
{
}

static void
ranvik_override_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      ranvik_reporter_set_runner (RANVIK_REPORTER (object),
          static_cast<RanvikRunner *> (g_value_get_object (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_override_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  switch (prop_id) {
    case PROP_RUNNER:
      g_value_take_object (value, ranvik_reporter_get_runner (RANVIK_REPORTER (object)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_override_constructed (GObject *object)
{
  G_OBJECT_CLASS (ranvik_override_parent_class)->constructed (object);

  /* Reports raised by the override and log lines about it name it. */
  ranvik_reporter_set_name (RANVIK_REPORTER (object), gst_object_get_name (GST_OBJECT (object)));
}

static void
ranvik_override_finalize (GObject *object)
{
  auto *override = RANVIK_OVERRIDE (object);

  g_mutex_clear (&override->priv->lock);
  override->priv->~_RanvikOverridePrivate ();

  G_OBJECT_CLASS (ranvik_override_parent_class)->finalize (object);
}

static void
ranvik_override_class_init (RanvikOverrideClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->set_property = ranvik_override_set_property;
  gobject_class->get_property = ranvik_override_get_property;
  gobject_class->constructed = ranvik_override_constructed;
  gobject_class->finalize = ranvik_override_finalize;

  g_object_class_install_property (gobject_class, PROP_RUNNER,
      g_param_spec_object (RANVIK_REPORTER_RUNNER_PROPERTY, "RANVIK Runner",
          "The Ranvik runner to report errors to",
          RANVIK_TYPE_RUNNER,
          static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY
              | G_PARAM_STATIC_STRINGS)));
}

static void
ranvik_override_init (RanvikOverride *override)
{
  override->priv = new (ranvik_override_get_instance_private (override)) _RanvikOverridePrivate ();
  g_mutex_init (&override->priv->lock);
}

/**
 * ranvik_override_new:
 *
 * Returns: (transfer full): a new override with no handlers and no level
 * change.
 */
RanvikOverride *
ranvik_override_new (void)
{
  auto *override = RANVIK_OVERRIDE (g_object_new (RANVIK_TYPE_OVERRIDE, nullptr));
  /* Owned by whoever creates it, like every object of the library. */
  gst_object_ref_sink (override);
  return override;
}

/**
 * ranvik_override_change_severity:
 * @override: an override
 * @issue_id: the issue
 * @new_level: the level reports of @issue_id get on the monitors the
 * override is attached to
 */
void
ranvik_override_change_severity (RanvikOverride *override, RanvikIssueId issue_id,
    RanvikReportLevel new_level)
{
  g_return_if_fail (RANVIK_IS_OVERRIDE (override));

  Locker lock (&override->priv->lock);
  override->priv->level_override[issue_id] = new_level;
}

/**
 * ranvik_override_get_severity:
 * @override: an override
 * @issue_id: the issue
 * @default_level: the level to keep when the override does not know @issue_id
 *
 * Returns: the level @override sets for @issue_id, else @default_level.
 */
RanvikReportLevel
ranvik_override_get_severity (RanvikOverride *override, RanvikIssueId issue_id,
    RanvikReportLevel default_level)
{
  g_return_val_if_fail (RANVIK_IS_OVERRIDE (override), default_level);

  Locker lock (&override->priv->lock);
  auto it = override->priv->level_override.find (issue_id);
  return it == override->priv->level_override.end () ? default_level : it->second;
}

#define DEFINE_HANDLER(name, HandlerType, ObjectType)                          \
  void ranvik_override_set_##name (RanvikOverride *override, HandlerType handler) \
  {                                                                            \
    g_return_if_fail (RANVIK_IS_OVERRIDE (override));                          \
    override->name = handler;                                                  \
  }                                                                            \
                                                                               \
  void ranvik_override_##name (RanvikOverride *override, RanvikMonitor *monitor, \
      ObjectType *object)                                                      \
  {                                                                            \
    g_return_if_fail (RANVIK_IS_OVERRIDE (override));                          \
    if (override->name)                                                        \
      override->name (override, monitor, object);                              \
  }

/* Stores the handler, replacing any previous one / calls the handler when
 * there is one. */
DEFINE_HANDLER (buffer_handler, RanvikOverrideBufferHandler, GstBuffer)
DEFINE_HANDLER (event_handler, RanvikOverrideEventHandler, GstEvent)
DEFINE_HANDLER (query_handler, RanvikOverrideQueryHandler, GstQuery)
DEFINE_HANDLER (buffer_probe_handler, RanvikOverrideBufferHandler, GstBuffer)
DEFINE_HANDLER (getcaps_handler, RanvikOverrideGetCapsHandler, GstCaps)
DEFINE_HANDLER (setcaps_handler, RanvikOverrideSetCapsHandler, GstCaps)
DEFINE_HANDLER (element_added_handler, RanvikOverrideElementAddedHandler, GstElement)

#undef DEFINE_HANDLER

/**
 * ranvik_override_can_attach:
 * @override: an override
 * @monitor: the monitor it is about to be attached to
 *
 * Returns: whether the override's class accepts @monitor (%TRUE when the
 * class does not say).
 */
gboolean
ranvik_override_can_attach (RanvikOverride *override, RanvikMonitor *monitor)
{
  g_return_val_if_fail (RANVIK_IS_OVERRIDE (override), FALSE);
  g_return_val_if_fail (RANVIK_IS_MONITOR (monitor), FALSE);

  auto *klass = RANVIK_OVERRIDE_GET_CLASS (override);
  return klass->can_attach ? klass->can_attach (override, monitor) : TRUE;
}

/**
 * ranvik_override_attached:
 * @override: an override
 *
 * Tells the override's class that it was attached to a monitor.
 */
void
ranvik_override_attached (RanvikOverride *override)
{
  g_return_if_fail (RANVIK_IS_OVERRIDE (override));

  auto *klass = RANVIK_OVERRIDE_GET_CLASS (override);
  if (klass->attached)
    klass->attached (override);
}
