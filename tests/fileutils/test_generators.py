#!/usr/bin/env python3
# Number and text generators: seq, yes, shuf, factor, strings, ts and
# ascii, with their outputs checked exactly (or, for shuf, as permutations).
# ctest-labels: smoke
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, read_line, run, run_table, usage, wait_pipe_drained  # noqa: E402

args = main_args()
ENOSPC = os.strerror(28)
ENOENT = os.strerror(2)
EPIPE = os.strerror(32)


def lines(*items):
    return "".join(f"{x}\n" for x in items)


def write_file(name, data):
    def setup(work):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return setup


# ---- seq ----

seq_cases = [
    Case("seq LAST", ["seq", "3"], stdout=lines(1, 2, 3)),
    Case("seq FIRST LAST", ["seq", "4", "6"], stdout=lines(4, 5, 6)),
    Case("seq with a separator", ["seq", "-s", ",", "1", "3"], stdout="1,2,3\n"),
    Case("seq with an empty separator", ["seq", "-s", "", "1", "3"], stdout="123\n"),
    Case("seq with a long separator", ["seq", "-s", ": ", "2", "4"], stdout="2: 3: 4\n"),
    Case("seq counting up past LAST prints nothing", ["seq", "5", "1"], stdout=""),
    Case("seq -w pads with zeros", ["seq", "-w", "8", "10"], stdout=lines("08", "09", "10")),
    Case("seq -w width counts the sign", ["seq", "-w", "-1", "1"], stdout=lines("-1", "00", "01")),
    Case("seq -w with fractions", ["seq", "-w", "0.5", "0.25", "1.5"],
         stdout=lines("0.50", "0.75", "1.00", "1.25", "1.50")),
    Case("seq fractional step", ["seq", "1", "0.5", "2"], stdout=lines("1.0", "1.5", "2.0")),
    Case("seq: LAST's fraction does not widen", ["seq", "1", "1.25"], stdout="1\n"),
    Case("seq computes each value afresh", ["seq", "0", "0.1", "0.3"],
         stdout=lines("0.0", "0.1", "0.2")),
    Case("seq many tenths do not drift", ["seq", "0", "0.1", "10"],
         stdout=lines(*[f"{i / 10:.1f}" for i in range(0, 101)])),
    Case("seq negative FIRST is a number", ["seq", "-1", "1"], stdout=lines(-1, 0, 1)),
    Case("seq negative step", ["seq", "10", "-3", "1"], stdout=lines(10, 7, 4, 1)),
    Case("seq negative fractional step", ["seq", "1", "-.5", "0"],
         stdout=lines("1.0", "0.5", "0.0")),
    Case("seq all negative", ["seq", "-3", "-1"], stdout=lines(-3, -2, -1)),
    Case("seq -s after a negative number is an operand",
         ["seq", "-2", "-s", "x"], stdout="", stderr=usage("seq"), status=1),
    Case("seq options before a negative number", ["seq", "-s", "/", "-2", "0"],
         stdout="-2/-1/0\n"),
    Case("seq one value", ["seq", "7", "7"], stdout="7\n"),
    Case("seq large count", ["seq", "100000"],
         stdout=lines(*range(1, 100001))),
    Case("seq without operands", ["seq"], stdout="", stderr=usage("seq"), status=1),
    Case("seq with four operands", ["seq", "1", "2", "3", "4"], stdout="",
         stderr=usage("seq"), status=1),
    Case("seq text is not a number", ["seq", "abc"], stdout="", stderr=usage("seq"), status=1),
    # A sequence that never reaches (or never leaves) a non-finite bound
    # would print for ever.
    *(Case(f"seq refuses the non-finite {' '.join(a)}", ["seq", *a], stdout="",
           stderr=usage("seq"), status=1, timeout=10)
      for a in (["nan"], ["1", "inf"], ["1", "-nan"], ["1", "NaN", "3"], ["inf", "-1", "1"],
                ["1", "1", "INFINITY"])),
    Case("seq text after a number", ["seq", "1", "3x"], stdout="",
         stderr=usage("seq"), status=1),
    Case("seq empty operand", ["seq", ""], stdout="", stderr=usage("seq"), status=1),
    Case("seq unknown option", ["seq", "-q", "3"], stdout="",
         stderr="seq: invalid option -- 'q'\n" + usage("seq"), status=1),
]

