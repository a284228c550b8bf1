"""Binary-level test harness for pelmora (Python 3 standard library only).

A test script builds a table of cases and hands it to run_table():

    from pelharness import Case, run_table, main_args
    args = main_args()
    run_table(args, [
        Case("true ignores arguments", ["true", "x"], status=0),
        ...
    ])

Each Case runs the executable with argv[0] set to the case's first word
(the dispatcher chooses the applet by it) and compares standard output,
standard error and the exit status byte for byte.  Expected texts may be
bytes, str, a compiled regular expression (matched in full) or a callable
returning True for acceptable output; None means "not checked".

Helpers for the other two kinds of test:
  run_pty()      runs a program on a pseudo-terminal and drives it with
                 expect/send steps; PtySession.watch() feeds its output
                 into a VtScreen (a small VT100 model) until the screen
                 shows what the test waits for;
  ns_prefix()    the unshare(1) command line that puts a command inside
                 namespaces the test makes (mount, pid, net, user), so
                 nothing the test does reaches the host.
"""

import argparse
import atexit
import functools
import io
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VERSION = "0.1.0"
BUILD = "pelmora build"
BANNER = f"Pelmora v{VERSION} ({BUILD}) multi-call binary.\n"


REGISTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                        "core", "applets.reg")


def usage_text(name):
    """An applet's usage text as the registry declares it."""
    lines, inside = [], False
    with open(REGISTRY, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("@"):
                inside = line[1:].split()[0] == name
            elif inside and line.startswith(">"):
                text = line[1:]
                lines.append(text[1:] if text.startswith(" ") else text)
    return "\n".join(lines)


def usage(name):
    """What the usage printer writes for an applet (after --help or a
    usage error): the banner, then its usage text."""
    text = usage_text(name)
    if text == "!nohelp":
        return BANNER + "\nNo help available\n"
    sep = " " if text and not text.startswith("\n") else ""
    return f"{BANNER}\nUsage: {name}{sep}{text}\n"


def main_args(extra=None):
    p = argparse.ArgumentParser()
    p.add_argument("--pelmora", required=True, help="the executable under test")
    p.add_argument("-k", dest="pattern", default=None,
                   help="run only cases whose name contains this text")
    add_part_option(p)
    if extra:
        extra(p)
    a = p.parse_args()
    a.pelmora = os.path.abspath(a.pelmora)
    take_part_option(p, a)
    return a


def add_part_option(p):
    p.add_argument("--part", default=None, metavar="K/N",
                   help="run only the K-th of N interleaved shares of the cases "
                        "(CTest runs a long table as N tests side by side)")


def take_part_option(p, a):
    """Sets a.share to (K - 1, N) from --part K/N, (0, 1) without it."""
    a.share = (0, 1)
    if a.part:
        m = re.fullmatch(r"([0-9]+)/([0-9]+)", a.part)
        if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
            p.error(f"--part {a.part}: expected K/N with 1 <= K <= N")
        a.share = (int(m.group(1)) - 1, int(m.group(2)))


def first_part(args):
    """True in the share that runs a table's checks that are not cases
    (every share when the table is not split)."""
    return args.share[0] == 0


def in_share(args, index):
    """Whether case number index belongs to this run's share."""
    k, n = getattr(args, "share", (0, 1))
    return index % n == k


class Case:
    def __init__(self, name, argv, stdin=b"", stdout=b"", stderr=b"",
                 status=0, env=None, cwd=None, timeout=30, setup=None,
                 check=None, via_path=None):
        self.name = name
        self.argv = argv
        self.stdin = stdin
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.env = env
        self.cwd = cwd
        self.timeout = timeout
        self.setup = setup      # callable(workdir) run before the case
        self.check = check      # callable(workdir, result) -> message or None
        self.via_path = via_path  # run through this path instead (a link)


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status


def _as_bytes(x):
    return x.encode() if isinstance(x, str) else x


def run(exe, argv, stdin=b"", env=None, cwd=None, timeout=30, executable=None):
    """Run exe with argv (argv[0] chosen freely); returns a Result."""
    full_env = dict(os.environ)
    full_env.setdefault("LC_ALL", "C")
    full_env.pop("COLUMNS", None)
    full_env.pop("LINES", None)
    if env:
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
    p = subprocess.run(argv, executable=executable or exe,
                       input=_as_bytes(stdin), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=full_env, cwd=cwd,
                       timeout=timeout)
    status = p.returncode if p.returncode >= 0 else 128 - p.returncode
    return Result(p.stdout, p.stderr, status)


def _matches(expected, actual):
    if expected is None:
        return True
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(actual.decode("latin-1")) is not None
    if callable(expected):
        return bool(expected(actual))
    return _as_bytes(expected) == actual


def _show(x):
    if isinstance(x, re.Pattern):
        return f"/{x.pattern}/"
    if callable(x):
        return "<predicate>"
    return repr(_as_bytes(x))


def run_table(args, cases, exe=None):
    """Run every case; print a line per failure; exit 1 when any failed."""
    exe = exe or args.pelmora
    failed = 0
    ran = 0
    for index, c in enumerate(cases):
        if args.pattern and args.pattern not in c.name or not in_share(args, index):
            continue
        ran += 1
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            cwd = c.cwd if c.cwd is not None else work
            env = dict(c.env or {})
            env.setdefault("WORK", work)
            if c.setup:
                c.setup(work)
            argv = [a.replace("{WORK}", work) for a in c.argv]
            try:
                r = run(exe, argv, c.stdin, env, cwd, c.timeout,
                        executable=c.via_path.replace("{WORK}", work) if c.via_path else None)
            except subprocess.TimeoutExpired:
                print(f"FAIL {c.name}: timed out after {c.timeout}s")
                failed += 1
                continue
            problems = []
            for what, exp, act in (("stdout", c.stdout, r.stdout),
                                   ("stderr", c.stderr, r.stderr)):
                if isinstance(exp, str):
                    exp = exp.replace("{WORK}", work)
                if not _matches(exp, act):
                    problems.append(f"  {what}: expected {_show(exp)}\n"
                                    f"  {what}:      got {act!r}")
            if c.status is not None and r.status != c.status:
                problems.append(f"  status: expected {c.status}, got {r.status}")
            if c.check:
                msg = c.check(work, r)
                if msg:
                    problems.append("  check: " + msg)
            if problems:
                failed += 1
                print(f"FAIL {c.name}\n" + "\n".join(problems))
    print(f"{ran - failed}/{ran} cases passed")
    if ran == 0 and not args.pattern:
        print("no cases ran")
        sys.exit(1)
    sys.exit(1 if failed else 0)


def batch_case(name, argv, rows, between, marker, env=None):
    """One run of argv for a table of (program, expected output) rows that
    need no process of their own: `between` follows each row's program and
    must print `marker` (and may reset state); the output is cut at the
    markers and each piece compared with its row's expected text."""
    program = "".join(p + between for p, _ in rows)

    def check(work, result):
        pieces = result.stdout.decode("latin-1").split(marker)
        bad = [f"{p!r}: expected {want!r}, got {got!r}"
               for (p, want), got in zip(rows, pieces) if got != want]
        if len(pieces) != len(rows) + 1:
            bad.append(f"{len(pieces) - 1} markers for {len(rows)} rows")
        return "\n    ".join(bad[:20]) if bad else None
    return Case(name, argv, stdin=program, stdout=None, stderr="", status=0,
                env=env, check=check)


def write_text(directory, name, text):
    """Writes text (str) into the file name in directory."""
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def read_text(directory, name):
    """The text of the file name in directory."""
    with open(os.path.join(directory, name)) as f:
        return f.read()


def write_files(**contents):
    """A Case setup that writes the named files (str or bytes) into the
    work directory."""
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


# ---- pseudo-terminal ----

class PtySession:
    """A program on a pseudo-terminal: expect() output, send() input."""

    def __init__(self, argv, executable=None, env=None, cwd=None, rows=24, cols=80):
        import fcntl
        import struct
        import termios
        size = struct.pack("HHHH", rows, cols, 0, 0)
        pid, fd = pty.fork()
        if pid == 0:
            try:
                # The size is set before the program starts, so it can
                # never read the terminal's default.
                fcntl.ioctl(0, termios.TIOCSWINSZ, size)
                if cwd:
                    os.chdir(cwd)
                e = dict(os.environ)
                e.update(env or {})
                os.execve(executable or argv[0], argv, e)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self.buffer = b""
        self.status = None

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        if not data:
            raise EOFError
        self.buffer += data
        return True

    def expect(self, pattern, timeout=60):
        """Wait until the output so far matches pattern (bytes or regex)."""
        deadline = time.monotonic() + timeout
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(_as_bytes(pattern)))
        while True:
            m = rx.search(self.buffer)
            if m:
                seen = self.buffer[:m.end()]
                self.buffer = self.buffer[m.end():]
                return seen
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timeout waiting for {pattern!r}; have {self.buffer!r}")
            try:
                self._read(left)
            except EOFError:
                raise AssertionError(f"end of output waiting for {pattern!r}; have {self.buffer!r}")

    def send(self, data):
        os.write(self.fd, _as_bytes(data))

    def wait(self, timeout=60):
        """Drain output until the program exits; returns its status."""
        deadline = time.monotonic() + timeout
        while True:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                try:
                    while self._read(0.05):
                        pass
                except EOFError:
                    pass
                self.status = os.waitstatus_to_exitcode(st)
                os.close(self.fd)
                return self.status
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("program did not end")
            try:
                self._read(0.05)
            except EOFError:
                time.sleep(0.01)

    def kill(self):
        """Ends the program at once if it still runs and reaps it: the
        clean-up of a failed case, which never raises."""
        if self.status is not None:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
            self.wait(60)
        except (OSError, AssertionError):
            pass

    def resize(self, rows, cols):
        """Sets the terminal's size; the kernel signals the program."""
        import fcntl
        import struct
        import termios
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def watch(self, screen, until, timeout=60):
        """Feeds the output into screen (a VtScreen) until until(screen) is
        true; returns the screen.  Raises AssertionError with the screen's
        rows on a time-out or when the program ends first."""
        deadline = time.monotonic() + timeout
        if self.buffer:
            screen.feed(self.buffer)
            self.buffer = b""
        while not until(screen):
            left = deadline - time.monotonic()
            ended = False
            if left > 0:
                try:
                    if self._read(left):
                        screen.feed(self.buffer)
                        self.buffer = b""
                        continue
                except EOFError:
                    ended = True
            why = "end of output" if ended else "timeout"
            raise AssertionError(f"{why} waiting for the screen; it shows:\n" + screen.dump())
        return screen


