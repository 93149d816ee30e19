/* ranvik-suite-1.0: runs a whole suite of ranvik tests, each as its own
 * ranvik-1.0 process, in parallel, and turns the results into a summary, a
 * JUnit XML file and an HTML page.
 *
 * Exit status: 0 when every test passed or failed as known, 1 otherwise,
 * 2 on bad usage. */
#include "suite.h"
#include "tool-common.h"

#include <gst/gst.h>
#include <glib/gstdio.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

using namespace suite;

const char *const PROGRAM = "ranvik-suite-1.0";
const char *const DEFAULT_TEMPLATE =
    "playbin uri={uri} video-sink={videosink} audio-sink={audiosink}";

const char *const SUMMARY =
    "Runs every test as its own ranvik-1.0 process, in parallel, and reports\n"
    "the outcome of each. Tests are .ranviktest files (folders are searched\n"
    "recursively) and the playback tests of --media x --scenarios, named\n"
    "playback.SCENARIO.MEDIA.";

const char *const DESCRIPTION =
    "The pipeline template of playback tests may use {uri} (the media file's\n"
    "URI) and {videosink}/{audiosink}: fakesink, synchronised on the clock when\n"
    "the scenario needs it. A MEDIA.media_info file beside a media file is\n"
    "passed with --set-media-info.\n"
    "\n"
    "Known-failures file: one entry per line,\n"
    "  known-failure, test=PATTERN, outcome=failed, issue-id=ISSUE, reason=\"...\"\n"
    "(outcome: failed, timed-out, stalled or crashed; issue-id, one id or a\n"
    "list {a, b}, is required for failed).\n"
    "\n"
    "Exit status: 0 when every test passed or failed as known, 1 otherwise,\n"
    "2 on bad usage.";

[[noreturn]] void
usage_error (const std::string &message)
{
  fprintf (stderr, "%s: %s\n", PROGRAM, message.c_str ());
  exit (2);
}

std::string
find_program (const gchar *explicit_path)
{
  if (explicit_path) {
    if (!g_file_test (explicit_path, G_FILE_TEST_IS_EXECUTABLE)
        || g_file_test (explicit_path, G_FILE_TEST_IS_DIR))
      usage_error (std::string ("not an executable program: ") + explicit_path);
    return explicit_path;
  }
  /* Installed, and in the build tree, ranvik-1.0 lives beside this
   * program. */
  if (g_autofree gchar *self = g_file_read_link ("/proc/self/exe", nullptr)) {
    g_autofree gchar *dir = g_path_get_dirname (self);
    g_autofree gchar *beside = g_build_filename (dir, "ranvik-1.0", nullptr);
    if (g_file_test (beside, G_FILE_TEST_IS_EXECUTABLE))
      return beside;
  }
  if (g_autofree gchar *in_path = g_find_program_in_path ("ranvik-1.0"))
    return in_path;
  usage_error ("cannot find ranvik-1.0 (give it with --ranvik)");
}

void
parse_shard (const gchar *text, Options &o)
{
  int i = 0, n = 0;
  char end = 0;
  if (sscanf (text, "%d/%d%c", &i, &n, &end) != 2 || n < 1)
    usage_error (std::string ("--shard takes I/N with N >= 1, got '") + text + "'");
  if (i < 1 || i > n)
    usage_error ("--shard " + std::string (text) + " is out of range: I must be between 1 and "
        + std::to_string (n));
  o.shard_index = i;
  o.shard_count = n;
}

