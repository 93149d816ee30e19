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
  return RUN_ALL_TESTS ();
}
