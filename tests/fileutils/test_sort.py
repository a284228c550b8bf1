#!/usr/bin/env python3
# sort: the comparison types, keys with field and character offsets and
# their modifiers, stability, -u, -c, -o onto an input, and the errors
# (status 2).
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, BANNER, Case, have_namespaces, main_args,  # noqa: E402
                        run_on_small_fs, run_table)



args = main_args()
USAGE = usage("sort")
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)
UMASK = os.umask(0o022)
os.umask(UMASK)


def lines(*items):
    return "".join(i + "\n" for i in items)


def files(**contents):
    """A setup that writes the named files into the work directory."""
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def file_holds(name, expected, mode=None):
    def check(work, result):
        path = os.path.join(work, name)
        with open(path, "rb") as f:
            data = f.read()
        if data != expected.encode():
            return f"{name} holds {data!r}"
        if mode is not None and stat.S_IMODE(os.stat(path).st_mode) != mode:
            return f"{name} has mode {oct(os.stat(path).st_mode)}"
        return None
    return check


def die(text):
    return dict(stderr=f"sort: {text}\n", status=2)


cases = [
    # ---- plain sorting ----
    Case("no input gives no output", ["sort"]),
    Case("byte order, last line without newline", ["sort"], stdin="b\nB\na\n\nc",
         stdout=lines("", "B", "a", "b", "c")),
    Case("bytes above 127 sort after ASCII", ["sort"], stdin=b"\xe9\nz\n",
         stdout=b"z\n\xe9\n"),
    Case("files and - are read in order and merged",
         ["sort", "f1", "-", "f2"], setup=files(f1="c\na\n", f2="b\n"), stdin="d\n",
         stdout=lines("a", "b", "c", "d")),
    Case("-r reverses", ["sort", "-r"], stdin="a\nc\nb\n", stdout=lines("c", "b", "a")),
    Case("NUL bytes inside a line are kept", ["sort"], stdin=b"b\0x\na\0z\n",
         stdout=b"a\0z\nb\0x\n"),
    Case("-z sorts NUL-ended records, newlines included", ["sort", "-z"],
         stdin=b"b\nx\0a\0c", stdout=b"a\0b\nx\0c\0"),
    Case("-m, -S and -T are accepted", ["sort", "-m", "-S", "10M", "-T", "/nowhere"],
         stdin="b\na\n", stdout=lines("a", "b")),

    # ---- comparison types ----
    Case("-n compares leading numbers, text counts 0",
         ["sort", "-n"], stdin=lines("10", "9", "-1", "1.5", "x", "2e1"),
         stdout=lines("-1", "x", "1.5", "9", "10", "2e1")),
    Case("-n equal numbers fall back to the whole line", ["sort", "-n"],
         stdin=lines("2b", "02", "2a"), stdout=lines("02", "2a", "2b")),
    Case("-n -r reverses the fallback too", ["sort", "-nr"],
         stdin=lines("2a", "10", "2b"), stdout=lines("10", "2b", "2a")),
    Case("-g: no number, then NaN, then numbers", ["sort", "-g"],
         stdin=lines("1e3", "-inf", "abc", "nan", "5", "0x10"),
         stdout=lines("abc", "nan", "-inf", "5", "0x10", "1e3")),
    Case("-h: the unit ranks first", ["sort", "-h"],
         stdin=lines("1G", "2K", "1M", "5", "3k", "2m", "1T"),
         stdout=lines("2m", "5", "2K", "3k", "1M", "1G", "1T")),
    Case("-h: a key without a number first", ["sort", "-h"],
         stdin=lines("1K", "none", "-3"), stdout=lines("none", "-3", "1K")),
    Case("-M: month names by number, others first", ["sort", "-M"],
         stdin=lines("Mar", "feb", "xyz", "  Jan", "December"),
         stdout=lines("xyz", "  Jan", "feb", "Mar", "December")),
    Case("-V: version order", ["sort", "-V"], stdin=lines("a10", "a2", "a1.10", "a1.9"),
         stdout=lines("a1.9", "a1.10", "a2", "a10")),
    Case("-f folds case, the whole line breaks the tie", ["sort", "-f"],
         stdin=lines("b", "B", "a", "C"), stdout=lines("a", "B", "b", "C")),
    Case("-d keeps blanks, digits and letters", ["sort", "-d"],
         stdin=lines("b-c", "a_d", "-z"), stdout=lines("a_d", "b-c", "-z")),
    Case("-i keeps printable characters", ["sort", "-i"],
         stdin=b"\x01b\na\n\x7fc\n", stdout=b"a\n\x01b\n\x7fc\n"),
    Case("-df together", ["sort", "-df"], stdin=lines("b.y", "a.z", "B.x"),
         stdout=lines("a.z", "B.x", "b.y")),
    Case("-b ignores leading blanks", ["sort", "-b"], stdin=lines("  b", "a", " c"),
         stdout=lines("a", "  b", " c")),
    Case("without -b a blank sorts first", ["sort"], stdin=lines("  b", "a", " c"),
         stdout=lines("  b", " c", "a")),
    Case("-n and -g together fail at the first comparison", ["sort", "-n", "-g"],
         stdin=lines("b", "a"), **die("unknown sort type")),
    Case("-n and -g together with one line", ["sort", "-n", "-g"], stdin="a\n",
         stdout="a\n"),
    Case("a key with two types", ["sort", "-k1,1nM"], stdin=lines("b", "a"),
         **die("unknown sort type")),

    # ---- keys ----
    Case("-t: -k2,2n", ["sort", "-t:", "-k2,2n"], stdin=lines("x:10", "y:9"),
         stdout=lines("y:9", "x:10")),
    Case("-k2 keeps the blanks before the field", ["sort", "-k2"],
         stdin=lines("x  c", "y b"), stdout=lines("x  c", "y b")),
    Case("-b -k2 drops them", ["sort", "-b", "-k2"], stdin=lines("x  c", "y b"),
         stdout=lines("y b", "x  c")),
    Case("-k2b drops them for that key", ["sort", "-k2b"], stdin=lines("x  c", "y b"),
         stdout=lines("y b", "x  c")),
    Case("-k2 runs to the end of the line", ["sort", "-k2"],
         stdin=lines("a x 2", "b x 1"), stdout=lines("b x 1", "a x 2")),
    Case("-k2,2 stops at the end of the field", ["sort", "-k2,2"],
         stdin=lines("b x 1", "a x 2"), stdout=lines("a x 2", "b x 1")),
    Case("-k1,1.2: the first two characters", ["sort", "-s", "-k1,1.2"],
         stdin=lines("abz", "abc", "aaa"), stdout=lines("aaa", "abz", "abc")),
    Case("-k2.2: the offset counts the blank before the field", ["sort", "-k2.2"],
         stdin=lines("x ab", "y ba"), stdout=lines("x ab", "y ba")),
    Case("-k2.3", ["sort", "-k2.3"], stdin=lines("x ab", "y ba"),
         stdout=lines("y ba", "x ab")),
    Case("-t -k2.2 counts from the field", ["sort", "-t:", "-k2.2"],
         stdin=lines("x:ab", "y:ba"), stdout=lines("y:ba", "x:ab")),
    Case("-t: an empty field", ["sort", "-t:", "-k2,2"], stdin=lines("a:b:c", "z::c"),
         stdout=lines("z::c", "a:b:c")),
    Case("-t: the end field leaves its separator out", ["sort", "-t:", "-k1,1"],
         stdin=lines("a:2", "a+:1"), stdout=lines("a:2", "a+:1")),
    Case("an end field before the start field gives an empty key", ["sort", "-s", "-k2,1"],
         stdin=lines("b a", "a b"), stdout=lines("b a", "a b")),
    Case("-t: fields that run into a trailing separator", ["sort", "-s", "-t:", "-k2,3"],
         stdin=lines("a:b:", "a:b", "a:a:z"), stdout=lines("a:a:z", "a:b:", "a:b")),
    Case("a field past the end is empty", ["sort", "-k3,3"], stdin=lines("b 1 z", "a 2"),
         stdout=lines("a 2", "b 1 z")),
    Case("-b trims trailing blanks too", ["sort", "-t:", "-b", "-k1,1"],
         stdin=lines("a:y", "a :x"), stdout=lines("a :x", "a:y")),
    Case("without -b the trailing blank counts", ["sort", "-t:", "-k1,1"],
         stdin=lines("a :x", "a:y"), stdout=lines("a:y", "a :x")),
    Case("'b' after the comma trims trailing blanks", ["sort", "-t:", "-k1,1b"],
         stdin=lines("a:y", "a :x"), stdout=lines("a :x", "a:y")),
    Case("second key decides equal first keys", ["sort", "-k1,1", "-k2,2n"],
         stdin=lines("b 1", "a 10", "a 9"), stdout=lines("a 9", "a 10", "b 1")),
    Case("a key's own r", ["sort", "-k1,1r", "-k2,2n"],
         stdin=lines("a 2", "b 1", "a 1"), stdout=lines("b 1", "a 1", "a 2")),
    Case("a key without letters takes the global options", ["sort", "-n", "-k1,1"],
         stdin=lines("10", "9"), stdout=lines("9", "10")),
    Case("a key with letters ignores the global ones", ["sort", "-n", "-k1,1f"],
         stdin=lines("9", "10"), stdout=lines("10", "9")),
    Case("a numeric key without a number is 0", ["sort", "-k2n"],
         stdin=lines("a 1", "b", "c -1"), stdout=lines("c -1", "b", "a 1")),

    # ---- stability and uniqueness ----
    Case("-s keeps input order of equal keys", ["sort", "-s", "-k1,1"],
         stdin=lines("b 2", "a 3", "b 1", "a 1"), stdout=lines("a 3", "a 1", "b 2", "b 1")),
    Case("-s -r keeps input order of equal keys", ["sort", "-s", "-r", "-k1,1"],
         stdin=lines("a 1", "b 1", "a 2"), stdout=lines("b 1", "a 1", "a 2")),
    Case("-r without -s reverses equal keys by line", ["sort", "-r", "-k1,1"],
         stdin=lines("a 1", "b 1", "a 2"), stdout=lines("b 1", "a 2", "a 1")),
    Case("-u drops repeated lines", ["sort", "-u"], stdin=lines("b", "a", "b", "a", "c"),
         stdout=lines("a", "b", "c")),
    Case("-u with a key keeps the first line in sorted order", ["sort", "-u", "-k1,1"],
         stdin=lines("b 2", "a 1", "b 1"), stdout=lines("a 1", "b 1")),
    Case("-u -s with a key keeps the first line of the input",
         ["sort", "-u", "-s", "-k1,1"], stdin=lines("b 2", "a 1", "b 1"),
         stdout=lines("a 1", "b 2")),
    Case("-u -n: equal numbers are duplicates", ["sort", "-un"],
         stdin=lines("1", "01", "2"), stdout=lines("01", "2")),
    Case("-u -f", ["sort", "-uf"], stdin=lines("a", "A", "b"), stdout=lines("A", "b")),

    # ---- -c ----
    Case("-c on sorted input", ["sort", "-c"], stdin=lines("a", "b", "b")),
    Case("-c on empty input", ["sort", "-c"]),
    Case("-c reports the earlier line of the first disorder", ["sort", "-c"],
         stdin=lines("a", "c", "b", "a"), stderr="Check line 2\n", status=1),
    Case("-c: b before a", ["sort", "-c"], stdin="b\na\n", stderr="Check line 1\n",
         status=1),
    Case("-c -r", ["sort", "-cr"], stdin=lines("b", "a")),
    Case("-c -u: a repeated line is out of order", ["sort", "-cu"], stdin=lines("a", "a"),
         stderr="Check line 1\n", status=1),
    Case("-c -u: equal keys are out of order", ["sort", "-cu", "-k1,1"],
         stdin=lines("a 1", "a 2"), stderr="Check line 1\n", status=1),
    Case("-c -n", ["sort", "-cn"], stdin=lines("9", "10", "x"), stderr="Check line 2\n",
         status=1),
    Case("-c writes nothing to -o", ["sort", "-c", "-o", "out"], stdin="b\na\n",
         stderr="Check line 1\n", status=1,
         check=lambda work, r: "out was made" if os.path.exists(os.path.join(work, "out"))
         else None),

    # ---- -o ----
    Case("-o onto the input sorts it in place", ["sort", "-o", "f", "f"],
         setup=files(f="c\na\nb\n"), check=file_holds("f", lines("a", "b", "c"))),
    Case("-o onto one of several inputs", ["sort", "f", "-o", "f", "g"],
         setup=files(f="c\na\n", g="b\n"), check=file_holds("f", lines("a", "b", "c"))),
    Case("-o makes a new file with mode 0666 less the umask", ["sort", "-o", "new"],
         stdin="b\na\n", check=file_holds("new", lines("a", "b"), 0o666 & ~UMASK)),
    Case("-o that cannot be opened", ["sort", "-o", "no/such"], stdin="a\n",
         **die(f"can't open 'no/such': {ENOENT}")),
    Case("-o twice", ["sort", "-o", "a", "-o", "b"], stderr=USAGE, status=2),

    # ---- errors ----
    Case("-t twice", ["sort", "-t:", "-t,"], stderr=USAGE, status=2),
    Case("-t with two characters", ["sort", "-t", "ab"], **die("bad -t parameter")),
    Case("-t with no character", ["sort", "-t", ""], **die("bad -t parameter")),
    Case("unknown option", ["sort", "-x"],
         stderr=f"sort: invalid option -- 'x'\n{USAGE}", status=2),
    Case("-k0", ["sort", "-k0"], **die("bad field specification")),
    Case("-k1,0", ["sort", "-k1,0"], **die("bad field specification")),
    Case("-k1.0", ["sort", "-k1.0"], **die("bad field specification")),
    Case("-k without a number", ["sort", "-kx"], **die("bad field specification")),
    Case("-k1, without an end", ["sort", "-k1,"], **die("bad field specification")),
    Case("-k with an unknown letter", ["sort", "-k1x"], **die("unknown key option")),
    Case("-k with a second comma", ["sort", "-k1,2,3"], **die("unknown key option")),
    Case("-k with a colon", ["sort", "-k1:"], **die("unknown key option")),
    Case("-k1c is no sort type", ["sort", "-k1c"], **die("unknown sort type")),
    Case("-k1V is no key type", ["sort", "-k1V"], **die("unknown sort type")),
    Case("-k1,2u is no key type", ["sort", "-k1,2u"], **die("unknown sort type")),
    Case("a file that cannot be opened ends the run", ["sort", "f", "missing"],
         setup=files(f="a\n"), **die(f"can't open 'missing': {ENOENT}")),
    Case("a directory cannot be read", ["sort", "."], **die(f"can't read '.': {EISDIR}")),
    Case("--help", ["sort", "--help"], stderr=USAGE, status=0),
]

