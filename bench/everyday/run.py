#!/usr/bin/python3
"""The everyday tools side by side with Debian's: wall time and peak memory.

Generates its data (deterministic, under a scratch directory), then runs
every workload with pelmora and with the Debian tool in the same run,
alternating the two, LC_ALL=C, and prints the medians and the ratios
(pelmora / Debian) of wall time, of CPU time (user and system: steadier
on a busy machine), of system time alone (mostly the kernel's copies into
the tools' buffers) and of peak resident memory.  The goal column is the
ratio aimed at: 1.0 for the tools that move bytes and lines, 1.5 for
regular-expression work and diff (1.0 for sed and diff over the text of
words and numbers) and for gzip and lzop compressing many small files.
A "(pipe)" workload reads its input from a pipe that another process fills.
The "... files" workloads give one run thousands of small files (0 to 8
KiB), where what a tool spends per file counts; the Debian tools there are
gzip -dc, bzip2 -dc and mawk for gunzip -c, bunzip2 -c and awk.
The "out" column says whether both wrote the same output (shuf cannot;
gzip and lzop write other headers; tac gives the files in the other order).
Nothing passes or fails.

Usage: run.py [--pelmora PATH] [--runs N] [--scale F] [--only REGEX]
              [--work DIR] [--no-big] [--cpu N]
  --scale F   multiplies the data sizes (1.0: a 64 MiB text corpus)
  --no-big    leaves out the two 1 GiB files of the cmp and digest workloads
  --cpu N     runs everything on that one processor (taskset): both tools
              then share one core however busy the others are
The load averages at the start and at the end are printed with the table.
"""

import argparse
import hashlib
import itertools
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
MiB = 1 << 20


def build_launcher(work):
    exe = os.path.join(work, "launch")
    subprocess.run(["gcc", "-O2", "-static", "-o", exe, os.path.join(HERE, "launch.c")],
                   check=True)
    return exe


# ---- Data -------------------------------------------------------------------


def make_words(rng, count):
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(2, 10))))
    return sorted(words)


def write_lines_upto(path, size, make_line):
    """Lines of make_line(), 2000 at a time, until size bytes are written."""
    total = 0
    with open(path, "w") as f:
        while total < size:
            text = "".join(make_line() for _ in range(2000))
            f.write(text)
            total += len(text)


def write_corpus(path, size, rng, words):
    """Lines of 1 to 16 words with a Zipf-like spread; one line in about a
    hundred holds "needle", some words are capitalised, some lines have tabs."""
    cum = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(words))))

    def line():
        n = rng.randint(1, 16)
        ws = rng.choices(words, cum_weights=cum, k=n)
        r = rng.random()
        if r < 0.01:
            ws[rng.randrange(n)] = "needle"
        elif r < 0.02:
            ws[rng.randrange(n)] = "Hello"
        if rng.random() < 0.2:
            ws[0] = ws[0].capitalize()
        sep = "\t" if rng.random() < 0.1 else " "
        return sep.join(ws) + "\n"
    write_lines_upto(path, size, line)


def write_sort_input(path, lines, rng, words):
    with open(path, "w") as f:
        for _ in range(lines):
            f.write("%s %d %s\n" % (rng.choice(words), rng.randint(0, 10**9), rng.choice(words)))


def write_diff_pair(a, b, lines, rng, words, distinct=None):
    """Two files of about `lines` lines: the second with 1% of the lines
    changed, inserted or deleted.  With `distinct`, lines come from that
    many texts only."""
    pool = words if distinct is None else ["line %s" % w for w in words[:distinct]]
    if distinct is None:
        old = ["%s %s %d" % (rng.choice(pool), rng.choice(pool), i) for i in range(lines)]
    else:
        old = [rng.choice(pool) for _ in range(lines)]
    new = []
    for line in old:
        r = rng.random()
        if r < 0.004:
            continue
        if r < 0.007:
            new.append("changed " + line)
            continue
        new.append(line)
        if r < 0.01:
            new.append(rng.choice(pool) + " inserted")
    with open(a, "w") as f:
        f.write("\n".join(old) + "\n")
    with open(b, "w") as f:
        f.write("\n".join(new) + "\n")


