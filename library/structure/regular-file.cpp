/* Reading a text file whole, but only a regular one and only up to a size. */
#include "ranvik-utils-private.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_NONBLOCK
// Where the platform lacks one of these flags it becomes 0, so the open call still compiles and
// simply goes without that flag.
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

gboolean
_ranvik_read_regular_file (const gchar *path, gchar **contents, gsize *length,
    GError **error)
{
  g_return_val_if_fail (path != nullptr, FALSE);
  g_return_val_if_fail (contents != nullptr, FALSE);

  /* Without O_NONBLOCK, opening a FIFO waits for a writer. */
  int fd = g_open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    // errno is copied first because the calls that build the error may overwrite it.
    int saved = errno;
    g_set_error_literal (error, G_FILE_ERROR, g_file_error_from_errno (saved),
        g_strerror (saved));
    return FALSE;
  }
  struct stat st;
  const char *refusal = nullptr;
  // Failed fstat and non-regular files keep this code; directories and oversized files get their
  // own.
  GFileError code = G_FILE_ERROR_INVAL;
  // fstat on the open descriptor checks the very file that will be read, even if the path is
  // replaced meanwhile.
  if (fstat (fd, &st) != 0) {
    refusal = g_strerror (errno);
  } else if (S_ISDIR (st.st_mode)) {
    refusal = "Is a directory";
    code = G_FILE_ERROR_ISDIR;
  } else if (!S_ISREG (st.st_mode)) {
    refusal = "Not a regular file";
  } else if (st.st_size > RANVIK_MAX_FILE_SIZE) {
    refusal = "File too large (more than 64 MiB)";
    code = G_FILE_ERROR_FAILED;
  }
  if (refusal) {
    g_set_error_literal (error, G_FILE_ERROR, code, refusal);
    close (fd);
    return FALSE;
  }

  /* The size may change while reading: never more than the limit. */
  GString *text = g_string_sized_new (static_cast<gsize> (st.st_size) + 1);
  gchar buffer[64 * 1024];
  while (true) {
    gssize n = read (fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int saved = errno;
      g_set_error_literal (error, G_FILE_ERROR, g_file_error_from_errno (saved),
          g_strerror (saved));
      g_string_free (text, TRUE);
      close (fd);
      return FALSE;
    }
    if (n == 0)
      break;
    // The limit is checked before appending, so a file that grows past it while being read fails
    // instead of being returned cut short.
    if (text->len + static_cast<gsize> (n) > RANVIK_MAX_FILE_SIZE) {
      g_set_error_literal (error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
          "File too large (more than 64 MiB)");
      g_string_free (text, TRUE);
      close (fd);
      return FALSE;
    }
    g_string_append_len (text, buffer, n);
  }
  close (fd);
  if (length)
    *length = text->len;
  *contents = g_string_free (text, FALSE);
  return TRUE;
}
