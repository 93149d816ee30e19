/* ranvik: helpers shared by the structure-file, expression, variable and
 * value-helper modules (not installed). */
#pragma once

#include <gst/gst.h>

#include <string>
#include <string_view>
#include <vector>

GST_DEBUG_CATEGORY_EXTERN (ranvik_utils_debug);

namespace ranvik::structure {

/* Test files are read before the library is initialised, so the category
 * cannot wait for ranvik_init. */
void ensure_debug_category ();

std::string printf_string (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

/* Path-like values end up inside serialized structure text, where a single
 * backslash would start an escape. */
std::string string_literal (std::string_view value);

/* Splits a ";"-separated search path into @dirs, dropping empty entries. */
void append_search_path (std::vector<std::string> &dirs, const gchar *env_name);

/* Returns: (transfer full): @dirs as a NULL-terminated string vector. */
gchar **to_strv (const std::vector<std::string> &dirs);

} // namespace ranvik::structure
