#!/usr/bin/env python3
"""HTTP server of the tests of "start-http-server" and "http-request".

Started as `http-server.py PORT` ("0": any free port), it prints
"PORT: N" as its first line on standard output and serves its working
directory. Besides plain files it answers:

  /echo          the request body, as it arrived
  /length        "length=<Content-Length> body=<body>"
  /missing...    404 with the body "no such thing here" (any method)
  /stream        200 and a body without length that never ends

Every request is appended to "requests.log" in the working directory: the
request line, each header line, then the body and whatever followed it on
the connection, Python-escaped, so that a test can check the exact bytes.
"""
import http.server
import os
import socket
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    # One request per connection: the connection closes after the answer.
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))

    def _read_body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        # What the client sent after the announced body (a line end).
        # Part of it may already sit in rfile's buffer.
        self.connection.settimeout(0.2)
        try:
            tail = self.rfile.read1(64)
        except (socket.timeout, OSError):
            tail = b""
        self.connection.settimeout(None)
        return body, tail

    def _record(self, body, tail):
        with open("requests.log", "a") as log:
            log.write("line=%r\n" % self.requestline)
            for name, value in self.headers.items():
                log.write("header=%s: %s\n" % (name, value))
            log.write("body=%r\n" % body)
            log.write("tail=%r\n" % tail)
            log.write("end\n")

    def _answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self, serve_files):
        body, tail = self._read_body()
        self._record(body, tail)
        if self.path.startswith("/missing"):
            self._answer(404, "no such thing here\r\nsecond line")
        elif self.path.startswith("/echo"):
            self._answer(200, body.decode(errors="replace"))
        elif self.path.startswith("/stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
        elif self.path.startswith("/length"):
            self._answer(200, "length=%s body=%s" % (
                self.headers.get("Content-Length"), body.decode(errors="replace")))
        elif serve_files:
            super().do_GET()
        else:
            self._answer(405, "method not allowed")

    def do_GET(self):
        self._handle(True)

    def do_POST(self):
        self._handle(False)

    def do_PUT(self):
        self._handle(False)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    # The pid goes down before the port line: once the port is out, the
    # harness may stop the server at any moment.
    with open("server.pid", "a") as pids:
        pids.write("%d\n" % os.getpid())
    print("PORT: %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
