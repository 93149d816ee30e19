/* The suite's report server against clients that do not play by the rules:
 * any local process can connect to it, and every test (and every command a
 * test runs) knows its address and its test's id. Each case runs the real
 * ranvik-suite-1.0 on a small suite while a misbehaving client talks to it:
 * the suite must end within 30 s and 200 MB with the verdicts it would have
 * had anyway, say once what it ignored, and keep reports.json bounded. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
/* The sanitizer's shadow memory and quarantine come on top of the run. */
constexpr long MAX_RSS_KB = 600 * 1024;
#else
constexpr long MAX_RSS_KB = 200 * 1024;
#endif
constexpr int MAX_SECONDS = 30;

const char *const QUICK = "meta, args={\"videotestsrc num-buffers=3 ! fakesink\"}\n";

struct SuiteRun {
  RunResult result;
  double seconds = 0;
};

std::string
describe (const SuiteRun &run)
{
  const RunResult &r = run.result;
  return "status " + std::to_string (r.status) + (r.signaled ? " (signaled)" : "") + " after "
      + std::to_string (run.seconds) + " s\n--- stdout ---\n" + r.out.substr (0, 6000)
      + "\n--- stderr ---\n" + r.err.substr (0, 6000);
}

/* The summary's line for @n passed tests. */
std::string
passed (size_t n)
{
  g_autofree gchar *line = g_strdup_printf ("  %-16s %6zu\n", "passed", n);
  return line;
}

long
children_max_rss_kb ()
{
  struct rusage usage = {};
  getrusage (RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

std::string
slurp (const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &text, &len, nullptr))
    return "";
  return std::string (text, len);
}

/* A test file whose scenario runs @command with sh: it inherits
 * RANVIK_SERVER and RANVIK_UUID. */
std::string
test_running (const std::string &command)
{
  std::string escaped;
  for (char c : command) {
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c;
  }
  return "meta, args={\"videotestsrc is-live=true ! fakesink\"}\n"
         "run-command, argv={sh, -c, \"" + escaped + "\"}, timeout=25.0\nstop\n";
}

/* Runs the suite on @dir/t with its logs in @dir/logs, @prefix (e.g. a
 * ulimit) before it. */
SuiteRun
run_suite (const std::string &dir, const std::string &prefix = "",
    std::vector<std::string> extra = {})
{
  std::string command = prefix + "exec \"$0\" \"$@\"";
  std::vector<std::string> argv = { "sh", "-c", command, RANVIK_TEST_SUITE_PROGRAM,
    "--logs-dir", dir + "/logs", "-j", "2", "--timeout", "25" };
  argv.insert (argv.end (), extra.begin (), extra.end ());
  argv.push_back (dir + "/t");
  const gint64 start = g_get_monotonic_time ();
  SuiteRun run;
  run.result = run_command (argv, {}, MAX_SECONDS * 2);
  run.seconds = (g_get_monotonic_time () - start) / 1e6;
  return run;
}

/* A suite whose first test writes the server's address to @dir/address,
 * then @n quick tests. */
void
write_addressed_suite (const std::string &dir, int n)
{
  g_mkdir_with_parents ((dir + "/t").c_str (), 0755);
  write_file (dir + "/t", "a-address.ranviktest",
      test_running ("echo $RANVIK_SERVER > " + dir + "/address.tmp && mv " + dir
          + "/address.tmp " + dir + "/address"));
  for (int i = 0; i < n; i++) {
    char name[32];
    g_snprintf (name, sizeof name, "q%02d.ranviktest", i);
    write_file (dir + "/t", name, QUICK);
  }
}

/* Runs the suite of write_addressed_suite() while the flood client floods
 * it from outside (not a descendant of the suite) in @mode. */
SuiteRun
run_flooded (const std::string &dir, const std::string &prefix,
    const std::vector<std::string> &flood_args)
{
  std::atomic<bool> done = false;
  std::thread flooder ([&] {
    std::string address;
    while (!done && address.empty ()) {
      g_usleep (20000);
      address = slurp (dir + "/address");
    }
    while (!address.empty () && g_ascii_isspace (address.back ()))
      address.pop_back ();
    if (address.empty ())
      return;
    std::vector<std::string> argv = { REPORT_FLOOD_CLIENT };
    argv.insert (argv.end (), flood_args.begin (), flood_args.end ());
    run_command (argv, { { "RANVIK_SERVER", address }, { "FLOOD_STOP_FILE", dir + "/stop" } },
        MAX_SECONDS * 2);
  });
  SuiteRun run = run_suite (dir, prefix);
  done = true;
  write_file (dir, "stop", "");
  flooder.join ();
  return run;
}

void
expect_bounded (const SuiteRun &run)
{
  EXPECT_FALSE (run.result.signaled) << describe (run);
  EXPECT_LT (run.seconds, MAX_SECONDS) << describe (run);
  EXPECT_LE (children_max_rss_kb (), MAX_RSS_KB) << describe (run);
}

/* Idle connections used to hold every finished test for its 2 s drain,
 * and, under a low file limit, to make tests fail for want of files. */
TEST (ReportServerFlood, IdleConnectionsNeitherSlowTheSuiteNorStarveItOfFiles)
{
  const int tests = 10;
  const std::string ulimit = "ulimit -n 256 && ";
  const std::string calm = temp_dir ();
  write_addressed_suite (calm, tests);
  SuiteRun baseline = run_suite (calm, ulimit);
  ASSERT_EQ (baseline.result.status, 0) << describe (baseline);

  const std::string dir = temp_dir ();
  write_addressed_suite (dir, tests);
  SuiteRun run = run_flooded (dir, ulimit, { "idle", "300", "60" });
  expect_bounded (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);
  EXPECT_TRUE (contains (run.result.out, passed (tests + 1))) << describe (run);
  /* One drain of 2 s per test would add 20 s. */
  EXPECT_LT (run.seconds, baseline.seconds + 8) << "baseline " << baseline.seconds << " s\n"
      << describe (run);
  EXPECT_FALSE (contains (run.result.err, "Too many open files")) << describe (run);
  EXPECT_FALSE (contains (run.result.out, "Too many open files")) << describe (run);
  /* Said once, then counted. */
  EXPECT_LE (count_occurrences (run.result.err, "\n"), 4u) << describe (run);
}

