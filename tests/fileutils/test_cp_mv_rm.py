#!/usr/bin/env python3
# cp, mv, rm, ln, link, unlink and install on small trees each case builds
# in its own directory; the whole tree is compared afterwards.  mv across
# file systems runs inside a private mount namespace with tmpfs mounts.
# ctest-labels: smoke
import atexit
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, can_run_in_nobodys_directory, have_namespaces,  # noqa: E402
                        in_nobodys_directory_case, main_args, ns_prefix, run_table, usage)


def extra_args(p):
    p.add_argument("--xdev", default=None,
                   help="(internal) run the cross-file-system cases on these mount points")


args = main_args(extra_args)
os.umask(0o022)

ENOENT = os.strerror(2)
EEXIST = os.strerror(17)
ENOTDIR = os.strerror(20)
EISDIR = os.strerror(21)
EINVAL = os.strerror(22)
EPERM = os.strerror(1)
ENOTEMPTY = os.strerror(39)
ENOSPC = os.strerror(28)
ENXIO = os.strerror(6)
IS_ROOT = os.geteuid() == 0
OLD, NEWER = 1000000000, 1100000000


# ---- building and inspecting trees ----

def make(work, entries, times=None):
    """Entries, in order: "dir/" a directory; (name, text[, mode]) a file;
    (name, "->target") a symbolic link; (name, "=other") a hard link;
    (name, "|") a FIFO.  times: {name: seconds}, set last (links not
    followed)."""
    for entry in entries:
        if isinstance(entry, str):
            os.makedirs(os.path.join(work, entry), exist_ok=True)
            continue
        name, what = entry[0], entry[1]
        path = os.path.join(work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if what.startswith("->"):
            os.symlink(what[2:], path)
        elif what.startswith("="):
            os.link(os.path.join(work, what[1:]), path)
        elif what == "|":
            os.mkfifo(path)
        else:
            with open(path, "w") as f:
                f.write(what)
            os.chmod(path, entry[2] if len(entry) > 2 else 0o644)
    for name, t in (times or {}).items():
        os.utime(os.path.join(work, name), (t, t), follow_symlinks=False)


def tree(*entries, times=None):
    return lambda work: make(work, entries, times)


def socket_at(name):
    """setup: a Unix socket named name (left bound, nobody listening)."""
    def setup(work):
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(os.path.join(work, name))
    return setup


def snapshot(root):
    """{relative name: "/" directory, "->target" link, "|" FIFO, or the
    text of a regular file}."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for n in dirs + files:
            path = os.path.join(top, n)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                seen[rel] = "->" + os.readlink(path)
            elif stat.S_ISDIR(st.st_mode):
                seen[rel] = "/"
            elif stat.S_ISFIFO(st.st_mode):
                seen[rel] = "|"
            else:
                with open(path, errors="replace") as f:
                    seen[rel] = f.read()
    return seen


def is_tree(expected, root=None):
    """Check: the tree (the case's directory, or root) is exactly expected
    (same form as snapshot; directories listed as "name/")."""
    want = {}
    for e in expected:
        if isinstance(e, str):
            want[e.rstrip("/")] = "/"
        else:
            want[e[0]] = e[1]

    def check(work, r):
        got = snapshot(root or work)
        if got != want:
            extra = {k: v for k, v in got.items() if want.get(k) != v}
            missing = {k: v for k, v in want.items() if got.get(k) != v}
            return f"tree differs: unexpected {extra}, expected {missing}"
        return None
    return check


def same_inode(a, b, want=True):
    def check(work, r):
        sa = os.lstat(os.path.join(work, a))
        sb = os.lstat(os.path.join(work, b))
        same = (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)
        return None if same == want else f"{a} and {b}: same inode is {same}"
    return check


def mode_is(name, mode):
    def check(work, r):
        m = stat.S_IMODE(os.lstat(os.path.join(work, name)).st_mode)
        return None if m == mode else f"{name} has mode {oct(m)}, not {oct(mode)}"
    return check


def mtime_is(name, t, want=True):
    def check(work, r):
        m = os.lstat(os.path.join(work, name)).st_mtime
        return None if (int(m) == t) == want else f"{name} has mtime {m}"
    return check


def owner_is(name, uid, gid):
    def check(work, r):
        st = os.lstat(os.path.join(work, name))
        got = (st.st_uid, st.st_gid)
        return None if got == (uid, gid) else f"{name} is owned by {got}"
    return check


def all_of(*checks):
    def check(work, r):
        for c in checks:
            msg = c(work, r)
            if msg:
                return msg
        return None
    return check


def both(*setups):
    def setup(work):
        for s in setups:
            s(work)
    return setup


FILES = tree(("a", "A\n"), ("b", "B\n"))
FILES_DIR = tree(("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"))
# f, a link to it, a directory with a relative link and a hard-link pair,
# and a link to that directory.
LINKS = tree(("f", "F\n"), ("l", "->f"), "d/", ("d/g", "G\n"), ("d/dl", "->../f"),
             ("d/h1", "H\n"), ("d/h2", "=d/h1"), ("ld", "->d"), ("dangling", "->nowhere"))
LINKS_TREE = [("f", "F\n"), ("l", "->f"), "d/", ("d/g", "G\n"), ("d/dl", "->../f"),
              ("d/h1", "H\n"), ("d/h2", "H\n"), ("ld", "->d"), ("dangling", "->nowhere")]


def with_links(*more):
    return is_tree(LINKS_TREE + list(more))


cases = []

# ---- cp: targets ----
cases += [
    Case("cp a b copies the file", ["cp", "a", "b"], setup=tree(("a", "A\n")),
         check=all_of(is_tree([("a", "A\n"), ("b", "A\n")]), same_inode("a", "b", False))),
    Case("cp over an existing file", ["cp", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "A\n")])),
    # A new file is not truncated, an existing one is: nothing of the
    # longer old data may stay behind.
    Case("cp over a longer file", ["cp", "a", "b"],
         setup=tree(("a", "A\n"), ("b", "old and longer\n")),
         check=is_tree([("a", "A\n"), ("b", "A\n")])),
    Case("cp -RT over a tree of longer files", ["cp", "-RT", "d", "x"],
         setup=tree("d/", ("d/f", "F\n"), ("d/g", ""), "x/", ("x/f", "old and longer\n"),
                    ("x/g", "old\n")),
         check=is_tree(["d/", ("d/f", "F\n"), ("d/g", ""), "x/", ("x/f", "F\n"), ("x/g", "")])),
    Case("cp through a link to a longer file", ["cp", "a", "l"],
         setup=tree(("a", "A\n"), ("t", "old and longer\n"), ("l", "->t")),
         check=is_tree([("a", "A\n"), ("l", "->t"), ("t", "A\n")])),
    # A link to nothing would make a file wherever it points.
    Case("cp does not write through a dangling link", ["cp", "a", "l"],
         setup=tree(("a", "A\n"), ("l", "->t")),
         stderr="cp: not writing through dangling symlink 'l'\n", status=1,
         check=is_tree([("a", "A\n"), ("l", "->t")])),
    Case("cp a dir copies into the directory", ["cp", "a", "d"], setup=FILES_DIR,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n")])),
    Case("cp into a directory named with trailing slashes", ["cp", "sub/a", "d//"],
         setup=tree("d/", ("sub/a", "A\n")),
         check=is_tree(["d/", ("d/a", "A\n"), "sub/", ("sub/a", "A\n")])),
    Case("cp of a file named with a trailing slash", ["cp", "sub/a/", "d"],
         setup=tree("d/", ("sub/a", "A\n")),
         stderr="cp: can't stat 'sub/a/': Path has non-directory component\n", status=1),
    Case("cp several files into a directory", ["cp", "a", "b", "d"], setup=FILES_DIR,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n"),
                        ("d/b", "B\n")])),
    Case("cp -R dir newdir copies the tree under the new name", ["cp", "-R", "d", "n"],
         setup=tree("d/", ("d/f", "F\n"), "d/e/", ("d/e/g", "G\n")),
         check=is_tree(["d/", ("d/f", "F\n"), "d/e/", ("d/e/g", "G\n"),
                        "n/", ("n/f", "F\n"), "n/e/", ("n/e/g", "G\n")])),
    Case("cp -R dir existing copies into existing", ["cp", "-R", "d", "x"],
         setup=tree("d/", ("d/f", "F\n"), "x/"),
         check=is_tree(["d/", ("d/f", "F\n"), "x/", "x/d/", ("x/d/f", "F\n")])),
    Case("cp -r with a trailing slash on the source", ["cp", "-r", "d/", "x"],
         setup=tree("d/", ("d/f", "F\n"), "x/"),
         check=is_tree(["d/", ("d/f", "F\n"), "x/", "x/d/", ("x/d/f", "F\n")])),
    Case("cp --recursive", ["cp", "--recursive", "d", "n"], setup=tree("d/", ("d/f", "F\n")),
         check=is_tree(["d/", ("d/f", "F\n"), "n/", ("n/f", "F\n")])),
    Case("cp without -R omits a directory", ["cp", "d", "n"], setup=FILES_DIR,
         stderr="cp: omitting directory 'd'\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n")])),
    Case("cp skips directories and copies the rest", ["cp", "d", "a", "x"],
         setup=tree(("a", "A\n"), "d/", "x/"),
         stderr="cp: omitting directory 'd'\n", status=1,
         check=is_tree([("a", "A\n"), "d/", "x/", ("x/a", "A\n")])),
    Case("cp a b c fails for each source when c is a file", ["cp", "a", "b", "c"],
         setup=both(FILES, tree(("c", "C\n"))),
         stderr=f"cp: can't stat 'c/a': {ENOTDIR}\ncp: can't stat 'c/b': {ENOTDIR}\n",
         status=1, check=is_tree([("a", "A\n"), ("b", "B\n"), ("c", "C\n")])),
    Case("cp a b c fails for each source when c is missing", ["cp", "a", "b", "c"],
         setup=FILES,
         stderr=f"cp: can't create 'c/a': {ENOENT}\ncp: can't create 'c/b': {ENOENT}\n",
         status=1, check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp of a missing source", ["cp", "nosuch", "b"], setup=FILES,
         stderr=f"cp: can't stat 'nosuch': {ENOENT}\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp goes on after a missing source", ["cp", "nosuch", "a", "d"], setup=FILES_DIR,
         stderr=f"cp: can't stat 'nosuch': {ENOENT}\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n")])),
    Case("cp to a name below a file", ["cp", "a", "b/x"], setup=FILES,
         stderr="cp: can't stat 'b/x': Path has non-directory component\n", status=1),
    Case("cp -T a existingdir is refused", ["cp", "-T", "a", "d"], setup=FILES_DIR,
         stderr="cp: 'd' is a directory\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n")])),
    Case("cp -T copies a file to the name given", ["cp", "-T", "a", "n"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("n", "A\n")])),
    Case("cp -RT merges a directory into an existing one", ["cp", "-RT", "d", "x"],
         setup=tree("d/", ("d/f", "F\n"), "x/", ("x/old", "O\n")),
         check=is_tree(["d/", ("d/f", "F\n"), "x/", ("x/old", "O\n"), ("x/f", "F\n")])),
    Case("cp -T with three operands", ["cp", "-T", "a", "b", "d"], setup=FILES_DIR,
         stderr=usage("cp"), status=1),
    Case("cp --no-target-directory", ["cp", "--no-target-directory", "a", "d"],
         setup=FILES_DIR, stderr="cp: 'd' is a directory\n", status=1),
    Case("cp -t DIR takes every operand as a source", ["cp", "-t", "d", "a", "b"],
         setup=FILES_DIR,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n"),
                        ("d/b", "B\n")])),
    Case("cp --target-directory=DIR", ["cp", "--target-directory=d", "a"], setup=FILES_DIR,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n")])),
    Case("cp -t with a missing directory", ["cp", "-t", "nodir", "a"], setup=FILES,
         stderr=f"cp: can't create 'nodir/a': {ENOENT}\n", status=1),
    Case("cp -t without a source", ["cp", "-t", "d"], setup=FILES_DIR,
         stderr=usage("cp"), status=1),
    Case("cp with one operand", ["cp", "a"], setup=FILES, stderr=usage("cp"), status=1),
    Case("cp without operands", ["cp"], stderr=usage("cp"), status=1),
    Case("cp -l and -s together", ["cp", "-l", "-s", "a", "x"], setup=FILES,
         stderr=usage("cp"), status=1),
    Case("cp with an unknown option", ["cp", "-Z", "a", "x"], setup=FILES,
         stderr=re.compile(r".*invalid option.*\n" + re.escape(usage("cp")), re.S),
         status=1),
    Case("cp --help", ["cp", "--help"], stderr=usage("cp"), status=0),
]

# ---- cp: the same file, and a directory into itself ----
cases += [
    Case("cp a file onto itself", ["cp", "a", "a"], setup=FILES,
         stderr="cp: 'a' and 'a' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp a file onto its hard link", ["cp", "a", "h"],
         setup=tree(("a", "A\n"), ("h", "=a")),
         stderr="cp: 'a' and 'h' are the same file\n", status=1,
         check=all_of(is_tree([("a", "A\n"), ("h", "A\n")]), same_inode("a", "h"))),
    Case("cp a file onto a link to itself", ["cp", "a", "l"],
         setup=tree(("a", "A\n"), ("l", "->a")),
         stderr="cp: 'a' and 'l' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("l", "->a")])),
    Case("cp -f a file onto itself", ["cp", "-f", "a", "./a"], setup=FILES,
         stderr="cp: 'a' and './a' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp -R dir into its own subdirectory", ["cp", "-R", "d", "d/sub"],
         setup=tree("d/", ("d/f", "F\n")),
         stderr="cp: recursion detected, omitting directory 'd/sub'\n", status=1,
         check=is_tree(["d/", ("d/f", "F\n"), "d/sub/", ("d/sub/f", "F\n")])),
    Case("cp -R dir into itself", ["cp", "-R", "d", "d"], setup=tree("d/", ("d/f", "F\n")),
         stderr="cp: recursion detected, omitting directory 'd/d'\n", status=1,
         check=is_tree(["d/", ("d/f", "F\n"), "d/d/", ("d/d/f", "F\n")])),
]

# ---- cp: symbolic and hard links ----
cases += [
    Case("cp follows a link by default", ["cp", "l", "x"], setup=LINKS,
         check=with_links(("x", "F\n"))),
    Case("cp -d copies a link as a link", ["cp", "-d", "l", "x"], setup=LINKS,
         check=with_links(("x", "->f"))),
    Case("cp -P copies a link as a link", ["cp", "-P", "l", "x"], setup=LINKS,
         check=with_links(("x", "->f"))),
    Case("cp --no-dereference", ["cp", "--no-dereference", "dangling", "x"], setup=LINKS,
         check=with_links(("x", "->nowhere"))),
    Case("cp of a dangling link", ["cp", "dangling", "x"], setup=LINKS,
         stderr=f"cp: can't stat 'dangling': {ENOENT}\n", status=1, check=with_links()),
    Case("cp -R keeps links inside the tree as links", ["cp", "-R", "d", "x"], setup=LINKS,
         check=with_links("x/", ("x/g", "G\n"), ("x/dl", "->../f"), ("x/h1", "H\n"),
                          ("x/h2", "H\n"))),
    Case("cp -R keeps hard links among the copies",
         ["cp", "-R", "d", "x"], setup=LINKS,
         check=all_of(same_inode("x/h1", "x/h2"), same_inode("x/h1", "d/h1", False))),
    Case("cp -R copies a link operand as a link", ["cp", "-R", "ld", "x"], setup=LINKS,
         check=with_links(("x", "->d"))),
    Case("cp -RL follows every link", ["cp", "-RL", "ld", "x"], setup=LINKS,
         check=with_links("x/", ("x/g", "G\n"), ("x/dl", "F\n"), ("x/h1", "H\n"),
                          ("x/h2", "H\n"))),
    Case("cp -RH follows the operand only", ["cp", "-RH", "ld", "x"], setup=LINKS,
         check=with_links("x/", ("x/g", "G\n"), ("x/dl", "->../f"), ("x/h1", "H\n"),
                          ("x/h2", "H\n"))),
    Case("cp -RH puts a followed directory into a directory", ["cp", "-RH", "ld", "e"],
         setup=both(LINKS, tree("e/")),
         check=with_links("e/", "e/ld/", ("e/ld/g", "G\n"), ("e/ld/dl", "->../f"),
                          ("e/ld/h1", "H\n"), ("e/ld/h2", "H\n"))),
    Case("cp -R --dereference", ["cp", "-R", "--dereference", "l", "x"], setup=LINKS,
         check=with_links(("x", "F\n"))),
    Case("cp -r keeps links as links", ["cp", "-r", "l", "x"], setup=LINKS,
         check=with_links(("x", "->f"))),
    Case("cp -l makes a hard link", ["cp", "-l", "a", "x"], setup=FILES,
         check=all_of(is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")]),
                      same_inode("a", "x"))),
    Case("cp --link into a directory", ["cp", "--link", "a", "b", "d"], setup=FILES_DIR,
         check=all_of(same_inode("a", "d/a"), same_inode("b", "d/b"))),
    Case("cp -l onto an existing file needs -f", ["cp", "-l", "a", "b"], setup=FILES,
         stderr=f"cp: can't create 'b': {EEXIST}\n", status=1,
         check=same_inode("a", "b", False)),
    Case("cp -lf replaces an existing file", ["cp", "-lf", "a", "b"], setup=FILES,
         check=all_of(is_tree([("a", "A\n"), ("b", "A\n")]), same_inode("a", "b"))),
    Case("cp -s makes a symbolic link", ["cp", "-s", "a", "x"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "->a")])),
    Case("cp --symbolic-link to a missing source", ["cp", "--symbolic-link", "gone", "x"],
         check=is_tree([("x", "->gone")])),
    Case("cp -R copies a FIFO as a FIFO", ["cp", "-R", "p", "x"], setup=tree(("p", "|")),
         check=is_tree([("p", "|"), ("x", "|")])),
]

# ---- cp: attributes ----
cases += [
    Case("cp applies the umask to a new file", ["cp", "a", "x"],
         setup=tree(("a", "A\n", 0o666), times={"a": OLD}),
         check=all_of(mode_is("x", 0o644), mtime_is("x", OLD, want=False))),
    Case("cp keeps the mode of an existing destination", ["cp", "a", "b"],
         setup=tree(("a", "A\n", 0o755), ("b", "B\n", 0o600)),
         check=all_of(mode_is("b", 0o600), is_tree([("a", "A\n"), ("b", "A\n")]))),
    Case("cp -p keeps mode and times", ["cp", "-p", "a", "x"],
         setup=tree(("a", "A\n", 0o666), times={"a": OLD}),
         check=all_of(mode_is("x", 0o666), mtime_is("x", OLD))),
    Case("cp -a keeps modes and times of a tree",
         ["cp", "-a", "d", "x"],
         setup=tree("d/", ("d/f", "F\n", 0o600), ("d/l", "->f"), "d/e/",
                    ("d/e/g", "G\n", 0o640), times={"d/f": OLD, "d/e/g": OLD, "d/l": OLD,
                                                    "d/e": NEWER, "d": OLD}),
         check=all_of(is_tree(["d/", ("d/f", "F\n"), ("d/l", "->f"), "d/e/", ("d/e/g", "G\n"),
                               "x/", ("x/f", "F\n"), ("x/l", "->f"), "x/e/",
                               ("x/e/g", "G\n")]),
                      mode_is("x/f", 0o600), mode_is("x/e/g", 0o640), mtime_is("x/f", OLD),
                      mtime_is("x/e/g", OLD), mtime_is("x/e", NEWER), mtime_is("x", OLD))),
    Case("cp -a keeps the mode of a directory", ["cp", "-a", "d", "x"],
         setup=both(tree("d/", ("d/f", "F\n")), lambda w: os.chmod(os.path.join(w, "d"), 0o750)),
         check=all_of(mode_is("x", 0o750), is_tree(["d/", ("d/f", "F\n"), "x/",
                                                    ("x/f", "F\n")]))),
    Case("cp -R gives a new directory the source's mode less the umask",
         ["cp", "-R", "d", "x"],
         setup=both(tree("d/", ("d/f", "F\n")), lambda w: os.chmod(os.path.join(w, "d"), 0o777)),
         check=mode_is("x", 0o755)),
    Case("cp --archive", ["cp", "--archive", "a", "x"],
         setup=tree(("a", "A\n", 0o640), times={"a": OLD}),
         check=all_of(mode_is("x", 0o640), mtime_is("x", OLD))),
]

# ---- cp: existing destinations ----
cases += [
    Case("cp -n leaves an existing destination", ["cp", "-n", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp --no-clobber copies to a missing destination", ["cp", "--no-clobber", "a", "x"],
         setup=FILES, check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")])),
    Case("cp -i with the answer n", ["cp", "-i", "a", "b"], setup=FILES, stdin="n\n",
         stderr="cp: overwrite 'b'? ", check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp -i with the answer y", ["cp", "-i", "a", "b"], setup=FILES, stdin="y\n",
         stderr="cp: overwrite 'b'? ", check=is_tree([("a", "A\n"), ("b", "A\n")])),
    Case("cp -i at end of input keeps the file", ["cp", "-i", "a", "b"], setup=FILES,
         stderr="cp: overwrite 'b'? ", check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp -i asks once per existing file", ["cp", "-i", "a", "b", "d"],
         setup=both(FILES_DIR, tree(("d/a", "old a\n"), ("d/b", "old b\n"))),
         stdin="n\nyes\n", stderr="cp: overwrite 'd/a'? cp: overwrite 'd/b'? ",
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "old a\n"),
                        ("d/b", "B\n")])),
    Case("cp -i does not ask about a new file", ["cp", "-i", "a", "x"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")])),
    Case("cp -ni: the later option wins", ["cp", "-ni", "a", "b"], setup=FILES, stdin="y\n",
         stderr="cp: overwrite 'b'? ", check=is_tree([("a", "A\n"), ("b", "A\n")])),
    Case("cp -in: the later option wins", ["cp", "-in", "a", "b"], setup=FILES, stdin="y\n",
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp into a dangling link's missing directory fails",
         ["cp", "a", "dl"], setup=tree(("a", "A\n"), ("dl", "->nodir/x")),
         stderr="cp: not writing through dangling symlink 'dl'\n", status=1,
         check=is_tree([("a", "A\n"), ("dl", "->nodir/x")])),
    Case("cp -f does not write through a dangling link either", ["cp", "-f", "a", "dl"],
         setup=tree(("a", "A\n"), ("dl", "->t")),
         stderr="cp: not writing through dangling symlink 'dl'\n", status=1,
         check=is_tree([("a", "A\n"), ("dl", "->t")])),
    Case("cp --remove-destination replaces a dangling link", ["cp", "--remove-destination",
                                                              "a", "dl"],
         setup=tree(("a", "A\n"), ("dl", "->t")), check=is_tree([("a", "A\n"), ("dl", "A\n")])),
    # A socket cannot be opened for writing at all.
    Case("cp without -f onto what cannot be opened", ["cp", "a", "s"],
         setup=both(tree(("a", "A\n")), socket_at("s")),
         stderr=f"cp: can't create 's': {ENXIO}\n", status=1),
    Case("cp -f replaces what cannot be opened", ["cp", "-f", "a", "s"],
         setup=both(tree(("a", "A\n")), socket_at("s")),
         check=is_tree([("a", "A\n"), ("s", "A\n")])),
    Case("cp writes through a hard-linked destination", ["cp", "a", "b"],
         setup=tree(("a", "A\n"), ("other", "O\n"), ("b", "=other")),
         check=all_of(is_tree([("a", "A\n"), ("b", "A\n"), ("other", "A\n")]),
                      same_inode("b", "other"))),
    Case("cp --remove-destination makes a new file", ["cp", "--remove-destination", "a", "b"],
         setup=tree(("a", "A\n"), ("other", "O\n"), ("b", "=other")),
         check=all_of(is_tree([("a", "A\n"), ("b", "A\n"), ("other", "O\n")]),
                      same_inode("b", "other", False))),
    Case("cp --remove-destination -v", ["cp", "--remove-destination", "-v", "a", "b"],
         setup=FILES, stdout="removed 'b'\n'a' -> 'b'\n",
         check=is_tree([("a", "A\n"), ("b", "A\n")])),
    Case("cp --remove-destination replaces a link instead of its target",
         ["cp", "--remove-destination", "a", "l"], setup=tree(("a", "A\n"), ("t", "T\n"),
                                                              ("l", "->t")),
         check=is_tree([("a", "A\n"), ("t", "T\n"), ("l", "A\n")])),
    # Names made anew (links, nodes, second names of a file) replace an
    # existing non-directory without -f, as a regular file's data do.
    Case("cp -a replaces both names of a hard-linked pair", ["cp", "-a", "s", "d"],
         setup=tree(("s/h1", "new\n"), ("s/h2", "=s/h1"), ("d/s/h1", "old\n"),
                    ("d/s/h2", "old\n")),
         check=all_of(is_tree(["s/", ("s/h1", "new\n"), ("s/h2", "new\n"), "d/", "d/s/",
                               ("d/s/h1", "new\n"), ("d/s/h2", "new\n")]),
                      same_inode("d/s/h1", "d/s/h2"), same_inode("s/h1", "d/s/h1", False))),
    Case("cp -a over names already linked to each other", ["cp", "-a", "s", "d"],
         setup=tree(("s/h1", "new\n"), ("s/h2", "=s/h1"), ("d/s/h1", "old\n"),
                    ("d/s/h2", "=d/s/h1")),
         check=all_of(is_tree(["s/", ("s/h1", "new\n"), ("s/h2", "new\n"), "d/", "d/s/",
                               ("d/s/h1", "new\n"), ("d/s/h2", "new\n")]),
                      same_inode("d/s/h1", "d/s/h2"))),
    Case("cp -a replaces a name linked elsewhere instead of writing through it",
         ["cp", "-a", "s", "d"],
         setup=tree(("s/f", "new\n"), ("other", "old\n"), "d/s/", ("d/s/f", "=other")),
         check=all_of(is_tree(["s/", ("s/f", "new\n"), ("other", "old\n"), "d/", "d/s/",
                               ("d/s/f", "new\n")]), same_inode("d/s/f", "other", False))),
    Case("cp -a: a second name whose first copy failed is copied on its own",
         ["cp", "-a", "s", "d"],
         setup=tree(("s/h1", "new\n"), ("s/h2", "=s/h1"), ("d/s/h1/keep", "K\n"),
                    ("d/s/h2", "old\n")),
         stderr=None, status=1,
         check=is_tree(["s/", ("s/h1", "new\n"), ("s/h2", "new\n"), "d/", "d/s/", "d/s/h1/",
                        ("d/s/h1/keep", "K\n"), ("d/s/h2", "new\n")])),
] + [
    Case(f"cp {opt} of a link over an existing file", ["cp", opt, "l", "x"],
         setup=tree(("a", "A\n"), ("l", "->a"), ("x", "old\n")),
         check=is_tree([("a", "A\n"), ("l", "->a"), ("x", "->a")]))
    for opt in ("-d", "-a", "-r", "-P")
] + [
    Case("cp -R of a FIFO over an existing file", ["cp", "-R", "p", "x"],
         setup=tree(("p", "|"), ("x", "old\n")), check=is_tree([("p", "|"), ("x", "|")])),
    Case("cp -a of a link over an existing link", ["cp", "-a", "l", "x"],
         setup=tree(("l", "->a"), ("x", "->b")), check=is_tree([("l", "->a"), ("x", "->a")])),
    Case("cp -a of links and nodes into a tree holding files",
         ["cp", "-a", "s", "d"],
         setup=tree(("s/l", "->t"), ("s/p", "|"), ("d/s/l", "old\n"), ("d/s/p", "old\n")),
         check=is_tree(["s/", ("s/l", "->t"), ("s/p", "|"), "d/", "d/s/", ("d/s/l", "->t"),
                        ("d/s/p", "|")])),
] + [
    Case(f"cp -a of a link never replaces {what} directory", ["cp", "-aT", "s", "d"],
         setup=tree(("s/l", "->t"), *inside), stderr=f"cp: can't create 'd/l': {EEXIST}\n",
         status=1, check=is_tree(["s/", ("s/l", "->t"), "d/", *inside]))
    for what, inside in (("a full", ["d/l/", ("d/l/keep", "K\n")]), ("an empty", ["d/l/"]))
] + [
    Case("cp -di of a link over a file, answer n", ["cp", "-di", "l", "x"],
         setup=tree(("l", "->a"), ("x", "old\n")), stdin="n\n",
         stderr="cp: overwrite 'x'? ", check=is_tree([("l", "->a"), ("x", "old\n")])),
    Case("cp -dn of a link over a file", ["cp", "-dn", "l", "x"],
         setup=tree(("l", "->a"), ("x", "old\n")),
         check=is_tree([("l", "->a"), ("x", "old\n")])),
    Case("cp -u skips an older source", ["cp", "-u", "a", "b"],
         setup=tree(("a", "A\n"), ("b", "B\n"), times={"a": OLD, "b": NEWER}),
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp -u skips a source of the same age", ["cp", "-u", "a", "b"],
         setup=tree(("a", "A\n"), ("b", "B\n"), times={"a": OLD, "b": OLD}),
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp -u copies a newer source", ["cp", "--update", "a", "b"],
         setup=tree(("a", "A\n"), ("b", "B\n"), times={"a": NEWER, "b": OLD}),
         check=is_tree([("a", "A\n"), ("b", "A\n")])),
    Case("cp -u copies to a missing destination", ["cp", "-u", "a", "x"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")])),
    Case("cp -v", ["cp", "-v", "a", "b", "d"], setup=FILES_DIR,
         stdout="'a' -> 'd/a'\n'b' -> 'd/b'\n"),
    Case("cp -Rv names every path", ["cp", "-Rv", "d", "x"], setup=tree("d/", ("d/f", "F\n")),
         stdout="'d/f' -> 'x/f'\n'd' -> 'x'\n"),
    Case("cp --reflink=auto falls back to copying", ["cp", "--reflink=auto", "a", "x"],
         setup=FILES, check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")])),
    Case("cp --reflink with an unknown WHEN", ["cp", "--reflink=sometimes", "a", "x"],
         setup=FILES, stderr=usage("cp"), status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
]

# ---- cp --parents ----
cases += [
    Case("cp --parents keeps the source path", ["cp", "--parents", "s/t/f", "d"],
         setup=tree(("s/t/f", "F\n"), "d/"),
         check=is_tree(["s/", "s/t/", ("s/t/f", "F\n"), "d/", "d/s/", "d/s/t/",
                        ("d/s/t/f", "F\n")])),
    Case("cp --parents -R", ["cp", "--parents", "-R", "s/t", "d"],
         setup=tree(("s/t/f", "F\n"), "d/"),
         check=is_tree(["s/", "s/t/", ("s/t/f", "F\n"), "d/", "d/s/", "d/s/t/",
                        ("d/s/t/f", "F\n")])),
    Case("cp --parents writes into an existing file", ["cp", "--parents", "s/f", "d"],
         setup=tree(("s/f", "new\n"), ("other", "old\n"), ("d/s/f", "=other")),
         check=all_of(is_tree(["s/", ("s/f", "new\n"), ("other", "new\n"), "d/", "d/s/",
                               ("d/s/f", "new\n")]), same_inode("d/s/f", "other"))),
    Case("cp --parents needs a directory", ["cp", "--parents", "a", "b"], setup=FILES,
         stderr="cp: with --parents, the destination must be a directory\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("cp --parents into a missing directory", ["cp", "--parents", "a", "nodir"],
         setup=FILES, stderr="cp: with --parents, the destination must be a directory\n",
         status=1),
    Case("cp --parents when a parent cannot be made", ["cp", "--parents", "s/f", "d"],
         setup=tree(("s/f", "F\n"), ("d/s", "file\n")),
         stderr=f"cp: can't create directory 'd/s': {EEXIST}\n", status=1),
]

# ---- mv on one file system ----
cases += [
    Case("mv a b renames", ["mv", "a", "x"], setup=tree(("a", "A\n", 0o600)),
         check=all_of(is_tree([("x", "A\n")]), mode_is("x", 0o600))),
    Case("mv over an existing file", ["mv", "a", "b"], setup=FILES,
         check=is_tree([("b", "A\n")])),
    Case("mv a dir moves into the directory", ["mv", "a", "d"], setup=FILES_DIR,
         check=is_tree([("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n")])),
    Case("mv several sources into a directory", ["mv", "a", "b", "d"], setup=FILES_DIR,
         check=is_tree(["d/", ("d/f", "F\n"), ("d/a", "A\n"), ("d/b", "B\n")])),
    Case("mv a directory into a directory", ["mv", "e/", "d"],
         setup=tree("d/", ("e/g", "G\n")), check=is_tree(["d/", "d/e/", ("d/e/g", "G\n")])),
    Case("mv renames a directory", ["mv", "d", "n"], setup=tree(("d/f", "F\n")),
         check=is_tree(["n/", ("n/f", "F\n")])),
    Case("mv moves a link, not its target", ["mv", "l", "x"],
         setup=tree(("a", "A\n"), ("l", "->a")), check=is_tree([("a", "A\n"), ("x", "->a")])),
    Case("mv into a linked directory", ["mv", "a", "ld"],
         setup=tree(("a", "A\n"), "d/", ("ld", "->d")),
         check=is_tree(["d/", ("d/a", "A\n"), ("ld", "->d")])),
    Case("mv -t DIR", ["mv", "-t", "d", "a", "b"], setup=FILES_DIR,
         check=is_tree(["d/", ("d/f", "F\n"), ("d/a", "A\n"), ("d/b", "B\n")])),
    Case("mv --target-directory", ["mv", "--target-directory", "d", "a"], setup=FILES_DIR,
         check=is_tree([("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n")])),
    Case("mv -T a existingdir is refused", ["mv", "-T", "a", "d"], setup=FILES_DIR,
         stderr="mv: 'd' is a directory\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n")])),
    Case("mv -T replaces an empty directory", ["mv", "-T", "d", "e"],
         setup=tree(("d/f", "F\n"), "e/"), check=is_tree(["e/", ("e/f", "F\n")])),
    Case("mv -T onto a full directory", ["mv", "-T", "d", "e"],
         setup=tree(("d/f", "F\n"), ("e/g", "G\n")),
         stderr=f"mv: can't rename 'd': {ENOTEMPTY}\n", status=1,
         check=is_tree(["d/", ("d/f", "F\n"), "e/", ("e/g", "G\n")])),
    Case("mv -T with three operands", ["mv", "-T", "a", "b", "d"], setup=FILES_DIR,
         stderr=usage("mv"), status=1),
    Case("mv -t and -T together", ["mv", "-T", "-t", "d", "a"], setup=FILES_DIR,
         stderr=usage("mv"), status=1),
    Case("mv a b c when c is a file", ["mv", "a", "b", "c"],
         setup=both(FILES, tree(("c", "C\n"))),
         stderr=f"mv: can't rename 'a': {ENOTDIR}\nmv: can't rename 'b': {ENOTDIR}\n",
         status=1, check=is_tree([("a", "A\n"), ("b", "B\n"), ("c", "C\n")])),
    Case("mv of a missing source", ["mv", "nosuch", "x"],
         stderr=f"mv: can't rename 'nosuch': {ENOENT}\n", status=1),
    Case("mv a directory into itself", ["mv", "d", "d/sub"], setup=tree("d/sub/"),
         stderr=f"mv: can't rename 'd': {EINVAL}\n", status=1, check=is_tree(["d/", "d/sub/"])),
    Case("mv a file onto itself", ["mv", "a", "./a"], setup=FILES,
         stderr="mv: 'a' and './a' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("mv a file onto its hard link", ["mv", "a", "h"], setup=tree(("a", "A\n"), ("h", "=a")),
         stderr="mv: 'a' and 'h' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("h", "A\n")])),
    Case("mv -n keeps both files", ["mv", "-n", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("mv --no-clobber moves to a free name", ["mv", "--no-clobber", "a", "x"],
         setup=FILES, check=is_tree([("x", "A\n"), ("b", "B\n")])),
    Case("mv -i with the answer n", ["mv", "-i", "a", "b"], setup=FILES, stdin="n\n",
         stderr="mv: overwrite 'b'? ", check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("mv -i with the answer y", ["mv", "--interactive", "a", "b"], setup=FILES,
         stdin="y\n", stderr="mv: overwrite 'b'? ", check=is_tree([("b", "A\n")])),
    Case("mv -i asks once per existing target", ["mv", "-i", "a", "b", "d"],
         setup=both(FILES_DIR, tree(("d/a", "old a\n"), ("d/b", "old b\n"))),
         stdin="y\nn\n", stderr="mv: overwrite 'd/a'? mv: overwrite 'd/b'? ",
         check=is_tree([("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "A\n"),
                        ("d/b", "old b\n")])),
    Case("mv -i does not ask about a free name", ["mv", "-i", "a", "x"], setup=FILES,
         check=is_tree([("x", "A\n"), ("b", "B\n")])),
    Case("mv -if: the later -f wins", ["mv", "-if", "a", "b"], setup=FILES,
         check=is_tree([("b", "A\n")])),
    Case("mv -fi: the later -i wins", ["mv", "-fi", "a", "b"], setup=FILES, stdin="n\n",
         stderr="mv: overwrite 'b'? ", check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("mv -in: the later -n wins", ["mv", "-in", "a", "b"], setup=FILES, stdin="y\n",
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("mv -v", ["mv", "-v", "a", "b", "d"], setup=FILES_DIR,
         stdout="'a' -> 'd/a'\n'b' -> 'd/b'\n"),
    Case("mv with one operand", ["mv", "a"], setup=FILES, stderr=usage("mv"), status=1),
    Case("mv without operands", ["mv"], stderr=usage("mv"), status=1),
]

# ---- rm ----
cases += [
    Case("rm removes files", ["rm", "a", "b"], setup=FILES_DIR,
         check=is_tree(["d/", ("d/f", "F\n")])),
    Case("rm of a missing file", ["rm", "nosuch", "a"], setup=FILES,
         stderr=f"rm: can't remove 'nosuch': {ENOENT}\n", status=1,
         check=is_tree([("b", "B\n")])),
    Case("rm -f of a missing file is silent", ["rm", "-f", "nosuch", "a"], setup=FILES,
         check=is_tree([("b", "B\n")])),
    Case("rm -f without operands", ["rm", "-f"]),
    Case("rm without operands", ["rm"], stderr=usage("rm"), status=1),
    Case("rm of a directory needs -r", ["rm", "d"], setup=FILES_DIR,
         stderr="rm: 'd' is a directory\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n")])),
    Case("rm -r removes a tree", ["rm", "-r", "d"],
         setup=tree(("d/e/f", "F\n"), ("d/l", "->e"), ("d/g", "G\n"), ("keep", "K\n")),
         check=is_tree([("keep", "K\n")])),
    Case("rm -R removes a tree", ["rm", "-R", "d/"], setup=tree(("d/e/f", "F\n")),
         check=is_tree([])),
    Case("rm removes a link, not its target", ["rm", "l"],
         setup=tree(("a", "A\n"), ("l", "->a")), check=is_tree([("a", "A\n")])),
    Case("rm -r of a link to a directory leaves the directory", ["rm", "-r", "l"],
         setup=tree(("d/f", "F\n"), ("l", "->d")), check=is_tree(["d/", ("d/f", "F\n")])),
    Case("rm -r link/ removes the link and keeps the tree it leads to", ["rm", "-r", "l/"],
         setup=tree(("d/f", "F\n"), ("l", "->d")), check=is_tree(["d/", ("d/f", "F\n")])),
    Case("rm -rf link// removes the link", ["rm", "-rf", "l//"],
         setup=tree(("d/f", "F\n"), ("l", "->d")), check=is_tree(["d/", ("d/f", "F\n")])),
    Case("rm -r leaves a tree reached through a link inside", ["rm", "-r", "d"],
         setup=tree(("d/l", "->../keep"), ("keep/f", "F\n")),
         check=is_tree(["keep/", ("keep/f", "F\n")])),
    Case("rm of a dangling link", ["rm", "l"], setup=tree(("l", "->nowhere")),
         check=is_tree([])),
    Case("rm . is refused", ["rm", "-rf", "."], setup=FILES,
         stderr="rm: can't remove '.' or '..'\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("rm .. is refused", ["rm", "-r", "d/e/.."], setup=tree(("d/e/f", "F\n")),
         stderr="rm: can't remove '.' or '..'\n", status=1,
         check=is_tree(["d/", "d/e/", ("d/e/f", "F\n")])),
    Case("rm dir/. and dir/../ are refused and the rest goes",
         ["rm", "-r", "d/.", "a", "d/../"], setup=FILES_DIR,
         stderr="rm: can't remove '.' or '..'\nrm: can't remove '.' or '..'\n", status=1,
         check=is_tree([("b", "B\n"), "d/", ("d/f", "F\n")])),
    Case("rm .hidden is allowed", ["rm", ".h", "..x"], setup=tree((".h", "H\n"), ("..x", "X\n")),
         check=is_tree([])),
    Case("rm -i with answers", ["rm", "-i", "a", "b"], setup=FILES, stdin="y\nn\n",
         stderr="rm: remove 'a'? rm: remove 'b'? ", check=is_tree([("b", "B\n")])),
    Case("rm -ri asks about each level", ["rm", "-ri", "d"], setup=tree(("d/f", "F\n")),
         stdin="y\ny\ny\n",
         stderr="rm: descend into directory 'd'? rm: remove 'd/f'? "
                "rm: remove directory 'd'? ", check=is_tree([])),
    Case("rm -ri keeps what is declined", ["rm", "-ri", "d"],
         setup=tree(("d/f", "F\n"), ("d/g", "G\n")), stdin="y\nn\ny\ny\n",
         stderr=re.compile(r"rm: descend into directory 'd'\? rm: remove 'd/[fg]'\? "
                           r"rm: remove 'd/[fg]'\? rm: remove directory 'd'\? "
                           r"rm: can't remove 'd': "
                           + re.escape(ENOTEMPTY) + "\n"),
         status=1, check=lambda w, r: None if len(os.listdir(os.path.join(w, "d"))) == 1
         else "d should keep one file"),
    Case("rm -ri: declining the directory keeps it", ["rm", "-ri", "d"],
         setup=tree(("d/f", "F\n")), stdin="n\n",
         stderr="rm: descend into directory 'd'? ", check=is_tree(["d/", ("d/f", "F\n")])),
    Case("rm -fi: the later -i wins", ["rm", "-fi", "a"], setup=FILES, stdin="n\n",
         stderr="rm: remove 'a'? ", check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("rm -if: the later -f wins", ["rm", "-if", "a"], setup=FILES,
         check=is_tree([("b", "B\n")])),
    Case("rm -v", ["rm", "-rv", "a", "d"], setup=FILES_DIR,
         stdout="removed 'a'\nremoved 'd/f'\nremoved directory: 'd'\n",
         check=is_tree([("b", "B\n")])),
    Case("rm has no long options", ["rm", "--force", "a"], setup=FILES,
         stderr=re.compile(r".*unrecognized option.*\n" + re.escape(usage("rm")), re.S),
         status=1),
]

# ---- ln ----
cases += [
    Case("ln makes a hard link", ["ln", "a", "x"], setup=FILES,
         check=all_of(is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")]),
                      same_inode("a", "x"))),
    Case("ln -s makes a symbolic link", ["ln", "-s", "a", "x"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "->a")])),
    Case("ln -s to a missing target", ["ln", "-s", "missing", "x"],
         check=is_tree([("x", "->missing")])),
    Case("ln to a missing target fails", ["ln", "missing", "x"],
         stderr=f"ln: missing: {ENOENT}\n", status=1, check=is_tree([])),
    Case("ln to a dangling link links the link", ["ln", "l", "x"],
         setup=tree(("l", "->nowhere")),
         check=all_of(is_tree([("l", "->nowhere"), ("x", "->nowhere")]), same_inode("l", "x"))),
    Case("ln -s with one operand links in the current directory",
         ["ln", "-s", "sub/t/target"], check=is_tree([("target", "->sub/t/target")])),
    Case("ln with one operand that is in the current directory", ["ln", "-s", "a"],
         setup=FILES, stderr=f"ln: a: {EEXIST}\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("ln -s into a directory", ["ln", "-s", "../a", "/x/b", "d"], setup=FILES_DIR,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"), ("d/a", "->../a"),
                        ("d/b", "->/x/b")])),
    Case("ln into a directory", ["ln", "a", "b", "d"], setup=FILES_DIR,
         check=all_of(same_inode("a", "d/a"), same_inode("b", "d/b"))),
    Case("ln several targets to a file", ["ln", "-sf", "a", "b", "c"],
         setup=both(FILES, tree(("c", "C\n"))), stderr="ln: 'c' is not a directory\n",
         status=1, check=is_tree([("a", "A\n"), ("b", "B\n"), ("c", "C\n")])),
    Case("ln onto an existing name", ["ln", "-s", "a", "b"], setup=FILES,
         stderr=f"ln: b: {EEXIST}\n", status=1, check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("ln -f replaces an existing name", ["ln", "-sf", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "->a")])),
    Case("ln -f replaces a hard link", ["ln", "-f", "a", "b"], setup=FILES,
         check=all_of(is_tree([("a", "A\n"), ("b", "A\n")]), same_inode("a", "b"))),
    Case("ln -f of a file onto itself keeps it", ["ln", "-f", "a", "a"], setup=FILES,
         stderr="ln: 'a' and 'a' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("ln -f onto its own hard link keeps both", ["ln", "-f", "a", "h"],
         setup=tree(("a", "A\n"), ("h", "=a")),
         stderr="ln: 'a' and 'h' are the same file\n", status=1,
         check=all_of(is_tree([("a", "A\n"), ("h", "A\n")]), same_inode("a", "h"))),
    Case("ln -sf of a file onto itself keeps it", ["ln", "-sf", "a", "a"], setup=FILES,
         stderr="ln: 'a' and 'a' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("ln -sf: the target is read from the link's directory",
         ["ln", "-sf", "../a", "d/x"], setup=tree(("a", "A\n"), ("d/x", "X\n")),
         check=is_tree([("a", "A\n"), "d/", ("d/x", "->../a")])),
    Case("ln -sf refuses a target that resolves to the link name",
         ["ln", "-sf", "../d/x", "d/x"], setup=tree(("d/x", "X\n")),
         stderr="ln: '../d/x' and 'd/x' are the same file\n", status=1,
         check=is_tree(["d/", ("d/x", "X\n")])),
    Case("ln -sf onto a link to a directory goes inside", ["ln", "-sf", "e", "ld"],
         setup=tree("d/", "e/", ("ld", "->d")),
         check=is_tree(["d/", ("d/e", "->e"), "e/", ("ld", "->d")])),
    Case("ln -sfn replaces a link to a directory", ["ln", "-sfn", "e", "ld"],
         setup=tree("d/", "e/", ("ld", "->d")), check=is_tree(["d/", "e/", ("ld", "->e")])),
    Case("ln -sfT replaces a link to a directory", ["ln", "-sfT", "e", "ld"],
         setup=tree("d/", "e/", ("ld", "->d")), check=is_tree(["d/", "e/", ("ld", "->e")])),
    Case("ln -T onto a directory", ["ln", "-sT", "a", "d"], setup=FILES_DIR,
         stderr="ln: 'd' is a directory\n", status=1),
    Case("ln -T with three operands", ["ln", "-sT", "a", "b", "c"], setup=FILES,
         stderr="ln: -T accepts 2 args max\n", status=1),
    Case("ln -b keeps the old name with ~", ["ln", "-sb", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "->a"), ("b~", "B\n")])),
    Case("ln -b -S SUF", ["ln", "-s", "-b", "-S", ".old", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "->a"), ("b.old", "B\n")])),
    Case("ln -b without an existing name", ["ln", "-sb", "a", "x"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "->a")])),
    Case("ln -b when the backup cannot be made", ["ln", "-sb", "a", "b"],
         setup=tree(("a", "A\n"), ("b", "B\n"), ("b~/f", "F\n")),
         stderr=re.compile(r"ln: b: .*\n"), status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "b~/", ("b~/f", "F\n")])),
    Case("ln -v", ["ln", "-sv", "a", "b", "d"], setup=FILES_DIR,
         stdout="'d/a' -> 'a'\n'd/b' -> 'b'\n"),
    Case("ln of a directory fails", ["ln", "d", "x"], setup=FILES_DIR,
         stderr=f"ln: x: {EPERM}\n", status=1),
    Case("ln goes on after a failure", ["ln", "missing", "a", "d"], setup=FILES_DIR,
         stderr=f"ln: missing: {ENOENT}\n", status=1, check=same_inode("a", "d/a")),
    Case("ln without operands", ["ln"], stderr=usage("ln"), status=1),
]

# ---- link and unlink ----
cases += [
    Case("link makes a hard link", ["link", "a", "x"], setup=FILES,
         check=all_of(same_inode("a", "x"), is_tree([("a", "A\n"), ("b", "B\n"),
                                                     ("x", "A\n")]))),
    Case("link onto an existing name", ["link", "a", "b"], setup=FILES,
         stderr=f"link: can't create hardlink 'b' to 'a': {EEXIST}\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("link of a missing file", ["link", "nosuch", "x"],
         stderr=f"link: can't create hardlink 'x' to 'nosuch': {ENOENT}\n", status=1),
    Case("link with one operand", ["link", "a"], setup=FILES, stderr=usage("link"),
         status=1),
    Case("link with three operands", ["link", "a", "b", "c"], setup=FILES,
         stderr=usage("link"), status=1, check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("unlink removes a name", ["unlink", "a"], setup=FILES,
         check=is_tree([("b", "B\n")])),
    Case("unlink removes a link, not its target", ["unlink", "l"],
         setup=tree(("a", "A\n"), ("l", "->a")), check=is_tree([("a", "A\n")])),
    Case("unlink of a missing file", ["unlink", "nosuch"],
         stderr=f"unlink: can't remove file 'nosuch': {ENOENT}\n", status=1),
    Case("unlink of a directory", ["unlink", "d"], setup=FILES_DIR,
         stderr=f"unlink: can't remove file 'd': {EISDIR}\n", status=1),
    Case("unlink without operands", ["unlink"], stderr=usage("unlink"), status=1),
    Case("unlink with two operands", ["unlink", "a", "b"], setup=FILES,
         stderr=usage("unlink"), status=1, check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("unlink after --", ["unlink", "--", "-x"], setup=tree(("-x", "X\n")),
         check=is_tree([])),
]

# ---- install ----
# A strip that notes its arguments in the case's directory.
STRIP_DIR = tempfile.mkdtemp(prefix="pelt.strip.")
atexit.register(shutil.rmtree, STRIP_DIR, True)
with open(os.path.join(STRIP_DIR, "strip"), "w") as f:
    f.write('#!/bin/sh\necho "$@" >> "$WORK/strip.log"\nexit ${STRIP_STATUS:-0}\n')
os.chmod(os.path.join(STRIP_DIR, "strip"), 0o755)
STRIP_PATH = STRIP_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin")
UID, GID = os.getuid(), os.getgid()
cases += [
    Case("install -d makes every level with mode 755", ["install", "-d", "a/b/c"],
         check=all_of(is_tree(["a/", "a/b/", "a/b/c/"]), mode_is("a", 0o755),
                      mode_is("a/b", 0o755), mode_is("a/b/c", 0o755))),
    Case("install -d -m sets the mode of the last level", ["install", "-d", "-m", "700", "a/b"],
         check=all_of(mode_is("a", 0o755), mode_is("a/b", 0o700))),
    Case("install -d sets the mode of an existing directory", ["install", "-d", "-m", "711", "d"],
         setup=FILES_DIR, check=mode_is("d", 0o711)),
    Case("install -dv", ["install", "-dv", "a/b", "c"],
         stdout="created directory: 'a'\ncreated directory: 'a/b'\ncreated directory: 'c'\n"),
    Case("install -d onto a file", ["install", "-d", "a"], setup=FILES,
         stderr=f"install: can't create directory 'a': {EEXIST}\n", status=1),
    Case("install -d without operands", ["install", "-d"], stderr=usage("install"), status=1),
    Case("install -d and -t together", ["install", "-d", "-t", "x", "y"],
         stderr=usage("install"), status=1),
    Case("install -m 644 f dir puts f into dir", ["install", "-m", "644", "a", "d"],
         setup=FILES_DIR,
         check=all_of(is_tree([("a", "A\n"), ("b", "B\n"), "d/", ("d/f", "F\n"),
                               ("d/a", "A\n")]), mode_is("d/a", 0o644))),
    Case("install gives mode 755 by default", ["install", "a", "x"],
         setup=tree(("a", "A\n", 0o600)),
         check=all_of(is_tree([("a", "A\n"), ("x", "A\n")]), mode_is("x", 0o755),
                      mode_is("a", 0o600))),
    Case("install with a symbolic mode", ["install", "-m", "u=rw,go=r", "a", "x"], setup=FILES,
         check=mode_is("x", 0o644)),
    Case("install --mode", ["install", "--mode=4711", "a", "x"], setup=FILES,
         check=mode_is("x", 0o4711)),
    Case("install with an invalid mode", ["install", "-m", "u+z", "a", "x"], setup=FILES,
         stderr="install: invalid mode 'u+z'\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("install follows a link to the source", ["install", "l", "x"],
         setup=tree(("a", "A\n"), ("l", "->a")),
         check=is_tree([("a", "A\n"), ("l", "->a"), ("x", "A\n")])),
    Case("install replaces a destination", ["install", "a", "b"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "A\n")])),
    Case("install several sources into a directory", ["install", "a", "b", "d"],
         setup=FILES_DIR, check=all_of(mode_is("d/a", 0o755), mode_is("d/b", 0o755))),
    Case("install several sources onto a file", ["install", "a", "b", "c"],
         setup=both(FILES, tree(("c", "C\n"))), stderr="install: 'c' is not a directory\n",
         status=1, check=is_tree([("a", "A\n"), ("b", "B\n"), ("c", "C\n")])),
    Case("install a file onto itself", ["install", "a", "a"], setup=FILES,
         stderr="install: 'a' and 'a' are the same file\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("install of a directory", ["install", "d", "x"], setup=FILES_DIR,
         stderr="install: omitting directory 'd'\n", status=1),
    Case("install -D makes the leading directories", ["install", "-D", "a", "x/y/z"],
         setup=FILES,
         check=all_of(is_tree([("a", "A\n"), ("b", "B\n"), "x/", "x/y/", ("x/y/z", "A\n")]),
                      mode_is("x/y/z", 0o755), mode_is("x/y", 0o755))),
    Case("install -D -t makes the directory itself", ["install", "-D", "-t", "x/y", "a", "b"],
         setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), "x/", "x/y/", ("x/y/a", "A\n"),
                        ("x/y/b", "B\n")])),
    Case("install -t into a missing directory", ["install", "-t", "nodir", "a"],
         setup=FILES, stderr="install: can't create 'nodir/a': Path does not exist\n",
         status=1),
    Case("install --target-directory", ["install", "--target-directory=d", "a"],
         setup=FILES_DIR, check=mode_is("d/a", 0o755)),
    Case("install -t without a source", ["install", "-t", "d"], setup=FILES_DIR,
         stderr=usage("install"), status=1),
    Case("install with one operand", ["install", "a"], setup=FILES,
         stderr=usage("install"), status=1),
    Case("install -v", ["install", "-v", "a", "b", "d"], setup=FILES_DIR,
         stdout="'a' -> 'd/a'\n'b' -> 'd/b'\n"),
    Case("install -p keeps the times", ["install", "-p", "a", "x"],
         setup=tree(("a", "A\n"), times={"a": OLD}),
         check=all_of(mtime_is("x", OLD), mode_is("x", 0o755))),
    Case("install without -p takes new times", ["install", "a", "x"],
         setup=tree(("a", "A\n"), times={"a": OLD}), check=mtime_is("x", OLD, want=False)),
    Case("install -c and -b are accepted", ["install", "-cb", "a", "x"], setup=FILES,
         check=is_tree([("a", "A\n"), ("b", "B\n"), ("x", "A\n")])),
    Case("install -s strips the copy", ["install", "-s", "a", "d"],
         setup=FILES_DIR, env={"PATH": STRIP_PATH},
         check=lambda w, r: None if open(os.path.join(w, "strip.log")).read() == "-p d/a\n"
         else "strip was not run with -p d/a"),
    Case("install -s when strip fails", ["install", "-s", "-m", "600", "a", "x"],
         setup=FILES, env={"PATH": STRIP_PATH, "STRIP_STATUS": "3"},
         stderr="install: strip\n", status=1, check=mode_is("x", 0o600)),
    Case("install -s without strip", ["install", "-s", "a", "x"], setup=FILES,
         env={"PATH": "/nonexistent"},
         # Under qemu-arm vfork is a fork, so the exec error may not come back.
         stderr=re.compile(f"install: strip(: {re.escape(ENOENT)})?\n"), status=1),
    Case("install -s and -d together", ["install", "-s", "-d", "x"],
         stderr=usage("install"), status=1),
    Case("install -o with an unknown user", ["install", "-o", "no-such-user-x", "a", "x"],
         setup=FILES, stderr="install: unknown user no-such-user-x\n", status=1,
         check=is_tree([("a", "A\n"), ("b", "B\n")])),
    Case("install -g with an unknown group", ["install", "-g", "no-such-group-x", "a", "x"],
         setup=FILES, stderr="install: unknown group no-such-group-x\n", status=1),
    Case("install -m onto an existing file", ["install", "-m", "640", "a", "b"], setup=FILES,
         check=all_of(is_tree([("a", "A\n"), ("b", "A\n")]), mode_is("b", 0o640))),
    Case("install -o and -g with our own ids", ["install", "-o", str(UID), "-g", str(GID),
                                                "-m", "640", "a", "x"],
         setup=FILES, check=all_of(owner_is("x", UID, GID), mode_is("x", 0o640))),
]
if IS_ROOT:
    cases += [
        Case("install -o -g sets owner and group", ["install", "-o", "1234", "-g", "2345",
                                                    "-m", "4755", "a", "d"],
             setup=FILES_DIR, check=all_of(owner_is("d/a", 1234, 2345),
                                           mode_is("d/a", 0o4755))),
        Case("install -g alone keeps the real user", ["install", "--group=77", "a", "x"],
             setup=FILES, check=owner_is("x", 0, 77)),
        Case("install -d -o sets the owner of the directory",
             ["install", "-d", "--owner", "1234", "x/y"],
             check=all_of(owner_is("x/y", 1234, 0), owner_is("x", 0, 0))),
        Case("install -o root by name", ["install", "-o", "root", "-g", "root", "a", "x"],
             setup=FILES, check=owner_is("x", 0, 0)),
    ]
else:
    cases += [
        Case("install -o another user fails", ["install", "-o", "0", "a", "x"], setup=FILES,
             stderr=f"install: can't change ownership of x: {EPERM}\n", status=1,
             check=mode_is("x", 0o755)),
    ]


# ---- as root among another user's names (a private root) ----
# nobody's programs, links and files in /home/nobody; root's own file
# /root/src ("src") and directory /usr2/bin.  "show" lists what the
# commands left in /usr2 and /etc (mode, owner, group; the text of /etc's
# files).
AMONG_NOBODYS = r"""
mkdir -p "$R/root" "$R/usr2/bin"
echo src > "$R/root/src"
run() { in_nobodys_directory /pelmora "$@"; echo "$*: $?"; }
show() {
  (cd "$R" && find usr2 etc home -mindepth 1 | sort | while read -r p; do
    printf '%s: %s' "$p" "$(stat -c '%F %a %u %g' "$p")"
    if [ -L "$p" ]; then printf ' -> %s' "$(readlink "$p")"
    elif [ -f "$p" ]; then printf ' "%s"' "$(cat "$p")"; fi
    echo
  done)
}
"""


def among_nobodys(name, nobody_makes, script, **case):
    return in_nobodys_directory_case(args.pelmora, name, nobody_makes,
                                     AMONG_NOBODYS + script + "show\n", **case)


if can_run_in_nobodys_directory():
    NOBODYS_TOOLS = ("printf tool > tool && chmod 4755 tool && printf tool6 > tool6 && "
                     "chmod 6755 tool6 && mkdir pkg && printf p > pkg/tool && "
                     "chmod 4755 pkg/tool")
    TOOLS_LEFT = ("home/nobody/pkg: directory 755 65534 65534\n"
                  "home/nobody/pkg/tool: regular file 4755 65534 65534 \"p\"\n"
                  "home/nobody/tool: regular file 4755 65534 65534 \"tool\"\n"
                  "home/nobody/tool6: regular file 6755 65534 65534 \"tool6\"\n")
    VICTIM = "etc/victim: regular file 600 0 0 \"secret\"\n"
    cases += [
        # A copy of another user's set-uid program made by root must not
        # become a set-uid root program: not alone, nor inside a tree.
        among_nobodys(
            "cp as root gives no set-id bit to an owner the source did not have",
            NOBODYS_TOOLS,
            "run cp /home/nobody/tool /usr2/bin/tool\n"
            "run cp /home/nobody/tool6 /usr2/bin/\n"
            "run cp -r /home/nobody/pkg /usr2/pkg\n",
            stdout="cp /home/nobody/tool /usr2/bin/tool: 0\n"
            "cp /home/nobody/tool6 /usr2/bin/: 0\n"
            "cp -r /home/nobody/pkg /usr2/pkg: 0\n" + VICTIM +
            "home/nobody: directory 755 65534 65534\n" + TOOLS_LEFT +
            "usr2/bin: directory 755 0 0\n"
            "usr2/bin/tool: regular file 755 0 0 \"tool\"\n"
            "usr2/bin/tool6: regular file 755 0 0 \"tool6\"\n"
            "usr2/pkg: directory 755 0 0\n"
            "usr2/pkg/tool: regular file 755 0 0 \"p\"\n"),
        # ... while a copy that keeps the owner (-p), or has it already
        # (root's own program), keeps the bits.
        among_nobodys(
            "cp as root keeps set-id bits with their owner", NOBODYS_TOOLS,
            "printf r > \"$R/usr2/rootsuid\" && chmod 6755 \"$R/usr2/rootsuid\"\n"
            "run cp -p /home/nobody/tool /usr2/bin/kept\n"
            "run cp /usr2/rootsuid /usr2/bin/rootsuid\n",
            stdout="cp -p /home/nobody/tool /usr2/bin/kept: 0\n"
            "cp /usr2/rootsuid /usr2/bin/rootsuid: 0\n" + VICTIM +
            "home/nobody: directory 755 65534 65534\n" + TOOLS_LEFT +
            "usr2/bin: directory 755 0 0\n"
            "usr2/bin/kept: regular file 4755 65534 65534 \"tool\"\n"
            "usr2/bin/rootsuid: regular file 6755 0 0 \"r\"\n"
            "usr2/rootsuid: regular file 6755 0 0 \"r\"\n"),
        # A link to nothing would have root make a file wherever nobody
        # points it; --remove-destination takes the link itself away.
        among_nobodys(
            "cp as root writes through no dangling link of nobody's",
            "ln -s /etc/newfile g && ln -s /etc/newfile h",
            "run cp /root/src /home/nobody/g\n"
            "run cp -f /root/src /home/nobody/g\n"
            "run cp -p /root/src /home/nobody/g\n"
            "run cp --remove-destination /root/src /home/nobody/h\n",
            stdout="cp /root/src /home/nobody/g: 1\n"
            "cp -f /root/src /home/nobody/g: 1\n"
            "cp -p /root/src /home/nobody/g: 1\n"
            "cp --remove-destination /root/src /home/nobody/h: 0\n" + VICTIM +
            "home/nobody: directory 755 65534 65534\n"
            "home/nobody/g: symbolic link 777 65534 65534 -> /etc/newfile\n"
            "home/nobody/h: regular file 644 0 0 \"src\"\n"
            "usr2/bin: directory 755 0 0\n",
            stderr="cp: not writing through dangling symlink '/home/nobody/g'\n" * 3),
        # Whatever stands at the destination (a link, dangling or not, a
        # second name of root's file, a device) is replaced by install's
        # own file, which alone gets the owner and mode.  A regular file
        # there is replaced with the -m mode.
        among_nobodys(
            "install as root replaces what nobody left at its destination",
            "ln -s /etc/victim f && ln -s /etc/victim o && ln -s /etc/victim src && "
            "ln -s /etc/newfile g && printf mine > reg",
            "ln \"$R/etc/victim\" \"$R/home/nobody/hl\"\n"
            "mknod \"$R/usr2/nulldev\" c 1 3\n"
            "run install /root/src /home/nobody/f\n"
            "run install -o 65534 -g 65534 -m 644 /root/src /home/nobody/o\n"
            "run install -m 600 -t /home/nobody /root/src\n"
            "run install -m 4755 /root/src /home/nobody/g\n"
            "run install -m 640 /root/src /home/nobody/hl\n"
            "run install -m 640 /root/src /home/nobody/reg\n"
            "run install -m 600 /root/src /usr2/nulldev\n",
            stdout="install /root/src /home/nobody/f: 0\n"
            "install -o 65534 -g 65534 -m 644 /root/src /home/nobody/o: 0\n"
            "install -m 600 -t /home/nobody /root/src: 0\n"
            "install -m 4755 /root/src /home/nobody/g: 0\n"
            "install -m 640 /root/src /home/nobody/hl: 0\n"
            "install -m 640 /root/src /home/nobody/reg: 0\n"
            "install -m 600 /root/src /usr2/nulldev: 0\n" + VICTIM +
            "home/nobody: directory 755 65534 65534\n"
            "home/nobody/f: regular file 755 0 0 \"src\"\n"
            "home/nobody/g: regular file 4755 0 0 \"src\"\n"
            "home/nobody/hl: regular file 640 0 0 \"src\"\n"
            "home/nobody/o: regular file 644 65534 65534 \"src\"\n"
            "home/nobody/reg: regular file 640 0 0 \"src\"\n"
            "home/nobody/src: regular file 600 0 0 \"src\"\n"
            "usr2/bin: directory 755 0 0\n"
            "usr2/nulldev: regular file 600 0 0 \"src\"\n"),
        # strip gives the file a new inode, found again by its name: should
        # that name have become a link, or a second name of another file,
        # by the time install looks, the owner and mode go nowhere.  (The
        # strip here leaves what such a user would.)
        among_nobodys(
            "install -s as root sets no mode through what took the stripped file's name",
            "true",
            "printf '#!/pelmora sh\\nln -sf /etc/victim \"$2\"\\n' > \"$R/usr2/bin/strip\"\n"
            "printf '#!/pelmora sh\\nln -f /etc/victim \"$2\"\\n' > \"$R/usr2/strip\"\n"
            "chmod 755 \"$R/usr2/bin/strip\" \"$R/usr2/strip\"\n"
            "PATH=/usr2/bin:$PATH run install -s -o 65534 -m 4755 /root/src /home/nobody/s\n"
            "PATH=/usr2:$PATH run install -s -o 65534 -m 4755 /root/src /home/nobody/t\n"
            "rm \"$R/usr2/bin/strip\" \"$R/usr2/strip\" \"$R/home/nobody/s\" "
            "\"$R/home/nobody/t\"\n",
            stdout="install -s -o 65534 -m 4755 /root/src /home/nobody/s: 1\n"
            "install -s -o 65534 -m 4755 /root/src /home/nobody/t: 1\n" + VICTIM +
            "home/nobody: directory 755 65534 65534\n"
            "usr2/bin: directory 755 0 0\n",
            stderr="install: can't change permissions of /home/nobody/s: "
            f"{os.strerror(40)}\n"
            f"install: can't change permissions of /home/nobody/t: {EPERM}\n"),
    ]
else:
    print("not root, or no namespaces or setpriv: the cases among nobody's names are skipped")


# ---- mv across file systems (inside a private mount namespace) ----

def xdev_cases(mnt, small):
    """mnt: a roomy tmpfs; small: a 64 KiB one."""
    def clean(*mounts):
        def setup(work):
            for m in mounts:
                for n in os.listdir(m):
                    p = os.path.join(m, n)
                    if os.path.isdir(p) and not os.path.islink(p):
                        shutil.rmtree(p)
                    else:
                        os.unlink(p)
        return setup

    def in_mnt(*entries):
        return lambda work: make(mnt, entries)

    def mnt_is(*expected):
        return is_tree(expected, root=mnt)

    M = lambda name: os.path.join(mnt, name)  # noqa: E731
    S = lambda name: os.path.join(small, name)  # noqa: E731

    def mnt_check(check):
        return lambda work, r: check(mnt, r)

    big = "x" * (256 * 1024)
    return [
        Case("mv a file to another file system", ["mv", "a", M("a")],
             setup=both(clean(mnt), tree(("a", "A\n", 0o640), ("b", "B\n"), times={"a": OLD})),
             check=all_of(is_tree([("b", "B\n")]), mnt_is(("a", "A\n")),
                          mnt_check(mode_is("a", 0o640)), mnt_check(mtime_is("a", OLD)))),
        Case("mv a file into a directory on another file system", ["mv", "-v", "a", mnt],
             setup=both(clean(mnt), FILES), stdout=f"'a' -> '{M('a')}'\n",
             check=all_of(is_tree([("b", "B\n")]), mnt_is(("a", "A\n")))),
        Case("mv a tree to another file system", ["mv", "d", mnt],
             setup=both(clean(mnt), tree(("d/f", "F\n", 0o600), ("d/l", "->f"),
                                         ("d/e/h1", "H\n"), ("d/e/h2", "=d/e/h1"),
                                         ("d/p", "|"), ("keep", "K\n"),
                                         times={"d/f": OLD, "d/e": NEWER, "d": OLD})),
             check=all_of(is_tree([("keep", "K\n")]),
                          mnt_is("d/", ("d/f", "F\n"), ("d/l", "->f"), "d/e/", ("d/e/h1", "H\n"),
                                 ("d/e/h2", "H\n"), ("d/p", "|")),
                          mnt_check(same_inode("d/e/h1", "d/e/h2")),
                          mnt_check(mode_is("d/f", 0o600)), mnt_check(mtime_is("d/f", OLD)),
                          mnt_check(mtime_is("d/e", NEWER)), mnt_check(mtime_is("d", OLD)))),
        Case("mv a link to another file system", ["mv", "l", mnt],
             setup=both(clean(mnt), tree(("a", "A\n"), ("l", "->a"))),
             check=all_of(is_tree([("a", "A\n")]), mnt_is(("l", "->a")))),
        Case("mv replaces a file on another file system", ["mv", "a", M("t")],
             setup=both(clean(mnt), FILES, in_mnt(("t", "T\n"))),
             check=all_of(is_tree([("b", "B\n")]), mnt_is(("t", "A\n")))),
        Case("mv replaces an empty directory on another file system", ["mv", "-T", "d", M("e")],
             setup=both(clean(mnt), tree(("d/f", "F\n")), in_mnt("e/")),
             check=all_of(is_tree([]), mnt_is("e/", ("e/f", "F\n")))),
        Case("mv keeps a full directory on another file system", ["mv", "-T", "d", M("e")],
             setup=both(clean(mnt), tree(("d/f", "F\n")), in_mnt(("e/g", "G\n"))),
             stderr=f"mv: can't remove '{M('e')}': {ENOTEMPTY}\n", status=1,
             check=all_of(is_tree(["d/", ("d/f", "F\n")]), mnt_is("e/", ("e/g", "G\n")))),
        Case("mv a directory onto a file on another file system", ["mv", "d", M("t")],
             setup=both(clean(mnt), tree(("d/f", "F\n")), in_mnt(("t", "T\n"))),
             stderr="mv: can't overwrite non-directory with directory\n", status=1,
             check=all_of(is_tree(["d/", ("d/f", "F\n")]), mnt_is(("t", "T\n")))),
        Case("mv a file onto a directory on another file system", ["mv", "a", "b", mnt],
             setup=both(clean(mnt), FILES, in_mnt("a/")),
             stderr="mv: can't overwrite directory with non-directory\n", status=1,
             check=all_of(is_tree([("a", "A\n")]), mnt_is("a/", ("b", "B\n")))),
        Case("mv -n across file systems", ["mv", "-n", "a", M("t")],
             setup=both(clean(mnt), tree(("a", "A\n")), in_mnt(("t", "T\n"))),
             check=all_of(is_tree([("a", "A\n")]), mnt_is(("t", "T\n")))),
        Case("mv -i across file systems, declined", ["mv", "-i", "a", M("t")], stdin="n\n",
             setup=both(clean(mnt), tree(("a", "A\n")), in_mnt(("t", "T\n"))),
             stderr=f"mv: overwrite '{M('t')}'? ",
             check=all_of(is_tree([("a", "A\n")]), mnt_is(("t", "T\n")))),
        Case("mv keeps a file that does not fit", ["mv", "big", small],
             setup=both(clean(small), tree(("big", big))),
             stderr=f"mv: write error: {ENOSPC}\n", status=1,
             check=all_of(is_tree([("big", big)]), is_tree([], root=small))),
        Case("mv keeps a tree that does not fit", ["mv", "d", S("d")],
             setup=both(clean(small), tree(("d/a", "A\n"), ("d/big", big), ("d/z", "Z\n"))),
             stderr=f"mv: write error: {ENOSPC}\n", status=1,
             check=is_tree(["d/", ("d/a", "A\n"), ("d/big", big), ("d/z", "Z\n")])),
        Case("mv several sources across file systems", ["mv", "a", "d", mnt],
             setup=both(clean(mnt), FILES_DIR),
             check=all_of(is_tree([("b", "B\n")]), mnt_is(("a", "A\n"), "d/", ("d/f", "F\n")))),
        Case("mv from another file system back", ["mv", M("x"), "."],
             setup=both(clean(mnt), in_mnt(("x", "X\n"))),
             check=all_of(is_tree([("x", "X\n")]), mnt_is())),
    ]


def run_xdev_inside():
    mnt, small = args.xdev.split(":")
    for point, size in ((mnt, "4m"), (small, "64k")):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", point],
                       check=True)
    run_table(args, xdev_cases(mnt, small))


def run_xdev_outside():
    """Runs this script again inside a private mount namespace; 0 or 1."""
    if not have_namespaces() or not shutil.which("mount"):
        print("SKIP mv across file systems: no mount namespaces")
        return 0
    points = [tempfile.mkdtemp(prefix="pelt.mnt."), tempfile.mkdtemp(prefix="pelt.small.")]
    try:
        cmd = ns_prefix(mount=True) + [sys.executable, os.path.abspath(__file__),
                                       "--pelmora", args.pelmora, "--xdev", ":".join(points)]
        if args.pattern:
            cmd += ["-k", args.pattern]
        p = subprocess.run(cmd, timeout=300)
        return 1 if p.returncode else 0
    finally:
        for d in points:
            os.rmdir(d)


if args.xdev:
    run_xdev_inside()

failures = run_xdev_outside()
try:
    run_table(args, cases)
except SystemExit as e:
    failures |= 1 if e.code else 0
sys.exit(failures)
