#!/usr/bin/env python3
# traceroute and traceroute6 across a chain of network namespaces this
# script makes (source, two forwarding routers, destination;
# netfix.router_chain) with unreachable and blackhole routes on the first
# router and a narrower link between the routers.
# ctest-labels: net
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, netns_reexec, private_etc,  # noqa: E402
                        reachable_program, run_table)
from netfix import router_chain  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
T = r"  \d+\.\d{3} ms"   # one probe's round trip


def head(host, address=None, size=46, source=""):
    return re.escape(f"traceroute to {host} ({address or host}){source}, 30 hops max, "
                     f"{size} byte packets\n")


def hop(n, who, probes=1, mark=""):
    """A hop line: the answering address once, then each probe's time."""
    return f"{n:2d}" + re.escape(f"  {who}") + "".join(T + re.escape(mark) for _ in range(probes)) + "\n"


def rx(text):
    return re.compile(text)


def cases():
    return [
        Case("three hops, numeric", ["traceroute", "-n", "-q", "2", "10.3.0.2"],
             stdout=rx(head("10.3.0.2") + hop(1, "10.1.0.2", 2) + hop(2, "10.2.0.2", 2) +
                       hop(3, "10.3.0.2", 2))),
        Case("names from the hosts file", ["traceroute", "-q", "1", "far.test"],
             stdout=rx(head("far.test", "10.3.0.2") + hop(1, "r1.test (10.1.0.2)") +
                       hop(2, "10.2.0.2 (10.2.0.2)") + hop(3, "far.test (10.3.0.2)"))),
        # An answer to 10.1.0.3 just before: the ICMP limiter once emptied
        # the bucket the router's unreachable answers draw on, and one of
        # the three probes below went unanswered.
        Case("time exceeded for 10.1.0.3", ["traceroute", "-n", "-q", "1", "-m", "1", "-s",
                                            "10.1.0.3", "10.3.0.2"],
             stdout=rx(head("10.3.0.2", source=" from 10.1.0.3").replace("30", "1") +
                       hop(1, "10.1.0.2"))),
        Case("host unreachable ends the trace",
             ["traceroute", "-n", "10.9.0.1"],
             stdout=rx(head("10.9.0.1") + hop(1, "10.1.0.2", 3, " !H"))),
        Case("-q 1: one unreachable answer ends it", ["traceroute", "-n", "-q", "1", "10.9.0.1"],
             stdout=rx(head("10.9.0.1") + hop(1, "10.1.0.2", 1, " !H"))),
        Case("no answer: a star per probe up to -m",
             ["traceroute", "-n", "-q", "1", "-w", "1", "-m", "2", "10.8.0.1"],
             stdout=rx(head("10.8.0.1").replace("30", "2") + r" 1  \*\n 2  \*\n")),
        Case("-f starts further out; bigger packets; -p and -t",
             ["traceroute", "-n", "-q", "1", "-f", "2", "-p", "40000", "-t", "16", "10.3.0.2",
              "100"],
             stdout=rx(head("10.3.0.2", size=100) + hop(2, "10.2.0.2") + hop(3, "10.3.0.2"))),
        Case("-v shows the size and where the answer went",
             ["traceroute", "-n", "-v", "-q", "1", "-m", "1", "10.3.0.2"],
             stdout=rx(head("10.3.0.2").replace("30", "1") +
                       re.escape(" 1  10.1.0.2 54 bytes to 10.1.0.1") + T + "\n")),
        Case("-s as root", ["traceroute", "-n", "-q", "1", "-s", "10.1.0.1", "10.2.0.2"],
             stdout=rx(head("10.2.0.2", source=" from 10.1.0.1") + hop(1, "10.1.0.2") +
                       hop(2, "10.2.0.2"))),
        Case("-r: on-link without routing; -z pauses between probes",
             ["traceroute", "-n", "-r", "-q", "2", "-z", "20", "10.1.0.2"],
             stdout=rx(head("10.1.0.2") + hop(1, "10.1.0.2", 2))),
        Case("-i interface", ["traceroute", "-n", "-q", "1", "-i", "s0", "10.2.0.2"],
             stdout=rx(head("10.2.0.2") + hop(1, "10.1.0.2") + hop(2, "10.2.0.2"))),
        Case("fragmentation needed on a narrower link",
             ["traceroute", "-n", "-q", "1", "10.3.0.2", "1400"],
             stdout=rx(head("10.3.0.2", size=1400) + hop(1, "10.1.0.2") +
                       hop(2, "10.1.0.2", 1, " !F-1280"))),
        Case("traceroute6", ["traceroute6", "-n", "-q", "1", "fd03::2"],
             stdout=rx(head("fd03::2", size=72) + hop(1, "fd01::2") + hop(2, "fd02::2") +
                       hop(3, "fd03::2"))),
        Case("traceroute -6 to an unreachable route", ["traceroute", "-6", "-n", "fd09::1"],
             stdout=rx(head("fd09::1", size=72) + hop(1, "fd01::2", 3, " !N"))),
        Case("BYTES below the default", ["traceroute", "10.3.0.2", "45"],
             stderr="traceroute: number 45 is not in 46..32768 range\n", status=1),
        Case("traceroute6 BYTES below its default", ["traceroute6", "fd03::2", "71"],
             stderr="traceroute6: number 71 is not in 72..32768 range\n", status=1),
        Case("-m out of range", ["traceroute", "-m", "256", "10.3.0.2"],
             stderr="traceroute: number 256 is not in 1..255 range\n", status=1),
        Case("-f beyond -m", ["traceroute", "-m", "5", "-f", "6", "10.3.0.2"],
             stderr="traceroute: number 6 is not in 1..5 range\n", status=1),
        Case("no host", ["traceroute", "-n"], stderr=usage("traceroute"), status=1),
        Case("-s needs root", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               reachable_program(args.pelmora), "traceroute", "-s", "10.1.0.1", "10.3.0.2"],
             via_path="/usr/bin/setpriv", stderr="traceroute: you must be root\n", status=1),
    ]


if args.inside:
    private_etc({"hosts": "127.0.0.1 localhost\n10.3.0.2 far.test\n10.1.0.2 r1.test\n"})
    namespaces = router_chain()
    namespaces[0].ip("link set r1b mtu 1280")
    namespaces[1].ip("link set r2a mtu 1280")
    try:
        run_table(args, cases())
    finally:
        for ns in namespaces:
            ns.close()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
