/* What one report costs: raises N reports of one issue on a pipeline
 * monitor and prints the mean time per report and the memory they hold.
 * Run it with RANVIK_REPORTING_DETAILS=all to see the cost of the stack
 * trace every report then carries. See bench/README.md.
 *
 *   report-cost [N]        (default 30000) */
#include <gst/gst.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "ranvik.h"

/* Processor time of this process, in microseconds: on a busy machine the
 * wall clock says more about the neighbours than about the report. */
static double
cpu_us ()
{
  struct rusage usage = {};
  getrusage (RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec
      + usage.ru_stime.tv_usec;
}

static long
max_rss_kb ()
{
  struct rusage usage = {};
  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int
main (int argc, char **argv)
{
  const int n = argc > 1 ? atoi (argv[1]) : 30000;
  gst_init (&argc, &argv);
  ranvik_init ();

  RanvikRunner *runner = ranvik_runner_new ();
  GstElement *pipeline = gst_parse_launch ("fakesrc ! fakesink", nullptr);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, nullptr);

  /* A warning: stored whole with "all", folded otherwise. */
  const RanvikIssueId issue = RANVIK_ISSUE_ID ("buffer::after-eos");
  const long rss_before = max_rss_kb ();
  const gint64 start = g_get_monotonic_time ();
  const double cpu_start = cpu_us ();
  for (int i = 0; i < n; i++)
    ranvik_report (RANVIK_REPORTER (monitor), issue, "report %d", i);
  const double cpu = cpu_us () - cpu_start;
  const gint64 elapsed = g_get_monotonic_time () - start;
  const long rss_after = max_rss_kb ();

  printf ("%d reports: %.1f us of processor time per report (%.2f s in all, %.2f s of wall "
      "clock), %.2f KB held per report (RANVIK_REPORTING_DETAILS=%s)\n", n, cpu / n, cpu / 1e6,
      elapsed / 1e6, static_cast<double> (rss_after - rss_before) / n,
      g_getenv ("RANVIK_REPORTING_DETAILS") ? g_getenv ("RANVIK_REPORTING_DETAILS") : "");

  /* Quietly: the final report of 30,000 reports is not the point. */
  ranvik_reporter_purge_reports (RANVIK_REPORTER (monitor));
  gst_object_unref (monitor);
  gst_object_unref (pipeline);
  gst_object_unref (runner);
  return 0;
}
