/* ranvik-suite-1.0 spread over several machines: a suite run as four shards
 * in four processes, each in a working and output folder of its own, and
 * merged into one verdict that must equal a single run's; the shard taken
 * from the CI's variables; the split balanced by recorded durations; merges
 * that must fail (a shard missing, given twice, or from another selection)
 * and results files that are not results. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "ranvik-test.h"

#include <sys/stat.h>

using namespace ranvik_test;

namespace {

std::string
make_fifo (const std::string &path)
{
  // On failure the path is still returned, so the table of cases can still be built and that case
  // then fails on its own.
  EXPECT_EQ (mkfifo (path.c_str (), 0600), 0) << path;
  return path;
}



/* The CI variables of the machine running these tests must not choose the
 * shards of the suites they run. */
std::map<std::string, std::string>
ci_env (std::map<std::string, std::string> extra = {})
{
  // Each of the three variables is given an empty value unless @extra sets it.
  std::map<std::string, std::string> env = { { "CI_NODE_INDEX", "" }, { "CI_NODE_TOTAL", "" },
      { "JOB_COMPLETION_INDEX", "" } };
  for (auto &[k, v] : extra)
    env[k] = v;
  return env;
}

/* Runs the suite program in @cwd. */
RunResult
run_suite_in (const std::string &cwd, std::vector<std::string> args,
    const std::map<std::string, std::string> &env = ci_env (), int timeout_s = 240)
{
  // With sh -c, $0 is @cwd and "$@" is the program and its arguments. The cd and exec give the
  // program @cwd as its working folder, so relative outputs such as "logs" and "results.json" land
  // there. Because the path arrives as an argument, it needs no shell quoting.
  std::vector<std::string> argv = { "sh", "-c", "cd \"$0\" && exec \"$@\"", cwd,
      RANVIK_TEST_SUITE_PROGRAM };
  argv.insert (argv.end (), args.begin (), args.end ());
  return run_command (argv, env, timeout_s);
}

