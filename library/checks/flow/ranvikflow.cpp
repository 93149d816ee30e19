/* ranvikflow: records every buffer and event of chosen pads as text and
 * compares the recording with an expectation file at the end of the test.
 *
 * Each "ranvikflow" configuration structure naming a pad becomes one
 * RanvikFlowOverride, registered by name so that the pad monitors whose
 * names match get it. Its hooks append one line per buffer or event to the
 * output file, from whichever streaming thread runs; the first run writes
 * the expectation file, later runs write an actual-results file that the
 * runner's "stopping" handler compares with it. */
#include "ranvikflow-private.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

#include "ranvik-override-registry.h"
#include "ranvik-private.h"
#include "ranvik-ptr-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-scenario.h"
#include "ranvik-utils.h"
#include "ranvik.h"

GST_DEBUG_CATEGORY (_ranvik_flow_debug);
#define GST_CAT_DEFAULT _ranvik_flow_debug

namespace {

constexpr const gchar *kConfigName = "ranvikflow";
constexpr const gchar *kDefaultIgnoredFields = "stream-start={stream-id}";

/* Every override created, in creation order; each holds one reference. */
GList *all_overrides = nullptr;

void
_register_issues ()
{
  if (!ranvik_issue_from_id (RANVIK_FLOW_ISSUE_MISMATCH))
    ranvik_issue_register (ranvik_issue_new (RANVIK_FLOW_ISSUE_MISMATCH,
        "The recorded log does not match the expectation file.",
        "The recorded log does not match the expectation file.",
        RANVIK_REPORT_LEVEL_CRITICAL));
  if (!ranvik_issue_from_id (RANVIK_FLOW_ISSUE_NOT_ATTACHED))
    ranvik_issue_register (ranvik_issue_new (RANVIK_FLOW_ISSUE_NOT_ATTACHED,
        "The pad to monitor was never attached.",
        "The pad to monitor was never attached.",
        RANVIK_REPORT_LEVEL_CRITICAL));
}

} // namespace

G_DEFINE_TYPE (RanvikFlowOverride, ranvik_flow_override, RANVIK_TYPE_OVERRIDE)

/* ---------------------------------------------------------------------- */
/* Writing                                                                 */

/* Writes @len bytes of @text as one piece. Streaming threads. */
static void
_write (RanvikFlowOverride *flow, const gchar *text, gsize len)
{
  ranvik::Locker lock (&flow->output_file_mutex);
  if (g_atomic_int_get (&flow->error_writing_file) || !flow->output_file)
    return;
#ifdef __GLIBC__
  /* output_file_mutex already serialises the writers. */
  const gsize written = fwrite_unlocked (text, 1, len, flow->output_file);
#else
  const gsize written = fwrite (text, 1, len, flow->output_file);
#endif
  if (written != len) {
    /* Said once, also outside the debug log: the truncated recording will
     * fail the comparison and the user must see why. */
    GST_ERROR_OBJECT (flow, "Writing to file %s failed", flow->output_file_path);
    g_printerr ("Writing to file %s failed\n", flow->output_file_path);
    g_atomic_int_set (&flow->error_writing_file, TRUE);
  }
}

void
ranvik_flow_override_printf (RanvikFlowOverride *flow, const gchar *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  _write (flow, text, strlen (text));
}

/* Buffer hook for sink pads (chain wrapper) and source pads (probe). */
static void
_handle_buffer (RanvikOverride *override, RanvikMonitor *monitor, GstBuffer *buffer)
{
  auto *flow = RANVIK_FLOW_OVERRIDE (override);
  if (!flow->record_buffers || g_atomic_int_get (&flow->error_writing_file))
    return;

  /* One line buffer per thread, reused: the line is built without
   * allocating once it has grown to the usual size. */
  static thread_local std::string line;
  line.assign ("buffer: ");
  ranvik::flow::append_buffer (line, buffer, flow->checksum_type, flow->buffer_logged,
      flow->buffer_ignored);
  line += '\n';
  _write (flow, line.data (), line.size ());
}

