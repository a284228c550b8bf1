#!/usr/bin/env python3
# nc against peers this script runs on 127.0.0.1 and ::1: client mode,
# listen mode with a client thread, -e, -ll -e, -f, -w time-outs and the
# error messages.  The script runs itself again inside a network namespace
# of its own, so the ports it gives nc to listen on are its own to choose
# (no other process can take one first).
# ctest-labels: smoke net
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, netns_reexec, run, run_table  # noqa: E402
from netfix import batch  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
if not args.inside:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
batch("link set lo up")
USAGE = usage("nc")
# The namespace is ours alone: a port for nc to listen on is the next number
# below the ephemeral range (so no client's own port is ever one of them).
_ports = iter(range(1234, 2000))


def own_port():
    return next(_ports)


def recv_all(conn):
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk


class Server:
    """One-connection server: reads until the client's end of data, then
    answers handler(received) and closes."""
    def __init__(self, handler, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family)
        self.sock.bind((host, 0))
        self.sock.listen(4)
        self.port = str(self.sock.getsockname()[1])
        self.received = None
        self.handler = handler
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.sock.accept()
        self.received = recv_all(conn)
        try:
            conn.sendall(self.handler(self.received))
        except OSError:
            pass
        conn.close()


def echo_back(data):
    return b"got " + data


class Client:
    """Connects to nc's listening port once it is up, sends data, shuts
    its write side and keeps what nc sends until nc closes.  With shut
    false it keeps its write side open until nc has closed its own (nc's
    standard input ended), and only then closes."""
    def __init__(self, port, data=b"", host="127.0.0.1", family=socket.AF_INET,
                 shut=True):
        self.port, self.data, self.host, self.family = port, data, host, family
        self.shut = shut
        self.received = None
        self.thread = threading.Thread(target=self.talk, daemon=True)
        self.thread.start()

    def talk(self):
        deadline = time.time() + 10
        while True:
            s = socket.socket(self.family)
            try:
                s.connect((self.host, self.port))
                break
            except OSError:
                s.close()
                if time.time() > deadline:
                    return
                time.sleep(0.05)
        s.sendall(self.data)
        if self.shut:
            s.shutdown(socket.SHUT_WR)
        self.received = recv_all(s)
        s.close()

    def result(self):
        self.thread.join(10)
        return self.received


def client_check(holder, expected):
    def check(work, result):
        got = holder[0].result()
        if got != expected:
            return f"client received {got!r}, expected {expected!r}"
        return None
    return check


def server_check(server, expected):
    def check(work, result):
        time.sleep(0.05)
        if server.received != expected:
            return f"server received {server.received!r}, expected {expected!r}"
        return None
    return check


def listen_case(name, nc_args, client_data, stdout, client_gets, stdin=b"",
                family=socket.AF_INET, host="127.0.0.1", status=0, stderr=b""):
    port = own_port()
    holder = []

    # nc ends at the end of the connection, whatever of its standard input
    # it has not sent yet: where nc has something to send, the client ends
    # its side only once nc has ended its own.
    def setup(work):
        holder.append(Client(port, client_data, host, family, shut=not stdin))
    return Case(name, ["nc"] + [a.replace("PORT", str(port)) for a in nc_args],
                stdin=stdin, stdout=stdout, stderr=stderr, status=status,
                setup=setup, check=client_check(holder, client_gets), timeout=15)


def write_file(name, data):
    def setup(work):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return setup


s_basic = Server(echo_back)
s_v6 = Server(echo_back, socket.AF_INET6, "::1")
s_silent = Server(lambda data: b"")
s_big = Server(lambda data: data[::-1])
s_full = Server(lambda data: b"x" * 100)
s_exec = Server(lambda data: b"")
big = bytes(range(256)) * 40 + b"tail"
refused = str(own_port())

