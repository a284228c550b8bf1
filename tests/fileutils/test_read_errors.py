#!/usr/bin/env python3
# A read error is an error: filters whose input cannot be read (a
# directory) report the system's own reason and exit 1, not 0 with no
# output, and not a made-up EIO.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()
EISDIR = os.strerror(21)


def mkdir(work):
    os.mkdir(os.path.join(work, "d"))


def from_stdin(command):
    """The command with the directory d on standard input."""
    return dict(argv=["sh", "-c", f'"$PEL" {command} < d'], via_path="/bin/sh",
                env={"PEL": args.pelmora})


cases = [
    Case("strings of a directory", ["strings", "d"], setup=mkdir,
         stderr=f"strings: d: {EISDIR}\n", status=1),
    Case("strings goes on with the next file", ["strings", "d", "t"],
         setup=lambda w: (mkdir(w), open(os.path.join(w, "t"), "w").write("hello\n")),
         stdout="hello\n", stderr=f"strings: d: {EISDIR}\n", status=1),
    Case("strings of standard input", **from_stdin("strings"), setup=mkdir,
         stderr=f"strings: standard input: {EISDIR}\n", status=1),
    Case("factor of standard input", **from_stdin("factor"), setup=mkdir,
         stderr=f"factor: read error: {EISDIR}\n", status=1),
    Case("ts of standard input", **from_stdin("ts"), setup=mkdir,
         stderr=f"ts: read error: {EISDIR}\n", status=1),
    Case("base64 -d of a directory", ["base64", "-d", "d"], setup=mkdir,
         stderr=f"base64: read error: {EISDIR}\n", status=1),
    Case("base64 -d of standard input", **from_stdin("base64 -d"), setup=mkdir,
         stderr=f"base64: read error: {EISDIR}\n", status=1),
    Case("shuf of a directory", ["shuf", "d"], setup=mkdir,
         stderr=f"shuf: read error: {EISDIR}\n", status=1),
    Case("uudecode of a directory", ["uudecode", "d"], setup=mkdir,
         stderr=f"uudecode: read error: {EISDIR}\n", status=1),
]

run_table(args, cases)
