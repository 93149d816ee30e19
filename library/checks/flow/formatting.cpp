/* ranvikflow formatting: the text of each line of a flow recording.
 *
 * Logs are compared line by line across runs, so every text here is stable:
 * fixed part order, one time layout, structure fields sorted, volatile
 * fields left out by the caller's filters. */
#include "ranvikflow-private.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ranvik-ptr-private.h"
#include "ranvik-utils.h"

GST_DEBUG_CATEGORY_STATIC (ranvik_flow_formatting_debug);
#define GST_CAT_DEFAULT ranvik_flow_formatting_debug

namespace {

void
_ensure_debug_category ()
{
  static gsize once = 0;
  if (g_once_init_enter (&once)) {
    GST_DEBUG_CATEGORY_INIT (ranvik_flow_formatting_debug, "ranvikflowformat", 0,
        "ranvik flow recording formatter");
    g_once_init_leave (&once, 1);
  }
}

bool
_in_list (const gchar *const *list, const gchar *name)
{
  if (!list)
    return false;
  for (; *list; list++)
    if (strcmp (*list, name) == 0)
      return true;
  return false;
}

/* A segment or buffer part is printed when the logged list names it, or,
 * without a logged list, when the ignored list does not. */
bool
_passes (const gchar *const *logged, const gchar *const *ignored, const gchar *name)
{
  if (logged)
    return _in_list (logged, name);
  return !_in_list (ignored, name);
}

/* Appends @width decimal digits of @value, zero-padded. */
void
_append_digits (std::string &out, guint64 value, int width)
{
  char digits[20];
  for (int i = width - 1; i >= 0; i--) {
    digits[i] = static_cast<char> ('0' + value % 10);
    value /= 10;
  }
  out.append (digits, width);
}

/* "%u:%02u:%02u.%09u", written by hand: this runs for every recorded
 * buffer. */
void
_append_time (std::string &out, GstClockTime time)
{
  if (!GST_CLOCK_TIME_IS_VALID (time)) {
    out += "none";
    return;
  }
  const guint64 seconds = time / GST_SECOND;
  guint hours = static_cast<guint> (seconds / 3600);
  int width = 1;
  for (guint rest = hours / 10; rest; rest /= 10)
    width++;
  _append_digits (out, hours, width);
  out += ':';
  _append_digits (out, (seconds / 60) % 60, 2);
  out += ':';
  _append_digits (out, seconds % 60, 2);
  out += '.';
  _append_digits (out, time % GST_SECOND, 9);
}

void
_append_number (std::string &out, guint64 value)
{
  char text[32];
  int n = g_snprintf (text, sizeof text, "%" G_GUINT64_FORMAT, value);
  out.append (text, n);
}

/* Joins parts with ", ": called before each part. */
void
_separate (std::string &out, size_t start)
{
  if (out.size () > start)
    out += ", ";
}

void
_append_flags_nicknames (std::string &out, GFlagsClass *klass, guint flags)
{
  bool first = true;
  while (flags) {
    GFlagsValue *value = g_flags_get_first_value (klass, flags);
    if (!value || value->value == 0)
      break;
    if (!first)
      out += ' ';
    out += value->value_nick;
    first = false;
    flags &= ~value->value;
  }
}

void
_append_flags_nicknames (std::string &out, GType type, guint flags)
{
  GFlagsClass *klass = static_cast<GFlagsClass *> (g_type_class_ref (type));
  _append_flags_nicknames (out, klass, flags);
  g_type_class_unref (klass);
}

void
_append_hex_digest (std::string &out, GChecksumType type, const guint8 *data, gsize size)
{
  /* One checksum per thread and kind, reset between buffers: no allocation
   * per buffer. */
  struct Checksums {
    GChecksum *by_type[G_CHECKSUM_SHA384 + 1] = {};
    ~Checksums ()
    {
      for (GChecksum *checksum : by_type)
        if (checksum)
          g_checksum_free (checksum);
    }
  };
  static thread_local Checksums checksums;
  GChecksum *&checksum = checksums.by_type[type];
  if (!checksum)
    checksum = g_checksum_new (type);
  else
    g_checksum_reset (checksum);
  g_checksum_update (checksum, data, size);

  /* The digest's bytes, not its string: the string is allocated anew after
   * every reset. */
  guint8 digest[64];
  gsize digest_len = sizeof digest;
  g_checksum_get_digest (checksum, digest, &digest_len);
  static const char hex[] = "0123456789abcdef";
  char text[128];
  for (gsize i = 0; i < digest_len; i++) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 0xf];
  }
  out.append (text, 2 * digest_len);
}

