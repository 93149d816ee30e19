/* ranvik: the structure-file reader (comments, continuations, includes,
 * located errors). */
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
#include <dlfcn.h>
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

const gchar *
_ranvik_uninstalled_scenarios_dir (void)
{
#if defined(RANVIK_UNINSTALLED_SCENARIOS_DIR) && defined(RANVIK_BUILD_LIBDIR)
  static const gchar *dir = [] () -> const gchar * {
    /* The installed copy of the library lives elsewhere, so only the build
     * tree's copy points at the source tree. */
    Dl_info info;
    if (!dladdr (reinterpret_cast<void *> (&_ranvik_uninstalled_scenarios_dir), &info)
        || !info.dli_fname)
      return nullptr;
    g_autofree gchar *lib_dir = g_path_get_dirname (info.dli_fname);
    g_autofree gchar *canonical = g_canonicalize_filename (lib_dir, nullptr);
    g_autofree gchar *build_dir = g_canonicalize_filename (RANVIK_BUILD_LIBDIR, nullptr);
    if (g_strcmp0 (canonical, build_dir) != 0)
      return nullptr;
    return g_file_test (RANVIK_UNINSTALLED_SCENARIOS_DIR, G_FILE_TEST_IS_DIR)
        ? RANVIK_UNINSTALLED_SCENARIOS_DIR : nullptr;
  }();
  return dir;
#else
  return nullptr;
#endif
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
  if (const gchar *uninstalled = _ranvik_uninstalled_scenarios_dir ())
    dirs.emplace_back (uninstalled);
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

/* How deep `include` lines may nest. Real files include a few levels; the
 * reader recurses once per level. */
constexpr int MAX_INCLUDE_DEPTH = 64;
constexpr int MAX_NESTING_DEPTH = RANVIK_MAX_NESTING_DEPTH;
/* The largest file read: far above any real structure file, far below what
 * would exhaust memory. */
constexpr goffset MAX_FILE_SIZE = RANVIK_MAX_FILE_SIZE;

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
  if (r.reading.size () >= static_cast<size_t> (MAX_INCLUDE_DEPTH)) {
    append_structure_error (err, r, src,
        printf_string ("Too many nested includes: %s would be include number %zu "
            "(at most %d)", included_name.c_str (), r.reading.size () + 1, MAX_INCLUDE_DEPTH));
    return;
  }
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

int
nesting_depth (const std::string &text)
{
  return _ranvik_structure_text_nesting_depth (text.c_str ());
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

  /* Only regular files are read, and only up to a size: a FIFO would block
   * for ever and a device would be read until memory runs out. */
  g_autoptr (GFileInfo) info = g_file_query_info (file,
      G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE,
      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  const char *refusal = nullptr;
  if (info && g_file_info_get_file_type (info) == G_FILE_TYPE_DIRECTORY)
    refusal = "Is a directory";
  else if (info && g_file_info_get_file_type (info) != G_FILE_TYPE_REGULAR)
    refusal = "Not a regular file";
  else if (info && g_file_info_get_size (info) > MAX_FILE_SIZE)
    refusal = "File too large (more than 64 MiB)";
  if (refusal) {
    g_string_append_printf (err, "\n%s%s:%s %sFailed to load content%s\n      | %s",
        r.colors.bold.c_str (), filename.c_str (), r.colors.end.c_str (),
        r.colors.red.c_str (), r.colors.end.c_str (), refusal);
    return;
  }

  if (!g_file_load_contents (file, nullptr, &contents, &size, nullptr, &error)) {
    /* A top-level file of a kind that has search paths may legitimately be
     * absent (the caller decides what that means), but an `include` line
     * that names nothing readable is a mistake in the includer. */
    if (!r.get_include_paths || is_include
        || !g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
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
    const int depth = nesting_depth (text);
    GstStructure *structure = has_nul || depth > MAX_NESTING_DEPTH
        ? nullptr : parse_structure (text);
    if (!structure && depth > MAX_NESTING_DEPTH) {
      append_structure_error (err, r, src,
          printf_string ("Invalid structure: values nested %d levels deep (at most %d)",
              depth, MAX_NESTING_DEPTH));
    } else if (!structure) {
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
 * @get_include_paths_func: (nullable) (scope call): where includes are
 *   searched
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
 * @get_include_paths_func: (nullable) (scope call): where includes are
 *   searched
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

/* Counted on the brackets whether quoted or not: a quoted structure is
 * parsed again, as deeply, when it is read. */
gint
_ranvik_structure_text_nesting_depth (const gchar *text)
{
  gint depth = 0, deepest = 0;
  for (const gchar *c = text; c && *c; c++) {
    if (*c == '{' || *c == '<' || *c == '[')
      deepest = MAX (deepest, depth + 1), depth++;
    else if ((*c == '}' || *c == '>' || *c == ']') && depth > 0)
      depth--;
  }
  return deepest;
}
