#!/usr/bin/env python3
# hwclock and adjtimex on the host: only what reads or is refused, since
# the host's clocks are never set here.  The real clock is set in the
# target-machine lane (tests/vm/test_system.py).
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, run_named_cases  # noqa: E402

args = main_args()


def run(*argv):
    return subprocess.run(list(argv), executable=args.pelmora, capture_output=True, timeout=60)


def usage_cases():
    problems = []
    for argv in (["hwclock", "-r", "-w"], ["hwclock", "-l", "-u"], ["hwclock", "-s", "--systz"],
                 ["adjtimex", "extra"]):
        p = run(*argv)
        if p.returncode != 1 or b"Usage" not in p.stderr:
            problems.append(f"{argv}: {p.returncode} {p.stderr!r}")
    for argv, err in ((["hwclock", "--param-set", "bsm"], b"hwclock: expected <param>=<value>\n"),
                      (["hwclock", "-f", "/nonexistent/rtc"],
                       b"hwclock: can't open '/nonexistent/rtc': No such file or directory\n"),
                      (["hwclock", "-f", "/dev/null", "--param-get", "nosuch"],
                       b"hwclock: invalid number 'nosuch'\n")):
        p = run(*argv)
        if (p.stdout, p.stderr, p.returncode) != (b"", err, 1):
            problems.append(f"{argv}: {(p.stdout, p.stderr, p.returncode)!r}")
    return problems


def adjtimex_cases():
    problems = []
    p = run("adjtimex")
    layout = re.compile(
        rb"    mode:         0\n-o  offset:       -?\d+ us\n-f  freq.adjust:  -?\d+ \(65536 = 1ppm\)\n"
        rb"    maxerror:     \d+\n    esterror:     \d+\n    status:       (\d+) \(([A-Z| ]*)\)\n"
        rb"-p  timeconstant: \d+\n    precision:    \d+ us\n    tolerance:    \d+\n"
        rb"-t  tick:         \d+ us\n    time.tv_sec:  \d+\n    time.tv_usec: \d+\n"
        rb"    return value: (\d+) \(([a-z ]+)\)\n$")
    m = layout.match(p.stdout)
    if p.returncode or not m:
        problems.append(f"report: {p.stdout!r}")
    else:
        names = ["PLL", "PPSFREQ", "PPSTIME", "FFL", "INS", "DEL", "UNSYNC", "FREQHOLD",
                 "PPSSIGNAL", "PPSJITTER", "PPSWANDER", "PPSERROR", "CLOCKERR"]
        status = int(m.group(1))
        want = " | ".join(n for i, n in enumerate(names) if status & (1 << i))
        if m.group(2).decode() != want:
            problems.append(f"status {status} shown as {m.group(2)!r}")
    # Changing the clock needs a right a user namespace does not give.
    p = subprocess.run(["unshare", "-r", args.pelmora, "adjtimex", "-q", "-o", "1000"],
                       capture_output=True, timeout=60)
    if (p.stdout, p.stderr, p.returncode) != (b"", b"adjtimex: Operation not permitted\n", 1):
        problems.append(f"-o without the right: {(p.stdout, p.stderr, p.returncode)!r}")
    return problems


run_named_cases([("usage and refusals", usage_cases), ("adjtimex", adjtimex_cases)], args.pattern)
