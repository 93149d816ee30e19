/* ranvikflow expectations: how the recording of a run becomes the
 * expectation file of the next ones.
 *
 * A recording is only kept as the expectation when it is worth comparing
 * with: the run recorded something and ended without a critical issue. A
 * run that failed before any data (a bad property, a missing element)
 * would otherwise leave an empty expectation that every later run fails
 * against. The file is put in place in one step (a temporary file beside
 * it, then a rename), so that an interrupted run never leaves half of
 * one. */
#include "ranvikflow-private.h"

#include <glib/gstdio.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ranvik-report.h"
#include "ranvik-reporter.h"

#define GST_CAT_DEFAULT _ranvik_flow_debug

namespace {

/* The message of the first critical report of the run that is not the
 * recording's own (those are raised at the end), or an empty string. */
std::string
_first_critical (RanvikRunner *runner)
{
  std::string found;
  if (!runner)
    return found;
  GList *reports = ranvik_runner_get_reports (runner);
  for (GList *l = reports; l && found.empty (); l = l->next) {
    auto *report = static_cast<RanvikReport *> (l->data);
    if (report->level != RANVIK_REPORT_LEVEL_CRITICAL
        || g_str_has_prefix (g_quark_to_string (report->issue->issue_id), "ranvikflow::"))
      continue;
    found = report->message ? report->message : report->issue->summary;
  }
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (ranvik_report_unref));
  return found;
}

/* Copies @from to a new file beside @to and renames it over @to. */
bool
_copy_into_place (const gchar *from, const gchar *to, std::string &error)
{
  g_autofree gchar *tmp = g_strdup_printf ("%s.XXXXXX", to);
  const gint fd = g_mkstemp_full (tmp, O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = g_strerror (errno);
    return false;
  }
  FILE *out = fdopen (fd, "wb");
  FILE *in = out ? g_fopen (from, "rb") : nullptr;
  bool ok = in != nullptr;
  if (!ok)
    error = g_strerror (errno);
  gchar chunk[64 * 1024];
  while (ok) {
    const size_t n = fread (chunk, 1, sizeof (chunk), in);
    if (n && fwrite (chunk, 1, n, out) != n) {
      error = g_strerror (errno);
      ok = false;
    }
    if (n < sizeof (chunk)) {
      if (ferror (in)) {
        error = g_strerror (errno);
        ok = false;
      }
      break;
    }
  }
  if (in)
    fclose (in);
  if (out ? fclose (out) != 0 : g_close (fd, nullptr) == FALSE) {
    if (ok)
      error = g_strerror (errno);
    ok = false;
  }
  if (ok && g_rename (tmp, to) != 0) {
    error = g_strerror (errno);
    ok = false;
  }
  if (!ok)
    g_unlink (tmp);
  return ok;
}

} // namespace

namespace ranvik::flow {

bool
install_expectations (RanvikFlowOverride *flow, RanvikRunner *runner)
{
  const gchar *recording = flow->output_file_path;
  const gchar *expectations = flow->expectations_file_path;

  if (g_atomic_int_get (&flow->error_writing_file)) {
    ranvik_skip_test ("no expectation file written for %s: recording into %s failed.\n",
        flow->pad_name, recording);
    return false;
  }

  GStatBuf st;
  if (g_stat (recording, &st) != 0 || st.st_size == 0) {
    ranvik_skip_test ("no expectation file written for %s: the run recorded nothing on the "
        "pad.\n", flow->pad_name);
    return false;
  }

  const std::string critical = _first_critical (runner);
  if (!critical.empty ()) {
    ranvik_printf (flow, "No expectation file written for %s: the run ended with a critical "
        "issue (%s); the recording is left in %s\n", flow->pad_name, critical.c_str (),
        recording);
    return false;
  }

  std::string error;
  if (!_copy_into_place (recording, expectations, error)) {
    g_printerr ("Could not write the expectation file %s: %s\n", expectations, error.c_str ());
    ranvik_skip_test ("no expectation file written for %s: %s.\n", flow->pad_name,
        error.c_str ());
    return false;
  }
  return true;
}

} // namespace ranvik::flow
