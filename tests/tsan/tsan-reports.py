#!/usr/bin/env python3
"""Helper of scripts/tsan.

  tsan-reports.py targets BUILD_DIR TEST...   prints the build outputs the tests need
  tsan-reports.py summary OUT_DIR TEST...     reads the ThreadSanitizer logs and prints
                                              the summary; exits 1 when a report
                                              counts against us or a test failed

A report counts against us when one of the accesses it names (or, for
reports that are not races, its first stack) was made by our code ("OURS":
the first frame that is not in the sanitizer runtime or in the GLib shim
belongs to the library, the program, the test elements and plug-ins, or a
test program) or has a frame of our code further down ("CALLED FROM OURS":
an access inside GLib or GStreamer made for our code). Uninstrumented
libraries show no frames of their own but the one that called into the
runtime, so a race between two GLib or GStreamer accesses that none of our
code led to has no such frame ("other": listed, not failing).
"""
import collections
import json
import os
import re
import subprocess
import sys

RUNTIME_MODULES = re.compile(r"^(libtsan\.so.*|tsan-glib-shim\.so)$")
OUR_MODULES = re.compile(
    r"^(libranvik-1\.0\.so.*|ranvik(-[a-z]+)?-1\.0|libgstranvik[a-z]*\.so|"
    r"test-[a-z-]+|[a-z-]+-e2e)$")
FRAME = re.compile(r"^\s+#\d+ (?P<func>.*?) (?P<file>\S+) \((?P<module>[^()+]+)\+(?P<offset>0x[0-9a-f]+)\)$")
ACCESS = re.compile(r"^  (Previous )?(atomic )?(read|write|Read|Write|Atomic)")
MATCHED = re.compile(r"^(\d+) (\w+):(.*)$")


def targets(build_dir, tests):
    def introspect(what):
        out = subprocess.run(["meson", "introspect", build_dir, what],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    by_id = {t["id"]: t for t in introspect("--targets")}
    known = {t["name"]: t for t in introspect("--tests")}
    files = set()
    for name in tests:
        if name not in known:
            sys.exit("tsan: no test named %s (see meson test -C %s --list)" % (name, build_dir))
        for dep in known[name]["depends"]:
            for f in by_id[dep]["filename"]:
                files.add(os.path.relpath(f, build_dir))
        prog = known[name]["env"].get("RANVIK_TEST_PROGRAM")
        if prog:
            files.add(os.path.relpath(prog, build_dir))
    print("\n".join(sorted(files)))


def parse_stack(lines):
    frames = []
    for line in lines:
        m = FRAME.match(line)
        if m:
            frames.append(m.groupdict())
    return frames


def first_app_frame(frames):
    for f in frames:
        if not RUNTIME_MODULES.match(f["module"]):
            return f
    return None


def split_sections(body):
    """Splits a report into its two-space-indented sections."""
    sections, current = [], None
    for line in body:
        if line.startswith("  ") and not line.startswith("    "):
            current = [line]
            sections.append(current)
        elif current is not None:
            current.append(line)
    return sections


def describe(frame):
    if not frame:
        return "?"
    if frame["func"] == "<null>":
        return "%s+%s" % (frame["module"], frame["offset"])
    if frame["file"] == "<null>":
        return "%s (%s)" % (frame["func"], frame["module"])
    return "%s %s" % (frame["func"], frame["file"])


def classify(body):
    kind = re.sub(r" \(pid=\d+\)$", "", body[0].split("ThreadSanitizer: ", 1)[1])
    sections = split_sections(body)
    if "data race" in kind:
        stacks = [parse_stack(s) for s in sections if ACCESS.match(s[0])]
    else:
        stacks = [parse_stack(s) for s in sections[:1]]
    tops = [first_app_frame(s) for s in stacks]
    where = " / ".join(describe(t) for t in tops)
    if any(t and OUR_MODULES.match(t["module"]) for t in tops):
        return kind, "OURS", where
    if any(OUR_MODULES.match(f["module"]) for s in stacks for f in s):
        return kind, "CALLED FROM OURS", where
    return kind, None, where


def summary(out_dir, tests):
    failed, reports, matched = [], [], collections.Counter()
    for name in tests:
        test_dir = os.path.join(out_dir, name)
        status_file = os.path.join(test_dir, "status")
        status = open(status_file).read().strip() if os.path.exists(status_file) else "not run"
        if status != "0":
            failed.append((name, status))
        for log in sorted(os.listdir(test_dir)) if os.path.isdir(test_dir) else []:
            if not log.startswith("tsan."):
                continue
            path = os.path.join(test_dir, log)
            body = None
            for line in open(path, errors="replace").read().splitlines():
                if line.startswith(("FATAL: ThreadSanitizer", "ThreadSanitizer: CHECK failed")):
                    failed.append((name, "%s in %s" % (line.strip(), path)))
                elif line.startswith("WARNING: ThreadSanitizer:"):
                    body = [line]
                elif body is not None and line.startswith("SUMMARY: ThreadSanitizer"):
                    kind, ours, where = classify(body)
                    reports.append((name, path, kind, ours, where))
                    body = None
                elif body is not None:
                    body.append(line)
                else:
                    m = MATCHED.match(line)
                    if m:
                        matched["%s:%s" % (m.group(2), m.group(3))] += int(m.group(1))

    ours = [r for r in reports if r[3]]
    print("tsan: programs run: %d (%s)" % (len(tests), ", ".join(tests)))
    for name, status in failed:
        print("tsan:   FAILED %s (%s)" % (name, "exit status " + status if status.isdigit() else status))
    print("tsan: reports found: %d (%d in or called from our code, %d inside GLib/GStreamer only)"
          % (len(reports), len(ours), len(reports) - len(ours)))
    groups = collections.OrderedDict()
    for name, path, kind, category, where in reports:
        groups.setdefault((category, kind, where), []).append((name, path))
    for (category, kind, where), seen in groups.items():
        print("tsan:   %s %s at %s (x%d, first in %s)"
              % (category or "other", kind, where, len(seen), seen[0][1]))
    print("tsan: reports suppressed: %d" % sum(matched.values()))
    for entry, count in matched.most_common():
        print("tsan:   %6d %s" % (count, entry))
    return 1 if ours or failed else 0


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("targets", "summary"):
        sys.exit(__doc__)
    if sys.argv[1] == "targets":
        targets(sys.argv[2], sys.argv[3:])
        return 0
    return summary(sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
