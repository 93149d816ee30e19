/* Shared between the writer's discovery/serialization and its frame pass
 * (C++ only, not installed). */
#pragma once

#include "media-descriptor-writer-private.h"
#include "ranvik-ptr-private.h"

#include <unordered_map>

GST_DEBUG_CATEGORY_EXTERN (ranvik_media_descriptor_writer_debug);

/* Where the next frame of a recorded stream goes, so that recording stays
 * constant-time per frame on long files. */
struct RanvikRecordedStream {
  GList *last_frame = nullptr;
  guint n_frames = 0;
};

struct _RanvikMediaDescriptorWriterPrivate {
  GstElement *pipeline = nullptr;
  GstCaps *raw_caps = nullptr;
  GMainLoop *loop = nullptr;
  /* (element-type GstElementFactory) */
  GList *parsers = nullptr;
  RanvikMediaDescriptorWriterFlags flags = RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE;

  /* Guarded by the descriptor's lock. */
  std::unordered_map<RanvikMediaStreamNode *, RanvikRecordedStream> recorded;
  /* The first error of the frame pass, if any (main loop thread only). */
  gchar *pass_error = nullptr;
};

RanvikMediaFileNode *_writer_file (RanvikMediaDescriptorWriter *writer);

/* Runs the frame-analysis pass; false with @err set when it could not run
 * to the end of the media. */
bool _ranvik_media_descriptor_writer_analyze_frames (RanvikMediaDescriptorWriter *writer,
    RanvikMediaDescriptorWriterProgress progress, gpointer user_data, GError **err);
