#!/usr/bin/env python3
"""The archive check's cost: CPU time (user + system) of tar -xf, cpio -id
and unzip extracting the trees of gen.py, for two or more pelmora
binaries; the first is the base the others are compared with.  Then
rpm -qpl, cpio -it and the extractions of gen.py's hostile inputs,
--hostile-runs times (default 1: quadratic work takes tens of seconds
there).  The rounds that make a link over a name on the way of deeper
members (forget) are to cost at most twice their control (elsewhere),
and 80,000 deferred links at most six times 20,000.

    bench/archcheck/run.py BASE OTHER... [--runs N] [--hostile-runs N]
                           [--work DIR] [--only TEXT]

Each extraction goes into a fresh empty directory (made and removed
outside the measure), on tmpfs (/dev/shm unless --work names another),
the binaries taking turns, each round starting with the next one.  Prints the median CPU seconds of each and its
ratio to the base's (the goal: at most 1.05).  Figures only: nothing here
passes or fails."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("binaries", nargs="+")
p.add_argument("--runs", type=int, default=5)
p.add_argument("--hostile-runs", type=int, default=1)
p.add_argument("--work", default=None)
p.add_argument("--only", default="", help="run only the rows whose label holds this text")
a = p.parse_args()
if len(a.binaries) < 2:
    sys.exit("give two pelmora binaries or more")
binaries = [os.path.abspath(b) for b in a.binaries]
work = a.work or tempfile.mkdtemp(prefix="pelarchcheck.", dir="/dev/shm")
archives = os.path.join(work, "archives")
gen.make(archives, list(gen.TREES) + list(gen.HOSTILE))
out = os.path.join(work, "out")

# (label, argv (the toolbox picks the applet by argv[0]), archive on
# standard input or None, runs, the statuses that end a run well)
ROWS = []
for tree in gen.TREES:
    arc = os.path.join(archives, tree)
    ROWS += [
        ("tar -xf " + tree, ["tar", "-xf", arc + ".tar"], None, a.runs, {0}),
        ("cpio -id " + tree, ["cpio", "-id"], arc + ".cpio", a.runs, {0}),
        ("unzip " + tree, ["unzip", "-q", arc + ".zip"], None, a.runs, {0}),
    ]
ROWS += [
    ("rpm -qpl rpm100k", ["rpm", "-qpl", os.path.join(archives, "rpm100k.rpm")], None,
     a.hostile_runs, {0}),
    ("cpio -it links80k", ["cpio", "-it"], os.path.join(archives, "links80k.cpio"), a.hostile_runs,
     {0}),
]
# (The directory member f/y/ of each round cannot be made: status 1.)
for rounds in ("forget", "elsewhere"):
    ROWS += [
        ("tar --overwrite " + rounds,
         ["tar", "-xf", os.path.join(archives, rounds + ".tar"), "--overwrite"], None,
         a.hostile_runs, {1}),
        ("cpio -idu " + rounds, ["cpio", "-idu"], os.path.join(archives, rounds + ".cpio"),
         a.hostile_runs, {1}),
    ]
for count in ("20k", "80k"):
    ROWS += [
        ("tar -xf symlinks" + count, ["tar", "-xf", os.path.join(archives, "symlinks%s.tar" % count)],
         None, a.hostile_runs, {0}),
        ("cpio -id names" + count, ["cpio", "-id"], os.path.join(archives, "names%s.cpio" % count),
         a.hostile_runs, {0}),
    ]


def remove_out():
    # (rm, not shutil.rmtree: the rounds leave a tree 1,000 deep.)
    subprocess.run(["rm", "-rf", out], check=True)


def cpu_of_one_run(binary, argv, stdin_path, statuses):
    remove_out()
    os.makedirs(out)
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    proc = subprocess.Popen(argv, executable=binary, cwd=out, stdin=stdin,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    if stdin_path:
        stdin.close()
    if os.waitstatus_to_exitcode(status) not in statuses:
        sys.exit(f"{binary} {argv}: status {status}: {err[-300:]!r}")
    return usage.ru_utime + usage.ru_stime


print("%-22s" % "case" + "".join("%14s" % ("cpu s #%d" % i) for i in range(len(binaries)))
      + "".join("%10s" % ("#%d/#0" % i) for i in range(1, len(binaries))))
for label, argv, stdin_path, runs, statuses in ROWS:
    if a.only not in label:
        continue
    times = [[] for _ in binaries]
    for run in range(runs):
        # Each round starts with another binary: none always follows the
        # same one (the removal of a tree leaves work to the kernel).
        for k in range(len(binaries)):
            i = (run + k) % len(binaries)
            times[i].append(cpu_of_one_run(binaries[i], argv, stdin_path, statuses))
    medians = [statistics.median(t) for t in times]
    print("%-22s" % label + "".join("%14.3f" % m for m in medians)
          + "".join("%9.2fx" % (m / max(medians[0], 1e-9)) for m in medians[1:]), flush=True)
for i, binary in enumerate(binaries):
    print("#%d %s" % (i, binary))
remove_out()
if not a.work:
    shutil.rmtree(work)