/* Content ids of the "as-id" checksum type: one table for the whole run, so
 * that equal contents get equal ids on every pad. A hash map rather than a
 * structure: a long run sees many distinct contents. */
GMutex checksums_id_lock;
std::unordered_map<std::string, gint> *checksums_id = nullptr;

gint
_content_id (const guint8 *data, gsize size)
{
  std::string digest;
  _append_hex_digest (digest, G_CHECKSUM_SHA1, data, size);

  ranvik::Locker lock (&checksums_id_lock);
  if (!checksums_id)
    checksums_id = new std::unordered_map<std::string, gint> ();
  auto [entry, added] = checksums_id->try_emplace (std::move (digest),
      static_cast<gint> (checksums_id->size ()));
  return entry->second;
}

void
_append_content (std::string &out, GstBuffer *buffer, gint checksum_type, size_t start)
{
  if (checksum_type < RANVIK_FLOW_CHECKSUM_TYPE_RAW_HEX
      || checksum_type > RANVIK_FLOW_CHECKSUM_TYPE_SHA512)
    return;

  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    _ensure_debug_category ();
    GST_ERROR ("Buffer could not be mapped.");
    return;
  }

  _separate (out, start);
  switch (checksum_type) {
    case RANVIK_FLOW_CHECKSUM_TYPE_RAW_HEX: {
      out += "content=";
      char byte[8];
      for (gsize i = 0; i < map.size; i++) {
        int n = g_snprintf (byte, sizeof byte, i ? " 0x%02x" : "0x%02x", map.data[i]);
        out.append (byte, n);
      }
      break;
    }
    case RANVIK_FLOW_CHECKSUM_TYPE_AS_ID: {
      char text[32];
      int n = g_snprintf (text, sizeof text, "content-id=%d", _content_id (map.data, map.size));
      out.append (text, n);
      break;
    }
    case RANVIK_FLOW_CHECKSUM_TYPE_MD5:
    case RANVIK_FLOW_CHECKSUM_TYPE_SHA1:
    case RANVIK_FLOW_CHECKSUM_TYPE_SHA256:
    case RANVIK_FLOW_CHECKSUM_TYPE_SHA512:
      out += "checksum=";
      _append_hex_digest (out, static_cast<GChecksumType> (checksum_type), map.data, map.size);
      break;
    default:
      break;
  }
  gst_buffer_unmap (buffer, &map);
}

void
_append_meta (std::string &out, GstMeta *meta)
{
  GType api = meta->info->api;
  if (api == GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE) {
    auto *roi = reinterpret_cast<GstVideoRegionOfInterestMeta *> (meta);
    g_autofree gchar *text = g_strdup_printf (
        "GstVideoRegionOfInterestMeta[x=%u, y=%u, width=%u, height=%u]",
        roi->x, roi->y, roi->w, roi->h);
    out += text;
  } else if (api == GST_AUDIO_META_API_TYPE) {
    auto *audio = reinterpret_cast<GstAudioMeta *> (meta);
    const GstAudioInfo *info = &audio->info;
    std::string flags;
    _append_flags_nicknames (flags, GST_TYPE_AUDIO_FLAGS, GST_AUDIO_INFO_FLAGS (info));
    g_autofree gchar *text = g_strdup_printf (
        "GstAudioMeta[format=%s, layout=%s, rate=%d, bpf=%d, flags=%s, channels=%d, position=[",
        gst_audio_format_to_string (GST_AUDIO_INFO_FORMAT (info)),
        ranvik_flow_get_enum_nickname (GST_TYPE_AUDIO_LAYOUT, GST_AUDIO_INFO_LAYOUT (info)),
        GST_AUDIO_INFO_RATE (info), GST_AUDIO_INFO_BPF (info), flags.c_str (),
        GST_AUDIO_INFO_CHANNELS (info));
    out += text;
    for (gint i = 0; i < GST_AUDIO_INFO_CHANNELS (info) && i < 64; i++) {
      if (i)
        out += ", ";
      out += ranvik_flow_get_enum_nickname (GST_TYPE_AUDIO_CHANNEL_POSITION,
          info->position[i]);
    }
    out += "]]";
  } else {
    out += g_type_name (api);
  }
}

