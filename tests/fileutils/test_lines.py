#!/usr/bin/env python3
# cat, head, tail, tac, tee and rev: options, counts with suffixes and
# both directions, headers, binary data and lines without a final newline,
# unopenable and unreadable inputs, write failures on /dev/full, tail
# following files as they grow, are replaced, vanish and reappear, and tee
# fed a line at a time.
# ctest-labels: smoke
import concurrent.futures
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, FedSession, have_namespaces, main_args, ns_prefix,  # noqa: E402
                        read_line, run_table, usable_strace, usage, wait_for)

args = main_args()
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)


def lines(*items):
    return "".join(f"{i}\n" for i in items)


def numbers(first, last):
    return lines(*range(first, last + 1))


def files(**contents):
    """A setup that writes the named files into the work directory."""
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def file_holds(**expected):
    def check(work, result):
        for name, want in expected.items():
            with open(os.path.join(work, name), "rb") as f:
                data = f.read()
            if data != (want.encode() if isinstance(want, str) else want):
                return f"{name} holds {data[:80]!r}"
        return None
    return check


def visible(data, ends=False, tabs=False):
    """The -v rendering of data, worked out byte by byte."""
    out = []
    for b in data:
        if b == 10:
            out.append("$\n" if ends else "\n")
            continue
        if b == 9 and not tabs:
            out.append("\t")
            continue
        text = ""
        if b >= 128:
            text, b = "M-", b - 128
        if b < 32 or b == 127:
            text += "^" + chr(b ^ 0x40)
        else:
            text += chr(b)
        out.append(text)
    return "".join(out).encode("latin-1")


def bad_option(name, letter):
    return Case(f"{name} -{letter} is a usage error", [name, f"-{letter}"],
                stderr=f"{name}: invalid option -- '{letter}'\n" + usage(name), status=1)


ALL_BYTES = bytes(range(256))
FIVE = numbers(1, 5)
TWELVE = numbers(1, 12)
# Binary data: every byte value, NULs between newlines, no final newline.
BINARY = ALL_BYTES + b"\0\n\0" + ALL_BYTES[::-1]

cat_cases = [
    Case("cat copies files and - in order", ["cat", "a", "-", "b"],
         setup=files(a="1\n", b="3"), stdin="2\n", stdout="1\n2\n3"),
    Case("cat without operands reads standard input", ["cat"], stdin=BINARY, stdout=BINARY),
    Case("cat copies binary files whole", ["cat", "bin", "bin"], setup=files(bin=BINARY),
         stdout=BINARY + BINARY),
    Case("cat -u is accepted", ["cat", "-u"], stdin="x", stdout="x"),
    Case("cat goes on after a file it cannot open", ["cat", "nope", "a"],
         setup=files(a="a\n"), stdout="a\n",
         stderr=f"cat: can't open 'nope': {ENOENT}\n", status=1),
    Case("cat of a directory is a read error", ["cat", ".", "a"], setup=files(a="a\n"),
         stdout="a\n", stderr=f"cat: read error: {EISDIR}\n", status=1),
    Case("cat -n numbers on across files with a tab", ["cat", "-n", "a", "b"],
         setup=files(a="x\n\n", b="y\nz\n"),
         stdout="     1\tx\n     2\t\n     3\ty\n     4\tz\n"),
    Case("cat -b numbers only lines that are not empty", ["cat", "-b"], stdin="x\n\n\ny\n",
         stdout="     1\tx\n\n\n     2\ty\n"),
    Case("cat -b wins over -n", ["cat", "-nb"], stdin="x\n\ny\n",
         stdout="     1\tx\n\n     2\ty\n"),
    Case("cat -n keeps NUL bytes inside lines", ["cat", "-n"], stdin=b"a\0b\n",
         stdout=b"     1\ta\0b\n"),
    Case("cat -v shows every byte value", ["cat", "-v"], stdin=ALL_BYTES,
         stdout=visible(ALL_BYTES)),
    Case("cat -e shows line ends and nonprinting bytes", ["cat", "-e"], stdin=ALL_BYTES,
         stdout=visible(ALL_BYTES, ends=True)),
    Case("cat -t shows tabs and nonprinting bytes", ["cat", "-t"], stdin=ALL_BYTES,
         stdout=visible(ALL_BYTES, tabs=True)),
    Case("cat -A is -vte", ["cat", "-A"], stdin="a\tb\n\x7f\n",
         stdout="a^Ib$\n^?$\n"),
    Case("cat -e with no final newline", ["cat", "-e"], stdin="a\nb", stdout="a$\nb"),
    Case("cat -vn puts two blanks after the number and counts across files",
         ["cat", "-vn", "a", "b"], setup=files(a="x\n\x01\n", b="\ny\n"),
         stdout="     1  x\n     2  ^A\n     3  \n     4  y\n"),
    Case("cat -vn goes on with a line a file left open", ["cat", "-vn", "a", "b"],
         setup=files(a="x", b="y\nz\n"), stdout="     1  xy\n     2  z\n"),
    Case("cat -eb skips empty lines", ["cat", "-eb"], stdin="x\n\ny\n",
         stdout="     1  x$\n$\n     2  y$\n"),
    Case("cat -A on long input", ["cat", "-A"], stdin=b"\x80" * 3000 + b"\n",
         stdout="M-^@" * 3000 + "$\n"),
    Case("cat -v goes on after a file it cannot open", ["cat", "-v", "nope", "a"],
         setup=files(a="\x02\n"), stdout="^B\n",
         stderr=f"cat: can't open 'nope': {ENOENT}\n", status=1),
    bad_option("cat", "s"),
]

