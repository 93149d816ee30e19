/* Every example of the documentation runs as written: the code blocks of
 * README.md, the no-fill blocks (.nf/.fi) of each man page and the test
 * files that `ranvik-1.0 --inspect-action-type meta` shows.
 *
 *   test-examples README.md PAGE...
 *
 * A block is preceded by a marker that says what it is:
 *   example            shell commands, run with `set -e` in the work folder
 *   example exit=N     shell commands whose last one exits with N
 *   example file=NAME  a file written as NAME into the work folder
 *   example python     a Python program (needs Debian's gi)
 *   example python-shell  shell commands that run Python (gi and pytest)
 *   not-run: REASON    shown only (it builds the tree, say)
 * written `<!-- ... -->` in Markdown and `.\" ...` in roff; an unmarked
 * block fails the test, so none can be added without being run. A marker
 * `example-setup: COMMANDS` (one line) runs COMMANDS at that point (media the
 * examples name, made at test time). Each document runs in its own
 * temporary folder, blocks in order, with the built programs first on
 * PATH (RANVIK_TEST_TOOLSDIR). */
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

std::vector<std::string> documents;

struct Block {
  std::string marker; /* "" when unmarked */
  std::string text;
  int line = 0;
};

std::string
read_file (const std::string &path)
{
  std::ifstream in (path);
  std::stringstream s;
  s << in.rdbuf ();
  return s.str ();
}

std::vector<std::string>
lines_of (const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in (text);
  for (std::string line; std::getline (in, line);)
    out.push_back (line);
  return out;
}

std::string
strip (const std::string &s)
{
  size_t b = s.find_first_not_of (" \t");
  size_t e = s.find_last_not_of (" \t");
  return b == std::string::npos ? "" : s.substr (b, e - b + 1);
}

/* Fenced (```) and indented (4 spaces after a blank line) code blocks. */
std::vector<Block>
markdown_blocks (const std::string &text)
{
  static const std::regex marker_re (R"(^<!-- ((?:example|not-run:).*?) -->$)");
  std::vector<Block> blocks;
  auto lines = lines_of (text);
  std::string marker;
  for (size_t i = 0; i < lines.size (); i++) {
    std::smatch m;
    if (std::regex_match (lines[i], m, marker_re)) {
      std::string found = m[1];
      if (found.rfind ("example-setup:", 0) == 0)
        blocks.push_back ({ "setup", found.substr (14) + "\n", int (i + 1) });
      else
        marker = found;
      continue;
    }
    if (lines[i].rfind ("```", 0) == 0) {
      Block b { marker, "", int (i + 1) };
      for (i++; i < lines.size () && lines[i].rfind ("```", 0) != 0; i++)
        b.text += lines[i] + "\n";
      blocks.push_back (b);
      marker.clear ();
      continue;
    }
    bool after_blank = i == 0 || strip (lines[i - 1]).empty ()
        || std::regex_match (lines[i - 1], marker_re);
    if (after_blank && lines[i].rfind ("    ", 0) == 0 && !strip (lines[i]).empty ()) {
      Block b { marker, "", int (i + 1) };
      for (; i < lines.size () && (lines[i].rfind ("    ", 0) == 0 || strip (lines[i]).empty ()); i++)
        b.text += (lines[i].size () > 4 ? lines[i].substr (4) : "") + "\n";
      i--;
      blocks.push_back (b);
      marker.clear ();
      continue;
    }
    if (!strip (lines[i]).empty ())
      marker.clear ();
  }
  return blocks;
}

std::string
unroff (const std::string &line)
{
  std::string out;
  for (size_t i = 0; i < line.size (); i++) {
    if (line[i] != '\\' || i + 1 >= line.size ()) {
      out += line[i];
      continue;
    }
    char c = line[++i];
    if (c == '-' || c == '\\')
      out += c;
    else if (c == 'e')
      out += '\\';
    else if (c == '&')
      ;
    else if (c == 'f' && i + 1 < line.size ())
      i++;
    else if (c == '(' && line.compare (i + 1, 2, "aq") == 0)
      out += '\'', i += 2;
    else
      out += '\\', out += c;
  }
  return out;
}

