#!/usr/bin/env python3
# du and df.
#
# Sizes depend on the file system, so every du case builds its tree on a
# tmpfs (files take whole 4 KiB pages there, directories and short links
# take nothing), and df looks at tmpfs mounts of known size.  Both need a
# private mount namespace: the script runs itself again inside one
# (--inside).  df runs chrooted into a directory holding only the test's
# mounts and its own /proc, so the mount table it lists is the test's.
# Cases that need another user are skipped when the test is not run as
# root.
# ctest-labels: smoke
import errno
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, copy_program, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, proc_self, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) run the namespace cases")
    p.add_argument("--real-root", action="store_true",
                   help="(internal) the namespace has the real root's rights")


args = main_args(extra_options)
os.umask(0o022)
ENOENT = os.strerror(errno.ENOENT)
EACCES = os.strerror(errno.EACCES)
ELOOP = os.strerror(errno.ELOOP)
ENOSPC = os.strerror(errno.ENOSPC)
REAL_ROOT = os.geteuid() == 0 if not args.inside else args.real_root
NOBODY = 65534
KIB = 1024
MIB = 1024 * 1024


def lines(*items):
    return "".join(i + "\n" for i in items)


def usage_error(applet, diagnostic=""):
    return dict(stderr=diagnostic + usage(applet), status=1)


def full_stdout(argv, applet, exe=None, status=1):
    """A check that runs argv again with standard output on /dev/full."""
    def check(work, result):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=exe or args.pelmora, stdout=full,
                               stderr=subprocess.PIPE, cwd=work, timeout=30)
        want = f"{applet}: standard output: {ENOSPC}\n".encode()
        if p.returncode != status or p.stderr != want:
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


# ---- tree builders: setup=tree(F(...), D(...), L(...), H(...)) ----

def F(path, size=0):
    def build(work):
        full = os.path.join(work, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(b"x" * size)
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


def H(path, existing):
    """A hard link."""
    return lambda work: os.link(os.path.join(work, existing), os.path.join(work, path))


def TMPFS(path):
    """A separate tmpfs at path (unmounted again by unmounting())."""
    def build(work):
        full = os.path.join(work, path)
        os.makedirs(full, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "pel-inner", full], check=True)
    return build


def tree(*builders):
    def setup(work):
        for b in builders:
            b(work)
    return setup


def unmounting(path):
    def check(work, result):
        subprocess.run(["umount", os.path.join(work, path)])
        return None
    return check


def in_any_order(text):
    """Output of the given lines in any order, the last one last (du lists
    a directory's entries in the order the directory keeps them and the
    directory itself after them)."""
    want = text.encode().splitlines(keepends=True)

    def match(actual):
        got = actual.splitlines(keepends=True)
        return sorted(got) == sorted(want) and got[-1:] == want[-1:]
    return match


def same_lines(text):
    """The given lines in any order."""
    want = sorted(text.encode().splitlines(keepends=True))
    return lambda actual: sorted(actual.splitlines(keepends=True)) == want


# A tree: d holds an 8 KiB file, a 1-byte file and a directory with a
# 12 KiB file.  On tmpfs: 8 + 4 + 12 KiB.
BASIC = tree(F("d/eight", 8 * KIB), F("d/one", 1), F("d/sub/twelve", 12 * KIB))
# d holds two names of one 8 KiB file.
LINKED = tree(F("d/f", 8 * KIB), H("d/g", "d/f"))


