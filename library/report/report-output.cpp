/* ranvik: printing (ranvik_printf and the report printers), the stops on
 * bad input, and the log sinks. */
#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-ptr-private.h"
#include "report-internal-private.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef G_OS_WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using ranvik::GRef;
using ranvik::Locker;
using ranvik::TimeText;

#define GST_CAT_DEFAULT ranvik_report_debug

using namespace ranvik::report;

/* Printing                                                                 */

void
_ranvik_report_set_action_hooks (RanvikPrintfSourceFunc classify,
    RanvikDescribeActionFunc describe)
{
  g_atomic_pointer_set (&printf_source_func, classify);
  g_atomic_pointer_set (&describe_action_func, describe);
}

/* The names the sinks were given in RANVIK_FILE, for messages. */
static gchar **log_file_names = nullptr;

/* Says once per sink, on standard error, that writing to it failed: the
 * output it loses would otherwise go without a word (a full disk, a closed
 * pipe). */
static void
_warn_sink_failed (FILE *sink, int err)
{
  /* A reader that went away (`ranvik-1.0 ... | head`) wanted no more: not
   * worth a word. */
  if (err == EPIPE)
    return;
  static GMutex warned_lock;
  static GList *warned = nullptr;
  {
    Locker lock (&warned_lock);
    if (g_list_find (warned, sink))
      return;
    warned = g_list_prepend (warned, sink);
  }
  const gchar *name = sink == stdout ? "stdout" : sink == stderr ? "stderr" : nullptr;
  for (guint i = 0; !name && log_files && log_files[i]; i++) {
    if (log_files[i] == sink && log_file_names)
      name = log_file_names[i];
  }
  if (sink != stderr)
    g_printerr ("Could not write to log sink '%s': %s. What is printed to it from now on "
        "is lost.\n", name ? name : "?", g_strerror (err));
}

void
ranvik::report::_write_to_sinks (const gchar *text)
{
  static FILE *const default_sinks[] = {stdout, nullptr};
  FILE *const *sinks = log_files ? log_files : default_sinks;

  for (FILE *const *sink = sinks; *sink; sink++) {
    errno = 0;
    if (fputs (text, *sink) < 0 || fflush (*sink) != 0) {
      _warn_sink_failed (*sink, errno ? errno : EIO);
      clearerr (*sink);
    }
  }
}

/* Appends the "who is talking" part of a printed text. Returns false when
 * nothing at all must be printed for this source. */
static bool
_append_source_prefix (GString *prefix, gpointer source)
{
  if (!source)
    return true;

  /* Actions and action types are mini objects: they must be recognised
   * before anything dereferences @source as a GObject. */
  auto classify = reinterpret_cast<RanvikPrintfSourceFunc> (
      g_atomic_pointer_get (&printf_source_func));
  if (classify) {
    gint action_level = 0;
    switch (classify (source, &action_level, prefix)) {
      case RANVIK_PRINTF_SOURCE_SILENT:
        return false;
      case RANVIK_PRINTF_SOURCE_ACTION_TYPE:
        return true;
      case RANVIK_PRINTF_SOURCE_ACTION:
        if (action_level > 0)
          g_string_append_printf (prefix, "%*c↳ Executing ",
              2 * action_level - 2, ' ');
        else
          g_string_append (prefix, "Executing ");
        return true;
      case RANVIK_PRINTF_SOURCE_OTHER:
        break;
    }
  }

  if (!G_IS_OBJECT (source))
    return true;

  if (RANVIK_IS_REPORTER (source)) {
    const gchar *name = ranvik_reporter_get_name (RANVIK_REPORTER (source));
    if (name) {
      g_string_append_printf (prefix, "\n%s --> ", name);
      return true;
    }
  }

  if (GST_IS_OBJECT (source)) {
    g_autofree gchar *name = gst_object_get_name (GST_OBJECT (source));
    g_string_append_printf (prefix, "\n%s --> ", name ? name : "(NULL)");
  } else {
    g_string_append_printf (prefix, "\n<%s@%p> --> ",
        G_OBJECT_TYPE_NAME (source), source);
  }
  return true;
}

/**
 * ranvik_printf_valist: (skip)
 * @source: (nullable): what the text is about: an action, an action type, a
 *   reporter, a GstObject or another GObject
 *
 * The single path of user-facing text. Runs on any thread: the text is
 * built privately and written to each sink with one write and a flush.
 *
 * Not for bindings (a va_list), nor is ranvik_printf() (variadic).
 */
