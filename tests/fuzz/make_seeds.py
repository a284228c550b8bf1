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
    with open(os.path.join(out, "patch.dict"), "w") as f:
        for word in words:  # libFuzzer's escapes: \\, \" and \xHH
            f.write('"' + "".join(c if " " <= c <= "~" and c not in '"\\' else f"\\x{ord(c):02X}"
                                  for c in word) + '"\n')


patch_seeds(out)


def tls_seeds(out):
    """Seeds of the TLS client's targets.  tls_handshake: a byte of checks
    and a server's flight (ServerHello, Certificate, ServerKeyExchange signed
    with the leaf's key over the target's fixed client random, possibly a
    CertificateRequest, ServerHelloDone, then ChangeCipherSpec) per key kind
    and suite, with certificates made here by the host's openssl under a
    root written to tls_bundle.pem (valid for a century, so the seeds do
    not age); tls_records: a suite byte and pieces (control byte, 16-bit
    length, bytes) of records to protect or bytes to send as they are."""
    import tempfile

    be = lambda n, width: n.to_bytes(width, "big")
    with tempfile.TemporaryDirectory() as d:
        def ossl(*args, data=None):
            return subprocess.run(["openssl", *args], cwd=d, input=data, check=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout

        def issue(name, issuer, key_spec, ext):
            ossl("req", "-newkey", key_spec, "-nodes", "-keyout", f"{name}.key", "-out",
                 f"{name}.csr", "-subj", f"/CN={name}")
            with open(os.path.join(d, f"{name}.ext"), "w") as f:
                f.write(ext + "\n")
            ossl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey",
                 f"{issuer}.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "36500",
                 "-sha256", "-extfile", f"{name}.ext")
            return ossl("x509", "-in", f"{name}.pem", "-outform", "DER")

        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "36500", "-keyout",
             "root.key", "-out", "root.pem", "-subj", "/CN=Fuzz Root", "-addext",
             "basicConstraints=critical,CA:TRUE")
        with open(os.path.join(d, "root.pem"), "rb") as f:
            bundle = f.read()
        inter = issue("inter", "root", "rsa:2048", "basicConstraints=critical,CA:TRUE")
        leaf_ext = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"
        rsa_leaf = issue("rsa", "root", "rsa:2048", leaf_ext)
        ossl("ecparam", "-name", "prime256v1", "-out", "p256.param")
        ec_leaf = issue("ec", "inter", "ec:p256.param", leaf_ext)

        server_random = bytes(range(32))

        def message(kind, body):
            return bytes([kind]) + be(len(body), 3) + body

        def record(kind, payload):
            return bytes([kind, 3, 3]) + be(len(payload), 2) + payload

        def hello(suite):
            return message(2, b"\x03\x03" + server_random + b"\x00" + be(suite, 2) + b"\x00")

        def certificate(*ders):
            chain = b"".join(be(len(c), 3) + c for c in ders)
            return message(11, be(len(chain), 3) + chain)

        x25519 = bytes.fromhex("0300 1d20 8520f0098930a754748b7ddcb43ef75a"
                               "0dbf3a0d26381af4eba4a98eaa9b4e6a")
        p256 = bytes.fromhex("0300 1741 04 6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0"
                             "f4a13945d898c296 4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ece"
                             "cbb6406837bf51f5")

        def key_exchange(params, key, algorithm):
            signature = ossl("dgst", "-sha256", "-sign", key,
                             data=b"\x5a" * 32 + server_random + params)
            return message(12, params + be(algorithm, 2) + be(len(signature), 2) + signature)

        done = message(14, b"")
        request = message(13, b"\x01\x01\x00\x02\x04\x01\x00\x00")
        ccs = b"\x14\x03\x03\x00\x01\x01"
        rsa_chain, ec_chain = certificate(rsa_leaf), certificate(ec_leaf, inter)
        flights = {
            "rsa-x25519-gcm": [hello(0xc02f), rsa_chain,
                               key_exchange(x25519, "rsa.key", 0x0401), done],
            "rsa-p256-cbc": [hello(0xc027), rsa_chain, key_exchange(p256, "rsa.key", 0x0401),
                             request, done],
            "rsa-transport-cbc": [hello(0x003c), rsa_chain, done],
            "rsa-transport-gcm": [hello(0x009c), rsa_chain, request, done],
            "rsa-transport-cbc256": [hello(0x003d), rsa_chain, done],
            "ec-x25519-gcm": [hello(0xc02b), ec_chain, key_exchange(x25519, "ec.key", 0x0403),
                              done],
            "ec-p256-cbc": [hello(0xc023), ec_chain, key_exchange(p256, "ec.key", 0x0403), done],
            # A list too short to hold the certificate its first length claims.
            "short-list": [hello(0xc02f), b"\x0b\x00\x00\x06\x00\x00\x00\x00\x01\x00"],
        }
        os.makedirs(os.path.join(out, "tls_handshake"), exist_ok=True)
        for name, messages in flights.items():
            one_each = b"".join(record(22, m) for m in messages)
            for checks in (3, 1, 0):
                with open(os.path.join(out, "tls_handshake", f"{name}-{checks}"), "wb") as f:
                    f.write(bytes([checks]) + one_each + ccs + record(22, bytes(40)))
            with open(os.path.join(out, "tls_handshake", f"{name}-one-record"), "wb") as f:
                f.write(b"\x03" + record(22, b"".join(messages)))
    with open(os.path.join(out, "tls_bundle.pem"), "wb") as f:
        f.write(bundle)

    def piece(control, data):
        return bytes([control]) + be(len(data), 2) + data

    streams = {
        "data": piece(0, b"HTTP/1.1 200 OK\r\n\r\nhello"),
        "empty-data": piece(0, b"") + piece(0, b"x"),
        "warning-then-data": piece(1, b"\x01\x5a") + piece(0, b"after the warning"),
        "close-notify": piece(0, b"last") + piece(1, b"\x01\x00") + piece(0, b"ignored"),
        "fatal-alert": piece(1, b"\x02\x28"),
        "short-alert": piece(1, b"\x02"),
        "handshake-after": piece(2, b"\x00\x00\x00\x00"),
        "change-cipher-spec": piece(3, b"\x01"),
        "largest": piece(0, bytes(range(256)) * 64),
        "tampered": piece(0, b"one") + piece(0x40 | 0x0c, b"two, flipped"),
        "raw": piece(0x80, b"\x17\x03\x03\x00\x05hello"),
        "cut": piece(0, b"whole") + piece(0x80, b"\x17\x03\x03\x00\x40abc"),
        "many": b"".join(piece(0, bytes([i]) * i) for i in range(1, 40)),
    }
    os.makedirs(os.path.join(out, "tls_records"), exist_ok=True)
    for name, stream in streams.items():
        for suite in range(4):
            with open(os.path.join(out, "tls_records", f"{name}-{suite}"), "wb") as f:
                f.write(bytes([suite]) + stream)


tls_seeds(out)
open(os.path.join(out, "stamp"), "w").close()
