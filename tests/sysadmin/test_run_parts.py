#!/usr/bin/env python3
# run-parts: which names run, in what order, with which arguments and
# umask, and how failing scripts are reported.  Every case builds its own
# directory of small shell scripts under the case's work directory.
# ctest-labels: smoke
import errno
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(errno.ENOENT)
ENOTDIR = os.strerror(errno.ENOTDIR)
ENOSPC = os.strerror(errno.ENOSPC)

ECHO = '#!/bin/sh\necho "$0${*:+ $*}"\n'


def script(work, name, body=ECHO, mode=0o755, directory="d"):
    path = os.path.join(work, directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, mode)


def tree(*names, **special):
    """A setup making d/ with echoing scripts names plus special bodies."""
    def setup(work):
        os.makedirs(os.path.join(work, "d"), exist_ok=True)
        for n in names:
            script(work, n)
        for n, body in special.items():
            script(work, n, body)
    return setup


def mixed(work):
    # What passes: letters, digits, '_', '-', '.'; what never runs:
    # hidden names, other characters, non-executables, subdirectories,
    # named pipes.  A link to an executable file runs under its own name.
    for n in ("10-net", "2-disk", "a.sh", "a.b", "Up_2", ".hidden", "backup~", "x y",
              "b+c", "t.dpkg:old"):
        script(work, n)
    script(work, "noexec", mode=0o644)
    script(work, "inner", directory="d/sub")
    os.mkfifo(os.path.join(work, "d", "fifo"))
    os.chmod(os.path.join(work, "d", "fifo"), 0o755)
    script(work, "target", directory="elsewhere")
    os.symlink("../elsewhere/target", os.path.join(work, "d", "link"))


def nothing_ran(work, result):
    return "a script ran" if os.path.exists(os.path.join(work, "ran")) else None


def umask_tree(work):
    script(work, "m", '#!/bin/sh\numask\n')


def full_stdout(work, result):
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["run-parts", "--test", "d"], executable=args.pelmora, cwd=work,
                           stdout=full, stderr=subprocess.PIPE, timeout=30)
    want = f"run-parts: standard output: {ENOSPC}\n".encode()
    if p.returncode != 1 or p.stderr != want:
        return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
    return None


ORDER = "d/10-net\nd/2-disk\nd/Up_2\nd/a.b\nd/a.sh\nd/link\n"
FAIL3 = '#!/bin/sh\necho "$0"\nexit 3\n'

cases = [
    Case("names and byte order", ["run-parts", "d"], setup=mixed, stdout=ORDER),
    Case("arguments in order", ["run-parts", "-a", "one", "--arg", "two", "-a", "", "d"],
         setup=tree("s"), stdout="d/s one two \n"),
    Case("reverse", ["run-parts", "--reverse", "d"], setup=mixed,
         stdout="".join(reversed(ORDER.splitlines(True)))),
    Case("test prints and runs nothing", ["run-parts", "--test", "d"],
         setup=tree(x='#!/bin/sh\ntouch ran\nexit 5\n', y=ECHO), stdout="d/x\nd/y\n",
         check=nothing_ran),
    Case("test reverse", ["run-parts", "--test", "--reverse", "d"], setup=mixed,
         stdout="".join(reversed(ORDER.splitlines(True)))),
    Case("test on a full standard output", ["run-parts", "--test", "d"], setup=tree("a"),
         stdout="d/a\n", check=full_stdout),
    Case("trailing slash on the directory", ["run-parts", "d/"], setup=tree("a"),
         stdout="d/a\n"),
    Case("empty directory", ["run-parts", "d"], setup=tree()),
    Case("default umask 22", ["run-parts", "d"], setup=umask_tree, stdout="0022\n",
         env={}),
    Case("umask option", ["run-parts", "-u", "077", "d"], setup=umask_tree,
         stdout="0077\n"),
    Case("long umask", ["run-parts", "--umask=027", "d"], setup=umask_tree,
         stdout="0027\n"),
    Case("umask out of range", ["run-parts", "-u", "10000", "d"], setup=umask_tree,
         stderr="run-parts: number 10000 is not in 0..4095 range\n", status=1),
    Case("umask not octal", ["run-parts", "-u", "8", "d"], setup=umask_tree,
         stderr="run-parts: invalid number '8'\n", status=1),
    Case("failing script does not stop the rest", ["run-parts", "d"],
         setup=tree("a", "c", b=FAIL3), stdout="d/a\nd/b\nd/c\n",
         stderr="run-parts: d/b: exit status 3\n", status=1),
    Case("exit on error", ["run-parts", "--exit-on-error", "d"],
         setup=tree("a", "c", b=FAIL3), stdout="d/a\nd/b\n",
         stderr="run-parts: d/b: exit status 3\n", status=1),
    Case("exit on error, all good", ["run-parts", "--exit-on-error", "d"],
         setup=tree("a", "b"), stdout="d/a\nd/b\n"),
    Case("killed by a signal", ["run-parts", "d"],
         setup=tree("z", k='#!/bin/sh\nkill -9 $$\n'), stdout="d/z\n",
         stderr="run-parts: d/k: exit status 137\n", status=1),
    Case("cannot execute", ["run-parts", "d"],
         setup=tree("z", q='#!/nonexistent/interpreter\n'), stdout="d/z\n",
         stderr=f"run-parts: can't execute 'd/q': {ENOENT}\n", status=1),
    Case("cannot execute with exit on error", ["run-parts", "--exit-on-error", "d"],
         setup=tree("z", q='#!/nonexistent/interpreter\n'),
         stderr=f"run-parts: can't execute 'd/q': {ENOENT}\n", status=1),
    Case("missing directory", ["run-parts", "nothere"],
         stderr=f"run-parts: nothere: {ENOENT}\n", status=1),
    Case("operand is a file", ["run-parts", "d/a"], setup=tree("a"),
         stderr=f"run-parts: d/a: {ENOTDIR}\n", status=1),
    Case("no operand", ["run-parts"], stderr=usage("run-parts"), status=1),
    Case("two operands", ["run-parts", "d", "d"], setup=tree("a"),
         stderr=usage("run-parts"), status=1),
]

# At most 250 -a arguments reach the scripts.
many = [str(i) for i in range(260)]
argv = ["run-parts"]
for a in many:
    argv += ["-a", a]
cases.append(Case("at most 250 arguments", argv + ["d"],
                  setup=tree(n='#!/bin/sh\necho $# "$1" "${250}"\n'), stdout="250 0 249\n"))

run_table(args, cases)
