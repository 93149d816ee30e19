/* The man page of a program documents every option of its --help in its
 * OPTIONS section, and only options the program has.
 *
 *   test-man-pages PROGRAM PAGE
 *
 * The page is checked as man(1) renders it (no hyphenation, no
 * justification, wide lines): what counts is what a reader sees, whatever
 * the roff source looks like. */
#include <gtest/gtest.h>

#include <glib.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ranvik-test.h"

using namespace ranvik_test;

namespace {

std::string program_path;
std::string page_path;

/* Option names ("-l", "--list-scenarios") in the first column of GLib's
 * help lines ("  -l, --list-scenarios    List the..."). */
std::set<std::string>
help_options (const std::string &help)
{
  static const std::regex line_re (R"(^\s+(-[^\s].*?)(?:\s{2,}.*)?$)");
  static const std::regex option_re (R"((?:^|[\s,])(--?[A-Za-z0-9?][A-Za-z0-9-]*))");
  std::set<std::string> options;
  std::istringstream lines (help);
  for (std::string line; std::getline (lines, line);) {
    std::smatch m;
    if (!std::regex_match (line, m, line_re))
      continue;
    std::string column = m[1];
    for (std::sregex_iterator it (column.begin (), column.end (), option_re), end; it != end; ++it)
      options.insert ((*it)[1]);
  }
  return options;
}

bool
have_man ()
{
  g_autofree gchar *man = g_find_program_in_path ("man");
  return man != nullptr;
}

/* The OPTIONS section of the rendered page: its item headings are the
 * lines indented by 7 that start with a dash. */
std::set<std::string>
page_options (const std::string &rendered)
{
  static const std::regex option_re (R"((?:^|[\s,])(--?[A-Za-z0-9?][A-Za-z0-9-]*))");
  std::set<std::string> options;
  std::istringstream lines (rendered);
  bool in_options = false;
  for (std::string line; std::getline (lines, line);) {
    if (!line.empty () && line[0] != ' ') {
      in_options = line == "OPTIONS";
      continue;
    }
    if (!in_options || line.rfind ("       -", 0) != 0)
      continue;
    for (std::sregex_iterator it (line.begin (), line.end (), option_re), end; it != end; ++it)
      options.insert ((*it)[1]);
  }
  return options;
}

RunResult
render_page ()
{
  return run_command ({ "man", "--nh", "--nj", "-l", page_path },
      { { "MANWIDTH", "1000" }, { "MANPAGER", "cat" }, { "PAGER", "cat" },
          { "MAN_KEEP_FORMATTING", "" }, { "LC_ALL", "C.UTF-8" } });
}

} // namespace

TEST (ManPage, DocumentsEveryHelpOption)
{
  auto help = run_command ({ program_path, "--help" });
  ASSERT_EQ (help.status, 0) << help.err;
  auto options = help_options (help.out);
  ASSERT_GE (options.size (), 2u) << "no option found in the help of " << program_path
                                  << ":\n" << help.out;

  if (!have_man ())
    GTEST_SKIP () << "man(1) is not installed";
  auto page = render_page ();
  ASSERT_EQ (page.status, 0) << page.err;
  auto listed = page_options (page.out);
  for (auto &option : options)
    EXPECT_TRUE (listed.count (option))
        << page_path << " has no item for " << option << " of " << program_path
        << " --help in its OPTIONS section";
}

TEST (ManPage, ListsOnlyOptionsTheProgramHas)
{
  if (!have_man ())
    GTEST_SKIP () << "man(1) is not installed";
  auto help = run_command ({ program_path, "--help" });
  ASSERT_EQ (help.status, 0) << help.err;
  auto options = help_options (help.out);

  auto page = render_page ();
  ASSERT_EQ (page.status, 0) << page.err;
  auto listed = page_options (page.out);
  ASSERT_FALSE (listed.empty ()) << "no option item in the OPTIONS section of " << page_path;
  for (auto &option : listed)
    EXPECT_TRUE (options.count (option))
        << page_path << " lists " << option << ", which " << program_path << " --help lacks";
}

int
main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  if (argc != 3) {
    g_printerr ("usage: %s PROGRAM MAN-PAGE\n", argv[0]);
    return 2;
  }
  program_path = argv[1];
  page_path = argv[2];
  return RUN_ALL_TESTS ();
}
