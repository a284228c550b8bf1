#!/usr/bin/python3
"""mke2fs beside Debian's mke2fs -t ext2 on a fresh 4 GiB sparse image, the
same block size (4096), inode ratio (16384) and inode size (256), every
inode table zeroed (-E lazy_itable_init=0 for Debian's), a sync inside each
timed run, one run each: wall time and peak RSS of the tool.  Both images
are then checked with e2fsck -fn.

    bench/mke2fs/run.py [PELMORA] [--dir DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
p = argparse.ArgumentParser()
p.add_argument("pelmora", nargs="?", default=os.path.join(here, "..", "..", "build", "pelmora"))
p.add_argument("--dir", default=None, help="where the images go (default: a temporary directory)")
a = p.parse_args()
debian = shutil.which("mke2fs") or "/usr/sbin/mke2fs"
if not os.path.exists(debian):
    sys.exit("Debian's mke2fs (e2fsprogs) is needed")

SIZE = 4 << 30


def run(argv, image):
    with open(image, "wb") as f:
        f.truncate(SIZE)
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    subprocess.run(["sync"], check=True)
    elapsed = time.perf_counter() - start
    if r.returncode:
        sys.exit(f"{argv[0]} failed: {r.stderr.decode()}")
    rss = int(r.stderr.decode().split()[-1])
    ok = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    os.unlink(image)
    return elapsed, rss, ok


with tempfile.TemporaryDirectory(dir=a.dir) as d:
    img = os.path.join(d, "bench.img")
    t_deb, rss_deb, ok_deb = run([debian, "-q", "-F", "-t", "ext2", "-b", "4096", "-i", "16384", "-I", "256",
                                  "-E", "lazy_itable_init=0", img], img)
    t_pel, rss_pel, ok_pel = run([a.pelmora, "mke2fs", "-F", "-b", "4096", "-i", "16384", "-I", "256", img], img)

print(f"{'tool':<12} {'time s':>8} {'peak RSS KiB':>13}  e2fsck")
print(f"{'debian':<12} {t_deb:8.3f} {rss_deb:13d}  {'clean' if ok_deb else 'ERRORS'}")
print(f"{'pelmora':<12} {t_pel:8.3f} {rss_pel:13d}  {'clean' if ok_pel else 'ERRORS'}")
print(f"ratio pelmora/debian: {t_pel / t_deb:.2f}")
