/* Small deliberately faulty elements that make the monitors fire.
 *
 * ranvikfaulty: a pass-through element (any caps) that can misbehave after
 * a given number of buffers:
 *   warning-after=N      posts an element warning before buffer N
 *   switch-caps=CAPS     pushes a caps event with CAPS before buffer
 *   switch-caps-after=N  N; a refused caps event makes it return
 *                        not-negotiated, as real elements do
 *   empty-caps-query     answers every filtered caps query on its sink pad
 *                        with empty caps (unfiltered ones give ANY, so that
 *                        it still links)
 *   buffering=P1,P2,...  posts buffering messages with these percentages,
 *                        all at once, before buffer 2
 */
#include <gst/gst.h>

#define PACKAGE "ranvik-tests"

#include <cstdlib>

// The debug category is initialised in plugin_init, and GST_CAT_DEFAULT sends every GST_* log call
// in this file, including the one behind GST_ELEMENT_WARNING, to it.
GST_DEBUG_CATEGORY_STATIC (ranvik_faulty_debug);
#define GST_CAT_DEFAULT ranvik_faulty_debug

#define RANVIK_TYPE_FAULTY (ranvik_faulty_get_type ())
G_DECLARE_FINAL_TYPE (RanvikFaulty, ranvik_faulty, RANVIK, FAULTY, GstElement)

struct _RanvikFaulty {
  GstElement parent;

  GstPad *sinkpad;
  GstPad *srcpad;

  gint warning_after;
  // This is an owned reference or NULL. It is guarded by the object lock because set_property can
  // replace it from the application thread while the streaming thread reads it in chain.
  GstCaps *switch_caps;
  gint switch_caps_after;
  gboolean empty_caps_query;
  // This is an owned copy of the property string or NULL, guarded by the object lock for the same
  // reason as switch_caps.
  gchar *buffering;

  // Buffers are counted from 0. The counter is never reset, so it keeps counting across state
  // changes.
  gint buffers; /* streaming thread only */
};

enum {
  PROP_0,
  PROP_WARNING_AFTER,
  PROP_SWITCH_CAPS,
  PROP_SWITCH_CAPS_AFTER,
  PROP_EMPTY_CAPS_QUERY,
  PROP_BUFFERING,
};

G_DEFINE_TYPE (RanvikFaulty, ranvik_faulty, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink", GST_PAD_SINK,
    GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src", GST_PAD_SRC,
    GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstFlowReturn
ranvik_faulty_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  auto *self = RANVIK_FAULTY (parent);
  // Because of the post-increment, the first buffer sees n == 0, so warning-after=0 warns before
  // the very first buffer and warning-after=3 before the fourth.
  gint n = self->buffers++;

  // The warning only posts a message on the bus; the same buffer still goes through the caps and
  // buffering steps and is then pushed.
  if (n == self->warning_after)
    GST_ELEMENT_WARNING (self, STREAM, FAILED, ("Faulty element warns as asked"),
        ("warning before buffer %d", n));

  // A matching index with switch-caps unset pushes no event.
  if (n == self->switch_caps_after && self->switch_caps) {
    // The caps are ref'd under the lock so that a concurrent set_property cannot free them, and
    // the push then runs without holding the lock.
    GST_OBJECT_LOCK (self);
    GstCaps *caps = gst_caps_ref (self->switch_caps);
    GST_OBJECT_UNLOCK (self);
    // The new event holds its own reference to the caps, so the local reference is dropped right
    // after the push.
    gboolean accepted = gst_pad_push_event (self->srcpad, gst_event_new_caps (caps));
    gst_caps_unref (caps);
    if (!accepted) {
      // chain owns the buffer, so a buffer that is not forwarded must be unref'd here.
      gst_buffer_unref (buffer);
      return GST_FLOW_NOT_NEGOTIATED;
    }
  }

  // This check uses the fixed index 2, the third buffer. With buffering="10,50,100", three
  // messages with 10, 50 and 100 are posted in that order, all before that buffer is pushed. A
  // non-numeric entry gives atoi's 0.
  if (n == 2) {
    GST_OBJECT_LOCK (self);
    // The string is split while the lock is held, so the loop works on its own copies. With the
    // property unset, levels is NULL, the loop does not run and g_strfreev ignores NULL.
    gchar **levels = self->buffering ? g_strsplit (self->buffering, ",", -1) : nullptr;
    GST_OBJECT_UNLOCK (self);
    for (gchar **level = levels; level && *level; level++)
      gst_element_post_message (GST_ELEMENT (self),
          gst_message_new_buffering (GST_OBJECT (self), atoi (*level)));
    g_strfreev (levels);
  }

  return gst_pad_push (self->srcpad, buffer);
}

static gboolean
ranvik_faulty_sink_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  auto *self = RANVIK_FAULTY (parent);

  // When the flag is off, caps queries take the default path, which with proxy caps is answered by
  // the peer of the source pad.
  if (GST_QUERY_TYPE (query) == GST_QUERY_CAPS && self->empty_caps_query) {
    GstCaps *filter = nullptr;
    gst_query_parse_caps (query, &filter);
    // A caps query carries a filter when a peer asks what fits its own caps, so an empty answer
    // fails negotiation. The unfiltered queries of linking still get ANY.
    GstCaps *result = filter ? gst_caps_new_empty () : gst_caps_new_any ();
    gst_query_set_caps_result (query, result);
    gst_caps_unref (result);
    return TRUE;
  }
  return gst_pad_query_default (pad, parent, query);
}

