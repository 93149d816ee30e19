/* ranvik-suite-1.0: the processes the suite starts and what they leave.
 *
 * - run_bounded: an external helper (dot) with a time limit, a size limit on
 *   what it writes, and its input given as an open file.
 * - LogSink: a test's standard output or error read through a pipe into its
 *   log file, capped: the head and the tail are kept, with a line saying
 *   how much was dropped between them.
 * - Leftovers: the suite is a child subreaper, so whatever a test starts
 *   and abandons (even in a session of its own) becomes the suite's child;
 *   such orphans are ended once every test they may belong to has ended,
 *   and all of them when the suite ends.
 * - The sentinel: a small process started at the beginning of a run that
 *   outlives a suite killed outright and then ends the tests' process
 *   groups and every process carrying the run's mark in its environment. */
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace suite {

/* Set in every test's environment to the mark of the run. */
constexpr const char *RUN_MARK_VARIABLE = "RANVIK_SUITE_RUN";

/* ---- external helpers ---- */

struct BoundedResult {
  bool started = false;
  bool ran = false;       /* started and ended by itself with status 0 */
  bool timed_out = false;
  bool too_big = false;   /* wrote more than allowed: stopped */
  std::string out;
};

/* Runs @argv with @stdin_fd (or /dev/null for -1) as its input, keeping
 * its output (or with @read_stderr its error output) and discarding the
 * other; stops it (and its process group) after @timeout_ms or once it
 * wrote more than @max_out bytes. When it cannot start, out says why. */
BoundedResult run_bounded (const std::vector<std::string> &argv, int stdin_fd, int timeout_ms,
    size_t max_out, bool read_stderr = false);

/* ---- capped logs ---- */

class LogSink {
public:
  /* Bytes kept from the start and from the end of an over-long log. */
  static constexpr size_t HEAD = 16 * 1024 * 1024;
  static constexpr size_t TAIL = 4 * 1024 * 1024;

  LogSink () = default;
  ~LogSink ();
  LogSink (const LogSink &) = delete;
  LogSink &operator= (const LogSink &) = delete;

  /* Creates @path (which must not exist) and reads @pipe_fd into it from
   * the default main context. Takes @pipe_fd. */
  bool open (const std::string &path, int pipe_fd);
  /* Reads what is left without waiting, then writes the kept tail and
   * closes the file. */
  void close ();

private:
  static gboolean on_readable (gint fd, GIOCondition condition, gpointer data);
  /* At most @reads reads; false at the end of the pipe. */
  bool pump (int reads);
  void take (const char *data, size_t length);

  int pipe_fd_ = -1;
  int file_fd_ = -1;
  guint source_ = 0;
  size_t written_ = 0;       /* of the head */
  guint64 dropped_ = 0;
  std::string tail_;         /* ring of the last TAIL bytes beyond the head */
  size_t tail_start_ = 0;    /* oldest byte of the ring */
};

/* ---- leftovers ---- */

class Leftovers {
public:
  /* Makes this process a child subreaper and starts the sentinel; @mark is
   * the value of RANVIK_SUITE_RUN in the tests' environment. */
  void start (const std::string &mark);
  /* A test's process group, for the sentinel to end should the suite be
   * killed. */
  void add_group (pid_t pgid);
  void remove_group (pid_t pgid);
  /* Ends the orphans whose tests have all ended. @running maps the main
   * process of each running test to its RANVIK_UUID. */
  void sweep (const std::map<pid_t, std::string> &running);
  /* Ends every descendant but the sentinel, waits (a little) for them,
   * then lets the sentinel go. */
  void end_all ();

private:
  struct Orphan {
    unsigned long long start_time = 0;
    std::set<std::string> owners; /* tests it may belong to */
  };

  pid_t sentinel_ = 0;
  int sentinel_fd_ = -1;
  std::map<pid_t, Orphan> orphans_;
  void tell_sentinel (char op, pid_t pgid);
};

/* The sentinel's main when this program was started as one (see main). */
bool is_sentinel ();
int sentinel_main ();

} // namespace suite
