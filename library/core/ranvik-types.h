/* ranvik: enumerations and forward declarations shared by the whole library */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _RanvikReporter RanvikReporter;
/* These opaque typedefs let headers declare pointers to library types without seeing their
   definitions. */
typedef struct _RanvikRunner RanvikRunner;
typedef struct _RanvikMonitor RanvikMonitor;
typedef struct _RanvikScenario RanvikScenario;
typedef struct _RanvikAction RanvikAction;
typedef struct _RanvikActionType RanvikActionType;
typedef struct _RanvikOverride RanvikOverride;
typedef struct _RanvikMediaDescriptor RanvikMediaDescriptor;

/**
 * RanvikReportLevel:
 *
 * Severity of a report; lower is more severe.
 */
typedef enum {
  /* Values count up from 0, so a level can index an array of RANVIK_REPORT_LEVEL_NUM_ENTRIES (6)
     slots. */
  RANVIK_REPORT_LEVEL_CRITICAL,
  RANVIK_REPORT_LEVEL_WARNING,
  RANVIK_REPORT_LEVEL_ISSUE,
  RANVIK_REPORT_LEVEL_IGNORE,
  RANVIK_REPORT_LEVEL_UNKNOWN,
  RANVIK_REPORT_LEVEL_EXPECTED,
  RANVIK_REPORT_LEVEL_NUM_ENTRIES,
} RanvikReportLevel;

/**
 * RanvikReportingDetails:
 *
 * How many reports are stored and printed.
 */
typedef enum {
  /* Values run from 0 to 7 without gaps. RANVIK_SHOW_COUNT (7) is one past the last real setting,
     so it can size or bound-check arrays. */
  RANVIK_SHOW_UNKNOWN = 0,
  RANVIK_SHOW_NONE = 1,
  RANVIK_SHOW_SYNTHETIC = 2,
  RANVIK_SHOW_SUBCHAIN = 3,
  RANVIK_SHOW_MONITOR = 4,
  RANVIK_SHOW_ALL = 5,
  RANVIK_SHOW_SMART = 6,
  RANVIK_SHOW_COUNT = 7,
} RanvikReportingDetails;

typedef enum /*< flags >*/ {
  RANVIK_ISSUE_FLAGS_NONE = 0,
  RANVIK_ISSUE_FLAGS_FULL_DETAILS = 1 << 0,
  RANVIK_ISSUE_FLAGS_NO_BACKTRACE = 1 << 1,
  RANVIK_ISSUE_FLAGS_FORCE_BACKTRACE = 1 << 2,
} RanvikIssueFlags;

typedef enum /*< flags >*/ {
  /* RANVIK_FATAL_DEFAULT is 0, meaning no bit is set. The FATAL bits occupy bits 0 to 2 and the
     PRINT bits occupy bits 3 to 5, so any combination fits in one value. */
  RANVIK_FATAL_DEFAULT = 0,
  RANVIK_FATAL_ISSUES = 1 << 0,
  RANVIK_FATAL_WARNINGS = 1 << 1,
  RANVIK_FATAL_CRITICALS = 1 << 2,
  RANVIK_PRINT_ISSUES = 1 << 3,
  RANVIK_PRINT_WARNINGS = 1 << 4,
  RANVIK_PRINT_CRITICALS = 1 << 5,
} RanvikDebugFlags;

typedef enum {
  RANVIK_REPORTER_DROP = 0,
  RANVIK_REPORTER_KEEP = 1,
  RANVIK_REPORTER_REPORT = 2,
} RanvikInterceptionReturn;

