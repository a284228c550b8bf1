#!/usr/bin/env python3
"""HTTP and HTTPS test server for kt4-fetch, standard library only.

Listens on 127.0.0.1 and ::1 (the same port number on both) with one HTTPS
and one plain HTTP port, prints {"https": PORT, "http": PORT} as one JSON
line once it serves, and runs until its standard input closes.  Every
request is logged as one line to --log: the URL as the client addressed it
(scheme, Host header, target), followed by the credential headers it carried.
"""

import argparse
import gzip
import json
import random
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

BLOCK_LEN = 1048583  # a prime: the body pattern never lines up with buffer sizes
_block = None


def body_block():
    """The repeating unit of the large deterministic body."""
    global _block
    if _block is None:
        _block = random.Random(20240501).randbytes(BLOCK_LEN)
    return _block


def body_chunks(size, chunk=256 * 1024):
    """The first size bytes of the endlessly repeated block, in pieces."""
    doubled = memoryview(body_block() * 2)
    sent = 0
    while sent < size:
        n = min(chunk, size - sent, BLOCK_LEN)
        start = sent % BLOCK_LEN
        yield doubled[start:start + n]
        sent += n


CREDENTIALS = ("Authorization", "Cookie", "Cookie2", "Proxy-Authorization",
               "Www-Authenticate")

log_lock = threading.Lock()
log_file = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fetchpeer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def note(self):
        scheme = "https" if self.server.tls else "http"
        line = f"{scheme}://{self.headers.get('Host', '')}{self.path}"
        for name, value in self.headers.items():
            if name.title() in CREDENTIALS:
                line += f" {name.title()}={value}"
        with log_lock:
            log_file.write(line + "\n")
            log_file.flush()

    def send(self, code, body=b"", headers=(), length=True, reason=None):
        self.send_response_only(code, reason)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location, code=302):
        self.send(code, b"moved\n", [("Location", location)])

    def do_GET(self):
        self.note()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        route = getattr(self, "route_" + parts[0].replace("-", "_"), None)
        if route is None:
            self.send(404, b"no such route\n")
        else:
            route(parts[1:], query)

    # /ok: a small body.
    def route_ok(self, args, query):
        self.send(200, b"hello\n")

    # /status/CODE[?reason=TEXT]: that status with a short body.
    def route_status(self, args, query):
        code = int(args[0])
        self.send(code, f"status {code}\n".encode(), reason=query.get("reason"))

    # /redirect/N: a chain of N redirects ending in a 200.
    def route_redirect(self, args, query):
        n = int(args[0])
        if n > 0:
            self.redirect(f"/redirect/{n - 1}")
        else:
            self.send(200, b"end of chain\n")

    # /to?url=URL[&code=CODE]: one redirect to URL, sent as given.
    def route_to(self, args, query):
        self.redirect(query["url"], int(query.get("code", "302")))

    # /noloc: a redirect status without a Location header.
    def route_noloc(self, args, query):
        self.send(302, b"nowhere\n")

    # /slowredirect/N?delay=S: like /redirect, each hop answered after S seconds.
    def route_slowredirect(self, args, query):
        delay = float(query.get("delay", "0.5"))
        time.sleep(delay)
        n = int(args[0])
        if n > 0:
            self.redirect(f"/slowredirect/{n - 1}?delay={delay}")
        else:
            self.send(200, b"slow end\n")

    # /trickle?pieces=N&delay=S: N short lines, S seconds apart.
    def route_trickle(self, args, query):
        pieces = [f"piece {i}\n".encode() for i in range(int(query.get("pieces", "5")))]
        delay = float(query.get("delay", "0.1"))
        self.send(200, headers=[("Content-Length", str(sum(map(len, pieces))))], length=False)
        for piece in pieces:
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(delay)

    # /stall?size=N: announces N bytes (default 1 MiB of the large body),
    # sends up to 256 KiB of them, then goes silent.
    def route_stall(self, args, query):
        size = int(query.get("size", str(1 << 20)))
        self.send(200, headers=[("Content-Length", str(size))], length=False)
        self.wfile.write(next(body_chunks(size)))
        self.wfile.flush()
        time.sleep(60)
        self.close_connection = True

    # /big?size=N: N bytes of the deterministic body.
    def route_big(self, args, query):
        size = int(query["size"])
        self.send(200, headers=[("Content-Length", str(size)),
                                ("Content-Type", "application/octet-stream")], length=False)
        for piece in body_chunks(size):
            self.wfile.write(piece)

    # /empty: a 200 without a body.
    def route_empty(self, args, query):
        self.send(200)

    # /nolength: a body that ends when the connection closes.
    def route_nolength(self, args, query):
        self.send(200, b"until close\n", [("Connection", "close")], length=False)
        self.close_connection = True

    # /chunked: a body in chunked transfer coding, with a trailer.
    def route_chunked(self, args, query):
        self.send(200, headers=[("Transfer-Encoding", "chunked"), ("Trailer", "X-Sum")],
                  length=False)
        for piece in (b"chunked ", b"body\n"):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\nX-Sum: 13\r\n\r\n")

    # /gzip: a gzip-coded body, to be written as it came.
    def route_gzip(self, args, query):
        body = gzip.compress(b"compressed\n", mtime=0)
        self.send(200, body, [("Content-Encoding", "gzip")])

    # /short: announces 100 bytes, sends 10 and closes.
    def route_short(self, args, query):
        self.send(200, headers=[("Content-Length", "100")], length=False)
        self.wfile.write(b"only ten\r\n")
        self.close_connection = True

    # /echo: the request line and headers as received.
    def route_echo(self, args, query):
        text = self.requestline + "\n"
        text += "".join(f"{name}: {value}\n" for name, value in self.headers.items())
        self.send(200, text.encode())


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, family, address, tls):
        self.address_family = family
        self.tls = tls
        super().__init__(address, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socketserver.TCPServer.server_bind(self)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                request.close()
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


def bind_pair(tls):
    """Servers on ::1 and 127.0.0.1 sharing one free port number."""
    for _ in range(50):
        six = Server(socket.AF_INET6, ("::1", 0), tls)
        port = six.server_address[1]
        try:
            four = Server(socket.AF_INET, ("127.0.0.1", port), tls)
        except OSError:
            six.server_close()
            continue
        return port, [four, six]
    raise SystemExit("no port free on both 127.0.0.1 and ::1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    opts = ap.parse_args()

    global log_file
    log_file = open(opts.log, "a", encoding="utf-8")
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(opts.cert, opts.key)
    https_port, servers = bind_pair(tls)
    http_port, plain = bind_pair(None)
    for server in servers + plain:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"https": https_port, "http": http_port}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
