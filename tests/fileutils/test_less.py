#!/usr/bin/env python3
# less: paging on a pseudo-terminal (the keys, counts, search with
# highlighting, marks, brackets, option toggles, the ':' commands, several
# files, the status lines, long lines, control bytes, -N/-S/-R/-M/-m/-I/-E/
# -F/-~), standard input from a pipe, signals and window-size changes; and
# the plain copy when output is not a terminal.
# ctest-labels: smoke
import atexit
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, PtySession, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
for var in ("LINES", "COLUMNS", "LESS"):
    os.environ.pop(var, None)

work = tempfile.mkdtemp(prefix="pelt.")
atexit.register(shutil.rmtree, work, True)
L100 = "".join(f"line {i}\n" for i in range(1, 101))
FILES = {
    "l100": L100,
    "two": "first\nsecond\n",
    "other": "other 1\nother 2\n",
    "long": "a" * 50 + "\nend\n",
    "ctl": "a\0b\nx\by\nc\x01d\x7fe\n \b\t\bz\n",
    "colour": "\x1b[31mred\x1b[0m plain\n",
    "tabs": "a\tb\n",
    "brackets": "int f() {\n" + "".join(f"  s{i};\n" for i in range(1, 9)) + "}\ntail\n",
    "wide": "x" * 200 + "\n",
    "unmatched": "a (\nb ]\n",
    "l3000": "".join(f"{i}\n" for i in range(1, 3001)),
}
for name, text in FILES.items():
    with open(os.path.join(work, name), "w") as f:
        f.write(text)

failures = 0
ran = 0
REV = b"\x1b[7m"
NORM = b"\x1b[m"


sessions = []


def session(argv, lines=6, cols=30, env=None):
    e = {"LINES": str(lines), "COLUMNS": str(cols)}
    e.update(env or {})
    s = PtySession(["less"] + argv, executable=args.pelmora, cwd=work, env=e,
                   rows=lines, cols=cols)
    sessions.append(s)
    return s


def pty_case(name):
    def wrap(fn):
        global failures, ran
        if args.pattern and args.pattern not in name:
            return fn
        ran += 1
        try:
            fn()
        except AssertionError as e:
            failures += 1
            print(f"FAIL {name}: {e}")
        # A failed case leaves its pager running.
        while sessions:
            s = sessions.pop()
            if s.status is None:
                try:
                    os.kill(s.pid, signal.SIGKILL)
                    os.waitpid(s.pid, 0)
                    os.close(s.fd)
                except OSError:
                    pass
        return fn
    return wrap


def same(got, want):
    if got != want:
        raise AssertionError(f"\n  expected {want!r}\n       got {got!r}")


def b(x):
    return x.encode("latin-1") if isinstance(x, str) else x


def status(text, lines=6):
    return f"\x1b[{lines};0H\x1b[K".encode() + b(text)


def rev(text):
    return REV + b(text) + NORM


def screen(rows, stat, lines=6, filler="~"):
    rows = [b(r) for r in rows]
    rows += [b(filler)] * (lines - 1 - len(rows))
    return b"\x1b[1;1H" + b"".join(b"\x1b[K" + r + b"\r\n" for r in rows) + stat


def numbered(first, count=5):
    return [f"line {i}" for i in range(first, first + count)]


def step(s, keys, want):
    """Sends keys and checks that exactly want is written next."""
    if keys:
        s.send(keys)
    same(s.expect(want), want)


def settle(s, want):
    """Like step, but earlier screens may come first (data arriving in
    pieces is drawn as it comes)."""
    seen = s.expect(want)
    if not seen.endswith(want) or not seen.startswith(b"\x1b[1;1H"):
        raise AssertionError(f"\n  expected {want!r}\n       got {seen!r}")


def quit_clean(s, key="q", lines=6):
    s.send(key)
    same(s.wait(), 0)
    same(s.buffer, (status(":", lines) if key.startswith(":") else b"") + status("", lines))


