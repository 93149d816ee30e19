/* Which tests a command line describes: test files found in files and
 * folders, and the matrix of media files and scenarios; their names,
 * selection with -k and the split into shards. */
#include "suite.h"
#include "process.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace suite {

namespace {

// Files under a folder given as a test path are kept only with this ending, and `dotted` strips it
// from their test names.
const char *const TEST_SUFFIX = ".ranviktest";
// Stripped from scenario names and file labels, and appended again when a bare name is matched
// against listed scenario files.
const char *const SCENARIO_SUFFIX = ".scenario";
// 60000 ms; error messages show it divided by 1000, as "no answer after 60 s".
constexpr int LIST_TIMEOUT_MS = 60000;

/* Files a folder given to --media contributes: the usual media file
 * extensions. A file named on the command line is always taken. */
const char *const MEDIA_EXTENSIONS[] = {
  "3gp", "aac", "ac3", "aif", "aiff", "amr", "ape", "asf", "au", "avi", "divx", "dts",
  "dv", "flac", "flv", "h264", "h265", "ivf", "m2t", "m2ts", "m4a", "m4v", "mj2", "mjpeg",
  "mka", "mks", "mkv", "mov", "mp2", "mp3", "mp4", "mpeg", "mpg", "mts", "mxf", "oga",
  "ogg", "ogv", "opus", "qt", "spx", "ts", "vob", "wav", "webm", "wma", "wmv", "y4m",
};

bool
has_suffix (const std::string &s, const char *suffix)
{
  return g_str_has_suffix (s.c_str (), suffix);
}

bool
is_media_name (const std::string &name)
{
  // The extension is what follows the last dot, lowercased, so "Clip.MKV" matches "mkv"; "README"
  // has no dot and "clip." has an empty extension, and neither is taken.
  auto dot = name.rfind ('.');
  if (dot == std::string::npos)
    return false;
  g_autofree gchar *ext = g_ascii_strdown (name.c_str () + dot + 1, -1);
  for (const char *known : MEDIA_EXTENSIONS)
    if (strcmp (ext, known) == 0)
      return true;
  return false;
}

/* A folder as the file system knows it, whatever the path to it. */
using FolderId = std::pair<dev_t, ino_t>;

/* Every regular file under @dir (recursively, hidden entries skipped) for
 * which @keep is true, as paths relative to @dir, sorted. Links to folders
 * are followed, but each real folder is searched once: a link to a folder
 * above it (t/self -> .) adds nothing and cannot loop. */
template <typename Keep>
void
walk (const std::string &dir, const std::string &relative, Keep keep,
    std::vector<std::string> &found, std::set<FolderId> &seen)
{
  // @relative is "" for @dir itself; every other call extends it by one name, so paths in @found
  // never start with a separator.
  g_autoptr (GError) error = nullptr;
  std::string full = relative.empty () ? dir : dir + G_DIR_SEPARATOR_S + relative;
  struct stat st;
  // stat follows links, so a link and the folder it points to give the same (device, inode) pair
  // and only the first visit goes on. If stat fails nothing is recorded and g_dir_open below
  // reports the error.
  if (stat (full.c_str (), &st) == 0 && !seen.insert ({ st.st_dev, st.st_ino }).second)
    return;
  g_autoptr (GDir) d = g_dir_open (full.c_str (), 0, &error);
  if (!d)
    throw UsageError { "cannot read folder " + full + ": " + error->message };
  std::vector<std::string> names;
  // Names starting with '.' are skipped, folders as well as files, so nothing under a hidden
  // folder is found.
  while (const gchar *name = g_dir_read_name (d))
    if (name[0] != '.')
      names.emplace_back (name);
  // Each folder is sorted before descending, so the result is depth-first in name order, e.g.
  // "a/x" before "b", and the same on every run.
  std::sort (names.begin (), names.end ());
  for (const auto &name : names) {
    std::string rel = relative.empty () ? name : relative + G_DIR_SEPARATOR_S + name;
    std::string path = dir + G_DIR_SEPARATOR_S + rel;
    // The folder test follows links, which is how links to folders are searched; the seen set
    // above stops a second visit.
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR))
      walk (dir, rel, keep, found, seen);
    else if (g_file_test (path.c_str (), G_FILE_TEST_IS_REGULAR) && keep (name))
      found.push_back (rel);
  }
}

// Each top-level call gets its own seen set, so two paths naming the same folder both contribute.
template <typename Keep>
void
walk (const std::string &dir, Keep keep, std::vector<std::string> &found)
{
  std::set<FolderId> seen;
  walk (dir, "", keep, found, seen);
}

