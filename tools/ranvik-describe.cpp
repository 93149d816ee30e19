/* ranvik-describe-1.0: describes a media file as the XML media descriptor
 * that ranvik-1.0 --set-media-info reads (or as a media-info key file), and
 * checks a media file against such a description.
 *
 * All the work is in libranvik-1.0; this program picks the mode, turns a
 * file name into a URI, shows progress and maps the outcome to the exit
 * status (0 done or identical, 18 critical differences, 1 bad command line,
 * unusable reference or media that cannot be described). */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <gst/gst.h>

#include "ranvik.h"
#include "media-descriptor-keyfile-private.h"
#include "media-descriptor-writer-private.h"
#include "ranvik-media-info.h"
#include "output-file.h"
#include "tool-common.h"

namespace {

constexpr int kExitBadInput = 1;

struct Options {
  gboolean frames = FALSE;
  gboolean no_parsers = FALSE;
  gchar *output = nullptr;
  gchar *reference = nullptr;
  gboolean media_info = FALSE;
  gboolean discover_only = FALSE;
  gboolean version = FALSE;
};

/* A URI as given, or the URI of a file name. */
gchar *
_to_uri (const gchar *arg, GError **error)
{
  if (gst_uri_is_valid (arg))
    return g_strdup (arg);
  return gst_filename_to_uri (arg, error);
}

void
_progress (GstClockTime position, GstClockTime duration, gpointer user_data)
{
  auto *shown = static_cast<bool *> (user_data);
  fprintf (stderr, "\r%" GST_TIME_FORMAT " / %" GST_TIME_FORMAT, GST_TIME_ARGS (position),
      GST_TIME_ARGS (duration));
  fflush (stderr);
  *shown = true;
}

/* Describes @uri; prints why and returns nullptr when it cannot.
 *
 * The writer reports to no runner: what the frame pass meets on the way
 * (a stream without id, say) is shown on standard error, and does not
 * count as a difference from a reference. */
RanvikMediaDescriptorWriter *
_describe (const gchar *uri, int flags)
{
  bool shown = false;
  bool show_progress = (flags & RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL) && isatty (STDERR_FILENO);
  g_autoptr (GError) error = nullptr;
  RanvikMediaDescriptorWriter *writer = _ranvik_media_descriptor_writer_new_discover_full (nullptr,
      uri, static_cast<RanvikMediaDescriptorWriterFlags> (flags),
      show_progress ? _progress : nullptr, &shown, &error);
  if (shown)
    fprintf (stderr, "\n");
  if (!writer) {
    g_printerr ("Could not describe %s: %s\n", uri, error ? error->message : "Unknown error");
    return nullptr;
  }

  GList *reports = ranvik_reporter_get_reports (RANVIK_REPORTER (writer));
  for (GList *l = reports; l; l = l->next) {
    auto *report = static_cast<RanvikReport *> (l->data);
    g_autofree gchar *message = ranvik_report_get_message (report);
    g_printerr ("Warning: %s\n", message ? message : "");
  }
  g_list_free_full (reports, reinterpret_cast<GDestroyNotify> (ranvik_report_unref));
  return writer;
}

void
_refuse_reference (const gchar *path, const GError *error)
{
  const gchar *reason = error && error->message ? error->message : "Unknown error";
  GST_ERROR ("Could not use %s as a media-info file (error: %s)", path, reason);
  g_printerr ("Could not use %s as a media-info file (error: %s)\n", path, reason);
}

/* Whether @path holds the key-file form rather than XML. */
bool
_is_key_file (const gchar *path)
{
  /* The beginning tells: a descriptor with frames can be large. Anything
   * but a regular file (a FIFO would block here) is left to the reader,
   * which refuses it with its reason. */
  if (!g_file_test (path, G_FILE_TEST_IS_REGULAR))
    return false;
  FILE *file = fopen (path, "rb");
  if (!file)
    return false;
  gchar head[64 * 1024];
  const size_t length = fread (head, 1, sizeof (head), file);
  fclose (file);
  return _ranvik_media_descriptor_text_is_key_file (head, length);
}

void
_print_verdict (int ret)
{
  ranvik_printf (nullptr, "\n=======> Test %s%s%s (Return value: %i)\n\n",
      ranvik_tool::verdict_colour_start (ret), ret == 0 ? "PASSED" : "FAILED",
      ranvik_tool::verdict_colour_end (), ret);
}

bool
_write_text (const gchar *output, const gchar *text, gsize length)
{
  if (!output) {
    fwrite (text, 1, length, stdout);
    fputc ('\n', stdout);
    return fflush (stdout) == 0;
  }
  /* Written in place when it is a FIFO or a device, never replacing one
   * (or a link) with a regular file. */
  std::string error;
  if (ranvik_tools::write_output (output, text, length, error))
    return true;
  g_printerr ("Could not write %s: %s\n", output, error.c_str ());
  return false;
}

int
_run_descriptor (const Options &opts, RanvikRunner *runner, const gchar *uri)
{
  int flags = RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE;
  if (opts.no_parsers)
    flags |= RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER;

  if (!opts.reference) {
    if (opts.frames)
      flags |= RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL;
    g_autoptr (RanvikMediaDescriptorWriter) writer = _describe (uri, flags);
    if (!writer)
      return kExitBadInput;
    g_autofree gchar *xml = ranvik_media_descriptor_writer_serialize (writer);
    return _write_text (opts.output, xml, strlen (xml)) ? 0 : kExitBadInput;
  }

  g_autoptr (GError) error = nullptr;
  g_autoptr (RanvikMediaDescriptorParser) reference = ranvik_media_descriptor_parser_new (runner,
      opts.reference, &error);
  if (!reference) {
    _refuse_reference (opts.reference, error);
    return kExitBadInput;
  }
  ranvik_reporter_set_name (RANVIK_REPORTER (reference), g_strdup (opts.reference));

  auto *ref = RANVIK_MEDIA_DESCRIPTOR (reference);
  if (opts.frames || ranvik_media_descriptor_detects_frames (ref)
      || ranvik_media_descriptor_has_frame_info (ref))
    flags |= RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL;
  if (ranvik_media_descriptor_get_file_node (ref)->skip_parsers)
    flags |= RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER;

  g_autoptr (RanvikMediaDescriptorWriter) compared = _describe (uri, flags);
  if (!compared)
    return kExitBadInput;
  if (opts.output)
    ranvik_media_descriptor_writer_write (compared, opts.output);

  ranvik_media_descriptors_compare (ref, RANVIK_MEDIA_DESCRIPTOR (compared));
  int ret = ranvik_runner_exit (runner, TRUE);
  _print_verdict (ret);
  return ret;
}

int
_run_media_info (const Options &opts, const gchar *uri)
{
  RanvikMediaInfo extracted;
  ranvik_media_info_init (&extracted);

  RanvikMediaInfo *expected = nullptr;
  if (opts.reference) {
    g_autoptr (GError) error = nullptr;
    expected = ranvik_media_info_load (opts.reference, &error);
    if (!expected || error) {
      _refuse_reference (opts.reference, error);
      ranvik_media_info_free (expected);
      return kExitBadInput;
    }
  }

  g_autoptr (GError) error = nullptr;
  ranvik_media_info_inspect_uri (&extracted, uri, opts.discover_only, &error);
  int ret = 0;
  if (!extracted.stream_info) {
    g_printerr ("Could not describe %s: %s\n", uri,
        error ? error->message : "the media could not be discovered");
    ret = kExitBadInput;
  } else if (expected) {
    ret = ranvik_media_info_compare (expected, &extracted) ? 0 : 18;
    _print_verdict (ret);
  } else {
    gsize length = 0;
    g_autofree gchar *text = ranvik_media_info_to_string (&extracted, &length);
    ret = _write_text (opts.output, text, length) ? 0 : kExitBadInput;
  }

  ranvik_media_info_free (expected);
  ranvik_media_info_clear (&extracted);
  return ret;
}

} // namespace

