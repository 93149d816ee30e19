/* The catalogue of built-in action types as ranvik-1.0 documents it, its
 * scheduling flags as scenarios feel them, the types whose execution is not
 * available yet, and the two internal check types. */
#include "actions-test-support.h"

using namespace actions_test;

namespace {

// The listing is expected to show exactly these 40 core types in this order. The two "priv_"
// entries must stay last, because the full-documentation test drops the final two.
const std::vector<std::string> CORE_TYPES = {
  "meta", "seek", "pause", "play", "stop", "eos", "select-streams", "switch-track", "wait",
  "dot-pipeline", "set-rank", "remove-feature", "set-feature-rank", "set-state", "set-vars",
  "set-timed-value-properties", "check-properties", "set-properties", "set-property",
  "check-property", "set-debug-threshold", "emit-signal", "appsrc-push", "appsrc-eos",
  "appsink-forward-to-appsrc", "flush", "disable-plugin", "check-last-sample", "crank-clock",
  "video-request-key-unit", "check-position", "check-current-pad-caps", "run-command",
  "foreach", "run-on-sub-pipeline", "create-sub-pipeline", "http-request",
  "start-http-server", "priv_check-action-type-calls", "priv_check-subaction-level",
};

// Ten frames at 10 frames a second give about one second of clock-synchronised playback, long
// enough for the short waits of the tests that use it.
const std::string VIDEO = "videotestsrc num-buffers=10 ! video/x-raw,framerate=10/1 "
                          "! fakesink sync=true";

/* The documentation block of @type in a full listing. */
std::string
type_section (const std::string &doc, const std::string &type)
{
  // The trailing newline in the pattern makes the heading match exactly, so a type whose name is a
  // prefix of another's does not hit the wrong heading.
  auto start = doc.find ("\n## " + type + "\n");
  if (start == std::string::npos)
    return "";
  // The search starts one character past start so that it skips the section's own heading; the
  // last section runs to the end of the output.
  auto end = doc.find ("\n## ", start + 1);
  return doc.substr (start, end == std::string::npos ? std::string::npos : end - start);
}

/* The documentation of one parameter inside a type's block. */
std::string
parameter_section (const std::string &section, const std::string &name)
{
  // Called on an empty section this finds nothing and returns "", so a missing type and a missing
  // parameter fail the same ASSERT.
  auto start = section.find ("#### `" + name + "` (");
  if (start == std::string::npos)
    return "";
  // A parameter's block ends at the next "\n---" separator, or at the end of the section when none
  // follows.
  auto end = section.find ("\n---", start);
  return section.substr (start, end == std::string::npos ? std::string::npos : end - start);
}

struct ParameterCase {
  const char *type;
  const char *name;
  bool mandatory;
  const char *types;
  const char *def; /* nullptr: none */
};

// The text of types and defaults must match the output exactly, quirks included. A null def stands
// for the "(null)" the documentation prints for an optional parameter without a default.
const ParameterCase PARAMETERS[] = {
  { "seek", "start", true, "double or string (GstClockTime)", nullptr },
  { "seek", "flags", true, "string describing the GstSeekFlags to set", nullptr },
  { "seek", "rate", false, "double", "1.0" },
  { "seek", "start_type", false, "string", "set" },
  { "seek", "stop_type", false, "string", "set" },
  { "seek", "stop", false, "double or string (GstClockTime)", "GST_CLOCK_TIME_NONE" },
  { "pause", "duration", false, "double or string (GstClockTime)", "0.0" },
  { "set-state", "state", true, "string", nullptr },
  { "flush", "target-element-name", true, "string", nullptr },
  { "flush", "reset-time", false, "boolean", "TRUE" },
  { "wait", "duration", false, "double or string (GstClockTime)", nullptr },
  { "wait", "signal-name", false, "string", nullptr },
  { "wait", "property-value", false, "string", nullptr },
  { "wait", "non-blocking", false, "string", nullptr },
  { "wait", "expected-values", false, "structure", nullptr },
  { "wait", "on-clock", false, "boolean", nullptr },
  { "wait", "check", false, "structure", nullptr },
  { "wait", "deep-property-path", false, "string", nullptr },
  { "crank-clock", "expected-time", false, "GstClockTime", nullptr },
  { "crank-clock", "expected-elapsed-time", false, "GstClockTime", nullptr },
  { "check-position", "expected-position", true, "GstClockTime", nullptr },
  { "meta", "need-clock-sync", false, "boolean",
    "true if some action requires a playback-time false otherwise" },
  { "meta", "max-dropped", false, "int", "infinite (-1)" },
  { "meta", "base-time", false, "double or string (GstClockTime)", "None" },
  { "meta", "configs", false, "{GstStructure as string}", "{}" },
  { "meta", "features-rank", false, "{GstStructure as string}", "{}" },
  { "meta", "args", false, "{string}", "{} (mandatory in test files)" },
  { "select-streams", "indexes", true, "[int]", nullptr },
  { "select-streams", "n-calls", false, "int", "1" },
  { "switch-track", "index", false,
    "string: to switch track relatively\nint: To use the actual index to use", "+1" },
  { "set-rank", "rank", true, "string, int", nullptr },
  { "set-feature-rank", "feature-name", true, "string", nullptr },
  { "set-timed-value-properties", "timestamp", true, "string or float (GstClockTime)",
    nullptr },
  { "set-timed-value-properties", "source-type", false, "string",
    "GstInterpolationControlSource" },
  { "set-property", "property-value", true, "The same type of @property-name", nullptr },
  { "set-property", "on-all-instances", false, "boolean", nullptr },
  { "emit-signal", "params", false, "ValueArray", nullptr },
  { "appsrc-push", "fill-mode", false, "string", "file" },
  { "appsrc-push", "pts", false, "GstClockTime", nullptr },
  { "appsrc-push", "segment", false,
    "(GstStructure)segment,[start=(GstClockTime)][stop=(GstClockTime)][base=(GstClockTime)]"
    "[offset=(GstClockTime)][time=(GstClockTime)][postion=(GstClockTime)]"
    "[duration=(GstClockTime)]", nullptr },
  { "appsink-forward-to-appsrc", "forward-eos", false, "bool", "true" },
  { "disable-plugin", "as-config", false, "boolean", "false" },
  { "check-last-sample", "timecode-frame-number", false, "string", nullptr },
  { "video-request-key-unit", "running-time", false, "double or string", nullptr },
  { "video-request-key-unit", "target-element-klass", false, "string", "Video/Encoder" },
  { "check-current-pad-caps", "comparison-type", false, "string in [intersect, equal]",
    nullptr },
  { "run-command", "argv", true, "(string){array,}", nullptr },
  { "create-sub-pipeline", "scenario", false, "{array of [structures]}", nullptr },
  { "run-on-sub-pipeline", "pipeline-name", true, "(string)", nullptr },
  { "http-request", "headers", false, "string", "application/json" },
  { "start-http-server", "no-pipe", false, "bool", "false" },
};

} // namespace

