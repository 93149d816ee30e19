/* libFuzzer target: a scenario file through the whole loader — the
 * structure-file reader, the scenario's description, the creation and
 * queueing of its actions — and then the preparation of every queued
 * action (variables, expressions, clock times, repeat and foreach
 * expansion), as the execution loop prepares them. Nothing is executed.
 *
 * Bad input stops the process through ranvik_abort() or
 * ranvik_error_structure(), which is the expected answer, not a finding:
 * this target catches that stop (exit() is replaced while loading) and
 * goes on with the next input. Crashes, hangs and unbounded growth are
 * findings.
 *
 * Input: the first file is the scenario (main.scenario); "\n====\n"
 * separates up to two more files (a.scenario, b.scenario) that it may
 * include. */
#include <gst/gst.h>
#include <glib/gstdio.h>

#include "fuzz-files.h"

#include "ranvik.h"
#include "ranvik-utils-private.h"
#include "ranvik-scenario-private.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

static std::string work_dir;
static RanvikRunner *runner;
static GstElement *pipeline;

static const char *const file_names[] = { "main.scenario", "a.scenario", "b.scenario" };

/* While an input loads, exit() comes back here instead. */
static bool loading;
static sigjmp_buf stopped;

extern "C" void
exit (int status) noexcept
{
  if (loading) {
    loading = false;
    siglongjmp (stopped, 1);
  }
  static auto real_exit = reinterpret_cast<void (*) (int)> (dlsym (RTLD_NEXT, "exit"));
  real_exit (status);
  __builtin_unreachable ();
}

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
  work_dir = make_work_dir ();
  atexit (remove_work_dir);

  /* Scenario includes search the work directory only; what the runs print
   * is of no interest. */
  g_setenv ("RANVIK_SCENARIOS_PATH", work_dir.c_str (), TRUE);
  g_setenv ("RANVIK_FILE", "/dev/null", TRUE);
  g_unsetenv ("RANVIK_CONFIG");
  g_unsetenv ("RANVIK_SCENARIO");
  gst_init (nullptr, nullptr);
  ranvik_init ();
  runner = ranvik_runner_new ();
  /* An empty pipeline: nothing runs, and no plug-in is needed. */
  pipeline = gst_pipeline_new ("pipeline0");
  gst_object_ref_sink (pipeline);
  if (!runner || !pipeline)
    abort ();
  return 0;
}

/* Types that reach outside the process, or change it for the inputs that
 * follow, run as soon as they are created when marked `as-config`: such
 * inputs are skipped. */
static bool
is_unsafe (std::string_view input)
{
  for (std::string_view bad : { "run-command", "http", "as-config", "plugin", "rank",
           "feature", "..", "/dev", "/proc", "/sys", "is-config" })
    if (input.find (bad) != std::string_view::npos)
      return true;
  return false;
}

/* Whether the loader would stop on @structures (an unknown type, a missing
 * mandatory field): those stops are cheap to foresee, and foreseeing them
 * keeps the half-made scenarios of such inputs from piling up. */
static bool
loads (GList *structures)
{
  for (GList *l = structures; l; l = l->next) {
    auto *s = static_cast<GstStructure *> (l->data);
    const gchar *name = gst_structure_get_name (s);
    if (gst_structure_has_name (s, "description") || gst_structure_has_name (s, "meta"))
      continue;
    RanvikActionType *type = ranvik_get_action_type (name);
    if (!type)
      return false;
    bool complete = true;
    for (RanvikActionParameter *p = type->parameters; p && p->name; p++)
      complete = complete && (!p->mandatory || gst_structure_has_field (s, p->name));
    gst_mini_object_unref (GST_MINI_OBJECT_CAST (type));
    if (!complete)
      return false;
  }
  return structures != nullptr;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::string_view input (reinterpret_cast<const char *> (data), size);
  if (is_unsafe (input))
    return 0;

  write_input_files (input, work_dir, file_names, G_N_ELEMENTS (file_names));

  const std::string path = work_dir + "/main.scenario";
  GFile *file = g_file_new_for_path (path.c_str ());
  gchar *error = nullptr;
  GList *structures = _ranvik_utils_structs_read (file, ranvik_scenario_get_include_paths, &error);
  g_object_unref (file);
  const bool usable = !error && loads (structures);
  g_free (error);
  if (!usable) {
    g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (gst_structure_free));
    return 0;
  }

  static RanvikScenario *scenario;
  static GList *actions;
  scenario = nullptr;
  actions = nullptr;
  if (sigsetjmp (stopped, 1) == 0) {
    loading = true;
    scenario = ranvik_scenario_from_structs (runner, pipeline, structures, path.c_str ());
    if (scenario)
      actions = ranvik_scenario_get_actions (scenario);
    /* Preparing the head action may queue more (repeat, foreach): bound
     * the walk, the bound of a repeat is tested elsewhere. */
    guint n = 0;
    for (GList *l = actions; l && n < 1000; l = l->next, n++) {
      auto *action = static_cast<RanvikAction *> (l->data);
      RanvikActionType *type = ranvik_get_action_type (action->type);
      if (type && type->prepare)
        type->prepare (action);
      if (type)
        gst_mini_object_unref (GST_MINI_OBJECT_CAST (type));
    }
    loading = false;
  }
  g_list_free_full (actions, reinterpret_cast<GDestroyNotify> (gst_mini_object_unref));
  if (scenario)
    gst_object_unref (scenario);
  g_list_free_full (structures, reinterpret_cast<GDestroyNotify> (gst_structure_free));
  return 0;
}
