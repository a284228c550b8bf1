#!/usr/bin/env python3
# The decompressing applets against the peers' output: every format over a
# small corpus, concatenated streams and trailing data, damaged input
# (truncated, bits flipped) that must end in the format's message and
# status 1 with nothing left behind, and the driver: output names, -c -f -k
# -t -v, modes and times, existing outputs, the terminal refusal and
# several operands.
import bz2
import os
import re
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, main_args, run_pty, run_table, usage  # noqa: E402
import corpus  # noqa: E402
from archtools import make_node, node_stays  # noqa: E402
import xzbuild  # noqa: E402

args = main_args()
os.umask(0o022)
ENOENT = os.strerror(2)
EEXIST = os.strerror(17)

DATA = corpus.corpus()
PEERS = corpus.peers()
TEXT = DATA["text"]
cases = []

# ---- every decoder on every peer's output ------------------------------------

# The whole corpus for one peer per format; the others (slower to make,
# or reaching the same code) get the few inputs that differ most.
FULL = {"gzip-9", "zlib-flags", "bzip2", "xz-crc32", "py-lzma", "compress-b16"}
LIGHT = ("empty", "one", "runs", "w32767", "w32769", "text")
fixtures = {}
for peer, (applet, suffix, make) in PEERS.items():
    for name in (DATA if peer in FULL else LIGHT):
        data = DATA[name]
        packed = make(data)
        fixtures[peer, name] = packed
        cases.append(Case(f"{applet} -c on {peer} of {name}", [applet, "-c"],
                          stdin=packed, stdout=data))
# zcat recognises the formats it knows by their first bytes.
for peer in ("gzip-9", "bzip2", "xz", "compress-b16"):
    if (peer, "text") in fixtures:
        cases.append(Case(f"zcat recognises {peer}", ["zcat"],
                          stdin=fixtures[peer, "text"], stdout=TEXT))
        cases.append(Case(f"zcat recognises {peer} in a file", ["zcat", "in"],
                          setup=lambda w, p=peer: open(os.path.join(w, "in"), "wb").write(
                              fixtures[p, "text"]),
                          stdout=TEXT))
# The gzip decoder also reads .Z files.
if ("compress-b12", "text") in fixtures:
    cases.append(Case("gunzip reads a .Z stream", ["gunzip", "-c"],
                      stdin=fixtures["compress-b12", "text"], stdout=TEXT))
# The xz-only and lzma-only names.
cases += [
    Case("xzcat", ["xzcat"], stdin=fixtures["xz", "text"], stdout=TEXT),
    Case("xz -dc", ["xz", "-dc"], stdin=fixtures["xz", "text"], stdout=TEXT),
    Case("lzcat", ["lzcat"], stdin=fixtures["lzma", "text"], stdout=TEXT),
    Case("lzma -dc", ["lzma", "-dc"], stdin=fixtures["lzma", "text"], stdout=TEXT),
    Case("bzcat", ["bzcat"], stdin=fixtures["bzip2", "text"], stdout=TEXT),
    Case("xz without -d shows its usage", ["xz", "f.xz"], stderr=usage("xz"), status=1),
    Case("lzma without -d shows its usage", ["lzma", "-c"], stderr=usage("lzma"), status=1),
    Case("gunzip -d is accepted", ["gunzip", "-dc"], stdin=fixtures["gzip-9", "run"],
         stdout=DATA["run"]),
]

# ---- concatenation and trailing data -------------------------------------------

gz_a, gz_b = fixtures["gzip-1", "text"], fixtures["gzip-9", "runs"]
bz_a, bz_b = fixtures["bzip2", "text"], fixtures["bzip2-1", "runs"]
xz_a, xz_b = fixtures["xz", "text"], fixtures["xz-crc32", "runs"]
both = TEXT + DATA["runs"]
cases += [
    Case("gzip members one after another", ["gunzip", "-c"], stdin=gz_a + gz_b, stdout=both),
    Case("gzip member then garbage", ["gunzip", "-c"], stdin=gz_a + b"garbage\n", stdout=TEXT),
    Case("bzip2 streams one after another", ["bunzip2", "-c"], stdin=bz_a + bz_b, stdout=both),
    Case("bzip2 stream then garbage", ["bunzip2", "-c"], stdin=bz_a + b"trailing", stdout=TEXT),
    Case("xz streams with padding between", ["unxz", "-c"], stdin=xz_a + b"\0" * 4 + xz_b,
         stdout=both),
    Case("xz stream then other bytes", ["unxz", "-c"], stdin=xz_a + b"\0\0\0\0junk",
         stdout=TEXT, stderr="unxz: corrupted data\n", status=1),
    Case("lzma stream with its size then other bytes", ["unlzma", "-c"],
         stdin=fixtures["py-lzma", "text"][:5] + struct.pack("<Q", len(TEXT)) +
         fixtures["py-lzma", "text"][13:] + b"more",
         stdout=TEXT, stderr="unlzma: corrupted data\n", status=1),
    Case("empty xz input", ["unxz", "-c"], stdin=b"", stderr="unxz: corrupted data\n",
         status=1),
    Case("zcat of gzip then bzip2 files", ["zcat", "a", "b"],
         setup=lambda w: (open(os.path.join(w, "a"), "wb").write(gz_a),
                          open(os.path.join(w, "b"), "wb").write(bz_b)),
         stdout=TEXT + DATA["runs"]),
]

