#!/usr/bin/env python3
# telnet against scripted servers on the loopback: the exact replies to the
# server's option requests and subnegotiations, what it shows of the
# server's data, what it sends of the keyboard, and on a terminal the line
# and character modes and the escape menu.
import os
import re
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, main_args, run_named_cases  # noqa: E402

args = main_args()

IAC, DONT, DO, WONT, WILL, SB, SE = b"\xff", b"\xfe", b"\xfd", b"\xfc", b"\xfb", b"\xfa", b"\xf0"
ECHO, SGA, TTYPE, NAWS, ENVIRON = b"\x01", b"\x03", b"\x18", b"\x1f", b"\x27"
MENU = (b"\r\nConsole escape. Commands are:\r\n\n l\tgo to line mode\r\n"
        b" c\tgo to character mode\r\n z\tsuspend telnet\r\n e\texit telnet\r\n")


def banner(mode, key):
    """The mode banner as the terminal shows it: the line-mode one is
    written after the terminal is cooked again, so its newlines gain a CR."""
    text = f"\r\nEntering {mode} mode\r\nEscape character is '^{key}'.\r\n".encode()
    return text.replace(b"\n", b"\r\n") if mode == "line" else text


class Peer:
    """One accepted connection of a scripted server."""

    def __init__(self, listener):
        listener.settimeout(30)
        self.sock, _ = listener.accept()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.got = b""

    def send(self, data):
        self.sock.sendall(data)

    def expect(self, data, timeout=30):
        """Waits for exactly data as the next bytes from the client."""
        deadline = time.monotonic() + timeout
        while len(self.got) < len(data):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            self.got += chunk
        head, self.got = self.got[:len(data)], self.got[len(data):]
        if head != data:
            raise AssertionError(f"client sent {head + self.got!r}, wanted {data!r}")


class Output:
    """A pipe's output, read as it comes."""

    def __init__(self, fd):
        self.fd = fd
        self.seen = b""

    def expect(self, data, timeout=30):
        deadline = time.monotonic() + timeout
        while data not in self.seen:
            left = deadline - time.monotonic()
            r, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not r:
                raise AssertionError(f"timeout waiting for {data!r}; have {self.seen!r}")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise AssertionError(f"end of output waiting for {data!r}; have {self.seen!r}")
            self.seen += chunk
        i = self.seen.index(data) + len(data)
        before, self.seen = self.seen[:i], self.seen[i:]
        return before


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