# ---- a model of the ordering, for inputs with many equal keys ----

BLANKS = b" \t\n\v\f\r"


def model_key(line, start, end, sep, blanks):
    """Fields START to END of a line (-kSTART,END), as the sort keys read them;
    blanks: leading blanks skipped (-kSTARTb,END)."""
    def skip(count):
        at, after = 0, False
        for _ in range(count):
            if at >= len(line):
                break
            if sep is not None:
                while at < len(line):
                    after = line[at] == sep
                    at += 1
                    if after:
                        break
            else:
                while at < len(line) and line[at] in BLANKS:
                    at += 1
                while at < len(line) and line[at] not in BLANKS:
                    at += 1
        return at, after
    a, _ = skip(start - 1)
    b, after = skip(end)
    if after:
        b -= 1
    if blanks:
        while a < len(line) and line[a] in BLANKS:
            a += 1
    return line[a:max(a, b)]


def model_sort(lines, keys, sep=None, reverse=False, stable=False, unique=False):
    """keys: (start, end, letters) with letters from "nfrb"; a key without
    letters takes the global -r."""
    import functools
    import re

    def number(k):
        m = re.match(rb"[ \t]*([+-]?(\d+\.?\d*|\.\d+))", k)
        return float(m.group(1)) if m else 0.0

    def key_values(line):
        values = []
        for start, end, letters in keys:
            k = model_key(line, start, end, sep, "b" in letters)
            values.append(number(k) if "n" in letters else k.upper() if "f" in letters else k)
        return values

    values = {line: key_values(line) for line in set(lines)}
    flips = [("r" in letters) if letters else reverse for _, _, letters in keys]

    def cmp(a, b, keys_only):
        for ka, kb, flip in zip(values[a], values[b], flips):
            r = (ka > kb) - (ka < kb)
            if r:
                return -r if flip else r
        if keys_only or stable:
            return 0
        r = (a > b) - (a < b)
        return -r if reverse else r

    out = sorted(lines, key=functools.cmp_to_key(lambda a, b: cmp(a, b, False)))
    if unique:
        kept = []
        for line in out:
            if not kept or cmp(kept[-1], line, True) != 0:
                kept.append(line)
        out = kept
    return out


