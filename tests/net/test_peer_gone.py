#!/usr/bin/env python3
# Applets whose network peer goes away while they still write to it: each
# must end with its message and status 1, never die by SIGPIPE (the
# harness starts them with SIGPIPE at its default action).  The peers are
# Python fakes on 127.0.0.1 that close at a chosen step: an HTTP server
# that resets a POST, a TLS server that ends after its first flight or
# after the ClientHello, FTP servers that drop the data or the control
# connection.  nc and telnet are stopped while their peer closes and
# resets, then given input to send.
# ctest-labels: smoke
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
from pelharness import Case, main_args, run_table, wait_for  # noqa: E402
import tlspeers  # noqa: E402

args = main_args()
tmp = tempfile.TemporaryDirectory(prefix="pelt.gone.")
root = tmp.name
pki = tlspeers.Pki(root, ["rsa2048"])
CA = {"SSL_CERT_FILE": pki.path("ca.pem")}
# No openssl on PATH: wget's https goes through its built-in TLS child.
NO_OPENSSL = os.path.join(root, "bin")
os.makedirs(NO_OPENSSL)
TLS_ENV = dict(CA, PATH=NO_OPENSSL)
# More than a socket's buffers hold, so the writer is still writing when
# the peer goes.
BIG = b"q" * (8 << 20)
with open(os.path.join(root, "big"), "wb") as f:
    f.write(BIG)
BIG_FILE = os.path.join(root, "big")


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        piece = conn.recv(1)
        if not piece:
            break
        line += piece
    return line


def reset(conn):
    """Closes with a reset (SO_LINGER 0)."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def end_then_reset(conn):
    """Sends the end of data (FIN), then a reset: the client's next write
    after that fails with EPIPE, the case that raises SIGPIPE."""
    conn.shutdown(socket.SHUT_WR)
    reset(conn)


def http_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece


def http_reset_after_head(server, conn):
    """Takes the request head, then resets while the body comes."""
    http_head(conn)
    reset(conn)


def http_end_after_head(server, conn):
    http_head(conn)
    end_then_reset(conn)


def tls_gone_after_client_hello(server, conn):
    """Reads the ClientHello record and closes."""
    header = tlspeers.recv_exact(conn, 5)
    if len(header) == 5:
        tlspeers.recv_exact(conn, header[3] << 8 | header[4])


def tls_gone_after_flight(server, conn):
    """Answers the ClientHello with the server's first flight (TLS 1.2,
    the test CA's certificate for localhost) and closes: of the client's
    key exchange, ChangeCipherSpec and Finished, the first draws a reset
    and the next fails with EPIPE."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(pki.path("rsa2048.pem"), pki.path("rsa2048.key"))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            return
        except ssl.SSLWantReadError:
            flight = outgoing.read()
            if flight:
                # Held back until the close sends it with the FIN: the
                # client sees the end with the flight, and its answer
                # meets a closed socket, which resets.
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                conn.sendall(flight)
                conn.close()
                return
            header = tlspeers.recv_exact(conn, 5)
            if len(header) < 5:
                return
            incoming.write(header + tlspeers.recv_exact(conn, header[3] << 8 | header[4]))


def ftp_peer(drop):
    """An FTP server that logs anyone in and offers EPSV; drop is "data"
    (the data connection is closed before STOR's 150) or "control" (the
    control connection is closed after TYPE I)."""
    def handler(server, conn):
        data_listener = socket.socket()
        data_listener.bind(("127.0.0.1", 0))
        data_listener.listen(1)
        conn.sendall(b"220 ready\r\n")
        try:
            while True:
                line = read_line(conn)
                if not line:
                    return
                verb = line.split()[0].upper()
                if verb == b"USER":
                    conn.sendall(b"230 in\r\n")
                elif verb == b"TYPE":
                    if drop == "control":
                        return
                    conn.sendall(b"200 binary\r\n")
                elif verb == b"EPSV":
                    port = data_listener.getsockname()[1]
                    conn.sendall(f"229 passive (|||{port}|)\r\n".encode())
                elif verb == b"STOR":
                    data, _ = data_listener.accept()
                    data.close()
                    conn.sendall(b"150 go\r\n")
                else:
                    conn.sendall(b"502 no\r\n")
        finally:
            data_listener.close()
    return tlspeers.FakeServer(handler)


http_reset = tlspeers.FakeServer(http_reset_after_head)
http_end = tlspeers.FakeServer(http_end_after_head)
hello_only = tlspeers.FakeServer(tls_gone_after_client_hello)
flight_only = tlspeers.FakeServer(tls_gone_after_flight)
ftp_data_gone = ftp_peer("data")
ftp_control_gone = ftp_peer("control")