/* 40 connections announcing 16 MiB frames used to be buffered whole. */
TEST (ReportServerFlood, BigFramesAreNotHeldInMemory)
{
  const std::string dir = temp_dir ();
  write_addressed_suite (dir, 4);
  write_file (dir + "/t", "named-big.ranviktest",
      test_running (std::string (REPORT_FLOOD_CLIENT) + " big-named 40"));
  SuiteRun run = run_flooded (dir, "", { "big", "40", "60" });
  expect_bounded (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);
  EXPECT_TRUE (contains (run.result.out, passed (6))) << describe (run);
  EXPECT_TRUE (contains (run.result.err, "closed a report-server connection: a first message "
      "of more than 64 KiB")) << describe (run);
  EXPECT_TRUE (contains (run.result.err, "test named-big: ignoring a report-server message: a "
      "message of 16777216 bytes was dropped (at most 1048576)")) << describe (run);
  /* The frames after the dropped ones are read (at most 16 connections of
   * one test at once: the others are closed). */
  std::string reports = slurp (dir + "/logs/named-big/reports.json");
  EXPECT_TRUE (contains (reports, "flood::after-big")) << reports.substr (0, 2000);
  EXPECT_LT (reports.size (), 64u * 1024) << reports.substr (0, 2000);
}

/* 600 reports of 1 MB used to be kept whole, in memory and on disk, and
 * reading them all takes longer than a test may run. */
TEST (ReportServerFlood, ReportsAreBoundedInBytes)
{
  const std::string dir = temp_dir ();
  g_mkdir_with_parents ((dir + "/t").c_str (), 0755);
  write_file (dir + "/t", "many.ranviktest",
      test_running (std::string (REPORT_FLOOD_CLIENT) + " reports 600 1000000"));
  SuiteRun run = run_suite (dir, "", { "--html", dir + "/report.html" });
  expect_bounded (run);
  EXPECT_EQ (run.result.status, 0) << describe (run);

  const std::string path = dir + "/logs/many/reports.json";
  GStatBuf st;
  ASSERT_EQ (g_stat (path.c_str (), &st), 0) << path;
  EXPECT_LE (st.st_size, 17 * 1024 * 1024) << path;
  std::ifstream in (path);
  std::string line, last;
  size_t lines = 0, truncated = 0;
  while (std::getline (in, line)) {
    lines++;
    EXPECT_LE (line.size (), 64u * 1024) << "line " << lines;
    if (contains (line, "\"truncated\":"))
      truncated++;
    last = line;
  }
  /* The first reports are read and written cut, each saying what it
   * dropped; the others are skipped unread, and the last line says how
   * many. */
  EXPECT_GE (truncated, 10u);
  EXPECT_LT (truncated, 600u);
  EXPECT_TRUE (g_str_has_prefix (last.c_str (), "{\"type\":\"dropped\",\"messages\":")) << last;
  EXPECT_TRUE (contains (slurp (path).substr (0, 70000), "more bytes dropped]"));
  GStatBuf html;
  ASSERT_EQ (g_stat ((dir + "/report.html").c_str (), &html), 0);
  EXPECT_LT (html.st_size, 4 * 1024 * 1024);
}

/* A message with a member of the wrong type used to crash the suite
 * (a number as "type"); any test can send one through a command it runs. */
TEST (ReportServerFlood, MessagesOfTheWrongShapeAreIgnoredWithOneWarning)
{
  const std::string dir = temp_dir ();
  g_mkdir_with_parents ((dir + "/t").c_str (), 0755);
  write_file (dir + "/t", "hostile.ranviktest",
      test_running (std::string (REPORT_FLOOD_CLIENT) + " hostile"));
  write_file (dir + "/t", "quiet.ranviktest", QUICK);
  SuiteRun run = run_suite (dir, "", { "--junit-xml", dir + "/junit.xml" });
  expect_bounded (run);
  const std::string &err = run.result.err;
  EXPECT_TRUE (contains (err, "ranvik-suite-1.0: warning: test hostile: ignoring a "
      "report-server message: \"type\" is an integer, not a string")) << describe (run);
  /* Text that is no JSON object counts among them: said, not dropped. */
  EXPECT_TRUE (contains (err, "test hostile: 16 more malformed report-server message(s) "
      "ignored")) << describe (run);
  EXPECT_TRUE (contains (err, "closed a report-server connection: a first message that does "
      "not name a test: \"uuid\" is an integer, not a string")) << describe (run);
  EXPECT_TRUE (contains (err, "closed 4 report-server connections")) << describe (run);
  /* Still heard after all that, and nothing of the rest kept. */
  std::string reports = slurp (dir + "/logs/hostile/reports.json");
  EXPECT_TRUE (contains (reports, "flood::still-heard")) << reports;
  for (const char *ignored : { "\"type\":18", "\"issue-id\":7", "soon", "[[[" })
    EXPECT_FALSE (contains (reports, ignored)) << ignored << "\n" << reports;
  EXPECT_TRUE (contains (slurp (dir + "/junit.xml"), "name=\"quiet\"")) << describe (run);
  EXPECT_TRUE (contains (run.result.out, "quiet")) << describe (run);
}

} // namespace