void
_append_metas (std::string &out, GstBuffer *buffer, size_t start)
{
  gpointer state = nullptr;
  bool any = false;
  while (GstMeta *meta = gst_buffer_iterate_meta (buffer, &state)) {
    if (meta->info->api == GST_PARENT_BUFFER_META_API_TYPE)
      continue;
    if (!any) {
      _separate (out, start);
      out += "meta=";
      any = true;
    } else {
      out += ", ";
    }
    _append_meta (out, meta);
  }
}

void
_append_segment (std::string &out, const GstSegment *segment, const gchar *const *logged,
    const gchar *const *ignored)
{
  const size_t start = out.size ();
  const bool is_time = segment->format == GST_FORMAT_TIME;
  auto value = [&] (const gchar *name, guint64 v) {
    _separate (out, start);
    out += name;
    out += '=';
    if (is_time)
      _append_time (out, v);
    else
      _append_number (out, v);
  };
  char text[64];

  if (_passes (logged, ignored, "format")) {
    _separate (out, start);
    g_autofree gchar *name = g_ascii_strup (gst_format_get_name (segment->format), -1);
    out += "format=";
    out += name ? name : "(null)";
  }
  if (_passes (logged, ignored, "start"))
    value ("start", segment->start);
  if (_passes (logged, ignored, "offset"))
    value ("offset", segment->offset);
  if (_passes (logged, ignored, "stop"))
    value ("stop", segment->stop);
  if (segment->rate != 1.0) {
    _separate (out, start);
    out.append (text, g_snprintf (text, sizeof text, "rate=%f", segment->rate));
  }
  if (segment->applied_rate != 1.0) {
    _separate (out, start);
    out.append (text, g_snprintf (text, sizeof text, "applied_rate=%f", segment->applied_rate));
  }
  if (segment->flags && _passes (logged, ignored, "flags")) {
    _separate (out, start);
    out.append (text, g_snprintf (text, sizeof text, "flags=0x%02x", segment->flags));
  }
  if (_passes (logged, ignored, "time"))
    value ("time", segment->time);
  if (_passes (logged, ignored, "base"))
    value ("base", segment->base);
  if (_passes (logged, ignored, "position"))
    value ("position", segment->position);
  if (GST_CLOCK_TIME_IS_VALID (segment->duration) && _passes (logged, ignored, "duration"))
    value ("duration", segment->duration);
}

bool
_event_is_logged (GstEvent *event, const gchar *name, gchar **ignored_event_types,
    gchar **logged_event_types, gchar **logged_upstream_event_types)
{
  const guint type = static_cast<guint> (GST_EVENT_TYPE (event));
  if ((type & GST_EVENT_TYPE_UPSTREAM) && !(type & GST_EVENT_TYPE_DOWNSTREAM)) {
    if (!_in_list (logged_upstream_event_types, name))
      return false;
  } else if (logged_event_types && !_in_list (logged_event_types, name)) {
    return false;
  }
  return !_in_list (ignored_event_types, name);
}

} // namespace

namespace ranvik::flow {

void
append_buffer (std::string &out, GstBuffer *buffer, gint checksum_type,
    const gchar *const *logged, const gchar *const *ignored)
{
  const size_t start = out.size ();

  if (checksum_type != RANVIK_FLOW_CHECKSUM_TYPE_NONE)
    _append_content (out, buffer, checksum_type, start);

  if (GST_BUFFER_DTS_IS_VALID (buffer) && _passes (logged, ignored, "dts")) {
    _separate (out, start);
    out += "dts=";
    _append_time (out, GST_BUFFER_DTS (buffer));
  }
  if (GST_BUFFER_PTS_IS_VALID (buffer) && _passes (logged, ignored, "pts")) {
    _separate (out, start);
    out += "pts=";
    _append_time (out, GST_BUFFER_PTS (buffer));
  }
  if (GST_BUFFER_DURATION_IS_VALID (buffer) && _passes (logged, ignored, "dur")) {
    _separate (out, start);
    out += "dur=";
    _append_time (out, GST_BUFFER_DURATION (buffer));
  }

  /* The low bits belong to the mini object (lockable, read-only...), not to
   * the buffer. */
  guint flags = GST_BUFFER_FLAGS (buffer) & ~(GST_MINI_OBJECT_FLAG_LAST - 1u);
  if (flags && _passes (logged, ignored, "flags")) {
    _separate (out, start);
    out += "flags=";
    /* Kept for the whole process, like the type itself. */
    static GFlagsClass *buffer_flags =
        static_cast<GFlagsClass *> (g_type_class_ref (GST_TYPE_BUFFER_FLAGS));
    _append_flags_nicknames (out, buffer_flags, flags);
  }

  if (_passes (logged, ignored, "meta"))
    _append_metas (out, buffer, start);
}

} // namespace ranvik::flow

