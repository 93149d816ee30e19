/* The report server connection, against a real TCP listener on 127.0.0.1. */
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include <signal.h>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ranvik-report.h"
#include "ranvik-report-private.h"
#include "ranvik-reporter.h"
#include "report-test-support.h"

using namespace report_test;

namespace {

/* A listening socket; connections complete in its backlog, so the module's
 * synchronous connect needs no thread on this side. */
class TestServer {
public:
  TestServer ()
  {
    // Binding to port 0 on loopback lets the system choose a free port, which is read back for
    // uri().
    listener_ = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
        G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress *loopback = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
    GSocketAddress *address = g_inet_socket_address_new (loopback, 0);
    g_socket_bind (listener_, address, TRUE, nullptr);
    g_socket_listen (listener_, nullptr);
    g_object_unref (address);
    g_object_unref (loopback);

    GSocketAddress *bound = g_socket_get_local_address (listener_, nullptr);
    port_ = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound));
    g_object_unref (bound);
  }
  ~TestServer ()
  {
    g_clear_object (&connection_);
    g_clear_object (&listener_);
  }

  std::string uri (const char *scheme = "tcp") const
  {
    // The scheme is a parameter so tests can build URIs the module must reject.
    return std::string (scheme) + "://127.0.0.1:" + std::to_string (port_);
  }

  bool has_pending_connection (gint64 timeout_ms)
  {
    // Readable means a connection is queued; the millisecond timeout becomes the microseconds GLib
    // expects.
    return g_socket_condition_timed_wait (listener_, G_IO_IN, timeout_ms * 1000,
        nullptr, nullptr);
  }

  bool accept ()
  {
    // The module's connect has already completed in the backlog, so this only picks it up. The
    // 5-second socket timeout keeps a missing message from hanging the test.
    if (!has_pending_connection (5000))
      return false;
    connection_ = g_socket_accept (listener_, nullptr, nullptr);
    if (connection_)
      g_socket_set_timeout (connection_, 5);
    return connection_ != nullptr;
  }

  void close_connection () { g_clear_object (&connection_); }

  /* Reads one framed message: the raw 4-byte header and the JSON text. */
  bool read_frame (std::string &header, std::string &json)
  {
    if (!read_exactly (4, header))
      return false;
    // The header is a big-endian 32-bit length; bytes 00 00 00 0A give 10.
    guint32 length = (guint8) header[0] << 24 | (guint8) header[1] << 16
        | (guint8) header[2] << 8 | (guint8) header[3];
    return read_exactly (length, json);
  }

  std::string next_json ()
  {
    std::string header, json;
    if (!read_frame (header, json))
      return "<no message>";
    return json;
  }

private:
  bool read_exactly (gsize size, std::string &out)
  {
    out.assign (size, '\0');
    gsize got = 0;
    // One receive may return fewer bytes than asked, so this loops. Zero or a negative result
    // (closed peer, error or timeout) fails the read.
    while (got < size) {
      gssize n = g_socket_receive (connection_, out.data () + got, size - got,
          nullptr, nullptr);
      if (n <= 0)
        return false;
      got += n;
    }
    return true;
  }

  GSocket *listener_ = nullptr;
  GSocket *connection_ = nullptr;
  guint16 port_ = 0;
};

/* Collects the "ranvikreport" debug log for one scope. */
class DebugLogCatcher {
public:
  DebugLogCatcher ()
  {
    // Raises the ranvikreport category to DEBUG and replaces the default log function, so messages
    // are kept here instead of printed. The destructor restores both.
    gst_debug_set_threshold_for_name ("ranvikreport", GST_LEVEL_DEBUG);
    gst_debug_remove_log_function (gst_debug_log_default);
    gst_debug_add_log_function (&DebugLogCatcher::log, this, nullptr);
  }
  ~DebugLogCatcher ()
  {
    gst_debug_remove_log_function_by_data (this);
    gst_debug_add_log_function (gst_debug_log_default, nullptr, nullptr);
    gst_debug_set_threshold_for_name ("ranvikreport", GST_LEVEL_NONE);
  }

  bool has (GstDebugLevel level, const std::string &text)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (auto &[l, t] : lines_)
      if (l == level && t == text)
        return true;
    return false;
  }

private:
  static void log (GstDebugCategory *category, GstDebugLevel level, const gchar *,
      const gchar *, gint, GObject *, GstDebugMessage *message, gpointer data)
  {
    // Other categories are ignored. The mutex guards lines_ because logging may happen on other
    // threads.
    if (g_strcmp0 (gst_debug_category_get_name (category), "ranvikreport") != 0)
      return;
    auto *self = static_cast<DebugLogCatcher *> (data);
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->lines_.emplace_back (level, gst_debug_message_get (message));
  }

  std::mutex mutex_;
  std::vector<std::pair<GstDebugLevel, std::string>> lines_;
};

