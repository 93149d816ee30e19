/* What the three programs share on their command line and terminal:
 * --version, the -v flag of ranvik-1.0 and the colours of verdicts. Only
 * GLib and GStreamer are used here (ranvik-suite-1.0 does not link the
 * library). */
#pragma once

#include <glib.h>

namespace ranvik_tool {

/* The entry of --version: sets @flag. Put it in the main entries; after
 * parsing, call print_version() and exit 0 when it is set. */
GOptionEntry version_entry (gboolean *flag);

/* "PROGRAM version X.Y.Z" then GStreamer's version, on standard output. */
void print_version (const gchar *program);

/* `-v` of ranvik-1.0 takes a LEVEL when the next word is one (`-v messages`)
 * and is a flag otherwise (`-v videotestsrc ! ...`): a bare `-v` is
 * rewritten in place to `--verbosity=@flag_value`, so that the option
 * parser never takes a pipeline element for a level. @argv keeps its
 * length; replaced words are owned by the returned vector, to be freed
 * with g_strfreev after parsing. */
gchar **rewrite_bare_verbosity_flag (int argc, gchar **argv, const gchar *flag_value);

/* Whether @text is a verbosity level: '+'-separated nicks of
 * RanvikVerbosityFlags, or a number. */
gboolean is_verbosity_level (const gchar *text);

/* Colours of standard output: on when it is a terminal that is not "dumb",
 * NO_COLOR is unset or empty and RANVIK_FILE sends the text to standard
 * output only. */
gboolean stdout_wants_colour (void);

/* The escape sequences around a verdict of @status (green for 0, red
 * otherwise), empty when colours are off. */
const gchar *verdict_colour_start (int status);
const gchar *verdict_colour_end (void);

} // namespace ranvik_tool
