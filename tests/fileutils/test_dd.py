#!/usr/bin/env python3
# dd: block sizes and the record counts, count/skip/seek in blocks and in
# bytes, every conv/iflag/oflag word, the size suffixes, short reads from
# a pipe, read and write errors, SIGUSR1 statistics and bad operands.
# ctest-labels: smoke
import errno
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, finish, main_args, run_table, usage, wait_pipe_drained  # noqa: E402

args = main_args()
USAGE = usage("dd")
ENOENT = os.strerror(errno.ENOENT)
EISDIR = os.strerror(errno.EISDIR)
EINVAL = os.strerror(errno.EINVAL)
ESPIPE = os.strerror(errno.ESPIPE)
ENOSPC = os.strerror(errno.ENOSPC)


def stats(full_in, part_in, full_out, part_out):
    return f"{full_in}+{part_in} records in\n{full_out}+{part_out} records out\n"


def files(**contents):
    def setup(work):
        for name, data in contents.items():
            path = os.path.join(work, name)
            if data is None:
                os.mkdir(path)
                continue
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def holds(name, expected):
    def check(work, result):
        path = os.path.join(work, name)
        with open(path, "rb") as f:
            data = f.read()
        want = expected.encode() if isinstance(expected, str) else expected
        return None if data == want else f"{name} holds {data!r}"
    return check


def size_is(name, size):
    def check(work, result):
        got = os.stat(os.path.join(work, name)).st_size
        return None if got == size else f"{name} has {got} bytes"
    return check


def length(n, byte=b"\0"):
    return lambda out: out == byte * n


def die(text, stdout=b""):
    return dict(stdout=stdout, stderr=f"dd: {text}\n", status=1)


def dd(name, argv, **kw):
    return Case(name, ["dd"] + argv, **kw)


TEN = "0123456789"

