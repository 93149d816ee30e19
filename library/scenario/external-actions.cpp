/* ranvik: the actions that reach outside the pipeline — "run-command",
 * "start-http-server", "http-request" — and the stop of the servers a
 * scenario started. All of them block the scenario's thread while they
 * run. */
#include "catalogue-private.h"
#include "ranvik-http-actions-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdarg>
#include <utility>

#define GST_CAT_DEFAULT ranvik_scenario_debug

/* How long a freshly started HTTP server may take to print its port line.
 * Starting a server takes well under a second; one that stays silent this
 * long never will. */
#define HTTP_SERVER_STARTUP_TIMEOUT_SECONDS 20

/* One started server, kept in the scenario's `http_servers`. */
typedef struct {
  GSubprocess *subprocess;
  gint port;
} HTTPServer;

static void
_http_server_free (HTTPServer *server)
{
  g_clear_object (&server->subprocess);
  g_free (server);
}

/* Forces @subprocess to exit and reaps it. */
static void
_stop_subprocess (GSubprocess *subprocess)
{
  g_subprocess_force_exit (subprocess);
  g_autoptr (GError) error = nullptr;
  if (!g_subprocess_wait (subprocess, nullptr, &error))
    GST_ERROR ("Error waiting for subprocess to exit: %s",
        error ? error->message : "unknown error");
}

/* ---------------------------------------------------------------------- */
/* "run-command" */

RanvikActionReturn
_run_command (RanvikScenario *scenario, RanvikAction *action)
{
  g_auto (GStrv) argv = ranvik_utils_get_strv (action->structure, "argv");
  /* An empty list names no program to run. */
  if (!argv || !argv[0])
    return _report_execution_error (scenario, action, "Couldn't find `argv` as array of strings in %"
        GST_PTR_FORMAT, action->structure);

  g_autoptr (GSubprocessLauncher) launcher =
      g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDERR_PIPE);
  /* A harness started by the command runs its own scenario and
   * configuration, not ours. */
  g_subprocess_launcher_unsetenv (launcher, "RANVIK_SCENARIO");
  g_subprocess_launcher_unsetenv (launcher, "RANVIK_CONFIG");

  if (const GValue *env = gst_structure_get_value (action->structure, "env")) {
    if (!GST_VALUE_HOLDS_STRUCTURE (env))
      return _report_execution_error (scenario, action, "The `env` parameter should be a GstStructure, got %s",
          G_VALUE_TYPE_NAME (env));

    const GstStructure *vars = gst_value_get_structure (env);
    for (gint i = 0; i < gst_structure_n_fields (vars); i++) {
      const gchar *name = gst_structure_nth_field_name (vars, i);
      const GValue *value = gst_structure_get_value (vars, name);
      /* `VAR=3` is read as a number: the child still gets the text. */
      g_autofree gchar *text = G_VALUE_HOLDS_STRING (value)
          ? g_value_dup_string (value) : gst_value_serialize (value);
      g_subprocess_launcher_setenv (launcher, name, text ? text : "", TRUE);
    }
  }

  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) subprocess = g_subprocess_launcher_spawnv (launcher,
      const_cast<const gchar *const *> (argv), &error);
  if (!subprocess)
    return _report_execution_error (scenario, action, "Couldn't start subprocess: %s", error->message);

  /* Bytes, not text: error output that is not UTF-8 must not turn a failed
   * command into a failure to communicate. */
  g_autoptr (GBytes) err = nullptr;
  if (!g_subprocess_communicate (subprocess, nullptr, nullptr, nullptr, &err, &error))
    return _report_execution_error (scenario, action, "Failed to run check: %s", error->message);

  if (!g_subprocess_get_successful (subprocess)) {
    gsize size = 0;
    const auto *data = err ? static_cast<const gchar *> (g_bytes_get_data (err, &size)) : "";
    g_autofree gchar *text = g_utf8_make_valid (data ? data : "", static_cast<gssize> (size));
    return _report_execution_error (scenario, action, "Sub command failed. Stderr: %s", text);
  }
  return RANVIK_EXECUTE_ACTION_OK;
}

