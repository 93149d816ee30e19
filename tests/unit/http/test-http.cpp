/* The HTTP exchange of "http-request" against a raw TCP peer written here:
 * the exact bytes of the request, how the answer is read and cut, and the
 * time limit on a peer that never closes the connection; and the servers of
 * "start-http-server" stopped when their scenario goes away without a
 * "stop". */
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cerrno>
#include <fstream>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ranvik.h"
#include "ranvik-http-actions-private.h"
#include "catalogue-private.h"
#include "ranvik-test.h"

namespace {

/* Accepts one connection on 127.0.0.1, reads until it has @request_size
 * bytes (or the client stops sending), then writes @answer and ends its
 * side of the connection, unless @keep_open; it closes once the client hung
 * up. */
class RawPeer {
public:
  // Listens on a free port chosen by the system. The thread copies @answer and @keep_open, and
  // blocks in accept until a client connects or the destructor cancels the accept.
  RawPeer (std::string answer, size_t request_size, bool keep_open = false)
      : request_size_ (request_size)
  {
    listener_ = g_socket_listener_new ();
    port_ = g_socket_listener_add_any_inet_port (listener_, nullptr, nullptr);
    thread_ = std::thread ([this, answer, keep_open] {
      GSocketConnection *connection = g_socket_listener_accept (listener_, nullptr,
          cancellable_, nullptr);
      if (!connection)
        return;
      GInputStream *in = g_io_stream_get_input_stream (G_IO_STREAM (connection));
      GOutputStream *out = g_io_stream_get_output_stream (G_IO_STREAM (connection));
      gchar buffer[4096];
      // request_size_ is atomic because expect () may run on the test thread while this loop reads
      // it. The loop also stops when the client sends nothing more or a read fails.
      while (received_.size () < request_size_.load ()) {
        gssize n = g_input_stream_read (in, buffer, sizeof (buffer), nullptr, nullptr);
        if (n <= 0)
          break;
        received_.append (buffer, n);
      }
      // The answer is written even if fewer bytes than expected arrived.
      g_output_stream_write_all (out, answer.data (), answer.size (), nullptr, nullptr,
          nullptr);
      /* Closing with unread bytes would reset the connection under the
       * client's feet: end the answer, then read until the client hangs
       * up. */
      if (!keep_open)
        g_socket_shutdown (g_socket_connection_get_socket (connection), FALSE, TRUE, nullptr);
      // With @keep_open the peer never closes its sending side, so this loop ends only when the
      // client closes the connection.
      while (g_input_stream_read (in, buffer, sizeof (buffer), nullptr, nullptr) > 0)
        ;
      g_io_stream_close (G_IO_STREAM (connection), nullptr, nullptr);
      g_object_unref (connection);
    });
  }
  // Cancelling first releases an accept that no client ever reached, as in the refused-connection
  // test. The listener is closed only after the thread has finished with it.
  ~RawPeer ()
  {
    g_cancellable_cancel (cancellable_);
    join ();
    g_socket_listener_close (listener_);
    g_object_unref (listener_);
    g_object_unref (cancellable_);
  }

  int port () const { return port_; }
  /* How many bytes to read before answering; set before the client
   * connects. */
  void expect (size_t size) { request_size_ = size; }
  // Safe to call more than once; later calls do nothing.
  void join ()
  {
    if (thread_.joinable ())
      thread_.join ();
  }
  /* What the peer read; call join () first. */
  const std::string &received () const { return received_; }

private:
  GSocketListener *listener_;
  // This member initialiser runs before the constructor body, so the cancellable already exists
  // when the thread starts accepting.
  GCancellable *cancellable_ = g_cancellable_new ();
  int port_;
  std::atomic<size_t> request_size_;
  std::thread thread_;
  std::string received_;
};

HttpRequestParams
params (int port, const char *method, const char *path, const char *body)
{
  HttpRequestParams p = {};
  p.method = method;
  p.host = "127.0.0.1";
  p.port = port;
  p.path = path;
  p.content_type = "application/json";
  p.body = body;
  p.body_length = body ? strlen (body) : 0;
  return p;
}

struct Outcome {
  bool ok;
  std::string error;
  int status;
  std::string body;
  bool has_body;
  gint64 elapsed_ms;
};

// Measures the call in milliseconds from monotonic microseconds. The status, body and error are
// copied before the response and error are released. body_length must match the text length, so it
// does not count a terminator.
Outcome
send (const HttpRequestParams &p)
{
  HttpResponse response = {};
  GError *error = nullptr;
  const gint64 start = g_get_monotonic_time ();
  Outcome o;
  o.ok = send_http_request (&p, &response, &error);
  o.elapsed_ms = (g_get_monotonic_time () - start) / 1000;
  o.error = error ? error->message : "";
  o.status = response.status_code;
  o.has_body = response.body != nullptr;
  o.body = response.body ? response.body : "";
  if (response.body) {
    EXPECT_EQ (response.body_length, strlen (response.body));
  }
  g_clear_error (&error);
  http_response_clear (&response);
  return o;
}

// An answer with two body lines. The tests expect only "first line" back, so the body is cut at
// the first line end.
const std::string OK =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst line\r\nsecond line\r\n";

/* A scenario on a small pipeline in which "start-http-server" started the
 * server @script, from @dir. */
struct ServerInScenario {
  RanvikRunner *runner = nullptr;
  GstElement *pipeline = nullptr;
  RanvikScenario *scenario = nullptr;
  // Stays an error when building the scenario fails, since the action then never runs.
  RanvikActionReturn result = RANVIK_EXECUTE_ACTION_ERROR;

