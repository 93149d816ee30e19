/* ranvik: the registry that attaches overrides to monitors */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-monitor.h"
#include "ranvik-override.h"

G_BEGIN_DECLS

/**
 * RanvikOverrideRegistry:
 * @mutex: guards the three queues
 * @name_overrides: entries matching monitors by name (a regular expression)
 * @gtype_overrides: entries matching monitors whose element is of a type
 * @klass_overrides: entries matching monitors whose element has a
 * classification
 *
 * The process-wide list of overrides and of the monitors they apply to.
 */
typedef struct {
  GMutex mutex;

  GQueue name_overrides;
  GQueue gtype_overrides;
  GQueue klass_overrides;

  gpointer _ranvik_reserved[4];
} RanvikOverrideRegistry;

/**
 * RanvikCreateOverride:
 *
 * The entry point "ranvik_create_overrides" that override modules named
 * by `RANVIK_OVERRIDE` export. It creates overrides and registers them with
 * ranvik_override_register_by_name() and friends.
 *
 * Returns: the number of overrides registered, 0 for none, negative on error.
 */
typedef int (*RanvikCreateOverride) (void);

RanvikOverrideRegistry *ranvik_override_registry_get (void);

void ranvik_override_register_by_name (const gchar *name, RanvikOverride *override);
void ranvik_override_register_by_type (GType gtype, RanvikOverride *override);
void ranvik_override_register_by_klass (const gchar *klass, RanvikOverride *override);

void ranvik_override_registry_attach_overrides (RanvikMonitor *monitor);
int ranvik_override_registry_preload (void);

GList *ranvik_override_registry_get_override_for_names (RanvikOverrideRegistry *registry,
    const gchar *name, ...) G_GNUC_NULL_TERMINATED;
GList *ranvik_override_registry_get_override_list (RanvikOverrideRegistry *registry);

void _priv_ranvik_override_registry_deinit (void);

G_END_DECLS
