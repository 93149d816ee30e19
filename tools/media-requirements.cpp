/* What a scenario needs from its medium, what the medium offers, and the
 * reason a test is skipped when the two do not meet. */
#include "media-requirements.h"

#include <gst/pbutils/pbutils.h>

#include <cstdlib>
#include <cstring>

namespace media_requirements {

namespace {

// Indexed by TrackType, so the order here must follow the enum: audio, video, text. The same index
// picks the description key here, the word in skip messages, and the slot in Medium::tracks.
const char *const TRACK_KEYS[N_TRACK_TYPES] = {
  "min-audio-track", "min-video-track", "min-text-track",
};
const char *const TRACK_NAMES[N_TRACK_TYPES] = { "audio", "video", "text" };
const char *const DURATION_KEY = "min-media-duration";

/* A whole text as a number: "2", "2.5", "(double)2.5", "\"2\"". */
std::optional<double>
parse_number (const char *text)
{
  // A missing value parses as no number, so the caller keeps its default requirement.
  if (!text)
    return std::nullopt;
  std::string s = text;
  // g_strstrip trims the buffer in place and writes a new terminating NUL, but the std::string
  // keeps its old length; the resize cuts it back to that NUL. For "  2.5 ", the length goes from
  // 6 to 3.
  g_strstrip (s.data ());
  s.resize (strlen (s.c_str ()));
  // Drops a serialized type prefix, so "(double)2.5" becomes "2.5". An opening parenthesis that is
  // never closed is not a number.
  if (!s.empty () && s[0] == '(') {
    auto close = s.find (')');
    if (close == std::string::npos)
      return std::nullopt;
    s.erase (0, close + 1);
  }
  // Unquotes a serialized string: "\"2\"" becomes "2". A lone quote character is kept and then
  // fails to parse.
  if (s.size () >= 2 && s.front () == '"' && s.back () == '"')
    s = s.substr (1, s.size () - 2);
  if (s.empty ())
    return std::nullopt;
  gchar *end = nullptr;
  // g_ascii_strtod ignores the locale, so "2.5" reads the same in every locale. Any trailing text
  // is refused: "2s" gives nullopt, not 2.
  double value = g_ascii_strtod (s.c_str (), &end);
  if (!end || *end != '\0')
    return std::nullopt;
  return value;
}

std::optional<double>
number_field (const GstStructure *s, const char *field)
{
  // A field that is absent gives nullopt, which to_count turns into a requirement of 0.
  const GValue *v = gst_structure_get_value (s, field);
  if (!v)
    return std::nullopt;
  // String fields go through parse_number, so "2" and "(int)2" count the same as a numeric field.
  if (G_VALUE_HOLDS_STRING (v))
    return parse_number (g_value_get_string (v));
  // Any type GLib can turn into a double is accepted, so an int field of 2 gives 2.0. Other types
  // are ignored rather than guessed at.
  if (!g_value_type_transformable (G_VALUE_TYPE (v), G_TYPE_DOUBLE))
    return std::nullopt;
  GValue d = G_VALUE_INIT;
  g_value_init (&d, G_TYPE_DOUBLE);
  g_value_transform (v, &d);
  double value = g_value_get_double (&d);
  g_value_unset (&d);
  return value;
}

bool
bool_field (const GstStructure *s, const char *field)
{
  gboolean value = FALSE;
  // A typed boolean wins. Otherwise only the string "true" counts, in any case; "yes", "1" and a
  // missing field all give false.
  if (gst_structure_get_boolean (s, field, &value))
    return value;
  const gchar *text = gst_structure_get_string (s, field);
  return text && g_ascii_strcasecmp (text, "true") == 0;
}

int
to_count (std::optional<double> value)
{
  // Missing, zero, negative and NaN values all mean no requirement. NaN fails `> 0`, so it lands
  // here too.
  if (!value || !(*value > 0))
    return 0;
  // Rounds half up and caps at 1000, so the cast cannot overflow. 2.5 gives 3, 2.4 gives 2, 0.3
  // gives 0, and 1e9 gives 1000.
  return *value > 1000 ? 1000 : static_cast<int> (*value + 0.5);
}

std::string
seconds_text (double seconds)
{
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Three significant digits, written with a '.' whatever the locale: 12.345 prints as "12.3" and
  // 0.5 as "0.5".
  g_ascii_formatd (buf, sizeof buf, "%.3g", seconds);
  return buf;
}

/* ---- XML media descriptor ---- */

struct XmlState {
  // Duration and seekability are written straight into the caller's medium. Track counts are
  // collected here and copied only after a whole document has parsed.
  Medium *medium;
  bool saw_file = false;
  int tracks[N_TRACK_TYPES] = { 0, 0, 0 };
};

const char *
attribute (const gchar **names, const gchar **values, const char *name)
{
  // GMarkup ends the names array with a NULL entry, which is what stops this scan.
  for (int i = 0; names[i]; i++)
    if (strcmp (names[i], name) == 0)
      return values[i];
  return nullptr;
}

void
xml_start (GMarkupParseContext *, const gchar *element, const gchar **names,
    const gchar **values, gpointer data, GError **)
{
  auto &state = *static_cast<XmlState *> (data);
  if (strcmp (element, "file") == 0) {
    state.saw_file = true;
    if (const char *d = attribute (names, values, "duration")) {
      gchar *end = nullptr;
      // Base 0 also accepts "0x" hexadecimal and leading-zero octal. Zero, GST_CLOCK_TIME_NONE and
      // values with trailing text leave the duration unknown.
      guint64 duration = g_ascii_strtoull (d, &end, 0);
      if (end && *end == '\0' && duration > 0 && duration != GST_CLOCK_TIME_NONE)
        state.medium->duration = duration;
    }
    // Only the exact text "true" means seekable; any other value, such as "TRUE", records the
    // medium as not seekable.
    if (const char *s = attribute (names, values, "seekable"))
      state.medium->seekable = strcmp (s, "true") == 0;
    return;
  }
  if (strcmp (element, "stream") != 0)
    return;
  /* Streams recorded from pads (frame descriptions) repeat the discovered
   * ones. */
  if (attribute (names, values, "padname"))
    return;
  // An explicit type wins. Without one, the caps prefix decides: "video/x-raw" counts as video,
  // "image/png" as video, and "text/x-raw" as a subtitle.
  const char *type = attribute (names, values, "type");
  std::string kind = type ? type : "";
  if (kind.empty ()) {
    const char *caps = attribute (names, values, "caps");
    std::string c = caps ? caps : "";
    if (g_str_has_prefix (c.c_str (), "audio/"))
      kind = "audio";
    else if (g_str_has_prefix (c.c_str (), "video/") || g_str_has_prefix (c.c_str (), "image/"))
      kind = "video";
    else if (g_str_has_prefix (c.c_str (), "text/") || g_str_has_prefix (c.c_str (), "subtitle/"))
      kind = "subtitle";
  }
  // Kinds outside these, such as "container", count toward no track type.
  if (kind == "audio")
    state.tracks[AUDIO]++;
  else if (kind == "video" || kind == "image")
    state.tracks[VIDEO]++;
  else if (kind == "subtitle")
    state.tracks[TEXT]++;
}

bool
read_xml (const std::string &text, Medium &medium, std::string &error)
{
  // Only the medium pointer is set; the other fields keep their defaults, so every count starts at
  // zero.
  XmlState state { &medium };
  GMarkupParser parser = {};
  parser.start_element = xml_start;
  // Only start_element is set: the counts come from attributes alone, and element text is never
  // looked at.
  GMarkupParseContext *ctx = g_markup_parse_context_new (&parser,
      G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
  GError *err = nullptr;
  // end_parse is what catches text that stops inside an element. Without it a truncated descriptor
  // would parse as valid.
  bool ok = g_markup_parse_context_parse (ctx, text.c_str (), text.size (), &err)
      && g_markup_parse_context_end_parse (ctx, &err);
  g_markup_parse_context_free (ctx);
  if (!ok) {
    error = std::string ("not a media descriptor: ") + (err ? err->message : "parse error");
    g_clear_error (&err);
    return false;
  }
  if (!state.saw_file) {
    error = "not a media descriptor: no <file> element";
    return false;
  }
  // Marks the tracks as counted, so unmet compares them. A medium with no <stream> elements then
  // has zero tracks of each type.
  medium.known = true;
  for (int t = 0; t < N_TRACK_TYPES; t++)
    medium.tracks[t] = state.tracks[t];
  return true;
}

/* ---- media-info key file ---- */

bool
read_key_file (const std::string &text, Medium &medium, std::string &error)
{
  g_autoptr (GKeyFile) kf = g_key_file_new ();
  g_autoptr (GError) err = nullptr;
  if (!g_key_file_load_from_data (kf, text.c_str (), text.size (), G_KEY_FILE_NONE, &err)) {
    // The text did not start with '<', so it is neither form; the error names both.
    error = std::string ("neither a media descriptor nor a media-info key file: ")
        + err->message;
    return false;
  }
  if (!g_key_file_has_group (kf, "media-info")) {
    error = "a key file without a [media-info] group";
    return false;
  }
  // Base 10 here, unlike the XML reader. Zero, GST_CLOCK_TIME_NONE and values with trailing text
  // leave the duration unknown.
  g_autofree gchar *duration = g_key_file_get_value (kf, "media-info", "file-duration", nullptr);
  if (duration) {
    gchar *end = nullptr;
    guint64 d = g_ascii_strtoull (duration, &end, 10);
    if (end && *end == '\0' && d > 0 && d != GST_CLOCK_TIME_NONE)
      medium.duration = d;
  }
  g_autoptr (GError) bool_error = nullptr;
  // A missing or non-boolean key leaves seekable unknown rather than false.
  gboolean seekable = g_key_file_get_boolean (kf, "media-info", "seekable", &bool_error);
  if (!bool_error)
    medium.seekable = seekable;
  // Reversibility is known only when the playback-tests group has this key. An empty value means
  // the test passed; any text is the error, which the skip message then quotes.
  if (g_key_file_has_key (kf, "playback-tests", "reverse-playback-error", nullptr)) {
    g_autofree gchar *reverse = g_key_file_get_string (kf, "playback-tests",
        "reverse-playback-error", nullptr);
    medium.reversible = !reverse || !*reverse;
    medium.reverse_error = reverse ? reverse : "";
  }
  return true;
}

} // namespace

bool
Requirements::any () const
{
  // Any one non-zero requirement is enough for the caller to go and learn about the medium.
  if (min_duration > 0 || seek || reverse)
    return true;
  for (int count : min_tracks)
    if (count > 0)
      return true;
  return false;
}

Requirements
from_structure (const GstStructure *description)
{
  Requirements r;
  // A scenario without a description asks for nothing, so any() is false.
  if (!description)
    return r;
  // A zero or negative duration is ignored, leaving min_duration at 0.
  if (auto d = number_field (description, DURATION_KEY); d && *d > 0)
    r.min_duration = *d;
  for (int t = 0; t < N_TRACK_TYPES; t++)
    r.min_tracks[t] = to_count (number_field (description, TRACK_KEYS[t]));
  r.seek = bool_field (description, "seek");
  r.reverse = bool_field (description, "reverse-playback");
  return r;
}

Requirements
from_key_file (GKeyFile *key_file, const char *group)
{
  Requirements r;
  // Listing values are serialized, so "(double)2.5" is read the same way as in a structure.
  auto value = [&] (const char *key) {
    g_autofree gchar *v = g_key_file_get_value (key_file, group, key, nullptr);
    return parse_number (v);
  };
  // The value is trimmed and then compared to "true" in any case; a missing key gives false.
  auto flag = [&] (const char *key) {
    g_autofree gchar *v = g_key_file_get_value (key_file, group, key, nullptr);
    return v && g_ascii_strcasecmp (g_strstrip (v), "true") == 0;
  };
  if (auto d = value (DURATION_KEY); d && *d > 0)
    r.min_duration = *d;
  for (int t = 0; t < N_TRACK_TYPES; t++)
    r.min_tracks[t] = to_count (value (TRACK_KEYS[t]));
  r.seek = flag ("seek");
  r.reverse = flag ("reverse-playback");
  return r;
}

bool
discover (const std::string &uri, GstClockTime timeout, Medium &medium, std::string &error)
{
  g_autoptr (GError) err = nullptr;
  // The timeout bounds how long discovering this one URI may take.
  g_autoptr (GstDiscoverer) discoverer = gst_discoverer_new (timeout, &err);
  if (!discoverer) {
    error = std::string ("cannot discover: ") + (err ? err->message : "no discoverer");
    return false;
  }
  g_autoptr (GstDiscovererInfo) info = gst_discoverer_discover_uri (discoverer, uri.c_str (),
      &err);
  // Any result other than OK, even with info present, fails the discovery. The error is added only
  // when GLib set one.
  if (!info || gst_discoverer_info_get_result (info) != GST_DISCOVERER_OK) {
    error = std::string ("could not discover ") + uri
        + (err ? std::string (": ") + err->message : "");
    return false;
  }
  GList *lists[N_TRACK_TYPES] = {
    gst_discoverer_info_get_audio_streams (info),
    gst_discoverer_info_get_video_streams (info),
    gst_discoverer_info_get_subtitle_streams (info),
  };
  // Each list is counted and then freed; none of its stream infos are kept.
  for (int t = 0; t < N_TRACK_TYPES; t++) {
    medium.tracks[t] = static_cast<int> (g_list_length (lists[t]));
    gst_discoverer_stream_info_list_free (lists[t]);
  }
  medium.known = true;
  GstClockTime duration = gst_discoverer_info_get_duration (info);
  // A duration of 0 is treated as unknown, like GST_CLOCK_TIME_NONE, so it never causes a duration
  // skip.
  if (duration != 0 && GST_CLOCK_TIME_IS_VALID (duration))
    medium.duration = duration;
  medium.seekable = gst_discoverer_info_get_seekable (info) != FALSE;
  return true;
}

bool
is_media_info_key_file (const std::string &text)
{
  g_autoptr (GKeyFile) kf = g_key_file_new ();
  // Text that does not load as a key file counts as false; no error is reported.
  return g_key_file_load_from_data (kf, text.c_str (), text.size (), G_KEY_FILE_NONE, nullptr)
      && g_key_file_has_group (kf, "media-info");
}

bool
read_description (const std::string &text, Medium &medium, std::string &error)
{
  // Leading whitespace is skipped. Empty or all-blank text goes to the key-file reader.
  size_t first = text.find_first_not_of (" \t\r\n");
  if (first != std::string::npos && text[first] == '<')
    return read_xml (text, medium, error);
  return read_key_file (text, medium, error);
}

std::string
unmet (const Requirements &requirements, const Medium &medium)
{
  std::string why;
  // Joins reasons with "; ", with nothing before the first one.
  auto add = [&why] (const std::string &reason) { why += (why.empty () ? "" : "; ") + reason; };

  // Track counts are compared only once they have been counted; an unknown medium never fails on
  // tracks.
  if (medium.known) {
    for (int t = 0; t < N_TRACK_TYPES; t++) {
      int needed = requirements.min_tracks[t];
      // A requirement of 0 always passes. For 2 audio tracks against 1: "needs 2 audio tracks, the
      // medium has 1".
      if (medium.tracks[t] >= needed)
        continue;
      add ("needs " + std::to_string (needed) + " " + TRACK_NAMES[t] + " track"
          + (needed == 1 ? "" : "s") + ", the medium has " + std::to_string (medium.tracks[t]));
    }
  }
  // Compares in nanoseconds. 2.5 s becomes 2.5e9 ns; a medium of 2e9 ns gives "needs at least 2.5
  // s of media, the medium lasts 2 s". An unknown duration never fails.
  if (requirements.min_duration > 0 && GST_CLOCK_TIME_IS_VALID (medium.duration)
      && medium.duration < requirements.min_duration * GST_SECOND) {
    add ("needs at least " + seconds_text (requirements.min_duration)
        + " s of media, the medium lasts "
        + seconds_text (static_cast<double> (medium.duration) / GST_SECOND) + " s");
  }
  // The optional equals false only when non-seekability is known; nullopt never matches. A reverse
  // requirement also needs seeking, so a non-seekable medium fails it here.
  if ((requirements.seek || requirements.reverse) && medium.seekable == false) {
    add ("seeks, the medium is not seekable");
  } else if (requirements.reverse && medium.reversible == false) {
    add ("plays backwards, the medium cannot be played backwards"
        + (medium.reverse_error.empty () ? std::string () : " (" + medium.reverse_error + ")"));
  }
  return why;
}

} // namespace media_requirements
