/* Running the tests: one ranvik-1.0 process per test, at most -j at once,
 * each in a process group of its own so that stopping a test stops what it
 * started too. The runner is the report server of every test; a test that
 * runs too long or stops making progress is stopped (SIGTERM, then SIGKILL),
 * and so is every test when the runner is interrupted. */
#include "suite.h"
#include "report-message.h"
#include "report-server.h"
#include "process.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace suite {

namespace {

// Period of the tick that enforces timeouts, sends the delayed SIGKILL and finishes tests that
// have exited; maybe_finish also uses one tick after a test's exit as the limit for report data
// still counted as that test's.
constexpr guint TICK_MS = 200;
/* Time between SIGTERM and SIGKILL. */
constexpr gint64 KILL_GRACE_US = 3 * G_USEC_PER_SEC;
/* Time a finished test's report connections get to deliver their last
 * frames. */
constexpr gint64 DRAIN_GRACE_US = 2 * G_USEC_PER_SEC;

// Why the runner is stopping a test, with None while it is not; stop() sets it at most once, and
// decide_outcome turns Timeout, Stall and Interrupt into outcomes before it looks at any signal or
// exit status.
enum class StopReason { None, Timeout, Stall, Interrupt };

// One attempt in flight, owned by running_ under its uuid; the report server is given its address
// as the owner of each connection, so it must stay in place until finish() detaches it and erases
// the entry.
struct Running {
  Test *test = nullptr;
  Attempt attempt;
  std::string uuid;
  GSubprocess *process = nullptr;
  // Also the id of the test's process group, which child_setup creates; it stays 0 when no process
  // was spawned, so finish() signals no group.
  pid_t pid = 0;
  gint64 start_us = 0;
  // Moved forward on a new connection, a changed position and an action-done report; tick()
  // measures stalls from it.
  gint64 last_progress_us = 0;
  // Open report connections; once the process has exited, maybe_finish holds the attempt back
  // while this is above 0, for at most DRAIN_GRACE_US.
  int clients = 0;
  bool exited = false;
  gint64 exit_us = 0;
  StopReason stop = StopReason::None;
  // When tick() sends SIGKILL after stop()'s SIGTERM; killed marks that it went, so it goes once
  // only.
  gint64 kill_at_us = 0;
  bool killed = false;
  FILE *reports = nullptr;
  ReportsBudget reports_budget;
  size_t kept_bytes = 0;         /* held by attempt.messages */
  size_t bad_frames = 0;         /* messages ignored as malformed */
  LogSink out, err;
};

std::string
signal_name (int sig)
{
  // sigabbrev_np gives the name without its "SIG" prefix, or null for a number it does not know,
  // which then reads as "signal N".
  const char *abbrev = sigabbrev_np (sig);
  return abbrev ? std::string ("SIG") + abbrev : "signal " + std::to_string (sig);
}

/* The first line of stderr that says why ranvik-1.0 gave up ("Bail out!",
 * "Erroneous pipeline", ...), or its last non-empty line. */
std::string
stderr_reason (const std::string &path)
{
  // Only the last 8192 bytes are searched, so in a longer log an earlier "Bail out!" line is not
  // seen and the last non-empty line of the tail is returned.
  std::string tail = file_tail (path, 8192);
  g_auto (GStrv) lines = g_strsplit (tail.c_str (), "\n", -1);
  std::string last;
  for (gchar **l = lines; *l; l++) {
    // Each line is stripped in place, so an indented "Bail out!" still matches and a line of
    // blanks counts as empty.
    g_strstrip (*l);
    if (g_str_has_prefix (*l, "Bail out!"))
      return *l;
    if (**l)
      last = *l;
  }
  return last;
}

class Engine;

// Passed to g_subprocess_wait_async and freed in on_exit; it names the attempt by uuid, so an exit
// arriving after the attempt was finished and erased finds nothing and is ignored.
struct ExitData {
  Engine *engine;
  std::string uuid;
};

// Runs the suite on one GLib main loop: start_more fills up to options_.jobs slots from queue_,
// the report server feeds each attempt through the Listener callbacks, on_exit and tick lead to
// maybe_finish and finish, and finish stores the attempt, queues a retry or counts the test as
// done, refills the slots and quits the loop once nothing is left.
class Engine : public ReportServer::Listener {
public:
  Engine (std::vector<Test> &tests, const Options &options)
      : tests_ (tests), options_ (options), server_ (*this)
  {
    // On a terminal the progress line is redrawn in place and passing tests get no line of their
    // own.
    tty_ = isatty (STDOUT_FILENO);
  }

