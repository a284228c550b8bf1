#!/usr/bin/env python3
"""The compressors and decompressors beside Debian's: wall and CPU time,
peak RSS and output size of each over a generated text corpus.

    bench.py PELMORA [--size MB] [--runs N] [--work DIR]

Each command reads the corpus (or the peer's compressed form of it) from a
file on standard input and writes to a file; the best of N runs counts."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import corpus  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("pelmora")
p.add_argument("--size", type=int, default=100, help="corpus size in MB")
p.add_argument("--runs", type=int, default=3)
p.add_argument("--work", default=None)
a = p.parse_args()
pel = os.path.abspath(a.pelmora)
work = a.work or tempfile.mkdtemp(prefix="pelbench.")
os.makedirs(work, exist_ok=True)


# Commands start from a small static launcher: a child forked from this
# Python process would count the interpreter's pages in its peak RSS.
launcher = os.path.join(work, "launch")
subprocess.run(["gcc", "-O2", "-static", "-o", launcher,
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "everyday",
                             "launch.c")], check=True)


def measure(argv, stdin, stdout, name=None):
    """Best wall time of the runs, with that run's CPU time and peak RSS."""
    best = None
    exe = [name, *argv] if name else [shutil.which(argv[0]) or argv[0], *argv[1:]]
    for _ in range(a.runs):
        r = subprocess.run([launcher, stdin, stdout] + exe, capture_output=True, text=True,
                           check=True)
        ns, kb, status, cpu_us = (int(x) for x in r.stdout.split())
        if status != 0:
            sys.exit(f"{argv} failed")
        wall, cpu = ns / 1e9, cpu_us / 1e6
        if best is None or wall < best[0]:
            best = (wall, cpu, kb)
    return best + (os.path.getsize(stdout),)


text = os.path.join(work, "corpus.txt")
corpus(text, a.size * 1000 * 1000)
out = os.path.join(work, "out")


def ours(applet, *opts):
    return [applet, *opts], pel


def theirs(tool, *opts):
    return [tool, *opts], None


# Inputs for the decoders: the peers' compressed forms.
made = {}
for key, argv in (("gz", ["gzip", "-6", "-c"]), ("bz2", ["bzip2", "-9", "-c"]),
                  ("xz", ["xz", "-6", "-c"]), ("lzo", ["lzop", "-c"])):
    path = os.path.join(work, "corpus." + key)
    if not os.path.exists(path) and shutil.which(argv[0]):
        with open(text, "rb") as fin, open(path, "wb") as fout:
            subprocess.run(argv, stdin=fin, stdout=fout, check=True)
    made[key] = path

rows = [
    ("gzip -1", ours("gzip", "-1"), theirs("gzip", "-1", "-c"), text),
    ("gzip -6", ours("gzip", "-6"), theirs("gzip", "-6", "-c"), text),
    ("gzip -9", ours("gzip", "-9"), theirs("gzip", "-9", "-c"), text),
    ("gunzip", ours("gunzip"), theirs("gzip", "-dc"), made["gz"]),
    ("bzip2", ours("bzip2"), theirs("bzip2", "-c"), text),
    ("bunzip2", ours("bunzip2"), theirs("bzip2", "-dc"), made["bz2"]),
    ("unxz (xz -6 data)", ours("unxz"), theirs("xz", "-dc"), made["xz"]),
    ("lzop", ours("lzop"), theirs("lzop", "-c"), text),
    ("lzop -d", ours("lzop", "-d"), theirs("lzop", "-dc"), made["lzo"]),
]
print(f"corpus: {a.size} MB of generated text; best of {a.runs} runs; "
      f"time in s (wall / cpu), peak RSS in KiB, output in bytes")
print(f"{'case':20} {'ours wall':>9} {'cpu':>6} {'RSS':>7} {'output':>11} | "
      f"{'debian wall':>11} {'cpu':>6} {'RSS':>7} {'output':>11} | {'time x':>6} {'size x':>7}")
for name, (oargv, oexe), (targv, texe), src in rows:
    if texe is None and not shutil.which(targv[0]):
        continue
    o = measure(oargv, src, out, oexe)
    t = measure(targv, src, out, texe)
    print(f"{name:20} {o[0]:9.2f} {o[1]:6.2f} {o[2]:7} {o[3]:11} | "
          f"{t[0]:11.2f} {t[1]:6.2f} {t[2]:7} {t[3]:11} | "
          f"{o[1] / t[1]:6.3f} {o[3] / t[3]:7.4f}")
