/* The pad monitor's internals: locking, pad walking and the check hooks the
 * wrappers call (not installed).
 *
 * Threads. The chain and sink event wrappers and the source pad probe run in
 * the pad's streaming thread (the chain and sink event wrappers also run the
 * checks of the source pad linked to them, which then has no probe); the
 * query wrapper in any thread that queries;
 * the source event wrapper in the thread sending the event upstream (often
 * the application thread for seeks); the activation wrapper in the thread
 * changing the element's state.
 *
 * Locking. The per-pad state of RanvikPadMonitor is guarded by the monitor's
 * `mutex`. A wrapper that looks at it takes the parent (element) monitor's
 * mutex first, then its own (PadMonitorLocker). While holding both it may
 * take the mutex of another pad monitor of the same element, or of the
 * peer's monitor, but never two such inner locks at once. No monitor lock
 * is held while the pad's own function runs, while overrides are called,
 * while a message is posted or a signal emitted. The query and source event
 * wrappers take only the pad monitor's own mutex, and so do the buffer
 * checks of pads whose element is neither a decoder nor an encoder: they
 * touch no other pad's monitor. A wrapper checking for its linked source
 * pad releases that pad's locks before it takes its own.
 */
#pragma once

#include <gst/gst.h>

#include <atomic>

#include "ranvik-element-monitor.h"
#include "ranvik-pad-monitor.h"
#include "ranvik-ptr-private.h"

G_BEGIN_DECLS

/* Clears the per-stream state; on flush-stop and as part of reset.
 * Caller holds the monitor's mutex. */
void ranvik_pad_monitor_flush (RanvikPadMonitor *monitor);
/* Back to the state of a fresh monitor; at creation and on deactivation.
 * Caller holds the monitor's mutex. */
void ranvik_pad_monitor_reset (RanvikPadMonitor *monitor);

/* The installed wrappers; each finds its monitor through the pad's
 * "ranvik-monitor" data. */
GstFlowReturn ranvik_pad_monitor_chain_func (GstPad *pad, GstObject *parent, GstBuffer *buffer);
gboolean ranvik_pad_monitor_sink_event_func (GstPad *pad, GstObject *parent, GstEvent *event);
GstFlowReturn ranvik_pad_monitor_sink_event_full_func (GstPad *pad, GstObject *parent,
    GstEvent *event);
gboolean ranvik_pad_monitor_src_event_func (GstPad *pad, GstObject *parent, GstEvent *event);
gboolean ranvik_pad_monitor_query_func (GstPad *pad, GstObject *parent, GstQuery *query);
gboolean ranvik_pad_monitor_activatemode_func (GstPad *pad, GstObject *parent, GstPadMode mode,
    gboolean active);
GstFlowReturn ranvik_pad_monitor_get_range_func (GstPad *pad, GstObject *parent, guint64 offset,
    guint length, GstBuffer **buffer);
GstPadProbeReturn ranvik_pad_monitor_pad_probe (GstPad *pad, GstPadProbeInfo *info,
    gpointer udata);

/* The real pad downstream of @peer (the peer of a source pad): through a
 * sink ghost pad to its target, through another sink proxy pad to its
 * internal pad, through a source proxy pad to its peer.
 * Returns: (transfer full) (nullable). */
GstPad *ranvik_pad_monitor_get_actual_downstream_pad (GstPad *peer);
/* The real pad upstream of @peer (the peer of a sink pad): through a source
 * ghost pad to its target, through the internal pad of a sink ghost pad to
 * that ghost pad's peer. Returns: (transfer full) (nullable). */
GstPad *ranvik_pad_monitor_get_actual_upstream_pad (GstPad *peer);

/* The element monitor owning @monitor, or NULL (transfer none). */
static inline RanvikElementMonitor *
ranvik_pad_monitor_get_parent_monitor (RanvikPadMonitor *monitor)
{
  return reinterpret_cast<RanvikElementMonitor *> (monitor->parent.parent);
}

/* --- Check hooks -------------------------------------------------------
 *
 * The wrappers call these at fixed points; they only report and update the
 * per-pad state, never change or hold on to the data unless they take a
 * reference. They are defined in ranvik-pad-monitor-checks.cpp.
 */

/* Each buffer entering a sink pad, before the element sees it.
 * Parent and own locks held. */
void ranvik_pad_monitor_check_chain_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer);
/* The flow return of the pad's own chain function. No lock held. */
void ranvik_pad_monitor_check_chain_flow_return (RanvikPadMonitor *monitor, GstFlowReturn ret);
/* Each buffer leaving a source pad (@pulled: answer to a pull, not pushed).
 * Parent and own locks held. */
void ranvik_pad_monitor_check_probe_buffer (RanvikPadMonitor *monitor, GstBuffer *buffer,
    gboolean pulled);
/* A serialized event (tags excepted) entering a sink pad, before it is
 * handled: record it as expected on the other pads. Parent and own locks
 * held. */
void ranvik_pad_monitor_store_serialized_event (RanvikPadMonitor *monitor, GstEvent *event);
/* The first timed buffer entering a sink pad after serialized events
 * (see deadlines_await_input): sets their deadline on the other pads.
 * Parent and own locks held. */
