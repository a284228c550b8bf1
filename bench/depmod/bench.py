#!/usr/bin/env python3
"""depmod -n over the target kernel's module tree (the lane's Debian armmp
package: about 3,600 .ko.xz modules, 170 MB unpacked) beside kmod's
depmod: wall time, CPU time and peak RSS, the best of N runs.  With
--plain the same tree is measured once more with every module unpacked
(on /dev/shm), which leaves the xz decoder out.

    bench.py PELMORA [--cache DIR] [--runs N] [--plain]"""
import argparse
import os
import subprocess
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("pelmora")
p.add_argument("--cache", default=None, help="the lane's kernel (build-armhf/vm-kernel)")
p.add_argument("--runs", type=int, default=3)
p.add_argument("--plain", action="store_true")
a = p.parse_args()
root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
cache = a.cache or os.path.join(root, "build-armhf", "vm-kernel")
if not os.path.exists(os.path.join(cache, "ready")):
    subprocess.run([os.path.join(root, "scripts", "vm-kernel"), cache], check=True)
release = open(os.path.join(cache, "ready")).read().strip()
base = os.path.join(cache, "root")


# Commands start from a small static launcher: a child forked from this
# Python process would count the interpreter's pages in its peak RSS.
launcher = os.path.join(cache, "launch")
subprocess.run(["gcc", "-O2", "-static", "-o", launcher,
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "everyday",
                             "launch.c")], check=True)


def measure(argv):
    best = None
    for _ in range(a.runs):
        r = subprocess.run([launcher, "/dev/null", "/dev/null"] + argv, capture_output=True,
                           text=True, check=True)
        ns, kb, status, cpu_us = (int(x) for x in r.stdout.split())
        if status != 0:
            sys.exit(f"{argv} failed")
        wall = ns / 1e9
        if best is None or wall < best[0]:
            best = (wall, cpu_us / 1e6, kb)
    return best


def compare(base, title):
    print(title)
    print(f"{'':10} {'wall s':>8} {'cpu s':>8} {'RSS KiB':>9}")
    ours = measure([a.pelmora, "depmod", "-n", "-b", base, release])
    print(f"{'pelmora':10} {ours[0]:8.2f} {ours[1]:8.2f} {ours[2]:9d}")
    kmod = "/usr/sbin/depmod" if os.path.exists("/usr/sbin/depmod") else "/sbin/depmod"
    if os.path.exists(kmod):
        theirs = measure([kmod, "-n", "-b", base, release])
        print(f"{'kmod':10} {theirs[0]:8.2f} {theirs[1]:8.2f} {theirs[2]:9d}")
        print(f"ratio (wall): {ours[0] / theirs[0]:.2f}")


count = sum(1 for _, _, files in os.walk(os.path.join(base, "lib/modules", release))
            for f in files if ".ko" in f)
compare(base, f"depmod -n over {count} modules of {release} (.ko.xz)")
if a.plain:
    import shutil
    import tempfile
    plain = tempfile.mkdtemp(prefix="peldepmod.", dir="/dev/shm")
    try:
        shutil.copytree(os.path.join(base, "lib"), os.path.join(plain, "lib"), symlinks=True)
        subprocess.run(f"find {plain} -name '*.ko.xz' -print0 | xargs -0 -n 200 xz -d", shell=True,
                       check=True)
        compare(plain, "the same modules unpacked (.ko)")
    finally:
        shutil.rmtree(plain)
