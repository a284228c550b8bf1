#!/usr/bin/env python3
# The decoders keep their windows and tables from one operand to the next
# (see test_kept_buffers): what a file decodes must not depend on the
# files before it.  Each row runs a decompressor over two files in one
# process: a stream whose back-references reach before its own start, put
# after a file whose window holds exactly the bytes they would find there,
# must be refused; and a damaged file must not spoil the good one after it.
# Each row checks the directory afterwards: the good file decoded, the
# refused one kept and no output of it left, status 1.
import bz2
import gzip
import lzma
import os
import random
import re
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "archivers"))
from pelharness import Case, main_args, run_table  # noqa: E402
import corpus  # noqa: E402
import xzbuild  # noqa: E402

args = main_args()
os.umask(0o022)
TEXT = corpus.corpus()["text"]
GOOD, OTHER = TEXT[:60000], TEXT[100000:160000]


def gzip_member(data, raw):
    """A gzip member of data around the raw DEFLATE stream raw."""
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + raw +
            struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff))


def deflate_with_dictionary(data, dictionary):
    co = zlib.compressobj(9, zlib.DEFLATED, -15, zdict=dictionary)
    return co.compress(data) + co.flush()


def flip(data, at):
    bad = bytearray(data)
    bad[at] ^= 0x10
    return bytes(bad)


def lzop(data):
    return subprocess.run([args.pelmora, "lzop", "-c"], input=data, capture_output=True,
                          check=True).stdout


def z_literals(data):
    """A .Z stream (16 bits, block mode) of data as 9-bit literal codes
    (fewer than 255 of them, so the width stays 9), then the codes given."""
    def stream(*extra):
        codes = list(data) + list(extra)
        assert len(codes) < 255
        bits = sum(c << (9 * i) for i, c in enumerate(codes))
        return b"\x1f\x9d\x90" + bits.to_bytes((9 * len(codes) + 7) // 8, "little")
    return stream


# Refused after a good file: (name, applet, suffix, good file, its text,
# refused file, message).
AFTER_GOOD = []

# A gzip member deflated with a preset dictionary: its first matches reach
# into the dictionary, which is the tail of the file before it.
tail = GOOD[-32768:]
preset = gzip_member(tail[-6000:], deflate_with_dictionary(tail[-6000:], tail))
AFTER_GOOD.append(("gzip member using the window before it", "gunzip", "gz", gzip.compress(GOOD),
             GOOD, preset, r"gunzip: corrupted data\n"))

# An LZMA chunk cut out of a longer stream: it starts afresh (stored
# chunks before it) but its matches reach back across them into the data
# before, which the good file before it decodes to.
rnd = random.Random(7)
joined = TEXT[:105000] + rnd.randbytes(150000) + TEXT[:100000]
last = xzbuild.chunks(joined)[-1]
assert last[0] & 0xe0 == 0xa0, "the encoder resets the state after stored chunks"
before = joined[:len(joined) - last[1]]
AFTER_GOOD += [
    (".lzma stream reaching before its start", "unlzma", "lzma",
     lzma.compress(before, lzma.FORMAT_ALONE), before, xzbuild.lzma_alone(last[1], last[3]),
     r"unlzma: corrupted data\n"),
    ("xz block reaching before its start", "unxz", "xz", lzma.compress(before), before,
     xzbuild.xz(xzbuild.chunk(3, last[1], last[3], xzbuild.PROPS) + b"\0",
                joined[len(before):]),
     r"unxz: corrupted data\n"),
]
# An LZMA chunk after a dictionary reset that brings no properties of its
# own would go on with the coder state of before the reset.
P1, P2, P3 = OTHER[:3000], b"stored chunk\n" * 20, OTHER[3000:6000]
(u1, c1), (u3, c3) = xzbuild.one_chunk(P1), xzbuild.one_chunk(P3)
AFTER_GOOD.append(("LZMA2 chunk without properties after a reset", "unxz", "xz",
             lzma.compress(GOOD), GOOD,
             xzbuild.xz(xzbuild.chunk(3, u1, c1, xzbuild.PROPS) + xzbuild.stored(P2, True) +
                        xzbuild.chunk(1, u3, c3) + b"\0", P1 + P2 + P3),
             r"unxz: corrupted data\n"))

# Refused before a good file, which decodes as if alone: damaged files.
gz_other, bz_other, xz_other = gzip.compress(OTHER), bz2.compress(OTHER), lzma.compress(OTHER)
lzma_other, lzo_other = lzma.compress(OTHER, lzma.FORMAT_ALONE), lzop(OTHER)
BEFORE_GOOD = [
    ("damaged gzip member", "gunzip", "gz", gzip.compress(GOOD), GOOD,
     flip(gz_other, len(gz_other) // 2),
     r"gunzip: (corrupted data|crc error|incorrect length|unexpected end of file)\n"),
    ("damaged bzip2 stream", "bunzip2", "bz2", bz2.compress(GOOD), GOOD,
     flip(bz_other, len(bz_other) // 2), r"bunzip2: (bunzip error -\d+|CRC error)\n"),
    ("damaged xz stream", "unxz", "xz", lzma.compress(GOOD), GOOD,
     flip(xz_other, len(xz_other) // 2), r"unxz: corrupted data\n"),
    ("cut .lzma stream", "unlzma", "lzma", lzma.compress(GOOD, lzma.FORMAT_ALONE), GOOD,
     lzma_other[:len(lzma_other) // 2], r"unlzma: unexpected EOF\n"),
    ("damaged lzop block", "lzop", "lzo", lzop(GOOD), GOOD,
     flip(lzo_other, len(lzo_other) // 2), r"lzop: (checksum error|corrupted data)\n"),
]
if corpus.have("compress"):
    BEFORE_GOOD.append(("damaged .Z stream", "uncompress", "Z", corpus._run(["compress", "-c"], GOOD),
                 GOOD, z_literals(OTHER[:150])(511), r"uncompress: corrupted data\n"))


def setup_for(suffix, bad, good):
    def setup(w):
        for name, data in (("bad", bad), ("good", good)):
            with open(os.path.join(w, f"{name}.{suffix}"), "wb") as f:
                f.write(data)
    return setup


def check_for(applet, suffix, text):
    # lzop keeps its inputs.
    want = sorted(["bad." + suffix, "good"] + (["good." + suffix] if applet == "lzop" else []))

    def check(w, r):
        have = sorted(os.listdir(w))
        if have != want:
            return f"files {have}, want {want}"
        with open(os.path.join(w, "good"), "rb") as f:
            if f.read() != text:
                return "good decoded to other bytes"
        return None
    return check


cases = []
for rows, first in ((AFTER_GOOD, "good"), (BEFORE_GOOD, "bad")):
    for name, applet, suffix, good, text, bad, message in rows:
        names = ["good." + suffix, "bad." + suffix]
        if first == "bad":
            names.reverse()
        argv = [applet] + (["-d"] if applet == "lzop" else []) + names
        where = "after" if first == "good" else "before"
        cases.append(Case(f"{applet}: {name}, {where} a good file", argv,
                          setup=setup_for(suffix, bad, good), stderr=re.compile(message),
                          status=1, check=check_for(applet, suffix, text)))

run_table(args, cases)
