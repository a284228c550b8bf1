#!/usr/bin/env python3
"""ed's w on a large buffer beside another ed: CPU time.

A text of LINES lines (default 300,000, about 7 MB) is read by `ed -s FILE`,
then written W times (default 8) with `w` before `q`; the same run with no
`w` gives the cost of reading alone.  For each ed given (a pelmora build,
run as its ed applet, or a plain ed such as /usr/bin/ed) prints the median
over ROUNDS rounds of the CPU time (user + system) of the whole run, of the
run without writes, and their difference per w.  Each writer's result is
checked to be the text it read.  Nothing passes or fails.

Usage: bench_ed.py [--lines N] [--writes N] [--rounds N] ED...
  where ED is a pelmora binary (its ed applet runs) or any other ed.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile


def command(ed, path):
    name = os.path.basename(ed)
    if name.startswith("pelmora"):
        return [ed, "ed", "-s", path]
    return [ed, "-s", path]


def cpu_of(cmd, script):
    """CPU seconds (user + system) of one run of cmd with script on its input."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, input=script, stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=300000)
    parser.add_argument("--writes", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("eds", nargs="+")
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        text = "".join(f"line {i:09d} of the text to write out again\n"
                       for i in range(opts.lines)).encode()
        source = os.path.join(work, "source")
        with open(source, "wb") as f:
            f.write(text)
        writes = b"w\n" * opts.writes + b"q\n"
        print(f"{opts.lines} lines ({len(text)} bytes), {opts.writes} w, "
              f"median of {opts.rounds} rounds, CPU seconds")
        print(f"{'ed':40} {'with w':>8} {'read':>8} {'per w':>8}")
        for ed in opts.eds:
            path = os.path.join(work, "f")
            full, read = [], []
            for _ in range(opts.rounds):
                with open(path, "wb") as f:
                    f.write(text)
                full.append(cpu_of(command(ed, path), writes))
                with open(path, "rb") as f:
                    if f.read() != text:
                        sys.exit(f"{ed}: the written file is not the text read")
                read.append(cpu_of(command(ed, path), b"q\n"))
            a, b = statistics.median(full), statistics.median(read)
            print(f"{ed:40} {a:8.3f} {b:8.3f} {(a - b) / opts.writes:8.4f}")


if __name__ == "__main__":
    main()
