/* ranvik-suite-1.0: runs a whole suite of ranvik tests, each as its own
 * ranvik-1.0 process, in parallel, and turns the results into a summary, a
 * JUnit XML file and an HTML page.
 *
 * Exit status: 0 when every test passed or failed as known, 1 otherwise,
 * 2 on bad usage. */
#include "suite.h"
#include "../output-file.h"
#include "process.h"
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
    "list {a, b}, is required for failed). The summary says what each entry\n"
    "matched, and which can be removed.\n"
    "\n"
    "A playback test whose medium lacks what its scenario declares it needs\n"
    "(min-media-duration, min-audio-track, min-video-track, min-text-track,\n"
    "a seekable medium for seek=true) is skipped without running, with the\n"
    "reason. What a medium has is read from MEDIA.media_info or found by\n"
    "ranvik-describe-1.0, once per medium. Skips are counted in the summary;\n"
    "--fail-on-skip makes them failures: all of them, or the kinds named\n"
    "(missing-plugin, requirements, other).\n"
    "\n"
    "Exit status: 0 when every test passed or failed as known, 1 otherwise,\n"
    "2 on bad usage.";

// Prints the message after the program name and exits with status 2, the usage-error status; being
// noreturn lets callers such as find_program end on it without a return value.
[[noreturn]] void
usage_error (const std::string &message)
{
  fprintf (stderr, "%s: %s\n", PROGRAM, message.c_str ());
  exit (2);
}

// Looks in three places in order: the path given with --ranvik, then ranvik-1.0 in the folder of
// this program's own executable, then the PATH. The search stops at the first that is found, and
// when all three fail the run stops with status 2.
std::string
find_program (const gchar *explicit_path)
{
  if (explicit_path) {
    // A directory passes the executable test because of its search bit, so directories are
    // rejected by a separate check.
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
    // If the file beside this program is not executable, the search falls through to the PATH.
    if (g_file_test (beside, G_FILE_TEST_IS_EXECUTABLE))
      return beside;
  }
  if (g_autofree gchar *in_path = g_find_program_in_path ("ranvik-1.0"))
    return in_path;
  usage_error ("cannot find ranvik-1.0 (give it with --ranvik)");
}

// "auto" only sets a flag, and the index and count are left for resolve_auto_shard. Otherwise the
// text must be exactly I/N with 1 <= I <= N: "2/4" gives index 2 of 4, "5/4" is out of range, and
// "0/3" is rejected.
void
parse_shard (const gchar *text, Options &o)
{
  if (strcmp (text, "auto") == 0) {
    o.shard_auto = true;
    return;
  }
  int i = 0, n = 0;
  char end = 0;
  // The trailing %c catches extra characters. "2/4x" makes sscanf return 3 and is rejected, while
  // "2/4" returns 2 and is accepted.
  if (sscanf (text, "%d/%d%c", &i, &n, &end) != 2 || n < 1)
    usage_error (std::string ("--shard takes I/N with N >= 1, got '") + text + "'");
  if (i < 1 || i > n)
    usage_error ("--shard " + std::string (text) + " is out of range: I must be between 1 and "
        + std::to_string (n));
  o.shard_index = i;
  o.shard_count = n;
}

/* The optional value of --fail-on-skip. */
gboolean
on_fail_on_skip (const gchar *, const gchar *value, gpointer data, GError **)
{
  // A bare --fail-on-skip passes no value, so the empty text goes to parse_skip_kinds. Repeated
  // uses combine with |= and do not replace each other.
  try {
    static_cast<Options *> (data)->fail_on_skip |= parse_skip_kinds (value ? value : "");
  } catch (const UsageError &e) {
    usage_error (e.message);
  }
  return TRUE;
}

