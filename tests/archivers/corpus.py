"""Shared fixtures of the compressor tests: a small corpus of inputs that
reach the coders' edges, and the host's tools and Python modules that make
and read the formats (the peers)."""

import bz2
import lzma
import os
import random
import shutil
import subprocess
import zlib


def corpus():
    """name -> bytes: empty, one byte, runs, every byte value, sizes around
    block and window boundaries, random data and text."""
    rnd = random.Random(13)
    words = [bytes(rnd.choice(b"etaoinshrdlucmfwyp") for _ in range(rnd.randint(1, 9)))
             for _ in range(400)]
    text = bytearray()
    while len(text) < 300000:
        line = b" ".join(rnd.choice(words) for _ in range(rnd.randint(3, 14)))
        text += line.capitalize() + b".\n"
    text = bytes(text)
    noise = rnd.randbytes(1 << 20)
    c = {
        "empty": b"",
        "one": b"x",
        "run": b"a" * 100000,
        "runs": b"".join(bytes([i % 7]) * (i % 300 + 1) for i in range(800)),
        "allbytes": bytes(range(256)) * 64,
        "w32767": text[:32767],
        "w32768": text[:32768],
        "w32769": text[:32769],
        "w65537": noise[:30000] + text[:35537],
        "b262145": text[:262145],
        "random": noise,
        "text": text,
    }
    return c


def have(tool):
    return shutil.which(tool) is not None


def bz2_block_ends(packed):
    """Bit offsets where each block's data ends: where the next block's
    header or the end marker starts."""
    bits = "".join(f"{b:08b}" for b in packed)
    ends = []
    for magic in ("314159265359", "177245385090"):
        pattern = f"{int(magic, 16):048b}"
        at = bits.find(pattern, 33)
        while at >= 0:
            ends.append(at)
            at = bits.find(pattern, at + 1)
    return sorted(ends)


def _run(argv, data, ok=(0,)):
    p = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode not in ok:
        raise RuntimeError(f"{argv}: status {p.returncode}: {p.stderr!r}")
    return p.stdout


def gzip_flags_member(data, flags):
    """A gzip member with every header field the flags ask for."""
    import struct
    head = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 1234567890) + b"\x00\x03"
    if flags & 4:
        head += struct.pack("<H", 6) + b"ab\x02\x00xy"
    if flags & 8:
        head += b"name.txt\x00"
    if flags & 16:
        head += b"a comment\x00"
    if flags & 2:
        head += struct.pack("<H", zlib.crc32(head) & 0xffff)
    co = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = co.compress(data) + co.flush()
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff)


def zlib_full_flush(data):
    """Raw DEFLATE with full flushes and a stored block in a gzip member."""
    import struct
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = b""
    for i in range(0, len(data), 7000):
        body += co.compress(data[i:i + 7000]) + co.flush(zlib.Z_FULL_FLUSH)
    body += co.flush()
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body +
            struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff))


def stored_member(data):
    co = zlib.compressobj(0, zlib.DEFLATED, 31)
    return co.compress(data) + co.flush()


# Peer compressors: name -> (applet that reads the result, suffix, function).
def peers():
    p = {
        "gzip-1": ("gunzip", "gz", lambda d: _run(["gzip", "-1", "-n", "-c"], d)),
        "gzip-9": ("gunzip", "gz", lambda d: _run(["gzip", "-9", "-n", "-c"], d)),
        "zlib-flags": ("gunzip", "gz", lambda d: gzip_flags_member(d, 2 | 4 | 8 | 16)),
        "zlib-flush": ("gunzip", "gz", zlib_full_flush),
        "zlib-stored": ("gunzip", "gz", stored_member),
        "bzip2": ("bunzip2", "bz2", lambda d: _run(["bzip2", "-c"], d)),
        "bzip2-1": ("bunzip2", "bz2", lambda d: bz2.compress(d, 1)),
        "xz": ("unxz", "xz", lambda d: _run(["xz", "-c"], d)),
        "xz-crc32": ("unxz", "xz", lambda d: _run(["xz", "-C", "crc32", "-0", "-c"], d)),
        "xz-none": ("unxz", "xz", lambda d: _run(["xz", "-C", "none", "-1", "-c"], d)),
        "xz-sha256": ("unxz", "xz", lambda d: _run(["xz", "-C", "sha256", "-2", "-c"], d)),
        "xz-blocks": ("unxz", "xz", lambda d: _run(["xz", "-1", "-T2", "--block-size=100KiB", "-c"], d)),
        "py-xz": ("unxz", "xz", lambda d: lzma.compress(d, preset=1)),
        "lzma": ("unlzma", "lzma", lambda d: _run(["xz", "--format=lzma", "-c"], d)),
        "py-lzma": ("unlzma", "lzma", lambda d: lzma.compress(d, lzma.FORMAT_ALONE, preset=0)),
    }
    if have("compress"):
        for b in (10, 12, 16):
            p[f"compress-b{b}"] = ("uncompress", "Z",
                                   lambda d, b=b: _run(["compress", f"-b{b}", "-c"], d, (0, 2)))
    return p
