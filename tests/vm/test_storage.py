#!/usr/bin/python3
"""Volumes, swap, devices and modules on the real kernel: depmod and
modprobe over the modules the image carries, the module tools' answers for
loaded and busy modules, a compressed copy made by the toolbox's own gzip
(the kernel cannot decompress it: the in-process path runs),
mdev creating the disk nodes at boot and as a daemon, a vfat disk mounted
through the fat module, and swap on a virtio disk.  Disk images are made
on the host by mkfs.fat and mkswap."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Disk, Kernel, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
release = Kernel(args.cache).release
M = f"/lib/modules/{release}"
MR = re.escape(M)
work = tempfile.mkdtemp(prefix="pelt.storage.")

fat = os.path.join(work, "fat.img")
with open(fat, "wb") as f:
    f.truncate(16 << 20)
subprocess.run(["mkfs.fat", "-n", "LANEFAT", fat], check=True, stdout=subprocess.DEVNULL)
swap = os.path.join(work, "swap.img")
with open(swap, "wb") as f:
    f.truncate(16 << 20)
subprocess.run(["mkswap", "-L", "laneswap", swap], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

BASE = [Step("proc and sys", script="mount -t proc proc /proc && mount -t sysfs sys /sys", output=""),
        Step("depmod", "depmod", output=""),
        Step("disk driver", "modprobe virtio_blk", output=""),
        Step("nodes at boot", script="mdev -s && ls -1 /dev/vda /dev/vdb", output="/dev/vda\n/dev/vdb\n")]


def modules_listed(*names):
    def check(out):
        found = {line.split()[0] for line in out.splitlines() if line}
        return all(n in found for n in names)
    return check


try:
    run_boots(args, [
        Boot("module tools, vfat and swap", needs=["mount", "umount", "depmod", "modprobe", "insmod",
                                                  "rmmod", "lsmod", "modinfo", "mdev", "swapon",
                                                  "swapoff", "findfs", "xz", "gzip"],
             modules=["vfat", "loop", "nls_cp437", "nls_ascii", "nls_utf8"], disks=[Disk(path=fat), Disk(path=swap)],
             files={"/etc/fstab": "LABEL=laneswap none swap sw,discard=once 0 0\n"
                                  "/dev/vda /mnt vfat noauto 0 0\n"},
             steps=BASE + [
                 Step("modprobe -D", "modprobe -D vfat",
                      output=re.compile(rf"insmod {MR}/kernel/fs/fat/fat\.ko\.xz\n"
                                        rf"insmod {MR}/kernel/fs/fat/vfat\.ko\.xz\n")),
                 Step("load vfat with fat", "modprobe vfat", output=""),
                 Step("both listed", script="cut -d' ' -f1 /proc/modules", output=modules_listed("vfat", "fat")),
                 Step("lsmod shows the user", script="lsmod | grep '^fat '",
                      output=re.compile(r"fat +\d+ +1 vfat\n")),
                 Step("loading again does nothing", "modprobe vfat", output=""),
                 Step("insmod of a loaded module", f"insmod {M}/kernel/fs/fat/fat.ko.xz",
                      output=f"insmod: can't insert '{M}/kernel/fs/fat/fat.ko.xz': File exists\n", status=17),
                 Step("a used module stays", "rmmod fat",
                      output=re.compile(r"rmmod: can't unload module 'fat': .*\n"), status=1),
                 Step("modinfo", "modinfo -F license fat", output="GPL\n"),
                 Step("findfs", script="findfs LABEL=LANEFAT", output="/dev/vda\n"),
                 Step("character sets", "modprobe -a nls_cp437 nls_ascii nls_utf8", output=""),
                 Step("mount vfat", script="mkdir -p /mnt && mount /mnt && echo hello > /mnt/f && umount /mnt && "
                                           "mount -t vfat -o ro /dev/vda /mnt && cat /mnt/f && umount /mnt",
                      output="hello\n"),
                 Step("swapon from the table", script="swapon -a && cut -d' ' -f1 /proc/swaps | grep vdb",
                      output="/dev/vdb\n"),
                 Step("active area again", "swapon /dev/vdb", output=re.compile(r"swapon: /dev/vdb: .*\n"), status=1),
                 Step("swapon -a again is quiet", "swapon -a", output=""),
                 Step("swapoff", script="swapoff -a && grep -c vdb /proc/swaps", output="0\n", status=1),
                 Step("remove vfat and unused fat", script="modprobe -r vfat && grep -c fat /proc/modules",
                      output="0\n", status=1),
                 Step("removed module, -r again", "modprobe -r vfat", output=""),
                 Step("gzip copy loads in the process",
                      script=f"xz -dc {M}/kernel/fs/fat/fat.ko.xz | gzip > /tmp/fat.ko.gz && insmod /tmp/fat.ko.gz && "
                             "grep -c '^fat ' /proc/modules && rmmod fat", output="1\n"),
                 Step("plain copy", script=f"xz -dc {M}/kernel/fs/fat/fat.ko.xz > /tmp/fat.ko && insmod /tmp/fat.ko && "
                                           "lsmod | grep -c '^fat ' && rmmod /tmp/fat.ko", output="1\n"),
                 Step("mdev daemon sees loop devices",
                      script="rm -f /dev/loop0 && mdev -d && modprobe loop && "
                             "n=0; while [ ! -b /dev/loop0 ] && [ $n -lt 500 ]; do usleep 20000; n=$((n+1)); done; "
                             "ls -l /dev/loop0 | cut -c1-10",
                      output="brw-rw----\n"),
                 Step("losetup on the real driver",
                      script="losetup /dev/loop0 /dev/vdb && losetup /dev/loop0 && losetup -d /dev/loop0",
                      output="/dev/loop0: 0 /dev/vdb\n"),
             ]),
    ])
finally:
    shutil.rmtree(work, ignore_errors=True)
