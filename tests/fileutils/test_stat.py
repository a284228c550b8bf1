#!/usr/bin/env python3
# stat: every conversion of -c for files and file systems, flags and widths,
# the terse and default layouts, -L, file types, times past 2038 and before
# 1970, missing files and usage.  The default layouts (owner names) and the
# fixed-size tmpfs for -f run inside a private mount namespace with our own
# /etc/passwd and /etc/group.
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
from pelharness import usage, Case, have_namespaces, main_args, ns_prefix, run_table  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true",
                   help="(internal) run the cases that need a private /etc and mounts")


args = main_args(extra_options)
ENOENT = os.strerror(2)
ENOSPC = os.strerror(28)
USAGE = usage("stat")

ROOT = tempfile.mkdtemp(prefix="pelt.stat.")
atexit.register(shutil.rmtree, ROOT, True)


def R(*parts):
    return os.path.join(ROOT, *parts)


def T(y, mo, d, h=0, mi=0, s=0):
    return calendar.timegm((y, mo, d, h, mi, s))


ATIME_NS = 1000000000 * 10**9 + 123456789       # 2001-09-09 01:46:40.123456789
MTIME_NS = T(2001, 2, 3, 4, 5, 6) * 10**9 + 1   # 2001-02-03 04:05:06.000000001


def mkfile(name, data=b"", mode=0o644):
    with open(R(name), "wb") as f:
        f.write(data)
    os.chmod(R(name), mode)


def build_tree():
    mkfile("five", b"hello")
    os.utime(R("five"), ns=(ATIME_NS, MTIME_NS))
    mkfile("empty")
    mkfile("future")
    os.utime(R("future"), (4102444800, 4102444800))
    mkfile("before")
    os.utime(R("before"), (-1, -1))
    os.mkdir(R("dir"))
    os.mkfifo(R("fifo"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(R("sock"))
    s.close()
    os.symlink("five", R("link"))
    os.symlink("missing", R("dangle"))


def zone_time(ns, tz_hours=0, zone="+0000"):
    seconds, frac = divmod(ns, 10**9)
    text = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds + tz_hours * 3600))
    return f"{text}.{frac:09d} {zone}"


def S(name, argv, stdout="", stderr="", status=0, env=None, cwd=None):
    e = {"TZ": "UTC"}
    e.update(env or {})
    return Case(name, ["stat"] + argv, cwd=cwd or ROOT, stdout=stdout, stderr=stderr,
                status=status, env=e)


def terse(name):
    st = os.lstat(R(name))
    return (f"{name} {st.st_size} {st.st_blocks} {st.st_mode:x} {st.st_uid} {st.st_gid} "
            f"{st.st_dev:x} {st.st_ino} {st.st_nlink} 0 0 {int(st.st_atime)} "
            f"{int(st.st_mtime)} {int(st.st_ctime)} {st.st_blksize}\n")


