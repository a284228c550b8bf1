#!/usr/bin/env python3
# ctest-resource-lock: loop
# devmem, watchdog, mt, lsscsi, fatattr, ubirename and the block helpers
# (blockdev, blkdiscard, fstrim, fsfreeze, partprobe, fallocate).
#
# The script runs itself again inside a private mount namespace: a tmpfs
# over /dev (the host's null, tty and pts bound in) takes a regular file as
# /dev/mem, a tmpfs over /sys/bus a hand-made SCSI device tree; the block
# helpers work on loop devices of sparse files the test attaches and
# detaches, and on a loop-mounted ext2 made by the host's mkfs.ext2.
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import SyslogCatcher, main_args, ns_prefix, run_named_cases  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is a scratch directory")


args = main_args(extra_options)


def run(*argv, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 60)
    return subprocess.run(list(argv), executable=args.pelmora, **kw)


def check(problems, what, p, stdout=b"", stderr=b"", status=0):
    got = (p.stdout, p.stderr, p.returncode)
    if stdout is None:
        got = (None,) + got[1:]
    if got != (stdout, stderr, status):
        problems.append(f"{what}: got {got!r}, wanted {(stdout, stderr, status)!r}")


def usage_error(problems, what, p):
    if p.returncode != 1 or b"Usage" not in p.stderr:
        problems.append(f"{what}: wanted the usage text, got {p.returncode} {p.stderr!r}")


def case_argument_errors():
    problems = []
    usage_error(problems, "blockdev --setra without a value", run("blockdev", "--setra",
                                                                     "/dev/null"))
    usage_error(problems, "blockdev --bogus", run("blockdev", "--bogus", "/dev/null"))
    usage_error(problems, "blockdev with two devices", run("blockdev", "--getro", "a", "b"))
    usage_error(problems, "fallocate without -l", run("fallocate", "f"))
    usage_error(problems, "fsfreeze without a mode", run("fsfreeze", "/"))
    usage_error(problems, "ubirename with an odd count", run("ubirename", "/dev/ubi0", "a", "b",
                                                               "c"))
    check(problems, "ubirename with 33 pairs", run("ubirename", "/dev/ubi0", *["v"] * 66),
          b"", b"ubirename: too many renames requested\n", 1)
    check(problems, "mt with an unknown opcode", run("mt", "-f", "/dev/null", "spin"),
          b"", b"mt: unrecognized opcode spin\n", 1)
    check(problems, "mt on something not a tape", run("mt", "-f", "/dev/null", "rewind"),
          b"", b"mt: /dev/null: Inappropriate ioctl for device\n", 1)
    check(problems, "fatattr with a bad letter", run("fatattr", "+x", "f"),
          b"", b"fatattr: invalid character 'x'\n", 1)
    check(problems, "fatattr off FAT", run("fatattr", "/dev/null"), b"",
          b"fatattr: FAT_IOCTL_GET_ATTRIBUTES: Inappropriate ioctl for device\n", 1)
    return problems


def case_fallocate(top):
    problems = []
    f = os.path.join(top, "falloc")
    check(problems, "fallocate -l 1M", run("fallocate", "-l", "1M", f))
    check(problems, "fallocate -o 1KiB -l 3k", run("fallocate", "-o", "1KiB", "-l", "3k",
                                                    os.path.join(top, "falloc2")))
    sizes = (os.path.getsize(f), os.path.getsize(os.path.join(top, "falloc2")))
    if sizes != (1048576, 4096):
        problems.append(f"sizes {sizes}")
    check(problems, "fallocate -l 0", run("fallocate", "-l", "0", f), b"",
          f"fallocate: fallocate '{f}': Invalid argument\n".encode(), 1)
    return problems


class Loop:
    def __init__(self, path, size, partitions=False):
        with open(path, "wb") as f:
            f.truncate(size)
        self.path = path
        argv = ["losetup", "--find", "--show"] + (["-P"] if partitions else []) + [path]
        self.device = subprocess.run(argv, check=True, capture_output=True,
                                     text=True).stdout.strip()

    def close(self):
        subprocess.run(["losetup", "-d", self.device])


