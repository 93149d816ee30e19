/*
 * Helpers for tests that run the tested program as a child process and check its output, plus a
 * loopback TCP server that collects length-prefixed report messages. run_ranvik puts the
 * configured program in front of the arguments and hands the command to run_command. run_command
 * wraps the command in timeout(1), strips inherited RANVIK variables and sorts the way it ended
 * into an exit code or a signal. temp_dir records each directory for removal at exit. ReportServer
 * starts a thread in its constructor that stores decoded messages under mutex_ and wakes waiters
 * through cond_; the destructor signals that thread through a pipe before closing descriptors.
 */
#include "ranvik-test.h"

#include "ranvik.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <cstdlib>

namespace ranvik_test {

static std::string
env_or (const char *name, const char *fallback)
{
  const char *v = g_getenv (name);
  return v ? v : fallback;
}

// Each location comes from its RANVIK_TEST_ variable, falling back to a default program name or
// the current directory.
std::string program () { return env_or ("RANVIK_TEST_PROGRAM", "ranvik-1.0"); }
std::string srcdir () { return env_or ("RANVIK_TEST_SRCDIR", "."); }
std::string builddir () { return env_or ("RANVIK_TEST_BUILDDIR", "."); }

void
clean_environment ()
{
  // RANVIK_TEST_ variables are kept because they configure the tests themselves; every other
  // RANVIK variable of the caller is removed.
  gchar **names = g_listenv ();
  for (gchar **n = names; *n; n++)
    if (g_str_has_prefix (*n, "RANVIK") && !g_str_has_prefix (*n, "RANVIK_TEST_"))
      g_unsetenv (*n);
  g_strfreev (names);
}

RunResult
run_command (const std::vector<std::string> &argv,
    const std::map<std::string, std::string> &env, int timeout_s)
{
  // timeout sends TERM after timeout_s seconds and KILL 5 seconds later, e.g. timeout_s 30 runs
  // "timeout -k 5 30 <argv...>".
  std::vector<std::string> full = { "timeout", "-k", "5", std::to_string (timeout_s) };
  full.insert (full.end (), argv.begin (), argv.end ());
  std::vector<char *> cargv;
  for (auto &a : full)
    cargv.push_back (const_cast<char *> (a.c_str ()));
  cargv.push_back (nullptr);

  // Same filtering as clean_environment, but on the child's copy of the environment; @env is
  // applied afterwards, so its entries win even for RANVIK names.
  gchar **envp = g_get_environ ();
  gchar **names = g_listenv ();
  for (gchar **n = names; *n; n++)
    if (g_str_has_prefix (*n, "RANVIK") && !g_str_has_prefix (*n, "RANVIK_TEST_"))
      envp = g_environ_unsetenv (envp, *n);
  g_strfreev (names);
  for (auto &[k, v] : env)
    envp = g_environ_setenv (envp, k.c_str (), v.c_str (), TRUE);

  RunResult r;
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync (nullptr, cargv.data (), envp, G_SPAWN_SEARCH_PATH, nullptr,
          nullptr, &out, &err, &wait_status, &error)) {
    // -1000 marks a failed spawn, outside any exit code, with the reason in err.
    r.status = -1000;
    r.err = error->message;
    g_clear_error (&error);
  } else {
    r.out = out ? out : "";
    r.err = err ? err : "";
    if (WIFEXITED (wait_status)) {
      int code = WEXITSTATUS (wait_status);
      /* timeout(1) exits 124 on timeout, 128+N when the child was killed */
      if (code == 124 || code == 137 || (code > 128 && code < 160 && code != 238)) {
        r.signaled = true;
        r.status = code;
      } else {
        // Other codes above 127 become negative, e.g. 255 is reported as -1.
        r.status = code > 127 ? code - 256 : code;
      }
    } else {
      r.signaled = true;
      // -2000 marks a wait status that is not a normal exit, i.e. timeout itself was killed.
      r.status = -2000;
    }
  }
  g_free (out);
  g_free (err);
  g_strfreev (envp);
  return r;
}

RunResult
run_ranvik (const std::vector<std::string> &args,
    const std::map<std::string, std::string> &env, int timeout_s)
{
  std::vector<std::string> argv = { program () };
  argv.insert (argv.end (), args.begin (), args.end ());
  return run_command (argv, env, timeout_s);
}

static std::vector<std::string> temp_dirs;

static void
remove_temp_dirs ()
{
  for (auto &d : temp_dirs) {
    gchar *argv[] = { (gchar *) "rm", (gchar *) "-rf", (gchar *) d.c_str (), nullptr };
    g_spawn_sync (nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr);
  }
}

std::string
temp_dir ()
{
  gchar *d = g_dir_make_tmp ("ranvik-test-XXXXXX", nullptr);
  std::string s = d ? d : "/tmp";
  g_free (d);
  // Only the first directory registers the atexit cleanup, so it runs once per process for all
  // recorded directories.
  if (temp_dirs.empty ())
    std::atexit (remove_temp_dirs);
  temp_dirs.push_back (s);
  return s;
}

std::string
write_file (const std::string &dir, const std::string &name, const std::string &contents)
{
  std::string path = dir + "/" + name;
  g_file_set_contents (path.c_str (), contents.data (), contents.size (), nullptr);
  return path;
}

std::string
describe (const RunResult &r)
{
  return "status " + std::to_string (r.status) + (r.signaled ? " (signaled)" : "")
      + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

bool
contains (const std::string &haystack, const std::string &needle)
{
  return haystack.find (needle) != std::string::npos;
}

} // namespace ranvik_test

/* ------------------------------------------------------------------------ */

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>

