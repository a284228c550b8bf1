#!/usr/bin/env python3
# find: every test, action and operator on one tree with fixed times,
# sizes and modes; the walk options (-depth, -maxdepth/-mindepth, -L/-H,
# -xdev inside a private mount namespace); -exec with applets of every run
# kind and outside programs, in both forms; -ok answered on standard
# input; and the parse errors with their messages and statuses.
# ctest-labels: smoke
import atexit
import errno
import os
import pwd
import grp
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, usage  # noqa: E402


def extra_args(p):
    p.add_argument("--xdev", default=None,
                   help="(internal) run the -xdev cases on this directory")


args = main_args(extra_args)
USAGE = usage("find")
ENOENT = os.strerror(errno.ENOENT)
EACCES = os.strerror(errno.EACCES)
ENOSPC = os.strerror(errno.ENOSPC)
SH = "/bin/sh"

HOUR, DAY = 3600, 86400
# File times, as ages from the moment they are set: the cases that look at
# times set them again just before they run (stamp), so that no case
# depends on how long the ones before it took.
OLD = -10 * DAY - HOUR         # 10 whole days
DAY1 = -DAY - HOUR             # 1 whole day
RECENT = -30 * 60 - 30         # 30 whole minutes (for the next half minute)
FUTURE = HOUR

# The tree: path -> (kind, content or target, mode, mtime, atime).
TREE = [
    ("t", "dir", None, 0o755, OLD, OLD),
    ("t/a", "dir", None, 0o755, OLD, OLD),
    ("t/a/b", "dir", None, 0o755, OLD, OLD),
    ("t/a/b/deep.txt", "file", "deep\n", 0o644, OLD, OLD),
    ("t/a/f.c", "file", "x" * 1024, 0o644, DAY1, RECENT),
    ("t/a/Up.C", "file", "", 0o644, RECENT, OLD),
    ("t/c", "dir", None, 0o755, OLD, OLD),
    ("t/e.h", "file", "", 0o644, RECENT, RECENT),
    ("t/big", "file", "y" * 2000, 0o644, OLD, OLD),
    ("t/w3", "file", "abc", 0o644, DAY1, OLD),
    ("t/hard", "link", "t/w3", None, None, None),
    ("t/exe.sh", "file", '#!/bin/sh\necho "run $*"\n', 0o755, OLD, OLD),
    ("t/ro", "file", "r", 0o444, FUTURE, OLD),
    ("t/suid", "file", "s", 0o4755, OLD, OLD),
    ("t/lnk", "symlink", "a", None, OLD, OLD),
    ("t/dangling", "symlink", "nosuch", None, OLD, OLD),
    ("t/fifo", "fifo", None, 0o644, OLD, OLD),
    ("t/sock", "socket", None, 0o755, OLD, OLD),
]
ALL = [e[0] for e in TREE]
DIRS = [e[0] for e in TREE if e[1] == "dir"]
FILES = [e[0] for e in TREE if e[1] in ("file", "link")]


def build(root):
    for path, kind, data, mode, _, _ in TREE:
        p = os.path.join(root, path)
        if kind == "dir":
            os.mkdir(p)
        elif kind == "file":
            with open(p, "w") as f:
                f.write(data)
        elif kind == "link":
            os.link(os.path.join(root, data), p)
        elif kind == "symlink":
            os.symlink(data, p)
        elif kind == "fifo":
            os.mkfifo(p)
        elif kind == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(p)
            s.close()
        if mode is not None:
            os.chmod(p, mode)
    stamp(root)


def stamp(root):
    """Sets the tree's times from now on.  Deepest first, so that setting
    them does not touch their directory's times again."""
    now = int(time.time())
    for path, _, _, _, mtime, atime in reversed(TREE):
        if mtime is not None:
            os.utime(os.path.join(root, path), (now + atime, now + mtime),
                     follow_symlinks=False)


BASE = tempfile.mkdtemp(prefix="pelt.find.")
os.chmod(BASE, 0o755)
atexit.register(shutil.rmtree, BASE, ignore_errors=True)
build(BASE)
W3_INODE = os.stat(os.path.join(BASE, "t/w3")).st_ino
try:
    ME = pwd.getpwuid(os.getuid()).pw_name
    MY_GROUP = grp.getgrgid(os.getgid()).gr_name
except KeyError:
    ME = MY_GROUP = None


def lines(*items):
    return "".join(i + "\n" for i in items)


