#!/usr/bin/env python3
# arp, arping, brctl, tunctl, nameif, vconfig and tc, inside a network and
# mount namespace this script makes (it re-runs itself there) with a veth
# pair; iproute2 and net-tools build state and read back what the kernel
# holds.  This kernel has no 802.1Q module: vconfig's refusals are tested
# here, its work in the target machine lane.
# ctest-labels: net
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, netns_reexec,  # noqa: E402
                        private_etc, run_table)
from netfix import IP, batch, contains, host_ip, kernel_holds  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
MAC0, MAC1 = "02:00:00:00:00:10", "02:00:00:00:00:11"
NETTOOLS_ARP = "/usr/sbin/arp" if os.path.exists("/usr/sbin/arp") else "/sbin/arp"
TC = "/usr/sbin/tc" if os.path.exists("/usr/sbin/tc") else "/sbin/tc"
ENOENT, ENODEV = os.strerror(2), os.strerror(19)


def fresh(*more):
    def setup(work):
        batch("link del v0", "link del lan0", "link del br0", "link del tap3",
              f"link add v0 address {MAC0} type veth peer name v1 address {MAC1}", *more)
    return setup


UP = ("addr add 10.7.0.1/24 dev v0", "addr add 10.7.0.2/24 dev v1", "link set v0 up",
      "link set v1 up")
NEIGH = UP + ("neigh add 10.7.0.7 lladdr 00:11:22:33:44:55 dev v0 nud permanent",
              "neigh add 10.7.0.8 lladdr 00:11:22:33:44:56 dev v0 nud reachable")


def tc(*words):
    subprocess.run([TC] + list(words), check=True)


def with_tc(*commands):
    def setup(work):
        fresh(*UP)(work)
        for c in commands:
            tc(*c.split())
    return setup


PEER = {}


def peer_setup(work):
    """v1 (10.7.0.2) in a network namespace of its own (a child process of
    this script holds it), so that the kernel there answers ARP from v0
    (10.7.0.1)."""
    if "process" not in PEER:
        PEER["process"] = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
    pid = str(PEER["process"].pid)
    for _ in range(100):  # until sleep runs in its own namespace
        if os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net"):
            break
        time.sleep(0.05)
    fresh("addr add 10.7.0.1/24 dev v0", "link set v0 up", f"link set v1 netns {pid}")(work)
    for words in (["addr", "add", "10.7.0.2/24", "dev", "v1"], ["link", "set", "v1", "up"]):
        subprocess.run(["nsenter", "-t", pid, "-n", IP] + words, check=True)


def sorted_equal(want):
    return lambda got: sorted(got.decode().splitlines(True)) == sorted(want.splitlines(True))


