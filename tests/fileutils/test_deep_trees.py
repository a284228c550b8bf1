#!/usr/bin/env python3
# Trees deeper than any path the kernel takes: 3000 nested directories
# (paths of 6000 bytes, more than PATH_MAX) walked by find, du, ls -R,
# chmod -R, chown -R, grep -r and cp -r with at most 64 descriptors, so
# neither the path length nor the descriptor limit bounds the depth.
import os
import atexit
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()
DEPTH = 3000
LEAF = "t" + "/d" * DEPTH + "/leaf"


# One tree for every case, on a memory file system when there is one:
# removing thousands of directories from a disk can take seconds.
SHM = "/dev/shm"
TOP = tempfile.mkdtemp(prefix="peldeep.",
                       dir=SHM if os.path.isdir(SHM) and os.access(SHM, os.W_OK) else None)


def build(work, name="t"):
    """t/d/d/.../d/leaf holding "needle", built through descriptors."""
    os.mkdir(os.path.join(work, name))
    fd = os.open(os.path.join(work, name), os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(DEPTH):
        os.mkdir("d", 0o755, dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(leaf, b"hay\nneedle\n")
    os.close(leaf)
    os.close(fd)


def deepest(work, name):
    """A descriptor of the deepest directory of the tree name."""
    fd = os.open(os.path.join(work, name), os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(DEPTH):
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    except OSError:
        os.close(fd)
        raise
    return fd


def leaf_status(work, name="t"):
    """os.stat of the leaf and of the deepest directory, or None."""
    try:
        fd = deepest(work, name)
    except OSError:
        return None
    try:
        return os.stat("leaf", dir_fd=fd), os.fstat(fd)
    except OSError:
        return None
    finally:
        os.close(fd)


def leaf_text(work, name):
    try:
        fd = deepest(work, name)
        leaf = os.open("leaf", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
    except OSError as e:
        return str(e)
    text = os.read(leaf, 100)
    os.close(leaf)
    return text


def modes_are(file_mode, dir_mode):
    def check(work, result):
        got = leaf_status(work)
        if not got:
            return "the leaf is gone"
        leaf, deepest = got
        if (leaf.st_mode & 0o7777, deepest.st_mode & 0o7777) != (file_mode, dir_mode):
            return f"modes {oct(leaf.st_mode)} {oct(deepest.st_mode)}"
        return None
    return check


def copied(work, result):
    text = leaf_text(work, "u")
    return None if text == b"hay\nneedle\n" else f"the copy's leaf: {text!r}"


def remove_deep(work, name):
    """Removes a tree built like t (Python's own removal recurses too deep)."""
    try:
        fd = os.open(os.path.join(work, name), os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    depth = 0
    while True:
        try:
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        except OSError:
            break
        os.close(fd)
        fd = below
        depth += 1
    for entry in os.listdir(fd):
        os.unlink(entry, dir_fd=fd)
    for _ in range(depth):
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = up
        os.rmdir("d", dir_fd=fd)
    os.close(fd)
    os.rmdir(os.path.join(work, name))


def remove_copy(check):
    """Runs check, then removes the copy u."""
    def run(work, result):
        try:
            return check(work, result)
        finally:
            remove_deep(work, "u")
    return run


prlimit = shutil.which("prlimit")
FEW_FDS = ["prlimit", "--nofile=64", args.pelmora]


def case(name, argv, **kw):
    """argv run with at most 64 open descriptors, in the directory holding t."""
    if prlimit:
        return Case(name, FEW_FDS + argv, via_path=prlimit, cwd=TOP, timeout=120, **kw)
    return Case(name, argv, cwd=TOP, timeout=120, **kw)


def at_top(check):
    return lambda work, result: check(TOP, result)


ME = f"{os.getuid()}:{os.getgid()}"

cases = [
    case("find -name reaches the bottom", ["find", "t", "-name", "leaf"], stdout=LEAF + "\n"),
    case("find -type f -size +0c", ["find", "t", "-type", "f", "-size", "+0c"],
         stdout=LEAF + "\n"),
    case("find -depth", ["find", "t", "-depth", "-name", "t"], stdout="t\n"),
    case("du -s", ["du", "-s", "t"],
         stdout=lambda out: out.endswith(b"\tt\n") and out.count(b"\n") == 1),
    case("ls -R", ["ls", "-R", "t"],
         stdout=lambda out: out.count(b":\n") == DEPTH + 1 and out.endswith(b"\nleaf\n")),
    case("grep -r", ["grep", "-r", "needle", "t"], stdout=LEAF + ":needle\n"),
    case("chown -R", ["chown", "-R", ME, "t"], check=at_top(modes_are(0o644, 0o755))),
    case("cp -r", ["cp", "-r", "t", "u"], check=at_top(remove_copy(copied))),
    # Last: the modes it leaves would change what the others see.
    case("chmod -R", ["chmod", "-R", "go-rx", "t"], check=at_top(modes_are(0o600, 0o700))),
]


def clean_up():
    remove_deep(TOP, "u")
    remove_deep(TOP, "t")
    os.rmdir(TOP)


atexit.register(clean_up)
build(TOP)
run_table(args, cases)
