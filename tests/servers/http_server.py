#!/usr/bin/env python3
"""HTTP server for the download tests, on 127.0.0.1 and a free port.

Prints the port on the first line of standard output, then serves files from
--root:
  /NAME                 the file, with byte ranges ("Range: bytes=S-" and
                        "bytes=S-E") answered 206; a missing file is a 404
                        with a short page
  /redirect/N/PATH      302 to /redirect/N-1/PATH; /redirect/0/PATH is PATH
  /stall/N/NAME         a request without a range gets the headers of the
                        whole file, its first N bytes and then nothing more
                        until the client goes away; a ranged request is
                        served as for /NAME
  /stall/N1,N2,.../NAME as /stall/N1/NAME, but a ranged request from byte S
                        gets its 206 headers and the bytes up to the first
                        Nk after S, then nothing more (a transfer that stalls
                        again after resuming); past the last Nk it is served
                        as for /NAME
  /stall-norange/N/NAME as /stall/N/NAME, but a ranged request gets the
                        whole file with 200, as from a server without ranges
  /location?URL         302 to URL as given (another scheme or server)
  /nolength/NAME        the file with 200 and no Content-Length (the end
                        of the connection ends it)
Every request is appended to --log as "METHOD PATH RANGE" (RANGE "-" when
absent). With --tls-cert and --tls-key it speaks HTTPS.
"""
import argparse
import os
import select
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND = b"<html><body><h1>404 Not Found</h1></body></html>\n"
STALL_LIMIT_SECONDS = 120


class Handler(BaseHTTPRequestHandler):
    server_version = "testhttp/1"
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write("%s %s %s\n" % (self.command, self.path,
                                        self.headers.get("Range", "-")))

    def do_GET(self):
        self.record()
        path, _, query = self.path.partition("?")
        parts = path.lstrip("/").split("/")
        if path == "/location":
            self.send_response(302)
            self.send_header("Location", query)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) >= 2 and parts[0] == "nolength":
            full = self.file_of("/".join(parts[1:]))
            if full is None:
                return self.not_found()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            with open(full, "rb") as f:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    try:
                        self.wfile.write(chunk)
                    except OSError:
                        break
            self.close_connection = True
            return
        if len(parts) >= 3 and parts[0] == "redirect":
            n = int(parts[1])
            rest = "/".join(parts[2:])
            if n > 0:
                self.send_response(302)
                self.send_header("Location", "/redirect/%d/%s" % (n - 1, rest))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            return self.serve("/" + rest)
        if len(parts) >= 3 and parts[0] in ("stall", "stall-norange"):
            cuts = sorted(int(x) for x in parts[1].split(","))
            name = "/".join(parts[2:])
            rng = self.headers.get("Range")
            if rng is None:
                return self.stall(name, None, cuts[0])
            if parts[0] == "stall-norange" or not rng.startswith("bytes="):
                return self.serve("/" + name, ranges=parts[0] == "stall")
            start = int(rng[len("bytes="):].partition("-")[0])
            later = [c for c in cuts if c > start]
            if not later:
                return self.serve("/" + name)
            return self.stall(name, start, later[0])
        return self.serve(path)

    def file_of(self, name):
        full = os.path.realpath(os.path.join(self.server.root, name.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def not_found(self):
        self.send_response(404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(NOT_FOUND)))
        self.end_headers()
        self.wfile.write(NOT_FOUND)

    def serve(self, name, ranges=True):
        full = self.file_of(name)
        if full is None:
            return self.not_found()
        with open(full, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        if ranges and rng and rng.startswith("bytes="):
            first, _, last = rng[len("bytes="):].partition("-")
            start = int(first)
            end = int(last) if last else len(data) - 1
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = data[start:end + 1]
            self.send_response(206)
            self.send_header("Content-Range",
                             "bytes %d-%d/%d" % (start, start + len(body) - 1, len(data)))
        else:
            body = data
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stall(self, name, start, cut):
        """Answers for the file (start None) or its bytes from start, but
        sends only the bytes before cut."""
        full = self.file_of(name)
        if full is None:
            return self.not_found()
        with open(full, "rb") as f:
            data = f.read()
        if start is None:
            self.send_response(200)
            start = 0
        else:
            self.send_response(206)
            self.send_header("Content-Range",
                             "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        self.wfile.write(data[start:cut])
        self.wfile.flush()
        # Hold the connection open, sending nothing, until the client closes it.
        deadline = time.monotonic() + STALL_LIMIT_SECONDS
        sock = self.connection
        while time.monotonic() < deadline:
            r, _, _ = select.select([sock], [], [], 0.2)
            if r:
                try:
                    if not sock.recv(4096):
                        break
                except OSError:
                    break
        self.close_connection = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(args.root)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
