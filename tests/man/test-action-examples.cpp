/* Every example in the documentation of the action types
 * (`ranvik-1.0 --inspect-action-type all`) runs as written.
 *
 * In a description, an example is a fenced block without an info string
 * (a line "```"); a fence with one ("``` ranvik-scenario") shows a
 * synopsis. Each example is written as a scenario and run with
 * `ranvik-1.0 --set-scenario FILE PIPELINE` on the pipeline the table
 * below gives its action type (the default one otherwise), and must exit
 * with 0. An example that cannot run on its own is listed, with the
 * reason, in `kNotRunnable`: its lines must still parse as structures
 * that name action types.
 * A scenario line written in a description outside of a fenced block
 * fails the test, so no example escapes being run.
 *
 * The test files that "meta" shows are test-examples.cpp's. */
#include <gtest/gtest.h>

#include <glib.h>
#include <gst/gst.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

/* Media the pipelines name, made in the work folder before any example
 * runs: a one second clip, with a subtitle file beside it. */
const char *const kMedia =
    "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,"
    "framerate=30/1 ! vp8enc ! webmmux ! filesink location=clip.webm\n"
    "printf '1\\n00:00:00,000 --> 00:00:00,900\\nHello\\n\\n' > clip.webm.en.srt\n";

/* $(dir) stands for the work folder. */
const char *const kDefaultPipeline =
    "playbin uri=file://$(dir)/clip.webm video-sink=\"fakesink sync=true\" "
    "audio-sink=\"fakesink sync=true\"";

const std::map<std::string, std::string> kPipelines = {
  /* The example's checksum is that of this frame: 8x8 pixels of black. */
  { "set-vars", "videotestsrc num-buffers=5 pattern=black ! video/x-raw,format=GRAY8,"
                "width=8,height=8,framerate=30/1 ! fakesink sync=true enable-last-sample=true" },
  { "set-subtitle", "playbin uri=file://$(dir)/clip.webm video-sink=\"fakesink sync=true\" "
                    "audio-sink=\"fakesink sync=true\" text-sink=\"fakesink sync=true\"" },
};

/* Action type -> why its examples cannot run here (an external server, a
 * real device...). Every example runs today. */
const std::map<std::string, std::string> kNotRunnable = {};

/* Covered by test-examples.cpp: its examples are whole test files. */
const std::set<std::string> kElsewhere = { "meta" };

struct Example {
  std::string type;
  std::string text;
};

struct Section {
  std::string type;
  std::string text; /* with the fenced blocks */
  std::string prose; /* without them */
  std::vector<Example> examples;
};

std::string
strip (const std::string &s)
{
  size_t b = s.find_first_not_of (" \t");
  size_t e = s.find_last_not_of (" \t");
  return b == std::string::npos ? "" : s.substr (b, e - b + 1);
}

std::string
replace_all (std::string s, const std::string &from, const std::string &to)
{
  for (size_t at = s.find (from); at != std::string::npos; at = s.find (from, at + to.size ()))
    s.replace (at, from.size (), to);
  return s;
}

/* Splits the listing at its "## TYPE" headings and picks the examples out
 * of each section. */
std::vector<Section>
sections_of (const std::string &listing)
{
  std::vector<Section> sections;
  std::istringstream in (listing);
  std::vector<std::string> lines;
  for (std::string line; std::getline (in, line);)
    lines.push_back (line);
  for (size_t i = 0; i < lines.size (); i++) {
    if (lines[i].rfind ("## ", 0) == 0) {
      sections.push_back ({ strip (lines[i].substr (3)), "", "", {} });
      continue;
    }
    if (sections.empty ())
      continue;
    Section &s = sections.back ();
    s.text += lines[i] + "\n";
    if (strip (lines[i]).rfind ("```", 0) != 0) {
      s.prose += lines[i] + "\n";
      continue;
    }
    bool example = strip (lines[i]) == "```";
    size_t indent = lines[i].find ('`');
    std::string block;
    for (i++; i < lines.size () && strip (lines[i]) != "```"; i++) {
      s.text += lines[i] + "\n";
      block += (lines[i].size () > indent ? lines[i].substr (indent) : strip (lines[i])) + "\n";
    }
    if (i < lines.size ())
      s.text += lines[i] + "\n";
    if (example)
      s.examples.push_back ({ s.type, block });
  }
  return sections;
}

std::vector<std::string>
pipeline_args (const std::string &type, const std::string &dir)
{
  auto found = kPipelines.find (type);
  std::string pipeline = replace_all (found != kPipelines.end () ? found->second : kDefaultPipeline,
      "$(dir)", dir);
  gint argc = 0;
  gchar **argv = nullptr;
  g_autoptr (GError) error = nullptr;
  std::vector<std::string> args;
  if (!g_shell_parse_argv (pipeline.c_str (), &argc, &argv, &error)) {
    ADD_FAILURE () << pipeline << ": " << error->message;
    return args;
  }
  for (gint i = 0; i < argc; i++)
    args.push_back (argv[i]);
  g_strfreev (argv);
  return args;
}