cases = [
    # Client mode.
    Case("stdin goes to the server, its reply to stdout",
         ["nc", "127.0.0.1", s_basic.port], stdin=b"hello\nworld\n",
         stdout=b"got hello\nworld\n", check=server_check(s_basic, b"hello\nworld\n")),
    Case("IPv6 loopback", ["nc", "::1", s_v6.port], stdin=b"six",
         stdout=b"got six"),
    Case("end of stdin does not end nc; the server's close does",
         ["nc", "127.0.0.1", s_silent.port], stdout=b""),
    Case("data bigger than one read crosses intact",
         ["nc", "127.0.0.1", s_big.port], stdin=big, stdout=big[::-1]),
    Case("connection refused", ["nc", "127.0.0.1", refused],
         stderr="nc: can't connect to remote host (127.0.0.1): Connection refused\n",
         status=1),
    Case("bad port", ["nc", "127.0.0.1", "no-such-port"],
         stderr="nc: bad port 'no-such-port'\n", status=1),
    Case("bad address", ["nc", "[::1", "80"],
         stderr="nc: bad address '[::1'\n", status=1),

    # Listen mode.
    listen_case("-l -p exchanges data with one client",
                ["-l", "-p", "PORT"], b"from client\n", b"from client\n",
                b"from nc\n", stdin=b"from nc\n"),
    listen_case("-l with a local address", ["-l", "-p", "PORT", "127.0.0.1"],
                b"abc", b"abc", b""),
    listen_case("-l on ::1", ["-l", "-p", "PORT", "::1"], b"v6", b"v6", b"x",
                stdin=b"x", family=socket.AF_INET6, host="::1"),
    Case("-w ends a listen without a client", ["nc", "-l", "-p", str(own_port()),
                                               "-w", "1", "127.0.0.1"],
         stderr="nc: timed out\n", status=1),
    Case("listen on an address that is not local",
         ["nc", "-l", "-p", "0", "192.0.2.1"],
         stderr="nc: bind: Cannot assign requested address\n", status=1),

    # -e: the connection is the program's stdin and stdout.
    listen_case("-l -e runs an applet on the connection",
                ["-l", "-p", "PORT", "-e", "tr", "a-z", "A-Z"],
                b"shout\n", b"", b"SHOUT\n"),
    Case("-e after the operands, in client mode",
         ["nc", "127.0.0.1", s_exec.port, "-e", "echo", "-n", "hi", "there"],
         check=server_check(s_exec, b"hi there")),

    # -f: a file in place of the network.
    Case("-f reads the file to stdout", ["nc", "-f", "{WORK}/dev"],
         setup=write_file("dev", b"serial data\n"), stdout=b"serial data\n"),
    Case("-f on a missing file", ["nc", "-f", "{WORK}/none"],
         stderr="nc: can't open '{WORK}/none': No such file or directory\n", status=1),
    Case("-i is accepted and data still flows", ["nc", "-i", "0", "-f", "{WORK}/dev"],
         setup=write_file("dev", b"paced\n"), stdout=b"paced\n"),

    # Usage errors.
    Case("no operand", ["nc"], stderr=USAGE, status=1),
    Case("three operands", ["nc", "a", "1", "2"], stderr=USAGE, status=1),
    Case("-f with an operand", ["nc", "-f", "x", "host"], stderr=USAGE, status=1),
    Case("-l with -f", ["nc", "-l", "-f", "x"], stderr=USAGE, status=1),
    Case("-l with two operands", ["nc", "-l", "a", "b"], stderr=USAGE, status=1),
    Case("unknown option", ["nc", "-x"],
         stderr="nc: invalid option -- 'x'\n" + USAGE, status=1),
    Case("-w needs a number", ["nc", "-w", "soon", "h", "1"],
         stderr="nc: invalid number 'soon'\n", status=1),
    Case("-p needs an argument", ["nc", "-l", "-p"],
         stderr="nc: option requires an argument -- 'p'\n" + USAGE, status=1),
]


def persistent_server_test():
    """-ll -e serves every connection with a new copy of the program."""
    port = own_port()
    p = subprocess.Popen([args.pelmora, "nc", "-ll", "-p", str(port), "127.0.0.1",
                          "-e", "tr", "a-z", "A-Z"], executable=args.pelmora,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        got = [Client(port, w).result() for w in (b"one", b"two", b"three")]
    finally:
        p.kill()
        p.wait()
    if got != [b"ONE", b"TWO", b"THREE"]:
        print(f"FAIL -ll -e: clients received {got!r}")
        return False
    return True


def missing_program_test():
    """-e with a missing program dies in the connected nc with 127."""
    port = own_port()
    c = Client(port, b"")
    r = run(args.pelmora, ["nc", "-l", "-p", str(port), "-e", "/nonexistent/prog"],
            timeout=15)
    c.result()
    want = b"nc: can't execute '/nonexistent/prog': No such file or directory\n"
    if (r.stderr, r.status) != (want, 127):
        print(f"FAIL -e missing program: {r.stderr!r} status {r.status}")
        return False
    return True


def full_stdout_test():
    """A failing write to stdout ends nc with the error."""
    with open("/dev/full", "wb") as full:
        p = subprocess.run([args.pelmora, "nc", "127.0.0.1", s_full.port],
                           executable=args.pelmora, stdin=subprocess.DEVNULL,
                           stdout=full, stderr=subprocess.PIPE, timeout=15)
    want = b"nc: write: No space left on device\n"
    if (p.stderr, p.returncode) != (want, 1):
        print(f"FAIL /dev/full: {p.stderr!r} status {p.returncode}")
        return False
    return True


if not args.pattern:
    ok = persistent_server_test() & missing_program_test() & full_stdout_test()
    if not ok:
        sys.exit(1)
run_table(args, cases)
