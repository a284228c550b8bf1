#!/usr/bin/env python3
"""Seed corpora of the fuzz targets: small streams of every format, made
the way the test fixtures are (host tools and Python's modules)."""
import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "archivers"))
import corpus  # noqa: E402

out = sys.argv[1]
data = corpus.corpus()
inputs = {k: data[k][:3000] for k in ("empty", "one", "runs", "allbytes", "text", "random")}
inputs["text"] = data["text"][:20000]
peers = corpus.peers()
by_format = {
    "gzip": ["gzip-1", "gzip-9", "zlib-flags", "zlib-flush", "zlib-stored"],
    "bzip2": ["bzip2", "bzip2-1"],
    "xz": ["xz", "xz-crc32", "xz-none", "xz-sha256", "py-xz"],
    "lzma": ["lzma", "py-lzma"],
    "compress": [p for p in peers if p.startswith("compress-")],
}
for fmt, names in by_format.items():
    os.makedirs(os.path.join(out, fmt), exist_ok=True)
    for name in names:
        for key, d in inputs.items():
            with open(os.path.join(out, fmt, f"{name}-{key}"), "wb") as f:
                f.write(peers[name][2](d))
os.makedirs(os.path.join(out, "zip"), exist_ok=True)
for key, d in inputs.items():
    for level in (0, 1, 9):
        co = zlib.compressobj(level, zlib.DEFLATED, -15)
        with open(os.path.join(out, "zip", f"raw{level}-{key}"), "wb") as f:
            f.write(co.compress(d) + co.flush())
os.makedirs(os.path.join(out, "lzop"), exist_ok=True)
if corpus.have("lzop"):
    for key, d in inputs.items():
        for opts in (["-1"], ["-3"], ["-9"], ["-3", "-C"], ["-F"]):
            p = subprocess.run(["lzop", "-c"] + opts, input=d, stdout=subprocess.PIPE, check=True)
            with open(os.path.join(out, "lzop", f"lzop{''.join(opts)}-{key}"), "wb") as f:
                f.write(p.stdout)
else:
    with open(os.path.join(out, "lzop", "magic"), "wb") as f:
        f.write(bytes([0x89, 0x4c, 0x5a, 0x4f, 0, 0x0d, 0x0a, 0x1a, 0x0a]) + struct.pack(">I", 0))
open(os.path.join(out, "stamp"), "w").close()