def arp_cases():
    return [
        Case("arp -n of permanent entries is net-tools' arp -an",
             ["arp", "-n", "-i", "v0"], setup=fresh(*UP, "neigh add 10.7.0.7 lladdr "
                                                   "00:11:22:33:44:55 dev v0 nud permanent",
                                                   "neigh add 10.7.0.9 lladdr "
                                                   "00:11:22:33:44:57 dev v0 nud permanent"),
             stdout=lambda got: sorted_equal(subprocess.run(
                 [NETTOOLS_ARP, "-an", "-i", "v0"], stdout=subprocess.PIPE).stdout.decode())(got)),
        Case("arp -n: complete entries, names off", ["arp", "-an"], setup=fresh(*NEIGH),
             stdout=sorted_equal("? (10.7.0.7) at 00:11:22:33:44:55 [ether] PERM on v0\n"
                                 "? (10.7.0.8) at 00:11:22:33:44:56 [ether]  on v0\n")),
        Case("arp with names from /etc/hosts", ["arp", "-a", "10.7.0.7"], setup=fresh(*NEIGH),
             stdout="gw7.test (10.7.0.7) at 00:11:22:33:44:55 [ether] PERM on v0\n"),
        Case("arp: no match", ["arp", "-n", "-a", "10.7.0.99"], setup=fresh(*NEIGH),
             stdout=re.compile(r"No match found in \d+ entries\n")),
        Case("arp -s adds a permanent entry", ["arp", "-s", "10.7.0.20", "00:11:22:33:44:66"],
             setup=fresh(*UP), check=kernel_holds(["neigh", "show", "10.7.0.20"],
                                                   "lladdr 00:11:22:33:44:66 PERMANENT")),
        Case("arp -s temp adds a complete entry that is not permanent",
             ["arp", "-i", "v0", "-s", "10.7.0.21", "00:11:22:33:44:67", "temp"],
             setup=fresh(*UP), check=kernel_holds(["neigh", "show", "10.7.0.21"],
                                                   "lladdr 00:11:22:33:44:67\n!PERMANENT")),
        Case("arp -Ds takes the interface's address", ["arp", "-Ds", "10.7.0.22", "v1"],
             setup=fresh(*UP), check=kernel_holds(["neigh", "show", "10.7.0.22"],
                                                   f"lladdr {MAC1} PERMANENT")),
        Case("arp -d", ["arp", "-d", "10.7.0.7"], setup=fresh(*NEIGH),
             check=kernel_holds(["neigh", "show", "10.7.0.7"], "!lladdr")),
        Case("arp -d of a missing entry", ["arp", "-d", "10.7.0.99"], setup=fresh(*UP),
             stdout="No ARP entry for 10.7.0.99\n", status=255),
        Case("arp -d priv of a missing entry", ["arp", "-d", "10.7.0.99", "priv"],
             stdout="No ARP entry for 10.7.0.99\n", status=255),
    ] + [
        Case(f"arp error: {' '.join(argv)}", ["arp"] + argv, stderr=err, status=1)
        for argv, err in [
            (["-A", "ipx"], "arp: ipx: unknown address family\n"),
            (["-p", "inet6"], "arp: inet6: kernel only supports 'inet'\n"),
            (["-H", "token"], "arp: token: unknown hardware type\n"),
            (["-t", "loop"], "arp: loop: hardware type without ARP support\n"),
            (["-s"], "arp: need host name\n"),
            (["-s", "10.7.0.30"], "arp: need hardware address\n"),
            (["-s", "10.7.0.30", "zz"], "arp: invalid hardware address\n"),
            (["-H", "ether", "-Ds", "10.7.0.30", "lo"], "arp: protocol type mismatch\n"),
            (["-Ds", "10.7.0.30", "nosuch0"],
             f"arp: can't get HW-Address for 'nosuch0': {ENODEV}\n"),
            (["-s", "10.7.0.30", "00:11:22:33:44:55", "frob"], usage("arp")),
            (["-s", "nosuchhost", "00:11:22:33:44:55"],
             "arp: nosuchhost: Unknown host\n"),
        ]
    ]