head_cases = [
    Case("head prints 10 lines by default", ["head"], stdin=TWELVE, stdout=numbers(1, 10)),
    Case("head -n 3", ["head", "-n", "3"], stdin=TWELVE, stdout=numbers(1, 3)),
    Case("head -n3 in one word", ["head", "-n3"], stdin=TWELVE, stdout=numbers(1, 3)),
    Case("head -5 is the old form of -n 5", ["head", "-5"], stdin=TWELVE,
         stdout=numbers(1, 5)),
    Case("head -n -2 prints all but the last two", ["head", "-n", "-2"], stdin=FIVE,
         stdout=numbers(1, 3)),
    Case("head -n -2 counts a last line without newline", ["head", "-n", "-2"],
         stdin="a\nb\nc", stdout="a\n"),
    Case("head -n -0 prints everything", ["head", "-n", "-0"], stdin="a\nb", stdout="a\nb"),
    Case("head -n -N beyond the input prints nothing", ["head", "-n", "-9"], stdin=FIVE),
    Case("head -n 0 prints nothing", ["head", "-n", "0"], stdin=FIVE),
    Case("head -n past the end prints a last line without newline", ["head", "-n", "5"],
         stdin="a\nb", stdout="a\nb"),
    Case("head -c 3", ["head", "-c", "3"], stdin=FIVE, stdout="1\n2"),
    Case("head -c -3 prints all but the last three bytes", ["head", "-c", "-3"],
         stdin="0123456789", stdout="0123456"),
    Case("head -c -N beyond the input prints nothing", ["head", "-c", "-30"], stdin="0123"),
    Case("head -n 1k prints 1024 lines", ["head", "-n", "1k"], stdin=numbers(1, 1100),
         stdout=numbers(1, 1024)),
    Case("head -c 1b prints 512 bytes", ["head", "-c", "1b"], stdin=BINARY * 3,
         stdout=(BINARY * 3)[:512]),
    Case("head -c 1m of a longer input", ["head", "-c", "1m"], stdin=b"x" * 1048600,
         stdout=b"x" * 1048576),
    Case("head -n -1k holds back 1024 lines", ["head", "-n", "-1k"],
         stdin=numbers(1, 1030), stdout=numbers(1, 6)),
    Case("head -c -1b on binary data", ["head", "-c", "-1b"], stdin=BINARY * 4,
         stdout=(BINARY * 4)[:-512]),
    Case("head -c -N holds back across many reads", ["head", "-c", "-100000"],
         stdin=b"ab" * 150000, stdout=b"ab" * 100000),
    Case("head -n -N over many lines", ["head", "-n", "-37"], stdin=numbers(1, 20000),
         stdout=numbers(1, 19963)),
    Case("head keeps NUL bytes", ["head", "-n", "2"], stdin=b"a\0\nb\0\nc\n",
         stdout=b"a\0\nb\0\n"),
    Case("head headers with several files", ["head", "-n", "1", "a", "-", "b"],
         setup=files(a=FIVE, b="b\n"), stdin="s\n",
         stdout="==> a <==\n1\n\n==> standard input <==\ns\n\n==> b <==\nb\n"),
    Case("head -q never prints headers", ["head", "-q", "-n1", "a", "a"],
         setup=files(a=FIVE), stdout="1\n1\n"),
    Case("head -v prints a header for one file", ["head", "-v", "-n1", "a"],
         setup=files(a=FIVE), stdout="==> a <==\n1\n"),
    Case("head -v names standard input", ["head", "-vn1"], stdin="x\n",
         stdout="==> standard input <==\nx\n"),
    Case("head goes on after a file it cannot open", ["head", "-n1", "nope", "a"],
         setup=files(a=FIVE), stdout="==> a <==\n1\n",
         stderr=f"head: can't open 'nope': {ENOENT}\n", status=1),
    Case("head reports a directory by name", ["head", ".", "a"], setup=files(a="a\n"),
         stdout="==> . <==\n\n==> a <==\na\n", stderr=f"head: .: {EISDIR}\n", status=1),
    Case("head options after operands", ["head", "a", "-n", "2"], setup=files(a=FIVE),
         stdout="1\n2\n"),
    Case("head -n with a bad count", ["head", "-n", "2x"],
         stderr="head: invalid number '2x'\n", status=1),
    Case("head -n with a capital suffix", ["head", "-n", "1K"],
         stderr="head: invalid number '1K'\n", status=1),
    Case("head -n -N with too big a count", ["head", "-n", "-536870911"],
         stderr="head: count is too big: 536870911\n", status=1),
    Case("head -c -N at the biggest count", ["head", "-c", "-536870910"], stdin=FIVE),
    bad_option("head", "x"),
]

# A file whose last lines are longer than the stretch tail first looks at.
LONG_LINES = b"A" * 700000 + b"\nB" + b"B" * 700000 + b"\n" + b"C" * 1000000 + b"\n"

