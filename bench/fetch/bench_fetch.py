#!/usr/bin/env python3
"""Throughput and peak memory of kt4-fetch beside curl, over loopback HTTPS.

Both clients download the same body (1 GiB by default) from the same test
server to /dev/null, alternating, several rounds.  Prints figures only: the
median wall time and throughput of each, the throughput ratio, peak resident
memory and CPU time.  Nothing passes or fails.

Usage: bench_fetch.py --fetch PATH [--size BYTES] [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "fetch"))

import fetchlib  # noqa: E402

GNU_TIME = "/usr/bin/time"


def measure(cmd, scratch):
    """Runs cmd under GNU time; returns (seconds, peak RSS in KiB, CPU seconds).

    GNU time's own small process is what forks the client, so the peak
    resident size is the client's alone (a child forked straight from this
    Python process would start out with the interpreter's pages counted)."""
    report = os.path.join(scratch, "time.out")
    start = time.monotonic()
    proc = subprocess.run([GNU_TIME, "-o", report, "-f", "%M %U %S", *cmd],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed with status {proc.returncode}")
    with open(report) as f:
        rss, user, system = f.read().split()[-3:]
    return seconds, int(rss), float(user) + float(system)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fetch", required=True, help="the kt4-fetch executable")
    ap.add_argument("--size", type=int, default=1 << 30, help="body size in bytes")
    ap.add_argument("--rounds", type=int, default=3)
    opts = ap.parse_args()
    if not shutil.which("curl"):
        raise SystemExit("curl is needed as the point of comparison")
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"{GNU_TIME} (Debian package time) is needed for peak memory")

    root = tempfile.mkdtemp(prefix="kt4-fetch-bench.")
    peers = None
    try:
        pki = fetchlib.Pki(root)
        peers = fetchlib.Peers(root, pki)
        url = f"https://127.0.0.1:{peers.https_port}/big?size={opts.size}"
        clients = {
            "kt4-fetch": [os.path.abspath(opts.fetch), "-O", "/dev/null",
                          "-ca", pki.path("ca.pem"), url],
            "curl": ["curl", "-s", "-o", "/dev/null", "--cacert", pki.path("ca.pem"), url],
        }
        results = {name: [] for name in clients}
        for _ in range(opts.rounds):
            for name, cmd in clients.items():
                results[name].append(measure(cmd, root))
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)

    mib = opts.size / (1 << 20)
    curl_version = subprocess.run(["curl", "--version"], capture_output=True,
                                  text=True).stdout.split()[1]
    print(f"body {mib:.0f} MiB over loopback HTTPS to /dev/null, {opts.rounds} rounds "
          f"(medians; peak RSS the largest), curl {curl_version}")
    print(f"{'client':<10} {'seconds':>8} {'MiB/s':>8} {'peak RSS KiB':>13} {'CPU s':>7}")
    speed = {}
    for name, runs in results.items():
        seconds = statistics.median(r[0] for r in runs)
        rss = max(r[1] for r in runs)
        cpu = statistics.median(r[2] for r in runs)
        speed[name] = mib / seconds
        print(f"{name:<10} {seconds:8.2f} {speed[name]:8.0f} {rss:13d} {cpu:7.2f}")
    print(f"throughput ratio kt4-fetch/curl: {speed['kt4-fetch'] / speed['curl']:.2f}")


if __name__ == "__main__":
    main()
