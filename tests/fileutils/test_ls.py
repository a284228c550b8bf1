#!/usr/bin/env python3
# ls: hidden names, one-per-line and column layouts at given widths, the
# long format (numeric ids here, names from a private /etc/passwd and
# /etc/group inside a mount namespace), sorts, type marks, inode numbers
# and sizes, symbolic links, recursion, colour, unprintable names, missing
# files and unreadable directories.
#
# The trees are built once, with fixed times, under one temporary
# directory; every case runs with TZ=UTC.  Fields the file system decides
# (inode numbers, block counts, directory sizes) are read back with lstat.
# ctest-labels: smoke
import atexit
import calendar
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, PtySession, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, reachable_program, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true",
                   help="(internal) run the cases that need a private /etc")


args = main_args(extra_options)
os.environ.pop("COLUMNS", None)
os.environ.pop("LINES", None)
ENOENT = os.strerror(2)
EACCES = os.strerror(13)
ENOSPC = os.strerror(28)
NOW = int(time.time())


def T(y, mo, d, h=0, mi=0, s=0):
    return calendar.timegm((y, mo, d, h, mi, s))


def mkfile(path, data=b"", mode=0o644, mtime=None, atime=None, size=None):
    with open(path, "wb") as f:
        f.write(data)
        if size is not None:
            f.truncate(size)
    os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime if atime is None else atime, mtime))


def mkdir(path, mode=0o755):
    os.mkdir(path)
    os.chmod(path, mode)


def symlink(target, path, mtime=T(2001, 2, 3, 4, 5, 6)):
    os.symlink(target, path)
    os.utime(path, (mtime, mtime), follow_symlinks=False)


def settime(path, mtime):
    os.utime(path, (mtime, mtime), follow_symlinks=False)


def hm(t):
    return time.strftime("%b %e %H:%M", time.gmtime(t))


def yr(t):
    tm = time.gmtime(t)
    return time.strftime("%b %e", tm) + f" {tm.tm_year:5d}"


def human(v):
    """Sizes the file system decides, shown the way -h shows them."""
    if v == 0:
        return "0"
    tenth = n = 0
    while v > 1023:
        tenth = ((v % 1024) * 10 + 512) // 1024
        v //= 1024
        n += 1
    if tenth == 10:
        v, tenth = v + 1, 0
    return str(v) if n == 0 else f"{v}.{tenth}{'KMGTPEZY'[n - 1]}"


def long_line(path, name, when, owner=None, size=None, tail=""):
    """One line of -l output; owner defaults to the numeric ids (-n)."""
    st = os.lstat(path)
    if owner is None:
        owner = f"{st.st_uid:<8} {st.st_gid:<8} "
    if size is None:
        size = f"{st.st_size:9d} "
    return (f"{stat.filemode(st.st_mode):<10} {st.st_nlink:4d} {owner}{size}"
            f"{when} {name}{tail}\n")


def total(directory, names, human_form=False):
    blocks = sum(os.lstat(os.path.join(directory, n)).st_blocks for n in names)
    kib = (1 + blocks) // 2
    return f"total {human(kib * 1024):<7}\n" if human_form else f"total {kib}\n"


def lines(*items):
    return "".join(i + "\n" for i in items)


# ---- the trees ----

ROOT = tempfile.mkdtemp(prefix="pelt.ls.")
os.chmod(ROOT, 0o755)
atexit.register(shutil.rmtree, ROOT, True)


def R(*parts):
    return os.path.join(ROOT, *parts)


OLD = T(2001, 2, 3, 4, 5, 6)


