#!/usr/bin/env python3
"""HTTP server of the live and network pipeline tests.

Started as `range-server.py DIR`, it serves the files of DIR on an
ephemeral port of 127.0.0.1 and prints "PORT: N" as its first line on
standard output. It answers GET and HEAD, with byte ranges
("Range: bytes=A-B", "bytes=A-", "bytes=-N": 206 with Content-Range; a
range past the end: 416), keeps connections alive (HTTP/1.1) and serves
several clients at once, as players expect of a web server. It ends when
its standard input closes.
"""
import http.server
import os
import re
import sys
import threading

RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")
TYPES = {
    ".mp4": "video/mp4",
    ".webm": "video/webm",
    ".m3u8": "application/vnd.apple.mpegurl",
    ".ts": "video/mp2t",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        # Players make many requests: the tests' logs need none of them.
        pass

    def _fail(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _serve(self, body):
        name = os.path.normpath(self.path.split("?", 1)[0]).lstrip("/")
        path = os.path.join(self.server.root, name)
        if name.startswith("..") or not os.path.isfile(path):
            self._fail(404)
            return
        size = os.path.getsize(path)
        start, end = 0, size - 1
        status = 200
        ranged = self.headers.get("Range")
        if ranged:
            match = RANGE.match(ranged.strip())
            if not match or (not match.group(1) and not match.group(2)):
                self._fail(416)
                return
            if match.group(1):
                start = int(match.group(1))
                if match.group(2):
                    end = min(int(match.group(2)), size - 1)
            else:
                start = max(0, size - int(match.group(2)))
            if start >= size or start > end:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type",
                         TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if not body:
            return
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            try:
                while left > 0:
                    chunk = f.read(min(left, 65536))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    left -= len(chunk)
            except OSError:
                # The client went away (a seek closes its connection).
                self.close_connection = True

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = os.path.abspath(sys.argv[1])
    print("PORT: %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Until the test closes our standard input (or dies).
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
