#!/usr/bin/python3
"""top beside procps top: `top -b -n 20 -d 0` in a PID namespace holding
2,000 sleeping processes, processor time (user + system) and peak RSS,
medians of several runs alternating the two.  Needs root (namespaces).

usage: bench/top/run.py [--pelmora PATH] [--runs N] [--sleepers N]"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# Inside the namespace: start the sleepers, wait until all are there, then
# run each top in turn under GNU time's successor, /usr/bin/time.
INNER = r'''
set -e
n=$1; runs=$2; ours=$3
i=0
while [ $i -lt $n ]; do sleep 100000 & i=$((i+1)); done
while [ $(ls -d /proc/[0-9]* | wc -l) -lt $n ]; do sleep 0.1; done
r=0
while [ $r -lt $runs ]; do
    /usr/bin/time -f "procps %U %S %M" /usr/bin/top -b -n 20 -d 0 >/dev/null
    /usr/bin/time -f "pelmora %U %S %M" "$ours" top -b -n 20 -d 0 >/dev/null
    r=$((r+1))
done
kill $(jobs -p) 2>/dev/null || true
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pelmora", default=os.path.join(ROOT, "build", "pelmora"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--sleepers", type=int, default=2000)
    a = p.parse_args()
    env = dict(os.environ, LC_ALL="C", COLUMNS="200", LINES="50", TERM="xterm")
    out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", INNER, "sh",
                          str(a.sleepers), str(a.runs), os.path.abspath(a.pelmora)],
                         env=env, stderr=subprocess.PIPE, text=True, check=True).stderr
    rows = {"procps": [], "pelmora": []}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] in rows:
            rows[parts[0]].append((float(parts[1]) + float(parts[2]), int(parts[3])))
    if not rows["procps"] or not rows["pelmora"]:
        sys.exit("no measurements:\n" + out)
    cpu = {k: statistics.median(c for c, _ in v) for k, v in rows.items()}
    rss = {k: statistics.median(m for _, m in v) for k, v in rows.items()}
    print(f"top -b -n 20 -d 0, {a.sleepers} sleepers, median of {a.runs}")
    print(f"{'':10} {'cpu s':>8} {'rss KB':>8}")
    for k in ("procps", "pelmora"):
        print(f"{k:10} {cpu[k]:8.3f} {rss[k]:8.0f}")
    print(f"{'ratio':10} {cpu['pelmora'] / cpu['procps']:8.2f} "
          f"{rss['pelmora'] / rss['procps']:8.2f}")


main()