TEST (Catalogue, ShortListingShowsTheFortyCoreTypesInOrder)
{
  auto r = run_ranvik ({ "--inspect-action-type" });

  ASSERT_EQ (r.status, 0) << describe (r);
  // Each short entry is a line "PROVIDER: TYPE:"; only entries whose provider is "core" are kept,
  // whatever else is registered.
  static const std::regex re (R"(\n(\S+): (\S+):\n)");
  std::vector<std::string> core;
  for (auto it = std::sregex_iterator (r.out.begin (), r.out.end (), re);
       it != std::sregex_iterator (); ++it) {
    if ((*it)[1] == "core")
      core.push_back ((*it)[2]);
  }
  // The whole vector is compared, so an added, missing or reordered core type all fail here.
  EXPECT_EQ (core, CORE_TYPES) << describe (r);
  /* A description of several lines goes on indented by six blanks. */
  EXPECT_TRUE (contains (r.out, "\ncore: set-property:\n      Sets a property of an element or "
      "klass of elements in the pipeline.\n      Besides property-name")) << describe (r);
}

TEST (Catalogue, FullDocumentationOfEveryType)
{
  auto r = run_ranvik ({ "--inspect-action-type", "all" });

  ASSERT_EQ (r.status, 0) << describe (r);
  // rfind from position 0 returns 0 only when the output starts with the title.
  EXPECT_EQ (r.out.rfind ("# Ranvik action types\n", 0), 0u) << describe (r);
  static const std::regex re (R"(\n## (\S+)\n)");
  std::vector<std::string> headings;
  for (auto it = std::sregex_iterator (r.out.begin (), r.out.end (), re);
       it != std::sregex_iterator (); ++it)
    headings.push_back ((*it)[1]);
  /* The two internal "priv_" types are left out of the documentation. */
  const std::vector<std::string> documented (CORE_TYPES.begin (), CORE_TYPES.end () - 2);
  // This guards the iterator arithmetic below, which would run past the end if fewer headings were
  // found.
  ASSERT_GE (headings.size (), documented.size ()) << describe (r);
  // Only the first 38 headings are compared; any headings after them are ignored.
  EXPECT_EQ (std::vector<std::string> (headings.begin (), headings.begin () + documented.size ()),
      documented);
  EXPECT_FALSE (contains (r.out, "priv_")) << describe (r);

  for (const auto &p : PARAMETERS) {
    SCOPED_TRACE (std::string (p.type) + "::" + p.name);
    std::string section = parameter_section (type_section (r.out, p.type), p.name);
    // With SCOPED_TRACE, a missing section ends the test and names the type and parameter at
    // fault.
    ASSERT_FALSE (section.empty ());
    EXPECT_TRUE (contains (section, std::string ("(_") + (p.mandatory ? "mandatory" : "optional")
        + "_)")) << section;
    EXPECT_TRUE (contains (section, std::string ("**Possible types**: `") + p.types + "`"))
        << section;
    // Defaults are checked only for optional parameters, matching the null def of every mandatory
    // entry.
    if (!p.mandatory) {
      EXPECT_TRUE (contains (section, std::string ("**Default**: ")
          + (p.def ? p.def : "(null)"))) << section;
    }
  }

  /* Expressions over the position and the duration, documented where a
   * parameter takes them. */
  EXPECT_TRUE (contains (parameter_section (type_section (r.out, "seek"), "stop"),
      "**Possible variables**:\n\n  * `position`: The current position in the stream\n\n"
      "  * `duration`: The duration of the stream")) << type_section (r.out, "seek");
  EXPECT_TRUE (contains (parameter_section (type_section (r.out, "video-request-key-unit"),
      "running-time"), "  * position: The current position in the stream\n\n"
      "  * duration: The duration of the stream"));
  /* The help of four "meta" fields comes from the library's resources. */
  EXPECT_TRUE (contains (parameter_section (type_section (r.out, "meta"), "configs"),
      "The `configs` field is an array of configuration structures"));
  /* Configuration types say so; optional types document "optional". */
  EXPECT_TRUE (contains (type_section (r.out, "set-rank"), " * Is config action"));
  EXPECT_FALSE (contains (type_section (r.out, "seek"), " * Is config action"));
  // The "optional" marker is expected on run-command and set-property and absent from wait.
  EXPECT_TRUE (contains (type_section (r.out, "run-command"), "     optional  "));
  EXPECT_TRUE (contains (type_section (r.out, "set-property"), "     optional  "));
  EXPECT_FALSE (contains (type_section (r.out, "wait"), "     optional  "));
  /* The types registered without a table show none but the common ones. */
  EXPECT_TRUE (contains (type_section (r.out, "play"),
      "``` ranvik-scenario\nplay,\n    [playback-time=(double,string)];\n```"))
      << type_section (r.out, "play");
}

