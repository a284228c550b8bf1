#!/usr/bin/env python3
# The multi-call front end and dispatch by argv[0].
# ctest-labels: smoke
import os
import re
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import BANNER, Case, main_args, run, run_table  # noqa: E402

REGISTRY = os.path.join(os.path.dirname(__file__), "..", "..", "core", "applets.reg")


def registry():
    """(name, install directory) of every applet, in table order."""
    out = []
    with open(REGISTRY, encoding="utf-8") as f:
        for line in f:
            if line.startswith("@"):
                fields = line[1:].split()
                out.append((fields[0], fields[2]))
    return sorted(out, key=lambda a: a[0].encode())


APPLETS = registry()
NAMES = [n for n, _ in APPLETS]

FIXED = (
    "Pelmora is free software: one small program that stands in for\n"
    "the many programs of a Unix user space.\n"
    "\n"
    "Usage: pelmora [function [arguments]...]\n"
    "   or: pelmora --list[-full]\n"
    "   or: pelmora --install [-s] [DIR]\n"
    "   or: function [arguments]...\n"
    "\n"
    "\tPelmora combines many common Unix utilities into one\n"
    "\texecutable.  Its shell runs the built-in applets without\n"
    "\tsearching PATH, so no link is needed for each applet;\n"
    "\tan external program must be run by its full path\n"
    "\t(such as /sbin/ip instead of ip).\n"
    "\n"
    "Currently defined functions:\n")


def wrapped(width):
    """The applet list wrapped the way the general help wraps it."""
    out, col = "", 0
    for name in NAMES:
        n = len(name)
        if width - n - 3 > col:
            if col == 0:
                out += "\t"
                col = 6
            else:
                out += ", "
        else:
            out += ",\n\t"
            col = 6
        out += name
        col += n + 2
    return out + "\n"


HELP80 = BANNER + FIXED + wrapped(80)
LIST = "".join(n + "\n" for n in NAMES)
LIST_FULL = "".join(d[1:] + n + "\n" for n, d in APPLETS)


def links_made(kind):
    def check(work, result):
        d = os.path.join(work, "d")
        got = sorted(os.listdir(d))
        if got != sorted(NAMES):
            return f"links {got} != applets"
        for n in NAMES:
            st = os.lstat(os.path.join(d, n))
            if kind == "sym" and not stat.S_ISLNK(st.st_mode):
                return f"{n} is not a symbolic link"
            if kind == "hard" and st.st_ino != os.stat(args.pelmora).st_ino:
                return f"{n} is not a hard link of the executable"
        return None
    return check


def mkdir_d(work):
    os.mkdir(os.path.join(work, "d"))


def install_twice(work):
    mkdir_d(work)
    r = run(args.pelmora, ["pelmora", "--install", "-s", os.path.join(work, "d")])
    assert r.status == 0 and r.stderr == b"", r.stderr


args = main_args()
first = NAMES[0]
no_such = [(f"{{WORK}}/missing/{n}: No such file or directory") for n in NAMES]

cases = [
    # The front end without arguments and under a longer name.
    Case("no arguments: general help on stdout", ["pelmora"], stdout=HELP80),
    Case("a name that begins with pelmora", ["pelmora-static"], stdout=HELP80),
    Case("login-shell dash is dropped", ["-pelmora"], stdout=HELP80),
    Case("started through a path", ["/opt/x/pelmora"], stdout=HELP80),
    Case("help wraps at COLUMNS", ["pelmora"], env={"COLUMNS": "20"},
         stdout=BANNER + FIXED + wrapped(20)),
    Case("--help is the general help", ["pelmora", "--help"], stdout=HELP80),
    Case("--help pelmora is the general help", ["pelmora", "--help", "pelmora"],
         stdout=HELP80),

    # Listing.
    Case("--list", ["pelmora", "--list"], stdout=LIST),
    Case("--list-full", ["pelmora", "--list-full"], stdout=LIST_FULL),
    Case("--listing counts as the full form", ["pelmora", "--listing"], stdout=LIST_FULL),

    # Installing links.
    Case("--install -s DIR makes symbolic links",
         ["pelmora", "--install", "-s", "{WORK}/d"], setup=mkdir_d,
         check=links_made("sym")),
    Case("--install DIR makes hard links",
         ["pelmora", "--install", "{WORK}/d"], setup=mkdir_d,
         check=links_made("hard")),
    Case("a second --install reports nothing",
         ["pelmora", "--install", "-s", "{WORK}/d"], setup=install_twice,
         check=links_made("sym")),
    Case("--install into a missing directory reports each link, status 0",
         ["pelmora", "--install", "-s", "{WORK}/missing"],
         stderr="".join(f"pelmora: {m}\n" for m in no_such)),

    # The --help check before an applet runs, and who is exempt from it.
    Case("[ by a path still has its help checked", ["/usr/bin/[", "--help"],
         stderr=BANNER + "\nNo help available\n"),
    Case("[ by its bare name is exempt", ["[", "--help"], stderr="[: missing ]\n", status=2),
    Case("true is exempt", ["true", "--help"]),
    Case("echo is exempt", ["echo", "--help"], stdout="--help\n"),
    Case("test is exempt", ["test", "--help"]),
    Case("--help through the front end", ["pelmora", "--help", "[["],
         stderr=re.compile(re.escape(BANNER) + r"\nUsage: \[\[ .*\n", re.S)),

    # Unknown names.
    Case("unknown applet by argv[0]", ["nosuchapplet"],
         stderr="nosuchapplet: applet not found\n", status=127),
    Case("unknown applet through a path", ["/usr/bin/nosuch"],
         stderr="nosuch: applet not found\n", status=127),
    Case("dash before the directory part", ["-/x/nosuch"],
         stderr="nosuch: applet not found\n", status=127),
    Case("dash after the directory part stays", ["/x/-nosuch"],
         stderr="-nosuch: applet not found\n", status=127),
    Case("pelmora APPLET takes the last component", ["pelmora", "/bin/nosuch", "-l"],
         stderr="nosuch: applet not found\n", status=127),
    Case("--help of an unknown applet", ["pelmora", "--help", "nosuch"],
         stderr="nosuch: applet not found\n", status=127),
    Case("lookup is case-sensitive", ["PELMORA"],
         stderr="PELMORA: applet not found\n", status=127),
]

run_table(args, cases)
