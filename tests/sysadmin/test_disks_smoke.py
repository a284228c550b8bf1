#!/usr/bin/env python3
# mke2fs -n summaries (and the argument checks before any write) as a
# smoke set that also runs on the armhf executable.
# ctest-labels: smoke
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()
PEL = args.pelmora


def image(size):
    def setup(work):
        with open(os.path.join(work, "e.img"), "wb") as f:
            f.truncate(size)
    return setup


SMALL = ("Filesystem label=\nOS type: Linux\nBlock size=1024 (log=0)\nFragment size=1024 (log=0)\n"
         "16 inodes, 60 blocks\n3 blocks (5%) reserved for the super user\nFirst data block=1\n"
         "Maximum filesystem blocks=262144\n1 block groups\n8192 blocks per group, 8192 fragments per group\n"
         "16 inodes per group\n")
LARGE = ("Filesystem label=x\nOS type: Linux\nBlock size=4096 (log=2)\nFragment size=4096 (log=2)\n"
         "1310720 inodes, 5242880 blocks\n262144 blocks (5%) reserved for the super user\n"
         "First data block=0\nMaximum filesystem blocks=8388608\n160 block groups\n"
         "32768 blocks per group, 32768 fragments per group\n8192 inodes per group\n"
         "Superblock backups stored on blocks:\n\t32768, 98304, 163840, 229376, 294912, 819200, 884736, 1605632, 2654208, 4096000\n")

def chs(s, heads=255, secs=63):
    c, h, r = s // (heads * secs), (s // secs) % heads, s % secs + 1
    c = min(c, 1023)
    return bytes([h, r | ((c >> 2) & 0xC0), c & 0xFF])


def mbr(work):
    """A 64 MiB image with a Linux partition 2048..22527 and a swap one."""
    with open(os.path.join(work, "d.img"), "wb") as f:
        f.truncate(64 << 20)
        for i, (start, size, kind, boot) in enumerate([(2048, 20480, 0x83, 0x80), (22528, 4096, 0x82, 0)]):
            f.seek(446 + 16 * i)
            f.write(bytes([boot]) + chs(start) + bytes([kind]) + chs(start + size - 1)
                    + struct.pack("<II", start, size))
        f.seek(510)
        f.write(b"\x55\xaa")


LISTING = ("Disk d.img: 64 MB, 67108864 bytes, 131072 sectors\n8 cylinders, 255 heads, 63 sectors/track\n"
           "Units: sectors of 1 * 512 = 512 bytes\n\n"
           "Device Boot StartCHS    EndCHS        StartLBA     EndLBA    Sectors  Size Id Type\n"
           "  d.img1 *  0,32,33     1,102,37          2048      22527      20480 10.0M 83 Linux\n"
           "  d.img2    1,102,38    1,167,38         22528      26623       4096 2048K 82 Linux swap\n")

def sgi(work):
    """A big-endian SGI volume header: volume header, entire volume, one Linux partition."""
    b = bytearray(512)
    struct.pack_into(">IHH", b, 0, 0x0BE5A941, 0, 1)
    b[8:13] = b"/unix"
    for i, first, blocks, kind in [(0, 2560, 8192, 0x83), (8, 0, 2560, 0), (10, 0, 131072, 6)]:
        struct.pack_into(">III", b, 312 + 12 * i, blocks, first, kind)
    struct.pack_into(">I", b, 504, -sum(w for (w,) in struct.iter_unpack(">I", bytes(b))) & 0xFFFFFFFF)
    with open(os.path.join(work, "d.img"), "wb") as f:
        f.truncate(64 << 20)
        f.write(b)


SGI_LISTING = ("\nDisk d.img (SGI disk label): 16 heads, 32 sectors, 256 cylinders\nUnits = sectors of 1 * 512 bytes\n\n"
               "----- partitions -----\nPt#   Device  Info     Start       End   Sectors  Id  System\n"
               " 1:   d.img1  boot      2560     10751      8192  83  Linux native\n"
               " 9:   d.img9               0      2559      2560   0  SGI volhdr\n"
               "11:   d.img11              0    131071    131072   6  SGI volume\n"
               "----- Bootinfo -----\nBootfile: /unix\n----- Directory Entries -----\n")

cases = [
    Case("fdisk -l", [PEL, "fdisk", "-l", "d.img"], setup=mbr, stdout=LISTING),
    Case("fdisk -l of an SGI volume header", [PEL, "fdisk", "-l", "-H", "16", "-S", "32", "d.img"], setup=sgi,
         stdout=SGI_LISTING),
    Case("fdisk -l without a table", [PEL, "fdisk", "-l", "e.img"], setup=image(1 << 20),
         stdout="Disk e.img: 1 MB, 1048576 bytes, 2048 sectors\n0 cylinders, 255 heads, 63 sectors/track\n"
                "Units: sectors of 1 * 512 = 512 bytes\n\nDisk e.img doesn't contain a valid partition table\n"),
    Case("mke2fs -n 60 KiB", [PEL, "mke2fs", "-nF", "e.img", "60"], setup=image(0), stdout=SMALL),
    Case("mke2fs -n 20 GiB", [PEL, "mke2fs", "-nF", "-L", "x", "e.img"], setup=image(20 << 30), stdout=LARGE,
         check=lambda w, r: None if os.path.getsize(os.path.join(w, "e.img")) == 20 << 30 else "size changed"),
]
run_table(args, cases)
