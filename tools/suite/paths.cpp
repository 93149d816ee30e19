/* Where test names meet the file system and the terminal: the folder name
 * of a test's logs, removals kept inside the logs folder, reading the logs
 * back without blocking on whatever a test left in their place, and text
 * made safe to print. */
#include "suite.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace suite {

namespace {

/* Folder names stay well below NAME_MAX (255 bytes). */
constexpr size_t MAX_COMPONENT = 200;
constexpr size_t KEPT_PREFIX = 160;

void
append_escaped_byte (std::string &out, unsigned char c)
{
  char buf[8];
  g_snprintf (buf, sizeof buf, "%%%02X", c);
  out += buf;
}

} // namespace

std::string
log_component (const std::string &name)
{
  /* Percent-escaping keeps distinct names distinct: '%' itself is escaped,
   * and so are the separator and a leading dot (".", ".." and hidden
   * names). The empty name becomes "%00", which no name escapes to. */
  if (name.empty ())
    return "%00";
  std::string out;
  for (size_t i = 0; i < name.size (); i++) {
    unsigned char c = static_cast<unsigned char> (name[i]);
    if (c == '%' || c == G_DIR_SEPARATOR || (i == 0 && c == '.'))
      append_escaped_byte (out, c);
    else
      out += static_cast<char> (c);
  }
  if (out.size () > MAX_COMPONENT) {
    /* Cut on a character boundary and keep the names apart with a digest
     * of the whole name. */
    size_t cut = KEPT_PREFIX;
    while (cut > 0 && (static_cast<unsigned char> (out[cut]) & 0xC0) == 0x80)
      cut--;
    g_autofree gchar *digest = g_compute_checksum_for_string (G_CHECKSUM_SHA256,
        name.c_str (), static_cast<gssize> (name.size ()));
    out = out.substr (0, cut) + "%~" + std::string (digest, 24);
  }
  return out;
}

bool
remove_inside (const std::string &root, const std::string &path)
{
  g_autofree gchar *base = g_path_get_basename (path.c_str ());
  g_autofree gchar *parent = g_path_get_dirname (path.c_str ());
  if (!*base || strcmp (base, ".") == 0 || strcmp (base, "..") == 0
      || strchr (base, G_DIR_SEPARATOR))
    return false;
  char real_root[PATH_MAX], real_parent[PATH_MAX];
  if (!realpath (root.c_str (), real_root) || !realpath (parent, real_parent))
    return false;
  /* The parent must be the folder itself, as the file system resolves
   * it: no "..", no link out of it. */
  if (strcmp (real_root, real_parent) != 0) {
    g_printerr ("ranvik-suite-1.0: not removing %s: it is not in %s\n", path.c_str (),
        real_root);
    return false;
  }
  remove_tree (std::string (real_root) + G_DIR_SEPARATOR_S + base);
  return true;
}

int
open_regular (const std::string &path)
{
  /* Non-blocking: opening a FIFO for reading would otherwise wait for a
   * writer. */
  int fd = g_open (path.c_str (), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat (fd, &st) != 0 || !S_ISREG (st.st_mode)) {
    close (fd);
    return -1;
  }
  return fd;
}

bool
read_input_file (const std::string &path, std::string &text, std::string &why, bool *missing)
{
  constexpr goffset MAX_INPUT_FILE_SIZE = 64 * 1024 * 1024;
  if (missing)
    *missing = false;
  GStatBuf st;
  if (g_stat (path.c_str (), &st) != 0) {
    if (missing)
      *missing = errno == ENOENT;
    why = path + ": " + g_strerror (errno);
    return false;
  }
  if (!S_ISREG (st.st_mode)) {
    why = path + ": not a regular file";
    return false;
  }
  if (st.st_size > MAX_INPUT_FILE_SIZE) {
    why = path + ": larger than 64 MiB";
    return false;
  }
  g_autoptr (GError) error = nullptr;
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &contents, &length, &error)) {
    why = error->message;
    return false;
  }
  text.assign (contents, length);
  return true;
}

std::string
terminal_text (const std::string &text)
{
  std::string out;
  out.reserve (text.size ());
  const char *p = text.data ();
  const char *end = p + text.size ();
  char buf[16];
  while (p < end) {
    const gchar *next = nullptr;
    gunichar c = g_utf8_get_char_validated (p, end - p);
    if (c == static_cast<gunichar> (-1) || c == static_cast<gunichar> (-2)) {
      /* Not UTF-8: shown byte by byte. */
      g_snprintf (buf, sizeof buf, "\\x%02x", static_cast<unsigned char> (*p));
      out += buf;
      p++;
      continue;
    }
    next = g_utf8_next_char (p);
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      g_snprintf (buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if ((c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029 || c == 0xfeff
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      /* C1 controls (CSI...), line separators and direction overrides. */
      g_snprintf (buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append (p, next - p);
    }
    p = next;
  }
  return out;
}

} // namespace suite