/* "a/b/c.ext" -> "a.b.c" (with @strip the extension removed). */
std::string
dotted (const std::string &relative, const char *strip)
{
  // The suffix is removed only when present: "x/y.ranviktest" gives "x.y", and with no @strip
  // "a/b.mkv" gives "a.b.mkv".
  std::string s = relative;
  if (strip && has_suffix (s, strip))
    s.resize (s.size () - strlen (strip));
  std::replace (s.begin (), s.end (), G_DIR_SEPARATOR, '.');
  return s;
}

std::string
absolute (const std::string &path)
{
  // Relative paths are made absolute against the current folder, so the helper can run from any
  // folder.
  g_autofree gchar *abs = g_canonicalize_filename (path.c_str (), nullptr);
  return abs;
}

void
require_exists (const std::string &path, const char *what)
{
  if (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS))
    throw UsageError { std::string (what) + " not found: " + path };
}

/* ---- scenarios ---- */

struct Scenario {
  std::string label;   /* the scenario part of test names */
  // A bare name for listed scenarios, an absolute path for scenario files.
  std::string arg;     /* what --set-scenario gets */
  // Chooses synchronised sinks in `pipeline_for`; true unless the listing says otherwise.
  bool needs_clock = true;
  media_requirements::Requirements requirements;
};

/* Runs ranvik-1.0 --list-scenarios (on @files, or on the default folders
 * when there are none) and returns its key file. */
GKeyFile *
list_scenarios (const Options &options, const std::vector<std::string> &files)
{
  g_autofree gchar *tmp_path = nullptr;
  // The file is only created and closed here so that ranvik-1.0 can write its key file to that
  // name.
  int fd = g_file_open_tmp ("ranvik-suite-scenarios-XXXXXX", &tmp_path, nullptr);
  if (fd < 0)
    throw UsageError { "cannot create a temporary file" };
  close (fd);

  std::vector<std::string> argv = { options.program, "--list-scenarios",
      "--scenarios-defs-output-file", tmp_path };
  argv.insert (argv.end (), files.begin (), files.end ());
  /* Bounded like every helper the suite runs. */
  BoundedResult listed = run_bounded (argv, -1, LIST_TIMEOUT_MS, 1024 * 1024, true);
  // The reason shown on failure: the timeout, too much error output, or otherwise whatever output
  // was captured.
  std::string why = listed.timed_out ? "no answer after "
          + std::to_string (LIST_TIMEOUT_MS / 1000) + " s"
      : listed.too_big ? "too much error output" : listed.out;
  GKeyFile *kf = g_key_file_new ();
  // The temporary file is removed whether or not the listing could be read, before any error is
  // thrown.
  bool ok = listed.ran && g_key_file_load_from_file (kf, tmp_path, G_KEY_FILE_NONE, nullptr);
  g_unlink (tmp_path);
  if (!ok) {
    g_key_file_free (kf);
    throw UsageError { "could not read the scenarios with " + options.program
        + " --list-scenarios" + (why.empty () ? "" : ":\n" + why) };
  }
  return kf;
}

bool
needs_clock (GKeyFile *kf, const char *group)
{
  // Only "false", in any case, gives false; a missing key or any other value, such as "no", counts
  // as needing the clock.
  g_autofree gchar *v = g_key_file_get_value (kf, group, "need-clock-sync", nullptr);
  /* Unknown: assume it does, synchronised sinks are never wrong. */
  return !v || g_ascii_strcasecmp (v, "false") != 0;
}

