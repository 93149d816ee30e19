/* "set-property", "check-property", "set-properties", "check-properties",
 * "set-timed-value-properties", "emit-signal", "set-debug-threshold" and
 * "dot-pipeline" as ranvik-1.0 users see them: what they change on real
 * pipelines, and how each failure is reported while the scenario goes on. */
#include "actions-test-support.h"

#include <glib/gstdio.h>

using namespace actions_test;

namespace {

/* One second of audio in 10 ms buffers through a volume and two identities. */
const std::string AUDIO = "audiotestsrc name=src num-buffers=100 samplesperbuffer=441 "
                          "! volume name=vol ! identity name=id1 ! identity name=id2 "
                          "! fakesink name=sink sync=true";

/* Two seconds of video through an identity. */
const std::string VIDEO = "videotestsrc name=src num-buffers=20 ! video/x-raw,framerate=10/1 "
                          "! identity name=id ! fakesink name=sink sync=true";

// Runs scenarios of property, signal, debug and graph-dump actions against the AUDIO and VIDEO
// pipelines. Each test checks every action's final state by its position in the scenario, the text
// of each reported failure, and whether a trailing test-log still ran. state_of picks the state
// from the Nth action's done line, and tests compare it exactly with "OK", "ERROR(reported)" or
// plain "ERROR", keeping the two error forms apart per action. In most scenarios the first action
// carries a playback-time and the following ones carry none. files_ending_with serves only the
// dot-pipeline test, which finds graph files by their ending because the start of their names is
// not predicted.
std::string
state_of (const RunResult &r, int line)
{
  return done_line (r.out, line).state;
}

/* Files of @dir whose names end with @suffix. */
std::vector<std::string>
files_ending_with (const std::string &dir, const std::string &suffix)
{
  std::vector<std::string> found;
  // A directory that cannot be opened gives an empty list, which the size assertions then catch.
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  if (!d)
    return found;
  // Names are matched by suffix alone and returned with the directory prefixed, ready to open.
  while (const gchar *name = g_dir_read_name (d))
    if (g_str_has_suffix (name, suffix.c_str ()))
      found.push_back (dir + "/" + name);
  g_dir_close (d);
  return found;
}

} // namespace

TEST (SetAndCheckProperty, ByNameFactoryAndKlass)
{
  // Action 3 targets by factory name and so reaches both identities, which action 4 then checks
  // together. Action 7 confirms that the optional klass-wide set-property still changed vol, even
  // though audiotestsrc, also matched by the Audio klass, lacks "mute".
  auto r = run_scenario ("props.scenario",
      "set-property, playback-time=0.1, target-element-name=vol, property-name=volume, "
      "property-value=0.5\n"                                                            /* 1 */
      "check-property, target-element-name=vol, property-name=volume, property-value=0.5\n" /* 2 */
      "set-property, target-element-factory-name=identity, property-name=signal-handoffs, "
      "property-value=false\n"                                                          /* 3 */
      "check-property, target-element-factory-name=identity, property-name=signal-handoffs, "
      "property-value=false\n"                                                        /* 4 */
      /* an enumeration is compared by value, whatever its spelling */
      "check-property, target-element-name=src, property-name=wave, property-value=sine\n" /* 5 */
      /* optional through on-all-instances (even false): audiotestsrc has no "mute" */
      "set-property, target-element-klass=Audio, property-name=mute, property-value=true, "
      "on-all-instances=false\n"                                                        /* 6 */
      "check-property, target-element-name=vol, property-name=mute, property-value=true\n" /* 7 */
      "check-property, target-element-klass=Effect/Audio, property-name=volume, "
      "property-value=0.5\n"                                                            /* 8 */
      "test-log, label=end\n", AUDIO);

  ASSERT_EQ (r.status, 0) << describe (r);
  for (int line : { 1, 2, 3, 4, 5, 6, 7, 8 })
    EXPECT_EQ (state_of (r, line), "OK") << line << describe (r);
  EXPECT_NE (log_line (r.out, "end").offset, std::string::npos) << describe (r);
}

