#!/usr/bin/env python3
# ctest-labels: smoke
# top on the host as it is (no namespace, so it also runs on the armhf
# build under qemu-arm): one batch screen has its three summary lines, the
# header and a process row for top itself.  The full cases are in
# test_top.py.
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, run_named_cases  # noqa: E402

args = main_args()


def batch_screen():
    p = subprocess.run(["top", "-b", "-n", "1", "-d", "0"], executable=args.pelmora,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    out = p.stdout.decode(errors="replace")
    lines = out.split("\n")
    problems = []
    if p.returncode != 0 or p.stderr:
        problems.append(f"status {p.returncode}, stderr {p.stderr!r}")
    checks = [(0, r"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached"),
              (1, r"CPU:(?:[ \d]{3}\d% \w+){7}"),
              (2, r"Load average: .+"),
              (3, r"  PID  PPID USER     STAT   VSZ %VSZ %CPU COMMAND")]
    for n, rx in checks:
        if len(lines) <= n or not re.fullmatch(rx, lines[n]):
            problems.append(f"line {n + 1}: {lines[n] if len(lines) > n else None!r}")
    rows = [line for line in lines[4:] if line]
    # (Under qemu-arm the emulator makes up top's own stat line: the state
    # is not checked.)
    row = re.compile(r"[ \d]{4}\d [ \d]{4}\d \S.{7} .{3}  .{5}[ \d]{3}\d%[ \d]{3}\d% .*")
    bad = [r for r in rows if not row.fullmatch(r)]
    if not rows or bad:
        problems.append(f"process rows: {bad or rows!r}")
    if not out.endswith("\n\n") or "\x1b" in out:
        problems.append(f"batch ending: {out[-20:]!r}")
    if not any(" top -b -n 1 -d 0" in r for r in rows):
        problems.append("top's own row is missing")
    return problems


run_named_cases([("one batch screen", batch_screen)], args.pattern)
