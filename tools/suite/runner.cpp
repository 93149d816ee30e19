/* Running the tests: one ranvik-1.0 process per test, at most -j at once,
 * each in a process group of its own so that stopping a test stops what it
 * started too. The runner is the report server of every test; a test that
 * runs too long or stops making progress is stopped (SIGTERM, then SIGKILL),
 * and so is every test when the runner is interrupted. */
#include "suite.h"
#include "report-server.h"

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

constexpr guint TICK_MS = 200;
/* Time between SIGTERM and SIGKILL. */
constexpr gint64 KILL_GRACE_US = 3 * G_USEC_PER_SEC;
/* Time a finished test's report connections get to deliver their last
 * frames. */
constexpr gint64 DRAIN_GRACE_US = 2 * G_USEC_PER_SEC;
/* Messages kept in memory per attempt (all go to reports.json). */
constexpr size_t MAX_MESSAGES = 2000;

enum class StopReason { None, Timeout, Stall, Interrupt };

struct Running {
  Test *test = nullptr;
  Attempt attempt;
  std::string uuid;
  GSubprocess *process = nullptr;
  pid_t pid = 0;
  gint64 start_us = 0;
  gint64 last_progress_us = 0;
  int clients = 0;
  bool exited = false;
  gint64 exit_us = 0;
  StopReason stop = StopReason::None;
  gint64 kill_at_us = 0;
  bool killed = false;
  FILE *reports = nullptr;
};

std::string
signal_name (int sig)
{
  const char *abbrev = sigabbrev_np (sig);
  return abbrev ? std::string ("SIG") + abbrev : "signal " + std::to_string (sig);
}

/* The first line of stderr that says why ranvik-1.0 gave up ("Bail out!",
 * "Erroneous pipeline", ...), or its last non-empty line. */
std::string
stderr_reason (const std::string &path)
{
  std::string tail = file_tail (path, 8192);
  g_auto (GStrv) lines = g_strsplit (tail.c_str (), "\n", -1);
  std::string last;
  for (gchar **l = lines; *l; l++) {
    g_strstrip (*l);
    if (g_str_has_prefix (*l, "Bail out!"))
      return *l;
    if (**l)
      last = *l;
  }
  return last;
}

class Engine;

struct ExitData {
  Engine *engine;
  std::string uuid;
};

class Engine : public ReportServer::Listener {
public:
  Engine (std::vector<Test> &tests, const Options &options)
      : tests_ (tests), options_ (options), server_ (*this)
  {
    tty_ = isatty (STDOUT_FILENO);
  }

  bool run ();
  static void on_exit (GObject *source, GAsyncResult *result, gpointer data);

  void *on_client (const std::string &uuid) override;
  void on_frame (void *owner, JsonObject *object, const std::string &text) override;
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
  void draw_progress ();
  std::string progress_text () const;
  void decide_outcome (Running &r);

  static gboolean on_tick (gpointer data);
  static gboolean on_signal (gpointer data);

  std::vector<Test> &tests_;
  const Options &options_;
  ReportServer server_;
  GMainLoop *loop_ = nullptr;
  std::deque<Test *> queue_;
  std::map<std::string, std::unique_ptr<Running>> running_;
  size_t done_ = 0;
  gint64 start_us_ = 0;
  bool interrupted_ = false;
  bool tty_ = false;
  bool progress_shown_ = false;
};

void *
Engine::on_client (const std::string &uuid)
{
  auto it = running_.find (uuid);
  if (it == running_.end ())
    return nullptr;
  Running &r = *it->second;
  r.clients++;
  r.attempt.connected = true;
  r.last_progress_us = g_get_monotonic_time ();
  return &r;
}