void ranvik_pad_monitor_settle_deadlines (RanvikPadMonitor *monitor, GstBuffer *buffer);
/* A serialized event leaving a source pad. Parent and own locks held. */
void ranvik_pad_monitor_check_pushed_serialized_event (RanvikPadMonitor *monitor,
    GstEvent *event);
/* Checks common to downstream events and upstream events on source pads.
 * At least the own lock held. */
void ranvik_pad_monitor_common_event_check (RanvikPadMonitor *monitor, GstEvent *event);
/* Whether @event is the sticky event of its type that the pad already
 * carried, sent again by GStreamer; otherwise remembers it. Own lock held. */
bool ranvik_pad_monitor_sticky_event_resent (RanvikPadMonitor *monitor, GstEvent *event);
/* A downstream event before it is handled (@parent is NULL on the probe).
 * Parent and own locks held. */
void ranvik_pad_monitor_check_event_before (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event);
/* The same event after the handler returned @ret (GST_FLOW_OK on the probe,
 * which has no handler). Parent and own locks held. */
void ranvik_pad_monitor_check_event_after (RanvikPadMonitor *monitor, GstObject *parent,
    GstEvent *event, GstFlowReturn ret);
/* A successful caps query, after its result was recorded in
 * last_query_filter / last_query_res. Own lock held. */
void ranvik_pad_monitor_check_caps_query (RanvikPadMonitor *monitor, GstCaps *filter,
    GstCaps *result);

/* The checks' own per-pad state (what the hot path caches), kept in the
 * instance private: created by checks_setup before any wrapper is
 * installed, emptied by checks_reset (own lock held; also called from
 * _init, before setup) and checks_dispose (own lock held), freed by
 * checks_finalize. */
typedef struct _RanvikPadChecks RanvikPadChecks;
typedef struct {
  RanvikPadChecks *checks;
  /* Sink pads: serialized events entered since the last timed buffer, and
   * the next one sets their deadline on the other pads (so its checks take
   * the element monitor's lock too). Written under the pad monitor's lock;
   * read by the chain wrapper before it locks, in the same streaming
   * thread as the serialized events that set it. */
  std::atomic<bool> deadlines_await_input;
} RanvikPadMonitorPrivate;
RanvikPadMonitorPrivate *_ranvik_pad_monitor_get_private (RanvikPadMonitor *monitor);
void ranvik_pad_monitor_checks_setup (RanvikPadMonitor *monitor, GstPad *pad);
void ranvik_pad_monitor_checks_reset (RanvikPadMonitor *monitor);
void ranvik_pad_monitor_checks_dispose (RanvikPadMonitor *monitor);
void ranvik_pad_monitor_checks_finalize (RanvikPadMonitor *monitor);

G_END_DECLS

namespace ranvik {

/* Takes the parent monitor's mutex then the pad monitor's; releases them in
 * reverse order. unlock()/lock() bracket calls into the element. With
 * @own_only, only the pad monitor's mutex: enough for checks that touch no
 * other pad's monitor (and so never take a second monitor lock). */
class PadMonitorLocker {
public:
  explicit PadMonitorLocker (RanvikPadMonitor *monitor, bool own_only = false)
    : monitor_ (monitor), own_only_ (own_only)
  {
    lock ();
  }
  ~PadMonitorLocker () { if (locked_) unlock (); }
  PadMonitorLocker (const PadMonitorLocker &) = delete;
  PadMonitorLocker &operator= (const PadMonitorLocker &) = delete;

  void lock ()
  {
    auto *base = reinterpret_cast<RanvikMonitor *> (monitor_);
    parent_ = own_only_ ? nullptr : base->parent;
    if (parent_)
      g_mutex_lock (&parent_->mutex);
    else if (!own_only_)
      warn_no_parent ();
    g_mutex_lock (&base->mutex);
    locked_ = true;
  }

  void unlock ()
  {
    g_mutex_unlock (&reinterpret_cast<RanvikMonitor *> (monitor_)->mutex);
    if (parent_)
      g_mutex_unlock (&parent_->mutex);
    locked_ = false;
  }

private:
  void warn_no_parent ();

  RanvikPadMonitor *monitor_;
  RanvikMonitor *parent_ = nullptr;
  bool own_only_;
  bool locked_ = false;
};

/* Calls @fn (GstPad *other) for each pad that @pad's internal links give,
 * once the walk is complete: a concurrent change restarts it and discards
 * what was gathered; an iterator error stops it. */
template<typename Fn>
void
foreach_other_pad (GstPad *pad, Fn &&fn)
{
  /* Elements rarely have more than a handful of linked pads: keep them on
   * the stack. */
  constexpr guint kMaxPads = 32;
  GstPad *pads[kMaxPads];
  guint n_pads = 0;

  bool ok = foreach_item (gst_pad_iterate_internal_links (pad),
      [&] (gpointer other) {
        if (n_pads < kMaxPads)
          pads[n_pads++] = GST_PAD (gst_object_ref (other));
      },
      [&] {
        while (n_pads)
          gst_object_unref (pads[--n_pads]);
      });
  if (!ok)
    GST_CAT_WARNING_OBJECT (GST_CAT_DEFAULT, pad, "Internal links pad iteration error");

  for (guint i = 0; i < n_pads; i++) {
    fn (pads[i]);
    gst_object_unref (pads[i]);
  }
}

} // namespace ranvik
