/* ranvik-suite-1.0 end to end: a suite of test files that pass, fail,
 * hang, stall, crash, fail as known and pass on retry, run two at a time;
 * its summary, logs, JUnit file and HTML page; shards; Ctrl-C; bad usage. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

/* The hanging test is stopped after TIMEOUT seconds, the stalled one after
 * STALL seconds without progress (counted from its connection, which a
 * sanitizer build on a loaded machine may only make after a few seconds:
 * STALL plus that start-up stays well below TIMEOUT, and so does every
 * test that ends by itself). */
const char *const TIMEOUT = "10";
// The FILES table expects "timed out after 10.0 s" and "no progress for 3.0 s", so changing
// TIMEOUT or STALL means changing those messages as well.
const char *const STALL = "3";


// Runs the suite program with the extra environment in @env and passes @timeout_s on to
// run_command as the limit for the whole suite process.
RunResult
run_suite (std::vector<std::string> args, const std::map<std::string, std::string> &env = {},
    int timeout_s = 120)
{
  args.insert (args.begin (), RANVIK_TEST_SUITE_PROGRAM);
  return run_command (args, env, timeout_s);
}

std::string
slurp (const std::string &path)
{
  // Returns "" when the file cannot be read, so a caller cannot tell a missing file from an empty
  // one; the length from GLib keeps any NUL bytes in the text.
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &text, &len, nullptr))
    return "";
  return std::string (text, len);
}

/* One test file of the suite and how it must end. */
struct FileCase {
  const char *file;      /* relative to the suite folder */
  const char *text;
  const char *name;      /* the test's name */
  const char *label;     /* its result in the summary */
  // An empty string means the testcase has no child element at all, which is what parse_junit
  // leaves in JUnitCase::child for a plain pass.
  const char *junit;     /* the element of its testcase: "", failure, error, skipped */
  const char *message;   /* a part of its message ("" for none) */
};

// Twelve files, matching "12 test(s)" in the summary; a test's name is its path without the
// extension, with '/' turned into '.', so sub/nested.ranviktest becomes sub.nested.
const FileCase FILES[] = {
  { "pass.ranviktest", "meta, args={\"videotestsrc num-buffers=10 ! fakesink\"}\n",
    "pass", "passed", "", "" },
  { "sub/nested.ranviktest", "meta, args={\"audiotestsrc num-buffers=10 ! fakesink\"}\n",
    "sub.nested", "passed", "", "" },
  { "fail-critical.ranviktest",
    "meta, args={\"videotestsrc num-buffers=30 ! identity error-after=5 ! fakesink\"}\n",
    "fail-critical", "failed", "failure", "exit status 18 with runtime::error-on-bus" },
  { "hang.ranviktest",
    "meta, args={\"videotestsrc is-live=true ! fakesink\"}\nwait, duration=600\n",
    "hang", "timed-out", "error", "timed out after 10.0 s" },
  { "stall.ranviktest",
    "meta, args={\"videotestsrc ! fakesink sync=true\"}\npause\nwait, duration=600\n",
    "stall", "stalled", "error", "no progress for 3.0 s" },
  { "crash.ranviktest",
    "meta, args={\"videotestsrc num-buffers=30 ! ranvikabort after=3 ! fakesink\"}\n",
    "crash", "crashed", "error", "crashed with SIGABRT" },
  { "known.ranviktest",
    "meta, args={\"videotestsrc num-buffers=30 ! identity error-after=5 ! fakesink\"}\n",
    "known", "known-failure", "skipped", "known failure (https://bugs.example/1)" },
  { "known-other-issue.ranviktest",
    "meta, args={\"videotestsrc num-buffers=30 ! identity error-after=5 ! fakesink\"}\n",
    "known-other-issue", "failed", "failure", "expects failed with event::seek-not-handled" },
  { "known-passes.ranviktest", "meta, args={\"videotestsrc num-buffers=10 ! fakesink\"}\n",
    "known-passes", "unexpected-pass", "", "can be removed" },
  { "flaky.ranviktest",
    /* An endless source, so that the end of the stream cannot come before
     * the command has run; stop ends it. */
    "meta, args={\"videotestsrc ! fakesink\"}\n"
    "run-command, argv={sh, -c, \"test -e $(test_dir)/flaky.marker || "
    "{ touch $(test_dir)/flaky.marker; exit 1; }\"}\n"
    "stop\n",
    "flaky", "flaky", "", "passed on retry 1" },
  { "other-tool.ranviktest",
    "meta, tool=some-other-program, args={\"videotestsrc num-buffers=10 ! fakesink\"}\n",
    "other-tool", "failed", "failure", "Bail out!" },
  { "missing-plugin.ranviktest", "meta, args={\"nosuchelement ! fakesink\"}\n",
    "missing-plugin", "skipped", "skipped", "missing plugin" },
};

