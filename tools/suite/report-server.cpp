#include "report-server.h"
#include "report-message.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace suite {

namespace {
/* The largest frame of a client that has named its test; the library's
 * messages are far smaller. A bigger frame is skipped, not buffered. */
constexpr guint32 MAX_FRAME = 1024 * 1024;
/* What a client may send before it has named its test, and how long it
 * may take: the library sends its first frame right after connecting. */
constexpr guint32 MAX_FIRST_FRAME = 64 * 1024;
constexpr gint64 FIRST_FRAME_TIMEOUT_US = 5 * G_USEC_PER_SEC;
/* Clients that have not named their test yet: a new one beyond this
 * closes the oldest. */
constexpr size_t MAX_UNIDENTIFIED = 16;
/* Connections one test may hold at once (ranvik-1.0 and the commands it
 * runs: a handful). */
constexpr size_t MAX_CLIENTS_PER_TEST = 16;
/* Connections in all: a quarter of the file limit, within these bounds, so
 * that the tests' own files and pipes always have room. */
constexpr size_t MIN_CLIENTS = 16;
constexpr size_t MAX_CLIENTS = 1024;
constexpr gsize READ_SIZE = 64 * 1024;
constexpr guint CHECK_MS = 500;
} // namespace

struct ReportServer::Client {
  ReportServer *server = nullptr;
  GSocketConnection *connection = nullptr;
  GCancellable *cancellable = nullptr;
  std::vector<guint8> buffer;   /* bytes received and not consumed */
  guint8 chunk[READ_SIZE];
  void *owner = nullptr;
  bool identified = false;      /* the first frame has been seen */
  bool detached = false;        /* the owner went away: do not report to it */
  bool closing = false;         /* cancelled: freed when its read ends */
  guint32 skipping = 0;         /* bytes of a skipped frame still to come */
  bool admitted = false;        /* the large frame coming may be read */
  gsize early_bytes = 0;        /* bytes framed before the test was named */
  gint64 accepted_us = 0;
  gint64 deadline_us = 0;       /* to name its test by, while unidentified */
  Client *prev = nullptr, *next = nullptr;
};

ReportServer::~ReportServer ()
{
  if (check_source_)
    g_source_remove (check_source_);
  if (service_) {
    g_socket_service_stop (service_);
    g_socket_listener_close (G_SOCKET_LISTENER (service_));
    g_signal_handlers_disconnect_by_data (service_, this);
    g_object_unref (service_);
  }
  /* Pending reads finish with "cancelled" and free their clients; let them
   * run so that nothing refers to this server afterwards. */
  for (Client *c = clients_; c; c = c->next) {
    c->detached = true;
    g_cancellable_cancel (c->cancellable);
  }
  while (clients_)
    g_main_context_iteration (nullptr, TRUE);
}

bool
ReportServer::start (std::string &error)
{
  struct rlimit limit = {};
  rlim_t files = getrlimit (RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  max_clients_ = std::clamp<size_t> (files == RLIM_INFINITY ? MAX_CLIENTS : files / 4,
      MIN_CLIENTS, MAX_CLIENTS);

  service_ = g_socket_service_new ();
  g_autoptr (GInetAddress) loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  g_autoptr (GSocketAddress) address = g_inet_socket_address_new (loopback, 0);
  g_autoptr (GSocketAddress) effective = nullptr;
  g_autoptr (GError) err = nullptr;
  if (!g_socket_listener_add_address (G_SOCKET_LISTENER (service_), address,
          G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &err)) {
    error = std::string ("cannot listen on 127.0.0.1: ") + err->message;
    return false;
  }
  port_ = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (effective));
  g_signal_connect (service_, "incoming", G_CALLBACK (on_incoming), this);
  g_socket_service_start (service_);
  check_source_ = g_timeout_add (CHECK_MS, on_check, this);
  return true;
}

void
ReportServer::detach (void *owner)
{
  for (Client *c = clients_; c; c = c->next)
    if (c->owner == owner && !c->detached) {
      c->detached = true;
      c->closing = true;
      g_cancellable_cancel (c->cancellable);
    }
}

