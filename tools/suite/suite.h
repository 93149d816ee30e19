/* ranvik-suite-1.0: the pieces of the suite runner and what they share.
 *
 * Everything runs on one thread, the default main context: child processes
 * are watched with GSubprocess, the report server reads its clients with
 * asynchronous GIO calls, and timers check timeouts and stalls. */
#pragma once

#include <glib.h>

#include "media-requirements.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace suite {

/* How one run of ranvik-1.0 ended. */
enum class Outcome {
  NotRun,
  Passed,
  Failed,      /* non-zero exit status */
  TimedOut,    /* stopped after --timeout */
  Stalled,     /* stopped after --stall-timeout without progress */
  Crashed,     /* ended by a signal the runner did not send */
  Skipped,     /* the test said it must be skipped (missing plug-in...) */
  Interrupted, /* stopped because the runner itself was interrupted */
};

const char *outcome_name (Outcome outcome);
/* Parses the names of outcome_name(); nullopt for anything else. */
std::optional<Outcome> outcome_from_name (const std::string &name);

/* What a test counts as once its attempts and the known failures are
 * weighed. */
enum class Verdict {
  NotRun,
  Passed,
  Flaky,          /* failed, then passed on a retry */
  KnownFailure,   /* failed exactly as a known-failures entry says */
  UnexpectedPass, /* has a known-failures entry but passed: the entry can go */
  Skipped,
  Failed,         /* any other end, including timeouts, stalls and crashes */
};

const char *verdict_name (Verdict verdict);
struct Test;
/* The verdict, or for failed tests how they ended ("timed-out"...). */
std::string result_label (const Test &test);
/* Verdicts that make the exit status 1. */
bool verdict_is_bad (Verdict verdict);

/* One entry of the known-failures file. */
struct KnownFailure {
  std::string pattern;  /* glob on test names */
  Outcome outcome = Outcome::Failed;
  std::vector<std::string> issue_ids; /* each must be among the critical reports */
  std::string reason;
  std::string location; /* file:line, for messages */
  bool matched = false; /* some selected test uses it */
};

/* One message received from a test through the report server. */
struct Message {
  std::string type;     /* "report", "action", "action-done", "skip-test", ... */
  std::string json;     /* the text as received */
  /* For reports: */
  std::string issue_id;
  std::string level;
  std::string summary;
  std::string detected_on;
  std::string details;
};

/* One run of a test. */
struct Attempt {
  Outcome outcome = Outcome::NotRun;
  int exit_status = 0;       /* as the program returned it, e.g. -18 */
  int signal = 0;            /* the ending signal, if any */
  double duration = 0;       /* seconds */
  std::string dir;           /* its log directory */
  std::string message;       /* one line saying why it did not pass */
  std::vector<Message> messages;       /* reports, actions, skips (no positions) */
  size_t dropped_messages = 0;         /* beyond the kept maximum */
  std::vector<std::string> critical_issues; /* issue ids of critical reports, in order, unique */
  std::optional<Message> first_critical;
  std::string skip_reason;
  bool connected = false;
  gint64 last_position = -1;
};

struct Test {
  std::string name;
  std::vector<std::string> args; /* ranvik-1.0 arguments (no program name) */
  std::string source;            /* the test file, or the media file */
  std::string group;             /* leading part of the name: folder, playback.SCENARIO */
  std::vector<Attempt> attempts;
  const KnownFailure *known = nullptr;
  /* What the playback test's scenario needs of its medium, and why the
   * medium does not meet it ("" when it does or cannot be known): such a
   * test is skipped without being run. */
  media_requirements::Requirements requirements;
  std::string unmet;
  unsigned fail_on_skip = 0;     /* the SkipKind bits that make a skip a failure */
  Verdict verdict = Verdict::NotRun;
  std::string verdict_message;

  const Attempt *last () const { return attempts.empty () ? nullptr : &attempts.back (); }
};

/* Why a test was skipped, as --fail-on-skip names it. */
enum SkipKind : unsigned {
  SKIP_MISSING_PLUGIN = 1 << 0,  /* an element or decoder is not installed */
  SKIP_REQUIREMENTS = 1 << 1,    /* the medium does not have what the scenario needs */
  SKIP_OTHER = 1 << 2,
  SKIP_ALL = SKIP_MISSING_PLUGIN | SKIP_REQUIREMENTS | SKIP_OTHER,
};