/* ---------------------------------------------------------------------- */
/* "start-http-server" */

typedef struct {
  gchar *line;
  GError *error;
  gboolean done;
  gboolean timed_out;
} LineRead;

static void
_line_read_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *read = static_cast<LineRead *> (user_data);
  read->line = g_data_input_stream_read_line_finish_utf8 (G_DATA_INPUT_STREAM (source), result,
      nullptr, &read->error);
  read->done = TRUE;
}

static gboolean
_line_read_timeout_cb (gpointer user_data)
{
  auto *cancellable = static_cast<GCancellable *> (user_data);
  g_cancellable_cancel (cancellable);
  return G_SOURCE_REMOVE;
}

/* Reads the first line of @stream, giving up after @timeout_s seconds, on a
 * private context so that nothing else of the scenario's loop runs
 * meanwhile.
 * Returns: (transfer full) (nullable): the line without its end. */
static gchar *
_read_first_line (GInputStream *stream, guint timeout_s, GError **error)
{
  g_autoptr (GMainContext) context = g_main_context_new ();
  g_main_context_push_thread_default (context);

  g_autoptr (GDataInputStream) data = g_data_input_stream_new (stream);
  g_filter_input_stream_set_close_base_stream (G_FILTER_INPUT_STREAM (data), FALSE);
  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  LineRead read = {};

  GSource *timeout = g_timeout_source_new_seconds (timeout_s);
  g_source_set_callback (timeout, _line_read_timeout_cb, cancellable, nullptr);
  g_source_attach (timeout, context);

  g_data_input_stream_read_line_async (data, G_PRIORITY_DEFAULT, cancellable, _line_read_cb,
      &read);
  while (!read.done)
    g_main_context_iteration (context, TRUE);

  read.timed_out = g_cancellable_is_cancelled (cancellable);
  g_source_destroy (timeout);
  g_source_unref (timeout);
  g_main_context_pop_thread_default (context);

  if (read.error) {
    if (read.timed_out) {
      g_clear_error (&read.error);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
          "no line within %u seconds", timeout_s);
    } else {
      g_propagate_error (error, read.error);
    }
    g_free (read.line);
    return nullptr;
  }
  if (!read.line)
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED,
        "the server closed its output without printing a line");
  return read.line;
}

static void
_drain_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  (void) user_data;
  auto *stream = G_INPUT_STREAM (source);
  if (g_input_stream_skip_finish (stream, result, nullptr) > 0) {
    g_input_stream_skip_async (stream, 65536, G_PRIORITY_LOW, nullptr, _drain_cb, nullptr);
    return;
  }
  /* End of output (the server is gone) or an error. */
  g_object_unref (stream);
}

/* Reads and drops whatever the server prints after its port line, on the
 * scenario's context: a pipe nobody reads would stop the server once it is
 * full. Ends when the server's output does. */
static void
_drain_output (GInputStream *stream)
{
  g_input_stream_skip_async (G_INPUT_STREAM (g_object_ref (stream)), 65536, G_PRIORITY_LOW,
      nullptr, _drain_cb, nullptr);
}

/* Defines the first of "http_server_port", "http_server_port_1", ... not
 * defined yet. */
static void
_publish_port (RanvikScenario *scenario, gint port)
{
  GstStructure *vars = scenario->priv->vars;
  g_autofree gchar *name = g_strdup ("http_server_port");
  for (guint i = 1; gst_structure_has_field (vars, name); i++) {
    g_free (name);
    name = g_strdup_printf ("http_server_port_%u", i);
  }
  gst_structure_set (vars, name, G_TYPE_INT, port, nullptr);
  GST_DEBUG_OBJECT (scenario, "HTTP server listening on port %d (%s)", port, name);
}

