/* ranvikflow comparison: the end-of-test check of a recording against its
 * expectation file, with a unified diff of the two for the details. */
#include "ranvikflow-private.h"

#include <glib/gstdio.h>

#include <string>

#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"

GST_DEBUG_CATEGORY_STATIC (ranvik_flow_compare_debug);
#define GST_CAT_DEFAULT ranvik_flow_compare_debug

namespace {

constexpr const gchar *kNothing = "<nothing>";

gchar **
_read_lines (const gchar *path, const gchar *what)
{
  gchar *contents = nullptr;
  g_autoptr (GError) error = nullptr;
  if (!g_file_get_contents (path, &contents, nullptr, &error))
    ranvik_abort ("Failed to open %s: %s Reason: %s", what, path, error->message);
  gchar **lines = g_strsplit (contents, "\n", -1);
  g_free (contents);
  return lines;
}

/* The line shown for index @i: an empty line gives way to the one after
 * it; the piece after the final newline is no line at all. */
const gchar *
_shown_line (gchar **lines, guint n_lines, guint i)
{
  if (i < n_lines && lines[i][0] == '\0')
    i++;
  if (i >= n_lines || (i == n_lines - 1 && lines[i][0] == '\0'))
    return kNothing;
  return lines[i];
}

/* Runs @argv and returns its standard output, or %NULL with @error set
 * when it could not be run. */
gchar *
_run (const gchar *const *argv, GError **error)
{
  gchar *out = nullptr;
  gint status = 0;
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr,
          static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, &out, nullptr, &status, error))
    return nullptr;
  /* diff exits 1 when the files differ: only a failure to run counts. */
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
  g_autofree gchar *diff = _run (diff_argv, &error);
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
      if (gchar *highlighted = _run (bat_argv, &bat_error)) {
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
_show_mismatch (RanvikFlowOverride *flow, gchar **expected, guint n_expected,
    gchar **actual, guint n_actual, guint i)
{
  const gchar *expected_line = _shown_line (expected, n_expected, i);
  const gchar *actual_line = _shown_line (actual, n_actual, i);

  _print_diff (flow);

  ranvik_report (RANVIK_REPORTER (flow), RANVIK_FLOW_ISSUE_MISMATCH,
      "Mismatch error in pad %s, line %u. Expected:\n%s\nActual:\n%s\n", flow->pad_name,
      i + 1, expected_line, actual_line);
}

} // namespace

namespace ranvik::flow {

void
compare_with_expectations (RanvikFlowOverride *flow)
{
  static gsize debug_once = 0;
  if (g_once_init_enter (&debug_once)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_flow_compare_debug, "ranvikflowcompare", 0,
        "ranvik flow recording comparison");
    g_once_init_leave (&debug_once, 1);
  }

  g_auto (GStrv) expected = _read_lines (flow->expectations_file_path, "expectations file");
  g_auto (GStrv) actual = _read_lines (flow->actual_results_file_path, "actual results file");

  ranvik_printf (flow, "Checking that flow %s matches expected flow %s\n",
      flow->actual_results_file_path, flow->expectations_file_path);

  const guint n_expected = g_strv_length (expected);
  const guint n_actual = g_strv_length (actual);
  const guint n_common = MIN (n_expected, n_actual);
  for (guint i = 0; i < n_common; i++) {
    if (!g_str_equal (expected[i], actual[i])) {
      _show_mismatch (flow, expected, n_expected, actual, n_actual, i);
      return;
    }
  }
  if (n_expected != n_actual) {
    _show_mismatch (flow, expected, n_expected, actual, n_actual, n_common);
    return;
  }
  ranvik_printf (nullptr, "OK\n");
}

} // namespace ranvik::flow