# Data after the end of an .lzma stream (a second stream included) or
# after the last xz stream is an error: the input stays, no output is left.
lz_a, lz_b = fixtures["py-lzma", "text"], fixtures["py-lzma", "runs"]
sized = lz_a[:5] + struct.pack("<Q", len(TEXT)) + lz_a[13:]
x_usize, x_payload = xzbuild.one_chunk(TEXT[:20000])
no_marker = xzbuild.lzma_alone(x_usize, x_payload)
cases += [
    Case("lzma streams one after another", ["unlzma", "-c"], stdin=lz_a + lz_b, stdout=None,
         stderr="unlzma: corrupted data\n", status=1),
    Case("unlzma on two lzma streams keeps its input", ["unlzma", "ab.lzma"],
         setup=lambda w: open(os.path.join(w, "ab.lzma"), "wb").write(lz_a + lz_b),
         stderr="unlzma: corrupted data\n", status=1, check=lambda w, r: None if
         os.listdir(w) == ["ab.lzma"] else f"files {os.listdir(w)}"),
    Case("lzma stream then a long run of other bytes", ["unlzma", "-c"],
         stdin=lz_b + DATA["random"][:70000], stdout=DATA["runs"],
         stderr="unlzma: corrupted data\n", status=1),
    Case("lzma stream with its size and an end marker", ["unlzma", "-c"], stdin=sized,
         stdout=TEXT),
    Case("lzma stream with its size, no end marker", ["unlzma", "-c"], stdin=no_marker,
         stdout=TEXT[:20000]),
    Case("lzma stream without end marker then a zero byte", ["unlzma", "-c"],
         stdin=no_marker + b"\0", stdout=TEXT[:20000], stderr="unlzma: corrupted data\n",
         status=1),
    Case("lzma stream stating a size shorter than its data", ["unlzma", "-c"],
         stdin=no_marker[:5] + struct.pack("<Q", 19999) + no_marker[13:], stdout=None,
         stderr="unlzma: corrupted data\n", status=1),
    Case("unxz on an xz stream then a bzip2 stream keeps its input", ["unxz", "j.xz"],
         setup=lambda w: open(os.path.join(w, "j.xz"), "wb").write(xz_a + bz_b),
         stderr="unxz: corrupted data\n", status=1, check=lambda w, r: None if
         os.listdir(w) == ["j.xz"] else f"files {os.listdir(w)}"),
    Case("xz stream then a lone byte", ["unxz", "-c"], stdin=xz_a + b"\1", stdout=TEXT,
         stderr="unxz: corrupted data\n", status=1),
]

# LZMA2: a dictionary reset empties the window, and the next LZMA chunk
# must start afresh with properties of its own.
P1, P2, P3 = TEXT[:3000], b"stored between the chunks\n" * 9, TEXT[5000:8000]
(u1, c1), (u3, c3) = xzbuild.one_chunk(P1), xzbuild.one_chunk(P3)
LZ2 = {
    "props after a reset by a stored chunk":
        (xzbuild.chunk(3, u1, c1, xzbuild.PROPS) + xzbuild.stored(P2, True) +
         xzbuild.chunk(2, u3, c3, xzbuild.PROPS), P1 + P2 + P3),
    "no props after a reset by a stored chunk":
        (xzbuild.chunk(3, u1, c1, xzbuild.PROPS) + xzbuild.stored(P2, True) +
         xzbuild.chunk(1, u3, c3), None),
    "no props, no state reset after a reset by a stored chunk":
        (xzbuild.chunk(3, u1, c1, xzbuild.PROPS) + xzbuild.stored(P2, True) +
         xzbuild.chunk(0, u3, c3), None),
    "first chunk stored without a reset":
        (xzbuild.stored(P2, False) + xzbuild.chunk(2, u3, c3, xzbuild.PROPS), None),
    "first chunk with props but no dictionary reset":
        (xzbuild.chunk(2, u1, c1, xzbuild.PROPS), None),
}
for name, (data, plain) in LZ2.items():
    packed = xzbuild.xz(data + b"\0", plain or P1 + P2 + P3)
    if plain:
        cases.append(Case(f"LZMA2 {name}", ["unxz", "-c"], stdin=packed, stdout=plain))
    else:
        cases.append(Case(f"LZMA2 {name}", ["unxz", "-c"], stdin=packed, stdout=None,
                          stderr="unxz: corrupted data\n", status=1))

