#!/usr/bin/env python3
# diff and cmp: unified hunks and their headers, context and grouping, the
# blank and case options, binary files, trees with -r/-N/-q/-s/-S, labels;
# cmp's messages, -l, -s, -n, skip offsets; the statuses of both.
# ctest-labels: smoke
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)
ENXIO = os.strerror(6)


def lines(*items):
    return "".join(str(i) + "\n" for i in items)


def files(**contents):
    """A setup that writes the named files (a '__' in a name is a '/';
    None makes a directory) into the work directory."""
    def setup(work):
        for name, data in contents.items():
            path = os.path.join(work, name.replace("__", "/"))
            if data is None:
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


TEN = lines(*range(1, 11))
# A line longer than diff reads at a time.
LONG = "".join(chr(97 + i % 26) for i in range(150000))


def ten_with(**changes):
    return lines(*(changes.get(f"l{i}", i) for i in range(1, 11)))


def tree_setup(work):
    files(**{"a__same": "s\n", "b__same": "s\n",
             "a__sub__f": "one\n", "b__sub__f": "two\n",
             "a__only1": "q\n", "b__only2": "r\n",
             "a__solo": None, "a__solo__inner": "i\n",
             "a__x": "z\n", "b__x": None})(work)
    os.mkfifo(os.path.join(work, "a", "pipe"))
    os.mkfifo(os.path.join(work, "b", "pipe"))


# What the tree of tree_setup gives before "same" without -N.
LONE = ("Only in a: only1\n"
        "Only in b: only2\n"
        "File a/pipe is not a regular file or directory and was skipped\n")
X_IS_DIR = "File a/x is a regular file while file b/x is a directory\n"
SUB_HUNK = "--- a/sub/f\n+++ b/sub/f\n@@ -1 +1 @@\n-one\n+two\n"


def socket_setup(work):
    """A socket passes the stat but cannot be opened."""
    import socket
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(work, "sock"))
    sock.close()
    files(a="1\n")(work)


def cmp_die(text, status=2):
    return dict(stderr=f"cmp: {text}\n", status=status)


