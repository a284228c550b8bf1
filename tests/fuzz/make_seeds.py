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
# Two blocks, cut right after the byte that ends the first.
two_blocks = peers["bzip2-1"][2](b"".join(b"%d\n" % i for i in range(1, 25001)))
with open(os.path.join(out, "bzip2", "bzip2-1-cut-after-block"), "wb") as f:
    f.write(two_blocks[:(corpus.bz2_block_ends(two_blocks)[0] + 7) // 8])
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


def dhcp_seeds(out):
    """Inputs of fuzz_dhcp: DHCPv4 packets as a server sends them (the
    fixed part, the cookie, options; overload; flawed ones), and DHCPv6
    REPLY options after a byte saying which IAs were asked for and their
    two IAIDs."""
    def opt(code, data):
        return bytes([code, len(data)]) + data

    def v4(options, sname=b"", file=b"", pad=True):
        head = bytes([2, 1, 6, 0]) + b"\x12\x34\x56\x78" + b"\0" * 8 + bytes([10, 9, 0, 50])
        head += b"\0" * 8 + bytes.fromhex("020000000001").ljust(16, b"\0")
        body = head + sname.ljust(64, b"\0") + file.ljust(128, b"\0") + bytes([99, 130, 83, 99])
        body += options
        return body.ljust(300, b"\0") if pad else body

    names = b"\x07example\x04test\x00\x03lan\xc0\x00"
    v4_seeds = {
        "ack": v4(opt(53, b"\5") + opt(54, bytes([10, 9, 0, 1])) + opt(51, b"\0\0\x0e\x10")
                  + opt(1, bytes([255, 255, 255, 0])) + opt(3, bytes([10, 9, 0, 1]))
                  + opt(6, bytes([10, 9, 0, 1, 10, 9, 0, 2])) + opt(12, b"box")
                  + opt(15, b"example.test") + opt(119, names)
                  + opt(121, bytes([24, 10, 8, 0, 10, 9, 0, 1])) + opt(200, b"\1\2")
                  + opt(120, b"\0" + names) + opt(212, bytes([8, 40]) + bytes(16) + bytes(4))
                  + opt(2, b"\0\0\x0e\x10") + opt(26, b"\5\xdc") + b"\xff"),
        "overload": v4(opt(53, b"\2") + opt(52, b"\3") + b"\xff",
                       sname=opt(15, b"x.test") + b"\xff", file=opt(12, b"host") + b"\xff"),
        "zerotype": v4(b"\x35\x00\x05\xff"),
        "zerotype628": v4(b"\0" * 386 + b"\x35\x00", pad=False),
        "overrun": v4(opt(53, b"\5") + b"\x0c\xff" + b"h" * 100, pad=False),
        "search": v4(opt(53, b"\5") + opt(119, b"\x0ex\nnameserver 6\x016\x016\x016\x00"
                                        b"\x03a\x00b\x04test\x00") + b"\xff"),
    }

    def opt6(code, data):
        return struct.pack("!HH", code, len(data)) + data

    iaaddr = opt6(5, bytes.fromhex("20010db8" + "0" * 22 + "50") + struct.pack("!II", 300, 600))
    iaprefix = opt6(26, struct.pack("!IIB", 300, 600, 56) + bytes.fromhex("20010db8000102ff")
                    + bytes(8))
    na, pd = b"\1\2\3\4", b"\5\6\7\x08"
    common = opt6(2, b"\0\3\0\1\2\0\0\0\0\1") + opt6(23, bytes(16) * 2) + opt6(24, names)
    v6_seeds = {
        "reply": b"\3" + na + pd + common + opt6(3, na + bytes(8) + iaaddr)
        + opt6(25, pd + bytes(8) + iaprefix) + opt6(39, b"\0" + names[:14])
        + opt6(41, b"CET-1") + opt6(42, b"Europe/Paris") + opt6(59, b"tftp://x/y"),
        "status": b"\1" + na + pd + common
        + opt6(3, na + bytes(8) + opt6(13, b"\0\2none") + iaaddr),
        "flawed": b"\3" + na + pd + opt6(3, na + bytes(8) + opt6(5, bytes(16) + bytes(8)) + iaaddr)
        + opt6(25, pd + bytes(8) + opt6(26, struct.pack("!IIB", 1, 2, 200) + bytes(16)))
        + opt6(39, b"\x09raw"),
    }
    for name, seeds in (("dhcp4", v4_seeds), ("dhcp6", v6_seeds)):
        os.makedirs(os.path.join(out, name), exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(out, name, seed), "wb") as f:
                f.write(data)


patch_seeds(out)
dhcp_seeds(out)


def nslookup_seeds(out):
    """Inputs of fuzz_nslookup: the query's type, a flags byte (1: -debug),
    the name and a NUL, then a server's reply to the query nslookup builds
    (ID 0x1234): answers of each type it prints, an error code, and replies
    that answer another question, are a query, or are cut short."""
    def name(text):
        return b"".join(bytes([len(x)]) + x.encode() for x in text.split(".") if x) + b"\0"

    def rr(rtype, rdata, owner=b"\xc0\x0c"):
        return owner + struct.pack(">HHIH", rtype, 1, 300, len(rdata)) + rdata

    def reply(question, records=(), flags=0x8180, qdcount=1):
        return (struct.pack(">HHHHHH", 0x1234, flags, qdcount, len(records), 0, 0) + question +
                b"".join(records))

    def seed(qtype, host, make, debug=0):
        question = name(host) + struct.pack(">HH", qtype, 1)
        return struct.pack(">HB", qtype, debug) + host.encode() + b"\0" + make(question)

    www = "www.example.test"
    soa = name("ns1.example.test") + b"\5admin\xc0\x0c" + struct.pack(">IIIII", 1, 2, 3, 4, 5)
    seeds = {
        "a": seed(1, www, lambda q: reply(q, [rr(1, bytes([192, 0, 2, 10]))])),
        "aaaa-aa": seed(28, www, lambda q: reply(q, [rr(28, bytes(15) + b"\1")], 0x8580), 1),
        "cname": seed(1, "alias.example.test", lambda q: reply(
            q, [rr(5, b"\3www\xc0\x12"), rr(1, bytes([192, 0, 2, 10]), b"\3www\xc0\x12")])),
        "mx": seed(15, "example.test", lambda q: reply(q, [rr(15, b"\0\x0a\4mail\xc0\x0c")])),
        "txt": seed(16, "example.test", lambda q: reply(q, [rr(16, b"\x0bhello world")])),
        "srv": seed(33, "_http._tcp.example.test", lambda q: reply(
            q, [rr(33, struct.pack(">HHH", 1, 2, 80) + name(www))])),
        "soa-ns": seed(6, "example.test", lambda q: reply(
            q, [rr(6, soa), rr(2, b"\3ns1\xc0\x0c"), rr(2, b"\3ns2\xc0\x0c")])),
        "ptr": seed(12, "10.2.0.192.in-addr.arpa", lambda q: reply(q, [rr(12, name(www))])),
        "nxdomain": seed(1, "nope.example.test", lambda q: reply(q, flags=0x8183)),
        "other-name": seed(1, www, lambda q: reply(name("evil.test") + q[-4:],
                                                   [rr(1, bytes([6, 6, 6, 6]))])),
        "query": seed(1, www, lambda q: reply(q, [rr(1, bytes(4))], 0x0100)),
        "short": seed(1, www, lambda q: reply(q, [rr(1, bytes([192, 0, 2, 10]))])[:-3]),
        "loop": seed(2, "x.test", lambda q: reply(q, [rr(2, b"\xc0\x1a", b"\xc0\x18")])),
        "unknown-type": seed(99, "x.test", lambda q: reply(q, [rr(99, b"abc"), rr(255, b"")])),
    }
    os.makedirs(os.path.join(out, "nslookup"), exist_ok=True)
    for key, data in seeds.items():
        with open(os.path.join(out, "nslookup", key), "wb") as f:
            f.write(data)


nslookup_seeds(out)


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

        def issue(name, issuer, key_spec, ext, cn=None):
            ossl("req", "-newkey", key_spec, "-nodes", "-keyout", f"{name}.key", "-out",
                 f"{name}.csr", "-subj", f"/CN={cn or name}")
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
        # A CA of the leaf's issuer name with another key, sent first.
        impostor = issue("impostor", "root", "rsa:2048", "basicConstraints=critical,CA:TRUE",
                         cn="inter")
        # A chain whose CAs constrain what lies below them (path length, key
        # usage, names of several types) over a leaf with usages and an
        # extension the check does not know.
        nc_inter = issue("ncinter", "root", "ec:p256.param", "\n".join([
            "basicConstraints=critical,CA:TRUE,pathlen:1",
            "keyUsage=critical,keyCertSign,cRLSign",
            "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
            "excluded;DNS:x.bad.localhost,excluded;IP:::1/ffff:ffff::,excluded;email:example.org"]))
        nc_sub = issue("ncsub", "ncinter", "ec:p256.param",
                       "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=keyCertSign")
        nc_leaf = issue("ncleaf", "ncsub", "ec:p256.param", "\n".join([
            "basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
            "extendedKeyUsage=serverAuth,clientAuth",
            "subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1", "1.2.3.4.5=ASN1:NULL"]))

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
        nc_chain = certificate(nc_leaf, nc_sub, nc_inter)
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
            "ec-second-issuer-gcm": [hello(0xc02b), certificate(ec_leaf, impostor, inter),
                                     key_exchange(x25519, "ec.key", 0x0403), done],
            "ec-constrained-gcm": [hello(0xc02b), nc_chain,
                                   key_exchange(x25519, "ncleaf.key", 0x0403), done],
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


def archive_seeds(out):
    """Inputs of fuzz_archive: tar archives in the GNU, pax and ustar
    layouts (long names and links, pax records, base-256 numbers, a volume
    label, hostile names), newc and crc cpio archives with hard links, ar
    archives with a symbol and a long-name table, and zip files (stored,
    deflated, Unix modes, a link), each of these last behind unzip's
    control byte; the member-name path gets hostile tar and cpio archives
    behind its control byte (strip count, format); rpm's queries get a
    package (configuration and documentation files, a link) behind each
    of their control bytes, and one whose base-name entry claims
    0xFFFFFFF0 names behind -qpd's and -qpc's."""
    import io
    import tarfile
    import zipfile
    import archtools as at

    def save(target, name, data):
        os.makedirs(os.path.join(out, target), exist_ok=True)
        with open(os.path.join(out, target, name), "wb") as f:
            f.write(data)

    def tar_end(*members):
        return b"".join(members) + b"\0" * 1024

    def reg(name, data=b"x\n", **fields):
        return at.raw_tar_header(name, size=len(data), **fields) + at.pad512(data)

    def gnu_long(kind, text, then):
        text += b"\0"
        return (at.raw_tar_header(b"././@LongLink", size=len(text), typeflag=kind) +
                at.pad512(text) + then)

    tree = [({"name": "dir", "type": tarfile.DIRTYPE, "mode": 0o755}, None),
            ({"name": "dir/file", "uname": "root", "gname": "root"}, b"data\n"),
            ({"name": "dir/link", "type": tarfile.SYMTYPE, "linkname": "file"}, None),
            ({"name": "dir/hard", "type": tarfile.LNKTYPE, "linkname": "dir/file"}, None),
            ({"name": "fifo", "type": tarfile.FIFOTYPE}, None),
            ({"name": "null", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}, None),
            ({"name": "d" * 60 + "/" + "n" * 80}, b"prefix and name\n"),
            ({"name": "long/" + "l" * 150, "type": tarfile.SYMTYPE, "linkname": "t" * 120}, None)]
    for fmt, label in ((tarfile.GNU_FORMAT, "gnu"), (tarfile.PAX_FORMAT, "pax"),
                       (tarfile.USTAR_FORMAT, "ustar")):
        members = tree if fmt != tarfile.USTAR_FORMAT else tree[:7]
        save("tar", label, at.tar_bytes(members, fmt))
    save("tar", "pax-numbers", at.tar_bytes(
        [({"name": "big", "uid": 1 << 30, "gid": 1 << 25, "mtime": 1.5,
           "pax_headers": {"comment": "x", "mtime": "-1.25"}}, b"x\n")], tarfile.PAX_FORMAT))
    save("tar", "pax-raw", tar_end(
        at.pax_member(b"short", [(b"path", b"a/very/long/path"), (b"linkpath", b"target"),
                                 (b"size", b"3"), (b"uid", b"7"), (b"mtime", b"12.5")],
                      data=b"abc"),
        at.raw_tar_header(b"g", size=len(at.pax_record(b"path", b"x")), typeflag=b"g") +
        at.pad512(at.pax_record(b"path", b"x")), reg(b"after")))
    save("tar", "base256", tar_end(reg(b"b", b"y" * 5, size_field=b"\x80" + b"\0" * 10 + b"\5")))
    save("tar", "volume", tar_end(at.raw_tar_header(b"label", typeflag=b"V"), reg(b"v")))
    hostile = tar_end(reg(b"../../x//etc/evil"), reg(b"a//abs1"), reg(b"/abs"), reg(b"a/.."),
                      reg(b"a/../../b"), at.raw_tar_header(b"b//h", typeflag=b"1", linkname=b"a//abs1"),
                      at.raw_tar_header(b"c/h", typeflag=b"1", linkname=b"../../t"),
                      gnu_long(b"L", b"x//" + b"n" * 110, reg(b"ignored")),
                      gnu_long(b"K", b"//k" * 40, at.raw_tar_header(b"k//h", typeflag=b"1")))
    save("tar", "hostile", hostile)

    newc = at.newc_archive([("dir", 0o40755, b"", 2, 1), ("dir/file", 0o100644, b"data\n", 1, 2),
                            ("dir/h1", 0o100644, b"", 3, 3), ("dir/h2", 0o100644, b"", 3, 3),
                            ("dir/h3", 0o100644, b"shared\n", 3, 3), ("dir/sym", 0o120777, b"file", 1, 4),
                            ("lone", 0o100644, b"", 2, 5), ("/abs", 0o100644, b"a", 1, 6),
                            ("../up", 0o100644, b"u", 1, 7)])
    save("cpio", "newc", newc)
    save("cpio", "crc", newc.replace(b"070701", b"070702"))

    ar = at.ar_bytes([("/", b"\0\0\0\0"), ("//", b"a-very-long-member-name.o/\nother.o/\n"),
                      ("/0", b"first\n"), ("/27", b"odd"), ("short.o/", b"x")])
    save("ar", "gnu", ar)
    save("ar", "plain", at.ar_bytes([("debian-binary", b"2.0\n"), ("control.tar.gz", b"c" * 9)]))

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method, mode in (
                ("dir/", b"", zipfile.ZIP_STORED, None),
                ("dir/stored", b"stored\n", zipfile.ZIP_STORED, None),
                ("dir/deflated", b"deflated " * 40, zipfile.ZIP_DEFLATED, None),
                ("exe", b"#!/bin/sh\n", zipfile.ZIP_STORED, 0o104755),
                ("link", b"exe", zipfile.ZIP_STORED, 0o120777),
                ("../up", b"u", zipfile.ZIP_STORED, None)):
            info = zipfile.ZipInfo(name, (2020, 9, 13, 12, 26, 40))
            info.compress_type = method
            if mode:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    for control in range(4):
        save("unzip", f"zip-{control}", bytes([control]) + buf.getvalue())

    hostile_newc = at.newc_archive([("x//etc/evil", 0o100644, b"e", 1, 1),
                                    ("a/b/h", 0o100644, b"", 2, 2), ("a//c", 0o100644, b"d", 2, 2),
                                    ("../../x//y", 0o40755, b"", 2, 3)])
    for strip in range(4):
        save("member_names", f"tar-{strip}", bytes([strip]) + hostile)
        save("member_names", f"cpio-{strip}", bytes([4 | strip]) + hostile_newc)

    package = at.rpm_package([("/etc/demo.conf", 0o100644, b"conf\n", 1, "root", "root"),
                              ("/usr/share/doc/demo/README", 0o100644, b"read\n", 2, "root", "root"),
                              ("/usr/bin/demo", 0o104755, b"#!/bin/sh\n", 0, "nobody", "root"),
                              ("/usr/bin/l", 0o120777, b"demo", 0, "root", "root")])
    for control in range(8):
        save("rpm", f"rpm-{control}", bytes([control]) + package)
    claiming = at.rpm_entry_changed(package, 1, 1117, count=0xFFFFFFF0)
    save("rpm", "base-names-claiming-qpd", b"\3" + claiming)
    save("rpm", "base-names-claiming-qpc", b"\4" + claiming)


archive_seeds(out)
open(os.path.join(out, "stamp"), "w").close()
