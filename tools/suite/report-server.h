/* The report server every test of the suite talks to: a TCP listener on
 * 127.0.0.1 with a port of its own, reading frames of a 4-byte big-endian
 * length followed by that many bytes of JSON text. A client names its test
 * with the "uuid" of its first frame; frames of clients that name no known
 * test are dropped. Runs on the default main context.
 *
 * Any local process can connect, so nothing a client sends is trusted:
 * until it has named its test a client gets little (a first frame of at
 * most 64 KiB within a few seconds, and only a few such clients at once,
 * the oldest going first); once named, its frames are bounded in size and
 * nesting and their members checked before the owner sees them; and the
 * number of connections stays far below the process's file limit. */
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
    /* One frame: @object is the parsed JSON (its members checked with
     * check_message ()), @text the frame as received. */
    virtual void on_frame (void *owner, JsonObject *object, const std::string &text) = 0;
    /* A frame of @length bytes, more than MAX_REPORT_LINE, is coming from
     * a client of @owner: false to skip it unread. */
    virtual bool accept_large_frame (void *owner, size_t length) = 0;
    /* A frame of @owner was ignored (a member of the wrong type, too big,
     * too deeply nested...): @problem says why. */
    virtual void on_bad_frame (void *owner, const std::string &problem) = 0;
    /* A client was closed before it named a test, for @why. */
    virtual void on_rejected (const std::string &why) = 0;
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
  /* True while a client accepted by @accepted_before_us that has not named
   * its test yet has sent bytes that are not read yet: they may belong to
   * a test that has just ended. A client that sends nothing is not waited
   * for. */
  bool has_unidentified_data (gint64 accepted_before_us) const;

private:
  struct Client;
  static gboolean on_incoming (GSocketService *service, GSocketConnection *connection,
      GObject *source, gpointer data);
  static void on_read (GObject *stream, GAsyncResult *result, gpointer data);
  static gboolean on_check (gpointer data);
  void read_more (Client *client);
  /* Parses the complete frames in the client's buffer; false to drop it. */
  bool consume (Client *client);
  /* Handles one complete frame; false to drop the client. */
  bool handle_frame (Client *client, const guint8 *data, guint32 length);
  /* Closes @client (its pending read ends and frees it); @why, when given,
   * goes to on_rejected. */
  void drop (Client *client, const char *why);
  void finish (Client *client);
  size_t count_live (bool unidentified_only) const;

  Listener &listener_;
  GSocketService *service_ = nullptr;
  guint check_source_ = 0;
  int port_ = 0;
  size_t max_clients_ = 0;
  Client *clients_ = nullptr; /* a doubly linked list, newest first */
};

} // namespace suite