static void
_handle_event (RanvikOverride *override, RanvikMonitor *monitor, GstEvent *event)
{
  auto *flow = RANVIK_FLOW_OVERRIDE (override);
  if (g_atomic_int_get (&flow->error_writing_file))
    return;

  g_autofree gchar *text = ranvik_flow_format_event (event, flow->caps_properties,
      flow->logged_fields, flow->ignored_fields, flow->ignored_event_types,
      flow->logged_event_types, flow->logged_upstream_event_types);
  if (text)
    ranvik_flow_override_printf (flow, "event %s\n", text);
}

/* ---------------------------------------------------------------------- */
/* End of the test                                                         */

/* Runs once, in the thread that stops the runner. */
static void
_runner_stopping (RanvikRunner *runner, RanvikFlowOverride *flow)
{
  {
    ranvik::Locker lock (&flow->output_file_mutex);
    if (flow->output_file) {
      if (fclose (flow->output_file) != 0 && !g_atomic_int_get (&flow->error_writing_file)) {
        GST_ERROR_OBJECT (flow, "Writing to file %s failed", flow->output_file_path);
        g_printerr ("Writing to file %s failed\n", flow->output_file_path);
        g_atomic_int_set (&flow->error_writing_file, TRUE);
      }
      flow->output_file = nullptr;
    }
  }

  if (!g_atomic_int_get (&flow->was_attached)) {
    ranvik_report (RANVIK_REPORTER (flow), RANVIK_FLOW_ISSUE_NOT_ATTACHED,
        "The test ended without the pad ever being attached: %s", flow->pad_name);
    return;
  }

  if (flow->mode == RANVIK_FLOW_MODE_WRITING_EXPECTATIONS) {
    if (ranvik::flow::install_expectations (flow, runner))
      ranvik_skip_test ("wrote expectation files for %s.\n", flow->pad_name);
    return;
  }

  ranvik::flow::compare_with_expectations (flow);
}

static void
_runner_set (GObject *object, GParamSpec *pspec, gpointer user_data)
{
  auto *flow = RANVIK_FLOW_OVERRIDE (object);
  if (flow->stopping_connected)
    return;

  g_autoptr (RanvikRunner) runner = ranvik_reporter_get_runner (RANVIK_REPORTER (flow));
  if (!runner)
    return;

  flow->stopping_connected = TRUE;
  g_signal_connect_object (runner, "stopping", G_CALLBACK (_runner_stopping), flow,
      static_cast<GConnectFlags> (0));
}

/* ---------------------------------------------------------------------- */
/* The type                                                                */

static void
ranvik_flow_override_attached (RanvikOverride *override)
{
  g_atomic_int_set (&RANVIK_FLOW_OVERRIDE (override)->was_attached, TRUE);
}

static void
ranvik_flow_override_finalize (GObject *object)
{
  auto *flow = RANVIK_FLOW_OVERRIDE (object);

  if (flow->output_file)
    fclose (flow->output_file);
  g_mutex_clear (&flow->output_file_mutex);

  g_free (flow->expectations_dir);
  g_free (flow->actual_results_dir);
  g_strfreev (flow->caps_properties);
  if (flow->ignored_fields)
    gst_structure_free (flow->ignored_fields);
  if (flow->logged_fields)
    gst_structure_free (flow->logged_fields);
  g_strfreev (flow->logged_event_types);
  g_strfreev (flow->logged_upstream_event_types);
  g_strfreev (flow->ignored_event_types);
  g_free (flow->expectations_file_path);
  g_free (flow->actual_results_file_path);
  g_free (flow->output_file_path);
  g_strfreev (flow->buffer_logged);
  g_strfreev (flow->buffer_ignored);
  if (flow->config)
    gst_structure_free (flow->config);

  G_OBJECT_CLASS (ranvik_flow_override_parent_class)->finalize (object);
}

static void
ranvik_flow_override_class_init (RanvikFlowOverrideClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = ranvik_flow_override_finalize;
  RANVIK_OVERRIDE_CLASS (klass)->attached = ranvik_flow_override_attached;

  g_assert (ranvik_is_initialized ());
  _register_issues ();
}

