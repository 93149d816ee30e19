/* ranvik: $(name) variables, globals and their substitution. */
/* ranvik: value helpers (clock times, enums, flags, properties) and the
 * helpers shared by the structure-file modules. */
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"
#include "structure-private.h"

#include "ranvik.h"
#include "ranvik-ptr-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#ifndef RANVIK_DATADIR
#define RANVIK_DATADIR "/usr/local/share"
#endif

using ranvik::GRef;

#define GST_CAT_DEFAULT ranvik_utils_debug

using namespace ranvik::structure;

/* ------------------------------------------------------------------------ */
/* Variables                                                                */
/* ------------------------------------------------------------------------ */

/* Filled during start-up and read by scenarios on the main thread; the lock
 * only keeps a late ranvik_set_globals from tearing a lookup. */
static GMutex globals_lock;
static GstStructure *globals;

static GstStructure *
ensure_globals_locked ()
{
  if (globals)
    return globals;
  const gchar *tmpdir = g_get_tmp_dir ();
  const gchar *logsdir = g_getenv ("RANVIK_LOGSDIR");
  if (!logsdir)
    logsdir = tmpdir;
  std::string tmp = string_literal (tmpdir);
  std::string logs = string_literal (logsdir);
  globals = gst_structure_new ("vars",
      "TMPDIR", G_TYPE_STRING, tmp.c_str (),
      "LOGSDIR", G_TYPE_STRING, logs.c_str (),
      "tmpdir", G_TYPE_STRING, tmp.c_str (),
      "logsdir", G_TYPE_STRING, logs.c_str (),
      nullptr);
  return globals;
}

GstStructure *
_ranvik_utils_get_globals (void)
{
  ranvik::Locker lock (&globals_lock);
  return gst_structure_copy (ensure_globals_locked ());
}

void
_ranvik_utils_deinit (void)
{
  ranvik::Locker lock (&globals_lock);
  g_clear_pointer (&globals, gst_structure_free);
}

static void
set_global_string (const gchar *name, const std::string &value)
{
  ranvik::Locker lock (&globals_lock);
  gst_structure_set (ensure_globals_locked (), name, G_TYPE_STRING, value.c_str (), nullptr);
}

/**
 * ranvik_set_globals:
 * @structure: (nullable): fields to add to the global variables
 *
 * Copies every field of @structure into the global variables, replacing
 * those of the same name.
 */
void
ranvik_set_globals (GstStructure *structure)
{
  ensure_debug_category ();
  ranvik::Locker lock (&globals_lock);
  GstStructure *table = ensure_globals_locked ();
  if (!structure)
    return;
  /* A "set-globals" structure read from a file carries its location; that
   * is no variable. */
  gst_structure_foreach (structure, [] (GQuark field, const GValue *value, gpointer table) -> gboolean {
    if (!ranvik_structure_file_field_is_metadata (g_quark_to_string (field)))
      gst_structure_id_set_value (static_cast<GstStructure *> (table), field, value);
    return TRUE;
  }, table);
}

namespace {

GRegex *
variable_regex ()
{
  static GRegex *regex;
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    regex = g_regex_new ("\\$\\((\\w+)\\)", G_REGEX_OPTIMIZE, (GRegexMatchFlags) 0, nullptr);
    g_once_init_leave (&once, 1);
  }
  return regex;
}

std::string
value_text (const GValue *value)
{
  if (G_VALUE_HOLDS_STRING (value) && g_value_get_string (value))
    return g_value_get_string (value);
  g_autofree gchar *serialized = gst_value_serialize (value);
  if (serialized)
    return serialized;
  g_autofree gchar *contents = g_strdup_value_contents (value);
  return contents;
}

bool
lookup_variable (GstStructure *locals, const gchar *name,
    RanvikStructureResolveVariablesFlags flags, std::string &out)
{
  if (locals) {
    if (const GValue *value = gst_structure_get_value (locals, name)) {
      /* Left as a name for the expression evaluator, whose lookup function
       * knows the current value (a position, a duration...). */
      if (G_VALUE_HOLDS_DOUBLE (value))
        out = name;
      else
        out = value_text (value);
      return true;
    }
  }
  if (!(flags & RANVIK_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY)) {
    ranvik::Locker lock (&globals_lock);
    if (const GValue *value = gst_structure_get_value (ensure_globals_locked (), name)) {
      out = value_text (value);
      return true;
    }
  }
  return false;
}

