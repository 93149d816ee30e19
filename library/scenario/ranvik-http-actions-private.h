/* ranvik: the HTTP/1.1 exchange behind the "http-request" action (not
 * installed). One request per connection, written in full, then the answer
 * read until the peer closes the connection, its body complete, or the
 * time limit. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* How long an exchange may take before it fails as timed out. A server that
 * keeps the connection open without saying how long its answer is would
 * otherwise block the scenario for ever. */
#define RANVIK_HTTP_REQUEST_TIMEOUT_SECONDS 30

typedef struct {
  const gchar *method;
  const gchar *host;
  gint port;
  /* The request target: the path, with its query when the URI has one. */
  const gchar *path;
  const gchar *content_type;
  /* (nullable) */
  const gchar *body;
  gsize body_length;
  /* Seconds; 0 means RANVIK_HTTP_REQUEST_TIMEOUT_SECONDS. */
  guint timeout;
} HttpRequestParams;

typedef struct {
  /* (owned) (nullable): the first line of the answer's body. */
  gchar *body;
  gsize body_length;
  gint status_code;
} HttpResponse;

/* Frees the body of @response (not @response itself). */
void http_response_clear (HttpResponse *response);

/* Sends the request described by @params over a new TCP connection and
 * fills @response (cleared by the caller with http_response_clear()).
 * Fails on connection, write and read errors, on the time limit, and on a
 * status outside 200-299. Blocks the calling thread. */
gboolean send_http_request (const HttpRequestParams *params, HttpResponse *response,
    GError **error);

/* Runs the request an "http-request" action structure describes (`uri`,
 * `method`, `body`, `headers`, `expected-response`). */
gboolean run_http_request (GstStructure *args, GError **error);

G_END_DECLS
