/* ranvik: the report server connection and its JSON messages. */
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

/* Report server                                                            */

gboolean
_ranvik_report_server_connected (void)
{
  // Connected means an output stream is held; it is set and cleared under this lock together with
  // the connection it belongs to.
  Locker lock (&server_lock);
  return server_ostream != nullptr;
}

/* Forgets the connection once the peer is gone, so later messages are not
 * paid for. Only drops @connection if it is still the current one. */
static void
_drop_server_connection (GSocketConnection *connection)
{
  Locker lock (&server_lock);
  // A thread that hit an old connection's write error must not tear down a newer connection made
  // after it.
  if (server_connection != connection)
    return;
  // The output stream belongs to the connection, so it is only forgotten here and released with
  // the connection.
  server_ostream = nullptr;
  g_clear_object (&server_connection);
  g_clear_object (&socket_client);
}

/**
 * ranvik_send:
 * @root: (transfer full): the message
 *
 * Sends one message to the report server: a 4-byte big-endian length, then
 * the compact JSON text. Blocks the calling thread for the write.
 *
 * Returns: FALSE, so it can serve as a one-shot idle callback.
 */
gboolean
ranvik_send (JsonNode *root)
{
  // @root is owned from here on: every path below either unrefs it or hands it to the idle source
  // that calls this function again.
  g_return_val_if_fail (root != nullptr, FALSE);

  /* A reference keeps the stream usable even if another thread drops the
   * connection while this one writes. */
  GRef<GSocketConnection> connection;
  {
    Locker lock (&server_lock);
    // The connection is referenced while the lock is held, so a concurrent
    // _disconnect_from_server() cannot free it mid-write; it only stops new sends.
    if (server_ostream)
      connection = GRef<GSocketConnection>::ref (server_connection);
  }
  if (!connection) {
    // With no server the message is still consumed, so callers never need to free @root
    // themselves.
    json_node_unref (root);
    return FALSE;
  }
  GOutputStream *ostream = g_io_stream_get_output_stream (G_IO_STREAM (connection.get ()));

  g_autoptr (JsonGenerator) generator = json_generator_new ();
  json_generator_set_root (generator, root);
  json_generator_set_pretty (generator, FALSE);
  gsize length = 0;
  g_autofree gchar *json = json_generator_to_data (generator, &length);

  // Length prefix in network order: for the JSON text {"a":1} (7 bytes) the frame is 00 00 00 07
  // followed by those 7 bytes.
  const guint32 be_length = GUINT32_TO_BE (static_cast<guint32> (length));
  std::string frame (reinterpret_cast<const char *> (&be_length), sizeof be_length);
  frame.append (json, length);

  g_autoptr (GError) error = nullptr;
  if (!g_output_stream_write_all (ostream, frame.data (), frame.size (), nullptr,
          nullptr, &error)) {
    // A pending operation on the stream is not a broken peer: the same node is retried from the
    // default main context and not unreffed here, since that later call will unref it.
    if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_PENDING)) {
      GST_DEBUG ("Stream was busy, trying again later.");
      g_idle_add (reinterpret_cast<GSourceFunc> (ranvik_send), root);
      return FALSE;
    }
    GST_ERROR ("ERROR: Can't write to remote: %s", error->message);
    g_printerr ("ERROR: Can't write to remote: %s. The report server connection is "
        "dropped: later reports, actions and positions are not sent to it.\n", error->message);
    // Any other write error ends the connection for good; only this connection is dropped, and
    // only if it is still the current one.
    _drop_server_connection (connection.get ());
  } else if (!g_output_stream_flush (ostream, nullptr, &error)) {
    // A failed flush is only logged; the connection stays and later sends still try to write.
    GST_ERROR ("ERROR: Can't flush stream: %s", error->message);
  }

  json_node_unref (root);
  return FALSE;
}

void
ranvik::report::_send_position (GstClockTime position, GstClockTime duration, gdouble rate)
{
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "position");
  json_builder_set_member_name (builder, "position");
  // Clock times are sent as signed 64-bit numbers, so GST_CLOCK_TIME_NONE (all bits set) arrives
  // as -1.
  json_builder_add_int_value (builder, static_cast<gint64> (position));
  json_builder_set_member_name (builder, "duration");
  json_builder_add_int_value (builder, static_cast<gint64> (duration));
  json_builder_set_member_name (builder, "speed");
  json_builder_add_double_value (builder, rate);
  json_builder_end_object (builder);
  // The builder's root is a new reference, which ranvik_send() takes over and unrefs.
  ranvik_send (json_builder_get_root (builder));
}

void
ranvik::report::_send_skip_test (const gchar *details)
{
  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, "skip-test");
  json_builder_set_member_name (builder, "details");
  json_builder_add_string_value (builder, details);
  json_builder_end_object (builder);
  ranvik_send (json_builder_get_root (builder));
}

