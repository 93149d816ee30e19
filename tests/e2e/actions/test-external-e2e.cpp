/* "run-command", "start-http-server" and "http-request" as ranvik-1.0 users
 * see them, against real programs and a real HTTP server
 * (tests/e2e/actions/http-server.py). */
#include "actions-test-support.h"

#include <glib/gstdio.h>

#include <csignal>
#include <cerrno>
#include <fstream>
#include <sstream>

using namespace actions_test;

namespace {

/* Ten seconds of video played against the clock: every scenario here ends
 * with its own "stop" long before. */
const std::string VIDEO = "videotestsrc num-buffers=100 ! video/x-raw,framerate=10/1 "
                          "! fakesink sync=true";

// Runs ranvik scenarios that call outside programs and a Python test HTTP server, then checks the
// run's exit status, each action's done line and the error texts in the output. Small helpers
// stand in for the outside world: script writes executable /bin/sh files, read_file reads back
// what commands and servers left on disk, server_pids reads the ids a server wrote to server.pid,
// and process_alive probes those ids once the run is over. Each test writes its files into a
// temp_dir before run_scenario or run_ranvik starts and reads them only after the run has
// returned. Several scenarios end with a test-log labelled went-on after their failing actions, so
// finding that label shows the scenario went on past the failures.
std::string
server_script ()
{
  return srcdir () + "/e2e/actions/http-server.py";
}

std::string
read_file (const std::string &path)
{
  // Opened in binary mode so the text comes back byte for byte; a path that cannot be opened
  // yields an empty string rather than an error, so a missing file simply shows up as empty
  // content.
  std::ifstream in (path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf ();
  return s.str ();
}

/* An executable shell script @name in @dir. */
std::string
script (const std::string &dir, const std::string &name, const std::string &body)
{
  std::string path = write_file (dir, name, "#!/bin/sh\n" + body);
  // Mode 0755 lets the harness run the script straight from its path through the "#!/bin/sh" line
  // added above.
  g_chmod (path.c_str (), 0755);
  return path;
}

/* The process ids the test server wrote in @dir. */
std::vector<int>
server_pids (const std::string &dir)
{
  std::vector<int> pids;
  std::istringstream in (read_file (dir + "/server.pid"));
  int pid;
  // Ids are read as whitespace-separated integers up to the first token that is not one; the tests
  // expect exactly one id per directory.
  while (in >> pid)
    pids.push_back (pid);
  return pids;
}

bool
process_alive (int pid)
{
  // Signal 0 only probes. Success, or any failure other than ESRCH (EPERM, for instance, when the
  // process belongs to another user), counts as alive, so only "no such process" means gone.
  return kill (pid, 0) == 0 || errno != ESRCH;
}

/* The message of every "scenario::execution-error" must be found in the
 * final report. */
void
expect_reported (const RunResult &r, const std::vector<std::string> &messages)
{
  // Each message is matched as a substring of the output, so a prefix such as "Couldn't start
  // subprocess: " matches whatever detail follows it.
  for (const auto &m : messages)
    EXPECT_TRUE (contains (r.out, m)) << "missing: " << m << "\n" << describe (r);
}

} // namespace

TEST (RunCommand, SuccessFailuresAndTheScenarioGoesOn)
{
  const std::string dir = temp_dir ();
  // Writes "ran" into the file named by its first argument, so that file's content proves argv
  // reached the program in order.
  const std::string ok = script (dir, "ok.sh", "echo ran > \"$1\"\n");
  // Exits with status 1 after one line on stderr, and that text must show up in the report.
  const std::string fails = script (dir, "fails.sh", "echo 'it broke here' >&2\nexit 1\n");
  // Exits with status 18 and prints nothing, so its report carries an empty Stderr part.
  const std::string eighteen = script (dir, "eighteen.sh", "exit 18\n");

  // The numbered comments count actions the way done_line counts them. Action 4 gives argv as a
  // single string naming a program that does not exist, action 5 gives an empty array, and action
  // 6 only shows that the scenario kept going after four failures.
  auto r = run_scenario ("run-command.scenario",
      "run-command, argv={" + ok + ", " + dir + "/ran}\n"          /* 1 */
      "run-command, argv={" + fails + "}\n"                         /* 2 */
      "run-command, argv={" + eighteen + "}\n"                      /* 3 */
      "run-command, argv=" + dir + "/no-such-program\n"            /* 4 */
      "run-command, argv={}\n"                                      /* 5 */
      "test-log, label=went-on\n"                                   /* 6 */
      "stop\n", VIDEO);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (read_file (dir + "/ran"), "ran\n");
  // find on the state returns npos when ERROR appears nowhere, and 0 when the state starts with
  // ERROR, which accepts both "ERROR" and "ERROR(reported)".
  EXPECT_EQ (done_line (r.out, 1).state.find ("ERROR"), std::string::npos) << describe (r);
  for (int line : { 2, 3, 4, 5 })
    EXPECT_EQ (done_line (r.out, line).state.find ("ERROR"), 0u) << line << describe (r);
  expect_reported (r, { "Sub command failed. Stderr: it broke here\n",
      "Couldn't start subprocess: ", "Couldn't find `argv` as array of strings in " });
  /* Exit status 18 with nothing on the error output. */
  EXPECT_TRUE (contains (r.out, "Sub command failed. Stderr: \n")) << describe (r);
  // log_line's offset stays npos when the label never appeared.
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (RunCommand, EnvironmentPassedWithoutTheHarnessScenarioAndConfig)
{
  const std::string dir = temp_dir ();
  // env prints the whole environment the program received, one NAME=value per line, into the file
  // named by its first argument.
  const std::string dump = script (dir, "dump.sh", "env > \"$1\"\n");
  const std::string config = write_file (dir, "harness.config", "core, verbosity=0\n");
  const std::string scenario = write_file (dir, "env.scenario",
      "run-command, argv={" + dump + ", " + dir + "/env.txt}, "
      "env=[env, RANVIK_TEST_GREETING=hello, RANVIK_TEST_NUMBER=3, HOME=/elsewhere]\n"
      "run-command, argv=echo, env=not-a-structure\n"
      "stop\n");

  // run_ranvik is used here so that the scenario and config travel in the environment, next to
  // RANVIK_TEST_INHERITED, which the command is expected to inherit unchanged.
  auto r = run_ranvik ({ VIDEO }, { { "RANVIK_SCENARIO", scenario },
      { "RANVIK_CONFIG", config }, { "RANVIK_TEST_INHERITED", "yes" } });

  EXPECT_EQ (r.status, 18) << describe (r);
  // The second action gives env as a plain string, and the report names the type it received
  // instead.
  expect_reported (r, { "The `env` parameter should be a GstStructure, got gchararray" });
  const std::string env = read_file (dir + "/env.txt");
  ASSERT_FALSE (env.empty ()) << describe (r);
  // The surrounding newlines force a whole-line match, so RANVIK_TEST_NUMBER=30, or a longer name
  // ending in one of these, would not pass.
  EXPECT_TRUE (contains (env, "\nRANVIK_TEST_GREETING=hello\n")) << env;
  EXPECT_TRUE (contains (env, "\nRANVIK_TEST_NUMBER=3\n")) << env;
  EXPECT_TRUE (contains (env, "\nHOME=/elsewhere\n")) << env;
  EXPECT_TRUE (contains (env, "\nRANVIK_TEST_INHERITED=yes\n")) << env;
  // The harness's own RANVIK_SCENARIO and RANVIK_CONFIG must be absent from the command's
  // environment, even though the other inherited variable is kept.
  EXPECT_FALSE (contains (env, "RANVIK_SCENARIO=")) << env;
  EXPECT_FALSE (contains (env, "RANVIK_CONFIG=")) << env;
}

TEST (HttpServer, TwoServersPublishTheirPortsAndAreStoppedAtTheEnd)
{
  const std::string first = temp_dir ();
  const std::string second = temp_dir ();
  /* The answer's body is read up to its first line end, "\r\n". */
  write_file (first, "hello.txt", "hello from the first");
  write_file (second, "hello.txt", "hello from the second");

  // The first server's port is published as $(http_server_port) and the second's as
  // $(http_server_port_1). Each request expects the text of its own server's hello.txt, so mixing
  // up the ports makes the comparison fail.
  auto r = run_scenario ("two-servers.scenario",
      "start-http-server, working-directory=\"" + first + "\"\n"
      "start-http-server, working-directory=\"" + second + "\", no-pipe=true\n"
      "http-request, uri=\"http://127.0.0.1:$(http_server_port)/hello.txt\", method=GET, "
      "expected-response=\"hello from the first\"\n"
      "http-request, uri=\"http://127.0.0.1:$(http_server_port_1)/hello.txt\", method=GET, "
      "expected-response=\"hello from the second\"\n"
      "stop\n", VIDEO, { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", server_script () } });

  EXPECT_EQ (r.status, 0) << describe (r);
  for (const auto &dir : { first, second }) {
    auto pids = server_pids (dir);
    // The test server writes server.pid into its working directory; a single id there shows it was
    // started once.
    ASSERT_EQ (pids.size (), 1u) << dir << describe (r);
    // No action stops the servers, yet neither may outlive the run.
    EXPECT_FALSE (process_alive (pids[0])) << "server " << pids[0] << " still runs";
    // requests.log, also written by the server, shows that the GET reached the server it was
    // addressed to.
    EXPECT_TRUE (contains (read_file (dir + "/requests.log"), "line='GET /hello.txt HTTP/1.1'"));
  }
}

TEST (HttpServer, EndOfStreamStopsTheServers)
{
  const std::string dir = temp_dir ();
  // There is no stop action here. Five buffers at 10 frames per second last half a second, so the
  // run ends on the pipeline's end of stream, and the server must still be gone afterwards.
  auto r = run_scenario ("eos.scenario",
      "start-http-server, working-directory=\"" + dir + "\"\n",
      "videotestsrc num-buffers=5 ! video/x-raw,framerate=10/1 ! fakesink sync=true",
      { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", server_script () } });

  EXPECT_EQ (r.status, 0) << describe (r);
  auto pids = server_pids (dir);
  ASSERT_EQ (pids.size (), 1u) << describe (r);
  EXPECT_FALSE (process_alive (pids[0])) << "server " << pids[0] << " still runs";
}

TEST (HttpServer, EachMissingOrBadSettingIsReported)
{
  const std::string dir = temp_dir ();
  // $$ is the shell's pid and exec keeps that pid for sleep, so chatty.pid names the very process
  // that lingers for 60 seconds after printing a line with no port in it.
  const std::string chatty = script (dir, "chatty.sh",
      "echo $$ >> \"" + dir + "/chatty.pid\"\necho 'Serving HTTP on 0.0.0.0'\nexec sleep 60\n");
  // Exits at once without printing anything.
  const std::string silent = script (dir, "silent.sh", "exit 0\n");
  const std::string start = "start-http-server, working-directory=\"" + dir + "\"\n";
  // Each case is a separate run with its own environment; an empty map leaves the server path
  // unset. Pointing the path at dir, a directory that exists, is still reported as not found, and
  // working-directory=5, an integer, counts as not specified.
  struct Case {
    std::map<std::string, std::string> env;
    std::string scenario;
    std::string message;
  } cases[] = {
    { {}, start, "RANVIK_LAUNCHER_HTTP_SERVER_PATH not set" },
    { { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", dir + "/nothing.py" } }, start,
      "HTTP server script not found at: " + dir + "/nothing.py" },
    { { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", dir } }, start,
      "HTTP server script not found at: " + dir },
    { { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", server_script () } },
      "start-http-server, working-directory=5\n", "working-directory not specified" },
    { { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", server_script () } },
      "start-http-server, working-directory=\"" + dir + "/gone\"\n",
      "working-directory '" + dir + "/gone' doesn't exist" },
    { { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", chatty } }, start,
      "Failed to parse port number from server output: Serving HTTP on 0.0.0.0" },
    { { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", silent } }, start,
      "Failed to read server output: " },
  };
  // Every case must name its cause, carry the generic failure line and still reach went-on.
  for (const auto &c : cases) {
    auto r = run_scenario ("bad-server.scenario", c.scenario + "test-log, label=went-on\nstop\n",
        VIDEO, c.env);
    EXPECT_EQ (r.status, 18) << c.message << describe (r);
    EXPECT_TRUE (contains (r.out, c.message)) << c.message << describe (r);
    EXPECT_TRUE (contains (r.out, "The execution of an action did not properly happen"))
        << describe (r);
    EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
  }
  /* A server that did not say its port is not left behind either. */
  std::istringstream in (read_file (dir + "/chatty.pid"));
  // Only the chatty case appends to chatty.pid, so the first integer in it is that run's server.
  int pid = 0;
  ASSERT_TRUE (in >> pid);
  EXPECT_FALSE (process_alive (pid)) << "server " << pid << " still runs";
}

TEST (HttpRequest, AnswersAndRequestBytes)
{
  const std::string dir = temp_dir ();
  // The file holds two CRLF-ended lines. Only "hello world" counts as the answer, and "second
  // line" must never reach the output.
  write_file (dir, "hello.txt", "hello world\r\nsecond line\r\n");
  // base leaves the URI's quote open, so each use appends a path and then the closing quote.
  const std::string base = "http-request, uri=\"http://127.0.0.1:$(http_server_port)";

  // Action 4 asks for a path the server answers with 404, and action 6 posts abcd, expecting the
  // server to echo its length. Actions 5, 8 and 9 give URIs with no port, with no path, and not a
  // URI at all. Action 10 targets the port from ReportServer::closed_port.
  auto r = run_scenario ("requests.scenario",
      "start-http-server, working-directory=\"" + dir + "\"\n"                      /* 1 */
      + base + "/hello.txt\", method=GET, expected-response=\"hello world\"\n"      /* 2 */
      + base + "/hello.txt\", method=GET, expected-response=\"goodbye\"\n"          /* 3 */
      + base + "/missing\", method=GET\n"                                          /* 4 */
      "http-request, uri=\"http://127.0.0.1/hello.txt\", method=GET\n"             /* 5 */
      + base + "/length\", method=POST, body=abcd, expected-response=\"length=4 body=abcd\"\n"
      + base + "/echo?x=1\", method=PUT, body=\"{}\", headers=\"text/plain\", "
      "expected-response=\"{}\"\n"                                                  /* 7 */
      "http-request, uri=\"http://127.0.0.1:$(http_server_port)\", method=GET\n"   /* 8 */
      "http-request, uri=\"not a uri\", method=GET\n"                               /* 9 */
      "http-request, uri=\"http://127.0.0.1:" + std::to_string (ReportServer::closed_port ())
      + "/x\", method=GET\n"                                                        /* 10 */
      "test-log, label=went-on\n"
      "stop\n", VIDEO, { { "RANVIK_LAUNCHER_HTTP_SERVER_PATH", server_script () } });

  EXPECT_EQ (r.status, 18) << describe (r);
  for (int line : { 1, 2, 6, 7 })
    EXPECT_EQ (done_line (r.out, line).state.find ("ERROR"), std::string::npos)
        << line << describe (r);
  for (int line : { 3, 4, 5, 8, 9, 10 })
    EXPECT_EQ (done_line (r.out, line).state.find ("ERROR"), 0u) << line << describe (r);
  // The 404 message carries the text that followed the status.
  expect_reported (r, {
      "Failed to execute HTTP request: Expected response 'goodbye' but got 'hello world'",
      "Failed to execute HTTP request: HTTP request failed with status 404: no such thing here",
      "Failed to execute HTTP request: Invalid URI: missing port",
      "Failed to execute HTTP request: Invalid URI: missing path",
      "Failed to execute HTTP request: Invalid URI: not a uri",
  });
  EXPECT_FALSE (contains (r.out, "second line")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);

  /* What the server received. */
  const std::string log = read_file (dir + "/requests.log");
  // The POST's request line must be followed directly by a Host header that carries a port.
  EXPECT_TRUE (contains (log, "line='POST /length HTTP/1.1'\n"
                              "header=Host: 127.0.0.1:")) << log;
  // With no headers parameter the body goes out as application/json. Content-Length 4 matches
  // abcd, and the logged tail shows CRLF after the body.
  EXPECT_TRUE (contains (log, "header=Content-Type: application/json\n"
                              "header=Content-Length: 4\n"
                              "body=b'abcd'\n"
                              "tail=b'\\r\\n'\n")) << log;
  EXPECT_TRUE (contains (log, "line='PUT /echo?x=1 HTTP/1.1'\n")) << log;
  // headers="text/plain" sets the content type instead, and Content-Length 2 is the length of {}.
  EXPECT_TRUE (contains (log, "header=Content-Type: text/plain\n"
                              "header=Content-Length: 2\n"
                              "body=b'{}'\n")) << log;
  /* A GET has no body and no Content-Length. */
  EXPECT_TRUE (contains (log, "line='GET /hello.txt HTTP/1.1'\n"
                              "header=Host: 127.0.0.1:")) << log;
  EXPECT_FALSE (contains (log, "header=Content-Length: 0")) << log;
  // Five requests reach the server (actions 2, 3, 4, 6 and 7), and the log holds one "end" line
  // for each, so none of the invalid or unreachable requests got through.
  EXPECT_EQ (count_occurrences (log, "end\n"), 5u) << log;
}
