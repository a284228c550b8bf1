"""Peers for the TLS client tests: throwaway certificates made per run,
openssl s_server on 127.0.0.1 (port from its ACCEPT line) and small Python
fakes.  Standard library only."""

import base64
import ipaddress
import os
import socket
import subprocess
import threading
import time

DAYS = ["-days", "2"]


def openssl(*args, cwd=None, env=None):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for(predicate, what, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


class Pki:
    """A root CA (RSA 2048) with an intermediate, and leaf certificates
    named by their key: rsa2048, rsa4096, rsa_e3, ecdsa, p384, a leaf
    under the intermediate (inter_leaf), an expired one and a self-signed
    one.  Every leaf is for localhost, 127.0.0.1 and ::1."""

    SAN = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

    def __init__(self, root, leaves=None):
        self.dir = os.path.join(root, "pki")
        os.makedirs(self.dir, exist_ok=True)
        d = self.dir
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", *DAYS, "-keyout", "ca.key",
                "-out", "ca.pem", "-subj", "/CN=Pelmora Test Root", "-addext",
                "basicConstraints=critical,CA:TRUE", cwd=d)
        self._key("inter", "rsa:2048")
        self._sign("inter", "ca", ["basicConstraints=critical,CA:TRUE"])
        wanted = leaves or ["rsa2048", "rsa4096", "rsa_e3", "ecdsa", "p384", "inter_leaf",
                            "expired", "selfsigned", "noname"]
        for name in wanted:
            if name == "rsa4096":
                self._key(name, "rsa:4096")
            elif name == "rsa_e3":
                openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-pkeyopt", "rsa_keygen_pubexp:3", "-out", "rsa_e3.key", cwd=d)
            elif name == "ecdsa":
                openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", "ecdsa.key", cwd=d)
            elif name == "p384":
                openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384",
                        "-out", "p384.key", cwd=d)
            else:
                self._key(name, "rsa:2048")
            if name == "selfsigned":
                openssl("req", "-x509", "-key", "selfsigned.key", "-out", "selfsigned.pem",
                        *DAYS, "-subj", "/CN=localhost", "-addext", self.SAN, cwd=d)
                continue
            ext = ["basicConstraints=CA:FALSE"]
            if name != "noname":
                ext.append(self.SAN)
            if name == "inter_leaf":
                self._sign(name, "inter", ext)
                with open(self.path("inter_leaf.chain"), "w") as f:
                    f.write(open(self.path("inter.pem")).read())
            elif name == "expired":
                # Valid from 2001 to 2002.
                self._sign(name, "ca", ext, dates=("20010101000000Z", "20020101000000Z"))
            else:
                self._sign(name, "ca", ext)

    def _key(self, name, spec):
        openssl("req", "-newkey", spec, "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.csr", "-subj", "/CN=" + name, cwd=self.dir)

    def _sign(self, name, issuer, ext, dates=None):
        d = self.dir
        if not os.path.exists(os.path.join(d, f"{name}.csr")):
            openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj",
                    "/CN=" + name, cwd=d)
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write("\n".join(ext) + "\n")
        if dates:
            # openssl ca takes explicit dates; x509 -req does not.
            conf = os.path.join(d, "ca.cnf")
            os.makedirs(os.path.join(d, "db"), exist_ok=True)
            open(os.path.join(d, "db", "index"), "w").close()
            with open(conf, "w") as f:
                f.write("[ca]\ndefault_ca=c\n[c]\ndatabase=db/index\nnew_certs_dir=db\n"
                        "serial=db/serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n")
            with open(os.path.join(d, "db", "serial"), "w") as f:
                f.write("1000\n")
            openssl("ca", "-batch", "-config", conf, "-cert", f"{issuer}.pem", "-keyfile",
                    f"{issuer}.key", "-in", f"{name}.csr", "-out", f"{name}.pem", "-startdate",
                    dates[0], "-enddate", dates[1], "-extfile", f"{name}.ext", "-notext", cwd=d)
            return
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey",
                f"{issuer}.key", "-CAcreateserial", "-out", f"{name}.pem", *DAYS, "-sha256",
                "-extfile", f"{name}.ext", cwd=d)

    def path(self, name):
        return os.path.join(self.dir, name)

    def signed_chain(self, name, issuers):
        """A P-256 leaf for localhost (name.pem, name.key) under a chain of
        its own: issuers goes from the root down as (common name, key,
        digest) with the key "RSA" or an EC curve ("P-384"), each signing
        the next certificate with its digest.  The root goes to
        name.root.pem, the intermediates to name.chain."""
        d = self.dir
        keys = {"RSA": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]}
        stem = [f"{name}.{i}" for i in range(len(issuers))] + [name]
        for i, (cn, key, digest) in enumerate(issuers + [("localhost", "P-256", None)]):
            openssl("genpkey", *keys.get(key, ["-algorithm", "EC", "-pkeyopt",
                                                f"ec_paramgen_curve:{key}"]),
                    "-out", f"{stem[i]}.key", cwd=d)
            ca = i < len(issuers)
            ext = ["basicConstraints=critical,CA:TRUE"] if ca else ["basicConstraints=CA:FALSE",
                                                                     self.SAN]
            with open(os.path.join(d, f"{stem[i]}.ext"), "w") as f:
                f.write("\n".join(ext) + "\n")
            if i == 0:
                openssl("req", "-x509", "-key", f"{stem[i]}.key", "-out", f"{stem[i]}.pem", *DAYS,
                        "-subj", "/CN=" + cn, "-addext", ext[0], cwd=d)
                continue
            openssl("req", "-new", "-key", f"{stem[i]}.key", "-out", f"{stem[i]}.csr", "-subj",
                    "/CN=" + cn, cwd=d)
            openssl("x509", "-req", "-in", f"{stem[i]}.csr", "-CA", f"{stem[i - 1]}.pem",
                    "-CAkey", f"{stem[i - 1]}.key", "-CAcreateserial", "-out", f"{stem[i]}.pem",
                    *DAYS, "-" + issuers[i - 1][2], "-extfile", f"{stem[i]}.ext", cwd=d)
        os.replace(self.path(stem[0] + ".pem"), self.path(name + ".root.pem"))
        if len(issuers) > 1:
            with open(self.path(name + ".chain"), "w") as f:
                for s in reversed(stem[1:-1]):
                    f.write(open(self.path(s + ".pem")).read())