class FedSession:
    """A filter fed line by line: its standard input is a pipe the test
    writes with send(), its standard output a pseudo-terminal in raw mode
    (bytes pass unchanged) or, with on_terminal=False, a pipe.  expect()
    waits until the output so far is exactly the text given: a program
    that holds its output back until more input comes makes it time out,
    a correct one passes at any speed."""

    def __init__(self, argv, executable, on_terminal=True, cwd=None, env=None):
        import tty
        if on_terminal:
            self.fd, out = os.openpty()
            tty.setraw(out)
        else:
            self.fd, out = os.pipe()
        e = dict(os.environ)
        e.setdefault("LC_ALL", "C")
        e.update(env or {})
        self.p = subprocess.Popen(argv, executable=executable, stdin=subprocess.PIPE,
                                  stdout=out, stderr=subprocess.PIPE, cwd=cwd, env=e)
        os.close(out)
        self.output = b""

    def send(self, data):
        self.p.stdin.write(_as_bytes(data))
        self.p.stdin.flush()

    def _read(self, timeout):
        """Adds what the program wrote within timeout seconds; False at
        the end of its output."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # a pseudo-terminal whose other side was closed
            data = b""
        self.output += data
        return bool(data)

    def expect(self, output, timeout=60):
        """Waits until everything written so far is exactly output; None,
        or a text saying what came instead."""
        output = _as_bytes(output)
        deadline = time.monotonic() + timeout
        while self.output != output:
            left = deadline - time.monotonic()
            if left <= 0 or not output.startswith(self.output) or not self._read(left):
                return f"expected {output!r}, the output is {self.output!r}"
        return None

    def finish(self, timeout=60):
        """Ends the input, reads the rest of the output and waits for the
        end; returns (all output, standard error, status)."""
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        deadline = time.monotonic() + timeout
        while self._read(max(deadline - time.monotonic(), 0)):
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"the program did not end; the output is {self.output!r}")
        os.close(self.fd)
        self.fd = -1
        err = self.p.stderr.read()
        self.p.stderr.close()
        return self.output, err, self.p.wait(timeout)

    def kill(self):
        """The clean-up of a failed case: ends the program and reaps it."""
        if self.p.returncode is None:
            self.p.kill()
            self.p.wait()
        for f in (self.p.stdin, self.p.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def fed_steps(argv, executable, steps, whole, on_terminal=True, cwd=None, timeout=60):
    """Feeds a filter (a FedSession) step by step: each step is (input,
    the whole output expected once it is in, or None when nothing new may
    be known yet); whole is all the output once the input has ended, with
    an empty standard error and status 0.  Returns a list of problems."""
    s = FedSession(argv, executable, on_terminal, cwd=cwd)
    try:
        for n, (data, want) in enumerate(steps, 1):
            s.send(data)
            if want is not None:
                problem = s.expect(want, timeout)
                if problem:
                    return [f"after input {n} ({_as_bytes(data)!r}): {problem}"]
        out, err, status = s.finish(timeout)
        if (out, err, status) != (_as_bytes(whole), b"", 0):
            return [f"at the end: {out!r}, errors {err!r}, status {status}; "
                    f"wanted {_as_bytes(whole)!r}"]
        return []
    except AssertionError as e:
        return [str(e)]
    finally:
        s.kill()


class VtScreen:
    """A small VT100 model for tests of full-screen programs: printable
    bytes (one column each, auto-wrap, scrolling at the bottom), CR, LF,
    BS, TAB, cursor addressing and moves (CSI H f A B C D), erase in line
    and in display (CSI K J), and the alternate screen (CSI ?1049h/l, with
    the main screen and cursor kept).  Attributes and other sequences are
    ignored."""

    def __init__(self, rows=24, cols=80):
        self.rows, self.cols = rows, cols
        self.saved = None
        self.alternate = False
        self._pending = b""
        self.cells = self._blank()
        self.row = self.col = 0
        self.wrap_next = False

    def _blank(self):
        return [[" "] * self.cols for _ in range(self.rows)]

    def resize(self, rows, cols):
        cells = self._blank_sized(rows, cols)
        for r in range(min(rows, self.rows)):
            for c in range(min(cols, self.cols)):
                cells[r][c] = self.cells[r][c]
        self.rows, self.cols, self.cells = rows, cols, cells
        self.row = min(self.row, rows - 1)
        self.col = min(self.col, cols - 1)

    @staticmethod
    def _blank_sized(rows, cols):
        return [[" "] * cols for _ in range(rows)]

    def _scroll(self):
        self.cells.pop(0)
        self.cells.append([" "] * self.cols)

    def _linefeed(self):
        if self.row == self.rows - 1:
            self._scroll()
        else:
            self.row += 1

    def _put(self, ch):
        if self.wrap_next:
            self.col = 0
            self._linefeed()
            self.wrap_next = False
        self.cells[self.row][self.col] = ch
        if self.col == self.cols - 1:
            self.wrap_next = True
        else:
            self.col += 1

    def _csi(self, params, final):
        private = params.startswith("?")
        nums = [int(x) if x.isdigit() else 0 for x in params.lstrip("?").split(";")]
        n = nums[0] if nums and nums[0] else 1
        self.wrap_next = False
        if final in "Hf":
            r = nums[0] if nums and nums[0] else 1
            c = nums[1] if len(nums) > 1 and nums[1] else 1
            self.row = min(max(r, 1), self.rows) - 1
            self.col = min(max(c, 1), self.cols) - 1
        elif final == "A":
            self.row = max(self.row - n, 0)
        elif final == "B":
            self.row = min(self.row + n, self.rows - 1)
        elif final == "C":
            self.col = min(self.col + n, self.cols - 1)
        elif final == "D":
            self.col = max(self.col - n, 0)
        elif final == "K":
            mode = nums[0] if nums else 0
            line = self.cells[self.row]
            span = {0: range(self.col, self.cols), 1: range(0, self.col + 1)}.get(mode, range(self.cols))
            for c in span:
                line[c] = " "
        elif final == "J":
            mode = nums[0] if nums else 0
            if mode == 0:
                self._csi("0", "K")
                rows = range(self.row + 1, self.rows)
            elif mode == 1:
                self._csi("1", "K")
                rows = range(0, self.row)
            else:
                rows = range(self.rows)
            for r in rows:
                self.cells[r] = [" "] * self.cols
        elif final in "hl" and private and "1049" in params:
            if final == "h" and not self.alternate:
                self.saved = (self.cells, self.row, self.col)
                self.cells = self._blank()
                self.alternate = True
            elif final == "l" and self.alternate:
                self.cells, self.row, self.col = self.saved
                self.alternate = False

    def feed(self, data):
        data = self._pending + _as_bytes(data)
        self._pending = b""
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1b:
                if i + 1 >= len(data):
                    self._pending = data[i:]
                    return
                if data[i + 1] == ord("["):
                    j = i + 2
                    while j < len(data) and not (0x40 <= data[j] <= 0x7e):
                        j += 1
                    if j >= len(data):
                        self._pending = data[i:]
                        return
                    self._csi(data[i + 2:j].decode("latin-1"), chr(data[j]))
                    i = j + 1
                else:
                    i += 2
                continue
            if b == 0x0d:
                self.col = 0
                self.wrap_next = False
            elif b == 0x0a:
                self._linefeed()
                self.wrap_next = False
            elif b == 0x08:
                self.col = max(self.col - 1, 0)
                self.wrap_next = False
            elif b == 0x09:
                self.col = min((self.col // 8 + 1) * 8, self.cols - 1)
            elif b >= 0x20:
                self._put(chr(b))
            i += 1

    def line(self, n):
        """Row n (0-based; negative counts from the bottom), trailing
        blanks dropped."""
        return "".join(self.cells[n]).rstrip()

    def lines(self):
        return [self.line(r) for r in range(self.rows)]

    def dump(self):
        return "\n".join(f"{r:2}|{self.line(r)}" for r in range(self.rows)) + \
            f"\ncursor {self.row},{self.col}"


def run_pty(argv, steps, executable=None, env=None, timeout=60):
    """Run argv on a pty; steps are ("expect", pattern) / ("send", data).
    Returns (all output, exit status)."""
    s = PtySession(argv, executable, env)
    seen = b""
    for kind, arg in steps:
        if kind == "expect":
            seen += s.expect(arg, timeout)
        elif kind == "send":
            s.send(arg)
        else:
            raise ValueError(kind)
    status = s.wait(timeout)
    return seen + s.buffer, status


# ---- namespaces ----

def ns_prefix(mount=True, pid=False, net=False, user=None):
    """unshare(1) prefix for a command that must not touch the host.

    user=None maps the caller to root in a new user namespace only when the
    caller is not root already."""
    cmd = ["unshare"]
    if user is None:
        user = os.geteuid() != 0
    if user:
        cmd.append("--map-root-user")
    if mount:
        cmd += ["--mount", "--propagation", "private"]
    if pid:
        # --kill-child: the namespace ends with unshare (a case that timed
        # out leaves nothing running).
        cmd += ["--pid", "--fork", "--kill-child", "--mount-proc"]
    if net:
        cmd.append("--net")
    return cmd


def netns_reexec(args, script, extra=()):
    """For a script whose cases change network setup: re-runs script (with
    --inside, which its argument parser must accept) inside new network and
    mount namespaces, so nothing it does reaches the host's interfaces,
    routes or /etc.  Returns the child's exit status, or None (after a
    message) when namespaces cannot be made here."""
    if not have_namespaces():
        print("namespaces unavailable: network cases skipped")
        return None
    cmd = ns_prefix(mount=True, net=True) + [sys.executable, os.path.abspath(script),
                                              "--pelmora", args.pelmora, "--inside"]
    cmd += list(extra)
    if getattr(args, "pattern", None):
        cmd += ["-k", args.pattern]
    return subprocess.run(cmd).returncode


def private_etc(files, directory=None):
    """Inside a private mount namespace: bind-mounts each given text over
    /etc/NAME (NAME may hold one directory level, such as "iproute2/rt_tables";
    a missing /etc file or directory is replaced through a bind-mounted copy
    of its directory).  Defaults keep name lookups local: a hosts file with
    localhost, an nsswitch.conf of files only and an empty resolv.conf.
    Returns the directory that holds the texts."""
    directory = directory or tempfile.mkdtemp(prefix="pelt.etc.")
    texts = {"hosts": "127.0.0.1 localhost\n::1 localhost\n",
             "nsswitch.conf": "hosts: files\nnetworks: files\n",
             "resolv.conf": ""}
    texts.update(files)
    subdirs = {}
    for name, text in texts.items():
        if "/" in name:
            subdirs.setdefault(name.split("/")[0], {})[name.split("/", 1)[1]] = text
            continue
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(text)
        target = "/etc/" + name
        if not os.path.exists(target):
            continue
        subprocess.run(["mount", "--bind", path, target], check=True)
    for sub, entries in subdirs.items():
        path = os.path.join(directory, sub)
        os.makedirs(path, exist_ok=True)
        for name, text in entries.items():
            with open(os.path.join(path, name), "w") as f:
                f.write(text)
        if os.path.isdir("/etc/" + sub):
            subprocess.run(["mount", "--bind", path, "/etc/" + sub], check=True)
    return directory


def run_on_small_fs(exe, script, size="64k", timeout=30):
    """Runs the shell script in a private mount namespace with "$0" the
    program exe and the working directory a tmpfs of size (a nearly full
    file system is made by filling it), mounted on "m" in a fresh temporary
    directory, which is "$1"; so "../NAME" is a file beside the small file
    system.  Returns the subprocess.CompletedProcess."""
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        mount = (f'mkdir "$1/m" && mount -t tmpfs -o size={size} tmpfs "$1/m" && '
                 'cd "$1/m" || exit 99\n')
        return subprocess.run(ns_prefix(mount=True) + ["sh", "-c", mount + script, exe, work],
                              capture_output=True, timeout=timeout)


def have_namespaces():
    try:
        return subprocess.run(ns_prefix(pid=True) + ["true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def fs_works(mkfs, size, options=""):
    """Whether a file system of size can be made with the command mkfs (the
    image's path is added) and loop-mounted, with the mount options given,
    in a private mount namespace: False where the tool or the kernel lacks
    it (the cases that need it are then skipped)."""
    if not shutil.which(mkfs.split()[0]) or not have_namespaces():
        return False
    script = (f'd=$(mktemp -d) && cd "$d" && truncate -s {size} img && '
              f'{mkfs} img >/dev/null && mkdir m && mount -o loop{options} img m && umount m; '
              's=$?; rm -rf "$d"; exit $s')
    return subprocess.run(ns_prefix() + ["sh", "-c", script], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


# The prefix of a shell command that runs it as nobody (as root only).
AS_NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups "


def usable_strace():
    """(strace's path, None), or (None, why it cannot serve here: the
    line a test that needs it prints before it skips)."""
    strace = shutil.which("strace")
    if not strace:
        return None, "SKIP: no strace"
    probe = subprocess.run([strace, "-qq", "-o", "/dev/null", "-e", "trace=none", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return None, f"SKIP: strace cannot trace here: {probe.stderr!r}"
    return strace, None


def machine_of(exe):
    """The machine name the kernel reports to exe: the host's, or the
    emulated one when exe is a 32-bit ARM program run under qemu-arm."""
    host = os.uname().machine
    with open(exe, "rb") as f:
        head = f.read(20)
    if head[:4] == b"\x7fELF" and head[18:20] == b"\x28\x00" and not host.startswith("arm"):
        return "armv7l"
    return host


def wait_for(condition, what, timeout=120):
    """Calls condition until it returns something true and returns that;
    AssertionError naming what when timeout seconds pass first.  The bound
    only ends a test that would otherwise hang: keep it generous."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def read_line(pipe, what, timeout=120, end_ok=False):
    """The next line a peer writes to pipe (a child's stdout, text or binary
    mode), read from its descriptor a byte at a time so that the file
    object has nothing buffered; AssertionError naming what when the line
    does not come within timeout seconds or the writer closed its end
    first (with end_ok, what came before the end is returned instead, as
    readline() does).  A peer that prints its port or "ready" must flush
    that line itself (python -u, flush=True): its output is a pipe."""
    fd = pipe.fileno()
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"timed out waiting for {what}; got {line!r}")
        byte = os.read(fd, 1)
        if not byte and end_ok:
            break
        if not byte:
            raise AssertionError(f"{what} never came: the output ended after {line!r}")
        line += byte
    return line.decode() if isinstance(pipe, io.TextIOBase) else line