def du_cases():
    return [
        # ---- what is printed ----
        Case("du prints directories, deepest first", ["du", "d"], setup=BASIC,
             stdout=lines("12\td/sub", "24\td")),
        Case("du without operands sums the current directory", ["du"], setup=BASIC,
             stdout=lines("12\t./d/sub", "24\t./d", "24\t.")),
        Case("du -a prints every file", ["du", "-a", "d"], setup=BASIC,
             stdout=in_any_order(lines("8\td/eight", "4\td/one", "12\td/sub/twelve",
                                       "12\td/sub", "24\td"))),
        Case("du names a file operand even without -a", ["du", "d/eight", "d/one"], setup=BASIC,
             stdout=lines("8\td/eight", "4\td/one")),
        Case("du -s prints one line per operand", ["du", "-s", "d", "d/sub"], setup=BASIC,
             stdout=lines("24\td", "12\td/sub")),
        Case("du -d 1 stops one level down", ["du", "-d", "1", "top"],
             setup=tree(F("top/a/b/c/f", 4 * KIB), F("top/g", 4 * KIB)),
             stdout=lines("4\ttop/a", "8\ttop")),
        Case("du -d 0 is -s", ["du", "-d", "0", "d"], setup=BASIC, stdout=lines("24\td")),
        Case("du -a -d 1 leaves out deeper files", ["du", "-a", "-d", "1", "d"], setup=BASIC,
             stdout=in_any_order(lines("8\td/eight", "4\td/one", "12\td/sub", "24\td"))),
        Case("du -c adds a grand total", ["du", "-c", "-s", "d/sub", "d/eight"], setup=BASIC,
             stdout=lines("12\td/sub", "8\td/eight", "20\ttotal")),
        Case("du keeps an operand's trailing slash", ["du", "-a", "d/sub/"],
             setup=BASIC, stdout=lines("12\td/sub/twelve", "12\td/sub/")),

        # ---- units ----
        Case("du -k counts KiB", ["du", "-k", "d"], setup=BASIC,
             stdout=lines("12\td/sub", "24\td")),
        Case("du counts 512-byte blocks under POSIXLY_CORRECT", ["du", "-s", "d"],
             setup=BASIC, env={"POSIXLY_CORRECT": "1"}, stdout=lines("48\td")),
        Case("du -k overrides POSIXLY_CORRECT", ["du", "-k", "-s", "d"], setup=BASIC,
             env={"POSIXLY_CORRECT": "1"}, stdout=lines("24\td")),
        Case("du -h prints human sizes", ["du", "-h", "-a", "d/sub"], setup=BASIC,
             stdout=lines("12.0K\td/sub/twelve", "12.0K\td/sub")),
        Case("du -h on an empty directory", ["du", "-h", "e"], setup=tree(D("e")),
             stdout=lines("0\te")),
        Case("du -h megabytes with a tenth", ["du", "-h", "f"], setup=tree(F("f", MIB + MIB // 2)),
             stdout=lines("1.5M\tf")),
        Case("du -m rounds a part of a MiB up", ["du", "-m", "a", "b"],
             setup=tree(F("a", 4 * MIB), F("b", 4 * MIB + 1)), stdout=lines("4\ta", "5\tb")),
        Case("du -m counts a small file as 1", ["du", "-m", "f"], setup=tree(F("f", 1)),
             stdout=lines("1\tf")),
        Case("du -b counts bytes", ["du", "-b", "f", "g"], setup=tree(F("f", 1000), F("g")),
             stdout=lines("1000\tf", "0\tg")),
        Case("du -h after -k wins", ["du", "-k", "-h", "f"], setup=tree(F("f", 8 * KIB)),
             stdout=lines("8.0K\tf")),
        Case("du -k after -m wins", ["du", "-m", "-k", "f"], setup=tree(F("f", 8 * KIB)),
             stdout=lines("8\tf")),
        Case("du -b -h: human bytes", ["du", "-b", "-h", "f"], setup=tree(F("f", 1536)),
             stdout=lines("1.5K\tf")),

        # ---- hard links ----
        Case("du counts two names of one file once", ["du", "-s", "d"], setup=LINKED,
             stdout=lines("8\td")),
        Case("du -l counts every name", ["du", "-l", "-s", "d"], setup=LINKED,
             stdout=lines("16\td")),
        Case("du -a shows only the first name of a file", ["du", "-a", "d"], setup=LINKED,
             stdout=lambda out: out in (b"8\td/f\n8\td\n", b"8\td/g\n8\td\n")),
        Case("du: the second name as an operand counts nothing", ["du", "-c", "d/f", "d/g"],
             setup=LINKED, stdout=lines("8\td/f", "8\ttotal")),
        Case("du -l -c: both names", ["du", "-l", "-c", "d/f", "d/g"], setup=LINKED,
             stdout=lines("8\td/f", "8\td/g", "16\ttotal")),
        Case("du: hard links across operands", ["du", "-s", "d", "other"],
             setup=tree(F("d/f", 8 * KIB), F("other/g", 4 * KIB), H("other/f2", "d/f")),
             stdout=lines("8\td", "4\tother")),

        # ---- symbolic links ----
        Case("du does not follow a link operand", ["du", "-s", "l"],
             setup=tree(F("t/f", 8 * KIB), L("l", "t")), stdout=lines("0\tl")),
        Case("du -H follows a link operand", ["du", "-H", "-s", "l"],
             setup=tree(F("t/f", 8 * KIB), L("l", "t")), stdout=lines("8\tl")),
        Case("du -H does not follow links inside", ["du", "-H", "-s", "l"],
             setup=tree(F("t/f", 4 * KIB), L("t/in", "../u"), F("u/g", 8 * KIB), L("l", "t")),
             stdout=lines("4\tl")),
        Case("du -L follows links inside", ["du", "-L", "-s", "t"],
             setup=tree(F("t/f", 4 * KIB), L("t/in", "../u"), F("u/g", 8 * KIB)),
             stdout=lines("12\tt")),
        Case("du -L on a dangling link", ["du", "-L", "l"], setup=tree(L("l", "nowhere")),
             stderr=f"du: l: {ENOENT}\n", status=1),
        Case("du -L stops at a link back up the tree", ["du", "-L", "-s", "t"],
             setup=tree(F("t/f", 4 * KIB), L("t/a", "."), L("t/b", "..")),
             stdout=lines("4\tt"),
             stderr=same_lines(f"du: t/a: {ELOOP}\ndu: t/b/t: {ELOOP}\n"), status=1),

        # ---- file systems ----
        Case("du counts a mounted file system", ["du", "-s", "d"],
             setup=tree(F("d/f", 4 * KIB), TMPFS("d/m"), F("d/m/g", 8 * KIB)),
             stdout=lines("12\td"), check=unmounting("d/m")),
        Case("du -x leaves out other file systems", ["du", "-x", "d"],
             setup=tree(F("d/f", 4 * KIB), TMPFS("d/m"), F("d/m/g", 8 * KIB)),
             stdout=lines("4\td"), check=unmounting("d/m")),
        Case("du -x takes each operand's own file system", ["du", "-x", "-s", "d", "d/m"],
             setup=tree(F("d/f", 4 * KIB), TMPFS("d/m"), F("d/m/g", 8 * KIB)),
             stdout=lines("4\td", "8\td/m"), check=unmounting("d/m")),

        # ---- errors ----
        Case("du goes on after a missing operand", ["du", "missing", "f"],
             setup=tree(F("f", 4 * KIB)), stdout=lines("4\tf"),
             stderr=f"du: missing: {ENOENT}\n", status=1),
        Case("du -c counts a missing operand as 0", ["du", "-c", "missing"],
             stdout=lines("0\ttotal"), stderr=f"du: missing: {ENOENT}\n", status=1),
        Case("du -d needs a number", ["du", "-d", "x", "f"], stderr="du: invalid number 'x'\n",
             status=1),
        Case("du -d without its argument", ["du", "-d"],
             **usage_error("du", "du: option requires an argument -- 'd'\n")),
        Case("du unknown option", ["du", "-Z"],
             **usage_error("du", "du: invalid option -- 'Z'\n")),
        Case("du --help", ["du", "--help"], stderr=usage("du"), status=0),
        Case("du to a full disk", ["du", "f"], setup=tree(F("f", 4 * KIB)), stdout=lines("4\tf"),
             check=full_stdout(["du", "f"], "du")),
    ]


def du_as_nobody_cases(exe):
    """exe: a copy of the toolbox that nobody may run."""
    if not REAL_ROOT:
        print("skipped: du as another user needs root")
        return []
    setpriv = shutil.which("setpriv")
    prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", exe, "du"]

    def opened(work):
        os.chmod(work, 0o755)

    return [
        Case("du warns about a directory it cannot read", prefix + ["d"],
             setup=tree(opened, F("d/f", 8 * KIB), D("d/closed", 0o000)),
             stdout=in_any_order(lines("0\td/closed", "8\td")),
             stderr=f"du: can't open 'd/closed': {EACCES}\n", status=1, via_path=setpriv),
        Case("du reports what it cannot examine", prefix + ["d/closed/f"],
             setup=tree(opened, F("d/closed/f", 4 * KIB), D("d/closed", 0o000)),
             stderr=f"du: d/closed/f: {EACCES}\n", status=1, via_path=setpriv),
    ]


# ---- df, chrooted into ROOT ----
#
# ROOT/proc   proc                                   (no blocks)
# ROOT/mnt    tmpfs "pel-disk" of 1 MiB, 256 KiB used, 64 inodes
# ROOT/ram    ramfs "pel-ram"                        (no blocks)
# ROOT/hide   tmpfs named "rootfs"                   (never listed)
# ROOT/long   tmpfs "pel-device-with-a-long-name" of 2 MiB, empty
# ROOT/uni    tmpfs "pél" of 1 MiB, empty

LONG = "pel-device-with-a-long-name"
HEAD = "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
HEAD_P = "Filesystem           1K-blocks      Used Available Capacity Mounted on\n"
MNT = "pel-disk                  1024       256       768  25% /mnt\n"
LONG_LINE = f"{LONG}\n                          2048         0      2048   0% /long\n"
UNI = "p??l                      1024         0      1024   0% /uni\n"


def make_root(with_proc=True):
    root = tempfile.mkdtemp(prefix="pelt.root.")
    copy_program(args.pelmora, root, "/pelmora")
    if not with_proc:
        proc_self(args.pelmora, root)  # /proc/self only, for a sanitizer build
    mounts = []
    if with_proc:
        mounts.append(("proc", "proc", "proc", None))
        mounts += [("mnt", "tmpfs", "pel-disk", "size=1m,nr_inodes=64"),
                   ("ram", "ramfs", "pel-ram", None),
                   ("hide", "tmpfs", "rootfs", "size=1m"),
                   ("long", "tmpfs", LONG, "size=2m"),
                   ("uni", "tmpfs", "p\u00e9l", "size=1m")]
    for path, kind, source, options in mounts:
        full = os.path.join(root, path)
        os.mkdir(full)
        cmd = ["mount", "-t", kind]
        if options:
            cmd += ["-o", options]
        subprocess.run(cmd + [source, full], check=True)
    if with_proc:
        with open(os.path.join(root, "mnt", "quarter"), "wb") as f:
            f.write(b"q" * (256 * KIB))
    return root, [os.path.join(root, m[0]) for m in reversed(mounts)]


def df_cases(root, bare_root):
    chroot = shutil.which("chroot")

    def df(name, argv, **kw):
        return Case(name, ["chroot", root, "/pelmora", "df"] + argv, via_path=chroot, **kw)

    inodes = os.statvfs(os.path.join(root, "mnt"))
    used_inodes = inodes.f_files - inodes.f_ffree
    inode_percent = (used_inodes * 100 + inodes.f_files // 2) // inodes.f_files

    return [
        # ---- the mount table ----
        df("df lists file systems with blocks", [],
           stdout=HEAD + MNT + LONG_LINE + UNI),
        df("df -a lists those without blocks too", ["-a"],
           stdout=HEAD + "proc                         0         0         0   0% /proc\n" +
           MNT + "pel-ram                      0         0         0   0% /ram\n" +
           LONG_LINE + UNI),
        df("df -t keeps one type", ["-t", "tmpfs"], stdout=HEAD + MNT + LONG_LINE + UNI),
        df("df -t of a type without blocks", ["-t", "ramfs"], stdout=HEAD),
        df("df -a -t ramfs", ["-a", "-t", "ramfs"],
           stdout=HEAD + "pel-ram                      0         0         0   0% /ram\n"),
        # ---- operands ----
        df("df of a mount point", ["/mnt"], stdout=HEAD + MNT),
        df("df of a file on a mount", ["/mnt/quarter"], stdout=HEAD + MNT),
        df("df of two operands", ["/long", "/mnt"], stdout=HEAD + LONG_LINE + MNT),
        df("df of a missing path", ["/missing", "/mnt"], stdout=HEAD + MNT,
           stderr="df: /missing: can't find mount point\n", status=1),
        df("df of a path under no listed mount", ["/pelmora"], stdout=HEAD,
           stderr="df: /pelmora: can't find mount point\n", status=1),
        # ---- layouts ----
        df("df -P keeps long names on the line", ["-P", "/long", "/mnt"],
           stdout=HEAD_P + f"{LONG}      2048         0      2048   0% /long\n" +
           MNT),
        df("df -T shows the type", ["-T", "/mnt", "/ram"],
           stdout="Filesystem           Type       1K-blocks      Used Available Use% Mounted on\n"
           "pel-disk             tmpfs           1024       256       768  25% /mnt\n"
           "pel-ram              ramfs              0         0         0   0% /ram\n"),
        df("df -T with a long device name", ["-T", "/long"],
           stdout="Filesystem           Type       1K-blocks      Used Available Use% Mounted on\n"
           f"{LONG}\n                     tmpfs           2048         0      2048   0% /long\n"),
        df("df counts display columns of a UTF-8 name", ["/uni"], env={"LC_ALL": "C.UTF-8"},
           stdout=HEAD + "p\u00e9l                       1024         0      1024   0% /uni\n"),
        # ---- units ----
        df("df -k", ["-k", "/mnt"], stdout=HEAD + MNT),
        df("df -m", ["-m", "/mnt", "/long"],
           stdout="Filesystem           1M-blocks      Used Available Use% Mounted on\n"
           "pel-disk                     1         0         1  25% /mnt\n"
           f"{LONG}\n                             2         0         2   0% /long\n"),
        df("df -k after -m wins", ["-m", "-k", "/mnt"], stdout=HEAD + MNT),
        df("df -m after -k wins", ["-k", "-m", "/long"],
           stdout="Filesystem           1M-blocks      Used Available Use% Mounted on\n"
           f"{LONG}\n                             2         0         2   0% /long\n"),
        df("df -h", ["-h", "/mnt"],
           stdout="Filesystem                Size      Used Available Use% Mounted on\n"
           "pel-disk                  1.0M    256.0K    768.0K  25% /mnt\n"),
        df("df -H", ["-H", "/long"],
           stdout="Filesystem                Size      Used Available Use% Mounted on\n"
           f"{LONG}\n                          2.0M         0      2.0M   0% /long\n"),
        df("df in 512-byte blocks under POSIXLY_CORRECT", ["/mnt"],
           env={"POSIXLY_CORRECT": "1"},
           stdout="Filesystem           512-blocks     Used Available Use% Mounted on\n"
           "pel-disk                  2048       512      1536  25% /mnt\n"),
        df("df -B 1MB uses 1000000-byte blocks", ["-B", "1MB", "/long"],
           stdout="Filesystem           977K-blocks    Used Available Use% Mounted on\n"
           f"{LONG}\n                             2         0         2   0% /long\n"),
        df("df -B KB", ["-B", "KB", "/mnt"],
           stdout="Filesystem           1000-blocks    Used Available Use% Mounted on\n"
           "pel-disk                  1049       262       786  25% /mnt\n"),
        df("df -B 64k", ["-B", "64k", "/mnt"],
           stdout="Filesystem           64K-blocks     Used Available Use% Mounted on\n"
           "pel-disk                    16         4        12  25% /mnt\n"),
        df("df -B 4096", ["-B", "4096", "/mnt"],
           stdout="Filesystem           4K-blocks      Used Available Use% Mounted on\n"
           "pel-disk                   256        64       192  25% /mnt\n"),
        df("df -i counts inodes", ["-i", "/mnt"],
           stdout="Filesystem              Inodes      Used Available Use% Mounted on\n"
           f"pel-disk             {inodes.f_files:9} {used_inodes:9} {inodes.f_ffree:9} "
           f"{inode_percent:3}% /mnt\n"),
        # ---- errors ----
        df("df -B 0", ["-B", "0"], stderr="df: number 0 is not in 1..4294967295 range\n",
           status=1),
        df("df -B with a bad suffix", ["-B", "1X"], stderr="df: invalid number '1X'\n",
           status=1),
        df("df -B beyond 32 bits", ["-B", "5G"],
           stderr="df: number 5G is not in 1..4294967295 range\n", status=1),
        df("df -t without its argument", ["-t"],
           **usage_error("df", "df: option requires an argument -- 't'\n")),
        df("df unknown option", ["-Z"], **usage_error("df", "df: invalid option -- 'Z'\n")),
        df("df --help", ["--help"], stderr=usage("df"), status=0),
        df("df to a full disk", ["/mnt"], stdout=HEAD + MNT,
           check=full_stdout(["chroot", root, "/pelmora", "df", "/mnt"], "df", exe=chroot)),
        Case("df without /proc/mounts", ["chroot", bare_root, "/pelmora", "df"],
             via_path=chroot, stdout=HEAD, stderr=f"df: /proc/mounts: {ENOENT}\n", status=1),
    ]


def inside():
    failed = 0
    # Every du case's directory lives on this tmpfs.
    top = tempfile.mkdtemp(prefix="pelt.dudf.")
    # Room for the cases and the copies of the toolbox (a sanitizer build is
    # large, and comes with its libraries).
    size = 32 + 4 * (os.path.getsize(args.pelmora) >> 20)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}m", "pel-top", top], check=True)
    os.chmod(top, 0o755)
    tempfile.tempdir = top
    exe = os.path.join(top, "pelmora")
    shutil.copy(args.pelmora, exe)
    os.chmod(exe, 0o755)
    try:
        for cases in (du_cases(), du_as_nobody_cases(exe)):
            if not cases:
                continue
            try:
                run_table(args, cases)
            except SystemExit as e:
                failed += e.code != 0
        root, mounts = make_root()
        bare_root, _ = make_root(with_proc=False)
        try:
            run_table(args, df_cases(root, bare_root))
        except SystemExit as e:
            failed += e.code != 0
        finally:
            for m in mounts:
                subprocess.run(["umount", m])
    finally:
        tempfile.tempdir = None
        subprocess.run(["umount", "-l", top])
        shutil.rmtree(top, True)
    sys.exit(1 if failed else 0)


def outside():
    if not have_namespaces():
        print("skipped: no namespaces for the du and df cases")
        sys.exit(0)
    cmd = ns_prefix(mount=True, pid=True) + [
        sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora, "--inside"]
    if REAL_ROOT:
        cmd.append("--real-root")
    if args.pattern:
        cmd += ["-k", args.pattern]
    sys.exit(subprocess.run(cmd).returncode)


if args.inside:
    inside()
else:
    outside()