/* Whether @c has sent bytes that have not been read yet. */
static bool
has_data (GSocketConnection *connection, const std::vector<guint8> &buffer)
{
  return !buffer.empty ()
      || g_socket_condition_check (g_socket_connection_get_socket (connection), G_IO_IN);
}

bool
ReportServer::has_unidentified_data (gint64 accepted_before_us) const
{
  for (Client *c = clients_; c; c = c->next)
    if (!c->identified && !c->closing && c->accepted_us <= accepted_before_us
        && has_data (c->connection, c->buffer))
      return true;
  return false;
}

size_t
ReportServer::count_live (bool unidentified_only) const
{
  size_t n = 0;
  for (Client *c = clients_; c; c = c->next)
    if (!c->closing && (!unidentified_only || !c->identified))
      n++;
  return n;
}

void
ReportServer::drop (Client *client, const char *why)
{
  if (client->closing)
    return;
  client->closing = true;
  g_cancellable_cancel (client->cancellable);
  if (why)
    listener_.on_rejected (why);
}

gboolean
ReportServer::on_check (gpointer data)
{
  auto *self = static_cast<ReportServer *> (data);
  gint64 now = g_get_monotonic_time ();
  for (Client *c = self->clients_; c; c = c->next) {
    if (c->identified || c->closing || now < c->deadline_us)
      continue;
    /* Bytes waiting to be read are read first: the main loop may have
     * been busy with other clients. */
    if (has_data (c->connection, {}))
      continue;
    self->drop (c, "no test named within 5 s of connecting");
  }
  return G_SOURCE_CONTINUE;
}

gboolean
ReportServer::on_incoming (GSocketService *, GSocketConnection *connection, GObject *,
    gpointer data)
{
  auto *self = static_cast<ReportServer *> (data);

  /* Make room: first for one more unidentified client, then for one more
   * connection. The oldest unidentified client that has sent nothing goes:
   * one whose first frame is waiting is about to be read (and is most
   * likely a test that has just started). */
  auto drop_oldest_unidentified = [self] (const char *why) {
    Client *oldest = nullptr;
    for (Client *c = self->clients_; c; c = c->next)
      if (!c->identified && !c->closing && !has_data (c->connection, c->buffer))
        oldest = c;
    if (oldest)
      self->drop (oldest, why);
    return oldest != nullptr;
  };
  if (self->count_live (true) >= MAX_UNIDENTIFIED)
    drop_oldest_unidentified ("too many connections that have not named a test");
  if (self->count_live (false) >= self->max_clients_
      && !drop_oldest_unidentified ("too many connections")) {
    g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
    self->listener_.on_rejected ("too many connections");
    return TRUE;
  }

  auto *client = new Client;
  client->server = self;
  client->connection = G_SOCKET_CONNECTION (g_object_ref (connection));
  client->cancellable = g_cancellable_new ();
  client->accepted_us = g_get_monotonic_time ();
  client->deadline_us = client->accepted_us + FIRST_FRAME_TIMEOUT_US;
  client->next = self->clients_;
  if (self->clients_)
    self->clients_->prev = client;
  self->clients_ = client;
  self->read_more (client);
  return TRUE;
}

void
ReportServer::read_more (Client *client)
{
  GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (client->connection));
  g_input_stream_read_async (in, client->chunk, READ_SIZE, G_PRIORITY_DEFAULT,
      client->cancellable, on_read, client);
}

void
ReportServer::on_read (GObject *stream, GAsyncResult *result, gpointer data)
{
  auto *client = static_cast<Client *> (data);
  ReportServer *self = client->server;
  g_autoptr (GError) error = nullptr;
  gssize n = g_input_stream_read_finish (G_INPUT_STREAM (stream), result, &error);
  if (n <= 0 || client->detached || client->closing) {
    self->finish (client);
    return;
  }
  const guint8 *p = client->chunk;
  if (client->skipping) {
    guint32 skipped = std::min<guint32> (client->skipping, static_cast<guint32> (n));
    client->skipping -= skipped;
    p += skipped;
    n -= skipped;
  }
  client->buffer.insert (client->buffer.end (), p, p + n);
  if (!self->consume (client)) {
    self->finish (client);
    return;
  }
  self->read_more (client);
}