def paths(*expected):
    """Output holding exactly these lines, in any order (readdir order)."""
    want = sorted(e.encode() for e in expected)
    return lambda out: out.endswith(b"\n") and sorted(out[:-1].split(b"\n")) == want \
        if expected else out == b""


def but(*excluded, among=ALL):
    return [p for p in among if p not in excluded]


def in_walk_order(expected, contents_first):
    """Exactly these lines, every directory before (or after) everything
    below it."""
    check_set = paths(*expected)

    def check(out):
        if not check_set(out):
            return False
        got = out.decode().splitlines()
        where = {p: i for i, p in enumerate(got)}
        for p in got:
            for q in got:
                if q.startswith(p + "/"):
                    if contents_first and where[q] > where[p]:
                        return False
                    if not contents_first and where[q] < where[p]:
                        return False
        return True
    return check


def case(name, argv, stdout=b"", **kw):
    """A case run in the shared tree's parent directory."""
    kw.setdefault("cwd", BASE)
    return Case(name, ["find"] + argv, stdout=stdout, **kw)


def timed(name, argv, **kw):
    """A case that depends on the tree's times, set again just before it."""
    return case(name, argv, setup=lambda _work: stamp(BASE), **kw)


def die(text, status=1, stdout=b""):
    return dict(stdout=stdout, stderr=f"find: {text}\n", status=status)


def script(name, body):
    def setup(work):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return setup