@pty_case("paging keys: space b j k arrows g G Enter d u page keys q")
def _():
    s = session(["l100"])
    step(s, None, screen(numbered(1), status(rev("l100"))))
    step(s, " ", screen(numbered(6), status(":")))
    step(s, "f", screen(numbered(11), status(":")))
    step(s, "b", screen(numbered(6), status(":")))
    step(s, "w", screen(numbered(1), status(rev("l100"))))
    step(s, "j", screen(numbered(2), status(":")))
    step(s, "\x1b[B", screen(numbered(3), status(":")))
    step(s, "\r", screen(numbered(4), status(":")))
    step(s, "e", screen(numbered(5), status(":")))
    step(s, "k", screen(numbered(4), status(":")))
    step(s, "\x1b[A", screen(numbered(3), status(":")))
    step(s, "y", screen(numbered(2), status(":")))
    step(s, "d", screen(numbered(4), status(":")))
    step(s, "u", screen(numbered(2), status(":")))
    step(s, "\x1b[6~", screen(numbered(7), status(":")))
    step(s, "\x1b[5~", screen(numbered(2), status(":")))
    step(s, "G", screen(numbered(96), status(rev("(END)"))))
    step(s, " ", screen(numbered(96), status(rev("(END)"))))
    step(s, "g", screen(numbered(1), status(rev("l100"))))
    step(s, ">", screen(numbered(96), status(rev("(END)"))))
    step(s, "<", screen(numbered(1), status(rev("l100"))))
    step(s, "r", screen(numbered(1), status(rev("l100"))))
    step(s, "z", screen(numbered(6), status(":")))
    step(s, "p", screen(numbered(1), status(rev("l100"))))
    step(s, "z", screen(numbered(6), status(":")))
    step(s, "%", screen(numbered(1), status(rev("l100"))))
    step(s, "\x1b[F", screen(numbered(96), status(rev("(END)"))))
    step(s, "\x1b[H", screen(numbered(1), status(rev("l100"))))
    step(s, ":z", status(":") + screen(numbered(1), status(rev("l100"))))
    quit_clean(s, "Q")


@pty_case("counts: 50g, 50%, 7G, 3 space, 2b, 0g and 10000000g only redraw")
def _():
    s = session(["l100"])
    s.expect(rev("l100"))
    step(s, "5", status(":5"))
    step(s, "0", b"0")
    step(s, "g", screen(numbered(50), status(":")))
    step(s, "50%", status(":5") + b"0" + screen(numbered(50), status(":")))
    step(s, "7G", status(":7") + screen(numbered(7), status(":")))
    step(s, "3 ", status(":3") + screen(numbered(10), status(":")))
    step(s, "2b", status(":2") + screen(numbered(8), status(":")))
    step(s, "0g", status(":0") + screen(numbered(8), status(":")))
    step(s, "10000000g", status(":1") + b"0000000" + screen(numbered(8), status(":")))
    step(s, "1000G", status(":1") + b"000" + screen(numbered(96), status(rev("(END)"))))
    quit_clean(s)
    # Percentages of a file not read yet count its lines first.
    s = session(["-M", "l3000"])
    step(s, None, screen(["1", "2", "3", "4", "5"], status(rev("l3000 lines 1-5"))))
    step(s, "25p", status(":2") + b"5" + screen([str(i) for i in range(750, 755)],
                                                 status(rev("l3000 lines 750-754/3000 25%"))))
    quit_clean(s)


