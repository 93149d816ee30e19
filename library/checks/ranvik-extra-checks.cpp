/* ranvik-extra-checks: optional checks switched on by "extrachecks"
 * configuration structures.
 *
 * The one check offered, num-instances, counts the elements of a klass added
 * to a named pipeline. It is an override with an element-added hook,
 * registered for GstBin so that every bin monitor carries it: an element
 * added to a bin nested in the pipeline is seen by that bin's monitor, whose
 * pipeline is the watched one. */
#include "ranvik-private.h"

#include "ranvik-override.h"
#include "ranvik-override-registry.h"
#include "ranvik-monitor.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-utils.h"
#include "ranvik.h"

#define EXTRA_CHECKS_WRONG_NUMBER_OF_INSTANCES \
  RANVIK_ISSUE_ID ("extrachecks::wrong-number-of-instances")

namespace {

constexpr const gchar *kCheckDataKey = "check-data";

struct CheckNumInstanceData {
  gchar *pname = nullptr;
  gchar *klass = nullptr;
  gint expected_n_instances = 0;
  /* Bumped from whichever thread adds an element; atomic so that two
   * streaming threads creating elements at once lose no count. */
  gint n_instances = 0;
  /* The runner's "stopping" handler is connected once, however often the
   * override is told about its runner. */
  gboolean stopping_connected = FALSE;

  ~CheckNumInstanceData ()
  {
    g_free (pname);
    g_free (klass);
  }
};

CheckNumInstanceData *
_check_data (RanvikOverride *override)
{
  return static_cast<CheckNumInstanceData *> (
      g_object_get_data (G_OBJECT (override), kCheckDataKey));
}

void
_check_num_instances (RanvikOverride *override, RanvikMonitor *monitor, GstElement *child)
{
  CheckNumInstanceData *data = _check_data (override);
  if (!data)
    return;

  g_autoptr (GstPipeline) pipeline = ranvik_monitor_get_pipeline (monitor);
  if (!pipeline)
    return;

  g_autofree gchar *pipeline_name = gst_object_get_name (GST_OBJECT (pipeline));
  if (g_strcmp0 (pipeline_name, data->pname) != 0)
    return;
  if (!ranvik_element_has_klass (child, data->klass))
    return;

  gint n_instances = g_atomic_int_add (&data->n_instances, 1) + 1;
  if (n_instances > data->expected_n_instances)
    ranvik_report (RANVIK_REPORTER (override), EXTRA_CHECKS_WRONG_NUMBER_OF_INSTANCES,
        "%d instances allows in pipeline %s but already %d where added.",
        data->expected_n_instances, pipeline_name, n_instances);
}

void
_runner_stopping (RanvikRunner *runner, RanvikOverride *override)
{
  CheckNumInstanceData *data = _check_data (override);
  if (!data)
    return;

  gint n_instances = g_atomic_int_get (&data->n_instances);
  if (n_instances != data->expected_n_instances)
    ranvik_report (RANVIK_REPORTER (override), EXTRA_CHECKS_WRONG_NUMBER_OF_INSTANCES,
        "%d instances expected in pipeline %s but %d where added.",
        data->expected_n_instances, data->pname, n_instances);
}

void
_runner_set (GObject *object, GParamSpec *pspec, gpointer user_data)
{
  auto *override = RANVIK_OVERRIDE (object);
  CheckNumInstanceData *data = _check_data (override);
  if (!data || data->stopping_connected)
    return;

  g_autoptr (RanvikRunner) runner = ranvik_reporter_get_runner (RANVIK_REPORTER (override));
  if (!runner)
    return;

  data->stopping_connected = TRUE;
  /* Tied to the override: the handler goes when the override does. */
  g_signal_connect_object (runner, "stopping", G_CALLBACK (_runner_stopping), override,
      static_cast<GConnectFlags> (0));
}

void
_add_check_num_instances (GstStructure *check)
{
  gint expected_n_instances = 0;
  if (!gst_structure_get_int (check, "num-instances", &expected_n_instances))
    ranvik_abort ("[CONFIG ERROR] Mandatory field `num-instances` not found in "
                  "extra-check `num-instances`");

  const gchar *pname = gst_structure_get_string (check, "pipeline-name");
  if (!pname)
    ranvik_abort ("[CONFIG ERROR] Mandatory field `pipeline-name` not found in "
                  "extra-check `num-instances`");

  const gchar *klass = gst_structure_get_string (check, "element-klass");
  if (!klass)
    ranvik_abort ("[CONFIG ERROR] Mandatory field `element-klass` not found in "
                  "extra-check `num-instances`");

  auto *data = new CheckNumInstanceData ();
  data->pname = g_strdup (pname);
  data->klass = g_strdup (klass);
  data->expected_n_instances = expected_n_instances;

  RanvikOverride *override = ranvik_override_new ();
  g_object_set_data_full (G_OBJECT (override), kCheckDataKey, data,
      [] (gpointer p) { delete static_cast<CheckNumInstanceData *> (p); });
  ranvik_override_set_element_added_handler (override, _check_num_instances);
  g_signal_connect (override, "notify::" RANVIK_REPORTER_RUNNER_PROPERTY,
      G_CALLBACK (_runner_set), nullptr);

  ranvik_override_register_by_type (GST_TYPE_BIN, override);
  gst_object_unref (override);
}

} // namespace

gboolean
ranvik_extra_checks_init (void)
{
  GList *config = ranvik_get_config ("extrachecks");
  if (!config)
    return TRUE;

  for (GList *l = config; l; l = l->next) {
    auto *check = static_cast<GstStructure *> (l->data);
    if (gst_structure_has_field (check, "num-instances"))
      _add_check_num_instances (check);
  }
  g_list_free (config);

  /* Initialising the library again must not register the issue twice. */
  if (!ranvik_issue_from_id (EXTRA_CHECKS_WRONG_NUMBER_OF_INSTANCES))
    ranvik_issue_register (ranvik_issue_new (EXTRA_CHECKS_WRONG_NUMBER_OF_INSTANCES,
        "The configured number of possible instances of an element type in a pipeline "
        "is not respected.",
        "The `num-instances` extra checks allow user to make sure that a previously "
        "defined number of instances of an element is added in a given pipeline, that "
        "test failed.",
        RANVIK_REPORT_LEVEL_CRITICAL));

  return TRUE;
}
