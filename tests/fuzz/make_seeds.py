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


def text_reader_seeds(out):
    """Seeds of wget's, ftpget's and ftpput's readers of a user's and a
    server's text: URLs, HTTP reply heads, FTP dialogues, passive replies."""
    crlf = lambda *lines: "".join(line + "\r\n" for line in lines).encode()
    seeds = {
        "wget_url": [
            b"http://127.0.0.1:8080/dir/file.txt", b"http://h?x=1", b"http://h#top", b"h/echo",
            b"https://u%20s:p+w@host:443/a?b#c", b"ftp://bob:pw@[fe80::1%eth0]:21/f.bin",
            b"ftps://[::1]/x/", b"gopher://h/x", b"http://[::1", b"http://us@er@host/",
            b"localhost:80", b"http://a:b:c/", b"http://%zz%4@h/", b"http://[fe80::1%lo]",
        ],
        "wget_reply": [
            crlf("HTTP/1.1 200 OK", "Content-Length: 27", "") + b"hello from the test server\n",
            crlf("HTTP/1.1 100 Continue", "X-A: b", "", "HTTP/1.1 200 OK", "Content-Length: 3",
                 "") + b"ok\n",
            crlf("HTTP/1.1 200 OK", "Transfer-Encoding: Chunked \t", "") +
            crlf("1A", "abcdefghijklmnopqrstuvwxyz", "ff;ext=1") + b"x" * 255 +
            crlf("", "0", ""),
            crlf("HTTP/1.1 302 Found", "Content-Length: 0", "Location: http://h?x=1", ""),
            crlf("HTTP/1.1 206 Partial Content", "content-length:\t12abc", ""),
            crlf("HTTP/1.1 200 OK", "Bad Header: x", ""),
            crlf("HTTP/1.0 404 Not Found", "X.Y_z-1:  v  ", ""),
            b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n",
        ],
        "ftp_reply": [
            crlf("220 ready", "331 password please", "230 in", "200 ok", "213 256000",
                 "229 Entering Extended Passive Mode (|||50123|)", "150 here", "226 done"),
            crlf("220-welcome", " more text", "220 ready", "530 Authentication failed."),
            crlf("213 -5", "213 18446744073709551616", "213  12", "500 no"),
            crlf("227 Entering Passive Mode (127,0,0,1,195,80)", "550 No such file"),
        ],
        "ftp_passive": [
            b"229 Entering Extended Passive Mode (|||50123|)",
            b"227 Entering Passive Mode (10,0,0,1,195,80)",
            b"227 Entering Passive Mode (10,0,0,1,195,80).\r\n",
            b"227 Entering Passive Mode 10,0,0,1,4,1\r\n", b"229 x (|||65536|)",
            b"227 x (10,0,0,1,256,1)", b"229 no port here", b"227 one,comma",
        ],
    }
    for reader, inputs in seeds.items():
        os.makedirs(os.path.join(out, reader), exist_ok=True)
        for i, data in enumerate(inputs):
            with open(os.path.join(out, reader, f"seed{i}"), "wb") as f:
                f.write(data)


text_reader_seeds(out)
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
