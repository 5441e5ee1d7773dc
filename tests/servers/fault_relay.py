#!/usr/bin/env python3
"""A relay in front of an HTTP server that does to each connection what a
fleet's network and servers do: cut it, go quiet, answer 503, drop ranges.

Prints its port on the first line of standard output, then relays
connections on 127.0.0.1 to --upstream PORT. The Nth connection (from 0)
gets the Nth --plan word; connections after the last word get "pass".
Plan words:
  pass           relay both ways
  reset:N        relay N bytes of the answer, then reset the connection
  close:N        relay N bytes of the answer, then close it
  silence:N      relay N bytes of the answer, then send nothing more until
                 the client goes away
  busy:S         answer 503 with "Retry-After: S" and a page of 20 KiB,
                 without asking the upstream
  norange        relay without the request's Range and If-Range headers
  swap           first rename --swap-from onto --swap-to (the package
                 replaced on the server), then relay
Words join with "+" (for example swap+reset:4000). With --rate B every
answer is relayed at about B bytes a second (a slow link; the upstream
socket's buffer is kept small so that the server cannot run far ahead). Every request is appended
to --log as "METHOD PATH RANGE IF-RANGE | USER-AGENT | WORD"; with --count FILE
the bytes of the answer relayed to the client are appended there when the
connection ends, one number a line.
"""
import argparse
import os
import select
import socket
import struct
import sys
import threading
import time

HOLD_SECONDS = 120
BUSY_PAGE = b"<html><body>" + b"busy " * 4096 + b"</body></html>\n"


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data


def header(lines, name):
    for line in lines[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name:
            return v.strip()
    return "-"


def hold(sock):
    deadline = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < deadline:
        r, _, _ = select.select([sock], [], [], 0.2)
        if r:
            try:
                if not sock.recv(65536):
                    return
            except OSError:
                return


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Relay:
    def __init__(self, args):
        self.args = args
        self.plan = args.plan
        self.count = 0
        self.lock = threading.Lock()

    def next_word(self):
        with self.lock:
            n = self.count
            self.count += 1
        return self.plan[n] if n < len(self.plan) else "pass"

    def record(self, lines, word):
        first = lines[0].split(" ")
        method, path = (first + ["-", "-"])[:2]
        line = "%s %s %s %s | %s | %s\n" % (method, path, header(lines, "range"),
                                           header(lines, "if-range"),
                                           header(lines, "user-agent"), word)
        with self.lock:
            with open(self.args.log, "a") as f:
                f.write(line)

    def serve(self, client):
        try:
            self.relay(client)
        except OSError:
            pass
        finally:
            try:
                client.close()
            except OSError:
                pass

    def relay(self, client):
        head = read_head(client)
        if head is None:
            return
        word = self.next_word()
        text, _, rest = head.partition(b"\r\n\r\n")
        lines = text.decode("latin-1").split("\r\n")
        self.record(lines, word)
        limit, after = None, None
        for w in word.split("+"):
            kind, _, value = w.partition(":")
            if kind == "busy":
                page = BUSY_PAGE
                client.sendall(("HTTP/1.1 503 Service Unavailable\r\nRetry-After: %s\r\n"
                                "Content-Type: text/html\r\nContent-Length: %d\r\n"
                                "Connection: close\r\n\r\n" % (value, len(page))).encode()
                               + page)
                return
            if kind == "norange":
                lines = [lines[0]] + [l for l in lines[1:] if l.split(":")[0].strip().lower()
                                      not in ("range", "if-range")]
            if kind == "swap":
                os.replace(self.args.swap_from, self.args.swap_to)
            if kind in ("reset", "close", "silence"):
                limit, after = int(value), kind
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        upstream.connect(("127.0.0.1", self.args.upstream))
        try:
            upstream.sendall("\r\n".join(lines).encode("latin-1") + b"\r\n\r\n" + rest)
            self.pump(client, upstream, limit, after)
        finally:
            upstream.close()

    def pump(self, client, upstream, limit, after):
        delivered = [0]
        try:
            self.pump_counted(client, upstream, limit, after, delivered)
        finally:
            if self.args.count:
                with self.lock:
                    with open(self.args.count, "a") as f:
                        f.write("%d\n" % delivered[0])

    def pump_counted(self, client, upstream, limit, after, delivered):
        sent = 0
        started = time.monotonic()
        socks = [client, upstream]
        while True:
            r, _, _ = select.select(socks, [], [], 1.0)
            for s in r:
                data = s.recv(16384)
                if not data:
                    return
                if s is client:
                    upstream.sendall(data)
                    continue
                if limit is not None and sent + len(data) >= limit:
                    client.sendall(data[:limit - sent])
                    delivered[0] = limit
                    if after == "reset":
                        reset(client)
                    elif after == "silence":
                        hold(client)
                    return
                client.sendall(data)
                sent += len(data)
                delivered[0] = sent
                if self.args.rate:
                    ahead = sent / self.args.rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--upstream", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--swap-from")
    p.add_argument("--swap-to")
    p.add_argument("--rate", type=float, default=0)
    p.add_argument("--count")
    p.add_argument("--plan", nargs="*", default=[])
    args = p.parse_args()
    relay = Relay(args)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(256)
    sys.stdout.write("%d\n" % server.getsockname()[1])
    sys.stdout.flush()
    while True:
        client, _ = server.accept()
        threading.Thread(target=relay.serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
