"""A small HTTP/1.1 test server on 127.0.0.1 for wget, also usable as a
proxy (absolute-form requests and CONNECT tunnels) and, wrapped in TLS,
as an https server.  Every request is logged.  Also servers that stop
reading, and (run as a script) a loopback with small socket buffers.
Standard library only."""

import os
import select
import socket
import ssl
import subprocess
import sys
import threading

BODY = b"hello from the test server\n"
BIG = bytes(range(256)) * 1000  # 256000 bytes


class HttpPeer:
    def __init__(self, cert=None, key=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.context = None
        if cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self.requests = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def log(self):
        with self.lock:
            return list(self.requests)

    def clear(self):
        with self.lock:
            self.requests.clear()

    def _handle(self, conn):
        try:
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            self._answer(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return None
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            piece = conn.recv(65536)
            if not piece:
                break
            rest += piece
        return lines[0].decode(), headers, head + b"\r\n\r\n" + rest

    def _answer(self, conn):
        got = self._read_request(conn)
        if not got:
            return
        line, headers, raw = got
        with self.lock:
            self.requests.append(raw)
        method, target, _ = line.split(" ", 2)
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host.strip("[]"), int(port)))
            conn.sendall(b"HTTP/1.1 200 Connection established\r\nX-Proxy: test\r\n\r\n")
            self._pipe(conn, upstream)
            return
        path = target
        if not target.startswith("/"):  # a proxy request: echo it
            self._send(conn, 200, raw)
            return
        if path == "/hello" or path.startswith("/dir/"):
            self._send(conn, 200, BODY)
        elif path == "/big":
            self._send(conn, 200, BIG)
        elif path == "/chunked":
            pieces = [BIG[:1000], BIG[1000:70000], BIG[70000:]]
            out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            for p in pieces:
                out += b"%X\r\n" % len(p) + p + b"\r\n"
            out += b"0\r\n\r\n"
            conn.sendall(out)
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self._send(conn, 200, b"end of the chain\n")
            else:
                self._send(conn, 302, b"", [f"Location: /redirect/{n - 1}"])
        elif path.startswith("/goto?"):
            self._send(conn, 301, b"", ["Location: " + path[6:]])
        elif path == "/missing":
            self._send(conn, 404, b"no\n", reason="Not Found")
        elif path == "/badlen":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nxx")
        elif path == "/gzip":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n")
        elif path == "/short":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        elif path == "/range":
            start = 0
            rng = headers.get("range", "")
            if rng.startswith("bytes="):
                start = int(rng[6:].rstrip("-"))
                self._send(conn, 206, BIG[start:], reason="Partial Content")
            else:
                self._send(conn, 200, BIG)
        elif path == "/continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
        else:  # anything else: the request itself
            self._send(conn, 200, raw)

    @staticmethod
    def _send(conn, code, body, extra=(), reason="OK"):
        head = f"HTTP/1.1 {code} {reason}\r\nContent-Length: {len(body)}\r\n"
        for h in extra:
            head += h + "\r\n"
        conn.sendall(head.encode() + b"\r\n" + body)

    @staticmethod
    def _pipe(a, b):
        def one_way(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=one_way, args=(b, a), daemon=True)
        t.start()
        one_way(a, b)
        t.join()
        b.close()


class ImplicitFtps:
    """A one-file FTP server speaking TLS from the first byte (ftps, port
    990 style) on the control and the data connection.  prot_reply is the
    answer to PROT P."""

    def __init__(self, cert, key, content, prot_reply="200 PROT now Private."):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.content = content
        self.prot_reply = prot_reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.commands = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, raw):
        data_listener = socket.socket()
        data_listener.bind(("127.0.0.1", 0))
        data_listener.listen(1)
        data = None
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            f = conn.makefile("rwb")

            def reply(text):
                f.write(text.encode() + b"\r\n")
                f.flush()

            reply("220 ready")
            while True:
                line = f.readline()
                if not line:
                    return
                cmd = line.decode().strip()
                self.commands.append(cmd)
                verb = cmd.split(" ")[0]
                if verb == "USER":
                    reply("331 password please")
                elif verb == "PASS":
                    reply("230 in")
                elif verb in ("TYPE", "PBSZ"):
                    reply("200 ok")
                elif verb == "SIZE":
                    reply(f"213 {len(self.content)}")
                elif verb == "EPSV":
                    reply(f"229 passive (|||{data_listener.getsockname()[1]}|)")
                    data, _ = data_listener.accept()
                elif verb == "PROT":
                    reply(self.prot_reply)
                elif verb == "RETR":
                    reply("150 here it comes")
                    tls_data = self.context.wrap_socket(data, server_side=True)
                    tls_data.sendall(self.content)
                    tls_data.close()
                    reply("226 done")
                else:
                    reply("502 no")
        except (OSError, ssl.SSLError):
            pass
        finally:
            data_listener.close()
            raw.close()


