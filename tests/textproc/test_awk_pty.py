#!/usr/bin/env python3
# awk reading its main input from a terminal while its standard output is
# a file: what was printed so far (a prompt, the answer to the last line)
# is written out before each read, so a reader of the file sees it while
# awk waits for the next line.  Off a terminal the same output is kept in
# the buffer until the end.  Printing to a terminal, or to a command, is
# written out at once, even when awk then computes for a long time.
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, main_args, run, wait_for  # noqa: E402

args = main_args()
PROGRAM = 'BEGIN { printf "name? " } { print "got", $0; printf "name? " } END { print "end", NR }'
failures = []


def file_holds(path, text):
    def holds():
        with open(path, "rb") as f:
            return f.read() == text
    return holds


def at_terminal(work):
    out = os.path.join(work, "out")
    open(out, "wb").close()
    # The shell only sends awk's standard output to the file; awk's
    # standard input stays the terminal.
    s = PtySession(["sh", "-c", 'exec "$0" awk "$1" > "$2"', args.pelmora, PROGRAM, out],
                   executable="/bin/sh", env={"LC_ALL": "C"})
    try:
        wait_for(file_holds(out, b"name? "), "the prompt before the first read", 60)
        s.send("ann\n")
        wait_for(file_holds(out, b"name? got ann\nname? "), "the answer before the second read", 60)
        s.send("bo\n")
        wait_for(file_holds(out, b"name? got ann\nname? got bo\nname? "),
                 "the answer before the third read", 60)
        s.send("\x04")
        status = s.wait(60)
        if status != 0:
            failures.append(f"at a terminal: status {status}")
        got = open(out, "rb").read()
        if got != b"name? got ann\nname? got bo\nname? end 2\n":
            failures.append(f"at a terminal: the file holds {got!r}")
    except AssertionError as e:
        failures.append(f"at a terminal: {e}; the file holds {open(out, 'rb').read()!r}")
        s.kill()


def off_terminal(work):
    r = run(args.pelmora, ["awk", PROGRAM], b"ann\nbo\n", {"LC_ALL": "C"}, work)
    if (r.stdout, r.stderr, r.status) != (b"name? got ann\nname? got bo\nname? end 2\n", b"", 0):
        failures.append(f"off a terminal: {r.status} {r.stdout!r} {r.stderr!r}")


def each_print_at_once():
    prog = 'BEGIN { print "to the terminal"; print "through a command" | "cat"; while (1) { } }'
    s = PtySession(["awk", prog], executable=args.pelmora, env={"LC_ALL": "C"})
    try:
        s.expect(re.compile(b"to the terminal\r\n(.|\n)*through a command\r\n"))
    except AssertionError as e:
        failures.append(f"print to a terminal: {e}")
    s.kill()


with tempfile.TemporaryDirectory(prefix="pelt.") as work:
    if not args.pattern or "terminal" in args.pattern:
        at_terminal(work)
        off_terminal(work)
        each_print_at_once()

for f in failures:
    print("FAIL " + f)
print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
