/* Helpers of the end-to-end tests of the built-in action types: media files
 * made once per test program, the pipelines that play them, running a
 * scenario written at test time, and reading what ranvik-1.0 printed. */
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ranvik-test.h"

namespace actions_test {

using namespace ranvik_test;

constexpr guint64 SECOND = 1000000000;
constexpr guint64 MSECOND = 1000000;
/* How "[test-log]" prints an unknown position. */
constexpr guint64 NO_TIME = G_MAXUINT64;


/* Three seconds of theora video (20 frames a second) and vorbis audio in
 * @container ("oggmux" or "matroskamux"), made on first use. */
inline std::string
media_file (const std::string &muxer)
{
  static std::map<std::string, std::string> made;
  auto it = made.find (muxer);
  if (it != made.end ())
    return it->second;

  static const std::string dir = temp_dir ();
  const std::string path = dir + "/media-" + muxer + (muxer == "oggmux" ? ".ogg" : ".mkv");
  auto r = run_command ({ "gst-launch-1.0", "-q",
      "videotestsrc", "num-buffers=60", "!",
      "video/x-raw,framerate=20/1,width=160,height=120", "!", "theoraenc", "!", "queue", "!",
      "mux.",
      "audiotestsrc", "num-buffers=130", "samplesperbuffer=1024", "!",
      "audio/x-raw,rate=44100,channels=1", "!", "vorbisenc", "!", "queue", "!", "mux.",
      muxer, "name=mux", "!", "filesink", "location=" + path }, {}, 60);
  if (r.status != 0 || !g_file_test (path.c_str (), G_FILE_TEST_EXISTS)) {
    ADD_FAILURE () << "could not make " << path << "\n" << describe (r);
    return path;
  }
  made[muxer] = path;
  return path;
}

/* The Ogg file played through playbin, both streams to synchronised fakesinks. */
inline std::string
playbin_ogg ()
{
  return "playbin uri=file://" + media_file ("oggmux")
      + " video-sink=\"fakesink sync=true\" audio-sink=\"fakesink sync=true\"";
}

/* The Matroska file demuxed and decoded by decodebin. */
inline std::string
decodebin_mkv ()
{
  return "filesrc location=" + media_file ("matroskamux")
      + " ! decodebin name=dec dec. ! queue ! videoconvert ! fakesink sync=true"
        " dec. ! queue ! audioconvert ! fakesink sync=true";
}

/* Runs @pipeline under the scenario @text (written to a fresh file named
 * @name), with the test plug-in's action types available. */
inline RunResult
run_scenario (const std::string &name, const std::string &text, const std::string &pipeline,
    std::map<std::string, std::string> env = {}, int timeout_s = 60)
{
  const std::string path = write_file (temp_dir (), name, text);
  env["RANVIK_PLUGIN_PATH"] = RANVIK_TEST_ACTIONS_PLUGIN_DIR;
  return run_ranvik ({ "--set-scenario", path, pipeline }, env, timeout_s);
}

/* A "[test-log]" line of the test plug-in. */
struct LogLine {
  std::string label;
  guint64 position;
  size_t offset;
};

inline std::vector<LogLine>
log_lines (const std::string &out)
{
  static const std::regex re (R"(\[test-log\] label=(\S*) position=(\d+) )");
  std::vector<LogLine> lines;
  for (auto it = std::sregex_iterator (out.begin (), out.end (), re);
       it != std::sregex_iterator (); ++it) {
    lines.push_back ({ (*it)[1], g_ascii_strtoull ((*it)[2].str ().c_str (), nullptr, 10),
        static_cast<size_t> (it->position ()) });
  }
  return lines;
}

/* The first "[test-log]" line labelled @label, or one with an empty label
 * and offset npos. */
inline LogLine
log_line (const std::string &out, const std::string &label)
{
  for (const auto &l : log_lines (out))
    if (l.label == label)
      return l;
  return { "", NO_TIME, std::string::npos };
}

/* A completion line "⇨ Action `TYPE` at FILE:LINE done 'STATE' ...". */
struct DoneLine {
  std::string type;
  int line;
  std::string state;
  guint64 duration;
  size_t offset;
};

inline std::vector<DoneLine>
done_lines (const std::string &out)
{
  static const std::regex re (
      "⇨ Action `([^`]+)` at [^:\\n]+:(\\d+) done '([^']+)' [^(\\n]*\\(duration: "
      "(\\d+):(\\d+):(\\d+)\\.(\\d+)\\)");
  std::vector<DoneLine> lines;
  for (auto it = std::sregex_iterator (out.begin (), out.end (), re);
       it != std::sregex_iterator (); ++it) {
    auto num = [&] (int i) { return g_ascii_strtoull ((*it)[i].str ().c_str (), nullptr, 10); };
    lines.push_back ({ (*it)[1], static_cast<int> (num (2)), (*it)[3],
        ((num (4) * 60 + num (5)) * 60 + num (6)) * SECOND + num (7),
        static_cast<size_t> (it->position ()) });
  }
  return lines;
}

/* The completion line of the action written on @line of the scenario. */
inline DoneLine
done_line (const std::string &out, int line)
{
  for (const auto &d : done_lines (out))
    if (d.line == line)
      return d;
  return { "", line, "", NO_TIME, std::string::npos };
}

/* Neither a sequence-number nor a segment check of the monitors or of the
 * scenario fired (their summaries as the final report prints them). */
inline bool
no_seqnum_or_segment_issue (const std::string &out)
{
  static const char *const summaries[] = {
    "seqnum",
    "A segment doesn't have the proper time value after an ACCURATE seek",
    "A new segment event has different value than the received one",
    "Query position reported a value outside of the current expected segment",
    "EOS received without segment event before",
    "Buffer was received before a segment",
    "Position after a seek is wrong",
  };
  for (const char *summary : summaries)
    if (out.find (summary) != std::string::npos)
      return false;
  return true;
}

inline std::string
seconds (guint64 t)
{
  return std::to_string (static_cast<double> (t) / SECOND) + " s";
}

} // namespace actions_test
