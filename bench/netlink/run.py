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
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"


def build_launcher(work):
    """The everyday benchmark's small static launcher: a child forked from
    it has its own peak resident size, not Python's."""
    exe = os.path.join(work, "launch")
    subprocess.run(["gcc", "-O2", "-static", "-o", exe,
                    os.path.join(ROOT, "bench", "everyday", "launch.c")], check=True)
    return exe


def measure(launcher, argv):
    """Wall seconds and peak RSS (KiB) of one run, output discarded."""
    r = subprocess.run([launcher, "/dev/null", "/dev/null"] + argv, capture_output=True,
                       text=True, check=True)
    ns, kib, status = r.stdout.split()[:3]
    if status != "0":
        sys.exit(f"{argv} failed with status {status}")
    return int(ns) / 1e9, int(kib)


def add_routes(count):
    lines = "".join(f"route add 10.{20 + i // 250 // 250}.{i // 250 % 250}.{i % 250}/32 dev v0\n"
                    for i in range(count))
    subprocess.run([IP, "-batch", "-"], input=lines.encode(), check=True)


def main_inside(a):
    subprocess.run([IP, "link", "add", "v0", "type", "veth", "peer", "name", "v1"], check=True)
    for dev in ("v0", "v1", "lo"):
        subprocess.run([IP, "link", "set", dev, "up"], check=True)
    add_routes(a.routes)
    work = tempfile.mkdtemp(prefix="pelbench.")
    launcher = build_launcher(work)
    link = os.path.join(work, "ip")  # pelmora picks the applet by its name
    os.symlink(a.pelmora, link)
    results = {}
    tools = {"pelmora": link, "iproute2": shutil.which(IP) or IP}
    for work_name, words in (("show", ["route", "show"]),
                             ("flush", ["route", "flush", "table", "main"])):
        for _ in range(a.runs):
            for name, program in tools.items():
                results.setdefault((work_name, name), []).append(
                    measure(launcher, [program] + words))
                if work_name == "flush":
                    add_routes(a.routes)
    shutil.rmtree(work)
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
