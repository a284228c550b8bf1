#!/usr/bin/env python3
# A round trip per format through the toolbox alone, and each decoder on a
# stream made by Python's modules: small enough for the emulated armhf run.
# ctest-labels: smoke
import bz2
import lzma
import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from pelharness import Case, main_args, run, run_table  # noqa: E402

args = main_args()
DATA = b"".join(b"line %d of a small round trip\n" % (i * 7 % 500) for i in range(3000))
DATA += bytes(range(256)) * 8


def packed_by(argv):
    r = run(args.pelmora, argv, DATA)
    return r.stdout if r.status == 0 else b"(failed: " + r.stderr + b")"


cases = []
for pack, unpack in ((["gzip"], ["gunzip"]), (["bzip2", "-1"], ["bunzip2"]),
                     (["lzop"], ["lzop", "-d"]), (["gzip"], ["zcat"])):
    cases.append(Case(f"{pack[0]} then {unpack[0]}", unpack, stdin=packed_by(pack), stdout=DATA))
gz = zlib.compressobj(9, zlib.DEFLATED, 31)
cases += [
    Case("gunzip on zlib's gzip", ["gunzip"], stdin=gz.compress(DATA) + gz.flush(), stdout=DATA),
    Case("bunzip2 on Python's bzip2", ["bunzip2"], stdin=bz2.compress(DATA), stdout=DATA),
    Case("unxz on Python's xz", ["unxz"], stdin=lzma.compress(DATA, check=lzma.CHECK_CRC64),
         stdout=DATA),
    Case("unlzma on Python's lzma", ["unlzma"], stdin=lzma.compress(DATA, lzma.FORMAT_ALONE),
         stdout=DATA),
    Case("uncompress of a .Z stream", ["uncompress"],
         stdin=bytes.fromhex("1f9d90") + b"a\x00", stdout=b"a"),
]
run_table(args, cases)
