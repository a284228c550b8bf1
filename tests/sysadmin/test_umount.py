#!/usr/bin/env python3
# ctest-resource-lock: loop
# umount (twice-mounted devices, -r on a busy mount, -l, -d, -a -t), the
# swapon/swapoff paths that never reach the kernel's swap calls (missing
# devices, holes, the table), and losetup's forms and conflicts.
#
# Everything runs in one private mount namespace (the script starts itself
# again under unshare).  Swapping is machine-wide, so no case here turns
# swap on or off: /proc/swaps and /etc/fstab are replaced by the test's own
# files first.  Every loop device a case binds is detached by the case.
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, sh_helpers, usage  # noqa: E402

IN_NS = "--in-namespace"
if IN_NS not in sys.argv:
    a = main_args()
    if os.geteuid() != 0 or not have_namespaces() or not shutil.which("mkfs.ext2"):
        print("skip: needs root, namespaces and mkfs.ext2")
        run_table(a, [Case("usage", ["umount"], stdout="", stderr=usage("umount"), status=1)])
    os.execvp("unshare", ns_prefix() + [sys.executable, os.path.abspath(__file__), IN_NS] + sys.argv[1:])
sys.argv.remove(IN_NS)
args = main_args()
PEL = args.pelmora
SH = shutil.which("sh")

FIX = tempfile.mkdtemp(prefix="pelt.umountfix.")
EXT = os.path.join(FIX, "ext.img")
with open(EXT, "wb") as f:
    f.truncate(2 << 20)
subprocess.run(["mkfs.ext2", "-q", "-F", EXT], check=True)


def mounts_at(path):
    with open("/proc/mounts") as f:
        return [line.split() for line in f if line.split()[1] == path]