  // Makes the script executable and points the server-path variable at it. The scenario comes from
  // a single meta structure, and start-http-server then runs directly on it. If no scenario can be
  // built, the constructor returns early.
  ServerInScenario (const std::string &script, const std::string &dir)
  {
    g_chmod (script.c_str (), 0755);
    g_setenv ("RANVIK_LAUNCHER_HTTP_SERVER_PATH", script.c_str (), TRUE);

    runner = ranvik_runner_new ();
    pipeline = gst_parse_launch ("fakesrc ! fakesink", nullptr);
    GstStructure *meta = gst_structure_from_string ("meta, handles-states=true", nullptr);
    GList *list = g_list_append (nullptr, meta);
    scenario = ranvik_scenario_from_structs (runner, pipeline, list, "unit.scenario");
    g_list_free_full (list, reinterpret_cast<GDestroyNotify> (gst_structure_free));
    if (!scenario)
      return;

    // The directory is quoted so that a path with blanks or commas still parses as one value.
    const std::string text = "start-http-server, working-directory=\"" + dir + "\"";
    GstStructure *s = gst_structure_from_string (text.c_str (), nullptr);
    RanvikAction *action = ranvik_action_new (scenario,
        _find_action_type ("start-http-server"), s, FALSE);
    gst_structure_free (s);
    result = _execute_start_http_server (scenario, action);
    ranvik_action_unref (action);
  }

  // std::exchange clears the field before the unref, so a later call or the destructor does not
  // release the scenario a second time.
  void release_scenario ()
  {
    if (scenario)
      gst_object_unref (std::exchange (scenario, nullptr));
  }

  // The variable is unset so that later tests do not inherit the script path.
  ~ServerInScenario ()
  {
    release_scenario ();
    gst_clear_object (&pipeline);
    gst_clear_object (&runner);
    g_unsetenv ("RANVIK_LAUNCHER_HTTP_SERVER_PATH");
  }
};

} // namespace

TEST (SendHttpRequest, WritesExactlyTheRequestBytes)
{
  struct Case {
    const char *method;
    const char *body;
    const char *content_type;
    std::string rest;
  } cases[] = {
    /* The line end after the body is not counted in its length. */
    { "POST", "abcd", "text/plain",
      "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd\r\n" },
    { "GET", nullptr, "application/json", "Content-Type: application/json\r\n\r\n" },
    { "PUT", "", "application/json",
      "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n\r\n" },
  };
  for (const auto &c : cases) {
    // The request size can only be set once the port is known, because the Host line contains it.
    // expect () then corrects it before the client connects.
    RawPeer sized (OK, 1);
    const std::string wanted = std::string (c.method) + " /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:"
        + std::to_string (sized.port ()) + "\r\n" + c.rest;
    sized.expect (wanted.size ());

    auto p = params (sized.port (), c.method, "/p?q=1", c.body);
    p.content_type = c.content_type;
    auto o = send (p);
    // received () may only be read once the peer thread has finished.
    sized.join ();
    EXPECT_TRUE (o.ok) << c.method << ": " << o.error;
    EXPECT_EQ (sized.received (), wanted) << c.method;
    EXPECT_EQ (o.status, 200);
    EXPECT_EQ (o.body, "first line");
  }
}

