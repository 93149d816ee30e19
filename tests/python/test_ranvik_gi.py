"""The library used from Python through GObject introspection.

Each case runs a pipeline under a runner in a fresh interpreter (this file
run as a script): a process gets one runner, created before any element,
so two runs cannot share one. The child prints what it saw as JSON and the
test checks it.

Needs GI_TYPELIB_PATH and LD_LIBRARY_PATH on the build tree and
GST_PLUGIN_PATH on the test elements (meson test sets them).
"""

import json
import os
import subprocess
import sys

import pytest

CLEAN = "videotestsrc num-buffers=5 ! videoconvert ! fakesink"
# The decoder changes the framerate that its input caps fixed: the critical
# caps::field-unexpected-value, raised by the monitor of its source pad.
FAULTY = ("ranvikchecksrc num-buffers=5 "
          "! ranvikcheckdec name=dec set-field=framerate=30/1 ! fakesink")


def run_under_runner(description):
    """What a Python test author writes: returns a dict of what happened."""
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("Ranvik", "1.0")
    from gi.repository import GLib, Gst, Ranvik

    Gst.init(None)
    Ranvik.init()
    assert Ranvik.is_initialized()

    runner = Ranvik.Runner.new()
    added = []
    runner.connect("report-added",
                   lambda _runner, report: added.append(
                       GLib.quark_to_string(report.get_issue_id())))

    pipeline = Gst.parse_launch(description)
    monitor = Ranvik.Monitor.factory_create(pipeline, runner, None)
    assert isinstance(monitor, Ranvik.PipelineMonitor)
    assert monitor.get_pipeline() == pipeline

    pipeline.set_state(Gst.State.PLAYING)
    message = pipeline.get_bus().timed_pop_filtered(
        10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)

    reports = []
    for report in runner.get_reports():
        reports.append({
            "issue": GLib.quark_to_string(report.get_issue_id()),
            "summary": report.get_issue().summary,
            "level": Ranvik.report_level_get_name(report.get_level()),
            "is_critical": report.get_level() == Ranvik.ReportLevel.CRITICAL,
            "reporter": report.get_reporter_name(),
            "message": report.get_message(),
        })
    result = {
        "ended_with": message.type.first_value_nick if message else None,
        "reports": reports,
        "added": added,
        "count": runner.get_reports_count(),
        "verdict": runner.exit(False),
    }
    Ranvik.Reporter.purge_reports(monitor)
    del monitor, pipeline, runner
    Ranvik.deinit()
    return result


def run_case(description):
    child = subprocess.run([sys.executable, __file__, description],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.splitlines()[-1])


def test_clean_pipeline_passes():
    result = run_case(CLEAN)
    assert result["ended_with"] == "eos"
    assert result["reports"] == []
    assert result["added"] == []
    assert result["count"] == 0
    assert result["verdict"] == 0


def test_faulty_element_gives_critical_verdict():
    result = run_case(FAULTY)
    assert result["ended_with"] == "eos"
    assert len(result["reports"]) == 1, result
    report = result["reports"][0]
    assert report["issue"] == "caps::field-unexpected-value"
    assert report["summary"] == "a field in caps has an unexpected value"
    assert report["level"] == "critical" and report["is_critical"]
    assert report["reporter"] == "dec:src"
    assert "Field framerate" in report["message"], report["message"]
    assert result["added"] == ["caps::field-unexpected-value"]
    assert result["count"] == 1
    assert result["verdict"] == 18


if __name__ == "__main__":
    print(json.dumps(run_under_runner(sys.argv[1])))
