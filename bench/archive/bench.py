#!/usr/bin/env python3
"""tar c and tar x of a tree of many small files and of one large file
beside GNU tar, and extraction of a large zip beside Info-ZIP unzip: wall
time, CPU time and peak RSS, the best of N runs.

    bench.py PELMORA [--files N] [--big MB] [--zip MB] [--runs N] [--work DIR]"""
import argparse
import os
import random
import shutil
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


def measure(argv, cwd, executable, before=None):
    """Best wall time of the runs, with that run's CPU time and peak RSS
    (taken by /usr/bin/time: a child forked from Python would start with
    Python's resident size)."""
    best = None
    report = os.path.join(work, "rss")
    for _ in range(a.runs):
        if before:
            before()
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M %U %S", "--",
                                 executable] + argv[1:], cwd=cwd, stdout=subprocess.DEVNULL)
        if proc.wait() != 0:
            sys.exit(f"{argv} failed")
        wall = time.monotonic() - start
        rss, user, system = open(report).read().split()[-3:]
        cpu = float(user) + float(system)
        if best is None or wall < best[0]:
            best = (wall, cpu, int(rss))
    return best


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
    for who, argv, exe in (("pelmora", ["tar", "-cf", archive, "."], links + "/tar"),
                           ("GNU tar", ["tar", "-cf", archive, "."], "/usr/bin/tar")):
        rows.append(("tar c, " + label, who) + measure(argv, tree, exe))
    for who, argv, exe in (("pelmora", ["tar", "-xf", archive], links + "/tar"),
                           ("GNU tar", ["tar", "-xf", archive], "/usr/bin/tar")):
        rows.append(("tar x, " + label, who) + measure(argv, out, exe, before=fresh(out)))
    os.unlink(archive)
for who, argv, exe in (("pelmora", ["unzip", "-qo", zipfile_path], links + "/unzip"),
                       ("Info-ZIP", ["unzip", "-qo", zipfile_path], "/usr/bin/unzip")):
    rows.append(("unzip of %d MB" % a.zip, who) + measure(argv, out, exe, before=fresh(out)))
shutil.rmtree(out, ignore_errors=True)

print("%-26s %-9s %8s %8s %10s" % ("case", "program", "wall s", "cpu s", "peak KiB"))
for case, who, wall, cpu, rss in rows:
    print("%-26s %-9s %8.2f %8.2f %10d" % (case, who, wall, cpu, rss))
for i in range(0, len(rows), 2):
    print("%-26s ratio %.2fx wall, %.2fx cpu" % (rows[i][0], rows[i][2] / rows[i + 1][2],
                                                 rows[i][3] / max(rows[i + 1][3], 1e-9)))
if not a.work:
    shutil.rmtree(work)
