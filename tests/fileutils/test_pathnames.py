#!/usr/bin/env python3
# Path-name applets: basename, dirname, readlink, realpath, pwd, which and
# mktemp, against a tree of files, links and directories built here.
# ctest-labels: smoke
import atexit
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, BANNER, Case, main_args, run, run_table  # noqa: E402





args = main_args()

# ---- the fixture tree ----
#
# T/file                 regular file
# T/dir/inner            regular file in a directory
# T/rel -> file          relative link
# T/abs -> T/file        absolute link
# T/chain1 -> chain2 -> rel -> file
# T/loopa -> loopb -> loopa
# T/dangling -> missing  (T/missing does not exist)
# T/dir/up -> ../nothere dangling link with a directory part
# T/linkdir -> dir
# T/real/ and T/sym -> real, T/other/ (for pwd)
# T/bin1/prog, T/bin2/prog executable; T/bin3/prog not executable;
# T/bin4/prog a directory; T/bin1/data not executable
T = os.path.realpath(tempfile.mkdtemp(prefix="pelt.paths."))
atexit.register(shutil.rmtree, T, True)


def build_tree():
    def write(rel, mode=0o644):
        path = os.path.join(T, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, mode)

    write("file")
    write("dir/inner")
    for rel, target in (("rel", "file"), ("abs", os.path.join(T, "file")),
                        ("chain1", "chain2"), ("chain2", "rel"),
                        ("loopa", "loopb"), ("loopb", "loopa"),
                        ("dangling", "missing"), ("dir/up", "../nothere"),
                        ("linkdir", "dir"), ("sym", "real")):
        os.symlink(target, os.path.join(T, rel))
    os.mkdir(os.path.join(T, "real"))
    os.mkdir(os.path.join(T, "other"))
    write("bin1/prog", 0o755)
    write("bin1/data", 0o644)
    write("bin2/prog", 0o755)
    write("bin3/prog", 0o644)
    os.makedirs(os.path.join(T, "bin4", "prog"))


build_tree()
ELOOP = os.strerror(40)
ENOENT = os.strerror(2)
EINVAL = os.strerror(22)


def at(*parts):
    return os.path.join(T, *parts)


def default_path_hit(name, every=False):
    hits = [d + "/" + name for d in ("/sbin", "/usr/sbin", "/bin", "/usr/bin")
            if os.path.isfile(d + "/" + name) and os.access(d + "/" + name, os.X_OK)]
    return "".join(h + "\n" for h in (hits if every else hits[:1]))