def table_cases():
    st = os.lstat(R("five"))
    vfs = os.statvfs(ROOT)
    return [
        # ---- file conversions ----
        S("%n and %s", ["-c", "%n %s", "five"], "five 5\n"),
        S("%A %a %F of an empty 0644 file", ["-c", "%A %a %F", "empty"],
          "-rw-r--r-- 644 regular empty file\n"),
        S("the numbers", ["-c", "%b %B %d %D %f %g %h %i %o %s %u", "five"],
          f"{st.st_blocks} 512 {st.st_dev} {st.st_dev:x} {st.st_mode:x} {st.st_gid} "
          f"{st.st_nlink} {st.st_ino} {st.st_blksize} 5 {st.st_uid}\n"),
        S("%F names every type", ["-c", "%F", "five", "dir", "fifo", "sock", "link",
                                  "/dev/null"],
          "regular file\ndirectory\nfifo\nsocket\nsymbolic link\ncharacter special file\n"),
        S("%t %T: device major and minor in hex", ["-c", "%t,%T", "/dev/zero", "five"],
          "1,5\n0,0\n"),
        S("%x %y: local time with nanoseconds and the zone", ["-c", "%x|%y", "five"],
          f"{zone_time(ATIME_NS)}|{zone_time(MTIME_NS)}\n"),
        S("%z: the change time", ["-c", "%z", "five"], zone_time(st.st_ctime_ns) + "\n"),
        S("times in another zone", ["-c", "%y", "five"],
          zone_time(MTIME_NS, -5, "-0500") + "\n", env={"TZ": "EST5"}),
        S("%X %Y %Z: seconds", ["-c", "%X %Y %Z", "five"],
          f"1000000000 {MTIME_NS // 10**9} {int(st.st_ctime)}\n"),
        S("seconds past 2038 are not cut to 32 bits", ["-c", "%Y %y", "future"],
          "4102444800 2100-01-01 00:00:00.000000000 +0000\n"),
        S("a time before 1970", ["-c", "%Y %y", "before"],
          "-1 1969-12-31 23:59:59.000000000 +0000\n"),
        S("%N of a link names its target", ["-c", "%N", "link", "dangle", "five"],
          "'link' -> 'five'\n'dangle' -> 'missing'\nfive\n"),
        S("-L examines the target", ["-L", "-c", "%N %F %s", "link"], "link regular file 5\n"),
        S("-L on a dangling link", ["-L", "-c", "%n", "dangle", "five"], "five\n",
          f"stat: can't stat 'dangle': {ENOENT}\n", 1),

        # ---- the format itself ----
        S("flags, widths and precisions", ["-c", "%-6s|%6s|%06s|%#a|%.4A|%8n|%-3h|", "five"],
          "5     |     5|000005|0644|-rw-|    five|1  |\n"),
        S("an unknown conversion prints itself, %% a percent", ["-c", "%q%%", "five"], "q%\n"),
        S("a % at the end ends the output without a newline", ["-c", "x%", "five"], "x%"),
        S("flags before the final %", ["-c", "a%-5", "five"], "a%"),
        S("text around conversions", ["-c", "<%n>\\t%%", "five"], "<five>\\t%\n"),
        S("an empty format gives an empty line per file", ["-c", "", "five", "empty"], "\n\n"),

        # ---- terse ----
        S("-t: one line", ["-t", "five"], terse("five")),
        S("-c wins over -t", ["-t", "-c", "%s", "five"], "5\n"),

        # ---- file systems ----
        S("-f %T and %t of /proc", ["-f", "-c", "%T %t", "/proc"], "proc 9fa0\n"),
        S("-f %n %l %s %S", ["-f", "-c", "%n %l %s %S", "."],
          f". {vfs.f_namemax} {vfs.f_bsize} {vfs.f_bsize}\n"),
        S("-f unknown conversion", ["-f", "-c", "%q%%%", "."], "q%%"),
        S("-f on a missing file", ["-f", "-c", "%n", "nosuch", "."], ".\n",
          f"stat: can't read file system information for 'nosuch': {ENOENT}\n", 1),

        # ---- errors and usage ----
        S("a missing file does not stop the others", ["-c", "%n", "nosuch", "five"], "five\n",
          f"stat: can't stat 'nosuch': {ENOENT}\n", 1),
        S("no operand", [], "", USAGE, 1),
        S("--help", ["--help"], "", USAGE, 0),
        S("an unknown option", ["-Z", "five"], "", "stat: invalid option -- 'Z'\n" + USAGE, 1),
        S("-c needs a format", ["-c"], "", "stat: option requires an argument -- 'c'\n" + USAGE,
          1),
    ]


def special_cases():
    failed = ran = 0
    name = "a full standard output"
    if not args.pattern or args.pattern in name:
        ran += 1
        with open("/dev/full", "wb") as full:
            p = subprocess.run(["stat", "-c", "%n", "five"], executable=args.pelmora, cwd=ROOT,
                               stdout=full, stderr=subprocess.PIPE, timeout=30)
        want = f"stat: standard output: {ENOSPC}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            failed += 1
            print(f"FAIL {name}: status {p.returncode}, stderr {p.stderr!r}")
    print(f"{ran - failed}/{ran} special cases passed")
    return failed


# ---- inside a private mount namespace ----

PASSWD = "superu:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"
GROUP = "wheelz:x:0:\nstaff:x:1001:alice\n"


