#!/usr/bin/env python3
"""TLS client and wget figures on loopback, with their peers in the same run.

  bench/tls/run.py --pelmora build/pelmora [--bulk-mib 256] [--wget-mib 1024]
                   [--handshakes 20] [--runs 3] [--qemu] [--client-cpu N]

Each figure is a median; the peers alternate run by run.  With
--client-cpu the clients run pinned to that CPU (pin the script itself,
and so the servers, to another one).

1. AES-128-GCM bulk: ssl_client against `openssl s_client` with AES-NI,
   PCLMUL, SSSE3 and AVX masked through OPENSSL_ia32cap (goal >= 0.5x).
2. Handshake time per key exchange (RSA 2048, RSA 4096, X25519, P-256),
   ssl_client against s_client (with --qemu the toolbox runs under
   qemu-arm: pass the armhf binary).
3. wget of a large file over HTTP from a sendfile() server, against curl
   and Debian's wget (goal >= 0.9x throughput).
Peak RSS of every client comes from /usr/bin/time.

The time of one ECDSA signature check on P-256 and on P-384 comes from a
program of its own, ecdsa_bench (Google Benchmark; in a Release build
directory configured with -DPELMORA_BENCHMARKS=ON: ninja ecdsa_bench, then
run bench/tls/ecdsa_bench there).
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "net"))
import tlspeers  # noqa: E402

MASK = "~0x1200020200000000"  # AES-NI, PCLMUL, SSSE3, AVX off
PIN = []  # taskset prefix for the clients


def timed(argv, env=None, stdin=subprocess.DEVNULL):
    """(seconds, peak RSS in KiB) of one run; output discarded."""
    full = [*PIN, "/usr/bin/time", "-f", "%M", *argv]
    start = time.monotonic()
    p = subprocess.run(full, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=dict(os.environ, **(env or {})))
    elapsed = time.monotonic() - start
    rss = int(p.stderr.split()[-1]) if p.stderr.split() else 0
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {p.stderr[-300:]!r}")
    return elapsed, rss


def median_of(runs):
    """(median seconds, largest peak RSS) of (seconds, RSS) pairs."""
    return statistics.median(t for t, _ in runs), max(m for _, m in runs)


def sendfile_server(path):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    size = os.path.getsize(path)

    def serve():
        while True:
            conn, _ = s.accept()
            data = b""
            while b"\r\n\r\n" not in data:
                piece = conn.recv(4096)
                if not piece:
                    break
                data += piece
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            with open(path, "rb") as f:
                conn.sendfile(f)
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelmora", required=True)
    ap.add_argument("--bulk-mib", type=int, default=256)
    ap.add_argument("--wget-mib", type=int, default=1024)
    ap.add_argument("--handshakes", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3, help="bulk and wget runs of each program")
    ap.add_argument("--qemu", action="store_true")
    ap.add_argument("--client-cpu", help="run the clients pinned to this CPU")
    a = ap.parse_args()
    if a.client_cpu is not None:
        PIN[:] = ["taskset", "-c", a.client_cpu]
    tool = [shutil.which("qemu-arm-static") or "qemu-arm", a.pelmora] if a.qemu else [a.pelmora]
    root = tempfile.mkdtemp(prefix="pelbench.tls.")
    pki = tlspeers.Pki(root, ["rsa2048", "rsa4096"])
    servers = tlspeers.SServers(root, pki)
    env = {"SSL_CERT_FILE": pki.path("ca.pem")}
    rows = []
    try:
        big = os.path.join(servers.www, "bulk.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * a.bulk_mib)
        port = servers.start("rsa2048", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256")
        req = os.path.join(root, "req")
        with open(req, "wb") as f:
            f.write(b"GET /bulk.bin HTTP/1.0\r\n\r\n")
        bulk = [[], []]
        for _ in range(a.runs):
            with open(req, "rb") as r:
                bulk[0].append(timed([*tool, "ssl_client", f"localhost:{port}"], env, r))
            with open(req, "rb") as r:
                bulk[1].append(timed(["openssl", "s_client", "-quiet", "-connect",
                                      f"localhost:{port}"], dict(env, OPENSSL_ia32cap=MASK), r))
        ours, theirs = median_of(bulk[0]), median_of(bulk[1])
        mib = a.bulk_mib
        rows.append(("AES-128-GCM bulk MiB/s", mib / ours[0], mib / theirs[0], ours[1], theirs[1]))

        for label, cert, opts in (("RSA 2048", "rsa2048", ["-cipher", "AES128-GCM-SHA256"]),
                                  ("RSA 4096", "rsa4096", ["-cipher", "AES128-GCM-SHA256"]),
                                  ("X25519", "rsa2048", ["-groups", "X25519"]),
                                  ("P-256", "rsa2048", ["-groups", "P-256"])):
            port = servers.start(cert, *opts)
            hs = [[], []]
            for _ in range(a.handshakes):
                hs[0].append(timed([*tool, "ssl_client", "-e", f"localhost:{port}"], env))
                hs[1].append(timed(["openssl", "s_client", "-connect", f"localhost:{port}"], env))
            ours, theirs = median_of(hs[0]), median_of(hs[1])
            rows.append((f"handshake {label} ms", 1000 * ours[0], 1000 * theirs[0],
                         ours[1], theirs[1]))

        if a.wget_mib:
            path = os.path.join(root, "wget.bin")
            with open(path, "wb") as f:
                block = os.urandom(1 << 20)
                for _ in range(a.wget_mib):
                    f.write(block)
            os.remove(big)
            port = sendfile_server(path)
            url = f"http://127.0.0.1:{port}/x"
            peers = [("curl", ["curl", "-s", "-o", "/dev/null", url]),
                     ("wget", ["wget", "-q", "-O", "/dev/null", url])]
            peers = [(name, argv) for name, argv in peers if shutil.which(name)]
            got = {name: [] for name, _ in [("pelmora", None)] + peers}
            for _ in range(a.runs):
                got["pelmora"].append(timed([*tool, "wget", "-q", "-O", "/dev/null", url]))
                for name, argv in peers:
                    got[name].append(timed(argv))
            ours = median_of(got["pelmora"])
            for name, _ in peers:
                theirs = median_of(got[name])
                rows.append((f"wget MiB/s vs {name}", a.wget_mib / ours[0],
                             a.wget_mib / theirs[0], ours[1], theirs[1]))
    finally:
        servers.stop()
        shutil.rmtree(root, ignore_errors=True)
    print(f"{'measure':28} {'pelmora':>10} {'other':>10} {'ratio':>7} {'RSS KiB':>9} {'other':>9}")
    for name, ours, theirs, rss, rss_other in rows:
        ratio = ours / theirs if "MiB/s" in name else theirs / ours
        print(f"{name:28} {ours:10.1f} {theirs:10.1f} {ratio:7.2f} {rss:9d} {rss_other:9d}")


if __name__ == "__main__":
    main()
