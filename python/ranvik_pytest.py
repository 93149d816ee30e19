"""pytest support for ranvik: the ``ranvik`` fixture.

Load it with ``pytest -p ranvik_pytest`` (installed with ranvik, it is also
found through its ``pytest11`` entry point). A test asks for the fixture and
runs a pipeline under the process's runner::

    def test_convert(ranvik):
        result = ranvik.run("videotestsrc num-buffers=10 ! videoconvert ! fakesink")
        assert result.ended_with == "eos"
        assert result.reports == []

Each test gets its own reports: those raised before it started are not
its. A run that raises a critical issue fails its test with the reports'
text, unless the test said ``allow_criticals=True`` to look at them
itself. A process can have one runner only, made before any element: the
plugin makes it once collection found a test that uses the fixture.
"""

import pytest

__all__ = ["RanvikSession", "RunResult", "format_reports"]

_runner = None


def _modules():
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("Ranvik", "1.0")
    from gi.repository import GLib, Gst, Ranvik
    return GLib, Gst, Ranvik


def _process_runner():
    """The runner of the process, made on first use."""
    global _runner
    if _runner is None:
        _, Gst, Ranvik = _modules()
        Gst.init(None)
        Ranvik.init()
        _runner = Ranvik.Runner.new()
    return _runner


def _describe(report):
    GLib, _, Ranvik = _modules()
    return {
        "issue": GLib.quark_to_string(report.get_issue_id()),
        "summary": report.get_issue().summary,
        "level": Ranvik.report_level_get_name(report.get_level()),
        "detected_on": report.get_reporter_name(),
        "message": report.get_message() or "",
    }


def format_reports(reports):
    """The reports as the final report of ranvik-1.0 shows them."""
    lines = []
    for report in reports:
        r = _describe(report)
        lines.append("%10s : %s" % (r["level"], r["summary"]))
        lines.append("%12s Detected on <%s>" % ("", r["detected_on"]))
        details = r["message"].splitlines() or [""]
        lines.append("%12s Details : %s" % ("", details[0]))
        lines.extend("%21s%s" % ("", line) for line in details[1:])
        lines.append("%12s Issue : %s" % ("", r["issue"]))
    return "\n".join(lines)


def _is_critical(report):
    _, _, Ranvik = _modules()
    return report.get_level() == Ranvik.ReportLevel.CRITICAL


class RunResult:
    """What one run gave: ``ended_with`` ("eos", "error" or None on a
    timeout), ``reports`` (Ranvik.Report), ``verdict`` (0 or 18) and
    ``text`` (the reports as ranvik-1.0 prints them)."""

    def __init__(self, ended_with, reports):
        self.ended_with = ended_with
        self.reports = reports
        self.criticals = [r for r in reports if _is_critical(r)]
        self.verdict = 18 if self.criticals else 0
        self.text = format_reports(reports)

    @property
    def issues(self):
        """The issue identifiers of the reports, in order."""
        return [_describe(r)["issue"] for r in self.reports]


class RanvikSession:
    """The ``ranvik`` fixture's object: runs pipelines under the process's
    runner and keeps the reports of the current test."""

    def __init__(self, runner):
        self.runner = runner
        self.reports = []

    def take_reports(self):
        """Reports raised since the last call (or the test's start),
        added to ``reports``."""
        taken = list(self.runner.take_reports())
        self.reports.extend(taken)
        return taken

    def run(self, pipeline, timeout=30, allow_criticals=False):
        """Runs @pipeline (a description in the gst-launch-1.0 syntax or a
        Gst.Pipeline not yet started) to its end of stream or error, at most
        @timeout seconds, and returns a RunResult. Fails the test with the
        reports' text when a critical issue was raised, unless
        @allow_criticals."""
        _, Gst, Ranvik = _modules()
        self.take_reports()
        if isinstance(pipeline, str):
            pipeline = Gst.parse_launch(pipeline)
            if not isinstance(pipeline, Gst.Pipeline):
                wrapper = Gst.Pipeline.new(None)
                wrapper.add(pipeline)
                pipeline = wrapper
        monitor = Ranvik.Monitor.factory_create(pipeline, self.runner, None)
        try:
            pipeline.set_state(Gst.State.PLAYING)
            message = pipeline.get_bus().timed_pop_filtered(
                int(timeout * Gst.SECOND),
                Gst.MessageType.EOS | Gst.MessageType.ERROR)
            pipeline.set_state(Gst.State.NULL)
        finally:
            Ranvik.Reporter.purge_reports(monitor)
            del monitor
        ended_with = message.type.first_value_nick if message else None
        result = RunResult(ended_with, self.take_reports())
        if result.criticals and not allow_criticals:
            pytest.fail("ranvik found critical issues:\n" + result.text,
                        pytrace=False)
        return result


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(session, config, items):
    # The runner must exist before the first element of the process.
    if any("ranvik" in getattr(item, "fixturenames", ()) for item in items):
        _process_runner()


@pytest.fixture
def ranvik():
    """Runs pipelines under ranvik with reports scoped to this test."""
    session = RanvikSession(_process_runner())
    # What earlier tests (or code outside any test) left is not this test's.
    session.runner.take_reports()
    yield session
    late = session.take_reports()
    criticals = [r for r in late if _is_critical(r)]
    if criticals:
        pytest.fail("ranvik found critical issues after the test's runs:\n"
                    + format_reports(criticals), pytrace=False)