GONE = "(Broken pipe|Connection reset by peer)"
cases = [
    # The request and its body go through stdio; a reset part-way is
    # reported when the stream is flushed.
    Case("wget POST body to a server that resets",
         ["wget", "-q", "-O", "-", "--post-file", BIG_FILE,
          f"http://127.0.0.1:{http_reset.port}/"],
         stderr=re.compile(rf"wget: write error: {GONE}\n"), status=1),
    Case("wget POST body to a server that ends and resets",
         ["wget", "-q", "-O", "-", "--post-file", BIG_FILE,
          f"http://127.0.0.1:{http_end.port}/"],
         stderr="wget: write error: Broken pipe\n", status=1),
    # The TLS child ends while wget still writes the body to it.
    Case("wget https built-in POST body when the TLS child has ended",
         ["wget", "-q", "-O", "-", "--post-file", BIG_FILE,
          f"https://localhost:{hello_only.port}/"], env=TLS_ENV,
         stderr=re.compile(r"wget: [^\n]*\nwget: write error: Broken pipe\n"), status=1),
    # The TLS child's own records meet the closed server; wget then says no
    # more, or fails to send its request to the ended child.
    Case("wget https built-in to a server gone after its first flight",
         ["wget", "-q", "-O", "-", f"https://localhost:{flight_only.port}/"], env=TLS_ENV,
         stderr=re.compile(r"wget: write error: Broken pipe\n"
                           r"(wget: write error: Broken pipe\n)?"),
         status=1),
    Case("ssl_client to a server gone after its first flight",
         ["ssl_client", f"localhost:{flight_only.port}"], env=CA,
         stderr="ssl_client: write error: Broken pipe\n", status=1),
    Case("ftpput to a server that closed the data connection",
         ["ftpput", "-P", str(ftp_data_gone.port), "127.0.0.1", "up", BIG_FILE],
         stderr="ftpput: write error: Broken pipe\n", status=1),
    Case("ftpput to a server that closed the control connection",
         ["ftpput", "-P", str(ftp_control_gone.port), "127.0.0.1", "up", BIG_FILE],
         stderr="ftpput: write error: Broken pipe\n", status=1),
    Case("ftpget from a server that closed the control connection",
         ["ftpget", "-P", str(ftp_control_gone.port), "127.0.0.1", "-", "f"],
         stderr="ftpget: write error: Broken pipe\n", status=1),
]


# ---- Relays: the peer closes and resets while the applet is stopped ----------

def tcp_table_has(local_port, remote_port):
    """Whether /proc/net/tcp still lists the connection 127.0.0.1:local to
    127.0.0.1:remote (a reset connection leaves the table)."""
    wanted = (f"0100007F:{local_port:04X}", f"0100007F:{remote_port:04X}")
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1], fields[2]) == wanted:
                return True
    return False


def stopped(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except FileNotFoundError:
        return False


def relay_scene(argv_of_port):
    """Runs the applet against a listener; once connected it is stopped,
    the peer sends its end (FIN) and then a reset, and a line is typed on
    the applet's standard input before it runs on: it must write to a
    connection that is gone.  Returns (stdout, stderr, status)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    p = subprocess.Popen(argv_of_port(port), executable=args.pelmora,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    try:
        listener.settimeout(60)
        try:
            conn, peer = listener.accept()
        except TimeoutError:
            raise AssertionError("the applet never connected") from None
        os.kill(p.pid, signal.SIGSTOP)
        wait_for(lambda: stopped(p.pid), "the applet to stop")
        conn.shutdown(socket.SHUT_WR)
        reset(conn)
        wait_for(lambda: not tcp_table_has(peer[1], port), "the reset to reach the applet")
        p.stdin.write(b"more\n")
        p.stdin.flush()
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=60)
    finally:
        listener.close()
        if p.poll() is None:
            p.kill()
            p.wait()
    return out, err, p.returncode if p.returncode >= 0 else 128 - p.returncode


RELAYS = [
    # (name, argv for the port, stdout, stderr, status)
    ("nc", lambda port: ["nc", "127.0.0.1", str(port)], b"", b"nc: write: Broken pipe\n", 1),
    ("telnet", lambda port: ["telnet", "127.0.0.1", str(port)],
     b"Connected to 127.0.0.1\nConnection closed by foreign host\r\n", b"", 1),
]


def run_relays():
    failed = 0
    for name, argv_of_port, want_out, want_err, want_status in RELAYS:
        if args.pattern and args.pattern not in name:
            continue
        out, err, status = relay_scene(argv_of_port)
        if (out, err, status) != (want_out, want_err, want_status):
            print(f"FAIL {name} writing to a peer that reset: status {status}, "
                  f"stdout {out!r}, stderr {err!r}")
            failed += 1
    return failed


# ---- Standard output closed by its reader: the usual death by SIGPIPE -------

def http_serve_body(server, conn):
    http_head(conn)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BIG) + BIG)


def send_until_end(server, conn):
    conn.sendall(BIG[:1 << 20])
    while conn.recv(4096):
        pass


serving = tlspeers.FakeServer(http_serve_body)
talker = tlspeers.FakeServer(send_until_end)
CLOSED_STDOUT = [
    ("wget -O - into a closed pipe", ["wget", "-q", "-O", "-", f"http://127.0.0.1:{serving.port}/"]),
    ("nc into a closed pipe", ["nc", "127.0.0.1", str(talker.port)]),
]


def run_closed_stdout():
    failed = 0
    for name, argv in CLOSED_STDOUT:
        if args.pattern and args.pattern not in name:
            continue
        read_end, write_end = os.pipe()
        os.close(read_end)
        p = subprocess.Popen(argv, executable=args.pelmora, stdin=subprocess.DEVNULL,
                             stdout=write_end, stderr=subprocess.PIPE,
                             env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        os.close(write_end)
        _, err = p.communicate(timeout=60)
        if p.returncode != -signal.SIGPIPE or err:
            print(f"FAIL {name}: status {p.returncode} (want death by SIGPIPE), stderr {err!r}")
            failed += 1
    return failed


relay_failures = run_relays() + run_closed_stdout()
try:
    run_table(args, cases)
except SystemExit as e:
    sys.exit(1 if (e.code or relay_failures) else 0)
