#!/usr/bin/env python3
# The network listings on a fresh network namespace (loopback only, one
# route added): ip addr, link and route show, ifconfig and route -n.  Small
# enough to run on the armhf build under qemu-arm too.
# ctest-labels: smoke net
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, netns_reexec, private_etc, run_table  # noqa: E402
from netfix import batch  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
ONE = "\\       valid_lft forever preferred_lft forever\n"


def cases():
    return [
        Case("ip -o link", ["ip", "-o", "link", "show"],
             stdout="1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue qlen 1000\\"
                    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"),
        Case("ip -o addr", ["ip", "-o", "addr"],
             stdout="1: lo    inet 127.0.0.1/8 scope host lo" + ONE
                    + "1: lo    inet6 ::1/128 scope host " + ONE),
        Case("ip route show", ["ip", "route", "show"], stdout="10.0.0.0/8 dev lo scope link \n"),
        Case("ip route show table local", ["ip", "route", "show", "table", "local", "dev", "lo"],
             stdout="local 127.0.0.0/8 dev lo scope host  src 127.0.0.1 \n"
                    "local 127.0.0.1 dev lo scope host  src 127.0.0.1 \n"
                    "broadcast 127.255.255.255 dev lo scope link  src 127.0.0.1 \n"),
        Case("ifconfig", ["ifconfig"],
             stdout="lo        Link encap:Local Loopback  \n"
                    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                    "          inet6 addr: ::1/128 Scope:Host\n"
                    "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
                    "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
                    "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
                    "          collisions:0 txqueuelen:1000 \n"
                    "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n\n"),
        Case("route -n", ["route", "-n"],
             stdout="Kernel IP routing table\n"
                    "Destination     Gateway         Genmask         Flags Metric Ref    Use "
                    "Iface\n"
                    "10.0.0.0        0.0.0.0         255.0.0.0       U     0      0        0 lo\n"),
    ]


if args.inside:
    private_etc({})
    batch("link set lo up", "route add 10.0.0.0/8 dev lo")
    run_table(args, cases())
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
