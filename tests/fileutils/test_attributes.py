#!/usr/bin/env python3
# File attributes and nodes: chmod, chown, chgrp, touch, truncate, mkdir,
# rmdir, mkfifo, mknod, shred, sync and chroot, on files and trees each case
# builds in its own directory.
#
# Owners, read-only mounts and chroot need a private mount namespace: the
# script runs itself again inside one (--inside), bind-mounts its own
# /etc/passwd and /etc/group over /etc there, and runs those cases.  Cases
# that need real root (other owners, device nodes, another user) are
# skipped when the test is not run as root.
# ctest-labels: smoke
import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, copy_program, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, proc_self, proc_self_undo, reachable_program, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true",
                   help="(internal) run the namespace cases")
    p.add_argument("--real-root", action="store_true",
                   help="(internal) the namespace has the real root's rights")


args = main_args(extra_options)
os.umask(0o022)

ENOENT = os.strerror(errno.ENOENT)
EEXIST = os.strerror(errno.EEXIST)
ENOTEMPTY = os.strerror(errno.ENOTEMPTY)
ENOTDIR = os.strerror(errno.ENOTDIR)
EISDIR = os.strerror(errno.EISDIR)
EROFS = os.strerror(errno.EROFS)
EACCES = os.strerror(errno.EACCES)
EINVAL = os.strerror(errno.EINVAL)
REAL_ROOT = os.geteuid() == 0 if not args.inside else args.real_root


# ---- fixture builders: setup=make(F(...), D(...), L(...)) ----

def F(path, mode=0o644, data=b"", times=None):
    def build(work):
        full = os.path.join(work, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)
        if times is not None:
            os.utime(full, ns=times)
    return build


def D(path, mode=0o755):
    def build(work):
        full = os.path.join(work, path)
        os.makedirs(full, exist_ok=True)
        os.chmod(full, mode)
    return build