class SServers:
    """openssl s_server -tls1_2 -WWW peers serving www/."""

    def __init__(self, root, pki):
        self.root = root
        self.pki = pki
        self.www = os.path.join(root, "www")
        os.makedirs(self.www, exist_ok=True)
        self.procs = []
        self.ports = {}

    def start(self, cert, *options):
        key = (cert, options)
        if key in self.ports:
            return self.ports[key]
        out = os.path.join(self.root, f"s_server.{len(self.procs)}.out")
        argv = ["openssl", "s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-WWW",
                "-cert", self.pki.path(cert + ".pem"), "-key", self.pki.path(cert + ".key"),
                *options]
        if os.path.exists(self.pki.path(cert + ".chain")):
            argv += ["-cert_chain", self.pki.path(cert + ".chain")]
        with open(out, "w") as f:
            proc = subprocess.Popen(argv, cwd=self.www, stdin=subprocess.DEVNULL, stdout=f,
                                    stderr=subprocess.STDOUT)
        self.procs.append(proc)

        def accepted():
            if proc.poll() is not None:
                raise RuntimeError(f"openssl s_server {' '.join(argv)} exited: "
                                   + open(out).read())
            with open(out) as f:
                for line in f:
                    if line.startswith("ACCEPT "):
                        return int(line.rsplit(":", 1)[1])
            return None

        port = wait_for(accepted, "openssl s_server")
        self.ports[key] = port
        return port

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()


