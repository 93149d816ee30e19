/* One self-contained HTML page: the outcome table with durations and, for
 * every failed test, its message, its reports, the tail of its error output
 * and its pipeline graph. Graphs are the GST_DEBUG_DUMP_DOT_DIR dumps of
 * the test, drawn by Graphviz's dot as SVG and embedded as data: URIs;
 * without dot the page is the same without the images. */
#include "suite.h"
#include "process.h"

#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace suite {

namespace {

constexpr size_t LOG_TAIL = 6 * 1024;
constexpr size_t MAX_REPORTS_SHOWN = 50;
/* Limits of drawing a graph: the dump read, the time and the SVG kept. */
constexpr size_t MAX_DUMP = 8 * 1024 * 1024;
constexpr int DOT_TIMEOUT_MS = 20000;
constexpr size_t MAX_SVG = 16 * 1024 * 1024;

const char *const STYLE = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #eee; }
td.num { text-align: right; white-space: nowrap; }
.passed { background: #e6f4e6; } .flaky, .unexpected-pass { background: #fff7d6; }
.known-failure, .skipped, .not-run { background: #eef0f4; }
.failed, .timed-out, .stalled, .crashed, .interrupted { background: #fbe3e3; }
pre { background: #f6f6f6; padding: .5em; overflow-x: auto; white-space: pre-wrap; }
.graph img { max-width: 100%; border: 1px solid #ccc; background: white; }
.note { color: #666; }
)";

std::string
esc (const std::string &s)
{
  return xml_escape (s);
}

/* Names the dumps of a test: state changes are "...ranvik.OLD_NEW.dot"; the
 * others (errors, warnings, reports) say more about a failure. */
int
dump_rank (const std::string &name)
{
  static const char *const STATES[] = { "NULL", "READY", "PAUSED", "PLAYING", "VOID_PENDING" };
  bool state_change = false;
  for (const char *a : STATES)
    for (const char *b : STATES)
      if (g_str_has_suffix (name.c_str (), (std::string (".") + a + "_" + b + ".dot").c_str ()))
        state_change = true;
  if (!state_change)
    return 0;
  if (g_str_has_suffix (name.c_str (), ".PAUSED_PLAYING.dot"))
    return 1;
  return 2;
}

/* The dump that shows the failed pipeline best, or "". */
std::string
pick_dump (const std::string &dir)
{
  g_autoptr (GDir) d = g_dir_open (dir.c_str (), 0, nullptr);
  if (!d)
    return "";
  std::vector<std::string> names;
  while (const gchar *n = g_dir_read_name (d)) {
    /* Only regular files: a FIFO or a link there is not a dump. */
    struct stat st;
    std::string path = dir + G_DIR_SEPARATOR_S + n;
    if (g_str_has_suffix (n, ".dot") && lstat (path.c_str (), &st) == 0 && S_ISREG (st.st_mode))
      names.emplace_back (n);
  }
  if (names.empty ())
    return "";
  /* Dump names start with the time of the dump: the latest of the best
   * rank wins. */
  std::sort (names.begin (), names.end ());
  std::string best;
  int best_rank = 99;
  for (const auto &n : names) {
    int rank = dump_rank (n);
    if (rank <= best_rank) {
      best_rank = rank;
      best = n;
    }
  }
  return dir + G_DIR_SEPARATOR_S + best;
}

/* The dump drawn as SVG by dot, as a data: URI; "" when it cannot be.
 * dot reads the dump from its input, opened here as a regular file of
 * bounded size, and gets a time and an output budget. */
std::string
draw (const std::string &dot, const std::string &dump, std::string &why)
{
  int fd = open_regular (dump);
  struct stat st;
  if (fd < 0 || fstat (fd, &st) != 0) {
    why = "not a regular file";
    if (fd >= 0)
      close (fd);
    return "";
  }
  if (st.st_size > off_t (MAX_DUMP)) {
    close (fd);
    why = "larger than " + std::to_string (MAX_DUMP / (1024 * 1024)) + " MiB";
    return "";
  }
  /* The non-blocking flag of the open is not dot's business. */
  fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) & ~O_NONBLOCK);
  BoundedResult r = run_bounded ({ dot, "-Tsvg" }, fd, DOT_TIMEOUT_MS, MAX_SVG);
  close (fd);
  if (!r.ran || r.out.empty ()) {
    why = r.timed_out ? "dot took more than " + std::to_string (DOT_TIMEOUT_MS / 1000) + " s"
        : r.too_big   ? "the drawing is larger than "
                + std::to_string (MAX_SVG / (1024 * 1024)) + " MiB"
                      : "dot failed";
    return "";
  }
  g_autofree gchar *b64 = g_base64_encode (reinterpret_cast<const guchar *> (r.out.data ()),
      r.out.size ());
  return std::string ("data:image/svg+xml;base64,") + b64;
}

std::string
command_line (const Test &t)
{
  std::string s = "ranvik-1.0";
  for (const auto &a : t.args) {
    g_autofree gchar *q = g_shell_quote (a.c_str ());
    s += std::string (" ") + q;
  }
  return s;
}

std::string
details_of (const Test &t, const std::string &dot, size_t index)
{
  const Attempt *a = t.last ();
  std::string h = "<section id=\"test-" + std::to_string (index) + "\">\n<h2>"
      + esc (t.name) + " <span class=\"" + esc (result_label (t)) + "\">"
      + esc (result_label (t)) + "</span></h2>\n";
  h += "<p>" + esc (t.verdict_message) + "</p>\n";
  h += "<p class=\"note\">" + esc (command_line (t)) + "<br>logs: " + esc (a->dir) + "</p>\n";

  std::vector<const Message *> reports;
  for (const auto &m : a->messages)
    if (m.type == "report")
      reports.push_back (&m);
  if (!reports.empty ()) {
    h += "<table><tr><th>level</th><th>issue</th><th>detected on</th><th>details</th></tr>\n";
    size_t from = reports.size () > MAX_REPORTS_SHOWN ? reports.size () - MAX_REPORTS_SHOWN : 0;
    if (from)
      h += "<tr><td colspan=\"4\" class=\"note\">" + std::to_string (from)
          + " earlier report(s) in reports.json</td></tr>\n";
    for (size_t i = from; i < reports.size (); i++) {
      const Message &m = *reports[i];
      h += "<tr class=\"" + std::string (m.level == "critical" ? "failed" : "") + "\"><td>"
          + esc (m.level) + "</td><td>" + esc (m.issue_id) + "<br><span class=\"note\">"
          + esc (m.summary) + "</span></td><td>" + esc (m.detected_on) + "</td><td><pre>"
          + esc (m.details) + "</pre></td></tr>\n";
    }
    h += "</table>\n";
  } else {
    h += "<p class=\"note\">No report received.</p>\n";
  }

  std::string err = file_tail (a->dir + G_DIR_SEPARATOR_S "stderr.log", LOG_TAIL);
  if (!err.empty ())
    h += "<details><summary>error output (end)</summary><pre>" + esc (err) + "</pre></details>\n";
  std::string out = file_tail (a->dir + G_DIR_SEPARATOR_S "stdout.log", LOG_TAIL);
  if (!out.empty ())
    h += "<details><summary>output (end)</summary><pre>" + esc (out) + "</pre></details>\n";

  std::string dump = pick_dump (a->dir + G_DIR_SEPARATOR_S "dot");
  if (!g_file_test (a->dir.c_str (), G_FILE_TEST_IS_DIR)) {
    /* A merge of shards run elsewhere: the logs stayed on their machine. */
    h += "<p class=\"note\">The logs are not on this machine: " + esc (a->dir) + "</p>\n";
  } else if (dump.empty ()) {
    h += "<p class=\"note\">No pipeline graph was dumped.</p>\n";
  } else if (dot.empty ()) {
    h += "<p class=\"note\">Pipeline graph not drawn: Graphviz's dot is not installed ("
        + esc (dump) + ").</p>\n";
  } else if (std::string why, uri = draw (dot, dump, why); !uri.empty ()) {
    g_autofree gchar *base = g_path_get_basename (dump.c_str ());
    h += "<div class=\"graph\"><p class=\"note\">Pipeline graph: " + esc (base)
        + "</p><img alt=\"pipeline graph of " + esc (t.name) + "\" src=\"" + uri
        + "\"></div>\n";
  } else {
    h += "<p class=\"note\">Pipeline graph " + esc (dump) + " not drawn: " + esc (why)
        + ".</p>\n";
  }
  return h + "</section>\n";
}

} // namespace

bool
write_html (const std::vector<Test> &tests, const std::string &path, double wall_seconds)
{
  g_autofree gchar *dot_path = g_find_program_in_path ("dot");
  std::string dot = dot_path ? dot_path : "";

  std::map<std::string, size_t> counts;
  for (const auto &t : tests)
    counts[result_label (t)]++;

  std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>ranvik-suite-1.0 results</title>\n<style>" + std::string (STYLE)
      + "</style></head><body>\n<h1>ranvik-suite-1.0: " + std::to_string (tests.size ())
      + " test(s) in " + esc (format_duration (wall_seconds)) + "</h1>\n<p>";
  for (const auto &[label, n] : counts)
    h += "<span class=\"" + esc (label) + "\">&nbsp;" + esc (label) + ": "
        + std::to_string (n) + "&nbsp;</span> ";
  h += "</p>\n<table><tr><th>test</th><th>result</th><th>duration</th><th>message</th></tr>\n";

  std::string sections;
  for (size_t i = 0; i < tests.size (); i++) {
    const Test &t = tests[i];
    const Attempt *a = t.last ();
    bool detailed = t.verdict == Verdict::Failed && a;
    std::string name = detailed
        ? "<a href=\"#test-" + std::to_string (i) + "\">" + esc (t.name) + "</a>" : esc (t.name);
    h += "<tr class=\"" + esc (result_label (t)) + "\"><td>" + name + "</td><td>"
        + esc (result_label (t)) + "</td><td class=\"num\">"
        + (a ? esc (format_duration (a->duration)) : "-") + "</td><td>"
        + esc (t.verdict_message) + "</td></tr>\n";
    if (detailed)
      sections += details_of (t, dot, i);
  }
  h += "</table>\n";
  if (dot.empty ())
    h += "<p class=\"note\">Graphviz's dot was not found: pipeline graphs are not drawn.</p>\n";
  h += sections + "</body></html>\n";

  std::string error;
  if (!write_file (path, h, error)) {
    fprintf (stderr, "ranvik-suite-1.0: cannot write %s: %s\n", path.c_str (), error.c_str ());
    return false;
  }
  return true;
}

} // namespace suite
