/* The override registry. Overrides are not loadable yet: the registry is
 * empty, so nothing is ever attached. */
#include "ranvik-override-registry.h"

GList *
ranvik_override_registry_get_override_list (void)
{
  return nullptr;
}

void
ranvik_override_registry_attach_overrides (RanvikMonitor *monitor)
{
}

int
ranvik_override_registry_preload (void)
{
  return 0;
}

void
ranvik_override_registry_deinit (void)
{
}