tail_cases = [
    Case("tail prints 10 lines by default", ["tail"], stdin=TWELVE, stdout=numbers(3, 12)),
    Case("tail -n 3 of a file", ["tail", "-n", "3", "a"], setup=files(a=TWELVE),
         stdout=numbers(10, 12)),
    Case("tail -3 is the old form of -n 3", ["tail", "-3", "a"], setup=files(a=TWELVE),
         stdout=numbers(10, 12)),
    Case("tail +11 is the old form of -n +11", ["tail", "+11"], stdin=TWELVE,
         stdout=numbers(11, 12)),
    Case("tail -n +2 starts at the second line", ["tail", "-n", "+2", "a"],
         setup=files(a=FIVE), stdout=numbers(2, 5)),
    Case("tail -n +2 of a pipe", ["tail", "-n", "+2"], stdin=FIVE, stdout=numbers(2, 5)),
    Case("tail -n +0 prints everything", ["tail", "-n", "+0"], stdin=FIVE, stdout=FIVE),
    Case("tail -n -2 is the default direction", ["tail", "-n", "-2"], stdin=FIVE,
         stdout=numbers(4, 5)),
    Case("tail -n 0 prints nothing", ["tail", "-n", "0", "a"], setup=files(a=FIVE)),
    Case("tail -c 4 of a file", ["tail", "-c", "4", "a"], setup=files(a=FIVE),
         stdout="4\n5\n"),
    Case("tail -c 4 of a pipe", ["tail", "-c", "4"], stdin=FIVE, stdout="4\n5\n"),
    Case("tail -c +3 of a file", ["tail", "-c", "+3", "a"], setup=files(a="0123456"),
         stdout="23456"),
    Case("tail -c +3 of a pipe", ["tail", "-c", "+3"], stdin="0123456", stdout="23456"),
    Case("tail -c beyond the size prints everything", ["tail", "-c", "100", "a"],
         setup=files(a=FIVE), stdout=FIVE),
    Case("tail keeps a last line without newline as it is", ["tail", "-n", "2", "a"],
         setup=files(a="a\nb\nc"), stdout="b\nc"),
    Case("tail of a pipe without final newline", ["tail", "-n", "1"], stdin="a\nb",
         stdout="b"),
    Case("tail -c 1k of binary data", ["tail", "-c", "1k", "bin"], setup=files(bin=BINARY * 5),
         stdout=(BINARY * 5)[-1024:]),
    Case("tail -c 1b of a binary pipe", ["tail", "-c", "1b"], stdin=BINARY * 5,
         stdout=(BINARY * 5)[-512:]),
    Case("tail -n keeps NUL bytes", ["tail", "-n", "2"], stdin=b"a\0\nb\0\nc\0\n",
         stdout=b"b\0\nc\0\n"),
    Case("tail -n of many lines from a pipe", ["tail", "-n", "777"],
         stdin=numbers(1, 100000), stdout=numbers(99224, 100000)),
    Case("tail -n of very long lines from a pipe", ["tail", "-n", "2"], stdin=LONG_LINES,
         stdout=LONG_LINES[-1700003:]),
    Case("tail -n of a pipe whose last line is long and has no newline", ["tail", "-n", "2"],
         stdin=numbers(1, 50000) + "x" * 200000, stdout="50000\n" + "x" * 200000),
    Case("tail -n of more lines than a pipe holds", ["tail", "-n", "300000"],
         stdin=numbers(1, 200000), stdout=numbers(1, 200000)),
    Case("tail -c of much binary data from a pipe", ["tail", "-c", "200001"],
         stdin=BINARY * 2000, stdout=(BINARY * 2000)[-200001:]),
    Case("tail -n of many lines from a file", ["tail", "-n", "1k", "a"],
         setup=files(a=numbers(1, 300000)), stdout=numbers(298977, 300000)),
    Case("tail -n of a large file ending without newline", ["tail", "-n", "3", "a"],
         setup=files(a=numbers(1, 50000) + "x"), stdout=numbers(49999, 50000) + "x"),
    Case("tail -n of more lines than a large file holds", ["tail", "-n", "70000", "a"],
         setup=files(a=numbers(1, 50000)), stdout=numbers(1, 50000)),
    Case("tail -n 1 of a file whose last line is very long", ["tail", "-n", "1", "a"],
         setup=files(a=LONG_LINES), stdout=LONG_LINES[-1000001:]),
    Case("tail -n 2 of a file whose last lines are very long", ["tail", "-n", "2", "a"],
         setup=files(a=LONG_LINES), stdout=LONG_LINES[-1700003:]),
    Case("tail headers with several files", ["tail", "-n", "1", "a", "b"],
         setup=files(a=FIVE, b="x"), stdout="==> a <==\n5\n\n==> b <==\nx"),
    Case("tail -q never prints headers", ["tail", "-q", "-n", "1", "a", "a"],
         setup=files(a=FIVE), stdout="5\n5\n"),
    Case("tail -v names standard input", ["tail", "-v", "-n", "1"], stdin="x\n",
         stdout="==> standard input <==\nx\n"),
    Case("tail goes on after a file it cannot open", ["tail", "-n", "1", "nope", "a"],
         setup=files(a=FIVE), stdout="==> a <==\n5\n",
         stderr=f"tail: can't open 'nope': {ENOENT}\n", status=1),
    Case("tail with no file it can open", ["tail", "nope"],
         stderr=f"tail: can't open 'nope': {ENOENT}\ntail: no files\n", status=1),
    Case("tail -F with no file it can open", ["tail", "-F", "nope"],
         stderr=f"tail: can't open 'nope': {ENOENT}\ntail: no files\n", status=1),
    Case("tail of a directory is a read error", ["tail", "."],
         stderr=f"tail: read error: {EISDIR}\n", status=1),
    Case("tail -f does not follow a pipe", ["tail", "-f", "-n", "1"], stdin="a\nb\n",
         stdout="b\n", timeout=60),
    Case("tail -s takes whole seconds", ["tail", "-s", "x"],
         stderr="tail: invalid number 'x'\n", status=1),
    Case("tail -n with a bad count", ["tail", "-n", "1q"],
         stderr="tail: invalid number '1q'\n", status=1),
    bad_option("tail", "x"),
]

