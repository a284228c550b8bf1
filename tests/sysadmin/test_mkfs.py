#!/usr/bin/env python3
# ctest-resource-lock: loop
# mke2fs, mkdosfs and mkswap on image files: exact summaries, the error
# table, and the images read back by e2fsprogs, dosfstools and util-linux
# (e2fsck -fn, dumpe2fs -h, debugfs, fsck.fat -n, blkid -p, swaplabel,
# Python struct for raw fields).  The mounted-device refusals run on a loop
# device inside a private mount namespace.
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, usage  # noqa: E402

args = main_args()
PEL = args.pelmora


def tool(*argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, p.stdout.decode("latin-1")


def image(name, size=0):
    def setup(work):
        with open(os.path.join(work, name), "wb") as f:
            f.truncate(size)
    return setup


def read(work, name, offset, length):
    with open(os.path.join(work, name), "rb") as f:
        f.seek(offset)
        return f.read(length)


def e2_summary(label, bsize, log, inodes, blocks, reserved, first, maxblocks, groups, ipg,
               backups, percent=5):
    text = (f"Filesystem label={label}\nOS type: Linux\nBlock size={bsize} (log={log})\n"
            f"Fragment size={bsize} (log={log})\n{inodes} inodes, {blocks} blocks\n"
            f"{reserved} blocks ({percent}%) reserved for the super user\n"
            f"First data block={first}\nMaximum filesystem blocks={maxblocks}\n"
            f"{groups} block groups\n{8 * bsize} blocks per group, {8 * bsize} fragments per group\n"
            f"{ipg} inodes per group")
    if backups:
        text += "\nSuperblock backups stored on blocks:\n\t" + ", ".join(map(str, backups))
    return text + "\n"


def e2_check(fields, lost_found_blocks):
    """e2fsck -fn passes; dumpe2fs -h shows the fields; debugfs lists the
    root directory and lost+found's size."""
    def check(work, _r):
        img = os.path.join(work, "e.img")
        rc, out = tool("e2fsck", "-fn", img)
        if rc != 0:
            return f"e2fsck -fn: {rc}\n{out}"
        rc, out = tool("dumpe2fs", "-h", img)
        for k, v in fields.items():
            if not re.search(rf"^{re.escape(k)}:\s+{re.escape(str(v))}$", out, re.M):
                return f"dumpe2fs: {k} is not {v}\n{out}"
        rc, out = tool("debugfs", "-R", "stat lost+found", img)
        bsize = int(fields.get("Block size", 1024))
        if f"Size: {lost_found_blocks * bsize}" not in out:
            return f"lost+found: {out}"
        rc, out = tool("debugfs", "-R", "ls -l /", img)
        if "lost+found" not in out or rc != 0:
            return f"root: {out}"
        return None
    return check


ONE_GIB = 1 << 30
cases = [
    # ---- mke2fs: dry-run summaries ----
    Case("mke2fs -n 8194 KiB drops the one-block group", [PEL, "mke2fs", "-n", "-F", "e.img", "8194"],
         setup=image("e.img"),
         stdout="warning: 1 blocks unused\n\n" + e2_summary("", 1024, 0, 2048, 8193, 409, 1, 262144, 1, 2048, []),
         check=lambda w, r: None if os.path.getsize(os.path.join(w, "e.img")) == 0 else "-n grew the image"),
    Case("mke2fs -n 1 GiB", [PEL, "mke2fs", "-n", "-F", "-L", "big", "e.img"], setup=image("e.img", ONE_GIB),
         stdout=e2_summary("big", 4096, 2, 65536, 262144, 13107, 0, 4194304, 8, 8192,
                           [32768, 98304, 163840, 229376])),
    Case("mke2fs -n -m 0 -b 2048 -i 65536", [PEL, "mke2fs", "-nF", "-m", "0", "-b", "2048", "-i", "65536", "e.img", "20000"],
         setup=image("e.img"),
         stdout=e2_summary("", 2048, 1, 320, 10000, 0, 0, 1048576, 1, 320, [], percent=0)),
    Case("mke2fs -I 100 warns and keeps the default", [PEL, "mke2fs", "-nF", "-I", "100", "e.img", "60"],
         setup=image("e.img"), stderr="mke2fs: -I is bad\n",
         stdout=e2_summary("", 1024, 0, 16, 60, 3, 1, 262144, 1, 16, [])),
    # ---- mke2fs: images ----
    Case("mke2fs 60 KiB", [PEL, "mke2fs", "-F", "e.img", "60"], setup=image("e.img"), stdout=None,
         check=e2_check({"Block count": 60, "Inode count": 16, "First block": 1, "Inode size": 128,
                         "Free blocks": 40, "Free inodes": 5}, 12)),
    Case("mke2fs 64 MiB with label and -m 1", [PEL, "mke2fs", "-F", "-L", "vol-label-long-x", "-m", "1", "e.img", "65536"],
         setup=image("e.img"), stdout=re.compile(r"Filesystem label=vol-label-long-x\n.*", re.S),
         check=e2_check({"Block count": 65536, "Block size": 1024, "Inode count": 16384,
                         "Reserved block count": 655, "Filesystem volume name": "vol-label-long-",
                         "Filesystem features": "dir_index filetype sparse_super",
                         "Inodes per group": 2048}, 12)),
    Case("mke2fs 1 GiB", [PEL, "mke2fs", "-F", "e.img"], setup=image("e.img", ONE_GIB), stdout=None,
         check=e2_check({"Block count": 262144, "Block size": 4096, "Inode count": 65536,
                         "Inode size": 256, "Required extra isize": 28, "Inodes per group": 8192,
                         "Free inodes": 65525, "Filesystem revision #": "1 (dynamic)"}, 4)),
    # ---- mke2fs: errors ----
    Case("mke2fs without -F", [PEL, "mke2fs", "e.img", "100"], setup=image("e.img"),
         stderr="mke2fs: e.img: not a block device\n", status=1),
    Case("mke2fs -b 1000", [PEL, "mke2fs", "-F", "-b", "1000", "e.img", "100"], setup=image("e.img"),
         stderr="mke2fs: blocksize 1000 is bad\n", status=1),
    Case("mke2fs -i below the block size", [PEL, "mke2fs", "-F", "-b", "4096", "-i", "2048", "e.img", "1000"],
         setup=image("e.img"), stderr="mke2fs: -i is bad\n", status=1),
    Case("mke2fs -m 51", [PEL, "mke2fs", "-F", "-m", "51", "e.img", "100"], setup=image("e.img"),
         stderr="mke2fs: -m is bad\n", status=1),
    Case("mke2fs 59 blocks", [PEL, "mke2fs", "-F", "e.img", "59"], setup=image("e.img"),
         stderr="mke2fs: need >= 60 blocks\n", status=1),
    Case("mke2fs tiny image", [PEL, "mke2fs", "-F", "e.img", "15"], setup=image("e.img"),
         stderr="mke2fs: image is too small\n", status=1),
    Case("mke2fs missing file", [PEL, "mke2fs", "-F", "nofile"],
         stderr="mke2fs: can't open 'nofile': No such file or directory\n", status=1),
    Case("mke2fs no operand", [PEL, "mke2fs", "-F"], stderr=usage("mke2fs"), status=1),
    # ---- mkdosfs ----
    Case("mkdosfs -v 300 MiB with label", [PEL, "mkdosfs", "-v", "-n", "MYLABEL", "f.img"],
         setup=image("f.img", 300 << 20),
         stderr=re.compile(r"Device 'f.img':\nheads:255, sectors/track:63, bytes/sector:512\n"
                           r"media descriptor:f8\ntotal sectors:614400, clusters:76649, sectors/cluster:8\n"
                           r"FATs:2, sectors/FAT:599\nvolumeID:[0-9a-f]{8}, label:'MYLABEL    '\n"),
         check=lambda w, r: fat_check(w, "MYLABEL", 8)),
    Case("mkdosfs -v 720 KiB", [PEL, "mkdosfs", "-v", "f.img", "720"], setup=image("f.img"),
         stderr=re.compile(r"Device 'f.img':\nheads:2, sectors/track:9, bytes/sector:512\n"
                           r"media descriptor:f9\ntotal sectors:1440, clusters:1410, sectors/cluster:1\n"
                           r"FATs:2, sectors/FAT:12\nvolumeID:[0-9a-f]{8}, label:'NO NAME    '\n"),
         check=lambda w, r: fat_check(w, None, 1)),
    Case("mkdosfs long label is cut", [PEL, "mkdosfs", "-n", "ABCDEFGHIJKLMN", "f.img", "2048"],
         setup=image("f.img"), check=lambda w, r: fat_check(w, "ABCDEFGHIJK", 1)),
    Case("mkdosfs 360 KiB floppy", [PEL, "mkdosfs", "-v", "f.img", "360"], setup=image("f.img"),
         stderr=re.compile(r".*media descriptor:fd\n.*sectors/track:9.*|.*sectors/track:9.*media descriptor:fd\n.*", re.S),
         check=lambda w, r: fat_check(w, None, 1)),
    Case("mkdosfs tiny image", [PEL, "mkdosfs", "f.img", "5"], setup=image("f.img"),
         stderr="mkdosfs: image is too small\n", status=1),
    # 2 TiB is 2^32 sectors: the boot sector's 32-bit count cannot hold it.
    Case("mkdosfs past 2^32 sectors is refused", [PEL, "mkdosfs", "f.img", str(2 << 30)],
         setup=image("f.img"), stderr="mkdosfs: the image is too big for FAT32\n", status=1,
         check=lambda w, r: None if open(os.path.join(w, "f.img"), "rb").read(512) == bytes(512)
         else "a boot sector was written"),
    Case("mkdosfs needs a size for a non-file", [PEL, "mkdosfs", "/dev/null"],
         stderr="mkdosfs: image size must be specified\n", status=1),
    Case("mkdosfs no operand", [PEL, "mkdosfs"], stderr=usage("mkdosfs"), status=1),
    # ---- mkswap ----
    Case("mkswap 64 MiB with label", [PEL, "mkswap", "-L", "myswap", "s.img", "65536"], setup=image("s.img"),
         stdout=re.compile(r"Setting up swapspace version 1, size = 67104768 bytes\n"
                           r"UUID=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"),
         check=lambda w, r: swap_check(w, r, "myswap", 16383)),
    Case("mkswap existing file", [PEL, "mkswap", "s.img"], setup=image("s.img", 1 << 20),
         stdout=re.compile(r"Setting up swapspace version 1, size = 1044480 bytes\nUUID=.*\n"),
         check=lambda w, r: swap_check(w, r, "", 255)),
    Case("mkswap tiny", [PEL, "mkswap", "s.img", "8"], setup=image("s.img"),
         stderr="mkswap: image is too small\n", status=1),
    Case("mkswap no operand", [PEL, "mkswap"], stderr=usage("mkswap"), status=1),
]


def fat_check(work, label, cluster):
    img = os.path.join(work, "f.img")
    rc, out = tool("fsck.fat", "-n", img)
    if rc != 0:
        return f"fsck.fat -n: {rc}\n{out}"
    boot = read(work, "f.img", 0, 512)
    if boot[13] != cluster or boot[82:90] != b"FAT32   " or boot[510:] != b"\x55\xaa":
        return f"boot sector: {boot[:96]!r}"
    if read(work, "f.img", 3 * 512, 512) != boot:
        return "no backup boot sector"
    info = read(work, "f.img", 512, 512)
    lead, = struct.unpack_from("<I", info, 0)
    sig, free, nxt = struct.unpack_from("<III", info, 484)
    if (lead, sig, nxt) != (0x41615252, 0x61417272, 2):
        return f"FSInfo: {lead:x} {sig:x} {nxt}"
    rc, out = tool("blkid", "-p", "-o", "export", img)
    if label is None:
        if "\nLABEL=" in out:
            return f"a label entry without -n: {out}"
    elif f"\nLABEL={label}\n" not in out:
        return f"blkid: {out}"
    if "TYPE=vfat" not in out or "VERSION=FAT32" not in out:
        return f"blkid: {out}"
    return None


def swap_check(work, r, label, last_page):
    img = os.path.join(work, "s.img")
    head = read(work, "s.img", 0, 4096)
    if head[4086:] != b"SWAPSPACE2" or head[:1024] != bytes(1024):
        return "signature or boot area"
    version, last, bad = struct.unpack_from("<III", head, 1024)
    if (version, last, bad) != (1, last_page, 0):
        return f"header {version} {last} {bad}"
    uuid = r.stdout.decode().split("UUID=")[1].strip()
    rc, out = tool("swaplabel", img)
    if f"UUID:  {uuid}\n" not in out or (label and f"LABEL: {label}\n" not in out):
        return f"swaplabel: {out}"
    rc, out = tool("blkid", "-p", "-o", "export", img)
    if f"UUID={uuid}\n" not in out or "TYPE=swap" not in out:
        return f"blkid: {out}"
    return None


# A mounted device is refused: mke2fs by the mount table, mkdosfs and
# mkswap by their exclusive open.
if have_namespaces() and os.geteuid() == 0 and os.path.exists("/dev/loop-control"):
    script = f"""
set -e
img=$WORK/m.img
truncate -s 8M $img
mkdir $WORK/mnt
{shlex.quote(PEL)} mke2fs -F $img >/dev/null
dev=$(losetup -f --show $img)
trap 'umount $WORK/mnt 2>/dev/null; losetup -d $dev' EXIT
mount -t ext2 $dev $WORK/mnt
set +e
{shlex.quote(PEL)} mke2fs $dev; echo "mke2fs $?"
{shlex.quote(PEL)} mkdosfs $dev 2>$WORK/err; echo "mkdosfs $?"; sed "s|$dev|DEV|" $WORK/err
{shlex.quote(PEL)} mkswap $dev 2>$WORK/err; echo "mkswap $?"; sed "s|$dev|DEV|" $WORK/err
echo hello > $WORK/mnt/file && umount $WORK/mnt && e2fsck -fn $dev >/dev/null 2>&1; echo "fsck $?"
"""
    busy = os.strerror(16)
    cases.append(Case("mounted devices are refused", ns_prefix() + ["sh", "-c", script], via_path=shutil.which("unshare"),
                      stdout=f"mke2fs 1\nmkdosfs 1\nmkdosfs: can't open 'DEV': {busy}\n"
                             f"mkswap 1\nmkswap: can't open 'DEV': {busy}\nfsck 0\n",
                      stderr="mke2fs: can't format mounted filesystem\n"))

run_table(args, cases)
