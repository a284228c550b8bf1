#!/usr/bin/python3
"""System tools on the real kernel: /proc readers and module loading.
Each boot waits (skipped) until the applets it needs exist."""
import os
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
])