/* The .nf/.fi blocks of a man page, and its example-setup comments (as
 * blocks marked "setup"). */
std::vector<Block>
roff_blocks (const std::string &text)
{
  static const std::regex marker_re (R"(^\.\\" ((?:example|not-run:).*)$)");
  std::vector<Block> blocks;
  auto lines = lines_of (text);
  std::string marker;
  for (size_t i = 0; i < lines.size (); i++) {
    std::smatch m;
    if (std::regex_match (lines[i], m, marker_re)) {
      std::string found = m[1];
      if (found.rfind ("example-setup:", 0) == 0)
        blocks.push_back ({ "setup", found.substr (14) + "\n", int (i + 1) });
      else
        marker = found;
      continue;
    }
    if (lines[i] == ".nf") {
      Block b { marker, "", int (i + 1) };
      for (i++; i < lines.size () && lines[i] != ".fi"; i++)
        b.text += unroff (lines[i]) + "\n";
      blocks.push_back (b);
      marker.clear ();
    }
  }
  return blocks;
}

std::map<std::string, std::string>
example_env ()
{
  /* The built programs first, then the python3 that has gi and pytest,
   * which finds the pytest plugin in the source tree. */
  const char *tools = g_getenv ("RANVIK_TEST_TOOLSDIR");
  const char *python = g_getenv ("RANVIK_TEST_PYTHON");
  std::string path = std::string (tools ? tools : "") + ":";
  if (python && *python) {
    g_autofree gchar *dir = g_path_get_dirname (python);
    path += std::string (dir) + ":";
  }
  path += g_getenv ("PATH");
  const char *plugin = g_getenv ("RANVIK_PYTHON_DIR");
  return { { "PATH", path }, { "NO_COLOR", "1" }, { "PYTHONPATH", plugin ? plugin : "" },
    { "PYTHONDONTWRITEBYTECODE", "1" } };
}

std::string
quote (const std::string &s)
{
  g_autofree gchar *q = g_shell_quote (s.c_str ());
  return q;
}

/* Runs every block of @blocks in a fresh folder; failures name @document
 * and the block's line. */
void
run_blocks (const std::string &document, const std::vector<Block> &blocks)
{
  std::string dir = temp_dir ();
  auto env = example_env ();
  static const std::regex exit_re (R"(^example exit=(-?\d+)$)");
  static const std::regex file_re (R"(^example file=(\S+)$)");
  for (auto &b : blocks) {
    std::string where = document + ":" + std::to_string (b.line);
    std::smatch m;
    if (b.marker.rfind ("not-run:", 0) == 0) {
      EXPECT_GT (strip (b.marker.substr (8)).size (), 0u) << where << ": not-run needs a reason";
      continue;
    }
    if (b.marker.empty ()) {
      ADD_FAILURE () << where << ": a code block without a marker (example, example exit=N, "
                     "example file=NAME, example python or not-run: REASON):\n" << b.text;
      continue;
    }
    if (std::regex_match (b.marker, m, file_re)) {
      write_file (dir, m[1], b.text);
      continue;
    }
    RunResult r;
    int wanted = 0;
    const char *python = g_getenv ("RANVIK_TEST_PYTHON");
    bool needs_python = b.marker == "example python" || b.marker == "example python-shell";
    if (needs_python && (!python || !*python)) {
      std::cout << where << ": skipped, no python3 with gi and pytest\n";
      continue;
    }
    if (needs_python) {
      /* An interpreter built without the sanitizers of this build has to
       * load their runtime first. */
      auto python_env = env;
      if (const char *preload = g_getenv ("RANVIK_TEST_PYTHON_PRELOAD"); preload && *preload)
        python_env["LD_PRELOAD"] = preload;
      if (b.marker == "example python") {
        write_file (dir, "example.py", b.text);
        r = run_command ({ python, dir + "/example.py" }, python_env, 120);
      } else {
        r = run_command ({ "bash", "-e", "-o", "pipefail", "-c", "cd " + quote (dir) + "\n" + b.text },
            python_env, 120);
      }
    } else if (b.marker == "example" || b.marker == "setup") {
      r = run_command ({ "bash", "-e", "-o", "pipefail", "-c", "cd " + quote (dir) + "\n" + b.text },
          env, 120);
    } else if (std::regex_match (b.marker, m, exit_re)) {
      wanted = std::stoi (m[1]);
      r = run_command ({ "bash", "-c", "cd " + quote (dir) + "\n" + b.text }, env, 120);
      wanted = wanted & 0xff;
    } else {
      ADD_FAILURE () << where << ": unknown marker '" << b.marker << "'";
      continue;
    }
    EXPECT_FALSE (r.signaled) << where;
    EXPECT_EQ (r.status & 0xff, wanted) << where << ": the example\n" << b.text
                                        << "exited with " << r.status << "\n--- stdout ---\n"
                                        << r.out << "\n--- stderr ---\n" << r.err;
  }
}

} // namespace

