/* The report server every test of the suite talks to: a TCP listener on
 * 127.0.0.1 with a port of its own, reading frames of a 4-byte big-endian
 * length followed by that many bytes of JSON text. A client names its test
 * with the "uuid" of its first frame; frames of clients that name no known
 * test are dropped. Runs on the default main context. */
#pragma once

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <string>

namespace suite {

class ReportServer {
public:
  /* What the server tells its owner. An owner is whatever on_client
   * returned for a uuid; it stays valid until detach (owner). */
  struct Listener {
    virtual ~Listener () = default;
    /* A client announced @uuid: the owner of its frames, or nullptr to
     * ignore the client. */
    virtual void *on_client (const std::string &uuid) = 0;
    /* One frame: @object is the parsed JSON, @text the frame as received. */
    virtual void on_frame (void *owner, JsonObject *object, const std::string &text) = 0;
    /* A client of @owner hung up (after its last frame). */
    virtual void on_client_closed (void *owner) = 0;
  };

  explicit ReportServer (Listener &listener) : listener_ (listener) {}
  ~ReportServer ();
  ReportServer (const ReportServer &) = delete;
  ReportServer &operator= (const ReportServer &) = delete;

  /* Listens on 127.0.0.1, on a port the system chooses. */
  bool start (std::string &error);
  int port () const { return port_; }
  /* Closes the clients of @owner without telling on_client_closed. */
  void detach (void *owner);
  /* True while a client has connected but not yet named its test: its
   * frames may belong to a test that just ended. */
  bool has_unidentified () const;

private:
  struct Client;
  static gboolean on_incoming (GSocketService *service, GSocketConnection *connection,
      GObject *source, gpointer data);
  static void on_read (GObject *stream, GAsyncResult *result, gpointer data);
  void read_more (Client *client);
  /* Parses the complete frames in the client's buffer; false to drop it. */
  bool consume (Client *client);
  void finish (Client *client);

  Listener &listener_;
  GSocketService *service_ = nullptr;
  int port_ = 0;
  Client *clients_ = nullptr; /* a doubly linked list */
};

} // namespace suite
