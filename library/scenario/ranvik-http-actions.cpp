/* ranvik: the HTTP/1.1 exchange of the "http-request" action. The request
 * is written by hand on a plain TCP connection so that its bytes are exactly
 * the ones the action describes; the answer is read whole and only its
 * status line and the first line of its body are kept. */
#include "ranvik-http-actions-private.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>

GST_DEBUG_CATEGORY_STATIC (ranvik_http_debug);
#define GST_CAT_DEFAULT ranvik_http_debug

static void
_init_debug (void)
{
  static gsize done = 0;
  if (g_once_init_enter (&done)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_http_debug, "ranvikhttp", 0, "ranvik HTTP actions");
    g_once_init_leave (&done, 1);
  }
}

/* The most of an answer that is read: only its status line and the first
 * line of its body are used, and a peer that streams without end must not
 * fill the memory. */
#define RANVIK_HTTP_MAX_ANSWER (1024 * 1024)

void
http_response_clear (HttpResponse *response)
{
  g_clear_pointer (&response->body, g_free);
  response->body_length = 0;
  response->status_code = 0;
}

/* The length the answer announces, once its header block is complete:
 * header bytes plus Content-Length, or -1 while that is not known (no
 * header end yet, or no Content-Length, in which case only the peer closing
 * the connection ends the answer). */
static gssize
_expected_answer_length (const std::string &answer)
{
  const size_t header_end = answer.find ("\r\n\r\n");
  if (header_end == std::string::npos)
    return -1;
  std::string headers = answer.substr (0, header_end);
  for (auto &c : headers)
    c = g_ascii_tolower (c);
  const size_t field = headers.find ("\r\ncontent-length:");
  if (field == std::string::npos)
    return -1;
  const char *value = headers.c_str () + field + strlen ("\r\ncontent-length:");
  gchar *end = nullptr;
  const guint64 length = g_ascii_strtoull (value, &end, 10);
  if (end == value || length > G_MAXSSIZE / 2)
    return -1;
  return static_cast<gssize> (header_end + 4 + length);
}

static void
_parse_answer (const std::string &answer, HttpResponse *response)
{
  /* The status code follows the first space of the status line. */
  const size_t line_end = answer.find ("\r\n");
  const std::string status_line = answer.substr (0, line_end);
  const size_t space = status_line.find (' ');
  response->status_code = space == std::string::npos
      ? 0 : atoi (status_line.c_str () + space + 1);

  /* The body is the one line after the first empty line. */
  const size_t header_end = answer.find ("\r\n\r\n");
  if (header_end == std::string::npos)
    return;
  const size_t body_start = header_end + 4;
  if (body_start >= answer.size ())
    return;
  const size_t body_end = answer.find ("\r\n", body_start);
  std::string body = answer.substr (body_start,
      body_end == std::string::npos ? std::string::npos : body_end - body_start);
  /* A NUL in the body would cut it short anyway; the messages that print it
   * need valid text. */
  body = body.substr (0, strlen (body.c_str ()));
  gchar *valid = g_utf8_make_valid (body.c_str (), -1);
  response->body_length = strlen (valid);
  response->body = valid;
}

