#!/usr/bin/env python3
# Encoders and checksums: uuencode, uudecode, base64, the md5sum family
# and crc32, against digests, CRCs and encodings made here with Python's
# own hashlib, zlib, base64 and binascii.
# ctest-labels: smoke
import base64
import binascii
import hashlib
import os
import random
import stat
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, can_run_in_nobodys_directory, in_nobodys_directory_case,  # noqa: E402
                        main_args, run_table, usage)

args = main_args()
os.umask(0o022)
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ELOOP = os.strerror(40)

rng = random.Random(2125)


def blob(n):
    return bytes(rng.randrange(256) for _ in range(n))


# Sizes around the digests' block edges and the 64 KiB read buffer.
SIZES = [0, 1, 3, 55, 56, 63, 64, 111, 112, 127, 128, 1000, 65536, 65537, 200001]
FILES = {f"f{n}": (b"abc" if n == 3 else blob(n)) for n in SIZES}
FILES["a b"] = b"name with a blank\n"


def files(mapping=None, **extra):
    """A setup that writes FILES (or mapping) and extra name=bytes into the
    work directory; a (bytes, mode) value also sets the file's mode."""
    def setup(work):
        for name, data in list((mapping or FILES).items()) + list(extra.items()):
            mode = None
            if isinstance(data, tuple):
                data, mode = data
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            if mode is not None:
                os.chmod(path, mode)
    return setup


# ---- a Keccak sponge, for the sha3sum sizes hashlib does not have ----

MASK64 = (1 << 64) - 1


def _rc_bit(t):
    # The round-constant LFSR, x^8 + x^6 + x^5 + x^4 + 1.
    r = 1
    for _ in range(t % 255):
        r <<= 1
        if r & 0x100:
            r ^= 0x171
    return r & 1


ROUND_CONSTANTS = [sum(_rc_bit(j + 7 * i) << ((1 << j) - 1) for j in range(7)) for i in range(24)]
ROTATIONS = {(0, 0): 0}
_x, _y = 1, 0
for _t in range(24):
    ROTATIONS[(_x, _y)] = ((_t + 1) * (_t + 2) // 2) % 64
    _x, _y = _y, (2 * _x + 3 * _y) % 5


def _rotl(v, n):
    return ((v << n) | (v >> (64 - n))) & MASK64 if n else v


def keccak_f(s):
    for rc in ROUND_CONSTANTS:
        c = [s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20] for x in range(5)]
        for x in range(5):
            d = c[(x - 1) % 5] ^ _rotl(c[(x + 1) % 5], 1)
            for y in range(5):
                s[x + 5 * y] ^= d
        b = [0] * 25
        for x in range(5):
            for y in range(5):
                b[y + 5 * ((2 * x + 3 * y) % 5)] = _rotl(s[x + 5 * y], ROTATIONS[(x, y)])
        for x in range(5):
            for y in range(5):
                s[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y])
        s[0] ^= rc


