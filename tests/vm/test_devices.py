#!/usr/bin/python3
"""Device helpers on the machine's real devices, in one boot: watchdog on
softdog (the magic close on SIGTERM leaves it inactive, so the machine is
not reset), devmem on the PL031 clock's registers once its driver lets go
of them, fatattr on a vfat disk (made on the host by mkfs.fat) and lsscsi
on a disk behind a virtio SCSI controller; acpid on a uinput power key
and lid switch (a small helper cross-built here) runs its built-in table's
actions: a program for the key, a run-parts directory for the lid;
ubirename on UBI over a simulated NAND chip (nandsim, 16 MiB), its volumes
made by a second small helper."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import WAIT_FOR, Boot, Disk, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
work = tempfile.mkdtemp(prefix="pelt.devices.")
fat = os.path.join(work, "fat.img")
with open(fat, "wb") as f:
    f.truncate(8 << 20)
subprocess.run(["mkfs.fat", fat], check=True, stdout=subprocess.DEVNULL)


def helper(name):
    """A helper of tests/vm/helpers, cross-built for the machine."""
    out = os.path.join(work, name)
    subprocess.run(["arm-linux-gnueabihf-gcc", "-static", "-O2", "-o", out,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers", name + ".c")],
                   check=True)
    with open(out, "rb") as f:
        return f.read()


UINPUT_KEY = helper("uinput_key")
UBI_MKVOL = helper("ubi_mkvol")

STATE = "/sys/class/watchdog/watchdog0"
PL031 = 0x09010000
UNBIND = "/sys/bus/amba/drivers/rtc-pl031/unbind"

try:
    run_boots(args, [
        Boot("device helpers", modules=["softdog", "uinput", "evdev", "vfat", "nls_cp437", "nls_ascii", "nls_utf8",
                                          "nandsim", "ubi"],
             disks=[Disk(path=fat), Disk(size_mb=4, bus="scsi")],
             needs=["mount", "depmod", "modprobe", "watchdog", "pidof", "kill", "devmem",
                    "fatattr", "lsscsi", "acpid", "ubirename", "run-parts", "cat", "mkdir", "sleep"],
             files={"/lane/uinput-key": (UINPUT_KEY, 0o755), "/lane/ubi-mkvol": (UBI_MKVOL, 0o755),
                    "/etc/acpi/PWRF/00000080": ("#!/bin/sh\necho key >/tmp/pressed\n", 0o755),
                    "/etc/acpi/LID/00000080/01-lid": ("#!/bin/sh\necho lid >/tmp/lid\n", 0o755)},
             steps=[
                 Step("modules", script="mount -t proc proc /proc && mount -t sysfs sys /sys && "
                      "mount -t devtmpfs dev /dev && depmod && modprobe -a softdog uinput evdev vfat "
                      "virtio_blk virtio_scsi sd_mod", output=""),
                 Step("watchdog", script=WAIT_FOR + f"""watchdog -T 5 -t 1 /dev/watchdog
wait_for '[ "$(cat {STATE}/state)" = active ]'
cat {STATE}/timeout
kill $(pidof watchdog)
wait_for '! pidof watchdog >/dev/null'
cat {STATE}/state
""", output="5\ninactive\n"),
                 Step("devmem on a claimed region", f"devmem {PL031 + 0xfe0:#x}", status=1,
                      output="devmem: mmap: Operation not permitted\n"),
                 Step("devmem", script=f"""echo 9010000.pl031 >{UNBIND} &&
devmem {PL031 + 0xfe0:#x} 8 && devmem {PL031 + 0xfe0:#x} h && devmem {PL031 + 0xff0:#x} &&
devmem {PL031 + 0xfe0:#x} 64 && devmem {PL031 + 4:#x} 32 0x1234abcd && devmem {PL031 + 4:#x} w
""", output="0x31\n0x0031\n0x0000000D\n0x0000001000000031\n0x1234ABCD\n"),
                 Step("fatattr", script="""mkdir /mnt && mount -t vfat /dev/vda /mnt &&
echo x >/mnt/f && mkdir /mnt/d && fatattr /mnt/f /mnt/d && fatattr +rhs /mnt/f &&
fatattr /mnt/f && fatattr -h /mnt/f && fatattr /mnt/f
""", output="     a   /mnt/f\n    d    /mnt/d\nrhs  a   /mnt/f\nr s  a   /mnt/f\n"),
                 Step("fatattr off FAT", "fatattr /proc/version", status=1,
                      output="fatattr: FAT_IOCTL_GET_ATTRIBUTES: Inappropriate ioctl for device\n"),
                 Step("lsscsi", script=WAIT_FOR + "wait_for '[ -e /sys/bus/scsi/devices/0:0:0:0/type ]'\n"
                      "lsscsi",
                      output=re.compile(r"\[0:0:0:0\]\tdisk\tQEMU\tQEMU HARDDISK\t\S+\n")),
                 Step("acpid", script=WAIT_FOR + """/lane/uinput-key /tmp/go /tmp/pressed /tmp/lid >/tmp/created &
wait_for '[ -s /tmp/created ]'
acpid -l /tmp/acpid.log
wait_for '[ -s /var/run/acpid.pid ]'
: >/tmp/go
wait_for '[ -s /tmp/pressed ] && [ -s /tmp/lid ]'
cat /tmp/pressed /tmp/lid
wait $! && echo helper done
cat /tmp/acpid.log
""", output="key\nlid\nhelper done\nacpid: PWRF/00000080\nacpid: LID/00000080\n"),
                 Step("UBI volumes", script="modprobe nandsim first_id_byte=0x20 second_id_byte=0x33 && "
                      "modprobe ubi mtd=0 && /lane/ubi-mkvol /dev/ubi0 alpha beta", output=""),
                 Step("ubirename swaps two names", script="ubirename /dev/ubi0 alpha gamma beta alpha && "
                      "cat /sys/class/ubi/ubi0_0/name /sys/class/ubi/ubi0_1/name",
                      output="gamma\nalpha\n"),
                 Step("ubirename of a missing volume", "ubirename /dev/ubi0 beta delta", status=1,
                      output="ubirename: volume 'beta' not found\n"),
                 Step("ubirename off UBI", "ubirename /dev/null a b", status=1,
                      output="ubirename: not an UBI device: '/dev/null'\n"),
             ]),
    ])
finally:
    shutil.rmtree(work, ignore_errors=True)