# ---- shuf ----


def permutation_of(items, end=b"\n", count=None):
    want = sorted(x.encode() if isinstance(x, str) else x for x in items)

    def check(out):
        if not out.endswith(end) and out:
            return False
        got = out.split(end)[:-1] if out else []
        if count is not None:
            return len(got) == count and len(set(got)) == count and \
                all(g in want for g in got)
        return sorted(got) == want
    return check


HUNDRED = [f"line {i}" for i in range(100)]
HUNDRED_TEXT = lines(*HUNDRED).encode()


def file_is_permutation(name, items):
    def check(work, result):
        with open(os.path.join(work, name), "rb") as f:
            data = f.read()
        if not permutation_of(items)(data):
            return f"{name} holds {data[:60]!r}..."
        return None
    return check


shuf_cases = [
    Case("shuf -i permutes the range", ["shuf", "-i", "1-3"], stdout=permutation_of("123")),
    Case("shuf -i one number", ["shuf", "-i", "5-5"], stdout="5\n"),
    Case("shuf -i near the top of 64 bits",
         ["shuf", "-i", "18446744073709551613-18446744073709551615"],
         stdout=permutation_of(["18446744073709551613", "18446744073709551614",
                                "18446744073709551615"])),
    Case("shuf -i -n picks distinct numbers", ["shuf", "-n", "4", "-i", "10-19"],
         stdout=permutation_of([str(i) for i in range(10, 20)], count=4)),
    Case("shuf -n larger than the input", ["shuf", "-n", "9", "-i", "1-2"],
         stdout=permutation_of("12")),
    Case("shuf -n 0", ["shuf", "-n", "0", "-i", "1-9"], stdout=""),
    Case("shuf -i high below low", ["shuf", "-i", "3-1"], stderr="shuf: bad range '3-1'\n",
         status=1),
    Case("shuf -i without a dash", ["shuf", "-i", "5"], stderr="shuf: bad range '5'\n", status=1),
    Case("shuf -i not a number", ["shuf", "-i", "1-x"], stderr="shuf: bad range '1-x'\n",
         status=1),
    Case("shuf -i negative", ["shuf", "-i", "-1-2"], stderr="shuf: bad range '-1-2'\n", status=1),
    Case("shuf -i too wide", ["shuf", "-i", "0-1073741823"],
         stderr="shuf: bad range '0-1073741823'\n", status=1),
    Case("shuf -i with an operand", ["shuf", "-i", "1-2", "x"], stderr=usage("shuf"), status=1),
    Case("shuf -e with -i", ["shuf", "-e", "-i", "1-2"], stderr=usage("shuf"), status=1),
    Case("shuf -n not a number", ["shuf", "-n", "x", "-e", "a"],
         stderr="shuf: invalid number 'x'\n", status=1),
    Case("shuf -n 1 -e picks one", ["shuf", "-n", "1", "-e", "a", "b"],
         stdout=lambda out: out in (b"a\n", b"b\n")),
    Case("shuf -e permutes the operands", ["shuf", "-e", "x y", "z", "", "w"],
         stdout=permutation_of(["x y", "z", "", "w"])),
    Case("shuf -e without operands", ["shuf", "-e"], stdout=""),
    Case("shuf -z ends entries with NUL", ["shuf", "-z", "-e", "a", "b", "c"],
         stdout=permutation_of("abc", end=b"\0")),
    Case("shuf a file", ["shuf", "in"], setup=write_file("in", HUNDRED_TEXT),
         stdout=permutation_of(HUNDRED)),
    Case("shuf standard input", ["shuf"], stdin=HUNDRED_TEXT, stdout=permutation_of(HUNDRED)),
    Case("shuf '-' is standard input", ["shuf", "-"], stdin="a\nb\n", stdout=permutation_of("ab")),
    Case("shuf a last line without newline", ["shuf"], stdin="a\nb", stdout=permutation_of("ab")),
    Case("shuf empty input", ["shuf"], stdin="", stdout=""),
    Case("shuf two files", ["shuf", "a", "b"], stderr=usage("shuf"), status=1),
    Case("shuf a missing file", ["shuf", "nosuch"],
         stderr=f"shuf: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("shuf -o writes the file", ["shuf", "-o", "out", "-i", "1-3"],
         check=file_is_permutation("out", "123")),
    Case("shuf -o onto its own input shuffles in place", ["shuf", "-o", "in", "in"],
         setup=write_file("in", HUNDRED_TEXT), check=file_is_permutation("in", HUNDRED)),
]