static void
ranvik_faulty_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  auto *self = RANVIK_FAULTY (object);

  switch (prop_id) {
    // The int and boolean fields are written without the lock and read only as plain values. Only
    // the pointer fields, which chain reads under the lock, take it here.
    case PROP_WARNING_AFTER:
      self->warning_after = g_value_get_int (value);
      break;
    case PROP_SWITCH_CAPS:
      GST_OBJECT_LOCK (self);
      // gst_caps_replace refs the new caps and unrefs the old, and a NULL value clears
      // switch-caps.
      gst_caps_replace (&self->switch_caps, (GstCaps *) gst_value_get_caps (value));
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_SWITCH_CAPS_AFTER:
      self->switch_caps_after = g_value_get_int (value);
      break;
    case PROP_EMPTY_CAPS_QUERY:
      self->empty_caps_query = g_value_get_boolean (value);
      break;
    case PROP_BUFFERING:
      GST_OBJECT_LOCK (self);
      g_free (self->buffering);
      self->buffering = g_value_dup_string (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_faulty_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  auto *self = RANVIK_FAULTY (object);

  switch (prop_id) {
    case PROP_WARNING_AFTER:
      g_value_set_int (value, self->warning_after);
      break;
    case PROP_SWITCH_CAPS:
      GST_OBJECT_LOCK (self);
      // gst_value_set_caps stores its own reference, so the field keeps its reference.
      gst_value_set_caps (value, self->switch_caps);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_SWITCH_CAPS_AFTER:
      g_value_set_int (value, self->switch_caps_after);
      break;
    case PROP_EMPTY_CAPS_QUERY:
      g_value_set_boolean (value, self->empty_caps_query);
      break;
    case PROP_BUFFERING:
      GST_OBJECT_LOCK (self);
      g_value_set_string (value, self->buffering);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
ranvik_faulty_finalize (GObject *object)
{
  auto *self = RANVIK_FAULTY (object);
  // This drops the element's reference to the caps and leaves the field NULL.
  gst_caps_replace (&self->switch_caps, nullptr);
  g_free (self->buffering);
  G_OBJECT_CLASS (ranvik_faulty_parent_class)->finalize (object);
}

static void
ranvik_faulty_class_init (RanvikFaultyClass *klass)
{
  auto *gobject_class = G_OBJECT_CLASS (klass);
  auto *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = ranvik_faulty_set_property;
  gobject_class->get_property = ranvik_faulty_get_property;
  gobject_class->finalize = ranvik_faulty_finalize;

  // STATIC_STRINGS is allowed because the names and blurbs below are string literals that live as
  // long as the class.
  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The default of -1 here must match the value ranvik_faulty_init stores.
  g_object_class_install_property (gobject_class, PROP_WARNING_AFTER,
      g_param_spec_int ("warning-after", "Warning after",
          "Post a warning before this buffer (-1: never)", -1, G_MAXINT, -1, flags));
  g_object_class_install_property (gobject_class, PROP_SWITCH_CAPS,
      g_param_spec_boxed ("switch-caps", "Switch caps", "Caps pushed at switch-caps-after",
          GST_TYPE_CAPS, flags));
  g_object_class_install_property (gobject_class, PROP_SWITCH_CAPS_AFTER,
      g_param_spec_int ("switch-caps-after", "Switch caps after",
          "Push switch-caps before this buffer (-1: never)", -1, G_MAXINT, -1, flags));
  g_object_class_install_property (gobject_class, PROP_EMPTY_CAPS_QUERY,
      g_param_spec_boolean ("empty-caps-query", "Empty caps query",
          "Answer filtered caps queries with empty caps", FALSE, flags));
  g_object_class_install_property (gobject_class, PROP_BUFFERING,
      g_param_spec_string ("buffering", "Buffering",
          "Comma-separated buffering percentages posted before buffer 2", nullptr, flags));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Ranvik faulty element", "Filter",
      "Passes data through and misbehaves on request", "ranvik");
}

static void
ranvik_faulty_init (RanvikFaulty *self)
{
  // The instance memory starts zeroed, and 0 would mean "before the first buffer", so both
  // triggers are set to -1 here.
  self->warning_after = -1;
  self->switch_caps_after = -1;

  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (self->sinkpad, ranvik_faulty_chain);
  gst_pad_set_query_function (self->sinkpad, ranvik_faulty_sink_query);
  // With proxy caps and allocation on both pads, those queries pass through to the other side.
  GST_PAD_SET_PROXY_CAPS (self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION (self->sinkpad);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  GST_PAD_SET_PROXY_CAPS (self->srcpad);
  GST_PAD_SET_PROXY_ALLOCATION (self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
}

static gboolean
plugin_init (GstPlugin *plugin)
{
  // The category is initialised before the element is registered, so it exists before any instance
  // can log.
  GST_DEBUG_CATEGORY_INIT (ranvik_faulty_debug, "ranvikfaulty", 0, "Ranvik faulty element");
  return gst_element_register (plugin, "ranvikfaulty", GST_RANK_NONE, RANVIK_TYPE_FAULTY);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, ranviktestelements,
    "Faulty elements for the ranvik test suite", plugin_init, "1.0", "LGPL",
    "ranvik", "ranvik")