static void
ranvik_flow_override_init (RanvikFlowOverride *flow)
{
  g_mutex_init (&flow->output_file_mutex);
  flow->checksum_type = RANVIK_FLOW_CHECKSUM_TYPE_NONE;
}

/* ---------------------------------------------------------------------- */
/* Configuration                                                           */

/* Reads the optional boolean @field. Returns FALSE when it is absent; any
 * other type is a configuration error. */
static gboolean
_get_optional_boolean (GstStructure *config, const gchar *field, gboolean *value)
{
  if (!gst_structure_has_field (config, field))
    return FALSE;
  if (!gst_structure_get_boolean (config, field, value))
    ranvik_error_structure (config, "Field '%s' should be a boolean", field);
  return TRUE;
}

static const gchar *
_get_optional_string (GstStructure *config, const gchar *field, const gchar *def)
{
  if (!gst_structure_has_field (config, field))
    return def;
  const gchar *value = gst_structure_get_string (config, field);
  if (!value)
    ranvik_error_structure (config, "Field '%s' should be a string", field);
  return value;
}

static gint
_read_checksum_type (GstStructure *config)
{
  const GValue *value = gst_structure_get_value (config, "buffers-checksum");
  if (!value)
    return RANVIK_FLOW_CHECKSUM_TYPE_NONE;

  if (G_VALUE_HOLDS_BOOLEAN (value))
    return g_value_get_boolean (value) ? RANVIK_FLOW_CHECKSUM_TYPE_SHA1
                                       : RANVIK_FLOW_CHECKSUM_TYPE_NONE;

  if (G_VALUE_HOLDS_STRING (value)) {
    const gchar *text = g_value_get_string (value);
    GValue checksum = G_VALUE_INIT;
    g_value_init (&checksum, RANVIK_TYPE_FLOW_CHECKSUM_TYPE);
    gboolean ok = text && gst_value_deserialize (&checksum, text);
    gint type = ok ? g_value_get_enum (&checksum) : 0;
    g_value_unset (&checksum);
    if (ok)
      return type;
    ranvik_error_structure (config, "Invalid value for buffers-checksum: %s",
        text ? text : "(null)");
  }

  g_autofree gchar *serialized = gst_value_serialize (value);
  ranvik_error_structure (config, "Invalid value for buffers-checksum: %s",
      serialized ? serialized : G_VALUE_TYPE_NAME (value));
}

/* Parses "@name," followed by the string field @field. */
static GstStructure *
_read_fields_filter (GstStructure *config, const gchar *field, const gchar *name,
    const gchar *def)
{
  const gchar *text = def;
  if (const GValue *value = gst_structure_get_value (config, field)) {
    if (!G_VALUE_HOLDS_STRING (value))
      ranvik_error_structure (config,
          "Invalid value type for `%s`: '%s' instead of 'string'", field,
          G_VALUE_TYPE_NAME (value));
    text = g_value_get_string (value);
  }
  if (!text)
    return nullptr;

  g_autofree gchar *full = g_strdup_printf ("%s,%s", name, text);
  GstStructure *result = gst_structure_from_string (full, nullptr);
  if (!result) {
    if (g_str_equal (name, "ignored"))
      ranvik_error_structure (config,
          "Could not parse 'ignored-event-fields' structure: `%s`", text);
    ranvik_error_structure (config, "Could not parse 'logged-fields' %s", text);
  }
  return result;
}

static gchar *
_file_name_part (const gchar *pad)
{
  gchar *name = g_strdup (pad);
  for (gchar *c = name; *c; c++)
    if (strchr ("\"*/:<>?\\|", *c))
      *c = '-';
  return name;
}

/* Where the files go when the configuration does not say: the expectation
 * files beside the test file (or configuration file) the structure comes
 * from, in a folder named by it, so that two tests never share one; the
 * actual results in the logs folder, under the same name. A structure
 * that comes from no file (an inline RANVIK_CONFIG entry) keeps both in
 * the current folder. */
