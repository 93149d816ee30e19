/* Running ranvik-1.0 with a report server and reading back its reports:
 * shared by the checks' end-to-end tests. */
#pragma once

#include <json-glib/json-glib.h>

#include <map>
#include <string>
#include <vector>

#include "ranvik-test.h"

namespace ranvik_test {

struct Report {
  std::string issue_id;
  std::string level;
  std::string detected_on;
  std::string details;
};

struct ServedRun {
  RunResult result;
  std::vector<Report> reports;
};

inline std::string
json_member (JsonObject *object, const char *name)
{
  if (!json_object_has_member (object, name))
    return "";
  JsonNode *node = json_object_get_member (object, name);
  if (JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == G_TYPE_STRING)
    return json_node_get_string (node);
  return "";
}

/* Runs ranvik-1.0 with @args, the test elements on the plug-in path and a
 * report server, and gathers the reports the server received. Safe to call
 * from several threads at once. */
inline ServedRun
run_served (const std::vector<std::string> &args, std::map<std::string, std::string> env = {},
    int timeout_s = 60)
{
  ReportServer server;
  env["RANVIK_SERVER"] = server.uri ();
  env["RANVIK_UUID"] = "ranvik-checks-e2e";
  env["GST_PLUGIN_PATH"] = RANVIK_TEST_ELEMENTS_DIR;

  ServedRun run;
  run.result = run_ranvik (args, env, timeout_s);
  server.wait_closed (5000);

  for (auto &text : server.messages ()) {
    g_autoptr (JsonParser) parser = json_parser_new ();
    if (!json_parser_load_from_data (parser, text.c_str (), text.size (), nullptr))
      continue;
    JsonNode *root = json_parser_get_root (parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT (root))
      continue;
    JsonObject *object = json_node_get_object (root);
    if (json_member (object, "type") == "report")
      run.reports.push_back ({ json_member (object, "issue-id"), json_member (object, "level"),
          json_member (object, "detected-on"), json_member (object, "details") });
  }
  return run;
}

inline ServedRun
run_served (const std::string &pipeline, std::map<std::string, std::string> env = {})
{
  return run_served (std::vector<std::string> { pipeline }, std::move (env));
}

inline std::string
describe (const ServedRun &run)
{
  std::string text = "status " + std::to_string (run.result.status)
      + (run.result.signaled ? " (signaled)" : "") + "\nreports:";
  for (auto &report : run.reports)
    text += "\n  " + report.issue_id + " (" + report.level + ") on " + report.detected_on + ": "
        + report.details;
  return text + "\n--- stdout ---\n" + run.result.out + "\n--- stderr ---\n" + run.result.err;
}

} // namespace ranvik_test