def check_against_model(name):
    """Lines of three fields drawn from few values (so most comparisons tie),
    some of them long and alike in their first 16 bytes or more, some with
    NUL bytes, runs of blanks and tabs; sorted by pelmora and by the model
    under a set of options."""
    import random
    rng = random.Random(7)
    long_words = [b"prefix-shared-by-many-keys-%d" % i for i in range(4)]
    short = [b"a", b"B", b"b", b"ab", b"a\0b", b"", b"zz", b"Zz"]
    pool = long_words + short + [b"x" * 15, b"x" * 15 + b"\0", b"x" * 16, b"x" * 14]
    lines = []
    for _ in range(3000):
        f1 = rng.choice(pool)
        f2 = b"%d" % rng.randrange(-3, 4)
        f3 = rng.choice(pool)
        sep = rng.choice([b" ", b" ", b"  ", b"\t"])
        lines.append(f1 + sep + f2 + b" " + f3)
    data = b"".join(x + b"\n" for x in lines)
    runs = [
        ([], dict(keys=[(1, 99, "")])),
        (["-r"], dict(keys=[(1, 99, "")], reverse=True)),
        (["-k3,3"], dict(keys=[(3, 3, "")])),
        (["-r", "-k3,3"], dict(keys=[(3, 3, "")], reverse=True)),
        (["-s", "-k3,3"], dict(keys=[(3, 3, "")], stable=True)),
        (["-s", "-r", "-k1,1"], dict(keys=[(1, 1, "")], stable=True, reverse=True)),
        (["-u", "-k3,3"], dict(keys=[(3, 3, "")], unique=True)),
        (["-u", "-r", "-k1,1"], dict(keys=[(1, 1, "")], unique=True, reverse=True)),
        (["-u", "-s", "-k3,3"], dict(keys=[(3, 3, "")], unique=True, stable=True)),
        (["-u"], dict(keys=[(1, 99, "")], unique=True)),
        (["-k3,3f"], dict(keys=[(3, 3, "f")])),
        (["-k1,1fr", "-k3,3"], dict(keys=[(1, 1, "fr"), (3, 3, "")])),
        (["-k3b,3", "-k2,2n"], dict(keys=[(3, 3, "b"), (2, 2, "n")])),
        (["-k2,2n", "-k3,3"], dict(keys=[(2, 2, "n"), (3, 3, "")])),
        (["-u", "-k2,2nr"], dict(keys=[(2, 2, "nr")], unique=True)),
        (["-s", "-k2,2n"], dict(keys=[(2, 2, "n")], stable=True)),
        (["-t", " ", "-k2,2"], dict(keys=[(2, 2, "")], sep=ord(" "))),
        (["-t", " ", "-k3,3", "-u"], dict(keys=[(3, 3, "")], sep=ord(" "), unique=True)),
    ]
    bad = []
    for opts, model in runs:
        p = subprocess.run(["sort"] + opts, executable=args.pelmora, input=data,
                           capture_output=True, timeout=60)
        want = b"".join(x + b"\n" for x in model_sort(lines, **model))
        if p.returncode != 0 or p.stdout != want:
            bad.append(" ".join(opts) or "(no options)")
    return name, not bad, "differs from the model with " + ", ".join(bad)


