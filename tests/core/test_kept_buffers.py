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
# operand each, one after another.  tac takes "-" among its operands the
# same way, from a regular file and from a pipe.
#
# A kept buffer is kept only up to a limit (1 MiB): one that grew for a
# single huge record (a line or an lzop block of 6 MiB) is given back when
# that input ends, so it does not raise the memory of the rest of the run.
# The memory figures of a run depend on the allocator and the machine, the
# order of the system calls does not: those rows follow, under strace, the
# mapping the huge input was read into (where its last read landed) and
# require it to be unmapped before the next operand is opened.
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
import zlib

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


def run(work, argv, paths, stdin=None, feed=None):
    """Runs under strace with stdin (a path) or feed (bytes through a pipe)
    as standard input; (the process, its mapping calls)."""
    log = os.path.join(work, "strace.log")
    with open(stdin or os.devnull, "rb") as src:
        p = subprocess.run([STRACE, "-f", "-qq", "-o", log, "-e", "trace=mmap,munmap,mremap",
                            "-e", "signal=none", "--", args.pelmora] + argv + paths,
                           stdin=src if feed is None else None, input=feed,
                           capture_output=True, cwd=work, timeout=300)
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


def tac_of(pieces):
    """tac's output for operands holding pieces: the last line of the last
    operand first."""
    return b"".join(b"".join(reversed(x.splitlines(keepends=True))) for x in reversed(pieces))


def run_dash_row(work, how, parts):
    """tac over the 40 parts with "-" in place of the 21st, that part coming
    as standard input (a regular file, or a pipe); its mapping calls are
    those of the 4 parts at most."""
    paths = {}
    for count in (4, 40):
        paths[count] = [os.path.join(work, f"{count}-{i:02d}.txt") for i in range(count)]
        for path, piece in zip(paths[count], parts[count]):
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(piece)
    made4, unmapped4 = run(work, ["tac"], paths[4])[1]
    dash = paths[40][20]
    paths = paths[40][:20] + ["-"] + paths[40][21:]
    if how == "pipe":
        with open(dash, "rb") as f:
            p, calls = run(work, ["tac"], paths, feed=f.read())
    else:
        p, calls = run(work, ["tac"], paths, stdin=dash)
    if p.returncode != 0 or p.stderr:
        return f"status {p.returncode}, stderr {p.stderr[-300:]!r}"
    want = tac_of(parts[40])
    if p.stdout != want:
        at = next((i for i, (a, b) in enumerate(zip(p.stdout, want)) if a != b),
                  min(len(p.stdout), len(want)))
        return f"{len(p.stdout)} bytes out, {len(want)} expected, first difference at byte {at}"
    if COUNTED and sum(calls) > made4 + unmapped4:
        return (f"40 operands with - made {calls[0]} mappings and unmapped {calls[1]}; "
                f"4 operands {made4} and {unmapped4}")
    return None


# ---- A huge record is not kept ----------------------------------------------------

HUGE = 6 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\w+)")
HUGE_TRACED = "trace=openat,read,pread64,dup2,dup3,close,mmap,munmap,mremap"


def lzop_stored(header, blocks):
    """An lzop file with header (from the applet) and stored blocks (each
    with its Adler-32, as the applet's header asks)."""
    out = [header]
    for data in blocks:
        n = len(data).to_bytes(4, "big")
        out += [n, n, zlib.adler32(data).to_bytes(4, "big"), data]
    out.append(b"\0\0\0\0")
    return b"".join(out)