def arping_cases():
    mac = MAC1.replace(":", ":")
    return [
        Case("arping a neighbour", ["arping", "-I", "v0", "-f", "-c", "5", "10.7.0.2"],
             setup=peer_setup,
             stdout=re.compile(r"ARPING 10\.7\.0\.2 from 10\.7\.0\.1 v0\n"
                               rf"Unicast reply from 10\.7\.0\.2 \[{mac}\] \d+\.\d\d\dms\n"
                               r"Sent [1-5] probe\(s\) \([1-5] broadcast\(s\)\)\n"
                               r"Received 1 response\(s\) \(0 request\(s\), 0 broadcast\(s\)\)\n")),
        Case("arping -D on an unused address", ["arping", "-D", "-I", "v0", "-c", "1",
                                                "10.7.0.99"],
             stdout="ARPING 10.7.0.99 from 0.0.0.0 v0\nSent 1 probe(s) (1 broadcast(s))\n"
                    "Received 0 response(s) (0 request(s), 0 broadcast(s))\n"),
        Case("arping -D on an address in use", ["arping", "-q", "-D", "-I", "v0", "-c", "5",
                                                "10.7.0.2"], status=1),
        Case("arping -U announces and ends", ["arping", "-U", "-I", "v0", "-c", "1", "10.7.0.1"],
             stdout="ARPING 10.7.0.1 from 10.7.0.1 v0\nSent 1 probe(s) (1 broadcast(s))\n"
                    "Received 0 response(s) (0 request(s), 0 broadcast(s))\n"),
    ] + [
        Case(f"arping error: {' '.join(argv)}", ["arping"] + argv, stderr=err, status=status)
        for argv, err, status in [
            (["-I", "nosuch0", "10.7.0.2"], f"arping: interface nosuch0 not found: {ENODEV}\n",
             1),
            (["-I", "lo", "127.0.0.1"], "arping: interface lo is not ARPable\n", 2),
            (["-D", "-I", "lo", "127.0.0.1"], "arping: interface lo is not ARPable\n", 0),
            (["-I", "v0", "-s", "bogus", "10.7.0.2"], "arping: invalid source address bogus\n",
             1),
            (["-I", "v0", "-w", "2000", "10.7.0.2"],
             "arping: number 2000 is not in 0..1073 range\n", 1),
            (["-I", "v0"], usage("arping"), 1),
        ]
    ] + [
        Case("arping on a down interface", ["arping", "-I", "v0", "10.7.0.2"], setup=fresh(),
             stderr="arping: interface v0 is down\n", status=1),
    ]


def bridge_cases():
    return [
        Case("brctl addbr", ["brctl", "addbr", "br0"], setup=fresh(),
             check=kernel_holds(["-o", "link", "show", "br0"], "br0: <BROADCAST,MULTICAST>")),
        Case("brctl addif", ["brctl", "addif", "br0", "v1"], setup=fresh("link add br0 type bridge"),
             check=kernel_holds(["-o", "link", "show", "v1"], "master br0")),
        Case("brctl delif", ["brctl", "delif", "br0", "v1"],
             setup=fresh("link add br0 type bridge", "link set v1 master br0"),
             check=kernel_holds(["-o", "link", "show", "v1"], "!master")),
        Case("brctl delbr", ["brctl", "delbr", "br0"], setup=fresh("link add br0 type bridge"),
             check=kernel_holds(["-o", "link"], "!br0")),
        Case("brctl addif of a missing port", ["brctl", "addif", "br0", "missing0"],
             setup=fresh("link add br0 type bridge"),
             stderr=f"brctl: iface missing0: {ENODEV}\n", status=1),
        Case("brctl delbr of a missing bridge", ["brctl", "delbr", "br9"],
             stderr=re.compile(r"brctl: bridge br9: .*\n"), status=1),
        Case("brctl unknown command", ["brctl", "frob", "br0"],
             stderr="brctl: invalid argument 'frob' to 'brctl'\n", status=1),
        Case("brctl without a bridge", ["brctl", "addbr"], stderr=usage("brctl"), status=1),
        Case("brctl addif without a port", ["brctl", "addif", "br0"], stderr=usage("brctl"),
             status=1),
        Case("brctl alone", ["brctl"], stderr=usage("brctl"), status=1),
    ]


def tap_cases():
    return [
        Case("tunctl -t", ["tunctl", "-t", "tap3"], setup=fresh(), stdout="tap3\n",
             check=kernel_holds(["-o", "link", "show", "tap3"], "tap3: ")),
        Case("tunctl -d", ["tunctl", "-d", "tap3"], stdout="Set 'tap3' nonpersistent\n",
             check=kernel_holds(["-o", "link"], "!tap3")),
        Case("tunctl names the device itself", ["tunctl"], stdout=re.compile(r"tap\d+\n")),
        Case("tunctl -t and -d together", ["tunctl", "-t", "a", "-d", "b"],
             stderr=usage("tunctl"), status=1),
        Case("tunctl with a missing device", ["tunctl", "-f", "/nonexistent", "-t", "tap4"],
             stderr=f"tunctl: can't open '/nonexistent': {ENOENT}\n", status=1),
    ]


