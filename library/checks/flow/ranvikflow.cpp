/* ranvikflow: stand-in until the flow-recording check exists.
 * No pad is recorded and no "checkpoint" action type is registered. */
#include "ranvik-private.h"

gboolean
ranvik_flow_init (void)
{
  return TRUE;
}

void
_priv_ranvik_flow_deinit (void)
{
}
