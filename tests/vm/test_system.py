#!/usr/bin/python3
"""System tools on the real kernel: /proc readers, module loading, the
real-time clock and the kernel's time variables (the guest's clock belongs
to the test), the kernel log, a RAM disk (brd) and resume's hand-over of
a swap device.
Each boot waits (skipped) until the applets it needs exist."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Disk, Kernel, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
release = Kernel(args.cache).release

PROC = Step("mount /proc", "mount -t proc proc /proc", status=0, output=None)

run_boots(args, [
    Boot("/proc readers see the machine", needs=["mount"],
         steps=[PROC,
                Step("sysctl", "sysctl kernel.ostype", output="kernel.ostype = Linux\n"),
                Step("pid 1 by name", "pidof init", output=lambda o: o.split() == ["1"]),
                Step("ps lists init", "ps", output=lambda o: "init" in o)]),
    Boot("a module from the image loads into the kernel", needs=["mount", "insmod"],
         modules=["dummy"],
         steps=[PROC,
                Step("load", f"insmod /lib/modules/{release}/kernel/drivers/net/dummy.ko.xz",
                     status=0, output=None),
                Step("listed", "grep -w dummy /proc/modules", status=0, output=None)]),
    Boot("hwclock on the PL031, adjtimex, dmesg, freeramdisk, resume",
         needs=["mount", "hwclock", "adjtimex", "dmesg", "freeramdisk", "resume", "mkswap",
                "modprobe", "depmod", "grep", "cat", "date", "cut", "rm", "mkdir", "printf"],
         modules=["brd"], disks=[Disk(size_mb=4)],
         steps=[PROC,
                Step("devtmpfs", "mount -t devtmpfs devtmpfs /dev", status=0, output=None),
                Step("-w", "hwclock -u -w", status=0, output=""),
                Step("-r", "hwclock -u -r", status=0, output=lambda o: re.fullmatch(
                    r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}  0\.000000 seconds\n", o)),
                Step("-s", "hwclock -u -s", status=0, output=""),
                Step("--systz", "hwclock --systz", status=0, output=""),
                # The clock at a known time; the RTC then read and copied
                # back in UTC or as local time (EST5): by -u and -l, else
                # as /etc/adjtime says, local time when it is missing.
                Step("UTC or local time", script="mkdir -p /etc && rm -f /etc/adjtime && "
                     "date -u -s '2020-01-01 12:00:00' >/dev/null && hwclock -u -w && "
                     "for o in -r '-l -r' '-u -r'; do TZ=EST5 hwclock $o | cut -c1-13; done && "
                     "printf '0.0 0 0\\n0\\nUTC\\n' >/etc/adjtime && TZ=EST5 hwclock | cut -c1-13 && "
                     "TZ=EST5 hwclock -s && date -u +%H && TZ=EST5 hwclock -l -s && date -u +%H && "
                     "rm /etc/adjtime",
                     output="Wed Jan  1 12\nWed Jan  1 12\nWed Jan  1 07\nWed Jan  1 07\n12\n17\n"),
                Step("--param-get", "hwclock --param-get features", status=0,
                     output=lambda o: o.startswith("The RTC parameter 0x0 is set to 0x")),
                Step("adjtimex sets", "adjtimex -q -f 65536 -t 10001", output=""),
                Step("adjtimex reads back", "adjtimex", output=lambda o: (
                    "-f  freq.adjust:  65536 (65536 = 1ppm)\n" in o and
                    "-t  tick:         10001 us\n" in o and o.startswith("    mode:         0\n"))),
                Step("adjtimex single-shot offset", "adjtimex -q -o 1000", output=""),
                Step("dmesg -n", script="mount -t sysfs sys /sys && dmesg -n 3 && "
                     "set -- $(cat /proc/sys/kernel/printk) && echo $1", output="3\n"),
                Step("dmesg -n out of range", "dmesg -n 9", status=1,
                     output="dmesg: klogctl: Invalid argument\n"),
                Step("dmesg -r, -c", script="echo lane-marker >/dev/kmsg && dmesg -r | grep lane-marker && "
                     "dmesg -c | grep -c lane-marker && ! dmesg | grep lane-marker",
                     output=re.compile(r"<12>\[ *\d+\.\d+\] lane-marker\n1\n")),
                Step("freeramdisk", script="depmod && modprobe brd rd_nr=1 rd_size=1024 && "
                     "freeramdisk /dev/ram0", output=""),
                Step("freeramdisk off a RAM disk", "freeramdisk /dev/null", status=1,
                     output="freeramdisk: /dev/null: Inappropriate ioctl for device\n"),
                # No image on the swap device: the kernel's read of it
                # returns and resume ends with 1, the device handed over.
                Step("resume", script="modprobe virtio_blk && mkswap /dev/vda >/dev/null && "
                     "{ resume /dev/vda; echo $?; } && cat /sys/power/resume /sys/class/block/vda/dev",
                     output=lambda o: o.startswith("1\n") and len(set(o.split()[1:])) == 1),
                Step("resume of no device", "resume /dev/nosuch", status=1,
                     output="resume: invalid resume device: /dev/nosuch\n")]),
])
