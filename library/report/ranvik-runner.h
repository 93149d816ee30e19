/* ranvik: the collector of reports and maker of the verdict; also a tracer */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-report.h"

G_BEGIN_DECLS

#define RANVIK_TYPE_RUNNER (ranvik_runner_get_type ())
#define RANVIK_RUNNER(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_RUNNER, RanvikRunner))
#define RANVIK_IS_RUNNER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), RANVIK_TYPE_RUNNER))
#define RANVIK_RUNNER_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), RANVIK_TYPE_RUNNER, RanvikRunnerClass))

typedef struct _RanvikRunnerClass RanvikRunnerClass;
typedef struct _RanvikRunnerPrivate RanvikRunnerPrivate;

/* A runner instance is a GstTracer, so it is both a GObject with references and something
   GStreamer's tracing system can create; all of its own state sits behind priv. */
struct _RanvikRunner {
  GstTracer object;
  RanvikRunnerPrivate *priv;
  /* These spare pointers are unused in the shown code; keep their count so the instance size stays
     as it is. */
  gpointer _ranvik_reserved[4];
};

struct _RanvikRunnerClass {
  GstTracerClass parent_class;
  gpointer _ranvik_reserved[4];
};

GType ranvik_runner_get_type (void);
/* With this, a g_autoptr (RanvikRunner) variable drops its reference through gst_object_unref when
   it leaves scope. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC (RanvikRunner, gst_object_unref)

RanvikRunner *ranvik_runner_new (void);
void ranvik_runner_add_report (RanvikRunner *runner, RanvikReport *report);
GList *ranvik_runner_get_reports (RanvikRunner *runner);
GList *ranvik_runner_take_reports (RanvikRunner *runner);
guint ranvik_runner_get_reports_count (RanvikRunner *runner);
RanvikReportingDetails ranvik_runner_get_default_reporting_level (RanvikRunner *runner);
RanvikReportingDetails ranvik_runner_get_default_reporting_details (RanvikRunner *runner);
RanvikReportingDetails ranvik_runner_get_reporting_level_for_name (RanvikRunner *runner,
    const gchar *name);
int ranvik_runner_printf (RanvikRunner *runner);
/* Ends the run and returns the verdict as an int; for a runner the tracing system made, that
   verdict is also handed to _ranvik_tracer_run_ended(), which takes only the first one. */
int ranvik_runner_exit (RanvikRunner *runner, gboolean print_result);
void ranvik_runner_set_monitor_all_pipelines (RanvikRunner *runner, gboolean monitor_all);

/* library initialisation and shutdown only */
void ranvik_init_runner (void);
void ranvik_deinit_runner (void);

G_END_DECLS
