/* ranvik: the registry that attaches overrides to monitors */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-monitor.h"

G_BEGIN_DECLS

/* Returns: (transfer full) (element-type RanvikOverride): every registered override. */
GList *ranvik_override_registry_get_override_list (void);
void ranvik_override_registry_attach_overrides (RanvikMonitor *monitor);
int ranvik_override_registry_preload (void);
void ranvik_override_registry_deinit (void);

G_END_DECLS