# ---- messages of refused input --------------------------------------------------


def zheader(b):
    return bytes([0x1f, 0x9d, b])


cases += [
    Case("gunzip on plain data", ["gunzip", "-c"], stdin=b"hello\n",
         stderr="gunzip: invalid magic\n", status=1),
    Case("zcat on plain data", ["zcat"], stdin=b"hello\n",
         stderr="zcat: no gzip/bzip2/xz magic\n", status=1),
    Case("zcat on a plain file", ["zcat", "f"],
         setup=lambda w: open(os.path.join(w, "f"), "wb").write(b"plain\n"),
         stderr="zcat: no gzip/bzip2/xz magic\n", status=1),
    Case(".Z with 17-bit codes", ["uncompress", "-c"], stdin=zheader(0x91) + b"abc",
         stderr="uncompress: compressed with 17 bits, can only handle 16 bits\n", status=1),
    Case(".Z header cut", ["uncompress", "-c"], stdin=b"\x1f\x9d",
         stderr="uncompress: short read\n", status=1),
    Case(".Z first code not a byte", ["uncompress", "-c"], stdin=zheader(0x90) + b"\x01\x03",
         stderr="uncompress: corrupted data\n", status=1),
    Case("lzma properties above 224", ["unlzma", "-c"],
         stdin=b"\xe1" + b"\0\0\1\0" + b"\xff" * 8 + b"\0" * 10,
         stderr="unlzma: bad lzma header\n", status=1),
    Case("lzma header cut", ["unlzma", "-c"], stdin=b"\x5d\0\0",
         stderr="unlzma: bad lzma header\n", status=1),
    Case("xz input that is not xz", ["unxz", "-c"], stdin=b"hello",
         stderr="unxz: corrupted data\n", status=1),
    Case("bunzip2 on plain data", ["bunzip2", "-c"], stdin=b"hello",
         stderr="bunzip2: invalid magic\n", status=1),
]
if corpus.have("xz"):
    bcj = corpus._run(["xz", "--x86", "--lzma2", "-c"], TEXT[:5000])
    bigdict = corpus._run(["xz", "--lzma2=dict=128MiB", "-c"], TEXT[:5000])
    # A 4 KiB window wraps many times over the text: matches that cross
    # the window's end or start before it.
    wrap_data = TEXT + DATA["runs"]
    wrap_xz = corpus._run(["xz", "--lzma2=dict=4KiB", "-c"], wrap_data)
    wrap_lzma = corpus._run(["xz", "--format=lzma", "--lzma1=dict=4KiB", "-c"], wrap_data)
    cases += [
        Case("xz with a 4 KiB dictionary", ["unxz", "-c"], stdin=wrap_xz, stdout=wrap_data),
        Case("lzma with a 4 KiB dictionary", ["unlzma", "-c"], stdin=wrap_lzma,
             stdout=wrap_data),
        Case("xz with a BCJ filter is refused", ["unxz", "-c"], stdin=bcj,
             stderr="unxz: corrupted data\n", status=1),
        Case("xz dictionary above 64 MiB is refused", ["unxz", "-c"], stdin=bigdict,
             stderr="unxz: corrupted data\n", status=1),
    ]

# ---- damaged input ------------------------------------------------------------------