@pty_case("search: / n N ? -I, highlighting, no match, bad pattern")
def _():
    s = session(["l100"])
    s.expect(rev("l100"))
    hl = rev("line 5")
    step(s, "/line 5", status("/line 5"))
    step(s, "\r", screen([hl] + numbered(6, 4), status(":")))
    step(s, "n", screen([hl + b"0"] + [hl + b(str(i)) for i in range(1, 5)], status(":")))
    step(s, "n", screen([hl + b(str(i)) for i in range(1, 6)], status(":")))
    step(s, "N", screen([hl + b"0"] + [hl + b(str(i)) for i in range(1, 5)], status(":")))
    step(s, "N", screen([hl] + numbered(6, 4), status(":")))
    step(s, "/zzz\r", status("/zzz") + screen(numbered(5), status(":")) + status(rev("No matches found")))
    step(s, "G", screen(numbered(96), status(rev("(END)"))))
    step(s, "?line 3\r", status("?line 3") + screen([rev("line 3") + b"9"] + numbered(40, 4), status(":")))
    step(s, "n", screen([rev("line 3") + b"8", rev("line 3") + b"9"] + numbered(40, 3), status(":")))
    step(s, "/a\\{\r", status("/a\\{"))
    s.expect(re.compile(re.escape(status("")) + re.escape(REV) + b"[^\x1b]+" + re.escape(NORM)))
    quit_clean(s)
    s = session(["-I", "l100"])
    s.expect(rev("l100"))
    step(s, "/LINE 7\r", status("/LINE 7") + screen([rev("line 7")] + numbered(8, 4), status(":")))
    quit_clean(s)
    s = session(["l100"])
    s.expect(rev("l100"))
    step(s, "/LINE 7\r", status("/LINE 7") + screen(numbered(1), status(rev("l100")))
         + status(rev("No matches found")))
    # Backspace edits the pattern; the count picks the n-th match.
    step(s, "2/lx\x7fine 8\r", status(":2") + status("/lx\b \bine 8")
         + screen([rev("line 8") + b(str(i)) for i in range(0, 5)], status(":")))
    quit_clean(s)


@pty_case("-N numbers lines; wrapped pieces are indented; -S chops")
def _():
    s = session(["-N", "long"])
    step(s, None, screen([b"      1 " + b"a" * 22, b" " * 8 + b"a" * 22, b" " * 8 + b"a" * 6,
                          b"      2 end"], status(rev("long"))))
    step(s, "-N", status("-") + screen(["a" * 30, "a" * 20, "end"], status(rev("long"))))
    step(s, "-S", status("-") + screen(["a" * 30, "end"], status(rev("long"))))
    step(s, "-~", status("-") + screen(["a" * 30, "end"], status(rev("long")), filler=""))
    step(s, "-~", status("-") + screen(["a" * 30, "end"], status(rev("long"))))
    quit_clean(s)
    s = session(["-S", "wide"], lines=24, cols=80)
    step(s, None, screen(["x" * 80], status(rev("wide"), 24), 24))
    quit_clean(s, lines=24)
    s = session(["wide"], lines=24, cols=80)
    step(s, None, screen(["x" * 80, "x" * 80, "x" * 40], status(rev("wide"), 24), 24))
    quit_clean(s, lines=24)


@pty_case("control bytes, NUL, overstrike, tabs, -R and LESS=R, -~")
def _():
    s = session(["ctl"])
    # A backspace removes a blank but not a tab.
    step(s, None, screen([b"a" + rev("@") + b"b", "y", b"c" + rev("A") + b"d" + rev("?") + b"e",
                          " " * 8 + "z"], status(rev("ctl"))))
    quit_clean(s)
    s = session(["colour"])
    step(s, None, screen([rev("[") + b"[31mred" + rev("[") + b"[0m plain"], status(rev("colour"))))
    quit_clean(s)
    for argv, env in ((["-R", "colour"], None), (["colour"], {"LESS": "xR"})):
        s = session(argv, env=env)
        step(s, None, screen(["red plain"], status(rev("colour"))))
        quit_clean(s)
    s = session(["-~", "tabs"])
    step(s, None, screen(["a       b"], status(rev("tabs")), filler=""))
    quit_clean(s)