def mactab(text):
    def setup(work):
        fresh()(work)
        with open(os.path.join(work, "mactab"), "w") as f:
            f.write(text)
    return setup


def nameif_cases():
    return [
        Case("nameif by operands", ["nameif", "lan0", MAC0.upper()], setup=fresh(),
             check=kernel_holds(["-o", "link"], "lan0@v1\n!v0@")),
        Case("nameif from a file: comments, mac= and the last of two entries",
             ["nameif", "-c", "{WORK}/mactab"],
             setup=mactab(f"# names\nfirst {MAC1}\n  lan0   mac={MAC0}  # the pair\n"
                          f"lan1 {MAC1}\n"),
             check=kernel_holds(["-o", "link"], "lan0@lan1\nlan1@lan0")),
        Case("nameif leaves a name that is already right", ["nameif", "v0", MAC0],
             setup=fresh(), check=kernel_holds(["-o", "link"], "v0@v1")),
        Case("nameif with a missing file", ["nameif", "-c", "/nonexistent"],
             stderr=f"nameif: can't open '/nonexistent': {ENOENT}\n"),
        Case("nameif odd operands", ["nameif", "lan0"], stderr=usage("nameif"), status=1),
        Case("nameif name too long", ["nameif", "x" * 16, MAC0],
             stderr=f"nameif: interface name '{'x' * 16}' too long\n", status=1),
        Case("nameif bad address", ["nameif", "lan0", "zz"],
             stderr="nameif: can't parse zz\n", status=1),
    ]


def vconfig_cases():
    return [
        Case("vconfig add is refused without the 802.1Q module", ["vconfig", "add", "v0", "5"],
             setup=fresh(), stderr=re.compile(r"vconfig: ioctl error for add: .*\n"), status=1),
    ] + [
        Case(f"vconfig error: {' '.join(argv)}", ["vconfig"] + argv, stderr=err, status=1)
        for argv, err in [
            (["add", "eth0", "5000"], "vconfig: number 5000 is not in 0..4095 range\n"),
            (["add", "eth0", "x"], "vconfig: invalid number 'x'\n"),
            (["set_flag", "eth0.5", "9", "1"], "vconfig: number 9 is not in 0..7 range\n"),
            (["set_flag", "eth0.5", "1", "2"], "vconfig: number 2 is not in 0..1 range\n"),
            (["set_egress_map", "eth0.5", "3", "8"], "vconfig: number 8 is not in 0..7 range\n"),
            (["add", "eth0"], usage("vconfig")),
            (["frob", "eth0"], usage("vconfig")),
            (["set_name_type", "BOGUS"], usage("vconfig")),
            ([], usage("vconfig")),
        ]
    ]


def tc_refcnt():
    return re.search(r"refcnt (\d+)", subprocess.run(
        [TC, "qdisc", "show", "dev", "v0"], stdout=subprocess.PIPE).stdout.decode()).group(1)