def sha3_bits(data, bits):
    """SHA3 with capacity 2*bits, squeezed for bits/8 bytes."""
    rate = 200 - bits // 4
    padded = bytearray(data) + b"\x06" + bytes((-len(data) - 1) % rate)
    padded[-1] |= 0x80
    s = [0] * 25
    for at in range(0, len(padded), rate):
        for i in range(rate // 8):
            s[i] ^= int.from_bytes(padded[at + 8 * i:at + 8 * i + 8], "little")
        keccak_f(s)
    out = b""
    while True:
        out += b"".join(lane.to_bytes(8, "little") for lane in s[:rate // 8])
        if len(out) >= bits // 8:
            return out[:bits // 8].hex()
        keccak_f(s)


assert sha3_bits(b"abc", 256) == hashlib.sha3_256(b"abc").hexdigest(), "Keccak oracle broken"
assert sha3_bits(b"x" * 200, 512) == hashlib.sha3_512(b"x" * 200).hexdigest()


# ---- digests ----

def sum_lines(hexdigest, names):
    return "".join(f"{hexdigest(FILES[n])}  {n}\n" for n in names)


ALGOS = {
    "md5sum": lambda d: hashlib.md5(d).hexdigest(),
    "sha1sum": lambda d: hashlib.sha1(d).hexdigest(),
    "sha256sum": lambda d: hashlib.sha256(d).hexdigest(),
    "sha512sum": lambda d: hashlib.sha512(d).hexdigest(),
    "sha3sum": lambda d: hashlib.sha3_224(d).hexdigest(),
}
NAMES = list(FILES)
MD5 = ALGOS["md5sum"]
digest_cases = [Case(f"{applet} of files around the block sizes", [applet] + NAMES,
                     setup=files(), stdout=sum_lines(fn, NAMES))
                for applet, fn in ALGOS.items()]
digest_cases += [
    Case("md5sum of an empty file", ["md5sum", "f0"], setup=files(),
         stdout="d41d8cd98f00b204e9800998ecf8427e  f0\n"),
    Case("sha256sum of standard input", ["sha256sum"], stdin=FILES["f1000"],
         stdout=hashlib.sha256(FILES["f1000"]).hexdigest() + "  -\n"),
    Case("sha1sum '-' among files", ["sha1sum", "f3", "-"], stdin="abc", setup=files(),
         stdout="a9993e364706816aba3e25717850c26c9cd0d89d  f3\n"
                "a9993e364706816aba3e25717850c26c9cd0d89d  -\n"),
    Case("md5sum -b and -t change nothing", ["md5sum", "-b", "-t", "f3"], setup=files(),
         stdout=sum_lines(MD5, ["f3"])),
    Case("md5sum a missing file does not stop the rest", ["md5sum", "f3", "nosuch", "f1"],
         setup=files(), stdout=sum_lines(MD5, ["f3", "f1"]),
         stderr=f"md5sum: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("md5sum a directory cannot be read", ["md5sum", ".", "f3"], setup=files(),
         stdout=sum_lines(MD5, ["f3"]), stderr=f"md5sum: can't read '.': {EISDIR}\n",
         status=1),
    Case("md5sum -s needs -c", ["md5sum", "-s", "f3"], setup=files(),
         stderr=usage("md5sum"), status=1),
    Case("md5sum -w needs -c", ["md5sum", "-w", "f3"], setup=files(),
         stderr=usage("md5sum"), status=1),
]
for bits in (224, 256, 384, 512):
    digest_cases.append(Case(f"sha3sum -a {bits}", ["sha3sum", "-a", str(bits), "f3", "f200001"],
                             setup=files(),
                             stdout="".join(f"{getattr(hashlib, f'sha3_{bits}')(FILES[n]).hexdigest()}"
                                            f"  {n}\n" for n in ("f3", "f200001"))))
for bits in (32, 64, 480, 544, 768):
    digest_cases.append(Case(f"sha3sum -a {bits} (sponge)", ["sha3sum", "-a", str(bits), "f3",
                                                             "f1000"], setup=files(),
                             stdout="".join(f"{sha3_bits(FILES[n], bits)}  {n}\n"
                                            for n in ("f3", "f1000"))))
for bad in ("100", "0", "800", "16"):
    digest_cases.append(Case(f"sha3sum -a {bad} is refused", ["sha3sum", "-a", bad, "f3"],
                             setup=files(), stderr=f"sha3sum: bad -a{bad}\n", status=1))

# ---- check mode ----

H3 = MD5(b"abc")
check_cases = [
    Case("md5sum -c good, bad and malformed lines", ["md5sum", "-c", "list"],
         setup=files(list=f"{H3}  f3\n{'0' * 32}  f1\nnoblank\n".encode()),
         stdout="f3: OK\nf1: FAILED\n",
         stderr="md5sum: WARNING: 2 of 3 computed checksums did NOT match\n", status=1),
    Case("md5sum -c all good", ["md5sum", "-c", "list"],
         setup=files(list=f"{H3}  f3\n{MD5(FILES['a b'])}  a b\n".encode()),
         stdout="f3: OK\na b: OK\n"),
    Case("md5sum -c upper case digest", ["md5sum", "-c", "list"],
         setup=files(list=f"{H3.upper()}  f3\n".encode()), stdout="f3: OK\n"),
    Case("md5sum -c binary marker and single blank", ["md5sum", "-c", "list"],
         setup=files(list=f"{H3} *f3\n{H3} f3\n".encode()), stdout="f3: OK\nf3: OK\n"),
    Case("md5sum -c a shortened digest fails", ["md5sum", "-c", "list"],
         setup=files(list=f"{H3[:-1]}  f3\n".encode()), stdout="f3: FAILED\n",
         stderr="md5sum: WARNING: 1 of 1 computed checksums did NOT match\n", status=1),
    Case("md5sum -c a missing file fails", ["md5sum", "-c", "list"],
         setup=files(list=f"{H3}  nosuch\n{H3}  f3\n".encode()),
         stdout="nosuch: FAILED\nf3: OK\n",
         stderr=f"md5sum: can't open 'nosuch': {ENOENT}\n"
                "md5sum: WARNING: 1 of 2 computed checksums did NOT match\n", status=1),
    Case("md5sum -c -s prints nothing", ["md5sum", "-c", "-s", "list"],
         setup=files(list=f"{H3}  f3\n{'0' * 32}  f1\n".encode()), status=1),
    Case("md5sum -cs all good", ["md5sum", "-cs", "list"],
         setup=files(list=f"{H3}  f3\n".encode())),
    Case("md5sum -c -w reports malformed lines", ["md5sum", "-c", "-w", "list"],
         setup=files(list=f"{H3}  f3\nnoblank\n".encode()), stdout="f3: OK\n",
         stderr="md5sum: invalid format\n"
                "md5sum: WARNING: 1 of 2 computed checksums did NOT match\n", status=1),
    Case("md5sum -c empty list", ["md5sum", "-c", "list"], setup=files(list=b""),
         stderr="md5sum: list: no checksum lines found\n", status=1),
    Case("md5sum -c list on standard input", ["md5sum", "-c"], setup=files(),
         stdin=f"{H3}  f3\n", stdout="f3: OK\n"),
    Case("md5sum -c missing list", ["md5sum", "-c", "nolist", "list"],
         setup=files(list=f"{H3}  f3\n".encode()), stdout="f3: OK\n",
         stderr=f"md5sum: can't open 'nolist': {ENOENT}\n", status=1),
    Case("md5sum -c an unreadable list", ["md5sum", "-c", "."],
         stderr=f"md5sum: can't read '.': {os.strerror(5)}\n", status=1),
    Case("sha256sum -c with an md5 digest fails", ["sha256sum", "-c", "list"],
         setup=files(list=f"{H3}  f3\n".encode()), stdout="f3: FAILED\n",
         stderr="sha256sum: WARNING: 1 of 1 computed checksums did NOT match\n", status=1),
    Case("sha512sum -c of its own output", ["sha512sum", "-c", "list"],
         setup=files(list=sum_lines(ALGOS["sha512sum"], NAMES).encode()),
         stdout="".join(f"{n}: OK\n" for n in NAMES)),
    Case("sha3sum -a 256 -c", ["sha3sum", "-a", "256", "-c", "list"],
         setup=files(list=f"{hashlib.sha3_256(b'abc').hexdigest()}  f3\n".encode()),
         stdout="f3: OK\n"),
]

# ---- crc32 ----

crc_cases = [
    Case("crc32 of an empty file", ["crc32", "f0"], setup=files(), stdout="00000000 f0\n"),
    Case("crc32 of files", ["crc32"] + NAMES, setup=files(),
         stdout="".join(f"{zlib.crc32(FILES[n]):08x} {n}\n" for n in NAMES)),
    Case("crc32 of standard input", ["crc32"], stdin=b"123456789", stdout="cbf43926\n"),
    Case("crc32 a missing file is skipped", ["crc32", "nosuch", "f3"], setup=files(),
         stdout=f"{zlib.crc32(b'abc'):08x} f3\n",
         stderr=f"crc32: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("crc32 read error ends the run", ["crc32", ".", "f3"], setup=files(),
         stderr=f"crc32: .: {EISDIR}\n", status=1),
]

# ---- uuencode ----


def uu_text(data, mode, name):
    body = b"".join(binascii.b2a_uu(data[i:i + 45], backtick=True)
                    for i in range(0, len(data), 45))
    return b"begin %o %s\n" % (mode, name.encode()) + body + b"`\nend\n"


def uu_b64_text(data, mode, name):
    body = b"".join(base64.b64encode(data[i:i + 45]) + b"\n" for i in range(0, len(data), 45))
    return b"begin-base64 %o %s\n" % (mode, name.encode()) + body + b"====\n"


DATA = blob(1000)
uuencode_cases = [
    Case("uuencode three bytes", ["uuencode", "in", "x"], setup=files({"in": (b"abc", 0o644)}),
         stdout="begin 644 x\n#86)C\n`\nend\n"),
    Case("uuencode takes the file's permission bits", ["uuencode", "in", "stored"],
         setup=files({"in": (DATA, 0o4751)}), stdout=uu_text(DATA, 0o751, "stored")),
    Case("uuencode every short last line", ["uuencode", "x"], stdin=DATA[:46 + 45 + 2],
         stdout=uu_text(DATA[:93], 0o644, "x")),
    Case("uuencode standard input", ["uuencode", "name"], stdin=DATA,
         stdout=uu_text(DATA, 0o644, "name")),
    Case("uuencode empty input", ["uuencode", "x"], stdin=b"", stdout="begin 644 x\n`\nend\n"),
    Case("uuencode -m", ["uuencode", "-m", "in", "x"], setup=files({"in": (DATA, 0o600)}),
         stdout=uu_b64_text(DATA, 0o600, "x")),
    # The base64 trailer is a plain "====" line: no control byte before it.
    Case("uuencode -m empty input", ["uuencode", "-m", "x"], stdin=b"",
         stdout="begin-base64 644 x\n====\n"),
    Case("uuencode -m one byte", ["uuencode", "-m", "x"], stdin=b"a",
         stdout="begin-base64 644 x\nYQ==\n====\n"),
    Case("uuencode a missing file", ["uuencode", "nosuch", "x"],
         stderr=f"uuencode: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("uuencode a directory", ["uuencode", ".", "x"],
         stdout=None, stderr=f"uuencode: read error: {EISDIR}\n", status=1,
         setup=lambda work: os.chmod(work, 0o755)),
    Case("uuencode without a name", ["uuencode"], stderr=usage("uuencode"), status=1),
    Case("uuencode with three operands", ["uuencode", "a", "b", "c"],
         stderr=usage("uuencode"), status=1),
]

# ---- uudecode ----


def file_is(name, data, mode=None):
    def check(work, result):
        path = os.path.join(work, name)
        try:
            with open(path, "rb") as f:
                got = f.read()
        except OSError as e:
            return f"{name}: {e}"
        if got != data:
            return f"{name} holds {got[:40]!r}... ({len(got)} bytes), not {len(data)} bytes"
        if mode is not None and stat.S_IMODE(os.stat(path).st_mode) != mode:
            return f"{name} has mode {stat.S_IMODE(os.stat(path).st_mode):o}, not {mode:o}"
        return None
    return check


def nothing_made(*names):
    def check(work, result):
        made = [n for n in names if os.path.lexists(os.path.join(work, n))]
        return f"made {made}" if made else None
    return check


BIG = blob(10000)
uudecode_cases = [
    Case("uudecode gives back uuencode's input", ["uudecode", "enc"],
         setup=files(enc=uu_text(BIG, 0o640, "out")), check=file_is("out", BIG, 0o640)),
    Case("uudecode base64 body", ["uudecode"], stdin=uu_b64_text(BIG, 0o600, "out"),
         check=file_is("out", BIG, 0o600)),
    Case("uudecode every length of a last line", ["uudecode"],
         stdin=uu_text(DATA[:47], 0o644, "-") + uu_text(b"", 0o644, "-"),
         stdout=DATA[:47]),
    Case("uudecode skips text before 'begin'", ["uudecode"],
         stdin=b"From: someone\nbeginning of text\n\n" + uu_text(b"hello", 0o644, "-"),
         stdout="hello"),
    Case("uudecode a stored name '-' is standard output", ["uudecode"],
         stdin=uu_text(b"abc", 0o644, "-"), stdout="abc"),
    Case("uudecode a stored name /dev/stdout", ["uudecode"],
         stdin=uu_text(b"abc", 0o644, "/dev/stdout"), stdout="abc"),
    Case("uudecode -o - whatever the begin line says", ["uudecode", "-o", "-"],
         stdin=uu_text(b"abc", 0o644, "other"), stdout="abc", check=nothing_made("other")),
    Case("uudecode -o names the output", ["uudecode", "-o", "mine", "enc"],
         setup=files(enc=uu_text(b"abc", 0o600, "other")),
         check=lambda w, r: file_is("mine", b"abc", 0o600)(w, r) or nothing_made("other")(w, r)),
    Case("uudecode -o may name a path elsewhere", ["uudecode", "-o", "{WORK}/sub/../abs"],
         stdin=uu_text(b"abc", 0o644, "x"), setup=lambda w: os.mkdir(os.path.join(w, "sub")),
         check=file_is("abs", b"abc")),
    Case("uudecode truncates an existing file", ["uudecode"], setup=files(out=b"x" * 100),
         stdin=uu_text(b"abc", 0o644, "out"), check=file_is("out", b"abc", 0o644)),
    Case("uudecode carriage returns", ["uudecode"],
         stdin=uu_text(DATA, 0o644, "-").replace(b"\n", b"\r\n"), stdout=DATA),
    Case("uudecode without a begin line", ["uudecode"], stdin="hello\n",
         stderr="uudecode: no 'begin' line\n", status=1),
    Case("uudecode a begin line without a name", ["uudecode"], stdin="begin 644\n`\nend\n",
         stderr="uudecode: no 'begin' line\n", status=1),
    Case("uudecode a begin line with a blank name", ["uudecode"], stdin="begin 644  \t\n`\nend\n",
         stderr="uudecode: no 'begin' line\n", status=1),
    Case("uudecode a body without 'end'", ["uudecode"], stdin="begin 644 -\n#86)C\n",
         stdout=None, stderr="uudecode: short file\n", status=1),
    Case("uudecode a line that says 46 bytes", ["uudecode"],
         stdin=b"begin 644 -\nN" + b"A" * 80 + b"\n`\nend\n",
         stderr="uudecode: line too long\n", status=1),
    Case("uudecode a line shorter than its length", ["uudecode"],
         stdin=b"begin 644 -\nM86)C\n`\nend\n", stderr="uudecode: short file\n", status=1),
    Case("uudecode -m body ends at ====", ["uudecode"],
         stdin=b"begin-base64 644 -\nYWJj\nZGVm\n====\nZ2hp\n", stdout="abcdef"),
    Case("uudecode -m body skips stray characters", ["uudecode"],
         stdin=b"begin-base64 644 -\nYW!Jj ZG\tVm\n====\n", stdout="abcdef"),
    # The "====" line ends the body: a last group of two or three digits
    # before it needs no '=' padding, and nothing after it is read.
    Case("uudecode -m last group without padding, into a file", ["uudecode", "-o", "u", "-"],
         stdin=b"begin-base64 644 x\nYWI\n====\n", check=file_is("u", b"ab", 0o644)),
    Case("uudecode -m last groups without padding", ["uudecode"],
         stdin=b"begin-base64 644 -\nYWJj\nZA\n====\nZGVm\n", stdout="abcd"),
    Case("uudecode -m a group without padding split over lines", ["uudecode"],
         stdin=b"begin-base64 644 -\nYW\nJjZG\nV\n====\n", stdout="abcde"),
    Case("uudecode -m a lone digit before ====", ["uudecode"],
         stdin=b"begin-base64 644 -\nYWJjZ\n====\nYQ==\n",
         stdout=None, stderr="uudecode: truncated input\n", status=1),
    Case("uudecode -m truncated body", ["uudecode"], stdin=b"begin-base64 644 -\nYWJjZ\n",
         stdout=None, stderr="uudecode: truncated input\n", status=1),
    # A base64 body that stops at a line boundary before its "====" line
    # was cut short, as a traditional one without "end".
    Case("uudecode -m body without ====", ["uudecode"],
         stdin=uu_b64_text(BIG, 0o644, "-")[:-len(b"====\n")],
         stdout=None, stderr="uudecode: short file\n", status=1),
    Case("uudecode -m body ending in padding without ====", ["uudecode"],
         stdin=b"begin-base64 644 -\nYWJjZA==\n", stdout=None,
         stderr="uudecode: short file\n", status=1),
    Case("uudecode -m empty body without ====", ["uudecode"], stdin=b"begin-base64 644 -\n",
         stderr="uudecode: short file\n", status=1),
    Case("uudecode -m body cut short into a named file", ["uudecode"],
         stdin=uu_b64_text(BIG, 0o644, "out")[:-len(b"====\n")],
         stderr="uudecode: short file\n", status=1),
    Case("uudecode a missing input", ["uudecode", "nosuch"],
         stderr=f"uudecode: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("uudecode two inputs", ["uudecode", "a", "b"], stderr=usage("uudecode"), status=1),
    # The stored name comes from the file, not from the user: it may not
    # reach outside the current directory or through a symbolic link.
    Case("uudecode refuses an absolute stored name", ["uudecode"],
         stdin=uu_text(b"abc", 0o644, "/nonexistent/abs"),
         stderr="uudecode: unsafe output name '/nonexistent/abs' (use -o)\n", status=1),
    Case("uudecode refuses '..' in a stored name", ["uudecode"],
         stdin=uu_text(b"abc", 0o644, "sub/../../up"),
         setup=lambda w: os.mkdir(os.path.join(w, "sub")),
         stderr="uudecode: unsafe output name 'sub/../../up' (use -o)\n", status=1),
    Case("uudecode refuses a bare '..'", ["uudecode"], stdin=uu_text(b"abc", 0o644, ".."),
         stderr="uudecode: unsafe output name '..' (use -o)\n", status=1),
    Case("uudecode does not write through a link", ["uudecode"],
         stdin=uu_text(b"abc", 0o644, "link"),
         setup=lambda w: (files(target=b"keep")(w), os.symlink("target", os.path.join(w, "link"))),
         stderr=f"uudecode: can't open 'link': {ELOOP}\n", status=1,
         check=file_is("target", b"keep")),
    Case("uudecode a stored name in a subdirectory", ["uudecode"],
         stdin=uu_text(b"abc", 0o644, "sub/f"), setup=lambda w: os.mkdir(os.path.join(w, "sub")),
         check=file_is("sub/f", b"abc")),
]

# Stored names, run as root in a directory of nobody's (a private root):
# a link nobody left on the way that leads out of the directory makes the
# name as unsafe as ".." does; a link that stays inside and a real
# subdirectory are gone through.  -o names the user's own output: it goes
# where it leads.
UUDECODE_IN_NOBODYS = r"""
for name in $NAMES; do
  printf 'begin 666 %s\n%s`\nend\n' "$name" "$BODY" > "$WORK/b.uu"
  in_nobodys_directory /pelmora uudecode $UUDECODE_ARGS < "$WORK/b.uu"
  echo "$name: status $?"
done
list_root
cat "$R/etc/victim"
"""
NOBODY_TOP = ("etc: directory 755 0\netc/victim: regular file 600 0\nhome: directory 755 0\n"
              "home/nobody: directory 755 65534\n"
              "home/nobody/inside: symbolic link 777 65534 -> real\n"
              "home/nobody/real: directory 755 65534\n")
NOBODY_END = ("home/nobody/sub: symbolic link 777 65534 -> /etc\n"
              "home/nobody/up: symbolic link 777 65534 -> ../../etc\n")


def uudecode_in_nobodys(name, names, uudecode_args="", **case):
    return in_nobodys_directory_case(
        args.pelmora, "uudecode as root in nobody's directory: " + name,
        "mkdir real && ln -s real inside && ln -s /etc sub && ln -s ../../etc up",
        UUDECODE_IN_NOBODYS, env={"NAMES": names, "UUDECODE_ARGS": uudecode_args,
                                  "BODY": binascii.b2a_uu(b"owned\n").decode()}, **case)


if can_run_in_nobodys_directory():
    uudecode_cases += [
        uudecode_in_nobodys(
            "a link out of the directory is refused, one inside and a subdirectory are not",
            "inside/a real/b sub/victim",
            stdout="inside/a: status 0\nreal/b: status 0\nsub/victim: status 1\n" + NOBODY_TOP +
            "home/nobody/real/a: regular file 666 0\nhome/nobody/real/b: regular file 666 0\n" +
            NOBODY_END + "secret\n",
            stderr="uudecode: unsafe output name 'sub/victim' (use -o)\n"),
        uudecode_in_nobodys(
            "a relative link that climbs out is refused", "up/victim",
            stdout="up/victim: status 1\n" + NOBODY_TOP + NOBODY_END + "secret\n",
            stderr="uudecode: unsafe output name 'up/victim' (use -o)\n"),
        uudecode_in_nobodys(
            "-o through a link is the user's own name", "x", uudecode_args="-o sub/victim",
            stdout="x: status 0\n" + NOBODY_TOP.replace("600", "666") + NOBODY_END + "owned\n"),
        # A second name of root's file in nobody's directory (a hard link,
        # as a kernel without protected_hardlinks lets nobody make) is
        # replaced by the decoded file: root's file keeps its text and mode.
        in_nobodys_directory_case(
            args.pelmora, "uudecode as root replaces a hard link to another file", "true",
            'ln "$R/etc/victim" "$R/home/nobody/hl.txt"\n'
            'printf \'begin 666 hl.txt\\n%s`\\nend\\n\' "$BODY" > "$WORK/b.uu"\n'
            'in_nobodys_directory /pelmora uudecode < "$WORK/b.uu"; echo "status $?"\n'
            'list_root; cat "$R/etc/victim" "$R/home/nobody/hl.txt"\n',
            env={"BODY": binascii.b2a_uu(b"owned\n").decode()},
            stdout="status 0\netc: directory 755 0\netc/victim: regular file 600 0\n"
            "home: directory 755 0\nhome/nobody: directory 755 65534\n"
            "home/nobody/hl.txt: regular file 666 0\nsecret\nowned\n"),
        # -o names the user's own output, written as it is; the line's mode
        # is only for a regular file, not the machine's devices.
        in_nobodys_directory_case(
            args.pelmora, "uudecode -o a device keeps the device's mode", "true",
            'printf \'begin 644 x\\n%s`\\nend\\n\' "$BODY" > "$WORK/b.uu"\n'
            'in_nobodys_directory /pelmora uudecode -o /dev/null < "$WORK/b.uu"\n'
            'echo "status $?"; stat -c \'%F %a %t,%T\' "$R/dev/null"\n',
            env={"BODY": binascii.b2a_uu(b"owned\n").decode()},
            stdout="status 0\ncharacter special file 666 1,3\n"),
    ]
else:
    print("not root, or no namespaces or setpriv: the cases in nobody's directory are skipped")

# ---- base64 ----


def wrapped(data, col):
    text = base64.b64encode(data)
    if col == 0:
        return text
    return b"".join(text[i:i + col] + b"\n" for i in range(0, len(text), col))


b64_cases = [
    Case("base64 of 57 bytes is one line", ["base64"], stdin=DATA[:57],
         stdout=wrapped(DATA[:57], 76)),
    Case("base64 -w 0 of 57 bytes", ["base64", "-w", "0"], stdin=DATA[:57],
         stdout=base64.b64encode(DATA[:57])),
    Case("base64 -w 0 of 1000 bytes", ["base64", "-w", "0"], stdin=DATA,
         stdout=base64.b64encode(DATA)),
    Case("base64 across blocks", ["base64", "in"], setup=files({"in": BIG}),
         stdout=wrapped(BIG, 76)),
    Case("base64 -w 7 across blocks", ["base64", "-w", "7"], stdin=BIG, stdout=wrapped(BIG, 7)),
    Case("base64 -w 640", ["base64", "-w", "640"], stdin=BIG, stdout=wrapped(BIG, 640)),
    Case("base64 -w 1", ["base64", "-w1"], stdin=b"ab", stdout="Y\nW\nI\n=\n"),
    Case("base64 pads", ["base64"], stdin=b"ab", stdout="YWI=\n"),
    Case("base64 empty input", ["base64"], stdin=b"", stdout=""),
    Case("base64 -d", ["base64", "-d"], stdin=wrapped(BIG, 76), stdout=BIG),
    Case("base64 -d with blanks and newlines", ["base64", "-d"], stdin=b"Y W\nJj\n\tZA==\n",
         stdout="abcd"),
    Case("base64 -d padding", ["base64", "-d"], stdin=b"YQ==", stdout="a"),
    Case("base64 -d without final newline", ["base64", "-d", "-i"],
         stdin=base64.b64encode(DATA), stdout=DATA),
    Case("base64 -d skips characters outside the alphabet", ["base64", "-d"],
         stdin=b"Y!W@J#j", stdout="abc"),
    Case("base64 -d lone trailing group", ["base64", "-d"], stdin=b"YWJj\nYW\n",
         stdout=None, stderr="base64: truncated input\n", status=1),
    Case("base64 -d of a file", ["base64", "-d", "in"], setup=files({"in": b"YWJj"}),
         stdout="abc"),
    Case("base64 a missing file", ["base64", "nosuch"],
         stderr=f"base64: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("base64 two files", ["base64", "a", "b"], stderr=usage("base64"), status=1),
    Case("base64 -w not a number", ["base64", "-w", "x"],
         stderr="base64: invalid number 'x'\n", status=1),
]

run_table(args, digest_cases + check_cases + crc_cases + uuencode_cases + uudecode_cases
          + b64_cases)