tac_cases = [
    Case("tac reverses the lines", ["tac"], stdin="1\n2\n3\n", stdout="3\n2\n1\n"),
    Case("tac a b prints b reversed, then a reversed", ["tac", "a", "b"],
         setup=files(a="a1\na2\n", b="b1\nb2\n"), stdout="b2\nb1\na2\na1\n"),
    Case("tac keeps a last line without newline as it is", ["tac", "a", "b"],
         setup=files(a="a1\na2", b="b1\nb2"), stdout="b2b1\na2a1\n"),
    Case("tac reads - among files", ["tac", "a", "-"], setup=files(a="a\n"),
         stdin="s1\ns2\n", stdout="s2\ns1\na\n"),
    Case("tac keeps NUL bytes", ["tac"], stdin=b"x\0y\nz\0\n", stdout=b"z\0\nx\0y\n"),
    Case("tac of a long input", ["tac"], stdin=numbers(1, 50000),
         stdout=lines(*range(50000, 0, -1))),
    Case("tac of a line longer than its write buffer", ["tac"],
         stdin=b"a\n" + b"b" * 200000 + b"\nc\n", stdout=b"c\n" + b"b" * 200000 + b"\na\n"),
    Case("tac of empty input prints nothing", ["tac"]),
    Case("tac goes on after a file it cannot open", ["tac", "nope", "a"],
         setup=files(a="1\n2\n"), stdout="2\n1\n",
         stderr=f"tac: can't open 'nope': {ENOENT}\n", status=1),
    Case("tac reports a read error with the file name", ["tac", "a", "."],
         setup=files(a="1\n2\n"), stdout="2\n1\n", stderr=f"tac: .: {EISDIR}\n", status=1),
    bad_option("tac", "r"),
]


# Kernel files whose stated size is not their length: /proc states 0 for
# files full of text, sysfs a whole page for a few bytes.  tail and tac
# read them to their real end and print what a plain read gives.
def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


SYSFS_CANDIDATES = ("/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/present",
                    "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/class/net/lo/address")
# The first that holds text and states more bytes than it has.
SYSFS = next((p for p in SYSFS_CANDIDATES
              if read_bytes(p) and os.stat(p).st_size > len(read_bytes(p))), None)
SYSFS_TEXT = read_bytes(SYSFS) if SYSFS else b""
PROC_VERSION = read_bytes("/proc/version")


def via_shell(command):
    """The command run by the shell (for a redirection)."""
    return dict(argv=["sh", "-c", f'"$PEL" {command}'], via_path="/bin/sh",
                env={"PEL": args.pelmora})


pseudo_file_cases = [
    Case("tac of a /proc file", ["tac", "/proc/version"], stdout=PROC_VERSION),
    Case("tac of a /proc file on standard input", **via_shell("tac < /proc/version"),
         stdout=PROC_VERSION),
]
if SYSFS:
    pseudo_file_cases += [
        Case("tail of a sysfs file", ["tail", SYSFS], stdout=SYSFS_TEXT),
        Case("tail -n 1 of a sysfs file", ["tail", "-n", "1", SYSFS], stdout=SYSFS_TEXT),
        Case("tail -c 3 of a sysfs file", ["tail", "-c", "3", SYSFS], stdout=SYSFS_TEXT[-3:]),
        Case("tail of a sysfs file on standard input", **via_shell(f"tail < {SYSFS}"),
             stdout=SYSFS_TEXT),
        Case("tail -c 2 of a sysfs file on standard input", **via_shell(f"tail -c 2 < {SYSFS}"),
             stdout=SYSFS_TEXT[-2:]),
        Case("tail of a sysfs file and a file", ["tail", "-n", "1", SYSFS, "a"],
             setup=files(a="x\n"), stdout=f"==> {SYSFS} <==\n".encode() + SYSFS_TEXT
             + b"\n==> a <==\nx\n"),
        Case("tac of a sysfs file", ["tac", SYSFS], stdout=SYSFS_TEXT),
        Case("tac of a sysfs file on standard input", **via_shell(f"tac < {SYSFS}"),
             stdout=SYSFS_TEXT),
    ]
else:
    pseudo_file_cases.append(Case(f"a sysfs file among {SYSFS_CANDIDATES}", ["false"],
                                  stdout="one of them to read", status=None))