class FakeServer:
    """A one-connection-at-a-time loopback server; handler(conn) runs in a
    thread for each connection."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.captured = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                self.handler(self, conn)
            except OSError:
                pass
            finally:
                conn.close()

    def close(self):
        self.sock.close()


def greets_with_finished(cert, key, greeting):
    """A FakeServer handler: a TLS 1.2 server whose first data (greeting)
    goes out in one write with its Finished, as a server that speaks first
    may send them; then it waits for the client to close."""
    context = _server_context(cert, key)

    def handler(server, conn):
        done = _tls_server_handshake(context, conn)
        if not done:
            return
        tls, _, outgoing = done
        tls.write(greeting)
        conn.sendall(outgoing.read())
        while conn.recv(4096):
            pass
    return handler


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def recv_record(conn):
    header = recv_exact(conn, 5)
    if len(header) < 5:
        return header
    return header + recv_exact(conn, int.from_bytes(header[3:5], "big"))


class BitFlipper:
    """A man in the middle to target_port that flips one bit in the n-th
    record the server sends (counting from 1)."""

    def __init__(self, target_port, record_number, offset=-3):
        self.target_port = target_port
        self.record_number = record_number
        self.offset = offset
        self.server = FakeServer(self._handle)
        self.port = self.server.port

    def _handle(self, _, conn):
        upstream = socket.create_connection(("127.0.0.1", self.target_port))

        def client_to_server():
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        upstream.shutdown(socket.SHUT_WR)
                        return
                    upstream.sendall(data)
            except OSError:
                pass

        t = threading.Thread(target=client_to_server, daemon=True)
        t.start()
        count = 0
        try:
            while True:
                record = recv_record(upstream)
                if len(record) < 5:
                    break
                count += 1
                if count == self.record_number:
                    b = bytearray(record)
                    b[self.offset] ^= 0x01
                    record = bytes(b)
                conn.sendall(record)
        except OSError:
            pass
        upstream.close()


# ---- Hand-made flights: DER, certificates and handshake messages ----------

def der(tag, *parts):
    """One DER element: tag, length (long form from 128 bytes), content."""
    body = b"".join(parts)
    if len(body) < 0x80:
        head = bytes([len(body)])
    else:
        size = (len(body).bit_length() + 7) // 8
        head = bytes([0x80 | size]) + len(body).to_bytes(size, "big")
    return bytes([tag]) + head + body


def der_integer(value):
    """A non-negative INTEGER (a leading 0 when the top bit is set)."""
    return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def der_name(common_name):
    return der(0x30, der(0x31, der(0x30, der(0x06, b"\x55\x04\x03"),
                                   der(0x0c, common_name.encode()))))


def made_certificate(subject, issuer, modulus, exponent, ca=False, ip=None,
                     signature_length=256):
    """A certificate (DER) with the RSA key (modulus, exponent) given as
    numbers, valid 2000-2049, a CA or for the IPv4 address ip, and a
    signature that is no signature (a 0 byte, then 1s): for refusals that
    must come before any signature is checked."""
    rsa_sha256 = der(0x30, der(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"), b"\x05\x00")
    key = der(0x30, der(0x30, der(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"), b"\x05\x00"),
              der(0x03, b"\x00" + der(0x30, der_integer(modulus), der_integer(exponent))))
    extensions = []
    if ca:
        extensions.append(der(0x30, der(0x06, b"\x55\x1d\x13"), der(0x01, b"\xff"),
                              der(0x04, der(0x30, der(0x01, b"\xff")))))
    if ip:
        extensions.append(der(0x30, der(0x06, b"\x55\x1d\x11"),
                              der(0x04, der(0x30, der(0x87, socket.inet_aton(ip))))))
    tbs = der(0x30, der(0xa0, der_integer(2)), der_integer(modulus % 1000003), rsa_sha256,
              der_name(issuer), der(0x30, der(0x17, b"000101000000Z"), der(0x17, b"491231235959Z")),
              der_name(subject), key, der(0xa3, der(0x30, *extensions)))
    signature = b"\x00" + b"\x01" * (signature_length - 1)
    return der(0x30, tbs, rsa_sha256, der(0x03, b"\x00" + signature))


def odd_number(bits, seed):
    """A reproducible odd number of exactly this many bits."""
    import random
    return random.Random(seed).getrandbits(bits) | 1 << (bits - 1) | 1


def pem_to_der(path):
    text = open(path).read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode(body)


def handshake_message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def handshake_records(*messages):
    """The messages as handshake records of at most 16384 bytes each."""
    data = b"".join(messages)
    return b"".join(b"\x16\x03\x03" + len(data[i:i + 16384]).to_bytes(2, "big") +
                    data[i:i + 16384] for i in range(0, len(data), 16384))


SERVER_RANDOM = bytes(range(32))
SERVER_HELLO_DONE = handshake_message(14, b"")


def server_hello(suite):
    return handshake_message(2, b"\x03\x03" + SERVER_RANDOM + b"\x00" +
                             suite.to_bytes(2, "big") + b"\x00")


def certificate_message(*certificates):
    chain = b"".join(len(c).to_bytes(3, "big") + c for c in certificates)
    return handshake_message(11, len(chain).to_bytes(3, "big") + chain)


def signed_key_exchange(params, key_path, client_random):
    """A ServerKeyExchange with the ECDHE params, signed (RSA, SHA-256) by
    the key in key_path over both randoms and the params."""
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_path],
                               input=client_random + SERVER_RANDOM + params,
                               stdout=subprocess.PIPE, check=True).stdout
    return handshake_message(12, params + b"\x04\x01" + len(signature).to_bytes(2, "big") +
                             signature)


def scripted(build):
    """A FakeServer handler: reads the ClientHello, sends
    build(client_random) (the server's records), closes its sending side
    and waits for the client to close."""
    def handler(server, conn):
        hello = recv_record(conn)
        conn.sendall(build(hello[11:43]))
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(4096):
            pass
    return handler


def _server_context(cert, key):
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


def _tls_server_handshake(context, conn):
    """Runs a server handshake over conn through memory BIOs; the
    SSLObject with its incoming and outgoing BIOs (the latter still holding
    the last flight), or None when the client went away."""
    import ssl
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            conn.sendall(outgoing.read())
            data = conn.recv(65536)
            if not data:
                return None
            incoming.write(data)
    return tls, incoming, outgoing


def damages_a_record(cert, key, first, second, third):
    """A FakeServer handler: a TLS 1.2 server that reads a request (up to
    an empty line), answers first in a sound record, second in a record
    whose tag has one bit flipped, and third in a sound one, then closes
    without close_notify."""
    import ssl
    context = _server_context(cert, key)

    def handler(server, conn):
        done = _tls_server_handshake(context, conn)
        if not done:
            return
        tls, incoming, outgoing = done
        conn.sendall(outgoing.read())
        request = b""
        while b"\r\n\r\n" not in request:
            try:
                request += tls.read(65536)
            except ssl.SSLWantReadError:
                data = conn.recv(65536)
                if not data:
                    return
                incoming.write(data)
        for n, piece in enumerate((first, second, third)):
            tls.write(piece)
            record = bytearray(outgoing.read())
            if n == 1:
                record[-3] ^= 0x01
            conn.sendall(bytes(record))
    return handler


def socket_owners(conn):
    """The pids of the processes holding the other end of conn (a TCP
    connection on this machine), from /proc."""
    host, port = conn.getpeername()[:2]
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{fields[9]}]")
        except OSError:
            pass
    owners = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in inodes for fd in fds):
                owners.append(int(pid))
        except OSError:
            pass
    return owners


def is_running(pid):
    """False once pid has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stalls_after_client_hello(server, conn):
    """A FakeServer handler: reads the ClientHello, puts the pids of the
    client's processes holding the connection in server.captured, and
    answers nothing until the client closes."""
    recv_record(conn)
    server.captured.append(socket_owners(conn))
    while conn.recv(4096):
        pass


def ftps_damages_a_data_record(cert, key, first, second):
    """A FakeServer handler: an implicit FTPS server (TLS from the first
    byte) that gives no SIZE and sends a file as first in a sound record
    and second in a record whose tag has one bit flipped."""
    import ssl
    context = _server_context(cert, key)

    def handler(server, raw):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        data = None
        try:
            conn = context.wrap_socket(raw, server_side=True)
            f = conn.makefile("rwb")
            f.write(b"220 ready\r\n")
            f.flush()
            for line in f:
                verb = line.decode("latin-1").split(" ")[0].strip().upper()
                if verb == "EPSV":
                    f.write(f"229 passive (|||{listener.getsockname()[1]}|)\r\n".encode())
                    f.flush()
                    data, _ = listener.accept()
                    continue
                if verb == "RETR" and data:
                    f.write(b"150 here it comes\r\n")
                    f.flush()
                    done = _tls_server_handshake(context, data)
                    if done:
                        tls, _, outgoing = done
                        tls.write(first)
                        data.sendall(outgoing.read())
                        tls.write(second)
                        record = bytearray(outgoing.read())
                        record[-3] ^= 0x01
                        data.sendall(bytes(record))
                    data.close()
                    f.write(b"226 done\r\n")
                    f.flush()
                    continue
                f.write({"USER": b"331 password please\r\n", "PASS": b"230 in\r\n",
                         "SIZE": b"550 no size\r\n"}.get(verb, b"200 ok\r\n"))
                f.flush()
        except (OSError, ssl.SSLError):
            pass
        finally:
            listener.close()
    return handler


# Chains whose issuers say what may stand below them: (name, the
# intermediate's extensions, a second CA's between it and the leaf or None,
# the leaf's extra extensions, the refusal or None for a sound chain).
CA_EXT = ["basicConstraints=critical,CA:TRUE"]
UNKNOWN_CRITICAL = "1.2.3.4.5=critical,ASN1:NULL"
CONSTRAINED_CHAINS = [
    ("nc_permits_other", CA_EXT + ["nameConstraints=critical,permitted;DNS:example.org"],
     None, [], "name not permitted by name constraints"),
    ("nc_excludes_host", CA_EXT + ["nameConstraints=critical,excluded;DNS:localhost"],
     None, [], "name excluded by name constraints"),
    ("nc_excludes_address",
     CA_EXT + ["nameConstraints=critical,excluded;IP:127.0.0.1/255.255.255.255"],
     None, [], "name excluded by name constraints"),
    ("pathlen0_over_ca", ["basicConstraints=critical,CA:TRUE,pathlen:0"], CA_EXT, [],
     "path length constraint exceeded"),
    ("ku_no_certsign", CA_EXT + ["keyUsage=critical,digitalSignature"], None, [],
     "issuer not allowed to sign certificates"),
    ("inter_unknown_critical", CA_EXT + [UNKNOWN_CRITICAL], None, [],
     "unsupported critical extension"),
    ("leaf_unknown_critical", CA_EXT, None, [UNKNOWN_CRITICAL],
     "unsupported critical extension"),
    ("eku_client_only", CA_EXT, None, ["extendedKeyUsage=clientAuth"],
     "certificate not for server authentication"),
    ("pathlen0_over_leaf", ["basicConstraints=critical,CA:TRUE,pathlen:0"], None, [], None),
    ("pathlen1_over_ca", ["basicConstraints=critical,CA:TRUE,pathlen:1"], CA_EXT, [], None),
    ("ku_certsign", CA_EXT + ["keyUsage=critical,keyCertSign,cRLSign"], None, [], None),
    ("nc_permits_host",
     CA_EXT + ["nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
               "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"], None, [], None),
    ("leaf_unknown", CA_EXT, None, ["1.2.3.4.5=ASN1:NULL"], None),
    ("eku_server", CA_EXT, None, ["extendedKeyUsage=serverAuth"], None),
]


def _p256_key(pki, name):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            f"{name}.key", cwd=pki.dir)


