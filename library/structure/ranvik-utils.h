/* ranvik: structure files, expressions, variables and shared value helpers */
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>
#include "ranvik-types.h"

G_BEGIN_DECLS

/**
 * RanvikGetIncludePathsFunc:
 * @includer_file: full path of the file holding the `include` structure
 *
 * Returns: (transfer full) (nullable): a null-terminated, non-empty list of
 * directories to look for included files in, or %NULL when there is none.
 */
typedef gchar **(*RanvikGetIncludePathsFunc) (const gchar *includer_file);

/**
 * RanvikParseVariableFunc:
 * @name: the variable named in the expression
 * @value: (out): where to store its value
 * @user_data: the caller's data
 *
 * Returns: %TRUE when @name is known and @value was set.
 */
typedef gboolean (*RanvikParseVariableFunc) (const gchar *name, gdouble *value,
    gpointer user_data);

/* structure files */
GList *ranvik_utils_structs_parse_from_filename (const gchar *structured_file,
    RanvikGetIncludePathsFunc get_include_paths_func, gchar **file_path);
GList *ranvik_structs_parse_from_gfile (GFile *structured_file,
    RanvikGetIncludePathsFunc get_include_paths_func);
gboolean ranvik_structure_file_field_is_metadata (const gchar *fieldname);
gchar **ranvik_scenario_get_include_paths (const gchar *relative_scenario);
gchar **ranvik_test_include_paths (const gchar *includer_file);
gboolean ranvik_has_colored_output (void);

/* expressions */
gdouble ranvik_utils_parse_expression (const gchar *expr,
    RanvikParseVariableFunc variable_func, gpointer user_data, gchar **error);

/* variables */
void ranvik_set_globals (GstStructure *structure);
gchar *ranvik_replace_variables_in_string (gpointer source, GstStructure *local_vars,
    const gchar *in_string, RanvikStructureResolveVariablesFlags flags);
void ranvik_structure_resolve_variables (gpointer source, GstStructure *structure,
    GstStructure *local_variables, RanvikStructureResolveVariablesFlags flags);
void ranvik_structure_set_variables_from_struct_file (GstStructure *vars,
    const gchar *struct_file);
void ranvik_set_test_file_globals (GstStructure *meta, const gchar *testfile,
    gboolean use_fakesinks);

/* value helpers */
gboolean ranvik_utils_get_clocktime (GstStructure *structure, const gchar *name,
    GstClockTime *retval);
gboolean ranvik_utils_enum_from_str (GType type, const gchar *str_enum,
    guint *enum_value);
guint ranvik_utils_flags_from_str (GType type, const gchar *str_flags);
gchar **ranvik_utils_get_strv (GstStructure *str, const gchar *fieldname);
RanvikActionReturn ranvik_object_set_property_full (RanvikReporter *reporter,
    GObject *object, const gchar *property, const GValue *value,
    RanvikObjectSetPropertyFlags flags);
RanvikActionReturn ranvik_object_set_property (RanvikReporter *reporter,
    GObject *object, const gchar *property, const GValue *value, gboolean optional);
gboolean ranvik_element_has_klass (GstElement *element, const gchar *klass);
gboolean ranvik_element_matches_target (GstElement *element, GstStructure *s);
void ranvik_spin_on_fault_signals (void);

G_END_DECLS
