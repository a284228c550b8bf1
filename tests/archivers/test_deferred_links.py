#!/usr/bin/env python3
# The links made after the last member (hard links, symbolic links with
# an absolute or climbing target): one that cannot be made is reported
# with its name, makes the status 1 and costs none of the others its
# turn.  Each row extracts a crafted archive as root in a chroot on a
# tmpfs inside the test's temporary directory, in a mount namespace of
# its own, and compares everything the extraction left in that root.
# ctest-labels: archivers
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, have_namespaces, main_args, program_extras, run_table  # noqa: E402
from archtools import ROOT_LISTING, as_newc, as_tar, run_in_root  # noqa: E402

args = main_args()

EXTRACT = r"""
mkdir "$R/out"
cp "$WORK/$ARCHIVE" "$R/$ARCHIVE"
status=0
chroot "$R" /pelmora sh -c 'cd /out && exec /pelmora "$@" <"/$0"' "$ARCHIVE" $COMMAND || status=$?
echo "status $status"
""" + ROOT_LISTING


# Members as archtools' as_tar and as_newc take them: (kind, name,
# argument).

# (label, archive writer, archive name, command in /out, reporting applet)
EXTRACTORS = {
    "tar -x": (as_tar, "a.tar", "tar -xf /a.tar", "tar"),
    "cpio -i": (as_newc, "a.cpio", "cpio -i --quiet", "cpio"),
    "cpio -id": (as_newc, "a.cpio", "cpio -id --quiet", "cpio"),
}

F = "regular file"
# (case, members, extractors, the failing link's message after "APPLET: ",
# the lines of everything under /out but /out itself)
ROWS = [
    ("a hard link to a missing file in a directory that is there",
     [("file", "p/f", b"f\n"), ("hard", "q/h1", "p/missing"), ("hard", "q/h3", "p/f"),
      ("sym", "q/s", "/abs")],
     ["tar -x"], "can't create hardlink 'q/h1' to 'p/missing'",
     ["./out/p directory 2 ", f"./out/p/f {F} 2 ", "./out/q directory 2 ",
      f"./out/q/h3 {F} 2 ", "./out/q/s symbolic link 1 /abs"]),
    ("a symbolic link whose place a directory member took",
     [("sym", "d", "/abs"), ("dir", "d", None), ("file", "p/f", b"f\n"),
      ("hard", "q/h3", "p/f"), ("sym", "q/s", "/abs2")],
     ["tar -x", "cpio -id"], "can't create symlink 'd' to '/abs'",
     ["./out/d directory 2 ", "./out/p directory 2 ", f"./out/p/f {F} 2 ",
      "./out/q directory 2 ", f"./out/q/h3 {F} 2 ", "./out/q/s symbolic link 1 /abs2"]),
    ("a symbolic link in a directory that is not made",
     [("dir", "p", None), ("dir", "q", None), ("sym", "r/s", "/abs"),
      ("sym", "q/s", "/abs2"), ("hard", "q/h3", "p/f"), ("file", "p/f", b"f\n")],
     ["cpio -i"], "can't create symlink 'r/s' to '/abs'",
     ["./out/p directory 2 ", f"./out/p/f {F} 2 ", "./out/q directory 2 ",
      f"./out/q/h3 {F} 2 ", "./out/q/s symbolic link 1 /abs2"]),
]


def extraction(case, members, label, message, want):
    write, archive, command, applet = EXTRACTORS[label]

    def check(work, _result):
        with open(os.path.join(work, archive), "wb") as f:
            f.write(write(members))
        r = run_in_root(args.pelmora, work, EXTRACT, ARCHIVE=archive, COMMAND=command)
        extras = {"./" + p for p in program_extras(args.pelmora)}
        lines = [line for line in r.stdout.decode().splitlines()
                 if line.split(" ")[0] not in extras | {"."}]
        subdirs = sum(1 for w in want if w.count("/") == 2 and " directory " in w)
        expected = ["status 1", f"./out directory {2 + subdirs} "] + want
        problems = []
        if sorted(lines) != sorted(expected):
            problems.append(f"root holds {lines}, expected {expected}")
        if r.stderr.decode() != f"{applet}: {message}\n":
            problems.append(f"stderr {r.stderr!r}")
        return "; ".join(problems) or None
    return Case(f"{label}: {case}", ["true"], check=check)


cases = [extraction(case, members, label, message, want)
         for case, members, labels, message, want in ROWS for label in labels]

if os.geteuid() != 0 or not have_namespaces():
    print("SKIP: needs root and mount namespaces (the rows extract in a chroot)")
    sys.exit(0)
run_table(args, cases)