def case_replies():
    """Option requests and subnegotiations get the exact replies; data
    bytes are shown with CR NUL as CR and IAC IAC as 255; keyboard lines
    go out ending CR LF with 255 doubled; the end of the connection."""
    problems = []
    srv, port = listener()
    env = dict(os.environ, TERM="vt100", COLUMNS="132", LINES="50")
    p = subprocess.Popen(["telnet", "-l", "alice", "127.0.0.1", str(port)],
                         executable=args.pelmora, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        out = Output(p.stdout.fileno())
        peer = Peer(srv)
        out.expect(b"Connected to 127.0.0.1\n")
        peer.send(IAC + DO + TTYPE + IAC + DO + NAWS + IAC + DO + ENVIRON)
        peer.expect(IAC + WILL + TTYPE + IAC + WILL + NAWS + IAC + SB + NAWS
                    + b"\x00\x84\x00\x32" + IAC + SE + IAC + WILL + ENVIRON)
        peer.send(IAC + SB + TTYPE + b"\x01" + IAC + SE)
        peer.expect(IAC + SB + TTYPE + b"\x00vt100" + IAC + SE)
        peer.send(IAC + SB + ENVIRON + b"\x01" + IAC + SE)
        peer.expect(IAC + SB + ENVIRON + b"\x00\x00USER\x01alice" + IAC + SE)
        # Unknown options are refused; WONT and DONT need no answer; DO ECHO
        # is refused; SGA is taken once.
        peer.send(IAC + WILL + b"\x20" + IAC + DO + b"\x21" + IAC + WONT + b"\x22"
                  + IAC + DONT + b"\x23" + IAC + DO + ECHO + IAC + WILL + SGA)
        peer.send(IAC + WILL + SGA + IAC + DO + b"\x24")
        peer.expect(IAC + DONT + b"\x20" + IAC + WONT + b"\x21" + IAC + WONT + ECHO
                    + IAC + DO + SGA + IAC + WONT + b"\x24")
        peer.send(b"plain text\n")
        out.expect(b"plain text\n")
        peer.send(b"a\r\0b\r\nc" + IAC + IAC + IAC + b"\xf1" + b"d")
        seen = out.expect(b"d")
        if seen != b"a\rb\r\nc\xffd":
            problems.append(f"shown: {seen!r}")
        # A subnegotiation cut into pieces still vanishes from the data.
        peer.send(b"e" + IAC + SB + b"\x05xy")
        peer.send(b"z" + IAC)
        peer.send(SE + b"f\n")
        seen = out.expect(b"f\n")
        if seen != b"ef\n":
            problems.append(f"around a subnegotiation: {seen!r}")
        p.stdin.write(b"hello\n\xff\r")
        p.stdin.flush()
        peer.expect(b"hello\r\n\xff\xff\r\n")
        peer.sock.close()
        out.expect(b"Connection closed by foreign host\r\n")
        status = p.wait(30)
        if status != 1:
            problems.append(f"status {status}")
        return problems
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        srv.close()


def case_end_of_input():
    """-a sends $USER; end of standard input ends telnet with 0; WILL ECHO
    without a terminal is taken (answered DO ECHO) without a mode banner;
    without TERM the terminal type is refused."""
    srv, port = listener()
    env = dict(os.environ, USER="bob")
    env.pop("TERM", None)
    p = subprocess.Popen(["telnet", "-a", "localhost", str(port)], executable=args.pelmora,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        out = Output(p.stdout.fileno())
        peer = Peer(srv)
        out.expect(b"Connected to localhost\n")
        peer.send(IAC + DO + ENVIRON + IAC + SB + ENVIRON + b"\x01" + IAC + SE + IAC + DO + TTYPE)
        peer.expect(IAC + WILL + ENVIRON + IAC + SB + ENVIRON + b"\x00\x00USER\x01bob" + IAC + SE
                    + IAC + WONT + TTYPE)
        peer.send(IAC + WILL + ECHO + b"!")
        peer.expect(IAC + DO + ECHO)
        seen = out.expect(b"!")
        p.stdin.close()
        status = p.wait(30)
        problems = [] if status == 0 else [f"status {status}"]
        if seen != b"\r\n!":
            problems.append(f"shown: {seen!r}")
        return problems
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        srv.close()


def case_errors():
    """No host, a bad port, a refused connection."""
    problems = []
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))  # bound, never listening: refuses
    port = holder.getsockname()[1]
    for argv, status, err in (
            (["telnet"], 1, re.compile(rb".*Usage: telnet \[-a\] \[-l USER\] HOST \[PORT\].*", re.S)),
            (["telnet", "127.0.0.1", "no-such-service"], 1, b"telnet: bad port 'no-such-service'\n"),
            (["telnet", "127.0.0.1", str(port)], 1,
             b"telnet: can't connect to remote host (127.0.0.1): Connection refused\n")):
        r = subprocess.run(argv, executable=args.pelmora, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        ok = r.stderr == err if isinstance(err, bytes) else err.fullmatch(r.stderr)
        if r.returncode != status or not ok:
            problems.append(f"{argv}: {r.returncode} {r.stderr!r}")
    holder.close()
    return problems


def case_modes_and_menu():
    """On a terminal: WILL ECHO gives character mode (keys go out one by
    one), WONT ECHO line mode (lines go out on Enter); the escape menu from
    either mode switches, continues and exits."""
    problems = []
    srv, port = listener()
    s = PtySession(["telnet", "127.0.0.1", str(port)], executable=args.pelmora,
                   env={"TERM": "vt100"})
    try:
        peer = Peer(srv)
        s.expect("Connected to 127.0.0.1\r\n")
        peer.send(IAC + WILL + ECHO + IAC + WILL + SGA)
        peer.expect(IAC + DO + ECHO + IAC + DO + SGA)
        s.expect(banner("character", "]"))
        s.send("x")
        peer.expect(b"x")
        peer.send(IAC + WONT + ECHO)
        peer.expect(IAC + DONT + ECHO)
        s.expect(banner("line", "C"))
        s.send("ab\r")
        s.expect("ab\r\n")  # the terminal's own echo
        peer.expect(b"ab\r\n")
        # Once in line mode, the server's WILL ECHO is refused.
        peer.send(IAC + WILL + ECHO)
        peer.expect(IAC + DONT + ECHO)
        # ^C in line mode: the menu; c goes to character mode.
        s.send("\x03")
        s.expect(MENU)
        s.send("c")
        s.expect(banner("character", "]"))
        peer.expect(IAC + DO + ECHO + IAC + DO + SGA)
        s.send("y")
        peer.expect(b"y")
        # z stops the process group; this one has no parent in its session
        # (an orphaned group), so the kernel lets it run on at once, and it
        # is back in character mode.
        s.send("\x1d")
        s.expect(MENU)
        s.send("z")
        s.expect("continuing...\r\n")
        s.send("w")
        peer.expect(b"w")
        # ^] in character mode: l goes to line mode.
        s.send("\x1d")
        s.expect(MENU)
        s.send("l")
        s.expect(banner("line", "C"))
        peer.expect(IAC + DONT + ECHO + IAC + DONT + SGA)
        # From line mode, l does not apply: the menu just continues, cooked.
        s.send("\x03")
        s.expect(MENU)
        s.send("l")
        s.expect("continuing...\r\n")
        s.send("cd\r")
        peer.expect(b"cd\r\n")
        peer.send(b"from the server\r\n")
        s.expect("from the server\r\r\n")  # cooked: the terminal adds a CR
        s.send("\x03")
        s.expect(MENU)
        s.send("e")
        status = s.wait(30)
        if status != 0:
            problems.append(f"status {status}")
        return problems
    finally:
        if s.status is None:
            try:
                os.kill(s.pid, 9)
                s.wait(30)
            except (OSError, AssertionError):
                pass
        srv.close()


CASES = [
    ("replies", case_replies),
    ("end of input", case_end_of_input),
    ("errors", case_errors),
    ("modes and menu", case_modes_and_menu),
]

run_named_cases(CASES, args.pattern)
