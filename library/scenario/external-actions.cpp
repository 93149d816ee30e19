/* ranvik: the actions that reach outside the pipeline — "run-command",
 * "start-http-server", "http-request" — and the stop of the servers a
 * scenario started. A command runs beside the main loop; a server's start
 * and an HTTP exchange block the scenario's thread while they run. */
#include "catalogue-private.h"
#include "ranvik-http-actions-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-utils.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdarg>
#include <cstring>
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

/* How much of a command's error output a failure report shows: its end,
 * where the reason usually is. The rest is counted and dropped, so a
 * command that writes gigabytes costs no more memory than this. */
#define RUN_COMMAND_STDERR_TAIL (64 * 1024)

/* One running command. The child runs while the main loop goes on (timers,
 * position printing, signals); its end completes the action. Held by each
 * pending operation (the error-output read and the wait). */
struct RunningCommand {
  gint refs;
  RanvikAction *action;
  GWeakRef scenario;
  GSubprocess *subprocess;
  GCancellable *cancellable;
  /* The last RUN_COMMAND_STDERR_TAIL bytes of the error output (up to twice
   * that between trims) and how many bytes before them were dropped. */
  GByteArray *tail;
  guint64 dropped;
  gboolean reading, waiting, finished, timed_out;
  guint timeout_id;
};

static void
_running_command_unref (RunningCommand *rc)
{
  if (--rc->refs > 0)
    return;
  g_clear_object (&rc->subprocess);
  g_clear_object (&rc->cancellable);
  g_byte_array_unref (rc->tail);
  g_weak_ref_clear (&rc->scenario);
  ranvik_action_unref (rc->action);
  g_free (rc);
}

/* The scenario went away while the command ran (the run was stopped): the
 * command must not outlive it. */
static void
_running_command_scenario_gone (gpointer data, GObject *where_the_object_was)
{
  (void) where_the_object_was;
  auto *rc = static_cast<RunningCommand *> (data);
  rc->finished = TRUE;
  if (rc->timeout_id) {
    g_source_remove (rc->timeout_id);
    rc->timeout_id = 0;
  }
  g_subprocess_force_exit (rc->subprocess);
  g_cancellable_cancel (rc->cancellable);
}

static void
_running_command_finish (RunningCommand *rc)
{
  if (rc->reading || rc->waiting || rc->finished)
    return;
  rc->finished = TRUE;
  if (rc->timeout_id) {
    g_source_remove (rc->timeout_id);
    rc->timeout_id = 0;
  }

  g_autoptr (RanvikScenario) scenario =
      static_cast<RanvikScenario *> (g_weak_ref_get (&rc->scenario));
  if (!scenario)
    return;
  g_object_weak_unref (G_OBJECT (scenario), _running_command_scenario_gone, rc);

  /* The engine already reported the timeout and finished the action. */
  if (rc->action->priv->timed_out)
    return;

  RanvikActionReturn res = RANVIK_EXECUTE_ACTION_OK;
  if (rc->timed_out || !g_subprocess_get_successful (rc->subprocess)) {
    guint tail_start = rc->tail->len > RUN_COMMAND_STDERR_TAIL
        ? rc->tail->len - RUN_COMMAND_STDERR_TAIL : 0;
    const guint64 dropped = rc->dropped + tail_start;
    g_autofree gchar *text = rc->tail->len
        ? g_utf8_make_valid (reinterpret_cast<const gchar *> (rc->tail->data) + tail_start,
              static_cast<gssize> (rc->tail->len - tail_start))
        : g_strdup ("");
    g_autofree gchar *note = dropped
        ? g_strdup_printf ("[%" G_GUINT64_FORMAT " earlier bytes dropped]\n", dropped)
        : g_strdup ("");
    if (rc->timed_out && rc->action->priv->timeout_reported)
      res = RANVIK_EXECUTE_ACTION_ERROR_REPORTED; /* the engine said it already */
    else if (rc->timed_out)
      res = _report_execution_error (scenario, rc->action, "Sub command timed out after %"
          GST_TIME_FORMAT " and was killed. Stderr: %s%s",
          GST_TIME_ARGS (rc->action->priv->timeout), note, text);
    else
      res = _report_execution_error (scenario, rc->action, "Sub command failed. Stderr: %s%s",
          note, text);
  }
  rc->action->priv->state = res;
  ranvik_action_set_done (rc->action);
}

static void
_running_command_read_cb (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *rc = static_cast<RunningCommand *> (data);
  g_autoptr (GBytes) bytes = g_input_stream_read_bytes_finish (G_INPUT_STREAM (source),
      result, nullptr);
  gsize size = bytes ? g_bytes_get_size (bytes) : 0;
  if (size > 0 && !rc->finished) {
    g_byte_array_append (rc->tail, static_cast<const guint8 *> (g_bytes_get_data (bytes, nullptr)),
        static_cast<guint> (size));
    if (rc->tail->len > 2 * RUN_COMMAND_STDERR_TAIL) {
      const guint drop = rc->tail->len - RUN_COMMAND_STDERR_TAIL;
      g_byte_array_remove_range (rc->tail, 0, drop);
      rc->dropped += drop;
    }
    g_input_stream_read_bytes_async (G_INPUT_STREAM (source), 65536, G_PRIORITY_DEFAULT,
        rc->cancellable, _running_command_read_cb, rc);
    return;
  }
  /* End of the output, an error, or cancelled. */
  rc->reading = FALSE;
  _running_command_finish (rc);
  _running_command_unref (rc);
}

static void
_running_command_wait_cb (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *rc = static_cast<RunningCommand *> (data);
  g_subprocess_wait_finish (G_SUBPROCESS (source), result, nullptr);
  rc->waiting = FALSE;
  _running_command_finish (rc);
  _running_command_unref (rc);
}

