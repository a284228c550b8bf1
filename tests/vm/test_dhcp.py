#!/usr/bin/python3
"""zdhcpc on the ARM kernel: a lease from the DHCP server of qemu's user
network (restrict=on, nothing outside is reached), taken through packet
sockets on a virtio card; the event script sees the lease.  dumpleases on
the 32-bit machine reads a lease file the x86_64 zdhcpd wrote (it loads
records from a file and writes them back when it ends), and a hand-made
file with the edge cases (a name without its NUL, a record cut short)."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Nic, Step, lane_args, run_boots  # noqa: E402

args = lane_args()

SCRIPT = """#!/bin/sh
{ echo "$1"; env | sort; echo --; } >> /tmp/events
case "$1" in
bound|renew) ip addr add "$ip/$mask" dev "$interface" ;;
deconfig) ip -4 addr flush dev "$interface" ;;
esac
"""


def lease_record(remaining, address, mac, name):
    return (struct.pack(">I", remaining) + bytes(int(x) for x in address.split("."))
            + bytes.fromhex(mac.replace(":", "")) + name.ljust(20, b"\0")[:20] + b"\0\0")


# Written "in the future", which counts as now: the remaining times show as
# stored.  A name of 20 bytes has no NUL; the last record is cut short.
LEASES = (struct.pack(">Q", 1 << 40)
          + lease_record(100, "10.9.0.23", "02:00:00:00:00:01", b"box")
          + lease_record(2 * 86400 + 3 * 3600 + 4 * 60 + 5, "192.168.100.200",
                         "0a:1b:2c:3d:4e:5f", b"n" * 20)
          + b"\0\0\1")
LEASES_SHOWN = ("Mac Address       IP Address      Host Name           Expires in\n"
                "02:00:00:00:00:01 10.9.0.23       box                 00:01:40\n"
                "0a:1b:2c:3d:4e:5f 192.168.100.200 nnnnnnnnnnnnnnnnnnnn 2 days 03:04:05\n")


# The native build sits beside the armhf one (scripts/test-all builds both).
NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "pelmora")

# The x86_64 server, in a network namespace of its own serving on lo, loads
# these records and writes its table back on SIGTERM.
SERVE = """ip link set lo up && ip addr add 10.9.0.1/24 dev lo || exit 1
"$1" zdhcpd -f "$2/conf" 2>"$2/err" &
pid=$!
until grep -q ':0043 ' /proc/net/udp; do kill -0 $pid || exit 1; sleep 0.05; done
kill -TERM $pid && wait $pid
"""


def leases_from_host_server():
    """The lease file the native zdhcpd writes, and what `dumpleases -a`
    must show for it (expiry = time written + time left, in UTC)."""
    d = tempfile.mkdtemp(prefix="pelvm.leases.")
    try:
        with open(f"{d}/leases", "wb") as f:
            f.write(struct.pack(">Q", int(time.time()))
                    + lease_record(90000, "10.9.0.23", "02:00:00:00:00:01", b"box")
                    + lease_record(200000, "10.9.0.25", "0a:1b:2c:3d:4e:5f", b"n" * 20))
        with open(f"{d}/conf", "w") as f:
            f.write(f"start 10.9.0.20\nend 10.9.0.30\ninterface lo\nlease_file {d}/leases\n"
                    f"pidfile {d}/pid\n")
        p = subprocess.run(["unshare", "-n", "sh", "-c", SERVE, "sh", os.path.abspath(NATIVE), d],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        with open(f"{d}/leases", "rb") as f:
            data = f.read()
        with open(f"{d}/err") as f:
            err = f.read()
        if p.returncode != 0 or "received SIGTERM" not in err:
            sys.exit(f"the x86_64 zdhcpd did not write its leases: {p.stdout!r} {err!r}")
    finally:
        subprocess.run(["rm", "-rf", d])
    written = struct.unpack(">Q", data[:8])[0]
    lines = ["Mac Address       IP Address      Host Name           Expires at\n"]
    for i in range(8, len(data) - 35, 36):
        r = data[i:i + 36]
        name = r[14:34].split(b"\0")[0].decode()
        at = time.asctime(time.gmtime(written + struct.unpack(">I", r[:4])[0]))
        lines.append(f"{r[8:14].hex(':')} {'.'.join(map(str, r[4:8])):<16}{name:<20}{at}\n")
    if len(lines) != 3:
        sys.exit(f"the x86_64 zdhcpd wrote {len(lines) - 1} records: {data!r}")
    return data, "".join(lines)


if not os.path.exists(NATIVE):
    sys.exit(f"{NATIVE} is missing: build the native pelmora first (scripts/test-all does)")
HOST_LEASES, HOST_LEASES_SHOWN = leases_from_host_server()


def ok(name, command, output=""):
    return Step(name, command, status=0, output=output)


run_boots(args, [
    Boot("zdhcpc takes a lease from qemu's user network",
         needs=["mount", "modprobe", "depmod", "ip", "zdhcpc", "sh", "cat", "env", "sort",
                "grep", "dumpleases"],
         nics=[Nic("user")],
         files={"/lane/event.sh": (SCRIPT, 0o755), "/lane/leases": LEASES,
                "/lane/host-leases": HOST_LEASES},
         steps=[
             Step("mounts", script="mount -t proc proc /proc && mount -t sysfs sys /sys && "
                                   "mount -t devtmpfs dev /dev", output=""),
             ok("depmod", "depmod"),
             ok("network driver", "modprobe virtio_net"),
             ok("link up", "ip link set eth0 up"),
             Step("lease", script="zdhcpc -i eth0 -f -q -n -T 5 -t 10 -s /lane/event.sh 2>&1",
                  status=0,
                  # A busy host may slow the answers past -T: a packet is
                  # then sent again.
                  output=re.compile(r"zdhcpc: started, v\S+\n(zdhcpc: broadcasting discover\n)+"
                                    r"(zdhcpc: broadcasting select for 10\.0\.2\.15, server "
                                    r"10\.0\.2\.2\n)+zdhcpc: lease of 10\.0\.2\.15 obtained from "
                                    r"10\.0\.2\.2, lease time \d+\n")),
             Step("events", script="grep -E '^(deconfig|bound|ip|mask|router|dns|serverid|"
                                   "interface)(=|$)' /tmp/events",
                  # A restricted user network names no router and no DNS server.
                  output="deconfig\ninterface=eth0\nbound\ninterface=eth0\n"
                         "ip=10.0.2.15\nmask=24\nserverid=10.0.2.2\n"),
             ok("configured by the script", "ip -4 -o addr show dev eth0",
                output=re.compile(r"(?s).*inet 10\.0\.2\.15/24.*")),
             ok("dumpleases reads the server's layout", "dumpleases -f /lane/leases",
                output=LEASES_SHOWN),
             ok("dumpleases reads what the x86_64 server wrote",
                "dumpleases -a -f /lane/host-leases", output=HOST_LEASES_SHOWN),
         ]),
])