  bool run ();
  static void on_exit (GObject *source, GAsyncResult *result, gpointer data);

  void *on_client (const std::string &uuid) override;
  void on_frame (void *owner, JsonObject *object, const std::string &text) override;
  bool accept_large_frame (void *owner, size_t length) override;
  void on_bad_frame (void *owner, const std::string &problem) override;
  void on_rejected (const std::string &why) override;
  void on_client_closed (void *owner) override;

private:
  void start_more ();
  void start (Test *test);
  void skip_unmet (Test *test);
  void stop (Running &r, StopReason reason);
  void finish (Running &r);
  void maybe_finish (Running &r);
  void tick ();
  void interrupt ();
  void print_line (const std::string &line);
  void warn (const std::string &text);
  void draw_progress ();
  std::string progress_text () const;
  void decide_outcome (Running &r);
  void sweep ();

  static gboolean on_tick (gpointer data);
  static gboolean on_signal (gpointer data);

  std::vector<Test> &tests_;
  const Options &options_;
  ReportServer server_;
  GMainLoop *loop_ = nullptr;
  // Tests waiting for a slot; retries go to the back, and interrupt() empties it.
  std::deque<Test *> queue_;
  std::map<std::string, std::unique_ptr<Running>> running_;
  Leftovers leftovers_;
  // Random for each run, exported to every test under RUN_MARK_VARIABLE and given to
  // leftovers_.start.
  std::string mark_;
  unsigned ticks_ = 0;
  // Tests whose last attempt is in; a test that is retried is counted only after its final
  // attempt.
  size_t done_ = 0;
  gint64 start_us_ = 0;
  bool interrupted_ = false;
  bool tty_ = false;
  bool progress_shown_ = false;
  size_t rejected_ = 0; /* report-server clients closed before naming a test */
};

void *
Engine::on_client (const std::string &uuid)
{
  // The uuid a test names is the one start() put in RANVIK_UUID; a uuid matching no running
  // attempt gets a null owner.
  auto it = running_.find (uuid);
  if (it == running_.end ())
    return nullptr;
  Running &r = *it->second;
  r.clients++;
  // Connecting arms the stall check in tick() and counts as progress.
  r.attempt.connected = true;
  r.last_progress_us = g_get_monotonic_time ();
  return &r;
}

void
Engine::on_frame (void *owner, JsonObject *object, const std::string &text)
{
  auto &r = *static_cast<Running *> (owner);
  Message m = read_message (object, text);
  if (m.type == "position") {
    // A frame without a position member gives -1, which decide_outcome's check for a position >= 0
    // treats as no position.
    gint64 position = json_object_get_int_member_with_default (object, "position", -1);
    // Only a change counts as progress: a test that keeps sending the same position still stalls.
    if (position != r.attempt.last_position)
      r.last_progress_us = g_get_monotonic_time ();
    r.attempt.last_position = position;
    return;
  }
  // Position frames and frames with a started member are neither written to reports.json nor kept.
  if (json_object_has_member (object, "started"))
    return;

  write_report (r.reports, r.reports_budget, object, text);

  if (m.type == "report") {
    if (m.level == "critical") {
      auto &ids = r.attempt.critical_issues;
      // Up to MAX_CRITICAL_ISSUES distinct issue ids are kept in order of first sight, while
      // first_critical holds the whole first critical report whatever its id.
      if (ids.size () < MAX_CRITICAL_ISSUES
          && std::find (ids.begin (), ids.end (), m.issue_id) == ids.end ())
        ids.push_back (m.issue_id);
      if (!r.attempt.first_critical)
        r.attempt.first_critical = m;
    }
  } else if (m.type == "skip-test") {
    r.attempt.skip_reason = m.details;
  } else if (m.type == "action-done") {
    /* A scenario that completes actions is making progress even when the
     * position stands still (seeks and state changes while paused). */
    r.last_progress_us = g_get_monotonic_time ();
  }
  keep_message (r.attempt.messages, r.kept_bytes, r.attempt.dropped_messages, std::move (m));
}

bool
Engine::accept_large_frame (void *owner, size_t length)
{
  auto &budget = static_cast<Running *> (owner)->reports_budget;
  // The sum covers every large frame offered for this test, refused ones included, so once it
  // passes the cap every later large frame is refused; were the cap 10 MB, frames of 6 MB and then
  // 5 MB would see the second refused at a sum of 11 MB.
  budget.long_messages += length;
  if (budget.long_messages <= MAX_LONG_MESSAGE_BYTES)
    return true;
  count_unwritten (budget, length);
  return false;
}

void
Engine::on_bad_frame (void *owner, const std::string &problem)
{
  auto &r = *static_cast<Running *> (owner);
  // Only the first malformed frame is warned about; finish() reports how many more there were.
  if (r.bad_frames++ == 0)
    warn ("test " + r.test->name + ": ignoring a report-server message: " + problem);
}

void
Engine::on_rejected (const std::string &why)
{
  // Only the first rejection warns; run() gives the total at the end when there were more.
  if (rejected_++ == 0)
    warn ("closed a report-server connection: " + why
        + " (later ones are counted at the end)");
}

void
Engine::on_client_closed (void *owner)
{
  auto &r = *static_cast<Running *> (owner);
  r.clients--;
  // Closing the last connection of a test that has already exited finishes it here instead of at
  // the next tick.
  maybe_finish (r);
}

/* Sends @sig to the test's process group, or to the test alone should it
 * have no group of its own. */
void
signal_test (const Running &r, int sig)
{
  // A negative pid signals the whole group; if that fails, the signal goes to the test's own
  // process through GLib unless its exit has already been seen.
  if (kill (-r.pid, sig) != 0 && r.process && !r.exited)
    g_subprocess_send_signal (r.process, sig);
}

// Runs in the child between fork and exec; data carries the runner's pid.
void
child_setup (gpointer data)
{
  /* Own process group: the runner stops a test and everything it started
   * with one kill, and a Ctrl-C on the terminal reaches only the runner,
   * which then stops its tests in order. */
  setpgid (0, 0);
#ifdef __linux__
  /* Do not outlive a runner that is killed outright. */
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl call; a runner that died
  // before it shows as a different parent, and the child then exits with 127 instead of running
  // on.
  if (getppid () != static_cast<pid_t> (GPOINTER_TO_INT (data)))
    _exit (127);
#endif
}

/* A test whose medium lacks what its scenario needs ends skipped without
 * a process; its log folder says why. */
void
Engine::skip_unmet (Test *test)
{
  auto owned = std::make_unique<Running> ();
  Running &r = *owned;
  r.test = test;
  // The prefix keeps this key apart from the random uuids of spawned tests; with no process,
  // finish() signals nothing and records a duration of 0 without calling decide_outcome.
  r.uuid = "unmet:" + test->name;
  r.exited = true;
  r.attempt.dir = options_.logs_dir + G_DIR_SEPARATOR_S + test->name;
  remove_tree (r.attempt.dir);
  g_mkdir_with_parents (r.attempt.dir.c_str (), 0755);
  std::string ignored;
  write_file (r.attempt.dir + G_DIR_SEPARATOR_S "stdout.log",
      "Not run: " + test->unmet + "\n", ignored);
  r.attempt.outcome = Outcome::Skipped;
  r.attempt.skip_reason = test->unmet;
  r.attempt.message = "skipped: " + test->unmet;
  // Entered into running_ only so that finish() can erase it like every other attempt.
  running_.emplace (r.uuid, std::move (owned));
  finish (r);
}

void
Engine::start (Test *test)
{
  if (!test->unmet.empty ()) {
    skip_unmet (test);
    return;
  }
  auto owned = std::make_unique<Running> ();
  Running &r = *owned;
  r.test = test;
  /* Unguessable, so that another local process cannot pass its frames off
   * as a test's. */
  g_autofree gchar *random = g_uuid_string_random ();
  r.uuid = std::string ("ranvik-suite-") + random;

  /* The name is the test file's: its folder is escaped into one entry of
   * the logs folder, and what is removed is checked to be in there. */
  size_t n = test->attempts.size ();
  std::string test_dir = options_.logs_dir + G_DIR_SEPARATOR_S + log_component (test->name);
  // The first attempt clears the test's whole folder; after n attempts the next writes to retry-n,
  // so the second attempt uses retry-1, and only that subfolder is cleared, which keeps earlier
  // attempts' logs.
  r.attempt.dir = test_dir;
  if (n == 0) {
    remove_inside (options_.logs_dir, test_dir);
  } else {
    r.attempt.dir += G_DIR_SEPARATOR_S "retry-" + std::to_string (n);
    remove_inside (test_dir, r.attempt.dir);
  }
  std::string dot_dir = r.attempt.dir + G_DIR_SEPARATOR_S "dot";
  g_mkdir_with_parents (dot_dir.c_str (), 0755);
  // May be null when the file cannot be created; finish() checks before closing it.
  r.reports = g_fopen ((r.attempt.dir + G_DIR_SEPARATOR_S "reports.json").c_str (), "w");

  /* The outputs go through the runner, which caps them. */
  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_stdin_file_path (launcher, "/dev/null");
  int out_pipe[2] = { -1, -1 }, err_pipe[2] = { -1, -1 };
  // The write ends go to the child as its stdout and stderr, and the read ends to r.out and r.err,
  // which write stdout.log and stderr.log.
  if (g_unix_open_pipe (out_pipe, FD_CLOEXEC, nullptr)
      && g_unix_open_pipe (err_pipe, FD_CLOEXEC, nullptr)) {
    r.out.open (r.attempt.dir + G_DIR_SEPARATOR_S "stdout.log", out_pipe[0]);
    r.err.open (r.attempt.dir + G_DIR_SEPARATOR_S "stderr.log", err_pipe[0]);
    g_subprocess_launcher_take_stdout_fd (launcher, out_pipe[1]);
    g_subprocess_launcher_take_stderr_fd (launcher, err_pipe[1]);
  } else {
    for (int fd : { out_pipe[0], out_pipe[1] })
      if (fd >= 0)
        close (fd);
    // When a pipe could not be made, the test runs with both outputs discarded.
    g_subprocess_launcher_set_stdout_file_path (launcher, "/dev/null");
    g_subprocess_launcher_set_stderr_file_path (launcher, "/dev/null");
  }
  g_subprocess_launcher_setenv (launcher, "RANVIK_SERVER",
      ("tcp://127.0.0.1:" + std::to_string (server_.port ())).c_str (), TRUE);
  g_subprocess_launcher_setenv (launcher, "RANVIK_UUID", r.uuid.c_str (), TRUE);
  g_subprocess_launcher_setenv (launcher, "GST_DEBUG_DUMP_DOT_DIR", dot_dir.c_str (), TRUE);
  /* Each test's own logs folder: what a test writes under $(logsdir), its
   * flow recordings among them, is never shared with another test. */
  g_subprocess_launcher_setenv (launcher, "RANVIK_LOGSDIR", r.attempt.dir.c_str (), TRUE);
  g_subprocess_launcher_setenv (launcher, RUN_MARK_VARIABLE, mark_.c_str (), TRUE);
  g_subprocess_launcher_set_child_setup (launcher, child_setup,
      GINT_TO_POINTER (getpid ()), nullptr);

  std::vector<const gchar *> argv = { options_.program.c_str () };
  for (const auto &a : test->args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);

  // The stall clock starts here too, but tick() applies it only once the test has connected.
  r.start_us = r.last_progress_us = g_get_monotonic_time ();
  g_autoptr (GError) error = nullptr;
  r.process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  // The key is copied because ExitData needs it after the unique_ptr has moved into running_.
  std::string uuid = r.uuid;
  running_.emplace (uuid, std::move (owned));
  // A spawn failure ends the attempt at once as Failed with status -1; finish() calls start_more
  // again, so the next queued test starts straight away.
  if (!r.process) {
    r.exited = true;
    r.attempt.outcome = Outcome::Failed;
    r.attempt.exit_status = -1;
    r.attempt.message = std::string ("could not start ") + options_.program + ": "
        + error->message;
    finish (r);
    return;
  }
  r.pid = static_cast<pid_t> (g_ascii_strtoll (g_subprocess_get_identifier (r.process),
      nullptr, 10));
  leftovers_.add_group (r.pid);
  g_subprocess_wait_async (r.process, nullptr, on_exit, new ExitData { this, uuid });
}

void
Engine::on_exit (GObject *source, GAsyncResult *result, gpointer data)
{
  // Owning the data frees it on every return path.
  std::unique_ptr<ExitData> d (static_cast<ExitData *> (data));
  g_subprocess_wait_finish (G_SUBPROCESS (source), result, nullptr);
  auto it = d->engine->running_.find (d->uuid);
  if (it == d->engine->running_.end ())
    return;
  Running &r = *it->second;
  r.exited = true;
  r.exit_us = g_get_monotonic_time ();
  if (g_subprocess_get_if_signaled (r.process)) {
    r.attempt.signal = g_subprocess_get_term_sig (r.process);
  } else if (g_subprocess_get_if_exited (r.process)) {
    // A status above 127 is read as a negative 8-bit return value: 238 becomes -18 and 255 becomes
    // -1.
    int status = g_subprocess_get_exit_status (r.process);
    /* As the program returned it: -18, -1... */
    r.attempt.exit_status = status > 127 ? status - 256 : status;
  }
  /* Whatever the test started and left behind goes with it. */
  kill (-r.pid, SIGKILL);
  d->engine->maybe_finish (r);
}

void
Engine::stop (Running &r, StopReason reason)
{
  // A no-op for a test that has exited or is already being stopped, so an interruption does not
  // restart the grace of a test that timed out.
  if (r.exited || r.stop != StopReason::None)
    return;
  r.stop = reason;
  r.kill_at_us = g_get_monotonic_time () + KILL_GRACE_US;
  signal_test (r, SIGTERM);
}

void
Engine::decide_outcome (Running &r)
{
  Attempt &a = r.attempt;
  // Measured when the attempt is finished, so it includes the wait for the last reports after
  // exit, up to DRAIN_GRACE_US.
  a.duration = (g_get_monotonic_time () - r.start_us) / double (G_USEC_PER_SEC);
  std::string stderr_path = a.dir + G_DIR_SEPARATOR_S "stderr.log";

  std::string last_reports;
  {
    int shown = 0;
    // Walks back from the newest message and prepends each description, so reports A, B, C and D
    // read "B; C; D", oldest first.
    for (auto it = a.messages.rbegin (); it != a.messages.rend () && shown < 3; ++it) {
      if (it->type != "report")
        continue;
      last_reports = describe_report (*it) + (shown ? "; " : "") + last_reports;
      shown++;
    }
  }
  auto with_last = [&] (std::string text) {
    if (!last_reports.empty ())
      text += "; last reports: " + last_reports;
    if (a.last_position >= 0) {
      char pos[64];
      // Positions are nanoseconds: 12345678901 prints as 12.346 s.
      g_snprintf (pos, sizeof pos, " (last position %.3f s)", a.last_position / 1e9);
      text += pos;
    }
    return text;
  };

  // A stop by the runner outranks any crash or exit status, and an interruption carries no detail.
  switch (r.stop) {
    case StopReason::Timeout:
      a.outcome = Outcome::TimedOut;
      a.message = with_last ("timed out after " + format_duration (options_.timeout));
      return;
    case StopReason::Stall:
      a.outcome = Outcome::Stalled;
      a.message = with_last ("stalled: no progress for " + format_duration (options_.stall_timeout));
      return;
    case StopReason::Interrupt:
      a.outcome = Outcome::Interrupted;
      a.message = "interrupted";
      return;
    case StopReason::None:
      break;
  }
  /* A skip stands only for a test that ended cleanly: with status 0, or 1
   * as when a missing plug-in stops the pipeline description, and without
   * a critical report. Any other end wins, and the message says both. */
  std::string skip_note;
  if (!a.skip_reason.empty ())
    skip_note = " (it also asked to be skipped: " + a.skip_reason + ")";
  // A crash outranks a skip and an exit status; its reason is the first critical report if any,
  // else the line from stderr.
  if (a.signal) {
    a.outcome = Outcome::Crashed;
    a.message = "crashed with " + signal_name (a.signal);
    if (a.first_critical)
      a.message += "; first critical report: " + describe_report (*a.first_critical);
    else if (auto why = stderr_reason (stderr_path); !why.empty ())
      a.message += ": " + why;
    a.message += skip_note;
    return;
  }
  // A skip asked for with status 0 or 1 and no critical report ends Skipped.
  if (!a.skip_reason.empty () && (a.exit_status == 0 || a.exit_status == 1)
      && a.critical_issues.empty ()) {
    a.outcome = Outcome::Skipped;
    a.message = "skipped: " + a.skip_reason;
    return;
  }
  // A skip asked for with status 0 but with critical reports fails and lists them; with status 1
  // and critical reports the generic failure below applies.
  if (!a.skip_reason.empty () && a.exit_status == 0 && !a.critical_issues.empty ()) {
    a.outcome = Outcome::Failed;
    a.message = "critical issues: ";
    for (size_t i = 0; i < a.critical_issues.size (); i++)
      a.message += (i ? ", " : "") + a.critical_issues[i];
    a.message += "; first critical report: " + describe_report (*a.first_critical) + skip_note;
    return;
  }
  if (a.exit_status == 0) {
    a.outcome = Outcome::Passed;
    return;
  }
  a.outcome = Outcome::Failed;
  a.message = "exit status " + std::to_string (a.exit_status);
  switch (a.exit_status) {
    case 1: a.message += " (bad command line, pipeline or media-info file)"; break;
    case -1: a.message += " (the pipeline refused to start)"; break;
    case -18: a.message += " (stopped by a fatal issue or bad input)"; break;
    default: break;
  }
  if (!a.critical_issues.empty ()) {
    a.message += " with ";
    for (size_t i = 0; i < a.critical_issues.size (); i++)
      a.message += (i ? ", " : "") + a.critical_issues[i];
    a.message += "; first critical report: " + describe_report (*a.first_critical);
  } else if (auto why = stderr_reason (stderr_path); !why.empty ()) {
    a.message += ": " + why;
  }
  a.message += skip_note;
}

void
Engine::maybe_finish (Running &r)
{
  // Connections and a running process are waited for only after the exit; tick() calls this again
  // until the grace has run out.
  if (!r.exited)
    return;
  /* What the test sent before it ended has been accepted by the next tick;
   * later connections are not its own. */
  bool draining = r.clients > 0
      || server_.has_unidentified_data (r.exit_us + TICK_MS * 1000);
  // Finishes at once when nothing is pending; otherwise waits, but from DRAIN_GRACE_US after the
  // exit it finishes regardless: a connection still open 1 s after exit is waited for, and at 2 s
  // it is not.
  if (draining && g_get_monotonic_time () - r.exit_us < DRAIN_GRACE_US)
    return;
  finish (r);
}

void
Engine::sweep ()
{
  // The groups of attempts still in flight, by pid, for leftovers_ to tell them from what is left
  // behind.
  std::map<pid_t, std::string> running;
  for (const auto &[uuid, r] : running_)
    if (r->pid > 0)
      running[r->pid] = uuid;
  leftovers_.sweep (running);
}

void
Engine::finish (Running &r)
{
  server_.detach (&r);
  end_reports (r.reports, r.reports_budget);
  if (r.bad_frames > 1)
    warn ("test " + r.test->name + ": " + std::to_string (r.bad_frames - 1)
        + " more malformed report-server message(s) ignored");
  if (r.reports)
    fclose (r.reports);
  r.reports = nullptr;
  /* Nothing the test started outlives it: its group, then whatever left
   * the group and was handed to the runner as an orphan. */
  if (r.pid > 0) {
    kill (-r.pid, SIGKILL);
    leftovers_.remove_group (r.pid);
  }
  // Hiding this attempt's pid during the sweep leaves its group out of the running ones given to
  // leftovers_.
  pid_t pid = r.pid;
  r.pid = 0;
  sweep ();
  r.pid = pid;
  r.out.close ();
  r.err.close ();
  // process is null both for an unmet test and for a spawn failure, whose outcome and message are
  // already set.
  if (r.process)
    decide_outcome (r);
  else
    r.attempt.duration = 0;

  Test &test = *r.test;
  // r.attempt is moved out here and is empty afterwards.
  test.attempts.push_back (std::move (r.attempt));
  std::string uuid = r.uuid;
  g_clear_object (&r.process);
  running_.erase (uuid); /* r is gone from here on */

  judge (test);
  const Attempt &a = *test.last ();
  // A test queued for a retry is not counted in done_; once interrupted, no retry is queued.
  if (needs_retry (test, options_.retries) && !interrupted_) {
    print_line ("RETRY " + terminal_text (test.name) + " (" + outcome_name (a.outcome) + "): "
        + terminal_text (a.message));
    queue_.push_back (&test);
  } else {
    done_++;
    std::string label = result_label (test);
    for (auto &c : label)
      c = g_ascii_toupper (c);
    std::string line = "[" + std::to_string (done_) + "/" + std::to_string (tests_.size ())
        + "] " + label + " " + terminal_text (test.name) + " (" + format_duration (a.duration)
        + ")";
    if (!test.verdict_message.empty ())
      line += ": " + terminal_text (test.verdict_message);
    // On a terminal a passing test shows only in the progress counts.
    if (!tty_ || test.verdict != Verdict::Passed)
      print_line (line);
  }
  start_more ();
  draw_progress ();
  // Once interrupted, the loop ends when the last running test is finished, whatever the queue
  // held.
  if (running_.empty () && (queue_.empty () || interrupted_))
    g_main_loop_quit (loop_);
}

void
Engine::start_more ()
{
  // start() may finish an attempt at once and so call back into start_more; the size check keeps
  // running_ within options_.jobs either way.
  while (!interrupted_ && !queue_.empty ()
      && running_.size () < static_cast<size_t> (options_.jobs)) {
    Test *t = queue_.front ();
    queue_.pop_front ();
    start (t);
  }
}

void
Engine::tick ()
{
  gint64 now = g_get_monotonic_time ();
  // finish() erases entries and start_more() adds them while this loop runs, so it walks pointers
  // copied beforehand; each finish erases only its own Running, so the other pointers stay valid,
  // and tests started now are first checked at the next tick.
  std::vector<Running *> all;
  for (auto &[uuid, r] : running_)
    all.push_back (r.get ());
  for (Running *r : all) {
    if (r->exited) {
      maybe_finish (*r);
      continue;
    }
    if (r->stop != StopReason::None) {
      if (!r->killed && now >= r->kill_at_us) {
        r->killed = true;
        signal_test (*r, SIGKILL);
      }
      continue;
    }
    // The overall timeout is checked first; with stall_timeout 30, a connected test whose last
    // progress was 31 s ago is stopped as stalled.
    if (options_.timeout > 0 && now - r->start_us > options_.timeout * G_USEC_PER_SEC)
      stop (*r, StopReason::Timeout);
    else if (options_.stall_timeout > 0 && r->attempt.connected
        && now - r->last_progress_us > options_.stall_timeout * G_USEC_PER_SEC)
      stop (*r, StopReason::Stall);
  }
  // Every fifth tick, once a second at 200 ms.
  if (++ticks_ % 5 == 0)
    sweep ();
  draw_progress ();
}

void
Engine::interrupt ()
{
  // A second interruption sends SIGKILL to every running test at once, without waiting for the
  // grace.
  if (interrupted_) {
    /* A second interruption: no more patience. */
    for (auto &[uuid, r] : running_)
      if (!r->exited && !r->killed) {
        r->killed = true;
        signal_test (*r, SIGKILL);
      }
    return;
  }
  interrupted_ = true;
  print_line ("Interrupted: stopping " + std::to_string (running_.size ())
      + " running test(s); the results so far are kept");
  queue_.clear ();
  for (auto &[uuid, r] : running_)
    stop (*r, StopReason::Interrupt);
  // With nothing running no finish() will quit the loop, so it is quit here.
  if (running_.empty ())
    g_main_loop_quit (loop_);
}

std::string
Engine::progress_text () const
{
  size_t failed = 0, timed_out = 0, stalled = 0, crashed = 0;
  for (const auto &t : tests_) {
    // Only failed tests are counted, sorted by the outcome of their last attempt.
    if (t.verdict != Verdict::Failed || !t.last ())
      continue;
    switch (t.last ()->outcome) {
      case Outcome::TimedOut: timed_out++; break;
      case Outcome::Stalled: stalled++; break;
      case Outcome::Crashed: crashed++; break;
      default: failed++; break;
    }
  }
  std::string s = "[" + std::to_string (done_) + "/" + std::to_string (tests_.size ()) + "] "
      + std::to_string (failed) + " failed";
  if (timed_out)
    s += ", " + std::to_string (timed_out) + " timed out";
  if (stalled)
    s += ", " + std::to_string (stalled) + " stalled";
  if (crashed)
    s += ", " + std::to_string (crashed) + " crashed";
  if (done_ > 0 && done_ < tests_.size ()) {
    double elapsed = (g_get_monotonic_time () - start_us_) / double (G_USEC_PER_SEC);
    // The average time per finished test times those left: 40 s for 10 of 50 tests gives 160 s,
    // shown rounded as "3 min".
    double eta = elapsed / done_ * (tests_.size () - done_);
    s += ", eta " + (eta < 60 ? std::to_string (int (eta + 0.5)) + " s"
                              : std::to_string (int (eta / 60 + 0.5)) + " min");
  }
  return s;
}

void
Engine::draw_progress ()
{
  if (!tty_)
    return;
  std::string text = progress_text ();
  // Carriage return and erase-line without a newline, so the next draw overwrites this one.
  fprintf (stdout, "\r\033[K%s", text.c_str ());
  fflush (stdout);
  progress_shown_ = true;
}

void
Engine::print_line (const std::string &line)
{
  // Clears the progress line first so the printed line does not follow it.
  if (tty_ && progress_shown_)
    fputs ("\r\033[K", stdout);
  fprintf (stdout, "%s\n", line.c_str ());
  fflush (stdout);
  progress_shown_ = false;
}

void
Engine::warn (const std::string &text)
{
  if (tty_ && progress_shown_) {
    fputs ("\r\033[K", stdout);
    fflush (stdout);
    progress_shown_ = false;
  }
  fprintf (stderr, "ranvik-suite-1.0: warning: %s\n", text.c_str ());
}

gboolean
Engine::on_tick (gpointer data)
{
  static_cast<Engine *> (data)->tick ();
  // Continuing keeps the source installed for later ticks and signals.
  return G_SOURCE_CONTINUE;
}

gboolean
Engine::on_signal (gpointer data)
{
  static_cast<Engine *> (data)->interrupt ();
  return G_SOURCE_CONTINUE;
}

bool
Engine::run ()
{
  std::string error;
  // Without the report server no test is started.
  if (!server_.start (error)) {
    fprintf (stderr, "ranvik-suite-1.0: %s\n", error.c_str ());
    return false;
  }
  for (auto &t : tests_)
    queue_.push_back (&t);
  g_autofree gchar *mark = g_uuid_string_random ();
  mark_ = mark;
  leftovers_.start (mark_);

  loop_ = g_main_loop_new (nullptr, FALSE);
  // The signals arrive as main-loop callbacks, so interrupt() runs in the loop and not in a signal
  // handler.
  guint sources[] = {
    g_unix_signal_add (SIGINT, on_signal, this),
    g_unix_signal_add (SIGTERM, on_signal, this),
    g_unix_signal_add (SIGHUP, on_signal, this),
    g_timeout_add (TICK_MS, on_tick, this),
  };
  start_us_ = g_get_monotonic_time ();
  start_more ();
  // When there are no tests, or every one ended during start_more, no callback could quit the
  // loop, so it is not entered.
  if (!running_.empty ())
    g_main_loop_run (loop_);
  for (guint id : sources)
    g_source_remove (id);
  g_main_loop_unref (loop_);
  leftovers_.end_all ();
  if (tty_ && progress_shown_) {
    fputs ("\r\033[K", stdout);
    fflush (stdout);
  }
  if (rejected_ > 1)
    warn ("closed " + std::to_string (rejected_)
        + " report-server connections that did not name a running test as required");
  // Tests never started, as after an interruption, are still judged so that each has a verdict.
  for (auto &t : tests_)
    if (t.attempts.empty ())
      judge (t);
  // An interrupted run reports failure whatever the results.
  return !interrupted_;
}

} // namespace

bool
run_tests (std::vector<Test> &tests, const Options &options)
{
  // The Engine lives only for this call: its server and loop are gone when the results are back in
  // tests.
  Engine engine (tests, options);
  return engine.run ();
}

} // namespace suite
