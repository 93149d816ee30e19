#include "report-server.h"

#include <cstring>
#include <vector>

namespace suite {

namespace {
/* A test never sends anything near this; a bigger length means a peer that
 * does not speak the protocol. */
constexpr guint32 MAX_FRAME = 16 * 1024 * 1024;
constexpr gsize READ_SIZE = 64 * 1024;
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
  Client *prev = nullptr, *next = nullptr;
};

ReportServer::~ReportServer ()
{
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
  return true;
}

void
ReportServer::detach (void *owner)
{
  for (Client *c = clients_; c; c = c->next)
    if (c->owner == owner && !c->detached) {
      c->detached = true;
      g_cancellable_cancel (c->cancellable);
    }
}

bool
ReportServer::has_unidentified () const
{
  for (Client *c = clients_; c; c = c->next)
    if (!c->identified)
      return true;
  return false;
}

gboolean
ReportServer::on_incoming (GSocketService *, GSocketConnection *connection, GObject *,
    gpointer data)
{
  auto *self = static_cast<ReportServer *> (data);
  auto *client = new Client;
  client->server = self;
  client->connection = G_SOCKET_CONNECTION (g_object_ref (connection));
  client->cancellable = g_cancellable_new ();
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
  if (n <= 0 || client->detached) {
    self->finish (client);
    return;
  }
  client->buffer.insert (client->buffer.end (), client->chunk, client->chunk + n);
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
    if (length > MAX_FRAME)
      return false;
    if (buf.size () - offset - 4 < length)
      break;
    std::string text (reinterpret_cast<const char *> (p + 4), length);
    offset += 4 + length;

    g_autoptr (JsonParser) parser = json_parser_new ();
    if (!json_parser_load_from_data (parser, text.data (), text.size (), nullptr))
      continue;
    JsonNode *root = json_parser_get_root (parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT (root))
      continue;
    JsonObject *object = json_node_get_object (root);

    if (!client->identified) {
      client->identified = true;
      const gchar *uuid = json_object_has_member (object, "uuid")
          ? json_object_get_string_member_with_default (object, "uuid", nullptr) : nullptr;
      client->owner = uuid ? listener_.on_client (uuid) : nullptr;
      if (!client->owner)
        return false;
    }
    if (client->detached)
      return false;
    listener_.on_frame (client->owner, object, text);
  }
  buf.erase (buf.begin (), buf.begin () + offset);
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