static gboolean
_running_command_timeout_cb (gpointer data)
{
  auto *rc = static_cast<RunningCommand *> (data);
  rc->timeout_id = 0;
  rc->timed_out = TRUE;
  GST_INFO ("Command of %" GST_PTR_FORMAT " timed out, killing it", rc->action->structure);
  g_subprocess_force_exit (rc->subprocess);
  return G_SOURCE_REMOVE;
}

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
  GSubprocess *subprocess = g_subprocess_launcher_spawnv (launcher,
      const_cast<const gchar *const *> (argv), &error);
  if (!subprocess)
    return _report_execution_error (scenario, action, "Couldn't start subprocess: %s", error->message);

  auto *rc = g_new0 (RunningCommand, 1);
  rc->refs = 2; /* the read and the wait */
  rc->action = ranvik_action_ref (action);
  g_weak_ref_init (&rc->scenario, scenario);
  rc->subprocess = subprocess;
  rc->cancellable = g_cancellable_new ();
  rc->tail = g_byte_array_new ();
  rc->reading = rc->waiting = TRUE;
  g_object_weak_ref (G_OBJECT (scenario), _running_command_scenario_gone, rc);

  g_input_stream_read_bytes_async (g_subprocess_get_stderr_pipe (subprocess), 65536,
      G_PRIORITY_DEFAULT, rc->cancellable, _running_command_read_cb, rc);
  g_subprocess_wait_async (subprocess, rc->cancellable, _running_command_wait_cb, rc);
  if (GST_CLOCK_TIME_IS_VALID (action->priv->timeout)) {
    const guint64 ms = action->priv->timeout / GST_MSECOND;
    rc->timeout_id = g_timeout_add (ms > G_MAXUINT ? G_MAXUINT : static_cast<guint> (ms),
        _running_command_timeout_cb, rc);
  }
  return RANVIK_EXECUTE_ACTION_ASYNC;
}

/* ---------------------------------------------------------------------- */
/* "start-http-server" */

/* The longest first line a server may print: "PORT: " and a number need a
 * few bytes; a server that prints without end must not fill the memory. */
#define HTTP_SERVER_MAX_LINE 4096

typedef struct {
  GInputStream *stream;
  GCancellable *cancellable;
  GString *line;
  GError *error;
  gboolean done, eol;
} LineRead;

static void
_line_read_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *read = static_cast<LineRead *> (user_data);
  g_autoptr (GBytes) bytes = g_input_stream_read_bytes_finish (G_INPUT_STREAM (source), result,
      &read->error);
  gsize size = 0;
  const auto *data = bytes ? static_cast<const gchar *> (g_bytes_get_data (bytes, &size)) : nullptr;
  if (!bytes || size == 0) {
    read->done = TRUE;
    return;
  }
  const gchar *eol = static_cast<const gchar *> (memchr (data, '\n', size));
  g_string_append_len (read->line, data, eol ? eol - data : static_cast<gssize> (size));
  if (eol) {
    read->done = read->eol = TRUE;
    return;
  }
  if (read->line->len > HTTP_SERVER_MAX_LINE) {
    g_set_error (&read->error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
        "the first line is longer than %d bytes", HTTP_SERVER_MAX_LINE);
    read->done = TRUE;
    return;
  }
  /* One byte at a time: what follows the line is the server's own. */
  g_input_stream_read_bytes_async (read->stream, 1, G_PRIORITY_DEFAULT, read->cancellable,
      _line_read_cb, read);
}

static gboolean
_line_read_timeout_cb (gpointer user_data)
{
  auto *cancellable = static_cast<GCancellable *> (user_data);
  g_cancellable_cancel (cancellable);
  return G_SOURCE_REMOVE;
}

/* Reads the first line of @stream, giving up after @timeout_s seconds or
 * past HTTP_SERVER_MAX_LINE bytes, on a private context so that nothing
 * else of the scenario's loop runs meanwhile.
 * Returns: (transfer full) (nullable): the line without its end. */
static gchar *
_read_first_line (GInputStream *stream, guint timeout_s, GError **error)
{
  g_autoptr (GMainContext) context = g_main_context_new ();
  g_main_context_push_thread_default (context);

  g_autoptr (GCancellable) cancellable = g_cancellable_new ();
  LineRead read = {};
  read.stream = stream;
  read.cancellable = cancellable;
  read.line = g_string_new (nullptr);

  GSource *timeout = g_timeout_source_new_seconds (timeout_s);
  g_source_set_callback (timeout, _line_read_timeout_cb, cancellable, nullptr);
  g_source_attach (timeout, context);

  g_input_stream_read_bytes_async (stream, 1, G_PRIORITY_DEFAULT, cancellable, _line_read_cb,
      &read);
  while (!read.done)
    g_main_context_iteration (context, TRUE);

  const gboolean timed_out = g_cancellable_is_cancelled (cancellable);
  g_source_destroy (timeout);
  g_source_unref (timeout);
  g_main_context_pop_thread_default (context);

  if (read.error) {
    if (timed_out) {
      g_clear_error (&read.error);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
          "no line within %u seconds", timeout_s);
    } else {
      g_propagate_error (error, read.error);
    }
    g_string_free (read.line, TRUE);
    return nullptr;
  }
  if (!read.eol && read.line->len == 0) {
    g_string_free (read.line, TRUE);
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED,
        "the server closed its output without printing a line");
    return nullptr;
  }
  /* A line end written as CR LF. */
  if (read.line->len && read.line->str[read.line->len - 1] == '\r')
    g_string_truncate (read.line, read.line->len - 1);
  g_autofree gchar *line = g_string_free (read.line, FALSE);
  return g_utf8_make_valid (line, -1);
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
