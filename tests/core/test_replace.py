#!/usr/bin/env python3
# The applets that rewrite a file through a new file renamed over it (sed
# -i, patch, ed, sort -o, uniq, dos2unix, unix2dos) follow one rule set:
# the new file keeps the old one's owner, group and mode, set-id bits
# included; when it cannot keep the owner (an ordinary user rewriting
# another user's file in a directory open to all) it loses its set-id bits;
# writing does not cost the caller's own set-uid file its bit; an output
# file named on the command line must be writable by the caller;
# nothing is left beside the file.
import os
import shlex
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, reachable_program, run_table  # noqa: E402

args = main_args()
EACCES = os.strerror(13)
# As root the cases also run as nobody: a copy that user can reach.
P = shlex.quote(reachable_program(args.pelmora) if os.geteuid() == 0 else args.pelmora)
OLD = "b\na\na\n"
PATCH = "--- f\n+++ f\n@@ -1,3 +1,3 @@\n-b\n+B\n a\n a\n"

# name, command run in the directory holding f, f's new content, whether
# it writes an output named on the command line (which must be writable).
REWRITERS = [
    ("sed -i", f"{P} sed -i s/b/B/ f", "B\na\na\n", False),
    ("patch", f"{P} patch f p.diff", "B\na\na\n", False),
    ("dos2unix", f"{P} unix2dos f && {P} dos2unix f", OLD, False),
    ("unix2dos", f"{P} unix2dos f", "b\r\na\r\na\r\n", False),
    ("ed w", f"printf '1s/b/B/\\nw\\nq\\n' | {P} ed -s f", "B\na\na\n", True),
    ("sort -o", f"{P} sort -o f f", "a\na\nb\n", True),
    ("uniq OUTPUT", f"{P} uniq f f", "b\na\n", True),
]


def setup(owner, mode, dir_mode=0o755):
    def make(work):
        d = os.path.join(work, "d")
        os.mkdir(d)
        os.chmod(d, dir_mode)
        with open(os.path.join(d, "p.diff"), "w") as f:
            f.write(PATCH)
        path = os.path.join(d, "f")
        with open(path, "w") as f:
            f.write(OLD)
        os.chown(path, *owner)
        os.chmod(path, mode)
    return make


def holds(text, owner, mode):
    def check(work, _result):
        d = os.path.join(work, "d")
        left = sorted(os.listdir(d))
        if left != ["f", "p.diff"]:
            return f"the directory holds {left}"
        path = os.path.join(d, "f")
        with open(path, newline="") as f:
            data = f.read()
        st = os.stat(path)
        got = (data, (st.st_uid, st.st_gid), stat.S_IMODE(st.st_mode))
        want = (text, owner, mode)
        return None if got == want else f"f is {got}, expected {want}"
    return check


def in_d(command, as_nobody=False):
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups " if as_nobody else ""
    return ["sh", "-c", f"cd d && {prefix}sh -c {shlex.quote(command)}"]


cases = []
if os.geteuid() == 0:
    for name, command, new, output in REWRITERS:
        cases.append(Case(
            f"{name} keeps owner, group and set-id bits", in_d(command), via_path="/bin/sh",
            setup=setup((1234, 5678), 0o6755), stdout=None,
            check=holds(new, (1234, 5678), 0o6755)))
        cases.append(Case(
            f"{name} of the caller's own set-uid file keeps the bit",
            in_d(command, as_nobody=True), via_path="/bin/sh", stdout=None,
            setup=setup((65534, 65534), 0o4755, dir_mode=0o777),
            check=holds(new, (65534, 65534), 0o4755)))
        nobody_case = dict(setup=setup((0, 0), 0o4755, dir_mode=0o777), stdout=None,
                           via_path="/bin/sh")
        if output:
            # Not the caller's to write: refused, the file stays root's.
            cases.append(Case(
                f"{name} refuses an output file the caller may not write",
                in_d(command, as_nobody=True), stderr=None, status=None,
                check=lambda work, r, chk=holds(OLD, (0, 0), 0o4755): chk(work, r) or (
                    None if EACCES.encode() in r.stderr else f"stderr {r.stderr!r}"),
                **nobody_case))
        else:
            # Rewritten (the directory allows it), but as the caller's file
            # without the set-uid bit.
            cases.append(Case(
                f"{name} by another user drops the set-id bits",
                in_d(command, as_nobody=True), check=holds(new, (65534, 65534), 0o755),
                **nobody_case))
else:
    print("not root: owner cases skipped")
    cases.append(Case("sed -i keeps the mode", ["sh", "-c", "cd d && " + REWRITERS[0][1]],
                      via_path="/bin/sh", setup=lambda w: (
                          os.mkdir(os.path.join(w, "d")),
                          open(os.path.join(w, "d", "f"), "w").write(OLD),
                          os.chmod(os.path.join(w, "d", "f"), 0o640)),
                      check=holds("B\na\na\n", (os.getuid(), os.getgid()), 0o640)))

run_table(args, cases)