def build_trees():
    # plain: hidden names, a subdirectory, old times.
    mkdir(R("plain"))
    mkfile(R("plain", "alpha"), b"hello", 0o644, OLD)
    mkfile(R("plain", "beta.txt"), b"x" * 1536, 0o600, T(2010, 6, 1, 12))
    mkfile(R("plain", "gamma"), b"", 0o755, T(2005, 5, 5, 5, 5, 5))
    mkfile(R("plain", ".hidden"), b"", 0o644, OLD)
    mkfile(R("plain", "..dots"), b"", 0o644, OLD)
    mkdir(R("plain", "sub"))
    mkfile(R("plain", "sub", "inner"), b"", 0o644, T(2002, 1, 1))
    settime(R("plain", "sub"), T(2003, 3, 3, 3, 3, 3))
    mkdir(R("empty"))

    # types: one of each kind, links to them.
    mkdir(R("types"))
    mkdir(R("types", "dir"))
    mkfile(R("types", "dir", "inside"), b"", 0o644, OLD)
    settime(R("types", "dir"), OLD)
    mkfile(R("types", "exe"), b"#!/bin/sh\n", 0o755, OLD)
    mkfile(R("types", "plain"), b"12345678", 0o644, OLD)
    os.mkfifo(R("types", "fifo"))
    os.chmod(R("types", "fifo"), 0o644)
    settime(R("types", "fifo"), OLD)
    s = socket.socket(socket.AF_UNIX)
    s.bind(R("types", "sock"))
    s.close()
    os.chmod(R("types", "sock"), 0o755)
    settime(R("types", "sock"), OLD)
    symlink("plain", R("types", "lnk"))
    symlink("dir", R("types", "dirlink"))
    symlink("missing", R("types", "dangle"))

    # sorts: sizes, times and extensions in different orders.
    mkdir(R("sorts"))
    for name, size, year in (("a.z", 10, 2001), ("b.c", 300, 2003), ("c", 2000, 2002),
                             ("d.a", 300, 2004)):
        mkfile(R("sorts", name), b"", 0o644, T(year, 1, 1), size=size)
    mkdir(R("vers"))
    for name in ("file1", "file10", "file100", "file9"):
        mkfile(R("vers", name))
    mkdir(R("group"))
    for name in ("a", "c"):
        mkfile(R("group", name))
    for name in ("b", "d"):
        mkdir(R("group", name))

    # ctimes: change, modification and access times each in another order
    # (ls compares whole seconds).
    mkdir(R("ctimes"))
    for name, myear, ayear in (("x", 2002, 2006), ("y", 2003, 2004), ("z", 2001, 2005)):
        mkfile(R("ctimes", name), b"", 0o644, T(myear, 1, 1), atime=T(ayear, 7, 1))
    for name in ("y", "x", "z"):
        if name != "y":
            time.sleep(1.02)
        os.chmod(R("ctimes", name), 0o640)

    # times: the recent and the distant forms of the date.
    mkdir(R("times"))
    for name, t in (("recent", NOW - 7200), ("old200", NOW - 200 * 86400),
                    ("future", NOW + 1200), ("soon", NOW + 600)):
        mkfile(R("times", name), b"", 0o644, t)

    # cols and widths: names for the column layouts.
    mkdir(R("cols"))
    for name in "abcde":
        mkfile(R("cols", name))
    mkdir(R("widths"))
    for name in ("long_name", "mid", "x"):
        mkfile(R("widths", name))

    # sizes: exact sizes (the big one sparse) for -h.
    mkdir(R("sizes"))
    mkfile(R("sizes", "big"), b"", 0o644, OLD, size=5 * 1024 * 1024)
    mkfile(R("sizes", "k"), b"k" * 1536, 0o644, OLD)
    mkfile(R("sizes", "small"), b"s" * 300, 0o644, OLD)

    # names: bytes that cannot be shown as they are.
    mkdir(R("names"))
    for name in (b"a\nb", b"tab\tx", b"caf\xc3\xa9", b'q"\\', b"bad\xff"):
        mkfile(os.path.join(ROOT.encode(), b"names", name))

    # rec and loop: recursion.
    mkdir(R("rec"))
    mkfile(R("rec", "file"))
    mkdir(R("rec", "sub"))
    mkfile(R("rec", "sub", "inner"))
    mkdir(R("rec", "sub", "deep"))
    mkfile(R("rec", "sub", "deep", "leaf"))
    mkdir(R("rec", ".hid"))
    mkfile(R("rec", ".hid", "x"))
    mkdir(R("loop"))
    os.symlink(".", R("loop", "self"))

    # locked: a directory only its owner may read.
    mkdir(R("locked"), 0o700)


def L(name, argv, where=None, stdout="", stderr="", status=0, env=None):
    e = {"TZ": "UTC"}
    e.update(env or {})
    return Case(name, ["ls"] + argv, cwd=R(where) if where else ROOT, stdout=stdout,
                stderr=stderr, status=status, env=e)


