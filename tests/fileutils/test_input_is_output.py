#!/usr/bin/env python3
# Filters that copy their input to standard output refuse an input that is
# the regular file the output appends to (it would grow until the disk is
# full); tools that read everything first, tail (which stops at the size
# the file had), copies to another file and an output that truncated the
# file still work.  A file-size limit stops a
# filter that would loop, so a failing case ends quickly.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()
TEXT = "abc def\nabc defgh\n"


def script(command, redirect=">>"):
    return ["sh", "-c",
            f'ulimit -f 64; printf "{TEXT.encode("unicode_escape").decode()}" > f; '
            f'{command} {redirect} f; echo "status $?"; wc -c < f']


def refused(applet, command, name="f", status=1):
    return Case(f"{applet} refuses its output file as input",
                script(f'"$PEL" {command}'), via_path="/bin/sh",
                env={"PEL": args.pelmora},
                stdout=f"status {status}\n{len(TEXT)}\n",
                stderr=f"{applet}: {name}: input file is output file\n", status=0)


# tail reads a file no further than the size it had when tail opened it:
# with its output appended to the file it ends, having added what it found
# (the file-size limit only stops a tail that would never end).
TWENTY = "".join(f"{i}\n" for i in range(1, 21))
TAIL_APPENDS = [
    ("tail s", "".join(f"{i}\n" for i in range(11, 21))),
    ("tail -n 3 s", "18\n19\n20\n"),
    ("tail -n +15 s", "".join(f"{i}\n" for i in range(15, 21))),
    ("tail -c 6 s", "19\n20\n"),
    ("tail -c +45 s", "\n19\n20\n"),
    ("tail -n 2 - < s", "19\n20\n"),
    ("tail -n 1 a s", "==> a <==\nx\n\n==> s <==\n20\n"),
]


def appending_tail(command, grown):
    def setup(work):
        for name, text in (("s", TWENTY), ("a", "x\n")):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)

    def check(work, result):
        with open(os.path.join(work, "s")) as f:
            got = f.read()
        want = TWENTY + grown
        return None if got == want else f"s holds {len(got)} bytes: ...{got[-60:]!r}"
    return Case(f"{command} >> s ends",
                ["sh", "-c", f'ulimit -f 64; "$PEL" {command} >> s; echo "status $?"'],
                via_path="/bin/sh", env={"PEL": args.pelmora}, setup=setup,
                stdout="status 0\n", check=check, timeout=120)


cases = [refused(a, c) for a, c in (
    ("cat", "cat f"), ("cat", "cat -n f"), ("cat", "cat -A f"), ("nl", "nl f"),
    ("cut", "cut -c1- f"), ("fold", "fold f"), ("expand", "expand f"),
    ("paste", "paste f"), ("rev", "rev f"), ("strings", "strings f"), ("od", "od f"),
    ("hexdump", "hexdump -C f"), ("xxd", "xxd f"), ("base64", "base64 f"),
    ("uuencode", "uuencode f f"), ("sed", "sed p f"))]
cases += [
    refused("grep", "grep abc f", status=2),
    refused("cat", "cat - < f", name="-"),
    refused("tr", "tr a b < f", name="standard input"),
    refused("uniq", "uniq < f", name="standard input"),
    refused("dos2unix", "dos2unix < f", name="standard input"),
    Case("the other inputs are still copied",
         script('echo x > g; "$PEL" cat g f g'), via_path="/bin/sh",
         env={"PEL": args.pelmora}, stdout=f"status 1\n{len(TEXT) + 4}\n",
         stderr="cat: f: input file is output file\n"),
    Case("read-write output at the start is refused too",
         script('"$PEL" cat f', "1<>"), via_path="/bin/sh", env={"PEL": args.pelmora},
         stdout=f"status 1\n{len(TEXT)}\n",
         stderr="cat: f: input file is output file\n"),
    Case("an output that truncated the file leaves nothing to copy",
         script('"$PEL" cat f', ">"), via_path="/bin/sh", env={"PEL": args.pelmora},
         stdout="status 0\n0\n"),
    Case("sort reads everything before it writes",
         script('"$PEL" sort f'), via_path="/bin/sh", env={"PEL": args.pelmora},
         stdout=f"status 0\n{2 * len(TEXT)}\n"),
    Case("head stops by itself", script('"$PEL" head -n 1 f'), via_path="/bin/sh",
         env={"PEL": args.pelmora}, stdout=f"status 0\n{len(TEXT) + 8}\n"),
    Case("grep -c only counts", script('"$PEL" grep -c abc f'), via_path="/bin/sh",
         env={"PEL": args.pelmora}, stdout=f"status 0\n{len(TEXT) + 2}\n"),
    *[appending_tail(c, grown) for c, grown in TAIL_APPENDS],
    Case("another file is copied", ["sh", "-c", 'printf "a\\n" > f; "$PEL" cat f >> g; cat g'],
         via_path="/bin/sh", env={"PEL": args.pelmora}, stdout="a\n"),
]

run_table(args, cases)
