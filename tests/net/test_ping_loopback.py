#!/usr/bin/env python3
# ping and ping6 on the loopback interface of a network namespace this
# script makes: small enough for the armhf build under qemu-arm.
# ctest-labels: smoke net
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, netns_reexec, run_table  # noqa: E402
from netfix import batch  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
T = r"\d+\.\d{3}"


def answered(host, size=56, count=2):
    lines = "".join(f"{size + 8} bytes from {host}: seq={s} ttl=64 time={T} ms\n"
                    for s in range(count))
    return re.compile(re.escape(f"PING {host} ({host}): {size} data bytes\n") + lines +
                      re.escape(f"\n--- {host} ping statistics ---\n{count} packets transmitted, "
                                f"{count} packets received, 0% packet loss\n") +
                      f"round-trip min/avg/max = {T}/{T}/{T} ms\n")


def cases():
    return [
        Case("ping 127.0.0.1", ["ping", "-c", "2", "-A", "127.0.0.1"],
             stdout=answered("127.0.0.1")),
        Case("ping6 ::1", ["ping6", "-c", "2", "-A", "-s", "100", "::1"],
             stdout=answered("::1", 100)),
    ]


if args.inside:
    batch("link set lo up")
    run_table(args, cases())
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
