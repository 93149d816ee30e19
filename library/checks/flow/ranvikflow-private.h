/* Flow recording: internal types and the line formatter (not installed).
 *
 * A RanvikFlowOverride writes one text line per buffer and event of the pads
 * it is attached to; the formatter below produces the text of those lines. */
#pragma once

#include <gst/gst.h>
#include <stdio.h>

#include "ranvik-override.h"
#include "ranvik-runner.h"

G_BEGIN_DECLS

/* The "ranvikflow" debug category, set up by ranvik_flow_init(). */
GST_DEBUG_CATEGORY_EXTERN (_ranvik_flow_debug);

#define RANVIK_FLOW_ISSUE_MISMATCH RANVIK_ISSUE_ID ("ranvikflow::mismatch")
#define RANVIK_FLOW_ISSUE_NOT_ATTACHED RANVIK_ISSUE_ID ("ranvikflow::not-attached")

/* How buffer contents appear in a log. The values of the digest kinds are
 * those of GChecksumType. */
typedef enum {
  RANVIK_FLOW_CHECKSUM_TYPE_NONE = -2,
  RANVIK_FLOW_CHECKSUM_TYPE_AS_ID = -1,
  RANVIK_FLOW_CHECKSUM_TYPE_RAW_HEX = -3,
  RANVIK_FLOW_CHECKSUM_TYPE_MD5 = G_CHECKSUM_MD5,
  RANVIK_FLOW_CHECKSUM_TYPE_SHA1 = G_CHECKSUM_SHA1,
  RANVIK_FLOW_CHECKSUM_TYPE_SHA256 = G_CHECKSUM_SHA256,
  RANVIK_FLOW_CHECKSUM_TYPE_SHA512 = G_CHECKSUM_SHA512,
} RanvikFlowChecksumType;

GType ranvik_flow_checksum_type_get_type (void);
#define RANVIK_TYPE_FLOW_CHECKSUM_TYPE (ranvik_flow_checksum_type_get_type ())

typedef enum {
  RANVIK_FLOW_MODE_WRITING_EXPECTATIONS = 0,
  RANVIK_FLOW_MODE_WRITING_ACTUAL_RESULTS = 1,
} RanvikFlowMode;

#define RANVIK_TYPE_FLOW_OVERRIDE (ranvik_flow_override_get_type ())
#define RANVIK_FLOW_OVERRIDE(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), RANVIK_TYPE_FLOW_OVERRIDE, RanvikFlowOverride))

typedef struct _RanvikFlowOverride RanvikFlowOverride;
typedef struct _RanvikFlowOverrideClass RanvikFlowOverrideClass;

struct _RanvikFlowOverride {
  RanvikOverride parent;

  const gchar *pad_name;          /* borrowed from config */
  gboolean record_buffers;
  gint checksum_type;             /* RanvikFlowChecksumType */
  gchar *expectations_dir;
  gchar *actual_results_dir;
  gint error_writing_file;        /* atomic: set once a write failed */
  gchar **caps_properties;
  GstStructure *ignored_fields;
  GstStructure *logged_fields;
  gchar **logged_event_types;
  gchar **logged_upstream_event_types;
  gchar **ignored_event_types;
  gchar *expectations_file_path;
  gchar *actual_results_file_path;
  RanvikFlowMode mode;
  gint was_attached;              /* atomic */
  GstStructure *config;           /* owned copy of the configuration structure */
  gchar *output_file_path;
  FILE *output_file;
  GMutex output_file_mutex;

  /* The "buffer" lists of logged_fields and ignored_fields, read once: the
   * buffer hook runs for every buffer. */
  gchar **buffer_logged;
  gchar **buffer_ignored;
  gboolean stopping_connected;
};

struct _RanvikFlowOverrideClass {
  RanvikOverrideClass parent_class;
};

GType ranvik_flow_override_get_type (void);

/* Writes one formatted line to the override's output file under its mutex.
 * A failed write stops the log for good. Any thread. */
void ranvik_flow_override_printf (RanvikFlowOverride *flow, const gchar *format, ...)
    G_GNUC_PRINTF (2, 3);

/* The formatter. Every function returns a newly allocated string. */
gchar *ranvik_flow_format_event (GstEvent *event, gchar **caps_properties,
    GstStructure *logged_fields, GstStructure *ignored_fields,
    gchar **ignored_event_types, gchar **logged_event_types,
    gchar **logged_upstream_event_types);
gchar *ranvik_flow_format_buffer (GstBuffer *buffer, gint checksum_type,
    GstStructure *logged_fields, GstStructure *ignored_fields);
gchar *ranvik_flow_format_segment (const GstSegment *segment, gchar **logged_fields,
    gchar **ignored_fields);
gchar *ranvik_flow_format_caps (const GstCaps *caps, gchar **wanted_fields,
    gchar **ignored_fields);
GstStructure *ranvik_flow_structure_cleanup (const GstStructure *structure,
    gchar **wanted_fields, gchar **ignored_fields);
gchar *ranvik_flow_get_flags_nicknames (GType type, guint flags);
const gchar *ranvik_flow_get_enum_nickname (GType type, gint value);

/* Forgets the content ids handed out for the "as-id" checksum type. */
void _priv_ranvik_flow_formatting_deinit (void);

G_END_DECLS

#ifdef __cplusplus
#include <string>

namespace ranvik::flow {

/* Appends the text of @buffer (without "buffer: ") to @out; the field lists
 * are the "buffer" lists of the logged and ignored settings. Allocates only
 * when @out has to grow. */
void append_buffer (std::string &out, GstBuffer *buffer, gint checksum_type,
    const gchar *const *logged, const gchar *const *ignored);

/* Compares the closed actual-results file of @flow with its expectation
 * file, prints "OK" or shows the first difference and raises the mismatch.
 * Runs in the thread that stops the runner. */
void compare_with_expectations (RanvikFlowOverride *flow);

/* Makes the recording of @flow, closed, its expectation file (replacing it
 * in one step) when the run recorded something and @runner holds no
 * critical report; otherwise says why none was written. Returns whether
 * it was written. Runs in the thread that stops the runner. */
bool install_expectations (RanvikFlowOverride *flow, RanvikRunner *runner);

} // namespace ranvik::flow
#endif