# ---- factor ----


def factors(n):
    out, d = [], 2
    while d * d <= n:
        while n % d == 0:
            out.append(d)
            n //= d
        d += 1
    if n > 1:
        out.append(n)
    return out


def factor_line(n):
    return f"{n}:" + "".join(f" {f}" for f in factors(n)) + "\n"


rng = random.Random(1234)
# Large composites whose factors stay below 65536, so the check above
# stays quick.
LARGE = [rng.randrange(2, 1 << 16) * rng.randrange(2, 1 << 16)
         * rng.randrange(2, 1 << 16) * rng.randrange(2, 1 << 16) for _ in range(20)]

# Numbers whose factors are all large primes: each takes seconds when
# every divisor up to the square root is tried, microseconds with a method
# that scales.  The CPU-time limit is far above what they need.
HARD = [(4294967291, 4294967279), (4294967231, 4294967197), (4294967189, 4294967161),
        (4294967143, 4294967111), (4294967291, 4294967291), (1048583, 8796093022151),
        (1048589, 8796093022141), (18446744073709551557,), (18446744073709551533,),
        (2305843009213693951, 7), (149491, 747451, 34233211), (4294967279, 4294967111)]
HARD_NUMBERS = [str(eval("*".join(map(str, f)))) for f in HARD]
if shutil.which("prlimit"):
    factor_hard_argv, factor_hard_via = ["prlimit", "--cpu=10", args.pelmora, "factor"], \
        shutil.which("prlimit")
else:
    factor_hard_argv, factor_hard_via = ["factor"], None

