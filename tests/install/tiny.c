/* Built by the installed-tree check against the installed headers and
 * ranvik-1.0.pc only: runs a pipeline under a runner and says which
 * library it used. */
#include <stdio.h>
#include <string.h>

#include <ranvik/ranvik.h>

static void
print_loaded_library (void)
{
  /* Each mapping line ends with the path of the mapped file, if any; the first naming
     libranvik-1.0.so is printed with the newline fgets kept. Without /proc, nothing is printed. */
  FILE *maps = fopen ("/proc/self/maps", "r");
  char line[4096];
  while (maps && fgets (line, sizeof line, maps)) {
    char *path = strchr (line, '/');
    if (path && strstr (path, "libranvik-1.0.so")) {
      printf ("library: %s", path);
      break;
    }
  }
  if (maps)
    fclose (maps);
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  ranvik_init ();

  RanvikRunner *runner = ranvik_runner_new ();
  GstElement *pipeline = gst_parse_launch ("fakesrc num-buffers=3 ! fakesink", NULL);
  RanvikMonitor *monitor = ranvik_monitor_factory_create (GST_OBJECT (pipeline), runner, NULL);

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipeline);
  /* Waits at most ten seconds for end of stream or an error; a null message is reported below as
     "timeout". */
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  gst_element_set_state (pipeline, GST_STATE_NULL);

  /* Taken after the pipeline is back in NULL, so every report of the run is counted before the
     verdict and count are printed. */
  int verdict = ranvik_runner_exit (runner, FALSE);
  print_loaded_library ();
  printf ("monitor: %s\n", G_OBJECT_TYPE_NAME (monitor));
  printf ("ended: %s\n", msg ? GST_MESSAGE_TYPE_NAME (msg) : "timeout");
  printf ("reports: %u\n", ranvik_runner_get_reports_count (runner));
  printf ("level type: %s\n", g_type_name (RANVIK_TYPE_REPORT_LEVEL));
  printf ("verdict: %d\n", verdict);

  /* Everything is released before ranvik_deinit and gst_deinit, which must come last. */
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  gst_object_unref (pipeline);
  gst_object_unref (monitor);
  gst_object_unref (runner);
  ranvik_deinit ();
  gst_deinit ();
  return 0;
}