RunResult
run_suite (std::vector<std::string> args, const std::map<std::string, std::string> &env = ci_env ())
{
  // Runs in the test process's own working folder, so paths given to it must be absolute.
  args.insert (args.begin (), RANVIK_TEST_SUITE_PROGRAM);
  return run_command (args, env, 240);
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

std::vector<std::string>
lines_of (const std::string &text)
{
  std::vector<std::string> v;
  // Empty pieces are dropped, including the one after a trailing newline. "a\nb\n" gives {"a",
  // "b"}.
  g_auto (GStrv) lines = g_strsplit (text.c_str (), "\n", -1);
  for (gchar **l = lines; *l; l++)
    if (**l)
      v.emplace_back (*l);
  return v;
}

/* The suite: 44 test files in four folders; most pass, some fail with a
 * critical issue, some are skipped, one fails as known. */
const char *const PASS = "meta, args={\"fakesrc num-buffers=1 ! fakesink\"}\n";
// identity's error-after=5 makes the pipeline post an error after five buffers. The failure comes
// from the runtime::error-on-bus issue that KNOWN_FAILURES names.
const char *const FAIL =
    "meta, args={\"videotestsrc num-buffers=30 ! identity error-after=5 ! fakesink\"}\n";
// An element that does not exist; the suite reports this test as skipped.
const char *const SKIP = "meta, args={\"nosuchelement ! fakesink\"}\n";
// d.known runs FAIL too, but this entry turns its failure into a known one. That is why the single
// run has two failures and JUnit marks d.known as "skipped:".
const char *const KNOWN_FAILURES = "known-failure, test=\"d.known\", outcome=failed, "
                                   "issue-id=runtime::error-on-bus, reason=\"bug 7\"\n";
// 40 passing tests from the loop, plus fails-1, fails-2, skips and known.
constexpr size_t SUITE_SIZE = 44;

std::string
make_suite ()
{
  std::string dir = temp_dir ();
  const char *folders[] = { "a", "b", "c", "d" };
  for (const char *f : folders)
    g_mkdir_with_parents ((dir + "/" + f).c_str (), 0755);
  // The files go round the four folders in turn: i=5 writes b/t05.ranviktest, which becomes the
  // test "b.t05". Each folder gets 10 of them.
  for (int i = 0; i < 40; i++) {
    char name[64];
    g_snprintf (name, sizeof name, "%s/t%02d.ranviktest", folders[i % 4], i);
    write_file (dir, name, PASS);
  }
  write_file (dir, "b/fails-1.ranviktest", FAIL);
  write_file (dir, "c/fails-2.ranviktest", FAIL);
  write_file (dir, "a/skips.ranviktest", SKIP);
  write_file (dir, "d/known.ranviktest", FAIL);
  write_file (dir, "known-failures.txt", KNOWN_FAILURES);
  return dir;
}

/* testcase "classname.name" -> "element:type" ("" for a plain pass), as an
 * XML parser reads the JUnit file, and the testsuite's counts. */
struct JUnit {
  bool parsed = false;
  // For example "b.fails-1" maps to "failure:failed", and a plain pass maps to "".
  std::map<std::string, std::string> cases;
  // The attributes of the last testsuite element read.
  std::map<std::string, std::string> counts;
  // The key of the testcase being read, "" between testcases.
  std::string current;
  int depth = 0;
};

JUnit
parse_junit (const std::string &text)
{
  JUnit j;
  GMarkupParser parser = {};
  // A lambda without captures converts to the C callback pointer. The state comes through the user
  // data, which is &j.
  parser.start_element = [] (GMarkupParseContext *, const gchar *element, const gchar **names,
      const gchar **values, gpointer data, GError **) {
    auto &j = *static_cast<JUnit *> (data);
    std::map<std::string, std::string> a;
    for (int i = 0; names[i]; i++)
      a[names[i]] = values[i];
    if (strcmp (element, "testsuite") == 0) {
      j.counts = a;
    } else if (strcmp (element, "testcase") == 0) {
      j.current = a["classname"] + "." + a["name"];
      j.cases[j.current] = "";
    } else if (!j.current.empty () && j.cases[j.current].empty ()
        && strcmp (element, "system-out") != 0 && strcmp (element, "system-err") != 0) {
      j.cases[j.current] = std::string (element) + ":" + a["type"];
    }
  };
  parser.end_element = [] (GMarkupParseContext *, const gchar *element, gpointer data,
      GError **) {
    // Clearing the key stops elements after a testcase from being charged to it.
    if (strcmp (element, "testcase") == 0)
      static_cast<JUnit *> (data)->current.clear ();
  };
  GMarkupParseContext *ctx = g_markup_parse_context_new (&parser, G_MARKUP_DEFAULT_FLAGS, &j,
      nullptr);
  // True only if both steps succeed. A truncated file can pass parse() and fail only at
  // end_parse(), when open elements remain.
  j.parsed = g_markup_parse_context_parse (ctx, text.c_str (), text.size (), nullptr)
      && g_markup_parse_context_end_parse (ctx, nullptr);
  g_markup_parse_context_free (ctx);
  return j;
}

/* The summary's count lines ("  passed   38") and its table of the tests
 * that did not plainly pass ("failed b.fails-1"), without times. */
std::string
summary_outcomes (const std::string &out)
{
  // The newline makes "Summary: " count only at the start of a line. The marker text makes any
  // comparison fail visibly.
  auto at = out.find ("\nSummary: ");
  if (at == std::string::npos)
    return "<no summary>";
  std::string s;
  bool table = false;
  for (const auto &line : lines_of (out.substr (at + 1))) {
    // Splitting on single spaces leaves empty words between aligned columns, and these are
    // dropped.
    g_auto (GStrv) words = g_strsplit_set (line.c_str (), " ", -1);
    std::vector<std::string> w;
    for (gchar **x = words; *x; x++)
      if (**x)
        w.emplace_back (*x);
    if (w.empty () || w[0] == "Summary:")
      continue;
    if (w[0] == "RESULT") {
      table = true;
      continue;
    }
    // Before the RESULT header, two-word lines are counts such as "passed 40". After it, a row
    // whose third word is a unit keeps only its first and last words, so "failed 0.8 s b.fails-1"
    // becomes "failed b.fails-1". With the times gone, the single and merged summaries can be
    // compared exactly.
    if (!table && w.size () == 2)
      s += w[0] + " " + w[1] + "\n";
    else if (table && w.size () >= 4 && (w[2] == "s" || w[2] == "min"))
      s += w[0] + " " + w.back () + "\n";
  }
  return s;
}

/* One suite, run once whole and once as four shards, merged. */
struct ShardedRun {
  std::string suite, single_dir, merge_dir;
  RunResult single, merge;
  std::vector<std::string> shard_dirs;
  std::vector<RunResult> shards;
};

const ShardedRun &
sharded_run ()
{
  // Built once and never deleted. Every Shards test that needs the single, shard and merge runs
  // shares it, so all that work happens only once.
  static ShardedRun *run = [] {
    auto *r = new ShardedRun;
    r->suite = make_suite ();
    std::string known = r->suite + "/known-failures.txt";
    r->single_dir = temp_dir ();
    // Outputs are relative, so they land in single_dir. The suite and the known-failures file are
    // absolute.
    r->single = run_suite_in (r->single_dir, { "-j", "2", "--known-failures", known,
        "--logs-dir", "logs", "--junit-xml", "junit.xml", "--results", "results.json",
        r->suite });

    /* Four "machines": four processes at once, each with its own working
     * folder, logs and outputs, each told its shard by the CI's
     * variables. */
    r->shard_dirs.resize (4);
    // Both vectors are sized before any thread starts, so each thread writes only its own slot and
    // nothing reallocates under it.
    r->shards.resize (4);
    std::vector<std::thread> machines;
    for (int i = 0; i < 4; i++) {
      r->shard_dirs[i] = temp_dir ();
      // Only the pointer, the index and a copy of the known-failures path are captured, so each
      // thread depends only on the heap object.
      machines.emplace_back ([r, i, known] {
        // CI_NODE_INDEX counts from 1, so i=0 becomes shard 1/4.
        r->shards[i] = run_suite_in (r->shard_dirs[i], { "-j", "1", "--shard", "auto",
            "--known-failures", known, "--logs-dir", "logs", "--junit-xml", "junit.xml",
            "--results", "results.json", r->suite },
            ci_env ({ { "CI_NODE_INDEX", std::to_string (i + 1) }, { "CI_NODE_TOTAL", "4" } }));
      });
    }
    // Every shard must have finished writing its results.json before the merge reads them.
    for (auto &m : machines)
      m.join ();

    r->merge_dir = temp_dir ();
    // The merge writes its JUnit and HTML into merge_dir, and the results files are given as
    // absolute paths into each shard's folder.
    std::vector<std::string> args = { "--merge", "--junit-xml", "junit.xml", "--html",
        "page.html" };
    for (const auto &d : r->shard_dirs)
      args.push_back (d + "/results.json");
    r->merge = run_suite_in (r->merge_dir, args);
    return r;
  }();
  return *run;
}

} // namespace

