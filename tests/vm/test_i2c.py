#!/usr/bin/python3
"""The I2C tools on a real I2C bus: the vexpress-a9 profile of the lane,
whose motherboard bus (i2c-versatile, bus 0) carries qemu's DS1338 clock
chip at 0x68 (registers 0x08-0x3f keep what is written; the chip's 64
registers repeat over the 256 addresses), a display encoder at 0x39 and a
monitor EEPROM at 0x50.  One boot: the steps run in order and later ones
read what earlier ones wrote.  Registers 0x00-0x07 hold the running clock,
so no expectation looks at them."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Kernel, Step, lane_args, run_boots  # noqa: E402

args = lane_args()
release = Kernel(args.cache).release
DRIVERS = f"/lib/modules/{release}/kernel/drivers/i2c"

SETUP = f"""mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev &&
insmod {DRIVERS}/busses/i2c-versatile.ko.xz && insmod {DRIVERS}/i2c-dev.ko.xz || exit 1
n=0
while [ ! -e /dev/i2c-0 ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done
test -e /dev/i2c-0
"""

HEAD = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f"
DUMP_HEAD = HEAD + "    0123456789abcdef\n"
BLANK_ROW = " " * 48


def grid(rows):
    """An i2cdetect table: rows maps a row number to its 16 cells."""
    out = HEAD + "\n"
    for r in range(0, 0x80, 0x10):
        out += f"{r:02x}: " + rows.get(r, BLANK_ROW) + "\n"
    return out


def row(cells):
    return "".join(f"{c:<3}" for c in cells)


SCAN = {0x00: row([""] * 3 + ["--"] * 13),
        0x10: row(["--"] * 16), 0x20: row(["--"] * 16),
        0x30: row(["--"] * 9 + ["39"] + ["--"] * 6), 0x40: row(["--"] * 16),
        0x50: row(["50"] + ["--"] * 15), 0x60: row(["--"] * 8 + ["68"] + ["--"] * 7),
        0x70: row(["--"] * 8 + [""] * 8)}
FUNCS = ("Functionalities implemented by bus #0\n" + "".join(
    f"{name:<32} yes\n" for name in (
        "I2C", "SMBus quick command", "SMBus send byte", "SMBus receive byte",
        "SMBus write byte", "SMBus read byte", "SMBus write word", "SMBus read word",
        "SMBus process call", "SMBus block write", "SMBus block read",
        "SMBus block process call", "SMBus PEC", "I2C block write", "I2C block read")))
WARNING = "WARNING! This program can confuse your I2C bus\n"


def adapters(out):
    return sorted(out.splitlines()) == [
        f"i2c-{n}\ti2c       \tVersatile I2C adapter           \tI2C adapter" for n in (0, 1)]


# What registers 0x10-0x3f hold once the writing steps have run.
MEMORY = dict(zip(range(0x10, 0x14), (0x55, 0x00, 0xef, 0xbe)))
MEMORY.update(zip(range(0x20, 0x2c), (1, 2, 3, 4, 0, 0, 0, 0, 3, 5, 6, 7)))
MEMORY.update(zip(range(0x30, 0x40), (0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7,
                                      0x01, 0x4e, 0xc4, 0xd9, 0x9f, 0x77, 0x77, 0x77)))


def dump_line(r, first=0, last=255):
    cells = chars = ""
    for a in range(r, r + 16):
        if a < first or a > last:
            cells, chars = cells + "   ", chars + " "
            continue
        v = MEMORY.get(a, 0)
        cells += f"{v:02x} "
        chars += "." if v in (0, 0xff) else chr(v) if 0x20 <= v < 0x7f else "?"
    return f"{r:02x}: {cells}   {chars}\n"


def full_dump(out):
    """A whole dump: the header, 16 rows, and rows 0x10-0x3f (and their
    repeats at 0x50-0x7f) as written."""
    lines = out.splitlines(keepends=True)
    return (len(lines) == 17 and lines[0] == DUMP_HEAD and
            all(lines[1 + r // 16] == dump_line(r) and
                lines[5 + r // 16] == f"{r + 0x40:02x}" + dump_line(r)[2:]
                for r in (0x10, 0x20, 0x30)))


TRANSFER_42 = " ".join(["w1@0x68 0x38", "r1"] + ["w1 0x38 r1"] * 20)

run_boots(args, [
    Boot("I2C tools on the vexpress bus", machine="vexpress-a9", devices=["ds1338,address=0x68"],
         modules=["i2c-versatile", "i2c-dev"],
         needs=["mount", "insmod", "i2cget", "i2cset", "i2cdump", "i2cdetect", "i2ctransfer"],
         steps=[
             Step("bus", script=SETUP, output=""),
             Step("detect -l", "i2cdetect -l", output=adapters),
             Step("detect -F", "i2cdetect -F 0", output=FUNCS),
             Step("detect", "i2cdetect -y 0", output=grid(SCAN)),
             Step("detect -r range", "i2cdetect -y -r 0 0x38 0x6f",
                  output=grid({0x30: row([""] * 8 + ["--", "39"] + ["--"] * 6),
                               0x40: SCAN[0x40], 0x50: SCAN[0x50],
                               0x60: row(["--"] * 8 + ["68"] + ["--"] * 7)})),
             Step("detect -a -q", "i2cdetect -y -a -q 0 0x64 0x7f",
                  output=grid({0x60: row([""] * 4 + ["--"] * 4 + ["68"] + ["--"] * 7),
                               0x70: row(["--"] * 16)})),
             Step("question answered no", script="echo n | i2cget 0 0x68 0x10", status=1,
                  output="i2cget: " + WARNING + "Continue? [y/N] i2cget: aborting\n"),
             Step("set, read back", "i2cset -y -r 0 0x68 0x10 0x3c",
                  output="Value 0x3c written, readback matched\n"),
             Step("set with mask", "i2cset -y -r -m 0x0f 0 0x68 0x10 0xa5",
                  output="Value 0x35 written, readback matched\n"),
             Step("mask asks twice", script="printf 'y\\ny\\n' | i2cset -m 0xf0 0 0x68 0x10 0x5a b",
                  output="i2cset: " + WARNING + "Continue? [y/N] i2cset: old value 0x35, "
                  "write mask 0xf0, will write 0x55 to register 0x10\nContinue? [y/N] "),
             Step("get", "i2cget -y 0 0x68 0x10", output="0x55\n"),
             Step("set word", "i2cset -y -r 0 0x68 0x12 0xbeef w",
                  output="Value 0xbeef written, readback matched\n"),
             Step("get word", "i2cget -y 0 0x68 0x12 w", output="0xbeef\n"),
             Step("get c", "i2cget -y 0 0x68 0x12 c", output="0xef\n"),
             Step("receive byte", "i2cget -y 0 0x68", output="0xbe\n"),
             Step("send byte", "i2cset -y 0 0x68 0x10 c", output=""),
             Step("receive after send", "i2cget -y 0 0x68", output="0x55\n"),
             Step("I2C block", "i2cset -y 0 0x68 0x20 1 2 3 0x04 i", output=""),
             Step("SMBus block", "i2cset -y 0 0x68 0x28 5 6 7 s", output=""),
             Step("transfer suffixes", script=
                  "i2ctransfer -y 0 w9@0x68 0x30 0xfe- w6 0x38 0x01p w4 0x3d 0x77= w1 0x30 r16",
                  output=" ".join(f"0x{MEMORY[a]:02x}" for a in range(0x30, 0x40)) + "\n"),
             Step("transfer 42 messages", f"i2ctransfer -y 0 {TRANSFER_42}",
                  output="0x01\n" * 21),
             Step("transfer 43 messages", f"i2ctransfer -y 0 {TRANSFER_42} r1", status=1,
                  output="i2ctransfer: too many messages, max: 42\n"),
             Step("dump range", "i2cdump -y -r 0x11-0x2a 0 0x68",
                  output=DUMP_HEAD + dump_line(0x10, 0x11, 0x2a) + dump_line(0x20, 0x11, 0x2a)),
             Step("dump words", "i2cdump -y -r 0x11-0x14 0 0x68 w",
                  output=DUMP_HEAD + dump_line(0x10, 0x11, 0x14)),
             Step("dump W", "i2cdump -y -r 0x10-0x17 0 0x68 W",
                  output="     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
                  "10: 0055 ef00 beef 00be 0000 0000 0000 0000 \n"),
             Step("dump consecutive", "i2cdump -y -r 0x20-0x27 0 0x68 c",
                  output=DUMP_HEAD + dump_line(0x20, 0x20, 0x27)),
             Step("dump", "i2cdump -y 0 0x68", output=full_dump),
             Step("dump I2C blocks", "i2cdump -y 0 0x68 i", output=full_dump),
             Step("PEC on an EEPROM address", script="echo y | i2cget 0 0x50 0 bp", status=1,
                  output="i2cget: " + WARNING + "i2cget: this is I2C not smbus - using PEC on I2C "
                  "devices may result in data loss, aborting\n"),
             # The chip sends no PEC byte: the kernel's check fails the read.
             Step("PEC", script="echo y | i2cget 0 0x68 0x10 bp", status=1,
                  output="i2cget: " + WARNING + "i2cget: PEC checking enabled\n"
                  "Continue? [y/N] i2cget: read failed: Bad message\n"),
             Step("bind the clock driver",
                  script="echo ds1338 0x68 > /sys/bus/i2c/devices/i2c-0/new_device", output=None),
             Step("detect busy", "i2cdetect -y 0 0x60 0x6f",
                  output=grid({0x60: row(["--"] * 8 + ["UU"] + ["--"] * 7)})),
             Step("busy address", "i2cget -y 0 0x68 0x10", status=1,
                  output="i2cget: can't set address to 0x68\n"),
             Step("forced", "i2cget -f -y 0 0x68 0x10", output="0x55\n"),
             Step("transfer to a busy address", "i2ctransfer -y 0 w1@0x68 0x10 r1", status=1,
                  output="i2ctransfer: can't set address to 0x68\n"),
             Step("forced transfer", "i2ctransfer -f -y 0 w1@0x68 0x10 r1", output="0x55\n"),
         ]),
])
