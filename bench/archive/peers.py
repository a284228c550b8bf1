#!/usr/bin/env python3
"""pelmora beside its peers on two loads, each command pinned to one core
(taskset), LC_ALL=C, the two programs alternating; medians of N runs with
their ranges, and the load (uptime) before and after:

  deep    tar -x and cpio -id of a tree DEPTH levels deep (a directory and
          a file at every level) beside GNU tar and GNU cpio, at each depth
          given: the time should grow with the depth, not its cube
  bzip2   bzip2 -9 of the generated text corpus beside Debian's bzip2:
          time and peak RSS (the outputs must be the same size)
  periodic  bzip2 -9 beside Debian's of inputs that repeat (the block sort's
          hard case): PERIODIC MB of "ab" repeated, of one random 1 KiB
          block repeated and of zeros

    peers.py PELMORA [deep] [bzip2] [periodic] [--depths 250,500,1000]
             [--size MB] [--periodic MB] [--runs N] [--cpu N] [--work DIR]

The time compared is the CPU time (user + system) of each command, steadier
than wall time on a busy machine."""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "compress"))
from corpus import corpus  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("pelmora")
p.add_argument("loads", nargs="*", default=["deep", "bzip2", "periodic"])
p.add_argument("--depths", default="250,500,1000")
p.add_argument("--size", type=int, default=100, help="bzip2 corpus in MB")
p.add_argument("--periodic", type=int, default=20, help="periodic inputs in MB")
p.add_argument("--runs", type=int, default=7)
p.add_argument("--cpu", default="1", help="the core every command runs on")
p.add_argument("--work", default=None)
a = p.parse_args()
pel = os.path.abspath(a.pelmora)
work = a.work or tempfile.mkdtemp(prefix="pelbench.", dir="/dev/shm")
os.makedirs(work, exist_ok=True)
ENV = dict(os.environ, LC_ALL="C")

# Commands start from a small static launcher, so the peak RSS is the
# command's own and not this Python process's pages.
launcher = os.path.join(work, "launch")
subprocess.run(["gcc", "-O2", "-static", "-o", launcher,
                os.path.join(HERE, "..", "everyday", "launch.c")], check=True)
links = os.path.join(work, "bin")
os.makedirs(links, exist_ok=True)
for name in ("tar", "cpio", "bzip2"):
    # (A work directory kept from a run of another build gets new links.)
    if os.path.lexists(os.path.join(links, name)):
        os.unlink(os.path.join(links, name))
    os.symlink(pel, os.path.join(links, name))


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def one_run(argv, stdin, stdout, cwd, before):
    """(wall s, cpu s, peak KiB) of one pinned run."""
    if before:
        before()
    r = subprocess.run(["taskset", "-c", a.cpu, launcher, stdin, stdout] + argv,
                       capture_output=True, text=True, check=True, cwd=cwd, env=ENV)
    ns, kb, status, cpu_us = (int(x) for x in r.stdout.split())
    if status != 0:
        sys.exit(f"{argv} failed with status {status}")
    return ns / 1e9, cpu_us / 1e6, kb


def pair(label, ours, theirs, stdin="/dev/null", stdout="/dev/null", cwd=None, before=None):
    """Both commands a.runs times, alternating (the peer first every other
    round); prints the medians of CPU time with their ranges, the median
    wall time, the largest peak RSS, and the ratio of the CPU medians with
    the range of the per-round ratios."""
    got = ([], [])
    for r in range(a.runs):
        order = [(0, ours), (1, theirs)]
        for i, argv in order[::-1] if r % 2 else order:
            got[i].append(one_run(argv, stdin, stdout, cwd, before))
    cpus = [[g[1] for g in side] for side in got]
    med = [statistics.median(c) for c in cpus]
    wall = [statistics.median(g[0] for g in side) for side in got]
    ratios = sorted(o / max(t, 1e-6) for o, t in zip(*cpus))
    rss = [max(g[2] for g in side) for side in got]
    print(f"{label:28} ours {med[0]:7.3f} s ({min(cpus[0]):.3f}-{max(cpus[0]):.3f}) "
          f"wall {wall[0]:7.3f} {rss[0]:7} KiB | peer {med[1]:7.3f} s "
          f"({min(cpus[1]):.3f}-{max(cpus[1]):.3f}) wall {wall[1]:7.3f} {rss[1]:7} KiB | "
          f"{med[0] / max(med[1], 1e-6):5.2f}x ({ratios[0]:.2f}-{ratios[-1]:.2f})", flush=True)


