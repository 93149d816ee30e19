/* Splitting a suite between the parallel jobs of a CI system: which shard
 * this run is (given, or read from the CI's variables), the durations file
 * that records how long each test takes, and the split itself.
 *
 * Every job computes the split on its own, from the same test list and the
 * same durations file, so the split depends on nothing else: weights are
 * whole milliseconds and ties are broken by position, never by the order of
 * a hash table or the rounding of a float sum. */
#include "suite.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <set>

namespace suite {

namespace {

const char *const DURATIONS_FORMAT = "ranvik-suite-durations";
constexpr gint64 DURATIONS_VERSION = 1;
/* The weight of every test when nothing is known at all. */
constexpr gint64 DEFAULT_WEIGHT_MS = 1000;

/* A whole decimal number and nothing else. */
bool
parse_count (const char *text, gint64 &out)
{
  if (!text || !*text)
    return false;
  for (const char *p = text; *p; p++)
    if (!g_ascii_isdigit (*p))
      return false;
  errno = 0;
  out = g_ascii_strtoll (text, nullptr, 10);
  return errno == 0 && out <= G_MAXINT;
}

gint64
weight_ms (double seconds)
{
  /* At least a millisecond: a split of zero-weight tests would pile them
   * all onto the first shard. */
  if (!(seconds > 0.001))
    return 1;
  if (seconds > 1e9)
    return gint64 (1e12);
  return std::llround (seconds * 1000);
}

} // namespace

void
resolve_auto_shard (Options &o)
{
  const char *ci_index = g_getenv ("CI_NODE_INDEX");
  const char *ci_total = g_getenv ("CI_NODE_TOTAL");
  const char *job_index = g_getenv ("JOB_COMPLETION_INDEX");
  gint64 index = 0, total = 0;

  if (ci_index && *ci_index) {
    if (!ci_total || !*ci_total)
      throw UsageError { "--shard auto: CI_NODE_INDEX is set but CI_NODE_TOTAL is not" };
    if (!parse_count (ci_index, index) || !parse_count (ci_total, total) || total < 1)
      throw UsageError { std::string ("--shard auto: CI_NODE_INDEX=") + ci_index
          + " and CI_NODE_TOTAL=" + ci_total + " are not a shard number and a count" };
    if (index < 1 || index > total)
      throw UsageError { std::string ("--shard auto: CI_NODE_INDEX=") + ci_index
          + " is out of range: it counts from 1 to CI_NODE_TOTAL=" + ci_total };
    if (o.shard_total && o.shard_total != total)
      throw UsageError { "--shard-total " + std::to_string (o.shard_total)
          + " contradicts CI_NODE_TOTAL=" + ci_total };
    o.shard_source = std::string ("CI_NODE_INDEX=") + ci_index + ", CI_NODE_TOTAL=" + ci_total;
  } else if (job_index && *job_index) {
    if (!o.shard_total)
      throw UsageError { std::string ("--shard auto: JOB_COMPLETION_INDEX=") + job_index
          + " is set: give the number of shards (the Job's completions) with --shard-total N" };
    if (!parse_count (job_index, index))
      throw UsageError { std::string ("--shard auto: JOB_COMPLETION_INDEX=") + job_index
          + " is not a shard number" };
    total = o.shard_total;
    if (index >= total)
      throw UsageError { std::string ("--shard auto: JOB_COMPLETION_INDEX=") + job_index
          + " is out of range: it counts from 0 to --shard-total - 1 = "
          + std::to_string (total - 1) };
    index += 1;
    o.shard_source = std::string ("JOB_COMPLETION_INDEX=") + job_index + ", --shard-total "
        + std::to_string (total);
  } else {
    throw UsageError { "--shard auto: neither CI_NODE_INDEX and CI_NODE_TOTAL nor "
        "JOB_COMPLETION_INDEX is set (outside CI, give --shard I/N)" };
  }
  o.shard_index = static_cast<int> (index);
  o.shard_count = static_cast<int> (total);
}

Durations
load_durations (const std::string &path, bool &found)
{
  Durations d;
  found = false;
  g_autoptr (GError) error = nullptr;
  std::string contents, why;
  bool missing = false;
  if (!read_input_file (path, contents, why, &missing)) {
    if (missing)
      return d;
    throw UsageError { "cannot read the durations file: " + why };
  }
  const gchar *text = contents.c_str ();
  const gsize length = contents.size ();
  found = true;
  auto bad = [&path] (const std::string &why) {
    return UsageError { path + ": not a durations file: " + why };
  };
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, text, static_cast<gssize> (length), &error))
    throw bad (error->message);
  JsonNode *root = json_parser_get_root (parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT (root))
    throw bad ("not a JSON object");
  JsonObject *o = json_node_get_object (root);
  const gchar *format = json_object_get_string_member_with_default (o, "format", "");
  if (!format || strcmp (format, DURATIONS_FORMAT) != 0)
    throw bad (std::string ("\"format\" is not \"") + DURATIONS_FORMAT + "\"");
  JsonNode *version = json_object_get_member (o, "version");
  if (!version || json_node_get_value_type (version) != G_TYPE_INT64)
    throw bad ("no \"version\" number");
  if (json_node_get_int (version) != DURATIONS_VERSION)
    throw UsageError { path + ": durations file of version "
        + std::to_string (json_node_get_int (version)) + ", this program reads version "
        + std::to_string (DURATIONS_VERSION) };
  JsonNode *map = json_object_get_member (o, "durations");
  if (!map || !JSON_NODE_HOLDS_OBJECT (map))
    throw bad ("no \"durations\" object");
  JsonObject *m = json_node_get_object (map);
  g_autoptr (GList) names = json_object_get_members (m);
  for (GList *l = names; l; l = l->next) {
    auto *name = static_cast<const gchar *> (l->data);
    JsonNode *v = json_object_get_member (m, name);
    GType type = JSON_NODE_HOLDS_VALUE (v) ? json_node_get_value_type (v) : G_TYPE_INVALID;
    if (type != G_TYPE_DOUBLE && type != G_TYPE_INT64)
      throw bad (std::string ("the duration of '") + name + "' is not a number");
    double seconds = json_node_get_double (v);
    if (!(seconds >= 0) || !std::isfinite (seconds))
      throw bad (std::string ("the duration of '") + name + "' is not 0 or more");
    d[name] = seconds;
  }
  return d;
}