# How often tac reads each file it opens, under strace: a regular file
# whose stated size is below tac's first request is read in one read (a
# short read is its end); an empty file, a pipe or a kernel file stating
# 0 is read until a read gives nothing.
STRACE, STRACE_MISSING = usable_strace()
OPENED = re.compile(r'^openat\(AT_FDCWD, "([^"]*)", [^)]*\)\s+=\s+(\d+)')
READ = re.compile(r"^(?:read|pread64|readv|preadv2?)\((\d+),")


def reads_per_file(want):
    """A check: reads.log (strace's) shows want[name] reads of each file
    named in want (others, such as a sanitizer build's libraries, aside)."""
    def check(work, r):
        reads, fds = dict.fromkeys(want, 0), {}
        with open(os.path.join(work, "reads.log")) as f:
            for line in f:
                if (m := OPENED.match(line)) and m.group(1) in want:
                    fds[m.group(2)] = m.group(1)
                elif (m := READ.match(line)) and m.group(1) in fds:
                    reads[fds[m.group(1)]] += 1
                elif line.startswith("close("):
                    fds.pop(line[6:].split(")")[0], None)
        return None if reads == want else f"reads per file: {reads}, expected {want}"
    return check


def traced_tac(*operands):
    return dict(argv=["sh", "-c", '"$STRACE" -qq -o reads.log -e trace=openat,close,read,'
                      'pread64,readv,preadv,preadv2 "$PEL" tac ' + " ".join(operands)],
                via_path="/bin/sh", env={"PEL": args.pelmora, "STRACE": STRACE or ""})


SMALL = {"one": "a\n", "two": "b1\nb2", "most": "x" * 9000 + "\n" + "y" * 7381 + "\n",
         "empty": ""}
if STRACE:
    pseudo_file_cases += [
        Case("tac reads each small file once, a short read being its end",
             **traced_tac("one", "two", "most", "empty"), setup=files(**SMALL),
             stdout="y" * 7381 + "\n" + "x" * 9000 + "\nb2b1\na\n",
             check=reads_per_file({"one": 1, "two": 1, "most": 1, "empty": 1})),
    ]
else:
    print(STRACE_MISSING)


# A regular file whose reads give less than asked for before its end, as
# binary attributes under /sys do (at most 4096 bytes a read: an EEPROM of
# 4097 to 16383 bytes): a FUSE file served in pieces, mounted in a mount
# namespace of the test's own.  tac reads it to the size it states.
FUSEFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness",
                        "fusefile.py")


def fuse_missing():
    """None when a FUSE file can be served here, else the line to print."""
    if not os.path.exists("/dev/fuse"):
        return "SKIP: no /dev/fuse"
    if not have_namespaces():
        return "SKIP: no namespaces"
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        files(data="x\n")(work)
        probe = subprocess.run(ns_prefix() + [sys.executable, FUSEFILE, "data", "mnt", "--",
                                              "test", "-f", "mnt/data"],
                               cwd=work, capture_output=True)
    if probe.returncode != 0:
        return f"SKIP: no FUSE file here: {probe.stderr!r}"
    return None


