/* Internal entry points of the override registry (not installed). */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Adds the severity change described by @structure (a "change-severity" or
 * "change-issue-severity" structure from the configuration, an override
 * file or a test file). Malformed structures stop the process.
 * Returns: %FALSE when the change names an element factory that cannot be
 * made and no other selector, so that nothing was changed. */
gboolean _ranvik_override_registry_add_severity_change (const GstStructure *structure);

G_END_DECLS