TEST (SendHttpRequest, StatusAndBodyOfTheAnswer)
{
  struct Case {
    std::string answer;
    bool ok;
    int status;
    bool has_body;
    std::string body;
    std::string error;
  } cases[] = {
    { "HTTP/1.1 204 No Content\r\n\r\n", true, 204, false, "", "" },
    { "HTTP/1.1 404 Not Found\r\n\r\nnot here\r\nmore\r\n", false, 404, true, "not here",
      "HTTP request failed with status 404: not here" },
    { "HTTP/1.1 500 Oops\r\n\r\n", false, 500, false, "",
      "HTTP request failed with status 500: No error message" },
    { "HTTP/1.1 299 Odd\r\nX: y\r\n\r\nlast line without end", true, 299, true,
      "last line without end", "" },
    { "garbage", false, 0, false, "", "HTTP request failed with status 0: No error message" },
    { "", false, 0, false, "", "HTTP request failed with status 0: No error message" },
  };
  for (const auto &c : cases) {
    // The peer answers after the first byte of the request and then reads the rest until the
    // client hangs up.
    RawPeer peer (c.answer, 1);
    auto o = send (params (peer.port (), "GET", "/", nullptr));
    EXPECT_EQ (o.ok, c.ok) << c.answer;
    EXPECT_EQ (o.status, c.status) << c.answer;
    EXPECT_EQ (o.has_body, c.has_body) << c.answer;
    EXPECT_EQ (o.body, c.body) << c.answer;
    EXPECT_EQ (o.error, c.error) << c.answer;
  }
}