cases = [
    # ---- basename ----
    Case("basename drops the directory and trailing slashes", ["basename", "/usr/lib/"],
         stdout="lib\n"),
    Case("basename of / is /", ["basename", "/"], stdout="/\n"),
    Case("basename of // is /", ["basename", "//"], stdout="/\n"),
    Case("basename of a bare name", ["basename", "a//"], stdout="a\n"),
    Case("basename of the empty name", ["basename", ""], stdout="\n"),
    Case("basename removes a suffix", ["basename", "src/file.c", ".c"], stdout="file\n"),
    Case("basename removes only a shorter suffix", ["basename", ".c", ".c"], stdout=".c\n"),
    Case("basename keeps a suffix that does not end the name",
         ["basename", "a.c.h", ".c"], stdout="a.c.h\n"),
    Case("basename suffix after slash stripping", ["basename", "x/lib.so/", ".so"],
         stdout="lib\n"),
    Case("basename -s applies to every name", ["basename", "-s", ".c", "a.c", "d/b.c", "c.h"],
         stdout="a\nb\nc.h\n"),
    Case("basename -a takes every operand as a name", ["basename", "-a", "x/y", "z/", "/"],
         stdout="y\nz\n/\n"),
    Case("basename stops options at the first name", ["basename", "x", "-a"],
         stdout="x\n"),
    Case("basename -- lets a name start with a dash", ["basename", "--", "-a"],
         stdout="-a\n"),
    Case("basename with three operands is a usage error", ["basename", "a", "b", "c"],
         stderr=usage("basename"), status=1),
    Case("basename without operands is a usage error", ["basename"],
         stderr=usage("basename"), status=1),

    # ---- dirname ----
    Case("dirname of an absolute name", ["dirname", "/usr/lib"], stdout="/usr\n"),
    Case("dirname of a bare name is .", ["dirname", "file"], stdout=".\n"),
    Case("dirname ignores trailing slashes", ["dirname", "usr/lib/"], stdout="usr\n"),
    Case("dirname of a top-level name", ["dirname", "/usr/"], stdout="/\n"),
    Case("dirname of /", ["dirname", "/"], stdout="/\n"),
    Case("dirname of the empty name", ["dirname", ""], stdout=".\n"),
    Case("dirname collapses slashes between parts", ["dirname", "a//b//"], stdout="a\n"),
    Case("dirname after --", ["dirname", "--", "-x/y"], stdout="-x\n"),
    Case("dirname without operand", ["dirname"], stderr=usage("dirname"), status=1),
    Case("dirname with two operands", ["dirname", "a", "b"], stderr=usage("dirname"),
         status=1),

    # ---- readlink ----
    Case("readlink prints a relative target as written", ["readlink", "rel"], cwd=T,
         stdout="file\n"),
    Case("readlink prints an absolute target", ["readlink", "abs"], cwd=T,
         stdout=at("file") + "\n"),
    Case("readlink follows one level only", ["readlink", "chain1"], cwd=T,
         stdout="chain2\n"),
    Case("readlink -n leaves out the newline", ["readlink", "-n", "rel"], cwd=T,
         stdout="file"),
    Case("readlink of a dangling link", ["readlink", "dangling"], cwd=T,
         stdout="missing\n"),
    Case("readlink of a regular file fails silently", ["readlink", "file"], cwd=T,
         status=1),
    Case("readlink of a missing file fails silently", ["readlink", "missing"], cwd=T,
         status=1),
    Case("readlink -v of a regular file", ["readlink", "-v", "file"], cwd=T,
         stderr="readlink: file: cannot read link: not a symlink\n", status=1),
    Case("readlink -v of a missing file", ["readlink", "-v", "missing"], cwd=T,
         stderr=f"readlink: missing: cannot read link: {ENOENT}\n", status=1),
    Case("readlink -s and -q are accepted", ["readlink", "-sq", "rel"], cwd=T,
         stdout="file\n"),
    Case("readlink -f follows a chain", ["readlink", "-f", "chain1"], cwd=T,
         stdout=at("file") + "\n"),
    Case("readlink -f of a plain file", ["readlink", "-f", "file"], cwd=T,
         stdout=at("file") + "\n"),
    Case("readlink -f through a linked directory and ..",
         ["readlink", "-f", "linkdir/../linkdir/./inner"], cwd=T,
         stdout=at("dir", "inner") + "\n"),
    Case("readlink -f of /", ["readlink", "-f", "/"], stdout="/\n"),
    Case("readlink -f allows a missing last component", ["readlink", "-f", "./missing"],
         cwd=T, stdout=at("missing") + "\n"),
    Case("readlink -f of a missing name in a linked directory",
         ["readlink", "-f", at("linkdir", "new")], stdout=at("dir", "new") + "\n"),
    Case("readlink -f resolves a dangling link to its target",
         ["readlink", "-f", "dangling"], cwd=T, stdout=at("missing") + "\n"),
    Case("readlink -f resolves a dangling link from its own directory",
         ["readlink", "-f", "dir/up"], cwd=T, stdout=at("nothere") + "\n"),
    Case("readlink -f fails silently on a missing directory",
         ["readlink", "-f", "nodir/x"], cwd=T, status=1),
    Case("readlink -f fails silently on a loop", ["readlink", "-f", "loopa"], cwd=T,
         status=1),
    Case("readlink -fv reports a loop", ["readlink", "-fv", "loopa"], cwd=T,
         stderr=f"readlink: loopa: {ELOOP}\n", status=1),
    Case("readlink -fn", ["readlink", "-fn", "rel"], cwd=T, stdout=at("file")),
    Case("readlink without operand", ["readlink"], stderr=usage("readlink"), status=1),
    Case("readlink with two operands", ["readlink", "rel", "abs"], cwd=T,
         stderr=usage("readlink"), status=1),

    # ---- realpath ----
    Case("realpath of several names", ["realpath", "chain1", ".", "linkdir/", "abs"], cwd=T,
         stdout=at("file") + "\n" + T + "\n" + at("dir") + "\n" + at("file") + "\n"),
    Case("realpath goes on after failures",
         ["realpath", "loopa", "rel", "nodir/x", "dir/../missing"], cwd=T,
         stdout=at("file") + "\n" + at("missing") + "\n",
         stderr=f"realpath: loopa: {ELOOP}\nrealpath: nodir/x: {ENOENT}\n", status=1),
    Case("realpath of a dangling link", ["realpath", at("dangling")],
         stdout=at("missing") + "\n"),
    Case("realpath without operand", ["realpath"], stderr=usage("realpath"), status=1),

    # ---- pwd ----
    Case("pwd is physical by default", ["pwd"], cwd=at("sym"), env={"PWD": at("sym")},
         stdout=at("real") + "\n"),
    Case("pwd -L prints a valid PWD", ["pwd", "-L"], cwd=at("sym"), env={"PWD": at("sym")},
         stdout=at("sym") + "\n"),
    Case("pwd -P ignores PWD", ["pwd", "-P"], cwd=at("sym"), env={"PWD": at("sym")},
         stdout=at("real") + "\n"),
    Case("pwd -LP is physical", ["pwd", "-LP"], cwd=at("sym"), env={"PWD": at("sym")},
         stdout=at("real") + "\n"),
    Case("pwd -L with a stale PWD", ["pwd", "-L"], cwd=at("sym"),
         env={"PWD": at("other")}, stdout=at("real") + "\n"),
    Case("pwd -L with a PWD that does not exist", ["pwd", "-L"], cwd=at("sym"),
         env={"PWD": at("gone")}, stdout=at("real") + "\n"),
    Case("pwd -L with a .. component in PWD", ["pwd", "-L"], cwd=at("sym"),
         env={"PWD": at("sym", "..", "sym")}, stdout=at("real") + "\n"),
    Case("pwd -L with a . component in PWD", ["pwd", "-L"], cwd=at("sym"),
         env={"PWD": T + "/./sym"}, stdout=at("real") + "\n"),
    Case("pwd -L with a relative PWD", ["pwd", "-L"], cwd=at("sym"), env={"PWD": "sym"},
         stdout=at("real") + "\n"),
    Case("pwd -L with PWD unset", ["pwd", "-L"], cwd=at("sym"), env={"PWD": None},
         stdout=at("real") + "\n"),
    Case("pwd -L allows doubled slashes", ["pwd", "-L"], cwd=at("sym"),
         env={"PWD": T + "//sym/"}, stdout=T + "//sym/\n"),

    # ---- which ----
    Case("which takes the first executable along PATH", ["which", "prog"],
         env={"PATH": ":".join(at(d) for d in ("bin3", "bin4", "bin1", "bin2"))},
         stdout=at("bin1", "prog") + "\n"),
    Case("which -a prints every executable",
         ["which", "-a", "prog"],
         env={"PATH": ":".join(at(d) for d in ("bin3", "bin1", "bin4", "bin2"))},
         stdout=at("bin1", "prog") + "\n" + at("bin2", "prog") + "\n"),
    Case("which skips files without execute permission and directories",
         ["which", "prog"], env={"PATH": at("bin3") + ":" + at("bin4")}, status=1),
    Case("which of a non-executable file", ["which", "data"], env={"PATH": at("bin1")},
         status=1),
    Case("which: an empty element is the current directory", ["which", "prog"],
         cwd=at("bin2"), env={"PATH": ":" + at("bin1")}, stdout="./prog\n"),
    Case("which -a: a trailing empty element", ["which", "-a", "prog"],
         cwd=at("bin2"), env={"PATH": at("bin1") + ":"},
         stdout=at("bin1", "prog") + "\n./prog\n"),
    Case("which: an empty PATH is the current directory", ["which", "prog"],
         cwd=at("bin2"), env={"PATH": ""}, stdout="./prog\n"),
    Case("which: relative elements stay relative", ["which", "prog"], cwd=T,
         env={"PATH": "bin3:bin2"}, stdout="bin2/prog\n"),
    Case("which: unset PATH searches the system directories", ["which", "sh"],
         env={"PATH": None}, stdout=default_path_hit("sh")),
    Case("which -a: unset PATH", ["which", "-a", "sh"], env={"PATH": None},
         stdout=default_path_hit("sh", every=True)),
    Case("which of an absolute executable", ["which", at("bin1", "prog")],
         env={"PATH": ""}, stdout=at("bin1", "prog") + "\n"),
    Case("which of an absolute non-executable", ["which", at("bin3", "prog")], status=1),
    Case("which of an absolute directory", ["which", at("bin4", "prog")], status=1),
    Case("which of a relative name with a slash", ["which", "bin1/prog", "./bin3/prog"],
         cwd=T, env={"PATH": at("bin2")}, stdout="bin1/prog\n", status=1),
    Case("which: one missing command makes the status 1",
         ["which", "nosuch", "prog"], env={"PATH": at("bin1")},
         stdout=at("bin1", "prog") + "\n", status=1),
    Case("which without operands", ["which"], stderr=usage("which"), status=1),
]


