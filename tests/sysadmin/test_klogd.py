#!/usr/bin/env python3
# klogd's kernel calls are machine-wide (reading empties the kernel's log,
# -c sets the console level): here only the option errors, which end it
# before it touches the kernel; the real cases run in tests/vm.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
cases = [
    Case("level 0", ["klogd", "-n", "-c", "0"], status=1,
         stderr="klogd: number 0 is not in 1..8 range\n"),
    Case("level 9", ["klogd", "-n", "-c", "9"], status=1,
         stderr="klogd: number 9 is not in 1..8 range\n"),
    Case("level not a number", ["klogd", "-c", "x", "-n"], status=1,
         stderr="klogd: invalid number 'x'\n"),
    Case("unknown option", ["klogd", "-n", "-z"], status=1,
         stderr=lambda e: e.endswith(usage("klogd").encode())),
]
run_table(args, cases)
