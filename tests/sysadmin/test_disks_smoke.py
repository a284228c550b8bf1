#!/usr/bin/env python3
# mke2fs -n summaries (and the argument checks before any write) as a
# smoke set that also runs on the armhf executable.
# ctest-labels: smoke
import os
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

cases = [
    Case("mke2fs -n 60 KiB", [PEL, "mke2fs", "-nF", "e.img", "60"], setup=image(0), stdout=SMALL),
    Case("mke2fs -n 20 GiB", [PEL, "mke2fs", "-nF", "-L", "x", "e.img"], setup=image(20 << 30), stdout=LARGE,
         check=lambda w, r: None if os.path.getsize(os.path.join(w, "e.img")) == 20 << 30 else "size changed"),
]
run_table(args, cases)