# ---- mktemp ----

def made(kind, mode, where=None):
    """Check that the printed name matches where (a regular expression of
    the directory part, "." relative to the case's directory) + six
    random characters, and that it is a kind ("file", "dir" or None for
    nothing) with mode."""
    def check(work, r):
        name = r.stdout.decode().rstrip("\n")
        if not re.fullmatch(where + r"[A-Za-z0-9]{6}", name):
            return f"name {name!r} does not match {where!r}"
        path = os.path.join(work, name)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return None if kind is None else f"{path} was not made"
        try:
            if kind is None:
                return f"{path} exists after a dry run"
            if kind == "file" and not stat.S_ISREG(st.st_mode):
                return f"{path} is not a regular file"
            if kind == "dir" and not stat.S_ISDIR(st.st_mode):
                return f"{path} is not a directory"
            if stat.S_IMODE(st.st_mode) != mode:
                return f"{path} has mode {oct(stat.S_IMODE(st.st_mode))}"
            return None
        finally:
            # Names under /tmp are outside the case's directory.
            if name.startswith("/tmp/"):
                (os.rmdir if kind == "dir" else os.unlink)(name)
    return check


def subdirs(*names):
    def setup(work):
        for n in names:
            os.mkdir(os.path.join(work, n))
    return setup


