#!/usr/bin/env python3
# bzip2's block sort on blocks with long repeats, which the quick sort
# gives up on, and on small blocks: the peer reads what is written, and the
# bytes are the ones this bzip2 has always written (SHA-256 of the output),
# on the 32-bit target too.  A periodic block has rotations that are
# alike; they sort by position, which decides the origin in the header.
# ctest-labels: smoke
import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()


def peer_reads(original):
    def check(w, r):
        p = subprocess.run(["bzip2", "-dc"], input=r.stdout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            return f"bzip2 says {p.stderr!r}"
        return None if p.stdout == original else "bzip2 -dc gives other bytes"
    return check


def fibonacci_word(n):
    a, b = b"a", b"ab"
    while len(b) < n:
        a, b = b, b + a
    return b[:n]


def thue_morse(n):
    return bytes(97 + bin(i).count("1") % 2 for i in range(n))


UNIT1K = hashlib.shake_256(b"1k").digest(1024)
UNIT5K = hashlib.shake_256(b"5k").digest(5000)
WORDS = b" ".join((b"alpha", b"beta", b"gamma", b"delta")[k % 4]
                  for k in hashlib.shake_256(b"words").digest(20000))
REPEATS = [
    ("ab repeated, an odd block", "-9", b"ab" * 450000,
     "204c5fa572623b21ffed5eb94885bce66d96f31ba1a1cde62d292494cf20fb60"),
    ("zeros", "-1", bytes(2000000),
     "7ee318935c3a1f9c64001d70f71f6bb69d64b2e7f1d124a6ad5045a583393efe"),
    ("zeros in whole runs: one periodic block", "-1", bytes(255 * 19996),
     "1e0648bb70a756c638608f52973d1c4d68bfdbfd365f64902c0130135025ebd9"),
    ("a random 1 KiB repeated", "-9", UNIT1K * 1000,
     "6c9f46e7f0d6a8607694670af257d078cc0120761434d6c71fc1bd5e3d72e421"),
    ("a random 5000 bytes repeated", "-1", UNIT5K * 100,
     "3f0a731eac07570dd74fd38eaf6b70ba01b9a931bc0527ea1ed1aae17f9ccac7"),
    ("a Fibonacci word", "-2", fibonacci_word(300000),
     "0468d3f2fad308f15e434b55d1a02c2afa886ee117eb294e87c0574ba4af3a96"),
    ("the Thue-Morse word", "-9", thue_morse(300000),
     "b739244a839403c1f7e85752e8d4eb11da027a67910f9bb360472b949037294c"),
    ("words, repeats and words", "-9", WORDS + UNIT1K * 300 + WORDS + b"xyz" * 50000 + WORDS,
     "9032c6db663ef7d5de83e27c74c51e2ec4f7677093701f1c0299297ce9d8c0f4"),
    ("a small odd block of ab", "-9", (b"ab" * 5000)[:9999],
     "445a6582bd83e74a62129f4bc8aa41147c0d0b730c282c910de2c950d20cdede"),
    ("a small periodic block", "-3", b"abc" * 3000,
     "6767783ab346742900122427b8461f7e01d720e877bbf1a48a30e3fb4b2a5263"),
]
cases = []
for label, level, data, want in REPEATS:
    cases.append(Case(f"bzip2 {level} of {label}", ["bzip2", level], stdin=data, stdout=None,
                      check=lambda w, r, d=data, h=want: peer_reads(d)(w, r) or (
                          None if hashlib.sha256(r.stdout).hexdigest() == h
                          else "other bytes than before")))
run_table(args, cases)