DAMAGE = {
    # format: (applet, packed, message pattern, every damage fails)
    "gzip": ("gunzip", fixtures["gzip-9", "w32769"],
             r"gunzip: (corrupted data|unexpected end of file|crc error|incorrect length"
             r"|invalid magic|read error\ngunzip: corrupted data)\n", True),
    "bzip2": ("bunzip2", fixtures["bzip2", "w32769"],
              r"bunzip2: (bunzip error -\d|CRC error|invalid magic)\n", True),
    "xz-crc64": ("unxz", fixtures["xz", "w32769"], r"unxz: corrupted data\n", True),
    "xz-sha256": ("unxz", fixtures["xz-sha256", "w32769"], r"unxz: corrupted data\n", True),
    "xz-crc32": ("unxz", fixtures["xz-crc32", "w32769"], r"unxz: corrupted data\n", True),
    "lzma": ("unlzma", fixtures["lzma", "w32769"],
             r"unlzma: (corrupted data|unexpected EOF|bad lzma header)\n", False),
}
if ("compress-b16", "w32769") in fixtures:
    DAMAGE["compress"] = ("uncompress", fixtures["compress-b16", "w32769"],
                          r"uncompress: (corrupted data|short read|invalid magic"
                          r"|compressed with \d+ bits, can only handle 16 bits)\n", False)


