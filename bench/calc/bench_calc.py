#!/usr/bin/env python3
"""Time and peak memory of pelmora's bc and dc beside Debian's, per workload.

Each workload runs alternately under both programs, several rounds; the
median wall time, the ratio (pelmora / Debian: the goal is 1.0 or less)
and the peak resident memory of one run are printed.  Figures only:
nothing passes or fails.  Output goes to /dev/null (the line length is 0
for both, so both print the same bytes).

Usage: bench_calc.py [--pelmora PATH] [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Peak RSS is read by a tiny static launcher: a child forked from Python
# would count Python's own pages.
LAUNCHER = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    (void)argc;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 2);
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    fprintf(stderr, "%ld\n", ru.ru_maxrss);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
"""

WORKLOADS = [
    ("bc -l: scale=2000; 4*a(1)", "bc", ["-l"], "scale=2000; 4*a(1)\n"),
    ("bc: 10000! by a loop", "bc", [], "f=1; for(i=2;i<=10000;i++) f*=i; f\n"),
    ("bc: 2^200000", "bc", [], "2^200000\n"),
    ("bc: scale=5000; sqrt(2)", "bc", [], "scale=5000; sqrt(2)\n"),
    ("dc: 2 200000 ^ p", "dc", [], "2 200000 ^ p\n"),
]


def run_once(argv, executable, program, launcher):
    """Wall seconds and peak RSS (KiB) of one run with the program on stdin."""
    env = dict(os.environ, BC_LINE_LENGTH="0", DC_LINE_LENGTH="0", LC_ALL="C")
    env.pop("BC_ENV_ARGS", None)
    env.pop("POSIXLY_CORRECT", None)
    start = time.perf_counter()
    p = subprocess.run([launcher, executable] + argv, input=program.encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    seconds = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{argv} failed")
    return seconds, int(p.stderr.decode().split()[-1])


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    p = argparse.ArgumentParser()
    p.add_argument("--pelmora", default=os.path.join(root, "build", "pelmora"))
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    pelmora = os.path.abspath(a.pelmora)
    peers = {"bc": shutil.which("bc"), "dc": shutil.which("dc")}
    if not all(peers.values()):
        sys.exit("Debian's bc and dc are needed (apt-get install bc dc)")
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "launch.c"), "w") as f:
        f.write(LAUNCHER)
    launcher = os.path.join(work, "launch")
    subprocess.run(["gcc", "-O2", "-static", "-o", launcher, os.path.join(work, "launch.c")],
                   check=True)
    print(f"{'workload':28} {'pelmora':>10} {'Debian':>10} {'ratio':>6} "
          f"{'RSS pelmora':>12} {'RSS Debian':>11}")
    for name, applet, options, program in WORKLOADS:
        ours, theirs, rss = [], [], [0, 0]
        for _ in range(a.rounds):
            t, m = run_once([applet] + options, pelmora, program, launcher)
            ours.append(t)
            rss[0] = max(rss[0], m)
            t, m = run_once([applet] + options, peers[applet], program, launcher)
            theirs.append(t)
            rss[1] = max(rss[1], m)
        o, d = statistics.median(ours), statistics.median(theirs)
        print(f"{name:28} {o * 1000:8.1f}ms {d * 1000:8.1f}ms {o / d:6.2f} "
              f"{rss[0]:9} KiB {rss[1]:8} KiB")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