TEST (SendHttpRequest, PersistentConnectionEndsWithTheAnnouncedBody)
{
  // The peer never closes, so only content-length: 5 can end the read. Staying under 5000 ms shows
  // that no timeout was waited out.
  RawPeer peer ("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 1, true);
  auto o = send (params (peer.port (), "GET", "/", nullptr));
  EXPECT_TRUE (o.ok) << o.error;
  EXPECT_EQ (o.body, "hello");
  EXPECT_LT (o.elapsed_ms, 5000);
}

TEST (SendHttpRequest, PeerThatNeverClosesTimesOut)
{
  RawPeer peer ("HTTP/1.1 200 OK\r\n\r\nno length, no end", 1, true);
  auto p = params (peer.port (), "GET", "/", nullptr);
  // A limit of 1 second. The elapsed time must reach at least 900 ms and stay under 5000 ms.
  p.timeout = 1;
  auto o = send (p);
  EXPECT_FALSE (o.ok);
  EXPECT_EQ (o.error, "No complete answer from 127.0.0.1:" + std::to_string (peer.port ())
      + " within 1 seconds");
  EXPECT_GE (o.elapsed_ms, 900);
  EXPECT_LT (o.elapsed_ms, 5000);
}

TEST (SendHttpRequest, RefusedConnectionFailsWithTheSystemMessage)
{
  int port;
  {
    // The peer is destroyed before the request, so its port no longer accepts and the connection
    // is refused. Only the presence of an error message is checked, because its text comes from
    // the system.
    RawPeer peer ("", 0);
    port = peer.port ();
  }
  auto o = send (params (port, "GET", "/", nullptr));
  EXPECT_FALSE (o.ok);
  EXPECT_FALSE (o.error.empty ());
}

TEST (RunHttpRequest, ArgumentErrors)
{
  struct Case {
    const char *structure;
    const char *error;
  } cases[] = {
    { "http-request, method=GET", "Missing 'uri' parameter" },
    { "http-request, uri=http://127.0.0.1:1/x", "Missing 'method' parameter" },
    { "http-request, uri=\"not a uri\", method=GET", "Invalid URI: not a uri" },
    { "http-request, uri=\"file:///tmp/x\", method=GET", "Invalid URI: missing host" },
    { "http-request, uri=\"http://127.0.0.1/x\", method=GET", "Invalid URI: missing port" },
    { "http-request, uri=\"http://127.0.0.1:8\", method=GET", "Invalid URI: missing path" },
  };
  for (const auto &c : cases) {
    GstStructure *s = gst_structure_from_string (c.structure, nullptr);
    ASSERT_NE (s, nullptr) << c.structure;
    GError *error = nullptr;
    EXPECT_FALSE (run_http_request (s, &error)) << c.structure;
    ASSERT_NE (error, nullptr) << c.structure;
    EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
        << c.structure;
    EXPECT_STREQ (error->message, c.error);
    g_clear_error (&error);
    gst_structure_free (s);
  }
}

TEST (RunHttpRequest, RefusesLineBreaksAndBlanksInTheRequestLineAndHeaders)
{
  struct Case {
    const char *field;
    const char *value;
    const char *error;
  } cases[] = {
    { "method", "GET\r\nX-Evil: 1", "Invalid method: it contains a line break or a blank" },
    { "method", "GET /other", "Invalid method: it contains a line break or a blank" },
    { "headers", "text/plain\r\nX-Evil: 1", "Invalid headers: it contains a line break or a blank" },
    { "headers", "text/plain\nX-Evil: 1", "Invalid headers: it contains a line break or a blank" },
  };
  for (const auto &c : cases) {
    GstStructure *s = gst_structure_new ("http-request", "uri", G_TYPE_STRING,
        "http://127.0.0.1:1/x", "method", G_TYPE_STRING, "GET", nullptr);
    gst_structure_set (s, c.field, G_TYPE_STRING, c.value, nullptr);
    GError *error = nullptr;
    EXPECT_FALSE (run_http_request (s, &error)) << c.value;
    ASSERT_NE (error, nullptr) << c.value;
    EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << c.value;
    EXPECT_STREQ (error->message, c.error);
    g_clear_error (&error);
    gst_structure_free (s);
  }
}

TEST (RunHttpRequest, ExpectedResponseComparesTheFirstBodyLine)
{
  // Only the first body line is compared. "first line" matches, while the full two-line text
  // cannot, because the body was already cut at the first line end.
  for (const auto &[expected, ok] : { std::pair<std::string, bool> { "first line", true },
           { "first line\r\nsecond line", false }, { "other", false } }) {
    RawPeer peer (OK, 1);
    const std::string text = "http-request, uri=\"http://127.0.0.1:"
        + std::to_string (peer.port ()) + "/p\", method=GET, expected-response=\""
        + expected + "\"";
    GstStructure *s = gst_structure_from_string (text.c_str (), nullptr);
    ASSERT_NE (s, nullptr) << text;
    GError *error = nullptr;
    EXPECT_EQ (run_http_request (s, &error), ok) << text;
    if (!ok) {
      EXPECT_EQ (std::string (error ? error->message : ""),
          "Expected response '" + expected + "' but got 'first line'");
    }
    g_clear_error (&error);
    gst_structure_free (s);
  }
}

TEST (HttpServers, StoppedWhenTheScenarioIsFinalised)
{
  const std::string dir = ranvik_test::temp_dir ();
  const std::string script = ranvik_test::write_file (dir, "server.sh",
      "#!/bin/sh\necho $$ > server.pid\necho 'PORT: 4242'\nexec sleep 60\n");
  ServerInScenario started (script, dir);
  RanvikScenario *scenario = started.scenario;
  ASSERT_NE (scenario, nullptr);
  EXPECT_EQ (started.result, RANVIK_EXECUTE_ACTION_OK);

  int port = 0;
  EXPECT_TRUE (gst_structure_get_int (scenario->priv->vars, "http_server_port", &port));
  EXPECT_EQ (port, 4242);
  int pid = 0;
  std::ifstream (dir + "/server.pid") >> pid;
  ASSERT_GT (pid, 0);
  // Signal 0 only checks that the process exists; nothing is sent.
  EXPECT_EQ (kill (pid, 0), 0) << "the server should run";

  // Dropping the scenario's last reference, with no stop action, must end the server. ESRCH means
  // no such process remains.
  started.release_scenario ();
  errno = 0;
  EXPECT_EQ (kill (pid, 0), -1) << "server " << pid << " still runs";
  EXPECT_EQ (errno, ESRCH);
}

/* A server that goes on printing after its port line is not stopped by a
 * full pipe. */
TEST (HttpServers, OutputAfterThePortLineIsDrained)
{
  const std::string dir = ranvik_test::temp_dir ();
  // The script writes a million bytes after the port line and creates printed-all only once all of
  // them are written. The pipe is drained only if someone keeps reading it.
  const std::string script = ranvik_test::write_file (dir, "server.sh",
      "#!/bin/sh\necho 'PORT: 4243'\nhead -c 1000000 /dev/zero\ntouch printed-all\n"
      "exec sleep 60\n");
  ServerInScenario started (script, dir);
  RanvikScenario *scenario = started.scenario;
  ASSERT_NE (scenario, nullptr);
  EXPECT_EQ (started.result, RANVIK_EXECUTE_ACTION_OK);

  /* The scenario's context is the default one here. */
  const std::string marker = dir + "/printed-all";
  // Gives up after 10 seconds. The default context is iterated without blocking, and the loop
  // sleeps 1 ms only when nothing was dispatched.
  const gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  while (!g_file_test (marker.c_str (), G_FILE_TEST_EXISTS)
      && g_get_monotonic_time () < deadline)
    g_main_context_iteration (nullptr, FALSE) || (g_usleep (1000), true);
  EXPECT_TRUE (g_file_test (marker.c_str (), G_FILE_TEST_EXISTS))
      << "the server is stuck writing its output";

}

int
main (int argc, char **argv)
{
  // Prepares the environment, then initialises GStreamer and then the library, before any test
  // runs.
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);
  ranvik_init ();
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