bool
save_durations (const std::string &path, const Durations &durations, std::string &error)
{
  /* Written by hand rather than by a JSON generator: one test a line and
   * milliseconds without binary noise (2.314, not 2.3140000000000001) keep
   * the diffs of a file kept in a repository short. */
  std::string text = std::string ("{\n  \"format\" : \"") + DURATIONS_FORMAT
      + "\",\n  \"version\" : " + std::to_string (DURATIONS_VERSION)
      + ",\n  \"durations\" : {";
  bool first = true;
  for (const auto &[name, seconds] : durations) {
    g_autoptr (JsonNode) key = json_node_init_string (json_node_alloc (), name.c_str ());
    g_autofree gchar *quoted = json_to_string (key, FALSE);
    char number[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd (number, sizeof number, "%.3f", seconds);
    text += std::string (first ? "\n    " : ",\n    ") + quoted + " : " + number;
    first = false;
  }
  text += first ? "}\n}\n" : "\n  }\n}\n";
  g_autofree gchar *dir = g_path_get_dirname (path.c_str ());
  g_mkdir_with_parents (dir, 0755);
  return write_file (path, text, error);
}

void
record_durations (Durations &durations, const std::vector<Test> &tests)
{
  for (const auto &t : tests) {
    const Attempt *a = t.last ();
    /* A test stopped by an interruption says nothing about its length. */
    if (!a || a->outcome == Outcome::NotRun || a->outcome == Outcome::Interrupted)
      continue;
    durations[t.name] = a->duration;
  }
}

ShardPlan
plan_shards (const std::vector<std::string> &names, int count, const Durations *durations)
{
  ShardPlan plan;
  size_t n = names.size ();
  plan.shard_of.assign (n, 0);
  plan.load_ms.assign (count, 0);

  std::vector<gint64> weight (n, DEFAULT_WEIGHT_MS);
  if (!durations) {
    plan.method = "round-robin";
    for (size_t i = 0; i < n; i++) {
      plan.shard_of[i] = static_cast<int> (i % count) + 1;
      plan.load_ms[i % count] += weight[i];
    }
    return plan;
  }

  plan.method = "durations";
  std::vector<gint64> known;
  std::vector<bool> has (n, false);
  for (size_t i = 0; i < n; i++)
    if (auto it = durations->find (names[i]); it != durations->end ()) {
      weight[i] = weight_ms (it->second);
      has[i] = true;
      known.push_back (weight[i]);
    }
  /* Unknown tests weigh the median of the known ones of this selection,
   * else of the whole file. */
  if (known.empty ())
    for (const auto &[name, seconds] : *durations)
      known.push_back (weight_ms (seconds));
  if (!known.empty ()) {
    std::sort (known.begin (), known.end ());
    size_t mid = known.size () / 2;
    plan.median_ms = known.size () % 2 ? known[mid] : (known[mid - 1] + known[mid]) / 2;
  } else {
    plan.median_ms = DEFAULT_WEIGHT_MS;
  }
  for (size_t i = 0; i < n; i++)
    if (!has[i]) {
      weight[i] = plan.median_ms;
      plan.unknown++;
    }

  /* Longest first; equal weights in name order. */
  std::vector<size_t> order (n);
  std::iota (order.begin (), order.end (), 0);
  std::stable_sort (order.begin (), order.end (),
      [&weight] (size_t a, size_t b) { return weight[a] > weight[b]; });
  /* (load, shard): the least-loaded shard first, the lowest on ties. */
  std::set<std::pair<gint64, int>> shards;
  for (int s = 0; s < count; s++)
    shards.insert ({ 0, s });
  for (size_t i : order) {
    auto [load, s] = *shards.begin ();
    shards.erase (shards.begin ());
    plan.shard_of[i] = s + 1;
    plan.load_ms[s] = load + weight[i];
    shards.insert ({ plan.load_ms[s], s });
  }
  return plan;
}

/* This shard's part of the selection, with a note on standard error of
 * where the shard came from and how the split weighed the tests. */
std::vector<Test>
take_shard (std::vector<Test> selection, const Options &o, const Durations *durations,
    RunInfo &info)
{
  std::vector<std::string> names;
  for (const auto &t : selection)
    names.push_back (t.name);
  ShardPlan plan = plan_shards (names, o.shard_count, durations);
  std::vector<Test> mine;
  for (size_t i = 0; i < selection.size (); i++)
    if (plan.shard_of[i] == o.shard_index)
      mine.push_back (std::move (selection[i]));
  info.shard_index = o.shard_index;
  info.shard_count = o.shard_count;
  info.split = plan.method;

  if (!o.shard_auto && !durations)
    return mine;
  std::string note = "shard " + std::to_string (o.shard_index) + "/"
      + std::to_string (o.shard_count);
  if (o.shard_auto)
    note += " (from " + o.shard_source + ")";
  note += ": " + std::to_string (mine.size ()) + " of " + std::to_string (names.size ())
      + " test(s)";
  if (durations) {
    gint64 total = 0;
    for (gint64 l : plan.load_ms)
      total += l;
    note += ", about " + format_duration (plan.load_ms[o.shard_index - 1] / 1000.0) + " of "
        + format_duration (total / 1000.0) + " by the durations in " + o.durations;
    if (plan.unknown)
      note += " (" + std::to_string (plan.unknown)
          + " test(s) without a duration counted at the median, "
          + format_duration (plan.median_ms / 1000.0) + ")";
  } else {
    note += ", dealt in turn";
  }
  fprintf (stderr, "ranvik-suite-1.0: %s\n", note.c_str ());
  return mine;
}

} // namespace suite