cases = [
    # ---- starting paths and the default print ----
    case("no arguments: . and everything below it", [], cwd=os.path.join(BASE, "t"),
         stdout=lambda out: out.startswith(b".\n") and paths(
             ".", *["./" + p[2:] for p in ALL if p != "t"])(out)),
    case("a path: pre-order walk", ["t"], stdout=in_walk_order(ALL, False)),
    case("several paths in order", ["t/c", "t/w3"], stdout=lines("t/c", "t/w3")),
    case("a missing path: the walk's message, status 1", ["nosuch"],
         **die(f"nosuch: {ENOENT}")),
    case("a missing path does not stop the others", ["nosuch", "t/w3"],
         **die(f"nosuch: {ENOENT}", stdout="t/w3\n")),
    case("-- before the paths", ["--", "t/w3"], stdout="t/w3\n"),
    case("a trailing slash stays in the path", ["t/a/", "-maxdepth", "0", "-name", "a"],
         stdout="t/a/\n"),
    case("-name of / is /", ["/", "-maxdepth", "0", "-name", "/"], stdout="/\n"),

    # ---- names and paths ----
    case("-name with a pattern", ["t", "-name", "*.c"], stdout="t/a/f.c\n"),
    case("-iname folds case", ["t", "-iname", "*.c"], stdout=paths("t/a/f.c", "t/a/Up.C")),
    case("-name *h", ["t", "-name", "*h"],
         stdout=paths("t/e.h", "t/exe.sh")),
    case("-path: * crosses /", ["t", "-path", "t/a*"],
         stdout=paths("t/a", "t/a/b", "t/a/b/deep.txt", "t/a/f.c", "t/a/Up.C")),
    case("-wholename is -path", ["t", "-wholename", "*/b/*"], stdout="t/a/b/deep.txt\n"),
    case("-ipath folds case", ["t", "-ipath", "T/A/*.C"], stdout=paths("t/a/f.c", "t/a/Up.C")),
    case("-regex matches the whole path", ["t", "-regex", r".*\.c"], stdout="t/a/f.c\n"),
    case("-regex does not match a part", ["t", "-regex", "w3"]),
    case("-regex: basic syntax", ["t", "-regex", r"t/[a-z]\{3\}"],
         stdout=paths("t/big", "t/lnk")),
    case("-regex that does not compile", ["t", "-regex", r"a\("],
         stdout=b"", stderr=re.compile(r"find: bad regex 'a\\\(': .+\n"), status=1),

    # ---- types ----
    case("-type f", ["t", "-type", "f"], stdout=paths(*FILES)),
    case("-type d", ["t", "-type", "d"], stdout=paths(*DIRS)),
    case("-type l", ["t", "-type", "l"], stdout=paths("t/lnk", "t/dangling")),
    case("-type p", ["t", "-type", "p"], stdout="t/fifo\n"),
    case("-type s", ["t", "-type", "s"], stdout="t/sock\n"),
    case("-type c", ["/dev/null", "-type", "c"], stdout="/dev/null\n"),
    case("-type b", ["/dev/null", "-type", "b"]),
    case("! -type d", ["t", "!", "-type", "d"], stdout=paths(*but(*DIRS))),
    case("-type x", ["t", "-type", "x"], **die("invalid argument 'x' to '-type'")),
    case("-type with two letters", ["t", "-type", "fd"],
         **die("invalid argument 'fd' to '-type'")),

    # ---- depth ----
    case("-maxdepth 0: only the paths", ["t", "t/a", "-maxdepth", "0"], stdout=lines("t", "t/a")),
    case("-maxdepth 1", ["t", "-maxdepth", "1", "-type", "d"], stdout=paths("t", "t/a", "t/c")),
    case("-mindepth 1 leaves out the path", ["t", "-mindepth", "1"], stdout=paths(*ALL[1:])),
    case("-mindepth 2 -maxdepth 2", ["t", "-mindepth", "2", "-maxdepth", "2"],
         stdout=paths("t/a/b", "t/a/f.c", "t/a/Up.C")),
    case("-mindepth deeper than the tree", ["t", "-mindepth", "9"]),
    case("-depth: directories after their contents", ["t", "-depth"],
         stdout=in_walk_order(ALL, True)),
    case("-depth: -prune comes too late to keep find out",
         ["t", "-depth", "(", "-path", "t/a", "-prune", "-o", "-print", ")"],
         stdout=in_walk_order(but("t/a"), True)),
    case("-depth with -mindepth", ["t", "-depth", "-mindepth", "2", "-path", "t/a*"],
         stdout=in_walk_order(["t/a/b", "t/a/b/deep.txt", "t/a/f.c", "t/a/Up.C"], True)),
    case("-depth with -maxdepth", ["t", "-depth", "-maxdepth", "1", "-name", "[ab]*"],
         stdout=paths("t/a", "t/big")),
    case("-maxdepth -1", ["t", "-maxdepth", "-1"], **die("invalid number '-1'")),
    case("-mindepth x", ["t", "-mindepth", "x"], **die("invalid number 'x'")),

    # ---- times ----
    timed("-mtime 0: less than a day", ["t", "-type", "f", "-mtime", "0"],
          stdout=paths("t/a/Up.C", "t/e.h")),
    timed("-mtime +0: a day or more", ["t", "-type", "f", "-mtime", "+0"],
          stdout=paths("t/a/b/deep.txt", "t/a/f.c", "t/big", "t/w3", "t/hard", "t/exe.sh",
                       "t/suid")),
    timed("-mtime 1", ["t", "-type", "f", "-mtime", "1"], stdout=paths("t/a/f.c", "t/w3", "t/hard")),
    timed("-mtime -1 (the future too)", ["t", "-type", "f", "-mtime", "-1"],
          stdout=paths("t/a/Up.C", "t/e.h", "t/ro")),
    timed("-mtime +1: two days or more", ["t", "-type", "f", "-mtime", "+1"],
          stdout=paths("t/a/b/deep.txt", "t/big", "t/exe.sh", "t/suid")),
    timed("-mtime 10", ["t", "-name", "deep.txt", "-mtime", "10"], stdout="t/a/b/deep.txt\n"),
    timed("-mtime +10", ["t", "-mtime", "+10"]),
    timed("-mmin 30", ["t", "-mmin", "30"], stdout=paths("t/a/Up.C", "t/e.h")),
    timed("-mmin -60", ["t", "-mmin", "-60"], stdout=paths("t/a/Up.C", "t/e.h", "t/ro")),
    timed("-mmin +1499", ["t", "-type", "f", "-mmin", "+1499"],
          stdout=paths("t/a/b/deep.txt", "t/a/f.c", "t/big", "t/w3", "t/hard", "t/exe.sh",
                       "t/suid")),
    # (Walking reads the directories, which may change their access times.)
    timed("-atime -1", ["t", "-type", "f", "-atime", "-1"], stdout=paths("t/a/f.c", "t/e.h")),
    timed("-amin 30", ["t", "-type", "f", "-amin", "30"], stdout=paths("t/a/f.c", "t/e.h")),
    timed("-ctime 0: everything was made now", ["t", "-ctime", "0"], stdout=paths(*ALL)),
    timed("-ctime +0", ["t", "-ctime", "+0"]),
    timed("-cmin -30", ["t", "-name", "w3", "-cmin", "-30"], stdout="t/w3\n"),
    case("-mtime with a bad number", ["t", "-mtime", "x1"], **die("invalid number 'x1'")),
    case("-mtime with two signs", ["t", "-mtime", "+-1"], **die("invalid number '+-1'")),
    case("-newer: modified later than the file", ["t", "-newer", "t/a/f.c"],
         stdout=paths("t/a/Up.C", "t/e.h", "t/ro")),
    case("-newer a missing file", ["t", "-newer", "nosuch"],
         **die(f"can't stat 'nosuch': {ENOENT}")),

    # ---- sizes and links ----
    # (-type f: directory sizes differ between file systems.)
    case("-size 2: exactly 1024 bytes", ["t", "-type", "f", "-size", "2"], stdout="t/a/f.c\n"),
    case("-size 1k", ["t", "-type", "f", "-size", "1k"], stdout="t/a/f.c\n"),
    case("-size 2000c", ["t", "-type", "f", "-size", "2000c"], stdout="t/big\n"),
    case("-size 3c", ["t", "-type", "f", "-size", "3c"], stdout=paths("t/w3", "t/hard")),
    case("-size 1b is 512 bytes", ["t", "-type", "f", "-size", "1b"]),
    case("-size 1 is not rounded up", ["t", "-type", "f", "-size", "1"]),
    case("-size -1c: empty files only", ["t", "-type", "f", "-size", "-1c"],
         stdout=paths("t/a/Up.C", "t/e.h")),
    case("-size +1k", ["t", "-type", "f", "-size", "+1k"], stdout="t/big\n"),
    case("-size +1023c -size -2000c", ["t", "-type", "f", "-size", "+1023c", "-size", "-2000c"],
         stdout="t/a/f.c\n"),
    case("-size 1000w", ["t", "-type", "f", "-size", "1000w"], stdout="t/big\n"),
    case("-size with an unknown suffix", ["t", "-size", "3M"], **die("invalid number '3M'")),
    case("-links 2", ["t", "-type", "f", "-links", "2"], stdout=paths("t/w3", "t/hard")),
    case("-links +1", ["t", "-type", "f", "-links", "+1"], stdout=paths("t/w3", "t/hard")),
    case("-links -2", ["t", "-name", "*3", "-links", "-2"]),
    case("-inum", ["t", "-inum", str(W3_INODE)], stdout=paths("t/w3", "t/hard")),
    case("-inum with a bad number", ["t", "-inum", "12a"], **die("invalid number '12a'")),
    case("-samefile", ["t", "-samefile", "t/hard"], stdout=paths("t/w3", "t/hard")),
    case("-samefile of a link without -L: the link", ["t", "-samefile", "t/lnk"],
         stdout="t/lnk\n"),
    case("-samefile of a link with -L: its target", ["-L", "t", "-samefile", "t/lnk"],
         stdout=paths("t/a", "t/lnk")),
    case("-samefile of a missing file", ["t", "-samefile", "nosuch"],
         **die(f"can't stat 'nosuch': {ENOENT}")),

    # ---- permissions ----
    case("-perm: exactly", ["t", "-perm", "644"],
         stdout=paths("t/a/b/deep.txt", "t/a/f.c", "t/a/Up.C", "t/e.h", "t/big", "t/w3",
                      "t/hard", "t/fifo")),
    case("-perm 0444", ["t", "-perm", "0444"], stdout="t/ro\n"),
    case("-perm symbolic", ["t", "-perm", "a=r"], stdout="t/ro\n"),
    case("-perm -MODE: all bits", ["t", "-perm", "-4000"], stdout="t/suid\n"),
    case("-perm -symbolic", ["t", "-type", "f", "-perm", "-u+x"],
         stdout=paths("t/exe.sh", "t/suid")),
    case("-perm /MODE: any bit", ["t", "-type", "f", "-perm", "/111"],
         stdout=paths("t/exe.sh", "t/suid")),
    case("-perm +MODE: any bit", ["t", "-type", "f", "-perm", "+4001"],
         stdout=paths("t/exe.sh", "t/suid")),
    case("-perm with a bad mode", ["t", "-perm", "rw"], **die("invalid mode 'rw'")),
    case("-perm with a bad mode after /", ["t", "-perm", "/9"], **die("invalid mode '/9'")),
    case("-executable", ["t", "-type", "f", "-executable"], stdout=paths("t/exe.sh", "t/suid")),

    # ---- owners ----
    case("-user by number", ["t", "-maxdepth", "0", "-user", str(os.getuid())], stdout="t\n"),
    case("-user someone else", ["t", "-user", str(os.getuid() + 1)]),
    case("-group by number", ["t", "-maxdepth", "0", "-group", str(os.getgid())], stdout="t\n"),
    *([case("-user by name", ["t", "-maxdepth", "0", "-user", ME], stdout="t\n"),
       case("-group by name", ["t", "-maxdepth", "0", "-group", MY_GROUP], stdout="t\n")]
      if ME else []),
    case("-user unknown", ["t", "-user", "no_such_user"], **die("unknown user no_such_user")),
    case("-group unknown", ["t", "-group", "no_such_group"],
         **die("unknown group no_such_group")),

    # ---- empty, print, prune, quit ----
    case("-empty: empty files and directories", ["t", "-empty"],
         stdout=paths("t/a/Up.C", "t/c", "t/e.h")),
    case("-print0", ["t", "-name", "w3", "-print0"], stdout=b"t/w3\0"),
    case("-print0 and -print", ["t", "-name", "w3", "-print0", "-print"], stdout=b"t/w3\0t/w3\n"),
    case("-print twice", ["t", "-name", "w3", "-print", "-print"], stdout="t/w3\nt/w3\n"),
    case("-prune keeps find out of a directory", ["t", "-name", "a", "-prune", "-o", "-print"],
         stdout=paths(*but("t/a", "t/a/b", "t/a/b/deep.txt", "t/a/f.c", "t/a/Up.C"))),
    case("-prune is true", ["t", "-path", "t/a", "-prune"], stdout="t/a\n"),
    case("! -prune still prunes", ["t", "-path", "t/a", "!", "-prune", "-o", "-name", "*.c"]),
    case("-quit after the first match", ["t/w3", "t", "-print", "-quit"], stdout="t/w3\n"),
    case("-quit ends the walk there", ["t", "-name", "w3", "-print", "-quit", "-o", "-print"],
         stdout=lambda out: out.endswith(b"t/w3\n") and out.count(b"t/w3") == 1),
    case("-quit before the default print", ["t", "-quit"]),
    case("-quit ends with the status so far", ["nosuch", "t", "-print", "-quit"],
         **die(f"nosuch: {ENOENT}", stdout="t\n")),

    # ---- operators ----
    case("-o: the -print belongs to the second group",
         ["t", "-name", "*.c", "-o", "-name", "*.h", "-print"], stdout="t/e.h\n"),
    case("-o without -print prints both", ["t", "-name", "*.c", "-o", "-name", "*.h"],
         stdout=paths("t/a/f.c", "t/e.h")),
    case("-a binds tighter than -o",
         ["t", "-name", "w3", "-o", "-name", "hard", "-a", "-size", "9c"], stdout="t/w3\n"),
    case("-and, -or, -not", ["t", "-name", "*3", "-or", "-not", "-type", "f", "-and",
                             "-name", "s*"], stdout=paths("t/w3", "t/sock")),
    case("parentheses group", ["t", "(", "-name", "w3", "-o", "-name", "big", ")", "-print"],
         stdout=paths("t/w3", "t/big")),
    case("nested parentheses", ["t", "(", "(", "-name", "w3", ")", ")"], stdout="t/w3\n"),
    case("! before parentheses", ["t", "-type", "f", "!", "(", "-name", "*.*", "-o", "-size",
                                  "+1c", ")"], stdout=paths("t/ro", "t/suid")),
    case("! ! cancels", ["t", "!", "!", "-name", "w3"], stdout="t/w3\n"),
    case("-a at the start", ["t", "-a", "-name", "w3"], stdout="t/w3\n"),
    case("empty parentheses are true", ["t/w3", "(", ")"], stdout="t/w3\n"),
    case("unpaired (", ["t", "(", "-name", "w3"], **die("unpaired '('")),
    case("parentheses 1000 deep", ["t"] + ["("] * 1000 + ["-name", "w3"] + [")"] * 1000,
         stdout="t/w3\n"),
    case("parentheses nested too deeply", ["t"] + ["("] * 20000 + ["-name", "w3"] + [")"] * 20000,
         **die("expression nested too deeply")),
    case("-regex with groups nested too deeply",
         ["t", "-regex", "\\(" * 15000 + "a" + "\\)" * 15000],
         **die("bad regex '" + "\\(" * 15000 + "a" + "\\)" * 15000 + "': nested too deeply")),
    case("a lone )", ["t", "-name", "w3", ")"], stdout=b"",
         stderr=f"find: unrecognized: )\n{USAGE}", status=1),
    case(") is a path before the expression", [")", "-name", "w3"], **die(f"): {ENOENT}")),

    # ---- bad words ----
    case("an unknown word", ["t", "-bogus"], stdout=b"",
         stderr=f"find: unrecognized: -bogus\n{USAGE}", status=1),
    case("an unknown option letter", ["-X", "t"], stdout=b"",
         stderr=f"find: unrecognized: -X\n{USAGE}", status=1),
    case("-name without its argument", ["t", "-name"], **die("-name requires an argument")),
    case("-maxdepth without its argument", ["t", "-maxdepth"],
         **die("-maxdepth requires an argument")),
    case("an argument inside ( ) only", ["t", "(", "-name", ")", "w3"],
         **die("-name requires an argument")),
    case("nothing is walked after a parse error", ["t", "-print", "-bogus"], stdout=b"",
         stderr=f"find: unrecognized: -bogus\n{USAGE}", status=1),
    case("--help", ["--help"], stdout=b"", stderr=USAGE, status=0),

    # ---- links ----
    case("without -L links are not followed", ["t", "-name", "f.c"], stdout="t/a/f.c\n"),
    case("-L follows links", ["-L", "t", "-name", "f.c"], stdout=paths("t/a/f.c", "t/lnk/f.c")),
    case("-L: a dangling link stays a link", ["-L", "t", "-type", "l"], stdout="t/dangling\n"),
    case("-follow in the expression", ["t", "-follow", "-name", "f.c"],
         stdout=paths("t/a/f.c", "t/lnk/f.c")),
    case("a link as a path without -H", ["t/lnk"], stdout="t/lnk\n"),
    case("-H follows a link named as a path",
         ["-H", "t/lnk", "-maxdepth", "1"],
         stdout=paths("t/lnk", "t/lnk/b", "t/lnk/f.c", "t/lnk/Up.C")),
    case("-H does not follow links below", ["-H", "t", "-name", "f.c"], stdout="t/a/f.c\n"),
    case("-HL and -P together", ["-HLP", "t", "-name", "f.c"],
         stdout=paths("t/a/f.c", "t/lnk/f.c")),
    case("-P is accepted", ["-P", "t", "-name", "f.c"], stdout="t/a/f.c\n"),

    # ---- -exec ... ; ----
    case("-exec an applet run in this process", ["t", "-name", "w3", "-exec", "echo", "<{}>",
                                                  ";"], stdout="<t/w3>\n"),
    case("-exec an applet run in a forked child",
         ["t", "-name", "w3", "-exec", "head", "-c", "2", "{}", ";"], stdout="ab"),
    case("-exec an applet run by executing the toolbox",
         ["t", "-name", "w3", "-exec", "cat", "{}", ";"], stdout="abc"),
    case("-exec an outside program", ["t", "-name", "w3", "-exec", SH, "-c", 'echo "[$1]"',
                                      "sh", "{}", ";"], stdout="[t/w3]\n"),
    case("-exec a program by path", ["t", "-name", "exe.sh", "-exec", "t/exe.sh", "{}", ";"],
         stdout="run t/exe.sh\n"),
    case("-exec: every {} in every word", ["t", "-name", "w3", "-exec", "echo", "{}:{}", "x{}",
                                           ";"], stdout="t/w3:t/w3 xt/w3\n"),
    case("-exec output and -print keep their order",
         ["t", "-name", "w3", "-print", "-exec", "cat", "{}", ";", "-exec", "echo", ";",
          "-exec", "head", "-c1", "{}", ";", "-print"], stdout="t/w3\nabc\na" + "t/w3\n"),
    case("-exec is true when the command exits 0", ["t", "-name", "w3", "-exec", "true", ";",
                                                    "-print"], stdout="t/w3\n"),
    case("-exec is false when it fails", ["t", "-name", "w3", "-exec", "false", ";", "-print"]),
    case("-exec with an outside program that fails",
         ["t", "-name", "w3", "-exec", SH, "-c", "exit 3", ";", "-o", "-name", "w3", "-print"],
         stdout="t/w3\n"),
    case("-exec turns the default print off", ["t", "-name", "w3", "-exec", "true", ";"]),
    case("-exec of a missing program", ["t", "-name", "w3", "-exec", "./nosuchprog", "{}", ";"],
         **die(f"./nosuchprog: {ENOENT}")),
    case("-exec without a terminator", ["t", "-exec", "echo", "{}"],
         **die("-exec requires an argument")),
    case("-exec without a command", ["t", "-exec", ";"], **die("-exec requires an argument")),
    case("-exec inside parentheses", ["t", "(", "-name", "w3", "-exec", "echo", "{}", ";", ")"],
         stdout="t/w3\n"),

    # ---- -exec ... {} + ----
    case("-exec {} +: one command for all names",
         ["t", "-maxdepth", "1", "-type", "d", "-exec", "echo", "{}", "+"],
         stdout=lambda out: out.count(b"\n") == 1 and
         sorted(out.split()) == [b"t", b"t/a", b"t/c"]),
    case("-exec {} +: the word is repeated per name",
         ["t", "-name", "[wb][3i]*", "-exec", "echo", "-", "<{}>", "+"],
         stdout=lambda out: out.count(b"\n") == 1 and
         sorted(out.split()) == [b"-", b"<t/big>", b"<t/w3>"]),
    case("-exec {} + with an outside program",
         ["t", "-name", "w3", "-exec", SH, "-c", 'echo "$# $*"', "sh", "{}", "+"],
         stdout="1 t/w3\n"),
    case("-exec {} + is true", ["t", "-name", "w3", "-exec", "false", "{}", "+", "-print"],
         stdout="t/w3\n", status=1),
    case("-exec {} +: no names, no command", ["t", "-name", "zz", "-exec", "echo", "{}", "+"]),
    case("-exec {} + that fails: status 1", ["t", "-name", "w3", "-exec", "false", "{}", "+"],
         status=1),
    case("-exec + without {}", ["t", "-exec", "echo", "+"],
         **die("only one '{}' allowed for -exec +")),
    case("-exec {} {} +", ["t", "-exec", "echo", "{}", "{}", "+"],
         **die("only one '{}' allowed for -exec +")),
    case("-exec {} + runs before -quit ends find",
         ["t", "-name", "w3", "-exec", "echo", "{}", "+", "-quit"], stdout="t/w3\n"),

    # ---- -ok ----
    case("-ok answered yes", ["t", "-name", "w3", "-ok", "echo", "{}", ";"], stdin="y\n",
         stdout="t/w3\n", stderr="echo t/w3 ?"),
    case("-ok answered no is false", ["t", "-name", "w3", "(", "-ok", "echo", "{}", ";", "-o",
                                      "-print", ")"], stdin="no\n", stdout="t/w3\n",
         stderr="echo t/w3 ?"),
    case("-ok: a blank before the answer", ["t", "-name", "w3", "-ok", "echo", "x", "{}", ";"],
         stdin="  Yes\n", stdout="x t/w3\n", stderr="echo x t/w3 ?"),
    case("-ok: end of input is no", ["t", "-name", "w3", "-ok", "echo", "{}", ";"],
         stderr="echo t/w3 ?"),
    case("-ok: one answer per file", ["t", "(", "-name", "w3", "-o", "-name", "big", ")",
                                      "-ok", "echo", "{}", ";"],
         stdin="y\nn\n", stdout=lambda out: out in (b"t/w3\n", b"t/big\n"),
         stderr=lambda err: sorted(err.split(b"?")) == [b"", b"echo t/big ", b"echo t/w3 "]),
    case("-ok does not take +", ["t", "-ok", "echo", "{}", "+"],
         **die("-ok requires an argument")),
]