factor_cases = [
    Case("factor 36", ["factor", "36"], stdout="36: 2 2 3 3\n"),
    Case("factor numbers made of large primes", factor_hard_argv + HARD_NUMBERS,
         via_path=factor_hard_via,
         stdout="".join(f"{n}:" + "".join(f" {p}" for p in sorted(f)) + "\n"
                        for n, f in zip(HARD_NUMBERS, HARD))),
    Case("factor 1 has no factors", ["factor", "1"], stdout="1:\n"),
    Case("factor 0", ["factor", "0"], stdout="0:\n"),
    Case("factor small primes", ["factor", "2", "3", "13", "17"],
         stdout="2: 2\n3: 3\n13: 13\n17: 17\n"),
    Case("factor every number up to 5000", ["factor"],
         stdin=" ".join(str(i) for i in range(1, 5001)) + "\n",
         stdout="".join(factor_line(i) for i in range(1, 5001))),
    Case("factor across the wheel's turn", ["factor"] + [str(n) for n in
                                                          (2323 * 2327, 2309 * 2311, 4621 ** 2)],
         stdout="".join(factor_line(n) for n in (2323 * 2327, 2309 * 2311, 4621 ** 2))),
    Case("factor the largest 64-bit value", ["factor", "18446744073709551615"],
         stdout="18446744073709551615: 3 5 17 257 641 65537 6700417\n"),
    Case("factor 2^63", ["factor", str(1 << 63)], stdout=f"{1 << 63}:" + " 2" * 63 + "\n"),
    Case("factor 3^40", ["factor", str(3 ** 40)], stdout=f"{3 ** 40}:" + " 3" * 40 + "\n"),
    Case("factor the square of a large prime", ["factor", str(4294967291 ** 2)],
         stdout=f"{4294967291 ** 2}: 4294967291 4294967291\n"),
    Case("factor a large prime times a small one", ["factor", str(2 * 4294967291)],
         stdout=f"{2 * 4294967291}: 2 4294967291\n"),
    Case("factor two primes near a million", ["factor", str(999983 * 1000003)],
         stdout=f"{999983 * 1000003}: 999983 1000003\n"),
    Case("factor a prime near 2^40", ["factor", "1099511627791"],
         stdout="1099511627791: 1099511627791\n"),
    Case("factor large composites", ["factor"] + [str(n) for n in LARGE],
         stdout="".join(factor_line(n) for n in LARGE)),
    Case("factor skips blanks and a plus", ["factor", " +12"], stdout="12: 2 2 3\n"),
    Case("factor reads words of standard input", ["factor"], stdin="6 10\n\t15  \n\n21",
         stdout="6: 2 3\n10: 2 5\n15: 3 5\n21: 3 7\n"),
    Case("factor 2^64 overflows", ["factor", "18446744073709551616"],
         stderr=usage("factor"), status=1),
    Case("factor of a negative number", ["factor", "-5"], stderr=usage("factor"), status=1),
    Case("factor text after the digits", ["factor", "12x"], stderr=usage("factor"), status=1),
    Case("factor of a word", ["factor", "abc"], stderr=usage("factor"), status=1),
    Case("factor stops at the bad number", ["factor", "4", "x", "6"], stdout="4: 2 2\n",
         stderr=usage("factor"), status=1),
    Case("factor bad word on standard input", ["factor"], stdin="9 q\n", stdout="9: 3 3\n",
         stderr=usage("factor"), status=1),
]

# ---- strings ----

