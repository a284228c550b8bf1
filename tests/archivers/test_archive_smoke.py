#!/usr/bin/env python3
# The archivers on the target: a tar round trip through the toolbox alone,
# cpio, ar and unzip on small archives made by Python, one hostile name.
# ctest-labels: smoke
import io
import os
import sys
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from pelharness import Case, main_args, run, run_table  # noqa: E402

args = main_args()


def tar_round_trip(work, result):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "d" * 120))
    open(os.path.join(src, "d" * 120, "f"), "wb").write(b"x" * 70000)
    os.symlink("d" * 120, os.path.join(src, "l"))
    r = run(args.pelmora, ["tar", "-cf", "-", "."], cwd=src)
    out = os.path.join(work, "out")
    os.makedirs(out)
    x = run(args.pelmora, ["tar", "-xf", "-"], r.stdout, cwd=out)
    ok = open(os.path.join(out, "d" * 120, "f"), "rb").read() == b"x" * 70000 and \
        os.readlink(os.path.join(out, "l")) == "d" * 120
    return None if r.status == 0 and x.status == 0 and ok else f"{r.stderr!r} {x.stderr!r}"


buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w") as t:
    info = tarfile.TarInfo("../up")
    info.size = 3
    t.addfile(info, io.BytesIO(b"up\n"))
EVIL = buf.getvalue()

zbuf = io.BytesIO()
with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", "zip text\n" * 100)


def newc_member(name, data, mode=0o100644):
    n = name + b"\0"
    out = b"070701" + b"".join(b"%08X" % v for v in (1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                                                       len(n), 0)) + n
    out += b"\0" * (-len(out) % 4) + data
    return out + b"\0" * (-len(out) % 4)


CPIO = newc_member(b"f", b"abc") + newc_member(b"TRAILER!!!", b"", 0)
AR = b"!<arch>\nmember/         0           0     0     100644  4         `\ndata"

run_table(args, [
    Case("tar round trip", ["true"], check=tar_round_trip),
    Case("tar strips ../", ["tar", "-tf", "-"], stdin=EVIL, stdout="up\n",
         stderr="tar: removing leading '../' from member names\n"),
    Case("unzip -p", ["unzip", "-p", "-"], stdin=zbuf.getvalue(), stdout="zip text\n" * 100),
    Case("cpio -i --to-stdout", ["cpio", "-i", "--to-stdout"], stdin=CPIO, stdout="abc",
         stderr="1 blocks\n"),
    Case("ar p", ["ar", "p", "a.a"], setup=lambda w: open(os.path.join(w, "a.a"), "wb").write(AR),
         stdout="data"),
])