bool
ReportServer::consume (Client *client)
{
  size_t offset = 0;
  auto &buf = client->buffer;
  while (buf.size () - offset >= 4) {
    const guint8 *p = buf.data () + offset;
    guint32 length = (guint32 (p[0]) << 24) | (guint32 (p[1]) << 16) | (guint32 (p[2]) << 8)
        | guint32 (p[3]);
    if (!client->identified && length > MAX_FIRST_FRAME) {
      listener_.on_rejected ("a first message of more than 64 KiB");
      return false;
    }
    bool skip = false;
    if (length > MAX_FRAME) {
      listener_.on_bad_frame (client->owner, "a message of " + std::to_string (length)
          + " bytes was dropped (at most " + std::to_string (MAX_FRAME) + ")");
      skip = true;
    } else if (length > MAX_REPORT_LINE && !client->admitted) {
      skip = !listener_.accept_large_frame (client->owner, length);
      client->admitted = !skip;
    }
    if (skip) {
      /* Skipped as it comes, never held whole. */
      size_t here = std::min<size_t> (buf.size () - offset - 4, length);
      client->skipping = length - static_cast<guint32> (here);
      offset += 4 + here;
      continue;
    }
    if (buf.size () - offset - 4 < length)
      break;
    offset += 4 + length;
    client->admitted = false;
    if (!client->identified && (client->early_bytes += 4 + length) > MAX_FIRST_FRAME + 4) {
      listener_.on_rejected ("more than 64 KiB sent without naming a test");
      return false;
    }
    if (!handle_frame (client, p + 4, length))
      return false;
  }
  buf.erase (buf.begin (), buf.begin () + offset);
  return true;
}

bool
ReportServer::handle_frame (Client *client, const guint8 *data, guint32 length)
{
  std::string text (reinterpret_cast<const char *> (data), length);
  std::string problem;
  int depth = json_nesting_depth (text);
  if (depth > MAX_JSON_DEPTH)
    problem = "values nested " + std::to_string (depth) + " levels deep (at most "
        + std::to_string (MAX_JSON_DEPTH) + ")";

  g_autoptr (JsonParser) parser = json_parser_new ();
  JsonObject *object = nullptr;
  if (problem.empty ()) {
    /* A message that is no JSON object is said, as a badly typed one is:
     * a report the suite cannot read must not vanish without a word. */
    g_autoptr (GError) error = nullptr;
    JsonNode *root = nullptr;
    if (!json_parser_load_from_data (parser, text.data (), text.size (), &error))
      problem = std::string ("not JSON text (") + error->message + ")";
    else if (!(root = json_parser_get_root (parser)) || !JSON_NODE_HOLDS_OBJECT (root))
      problem = "not a JSON object";
    else {
      object = json_node_get_object (root);
      check_message (object, !client->identified, problem);
    }
  }

  if (!client->identified) {
    if (!problem.empty ()) {
      listener_.on_rejected ("a first message that does not name a test: " + problem);
      return false;
    }
    client->owner = listener_.on_client (json_object_get_string_member (object, "uuid"));
    if (!client->owner)
      return false;
    size_t siblings = 0;
    for (Client *c = clients_; c; c = c->next)
      if (c != client && c->identified && !c->closing && c->owner == client->owner)
        siblings++;
    client->identified = true;
    if (siblings >= MAX_CLIENTS_PER_TEST) {
      listener_.on_bad_frame (client->owner, "more than " + std::to_string (MAX_CLIENTS_PER_TEST)
          + " connections at once: the newest is closed");
      return false;
    }
  }
  if (client->detached)
    return false;
  if (!problem.empty ())
    listener_.on_bad_frame (client->owner, problem);
  else
    listener_.on_frame (client->owner, object, text);
  return true;
}

void
ReportServer::finish (Client *client)
{
  if (client->prev)
    client->prev->next = client->next;
  else
    clients_ = client->next;
  if (client->next)
    client->next->prev = client->prev;

  g_io_stream_close (G_IO_STREAM (client->connection), nullptr, nullptr);
  g_object_unref (client->connection);
  g_object_unref (client->cancellable);
  void *owner = client->identified && !client->detached ? client->owner : nullptr;
  delete client;
  if (owner)
    listener_.on_client_closed (owner);
}

} // namespace suite
