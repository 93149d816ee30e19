/* ranvik-extra-checks: stand-in until the extra checks exist.
 * No check is configured or registered. */
#include "ranvik-private.h"

gboolean
ranvik_extra_checks_init (void)
{
  return TRUE;
}