def case_block_devices(top):
    problems = []
    loop = Loop(os.path.join(top, "gig.img"), 1 << 30)
    d = loop.device
    try:
        for op, want in (("--getsz", b"2097152\n"), ("--getsize64", b"1073741824\n"),
                         ("--getss", b"512\n"), ("--getro", b"0\n")):
            check(problems, f"blockdev {op}", run("blockdev", op, d), want)
        check(problems, "--setro", run("blockdev", "--setro", d))
        check(problems, "--getro after --setro", run("blockdev", "--getro", d), b"1\n")
        check(problems, "--setrw", run("blockdev", "--setrw", d))
        check(problems, "--setra 256", run("blockdev", "--setra", "256", d))
        check(problems, "--getra", run("blockdev", "--getra", d), b"256\n")
        check(problems, "--flushbufs", run("blockdev", "--flushbufs", d))
        check(problems, "blkdiscard -o 1M -l 8M", run("blkdiscard", "-o", "1M", "-l", "8M", d))
        check(problems, "blkdiscard a range past the end",
              run("blkdiscard", "-o", "2G", "-l", "1M", d), b"",
              f"blkdiscard: {d}: BLKDISCARD failed: Invalid argument\n".encode(), 1)
    finally:
        loop.close()
    part = Loop(os.path.join(top, "part.img"), 8 << 20, partitions=True)
    try:
        check(problems, "partprobe", run("partprobe", part.device))
    finally:
        part.close()
    check(problems, "partprobe of a missing device", run("partprobe", "/dev/no-such"), b"",
          b"partprobe: /dev/no-such: No such file or directory\n", 1)
    return problems


def case_mounted_file_system(top):
    problems = []
    image = os.path.join(top, "ext2.img")
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    subprocess.run(["mkfs.ext2", "-q", "-F", image], check=True, capture_output=True)
    mnt = os.path.join(top, "mnt")
    os.mkdir(mnt)
    subprocess.run(["mount", "-o", "loop", image, mnt], check=True)
    try:
        p = run("fstrim", "-v", mnt)
        if p.returncode or not p.stdout.startswith(f"{mnt}: ".encode()) or \
                not p.stdout.endswith(b" bytes trimmed\n"):
            problems.append(f"fstrim -v: {p.returncode} {p.stdout!r} {p.stderr!r}")
        check(problems, "fsfreeze --freeze", run("fsfreeze", "--freeze", mnt))
        check(problems, "fsfreeze --unfreeze", run("fsfreeze", "--unfreeze", mnt))
        check(problems, "fsfreeze --unfreeze again", run("fsfreeze", "--unfreeze", mnt), b"",
              b"fsfreeze: FITHAW: Invalid argument\n", 1)
    finally:
        subprocess.run(["umount", mnt])
    return problems


def case_devmem(top):
    # A private /dev, for a regular file as /dev/mem.
    dev = SyslogCatcher(top)
    try:
        return devmem_cases()
    finally:
        dev.close()


def devmem_cases():
    problems = []
    with open("/dev/mem", "wb") as f:
        f.write(bytes(range(256)) * 48)
    check(problems, "byte", run("devmem", "0x100a", "8"), b"0x0A\n")
    check(problems, "halfword by letter", run("devmem", "0x1010", "h"), b"0x1110\n")
    check(problems, "word", run("devmem", "0x1010"), b"0x13121110\n")
    check(problems, "64 bits across a page", run("devmem", "0xffc", "64"),
          b"0x03020100FFFEFDFC\n")
    check(problems, "write 16 bits", run("devmem", "0x2000", "16", "0xbeef"))
    with open("/dev/mem", "rb") as f:
        f.seek(0x2000)
        if f.read(2) != b"\xef\xbe":
            problems.append("the 16-bit write did not land")
    check(problems, "bad width", run("devmem", "0x10", "q"), b"", b"devmem: bad width\n", 1)
    usage_error(problems, "bad address", run("devmem", "0xzz"))
    return problems


