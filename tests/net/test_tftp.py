#!/usr/bin/env python3
# tftp inside its own network namespace (loopback with one IPv4 and one
# IPv6 address outside the loopback ranges, which tftpd-hpa needs to
# resolve its own address) against tftpd-hpa servers on 127.0.0.1: one
# with every option, one without blksize, one without any option, and one
# on ::1; a Python server plays the faults (error packets, a partial get,
# a stray port, a bad OACK, a lost last ACK), and a silent socket the
# time-out.
# ctest-labels: net
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, main_args, netns_reexec, private_etc, run, run_table,  # noqa: E402
                        usage, which)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
USAGE = usage("tftp")
METER = re.compile(rb"[^\n]{20} +\d+% [^\n]*\n")


def meter_only(*messages):
    """stderr holds the given message lines and progress lines only."""
    def check(err):
        for m in messages:
            if m.encode() not in err:
                return False
            err = err.replace(m.encode(), b"", 1)
        return METER.sub(b"", err) == b""
    return check


def free_udp_port(family=socket.AF_INET, host="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_tftpd(port, family, host):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        s.sendto(b"\0\1no-such-file\0octet\0", (host, port))
        try:
            s.recvfrom(600)
            s.close()
            return
        except OSError:
            pass
    raise SystemExit(f"tftpd on port {port} did not answer")


def start_tftpd(root, *refused, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    port = free_udp_port(family, host)
    where = f"[{host}]:{port}" if family == socket.AF_INET6 else f"{host}:{port}"
    cmd = [which("in.tftpd") or "/usr/sbin/in.tftpd", "-L", "-u", "root", "-a", where,
           "-s", root, "-c"]
    for option in refused:
        cmd += ["-r", option]
    # tftp asks again when no answer came within 100 ms, and a second WRQ
    # makes tftpd-hpa open (and truncate) the file again, even after the
    # first transfer wrote it.  The server runs first in line for the CPU
    # (where this test may set that), so a busy machine does not delay its
    # answers past the client's first wait.
    rt = subprocess.run(["chrt", "-f", "1", "true"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    p = subprocess.Popen((["chrt", "-f", "1"] if rt else []) + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_for_tftpd(port, family, host)
    return p, str(port)


class FakeServer:
    """Answers each request by the file name it asks for; every transfer
    gets a port of its own, as a real server's does."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = str(self.sock.getsockname()[1])
        self.seen = {}
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        # A request asked again (tftp does after 100 ms without an answer,
        # which a busy machine can make this server take) is the transfer
        # already under way: only the first one from a port is served.
        served = set()
        while True:
            data, peer = self.sock.recvfrom(2048)
            if (peer, data) in served:
                continue
            served.add((peer, data))
            fields = data[2:].split(b"\0")
            threading.Thread(target=self.transfer, args=(fields[0].decode(), peer, fields),
                             daemon=True).start()

    def transfer(self, name, peer, fields):
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind(("127.0.0.1", 0))
        t.connect(peer)
        t.settimeout(20)
        got = []
        self.seen[name] = got

        def error(code, text):
            t.send(struct.pack(">HH", 5, code) + text + b"\0")
        if name.startswith("partial"):
            t.send(struct.pack(">HH", 3, 1) + b"x" * 512)
            got.append(t.recv(600))
            error(3, b"disk full on server")
        elif name == "vanish":
            t.send(struct.pack(">HH", 3, 1) + b"v" * 512)
            t.close()
            return
        elif name == "emptymsg1":
            error(1, b"")
        elif name == "emptymsg9":
            error(9, b"")
        elif name == "bigoack":
            t.send(struct.pack(">H", 6) + b"blksize\x002048\0")
            got.append(t.recv(600))
        elif name == "stray":
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind(("127.0.0.1", 0))
            t.send(struct.pack(">HH", 3, 1) + b"a" * 512)
            got.append(t.recv(600))
            other.sendto(struct.pack(">HH", 3, 2) + b"BAD", peer)
            # The client's socket drops the stray packet; the real block
            # follows once the stray one has been sent.
            t.send(struct.pack(">HH", 3, 2) + b"end")
            got.append(t.recv(600))
        elif name == "lastack":
            t.send(struct.pack(">HH", 4, 0))
            while True:
                try:
                    got.append(t.recv(600))
                except OSError:
                    break


def expect_packets(server, name, packets):
    """The fake server saw these packets for name (the last may still be on
    its way to the server's thread when tftp has ended)."""
    def check(work, result):
        deadline = time.monotonic() + 60
        while True:
            got = server.seen.get(name)
            if got == packets or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        return None if got == packets else f"server got {got!r}, expected {packets!r}"
    return check


def file_is(path, data):
    """The file holds data.  tftpd-hpa writes an uploaded block only when
    the next packet arrives, and the last one as its transfer process
    ends, after its final ACK: a file in the server's directory is waited
    for."""
    def check(work, result):
        p = path.replace("{WORK}", work)
        deadline = time.monotonic() + (60 if p.startswith(ROOT) else 0)
        while True:
            got = None
            if os.path.exists(p):
                with open(p, "rb") as f:
                    got = f.read()
            if got == data or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        if got is None:
            return f"{p} missing"
        return None if got == data else f"{p}: {len(got)} bytes differ from the {len(data)} expected"
    return check


def no_file(path):
    def check(work, result):
        return f"{path} exists" if os.path.exists(os.path.join(work, path)) else None
    return check


def local_file(name, data):
    def setup(work):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return setup


def pattern(n, seed=0):
    return bytes((i * 7 + seed + i // 251) & 0xff for i in range(n))


FILES = {"small.bin": pattern(1000), "exact.bin": pattern(2048, 3), "empty.bin": b"",
         "big.bin": pattern(200000, 5), "dir/nested.txt": b"nested\n"}


def cases(root, full, noblk, noopt, six, fake):
    def getc(name, argv, remote, port=full, stderr=meter_only(), **kw):
        return Case(name, ["tftp", "-g"] + argv + ["127.0.0.1", port], stdout=b"",
                    stderr=stderr, check=kw.pop("check", None)
                    or file_is("{WORK}/" + os.path.basename(remote), FILES[remote]), **kw)

    return [
        getc("get: the local name is the remote one's last component",
             ["-r", "dir/nested.txt"], "dir/nested.txt"),
        getc("get of 1000 bytes; -m is accepted and ignored",
             ["-m", "netascii", "-r", "small.bin"], "small.bin"),
        getc("get of an exact multiple of the block size ends with an empty block",
             ["-r", "exact.bin", "-b", "1024"], "exact.bin"),
        getc("get of an empty file", ["-r", "empty.bin"], "empty.bin"),
        getc("get with the largest block size", ["-r", "big.bin", "-b", "65464"], "big.bin"),
        getc("get with a small block size", ["-r", "small.bin", "-b", "24"], "small.bin"),
        Case("get over IPv6", ["tftp", "-g", "-r", "big.bin", "-b", "8192", "::1", six],
             stderr=meter_only(), check=file_is("{WORK}/big.bin", FILES["big.bin"])),
        Case("get to standard output", ["tftp", "-g", "-r", "small.bin", "-l", "-", "127.0.0.1",
                                        full], stdout=FILES["small.bin"], stderr=meter_only()),
        Case("get with -l names the local file",
             ["tftp", "-g", "-r", "small.bin", "-l", "{WORK}/copy", "127.0.0.1", full],
             stderr=meter_only(), check=file_is("{WORK}/copy", FILES["small.bin"])),
        Case("old form -c get", ["tftp", "-c", "get", "small.bin", "127.0.0.1", full],
             stderr=meter_only(), check=file_is("{WORK}/small.bin", FILES["small.bin"])),
        getc("a server without options: falling back to 512",
             ["-r", "big.bin", "-b", "1024"], "big.bin", port=noopt,
             stderr="tftp: falling back to blocksize 512\n"),
        getc("a server without blksize: its OACK keeps 512 silently",
             ["-r", "exact.bin", "-b", "1024"], "exact.bin", port=noblk),
        Case("put", ["tftp", "-p", "-l", "up1", "127.0.0.1", full],
             setup=local_file("up1", FILES["big.bin"]), stderr=meter_only(),
             check=file_is(root + "/up1", FILES["big.bin"])),
        Case("put with a block size and a remote name",
             ["tftp", "-p", "-b", "8192", "-l", "up2", "-r", "up2.remote", "127.0.0.1", full],
             setup=local_file("up2", FILES["exact.bin"] * 4), stderr=meter_only(),
             check=file_is(root + "/up2.remote", FILES["exact.bin"] * 4)),
        Case("put from standard input", ["tftp", "-p", "-l", "-", "-r", "up3", "127.0.0.1", full],
             stdin=FILES["small.bin"] * 3, check=file_is(root + "/up3", FILES["small.bin"] * 3)),
        Case("put to a server without options",
             ["tftp", "-p", "-b", "4096", "-l", "up4", "127.0.0.1", noopt],
             setup=local_file("up4", FILES["small.bin"]),
             stderr=meter_only("tftp: falling back to blocksize 512\n"),
             check=file_is(root + "/up4", FILES["small.bin"])),

        # Failures.
        Case("a missing remote file: the server's message; no local file made",
             ["tftp", "-g", "-r", "missing", "127.0.0.1", full],
             stderr="tftp: server error: (1) File not found\n", status=1,
             check=no_file("missing")),
        Case("a refused get leaves an existing local file alone",
             ["tftp", "-g", "-r", "missing", "127.0.0.1", full],
             setup=local_file("missing", b"keep me\n"),
             stderr="tftp: server error: (1) File not found\n", status=1,
             check=file_is("{WORK}/missing", b"keep me\n")),
        Case("a get failing midway removes the file it made",
             ["tftp", "-g", "-r", "partial", "127.0.0.1", fake.port],
             stderr="tftp: server error: (3) disk full on server\n", status=1,
             check=no_file("partial")),
        Case("a get failing midway removes the file it truncated",
             ["tftp", "-g", "-r", "partial2", "-l", "partial", "127.0.0.1", fake.port],
             setup=local_file("partial", b"old\n"),
             stderr="tftp: server error: (3) disk full on server\n", status=1,
             check=no_file("partial")),
        Case("a server port that goes away: the partial file is removed",
             ["tftp", "-g", "-r", "vanish", "127.0.0.1", fake.port],
             stderr=re.compile(r"tftp: (read error|sendto): Connection refused\n"), status=1,
             check=no_file("vanish")),
        Case("an empty server message: the table's text",
             ["tftp", "-g", "-r", "emptymsg1", "127.0.0.1", fake.port],
             stderr="tftp: server error: (1) file not found\n", status=1),
        Case("an empty message past the table",
             ["tftp", "-g", "-r", "emptymsg9", "127.0.0.1", fake.port],
             stderr="tftp: server error: (9) \n", status=1),
        Case("an OACK with a larger block size is refused with error 8",
             ["tftp", "-g", "-b", "1024", "-r", "bigoack", "127.0.0.1", fake.port],
             stderr="tftp: server proposes bad blocksize 2048\n", status=1,
             check=expect_packets(fake, "bigoack", [b"\0\5\0\x08\0"])),
        Case("a packet from another port is not read",
             ["tftp", "-g", "-r", "stray", "127.0.0.1", fake.port],
             check=file_is("{WORK}/stray", b"a" * 512 + b"end")),
        Case("a put refused by the server",
             ["tftp", "-p", "-l", "small.bin", "-r", "nodir/file", "127.0.0.1", full],
             setup=local_file("small.bin", FILES["small.bin"]),
             stderr=meter_only("tftp: server error: (1) File not found\n"), status=1),
        Case("put of a missing local file", ["tftp", "-p", "-l", "nothere", "127.0.0.1", full],
             stderr="tftp: can't open 'nothere': No such file or directory\n", status=1),

        # Command line.
        *[Case(f"block size {b} refused", ["tftp", "-g", "-r", "x", "-b", b, "127.0.0.1"],
               stderr=f"tftp: bad blocksize '{b}'\n", status=1)
          for b in ("8", "23", "65465", "70000", "1k", "")],
        Case("remote name too long for the block",
             ["tftp", "-g", "-r", "n" * 600, "-l", "x", "127.0.0.1", full],
             stderr="tftp: remote filename is too long\n", status=1),
        Case("neither -g nor -p", ["tftp", "-r", "x", "127.0.0.1"], stderr=USAGE, status=1),
        Case("-g after -p", ["tftp", "-p", "-g", "-r", "x", "127.0.0.1"], stderr=USAGE, status=1),
        Case("no host", ["tftp", "-g", "-r", "x"], stderr=USAGE, status=1),
        Case("no file", ["tftp", "-g", "127.0.0.1"], stderr=USAGE, status=1),
        Case("bad port", ["tftp", "-g", "-r", "x", "127.0.0.1", "nosuchservice"],
             stderr="tftp: bad port 'nosuchservice'\n", status=1),
    ]


def slow_cases(fake):
    """Cases that wait for the whole resend schedule (some 14 seconds):
    run at once, beside the table."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    work = tempfile.mkdtemp(prefix="pelt.")
    with open(os.path.join(work, "last"), "wb") as f:
        f.write(b"short last block")
    results = {}

    def go(key, argv):
        results[key] = run(args.pelmora, argv, cwd=work, timeout=120)
    threads = [
        threading.Thread(target=go, args=("timeout", ["tftp", "-g", "-r", "x", "127.0.0.1",
                                                      str(silent.getsockname()[1])])),
        threading.Thread(target=go, args=("lastack", ["tftp", "-p", "-l", "last", "-r",
                                                      "lastack", "127.0.0.1", fake.port])),
    ]
    for t in threads:
        t.start()

    def finish():
        for t in threads:
            t.join()
        problems = []
        r = results.get("timeout")
        if not r or (r.status, r.stderr) != (1, b"tftp: timeout\n") or \
                os.path.exists(os.path.join(work, "x")):
            problems.append(f"time-out: {r and (r.status, r.stderr)!r}")
        r = results.get("lastack")
        sends = fake.seen.get("lastack")
        if not r or r.status != 0 or not METER.sub(b"", r.stderr) == b"" or \
                sends != [b"\0\3\0\1short last block"] * 12:
            problems.append(f"unanswered last block: {r and (r.status, r.stderr)!r}, "
                            f"{len(sends or [])} sends")
        shutil.rmtree(work)
        silent.close()
        for p in problems:
            print("FAIL " + p)
        return not problems
    return finish


if args.inside:
    private_etc({})
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "10.9.0.1/32", "dev", "lo"],
                ["ip", "addr", "add", "fd00::1/128", "dev", "lo"]):
        subprocess.run(cmd, check=True)
    root = ROOT = tempfile.mkdtemp(prefix="pelt.tftp.")
    # In memory: the server's opens and writes wait for no disk.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tftproot", root], check=True)
    for name, data in FILES.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    servers = [start_tftpd(root), start_tftpd(root, "blksize"),
               start_tftpd(root, "blksize", "tsize"), start_tftpd(root, host="::1")]
    fake = FakeServer()
    finish = slow_cases(fake)
    status = 1
    try:
        run_table(args, cases(root, *(port for _, port in servers), fake))
    except SystemExit as e:
        status = e.code
    finally:
        ok = finish()
        for p, _ in servers:
            p.terminate()
            p.wait()
        subprocess.run(["umount", root], check=True)
        os.rmdir(root)
    sys.exit(0 if status == 0 and ok else 1)
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