def make_constrained_chains(pki):
    """Each chain of CONSTRAINED_CHAINS under pki's root, with P-256 keys:
    NAME.pem and NAME.key for the leaf (for localhost, 127.0.0.1 and ::1),
    NAME.chain with the CAs above it for s_server."""
    for name, inter_ext, sub_ext, leaf_ext, _ in CONSTRAINED_CHAINS:
        issuer, cas = "ca", []
        for ca, ext in ((f"{name}_ca", inter_ext), (f"{name}_sub", sub_ext)):
            if ext is None:
                continue
            _p256_key(pki, ca)
            pki._sign(ca, issuer, ext)
            issuer = ca
            cas.insert(0, pki.path(f"{ca}.pem"))
        _p256_key(pki, name)
        pki._sign(name, issuer, ["basicConstraints=CA:FALSE", Pki.SAN, *leaf_ext])
        with open(pki.path(f"{name}.chain"), "w") as f:
            for path in cas:
                f.write(open(path).read())


# ---- Chains built field by field ------------------------------------------------

OID_ECDSA_SHA256 = b"\x2a\x86\x48\xce\x3d\x04\x03\x02"


def der_time(text):
    """UTCTime for YYMMDDhhmmssZ, GeneralizedTime for YYYYMMDDhhmmssZ."""
    return der(0x17 if len(text) == 13 else 0x18, text.encode())