def nothing_made(work, r):
    left = sorted(os.listdir(work))
    return None if left == ["sub"] or not left else f"left behind: {left}"


ANY = re.compile(r".*\n", re.S)
cases += [
    Case("mktemp makes a file under /tmp", ["mktemp"], env={"TMPDIR": None},
         stdout=ANY, check=made("file", 0o600, r"/tmp/tmp\.")),
    Case("mktemp uses TMPDIR", ["mktemp"], env={"TMPDIR": "sub"}, setup=subdirs("sub"),
         stdout=ANY, check=made("file", 0o600, r"sub/tmp\.")),
    Case("mktemp -d makes a private directory", ["mktemp", "-d"], env={"TMPDIR": "sub"},
         setup=subdirs("sub"), stdout=ANY, check=made("dir", 0o700, r"sub/tmp\.")),
    Case("mktemp -p DIR beats TMPDIR", ["mktemp", "-p", "sub", "x.XXXXXX"],
         env={"TMPDIR": "other"}, setup=subdirs("sub", "other"), stdout=ANY,
         check=made("file", 0o600, r"sub/x\.")),
    Case("mktemp -p '' falls back to TMPDIR", ["mktemp", "-p", "", "x.XXXXXX"],
         env={"TMPDIR": "sub"}, setup=subdirs("sub"), stdout=ANY,
         check=made("file", 0o600, r"sub/x\.")),
    Case("mktemp --tmpdir=DIR", ["mktemp", "--tmpdir=sub", "-d"], env={"TMPDIR": None},
         setup=subdirs("sub"), stdout=ANY, check=made("dir", 0o700, r"sub/tmp\.")),
    Case("mktemp --tmpdir takes the template as an operand", ["mktemp", "--tmpdir", "y.XXXXXX"],
         env={"TMPDIR": "sub"}, setup=subdirs("sub"), stdout=ANY,
         check=made("file", 0o600, r"sub/y\.")),
    Case("mktemp -t puts the template under TMPDIR", ["mktemp", "-t", "t.XXXXXX"],
         env={"TMPDIR": "sub"}, setup=subdirs("sub"), stdout=ANY,
         check=made("file", 0o600, r"sub/t\.")),
    Case("mktemp TEMPLATE alone is taken as written", ["mktemp", "a.XXXXXX"],
         env={"TMPDIR": "sub"}, setup=subdirs("sub"), stdout=ANY,
         check=made("file", 0o600, r"a\.")),
    Case("mktemp keeps fixed text before the X's", ["mktemp", "--directory", "Xa.XXXXXX"],
         stdout=ANY, check=made("dir", 0o700, r"Xa\.")),
    Case("mktemp -u makes nothing", ["mktemp", "-u", "-p", "sub"], setup=subdirs("sub"),
         stdout=ANY, check=lambda w, r: made(None, 0, r"sub/tmp\.")(w, r) or nothing_made(w, r)),
    Case("mktemp --dry-run -d makes nothing", ["mktemp", "--dry-run", "-d", "n.XXXXXX"],
         stdout=ANY, check=lambda w, r: made(None, 0, r"n\.")(w, r) or nothing_made(w, r)),
    Case("mktemp: a template without X's", ["mktemp", "abc"],
         stderr=f"mktemp: {EINVAL}\n", status=1, check=nothing_made),
    Case("mktemp: five X's are too few", ["mktemp", "abcXXXXX"],
         stderr=f"mktemp: {EINVAL}\n", status=1, check=nothing_made),
    Case("mktemp: X's not at the end", ["mktemp", "XXXXXX.txt"],
         stderr=f"mktemp: {EINVAL}\n", status=1, check=nothing_made),
    Case("mktemp -u: a bad template", ["mktemp", "-u", "abc"],
         stderr=f"mktemp: {EINVAL}\n", status=1),
    Case("mktemp -q: a bad template fails silently", ["mktemp", "-q", "abc"], status=1),
    Case("mktemp: a missing directory", ["mktemp", "-d", "/nonexistent/XXXXXX"],
         stderr=f"mktemp: {ENOENT}\n", status=1),
    Case("mktemp -q: a missing directory", ["mktemp", "-d", "-q", "/nonexistent/XXXXXX"],
         status=1),
    Case("mktemp: two templates", ["mktemp", "aXXXXXX", "bXXXXXX"],
         stderr=usage("mktemp"), status=1, check=nothing_made),
]