std::vector<std::string>
references (const std::string &text)
{
  std::vector<std::string> res;
  g_autoptr (GMatchInfo) match = nullptr;
  g_regex_match (variable_regex (), text.c_str (), (GRegexMatchFlags) 0, &match);
  while (g_match_info_matches (match)) {
    g_autofree gchar *name = g_match_info_fetch (match, 1);
    res.emplace_back (name);
    g_match_info_next (match, nullptr);
  }
  return res;
}

/* Walks the variables that @name's value refers to. Returns true, with the
 * chain in @path, when the walk comes back to a variable on it: the
 * substitution would then never end. */
bool
find_reference_cycle (GstStructure *locals, RanvikStructureResolveVariablesFlags flags,
    const std::string &name, std::vector<std::string> &path, std::set<std::string> &done)
{
  std::string value;
  if (!lookup_variable (locals, name.c_str (), flags, value)) {
    done.insert (name);
    return false;
  }
  path.push_back (name);
  for (const std::string &ref : references (value)) {
    if (std::find (path.begin (), path.end (), ref) != path.end ()) {
      path.push_back (ref);
      return true;
    }
    if (done.count (ref))
      continue;
    if (find_reference_cycle (locals, flags, ref, path, done))
      return true;
  }
  path.pop_back ();
  done.insert (name);
  return false;
}

std::string
available_variables (GstStructure *locals, RanvikStructureResolveVariablesFlags flags)
{
  g_autofree gchar *local_text = locals ? gst_structure_to_string (locals) : g_strdup ("(null)");
  std::string global_text = ": unused";
  if (!(flags & RANVIK_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY)) {
    ranvik::Locker lock (&globals_lock);
    g_autofree gchar *text = gst_structure_to_string (ensure_globals_locked ());
    global_text = text;
  }
  return printf_string ("  Available vars:\n    - locals%s\n    - globals%s\n",
      local_text, global_text.c_str ());
}

void
replace_all (std::string &s, const std::string &from, const std::string &to)
{
  std::string res;
  size_t start = 0;
  for (size_t pos; (pos = s.find (from, start)) != std::string::npos; start = pos + from.size ()) {
    res.append (s, start, pos - start);
    res += to;
  }
  res.append (s, start, std::string::npos);
  s = std::move (res);
}

} // namespace

gchar *
_ranvik_utils_replace_variables (GstStructure *local_vars, const gchar *in_string,
    RanvikStructureResolveVariablesFlags flags, gchar **error)
{
  g_return_val_if_fail (error != nullptr, nullptr);
  *error = nullptr;
  g_return_val_if_fail (in_string != nullptr, nullptr);
  ensure_debug_category ();

  std::string string = in_string;
  {
    ranvik::Locker lock (&globals_lock);
    ensure_globals_locked ();
  }

  for (;;) {
    g_autoptr (GMatchInfo) match = nullptr;
    if (!g_regex_match (variable_regex (), string.c_str (), (GRegexMatchFlags) 0, &match))
      return g_strdup (string.c_str ());

    g_autofree gchar *name = g_match_info_fetch (match, 1);
    std::string value;
    if (!lookup_variable (local_vars, name, flags, value)) {
      if (flags & RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE)
        return nullptr;
      *error = g_strdup_printf ("Trying to use undefined variable `%s`.\n%s", name,
          available_variables (local_vars, flags).c_str ());
      return nullptr;
    }

    if (value.find ("$(") != std::string::npos) {
      std::vector<std::string> path;
      std::set<std::string> done;
      if (find_reference_cycle (local_vars, flags, name, path, done)) {
        std::string chain;
        for (const std::string &n : path)
          chain += (chain.empty () ? "" : " -> ") + n;
        *error = g_strdup_printf ("Trying to use variable `%s` whose value refers back to itself (%s).\n%s",
            name, chain.c_str (), available_variables (local_vars, flags).c_str ());
        return nullptr;
      }
    }

    replace_all (string, std::string ("$(") + name + ")", value);
    GST_INFO ("Setting variable %s to %s", name, value.c_str ());
  }
}

