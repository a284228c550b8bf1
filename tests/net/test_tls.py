#!/usr/bin/env python3
# ssl_client and the built-in TLS 1.2 client against openssl s_server on
# 127.0.0.1 (every suite and key exchange offered, RSA 2048/4096/e=3 and
# ECDSA P-256 certificates, X25519 and P-256 groups, small fragments, a
# certificate request, an intermediate), chains under P-384 and SHA-384/512
# issuers (also through wget), the certificate refusals, and
# Python fakes: canned records, a bit-flipping man in the middle, a
# ClientHello capture and hostile flights made by hand (short certificate
# lists, costly keys, ephemeral keys outside their group, an oversized
# record), chains whose issuers constrain what lies below them, and
# chains built field by field: trusted certificates that may not issue,
# issuers of one name tried in turn, a signature that is not strict DER.
# Certificates are made per run.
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

# What issuers allow below them: name constraints, path lengths, key usages
# and critical extensions, each refused or sound as its issuer says.
if not ARM:
    tlspeers.make_constrained_chains(pki)
    for name, _, _, _, reason in tlspeers.CONSTRAINED_CHAINS:
        port = servers.start(name)
        if reason:
            cases.append(Case(f"constraints refused {name}", ["ssl_client", f"localhost:{port}"],
                              stdin=REQUEST, stdout=b"", stderr=VERIFY + reason + "\n",
                              status=1, env=ENV))
        else:
            cases.append(Case(f"constraints sound {name}", ["ssl_client", f"localhost:{port}"],
                              stdin=REQUEST, stdout=body_ok, stderr=b"", env=ENV))

# Chains under ECDSA issuers other than P-256 with SHA-256, each with a root
# of its own, through ssl_client and through wget's built-in client (no
# openssl on its PATH).  A P-521 key is not checked; an intermediate with
# the right name and another key is a bad signature.  Under qemu-arm: the
# P-384 root through ssl_client only.
NO_OPENSSL = os.path.join(root, "bin")
os.makedirs(NO_OPENSSL)
P384_ROOT = ("P-384 Root", "P-384", "sha384")
P384_CA = ("P-384 CA", "P-384", "sha384")
ECDSA_CHAINS = [
    ("p256_sha384", [("P-256 Root", "P-256", "sha384")], None, None),
    ("p384_root", [P384_ROOT], None, None),
    ("p384_inter", [P384_ROOT, P384_CA], None, None),
    ("p384_sha512", [("P-384 Root 512", "P-384", "sha512"), ("P-384 CA 512", "P-384", "sha512")],
     None, None),
    ("rsa_p384", [("RSA Root", "RSA", "sha256"), ("P-384 CA under RSA", "P-384", "sha384")],
     None, None),
    ("p521_inter", [("P-256 Root 521", "P-256", "sha256"), ("P-521 CA", "P-521", "sha512")],
     None, "unsupported signature algorithm"),
    ("p384_impostor", [P384_ROOT, P384_CA], "p384_inter", "bad signature"),
]
if ARM:
    ECDSA_CHAINS = [ECDSA_CHAINS[1]]
for name, issuers, anchors, reason in ECDSA_CHAINS:
    pki.signed_chain(name, issuers)
    port = servers.start(name)
    env = {"SSL_CERT_FILE": pki.path(f"{anchors or name}.root.pem")}
    wget = ["wget", "-q", "-O", "-", f"https://localhost:{port}/data.bin"]
    if reason is None:
        cases.append(Case(f"chain {name}", ["ssl_client", f"localhost:{port}"], stdin=REQUEST,
                          stdout=body_ok, stderr=b"", env=env))
        wget_case = Case(f"chain {name} (wget)", wget, stdout=lambda out: out == BODY,
                         env=dict(env, PATH=NO_OPENSSL))
    else:
        cases.append(Case(f"refused chain {name}", ["ssl_client", f"localhost:{port}"],
                          stdin=REQUEST, stderr=VERIFY + reason + "\n", status=1, env=env))
        wget_case = Case(f"refused chain {name} (wget)", wget, status=1,
                         stderr=re.compile(r"wget: TLS certificate verification failed: " +
                                           reason + r"\n[\s\S]*"),
                         env=dict(env, PATH=NO_OPENSSL))
    if not ARM:
        cases.append(wget_case)

# What the trusted certificate itself allows (dates, CA flag, key usage,
# critical extensions, path length and name constraints), another issuer
# of the same name when one fails, a strictly read ECDSA signature and the
# budgets of the search, each chain with a bundle of its own.  Under
# qemu-arm: a row of each kind.
ON_ARM = {"root_expired", "root_nc_dns_permits_other", "pinned_itself", "pinned_signs",
          "sig_long_form", "right_ca_second", "many_issuers", "nc_too_costly"}
for name, reason in tlspeers.make_anchor_chains(pki.dir):
    if ARM and name not in ON_ARM:
        continue
    port = servers.start(name)
    env = {"SSL_CERT_FILE": pki.path(f"{name}.trust.pem")}
    if reason is None:
        cases.append(Case(f"anchored {name}", ["ssl_client", f"localhost:{port}"],
                          stdin=REQUEST, stdout=body_ok, stderr=b"", env=env))
    else:
        cases.append(Case(f"refused {name}", ["ssl_client", f"localhost:{port}"],
                          stdin=REQUEST, stdout=b"", stderr=VERIFY + reason + "\n", status=1,
                          env=env))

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

