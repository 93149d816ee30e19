/* ranvik-suite-1.0 against hostile test files and tests: names that reach
 * outside the logs folder, a skip that would hide a failure, FIFOs where
 * the suite reads, outputs that are links, devices or FIFOs, folder links
 * that loop, a flood of error output, a last line longer than the tails,
 * control characters, and processes left behind by a test.
 *
 * Every row runs the real suite on real test files within 30 s and with at
 * most 200 MB of memory (its peak resident size), and checks the files
 * that must survive it. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

/* ---- the helper this binary turns into when a test runs it ---- */

/* Run by a test's run-command as "env HOSTILE_HELPER=skip THIS-PROGRAM":
 * sends a skip-test message to the suite as the test, with the server
 * and uuid the test's environment carries. */
int
send_skip_as_test ()
{
  // Both variables are needed to reach the suite, and only a loopback server address is accepted;
  // return codes 3, 4 and 5 tell apart a bad environment, a failed connect and a failed send.
  const char *server = g_getenv ("RANVIK_SERVER");
  const char *uuid = g_getenv ("RANVIK_UUID");
  if (!server || !uuid || !g_str_has_prefix (server, "tcp://127.0.0.1:"))
    return 3;
  int port = atoi (server + strlen ("tcp://127.0.0.1:"));
  int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons (port);
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
    return 4;
  // Each frame is a 4-byte big-endian length followed by the text, so a 40-byte message goes out
  // as bytes 00 00 00 28 and then the 40 bytes.
  auto send_frame = [fd] (const std::string &text) {
    uint32_t len = htonl (static_cast<uint32_t> (text.size ()));
    std::string frame (reinterpret_cast<const char *> (&len), 4);
    frame += text;
    return write (fd, frame.data (), frame.size ()) == ssize_t (frame.size ());
  };
  // The first frame names the test by its uuid and says it started; the skip-test frame is sent
  // only if that one was fully written.
  bool ok = send_frame (std::string ("{\"uuid\":\"") + uuid + "\",\"started\":true}")
      && send_frame ("{\"type\":\"skip-test\",\"details\":\"told to skip\"}");
  close (fd);
  return ok ? 0 : 5;
}

// Runs during static initialisation, before gtest starts, so when a test's run-command launches
// this binary with HOSTILE_HELPER=skip it acts as the helper and exits without running any test.
[[maybe_unused]] const int helper_mode = [] {
  const char *mode = getenv ("HOSTILE_HELPER");
  if (mode && strcmp (mode, "skip") == 0)
    _exit (send_skip_as_test ());
  return 0;
}();

/* ---- running the suite within bounds ---- */

constexpr int TIME_BOUND_S = 30;
// 200 MiB expressed in kB, the unit VmHWM is reported in.
constexpr long MEMORY_BOUND_KB = 200 * 1024;

// The result of one watched suite run; status stays -1 when the suite died by a signal, and signal
// stays 0 when it exited.
struct Watched {
  int status = -1;         /* exit status, or -1 */
  int signal = 0;
  bool timed_out = false;
  long peak_kb = 0;        /* the suite's peak resident size */
  double seconds = 0;
  std::string out, err;
};

// Reads a whole file; an unreadable or missing file gives an empty string, which callers treat
// like an absent value.
std::string
slurp (const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &text, &len, nullptr))
    return "";
  return std::string (text, len);
}

long
peak_kb (pid_t pid)
{
  /* Between fork and exec the child is a copy of this program: not the
   * suite's memory yet. */
  std::string proc = "/proc/" + std::to_string (pid);
  // A failed readlink, for example once the process is a zombie, also gives 0, so only samples of
  // the exec'd suite count.
  g_autofree gchar *exe = g_file_read_link ((proc + "/exe").c_str (), nullptr);
  if (!exe || !g_str_has_suffix (exe, "ranvik-suite-1.0"))
    return 0;
  std::string status = slurp ("/proc/" + std::to_string (pid) + "/status");
  auto at = status.find ("VmHWM:");
  // VmHWM is the high-water mark of resident memory, so sampling it every 20 ms still catches
  // peaks between samples; a line such as "VmHWM:   12345 kB" yields 12345.
  return at == std::string::npos ? 0 : atol (status.c_str () + at + 6);
}