void
Engine::on_frame (void *owner, JsonObject *object, const std::string &text)
{
  auto &r = *static_cast<Running *> (owner);
  const gchar *type = json_object_get_string_member_with_default (object, "type", "");
  if (strcmp (type, "position") == 0) {
    gint64 position = json_object_get_int_member_with_default (object, "position", -1);
    if (position != r.attempt.last_position)
      r.last_progress_us = g_get_monotonic_time ();
    r.attempt.last_position = position;
    return;
  }
  if (json_object_has_member (object, "started"))
    return;

  if (r.reports) {
    fwrite (text.data (), 1, text.size (), r.reports);
    fputc ('\n', r.reports);
  }

  Message m;
  m.type = type;
  m.json = text;
  auto str = [object] (const char *member) {
    const gchar *s = json_object_get_string_member_with_default (object, member, "");
    return std::string (s ? s : "");
  };
  if (m.type == "report") {
    m.issue_id = str ("issue-id");
    m.level = str ("level");
    m.summary = str ("summary");
    m.detected_on = str ("detected-on");
    m.details = str ("details");
    if (m.level == "critical") {
      auto &ids = r.attempt.critical_issues;
      if (std::find (ids.begin (), ids.end (), m.issue_id) == ids.end ())
        ids.push_back (m.issue_id);
      if (!r.attempt.first_critical)
        r.attempt.first_critical = m;
    }
  } else if (m.type == "skip-test") {
    r.attempt.skip_reason = str ("details");
  } else if (m.type == "action-done") {
    /* A scenario that completes actions is making progress even when the
     * position stands still (seeks and state changes while paused). */
    r.last_progress_us = g_get_monotonic_time ();
  }
  auto &kept = r.attempt.messages;
  if (kept.size () >= MAX_MESSAGES) {
    kept.erase (kept.begin (), kept.begin () + MAX_MESSAGES / 4);
    r.attempt.dropped_messages += MAX_MESSAGES / 4;
  }
  kept.push_back (std::move (m));
}

void
Engine::on_client_closed (void *owner)
{
  auto &r = *static_cast<Running *> (owner);
  r.clients--;
  maybe_finish (r);
}

/* Sends @sig to the test's process group, or to the test alone should it
 * have no group of its own. */
void
signal_test (const Running &r, int sig)
{
  if (kill (-r.pid, sig) != 0 && r.process && !r.exited)
    g_subprocess_send_signal (r.process, sig);
}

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

  size_t n = test->attempts.size ();
  r.attempt.dir = options_.logs_dir + G_DIR_SEPARATOR_S + test->name;
  if (n == 0)
    remove_tree (r.attempt.dir);
  else
    r.attempt.dir += G_DIR_SEPARATOR_S "retry-" + std::to_string (n);
  std::string dot_dir = r.attempt.dir + G_DIR_SEPARATOR_S "dot";
  g_mkdir_with_parents (dot_dir.c_str (), 0755);
  r.reports = g_fopen ((r.attempt.dir + G_DIR_SEPARATOR_S "reports.json").c_str (), "w");

  g_autoptr (GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_stdin_file_path (launcher, "/dev/null");
  g_subprocess_launcher_set_stdout_file_path (launcher,
      (r.attempt.dir + G_DIR_SEPARATOR_S "stdout.log").c_str ());
  g_subprocess_launcher_set_stderr_file_path (launcher,
      (r.attempt.dir + G_DIR_SEPARATOR_S "stderr.log").c_str ());
  g_subprocess_launcher_setenv (launcher, "RANVIK_SERVER",
      ("tcp://127.0.0.1:" + std::to_string (server_.port ())).c_str (), TRUE);
  g_subprocess_launcher_setenv (launcher, "RANVIK_UUID", r.uuid.c_str (), TRUE);
  g_subprocess_launcher_setenv (launcher, "GST_DEBUG_DUMP_DOT_DIR", dot_dir.c_str (), TRUE);
  g_subprocess_launcher_set_child_setup (launcher, child_setup,
      GINT_TO_POINTER (getpid ()), nullptr);

  std::vector<const gchar *> argv = { options_.program.c_str () };
  for (const auto &a : test->args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);

  r.start_us = r.last_progress_us = g_get_monotonic_time ();
  g_autoptr (GError) error = nullptr;
  r.process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
  std::string uuid = r.uuid;
  running_.emplace (uuid, std::move (owned));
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
  g_subprocess_wait_async (r.process, nullptr, on_exit, new ExitData { this, uuid });
}

void
Engine::on_exit (GObject *source, GAsyncResult *result, gpointer data)
{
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
  a.duration = (g_get_monotonic_time () - r.start_us) / double (G_USEC_PER_SEC);
  std::string stderr_path = a.dir + G_DIR_SEPARATOR_S "stderr.log";

  std::string last_reports;
  {
    int shown = 0;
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
      g_snprintf (pos, sizeof pos, " (last position %.3f s)", a.last_position / 1e9);
      text += pos;
    }
    return text;
  };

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
  if (a.signal) {
    a.outcome = Outcome::Crashed;
    a.message = "crashed with " + signal_name (a.signal);
    if (a.first_critical)
      a.message += "; first critical report: " + describe_report (*a.first_critical);
    else if (auto why = stderr_reason (stderr_path); !why.empty ())
      a.message += ": " + why;
    return;
  }
  if (!a.skip_reason.empty ()) {
    a.outcome = Outcome::Skipped;
    a.message = "skipped: " + a.skip_reason;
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
}

