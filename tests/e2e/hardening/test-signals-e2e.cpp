/* Ending a run from outside: SIGINT, SIGTERM or SIGHUP stop the pipeline,
 * print the final report of what was found and exit with 128 + the signal,
 * whatever the run was doing; a closed standard output does not change the
 * verdict. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <sys/wait.h>
#include <csignal>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

struct Interrupted {
  int status = -1;
  bool exited = false;
  std::string out, err;
};

/* Reads @fd until it closes, without blocking the caller's loop. */
void
drain (int fd, std::string &into)
{
  char buf[4096];
  for (;;) {
    ssize_t n = read (fd, buf, sizeof buf);
    if (n > 0) {
      into.append (buf, n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return;
  }
}

/* Starts ranvik-1.0 with @args, waits until its standard output holds
 * @ready, sends @signum and collects what it printed and its exit. */
Interrupted
interrupt_when (const std::vector<std::string> &args, const std::string &ready, int signum,
    const std::map<std::string, std::string> &env = {})
{
  std::vector<std::string> full = { program () };
  full.insert (full.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (auto &a : full)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  gchar **envp = g_get_environ ();
  for (auto &[k, v] : env)
    envp = g_environ_setenv (envp, k.c_str (), v.c_str (), TRUE);

  Interrupted res;
  GPid pid;
  gint out_fd, err_fd;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes (nullptr, argv.data (), envp, G_SPAWN_DO_NOT_REAP_CHILD,
          nullptr, nullptr, &pid, nullptr, &out_fd, &err_fd, &error)) {
    ADD_FAILURE () << error->message;
    g_error_free (error);
    g_strfreev (envp);
    return res;
  }
  g_strfreev (envp);
  std::thread err_reader ([&] { drain (err_fd, res.err); });

  /* Read the output until the marker shows, then signal, then read on. */
  const gint64 deadline = g_get_monotonic_time () + 20 * G_TIME_SPAN_SECOND;
  bool signalled = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read (out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    res.out.append (buf, n);
    if (!signalled && res.out.find (ready) != std::string::npos) {
      kill (pid, signum);
      signalled = true;
    }
    if (g_get_monotonic_time () > deadline && !signalled) {
      kill (pid, SIGKILL);
      break;
    }
  }
  int wstatus = 0;
  waitpid (pid, &wstatus, 0);
  err_reader.join ();
  close (out_fd);
  close (err_fd);
  g_spawn_close_pid (pid);
  EXPECT_TRUE (signalled) << "never saw '" << ready << "'\n" << res.out << res.err;
  res.exited = WIFEXITED (wstatus);
  res.status = res.exited ? WEXITSTATUS (wstatus) : -WTERMSIG (wstatus);
  return res;
}

bool
process_alive (int pid)
{
  return kill (pid, 0) == 0 || errno != ESRCH;
}

/* Ten seconds of video: every run here is interrupted long before. */
const std::string VIDEO = "videotestsrc num-buffers=300 ! video/x-raw,framerate=30/1 "
                          "! fakesink sync=true";

struct SignalCase {
  const char *name;
  const char *scenario; /* nullptr: plain playback */
  const char *ready;
  int signum;
};

class Interrupt : public ::testing::TestWithParam<SignalCase> {};

TEST_P (Interrupt, EndsWithTheFinalReport)
{
  const SignalCase &c = GetParam ();
  const std::string dir = temp_dir ();
  std::vector<std::string> args;
  if (c.scenario) {
    std::string text = c.scenario;
    for (size_t at; (at = text.find ("@DIR@")) != std::string::npos;)
      text.replace (at, 5, dir);
    args = { "--set-scenario", write_file (dir, "s.scenario", text) };
  }
  args.push_back (VIDEO);

  const gint64 start = g_get_monotonic_time ();
  Interrupted r = interrupt_when (args, c.ready, c.signum);
  const double seconds = (g_get_monotonic_time () - start) / 1e6;
  const std::string what = std::string (c.name) + ": status " + std::to_string (r.status)
      + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;

  EXPECT_TRUE (r.exited) << what;
  EXPECT_EQ (r.status, 128 + c.signum) << what;
  EXPECT_LT (seconds, 8) << what;
  EXPECT_TRUE (contains (r.out, "Interrupted by signal " + std::to_string (c.signum))) << what;
  /* The final report ran: the runner's count, then the program's last line. */
  EXPECT_TRUE (contains (r.out, "Issues found: ")) << what;
  EXPECT_TRUE (contains (r.out, "The run was interrupted by signal")) << what;
  EXPECT_TRUE (contains (r.out, "=======> Test FAILED (Return value: "
      + std::to_string (128 + c.signum) + ")")) << what;

  /* A command the scenario was running does not outlive the run. */
  std::ifstream pid_file (dir + "/child.pid");
  int child = 0;
  if (pid_file >> child) {
    for (int i = 0; i < 50 && process_alive (child); i++)
      g_usleep (100000);
    EXPECT_FALSE (process_alive (child)) << "the command " << child << " still runs\n" << what;
  }
}

INSTANTIATE_TEST_SUITE_P (Runs, Interrupt, ::testing::Values (
    SignalCase { "during_playback", nullptr, "Pipeline started", SIGINT },
    SignalCase { "during_a_wait", "wait, duration=100.0\nstop\n", "Executing `wait`", SIGINT },
    SignalCase { "during_a_command",
        "run-command, argv={sh, -c, \"echo $$ > @DIR@/child.pid; exec sleep 100\"}\nstop\n",
        "Executing `run-command`", SIGINT },
    SignalCase { "terminated_during_playback", nullptr, "Pipeline started", SIGTERM },
    SignalCase { "hung_up_during_a_wait", "wait, duration=100.0\nstop\n", "Executing `wait`",
        SIGHUP }),
    [] (const ::testing::TestParamInfo<SignalCase> &info) { return std::string (info.param.name); });

TEST (Interrupt, AfterAMessageWaitTimedOutOnALivePipeline)
{
  /* No message comes on a live pipeline to look at the wait again: its
   * timeout is reported all the same (printed at once here), the wait goes
   * on, and an interrupt ends the run with that report. */
  const std::string dir = temp_dir ();
  const std::string path = write_file (dir, "s.scenario",
      "wait, message-type=eos, timeout=0.5\nstop\n");
  Interrupted r = interrupt_when ({ "--set-scenario", path, "videotestsrc is-live=true ! fakesink" },
      "timed out after", SIGINT, { { "RANVIK", "print_criticals" } });
  const std::string what = "status " + std::to_string (r.status) + "\n--- stdout ---\n" + r.out
      + "\n--- stderr ---\n" + r.err;
  EXPECT_TRUE (r.exited) << what;
  EXPECT_EQ (r.status, 128 + SIGINT) << what;
  EXPECT_TRUE (contains (r.out, "Action wait, message-type=(string)eos, timeout=(double)0.5; "
      "timed out after: ")) << what;
  EXPECT_TRUE (contains (r.out, "Interrupted by signal 2")) << what;
  EXPECT_TRUE (contains (r.out, "=======> Test FAILED (Return value: 130)")) << what;
}

TEST (ClosedOutput, KeepsTheVerdict)
{
  /* `ranvik-1.0 ... | head -c 1`: the reader goes away at once. */
  struct {
    const char *pipeline;
    int status;
  } runs[] = {
    { "videotestsrc num-buffers=3 ! fakesink", 0 },
    { "videotestsrc num-buffers=3 ! fakesink sync=true", 0 },
  };
  for (const auto &run : runs) {
    RunResult r = run_command ({ "bash", "-c",
        "\"$0\" \"$1\" | head -c 1 >/dev/null; echo \"status=${PIPESTATUS[0]}\" >&2",
        program (), run.pipeline });
    EXPECT_TRUE (contains (r.err, "status=" + std::to_string (run.status))) << r.err;
    /* A reader that went away wanted no more: nothing to say about it. */
    EXPECT_FALSE (contains (r.err, "Could not write to log sink")) << r.err;
  }
}

} // namespace