static void
_default_dirs (GstStructure *config, gchar **expectations_dir, gchar **actual_results_dir)
{
  const gchar *origin = gst_structure_get_string (config, "__filename__");
  if (!origin || !g_file_test (origin, G_FILE_TEST_IS_REGULAR)) {
    *expectations_dir = g_strdup (".");
    *actual_results_dir = g_strdup (".");
    return;
  }

  g_autofree gchar *path = g_canonicalize_filename (origin, nullptr);
  g_autofree gchar *dir = g_path_get_dirname (path);
  g_autofree gchar *base = g_path_get_basename (path);
  if (gchar *dot = strrchr (base, '.'); dot && dot != base)
    *dot = '\0';
  g_autofree gchar *name_dir = g_strdup (base);
  g_strdelimit (name_dir, ".", G_DIR_SEPARATOR);

  const gchar *logsdir = g_getenv ("RANVIK_LOGSDIR");
  *expectations_dir = g_build_filename (dir, base, "flow-expectations", nullptr);
  *actual_results_dir = g_build_filename (logsdir ? logsdir : g_get_tmp_dir (), name_dir,
      nullptr);
}

/* Creates the override described by @config (a structure with "pad"). */
static RanvikFlowOverride *
_flow_override_new (GstStructure *config_in, gint *generate_expectations)
{
  auto *flow = RANVIK_FLOW_OVERRIDE (g_object_new (RANVIK_TYPE_FLOW_OVERRIDE, nullptr));
  gst_object_ref_sink (flow);

  /* A copy: the configuration is released before the library's overrides
   * are. */
  GstStructure *config = flow->config = gst_structure_copy (config_in);

  flow->pad_name = gst_structure_get_string (config, "pad");
  if (!flow->pad_name)
    ranvik_error_structure (config, "pad property is mandatory, not found in %" GST_PTR_FORMAT,
        config);

  /* The registry matches the pattern against every new monitor's name:
   * refuse a bad one now, where it can be located. */
  g_autoptr (GError) regex_error = nullptr;
  g_autoptr (GRegex) regex = g_regex_new (flow->pad_name, static_cast<GRegexCompileFlags> (0),
      static_cast<GRegexMatchFlags> (0), &regex_error);
  if (!regex)
    ranvik_error_structure (config, "Invalid regular expression in pad property '%s': %s",
        flow->pad_name, regex_error->message);

  _get_optional_boolean (config, "record-buffers", &flow->record_buffers);
  flow->checksum_type = _read_checksum_type (config);
  if (flow->checksum_type != RANVIK_FLOW_CHECKSUM_TYPE_NONE)
    flow->record_buffers = TRUE;

  flow->caps_properties = ranvik_utils_get_strv (config, "caps-properties");
  flow->logged_event_types = ranvik_utils_get_strv (config, "logged-event-types");
  flow->logged_upstream_event_types = ranvik_utils_get_strv (config,
      "logged-upstream-event-types");
  flow->ignored_event_types = ranvik_utils_get_strv (config, "ignored-event-types");

  flow->ignored_fields = _read_fields_filter (config, "ignored-fields", "ignored",
      kDefaultIgnoredFields);
  if (!gst_structure_has_field (flow->ignored_fields, "stream-start"))
    gst_structure_set (flow->ignored_fields, "stream-start", G_TYPE_STRING, "stream-id", nullptr);
  flow->logged_fields = _read_fields_filter (config, "logged-fields", "logged", nullptr);

  flow->buffer_ignored = ranvik_utils_get_strv (flow->ignored_fields, "buffer");
  if (flow->logged_fields)
    flow->buffer_logged = ranvik_utils_get_strv (flow->logged_fields, "buffer");

  g_autofree gchar *default_expectations_dir = nullptr;
  g_autofree gchar *default_actual_results_dir = nullptr;
  _default_dirs (config, &default_expectations_dir, &default_actual_results_dir);
  flow->expectations_dir = g_strdup (_get_optional_string (config, "expectations-dir",
      default_expectations_dir));
  flow->actual_results_dir = g_strdup (_get_optional_string (config, "actual-results-dir",
      default_actual_results_dir));

  g_autofree gchar *file_part = _file_name_part (flow->pad_name);
  g_autofree gchar *expectations_name = g_strdup_printf ("log-%s-expected", file_part);
  g_autofree gchar *actual_name = g_strdup_printf ("log-%s-actual", file_part);
  flow->expectations_file_path = g_build_filename (flow->expectations_dir,
      expectations_name, nullptr);
  flow->actual_results_file_path = g_build_filename (flow->actual_results_dir,
      actual_name, nullptr);

  gboolean generate;
  *generate_expectations = _get_optional_boolean (config, "generate-expectations", &generate)
      ? generate : -1;

  ranvik_override_set_buffer_handler (RANVIK_OVERRIDE (flow), _handle_buffer);
  ranvik_override_set_buffer_probe_handler (RANVIK_OVERRIDE (flow), _handle_buffer);
  ranvik_override_set_event_handler (RANVIK_OVERRIDE (flow), _handle_event);

  ranvik_override_register_by_name (flow->pad_name, RANVIK_OVERRIDE (flow));
  g_signal_connect (flow, "notify::" RANVIK_REPORTER_RUNNER_PROPERTY, G_CALLBACK (_runner_set),
      nullptr);
  return flow;
}

