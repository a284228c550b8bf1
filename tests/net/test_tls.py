#!/usr/bin/env python3
# ssl_client and the built-in TLS 1.2 client against openssl s_server on
# 127.0.0.1 (every suite and key exchange offered, RSA 2048/4096/e=3 and
# ECDSA P-256 certificates, X25519 and P-256 groups, small fragments, a
# certificate request, an intermediate), the certificate refusals, and
# Python fakes: canned records, a bit-flipping man in the middle and a
# ClientHello capture.  Certificates are made per run.
# ctest-labels: smoke
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
from pelharness import Case, machine_of, main_args, read_line, run, run_table, usage  # noqa: E402
import tlspeers  # noqa: E402

args = main_args()
# Under qemu-arm: one handshake per key exchange and the refusals.
ARM = machine_of(args.pelmora).startswith("arm")
tmp = tempfile.TemporaryDirectory(prefix="pelt.tls.")
root = tmp.name
pki = tlspeers.Pki(root, ["rsa2048", "expired", "selfsigned", "noname"] if ARM else None)
servers = tlspeers.SServers(root, pki)
BODY = os.urandom(70000)
with open(os.path.join(servers.www, "data.bin"), "wb") as f:
    f.write(BODY)
RESPONSE_SHA = None  # the -WWW reply wraps the body in a short header
ENV = {"SSL_CERT_FILE": pki.path("ca.pem")}
REQUEST = b"GET /data.bin HTTP/1.0\r\n\r\n"
USAGE = usage("ssl_client")


def body_ok(out):
    head, sep, body = out.partition(b"\r\n\r\n")
    return sep and head.startswith(b"HTTP/1.0 200") and \
        hashlib.sha256(body).digest() == hashlib.sha256(BODY).digest()


cases = []

