/* Runs a libFuzzer target over files without libFuzzer, so that the normal
 * test suite replays the seed corpus and every input that once crashed.
 *   replay DIR_OR_FILE... */
#include <glib.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);
// Declared weak, so a target that defines no LLVMFuzzerInitialize leaves this null and main skips
// the call instead of failing to link.
extern "C" int LLVMFuzzerInitialize (int *argc, char ***argv) __attribute__ ((weak));

static bool
run_file (const gchar *path)
{
  gchar *contents = nullptr;
  gsize size = 0;
  GError *error = nullptr;
  // A file that cannot be read stops the whole replay with GLib's message; the target's own return
  // value is never looked at.
  if (!g_file_get_contents (path, &contents, &size, &error)) {
    fprintf (stderr, "replay: %s\n", error->message);
    g_error_free (error);
    return false;
  }
  LLVMFuzzerTestOneInput (reinterpret_cast<const uint8_t *> (contents), size);
  g_free (contents);
  return true;
}

int
main (int argc, char **argv)
{
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize (&argc, &argv);

  int count = 0;
  for (int i = 1; i < argc; i++) {
    // Anything that is not a directory is run as a single input; a directory's entries are run one
    // level deep.
    if (!g_file_test (argv[i], G_FILE_TEST_IS_DIR)) {
      if (!run_file (argv[i]))
        return 1;
      count++;
      continue;
    }
    GDir *dir = g_dir_open (argv[i], 0, nullptr);
    if (!dir)
      return 1;
    while (const gchar *name = g_dir_read_name (dir)) {
      gchar *path = g_build_filename (argv[i], name, nullptr);
      bool ok = run_file (path);
      g_free (path);
      if (!ok)
        return 1;
      count++;
    }
    g_dir_close (dir);
  }
  printf ("replayed %d inputs\n", count);
  // Replaying nothing counts as a failure, so a wrong or empty corpus path cannot pass unnoticed.
  return count > 0 ? 0 : 1;
}
