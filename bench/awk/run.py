#!/usr/bin/env python3
"""awk benchmark: pelmora's awk beside Debian's mawk and gawk.

    bench/awk/run.py [PELMORA] [--lines N] [--runs R] [--cpu N] [--only TEXT]

Generates the input with gen.py (1,000,000 lines of 8 fields, about 55 MB)
in a temporary directory, then runs each workload R times (default 3) with
every implementation, in turn, and prints the median wall time and the peak
resident size of each, with pelmora's median time as a ratio of mawk's and
gawk's (the goal is at most 1.2 and 1.0) and, in brackets, the same ratios
of the best times.  The outputs of the three are compared;
a difference is reported (mawk prints large sums with %.6g).  Figures
only: nothing here passes or fails."""
import argparse
import os
import statistics
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

WORKLOADS = [
    ("sum a column", "{s+=$3} END{print s}"),
    ("count keys", "{c[$1]++} END{for(k in c)n++; print n}"),
    ("regex filter", "/ka.*ren/{print $2}"),
    ("gsub", '{gsub(/[0-9]+/,"N"); print}'),
    ("gsub a text", '{gsub(/a/, "AA"); print}'),
    ("printf", '{printf "%-10s %8.2f\\n",$1,$4}'),
    ("getline loop", "BEGIN{f=ARGV[1]; while ((getline l < f) > 0) n++; print n}"),
]


# Runs a program and reports its wall time and peak RSS.  A small static
# launcher does the fork, so the figure is not the peak of a copy of this
# Python process.
LAUNCHER = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    (void)argc;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int st;
    struct rusage ru;
    wait4(pid, &st, 0, &ru);
    clock_gettime(CLOCK_MONOTONIC, &b);
    fprintf(stderr, "%d %.6f %ld\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128,
            (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9, ru.ru_maxrss);
    return 0;
}
"""


def build_launcher(work):
    src = os.path.join(work, "launch.c")
    exe = os.path.join(work, "launch")
    with open(src, "w", encoding="ascii") as f:
        f.write(LAUNCHER)
    subprocess.run(["gcc", "-O2", "-static", "-o", exe, src], check=True)
    return exe


def run_once(launcher, argv, out_path):
    with open(out_path, "wb") as out:
        p = subprocess.run([launcher] + argv, stdout=out, stderr=subprocess.PIPE,
                           env=dict(os.environ, LC_ALL="C"))
    lines = p.stderr.decode(errors="replace").splitlines()
    status, elapsed, rss = lines[-1].split()
    if status != "0":
        sys.exit(f"{argv[0]} failed ({status}): " + "\n".join(lines[:-1]))
    return float(elapsed), int(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pelmora", nargs="?", default=os.path.join(ROOT, "build", "pelmora"))
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpu", type=int, help="run everything on this one processor")
    ap.add_argument("--only", default="", help="the workloads whose names hold this text")
    a = ap.parse_args()
    if a.cpu is not None:
        os.sched_setaffinity(0, {a.cpu})
    peers = [("mawk", shutil.which("mawk")), ("gawk", shutil.which("gawk"))]
    missing = [n for n, p in peers if not p]
    if missing:
        sys.exit("missing peers: " + " ".join(missing) + " (scripts/deps installs them)")
    with tempfile.TemporaryDirectory(prefix="awkbench.") as work:
        data = os.path.join(work, "input.txt")
        subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), data, str(a.lines)],
                       check=True)
        launcher = build_launcher(work)
        link = os.path.join(work, "awk")
        os.symlink(os.path.abspath(a.pelmora), link)
        impls = [("pelmora", link)] + peers
        size = os.path.getsize(data)
        print(f"input: {a.lines} lines, {size / 1e6:.1f} MB; median of {a.runs} runs; "
              f"load average {os.getloadavg()[0]:.2f}")
        print(f"{'workload':<14} {'pelmora':>14} {'mawk':>14} {'gawk':>14} {'/mawk':>6} {'/gawk':>6}"
              f"  (best: /mawk /gawk)")
        for name, prog in WORKLOADS:
            if a.only not in name:
                continue
            times = {}
            rss = {}
            outputs = {}
            for _ in range(a.runs):
                for impl, path in impls:
                    out = os.path.join(work, f"out.{impl}")
                    t, r = run_once(launcher, [path, prog, data], out)
                    times.setdefault(impl, []).append(t)
                    rss[impl] = max(rss.get(impl, 0), r)
            for impl, _ in impls:
                with open(os.path.join(work, f"out.{impl}"), "rb") as f:
                    outputs[impl] = f.read()
            med = {i: statistics.median(t) for i, t in times.items()}
            best = {i: min(t) for i, t in times.items()}
            cells = [f"{med[i]:6.3f}s {rss[i] / 1024:5.1f}M" for i, _ in impls]
            print(f"{name:<14} {cells[0]:>14} {cells[1]:>14} {cells[2]:>14} "
                  f"{med['pelmora'] / med['mawk']:6.2f} {med['pelmora'] / med['gawk']:6.2f}"
                  f"  ({best['pelmora'] / best['mawk']:.2f} {best['pelmora'] / best['gawk']:.2f})")
            for impl in ("mawk", "gawk"):
                if outputs[impl] != outputs["pelmora"]:
                    print(f"  (output differs from {impl})")


main()
