#!/usr/bin/env python3
# telnetd: the option bytes it opens with, the Telnet commands it takes out
# of the client's data (window size, IAC IAC, AYT, CR NUL, options and
# subnegotiations, also when they arrive in pieces), the utmp records, -K,
# inetd mode under socat, sessions whose client stopped the output and went
# away, and Debian's telnet client and our own end to end.
#
# The script runs itself again inside private mount and network namespaces:
# a tmpfs over /run keeps the utmp records private, an empty file covers
# the host's wtmp, and only the namespace's loopback is used.  The login
# program is a small shell script that answers commands typed at it.
import fcntl
import os
import re
import shutil
import socket
import subprocess
import sys
import struct
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, main_args, ns_prefix, run_named_cases, wait_for  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is a scratch directory")


args = main_args(extra_options)
UTMPDUMP = shutil.which("utmpdump")
GREETING = bytes.fromhex("fffd01fffd1ffffb01fffb03")
IAC, SB, SE = b"\xff", b"\xfa", b"\xf0"

STANDIN = r"""#!/bin/sh
echo "STANDIN $$ READY"
while IFS= read -r line; do
  case "$line" in
    size) echo "SIZE $(stty size)" ;;
    env) env > "$TOP/env.$$"; echo "ENV SAVED" ;;
    ff) printf 'A\377B\n' ;;
    hold) (trap '' HUP; echo "HOLDING"; exec sleep 600) & echo $! > "$TOP/holder" ;;
    quit) echo BYE; exit 0 ;;
    *) echo "HEX[$(printf '%s' "$line" | od -An -v -tx1 | tr -d '\n')]" ;;
  esac
done
"""


