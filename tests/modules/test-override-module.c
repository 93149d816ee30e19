/* An external override module, as users write them: a shared module that
 * exports ranvik_create_overrides() and registers its overrides through the
 * registry. Loaded by the tests through RANVIK_OVERRIDE.
 *
 * It registers two overrides:
 * - for elements classified "Encoder": "caps::field-unexpected-value"
 *   becomes a warning;
 * - for elements classified "Sink": a buffer handler that reports the
 *   module's own issue "ranviktest::override-saw-buffer" on the first buffer
 *   of each monitored pad, naming the pad's monitor. */
#include <ranvik.h>

#define SAW_BUFFER "ranviktest::override-saw-buffer"

static void
on_buffer (RanvikOverride *override, RanvikMonitor *monitor, GstBuffer *buffer)
{
  /* One streaming thread per sink pad: no lock needed for the flag. */
  if (g_object_get_data (G_OBJECT (monitor), "ranviktest-saw-buffer"))
    return;
  g_object_set_data (G_OBJECT (monitor), "ranviktest-saw-buffer", GINT_TO_POINTER (1));

  ranvik_report (RANVIK_REPORTER (override), g_quark_from_static_string (SAW_BUFFER),
      "buffer seen on %s", ranvik_reporter_get_name (RANVIK_REPORTER (monitor)));
}

G_MODULE_EXPORT int ranvik_create_overrides (void);

int
ranvik_create_overrides (void)
{
  ranvik_issue_register (ranvik_issue_new (g_quark_from_static_string (SAW_BUFFER),
          "an override saw a buffer",
          "The test override module reports the first buffer of each sink pad.",
          RANVIK_REPORT_LEVEL_WARNING));

  RanvikOverride *severity = ranvik_override_new ();
  ranvik_override_change_severity (severity,
      g_quark_from_static_string ("caps::field-unexpected-value"), RANVIK_REPORT_LEVEL_WARNING);
  ranvik_override_register_by_klass ("Encoder", severity);
  gst_object_unref (severity);

  RanvikOverride *watcher = ranvik_override_new ();
  ranvik_override_set_buffer_handler (watcher, on_buffer);
  ranvik_override_register_by_klass ("Sink", watcher);
  gst_object_unref (watcher);

  return 2;
}