gboolean
send_http_request (const HttpRequestParams *params, HttpResponse *response, GError **error)
{
  g_return_val_if_fail (params != nullptr, FALSE);
  g_return_val_if_fail (response != nullptr, FALSE);
  g_return_val_if_fail (params->method && params->host && params->path, FALSE);
  _init_debug ();

  const guint timeout = params->timeout ? params->timeout : RANVIK_HTTP_REQUEST_TIMEOUT_SECONDS;
  const gint64 deadline = g_get_monotonic_time () + timeout * G_TIME_SPAN_SECOND;

  /* An IPv6 literal needs its brackets back in the Host header. */
  const bool bracket = strchr (params->host, ':') != nullptr;
  g_autofree gchar *host_field = bracket
      ? g_strdup_printf ("[%s]", params->host) : g_strdup (params->host);
  GString *request = g_string_new (nullptr);
  g_string_append_printf (request, "%s %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: %s\r\n",
      params->method, params->path, host_field, params->port,
      params->content_type ? params->content_type : "application/json");
  if (params->body) {
    g_string_append_printf (request, "Content-Length: %" G_GSIZE_FORMAT "\r\n\r\n",
        params->body_length);
    g_string_append_len (request, params->body, params->body_length);
    g_string_append (request, "\r\n");
  } else {
    g_string_append (request, "\r\n");
  }
  g_autoptr (GBytes) request_bytes = g_string_free_to_bytes (request);

  GST_DEBUG ("%s %s to %s:%d", params->method, params->path, params->host, params->port);

  g_autoptr (GSocketClient) client = g_socket_client_new ();
  g_socket_client_set_timeout (client, timeout);
  g_autoptr (GSocketConnectable) address = g_network_address_new (params->host,
      static_cast<guint16> (params->port));
  g_autoptr (GSocketConnection) connection = g_socket_client_connect (client, address,
      nullptr, error);
  if (!connection)
    return FALSE;

  GSocket *socket = g_socket_connection_get_socket (connection);
  GOutputStream *out = g_io_stream_get_output_stream (G_IO_STREAM (connection));
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection));

  gsize size = 0;
  const auto *data = static_cast<const gchar *> (g_bytes_get_data (request_bytes, &size));
  if (!g_output_stream_write_all (out, data, size, nullptr, nullptr, error))
    return FALSE;

  std::string answer;
  gchar chunk[4096];
  for (;;) {
    /* The socket's own time limit is per operation: bound the whole
     * exchange by giving each read only what is left. */
    const gint64 left = deadline - g_get_monotonic_time ();
    if (left <= 0) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
          "No complete answer from %s:%d within %u seconds", params->host, params->port,
          timeout);
      return FALSE;
    }
    g_socket_set_timeout (socket, static_cast<guint> ((left + G_TIME_SPAN_SECOND - 1)
        / G_TIME_SPAN_SECOND));

    GError *read_error = nullptr;
    const gssize n = g_input_stream_read (in, chunk, sizeof (chunk), nullptr, &read_error);
    if (n < 0) {
      if (g_error_matches (read_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_error_free (read_error);
        g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
            "No complete answer from %s:%d within %u seconds", params->host, params->port,
            timeout);
      } else {
        g_propagate_error (error, read_error);
      }
      return FALSE;
    }
    if (n == 0)
      break;
    answer.append (chunk, static_cast<size_t> (n));
    if (answer.size () > RANVIK_HTTP_MAX_ANSWER) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
          "The answer from %s:%d is larger than %d bytes", params->host, params->port,
          RANVIK_HTTP_MAX_ANSWER);
      return FALSE;
    }

    /* A server that keeps the connection open (HTTP/1.1 persistent
     * connections) has answered once it sent what it announced. */
    const gssize expected = _expected_answer_length (answer);
    if (expected >= 0 && answer.size () >= static_cast<size_t> (expected))
      break;
  }
  g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);

  _parse_answer (answer, response);
  GST_DEBUG ("status %d, body '%s'", response->status_code, GST_STR_NULL (response->body));

  if (response->status_code < 200 || response->status_code > 299) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "HTTP request failed with status %d: %s",
        response->status_code, response->body ? response->body : "No error message");
    return FALSE;
  }
  return TRUE;
}

gboolean
run_http_request (GstStructure *args, GError **error)
{
  g_return_val_if_fail (args != nullptr, FALSE);

  const gchar *uri_text = gst_structure_get_string (args, "uri");
  if (!uri_text) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Missing 'uri' parameter");
    return FALSE;
  }
  const gchar *method = gst_structure_get_string (args, "method");
  if (!method) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Missing 'method' parameter");
    return FALSE;
  }

  /* The path and the query go out as written, still percent-encoded:
   * decoded, "%0D%0A" would end the request line early. */
  g_autoptr (GUri) uri = g_uri_parse (uri_text,
      static_cast<GUriFlags> (G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY), nullptr);
  if (!uri) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: %s", uri_text);
    return FALSE;
  }
  const gchar *host = g_uri_get_host (uri);
  if (!host || !*host) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: missing host");
    return FALSE;
  }
  const gint port = g_uri_get_port (uri);
  if (port <= 0) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: missing port");
    return FALSE;
  }
  const gchar *path = g_uri_get_path (uri);
  if (!path || !*path) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid URI: missing path");
    return FALSE;
  }
  /* The query belongs to the request target; dropping it would ask the
   * server for something else. */
  const gchar *query = g_uri_get_query (uri);
  g_autofree gchar *target = query ? g_strconcat (path, "?", query, nullptr) : g_strdup (path);

  const gchar *content_type = gst_structure_has_field (args, "headers")
      ? gst_structure_get_string (args, "headers") : "application/json";
  /* A line break in any of these would let the action write header lines
   * (or a second request) of its own; a blank in the method or the target
   * would make another request line. */
  const struct {
    const gchar *what, *value, *refused;
  } parts[] = {
    { "method", method, "\r\n \t" },
    { "request target", target, "\r\n \t" },
    { "host", host, "\r\n" },
    { "headers", content_type, "\r\n" },
  };
  for (const auto &part : parts) {
    if (part.value && strpbrk (part.value, part.refused)) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
          "Invalid %s: it contains a line break or a blank", part.what);
      return FALSE;
    }
  }

  HttpRequestParams params = {};
  params.method = method;
  params.host = host;
  params.port = port;
  params.path = target;
  params.content_type = content_type;
  params.body = gst_structure_get_string (args, "body");
  params.body_length = params.body ? strlen (params.body) : 0;

  HttpResponse response = {};
  const gboolean sent = send_http_request (&params, &response, error);
  if (sent) {
    const gchar *expected = gst_structure_get_string (args, "expected-response");
    if (expected && g_strcmp0 (expected, response.body) != 0) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Expected response '%s' but got '%s'",
          expected, response.body ? response.body : "No error message");
      http_response_clear (&response);
      return FALSE;
    }
  }
  http_response_clear (&response);
  return sent;
}