def damaged_cases(fmt, applet, packed, pattern, strict, original):
    """Cuts and bit flips: never a crash; status 1 with the format's
    message, or (strict formats, whose checks cover every byte) status 0
    only with the original data."""
    rx = re.compile(pattern.encode())

    def check(w, r):
        if r.status not in (0, 1):
            return f"status {r.status}"
        if r.status == 1 and not rx.fullmatch(r.stderr):
            return f"message {r.stderr!r}"
        if r.status == 0 and strict and (r.stdout != original or r.stderr):
            return "damaged data came out with status 0"
        return None

    n = len(packed)
    cuts = sorted(set([1, 2, 5, 9, 13, 17, n - 1, n - 4, n - 12] +
                      [n * k // 7 for k in range(1, 7)]))
    for cut in cuts:
        cases.append(Case(f"{fmt} cut at {cut}", [applet, "-c"], stdin=packed[:cut],
                          stdout=None, stderr=None, status=None, check=check))
    spots = sorted(set(list(range(0, 20, 2)) + [n * k // 11 for k in range(1, 11)] +
                       list(range(n - 12, n, 3))))
    for spot in spots:
        bit = spot % 8
        bad = bytearray(packed)
        bad[spot] ^= 1 << bit
        cases.append(Case(f"{fmt} bit {bit} of byte {spot} flipped", [applet, "-c"],
                          stdin=bytes(bad), stdout=None, stderr=None, status=None,
                          check=check))


for fmt, (applet, packed, pattern, strict) in DAMAGE.items():
    damaged_cases(fmt, applet, packed, pattern, strict, DATA["w32769"])

# A damaged file: the message, status 1, the input kept and no output left.
for fmt, (applet, packed, pattern, strict) in DAMAGE.items():
    if fmt == "compress":
        continue  # a cut .Z file is a shorter .Z file
    suffix = {"gunzip": "gz", "bunzip2": "bz2", "unxz": "xz", "unlzma": "lzma",
              "uncompress": "Z"}[applet]
    bad = packed[:len(packed) * 2 // 3]

    def setup(w, bad=bad, suffix=suffix):
        open(os.path.join(w, "f." + suffix), "wb").write(bad)

    def check(w, r, suffix=suffix):
        if os.listdir(w) != ["f." + suffix]:
            return f"left {sorted(os.listdir(w))}"
        return None

    cases.append(Case(f"{applet} on a cut file leaves nothing behind", [applet, "f." + suffix],
                      setup=setup, check=check, stderr=re.compile(pattern), status=1))

# A failed decoder child is a failure of zcat.
cases += [
    Case("zcat on a damaged gzip stream", ["zcat"], stdin=fixtures["gzip-9", "text"][:-5],
         stdout=None, stderr="zcat: corrupted data\n", status=1),
    Case("zcat on a damaged file among good ones", ["zcat", "a", "bad", "b"],
         setup=lambda w: (open(os.path.join(w, "a"), "wb").write(gz_b),
                          open(os.path.join(w, "bad"), "wb").write(xz_a[:-30]),
                          open(os.path.join(w, "b"), "wb").write(gz_b)),
         stdout=None, stderr="zcat: corrupted data\n", status=1),
]

# An xz stream's padding is whole 4-byte words of zeros, after the last
# stream as between two.
for k in (1, 2, 3):
    cases += [
        Case(f"xz stream then {k} zero bytes", ["unxz", "-c"], stdin=xz_a + b"\0" * k,
             stdout=TEXT, stderr="unxz: corrupted data\n", status=1),
        Case(f"xz streams with {k} zero bytes between", ["xz", "-dc"],
             stdin=xz_a + b"\0" * k + xz_b, stdout=TEXT, stderr="xz: corrupted data\n",
             status=1),
    ]


def only(*names):
    """The work directory holds just these names afterwards."""
    return lambda w, r: None if sorted(os.listdir(w)) == sorted(names) else \
        f"files {sorted(os.listdir(w))}"


def put(**named):
    def setup(w):
        for name, data in named.items():
            open(os.path.join(w, name.replace("_", ".")), "wb").write(data)
    return setup


# An empty input holds no xz stream: refused like any other non-xz input,
# the input kept and no output left.
cases += [
    Case("unxz on an empty file", ["unxz", "e.xz"], setup=put(e_xz=b""),
         stderr="unxz: corrupted data\n", status=1, check=only("e.xz")),
    Case("xz -d on an empty file", ["xz", "-d", "e.xz"], setup=put(e_xz=b""),
         stderr="xz: corrupted data\n", status=1, check=only("e.xz")),
]

# An .lzma size that the end marker contradicts: the stream is broken
# (the bytes before the marker are written all the same).
if corpus.have("lzma"):
    six = corpus._run(["lzma", "-c"], b"abcdef")
    cases.append(Case("lzma stream stating 7 bytes, its end marker after 6", ["unlzma", "-c"],
                      stdin=six[:5] + struct.pack("<Q", 7) + six[13:], stdout=b"abcdef",
                      stderr="unlzma: corrupted data\n", status=1))

# zcat goes on after an operand it cannot recognise, as after one that does
# not decode.
cases += [
    Case("zcat goes on after a file in no known format", ["zcat", "p1.gz", "junk.gz", "p2.gz"],
         setup=put(p1_gz=gz_a, junk_gz=b"junk\n", p2_gz=gz_b), stdout=both,
         stderr="zcat: no gzip/bzip2/xz magic\n", status=1),
    Case("zcat goes on after a file too short for a signature",
         ["zcat", "p1.gz", "one.gz", "p2.gz"], setup=put(p1_gz=gz_a, one_gz=b"x", p2_gz=gz_b),
         stdout=both, stderr="zcat: short read\n", status=1),
    Case("zcat goes on after standard input in no known format", ["zcat", "p1.gz", "-", "p2.gz"],
         setup=put(p1_gz=gz_a, p2_gz=gz_b), stdin=b"plain\n", stdout=both,
         stderr="zcat: no gzip/bzip2/xz magic\n", status=1),
]

# ---- bytes decoded before a failure ---------------------------------------------------

# A decoder that stops at a fault writes every byte it decoded first: a cut
# stream gives what the format's own tool gives, and a stream broken right
# after a flush point everything before that point.
SEQ = b"".join(b"%d\n" % i for i in range(1, 100001))


def reference(tool, packed):
    """What the host tool makes of damaged input (it fails too)."""
    return corpus._run([tool, "-dc"], packed, ok=(1, 2))


if corpus.have("gzip"):
    cut_gz = corpus._run(["gzip", "-c"], SEQ)[:20000]
    gz_out = reference("gzip", cut_gz)
    cases += [
        Case("gunzip -c on a cut gzip file", ["gunzip", "-c", "cut.gz"], setup=put(cut_gz=cut_gz),
             stdout=gz_out, stderr="gunzip: unexpected end of file\n", status=1),
        Case("zcat on a cut gzip file", ["zcat", "cut.gz"], setup=put(cut_gz=cut_gz),
             stdout=gz_out, stderr="zcat: unexpected end of file\n", status=1),
    ]
co = zlib.compressobj(9, zlib.DEFLATED, 31)
# After the flush a final block of the reserved type 3 (bits 1, 11).
broken_gz = co.compress(SEQ[:40000]) + co.flush(zlib.Z_FULL_FLUSH) + b"\x07" + b"\0" * 64
cases += [
    Case("gunzip -c on a gzip stream broken in the middle", ["gunzip", "-c"], stdin=broken_gz,
         stdout=SEQ[:40000], stderr="gunzip: corrupted data\n", status=1),
    Case("zcat on a gzip stream broken in the middle", ["zcat"], stdin=broken_gz,
         stdout=SEQ[:40000], stderr="zcat: corrupted data\n", status=1),
]
for tool, applet, message in (("xz", "unxz", "corrupted data"),
                              ("lzma", "unlzma", "unexpected EOF")):
    if corpus.have(tool):
        packed = corpus._run([tool, "-c"], SEQ)
        cut = packed[:len(packed) * 2 // 3]
        cases.append(Case(f"{applet} -c on a cut {tool} file", [applet, "-c"], stdin=cut,
                          stdout=reference(tool, cut), stderr=f"{applet}: {message}\n",
                          status=1))
# Whole blocks of a bzip2 stream cut in a later one (libbzip2 gives them).
cut_bz2 = bz2.compress(SEQ, 1)[:60000]
cases.append(Case("bunzip2 -c on a bzip2 stream cut in its fourth block", ["bunzip2", "-c"],
                  stdin=cut_bz2, stdout=bz2.BZ2Decompressor().decompress(cut_bz2),
                  stderr="bunzip2: bunzip error -3\n", status=1))


def libbz2_gives(cut):
    """Every byte libbzip2 gets out of a cut stream."""
    d = bz2.BZ2Decompressor()
    out = d.decompress(cut)
    while not d.eof:
        more = d.decompress(b"")
        if not more:
            break
        out += more
    return out


def bzip2_agrees(cut):
    """bzip2 -dc fails on the cut too, and what it wrote (whole buffers of
    its own) is where ours begins."""
    def check(w, r):
        p = subprocess.run(["bzip2", "-dc"], input=cut, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode == 0:
            return "bzip2 -dc takes the cut stream"
        return None if r.stdout.startswith(p.stdout) else "bzip2 -dc writes other bytes"
    return check


# A stream cut right after the byte that ends one block (and starts the
# next header or the end marker) still gives that block whole; a cut
# inside a block is above.
if corpus.have("bzip2"):
    seq1 = corpus._run(["bzip2", "-1"], SEQ)
    for at in ((end + 7) // 8 for end in corpus.bz2_block_ends(seq1)):
        cut = seq1[:at]
        cases.append(Case(f"bunzip2 -c on a 6-block stream cut to {at} bytes", ["bunzip2", "-c"],
                          stdin=cut, stdout=libbz2_gives(cut),
                          stderr="bunzip2: bunzip error -3\n", status=1,
                          check=bzip2_agrees(cut)))
    seq9 = corpus._run(["bzip2", "-9"], b"".join(b"%d\n" % i for i in range(1, 200001)))
    cut = seq9[:-10]
    cases.append(Case("bzcat on a stream cut 10 bytes before its end", ["bzcat"], stdin=cut,
                      stdout=libbz2_gives(cut), stderr="bzcat: bunzip error -3\n", status=1,
                      check=bzip2_agrees(cut)))
# "abc" in 9-bit codes, then a code beyond the next free one.
codes = sum(c << (9 * i) for i, c in enumerate((0x61, 0x62, 0x63, 511)))
cases.append(Case(".Z bytes before a code beyond the table", ["uncompress", "-c"],
                  stdin=zheader(0x90) + codes.to_bytes(5, "little"), stdout=b"abc",
                  stderr="uncompress: corrupted data\n", status=1))

# ---- the driver ----------------------------------------------------------------------

GZ = fixtures["gzip-9", "w32767"]
PLAIN = DATA["w32767"]


def files(**named):
    def setup(w):
        for name, (data, mode) in named.items():
            path = os.path.join(w, name.replace("_", "."))
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
    return setup


def expect_tree(want):
    """want: name -> bytes (or None: present), exactly these files."""
    def check(w, r):
        have = sorted(os.listdir(w))
        if have != sorted(want):
            return f"files {have}, want {sorted(want)}"
        for name, data in want.items():
            if data is not None and open(os.path.join(w, name), "rb").read() != data:
                return f"{name} has other contents"
        return None
    return check


def gz_with_time(data, mtime):
    co = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = co.compress(data) + co.flush()
    return (b"\x1f\x8b\x08\x00" + struct.pack("<I", mtime) + b"\x00\x03" + body +
            struct.pack("<II", zlib.crc32(data), len(data)))


def check_mode_time(name, mode, mtime):
    def check(w, r):
        st = os.stat(os.path.join(w, name))
        if st.st_mode & 0o7777 != mode:
            return f"mode {oct(st.st_mode & 0o7777)}"
        if mtime is not None and int(st.st_mtime) != mtime:
            return f"mtime {st.st_mtime}"
        return None
    return check


def both(*checks):
    def check(w, r):
        for c in checks:
            m = c(w, r)
            if m:
                return m
        return None
    return check


cases += [
    Case("gunzip a.gz replaces it with a", ["gunzip", "a.gz"], setup=files(a_gz=(GZ, 0o644)),
         check=expect_tree({"a": PLAIN})),
    Case("gunzip a.tgz writes a.tar", ["gunzip", "a.tgz"], setup=files(a_tgz=(GZ, 0o644)),
         check=expect_tree({"a.tar": PLAIN})),
    Case("gunzip a.Z", ["gunzip", "a.Z"],
         setup=files(a_Z=(fixtures.get(("compress-b16", "w32767"), GZ), 0o644)),
         check=expect_tree({"a": PLAIN})),
    Case("gunzip on an unknown suffix", ["gunzip", "a.txt"], setup=files(a_txt=(GZ, 0o644)),
         stderr="gunzip: a.txt: unknown suffix - ignored\n", status=1,
         check=expect_tree({"a.txt": GZ})),
    Case("gunzip -k keeps the input", ["gunzip", "-k", "a.gz"], setup=files(a_gz=(GZ, 0o644)),
         check=expect_tree({"a": PLAIN, "a.gz": GZ})),
    Case("gunzip -c writes to standard output", ["gunzip", "-c", "a.gz"],
         setup=files(a_gz=(GZ, 0o644)), stdout=PLAIN, check=expect_tree({"a.gz": GZ})),
    Case("gunzip --stdout", ["gunzip", "--stdout", "a.gz"],
         setup=files(a_gz=(GZ, 0o644)), stdout=PLAIN, check=expect_tree({"a.gz": GZ})),
    Case("output keeps the input's mode, takes the header's time", ["gunzip", "a.gz"],
         setup=files(a_gz=(gz_with_time(PLAIN, 1234567890), 0o640)),
         check=both(expect_tree({"a": PLAIN}), check_mode_time("a", 0o640, 1234567890))),
    Case("an existing output is not replaced", ["gunzip", "a.gz"],
         setup=files(a_gz=(GZ, 0o644), a=(b"old", 0o644)),
         stderr=f"gunzip: can't open 'a': {EEXIST}\n", status=1,
         check=expect_tree({"a": b"old", "a.gz": GZ})),
    Case("-f replaces an existing output", ["gunzip", "-f", "a.gz"],
         setup=files(a_gz=(GZ, 0o644), a=(b"old", 0o644)), check=expect_tree({"a": PLAIN})),
    Case("-t writes and removes nothing", ["gunzip", "-t", "a.gz"],
         setup=files(a_gz=(GZ, 0o644)), check=expect_tree({"a.gz": GZ})),
    Case("-t on a damaged file", ["gunzip", "-t", "a.gz"],
         setup=files(a_gz=(GZ[:-3], 0o644)), stderr="gunzip: corrupted data\n", status=1,
         check=expect_tree({"a.gz": GZ[:-3]})),
    Case("-v reports the saving", ["gunzip", "-v", "a.gz"], setup=files(a_gz=(GZ, 0o644)),
         stderr=f"a.gz: {100 - len(GZ) * 100 // len(PLAIN)}% - replaced with a\n",
         check=expect_tree({"a": PLAIN})),
    Case("several operands, one missing", ["gunzip", "a.gz", "nope.gz", "b.gz"],
         setup=files(a_gz=(GZ, 0o644), b_gz=(GZ, 0o644)),
         stderr=f"gunzip: nope.gz: {ENOENT}\n", status=1,
         check=expect_tree({"a": PLAIN, "b": PLAIN})),
    Case("several operands, one damaged", ["gunzip", "a.gz", "bad.gz", "b.gz"],
         setup=files(a_gz=(GZ, 0o644), bad_gz=(GZ[:100], 0o644), b_gz=(GZ, 0o644)),
         stderr="gunzip: unexpected end of file\n", status=1,
         check=expect_tree({"a": PLAIN, "b": PLAIN, "bad.gz": GZ[:100]})),
    Case("a directory operand", ["gunzip", "d.gz"],
         setup=lambda w: os.mkdir(os.path.join(w, "d.gz")),
         stderr="gunzip: invalid magic\n", status=1,
         check=expect_tree({"d.gz": None})),
    Case("- reads standard input", ["gunzip", "-"], stdin=GZ, stdout=PLAIN),
    Case("bunzip2 f.bz2", ["bunzip2", "f.bz2"],
         setup=files(f_bz2=(fixtures["bzip2", "w32767"], 0o600)),
         check=both(expect_tree({"f": PLAIN}), check_mode_time("f", 0o600, None))),
    Case("bunzip2 on an unknown suffix", ["bunzip2", "f.gz"], setup=files(f_gz=(GZ, 0o644)),
         stderr="bunzip2: f.gz: unknown suffix - ignored\n", status=1),
    Case("unxz f.xz", ["unxz", "f.xz"], setup=files(f_xz=(fixtures["xz", "w32767"], 0o644)),
         check=expect_tree({"f": PLAIN})),
    Case("xz -dk f.xz", ["xz", "-dk", "f.xz"],
         setup=files(f_xz=(fixtures["xz", "w32767"], 0o644)),
         check=expect_tree({"f": PLAIN, "f.xz": None})),
    Case("xz -t", ["xz", "-t", "f.xz"], setup=files(f_xz=(fixtures["xz", "w32767"], 0o644)),
         check=expect_tree({"f.xz": None})),
    Case("unxz on a file that is not xz", ["unxz", "f.xz"], setup=files(f_xz=(GZ, 0o644)),
         stderr="unxz: corrupted data\n", status=1, check=expect_tree({"f.xz": GZ})),
    Case("unlzma f.lzma", ["unlzma", "f.lzma"],
         setup=files(f_lzma=(fixtures["lzma", "w32767"], 0o644)),
         check=expect_tree({"f": PLAIN})),
    Case("lzma -d f.lzma", ["lzma", "-d", "f.lzma"],
         setup=files(f_lzma=(fixtures["lzma", "w32767"], 0o644)),
         check=expect_tree({"f": PLAIN})),
]
if ("compress-b16", "w32767") in fixtures:
    Z = fixtures["compress-b16", "w32767"]
    cases += [
        Case("uncompress f.Z", ["uncompress", "f.Z"], setup=files(f_Z=(Z, 0o644)),
             check=expect_tree({"f": PLAIN})),
        Case("uncompress -c f.Z", ["uncompress", "-c", "f.Z"], setup=files(f_Z=(Z, 0o644)),
             stdout=PLAIN, check=expect_tree({"f.Z": Z})),
    ]

# "-" is the standard input the applet started with, wherever it stands:
# the named files before it must not take its place.
OTHER = DATA["runs"]
DASH = [("gunzip", "gzip-9"), ("zcat", "xz"), ("bunzip2", "bzip2"), ("unxz", "xz"),
        ("unlzma", "py-lzma"), ("uncompress", "compress-b16")]
for applet, peer in DASH:
    if (peer, "w32767") not in fixtures:
        continue
    cases.append(Case(f"{applet} -c f - f", [applet, "-c", "f", "-", "f"],
                      setup=files(f=(fixtures[peer, "w32767"], 0o644)),
                      stdin=fixtures[peer, "runs"], stdout=PLAIN + OTHER + PLAIN))
cases += [
    Case("gunzip a.gz - writes a and standard input's text", ["gunzip", "a.gz", "-"],
         setup=files(a_gz=(GZ, 0o644)), stdin=fixtures["gzip-9", "runs"], stdout=OTHER,
         check=expect_tree({"a": PLAIN})),
    Case("zcat f - with plain data on standard input", ["zcat", "f", "-"],
         setup=files(f=(GZ, 0o644)), stdin=b"plain\n", stdout=PLAIN,
         stderr="zcat: no gzip/bzip2/xz magic\n", status=1),
]

# Replacing a device node, a FIFO or a socket by its decoded form would
# remove it: such an operand is refused and stays.
for applet, name, kind in (("gunzip", "n.gz", "null"), ("unxz", "n.xz", "fifo"),
                           ("bunzip2", "n.bz2", "sock"), ("unlzma", "n.lzma", "null"),
                           ("uncompress", "n.Z", "fifo"), ("bunzip2", "n.bz2", "null")):
    cases.append(Case(f"{applet} on a {kind} refuses it", [applet, name],
                      setup=lambda w, n=name, k=kind: make_node(w, n, k),
                      stderr=f"{applet}: {name}: not a regular file - ignored\n", status=1,
                      check=node_stays(name, kind)))
cases.append(Case("gunzip -k on a device refuses it", ["gunzip", "-k", "n.gz", "a.gz"],
                  setup=lambda w: (make_node(w, "n.gz", "null"), files(a_gz=(GZ, 0o644))(w)),
                  stderr="gunzip: n.gz: not a regular file - ignored\n", status=1,
                  check=node_stays("n.gz", "null", ["a", "a.gz"])))


# Standard input on a terminal is refused unless -f is given.
def terminal_refusal():
    problems = []
    for applet in ("gunzip", "bunzip2", "unxz", "uncompress"):
        out, status = run_pty([applet], [], executable=args.pelmora)
        want = f"{applet}: compressed data not read from terminal, use -f to force it"
        if want.encode() not in out or status != 1:
            problems.append(f"FAIL {applet} on a terminal: {out!r} status {status}")
    return problems


if not args.pattern or "terminal" in args.pattern:
    for p in terminal_refusal():
        print(p)
        cases.append(Case("terminal refusal", ["false"], status=0))  # makes the run fail

run_table(args, cases)