std::vector<Scenario>
resolve_scenarios (const Options &options)
{
  std::vector<Scenario> result;
  std::vector<std::string> names, files;
  // An existing regular file is taken as a scenario file; anything with a separator that is not
  // one is an error; the rest are names, "seek.scenario" becoming "seek".
  for (const auto &s : options.scenarios) {
    if (s.empty ())
      throw UsageError { "empty scenario name in --scenarios" };
    if (g_file_test (s.c_str (), G_FILE_TEST_IS_REGULAR))
      files.push_back (absolute (s));
    else if (s.find (G_DIR_SEPARATOR) != std::string::npos)
      throw UsageError { "scenario file not found: " + s };
    else
      names.push_back (has_suffix (s, SCENARIO_SUFFIX)
          ? s.substr (0, s.size () - strlen (SCENARIO_SUFFIX)) : s);
  }

  if (!names.empty ()) {
    // All names are resolved from one listing with no files, so ranvik-1.0 lists its default
    // folders.
    g_autoptr (GKeyFile) kf = list_scenarios (options, {});
    gsize n_groups = 0;
    g_auto (GStrv) groups = g_key_file_get_groups (kf, &n_groups);
    /* The folders ranvik-1.0 searches first win, as when it loads a name. */
    std::vector<std::string> first_dirs;
    if (const gchar *env = g_getenv ("RANVIK_SCENARIOS_PATH")) {
      /* Loading splits the variable on ";" (listing on ":"): accept both. */
      g_auto (GStrv) parts = g_strsplit_set (env, ";:", -1);
      for (gchar **p = parts; *p; p++)
        if (**p)
          first_dirs.push_back (absolute (*p));
    }
    // Added after the variable's folders, so those outrank the user folder.
    g_autofree gchar *user_dir = g_build_filename (g_get_user_data_dir (),
        "gstreamer-1.0", "ranvik", "scenarios", nullptr);
    first_dirs.push_back (user_dir);

    for (const auto &name : names) {
      const gchar *best = nullptr;
      size_t best_rank = G_MAXSIZE;
      for (gsize i = 0; i < n_groups; i++) {
        g_autofree gchar *base = g_path_get_basename (groups[i]);
        if (name + SCENARIO_SUFFIX != base)
          continue;
        g_autofree gchar *dir = g_path_get_dirname (groups[i]);
        std::string abs_dir = absolute (dir);
        // A listed scenario outside the preferred folders ranks after all of them, in listing
        // order. With two preferred folders, a match at groups[5] elsewhere ranks 7, while one in
        // the user folder ranks 1 and wins.
        size_t rank = first_dirs.size () + i;
        for (size_t d = 0; d < first_dirs.size (); d++)
          if (first_dirs[d] == abs_dir) {
            rank = d;
            break;
          }
        if (rank < best_rank) {
          best_rank = rank;
          best = groups[i];
        }
      }
      if (!best)
        throw UsageError { "unknown scenario '" + name
            + "' (ranvik-1.0 --list-scenarios shows the available ones)" };
      // Names are given to --set-scenario as they are, so ranvik-1.0 finds the file itself.
      result.push_back ({ name, name, needs_clock (kf, best),
          media_requirements::from_key_file (kf, best) });
    }
  }

  if (!files.empty ()) {
    // The listing's groups are keyed by the absolute paths passed in, which is why `files` holds
    // absolute paths.
    g_autoptr (GKeyFile) kf = list_scenarios (options, files);
    for (const auto &f : files) {
      g_autofree gchar *base = g_path_get_basename (f.c_str ());
      std::string label = base;
      if (has_suffix (label, SCENARIO_SUFFIX))
        label.resize (label.size () - strlen (SCENARIO_SUFFIX));
      // A file missing from the listing still runs, needing the clock and with empty requirements.
      bool known = g_key_file_has_group (kf, f.c_str ());
      bool clock = known ? needs_clock (kf, f.c_str ()) : true;
      result.push_back ({ label, f, clock,
          known ? media_requirements::from_key_file (kf, f.c_str ())
                : media_requirements::Requirements () });
    }
  }
  return result;
}

void
replace_all (std::string &s, const std::string &from, const std::string &to)
{
  // The search resumes after the inserted text, so a replacement that contains @from is not
  // replaced again.
  for (size_t pos = 0; (pos = s.find (from, pos)) != std::string::npos; pos += to.size ())
    s.replace (pos, from.size (), to);
}

std::string
pipeline_for (const std::string &templ, const std::string &uri, bool sync)
{
  std::string p = templ;
  replace_all (p, "{uri}", uri);
  // Every occurrence is replaced; with @sync the placeholder becomes the quoted "fakesink
  // sync=true", otherwise plain fakesink.
  replace_all (p, "{videosink}", sync ? "\"fakesink sync=true\"" : "fakesink");
  replace_all (p, "{audiosink}", sync ? "\"fakesink sync=true\"" : "fakesink");
  return p;
}

void
add_test_files (const Options &options, std::vector<Test> &tests)
{
  // Under folder t, "t/a/b.ranviktest" becomes test "a.b" in group "a", and a file directly in t
  // gets the empty group. A test file named on its own gets only its base name.
  for (const auto &path : options.paths) {
    require_exists (path, "test file or folder");
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)) {
      std::vector<std::string> found;
      walk (path, [] (const std::string &n) { return has_suffix (n, TEST_SUFFIX); }, found);
      for (const auto &rel : found) {
        std::string file = absolute (path + G_DIR_SEPARATOR_S + rel);
        g_autofree gchar *dir = g_path_get_dirname (rel.c_str ());
        std::string group = strcmp (dir, ".") == 0 ? "" : dotted (dir, nullptr);
        tests.push_back ({ dotted (rel, TEST_SUFFIX), { "--set-test-file", file }, file, group });
      }
    } else {
      g_autofree gchar *base = g_path_get_basename (path.c_str ());
      std::string file = absolute (path);
      tests.push_back ({ dotted (base, TEST_SUFFIX), { "--set-test-file", file }, file });
    }
  }
}

