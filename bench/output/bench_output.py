#!/usr/bin/env python3
"""Writing a named output where the disk has room, build beside build.

Two runs that rewrite a file the user named, for each pelmora build given:
`sort -o f f` on a file of about SORT_MB megabytes (default 50) of unsorted
lines, and `ed -s f` on LINES lines (default 300,000, about 14 MB) writing
the buffer W times (default 8) with `w` before `q`, less the same ed run
with `q` alone (the cost of reading).  The builds take turns within each
round, so that a slower stretch of the machine falls on all of them.
Prints the median over ROUNDS rounds of the wall-clock and CPU seconds
(user + system) of each, and each build's ratio to the first.  The file
lives in DIR (default $TMPDIR or /tmp).  Each result is checked; nothing
passes or fails.

Give copies of the builds made with cp side by side: here the very
executable the linker wrote ran sort a quarter slower than a copy of it.

Usage: bench_output.py [--sort-mb N] [--lines N] [--writes N] [--rounds N]
                       [--dir DIR] PELMORA...
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd, script=None):
    """(wall, CPU) seconds of one run of cmd with script on its input."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, input=script, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sort-mb", type=int, default=50)
    parser.add_argument("--lines", type=int, default=300000)
    parser.add_argument("--writes", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--dir", default=None)
    parser.add_argument("builds", nargs="+")
    opts = parser.parse_args()

    # Lines of 50 bytes in an order far from sorted (7919 is prime).
    count = opts.sort_mb * 1000000 // 50
    step = 7919 if count % 7919 else 7907
    unsorted = "".join(f"{i * step % count:016d} a line of the text to sort again\n"
                       for i in range(count)).encode()
    in_order = b"".join(sorted(unsorted.splitlines(keepends=True)))
    ed_text = "".join(f"line {i:09d} of the text to write out again\n"
                      for i in range(opts.lines)).encode()
    writes = b"w\n" * opts.writes + b"q\n"

    sort_runs = {b: ([], []) for b in opts.builds}
    ed_runs = {b: ([], []) for b in opts.builds}
    with tempfile.TemporaryDirectory(dir=opts.dir) as work:
        f = os.path.join(work, "f")
        for _ in range(opts.rounds):
            for build in opts.builds:
                put(f, unsorted)
                wall, cpu = timed([build, "sort", "-o", f, f])
                with open(f, "rb") as got:
                    if got.read() != in_order:
                        sys.exit(f"{build}: sort -o f f did not leave the sorted text")
                sort_runs[build][0].append(wall)
                sort_runs[build][1].append(cpu)

                put(f, ed_text)
                wall, cpu = timed([build, "ed", "-s", f], writes)
                with open(f, "rb") as got:
                    if got.read() != ed_text:
                        sys.exit(f"{build}: ed's w did not write the text read")
                read_wall, read_cpu = timed([build, "ed", "-s", f], b"q\n")
                ed_runs[build][0].append((wall - read_wall) / opts.writes)
                ed_runs[build][1].append((cpu - read_cpu) / opts.writes)

    print(f"sort -o f f on {len(unsorted)} bytes ({count} lines); ed w of {opts.lines} lines "
          f"({len(ed_text)} bytes), per w of {opts.writes}; median of {opts.rounds} rounds, "
          f"seconds, in {opts.dir or tempfile.gettempdir()}")
    print(f"{'build':40} {'sort wall':>10} {'sort CPU':>10} {'w wall':>10} {'w CPU':>10}")
    first = opts.builds[0]
    base = [statistics.median(x) for x in (*sort_runs[first], *ed_runs[first])]
    for build in opts.builds:
        got = [statistics.median(x) for x in (*sort_runs[build], *ed_runs[build])]
        print(f"{build:40} " + " ".join(f"{v:10.4f}" for v in got))
        if build != first:
            print(f"{'  ratio to the first':40} " +
                  " ".join(f"{v / b:9.3f}x" if b else f"{'-':>10}" for v, b in zip(got, base)))


if __name__ == "__main__":
    main()