def huge_inputs(work):
    """A file of one line of HUGE bytes with a short line after it, two
    short files, and each of them as lzop files of stored blocks (the huge
    line in one block)."""
    rng = random.Random(6)
    huge = bytes(rng.choice(b"abcdefgh ") for _ in range(4096)) * (HUGE // 4096) + b"\nend\n"
    small = [b"first short file\nof two lines\n", b"second short file\n"]
    files = {"huge.txt": huge, "small1.txt": small[0], "small2.txt": small[1]}
    empty = subprocess.run([args.pelmora, "lzop", "-c"], stdin=subprocess.DEVNULL,
                           capture_output=True, check=True).stdout
    header = empty[:-4]
    files["huge.lzo"] = lzop_stored(header, [huge[:-4], huge[-4:]])
    files["small1.lzo"] = lzop_stored(header, [small[0]])
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return files


def awk_count(*pieces):
    text = b"".join(pieces)
    return b"%d %d\n" % (text.count(b"\n"), len(text))


# (name, argv with the operands, the huge input: a path or "-" for a pipe,
#  the operand opened after it, expected output from the inputs)
HUGE_ROWS = [
    ("tac: a huge line, then short files", ["tac", "small1.txt", "small2.txt", "huge.txt"],
     "huge.txt", "small2.txt",
     lambda f: tac_of([f["small1.txt"], f["small2.txt"], f["huge.txt"]])),
    ("tac: a huge line from a pipe as -, then a short file", ["tac", "small1.txt", "-"],
     "-", "small1.txt", lambda f: tac_of([f["small1.txt"], f["huge.txt"]])),
    ("awk: a huge record, then short files",
     ["awk", "{n += length($0) + 1} END {print NR, n}", "huge.txt", "small1.txt", "small2.txt"],
     "huge.txt", "small1.txt",
     lambda f: awk_count(f["huge.txt"], f["small1.txt"], f["small2.txt"])),
    ("lzop -dc: a huge block, then a short file", ["lzop", "-dc", "huge.lzo", "small1.lzo"],
     "huge.lzo", "small1.lzo", lambda f: f["huge.txt"] + f["small1.txt"]),
]


def huge_kept(log, huge, after):
    """None when the mapping that the huge input's last large read (more
    than a page) landed in is gone before the operand after it is opened;
    else what was seen."""
    live = []  # [start, end) of the anonymous mappings

    def unmap(start, end):
        kept = []
        for a, b in live:
            if b <= start or a >= end:
                kept.append((a, b))
            else:
                kept += [r for r in ((a, start), (end, b)) if r[0] < r[1]]
        live[:] = kept

    def holding(address):
        return next(((a, b) for a, b in live if a <= address < b), None)

    fds = {0} if huge == "-" else set()
    last = None  # (address of the last read of the huge input, its mapping)
    released = False
    with open(log) as f:
        calls = [m.groups() for m in map(CALL.match, f) if m]
    for call, argtext, result in calls:
        failed = result.startswith("-")
        words = argtext.split(", ")
        if call == "openat" and not failed:
            path = re.search(r'"((?:[^"\\]|\\.)*)"', argtext)
            name = os.path.basename(path.group(1)) if path else ""
            if last and name == after:
                if not last[1] or last[1][1] - last[1][0] < HUGE:
                    return f"the huge input's last read landed outside a mapping of {HUGE} bytes"
                if released:
                    return None
                return (f"the {last[1][1] - last[1][0]}-byte mapping that the huge input was "
                        f"read into is still there when {after} is opened")
            if name == huge:
                fds.add(int(result, 0))
            else:
                fds.discard(int(result, 0))
        elif call == "close":
            fds.discard(int(words[0], 0))
        elif call in ("dup2", "dup3") and not failed:
            if int(words[0], 0) in fds:
                fds.add(int(result, 0))
            else:
                fds.discard(int(result, 0))
        elif call == "mmap" and not failed and "MAP_ANONYMOUS" in argtext:
            start = int(result, 0)
            live.append((start, start + int(words[1], 0)))
        elif call == "munmap" and not failed:
            start = int(words[0], 0)
            unmap(start, start + int(words[1], 0))
        elif call == "mremap" and not failed:
            old = int(words[0], 0)
            unmap(old, old + int(words[1], 0))
            start = int(result, 0)
            live.append((start, start + int(words[2], 0)))
        elif call in ("read", "pread64") and not failed:
            fd, address = int(words[0], 0), int(words[1], 0)
            if fd in fds and int(result, 0) > PAGE:
                last = (address, holding(address))
                released = False
        if last and not released:
            released = not holding(last[0])
    return f"{after} was not opened after the huge input" if last else "the huge input was not read"


def run_huge_row(work, files, argv, huge, after, expected):
    log = os.path.join(work, "huge.strace")
    given = {"input": files["huge.txt"]} if huge == "-" else {"stdin": subprocess.DEVNULL}
    p = subprocess.run([STRACE, "-qq", "-o", log, "-e", HUGE_TRACED, "-e", "raw=read,pread64",
                        "-e", "signal=none", "--", args.pelmora] + argv,
                       capture_output=True, cwd=work, timeout=300, **given)
    problems = []
    if p.returncode != 0 or p.stderr:
        problems.append(f"status {p.returncode}, stderr {p.stderr[-300:]!r}")
    elif p.stdout != expected(files):
        problems.append(f"{len(p.stdout)} bytes out, {len(expected(files))} expected")
    if COUNTED and not problems:
        problem = huge_kept(log, huge, after)
        if problem:
            problems.append(problem)
    os.unlink(log)
    return problems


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
    index = len(ROWS)
    for how in ("file", "pipe"):
        if in_share(args, index):
            cases.append((f"tac with - among the operands, - a {how}",
                          lambda how=how: [p for p in [run_dash_row(work, how, parts)] if p]))
        index += 1
    files = None
    for name, argv, huge, after, expected in HUGE_ROWS:
        if in_share(args, index):
            if files is None:
                files = huge_inputs(work)
            row = (argv, huge, after, expected)
            cases.append((name, lambda row=row: run_huge_row(work, files, *row)))
        index += 1
    run_named_cases(cases, args.pattern, close=lambda: shutil.rmtree(work, ignore_errors=True))


main()
