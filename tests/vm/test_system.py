#!/usr/bin/python3
"""System tools on the real kernel: /proc readers, module loading and the
real-time clock (the guest's clock belongs to the test).
Each boot waits (skipped) until the applets it needs exist."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Kernel, Step, lane_args, run_boots  # noqa: E402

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
    Boot("hwclock on the PL031", needs=["mount", "hwclock"],
         steps=[PROC,
                Step("devtmpfs", "mount -t devtmpfs devtmpfs /dev", status=0, output=None),
                Step("-w", "hwclock -u -w", status=0, output=""),
                Step("-r", "hwclock -u -r", status=0, output=lambda o: re.fullmatch(
                    r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}  0\.000000 seconds\n", o)),
                Step("-s", "hwclock -u -s", status=0, output=""),
                Step("--systz", "hwclock --systz", status=0, output=""),
                Step("--param-get", "hwclock --param-get features", status=0,
                     output=lambda o: o.startswith("The RTC parameter 0x0 is set to 0x"))]),
])