void
ranvik_printf_valist (gpointer source, const gchar *format, va_list args)
{
  g_return_if_fail (format != nullptr);

  GString *text = g_string_new (nullptr);
  if (!_append_source_prefix (text, source)) {
    g_string_free (text, TRUE);
    return;
  }

  g_autofree gchar *body = gst_info_strdup_vprintf (format, args);
  if (body)
    g_string_append (text, body);

  GstDebugLevel log_level = source ? GST_LEVEL_INFO : GST_LEVEL_DEBUG;
  if (ranvik_report_debug
      && gst_debug_category_get_threshold (ranvik_report_debug) >= log_level) {
    std::string flat (text->str, text->len);
    std::erase (flat, '\n');
    GST_CAT_LEVEL_LOG (ranvik_report_debug, log_level, nullptr, "%s",
        flat.c_str ());
  }

  _write_to_sinks (text->str);
  g_string_free (text, TRUE);
}

/**
 * ranvik_printf: (skip)
 *
 * ranvik_printf_valist() with variadic arguments; not for bindings.
 */
void
ranvik_printf (gpointer source, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  ranvik_printf_valist (source, format, args);
  va_end (args);
}

static void
_append_field_value (GString *text, const GValue *value)
{
  if (G_VALUE_HOLDS_UINT64 (value)) {
    TimeText time (g_value_get_uint64 (value));
    g_string_append (text, time.c_str ());
    return;
  }
  g_autofree gchar *serialized = gst_value_serialize (value);
  g_string_append (text, serialized ? serialized : "(NULL)");
}

/**
 * ranvik_print_action:
 * @action: the action
 * @message: (nullable): a text to print about it, or %NULL to describe the
 *   action itself
 */
void
ranvik_print_action (RanvikAction *action, const gchar *message)
{
  g_return_if_fail (action != nullptr);

  if (message) {
    ranvik_printf (action, "%s", message);
    return;
  }

  auto describe = reinterpret_cast<RanvikDescribeActionFunc> (
      g_atomic_pointer_get (&describe_action_func));
  RanvikActionDescription desc = {};
  g_return_if_fail (describe != nullptr && describe (action, &desc));

  GString *text = g_string_new (nullptr);
  g_string_append_printf (text, "`%s` at %s:%d(%s)", desc.type, desc.filename ? desc.filename : "Unknown",
      desc.lineno, desc.scenario_name ? desc.scenario_name : "no scenario");
  if (desc.n_repeats)
    g_string_append_printf (text, " [%s=%d/%d]",
        desc.rangename ? desc.rangename : "repeat", desc.repeat, desc.n_repeats);
  g_string_append (text, " ( ");

  const gint indent = 2 * desc.level;
  bool wrote_field = false;
  if (desc.structure) {
    const gint n_fields = gst_structure_n_fields (desc.structure);
    for (gint i = 0; i < n_fields; i++) {
      const gchar *field = gst_structure_nth_field_name (desc.structure, i);
      const size_t len = strlen (field);
      if (g_strcmp0 (field, "repeat") == 0
          || (len >= 4 && g_str_has_prefix (field, "__")
              && g_str_has_suffix (field, "__")))
        continue;

      g_string_append_printf (text, "\n%*c   - ", indent, ' ');
      g_string_append_printf (text, "%s=", field);
      _append_field_value (text, gst_structure_get_value (desc.structure, field));
      wrote_field = true;
    }
  }
  if (wrote_field)
    g_string_append_printf (text, "\n%*c)\n", indent, ' ');
  else
    g_string_append (text, ")\n");

  ranvik_printf (action, "%s", text->str);
  g_string_free (text, TRUE);
}

void
ranvik_report_print_level (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  ranvik_printf (nullptr, "%s%10s%s : %s\n", _level_colour_start (report->level),
      ranvik_report_level_get_name (report->level), _colour_end (), report->issue->summary);
}

void
ranvik_report_print_detected_on (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  GString *line = g_string_new (nullptr);
  g_string_append_printf (line, "%*s Detected on <%s", 12, "",
      report->reporter_name ? report->reporter_name : "(NULL)");
  {
    Locker lock (&report->shadow_reports_lock);
    for (GList *l = report->shadow_reports; l; l = l->next) {
      auto *shadow = static_cast<RanvikReport *> (l->data);
      g_string_append_printf (line, ", %s",
          shadow->reporter_name ? shadow->reporter_name : "(NULL)");
    }
  }
  g_string_append (line, ">\n");

  ranvik_printf (nullptr, "%s", line->str);
  g_string_free (line, TRUE);
}

void
ranvik_report_print_details (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  if (!report->message)
    return;

  g_auto (GStrv) lines = g_strsplit (report->message, "\n", -1);
  ranvik_printf (nullptr, "%*s Details : %s\n", 12, "", lines[0] ? lines[0] : "");
  for (guint i = 1; lines[0] && lines[i]; i++)
    ranvik_printf (nullptr, "%*s%s\n", 21, "", lines[i]);
}