# ---- Hostile flights made by hand ---------------------------------------------


def flight(*messages):
    """A FakeServer sending these handshake messages (or callables of the
    client random giving one) after the ClientHello; its port."""
    def build(client_random):
        return tlspeers.handshake_records(*(m(client_random) if callable(m) else m
                                            for m in messages))
    return tlspeers.FakeServer(tlspeers.scripted(build)).port


def refused(name, port, stderr, timeout=30):
    return Case(name, ["ssl_client", f"127.0.0.1:{port}"], stdout=b"", stderr=stderr, status=1,
                env=ENV, timeout=timeout)


# Certificate lists too short for the first length they give, which used to
# wrap the unsigned length checks (list length, first certificate's length).
for list_length, first_length in [(0, 0x100), (1, 0xffff), (0, 0xfffff0)]:
    body = list_length.to_bytes(3, "big") + first_length.to_bytes(3, "big")
    port = flight(tlspeers.server_hello(0xc02f), tlspeers.handshake_message(11, body))
    cases.append(refused(f"certificate list {list_length} first {first_length:#x}", port,
                         "ssl_client: tls error at line 1861 cipher:c02f\n"))

# Keys no real certificate uses, refused before any work is done with them:
# in an unanchored intermediate (the first used to cost hours: a 32768-bit
# modulus with a 16384-byte exponent) and as the key-transport key.
LEAF_KEY = tlspeers.odd_number(2048, 1)


def costly_chain(*keys):
    """The leaf's signature is as long as the first CA's modulus: checking
    it would mean the work with that key."""
    certs = [tlspeers.made_certificate("leaf", "CA 1", LEAF_KEY, 65537, ip="127.0.0.1",
                                       signature_length=(keys[0][0].bit_length() + 7) // 8)]
    for i, (modulus, exponent) in enumerate(keys, 1):
        certs.append(tlspeers.made_certificate(f"CA {i}", f"CA {i + 1}", modulus, exponent,
                                               ca=True))
    return flight(tlspeers.server_hello(0xc02f), tlspeers.certificate_message(*certs),
                  tlspeers.SERVER_HELLO_DONE)


KEY_REFUSED = "ssl_client: TLS certificate verification failed: "
BIG = tlspeers.odd_number(16384, 2)
for name, port, reason in [
    ("huge modulus and exponent",
     costly_chain((tlspeers.odd_number(32768, 3), tlspeers.odd_number(16384 * 8, 4))),
     "RSA modulus above 16384 bits"),
    ("65-bit exponent", costly_chain((tlspeers.odd_number(4096, 5), 2 ** 64 + 1)),
     "RSA exponent above 64 bits"),
    ("even exponent", costly_chain((tlspeers.odd_number(2048, 6), 65536)),
     "RSA exponent even or below 3"),
    ("exponent 1", costly_chain((tlspeers.odd_number(2048, 7), 1)),
     "RSA exponent even or below 3"),
    ("three 16384-bit keys", costly_chain(*[(BIG, 2 ** 64 - 1)] * 3),
     "chain too costly to check"),
]:
    cases.append(refused(f"refused key: {name}", port, KEY_REFUSED + reason + "\n"))
port = flight(tlspeers.server_hello(0x003c), tlspeers.certificate_message(
    tlspeers.made_certificate("leaf", "CA 1", tlspeers.odd_number(32768, 8), 3,
                              ip="127.0.0.1")), tlspeers.SERVER_HELLO_DONE)
cases.append(refused("refused key: huge key-transport key", port,
                     KEY_REFUSED + "RSA modulus above 16384 bits\n"))

# Ephemeral keys that are no points of their group (signed by the trusted
# leaf, so that only the key itself is wrong): a P-256 point off the curve
# (the generator with y + 1) and the X25519 point 0, whose shared secret is
# zero.
LEAF = tlspeers.pem_to_der(pki.path("rsa2048.pem"))
P256_OFF_CURVE = bytes.fromhex(
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f6")
for name, params, message in [
    ("P-256 point off the curve", b"\x03\x00\x17\x41\x04" + P256_OFF_CURVE,
     "server's P-256 point is not on the curve"),
    ("X25519 key 0", b"\x03\x00\x1d\x20" + bytes(32), "server's X25519 key is of small order"),
]:
    port = flight(tlspeers.server_hello(0xc02f), tlspeers.certificate_message(LEAF),
                  lambda client_random, params=params: tlspeers.signed_key_exchange(
                      params, pki.path("rsa2048.key"), client_random),
                  tlspeers.SERVER_HELLO_DONE)
    cases.append(Case(f"refused {name}", ["ssl_client", f"localhost:{port}"], stdout=b"",
                      stderr=f"ssl_client: {message}\n", status=1, env=ENV))

# A record of more than 16384 bytes of plain text: a ServerHello with a
# message behind it that makes the record one byte too long.
hello = tlspeers.server_hello(0xc02f)
overflow = hello + tlspeers.handshake_message(0, bytes(16385 - len(hello) - 4))
port = tlspeers.FakeServer(canned(b"\x16\x03\x03\x40\x01" + overflow)).port
cases.append(refused("record overflow", port,
                     "ssl_client: TLS record overflow: 16385 bytes of plain text\n"))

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