def write_tree(root, files, rng):
    """About `files` small files in a tree three levels deep."""
    made = 0
    i = 0
    while made < files:
        d = os.path.join(root, "d%02d" % (i % 40), "e%02d" % (i // 40 % 25), "f%d" % (i // 1000))
        os.makedirs(d, exist_ok=True)
        for j in range(50):
            name = "file%d.%s" % (j, "c" if j % 3 == 0 else "txt")
            with open(os.path.join(d, name), "w") as f:
                f.write("x" * rng.randint(0, 3000))
        made += 50
        i += 1


def write_sorted_lines(path, lines, rng, words):
    """About `lines` sorted lines (C order) over 200,000 distinct texts, each
    text repeated a random number of times (the input of uniq)."""
    keys = sorted("%s %d" % (w, d) for w in words for d in range(10))
    mean = max(1, lines // len(keys))
    with open(path, "w") as f:
        for key in keys:
            f.write((key + "\n") * rng.randint(1, 2 * mean - 1))


def write_factor_input(path, count, bits, rng):
    with open(path, "w") as f:
        for _ in range(count):
            f.write("%d\n" % rng.randrange(1 << (bits - 1), 1 << bits))


def write_semiprimes(path, count, bits, rng):
    """Products of two primes of about bits/2 bits each: the hard case."""
    def is_prime(n):
        if n < 2:
            return False
        for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
            if n % p == 0:
                return n == p
        d, s = n - 1, 0
        while d % 2 == 0:
            d //= 2
            s += 1
        for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
            x = pow(a, d, n)
            if x in (1, n - 1):
                continue
            for _ in range(s - 1):
                x = x * x % n
                if x == n - 1:
                    break
            else:
                return False
        return True

    def prime(b):
        while True:
            n = rng.randrange(1 << (b - 1), 1 << b) | 1
            if is_prime(n):
                return n

    with open(path, "w") as f:
        for _ in range(count):
            f.write("%d\n" % (prime(bits // 2) * prime(bits - bits // 2)))


def write_fox_lines(path, lines, rng):
    """Short lines of the same few words with a number in each: a line in
    ten has "fox" right before its number."""
    words = "the quick brown fox jumps over lazy dog and cat runs far away from home".split()
    with open(path, "w") as f:
        chunk = []
        for _ in range(lines):
            ws = [rng.choice(words) for _ in range(rng.randint(4, 12))]
            ws.insert(rng.randrange(len(ws)), str(rng.randint(0, 99999)))
            chunk.append(" ".join(ws) + "\n")
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def write_words_numbers(path, size, rng):
    """Lines of 3 to 20 words made of a few syllables ("zen", "ka"...) and
    numbers (one in four), about 80 bytes each: many lines hold the texts
    a pattern over syllables looks for."""
    syllables = "ka zen mo ri ta su lo ne pi do gu ba xe wi fa yo".split()
    words = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
                    for _ in range(5000)})
    write_lines_upto(path, size, lambda: " ".join(
        str(rng.randint(0, 99999)) if rng.random() < 0.25 else rng.choice(words)
        for _ in range(rng.randint(3, 20))) + "\n")


def write_changed_copy(src, a, b, size, changes, rng):
    """The first `size` bytes of whole lines of src as a, and b: a with
    about `changes` lines changed, deleted or inserted."""
    with open(src) as f:
        old = f.read(size).split("\n")[:-1]
    rate = changes / len(old)
    new = []
    for line in old:
        r = rng.random()
        if r < rate / 3:
            continue
        if r < rate * 2 / 3:
            new.append(line + " changed")
            continue
        new.append(line)
        if r < rate:
            new.append("inserted " + line[:20])
    with open(a, "w") as f:
        f.write("\n".join(old) + "\n")
    with open(b, "w") as f:
        f.write("\n".join(new) + "\n")


def make_data(work, scale):
    rng = random.Random(20240611)
    words = make_words(rng, 20000)
    d = os.path.join(work, "data")
    os.makedirs(d, exist_ok=True)
    paths = {}

    def p(name):
        paths[name] = os.path.join(d, name)
        return paths[name]

    print("generating data...", file=sys.stderr)
    write_corpus(p("text"), int(64 * MiB * scale), rng, words)
    with open(p("binary"), "wb") as f:
        f.write(rng.randbytes(int(32 * MiB * scale)))
    subprocess.run(["base64", paths["binary"]], stdout=open(p("b64"), "w"), check=True)
    write_sort_input(p("sortin"), int(1_000_000 * scale), rng, words)
    write_diff_pair(p("diff_a"), p("diff_b"), 200_000, rng, words)
    write_diff_pair(p("few_a"), p("few_b"), 100_000, rng, words, distinct=8)
    with open(p("ab.diff"), "w") as f:
        subprocess.run(["diff", "-u", paths["diff_a"], paths["diff_b"]], stdout=f)
    write_fox_lines(p("fox"), int(1_500_000 * scale), random.Random(7))
    write_factor_input(p("factor40"), int(100_000 * scale), 40, rng)
    write_semiprimes(p("factor62"), 20, 62, rng)
    write_tree(p("tree"), int(100_000 * scale), rng)
    # Added later, from their own seed so the data above stays as it was.
    rng = random.Random(20261215)
    write_sorted_lines(p("sorted1m"), int(1_000_000 * scale), rng, words)
    write_sorted_lines(p("sorted10m"), int(10_000_000 * scale), rng, words)
    write_semiprimes(p("factor64"), 100, 64, rng)
    return paths


def make_wordnum(work, scale):
    """A text of words and numbers and a pair of 8 MB files taken from it
    (kept apart from the data above, which they leave as it was)."""
    d = os.path.join(work, "data")
    paths = {n: os.path.join(d, n) for n in ("wordnum", "wn_a", "wn_b")}
    stamp = os.path.join(d, ".wordnum-%s" % scale)
    if not os.path.exists(stamp):
        rng = random.Random(20261216)
        write_words_numbers(paths["wordnum"], int(60 * MiB * scale), rng)
        write_changed_copy(paths["wordnum"], paths["wn_a"], paths["wn_b"], 8 * MiB, 1800, rng)
        open(stamp, "w").close()
    return paths


def make_word_patterns(work, text):
    """Fixed patterns for grep -F -f: 200 words of the text of words and
    numbers taken at random (a third or so of its lines hold one), and
    10,000: every word of it, with numbers to make up the count."""
    d = os.path.join(work, "data")
    paths = {n: os.path.join(d, n) for n in ("pats200", "pats10000")}
    stamp = os.path.join(d, ".patterns-1")
    if not os.path.exists(stamp):
        words = set()
        with open(text) as f:
            for line in itertools.islice(f, 20000):
                words.update(w for w in line.split() if not w.isdigit())
        words = sorted(words)
        rng = random.Random(39)
        many = words + [str(rng.randint(0, 99999)) for _ in range(10000 - len(words))]
        rng.shuffle(many)
        for name, chosen in (("pats200", rng.sample(words, 200)), ("pats10000", many[:10000])):
            with open(paths[name], "w") as f:
                f.write("".join(w + "\n" for w in chosen))
        open(stamp, "w").close()
    return paths


def make_many(work):
    """Many small files, as a run over a directory meets them: 5,000 texts
    of 0 to 8 KiB, 2,000 of them also as .gz and .bz2 (made by gzip and
    bzip2), and 500 sorted ones."""
    d = os.path.join(work, "data", "many")
    stamp = os.path.join(d, ".done-1")
    names = ["f%04d" % i for i in range(5000)]
    paths = {
        "many_txt": [os.path.join(d, "txt", n) for n in names],
        "many_gz": [os.path.join(d, "gz", n + ".gz") for n in names[:2000]],
        "many_bz2": [os.path.join(d, "bz2", n + ".bz2") for n in names[:2000]],
        "many_sorted": [os.path.join(d, "sorted", n) for n in names[:500]],
    }
    if os.path.exists(stamp):
        return paths
    print("generating many small files...", file=sys.stderr)
    shutil.rmtree(d, ignore_errors=True)
    for sub in ("txt", "gz", "bz2", "sorted"):
        os.makedirs(os.path.join(d, sub))
    rng = random.Random(20261217)
    words = make_words(rng, 3000)
    for i, path in enumerate(paths["many_txt"]):
        size = rng.randint(0, 8192)
        lines = []
        length = 0
        while length < size:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) + "\n"
            lines.append(line)
            length += len(line)
        text = "".join(lines)[:size]
        with open(path, "w") as f:
            f.write(text)
        if i < 2000:
            for tool, kind in (("gzip", "many_gz"), ("bzip2", "many_bz2")):
                with open(paths[kind][i], "wb") as f:
                    subprocess.run([tool, "-c", path], stdout=f, check=True)
        if i < 500:
            with open(paths["many_sorted"][i], "w") as f:
                f.write("".join(sorted(x + "\n" for x in text.split("\n") if x)))
    open(stamp, "w").close()
    return paths


def make_big(work):
    """Two equal files of 1 GiB that are not the same file."""
    d = os.path.join(work, "data")
    big1, big2 = os.path.join(d, "big1"), os.path.join(d, "big2")
    if not os.path.exists(big2):
        rng = random.Random(1)
        with open(big1, "wb") as f:
            block = rng.randbytes(MiB)
            for i in range(1024):
                f.write(block[i:] + block[:i])
        shutil.copyfile(big1, big2)
    return {"big1": big1, "big2": big2}


# ---- Workloads ---------------------------------------------------------------


def workloads(paths, big, work):
    """(name, goal, stdin, argv, [step run untimed before each run])"""
    t = paths["text"]
    null = "/dev/null"
    copy = os.path.join(work, "copy")
    w = [
        ("cat", 1.0, null, ["cat", t]),
        ("wc -l", 1.0, null, ["wc", "-l", t]),
        ("wc", 1.0, null, ["wc", t]),
        ("head -n 500000", 1.0, null, ["head", "-n", "500000", t]),
        ("head -n 500000 (stdin)", 1.0, t, ["head", "-n", "500000"]),
        ("tail -n 100000", 1.0, null, ["tail", "-n", "100000", t]),
        ("tail -n 100000 (stdin)", 1.0, t, ["tail", "-n", "100000"]),
        ("tac", 1.0, null, ["tac", t]),
        ("cut -d' ' -f2,4", 1.0, null, ["cut", "-d", " ", "-f2,4", t]),
        ("cut -c5-20", 1.0, null, ["cut", "-c5-20", t]),
        ("tr a-z A-Z", 1.0, t, ["tr", "a-z", "A-Z"]),
        ("tr -d aeiou", 1.0, t, ["tr", "-d", "aeiou"]),
        ("seq 5000000", 1.0, null, ["seq", "5000000"]),
        ("shuf", 1.0, null, ["shuf", t]),
        ("factor (< 2^40)", 1.0, paths["factor40"], ["factor"]),
        ("factor (~2^62 semiprimes)", 1.0, paths["factor62"], ["factor"]),
        ("factor (2 x 32-bit primes)", 1.0, paths["factor64"], ["factor"]),
        ("base64", 1.0, null, ["base64", paths["binary"]]),
        ("base64 -d", 1.0, null, ["base64", "-d", paths["b64"]]),
        ("grep -F needle", 1.5, null, ["grep", "-F", "needle", t]),
        ("grep regex", 1.5, null, ["grep", "ne[a-z]*le", t]),
        ("grep -E alternation", 1.5, null, ["grep", "-E", "needle|Hello", t]),
        ("grep -i hello", 1.5, null, ["grep", "-i", "hello", t]),
        ("grep -c needle", 1.5, null, ["grep", "-c", "needle", t]),
        ("grep -v -c e", 1.5, null, ["grep", "-v", "-c", "e", t]),
        ("grep -r needle", 1.5, null, ["grep", "-r", "-c", "needle", paths["tree"]]),
        ("sed -n /re/p", 1.5, null, ["sed", "-n", "/ne[a-z]*le/p", t]),
        ("sed s/e/E/g", 1.5, null, ["sed", "s/e/E/g", t]),
        ("find", 1.0, null, ["find", paths["tree"]]),
        ("find -name", 1.0, null, ["find", paths["tree"], "-name", "*.c"]),
        ("find -type f", 1.0, null, ["find", paths["tree"], "-type", "f"]),
        ("du -s", 1.0, null, ["du", "-s", paths["tree"]]),
        ("cp -r", 1.0, null, ["cp", "-r", paths["tree"], copy],
         lambda: shutil.rmtree(copy, ignore_errors=True)),
        ("uniq -c 1M sorted lines", 1.0, null, ["uniq", "-c", paths["sorted1m"]]),
        ("uniq -c 10M sorted lines", 1.0, null, ["uniq", "-c", paths["sorted10m"]]),
        ("diff -u 200k lines", 1.5, null, ["diff", "-u", paths["diff_a"], paths["diff_b"]]),
        ("diff -u few distinct", 1.5, null, ["diff", "-u", paths["few_a"], paths["few_b"]]),
        ("sort -k2,2n", 1.0, null, ["sort", "-k2,2n", paths["sortin"]]),
        ("sort -k3,3", 1.0, null, ["sort", "-k3,3", paths["sortin"]]),
        ("sort", 1.0, null, ["sort", paths["sortin"]]),
        ("expand", 1.0, null, ["expand", t]),
        ("fold -w 40", 1.0, null, ["fold", "-w", "40", t]),
        ("hexdump -C", 1.0, null, ["hexdump", "-C", paths["binary"]]),
    ]
    # Shapes of patterns over short lines that nearly all hold the texts
    # the patterns need, so the matcher itself is measured.
    for name, argv in [
        ("bracket-star", ["fox [0-9]*5 "]),
        ("-i bracket-star", ["-i", "fox [0-9]*5 "]),
        ("bracket run", ["[0-9][0-9][0-9][0-9][0-9] fox"]),
        ("-E alt fox|cat", ["-E", "fox|cat 9"]),
        ("-E alt in group", ["-E", "jumps (over|far) home"]),
        ("anchor ^", ["^the fox"]),
        ("anchor $", ["dog$"]),
        ("anchors ^.*$", ["^the.*dog$"]),
        ("dot-star", ["fox.*dog"]),
        ("back-reference", ["\\(fox\\) \\1"]),
        ("-E back-reference", ["-E", "(o)\\1"]),
        ("-w", ["-w", "fox"]),
        ("-w bracket-star", ["-w", "[0-9]*5"]),
        ("-x", ["-x", "the.*dog"]),
        ("-i", ["-i", "FOX 1"]),
        ("-o bracket-star", ["-o", "fox [0-9]*5"]),
        ("-c -v", ["-c", "-v", "fox [0-9]*5 "]),
    ]:
        w.append(("grep " + name, 1.5, null, ["grep"] + argv + [paths["fox"]]))
    # Words and numbers: sed's automaton, diff's reading, tail from a pipe.
    wn = paths["wordnum"]
    w += [
        ("sed -n '/zen.*ka /p'", 1.0, null, ["sed", "-n", "/zen.*ka /p", wn]),
        ("sed s/[0-9]+/N/g -E", 1.0, null, ["sed", "-E", "s/[0-9]+/N/g", wn]),
        ("sed s/ka \\(.\\)/\\1/", 1.0, null, ["sed", "s/ka \\(.\\)/\\1/", wn]),
        ("diff -u 8 MB 1800 changes", 1.0, null, ["diff", "-u", paths["wn_a"], paths["wn_b"]]),
        ("tee FILE", 1.1, wn, ["tee", os.path.join(work, "tee.out")]),
        ("tail -n 500000 (pipe)", 1.0, "|" + wn, ["tail", "-n", "500000"]),
        ("tail -c 30m (pipe)", 1.0, "|" + wn, ["tail", "-c", "30m"]),
    ]
    # Many fixed patterns at once.
    for name, argv in [("", []), ("-c", ["-c"]), ("-i", ["-i"]), ("-w", ["-w"]), ("-x", ["-x"]),
                       ("-o", ["-o"]), ("-v -c", ["-v", "-c"]), ("-n -w -i", ["-n", "-w", "-i"])]:
        w.append(("grep -F -f 200 " + name, 1.0, null,
                  ["grep", "-F"] + argv + ["-f", paths["pats200"], wn]))
    w += [
        ("grep -f 200 (no -F)", 1.0, null, ["grep", "-f", paths["pats200"], wn]),
        ("grep -F -c -f 10000", 1.0, null, ["grep", "-F", "-c", "-f", paths["pats10000"], wn]),
    ]
    # patch changes its target: every run patches a fresh copy.
    w.append(("patch 200k-line diff", 1.0, paths["ab.diff"], ["patch", copy],
              lambda: shutil.copyfile(paths["diff_a"], copy)))
    # Many small files in one run; where the Debian tool is called otherwise,
    # the argv is a pair (pelmora's, the Debian tool's).
    txt, gz, bz = paths["many_txt"], paths["many_gz"], paths["many_bz2"]
    w += [
        ("tac 5000 files", 1.0, null, ["tac"] + txt),
        ("gunzip -c 2000 files", 1.0, null,
         (["gunzip", "-c"] + gz, ["/bin/gzip", "-dc"] + gz)),
        ("bunzip2 -c 2000 files", 1.0, null,
         (["bunzip2", "-c"] + bz, ["/bin/bzip2", "-dc"] + bz)),
        ("gzip -c 2000 files", 1.5, null, ["gzip", "-c"] + txt[:2000]),
        ("lzop -c 2000 files", 1.5, null, ["lzop", "-c"] + txt[:2000]),
        ("awk END 5000 files", 1.0, null,
         (["awk", "END{print NR}"] + txt, ["/usr/bin/mawk", "END{print NR}"] + txt)),
        ("sort 2000 files", 1.0, null, ["sort"] + txt[:2000]),
        ("sort -m 500 files", 1.0, null, ["sort", "-m"] + paths["many_sorted"]),
    ]
    if big:
        w.append(("cmp 1 GiB equal", 1.0, null, ["cmp", paths["big1"], paths["big2"]]))
        for tool in ("md5sum", "sha1sum", "sha256sum", "sha512sum"):
            w.append((tool + " 1 GiB", 1.0, null, [tool, paths["big1"]]))
    return w


PEERS = {"hexdump": "/usr/bin/hexdump"}


def run_once(launcher, stdin, out, argv):
    r = subprocess.run([launcher, stdin, out] + argv, capture_output=True, text=True,
                       env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    ns, rss, status, cpu, sys_cpu = r.stdout.split()
    return int(ns) / 1e9, int(rss), int(status), int(cpu) / 1e6, int(sys_cpu) / 1e6


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while b := f.read(1 << 20):
            h.update(b)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelmora", default=os.path.join(ROOT, "build", "pelmora"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", default="")
    ap.add_argument("--work", default="")
    ap.add_argument("--no-big", action="store_true")
    ap.add_argument("--cpu", type=int)
    opts = ap.parse_args()
    if opts.cpu is not None:
        os.sched_setaffinity(0, {opts.cpu})

    work = opts.work or tempfile.mkdtemp(prefix="pelmora-everyday.")
    os.makedirs(work, exist_ok=True)
    big = not opts.no_big
    try:
        launcher = build_launcher(work)
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir, exist_ok=True)
        pel = os.path.realpath(opts.pelmora)
        data = os.path.join(work, "data")
        stamp = os.path.join(data, ".done-3-%s" % opts.scale)
        if os.path.exists(stamp):
            paths = {n: os.path.join(data, n) for n in os.listdir(data)}
        else:
            shutil.rmtree(data, ignore_errors=True)
            paths = make_data(work, opts.scale)
            open(stamp, "w").close()
        paths.update(make_wordnum(work, opts.scale))
        paths.update(make_word_patterns(work, paths["wordnum"]))
        paths.update(make_many(work))
        if big:
            paths.update(make_big(work))
        out_pel = os.path.join(work, "out.pel")
        out_peer = os.path.join(work, "out.peer")

        print("%-26s %4s %8s %8s %6s %11s %6s %6s %8s %8s %6s %4s" % (
            "workload", "goal", "debian s", "pelmora", "time", "time range", "cpu", "sys",
            "debian", "pelmora", "rss", "out"))
        print("%-26s %4s %8s %8s %6s %11s %6s %6s %8s %8s %6s %4s" % (
            "", "", "", "s", "", "(pairs)", "", "", "KB", "KB", "", ""))
        print("load average at the start: %.2f %.2f %.2f" % os.getloadavg())
        for name, goal, stdin, argv, *before in workloads(paths, big, work):
            if opts.only and not re.search(opts.only, name):
                continue
            if isinstance(argv, tuple):
                argv, peer_argv = argv
            else:
                peer_argv = [PEERS.get(argv[0]) or shutil.which(argv[0], path="/usr/bin:/bin")]
                peer_argv += argv[1:]
            tool = argv[0]
            link = os.path.join(bindir, tool)
            if os.path.lexists(link) and os.readlink(link) != pel:
                os.unlink(link)
            if not os.path.lexists(link):
                os.symlink(pel, link)
            times = {"peer": [], "pel": []}
            cpus = {"peer": [], "pel": []}
            syss = {"peer": [], "pel": []}
            rss = {"peer": [], "pel": []}
            same = None
            for i in range(opts.runs):
                order = [("peer", peer_argv, out_peer), ("pel", [link] + argv[1:], out_pel)]
                if i % 2:
                    order.reverse()
                for who, command, out in order:
                    for step in before:
                        step()
                    s, kb, status, cpu, sys_cpu = run_once(launcher, stdin, out, command)
                    if status not in (0, 1):
                        print("  %s %s exited %d" % (who, name, status), file=sys.stderr)
                    times[who].append(s)
                    cpus[who].append(cpu)
                    syss[who].append(sys_cpu)
                    rss[who].append(kb)
                if same is None:
                    same = digest(out_pel) == digest(out_peer)
            tp, tq = statistics.median(times["peer"]), statistics.median(times["pel"])
            cp, cq = statistics.median(cpus["peer"]), statistics.median(cpus["pel"])
            sp, sq = statistics.median(syss["peer"]), statistics.median(syss["pel"])
            rp, rq = statistics.median(rss["peer"]), statistics.median(rss["pel"])
            pairs = [q / max(p, 1e-9) for p, q in zip(times["peer"], times["pel"])]
            print("%-26s %4.1f %8.3f %8.3f %5.2fx %5.2f-%5.2f %5.2fx %5.2fx %8d %8d %5.2fx %4s" % (
                name, goal, tp, tq, tq / tp, min(pairs), max(pairs), cq / max(cp, 1e-6),
                sq / max(sp, 1e-6), rp, rq, rq / rp,
                "=" if same else "differ"), flush=True)
        print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        if not opts.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
