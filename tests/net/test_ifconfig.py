#!/usr/bin/env python3
# ifconfig and route, inside a network and mount namespace this script
# makes (it re-runs itself there) with a veth pair and private /etc files;
# iproute2 builds state and reads back what the kernel holds, and net-tools'
# route -n is the oracle for the numeric table.
# ctest-labels: net
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, netns_reexec,  # noqa: E402
                        private_etc, run_table)
from netfix import batch, contains, kernel_holds  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
MAC0 = "02:00:00:00:00:10"
NETTOOLS_ROUTE = "/usr/sbin/route" if os.path.exists("/usr/sbin/route") else "/sbin/route"


def fresh(*more):
    def setup(work):
        batch("link del v0", "addr flush dev lo", "link set lo down", "link set lo up",
              f"link add v0 address {MAC0} type veth peer name v1", *more)
    return setup


UP = ("link set v0 up", "link set v1 up", "addr add 192.168.1.5/24 dev v0")

LO = ("lo        Link encap:Local Loopback  \n"
      "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
      "          inet6 addr: ::1/128 Scope:Host\n"
      "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
      "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
      "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
      "          collisions:0 txqueuelen:1000 \n"
      "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n")

V0_DOWN = ("v0        Link encap:Ethernet  HWaddr 02:00:00:00:00:10  \n"
           "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
           "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
           "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
           "          collisions:0 txqueuelen:1000 \n"
           "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n")


def same_as_net_tools(*words):
    def check(got):
        want = subprocess.run([NETTOOLS_ROUTE] + list(words), stdout=subprocess.PIPE).stdout
        if got != want:
            print(f"  net-tools: {want!r}")
        return got == want
    return check


def ping_lo(work):
    """1536 bytes received on lo: one datagram to ourselves."""
    fresh()(work)
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    # 1536 bytes on the wire: 1508 of payload + 8 UDP + 20 IP.
    s.sendto(b"x" * 1508, s.getsockname())
    s.recv(2000)
    s.close()