void
Engine::maybe_finish (Running &r)
{
  if (!r.exited)
    return;
  bool draining = r.clients > 0 || server_.has_unidentified ();
  if (draining && g_get_monotonic_time () - r.exit_us < DRAIN_GRACE_US)
    return;
  finish (r);
}

void
Engine::finish (Running &r)
{
  server_.detach (&r);
  if (r.reports)
    fclose (r.reports);
  r.reports = nullptr;
  if (r.process)
    decide_outcome (r);
  else
    r.attempt.duration = 0;

  Test &test = *r.test;
  test.attempts.push_back (std::move (r.attempt));
  std::string uuid = r.uuid;
  g_clear_object (&r.process);
  running_.erase (uuid); /* r is gone from here on */

  judge (test);
  const Attempt &a = *test.last ();
  if (needs_retry (test, options_.retries) && !interrupted_) {
    print_line ("RETRY " + test.name + " (" + outcome_name (a.outcome) + "): " + a.message);
    queue_.push_back (&test);
  } else {
    done_++;
    std::string label = result_label (test);
    for (auto &c : label)
      c = g_ascii_toupper (c);
    std::string line = "[" + std::to_string (done_) + "/" + std::to_string (tests_.size ())
        + "] " + label + " " + test.name + " (" + format_duration (a.duration) + ")";
    if (!test.verdict_message.empty ())
      line += ": " + test.verdict_message;
    if (!tty_ || test.verdict != Verdict::Passed)
      print_line (line);
  }
  start_more ();
  draw_progress ();
  if (running_.empty () && (queue_.empty () || interrupted_))
    g_main_loop_quit (loop_);
}

void
Engine::start_more ()
{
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
    if (options_.timeout > 0 && now - r->start_us > options_.timeout * G_USEC_PER_SEC)
      stop (*r, StopReason::Timeout);
    else if (options_.stall_timeout > 0 && r->attempt.connected
        && now - r->last_progress_us > options_.stall_timeout * G_USEC_PER_SEC)
      stop (*r, StopReason::Stall);
  }
  draw_progress ();
}

void
Engine::interrupt ()
{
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
  if (running_.empty ())
    g_main_loop_quit (loop_);
}

std::string
Engine::progress_text () const
{
  size_t failed = 0, timed_out = 0, stalled = 0, crashed = 0;
  for (const auto &t : tests_) {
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
  fprintf (stdout, "\r\033[K%s", text.c_str ());
  fflush (stdout);
  progress_shown_ = true;
}

void
Engine::print_line (const std::string &line)
{
  if (tty_ && progress_shown_)
    fputs ("\r\033[K", stdout);
  fprintf (stdout, "%s\n", line.c_str ());
  fflush (stdout);
  progress_shown_ = false;
}

gboolean
Engine::on_tick (gpointer data)
{
  static_cast<Engine *> (data)->tick ();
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
  if (!server_.start (error)) {
    fprintf (stderr, "ranvik-suite-1.0: %s\n", error.c_str ());
    return false;
  }
  for (auto &t : tests_)
    queue_.push_back (&t);

  loop_ = g_main_loop_new (nullptr, FALSE);
  guint sources[] = {
    g_unix_signal_add (SIGINT, on_signal, this),
    g_unix_signal_add (SIGTERM, on_signal, this),
    g_unix_signal_add (SIGHUP, on_signal, this),
    g_timeout_add (TICK_MS, on_tick, this),
  };
  start_us_ = g_get_monotonic_time ();
  start_more ();
  if (!running_.empty ())
    g_main_loop_run (loop_);
  for (guint id : sources)
    g_source_remove (id);
  g_main_loop_unref (loop_);
  if (tty_ && progress_shown_) {
    fputs ("\r\033[K", stdout);
    fflush (stdout);
  }
  for (auto &t : tests_)
    if (t.attempts.empty ())
      judge (t);
  return !interrupted_;
}

} // namespace

bool
run_tests (std::vector<Test> &tests, const Options &options)
{
  Engine engine (tests, options);
  return engine.run ();
}

} // namespace suite
