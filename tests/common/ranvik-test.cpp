#include "ranvik-test.h"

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

std::string program () { return env_or ("RANVIK_TEST_PROGRAM", "ranvik-1.0"); }
std::string srcdir () { return env_or ("RANVIK_TEST_SRCDIR", "."); }
std::string builddir () { return env_or ("RANVIK_TEST_BUILDDIR", "."); }

void
clean_environment ()
{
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
  std::vector<std::string> full = { "timeout", "-k", "5", std::to_string (timeout_s) };
  full.insert (full.end (), argv.begin (), argv.end ());
  std::vector<char *> cargv;
  for (auto &a : full)
    cargv.push_back (const_cast<char *> (a.c_str ()));
  cargv.push_back (nullptr);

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
        r.status = code > 127 ? code - 256 : code;
      }
    } else {
      r.signaled = true;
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

bool
contains (const std::string &haystack, const std::string &needle)
{
  return haystack.find (needle) != std::string::npos;
}

} // namespace ranvik_test
