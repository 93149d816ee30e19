/* Shared helpers of the test suite. */
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

/* How a run ended and what it printed, for failure messages. */
std::string describe (const RunResult &r);

/* Number of non-overlapping occurrences of @needle in @haystack. */
size_t count_occurrences (const std::string &haystack, const std::string &needle);

/* The messages of every report of @issue that @reporter (a RanvikReporter:
 * a scenario, a monitor...) keeps, in order. */
std::vector<std::string> report_texts (void *reporter, const char *issue);

/* A report server on 127.0.0.1: accepts one connection at a time on an
 * ephemeral port and collects the frames it receives (4-byte big-endian
 * length, then that many bytes of JSON text). With close_after = N it closes
 * the connection (and stops listening) right after the N-th frame. Frames
 * that are cut short are recorded in truncated(). Stops and joins its thread
 * on destruction. */
class ReportServer {
public:
  explicit ReportServer (int close_after = -1);
  ~ReportServer ();
  ReportServer (const ReportServer &) = delete;
  ReportServer &operator= (const ReportServer &) = delete;

  int port () const { return port_; }
  /* "tcp://127.0.0.1:PORT" */
  std::string uri () const;
  /* The frames received so far, in order. */
  std::vector<std::string> messages ();
  /* Waits until at least @n frames arrived or @timeout_ms passed. */
  bool wait_for (size_t n, int timeout_ms);
  /* Waits until a peer that connected has hung up (all its frames are then
   * in messages ()), or @timeout_ms passed. */
  bool wait_closed (int timeout_ms);
  bool truncated ();

  /* A port on 127.0.0.1 on which nothing listens (connections are refused). */
  static int closed_port ();

private:
  void run ();

  int listen_fd_ = -1;
  int port_ = 0;
  int close_after_;
  int wake_fds_[2] = { -1, -1 };
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> messages_;
  bool truncated_ = false;
  int closed_ = 0;
};

} // namespace ranvik_test