/* The environment of a suite run: this one without RANVIK* variables,
 * plus @env. */
GStrv
suite_environment (const std::map<std::string, std::string> &env)
{
  // RANVIK_TEST_ variables are kept; every other variable starting with RANVIK is removed before
  // @env is applied, so @env can still set one.
  GStrv envp = g_get_environ ();
  g_auto (GStrv) names = g_listenv ();
  for (gchar **n = names; *n; n++)
    if (g_str_has_prefix (*n, "RANVIK") && !g_str_has_prefix (*n, "RANVIK_TEST_"))
      envp = g_environ_unsetenv (envp, *n);
  for (const auto &[k, v] : env)
    envp = g_environ_setenv (envp, k.c_str (), v.c_str (), TRUE);
  return envp;
}

/* Starts the suite with @args; its outputs go to files of @dir. */
pid_t
start_suite (const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
    const std::string &dir)
{
  // argv points into the strings of full, which must outlive the execve below.
  std::vector<std::string> full = { RANVIK_TEST_SUITE_PROGRAM };
  full.insert (full.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (auto &a : full)
    argv.push_back (a.data ());
  argv.push_back (nullptr);
  // argv, envp and both paths are built before fork, so the child only opens, duplicates
  // descriptors and execs.
  g_auto (GStrv) envp = suite_environment (env);
  std::string out = dir + "/suite.out", err = dir + "/suite.err";
  pid_t pid = fork ();
  if (pid == 0) {
    int o = open (out.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open (err.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open ("/dev/null", O_RDONLY);
    // Standard input is /dev/null, so a suite that reads it gets end of file instead of waiting.
    dup2 (n, 0);
    dup2 (o, 1);
    dup2 (e, 2);
    execve (argv[0], argv.data (), envp);
    // Reached only if execve fails; 127 then shows up as the suite's exit status.
    _exit (127);
  }
  return pid;
}

/* Waits for the suite within the time bound, watching its peak memory. */
Watched
watch (pid_t pid, const std::string &dir, int bound_s = TIME_BOUND_S)
{
  Watched w;
  gint64 start = g_get_monotonic_time ();
  int status = 0;
  for (;;) {
    // The peak is sampled before waitpid, while /proc still describes the running suite.
    long kb = peak_kb (pid);
    w.peak_kb = std::max (w.peak_kb, kb);
    pid_t done = waitpid (pid, &status, WNOHANG);
    if (done == pid)
      break;
    // With the default bound, 30 × 1,000,000 µs; past it the suite is killed and reaped, so no
    // child is left unwaited.
    if (g_get_monotonic_time () - start > gint64 (bound_s) * G_USEC_PER_SEC) {
      w.timed_out = true;
      kill (pid, SIGKILL);
      waitpid (pid, &status, 0);
      break;
    }
    g_usleep (20000);
  }
  // Includes the time spent killing and reaping a suite that ran past the bound.
  w.seconds = (g_get_monotonic_time () - start) / 1e6;
  if (WIFEXITED (status))
    w.status = WEXITSTATUS (status);
  else if (WIFSIGNALED (status))
    w.signal = WTERMSIG (status);
  // The output files are read only after the suite has ended, so they hold everything it wrote.
  w.out = slurp (dir + "/suite.out");
  w.err = slurp (dir + "/suite.err");
  return w;
}

Watched
run_suite (const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
    const std::string &dir)
{
  return watch (start_suite (args, env, dir), dir);
}

std::string
describe (const Watched &w)
{
  // Each output stream is cut to its first 6000 characters to keep failure messages readable.
  return "status " + std::to_string (w.status) + " signal " + std::to_string (w.signal)
      + (w.timed_out ? " (timed out)" : "") + ", peak " + std::to_string (w.peak_kb)
      + " kB, " + std::to_string (w.seconds) + " s\n--- stdout ---\n" + w.out.substr (0, 6000)
      + "\n--- stderr ---\n" + w.err.substr (0, 6000);
}

bool
is_kind (const std::string &path, mode_t kind, bool follow = false)
{
  struct stat st;
  // Without follow, lstat reports a symbolic link as S_IFLNK rather than the kind of its target.
  int r = follow ? stat (path.c_str (), &st) : lstat (path.c_str (), &st);
  return r == 0 && (st.st_mode & S_IFMT) == kind;
}

std::string
self_program ()
{
  g_autofree gchar *self = g_file_read_link ("/proc/self/exe", nullptr);
  return self ? self : "";
}

// A pipeline that ends by itself after three buffers, used where a test should simply pass.
const char *const PASS = "meta, args={\"videotestsrc num-buffers=3 ! fakesink\"}\n";
/* An endless pipeline: the actions that follow end it. */
const char *const LIVE = "meta, args={\"videotestsrc is-live=true ! fakesink\"}\n";

/* ---- the table ---- */

struct Row {
  std::string dir;                       /* scratch folder of the row */
  std::vector<std::string> args;         /* suite arguments */
  std::map<std::string, std::string> env;
  std::vector<std::string> canaries;     /* files that must survive */
  std::function<void ()> during;         /* runs while the suite runs */
};

// One row of the table: prepare fills the Row before the run, and check runs after the common
// checks of the test body.
struct HostileCase {
  const char *what;
  std::function<void (Row &)> prepare;
  int status;                            /* expected exit status */
  const char *message;                   /* in stdout or stderr ("" for none) */
  std::function<void (const Row &, const Watched &)> check;
};

std::string
canary (Row &s, const std::string &relative)
{
  std::string path = s.dir + "/" + relative;
  g_autofree gchar *parent = g_path_get_dirname (path.c_str ());
  g_mkdir_with_parents (parent, 0755);
  // Every canary holds "canary\n"; the test body only checks that each is still a regular file.
  g_file_set_contents (path.c_str (), "canary\n", -1, nullptr);
  s.canaries.push_back (path);
  return path;
}

/* A folder of test files beside a victim folder with canaries on both
 * sides of its logs folder. */
void
dotted_names (Row &s, bool with_logs_dir)
{
  // Canaries sit beside, inside and below the logs folder, so log folders that land in its parent
  // or replace it would be noticed.
  canary (s, "victim/aaa/keep.txt");
  canary (s, "victim/logs/canary/keep.txt");
  canary (s, "victim/zzz/keep.txt");
  canary (s, "victim/keep.txt");
  std::string tests = s.dir + "/tests";
  g_mkdir_with_parents (tests.c_str (), 0755);
  // Three test files whose names start with dots; each path is added as a suite argument.
  for (const char *name : { "...ranviktest", "..ranviktest", ".ranviktest" })
    s.args.push_back (write_file (tests, name, PASS));
  if (with_logs_dir) {
    // The option goes before the test paths already in args.
    s.args.insert (s.args.begin (), { "--logs-dir", s.dir + "/victim/logs" });
  } else {
    /* The temporary logs folder is made in TMPDIR: the victim. */
    s.env["TMPDIR"] = s.dir + "/victim";
  }
}

/* Writes one test file @text as @name in a folder of its own. */
std::string
one_test (Row &s, const std::string &name, const std::string &text)
{
  std::string tests = s.dir + "/tests";
  g_mkdir_with_parents (tests.c_str (), 0755);
  return write_file (tests, name, text);
}

void
expect_output_kept (const Row &s, const Watched &w, const std::string &path, mode_t kind)
{
  EXPECT_TRUE (is_kind (path, kind)) << path << " changed kind\n" << describe (w);
}

/* A reader for a FIFO, collecting what it gets. Opened before the suite
 * runs, without blocking, and drained until stopped, so that nothing here
 * waits for ever whatever the suite does with the path. */
struct FifoReader {
  std::string path, got;
  int fd = -1;
  std::atomic<bool> done { false };
  std::thread thread;
  void start ()
  {
    // Opening a FIFO's read end with O_NONBLOCK returns at once even with no writer, so start
    // never blocks.
    fd = open (path.c_str (), O_RDONLY | O_NONBLOCK);
    done = false;
    thread = std::thread ([this] {
      char buf[4096];
      for (bool last = false; !last;) {
        // done is sampled before draining, so after stop sets it the loop still reads once more
        // and keeps what was written last.
        last = done;
        ssize_t n;
        // read returns 0 while no writer is attached and fails while one is attached with nothing
        // to read; both end the inner loop until the next 10 ms poll.
        while (fd >= 0 && (n = read (fd, buf, sizeof buf)) > 0)
          got.append (buf, size_t (n));
        if (!last)
          g_usleep (10000);
      }
    });
  }
  void stop ()
  {
    // Calling stop without a started thread does nothing.
    if (!thread.joinable ())
      return;
    done = true;
    thread.join ();
    if (fd >= 0)
      close (fd);
    fd = -1;
  }
};

// Shared between the prepare and check lambdas of the FIFO row, which have no other way to pass
// the reader along.
FifoReader fifo_reader;

const HostileCase CASES[] = {
  { "names ..., . and empty with --logs-dir",
    [] (Row &s) { dotted_names (s, true); }, 0, "passed",
    [] (const Row &s, const Watched &w) {
      // One log folder per dotted test name must exist under victim/logs, each holding a regular
      // stdout.log.
      for (const char *dir : { "%2E.", "%2E", "%00" })
        EXPECT_TRUE (is_kind (s.dir + "/victim/logs/" + dir + "/stdout.log", S_IFREG))
            << dir << "\n" << describe (w);
    } },
  { "names ..., . and empty in the temporary logs folder",
    [] (Row &s) { dotted_names (s, false); }, 0, "passed",
    [] (const Row &, const Watched &) {} },
  { "a skip message does not hide exit status 18",
    [] (Row &s) {
      // identity error-after=30 makes the pipeline fail after 30 buffers while the helper, run as
      // this binary, tells the suite to skip the test; the row expects a failure with the skip's
      // details quoted.
      s.args.push_back (one_test (s, "skip-fail.ranviktest",
          std::string ("meta, args={\"videotestsrc is-live=true ! identity error-after=30 ! fakesink\"}\n")
              + "run-command, argv={env, \"HOSTILE_HELPER=skip\", \"" + self_program () + "\"}\n"
              + "wait, duration=600\n"));
    },
    1, "it also asked to be skipped: told to skip",
    [] (const Row &, const Watched &w) {
      EXPECT_TRUE (contains (w.out, "FAILED skip-fail")) << describe (w);
      EXPECT_TRUE (contains (w.out, "exit status 18")) << describe (w);
      EXPECT_FALSE (contains (w.out, "SKIPPED")) << describe (w);
    } },
  { "a FIFO named zzz.dot among the graphs, with --html",
    [] (Row &s) {
      // The shell makes a FIFO in the test's graph folder and exits 3; the HTML report must still
      // be written and still draw the regular dumps.
      s.args = { "--html", s.dir + "/out.html", "--logs-dir", s.dir + "/logs",
        one_test (s, "fifo-dot.ranviktest", std::string (LIVE)
            + "run-command, argv={sh, -c, \"mkfifo \\\"$GST_DEBUG_DUMP_DOT_DIR/zzz.dot\\\"; "
              "exit 3\"}\nstop\n") };
    },
    1, "FAILED fifo-dot",
    [] (const Row &s, const Watched &w) {
      // The FIFO must still be a FIFO after the run.
      EXPECT_TRUE (is_kind (s.dir + "/logs/fifo-dot/dot/zzz.dot", S_IFIFO)) << describe (w);
      std::string html = slurp (s.dir + "/out.html");
      EXPECT_TRUE (contains (html, "<h2>fifo-dot")) << describe (w);
      EXPECT_TRUE (contains (html, "Pipeline graph: ")) << "a regular dump is drawn";
    } },
  { "a FIFO in place of stdout.log, with --junit-xml",
    [] (Row &s) {
      // The shell replaces stdout.log in the test's log folder, the parent of its graph folder,
      // with a FIFO and fails.
      s.args = { "--junit-xml", s.dir + "/out.xml", "--logs-dir", s.dir + "/logs",
        one_test (s, "fifo-log.ranviktest", std::string (LIVE)
            + "run-command, argv={sh, -c, \"cd \\\"$GST_DEBUG_DUMP_DOT_DIR/..\\\" && rm -f "
              "stdout.log && mkfifo stdout.log && exit 3\"}\nstop\n") };
    },
    1, "FAILED fifo-log",
    [] (const Row &s, const Watched &w) {
      EXPECT_TRUE (is_kind (s.dir + "/logs/fifo-log/stdout.log", S_IFIFO)) << describe (w);
      EXPECT_TRUE (contains (slurp (s.dir + "/out.xml"), "name=\"fifo-log\"")) << describe (w);
    } },
  { "a last line of 20 kB in the output, with --junit-xml and --html",
    [] (Row &s) {
      // The test writes "begin-", 20000 x characters and "-end" on one line, then kills its parent
      // with SIGKILL, so the suite reports a crash.
      s.args = { "--junit-xml", s.dir + "/out.xml", "--html", s.dir + "/out.html",
        one_test (s, "long-line.ranviktest",
            "meta, args={\"videotestsrc is-live=true ! fakesink\"}\n"
            "run-command, argv={sh, -c, \"printf 'begin-'; head -c 20000 /dev/zero | tr '\\\\0' x;"
            " echo -end; kill -9 $PPID\"}\n"
            "wait, duration=600\n") };
    },
    1, "CRASHED long-line",
    [] (const Row &s, const Watched &w) {
      std::string xml = slurp (s.dir + "/out.xml");
      auto out = xml.find ("<system-out>");
      ASSERT_NE (out, std::string::npos) << xml.substr (0, 3000);
      std::string system_out = xml.substr (out, xml.find ("</system-out>", out) - out);
      // At least the last 4000 x characters and "-end" must survive in the report's captured
      // output.
      EXPECT_TRUE (contains (system_out, std::string (4000, 'x') + "-end")) << describe (w);
      std::string html = slurp (s.dir + "/out.html");
      auto end = html.find ("output (end)</summary><pre>");
      ASSERT_NE (end, std::string::npos) << "the output's tail is shown\n" << describe (w);
      // The tail is looked for in the 8000 characters after the marker of the output's end.
      EXPECT_TRUE (contains (html.substr (end, 8000), std::string (4000, 'x') + "-end"));
    } },
  { "control characters in a test's name and message",
    [] (Row &s) {
      // The file name holds an escape sequence and a newline; the shell writes a screen-clearing
      // sequence to its parent's error output and kills it.
      s.args.push_back (one_test (s, "esc\033[31mred\nline.ranviktest",
          "meta, args={\"videotestsrc is-live=true ! fakesink\"}\n"
          "run-command, argv={sh, -c, \"printf 'boom\\\\033[2Jgone\\\\n' > /proc/$PPID/fd/2;"
          " kill -9 $PPID\"}\n"
          "wait, duration=600\n"));
    },
    1, "esc\\x1b[31mred\\nline",
    [] (const Row &, const Watched &w) {
      // The suite's stdout must carry no raw ESC byte, only the escaped form checked on the next
      // line.
      EXPECT_EQ (w.out.find ('\033'), std::string::npos) << "no raw escape on the terminal\n"
                                                         << describe (w);
      EXPECT_TRUE (contains (w.out, "boom\\x1b[2Jgone")) << describe (w);
    } },
  { "folder links that loop",
    [] (Row &s) {
      std::string t = s.dir + "/tests";
      g_mkdir_with_parents ((t + "/sub").c_str (), 0755);
      write_file (t, "a.ranviktest", PASS);
      write_file (t + "/sub", "b.ranviktest", PASS);
      // self points back at tests and sub/up at tests too; a walk that followed them would loop.
      ASSERT_EQ (symlink (".", (t + "/self").c_str ()), 0);
      ASSERT_EQ (symlink ("..", (t + "/sub/up").c_str ()), 0);
      s.args = { "--list", t };
    },
    0, "", [] (const Row &, const Watched &w) { EXPECT_EQ (w.out, "a\nsub.b\n") << describe (w); } },
  { "a test writing 2 GB to its error output",
    [] (Row &s) {
      s.args = { "--logs-dir", s.dir + "/logs",
        one_test (s, "flood.ranviktest",
            std::string (LIVE)
                + "run-command, argv={sh, -c, \"head -c 2000000000 /dev/zero > /proc/$PPID/fd/2\"}\n"
                + "stop\n") };
    },
    0, "passed",
    [] (const Row &s, const Watched &w) {
      std::string log = s.dir + "/logs/flood/stderr.log";
      struct stat st;
      ASSERT_EQ (stat (log.c_str (), &st), 0);
      // The kept log must stay under 32 MiB.
      EXPECT_LT (st.st_size, 32 * 1024 * 1024) << describe (w);
      int fd = open (log.c_str (), O_RDONLY);
      // The read buffer is twice the size bound, so all of a log within that bound is searched.
      std::string middle (64 * 1024 * 1024, '\0');
      ssize_t n = read (fd, middle.data (), middle.size ());
      close (fd);
      middle.resize (n > 0 ? size_t (n) : 0);
      EXPECT_TRUE (contains (middle, "bytes of this log dropped here")) << describe (w);
    } },
  { "--junit-xml: a link to /dev/null",
    [] (Row &s) {
      // The report path is a link to /dev/null; afterwards the link must still be a link and
      // /dev/null still a character device.
      ASSERT_EQ (symlink ("/dev/null", (s.dir + "/link.xml").c_str ()), 0);
      s.args = { "--junit-xml", s.dir + "/link.xml", one_test (s, "pass.ranviktest", PASS) };
    },
    0, "passed",
    [] (const Row &s, const Watched &w) {
      expect_output_kept (s, w, s.dir + "/link.xml", S_IFLNK);
      expect_output_kept (s, w, "/dev/null", S_IFCHR);
    } },
  { "--junit-xml: a link to a regular file",
    [] (Row &s) {
      // The link's target holds "old"; the report must end up in real.xml, written through the
      // link.
      g_file_set_contents ((s.dir + "/real.xml").c_str (), "old", -1, nullptr);
      ASSERT_EQ (symlink ("real.xml", (s.dir + "/link.xml").c_str ()), 0);
      s.args = { "--junit-xml", s.dir + "/link.xml", one_test (s, "pass.ranviktest", PASS) };
    },
    0, "passed",
    [] (const Row &s, const Watched &w) {
      expect_output_kept (s, w, s.dir + "/link.xml", S_IFLNK);
      EXPECT_TRUE (contains (slurp (s.dir + "/real.xml"), "<testsuites")) << describe (w);
    } },
  { "--html: a character device",
    [] (Row &s) {
      // Without privileges the row is skipped instead of failing.
      if (mknod ((s.dir + "/null").c_str (), S_IFCHR | 0666, makedev (1, 3)) != 0)
        GTEST_SKIP () << "mknod needs privileges";
      s.args = { "--html", s.dir + "/null", one_test (s, "pass.ranviktest", PASS) };
    },
    0, "passed",
    [] (const Row &s, const Watched &w) { expect_output_kept (s, w, s.dir + "/null", S_IFCHR); } },
  { "--junit-xml: a FIFO someone reads",
    [] (Row &s) {
      // The reader is started in prepare, before the suite runs, so a writer opening the FIFO
      // finds a reader.
      ASSERT_EQ (mkfifo ((s.dir + "/fifo.xml").c_str (), 0644), 0);
      fifo_reader.path = s.dir + "/fifo.xml";
      fifo_reader.got.clear ();
      fifo_reader.start ();
      s.args = { "--junit-xml", s.dir + "/fifo.xml", one_test (s, "pass.ranviktest", PASS) };
    },
    0, "passed",
    [] (const Row &s, const Watched &w) {
      // Stopped first, so everything read is in got before it is checked.
      fifo_reader.stop ();
      expect_output_kept (s, w, s.dir + "/fifo.xml", S_IFIFO);
      EXPECT_TRUE (contains (fifo_reader.got, "<testsuites")) << describe (w);
    } },
  { "--junit-xml: a folder",
    [] (Row &s) {
      // A folder with a canary inside stands where the report should go; the suite must refuse
      // with status 2 and leave the canary.
      g_mkdir ((s.dir + "/out.xml").c_str (), 0755);
      canary (s, "out.xml/keep.txt");
      s.args = { "--junit-xml", s.dir + "/out.xml", one_test (s, "pass.ranviktest", PASS) };
    },
    2, "it is a folder", [] (const Row &, const Watched &) {} },
  { "--html: a link to nothing",
    [] (Row &s) {
      // A link whose target does not exist; the suite must refuse with status 2 and leave the link
      // in place.
      ASSERT_EQ (symlink ("missing/out.html", (s.dir + "/out.html").c_str ()), 0);
      s.args = { "--html", s.dir + "/out.html", one_test (s, "pass.ranviktest", PASS) };
    },
    2, "a symbolic link to nothing",
    [] (const Row &s, const Watched &w) {
      expect_output_kept (s, w, s.dir + "/out.html", S_IFLNK);
    } },
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Turns each description into a gtest name by replacing every non-alphanumeric character, so
// "--html: a character device" becomes "__html__a_character_device".
std::string
case_name (const ::testing::TestParamInfo<HostileCase> &info)
{
  std::string n = info.param.what;
  for (auto &c : n)
    if (!g_ascii_isalnum (c))
      c = '_';
  return n;
}

// Lets gtest print a row by its description in failure messages.
void
PrintTo (const HostileCase &c, std::ostream *os)
{
  *os << c.what;
}

} // namespace

TEST_P (Hostile, EndsBoundedAndHarmsNothing)
{
  const HostileCase &c = GetParam ();
  Row s;
  // Each row gets its own scratch folder with a canary at its top.
  s.dir = temp_dir ();
  canary (s, "keep.txt");
  c.prepare (s);
  // A GTEST_SKIP or failed ASSERT inside prepare only returns from the lambda, so the body checks
  // both here before running the suite.
  if (IsSkipped () || HasFatalFailure ())
    return;
  Watched w = run_suite (s.args, s.env, s.dir);
  printf ("  %s: %.1f s, peak %ld kB\n", c.what, w.seconds, w.peak_kb);
  EXPECT_FALSE (w.timed_out) << "more than " << TIME_BOUND_S << " s\n" << describe (w);
  EXPECT_LT (w.peak_kb, MEMORY_BOUND_KB) << describe (w);
  EXPECT_EQ (w.status, c.status) << describe (w);
  // An empty message means the row checks no text.
  if (*c.message) {
    EXPECT_TRUE (contains (w.out + w.err, c.message)) << c.message << "\n" << describe (w);
  }
  // Every canary made by canary() must still be a regular file.
  for (const auto &path : s.canaries)
    EXPECT_TRUE (g_file_test (path.c_str (), G_FILE_TEST_IS_REGULAR))
        << path << " is gone\n" << describe (w);
  c.check (s, w);
}

INSTANTIATE_TEST_SUITE_P (Table, Hostile, ::testing::ValuesIn (CASES), case_name);

/* ---- processes left behind ---- */

namespace {

/* Live processes whose environment holds @variable=@value. */
std::set<pid_t>
marked_processes (const std::string &variable, const std::string &value)
{
  std::set<pid_t> found;
  std::string needle = variable + "=" + value;
  // Entries of /proc whose names start with a digit are processes; a process whose files cannot be
  // read gives empty text and is skipped.
  g_autoptr (GDir) d = g_dir_open ("/proc", 0, nullptr);
  while (const gchar *n = d ? g_dir_read_name (d) : nullptr) {
    if (!g_ascii_isdigit (n[0]))
      continue;
    std::string stat = slurp (std::string ("/proc/") + n + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter follows it after one space, and zombies are not counted as live.
    auto close_paren = stat.rfind (')');
    if (close_paren == std::string::npos || stat[close_paren + 2] == 'Z')
      continue;
    std::string env = slurp (std::string ("/proc/") + n + "/environ");
    // The environment is a list of NUL-terminated entries; only an entry equal to the whole
    // needle, such as HOSTILE_MARK=<uuid>, counts.
    for (size_t pos = 0; pos < env.size ();) {
      size_t end = env.find ('\0', pos);
      if (end == std::string::npos)
        end = env.size ();
      if (env.compare (pos, end - pos, needle) == 0)
        found.insert (atoi (n));
      pos = end + 1;
    }
  }
  return found;
}

std::string
describe_processes (const std::set<pid_t> &pids)
{
  std::string s;
  for (pid_t p : pids) {
    // Arguments in cmdline are NUL-separated; they are joined with spaces for the message.
    std::string cmd = slurp ("/proc/" + std::to_string (p) + "/cmdline");
    for (auto &c : cmd)
      if (c == '\0')
        c = ' ';
    s += std::to_string (p) + ": " + cmd + "\n";
  }
  return s;
}

/* Waits up to 5 s for every marked process to be gone. */
std::set<pid_t>
left_after_5s (const std::string &mark)
{
  std::set<pid_t> left;
  // 50 polls 100 ms apart make the 5 s.
  for (int i = 0; i < 50; i++) {
    left = marked_processes ("HOSTILE_MARK", mark);
    if (left.empty ())
      break;
    g_usleep (100000);
  }
  return left;
}

/* A test that leaves a process in a session of its own and one in its
 * group, then waits (or ends after half a second). */
std::string
leaving_test (bool ends)
{
  // Both commands run in the background with their standard streams on /dev/null, so each
  // run-command returns at once; sleep 300 runs under setsid, while sleep 301 stays inside a
  // second shell.
  return std::string ("meta, args={\"videotestsrc is-live=true ! fakesink\"}\n")
      + "run-command, argv={sh, -c, \"setsid sleep 300 </dev/null >/dev/null 2>&1 &\"}\n"
      + "run-command, argv={sh, -c, \"sh -c 'sleep 301' </dev/null >/dev/null 2>&1 &\"}\n"
      + (ends ? "wait, duration=0.5\nstop\n" : "wait, duration=600\n");
}

enum class End { Normal, CtrlC, Kill };

void
PrintTo (End end, std::ostream *os)
{
  *os << (end == End::Normal ? "normal end" : end == End::CtrlC ? "Ctrl-C" : "SIGKILL");
}

} // namespace

class Leftovers : public ::testing::TestWithParam<End> {};

TEST_P (Leftovers, NoDescendantOutlivesTheSuite)
{
  End end = GetParam ();
  std::string dir = temp_dir ();
  std::string tests = dir + "/tests";
  g_mkdir_with_parents (tests.c_str (), 0755);
  write_file (tests, "leave-a.ranviktest", leaving_test (end == End::Normal));
  write_file (tests, "leave-b.ranviktest", leaving_test (end == End::Normal));
  // A fresh random mark per run, so processes of other runs are never counted.
  g_autofree gchar *mark = g_uuid_string_random ();

  // -j 2 runs both tests at once; the mark is passed to the suite in its environment and searched
  // for in its descendants.
  pid_t pid = start_suite ({ "-j", "2", "--timeout", "60", tests }, { { "HOSTILE_MARK", mark } },
      dir);
  if (end != End::Normal) {
    /* Both tests, their two sleeps each and the shells around them. */
    size_t seen = 0;
    // Polls for up to 600 × 50 ms = 30 s; each test contributes sleep 300, the shell running sleep
    // 301 and sleep 301 itself, six processes whose command line contains "sleep".
    for (int i = 0; i < 600 && seen < 6; i++) {
      g_usleep (50000);
      seen = 0;
      for (pid_t p : marked_processes ("HOSTILE_MARK", mark))
        seen += contains (slurp ("/proc/" + std::to_string (p) + "/cmdline"), "sleep");
    }
    ASSERT_GE (seen, 4u) << describe_processes (marked_processes ("HOSTILE_MARK", mark));
    // The suite is interrupted or killed only once at least four of those processes are seen.
    kill (pid, end == End::CtrlC ? SIGINT : SIGKILL);
  }
  Watched w = watch (pid, dir);
  EXPECT_FALSE (w.timed_out) << describe (w);
  EXPECT_LT (w.peak_kb, MEMORY_BOUND_KB) << describe (w);
  // A normal end must exit 0, Ctrl-C must exit with status 1, and SIGKILL must show up as the
  // signal.
  if (end == End::Normal)
    EXPECT_EQ (w.status, 0) << describe (w);
  else if (end == End::CtrlC)
    EXPECT_EQ (w.status, 1) << describe (w);
  else
    EXPECT_EQ (w.signal, SIGKILL) << describe (w);

  std::set<pid_t> left = left_after_5s (mark);
  EXPECT_TRUE (left.empty ()) << describe_processes (left) << describe (w);
  // Whatever is still alive after the check is killed, so a failing case does not leave sleeps
  // running.
  for (pid_t p : left)
    kill (p, SIGKILL);
}

// Names the three cases NormalEnd, CtrlC and SigKill.
INSTANTIATE_TEST_SUITE_P (Ends, Leftovers, ::testing::Values (End::Normal, End::CtrlC, End::Kill),
    [] (const ::testing::TestParamInfo<End> &info) {
      return std::string (info.param == End::Normal ? "NormalEnd"
              : info.param == End::CtrlC            ? "CtrlC"
                                                    : "SigKill");
    });