def numbered_text(size):
    """size bytes of numbered lines, the last one cut short."""
    return "".join(f"{n:05d} of the piece\n" for n in range(size // 19 + 1))[:size]


def reversed_lines(text):
    return "".join(reversed(re.findall(r"[^\n]*\n|[^\n]+\Z", text)))


def tac_on_fuse(name, size, piece, command, **extra):
    """A case: command (for the shell, "$PEL" being the program) with
    mnt/data a FUSE file of size bytes whose reads give at most piece."""
    text = numbered_text(size)
    return Case(name, ns_prefix() + [sys.executable, FUSEFILE, "--piece", str(piece), "data",
                                     "mnt", "--", "sh", "-c", command],
                via_path=shutil.which("unshare"), setup=files(data=text),
                env={"PEL": args.pelmora, "STRACE": STRACE or ""},
                stdout=reversed_lines(text), **extra)


FUSE_MISSING = fuse_missing()
if FUSE_MISSING:
    print(FUSE_MISSING)
else:
    pseudo_file_cases += [
        tac_on_fuse("tac reads a file one byte past its first piece whole", 4097, 4096,
                    '"$PEL" tac mnt/data'),
        tac_on_fuse("tac reads a file of 16383 bytes in pieces whole on standard input",
                    16383, 4096, '"$PEL" tac < mnt/data'),
    ]
    if STRACE:
        pseudo_file_cases.append(tac_on_fuse(
            "tac reads a file in ten pieces to its size and no further", 10000, 1000,
            '"$STRACE" -qq -o reads.log -e trace=openat,close,read,pread64,readv,preadv,'
            'preadv2 "$PEL" tac mnt/data', check=reads_per_file({"mnt/data": 10})))

tee_cases = [
    Case("tee copies to standard output and files", ["tee", "f", "g"], stdin=BINARY * 9,
         stdout=BINARY * 9, check=file_holds(f=BINARY * 9, g=BINARY * 9)),
    Case("tee without files copies to standard output", ["tee"], stdin="x\n", stdout="x\n"),
    Case("tee - is one more copy on standard output", ["tee", "-", "f"], stdin="x\n",
         stdout="x\nx\n", check=file_holds(f="x\n")),
    Case("tee overwrites files", ["tee", "f"], setup=files(f="old contents\n"), stdin="n\n",
         stdout="n\n", check=file_holds(f="n\n")),
    Case("tee -a appends", ["tee", "-a", "f"], setup=files(f="old\n"), stdin="new\n",
         stdout="new\n", check=file_holds(f="old\nnew\n")),
    Case("tee -i is accepted", ["tee", "-i"], stdin="x", stdout="x"),
    Case("tee with a file it cannot open still copies", ["tee", "no/f", "g"],
         stdin="data\n", stdout="data\n", stderr=f"tee: no/f: {ENOENT}\n", status=1,
         check=file_holds(g="data\n")),
    Case("tee to /dev/full fails after copying everywhere else", ["tee", "/dev/full", "g"],
         stdin=BINARY * 20, stdout=BINARY * 20, stderr="tee: /dev/full: I/O error\n",
         status=1, check=file_holds(g=BINARY * 20)),
    Case("tee to /dev/full with little data", ["tee", "g", "/dev/full"], stdin="x\n",
         stdout="x\n", stderr="tee: /dev/full: I/O error\n", status=1,
         check=file_holds(g="x\n")),
    bad_option("tee", "x"),
]

rev_cases = [
    Case("rev reverses each line", ["rev"], stdin="abc\n\nde\n", stdout="cba\n\ned\n"),
    Case("rev reverses a line without newline", ["rev"], stdin="abc\nxy", stdout="cba\nyx"),
    Case("rev reads files and - in order", ["rev", "a", "-"], setup=files(a="12\n"),
         stdin="34\n", stdout="21\n43\n"),
    Case("rev keeps NUL bytes", ["rev"], stdin=b"a\0b\n", stdout=b"b\0a\n"),
    Case("rev of a long line", ["rev"], stdin=b"ab" * 5000 + b"\n", stdout=b"ba" * 5000 + b"\n"),
    Case("rev keeps UTF-8 characters whole", ["rev"], env={"LC_ALL": "C.UTF-8"},
         stdin="h\u00e9llo\n".encode(), stdout="oll\u00e9h\n".encode()),
    Case("rev turns invalid UTF-8 bytes one by one", ["rev"], env={"LC_ALL": "C.UTF-8"},
         stdin=b"a\xc3\xffb\n", stdout=b"b\xff\xc3a\n"),
    Case("rev without Unicode reverses bytes", ["rev"], env={"LC_ALL": "C"},
         stdin=b"h\xc3\xa9\n", stdout=b"\xa9\xc3h\n"),
    Case("rev goes on after a file it cannot open", ["rev", "nope", "a"],
         setup=files(a="ab\n"), stdout="ba\n",
         stderr=f"rev: can't open 'nope': {ENOENT}\n", status=1),
    Case("rev reports a read error with the file name", ["rev", "."],
         stderr=f"rev: .: {EISDIR}\n", status=1),
    bad_option("rev", "x"),
]


# ---- cases that need special descriptors or a running process ----

def run_special(argv, cwd, stdin=None, stdout=None, input_data=None):
    """Runs argv with the given descriptors; returns (stdout, stderr,
    status)."""
    p = subprocess.run(argv, executable=args.pelmora, cwd=cwd, input=input_data,
                       stdin=stdin if input_data is None else None,
                       stdout=stdout if stdout is not None else subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30,
                       env=dict(os.environ, LC_ALL="C"))
    return p.stdout, p.stderr, p.returncode


def check_full_output(work):
    """Every applet reports a failing standard output and exits 1."""
    problems = []
    with open(os.path.join(work, "small"), "w") as f:
        f.write(FIVE)
    with open(os.path.join(work, "big"), "w") as f:
        f.write(numbers(1, 100000))
    stdout_failed = f"standard output: {ENOSPC}\n"
    for argv, want in (
            (["cat", "small"], f"cat: write error: {ENOSPC}\n"),
            (["cat", "-n", "small"], "cat: " + stdout_failed),
            (["cat", "-v", "big"], "cat: " + stdout_failed),
            (["head", "small"], "head: " + stdout_failed),
            # Output that overflows the stream's buffer inside the file is
            # caught by the check after that file.
            (["head", "-n", "50000", "big"], "head: standard output: I/O error\n"),
            (["tail", "small"], f"tail: write error: {ENOSPC}\n"),
            (["tail", "-v", "small"], f"tail: {ENOSPC}\n"),
            (["tail", "-n", "+2", "big"], f"tail: write error: {ENOSPC}\n"),
            (["tac", "small"], f"tac: write error: {ENOSPC}\n"),
            (["rev", "small"], "rev: " + stdout_failed),
            (["tee", "f"], "tee: standard output: I/O error\n")):
        with open("/dev/full", "wb") as full, open(os.path.join(work, "small"), "rb") as src:
            out, err, status = run_special(argv, work, stdin=src, stdout=full)
        if err != want.encode() or status != 1:
            problems.append(f"{argv} >/dev/full: {err!r}, status {status}")
    with open(os.path.join(work, "f"), "rb") as f:
        if f.read() != FIVE.encode():
            problems.append("tee with a full standard output did not fill its file")
    return problems


def check_read_errors(work):
    """Inputs that fail to read: a directory on standard input."""
    problems = []
    for argv, want_out, want_err in (
            (["tee", "f"], b"", f"tee: standard input: {EISDIR}\n"),
            (["cat", "-"], b"", f"cat: read error: {EISDIR}\n"),
            (["head", "-c", "5"], b"", f"head: standard input: {EISDIR}\n"),
            (["tac"], b"", f"tac: standard input: {EISDIR}\n")):
        fd = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
        try:
            out, err, status = run_special(argv, work, stdin=fd)
        finally:
            os.close(fd)
        if out != want_out or err != want_err.encode() or status != 1:
            problems.append(f"{argv} <dir: {out!r} {err!r} status {status}")
    return problems


def check_tail_stdin_file(work):
    """tail of standard input that is a regular file, part read already,
    counts from where the input starts; a start past its end, however
    large, prints nothing."""
    problems = []
    path = os.path.join(work, "in")
    with open(path, "w") as f:
        f.write(numbers(1, 30))
    for argv, want in ((["tail", "-n", "100"], numbers(11, 30)),
                       (["tail", "-c", "100"], numbers(11, 30)),
                       (["tail", "-n", "2"], numbers(29, 30)),
                       (["tail", "-c", "+22"], numbers(18, 30)),
                       (["tail", "-c", "+1000"], ""),
                       (["tail", "-c", "+18446744073709551615"], ""),
                       (["tail", "-c", "+18446744073709551600"], ""),
                       (["tail", "-c", "+9223372036854775809"], ""),
                       (["tail", "-n", "+18446744073709551615"], "")):
        with open(path, "rb") as src:
            src.seek(len(numbers(1, 10)))
            out, err, status = run_special(argv, work, stdin=src)
        if out != want.encode() or err or status:
            problems.append(f"{argv} <file at an offset: {out[:40]!r} {err!r} status {status}")
    return problems


def check_tee_ignores_interrupt(work):
    """Runs before any other thread exists: the children are started with
    SIGINT at its default action whatever the test inherited (a background
    job of a shell has it ignored)."""
    problems = []
    for option, want_out, want_status in (("-i", b"before\nafter\n", 0),
                                          (None, b"before\n", -signal.SIGINT)):
        argv = ["tee"] + ([option] if option else []) + ["f"]
        p = subprocess.Popen(argv, executable=args.pelmora, cwd=work,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        p.stdin.write(b"before\n")
        p.stdin.flush()
        out = read_line(p.stdout, "tee's copy of the first line")  # tee is running
        # A signal that kills is acted on before tee could copy another
        # byte, so "after" may follow at once.
        p.send_signal(signal.SIGINT)
        try:
            more, err = p.communicate(b"after\n", timeout=60)
        except BrokenPipeError:
            more, err = p.communicate(timeout=60)
        out += more
        if out != want_out or err or p.returncode != want_status:
            problems.append(f"tee {option} and SIGINT: {out!r} {err!r} status {p.returncode}")
    return problems


def check_tee_streams(work):
    """tee fed a line at a time, its output on a terminal: each line is in
    every FILE (and on standard output) before the next is written, so
    another program appending to the same log between two lines finds its
    own line between them."""
    problems = []

    def holds(name, data):
        with open(os.path.join(work, name), "rb") as f:
            return f.read() == data

    for argv, before, steps in (
            (["tee", "f"], {}, [("one\n", None), ("two\n", None)]),
            (["tee", "f", "-", "g"], {}, [("x\n", None), ("y", None), ("\n", None)]),
            (["tee", "-a", "log"], {"log": b"start\n"},
             [("one\n", b"other\n"), ("two\n", b"more\n"), ("three\n", None)])):
        for name, data in before.items():
            write(work, name, data, "wb")
        files = [a for a in argv[1:] if not a.startswith("-")]
        copies = 1 + argv.count("-")
        want = dict(before)
        out = b""
        s = FedSession(argv, args.pelmora, cwd=work)
        try:
            for line, other in steps:
                s.send(line)
                out += line.encode() * copies
                problem = s.expect(out)
                if problem:
                    raise AssertionError(f"standard output after {line!r}: {problem}")
                for name in files:
                    want[name] = want.get(name, b"") + line.encode()
                    wait_for(lambda: holds(name, want[name]), f"{name} to hold {want[name]!r}")
                if other:
                    write(work, files[0], other)
                    want[files[0]] += other
            end = s.finish()
            if end != (out, b"", 0):
                problems.append(f"{argv}: at the end {end}")
            for name in files:
                if not holds(name, want[name]):
                    problems.append(f"{argv}: {name} does not hold {want[name]!r} at the end")
        except AssertionError as e:
            problems.append(f"{argv}: {e}")
        finally:
            s.kill()
    return problems


class Follower:
    """A running tail whose output is collected as it comes."""

    def __init__(self, argv, work):
        self.p = subprocess.Popen(argv, executable=args.pelmora, cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""
        for stream in (self.p.stdout, self.p.stderr):
            fcntl.fcntl(stream, fcntl.F_SETFL, fcntl.fcntl(stream, fcntl.F_GETFL) | os.O_NONBLOCK)

    def expect(self, out, err=b"", timeout=60):
        """Waits until everything written so far is exactly out and err;
        returns a problem text or None."""
        deadline = time.monotonic() + timeout
        while (self.out, self.err) != (out, err):
            left = deadline - time.monotonic()
            if left <= 0:
                return (f"expected ...{out[-120:]!r} / {err!r},"
                        f" got ...{self.out[-120:]!r} / {self.err!r}")
            ready, _, _ = select.select([self.p.stdout, self.p.stderr], [], [], left)
            for stream in ready:
                data = os.read(stream.fileno(), 65536)
                if stream is self.p.stdout:
                    self.out += data
                else:
                    self.err += data
                if not data and self.p.poll() is not None:
                    return f"tail ended with status {self.p.returncode}"
        return None

    def kill(self):
        self.p.kill()
        self.p.wait(timeout=10)
        self.p.stdout.close()
        self.p.stderr.close()


def write(work, name, data, mode="ab"):
    with open(os.path.join(work, name), mode) as f:
        f.write(data)


def check_follow(work):
    """tail -f: new data of each file under a header when the output
    switches files; a file cut short is read again from its start."""
    write(work, "f1", b"one\n")
    write(work, "f2", b"x\n")
    t = Follower(["tail", "-f", "f1", "f2"], work)
    steps = [
        (None, b"==> f1 <==\none\n\n==> f2 <==\nx\n"),
        (("f1", b"two\n"), b"\n==> f1 <==\ntwo\n"),
        (("f1", b"three"), b"three"),
        (("f2", b"y\n" * 5000), b"\n==> f2 <==\n" + b"y\n" * 5000),
        (("f2", b"z\n"), b"z\n"),
        (("f1", BINARY), b"\n==> f1 <==\n" + BINARY),
    ]
    want = b""
    try:
        for action, more in steps:
            if action:
                write(work, *action)
            want += more
            problem = t.expect(want)
            if problem:
                return [f"tail -f: {problem}"]
        # Cut short: the new contents are read from the start.
        write(work, "f1", b"cut\n", mode="wb")
        want += b"cut\n"
        problem = t.expect(want)
        return [f"tail -f after truncation: {problem}"] if problem else []
    finally:
        t.kill()


def check_follow_by_name(work):
    """tail -F: a replaced file is followed by name; one that vanishes is
    reported and picked up again when it reappears."""
    write(work, "g", b"one\n")
    t = Follower(["tail", "-F", "-s", "1", "g"], work)
    replaced = b"tail: g has been replaced; following end of new file\n"
    gone = b"tail: g has been renamed or deleted\n"
    appeared = b"tail: g has appeared; following end of new file\n"
    try:
        problem = t.expect(b"one\n")
        if not problem:
            # What the old file got just before it was moved away still
            # comes out, before the new file's contents.
            # The new file is renamed over the old one, so that the name
            # never leads nowhere.
            write(work, "g", b"last words\n")
            write(work, "g.new", b"new\n")
            os.rename(os.path.join(work, "g.new"), os.path.join(work, "g"))
            problem = t.expect(b"one\nlast words\nnew\n", replaced)
        if not problem:
            write(work, "g", b"more\n")
            problem = t.expect(b"one\nlast words\nnew\nmore\n", replaced)
        if not problem:
            os.unlink(os.path.join(work, "g"))
            problem = t.expect(b"one\nlast words\nnew\nmore\n", replaced + gone)
        if not problem:
            write(work, "g", b"back\n")
            problem = t.expect(b"one\nlast words\nnew\nmore\nback\n", replaced + gone + appeared)
        return [f"tail -F: {problem}"] if problem else []
    finally:
        t.kill()


def check_follow_appearing(work):
    """tail -F keeps a missing file in the list besides one that opens."""
    write(work, "here", b"h\n")
    t = Follower(["tail", "-F", "later", "here"], work)
    cant = f"tail: can't open 'later': {ENOENT}\n".encode()
    appeared = b"tail: later has appeared; following end of new file\n"
    try:
        problem = t.expect(b"==> here <==\nh\n", cant)
        if not problem:
            write(work, "later", b"l\n")
            problem = t.expect(b"==> here <==\nh\n\n==> later <==\nl\n", cant + appeared)
        return [f"tail -F with a missing file: {problem}"] if problem else []
    finally:
        t.kill()


def check_follow_pseudo_file(work):
    """tail -f starts with all a sysfs file holds (its stated size is a
    page)."""
    if not SYSFS:
        return []  # reported by the table
    t = Follower(["tail", "-f", SYSFS], work)
    try:
        problem = t.expect(SYSFS_TEXT)
        return [f"tail -f {SYSFS}: {problem}"] if problem else []
    finally:
        t.kill()


def run_check(check):
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        return check(work)


def run_special_cases():
    checks = [c for c in (check_tee_ignores_interrupt, check_full_output, check_read_errors,
                          check_tail_stdin_file, check_tee_streams, check_follow,
                          check_follow_by_name, check_follow_appearing, check_follow_pseudo_file)
              if not args.pattern or args.pattern in c.__name__]
    results = []
    if checks and checks[0] is check_tee_ignores_interrupt:
        results.append(run_check(checks[0]))
    # The checks that wait for tail's rounds of sleep run side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(checks) or 1) as pool:
        results += list(pool.map(run_check, checks[len(results):]))
    failed = 0
    for check, problems in zip(checks, results):
        for problem in problems:
            print(f"FAIL {check.__name__}: {problem}")
        failed += 1 if problems else 0
    print(f"{len(checks) - failed}/{len(checks)} special checks passed")
    return failed


failures = run_special_cases()
try:
    run_table(args, cat_cases + head_cases + tail_cases + tac_cases + pseudo_file_cases
              + tee_cases + rev_cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