# For shell scripts that wait: "wait_until WHAT COMMAND [ARG...]" runs the
# command until it succeeds; after wait_limit seconds (a variable of the
# script, 60 when unset) the script ends with status 1 and "timed out
# waiting for WHAT" on standard error.  The clock is /proc/uptime (read
# without a new process).
SH_WAIT_UNTIL = r"""
wait_until() {
  _what=$1; shift; read _t0 _ < /proc/uptime
  until "$@"; do
    read _t _ < /proc/uptime
    if [ $((${_t%.*} - ${_t0%.*})) -ge "${wait_limit:-60}" ]; then
      echo "timed out waiting for $_what" >&2; exit 1
    fi
    sleep 0.01
  done
}
"""


def finish(p, what, timeout=60):
    """Closes the standard input of the child p (when a pipe) and reads
    its output and errors (pipes) to their end; returns (out, err).  A
    child still running after timeout seconds is killed: AssertionError
    naming what."""
    if p.stdin:
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        p.stdin = None
    try:
        return p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise AssertionError(f"{what} did not end within {timeout} s") from None


def wait_pipe_drained(pipe, timeout=30):
    """Waits until the reader at the other end of pipe (a pipe's write
    end, a file object or a descriptor) has taken everything written to it;
    returns False when that did not happen within timeout seconds."""
    import array
    import fcntl
    import termios
    fd = pipe if isinstance(pipe, int) else pipe.fileno()
    left = array.array("i", [1])
    deadline = time.monotonic() + timeout
    while True:
        fcntl.ioctl(fd, termios.FIONREAD, left)
        if left[0] == 0:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)


