/* Output files written in place or replaced whole, by their kind: see
 * output-file.h. */
#include "output-file.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ranvik_tools {

namespace {

/* How long a FIFO may go without a reader before the write is given up. */
constexpr int FIFO_WAIT_MS = 10000;

enum class Kind { Absent, Regular, InPlace, Refused };

/* What @path is, following a symbolic link; @target is the path to
 * replace for Absent and Regular. */
Kind
classify (const std::string &path, std::string &target, std::string &error)
{
  struct stat st;
  target = path;
  if (lstat (path.c_str (), &st) != 0) {
    if (errno == ENOENT)
      return Kind::Absent;
    error = g_strerror (errno);
    return Kind::Refused;
  }
  if (S_ISLNK (st.st_mode)) {
    if (stat (path.c_str (), &st) != 0) {
      error = errno == ENOENT ? "it is a symbolic link to nothing" : g_strerror (errno);
      return Kind::Refused;
    }
    if (S_ISREG (st.st_mode)) {
      /* Replace the file the link names, not the link. */
      char real[PATH_MAX];
      if (!realpath (path.c_str (), real)) {
        error = g_strerror (errno);
        return Kind::Refused;
      }
      target = real;
    }
  }
  if (S_ISREG (st.st_mode))
    return Kind::Regular;
  if (S_ISFIFO (st.st_mode) || S_ISCHR (st.st_mode))
    return Kind::InPlace;
  error = S_ISDIR (st.st_mode) ? "it is a folder"
                               : "it is not a regular file, a FIFO or a character device";
  return Kind::Refused;
}

bool
write_in_place (const std::string &path, const char *data, size_t length, std::string &error)
{
  int fd = -1;
  for (int waited = 0;; waited += 50) {
    /* Non-blocking, so that a FIFO without reader does not hold the
     * program for ever. */
    fd = g_open (path.c_str (), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENXIO || waited >= FIFO_WAIT_MS)
      break;
    g_usleep (50000);
  }
  if (fd < 0) {
    error = errno == ENXIO ? "no one reads this FIFO" : g_strerror (errno);
    return false;
  }
  int flags = fcntl (fd, F_GETFL);
  if (flags >= 0)
    fcntl (fd, F_SETFL, flags & ~O_NONBLOCK);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write (fd, data + done, length - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = g_strerror (n < 0 ? errno : EIO);
      close (fd);
      return false;
    }
    done += static_cast<size_t> (n);
  }
  if (close (fd) != 0 && errno != EINTR) {
    error = g_strerror (errno);
    return false;
  }
  return true;
}

} // namespace

bool
output_path_usable (const std::string &path, std::string &error)
{
  std::string target;
  return classify (path, target, error) != Kind::Refused;
}

bool
write_output (const std::string &path, const char *data, size_t length, std::string &error)
{
  std::string target;
  switch (classify (path, target, error)) {
    case Kind::Refused:
      return false;
    case Kind::InPlace:
      return write_in_place (path, data, length, error);
    case Kind::Absent:
    case Kind::Regular:
      break;
  }
  g_autoptr (GError) err = nullptr;
  if (!g_file_set_contents_full (target.c_str (), data, static_cast<gssize> (length),
          G_FILE_SET_CONTENTS_CONSISTENT, 0666, &err)) {
    error = err->message;
    return false;
  }
  return true;
}

} // namespace ranvik_tools