RanvikActionReturn
_execute_start_http_server (RanvikScenario *scenario, RanvikAction *action)
{
  const gchar *script = g_getenv ("RANVIK_LAUNCHER_HTTP_SERVER_PATH");
  if (!script)
    return _report_execution_error (scenario, action, "RANVIK_LAUNCHER_HTTP_SERVER_PATH not set");
  if (!g_file_test (script, G_FILE_TEST_IS_REGULAR))
    return _report_execution_error (scenario, action, "HTTP server script not found at: %s", script);

  const gchar *directory = gst_structure_get_string (action->structure, "working-directory");
  if (!directory)
    return _report_execution_error (scenario, action, "working-directory not specified");
  if (!g_file_test (directory, G_FILE_TEST_IS_DIR))
    return _report_execution_error (scenario, action, "working-directory '%s' doesn't exist", directory);

  gboolean no_pipe = FALSE;
  gst_structure_get_boolean (action->structure, "no-pipe", &no_pipe);

  /* The error output is never read: a pipe nobody drains would stop the
   * server once it fills (a server logging every request to its error
   * output fills it within a few hundred requests), so it is discarded
   * instead. */
  const auto flags = static_cast<GSubprocessFlags> (G_SUBPROCESS_FLAGS_STDOUT_PIPE
      | (no_pipe ? G_SUBPROCESS_FLAGS_NONE : G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (flags);
  g_subprocess_launcher_set_cwd (launcher, directory);

  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) subprocess = g_subprocess_launcher_spawn (launcher, &error, script,
      "0", nullptr);
  if (!subprocess)
    return _report_execution_error (scenario, action, "Failed to start HTTP server: %s", error->message);

  g_autofree gchar *line = _read_first_line (g_subprocess_get_stdout_pipe (subprocess),
      HTTP_SERVER_STARTUP_TIMEOUT_SECONDS, &error);
  gint port = 0;
  if (!line || sscanf (line, "PORT: %d", &port) != 1) {
    /* The server is not recorded anywhere: left running, it would outlive
     * the harness. */
    _stop_subprocess (subprocess);
    if (!line)
      return _report_execution_error (scenario, action, "Failed to read server output: %s", error->message);
    return _report_execution_error (scenario, action, "Failed to parse port number from server output: %s",
        line);
  }

  _drain_output (g_subprocess_get_stdout_pipe (subprocess));

  RanvikScenarioPrivate *priv = scenario->priv;
  if (!priv->http_servers)
    priv->http_servers = g_ptr_array_new_with_free_func (
        reinterpret_cast<GDestroyNotify> (_http_server_free));
  auto *server = g_new0 (HTTPServer, 1);
  server->subprocess = static_cast<GSubprocess *> (g_steal_pointer (&subprocess));
  server->port = port;
  g_ptr_array_add (priv->http_servers, server);

  _publish_port (scenario, port);
  return RANVIK_EXECUTE_ACTION_OK;
}

void
ranvik_scenario_stop_http_servers (RanvikScenario *scenario)
{
  g_return_if_fail (RANVIK_IS_SCENARIO (scenario));

  GPtrArray *servers = std::exchange (scenario->priv->http_servers, nullptr);
  if (!servers)
    return;
  for (guint i = 0; i < servers->len; i++) {
    auto *server = static_cast<HTTPServer *> (g_ptr_array_index (servers, i));
    if (server->subprocess) {
      GST_DEBUG_OBJECT (scenario, "Stopping the HTTP server of port %d", server->port);
      _stop_subprocess (server->subprocess);
    }
  }
  g_ptr_array_unref (servers);
}

/* ---------------------------------------------------------------------- */
/* "http-request" */

RanvikActionReturn
_execute_http_request (RanvikScenario *scenario, RanvikAction *action)
{
  g_autoptr (GError) error = nullptr;
  if (!run_http_request (action->structure, &error))
    return _report_execution_error (scenario, action, "Failed to execute HTTP request: %s",
        error && error->message ? error->message : "Unknown error");
  return RANVIK_EXECUTE_ACTION_OK;
}
