#!/usr/bin/env python3
# zdhcpd.  The script re-runs itself inside new network and mount
# namespaces; there a veth pair joins the server side s0 (10.9.0.1/24) to
# c0 in a second namespace "cli" that has no IPv4 address.  Clients are
# packets this script builds and reads on a packet socket opened in "cli",
# and Debian's dhclient (with its own files) run there.
# ctest-labels: net
import ctypes
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (finish, main_args, netns_reexec, read_line, run_named_cases,  # noqa: E402
                        which, wait_for)
from netfix import IP, batch  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)

SERVER_IP, SERVER_MAC = "10.9.0.1", "02:00:00:00:00:5e"
C0_MAC = "02:00:00:00:00:c0"
BROADCAST_MAC = b"\xff" * 6
DISCOVER, OFFER, REQUEST, DECLINE, ACK, NAK, RELEASE, INFORM = range(1, 9)


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def ip_bytes(text):
    return socket.inet_aton(text)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def dhcp(msg_type, mac, xid, ciaddr="0.0.0.0", options=(), flags=0, op=1, hlen=6, giaddr="0.0.0.0",
         raw=None):
    """A client message: the fixed part, the cookie, option 53 (unless
    msg_type is None: BOOTP), the given (code, bytes) options, END; or,
    with raw, the fixed part, the cookie and raw as it is."""
    body = struct.pack("!BBBBIHH4s4s4s4s16s64s128sI", op, 1, hlen, 0, xid, 0, flags,
                       ip_bytes(ciaddr), b"\0" * 4, b"\0" * 4, ip_bytes(giaddr),
                       mac_bytes(mac).ljust(16, b"\0"), b"", b"", 0x63825363)
    if raw is not None:
        return body + raw
    opts = b""
    if msg_type is not None:
        opts += bytes([53, 1, msg_type])
    for code, data in options:
        opts += bytes([code, len(data)]) + data
    opts += b"\xff"
    return (body + opts).ljust(300, b"\0")


def frame(payload, src_mac, src_ip="0.0.0.0", dst_ip="255.255.255.255", dst_mac=BROADCAST_MAC):
    udp = struct.pack("!HHHH", 68, 67, 8 + len(payload), 0) + payload
    iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                      ip_bytes(src_ip), ip_bytes(dst_ip))
    iph = iph[:10] + struct.pack("!H", checksum(iph)) + iph[12:]
    return dst_mac + mac_bytes(src_mac) + b"\x08\x00" + iph + udp


class Reply:
    def __init__(self, data):
        self.dst_mac = data[0:6]
        ip = data[14:34]
        self.src_ip = socket.inet_ntoa(ip[12:16])
        self.dst_ip = socket.inet_ntoa(ip[16:20])
        ihl = (ip[0] & 15) * 4
        udp = data[14 + ihl:]
        self.sport, self.dport, ulen, self.udp_sum = struct.unpack("!HHHH", udp[:8])
        d = udp[8:ulen]
        self.raw = d
        self.op = d[0]
        self.xid = struct.unpack("!I", d[4:8])[0]
        self.flags = struct.unpack("!H", d[10:12])[0]
        self.ciaddr, self.yiaddr, self.siaddr, self.giaddr = (
            socket.inet_ntoa(d[i:i + 4]) for i in (12, 16, 20, 24))
        self.chaddr = d[28:34]
        self.sname = d[44:108].rstrip(b"\0")
        self.file = d[108:236].rstrip(b"\0")
        self.options = []
        i = 240
        while i < len(d) and d[i] != 255:
            if d[i] == 0:
                i += 1
                continue
            self.options.append((d[i], d[i + 2:i + 2 + d[i + 1]]))
            i += 2 + d[i + 1]
        self.end = i - 240

    def opt(self, code):
        for c, v in self.options:
            if c == code:
                return v
        return None

    @property
    def type(self):
        v = self.opt(53)
        return v[0] if v else None