void
ranvik_report_print_description (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  if (report->issue->description)
    ranvik_printf (nullptr, "%*s Description : %s\n", 12, "",
        report->issue->description);
}

static void
_print_dotfile (RanvikReport *report)
{
  const gchar *dir = g_getenv ("RANVIK_DEBUG_DUMP_DOT_URL");
  if (!dir)
    dir = g_getenv ("GST_DEBUG_DUMP_DOT_DIR");

  if (dir)
    ranvik_printf (nullptr, "%*s dotfile : %s%s%s.dot\n", 12, "", dir,
        G_DIR_SEPARATOR_S, report->dotfile_name);
  else
    ranvik_printf (nullptr,
        "%*s dotfile : no dotfile produced as GST_DEBUG_DUMP_DOT_DIR is not set.\n",
        12, "");
}

static void
_print_trace (RanvikReport *report)
{
  ranvik_printf (nullptr, "%*s backtrace :\n", 12, "");

  _resolve_trace (report);
  g_auto (GStrv) lines = g_strsplit (report->trace, "\n", -1);
  for (guint i = 0; lines[i]; i++) {
    /* The trace ends with a newline: no line follows it. */
    if (!lines[i + 1] && !*lines[i])
      break;
    ranvik_printf (nullptr, "%*s%s\n", 15, "", lines[i]);
  }
}

/**
 * ranvik_report_printf:
 *
 * Prints @report in full as the final report lists it.
 */
void
ranvik_report_printf (RanvikReport *report)
{
  g_return_if_fail (report != nullptr);

  ranvik_report_print_level (report);
  ranvik_report_print_detected_on (report);
  ranvik_report_print_details (report);

  GList *repeated;
  {
    Locker lock (&report->shadow_reports_lock);
    repeated = g_list_copy_deep (report->repeated_reports,
        (GCopyFunc) gst_mini_object_ref, nullptr);
  }
  for (GList *l = repeated; l; l = l->next)
    ranvik_report_print_details (static_cast<RanvikReport *> (l->data));
  g_list_free_full (repeated, (GDestroyNotify) gst_mini_object_unref);

  if (report->dotfile_name)
    _print_dotfile (report);
  if (report->trace)
    _print_trace (report);

  ranvik_report_print_description (report);
  ranvik_printf (nullptr, "\n");
}

/**
 * ranvik_print_position:
 * @extra_info: (transfer none) (nullable): text appended to the line
 */
void
ranvik_print_position (GstClockTime position, GstClockTime duration,
    gdouble rate, gchar *extra_info)
{
  TimeText pos (position);
  TimeText dur (duration);

  ranvik_printf (nullptr, "<position: %s duration: %s speed: %f %s/>%c",
      pos.c_str (), dur.c_str (), rate, extra_info ? extra_info : "",
      output_is_tty ? '\r' : '\n');

  if (_ranvik_report_server_connected ())
    _send_position (position, duration, rate);
}

/* Prints @text with its first character upper-cased, as headings are. */
static void
_print_capitalized (const gchar *text)
{
  if (!*text)
    ranvik_printf (nullptr, "\n\n");
  else
    ranvik_printf (nullptr, "%c%s\n\n", g_ascii_toupper (text[0]), text + 1);
}

/**
 * ranvik_print_issues:
 *
 * Lists every registered issue (the --print-issue-types output).
 */
void
ranvik_print_issues (void)
{
  g_return_if_fail (_ranvik_issues != nullptr);

  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init (&iter, _ranvik_issues);
  while (g_hash_table_iter_next (&iter, nullptr, &value)) {
    auto *issue = static_cast<RanvikIssue *> (value);

    ranvik_printf (nullptr, "\n# `%s` (%u)\n\n",
        g_quark_to_string (issue->issue_id), issue->issue_id);
    _print_capitalized (issue->summary ? issue->summary : "");
    if (issue->description)
      _print_capitalized (issue->description);
    ranvik_printf (nullptr, "Area: %s\n", issue->area);
    ranvik_printf (nullptr, "Name: %s\n", issue->name);
    ranvik_printf (nullptr, "Default severity: %s\n\n",
        ranvik_report_level_get_name (issue->default_level));
  }
}

/**
 * ranvik_skip_test: (skip)
 *
 * Not for bindings: variadic.
 */
void
ranvik_skip_test (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = gst_info_strdup_vprintf (format, args);
  va_end (args);

  if (_ranvik_report_server_connected ())
    _send_skip_test (text);
  else
    ranvik_printf (nullptr, "ok 1 # SKIP %s", text);
}