def host(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


STATE = {}


def setup_loop(n_mounts, ro=True):
    def setup(work):
        dev = host("losetup", "-f", "--show", *(["-r"] if ro else []), EXT)
        STATE["dev"] = dev
        with open(work + "/dev", "w") as f:
            f.write(dev)
        for i in range(n_mounts):
            os.mkdir(f"{work}/m{i}")
            host("mount", "-r", dev, f"{work}/m{i}")
    return setup


def bound(dev):
    return os.path.exists(f"/sys/block/{os.path.basename(dev)}/loop/backing_file")


def finish(*checks):
    def check(work, r):
        problems = [c(work, r) for c in checks]
        for n in ("m0", "m1", "m2", "t", "u"):
            while mounts_at(f"{work}/{n}"):
                subprocess.run(["umount", "-l", f"{work}/{n}"])
        for table in ("/etc/fstab", "/proc/swaps"):
            while mounts_at(table):
                subprocess.run(["umount", "-l", table])
        if "busy" in STATE:
            STATE.pop("busy").close()
        if "dev" in STATE and bound(STATE["dev"]):
            subprocess.run(["losetup", "-d", STATE["dev"]])
        STATE.pop("dev", None)
        return next((m for m in problems if m), None)
    return check


def unmounted(*names):
    def check(work, _r):
        left = [n for n in names if mounts_at(f"{work}/{n}")]
        return f"still mounted: {left}" if left else None
    return check


def tmpfs(name, fstype="tmpfs", busy=False):
    def setup(work):
        os.makedirs(f"{work}/{name}", exist_ok=True)
        host("mount", "-t", fstype, "test-" + name, f"{work}/{name}")
        if busy:
            open(f"{work}/{name}/held", "w").close()
            STATE["busy"] = open(f"{work}/{name}/held")
    return setup


def setups(*fs):
    def setup(work):
        for f in fs:
            f(work)
    return setup


def shell(text):
    return ["sh", "-c", text.replace("PEL", PEL)]


def write(name, text):
    def setup(work):
        with open(f"{work}/{name}", "w") as f:
            f.write(text.replace("{WORK}", work))
    return setup


def holes(work):
    with open(work + "/sparse", "wb") as f:
        f.truncate(1 << 20)


ENOENT = os.strerror(2)
EINVAL = os.strerror(22)
cases = [
    Case("device mounted three times loses every mount", shell('exec PEL umount "$(cat dev)"'),
         via_path=SH, setup=setup_loop(3), stdout="", stderr="",
         check=finish(unmounted("m0", "m1", "m2"))),
    Case("mount point operand", shell("exec PEL umount m1"), via_path=SH, setup=setup_loop(2),
         stdout="", stderr="",
         check=finish(unmounted("m1"), lambda w, r: None if mounts_at(w + "/m0") else "m0 went too")),
    Case("-d frees the loop device", shell("exec PEL umount -d m0"), via_path=SH,
         setup=setup_loop(1), stdout="", stderr="",
         check=finish(unmounted("m0"), lambda w, r: "still bound" if bound(STATE["dev"]) else None)),
    Case("busy mount fails", ["umount", "{WORK}/t"], setup=tmpfs("t", busy=True), stdout="",
         stderr=f"umount: can't unmount {{WORK}}/t: {os.strerror(16)}\n", status=1,
         check=finish()),
    Case("-r remounts a busy mount read-only", ["umount", "-r", "{WORK}/t"],
         setup=tmpfs("t", busy=True), stdout="", stderr="umount: test-t busy - remounted read-only\n",
         check=finish(lambda w, r: None if "ro" in mounts_at(w + "/t")[0][3].split(",") else "not ro")),
    Case("-l detaches a busy mount", ["umount", "-l", "{WORK}/t"], setup=tmpfs("t", busy=True),
         stdout="", stderr="", check=finish(unmounted("t"))),
    Case("-a -t takes only the listed types", ["umount", "-a", "-t", "ramfs"],
         setup=setups(tmpfs("t", "ramfs"), tmpfs("u", "ramfs"), tmpfs("m0")), stdout="", stderr="",
         check=finish(unmounted("t", "u"), lambda w, r: None if mounts_at(w + "/m0") else "tmpfs went")),
    Case("not a mount point", ["umount", "{WORK}"], stdout="",
         stderr=f"umount: can't unmount {{WORK}}: {EINVAL}\n", status=1),
    Case("missing path", ["umount", "{WORK}/nowhere"], stdout="",
         stderr=f"umount: can't unmount {{WORK}}/nowhere: {ENOENT}\n", status=1),
    Case("-a without /proc/mounts", ["unshare", "-m", "sh", "-c", sh_helpers(PEL) + 'mount -t tmpfs none /proc && '
                                     'proc_self "" && exec "$0" umount -a', PEL],
         via_path=shutil.which("unshare"), stdout="", stderr=f"umount: can't open '/proc/mounts': {ENOENT}\n",
         status=1),
    Case("umount without operand", ["umount"], stdout="", stderr=usage("umount"), status=1),

    Case("swapon -e skips a missing device", ["swapon", "-e", "{WORK}/none"], stdout="", stderr=""),
    Case("swapon of a missing device", ["swapon", "{WORK}/none"], stdout="",
         stderr=f"swapon: {{WORK}}/none: {ENOENT}\n", status=1),
    Case("swap file with holes", ["swapon", "{WORK}/sparse"], setup=holes, stdout="",
         stderr="swapon: {WORK}/sparse: file has holes\n", status=1),
    Case("swapon -a over the table",
         shell("mount --bind fstab /etc/fstab && exec PEL swapon -a"), via_path=SH,
         setup=setups(holes, write("fstab", "{WORK}/sparse none swap sw,discard=once 0 0\n"
                                             "{WORK}/sparse none swap noauto 0 0\n"
                                             "{WORK}/none none swap sw 0 0\n"
                                             "{WORK}/none /x ext2 defaults 0 0\n")),
         stdout="", stderr=f"swapon: {{WORK}}/sparse: file has holes\nswapon: {{WORK}}/none: {ENOENT}\n",
         status=1, check=finish()),
    Case("swapoff -a ignores what is not swapping",
         shell("mount --bind swaps /proc/swaps && mount --bind fstab /etc/fstab && exec PEL swapoff -a"),
         via_path=SH,
         setup=setups(write("swaps", "Filename\tType\tSize\tUsed\tPriority\n{WORK}/gone file 4 0 -2\n"),
                      write("fstab", "{WORK}/none none swap sw 0 0\n")),
         stdout="", stderr="", check=finish()),
    Case("swapoff of a missing device", ["swapoff", "{WORK}/none"], stdout="",
         stderr=f"swapoff: {{WORK}}/none: {ENOENT}\n", status=1),
    Case("swapon without operand", ["swapon"], stdout="", stderr=usage("swapon"), status=1),
    Case("swapoff takes no -d", ["swapoff", "-d", "x"], stdout="", stderr=re.compile("(?s).*Usage: swapoff.*"), status=1),

    Case("losetup attach, show, capacity and detach",
         shell('set -e; PEL losetup -f -r -o 512 "$PWD/img"; d=$(losetup -j "$PWD/img" -O NAME -n); '
               'PEL losetup "$d" | sed "s|$d|DEV|;s|$PWD|W|"; cat /sys/block/${d#/dev/}/ro; '
               'PEL losetup -a | grep -c "^$d: 512 $PWD/img$"; PEL losetup -c "$d"; PEL losetup -d "$d"; '
               'test ! -e /sys/block/${d#/dev/}/loop/backing_file && echo detached'),
         via_path=SH, setup=lambda w: shutil.copy(EXT, w + "/img"),
         stdout="DEV: 512 W/img\n1\n1\ndetached\n", stderr=""),
    Case("losetup on a named device", shell('d=$(PEL losetup -f); PEL losetup "$d" img && '
                                            'losetup -j "$PWD/img" -O NAME -n | grep -qx "$d" && echo same; PEL losetup -d "$d"'),
         via_path=SH, setup=lambda w: shutil.copy(EXT, w + "/img"), stdout="same\n", stderr=""),
    Case("losetup -f prints a device", ["losetup", "-f"], stdout=re.compile(r"/dev/loop\d+\n"), stderr=""),
    Case("losetup of an unbound device", shell('d=$(PEL losetup -f); PEL losetup "$d" 2>&1 | sed "s|$d|DEV|"'),
         via_path=SH, stdout=re.compile(r"losetup: DEV: (%s|%s)\n" % (os.strerror(6), ENOENT)), stderr=""),
    Case("losetup of a missing file", ["losetup", "-f", "{WORK}/none"], stdout="",
         stderr=f"losetup: {{WORK}}/none: {ENOENT}\n", status=1),
    Case("losetup -d conflicts with -f", ["losetup", "-d", "-f", "x"], stdout="",
         stderr=re.compile("(?s).*Usage: losetup.*"), status=1),
    Case("losetup -a conflicts with -r", ["losetup", "-a", "-r"], stdout="",
         stderr=re.compile("(?s).*Usage: losetup.*"), status=1),
    Case("losetup with one file and no device", ["losetup", "-r", "x"], stdout="",
         stderr=re.compile("(?s).*Usage: losetup.*"), status=1),
]

try:
    run_table(args, cases)
finally:
    shutil.rmtree(FIX)