def outside():
    problems = []
    for argv, message in ((["telnetd", "-p", "70000"], "telnetd: number 70000 is not in 0..65535 range\n"),
                          (["telnetd", "-p", "x"], "telnetd: invalid number 'x'\n")):
        p = subprocess.run(argv, executable=args.pelmora, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        if (p.stdout, p.stderr.decode(), p.returncode) != (b"", message, 1):
            problems.append(f"{argv}: {p.stdout!r} {p.stderr!r} {p.returncode}")
    if problems:
        print("FAIL option errors\n  " + "\n  ".join(problems))
    if os.geteuid() != 0:
        print("the session cases are skipped: the test's namespaces need root")
        sys.exit(1 if problems else 0)
    top = tempfile.mkdtemp(prefix="peltelnetd.")
    try:
        cmd = ns_prefix(mount=True, net=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        status = subprocess.run(cmd).returncode
        sys.exit(1 if problems or status else 0)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def server_unread(port, client_port):
    """Bytes the server's end of the connection has not read yet (from
    /proc/net/tcp of this namespace), or None when it is not there."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if local.endswith(f":{port:04X}") and remote.endswith(f":{client_port:04X}"):
                    return int(fields[4].split(":")[1], 16)
    return None


def listens(port):
    """True when a socket of this namespace listens on the TCP port."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":
                    return True
    return False


class Client:
    """A raw Telnet client: exact bytes in both directions."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.seen = b""

    def expect(self, pattern, timeout=30):
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.seen)
            if m:
                before = self.seen[:m.end()]
                self.seen = self.seen[m.end():]
                return before, m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timeout waiting for {pattern!r}; have {self.seen!r}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not data:
                raise AssertionError(f"connection closed waiting for {pattern!r}; have {self.seen!r}")
            self.seen += data

    def send(self, data):
        self.sock.sendall(data)

    def send_consumed(self, data):
        """Sends data and waits until the server has read it, so the next
        bytes reach it in a read of their own."""
        self.sock.sendall(data)
        mine = self.sock.getsockname()[1]
        wait_for(lambda: server_unread(self.port, mine) == 0, "the server to read")

    def wait_closed(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                raise AssertionError(f"connection still open; have {self.seen!r}")
            except ConnectionResetError:
                return
            if not data:
                return
            self.seen += data

    def ready(self):
        """Waits for the stand-in's first line; returns its pid."""
        _, m = self.expect(re.compile(rb"STANDIN (\d+) READY\r\n"))
        return int(m.group(1))

    def command(self, line, answer):
        """Types line; returns the stand-in's answer line (after the echo)."""
        self.send(line + b"\r\n")
        _, m = self.expect(re.compile(answer + rb"\r\n"))
        return m

    def typed(self):
        """The next line the stand-in read, as it reports it (hex bytes)."""
        return self.expect(re.compile(rb"HEX\[([^]]*)\]\r\n"))[1].group(1)

    def size(self):
        """The terminal's size as the stand-in's stty sees it."""
        return self.command(b"size", rb"SIZE (\d+ \d+)").group(1)

    def close(self):
        self.sock.close()


class Env:
    PORT = 2323
    KPORT = 2324

    def __init__(self, top):
        self.top = top
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/run"], check=True)
        open("/var/run/utmp", "w").close()
        if os.path.exists("/var/log/wtmp"):
            open(os.path.join(top, "wtmp"), "w").close()
            subprocess.run(["mount", "--bind", os.path.join(top, "wtmp"), "/var/log/wtmp"],
                           check=True)
        self.standin = os.path.join(top, "standin")
        with open(self.standin, "w") as f:
            f.write(STANDIN)
        os.chmod(self.standin, 0o755)
        self.issue = os.path.join(top, "issue")
        with open(self.issue, "w") as f:
            f.write("Hello from \\l\n")
        os.environ["TOP"] = top
        self.servers = []
        self.server = self.start(self.PORT)

    def start(self, port, *extra, issue=None):
        p = subprocess.Popen(["telnetd", "-F", "-p", str(port), "-l", self.standin,
                              "-f", issue or self.issue] + list(extra), executable=args.pelmora,
                             stdin=subprocess.DEVNULL)
        self.servers.append(p)

        # Without connecting: a connection would make a session.
        def listening():
            if p.poll() is not None:
                raise AssertionError(f"telnetd ended with {p.returncode}")
            return listens(port)
        wait_for(listening, f"telnetd on port {port}")
        return p

    def session(self, port=None):
        c = Client(port or self.PORT)
        head, _ = c.expect(b"\r\n", timeout=30)
        if not head.startswith(GREETING):
            raise AssertionError(f"greeting: {head!r}")
        return c

    def utmp(self):
        return subprocess.run([UTMPDUMP, "/var/run/utmp"], capture_output=True,
                              text=True).stdout if UTMPDUMP else ""

    def close(self):
        for p in self.servers:
            p.kill()
            p.wait()
        if os.path.exists(os.path.join(self.top, "holder")):
            try:
                os.kill(int(open(os.path.join(self.top, "holder")).read()), 9)
            except (OSError, ValueError):
                pass
        subprocess.run(["umount", "-l", "/var/run"])


def case_greeting_issue_utmp(env):
    """A silent client gets the 12 option bytes first, then the issue file
    with its escapes and the login program; utmp holds a LOGIN_PROCESS
    record with the peer as host, and a dead one after the program ends."""
    problems = []
    c = Client(env.PORT)
    head, _ = c.expect(b"STANDIN")
    if not head.startswith(GREETING):
        problems.append(f"start: {head!r}")
    if not re.search(rb"Hello from pts/\d+", head):
        problems.append(f"issue: {head!r}")
    pid = int(c.expect(re.compile(rb" (\d+) READY\r\n"))[1].group(1))
    port = c.sock.getsockname()[1]
    host = rf"(127\.0\.0\.1|.::ffff:127\.0\.0\.1.):{port}"
    if UTMPDUMP:
        dump = env.utmp()
        if not re.search(rf"\[6\] \[0*{pid}\] \[[^]]*\] \[LOGIN *\] \[pts/\d+ *\] \[{host} *\]", dump):
            problems.append(f"utmp while logged in:\n{dump}")
    c.send(b"quit\r\n")
    c.wait_closed()
    if UTMPDUMP:
        wait_for(lambda: re.search(rf"\[8\] \[0*{pid}\]", env.utmp()), "the dead record")
    return problems


def case_window_size(env):
    """NAWS sets the terminal's size, also when it comes in pieces."""
    problems = []
    c = env.session()
    c.ready()
    c.send(IAC + SB + b"\x1f\x00\x50\x00\x18" + IAC + SE)
    size = c.size()
    if size != b"24 80":
        problems.append(f"80x24 gave {size!r}")
    # Columns 0x0100 and rows 0x002a, cut after a zero byte and again
    # inside the sizes.
    c.send_consumed(IAC + SB + b"\x1f\x01\x00")
    c.send_consumed(b"\x00")
    c.send(b"\x2a" + IAC + SE + b"x\r\n")
    typed = c.typed()
    if typed != b" 78":
        problems.append(f"typed after the pieces: {typed!r}")
    size = c.size()
    if size != b"42 256":
        problems.append(f"256x42 in pieces gave {size!r}")
    c.close()
    return problems


def case_data_bytes(env):
    """IAC IAC reaches the program as one 255 and a 255 it writes comes
    back doubled; CR NUL and CR LF end a line as CR; other commands and
    negotiations vanish, also when cut after their IAC; AYT is answered
    with NOP."""
    problems = []
    c = env.session()
    c.ready()
    m = c.command(b"A" + IAC + IAC + b"B", rb"HEX\[([^]]*)\]")
    if m.group(1) != b" 41 ff 42":
        problems.append(f"IAC IAC: {m.group(1)!r}")
    c.send(b"ff\r\n")
    _, m = c.expect(re.compile(rb"A(.*?)B\r\n"))
    if m.group(1) != b"\xff\xff":
        problems.append(f"255 from the program: {m.group(1)!r}")
    c.send(b"a\r\0b\r\n")
    got = [c.typed() for _ in range(2)]
    if got != [b" 61", b" 62"]:
        problems.append(f"CR NUL: {got!r}")
    c.send(IAC + b"\xfb\x18" + IAC + b"\xfd\x20" + IAC + b"\xf1" + b"p")
    c.send_consumed(b"q" + IAC)
    c.send_consumed(b"\xfc")
    c.send(b"\x05r\r\n")
    typed = c.typed()
    if typed != b" 70 71 72":
        problems.append(f"negotiations: {typed!r}")
    c.send(IAC + b"\xf6")
    _, m = c.expect(re.compile(rb"\xff\xf1"))
    c.close()
    return problems


def case_environment_options(env):
    """Environment and terminal-type subnegotiations never reach the login
    program, neither as typed input nor in its environment, however they
    are cut."""
    problems = []
    c = env.session()
    c.ready()
    c.send(IAC + b"\xfb\x27" + IAC + SB + b"\x27\x00\x00LD_PRELOAD\x01/tmp/PELMARK.so"
           + b"\x00USER\x01-froot" + IAC + SE)
    c.send_consumed(IAC + SB + b"\x18\x00PELMARK-TERM" + IAC)
    c.send_consumed(SE + IAC + SB + b"\x27\x00\x00EVIL" + IAC + IAC)
    c.send_consumed(b"\x01PELMARK" + IAC)
    c.send(SE + b"line\r\n")
    typed = c.typed()
    if typed != b" 6c 69 6e 65":
        problems.append(f"typed input: {typed!r}")
    pid = None
    c.send(b"env\r\n")
    c.expect(b"ENV SAVED")
    for name in os.listdir(env.top):
        if name.startswith("env."):
            with open(os.path.join(env.top, name)) as f:
                text = f.read()
            os.unlink(os.path.join(env.top, name))
            if "PELMARK" in text or "LD_PRELOAD" in text:
                problems.append(f"environment: {text!r}")
            pid = name
    if not pid:
        problems.append("no environment saved")
    c.close()
    return problems


def case_subnegotiation_bodies(env):
    """Everything from IAC SB to IAC SE is the subnegotiation's, whatever it
    holds and however it is cut: none of it is typed input, and only a
    window size of exactly four bytes (255 doubled) sets the terminal's."""
    c = env.session()
    c.ready()
    naws = IAC + SB + b"\x1f"
    c.send(naws + b"\x00\x50\x00\x18INJECTED" + IAC + SE + b"a\r\n")
    c.send(IAC + SB + IAC + SE + b"b\r\n")
    c.send(naws + b"\x00" + IAC + IAC + b"\x00\x30" + IAC + SE + b"c\r\n")
    c.send_consumed(IAC + SB)
    c.send_consumed(IAC)
    c.send_consumed(SE + b"d" + naws + b"\x00\x50")
    c.send_consumed(b"\x00\x18")
    c.send(b"XY" + IAC + SE + b"\r\n")
    # A body longer than any buffer of the server's.
    c.send(naws + b"\x00\x50\x00\x18" + b"Z" * 10000 + IAC + SE + b"e\r\n")
    got = [c.typed() for _ in range(5)], c.size()
    c.close()
    want = [b" 61", b" 62", b" 63", b" 64", b" 65"], b"48 255"
    return [] if got == want else [f"typed lines and size: {got!r}"]


def process_state(pid):
    """The state letter and parent of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except OSError:
        return None


def process_alive(pid):
    state = process_state(pid)
    return state is not None and state[0] != "Z"


def descriptors(pid):
    """What the process's open descriptors name (readlink of /proc/PID/fd)."""
    names = {}
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                names[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                pass
    except OSError:
        pass
    return names


def output_stopped(terminal):
    """True when the terminal's output is stopped: a write that does not
    wait gets EAGAIN."""
    fd = os.open(terminal, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        os.write(fd, b".")
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def stopped_session(port, server_pid, fifo, earlier, inetd=False, flood=False):
    """A client connects and sends XOFF while the issue file is shown: the
    session's child, held at the issue file (a FIFO), gets its text once the
    terminal's output is stopped, so it waits in a write to the terminal
    when the client goes away.  With flood the client first sends more
    lines than the terminal and the server's buffer take, so the server has
    stopped reading when it leaves.  earlier lists the sessions made
    before, which may not have ended yet.  Returns the child's pid and a
    list of problems."""
    c = Client(port)

    def writer():
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None  # no reader yet
    w = wait_for(writer, "the session to open the issue file")

    def child():
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in earlier:
                continue
            state = process_state(name)
            if state and state[1] == server_pid and fifo in descriptors(name).values():
                return int(name)
        return None
    pid = wait_for(child, "the process reading the issue file")
    terminal = descriptors(pid)[0]
    c.send(b"\x13")
    wait_for(lambda: output_stopped(terminal), "the terminal's output to stop")
    os.write(w, b"Hello\n")
    wait_for(lambda: struct.unpack("i", fcntl.ioctl(w, termios.FIONREAD, b"\0" * 4))[0] == 0,
             "the issue text to be read")
    os.close(w)
    # In inetd mode only the connection on 0 and 1 is the server's own:
    # what socat leaves open is not ours to close.
    server_sockets = {n for fd, n in descriptors(server_pid).items()
                      if n.startswith("socket:") and (fd <= 1 or not inetd)}
    kept = [n for n in descriptors(pid).values() if n == "/dev/ptmx" or n in server_sockets]
    if flood:
        c.sock.setblocking(False)
        try:
            for _ in range(64):
                c.sock.send(b"x\r" * 2048)
        except BlockingIOError:
            pass  # the server has stopped reading long before
    c.close()
    return pid, [f"session {pid} keeps the server's {kept}"] if kept else []


def case_client_gone(env):
    """A client that stops the terminal's output and goes away while the
    issue file is shown leaves no session process behind, in standalone
    (five such clients) and in inetd mode, also when it sent more than the
    server reads meanwhile; the session keeps none of the server's
    descriptors."""
    fifo = os.path.join(env.top, "issue.fifo")
    os.mkfifo(fifo)
    port = 2326
    server = env.start(port, issue=fifo)
    pids, problems, inetd = [], [], None
    for n in range(5):
        pid, found = stopped_session(port, server.pid, fifo, pids, flood=n % 2 == 1)
        pids.append(pid)
        problems += found
    if not shutil.which("socat"):
        problems.append("socat is missing (scripts/deps installs it)")
    else:
        inetd = subprocess.Popen(["socat", f"TCP-LISTEN:{port + 1},bind=127.0.0.1,reuseaddr",
                                  f"EXEC:{args.pelmora} telnetd -i -l {env.standin} -f {fifo},nofork"])
        env.servers.append(inetd)
        wait_for(lambda: listens(port + 1), "socat to listen")
        pid, found = stopped_session(port + 1, inetd.pid, fifo, pids, inetd=True, flood=True)
        pids.append(pid)
        problems += found

    def ended():
        return not any(map(process_alive, pids)) and (not inetd or inetd.poll() is not None)
    try:
        wait_for(ended, "the sessions to end", timeout=60)
    except AssertionError:
        problems.append(f"left behind: {[pid for pid in pids if process_alive(pid)]}")
        for pid in pids:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
    if inetd and inetd.poll() != 0:
        problems.append(f"inetd mode: status {inetd.returncode}")
    return problems


def case_kill_on_exit(env):
    """With -K the connection ends when the login program exits (its last
    output still goes out), though a program that ignores the hangup keeps
    the terminal open.  -b binds the given address."""
    env.start(env.KPORT, "-K", "-b", "127.0.0.1")
    c = env.session(env.KPORT)
    pid = c.ready()
    # The holder says HOLDING itself once it ignores the hangup (the shell's
    # own line could come first, and a quit then hung up a holder not yet
    # ignoring it); the shell writes its pid before it reads the quit.
    c.command(b"hold", rb"HOLDING")
    c.send(b"quit\r\n")
    c.wait_closed()
    problems = [] if b"BYE\r\n" in c.seen else [f"last words: {c.seen!r}"]
    if UTMPDUMP:
        wait_for(lambda: re.search(rf"\[8\] \[0*{pid}\]", env.utmp()), "the dead record")
    holder = int(open(os.path.join(env.top, "holder")).read())
    try:
        os.kill(holder, 0)
    except OSError:
        problems.append("the holder is gone: the test proves nothing")
    os.kill(holder, 9)
    os.unlink(os.path.join(env.top, "holder"))
    return problems


def case_inetd_mode(env):
    """-i serves the connection on descriptors 0 and 1 (socat hands over
    its accepted socket) and exits 0 when the session ends."""
    if not shutil.which("socat"):
        return ["socat is missing (scripts/deps installs it)"]
    port = 2325
    p = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                          f"EXEC:{args.pelmora} telnetd -i -l {env.standin} -f {env.issue},nofork"],
                         stderr=subprocess.PIPE)
    try:
        def connect():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                if p.poll() is not None:
                    raise AssertionError(f"socat ended: {p.stderr.read()!r}")
                return None
        sock = wait_for(connect, "socat to listen")
        c = Client.__new__(Client)
        c.port, c.sock, c.seen = port, sock, b""
        head, _ = c.expect(b"Hello from")
        problems = [] if head.startswith(GREETING) else [f"start: {head!r}"]
        c.ready()
        c.send(IAC + SB + b"\x1f\x00\x64\x00\x1e" + IAC + SE)
        size = c.size()
        if size != b"30 100":
            problems.append(f"size: {size!r}")
        c.send(b"quit\r\n")
        c.wait_closed()
        status = p.wait(30)
        if status != 0:
            problems.append(f"status {status}")
        return problems
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def case_debian_client(env):
    """Debian's telnet client on a terminal: it negotiates character mode
    and its window size, and the session runs both ways."""
    telnet = shutil.which("telnet")
    if not telnet:
        return ["telnet is missing (scripts/deps installs it)"]
    problems = []
    s = PtySession([telnet, "127.0.0.1", str(env.PORT)], rows=33, cols=101,
                   env={"TERM": "vt100"})
    s.expect("STANDIN")
    s.expect("READY")
    s.send("size\r")
    seen = s.expect(re.compile(rb"SIZE \d+ \d+"))
    if not seen.endswith(b"SIZE 33 101"):
        problems.append(f"size: {seen!r}")
    s.send("hi there\r")
    seen = s.expect(re.compile(rb"HEX\[[^]]*\]"))
    if not seen.endswith(b"HEX[ 68 69 20 74 68 65 72 65]"):
        problems.append(f"typed line: {seen!r}")
    s.send("quit\r")
    s.expect("Connection closed by foreign host.")
    status = s.wait(30)
    if status not in (0, 1):
        problems.append(f"telnet status {status}")
    return problems


def case_our_client(env):
    """The toolbox's own telnet: character mode with the window size, the
    escape menu to line mode, ^C's menu to exit."""
    problems = []
    s = PtySession(["telnet", "127.0.0.1", str(env.PORT)], executable=args.pelmora,
                   rows=33, cols=101, env={"TERM": "vt100"})
    s.expect("Entering character mode")
    s.expect("READY")
    s.send("size\r")
    seen = s.expect(re.compile(rb"SIZE \d+ \d+"))
    if not seen.endswith(b"SIZE 33 101"):
        problems.append(f"size: {seen!r}")
    s.send("\x1d")
    s.expect("e\texit telnet\r\n")
    s.send("l")
    s.expect("Entering line mode")
    s.send("hi\r")
    seen = s.expect(re.compile(rb"HEX\[[^]]*\]"))
    if not seen.endswith(b"HEX[ 68 69]"):
        problems.append(f"typed line: {seen!r}")
    s.send("\x03")
    s.expect("e\texit telnet\r\n")
    s.send("e")
    status = s.wait(30)
    if status != 0:
        problems.append(f"status {status}")
    return problems


CASES = [
    ("greeting, issue and utmp", case_greeting_issue_utmp),
    ("window size", case_window_size),
    ("data bytes", case_data_bytes),
    ("environment options", case_environment_options),
    ("subnegotiation bodies", case_subnegotiation_bodies),
    ("client gone", case_client_gone),
    ("-K", case_kill_on_exit),
    ("inetd mode", case_inetd_mode),
    ("Debian client", case_debian_client),
    ("our client", case_our_client),
]


def inside(top):
    env = Env(top)
    run_named_cases([(name, lambda fn=fn: fn(env)) for name, fn in CASES], args.pattern,
                    env.close)


if args.inside:
    inside(args.inside)
else:
    outside()
