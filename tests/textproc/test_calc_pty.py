#!/usr/bin/env python3
# bc and dc at a terminal: the banner, errors that leave the session
# going, statements over several lines, read(), Ctrl-C during a long
# computation (a power, a division, a square root, the math library), in
# an endless loop and in a file (the rest of the file is
# dropped); and off a terminal, an interrupt that ends the applet.
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, VERSION, main_args  # noqa: E402

args = main_args()
ENV = {"BC_ENV_ARGS": "", "BC_LINE_LENGTH": "0", "POSIXLY_CORRECT": "", "TERM": "dumb"}
ENV.pop("POSIXLY_CORRECT")
failures = []


def check(name, steps_fn, argv, status=0):
    if args.pattern and args.pattern not in name:
        return
    env = dict(ENV)
    s = PtySession(argv, executable=args.pelmora, env=env)
    try:
        steps_fn(s)
        got = s.wait(120)
        if got != status:
            failures.append(f"{name}: status {got}, expected {status}")
    except AssertionError as e:
        failures.append(f"{name}: {e}")
        s.kill()


def wait_raw(s, timeout=60):
    """Waits until the program has put the terminal in raw mode."""
    deadline = time.monotonic() + timeout
    while termios.tcgetattr(s.fd)[3] & termios.ICANON:
        if time.monotonic() > deadline:
            raise AssertionError("the terminal never left canonical mode")
        time.sleep(0.01)


def banner(s):
    s.expect(f"bc {VERSION}")
    s.send("2+3\n")
    s.expect("5")
    s.send("quit\n")


def errors_go_on(s):
    s.send("6 * 7\n")
    s.expect("42")
    s.send("1/0\n")
    s.expect("bc: divide by zero")
    s.send("x = 4; y = 2 +\n")
    s.expect("bc: bad expression")
    s.send("x * 5\n")
    s.expect("20")
    s.send("sqrt(-1)\n")
    s.expect("bc: negative number")
    s.send("define f(n) {\n")
    s.send("  return n * 2\n")
    s.send("}\n")
    s.send("f(21)\n")
    s.expect("42")
    s.send("define g(n) { return g(n + 1) }\ng(1)\n")
    s.expect("bc: recursion too deep")
    s.send("f(1)\n")
    s.expect("2")
    # Ctrl-D typed before the line editor took the terminal would reach it
    # as a NUL byte (the cooked terminal turns it into an end of line).
    wait_raw(s)
    s.send("\x04")


def read_at_terminal(s):
    s.send("x = read()\n")
    s.send("6 * 7\n")
    s.send("x + 1\n")
    s.expect("43")
    s.send("quit\n")


# Each expected text is one the terminal's echo of the input cannot show.
def interrupt_computation(s):
    s.send('print 6 * 7, "\\n"; x = 7^50000000\n')
    s.expect("42\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send("6 * 7\n")
    s.expect("42")
    s.send('print 6 * 8, "\\n"; while (1) { }\n')
    s.expect("48\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send("scale\n")
    s.expect("0")
    s.send("halt\n")


def interrupt_division_and_root(s):
    # The divisor is ready before the marker, so the interrupt falls in
    # the quotient of twenty million digits; then in a root as long.
    s.send('b = 2^1000000; print 6 * 7, "\\n"; scale = 20000000; x = 1 / b\n')
    s.expect("42\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send('print 6 * 8, "\\n"; x = sqrt(2)\n')
    s.expect("48\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send("scale = 0; 6 * 9\n")
    s.expect("54")
    s.send("quit\n")


def interrupt_library(s):
    s.send('print 6 * 7, "\\n"; x = e(100000)\n')
    s.expect("42\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send("e(1)\n")
    s.expect("2.718")
    s.send("quit\n")


def dc_session(s):
    s.send("1 2 3 f\n")
    s.expect("3\r\n2\r\n1")
    s.send("0 /\n")
    s.expect("dc: divide by zero")
    s.send("+ p\n")
    s.expect("3")
    s.send("[2\n")
    s.send("p]x\n")
    s.expect("2")
    s.send("g\n")
    s.expect("dc: bad character 'g'")
    s.send("[lxx 1]sx lxx\n")
    s.expect("dc: recursion too deep")
    s.send("c 5 p q\n")
    s.expect("5")


def dc_interrupt(s):
    s.send("6 7 * p 7 50000000 ^\n")
    s.expect("42\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send("6 8 * p\n")
    s.expect("48")
    s.send("q\n")


def interrupt_file(s):
    s.expect("42\r\n")
    s.send("\x03")
    s.expect("interrupted execution")
    s.send("6 * 8\n")
    s.expect("48")
    s.send("quit\n")


LONG_FILE = os.path.join(tempfile.mkdtemp(prefix="pelt."), "long.bc")
with open(LONG_FILE, "w") as f:
    f.write('print 6 * 7, "\\n"; x = 7^50000000\n7\n')

check("banner at a terminal", banner, ["bc"])
check("errors leave the session going", errors_go_on, ["bc", "-q"])
check("read() at a terminal", read_at_terminal, ["bc", "-q"])
check("Ctrl-C interrupts", interrupt_computation, ["bc", "-q"])
check("Ctrl-C in a division and a square root", interrupt_division_and_root, ["bc", "-q"])
check("Ctrl-C in the math library", interrupt_library, ["bc", "-ql"])
check("dc at a terminal", dc_session, ["dc"])
check("dc Ctrl-C", dc_interrupt, ["dc"])
check("Ctrl-C abandons a file", interrupt_file, ["bc", "-q", LONG_FILE])
shutil.rmtree(os.path.dirname(LONG_FILE))


# Off a terminal the interrupt ends the applet.  A first result longer
# than the output buffer shows that the program has started.
def interrupt_ends(argv, program):
    env = dict(os.environ, BC_LINE_LENGTH="0", DC_LINE_LENGTH="0")
    p = subprocess.Popen(argv, executable=args.pelmora, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    p.stdin.write(program)
    p.stdin.flush()
    head = p.stdout.read(4096)
    if not head.startswith(b"39802768403"):
        failures.append(f"{argv[0]} off a terminal: read {head[:20]!r}")
    p.send_signal(signal.SIGINT)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        failures.append(f"{argv[0]} off a terminal: SIGINT did not end it")
        return
    if p.returncode != -signal.SIGINT:
        failures.append(f"{argv[0]} off a terminal: status {p.returncode}")


if not args.pattern or "off a terminal" in args.pattern:
    interrupt_ends(["bc"], b"2^20000; x = 7^50000000\n")
    interrupt_ends(["dc"], b"2 20000 ^ p 7 50000000 ^\n")

for f in failures:
    print("FAIL " + f)
print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