@pty_case("-M, -m and = show the long status")
def _():
    for opt in ("-M", "-m"):
        s = session([opt, "l100"])
        # The total is known once the input has been read to its end.
        step(s, None, screen(numbered(1), status(rev("l100 lines 1-5"))))
        step(s, "50g", status(":5") + b"0" + screen(numbered(50), status(rev("l100 lines 50-54"))))
        step(s, "G", screen(numbered(96), status(rev("l100 lines 96-100/100 (END)"))))
        step(s, "50g", status(":5") + b"0" + screen(numbered(50), status(rev("l100 lines 50-54/100 54%"))))
        step(s, "g", screen(numbered(1), status(rev("l100 lines 1-5/100 5%"))))
        quit_clean(s)
    s = session(["-M", "two", "l100"])
    step(s, None, screen(["first", "second"], status(rev("two (file 1 of 2) lines 1-2/2 (END) - next: l100"))))
    step(s, "-M", status("-") + screen(["first", "second"], status(rev("two (file 1 of 2)"))))
    step(s, "=", status(rev("two (file 1 of 2) lines 1-2/2 (END) - next: l100")))
    step(s, ":f", status(":") + status(rev("two (file 1 of 2) lines 1-2/2 (END) - next: l100")))
    quit_clean(s)


@pty_case("several files: :n :p :x :d, the ends of the list, :q")
def _():
    s = session(["two", "other", "l100"])
    step(s, None, screen(["first", "second"], status(rev("two (file 1 of 3)"))))
    step(s, ":n", status(":") + screen(["other 1", "other 2"], status(rev("other (file 2 of 3)"))))
    step(s, ":n", status(":") + screen(numbered(1), status(rev("l100 (file 3 of 3)"))))
    step(s, ":n", status(":") + status(rev("No next file")))
    step(s, ":x", status(":") + screen(["first", "second"], status(rev("two (file 1 of 3)"))))
    step(s, ":p", status(":") + status(rev("No previous file")))
    step(s, ":d", status(":") + screen(["other 1", "other 2"], status(rev("other (file 1 of 2)"))))
    step(s, ":p", status(":") + status(rev("No previous file")))
    step(s, ":n", status(":") + screen(numbered(1), status(rev("l100 (file 2 of 2)"))))
    step(s, ":d", status(":") + screen(["other 1", "other 2"], status(rev("other"))))
    step(s, ":d", status(":") + screen(["other 1", "other 2"], status(rev("other"))))
    quit_clean(s, ":q")


@pty_case("E examines a file, s writes a log file")
def _():
    s = session(["two"], cols=80)
    s.expect(rev("two"))
    step(s, "Enope\r", status("Examine: nope") + status(rev("Cannot read this file")))
    step(s, "Eother\r", status("Examine: other")
         + screen(["other 1", "other 2"], status(rev("other (file 2 of 2)"))))
    step(s, ":p", status(":") + screen(["first", "second"], status(rev("two (file 1 of 2)"))))
    step(s, ":eother\r", status(":") + status("Examine: other")
         + screen(["other 1", "other 2"], status(rev("other (file 2 of 3)"))))
    log = os.path.join(work, "log.out")
    step(s, f"s{log}\r", status(f"Log file: {log}") + status(rev("Done")))
    with open(log) as f:
        same(f.read(), FILES["other"])
    step(s, f"s{work}/no/such\r", status(f"Log file: {work}/no/such") + status(rev("Error opening log file")))
    step(s, "s\r", status("Log file: ") + screen(["other 1", "other 2"], status(rev("other (file 2 of 3)"))))
    quit_clean(s)


@pty_case("marks: m and ', bad letters, unset marks")
def _():
    s = session(["l100"])
    s.expect(rev("l100"))
    step(s, "10g", status(":1") + b"0" + screen(numbered(10), status(":")))
    step(s, "ma", status("Mark: ") + screen(numbered(10), status(":")))
    step(s, "G", screen(numbered(96), status(rev("(END)"))))
    step(s, "'a", status("Go to mark: ") + screen(numbered(10), status(":")))
    step(s, "'b", status("Go to mark: ") + status(rev("Mark not set")))
    step(s, "m1", status("Mark: ") + status(rev("Invalid mark letter")))
    step(s, "'#", status("Go to mark: ") + status(rev("Invalid mark letter")))
    quit_clean(s)