JsonNode *
parse_json (const char *text)
{
  return json_from_string (text, nullptr);
}

class ServerTest : public testing::Test {
protected:
  void TearDown () override
  {
    // Clearing both variables and re-initialising leaves the next test with no server connection.
    reinit_report_module ({{"RANVIK_SERVER", ""}, {"RANVIK_UUID", ""}});
  }
};

} // namespace

TEST_F (ServerTest, StartMessageAndFramedMessages)
{
  TestServer server;
  reinit_report_module ({{"RANVIK_SERVER", server.uri ()}, {"RANVIK_UUID", "run-42"}});
  // The module connects during init, before the server accepts.
  ASSERT_TRUE (_ranvik_report_server_connected ());
  ASSERT_TRUE (server.accept ());

  std::string header, json;
  ASSERT_TRUE (server.read_frame (header, json));
  const std::string start = "{\"uuid\":\"run-42\",\"started\":true}";
  EXPECT_EQ (json, start);
  // The start message is the first frame, and its length fits in the last header byte.
  EXPECT_EQ (header, std::string ("\0\0\0", 3) + static_cast<char> (start.size ()));

  /* A 10-byte message starts with 00 00 00 0A. */
  ranvik_send (parse_json ("{ \"a\" : \"bc\" }"));
  ASSERT_TRUE (server.read_frame (header, json));
  EXPECT_EQ (header, std::string ("\0\0\0\x0a", 4));
  EXPECT_EQ (json, "{\"a\":\"bc\"}");

  RanvikReporter *reporter = new_reporter ("fakesink0:sink", RANVIK_SHOW_NONE);
  RanvikReport *report = ranvik_report_new (
      ranvik_issue_from_id (g_quark_from_string ("buffer::before-segment")),
      reporter, "buffer 0:00:00.000000000");
  // A serialized report carries type, issue id, summary, level, reporter name and details.
  ranvik_send (json_boxed_serialize (RANVIK_TYPE_REPORT, report));
  EXPECT_EQ (server.next_json (),
      "{\"type\":\"report\",\"issue-id\":\"buffer::before-segment\","
      "\"summary\":\"buffer was received before a segment\",\"level\":\"warning\","
      "\"detected-on\":\"fakesink0:sink\",\"details\":\"buffer 0:00:00.000000000\"}");
  ranvik_report_unref (report);
  g_object_unref (reporter);

  std::string printed = capture_stdout ([] {
    ranvik_print_position (GST_SECOND, 2 * GST_SECOND, 1.5, nullptr);
  });
  EXPECT_EQ (printed,
      "<position: 0:00:01.000000000 duration: 0:00:02.000000000 speed: 1.500000 />\n");
  // With a server connected, the position is both printed and sent.
  EXPECT_EQ (server.next_json (),
      "{\"type\":\"position\",\"position\":1000000000,\"duration\":2000000000,"
      "\"speed\":1.5}");

  printed = capture_stdout ([] { ranvik_skip_test ("no %s", "decoder"); });
  EXPECT_EQ (printed, "") << "skipping is told to the server only";
  EXPECT_EQ (server.next_json (), "{\"type\":\"skip-test\",\"details\":\"no decoder\"}");
}

TEST_F (ServerTest, OnlyTcpUrisConnect)
{
  TestServer server;
  DebugLogCatcher log;
  // A udp scheme and malformed text both log the same error and never reach the listener.
  for (const std::string uri : {server.uri ("udp"), std::string ("not a uri")}) {
    reinit_report_module ({{"RANVIK_SERVER", uri}, {"RANVIK_UUID", "u"}});
    EXPECT_FALSE (_ranvik_report_server_connected ()) << uri;
    EXPECT_TRUE (log.has (GST_LEVEL_ERROR, "Server URI not valid: " + uri)) << uri;
  }
  EXPECT_FALSE (server.has_pending_connection (200));

  // A host without a port does not connect either.
  reinit_report_module ({{"RANVIK_SERVER", "tcp://127.0.0.1"}, {"RANVIK_UUID", "u"}});
  EXPECT_FALSE (_ranvik_report_server_connected ()) << "no port, no server";
}

