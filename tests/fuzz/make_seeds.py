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


def write_dict(path, words):
    """A libFuzzer dictionary: one quoted word a line."""
    with open(path, "w") as f:
        for word in words:  # libFuzzer's escapes: \\, \" and \xHH
            f.write('"' + "".join(c if " " <= c <= "~" and c not in '"\\' else f"\\x{ord(c):02X}"
                                  for c in word) + '"\n')


def patch_seeds(out):
    """Inputs of fuzz_patch: an options byte, the 16-bit length of the file
    f's text, the text, and a patch made by the host's diff (or written
    out); and the dictionary of the patch syntax."""
    import tempfile

    def udiff(old, new, option="-u", old_label="a/f", new_label="b/f"):
        with tempfile.TemporaryDirectory() as d:
            a, b = os.path.join(d, "a"), os.path.join(d, "b")
            for path, text in ((a, old), (b, new)):
                with open(path, "wb") as f:
                    f.write(text)
            return subprocess.run(["diff", option, "--label", old_label, "--label", new_label,
                                   a, b], stdout=subprocess.PIPE, check=False).stdout

    def lines(*items):
        return b"".join(b"%s\n" % str(i).encode() for i in items)

    twenty = lines(*range(1, 21))
    changed = lines(*range(1, 5), "five", *range(6, 15), "fifteen", *range(16, 22))
    blocks = b"a\nb\nc\nX\na\nb\nc\n"
    pairs = [  # name, options byte, the file's text, the patch
        ("two-hunks", 0, twenty, udiff(twenty, changed)),
        ("two-hunks-offset", 0, b"top\n" * 5 + twenty, udiff(twenty, changed)),
        ("two-hunks-reverse", 1, changed, udiff(twenty, changed)),
        ("two-hunks-origfile", 16, twenty, udiff(twenty, changed)),
        ("two-hunks-p1", 64, twenty, udiff(twenty, changed)),
        ("u0", 0, b"a\nb\na\nb\na\n", udiff(b"a\nb\na\nb\na\n", b"a\nX\na\nb\nY\na\n", "-U0")),
        ("u1-blocks", 0, blocks, udiff(blocks, blocks.replace(b"X", b"Y"), "-U1")),
        ("applied-forward", 2, lines(1, 2, 3, "x", 4, 5), udiff(lines(*range(1, 6)),
                                                              lines(1, 2, 3, "x", 4, 5))),
        ("applied-plain", 0, lines(1, 2, 3, "x", 4, 5), udiff(lines(*range(1, 6)),
                                                            lines(1, 2, 3, "x", 4, 5))),
        ("no-newline-old", 0, b"a\nb\nc", udiff(b"a\nb\nc", b"a\nb\nc\nd\n")),
        ("no-newline-new", 1, b"a\nB\nc", udiff(b"a\nb\nc\n", b"a\nB\nc")),
        ("create", 0, b"", b"--- /dev/null\n+++ b/new\n@@ -0,0 +1,2 @@\n+hello\n+world\n"),
        ("create-p1", 64, b"", b"--- /dev/null\n+++ b/sub/new\n@@ -0,0 +1 @@\n+x\n"),
        ("create-epoch", 0, b"", b"--- new\t1970-01-01 00:00:00 +0000\n+++ new\t2024-05-01\n"
                                 b"@@ -0,0 +1 @@\n+made\n"),
        ("delete-e", 4, b"one\ntwo\n", b"--- a/f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-one\n-two\n"),
        ("delete-dry", 8 | 4, b"one\ntwo\n", b"--- a/f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n"
                                            b"-one\n-two\n"),
        ("nul", 0, b"a\nb\0t\nc\n", b"--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\0t\n+B\0t\n c\n"),
        ("two-files", 0, b"a\nb\nc\n", udiff(b"a\nb\nc\n", b"a\nB\nc\n", "-u", "x/f", "y/f") +
         udiff(b"1\n2\n", b"1\n2\n3\n", "-u", "x/f", "y/f")),
        ("really", 0, b"a\n", b"--- f\n+++ f\n@@ -0,0 +0,0 @@\n"),
        ("negative", 0, b"a\n", b"--- f\n+++ f\n@@ --1 +1,-1 @@\n a\n"),
        ("huge", 1, b"a\n", b"--- f\n+++ f\n@@ -2305843009213693951 +9223372036854775807 @@\n a\n"),
        ("foreign-line", 0, b"a\nb\nc\n", b"--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n?b\n c\n"),
        ("unsafe", 32, b"a\n", b"--- ../f\n+++ /f\n@@ -1 +1 @@\n-a\n+b\n"),
        ("long-lines", 0, b"x" * 5000 + b"\n" + twenty,
         udiff(b"x" * 5000 + b"\n" + twenty, b"y" * 5000 + b"\n" + changed)),
    ]
    os.makedirs(os.path.join(out, "patch"), exist_ok=True)
    for name, flags, text, patch in pairs:
        with open(os.path.join(out, "patch", name), "wb") as f:
            f.write(bytes([flags]) + struct.pack("<H", len(text)) + text + patch)
    words = ["--- ", "+++ ", "@@ -", " @@", " +", ",", "/dev/null", "\\ No newline at end of file",
             "\t1970-01-01 00:00:00", "a/", "b/", "../", "\n-", "\n+", "\n "]
    write_dict(os.path.join(out, "patch.dict"), words)