// gtest prints a parameter with this in its failure messages; only the file path is shown, instead
// of the struct's raw bytes.
void
PrintTo (const FileCase &c, std::ostream *os)
{
  *os << c.file;
}

// Entry one turns known into a known-failure; entry two expects seek-not-handled, but
// known-other-issue fails with error-on-bus, so it stays failed; entry three expects known-passes
// to fail, so its pass is unexpected. The comment line and the blank line are part of the file the
// suite must accept.
const char *const KNOWN_FAILURES =
    "# expected outcomes\n"
    "known-failure, test=known, outcome=failed, issue-id=runtime::error-on-bus, "
    "reason=\"https://bugs.example/1\"\n"
    "\n"
    "known-failure, test=\"known-other-*\", issue-id=event::seek-not-handled, reason=\"bug 2\"\n"
    "known-failure, test=known-passes, issue-id={runtime::error-on-bus}, reason=\"bug 3\"\n";

std::string
make_suite_dir ()
{
  // Each call gives a fresh folder, so the shard and usage tests do not share files with the
  // single suite run.
  std::string dir = temp_dir ();
  // The sub folder is made first, so that sub/nested.ranviktest has a parent folder to be written
  // into.
  g_mkdir_with_parents ((dir + "/sub").c_str (), 0755);
  for (const auto &f : FILES)
    write_file (dir, f.file, f.text);
  return dir;
}

std::map<std::string, std::string>
elements_env ()
{
  // Points the plugin path at the test elements, where ranvikabort, used by crash.ranviktest, must
  // be found.
  return { { "GST_PLUGIN_PATH", RANVIK_TEST_ELEMENTS_DIR } };
}

/* A testcase of a JUnit file, as an XML parser reads it. */
struct JUnitCase {
  // child is the first child element of the testcase other than system-out and system-err, and
  // type and message are its attributes; system_out gathers the text of the system-out element.
  std::string classname, name, child, type, message;
  std::string system_out;
};

struct JUnit {
  bool parsed = false;
  std::string error;
  std::map<std::string, std::string> suite_attrs; /* of <testsuite> */
  std::vector<JUnitCase> cases;
  // The names of the open elements, innermost last, so that a start handler knows its parent.
  std::vector<std::string> stack;
};

// Reads @text with GMarkup callbacks that fill a JUnit; on a parse error, parsed is false, error
// holds GLib's message, and cases may already hold what came before the error.
JUnit
parse_junit (const std::string &text)
{
  JUnit j;
  GMarkupParser parser = {};
  parser.start_element = [] (GMarkupParseContext *, const gchar *element, const gchar **names,
      const gchar **values, gpointer data, GError **) {
    auto &j = *static_cast<JUnit *> (data);
    std::map<std::string, std::string> attrs;
    // GMarkup ends both attribute arrays with NULL, and values[i] belongs to names[i].
    for (int i = 0; names[i]; i++)
      attrs[names[i]] = values[i];
    // The parent is taken before the element is pushed, so it names the enclosing element and not
    // this one.
    std::string parent = j.stack.empty () ? "" : j.stack.back ();
    j.stack.push_back (element);
    if (strcmp (element, "testsuite") == 0)
      j.suite_attrs = attrs;
    else if (strcmp (element, "testcase") == 0)
      j.cases.push_back ({ attrs["classname"], attrs["name"], "", "", "", "" });
    else if (parent == "testcase" && strcmp (element, "system-out") != 0
        && strcmp (element, "system-err") != 0 && j.cases.back ().child.empty ()) {
      j.cases.back ().child = element;
      j.cases.back ().type = attrs["type"];
      j.cases.back ().message = attrs["message"];
    }
  };
  parser.end_element = [] (GMarkupParseContext *, const gchar *, gpointer data, GError **) {
    // GMarkup calls this only for an element whose start it reported, so every pop matches an
    // earlier push.
    static_cast<JUnit *> (data)->stack.pop_back ();
  };
  parser.text = [] (GMarkupParseContext *, const gchar *text, gsize len, gpointer data,
      GError **) {
    auto &j = *static_cast<JUnit *> (data);
    // Text can arrive in several pieces, so it is appended; only text directly inside system-out
    // is kept.
    if (!j.stack.empty () && j.stack.back () == "system-out" && !j.cases.empty ())
      j.cases.back ().system_out.append (text, len);
  };
  // The context keeps a pointer to the local j as user data; j outlives the context, which is
  // freed before returning.
  GMarkupParseContext *ctx = g_markup_parse_context_new (&parser, G_MARKUP_DEFAULT_FLAGS, &j,
      nullptr);
  GError *error = nullptr;
  // end_parse is what reports a document that stops in the middle of an element; the && skips it
  // once parse has already failed.
  j.parsed = g_markup_parse_context_parse (ctx, text.c_str (), text.size (), &error)
      && g_markup_parse_context_end_parse (ctx, &error);
  if (error) {
    j.error = error->message;
    g_error_free (error);
  }
  g_markup_parse_context_free (ctx);
  return j;
}