Options
parse_options (int argc, char **argv)
{
  Options o;
  gint jobs = -1, retries = 0;
  gdouble timeout = 300, stall = 60;
  gboolean list = FALSE, version = FALSE;
  g_auto (GStrv) media = nullptr;
  g_auto (GStrv) scenarios = nullptr;
  g_auto (GStrv) selectors = nullptr;
  g_autofree gchar *templ = nullptr, *shard = nullptr, *known = nullptr, *logs = nullptr,
                   *junit = nullptr, *html = nullptr, *program = nullptr;
  g_auto (GStrv) rest = nullptr;

  GOptionEntry entries[] = {
    { "jobs", 'j', 0, G_OPTION_ARG_INT, &jobs,
      "Run N tests at once (default: the number of processors)", "N" },
    { "timeout", 0, 0, G_OPTION_ARG_DOUBLE, &timeout,
      "Stop a test that runs longer than SECONDS (default: 300)", "SECONDS" },
    { "stall-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &stall,
      "Stop a test whose position has not moved for SECONDS (default: 60, 0: never)",
      "SECONDS" },
    { "media", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &media,
      "A media file, or a folder of them, to play with each scenario (repeatable)",
      "DIR-or-FILE" },
    { "scenarios", 0, 0, G_OPTION_ARG_STRING_ARRAY, &scenarios,
      "Scenarios to run on each media file: names as --set-scenario takes them, or files",
      "NAME,..." },
    { "pipeline", 0, 0, G_OPTION_ARG_STRING, &templ,
      "Pipeline template of playback tests (default: playbin uri={uri} "
      "video-sink={videosink} audio-sink={audiosink})", "TEMPLATE" },
    { "list", 0, 0, G_OPTION_ARG_NONE, &list, "Print the names of the selected tests and exit",
      nullptr },
    { "select", 'k', 0, G_OPTION_ARG_STRING_ARRAY, &selectors,
      "Run only tests whose name contains PATTERN, or matches it when it has * or ? "
      "(repeatable)", "PATTERN" },
    { "known-failures", 0, 0, G_OPTION_ARG_FILENAME, &known,
      "File of expected outcomes", "FILE" },
    { "retry-failed", 0, 0, G_OPTION_ARG_INT, &retries,
      "Run a failed test up to N more times; one that then passes is flaky", "N" },
    { "shard", 0, 0, G_OPTION_ARG_STRING, &shard,
      "Run only the I-th of N stable slices of the selected tests", "I/N" },
    { "logs-dir", 0, 0, G_OPTION_ARG_FILENAME, &logs,
      "Keep each test's output, error output, reports and graphs under DIR", "DIR" },
    { "junit-xml", 0, 0, G_OPTION_ARG_FILENAME, &junit, "Write a JUnit XML report to FILE",
      "FILE" },
    { "html", 0, 0, G_OPTION_ARG_FILENAME, &html, "Write an HTML report to FILE", "FILE" },
    { "ranvik", 0, 0, G_OPTION_ARG_FILENAME, &program,
      "The ranvik-1.0 to run (default: the one beside this program)", "PROGRAM" },
    ranvik_tool::version_entry (&version),
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &rest, nullptr, nullptr },
    {},
  };

  g_autoptr (GOptionContext) context = g_option_context_new ("[TEST-FILE-OR-FOLDER...]");
  g_option_context_set_summary (context, SUMMARY);
  g_option_context_set_description (context, DESCRIPTION);
  g_option_context_add_main_entries (context, entries, nullptr);
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    usage_error (error->message);
  if (version) {
    ranvik_tool::print_version (PROGRAM);
    exit (0);
  }

  if (jobs == -1)
    jobs = static_cast<gint> (g_get_num_processors ());
  if (jobs < 1)
    usage_error ("-j must be at least 1, got " + std::to_string (jobs));
  if (!(timeout > 0))
    usage_error ("--timeout must be more than 0 seconds");
  if (!(stall >= 0))
    usage_error ("--stall-timeout must be 0 (never) or more");
  if (retries < 0)
    usage_error ("--retry-failed must be 0 or more");
  o.jobs = jobs;
  o.timeout = timeout;
  o.stall_timeout = stall;
  o.retries = retries;
  o.list = list;
  if (shard)
    parse_shard (shard, o);
  for (gchar **p = rest; p && *p; p++)
    o.paths.emplace_back (*p);
  for (gchar **p = media; p && *p; p++)
    o.media.emplace_back (*p);
  for (gchar **p = scenarios; p && *p; p++) {
    g_auto (GStrv) parts = g_strsplit (*p, ",", -1);
    for (gchar **q = parts; *q; q++)
      o.scenarios.emplace_back (g_strstrip (*q));
  }
  for (gchar **p = selectors; p && *p; p++)
    o.selectors.emplace_back (*p);
  o.pipeline_template = templ ? templ : DEFAULT_TEMPLATE;
  if (known)
    o.known_failures = known;
  if (logs)
    o.logs_dir = logs;
  if (junit)
    o.junit_xml = junit;
  if (html)
    o.html = html;
  if (o.paths.empty () && o.media.empty ())
    usage_error ("no tests: give .ranviktest files or folders, or --media with --scenarios "
        "(see --help)");
  if (!o.scenarios.empty () && o.media.empty ())
    usage_error ("--scenarios needs --media");
  o.program = find_program (program);
  return o;
}