TEST (Shards, FourMachinesMergeIntoTheVerdictOfOneRun)
{
  const auto &run = sharded_run ();
  // fails-1 and fails-2 fail, while d.known's failure is known and does not count.
  EXPECT_EQ (run.single.status, 1) << "two tests fail\n" << describe (run.single);
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    const auto &s = run.shards[i];
    std::string label = std::to_string (i + 1) + "/4";
    EXPECT_TRUE (contains (s.err, "shard " + label + " (from CI_NODE_INDEX="
        + std::to_string (i + 1) + ", CI_NODE_TOTAL=4)")) << describe (s);
    // 44 tests over 4 shards make 11 each.
    EXPECT_TRUE (contains (s.out, "Summary: 11 test(s)")) << describe (s);
    EXPECT_TRUE (g_file_test ((run.shard_dirs[i] + "/logs").c_str (), G_FILE_TEST_IS_DIR))
        << "each machine keeps its own logs";
    JUnit j = parse_junit (slurp (run.shard_dirs[i] + "/junit.xml"));
    ASSERT_TRUE (j.parsed) << label;
    // A name seen twice means two shards ran the same test.
    for (const auto &[name, result] : j.cases)
      EXPECT_TRUE (seen.insert (name).second) << name << " ran on two machines";
  }
  // With no duplicates and all 44 seen, the shards split the suite exactly.
  EXPECT_EQ (seen.size (), SUITE_SIZE);

  EXPECT_EQ (run.merge.status, 1) << "the merged verdict is the single run's\n"
                                  << describe (run.merge);
  EXPECT_TRUE (contains (run.merge.out, "Merging 4 results file(s) of 44 selected test(s)"))
      << describe (run.merge);
  // A complete and consistent merge writes nothing on stderr.
  EXPECT_TRUE (run.merge.err.empty ()) << describe (run.merge);

  /* The same outcome per test, in the summary and in JUnit. */
  std::string single_summary = summary_outcomes (run.single.out);
  EXPECT_TRUE (contains (single_summary, "passed 40")) << single_summary;
  EXPECT_TRUE (contains (single_summary, "failed b.fails-1")) << single_summary;
  EXPECT_TRUE (contains (single_summary, "known-failure d.known")) << single_summary;
  EXPECT_EQ (summary_outcomes (run.merge.out), single_summary);

  JUnit single = parse_junit (slurp (run.single_dir + "/junit.xml"));
  JUnit merged = parse_junit (slurp (run.merge_dir + "/junit.xml"));
  ASSERT_TRUE (single.parsed);
  ASSERT_TRUE (merged.parsed);
  EXPECT_EQ (single.cases.size (), SUITE_SIZE);
  // The same names with the same outcome element and type, case by case.
  EXPECT_EQ (merged.cases, single.cases);
  for (const char *count : { "tests", "failures", "errors", "skipped" })
    EXPECT_EQ (merged.counts[count], single.counts[count]) << count;
  EXPECT_EQ (merged.cases["b.fails-1"], "failure:failed");
  EXPECT_EQ (merged.cases["d.known"], "skipped:");

  /* The page links the failed test's logs where its machine kept them. */
  std::string html = slurp (run.merge_dir + "/page.html");
  auto section = html.find ("<h2>b.fails-1");
  ASSERT_NE (section, std::string::npos) << "a section for the failed test";
  // If no "</section>" follows, npos minus section overflows to a huge count, and substr takes the
  // rest of the page.
  std::string part = html.substr (section, html.find ("</section>", section) - section);
  EXPECT_TRUE (contains (part, "runtime::error-on-bus")) << part.substr (0, 2000);
  bool on_a_machine = false;
  for (const auto &d : run.shard_dirs)
    on_a_machine |= contains (part, d + "/logs/b.fails-1");
  EXPECT_TRUE (on_a_machine) << part.substr (0, 2000);
  // The page escapes ">" as "&gt;".
  EXPECT_TRUE (contains (part, "=======&gt; Test FAILED")) << "the output's end, read in place";
  EXPECT_TRUE (contains (part, "src=\"data:image/svg+xml;base64,")) << "and its pipeline graph";
}

