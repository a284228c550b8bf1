#!/usr/bin/env python3
# An output file the user names (sort -o, shuf -o, uniq's OUTPUT, ed's w)
# comes out as if it had been opened for writing and written: a symbolic
# link is followed and stays a link, a link to nothing makes the file where
# it points, every hard link sees the new text (also when the output is the
# input under another name), a device stays a device, the file keeps its
# owner and mode when another user writes it, and a file in a directory
# its writer may not add to is still written.  On a full file system the
# file keeps its old text under every name, or gets the whole new one.
import os
import shlex
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, have_namespaces, main_args, ns_prefix,  # noqa: E402
                        reachable_program, run_table)

args = main_args()
ROOT = os.geteuid() == 0
# As root some cases run as nobody: a copy that user can reach.
P = shlex.quote(reachable_program(args.pelmora) if ROOT else args.pelmora)
AS_NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups "
OLD = "old text\n"
IN = "b\na\na\n"


def same_lines(text):
    return sorted(text.splitlines())


# name, command writing OUT from the input INP, what it writes from IN,
# and how two outputs are compared (shuf's order is its own).
WRITERS = [
    ("sort -o", "{P} sort -o {OUT} {INP}", "a\na\nb\n", str),
    ("shuf -o", "{P} shuf -o {OUT} {INP}", IN, same_lines),
    ("uniq OUTPUT", "{P} uniq {INP} {OUT}", "b\na\n", str),
    ("ed w", "printf 'w {OUT}\\nq\\n' | {P} ed -s {INP}", IN, str),
]


def command(template, out, inp="in", prefix=""):
    return template.format(P=prefix + P, OUT=out, INP=inp)


def path(work, name):
    return os.path.join(work, name)


def text_of(work, name):
    with open(path(work, name)) as f:
        return f.read()


def write(work, name, text, mode=0o644):
    with open(path(work, name), "w") as f:
        f.write(text)
    os.chmod(path(work, name), mode)


def base(work):
    write(work, "in", IN)


def holds(expected, same, name):
    def check(work):
        if not os.path.isfile(path(work, name)):
            return f"{name} is not a file"
        got = text_of(work, name)
        return None if same(got) == same(expected) else f"{name} holds {got!r}"
    return check


def is_link(name, to):
    def check(work):
        p = path(work, name)
        if not os.path.islink(p):
            return f"{name} is no longer a link"
        return None if os.readlink(p) == to else f"{name} points to {os.readlink(p)!r}"
    return check


def entries(directory, want):
    def check(work):
        got = sorted(os.listdir(path(work, directory)))
        return None if got == sorted(want) else f"{directory} holds {got}"
    return check


def owned(name, uid, mode):
    def check(work):
        st = os.lstat(path(work, name))
        got = (st.st_uid, stat.S_IMODE(st.st_mode))
        return None if got == (uid, mode) else f"{name} has owner and mode {got}"
    return check


def one_file(work):
    a, b = os.lstat(path(work, "h1")), os.lstat(path(work, "h2"))
    return None if (a.st_ino, a.st_nlink) == (b.st_ino, 2) else "h1 and h2 are split"


def all_of(*checks):
    def check(work, result):
        if result.stderr:
            return f"stderr {result.stderr!r}"
        for c in checks:
            problem = c(work)
            if problem:
                return problem
        return None
    return check


def linked_setup(work):
    base(work)
    os.mkdir(path(work, "sub"))
    write(work, "sub/t", OLD)
    os.symlink("sub/t", path(work, "l"))


def dangling_setup(work):
    base(work)
    os.mkdir(path(work, "sub"))
    os.symlink("sub/new", path(work, "l"))


def hard_setup(work):
    base(work)
    write(work, "h1", OLD)
    os.link(path(work, "h1"), path(work, "h2"))


def input_hard_setup(work):
    write(work, "h1", IN)
    os.link(path(work, "h1"), path(work, "h2"))