cases = [
    # ---- diff: hunks ----
    Case("identical files: nothing, status 0", ["diff", "a", "b"],
         setup=files(a=TEN, b=TEN)),
    Case("-s names identical files", ["diff", "-s", "a", "b"], setup=files(a=TEN, b=TEN),
         stdout="Files a and b are identical\n"),
    Case("one change in the middle: three lines of context",
         ["diff", "a", "b"], setup=files(a=TEN, b=ten_with(l5="five")), status=1,
         stdout="--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"),
    Case("changes 6 unchanged lines apart share a hunk",
         ["diff", "a", "b"], setup=files(a=lines(*range(1, 16)),
                                         b=lines(*[("x" if i in (3, 10) else i)
                                                   for i in range(1, 16)])),
         status=1,
         stdout="--- a\n+++ b\n@@ -1,13 +1,13 @@\n 1\n 2\n-3\n+x\n 4\n 5\n 6\n 7\n 8\n 9\n"
                "-10\n+x\n 11\n 12\n 13\n"),
    Case("changes 7 unchanged lines apart make two hunks",
         ["diff", "a", "b"], setup=files(a=lines(*range(1, 16)),
                                         b=lines(*[("x" if i in (3, 11) else i)
                                                   for i in range(1, 16)])),
         status=1,
         stdout="--- a\n+++ b\n@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+x\n 4\n 5\n 6\n"
                "@@ -8,7 +8,7 @@\n 8\n 9\n 10\n-11\n+x\n 12\n 13\n 14\n"),
    Case("-U 1 narrows the context", ["diff", "-U", "1", "a", "b"],
         setup=files(a=TEN, b=ten_with(l5="five")), status=1,
         stdout="--- a\n+++ b\n@@ -4,3 +4,3 @@\n 4\n-5\n+five\n 6\n"),
    Case("-U0 insertion: the file-1 range names the line before",
         ["diff", "-U0", "a", "b"],
         setup=files(a=lines(1, 2, 3), b=lines(1, 2, "new", "new2", 3)), status=1,
         stdout="--- a\n+++ b\n@@ -2,0 +3,2 @@\n+new\n+new2\n"),
    Case("-U0 deletion of one line", ["diff", "--unified=0", "a", "b"],
         setup=files(a=lines(1, 2, 3), b=lines(1, 3)), status=1,
         stdout="--- a\n+++ b\n@@ -2 +1,0 @@\n-2\n"),
    Case("lines added to an empty file", ["diff", "e", "a"],
         setup=files(e="", a=lines("x", "y")), status=1,
         stdout="--- e\n+++ a\n@@ -0,0 +1,2 @@\n+x\n+y\n"),
    Case("all lines removed", ["diff", "a", "e"],
         setup=files(e="", a=lines("x")), status=1,
         stdout="--- a\n+++ e\n@@ -1 +0,0 @@\n-x\n"),
    Case("missing final newline is marked", ["diff", "a", "b"],
         setup=files(a="x\ny", b="x\nz\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+z\n"),
    Case("only the final newline differs", ["diff", "a", "b"],
         setup=files(a="x\ny", b="x\ny\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1,2 +1,2 @@\n x\n-y\n\\ No newline at end of file\n+y\n"),
    Case("lines longer than a read block, at other places in each file", ["diff", "a", "b"],
         setup=files(a="s\n" + LONG + "\n1\n" + LONG, b=LONG + "\n2\n" + LONG), status=1,
         stdout="--- a\n+++ b\n@@ -1,4 +1,3 @@\n-s\n " + LONG + "\n-1\n+2\n " + LONG
                + "\n\\ No newline at end of file\n"),
    Case("long lines that differ only at their ends", ["diff", "a", "b"],
         setup=files(a=LONG + "1\n", b=LONG + "2\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1 +1 @@\n-" + LONG + "1\n+" + LONG + "2\n"),
    Case("-L labels the header", ["diff", "-L", "old", "--label", "new", "a", "b"],
         setup=files(a="1\n", b="2\n"), status=1,
         stdout="--- old\n+++ new\n@@ -1 +1 @@\n-1\n+2\n"),
    Case("standard input as file 1", ["diff", "-", "b"], stdin="1\n2\n",
         setup=files(b="1\n3\n"), status=1,
         stdout="--- -\n+++ b\n@@ -1,2 +1,2 @@\n 1\n-2\n+3\n"),
    Case("- against - is the same stream", ["diff", "-s", "-", "-"], stdin="x\n",
         stdout="Files - and - are identical\n"),
    Case("-t expands tabs, -T writes one after the prefix", ["diff", "-t", "a", "b"],
         setup=files(a="\tx\n", b="ab\tc\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1 +1 @@\n-        x\n+ab      c\n"),
    Case("-T", ["diff", "-T", "a", "b"], setup=files(a="x\n", b="y\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1 +1 @@\n-\tx\n+\ty\n"),
    Case("-u, -p, -d and -E are accepted", ["diff", "-u", "-p", "-d", "-E", "a", "b"],
         setup=files(a="x\n", b="y\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"),

    # ---- diff: what compares equal ----
    Case("-b: a run of blanks equals one blank", ["diff", "-b", "a", "b"],
         setup=files(a="a  b\t c\nx \n", b="a b c\nx\n")),
    Case("-b still sees blanks that were not there", ["diff", "-b", "a", "b"],
         setup=files(a="ab\n", b="a b\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1 +1 @@\n-ab\n+a b\n"),
    Case("-w ignores blanks completely", ["diff", "-w", "a", "b"],
         setup=files(a="a b c\n", b=" abc \n")),
    Case("-i folds ASCII case", ["diff", "-i", "a", "b"],
         setup=files(a="Hello World\n", b="hELLO wORLD\n")),
    Case("without -i case counts", ["diff", "-q", "a", "b"],
         setup=files(a="A\n", b="a\n"), status=1, stdout="Files a and b differ\n"),
    Case("-B drops hunks of empty lines only", ["diff", "-B", "a", "b"],
         setup=files(a="a\n\nb\n", b="a\nb\n\n")),
    Case("-B keeps a hunk with a real change", ["diff", "-B", "a", "b"],
         setup=files(a="a\n\nb\n", b="a\nc\n"), status=1,
         stdout="--- a\n+++ b\n@@ -1,3 +1,2 @@\n a\n-\n-b\n+c\n"),
    Case("a NUL byte makes the files binary", ["diff", "a", "b"],
         setup=files(a=b"x\0y\n", b=b"x\n"), status=1, stdout="Files a and b differ\n"),
    Case("-a compares binary files as text", ["diff", "-a", "a", "b"],
         setup=files(a=b"x\0y\n", b=b"x\n"), status=1,
         stdout=b"--- a\n+++ b\n@@ -1 +1 @@\n-x\0y\n+x\n"),
    Case("equal binary files are equal", ["diff", "a", "b"],
         setup=files(a=b"\0\1\2", b=b"\0\1\2")),
    Case("-q reports without hunks", ["diff", "-q", "a", "b"],
         setup=files(a="1\n", b="2\n"), status=1, stdout="Files a and b differ\n"),

    # ---- diff: operands ----
    Case("a directory and a file: the file's name inside the directory",
         ["diff", "d", "x/f"], setup=files(d__f="1\n", x__f="2\n"), status=1,
         stdout="--- d/f\n+++ x/f\n@@ -1 +1 @@\n-1\n+2\n"),
    Case("-N: a missing operand is empty", ["diff", "-N", "a", "nope"],
         setup=files(a="1\n"), status=1,
         stdout="--- a\n+++ nope\n@@ -1 +0,0 @@\n-1\n"),
    Case("missing operand: status 2", ["diff", "a", "nope"], setup=files(a="1\n"),
         stderr=f"diff: can't stat 'nope': {ENOENT}\n", status=2),
    Case("a file that cannot be opened counts as trouble", ["diff", "sock", "a"],
         setup=socket_setup, stderr=f"diff: can't open 'sock': {ENXIO}\n", status=1),
    Case("stdin against a directory", ["diff", "-", "d"], setup=files(d=None),
         stderr="diff: can't compare stdin to a directory\n", status=1),
    Case("one operand is a usage error", ["diff", "a"], stderr=usage("diff"), status=1),
    Case("three operands are a usage error", ["diff", "a", "b", "c"],
         stderr=usage("diff"), status=1),
    Case("-U needs a number", ["diff", "-U", "x", "a", "b"],
         stderr="diff: invalid number 'x'\n", status=1),
    Case("the file inside a directory is itself a directory", ["diff", "f", "d"],
         setup=files(f="1\n", d__f=None),
         stderr=f"diff: can't read 'd/f': {EISDIR}\n", status=1),

    # ---- diff: trees ----
    Case("two directories without -r", ["diff", "a", "b"], setup=tree_setup, status=1,
         stdout=LONE + "Only in a: solo\n"
                "Common subdirectories: a/sub and b/sub\n"
                + X_IS_DIR),
    Case("-r descends into common subdirectories", ["diff", "-r", "a", "b"],
         setup=tree_setup, status=1,
         stdout=LONE + "Only in a: solo\n"
                + SUB_HUNK
                + X_IS_DIR),
    Case("-r -N compares lone files with empty ones", ["diff", "-rN", "a", "b"],
         setup=tree_setup, status=1,
         stdout="--- a/only1\n+++ b/only1\n@@ -1 +0,0 @@\n-q\n"
                "--- a/only2\n+++ b/only2\n@@ -0,0 +1 @@\n+r\n"
                "File a/pipe is not a regular file or directory and was skipped\n"
                "--- a/solo/inner\n+++ b/solo/inner\n@@ -1 +0,0 @@\n-i\n"
                + SUB_HUNK
                + X_IS_DIR),
    Case("-r -q -s", ["diff", "-rqs", "a", "b"], setup=tree_setup, status=1,
         stdout=LONE + "Files a/same and b/same are identical\n"
                "Only in a: solo\n"
                "Files a/sub/f and b/sub/f differ\n"
                + X_IS_DIR),
    Case("-S starts with the given name", ["diff", "-r", "-S", "sub", "a", "b"],
         setup=tree_setup, status=1,
         stdout=SUB_HUNK + X_IS_DIR),
    Case("equal trees: status 0", ["diff", "-r", "a", "b/"],
         setup=files(a__f="1\n", a__s__g="2\n", b__f="1\n", b__s__g="2\n")),

    # ---- cmp ----
    Case("cmp: equal files", ["cmp", "a", "b"], setup=files(a="abc\n", b="abc\n")),
    Case("cmp: first difference", ["cmp", "a", "b"],
         setup=files(a="abc\ndef\n", b="abc\nXef\n"), status=1,
         stdout="a b differ: char 5, line 2\n"),
    Case("cmp: a prefix ends first", ["cmp", "a", "b"],
         setup=files(a="abc", b="abcdef"), status=1, stderr="cmp: EOF on a\n"),
    Case("cmp: FILE2 defaults to standard input", ["cmp", "a"], stdin="abd",
         setup=files(a="abc"), status=1, stdout="a - differ: char 3, line 1\n"),
    Case("cmp: - - is one stream", ["cmp", "-", "-"], stdin="abc"),
    Case("cmp -l lists every difference, then the EOF",
         ["cmp", "-l", "a", "b"], setup=files(a="abcd", b="aXcY\n"), status=1,
         stdout="2 142 130\n4 144 131\n", stderr="cmp: EOF on a\n"),
    Case("cmp -s writes nothing", ["cmp", "-s", "a", "b"],
         setup=files(a="abc", b="abd"), status=1),
    Case("cmp -s on a missing file: status 2, silent", ["cmp", "-s", "a", "nope"],
         setup=files(a="abc"), status=2),
    Case("cmp: a missing file", ["cmp", "a", "nope"], setup=files(a="abc"),
         **cmp_die(f"can't open 'nope': {ENOENT}")),
    Case("cmp: skip offsets", ["cmp", "a", "b", "2", "4"],
         setup=files(a="xxhello\n", b="yyyyhello\n")),
    Case("cmp: skip offsets, difference counted after them", ["cmp", "a", "b", "1", "0"],
         setup=files(a="_ab\ncd", b="ab\nce"), status=1,
         stdout="a b differ: char 5, line 2\n"),
    Case("cmp: skip past the end", ["cmp", "a", "b", "10", "10"],
         setup=files(a="abc", b="xyz")),
    Case("cmp -n stops before the difference", ["cmp", "-n", "3", "a", "b"],
         setup=files(a="abcd", b="abcX")),
    Case("cmp -n reports the first difference once", ["cmp", "-n", "4", "a", "b"],
         setup=files(a="aXcY", b="abcd"), status=1,
         stdout="a b differ: char 2, line 1\n"),
    Case("cmp -l -n", ["cmp", "-l", "--bytes=3", "a", "b"],
         setup=files(a="aXcY", b="abcd"), status=1, stdout="2 130 142\n"),
    Case("cmp: a bad skip", ["cmp", "a", "b", "x"], setup=files(a="", b=""),
         **cmp_die("invalid number 'x'", status=1)),
    Case("cmp: -l and -s exclude each other", ["cmp", "-l", "-s", "a", "b"],
         stderr=usage("cmp"), status=1),
    Case("cmp: no operand", ["cmp"], stderr=usage("cmp"), status=1),
    Case("cmp: five operands", ["cmp", "a", "b", "1", "2", "3"],
         stderr=usage("cmp"), status=1),
]


def apply_hunks(old, diff_output):
    """The new file rebuilt from the old one's lines and unified hunks, and
    whether every removed or context line was what the old file held."""
    out, at, ok = [], 0, True
    for line in diff_output.decode().split("\n")[2:-1]:
        if line.startswith("@@"):
            start = int(line.split()[1][1:].split(",")[0])
            out.extend(old[at:start - 1])
            at = start - 1
        elif line[:1] in (" ", "-"):
            if at >= len(old) or old[at] != line[1:]:
                ok = False
            if line[0] == " ":
                out.append(line[1:])
            at += 1
        elif line[:1] == "+":
            out.append(line[1:])
    out.extend(old[at:])
    return out, ok


def run_special_cases():
    """Standard output on /dev/full, a pipe as input, a larger file."""
    failed = ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    import tempfile
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        a, b = os.path.join(work, "a"), os.path.join(work, "b")
        with open(a, "w") as f:
            f.write("1\n")
        with open(b, "w") as f:
            f.write("2\n")
        # Trouble (2) for both: 1 would say the files differ.
        for applet, status in (("diff", 2), ("cmp", 2)):
            name = f"{applet}: a full standard output"
            if args.pattern and args.pattern not in name:
                continue
            with open("/dev/full", "wb") as full:
                p = subprocess.run([applet, a, b], executable=args.pelmora, stdout=full,
                                   stderr=subprocess.PIPE, timeout=30)
            want = f"{applet}: standard output: {ENOSPC}\n".encode()
            report(name, p.returncode == status and p.stderr == want,
                   f"status {p.returncode}, stderr {p.stderr!r}")

        name = "diff: a pipe as file 2"
        if not args.pattern or args.pattern in name:
            p = subprocess.run(["diff", a, "-"], executable=args.pelmora, input=b"1\n3\n",
                               capture_output=True, timeout=30)
            report(name, p.returncode == 1 and p.stdout ==
                   f"--- {a}\n+++ -\n@@ -1 +1,2 @@\n 1\n+3\n".encode(),
                   f"status {p.returncode}, stdout {p.stdout!r}")

        name = "diff: many lines, scattered changes apply back"
        if not args.pattern or args.pattern in name:
            old = [f"line {i}" for i in range(5000)]
            new = [x for i, x in enumerate(old) if i % 97 != 5]
            for i in range(0, len(new), 211):
                new.insert(i, f"added {i}")
            with open(a, "w") as f:
                f.write("".join(x + "\n" for x in old))
            with open(b, "w") as f:
                f.write("".join(x + "\n" for x in new))
            p = subprocess.run(["diff", "-U", "2", a, b], executable=args.pelmora,
                               capture_output=True, timeout=60)
            out, ok = apply_hunks(old, p.stdout)
            report(name, ok and p.returncode == 1 and out == new, f"status {p.returncode}")

        # Lines of a few kinds only, changed in many places: the longest
        # common subsequence has a vast number of candidates, so the work
        # must be bounded (this took minutes); the script stays the
        # shortest one here.  The CPU-time limit is far above the need.
        name = "diff: few distinct lines, many changes"
        if (not args.pattern or args.pattern in name) and shutil.which("prlimit"):
            rng = random.Random(5)
            old = [f"v{rng.randrange(8)}" for _ in range(60000)]
            new = list(old)
            for k in range(200):
                at = rng.randrange(len(new))
                if k % 2:
                    del new[at]
                else:
                    new.insert(at, "new")
            with open(a, "w") as f:
                f.write("".join(x + "\n" for x in old))
            with open(b, "w") as f:
                f.write("".join(x + "\n" for x in new))
            p = subprocess.run(["prlimit", "--cpu=8", args.pelmora, "diff", "-U", "1", a, b],
                               capture_output=True, timeout=120)
            out, ok = apply_hunks(old, p.stdout)
            changed = sum(1 for line in p.stdout.split(b"\n")[2:] if line[:1] in (b"+", b"-"))
            report(name, ok and p.returncode == 1 and out == new and changed == 200,
                    f"status {p.returncode}, {changed} lines changed")
    print(f"{ran - failed}/{ran} special cases passed")
    return failed


special_failed = run_special_cases()
try:
    run_table(args, cases)
except SystemExit as done:
    sys.exit(1 if special_failed else done.code)