def extension(oid, value, critical=False):
    return der(0x30, der(0x06, oid), *([der(0x01, b"\xff")] if critical else []),
               der(0x04, value))


def basic_constraints(ca=True, pathlen=None):
    return extension(b"\x55\x1d\x13", der(0x30, *([der(0x01, b"\xff")] if ca else []),
                                          *([der_integer(pathlen)] if pathlen is not None
                                            else [])), critical=True)


def key_usage(first_byte):
    """keyUsage with the bits of its first byte (0x80 digitalSignature,
    0x04 keyCertSign, 0x02 cRLSign)."""
    return extension(b"\x55\x1d\x0f", der(0x03, b"\x00" + bytes([first_byte])), critical=True)


def dns_name(text):
    return der(0x82, text.encode())


def ip_name(text):
    return der(0x87, ipaddress.ip_address(text).packed)


def subject_alt_name(*names):
    return extension(b"\x55\x1d\x11", der(0x30, *names))


def dns_subtree(base):
    return der(0x30, dns_name(base))


def ip_subtree(network):
    net = ipaddress.ip_network(network)
    return der(0x30, der(0x87, net.network_address.packed + net.netmask.packed))


def name_constraints(permitted=(), excluded=()):
    return extension(b"\x55\x1d\x1e", der(0x30, *([der(0xa0, *permitted)] if permitted else []),
                                          *([der(0xa1, *excluded)] if excluded else [])),
                     critical=True)