def ifconfig_cases():
    nodev = "ifconfig: eth9: error fetching interface information: Device not found\n"
    return [
        Case("lists only interfaces that are up", ["ifconfig"], setup=fresh(), stdout=LO),
        Case("-a lists the others too", ["ifconfig", "-a"], setup=fresh(),
             stdout=contains(LO, V0_DOWN)),
        Case("one interface, up or not", ["ifconfig", "v0"], setup=fresh(), stdout=V0_DOWN),
        Case("a missing interface", ["ifconfig", "eth9"], stderr=nodev, status=1),
        Case("bytes scaled with one decimal", ["ifconfig", "lo"], setup=ping_lo,
             stdout=contains("RX bytes:1536 (1.5 KiB)  TX bytes:1536 (1.5 KiB)\n")),
        Case("address, netmask and broadcast + bring it up",
             ["ifconfig", "v0", "192.168.1.5", "netmask", "255.255.255.0", "broadcast", "+"],
             setup=fresh(), check=kernel_holds(
                 ["-o", "addr", "show", "v0"], "inet 192.168.1.5/24 brd 192.168.1.255")),
        Case("it is up afterwards", ["ifconfig", "v0"], stdout=contains(
            "          inet addr:192.168.1.5  Bcast:192.168.1.255  Mask:255.255.255.0\n",
            "          UP BROADCAST MULTICAST  MTU:1500  Metric:1\n")),
        Case("mtu, txqueuelen, -arp, promisc, allmulti, hw ether",
             ["ifconfig", "v0", "mtu", "1400", "txqueuelen", "50", "-arp", "promisc",
              "allmulti", "hw", "ether", "02:11:22:33:44:55"], setup=fresh(),
             check=kernel_holds(["-o", "link", "show", "v0"],
                                "<BROADCAST,MULTICAST,NOARP,ALLMULTI,PROMISC,M-DOWN> mtu 1400\n"
                                "qlen 50\nlink/ether 02:11:22:33:44:55")),
        Case("pointopoint, dstaddr and down", ["ifconfig", "v0", "10.1.1.1", "pointopoint",
                                                "10.1.1.2", "down"],
             setup=fresh(), check=kernel_holds(["-o", "addr", "show", "v0"],
                                               "inet 10.1.1.1 peer 10.1.1.2/8")),
        Case("IPv6 address with a prefix", ["ifconfig", "v0", "add", "2001:db8::5/64"],
             setup=fresh(), check=kernel_holds(["-o", "-6", "addr", "show", "v0"],
                                               "inet6 2001:db8::5/64 scope global")),
        Case("IPv6 delete", ["ifconfig", "v0", "del", "2001:db8::5/64"],
             setup=fresh("addr add 2001:db8::5/64 dev v0"),
             check=kernel_holds(["-o", "-6", "addr", "show", "v0"], "!2001:db8::5")),
        Case("-broadcast clears the flag", ["ifconfig", "v0", "-broadcast", "-multicast"],
             setup=fresh(), check=kernel_holds(["-o", "link", "show", "v0"], "<BROADCAST,M-DOWN>")),
        Case("an alias name ending in '-' changes no flags",
             ["ifconfig", "v0:1-", "10.3.3.3"], setup=fresh(),
             check=kernel_holds(["-o", "addr", "show", "v0"], "10.3.3.3/8 brd 10.255.255.255 "
                                "scope global v0:1-")),
        Case("... and v0 stays down", ["ip", "-o", "link", "show", "v0"],
             stdout=contains("<BROADCAST,MULTICAST,M-DOWN>")),
    ] + [
        Case(f"ifconfig error: {' '.join(argv)}", ["ifconfig", "v0"] + argv, setup=None,
             stderr=err, status=1, check=kernel_holds(["-o", "link", "show", "v0"], "mtu 1500"))
        for argv, err in [
            (["-up"], "ifconfig: bad: '-up'\n"),
            (["-mtu", "5"], "ifconfig: bad: '-mtu'\n"),
            (["mtu"], usage("ifconfig")),
            (["netmask", "255.0.0.0", "netmask", "255.0.0.0"], None),
            (["hw", "token", "00:11"], usage("ifconfig")),
            (["hw", "ether", "00:11:zz"], "ifconfig: invalid hw-addr 00:11:zz\n"),
            (["mtu", "abc"], "ifconfig: invalid number 'abc'\n"),
            (["mtu", "1400x"], "ifconfig: invalid number '1400x'\n"),
            (["mtu", "99999999999"], "ifconfig: number 99999999999 is not in 0..2147483647 "
                                     "range\n"),
            (["irq", "300"], "ifconfig: number 300 is not in 0..255 range\n"),
            (["io_addr", "0x10000"], "ifconfig: number 0x10000 is not in 0..65535 range\n"),
            (["metric", "-1"], "ifconfig: invalid number '-1'\n"),
            (["10.0.0.1/24"], "ifconfig: bad address '10.0.0.1/24'\n"),
            (["mtu", "0"], "ifconfig: SIOCSIFMTU: " + os.strerror(22) + "\n"),
        ] if err is not None
    ] + [
        Case("a second netmask is a usage error",
             ["ifconfig", "v0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"],
             setup=fresh("addr add 10.0.0.1/8 dev v0"),
             stderr=usage("ifconfig"), status=1),
    ]


ROUTES = UP + ("route add default via 192.168.1.1", "route add 10.5.0.0/16 via 192.168.1.7",
               "route add 10.6.0.0/16 dev v0 metric 3")


