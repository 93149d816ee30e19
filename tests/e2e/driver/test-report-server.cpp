/* ranvik-1.0 end to end with a report server on 127.0.0.1: the messages it
 * receives, and runs that survive a server that goes away or is absent. */
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

// Passed as RANVIK_UUID; the start message must carry it back.
const char *const UUID = "3f1c6c1e-ranvik-e2e";
const char *const CLEAN = "videotestsrc num-buffers=20 ! fakesink";
// Without num-buffers the source never ends on its own; identity raises the error after its fifth
// buffer.
const char *const FAILING = "videotestsrc ! identity error-after=5 ! fakesink";


// The text from the last "=======> Test " line to the end, or "" when there is none, so two runs'
// verdicts can be compared.
std::string
final_line_of (const RunResult &r)
{
  auto pos = r.out.rfind ("\n=======> Test ");
  return pos == std::string::npos ? "" : r.out.substr (pos);
}

/* A parsed JSON object; null when the text is not one. */
struct Json {
  // The parser owns the parsed tree: @object is valid only while this Json lives, and the
  // destructor releases the parser.
  JsonParser *parser = json_parser_new ();
  JsonObject *object = nullptr;

  explicit Json (const std::string &text)
  {
    // When the text fails to parse, or its root is not an object, @object stays null.
    if (json_parser_load_from_data (parser, text.c_str (), text.size (), nullptr)) {
      JsonNode *root = json_parser_get_root (parser);
      if (root && JSON_NODE_HOLDS_OBJECT (root))
        object = json_node_get_object (root);
    }
  }
  ~Json () { g_object_unref (parser); }

  // Missing members and non-string values become the placeholders "<absent>" and "<not a string>",
  // which compare as plain text.
  std::string str (const char *member) const
  {
    if (!object || !json_object_has_member (object, member))
      return "<absent>";
    const gchar *s = json_object_get_string_member (object, member);
    return s ? s : "<not a string>";
  }
};

std::map<std::string, std::string>
server_env (const std::string &uri)
{
  // The program reads the server's URI from RANVIK_SERVER and the id to report under from
  // RANVIK_UUID.
  return { { "RANVIK_SERVER", uri }, { "RANVIK_UUID", UUID } };
}

} // namespace

TEST (ReportServer, ReceivesTheStartMessageFirst)
{
  ReportServer server;
  ASSERT_GT (server.port (), 0);

  auto r = run_ranvik ({ CLEAN }, server_env (server.uri ()), 30);

  EXPECT_EQ (r.status, 0) << describe (r);
  // Waits for at least one message, with 5000 passed as the bound; the first message must be the
  // exact start object.
  ASSERT_TRUE (server.wait_for (1, 5000)) << "no message received\n" << describe (r);
  auto messages = server.messages ();
  EXPECT_EQ (messages[0], std::string ("{\"uuid\":\"") + UUID + "\",\"started\":true}");
  EXPECT_FALSE (server.truncated ());
}

TEST (ReportServer, ReceivesOneReportMessagePerReport)
{
  ReportServer server;
  auto r = run_ranvik ({ FAILING }, server_env (server.uri ()), 30);

  // ASSERT first: a status is only meaningful when the process was not killed by a signal.
  ASSERT_FALSE (r.signaled) << describe (r);
  EXPECT_EQ (r.status, 18) << describe (r);
  ASSERT_TRUE (server.wait_for (2, 5000)) << describe (r);
  auto messages = server.messages ();

  Json start (messages[0]);
  EXPECT_EQ (start.str ("uuid"), UUID);

  /* Every later message is a complete JSON object; the error raised by
   * identity reaches the server as a report. */
  size_t reports = 0;
  bool error_on_bus = false;
  // Index 0 is the start message, checked above; messages whose type is not "report" are skipped.
  for (size_t i = 1; i < messages.size (); i++) {
    Json m (messages[i]);
    ASSERT_NE (m.object, nullptr) << "not a JSON object: " << messages[i];
    if (m.str ("type") != "report")
      continue;
    reports++;
    EXPECT_NE (m.str ("issue-id"), "<absent>") << messages[i];
    EXPECT_NE (m.str ("summary"), "<absent>") << messages[i];
    EXPECT_NE (m.str ("level"), "<absent>") << messages[i];
    EXPECT_NE (m.str ("detected-on"), "<absent>") << messages[i];
    if (m.str ("issue-id") == "runtime::error-on-bus") {
      error_on_bus = true;
      EXPECT_EQ (m.str ("level"), "critical") << messages[i];
      EXPECT_EQ (m.str ("summary"), "We got an ERROR message on the bus") << messages[i];
    }
  }
  EXPECT_GE (reports, 1u);
  EXPECT_TRUE (error_on_bus) << "no runtime::error-on-bus report among "
      << messages.size () << " messages";
  EXPECT_FALSE (server.truncated ());
}

TEST (ReportServer, ServerClosingMidRunLeavesTheRunToItsNormalEnd)
{
  // A run without a server gives the status and verdict that the runs below must match.
  auto reference = run_ranvik ({ FAILING }, {}, 30);
  ASSERT_FALSE (reference.signaled) << describe (reference);

  /* Close right after the start message, and after the first report. */
  for (int close_after : { 1, 2 }) {
    // The server closes the connection after @close_after messages, so the program loses it during
    // the run.
    ReportServer server (close_after);
    auto r = run_ranvik ({ FAILING }, server_env (server.uri ()), 30);

    ASSERT_FALSE (r.signaled) << "close after " << close_after << "\n" << describe (r);
    EXPECT_EQ (r.status, reference.status) << describe (r);
    EXPECT_EQ (final_line_of (r), final_line_of (reference)) << describe (r);
    // The server must have received at least the messages it waited for before closing.
    EXPECT_GE (server.messages ().size (), size_t (close_after));
  }
}

TEST (ReportServer, AbsentOrInvalidServerDoesNotDisturbTheRun)
{
  // A port where nothing listens, a udp URI and text that is no URI; each run must still pass.
  const std::string uris[] = {
    "tcp://127.0.0.1:" + std::to_string (ReportServer::closed_port ()),
    "udp://127.0.0.1:9",
    "not a uri",
  };

  for (auto &uri : uris) {
    auto r = run_ranvik ({ CLEAN }, server_env (uri), 30);

    ASSERT_FALSE (r.signaled) << uri << "\n" << describe (r);
    EXPECT_EQ (r.status, 0) << uri << "\n" << describe (r);
    EXPECT_EQ (final_line_of (r), "\n=======> Test PASSED (Return value: 0)\n\n")
        << uri << "\n" << describe (r);
  }
}

TEST (ReportServer, MissingPluginIsSentAsASkippedTest)
{
  ReportServer server;
  auto r = run_ranvik ({ "videotestsrc ! nosuchelement ! fakesink" },
      server_env (server.uri ()), 30);

  EXPECT_EQ (r.status, 1) << describe (r);
  /* With a server the skip goes there instead of standard output. */
  EXPECT_FALSE (contains (r.out, "# SKIP")) << describe (r);
  ASSERT_TRUE (server.wait_for (2, 5000)) << describe (r);
  // Message 1 is the one after the start message, and it must be the skip of the test.
  Json skip (server.messages ()[1]);
  EXPECT_EQ (skip.str ("type"), "skip-test") << server.messages ()[1];
  EXPECT_EQ (skip.str ("details"), "missing plugin: no element \"nosuchelement\"")
      << server.messages ()[1];
}