/* Opens @path for writing, truncated, but never through a symbolic link
 * nor into anything but a regular file: a link left in the output folder
 * (even a dangling one) would make the recording land outside it, and a
 * FIFO would block. Stops the process with the reason otherwise. */
static FILE *
_open_recording (const gchar *path)
{
  int fd = g_open (path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      0644);
  int saved = errno;
  struct stat st;
  if (fd >= 0 && (fstat (fd, &st) != 0 || !S_ISREG (st.st_mode))) {
    close (fd);
    ranvik_abort ("Could not open for writing: %s (not a regular file)", path);
  }
  if (fd < 0 && saved == ELOOP)
    ranvik_abort ("Could not open for writing: %s (a symbolic link: recordings are never "
        "written through links)", path);
  if (fd < 0)
    ranvik_abort ("Could not open for writing: %s (%s)", path, g_strerror (saved));
#ifdef F_SETFL
  fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) & ~O_NONBLOCK);
#endif
  return fdopen (fd, "wb");
}

/* Picks the mode, announces it and opens the output file. @global and
 * @own are -1 when unset. */
static void
_open_output (RanvikFlowOverride *flow, gint global, gint own)
{
  gint generate = global >= 0 ? global : own;
  if (generate < 0) {
    generate = !g_file_test (flow->expectations_file_path, G_FILE_TEST_EXISTS);
  } else if (!generate && !g_file_test (flow->expectations_file_path, G_FILE_TEST_EXISTS)) {
    ranvik_error_structure (flow->config,
        "Not writing expectations and configured expectation file %s doesn't exist in config:\n"
        "       > %" GST_PTR_FORMAT, flow->expectations_file_path, flow->config);
  }

  if (generate) {
    /* The expectation file is installed by a rename at the end: a link in
     * its place (a dangling one passes for a missing file) is refused now,
     * as the recording itself would be. */
    if (g_file_test (flow->expectations_file_path, G_FILE_TEST_IS_SYMLINK))
      ranvik_abort ("Could not open for writing: %s (a symbolic link: recordings are never "
          "written through links)", flow->expectations_file_path);
    flow->mode = RANVIK_FLOW_MODE_WRITING_EXPECTATIONS;
    /* Recorded aside and installed whole at the end, only if it is worth
     * keeping (see _install_expectations). */
    flow->output_file_path = g_strdup (flow->actual_results_file_path);
    ranvik_printf (nullptr, "**-> Writing expectations file: '%s'**\n",
        flow->expectations_file_path);
  } else {
    flow->mode = RANVIK_FLOW_MODE_WRITING_ACTUAL_RESULTS;
    flow->output_file_path = g_strdup (flow->actual_results_file_path);
    ranvik_printf (nullptr, "**-> Checking expectations file: '%s'**\n",
        flow->expectations_file_path);
  }

  /* Writing, the expectation file's folder must exist too, for the end. */
  for (const gchar *path : { flow->output_file_path,
           generate ? flow->expectations_file_path : nullptr }) {
    if (!path)
      continue;
    g_autofree gchar *directory = g_path_get_dirname (path);
    if (g_mkdir_with_parents (directory, 0755) != 0)
      ranvik_abort ("Could not create directory tree: %s Reason: %s", directory,
          g_strerror (errno));
  }

  flow->output_file = _open_recording (flow->output_file_path);
  if (!flow->output_file)
    ranvik_abort ("Could not open for writing: %s", flow->output_file_path);
}