cases = [
    # ---- blocks and records ----
    dd("bs=1k count=2 from /dev/zero", ["if=/dev/zero", "bs=1k", "count=2"],
       stdout=length(2048), stderr=stats(2, 0, 2, 0)),
    dd("default block size 512", ["if=/dev/zero", "count=3"], stdout=length(1536),
       stderr=stats(3, 0, 3, 0)),
    dd("a short last block", [], stdin="x" * 700, stdout="x" * 700, stderr=stats(1, 1, 1, 1)),
    dd("empty input", [], stderr=stats(0, 0, 0, 0)),
    dd("ibs=3 obs=2 on 7 bytes", ["ibs=3", "obs=2"], stdin="1234567", stdout="1234567",
       stderr=stats(2, 1, 3, 1)),
    dd("ibs=2 obs=5 on 7 bytes", ["ibs=2", "obs=5"], stdin="1234567", stdout="1234567",
       stderr=stats(3, 1, 1, 1)),
    dd("bs= wins over ibs= and obs=", ["bs=2", "ibs=3", "obs=5"], stdin="12345",
       stdout="12345", stderr=stats(2, 1, 2, 1)),
    dd("a block of 64 KiB (mapped buffer)", ["if=/dev/zero", "bs=64k", "count=2"],
       stdout=length(131072), stderr=stats(2, 0, 2, 0)),
    dd("count=0 copies nothing", ["if=/dev/zero", "count=0"], stderr=stats(0, 0, 0, 0)),
    dd("count=3 iflag=count_bytes", ["count=3", "iflag=count_bytes"], stdin="abcdefg",
       stdout="abc", stderr=stats(0, 1, 0, 1)),
    dd("count_bytes over several blocks", ["bs=2", "count=5", "iflag=count_bytes"],
       stdin="abcdefg", stdout="abcde", stderr=stats(2, 1, 2, 1)),
    dd("-- is ignored", ["--", "if=/dev/zero", "bs=4", "count=1"], stdout=length(4),
       stderr=stats(1, 0, 1, 0)),

    # ---- size suffixes ----
    dd("bs=2w", ["if=/dev/zero", "bs=2w", "count=1"], stdout=length(4), stderr=stats(1, 0, 1, 0)),
    dd("bs=1b", ["if=/dev/zero", "bs=1b", "count=1"], stdout=length(512),
       stderr=stats(1, 0, 1, 0)),
    dd("bs=3c", ["if=/dev/zero", "bs=3c", "count=1"], stdout=length(3), stderr=stats(1, 0, 1, 0)),
    dd("bs=1kB", ["if=/dev/zero", "bs=1kB", "count=1"], stdout=length(1000),
       stderr=stats(1, 0, 1, 0)),
    dd("bs=1KD", ["if=/dev/zero", "bs=1KD", "count=1"], stdout=length(1000),
       stderr=stats(1, 0, 1, 0)),
    dd("bs=1K", ["if=/dev/zero", "bs=1K", "count=1"], stdout=length(1024),
       stderr=stats(1, 0, 1, 0)),
    dd("bs=1MB", ["if=/dev/zero", "bs=1MB", "count=1"], stdout=length(1000000),
       stderr=stats(1, 0, 1, 0)),
    dd("bs=1M", ["if=/dev/zero", "bs=1M", "count=1"], stdout=length(1048576),
       stderr=stats(1, 0, 1, 0)),
    dd("count=1kD iflag=count_bytes", ["if=/dev/zero", "count=1kD", "iflag=count_bytes"],
       stdout=length(1000), stderr=stats(1, 1, 1, 1)),
    dd("seek=1G oflag=seek_bytes makes a sparse file",
       ["of=sparse", "seek=1G", "oflag=seek_bytes", "status=none"], stdin="x",
       check=size_is("sparse", 1073741825)),
    dd("seek=1GB oflag=seek_bytes", ["of=sparse", "seek=1GB", "oflag=seek_bytes", "status=none"],
       stdin="x", check=size_is("sparse", 1000000001)),
    dd("seek=1MD", ["of=sparse", "seek=1MD", "bs=1", "status=none"],
       stdin="x", check=size_is("sparse", 1000001)),
    dd("seek=1GD", ["of=sparse", "seek=1GD", "bs=1", "status=none"],
       stdin="x", check=size_is("sparse", 1000000001)),

    # ---- skip ----
    dd("skip= on a file (lseek)", ["if=f", "bs=2", "skip=2"], setup=files(f="abcdefgh"),
       stdout="efgh", stderr=stats(2, 0, 2, 0)),
    dd("skip= on a pipe (reads)", ["bs=2", "skip=2"], stdin="abcdefgh", stdout="efgh",
       stderr=stats(2, 0, 2, 0)),
    dd("skip= past the end of a pipe", ["bs=2", "skip=9"], stdin="abc", stderr=stats(0, 0, 0, 0)),
    dd("skip= past the end of a file", ["if=f", "bs=2", "skip=9"], setup=files(f="abc"),
       stderr=stats(0, 0, 0, 0)),
    dd("skip=3 iflag=skip_bytes on a pipe", ["skip=3", "iflag=skip_bytes", "bs=4"],
       stdin="abcdefgh", stdout="defgh", stderr=stats(1, 1, 1, 1)),
    dd("skip=3 iflag=skip_bytes on a file", ["if=f", "skip=3", "iflag=skip_bytes", "bs=4"],
       setup=files(f="abcdefgh"), stdout="defgh", stderr=stats(1, 1, 1, 1)),

    # ---- seek and truncation ----
    dd("of= truncates", ["of=f", "status=none"], setup=files(f=TEN), stdin="AB",
       check=holds("f", "AB")),
    dd("of= creates", ["of=new"], stdin="AB", stderr=stats(0, 1, 0, 1), check=holds("new", "AB")),
    dd("seek=1 bs=4 truncates to the seek position", ["of=f", "seek=1", "bs=4"],
       setup=files(f=TEN), stdin="AB", stderr=stats(0, 1, 0, 1), check=holds("f", "0123AB")),
    dd("seek=1 bs=4 conv=notrunc keeps the tail", ["of=f", "seek=1", "bs=4", "conv=notrunc"],
       setup=files(f=TEN), stdin="AB", stderr=stats(0, 1, 0, 1), check=holds("f", "0123AB6789")),
    dd("conv=notrunc without seek", ["of=f", "conv=notrunc", "status=none"], setup=files(f=TEN),
       stdin="AB", check=holds("f", "AB23456789")),
    dd("seek past the end leaves a hole", ["of=f", "seek=3", "bs=4", "status=none"],
       setup=files(f="01"), stdin="AB", check=holds("f", b"01" + b"\0" * 10 + b"AB")),
    dd("seek=0 truncates to 0", ["of=f", "seek=0", "status=none"], setup=files(f=TEN),
       stdin="AB", check=holds("f", "AB")),
    dd("seek=3 oflag=seek_bytes", ["of=f", "seek=3", "oflag=seek_bytes", "conv=notrunc",
                                   "status=none"],
       setup=files(f=TEN), stdin="AB", check=holds("f", "012AB56789")),
    dd("seek= on /dev/null: no truncation needed", ["of=/dev/null", "seek=1"], stdin="AB",
       stderr=stats(0, 1, 0, 1)),
    dd("seek= on a pipe", ["seek=1"], stdin="AB", **die(f"standard output: {ESPIPE}")),
    dd("a seek position too large for a file", ["of=f", "seek=9223372036854775807", "bs=2"],
       setup=files(f=TEN), stdin="AB",
       **die("invalid argument '9223372036854775807' to 'seek'"), check=holds("f", TEN)),
    dd("a seek position past 64 bits", ["of=f", "seek=9007199254740992", "bs=1M"],
       setup=files(f=TEN), **die("invalid argument '9007199254740992' to 'seek'"),
       check=holds("f", TEN)),
    dd("a skip position past 64 bits", ["if=/dev/zero", "skip=9007199254740992", "bs=1M",
                                        "count=1"],
       **die("invalid argument '9007199254740992' to 'skip'")),
    dd("a skip position past what an offset holds, in bytes",
       ["if=/dev/zero", "skip=18446744073709551615", "iflag=skip_bytes", "count=1"],
       **die("invalid argument '18446744073709551615' to 'skip'")),
    dd("oflag=append with notrunc", ["of=f", "oflag=append", "conv=notrunc", "status=none"],
       setup=files(f="abc"), stdin="de", check=holds("f", "abcde")),
    dd("oflag=append alone truncates first", ["of=f", "oflag=append", "status=none"],
       setup=files(f="abc"), stdin="de", check=holds("f", "de")),

    # ---- conv ----
    dd("conv=sync pads the short block", ["bs=4", "conv=sync"], stdin="12345",
       stdout=b"12345\0\0\0", stderr=stats(1, 1, 2, 0)),
    dd("conv=sync with obs", ["ibs=4", "obs=3", "conv=sync"], stdin="12345",
       stdout=b"12345\0\0\0", stderr=stats(1, 1, 2, 1)),
    dd("conv=swab", ["conv=swab"], stdin="abcdef", stdout="badcfe", stderr=stats(0, 1, 0, 1)),
    dd("conv=swab: an odd last byte stays", ["conv=swab"], stdin="abcde", stdout="badce",
       stderr=stats(0, 1, 0, 1)),
    dd("conv=swab over several blocks", ["bs=4", "conv=swab"], stdin="abcdefgh",
       stdout="badcfehg", stderr=stats(2, 0, 2, 0)),
    dd("conv=swab after an odd block", ["bs=3", "conv=swab"], stdin="abcdefg",
       **die("can't swab 3 byte buffer", stdout="bac")),
    dd("conv=fsync on a file", ["of=f", "conv=fsync", "bs=2"], stdin="abc",
       stderr=stats(1, 1, 1, 1), check=holds("f", "abc")),
    dd("conv=fsync on a pipe", ["conv=fsync"], stdin="abc",
       **die(f"standard output: {EINVAL}", stdout="abc")),
    dd("conv=noerror,sync: bad blocks become zeros",
       ["if=d", "bs=4", "count=2", "conv=noerror,sync"], setup=files(d=None),
       stdout=b"\0" * 8, stderr=f"dd: d: {EISDIR}\ndd: d: {EISDIR}\n" + stats(0, 2, 2, 0)),
    dd("conv=noerror without sync writes nothing for them",
       ["if=d", "bs=4", "count=1", "conv=noerror"], setup=files(d=None),
       stderr=f"dd: d: {EISDIR}\n" + stats(0, 1, 0, 0)),
    dd("a read error without noerror", ["if=d"], setup=files(d=None), **die(f"d: {EISDIR}")),
    dd("conv=lcase is not a word of this dd", ["conv=lcase"],
       **die("invalid argument 'lcase' to 'conv'")),
    dd("conv=ucase neither", ["conv=notrunc,ucase"], **die("invalid argument 'ucase' to 'conv'")),
    dd("conv=sync,bad", ["conv=sync,bad"], **die("invalid argument 'bad' to 'conv'")),
    dd("an empty word in a list", ["conv=sync,"], **die("invalid argument '' to 'conv'")),
    dd("iflag=bad", ["iflag=bad"], **die("invalid argument 'bad' to 'iflag'")),
    dd("oflag=fullblock is an iflag word", ["oflag=fullblock"],
       **die("invalid argument 'fullblock' to 'oflag'")),

    # ---- status ----
    dd("status=none", ["status=none", "bs=2"], stdin="abc", stdout="abc"),
    dd("status=noxfer", ["status=noxfer", "bs=2"], stdin="abc", stdout="abc",
       stderr=stats(1, 1, 1, 1)),
    dd("status=foo", ["status=foo"], **die("invalid argument 'foo' to 'status'")),

    # ---- errors ----
    dd("if= that cannot be opened", ["if=nosuch"], **die(f"can't open 'nosuch': {ENOENT}")),
    dd("of= that cannot be opened", ["of=nodir/x"], stdin="a",
       **die(f"can't open 'nodir/x': {ENOENT}")),
    # A write error ends the copy; the statistics still follow.
    dd("a write error", ["of=/dev/full", "bs=2"], stdin="abc", status=1,
       stderr=f"dd: error writing '/dev/full': {ENOSPC}\n" + stats(1, 0, 0, 0)),
    dd("a write error with a separate output buffer", ["of=/dev/full", "ibs=1", "obs=2"],
       stdin="abc", status=1,
       stderr=f"dd: error writing '/dev/full': {ENOSPC}\n" + stats(2, 0, 0, 0)),
    dd("a write error on the last part of the output buffer", ["of=/dev/full", "ibs=1",
                                                              "obs=4"],
       stdin="abc", status=1,
       stderr=f"dd: error writing '/dev/full': {ENOSPC}\n" + stats(3, 0, 0, 0)),
    dd("an operand without =", ["foo"], stderr=USAGE, status=1),
    dd("an unknown keyword", ["cbs=2"], stderr=USAGE, status=1),
    dd("bs=0", ["bs=0"], **die("number 0 is not in 1..2147483647 range")),
    dd("bs=2G is too big", ["bs=2G"], **die("number 2G is not in 1..2147483647 range")),
    dd("ibs=1x", ["ibs=1x"], **die("invalid number '1x'")),
    dd("obs=-1", ["obs=-1"], **die("invalid number '-1'")),
    dd("count=1T", ["count=1T"], **die("invalid number '1T'")),
    dd("skip=", ["skip="], **die("invalid number ''")),
    dd("--help", ["--help"], stderr=USAGE, status=0),
]