TEST (Shards, ResultsFileSaysWhatRanAndWhatWasSelected)
{
  const auto &run = sharded_run ();
  // Shard 2/4 of the 44-test selection. Its file names tests run on other shards too, such as
  // a.skips and d.t39, alongside its own index and total.
  std::string text = slurp (run.shard_dirs[1] + "/results.json");
  for (const char *needle : { "\"format\" : \"ranvik-suite-results\"", "\"version\" : 1",
           "\"index\" : 2", "\"total\" : 4", "\"count\" : 44", "\"a.skips\"",
           "\"d.t39\"", "\"hash\" : \"" })
    EXPECT_TRUE (contains (text, needle)) << needle << "\n" << text.substr (0, 3000);
  std::string single = slurp (run.single_dir + "/results.json");
  auto fails = single.find ("\"name\" : \"b.fails-1\"");
  ASSERT_NE (fails, std::string::npos);
  // The fields are looked for only in the first 1500 characters after the test's name.
  std::string entry = single.substr (fails, 1500);
  for (const char *needle : { "\"outcome\" : \"failed\"", "\"issue-ids\" : [",
           "\"runtime::error-on-bus\"", "\"first-critical\" : {", "\"duration\" : " })
    EXPECT_TRUE (contains (entry, needle)) << needle << "\n" << entry;
}