struct Options {
  std::vector<std::string> paths;     /* test files and folders */
  std::vector<std::string> media;
  std::vector<std::string> scenarios;
  std::string pipeline_template;
  std::vector<std::string> selectors; /* -k */
  bool list = false;
  int jobs = 0;
  double timeout = 300;
  double stall_timeout = 60;
  int retries = 0;
  int shard_index = 0, shard_count = 0; /* 1-based; 0: no sharding */
  bool shard_auto = false;            /* --shard auto: from the CI's variables */
  int shard_total = 0;                /* --shard-total, with JOB_COMPLETION_INDEX */
  std::string shard_source;           /* where the shard came from, for the user */
  std::string durations;              /* --durations: balance the shards */
  std::string durations_out;          /* --durations-out: record them */
  std::string results;                /* --results */
  bool merge = false;                 /* --merge: paths are results files */
  std::string known_failures;
  std::string logs_dir;
  bool logs_dir_is_temporary = false;
  std::string junit_xml;
  std::string html;
  std::string program;                /* ranvik-1.0 */
  unsigned fail_on_skip = 0;          /* SkipKind bits */
};

/* A usage error: printed as "ranvik-suite-1.0: MESSAGE" and exit status 2. */
struct UsageError {
  std::string message;
};

/* ---- discovery.cpp ---- */

/* Collects the tests the options describe, named and sorted, with -k and
 * --shard applied. Throws UsageError. */
std::vector<Test> discover_tests (const Options &options);
/* True when @name is selected by the -k patterns (all tests without any). */
bool selected (const std::vector<std::string> &selectors, const std::string &name);
/* Whether the test at @position of the sorted selection belongs to the
 * @index-th (1-based) of @count round-robin slices. */
bool in_shard (size_t position, int index, int count);

/* The selected tests before any split (sorted by name, -k applied).
 * Throws UsageError. discover_tests is this followed by take_shard. */
std::vector<Test> discover_selection (const Options &options);

/* ---- shard.cpp ---- */

/* Measured seconds per test name. */
using Durations = std::map<std::string, double>;

/* Fills the shard of --shard auto from CI_NODE_INDEX/CI_NODE_TOTAL or from
 * JOB_COMPLETION_INDEX and --shard-total. Throws UsageError. */
void resolve_auto_shard (Options &options);
/* Reads a durations file. A missing file sets @found to false and gives no
 * durations; anything else wrong throws UsageError naming the file. */
Durations load_durations (const std::string &path, bool &found);
/* Writes @durations (sorted by name); false with @error when it cannot. */
bool save_durations (const std::string &path, const Durations &durations, std::string &error);
/* Adds (or replaces) the duration of the last run of every test that ran. */
void record_durations (Durations &durations, const std::vector<Test> &tests);

/* How the selected tests are dealt to the shards. */
struct ShardPlan {
  std::string method;               /* "round-robin" or "durations" */
  std::vector<int> shard_of;        /* per selected test, 1-based */
  std::vector<gint64> load_ms;      /* per shard: the sum of its tests' weights */
  gint64 median_ms = 0;             /* the weight of tests without a duration */
  size_t unknown = 0;               /* how many tests had none */
};
/* Round-robin in name order without @durations; otherwise the longest test
 * first onto the least-loaded shard (lowest index on ties), unknown tests
 * weighing the median. Depends only on @names, @count and @durations, so
 * that every machine computes the same split. */
ShardPlan plan_shards (const std::vector<std::string> &names, int count,
    const Durations *durations);

struct RunInfo;
/* This shard's part of @selection, with a note on standard error of where
 * the shard came from and how the split weighed the tests when either is
 * not plain; records the shard and the split in @info. */
std::vector<Test> take_shard (std::vector<Test> selection, const Options &options,
    const Durations *durations, RunInfo &info);

/* ---- results.cpp ---- */

/* What a results file says about the run besides its tests. */
struct RunInfo {
  std::vector<std::string> selection; /* every selected test, all shards */
  std::string selection_hash;
  int shard_index = 1, shard_count = 1;
  std::string split = "none";         /* "none", "round-robin", "durations" */
  double wall_seconds = 0;
  bool interrupted = false;
  bool logs_kept = false;
};

/* A stable digest of the selected names, in order. */
std::string selection_hash (const std::vector<std::string> &names);
/* Writes the results file; false (after printing why) when it cannot. */
bool write_results (const std::string &path, const std::vector<Test> &tests,
    const RunInfo &info);

struct ShardResults {
  std::string file;
  RunInfo info;
  std::vector<Test> tests;
};
/* Reads a results file; throws UsageError naming the file when it is
 * missing, truncated, not JSON, of another version or malformed. */
