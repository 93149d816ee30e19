/* ranvik: the public interface of libranvik-1.0 */
#pragma once

#include <gst/gst.h>
#include "ranvik-types.h"
#include "ranvik-enum-types.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"
#include "ranvik-runner.h"
#include "ranvik-utils.h"
#include "ranvik-monitor.h"
#include "ranvik-monitor-factory.h"
#include "ranvik-element-monitor.h"
#include "ranvik-bin-monitor.h"
#include "ranvik-pipeline-monitor.h"
#include "ranvik-pad-monitor.h"
#include "ranvik-override.h"
#include "ranvik-override-registry.h"
#include "ranvik-scenario.h"
#include "media-descriptor-parser.h"

/* G_BEGIN_DECLS and G_END_DECLS give every declaration between them C linkage when this header is
   included from C++, so C and C++ callers link against the same symbols. */
G_BEGIN_DECLS

void ranvik_init (void);
void ranvik_deinit (void);
gboolean ranvik_is_initialized (void);
void ranvik_init_debug (void);
GResource *ranvik_get_resource (void);

/* configuration structures */
GList *ranvik_get_config (const gchar *suffix);
GList *ranvik_plugin_get_config (GstPlugin *plugin);
gboolean ranvik_fail_on_missing_plugin (void);

/* test files */
GstStructure *ranvik_setup_test_file (const gchar *testfile, gboolean use_fakesinks);
GList *ranvik_get_test_file_expected_issues (void);

/* Closes the C-linkage block opened by G_BEGIN_DECLS; any declaration added after it would get C++
   linkage in C++ sources. */
G_END_DECLS
