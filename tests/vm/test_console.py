#!/usr/bin/python3
"""Console tools on the machine's virtual terminals (a dummy console: the
VTs exist without a screen): chvt, openvt -s -w and deallocvt move the
foreground terminal the kernel reports in /sys/class/tty/tty0/active; the
keymap tools, setkeycodes on the GPIO power key (the board's only key,
scancode 0) and loadfont's length rule run against the real ioctls."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
ACTIVE = "cat /sys/class/tty/tty0/active"

run_boots(args, [
    Boot("virtual terminals", needs=["mount", "chvt", "openvt", "deallocvt", "dumpkmap",
                                     "loadkmap", "setkeycodes", "loadfont", "cat", "cmp", "head", "wc", "cp",
                                     "dd", "printf"],
         steps=[
             Step("mounts", script="mount -t proc proc /proc && mount -t sysfs sys /sys && "
                  "mount -t devtmpfs dev /dev", output=""),
             Step("chvt", script=f"chvt 2 && {ACTIVE}", output="tty2\n"),
             # The program sees its own terminal in front; afterwards the
             # old one is back and the new one freed.
             Step("openvt -s -w", script=f"openvt -c 5 -s -w sh -c '{ACTIVE} >/tmp/seen; tty >>/tmp/seen'"
                  f" && cat /tmp/seen && {ACTIVE} && test ! -e /sys/class/tty/tty5/active",
                  output="tty5\n/dev/tty5\ntty2\n"),
             # The console is the serial line here, not a VT: without -c
             # there is no terminal to ask for a free one.
             Step("openvt without a VT at hand", "openvt -w true", status=1,
                  output="openvt: can't find open VT: Inappropriate ioctl for device\n"),
             Step("deallocvt of the active one", "deallocvt 2", status=1,
                  output="deallocvt: VT_DISALLOCATE: Device or resource busy\n"),
             Step("chvt back, deallocvt all", script=f"chvt 1 && deallocvt && {ACTIVE}",
                  output="tty1\n"),
             Step("chvt out of range", "chvt 64", status=1,
                  output="chvt: number 64 is not in 1..63 range\n"),
             # The boot's own tables load back, and so does a dump of the
             # tables the first load allocated (their entry 0 reads as the
             # kernel's "allocated" marker).
             Step("keymap round trip", script="dumpkmap >/tmp/k1 && loadkmap </tmp/k1 && "
                  "dumpkmap >/tmp/k2 && loadkmap </tmp/k2 && dumpkmap | cmp /tmp/k2 - && "
                  "head -c 7 /tmp/k1 && wc -c </tmp/k1",
                  output=lambda o: o.startswith("bkeymap") and (int(o[7:]) - 263) % 256 == 0),
             # An entry the kernel refuses (special key 255: no such
             # function) is reported and makes the status 1; the other
             # entries still load, and the refused one keeps its value.
             Step("loadkmap with a refused entry", script="cp /tmp/k2 /tmp/k3 && "
                  "printf '\\377\\002' | dd of=/tmp/k3 bs=1 seek=273 conv=notrunc 2>/dev/null && "
                  "! cmp -s /tmp/k2 /tmp/k3 && loadkmap </tmp/k3; echo status $?; dumpkmap | cmp /tmp/k2 -",
                  output="loadkmap: ioctl(KDSKBENT{5,0}) failed: Invalid argument\nstatus 1\n"),
             Step("setkeycodes on the power key", "setkeycodes 0 116", output=""),
             Step("setkeycodes beyond the keys", "setkeycodes e060 100", status=1,
                  output="setkeycodes: can't set SCANCODE e0 to KEYCODE 100: Invalid argument\n"),
             Step("loadfont length", script="loadfont </dev/null", status=1,
                  output="loadfont: input file: bad length or unsupported font type\n"),
         ]),
])
