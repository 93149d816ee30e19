#!/usr/bin/env python3
"""A small GStreamer application that knows nothing of the harness: it
plays a launch description to its end and exits.

    app.py DESCRIPTION              play to EOS or error, then stop
    app.py --leave-playing SECONDS DESCRIPTION
                                    exit after SECONDS with the pipeline
                                    still playing (no teardown at all)
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main(argv):
    leave_after = None
    if len(argv) > 2 and argv[1] == "--leave-playing":
        leave_after = float(argv[2])
        argv = argv[2:]
    Gst.init(None)
    pipeline = Gst.parse_launch(argv[1])
    loop = GLib.MainLoop()

    def on_message(bus, message):
        if message.type in (Gst.MessageType.EOS, Gst.MessageType.ERROR):
            loop.quit()
        return True

    bus = pipeline.get_bus()
    bus.add_watch(GLib.PRIORITY_DEFAULT, on_message)
    if leave_after is not None:
        GLib.timeout_add(int(leave_after * 1000), loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    if leave_after is not None:
        print("leaving with the pipeline playing", flush=True)
        return 0
    pipeline.set_state(Gst.State.NULL)
    print("application done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
