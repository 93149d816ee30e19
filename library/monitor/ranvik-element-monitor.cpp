/* ranvik: the monitor of one element.
 *
 * Classifies the element for the pad checks, gives every pad (present or
 * added later, possibly from a streaming thread) its pad monitor, and applies
 * the "set-property" lines of the core configuration.
 */
#include "ranvik-element-monitor.h"

#include <cstring>

#include <gst/base/gstbasesink.h>

#include "ranvik.h"
#include "ranvik-monitor-factory.h"
#include "ranvik-monitor-private.h"
#include "ranvik-pad-monitor.h"
#include "ranvik-ptr-private.h"

using ranvik::GRef;
using ranvik::Locker;

GST_DEBUG_CATEGORY_STATIC (ranvik_element_monitor_debug);
#define GST_CAT_DEFAULT ranvik_element_monitor_debug

G_DEFINE_TYPE_WITH_CODE (RanvikElementMonitor, ranvik_element_monitor, RANVIK_TYPE_MONITOR,
    GST_DEBUG_CATEGORY_INIT (ranvik_element_monitor_debug, "ranvikelementmonitor", 0,
        "Ranvik element monitor"))

static void
_wrap_pad (RanvikElementMonitor *monitor, GstPad *pad)
{
  GST_DEBUG_OBJECT (monitor, "Wrapping pad %s:%s", GST_DEBUG_PAD_NAME (pad));

  // The runner reference is dropped when this function returns; the factory either returns the
  // pad's existing monitor with a new reference or builds a pad monitor whose parent is this
  // element monitor.
  auto runner = GRef<RanvikRunner>::adopt (ranvik_reporter_get_runner (RANVIK_REPORTER (monitor)));
  RanvikMonitor *pad_monitor = ranvik_monitor_factory_create (GST_OBJECT (pad), runner.get (),
      RANVIK_MONITOR (monitor));
  // If the factory fails, the pad is left untracked and nothing is added to the list.
  g_return_if_fail (pad_monitor != nullptr);

  Locker locker (&RANVIK_MONITOR (monitor)->mutex);
  // Prepending keeps the list newest-first; each entry owns the reference the factory returned,
  // and dispose releases it.
  monitor->pad_monitors = g_list_prepend (monitor->pad_monitors, pad_monitor);
}

/* May run on a streaming thread (demuxers, decodebin). */
static void
_pad_added (GstElement *element, GstPad *pad, RanvikElementMonitor *monitor)
{
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
  // Ignores the signal once the target is gone or if the emitter is not the watched element.
  g_return_if_fail (target.get () == (GstObject *) element);

  _wrap_pad (monitor, pad);
}

static void
_inspect_element (RanvikElementMonitor *monitor, GstElement *element)
{
  auto *klass = GST_ELEMENT_GET_CLASS (element);
  const gchar *klassname = gst_element_class_get_metadata (klass, GST_ELEMENT_METADATA_KLASS);

  if (klassname) {
    // The four flags are independent substring tests on the klass metadata, so
    // "Codec/Decoder/Video" sets only is_decoder, while a klass containing both "Decoder" and
    // "Demuxer" sets both.
    monitor->is_decoder = strstr (klassname, "Decoder") != nullptr;
    monitor->is_encoder = strstr (klassname, "Encoder") != nullptr;
    monitor->is_demuxer = strstr (klassname, "Demuxer") != nullptr;
    monitor->is_converter = strstr (klassname, "Converter") != nullptr;
  } else {
    GST_ERROR_OBJECT (element, "no klassname");
  }

  // is_sink comes from the GstBaseSink type, not from the klass string.
  monitor->is_sink = GST_IS_BASE_SINK (element);
}

/* Calls @fn (GstPad *) for each pad of @element; a concurrent change of the
 * pad list restarts the walk. */
template<typename Fn>
static void
_foreach_pad (GstElement *element, Fn &&fn)
{
  if (!ranvik::foreach_item (gst_element_iterate_pads (element),
          [&] (gpointer pad) { fn (GST_PAD (pad)); }))
    GST_WARNING_OBJECT (element, "Internal error while iterating pads");
}

static void
_apply_configured_properties (RanvikElementMonitor *monitor, GstElement *element)
{
  for (GList *l = ranvik_plugin_get_config (nullptr); l; l = l->next) {
    auto *config = static_cast<GstStructure *> (l->data);

    // g_strcmp0 treats a missing "action" as different from "set-property", so such structures are
    // skipped.
    if (g_strcmp0 (gst_structure_get_string (config, "action"), "set-property"))
      continue;

    const gchar *klass = gst_structure_get_string (config, "target-element-klass");
    // A structure with no "target-element-klass" applies to every element that has the named
    // property.
    if (klass && !ranvik_element_has_klass (element, klass))
      continue;

    const gchar *property_name = gst_structure_get_string (config, "property-name");
    if (!property_name
        || !g_object_class_find_property (G_OBJECT_GET_CLASS (element), property_name))
      continue;

    const GValue *property_value = gst_structure_get_value (config, "property-value");
    if (!property_value)
      continue;

    g_autofree gchar *serialized = gst_value_serialize (property_value);
    ranvik_printf (monitor, "Setting %s to %s", property_name, serialized);
    // Structures are applied in configuration order, so when two of them set the same property,
    // the later value is the one left on the element.
    ranvik_object_set_property (RANVIK_REPORTER (monitor), G_OBJECT (element), property_name,
        property_value, FALSE);
  }
}

