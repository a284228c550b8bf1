#!/usr/bin/env python3
# The compressing applets: every peer's decoder (and -t) reads what gzip
# and bzip2 write over the corpus; the fixed bytes of headers and of empty
# input; levels and options; read errors that must keep the input and
# leave no output; and the hand-over to the decompressors.
import bz2
import os
import random
import re
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import (Case, have_namespaces, main_args, ns_prefix, run, run_table,  # noqa: E402
                        usage)
import corpus  # noqa: E402
from archtools import make_node, node_stays  # noqa: E402

args = main_args()
os.umask(0o022)
EISDIR = os.strerror(21)
EEXIST = os.strerror(17)
DATA = corpus.corpus()
TEXT = DATA["text"]
cases = []


def ours(argv, data):
    r = run(args.pelmora, argv, data)
    if r.status != 0:
        raise RuntimeError(f"{argv}: status {r.status}: {r.stderr!r}")
    return r.stdout


def peer_reads(argv, original):
    """A check that runs a peer's decoder on the case's output."""
    def check(w, r):
        p = subprocess.run(argv, input=r.stdout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            return f"{argv[0]} says {p.stderr!r}"
        if argv[-1] != "-t" and p.stdout != original:
            return f"{' '.join(argv)} gives other bytes"
        return None
    return check


def python_reads(fn, original):
    def check(w, r):
        try:
            got = fn(r.stdout)
        except Exception as e:  # noqa: BLE001
            return f"python: {e}"
        return None if got == original else "python gives other bytes"
    return check


def gzip_member_checks(w, r):
    out = r.stdout
    if out[4:8] != b"\0\0\0\0" or out[9] != 3:
        return f"header {out[:10].hex()}"
    return None


for name, data in DATA.items():
    cases += [
        Case(f"gzip of {name}: gzip -d reads it", ["gzip", "-c"], stdin=data, stdout=None,
             check=lambda w, r, d=data: peer_reads(["gzip", "-dc"], d)(w, r) or
             gzip_member_checks(w, r)),
        Case(f"gzip of {name}: zlib reads it", ["gzip"], stdin=data, stdout=None,
             check=python_reads(lambda b: zlib.decompress(b, 31), data)),
        Case(f"bzip2 of {name}: bzip2 -d reads it", ["bzip2", "-c"], stdin=data, stdout=None,
             check=peer_reads(["bzip2", "-dc"], data)),
    ]
for name in ("empty", "runs", "random", "text"):
    data = DATA[name]
    cases += [
        Case(f"gzip of {name}: gzip -t", ["gzip", "-c"], stdin=data, stdout=None,
             check=peer_reads(["gzip", "-t"], data)),
        Case(f"bzip2 of {name}: bzip2 -t", ["bzip2"], stdin=data, stdout=None,
             check=peer_reads(["bzip2", "-t"], data)),
        Case(f"bzip2 -1 of {name}: python bz2", ["bzip2", "-1"], stdin=data, stdout=None,
             check=python_reads(bz2.decompress, data)),
        # Round trips through our own decoders.
        Case(f"gunzip of our gzip of {name}", ["gunzip", "-c"],
             stdin=ours(["gzip"], data), stdout=data),
        Case(f"bunzip2 of our bzip2 of {name}", ["bunzip2", "-c"],
             stdin=ours(["bzip2", "-2"], data), stdout=data),
    ]
# Periodic input takes the other sorting road.
periodic = b"abcabcabd" * 40000 + b"xy" * 30000
cases.append(Case("bzip2 of periodic input", ["bzip2"], stdin=periodic, stdout=None,
                  check=peer_reads(["bzip2", "-dc"], periodic)))


def byte_runs(seed, size, longest):
    """Runs of one random byte, 1..longest long: symbol counts so
    lopsided that the Huffman code lengths need limiting (the code-length
    code's to 7 bits)."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += bytes([r.randrange(256)]) * r.randint(1, longest)
    return bytes(out[:size])


for seed, size, longest in ((16, 150000, 600), (31, 150000, 600), (48, 60000, 100)):
    data = byte_runs(seed, size, longest)
    cases.append(Case(f"gzip of byte runs, seed {seed}: gzip -d reads it", ["gzip", "-c"],
                      stdin=data, stdout=None, check=peer_reads(["gzip", "-dc"], data)))

GZ_EMPTY = bytes.fromhex("1f8b08000000000000030300000000000000000000")[:20]
BZ_EMPTY = b"BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"
gz_text = ours(["gzip"], TEXT)
cases += [
    Case("gzip of nothing is 20 bytes", ["gzip"], stdin=b"", stdout=GZ_EMPTY),
    Case("bzip2 of nothing is 14 bytes", ["bzip2"], stdin=b"", stdout=BZ_EMPTY),
    Case("gzip -1 writes what gzip writes", ["gzip", "-1"], stdin=TEXT, stdout=gz_text),
    Case("gzip -9 --best writes what gzip writes", ["gzip", "-9", "--best", "-n"], stdin=TEXT,
         stdout=gz_text),
    Case("gzip --fast", ["gzip", "--fast"], stdin=TEXT, stdout=gz_text),
    Case("bzip2 -1 block size digit", ["bzip2", "-1"], stdin=b"", stdout=b"BZh1" + BZ_EMPTY[4:]),
    Case("bzip2 -s is -2", ["bzip2", "-s"], stdin=b"", stdout=b"BZh2" + BZ_EMPTY[4:]),
    Case("bzip2 -s -1 is -1", ["bzip2", "-s", "-1"], stdin=b"", stdout=b"BZh1" + BZ_EMPTY[4:]),
    Case("bzip2 the smallest digit counts", ["bzip2", "-7", "-3"], stdin=b"",
         stdout=b"BZh3" + BZ_EMPTY[4:]),
    Case("bzip2 -z -q accepted", ["bzip2", "-zq"], stdin=b"", stdout=BZ_EMPTY),
    Case("gzip -d hands over to gunzip", ["gzip", "-d"], stdin=gz_text, stdout=TEXT),
    Case("gzip --decompress", ["gzip", "--decompress", "-c"], stdin=gz_text, stdout=TEXT),
    Case("gzip -d with a gzip-only letter", ["gzip", "-d", "-9"], stderr=re.compile(
        r"gzip: (invalid|unrecognized) option.*\n" + re.escape(usage("gzip")), re.S), status=1),
    Case("bzip2 -d hands over to bunzip2", ["bzip2", "-dc"],
         stdin=ours(["bzip2"], TEXT), stdout=TEXT),
    Case("bzip2 -t on damaged data", ["bzip2", "-t"], stdin=ours(["bzip2"], TEXT)[:-20],
         stderr=re.compile(r"bunzip2: .*\n|bzip2: .*\n"), status=1),
]


def files(**named):
    def setup(w):
        for name, data in named.items():
            with open(os.path.join(w, name.replace("_", ".")), "wb") as f:
                f.write(data)
    return setup


def tree(want):
    def check(w, r):
        have = sorted(os.listdir(w))
        if have != sorted(want):
            return f"files {have}"
        for name, fn in want.items():
            if fn and not fn(open(os.path.join(w, name), "rb").read()):
                return f"{name} has other contents"
        return None
    return check


def gunzips_to(data):
    return lambda b: zlib.decompress(b, 31) == data


def bunzips_to(data):
    return lambda b: bz2.decompress(b) == data


SMALL = DATA["w32769"]
gz_small = ours(["gzip"], SMALL)
cases += [
    Case("gzip f writes f.gz and removes f", ["gzip", "f"], setup=files(f=SMALL),
         check=tree({"f.gz": gunzips_to(SMALL)})),
    Case("gzip -k keeps f", ["gzip", "-k", "f"], setup=files(f=SMALL),
         check=tree({"f": None, "f.gz": gunzips_to(SMALL)})),
    Case("gzip -v shows the saving", ["gzip", "-v", "f"], setup=files(f=SMALL),
         stderr=f"f: {100 - len(gz_small) * 100 // len(SMALL)}% - replaced with f.gz\n",
         check=tree({"f.gz": gunzips_to(SMALL)})),
    Case("gzip -v on a file that grows", ["gzip", "-v", "f"], setup=files(f=b"x"),
         stderr="f: -2000% - replaced with f.gz\n"),
    Case("gzip over an existing f.gz", ["gzip", "f"], setup=files(f=SMALL, f_gz=b"old"),
         stderr=f"gzip: can't open 'f.gz': {EEXIST}\n", status=1,
         check=tree({"f": None, "f.gz": lambda b: b == b"old"})),
    Case("gzip -f over an existing f.gz", ["gzip", "-f", "f"], setup=files(f=SMALL, f_gz=b"old"),
         check=tree({"f.gz": gunzips_to(SMALL)})),
    Case("gzip a directory: read error, nothing left", ["gzip", "d"],
         setup=lambda w: os.mkdir(os.path.join(w, "d")),
         stderr=f"gzip: read error: {EISDIR}\n", status=1, check=tree({"d": None})),
    Case("bzip2 a directory: read error, nothing left", ["bzip2", "d"],
         setup=lambda w: os.mkdir(os.path.join(w, "d")),
         stderr=f"bzip2: read error: {EISDIR}\n", status=1, check=tree({"d": None})),
    Case("gzip several files, one missing", ["gzip", "a", "nope", "b"],
         setup=files(a=SMALL, b=TEXT), stderr=f"gzip: nope: {os.strerror(2)}\n", status=1,
         check=tree({"a.gz": gunzips_to(SMALL), "b.gz": gunzips_to(TEXT)})),
    Case("bzip2 f writes f.bz2", ["bzip2", "f"], setup=files(f=SMALL),
         check=tree({"f.bz2": bunzips_to(SMALL)})),
    Case("bzip2 -d f.bz2 is bunzip2 f.bz2", ["bzip2", "-d", "f.bz2"],
         setup=files(f_bz2=bz2.compress(SMALL)), check=tree({"f": lambda b: b == SMALL})),
    Case("gzip -c of two files is two members", ["gzip", "-c", "a", "b"],
         setup=files(a=SMALL, b=b"second\n"), stdout=None,
         check=peer_reads(["gzip", "-dc"], SMALL + b"second\n")),
]


def check_mode(name, mode):
    def check(w, r):
        m = os.stat(os.path.join(w, name)).st_mode & 0o7777
        return None if m == mode else f"mode {oct(m)}"
    return check


def chmod_setup(name, data, mode):
    def setup(w):
        files(**{name: data})(w)
        os.chmod(os.path.join(w, name), mode)
    return setup


cases.append(Case("gzip keeps the mode", ["gzip", "f"], setup=chmod_setup("f", SMALL, 0o600),
                  check=check_mode("f.gz", 0o600)))

# ---- "-" among named operands ------------------------------------------------------
# "-" is the standard input the applet started with, wherever it stands:
# the named files before it must not take its place.
OTHER = b"from standard input\n" * 50
for argv in (["gzip"], ["bzip2"], ["lzop"]):
    label = argv[0]
    one = {d: ours(argv, d) for d in (SMALL, OTHER)}
    cases.append(Case(f"{label} -c f - f", argv + ["-c", "f", "-", "f"], setup=files(f=SMALL),
                      stdin=OTHER, stdout=one[SMALL] + one[OTHER] + one[SMALL]))
cases += [
    # Without -c the file's output goes to its own file, and "-" writes to
    # the standard output all the same.
    Case("gzip f - writes f.gz and standard input's member", ["gzip", "f", "-"],
         setup=files(f=SMALL), stdin=OTHER, stdout=ours(["gzip"], OTHER),
         check=tree({"f.gz": gunzips_to(SMALL)})),
    Case("bzip2 -k f - g", ["bzip2", "-k", "f", "-", "g"], setup=files(f=SMALL, g=b"g\n"),
         stdin=OTHER, stdout=ours(["bzip2"], OTHER),
         check=tree({"f": None, "g": None, "f.bz2": bunzips_to(SMALL),
                     "g.bz2": bunzips_to(b"g\n")})),
]

# ---- operands that are not regular files -----------------------------------------
# Replacing a device node, a FIFO or a socket by a compressed file would
# remove it: such an operand is refused and stays.  With -c it is read.
for argv, kinds in ((["gzip"], ("fifo", "null", "sock")), (["bzip2"], ("fifo", "null")),
                    (["lzop", "-U"], ("fifo", "null")), (["gzip", "-k"], ("null",))):
    for kind in kinds:
        cases.append(Case(f"{' '.join(argv)} on a {kind} refuses it", argv + ["n"],
                          setup=lambda w, k=kind: make_node(w, "n", k),
                          stderr=f"{argv[0]}: n: not a regular file - ignored\n", status=1,
                          check=node_stays("n", kind)))
cases += [
    Case("gzip goes on after a device operand", ["gzip", "n", "f"],
         setup=lambda w: (make_node(w, "n", "null"), files(f=SMALL)(w)),
         stderr="gzip: n: not a regular file - ignored\n", status=1,
         check=node_stays("n", "null", ["f.gz"])),
    Case("gzip -c reads a device", ["gzip", "-c", "n"],
         setup=lambda w: make_node(w, "n", "null"), stdout=GZ_EMPTY, check=node_stays("n", "null")),
    Case("bzip2 -c reads a device", ["bzip2", "-c", "n"],
         setup=lambda w: make_node(w, "n", "null"), stdout=BZ_EMPTY, check=node_stays("n", "null")),
]


# ---- lzop ------------------------------------------------------------------------


def lzop_header(method, level, flags):
    import struct
    body = struct.pack(">HHHBBI", 0x1010, 0x2030, 0x0940, method, level, flags) + b"\0" * 13
    return (bytes([0x89, 0x4c, 0x5a, 0x4f, 0, 0x0d, 0x0a, 0x1a, 0x0a]) + body +
            struct.pack(">I", zlib.adler32(body)))


if corpus.have("lzop"):
    for name, data in DATA.items():
        cases.append(Case(f"lzop of {name}: lzop -d reads it", ["lzop", "-c"], stdin=data,
                          stdout=None, check=peer_reads(["lzop", "-dc"], data)))
    for opts in (["-1"], ["-C"], ["-F"]):
        for name in ("runs", "random", "text"):
            data = DATA[name]
            cases.append(Case(f"lzop {' '.join(opts)} of {name}: lzop -t", ["lzop"] + opts,
                              stdin=data, stdout=None, check=peer_reads(["lzop", "-t"], data)))
    for opts in (["-1"], ["-3"], ["-7"], ["-9"], ["-C"], ["-F"]):
        for name in ("empty", "one", "allbytes", "b262145", "random", "text"):
            data = DATA[name]
            packed = corpus._run(["lzop", "-c"] + opts, data)
            cases.append(Case(f"lzop -d of Debian's lzop {' '.join(opts)} of {name}",
                              ["lzop", "-dc"], stdin=packed, stdout=data))
    debian = corpus._run(["lzop", "-c"], TEXT)
    spot = len(debian) // 2
    damaged = debian[:spot] + bytes([debian[spot] ^ 0x10]) + debian[spot + 1:]
    cases += [
        Case("lzop -d of a damaged block", ["lzop", "-dc"], stdin=damaged, stdout=None,
             stderr=re.compile(r"lzop: (checksum error|corrupted data)\n"), status=1),
        Case("lzop -d of a cut file", ["lzop", "-d", "f.lzo"],
             setup=files(f_lzo=debian[:spot]), stderr="lzop: short read\n", status=1,
             check=tree({"f.lzo": None})),
    ]
# The first block's stored Adler-32 of its data follows the two lengths.
bad_sum = bytearray(ours(["lzop"], SMALL))
bad_sum[38 + 8] ^= 1
cases += [
    Case("lzop -d of a wrong stored checksum", ["lzop", "-dc"], stdin=bytes(bad_sum),
         stdout=None, stderr="lzop: checksum error\n", status=1),
    Case("lzop -dF does not check it", ["lzop", "-dcF"], stdin=bytes(bad_sum), stdout=SMALL),
]
cases += [
    Case("lzop of nothing", ["lzop"], stdin=b"",
         stdout=lzop_header(1, 5, 0x03000001) + b"\0\0\0\0"),
    Case("lzop -1 of nothing", ["lzop", "-1"], stdin=b"",
         stdout=lzop_header(2, 1, 0x03000001) + b"\0\0\0\0"),
    Case("lzop -C of nothing", ["lzop", "-C"], stdin=b"",
         stdout=lzop_header(1, 5, 0x03000003) + b"\0\0\0\0"),
    Case("lzop -F of nothing", ["lzop", "-F"], stdin=b"",
         stdout=lzop_header(1, 5, 0x03000000) + b"\0\0\0\0"),
    Case("lzop -9", ["lzop", "-9"], stdin=b"x",
         stderr="lzop: high compression not compiled in\n", status=1),
    Case("lzop -F writes no checksums, reads back with and without -F", ["lzop", "-dc"],
         stdin=ours(["lzop", "-F"], SMALL), stdout=SMALL),
    Case("lzop -dF", ["lzop", "-dcF"], stdin=ours(["lzop", "-F"], SMALL), stdout=SMALL),
    Case("lzop f keeps f", ["lzop", "f"], setup=files(f=SMALL),
         check=tree({"f": None, "f.lzo": None})),
    Case("lzop -U f removes f", ["lzop", "-U", "f"], setup=files(f=SMALL),
         check=tree({"f.lzo": None})),
    Case("lzop -U -k f keeps f", ["lzop", "-U", "-k", "f"], setup=files(f=SMALL),
         check=tree({"f": None, "f.lzo": None})),
    Case("lzop -d x.lzo writes x", ["lzop", "-d", "x.lzo"],
         setup=files(x_lzo=ours(["lzop"], SMALL)),
         check=tree({"x": lambda b: b == SMALL, "x.lzo": None})),
    Case("lzop -d x.bin writes x.bin.out", ["lzop", "-d", "x.bin"],
         setup=files(x_bin=ours(["lzop"], SMALL)),
         check=tree({"x.bin.out": lambda b: b == SMALL, "x.bin": None})),
    Case("lzop -d of other data", ["lzop", "-dc"], stdin=b"not lzop data",
         stderr="lzop: bad magic number\n", status=1),
    Case("lzop -t", ["lzop", "-t", "x.lzo"], setup=files(x_lzo=ours(["lzop"], SMALL)),
         check=tree({"x.lzo": None})),
    Case("lzop round trip of the corpus text", ["lzop", "-dc"], stdin=ours(["lzop", "-C"], TEXT),
         stdout=TEXT),
]

# lzop files one after another decode one after another, and zero bytes
# after the last one are let be; anything else after an end block is
# refused, the input kept and no output left.
lzo_a, lzo_b = ours(["lzop"], SMALL), ours(["lzop", "-1", "-C"], TEXT)
LZOP_AFTER = {
    "another lzop file": (lzo_b, SMALL + TEXT, ""),
    "two more lzop files": (lzo_b + lzo_a, SMALL + TEXT + SMALL, ""),
    "other bytes": (b"other bytes", None, "lzop: bad magic number\n"),
    "zero bytes": (b"\0" * 16, SMALL, ""),
    "4 zero bytes": (b"\0" * 4, SMALL, ""),
    "a 512-byte block of zero bytes": (b"\0" * 512, SMALL, ""),
    "another lzop file then zero bytes": (lzo_b + b"\0" * 5000, SMALL + TEXT, ""),
    "zero bytes then another byte": (b"\0" * 600 + b"\1", None, "lzop: bad magic number\n"),
    "zero bytes then an lzop file": (b"\0" * 4 + lzo_b, None, "lzop: bad magic number\n"),
    "a cut magic": (lzo_b[:5], None, "lzop: short read\n"),
    "a damaged lzop file": (lzo_b[:-30], None, "lzop: short read\n"),
}
if corpus.have("lzop"):
    LZOP_AFTER["Debian's lzop file"] = (corpus._run(["lzop", "-c"], TEXT), SMALL + TEXT, "")
    LZOP_AFTER["Debian's lzop file then a 512-byte block of zero bytes"] = (
        corpus._run(["lzop", "-c"], b"one\n") + b"\0" * 512, SMALL + b"one\n", "")
for name, (after, plain, error) in LZOP_AFTER.items():
    whole = lzo_a + after
    cases += [
        Case(f"lzop -dc of a file then {name}", ["lzop", "-dc"], stdin=whole,
             stdout=plain, stderr=error, status=1 if error else 0),
        Case(f"lzop -d ab.lzo of a file then {name}", ["lzop", "-d", "ab.lzo"],
             setup=files(ab_lzo=whole), stderr=error, status=1 if error else 0,
             check=tree({"ab.lzo": None, **({"ab": lambda b, p=plain: b == p} if plain else {})})),
    ]

# Output that cannot be written: on /dev/full (-c) and on a full file
# system (the output file is removed).  Inputs span a whole block of each
# coder, so the failure comes in the middle of one.
ENOSPC = os.strerror(28)
WRITE_FAILED = r"(write error|short write): " + re.escape(ENOSPC) + r"\n"
BIG = (TEXT * 2)[:500000]


def linked(name, **named):
    """The input files and a link named after the applet."""
    def setup(w):
        files(**named)(w)
        os.symlink(args.pelmora, os.path.join(w, name))
    return setup


# Fills a small tmpfs but for a few pages after copying the input in, then
# compresses it there; prints the status and what is left.
FULL_FS = """set -e
mkdir m
mount -t tmpfs -o size=1m full m
cp in m/f
cd m
head -c 4096 /dev/zero > room
cat /dev/zero > fill 2>/dev/null || :
rm room
set +e
"$WORK/$0" "$@" f
echo "status $?"
ls
"""
for applet, opts in (("bzip2", []), ("bzip2", ["-1"]), ("gzip", []), ("lzop", ["-U"])):
    for size in (30000, 100000, len(BIG)):
        label = f"{applet} {' '.join(opts)} of {size} bytes".replace("  ", " ")
        cases.append(Case(f"{label} to /dev/full", ["sh", "-c", '"$WORK/$0" "$@" -c < in > /dev/full',
                                                    applet] + opts,
                          via_path="/bin/sh", setup=linked(applet, **{"in": BIG[:size]}),
                          stderr=re.compile(f"{applet}: {WRITE_FAILED}"), status=1))
        if have_namespaces():
            cases.append(Case(f"{label} on a full file system",
                              ns_prefix() + ["sh", "-c", FULL_FS, applet] + opts,
                              via_path="/usr/bin/unshare",
                              setup=linked(applet, **{"in": BIG[:size]}),
                              stdout="status 1\nf\nfill\n",
                              stderr=re.compile(f"{applet}: {WRITE_FAILED}")))

# EIO from a file system that fails reads is the same road as EISDIR: the
# read error path is shared, so a directory stands for it.

run_table(args, cases)