BLOB = b"abc\0abcd\x01\x02tab\there\x7f" + b"x" * 3 + b"\nlong run " * 3 + b"\xff"
strings_cases = [
    Case("strings drops short runs", ["strings", "f"], setup=write_file("f", b"abc\0abcd"),
         stdout="abcd\n"),
    Case("strings -n 3", ["strings", "-n", "3", "f"], setup=write_file("f", b"abc\0abcd"),
         stdout="abc\nabcd\n"),
    Case("strings: tab is printable, newline is not", ["strings", "f"], setup=write_file("f", BLOB),
         stdout="abcd\ntab\there\nlong run \nlong run \nlong run \n"),
    Case("strings -t x", ["strings", "-t", "x", "f"], setup=write_file("f", BLOB),
         stdout="      4 abcd\n      a tab\there\n     17 long run \n"
                "     21 long run \n     2b long run \n"),
    Case("strings -t d", ["strings", "-t", "d", "f"], setup=write_file("f", b"\0" * 20 + b"hello"),
         stdout="     20 hello\n"),
    Case("strings -o is octal", ["strings", "-o", "f"], setup=write_file("f", b"\0" * 20 + b"hello"),
         stdout="     24 hello\n"),
    Case("strings -f names the file", ["strings", "-f", "f"], setup=write_file("f", b"\1hello\1"),
         stdout="f: hello\n"),
    Case("strings -f on standard input", ["strings", "-f"], stdin=b"\1hello\1",
         stdout="{standard input}: hello\n"),
    Case("strings -f -t x together", ["strings", "-f", "-t", "x", "f"],
         setup=write_file("f", b"\1hello"), stdout="f:       1 hello\n"),
    Case("strings a long run", ["strings", "f"], setup=write_file("f", b"\0" + b"z" * 100000),
         stdout="z" * 100000 + "\n"),
    Case("strings -n 1", ["strings", "-n", "1", "f"], setup=write_file("f", b"a\0b\0\0cd"),
         stdout="a\nb\ncd\n"),
    Case("strings offsets restart per file", ["strings", "-t", "d", "f", "f"],
         setup=write_file("f", b"\0\0data"), stdout="      2 data\n      2 data\n"),
    Case("strings a missing file does not stop the rest", ["strings", "nosuch", "f"],
         setup=write_file("f", b"text"), stdout="text\n",
         stderr=f"strings: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("strings -t q", ["strings", "-t", "q", "f"], stderr=usage("strings"), status=1),
    Case("strings -t xx", ["strings", "-t", "xx", "f"], stderr=usage("strings"), status=1),
    Case("strings -n 0", ["strings", "-n", "0", "f"],
         stderr="strings: number 0 is not in 1..2147483647 range\n", status=1),
]

# ---- ts ----


def stamped(pattern, texts):
    rx = re.compile("".join(pattern + " " + re.escape(t) for t in texts), re.S)
    return rx


def near_now(out):
    """"Mon DD HH:MM:SS line" in UTC, within a few minutes of now."""
    m = re.fullmatch(rb"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d) x\n", out)
    if not m:
        return False
    now = time.gmtime()
    stamp = time.strptime(f"{now.tm_year} " + m.group(1).decode(), "%Y %b %d %H:%M:%S")
    return abs(time.mktime(stamp) - time.mktime(now)) < 300


ts_cases = [
    Case("ts -s counts from the start", ["ts", "-s"], stdin="a\nb\n",
         stdout=stamped("00:00:00", ["a\n", "b\n"])),
    Case("ts -i counts from the previous line", ["ts", "-i"], stdin="a\n",
         stdout=stamped("00:00:00", ["a\n"])),
    Case("ts %.S adds microseconds", ["ts", "-s", "%M:%.S"], stdin="a\n",
         stdout=stamped(r"00:00\.\d{6}", ["a\n"])),
    Case("ts %.s adds microseconds to seconds", ["ts", "-s", "%.s"], stdin="a\n",
         stdout=stamped(r"0\.\d{6}", ["a\n"])),
    Case("ts default format is local time", ["ts"], stdin="x\n", env={"TZ": "UTC0"},
         stdout=near_now),
    Case("ts keeps a last line without newline", ["ts", "-s"], stdin="a\nb",
         stdout=stamped("00:00:00", ["a\n", "b"])),
    Case("ts empty input", ["ts"], stdin="", stdout=""),
    Case("ts two formats", ["ts", "%H", "%M"], stderr=usage("ts"), status=1),
]

# ---- ascii ----

ascii_cases = [
    Case("ascii table", ["ascii", "ignored"], stdout=lambda out: (
        out.count(b"\n") == 17
        and out.startswith(b"Dec Hex    Dec Hex    Dec Hex  Dec Hex  Dec Hex  Dec Hex"
                           b"   Dec Hex   Dec Hex\n"
                           b"  0 00 NUL  16 10 DLE  32 20    48 30 0  64 40 @  80 50 P"
                           b"   96 60 `  112 70 p\n")
        and b"\n  9 09 HT   25 19 EM   41 29 )  57 39 9  73 49 I  89 59 Y  105 69 i"
            b"  121 79 y\n" in out
        and out.endswith(b" 15 0f SI   31 1f US   47 2f /  63 3f ?  79 4f O  95 5f _"
                         b"  111 6f o  127 7f DEL\n"))),
]


# ---- runs that need pipes, closed readers or a full device ----


def head_of(argv, count, sigpipe_ignored=False):
    """The first `count` lines argv writes, then the reader goes away.
    Returns (lines, status, stderr)."""
    def ignore():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    p = subprocess.Popen(argv, executable=args.pelmora, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=ignore if sigpipe_ignored else None)
    got = [read_line(p.stdout, f"line {n + 1} of {argv[0]}", end_ok=True) for n in range(count)]
    p.stdout.close()
    try:
        status = p.wait(timeout=20)
        err = p.stderr.read()
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return got, "still running", b""
    p.stderr.close()
    return got, status, err


def check_endless_writers():
    problems = []
    for argv, line in ((["yes"], b"y\n"), (["yes", "a", "b"], b"a b\n"), (["yes", ""], b"\n"),
                       (["seq", "1", "0", "1"], b"1\n")):
        got, status, err = head_of(argv, 1000)
        if got != [line] * 1000 or status != -signal.SIGPIPE or err:
            problems.append(f"{argv} | head: {got[:2]!r}... status {status} {err!r}")
    got, status, err = head_of(["yes", "x"], 3, sigpipe_ignored=True)
    if got != [b"x\n"] * 3 or status != 1 or err != f"yes: {EPIPE}\n".encode():
        problems.append(f"yes with SIGPIPE ignored: status {status} {err!r}")
    return problems


def check_full_device():
    problems = []
    for argv, want_err, want_status in (
            (["yes"], f"yes: {ENOSPC}\n", 1),
            (["seq", "100000"], f"seq: standard output: {ENOSPC}\n", 255),
            (["seq", "1", "0", "1"], f"seq: standard output: {ENOSPC}\n", 255),
            (["factor", "6"], f"factor: standard output: {ENOSPC}\n", 1),
            (["ascii"], f"ascii: standard output: {ENOSPC}\n", 1)):
        with open("/dev/full", "wb") as full:
            try:
                p = subprocess.run(argv, executable=args.pelmora, stdout=full,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=20)
            except subprocess.TimeoutExpired:
                problems.append(f"{argv} >/dev/full did not end")
                continue
        if p.stderr != want_err.encode() or p.returncode != want_status:
            problems.append(f"{argv} >/dev/full: {p.stderr!r} status {p.returncode}")
    return problems


def check_shuf_is_random():
    """Several shuffles of 100 lines are not all the same order."""
    outs = {run(args.pelmora, ["shuf"], HUNDRED_TEXT).stdout for _ in range(4)}
    return [] if len(outs) > 1 else ["four runs of shuf gave the same order"]


def check_ts_clock():
    """Lines about a second apart: -s counts from the start, -i from the
    line before.  Each line is read by ts between the moment it was written
    and the moment the pipe was found empty; the stamps must lie within what
    those moments allow, however slowly the machine runs."""
    problems = []
    for option in ("-s", "-i"):
        started = time.monotonic()
        p = subprocess.Popen(["ts", option], executable=args.pelmora, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        written, taken = [], []
        for i in range(3):
            if i:
                time.sleep(1.2)
            written.append(time.monotonic())
            p.stdin.write(f"l{i}\n".encode())
            p.stdin.flush()
            wait_pipe_drained(p.stdin)
            taken.append(time.monotonic())
        out, err = p.communicate(timeout=20)
        lines = out.decode().splitlines()
        stamps = [re.fullmatch(r"00:00:(\d\d) l(\d)", line) for line in lines]
        if err or p.returncode or len(stamps) != 3 or not all(stamps):
            problems.append(f"ts {option}: {out!r} {err!r} {p.returncode}")
            continue
        for i, m in enumerate(stamps):
            # The time ts counted for line i, as far as the test can know.
            if option == "-s" or i == 0:
                low = written[i] - (taken[0] if i else written[0])
                high = taken[i] - started
            else:
                low, high = written[i] - taken[i - 1], taken[i] - written[i - 1]
            shown = int(m.group(1))
            if m.group(2) != str(i) or not int(max(low, 0)) <= shown <= high:
                problems.append(f"ts {option} line {i}: {shown} s outside {low:.2f}..{high:.2f}")
    return problems


extra = []
if not args.pattern:
    for check in (check_endless_writers, check_full_device, check_shuf_is_random,
                  check_ts_clock):
        for problem in check():
            print(f"FAIL {check.__name__}: {problem}")
            extra.append(problem)

try:
    run_table(args, seq_cases + shuf_cases + factor_cases + strings_cases + ts_cases
              + ascii_cases)
except SystemExit as e:
    sys.exit(1 if extra or e.code else 0)