TEST (SetAndCheckProperty, FailuresAreReportedAndTheScenarioGoesOn)
{
  // Action 2 expects 0.25 after action 1 set 0.5. Action 3 changes only id1, so the factory-name
  // check in action 4 finds id2 at its own value. Actions 5 to 9 each name a missing element or
  // property, or give a value that cannot be parsed.
  auto r = run_scenario ("props-errors.scenario",
      "set-property, playback-time=0.1, target-element-name=vol, property-name=volume, "
      "property-value=0.5\n"                                                            /* 1 */
      "check-property, target-element-name=vol, property-name=volume, "
      "property-value=0.25\n"                                                           /* 2 */
      "set-property, target-element-name=id1, property-name=silent, property-value=false\n" /* 3 */
      /* only one of the two identities differs: one report, the check fails */
      "check-property, target-element-factory-name=identity, property-name=silent, "
      "property-value=false\n"                                                          /* 4 */
      "set-property, target-element-name=nosuch, property-name=silent, "
      "property-value=false\n"                                                          /* 5 */
      "set-property, target-element-name=vol, property-name=nosuch, property-value=1\n" /* 6 */
      "set-property, target-element-name=vol, property-name=volume, "
      "property-value=loud\n"                                                           /* 7 */
      "check-property, target-element-name=vol, property-name=nosuch, property-value=1\n" /* 8 */
      /* not optional: audiotestsrc has no "mute" */
      "set-property, target-element-klass=Audio, property-name=mute, property-value=true\n" /* 9 */
      "test-log, label=went-on\n", AUDIO);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (state_of (r, 1), "OK") << describe (r);
  // The report shows both values, each with its type.
  EXPECT_TRUE (contains (r.out, "<vol>::volume expected value: '(gdouble)0.25' different "
      "than observed: '(gdouble)0.5'")) << describe (r);
  EXPECT_EQ (state_of (r, 2), "ERROR(reported)") << describe (r);
  EXPECT_TRUE (contains (r.out, "<id2>::silent expected value: '(gboolean)false' different "
      "than observed: '(gboolean)true'")) << describe (r);
  // Only id2 is reported, since id1 holds the expected value; one mismatching instance is still
  // enough to fail the whole check.
  EXPECT_FALSE (contains (r.out, "<id1>::silent expected value")) << describe (r);
  EXPECT_EQ (state_of (r, 4), "ERROR(reported)") << describe (r);
  EXPECT_TRUE (contains (r.out, "No element found for action: set-property, "
      "target-element-name=(string)nosuch")) << describe (r);
  EXPECT_EQ (state_of (r, 5), "ERROR(reported)") << describe (r);
  EXPECT_TRUE (contains (r.out, "Action set-property failed")) << describe (r);
  // A plain "ERROR" differs from "ERROR(reported)", and the state is compared exactly.
  EXPECT_EQ (state_of (r, 6), "ERROR") << describe (r);
  // Action 7's text "loud" cannot become a double.
  EXPECT_TRUE (contains (r.out, "::volume as value loud could not be deserialize to GParamDouble"))
      << describe (r);
  EXPECT_TRUE (contains (r.out, "Object <vol> doesn't have a property call 'nosuch'"))
      << describe (r);
  EXPECT_EQ (state_of (r, 8), "ERROR(reported)") << describe (r);
  EXPECT_EQ (state_of (r, 9), "ERROR") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (SetAndCheckProperties, ElementPadAndDeeperPaths)
{
  // Paths take three forms: element::property, element.pad::property, and
  // element.pad::property::property. The last reads a property of the object that a pad property
  // holds, here the pad's template. Action 3 sets sleep-time with no-value-check=true, and action
  // 4 then checks that the value took.
  auto r = run_scenario ("multi.scenario",
      "set-properties, playback-time=0.2, id::silent=false, id.src::offset=1000, "
      "sink::max-lateness=5000\n"                                                       /* 1 */
      "check-properties, id::silent=false, id.src::offset=1000, sink::max-lateness=5000, "
      "id.src::template::name-template=src, id.sink::template::direction=sink\n"        /* 2 */
      "set-properties, no-value-check=true, id::sleep-time=20\n"                          /* 3 */
      "check-properties, id::sleep-time=20\n"                                             /* 4 */
      "test-log, label=end\n", VIDEO);

  ASSERT_EQ (r.status, 0) << describe (r);
  for (int line : { 1, 2, 3, 4 })
    EXPECT_EQ (state_of (r, line), "OK") << line << describe (r);
}

TEST (SetAndCheckProperties, EveryPathIsProcessedAndEachFailureReported)
{
  // Action 1 mixes a failing check (identity's silent is observed true) with a passing one. Action
  // 2 lists one bad path of each kind before a valid id::sleep-time=7, and action 4 has no path at
  // all.
  auto r = run_scenario ("multi-errors.scenario",
      "check-properties, playback-time=0.2, id::silent=false, sink::sync=true\n"                                                               /* 1 */
      "set-properties, nosuch::silent=false, id::nosuchprop=1, id.nosuchpad::offset=1, "
      "id.src::offset::deeper=1, id=1, id::silent=notabool, id::sleep-time=7\n"           /* 2 */
      "check-properties, id::sleep-time=7\n"                                              /* 3 */
      "check-properties\n"                                                              /* 4 */
      "test-log, label=went-on\n", VIDEO);

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "<id>::silent expected value: '(gboolean)false' different "
      "than observed: '(gboolean)true'")) << describe (r);
  /* a later success does not hide the failure */
  EXPECT_EQ (state_of (r, 1), "ERROR(reported)") << describe (r);
  // One message per bad path of action 2, in order: unknown element, unknown property, unknown
  // pad, a path going deeper through offset, which holds no object, a path without a property
  // part, and a value that cannot be a boolean.
  for (const char *message : {
           "Target element with given name (nosuch) not found",
           "Object <id> doesn't have a property call 'nosuchprop'",
           "Could not find pad: id::nosuchpad",
           "Property: <id:src>::offset not a GObject, can't use it.",
           "Property specification id is missing a `::propename` part",
           "<id>::silent as value notabool could not be deserialize to GParamBoolean",
       })
    EXPECT_TRUE (contains (r.out, message)) << message << describe (r);
  EXPECT_EQ (state_of (r, 2), "ERROR(reported)") << describe (r);
  /* the paths after the failures were still set */
  EXPECT_EQ (state_of (r, 3), "OK") << describe (r);
  EXPECT_TRUE (contains (r.out, "Action check-properties failed")) << describe (r);
  // With no paths at all, check-properties ends as plain "ERROR" together with the generic failure
  // line.
  EXPECT_EQ (state_of (r, 4), "ERROR") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (SetTimedValueProperties, ControlValuesDrivePropertiesOverTime)
{
  // Worked numbers: actions 1 and 2 put 0.25 at 0 s and at 2 s, so linear interpolation holds 0.25
  // in between, and vol reads 0.25 × 10 = 2.5 at playback-time 0.3. With no interpolation, freq
  // stays 300 until the 900 point at 0.6 s, so action 6 sees 300.0 and action 7, at 0.85 s, sees
  // 900.0. The timestamp "2.0" is given as a string and still accepted.
  auto r = run_scenario ("timed.scenario",
      /* linear (the default), relative binding: 0.25 of volume's 0..10 range */
      "set-timed-value-properties, timestamp=0.0, vol::volume=0.25\n"                  /* 1 */
      "set-timed-value-properties, timestamp=\"2.0\", vol::volume=0.25\n"              /* 2 */
      /* a step function on an integer, in absolute values */
      "set-timed-value-properties, binding-type=direct-absolute, interpolation-mode=none, "
      "timestamp=0.0, src::freq=300\n"                                                  /* 3 */
      "set-timed-value-properties, timestamp=0.6, src::freq=900\n"                      /* 4 */
      "check-property, playback-time=0.3, target-element-name=vol, property-name=volume, "
      "property-value=2.5\n"                                                            /* 5 */
      "check-property, target-element-name=src, property-name=freq, property-value=300.0\n"
      "check-property, playback-time=0.85, target-element-name=src, property-name=freq, "
      "property-value=900.0\n"                                                          /* 7 */
      "test-log, label=end\n", AUDIO);

  ASSERT_EQ (r.status, 0) << describe (r);
  for (int line : { 1, 2, 3, 4, 5, 6, 7 })
    EXPECT_EQ (state_of (r, line), "OK") << line << describe (r);
}