namespace ranvik_test {

size_t
count_occurrences (const std::string &haystack, const std::string &needle)
{
  size_t n = 0;
  // Matches do not overlap because the search resumes after each one: "aaaa" with "aa" counts 2.
  for (size_t pos = haystack.find (needle); pos != std::string::npos;
       pos = haystack.find (needle, pos + needle.size ()))
    n++;
  return n;
}

static int
bind_loopback (int *port)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into *port.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) < 0
      || getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len) < 0) {
    close (fd);
    return -1;
  }
  *port = ntohs (addr.sin_port);
  return fd;
}

// A negative close_after never hangs up; otherwise the server closes after that many messages in
// total.
ReportServer::ReportServer (int close_after) : close_after_ (close_after)
{
  listen_fd_ = bind_loopback (&port_);
  if (listen_fd_ < 0 || listen (listen_fd_, 4) < 0 || pipe2 (wake_fds_, O_CLOEXEC) < 0)
    return;
  thread_ = std::thread (&ReportServer::run, this);
}

ReportServer::~ReportServer ()
{
  // The byte makes fds[0] readable in run's poll, so the thread leaves its loop and join can
  // return.
  if (wake_fds_[1] >= 0) {
    char c = 'q';
    (void) !write (wake_fds_[1], &c, 1);
  }
  if (thread_.joinable ())
    thread_.join ();
  for (int fd : { listen_fd_, wake_fds_[0], wake_fds_[1] })
    if (fd >= 0)
      close (fd);
}

std::string
ReportServer::uri () const
{
  return "tcp://127.0.0.1:" + std::to_string (port_);
}

std::vector<std::string>
ReportServer::messages ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return messages_;
}

bool
ReportServer::truncated ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return truncated_;
}

bool
ReportServer::wait_for (size_t n, int timeout_ms)
{
  std::unique_lock<std::mutex> lock (mutex_);
  // Returns false if timeout_ms passes with fewer than n messages; the predicate is rechecked on
  // every notify from run.
  return cond_.wait_for (lock, std::chrono::milliseconds (timeout_ms),
      [&] { return messages_.size () >= n; });
}

bool
ReportServer::wait_closed (int timeout_ms)
{
  std::unique_lock<std::mutex> lock (mutex_);
  // closed_ counts connections the peer ended, by EOF or a read error.
  return cond_.wait_for (lock, std::chrono::milliseconds (timeout_ms), [&] { return closed_ > 0; });
}

int
ReportServer::closed_port ()
{
  int port = 0;
  // The port is bound and released without listening, so a connection to it should be refused.
  int fd = bind_loopback (&port);
  if (fd >= 0)
    close (fd); /* bound but never listening: now refused */
  return port;
}

/* Server thread: one connection after the other until told to stop. */
void
ReportServer::run ()
{
  std::string pending;
  int conn = -1;
  bool listening = true;

  for (;;) {
    pollfd fds[2] = { { wake_fds_[0], POLLIN, 0 }, { conn >= 0 ? conn : listen_fd_, POLLIN, 0 } };
    // Once close_after is reached, listening is false; with no connection open, only the wake pipe
    // is polled.
    nfds_t nfds = (conn >= 0 || listening) ? 2 : 1;
    if (poll (fds, nfds, 10000) <= 0)
      continue;
    if (fds[0].revents)
      break;
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      continue;

    // With no connection, a readable listen socket means a client is waiting; pending is reset so
    // no bytes carry over between connections.
    if (conn < 0) {
      conn = accept4 (listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      pending.clear ();
      continue;
    }

    char buf[4096];
    ssize_t n = read (conn, buf, sizeof buf);
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> lock (mutex_);
        // Bytes left in pending when the peer goes away mean a message was cut short.
        if (!pending.empty ())
          truncated_ = true;
        closed_++;
      }
      cond_.notify_all ();
      close (conn);
      conn = -1;
      continue;
    }
    pending.append (buf, n);

    while (pending.size () >= 4) {
      const auto *p = reinterpret_cast<const unsigned char *> (pending.data ());
      // Each message is a 4-byte big-endian length followed by that many bytes: 00 00 00 05
      // "hello" yields "hello".
      uint32_t len = (uint32_t (p[0]) << 24) | (uint32_t (p[1]) << 16)
          | (uint32_t (p[2]) << 8) | uint32_t (p[3]);
      // An incomplete message stays in pending until more data arrives.
      if (pending.size () < 4 + size_t (len))
        break;
      std::string msg = pending.substr (4, len);
      pending.erase (0, 4 + size_t (len));

      size_t count;
      {
        std::lock_guard<std::mutex> lock (mutex_);
        messages_.push_back (std::move (msg));
        count = messages_.size ();
      }
      cond_.notify_all ();

      if (close_after_ >= 0 && count >= size_t (close_after_)) {
        close (conn);
        conn = -1;
        listening = false;
        /* Refuse reconnections too: the peer must cope with a server gone. */
        shutdown (listen_fd_, SHUT_RDWR);
        // Leaves the parsing loop with conn closed; the outer loop then waits only for the wake
        // pipe.
        break;
      }
    }
  }

  if (conn >= 0)
    close (conn);
}

std::vector<std::string>
report_texts (void *reporter, const char *issue)
{
  std::vector<std::string> texts;
  GList *reports = ranvik_reporter_get_reports (RANVIK_REPORTER (reporter));
  for (GList *l = reports; l; l = l->next) {
    auto *report = static_cast<RanvikReport *> (l->data);
    // Only reports whose issue id is the quark of @issue are kept; a null message is stored as an
    // empty string.
    if (ranvik_report_get_issue_id (report) == g_quark_from_string (issue)) {
      g_autofree gchar *message = ranvik_report_get_message (report);
      texts.emplace_back (message ? message : "");
    }
  }
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (ranvik_report_unref));
  return texts;
}

} // namespace ranvik_test