def default_layout(name, shown, kind, links_line):
    st = os.lstat(R(name))
    return (f"  File: {shown}\n"
            f"  Size: {st.st_size:<10}\tBlocks: {st.st_blocks:<10} IO Block: {st.st_blksize:<6} "
            f"{kind}\n"
            f"Device: {st.st_dev:x}h/{st.st_dev}d\tInode: {st.st_ino:<10}  {links_line}\n"
            f"Access: ({stat.S_IMODE(st.st_mode):04o}/{stat.filemode(st.st_mode)})  "
            f"Uid: ({st.st_uid:5}/  superu)   Gid: ({st.st_gid:5}/  wheelz)\n"
            f"Access: {zone_time(st.st_atime_ns)}\n"
            f"Modify: {zone_time(st.st_mtime_ns)}\n"
            f"Change: {zone_time(st.st_ctime_ns)}\n")


def fs_id(path):
    # The C library's statvfs packs the two words of the id the other way
    # round (second word high) on 64-bit hosts.
    f = os.statvfs(path).f_fsid
    return format(((f & 0xffffffff) << 32) | (f >> 32), "x")


def inside():
    etc = tempfile.mkdtemp(prefix="pelt.etc.")
    mounts = []
    for name, text in (("passwd", PASSWD), ("group", GROUP)):
        path = os.path.join(etc, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
        mounts.append("/etc/" + name)
    try:
        cases = [
            S("the default layout", ["five"],
              default_layout("five", "five", "regular file", "Links: 1")),
            S("the default layout of a link", ["link"],
              default_layout("link", "'link' -> 'five'", "symbolic link", "Links: 1")),
            S("the default layout of a device",
              ["/dev/null"], re.compile(
                  r"  File: /dev/null\n  Size: 0         \tBlocks: 0          IO Block: \d+ +"
                  r"character special file\nDevice: [0-9a-f]+h/\d+d\tInode: \d+ +"
                  r"Links: 1     Device type: 1,3\n"
                  # Owned by an unmapped id in a user namespace.
                  r"Access: \(0666/crw-rw-rw-\)  (Uid: \(    0/  superu\)   "
                  r"Gid: \(    0/  wheelz\)|Uid: \(65534/ UNKNOWN\)   Gid: \(65534/ UNKNOWN\))\n"
                  r"(\w+: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} \+0000\n){3}")),
            S("%U %G name the owner", ["-c", "%U %G %u %g", "five"], "superu wheelz 0 0\n"),
        ]
        for name, ids, text in (("alices", (1000, 1001), "alice staff 1000 1001\n"),
                                ("ghost", (4242, 4343), "UNKNOWN UNKNOWN 4242 4343\n")):
            mkfile(name)
            try:
                os.chown(R(name), *ids)
            except OSError:
                continue  # only the real root may give files away
            cases.append(S(f"%U %G of {name}", ["-c", "%U %G %u %g", name], text))

        # A small tmpfs has known sizes.
        small = R("small")
        os.mkdir(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=64", "tmpfs", small],
                       check=True)
        mounts.insert(0, small)
        sid = fs_id(small)
        cases += [
            S("-f: the default layout", ["-f", "small"],
              f'  File: "small"\n    ID: {sid:<8} Namelen: 255     Type: tmpfs\n'
              f"Block size: 4096      \nBlocks: Total: 256        Free: 256        "
              f"Available: 256\nInodes: Total: 64         Free: 63\n"),
            S("-f -t", ["-f", "-t", "small"], f"small {sid} 255 1021994 4096 256 256 256 64 63\n"),
            S("-f every conversion", ["-f", "-c", "%a %b %c %d %f %i %l %n %s %S %t %T", "small"],
              f"256 256 64 63 256 {sid} 255 small 4096 4096 1021994 tmpfs\n"),
            S("-f widths", ["-f", "-c", "%-5T|%8t|%08b", "small"], "tmpfs| 1021994|00000256\n"),
        ]
        other = R("other")
        os.mkdir(other)
        if subprocess.run(["mount", "-t", "bpf", "bpf", other],
                          stderr=subprocess.DEVNULL).returncode == 0:
            mounts.insert(0, other)
            cases.append(S("-f: a type not in the table", ["-f", "-c", "%T %t", "other"],
                           "UNKNOWN cafe4a11\n"))
        run_table(args, cases)
    finally:
        for m in mounts:
            subprocess.run(["umount", m])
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
        failed += subprocess.run(cmd).returncode != 0
    else:
        print("skipped: no namespaces for the default layouts and -f")
    sys.exit(1 if failed else 0)


build_tree()
if args.inside:
    inside()
else:
    outside()