@pty_case("brackets: { to its closing line and } back")
def _():
    lines = FILES["brackets"].splitlines()
    s = session(["brackets"])
    step(s, None, screen(lines[0:5], status(rev("brackets"))))
    step(s, "{", screen(lines[5:10], status(":")))
    step(s, "}", screen(lines[0:5], status(rev("brackets"))))
    # The pair on one line: the view stays.
    step(s, "(", screen(lines[0:5], status(rev("brackets"))))
    step(s, "j", screen(lines[1:6], status(":")))
    step(s, "[", status(rev("No bracket in top line")))
    step(s, "]", status(rev("No bracket in bottom line")))
    quit_clean(s)
    s = session(["-~", "unmatched"], lines=4)
    step(s, None, screen(["a (", "b ]"], status(rev("unmatched"), 4), 4, filler=""))
    step(s, "(", status(rev("No matching bracket found"), 4))
    step(s, "]", status(rev("No matching bracket found"), 4))
    quit_clean(s, lines=4)


@pty_case("-F and -E quit at the end of a short file; without them the pager waits")
def _():
    for opt in ("-F", "-E"):
        s = session([opt, "two"])
        same(s.wait(), 0)
        same(s.buffer, screen(["first", "second"], status(rev("two"))) + status(""))
    s = session(["-F", "l100"])
    step(s, None, screen(numbered(1), status(rev("l100"))))
    step(s, "G", screen(numbered(96), status(rev("(END)"))))
    quit_clean(s)
    s = session(["-E", "l100"])
    step(s, None, screen(numbered(1), status(rev("l100"))))
    s.send("G")
    same(s.wait(), 0)
    same(s.buffer, screen(numbered(96), status(rev("(END)"))) + status(""))
    s = session(["two"])
    step(s, None, screen(["first", "second"], status(rev("two"))))
    step(s, "-E", status("-") + screen(["first", "second"], status(rev("two"))) + status(""))
    same(s.wait(), 0)


@pty_case("standard input from a pipe; data arriving later is shown")
def _():
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    link = os.path.join(work, "less")
    if not os.path.exists(link):
        os.symlink(args.pelmora, link)
    s = PtySession(["/bin/sh", "-c", f"exec ./less < {fifo}"], cwd=work,
                   env={"LINES": "6", "COLUMNS": "30"}, rows=6, cols=30)
    with open(fifo, "w") as feed:
        feed.write("one\n")
        feed.flush()
        settle(s, screen(["one"], status(rev("standard input"))))
        feed.write("two\nthr")
        feed.flush()
        settle(s, screen(["one", "two", "thr"], status(rev("standard input"))))
        feed.write("ee\n")
    settle(s, screen(["one", "two", "three"], status(rev("standard input"))))
    quit_clean(s)


