/* ranvikflow comparison: the end-of-test check of a recording against its
 * expectation file, with a unified diff of the two for the details. */
#include "ranvikflow-private.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"

#define GST_CAT_DEFAULT _ranvik_flow_debug

namespace {

constexpr const gchar *kNothing = "<nothing>";

/* A log file mapped in memory, read as the pieces between newlines (the
 * piece after a final newline is an empty one, an empty file has none), as
 * splitting the text at "\n" would give, without copying it: a recording
 * may hold millions of lines. */
class Lines {
public:
  Lines (const gchar *path, const gchar *what)
  {
    g_autoptr (GError) error = nullptr;
    file_ = g_mapped_file_new (path, FALSE, &error);
    if (!file_)
      ranvik_abort ("Failed to open %s: %s Reason: %s", what, path, error->message);
    pos_ = g_mapped_file_get_contents (file_);
    end_ = pos_ + g_mapped_file_get_length (file_);
    done_ = pos_ == end_;
  }
  ~Lines () { g_mapped_file_unref (file_); }
  Lines (const Lines &) = delete;
  Lines &operator= (const Lines &) = delete;

  /* The next piece, or FALSE when there is none left. */
  bool next (std::string_view &line)
  {
    if (done_)
      return false;
    auto *newline = static_cast<const gchar *> (memchr (pos_, '\n', end_ - pos_));
    if (!newline) {
      line = std::string_view (pos_, end_ - pos_);
      done_ = true;
      return true;
    }
    line = std::string_view (pos_, newline - pos_);
    pos_ = newline + 1;
    return true;
  }

  /* What a mismatch shows for the piece @current just read (or none): an
   * empty line gives way to the one after it, and the piece after the
   * final newline is no line at all. */
  std::string shown (bool have_current, std::string_view current)
  {
    if (have_current && !current.empty ())
      return std::string (current);
    if (have_current && !next (current))
      return kNothing;
    if (!have_current || (current.empty () && done_))
      return kNothing;
    return std::string (current);
  }

private:
  GMappedFile *file_ = nullptr;
  const gchar *pos_ = nullptr;
  const gchar *end_ = nullptr;
  bool done_ = true;
};

/* Runs @argv and returns its standard output as UTF-8, or %NULL with
 * @error set when it could not be run or exited with a status above
 * @max_success_status (diff says 1 when the files differ, 2 on trouble). */
gchar *
_run (const gchar *const *argv, gint max_success_status, GError **error)
{
  gchar *out = nullptr;
  gint wait_status = 0;
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr,
          static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, &out, nullptr, &wait_status, error))
    return nullptr;

  GError *exit_error = nullptr;
  if (!g_spawn_check_wait_status (wait_status, &exit_error)
      && !(exit_error->domain == G_SPAWN_EXIT_ERROR && exit_error->code <= max_success_status)) {
    g_propagate_error (error, exit_error);
    g_free (out);
    return nullptr;
  }
  g_clear_error (&exit_error);

  gchar *text = g_utf8_make_valid (out ? out : "", -1);
  g_free (out);
  return text;
}

/* Writes the diff of the two files to standard error, highlighted when the
 * highlighter is installed. */
void
_print_diff (RanvikFlowOverride *flow)
{
  const gchar *diff_argv[] = { "diff", "-u", "--", flow->expectations_file_path,
    flow->actual_results_file_path, nullptr };
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *diff = _run (diff_argv, 1, &error);
  if (!diff) {
    g_printerr ("Cannot show more details, failed to run diff: %s\n", error->message);
    return;
  }

  const gboolean colored = ranvik_has_colored_output ();
  gboolean bat_failed = FALSE;
  gchar *tmp_path = nullptr;
  gint fd = g_file_open_tmp ("XXXXXX.diff", &tmp_path, nullptr);
  if (fd >= 0) {
    g_close (fd, nullptr);
    if (g_file_set_contents (tmp_path, diff, -1, nullptr)) {
      const gchar *bat_argv[] = { "bat", "-l", "diff", "--paging", "never", "--color",
        colored ? "always" : "never", tmp_path, nullptr };
      g_autoptr (GError) bat_error = nullptr;
      if (gchar *highlighted = _run (bat_argv, 0, &bat_error)) {
        g_free (diff);
        diff = highlighted;
      } else {
        GST_DEBUG ("Could not use bat: %s", bat_error->message);
        bat_failed = TRUE;
      }
    } else {
      bat_failed = TRUE;
    }
    g_unlink (tmp_path);
    g_free (tmp_path);
  }

  const gboolean framed = !colored || bat_failed;
  g_printerr ("%s%s%s\n", framed ? "``` diff\n" : "", diff, framed ? "\n```" : "");
}

void
_show_mismatch (RanvikFlowOverride *flow, const std::string &expected_line,
    const std::string &actual_line, guint i)
{
  _print_diff (flow);

  ranvik_report (RANVIK_REPORTER (flow), RANVIK_FLOW_ISSUE_MISMATCH,
      "Mismatch error in pad %s, line %u. Expected:\n%s\nActual:\n%s\n", flow->pad_name,
      i + 1, expected_line.c_str (), actual_line.c_str ());
}

/* Why the expectation file cannot be compared with at all, or nullptr:
 * every line of a recording ends with a line feed, so a file that is empty
 * or whose last line has none was not written whole. */
const gchar *
_unusable_expectations (const gchar *path)
{
  FILE *file = g_fopen (path, "rb");
  if (!file)
    return nullptr; /* Said when it is read. */
  const char *why = nullptr;
  if (fseek (file, 0, SEEK_END) == 0) {
    const long size = ftell (file);
    if (size == 0)
      why = "is empty";
    else if (size > 0 && fseek (file, -1, SEEK_END) == 0 && fgetc (file) != '\n')
      why = "is truncated (its last line is cut short)";
  }
  fclose (file);
  return why;
}

} // namespace

namespace ranvik::flow {

void
compare_with_expectations (RanvikFlowOverride *flow)
{
  if (const gchar *why = _unusable_expectations (flow->expectations_file_path)) {
    ranvik_report (RANVIK_REPORTER (flow), RANVIK_FLOW_ISSUE_MISMATCH,
        "The expectation file %s %s: it cannot be compared with. Delete it and run the test "
        "again to record it anew", flow->expectations_file_path, why);
    return;
  }

  Lines expected (flow->expectations_file_path, "expectations file");
  Lines actual (flow->actual_results_file_path, "actual results file");

  ranvik_printf (flow, "Checking that flow %s matches expected flow %s\n",
      flow->actual_results_file_path, flow->expectations_file_path);

  std::string_view expected_line, actual_line;
  for (guint i = 0;; i++) {
    bool have_expected = expected.next (expected_line);
    bool have_actual = actual.next (actual_line);
    if (!have_expected && !have_actual)
      break;
    if (have_expected && have_actual && expected_line == actual_line)
      continue;
    /* A difference, or one file ended where the other goes on. */
    std::string shown_expected = expected.shown (have_expected, expected_line);
    std::string shown_actual = actual.shown (have_actual, actual_line);
    _show_mismatch (flow, shown_expected, shown_actual, i);
    return;
  }
  ranvik_printf (nullptr, "OK\n");
}

} // namespace ranvik::flow