// Parses and checks the command line, exiting with status 2 on any bad usage. In merge mode it
// returns early, before the checks that only a test run needs.
Options
parse_options (int argc, char **argv)
{
  Options o;
  // A jobs value of -1 marks "not given" and is replaced by the processor count. The timeout
  // defaults match the help text.
  gint jobs = -1, retries = 0, shard_total = 0;
  gboolean merge = FALSE;
  gdouble timeout = 300, stall = 60;
  gboolean list = FALSE, version = FALSE;
  g_auto (GStrv) media = nullptr;
  g_auto (GStrv) scenarios = nullptr;
  g_auto (GStrv) selectors = nullptr;
  g_autofree gchar *templ = nullptr, *shard = nullptr, *known = nullptr, *logs = nullptr,
                   *junit = nullptr, *html = nullptr, *program = nullptr,
                   *durations = nullptr, *durations_out = nullptr, *results = nullptr;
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
      "Run only the I-th of N stable slices of the selected tests; auto: the slice the CI "
      "job's variables name", "I/N|auto" },
    { "shard-total", 0, 0, G_OPTION_ARG_INT, &shard_total,
      "The number of shards, for --shard auto with JOB_COMPLETION_INDEX", "N" },
    { "durations", 0, 0, G_OPTION_ARG_FILENAME, &durations,
      "Balance the shards by the test durations recorded in FILE", "FILE" },
    { "durations-out", 0, 0, G_OPTION_ARG_FILENAME, &durations_out,
      "Record each test's duration in FILE (added to what it holds)", "FILE" },
    { "results", 0, 0, G_OPTION_ARG_FILENAME, &results,
      "Write the results as JSON to FILE, for --merge", "FILE" },
    { "merge", 0, 0, G_OPTION_ARG_NONE, &merge,
      "Merge the results files of the shards given instead of tests", nullptr },
    { "logs-dir", 0, 0, G_OPTION_ARG_FILENAME, &logs,
      "Keep each test's output, error output, reports and graphs under DIR", "DIR" },
    { "junit-xml", 0, 0, G_OPTION_ARG_FILENAME, &junit, "Write a JUnit XML report to FILE",
      "FILE" },
    { "html", 0, 0, G_OPTION_ARG_FILENAME, &html, "Write an HTML report to FILE", "FILE" },
    { "fail-on-skip", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
      reinterpret_cast<gpointer> (on_fail_on_skip),
      "Count skipped tests as failed: all, or only the KINDS named (missing-plugin, "
      "requirements, other; comma-separated)", "KINDS" },
    { "ranvik", 0, 0, G_OPTION_ARG_FILENAME, &program,
      "The ranvik-1.0 to run (default: the one beside this program)", "PROGRAM" },
    ranvik_tool::version_entry (&version),
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &rest, nullptr, nullptr },
    {},
  };

  g_autoptr (GOptionContext) context = g_option_context_new (
      "[TEST-FILE-OR-FOLDER...] | --merge RESULTS...");
  g_option_context_set_summary (context, SUMMARY);
  g_option_context_set_description (context, DESCRIPTION);
  // The group is created with &o as its user data so that the --fail-on-skip callback can write
  // into the Options.
  GOptionGroup *group = g_option_group_new (nullptr, nullptr, nullptr, &o, nullptr);
  g_option_group_add_entries (group, entries);
  g_option_context_set_main_group (context, group);
  g_autoptr (GError) error = nullptr;
  // The parse removes recognised options from argv. Whatever remains, the test files or the
  // results files for --merge, lands in rest through G_OPTION_REMAINING.
  if (!g_option_context_parse (context, &argc, &argv, &error))
    usage_error (error->message);
  // --version prints and exits before any other option is checked.
  if (version) {
    ranvik_tool::print_version (PROGRAM);
    exit (0);
  }

  if (jobs == -1)
    jobs = static_cast<gint> (g_get_num_processors ());
  if (jobs < 1)
    usage_error ("-j must be at least 1, got " + std::to_string (jobs));
  // The negated form also rejects NaN, because every comparison with NaN is false.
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
  // Each --scenarios value is split on commas and each piece is stripped. For example,
  // "--scenarios a, b --scenarios c" yields a, b and c.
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
  /* Said before the run rather than after it. */
  for (const std::string *out : { &o.junit_xml, &o.html }) {
    std::string why;
    if (!out->empty () && !ranvik_tools::output_path_usable (*out, why))
      usage_error ("cannot write " + *out + ": " + why);
  }
  if (durations)
    o.durations = durations;
  if (durations_out)
    o.durations_out = durations_out;
  if (results)
    o.results = results;
  o.merge = merge;
  o.shard_total = shard_total;
  // A merge runs no tests, so it skips the shard, test-selection and program checks, and
  // check_merge_options rejects the options that only a run uses.
  if (o.merge) {
    try {
      check_merge_options (o);
    } catch (const UsageError &e) {
      usage_error (e.message);
    }
    return o;
  }
  if (shard_total < 0)
    usage_error ("--shard-total must be at least 1");
  // --shard-total only has a meaning together with --shard auto.
  if (shard_total && !o.shard_auto)
    usage_error ("--shard-total goes with --shard auto");
  if (o.shard_auto) {
    try {
      resolve_auto_shard (o);
    } catch (const UsageError &e) {
      usage_error (e.message);
    }
  }
  // Tests come from paths, from --media, or from both, and --scenarios alone selects nothing.
  if (o.paths.empty () && o.media.empty ())
    usage_error ("no tests: give .ranviktest files or folders, or --media with --scenarios "
        "(see --help)");
  if (!o.scenarios.empty () && o.media.empty ())
    usage_error ("--scenarios needs --media");
  // The program is located last, only for runs that may start tests; if it cannot be found, the
  // run exits with status 2.
  o.program = find_program (program);
  return o;
}

