#!/usr/bin/env python3
"""tar c and tar x of a tree of many small files and of one large file
beside GNU tar, and extraction of a large zip beside Info-ZIP unzip: wall
time, CPU time and peak RSS: medians of N runs, the two programs
alternating.

    bench.py PELMORA [--files N] [--big MB] [--zip MB] [--runs N] [--work DIR]"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

p = argparse.ArgumentParser()
p.add_argument("pelmora")
p.add_argument("--files", type=int, default=100000)
p.add_argument("--big", type=int, default=1000, help="large file in MB")
p.add_argument("--zip", type=int, default=200, help="zip contents in MB")
p.add_argument("--runs", type=int, default=3)
p.add_argument("--work", default=None)
a = p.parse_args()
pel = os.path.abspath(a.pelmora)
work = a.work or tempfile.mkdtemp(prefix="pelbench.", dir="/dev/shm")
os.makedirs(work, exist_ok=True)
# The toolbox picks the applet by the name it is started as.
links = os.path.join(work, "bin")
os.makedirs(links, exist_ok=True)
for name in ("tar", "unzip"):
    if not os.path.lexists(os.path.join(links, name)):
        os.symlink(pel, os.path.join(links, name))
rnd = random.Random(2026)


def one_run(argv, cwd, executable, before=None):
    """Wall time, CPU time and peak RSS of one run (CPU and RSS taken by
    /usr/bin/time: a child forked from Python would start with Python's
    resident size)."""
    report = os.path.join(work, "rss")
    if before:
        before()
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M %U %S", "--",
                             executable] + argv[1:], cwd=cwd, stdout=subprocess.DEVNULL)
    if proc.wait() != 0:
        sys.exit(f"{argv} failed")
    wall = time.monotonic() - start
    rss, user, system = open(report).read().split()[-3:]
    return wall, float(user) + float(system), int(rss)


def measure_pair(label, programs, cwd, before=None):
    """Runs the two programs in turn, a.runs times each, alternating; one
    row per program with the medians of wall and CPU time and the largest
    peak RSS."""
    runs = [[], []]
    for _ in range(a.runs):
        for i, (who, argv, exe) in enumerate(programs):
            runs[i].append(one_run(argv, cwd, exe, before))
    for (who, _, _), got in zip(programs, runs):
        rows.append((label, who, statistics.median(r[0] for r in got),
                     statistics.median(r[1] for r in got), max(r[2] for r in got)))


def fresh(path):
    def clear():
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    return clear


small = os.path.join(work, "small")
if not os.path.exists(small):
    for i in range(a.files):
        d = os.path.join(small, "d%03d" % (i % 500))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%06d" % i), "wb") as f:
            f.write(rnd.randbytes(rnd.randint(0, 2048)))
big = os.path.join(work, "bigdir")
if not os.path.exists(big):
    os.makedirs(big)
    with open(os.path.join(big, "big"), "wb") as f:
        block = rnd.randbytes(1 << 20)
        for _ in range(a.big):
            f.write(block)
zipdir = os.path.join(work, "zipsrc")
zipfile_path = os.path.join(work, "z.zip")
if not os.path.exists(zipfile_path):
    os.makedirs(zipdir)
    words = [rnd.randbytes(8).hex() for _ in range(5000)]
    for i in range(40):
        with open(os.path.join(zipdir, "t%02d.txt" % i), "w") as f:
            left = a.zip * 1000000 // 40
            while left > 0:
                line = " ".join(rnd.choices(words, k=12)) + "\n"
                f.write(line)
                left -= len(line)
    subprocess.run(["zip", "-qr", zipfile_path, "."], cwd=zipdir, check=True)

rows = []
out = os.path.join(work, "out")
for label, tree in (("%d small files" % a.files, small), ("one %d MB file" % a.big, big)):
    archive = os.path.join(work, "a.tar")
    measure_pair("tar c, " + label, (("pelmora", ["tar", "-cf", archive, "."], links + "/tar"),
                                     ("GNU tar", ["tar", "-cf", archive, "."], "/usr/bin/tar")), tree)
    measure_pair("tar x, " + label, (("pelmora", ["tar", "-xf", archive], links + "/tar"),
                                     ("GNU tar", ["tar", "-xf", archive], "/usr/bin/tar")),
                 out, before=fresh(out))
    os.unlink(archive)
measure_pair("unzip of %d MB" % a.zip, (("pelmora", ["unzip", "-qo", zipfile_path], links + "/unzip"),
                                        ("Info-ZIP", ["unzip", "-qo", zipfile_path], "/usr/bin/unzip")),
             out, before=fresh(out))
shutil.rmtree(out, ignore_errors=True)

print("%-26s %-9s %8s %8s %10s" % ("case", "program", "wall s", "cpu s", "peak KiB"))
for case, who, wall, cpu, rss in rows:
    print("%-26s %-9s %8.2f %8.2f %10d" % (case, who, wall, cpu, rss))
for i in range(0, len(rows), 2):
    print("%-26s ratio %.2fx wall, %.2fx cpu" % (rows[i][0], rows[i][2] / rows[i + 1][2],
                                                 rows[i][3] / max(rows[i + 1][3], 1e-9)))
if not a.work:
    shutil.rmtree(work)
