/* ranvik: the checks a pad monitor runs on buffers, events, queries and
 * flow returns.
 *
 * The wrappers of ranvik-pad-monitor.cpp call these hooks at fixed points,
 * with the locks documented in ranvik-pad-monitor-private.h. They report
 * and keep the per-pad state; the data passes unchanged whatever they do.
 *
 * Most of this runs for every buffer in a streaming thread. On the path
 * where nothing is wrong it allocates nothing, formats nothing and takes
 * no lock besides the ones the wrapper holds and, for decoders, the locks
 * of the element's other pad monitors. Texts are only built when a report
 * is raised. The other pads of a pad are kept between buffers (see
 * _foreach_other_monitor) instead of being walked every time.
 */
#include "pad-checks-private.h"

#include <utility>

GST_DEBUG_CATEGORY (ranvik_pad_checks_debug);
#define GST_CAT_DEFAULT ranvik_pad_checks_debug

void
ranvik_pad_monitor_checks_setup (RanvikPadMonitor *monitor, GstPad *pad)
{
  static gsize debug_init = 0;
  if (g_once_init_enter (&debug_init)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_pad_checks_debug, "ranvikpadmonitor", 0,
        "Ranvik pad monitor");
    g_once_init_leave (&debug_init, 1);
  }

  auto *priv = _ranvik_pad_monitor_get_private (monitor);
  if (!priv->checks)
    priv->checks = new RanvikPadChecks ();
  priv->checks->pad = pad;

  if (GstObject *parent = GST_OBJECT_PARENT (pad); parent && GST_IS_ELEMENT (parent)) {
    const gchar *klass = gst_element_class_get_metadata (GST_ELEMENT_GET_CLASS (parent),
        GST_ELEMENT_METADATA_KLASS);
    priv->checks->in_muxer = klass && strstr (klass, "Muxer");
  }
}

void
ranvik_pad_monitor_checks_reset (RanvikPadMonitor *monitor)
{
  if (RanvikPadChecks *checks = _checks (monitor)) {
    _drop_other_pads (checks);
    gst_event_replace (&checks->stream_start, nullptr);
    for (GstEvent *&seen : checks->sticky_seen)
      gst_event_replace (&seen, nullptr);
    for (GstEvent *&folded : checks->folded)
      gst_event_replace (&folded, nullptr);
    checks->carried_data = false;
    checks->flushed_since_caps = false;
    checks->eos_seqnum_expected = false;
    checks->forwarded_eos_seqnum = 0;
    checks->untimestamped = false;
  }
  _ranvik_pad_monitor_get_private (monitor)->deadlines_await_input.store (false,
      std::memory_order_relaxed);
}

void
ranvik_pad_monitor_checks_dispose (RanvikPadMonitor *monitor)
{
  ranvik_pad_monitor_checks_reset (monitor);
}

void
ranvik_pad_monitor_checks_finalize (RanvikPadMonitor *monitor)
{
  auto *priv = _ranvik_pad_monitor_get_private (monitor);
  delete std::exchange (priv->checks, nullptr);
}