/* One run of the whole suite, shared by the tests that look at its
 * results. */
struct SuiteRun {
  std::string dir, logs, junit, html;
  RunResult result;
};

const SuiteRun &
suite_run ()
{
  // Built by whichever test calls first and never freed, so the suite runs once per test process
  // and every later test reads the same results.
  static SuiteRun *run = [] {
    auto *r = new SuiteRun;
    r->dir = make_suite_dir ();
    std::string out = temp_dir ();
    std::string known = write_file (out, "known-failures.txt", KNOWN_FAILURES);
    r->logs = out + "/logs";
    r->junit = out + "/results.xml";
    r->html = out + "/results.html";
    // Two tests at a time, one retry for each failure, and all three report files, so the tests
    // below can check every output of the same run.
    r->result = run_suite ({ "-j", "2", "--timeout", TIMEOUT, "--stall-timeout", STALL,
        "--retry-failed", "1", "--known-failures", known, "--logs-dir", r->logs,
        "--junit-xml", r->junit, "--html", r->html, r->dir }, elements_env ());
    return r;
  }();
  return *run;
}

/* The summary line of @name: "  LABEL   DURATION  NAME". */
std::string
summary_label (const std::string &out, const std::string &name)
{
  // The search starts at the RESULT header, so lines printed before the table cannot match.
  auto table = out.find ("RESULT");
  if (table == std::string::npos)
    return "";
  g_auto (GStrv) lines = g_strsplit (out.c_str () + table, "\n", -1);
  for (gchar **l = lines; *l; l++) {
    // Runs of spaces make empty words, which are dropped; a line matches only with exactly four
    // words, the last being @name, and then its first word is returned.
    g_auto (GStrv) words = g_strsplit_set (g_strstrip (*l), " ", -1);
    std::vector<std::string> w;
    for (gchar **x = words; *x; x++)
      if (**x)
        w.emplace_back (*x);
    if (w.size () == 4 && w[3] == name)
      return w[0];
  }
  // A name missing from the table for any reason reads as passed; it is the JUnit lookup in the
  // parametrized test that requires every test to exist.
  return "passed"; /* plain passes are not in the table */
}

class SuiteFile : public ::testing::TestWithParam<FileCase> {};

std::string
case_name (const ::testing::TestParamInfo<FileCase> &info)
{
  // gtest accepts only letters, digits and '_' in parameter names, so sub.nested becomes
  // sub_nested and fail-critical becomes fail_critical.
  std::string n = info.param.name;
  for (auto &c : n)
    if (!g_ascii_isalnum (c))
      c = '_';
  return n;
}

} // namespace

TEST (Suite, EndsWithStatusOneAndRunsEveryTestOnce)
{
  const auto &run = suite_run ();
  // Status 1 because tests failed; 19 runs are the 12 tests plus one retry for each of
  // fail-critical, hang, stall, crash, known-other-issue, other-tool and flaky.
  EXPECT_EQ (run.result.status, 1) << describe (run.result);
  EXPECT_TRUE (contains (run.result.out, "Summary: 12 test(s), 19 run(s)"))
      << "seven failures are retried once\n" << describe (run.result);
}

