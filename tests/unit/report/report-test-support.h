/* Helpers shared by the reporting-module tests. */
#pragma once

#include <gst/gst.h>
#include <functional>
#include <map>
#include <string>

#include "ranvik-report.h"
#include "ranvik-reporter.h"

G_BEGIN_DECLS

/* A minimal reporter: a plain GObject whose detail level the test chooses. */
#define TEST_TYPE_REPORTER (test_reporter_get_type ())
G_DECLARE_FINAL_TYPE (TestReporter, test_reporter, TEST, REPORTER, GObject)

G_END_DECLS

namespace report_test {

/* A named reporter with the given detail level (transfer full). */
RanvikReporter *new_reporter (const char *name,
    RanvikReportingDetails level = RANVIK_SHOW_UNKNOWN);

/* Result of running a function in a forked child. */
struct ChildResult {
  bool exited = false;
  int exit_code = 0;   /* the low 8 bits, as the parent sees them */
  std::string out;
  std::string err;
};

/* Forks, runs @fn in the child with standard output and error redirected to
 * files (after setting @env; an empty value unsets the variable), and exits
 * the child with 0 when @fn returns. The child is killed after 20 s. */
ChildResult run_in_child (const std::function<void ()> &fn,
    const std::map<std::string, std::string> &env = {});

/* Re-initialises the reporting module with @env applied (an empty value
 * unsets the variable), as a new process would. Issues registered before
 * are released. */
void reinit_report_module (const std::map<std::string, std::string> &env);

/* Runs @fn and returns what it wrote on standard output. */
std::string capture_stdout (const std::function<void ()> &fn);

std::string read_file (const std::string &path);

} // namespace report_test