@pty_case("interrupt and window-size change")
def _():
    s = session(["l100"])
    s.expect(rev("l100"))
    during = termios.tcgetattr(s.fd)
    if during[3] & (termios.ICANON | termios.ECHO):
        raise AssertionError("terminal not in raw mode")
    keep = os.dup(s.fd)
    s.send("\x03")
    same(s.wait(), -signal.SIGINT)
    same(s.buffer, status(""))
    try:
        after = termios.tcgetattr(keep)[3]
    except termios.error:
        after = termios.ICANON | termios.ECHO   # the pty went away with the program
    os.close(keep)
    if after & (termios.ICANON | termios.ECHO) != termios.ICANON | termios.ECHO:
        raise AssertionError("terminal not restored")
    # Without LINES and COLUMNS the size comes from the terminal.
    link = os.path.join(work, "less")
    if not os.path.exists(link):
        os.symlink(args.pelmora, link)
    s = PtySession(["/bin/sh", "-c", "stty rows 6 cols 30; exec ./less long"], cwd=work, rows=6, cols=30)
    step(s, None, screen(["a" * 30, "a" * 20, "end"], status(rev("long"))))
    # The kernel signals the change to the pager.
    fcntl.ioctl(s.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 5, 25, 0, 0))
    step(s, None, screen(["a" * 25, "a" * 25, "end"], status(rev("long"), 5), 5))
    quit_clean(s, lines=5)
    # An unknown size is asked of the terminal.
    s = PtySession(["less", "long"], executable=args.pelmora, cwd=work, rows=0, cols=0)
    step(s, None, b"\x1b[999;999H\x1b[6n" + screen(["a" * 50, "end"], status(rev("long"), 24), 24))
    s.send("\x1b[6;30R")
    step(s, None, screen(["a" * 30, "a" * 20, "end"], status(rev("long"))))
    quit_clean(s)


@pty_case("narrow or short terminals copy; messages are cut; LESS=SM")
def _():
    for lines, cols in ((6, 19), (2, 30)):
        s = session(["two"], lines=lines, cols=cols)
        same(s.wait(), 0)
        same(s.buffer, b"first\r\nsecond\r\n")
    s = session(["two"], cols=20)
    s.expect(rev("two"))
    step(s, "Enope\r", status("Examine: nope") + status(rev("Cannot read this fi")))
    quit_clean(s)
    s = session(["long"], env={"LESS": "SM"})
    step(s, None, screen(["a" * 30, "end"], status(rev("long lines 1-2/2 (END)"))))
    quit_clean(s)


@pty_case("missing file, a directory, and no operand on a terminal")
def _():
    s = session(["nope"])
    same(s.wait(), 1)
    same(s.buffer, status("") + f"less: can't open 'nope': {ENOENT}\r\n".encode())
    os.makedirs(os.path.join(work, "dir"), exist_ok=True)
    s = session(["dir"])
    step(s, None, screen([], status(rev("dir")) + status(rev("read error"))))
    quit_clean(s)
    s = session([])
    same(s.wait(), 1)
    same(s.buffer, usage("less").replace("\n", "\r\n").encode())


if failures:
    print(f"{ran - failures}/{ran} pty cases passed")


def setup(w):
    for n, t in FILES.items():
        with open(os.path.join(w, n), "w") as f:
            f.write(t)


def full_stdout(work, result):
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["less", "two"], executable=args.pelmora, stdout=full,
                           stderr=subprocess.PIPE, cwd=work, timeout=30)
    want = f"less: write error: {os.strerror(28)}\n".encode()
    if p.returncode != 1 or p.stderr != want:
        return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
    return None


cases = [
    Case("not a terminal: copies files", ["less", "-N", "l100", "two"], stdout=L100 + FILES["two"], setup=setup),
    Case("not a terminal: standard input", ["less", "-S"], stdin=FILES["ctl"], stdout=FILES["ctl"]),
    Case("not a terminal: dash", ["less", "two", "-"], stdin="in\n", stdout="first\nsecond\nin\n", setup=setup),
    Case("not a terminal: missing file", ["less", "nope", "two"], stdout=FILES["two"],
         stderr=f"less: can't open 'nope': {ENOENT}\n", status=1, setup=setup),
    Case("-h is a usage error", ["less", "-h", "two"],
         stderr=re.compile(r"less: (invalid|unrecognized) option.*\n" + re.escape(usage("less")), re.S), status=1),
    Case("not a terminal: a failing write", ["less", "two"], stdout=FILES["two"], setup=setup,
         check=full_stdout),
    Case("accepted options", ["less", "-EMmN~IFSRsX", "two"], stdout=FILES["two"], setup=setup),
]
try:
    run_table(args, cases)
except SystemExit as end:
    sys.exit(1 if failures else end.code)