void
prepare_logs_dir (Options &o)
{
  if (o.logs_dir.empty ()) {
    g_autoptr (GError) error = nullptr;
    g_autofree gchar *tmp = g_dir_make_tmp ("ranvik-suite-XXXXXX", &error);
    if (!tmp)
      usage_error (std::string ("cannot create a temporary folder: ") + error->message);
    o.logs_dir = tmp;
    o.logs_dir_is_temporary = true;
    return;
  }
  if (g_mkdir_with_parents (o.logs_dir.c_str (), 0755) != 0)
    usage_error ("cannot create the logs folder " + o.logs_dir + ": " + g_strerror (errno));
  g_autofree gchar *abs = g_canonicalize_filename (o.logs_dir.c_str (), nullptr);
  o.logs_dir = abs;
}

} // namespace

int
main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  g_set_prgname (PROGRAM);
  Options options = parse_options (argc, argv);

  std::vector<KnownFailure> known;
  std::vector<Test> tests;
  try {
    if (!options.known_failures.empty ()) {
      /* Entries are read with GStreamer's structure parser. */
      g_autoptr (GError) error = nullptr;
      if (!gst_init_check (nullptr, nullptr, &error))
        usage_error (std::string ("cannot initialise GStreamer: ") + error->message);
      known = load_known_failures (options.known_failures);
    }
    tests = discover_tests (options);
  } catch (const UsageError &e) {
    usage_error (e.message);
  }
  for (auto &t : tests)
    t.known = find_known_failure (known, t.name);

  if (options.list) {
    for (const auto &t : tests)
      printf ("%s\n", t.name.c_str ());
    return 0;
  }
  if (tests.empty ()) {
    /* A suite smaller than its number of shards leaves some shards empty:
     * nothing failed there. Anything else that selects nothing is a
     * mistake worth a failing status. */
    fprintf (stderr, "%s: no test selected\n", PROGRAM);
    return options.shard_count > 1 ? 0 : 1;
  }

  prepare_logs_dir (options);
  gint64 start = g_get_monotonic_time ();
  bool complete = run_tests (tests, options);
  double wall = (g_get_monotonic_time () - start) / double (G_USEC_PER_SEC);

  bool show_logs = !options.logs_dir_is_temporary;
  print_summary (tests, wall, !complete, show_logs);
  bool written = true;
  if (!options.junit_xml.empty ())
    written &= write_junit (tests, options.junit_xml, wall, show_logs);
  if (!options.html.empty ())
    written &= write_html (tests, options.html, wall);
  if (options.logs_dir_is_temporary)
    remove_tree (options.logs_dir);

  bool bad = !complete || !written;
  for (const auto &t : tests)
    bad |= verdict_is_bad (t.verdict);
  return bad ? 1 : 0;
}
