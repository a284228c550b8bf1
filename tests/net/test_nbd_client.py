#!/usr/bin/env python3
# nbd-client's handshake inside its own network namespace: nbdkit's memory
# plugin (newstyle, oldstyle, read-only) and a Python server that records
# the client's bytes and plays broken servers.  BLOCKDEV is a regular file,
# so the first device request fails after a good handshake; attaching a
# real device is the target machine's case (tests/vm).
# ctest-labels: net
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, netns_reexec, run_table, usage, which  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
USAGE = usage("nbd-client")
NOTTY = "Inappropriate ioctl for device"
OLD_MAGIC = bytes.fromhex("0000420281861253")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nbdkit(*extra):
    port = free_port()
    p = subprocess.Popen([which("nbdkit") or "/usr/sbin/nbdkit", "-f", "-i", "127.0.0.1",
                          "-p", str(port)] + list(extra) + ["memory", "1M"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, str(port)
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("nbdkit did not start")
            time.sleep(0.05)


class FakeServer:
    """Serves one connection at a time with the greeting given (then ends
    its side with hang_up); what the client sends back is kept in
    `received` (until it closes)."""

    def __init__(self, greeting, port=0, hang_up=False):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.port = str(self.sock.getsockname()[1])
        self.greeting = greeting
        self.hang_up = hang_up
        self.received = None
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            conn.sendall(self.greeting)
            if self.hang_up:
                conn.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            self.received = data
            conn.close()


def received(server, expected):
    def check(work, result):
        deadline = time.monotonic() + 10
        while server.received is None and time.monotonic() < deadline:
            time.sleep(0.01)
        got, server.received = server.received, None
        return None if got == expected else f"server got {got!r}, expected {expected!r}"
    return check


def device(work):
    with open(os.path.join(work, "nbd0"), "wb") as f:
        f.write(b"\0" * 4096)


def cases(new, old, ro):
    info_new = struct.pack(">QH", 1 << 20, 3) + b"\0" * 124
    newstyle = FakeServer(b"NBDMAGICIHAVEOPT\0\3" + info_new)
    oldstyle = FakeServer(b"NBDMAGIC" + OLD_MAGIC + struct.pack(">QI", 1 << 20, 0) + b"\0" * 124)
    default_port = FakeServer(b"NBDMAGICIHAVEOPT\0\1" + info_new, port=10809)
    bad_magic = FakeServer(b"NBDMAGIX" + OLD_MAGIC + b"\0" * 136)
    bad_style = FakeServer(b"NBDMAGICIHAVEOPX" + b"\0" * 136)
    short = FakeServer(b"NBDMAGIC", hang_up=True)
    short_info = FakeServer(b"NBDMAGICIHAVEOPT\0\1" + b"\0" * 20, hang_up=True)
    dev = "{WORK}/nbd0"

    def attach(name, argv, stderr, status=1, **kw):
        return Case(name, ["nbd-client"] + argv, setup=device, stdout="",
                    stderr=stderr, status=status, **kw)

    return [
        attach("nbdkit newstyle: handshake done, the device request fails",
               ["127.0.0.1", new, dev], f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n"),
        attach("nbdkit newstyle with an export name and options",
               ["-b", "1024", "-N", "disk", "-t", "5", "127.0.0.1", new, dev],
               f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n"),
        attach("long options in single-dash and double-dash form",
               ["--block-size", "512", "-name", "x", "-timeout=3", "-persist", "127.0.0.1",
                new, dev], f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n"),
        attach("nbdkit oldstyle", ["127.0.0.1", old, dev],
               f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n"),
        attach("nbdkit read-only export", ["127.0.0.1", ro, dev],
               f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n"),
        attach("newstyle: the client's flags, option and name",
               ["-N", "export-1", "127.0.0.1", newstyle.port, dev],
               f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n",
               check=received(newstyle, b"\0\0\0\0IHAVEOPT\0\0\0\1\0\0\0\x08export-1")),
        attach("newstyle: an empty name by default",
               ["127.0.0.1", newstyle.port, dev], f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n",
               check=received(newstyle, b"\0\0\0\0IHAVEOPT\0\0\0\1\0\0\0\0")),
        attach("oldstyle: the client sends nothing", ["127.0.0.1", oldstyle.port, dev],
               f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n", check=received(oldstyle, b"")),
        attach("two operands: port 10809", ["127.0.0.1", dev],
               f"nbd-client: NBD_SET_BLKSIZE: {NOTTY}\n",
               check=received(default_port, b"\0\0\0\0IHAVEOPT\0\0\0\1\0\0\0\0")),
        attach("a greeting without NBDMAGIC", ["127.0.0.1", bad_magic.port, dev],
               "nbd-client: login failed\n"),
        attach("an unknown second magic", ["127.0.0.1", bad_style.port, dev],
               "nbd-client: login failed\n"),
        attach("a greeting cut short", ["127.0.0.1", short.port, dev],
               "nbd-client: login failed\n"),
        attach("export information cut short", ["127.0.0.1", short_info.port, dev],
               "nbd-client: login failed\n"),
        attach("no server listening", ["127.0.0.1", str(free_port()), dev],
               re.compile(r"nbd-client: can't connect to remote host \(127\.0\.0\.1\): "
                          r"Connection refused\n")),
        attach("a missing device", ["127.0.0.1", new, "{WORK}/none"],
               "nbd-client: can't open '{WORK}/none': No such file or directory\n"),
        attach("a bad port", ["127.0.0.1", "port", dev], re.compile(r"nbd-client: .*'port'.*\n")),
        attach("-d on something that is no NBD device", ["-d", dev],
               f"nbd-client: NBD_DISCONNECT: {NOTTY}\n"),
        attach("-d with two operands", ["-d", "127.0.0.1", dev], USAGE),
        attach("one operand", [dev], USAGE),
        attach("four operands", ["a", "1", "b", dev], USAGE),
        attach("an unknown option", ["-x", "127.0.0.1", dev],
               re.compile("nbd-client: .*\n" + re.escape(USAGE))),
    ]


if args.inside:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    servers = [start_nbdkit(), start_nbdkit("--oldstyle"), start_nbdkit("-r")]
    try:
        run_table(args, cases(*(port for _, port in servers)))
    finally:
        for p, _ in servers:
            p.terminate()
            p.wait()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
