/* "start-http-server" and "http-request" against peers that misbehave, and
 * the request line as the real test server (tests/e2e/actions/http-server.py)
 * receives it. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// One hundred buffers at ten frames a second with sync=true play for about ten seconds, which
// leaves the scenario's actions time to run before the stream ends.
const std::string VIDEO = "videotestsrc num-buffers=100 ! video/x-raw,framerate=10/1 "
                          "! fakesink sync=true";

// Returns the whole file as raw bytes, or an empty string when nothing could be read, for example
// when the file is missing.
std::string
read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf ();
  return s.str ();
}


// Writes @text to dir/s.scenario and runs it over VIDEO, with the launcher told through the
// environment to start @server as the HTTP server.
RunResult
run_scenario (const std::string &dir, const std::string &text, const std::string &server)
{
  const std::string path = write_file (dir, "s.scenario", text);
  return run_ranvik ({ "--set-scenario", path, VIDEO },
      { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", server } }, 30);
}

std::string
test_server ()
{
  return srcdir () + "/e2e/actions/http-server.py";
}

TEST (HttpRequest, TargetGoesOutAsWritten)
{
  const std::string dir = temp_dir ();
  /* Percent-encoded bytes stay encoded: decoded, the %0D%0A would end the
   * request line and start a header of the action's making. */
  RunResult r = run_scenario (dir,
      "start-http-server, working-directory=\"" + dir + "\"\n"
      "http-request, uri=\"http://127.0.0.1:$(http_server_port)/echo/a%20b?x=%26y%0D%0AX-Evil:%201\", "
      "method=POST, body=hello, expected-response=hello\n"
      "stop\n", test_server ());
  // Beyond the exit status, the test server's log of each received request line is checked.
  EXPECT_EQ (r.status, 0) << describe (r);
  const std::string log = read_file (dir + "/requests.log");
  // The exact line shows that every percent sequence, %0D%0A included, reached the server still
  // encoded.
  EXPECT_TRUE (contains (log, "line='POST /echo/a%20b?x=%26y%0D%0AX-Evil:%201 HTTP/1.1'\n"))
      << log;
  // Had the bytes been decoded, the server would have logged X-Evil as a header of its own.
  EXPECT_FALSE (contains (log, "header=X-Evil")) << log;
}

TEST (HttpRequest, AnswerWithoutEndIsCutShort)
{
  const std::string dir = temp_dir ();
  const gint64 start = g_get_monotonic_time ();
  RunResult r = run_scenario (dir,
      "start-http-server, working-directory=\"" + dir + "\"\n"
      "http-request, uri=\"http://127.0.0.1:$(http_server_port)/stream\", method=GET\n"
      "stop\n", test_server ());
  // Elapsed wall time in seconds, from microseconds of the monotonic clock.
  const double seconds = (g_get_monotonic_time () - start) / 1e6;
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "Failed to execute HTTP request: The answer from 127.0.0.1:"))
      << describe (r);
  // The client gives up once the answer passes 1048576 bytes (1 MiB), not when the stream ends.
  EXPECT_TRUE (contains (r.out, "is larger than 1048576 bytes")) << describe (r);
  /* Well before the request's own 30 s deadline. */
  EXPECT_LT (seconds, 15) << describe (r);
}

TEST (StartHttpServer, EndlessFirstLineIsRefused)
{
  const std::string dir = temp_dir ();
  /* A "server" that prints one line without end. */
  const std::string server = write_file (dir, "endless.sh",
      "#!/bin/sh\nexec tr '\\000' y < /dev/zero\n");
  // Made executable so the launcher can start it directly.
  g_chmod (server.c_str (), 0755);
  RunResult r = run_scenario (dir,
      "start-http-server, working-directory=\"" + dir + "\"\nstop\n", server);
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out,
      "Failed to read server output: the first line is longer than 4096 bytes")) << describe (r);
}

} // namespace