def route_cases():
    table = ("Kernel IP routing table\n"
             "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n")
    return [
        Case("route -n is net-tools' route -n", ["route", "-n"], setup=fresh(*ROUTES),
             stdout=same_as_net_tools("-n")),
        Case("route names default, * and hosts", ["route"], setup=fresh(*ROUTES),
             stdout=table +
             "default         gw1.test        0.0.0.0         UG    0      0        0 v0\n"
             "10.5.0.0        192.168.1.7     255.255.0.0     UG    0      0        0 v0\n"
             "10.6.0.0        *               255.255.0.0     U     3      0        0 v0\n"
             "192.168.1.0     *               255.255.255.0   U     0      0        0 v0\n"),
        Case("route -e", ["route", "-en"], setup=fresh(*ROUTES), stdout=contains(
            "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n",
            "10.6.0.0        0.0.0.0         255.255.0.0     U         0 0          0 v0\n")),
        Case("route -A inet6", ["route", "-A", "inet6"],
             setup=fresh(*UP, "route add 2001:db8:1::/48 via fe80::1 dev v0 metric 9"),
             stdout=contains("Kernel IPv6 routing table\nDestination                       "
                             "          Next Hop                                Flags Metric "
                             "Ref    Use Iface\n",
                             "2001:db8:1::/48                             fe80::1            "
                             "                     UG    9      ")),
        Case("add default gw", ["route", "add", "default", "gw", "192.168.1.1"],
             setup=fresh(*UP), check=kernel_holds(["route"], "default via 192.168.1.1 dev v0")),
        Case("add -net with netmask and dev", ["route", "add", "-net", "10.0.0.0", "netmask",
                                               "255.0.0.0", "dev", "v0", "metric", "4"],
             setup=fresh(*UP), check=kernel_holds(["route"], "10.0.0.0/8 dev v0 scope link "
                                                   "metric 4")),
        Case("add -net with a prefix and a gateway", ["route", "add", "-net", "10.2.0.0/16",
                                                      "gw", "192.168.1.9", "mss", "1000"],
             setup=fresh(*UP), check=kernel_holds(["route"], "10.2.0.0/16 via 192.168.1.9 dev "
                                                   "v0 advmss 960")),
        Case("add -host reject uses lo", ["route", "add", "-host", "10.1.1.1", "reject"],
             setup=fresh(*UP), check=kernel_holds(["route"], "unreachable 10.1.1.1")),
        Case("a host route by default, the device as the last word",
             ["route", "add", "10.9.9.9", "v0"], setup=fresh(*UP),
             check=kernel_holds(["route"], "10.9.9.9 dev v0 scope link")),
        Case("del", ["route", "del", "-net", "10.5.0.0", "netmask", "255.255.0.0"],
             setup=fresh(*ROUTES), check=kernel_holds(["route"], "!10.5.0.0")),
        Case("IPv6 add", ["route", "-A", "inet6", "add", "2001:db8:2::/48", "dev", "v0"],
             setup=fresh(*UP), check=kernel_holds(["-6", "route"], "2001:db8:2::/48 dev v0")),
    ] + [
        Case(f"route error: {' '.join(argv)}", ["route"] + argv, setup=fresh(*UP),
             stderr=err, status=1)
        for argv, err in [
            (["add", "10.0.0.0", "netmask", "255.0.0.0", "dev", "v0"],
             "route: netmask ff000000 and host route conflict\n"),
            (["add", "10.0.0.0/8", "gw", "192.168.1.1"],
             "route: netmask ff000000 and host route conflict\n"),
            (["add", "-net", "10.1.0.0", "netmask", "255.0.0.0", "dev", "v0"],
             "route: netmask and route address conflict\n"),
            (["add", "-net", "10.0.0.0", "netmask", "255.0.255.0", "dev", "v0"],
             "route: bogus netmask 255.0.255.0\n"),
            (["add", "-net", "10.0.0.0/8", "netmask", "255.0.0.0"], usage("route")),
            (["add", "-net", "10.0.0.0/33"], "route: number 33 is not in 0..32 range\n"),
            (["add", "-net", "10.0.0.0", "gw", "default"], "route: gateway default is a NETWORK\n"),
            (["add", "-net", "10.0.0.0", "gw", "1.1.1.1", "gw", "2.2.2.2"], usage("route")),
            (["add", "-net", "10.0.0.0", "mss", "10"], "route: number 10 is not in 64..32768 "
                                                       "range\n"),
            (["add", "-net", "10.0.0.0", "v0", "metric", "1"], usage("route")),
            (["add", "nosuchhost"], "route: resolving nosuchhost\n"),
            (["add"], usage("route")),
            (["frob", "x"], usage("route")),
            (["-A", "ipx"], usage("route")),
            (["add", "-net", "10.99.0.0/16", "gw", "10.200.0.1"],
             "route: SIOCADDRT: " + os.strerror(101) + "\n"),
            (["del", "-net", "10.99.0.0/16"], "route: SIOCDELRT: " + os.strerror(3) + "\n"),
        ]
    ]


if args.inside:
    private_etc({"hosts": "127.0.0.1 localhost\n192.168.1.1 gw1.test\n"})
    run_table(args, ifconfig_cases() + route_cases())
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