typedef enum /*< flags >*/ {
  /* Bit 0 is unused. RANVIK_VERBOSITY_ALL is 2|4|8|16, which equals 30. */
  RANVIK_VERBOSITY_NONE = 0,
  RANVIK_VERBOSITY_POSITION = 1 << 1,
  RANVIK_VERBOSITY_MESSAGES = 1 << 2,
  RANVIK_VERBOSITY_PROPS_CHANGES = 1 << 3,
  RANVIK_VERBOSITY_NEW_ELEMENTS = 1 << 4,
  RANVIK_VERBOSITY_ALL = RANVIK_VERBOSITY_POSITION | RANVIK_VERBOSITY_MESSAGES
      | RANVIK_VERBOSITY_PROPS_CHANGES | RANVIK_VERBOSITY_NEW_ELEMENTS,
} RanvikVerbosityFlags;

typedef enum /*< flags >*/ {
  RANVIK_STRUCTURE_RESOLVE_VARIABLES_ALL = 0,
  RANVIK_STRUCTURE_RESOLVE_VARIABLES_LOCAL_ONLY = 1 << 0,
  RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_FAILURE = 1 << 1,
  RANVIK_STRUCTURE_RESOLVE_VARIABLES_NO_EXPRESSION = 1 << 1,
} RanvikStructureResolveVariablesFlags;

typedef enum /*< flags >*/ {
  RANVIK_OBJECT_SET_PROPERTY_FLAGS_OPTIONAL = 1 << 0,
  RANVIK_OBJECT_SET_PROPERTY_FLAGS_NO_VALUE_CHECK = 1 << 1,
} RanvikObjectSetPropertyFlags;

typedef enum {
  RANVIK_EXECUTE_ACTION_ERROR = 0,
  RANVIK_EXECUTE_ACTION_OK = 1,
  RANVIK_EXECUTE_ACTION_ASYNC = 2,
  /* RANVIK_EXECUTE_ACTION_NON_BLOCKING and RANVIK_EXECUTE_ACTION_INTERLACED share the value 3, so
     a switch can list only one of them, and the two cannot be told apart at run time. */
  RANVIK_EXECUTE_ACTION_NON_BLOCKING = 3,
  RANVIK_EXECUTE_ACTION_INTERLACED = 3,
  RANVIK_EXECUTE_ACTION_ERROR_REPORTED = 4,
  RANVIK_EXECUTE_ACTION_IN_PROGRESS = 5,
  RANVIK_EXECUTE_ACTION_NONE = 6,
  RANVIK_EXECUTE_ACTION_DONE = 7,
} RanvikActionReturn;

typedef enum /*< flags >*/ {
  RANVIK_ACTION_TYPE_NONE = 0,
  /* The flags start at bit 1, so bit 0 is unused. RANVIK_ACTION_TYPE_NON_BLOCKING and
     RANVIK_ACTION_TYPE_INTERLACED are both bit 3, so testing either flag matches both. */
  RANVIK_ACTION_TYPE_CONFIG = 1 << 1,
  RANVIK_ACTION_TYPE_ASYNC = 1 << 2,
  RANVIK_ACTION_TYPE_NON_BLOCKING = 1 << 3,
  RANVIK_ACTION_TYPE_INTERLACED = 1 << 3,
  RANVIK_ACTION_TYPE_CAN_EXECUTE_ON_ADDITION = 1 << 4,
  RANVIK_ACTION_TYPE_NEEDS_CLOCK = 1 << 5,
  RANVIK_ACTION_TYPE_NO_EXECUTION_NOT_FATAL = 1 << 6,
  RANVIK_ACTION_TYPE_CAN_BE_OPTIONAL = 1 << 7,
  RANVIK_ACTION_TYPE_DOESNT_NEED_PIPELINE = 1 << 8,
  RANVIK_ACTION_TYPE_HANDLED_IN_CONFIG = 1 << 9,
  RANVIK_ACTION_TYPE_CHECK = 1 << 10,
} RanvikActionTypeFlags;

typedef enum /*< flags >*/ {
  RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NONE = 1 << 0,
  RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_NO_PARSER = 1 << 1,
  RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_FULL = 1 << 2,
  RANVIK_MEDIA_DESCRIPTOR_WRITER_FLAGS_HANDLE_GLOGS = 1 << 3,
} RanvikMediaDescriptorWriterFlags;

G_END_DECLS