def remove(path):
    # rm: Python's rmtree recurses once per level and gives up near 1000.
    subprocess.run(["rm", "-rf", path], check=True)


def fresh(path):
    def clear():
        remove(path)
        os.makedirs(path)
    return clear


def deep(depth):
    """GNU tar and GNU cpio (newc) archives of a tree depth levels deep."""
    tree = os.path.join(work, f"tree{depth}")
    tar = os.path.join(work, f"deep{depth}.tar")
    cpio = os.path.join(work, f"deep{depth}.cpio")
    if not os.path.exists(cpio):
        remove(tree)
        os.makedirs(tree)
        at = os.open(tree, os.O_RDONLY)
        for _ in range(depth):
            os.mkdir("d", dir_fd=at)
            inner = os.open("d", os.O_RDONLY, dir_fd=at)
            os.close(at)
            at = inner
            fd = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=at)
            os.write(fd, b"x\n")
            os.close(fd)
        os.close(at)
        subprocess.run(["tar", "-cf", tar, "d"], cwd=tree, check=True)
        names = subprocess.run(["find", "d"], cwd=tree, capture_output=True, check=True).stdout
        with open(cpio, "wb") as out:
            subprocess.run(["cpio", "-o", "--quiet", "-H", "newc"], cwd=tree, input=names,
                           stdout=out, check=True)
        remove(tree)
    out = os.path.join(work, "out")
    pair(f"tar -x, {depth} deep", [links + "/tar", "-xf", tar], ["/usr/bin/tar", "-xf", tar],
         cwd=out, before=fresh(out))
    pair(f"cpio -id, {depth} deep", [links + "/cpio", "-id"], ["/usr/bin/cpio", "-id", "--quiet"],
         stdin=cpio, cwd=out, before=fresh(out))
    remove(out)


print(f"before: {uptime()}")
print(f"runs: {a.runs} per program, pinned to core {a.cpu}; CPU time (user + system) median "
      f"(range), wall time median, largest peak RSS; ratio ours/peer of the CPU medians "
      f"(range over rounds)")
if "deep" in a.loads:
    for d in a.depths.split(","):
        deep(int(d))
if "bzip2" in a.loads:
    text = os.path.join(work, "corpus.txt")
    corpus(text, a.size * 1000 * 1000)
    ours_out, theirs_out = os.path.join(work, "ours.bz2"), os.path.join(work, "theirs.bz2")
    pair(f"bzip2 -9 of {a.size} MB", [links + "/bzip2", "-9"], ["/usr/bin/bzip2", "-9", "-c"],
         stdin=text, stdout=ours_out)
    one_run([links + "/bzip2", "-9"], text, ours_out, None, None)
    one_run(["/usr/bin/bzip2", "-9", "-c"], text, theirs_out, None, None)
    print(f"output: ours {os.path.getsize(ours_out)} bytes, Debian's "
          f"{os.path.getsize(theirs_out)} bytes")
if "periodic" in a.loads:
    size = a.periodic * 1000 * 1000
    block = random.Random(2026).randbytes(1024)
    for name, unit in (("ab", b"ab"), ("1 KiB random", block), ("zeros", b"\0" * 4096)):
        path = os.path.join(work, "periodic-" + name.replace(" ", "-"))
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write((unit * (size // len(unit) + 1))[:size])
        ours_out, theirs_out = os.path.join(work, "ours.bz2"), os.path.join(work, "theirs.bz2")
        pair(f"bzip2 -9, {a.periodic} MB {name}", [links + "/bzip2", "-9"],
             ["/usr/bin/bzip2", "-9", "-c"], stdin=path, stdout=ours_out)
        one_run(["/usr/bin/bzip2", "-9", "-c"], path, theirs_out, None, None)
        print(f"  output: ours {os.path.getsize(ours_out)} bytes, Debian's "
              f"{os.path.getsize(theirs_out)} bytes")
print(f"after: {uptime()}")
if not a.work:
    remove(work)