@functools.lru_cache(maxsize=None)
def is_static(exe):
    """Whether exe needs no shared library (the normal build; a sanitizer
    build is linked dynamically)."""
    p = subprocess.run(["ldd", exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p.returncode != 0


@functools.lru_cache(maxsize=None)
def program_libraries(exe):
    """The shared libraries exe loads, by their paths (none for a static
    build)."""
    p = subprocess.run(["ldd", exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if p.returncode != 0:
        return ()
    paths = ([w for w in line.split() if w.startswith("/")] for line in p.stdout.decode().splitlines())
    return tuple(words[0] for words in paths if words)


def copy_program(exe, root, path):
    """Copies the program exe to path inside the directory tree root (for a
    chroot), with the shared libraries it needs when it is not static (a
    sanitizer build), each under its own path in root."""
    dest = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy(exe, dest)
    os.chmod(dest, 0o755)
    for library in program_libraries(exe):
        lib = os.path.join(root, library.lstrip("/"))
        os.makedirs(os.path.dirname(lib), exist_ok=True)
        if not os.path.exists(lib):
            shutil.copy(library, lib)


# A sanitizer build reads /proc/self/exe and /proc/self/maps as it starts:
# without them its runtime writes warnings to stderr and does not know where
# the main thread's stack lies (and may then report faults that are none).
# Where a test runs the program in a root without a procfs at /proc (a
# chroot, a tmpfs laid over /proc), such a build gets ROOT/proc/self leading
# into a procfs mounted at ROOT/proc/.host, inside the test's own mount
# namespace.
_PROC_SELF = ('mkdir -p "$1/proc/.host" && mount -t proc proc "$1/proc/.host" && '
              'ln -sfn .host/self "$1/proc/self"')


def proc_self(exe, root):
    """Gives a sanitizer build root/proc/self (see above); the caller runs
    in a mount namespace of its own.  Nothing for a static build."""
    if not is_static(exe):
        subprocess.run(["sh", "-c", _PROC_SELF, "sh", root], check=True)


def proc_self_undo(exe, root):
    """Unmounts what proc_self() mounted in root (before root goes)."""
    if not is_static(exe):
        subprocess.run(["umount", os.path.join(root, "proc", ".host")], check=True)


def program_extras(exe):
    """The paths (relative to the root, no leading slash) that
    copy_program() and proc_self() put into a root beside the program: a
    sanitizer build's libraries and the directories made for them, proc,
    proc/.host and proc/self.  None for a static build."""
    extras = set()
    for path in program_libraries(exe):
        while path != "/":
            extras.add(path.lstrip("/"))
            path = os.path.dirname(path)
    if extras:
        extras.update(("proc", "proc/.host", "proc/self"))
    return extras


def proc_self_command(exe, root, argv, program):
    """The command line and the program file to run for argv (run through
    program; it chroots into root and runs exe there): for a sanitizer
    build they first give root/proc/self (see above) in a private mount
    namespace; for a static build they are argv and program."""
    if is_static(exe):
        return argv, program
    prefix = ns_prefix() + ["sh", "-c", f'proc_self() {{ {_PROC_SELF}; }}; proc_self "$0" && exec "$@"',
                            root]
    return prefix + argv, shutil.which(prefix[0])


def sh_helpers(exe):
    """Shell functions for a script that makes a root itself, inside its
    own mount namespace: "copy_program EXE ROOT PATH" does what
    copy_program() does; "proc_self ROOT" gives ROOT/proc/self to a
    sanitizer build (see above), and does nothing for a static build."""
    load = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            "import pelharness; pelharness.copy_program(*sys.argv[1:])")
    return (f'copy_program() {{ {shlex.quote(sys.executable)} -c {shlex.quote(load)} "$@"; }}\n'
            f'proc_self() {{ {"true" if is_static(exe) else _PROC_SELF}; }}\n')


# Cases run as root among another user's names: a private root (a tmpfs at
# $WORK/root, "$R", in a mount namespace of the case's own) holding the
# program at /pelmora, a /dev/null of its own (a node in its tmpfs, so a
# tool that sets a mode or times on what it writes leaves the machine's
# alone), /etc/victim (root's, mode 0600, "secret") and /home/nobody, a
# directory nobody owns, in which the shell text $NOBODY_MAKES runs as
# nobody first (the links, files and pipes that user leaves there); the
# umask is 022.  Then the case's script runs: "in_nobodys_directory CMD
# [ARG...]" runs CMD as root chrooted in $R, started in /home/nobody;
# "list_root" writes a line "NAME: TYPE MODE UID" (and " -> TARGET" for a
# link) for everything under etc and home.
_NOBODYS_DIRECTORY = r"""
set -e
umask 022
R="$WORK/root"
mkdir "$R"
mount -t tmpfs tmpfs "$R"
copy_program "$PELMORA" "$R" /pelmora
proc_self "$R"
mkdir -p "$R/dev" "$R/etc" "$R/home/nobody"
mknod -m 666 "$R/dev/null" c 1 3
echo secret > "$R/etc/victim"
chmod 600 "$R/etc/victim"
chown 65534:65534 "$R/home/nobody"
chmod 755 "$WORK"
(cd "$R/home/nobody" && """ + AS_NOBODY + r"""sh -c "$NOBODY_MAKES")
set +e
in_nobodys_directory() {
  chroot "$R" /pelmora sh -c 'cd /home/nobody && exec "$@"' sh "$@"
}
list_root() {
  (cd "$R" && find etc home | sort | while read -r p; do
    echo "$p: $(stat -c '%F %a %u' "$p")$([ -L "$p" ] && echo " -> $(readlink "$p")")"
  done)
}
"""


def can_run_in_nobodys_directory():
    """Whether in_nobodys_directory_case() can run here: as root, with
    namespaces and setpriv."""
    return os.geteuid() == 0 and have_namespaces() and shutil.which("setpriv") is not None


def in_nobodys_directory_case(exe, name, nobody_makes, script, env=None, **case):
    """A Case that runs the shell script as root in a private root, after
    nobody made what nobody_makes says in /home/nobody (see above); the
    script's output and status are the case's.  env: more variables for
    the script; case: the other Case arguments (stdout, stderr, status,
    setup ...)."""
    return Case(name, ns_prefix() + ["sh", "-c", sh_helpers(exe) + _NOBODYS_DIRECTORY + script],
                via_path=shutil.which("unshare"),
                env=dict(env or {}, PELMORA=exe, NOBODY_MAKES=nobody_makes), **case)


_reachable = {}


def reachable_program(exe):
    """A copy of the program exe that every user can run, for a case that
    runs it as another user (nobody): the checkout may sit where only its
    owner can pass (root's home is mode 0700).  The copy, under exe's file
    name, lives in a directory of its own under the temporary directory,
    both made reachable and executable by everyone whatever the umask, and
    is removed when the test ends.  One copy per exe for the whole test."""
    key = os.path.realpath(exe)
    if key not in _reachable:
        if not _reachable:
            atexit.register(lambda: [shutil.rmtree(os.path.dirname(p), ignore_errors=True)
                                     for p in _reachable.values()])
        top = tempfile.mkdtemp(prefix="pelt.reach.")
        os.chmod(top, 0o755)
        dest = os.path.join(top, os.path.basename(exe))
        shutil.copyfile(exe, dest)
        os.chmod(dest, 0o755)
        _reachable[key] = dest
    return _reachable[key]


def which(name):
    return shutil.which(name)


class SyslogCatcher:
    """The system log as a test sees it: inside a private mount namespace
    (never on the host), a tmpfs over /dev holds null, zero, full, random,
    urandom and tty as nodes of its own (the host's numbers, modes and
    owners: a tool that sets a mode or times on one leaves the machine's
    alone) and a bind mount of the host's pts (ptmx leads into pts: the
    kernel finds the pty instance beside the ptmx it opens), and a datagram
    socket bound at /dev/log takes what syslog() sends.  close() undoes the
    mounts.  Needs real root: pts/ptmx has mode 000."""

    NODES = ("null", "zero", "full", "random", "urandom", "tty")

    def __init__(self, scratch):
        import socket
        import stat
        nodes = {}
        for node in self.NODES:
            try:
                nodes[node] = os.stat(os.path.join("/dev", node))
            except FileNotFoundError:
                pass
        self.saved = os.path.join(scratch, "host-pts")
        os.makedirs(self.saved, exist_ok=True)
        subprocess.run(["mount", "--bind", "/dev/pts", self.saved], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev"], check=True)
        for node, st in nodes.items():
            path = os.path.join("/dev", node)
            os.mknod(path, stat.S_IFCHR | 0o600, st.st_rdev)
            os.chown(path, st.st_uid, st.st_gid)
            os.chmod(path, stat.S_IMODE(st.st_mode))
        os.mkdir("/dev/pts")
        subprocess.run(["mount", "--bind", self.saved, "/dev/pts"], check=True)
        for name, target in (("ptmx", "pts/ptmx"), ("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, os.path.join("/dev", name))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.lines = []

    def expect(self, pattern, timeout=30):
        """Waits for a message matching the regex pattern (text, with its
        "<PRI>" prefix) and returns it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.lines):
                if rx.search(line):
                    del self.lines[:i + 1]
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no log line matching {pattern!r}; have {self.lines!r}")
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                self.lines.append(self.sock.recv(65536).decode(errors="replace"))

    def close(self):
        self.sock.close()
        subprocess.run(["umount", "-l", "/dev"])
        subprocess.run(["umount", "-l", self.saved])


def run_named_cases(cases, pattern=None, close=None):
    """Runs (name, function) cases whose name contains pattern; a function
    returns a list of problems (an AssertionError counts as one).  Prints a
    FAIL block per failing case and the tally, calls close() at the end and
    exits 1 when a case failed."""
    failed = ran = 0
    try:
        for name, fn in cases:
            if pattern and pattern not in name:
                continue
            ran += 1
            try:
                problems = fn()
            except AssertionError as e:
                problems = [str(e)]
            if problems:
                failed += 1
                print(f"FAIL {name}\n  " + "\n  ".join(problems))
    finally:
        if close:
            close()
    print(f"{ran - failed}/{ran} cases passed")
    sys.exit(1 if failed else 0)
