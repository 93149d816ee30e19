/* ranvik: overrides change issue severities and see a monitor's data flow */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-report.h"

G_BEGIN_DECLS

G_END_DECLS
