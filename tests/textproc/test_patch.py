#!/usr/bin/env python3
# patch: unified diffs made by the host's diff -u (and a few written out),
# applied from standard input, -i or an operand; -p, -R, -N, -E, --dry-run;
# created and removed files; hunks found at an offset, near the header's
# line among repeated blocks; "\ No newline at end of file" both ways; NUL
# bytes in lines; a patch without hunks; failing hunks with
# their report and status; already-applied hunks; refused file names; the
# file left untouched whenever a hunk fails.
# ctest-labels: smoke
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, can_run_in_nobodys_directory, have_namespaces,  # noqa: E402
                        in_nobodys_directory_case, main_args, ns_prefix, run_table)

args = main_args()
ENOENT = os.strerror(2)
ENOSPC = os.strerror(28)
EEXIST = os.strerror(17)


def nums(*items):
    return "".join(f"{i}\n" for i in items)


ONE_TO_20 = nums(*range(1, 21))
CHANGED = nums(*range(1, 5), "five", *range(6, 15), "fifteen", *range(16, 22))


def udiff(old, new, old_label, new_label, context="-u"):
    """What the host's diff -u (or another context option) writes for two
    texts."""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        for path, text in ((a, old), (b, new)):
            with open(path, "w") as f:
                f.write(text)
        p = subprocess.run(["diff", context, "--label", old_label, "--label", new_label, a, b],
                           stdout=subprocess.PIPE, check=False)
        assert p.returncode == 1, "diff found no difference"
        return p.stdout.decode()


def udiff_u0(old, new):
    """What the host's diff -U0 writes for two versions of f."""
    return udiff(old, new, "f", "f", "-U0")


TWO_HUNKS = udiff(ONE_TO_20, CHANGED, "a/dir/f", "b/dir/f")


