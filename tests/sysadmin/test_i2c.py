#!/usr/bin/env python3
# ctest-labels: smoke
# i2cget, i2cset, i2cdump, i2cdetect and i2ctransfer on the host: every
# command-line error is found before the bus is opened (bus 1048575 does
# not exist, so a case that got as far as opening it ends with the open
# error instead).  As root, a private mount namespace puts regular files
# in place of /dev/i2c-0 and /dev/i2c/1 (the directory form) and a
# hand-made /sys/class/i2c-dev.  Real transfers run on the target machine
# lane (tests/vm/test_i2c.py).
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, ns_prefix, run_named_cases, usage  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the namespace cases; DIR is a scratch directory")


args = main_args(extra_options)
NOBUS = "1048575"
OPEN_FAILED = "can't open '/dev/i2c/1048575': No such file or directory\n"


def run(*argv, stdin=b""):
    p = subprocess.run(list(argv), executable=args.pelmora, input=stdin, capture_output=True,
                       timeout=60)
    return p.stdout, p.stderr, p.returncode


def table(rows):
    """rows: (argv, expected stderr text without the applet prefix, or
    "usage" for the usage text); every row fails with status 1 and prints
    nothing on standard output."""
    problems = []
    for argv, err in rows:
        name = argv[0]
        if err == "usage":
            want = usage(name).encode()
        elif err.startswith("usage:"):
            want = f"{name}: {err[6:]}\n".encode() + usage(name).encode()
        else:
            want = f"{name}: {err}".encode()
        got = run(*argv)
        if got != (b"", want, 1):
            problems.append(f"{' '.join(argv)}: got {got!r}, wanted {want!r}")
    return problems


def case_i2cget():
    return table([
        (["i2cget"], "usage"),
        (["i2cget", "0"], "usage"),
        (["i2cget", "0", "0x50", "0", "b", "x"], "usage"),
        (["i2cget", "x", "0x50"], "invalid number 'x'\n"),
        (["i2cget", "1048576", "0x50"], "number 1048576 is not in 0..1048575 range\n"),
        (["i2cget", NOBUS, "0x02"], "number 0x02 is not in 3..119 range\n"),
        (["i2cget", NOBUS, "0x78"], "number 0x78 is not in 3..119 range\n"),
        (["i2cget", NOBUS, "0x50", "0x100"], "number 0x100 is not in 0..255 range\n"),
        (["i2cget", NOBUS, "0x50", "0x10", "q"], "usage:invalid mode"),
        (["i2cget", NOBUS, "0x50", "0x10", "bx"], "usage:invalid mode"),
        (["i2cget", NOBUS, "0x50", "0x10", "s"], "usage:invalid mode"),
        (["i2cget", "-y", NOBUS, "0x50"], OPEN_FAILED),
        (["i2cget", "-y", NOBUS, "0x50", "0x10", "wp"], OPEN_FAILED),
    ])


def case_i2cset():
    many = [str(i) for i in range(33)]
    return table([
        (["i2cset", NOBUS, "0x50"], "usage"),
        (["i2cset", NOBUS, "0x50", "0x10", "1", "2", "b"], "usage"),
        (["i2cset", NOBUS, "0x50", "0x10", "1", "c"], "usage"),
        (["i2cset", NOBUS, "0x50", "0x10", "1", "z"], "usage:invalid mode"),
        (["i2cset", NOBUS, "0x50", "0x10", "0x100"], "number 0x100 is not in 0..255 range\n"),
        (["i2cset", NOBUS, "0x50", "0x10", "0x10000", "w"],
         "number 0x10000 is not in 0..65535 range\n"),
        (["i2cset", "-m", "0x100", NOBUS, "0x50", "0x10", "1"],
         "number 0x100 is not in 0..255 range\n"),
        (["i2cset", "-m", "0x10000", NOBUS, "0x50", "0x10", "1", "w"],
         "number 0x10000 is not in 0..65535 range\n"),
        (["i2cset", "-m", "0xf", NOBUS, "0x50", "0x10", "1", "2", "s"],
         "mask not supported for block writes\n"),
        (["i2cset", NOBUS, "0x50", "0x10", "1", "2", "ip"],
         "PEC not supported for I2C block writes\n"),
        (["i2cset", NOBUS, "0x50", "0x10", "1", "0x1ff", "s"],
         "number 0x1ff is not in 0..255 range\n"),
        # At most 32 block bytes: refused before the bus is opened.
        (["i2cset", "-y", NOBUS, "0x50", "0x10"] + many + ["i"], "too many block bytes, max: 32\n"),
        (["i2cset", "-y", NOBUS, "0x50", "0x10"] + many + ["s"], "too many block bytes, max: 32\n"),
        (["i2cset", "-y", NOBUS, "0x50", "0x10"] + many[:32] + ["s"], OPEN_FAILED),
        (["i2cset", "-y", "-m", "0xff", NOBUS, "0x50", "0x10", "0xffff", "wp"], OPEN_FAILED),
        (["i2cset", "-y", NOBUS, "0x50", "0x10", "cp"], OPEN_FAILED),
    ])