TEST (Shards, MergeFailsOnMissingDuplicatedOrForeignShards)
{
  const auto &run = sharded_run ();
  auto results = [&] (int i) { return run.shard_dirs[i] + "/results.json"; };

  /* A shard of another selection: the same suite run with -k. */
  std::string other = temp_dir ();
  // Same suite and same shard shape, but -k selects different tests, so its file must not merge
  // with the others.
  auto foreign_run = run_suite_in (other, { "-k", "a.", "--shard", "2/4", "--results",
      "results.json", "--logs-dir", "logs", run.suite });
  ASSERT_TRUE (g_file_test ((other + "/results.json").c_str (), G_FILE_TEST_IS_REGULAR))
      << describe (foreign_run);

  struct Case {
    const char *what;
    std::vector<std::string> files;
    std::string message;
  };
  // Index 2 is shard 3/4, so leaving it out must name "3/4". The "alone" case gives only shard 3
  // and leaves most selected tests unaccounted for.
  const Case cases[] = {
    { "missing shard", { results (0), results (1), results (3) }, "shard 3/4 is missing" },
    { "shard given twice", { results (0), results (1), results (1), results (2), results (3) },
      "shard 2/4 is given more than once" },
    { "shard of another selection", { results (0), other + "/results.json", results (2),
      results (3) }, other + "/results.json comes from another selection of tests" },
    { "alone", { results (2) }, "selected test(s) are in no shard's results" },
  };
  // Each bad merge exits with 1, not the usage error 2, names the problem and still writes JUnit
  // that parses.
  for (const auto &c : cases) {
    std::vector<std::string> args = { "--merge" };
    args.insert (args.end (), c.files.begin (), c.files.end ());
    std::string junit = temp_dir () + "/junit.xml";
    args.push_back ("--junit-xml");
    args.push_back (junit);
    auto r = run_suite (args);
    EXPECT_EQ (r.status, 1) << c.what << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.what << ": wanted " << c.message << "\n"
                                              << describe (r);
    /* The report still shows what is known, the missing tests as not run. */
    JUnit j = parse_junit (slurp (junit));
    EXPECT_TRUE (j.parsed) << c.what;
  }

  /* All shards but only passing tests: still green only when complete. */
  auto whole = run_suite ({ "--merge", results (3), results (2), results (1), results (0) });
  EXPECT_EQ (whole.status, 1) << "two tests failed\n" << describe (whole);
  EXPECT_TRUE (whole.err.empty ()) << describe (whole);
}

TEST (Shards, AnEmptyShardStillReportsThatItRan)
{
  /* One selected test, two shards: the second has nothing to run, passes,
   * and its results file is what tells the merge it was not lost. */
  const auto &run = sharded_run ();
  std::string dir = temp_dir ();
  // One selected test over two shards leaves shard 2/2 with nothing to run.
  auto first = run_suite_in (dir, { "-k", "a.t00", "--shard", "1/2", "--results", "one.json",
      run.suite });
  auto second = run_suite_in (dir, { "-k", "a.t00", "--shard", "2/2", "--results", "two.json",
      run.suite });
  EXPECT_EQ (first.status, 0) << describe (first);
  EXPECT_EQ (second.status, 0) << describe (second);
  auto merged = run_suite_in (dir, { "--merge", "one.json", "two.json" });
  EXPECT_EQ (merged.status, 0) << describe (merged);
  EXPECT_TRUE (contains (merged.out, "Summary: 1 test(s), 1 run(s)")) << describe (merged);
  // Without the empty shard's file, the merge cannot tell that shard 2/2 ran.
  auto without = run_suite_in (dir, { "--merge", "one.json" });
  EXPECT_EQ (without.status, 1) << describe (without);
  EXPECT_TRUE (contains (without.err, "shard 2/2 is missing")) << describe (without);

  /* Options that choose or run tests have no meaning in a merge. */
  auto mixed = run_suite_in (dir, { "--merge", "-k", "a.t00", "one.json", "two.json" });
  // Status 2 is a usage error: -k only makes sense when choosing tests.
  EXPECT_EQ (mixed.status, 2) << describe (mixed);
  EXPECT_TRUE (contains (mixed.err, "-k does not go with --merge")) << describe (mixed);
  auto nothing = run_suite_in (dir, { "--merge" });
  EXPECT_EQ (nothing.status, 2) << describe (nothing);
  EXPECT_TRUE (contains (nothing.err, "--merge needs the results files")) << describe (nothing);
}