void
add_media_matrix (const Options &options, std::vector<Test> &tests)
{
  if (options.media.empty ())
    return;
  // Media tests are run only through scenarios, so media without any is an error.
  if (options.scenarios.empty ())
    throw UsageError { "--media needs --scenarios NAME,..." };
  if (options.pipeline_template.find ("{uri}") == std::string::npos)
    throw UsageError { "the --pipeline template has no {uri}" };

  /* (name in tests, absolute path) */
  std::vector<std::pair<std::string, std::string>> media;
  for (const auto &path : options.media) {
    require_exists (path, "media file or folder");
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR)) {
      std::vector<std::string> found;
      walk (path, is_media_name, found);
      for (const auto &rel : found)
        media.emplace_back (dotted (rel, nullptr), absolute (path + G_DIR_SEPARATOR_S + rel));
    } else {
      g_autofree gchar *base = g_path_get_basename (path.c_str ());
      media.emplace_back (base, absolute (path));
    }
  }

  // Scenarios are resolved once, after every media path has been checked, and are shared by all
  // media.
  auto scenarios = resolve_scenarios (options);
  for (const auto &[label, file] : media) {
    g_autoptr (GError) error = nullptr;
    g_autofree gchar *uri = g_filename_to_uri (file.c_str (), nullptr, &error);
    if (!uri)
      throw UsageError { "cannot make a URI of " + file + ": " + error->message };
    // The descriptor is looked for next to the medium and used only if it is a regular file.
    std::string info = file + ".media_info";
    /* Either descriptor form: --set-media-info tells them apart by content,
     * and requirements.cpp reads both for what the medium has. */
    bool has_info = g_file_test (info.c_str (), G_FILE_TEST_IS_REGULAR);
    // One test per medium and scenario; scenario "seek" with medium "clips.a.mkv" gives
    // "playback.seek.clips.a.mkv" in group "playback.seek".
    for (const auto &scenario : scenarios) {
      Test t;
      t.group = "playback." + scenario.label;
      t.name = t.group + "." + label;
      t.source = file;
      t.args = { "--set-scenario", scenario.arg };
      t.requirements = scenario.requirements;
      if (has_info) {
        t.args.push_back ("--set-media-info");
        t.args.push_back (info);
      }
      // The pipeline is always the last argument, after the optional media info.
      t.args.push_back (pipeline_for (options.pipeline_template, uri, scenario.needs_clock));
      tests.push_back (std::move (t));
    }
  }
}

} // namespace

bool
selected (const std::vector<std::string> &selectors, const std::string &name)
{
  // With no -k every test is selected.
  if (selectors.empty ())
    return true;
  for (const auto &k : selectors) {
    // A selector with * or ? must match the whole name as a glob; any other selector only has to
    // occur in it. "seek" selects "playback.seek.a.mkv", while "*.mkv" must cover the whole name.
    bool glob = k.find_first_of ("*?") != std::string::npos;
    if (glob ? g_pattern_match_simple (k.c_str (), name.c_str ())
             : name.find (k) != std::string::npos)
      return true;
  }
  return false;
}

bool
in_shard (size_t position, int index, int count)
{
  // A count of zero or less means no sharding. Shard indexes start at 1: position 4 with count 3
  // gives 4 % 3 = 1, which is shard 2.
  return count <= 0 || position % static_cast<size_t> (count) == static_cast<size_t> (index - 1);
}

std::vector<Test>
discover_selection (const Options &options)
{
  std::vector<Test> all;
  add_test_files (options, all);
  add_media_matrix (options, all);

  // The sort is stable, so tests with equal names keep the order in which they were found and are
  // numbered in that order.
  std::stable_sort (all.begin (), all.end (),
      [] (const Test &a, const Test &b) { return a.name < b.name; });
  /* Names are keys (logs, known failures, shards): make them unique. */
  std::map<std::string, int> seen;
  for (auto &t : all) {
    // The first of a name keeps it; later ones become "name#2", "name#3" and so on.
    int n = ++seen[t.name];
    if (n > 1)
      t.name += "#" + std::to_string (n);
  }

  // Selection comes after numbering, so a test's "#n" suffix does not depend on -k.
  std::vector<Test> chosen;
  for (auto &t : all)
    if (selected (options.selectors, t.name))
      chosen.push_back (std::move (t));
  return chosen;
}

std::vector<Test>
discover_tests (const Options &options)
{
  std::vector<Test> chosen;
  size_t position = 0;
  // Positions count only selected tests, so shards divide the -k selection evenly, and which shard
  // a test falls in can change with -k.
  for (auto &t : discover_selection (options))
    if (in_shard (position++, options.shard_index, options.shard_count))
      chosen.push_back (std::move (t));
  return chosen;
}

} // namespace suite
