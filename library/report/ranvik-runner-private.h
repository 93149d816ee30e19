/* Internal entry points of the runner (not installed). */
#pragma once

#include "ranvik-runner.h"

G_BEGIN_DECLS

/* Adds entries to the expected issues @runner waits for, after the ones of
 * the loaded test file.
 * @expected_issues: (transfer full) (element-type GstStructure) */
void _ranvik_runner_add_expected_issues (RanvikRunner *runner, GList *expected_issues);

/* Notes that an element exists (see ranvik_runner_new()). */
void _ranvik_runner_note_element_created (void);

G_END_DECLS