TEST_P (SuiteFile, EndsAsExpectedInSummaryAndJUnit)
{
  const auto &c = GetParam ();
  const auto &run = suite_run ();

  EXPECT_EQ (summary_label (run.result.out, c.name), c.label) << describe (run.result);
  // An empty message means there is nothing to look for in the output.
  if (*c.message) {
    EXPECT_TRUE (contains (run.result.out, c.message)) << c.message << "\n" << describe (run.result);
  }

  JUnit j = parse_junit (slurp (run.junit));
  ASSERT_TRUE (j.parsed) << j.error;
  const JUnitCase *tc = nullptr;
  for (const auto &jc : j.cases)
    if ((jc.classname == "ranvik" ? jc.name : jc.classname + "." + jc.name) == c.name)
      tc = &jc;
  ASSERT_NE (tc, nullptr) << "no testcase for " << c.name;
  EXPECT_EQ (tc->child, c.junit);
  // Only failure and error carry a type, which must equal the summary label, for example error
  // with type timed-out for hang.
  if (std::string (c.junit) == "failure" || std::string (c.junit) == "error") {
    EXPECT_EQ (tc->type, c.label);
    EXPECT_TRUE (contains (tc->message, c.message)) << tc->message;
  }
  // Flaky tests and unexpected passes have no child element in JUnit, so their state is visible
  // only in system-out.
  if (std::string (c.label) == "flaky" || std::string (c.label) == "unexpected-pass") {
    EXPECT_TRUE (contains (tc->system_out, c.label)) << tc->system_out;
  }
}

INSTANTIATE_TEST_SUITE_P (Files, SuiteFile, ::testing::ValuesIn (FILES), case_name);

TEST (Suite, JUnitCountsAndNestedTestClass)
{
  JUnit j = parse_junit (slurp (suite_run ().junit));
  ASSERT_TRUE (j.parsed) << j.error;
  EXPECT_EQ (j.cases.size (), G_N_ELEMENTS (FILES));
  // failures 3 are fail-critical, known-other-issue and other-tool; errors 3 are hang, stall and
  // crash; skipped 2 are known and missing-plugin.
  EXPECT_EQ (j.suite_attrs["tests"], "12");
  EXPECT_EQ (j.suite_attrs["failures"], "3");
  EXPECT_EQ (j.suite_attrs["errors"], "3");
  EXPECT_EQ (j.suite_attrs["skipped"], "2");
  bool nested = false;
  for (const auto &c : j.cases)
    nested |= c.classname == "sub" && c.name == "nested";
  EXPECT_TRUE (nested) << "a test in a sub-folder is classed by its folder";
}

TEST (Suite, TimeoutsAndStallsShowWhereTheTestStood)
{
  const auto &out = suite_run ().result.out;
  for (const char *name : { "hang", "stall" }) {
    auto line = out.find (std::string ("] ") + (strcmp (name, "hang") == 0 ? "TIMED-OUT" : "STALLED")
        + " " + name);
    ASSERT_NE (line, std::string::npos) << name << "\n" << out;
    // Only the rest of that one line is searched; if no newline follows, the length wraps to a
    // huge value and substr stops at the end of the output.
    EXPECT_TRUE (contains (out.substr (line, out.find ('\n', line) - line), "(last position "))
        << out.substr (line, 300);
  }
}

TEST (Suite, KeepsEachTestsLogsAndReports)
{
  const auto &run = suite_run ();
  // Each test gets a folder named after it under the logs folder, and a retry gets its own retry-N
  // folder inside it.
  const std::string failed = run.logs + "/fail-critical";
  for (const char *f : { "stdout.log", "stderr.log", "reports.json" })
    EXPECT_TRUE (g_file_test ((failed + "/" + f).c_str (), G_FILE_TEST_IS_REGULAR)) << f;
  std::string reports = slurp (failed + "/reports.json");
  EXPECT_TRUE (contains (reports, "\"issue-id\":\"runtime::error-on-bus\"")) << reports;
  EXPECT_FALSE (contains (reports, "\"type\":\"position\"")) << "positions are not logged";
  EXPECT_TRUE (contains (slurp (failed + "/stdout.log"), "=======> Test FAILED"));
  /* The retry of the flaky test has its own logs. */
  EXPECT_TRUE (g_file_test ((run.logs + "/flaky/retry-1/stdout.log").c_str (),
      G_FILE_TEST_IS_REGULAR));
}

