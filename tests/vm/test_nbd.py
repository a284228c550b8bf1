#!/usr/bin/python3
"""nbd-client attaching real network block devices on the ARM kernel (nbd
module): the machine's only network is qemu's user network with
restrict=on, whose forwards start nbdkit -s for each connection: a
writable export backed by a file of this test, which is read afterwards,
and a read-only one.  The boot waits (skipped) until the applets exist."""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import WAIT_FOR, Boot, Nic, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
NBDKIT = shutil.which("nbdkit") or "/usr/sbin/nbdkit"
work = tempfile.mkdtemp(prefix="pelvm.nbd.")
disk = os.path.join(work, "export.img")
with open(disk, "wb") as f:
    f.truncate(1 << 20)
DATA = bytes((i * 13 + i // 256) & 0xff for i in range(8192))


# The kernel makes an NBD device's "pid" attribute before it gives the
# device its size, so the command must not take the first for the second.
# This holds that moment open: a tmpfs over nbd2's sysfs folder, where
# "pid" is there and "size" reads 0 until something has read it (the mount
# is strictatime and the file's access time is set far back first, so any
# read moves it); then a writer in the background, a child of this shell,
# puts in the export's 4096 sectors, through a rename so that no reader sees
# a part of the number.  A command that returns on "pid" alone lets the cat
# read 0; one that waits for the size has read it first, so the writer has
# filled it.  The last read lets the writer go whatever happened, and
# "wait" collects it.
SIZE_AFTER_PID = WAIT_FOR + """d=$(readlink -f /sys/block/nbd2)
mount -t tmpfs -o strictatime,mode=755 shadow $d || exit 1
echo 1 >$d/pid && echo 0 >$d/size && touch -a -t 200001010000 $d/size || exit 1
before=$(stat -c %X $d/size)
(wait_for '[ "$(stat -c %X $d/size)" != "$before" ]'
 echo 4096 >$d/size.new && mv $d/size.new $d/size) </dev/null >/dev/null 2>&1 &
nbd-client 10.0.2.100 10810 /dev/nbd2 && cat /sys/block/nbd2/size
status=$?
cat $d/size >/dev/null
wait
exit $status
"""

# The same shadow over nbd3, its size kept at 0: the command waits on while
# the kernel serves the device (its real size shows through the device
# itself), until a disconnect ends the daemon: then it says so, status 1.
DAEMON_ENDS_FIRST = WAIT_FOR + """d=$(readlink -f /sys/block/nbd3)
mount -t tmpfs -o mode=755 shadow $d || exit 1
echo 1 >$d/pid && echo 0 >$d/size || exit 1
nbd-client 10.0.2.100 10810 /dev/nbd3 2>&1 &
client=$!
wait_for '[ "$(blockdev --getsize64 /dev/nbd3)" = 2097152 ]'
nbd-client -d /dev/nbd3
wait $client
echo status $?
umount $d
"""


def ok(name, command, output=""):
    return Step(name, command, status=0, output=output)


def check_export(result):
    with open(disk, "rb") as f:
        head = f.read(len(DATA) + 4096)
    if head[:len(DATA)] != DATA:
        return "the server's file does not hold the blocks the machine wrote"
    if head[len(DATA):] != b"\0" * 4096:
        return "the machine wrote past its data"
    return None


try:
    run_boots(args, [
        Boot("nbd-client attaches, serves, reads, writes and disconnects",
             needs=["mount", "modprobe", "depmod", "ip", "nbd-client", "dd", "cmp", "cat",
                    "blockdev", "sh", "sleep", "readlink", "stat", "touch", "mv", "umount"],
             modules=["nbd"],
             nics=[Nic("user", forwards=[
                 ("10.0.2.100:10809", f"{NBDKIT} -s file {disk}"),
                 ("10.0.2.100:10810", f"{NBDKIT} -s -r memory 2M")])],
             files={"/lane/data": DATA},
             check=check_export,
             steps=[
                 Step("mounts", script="mount -t proc proc /proc && mount -t sysfs sys /sys && "
                                       "mount -t devtmpfs dev /dev", output=""),
                 ok("depmod", "depmod"),
                 ok("network driver", "modprobe virtio_net"),
                 ok("nbd driver", "modprobe nbd"),
                 ok("link up", "ip link set eth0 up"),
                 ok("address", "ip addr add 10.0.2.15/24 dev eth0"),
                 # The command returns once the kernel serves the device:
                 # what runs right after it finds the device's size.
                 Step("attach", script="nbd-client -t 30 -b 1024 10.0.2.100 10809 /dev/nbd0 && "
                                       "cat /sys/block/nbd0/size", output="2048\n"),
                 ok("served by a daemon", "cat /sys/block/nbd0/pid", output=re.compile(r"\d+\n")),
                 ok("writable", "blockdev --getro /dev/nbd0", output="0\n"),
                 Step("write", script="dd if=/lane/data of=/dev/nbd0 bs=4096 conv=fsync 2>&1",
                      output=None),
                 Step("read back past the cache",
                      script="dd if=/dev/nbd0 of=/tmp/back bs=4096 count=2 iflag=direct",
                      output=None),
                 ok("same blocks", "cmp /lane/data /tmp/back"),
                 ok("disconnect", "nbd-client -d /dev/nbd0"),
                 # The daemon leaves once the kernel lets go of the device.
                 Step("detached", script="while [ -e /sys/block/nbd0/pid ]; do sleep 0.1; done; "
                                         "echo gone", output="gone\n"),
                 Step("attach a read-only export (two operands mean port 10809: not this one)",
                      script="nbd-client 10.0.2.100 10810 /dev/nbd1 && cat /sys/block/nbd1/size",
                      output="4096\n"),
                 ok("read-only device", "blockdev --getro /dev/nbd1", output="1\n"),
                 Step("writes are refused", script="dd if=/lane/data of=/dev/nbd1 bs=4096",
                      status=1, output=re.compile(r"(?s).*Operation not permitted.*")),
                 ok("disconnect the read-only one", "nbd-client -d /dev/nbd1"),
                 Step("the command returns once the device has its size",
                      script=SIZE_AFTER_PID, output="4096\n"),
                 # (The shadow was all the command saw: the kernel may come
                 # to serve the device only now.)
                 Step("unshadowed: the device served with its size",
                      script=WAIT_FOR + "umount $(readlink -f /sys/block/nbd2) || exit 1\n"
                             "wait_for '[ \"$(cat /sys/block/nbd2/size)\" != 0 ]'\n"
                             "cat /sys/block/nbd2/size\n",
                      output="4096\n"),
                 ok("disconnect the third one", "nbd-client -d /dev/nbd2"),
                 Step("the third one detached",
                      script=WAIT_FOR + "wait_for '[ ! -e /sys/block/nbd2/pid ]'; echo gone",
                      output="gone\n"),
                 Step("a daemon that ends before the size shows: status 1",
                      script=DAEMON_ENDS_FIRST,
                      output="nbd-client: /dev/nbd3: the connection ended before the device "
                             "was served\nstatus 1\n"),
                 Step("the fourth one detached",
                      script=WAIT_FOR + "wait_for '[ ! -e /sys/block/nbd3/pid ]'; echo gone",
                      output="gone\n"),
             ]),
    ])
finally:
    shutil.rmtree(work, ignore_errors=True)