def missing(name):
    return f"ls: {name}: {ENOENT}\n"


def esc(code, text):
    return f"\033[{code}m{text}\033[m"


def table_cases():
    P = lambda *n: R("plain", *n)  # noqa: E731
    gid = os.lstat(R("plain", "alpha")).st_gid
    plain_long = (long_line(P("alpha"), "alpha", "Feb  3  2001")
                  + long_line(P("beta.txt"), "beta.txt", "Jun  1  2010")
                  + long_line(P("gamma"), "gamma", "May  5  2005")
                  + long_line(P("sub"), "sub", "Mar  3  2003"))
    plain_names = ("alpha", "beta.txt", "gamma", "sub")
    Y = lambda *n: R("types", *n)  # noqa: E731
    ino = lambda *n: os.lstat(R(*n)).st_ino  # noqa: E731
    blk = lambda *n: os.lstat(R(*n)).st_blocks  # noqa: E731
    ct = lambda n: os.lstat(R("ctimes", n)).st_ctime  # noqa: E731

    cases = [
        # ---- what is listed ----
        L("no operand lists the current directory, one per line into a pipe", [], "plain",
          lines(*plain_names)),
        L("-a adds every name beginning with '.'", ["-a"], "plain",
          lines(".", "..", "..dots", ".hidden", *plain_names)),
        L("-A adds them but not . and ..", ["-A"], "plain",
          lines("..dots", ".hidden", *plain_names)),
        L("an empty directory prints nothing", ["empty"]),
        L("a file and a directory: the file, a blank line, a header", ["plain/alpha", "plain/sub"],
          stdout="plain/alpha\n\nplain/sub:\ninner\n"),
        L("two directories get headers, in sorted order", ["plain/sub", "empty"],
          stdout="empty:\n\nplain/sub:\ninner\n"),
        L("a missing operand is reported and the rest listed",
          ["sub", "nosuch", "alpha"], "plain", "alpha\n\nsub:\ninner\n", missing("nosuch"), 1),
        L("a missing file alone", ["nosuch"], stderr=missing("nosuch"), status=1),
        L("-d lists directories themselves, sorted with the files", ["-d", "sub", "alpha"], "plain",
          "alpha\nsub\n"),
        L("-d without operands lists .", ["-d"], "plain", ".\n"),
        L("-d turns -R off", ["-dR", "rec"], stdout="rec\n"),
        L("-k and -T are accepted", ["-k", "-T", "4", "alpha"], "plain", "alpha\n"),

        # ---- long format ----
        L("-ln: mode, links, numeric ids, size, old dates with the year", ["-ln"], "plain",
          total(P(), plain_names) + plain_long),
        L("-n alone is the long format", ["-n"], "plain", total(P(), plain_names) + plain_long),
        L("-l on an empty directory prints a zero total", ["-ln", "empty"], stdout="total 0\n"),
        L("-ld shows the directory itself", ["-lnd", "sub"], "plain",
          long_line(P("sub"), "sub", "Mar  3  2003")),
        L("-g drops the owner column", ["-gn", "alpha"], "plain",
          long_line(P("alpha"), "alpha", "Feb  3  2001", owner=f"{gid:<8} ")),
        L("--full-time shows the whole date and the zone", ["-n", "--full-time", "alpha"], "plain",
          long_line(P("alpha"), "alpha", "2001-02-03 04:05:06 +0000")),
        L("--full-time in another zone", ["--full-time", "-n", "alpha"], "plain",
          long_line(P("alpha"), "alpha", "2001-02-02 23:05:06 -0500"), env={"TZ": "EST5"}),
        L("recent and future dates", ["-ln"], "times",
          "total 0\n"
          + long_line(R("times", "future"), "future", yr(NOW + 1200))
          + long_line(R("times", "old200"), "old200", yr(NOW - 200 * 86400))
          + long_line(R("times", "recent"), "recent", hm(NOW - 7200))
          + long_line(R("times", "soon"), "soon", hm(NOW + 600))),
        L("a character device shows major and minor", ["-ln", "/dev/null"],
          stdout=re.compile(r"crw-rw-rw-    1 \d+ +\d+ +   1,   3 \w{3} [ \d]\d "
                            r"( \d{4}|\d\d:\d\d) /dev/null\n")),
        L("-h: sizes for people", ["-lnh"], "sizes",
          total(R("sizes"), ("big", "k", "small"), True)
          + long_line(R("sizes", "big"), "big", "Feb  3  2001", size="   5.0M ")
          + long_line(R("sizes", "k"), "k", "Feb  3  2001", size="   1.5K ")
          + long_line(R("sizes", "small"), "small", "Feb  3  2001", size="    300 ")),

        # ---- times ----
        L("-c without -l sorts by change time", ["-c"], "ctimes", "z\nx\ny\n"),
        L("-u without -l sorts by access time", ["-u"], "ctimes", "x\nz\ny\n"),
        L("-t sorts by modification time", ["-t"], "ctimes", "y\nx\nz\n"),
        L("-c then -u: the last one counts", ["-c", "-u"], "ctimes", "x\nz\ny\n"),
        L("-u then -c: the last one counts", ["-u", "-c"], "ctimes", "z\nx\ny\n"),
        L("-lc sorts by name and shows the change time", ["-lnc"], "ctimes",
          "total 0\n" + "".join(long_line(R("ctimes", n), n, hm(ct(n))) for n in "xyz")),
        L("-lu shows the access time", ["-lnu"], "ctimes",
          "total 0\n" + "".join(long_line(R("ctimes", n), n, f"Jul  1  {y}")
                                for n, y in (("x", 2006), ("y", 2004), ("z", 2005)))),
        L("-ltu sorts by the access time it shows", ["-lntu"], "ctimes",
          "total 0\n" + "".join(long_line(R("ctimes", n), n, f"Jul  1  {y}")
                                for n, y in (("x", 2006), ("z", 2005), ("y", 2004)))),

        # ---- sorts ----
        L("default order is by name", [], "sorts", "a.z\nb.c\nc\nd.a\n"),
        L("-r reverses it", ["-r"], "sorts", "d.a\nc\nb.c\na.z\n"),
        L("-S: largest first, equal sizes by name", ["-S"], "sorts", "c\nb.c\nd.a\na.z\n"),
        L("-Sr reverses every comparison", ["-Sr"], "sorts", "a.z\nd.a\nb.c\nc\n"),
        L("-t: newest first", ["-t"], "sorts", "d.a\nb.c\nc\na.z\n"),
        L("-tr: oldest first", ["-tr"], "sorts", "a.z\nc\nb.c\nd.a\n"),
        L("-t then -S sorts by size", ["-t", "-S"], "sorts", "c\nb.c\nd.a\na.z\n"),
        L("-S then -t sorts by time", ["-S", "-t"], "sorts", "d.a\nb.c\nc\na.z\n"),
        L("-X: by extension, none first", ["-X"], "sorts", "c\nd.a\nb.c\na.z\n"),
        L("-Xr", ["-Xr"], "sorts", "a.z\nb.c\nd.a\nc\n"),
        L("-lS shows the sizes in order", ["-lnS"], "sorts",
          total(R("sorts"), ("a.z", "b.c", "c", "d.a"))
          + "".join(long_line(R("sorts", n), n, f"Jan  1  {y}")
                    for n, y in (("c", 2002), ("b.c", 2003), ("d.a", 2004), ("a.z", 2001)))),
        L("-v: numbers inside names by value", ["-v"], "vers", "file1\nfile9\nfile10\nfile100\n"),
        L("without -v byte order", [], "vers", "file1\nfile10\nfile100\nfile9\n"),
        L("-vr", ["-vr"], "vers", "file100\nfile10\nfile9\nfile1\n"),
        L("--group-directories-first", ["--group-directories-first"], "group", "b\nd\na\nc\n"),
        L("--group-directories-first with -r reverses the grouping too",
          ["--group-directories-first", "-r"], "group", "c\na\nd\nb\n"),
        L("--group-directories-first with -F", ["-F", "--group-directories-first"], "group",
          "b/\nd/\na\nc\n"),

        # ---- layouts and widths ----
        L("-x -w 10: across the rows, column width 3", ["-x", "-w", "10"], "cols",
          "a  b  c\nd  e\n"),
        L("-C -w 10: down the columns", ["-C", "-w", "10"], "cols", "a  c  e\nb  d\n"),
        L("-C -w 6: two columns of three rows", ["-C", "-w", "6"], "cols", "a  d\nb  e\nc\n"),
        L("-C -w 5: fewer than two columns is one", ["-C", "-w", "5"], "cols",
          "a\nb\nc\nd\ne\n"),
        L("-C -w 0", ["-Cw0"], "cols", "a\nb\nc\nd\ne\n"),
        L("-C takes the width from COLUMNS minus one", ["-C"], "cols", "a  c  e\nb  d\n",
          env={"COLUMNS": "11"}),
        L("-w beats COLUMNS", ["-C", "-w", "79"], "cols", "a  b  c  d  e\n",
          env={"COLUMNS": "11"}),
        L("-C without a terminal or COLUMNS uses 79 columns", ["-C"], "cols", "a  b  c  d  e\n"),
        L("-C with wide names", ["-C", "-w", "22"], "widths", "long_name  x\nmid\n"),
        L("-x with wide names", ["-x", "-w", "22"], "widths", "long_name  mid\nx\n"),
        L("-C narrower than two columns", ["-C", "-w", "21"], "widths", "long_name\nmid\nx\n"),
        L("-C then -1: one per line", ["-C", "-1"], "cols", "a\nb\nc\nd\ne\n"),
        L("-1 then -x: across", ["-1", "-x", "-w", "10"], "cols", "a  b  c\nd  e\n"),
        L("-l then -C: columns, no total", ["-l", "-C", "-w", "10"], "cols", "a  c  e\nb  d\n"),
        L("-C then -n: long format", ["-C", "-n", "a"], "cols",
          long_line(R("cols", "a"), "a", hm(os.lstat(R("cols", "a")).st_mtime))),
        L("-i before each name", ["-i"], "widths",
          "".join(f"{ino('widths', n):7d} {n}\n" for n in ("long_name", "mid", "x"))),
        L("-i widens the columns by 8", ["-i", "-C", "-w", "60"], "widths",
          f"{ino('widths', 'long_name'):7d} long_name".ljust(19)
          + f"{ino('widths', 'mid'):7d} mid".ljust(19) + f"{ino('widths', 'x'):7d} x\n"),
        L("-s: a total and KiB before each name", ["-s", "sizes"],
          stdout=total(R("sizes"), ("big", "k", "small"))
          + "".join(f"{blk('sizes', n) // 2:6d} {n}\n" for n in ("big", "k", "small"))),
        L("-s widens the columns by 5", ["-s", "-x", "-w", "24"], "cols",
          "total 0\n     0 a     0 b     0 c\n     0 d     0 e\n"),
        L("-sh: human-readable blocks and total", ["-sh", "sizes"],
          stdout=total(R("sizes"), ("big", "k", "small"), True)
          + "".join(f"{human(blk('sizes', n) * 512):>7} {n}\n" for n in ("big", "k", "small"))),
        L("-Q quotes and widens", ["-Q", "-x", "-w", "20"], "cols",
          '"a"  "b"  "c"  "d"\n"e"\n'),

        # ---- type marks and links ----
        L("-F marks every type", ["-F"], "types",
          "dangle@\ndir/\ndirlink@\nexe*\nfifo|\nlnk@\nplain\nsock=\n"),
        L("-p marks directories only", ["-p"], "types",
          "dangle\ndir/\ndirlink\nexe\nfifo\nlnk\nplain\nsock\n"),
        L("-lF: links show the target's mark", ["-lnF"], "types",
          total(Y(), ("dangle", "dir", "dirlink", "exe", "fifo", "lnk", "plain", "sock"))
          + long_line(Y("dangle"), "dangle", "Feb  3  2001", tail=" -> missing")
          + long_line(Y("dir"), "dir", "Feb  3  2001", tail="/")
          + long_line(Y("dirlink"), "dirlink", "Feb  3  2001", tail=" -> dir/")
          + long_line(Y("exe"), "exe", "Feb  3  2001", tail="*")
          + long_line(Y("fifo"), "fifo", "Feb  3  2001", tail="|")
          + long_line(Y("lnk"), "lnk", "Feb  3  2001", tail=" -> plain")
          + long_line(Y("plain"), "plain", "Feb  3  2001")
          + long_line(Y("sock"), "sock", "Feb  3  2001", tail="=")),
        L("-lp: only directory marks", ["-lnp", "dirlink", "dir", "plain"], "types",
          long_line(Y("dirlink"), "dirlink", "Feb  3  2001", tail=" -> dir/")
          + long_line(Y("plain"), "plain", "Feb  3  2001")
          + "\ndir:\ntotal 0\n"
          + long_line(Y("dir", "inside"), "inside", "Feb  3  2001")),
        L("a link to a directory operand is followed", ["dirlink"], "types", "inside\n"),
        L("with -F it is not", ["-F", "dirlink"], "types", "dirlink@\n"),
        L("with -F -H it is", ["-FH", "dirlink"], "types", "inside\n"),
        L("-l shows the link itself", ["-ln", "dirlink"], "types",
          long_line(Y("dirlink"), "dirlink", "Feb  3  2001", tail=" -> dir")),
        L("-lH follows a link operand", ["-lnH", "dirlink"], "types",
          "total 0\n" + long_line(Y("dir", "inside"), "inside", "Feb  3  2001")),
        L("-lL shows the target under the link's name", ["-lnL", "lnk"], "types",
          long_line(Y("plain"), "lnk", "Feb  3  2001")),
        L("-L follows links inside directories; a dangling one is an error", ["-FL"], "types",
          "dir/\ndirlink/\nexe*\nfifo|\nlnk\nplain\nsock=\n", missing("./dangle"), 1),
        L("-H then -L: -L counts", ["-H", "-L", "-F"], "types",
          "dir/\ndirlink/\nexe*\nfifo|\nlnk\nplain\nsock=\n", missing("./dangle"), 1),
        L("-L then -H: only operands are followed", ["-L", "-H", "-F"], "types",
          "dangle@\ndir/\ndirlink@\nexe*\nfifo|\nlnk@\nplain\nsock=\n"),
        L("a dangling link operand is listed as itself", ["dangle"], "types", "dangle\n"),
        L("-L on a dangling link operand", ["-L", "dangle"], "types", "", missing("dangle"), 1),

        # ---- recursion ----
        L("-R lists subdirectories after each directory", ["-R", "rec"],
          stdout="rec:\nfile\nsub\n\nrec/sub:\ndeep\ninner\n\nrec/sub/deep:\nleaf\n"),
        L("-R without operands starts at .", ["-R"], "rec",
          ".:\nfile\nsub\n\n./sub:\ndeep\ninner\n\n./sub/deep:\nleaf\n"),
        L("-RA goes into hidden directories", ["-RA", "rec"],
          stdout="rec:\n.hid\nfile\nsub\n\nrec/.hid:\nx\n\nrec/sub:\ndeep\ninner\n\n"
                 "rec/sub/deep:\nleaf\n"),
        L("-Ra lists . and .. but does not go into them", ["-Ra", "rec/sub"],
          stdout="rec/sub:\n.\n..\ndeep\ninner\n\nrec/sub/deep:\n.\n..\nleaf\n"),
        L("-Rr reverses the order of the subdirectories too", ["-Rr", "rec"],
          stdout="rec:\nsub\nfile\n\nrec/sub:\ninner\ndeep\n\nrec/sub/deep:\nleaf\n"),
        L("-R with a file operand", ["-R", "rec/sub", "rec/file"],
          stdout="rec/file\n\nrec/sub:\ndeep\ninner\n\nrec/sub/deep:\nleaf\n"),
        L("-R does not follow a link to .", ["-R", "loop"], stdout="loop:\nself\n"),
        L("-RL stops at a directory it is already inside", ["-RL", "loop"],
          stdout="loop:\nself\n",
          stderr="ls: recursion detected, omitting directory 'loop/self'\n", status=1),

        # ---- colour ----
        L("--color=always colours by type", ["--color=always"], "types",
          "".join(esc(c, n) + "\n" for c, n in (
              ("1;36", "dangle"), ("1;34", "dir"), ("1;36", "dirlink"), ("1;32", "exe"),
              ("0;35", "fifo"), ("1;36", "lnk"), ("0;0", "plain"), ("1;35", "sock")))),
        L("--color with -F: the mark after the colour", ["--color", "-F", "dir", "exe"], "types",
          esc("1;32", "exe") + "*\n\ndir:\n" + esc("0;0", "inside") + "\n"),
        L("--color with -l colours the link and its target", ["-ln", "--color=yes", "dangle",
                                                              "dirlink", "lnk"], "types",
          long_line(Y("dangle"), esc("1;36", "dangle"), "Feb  3  2001",
                    tail=" -> " + esc("1;31", "missing"))
          + long_line(Y("dirlink"), esc("1;36", "dirlink"), "Feb  3  2001",
                      tail=" -> " + esc("1;34", "dir"))
          + long_line(Y("lnk"), esc("1;36", "lnk"), "Feb  3  2001",
                      tail=" -> " + esc("0;0", "plain"))),
        L("a character device is coloured", ["--color=force", "/dev/null"],
          stdout=esc("1;35", "/dev/null") + "\n"),
        L("--color=al abbreviates always", ["--color=al", "exe"], "types",
          esc("1;32", "exe") + "\n"),
        L("--color=never", ["--color=never", "exe"], "types", "exe\n"),
        L("--color=no (a word beginning with n)", ["--color=no", "exe"], "types", "exe\n"),
        L("--color=auto into a pipe", ["--color=auto", "exe"], "types", "exe\n"),
        L("--color=tty into a pipe", ["--color=tty", "exe"], "types", "exe\n"),
        L("--color=a is ambiguous: no colour", ["--color=a", "exe"], "types", "exe\n"),
        L("--color=other: no colour", ["--color=other", "exe"], "types", "exe\n"),

        # ---- names that cannot be shown as they are ----
        L("unprintable bytes become ?", [], "names",
          "a?b\nbad?\ncaf??\nq\"\\\ntab?x\n"),
        L("UTF-8 names are kept in a UTF-8 locale", [], "names",
          "a?b\nbad?\ncaf\u00e9\nq\"\\\ntab?x\n", env={"LC_ALL": "C.UTF-8"}),
        L("columns count characters, not bytes", ["-C", "-w", "30"], "names",
          "a?b    caf\u00e9   tab?x\nbad?   q\"\\\n", env={"LC_ALL": "C.UTF-8"}),
        L("-Q escapes quotes and backslashes", ["-Q"], "names",
          '"a?b"\n"bad?"\n"caf??"\n"q\\"\\\\"\n"tab?x"\n'),
        L("-Q columns count the quotes and escapes", ["-Q", "-C", "-w", "30"], "names",
          '"a?b"    "caf\u00e9"   "tab?x"\n"bad?"   "q\\"\\\\"\n', env={"LC_ALL": "C.UTF-8"}),

        # ---- usage ----
        L("--help", ["--help"], stderr=usage("ls")),
        L("an unknown option", ["-Z"], stderr="ls: invalid option -- 'Z'\n" + usage("ls"),
          status=1),
        L("-w needs a number", ["-w", "x"], stderr="ls: invalid number 'x'\n", status=1),
    ]
    return cases


