#!/usr/bin/env python3
# ip address and ip link.  Every case runs inside a network and mount
# namespace this script makes (the script re-runs itself there), with a
# veth pair built by Debian's iproute2, which also reads back what the
# kernel holds.  /etc/iproute2 is a private copy bind-mounted there.
# ctest-labels: net
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, netns_reexec,  # noqa: E402
                        private_etc, run_table, wait_for)
from netfix import IP, batch, contains, host_ip, kernel_holds, same_text  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
MAC0, MAC1 = "02:00:00:00:00:10", "02:00:00:00:00:11"


DIRTY = {"links": True}


def fresh(*more, dirty=False, running=()):
    """v0/v1: a veth pair with known hardware addresses, both down, no
    addresses; lo up with its own addresses only; then the extra iproute2
    commands.  The pair is made anew only after a case that changes links
    (dirty=True).  The links named in running are waited for until the
    kernel reports them running (it sets that after the carrier comes up,
    a while after "link set up")."""
    def setup(work):
        scopes(None)
        if DIRTY["links"] or not os.path.exists("/sys/class/net/v0"):
            batch("link del v0", "link del lan0", "link del br0", "link del v9",
                  "addr flush dev lo", "link set lo down", "link set lo up",
                  f"link add v0 address {MAC0} type veth peer name v1 address {MAC1}")
        else:
            batch("addr flush dev v0", "addr flush dev v1", "link set v0 down",
                  "link set v1 down")
        DIRTY["links"] = dirty
        batch(*more)
        for name in running:
            wait_for(lambda: operstate(name) == "up", f"{name} running")
    return setup


def operstate(name):
    with open(f"/sys/class/net/{name}/operstate") as f:
        return f.read().strip()


def scopes(text):
    """The name table /etc/iproute2/rt_scopes: text, or none at all."""
    path = os.path.join(ETC, "iproute2", "rt_scopes")
    if text is None:
        if os.path.exists(path):
            os.unlink(path)
    else:
        with open(path, "w") as f:
            f.write(text)


CORRUPT_SCOPES = "# scopes\n100 myscope\n2000 broken\n150 after\n"


def fresh_scopes(*more):
    def setup(work):
        fresh(*more)(work)
        scopes(CORRUPT_SCOPES)
    return setup


def qdisc(name):
    return re.search(r"qdisc (\S+)", host_ip("-o", "link", "show", name)).group(1)


def index(name):
    with open(f"/sys/class/net/{name}/ifindex") as f:
        return int(f.read())


def like(make):
    """Expected output computed when the case runs (indexes change with
    every new veth pair)."""
    return lambda got: got == make().encode()


def link_line(name, peer, flags, qdisc, mac, oneline=False):
    sep = "\\" if oneline else "\n"
    return (f"{index(name)}: {name}@{peer}: <{flags}> mtu 1500 qdisc {qdisc} qlen 1000{sep}"
            f"    link/ether {mac} brd ff:ff:ff:ff:ff:ff\n")


LO_DOWN = ("1: lo: <LOOPBACK> mtu 65536 qdisc noop qlen 1000\\"
           "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n")
LO_ADDR = ("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue qlen 1000\n"
           "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
           "    inet 127.0.0.1/8 scope host lo\n"
           "       valid_lft forever preferred_lft forever\n"
           "    inet6 ::1/128 scope host \n"
           "       valid_lft forever preferred_lft forever\n")
EOPNOTSUPP = os.strerror(95)


def same_as_iproute2(*words):
    return lambda got: got == host_ip(*words).encode()