def L(path, target):
    def build(work):
        full = os.path.join(work, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(target, full)
    return build


def FIFO(path):
    return lambda work: os.mkfifo(os.path.join(work, path))


def make(*builders):
    def setup(work):
        for b in builders:
            b(work)
    return setup


# ---- checks: check=want(mode("f", 0o644), size("f", 3), ...) ----

def want(*checks):
    def check(work, result):
        problems = []
        for c in checks:
            try:
                m = c(work)
            except OSError as e:
                m = str(e)
            if m:
                problems.append(m)
        return "; ".join(problems) or None
    return check


def stat_is(path, what, get, expected, follow=False, kind=None):
    """A check that get(stat of path) equals expected (and, when kind is
    given, that path is of that file type)."""
    def c(work):
        full = os.path.join(work, path)
        st = os.stat(full) if follow else os.lstat(full)
        if kind is not None and stat.S_IFMT(st.st_mode) != kind:
            return f"{path}: type {oct(stat.S_IFMT(st.st_mode))}, wanted {oct(kind)}"
        got = get(st)
        return None if got == expected else f"{path}: {what} {got!r}, wanted {expected!r}"
    return c


def mode(path, expected, kind=None):
    return stat_is(path, "mode", lambda st: oct(stat.S_IMODE(st.st_mode)), oct(expected),
                   kind=kind)


def owner(path, uid, gid):
    return stat_is(path, "owner", lambda st: (st.st_uid, st.st_gid), (uid, gid))


def times_are(path, atime_ns, mtime_ns, follow=True):
    return stat_is(path, "times", lambda st: (st.st_atime_ns, st.st_mtime_ns),
                   (atime_ns, mtime_ns), follow=follow)


def size(path, expected):
    return stat_is(path, "size", lambda st: st.st_size, expected, follow=True)


def device(path, kind, major, minor):
    return stat_is(path, "device", lambda st: (os.major(st.st_rdev), os.minor(st.st_rdev)),
                   (major, minor), kind=kind)


def mtime_recent(path):
    def c(work):
        age = time.time() - os.stat(os.path.join(work, path)).st_mtime
        return None if -5 < age < 60 else f"{path}: modification time {age:.0f}s old"
    return c


def exists(path, yes=True):
    def c(work):
        there = os.path.lexists(os.path.join(work, path))
        return None if there == yes else f"{path}: {'missing' if yes else 'still there'}"
    return c


def gone(path):
    return exists(path, False)


def content(path, expected):
    def c(work):
        with open(os.path.join(work, path), "rb") as f:
            got = f.read()
        if callable(expected):
            return None if expected(got) else f"{path}: unexpected content {got[:40]!r}..."
        return None if got == expected else f"{path}: content {got[:40]!r}, wanted {expected[:40]!r}"
    return c


A = b"A" * 100
T1 = 1_000_000_000_000      # 1000 s in nanoseconds
T2 = 2_000_000_000_000
UTC = {"TZ": "UTC0"}
# 2001-02-03 04:05:06 UTC
STAMP = 981173106 * 10**9


def outside_cases():
    cases = [
        # ---- chmod ----
        Case("chmod octal mode", ["chmod", "640", "f"], setup=make(F("f", 0o600)),
             check=want(mode("f", 0o640))),
        Case("chmod 4755 sets the set-user-id bit", ["chmod", "4755", "f"],
             setup=make(F("f")), check=want(mode("f", 0o4755))),
        Case("chmod -w is a mode: only the write bits the umask leaves", ["chmod", "-w", "f"],
             setup=make(F("f", 0o666)), check=want(mode("f", 0o466))),
        Case("chmod -w after the file operand", ["chmod", "-w", "f", "g"],
             setup=make(F("f", 0o644), F("g", 0o600)),
             check=want(mode("f", 0o444), mode("g", 0o400))),
        Case("chmod combines clauses", ["chmod", "u+x,go-r", "f"], setup=make(F("f", 0o644)),
             check=want(mode("f", 0o700))),
        Case("chmod copies a class", ["chmod", "g=u,o=", "f"], setup=make(F("f", 0o640)),
             check=want(mode("f", 0o660))),
        Case("chmod +X adds execute to directories only", ["chmod", "a+X", "d", "f"],
             setup=make(D("d", 0o644), F("f", 0o644)),
             check=want(mode("d", 0o755), mode("f", 0o644))),
        Case("chmod -v reports every file", ["chmod", "-v", "755", "f"],
             setup=make(F("f", 0o755)),
             stdout="mode of 'f' changed to 0755 (rwxr-xr-x)\n"),
        Case("chmod -c is quiet when the mode stays", ["chmod", "-c", "644", "f"],
             setup=make(F("f", 0o644)), stdout="", check=want(mode("f", 0o644))),
        Case("chmod -c reports a change with the special bits", ["chmod", "-c", "u+s,+t", "f"],
             setup=make(F("f", 0o644)),
             stdout="mode of 'f' changed to 5644 (rwSr--r-T)\n"),
        Case("chmod follows a link it is given", ["chmod", "600", "lnk"],
             setup=make(F("f", 0o644), L("lnk", "f")), check=want(mode("f", 0o600))),
        Case("chmod -R walks the tree, directories first, and skips links",
             ["chmod", "-R", "-v", "go-rwx", "d"],
             setup=make(F("d/sub/file", 0o644), F("out", 0o644), L("d/sub/lnk", "../../out")),
             stdout=lambda out: sorted(out.decode().splitlines()) == sorted([
                 "mode of 'd' changed to 0700 (rwx------)",
                 "mode of 'd/sub' changed to 0700 (rwx------)",
                 "mode of 'd/sub/file' changed to 0600 (rw-------)"])
             and out.decode().splitlines()[0].startswith("mode of 'd' "),
             check=want(mode("d", 0o700), mode("d/sub", 0o700), mode("d/sub/file", 0o600),
                        mode("out", 0o644))),
        Case("chmod -R through a linked directory operand", ["chmod", "-R", "700", "ld"],
             setup=make(F("d/f", 0o644), L("ld", "d")),
             check=want(mode("d", 0o700), mode("d/f", 0o700))),
        Case("chmod without -R leaves the contents", ["chmod", "700", "d"],
             setup=make(F("d/f", 0o644)), check=want(mode("d", 0o700), mode("d/f", 0o644))),
        Case("chmod invalid mode touches nothing", ["chmod", "u+z", "f"],
             setup=make(F("f", 0o644)), stderr="chmod: invalid mode 'u+z'\n", status=1,
             check=want(mode("f", 0o644))),
        Case("chmod octal mode above 07777", ["chmod", "17777", "f"], setup=make(F("f")),
             stderr="chmod: invalid mode '17777'\n", status=1),
        Case("chmod invalid mode without any file", ["chmod", "8", "missing"],
             stderr="chmod: invalid mode '8'\n", status=1),
        Case("chmod goes on after a missing file", ["chmod", "600", "missing", "f"],
             setup=make(F("f")), stderr=f"chmod: missing: {ENOENT}\n", status=1,
             check=want(mode("f", 0o600))),
        Case("chmod of a dangling link", ["chmod", "600", "lnk"], setup=make(L("lnk", "nowhere")),
             stderr=f"chmod: lnk: {ENOENT}\n", status=1),
        Case("chmod -f is silent but fails", ["chmod", "-f", "600", "missing"], status=1),
        Case("chmod -Rf on a missing tree", ["chmod", "-Rf", "600", "missing"], status=1),
        Case("chmod needs a file", ["chmod", "644"], stderr=usage("chmod"), status=1),
        Case("chmod unknown option", ["chmod", "-Rw", "f"], setup=make(F("f")),
             stderr=lambda e: e.endswith(usage("chmod").encode()), status=1),

        # ---- touch ----
        Case("touch creates a missing file", ["touch", "new"],
             check=want(size("new", 0), mode("new", 0o644), mtime_recent("new"))),
        Case("touch sets an old file to now", ["touch", "f"], setup=make(F("f", times=(T1, T1))),
             check=want(mtime_recent("f"))),
        Case("touch -c creates nothing", ["touch", "-c", "missing"], check=want(gone("missing"))),
        Case("touch --no-create", ["touch", "--no-create", "missing"],
             check=want(gone("missing"))),
        Case("touch -d @0 sets both times to the epoch", ["touch", "-d", "@0", "f"],
             setup=make(F("f")), check=want(times_are("f", 0, 0))),
        Case("touch -d with a date and time", ["touch", "-d", "2001-02-03 04:05:06", "f"],
             env=UTC, setup=make(F("f")), check=want(times_are("f", STAMP, STAMP))),
        Case("touch --date=", ["touch", "--date=2001-02-03 04:05:06", "f"],
             env=UTC, setup=make(F("f")), check=want(times_are("f", STAMP, STAMP))),
        Case("touch -t CCYYMMDDhhmm.ss", ["touch", "-t", "200102030405.06", "f"],
             env=UTC, setup=make(F("f")), check=want(times_are("f", STAMP, STAMP))),
        Case("touch -d creates the file with that time", ["touch", "-d", "@1000", "new"],
             check=want(times_are("new", T1, T1))),
        Case("touch -a leaves the modification time", ["touch", "-a", "-d", "@2000", "f"],
             setup=make(F("f", times=(T1, T1))), check=want(times_are("f", T2, T1))),
        Case("touch -m leaves the access time", ["touch", "-m", "-d", "@2000", "f"],
             setup=make(F("f", times=(T1, T1))), check=want(times_are("f", T1, T2))),
        Case("touch -am changes both", ["touch", "-am", "-d", "@2000", "f"],
             setup=make(F("f", times=(T1, T1))), check=want(times_are("f", T2, T2))),
        Case("touch -r copies times with nanoseconds", ["touch", "-r", "ref", "f"],
             setup=make(F("ref", times=(123_000_000_001, 456_789_000_123)), F("f")),
             check=want(times_are("f", 123_000_000_001, 456_789_000_123))),
        Case("touch --reference", ["touch", "--reference=ref", "new"],
             setup=make(F("ref", times=(T1, T2))), check=want(times_are("new", T1, T2))),
        Case("touch -r with a missing reference", ["touch", "-r", "missing", "f"],
             stderr=f"touch: can't stat 'missing': {ENOENT}\n", status=1,
             check=want(gone("f"))),
        Case("touch -h changes the link, not its target", ["touch", "-h", "-d", "@2000", "lnk"],
             setup=make(F("f", times=(T1, T1)), L("lnk", "f")),
             check=want(times_are("lnk", T2, T2, follow=False), times_are("f", T1, T1))),
        Case("touch without -h changes the target", ["touch", "-d", "@2000", "lnk"],
             setup=make(F("f", times=(T1, T1)), L("lnk", "f")),
             check=want(times_are("f", T2, T2))),
        Case("touch through a dangling link creates its target", ["touch", "lnk"],
             setup=make(L("lnk", "target")), check=want(size("target", 0))),
        Case("touch in a missing directory", ["touch", "nodir/f", "g"],
             stderr=f"touch: nodir/f: {ENOENT}\n", status=1, check=want(exists("g"))),
        Case("touch -f is accepted", ["touch", "-f", "new"], check=want(exists("new"))),
        Case("touch invalid date", ["touch", "-d", "yesterday-ish", "f"],
             stderr="touch: invalid date 'yesterday-ish'\n", status=1, check=want(gone("f"))),
        Case("touch -r and -t conflict", ["touch", "-r", "f", "-t", "0101", "f"],
             stderr=usage("touch"), status=1),
        Case("touch needs a file", ["touch", "-c"], stderr=usage("touch"), status=1),

        # ---- truncate ----
        Case("truncate -s 1k", ["truncate", "-s", "1k", "f"], setup=make(F("f")),
             check=want(size("f", 1024))),
        Case("truncate suffixes: kB KD K MB M", ["truncate", "-s", "1kB", "a"],
             check=want(size("a", 1000))),
        Case("truncate -s 3KD", ["truncate", "-s", "3KD", "f"], check=want(size("f", 3000))),
        Case("truncate -s 2K", ["truncate", "-s", "2K", "f"], check=want(size("f", 2048))),
        Case("truncate -s 2MB", ["truncate", "-s", "2MB", "f"], check=want(size("f", 2000000))),
        Case("truncate -s 1M", ["truncate", "-s", "1M", "f"], check=want(size("f", 1048576))),
        Case("truncate -s 1GD makes a sparse file", ["truncate", "-s", "1GD", "f"],
             check=want(size("f", 10**9))),
        Case("truncate -s 5G", ["truncate", "-s", "5G", "f"],
             check=want(size("f", 5 << 30))),
        Case("truncate shrinks and keeps the start", ["truncate", "-s", "10", "f"],
             setup=make(F("f", data=A)), check=want(content("f", b"A" * 10))),
        Case("truncate extends with zeros", ["truncate", "-s", "8", "f"],
             setup=make(F("f", data=b"xy")), check=want(content("f", b"xy" + b"\0" * 6))),
        Case("truncate several files, creating with 0666 less the umask",
             ["truncate", "-s", "0", "f", "new"], setup=make(F("f", data=A)),
             check=want(size("f", 0), size("new", 0), mode("new", 0o644))),
        Case("truncate -c skips a missing file", ["truncate", "-c", "-s", "0", "missing"],
             check=want(gone("missing"))),
        Case("truncate a directory", ["truncate", "-s", "0", "d", "f"], setup=make(D("d")),
             stderr=f"truncate: d: open: {EISDIR}\n", status=1, check=want(size("f", 0))),
        Case("truncate in a missing directory", ["truncate", "-s", "0", "no/f"],
             stderr=f"truncate: no/f: open: {ENOENT}\n", status=1),
        Case("truncate a FIFO fails without hanging", ["truncate", "-s", "0", "p"],
             setup=make(FIFO("p")), stderr=f"truncate: p: open: {os.strerror(errno.ENXIO)}\n",
             status=1, timeout=10),
        Case("truncate bad suffix", ["truncate", "-s", "1x", "f"],
             stderr="truncate: invalid number '1x'\n", status=1, check=want(gone("f"))),
        Case("truncate takes no relative size", ["truncate", "-s", "+1k", "f"],
             stderr="truncate: invalid number '+1k'\n", status=1),
        Case("truncate takes no negative size", ["truncate", "-s", "-1", "f"],
             stderr="truncate: invalid number '-1'\n", status=1),
        Case("truncate size beyond a file offset", ["truncate", "-s", "9000000000G", "f"],
             stderr="truncate: number 9000000000G is not in 0..9223372036854775807 range\n",
             status=1),
        Case("truncate needs -s", ["truncate", "f"], stderr=usage("truncate"), status=1),
        Case("truncate needs a file", ["truncate", "-s", "1"], stderr=usage("truncate"),
             status=1),

        # ---- mkdir ----
        Case("mkdir makes a directory under the umask", ["mkdir", "d"],
             check=want(mode("d", 0o755, stat.S_IFDIR))),
        Case("mkdir -m octal", ["mkdir", "-m", "700", "d"], check=want(mode("d", 0o700))),
        Case("mkdir -m symbolic starts from 0777", ["mkdir", "-m", "g-w,o=", "d"],
             check=want(mode("d", 0o750))),
        Case("mkdir -m with the sticky bit", ["mkdir", "-m", "1777", "d"],
             check=want(mode("d", 0o1777))),
        Case("mkdir --mode= --parents", ["mkdir", "--parents", "--mode=711", "a/b"],
             check=want(mode("a", 0o755), mode("a/b", 0o711))),
        Case("mkdir -p makes parents", ["mkdir", "-p", "a/b/c"], check=want(exists("a/b/c"))),
        Case("mkdir -p accepts an existing directory", ["mkdir", "-p", "d"],
             setup=make(D("d", 0o700)), check=want(mode("d", 0o700))),
        Case("mkdir -pv announces each directory", ["mkdir", "-pv", "a/b"], setup=make(D("a")),
             stdout="created directory: 'a/b'\n"),
        Case("mkdir --verbose", ["mkdir", "--verbose", "d"], stdout="created directory: 'd'\n"),
        Case("mkdir of an existing directory", ["mkdir", "d", "e"], setup=make(D("d")),
             stderr=f"mkdir: can't create directory 'd': {EEXIST}\n", status=1,
             check=want(exists("e"))),
        Case("mkdir without parents", ["mkdir", "a/b"],
             stderr=f"mkdir: can't create directory 'a/b': {ENOENT}\n", status=1),
        Case("mkdir invalid mode", ["mkdir", "-m", "a+q", "d"],
             stderr="mkdir: invalid mode 'a+q'\n", status=1, check=want(gone("d"))),
        Case("mkdir needs a directory", ["mkdir", "-p"], stderr=usage("mkdir"), status=1),

        # ---- rmdir ----
        Case("rmdir removes an empty directory", ["rmdir", "d"], setup=make(D("d")),
             check=want(gone("d"))),
        Case("rmdir of a full directory", ["rmdir", "d", "e"], setup=make(F("d/f"), D("e")),
             stderr=f"rmdir: 'd': {ENOTEMPTY}\n", status=1,
             check=want(exists("d"), gone("e"))),
        Case("rmdir --ignore-fail-on-non-empty", ["rmdir", "--ignore-fail-on-non-empty", "d"],
             setup=make(F("d/f")), check=want(exists("d"))),
        Case("rmdir of a missing directory", ["rmdir", "missing"],
             stderr=f"rmdir: 'missing': {ENOENT}\n", status=1),
        Case("rmdir of a file", ["rmdir", "f"], setup=make(F("f")),
             stderr=f"rmdir: 'f': {ENOTDIR}\n", status=1),
        Case("rmdir -p removes the emptied parents", ["rmdir", "-p", "a/b/c"],
             setup=make(D("a/b/c")), check=want(gone("a"))),
        Case("rmdir -p with trailing and doubled slashes", ["rmdir", "-p", "a//b/c//"],
             setup=make(D("a/b/c")), check=want(gone("a"))),
        Case("rmdir -p stops at a parent that is not empty", ["rmdir", "-p", "a/b/c"],
             setup=make(D("a/b/c"), F("a/keep")),
             stderr=f"rmdir: 'a': {ENOTEMPTY}\n", status=1,
             check=want(gone("a/b"), exists("a/keep"))),
        Case("rmdir -p --ignore-fail-on-non-empty stops quietly", ["rmdir", "-p",
             "--ignore-fail-on-non-empty", "a/b"], setup=make(D("a/b"), F("a/keep")),
             check=want(gone("a/b"), exists("a"))),
        Case("rmdir -pv announces each directory", ["rmdir", "-pv", "a/b"],
             setup=make(D("a/b")),
             stdout="rmdir: removing directory, 'a/b'\nrmdir: removing directory, 'a'\n"),
        Case("rmdir needs a directory", ["rmdir", "-p"], stderr=usage("rmdir"), status=1),

        # ---- mkfifo ----
        Case("mkfifo makes a FIFO under the umask", ["mkfifo", "p", "q"],
             check=want(mode("p", 0o644, stat.S_IFIFO), mode("q", 0o644, stat.S_IFIFO))),
        Case("mkfifo -m applies exactly", ["mkfifo", "-m", "666", "p"],
             check=want(mode("p", 0o666, stat.S_IFIFO))),
        Case("mkfifo -m symbolic starts from 0666", ["mkfifo", "-m", "o-rw", "p"],
             check=want(mode("p", 0o660, stat.S_IFIFO))),
        Case("mkfifo over an existing name goes on", ["mkfifo", "f", "p"], setup=make(F("f")),
             stderr=f"mkfifo: f: {EEXIST}\n", status=1,
             check=want(mode("f", 0o644, stat.S_IFREG), mode("p", 0o644, stat.S_IFIFO))),
        Case("mkfifo invalid mode", ["mkfifo", "-m", "99", "p"],
             stderr="mkfifo: invalid mode '99'\n", status=1, check=want(gone("p"))),
        Case("mkfifo needs a name", ["mkfifo"], stderr=usage("mkfifo"), status=1),

        # ---- mknod ----
        Case("mknod p makes a FIFO", ["mknod", "pipe", "p"],
             check=want(mode("pipe", 0o644, stat.S_IFIFO))),
        Case("mknod -m applies exactly", ["mknod", "-m", "622", "pipe", "p"],
             check=want(mode("pipe", 0o622, stat.S_IFIFO))),
        Case("mknod device without minor", ["mknod", "dev", "c", "1"], stderr=usage("mknod"),
             status=1, check=want(gone("dev"))),
        Case("mknod FIFO with numbers", ["mknod", "pipe", "p", "1", "2"], stderr=usage("mknod"),
             status=1, check=want(gone("pipe"))),
        Case("mknod unknown type", ["mknod", "x", "z"], stderr=usage("mknod"), status=1),
        Case("mknod without type", ["mknod", "x"], stderr=usage("mknod"), status=1),
        Case("mknod major out of range", ["mknod", "dev", "c", "4096", "0"],
             stderr="mknod: number 4096 is not in 0..4095 range\n", status=1),
        Case("mknod minor out of range", ["mknod", "dev", "b", "1", "1048576"],
             stderr="mknod: number 1048576 is not in 0..1048575 range\n", status=1),
        Case("mknod numbers are decimal", ["mknod", "dev", "c", "0x1", "3"],
             stderr="mknod: invalid number '0x1'\n", status=1),
        Case("mknod over an existing name", ["mknod", "f", "p"], setup=make(F("f")),
             stderr=f"mknod: f: {EEXIST}\n", status=1),

        # ---- shred ----
        Case("shred overwrites with random data", ["shred", "-n", "1", "f"],
             setup=make(F("f", data=A)),
             check=want(size("f", 100), content("f", lambda d: d != A))),
        Case("shred -z ends with zeros", ["shred", "-z", "f"], setup=make(F("f", data=A)),
             check=want(content("f", b"\0" * 100))),
        Case("shred -u removes the file", ["shred", "-n", "2", "-z", "-u", "f"],
             setup=make(F("f", data=A)), check=want(gone("f"))),
        Case("shred -s overwrites only the start", ["shred", "-n", "0", "-z", "-s", "10", "f"],
             setup=make(F("f", data=A)), check=want(content("f", b"\0" * 10 + b"A" * 90))),
        Case("shred -s takes C-style numbers and may extend",
             ["shred", "-n", "0", "-z", "-s", "0x10", "f"], setup=make(F("f")),
             check=want(content("f", b"\0" * 16))),
        Case("shred -v and -x are accepted", ["shred", "-v", "-x", "-n", "0", "-z", "f"],
             setup=make(F("f", data=b"abc")), check=want(content("f", b"\0\0\0"))),
        Case("shred goes on after a missing file", ["shred", "-n", "0", "-z", "missing", "f"],
             setup=make(F("f", data=b"abc")),
             stderr=f"shred: can't open 'missing': {ENOENT}\n", status=1,
             check=want(content("f", b"\0\0\0"))),
        Case("shred negative size", ["shred", "-s", "-1", "f"], setup=make(F("f", data=A)),
             stderr=usage("shred"), status=1, check=want(content("f", A))),
        Case("shred invalid size", ["shred", "-s", "10k", "f"], setup=make(F("f", data=A)),
             stderr=usage("shred"), status=1, check=want(content("f", A))),
        Case("shred needs a file", ["shred", "-u"], stderr=usage("shred"), status=1),

        # ---- sync ----
        Case("sync everything", ["sync"]),
        Case("sync files", ["sync", "f", "d"], setup=make(F("f"), D("d"))),
        Case("sync -d", ["sync", "-d", "f"], setup=make(F("f"))),
        Case("sync -f", ["sync", "-f", "f"], setup=make(F("f"))),
        Case("sync opens a FIFO without waiting for a writer", ["sync", "p"],
             setup=make(FIFO("p")), stderr=f"sync: p: {EINVAL}\n", status=1, timeout=10),
        Case("sync goes on after a missing file", ["sync", "missing", "f"],
             setup=make(F("f")), stderr=f"sync: can't open 'missing': {ENOENT}\n", status=1),
        Case("sync -d -f conflict", ["sync", "-d", "-f", "f"], stderr=usage("sync"), status=1),
    ]
    if REAL_ROOT:
        cases += [
            Case("mknod character device", ["mknod", "null", "c", "1", "3"],
                 check=want(device("null", stat.S_IFCHR, 1, 3), mode("null", 0o644))),
            Case("mknod u is a character device", ["mknod", "tty", "u", "4", "64"],
                 check=want(device("tty", stat.S_IFCHR, 4, 64))),
            # (Minors from 2^19 up fail under qemu-arm, which sign-extends
            # the 32-bit device number it hands to the host.)
            Case("mknod -m block device with large numbers",
                 ["mknod", "-m", "640", "blk", "b", "4095", "524287"],
                 check=want(device("blk", stat.S_IFBLK, 4095, 524287), mode("blk", 0o640))),
        ]
    else:
        print("skipped: device nodes need root")
    return cases


# ---- shred -f and a failing chmod as an ordinary user (root only) ----

def as_other_user():
    """Runs a few cases as nobody; returns the number of failures."""
    if not REAL_ROOT:
        print("skipped: cases as another user need root")
        return 0
    nobody = 65534
    failed = 0
    top = tempfile.mkdtemp(prefix="pelt.attr.")
    try:
        os.chmod(top, 0o755)
        exe = reachable_program(args.pelmora)

        def user_run(argv, files):
            for name, (data, fmode, uid) in files.items():
                path = os.path.join(top, name)
                with open(path, "wb") as f:
                    f.write(data)
                os.chown(path, uid, uid)
                os.chmod(path, fmode)
            return subprocess.run(argv, executable=exe, cwd=top, capture_output=True,
                                  user=nobody, group=nobody, extra_groups=[], timeout=30,
                                  env={"PATH": "/bin:/usr/bin", "LC_ALL": "C"})

        checks = [
            ("shred cannot open a read-only file",
             ["shred", "-n", "0", "-z", "ro"], {"ro": (b"abc", 0o400, nobody)},
             (f"shred: can't open 'ro': {EACCES}\n", 1), "ro", b"abc", 0o400),
            ("shred -f makes it writable first",
             ["shred", "-f", "-n", "0", "-z", "ro"], {"ro": (b"abc", 0o400, nobody)},
             ("", 0), "ro", b"\0\0\0", 0o666),
            ("chmod of a file the user does not own",
             ["chmod", "777", "theirs", "mine"],
             {"theirs": (b"", 0o644, 0), "mine": (b"", 0o644, nobody)},
             (f"chmod: theirs: {os.strerror(errno.EPERM)}\n", 1), "mine", b"", 0o777),
            ("touch of a file the user may not write",
             ["touch", "theirs"], {"theirs": (b"", 0o644, 0)},
             (f"touch: theirs: {EACCES}\n", 1), "theirs", b"", 0o644),
        ]
        for name, argv, files, (err, status), path, data, fmode in checks:
            if args.pattern and args.pattern not in name:
                continue
            p = user_run(argv, files)
            full = os.path.join(top, path)
            with open(full, "rb") as f:
                got_data = f.read()
            got = (p.stderr.decode(), p.returncode, got_data, stat.S_IMODE(os.stat(full).st_mode))
            if got != (err, status, data, fmode):
                failed += 1
                print(f"FAIL {name}: got {got!r}, wanted {(err, status, data, fmode)!r}")
            for n in files:
                os.unlink(os.path.join(top, n))
    finally:
        shutil.rmtree(top, True)
    return failed


# ---- inside the namespace ----

PASSWD = """root:x:0:0:root:/root:/bin/sh
alice:x:1001:1001::/home/alice:/bin/sh
bob:x:1002:1002::/home/bob:/bin/sh
"""
GROUP = """root:x:0:
alice:x:1001:
bob:x:1002:
staff:x:50:alice
"""


def read_only(path):
    """Bind-mounts path (under the case's directory) read-only on itself."""
    def build(work):
        full = os.path.join(work, path)
        subprocess.run(["mount", "--bind", full, full], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", full, full], check=True)
    return build


def unmounting(path, check=None):
    """A check that first unmounts path, so the directory can go."""
    def c(work, result):
        subprocess.run(["umount", os.path.join(work, path)])
        return check(work, result) if check else None
    return c


def chroot_tree(work):
    """A root directory holding a copy of the toolbox."""
    root = os.path.join(work, "root")
    for d in ("bin", "etc", "tmp"):
        os.makedirs(os.path.join(root, d))
    copy_program(args.pelmora, root, "/bin/pelmora")
    for name in ("echo", "pwd"):
        os.symlink("pelmora", os.path.join(root, "bin", name))
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0::/:/bin/echo\n")
    with open(os.path.join(root, "data"), "w") as f:
        f.write("not a program\n")
    os.chmod(os.path.join(root, "data"), 0o644)
    os.mkdir(os.path.join(root, "dir"))
    proc_self(args.pelmora, root)


def chroot_tree_case(name, argv, **kw):
    """A case run in the tree chroot_tree() makes (undone before the work
    directory goes)."""
    def check(work, _r):
        proc_self_undo(args.pelmora, os.path.join(work, "root"))
    return Case(name, argv, setup=chroot_tree, check=check, **kw)


def inside_cases():
    cases = []
    if REAL_ROOT:
        cases += [
            # ---- chown and chgrp against the private /etc ----
            Case("chown user by name keeps the group", ["chown", "alice", "f"],
                 setup=make(F("f")), check=want(owner("f", 1001, 0))),
            Case("chown user: takes the login group", ["chown", "alice:", "f"],
                 setup=make(F("f")), check=want(owner("f", 1001, 1001))),
            Case("chown user:group", ["chown", "bob:staff", "f"],
                 setup=make(F("f")), check=want(owner("f", 1002, 50))),
            Case("chown :group changes only the group", ["chown", ":staff", "f"],
                 setup=make(F("f")), check=want(owner("f", 0, 50))),
            Case("chown by numbers not in the database", ["chown", "2000:3000", "f"],
                 setup=make(F("f")), check=want(owner("f", 2000, 3000))),
            Case("chown number: takes the number as group", ["chown", "2000:", "f"],
                 setup=make(F("f")), check=want(owner("f", 2000, 2000))),
            Case("chgrp by name", ["chgrp", "staff", "f"],
                 setup=make(F("f")), check=want(owner("f", 0, 50))),
            Case("chgrp by number after options", ["chgrp", "-v", "3000", "f"],
                 setup=make(F("f")), stdout="changed ownership of 'f' to 0:3000\n",
                 check=want(owner("f", 0, 3000))),
            Case("chown unknown user", ["chown", "nobody-here", "f"], setup=make(F("f")),
                 stderr="chown: unknown user nobody-here\n", status=1,
                 check=want(owner("f", 0, 0))),
            Case("chown unknown group", ["chown", "alice:nogroup", "f"], setup=make(F("f")),
                 stderr="chown: unknown group nogroup\n", status=1),
            Case("chgrp unknown group", ["chgrp", "nogroup", "f"], setup=make(F("f")),
                 stderr="chgrp: unknown group nogroup\n", status=1),
            Case("chown -v", ["chown", "-v", "alice:staff", "f"], setup=make(F("f")),
                 stdout="changed ownership of 'f' to 1001:50\n"),
            Case("chown -c is quiet without a change", ["chown", "-c", "root:root", "f"],
                 setup=make(F("f")), stdout=""),
            Case("chown --changes reports a change", ["chown", "--changes", ":staff", "f"],
                 setup=make(F("f")), stdout="changed ownership of 'f' to 0:50\n"),
            Case("chown follows a link operand", ["chown", "bob", "lnk"],
                 setup=make(F("f"), L("lnk", "f")),
                 check=want(owner("f", 1002, 0), owner("lnk", 0, 0))),
            Case("chown -h changes the link itself", ["chown", "-h", "bob", "lnk"],
                 setup=make(F("f"), L("lnk", "f")),
                 check=want(owner("f", 0, 0), owner("lnk", 1002, 0))),
            Case("chown --no-dereference", ["chown", "--no-dereference", "bob", "lnk"],
                 setup=make(F("f"), L("lnk", "f")),
                 check=want(owner("f", 0, 0), owner("lnk", 1002, 0))),
            Case("chown -R changes links, not their targets",
                 ["chown", "-R", "bob:staff", "d"],
                 setup=make(F("d/sub/f"), F("out"), L("d/lnk", "../out")),
                 check=want(owner("d", 1002, 50), owner("d/sub", 1002, 50),
                            owner("d/sub/f", 1002, 50), owner("d/lnk", 1002, 50),
                            owner("out", 0, 0))),
            Case("chown -R -P is the default walk", ["chown", "-R", "-P", "bob", "d"],
                 setup=make(F("d/f"), F("out"), L("d/lnk", "../out")),
                 check=want(owner("d/f", 1002, 0), owner("d/lnk", 1002, 0),
                            owner("out", 0, 0))),
            Case("chown -R -L follows links", ["chown", "-R", "-L", "bob", "d"],
                 setup=make(F("d/f"), F("outdir/g"), L("d/lnk", "../outdir")),
                 check=want(owner("d/f", 1002, 0), owner("outdir", 1002, 0),
                            owner("outdir/g", 1002, 0), owner("d/lnk", 0, 0))),
            Case("chown -R -H follows a link operand", ["chown", "-R", "-H", "bob", "ld"],
                 setup=make(F("d/f"), L("ld", "d")),
                 check=want(owner("d", 1002, 0), owner("d/f", 1002, 0),
                            owner("ld", 0, 0))),
            Case("chown -R without -H or -L leaves a linked directory's contents",
                 ["chown", "-R", "bob", "ld"], setup=make(F("d/f"), L("ld", "d")),
                 check=want(owner("ld", 1002, 0), owner("d", 0, 0), owner("d/f", 0, 0))),
            Case("chown -R handles directories after their contents",
                 ["chown", "-Rv", "alice", "d"], setup=make(F("d/sub/f")),
                 stdout="changed ownership of 'd/sub/f' to 1001:0\n"
                        "changed ownership of 'd/sub' to 1001:0\n"
                        "changed ownership of 'd' to 1001:0\n"),
            Case("chgrp -R", ["chgrp", "-R", "staff", "d"], setup=make(F("d/f")),
                 check=want(owner("d", 0, 50), owner("d/f", 0, 50))),
            Case("chown goes on after a missing file", ["chown", "bob", "missing", "f"],
                 setup=make(F("f")), stderr=f"chown: missing: {ENOENT}\n", status=1,
                 check=want(owner("f", 1002, 0))),
            Case("chown -f is silent", ["chown", "-f", "bob", "missing"], status=1),
            Case("chgrp --quiet", ["chgrp", "--quiet", "staff", "missing"], status=1),
            Case("chown needs a file", ["chown", "bob"], stderr=usage("chown"), status=1),
            Case("chgrp needs a file", ["chgrp", "staff"], stderr=usage("chgrp"), status=1),
            Case("chown -R on a read-only tree reports each failure once",
                 ["chown", "-R", "bob", "ro"], setup=make(F("ro/f"), read_only("ro")),
                 stderr=f"chown: ro/f: {EROFS}\nchown: ro: {EROFS}\n", status=1,
                 check=unmounting("ro")),
        ]
    else:
        print("skipped: chown needs real root")
    cases += [
        Case("chmod -R on a read-only directory reports it once",
             ["chmod", "-R", "700", "ro"], setup=make(F("ro/f"), read_only("ro")),
             stderr=f"chmod: ro: {EROFS}\n", status=1, check=unmounting("ro")),
        Case("chmod -Rf on a read-only directory is silent",
             ["chmod", "-Rf", "700", "ro"], setup=make(F("ro/f"), read_only("ro")),
             status=1, check=unmounting("ro")),
        Case("touch on a read-only file system", ["touch", "ro/f", "ro/new"],
             setup=make(F("ro/f"), read_only("ro")),
             stderr=f"touch: ro/f: {EROFS}\ntouch: ro/new: {EROFS}\n", status=1,
             check=unmounting("ro")),

        # ---- chroot ----
        chroot_tree_case("chroot runs a program by path", ["chroot", "root", "/bin/echo", "hi", "there"],
                         stdout="hi there\n"),
        chroot_tree_case("chroot runs a program along PATH", ["chroot", "root", "echo", "hi"],
                         env={"PATH": "/bin"}, stdout="hi\n"),
        chroot_tree_case("chroot starts in the new /", ["chroot", "root", "/bin/pwd"], stdout="/\n"),
        chroot_tree_case("chroot without a program runs $SHELL -i", ["chroot", "root"],
                         env={"SHELL": "/bin/echo"}, stdout="-i\n"),
        chroot_tree_case("chroot without $SHELL takes the new root's passwd shell", ["chroot", "root"],
                         env={"SHELL": None}, stdout="-i\n"),
        chroot_tree_case("chroot program not found", ["chroot", "root", "/nothere"],
                         stderr=f"chroot: can't execute '/nothere': {ENOENT}\n", status=127),
        chroot_tree_case("chroot program not found along PATH", ["chroot", "root", "nothere"],
                         env={"PATH": "/bin"},
                         stderr=f"chroot: can't execute 'nothere': {ENOENT}\n", status=127),
        chroot_tree_case("chroot program that cannot run", ["chroot", "root", "/data"],
                         stderr=f"chroot: can't execute '/data': {EACCES}\n", status=126),
        chroot_tree_case("chroot directory as a program", ["chroot", "root", "/dir"],
                         stderr=f"chroot: can't execute '/dir': {EACCES}\n", status=126),
        Case("chroot into a missing directory", ["chroot", "missing", "/bin/echo"],
             stderr=f"chroot: can't change root directory to 'missing': {ENOENT}\n",
             status=1),
        Case("chroot needs a directory", ["chroot"], stderr=usage("chroot"), status=1),
    ]
    return cases


def inside():
    etc = tempfile.mkdtemp(prefix="pelt.etc.")
    for name, text in (("passwd", PASSWD), ("group", GROUP)):
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
    subprocess.run(["mount", "--bind", etc, "/etc"], check=True)
    try:
        run_table(args, inside_cases())
    finally:
        subprocess.run(["umount", "/etc"])
        shutil.rmtree(etc, True)


def outside():
    failed = 0
    try:
        run_table(args, outside_cases())
    except SystemExit as e:
        failed += e.code != 0
    failed += as_other_user() != 0
    if have_namespaces():
        cmd = ns_prefix(mount=True) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora, "--inside"]
        if REAL_ROOT:
            cmd.append("--real-root")
        if args.pattern:
            cmd += ["-k", args.pattern]
        p = subprocess.run(cmd)
        # No case matching -k inside is fine.
        failed += p.returncode != 0
    else:
        print("skipped: no namespaces for chown, read-only mounts and chroot")
    sys.exit(1 if failed else 0)


if args.inside:
    inside()
else:
    outside()
