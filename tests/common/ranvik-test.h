/* Shared helpers of the test suite. */
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ranvik_test {

struct RunResult {
  int status = 0;          /* exit status as the program returned it (-18, -1, 0, 1, 18...) */
  bool signaled = false;   /* killed by a signal (crash or timeout) */
  std::string out;
  std::string err;
};

/* Path of the built ranvik-1.0. */
std::string program ();
/* Source and build directories of tests/. */
std::string srcdir ();
std::string builddir ();

/* Runs the built ranvik-1.0 with @args. The child gets the current
 * environment without any RANVIK* variable, plus @env. It is killed after
 * @timeout_s seconds. */
RunResult run_ranvik (const std::vector<std::string> &args,
    const std::map<std::string, std::string> &env = {}, int timeout_s = 60);

/* Runs any command line the same way. */
RunResult run_command (const std::vector<std::string> &argv,
    const std::map<std::string, std::string> &env = {}, int timeout_s = 60);

/* A fresh temporary directory, removed at process exit. */
std::string temp_dir ();
/* Writes @contents to @dir/@name and returns the path. */
std::string write_file (const std::string &dir, const std::string &name,
    const std::string &contents);

/* Removes every RANVIK* variable from this process's environment (for
 * in-process tests). */
void clean_environment ();

bool contains (const std::string &haystack, const std::string &needle);

} // namespace ranvik_test