# ---- output failures and a vanished current directory ----

def run_special_cases():
    special = [
        ("basename to a full device", ["basename", "a/b"], None),
        ("dirname to a full device", ["dirname", "a/b"], None),
        ("readlink to a full device", ["readlink", at("rel")], None),
        ("realpath to a full device", ["realpath", T], None),
        ("pwd to a full device", ["pwd"], None),
        ("which to a full device", ["which", "prog"], {"PATH": at("bin1")}),
    ]
    failed = ran = 0
    enospc = os.strerror(28)
    for name, argv, env in special:
        if args.pattern and args.pattern not in name:
            continue
        ran += 1
        full_env = dict(os.environ, **(env or {}))
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=args.pelmora, stdout=full,
                               stderr=subprocess.PIPE, env=full_env, timeout=30)
        want = f"{argv[0]}: standard output: {enospc}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            failed += 1
            print(f"FAIL {name}: status {p.returncode}, stderr {p.stderr!r}")

    want = f"pwd: getcwd: {ENOENT}\n".encode()
    for option in ("-P", "-L"):
        name = f"pwd {option} in a removed directory"
        if args.pattern and args.pattern not in name:
            continue
        ran += 1
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            d = os.path.join(work, "d")
            os.mkdir(d)
            # PWD names the directory that is gone, so -L cannot use it.
            p = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" pwd "$3"',
                                "sh", d, args.pelmora, option], capture_output=True,
                               env=dict(os.environ, PWD=d), timeout=30)
        if p.returncode != 1 or p.stdout != b"" or p.stderr != want:
            failed += 1
            print(f"FAIL {name}: status {p.returncode}, stdout {p.stdout!r}, "
                  f"stderr {p.stderr!r}")
    print(f"{ran - failed}/{ran} special cases passed")
    return failed


failures = run_special_cases()
try:
    run_table(args, cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