def tc_cases():
    return [
        Case("tc qdisc show dev: no dev part, refcnt as iproute2", ["tc", "qdisc", "show", "dev",
                                                                     "v0"],
             setup=with_tc(), stdout=lambda got: got == f"qdisc noqueue 0: root refcnt "
             f"{tc_refcnt()} \n".encode()),
        Case("tc qdisc show with every device", ["tc", "qdisc"],
             setup=with_tc("qdisc add dev v0 root handle 1: htb"),
             stdout=contains("qdisc htb 1: dev v0 root refcnt ", " (options for htb)\n",
                             "qdisc noqueue 0: dev lo root refcnt ")),
        Case("tc qdisc: pfifo_fast bands and priomap",
             ["tc", "qdisc", "show", "dev", "v0"], setup=with_tc("qdisc add dev v0 root "
                                                                 "handle 5: pfifo_fast"),
             stdout=re.compile(r"qdisc pfifo_fast 5: root refcnt \d+ bands 3 priomap  1 2 2 2 1 "
                               r"2 0 0 1 1 1 1 1 1 1 1\n")),
        Case("tc class show", ["tc", "class", "show", "dev", "v0"],
             setup=with_tc("qdisc add dev v0 root handle 1: htb",
                           "class add dev v0 parent 1: classid 1:10 htb rate 1mbit",
                           "class add dev v0 parent 1:10 classid 1:20 htb rate 1mbit"),
             stdout=sorted_equal("class htb 1:10 root (options for htb)\n"
                                 "class htb 1:20 parent 1:10 (options for htb)\n")),
        Case("tc class show with a qdisc filter: minor numbers",
             ["tc", "class", "show", "dev", "v0", "qdisc", "1"],
             stdout=sorted_equal("class htb :10 root (options for htb)\n"
                                 "class htb :20 parent :10 (options for htb)\n")),
        Case("tc class show ... parent 1: goes on after the value",
             ["tc", "class", "show", "dev", "v0", "parent", "1:"],
             stdout=sorted_equal("class htb 1:10 root (options for htb)\n"
                                 "class htb 1:20 parent 1:10 (options for htb)\n")),
        Case("tc filter show prints nothing", ["tc", "filter", "show", "dev", "v0", "parent",
                                               "1:", "protocol", "ip", "prio", "1"]),
        Case("tc qdisc add checks its words and does nothing",
             ["tc", "qdisc", "change", "dev", "v0", "handle", "1:", "5"]),
    ] + [
        Case(f"tc error: {' '.join(argv)}", ["tc"] + argv, stderr=err, status=1)
        for argv, err in [
            (["qdisc", "add", "dev", "v0", "root"], "tc: invalid argument 'root' to 'command'\n"),
            (["qdisc", "show", "handle", "1:"], "tc: invalid argument 'handle' to 'command'\n"),
            (["class", "add", "qdisc", "1"], "tc: invalid argument 'qdisc' to 'command'\n"),
            (["class", "show", "classid", "1:1"],
             "tc: invalid argument 'classid' to 'command'\n"),
            (["qdisc", "frob"], "tc: invalid argument 'frob' to 'qdisc'\n"),
            (["qdisc", "show", "dev"], 'tc: command line is not complete, try "help"\n'),
            (["qdisc", "show", "dev", "v0", "dev", "v1"],
             'tc: either "dev" is duplicate, or "v1" is garbage\n'),
            (["qdisc", "show", "dev", "nosuch0"], "tc: can't find device 'nosuch0'\n"),
            (["class", "show", "qdisc", "zz"], "tc: invalid argument 'zz' to 'qdisc'\n"),
            (["class", "show", "parent", "1:", "root", "x"],
             'tc: duplicate "parent": "root" is the second value\n'),
            (["class", "show", "parent", "1:2:3"], "tc: invalid argument '1:2:3' to 'parent'\n"),
            (["filter", "show", "protocol", "bogus"],
             "tc: invalid argument 'bogus' to 'protocol'\n"),
            (["filter", "show", "prio", "1", "pref", "2"],
             'tc: duplicate "priority": "2" is the second value\n'),
            (["frob"], usage("tc")),
            ([], usage("tc")),
        ]
    ]


if args.inside:
    private_etc({"hosts": "127.0.0.1 localhost\n10.7.0.7 gw7.test\n"})
    batch("link set lo up")
    try:
        run_table(args, arp_cases() + arping_cases() + bridge_cases() + tap_cases() +
                  nameif_cases() + vconfig_cases() + tc_cases())
    finally:
        if "process" in PEER:
            PEER["process"].kill()
            PEER["process"].wait()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
