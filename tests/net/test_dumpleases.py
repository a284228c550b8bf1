#!/usr/bin/env python3
# dumpleases over lease files this script writes in the documented layout:
# an 8-byte big-endian writing time, then 36-byte records (remaining
# seconds big-endian u32, address, MAC, 20-byte name, 2 pad bytes).  Run on
# the armhf build too, so both builds read the same bytes.  A writing time
# in the future counts as now, which makes the remaining times exact.
# ctest-labels: smoke net
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
FUTURE = 1 << 40


def record(remaining, address, mac, name):
    return (struct.pack(">I", remaining) + bytes(int(x) for x in address.split("."))
            + bytes.fromhex(mac.replace(":", "")) + name.ljust(20, b"\0")[:20] + b"\0\0")


def lease_file(written, *records, tail=b""):
    return struct.pack(">Q", written) + b"".join(records) + tail


RECORDS = [
    record(100, "10.9.0.23", "02:00:00:00:00:01", b"box"),
    record(0, "10.9.0.24", "02:00:00:00:00:02", b"gone"),
    record(2 * 86400 + 3 * 3600 + 4 * 60 + 5, "10.9.0.25", "0a:1b:2c:3d:4e:5f", b""),
    # A name without its NUL shows its 20 bytes and no more; an
    # unprintable byte shows as '?'.
    record(59, "192.168.100.200", "02:00:00:00:00:04", b"n" * 20),
    record(86400, "10.9.0.27", "02:00:00:00:00:05", b"a\x01b\xffc"),
]
# Bytes after the last record (a record cut short) end the listing.
FILE = lease_file(FUTURE, *RECORDS, tail=b"\x00\x00\x01")

HEAD_IN = 'Mac Address       IP Address      Host Name           Expires in\n'
HEAD_AT = 'Mac Address       IP Address      Host Name           Expires at\n'
ROWS = [
    '02:00:00:00:00:01 10.9.0.23       box                 ',
    '02:00:00:00:00:02 10.9.0.24       gone                ',
    '0a:1b:2c:3d:4e:5f 10.9.0.25                           ',
    '02:00:00:00:00:04 192.168.100.200 nnnnnnnnnnnnnnnnnnnn ',
    '02:00:00:00:00:05 10.9.0.27       a?b?c               ',
]
REMAINING = ["00:01:40\n", "expired\n", "2 days 03:04:05\n", "00:00:59\n", "1 days 00:00:00\n"]
DECIMAL = ["100\n", "expired\n", "183845\n", "59\n", "86400\n"]


def files(**contents):
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
    return setup


def absolute(decimal):
    """-a: the expiry as a time: now plus the remaining seconds (the
    clock may tick while the command runs)."""
    def check(got):
        lines = got.decode().split("\n")
        if lines[0] + "\n" != HEAD_AT or len(lines) != 7:
            return False
        now = time.time()
        for row, line, left in zip(ROWS, lines[1:], (100, None, 183845, 59, 86400)):
            if not line.startswith(row):
                return False
            rest = line[len(row):]
            if left is None:
                if rest != "expired":
                    return False
            elif decimal:
                if not rest.isdigit() or abs(int(rest) - (now + left)) > 30:
                    return False
            else:
                if not re.fullmatch(r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}", rest):
                    return False
                stamp = time.mktime(time.strptime(rest))
                if abs(stamp - (now + left)) > 30:
                    return False
        return True
    return check


def cases():
    f = ["-f", "{WORK}/leases"]
    setup = files(leases=FILE)
    past = lease_file(int(time.time()) - 100000, RECORDS[0])
    return [
        Case("remaining", ["dumpleases"] + f,
             stdout=HEAD_IN + "".join(r + t for r, t in zip(ROWS, REMAINING)), setup=setup),
        Case("remaining long", ["dumpleases", "--remaining", "--file", "{WORK}/leases"],
             stdout=HEAD_IN + "".join(r + t for r, t in zip(ROWS, REMAINING)), setup=setup),
        Case("decimal", ["dumpleases", "-d"] + f,
             stdout=HEAD_IN + "".join(r + t for r, t in zip(ROWS, DECIMAL)), setup=setup),
        Case("absolute", ["dumpleases", "-a"] + f, stdout=absolute(False), setup=setup),
        Case("absolute decimal", ["dumpleases", "--absolute", "--decimal"] + f,
             stdout=absolute(True),
             setup=setup),
        # Written long ago: everything has expired.
        Case("old file", ["dumpleases", "-d"] + f, stdout=HEAD_IN + ROWS[0] + "expired\n",
             setup=files(leases=past)),
        Case("header only", ["dumpleases"] + f, stdout=HEAD_IN, setup=files(leases=lease_file(FUTURE))),
        Case("short header", ["dumpleases"] + f, stdout=HEAD_IN,
             stderr="dumpleases: short read\n", status=1,
             setup=files(leases=b"\0\0\0")),
        Case("no file", ["dumpleases"] + f, stdout="",
             stderr="dumpleases: can't open '{WORK}/leases': No such file or directory\n",
             status=1),
        Case("-a with -r", ["dumpleases", "-a", "-r"] + f, stdout="", stderr=usage("dumpleases"),
             status=1,
             setup=setup),
        Case("operand", ["dumpleases", "x"], stdout="", stderr=usage("dumpleases"), status=1),
    ]


run_table(args, cases())
