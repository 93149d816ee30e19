/*
 * Provides the command-line and terminal helpers the programs share: a --version entry and its
 * printout, recognition of verbosity levels, and a pass over argv that rewrites a bare -v before
 * option parsing. rewrite_bare_verbosity_flag asks is_verbosity_level whether the word after -v is
 * a level. The colour decision is made once per process in stdout_wants_colour and reused by both
 * verdict colour functions, so environment changes after the first call have no effect.
 */
#include "tool-common.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <gst/gst.h>

namespace ranvik_tool {

GOptionEntry
version_entry (gboolean *flag)
{
  return { "version", '\0', 0, G_OPTION_ARG_NONE, flag,
    "Print the version of this program and of GStreamer, then exit", nullptr };
}

void
print_version (const gchar *program)
{
  g_autofree gchar *gst = gst_version_string ();
  printf ("%s version %s\n%s\n", program, RANVIK_VERSION, gst);
  fflush (stdout);
}

gboolean
is_verbosity_level (const gchar *text)
{
  static const gchar *const nicks[] = { "none", "position", "messages", "props-changes",
    "new-elements", "all" };
  if (!text || !*text)
    return FALSE;
  guint64 number;
  // Numbers 0 to G_MAXINT are levels; otherwise every '+'-separated part must be a nick, so
  // "messages+all" passes and "a++b" fails on its empty part.
  if (g_ascii_string_to_unsigned (text, 10, 0, G_MAXINT, &number, nullptr))
    return TRUE;
  g_auto (GStrv) parts = g_strsplit (text, "+", -1);
  for (gchar **part = parts; *part; part++) {
    gboolean known = FALSE;
    for (const gchar *nick : nicks)
      known |= strcmp (*part, nick) == 0;
    if (!known)
      return FALSE;
  }
  return TRUE;
}

gchar **
rewrite_bare_verbosity_flag (int argc, gchar **argv, const gchar *flag_value)
{
  GPtrArray *owned = g_ptr_array_new ();
  for (int i = 1; i < argc; i++) {
    /* Everything after "--" is the pipeline's. */
    if (strcmp (argv[i], "--") == 0)
      break;
    if (strcmp (argv[i], "-v") != 0)
      continue;
    // A level after -v is stepped over and stays as written for the option parser.
    if (i + 1 < argc && is_verbosity_level (argv[i + 1])) {
      i++;
      continue;
    }
    gchar *word = g_strconcat ("--verbosity=", flag_value, nullptr);
    g_ptr_array_add (owned, word);
    // argv now points into the returned vector, which must therefore outlive option parsing.
    argv[i] = word;
  }
  g_ptr_array_add (owned, nullptr);
  return reinterpret_cast<gchar **> (g_ptr_array_free (owned, FALSE));
}

gboolean
stdout_wants_colour (void)
{
  static gint decided = -1;
  if (decided >= 0)
    return decided;
  const gchar *no_color = g_getenv ("NO_COLOR");
  const gchar *term = g_getenv ("TERM");
  const gchar *file = g_getenv ("RANVIK_FILE");
  decided = isatty (STDOUT_FILENO) && !(no_color && *no_color)
      && !(term && strcmp (term, "dumb") == 0)
      && (!file || strcmp (file, "stdout") == 0);
  return decided;
}

const gchar *
verdict_colour_start (int status)
{
  if (!stdout_wants_colour ())
    return "";
  return status == 0 ? "\033[1;32m" : "\033[1;31m";
}

const gchar *
verdict_colour_end (void)
{
  return stdout_wants_colour () ? "\033[0m" : "";
}

} // namespace ranvik_tool