def no_set_flags_ioctl(work, result):
    log = os.path.join(work, "trace")
    subprocess.run(["strace", "-f", "-o", log, "-e", "trace=ioctl", args.pelmora, "ip", "link",
                    "set", "dev", "lo", "up", "down"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    text = open(log).read()
    if "SIOCGIFFLAGS" not in text:
        return "no SIOCGIFFLAGS in the trace:\n" + text
    if "SIOCSIFFLAGS" in text:
        return "SIOCSIFFLAGS issued:\n" + text
    return None


def cases():
    one = "\\       valid_lft forever preferred_lft forever\n"
    return [
        # ---- listing ----
        Case("ip -o link of lo down", ["ip", "-o", "link"], stdout=LO_DOWN),
        Case("ip addr with lo up", ["ip", "addr", "show", "dev", "lo"], setup=fresh(),
             stdout=LO_ADDR),
        Case("ip -o -4 addr is iproute2's", ["ip", "-o", "-4", "addr"],
             setup=fresh("addr add 10.7.0.1/24 brd + dev v0", "link set v0 up",
                         "addr add 10.7.1.1 peer 10.7.1.9 dev v1 label v1:a"),
             stdout=same_as_iproute2("-o", "-4", "addr")),
        Case("an up veth pair: RUNNING unnamed", ["ip", "link", "show", "v0"],
             setup=fresh("link set v0 up", "link set v1 up", running=("v0", "v1")),
             stdout=like(lambda: link_line("v0", "v1", "BROADCAST,MULTICAST,UP,LOWER_UP",
                                           "noqueue", MAC0))),
        Case("up without carrier, peer down", ["ip", "-o", "link", "show", "dev", "v0"],
             setup=fresh("link set v0 up"),
             stdout=like(lambda: link_line("v0", "v1", "NO-CARRIER,BROADCAST,MULTICAST,UP,"
                                           "M-DOWN", "noqueue", MAC0, oneline=True))),
        Case("up filter", ["ip", "link", "show", "up"], setup=fresh("link set v1 up"),
             stdout=like(lambda: "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue "
                         "qlen 1000\n    link/loopback 00:00:00:00:00:00 brd "
                         "00:00:00:00:00:00\n" + link_line(
                             "v1", "v0", "NO-CARRIER,BROADCAST,MULTICAST,UP,M-DOWN",
                             "noqueue", MAC1))),
        Case("-4 lists only links with IPv4 addresses, no link/ line",
             ["ip", "-4", "a"], setup=fresh("addr add 10.7.0.1/24 dev v0"),
             stdout=like(lambda: "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue "
                         "qlen 1000\n    inet 127.0.0.1/8 scope host lo\n       valid_lft "
                         f"forever preferred_lft forever\n{index('v0')}: v0@v1: "
                         f"<BROADCAST,MULTICAST,M-DOWN> mtu 1500 qdisc {qdisc('v0')} qlen 1000\n"
                         "    inet 10.7.0.1/24 scope global v0\n       valid_lft forever "
                         "preferred_lft forever\n")),
        Case("-6 lists only links with IPv6 addresses", ["ip", "-o", "-6", "addr"],
             setup=fresh("addr add 10.7.0.1/24 dev v0"),
             stdout="1: lo    inet6 ::1/128 scope host " + one),
        Case("to and label filters", ["ip", "-o", "addr", "show", "to", "10.7.0.0/16",
                                      "label", "v1*"],
             setup=fresh("addr add 10.7.0.1/24 dev v0", "addr add 10.7.1.1/24 dev v1",
                         "addr add 10.8.1.1/24 dev v1 label v1:b"),
             stdout=like(lambda: f"{index('v1')}: v1    inet 10.7.1.1/24 scope global v1"
                         + one)),
        Case("scope filter", ["ip", "-o", "addr", "show", "scope", "host"], setup=fresh(),
             stdout=re.compile(r"1: lo    inet 127\.0\.0\.1/8 scope host lo\\.*\n"
                               r"1: lo    inet6 ::1/128 scope host \\.*\n")),
        Case("unknown device", ["ip", "link", "show", "nosuch0"],
             stderr="ip: can't find device 'nosuch0'\n", status=1),

        # ---- ip address changes ----
        Case("add: local = address, prefix 32, scope global", ["ip", "addr", "add", "10.9.0.1",
                                                              "dev", "v0"],
             setup=fresh(), check=kernel_holds(["-o", "addr", "show", "dev", "v0"],
                                               "inet 10.9.0.1/32 scope global v0")),
        Case("add 127.0.0.2 gets scope host", ["ip", "a", "add", "127.0.0.2/8", "dev", "lo"],
             setup=fresh(dirty=True), check=kernel_holds(["-o", "addr", "show", "dev", "lo"],
                                               "inet 127.0.0.2/8 scope host secondary lo")),
        Case("brd + fills the host bits", ["ip", "addr", "add", "10.9.0.1/24", "brd", "+",
                                           "dev", "v0"],
             setup=fresh(), check=kernel_holds(["-o", "addr", "show", "dev", "v0"],
                                               "inet 10.9.0.1/24 brd 10.9.0.255 scope global")),
        Case("brd - clears them", ["ip", "addr", "add", "10.9.0.1/255.255.255.0",
                                   "broadcast", "-", "dev", "v0"],
             setup=fresh(), check=kernel_holds(["-o", "addr", "show", "dev", "v0"],
                                               "inet 10.9.0.1/24 brd 10.9.0.0 scope global")),
        Case("brd + on a /31 adds no broadcast", ["ip", "addr", "add", "10.9.0.0/31", "brd",
                                                  "+", "dev", "v0"],
             setup=fresh(), check=kernel_holds(["-o", "addr", "show", "dev", "v0"],
                                               "inet 10.9.0.0/31 scope global v0")),
        Case("peer, label and lifetimes", ["ip", "addr", "add", "10.9.0.2", "peer",
                                           "10.9.0.9/32", "dev", "v1", "label", "v1:x",
                                           "valid_lft", "300", "preferred_lft", "200"],
             setup=fresh(), check=kernel_holds(
                 ["-o", "addr", "show", "dev", "v1"],
                 "inet 10.9.0.2 peer 10.9.0.9/32 scope global dynamic v1:x")),
        Case("replace changes lifetimes", ["ip", "addr", "replace", "10.9.0.1/24", "dev", "v0",
                                           "valid_lft", "forever", "preferred_lft", "0"],
             setup=fresh("addr add 10.9.0.1/24 dev v0"),
             check=kernel_holds(["-o", "addr", "show", "dev", "v0"],
                                "inet 10.9.0.1/24 scope global deprecated v0")),
        Case("delete", ["ip", "addr", "del", "10.9.0.1/24", "dev", "v0"],
             setup=fresh("addr add 10.9.0.1/24 dev v0"),
             check=kernel_holds(["-o", "addr", "show", "dev", "v0"], "!10.9.0.1")),
        Case("add what is there: kernel refusal", ["ip", "addr", "add", "10.9.0.1/24", "dev",
                                                   "v0"],
             setup=fresh("addr add 10.9.0.1/24 dev v0"),
             stderr="ip: RTNETLINK answers: " + os.strerror(17) + "\n", status=2),
        Case("IPv6 address", ["ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "v0"],
             setup=fresh(), check=kernel_holds(["-o", "-6", "addr", "show", "dev", "v0"],
                                               "inet6 2001:db8::1/64 scope global")),
        Case("flush removes the device's addresses", ["ip", "addr", "flush", "dev", "v0"],
             setup=fresh(*[f"addr add 10.9.{i}.1/24 dev v0" for i in range(40)],
                         "addr add 10.10.0.1/24 dev v1"),
             check=kernel_holds(["-o", "-4", "addr"], "!10.9.\n10.10.0.1/24")),
        Case("flush to a prefix", ["ip", "-4", "addr", "flush", "to", "10.9.0.0/16"],
             setup=fresh("addr add 10.9.1.1/24 dev v0", "addr add 10.10.0.1/24 dev v0"),
             check=kernel_holds(["-o", "-4", "addr"], "!10.9.1.1\n10.10.0.1/24")),

        # ---- ip link changes ----
        Case("set up and down: the last wins", ["ip", "link", "set", "v0", "down", "up"],
             setup=fresh(), check=kernel_holds(["-o", "link", "show", "v0"],
                                               "<NO-CARRIER,BROADCAST,MULTICAST,UP,M-DOWN>")),
        Case("up down on a down lo issues no SIOCSIFFLAGS", ["true"],
             setup=fresh("link set lo down", dirty=True), check=no_set_flags_ioctl),
        Case("rename first, then the MTU on the new name",
             ["ip", "link", "set", "v0", "name", "lan0", "mtu", "1400"],
             setup=fresh(dirty=True), check=kernel_holds(["-o", "link", "show", "lan0"],
                                               "lan0@v1: <BROADCAST,MULTICAST,M-DOWN> mtu 1400")),
        Case("address, promisc, arp off, multicast off",
             ["ip", "link", "set", "dev", "v0", "address", "02:aa:bb:cc:dd:ee", "promisc",
              "on", "arp", "off", "multicast", "off"],
             setup=fresh(dirty=True), check=kernel_holds(["-o", "link", "show", "v0"],
                                               "<BROADCAST,NOARP,PROMISC,M-DOWN>\n02:aa:bb:cc:dd:ee")),
        Case("address of five bytes on Ethernet",
             ["ip", "link", "set", "v0", "address", "00:11:22:33:44"], setup=fresh(),
             stderr="ip: wrong address (00:11:22:33:44) length: expected 6 bytes\n",
             status=1),
        Case("address longer than the request holds: no overrun",
             ["ip", "link", "set", "v0", "address", ":".join(["11"] * 19)], setup=fresh(),
             stderr=f"ip: wrong address ({':'.join(['11'] * 19)}) length: expected 6 bytes\n",
             status=1),
        Case("address with a bad octet", ["ip", "link", "set", "v0", "address", "00:1g:22"],
             setup=fresh(), stderr='ip: "00:1g:22" is invalid lladdr\n', status=1),
        Case("bridge, master and nomaster", ["ip", "link", "set", "v1", "master", "br0"],
             setup=fresh("link add br0 type bridge", dirty=True),
             check=kernel_holds(["-o", "link", "show", "v1"], "master br0")),
        Case("link list shows the master", ["ip", "-o", "link", "show", "v1"],
             setup=fresh("link add br0 type bridge", "link set v1 master br0", dirty=True),
             stdout=like(lambda: f"{index('v1')}: v1@v0: <BROADCAST,MULTICAST,M-DOWN> mtu 1500 "
                         "qdisc noop master br0 qlen 1000\\    link/ether "
                         f"{MAC1} brd ff:ff:ff:ff:ff:ff\n")),
        Case("nomaster", ["ip", "link", "set", "v1", "nomaster"],
             setup=fresh("link add br0 type bridge", "link set v1 master br0", dirty=True),
             check=kernel_holds(["-o", "link", "show", "v1"], "!master")),
        Case("add a bridge with an address", ["ip", "link", "add", "name", "br0", "address",
                                              "02:00:00:00:00:99", "type", "bridge"],
             setup=fresh(dirty=True), check=kernel_holds(["-o", "link", "show", "br0"],
                                               "02:00:00:00:00:99")),
        Case("add a veth pair by type words", ["ip", "link", "add", "lan0", "type", "veth"],
             setup=fresh(dirty=True), check=kernel_holds(["-o", "link"], "lan0@")),
        Case("delete by dev", ["ip", "link", "delete", "dev", "v0"], setup=fresh(dirty=True),
             check=kernel_holds(["-o", "link"], "!v0@")),
        Case("delete with nothing named", ["ip", "link", "delete"], status=1),
        Case("dummy links are refused by this kernel", ["ip", "link", "add", "d0", "type",
                                                        "dummy"],
             stderr=f"ip: RTNETLINK answers: {EOPNOTSUPP}\n", status=2),
        Case("vlan links are refused by this kernel",
             ["ip", "link", "add", "link", "v0", "name", "v0.5", "type", "vlan", "id", "5",
              "protocol", "802.1AD"], setup=fresh(),
             stderr=f"ip: RTNETLINK answers: {EOPNOTSUPP}\n", status=2),

    ]


def name_tables():
    one = "\\       valid_lft forever preferred_lft forever\n"
    return [
        Case("scope names from /etc/iproute2; a corrupt line keeps the earlier ones",
             ["ip", "-o", "addr", "add", "10.9.0.1/24", "dev", "v0", "scope", "myscope"],
             setup=fresh_scopes(), stderr="ip: database scopes is corrupted at line 3\n",
             check=kernel_holds(["-o", "addr", "show", "dev", "v0"], "inet 10.9.0.1/24 scope myscope v0")),
        Case("a scope name after the corrupt line is unknown",
             ["ip", "addr", "add", "10.9.0.1/24", "dev", "v0", "scope", "after"],
             setup=fresh_scopes(), stderr="ip: database scopes is corrupted at line 3\n"
                                   "ip: invalid argument 'after' to 'scope'\n", status=1),
        Case("the printer uses the table's names", ["ip", "-o", "-4", "addr", "show", "v0"],
             setup=fresh_scopes("addr add 10.9.0.1/24 dev v0 scope 100"),
             stdout=like(lambda: f"{index('v0')}: v0    inet 10.9.0.1/24 scope myscope v0"
                         + one),
             stderr="ip: database scopes is corrupted at line 3\n"),
    ]


def sorted_lines(pattern):
    """The lines in any order (hash-table dumps), sorted, match pattern."""
    return lambda got: pattern.fullmatch("".join(sorted(got.decode().splitlines(True)))) is not None


ROUTES = ("addr add 10.7.0.1/24 dev v0", "link set v0 up", "link set v1 up",
          "route add 10.1.0.0/16 via 10.7.0.254", "route add default via 10.7.0.254")


def many_routes(count, base):
    lines = [f"route add 10.{base + i // 250}.{i % 250}.0/24 dev v0" for i in range(count)]
    return lines


def route_cases():
    return [
        Case("ip route: main table, trailing blanks and '  src'", ["ip", "route"],
             setup=fresh(*ROUTES),
             stdout="default via 10.7.0.254 dev v0 \n"
                    "10.1.0.0/16 via 10.7.0.254 dev v0 \n"
                    "10.7.0.0/24 dev v0 scope link  src 10.7.0.1 \n"),
        Case("add via: unicast, protocol boot, scope global",
             ["ip", "route", "add", "10.2.0.0/16", "via", "10.7.0.9"], setup=fresh(*ROUTES),
             check=kernel_holds(["route", "show", "proto", "boot"],
                                "10.2.0.0/16 via 10.7.0.9 dev v0 \n")),
        Case("add dev: scope link, metric, mtu lock",
             ["ip", "r", "add", "10.3.0.0/16", "dev", "v0", "metric", "7", "mtu", "lock", "1400",
              "advmss", "1300"],
             setup=fresh(*ROUTES), check=kernel_holds(
                 ["route", "show", "proto", "boot"],
                 "10.3.0.0/16 dev v0 scope link metric 7 mtu lock 1400 advmss 1300")),
        Case("add local stays in table main with scope host",
             ["ip", "route", "add", "local", "10.9.9.9", "dev", "lo"], setup=fresh(*ROUTES),
             check=kernel_holds(["route", "show", "table", "main", "proto", "boot"],
                                "local 10.9.9.9 dev lo scope host")),
        Case("add blackhole keeps scope 0", ["ip", "route", "add", "blackhole", "10.8.0.0/16"],
             setup=fresh(*ROUTES), check=kernel_holds(["route", "show", "proto", "boot"],
                                                      "blackhole 10.8.0.0/16 \n")),
        Case("table above 255 goes in RTA_TABLE",
             ["ip", "route", "add", "10.4.0.0/16", "dev", "v0", "table", "1000"],
             setup=fresh(*ROUTES), check=kernel_holds(
                 ["route", "show", "table", "1000", "proto", "boot"], "10.4.0.0/16 dev v0 scope link")),
        Case("show table all names tables", ["ip", "route", "show", "table", "all"],
             setup=fresh(*ROUTES, "route add 10.4.0.0/16 dev v0 table 100"),
             stdout=contains("10.4.0.0/16 dev v0 table 100 scope link \n",
                             "local 10.7.0.1 dev v0 table local scope host  src 10.7.0.1 \n",
                             "default via 10.7.0.254 dev v0 \n")),
        Case("show with root, scope and dev filters",
             ["ip", "route", "list", "to", "root", "10.0.0.0/8", "scope", "link", "dev", "v0"],
             setup=fresh(*ROUTES, "route add 10.5.0.0/16 dev v0", "route add 11.0.0.0/8 dev v0"),
             stdout="10.5.0.0/16 dev v0 \n10.7.0.0/24 dev v0  src 10.7.0.1 \n"),
        Case("show with a match prefix", ["ip", "route", "show", "to", "match", "10.1.2.3"],
             setup=fresh(*ROUTES),
             stdout="default via 10.7.0.254 dev v0 \n10.1.0.0/16 via 10.7.0.254 dev v0 \n"),
        Case("get", ["ip", "route", "get", "10.7.0.5"], setup=fresh(*ROUTES),
             stdout="10.7.0.5 dev v0  src 10.7.0.1 \n"),
        Case("get via a gateway, from", ["ip", "route", "get", "10.1.2.3", "from", "10.7.0.1"],
             setup=fresh(*ROUTES), stdout="10.1.2.3 from 10.7.0.1 via 10.7.0.254 dev v0 \n"),
        Case("get connected", ["ip", "route", "get", "10.1.2.3", "connected"],
             setup=fresh(*ROUTES), stdout="10.1.2.3 from 10.7.0.1 via 10.7.0.254 dev v0 \n"),
        Case("get connected without a source", ["ip", "route", "get", "8.8.8.8", "connected"],
             setup=fresh("link set v0 up", "link set v1 up", "route add 8.0.0.0/8 dev v0"),
             stderr="ip: can't connect the route\n", status=1),
        Case("get with no route", ["ip", "route", "get", "8.8.8.8"], setup=fresh(),
             stderr="ip: RTNETLINK answers: " + os.strerror(101) + "\n", status=2),
        Case("delete", ["ip", "route", "del", "10.1.0.0/16"], setup=fresh(*ROUTES),
             check=kernel_holds(["route"], "!10.1.0.0")),
        Case("delete what is not there", ["ip", "route", "del", "10.99.0.0/16"],
             setup=fresh(*ROUTES), stderr="ip: RTNETLINK answers: " + os.strerror(3) + "\n",
             status=2),
        Case("change and replace", ["ip", "route", "replace", "10.1.0.0/16", "dev", "v0"],
             setup=fresh(*ROUTES), check=kernel_holds(["route", "show", "proto", "boot"],
                                                      "10.1.0.0/16 dev v0 scope link")),
        Case("IPv6 routes with metric", ["ip", "-6", "route", "show", "dev", "v0"],
             setup=fresh("link set v0 up", "link set v1 up",
                         "route add 2001:db8:1::/48 dev v0 metric 9"),
             stdout=contains("2001:db8:1::/48 dev v0  metric 9 \n")),
        Case("flush cache only writes the IPv4 flush file", ["ip", "route", "flush", "cache"],
             setup=fresh(*ROUTES), check=kernel_holds(["route"], "10.1.0.0/16")),
        Case("flush dev", ["ip", "route", "flush", "dev", "v0"],
             setup=fresh(*ROUTES, "route add 10.6.0.0/16 dev v1"),
             check=kernel_holds(["route"], "!10.1.0.0\n!default\n10.6.0.0/16 dev v1")),
        Case("5000 routes over many datagrams", ["ip", "route", "show", "dev", "v0"],
             setup=fresh("link set v0 up", *many_routes(5000, 20)),
             stdout=same_text("".join(f"10.{20 + i // 250}.{i % 250}.0/24 dev v0 scope link \n"
                                      for i in range(5000)))),
        Case("flush of 20000 routes", ["ip", "route", "flush", "table", "main"],
             setup=fresh("link set v0 up", *many_routes(20000, 20), dirty=True),
             check=lambda work, result: None if host_ip("route").strip() == "" else
             "routes left: " + host_ip("route")[:200]),
    ]


def neigh_setup(*more):
    return fresh("addr add 10.7.0.1/24 dev v0", "link set v0 up", "link set v1 up",
                 "neigh add 10.7.0.7 lladdr 00:11:22:33:44:55 dev v0 nud permanent",
                 "neigh add 10.7.0.8 lladdr 00:11:22:33:44:56 dev v0 nud reachable",
                 "neigh add 10.7.0.9 lladdr 00:11:22:33:44:57 dev v0 nud stale",
                 "neigh add 10.7.0.10 lladdr 00:11:22:33:44:58 dev v0 nud noarp", *more)


def neigh_cases():
    return [
        Case("neigh show", ["ip", "-4", "neigh", "show", "dev", "v0"], setup=neigh_setup(),
             stdout=sorted_lines(re.compile(
                 r"10\.7\.0\.7 lladdr 00:11:22:33:44:55 used \d+/\d+/\d+ probes 0 PERMANENT\n"
                 r"10\.7\.0\.8 lladdr 00:11:22:33:44:56 ref 1 used \d+/\d+/\d+ probes 0 REACHABLE\n"
                 r"10\.7\.0\.9 lladdr 00:11:22:33:44:57 used \d+/\d+/\d+ probes 0 STALE\n"))),
        Case("neigh show nud all adds noarp", ["ip", "-4", "neigh", "show", "nud", "all"],
             setup=neigh_setup(), stdout=contains("10.7.0.10 dev v0 lladdr 00:11:22:33:44:58 ",
                                                  "probes 0 NOARP\n")),
        Case("neigh show to a prefix and nud", ["ip", "neigh", "show", "to", "10.7.0.8/31",
                                                "nud", "stale", "nud", "perm"],
             setup=neigh_setup(),
             stdout=re.compile(r"10\.7\.0\.9 dev v0 lladdr 00:11:22:33:44:57 used \S+ probes 0 "
                               r"STALE\n")),
        Case("neigh flush rounds", ["ip", "neigh", "flush", "dev", "v0"], setup=neigh_setup(),
             stdout="\n*** Round 1, deleting 2 entries ***\n"
                    "*** Flush is complete after 1 round(s) ***\n",
             check=kernel_holds(["neigh", "show", "nud", "all"],
                                "10.7.0.7 dev v0\n10.7.0.10 dev v0\n!10.7.0.8 \n!10.7.0.9 ")),
        Case("neigh flush with nothing to do", ["ip", "-4", "neigh", "flush", "dev", "v1"],
             setup=neigh_setup(), stdout="Nothing to flush\n"),
    ]


RULES = ("rule flush", "rule add pref 32766 table main", "rule add pref 32767 table default")


def rule_cases():
    tail = "32766:\tfrom all lookup main \n32767:\tfrom all lookup default \n"
    default = "0:\tfrom all lookup local \n" + tail
    return [
        Case("rule list", ["ip", "rule"], setup=fresh(*RULES), stdout=default),
        Case("rule add from/lookup", ["ip", "rule", "add", "from", "10.0.0.0/8", "lookup", "100"],
             setup=fresh(*RULES),
             check=kernel_holds(["rule", "show", "proto", "boot"],
                                "32765:\tfrom 10.0.0.0/8 lookup 100\n")),
        Case("rule add without lookup uses main", ["ip", "rule", "add", "to", "10.5.0.0/16",
                                                   "prio", "600", "iif", "v0"],
             setup=fresh(*RULES),
             check=kernel_holds(["rule"], "600:\tfrom all to 10.5.0.0/16 iif v0 lookup main")),
        Case("rule printer", ["ip", "rule", "list"],
             setup=fresh(*RULES, "rule add fwmark 0x10/0xff table 5 pref 500",
                         "rule add from 1.2.3.5 table 1000 realms 3/4 type prohibit pref 498"),
             stdout="0:\tfrom all lookup local \n"
                    "498:\tfrom 1.2.3.5 lookup 1000 realms 3/4 prohibit\n"
                    "500:\tfrom all fwmark 0x10/0xff lookup 5 \n" + tail),
        Case("rule add fwmark with mask", ["ip", "rule", "add", "fwmark", "0x10/0xff", "table",
                                           "5"],
             setup=fresh(*RULES), check=kernel_holds(["rule"], "fwmark 0x10/0xff lookup 5")),
        Case("rule delete", ["ip", "rule", "del", "pref", "500"],
             setup=fresh(*RULES, "rule add fwmark 0x10 table 5 pref 500"),
             check=kernel_holds(["rule"], "!fwmark")),
        Case("rule list with words", ["ip", "rule", "list", "extra"],
             stderr="ip: ignoring all arguments\n", status=255),
    ]


def tunnel_cases():
    nodev = os.strerror(19)
    return [
        Case("tunnel show with no tunnels", ["ip", "tunnel"]),
        Case("tunnel add is refused without the gre module",
             ["ip", "tunnel", "add", "gre1", "mode", "gre", "remote", "10.0.0.2", "local",
              "10.0.0.1", "ttl", "64"], stderr=f"ip: SIOCADDTUNNEL: {nodev}\n", status=1),
        Case("tunnel show of a missing tunnel", ["ip", "tunnel", "show", "gre1"],
             stderr=f"ip: SIOCGETTUNNEL: {nodev}\n", status=255),
        Case("tunnel change of a missing tunnel", ["ip", "tunnel", "change", "gre1", "ttl", "3"],
             stderr=f"ip: SIOCGETTUNNEL: {nodev}\n", status=1),
    ]


def word_errors():
    u = usage("ip")
    return [
        Case(f"word error: {' '.join(argv)}", ["ip"] + argv, stderr=err, status=status)
        for argv, err, status in [
            ([], u, 1),
            (["t"], u, 1),
            (["-x", "addr"], u, 1),
            (["-family"], u, 1),
            (["-family", "ipx", "addr"], "ip: invalid argument 'ipx' to 'family'\n", 1),
            (["addr", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["addr", "add", "10.0.0.1"], 'ip: need "dev IFACE"\n', 1),
            (["addr", "add", "10.0.0.1", "dev"],
             'ip: command line is not complete, try "help"\n', 1),
            (["addr", "add", "10.0.0.1", "10.0.0.2", "dev", "v0"],
             'ip: either "local" is duplicate, or "10.0.0.2" is garbage\n', 1),
            (["addr", "add", "10.0.0.1", "peer", "1.1.1.1", "peer", "2.2.2.2", "dev", "v0"],
             'ip: duplicate "peer": "2.2.2.2" is the second value\n', 1),
            (["addr", "add", "10.0.0.1", "dev", "eth0", "label", "eth1:x"],
             'ip: "dev" (eth0) must match "label" (eth1:x)\n', 1),
            (["addr", "add", "10.0.0.0/255.0.255.0", "dev", "v0"],
             'ip: an inet prefix is expected rather than "10.0.0.0/255.0.255.0"\n', 1),
            (["addr", "add", "10.0.0.256/8", "dev", "v0"],
             'ip: an inet prefix is expected rather than "10.0.0.256/8"\n', 1),
            (["-6", "addr", "add", "10.0.0.1/8", "dev", "v0"],
             'ip: an inet prefix is expected rather than "10.0.0.1/8"\n', 1),
            (["-0", "addr", "add", "10.0.0.1/8", "dev", "v0"],
             'ip: "10.0.0.1/8" may be inet prefix, but it is not allowed in this context\n', 1),
            (["addr", "add", "10.0.0.1", "brd", "x", "dev", "v0"],
             'ip: an inet address is expected rather than "x"\n', 1),
            (["-6", "addr", "add", "::1/128", "brd", "+", "dev", "v0"],
             "ip: broadcast can be set only for IPv4 addresses\n", 1),
            (["addr", "add", "10.0.0.1", "dev", "v0", "scope", "cosmic"],
             "ip: invalid argument 'cosmic' to 'scope'\n", 1),
            (["addr", "add", "10.0.0.1", "dev", "v0", "valid_lft", "0"],
             "valid_lft is zero\n", 1),
            (["addr", "add", "10.0.0.1", "dev", "v0", "valid_lft", "10"],
             "preferred_lft is greater than valid_lft\n", 1),
            (["addr", "add", "10.0.0.1", "dev", "v0", "valid_lft", "1x"],
             "ip: invalid argument '1x' to 'valid_lft'\n", 1),
            (["addr", "add", "10.0.0.1", "dev", "nosuch0"],
             "ip: can't find device 'nosuch0'\n", 1),
            (["addr", "flush"], "ip: flush requires an argument\n", 1),
            (["-0", "addr", "flush", "dev", "v0"], "ip: can't flush link addresses\n", 1),
            (["addr", "show", "v0", "v1"],
             'ip: either "dev" is duplicate, or "v1" is garbage\n', 1),
            (["addr", "show", "scope", "cosmic"], "ip: invalid argument 'cosmic' to 'scope'\n",
             1),
            (["route", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["route", "add", "10.1.0.0/16", "10.2.0.0/16"],
             'ip: either "to" is duplicate, or "10.2.0.0/16" is garbage\n', 1),
            (["route", "add", "10.1.0.0/16", "scope", "cosmic"],
             "ip: invalid argument 'cosmic' to 'scope'\n", 1),
            (["route", "add", "10.1.0.0/16", "table", "nosuch"],
             "ip: invalid argument 'nosuch' to 'table'\n", 1),
            (["route", "add", "10.1.0.0/16", "protocol", "nosuch"],
             "ip: invalid argument 'nosuch' to 'protocol'\n", 1),
            (["route", "add", "10.1.0.0/16", "metric", "x"],
             "ip: invalid argument 'x' to 'metric'\n", 1),
            (["route", "add", "10.1.0.0/16", "via"],
             'ip: command line is not complete, try "help"\n', 1),
            (["route", "get"], "ip: need at least destination address\n", 1),
            (["route", "flush"], 'ip: "ip route flush" requires an argument\n', 1),
            (["route", "show", "table", "nosuch"], "ip: invalid argument 'nosuch' to 'table'\n", 1),
            (["route", "show", "scope", "nosuch"], "ip: invalid argument 'nosuch' to 'scope'\n", 1),
            (["route", "show", "protocol", "nosuch"],
             "ip: invalid argument 'nosuch' to 'protocol'\n", 1),
            (["neigh", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["neigh", "flush"], 'ip: "ip neigh flush" requires an argument\n', 1),
            (["neigh", "show", "nud", "bogus"], "ip: invalid argument 'bogus' to 'nud state'\n",
             1),
            (["rule", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["rule", "add", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["rule", "add", "tos", "zz"], "ip: invalid argument 'zz' to 'TOS'\n", 1),
            (["rule", "add", "fwmark", "1/x"], "ip: invalid argument 'x' to 'fwmask'\n", 1),
            (["rule", "add", "table", "nosuch"], "ip: invalid argument 'nosuch' to 'table ID'\n",
             1),
            (["rule", "add", "nat", "1.2.3"], 'ip: an IP address is expected rather than "1.2.3"\n',
             1) if False else (["rule", "add", "nat", "x"],
                               'ip: an IP address is expected rather than "x"\n', 1),
            (["rule", "add", "realms", "nosuch/1"], "ip: invalid argument 'nosuch/1' to 'realms'\n",
             1),
            (["tunnel", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["tunnel", "add", "tun5", "remote", "1.2.3.4"],
             "ip: can't determine tunnel mode (ipip, gre or sit)\n", 1),
            (["tunnel", "add", "x", "mode", "ipip", "key", "5"],
             "ip: keys are not allowed with ipip and sit\n", 1),
            (["tunnel", "add", "g", "mode", "gre", "remote", "239.1.1.1"],
             "ip: broadcast tunnel requires a source address\n", 1),
            (["tunnel", "add", "g", "mode", "gre", "ttl", "64", "nopmtudisc"],
             "ip: ttl != 0 and noptmudisc are incompatible\n", 1),
            (["tunnel", "add", "g", "mode", "foo"], "ip: can't guess tunnel mode\n", 1),
            (["tunnel", "add", "g", "mode", "gre", "mode", "sit"],
             "ip: you managed to ask for more than one tunnel mode\n", 1),
            (["tunnel", "add", "g", "mode", "gre", "ttl", "300"],
             "ip: invalid argument '300' to 'TTL'\n", 1),
            (["tunnel", "add", "g", "h"], 'ip: either "name" is duplicate, or "h" is garbage\n', 1),
            (["tunnel", "add", "g", "mode", "gre", "dev", "nosuch0"],
             "ip: SIOCGIFINDEX: " + os.strerror(19) + "\n", 1),
            (["link", "frob"], "ip: invalid argument 'frob' to 'ip'\n", 1),
            (["link", "set", "up"], 'ip: "dev" requires an argument\n', 1),
            (["link", "set", "v0", "v1"],
             'ip: either "dev" is duplicate, or "v1" is garbage\n', 1),
            (["link", "set", "v0", "mtu", "1400", "mtu", "1300"],
             'ip: duplicate "mtu": "1300" is the second value\n', 1),
            (["link", "set", "v0", "mtu", "14x"], "ip: invalid argument '14x' to 'mtu'\n", 1),
            (["link", "set", "v0", "arp", "maybe"],
             'ip: argument of "arp" must be "on" or "off"\n', 1),
            (["link", "set", "v0", "type", "vlan"], "ip: invalid argument 'vlan' to 'type'\n",
             1),
            (["link", "set", "v0", "master", "nosuch0"], "ip: can't find device 'nosuch0'\n",
             1),
            (["link", "set", "nosuch0", "up"],
             "ip: SIOCGIFFLAGS: " + os.strerror(19) + "\n", 1),
            (["link", "add", "dev", "a", "dev", "b"],
             'ip: duplicate "dev": "b" is the second value\n', 1),
            (["link", "add", "x" * 16, "type", "veth"],
             f"ip: invalid argument '{'x' * 16}' to 'name'\n", 1),
            (["link", "add", "v9", "type", "vlan", "id", "70000"],
             "ip: invalid argument '70000' to 'id'\n", 1),
            (["link", "add", "v9", "type", "vlan", "protocol", "802.1x"],
             "ip: unknown VLAN encapsulation protocol '802.1x'\n", 1),
            (["link", "add", "v9", "type", "vlan", "gvrp", "yes"],
             'ip: argument of "gvrp" must be "on" or "off"\n', 1),
            (["link", "add", "v9", "type", "vlan", "colour", "red"],
             "ip: invalid argument 'colour' to 'type vlan'\n", 1),
            (["link", "add", "v9", "type", "vrf", "tabel", "5"],
             "ip: invalid argument 'tabel' to 'type vrf'\n", 1),
            (["link", "add", "v9", "address", "zz", "type", "bridge"],
             'ip: "zz" is invalid lladdr\n', 255),
        ]]


if args.inside:
    ETC = private_etc({"iproute2/README": "private\n"})
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    subprocess.run([IP, "link", "set", "lo", "down"], check=True)
    run_table(args, cases() + route_cases() + neigh_cases() + rule_cases() + tunnel_cases()
              + word_errors() + name_tables())
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