static gboolean
ranvik_element_monitor_setup (RanvikMonitor *base)
{
  auto *monitor = RANVIK_ELEMENT_MONITOR (base);
  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (base));

  if (!target || !GST_IS_ELEMENT (target.get ())) {
    GST_WARNING_OBJECT (monitor, "Trying to create element monitor with other type of object");
    return FALSE;
  }
  auto *element = GST_ELEMENT (target.get ());

  // The element already has a monitor installed, so this one stops and leaves it in place.
  if (ranvik_get_monitor (G_OBJECT (element))) {
    GST_DEBUG_OBJECT (monitor, "Pad already has a ranvik-monitor associated");
    return FALSE;
  }

  // Bins skip classification, so their flags stay at the zero that GObject gives new instances.
  if (!GST_IS_BIN (element))
    _inspect_element (monitor, element);

  // The handler is connected before the existing pads are walked so that a pad added in between is
  // not missed. A pad seen by both paths gets the same monitor back from the factory, and the list
  // gains a second entry with its own reference.
  monitor->pad_added_id = g_signal_connect (element, "pad-added", G_CALLBACK (_pad_added), monitor);

  _foreach_pad (element, [monitor] (GstPad *pad) { _wrap_pad (monitor, pad); });

  // Properties are set only after every pad has a monitor.
  _apply_configured_properties (monitor, element);

  return TRUE;
}

static GstElement *
ranvik_element_monitor_get_element (RanvikMonitor *monitor)
{
  // The reference returned by ranvik_monitor_get_target passes straight to the caller.
  return GST_ELEMENT (ranvik_monitor_get_target (monitor));
}

static void
ranvik_element_monitor_set_media_descriptor (RanvikMonitor *monitor,
    RanvikMediaDescriptor *media_descriptor)
{
  auto element = GRef<GstElement>::adopt (ranvik_monitor_get_element (monitor));
  if (!element)
    return;

  // Walks the element's current pads and finds each monitor through the object data rather than
  // pad_monitors; pads without a monitor are skipped.
  _foreach_pad (element.get (), [media_descriptor] (GstPad *pad) {
    if (RanvikMonitor *pad_monitor = ranvik_get_monitor (G_OBJECT (pad)))
      ranvik_monitor_set_media_descriptor (pad_monitor, media_descriptor);
  });
}

static void
ranvik_element_monitor_dispose (GObject *object)
{
  auto *monitor = RANVIK_ELEMENT_MONITOR (object);

  auto target = GRef<GstObject>::adopt (ranvik_monitor_get_target (RANVIK_MONITOR (monitor)));
  // The handler is disconnected before the children are released so that _pad_added cannot add to
  // the list after it has been emptied.
  if (target && monitor->pad_added_id)
    g_signal_handler_disconnect (target.get (), monitor->pad_added_id);
  monitor->pad_added_id = 0;
  // The target reference is dropped before chaining up, because the base dispose clears the
  // target's monitor data and weak refs.
  target.reset ();

  _ranvik_monitor_release_children (RANVIK_MONITOR (monitor), &monitor->pad_monitors);

  G_OBJECT_CLASS (ranvik_element_monitor_parent_class)->dispose (object);
}

static void
ranvik_element_monitor_class_init (RanvikElementMonitorClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *monitor_class = RANVIK_MONITOR_CLASS (klass);

  gobject_class->dispose = ranvik_element_monitor_dispose;

  // Construction calls setup, so the pads are wrapped and properties applied inside g_object_new.
  monitor_class->setup = ranvik_element_monitor_setup;
  monitor_class->get_element = ranvik_element_monitor_get_element;
  monitor_class->set_media_descriptor = ranvik_element_monitor_set_media_descriptor;
}

static void
ranvik_element_monitor_init (RanvikElementMonitor *monitor)
{
}

/**
 * ranvik_element_monitor_new:
 * @element: the element to watch
 * @runner: the runner to report to
 * @parent: (nullable): the monitor of the bin holding @element
 *
 * Returns: (transfer full) (nullable): a new element monitor.
 */
RanvikElementMonitor *
ranvik_element_monitor_new (GstElement *element, RanvikRunner *runner, RanvikMonitor *parent)
{
  g_return_val_if_fail (GST_IS_ELEMENT (element), nullptr);
  g_return_val_if_fail (runner != nullptr, nullptr);

  auto *monitor = g_object_new (RANVIK_TYPE_ELEMENT_MONITOR, "object", element,
      RANVIK_REPORTER_RUNNER_PROPERTY, runner, "ranvik-parent", parent, nullptr);
  // Monitors derive from GstObject, so the new instance starts floating; ref_sink turns that into
  // the full reference returned to the caller.
  return RANVIK_ELEMENT_MONITOR (gst_object_ref_sink (monitor));
}
