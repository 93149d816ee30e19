/*
 * Pulls in GStreamer and the shared types; its C-linkage block declares nothing.
 */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"

G_BEGIN_DECLS

G_END_DECLS
