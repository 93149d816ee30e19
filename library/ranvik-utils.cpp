/* ranvik: structure files, expressions, variables and shared value helpers */
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"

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

GST_DEBUG_CATEGORY_STATIC (ranvik_utils_debug);
#define GST_CAT_DEFAULT ranvik_utils_debug

namespace {

/* Test files are read before the library is initialised, so the category
 * cannot wait for ranvik_init. */
void
ensure_debug_category ()
{
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_utils_debug, "ranvikutils", 0,
        "ranvik structure files, expressions and variables");
    g_once_init_leave (&once, 1);
  }
}

std::string
printf_string (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

std::string
printf_string (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  return text;
}

/* Path-like values end up inside serialized structure text, where a single
 * backslash would start an escape. */
std::string
string_literal (std::string_view value)
{
  std::string res;
  res.reserve (value.size ());
  for (char c : value) {
    if (c == '\\')
      res += '\\';
    res += c;
  }
  return res;
}

/* Splits a ";"-separated search path. Empty entries are dropped: a stray
 * ";" would otherwise put the current directory into the search. */
void
append_search_path (std::vector<std::string> &dirs, const gchar *env_name)
{
  const gchar *value = g_getenv (env_name);
  if (!value)
    return;
  g_auto (GStrv) entries = g_strsplit (value, ";", -1);
  for (gchar **e = entries; *e; e++)
    if (**e)
      dirs.emplace_back (*e);
}

gchar **
to_strv (const std::vector<std::string> &dirs)
{
  gchar **res = g_new0 (gchar *, dirs.size () + 1);
  for (size_t i = 0; i < dirs.size (); i++)
    res[i] = g_strdup (dirs[i].c_str ());
  return res;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Structure files                                                          */
/* ------------------------------------------------------------------------ */

static const gchar *const metadata_fields[] = {
  "__filename__", "__lineno__", "__debug__",
};

/**
 * ranvik_structure_file_field_is_metadata:
 * @fieldname: (nullable): a field name
 *
 * Returns: %TRUE for the fields the structure-file reader adds to say where
 * a structure was written.
 */
gboolean
ranvik_structure_file_field_is_metadata (const gchar *fieldname)
{
  if (!fieldname)
    return FALSE;
  for (const gchar *name : metadata_fields)
    if (g_strcmp0 (fieldname, name) == 0)
      return TRUE;
  return FALSE;
}

GstStructure *
_ranvik_structure_copy_without_location (const GstStructure *structure)
{
  GstStructure *copy = gst_structure_copy (structure);
  for (const gchar *field : metadata_fields)
    gst_structure_remove_field (copy, field);
  return copy;
}

/**
 * ranvik_has_colored_output:
 *
 * Returns: %TRUE when standard output understands terminal colours.
 */
gboolean
ranvik_has_colored_output (void)
{
  return g_log_writer_supports_color (fileno (stdout));
}

/**
 * ranvik_scenario_get_include_paths:
 * @relative_scenario: (nullable): a scenario file whose directory is searched
 *
 * Returns: (transfer full): the directories scenarios are looked up in,
 * never empty.
 */
gchar **
ranvik_scenario_get_include_paths (const gchar *relative_scenario)
{
  std::vector<std::string> dirs;
  append_search_path (dirs, "RANVIK_SCENARIOS_PATH");
  if (relative_scenario) {
    g_autofree gchar *dir = g_path_get_dirname (relative_scenario);
    dirs.emplace_back (dir);
  }
  g_autofree gchar *user_dir = g_build_filename (g_get_user_data_dir (),
      "gstreamer-1.0", "ranvik", "scenarios", nullptr);
  dirs.emplace_back (user_dir);
  g_autofree gchar *data_dir = g_build_filename (RANVIK_DATADIR,
      "gstreamer-1.0", "ranvik", "scenarios", nullptr);
  dirs.emplace_back (data_dir);
  return to_strv (dirs);
}

/**
 * ranvik_test_include_paths:
 * @includer_file: (nullable): the file holding the `include`
 *
 * Returns: (transfer full) (nullable): the directories of
 * `RANVIK_TEST_CONFIG_PATH` followed by the includer's directory, or %NULL
 * when there is none.
 */
gchar **
ranvik_test_include_paths (const gchar *includer_file)
{
  std::vector<std::string> dirs;
  append_search_path (dirs, "RANVIK_TEST_CONFIG_PATH");
  if (includer_file) {
    g_autofree gchar *dir = g_path_get_dirname (includer_file);
    dirs.emplace_back (dir);
  }
  if (dirs.empty ())
    return nullptr;
  return to_strv (dirs);
}

namespace {

struct Colors {
  std::string bold, red, end;

  Colors ()
  {
    if (!ranvik_has_colored_output ())
      return;
    g_autofree gchar *b = gst_debug_construct_term_color (GST_DEBUG_BOLD);
    g_autofree gchar *r = gst_debug_construct_term_color (GST_DEBUG_FG_RED);
    bold = b;
    red = r;
    end = "\033[0m";
  }
};

struct Reader {
  RanvikGetIncludePathsFunc get_include_paths;
  Colors colors;
  /* Canonical paths of the files being read, outermost first: an include
   * of one of them would recurse without end. */
  std::vector<std::string> reading;
};

/* Where one structure was written. */
struct Source {
  GFile *file;
  const std::string &filename;
  int first;
  int last;
  const std::string &debug;
  const std::string &text;
};

std::string
file_display_name (GFile *file)
{
  g_autofree gchar *path = g_file_get_path (file);
  if (path)
    return path;
  /* Files that are not on a local file system have no path. */
  g_autofree gchar *uri = g_file_get_uri (file);
  return uri;
}

std::string
file_identity (GFile *file)
{
  g_autofree gchar *path = g_file_get_path (file);
  if (!path) {
    g_autofree gchar *uri = g_file_get_uri (file);
    return uri;
  }
  /* Resolve symbolic links so that a cycle through a link is seen too. */
  if (char *real = realpath (path, nullptr)) {
    std::string res (real);
    free (real);
    return res;
  }
  return path;
}

/* The source lines of a failing structure, then (for a structure spread
 * over several lines) the text GStreamer was given. */
void
append_source_lines (GString *err, const Source &src)
{
  g_string_append_len (err, src.debug.data (), src.debug.size ());
  if (src.debug.find ('\n') != std::string::npos)
    g_string_append_printf (err, "\n       > %s\n", src.text.c_str ());
}

void
append_structure_error (GString *err, const Reader &r, const Source &src,
    const std::string &what)
{
  g_string_append_printf (err, "\n%s%s:%d-%d:%s %s%s%s\n",
      r.colors.bold.c_str (), src.filename.c_str (), src.first, src.last,
      r.colors.end.c_str (), r.colors.red.c_str (), what.c_str (),
      r.colors.end.c_str ());
  append_source_lines (err, src);
  g_string_append_c (err, '\n');
}

void read_file (Reader &r, GFile *file, bool is_include,
    std::vector<GstStructure *> &out, GString *err);

void
handle_include (Reader &r, GstStructure *include, const Source &src,
    std::vector<GstStructure *> &out, GString *err)
{
  const gchar *location = gst_structure_get_string (include, "location");
  if (!location) {
    append_structure_error (err, r, src,
        "Missing field 'location' in `include` structure");
    return;
  }

  std::vector<std::string> dirs;
  if (r.get_include_paths) {
    g_auto (GStrv) paths = r.get_include_paths (src.filename.c_str ());
    for (gchar **p = paths; p && *p; p++)
      dirs.emplace_back (*p);
  }
  if (strlen (location) >= 9 && g_str_has_suffix (location, ".scenario")) {
    GST_DEBUG ("Trying to include a scenario, take into account scenario include dir");
    g_auto (GStrv) paths = ranvik_scenario_get_include_paths (src.filename.c_str ());
    for (gchar **p = paths; p && *p; p++)
      dirs.emplace_back (*p);
  }

  GRef<GFile> included;
  if (!dirs.empty ()) {
    for (const std::string &dir : dirs) {
      included = GRef<GFile>::adopt (
          g_file_new_build_filename (dir.c_str (), location, nullptr));
      if (g_file_query_exists (included.get (), nullptr))
        break;
    }
  } else {
    auto parent = GRef<GFile>::adopt (g_file_get_parent (src.file));
    included = GRef<GFile>::adopt (parent
        ? g_file_resolve_relative_path (parent.get (), location)
        : g_file_new_for_path (location));
  }

  std::string included_name = file_display_name (included.get ());
  std::string identity = file_identity (included.get ());
  for (const std::string &reading : r.reading) {
    if (reading == identity) {
      append_structure_error (err, r, src,
          printf_string ("Include cycle: %s is already being read",
              included_name.c_str ()));
      return;
    }
  }

  GST_INFO ("%s including %s", src.filename.c_str (), included_name.c_str ());
  GString *included_err = g_string_new (nullptr);
  read_file (r, included.get (), true, out, included_err);

  if (included_err->len > 0) {
    g_string_append_printf (err, "\n%s%s:%d-%d:%s %sError including %s%s\n",
        r.colors.bold.c_str (), src.filename.c_str (), src.first, src.last,
        r.colors.end.c_str (), r.colors.red.c_str (), location,
        r.colors.end.c_str ());
    append_source_lines (err, src);
    /* Indent the nested report under the including line. Only a trailing
     * line feed is dropped: some blocks end with the system's message. */
    gsize len = included_err->len;
    if (included_err->str[len - 1] == '\n')
      len--;
    for (gsize i = 0; i < len; i++) {
      g_string_append_c (err, included_err->str[i]);
      if (included_err->str[i] == '\n')
        g_string_append (err, "       | ");
    }
  }
  g_string_free (included_err, TRUE);
}

void
append_gutter (std::string &debug, int lineno, bool first)
{
  char gutter[32];
  g_snprintf (gutter, sizeof gutter, first ? "  %4d | " : "\n  %4d | ", lineno);
  debug += gutter;
}

bool
is_continuation_char (char c)
{
  return c == ',' || c == '{' || c == '\\' || c == '[' || c == '<';
}

/* GStreamer meets a structure name that it cannot use with a GLib critical
 * before failing; say "Invalid structure" without it. Like GStreamer, skip
 * blanks and backslash-escaped blanks; the name is then a quoted string or a
 * run of letters, digits and "_-+/:.", and must start with a letter and hold
 * nothing but those characters. */
bool
has_acceptable_name (const std::string &text)
{
  auto name_char = [] (char c) { return g_ascii_isalnum (c) || (c && strchr ("_-+/:.", c)); };
  const size_t n = text.size ();
  size_t i = 0;
  while (i < n && (g_ascii_isspace (text[i])
             || (text[i] == '\\' && i + 1 < n && g_ascii_isspace (text[i + 1]))))
    i++;
  if (i == n)
    return true;
  if (text[i] != '"')
    return !name_char (text[i]) || g_ascii_isalpha (text[i]);

  std::string name;
  for (i++; i < n && text[i] != '"'; i++) {
    if (text[i] == '\\' && i + 1 < n)
      i++;
    name += text[i];
  }
  if (i == n)
    return true; /* unterminated: GStreamer fails on its own */
  return !name.empty () && g_ascii_isalpha (name[0])
      && std::all_of (name.begin (), name.end (), name_char);
}

/* One line is one structure: GStreamer stops at a ";" and would drop what
 * follows it without a word. */
GstStructure *
parse_structure (const std::string &text)
{
  if (!has_acceptable_name (text))
    return nullptr;
  gchar *end = nullptr;
  GstStructure *structure = gst_structure_from_string (text.c_str (), &end);
  if (!structure)
    return nullptr;
  for (const gchar *c = end; c && *c; c++) {
    if (*c != ';' && !g_ascii_isspace (*c)) {
      gst_structure_free (structure);
      return nullptr;
    }
  }
  return structure;
}

void
read_file (Reader &r, GFile *file, bool is_include,
    std::vector<GstStructure *> &out, GString *err)
{
  const std::string filename = file_display_name (file);
  g_autofree gchar *contents = nullptr;
  gsize size = 0;
  g_autoptr (GError) error = nullptr;

  if (!g_file_load_contents (file, nullptr, &contents, &size, nullptr, &error)) {
    /* A top-level file of a kind that has search paths may legitimately be
     * absent (the caller decides what that means), but an `include` line
     * that names nothing readable is a mistake in the includer. */
    if (!r.get_include_paths || is_include) {
      g_string_append_printf (err, "\n%s%s:%s %sFailed to load content%s\n      | %s",
          r.colors.bold.c_str (), filename.c_str (), r.colors.end.c_str (),
          r.colors.red.c_str (), r.colors.end.c_str (), error->message);
    } else {
      GST_WARNING ("Failed to load contents: %d %s", error->code, error->message);
    }
    return;
  }
  if (size == 0)
    return;

  r.reading.push_back (file_identity (file));

  const char *p = contents;
  const char *const end = contents + size;
  int lineno = 1;

  while (p < end) {
    if (*p != '\n' && g_ascii_isspace (*p)) {
      p++;
      continue;
    }
    if (*p == '\n') {
      p++;
      lineno++;
      continue;
    }
    if (*p == '#') {
      const char *eol = static_cast<const char *> (memchr (p, '\n', end - p));
      p = eol ? eol + 1 : end;
      lineno++;
      continue;
    }

    std::string text;
    std::string debug;
    bool has_nul = false;
    int last = lineno;
    append_gutter (debug, lineno, true);

    while (p < end && *p != '\n') {
      if (*p == '#') {
        /* The reader knows no quoting: a hash sign always starts a comment,
         * and the structure goes on on the next line. */
        const char *eol = static_cast<const char *> (memchr (p, '\n', end - p));
        const char *stop = eol ? eol : end;
        for (const char *c = p; c < stop; c++)
          debug += *c ? *c : '?';
        last++;
        append_gutter (debug, last, false);
        if (!eol) {
          p = end;
          break;
        }
        p = eol + 1;
        continue;
      }
      if (is_continuation_char (*p) && p + 1 < end && (p[1] == '\n' || p[1] == '\r')) {
        debug += *p;
        if (*p != '\\')
          text += *p;
        p++;
        /* Blank lines after a continuation belong to the structure; count
         * each of them so that later line numbers stay true. */
        bool counted = false;
        while (p < end && (*p == '\r' || *p == '\n')) {
          if (*p == '\n') {
            last++;
            append_gutter (debug, last, false);
            counted = true;
          }
          p++;
        }
        if (!counted) {
          /* A lone carriage return still ends the physical line. */
          last++;
          append_gutter (debug, last, false);
        }
        continue;
      }
      if (*p == '\0') {
        /* GStreamer would stop reading at the zero and parse a cut text. */
        has_nul = true;
        debug += '?';
      } else {
        debug += *p;
      }
      text += *p;
      p++;
    }

    if (text.empty ()) {
      lineno = last;
      continue;
    }

    Source src { file, filename, lineno, last, debug, text };
    GstStructure *structure = has_nul ? nullptr : parse_structure (text);
    if (!structure) {
      if (has_nul)
        std::replace (text.begin (), text.end (), '\0', '?');
      append_structure_error (err, r, src, "Invalid structure");
    } else if (gst_structure_has_name (structure, "include")) {
      handle_include (r, structure, src, out, err);
      gst_structure_free (structure);
    } else {
      /* GStreamer refuses to store text that is not UTF-8, which would
       * leave the structure without its location. */
      g_autofree gchar *valid_filename = g_utf8_make_valid (filename.c_str (), -1);
      g_autofree gchar *valid_debug = g_utf8_make_valid (debug.c_str (), -1);
      gst_structure_set (structure,
          "__lineno__", G_TYPE_INT, lineno,
          "__filename__", G_TYPE_STRING, valid_filename,
          "__debug__", G_TYPE_STRING, valid_debug,
          nullptr);
      out.push_back (structure);
    }

    if (p >= end)
      break;
    p++;
    lineno = last + 1;
  }

  r.reading.pop_back ();
}

} // namespace

GList *
_ranvik_utils_structs_read (GFile *file,
    RanvikGetIncludePathsFunc get_include_paths_func, gchar **error)
{
  g_return_val_if_fail (G_IS_FILE (file), nullptr);
  ensure_debug_category ();

  Reader reader { get_include_paths_func, Colors (), {} };
  std::vector<GstStructure *> structures;
  GString *err = g_string_new (nullptr);
  read_file (reader, file, false, structures, err);

  GList *res = nullptr;
  for (auto it = structures.rbegin (); it != structures.rend (); ++it)
    res = g_list_prepend (res, *it);

  if (error)
    *error = err->len ? g_string_free (err, FALSE) : (g_string_free (err, TRUE), nullptr);
  else
    g_string_free (err, TRUE);
  return res;
}

/**
 * ranvik_utils_structs_parse_from_filename:
 * @structured_file: path of a structure file
 * @get_include_paths_func: (nullable): where includes are searched
 * @file_path: (out) (optional) (transfer full): the file's full path
 *
 * Reads every structure of @structured_file and of the files it includes.
 * Any syntax error stops the process with a report of all of them.
 *
 * Returns: (transfer full) (element-type GstStructure): the structures.
 */
GList *
ranvik_utils_structs_parse_from_filename (const gchar *structured_file,
    RanvikGetIncludePathsFunc get_include_paths_func, gchar **file_path)
{
  g_return_val_if_fail (structured_file != nullptr, nullptr);
  ensure_debug_category ();

  GST_DEBUG ("Trying to load %s", structured_file);
  auto file = GRef<GFile>::adopt (g_file_new_for_path (structured_file));
  if (file_path)
    *file_path = g_file_get_path (file.get ());

  g_autofree gchar *err = nullptr;
  GList *res = _ranvik_utils_structs_read (file.get (), get_include_paths_func, &err);
  if (err) {
    g_list_free_full (res, (GDestroyNotify) gst_structure_free);
    ranvik_abort ("Could not get structures from %s:\n%s\n", structured_file, err);
  }
  return res;
}

/**
 * ranvik_structs_parse_from_gfile:
 * @structured_file: a structure file
 * @get_include_paths_func: (nullable): where includes are searched
 *
 * Like ranvik_utils_structs_parse_from_filename() for a file object.
 *
 * Returns: (transfer full) (element-type GstStructure): the structures.
 */
GList *
ranvik_structs_parse_from_gfile (GFile *structured_file,
    RanvikGetIncludePathsFunc get_include_paths_func)
{
  g_return_val_if_fail (G_IS_FILE (structured_file), nullptr);

  g_autofree gchar *err = nullptr;
  GList *res = _ranvik_utils_structs_read (structured_file, get_include_paths_func, &err);
  if (err) {
    g_list_free_full (res, (GDestroyNotify) gst_structure_free);
    g_autofree gchar *uri = g_file_get_uri (structured_file);
    ranvik_abort ("Could not get structures from %s:\n%s\n", uri, err);
  }
  return res;
}

/* ------------------------------------------------------------------------ */
/* Expressions                                                              */
/* ------------------------------------------------------------------------ */

namespace {

struct ExpressionError {
  std::string message;
};

/* Recursive descent over the blank-free text; evaluates as it reads. */
class MathParser {
public:
  MathParser (std::string str, RanvikParseVariableFunc variable_func, gpointer user_data)
    : str_ (std::move (str)), len_ (static_cast<gssize> (str_.size ()) + 1),
      variable_func_ (variable_func), user_data_ (user_data)
  {
  }

  double evaluate ()
  {
    double value = expr ();
    if (pos_ < len_ - 1)
      fail ("Failed to reach end of input expression, likely malformed input");
    return value;
  }

private:
  /* Token buffers of the format hold 255 characters. */
  static constexpr size_t kMaxToken = 255;
  /* Every level costs a few stack frames; bound it so that a long run of
   * "(" or "^" cannot exhaust the stack. */
  static constexpr int kMaxDepth = 200;

  class Nesting {
  public:
    explicit Nesting (MathParser &p) : p_ (p)
    {
      if (++p_.depth_ > kMaxDepth)
        p_.fail ("Expression nested too deeply");
    }
    ~Nesting () { p_.depth_--; }
  private:
    MathParser &p_;
  };

  [[noreturn]] void fail (std::string message) { throw ExpressionError { std::move (message) }; }

  char peek ()
  {
    if (pos_ >= len_)
      fail ("Tried to read past end of string!");
    return str_.c_str ()[pos_];
  }

  char next ()
  {
    char c = peek ();
    pos_++;
    return c;
  }

  static bool truth (double v) { return std::fabs (v) >= 1e-10; }

  double expr ()
  {
    double value;
    char c = peek ();
    if (c == '+' || c == '-') {
      next ();
      value = term ();
      if (c == '-')
        value = -value;
    } else {
      value = term ();
    }
    for (;;) {
      c = peek ();
      if (c == '+') {
        next ();
        value += term ();
      } else if (c == '-') {
        next ();
        value -= term ();
      } else {
        return value;
      }
    }
  }

  double term ()
  {
    double value = power ();
    for (;;) {
      char c = peek ();
      if (c == '*') {
        next ();
        value *= power ();
      } else if (c == '/') {
        next ();
        value /= power ();
      } else {
        return value;
      }
    }
  }

  double power ()
  {
    double value = unary ();
    while (peek () == '^') {
      next ();
      bool negate = false;
      if (peek () == '-') {
        next ();
        negate = true;
      }
      Nesting nesting (*this);
      double exponent = power ();
      if (negate)
        exponent = -exponent;
      value = std::pow (value, exponent);
    }
    return value;
  }

  double unary ()
  {
    char c = peek ();
    if (c == '!')
      fail ("Expected '+' or '-' for unary expression, got '!'");
    if (c == '-') {
      next ();
      return -parenthesis ();
    }
    if (c == '+')
      next ();
    return parenthesis ();
  }

  double parenthesis ()
  {
    if (peek () != '(')
      return builtin ();
    next ();
    Nesting nesting (*this);
    double value = logical_or ();
    if (peek () != ')')
      fail ("Expected ')'!");
    next ();
    return value;
  }

  double logical_or ()
  {
    double value = logical_and ();
    while (peek () == '|') {
      next ();
      if (peek () != '|')
        fail ("Expected '|' to follow '|' in logical or operation!");
      next ();
      double rhs = logical_and ();
      value = (truth (value) || truth (rhs)) ? 1.0 : 0.0;
    }
    return value;
  }

  double logical_and ()
  {
    double value = equality ();
    while (peek () == '&') {
      next ();
      if (peek () != '&')
        fail ("Expected '&' to follow '&' in logical and operation!");
      next ();
      double rhs = equality ();
      value = (truth (value) && truth (rhs)) ? 1.0 : 0.0;
    }
    return value;
  }

  double equality ()
  {
    double value = comparison ();
    char c = peek ();
    if (c == '=') {
      next ();
      if (peek () != '=')
        fail ("Expected a '=' for boolean '==' operator!");
      next ();
      double rhs = comparison ();
      return std::fabs (value - rhs) < 1e-10 ? 1.0 : 0.0;
    }
    if (c == '!' && str_.c_str ()[pos_ + 1] == '=') {
      next ();
      next ();
      double rhs = comparison ();
      return std::fabs (value - rhs) > 1e-10 ? 1.0 : 0.0;
    }
    return value;
  }

  double comparison ()
  {
    double value = expr ();
    char c = peek ();
    if (c != '<' && c != '>')
      return value;
    next ();
    bool or_equal = false;
    if (peek () == '=') {
      next ();
      or_equal = true;
    }
    double rhs = expr ();
    bool res;
    if (c == '<')
      res = or_equal ? value <= rhs : value < rhs;
    else
      res = or_equal ? value >= rhs : value > rhs;
    return res ? 1.0 : 0.0;
  }

  static bool is_name_start (char c) { return g_ascii_isalpha (c) || c == '_' || c == '$'; }
  static bool is_name_char (char c) { return g_ascii_isalnum (c) || c == '_' || c == '$'; }

  double builtin ()
  {
    if (!is_name_start (peek ()))
      return number ();

    std::string name;
    while (is_name_char (peek ())) {
      if (name.size () >= kMaxToken)
        fail ("Name longer than 255 characters");
      name += next ();
    }

    if (peek () == '(') {
      next ();
      Nesting nesting (*this);
      bool is_min = name == "min";
      if (!is_min && name != "max")
        fail (printf_string ("Tried to call unknown built-in function: %s", name.c_str ()));
      double a = expr ();
      if (peek () == ',')
        next ();
      double b = expr ();
      if (peek () == ',')
        next ();
      if (peek () != ')')
        fail ("Expected ')' in built-in call!");
      next ();
      if (is_min)
        return b < a ? b : a;
      return a <= b ? b : a;
    }

    double value = 0;
    if (!variable_func_ || !variable_func_ (name.c_str (), &value, user_data_))
      fail (printf_string ("Could not look up value for variable %s!", name.c_str ()));
    return value;
  }

  double number ()
  {
    std::string text;
    auto take = [&] {
      if (text.size () >= kMaxToken)
        fail ("Number longer than 255 characters");
      text += next ();
    };
    auto take_digits = [&] {
      while (g_ascii_isdigit (peek ()))
        take ();
    };

    if (peek () == '+' || peek () == '-')
      take ();
    take_digits ();
    if (peek () == '.') {
      take ();
      take_digits ();
    }
    if (peek () == 'e' || peek () == 'E') {
      take ();
      if (peek () == '+' || peek () == '-')
        take ();
      take_digits ();
    }

    /* g_ascii_strtod: the decimal separator is "." whatever the locale. */
    gchar *endp = nullptr;
    double value = text.empty () ? 0 : g_ascii_strtod (text.c_str (), &endp);
    if (text.empty () || endp == text.c_str ())
      fail ("Failed to read real number");
    return value;
  }

  std::string str_;
  gssize len_;
  gssize pos_ = 0;
  int depth_ = 0;
  RanvikParseVariableFunc variable_func_;
  gpointer user_data_;
};

} // namespace

/**
 * ranvik_utils_parse_expression:
 * @expr: the expression text
 * @variable_func: (nullable) (scope call): looks up the names it uses
 * @user_data: data for @variable_func
 * @error: (out) (optional) (transfer full): the error message, %NULL on
 * success
 *
 * Evaluates an arithmetic expression. Blanks are ignored.
 *
 * Returns: the value, or -1.0 when the expression is malformed (test @error,
 * -1.0 is also an ordinary result).
 */
gdouble
ranvik_utils_parse_expression (const gchar *expr,
    RanvikParseVariableFunc variable_func, gpointer user_data, gchar **error)
{
  if (error)
    *error = nullptr;
  if (!expr) {
    if (error)
      *error = g_strdup ("Failed to read real number");
    g_return_val_if_fail (expr != nullptr, -1.0);
  }

  std::string text;
  for (const gchar *c = expr; *c; c++)
    if (*c != ' ')
      text += *c;

  try {
    return MathParser (std::move (text), variable_func, user_data).evaluate ();
  } catch (const ExpressionError &e) {
    if (error)
      *error = g_strdup (e.message.c_str ());
    return -1.0;
  }
}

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

/* ------------------------------------------------------------------------ */
/* Value helpers                                                            */
/* ------------------------------------------------------------------------ */

/**
 * ranvik_utils_get_clocktime:
 * @structure: a structure
 * @name: the field to read
 * @retval: (out): the time, %GST_CLOCK_TIME_NONE when not read
 *
 * Reads a time given as nanoseconds (integer), seconds (double) or
 * "h:mm:ss.nnnnnnnnn" text.
 *
 * Returns: %TRUE when the field holds a time.
 */
gboolean
ranvik_utils_get_clocktime (GstStructure *structure, const gchar *name,
    GstClockTime *retval)
{
  g_return_val_if_fail (structure != nullptr, FALSE);
  g_return_val_if_fail (name != nullptr, FALSE);
  g_return_val_if_fail (retval != nullptr, FALSE);
  ensure_debug_category ();

  *retval = GST_CLOCK_TIME_NONE;
  const GValue *value = gst_structure_get_value (structure, name);
  if (!value)
    return FALSE;

  if (G_VALUE_HOLDS_INT (value)) {
    *retval = static_cast<GstClockTime> (static_cast<gint64> (g_value_get_int (value)));
    return TRUE;
  }
  if (G_VALUE_HOLDS_UINT (value)) {
    *retval = g_value_get_uint (value);
    return TRUE;
  }
  if (G_VALUE_HOLDS_INT64 (value)) {
    *retval = static_cast<GstClockTime> (g_value_get_int64 (value));
    return TRUE;
  }
  if (G_VALUE_HOLDS_UINT64 (value)) {
    *retval = g_value_get_uint64 (value);
    return TRUE;
  }
  if (G_VALUE_HOLDS_STRING (value)) {
    const gchar *str = g_value_get_string (value);
    guint h, m, s, ns;
    if (!str || sscanf (str, "%u:%02u:%02u.%09u", &h, &m, &s, &ns) < 4) {
      GST_DEBUG ("Can not sscanf %s", str);
      return FALSE;
    }
    *retval = (static_cast<guint64> (h) * 3600 + static_cast<guint64> (m) * 60 + s)
        * GST_SECOND + ns;
    return TRUE;
  }

  gdouble seconds;
  if (!gst_structure_get_double (structure, name, &seconds))
    return FALSE;
  if (seconds == -1.0)
    return TRUE;
  /* Converting a negative, huge or NaN double to an unsigned integer is
   * undefined; such a value is no time. */
  if (!(seconds >= 0.0) || seconds * GST_SECOND >= static_cast<gdouble> (G_MAXUINT64 - 4)) {
    GST_DEBUG ("%s=%f is not a time", name, seconds);
    return FALSE;
  }
  *retval = GST_ROUND_UP_4 (static_cast<GstClockTime> (seconds * GST_SECOND));
  return TRUE;
}

/**
 * ranvik_utils_enum_from_str:
 * @type: an enum type
 * @str_enum: a value name, nick or number
 * @enum_value: (out): the value
 *
 * A text that names no value stops the process.
 *
 * Returns: %TRUE
 */
gboolean
ranvik_utils_enum_from_str (GType type, const gchar *str_enum, guint *enum_value)
{
  g_return_val_if_fail (G_TYPE_IS_ENUM (type), FALSE);
  g_return_val_if_fail (str_enum != nullptr, FALSE);
  g_return_val_if_fail (enum_value != nullptr, FALSE);

  GValue value = G_VALUE_INIT;
  g_value_init (&value, type);
  if (!gst_value_deserialize (&value, str_enum))
    ranvik_abort ("Invalid enum: %s", str_enum);
  *enum_value = g_value_get_enum (&value);
  g_value_unset (&value);
  return TRUE;
}

/**
 * ranvik_utils_flags_from_str:
 * @type: a flags type
 * @str_flags: flag names, nicks or a number, e.g. "a+b"
 *
 * A text that names no flags stops the process.
 *
 * Returns: the flags
 */
guint
ranvik_utils_flags_from_str (GType type, const gchar *str_flags)
{
  g_return_val_if_fail (G_TYPE_IS_FLAGS (type), 0);
  g_return_val_if_fail (str_flags != nullptr, 0);

  GValue value = G_VALUE_INIT;
  g_value_init (&value, type);
  if (!gst_value_deserialize (&value, str_flags))
    ranvik_abort ("Invalid flags: %s", str_flags);
  guint flags = g_value_get_flags (&value);
  g_value_unset (&value);
  return flags;
}

/**
 * ranvik_utils_get_strv:
 * @str: a structure
 * @fieldname: the field to read
 *
 * Reads @fieldname as a list of strings: a single string gives a one-element
 * list, a `{ a, b }` list gives its elements. Any other value stops the
 * process.
 *
 * Returns: (transfer full) (nullable): the strings, or %NULL when the field
 * is missing.
 */
gchar **
ranvik_utils_get_strv (GstStructure *str, const gchar *fieldname)
{
  g_return_val_if_fail (str != nullptr, nullptr);
  g_return_val_if_fail (fieldname != nullptr, nullptr);

  const GValue *value = gst_structure_get_value (str, fieldname);
  if (!value)
    return nullptr;

  if (G_VALUE_HOLDS_STRING (value)) {
    gchar **res = g_new0 (gchar *, 2);
    res[0] = g_value_dup_string (value);
    return res;
  }

  bool all_strings = GST_VALUE_HOLDS_LIST (value);
  guint size = all_strings ? gst_value_list_get_size (value) : 0;
  for (guint i = 0; all_strings && i < size; i++)
    all_strings = G_VALUE_HOLDS_STRING (gst_value_list_get_value (value, i));

  if (!all_strings) {
    g_autofree gchar *serialized = gst_value_serialize (value);
    g_autofree gchar *structure = gst_structure_to_string (str);
    /* A file that gives the wrong type is bad input, not a programming
     * error: stop with a clear message instead of trapping. */
    ranvik_abort ("%s must have type list of string (or a string), e.g. %s={ val1, val2 }, got: \"%s\" in %s",
        fieldname, fieldname, serialized, structure);
  }

  gchar **res = g_new0 (gchar *, size + 1);
  for (guint i = 0; i < size; i++)
    res[i] = g_value_dup_string (gst_value_list_get_value (value, i));
  return res;
}

static void
report_property_error (RanvikReporter *reporter, const gchar *format, ...) G_GNUC_PRINTF (2, 3);

static void
report_property_error (RanvikReporter *reporter, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  if (reporter) {
    ranvik_report_valist (reporter, RANVIK_ISSUE_ID ("scenario::execution-error"), format, args);
  } else {
    g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
    GST_ERROR ("%s", message);
  }
  va_end (args);
}

/**
 * ranvik_object_set_property_full:
 * @reporter: (nullable): where failures are reported
 * @object: the object
 * @property: the property name
 * @value: the value; a string is deserialized into the property's type
 * @flags: whether the property may be missing and whether to read back
 *
 * Sets a property and, unless told not to, checks that it holds the value
 * afterwards. Failures become "scenario::execution-error" reports.
 *
 * Returns: %RANVIK_EXECUTE_ACTION_OK, %RANVIK_EXECUTE_ACTION_ERROR (no such
 * property) or %RANVIK_EXECUTE_ACTION_ERROR_REPORTED.
 */
RanvikActionReturn
ranvik_object_set_property_full (RanvikReporter *reporter, GObject *object,
    const gchar *property, const GValue *value, RanvikObjectSetPropertyFlags flags)
{
  g_return_val_if_fail (G_IS_OBJECT (object), RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (property != nullptr, RANVIK_EXECUTE_ACTION_ERROR);
  g_return_val_if_fail (G_IS_VALUE (value), RANVIK_EXECUTE_ACTION_ERROR);
  ensure_debug_category ();

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), property);
  if (!pspec) {
    if (flags & RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL)
      return RANVIK_EXECUTE_ACTION_OK;
    GST_ERROR ("Target doesn't have property %s", property);
    return RANVIK_EXECUTE_ACTION_ERROR;
  }

  GValue wanted = G_VALUE_INIT;
  g_value_init (&wanted, pspec->value_type);
  if (G_VALUE_HOLDS_STRING (value) && pspec->value_type != G_TYPE_STRING) {
    const gchar *text = g_value_get_string (value);
    if (!text || !gst_value_deserialize (&wanted, text)) {
      report_property_error (reporter,
          "Could not set %" GST_PTR_FORMAT "::%s as value %s could not be deserialize to %s",
          object, property, text, G_PARAM_SPEC_TYPE_NAME (pspec));
      g_value_unset (&wanted);
      return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
  } else if (!g_value_transform (value, &wanted)) {
    report_property_error (reporter,
        "Could not set %" GST_PTR_FORMAT " property %s to type %s (wanted type %s)",
        object, property, G_VALUE_TYPE_NAME (value), G_PARAM_SPEC_TYPE_NAME (pspec));
    g_value_unset (&wanted);
    return RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
  }

  g_object_set_property (object, property, &wanted);

  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_OK;
  /* A write-only property cannot be read back; there is nothing to check. */
  if (!(flags & RANVIK_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK)
      && (pspec->flags & G_PARAM_READABLE)) {
    GValue observed = G_VALUE_INIT;
    g_value_init (&observed, pspec->value_type);
    g_object_get_property (object, property, &observed);
    if (gst_value_compare (&wanted, &observed) != GST_VALUE_EQUAL) {
      g_autofree gchar *wanted_text = gst_value_serialize (&wanted);
      g_autofree gchar *observed_text = gst_value_serialize (&observed);
      report_property_error (reporter,
          "Setting value %" GST_PTR_FORMAT "::%s failed, expected value: %s value after setting %s",
          object, property, wanted_text, observed_text);
      res = RANVIK_EXECUTE_ACTION_ERROR_REPORTED;
    }
    g_value_unset (&observed);
  }
  g_value_unset (&wanted);
  return res;
}

/**
 * ranvik_object_set_property:
 * @reporter: (nullable): where failures are reported
 * @object: the object
 * @property: the property name
 * @value: the value
 * @optional: whether a missing property is fine
 *
 * Returns: see ranvik_object_set_property_full().
 */
RanvikActionReturn
ranvik_object_set_property (RanvikReporter *reporter, GObject *object,
    const gchar *property, const GValue *value, gboolean optional)
{
  return ranvik_object_set_property_full (reporter, object, property, value,
      optional ? RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL
               : static_cast<RanvikObjectSetPropertyFlags> (0));
}

/**
 * ranvik_element_has_klass:
 * @element: an element
 * @klass: "/"-separated class components, e.g. "Codec/Decoder"
 *
 * Returns: %TRUE when every component of @klass is one of the element's
 * class components, in any order.
 */
gboolean
ranvik_element_has_klass (GstElement *element, const gchar *klass)
{
  g_return_val_if_fail (GST_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (klass != nullptr, FALSE);

  const gchar *element_klass = gst_element_class_get_metadata (
      GST_ELEMENT_GET_CLASS (element), GST_ELEMENT_METADATA_KLASS);
  g_auto (GStrv) wanted = g_strsplit (klass, "/", -1);
  g_auto (GStrv) has = g_strsplit (element_klass ? element_klass : "", "/", -1);
  for (gchar **w = wanted; *w; w++)
    if (!g_strv_contains (has, *w))
      return FALSE;
  return TRUE;
}

/**
 * ranvik_element_matches_target:
 * @element: an element
 * @s: a structure with `target-element-name`, `target-element-klass` or
 * `target-element-factory-name`
 *
 * Returns: %TRUE when @element is the one @s designates.
 */
gboolean
ranvik_element_matches_target (GstElement *element, GstStructure *s)
{
  g_return_val_if_fail (GST_IS_ELEMENT (element), FALSE);
  g_return_val_if_fail (s != nullptr, FALSE);

  const gchar *name = gst_structure_get_string (s, "target-element-name");
  if (name) {
    g_autofree gchar *element_name = gst_element_get_name (element);
    if (g_strcmp0 (name, element_name) == 0)
      return TRUE;
  }

  const gchar *klass = gst_structure_get_string (s, "target-element-klass");
  if (klass && ranvik_element_has_klass (element, klass))
    return TRUE;

  const gchar *factory_name = gst_structure_get_string (s, "target-element-factory-name");
  GstElementFactory *factory = gst_element_get_factory (element);
  if (factory_name && factory
      && g_strcmp0 (factory_name, gst_plugin_feature_get_name (GST_PLUGIN_FEATURE (factory))) == 0)
    return TRUE;

  return FALSE;
}

/**
 * ranvik_spin_on_fault_signals:
 *
 * Kept for the command-line tool, which calls it once at start; faults are
 * left to the default handlers.
 */
void
ranvik_spin_on_fault_signals (void)
{
}