TEST (Examples, ReadmeAndManPagesRunAsWritten)
{
  ASSERT_FALSE (documents.empty ());
  for (auto &path : documents) {
    std::string text = read_file (path);
    ASSERT_FALSE (text.empty ()) << path;
    bool roff = path.size () > 2 && path.compare (path.size () - 2, 2, ".1") == 0;
    auto blocks = roff ? roff_blocks (text) : markdown_blocks (text);
    EXPECT_FALSE (blocks.empty ()) << path << " has no example";
    SCOPED_TRACE (path);
    run_blocks (path, blocks);
  }
}

/* The documentation of the test file fields (-t meta) shows complete test
 * files: each runs and passes. */
TEST (Examples, MetaFieldExamplesAreTestFilesThatPass)
{
  auto help = run_ranvik ({ "--inspect-action-type", "meta" });
  ASSERT_EQ (help.status, 0) << help.err;
  /* Every field of a test file is listed, with the type it is read as. */
  for (auto field : { "[args=({string})]", "[configs=({GstStructure as string})]",
           "[expected-issues=({GstStructure as string})]",
           "[overrides=({GstStructure as string})]",
           "[features-rank=({GstStructure as string})]", "[monitor-all-pipelines=(boolean)]" })
    EXPECT_TRUE (contains (help.out, field)) << field << " missing in\n" << help.out;
  auto lines = lines_of (help.out);
  std::vector<std::string> files;
  for (size_t i = 0; i < lines.size (); i++) {
    if (strip (lines[i]).rfind ("```", 0) != 0)
      continue;
    /* Blocks with an info string ("``` ranvik-scenario") are synopses. */
    bool example = strip (lines[i]) == "```";
    size_t indent = lines[i].find ('`');
    std::string file;
    for (i++; i < lines.size () && strip (lines[i]) != "```"; i++)
      file += (lines[i].size () > indent ? lines[i].substr (indent) : "") + "\n";
    if (example)
      files.push_back (file);
  }
  ASSERT_GE (files.size (), 4u) << help.out;
  std::string dir = temp_dir ();
  for (size_t i = 0; i < files.size (); i++) {
    std::string path = write_file (dir, "meta" + std::to_string (i) + ".ranviktest", files[i]);
    auto r = run_ranvik ({ "--use-fakesinks", "--set-test-file", path }, {}, 60);
    EXPECT_EQ (r.status, 0) << "the example\n" << files[i] << "\n--- stdout ---\n" << r.out
                            << "\n--- stderr ---\n" << r.err;
  }
}

int
main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  for (int i = 1; i < argc; i++)
    documents.push_back (argv[i]);
  return RUN_ALL_TESTS ();
}