class Client:
    """A packet socket on c0, opened inside the "cli" namespace."""

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        cli = os.open("/run/netns/cli", os.O_RDONLY)
        if libc.setns(cli, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        self.sock.bind(("c0", 0))
        libc.setns(home, 0x40000000)
        os.close(home)
        os.close(cli)
        self.xid = 0x1000

    def new_xid(self):
        self.xid += 1
        return self.xid

    def send(self, payload, mac, **kw):
        self.sock.send(frame(payload, mac, **kw))

    def receive(self, xid, timeout=20):
        """The next reply for xid (None when none came within timeout, a
        safety net only: callers prove absence with a later answer)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                return None
            if len(data) < 42 or data[23] != 17 or data[36:38] != b"\x00\x44":
                continue
            r = Reply(data)
            if r.xid == xid:
                return r

    def ask(self, msg_type, mac, **kw):
        xid = self.new_xid()
        extra = {k: kw.pop(k) for k in ("src_ip", "dst_ip", "dst_mac") if k in kw}
        self.send(dhcp(msg_type, mac, xid, **kw), mac, **extra)
        return xid

    def exchange(self, msg_type, mac, **kw):
        return self.receive(self.ask(msg_type, mac, **kw))

    def no_answer(self, xid, mac):
        """xid got no answer: an INFORM sent after it is answered, and
        nothing for xid came before that answer."""
        probe = self.new_xid()
        self.send(dhcp(INFORM, mac, probe, ciaddr="10.9.0.99"), mac)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.sock.settimeout(deadline - time.monotonic())
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                break
            if len(data) < 42 or data[23] != 17 or data[36:38] != b"\x00\x44":
                continue
            r = Reply(data)
            if r.xid == xid:
                return False
            if r.xid == probe:
                return True
        raise AssertionError("no answer to the INFORM probe")


def udp_port_bound(port):
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(f":{port:04X}") for line in f.readlines()[1:])


class Server:
    def __init__(self, conf, *extra, wait=True):
        self.dir = tempfile.mkdtemp(prefix="pelt.zd.", dir=SCRATCH)
        self.conf = os.path.join(self.dir, "zdhcpd.conf")
        with open(self.conf, "w") as f:
            f.write(conf.replace("{DIR}", self.dir))
        self.err = open(os.path.join(self.dir, "stderr"), "w+")
        self.proc = subprocess.Popen([args.pelmora, "zdhcpd", "-f", "-a", "0", *extra, self.conf],
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        if wait:
            wait_for(lambda: udp_port_bound(67) or self.proc.poll() is not None,
                     "the server's socket")

    def text(self):
        with open(self.err.name) as f:
            return f.read()

    def expect(self, piece, count=1):
        wait_for(lambda: self.text().count(piece) >= count,
                 repr(piece) + " in the server's messages")

    def save(self):
        """SIGUSR1, and back once the lease file is whole: the server
        prints its message before it truncates and writes the file, and
        answers a later INFORM only after that."""
        done = self.text().count("received SIGUSR1")
        self.proc.send_signal(signal.SIGUSR1)
        self.expect("received SIGUSR1", done + 1)
        CLIENT.no_answer(0, "02:00:00:00:00:99")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=30)
        wait_for(lambda: not udp_port_bound(67), "the socket to close")
        return status


def check(problems, condition, message):
    if not condition:
        problems.append(message)


BASE = """\
# the range and the options every reply carries
start 10.9.0.20
end 10.9.0.30
interface s0
lease_file {DIR}/leases
pidfile {DIR}/pid
option subnet 255.255.255.0
option router 10.9.0.1
opt dns 10.9.0.1 10.9.0.2
option lease 600
"""

MAC1 = "02:00:00:00:00:01"


def case_exchanges():
    problems = []
    srv = Server(BASE + "sname bootserver\nboot_file /pxe/boot.0\nsiaddr 10.9.0.5\n")
    try:
        # The MAC hash is 32 bits wide: this MAC starts at .23 on every build.
        offer = CLIENT.exchange(DISCOVER, MAC1)
        check(problems, offer and offer.type == OFFER and offer.yiaddr == "10.9.0.23",
              f"offer {offer and (offer.type, offer.yiaddr)}")
        if offer:
            check(problems, offer.opt(54) == ip_bytes(SERVER_IP), "server id")
            check(problems, offer.opt(51) == struct.pack("!I", 600), f"lease {offer.opt(51)}")
            check(problems, offer.opt(6) == ip_bytes("10.9.0.1") + ip_bytes("10.9.0.2"), "dns")
            check(problems, offer.opt(1) == ip_bytes("255.255.255.0"), "subnet")
            check(problems, offer.op == 2 and offer.chaddr == mac_bytes(MAC1), "op/chaddr")
            check(problems, offer.dst_ip == "255.255.255.255" and offer.dst_mac == BROADCAST_MAC,
                  f"offer sent to {offer.dst_ip}")
            check(problems, (offer.src_ip, offer.sport, offer.dport) == (SERVER_IP, 67, 68),
                  "offer source")
            check(problems, offer.siaddr == "10.9.0.5" and offer.sname == b"bootserver"
                  and offer.file == b"/pxe/boot.0", "siaddr/sname/file")
        ack = CLIENT.exchange(REQUEST, MAC1, options=[(50, ip_bytes("10.9.0.23")),
                                                      (54, ip_bytes(SERVER_IP))])
        check(problems, ack and ack.type == ACK and ack.yiaddr == "10.9.0.23"
              and ack.opt(51) == struct.pack("!I", 600), f"ack {ack and ack.options}")
        # A renewal from the bound address (ciaddr, no 50/54) gets an ACK
        # sent to that address and MAC.
        renew = CLIENT.exchange(REQUEST, MAC1, ciaddr="10.9.0.23")
        check(problems, renew and renew.type == ACK and renew.dst_ip == "10.9.0.23"
              and renew.dst_mac == mac_bytes(MAC1), f"renew {renew and renew.dst_ip}")
        # A second client asking for the bound address is offered another.
        other = CLIENT.exchange(DISCOVER, "02:00:00:00:00:02", options=[(50, ip_bytes("10.9.0.23"))])
        check(problems, other and other.yiaddr not in ("10.9.0.23", "0.0.0.0", SERVER_IP),
              f"second client got {other and other.yiaddr}")
        # A requested free address in the range is given as asked.
        asked = CLIENT.exchange(DISCOVER, "02:00:00:00:00:03", options=[(50, ip_bytes("10.9.0.29"))])
        check(problems, asked and asked.yiaddr == "10.9.0.29", f"asked {asked and asked.yiaddr}")
        # REQUEST for an address never offered to this MAC: NAK, broadcast.
        nak = CLIENT.exchange(REQUEST, "02:00:00:00:00:04", options=[(50, ip_bytes("10.9.0.25"))])
        check(problems, nak and nak.type == NAK and nak.opt(54) == ip_bytes(SERVER_IP)
              and nak.dst_ip == "255.255.255.255" and nak.yiaddr == "0.0.0.0", "nak")
        # The same as a renewal (no 50, no 54): no answer.
        xid = CLIENT.ask(REQUEST, "02:00:00:00:00:04", ciaddr="10.9.0.25")
        check(problems, CLIENT.no_answer(xid, "02:00:00:00:00:04"), "unknown renewal answered")
        # A REQUEST naming another server is not ours.
        xid = CLIENT.ask(REQUEST, MAC1, options=[(50, ip_bytes("10.9.0.23")),
                                                 (54, ip_bytes("10.9.0.77"))])
        check(problems, CLIENT.no_answer(xid, MAC1), "foreign server id answered")
        # INFORM: an ACK with the options and no lease, to the client.
        inform = CLIENT.exchange(INFORM, "02:00:00:00:00:09", ciaddr="10.9.0.99")
        check(problems, inform and inform.type == ACK and inform.opt(51) is None
              and inform.yiaddr == "0.0.0.0" and inform.opt(3) == ip_bytes("10.9.0.1")
              and inform.dst_ip == "10.9.0.99", f"inform {inform and inform.options}")
        # Broken requests.
        for kw, message in ((dict(hlen=7), "MAC length != 6, ignoring packet"),
                            (dict(op=2), "not a REQUEST, ignoring packet")):
            xid = CLIENT.ask(DISCOVER, "02:00:00:00:00:0a", **kw)
            check(problems, CLIENT.no_answer(xid, "02:00:00:00:00:0a"), f"{kw} answered")
        xid = CLIENT.ask(9, "02:00:00:00:00:0a")
        check(problems, CLIENT.no_answer(xid, "02:00:00:00:00:0a"), "type 9 answered")
        xid = CLIENT.ask(None, "02:00:00:00:00:0a")
        check(problems, CLIENT.no_answer(xid, "02:00:00:00:00:0a"), "BOOTP answered")
        # A relay address: the reply goes by UDP to the relay's port 67.
        relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        relay.bind(("10.9.0.1", 0))
        batch("addr add 10.9.0.250/24 dev s0")
        try:
            relay.close()
            listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"s0")
            listener.bind(("10.9.0.250", 67))
            listener.settimeout(20)
            xid = CLIENT.ask(DISCOVER, "02:00:00:00:00:0b", giaddr="10.9.0.250")
            data, peer = listener.recvfrom(2048)
            check(problems, struct.unpack("!I", data[4:8])[0] == xid and peer == (SERVER_IP, 67),
                  f"relay reply from {peer}")
            listener.close()
        finally:
            batch("addr del 10.9.0.250/24 dev s0")
    finally:
        srv.stop()
    text = srv.text()
    for piece in ("sending OFFER to 10.9.0.23\n", "sending ACK to 10.9.0.23\n",
                  "MAC length != 6, ignoring packet\n", "not a REQUEST, ignoring packet\n",
                  "bad message type option, ignoring packet\n",
                  "no static lease for BOOTP client, ignoring packet\n"):
        check(problems, "zdhcpd: " + piece in text, f"no {piece!r} in {text!r}")
    check(problems, text.startswith("zdhcpd: started, v"), "start message")
    return problems


def case_lease_times():
    problems = []
    # Without option lease the lease time is 10 days; min_lease 60.
    srv = Server(BASE.replace("option lease 600\n", ""))
    try:
        for n, (asked, want) in enumerate(((10, 60), (20 * 86400, 864000), (3600, 3600),
                                           (None, 864000))):
            opts = [(51, struct.pack("!I", asked))] if asked else []
            mac = "02:00:00:00:01:%02x" % n
            offer = CLIENT.exchange(DISCOVER, mac, options=opts)
            check(problems, offer and offer.opt(51) == struct.pack("!I", want),
                  f"asked {asked}: offer {offer and offer.opt(51)}")
            ack = CLIENT.exchange(REQUEST, mac, options=opts + [(50, ip_bytes(offer.yiaddr))])
            check(problems, ack and ack.opt(51) == struct.pack("!I", want),
                  f"asked {asked}: ack {ack and ack.opt(51)}")
    finally:
        srv.stop()
    return problems


STATIC = BASE + """\
option hostname everyone
static_lease 02:00:00:00:00:aa 10.9.0.50 printer
static_lease 02:00:00:00:00:ab 10.9.0.21
"""


def case_static():
    problems = []
    srv = Server(STATIC)
    try:
        offer = CLIENT.exchange(DISCOVER, "02:00:00:00:00:aa")
        check(problems, offer and offer.yiaddr == "10.9.0.50" and offer.opt(12) == b"printer",
              f"static offer {offer and (offer.yiaddr, offer.opt(12))}")
        ack = CLIENT.exchange(REQUEST, "02:00:00:00:00:aa", options=[(50, ip_bytes("10.9.0.50"))])
        check(problems, ack and ack.type == ACK and ack.yiaddr == "10.9.0.50", "static ack")
        other = CLIENT.exchange(DISCOVER, "02:00:00:00:00:ab")
        check(problems, other and other.yiaddr == "10.9.0.21" and other.opt(12) == b"everyone",
              f"second static {other and (other.yiaddr, other.opt(12))}")
        # BOOTP: only a static lease is answered, without message type or
        # server id.
        boot = CLIENT.exchange(None, "02:00:00:00:00:ab")
        check(problems, boot and boot.type is None and boot.opt(54) is None
              and boot.yiaddr == "10.9.0.21" and boot.op == 2 and boot.end <= 59,
              f"bootp {boot and (boot.type, boot.yiaddr, boot.op, boot.end, boot.options)}")
        # Another client asking for a static address is not given it.
        asked = CLIENT.exchange(DISCOVER, "02:00:00:00:00:0c", options=[(50, ip_bytes("10.9.0.21"))])
        check(problems, asked and asked.yiaddr not in ("10.9.0.21", "10.9.0.50"),
              f"static address given away: {asked and asked.yiaddr}")
    finally:
        srv.stop()
    check(problems, "zdhcpd: found static lease: 3200090a\n" in srv.text(), srv.text())
    # A BOOTP reply that would not fit the 64-byte vendor area is not sent.
    srv = Server(STATIC + "option rootpath /a/very/long/root/path/for/the/bootp/client/xx\n")
    try:
        xid = CLIENT.ask(None, "02:00:00:00:00:ab")
        check(problems, CLIENT.no_answer(xid, "02:00:00:00:00:ab"), "big BOOTP reply sent")
    finally:
        srv.stop()
    check(problems, "BOOTP reply too large, not sending" in srv.text(), srv.text())
    return problems


def case_decline_and_conflict():
    problems = []
    # .23 answers ARP from c0 (another MAC than the client's; the probe time
    # is long enough for an answer on a loaded machine): blocked for
    # the conflict time, the next address is offered.
    subprocess.run([IP, "-n", "cli", "addr", "add", "10.9.0.23/32", "dev", "c0"], check=True)
    srv = Server(BASE + "conflict_time 777\n", "-a", "1500")
    try:
        offer = CLIENT.exchange(DISCOVER, MAC1)
        check(problems, offer and offer.yiaddr == "10.9.0.24", f"offer {offer and offer.yiaddr}")
        # The client itself answering ARP does not block an address.
        subprocess.run([IP, "-n", "cli", "addr", "add", "10.9.0.26/32", "dev", "c0"], check=True)
        own = CLIENT.exchange(DISCOVER, C0_MAC, options=[(50, ip_bytes("10.9.0.26"))])
        check(problems, own and own.yiaddr == "10.9.0.26", f"own {own and own.yiaddr}")
        # DECLINE: the address loses its owner and stays blocked.
        xid = CLIENT.ask(DECLINE, MAC1, options=[(50, ip_bytes("10.9.0.24")),
                                                 (54, ip_bytes(SERVER_IP))])
        check(problems, CLIENT.no_answer(xid, MAC1), "DECLINE answered")
        again = CLIENT.exchange(DISCOVER, MAC1)
        check(problems, again and again.yiaddr not in ("10.9.0.23", "10.9.0.24"),
              f"after decline {again and again.yiaddr}")
        srv.save()
    finally:
        srv.stop()
        subprocess.run([IP, "-n", "cli", "addr", "flush", "dev", "c0"], check=True)
    check(problems, "zdhcpd: 10.9.0.23 belongs to someone, reserving it for 777 seconds\n"
          in srv.text(), srv.text())
    dump = dumpleases(srv.dir + "/leases", "-d")
    for row in ("00:00:00:00:00:00 10.9.0.23", "00:00:00:00:00:00 10.9.0.24"):
        check(problems, row in dump, f"{row!r} not in {dump!r}")
    return problems


def case_hostile_requests():
    """Requests no client may send go unanswered and the server runs on: an
    empty message type (at the end of 628 bytes, or followed by 01 ff), an
    option running past the bytes received, the zero MAC (which would match
    the record a DECLINE leaves)."""
    problems = []
    srv = Server(BASE)
    mac = "02:00:00:00:00:0d"
    try:
        for raw, message in ((b"\0" * 386 + b"\x35\x00", "bad length of option 0x35"),
                             (b"\x35\x00\x01\xff".ljust(60, b"\0"), "bad length of option 0x35")):
            xid = CLIENT.new_xid()
            CLIENT.send(dhcp(None, mac, xid, raw=raw), mac)
            check(problems, CLIENT.no_answer(xid, mac), f"{raw[-4:].hex()} answered")
        srv.expect("zdhcpd: bad length of option 0x35, ignoring packet\n", 2)
        # Option 12 claims 255 bytes; 60 arrive: the walk ends there.
        xid = CLIENT.new_xid()
        CLIENT.send(dhcp(None, mac, xid, raw=b"\x35\x01\x01\x0c\xff" + b"h" * 60), mac)
        srv.expect("zdhcpd: bad packet, malformed option field\n")
        # A DECLINE leaves the address under the zero MAC.
        offer = CLIENT.exchange(DISCOVER, mac)
        check(problems, offer is not None, "no offer")
        if offer:
            xid = CLIENT.ask(DECLINE, mac, options=[(50, ip_bytes(offer.yiaddr)),
                                                    (54, ip_bytes(SERVER_IP))])
            check(problems, CLIENT.no_answer(xid, mac), "DECLINE answered")
        xid = CLIENT.new_xid()
        CLIENT.send(dhcp(DISCOVER, "00:00:00:00:00:00", xid), mac)
        check(problems, CLIENT.no_answer(xid, mac), "zero MAC answered")
        srv.expect("zdhcpd: MAC is zero, ignoring packet\n")
        check(problems, srv.proc.poll() is None, "the server ended")
    finally:
        srv.stop()
    return problems


def dumpleases(path, *flags):
    return subprocess.run([args.pelmora, "dumpleases", "-f", path, *flags], check=True,
                          stdout=subprocess.PIPE).stdout.decode()


def lease_file_records(path):
    data = open(path, "rb").read()
    written = struct.unpack(">Q", data[:8])[0]
    out = []
    for i in range(8, len(data) - 35, 36):
        r = data[i:i + 36]
        out.append((struct.unpack(">I", r[:4])[0], socket.inet_ntoa(r[4:8]), r[8:14].hex(":"),
                    r[14:34].rstrip(b"\0"), r[34:36]))
    return written, out, (len(data) - 8) % 36


NOTIFY = """#!/bin/sh
echo "notify $1" >> "{DIR}/notified"
"""


def case_save_and_reload():
    problems = []
    conf = BASE + "notify_file {DIR}/notify.sh\nauto_time 0\n"
    srv = Server(conf)
    notify = os.path.join(srv.dir, "notify.sh")
    with open(notify, "w") as f:
        f.write(NOTIFY.replace("{DIR}", srv.dir))
    os.chmod(notify, 0o755)
    leases = os.path.join(srv.dir, "leases")
    try:
        offer = CLIENT.exchange(DISCOVER, MAC1, options=[(12, b"-my host!")])
        CLIENT.exchange(REQUEST, MAC1, options=[(50, ip_bytes(offer.yiaddr)), (12, b"-my host!")])
        long_name = b"abcdefghijklmnopqrstuvwxyz"
        offer2 = CLIENT.exchange(DISCOVER, "02:00:00:00:00:02", options=[(12, long_name)])
        CLIENT.exchange(REQUEST, "02:00:00:00:00:02",
                        options=[(50, ip_bytes(offer2.yiaddr)), (12, long_name)])
        before = time.time()
        srv.proc.send_signal(signal.SIGUSR1)
        # The shell creates the file before it writes the line.
        wait_for(lambda: os.path.exists(srv.dir + "/notified")
                 and open(srv.dir + "/notified").read().endswith("\n"), "the notify program")
        check(problems, open(srv.dir + "/notified").read() == f"notify {leases}\n", "notify arg")
        written, records, rest = lease_file_records(leases)
        check(problems, abs(written - before) < 30 and rest == 0, f"header {written}")
        got = sorted((r[1], r[2], r[3]) for r in records)
        want = sorted([(offer.yiaddr, MAC1, b".my.host."),
                       (offer2.yiaddr, "02:00:00:00:00:02", long_name[:19])])
        check(problems, got == want, f"records {got}")
        check(problems, all(590 <= r[0] <= 600 and r[4] == b"\0\0" for r in records),
              f"remaining {records}")
        # A RELEASE ends the lease now.
        xid = CLIENT.ask(RELEASE, "02:00:00:00:00:02", ciaddr=offer2.yiaddr,
                         options=[(54, ip_bytes(SERVER_IP))])
        check(problems, CLIENT.no_answer(xid, MAC1), "RELEASE answered")
    finally:
        status = srv.stop()
    check(problems, status == 0, f"SIGTERM status {status}")
    check(problems, "zdhcpd: received SIGTERM\n" in srv.text(), srv.text())
    check(problems, open(srv.dir + "/notified").read().count("notify") == 2, "second notify")
    dump = dumpleases(leases)
    check(problems, re.search(f"{MAC1} {offer.yiaddr:<16}.my.host.  +00:(09:..|10:00)\n", dump)
          and f"02:00:00:00:00:02 {offer2.yiaddr:<16}abcdefghijklmnopqrs expired" in dump, dump)
    # A restart reads the file back: the old client keeps its address
    # even when it asks for another.
    srv = Server(conf.replace("{DIR}/leases", leases))
    try:
        again = CLIENT.exchange(DISCOVER, MAC1, options=[(50, ip_bytes("10.9.0.29"))])
        check(problems, again and again.yiaddr == offer.yiaddr, f"reloaded {again and again.yiaddr}")
    finally:
        srv.stop()
    # A file older than 12 hours is ignored.
    with open(leases, "r+b") as f:
        f.write(struct.pack(">Q", int(time.time()) - 43300))
    srv = Server(conf.replace("{DIR}/leases", leases))
    try:
        again = CLIENT.exchange(DISCOVER, MAC1, options=[(50, ip_bytes("10.9.0.29"))])
        check(problems, again and again.yiaddr == "10.9.0.29", f"old file used {again and again.yiaddr}")
    finally:
        srv.stop()
    return problems


def case_max_leases():
    """max_leases 2: two bound clients fill the table; a third gets no offer
    ("no free IP addresses"), while the bound ones are still served."""
    problems = []
    srv = Server(BASE + "max_leases 2\n")
    try:
        bound = {}
        for mac in (MAC1, "02:00:00:00:00:02"):
            offer = CLIENT.exchange(DISCOVER, mac)
            ack = offer and CLIENT.exchange(REQUEST, mac, options=[(50, ip_bytes(offer.yiaddr)),
                                                                   (54, ip_bytes(SERVER_IP))])
            check(problems, ack and ack.type == ACK, f"{mac} not bound")
            bound[mac] = ack and ack.yiaddr
        xid = CLIENT.ask(DISCOVER, "02:00:00:00:00:03")
        check(problems, CLIENT.no_answer(xid, "02:00:00:00:00:03"), "a third lease offered")
        srv.expect("no free IP addresses. OFFER abandoned\n")
        again = CLIENT.exchange(DISCOVER, MAC1)
        check(problems, again and again.yiaddr == bound[MAC1],
              f"a bound client offered {again and again.yiaddr}")
    finally:
        srv.stop()
    return problems


def case_configuration():
    problems = []
    srv = Server(BASE.replace("start 10.9.0.20\nend 10.9.0.30", "start 10.9.0.1\nend 10.9.0.10")
                 + "max_leases 235\nauto_time abc\nmin_lease -5\nstart_typo x\n")
    try:
        srv.expect("started")
        offer = CLIENT.exchange(DISCOVER, MAC1)
        # Our own address is never offered.
        check(problems, offer and offer.yiaddr not in ("0.0.0.0", SERVER_IP), "own address")
    finally:
        srv.stop()
    text = srv.text()
    for piece in ("max_leases=235 is too big, setting to 10\n",
                  f"can't parse line 12 in {srv.conf}\n", f"can't parse line 13 in {srv.conf}\n"):
        check(problems, "zdhcpd: " + piece in text, f"{piece!r} not in {text!r}")
    bad = Server("start 10.9.0.30\nend 10.9.0.20\n", wait=False)
    status = bad.proc.wait(timeout=30)
    check(problems, status == 1 and f"zdhcpd: bad start/end IP range in {bad.conf}\n" in bad.text(),
          f"bad range: {status} {bad.text()!r}")
    nodev = Server("interface nosuch0\nlease_file {DIR}/l\npidfile {DIR}/p\n", wait=False)
    status = nodev.proc.wait(timeout=30)
    check(problems, status == 1, f"missing interface: status {status}")
    return problems


def case_daemon():
    """Without -f the server detaches at once; auto_time writes the lease
    file on its own; the pid file names the daemon."""
    problems = []
    work = tempfile.mkdtemp(prefix="pelt.zdd.", dir=SCRATCH)
    conf = os.path.join(work, "zdhcpd.conf")
    with open(conf, "w") as f:
        f.write(BASE.replace("{DIR}", work) + "auto_time 1\n")
    r = subprocess.run([args.pelmora, "zdhcpd", "-a", "0", conf], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30)
    check(problems, (r.returncode, r.stdout, r.stderr) == (0, b"", b""), f"parent {r}")
    pid_path, leases = os.path.join(work, "pid"), os.path.join(work, "leases")
    wait_for(lambda: os.path.exists(pid_path) and open(pid_path).read().endswith("\n"),
             "the pid file")
    pid = int(open(pid_path).read())
    try:
        wait_for(lambda: udp_port_bound(67), "the daemon's socket")
        offer = CLIENT.exchange(DISCOVER, MAC1)
        CLIENT.exchange(REQUEST, MAC1, options=[(50, ip_bytes(offer.yiaddr))])
        # The next timed write holds the lease.
        wait_for(lambda: os.path.exists(leases) and os.path.getsize(leases) == 8 + 36,
                 "a timed lease-file write")
    finally:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), "the daemon to end")
        wait_for(lambda: not udp_port_bound(67), "the socket to close")
    return problems


DHCLIENT_SCRIPT = """#!/bin/sh
echo "$reason $new_ip_address $new_dhcp_lease_time" >> "{DIR}/reasons"
case "$reason" in
BOUND|RENEW|REBIND|REBOOT) /usr/sbin/ip addr add "$new_ip_address/24" dev "$interface" ;;
RELEASE|EXPIRE|FAIL) /usr/sbin/ip addr flush dev "$interface" ;;
esac
exit 0
"""


def dhclient(work, *words, conf=""):
    paths = {k: os.path.join(work, k) for k in ("dhclient.conf", "dhclient.leases",
                                                "dhclient.pid", "script.sh")}
    with open(paths["dhclient.conf"], "w") as f:
        f.write(conf)
    with open(paths["script.sh"], "w") as f:
        f.write(DHCLIENT_SCRIPT.replace("{DIR}", work))
    os.chmod(paths["script.sh"], 0o755)
    return subprocess.run([IP, "netns", "exec", "cli", which("dhclient"), *words,
                           "-cf", paths["dhclient.conf"], "-lf", paths["dhclient.leases"],
                           "-pf", paths["dhclient.pid"], "-sf", paths["script.sh"], "c0"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def start_dhclient(paths):
    """dhclient in the foreground (-d), trying once (-1), its messages on a
    pipe."""
    return subprocess.Popen([IP, "netns", "exec", "cli", which("dhclient"), "-d", "-1",
                             "-cf", paths[0], "-lf", paths[1], "-pf", paths[2],
                             "-sf", paths[3], "c0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def until_bound(proc, pid_file, what):
    """dhclient's messages up to its "bound to" line, and the client
    ended.  Its script sees BOUND before dhclient writes its lease file,
    and dhclient rewrites its pid file after that line: a "dhclient -r"
    started at BOUND could find no lease to release, or an empty pid file
    and leave the client running.  So the release is sent by a second
    dhclient once the first has ended, with no pid file to act on."""
    text = b""
    while b"bound to " not in text:
        text += read_line(proc.stderr, f"{what}; so far {text!r}")
    proc.terminate()
    text += finish(proc, what)[1]
    if os.path.exists(pid_file):
        os.unlink(pid_file)
    return text


def case_dhclient():
    problems = []
    srv = Server(BASE.replace("option lease 600\n", ""))
    work = srv.dir
    proc = None
    try:
        # One lease with a clamp (10 s asked, 60 given), then a release
        # (-r).  dhclient waits for the server as long as the test does
        # (its defaults: 60 s in all, 10 s for the old lease's REQUEST).
        conf = "send dhcp-lease-time 10;\ntimeout 120;\nreboot 120;\n"
        paths = [os.path.join(work, k) for k in ("dhclient.conf", "dhclient.leases",
                                                 "dhclient.pid", "script.sh")]
        dhclient(work, "-1", "-d", "--version", conf=conf)  # writes the files
        proc = start_dhclient(paths)
        until_bound(proc, paths[2], "dhclient's lease")
        reasons = os.path.join(work, "reasons")
        check(problems, "BOUND 10.9.0." in open(reasons).read()
              and " 60\n" in open(reasons).read(), open(reasons).read())
        bound = open(reasons).read().split("BOUND ")[1].split()[0]
        r = dhclient(work, "-r", conf=conf)
        check(problems, r.returncode == 0, f"dhclient -r: {r.returncode} {r.stderr!r}")
        # The server has taken the RELEASE once it answers a later INFORM
        # (a signal pending beside a packet is taken first).
        CLIENT.no_answer(0, "02:00:00:00:00:99")
        srv.save()
        dump = dumpleases(work + "/leases")
        check(problems, f"{bound:<16}" in dump and "expired" in dump,
              f"after release {dump!r} {r.stderr!r} {open(reasons).read()!r}")
        # A stale lease for an address the server never gave: the
        # INIT-REBOOT REQUEST is refused, and a new DISCOVER follows.
        with open(paths[1], "w") as f:
            f.write('lease {\n  interface "c0";\n  fixed-address 10.9.0.28;\n'
                    '  option subnet-mask 255.255.255.0;\n  option dhcp-lease-time 600;\n'
                    '  option dhcp-server-identifier 10.9.0.1;\n'
                    '  renew 4 2037/12/31 00:00:00;\n  rebind 4 2037/12/31 00:00:00;\n'
                    '  expire 4 2037/12/31 00:00:00;\n}\n')
        os.unlink(reasons)
        proc = start_dhclient(paths)
        err = until_bound(proc, paths[2], "dhclient's lease after the NAK")
        check(problems, b"DHCPNAK from 10.9.0.1" in err, f"no NAK: {err!r}")
        check(problems, "BOUND 10.9.0." in open(reasons).read()
              and "BOUND 10.9.0.28" not in open(reasons).read(), open(reasons).read())
        r = dhclient(work, "-r", conf=conf)
        check(problems, r.returncode == 0, f"dhclient -r: {r.returncode} {r.stderr!r}")
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        srv.stop()
        subprocess.run([IP, "-n", "cli", "addr", "flush", "dev", "c0"])
    return problems


def inside():
    global CLIENT, SCRATCH
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    SCRATCH = tempfile.mkdtemp(prefix="pelt.zdhcpd.")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", SCRATCH], check=True)
    batch("link set lo up", "netns add cli",
          f"link add s0 address {SERVER_MAC} type veth peer name c0 address {C0_MAC} netns cli",
          f"addr add {SERVER_IP}/24 dev s0", "link set s0 up")
    subprocess.run([IP, "-n", "cli", "link", "set", "c0", "up"], check=True)
    CLIENT = Client()
    cases = [("exchanges", case_exchanges), ("lease times", case_lease_times),
             ("static leases", case_static), ("decline and conflict", case_decline_and_conflict),
             ("save and reload", case_save_and_reload), ("configuration", case_configuration),
             ("max_leases", case_max_leases), ("hostile requests", case_hostile_requests),
             ("daemon", case_daemon)]
    if which("dhclient"):
        cases.append(("dhclient", case_dhclient))
    else:
        print("dhclient missing: its case skipped")
    run_named_cases(cases, args.pattern)


CLIENT = SCRATCH = None
if args.inside:
    inside()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
