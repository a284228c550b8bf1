#!/usr/bin/python3
"""Disks on the real kernel: fdisk partitions a blank virtio disk and the
kernel takes the new table at once (the partition nodes appear); mke2fs,
mkdosfs and mkswap format the partitions; ext2 and vfat are mounted,
written and read back, the swap area is switched on and off.  Afterwards
the host checks the file systems on the disk image with e2fsck -fn,
debugfs and fsck.fat -n.  A second disk gets an SGI volume header made
from the kernel's geometry and size."""
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Disk, Step, lane_args, run_boots  # noqa: E402

args = lane_args()

# Three primaries: 16 MiB (ext2), 16 MiB set to FAT32 (LBA), 8 MiB set to
# Linux swap; the rest of the 48 MiB disk stays free.
ANSWERS = "n\\np\\n1\\n\\n+16M\\nn\\np\\n2\\n\\n+16M\\nn\\np\\n3\\n\\n+8M\\nt\\n2\\nc\\nt\\n3\\n82\\nw\\n"


def partitions(image):
    """(start, sectors, type) of the four primary entries of the image."""
    with open(image, "rb") as f:
        mbr = f.read(512)
    return [(struct.unpack_from("<II", mbr, 446 + 16 * i + 8) + (mbr[446 + 16 * i + 4],)) for i in range(4)]


def sgi_checks(image):
    """The SGI header made on the second disk from the kernel's geometry: word sum 0, the
    entire volume as heads x sectors x cylinders of its device parameters."""
    with open(image, "rb") as f:
        b = f.read(512)
    if struct.unpack_from(">I", b)[0] != 0x0BE5A941 or sum(w for (w,) in struct.iter_unpack(">I", b)) & 0xFFFFFFFF:
        return "SGI header: magic or checksum"
    cyl, heads, secs = struct.unpack_from(">H", b, 28)[0], struct.unpack_from(">H", b, 32)[0], \
        struct.unpack_from(">H", b, 38)[0]
    blocks, first, kind = struct.unpack_from(">III", b, 312 + 12 * 10)
    if (first, kind) != (0, 6) or blocks != cyl * heads * secs or not 0 < blocks <= 16384:
        return f"SGI entire volume {blocks} {first} {kind}, geometry {heads}/{secs}/{cyl}"
    return None


