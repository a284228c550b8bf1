"""Peers for the TLS client tests: throwaway certificates made per run,
openssl s_server on 127.0.0.1 (port from its ACCEPT line) and small Python
fakes.  Standard library only."""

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
    import base64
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