/* ---------------------------------------------------------------------- */

GType
ranvik_flow_checksum_type_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    { RANVIK_FLOW_CHECKSUM_TYPE_NONE, "NONE", "none" },
    { RANVIK_FLOW_CHECKSUM_TYPE_AS_ID, "AS-ID", "as-id" },
    { RANVIK_FLOW_CHECKSUM_TYPE_RAW_HEX, "raw-hex", "raw-hex" },
    { RANVIK_FLOW_CHECKSUM_TYPE_MD5, "MD5", "md5" },
    { RANVIK_FLOW_CHECKSUM_TYPE_SHA1, "SHA-1", "sha1" },
    { RANVIK_FLOW_CHECKSUM_TYPE_SHA256, "SHA-256", "sha256" },
    { RANVIK_FLOW_CHECKSUM_TYPE_SHA512, "SHA-512", "sha512" },
    { 0, nullptr, nullptr },
  };
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static ("RanvikFlowChecksumType", values));
  return type;
}

/**
 * ranvik_flow_get_flags_nicknames:
 * @type: a flags type
 * @flags: a value of it
 *
 * Returns: (transfer full): the nicks of the flags set, separated by blanks;
 * empty when none is set.
 */
gchar *
ranvik_flow_get_flags_nicknames (GType type, guint flags)
{
  g_return_val_if_fail (G_TYPE_IS_FLAGS (type), nullptr);
  std::string out;
  _append_flags_nicknames (out, type, flags);
  return g_strdup (out.c_str ());
}

/**
 * ranvik_flow_get_enum_nickname:
 * @type: an enum type
 * @value: a value of it
 *
 * Returns: (transfer none): the nick of @value, or "unknown" for a value
 * the type does not have.
 */
const gchar *
ranvik_flow_get_enum_nickname (GType type, gint value)
{
  g_return_val_if_fail (G_TYPE_IS_ENUM (type), nullptr);
  GEnumClass *klass = static_cast<GEnumClass *> (g_type_class_ref (type));
  GEnumValue *enum_value = g_enum_get_value (klass, value);
  /* Enum classes of registered types stay alive for the process: the nick
   * outlives the unref. */
  const gchar *nick = enum_value ? enum_value->value_nick : "unknown";
  g_type_class_unref (klass);
  return nick;
}

/**
 * ranvik_flow_structure_cleanup:
 * @structure: a structure
 * @wanted_fields: (nullable): when given, the only fields to keep
 * @ignored_fields: (nullable): fields to leave out
 *
 * Returns: (transfer full): a structure of the same name holding the kept
 * fields sorted by name (ASCII, case-insensitive).
 */
GstStructure *
ranvik_flow_structure_cleanup (const GstStructure *structure, gchar **wanted_fields,
    gchar **ignored_fields)
{
  g_return_val_if_fail (structure != nullptr, nullptr);

  std::vector<const gchar *> names;
  const gint n_fields = gst_structure_n_fields (structure);
  for (gint i = 0; i < n_fields; i++) {
    const gchar *name = gst_structure_nth_field_name (structure, i);
    if (_in_list (ignored_fields, name))
      continue;
    if (wanted_fields && !_in_list (wanted_fields, name))
      continue;
    names.push_back (name);
  }
  std::stable_sort (names.begin (), names.end (),
      [] (const gchar *a, const gchar *b) { return g_ascii_strcasecmp (a, b) < 0; });

  GstStructure *result = gst_structure_new_empty (gst_structure_get_name (structure));
  for (const gchar *name : names)
    gst_structure_set_value (result, name, gst_structure_get_value (structure, name));
  return result;
}

/**
 * ranvik_flow_format_caps:
 * @caps: caps
 * @wanted_fields: (nullable): when given, the only fields to keep
 * @ignored_fields: (nullable): fields to leave out
 *
 * Returns: (transfer full): the caps with each structure cleaned up,
 * serialised.
 */
gchar *
ranvik_flow_format_caps (const GstCaps *caps, gchar **wanted_fields, gchar **ignored_fields)
{
  g_return_val_if_fail (GST_IS_CAPS (caps), nullptr);

  if (gst_caps_is_any (caps))
    return g_strdup ("ANY");

  auto clean = ranvik::GRef<GstCaps>::adopt (gst_caps_new_empty ());
  const guint size = gst_caps_get_size (caps);
  for (guint i = 0; i < size; i++) {
    GstStructure *structure = ranvik_flow_structure_cleanup (
        gst_caps_get_structure (caps, i), wanted_fields, ignored_fields);
    GstCapsFeatures *features = gst_caps_get_features (caps, i);
    gst_caps_append_structure_full (clean.get (), structure,
        features ? gst_caps_features_copy (features) : nullptr);
  }
  return gst_caps_to_string (clean.get ());
}