# ---- cases that need a process of their own ----

def start(argv, **kw):
    return subprocess.Popen(argv, executable=args.pelmora, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def read_until(stream, text, timeout=10):
    """Reads stream (a pipe) until the output ends with text."""
    data = b""
    fd = stream.fileno()
    deadline = time.monotonic() + timeout
    while not data.endswith(text):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"waiting for {text!r}, have {data!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f"end of output waiting for {text!r}, have {data!r}")
        data += chunk
    return data


def feed(p, data):
    """Writes data to dd and waits until dd has read it."""
    p.stdin.write(data)
    p.stdin.flush()
    if not wait_pipe_drained(p.stdin):
        raise AssertionError("dd does not read its input")


def extra_checks():
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: expected {want!r}, got {got!r}")

    # Short reads from a pipe: every read is a record unless fullblock.
    for extra, out, err in (([], b"abcdefgh", stats(1, 2, 1, 2)),
                            (["iflag=fullblock"], b"abcdefgh", stats(2, 0, 2, 0)),
                            (["count=2"], b"abcdefg", stats(1, 1, 1, 1))):
        p = start(["dd", "bs=4"] + extra)
        feed(p, b"abc")
        try:
            p.stdin.write(b"defgh")
        except BrokenPipeError:
            pass
        try:
            o, e = finish(p, f"dd bs=4 {extra}")
        except AssertionError as e:
            failures.append(str(e))
            continue
        expect(f"short reads {extra}", (o, e.decode(), p.returncode), (out, err, 0))

    # Standard output on /dev/full.
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["dd"], executable=args.pelmora, input=b"abc", stdout=full,
                           stderr=subprocess.PIPE, timeout=10)
    expect("standard output on /dev/full", (p.stderr.decode(), p.returncode),
           (f"dd: error writing 'standard output': {ENOSPC}\n" + stats(0, 1, 0, 0), 1))

    # SIGUSR1 prints the statistics and the copy goes on.  dd copies a
    # byte at a time from a pipe: once it has taken the first byte its
    # handler is in place; the byte after the signal makes it print.
    p = subprocess.Popen(["dd", "of=/dev/null", "bs=1"], executable=args.pelmora,
                         stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        counts = []
        for _ in range(2):
            feed(p, b"x")
            p.send_signal(signal.SIGUSR1)
            feed(p, b"y")
            text = read_until(p.stderr, b" records out\n").decode()
            m = re.fullmatch(r"(\d+)\+0 records in\n(\d+)\+0 records out\n", text)
            if not m:
                failures.append(f"SIGUSR1 statistics: {text!r}")
                break
            counts.append(int(m.group(1)))
        if len(counts) == 2 and not counts[1] > counts[0] > 0:
            failures.append(f"SIGUSR1: the copy did not go on: {counts}")
        if p.poll() is not None:
            failures.append("SIGUSR1 ended dd")
    except AssertionError as e:
        failures.append(f"SIGUSR1: {e}")
    finally:
        p.kill()
        p.wait()

    # ... but not with status=none: after the signal dd takes two more
    # bytes (so it has passed the place where it would print), then ends
    # with the input.
    p = subprocess.Popen(["dd", "of=/dev/null", "bs=1", "status=none"],
                         executable=args.pelmora, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        feed(p, b"x")
        p.send_signal(signal.SIGUSR1)
        feed(p, b"y")
        feed(p, b"z")
        _, e = p.communicate(timeout=10)
        expect("SIGUSR1 with status=none", (p.returncode, e), (0, b""))
    except AssertionError as e:
        failures.append(f"SIGUSR1 with status=none: {e}")
        p.kill()
        p.wait()

    # O_DIRECT: aligned blocks go straight through; unaligned ones make dd
    # drop O_DIRECT and go on.
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        data = bytes(range(256)) * 20  # 5120 bytes
        src = os.path.join(work, "src")
        with open(src, "wb") as f:
            f.write(data)
        try:
            os.close(os.open(src, os.O_RDONLY | os.O_DIRECT))
            direct = True
        except OSError:
            direct = False
        if not direct:
            print("SKIP O_DIRECT: not supported here")
        for flags, bs, st in ((["iflag=direct"], "4096", stats(1, 1, 1, 1)),
                              (["iflag=direct"], "100", stats(51, 1, 51, 1)),
                              (["oflag=direct"], "4096", stats(1, 1, 1, 1)),
                              (["oflag=direct"], "100", stats(51, 1, 51, 1)),
                              (["iflag=direct", "oflag=direct"], "1000", stats(5, 1, 5, 1))):
            if not direct:
                break
            dst = os.path.join(work, "dst")
            p = subprocess.run(["dd", f"if={src}", f"of={dst}", f"bs={bs}"] + flags,
                               executable=args.pelmora, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=10)
            try:
                with open(dst, "rb") as f:
                    copied = f.read()
            except OSError:
                copied = None
            expect(f"{flags} bs={bs}", (p.stderr.decode(), p.returncode, copied == data),
                   (st, 0, True))

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


failures = 0 if args.pattern else extra_checks()
try:
    run_table(args, cases)
except SystemExit as e:
    failures |= 1 if e.code else 0
sys.exit(failures)
