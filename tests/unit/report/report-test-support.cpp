/*
 * Supplies a minimal GObject reporter whose detail level a test picks, and helpers for running
 * code with its output captured. new_reporter builds TestReporter objects. run_in_child forks,
 * applies environment overrides, and sends the child's stdout and stderr to files in a fresh
 * temporary directory, which the parent reads back with read_file and then deletes.
 * reinit_report_module restarts the reporting module under the same kind of overrides.
 * capture_stdout uses the gtest capture hooks for output written inside the test process.
 */
#include "report-test-support.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

// The GObject parent must come first in the instance; level is what the reporter interface hands
// back.
struct _TestReporter {
  GObject parent;
  RanvikReportingDetails level;
};

// PROP_0 stays unused so that PROP_RUNNER gets a nonzero id, which GObject property ids need.
enum { PROP_0, PROP_RUNNER };

static RanvikReportingDetails
test_reporter_get_reporting_level (RanvikReporter *reporter)
{
  return TEST_REPORTER (reporter)->level;
}

static void
test_reporter_iface_init (RanvikReporterInterface *iface)
{
  // Only the reporting-level slot of the interface is filled here.
  iface->get_reporting_level = test_reporter_get_reporting_level;
}

G_DEFINE_TYPE_WITH_CODE (TestReporter, test_reporter, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE (RANVIK_TYPE_REPORTER, test_reporter_iface_init))

static void
test_reporter_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  // The runner property is kept through the reporter interface's own setter and getter, not in a
  // field of this struct.
  if (prop_id == PROP_RUNNER)
    ranvik_reporter_set_runner (RANVIK_REPORTER (object),
        static_cast<RanvikRunner *> (g_value_get_object (value)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
test_reporter_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  if (prop_id == PROP_RUNNER)
    g_value_take_object (value, ranvik_reporter_get_runner (RANVIK_REPORTER (object)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
test_reporter_class_init (TestReporterClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = test_reporter_set_property;
  object_class->get_property = test_reporter_get_property;
  // Binds PROP_RUNNER to the interface's "ranvik-runner" property, so the two handlers above must
  // be installed first.
  g_object_class_override_property (object_class, PROP_RUNNER, "ranvik-runner");
}

static void
test_reporter_init (TestReporter *self)
{
  // This is the default until new_reporter overwrites it.
  self->level = RANVIK_SHOW_UNKNOWN;
}

namespace report_test {

RanvikReporter *
new_reporter (const char *name, RanvikReportingDetails level)
{
  auto *reporter = static_cast<TestReporter *> (g_object_new (TEST_TYPE_REPORTER, nullptr));
  // level is not a GObject property, so it is set straight after construction.
  reporter->level = level;
  // A null name leaves the reporter unnamed, which ranvik_printf then shows as
  // <TestReporter@address>.
  if (name)
    ranvik_reporter_set_name (RANVIK_REPORTER (reporter), g_strdup (name));
  return RANVIK_REPORTER (reporter);
}

std::string
read_file (const std::string &path)
{
  gchar *contents = nullptr;
  gsize length = 0;
  // On failure the path comes back wrapped in marker text, so a failed expectation shows which
  // file could not be read.
  if (!g_file_get_contents (path.c_str (), &contents, &length, nullptr))
    return "<unreadable " + path + ">";
  // The length g_file_get_contents reports is used, so embedded NUL bytes are kept.
  std::string result (contents, length);
  g_free (contents);
  return result;
}

static void
apply_env (const std::map<std::string, std::string> &env)
{
  for (auto &[name, value] : env) {
    // An empty value unsets the variable, so a test can clear one it does not want.
    if (value.empty ())
      g_unsetenv (name.c_str ());
    else
      g_setenv (name.c_str (), value.c_str (), TRUE);
  }
}

ChildResult
run_in_child (const std::function<void ()> &fn,
    const std::map<std::string, std::string> &env)
{
  // A new directory for each call keeps repeated children from sharing output files.
  g_autofree gchar *dir = g_dir_make_tmp ("ranvik-report-XXXXXX", nullptr);
  std::string out_path = std::string (dir) + "/out";
  std::string err_path = std::string (dir) + "/err";

  // Flushing before fork keeps text buffered in the parent from being written twice, once by each
  // process.
  fflush (stdout);
  fflush (stderr);
  pid_t pid = fork ();
  if (pid == 0) {
    // If the child hangs, SIGALRM kills it after 20 seconds, and the parent then sees exited false
    // and exit_code -1.
    alarm (20);
    int out_fd = open (out_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open (err_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2 (out_fd, STDOUT_FILENO);
    dup2 (err_fd, STDERR_FILENO);
    apply_env (env);
    fn ();
    fflush (stdout);
    fflush (stderr);
    // _exit skips atexit handlers and static destructors inherited from the test runner, so stdio
    // is flushed by hand just above.
    _exit (0);
  }

  ChildResult result;
  int status = 0;
  waitpid (pid, &status, 0);
  result.exited = WIFEXITED (status);
  // -1 marks a child that did not exit normally, for example one killed by a signal.
  result.exit_code = result.exited ? WEXITSTATUS (status) : -1;
  result.out = read_file (out_path);
  result.err = read_file (err_path);
  g_unlink (out_path.c_str ());
  g_unlink (err_path.c_str ());
  g_rmdir (dir);
  return result;
}

void
reinit_report_module (const std::map<std::string, std::string> &env)
{
  // Deinit comes first so that init reads the changed environment, as it would at process start.
  ranvik_report_deinit ();
  apply_env (env);
  ranvik_report_init ();
}

std::string
capture_stdout (const std::function<void ()> &fn)
{
  testing::internal::CaptureStdout ();
  fn ();
  // Flushing makes text still held in stdio's buffer reach the capture before it ends.
  fflush (stdout);
  return testing::internal::GetCapturedStdout ();
}

} // namespace report_test