int
main (int argc, gchar **argv)
{
  Options opts;
  const GOptionEntry entries[] = {
    {"frames", 'f', 0, G_OPTION_ARG_NONE, &opts.frames,
        "Also play the media and record every segment and every frame of each stream "
        "(timestamps, flags and the MD5 checksum of its data)", nullptr},
    {"no-parsers", 'n', 0, G_OPTION_ARG_NONE, &opts.no_parsers,
        "Record frames as the demuxer gives them, without inserting parsers", nullptr},
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &opts.output,
        "Write the description to FILE instead of standard output (with --check: "
        "the fresh description)", "FILE"},
    {"check", 'c', 0, G_OPTION_ARG_FILENAME, &opts.reference,
        "Describe the media afresh (with frames when REFERENCE has them) and compare it "
        "with REFERENCE; the exit status is 0 when nothing critical differs, 18 otherwise",
        "REFERENCE"},
    {"media-info", 'm', 0, G_OPTION_ARG_NONE, &opts.media_info,
        "Use the media-info key-file form (size, duration, seekability, caps and the "
        "playback tests) instead of the XML descriptor", nullptr},
    {"discover-only", 'd', 0, G_OPTION_ARG_NONE, &opts.discover_only,
        "With --media-info: do not run the playback tests", nullptr},
    ranvik_tool::version_entry (&opts.version),
    {},
  };

  setlocale (LC_ALL, "");
  g_set_prgname ("ranvik-describe-1.0");

  g_autoptr (GOptionContext) ctx = g_option_context_new ("URI");
  g_option_context_add_main_entries (ctx, entries, nullptr);
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  g_option_context_set_summary (ctx,
      "Describes a media file (a URI or a file name) as the XML media descriptor that "
      "ranvik-1.0 --set-media-info reads: duration, seekability, streams with their caps, "
      "tags and, with --frames, every segment and frame. With --check, compares the media "
      "with a descriptor made before; differences are reported like any issue.");
  g_option_context_set_description (ctx,
      "Exit status: 0 when the description was made or matches the reference, 18 when "
      "the media differs from the reference, 1 on a bad command line, a reference that "
      "cannot be read or a media that cannot be described.\n"
      "Progress of the frame pass (position / duration) is shown on standard error when "
      "it is a terminal. RANVIK_FILE and RANVIK_SERVER receive the reports of --check as "
      "they do for ranvik-1.0.");

  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (ctx, &argc, &argv, &error)) {
    g_printerr ("Error initializing: %s\n", error->message);
    return kExitBadInput;
  }
  if (opts.version) {
    ranvik_tool::print_version ("ranvik-describe-1.0");
    return 0;
  }
  if (argc != 2) {
    g_autofree gchar *help = g_option_context_get_help (ctx, TRUE, nullptr);
    g_printerr ("%s", help);
    return kExitBadInput;
  }

  g_autofree gchar *uri = _to_uri (argv[1], &error);
  if (!uri) {
    g_printerr ("Not a URI or file name: %s (%s)\n", argv[1], error->message);
    return kExitBadInput;
  }

  /* Describing a file is not a scenario run: keep a scenario meant for
   * ranvik-1.0 off the frame-analysis pipeline. */
  g_unsetenv ("RANVIK_SCENARIO");

  /* A reference in the key-file form is checked as such, whichever form
   * the command line named. */
  if (opts.reference && !opts.media_info && _is_key_file (opts.reference))
    opts.media_info = TRUE;
  /* A check shows every difference with its values: each on its own, not
   * folded into the first one of its kind, unless asked otherwise. Read
   * when the library makes its runner. */
  if (opts.reference && !opts.media_info)
    g_setenv ("RANVIK_REPORTING_DETAILS", "all", FALSE);

  gst_init (&argc, &argv);
  ranvik_init ();

  int ret;
  if (opts.media_info) {
    ret = _run_media_info (opts, uri);
  } else {
    RanvikRunner *runner = ranvik_runner_new ();
    ret = _run_descriptor (opts, runner, uri);
    gst_object_unref (runner);
  }

  g_free (opts.output);
  g_free (opts.reference);
  ranvik_deinit ();
  gst_deinit ();
  return ret;
}