TEST (SetTimedValueProperties, FailuresAreReportedAndTheScenarioGoesOn)
{
  // Each of the first five actions carries one fault: a string value, an unsupported source type,
  // an unknown interpolation mode, a missing property, and a property that cannot be controlled.
  // The sixth names no property.
  auto r = run_scenario ("timed-errors.scenario",
      "set-timed-value-properties, playback-time=0.1, timestamp=0.0, vol::volume=loud\n"
      "set-timed-value-properties, timestamp=0.0, source-type=GstLFOControlSource, "
      "vol::volume=0.5\n"
      "set-timed-value-properties, timestamp=0.0, interpolation-mode=wobbly, "
      "src::freq=0.5\n"
      "set-timed-value-properties, timestamp=0.0, vol::nosuch=1\n"
      "set-timed-value-properties, timestamp=0.0, src::samplesperbuffer=1\n"
      "set-timed-value-properties, timestamp=0.0\n"
      "test-log, label=went-on\n", AUDIO);

  EXPECT_EQ (r.status, 18) << describe (r);
  for (const char *message : {
           "Invalid value type for property 'vol::volume': gchararray",
           "Source type 'GstLFOControlSource' is not supported",
           "Could not convert interpolation-mode 'wobbly'",
           "Object <vol> doesn't have a property call 'nosuch'",
           "Property src::samplesperbuffer can't be controlled on <src>",
       })
    EXPECT_TRUE (contains (r.out, message)) << message << describe (r);
  for (int line : { 1, 2, 3, 4, 5 })
    EXPECT_EQ (state_of (r, line), "ERROR(reported)") << line << describe (r);
  // With no property given, the action ends as plain "ERROR" rather than with its own report.
  EXPECT_EQ (state_of (r, 6), "ERROR") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (EmitSignal, TheEmittedSignalReachesItsHandlers)
{
  /* The sink does not emit "new-sample" itself (emit-signals is off): the
   * wait ends only through the action, else the run ends with it pending. */
  const std::string pipeline = "videotestsrc num-buffers=10 ! video/x-raw,framerate=10/1 "
                               "! appsink name=as sync=true wait-on-eos=false";
  // The wait is non-blocking, so action 2 can still run at 0.3 s and end the wait by emitting the
  // signal by hand.
  auto r = run_scenario ("signal-wait.scenario",
      "wait, target-element-name=as, signal-name=new-sample, non-blocking=true\n"
      "emit-signal, playback-time=0.3, target-element-name=as, signal-name=new-sample\n",
      pipeline);
  EXPECT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (state_of (r, 2), "OK") << describe (r);

  // The same wait with no emit-signal never ends, and the run reports one action as never
  // executed.
  r = run_scenario ("signal-nowait.scenario",
      "wait, target-element-name=as, signal-name=new-sample, non-blocking=true\n"
      "test-log, playback-time=0.3, label=no-signal\n", pipeline);
  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_TRUE (contains (r.out, "1 actions were not executed")) << describe (r);
}

TEST (EmitSignal, EmitsWithParams)
{
  /* A signal with an argument and a return value, the arguments given in
   * both accepted forms. */
  auto r = run_scenario ("signal-params.scenario",
      "emit-signal, playback-time=0.2, target-element-name=as, signal-name=try-pull-sample, "
      "params=<(guint64)1000000>\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample, "
      "params=\"<(guint64)1000000>\"\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample, params=<0>\n"
      "test-log, label=end\n",
      "videotestsrc num-buffers=10 ! video/x-raw,framerate=10/1 ! appsink name=as sync=true wait-on-eos=false");
  ASSERT_EQ (r.status, 0) << describe (r);
  for (int line : { 1, 2, 3 })
    EXPECT_EQ (state_of (r, line), "OK") << line << describe (r);
}

TEST (EmitSignal, FailuresAreReportedAndTheScenarioGoesOn)
{
  // Seven actions, each with one fault in the order of the messages below: unknown element,
  // unknown signal, two params, no params, a string param that cannot become guint64, a string
  // that is not an array, and a plain integer.
  auto r = run_scenario ("signal-errors.scenario",
      "emit-signal, playback-time=0.2, target-element-name=nosuch, signal-name=eos\n"
      "emit-signal, target-element-name=as, signal-name=nosuch\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample, params=<1, 2>\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample, params=<abc>\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample, "
      "params=\"not an array\"\n"
      "emit-signal, target-element-name=as, signal-name=try-pull-sample, params=5\n"
      "test-log, label=went-on\n",
      "videotestsrc num-buffers=10 ! video/x-raw,framerate=10/1 ! appsink name=as sync=true wait-on-eos=false");

  EXPECT_EQ (r.status, 18) << describe (r);
  for (const char *message : {
           "No element found",
           "Invalid signal `GstAppSink::nosuch`",
           "Expected 1 `params` got 2",
           "Expected 1 `params` got 0",
           "Could not transform param 0 from gchararray to guint64",
           "\"params\" argument should be a value array or a string deserializable as value "
           "array, got string not an array",
           "\"params\" argument should be a value array, got gint",
       })
    EXPECT_TRUE (contains (r.out, message)) << message << describe (r);
  for (int line = 1; line <= 7; line++)
    EXPECT_EQ (state_of (r, line), "ERROR(reported)") << line << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (SetDebugThreshold, ChangesWhatTheFrameworkLogs)
{
  // GST_DEBUG_NO_COLOR keeps colour codes out of stderr, so " ranvikscenario " can be matched as
  // plain text. Action 2 raises that category to level 6, action 4 sets the threshold back to 0,
  // and action 5 gives a double, which fails.
  auto r = run_scenario ("debug.scenario",
      "test-log, playback-time=0.1, label=before\n"
      "set-debug-threshold, debug-threshold=\"ranvikscenario:6\"\n"         /* 2 */
      "test-log, playback-time=0.3, label=logging\n"
      "set-debug-threshold, debug-threshold=0\n"                            /* 4 */
      "set-debug-threshold, debug-threshold=1.5\n"                          /* 5 */
      "test-log, label=went-on\n", VIDEO, { { "GST_DEBUG_NO_COLOR", "1" } });

  EXPECT_EQ (r.status, 18) << describe (r);
  EXPECT_EQ (state_of (r, 2), "OK") << describe (r);
  EXPECT_EQ (state_of (r, 4), "OK") << describe (r);
  // Something of the raised category must have reached stderr while the threshold was up.
  EXPECT_TRUE (contains (r.err, " ranvikscenario ")) << describe (r);
  /* the threshold went back to nothing: the last action's progress is not
   * logged */
  EXPECT_FALSE (contains (r.err, "went-on")) << describe (r);
  EXPECT_TRUE (contains (r.out, "Action set-debug-threshold failed")) << describe (r);
  EXPECT_EQ (state_of (r, 5), "ERROR") << describe (r);
  EXPECT_NE (log_line (r.out, "went-on").offset, std::string::npos) << describe (r);
}

TEST (DotPipeline, WritesGraphsWhenTheDumpDirectoryIsSet)
{
  const std::string dir = temp_dir ();
  // GST_DEBUG_DUMP_DOT_DIR sends the dumps into dir. The first action names its graph "mine"; the
  // second gives no name and asks for details=0.
  auto r = run_scenario ("dot.scenario",
      "dot-pipeline, playback-time=0.2, name=mine\n"
      "dot-pipeline, details=0\n"
      "test-log, label=end\n", VIDEO, { { "GST_DEBUG_DUMP_DOT_DIR", dir } });

  ASSERT_EQ (r.status, 0) << describe (r);
  // File names end with -ranvik.action., then the given name or "unnamed" when none is set, then
  // .dot; each action must leave exactly one file.
  auto named = files_ending_with (dir, "-ranvik.action.mine.dot");
  auto unnamed = files_ending_with (dir, "-ranvik.action.unnamed.dot");
  ASSERT_EQ (named.size (), 1u) << describe (r);
  ASSERT_EQ (unnamed.size (), 1u) << describe (r);
  gchar *contents = nullptr;
  // The named graph must be a dot digraph that lists the pipeline's identity element.
  ASSERT_TRUE (g_file_get_contents (named[0].c_str (), &contents, nullptr, nullptr));
  EXPECT_TRUE (contains (contents, "digraph")) << contents;
  EXPECT_TRUE (contains (contents, "GstIdentity")) << contents;
  g_free (contents);

  /* Without the directory nothing is written and the action still succeeds. */
  r = run_scenario ("dot-nodir.scenario", "dot-pipeline, playback-time=0.2\n", VIDEO);
  ASSERT_EQ (r.status, 0) << describe (r);
  EXPECT_EQ (state_of (r, 1), "OK") << describe (r);
}
