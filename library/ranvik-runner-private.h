/* Internal entry points of the runner (not installed). */
#pragma once

#include "ranvik-runner.h"

G_BEGIN_DECLS

/* Adds entries to the expected issues @runner waits for, after the ones of
 * the loaded test file.
 * @expected_issues: (transfer full) (element-type GstStructure) */
void _ranvik_runner_add_expected_issues (RanvikRunner *runner, GList *expected_issues);

G_END_DECLS
