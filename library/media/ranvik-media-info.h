/* ranvik: the key-file description of a media file (size, duration,
 * seekability, caps of its streams, and three playback tests). */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _RanvikStreamInfo RanvikStreamInfo;

struct _RanvikStreamInfo {
  GstCaps *caps;
  /* (element-type RanvikStreamInfo): the streams of a container */
  GList *children;
};

typedef struct {
  GstClockTime duration;
  gboolean is_image;
  guint64 file_size;
  gboolean seekable;
  /* Failure texts of the playback tests, NULL when passed or not run. */
  gchar *playback_error;
  gchar *reverse_playback_error;
  gchar *track_switch_error;
  gchar *uri;
  /* The playback tests were not run. */
  gboolean discover_only;
  RanvikStreamInfo *stream_info;
} RanvikMediaInfo;

void ranvik_media_info_init (RanvikMediaInfo *mi);
void ranvik_media_info_clear (RanvikMediaInfo *mi);
void ranvik_media_info_free (RanvikMediaInfo *mi);

gchar *ranvik_media_info_to_string (RanvikMediaInfo *mi, gsize *length);
gboolean ranvik_media_info_save (RanvikMediaInfo *mi, const gchar *path, GError **err);
RanvikMediaInfo *ranvik_media_info_load (const gchar *path, GError **err);

gboolean ranvik_media_info_inspect_uri (RanvikMediaInfo *mi, const gchar *uri,
    gboolean discover_only, GError **err);
gboolean ranvik_media_info_compare (RanvikMediaInfo *expected, RanvikMediaInfo *extracted);

G_END_DECLS