/* Set once the process is stopping on bad input or a fatal issue. */
static gint bailing_out = 0;

gboolean
_ranvik_is_bailing_out (void)
{
  return g_atomic_int_get (&bailing_out);
}

G_GNUC_NORETURN static void
_bail_out (void)
{
  g_atomic_int_set (&bailing_out, 1);
  exit (BAIL_OUT_STATUS);
}

/**
 * ranvik_abort: (skip)
 *
 * Not for bindings: variadic, and it ends the process.
 */
void
ranvik_abort (const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = gst_info_strdup_vprintf (format, args);
  va_end (args);

  g_printerr ("Bail out! %s\n", text);
  _bail_out ();
}

namespace {

struct Location {
  std::string filename = "Unknown";
  gint lineno = -1;
  std::string debug;
};

/* Takes the metadata fields off a structure read from a file. */
Location
_structure_location (GstStructure *structure)
{
  Location loc;
  if (const gchar *filename = gst_structure_get_string (structure, "__filename__"))
    loc.filename = filename;
  if (const gchar *debug = gst_structure_get_string (structure, "__debug__"))
    loc.debug = debug;
  gst_structure_get_int (structure, "__lineno__", &loc.lineno);
  gst_structure_remove_fields (structure, "__filename__", "__debug__",
      "__lineno__", nullptr);
  return loc;
}

} // namespace

/**
 * ranvik_error_structure: (skip)
 * @structure_or_action: (nullable): a GstStructure read from a file, an
 *   action, or %NULL
 *
 * Stops the process on bad input, naming the file and line it came from.
 * Not for bindings: variadic.
 */
void
ranvik_error_structure (gpointer structure_or_action, const gchar *format, ...)
{
  Location loc;
  if (structure_or_action && GST_IS_STRUCTURE (structure_or_action)) {
    loc = _structure_location (GST_STRUCTURE (structure_or_action));
  } else if (structure_or_action) {
    auto describe = reinterpret_cast<RanvikDescribeActionFunc> (
        g_atomic_pointer_get (&describe_action_func));
    RanvikActionDescription desc = {};
    if (describe && describe (structure_or_action, &desc)) {
      if (desc.filename)
        loc.filename = desc.filename;
      loc.lineno = desc.lineno;
      if (desc.debug)
        loc.debug = desc.debug;
    }
  }

  va_list args;
  va_start (args, format);
  g_autofree gchar *message = gst_info_strdup_vprintf (format, args);
  va_end (args);

  g_autofree gchar *text = g_strdup_printf ("%s:%d: %s\n%s",
      loc.filename.c_str (), loc.lineno, message, loc.debug.c_str ());

  g_autofree gchar *color_start = nullptr;
  const gchar *color_end = "";
  if (g_log_writer_supports_color (fileno (stderr))) {
    color_start = gst_debug_construct_term_color (GST_DEBUG_FG_RED);
    color_end = "\033[0m";
  }

  g_printerr ("Bail out! %sERROR%s: %s\n\n", color_start ? color_start : "",
      color_end, text);
  _bail_out ();
}

/* ------------------------------------------------------------------------ */
/* ------------------------------------------------------------------------ */
/* Log sinks                                                                */

void
ranvik::report::_open_log_sinks (void)
{
  /* Opening again would truncate files that already hold this run's log. */
  if (log_files)
    return;

  const gchar *sinks = g_getenv ("RANVIK_FILE");
  if (!sinks || !*sinks) {
    log_files = g_new0 (FILE *, 2);
    log_files[0] = stdout;
    return;
  }

  g_strfreev (log_file_names);
  log_file_names = g_strsplit (sinks, ";", -1);
  gchar **names = log_file_names;
  const guint n = g_strv_length (names);
  log_files = g_new0 (FILE *, n + 1);
  for (guint i = 0; i < n; i++) {
    if (g_strcmp0 (names[i], "stderr") == 0) {
      log_files[i] = stderr;
    } else if (g_strcmp0 (names[i], "stdout") == 0) {
      log_files[i] = stdout;
    } else {
      log_files[i] = g_fopen (names[i], "w");
      if (!log_files[i]) {
        int err = errno;
        g_printerr ("Could not open log file '%s' for writing: %s\n", names[i],
            g_strerror (err));
        log_files[i] = stderr;
      }
    }
  }
}

void
ranvik::report::_close_log_sinks (void)
{
  if (!log_files)
    return;

  for (FILE **sink = log_files; *sink; sink++) {
    if (*sink != stdout && *sink != stderr)
      fclose (*sink);
  }
  g_clear_pointer (&log_files, g_free);
  g_clear_pointer (&log_file_names, g_strfreev);
}

