/* Entry point of the utils unit tests: GStreamer must be initialised before
 * structures can be parsed. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ranvik-test.h"

int
main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  /* Death tests re-run the binary instead of forking a process that holds
   * GStreamer's threads. */
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  ranvik_test::clean_environment ();
  gst_init (&argc, &argv);
  /* Bad input must be met with our own errors, never with a GLib critical
   * (from us or from GStreamer on our behalf). */
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  return RUN_ALL_TESTS ();
}