def run_special_cases():
    """Cases the table cannot express: standard output on /dev/full and a
    large input."""
    failed = ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    name = "a full standard output"
    if not args.pattern or args.pattern in name:
        with open("/dev/full", "wb") as full:
            p = subprocess.run(["sort"], executable=args.pelmora, input=b"b\na\n",
                               stdout=full, stderr=subprocess.PIPE, timeout=30)
        want = f"sort: standard output: {ENOSPC}\n".encode()
        report(name, p.returncode == 2 and p.stderr == want,
               f"status {p.returncode}, stderr {p.stderr!r}")

    name = "many lines with -n, -s and -u"
    if not args.pattern or args.pattern in name:
        items = [f"{(i * 7919) % 5003} {i}" for i in range(20000)]
        data = "".join(x + "\n" for x in items).encode()
        p = subprocess.run(["sort", "-s", "-k1,1n"], executable=args.pelmora, input=data,
                           capture_output=True, timeout=60)
        want = sorted(items, key=lambda x: int(x.split()[0]))
        report(name + " (stable)", p.returncode == 0 and p.stdout.decode().split("\n")[:-1] == want,
               f"status {p.returncode}, stderr {p.stderr!r}")
        p = subprocess.run(["sort", "-u", "-n"], executable=args.pelmora, input=data,
                           capture_output=True, timeout=60)
        firsts = {}
        for x in sorted(items, key=lambda x: (int(x.split()[0]), x)):
            firsts.setdefault(int(x.split()[0]), x)
        want = [firsts[k] for k in sorted(firsts)]
        report(name + " (unique)", p.returncode == 0 and p.stdout.decode().split("\n")[:-1] == want,
               f"status {p.returncode}, stderr {p.stderr!r}")
    name = "-o onto its input keeps the file's mode"
    if not args.pattern or args.pattern in name:
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            f = os.path.join(work, "f")
            with open(f, "wb") as out:
                out.write(b"b\nc\na\n")
            os.chmod(f, 0o640)
            p = subprocess.run(["sort", "-o", f, f], executable=args.pelmora,
                               capture_output=True, timeout=30)
            with open(f, "rb") as check:
                data = check.read()
            mode = os.stat(f).st_mode & 0o7777
            left = sorted(os.listdir(work))
        report(name, p.returncode == 0 and data == b"a\nb\nc\n" and mode == 0o640
               and left == ["f"], f"status {p.returncode}, {data!r}, mode {mode:o}, {left}")

    # On a 64 KiB file system (run_on_small_fs): name, the commands that
    # fill it and sort, and what they must print.
    for name, script, out, err in [
        # A sparse file of 40000 NULs: its sorted text (one line of them
        # and a newline) needs ten pages, which the file system has not.
        ("-o onto its input on a full file system leaves the input whole",
         'truncate -s 40000 f && ln f h && head -c 36864 /dev/zero > filler && '
         'cp f ../g && "$0" sort -o f f; echo "status $?"; ls; '
         'cmp f ../g && cmp h ../g && echo same',
         b"status 2\nf\nfiller\nh\nsame\n", f"sort: can't write 'f': {ENOSPC}\n".encode()),
        # 40000 bytes sorted: no second copy fits beside the first, but the
        # file itself takes the text, and another holder appends after it.
        ("-o onto its input on a nearly full file system sorts it in place",
         'echo z > f && head -c 40000 /dev/zero | tr "\\0" "\\n" >> f && '
         'exec 7>>f && cp f ../g && "$0" sort -o f f; echo "status $?"; ls; '
         'echo after >&7; { "$0" sort ../g; echo after; } | cmp - f && echo sorted',
         b"status 0\nf\nsorted\n", b""),
    ]:
        if (not args.pattern or args.pattern in name) and have_namespaces():
            p = run_on_small_fs(args.pelmora, script)
            report(name, p.stdout == out and p.stderr == err,
                   f"stdout {p.stdout!r}, stderr {p.stderr!r}")
    name = "many equal and long keys against a model"
    if not args.pattern or args.pattern in name:
        report(*check_against_model(name))
    print(f"{ran - failed}/{ran} special cases passed")
    return failed


failures = run_special_cases()
try:
    run_table(args, cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