ShardResults read_results (const std::string &path);

/* ---- merge.cpp ---- */

/* --merge: combines the results files named in options.paths into one
 * summary, JUnit file and HTML page. Returns the exit status. */
int merge_results (const Options &options);
/* Refuses (UsageError) the options a merge has no use for: those that
 * choose or run tests. */
void check_merge_options (const Options &options);

/* ---- known-failures.cpp ---- */

/* Reads the known-failures file. Throws UsageError naming the file and line
 * of what is wrong. */
std::vector<KnownFailure> load_known_failures (const std::string &path);
const KnownFailure *find_known_failure (const std::vector<KnownFailure> &entries,
    const std::string &test_name);
/* The attempt ended as the known-failures entry says. */
bool fails_as_known (const KnownFailure *known, const Attempt &attempt);
/* The last attempt failed in a way a retry may cure, and retries are left. */
bool needs_retry (const Test &test, int retries);
/* Settles test.verdict and test.verdict_message from its attempts. */
void judge (Test &test);

/* What each known-failures entry matched, and what to do with it; also
 * settles the messages of unexpected passes, which depend on every test
 * the entry matched. Called once all tests are judged. Returns the advice
 * lines for the summary. */
std::vector<std::string> known_failures_advice (std::vector<Test> &tests,
    const std::vector<KnownFailure> &entries);

/* ---- requirements.cpp ---- */

/* Parses --fail-on-skip's value ("" for every kind, else a comma-separated
 * list of missing-plugin, requirements, other, all). Throws UsageError. */
unsigned parse_skip_kinds (const std::string &text);
/* Why the last attempt of @test was skipped. */
SkipKind skip_kind (const Test &test);
/* Learns what each medium of the playback tests offers (from its
 * MEDIUM.media_info file, else from ranvik-describe-1.0, once per medium)
 * and sets Test::unmet of the tests whose scenario needs more. */
void check_requirements (std::vector<Test> &tests, const Options &options);

/* ---- runner.cpp ---- */

/* Runs every test, with retries, and fills their attempts and verdicts.
 * Returns false when the run was interrupted. */
bool run_tests (std::vector<Test> &tests, const Options &options);

/* ---- outputs ---- */
/* @show_logs: the logs folder is kept, so it is worth naming. */
void print_summary (const std::vector<Test> &tests, double wall_seconds, bool interrupted,
    bool show_logs);
/* Both return false (after printing why) when the file cannot be written. */
bool write_junit (const std::vector<Test> &tests, const std::string &path, double wall_seconds,
    bool show_logs);
bool write_html (const std::vector<Test> &tests, const std::string &path, double wall_seconds);

/* ---- paths.cpp ---- */

/* The name of @name's folder in the logs folder: one path component, never
 * ".", ".." or hidden, distinct for distinct names, of bounded length. */
std::string log_component (const std::string &name);
/* Removes @path (a file or a folder tree) only when it names an entry of
 * the folder @root itself, as resolved on the file system; false when it
 * does not (nothing is removed). */
bool remove_inside (const std::string &root, const std::string &path);
/* Opens @path for reading only if it is a regular file (not through a
 * symbolic link, never blocking on a FIFO); -1 otherwise. */
int open_regular (const std::string &path);
/* Reads a file given on the command line (known failures, durations,
 * shard results): only a regular file of at most 64 MiB, so that a FIFO
 * cannot block the suite nor a device fill its memory. False with @why
 * (and @missing when there is no such file) otherwise. */
bool read_input_file (const std::string &path, std::string &text, std::string &why,
    bool *missing = nullptr);
/* @text for a terminal: control characters, C1 codes and bytes that are
 * not UTF-8 shown as escapes, on one line. */
std::string terminal_text (const std::string &text);

/* ---- util.cpp ---- */
std::string format_duration (double seconds);
/* The last @max_bytes of a regular file (whole lines, or the end of a
 * longer last line after "[...]"), valid UTF-8; "" for anything else. */
std::string file_tail (const std::string &path, size_t max_bytes);
/* Text safe for XML: valid UTF-8, without the control characters XML 1.0
 * forbids, markup-escaped. */
std::string xml_escape (const std::string &text);
std::string read_file (const std::string &path);
/* Removes a file, or a folder and everything in it (symbolic links are not
 * followed). */
void remove_tree (const std::string &path);
bool write_file (const std::string &path, const std::string &contents, std::string &error);
/* A one-line description of a report message for summaries. */
std::string describe_report (const Message &m);

} // namespace suite
