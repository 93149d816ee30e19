/* Playback tests whose medium cannot give their scenario what it is about
 * (two audio tracks to switch between, enough media to seek in) are
 * skipped before they run, with the reason; and the kinds of skips
 * --fail-on-skip turns into failures. */
#include "suite.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace suite {

namespace mr = media_requirements;

namespace {

const char *const MISSING_PLUGIN_PREFIX = "missing plugin";
/* A descriptor of a medium should take seconds; this is for media that
 * make the describing program hang. */
constexpr guint DESCRIBE_TIMEOUT_S = 60;

std::string
describe_program (const Options &options)
{
  g_autofree gchar *dir = g_path_get_dirname (options.program.c_str ());
  g_autofree gchar *beside = g_build_filename (dir, "ranvik-describe-1.0", nullptr);
  if (g_file_test (beside, G_FILE_TEST_IS_EXECUTABLE))
    return beside;
  g_autofree gchar *in_path = g_find_program_in_path ("ranvik-describe-1.0");
  return in_path ? in_path : "";
}

/* Describes media with ranvik-describe-1.0, at most @jobs at once, each in
 * its own process (a medium that crashes a demuxer must not take the suite
 * with it). */
class Describer {
public:
  Describer (std::string program, int jobs) : program_ (std::move (program)), jobs_ (jobs) {}

  void
  run (std::map<std::string, mr::Medium> &media)
  {
    for (auto &[path, medium] : media)
      if (!medium.known)
        queue_.push_back (path);
    if (queue_.empty () || program_.empty ())
      return;
    g_autoptr (GError) error = nullptr;
    g_autofree gchar *tmp = g_dir_make_tmp ("ranvik-suite-media-XXXXXX", &error);
    if (!tmp)
      return;
    tmp_ = tmp;
    media_ = &media;
    loop_ = g_main_loop_new (nullptr, FALSE);
    start_more ();
    if (running_ > 0)
      g_main_loop_run (loop_);
    g_main_loop_unref (loop_);
    remove_tree (tmp_);
  }

private:
  struct Job {
    Describer *self;
    std::string path, output;
    GSubprocess *process;
    guint timeout_id;
  };

  void
  start_more ()
  {
    while (!queue_.empty () && running_ < jobs_) {
      std::string path = queue_.front ();
      queue_.pop_front ();
      g_autoptr (GError) error = nullptr;
      g_autofree gchar *uri = g_filename_to_uri (path.c_str (), nullptr, &error);
      if (!uri)
        continue;
      auto *job = new Job { this, path,
          tmp_ + G_DIR_SEPARATOR_S + std::to_string (started_++) + ".xml", nullptr, 0 };
      const gchar *argv[] = { program_.c_str (), "-o", job->output.c_str (), uri, nullptr };
      job->process = g_subprocess_newv (argv, static_cast<GSubprocessFlags> (
          G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
      if (!job->process) {
        delete job;
        continue;
      }
      running_++;
      job->timeout_id = g_timeout_add_seconds (DESCRIBE_TIMEOUT_S, on_timeout, job);
      g_subprocess_wait_async (job->process, nullptr, on_exit, job);
    }
  }

  static gboolean
  on_timeout (gpointer data)
  {
    auto *job = static_cast<Job *> (data);
    job->timeout_id = 0;
    g_subprocess_force_exit (job->process);
    return G_SOURCE_REMOVE;
  }

  static void
  on_exit (GObject *, GAsyncResult *result, gpointer data)
  {
    auto *job = static_cast<Job *> (data);
    Describer *self = job->self;
    g_subprocess_wait_finish (job->process, result, nullptr);
    if (job->timeout_id)
      g_source_remove (job->timeout_id);
    if (g_subprocess_get_successful (job->process)) {
      std::string text = read_file (job->output), error;
      mr::Medium described = (*self->media_)[job->path];
      if (mr::read_description (text, described, error))
        (*self->media_)[job->path] = described;
    }
    g_object_unref (job->process);
    delete job;
    self->running_--;
    self->start_more ();
    if (self->running_ == 0)
      g_main_loop_quit (self->loop_);
  }

  std::string program_;
  int jobs_;
  std::string tmp_;
  std::deque<std::string> queue_;
  std::map<std::string, mr::Medium> *media_ = nullptr;
  GMainLoop *loop_ = nullptr;
  int running_ = 0;
  int started_ = 0;
};

} // namespace

unsigned
parse_skip_kinds (const std::string &text)
{
  if (text.empty ())
    return SKIP_ALL;
  unsigned kinds = 0;
  g_auto (GStrv) parts = g_strsplit (text.c_str (), ",", -1);
  for (gchar **p = parts; *p; p++) {
    std::string kind = g_strstrip (*p);
    if (kind == "all")
      kinds |= SKIP_ALL;
    else if (kind == "missing-plugin")
      kinds |= SKIP_MISSING_PLUGIN;
    else if (kind == "requirements")
      kinds |= SKIP_REQUIREMENTS;
    else if (kind == "other")
      kinds |= SKIP_OTHER;
    else
      throw UsageError { "--fail-on-skip takes all, missing-plugin, requirements or other "
          "(comma-separated), got '" + kind + "'" };
  }
  return kinds;
}

SkipKind
skip_kind (const Test &test)
{
  const Attempt *a = test.last ();
  const std::string reason = a ? a->skip_reason : "";
  if (!test.unmet.empty () || g_str_has_prefix (reason.c_str (), mr::SKIP_PREFIX))
    return SKIP_REQUIREMENTS;
  if (g_str_has_prefix (reason.c_str (), MISSING_PLUGIN_PREFIX))
    return SKIP_MISSING_PLUGIN;
  return SKIP_OTHER;
}

void
check_requirements (std::vector<Test> &tests, const Options &options)
{
  /* What is known of each medium some test needs to know about. */
  std::map<std::string, mr::Medium> media;
  for (const auto &t : tests)
    if (t.requirements.any () && !t.source.empty () && !media.count (t.source)) {
      mr::Medium medium;
      /* The media-info file beside the medium says what it has; the key-file
       * form knows no track counts, so discovery fills those in. */
      std::string info = t.source + ".media_info", error;
      if (g_file_test (info.c_str (), G_FILE_TEST_IS_REGULAR))
        mr::read_description (read_file (info), medium, error);
      media.emplace (t.source, medium);
    }
  if (media.empty ())
    return;

  Describer (describe_program (options), std::max (1, options.jobs)).run (media);

  for (auto &t : tests) {
    auto it = media.find (t.source);
    if (it == media.end () || !t.requirements.any ())
      continue;
    std::string why = mr::unmet (t.requirements, it->second);
    if (!why.empty ())
      t.unmet = mr::SKIP_PREFIX + why;
  }
}

} // namespace suite
