/* --merge: the results files of the shards of one suite, run on several
 * machines, made into one verdict: one summary, one JUnit file, one HTML
 * page, written by the same writers as a single run's.
 *
 * A merge is never green on partial results: every shard 1..N must be
 * there exactly once, all built from the same selection of tests, and
 * every selected test must be in exactly one of them. Anything else is
 * named and makes the status 1; the outputs are still written, with the
 * tests no shard ran listed as not run. */
#include "suite.h"

#include <cstdio>
#include <set>

namespace suite {

namespace {

const char *const PROGRAM = "ranvik-suite-1.0";
/* Names listed in one message before "and N more". */
constexpr size_t MAX_NAMES = 10;

std::string
shard_label (const RunInfo &info)
{
  return std::to_string (info.shard_index) + "/" + std::to_string (info.shard_count);
}

std::string
name_list (const std::vector<std::string> &names)
{
  std::string s;
  for (size_t i = 0; i < names.size () && i < MAX_NAMES; i++)
    s += (i ? ", " : "") + names[i];
  if (names.size () > MAX_NAMES)
    s += " and " + std::to_string (names.size () - MAX_NAMES) + " more";
  return s;
}

} // namespace

int
merge_results (const Options &options)
{
  std::vector<ShardResults> shards;
  try {
    for (const auto &path : options.paths)
      shards.push_back (read_results (path));
  } catch (const UsageError &e) {
    fprintf (stderr, "%s: %s\n", PROGRAM, e.message.c_str ());
    return 2;
  }

  std::vector<std::string> problems;
  const ShardResults &ref = shards.front ();
  const RunInfo &r = ref.info;

  /* One selection and one number of shards. */
  bool same_selection = true;
  for (const auto &s : shards) {
    if (s.info.selection_hash != r.selection_hash) {
      same_selection = false;
      problems.push_back (s.file + " comes from another selection of tests ("
          + std::to_string (s.info.selection.size ()) + " tests, " + s.info.selection_hash.substr (0, 12)
          + ") than " + ref.file + " (" + std::to_string (r.selection.size ()) + " tests, "
          + r.selection_hash.substr (0, 12) + ")");
    } else if (s.info.shard_count != r.shard_count) {
      problems.push_back (s.file + " is shard " + shard_label (s.info) + " but " + ref.file
          + " is shard " + shard_label (r) + ": they belong to different splits");
    }
  }

  if (r.selection.empty ())
    problems.push_back ("the shards selected no test at all");

  /* Every shard exactly once. */
  std::map<int, std::vector<std::string>> by_index;
  for (const auto &s : shards)
    if (s.info.shard_count == r.shard_count)
      by_index[s.info.shard_index].push_back (s.file);
  for (int i = 1; i <= r.shard_count; i++) {
    auto it = by_index.find (i);
    std::string label = std::to_string (i) + "/" + std::to_string (r.shard_count);
    if (it == by_index.end ())
      problems.push_back ("shard " + label + " is missing");
    else if (it->second.size () > 1)
      problems.push_back ("shard " + label + " is given more than once: "
          + name_list (it->second));
  }

  /* Every selected test in exactly one shard. */
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < r.selection.size (); i++)
    position.emplace (r.selection[i], i);
  std::vector<Test> merged (r.selection.size ());
  std::vector<const ShardResults *> source (r.selection.size (), nullptr);
  std::vector<std::string> foreign, duplicated;
  for (const auto &s : shards) {
    if (s.info.selection_hash != r.selection_hash)
      continue;
    for (const auto &t : s.tests) {
      auto it = position.find (t.name);
      if (it == position.end ()) {
        foreign.push_back (t.name + " (" + s.file + ")");
        continue;
      }
      if (source[it->second]) {
        duplicated.push_back (t.name + " (" + source[it->second]->file + ", " + s.file + ")");
        continue;
      }
      source[it->second] = &s;
      merged[it->second] = t;
    }
  }
  if (!foreign.empty ())
    problems.push_back (std::to_string (foreign.size ())
        + " test(s) are not in the selection: " + name_list (foreign));
  if (!duplicated.empty ())
    problems.push_back (std::to_string (duplicated.size ())
        + " test(s) are in more than one shard: " + name_list (duplicated));
  std::vector<std::string> missing;
  for (size_t i = 0; i < merged.size (); i++)
    if (!source[i]) {
      missing.push_back (r.selection[i]);
      Test &t = merged[i];
      t.name = r.selection[i];
      t.verdict = Verdict::NotRun;
      t.verdict_message = "not run: in no shard's results";
    }
  if (!missing.empty ())
    problems.push_back (std::to_string (missing.size ())
        + " selected test(s) are in no shard's results: " + name_list (missing));

