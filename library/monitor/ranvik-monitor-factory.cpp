/* ranvik: the single entry point that picks the monitor class for an object. */
#include "ranvik-monitor-factory.h"

#include "ranvik-bin-monitor.h"
#include "ranvik-element-monitor.h"
#include "ranvik-pad-monitor.h"
#include "ranvik-pipeline-monitor.h"
#include "ranvik-runner-private.h"

GST_DEBUG_CATEGORY_STATIC (ranvik_monitor_factory_debug);
#define GST_CAT_DEFAULT ranvik_monitor_factory_debug

static void
_init_debug (void)
{
  static gsize initialized = 0;
  if (g_once_init_enter (&initialized)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_monitor_factory_debug, "ranvikmonitorfactory", 0,
        "Ranvik monitor factory");
    g_once_init_leave (&initialized, 1);
  }
}

/**
 * ranvik_monitor_factory_create:
 * @target: the object to watch: a pipeline, bin, element or pad
 * @runner: the runner the monitor reports to
 * @parent: (nullable): the monitor of the object that owns @target
 *
 * An object is watched by one monitor only: when @target already has one,
 * that monitor is returned and @runner and @parent are ignored.
 *
 * Returns: (transfer full) (nullable): the monitor of @target.
 */
RanvikMonitor *
ranvik_monitor_factory_create (GstObject *target, RanvikRunner *runner, RanvikMonitor *parent)
{
  g_return_val_if_fail (target != nullptr, nullptr);
  _init_debug ();

  if (RanvikMonitor *existing = ranvik_get_monitor (G_OBJECT (target))) {
    GST_INFO_OBJECT (target, "Is already monitored by %" GST_PTR_FORMAT, existing);
    return RANVIK_MONITOR (gst_object_ref (existing));
  }

  if (GST_IS_PAD (target)) {
    g_return_val_if_fail (parent == nullptr || RANVIK_IS_ELEMENT_MONITOR (parent), nullptr);
    return RANVIK_MONITOR (ranvik_pad_monitor_new (GST_PAD_CAST (target), runner,
        parent ? RANVIK_ELEMENT_MONITOR (parent) : nullptr));
  }
  if (GST_IS_ELEMENT (target))
    _ranvik_runner_note_element_created ();
  if (GST_IS_PIPELINE (target))
    return RANVIK_MONITOR (ranvik_pipeline_monitor_new (GST_PIPELINE_CAST (target), runner, parent));
  if (GST_IS_BIN (target))
    return RANVIK_MONITOR (ranvik_bin_monitor_new (GST_BIN_CAST (target), runner, parent));
  if (GST_IS_ELEMENT (target))
    return RANVIK_MONITOR (ranvik_element_monitor_new (GST_ELEMENT_CAST (target), runner, parent));

  /* Only pads and elements are ever watched. */
  g_return_val_if_reached (nullptr);
}