class ActionTypeExamples : public testing::Test {
protected:
  static void
  SetUpTestSuite ()
  {
    listing_ = new RunResult (run_ranvik ({ "--inspect-action-type", "all" }));
  }
  static void
  TearDownTestSuite ()
  {
    delete listing_;
    listing_ = nullptr;
  }
  static RunResult *listing_;
};

RunResult *ActionTypeExamples::listing_ = nullptr;

} // namespace

/* Each example runs on its pipeline and the run passes. */
TEST_F (ActionTypeExamples, RunAsWritten)
{
  ASSERT_EQ (listing_->status, 0) << describe (*listing_);
  auto sections = sections_of (listing_->out);
  ASSERT_GT (sections.size (), 30u) << listing_->out;

  std::string dir = temp_dir ();
  auto media = run_command ({ "bash", "-e", "-c", "cd '" + dir + "'\n" + kMedia }, {}, 60);
  ASSERT_EQ (media.status, 0) << describe (media);

  std::set<std::string> types;
  for (auto &section : sections)
    types.insert (section.type);
  std::set<std::string> seen;
  size_t ran = 0;
  for (auto &section : sections) {
    if (kElsewhere.count (section.type) || section.examples.empty ())
      continue;
    seen.insert (section.type);
    for (size_t i = 0; i < section.examples.size (); i++) {
      auto &example = section.examples[i];
      std::string where = "the example of '" + example.type + "'";
      std::string path = write_file (dir, example.type + "-" + std::to_string (i) + ".scenario",
          example.text);
      if (auto listed = kNotRunnable.find (example.type); listed != kNotRunnable.end ()) {
        EXPECT_FALSE (strip (listed->second).empty ()) << where << ": not runnable, but why?";
        /* Its structure at least: each line is a structure naming an
         * action type of the listing. */
        gst_init (nullptr, nullptr);
        std::istringstream lines (example.text);
        for (std::string line; std::getline (lines, line);) {
          if (strip (line).empty () || strip (line)[0] == '#')
            continue;
          GstStructure *structure = gst_structure_new_from_string (line.c_str ());
          EXPECT_NE (structure, nullptr) << where << ": '" << line << "' does not parse";
          if (!structure)
            continue;
          EXPECT_TRUE (types.count (gst_structure_get_name (structure)))
              << where << ": '" << line << "' names no action type";
          gst_structure_free (structure);
        }
        continue;
      }
      std::vector<std::string> args = { "--set-scenario", path };
      for (auto &word : pipeline_args (example.type, dir))
        args.push_back (word);
      auto r = run_ranvik (args, {}, 60);
      ran++;
      EXPECT_FALSE (r.signaled) << where;
      EXPECT_EQ (r.status, 0) << where << ":\n" << example.text << describe (r);
      /* And each of its actions did run. */
      std::istringstream lines (example.text);
      for (std::string line; std::getline (lines, line);) {
        std::string name = strip (line.substr (0, line.find (',')));
        if (!name.empty () && name[0] != '#')
          EXPECT_TRUE (contains (r.out, "Executing `" + name + "`"))
              << where << ": `" << name << "` was not executed\n" << describe (r);
      }
    }
  }
  /* The listing has examples (a parser that finds none tests nothing). */
  EXPECT_TRUE (seen.count ("seek")) << listing_->out;
  EXPECT_GT (ran, 0u);
  for (auto &[type, reason] : kNotRunnable)
    EXPECT_TRUE (seen.count (type)) << "'" << type << "' is listed as not runnable but has "
                                       "no example any more";
  for (auto &[type, pipeline] : kPipelines)
    EXPECT_TRUE (seen.count (type)) << "'" << type << "' has a pipeline but no example";
}

/* A scenario line in a description, outside of a fenced block, is an
 * example that nothing runs: it must be fenced. */
TEST_F (ActionTypeExamples, NoneOutsideAFencedBlock)
{
  ASSERT_EQ (listing_->status, 0) << describe (*listing_);
  auto sections = sections_of (listing_->out);
  std::string names;
  for (auto &section : sections)
    names += (names.empty () ? "" : "|") + std::regex_replace (section.type,
        std::regex (R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  std::regex line_re ("(^|[\\s'\"`])(" + names + "), [a-zA-Z][\\w-]*=");
  for (auto &section : sections) {
    std::smatch m;
    EXPECT_FALSE (std::regex_search (section.prose, m, line_re))
        << "'" << section.type << "' shows an example outside of a fenced block: '"
        << m.str (0) << "'\n" << section.text;
  }
}
