#!/usr/bin/python3
"""Network configuration on the real ARM kernel: what the host kernel of
the tests lacks (802.1Q VLANs, ipip/gre/sit tunnels, dummy links) and the
bridge, TAP and traffic-control applets with the modules loaded here.
The boot waits (skipped) until the applets it needs exist."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Kernel, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
release = Kernel(args.cache).release

# In load order: every module after the ones it needs.
MODULES = ["net/llc/llc", "net/802/stp", "net/802/garp", "net/802/mrp", "net/8021q/8021q",
           "net/bridge/bridge", "net/ipv4/tunnel4", "net/ipv4/ip_tunnel", "net/ipv4/ipip",
           "net/ipv4/gre", "net/ipv4/ip_gre", "net/ipv6/sit", "drivers/net/dummy",
           "drivers/net/tun", "net/sched/sch_htb", "net/sched/sch_tbf", "net/sched/cls_u32"]


def load(path):
    return Step(f"insmod {os.path.basename(path)}",
                f"insmod /lib/modules/{release}/kernel/{path}.ko.xz", status=0, output=None)


def ok(name, command, output=""):
    return Step(name, command, status=0, output=output)


def has(pattern):
    return lambda out: re.search(pattern, out) is not None


GRE = "gre1: gre/ip  remote 10.0.0.2  local 10.0.0.1  ttl 64  key 1.2.3.4\n"

run_boots(args, [
    Boot("VLANs, tunnels, bridges, taps and qdiscs on the ARM kernel",
         needs=["mount", "insmod", "ip", "vconfig", "brctl", "tunctl", "tc"],
         modules=[os.path.basename(m) for m in MODULES],
         steps=[Step("mount /proc", "mount -t proc proc /proc", status=0, output=None),
                Step("mount /sys", "mount -t sysfs sysfs /sys", status=0, output=None),
                Step("mount /dev", "mount -t devtmpfs devtmpfs /dev", status=0, output=None)]
         + [load(m) for m in MODULES] + [
             ok("dummy base link", "ip link add d0 type dummy"),
             ok("base link up", "ip link set d0 up"),
             # vconfig
             ok("vconfig add", "vconfig add d0 5"),
             # A dummy base link is NOARP, and so is its VLAN.
             ok("the VLAN link", "ip -o link show d0.5", output=has(r"d0\.5@d0: <BROADCAST,"
                                                                     r"NOARP>")),
             ok("vconfig set_flag", "vconfig set_flag d0.5 1 1"),
             ok("vconfig set_egress_map", "vconfig set_egress_map d0.5 3 4"),
             ok("vconfig set_ingress_map", "vconfig set_ingress_map d0.5 3 4"),
             ok("vconfig set_name_type", "vconfig set_name_type DEV_PLUS_VID_NO_PAD"),
             ok("vconfig rem", "vconfig rem d0.5"),
             Step("gone", "ip link show d0.5", status=1,
                  output="ip: can't find device 'd0.5'\n"),
             Step("vconfig rem of a missing link", "vconfig rem d0.5", status=1,
                  output=has(r"vconfig: ioctl error for rem: ")),
             # ip link add ... type vlan
             ok("ip link add type vlan", "ip link add link d0 name d0.7 type vlan id 7"),
             ok("802.1AD, lowercased", "ip link add link d0 name d0.8 type vlan id 8 "
                                       "protocol 802.1AD reorder_hdr off"),
             ok("both listed", "ip -o link", output=has(r"d0\.7@d0: (?s:.*)d0\.8@d0: ")),
             ok("ip link delete", "ip link delete d0.7"),
             # ip tunnel
             ok("gre tunnel", "ip tunnel add gre1 mode gre remote 10.0.0.2 local 10.0.0.1 "
                              "ttl 64 key 1.2.3.4"),
             ok("gre shown", "ip tunnel show gre1", output=GRE),
             ok("change with the same key as a number", "ip tunnel change gre1 mode gre "
                "remote 10.0.0.2 local 10.0.0.1 ttl 64 key 16909060"),
             ok("the key reads the same", "ip tunnel show gre1", output=GRE),
             ok("ipip tunnel", "ip tunnel add t1 mode ipip remote 10.0.0.3 local 10.0.0.1"),
             ok("sit tunnel", "ip tunnel add s1 mode sit remote 10.0.0.4 ttl 10"),
             ok("every tunnel listed", "ip tunnel",
                output=has(r"(?s)gre1: gre/ip .*t1: ip/ip  remote 10\.0\.0\.3 .*"
                           r"s1: ipv6/ip  remote 10\.0\.0\.4  local any  ttl 10 ")),
             ok("tunnel links are listed by ip link", "ip -o link show gre1",
                output=has(r"link/gre 10\.0\.0\.1 peer 10\.0\.0\.2")),
             ok("ip tunnel del", "ip tunnel del gre1"),
             Step("deleted", "ip tunnel show gre1", status=255, output=has("SIOCGETTUNNEL")),
             # brctl
             ok("brctl addbr", "brctl addbr br0"),
             ok("brctl addif", "brctl addif br0 d0"),
             ok("port of the bridge", "ip -o link show d0", output=has(r"master br0 ")),
             ok("brctl delif", "brctl delif br0 d0"),
             ok("brctl delbr", "brctl delbr br0"),
             # tunctl
             ok("tunctl -t", "tunctl -t tap3", output="tap3\n"),
             ok("tap listed", "ip -o link show tap3", output=has(r"tap3: <BROADCAST,MULTICAST>")),
             ok("tunctl -d", "tunctl -d tap3", output="Set 'tap3' nonpersistent\n"),
             # tc
             ok("tc qdisc show", "tc qdisc show dev d0",
                output=has(r"^qdisc \S+ 0: root refcnt \d+ ")),
             ok("tc class show of a classless qdisc", "tc class show dev d0"),
             ok("tc filter show", "tc filter show dev d0"),
         ]),
])