static void
_add_string_member (JsonBuilder *builder, const gchar *name, const gchar *value)
{
  json_builder_set_member_name (builder, name);
  // A missing C string becomes JSON null rather than an empty string, so the server can tell the
  // two apart.
  if (value)
    json_builder_add_string_value (builder, value);
  else
    json_builder_add_null_value (builder);
}

/* The "report" message (registered as the report type's JSON form). */
JsonNode *
ranvik::report::_report_serialize (gconstpointer boxed)
{
  auto *report = static_cast<const RanvikReport *> (boxed);

  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  // Fields that may be unset (summary, reporter name, message) go through _add_string_member and
  // come out as null.
  _add_string_member (builder, "type", "report");
  _add_string_member (builder, "issue-id",
      g_quark_to_string (report->issue->issue_id));
  _add_string_member (builder, "summary", report->issue->summary);
  _add_string_member (builder, "level",
      ranvik_report_level_get_name (report->level));
  _add_string_member (builder, "detected-on", report->reporter_name);
  _add_string_member (builder, "details", report->message);
  json_builder_end_object (builder);
  // The caller owns the returned node; the builder is freed on return.
  return json_builder_get_root (builder);
}

void
ranvik::report::_connect_to_server (void)
{
  const gchar *server = g_getenv ("RANVIK_SERVER");
  // An unset RANVIK_SERVER means no server at all, not an error.
  if (!server)
    return;

  {
    Locker lock (&server_lock);
    // An existing connection is kept, so calling this more than once is harmless.
    if (server_ostream)
      return;
  }

  const gchar *uuid = g_getenv ("RANVIK_UUID");
  if (!uuid) {
    GST_INFO ("No RANVIK_UUID specified !");
    return;
  }

  GstUri *uri = gst_uri_from_string (server);
  if (!uri || g_strcmp0 (gst_uri_get_scheme (uri), "tcp") != 0) {
    GST_ERROR ("Server URI not valid: %s", server);
    if (uri)
      gst_uri_unref (uri);
    return;
  }

  /* Without a host and port there is nothing to connect to: like a refused
   * connection, that means no server. */
  const gchar *host = gst_uri_get_host (uri);
  guint port = gst_uri_get_port (uri);
  // The upper bound makes the cast to guint16 below lossless: a port of 70000 is rejected here
  // rather than wrapping to 4464.
  if (!host || port == GST_URI_NO_PORT || port > G_MAXUINT16) {
    GST_DEBUG ("No server address in %s", server);
    gst_uri_unref (uri);
    return;
  }

  GSocketClient *client = g_socket_client_new ();
  // The timeout is applied to the sockets this client creates, so it bounds the connect and the
  // blocking writes in ranvik_send().
  g_socket_client_set_timeout (client, SERVER_TIMEOUT_S);
  /* The server is a direct peer; consulting the system proxy settings would
   * load GIO modules (and their threads) for nothing. */
  g_socket_client_set_enable_proxy (client, FALSE);
  g_autoptr (GSocketConnectable) address =
      g_network_address_new (host, static_cast<guint16> (port));
  gst_uri_unref (uri);

  g_autoptr (GError) error = nullptr;
  GSocketConnection *connection = g_socket_client_connect (client, address,
      nullptr, &error);
  // A refused or timed-out connection only logs at debug level: running without a reachable server
  // is normal.
  if (!connection) {
    GST_DEBUG ("Could not connect to %s: %s", server, error->message);
    g_object_unref (client);
    return;
  }

  {
    // Client, connection and stream are published together, so ranvik_send() sees either all of
    // them or none.
    Locker lock (&server_lock);
    socket_client = client;
    server_connection = connection;
    server_ostream = g_io_stream_get_output_stream (G_IO_STREAM (connection));
  }

  g_autoptr (JsonBuilder) builder = json_builder_new ();
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "uuid");
  json_builder_add_string_value (builder, uuid);
  json_builder_set_member_name (builder, "started");
  json_builder_add_boolean_value (builder, TRUE);
  json_builder_end_object (builder);
  // The first message on a new connection names the run by its RANVIK_UUID and marks it as
  // started.
  ranvik_send (json_builder_get_root (builder));
}

void
ranvik::report::_disconnect_from_server (void)
{
  GSocketConnection *connection;
  GSocketClient *client;
  {
    Locker lock (&server_lock);
    // The fields are swapped out under the lock, while the close, which may block, happens after
    // it is released.
    connection = std::exchange (server_connection, nullptr);
    client = std::exchange (socket_client, nullptr);
    server_ostream = nullptr;
  }
  if (connection) {
    // Close errors are ignored at shutdown; a ranvik_send() still holding its own reference keeps
    // the object alive until its write ends.
    g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
    g_object_unref (connection);
  }
  g_clear_object (&client);
}