/**
 * ranvik_replace_variables_in_string:
 * @source: (nullable): the structure or action an error is located by
 * @local_vars: (nullable): variables looked up before the global ones
 * @in_string: the text
 * @flags: how to resolve
 *
 * Replaces every `$(name)` of @in_string with the variable's value. An
 * undefined variable stops the process unless @flags has NO_FAILURE.
 *
 * Returns: (transfer full) (nullable): the new text, or %NULL when a
 * variable is missing under NO_FAILURE.
 */
gchar *
ranvik_replace_variables_in_string (gpointer source, GstStructure *local_vars,
    const gchar *in_string, RanvikStructureResolveVariablesFlags flags)
{
  g_return_val_if_fail (in_string != nullptr, nullptr);

  g_autofree gchar *error = nullptr;
  gchar *res = _ranvik_utils_replace_variables (local_vars, in_string, flags, &error);
  if (error)
    ranvik_error_structure (source, "%s", error);
  return res;
}

namespace {

struct Resolver {
  GstStructure *locals;
  RanvikStructureResolveVariablesFlags flags;
  std::string error;

  bool resolve_structure (GstStructure *structure);

  /* `expr(...)` as a whole value (blanks around allowed) becomes a double. */
  bool evaluate_expression (GValue *value)
  {
    const gchar *str = g_value_get_string (value);
    while (*str && *str != '\n' && g_ascii_isspace (*str))
      str++;
    if (!g_str_has_prefix (str, "expr("))
      return true;
    std::string text (str + strlen ("expr("));
    while (!text.empty () && g_ascii_isspace (text.back ()))
      text.pop_back ();
    if (text.size () < 2 || text.back () != ')')
      return true;
    text.pop_back ();

    g_autofree gchar *err = nullptr;
    double result = ranvik_utils_parse_expression (text.c_str (), nullptr, nullptr, &err);
    if (err) {
      error = printf_string ("Could not parse expression %s: %s", text.c_str (), err);
      return false;
    }
    g_value_unset (value);
    g_value_init (value, G_TYPE_DOUBLE);
    g_value_set_double (value, result);
    return true;
  }

  bool resolve_value (GValue *value)
  {
    if (GST_VALUE_HOLDS_LIST (value)) {
      /* In place: an element may change type (expr() gives a double), which
       * the list's append functions would refuse. */
      for (guint i = 0; i < gst_value_list_get_size (value); i++) {
        if (!resolve_value (const_cast<GValue *> (gst_value_list_get_value (value, i))))
          return false;
      }
      return true;
    }
    if (GST_VALUE_HOLDS_STRUCTURE (value)) {
      const GstStructure *nested = gst_value_get_structure (value);
      if (!nested)
        return true;
      GstStructure *copy = gst_structure_copy (nested);
      bool ok = resolve_structure (copy);
      gst_value_set_structure (value, copy);
      gst_structure_free (copy);
      return ok;
    }
    if (!G_VALUE_HOLDS_STRING (value) || !g_value_get_string (value))
      return true;

    if (strstr (g_value_get_string (value), "$(")) {
      g_autofree gchar *err = nullptr;
      gchar *replaced = _ranvik_utils_replace_variables (locals, g_value_get_string (value), flags, &err);
      if (err) {
        error = err;
        return false;
      }
      if (replaced)
        g_value_take_string (value, replaced);
    }
    if (flags & RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION)
      return true;
    return evaluate_expression (value);
  }
};

bool
Resolver::resolve_structure (GstStructure *structure)
{
  return gst_structure_map_in_place (structure, [] (GQuark field, GValue *value, gpointer data) -> gboolean {
    if (ranvik_structure_file_field_is_metadata (g_quark_to_string (field)))
      return TRUE;
    return static_cast<Resolver *> (data)->resolve_value (value);
  }, this);
}

} // namespace

gboolean
_ranvik_utils_resolve_variables (GstStructure *structure, GstStructure *local_variables,
    RanvikStructureResolveVariablesFlags flags, gchar **error)
{
  g_return_val_if_fail (error != nullptr, FALSE);
  *error = nullptr;
  g_return_val_if_fail (structure != nullptr, FALSE);
  ensure_debug_category ();

  Resolver resolver { local_variables, flags, {} };
  if (resolver.resolve_structure (structure))
    return TRUE;
  *error = g_strdup (resolver.error.c_str ());
  return FALSE;
}