UNKNOWN_CRITICAL_EXT = extension(b"\x2a\x03\x04\x05", b"\x05\x00", critical=True)
LEAF_SAN = subject_alt_name(dns_name("localhost"), ip_name("127.0.0.1"), ip_name("::1"))


def to_pem(*certificates):
    out = ""
    for c in certificates:
        text = base64.b64encode(c).decode()
        out += "-----BEGIN CERTIFICATE-----\n" + "".join(
            text[i:i + 64] + "\n" for i in range(0, len(text), 64)) + "-----END CERTIFICATE-----\n"
    return out


class ChainMaker:
    """Certificates built field by field, with P-256 keys (NAME.key) and
    ECDSA with SHA-256: the version, dates, names and extensions are the
    caller's, and several certificates may share a name or a key."""

    VALID = ("000101000000Z", "491231235959Z")
    EXPIRED = ("010101000000Z", "020101000000Z")
    FUTURE = ("20900101000000Z", "20991231235959Z")

    def __init__(self, directory):
        self.dir = directory
        self.spki = {}
        self.serial = 4096

    def key(self, name):
        if name not in self.spki:
            openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", f"{name}.key", cwd=self.dir)
            self.spki[name] = subprocess.run(
                ["openssl", "pkey", "-in", f"{name}.key", "-pubout", "-outform", "DER"],
                cwd=self.dir, check=True, stdout=subprocess.PIPE).stdout
        return self.spki[name]

    def cert(self, subject, key, issuer=None, issuer_key=None, ext=(), version=3,
             dates=VALID, signature=None):
        """One certificate (DER) for the key named key, issued by issuer
        with issuer_key (both None: self-signed).  subject and issuer are
        common names (an empty one: an empty name).  signature, when
        given, turns the DER signature into the one written."""
        def name(cn):
            return der_name(cn) if cn else der(0x30)
        if issuer is None:
            issuer, issuer_key = subject, key
        self.serial += 1
        algorithm = der(0x30, der(0x06, OID_ECDSA_SHA256))
        tbs = der(0x30, *([der(0xa0, der_integer(version - 1))] if version > 1 else []),
                  der_integer(self.serial), algorithm, name(issuer),
                  der(0x30, der_time(dates[0]), der_time(dates[1])), name(subject),
                  self.key(key), *([der(0xa3, der(0x30, *ext))] if ext else []))
        self.key(issuer_key)
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", f"{issuer_key}.key"],
                             input=tbs, cwd=self.dir, check=True, stdout=subprocess.PIPE).stdout
        if signature:
            sig = signature(sig)
        return der(0x30, tbs, algorithm, der(0x03, b"\x00" + sig))

    def write(self, file_name, *certificates):
        with open(os.path.join(self.dir, file_name), "w") as f:
            f.write(to_pem(*certificates))


def long_form_sequence(signature):
    """The same ECDSA signature with its SEQUENCE length in long form."""
    assert signature[0] == 0x30 and signature[1] < 0x80
    return b"\x30\x81" + signature[1:]


CA = [basic_constraints()]