def host_checks(result):
    problem = sgi_checks(result.disks[1])
    if problem:
        return problem
    image = result.disks[0]
    parts = partitions(image)
    if [p[2] for p in parts] != [0x83, 0x0c, 0x82, 0]:
        return f"table on the disk: {parts}"
    with tempfile.TemporaryDirectory(prefix="pelt.disks.") as work:
        with open(image, "rb") as f:
            for n, (start, size, _kind) in enumerate(parts[:2], 1):
                f.seek(start * 512)
                with open(os.path.join(work, f"p{n}"), "wb") as out:
                    out.write(f.read(size * 512))
        p1, p2 = os.path.join(work, "p1"), os.path.join(work, "p2")
        r = subprocess.run(["e2fsck", "-fn", p1], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            return f"e2fsck -fn: {r.stdout.decode(errors='replace')}"
        r = subprocess.run(["debugfs", "-R", "cat /note", p1], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if r.stdout != b"written on ext2\n":
            return f"debugfs cat /note: {r.stdout!r}"
        r = subprocess.run(["fsck.fat", "-n", p2], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            return f"fsck.fat -n: {r.stdout.decode(errors='replace')}"
    return None


def sys_geometry(out):
    """The kernel's view: three partitions, one after another, sized as asked."""
    nums = [int(x) for x in out.split()]
    if len(nums) != 6:
        return False
    (s1, z1), (s2, z2), (s3, z3) = zip(nums[0::2], nums[1::2])
    return (z1, z2, z3) == (32768, 32768, 16384) and s1 > 0 and s2 == s1 + z1 and s3 == s2 + z2


run_boots(args, [
    Boot("fdisk, ext2, vfat and swap on a virtio disk",
         needs=["fdisk", "mke2fs", "mkdosfs", "mkswap", "mount", "umount", "swapon", "swapoff", "mdev",
                "depmod", "modprobe"],
         modules=["crc32c_generic", "ext4", "vfat", "nls_cp437", "nls_ascii", "nls_utf8"], disks=[Disk(size_mb=48), Disk(size_mb=8)],
         steps=[
             Step("proc, sys, disk driver",
                  script="mount -t proc proc /proc && mount -t sysfs sys /sys && depmod && modprobe virtio_blk && "
                         "mdev -s && ls /dev/vda*", output="/dev/vda\n"),
             Step("fdisk writes, the kernel rereads",
                  script=f"printf '{ANSWERS}' | fdisk /dev/vda >/tmp/fdisk.out 2>/dev/null; echo \"fdisk $?\"; "
                         "tail -2 /tmp/fdisk.out; mdev -s && ls -1 /dev/vda?",
                  output="fdisk 0\nThe partition table has been altered.\nCalling ioctl() to re-read partition table\n"
                         "/dev/vda1\n/dev/vda2\n/dev/vda3\n"),
             Step("the kernel's partitions",
                  script="for p in 1 2 3; do cat /sys/block/vda/vda$p/start /sys/block/vda/vda$p/size; done",
                  output=sys_geometry),
             Step("fdisk -l on the real device",
                  script="fdisk -l /dev/vda",
                  output=re.compile(r"Disk /dev/vda: 48 MB, 50331648 bytes, 98304 sectors\n.*"
                                    r"/dev/vda1 .* 83 Linux\n.*/dev/vda2 .* c Win95 FAT32 \(LBA\)\n"
                                    r".*/dev/vda3 .* 82 Linux swap\n", re.S)),
             Step("ext2 made, mounted, written",
                  script="mke2fs /dev/vda1 >/dev/null && modprobe -a crc32c_generic ext4 && mkdir -p /mnt && "
                         "mount -t ext2 /dev/vda1 /mnt && echo 'written on ext2' > /mnt/note && "
                         "grep -c '^/dev/vda1 /mnt ext2 ' /proc/mounts && umount /mnt && "
                         "mount -o ro /dev/vda1 /mnt && cat /mnt/note && umount /mnt",
                  output="1\nwritten on ext2\n"),
             Step("vfat made, mounted, written",
                  script="mkdosfs -n LANE /dev/vda2 >/dev/null && modprobe -a vfat nls_cp437 nls_ascii nls_utf8 && "
                         "mount -t vfat /dev/vda2 /mnt && echo 'written on vfat' > /mnt/note.txt && "
                         "grep -c '^/dev/vda2 /mnt vfat ' /proc/mounts && umount /mnt && "
                         "mount -t vfat -o ro /dev/vda2 /mnt && cat /mnt/note.txt && umount /mnt",
                  output="1\nwritten on vfat\n"),
             Step("a mounted file system is not formatted again",
                  script="mount -t vfat /dev/vda2 /mnt && { mkdosfs /dev/vda2 >/dev/null 2>&1; echo \"mkdosfs $?\"; "
                         "cat /mnt/note.txt; umount /mnt; }",
                  output="mkdosfs 1\nwritten on vfat\n"),
             Step("swap on and off; an active swap area is not formatted again",
                  script="mkswap /dev/vda3 >/dev/null && swapon /dev/vda3 && "
                         "grep -c '^/dev/vda3 *partition' /proc/swaps && "
                         "{ mkswap /dev/vda3 2>&1 >/dev/null; echo \"mkswap $?\"; } && "
                         "grep -c '^/dev/vda3 *partition' /proc/swaps && swapoff /dev/vda3 && "
                         "grep -c vda3 /proc/swaps",
                  output="1\nmkswap: can't open '/dev/vda3': Device or resource busy\nmkswap 1\n1\n0\n",
                  status=1),
             Step("SGI header from the kernel's geometry",
                  script="printf 'x\\ng\\nw\\n' | fdisk /dev/vdb >/dev/null 2>&1; echo \"fdisk $?\"; "
                         "fdisk -l /dev/vdb",
                  output=re.compile(r"fdisk 0\n\nDisk /dev/vdb \(SGI disk label\): \d+ heads, \d+ sectors, "
                                    r"\d+ cylinders\n.*\n11: +/dev/vdb11 +0 +\d+ +\d+   6  SGI volume\n"
                                    r"----- Bootinfo -----\nBootfile: /unix\n----- Directory Entries -----\n", re.S)),
             Step("flushed", script="sync", output=""),
         ],
         check=host_checks),
])