# The matrix: (certificate, s_server options).
MATRIX = [
    ("rsa2048", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "X25519"]),
    ("rsa2048", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "P-256"]),
    ("rsa2048", ["-cipher", "ECDHE-RSA-AES128-SHA256", "-groups", "X25519"]),
    ("rsa2048", ["-cipher", "AES128-SHA256"]),
    ("rsa2048", ["-cipher", "AES256-SHA256"]),
    ("rsa2048", ["-cipher", "AES128-GCM-SHA256"]),
    ("rsa4096", ["-cipher", "AES128-GCM-SHA256"]),
    ("rsa4096", ["-cipher", "ECDHE-RSA-AES128-SHA256", "-groups", "P-256"]),
    ("rsa_e3", ["-cipher", "AES128-SHA256"]),
    ("rsa_e3", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "X25519"]),
    ("ecdsa", ["-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "X25519"]),
    ("ecdsa", ["-cipher", "ECDHE-ECDSA-AES128-SHA256", "-groups", "P-256"]),
    ("rsa2048", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-max_send_frag", "512"]),
    ("rsa2048", ["-cipher", "AES128-SHA256", "-max_send_frag", "512"]),
    ("rsa2048", ["-verify", "1"]),
    ("inter_leaf", []),
]
if ARM:
    MATRIX = [MATRIX[0], MATRIX[1], MATRIX[3]]
for cert, opts in MATRIX:
    port = servers.start(cert, *opts)
    cases.append(Case(f"matrix {cert} {' '.join(opts)}",
                      ["ssl_client", f"localhost:{port}"], stdin=REQUEST,
                      stdout=body_ok, stderr=b"", env=ENV))

# Host forms: an IP literal (no SNI; checked against the IP names), ::1.
port = servers.start("rsa2048")
cases += [
    Case("ip literal", ["ssl_client", f"127.0.0.1:{port}"], stdin=REQUEST, stdout=body_ok,
         env=ENV),
    Case("name from -n", ["ssl_client", "-n", "localhost", f"127.0.0.1:{port}"],
         stdin=REQUEST, stdout=body_ok, env=ENV),
]

VERIFY = "ssl_client: TLS certificate verification failed: "
refusals = [
    ("wrong name", "rsa2048", ["-n", "wrong.example"], "name does not match"),
    ("expired", "expired", [], "certificate expired"),
    ("self-signed", "selfsigned", [], "no trusted issuer"),
    ("no subjectAltName", "noname", [], "name does not match"),
]
for name, cert, extra, reason in refusals:
    port = servers.start(cert)
    cases.append(Case(f"refused {name}", ["ssl_client", *extra, f"localhost:{port}"],
                      stdin=REQUEST, stdout=b"", stderr=VERIFY + reason + "\n", status=1,
                      env=ENV))
# An unrelated bundle, and a missing one.
port = servers.start("rsa2048")
cases += [
    Case("refused other bundle", ["ssl_client", f"localhost:{port}"], stdin=REQUEST,
         stderr=VERIFY + "no trusted issuer\n", status=1,
         env={"SSL_CERT_FILE": pki.path("selfsigned.pem")}),
    Case("refused missing bundle", ["ssl_client", f"localhost:{port}"], stdin=REQUEST,
         stderr=VERIFY + "can't read the trusted certificates\n", status=1,
         env={"SSL_CERT_FILE": pki.path("nothing.pem")}),
    # Without a name only the chain is checked.
    Case("-s without a name checks the chain", ["ssl_client", "-s", "3"], stdin=REQUEST,
         stdout=body_ok, env=ENV),
]
# The P-384 key signs with a hash the client did not offer: the server gives up.
if not ARM:
    port = servers.start("p384", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256")
    cases.append(Case("refused P-384 key", ["ssl_client", f"localhost:{port}"],
                      stdin=REQUEST,
                      stderr=re.compile(r"ssl_client: (TLS error from peer \(alert code 40\): "
                                        r"handshake failure|" + re.escape(VERIFY) + r".*)\n"),
                      status=1, env=ENV))
port = servers.start("rsa2048", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305")
cases.append(Case("unoffered suite", ["ssl_client", f"localhost:{port}"], stdin=REQUEST,
                  stderr="ssl_client: TLS error from peer (alert code 40): handshake failure\n",
                  status=1, env=ENV))
port = servers.start("rsa2048", "-servername", "only.example", "-servername_fatal",
                     "-cert2", pki.path("selfsigned.pem"), "-key2", pki.path("selfsigned.key"))
cases.append(Case("SNI mismatch", ["ssl_client", f"localhost:{port}"], stdin=REQUEST,
                  stderr="ssl_client: TLS error from peer (alert code 112): unrecognized name\n",
                  status=1, env=ENV))


# ---- Python fakes -------------------------------------------------------------

hellos = []


def capture_hello(server, conn):
    hellos.append(tlspeers.recv_record(conn))


def canned(records):
    def handler(server, conn):
        tlspeers.recv_record(conn)
        conn.sendall(records)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(4096):
            pass
    return handler


capture = tlspeers.FakeServer(capture_hello)
bad_version = tlspeers.FakeServer(canned(b"\x16\x03\x01\x00\x02\x02\x00"))
too_long = tlspeers.FakeServer(canned(b"\x16\x03\x03\x48\x01"))
short = tlspeers.FakeServer(canned(b"\x16\x03\x03\x00\x40" + b"\x02" * 10))
fatal = tlspeers.FakeServer(canned(b"\x15\x03\x03\x00\x02\x02\x2a"))
port = servers.start("rsa2048", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256")
port_cbc = servers.start("rsa2048", "-cipher", "AES128-SHA256")
# The server's records: hello, certificate, key exchange (ECDHE only),
# hello done, change cipher spec, Finished (the first protected one), data.
flip_finished = tlspeers.BitFlipper(port, 6)
flip_cbc = tlspeers.BitFlipper(port_cbc, 5)
flip_data = tlspeers.BitFlipper(port, 7)

INTEGRITY = "ssl_client: TLS record integrity check failed\n"
cases += [
    Case("bad version", ["ssl_client", f"127.0.0.1:{bad_version.port}"],
         stderr="ssl_client: got bad TLS record (len:7) while expecting handshake record\n"
                " 16 03 01 00 02 02 00\n", status=1, env=ENV),
    Case("record too long", ["ssl_client", f"127.0.0.1:{too_long.port}"],
         stderr="ssl_client: got bad TLS record (len:5) while expecting handshake record\n"
                " 16 03 03 48 01\n", status=1, env=ENV),
    Case("short read", ["ssl_client", f"127.0.0.1:{short.port}"],
         stderr="ssl_client: short read, have only 15\n", status=1, env=ENV),
    Case("fatal alert", ["ssl_client", f"127.0.0.1:{fatal.port}"],
         stderr="ssl_client: TLS error from peer (alert code 42): 42\n", status=1, env=ENV),
    Case("tampered GCM finished", ["ssl_client", f"localhost:{flip_finished.port}"],
         stdin=REQUEST, stdout=b"", stderr=INTEGRITY, status=1, env=ENV),
    Case("tampered CBC finished", ["ssl_client", f"localhost:{flip_cbc.port}"],
         stdin=REQUEST, stdout=b"", stderr=INTEGRITY, status=1, env=ENV),
    Case("tampered application data", ["ssl_client", f"localhost:{flip_data.port}"],
         stdin=REQUEST, stdout=b"", stderr=INTEGRITY, status=1, env=ENV),
    Case("usage", ["ssl_client"], stderr=USAGE, status=1),
]

# -s with descriptor 3 connected to the server: run by hand below.
s_cases = [c for c in cases if c.argv[:2] == ["ssl_client", "-s"]]
cases = [c for c in cases if c not in s_cases]


def run_with_fd3(case):
    port = servers.start("rsa2048")
    sock = socket.create_connection(("127.0.0.1", port))
    fd = sock.fileno()

    def onto_fd3():
        if fd != 3:
            os.dup2(fd, 3)
        else:
            os.set_inheritable(3, True)

    p = subprocess.run(case.argv, executable=args.pelmora,
                       input=case.stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       close_fds=False, preexec_fn=onto_fd3, env=dict(os.environ, **case.env),
                       timeout=60)
    sock.close()
    return p


failures = 0
for c in s_cases:
    p = run_with_fd3(c)
    if p.returncode != 0 or not body_ok(p.stdout):
        print(f"FAIL {c.name}: status {p.returncode}, stderr {p.stderr!r}")
        failures += 1

# The ClientHello: 83 bytes without a name; SNI localhost otherwise.
r = run(args.pelmora, ["ssl_client", f"127.0.0.1:{capture.port}"], env=ENV)
r2 = run(args.pelmora, ["ssl_client", f"localhost:{capture.port}"], env=ENV)
tlspeers.wait_for(lambda: len(hellos) == 2, "two ClientHellos")
want = ("16030300530100004f0303", "00001000ffc023c027c02bc02f003c003d009c01000016"
        "000a000600040017001d000d00080006040104020403")
h = hellos[0].hex()
if len(hellos[0]) != 88 or h[:22] != want[0] or h[86:] != want[1]:
    print(f"FAIL ClientHello without a name: {h}")
    failures += 1
h2 = hellos[1]
if b"\x00\x00\x00\x0e\x00\x0c\x00\x00\x09localhost" not in h2 or len(h2) != 88 + 9 + 9:
    print(f"FAIL ClientHello with a name: {h2.hex()}")
    failures += 1

# A server that speaks first: its greeting, read together with its
# Finished, is shown before the client has anything to send.
greeter = tlspeers.FakeServer(tlspeers.greets_with_finished(
    pki.path("rsa2048.pem"), pki.path("rsa2048.key"), b"220 ready\r\n"))
p = subprocess.Popen(["ssl_client", "-e", f"localhost:{greeter.port}"], executable=args.pelmora,
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=dict(os.environ, **ENV))
try:
    got = read_line(p.stdout, "the greeting sent with the server's Finished", timeout=60)
    if got != b"220 ready\r\n":
        raise AssertionError(f"got {got!r}")
except AssertionError as e:
    print(f"FAIL greeting with the Finished: {e}")
    failures += 1
finally:
    p.kill()
    p.communicate()

try:
    run_table(args, cases)
except SystemExit as e:
    servers.stop()
    sys.exit(1 if (e.code or failures) else 0)
