#!/usr/bin/env python3
# Applets that read their operands one after another in one process keep
# their large buffers for the run: one file must not cost a mapping of its
# own, which the kernel makes, faults in and unmaps again at a price far
# above the work on a small file.  Each row runs an applet under strace
# over the same text cut into 4 operands and into 40, and counts the
# anonymous mappings made and the unmappings: the 40 operands may take no
# more of those calls than the 4.  The output of the 40 must also be what the text asks
# for, so a state kept from one file to the next must be cleared for each:
# a compressor's output for the 40 operands is the 40 outputs of one
# operand each, one after another.
import bz2
import gzip
import lzma
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import in_share, is_static, main_args, run_named_cases, usable_strace  # noqa: E402

args = main_args()
STRACE, STRACE_MISSING = usable_strace()
# A sanitizer build (linked dynamically) maps memory through the
# sanitizer's own allocator, whose calls say nothing of the applet's: its
# outputs are still checked.
COUNTED = is_static(args.pelmora)


def make_text():
    """About 400 KB of lines of random words and lengths (some long)."""
    rng = random.Random(65)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(2000)]
    lines = []
    size = 0
    while size < 400_000:
        n = rng.choice([0, 1, 3, 8, 15, 200]) if rng.random() < 0.05 else rng.randint(1, 12)
        line = " ".join(rng.choice(words) for _ in range(n)) + "\n"
        lines.append(line.encode())
        size += len(line)
    return lines


def cut(lines, count):
    """The lines in count parts of unequal sizes, in order."""
    rng = random.Random(count)
    marks = sorted(rng.sample(range(1, len(lines)), count - 1))
    return [b"".join(lines[a:b]) for a, b in zip([0] + marks, marks + [len(lines)])]


def compress_z(data):
    p = subprocess.run(["compress", "-c"], input=data, capture_output=True)
    if p.returncode not in (0, 2):  # 2: the output is not smaller
        raise RuntimeError(f"compress: {p.stderr!r}")
    return p.stdout


def lzop_pel(data):
    return subprocess.run([args.pelmora, "lzop", "-c"], input=data, capture_output=True,
                          check=True).stdout


ENCODE = {"txt": lambda d: d, "gz": gzip.compress, "bz2": bz2.compress,
          "xz": lambda d: lzma.compress(d, preset=0),
          "lzma": lambda d: lzma.compress(d, format=lzma.FORMAT_ALONE, preset=0),
          "Z": compress_z, "lzo": lzop_pel}


def one_by_one(argv):
    """What the applet writes for the operands given one at a time."""
    def expected(text, paths):
        return b"".join(subprocess.run([args.pelmora] + argv + [p], capture_output=True,
                                       check=True).stdout for p in paths)
    return expected


def plain(text, _paths):
    return text


def awk_sums(text, _paths):
    lines = text.split(b"\n")[:-1]
    return b"%d %d\n" % (len(lines), sum(len(x) + 1 for x in lines))


# (name, argv before the operands, the operands' kind, expected output)
ROWS = [
    ("tac", ["tac"], "txt",
     lambda text, _p: b"".join(reversed(text.splitlines(keepends=True)))),
    ("gzip -c", ["gzip", "-c"], "txt", one_by_one(["gzip", "-c"])),
    ("gunzip -c", ["gunzip", "-c"], "gz", plain),
    ("bunzip2 -c", ["bunzip2", "-c"], "bz2", plain),
    ("unxz -c", ["unxz", "-c"], "xz", plain),
    ("unlzma -c", ["unlzma", "-c"], "lzma", plain),
    ("uncompress -c", ["uncompress", "-c"], "Z", plain),
    ("lzop -c", ["lzop", "-c"], "txt", one_by_one(["lzop", "-c"])),
    ("lzop -dc", ["lzop", "-dc"], "lzo", plain),
    ("awk", ["awk", "{n += length($0) + 1} END {print NR, n}"], "txt", awk_sums),
    ("sort", ["sort"], "txt", lambda text, _p: b"".join(sorted(text.splitlines(keepends=True)))),
]

MAPPING = re.compile(r"^(?:\d+\s+)?(mmap|munmap|mremap)\((.*)\)\s+=\s+(-?\w+)")


def mapping_calls(log):
    """(anonymous mappings made, unmappings) in strace's log."""
    made = unmapped = 0
    with open(log) as f:
        for m in map(MAPPING.match, f):
            if not m or m.group(3).startswith("-"):
                continue
            if m.group(1) == "munmap":
                unmapped += 1
            elif m.group(1) == "mmap" and "MAP_ANONYMOUS" in m.group(2):
                made += 1
    return made, unmapped


def run(work, argv, paths):
    log = os.path.join(work, "strace.log")
    p = subprocess.run([STRACE, "-f", "-qq", "-o", log, "-e", "trace=mmap,munmap,mremap",
                        "-e", "signal=none", "--", args.pelmora] + argv + paths,
                       stdin=subprocess.DEVNULL, capture_output=True, cwd=work, timeout=300)
    calls = mapping_calls(log)
    os.unlink(log)
    return p, calls


def run_row(work, name, argv, kind, expected, text, parts):
    runs = {}
    for count, pieces in parts.items():
        paths = []
        for i, piece in enumerate(pieces):
            path = os.path.join(work, f"{count}-{i:02d}.{kind}")
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(ENCODE[kind](piece))
            paths.append(path)
        p, calls = run(work, argv, paths)
        if p.returncode != 0 or p.stderr:
            return f"{count} operands: status {p.returncode}, stderr {p.stderr[-300:]!r}"
        runs[count] = (p.stdout, calls, paths)
    out, calls, paths = runs[40]
    want = expected(text, paths)
    if out != want:
        at = next((i for i, (a, b) in enumerate(zip(out, want)) if a != b), min(len(out), len(want)))
        return (f"40 operands: {len(out)} bytes out, {len(want)} expected, "
                f"first difference at byte {at}")
    (made4, unmapped4), (made40, unmapped40) = runs[4][1], calls
    if COUNTED and made40 + unmapped40 > made4 + unmapped4:
        return (f"40 operands made {made40} mappings and unmapped {unmapped40}; "
                f"4 operands {made4} and {unmapped4}")
    return None


def main():
    if not STRACE:
        print(STRACE_MISSING)
        return
    work = tempfile.mkdtemp(prefix="pelt.kept.")
    lines = make_text()
    text = b"".join(lines)
    parts = {4: [b"".join(p) for p in zip(*[iter(cut(lines, 40))] * 10)], 40: cut(lines, 40)}
    assert b"".join(parts[4]) == text
    cases = []
    for index, (name, argv, kind, expected) in enumerate(ROWS):
        if not in_share(args, index):
            continue
        if kind == "Z" and not shutil.which("compress"):
            print(f"SKIP {name}: no compress to make the input")
            continue
        row = (name, argv, kind, expected)
        cases.append((name, lambda row=row: [p for p in [run_row(work, *row, text, parts)] if p]))
    run_named_cases(cases, args.pattern, close=lambda: shutil.rmtree(work, ignore_errors=True))


main()