def case_watchdog(top):
    """A FIFO as the device: the requests fail with warnings, zero bytes
    feed it, a stop signal writes the magic 'V' and removes the pid file."""
    problems = []
    dev = os.path.join(top, "watchdog")
    os.mkfifo(dev)
    reader = os.open(dev, os.O_RDONLY | os.O_NONBLOCK)
    try:
        p = subprocess.Popen(["watchdog", "-F", "-T", "10", "-t", "50ms", dev],
                             executable=args.pelmora, stderr=subprocess.PIPE)
        got = b""
        deadline = time.monotonic() + 60
        while got.count(b"\0") < 3 and time.monotonic() < deadline:
            try:
                got += os.read(reader, 64)
            except BlockingIOError:
                time.sleep(0.01)
        if got.count(b"\0") < 3:
            problems.append(f"fed {got!r}")
        deadline = time.monotonic() + 60
        while not os.path.exists("/var/run/watchdog.pid") and time.monotonic() < deadline:
            time.sleep(0.01)
        p.send_signal(signal.SIGTERM)
        err = p.communicate(timeout=60)[1]
        while True:
            try:
                chunk = os.read(reader, 64)
            except BlockingIOError:
                break
            if not chunk:
                break
            got += chunk
        if p.returncode != 0 or not got.endswith(b"V"):
            problems.append(f"stop: {p.returncode} {got[-5:]!r}")
        if err != (b"watchdog: WDIOC_SETOPTIONS: Inappropriate ioctl for device\n"
                   b"watchdog: WDIOC_SETTIMEOUT: Inappropriate ioctl for device\n"):
            problems.append(f"warnings: {err!r}")
        if os.path.exists("/var/run/watchdog.pid"):
            problems.append("pid file left behind")
    finally:
        os.close(reader)
    return problems


def case_lsscsi(top):
    problems = []
    devices = "/sys/bus/scsi/devices"
    for name, attrs in (("0:0:0:0", ("ATA     ", "0", "QEMU HARDDISK   ", "2.5+")),
                        ("1:0:0:0", ("QEMU", "5", "QEMU DVD-ROM", "2.5+")),
                        ("2:0:1:0", ("ACME", "9", "Widget", "1")),
                        ("host0", ("x", "0", "y", "z"))):
        os.makedirs(os.path.join(devices, name))
        for attr, text in zip(("vendor", "type", "model", "rev"), attrs):
            with open(os.path.join(devices, name, attr), "w") as f:
                f.write(text + "\n")
    p = run("lsscsi")
    lines = sorted(p.stdout.decode().splitlines())
    want = ["[0:0:0:0]\tdisk\tATA\tQEMU HARDDISK\t2.5+", "[1:0:0:0]\t(5)\tQEMU\tQEMU DVD-ROM\t2.5+",
            "[2:0:1:0]\tcomms\tACME\tWidget\t1"]
    if p.returncode or lines != want:
        problems.append(f"{p.returncode} {lines!r} {p.stderr!r}")
    return problems


def outside():
    cases = [("argument errors", case_argument_errors)]
    if os.geteuid() == 0:
        cases.append(("in a mount namespace", inside_cases))
    run_named_cases(cases, args.pattern)


def inside_cases():
    top = tempfile.mkdtemp(prefix="peldev.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        return [] if p.returncode == 0 else [p.stdout + p.stderr]
    finally:
        shutil.rmtree(top, ignore_errors=True)


def inside(top):
    mounted = ["/sys/bus", "/run"]
    for d in mounted:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)

    def close():
        for d in mounted:
            subprocess.run(["umount", d])

    cases = [("fallocate", case_fallocate), ("block devices", case_block_devices),
             ("mounted file system", case_mounted_file_system), ("devmem", case_devmem),
             ("watchdog", case_watchdog), ("lsscsi", case_lsscsi)]
    run_named_cases([(name, lambda fn=fn: fn(top)) for name, fn in cases], None, close)


if args.inside:
    inside(args.inside)
else:
    outside()