  /* What was merged. */
  double wall = 0;
  bool interrupted = false, logs_kept = true;
  printf ("Merging %zu results file(s) of %zu selected test(s):\n", shards.size (),
      r.selection.size ());
  for (const auto &s : shards) {
    printf ("  shard %-7s %5zu test(s) in %-10s %s%s\n", shard_label (s.info).c_str (),
        s.tests.size (), format_duration (s.info.wall_seconds).c_str (), s.file.c_str (),
        s.info.interrupted ? " (interrupted)" : "");
    wall = std::max (wall, s.info.wall_seconds);
    interrupted |= s.info.interrupted;
    logs_kept &= s.info.logs_kept;
  }
  fflush (stdout);

  /* The combined outputs: the shards ran side by side, so the run took as
   * long as the slowest of them. */
  print_summary (merged, wall, interrupted, logs_kept);
  bool written = true;
  if (!options.junit_xml.empty ())
    written &= write_junit (merged, options.junit_xml, wall, logs_kept);
  if (!options.html.empty ())
    written &= write_html (merged, options.html, wall);
  if (!options.durations_out.empty ()) {
    bool found = false;
    try {
      Durations d = load_durations (options.durations_out, found);
      record_durations (d, merged);
      std::string error;
      if (!save_durations (options.durations_out, d, error)) {
        fprintf (stderr, "%s: cannot write %s: %s\n", PROGRAM, options.durations_out.c_str (),
            error.c_str ());
        written = false;
      }
    } catch (const UsageError &e) {
      fprintf (stderr, "%s: %s\n", PROGRAM, e.message.c_str ());
      written = false;
    }
  }

  if (!problems.empty ()) {
    fprintf (stderr, "%s: the merged results are incomplete or inconsistent:\n", PROGRAM);
    for (const auto &p : problems)
      fprintf (stderr, "  %s\n", p.c_str ());
    if (!same_selection)
      fprintf (stderr, "  (give every shard the same tests, options and -k)\n");
  }
  bool bad = !problems.empty () || interrupted || !written;
  for (const auto &t : merged)
    bad |= verdict_is_bad (t.verdict);
  return bad ? 1 : 0;
}

/* A merge reads results files: options that choose or run tests have no
 * meaning there and would be silently ignored. */
void
check_merge_options (const Options &o)
{
  if (o.paths.empty ())
    throw UsageError { "--merge needs the results files of the shards (written with --results)" };
  const std::pair<bool, const char *> unused[] = {
    { !o.media.empty (), "--media" }, { !o.scenarios.empty (), "--scenarios" },
    { !o.selectors.empty (), "-k" }, { o.list, "--list" },
    { o.shard_count > 0 || o.shard_auto, "--shard" }, { o.shard_total != 0, "--shard-total" },
    { !o.durations.empty (), "--durations" }, { !o.results.empty (), "--results" },
    { !o.known_failures.empty (), "--known-failures" }, { o.retries > 0, "--retry-failed" },
    { !o.logs_dir.empty (), "--logs-dir" },
  };
  for (const auto &[given, name] : unused)
    if (given)
      throw UsageError { std::string (name) + " does not go with --merge (the shards chose and "
          "ran the tests)" };
}

} // namespace suite