# ---- cases the table cannot express ----

def special_cases():
    failed = ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    def wanted(name):
        return not args.pattern or args.pattern in name

    env = dict(os.environ, TZ="UTC", LC_ALL="C")
    name = "a full standard output"
    if wanted(name):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(["ls", "-l"], executable=args.pelmora, cwd=R("plain"), env=env,
                               stdout=full, stderr=subprocess.PIPE, timeout=30)
        want = f"ls: standard output: {ENOSPC}\n".encode()
        report(name, p.returncode == 1 and p.stderr == want,
               f"status {p.returncode}, stderr {p.stderr!r}")

    # On a terminal: columns by default, at the terminal's width minus one.
    for cols, want in ((20, b"a  b  c  d  e\r\n"), (8, b"a  d\r\nb  e\r\nc\r\n")):
        name = f"a terminal {cols} columns wide gets columns"
        if wanted(name):
            s = PtySession(["ls"], executable=args.pelmora, cwd=R("cols"), cols=cols,
                           env={"LC_ALL": "C"})
            status = s.wait()
            report(name, status == 0 and s.buffer == want, f"status {status}, {s.buffer!r}")
    for term, want in (("xterm", b"\033[1;32mexe\033[m\r\n"), ("dumb", b"exe\r\n")):
        name = f"--color=auto on a terminal with TERM={term}"
        if wanted(name):
            s = PtySession(["ls", "--color=auto", "exe"], executable=args.pelmora,
                           cwd=R("types"), env={"TERM": term})
            status = s.wait()
            report(name, status == 0 and s.buffer == want, f"status {status}, {s.buffer!r}")

    # Root reads every directory; another user cannot read this one.
    name = "an unreadable directory"
    if wanted(name) and os.geteuid() == 0:
        p = subprocess.run(["ls", "plain/sub", "locked"], executable=reachable_program(args.pelmora),
                           cwd=ROOT, env=env, user=65534, capture_output=True, timeout=30)
        want_err = f"ls: can't open 'locked': {EACCES}\n".encode()
        report(name, p.returncode == 1 and p.stdout == b"locked:\n\nplain/sub:\ninner\n"
               and p.stderr == want_err,
               f"status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")
    print(f"{ran - failed}/{ran} special cases passed")
    return failed


