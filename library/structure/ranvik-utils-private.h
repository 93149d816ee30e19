/* ranvik: internal forms of the structure-file and variable helpers (not
 * installed).
 *
 * The public functions stop the process on bad input. These forms hand the
 * error back as text instead, so that tests and fuzz targets can look at it;
 * the public functions are thin wrappers that turn the text into the stop.
 */
#pragma once

#include "ranvik-utils.h"

G_BEGIN_DECLS

/* Reads @file (and its includes). Never stops the process: every syntax
 * error is gathered into *@error (transfer full; %NULL when there is none).
 * Returns: (transfer full): the structures read, even when *@error is set. */
GList *_ranvik_utils_structs_read (GFile *file,
    RanvikGetIncludePathsFunc get_include_paths_func, gchar **error);

/* Substitutes the `$(name)` references of @in_string.
 * Returns: (transfer full) (nullable): the new string; %NULL with *@error
 * unset when a variable is missing under NO_FAILURE; %NULL with *@error set
 * (transfer full) on a fatal problem. */
gchar *_ranvik_utils_replace_variables (GstStructure *local_vars,
    const gchar *in_string, RanvikStructureResolveVariablesFlags flags,
    gchar **error);

/* Resolves @structure in place. Returns %FALSE with *@error set (transfer
 * full) on a fatal problem; the structure may then be partly resolved. */
gboolean _ranvik_utils_resolve_variables (GstStructure *structure,
    GstStructure *local_variables, RanvikStructureResolveVariablesFlags flags,
    gchar **error);

/* The folder of the standard scenarios in the source tree when this library
 * is the one of the build tree, so that an uninstalled ranvik-1.0 finds them
 * by name; %NULL for an installed library (which finds its installed copy).
 * Returns: (transfer none) (nullable). */
const gchar *_ranvik_uninstalled_scenarios_dir (void);

/* Returns: (transfer full): a copy of the global variable table. */
GstStructure *_ranvik_utils_get_globals (void);

/* Returns: (transfer full): a copy of @structure without the fields the
 * structure-file reader adds to say where it was written, for messages that
 * show a structure as the user wrote it. */
GstStructure *_ranvik_structure_copy_without_location (const GstStructure *structure);

/* How deep values ({...}, <...>, [...]) may nest in a structure text that
 * the library parses: GStreamer's parser recurses once per level, so a
 * deep enough text exhausts the stack. */
#define RANVIK_MAX_NESTING_DEPTH 64

/* Returns: the deepest nesting of {...}, <...> and [...] in @text. */
gint _ranvik_structure_text_nesting_depth (const gchar *text);

/* The largest text file the library reads (structure files, media
 * descriptors, media-info files): far above any real one, far below what
 * would exhaust memory. */
#define RANVIK_MAX_FILE_SIZE (64 * 1024 * 1024)

/* Reads @path whole when it is a regular file of at most
 * RANVIK_MAX_FILE_SIZE bytes: a FIFO would block for ever and a device
 * would be read until memory runs out. Opening never blocks. On failure
 * returns %FALSE with @error (G_FILE_ERROR) saying "Not a regular file",
 * "Is a directory", "File too large (more than 64 MiB)" or the system's
 * reason. @contents (transfer full) ends with a zero byte not counted in
 * @length. */
gboolean _ranvik_read_regular_file (const gchar *path, gchar **contents, gsize *length,
    GError **error);

/* Frees the global variable table; the next use builds a fresh one. Called
 * at library shutdown. */
void _ranvik_utils_deinit (void);

G_END_DECLS