/* ---------------------------------------------------------------------- */
/* The checkpoint action                                                   */

static RanvikActionReturn
_execute_checkpoint (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *text = gst_structure_get_string (action->structure, "text");
  for (GList *l = all_overrides; l; l = l->next) {
    auto *flow = RANVIK_FLOW_OVERRIDE (l->data);
    if (text)
      ranvik_flow_override_printf (flow, "\nCHECKPOINT: %s\n\n", text);
    else
      ranvik_flow_override_printf (flow, "\nCHECKPOINT\n\n");
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

static void
_register_checkpoint_action_type (void)
{
  RanvikActionParameter params[] = {
    { "text", "Text that will be logged in ranvikflow", FALSE, "string", nullptr, nullptr,
      nullptr, {} },
    { nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, nullptr, {} },
  };
  ranvik_register_action_type ("checkpoint", kConfigName, _execute_checkpoint, params,
      "Prints a line of text in ranvikflow logs so that it's easy to distinguish buffers "
      "and events ocurring before or after a given action.", RANVIK_ACTION_TYPE_NONE);
}

/* ---------------------------------------------------------------------- */
/* Start and end                                                           */

/**
 * ranvik_flow_init:
 *
 * Creates one recording override per "ranvikflow" configuration structure
 * that names a pad, opens their output files and registers the
 * "checkpoint" action type. Bad configuration stops the process.
 *
 * Returns: %TRUE
 */
gboolean
ranvik_flow_init (void)
{
  static gsize debug_once = 0;
  if (g_once_init_enter (&debug_once)) {
    GST_DEBUG_CATEGORY_INIT (_ranvik_flow_debug, "ranvikflow", 0, "ranvik flow recording");
    g_once_init_leave (&debug_once, 1);
  }

  GList *configs = ranvik_get_config (kConfigName);
  if (!configs)
    return TRUE;

  _register_issues ();

  gint global = -1;
  GList *own_choices = nullptr;
  for (GList *l = configs; l; l = l->next) {
    auto *config = static_cast<GstStructure *> (l->data);
    if (gst_structure_has_field (config, "generate-expectations")
        && !gst_structure_has_field (config, "pad")) {
      gboolean value;
      if (!gst_structure_get_boolean (config, "generate-expectations", &value))
        ranvik_error_structure (config, "Field 'generate-expectations' should be a boolean");
      global = value;
      continue;
    }

    gint own = -1;
    RanvikFlowOverride *flow = _flow_override_new (config, &own);
    all_overrides = g_list_append (all_overrides, flow);
    own_choices = g_list_append (own_choices, GINT_TO_POINTER (own));
  }
  g_list_free (configs);

  GList *own = own_choices;
  for (GList *l = all_overrides; l; l = l->next, own = own->next)
    _open_output (RANVIK_FLOW_OVERRIDE (l->data), global, GPOINTER_TO_INT (own->data));
  g_list_free (own_choices);

  _register_checkpoint_action_type ();
  return TRUE;
}

/**
 * _priv_ranvik_flow_deinit:
 *
 * Releases every recording override.
 */
void
_priv_ranvik_flow_deinit (void)
{
  g_list_free_full (all_overrides, gst_object_unref);
  all_overrides = nullptr;
  _priv_ranvik_flow_formatting_deinit ();
}