def case_i2cdump():
    return table([
        (["i2cdump", NOBUS], "usage"),
        (["i2cdump", NOBUS, "0x50", "b", "x"], "usage"),
        (["i2cdump", NOBUS, "0x50", "x"], "invalid mode\n"),
        (["i2cdump", NOBUS, "0x50", "Wp"], "pec not supported for -W and -i\n"),
        (["i2cdump", NOBUS, "0x50", "ip"], "pec not supported for -W and -i\n"),
        (["i2cdump", "-r", "10", NOBUS, "0x50"], "invalid range\n"),
        (["i2cdump", "-r", "0x20-0x10", NOBUS, "0x50"], "number 0x10 is not in 32..255 range\n"),
        (["i2cdump", "-r", "0-0x100", NOBUS, "0x50"], "number 0x100 is not in 0..255 range\n"),
        (["i2cdump", "-r", "0-15", NOBUS, "0x50", "i"], "range not compatible with selected mode\n"),
        (["i2cdump", "-r", "0-15", NOBUS, "0x50", "s"], "range not compatible with selected mode\n"),
        (["i2cdump", "-r", "1-15", NOBUS, "0x50", "W"], "range not compatible with selected mode\n"),
        (["i2cdump", "-r", "0-14", NOBUS, "0x50", "W"], "range not compatible with selected mode\n"),
        (["i2cdump", "-y", "-r", "2-0x11", NOBUS, "0x50", "W"], OPEN_FAILED),
        (["i2cdump", "-y", NOBUS, "0x50", "sp"], OPEN_FAILED),
    ])


def case_i2cdetect():
    return table([
        (["i2cdetect"], "usage"),
        (["i2cdetect", "-F"], "usage"),
        (["i2cdetect", "-q", "-r", NOBUS], "usage"),
        (["i2cdetect", NOBUS, "3", "4", "5"], "usage"),
        (["i2cdetect", NOBUS, "2"], "number 2 is not in 3..119 range\n"),
        (["i2cdetect", NOBUS, "0x10", "0x0f"], "number 0x0f is not in 16..119 range\n"),
        (["i2cdetect", "-a", NOBUS, "0x10", "0x80"], "number 0x80 is not in 16..127 range\n"),
        (["i2cdetect", "-y", "-a", NOBUS, "0", "0x7f"], OPEN_FAILED),
        (["i2cdetect", "-F", NOBUS], OPEN_FAILED),
    ])