TEST_F (ServerTest, NoConnectionWithoutUuid)
{
  TestServer server;
  DebugLogCatcher log;
  reinit_report_module ({{"RANVIK_SERVER", server.uri ()}, {"RANVIK_UUID", ""}});
  EXPECT_FALSE (_ranvik_report_server_connected ());
  // Without a UUID, no connection is tried at all.
  EXPECT_TRUE (log.has (GST_LEVEL_INFO, "No RANVIK_UUID specified !"));
  EXPECT_FALSE (server.has_pending_connection (200));
}

TEST_F (ServerTest, AbsentServerIsIgnored)
{
  std::string uri;
  {
    TestServer gone;
    uri = gone.uri ();
  }
  // The server was destroyed, so its port refuses connections; init must give up within 3 seconds.
  gint64 start = g_get_monotonic_time ();
  reinit_report_module ({{"RANVIK_SERVER", uri}, {"RANVIK_UUID", "u"}});
  EXPECT_LT (g_get_monotonic_time () - start, 3 * G_USEC_PER_SEC);
  EXPECT_FALSE (_ranvik_report_server_connected ());

  /* Sending without a server is a no-op that frees the message. */
  EXPECT_FALSE (ranvik_send (parse_json ("{\"a\":1}")));
  std::string out = capture_stdout ([] { ranvik_skip_test ("x"); });
  EXPECT_EQ (out, "ok 1 # SKIP x");
}

TEST (ServerPeer, ClosingServerDoesNotKillTheProcess)
{
  /* In a child with the default SIGPIPE disposition: a write to the closed
   * peer must fail quietly, and the connection must then be dropped. */
  auto r = run_in_child ([] {
    // With the default SIGPIPE action restored, a raw write to the closed peer would kill the
    // child, so surviving shows the send path avoids it.
    signal (SIGPIPE, SIG_DFL);
    TestServer server;
    reinit_report_module ({{"RANVIK_SERVER", server.uri ()}, {"RANVIK_UUID", "u"}});
    if (!server.accept ()) {
      printf ("no connection");
      return;
    }
    server.close_connection ();

    int sent = 0;
    // Some sends may succeed before the closed peer is noticed. The loop stops on disconnection or
    // after 200 tries.
    while (_ranvik_report_server_connected () && sent < 200) {
      ranvik_send (parse_json ("{\"type\":\"buffering\",\"percent\":50}"));
      sent++;
      g_usleep (5000);
    }
    printf ("alive connected=%d", _ranvik_report_server_connected ());
  });
  EXPECT_TRUE (r.exited) << "killed by a signal";
  EXPECT_EQ (r.exit_code, 0);
  EXPECT_EQ (r.out, "alive connected=0");
}

TEST (ServerPeer, ServerThatStopsReadingIsDroppedOnceWithAWord)
{
  /* The server accepts and never reads: once the socket buffers are full a
   * write waits for the connection's timeout, then fails; the connection is
   * dropped, the console says so once, and nothing blocks any more. */
  auto r = run_in_child ([] {
    TestServer server;
    reinit_report_module ({{"RANVIK_SERVER", server.uri ()}, {"RANVIK_UUID", "u"}});
    if (!server.accept ()) {
      printf ("no connection");
      return;
    }
    // 64 KiB messages fill the socket buffers quickly because the server never reads.
    const std::string big (64 * 1024, 'x');
    const std::string message = "{\"type\":\"buffering\",\"text\":\"" + big + "\"}";
    gint64 start = g_get_monotonic_time ();
    int sent = 0;
    while (_ranvik_report_server_connected () && sent < 2000) {
      ranvik_send (parse_json (message.c_str ()));
      sent++;
    }
    gint64 blocked = g_get_monotonic_time () - start;
    gint64 after = g_get_monotonic_time ();
    for (int i = 0; i < 100; i++)
      ranvik_send (parse_json (message.c_str ()));
    gint64 later = g_get_monotonic_time () - after;
    // blocked checks that the stall before the drop stays under 15 seconds. later checks that 100
    // sends after the drop take under a second.
    printf ("connected=%d blocked=%d later=%d", _ranvik_report_server_connected (),
        blocked < 15 * G_USEC_PER_SEC, later < G_USEC_PER_SEC);
  });
  EXPECT_TRUE (r.exited) << "killed by a signal";
  EXPECT_EQ (r.out, "connected=0 blocked=1 later=1");
  // The drop notice must appear exactly once: it is found, and then not found again after its
  // first position.
  size_t first = r.err.find ("The report server connection is dropped");
  EXPECT_NE (first, std::string::npos) << r.err;
  EXPECT_EQ (r.err.find ("The report server connection is dropped", first + 1), std::string::npos)
      << r.err;
}

