/* Shared by the fuzz targets: making GLib criticals fatal, and for those
 * that read several files, a work directory and the splitting of one input
 * into those files, separated by "\n====\n". */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

/* Writes the pieces of @input to @dir/@names[i], at most @n of them (the
 * last takes the rest); names without a piece are removed. */
inline void
write_input_files (std::string_view input, const std::string &dir, const char *const *names,
    size_t n)
{
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size () < n - 1) {
    size_t sep = input.find ("\n====\n", start);
    if (sep == std::string_view::npos)
      break;
    parts.push_back (input.substr (start, sep - start));
    start = sep + 6;
  }
  parts.push_back (input.substr (start));
  for (size_t i = 0; i < n; i++) {
    std::string path = dir + "/" + names[i];
    if (i < parts.size ()) {
      /* Not g_file_set_contents: its fsync would dominate the run time. */
      FILE *f = fopen (path.c_str (), "wb");
      if (!f)
        abort ();
      fwrite (parts[i].data (), 1, parts[i].size (), f);
      fclose (f);
    } else {
      g_unlink (path.c_str ());
    }
  }
}

/* With RANVIK_FUZZ_FATAL_CRITICALS set, a GLib critical is a finding that
 * libFuzzer can record (G_DEBUG=fatal-criticals traps, which it cannot). */
inline void
make_criticals_fatal ()
{
  if (!g_getenv ("RANVIK_FUZZ_FATAL_CRITICALS"))
    return;
  auto abort_on_critical = [] (const gchar *domain, GLogLevelFlags, const gchar *message,
                               gpointer) {
    g_printerr ("%s-CRITICAL: %s\n", domain ? domain : "", message);
    abort ();
  };
  for (const char *domain : { "GStreamer", "GLib", "GLib-GObject", "Ranvik" })
    g_log_set_handler (domain, G_LOG_LEVEL_CRITICAL, abort_on_critical, nullptr);
}

/* A directory of its own for the input's files. scripts/fuzz names one in
 * RANVIK_FUZZ_WORKDIR (and removes it afterwards; parallel jobs each take a
 * subdirectory); otherwise a memory file system, which makes the fuzzer
 * several times faster than a disk-backed temporary directory. */
inline std::string
make_work_dir ()
{
  if (const gchar *given = g_getenv ("RANVIK_FUZZ_WORKDIR")) {
    std::string dir = std::string (given) + "/" + std::to_string (getpid ());
    if (g_mkdir_with_parents (dir.c_str (), 0700) != 0)
      abort ();
    return dir;
  }
  gchar shm_template[] = "/dev/shm/ranvik-fuzz-XXXXXX";
  if (const gchar *dir = g_mkdtemp (shm_template))
    return dir;
  gchar *tmp = g_dir_make_tmp ("ranvik-fuzz-XXXXXX", nullptr);
  if (!tmp)
    abort ();
  std::string dir = tmp;
  g_free (tmp);
  return dir;
}
