#!/usr/bin/python3
"""The lane's first check: does the emulator run ARM code as a board does?
A small static program of the armhf build (tests/vm/probe/ldrd_probe.c)
boots as init and loads a doubleword into a register pair that holds its
own base, across a page boundary whose second page was never touched.  An
emulator that overwrites the base before the second word's page fault
restarts the load from a wrong address: then every program on the machine
may die of SIGSEGV where a board runs it, and the other boots of the lane
(which CTest runs only once this one passed) would blame the toolbox."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import QEMU, Boot, lane_args, run_boots  # noqa: E402

args = lane_args()
PROBE = os.path.join(os.path.dirname(args.pelmora), "vm-ldrd-probe")
if not os.path.exists(PROBE):
    print(f"{PROBE} is missing: the armhf build makes it with pelmora")
    sys.exit(1)
with open(PROBE, "rb") as f:
    probe = f.read()


def emulator():
    try:
        out = subprocess.run([QEMU, "--version"], stdout=subprocess.PIPE, check=False).stdout
    except OSError:
        return QEMU
    return out.decode("latin-1").splitlines()[0] if out else QEMU


def probe_check(result):
    lines = dict(re.findall(r"ldrd-probe: ([^:\n]+): ([^\n]*)\n", result.console))
    control = lines.get("second page read first")
    fault = lines.get("second page untouched")
    if control is None or fault is None:
        return "the probe left no result on the console"
    if control != "ok":
        return f"the probe's own load failed ({control}): the probe is broken, not the emulator"
    if fault != "ok":
        return ("THE EMULATOR RESTARTS LDRD WRONGLY, the toolbox is not at fault: "
                f"{emulator()} overwrites the base register of an LDRD before the "
                f"second word's page fault, and the restarted load went wrong ({fault}); "
                "a board leaves the base as it was.  Every boot of the lane may die of "
                "SIGSEGV there.  scripts/deps installs an emulator that is exact.")
    return None


run_boots(args, [
    Boot("the emulator restarts a faulting LDRD as a board does",
         init="/lane/ldrd-probe", inittab=None, files={"/lane/ldrd-probe": (probe, 0o755)},
         check=probe_check),
])