patch_seeds(out)


def httpd_seeds(out):
    """Requests for fuzz_httpd, as a client sends them, against the site
    the target makes (index.html, a.txt, adm/ with credentials joe:pw,
    dir/ with its own httpd.conf and ann:pw, cgi-bin/ with bob:pw, *.php
    run by an interpreter); and a dictionary of the request syntax."""
    import base64
    basic = lambda text: "Authorization: Basic " + base64.b64encode(text.encode()).decode()
    head = lambda *lines: "".join(line + "\r\n" for line in lines).encode() + b"\r\n"
    seeds = {
        "get": head("GET / HTTP/1.1", "Host: h"),
        "head": head("head /a.txt HTTP/1.0"),
        "range": head("GET /a.txt HTTP/1.1", "Range: bytes=1-3", "Accept-Encoding: gzip",
                      "If-None-Match: \"1-2\""),
        "range-open": head("GET /a.txt HTTP/1.1", "Range:  bytes=100-"),
        "auth": head("GET /adm/secret.txt HTTP/1.1", basic("joe:pw")),
        "auth-wrong": head("GET /adm/ HTTP/1.1", basic("joe:no")),
        "auth-md5": head("GET /cgi-bin/run.cgi/extra/path?q=1&r HTTP/1.1", basic("bob:pw"),
                         "Content-Type: text/plain", "X-Custom-Header: v", "Proxy: p"),
        "dir-conf": head("GET /dir/x.php?a=b HTTP/1.1", basic("ann:pw"), "User-Agent: u"),
        "post": head("POST /cgi-bin/run.cgi HTTP/1.1", "Content-Length: 5", "Cookie: c=1")
        + b"hello",
        "other-method": head("PROPFIND /cgi-bin/x HTTP/1.1"),
        "escapes": head("GET /a%2e%74xt/../dir/./%7e HTTP/1.1"),
        "dotdot": head("GET /a/../../b HTTP/1.1"),
        "bad-escape": head("GET /x%zz HTTP/1.1"),
        "no-version": b"GET /\r\n\r\n",
        "redirect": head("GET /dir?x=1 HTTP/1.1"),
        "index-cgi": head("GET /adm/ HTTP/1.1", "\tcontinued"),
        "bare": b"GET / HTTP/1.1\nHost: h\n\n",
    }
    os.makedirs(os.path.join(out, "httpd"), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, "httpd", name), "wb") as f:
            f.write(data)
    words = ["GET ", "HEAD ", "POST ", " HTTP/1.1", "\r\n", "Content-Length:", "Authorization:",
             " Basic ", "Range:", "bytes=", "Accept-Encoding:", "gzip", "If-None-Match:",
             "Content-Type:", "Proxy:", "/cgi-bin/", "httpd.conf", "index.html", "%2f", "%00",
             "/../", "/./", "?", "joe:pw", "am9lOnB3", "Ym9iOnB3"]
    write_dict(os.path.join(out, "httpd.dict"), words)


httpd_seeds(out)
open(os.path.join(out, "stamp"), "w").close()