def files(**contents):
    """Writes the named files (a tuple gives text and mode); names use
    '__' for '/'."""
    def setup(work):
        for name, wanted in contents.items():
            data, mode = wanted if isinstance(wanted, tuple) else (wanted, 0o644)
            path = os.path.join(work, name.replace("__", "/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(data)
            os.chmod(path, mode)
    return setup


def tree(**expected):
    """Checks the work directory holds exactly these regular files (None:
    absent); a tuple gives text and mode.  No temporary file may remain."""
    def check(work, result):
        for name, wanted in expected.items():
            path = os.path.join(work, name.replace("__", "/"))
            if wanted is None:
                if os.path.lexists(path):
                    return f"{name} exists"
                continue
            data, mode = wanted if isinstance(wanted, tuple) else (wanted, None)
            if not os.path.isfile(path):
                return f"{name} is missing"
            with open(path) as f:
                got = f.read()
            if got != data:
                return f"{name} holds {got!r}"
            if mode is not None and stat.S_IMODE(os.stat(path).st_mode) != mode:
                return f"{name} has mode {oct(os.stat(path).st_mode)}"
        for top, _, names in os.walk(work):
            for n in names:
                full = os.path.join(top, n)
                rel = os.path.relpath(full, work).replace("/", "__")
                if rel not in expected and rel != "p.diff":
                    return f"unexpected file {rel}"
        return None
    return check


def refused_target(work, test):
    """x is still what test() wants, real/x and the directory are as they
    were and f got the five."""
    if not test(os.lstat(os.path.join(work, "x")).st_mode):
        return "x was replaced"
    left = sorted(os.listdir(work))
    if left != ["f", "real", "x"] or os.listdir(os.path.join(work, "real")) != ["x"]:
        return f"the directory holds {left}"
    for name, want in (("f", WITH_FIVE), ("real/x", nums(*range(1, 11)))):
        with open(os.path.join(work, name)) as f:
            if f.read() != want:
                return f"{name} changed"
    return None


def hunk_report(number, old, new, body):
    return f"Hunk {number} FAILED {old}/{new}.\n" + body


# A hunk that adds x between 5 and 6 of 1..10.
ADD_X = udiff(nums(*range(1, 11)), nums(1, 2, 3, 4, 5, "x", *range(6, 11)), "f", "f")
ADD_X_BODY = " 3\n 4\n 5\n+x\n 6\n 7\n 8\n"
WITH_X = nums(1, 2, 3, 4, 5, "x", *range(6, 11))
# A hunk that replaces 5 by five in 1..10.
FIVE = udiff(nums(*range(1, 11)), nums(1, 2, 3, 4, "five", *range(6, 11)), "f", "f")
WITH_FIVE = nums(1, 2, 3, 4, "five", *range(6, 11))

CREATE = ("--- /dev/null\n+++ b/sub/deep/new\n@@ -0,0 +1,2 @@\n+hello\n+world\n")
CREATE_EPOCH = ("--- new\t1970-01-01 00:00:00.000000000 +0000\n"
                "+++ new\t2024-05-01 10:00:00.000000000 +0000\n"
                "@@ -0,0 +1 @@\n+made\n")
DELETE = "--- a/gone\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-one\n-two\n"
NO_CONTEXT_ADD = "--- f\n+++ f\n@@ -2,0 +3,2 @@\n+new1\n+new2\n"

# Repeated blocks: the change is meant for the second copy of a..f.
BLOCK = "a\nb\nc\nd\ne\nf\n"
REPEATED = BLOCK + "X\n" + BLOCK
REPEATED_NEW = BLOCK + "X\n" + BLOCK.replace("c\n", "c\nNEW\n")
# Three copies; the file patched lost the line between the first two, so
# the middle copy now starts a line before the header's line and is still
# the nearest.
THREE = BLOCK + "X\n" + BLOCK + "Y\n" + BLOCK
THREE_NEW = BLOCK + "X\n" + BLOCK.replace("c\n", "c\nNEW\n") + "Y\n" + BLOCK

# Lines that hold a NUL byte (written out: diff calls such files binary).
NUL_PATCH = "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\0tail\n+B\0tail\n c\n"

MULTI = (udiff("a\nb\nc\n", "a\nB\nc\n", "x/one", "y/one") +
         udiff("1\n2\n", "1\n2\n3\n", "x/two", "y/two"))

cases = [
    # ---- applying ----
    Case("two hunks from diff -u, last components as names",
         ["patch"], stdin=TWO_HUNKS, setup=files(f=ONE_TO_20),
         stdout="patching file f\n", check=tree(f=CHANGED)),
    Case("-p1 keeps the directories after the first component",
         ["patch", "-p1"], stdin=TWO_HUNKS, setup=files(dir__f=ONE_TO_20),
         stdout="patching file dir/f\n", check=tree(dir__f=CHANGED)),
    Case("--strip 0 keeps the whole name", ["patch", "--strip", "0"],
         stdin=TWO_HUNKS, setup=files(b__dir__f=ONE_TO_20),
         stdout="patching file b/dir/f\n", check=tree(b__dir__f=CHANGED)),
    Case("-i reads the patch from a file", ["patch", "-p1", "-i", "p.diff"],
         setup=files(dir__f=ONE_TO_20, **{"p.diff": TWO_HUNKS}),
         stdout="patching file dir/f\n", check=tree(dir__f=CHANGED)),
    Case("--input reads the patch from a file", ["patch", "-p1", "--input=p.diff"],
         setup=files(dir__f=ONE_TO_20, **{"p.diff": TWO_HUNKS}),
         stdout="patching file dir/f\n", check=tree(dir__f=CHANGED)),
    Case("ORIGFILE and PATCHFILE operands", ["patch", "other", "p.diff"],
         setup=files(other=ONE_TO_20, f="untouched\n", **{"p.diff": TWO_HUNKS}),
         stdout="patching file other\n", check=tree(other=CHANGED, f="untouched\n")),
    Case("ORIGFILE gets the patch read from standard input", ["patch", "other"],
         stdin=TWO_HUNKS, setup=files(other=ONE_TO_20),
         stdout="patching file other\n", check=tree(other=CHANGED)),
    Case("hunks found at an offset", ["patch"], stdin=TWO_HUNKS,
         setup=files(f="top\n" * 7 + ONE_TO_20),
         stdout="patching file f\n", check=tree(f="top\n" * 7 + CHANGED)),
    Case("the file's mode is kept", ["patch"], stdin=TWO_HUNKS,
         setup=files(f=(ONE_TO_20, 0o750)), stdout="patching file f\n",
         check=tree(f=(CHANGED, 0o750))),
    Case("a last line without newline after the hunks is kept", ["patch"], stdin=FIVE,
         setup=files(f=nums(*range(1, 10)) + "10\nend"),
         stdout="patching file f\n", check=tree(f=WITH_FIVE + "end")),
    Case("several files in one patch", ["patch"], stdin=MULTI,
         setup=files(one="a\nb\nc\n", two="1\n2\n"),
         stdout="patching file one\npatching file two\n",
         check=tree(one="a\nB\nc\n", two="1\n2\n3\n")),
    Case("text before and between the headers is ignored", ["patch"],
         stdin="From: someone\nSubject: x\n\ndiff -u a b\n" + FIVE,
         setup=files(f=nums(*range(1, 11))), stdout="patching file f\n",
         check=tree(f=WITH_FIVE)),
    Case("-u, -f, -g and the backup options are accepted",
         ["patch", "-u", "-f", "-g", "--get", "1", "--backup-if-mismatch",
          "--no-backup-if-mismatch"], stdin=FIVE, setup=files(f=nums(*range(1, 11))),
         stdout="patching file f\n", check=tree(f=WITH_FIVE)),

    # ---- where a hunk goes ----
    Case("repeated blocks: the hunk goes where its header says", ["patch"],
         stdin=udiff(REPEATED, REPEATED_NEW, "f", "f"), setup=files(f=REPEATED),
         stdout="patching file f\n", check=tree(f=REPEATED_NEW)),
    Case("repeated blocks, reversed", ["patch", "-R"],
         stdin=udiff(REPEATED, REPEATED_NEW, "f", "f"), setup=files(f=REPEATED_NEW),
         stdout="patching file f\n", check=tree(f=REPEATED)),
    Case("the nearest match to the header's line wins, also before it", ["patch"],
         stdin=udiff(THREE, THREE_NEW, "f", "f"), setup=files(f=THREE.replace("X\n", "")),
         stdout="patching file f\n", check=tree(f=THREE_NEW.replace("X\n", ""))),
    Case("a second hunk is looked for at its line moved by the first's offset",
         ["patch"], stdin=TWO_HUNKS.replace("@@ -12,9 +12,10 @@", "@@ -2,9 +2,10 @@"),
         setup=files(f=ONE_TO_20), stdout="patching file f\n", check=tree(f=CHANGED)),
    Case("a line with a NUL byte is kept whole", ["patch"], stdin=NUL_PATCH,
         setup=files(f="a\nb\0tail\nc\n"), stdout="patching file f\n",
         check=tree(f="a\nB\0tail\nc\n")),

    # ---- reverse ----
    Case("-R takes the change back", ["patch", "-R"], stdin=TWO_HUNKS,
         setup=files(f=CHANGED), stdout="patching file f\n", check=tree(f=ONE_TO_20)),
    Case("--reverse of a creation empties the file", ["patch", "--reverse", "-p1"],
         stdin=CREATE, setup=files(sub__deep__new="hello\nworld\n"),
         stdout="patching file sub/deep/new\n", check=tree(sub__deep__new="")),
    Case("-R -E of a creation removes the file", ["patch", "-R", "-E", "-p1"],
         stdin=CREATE, setup=files(sub__deep__new="hello\nworld\n"),
         stdout="removing sub/deep/new\n", check=tree(sub__deep__new=None)),

    # ---- new and deleted files ----
    Case("old side /dev/null creates the file and its directories", ["patch", "-p1"],
         stdin=CREATE, stdout="creating sub/deep/new\n",
         check=tree(sub__deep__new="hello\nworld\n")),
    Case("creation without -p uses the last component", ["patch"], stdin=CREATE,
         stdout="creating new\n", check=tree(new="hello\nworld\n")),
    Case("an epoch timestamp marks the absent old file", ["patch"], stdin=CREATE_EPOCH,
         stdout="creating new\n", check=tree(new="made\n")),
    Case("an existing empty file with an empty old range is patched",
         ["patch"], stdin="--- e\n+++ e\n@@ -0,0 +1 @@\n+line\n", setup=files(e=""),
         stdout="patching file e\n", check=tree(e="line\n")),
    Case("creating over an existing file fails", ["patch"], stdin=CREATE,
         setup=files(new="mine\n"), stdout="creating new\n",
         stderr=f"patch: can't open 'new': {EEXIST}\n", status=1,
         check=tree(new="mine\n")),
    Case("a failed creation leaves no file behind", ["patch"],
         stdin="--- /dev/null\n+++ new\n@@ -0,0 +1,2 @@\n+a\n?b\n", stdout="creating new\n",
         stderr=hunk_report(1, 0, 1, "+a\n"), status=1, check=tree(new=None)),
    Case("new side /dev/null without -E empties the file", ["patch"], stdin=DELETE,
         setup=files(gone="one\ntwo\n"), stdout="patching file gone\n",
         check=tree(gone="")),
    Case("-E removes the file", ["patch", "-E"], stdin=DELETE,
         setup=files(gone="one\ntwo\n"), stdout="removing gone\n", check=tree(gone=None)),
    Case("--remove-empty-files with a file that differs keeps it", ["patch", "-E"],
         stdin=DELETE, setup=files(gone="one\nTWO\n"), stdout="removing gone\n",
         stderr=hunk_report(1, 1, 0, "-one\n-two\n"), status=1,
         check=tree(gone="one\nTWO\n")),
    Case("emptying a file that differs keeps it", ["patch"], stdin=DELETE,
         setup=files(gone="one\ntwo\nthree\n"), stdout="patching file gone\n",
         stderr=hunk_report(1, 1, 0, "-one\n-two\n"), status=1,
         check=tree(gone="one\ntwo\nthree\n")),

    # ---- failing hunks ----
    Case("context not found: report, status 1, file unchanged", ["patch"], stdin=FIVE,
         setup=files(f=nums(*range(1, 6))), stdout="patching file f\n",
         stderr=hunk_report(1, 2, 2, " 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"), status=1,
         check=tree(f=nums(*range(1, 6)))),
    Case("a later failing hunk leaves the whole file unchanged", ["patch"],
         stdin=TWO_HUNKS, setup=files(f=nums(*range(1, 14))),
         stdout="patching file f\n",
         stderr=hunk_report(2, 12, 12, " 12\n 13\n 14\n-15\n+fifteen\n 16\n 17\n 18\n"
                            " 19\n 20\n+21\n"),
         status=1, check=tree(f=nums(*range(1, 14)))),
    Case("after a failed hunk the next ones fail too", ["patch"], stdin=TWO_HUNKS,
         setup=files(f=ONE_TO_20.replace("\n4\n", "\nfour\n")), stdout="patching file f\n",
         stderr=hunk_report(1, 2, 2, " 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n") +
         hunk_report(2, 12, 12, " 12\n 13\n 14\n-15\n+fifteen\n 16\n 17\n 18\n"
                     " 19\n 20\n+21\n"),
         status=1, check=tree(f=ONE_TO_20.replace("\n4\n", "\nfour\n"))),
    Case("a failure in one file does not stop the next", ["patch"], stdin=MULTI,
         setup=files(one="a\nX\nc\n", two="1\n2\n"),
         stdout="patching file one\npatching file two\n",
         stderr=hunk_report(1, 1, 1, " a\n-b\n+B\n c\n"), status=1,
         check=tree(one="a\nX\nc\n", two="1\n2\n3\n")),
    Case("a foreign line inside a hunk fails it", ["patch"],
         stdin="--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n?b\n c\n",
         setup=files(f="a\nb\nc\n"), stdout="patching file f\n",
         stderr=hunk_report(1, 1, 1, " a\n"), status=1, check=tree(f="a\nb\nc\n")),
    Case("a patch ending inside a hunk fails it", ["patch"],
         stdin="--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\n",
         setup=files(f="a\nb\nc\n"), stdout="patching file f\n",
         stderr=hunk_report(1, 1, 1, " a\n-b\n"), status=1, check=tree(f="a\nb\nc\n")),
    Case("a missing file dies", ["patch"], stdin=FIVE, stdout="patching file f\n",
         stderr=f"patch: can't open 'f': {ENOENT}\n", status=1, check=tree(f=None)),
    Case("two empty ranges: Really?", ["patch"], stdin="--- f\n+++ f\n@@ -0,0 +0,0 @@\n",
         setup=files(f="a\n"), stderr="patch: Really? @@ -0,0 +0,0 @@\n", status=1,
         check=tree(f="a\n")),

    Case("Really? after a good hunk leaves the file unchanged", ["patch"],
         stdin=FIVE + "@@ -0,0 +0,0 @@\n", setup=files(f=nums(*range(1, 11))),
         stdout="patching file f\n", stderr="patch: Really? @@ -0,0 +0,0 @@\n", status=1,
         check=tree(f=nums(*range(1, 11)))),

    Case("a header's numbers up to 2^61 - 1 are taken: the hunk is looked for from the end",
         ["patch"], stdin="--- f\n+++ f\n@@ -2305843009213693951,2 +2305843009213693951,2 @@\n"
         " b\n-c\n+C\n", setup=files(f="a\nb\nc\n"), stdout="patching file f\n",
         check=tree(f="a\nb\nC\n")),
    Case("-R: a hunk at 2^61 - 1 placed by the offset the one before it was found at",
         ["patch", "-R"], stdin="--- f\n+++ f\n@@ -1 +2305843009213693950 @@\n-a\n+A\n"
         "@@ -3 +2305843009213693951,0 @@\n-c\n", setup=files(f="A\nb\n"),
         stdout="patching file f\n", check=tree(f="a\nb\nc\n")),
    Case("a malformed header after a good hunk leaves the file unchanged", ["patch"],
         stdin=FIVE + "@@ -12,-1 +12 @@\n 12\n", setup=files(f=nums(*range(1, 11))),
         stdout="patching file f\n", stderr="patch: Really? @@ -12,-1 +12 @@\n", status=1,
         check=tree(f=nums(*range(1, 11)))),

    # ---- already applied ----
    Case("already applied without -N: possibly reversed", ["patch"], stdin=ADD_X,
         setup=files(f=WITH_X), stdout="patching file f\n",
         stderr="Possibly reversed hunk 1 at 12\n" + hunk_report(1, 3, 3, ADD_X_BODY),
         status=1, check=tree(f=WITH_X)),
    Case("already applied with -N: unchanged, status 0", ["patch", "-N"], stdin=ADD_X,
         setup=files(f=WITH_X), stdout="patching file f\n", check=tree(f=WITH_X)),
    Case("--forward still applies a hunk that is not applied yet", ["patch", "--forward"],
         stdin=ADD_X, setup=files(f=nums(*range(1, 11))), stdout="patching file f\n",
         check=tree(f=WITH_X)),
    Case("an applied hunk that removes lines fails even with -N", ["patch", "-N"],
         stdin=FIVE, setup=files(f=WITH_FIVE), stdout="patching file f\n",
         stderr=hunk_report(1, 2, 2, " 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"), status=1,
         check=tree(f=WITH_FIVE)),

    # ---- hunks without context (diff -U0): placed by their line numbers ----
    Case("an add-only hunk without context goes after the line it names", ["patch"],
         stdin=NO_CONTEXT_ADD, setup=files(f="a\nb\nc\nd\n"), stdout="patching file f\n",
         check=tree(f="a\nb\nnew1\nnew2\nc\nd\n")),
    Case("a hunk without context adding before the first line", ["patch"],
         stdin="--- f\n+++ f\n@@ -0,0 +1 @@\n+0\n", setup=files(f="1\n2\n3\n"),
         stdout="patching file f\n", check=tree(f="0\n1\n2\n3\n")),
    Case("a hunk without context changing a middle line", ["patch"],
         stdin="--- f\n+++ f\n@@ -2 +2 @@\n-2\n+X\n", setup=files(f="1\n2\n3\n"),
         stdout="patching file f\n", check=tree(f="1\nX\n3\n")),
    Case("a hunk without context removing a middle line, reversed", ["patch", "-R"],
         stdin="--- f\n+++ f\n@@ -2 +1,0 @@\n-2\n", setup=files(f="1\n3\n"),
         stdout="patching file f\n", check=tree(f="1\n2\n3\n")),
    Case("hunks without context, each where its line number says", ["patch"],
         stdin=udiff_u0("a\nb\na\nb\na\n", "a\nX\na\nb\nY\na\n"),
         setup=files(f="a\nb\na\nb\na\n"), stdout="patching file f\n",
         check=tree(f="a\nX\na\nb\nY\na\n")),
    Case("a hunk without context whose line is elsewhere fails", ["patch"],
         stdin="--- f\n+++ f\n@@ -2 +2 @@\n-q\n+X\n", setup=files(f="1\n2\n3\n"),
         stdout="patching file f\n", stderr=hunk_report(1, 2, 2, "-q\n+X\n"), status=1,
         check=tree(f="1\n2\n3\n")),
    Case("less context after than before: the hunk ends with the file", ["patch"],
         stdin="--- f\n+++ f\n@@ -1,2 +1,3 @@\n 1\n 2\n+3\n", setup=files(f="1\n2\n1\n2\n"),
         stdout="patching file f\n", check=tree(f="1\n2\n1\n2\n3\n")),
    Case("less context before than after, at line 1: the hunk begins the file", ["patch"],
         stdin="--- f\n+++ f\n@@ -1,2 +1,3 @@\n+0\n 1\n 2\n", setup=files(f="x\n1\n2\n"),
         stdout="patching file f\n", stderr=hunk_report(1, 1, 1, "+0\n 1\n 2\n"), status=1,
         check=tree(f="x\n1\n2\n")),

    # ---- dry run ----
    Case("--dry-run changes nothing", ["patch", "--dry-run"], stdin=TWO_HUNKS,
         setup=files(f=ONE_TO_20), stdout="patching file f\n", check=tree(f=ONE_TO_20)),
    Case("--dry-run creates nothing", ["patch", "--dry-run", "-p1"], stdin=CREATE,
         stdout="creating sub/deep/new\n", check=tree(sub=None)),
    Case("--dry-run -E removes nothing", ["patch", "--dry-run", "-E"], stdin=DELETE,
         setup=files(gone="one\ntwo\n"), stdout="removing gone\n",
         check=tree(gone="one\ntwo\n")),
    Case("--dry-run still reports failing hunks", ["patch", "--dry-run"], stdin=FIVE,
         setup=files(f="1\n"), stdout="patching file f\n",
         stderr=hunk_report(1, 2, 2, " 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"), status=1,
         check=tree(f="1\n")),

    # ---- names from the patch ----
    Case("an absolute name is refused", ["patch", "-p0"],
         stdin="--- /tmp/pelmora-patch-victim\n+++ /tmp/pelmora-patch-victim\n"
               "@@ -1 +1 @@\n-a\n+b\n",
         stderr="patch: refusing unsafe file name '/tmp/pelmora-patch-victim'\n", status=1,
         check=lambda work, r: "victim written" if os.path.exists(
             "/tmp/pelmora-patch-victim") else None),
    Case("a name with .. is refused, later files still patched", ["patch", "-p1"],
         stdin="--- a/../escape\n+++ b/../escape\n@@ -0,0 +1 @@\n+bad\n" + FIVE,
         setup=files(f=nums(*range(1, 11))), stdout="patching file f\n",
         stderr="patch: refusing unsafe file name 'b/../escape'\n", status=1,
         check=lambda work, r: "escaped" if os.path.exists(
             os.path.join(work, "..", "escape")) else tree(f=WITH_FIVE)(work, r)),

    # ---- targets that are not regular files: refused, later files patched ----
    *[Case(f"a target that is {kind} is refused", ["patch", "-p1"],
           stdin=FIVE.replace("--- f", "--- a/x").replace("+++ f", "+++ b/x") + FIVE,
           setup=lambda w, make=make: (files(f=nums(*range(1, 11)),
                                             real__x=nums(*range(1, 11)))(w),
                                       make(os.path.join(w, "x"))),
           stdout="patching file f\n",
           stderr="patch: 'x' is not a regular file -- refusing to patch\n", status=1,
           check=lambda w, r, test=test: refused_target(w, test))
      for kind, make, test in (
          ("a symbolic link", lambda p: os.symlink("real/x", p), stat.S_ISLNK),
          ("a link to nothing", lambda p: os.symlink("real/none", p), stat.S_ISLNK),
          ("a FIFO", os.mkfifo, stat.S_ISFIFO))],

    # ---- write errors ----
    Case("standard output on /dev/full", ["sh", "-c", '"$WORK/patch" <"$WORK/p.diff" >/dev/full'],
         via_path="/bin/sh", setup=lambda w: (
             files(f=nums(*range(1, 11)), **{"p.diff": FIVE})(w),
             os.symlink(args.pelmora, os.path.join(w, "patch"))),
         stderr=f"patch: standard output: {ENOSPC}\n", status=1),

    # ---- usage and errors ----
    Case("a patch without any hunk fails", ["patch"], stdin="just some\ntext\n",
         setup=files(f="a\n"), stderr="patch: no hunk found in the patch\n", status=1,
         check=tree(f="a\n")),
    Case("an empty patch fails", ["patch"],
         stderr="patch: no hunk found in the patch\n", status=1),
    Case("a missing patch file", ["patch", "-i", "nope"],
         stderr=f"patch: can't open 'nope': {ENOENT}\n", status=1),
    Case("three operands are a usage error", ["patch", "a", "b", "c"],
         stderr=usage("patch"), status=1),
    Case("--help", ["patch", "--help"], stderr=usage("patch"), status=0),
]


# Hunk headers with a negative number, or one above 2^61 - 1 (up to what a
# 64-bit strtol saturates at, and beyond), in each of the four places: the
# header is malformed and nothing is changed.
OUT_OF_RANGE = ["-1", "-9223372036854775808", "2305843009213693952",
                "9223372036854775807", "99999999999999999999"]
HEADER_PLACES = [("old start", "@@ -{} +1 @@"), ("old count", "@@ -1,{} +1 @@"),
                 ("new start", "@@ -1 +{} @@"), ("new count", "@@ -1 +1,{} @@")]
for place, form in HEADER_PLACES:
    for value in OUT_OF_RANGE:
        for flags in ([], ["-R"]) if value == "-9223372036854775808" else ([],):
            header = form.format(value)
            cases.append(Case(f"malformed header: {place} {value} {' '.join(flags)}".rstrip(),
                              ["patch"] + flags, stdin=f"--- f\n+++ f\n{header}\n a\n",
                              setup=files(f="a\n"), stderr=f"patch: Really? {header}\n",
                              status=1, check=tree(f="a\n")))

# "\ No newline at end of file": each pair of versions goes through the
# host's diff -u and back, byte for byte, in both directions.
NEWLINE_PAIRS = [
    ("the old version lacks the final newline", "a\nb\nc", "a\nb\nc\nd\n"),
    ("the new version lacks the final newline", "a\nb\nc\n", "a\nB\nc"),
    ("neither has a final newline", "a\nb\nc", "a\nb\nC"),
    ("only the final newline differs", "a\nb\n", "a\nb"),
    ("an unterminated context line", "1\n2\n3\n4\nlast", "1\ntwo\n3\n4\nlast"),
]
for what, old, new in NEWLINE_PAIRS:
    for flags, have, want in (([], old, new), (["-R"], new, old)):
        cases.append(Case(f"no newline at end: {what} {' '.join(flags)}".rstrip(),
                          ["patch"] + flags, stdin=udiff(old, new, "f", "f"),
                          setup=files(f=have), stdout="patching file f\n",
                          check=tree(f=want)))
for what, have, diff, want in (
        ("a line added after an unterminated last line",
         "a", "@@ -1,0 +2 @@\n+b\n", "a\nb\n"),
        ("an unterminated added line that is not the last",
         "a\n", "@@ -0,0 +1 @@\n+b\n\\ No newline at end of file\n", "b\na\n")):
    cases.append(Case(f"no newline at end: {what} gets one", ["patch"],
                      stdin="--- f\n+++ f\n" + diff, setup=files(f=have),
                      stdout="patching file f\n", check=tree(f=want)))
cases += [
    Case("an unterminated last line does not match a hunk line that has a newline",
         ["patch"], stdin="--- f\n+++ f\n@@ -1,2 +1,3 @@\n a\n+x\n b\n",
         setup=files(f="a\nb"), stdout="patching file f\n",
         stderr=hunk_report(1, 1, 1, " a\n+x\n b\n"), status=1, check=tree(f="a\nb")),
    Case("already applied: lines added after the last, which lost its newline", ["patch"],
         stdin=udiff("a\n", "a\ny1\na", "f", "f"), setup=files(f="a\ny1\na"),
         stdout="patching file f\n",
         stderr="Possibly reversed hunk 1 at 4\n" +
         hunk_report(1, 1, 1, " a\n+y1\n+a\n\\ No newline at end of file\n"),
         status=1, check=tree(f="a\ny1\na")),
    Case("already applied with -N: lines added after the last, which lost its newline",
         ["patch", "-N"], stdin=udiff("a\n", "a\ny1\na", "f", "f"),
         setup=files(f="a\ny1\na"), stdout="patching file f\n", check=tree(f="a\ny1\na")),
    Case("already reversed with -R: the final newline added", ["patch", "-R"],
         stdin=udiff("f", "f\n", "f", "f"), setup=files(f="f"), stdout="patching file f\n",
         stderr="Possibly reversed hunk 1 at 2\n" +
         hunk_report(1, 1, 1, "-f\n\\ No newline at end of file\n+f\n"),
         status=1, check=tree(f="f")),
]
cases.append(Case("a hunk ending without newline does not match a line that has one",
                  ["patch"], stdin=udiff("a\nb", "a\nB", "f", "f"),
                  setup=files(f="a\nb\nc\n"), stdout="patching file f\n",
                  stderr=hunk_report(1, 1, 1, " a\n-b\n\\ No newline at end of file\n"
                                     "+B\n\\ No newline at end of file\n"),
                  status=1, check=tree(f="a\nb\nc\n")))

# Patches applied to a file that already holds their change: with -N the
# file stays as it is with status 0; without -N the hunk fails after
# "Possibly reversed".  Each row: what, old version, new version, diff's
# context option, whether the change is applied with -R (the file then
# holds the old version), and whether a run without -N is checked (a hunk
# with nothing to match cannot fail; it is added again).
FIVE_LINES = nums(*range(1, 6))
FIFTEEN = ONE_TO_20.replace("\n15\n", "\nfifteen\n")
APPLIED = [
    ("an insertion at the top, one line of context after it",
     "line\n", "new\nline\n", "-u", False, True),
    ("an insertion at the top, two lines of context after it",
     FIVE_LINES, "new\nnew2\n" + FIVE_LINES, "-U2", False, True),
    ("an insertion at the top, three lines of context after it",
     FIVE_LINES, "new\n" + FIVE_LINES, "-U3", False, True),
    ("an insertion at the end, context only before it",
     FIVE_LINES, FIVE_LINES + "6\n7\n", "-u", False, True),
    ("an insertion without context at the top (diff -U0)",
     FIVE_LINES, "new\n" + FIVE_LINES, "-U0", False, False),
    ("an insertion without context in the middle (diff -U0)",
     FIVE_LINES, nums(1, 2, "x", "y", 3, 4, 5), "-U0", False, False),
    ("insertions without context, the later one placed after the earlier",
     FIVE_LINES, nums("x", "y", 1, 2, 3, "z", 4, 5), "-U0", False, False),
    ("with -R, a removal at the top that is already undone",
     "gone\n" + FIVE_LINES, FIVE_LINES, "-u", True, True),
]
for what, old, new, context, rev, check_plain in APPLIED:
    diff = udiff(old, new, "f", "f", context)
    have = old if rev else new
    flags = ["-R"] if rev else []
    cases.append(Case(f"already applied, -N: {what}", ["patch", "-N"] + flags, stdin=diff,
                      setup=files(f=have), stdout="patching file f\n", check=tree(f=have)))
    if check_plain:
        body = diff.split("\n", 3)[3]
        header = diff.split("\n")[2].split()
        old_start, new_start = (int(h[1:].split(",")[0]) for h in header[1:3])
        lines = have.count("\n")
        cases.append(Case(f"already applied, without -N: {what}", ["patch"] + flags,
                          stdin=diff, setup=files(f=have), stdout="patching file f\n",
                          stderr=f"Possibly reversed hunk 1 at {lines + 1}\n" +
                          hunk_report(1, old_start, new_start, body),
                          status=1, check=tree(f=have)))
cases += [
    Case("-N: an applied hunk is left, the next one applied", ["patch", "-N"],
         stdin=udiff(ONE_TO_20, "new\n" + FIFTEEN, "f", "f"),
         setup=files(f="new\n" + ONE_TO_20), stdout="patching file f\n",
         check=tree(f="new\n" + FIFTEEN)),
    Case("-N: a hunk without context left, the next placed after it", ["patch", "-N"],
         stdin=udiff_u0("a\nb\n", "x\ny\na\nb\nz\n"), setup=files(f="x\ny\na\nb\n"),
         stdout="patching file f\n", check=tree(f="x\ny\na\nb\nz\n")),
    Case("--dry-run: an applied hunk is possibly reversed", ["patch", "--dry-run"],
         stdin="--- f\n+++ f\n@@ -1 +1,2 @@\n+new\n line\n", setup=files(f="new\nline\n"),
         stdout="patching file f\n",
         stderr="Possibly reversed hunk 1 at 3\n" + hunk_report(1, 1, 1, "+new\n line\n"),
         status=1, check=tree(f="new\nline\n")),
    Case("--dry-run -N: an applied insertion at the end is left",
         ["patch", "--dry-run", "-N"], stdin=udiff(FIVE_LINES, FIVE_LINES + "6\n", "f", "f"),
         setup=files(f=FIVE_LINES + "6\n"), stdout="patching file f\n",
         check=tree(f=FIVE_LINES + "6\n")),
]

# A full file system: the temporary file cannot be written, the target
# stays as it was and no temporary file is left (checked inside the
# namespace, where the small file system is mounted).
FULL_FS = r'''
mount -t tmpfs -o size=64k none "$WORK/small" || exit 99
cp "$WORK/big" "$WORK/small/big"
cd "$WORK/small" && "$WORK/patch" -i "$WORK/p.diff"
echo "status $?"
cmp -s "$WORK/big" big && echo unchanged
ls
'''
BIG = "".join(f"line {i:05d} padding padding padding\n" for i in range(1, 1200))
BIG_NEW = BIG.replace("line 00600 ", "line 00600 changed ")
if have_namespaces():
    cases.append(Case(
        "a full file system leaves the target unchanged",
        ns_prefix() + ["sh", "-c", FULL_FS], via_path="/usr/bin/unshare",
        setup=lambda w: (
            files(big=BIG, **{"p.diff": udiff(BIG, BIG_NEW, "big", "big")})(w),
            os.mkdir(os.path.join(w, "small")),
            os.symlink(args.pelmora, os.path.join(w, "patch"))),
        stdout="patching file big\nstatus 1\nunchanged\nbig\n",
        stderr=f"patch: write error: {ENOSPC}\n"))

# Names from the patch, run as root in a directory of nobody's (a private
# root): a link nobody left on the way that leads out of the directory
# makes the name as unsafe as ".." does (the file's hunks dropped, status
# 1, the rest of the patch applied), whether the file is patched, created
# or removed; a link that stays inside and a real subdirectory are gone
# through, missing directories made beneath them.  ORIGFILE is the user's
# own name: it goes where it leads.
NOBODYS_LINKS = ("mkdir real && echo one > real/f && ln -s real inside && ln -s /etc sub && "
                 "ln -s ../../etc up")
PATCH_IN_NOBODYS = r"""
in_nobodys_directory /pelmora patch $PATCH_ARGS < "$WORK/p.diff"
echo "status $?"
list_root
cat "$R/etc/victim"
"""
# list_root's lines for what nobody made, after those for /etc.
ROOT_TOP = ("etc: directory 755 0\netc/victim: regular file 600 0\nhome: directory 755 0\n"
            "home/nobody: directory 755 65534\n")
NOBODY_TOP = ROOT_TOP + "home/nobody/inside: symbolic link 777 65534 -> real\n"
NOBODY_END = ("home/nobody/sub: symbolic link 777 65534 -> /etc\n"
              "home/nobody/up: symbolic link 777 65534 -> ../../etc\n")


def change(name, old, new):
    return f"--- a/{name}\n+++ b/{name}\n@@ -1 +1 @@\n-{old}\n+{new}\n"


def create(name, text):
    return f"--- /dev/null\n+++ b/{name}\n@@ -0,0 +1 @@\n+{text}\n"


def empty(name, old):
    return f"--- a/{name}\n+++ b/{name}\n@@ -1 +0,0 @@\n-{old}\n"


def in_nobodys(name, diff, patch_args="-p1", **case):
    return in_nobodys_directory_case(
        args.pelmora, "as root in nobody's directory: " + name, NOBODYS_LINKS, PATCH_IN_NOBODYS,
        setup=files(**{"p.diff": diff}), env={"PATCH_ARGS": patch_args}, **case)


if can_run_in_nobodys_directory():
    cases += [
        in_nobodys("a link out of the directory is refused, the rest patched",
                   change("sub/victim", "secret", "owned") + change("real/f", "one", "two") +
                   change("inside/f", "two", "three"),
                   stdout="patching file real/f\npatching file inside/f\nstatus 1\n" + NOBODY_TOP +
                   "home/nobody/real: directory 755 65534\n"
                   "home/nobody/real/f: regular file 644 65534\n" + NOBODY_END + "secret\n",
                   stderr="patch: refusing unsafe file name 'b/sub/victim'\n"),
        in_nobodys("a relative link that climbs out is refused",
                   change("up/victim", "secret", "owned"),
                   stdout="status 1\n" + NOBODY_TOP + "home/nobody/real: directory 755 65534\n"
                   "home/nobody/real/f: regular file 644 65534\n" + NOBODY_END + "secret\n",
                   stderr="patch: refusing unsafe file name 'b/up/victim'\n"),
        in_nobodys("nothing is created through a link out, directories made beneath",
                   create("sub/created", "made") + create("inside/new/n", "n") +
                   create("real/deep/er/m", "m"),
                   stdout="creating inside/new/n\ncreating real/deep/er/m\nstatus 1\n" + NOBODY_TOP +
                   "home/nobody/real: directory 755 65534\n"
                   "home/nobody/real/deep: directory 755 0\n"
                   "home/nobody/real/deep/er: directory 755 0\n"
                   "home/nobody/real/deep/er/m: regular file 644 0\n"
                   "home/nobody/real/f: regular file 644 65534\n"
                   "home/nobody/real/new: directory 755 0\n"
                   "home/nobody/real/new/n: regular file 644 0\n" + NOBODY_END + "secret\n",
                   stderr="patch: refusing unsafe file name 'b/sub/created'\n"),
        in_nobodys("-E removes nothing through a link out",
                   empty("sub/victim", "secret") + empty("inside/f", "one"), patch_args="-E -p1",
                   stdout="removing inside/f\nstatus 1\n" + NOBODY_TOP +
                   "home/nobody/real: directory 755 65534\n" + NOBODY_END + "secret\n",
                   stderr="patch: refusing unsafe file name 'a/sub/victim'\n"),
        in_nobodys("ORIGFILE through a link is the user's own name",
                   change("sub/victim", "secret", "owned"), patch_args="sub/victim",
                   stdout="patching file sub/victim\nstatus 0\n" + NOBODY_TOP +
                   "home/nobody/real: directory 755 65534\n"
                   "home/nobody/real/f: regular file 644 65534\n" + NOBODY_END + "owned\n"),
    ]
else:
    print("not root, or no namespaces or setpriv: the cases in nobody's directory are skipped")

run_table(args, cases)
