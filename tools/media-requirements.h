/* What a scenario needs from the medium it plays, what a medium offers, and
 * whether the one meets the other. Shared by ranvik-1.0 (which discovers
 * the URI of a playback element itself) and ranvik-suite-1.0 (which reads a
 * media-info file or a descriptor made by ranvik-describe-1.0, once per
 * medium), so that both skip a test for the same reasons, in the same
 * words. */
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>

namespace media_requirements {

/* The skip message of a test whose medium does not meet its scenario's
 * requirements starts with this. */
constexpr const char *SKIP_PREFIX = "unmet scenario requirements: ";

enum TrackType { AUDIO, VIDEO, TEXT, N_TRACK_TYPES };

/* Read from a scenario's description: `min-media-duration` (seconds),
 * `min-audio-track`, `min-video-track`, `min-text-track`, and the flags
 * `seek` and `reverse-playback` (the medium must then be seekable, or
 * playable backwards, when that is known). */
struct Requirements {
  double min_duration = 0;
  int min_tracks[N_TRACK_TYPES] = { 0, 0, 0 };
  bool seek = false;
  bool reverse = false;

  /* Whether anything about the medium must be known to check them. */
  bool any () const;
};

/* What is known about one medium; what is not known is never a reason to
 * skip. */
struct Medium {
  bool known = false;           /* the tracks were counted */
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  int tracks[N_TRACK_TYPES] = { 0, 0, 0 };
  std::optional<bool> seekable;
  /* Only a media-info key file knows: its reverse playback test failed. */
  std::optional<bool> reversible;
  std::string reverse_error;
};

/* From the description structure ("meta") of a scenario. */
Requirements from_structure (const GstStructure *description);

/* From the group of a scenario listing (ranvik-1.0 --list-scenarios
 * --scenarios-defs-output-file), whose values are serialized. */
Requirements from_key_file (GKeyFile *key_file, const char *group);

/* Discovers @uri in this process (at most @timeout). False, with @error,
 * when it could not be discovered. */
bool discover (const std::string &uri, GstClockTime timeout, Medium &medium, std::string &error);

/* Reads a medium description from @text: the XML media descriptor (stream
 * counts, duration, seekability) or the media-info key file (duration,
 * seekability, the reverse playback test), told apart by their content.
 * What the text says is merged into @medium. False, with @error, when it is
 * neither. */
bool read_description (const std::string &text, Medium &medium, std::string &error);

/* Whether @text is a media-info key file (with its [media-info] group),
 * which --set-media-info does not read. */
bool is_media_info_key_file (const std::string &text);

/* Why @medium does not meet @requirements ("needs 2 audio tracks, the medium
 * has 1"; several reasons joined with "; "), or "" when it meets them or
 * too little is known to tell. */
std::string unmet (const Requirements &requirements, const Medium &medium);

} // namespace media_requirements