/**
 * ranvik_structure_resolve_variables:
 * @source: (nullable): the structure or action an error is located by
 * (@structure itself when %NULL)
 * @structure: the structure to resolve in place
 * @local_variables: (nullable): variables looked up before the global ones
 * @flags: how to resolve
 *
 * Substitutes variables in every field of @structure (lists and nested
 * structures included) and evaluates `expr(...)` values.
 */
void
ranvik_structure_resolve_variables (gpointer source, GstStructure *structure,
    GstStructure *local_variables, RanvikStructureResolveVariablesFlags flags)
{
  g_return_if_fail (structure != nullptr);

  g_autofree gchar *error = nullptr;
  if (!_ranvik_utils_resolve_variables (structure, local_variables, flags, &error))
    ranvik_error_structure (source ? source : structure, "%s", error);
}

/**
 * ranvik_structure_set_variables_from_struct_file:
 * @vars: (nullable): the variables of a configuration file, or %NULL for a
 * test file (whose variables are global)
 * @struct_file: (nullable): path of the file
 *
 * Adds the variables derived from the file's path.
 */
void
ranvik_structure_set_variables_from_struct_file (GstStructure *vars,
    const gchar *struct_file)
{
  if (!struct_file)
    return;
  ensure_debug_category ();

  g_autofree gchar *dir = g_path_get_dirname (struct_file);
  g_autofree gchar *base = g_path_get_basename (struct_file);
  std::string name = base;
  size_t dot = name.rfind ('.');
  if (dot != std::string::npos && dot != 0)
    name.resize (dot);
  std::string name_dir = name;
  std::replace (name_dir.begin (), name_dir.end (), '.', '/');

  std::string logsdir;
  {
    ranvik::Locker lock (&globals_lock);
    logsdir = gst_structure_get_string (ensure_globals_locked (), "logsdir");
  }

  g_autofree gchar *expectations = g_build_path ("/", dir, name.c_str (),
      "flow-expectations", nullptr);
  g_autofree gchar *actual = g_build_path ("/", logsdir.c_str (), name_dir.c_str (), nullptr);
  g_autofree gchar *flow = g_strdup_printf (
      "ranvikflow, expectations-dir=\"%s\", actual-results-dir=\"%s\"",
      expectations, actual);

  const bool config = vars != nullptr;
  const std::pair<const gchar *, std::string> values[] = {
    { "gst_api_version", "1.0" },
    { config ? "CONFIG_DIR" : "test_dir", dir },
    { config ? "CONFIG_NAME" : "test_name", name },
    { config ? "CONFIG_NAME_DIR" : "test_name_dir", name_dir },
    { config ? "CONFIG_PATH" : "test_path", struct_file },
    { "ranvikflow", flow },
  };
  for (const auto &[field, value] : values) {
    std::string literal = string_literal (value);
    if (vars)
      gst_structure_set (vars, field, G_TYPE_STRING, literal.c_str (), nullptr);
    else
      set_global_string (field, literal);
  }
}

/**
 * ranvik_set_test_file_globals:
 * @meta: the test file's meta structure
 * @testfile: (nullable): unused
 * @use_fakesinks: whether the test runs with fake sinks
 *
 * Sets the `videosink` and `audiosink` global variables.
 */
void
ranvik_set_test_file_globals (GstStructure *meta, const gchar *testfile,
    gboolean use_fakesinks)
{
  const gchar *videosink = "autovideosink";
  const gchar *audiosink = "autoaudiosink";
  if (use_fakesinks) {
    gboolean sync = FALSE;
    if (meta && gst_structure_get_boolean (meta, "need-clock-sync", &sync) && sync) {
      videosink = "fakevideosink qos=true max-lateness=20000000";
      audiosink = "fakesink sync=true";
    } else {
      videosink = "fakevideosink sync=false";
      audiosink = "fakesink";
    }
  }
  set_global_string ("videosink", videosink);
  set_global_string ("audiosink", audiosink);
}

