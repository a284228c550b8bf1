#!/usr/bin/env python3
# The archive listings (tar -t, -tv and -xv, cpio -t and -itv, unzip -l and
# -v, ar t and tv) with standard output on a full device (a node made in
# the test's directory): each ends with "standard output" and the system's
# error text, and status 1, instead of losing the listing silently.
import io
import os
import stat
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, main_args, run_table  # noqa: E402
from archtools import ar_bytes, newc_archive, tar_bytes  # noqa: E402

args = main_args()
if os.geteuid() != 0:
    print("skipped: the full device node needs root")
    sys.exit(0)


def zip_data():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("a.txt", "one\n")
        z.writestr("b.txt", "two\n" * 50, compress_type=zipfile.ZIP_DEFLATED)
    return out.getvalue()


ARCHIVES = {
    "a.tar": tar_bytes([({"name": "a.txt"}, b"one\n"), ({"name": "b.txt"}, b"two\n")]),
    "a.cpio": newc_archive([("a.txt", 0o100644, b"one\n", 1, 1), ("b.txt", 0o100644, b"two\n", 1, 2)]),
    "a.zip": zip_data(),
    "a.a": ar_bytes([("a.txt", b"one\n"), ("b.txt", b"two\n")]),
}


def setup(work):
    for name, data in ARCHIVES.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    os.mknod(os.path.join(work, "full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    os.mkdir(os.path.join(work, "out"))


NOSPACE = "standard output: No space left on device\n"

# (applet and arguments, what comes on standard error before the message)
TABLE = [
    (["tar", "-tf", "a.tar"], ""),
    (["tar", "-tvf", "a.tar"], ""),
    (["tar", "-xvf", "a.tar", "-C", "out"], ""),
    (["cpio", "-t", "-F", "a.cpio"], "1 blocks\n"),
    (["cpio", "-itv", "-F", "a.cpio"], "1 blocks\n"),
    (["unzip", "-l", "a.zip"], ""),
    (["unzip", "-v", "a.zip"], ""),
    (["ar", "t", "a.a"], ""),
    (["ar", "tv", "a.a"], ""),
]

cases = [
    Case(" ".join(argv) + " > full", ["sh", "-c", 'exec "$0" "$@" > "$WORK/full"'] + argv,
         setup=setup, stdout="", stderr=before + f"{argv[0]}: " + NOSPACE, status=1)
    for argv, before in TABLE
]
run_table(args, cases)
