#!/usr/bin/python3
"""mkpasswd beside openssl passwd: 1000 SHA-512 and 1000 MD5 hashes, each
tool started once per hash with the same passwords and salts, in one run;
the two tools take turns over a few rounds.  Prints the median wall time of
each and the ratio mkpasswd / openssl (below 1: mkpasswd is faster).  Also
checks that every hash is the same.

    bench/mkpasswd/run.py [PELMORA] [--count N] [--rounds N]
"""
import argparse
import os
import random
import statistics
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
p = argparse.ArgumentParser()
p.add_argument("pelmora", nargs="?", default=os.path.join(here, "..", "..", "build", "pelmora"))
p.add_argument("--count", type=int, default=1000)
p.add_argument("--rounds", type=int, default=3)
a = p.parse_args()
openssl = shutil.which("openssl")
if not openssl:
    sys.exit("openssl is needed")

rng = random.Random(17)
alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
jobs = {}
for method, flag, salt_len in (("sha512", "-6", 16), ("md5", "-1", 8)):
    jobs[method] = [("pw%06d-%s" % (i, method),
                     "".join(rng.choice(alphabet) for _ in range(salt_len)), flag)
                    for i in range(a.count)]


def timed(argvs):
    out = []
    start = time.perf_counter()
    for argv in argvs:
        out.append(subprocess.run(argv, stdout=subprocess.PIPE, check=True).stdout)
    return time.perf_counter() - start, out


print(f"median of {a.rounds} rounds")
print(f"{'method':8} {'hashes':>6} {'mkpasswd s':>11} {'openssl s':>10} {'ratio':>6}")
for method, rows in jobs.items():
    mine_times, peer_times = [], []
    for _ in range(a.rounds):
        mine, mine_out = timed([[a.pelmora, "mkpasswd", "-m", method, pw, salt]
                                for pw, salt, _ in rows])
        peer, peer_out = timed([[openssl, "passwd", flag, "-salt", salt, pw]
                                for pw, salt, flag in rows])
        if mine_out != peer_out:
            sys.exit(f"{method}: hashes differ")
        mine_times.append(mine)
        peer_times.append(peer)
    mine, peer = statistics.median(mine_times), statistics.median(peer_times)
    print(f"{method:8} {len(rows):6} {mine:11.3f} {peer:10.3f} {mine / peer:6.2f}")