TEST (Shards, BadResultsFilesAreUsageErrorsNamingTheFile)
{
  const auto &run = sharded_run ();
  std::string good = slurp (run.shard_dirs[0] + "/results.json");
  ASSERT_FALSE (good.empty ());
  std::string dir = temp_dir ();
  std::string newer = good;
  auto v = newer.find ("\"version\" : 1");
  ASSERT_NE (v, std::string::npos);
  // 13 is the length of "\"version\" : 1", so only the digit changes.
  newer.replace (v, 13, "\"version\" : 9");
  std::string edited = good;
  auto t = edited.find ("\"a.t00\"");
  ASSERT_NE (t, std::string::npos);
  // 7 is the length of "\"a.t00\"". The renamed test no longer matches the selection the file
  // records.
  edited.replace (t, 7, "\"a.t99\"");

  struct Case {
    const char *what;
    std::string file;
    std::string message;
  };
  // write_file() returns the written path, which each case then expects to be named in stderr.
  const Case cases[] = {
    { "truncated", write_file (dir, "truncated.json", good.substr (0, good.size () / 2)),
      "not a results file: invalid JSON" },
    { "not JSON", write_file (dir, "junit.json", "<?xml version=\"1.0\"?><testsuites/>\n"),
      "not a results file: invalid JSON" },
    { "empty", write_file (dir, "empty.json", ""), "not a results file" },
    { "other JSON", write_file (dir, "other.json", "{\"durations\": {}}\n"),
      "not a results file: \"format\" is not \"ranvik-suite-results\"" },
    { "unknown version", write_file (dir, "newer.json", newer),
      "results file of version 9, this program reads version 1" },
    { "edited selection", write_file (dir, "edited.json", edited),
      "does not match its list of tests" },
    { "missing", dir + "/nonexistent.json", "cannot read the results file" },
    /* A FIFO would block the merge for ever, a device fill its memory. */
    { "a FIFO", make_fifo (dir + "/fifo.json"), "not a regular file" },
    { "a device", "/dev/zero", "not a regular file" },
  };
  // Each bad file follows a good shard file. The merge must stop with usage status 2, name the
  // file, and print nothing on stdout.
  for (const auto &c : cases) {
    auto r = run_suite ({ "--merge", run.shard_dirs[1] + "/results.json", c.file });
    EXPECT_EQ (r.status, 2) << c.what << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.file)) << c.what << ": the file is named\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.what << ": wanted " << c.message << "\n"
                                              << describe (r);
    EXPECT_TRUE (r.out.empty ()) << c.what << "\n" << r.out;
  }
}

namespace {

/* The names --list prints for these arguments, checking the status. */
std::vector<std::string>
listed (const std::string &suite, std::vector<std::string> args,
    const std::map<std::string, std::string> &env = ci_env (), std::string *err = nullptr)
{
  // --list goes first and the suite last, with the other options between them.
  args.insert (args.begin (), "--list");
  args.push_back (suite);
  auto r = run_suite (args, env);
  EXPECT_EQ (r.status, 0) << describe (r);
  if (err)
    *err = r.err;
  return lines_of (r.out);
}

} // namespace