/**
 * ranvik_flow_format_segment:
 * @segment: a segment
 * @logged_fields: (nullable): when given, the only parts to print
 * @ignored_fields: (nullable): parts to leave out when no logged list is given
 *
 * Returns: (transfer full): the segment as "format=TIME, start=..., ...".
 */
gchar *
ranvik_flow_format_segment (const GstSegment *segment, gchar **logged_fields,
    gchar **ignored_fields)
{
  g_return_val_if_fail (segment != nullptr, nullptr);
  std::string out;
  _append_segment (out, segment, logged_fields, ignored_fields);
  return g_strdup (out.c_str ());
}

/**
 * ranvik_flow_format_buffer:
 * @buffer: a buffer
 * @checksum_type: a #RanvikFlowChecksumType
 * @logged_fields: (nullable): the "logged" structure
 * @ignored_fields: (nullable): the "ignored" structure
 *
 * Returns: (transfer full): the text after "buffer: " in a log line.
 */
gchar *
ranvik_flow_format_buffer (GstBuffer *buffer, gint checksum_type,
    GstStructure *logged_fields, GstStructure *ignored_fields)
{
  g_return_val_if_fail (GST_IS_BUFFER (buffer), nullptr);
  _ensure_debug_category ();

  g_auto (GStrv) logged = logged_fields ? ranvik_utils_get_strv (logged_fields, "buffer") : nullptr;
  g_auto (GStrv) ignored = ignored_fields ? ranvik_utils_get_strv (ignored_fields, "buffer") : nullptr;
  std::string out;
  ranvik::flow::append_buffer (out, buffer, checksum_type, logged, ignored);
  return g_strdup (out.c_str ());
}

/**
 * ranvik_flow_format_event:
 * @event: an event
 * @caps_properties: (nullable): caps fields to keep when no logged list
 *   applies to caps
 * @logged_fields: (nullable): the "logged" structure
 * @ignored_fields: (nullable): the "ignored" structure
 * @ignored_event_types: (nullable): event types never logged
 * @logged_event_types: (nullable): when given, the only event types logged
 * @logged_upstream_event_types: (nullable): upstream event types to log
 *
 * Returns: (transfer full) (nullable): the text after "event " in a log
 * line, or %NULL when the event is not to be logged.
 */
gchar *
ranvik_flow_format_event (GstEvent *event, gchar **caps_properties,
    GstStructure *logged_fields, GstStructure *ignored_fields,
    gchar **ignored_event_types, gchar **logged_event_types,
    gchar **logged_upstream_event_types)
{
  g_return_val_if_fail (GST_IS_EVENT (event), nullptr);
  _ensure_debug_category ();

  const gchar *name = gst_event_type_get_name (GST_EVENT_TYPE (event));
  if (!_event_is_logged (event, name, ignored_event_types, logged_event_types,
          logged_upstream_event_types))
    return nullptr;

  g_auto (GStrv) logged = logged_fields ? ranvik_utils_get_strv (logged_fields, name) : nullptr;
  g_auto (GStrv) ignored = ignored_fields ? ranvik_utils_get_strv (ignored_fields, name) : nullptr;

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      g_autofree gchar *text = ranvik_flow_format_segment (segment, logged, ignored);
      return g_strdup_printf ("%s: %s", name, text);
    }
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      g_autofree gchar *text = ranvik_flow_format_caps (caps,
          logged ? logged : caps_properties, ignored);
      return g_strdup_printf ("%s: %s;", name, text);
    }
    default:
      break;
  }

  const GstStructure *structure = gst_event_get_structure (event);
  if (!structure)
    return g_strdup_printf ("%s: (no structure)", name);

  GstStructure *clean = ranvik_flow_structure_cleanup (structure, logged, ignored);
  g_autofree gchar *text = gst_structure_to_string (clean);
  gst_structure_free (clean);
  return g_strdup_printf ("%s: %s", name, text);
}

void
_priv_ranvik_flow_formatting_deinit (void)
{
  ranvik::Locker lock (&checksums_id_lock);
  delete checksums_id;
  checksums_id = nullptr;
}