def device_setup(work):
    base(work)
    os.mknod(path(work, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def others_file_setup(work):
    base(work)
    os.chmod(work, 0o777)
    write(work, "f", OLD, 0o666)


def closed_dir_setup(work):
    base(work)
    os.chmod(work, 0o755)
    os.mkdir(path(work, "d"))
    write(work, "d/f", OLD, 0o644)
    os.chown(path(work, "d/f"), 65534, 65534)


def is_device(work):
    return None if stat.S_ISCHR(os.lstat(path(work, "null")).st_mode) else "null was replaced"


def sh(script):
    return ["sh", "-c", script]


cases = []
for name, template, out, same in WRITERS:
    cases += [
        Case(f"{name} writes through a symbolic link", sh(command(template, "l")),
             via_path="/bin/sh", setup=linked_setup, stdout=None, stderr=None,
             check=all_of(holds(out, same, "sub/t"), is_link("l", "sub/t"),
                          entries("sub", ["t"]), entries(".", ["in", "l", "sub"]))),
        Case(f"{name} makes the file a link to nothing names", sh(command(template, "l")),
             via_path="/bin/sh", setup=dangling_setup, stdout=None, stderr=None,
             check=all_of(holds(out, same, "sub/new"), is_link("l", "sub/new"),
                          entries("sub", ["new"]))),
        Case(f"{name} writes every hard link", sh(command(template, "h1")),
             via_path="/bin/sh", setup=hard_setup, stdout=None, stderr=None,
             check=all_of(holds(out, same, "h1"), one_file,
                          entries(".", ["h1", "h2", "in"]))),
    ]
    if name != "ed w":
        # The input is the output under another name: read whole first.
        cases.append(Case(
            f"{name} onto its input's other name", sh(command(template, "h2", "h1")),
            via_path="/bin/sh", setup=input_hard_setup, stdout=None, stderr=None,
            check=all_of(holds(out, same, "h1"), one_file, entries(".", ["h1", "h2"]))))
    if ROOT:
        cases += [
            Case(f"{name} writes a device and leaves it one", sh(command(template, "null")),
                 via_path="/bin/sh", setup=device_setup, stdout=None, stderr=None,
                 check=all_of(is_device, entries(".", ["in", "null"]))),
            Case(f"{name} by another user keeps the file's owner and mode",
                 sh(command(template, "f", prefix=AS_NOBODY)), via_path="/bin/sh",
                 setup=others_file_setup, stdout=None, stderr=None,
                 check=all_of(holds(out, same, "f"), owned("f", 0, 0o666),
                              entries(".", ["f", "in"]))),
            Case(f"{name} writes a file in a directory closed to its writer",
                 sh(command(template, "d/f", prefix=AS_NOBODY)), via_path="/bin/sh",
                 setup=closed_dir_setup, stdout=None, stderr=None,
                 check=all_of(holds(out, same, "d/f"), owned("d/f", 65534, 0o644),
                              entries("d", ["f"]))),
        ]

# A full file system (a small one mounted inside the case's own mount
# namespace): the new text (8 pages) fits beside the file, but not beside
# it and in it at once.  Both names of the file must then still show the
# old text (and a message says why), or both the whole new text.
BIG = "".join(f"{i:07d}\n" for i in range(4000))
FULL = r'''
mount -t tmpfs -o size=64k none "$WORK/small" || exit 99
cd "$WORK/small"
head -c 4096 /dev/zero | tr '\0' x > h1; ln h1 h2
head -c 20480 /dev/zero > filler
cd "$WORK"
{CMD} 2> err
cd small
if cmp -s h1 h2; then echo same; fi
if sort h1 | cmp -s - "$WORK/in"; then echo new; elif [ -s "$WORK/err" ]; then echo old kept; fi
ls
'''


def sorted_big(work):
    write(work, "in", BIG)


if have_namespaces():
    for name, template, out, same in WRITERS:
        script = FULL.replace("{CMD}", command(template, "small/h1"))
        cases.append(Case(
            f"{name} on a full file system leaves every name whole",
            ns_prefix() + ["sh", "-c", script], via_path="/usr/bin/unshare",
            setup=lambda w: (sorted_big(w), os.mkdir(path(w, "small"))),
            stdout=lambda got: got in (b"same\nnew\nfiller\nh1\nh2\n",
                                       b"same\nold kept\nfiller\nh1\nh2\n"),
            stderr=None, status=0, timeout=60))

run_table(args, cases)
