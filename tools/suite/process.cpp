/* External helpers with limits, capped logs, and the processes a test
 * leaves behind: see process.h. */
#include "process.h"
#include "suite.h"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char **environ;

namespace suite {

namespace {

const char *const SENTINEL_VARIABLE = "RANVIK_SUITE_SENTINEL";

/* ---- /proc ---- */

struct Process {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start_time = 0;
};

std::vector<Process>
list_processes ()
{
  std::vector<Process> all;
  g_autoptr (GDir) d = g_dir_open ("/proc", 0, nullptr);
  if (!d)
    return all;
  while (const gchar *name = g_dir_read_name (d)) {
    if (!g_ascii_isdigit (name[0]))
      continue;
    char path[64];
    g_snprintf (path, sizeof path, "/proc/%s/stat", name);
    int fd = g_open (path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
      continue;
    char buf[1024];
    ssize_t n = read (fd, buf, sizeof buf - 1);
    close (fd);
    if (n <= 0)
      continue;
    buf[n] = '\0';
    /* The command name may hold anything, ")" too: parse after the last. */
    char *close_paren = strrchr (buf, ')');
    if (!close_paren)
      continue;
    Process p;
    p.pid = static_cast<pid_t> (atoi (name));
    int ppid = 0;
    /* state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
     * utime stime cutime cstime priority nice threads itrealvalue starttime */
    if (sscanf (close_paren + 1,
            " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
            &p.state, &ppid, &p.start_time) != 3)
      continue;
    p.ppid = static_cast<pid_t> (ppid);
    all.push_back (p);
  }
  return all;
}

/* The value of @variable in @pid's environment, "" when absent or
 * unreadable. */
std::string
environment_value (pid_t pid, const char *variable)
{
  char path[64];
  g_snprintf (path, sizeof path, "/proc/%d/environ", static_cast<int> (pid));
  int fd = g_open (path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return "";
  /* Environments are small; a bounded read is enough. */
  std::string env (256 * 1024, '\0');
  size_t have = 0;
  while (have < env.size ()) {
    ssize_t n = read (fd, env.data () + have, env.size () - have);
    if (n <= 0)
      break;
    have += static_cast<size_t> (n);
  }
  close (fd);
  env.resize (have);
  std::string prefix = std::string (variable) + "=";
  for (size_t pos = 0; pos < env.size ();) {
    size_t end = env.find ('\0', pos);
    if (end == std::string::npos)
      end = env.size ();
    if (env.compare (pos, prefix.size (), prefix) == 0)
      return env.substr (pos + prefix.size (), end - pos - prefix.size ());
    pos = end + 1;
  }
  return "";
}

/* @root and everything below it, as @all shows it. */
std::vector<pid_t>
subtree (const std::vector<Process> &all, pid_t root)
{
  std::vector<pid_t> found = { root };
  for (size_t i = 0; i < found.size (); i++)
    for (const auto &p : all)
      if (p.ppid == found[i] && p.pid != root)
        found.push_back (p.pid);
  return found;
}

void
kill_all (const std::vector<pid_t> &pids)
{
  for (pid_t pid : pids)
    kill (pid, SIGKILL);
}

void
bounded_child_setup (gpointer)
{
  setpgid (0, 0);
#ifdef __linux__
  prctl (PR_SET_PDEATHSIG, SIGKILL);
#endif
}

void
sentinel_child_setup (gpointer)
{
  /* Its own group: a Ctrl-C on the terminal is the suite's to handle. */
  setpgid (0, 0);
}

} // namespace

/* ---- external helpers ---- */

BoundedResult
run_bounded (const std::vector<std::string> &argv, int stdin_fd, int timeout_ms, size_t max_out,
    bool read_stderr)
{
  BoundedResult result;
  std::vector<const gchar *> args;
  for (const auto &a : argv)
    args.push_back (a.c_str ());
  args.push_back (nullptr);

  GPid pid = 0;
  int out_fd = -1;
  int flags = G_SPAWN_DO_NOT_REAP_CHILD
      | (read_stderr ? G_SPAWN_STDOUT_TO_DEV_NULL : G_SPAWN_STDERR_TO_DEV_NULL);
  if (stdin_fd < 0)
    flags |= G_SPAWN_STDIN_FROM_DEV_NULL;
  g_autoptr (GError) error = nullptr;
  if (!g_spawn_async_with_pipes_and_fds (nullptr, args.data (), nullptr,
          static_cast<GSpawnFlags> (flags), bounded_child_setup, nullptr, stdin_fd, -1, -1,
          nullptr, nullptr, 0, &pid, nullptr, read_stderr ? nullptr : &out_fd,
          read_stderr ? &out_fd : nullptr, &error)) {
    result.out = error->message;
    return result;
  }
  result.started = true;

  gint64 deadline = g_get_monotonic_time () + gint64 (timeout_ms) * 1000;
  char buf[65536];
  for (;;) {
    gint64 left = (deadline - g_get_monotonic_time ()) / 1000;
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    struct pollfd p = { out_fd, POLLIN, 0 };
    int ready = poll (&p, 1, static_cast<int> (std::min<gint64> (left, 1000)));
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    ssize_t n = read (out_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      break;
    if (result.out.size () + size_t (n) > max_out) {
      result.too_big = true;
      break;
    }
    result.out.append (buf, size_t (n));
  }
  close (out_fd);
  if (result.timed_out || result.too_big) {
    kill (-pid, SIGKILL);
    kill (pid, SIGKILL);
  }
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ran = !result.timed_out && !result.too_big && WIFEXITED (status)
      && WEXITSTATUS (status) == 0;
  return result;
}

/* ---- capped logs ---- */

LogSink::~LogSink ()
{
  if (source_)
    g_source_remove (source_);
  if (pipe_fd_ >= 0)
    ::close (pipe_fd_);
  if (file_fd_ >= 0)
    ::close (file_fd_);
}

bool
LogSink::open (const std::string &path, int pipe_fd)
{
  pipe_fd_ = pipe_fd;
  g_unix_set_fd_nonblocking (pipe_fd_, TRUE, nullptr);
#ifdef F_SETPIPE_SZ
  /* Fewer, larger reads when a test floods its output. */
  fcntl (pipe_fd_, F_SETPIPE_SZ, 1024 * 1024);
#endif
  file_fd_ = ::open (path.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  source_ = g_unix_fd_add (pipe_fd_, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
      on_readable, this);
  return file_fd_ >= 0;
}

gboolean
LogSink::on_readable (gint, GIOCondition, gpointer data)
{
  auto *self = static_cast<LogSink *> (data);
  /* A bounded amount per call keeps the main loop turning for the others
   * (the report server, the timers) when a test floods its output. */
  if (self->pump (16))
    return G_SOURCE_CONTINUE;
  self->source_ = 0;
  ::close (self->pipe_fd_);
  self->pipe_fd_ = -1;
  return G_SOURCE_REMOVE;
}

bool
LogSink::pump (int reads)
{
  static char buf[256 * 1024];
  for (int i = 0; i < reads; i++) {
    ssize_t n = read (pipe_fd_, buf, sizeof buf);
    if (n > 0) {
      take (buf, size_t (n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

void
LogSink::take (const char *data, size_t length)
{
  if (written_ < HEAD) {
    size_t n = std::min (length, HEAD - written_);
    if (file_fd_ >= 0 && write (file_fd_, data, n) < 0) {
      ::close (file_fd_);
      file_fd_ = -1;
    }
    written_ += n;
    data += n;
    length -= n;
  }
  if (length == 0)
    return;
  /* Beyond the head: a ring of the last TAIL bytes. */
  if (length >= TAIL) {
    dropped_ += tail_.size () + (length - TAIL);
    tail_.assign (data + length - TAIL, TAIL);
    tail_start_ = 0;
    return;
  }
  if (tail_.size () + length <= TAIL) {
    /* Still filling: the ring has not wrapped yet. */
    tail_.append (data, length);
    return;
  }
  if (tail_.size () < TAIL) {
    size_t fill = TAIL - tail_.size ();
    tail_.append (data, fill);
    data += fill;
    length -= fill;
  }
  for (size_t i = 0; i < length;) {
    size_t n = std::min (length - i, TAIL - tail_start_);
    memcpy (tail_.data () + tail_start_, data + i, n);
    tail_start_ = (tail_start_ + n) % TAIL;
    i += n;
    dropped_ += n;
  }
}

void
LogSink::close ()
{
  if (pipe_fd_ >= 0) {
    /* What the pipe still holds; the writers are gone by now. */
    pump (1024);
    if (source_)
      g_source_remove (source_);
    source_ = 0;
    ::close (pipe_fd_);
    pipe_fd_ = -1;
  }
  if (file_fd_ < 0)
    return;
  if (!tail_.empty ()) {
    std::string note;
    if (dropped_ > 0) {
      note = "\n[ranvik-suite-1.0: " + std::to_string (dropped_)
          + " bytes of this log dropped here; it keeps the first " + std::to_string (HEAD)
          + " and the last " + std::to_string (tail_.size ()) + " bytes]\n";
    }
    std::string ordered = tail_.substr (tail_start_) + tail_.substr (0, tail_start_);
    std::string all = note + ordered;
    size_t done = 0;
    while (done < all.size ()) {
      ssize_t n = write (file_fd_, all.data () + done, all.size () - done);
      if (n <= 0 && errno != EINTR)
        break;
      if (n > 0)
        done += size_t (n);
    }
  }
  tail_.clear ();
  tail_.shrink_to_fit ();
  ::close (file_fd_);
  file_fd_ = -1;
}

/* ---- leftovers ---- */

void
Leftovers::start (const std::string &mark)
{
#ifdef __linux__
  /* Orphans of a test become this process's children instead of init's,
   * even those that started a session of their own. */
  prctl (PR_SET_CHILD_SUBREAPER, 1);
#endif
  int fds[2];
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return;
  g_auto (GStrv) envp = g_get_environ ();
  envp = g_environ_setenv (envp, SENTINEL_VARIABLE, mark.c_str (), TRUE);
  const gchar *argv[] = { "/proc/self/exe", nullptr };
  GPid pid = 0;
  if (g_spawn_async_with_pipes_and_fds (nullptr, argv, envp,
          static_cast<GSpawnFlags> (G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL
              | G_SPAWN_STDERR_TO_DEV_NULL),
          sentinel_child_setup, nullptr, fds[1], -1, -1, nullptr, nullptr, 0, &pid, nullptr,
          nullptr, nullptr, nullptr)) {
    sentinel_ = pid;
    sentinel_fd_ = fds[0];
  } else {
    close (fds[0]);
  }
  close (fds[1]);
}

void
Leftovers::tell_sentinel (char op, pid_t pgid)
{
  if (sentinel_fd_ < 0 || pgid <= 0)
    return;
  std::string line = op + std::to_string (pgid) + "\n";
  /* No SIGPIPE should the sentinel be gone. */
  if (send (sentinel_fd_, line.data (), line.size (), MSG_NOSIGNAL) < 0 && errno == EPIPE) {
    close (sentinel_fd_);
    sentinel_fd_ = -1;
  }
}

void
Leftovers::add_group (pid_t pgid)
{
  tell_sentinel ('+', pgid);
}

void
Leftovers::remove_group (pid_t pgid)
{
  tell_sentinel ('-', pgid);
}

void
Leftovers::sweep (const std::map<pid_t, std::string> &running)
{
  std::set<std::string> live;
  for (const auto &[pid, uuid] : running)
    live.insert (uuid);
  pid_t self = getpid ();
  auto all = list_processes ();
  std::map<pid_t, Orphan> kept;
  for (const auto &p : all) {
    if (p.ppid != self || p.pid == sentinel_ || running.count (p.pid))
      continue;
    if (p.state == 'Z') {
      waitpid (p.pid, nullptr, WNOHANG);
      continue;
    }
    Orphan o;
    auto it = orphans_.find (p.pid);
    if (it != orphans_.end () && it->second.start_time == p.start_time) {
      o = it->second;
    } else {
      /* Its test, by the variable every test's environment carries; one
       * that lost it may belong to any test running now. */
      o.start_time = p.start_time;
      std::string uuid = environment_value (p.pid, "RANVIK_UUID");
      if (uuid.empty ())
        o.owners = live;
      else if (live.count (uuid))
        o.owners = { uuid };
    }
    bool owned = false;
    for (const auto &owner : o.owners)
      owned |= live.count (owner) > 0;
    if (owned)
      kept[p.pid] = o;
    else
      kill_all (subtree (all, p.pid));
  }
  orphans_ = std::move (kept);
}

void
Leftovers::end_all ()
{
  pid_t self = getpid ();
  for (int round = 0; round < 150; round++) {
    bool left = false;
    auto all = list_processes ();
    for (const auto &p : all) {
      if (p.ppid != self || p.pid == sentinel_)
        continue;
      if (p.state == 'Z') {
        waitpid (p.pid, nullptr, WNOHANG);
        continue;
      }
      left = true;
      kill_all (subtree (all, p.pid));
    }
    if (!left)
      break;
    g_usleep (20000);
  }
  orphans_.clear ();
  if (sentinel_fd_ >= 0) {
    /* The end of the stream tells the sentinel the run is over. */
    close (sentinel_fd_);
    sentinel_fd_ = -1;
  }
  if (sentinel_ > 0) {
    for (int i = 0; i < 100; i++) {
      pid_t done = waitpid (sentinel_, nullptr, WNOHANG);
      if (done != 0)
        break;
      g_usleep (20000);
    }
    sentinel_ = 0;
  }
}

/* ---- the sentinel ---- */

bool
is_sentinel ()
{
  /* Started by a suite: the mark, and the suite's end of a socket pair as
   * its input. */
  const char *mark = g_getenv (SENTINEL_VARIABLE);
  struct stat st;
  return mark && *mark && fstat (STDIN_FILENO, &st) == 0 && S_ISSOCK (st.st_mode);
}

int
sentinel_main ()
{
  std::string mark = g_getenv (SENTINEL_VARIABLE);
  /* Only the end of its input ends it: the signals that stop the suite
   * must leave it to clean up after the suite. */
  for (int sig : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE })
    signal (sig, SIG_IGN);

  std::set<pid_t> groups;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read (STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    pending.append (buf, size_t (n));
    size_t nl;
    while ((nl = pending.find ('\n')) != std::string::npos) {
      std::string line = pending.substr (0, nl);
      pending.erase (0, nl + 1);
      if (line.size () < 2)
        continue;
      pid_t pgid = static_cast<pid_t> (atoi (line.c_str () + 1));
      if (pgid <= 0)
        continue;
      if (line[0] == '+')
        groups.insert (pgid);
      else
        groups.erase (pgid);
    }
  }

  /* The suite is gone (or done): end what is left of its tests. */
  pid_t self = getpid ();
  for (int round = 0; round < 100; round++) {
    for (pid_t pgid : groups)
      kill (-pgid, SIGKILL);
    bool found = false;
    for (const auto &p : list_processes ()) {
      if (p.pid == self || p.state == 'Z')
        continue;
      if (environment_value (p.pid, RUN_MARK_VARIABLE) == mark) {
        kill (p.pid, SIGKILL);
        found = true;
      }
    }
    if (!found)
      break;
    g_usleep (20000);
  }
  return 0;
}

} // namespace suite