# ---- cases that need more than the table ----

def run_find(argv, **kw):
    return subprocess.run(argv, executable=args.pelmora, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, **kw)


def extra_checks():
    failures = []

    # /dev/full: the write error is reported at the end.
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["find", "t", "-name", "w3"], executable=args.pelmora, cwd=BASE,
                           stdout=full, stderr=subprocess.PIPE, timeout=60)
    if (p.stderr, p.returncode) != (f"find: standard output: {ENOSPC}\n".encode(), 1):
        failures.append(f"/dev/full: {p.stderr!r} {p.returncode}")

    # The "+" form runs again when the names reach the argument limit.
    # A small stack makes the limit small (128 KiB).
    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, resource.RLIM_INFINITY))

    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        names = [f"{i:04d}" + "n" * 95 for i in range(1500)]
        for d in ("d", "tg"):
            os.mkdir(os.path.join(work, d))
        for n in names:
            open(os.path.join(work, "tg", n), "w").close()
            os.symlink("../tg/" + n, os.path.join(work, "d", n))
        p = run_find(["find", "d", "-type", "l", "-exec", "echo", "{}", "+"], cwd=work,
                     preexec_fn=small_stack)
        batches = [line.split() for line in p.stdout.decode().splitlines()]
        words = sorted(w for b in batches for w in b)
        if len(batches) < 2 or words != sorted("d/" + n for n in names) or p.returncode:
            failures.append(f"-exec + over the limit: {len(batches)} lines, "
                            f"status {p.returncode}")
        else:
            # A batch that fails before the last one counts too: the
            # first name of the first batch now leads nowhere.
            os.unlink(os.path.join(work, "tg", batches[0][0][2:]))
            p = run_find(["find", "d", "-type", "l", "-exec", "head", "-c0", "{}", "+"],
                         cwd=work, preexec_fn=small_stack)
            if p.returncode != 1 or f"{batches[0][0]}".encode() not in p.stderr:
                failures.append(f"-exec + with a failing first batch: {p.stderr!r} "
                                f"status {p.returncode}")

    # An unreadable directory: -empty reports it, the walk too.  In a user
    # namespace of its own the process is an ordinary user of the
    # directory's owner and cannot ignore its permissions.
    def as_ordinary_user(argv, cwd):
        p = subprocess.run(["unshare", "--user", "--map-user=1000", "--map-group=1000",
                            sys.executable, "-c",
                            "import os,sys; os.execv(sys.argv[1], sys.argv[2:])",
                            args.pelmora] + argv, cwd=cwd,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.stdout, p.stderr.decode(), p.returncode

    if have_namespaces():
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            os.chmod(work, 0o755)
            locked = os.path.join(work, "locked")
            os.mkdir(locked)
            os.chmod(locked, 0)
            denied = f"find: locked: {EACCES}\n"
            try:
                for argv, want in (
                        (["find", "locked", "-empty"], (b"", denied * 2, 1)),
                        # -depth still acts on the directory it could not read.
                        (["find", "locked", "-depth"], (b"locked\n", denied, 1))):
                    got = as_ordinary_user(argv, work)
                    if got != want:
                        failures.append(f"unreadable directory {argv}: {got!r}")
            finally:
                os.chmod(locked, 0o755)

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


# ---- -xdev (inside a private mount namespace) ----

def xdev_cases(root):
    return [
        Case("-xdev: a mount point is listed, not entered", ["find", "t", "-xdev"], cwd=root,
             stdout=paths("t", "t/f", "t/m", "t/m2")),
        Case("-xdev with -depth", ["find", "t", "-xdev", "-depth"], cwd=root,
             stdout=paths("t", "t/f", "t/m", "t/m2")),
        # Every starting path's file system counts, wherever it is met.
        Case("-xdev with a path on the other file system", ["find", "t", "t/m/in", "-xdev"],
             cwd=root, stdout=paths("t", "t/f", "t/m", "t/m2", "t/m/in", "t/m/in/deep",
                                    "t/m/in", "t/m/in/deep")),
        Case("without -xdev", ["find", "t"], cwd=root,
             stdout=paths("t", "t/f", "t/m", "t/m2", "t/m/in", "t/m/in/deep", "t/m2/x")),
    ]


def run_xdev_inside():
    root = args.xdev
    for d in ("t/m", "t/m2"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(root, d)], check=True)
    os.makedirs(os.path.join(root, "t/m/in"))
    open(os.path.join(root, "t/m/in/deep"), "w").close()
    open(os.path.join(root, "t/m2/x"), "w").close()
    run_table(args, xdev_cases(root))


def run_xdev_outside():
    if not have_namespaces() or not shutil.which("mount"):
        print("SKIP -xdev: no mount namespaces")
        return 0
    with tempfile.TemporaryDirectory(prefix="pelt.") as root:
        for d in ("t/m", "t/m2"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "t/f"), "w").close()
        cmd = ns_prefix(mount=True) + [sys.executable, os.path.abspath(__file__),
                                       "--pelmora", args.pelmora, "--xdev", root]
        if args.pattern:
            cmd += ["-k", args.pattern]
        return 1 if subprocess.run(cmd, timeout=120).returncode else 0


if args.xdev:
    run_xdev_inside()

failures = run_xdev_outside()
if not args.pattern:
    failures |= extra_checks()
try:
    run_table(args, cases)
except SystemExit as e:
    failures |= 1 if e.code else 0
sys.exit(failures)