# ---- owner names, inside a private mount namespace ----

PASSWD = "superu:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"
GROUP = "wheelz:x:0:\nstaff:x:1001:alice\n"


def inside():
    etc = tempfile.mkdtemp(prefix="pelt.etc.")
    for name, text in (("passwd", PASSWD), ("group", GROUP)):
        path = os.path.join(etc, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
    try:
        own = R("owners")
        mkdir(own)
        files = [("mine", None, "superu   wheelz   ", "wheelz   ", "0        0        ")]
        for name, ids, names, group, numbers in (
                ("alices", (1000, 1001), "alice    staff    ", "staff    ", "1000     1001     "),
                ("ghost", (4242, 4343), "4242     4343     ", "4343     ", "4242     4343     ")):
            mkfile(os.path.join(own, name), b"", 0o644, OLD)
            try:
                os.chown(os.path.join(own, name), *ids)
            except OSError:
                # Only the real root may give files away.
                os.unlink(os.path.join(own, name))
                continue
            files.append((name, ids, names, group, numbers))
        mkfile(os.path.join(own, "mine"), b"", 0o644, OLD)
        files.sort()

        def listing(field):
            return "total 0\n" + "".join(
                long_line(os.path.join(own, f[0]), f[0], "Feb  3  2001", owner=f[field])
                for f in files)

        cases = [
            L("-l shows user and group names, numbers for unknown ids", ["-l", "owners"],
              stdout=listing(2)),
            L("-g shows the group name only", ["-g", "owners"], stdout=listing(3)),
            L("-n shows numbers", ["-n", "owners"], stdout=listing(4)),
            L("-lgn: numeric group only", ["-lgn", "owners/mine"],
              stdout=long_line(os.path.join(own, "mine"), "owners/mine", "Feb  3  2001",
                               owner="0        ")),
            L("--full-time alone is the long format", ["--full-time", "owners/mine"],
              stdout=long_line(os.path.join(own, "mine"), "owners/mine",
                               "2001-02-03 04:05:06 +0000", owner="superu   wheelz   ")),
        ]
        run_table(args, cases)
    finally:
        for name in ("passwd", "group"):
            subprocess.run(["umount", "/etc/" + name])
        shutil.rmtree(etc, True)


def outside():
    failed = 0
    try:
        run_table(args, table_cases())
    except SystemExit as e:
        failed += e.code != 0
    failed += special_cases() != 0
    if have_namespaces():
        cmd = ns_prefix(mount=True) + [sys.executable, os.path.abspath(__file__),
                                       "--pelmora", args.pelmora, "--inside"]
        if args.pattern:
            cmd += ["-k", args.pattern]
        p = subprocess.run(cmd)
        failed += p.returncode != 0
    else:
        print("skipped: no namespaces for the owner-name cases")
    sys.exit(1 if failed else 0)


build_trees()
if args.inside:
    inside()
else:
    outside()