def make_anchor_chains(directory):
    """Chains that test what the trusted certificate itself allows, path
    building through issuers of one name, strict ECDSA signatures and the
    budgets of the chain check.  For each row: NAME.pem and NAME.key (the
    leaf served), NAME.chain (the certificates sent after it, in order,
    when there are any) and NAME.trust.pem (the bundle).  Returns [(name, refusal or None)]."""
    m = ChainMaker(directory)
    rows = []

    def row(name, trust, sent, reason, leaf=None, leaf_issuer=("Anchor Root", "anchor_root"),
            leaf_ext=()):
        """The leaf is for localhost (name.key), issued by leaf_issuer (a
        common name and a key), unless leaf is given."""
        if leaf is None:
            leaf = m.cert("localhost", name, *leaf_issuer, ext=[LEAF_SAN, *leaf_ext])
        m.write(f"{name}.pem", leaf)
        if sent:
            m.write(f"{name}.chain", *sent)
        m.write(f"{name}.trust.pem", *trust)
        rows.append((name, reason))

    def root(ext=CA, cn="Anchor Root", key="anchor_root", **options):
        return m.cert(cn, key, ext=ext, **options)

    # The trusted certificate's own dates, CA flag, key usage, critical
    # extensions and constraints.
    good_root = root()
    row("root_sound", [good_root], [], None)
    row("root_expired", [root(dates=m.EXPIRED)], [], "certificate expired")
    row("root_not_yet_valid", [root(dates=m.FUTURE)], [], "certificate not yet valid")
    row("root_reissued", [root(dates=m.EXPIRED), good_root], [], None)
    row("root_version1", [root(ext=(), version=1)], [], None)
    row("root_without_ca_flag", [root(ext=[key_usage(0x06)])], [], "issuer is not a CA")
    row("root_ca_false", [root(ext=[basic_constraints(ca=False)])], [], "issuer is not a CA")
    row("root_ku_without_certsign", [root(ext=CA + [key_usage(0x80)])], [],
        "issuer not allowed to sign certificates")
    row("root_ku_certsign", [root(ext=CA + [key_usage(0x06)])], [], None)
    row("root_unknown_critical", [root(ext=CA + [UNKNOWN_CRITICAL_EXT])], [],
        "unsupported critical extension")
    row("root_empty_subject", [root(cn="")], [], "issuer has an empty name",
        leaf_issuer=("", "anchor_root"))
    inter = m.cert("Anchor CA", "anchor_ca", "Anchor Root", "anchor_root", ext=CA)
    row("root_pathlen0_over_ca", [root(ext=[basic_constraints(pathlen=0)])], [inter],
        "path length constraint exceeded", leaf_issuer=("Anchor CA", "anchor_ca"))
    row("root_pathlen1_over_ca", [root(ext=[basic_constraints(pathlen=1)])], [inter], None,
        leaf_issuer=("Anchor CA", "anchor_ca"))
    host = [dns_subtree("localhost"), ip_subtree("127.0.0.0/8"), ip_subtree("::1/128")]
    for name, permitted, excluded, reason in [
            ("dns_permits_other", [dns_subtree("example.org")], [],
             "name not permitted by name constraints"),
            ("dns_excludes_host", [], [dns_subtree("localhost")],
             "name excluded by name constraints"),
            ("v4_permits_other", [dns_subtree("localhost"), ip_subtree("10.0.0.0/8"),
                                  ip_subtree("::1/128")], [],
             "name not permitted by name constraints"),
            ("v6_permits_other", [dns_subtree("localhost"), ip_subtree("127.0.0.0/8"),
                                  ip_subtree("fd00::/8")], [],
             "name not permitted by name constraints"),
            ("v4_excludes_host", [], [ip_subtree("127.0.0.1/32")],
             "name excluded by name constraints"),
            ("v6_excludes_host", [], [ip_subtree("::1/128")],
             "name excluded by name constraints"),
            ("permits_host", host, [dns_subtree("example.org"), ip_subtree("10.0.0.0/8")], None),
            ("wildcard_constraint", [dns_subtree("*.localhost")], [], "malformed certificate")]:
        row(f"root_nc_{name}", [root(ext=CA + [name_constraints(permitted, excluded)])], [],
            reason)
        # The constraints of the trusted certificate reach past a CA below it.
        if name in ("dns_excludes_host", "permits_host"):
            row(f"root_nc_{name}_over_ca",
                [root(ext=CA + [name_constraints(permitted, excluded)])], [inter], reason,
                leaf_issuer=("Anchor CA", "anchor_ca"))

    # A trusted self-signed server certificate that is not a CA: it holds
    # for itself, and signs nothing.
    pinned = m.cert("localhost", "pinned", ext=[basic_constraints(ca=False), LEAF_SAN])
    m.write("pinned_itself.trust.pem", pinned)
    m.write("pinned_itself.pem", pinned)
    openssl("pkey", "-in", "pinned.key", "-out", "pinned_itself.key", cwd=directory)
    rows.append(("pinned_itself", None))
    row("pinned_signs", [pinned], [], "issuer is not a CA", leaf_issuer=("localhost", "pinned"))

    # A leaf whose ECDSA signature has a SEQUENCE length in long form.
    row("sig_long_form", [good_root], [], "bad signature",
        leaf=m.cert("localhost", "sig_long_form", "Anchor Root", "anchor_root", ext=[LEAF_SAN],
                    signature=long_form_sequence))

    # Path building: another issuer of the same name when one fails.
    impostor = m.cert("Anchor CA", "impostor_ca", "Anchor Root", "anchor_root", ext=CA)
    row("right_ca_second", [good_root], [impostor, inter], None,
        leaf_issuer=("Anchor CA", "anchor_ca"))
    row("wrong_ca_only", [good_root], [impostor], "bad signature",
        leaf_issuer=("Anchor CA", "anchor_ca"))
    elsewhere = m.cert("Anchor CA", "anchor_ca", "Anchor Root", "anchor_root",
                       ext=CA + [name_constraints([dns_subtree("example.org")])])
    here = m.cert("Anchor CA", "anchor_ca", "Anchor Root", "anchor_root",
                  ext=CA + [name_constraints(host)])
    row("nc_second_ca_permits", [good_root], [elsewhere, here], None,
        leaf_issuer=("Anchor CA", "anchor_ca"))
    # Key rollover: the root's later keys, each signed by the one before
    # (self-issued, so the root's pathLenConstraint 0 leaves them be),
    # sent oldest first.
    rollover_root = root(ext=[basic_constraints(pathlen=0)])
    k2 = m.cert("Anchor Root", "rollover_2", "Anchor Root", "anchor_root", ext=CA)
    k3 = m.cert("Anchor Root", "rollover_3", "Anchor Root", "rollover_2", ext=CA)
    row("rollover", [rollover_root], [k2, k3], None, leaf_issuer=("Anchor Root", "rollover_3"))
    under_k3 = m.cert("Anchor CA", "anchor_ca", "Anchor Root", "rollover_3", ext=CA)
    row("rollover_then_ca", [rollover_root], [k2, k3, under_k3],
        "path length constraint exceeded", leaf_issuer=("Anchor CA", "anchor_ca"))

    # Chains that verified before: sent out of order; cross-signed under an
    # old root, with and without the new root (expired here) trusted.
    sub = m.cert("Anchor Sub CA", "anchor_sub", "Anchor CA", "anchor_ca", ext=CA)
    row("out_of_order", [good_root], [inter, sub], None,
        leaf_issuer=("Anchor Sub CA", "anchor_sub"))
    new_ca = m.cert("New CA", "new_ca", "New Root", "new_root", ext=CA)
    cross = m.cert("New Root", "new_root", "Anchor Root", "anchor_root", ext=CA)
    new_root_expired = m.cert("New Root", "new_root", ext=CA, dates=m.EXPIRED)
    row("cross_signed", [good_root], [new_ca, cross], None, leaf_issuer=("New CA", "new_ca"))
    row("cross_signed_new_root_expired", [new_root_expired, good_root], [new_ca, cross], None,
        leaf_issuer=("New CA", "new_ca"))

    # Budgets: fifteen CAs of one name and one key, each able to sign any
    # other, under a trusted certificate of that name that signed none of
    # them; and name constraints of 8192 permitted and 8192 excluded
    # subtrees over a leaf with 8192 names, each held by the last permitted
    # subtree only (one of every name: the leaf must stay below 64 KiB,
    # the most the server's own certificate may be).
    loop = [m.cert("Loop CA", "loop", "Loop CA", "loop", ext=CA) for _ in range(15)]
    row("many_issuers", [root(cn="Loop CA")], loop, "too many candidate issuers",
        leaf_issuer=("Loop CA", "loop"))
    names = [dns_name("localhost")] + [dns_name(f"h{i}") for i in range(1, 8192)]
    wide = m.cert("Anchor CA", "anchor_ca", "Anchor Root", "anchor_root", ext=CA + [
        name_constraints([dns_subtree(f"p{i}.invalid") for i in range(8191)] +
                         [dns_subtree("")],
                         [dns_subtree(f"x{i}.invalid") for i in range(8192)])])
    row("nc_too_costly", [good_root], [wide], "name constraints too costly to check",
        leaf=m.cert("localhost", "nc_too_costly", "Anchor CA", "anchor_ca",
                    ext=[subject_alt_name(*names)]))
    return rows