TEST (Shards, AutoTakesTheShardFromTheCiVariables)
{
  std::string suite = make_suite ();
  // The reference split, chosen by hand; 44 tests over 4 shards put 11 in it.
  auto by_hand = listed (suite, { "--shard", "3/4" });
  ASSERT_EQ (by_hand.size (), 11u);

  std::string err;
  // CI_NODE_INDEX counts from 1, so index 3 of 4 must give the same list as "3/4".
  auto gitlab = listed (suite, { "--shard", "auto" },
      ci_env ({ { "CI_NODE_INDEX", "3" }, { "CI_NODE_TOTAL", "4" } }), &err);
  EXPECT_EQ (gitlab, by_hand);
  EXPECT_TRUE (contains (err, "shard 3/4 (from CI_NODE_INDEX=3, CI_NODE_TOTAL=4)")) << err;

  /* A Kubernetes Indexed Job counts from 0. */
  auto indexed = listed (suite, { "--shard", "auto", "--shard-total", "4" },
      ci_env ({ { "JOB_COMPLETION_INDEX", "2" } }), &err);
  EXPECT_EQ (indexed, by_hand);
  EXPECT_TRUE (contains (err, "shard 3/4 (from JOB_COMPLETION_INDEX=2, --shard-total 4)")) << err;

  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Every case is a usage error (status 2) that prints nothing on stdout. Each stderr must contain
  // its message.
  const Case cases[] = {
    { "nothing set", { "--shard", "auto" }, {}, "neither CI_NODE_INDEX and CI_NODE_TOTAL nor "
      "JOB_COMPLETION_INDEX is set" },
    { "index without total", { "--shard", "auto" }, { { "CI_NODE_INDEX", "1" } },
      "CI_NODE_TOTAL is not" },
    { "index past total", { "--shard", "auto" },
      { { "CI_NODE_INDEX", "5" }, { "CI_NODE_TOTAL", "4" } }, "out of range" },
    { "not a number", { "--shard", "auto" },
      { { "CI_NODE_INDEX", "two" }, { "CI_NODE_TOTAL", "4" } }, "CI_NODE_INDEX=two" },
    { "job index without total", { "--shard", "auto" }, { { "JOB_COMPLETION_INDEX", "0" } },
      "--shard-total N" },
    { "job index past total", { "--shard", "auto", "--shard-total", "4" },
      { { "JOB_COMPLETION_INDEX", "4" } }, "out of range" },
    { "total without auto", { "--shard", "1/4", "--shard-total", "4" }, {},
      "--shard-total goes with --shard auto" },
    { "totals disagree", { "--shard", "auto", "--shard-total", "3" },
      { { "CI_NODE_INDEX", "1" }, { "CI_NODE_TOTAL", "4" } }, "contradicts CI_NODE_TOTAL=4" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back (suite);
    auto r = run_suite (args, ci_env (c.env));
    EXPECT_EQ (r.status, 2) << c.what << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.what << ": wanted " << c.message << "\n"
                                              << describe (r);
    EXPECT_TRUE (r.out.empty ()) << c.what << "\n" << r.out;
  }
}

TEST (Shards, DurationsBalanceTheSplitTheSameWayEverywhere)
{
  std::string suite = make_suite ();
  auto all = listed (suite, {});
  ASSERT_EQ (all.size (), SUITE_SIZE);

  /* Four long tests and forty short ones; a.t00 and b.t01 are unknown and
   * count as the median (1 s); a test that is gone from the suite is
   * ignored. */
  std::string json = "{\"format\": \"ranvik-suite-durations\", \"version\": 1, "
                     "\"durations\": {\"a.t04\": 300, \"a.t08\": 290, \"c.t02\": 280, "
                     "\"d.t03\": 250.5, \"retired.test\": 9999";
  for (const auto &name : all)
    if (name != "a.t04" && name != "a.t08" && name != "c.t02" && name != "d.t03"
        && name != "a.t00" && name != "b.t01")
      json += ", \"" + name + "\": 1";
  // The first brace closes "durations", the second the whole object.
  json += "}}\n";
  std::string durations = write_file (temp_dir (), "durations.json", json);

  std::multiset<std::string> seen;
  std::vector<std::vector<std::string>> shards;
  for (int i = 1; i <= 4; i++) {
    std::string err;
    auto part = listed (suite, { "--shard", std::to_string (i) + "/4", "--durations",
        durations }, ci_env (), &err);
    EXPECT_TRUE (contains (err, "2 test(s) without a duration counted at the median, 1.0 s"))
        << err;
    seen.insert (part.begin (), part.end ());
    shards.push_back (part);
    /* Another machine, same file, same list: the same split. */
    EXPECT_EQ (listed (suite, { "--shard", std::to_string (i) + "/4", "--durations",
        durations }), part);
  }
  // As a multiset, so a test listed on two shards would be caught too.
  EXPECT_EQ (seen, std::multiset<std::string> (all.begin (), all.end ()));
  /* Longest first onto the least loaded: one long test per shard, and the
   * short ones spread so that the shards with the shorter long tests get
   * more of them. */
  const char *longest[] = { "a.t04", "a.t08", "c.t02", "d.t03" };
  // 300 s goes to shard 1, 290 to 2, 280 to 3 and 250.5 to 4.
  for (int i = 0; i < 4; i++) {
    EXPECT_NE (std::find (shards[i].begin (), shards[i].end (), longest[i]), shards[i].end ())
        << longest[i] << " on shard " << i + 1;
  }
  // Shard 4 starts 49.5 s behind shard 1. Filling the least loaded shard first gives it many more
  // of the one-second tests.
  EXPECT_LT (shards[0].size (), shards[3].size ());
  EXPECT_EQ (shards[0].size () + shards[1].size () + shards[2].size () + shards[3].size (),
      SUITE_SIZE);

  /* No durations file yet (the first CI run): dealt in turn, said so. */
  std::string err;
  // A durations file that does not exist is not an error: the split is the same as without
  // --durations.
  auto first_run = listed (suite, { "--shard", "2/4", "--durations",
      temp_dir () + "/none.json" }, ci_env (), &err);
  EXPECT_EQ (first_run, listed (suite, { "--shard", "2/4" }));
  EXPECT_TRUE (contains (err, "no durations file")) << err;

  /* A broken durations file stops the run before it starts. */
  std::string broken = write_file (temp_dir (), "broken.json", "{\"format\": \"ranvik-suite-d");
  auto r = run_suite ({ "--shard", "1/4", "--durations", broken, suite });
  EXPECT_EQ (r.status, 2) << describe (r);
  EXPECT_TRUE (contains (r.err, broken + ": not a durations file")) << describe (r);
}

TEST (Shards, DurationsOutAccumulatesAcrossRunsAndMerges)
{
  const auto &run = sharded_run ();
  std::string dir = temp_dir ();
  // a.t00 starts at 999 s and must be measured again. retired.test is no longer in the suite and
  // must survive every write.
  std::string file = write_file (dir, "durations.json",
      "{\"format\": \"ranvik-suite-durations\", \"version\": 1, "
      "\"durations\": {\"retired.test\": 12.5, \"a.t00\": 999}}\n");

  /* A shard's run adds its tests and keeps the rest. */
  auto shard = run_suite_in (dir, { "-k", "a.t0", "--shard", "1/2", "--durations-out",
      "durations.json", run.suite });
  EXPECT_EQ (shard.status, 0) << describe (shard);
  std::string text = slurp (file);
  EXPECT_TRUE (contains (text, "\"retired.test\" : 12.5")) << text;
  EXPECT_TRUE (contains (text, "\"a.t00\" : ")) << text;
  // The run replaced the old 999 with the time it measured.
  EXPECT_FALSE (contains (text, "\"a.t00\" : 999")) << "measured again\n" << text;
  EXPECT_FALSE (contains (text, "\"b.t01\"")) << "not run here\n" << text;

  /* The merge job records every test of every shard. */
  std::vector<std::string> args = { "--merge", "--durations-out", file };
  for (const auto &d : run.shard_dirs)
    args.push_back (d + "/results.json");
  auto merge = run_suite (args);
  // The merge's status is 1 for the failing tests, yet the durations are still written.
  EXPECT_EQ (merge.status, 1) << describe (merge);
  text = slurp (file);
  EXPECT_TRUE (contains (text, "\"retired.test\" : 12.5")) << text;
  for (const char *name : { "\"a.skips\"", "\"b.fails-1\"", "\"d.t39\"" })
    EXPECT_TRUE (contains (text, name)) << name << "\n" << text;

  /* Reads back as the durations of a split. */
  auto listing = run_suite ({ "--list", "--shard", "1/3", "--durations", file, run.suite });
  EXPECT_EQ (listing.status, 0) << describe (listing);
  EXPECT_FALSE (contains (listing.err, "without a duration")) << describe (listing);
}
