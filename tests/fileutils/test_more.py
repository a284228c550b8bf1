#!/usr/bin/env python3
# more: paging on a pseudo-terminal (screens, the prompt with its
# percentage, the keys, long lines and tabs, signals) and the plain copy
# when output is not a terminal.
# ctest-labels: smoke
import atexit
import os
import re
import shutil
import sys
import tempfile
import termios

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, PtySession, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)

work = tempfile.mkdtemp(prefix="pelt.")
atexit.register(shutil.rmtree, work, True)
LINES30 = "".join(f"line {i}\n" for i in range(1, 31))
FILES = {
    "f30": LINES30,                                         # 231 bytes
    "f3": "a\nb\tc\nd\n",
    "f50": "x" * 9 + "\n" + "y" * 19 + "\n" + "z" * 19 + "\n",  # 50 bytes
}
for name, text in FILES.items():
    with open(os.path.join(work, name), "w") as f:
        f.write(text)

failures = 0
ran = 0


HELP = b"(Enter:next line Space:next page Q:quit R:show the rest)"


def erase(n):
    return b"\r" + b" " * n + b"\r"


def session(argv, lines, cols):
    return PtySession(["more"] + argv, executable=args.pelmora, cwd=work,
                      env={"LINES": str(lines), "COLUMNS": str(cols)})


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
        return fn
    return wrap


def same(got, want):
    if got != want:
        raise AssertionError(f"\n  expected {want!r}\n       got {got!r}")


def body(text):
    return text.replace("\n", "\r\n").encode()


@pty_case("screens, space, enter, help, q")
def _():
    s = session(["f30"], 10, 20)
    same(s.expect(b"--More-- (27% of 231 bytes)"),
         body("".join(f"line {i}\n" for i in range(1, 10))) + b"--More-- (27% of 231 bytes)")
    s.send(" ")
    same(s.expect(b"bytes)"),
         erase(27) + body("".join(f"line {i}\n" for i in range(10, 19))) + b"--More-- (58% of 231 bytes)")
    s.send("\r")
    same(s.expect(b"bytes)"), erase(27) + body("line 19\n") + b"--More-- (61% of 231 bytes)")
    s.send("x")
    same(s.expect(b"rest)"), erase(27) + HELP)
    s.send("Q")
    same(s.wait(), 0)
    same(s.buffer, erase(len(HELP)))


@pty_case("R shows the rest after the key help; long lines wrap")
def _():
    s = session(["f50"], 3, 10)
    same(s.expect(b"bytes)"), b"xxxxxxxxx\r\nyyyyyyyyyy\r\n--More-- (40% of 50 bytes)")
    s.send("?")
    same(s.expect(b"rest)"), erase(26) + HELP)
    # Every key without a meaning shows the help again.
    s.send("x")
    same(s.expect(b"rest)"), erase(len(HELP)) + HELP)
    s.send("r")
    same(s.wait(), 0)
    same(s.buffer, erase(len(HELP)) + b"yyyyyyyyy\r\nzzzzzzzzzz\r\nzzzzzzzzz\r\n")


@pty_case("short file without prompt; tab expands")
def _():
    s = session(["f3"], 24, 80)
    same(s.wait(), 0)
    same(s.buffer, b"a\r\nb       c\r\nd\r\n")


@pty_case("standard input without size; several files; missing one reported")
def _():
    s = PtySession(["/bin/sh", "-c", f"cat f30 | '{args.pelmora}' more"], cwd=work,
                   env={"LINES": "10", "COLUMNS": "20"})
    s.expect(b"line 9\r\n--More-- ")
    s.send(" ")
    # A pipe has no size: no percentage.
    same(s.expect(b"--More-- "), erase(9) + body("".join(f"line {i}\n" for i in range(10, 19))) + b"--More-- ")
    s.send("q")
    same(s.wait(), 0)
    s = session(["nope", "f3", "f3"], 24, 80)
    same(s.wait(), 1)
    same(s.buffer, f"more: can't open 'nope': {ENOENT}\r\n".encode() + body(FILES["f3"] * 2).replace(b"\t", b"       "))


@pty_case("interrupt restores the terminal and ends with 1")
def _():
    # The settings a new terminal starts with: the pager may have changed
    # its own terminal's by the time the test could read them.
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    s = session(["f30"], 10, 20)
    s.expect(b"bytes)")
    during = termios.tcgetattr(s.fd)
    if during[3] & (termios.ICANON | termios.ECHO):
        raise AssertionError("terminal not in raw mode at the prompt")
    after_fd = os.dup(s.fd)
    s.send("\x03")
    same(s.wait(), 1)
    same(s.buffer, b"\r\n")
    try:
        after = termios.tcgetattr(after_fd)
    except termios.error:
        after = before   # the pty went away with the program
    os.close(after_fd)
    if after[3] != before[3]:
        raise AssertionError("terminal not restored")


if failures:
    print(f"{ran - failures}/{ran} pty cases passed")

cases = [
    Case("not a terminal: copies files", ["more", "{WORK}/f30", "{WORK}/f3"],
         stdout=LINES30 + FILES["f3"], setup=lambda w: [open(os.path.join(w, n), "w").write(t)
                                                        for n, t in FILES.items()]),
    Case("not a terminal: standard input", ["more", "-d", "-s"], stdin=LINES30, stdout=LINES30),
    Case("not a terminal: missing file", ["more", "{WORK}/nope", "-"], stdin="x\n", stdout="x\n",
         stderr=f"more: can't open '{{WORK}}/nope': {ENOENT}\n", status=1),
    Case("bad option", ["more", "-z"], stderr=re.compile(r"more: (unrecognized|invalid) option.*\n"
                                                       + re.escape(usage("more")), re.S), status=1),
]
try:
    run_table(args, cases)
except SystemExit as end:
    sys.exit(1 if failures else end.code)
