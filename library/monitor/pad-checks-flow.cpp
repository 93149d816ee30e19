/* ranvik: the pad monitor's flow-return checks. */
#include "pad-checks-private.h"

using ranvik::GRef;
using ranvik::Locker;

#define GST_CAT_DEFAULT ranvik_pad_checks_debug

/* Flow returns                                                            */

static GstFlowReturn
_combine_flows (GstFlowReturn combined, GstFlowReturn ret)
{
  if (ret == combined)
    return combined;
  /* A fatal error already combined stays. */
  if (combined < GST_FLOW_EOS)
    return combined;
  if (ret < GST_FLOW_EOS)
    return ret;
  if (combined == GST_FLOW_FLUSHING || ret == GST_FLOW_FLUSHING)
    return GST_FLOW_FLUSHING;
  if (combined == GST_FLOW_OK || ret == GST_FLOW_OK)
    return GST_FLOW_OK;
  return ret;
}

/* Sink pad of a demuxer: its chain return @ret must be what its source
 * pads' returns combine to. Parent and own locks held. */
static void
_check_aggregated_return (RanvikPadMonitor *monitor, GstFlowReturn ret)
{
  GstPad *pad = _pad (monitor);
  GstFlowReturn combined = GST_FLOW_NOT_LINKED;
  bool linked = false;

  _foreach_other_pad (monitor, [&] (GstPad *other) {
    GstPad *peer = gst_pad_get_peer (other);
    if (!peer)
      return;
    linked = true;
    combined = _combine_flows (combined, gst_pad_get_last_flow_return (peer));
    gst_object_unref (peer);
  });

  if (!linked)
    return;

  auto running = [&] () {
    GstObject *parent = GST_OBJECT_PARENT (pad);
    if (!parent || !GST_IS_ELEMENT (parent))
      return false;
    GstState state, pending;
    gst_element_get_state (GST_ELEMENT_CAST (parent), &state, &pending, 0);
    return state > GST_STATE_READY && pending > GST_STATE_READY;
  };

  if (combined == GST_FLOW_FLUSHING) {
    if (!running ())
      return;
  } else if (combined == GST_FLOW_OK || combined == GST_FLOW_EOS) {
    if (ret == GST_FLOW_FLUSHING) {
      if (GST_PAD_IS_FLUSHING (pad) || !running ())
        return;
    } else if (ret == GST_FLOW_EOS) {
      /* The pad or the whole demuxer is at its end. */
      return;
    }
  }

  if (ret != combined)
    REPORT (monitor, issues::kWrongFlowReturn,
        "Wrong combined flow return %s(%d). Expected: %s(%d)", gst_flow_get_name (ret), ret,
        gst_flow_get_name (combined), combined);
}

void
ranvik_pad_monitor_check_chain_flow_return (RanvikPadMonitor *monitor, GstFlowReturn ret)
{
  if (ret == GST_FLOW_ERROR) {
    if (RanvikPipelineMonitor *pipeline_monitor = _ranvik_monitor_get_pipeline_monitor (_base (monitor))) {
      /* Decided under the pipeline monitor's lock, reported after it: the
       * report path must not run under a monitor lock it may need. */
      gboolean raise;
      {
        Locker locker (&RANVIK_MONITOR (pipeline_monitor)->mutex);
        raise = !pipeline_monitor->got_error;
        pipeline_monitor->got_error = TRUE;
      }
      if (raise)
        REPORT (monitor, issues::kFlowErrorWithoutMessage,
            "Pad return GST_FLOW_ERROR but no GST_MESSAGE_ERROR was received on the bus");
    }
  }

  if (ret != GST_FLOW_EOS && !(_parent (monitor) && _parent (monitor)->is_demuxer))
    return;

  ranvik::PadMonitorLocker locker (monitor);

  if (ret == GST_FLOW_EOS) {
    monitor->is_eos = TRUE;
    g_autoptr (GstPad) peer = gst_pad_get_peer (_pad (monitor));
    g_autoptr (GstPad) upstream = ranvik_pad_monitor_get_actual_upstream_pad (peer);
    RanvikPadMonitor *upstream_monitor = upstream ? _pad_monitor_of (upstream) : nullptr;
    if (upstream_monitor && upstream_monitor != monitor) {
      Locker other_locker (&_base (upstream_monitor)->mutex);
      upstream_monitor->is_eos = TRUE;
    }
  }

  if (_parent (monitor) && _parent (monitor)->is_demuxer)
    _check_aggregated_return (monitor, ret);
}

/* ---------------------------------------------------------------------- */
