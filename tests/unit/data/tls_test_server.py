#!/usr/bin/env python3
"""A loopback HTTPS server for the update download tests.

Prints its port on the first line of stdout once it listens. Paths:
  /files/NAME              the file NAME of --root, status 200
  /redirect                302 to /files/manifest.json
  /status/CODE             that status with a short body
  /bytes/N                 N bytes with their Content-Length
  /unannounced/N           N bytes without a Content-Length, then the connection closes
  /truncated/N             a Content-Length of N + 1000, N bytes, then the connection closes
  /stall/N                 N bytes of an announced N + 1000, then nothing for a minute
  /drip/N                  N bytes, one each 0.1 s
  /trickle/MS              one byte each MS milliseconds of an announced 1000, for a minute at most
Every request path is appended to --log, one a line.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body, length=None, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if length is not False:
                self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_GET(self):
            with open(args.log, "a") as log:
                log.write(self.path + "\n")
            parts = self.path.split("/")
            kind = parts[1] if len(parts) > 1 else ""
            arg = parts[2] if len(parts) > 2 else ""
            if kind == "files":
                path = os.path.join(args.root, os.path.basename(arg))
                if not os.path.isfile(path):
                    self.answer(404, b"missing")
                    return
                with open(path, "rb") as f:
                    self.answer(200, f.read())
            elif kind == "redirect":
                self.answer(302, b"", headers=[("Location", "/files/manifest.json")])
            elif kind == "status":
                self.answer(int(arg), b"status body")
            elif kind == "bytes":
                self.answer(200, b"x" * int(arg))
            elif kind == "unannounced":
                self.close_connection = True
                self.answer(200, b"x" * int(arg), length=False, headers=[("Connection", "close")])
            elif kind == "truncated":
                self.close_connection = True
                self.answer(200, b"x" * int(arg), length=int(arg) + 1000)
            elif kind == "stall":
                self.send_response(200)
                self.send_header("Content-Length", str(int(arg) + 1000))
                self.end_headers()
                self.wfile.write(b"x" * int(arg))
                self.wfile.flush()
                time.sleep(60)
            elif kind == "drip":
                self.send_response(200)
                self.send_header("Content-Length", arg)
                self.end_headers()
                for _ in range(int(arg)):
                    time.sleep(0.1)
                    self.wfile.write(b"x")
                    self.wfile.flush()
            elif kind == "trickle":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.flush()
                end = time.monotonic() + 60
                try:
                    while time.monotonic() < end:
                        time.sleep(int(arg) / 1000)
                        self.wfile.write(b"x")
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    self.close_connection = True
            else:
                self.answer(404, b"unknown")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