TEST (Catalogue, TypesThatNeedTheClockMakeTheScenarioNeedIt)
{
  std::string dir = temp_dir ();
  auto a = write_file (dir, "seeks.scenario", "seek, start=1.0, flags=flush\n");
  auto b = write_file (dir, "pauses.scenario", "pause\n");
  auto c = write_file (dir, "cranks.scenario", "crank-clock\n");
  auto d = write_file (dir, "waits.scenario", "play\nwait, duration=1.0\neos\n");

  // One call lists all four files, and each file's entry starts with its bracketed path.
  auto r = run_ranvik ({ "--list-scenarios", a, b, c, d });

  ASSERT_EQ (r.status, 0) << describe (r);
  // seek, pause and crank-clock each make their scenario need-clock-sync=true, while the play,
  // wait and eos scenario prints only noinfo=nothing.
  EXPECT_TRUE (contains (r.out, "[" + a + "]\nneed-clock-sync=true\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "[" + b + "]\nneed-clock-sync=true\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "[" + c + "]\nneed-clock-sync=true\n")) << describe (r);
  EXPECT_TRUE (contains (r.out, "[" + d + "]\nnoinfo=nothing\n")) << describe (r);
}

TEST (Catalogue, SubPipelineTypesRunAndTheScenarioGoesOn)
{
  /* A lone sink never prerolls: its sub-pipeline still runs when the main
   * scenario ends, and is shut down with it. It has no name of its own. */
  auto r = run_scenario ("later.scenario",
      "create-sub-pipeline, playback-time=0.2, desc=fakesink\n"
      "run-on-sub-pipeline, pipeline-name=sub, action=[eos]\n"
      "test-log, label=went-on\n", "videotestsrc name=src num-buffers=10 ! fakesink sync=true");

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_FALSE (contains (r.out, "is not available yet")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Could not find sub-pipeline sub")) << describe (r);
  EXPECT_TRUE (contains (r.out, "- `create-sub-pipeline` at later.scenario:1")) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (Catalogue, SetVarsDefinesVariablesForTheActionsAfterIt)
{
  auto r = run_scenario ("vars.scenario",
      "set-vars, greeting=hello, delay=0.1\n"
      "test-log, label=\"$(greeting)\"\n"
      "set-vars, greeting=again\n"
      "wait, duration=\"$(delay)\"\n"
      "test-log, label=\"$(greeting)\"\n"
      "stop\n", VIDEO);

  EXPECT_EQ (r.status, 0) << describe (r);
  // The second set-vars replaces greeting, and delay feeds wait's duration as "$(delay)", so the
  // labels come out as "hello" and then "again".
  auto first = log_line (r.out, "hello"), second = log_line (r.out, "again");
  ASSERT_NE (first.offset, std::string::npos) << describe (r);
  ASSERT_NE (second.offset, std::string::npos) << describe (r);
  // Comparing offsets checks that "hello" was logged before "again", not only that both appear.
  EXPECT_LT (first.offset, second.offset) << describe (r);
}

TEST (Catalogue, OptionalFieldNeedsAnOptionalType)
{
  auto r = run_scenario ("optional.scenario", "pause, optional=true\n", VIDEO);

  // The run fails without ever executing pause, so the optional field is refused before execution.
  EXPECT_NE (r.status, 0) << describe (r);
  EXPECT_FALSE (contains (r.out, "Executing `pause`")) << describe (r);
}

TEST (InternalChecks, CountCallsAndSubActionLevels)
{
  auto r = run_scenario ("internal.scenario",
      "priv_check-action-type-calls, type=check-position, n=0\n"          /* 1 */
      "play\n"                                                            /* 2 */
      "priv_check-action-type-calls, type=play, n=1\n"                    /* 3 */
      "priv_check-action-type-calls, type=play, n=5\n"                    /* 4 */
      "priv_check-action-type-calls, type=nosuch, n=0\n"                  /* 5 */
      "priv_check-action-type-calls, n=0\n"                               /* 6 */
      "priv_check-action-type-calls, type=play\n"                         /* 7 */
      "priv_check-subaction-level, level=0\n"                             /* 8 */
      "priv_check-subaction-level, level=1\n"                             /* 9 */
      "priv_check-subaction-level\n"                                      /* 10 */
      "foreach, i=[0, 2], actions={\"priv_check-subaction-level, level=1\"}\n" /* 11 */
      "test-log, label=went-on\n", VIDEO);

  EXPECT_EQ (r.status, 18) << describe (r);
  for (int line : { 1, 3, 8 })
    EXPECT_EQ (done_line (r.out, line).state, "OK") << line << describe (r);
  EXPECT_TRUE (contains (r.out, "play called 1 times instead of expected 5")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Can't find `nosuch`!")) << describe (r);
  EXPECT_TRUE (contains (r.out, "No `type`!")) << describe (r);
  EXPECT_TRUE (contains (r.out, "No `n`!")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Expected subaction level 1, got 0")) << describe (r);
  for (int line : { 4, 5, 6, 7, 9, 10 })
    EXPECT_EQ (done_line (r.out, line).state, "ERROR(reported)") << line << describe (r);
  /* The iterations of a foreach are one level down. */
  int iterations = 0;
  for (const auto &d : done_lines (r.out)) {
    if (d.line != 11)
      continue;
    EXPECT_EQ (d.state, "OK") << d.type << describe (r);
    // The comparison adds 1 for each iteration of the check type and 0 for any other done line.
    iterations += d.type == "priv_check-subaction-level";
  }
  EXPECT_EQ (iterations, 2) << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}