TEST (Suite, HtmlPageShowsTheFailedTestsReportsAndGraph)
{
  // The HTML page embeds the pipeline graph drawn by dot, so without it the graph checks below
  // could not pass.
  ASSERT_NE (g_find_program_in_path ("dot"), nullptr)
      << "Graphviz's dot is a dependency (scripts/debian-packages)";
  std::string html = slurp (suite_run ().html);
  ASSERT_FALSE (html.empty ());
  auto section = html.find ("<section id=");
  ASSERT_NE (section, std::string::npos);
  auto failed = html.find ("<h2>fail-critical");
  ASSERT_NE (failed, std::string::npos) << "a section for the failed test";
  auto end = html.find ("</section>", failed);
  // The part runs from the fail-critical heading to the end of its section, so the checks below
  // cannot match text of another test.
  std::string part = html.substr (failed, end - failed);
  EXPECT_TRUE (contains (part, "runtime::error-on-bus"));
  const std::string prefix = "src=\"data:image/svg+xml;base64,";
  auto img = part.find (prefix);
  ASSERT_NE (img, std::string::npos) << "the pipeline graph as an image";
  // The base64 text lies between the prefix and the next double quote, which ends the src
  // attribute.
  auto b64 = part.substr (img + prefix.size (), part.find ('"', img + prefix.size ()) - img
      - prefix.size ());
  gsize len = 0;
  g_autofree guchar *svg = g_base64_decode (b64.c_str (), &len);
  std::string text (reinterpret_cast<const char *> (svg), len);
  EXPECT_TRUE (contains (text, "<svg")) << text.substr (0, 200);
  EXPECT_TRUE (contains (text, "videotestsrc")) << "the graph is the test's pipeline";
  /* Passing tests get a table row and no section. */
  EXPECT_TRUE (contains (html, "<td>pass</td>"));
  // The trailing space makes this match a heading for the test named pass, not one for a longer
  // name that begins with pass.
  EXPECT_FALSE (contains (html, "<h2>pass "));
}

TEST (Suite, ShardsCoverEveryTestExactlyOnce)
{
  std::string dir = make_suite_dir ();
  // --list prints one selected name per line; empty lines, such as the one after the last newline,
  // are dropped.
  auto names = [&] (std::vector<std::string> extra) {
    std::vector<std::string> args = { "--list", dir };
    args.insert (args.end (), extra.begin (), extra.end ());
    auto r = run_suite (args);
    EXPECT_EQ (r.status, 0) << describe (r);
    std::vector<std::string> v;
    g_auto (GStrv) lines = g_strsplit (r.out.c_str (), "\n", -1);
    for (gchar **l = lines; *l; l++)
      if (**l)
        v.emplace_back (*l);
    return v;
  };
  auto all = names ({});
  ASSERT_EQ (all.size (), G_N_ELEMENTS (FILES));
  for (int n : { 2, 3 }) {
    std::multiset<std::string> seen;
    for (int i = 1; i <= n; i++) {
      auto part = names ({ "--shard", std::to_string (i) + "/" + std::to_string (n) });
      // With 12 names, each of 2 shards has at least 6 and each of 3 shards at least 4; comparing
      // multisets shows that no name is dropped or listed in two shards.
      EXPECT_GE (part.size (), all.size () / n) << "slices are balanced";
      seen.insert (part.begin (), part.end ());
    }
    EXPECT_EQ (seen, std::multiset<std::string> (all.begin (), all.end ())) << n << " shards";
  }
  /* -k selects before slicing; each shard runs its part. */
  std::set<std::string> ran;
  for (const char *shard : { "1/2", "2/2" }) {
    std::string junit = temp_dir () + "/j.xml";
    // -k matches parts of names: pass selects pass and known-passes, nested selects sub.nested,
    // and these three are split over the two shards.
    auto r = run_suite ({ "-k", "pass", "-k", "nested", "--shard", shard, "--junit-xml", junit,
        dir });
    EXPECT_EQ (r.status, 0) << describe (r);
    for (const auto &c : parse_junit (slurp (junit)).cases)
      EXPECT_TRUE (ran.insert (c.classname + "." + c.name).second) << "run twice: " << c.name;
  }
  EXPECT_EQ (ran, (std::set<std::string> { "ranvik.pass", "ranvik.known-passes", "sub.nested" }));

  /* More shards than tests: the empty ones pass; selecting nothing
   * otherwise is a mistake. */
  auto empty_shard = run_suite ({ "-k", "nested", "--shard", "2/2", dir });
  // -k nested selects one test, so shard 2/2 is empty and still ends with 0, whereas selecting
  // nothing without shards ends with 1.
  EXPECT_EQ (empty_shard.status, 0) << describe (empty_shard);
  auto nothing = run_suite ({ "-k", "no-such-test", dir });
  EXPECT_EQ (nothing.status, 1) << describe (nothing);
  EXPECT_TRUE (contains (nothing.err, "no test selected")) << describe (nothing);
}

