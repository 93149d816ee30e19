/* The runner as GStreamer's "ranvik" tracer: what a runner made by the
 * tracing system does on top of an ordinary runner (not installed). */
#pragma once

#include "ranvik-runner.h"
#include "ranvik-monitor.h"

G_BEGIN_DECLS

/* Called while @runner, made by the tracing system, is constructed, before
 * the library is brought up. Reads the tracer parameters @params: either
 * pipeline-name patterns ("a*,b") or fields ("config=...,scenario=...").
 * Sets *@patterns (transfer full, nullable) to the pipeline-name patterns
 * the runner is to use and *@replace_patterns to whether they replace
 * @params. Returns FALSE when the runner must stay idle (another tracer
 * runner already watches this process). */
gboolean _ranvik_tracer_setup (RanvikRunner *runner, const gchar *params, gchar **patterns,
    gboolean *replace_patterns);

/* The tracer runner's "element-new" hook made @monitor for @pipeline. */
void _ranvik_tracer_pipeline_monitored (RanvikRunner *runner, GstElement *pipeline,
    RanvikMonitor *monitor);

/* The tracer runner ended its run with @verdict (ranvik_runner_exit()). */
void _ranvik_tracer_run_ended (RanvikRunner *runner, int verdict);

/* @runner is being finalised: the end of the process must not touch it. */
void _ranvik_tracer_runner_gone (RanvikRunner *runner);

/* TRUE in a process where the tracing system made a runner: the pipelines
 * belong to an application that knows nothing of this library. */
gboolean _ranvik_tracer_is_active (void);

/* Ends @runner's run once: prints the final report and takes the verdict.
 * Safe to call again (later calls do nothing). Lives with the runner. */
void _ranvik_runner_end_run (RanvikRunner *runner);

G_END_DECLS
