"""The pytest plugin (ranvik_pytest), run the way its users run it: a
pytest of its own on a test file written here, loaded with -p or through
its entry point. Needs PYTHONPATH on the plugin's folder (meson test sets
it) besides what test_ranvik_gi.py needs.
"""

import os
import shutil
import subprocess
import sys
import textwrap

CLEAN = "videotestsrc num-buffers=5 ! videoconvert ! fakesink"
# The decoder changes the framerate that its input caps fixed: one critical
# caps::field-unexpected-value on dec:src.
FAULTY = ("ranvikchecksrc num-buffers=5 "
          "! ranvikcheckdec name=dec set-field=framerate=30/1 ! fakesink")

# In file order: a test whose run raises a critical it expects, then
# tests that must not see it; a run with an unexpected critical fails its
# own test only.
ORDERED_TESTS = textwrap.dedent('''
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst

    CLEAN = %r
    FAULTY = %r

    def test_1_faulty_allowed(ranvik):
        result = ranvik.run(FAULTY, allow_criticals=True)
        assert result.issues == ["caps::field-unexpected-value"]
        assert result.verdict == 18
        assert "Field framerate" in result.text

    def test_2_clean_after_faulty(ranvik):
        result = ranvik.run(CLEAN)
        assert result.ended_with == "eos"
        assert result.reports == [] and result.verdict == 0
        assert ranvik.reports == []

    def test_3_unexpected_critical(ranvik):
        ranvik.run(FAULTY)
        raise AssertionError("not reached: the critical fails the test first")

    def test_4_prepared_pipeline_after_failure(ranvik):
        pipeline = Gst.parse_launch(CLEAN)
        result = ranvik.run(pipeline)
        assert result.ended_with == "eos"
        assert result.verdict == 0 and ranvik.reports == []
''') % (CLEAN, FAULTY)

PLUGIN_DIR = os.environ.get("RANVIK_PYTHON_DIR", "")


def run_pytest(tmp_path, args, pythonpath):
    test_file = tmp_path / "test_ordered.py"
    test_file.write_text(ORDERED_TESTS)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(pythonpath)
    env.pop("PYTEST_ADDOPTS", None)
    child = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rA",
         "-o", "console_output_style=classic", *args, str(test_file)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    return child.returncode, child.stdout + child.stderr


def check_ordered_outcome(code, out):
    assert code == 1, out
    assert "1 failed, 3 passed" in out, out
    for name in ("test_1_faulty_allowed", "test_2_clean_after_faulty",
                 "test_4_prepared_pipeline_after_failure"):
        assert "PASSED test_ordered.py::" + name in out, out
    assert "FAILED test_ordered.py::test_3_unexpected_critical" in out, out
    # The failure says what was found, as the final report does.
    assert "ranvik found critical issues:" in out, out
    assert "critical : a field in caps has an unexpected value" in out, out
    assert "Detected on <dec:src>" in out, out
    assert "Issue : caps::field-unexpected-value" in out, out
    assert "not reached" not in out, out


def test_reports_are_scoped_per_test_with_dash_p(tmp_path):
    code, out = run_pytest(tmp_path, ["-p", "ranvik_pytest"], [PLUGIN_DIR])
    check_ordered_outcome(code, out)


def test_entry_point_loads_the_plugin(tmp_path):
    # The distribution metadata that is installed beside the module.
    site = tmp_path / "site"
    dist_info = site / "ranvik_pytest-1.0.dist-info"
    dist_info.mkdir(parents=True)
    shutil.copy(os.path.join(PLUGIN_DIR, "ranvik_pytest.py"), site)
    shutil.copy(os.path.join(PLUGIN_DIR, "dist-info", "entry_points.txt"), dist_info)
    (dist_info / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: ranvik-pytest\nVersion: 1.0\n")
    code, out = run_pytest(tmp_path, [], [str(site)])
    check_ordered_outcome(code, out)
    assert "plugins: " in out and "ranvik" in out, out