// Without --logs-dir, a temporary folder is created, and main removes it after the run. A given
// folder is created with its parents, and accepted if it already exists, then made absolute so
// that paths built from it do not depend on the current folder.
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
  // When is_sentinel() holds, the process runs sentinel_main and returns before the locale, the
  // program name or any option is set up.
  if (is_sentinel ())
    return sentinel_main ();
  setlocale (LC_ALL, "");
  g_set_prgname (PROGRAM);
  Options options = parse_options (argc, argv);
  if (options.merge)
    return merge_results (options);

  std::vector<KnownFailure> known;
  std::vector<Test> tests;
  Durations durations, recorded;
  bool have_durations = false;
  // Every loader in this block reports bad input as a UsageError, which ends the run with status 2
  // before any test starts.
  try {
    if (!options.known_failures.empty ()) {
      /* Entries are read with GStreamer's structure parser. */
      g_autoptr (GError) error = nullptr;
      // GStreamer is initialised only when a known-failures file must be read.
      if (!gst_init_check (nullptr, nullptr, &error))
        usage_error (std::string ("cannot initialise GStreamer: ") + error->message);
      known = load_known_failures (options.known_failures);
    }
    if (!options.durations.empty ()) {
      // A missing durations file is not an error: have_durations stays false and the shard split
      // gets no durations.
      durations = load_durations (options.durations, have_durations);
      if (!have_durations)
        fprintf (stderr, "%s: no durations file %s yet: the tests are dealt in turn\n", PROGRAM,
            options.durations.c_str ());
    }
    /* Read now, so that a file that cannot be added to stops the run
     * before it starts rather than after. */
    if (!options.durations_out.empty ()) {
      bool found = false;
      recorded = load_durations (options.durations_out, found);
    }
    tests = discover_selection (options);
  } catch (const UsageError &e) {
    usage_error (e.message);
  }

  // The whole selection is recorded before sharding. Its hash lets --merge check that every shard
  // started from the same tests.
  RunInfo info;
  for (const auto &t : tests)
    info.selection.push_back (t.name);
  info.selection_hash = selection_hash (info.selection);
  // Durations are passed only when the file existed; otherwise take_shard receives null.
  if (options.shard_count > 0)
    tests = take_shard (std::move (tests), options, have_durations ? &durations : nullptr, info);
  // Known failures and the skip policy are attached only to the tests of this shard.
  for (auto &t : tests) {
    t.known = find_known_failure (known, t.name);
    t.fail_on_skip = options.fail_on_skip;
  }

  // --list prints after sharding, so it shows only this shard's tests, with control characters
  // escaped by terminal_text.
  if (options.list) {
    for (const auto &t : tests)
      printf ("%s\n", terminal_text (t.name).c_str ());
    return 0;
  }
  if (tests.empty ()) {
    /* A suite smaller than its number of shards leaves some shards empty:
     * nothing failed there (and its results file says it ran). Anything
     * else that selects nothing is a mistake worth a failing status. */
    fprintf (stderr, "%s: no test selected\n", PROGRAM);
    // An empty shard of a non-empty selection exits with 0. For example, 3 tests with --shard 5/5
    // leave shard 5 empty. A selection that is empty before sharding exits with 1.
    bool empty_shard = options.shard_count > 1 && !info.selection.empty ();
    // The results file is written even for an empty shard, so that a later merge finds this shard
    // present.
    if (!options.results.empty () && !write_results (options.results, tests, info))
      return 1;
    return empty_shard ? 0 : 1;
  }

  prepare_logs_dir (options);
  gint64 start = g_get_monotonic_time ();
  // Requirements are checked before run_tests, so that skipped tests never start a process.
  check_requirements (tests, options);
  // complete is false when run_tests returns before finishing the suite, and that alone makes the
  // exit status 1.
  bool complete = run_tests (tests, options);
  double wall = (g_get_monotonic_time () - start) / double (G_USEC_PER_SEC);

  auto advice = known_failures_advice (tests, known);
  bool show_logs = !options.logs_dir_is_temporary;
  print_summary (tests, wall, !complete, show_logs);
  if (!advice.empty ()) {
    printf ("\nKnown-failures entries:\n");
    for (const auto &line : advice)
      printf ("  %s\n", line.c_str ());
    fflush (stdout);
  }
  // Each writer is still tried after an earlier one fails, and any single failure makes the status
  // 1.
  bool written = true;
  if (!options.junit_xml.empty ())
    written &= write_junit (tests, options.junit_xml, wall, show_logs);
  if (!options.html.empty ())
    written &= write_html (tests, options.html, wall);
  if (!options.results.empty ()) {
    info.wall_seconds = wall;
    info.interrupted = !complete;
    info.logs_kept = show_logs;
    written &= write_results (options.results, tests, info);
  }
  if (!options.durations_out.empty ()) {
    record_durations (recorded, tests);
    std::string error;
    if (!save_durations (options.durations_out, recorded, error)) {
      fprintf (stderr, "%s: cannot write %s: %s\n", PROGRAM, options.durations_out.c_str (),
          error.c_str ());
      written = false;
    }
  }
  if (options.logs_dir_is_temporary)
    remove_tree (options.logs_dir);

  // The status is 1 for an incomplete run, an output that could not be written, or any test whose
  // verdict verdict_is_bad judges bad.
  bool bad = !complete || !written;
  for (const auto &t : tests)
    bad |= verdict_is_bad (t.verdict);
  return bad ? 1 : 0;
}