def case_i2ctransfer():
    many = [f"r1@{0x50 + i % 8}" for i in range(43)]
    return table([
        (["i2ctransfer", NOBUS], "usage"),
        (["i2ctransfer", NOBUS, "x1@0x50"], "usage"),
        (["i2ctransfer", NOBUS, "w2@0x50", "0x10"], "usage"),
        (["i2ctransfer", NOBUS] + many, "too many messages, max: 42\n"),
        (["i2ctransfer", NOBUS, "w1", "0"], "no address given in 'w1'\n"),
        (["i2ctransfer", NOBUS, "r1@0x02"], "number 0x02 is not in 3..119 range\n"),
        (["i2ctransfer", NOBUS, "r0x10000@0x50"], "number 0x10000 is not in 0..65535 range\n"),
        (["i2ctransfer", NOBUS, "w1@0x50", "0x100"], "invalid data byte '0x100'\n"),
        (["i2ctransfer", NOBUS, "w1@0x50", "+1"], "invalid data byte '+1'\n"),
        (["i2ctransfer", NOBUS, "w2@0x50", "1x"], "invalid data byte suffix: 'x'\n"),
        (["i2ctransfer", NOBUS, "w2@0x50", "1++"], "invalid data byte suffix: '++'\n"),
        # A suffix fills the message: no further data argument belongs to it.
        (["i2ctransfer", NOBUS, "w4@0x50", "0x10+", "5"], "usage"),
        (["i2ctransfer", "-y", NOBUS] + many[:42], OPEN_FAILED),
        (["i2ctransfer", "-y", "-a", NOBUS, "r1@0x02", "w3", "0xfe+", "w3@0x7f", "1p", "r0"],
         OPEN_FAILED),
    ])


# ---- in a private mount namespace ----

def inside(top):
    os.makedirs(f"{top}/dev/i2c")
    for f in ("i2c-0", "i2c/1"):
        open(f"{top}/dev/{f}", "w").close()
    sysdir = f"{top}/class/i2c-dev"
    for path, text in {"i2c-3/name": "ISA main adapter\nsecond line\n",
                       "i2c-5/device/name": "ISA by its device\n",
                       "i2c-6/device/i2c-6/name": "ISA one level down\n",
                       "i2c-7/device/other": "",
                       "notbus/name": "ISA not a bus\n",
                       ".hidden/name": "ISA hidden\n"}.items():
        os.makedirs(os.path.dirname(f"{sysdir}/{path}"), exist_ok=True)
        with open(f"{sysdir}/{path}", "w") as f:
            f.write(text)
    subprocess.run(["mount", "--bind", f"{top}/dev", "/dev"], check=True)
    subprocess.run(["mount", "--bind", f"{top}/class", "/sys/class"], check=True)

    def not_adapters():
        problems = []
        for argv in (["i2cget", "-y", "0", "0x50"], ["i2cget", "-y", "1", "0x50", "0", "c"],
                     ["i2cdetect", "-F", "0"], ["i2cdump", "1", "0x50"],
                     ["i2cset", "0", "0x50", "0", "1"]):
            got = run(*argv)
            want = (b"", f"{argv[0]}: can't get adapter functionality matrix\n".encode(), 1)
            if got != want:
                problems.append(f"{' '.join(argv)}: got {got!r}")
        return problems

    def listing():
        out, err, status = run("i2cdetect", "-l")
        want = sorted([f"i2c-{n}\tisa       \t{name:<32}\tISA bus" for n, name in
                       ((3, "ISA main adapter"), (5, "ISA by its device"),
                        (6, "ISA one level down"))])
        got = sorted(out.decode().splitlines())
        if (got, err, status) != (want, b"", 0):
            return [f"i2cdetect -l: got {(out, err, status)!r}, wanted {want!r}"]
        return []

    run_named_cases([("functionality of a non-adapter", not_adapters),
                     ("adapter list", listing)], args.pattern)


def case_namespace():
    top = tempfile.mkdtemp(prefix="peli2c.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        return [] if p.returncode == 0 else [p.stdout + p.stderr]
    finally:
        shutil.rmtree(top, ignore_errors=True)


if args.inside:
    inside(args.inside)
else:
    cases = [("i2cget arguments", case_i2cget), ("i2cset arguments", case_i2cset),
             ("i2cdump arguments", case_i2cdump), ("i2cdetect arguments", case_i2cdetect),
             ("i2ctransfer arguments", case_i2ctransfer)]
    if os.geteuid() == 0:
        cases.append(("in a mount namespace", case_namespace))
    run_named_cases(cases, args.pattern)