def ftp_dialogue(body, greeting=b"220 ready\r\n", replies=None):
    """A handler for tlspeers.FakeServer: an FTP server holding one file
    (body), passive mode only; greeting and the replies named in replies
    (verb -> raw bytes) can be replaced by misbehaving ones."""
    replies = replies or {}

    def handler(server, conn):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        data = None
        f = conn.makefile("rb")
        conn.sendall(greeting)
        for line in f:
            verb = line.decode("latin-1").split(" ")[0].strip().upper()
            if verb in replies:
                conn.sendall(replies[verb])
                continue
            if verb in ("EPSV", "PASV"):
                conn.sendall(f"229 Extended Passive Mode (|||{port}|)\r\n".encode()
                             if verb == "EPSV" else
                             f"227 Passive Mode (127,0,0,1,{port >> 8},{port & 255})\r\n"
                             .encode())
                # A client that ended instead of connecting ends the session.
                if listener not in select.select([listener, conn], [], [])[0]:
                    break
                data, _ = listener.accept()
            elif verb == "RETR" and data:
                conn.sendall(b"150 here it comes\r\n")
                data.sendall(body)
                data.close()
                conn.sendall(b"226 done\r\n")
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                break
            else:
                conn.sendall({"USER": b"331 password please\r\n", "PASS": b"230 ok\r\n",
                              "TYPE": b"200 ok\r\n",
                              "SIZE": f"213 {len(body)}\r\n".encode()}.get(verb, b"502 no\r\n"))
        listener.close()
    return handler


def raw_reply(reply):
    """A handler for tlspeers.FakeServer: reads a request head and answers
    with the given bytes."""
    def handler(server, conn):
        if HttpPeer._read_request(None, conn):
            conn.sendall(reply)
    return handler


def never_reads(context=None):
    """A handler for tlspeers.FakeServer: takes a connection (through a TLS
    handshake with context, when given), puts the pids of the processes
    holding the client's end in server.captured and never reads; it lets
    the connection go once they have all ended."""
    import tlspeers

    def handler(server, conn):
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        owners = tlspeers.socket_owners(conn)
        server.captured.append(owners)
        # The client's end is watched without reading from it; the bound
        # only keeps a lost client from holding the server for good.
        try:
            tlspeers.wait_for(lambda: not any(map(tlspeers.is_running, owners)),
                              "the client's end", limit=600)
        except RuntimeError:
            pass
    return handler


# Run as "python3 httppeer.py PELMORA ARG..." inside new user, network and
# pid namespaces that the caller makes: the loopback comes up with socket
# buffers of a few KiB, so that a request of some ten KiB fills them;
# two servers that take every connection and never read listen on
# 127.0.0.1: port SMALL_FTP greets as an FTP server and answers a login
# (USER, PASS, TYPE) ahead, port SMALL_HTTP says nothing.  Then PELMORA
# runs as "wget" with the given arguments; its status is the script's.
SMALL_FTP = 2121
SMALL_HTTP = 8080


def _loopback_up():
    import fcntl
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, siocgifflags,
                                                     struct.pack("16sh22x", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh22x", b"lo", flags | iff_up))


def _hold_connections(port, greeting):
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    held = []

    def serve():
        while True:
            conn, _ = listener.accept()
            conn.sendall(greeting)
            held.append(conn)
    threading.Thread(target=serve, daemon=True).start()


def _small_buffers_main(pelmora, arguments):
    _loopback_up()
    for name in ("tcp_wmem", "tcp_rmem"):
        with open(f"/proc/sys/net/ipv4/{name}", "w") as f:
            f.write("4096 4096 4096")
    _hold_connections(SMALL_FTP, b"220 ready\r\n331 password please\r\n230 in\r\n200 ok\r\n")
    _hold_connections(SMALL_HTTP, b"")
    status = subprocess.run(["wget", *arguments], executable=pelmora).returncode
    os._exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    _small_buffers_main(sys.argv[1], sys.argv[2:])