namespace {

/* The ranvik-1.0 processes whose parent is @parent. */
std::set<pid_t>
children_named_ranvik (pid_t parent)
{
  std::set<pid_t> found;
  g_autoptr (GDir) d = g_dir_open ("/proc", 0, nullptr);
  // If /proc cannot be opened, d is null, the loop does not run and the set is empty.
  while (const gchar *n = d ? g_dir_read_name (d) : nullptr) {
    if (!g_ascii_isdigit (n[0]))
      continue;
    std::string stat = slurp (std::string ("/proc/") + n + "/stat");
    // The command name in stat is in parentheses and may itself hold ')', so the last one marks
    // its end; the state and the parent pid follow it.
    auto close = stat.rfind (')');
    if (close == std::string::npos || stat.find ("(ranvik-1.0)") == std::string::npos)
      continue;
    int ppid = 0;
    char state = 0;
    if (sscanf (stat.c_str () + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found.insert (atoi (n));
  }
  return found;
}

bool
alive (pid_t pid)
{
  std::string stat = slurp ("/proc/" + std::to_string (pid) + "/stat");
  if (stat.empty ())
    return false;
  auto close = stat.rfind (')');
  // A missing stat means the process is gone; 'Z' is a zombie, which has exited but is not reaped
  // yet, and also counts as not alive.
  return close != std::string::npos && stat[close + 2] != 'Z';
}

} // namespace

// Four tests, two at a time: a-pass ends, b-hang and c-hang never end, and d-pass waits for a free
// slot, so an interrupt finds one finished, two running and one never started.
TEST (Suite, CtrlCStopsEveryTestAndStillWritesTheResults)
{
  std::string dir = temp_dir ();
  const char *const quick = "meta, args={\"videotestsrc num-buffers=5 ! fakesink\"}\n";
  const char *const hang = "meta, args={\"videotestsrc is-live=true ! fakesink\"}\n"
                           "wait, duration=600\n";
  write_file (dir, "a-pass.ranviktest", quick);
  write_file (dir, "b-hang.ranviktest", hang);
  write_file (dir, "c-hang.ranviktest", hang);
  write_file (dir, "d-pass.ranviktest", quick);
  std::string out = temp_dir ();
  std::string junit = out + "/results.xml";
  std::string stdout_path = out + "/stdout.txt";
  const gchar *argv[] = { RANVIK_TEST_SUITE_PROGRAM, "-j", "2", "--junit-xml", junit.c_str (),
      dir.c_str (), nullptr };

  pid_t pid = fork ();
  ASSERT_GE (pid, 0);
  if (pid == 0) {
    int fd = open (stdout_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output goes to a file, so the parent can poll the suite's progress while it runs.
    dup2 (fd, STDOUT_FILENO);
    execv (argv[0], const_cast<char **> (argv));
    // Reached only if execv fails; _exit leaves the test binary's exit handlers unrun in the
    // child.
    _exit (127);
  }

  /* Once a-pass is done, the two hanging tests run and d-pass waits. */
  std::set<pid_t> tests;
  // Polls every 50 ms for up to 20 s until a-pass has passed and two ranvik-1.0 children of the
  // suite are seen.
  for (int i = 0; i < 400 && tests.size () < 2; i++) {
    g_usleep (50000);
    if (slurp (stdout_path).find ("PASSED a-pass") != std::string::npos)
      tests = children_named_ranvik (pid);
  }
  ASSERT_EQ (tests.size (), 2u) << slurp (stdout_path);
  // Only the suite receives SIGINT; the test then checks that the suite itself stopped both
  // children.
  kill (pid, SIGINT);

  int status = 0;
  pid_t done = 0;
  // Allows up to 15 s for the suite to end; otherwise it is killed and reaped before the test
  // fails, so no process is left behind.
  for (int i = 0; i < 300 && done == 0; i++) {
    g_usleep (50000);
    done = waitpid (pid, &status, WNOHANG);
  }
  if (done == 0) {
    kill (pid, SIGKILL);
    waitpid (pid, &status, 0);
    FAIL () << "the suite did not end after Ctrl-C\n" << slurp (stdout_path);
  }
  // Ending by exit rather than by the signal shows that the suite caught SIGINT.
  ASSERT_TRUE (WIFEXITED (status)) << "the suite handles Ctrl-C itself";
  EXPECT_EQ (WEXITSTATUS (status), 1);
  for (pid_t t : tests)
    EXPECT_FALSE (alive (t)) << "ranvik-1.0 " << t << " is still running";

  std::string text = slurp (stdout_path);
  EXPECT_TRUE (contains (text, "Interrupted: stopping 2 running test(s)")) << text;
  JUnit j = parse_junit (slurp (junit));
  ASSERT_TRUE (j.parsed) << j.error;
  std::map<std::string, std::string> types;
  for (const auto &c : j.cases)
    types[c.name] = c.child + ":" + c.type;
  EXPECT_EQ (types["a-pass"], ":") << "finished before the interruption";
  EXPECT_EQ (types["b-hang"], "error:interrupted");
  EXPECT_EQ (types["c-hang"], "error:interrupted");
  // A test that never started is reported as skipped, with no type attribute.
  EXPECT_EQ (types["d-pass"], "skipped:") << "never started: listed as not run";
}

namespace {

struct UsageCase {
  const char *what;
  std::vector<std::string> args; /* "DIR" is replaced by a suite folder */
  std::string message;
};

} // namespace

// Every invalid invocation must end with status 2, give its reason on stderr and print nothing on
// stdout, so no test runs.
TEST (Suite, BadUsageEndsWithStatusTwoAndSaysWhy)
{
  std::string dir = make_suite_dir ();
  std::string tmp = temp_dir ();
  std::string malformed = write_file (tmp, "malformed.txt",
      "# fine\nknown-failure, test=a, issue-id=x::y, reason=r\nknown-failure, test=b, outcome=failed, reason=r\n");
  std::string wrong_field = write_file (tmp, "field.txt",
      "known-failure, test=a, issue-id=x::y, reason=r, colour=red\n");
  std::string unquoted = write_file (tmp, "unquoted.txt",
      "known-failure, test=playback.*, issue-id=x::y, reason=r\n");
  std::string media = write_file (tmp, "clip.ogg", "not media\n");

  const UsageCase cases[] = {
    { "nothing to run", {}, "no tests" },
    { "missing path", { "/nonexistent/suite" }, "not found: /nonexistent/suite" },
    { "-j 0", { "-j", "0", "DIR" }, "-j must be at least 1" },
    { "shard out of range", { "--shard", "3/2", "DIR" }, "out of range" },
    { "shard zero", { "--shard", "0/2", "DIR" }, "out of range" },
    { "shard not a fraction", { "--shard", "half", "DIR" }, "--shard takes I/N" },
    { "unreadable known failures", { "--known-failures", "/nonexistent/kf", "DIR" },
      "cannot read the known-failures file" },
    { "entry without issue", { "--known-failures", malformed, "DIR" },
      malformed + ":3: a failed entry needs the 'issue-id'" },
    { "unknown field", { "--known-failures", wrong_field, "DIR" }, "unknown field 'colour'" },
    { "unquoted pattern", { "--known-failures", unquoted, "DIR" },
      unquoted + ":1: not a valid entry (quote values that hold *, ? or spaces)" },
    { "media without scenarios", { "--media", media }, "--media needs --scenarios" },
    { "unknown scenario", { "--media", media, "--scenarios", "no_such_scenario" },
      "unknown scenario 'no_such_scenario'" },
    { "unknown option", { "--no-such-option", "DIR" }, "Unknown option" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> args;
    for (const auto &a : c.args)
      args.push_back (a == "DIR" ? dir : a);
    auto r = run_suite (args);
    EXPECT_EQ (r.status, 2) << c.what << "\n" << describe (r);
    EXPECT_TRUE (contains (r.err, c.message)) << c.what << ": wanted " << c.message << "\n"
                                              << describe (r);
    EXPECT_TRUE (r.out.empty ()) << c.what << ": nothing runs\n" << r.out;
  }
}
