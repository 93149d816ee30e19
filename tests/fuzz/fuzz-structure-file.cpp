/* libFuzzer target: the structure-file reader, then variable resolution and
 * expr() evaluation of what it read.
 *
 * Input layout: the first byte picks the include-path function; the rest is
 * split on "\n====\n" into up to four files (main.conf, a.conf, b.scenario,
 * c.meta) placed in one directory, so that includes between them, include
 * cycles and missing includes are all reachable. Errors come back as text;
 * nothing may crash, hang or stop the process. */
#include <gst/gst.h>
#include <glib/gstdio.h>

#include "fuzz-files.h"

#include "ranvik-utils.h"
#include "ranvik-utils-private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

static std::string work_dir;

static const char *const file_names[] = { "main.conf", "a.conf", "b.scenario", "c.meta" };

static void
remove_work_dir ()
{
  for (const char *name : file_names)
    g_unlink ((work_dir + "/" + name).c_str ());
  g_rmdir (work_dir.c_str ());
}

extern "C" int
LLVMFuzzerInitialize (int *argc, char ***argv)
{
  gst_init (nullptr, nullptr);
  make_criticals_fatal ();
  work_dir = make_work_dir ();
  atexit (remove_work_dir);
  /* Scenario and test-file includes search the same directory first. */
  g_setenv ("RANVIK_SCENARIOS_PATH", work_dir.c_str (), TRUE);
  g_setenv ("RANVIK_TEST_CONFIG_PATH", work_dir.c_str (), TRUE);
  return 0;
}

static void
check_invariants (GList *structures)
{
  for (GList *l = structures; l; l = l->next) {
    auto *s = static_cast<GstStructure *> (l->data);
    gint line = 0;
    if (gst_structure_has_name (s, "include") || !gst_structure_get_int (s, "__lineno__", &line)
        || line < 1 || !gst_structure_get_string (s, "__filename__")
        || !gst_structure_get_string (s, "__debug__"))
      abort ();
  }
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  std::string_view input (reinterpret_cast<const char *> (data) + 1, size - 1);
  /* Keep the reader inside the work directory: a path reaching /dev could
   * read forever, which tells nothing about the reader. */
  for (std::string_view bad : { "..", "/dev", "/proc", "/sys" })
    if (input.find (bad) != std::string_view::npos)
      return 0;

  write_input_files (input, work_dir, file_names, G_N_ELEMENTS (file_names));

  RanvikGetIncludePathsFunc funcs[] = { nullptr, ranvik_test_include_paths,
    ranvik_scenario_get_include_paths };
  RanvikGetIncludePathsFunc func = funcs[data[0] % G_N_ELEMENTS (funcs)];

  std::string main_path = work_dir + "/main.conf";
  GFile *file = g_file_new_for_path (main_path.c_str ());
  gchar *error = nullptr;
  GList *structures = _ranvik_utils_structs_read (file, func, &error);
  g_object_unref (file);
  check_invariants (structures);

  /* A structure named "vars" serves as the local variables of the others. */
  GstStructure *locals = nullptr;
  for (GList *l = structures; l; l = l->next)
    if (gst_structure_has_name (static_cast<GstStructure *> (l->data), "vars"))
      locals = static_cast<GstStructure *> (l->data);
  auto flags = static_cast<RanvikStructureResolveVariablesFlags> ((data[0] >> 2) & 3);
  for (GList *l = structures; l; l = l->next) {
    auto *s = static_cast<GstStructure *> (l->data);
    if (s == locals)
      continue;
    gchar *resolve_error = nullptr;
    _ranvik_utils_resolve_variables (s, locals, flags, &resolve_error);
    g_free (resolve_error);
  }

  g_list_free_full (structures, (GDestroyNotify) gst_structure_free);
  g_free (error);
  return 0;
}
