/* ranvik: overrides change issue severities and see a monitor's data flow */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_OVERRIDE (ranvik_override_get_type ())
#define RANVIK_OVERRIDE(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_OVERRIDE, RanvikOverride))
#define RANVIK_IS_OVERRIDE(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_OVERRIDE))
#define RANVIK_OVERRIDE_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_OVERRIDE, RanvikOverrideClass))
#define RANVIK_IS_OVERRIDE_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), RANVIK_TYPE_OVERRIDE))
#define RANVIK_OVERRIDE_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), RANVIK_TYPE_OVERRIDE, RanvikOverrideClass))

typedef struct _RanvikOverrideClass RanvikOverrideClass;
typedef struct _RanvikOverridePrivate RanvikOverridePrivate;

/* The data-flow hooks. @monitor is the monitor that calls (a pad monitor for
 * buffers, events, queries and caps; a bin monitor for added elements).
 * They run on the thread of the data flow, with no monitor lock held. */
typedef void (*RanvikOverrideBufferHandler) (RanvikOverride *override,
    RanvikMonitor *monitor, GstBuffer *buffer);
typedef void (*RanvikOverrideEventHandler) (RanvikOverride *override,
    RanvikMonitor *monitor, GstEvent *event);
typedef void (*RanvikOverrideQueryHandler) (RanvikOverride *override,
    RanvikMonitor *monitor, GstQuery *query);
typedef void (*RanvikOverrideGetCapsHandler) (RanvikOverride *override,
    RanvikMonitor *monitor, GstCaps *caps);
typedef void (*RanvikOverrideSetCapsHandler) (RanvikOverride *override,
    RanvikMonitor *monitor, GstCaps *caps);
typedef void (*RanvikOverrideElementAddedHandler) (RanvikOverride *override,
    RanvikMonitor *monitor, GstElement *child);

struct _RanvikOverride {
  GstObject object;

  RanvikOverrideBufferHandler buffer_handler;
  RanvikOverrideEventHandler event_handler;
  RanvikOverrideQueryHandler query_handler;
  RanvikOverrideBufferHandler buffer_probe_handler;
  RanvikOverrideGetCapsHandler getcaps_handler;
  RanvikOverrideSetCapsHandler setcaps_handler;
  RanvikOverrideElementAddedHandler element_added_handler;

  RanvikOverridePrivate *priv;

  gpointer _ranvik_reserved[4];
};

/**
 * RanvikOverrideClass:
 * @can_attach: whether the override may be attached to @monitor; absent
 * means it may
 * @attached: told once the override was attached to a monitor
 */
struct _RanvikOverrideClass {
  GstObjectClass parent_class;

  gboolean (*can_attach) (RanvikOverride *override, RanvikMonitor *monitor);
  void (*attached) (RanvikOverride *override);

  gpointer _ranvik_reserved[4];
};

GType ranvik_override_get_type (void);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikOverride, gst_object_unref)

RanvikOverride *ranvik_override_new (void);

void ranvik_override_change_severity (RanvikOverride *override, RanvikIssueId issue_id,
    RanvikReportLevel new_level);
RanvikReportLevel ranvik_override_get_severity (RanvikOverride *override,
    RanvikIssueId issue_id, RanvikReportLevel default_level);

/**
 * ranvik_override_set_buffer_handler:
 * @handler: (scope forever) (nullable): called with every buffer reaching
 *   the chain function of a watched pad; kept until replaced
 */
void ranvik_override_set_buffer_handler (RanvikOverride *override,
    RanvikOverrideBufferHandler handler);
/**
 * ranvik_override_set_event_handler:
 * @handler: (scope forever) (nullable): called with every event reaching a
 *   watched pad; kept until replaced
 */
void ranvik_override_set_event_handler (RanvikOverride *override,
    RanvikOverrideEventHandler handler);
/**
 * ranvik_override_set_query_handler:
 * @handler: (scope forever) (nullable): called with every query reaching a
 *   watched pad; kept until replaced
 */
void ranvik_override_set_query_handler (RanvikOverride *override,
    RanvikOverrideQueryHandler handler);
/**
 * ranvik_override_set_buffer_probe_handler:
 * @handler: (scope forever) (nullable): called with every buffer going
 *   through the probe of a watched pad; kept until replaced
 */
void ranvik_override_set_buffer_probe_handler (RanvikOverride *override,
    RanvikOverrideBufferHandler handler);
/**
 * ranvik_override_set_getcaps_handler:
 * @handler: (scope forever) (nullable): called with the result of every
 *   caps query on a watched pad; kept until replaced
 */
void ranvik_override_set_getcaps_handler (RanvikOverride *override,
    RanvikOverrideGetCapsHandler handler);
/**
 * ranvik_override_set_setcaps_handler:
 * @handler: (scope forever) (nullable): called with every caps event
 *   accepted on a watched pad; kept until replaced
 */
void ranvik_override_set_setcaps_handler (RanvikOverride *override,
    RanvikOverrideSetCapsHandler handler);
/**
 * ranvik_override_set_element_added_handler:
 * @handler: (scope forever) (nullable): called with every element added to
 *   a watched bin; kept until replaced
 */
void ranvik_override_set_element_added_handler (RanvikOverride *override,
    RanvikOverrideElementAddedHandler handler);

void ranvik_override_buffer_handler (RanvikOverride *override, RanvikMonitor *monitor,
    GstBuffer *buffer);
void ranvik_override_event_handler (RanvikOverride *override, RanvikMonitor *monitor,
    GstEvent *event);
void ranvik_override_query_handler (RanvikOverride *override, RanvikMonitor *monitor,
    GstQuery *query);
void ranvik_override_buffer_probe_handler (RanvikOverride *override, RanvikMonitor *monitor,
    GstBuffer *buffer);
void ranvik_override_getcaps_handler (RanvikOverride *override, RanvikMonitor *monitor,
    GstCaps *caps);
void ranvik_override_setcaps_handler (RanvikOverride *override, RanvikMonitor *monitor,
    GstCaps *caps);
void ranvik_override_element_added_handler (RanvikOverride *override,
    RanvikMonitor *monitor, GstElement *child);

gboolean ranvik_override_can_attach (RanvikOverride *override, RanvikMonitor *monitor);
void ranvik_override_attached (RanvikOverride *override);

G_END_DECLS
