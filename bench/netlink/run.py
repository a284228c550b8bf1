#!/usr/bin/python3
"""ip route show and ip route flush over many routes, pelmora beside
Debian's iproute2: wall time and peak resident memory, medians of
alternating runs, and the ratios (pelmora / iproute2).  Goal: at most 1.5
times iproute2's time.  Everything happens inside a network namespace the
script makes (it re-runs itself there with unshare); nothing passes or fails.

Usage: run.py [--pelmora PATH] [--routes N] [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"


def measure(argv, executable=None):
    """Wall seconds and peak RSS (KiB) of one run, output discarded."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, executable=executable, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv} failed with status {status}")
    return wall, usage.ru_maxrss


def add_routes(count):
    lines = "".join(f"route add 10.{20 + i // 250 // 250}.{i // 250 % 250}.{i % 250}/32 dev v0\n"
                    for i in range(count))
    subprocess.run([IP, "-batch", "-"], input=lines.encode(), check=True)


def main_inside(a):
    subprocess.run([IP, "link", "add", "v0", "type", "veth", "peer", "name", "v1"], check=True)
    for dev in ("v0", "v1", "lo"):
        subprocess.run([IP, "link", "set", dev, "up"], check=True)
    add_routes(a.routes)
    results = {}
    tools = {"pelmora": ([a.pelmora, "ip"], a.pelmora), "iproute2": ([IP], None)}
    for _ in range(a.runs):
        for name, (prefix, exe) in tools.items():
            argv = (["ip"] if exe else prefix) + ["route", "show"]
            results.setdefault(("show", name), []).append(measure(argv, exe))
    for _ in range(a.runs):
        for name, (prefix, exe) in tools.items():
            argv = (["ip"] if exe else prefix) + ["route", "flush", "table", "main"]
            results.setdefault(("flush", name), []).append(measure(argv, exe))
            add_routes(a.routes)
    print(f"{a.routes} routes, {a.runs} runs each; medians")
    print(f"{'workload':10} {'pelmora s':>10} {'iproute2 s':>11} {'time ratio':>11} "
          f"{'pel KiB':>9} {'ipr KiB':>9} {'RSS ratio':>10} {'goal':>5}")
    for work in ("show", "flush"):
        p = results[(work, "pelmora")]
        r = results[(work, "iproute2")]
        pt, rt = statistics.median(x[0] for x in p), statistics.median(x[0] for x in r)
        pm, rm = statistics.median(x[1] for x in p), statistics.median(x[1] for x in r)
        print(f"{work:10} {pt:10.3f} {rt:11.3f} {pt / rt:11.2f} {pm:9.0f} {rm:9.0f} "
              f"{pm / rm:10.2f} {1.5:5.1f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pelmora", default=os.path.join(ROOT, "build", "pelmora"))
    p.add_argument("--routes", type=int, default=50000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    a.pelmora = os.path.abspath(a.pelmora)
    if a.inside:
        main_inside(a)
        return
    cmd = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    cmd += [sys.executable, os.path.abspath(__file__), "--inside", "--pelmora", a.pelmora,
            "--routes", str(a.routes), "--runs", str(a.runs)]
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
