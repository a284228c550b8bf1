#!/usr/bin/env python3
# zdhcpc against real and scripted servers.  The script re-runs itself in a
# network and mount namespace of its own; the client side of a veth pair
# (c0, no IPv4 address) stays there, the server side (s0, 10.9.0.1/24) goes
# into a second network namespace that a child process holds.  Servers:
# Debian's dnsmasq (DHCPv4, DHCPv6 IA_NA and stateless), isc-dhcp-server's
# dhcpd -6 (a prefix6 pool for IA_PD), and tests/net/dhcppeer.py, which
# captures every frame on s0 and sends crafted replies.  The event script logs "$1" and `env | sort`
# and configures c0 with iproute2, as a real one would.
# ctest-labels: net
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, netns_reexec, private_etc, read_line, run_named_cases, wait_for  # noqa: E402
from netfix import IP, batch  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
CLIENT_MAC = "02:00:00:00:00:01"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dhcppeer.py")
DNSMASQ = "/usr/sbin/dnsmasq"
DHCPD = "/usr/sbin/dhcpd"
SERVER = {}
# The retry interval of every case whose peer answers: a peer slowed down by
# a busy machine is waited for, not asked again, so the cases can count the
# frames and events exactly.  Only the cases about giving up use -T 1.
PATIENT = ("-T", "20")


def in_server(*cmd, **kw):
    return ["nsenter", "-t", str(SERVER["holder"].pid), "-n"] + list(cmd)


def wait_link_local(dev, server=False):
    """Until dev (in the server namespace with server) has its link-local
    address."""
    cmd = [IP, "-6", "addr", "show", "dev", dev]
    wait_for(lambda: "fe80" in subprocess.run(in_server(*cmd) if server else cmd,
                                              stdout=subprocess.PIPE).stdout.decode(),
             f"{dev}'s link-local address")


def setup_link():
    """A fresh veth pair: c0 here, s0 in the server namespace."""
    if "holder" not in SERVER:
        SERVER["holder"] = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        pid = str(SERVER["holder"].pid)
        wait_for(lambda: os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                 "the server namespace")
        subprocess.run(in_server(IP, "link", "set", "lo", "up"), check=True)
    pid = str(SERVER["holder"].pid)
    batch("link del c0", f"link add c0 address {CLIENT_MAC} type veth peer name s0",
          f"link set s0 netns {pid}")
    # No duplicate address detection: the link-local addresses are usable
    # as soon as the link is up.
    with open("/proc/sys/net/ipv6/conf/c0/accept_dad", "w") as f:
        f.write("0")
    subprocess.run(in_server("sysctl", "-qw", "net.ipv6.conf.s0.accept_dad=0"), check=True)
    batch("link set c0 up")
    for words in (["addr", "add", "10.9.0.1/24", "dev", "s0"],
                  ["addr", "add", "2001:db8::1/64", "dev", "s0", "nodad"],
                  ["link", "set", "s0", "up"]):
        subprocess.run(in_server(IP, *words), check=True)


class Scene:
    """One client run with its working directory, event log and servers."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="pelt.dhcpc.")
        self.log = os.path.join(self.work, "events")
        self.script = os.path.join(self.work, "event.sh")
        with open(self.script, "w") as f:
            f.write(f"""#!/bin/sh
echo "$1" >> "{self.log}.tmp"
env | sort >> "{self.log}.tmp"
echo -- >> "{self.log}.tmp"
case "$1" in
deconfig) {IP} -4 addr flush dev "$interface" ;;
bound|renew) [ -z "$ip" ] || {IP} addr replace "$ip/$mask" dev "$interface" ;;
esac
cat "{self.log}.tmp" >> "{self.log}"; rm -f "{self.log}.tmp"
""")
        os.chmod(self.script, 0o755)
        self.servers = []
        self.client = None
        setup_link()

    def serve(self, name, cmd, ready_text):
        """Starts a server in the server namespace, its messages in a log of
        its own, and waits until the log shows ready_text."""
        log = os.path.join(self.work, f"{name}{len(self.servers)}.log")
        p = subprocess.Popen(in_server(*cmd), stdout=subprocess.DEVNULL, stderr=open(log, "w"))
        self.servers.append(p)

        def ready():
            if p.poll() is not None:
                raise AssertionError(f"{name} ended: " + open(log).read())
            return ready_text in open(log).read()
        wait_for(ready, name)
        return p

    def dnsmasq(self, first, last, *extra):
        leases = os.path.join(self.work, "dnsmasq.leases")
        return self.serve("dnsmasq", [
            DNSMASQ, "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
            "--interface=s0", "--bind-interfaces", "--log-facility=-",
            f"--dhcp-range={first},{last},2m", f"--dhcp-leasefile={leases}",
            "--no-ping", "--pid-file=", *extra], "DHCP, IP range")

    def dnsmasq6(self, *extra):
        leases = os.path.join(self.work, "dnsmasq.leases")
        # Both ends need their link-local addresses.
        wait_link_local("c0")
        wait_link_local("s0", server=True)
        return self.serve("dnsmasq", [
            DNSMASQ, "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
            "--interface=s0", "--bind-interfaces", "--log-facility=-",
            "--dhcp-range=2001:db8::20,2001:db8::30,64,2m",
            "--dhcp-option=option6:dns-server,[2001:db8::53]",
            "--dhcp-option=option6:domain-search,example.test",
            f"--dhcp-leasefile={leases}", "--pid-file=", *extra], "DHCPv6, IP range")

    def dhcpd(self, family, conf_text):
        """isc-dhcp-server's dhcpd (family "-4" or "-6") on s0 with this
        configuration and an empty lease file."""
        name = "dhcpd" + family[1]
        conf = os.path.join(self.work, name + ".conf")
        leases = os.path.join(self.work, name + ".leases")
        with open(conf, "w") as f:
            f.write(conf_text)
        open(leases, "w").close()
        return self.serve(name, [DHCPD, family, "-f", "-d", "-cf", conf, "-lf", leases,
                                 "-pf", os.path.join(self.work, name + ".pid"), "s0"],
                          "Server starting service")

    def leases(self):
        try:
            with open(os.path.join(self.work, "dnsmasq.leases")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def peer(self, modes):
        self.capture = os.path.join(self.work, "capture")
        open(self.capture, "w").close()
        p = subprocess.Popen(in_server(sys.executable, PEER, "s0", modes, self.capture),
                             stdout=subprocess.PIPE)
        if read_line(p.stdout, "dhcppeer's ready line") != b"ready\n":
            raise AssertionError("dhcppeer did not start")
        self.servers.append(p)

    def frames(self):
        with open(self.capture) as f:
            # Whole lines only: the peer may be writing the next one.
            return [bytes.fromhex(line) for line in f.read().split("\n")[:-1]]

    def wait_frames(self, count):
        """The captured frames once there are count of them: the peer may
        write the last ones after the client has ended."""
        return wait_for(lambda: len(self.frames()) >= count and self.frames(),
                        f"{count} frames captured")

    def start(self, *options, applet="zdhcpc"):
        self.stderr_path = os.path.join(self.work, "stderr")
        self.started = time.monotonic()
        self.client = subprocess.Popen(
            [args.pelmora, applet, "-f", "-i", "c0", "-s", self.script,
             "-p", os.path.join(self.work, "pid")] + list(options),
            stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "w"))

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def events(self):
        """[(event, {name: value})] in order."""
        try:
            with open(self.log) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        # Whole blocks only: the script may be appending the next one.
        for block in text.split("--\n")[:-1]:
            lines = block.split("\n")
            if not lines[0]:
                continue
            env = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
            out.append((lines[0], env))
        return out

    def wait_event(self, name, count=1):
        return wait_for(lambda: [e for e in self.events() if e[0] == name][count - 1:]
                        and [e for e in self.events() if e[0] == name][count - 1][1],
                        f"event {name} #{count}; have {[e[0] for e in self.events()]} "
                        f"stderr {self.stderr()!r}")

    def signal(self, number):
        self.client.send_signal(number)

    def close(self):
        if self.client and self.client.poll() is None:
            self.client.kill()
        if self.client:
            self.client.wait()
        for p in self.servers:
            p.kill()
            p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def scene_case(fn):
    def run():
        s = Scene()
        try:
            return fn(s)
        finally:
            s.close()
    return run


# ---- Frame checks --------------------------------------------------------------

def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s >> 16) + (s & 0xffff)
    return ~s & 0xffff


def parse_frame(frame):
    """Checks the IPv4 and UDP headers and checksums; returns a dict."""
    ip = frame[14:34]
    assert ip[0] == 0x45 and ip[8] == 64 and ip[9] == 17, ip.hex()
    assert csum(ip) == 0, "IP header checksum"
    total = struct.unpack("!H", ip[2:4])[0]
    udp = frame[34:14 + total]
    sport, dport, ulen, ucheck = struct.unpack("!HHHH", udp[:8])
    assert ulen == total - 20, (ulen, total)
    # Frames the kernel's UDP socket sent carry a checksum the veth leaves
    # to the (absent) hardware; only the client's own raw frames are summed.
    if ucheck and ip[12:16] == b"\0\0\0\0":
        assert csum(ip[12:20] + struct.pack("!BBH", 0, 17, ulen) + udp) == 0, "UDP checksum"
    dhcp = udp[8:]
    options, i = [], 240
    while dhcp[i] != 255:
        options.append((dhcp[i], dhcp[i + 2:i + 2 + dhcp[i + 1]]))
        i += 2 + dhcp[i + 1]
    return {"dst_mac": frame[:6].hex(":"), "src": ".".join(map(str, ip[12:16])),
            "dst": ".".join(map(str, ip[16:20])), "sport": sport, "dport": dport,
            "dhcp": dhcp, "size": len(dhcp), "options": options, "head": dhcp[:12],
            "ciaddr": ".".join(map(str, dhcp[12:16])), "chaddr": dhcp[28:44],
            "cookie": dhcp[236:240], "flags": dhcp[10:12]}


MAC = bytes.fromhex(CLIENT_MAC.replace(":", ""))
REQUESTED = bytes([1, 3, 6, 12, 15, 28, 42])


def parse_frame6(frame):
    """Checks the IPv6 and UDP headers (and the UDP checksum of the client's
    own multicast frames); returns a dict with the DHCPv6 options in order."""
    ip = frame[14:54]
    assert ip[0] >> 4 == 6 and ip[6] == 17, ip.hex()
    plen = struct.unpack("!H", ip[4:6])[0]
    udp = frame[54:54 + plen]
    assert len(udp) == plen, (len(udp), plen)
    sport, dport, ulen, ucheck = struct.unpack("!HHHH", udp[:8])
    assert ulen == plen, (ulen, plen)
    if ip[24:40] == bytes.fromhex("ff020000000000000000000000010002"):
        assert csum(ip[8:40] + struct.pack("!IxxxB", ulen, 17) + udp) == 0, "UDP checksum"
    dhcp = udp[8:]
    options, i = [], 4
    while i < len(dhcp):
        code, length = struct.unpack("!HH", dhcp[i:i + 4])
        options.append((code, dhcp[i + 4:i + 4 + length]))
        i += 4 + length
    assert i == len(dhcp), "options run past the message"
    return {"dst_mac": frame[:6].hex(":"), "src": ip[8:24], "dst": ip[24:40],
            "hops": ip[7], "ports": (sport, dport), "type": dhcp[0], "xid": dhcp[1:4],
            "options": options}


MULTICAST6 = ("33:33:00:01:00:02", bytes.fromhex("ff020000000000000000000000010002"), 1,
              (546, 547))
DUID = b"\0\3\0\1" + MAC
ORO_DEFAULT = b"\0\x17\0\x18"


def version_of(stderr):
    for line in stderr.splitlines():
        if "started, v" in line:
            return line.split("started, v", 1)[1]
    raise AssertionError("no start message")


def expect(problems, what, got, want):
    if got != want:
        problems.append(f"{what}: got {got!r}, want {want!r}")


def broadcast_checks(problems, f, kind):
    expect(problems, f"{kind} addresses", (f["dst_mac"], f["src"], f["dst"], f["sport"],
                                           f["dport"]),
           ("ff:ff:ff:ff:ff:ff", "0.0.0.0", "255.255.255.255", 68, 67))


def common_checks(problems, f, kind):
    expect(problems, f"{kind} op/htype/hlen/hops", f["head"][:4], b"\x01\x01\x06\x00")
    expect(problems, f"{kind} chaddr", f["chaddr"], MAC + b"\0" * 10)
    expect(problems, f"{kind} cookie", f["cookie"], bytes([99, 130, 83, 99]))


# ---- Cases --------------------------------------------------------------------

@scene_case
def discover_bytes_and_leasefail(s):
    """No answer: -t 2 DISCOVERs 1 s apart, then leasefail and, with -n, exit 1."""
    problems = []
    s.peer("silent")
    s.start("-n", "-T", "1", "-t", "2", "-A", "1")
    status = s.client.wait(timeout=120)
    expect(problems, "status", status, 1)
    err = s.stderr()
    version = version_of(err)
    expect(problems, "stderr", err,
           f"zdhcpc: started, v{version}\nzdhcpc: broadcasting discover\n"
           "zdhcpc: broadcasting discover\nzdhcpc: no lease, failing\n")
    expect(problems, "events", [e[0] for e in s.events()], ["deconfig", "leasefail"])
    expect(problems, "event env", s.events()[0][1].get("interface"), "c0")
    frames = [parse_frame(f) for f in s.wait_frames(2)]
    expect(problems, "frames", len(frames), 2)
    for f in frames:
        broadcast_checks(problems, f, "DISCOVER")
        common_checks(problems, f, "DISCOVER")
        expect(problems, "DISCOVER size", f["size"], 300)
        expect(problems, "DISCOVER flags", f["flags"], b"\0\0")
        expect(problems, "DISCOVER options", f["options"],
               [(53, b"\x01"), (57, b"\x02\x40"), (55, REQUESTED),
                (60, b"zdhcp " + version.encode()), (61, b"\x01" + MAC)])
    expect(problems, "one transaction id", frames[0]["head"][4:8], frames[1]["head"][4:8])
    expect(problems, "seconds of the first", frames[0]["head"][8:10], b"\0\0")
    if os.path.exists(os.path.join(s.work, "pid")):
        problems.append("pid file left behind")
    return problems


@scene_case
def leasefail_amid_other_traffic(s):
    """Offers for another client every quarter second wake the client often;
    the time between the wake-ups still adds up to its timeout."""
    problems = []
    s.peer("silent,chatter")
    s.start("-n", "-T", "2", "-t", "1")
    status = s.client.wait(timeout=120)
    expect(problems, "status", status, 1)
    expect(problems, "events", [e[0] for e in s.events()], ["deconfig", "leasefail"])
    return problems


@scene_case
def discover_without_vendor_and_id(s):
    """-V '' -C -B -r ADDR -O/-o: the options of the DISCOVER follow."""
    problems = []
    s.peer("silent")
    s.start("-n", "-T", "1", "-t", "1", "-V", "", "-C", "-B", "-r", "10.9.0.77", "-o",
            "-O", "lease", "-O", "dns", "-O", "200", "-x", "hostname:box", "-x",
            "0x3d:0100BEEFC0FFEE", "-F", "c.test")
    expect(problems, "status", s.client.wait(timeout=120), 1)
    f = parse_frame(s.wait_frames(1)[0])
    expect(problems, "flags", f["flags"], b"\x80\x00")
    expect(problems, "options", f["options"],
           [(53, b"\x01"), (50, bytes([10, 9, 0, 77])), (57, b"\x02\x40"),
            (55, bytes([6, 51, 200])), (12, b"box"), (61, bytes.fromhex("0100BEEFC0FFEE")),
            (81, b"\x01\0\0c.test")])
    return problems


@scene_case
def crafted_server(s):
    """Select, ACK without option 51 ("(default)"), a NAK from a foreign
    server id ignored, the export of the options, SIGUSR1 renew by unicast,
    SIGUSR2 release by unicast, SIGTERM."""
    problems = []
    s.peer("nolease,foreignnak")
    s.start(*PATIENT, "-A", "1")
    bound = s.wait_event("bound")
    want = {"ip": "10.9.0.50", "subnet": "255.255.255.0", "mask": "24", "router": "10.9.0.1",
            "dns": "10.9.0.1 10.9.0.2", "hostname": "bad", "domain": "example.test",
            "rootpath": "/srv/$(touch pwned);`id`", "search": "example.test lan.test",
            "staticroutes": "10.8.0.0/24 10.9.0.1", "opt200": "0102", "serverid": "10.9.0.1",
            "interface": "c0"}
    for k, v in want.items():
        expect(problems, f"bound {k}", bound.get(k), v)
    if "lease" in bound:
        problems.append("lease exported without option 51")
    wait_for(lambda: "lease time 3600 (default)" in s.stderr(), "the lease message")
    err = s.stderr()
    if "zdhcpc: broadcasting select for 10.9.0.50, server 10.9.0.1\n" not in err:
        problems.append(f"no select message: {err!r}")
    if "received DHCP NAK" in err:
        problems.append("a NAK from a foreign server id was taken")
    frames = [parse_frame(f) for f in s.frames()]
    select = frames[1]
    broadcast_checks(problems, select, "REQUEST")
    common_checks(problems, select, "REQUEST")
    expect(problems, "select xid", select["head"][4:8], frames[0]["head"][4:8])
    version = version_of(err)
    expect(problems, "select options", select["options"],
           [(53, b"\x03"), (50, bytes([10, 9, 0, 50])), (54, bytes([10, 9, 0, 1])),
            (57, b"\x02\x40"), (55, REQUESTED), (60, b"zdhcp " + version.encode()),
            (61, b"\x01" + MAC)])
    # The script has configured c0; renew goes by unicast from it.
    s.signal(signal.SIGUSR1)
    renew = s.wait_event("renew")
    expect(problems, "renew ip", renew.get("ip"), "10.9.0.50")
    f = parse_frame(s.frames()[2])
    expect(problems, "renew addresses", (f["src"], f["dst"], f["sport"], f["dport"], f["ciaddr"]),
           ("10.9.0.50", "10.9.0.1", 68, 67, "10.9.0.50"))
    expect(problems, "renew options", f["options"],
           [(53, b"\x03"), (57, b"\x02\x40"), (55, REQUESTED),
            (60, b"zdhcp " + version.encode()), (61, b"\x01" + MAC)])
    s.signal(signal.SIGUSR2)
    s.wait_event("deconfig", 2)
    wait_for(lambda: len(s.frames()) >= 4, "the RELEASE")
    f = parse_frame(s.frames()[3])
    expect(problems, "release addresses", (f["src"], f["dst"], f["ciaddr"]),
           ("10.9.0.50", "10.9.0.1", "10.9.0.50"))
    expect(problems, "release options", f["options"],
           [(53, b"\x07"), (54, bytes([10, 9, 0, 1])), (61, b"\x01" + MAC)])
    s.signal(signal.SIGTERM)
    expect(problems, "status", s.client.wait(timeout=120), 0)
    err = s.stderr()
    for line in ("zdhcpc: sending renew to server 10.9.0.1\n",
                 "zdhcpc: unicasting a release of 10.9.0.50 to 10.9.0.1\n",
                 "zdhcpc: sending release\n", "zdhcpc: entering released state\n",
                 "zdhcpc: received SIGTERM\n"):
        if line not in err:
            problems.append(f"stderr lacks {line!r}: {err!r}")
    if os.path.exists(os.path.join(s.work, "pid")):
        problems.append("pid file left behind")
    return problems


@scene_case
def arp_conflict_declines(s):
    """-a: an ARP reply for the offered address sends DECLINE."""
    problems = []
    s.peer("arp")
    s.start(*PATIENT, "-A", "1", "-a", "20000")
    wait_for(lambda: len(s.frames()) >= 3, "the DECLINE")
    f = parse_frame(s.frames()[2])
    broadcast_checks(problems, f, "DECLINE")
    common_checks(problems, f, "DECLINE")
    expect(problems, "decline options", f["options"],
           [(53, b"\x04"), (50, bytes([10, 9, 0, 50])), (54, bytes([10, 9, 0, 1])),
            (61, b"\x01" + MAC)])
    s.signal(signal.SIGTERM)
    s.client.wait(timeout=120)
    if "offered address is in use (got ARP reply), declining" not in s.stderr():
        problems.append(f"no decline message: {s.stderr()!r}")
    if "bound" in [e[0] for e in s.events()]:
        problems.append("bound despite the conflict")
    return problems


@scene_case
def quit_and_release(s):
    """-q -R: the lease just obtained is released on the way out."""
    problems = []
    s.peer("nolease")
    s.start(*PATIENT, "-q", "-R")
    expect(problems, "status", s.client.wait(timeout=120), 0)
    expect(problems, "events", [e[0] for e in s.events()], ["deconfig", "bound", "deconfig"])
    frames = [parse_frame(f) for f in s.wait_frames(3)]
    expect(problems, "message types", [dict(f["options"])[53] for f in frames],
           [b"\x01", b"\x03", b"\x07"])
    return problems


@scene_case
def leasefail_new_round(s):
    """Without -n the client starts a new round of DISCOVERs after -A
    seconds: a new transaction id, the seconds still counted from the first
    round."""
    problems = []
    s.peer("silent")
    s.start("-T", "1", "-t", "1", "-A", "1")
    s.wait_event("leasefail", 2)
    frames = [parse_frame(f) for f in s.wait_frames(2)]
    s.signal(signal.SIGTERM)
    expect(problems, "status", s.client.wait(timeout=120), 0)
    expect(problems, "events", [e[0] for e in s.events()][:3],
           ["deconfig", "leasefail", "leasefail"])
    if frames[0]["head"][4:8] == frames[1]["head"][4:8]:
        problems.append("the second round kept the transaction id")
    expect(problems, "seconds of the first", frames[0]["head"][8:10], b"\0\0")
    if struct.unpack("!H", frames[1]["head"][8:10])[0] < 1:
        problems.append(f"seconds of the second round: {frames[1]['head'][8:10].hex()}")
    err = s.stderr()
    if err.count("zdhcpc: broadcasting discover\n") < 2 or "no lease, failing" in err:
        problems.append(f"stderr {err!r}")
    return problems


@scene_case
def background_after_leasefail(s):
    """-b: after the first leasefail the client goes to the background (the
    starting process ends with 0, the pid file names the daemon, stderr
    falls silent) and goes on trying."""
    problems = []
    s.peer("silent")
    s.start("-b", "-T", "1", "-t", "1", "-A", "1")
    expect(problems, "status", s.client.wait(timeout=120), 0)
    pidfile = os.path.join(s.work, "pid")
    try:
        s.wait_event("leasefail", 2)
        daemon = int(wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().strip(),
                              "the pid file"))
        if daemon == s.client.pid:
            problems.append("the pid file names the starting process")
        s.wait_frames(2)
        os.kill(daemon, signal.SIGTERM)
        wait_for(lambda: not os.path.exists(pidfile), "the daemon's end")
    finally:
        if os.path.exists(pidfile):
            os.kill(int(open(pidfile).read()), signal.SIGKILL)
    version = version_of(s.stderr())
    expect(problems, "stderr", s.stderr(),
           f"zdhcpc: started, v{version}\nzdhcpc: broadcasting discover\n"
           "zdhcpc: no lease, forking to background\n")
    return problems


@scene_case
def dhcpd_rebind_and_lease_lost(s):
    """Against isc-dhcp-server's dhcpd -4 with two-minute leases and a
    server id nobody answers for: the renew by unicast goes unanswered, so
    the client rebinds by broadcast and dhcpd's ACK gives renew; with the
    server gone, three broadcast REQUESTs, then the lease is lost and the
    client starts over with DISCOVER."""
    problems = []
    s.peer("silent")
    p = s.dhcpd("-4", "default-lease-time 120;\nmax-lease-time 120;\nping-check false;\n"
                "authoritative;\nserver-identifier 10.9.0.77;\n"
                "subnet 10.9.0.0 netmask 255.255.255.0 {\n  range 10.9.0.60 10.9.0.70;\n"
                "  option subnet-mask 255.255.255.0;\n  option routers 10.9.0.1;\n}\n")
    # Each unanswered packet costs -T seconds; the rebind has 30 s of lease
    # left when it starts, so the broadcasts fit whatever dhcpd's pace.
    s.start("-T", "3", "-A", "1")
    bound = s.wait_event("bound")
    ip = bound.get("ip", "")
    expect(problems, "bound lease", (bound.get("serverid"), bound.get("lease")),
           ("10.9.0.77", "120"))
    s.signal(signal.SIGUSR1)
    renew = s.wait_event("renew")
    expect(problems, "rebound ip", renew.get("ip"), ip)
    rebind = [parse_frame(f) for f in s.frames() if parse_frame(f)["ciaddr"] != "0.0.0.0"]
    if not rebind:
        problems.append("no rebinding REQUEST captured")
    else:
        f = rebind[0]
        broadcast_checks(problems, f, "rebinding REQUEST")
        common_checks(problems, f, "rebinding REQUEST")
        expect(problems, "rebinding ciaddr", f["ciaddr"], ip)
        expect(problems, "rebinding options", [o[0] for o in f["options"]],
               [53, 57, 55, 60, 61])
    p.kill()
    p.wait()
    s.servers.remove(p)
    s.signal(signal.SIGUSR1)
    s.wait_event("deconfig", 2)

    def kinds():
        return [(dict(f["options"])[53], f["ciaddr"]) for f in map(parse_frame, s.frames())]

    def discover_again():
        k = kinds()
        rebinding = [i for i, (kind, ciaddr) in enumerate(k) if ciaddr != "0.0.0.0"]
        return rebinding and [i for i in range(rebinding[0], len(k)) if k[i][0] == b"\x01"]
    again = wait_for(discover_again, "a DISCOVER after the lease was lost")[0]
    s.signal(signal.SIGTERM)
    expect(problems, "status", s.client.wait(timeout=120), 0)
    expect(problems, "the last frames before the new DISCOVER", kinds()[again - 3:again + 1],
           [(b"\x03", ip)] * 3 + [(b"\x01", "0.0.0.0")])
    expect(problems, "events", [e[0] for e in s.events()][:4],
           ["deconfig", "bound", "renew", "deconfig"])
    err = s.stderr()
    for line, count in (("zdhcpc: sending renew to server 10.9.0.77\n", 2),
                        ("zdhcpc: broadcasting renew\n", 4),
                        (f"zdhcpc: lease of {ip} obtained from 10.9.0.77, lease time 120\n", 1),
                        # dhcpd's ACK to the rebind gives what is left of the lease.
                        (f"zdhcpc: lease of {ip} obtained from 10.9.0.77, lease time ", 2),
                        ("zdhcpc: lease lost, entering init state\n", 1)):
        if err.count(line) < count:
            problems.append(f"stderr has {line!r} {err.count(line)} times: {err!r}")
    return problems


TIMES = {}


@scene_case
def dnsmasq_bound_renew_release(s):
    """Against dnsmasq: bound (timed), SIGUSR1 renew, SIGUSR2 release (the
    server's lease goes), SIGUSR1 again starts over."""
    problems = []
    s.dnsmasq("10.9.0.20", "10.9.0.30")
    s.start(*PATIENT, "-A", "1", "-x", "hostname:box")
    bound = s.wait_event("bound")
    TIMES["bound"] = time.monotonic() - s.started
    ip = bound.get("ip", "")
    if not ip.startswith("10.9.0.") or not 20 <= int(ip.split(".")[3]) <= 30:
        problems.append(f"bound ip {ip!r}")
    for k, v in {"subnet": "255.255.255.0", "mask": "24", "router": "10.9.0.1",
                 "serverid": "10.9.0.1", "lease": "120", "broadcast": "10.9.0.255"}.items():
        expect(problems, f"bound {k}", bound.get(k), v)
    wait_for(lambda: CLIENT_MAC in s.leases(), "dnsmasq's lease")
    if " box " not in s.leases():
        problems.append(f"host name not in the lease: {s.leases()!r}")
    s.signal(signal.SIGUSR1)
    expect(problems, "renew ip", s.wait_event("renew").get("ip"), ip)
    s.signal(signal.SIGUSR2)
    s.wait_event("deconfig", 2)
    wait_for(lambda: CLIENT_MAC not in s.leases(), "the lease to go")
    s.signal(signal.SIGUSR1)
    expect(problems, "bound again", s.wait_event("bound", 2).get("ip"), ip)
    s.signal(signal.SIGTERM)
    expect(problems, "status", s.client.wait(timeout=120), 0)
    return problems


@scene_case
def dnsmasq_nak(s):
    """The server's range moves (restart, authoritative): the renew gets a
    NAK, the client runs nak and deconfig and binds in the new range."""
    problems = []
    first = s.dnsmasq("10.9.0.20", "10.9.0.30")
    s.start(*PATIENT, "-A", "1")
    s.wait_event("bound")
    first.kill()
    first.wait()
    s.servers.remove(first)
    os.unlink(os.path.join(s.work, "dnsmasq.leases"))
    s.dnsmasq("10.9.0.40", "10.9.0.45", "--dhcp-authoritative")
    s.signal(signal.SIGUSR1)
    s.wait_event("nak")
    again = s.wait_event("bound", 2)
    ip = again.get("ip", "")
    if not ip.startswith("10.9.0.4"):
        problems.append(f"new ip {ip!r}")
    names = [e[0] for e in s.events()]
    expect(problems, "events", names, ["deconfig", "bound", "nak", "deconfig", "bound"])
    if "zdhcpc: received DHCP NAK\n" not in s.stderr():
        problems.append(f"no NAK message: {s.stderr()!r}")
    return problems


def full6(text):
    import ipaddress
    return ipaddress.ip_address(text).exploded


@scene_case
def v6_address(s):
    """zdhcpc6 against dnsmasq: IA_NA bound with the exported data, SIGUSR1
    renew, SIGUSR2 release (the server's lease goes), SIGTERM."""
    problems = []
    s.dnsmasq6()
    s.start(*PATIENT, "-A", "1", applet="zdhcpc6")
    bound = s.wait_event("bound")
    TIMES["bound6"] = time.monotonic() - s.started
    address = bound.get("ipv6", "")
    if not address.startswith("2001:0db8:0000:0000:0000:0000:0000:00"):
        problems.append(f"ipv6 {address!r}")
    for k, v in {"lease": "120", "dns": full6("2001:db8::53"), "search": "example.test",
                 "interface": "c0"}.items():
        expect(problems, f"bound {k}", bound.get(k), v)
    wait_for(lambda: CLIENT_MAC in s.leases() or "00:03:00:01:" + CLIENT_MAC in s.leases()
             or "2001:db8::" in s.leases(), "dnsmasq's lease")
    s.signal(signal.SIGUSR1)
    expect(problems, "renew ipv6", s.wait_event("renew").get("ipv6"), address)
    s.signal(signal.SIGUSR2)
    s.wait_event("deconfig", 2)
    wait_for(lambda: "2001:db8::2" not in s.leases() and "2001:db8::3" not in s.leases(),
             "the lease to go")
    s.signal(signal.SIGTERM)
    expect(problems, "status", s.client.wait(timeout=120), 0)
    err = s.stderr()
    for line in ("zdhcpc6: sending discover\n", "zdhcpc6: sending select\n",
                 "zdhcpc6: IPv6 obtained, lease time 120\n", "zdhcpc6: sending renew\n",
                 "zdhcpc6: unicasting a release\n", "zdhcpc6: sending release\n"):
        if line not in err:
            problems.append(f"stderr lacks {line!r}: {err!r}")
    return problems


@scene_case
def v6_prefix(s):
    """zdhcpc6 -d -r no against isc-dhcp-server's dhcpd -6 with a prefix6
    pool: only a prefix is asked for and exported."""
    problems = []
    # dhcpd answers from s0's link-local address.
    wait_link_local("s0", server=True)
    s.dhcpd("-6", "default-lease-time 600;\nmax-lease-time 600;\n"
            "subnet6 2001:db8::/64 {\n  range6 2001:db8::100 2001:db8::1ff;\n"
            "  prefix6 2001:db8:100:: 2001:db8:1ff:: /56;\n}\n")
    wait_link_local("c0")
    s.start(*PATIENT, "-A", "1", "-d", "-r", "no", "-q", applet="zdhcpc6")
    expect(problems, "status", s.client.wait(timeout=120), 0)
    events = s.events()
    expect(problems, "events", [e[0] for e in events], ["deconfig", "bound"])
    if len(events) == 2:
        env = events[1][1]
        prefix = env.get("ipv6prefix", "")
        if not prefix.startswith("2001:0db8:01") or not prefix.endswith("/56"):
            problems.append(f"ipv6prefix {prefix!r}")
        expect(problems, "ipv6prefix_lease", env.get("ipv6prefix_lease"), "600")
        if "ipv6" in env:
            problems.append("an address though -r no")
    if "zdhcpc6: prefix obtained, lease time 600\n" not in s.stderr():
        problems.append(f"no prefix message: {s.stderr()!r}")
    return problems


@scene_case
def v6_stateless(s):
    """-l: an information request; the REPLY gives the DNS data, a day's lease."""
    problems = []
    s.dnsmasq6()
    s.start(*PATIENT, "-A", "1", "-l", "-q", applet="zdhcpc6")
    expect(problems, "status", s.client.wait(timeout=120), 0)
    events = s.events()
    expect(problems, "events", [e[0] for e in events], ["deconfig", "bound"])
    if len(events) == 2:
        expect(problems, "dns", events[1][1].get("dns"), full6("2001:db8::53"))
        if "ipv6" in events[1][1]:
            problems.append("an address without IA_NA")
    if "zdhcpc6: sending info request\n" not in s.stderr():
        problems.append(f"no info request: {s.stderr()!r}")
    return problems


@scene_case
def v6_leasefail(s):
    """No server: -t 2 SOLICITs, leasefail, exit 1 with -n."""
    problems = []
    wait_link_local("c0")  # zdhcpc6 needs it at start-up
    s.start("-T", "1", "-t", "2", "-n", applet="zdhcpc6")
    expect(problems, "status", s.client.wait(timeout=120), 1)
    err = s.stderr()
    expect(problems, "stderr", err,
           f"zdhcpc6: started, v{version_of(err)}\nzdhcpc6: sending discover\n"
           "zdhcpc6: sending discover\nzdhcpc6: no lease, failing\n")
    expect(problems, "events", [e[0] for e in s.events()], ["deconfig", "leasefail"])
    return problems


def link_local(dev, ns=False):
    cmd = [IP, "-6", "addr", "show", "dev", dev, "scope", "link"]
    out = subprocess.run(in_server(*cmd) if ns else cmd, stdout=subprocess.PIPE).stdout.decode()
    import ipaddress
    return ipaddress.ip_address(out.split("inet6 ")[1].split("/")[0]).packed


@scene_case
def v6_solicit_bytes(s):
    """No server: the SOLICITs of -r ADDR -d, byte by byte: multicast from
    the link-local address, elapsed time first, IA_NA with the IAADDR asked
    for, IA_PD, ORO, FQDN, client id."""
    problems = []
    s.peer("silent")
    wait_link_local("c0")  # zdhcpc6 needs it at start-up
    s.start("-n", "-T", "1", "-t", "2", "-r", "2001:db8::77", "-d", applet="zdhcpc6")
    expect(problems, "status", s.client.wait(timeout=120), 1)
    frames = [parse_frame6(f) for f in s.wait_frames(2)]
    expect(problems, "frames", len(frames), 2)
    own = link_local("c0")
    for n, f in enumerate(frames):
        expect(problems, f"SOLICIT {n} addresses", (f["dst_mac"], f["dst"], f["hops"], f["ports"]),
               MULTICAST6)
        expect(problems, f"SOLICIT {n} source", f["src"], own)
        expect(problems, f"SOLICIT {n} type", f["type"], 1)
        codes = [c for c, _ in f["options"]]
        expect(problems, f"SOLICIT {n} option order", codes, [8, 3, 25, 6, 39, 1])
        o = dict(f["options"])
        if codes != [8, 3, 25, 6, 39, 1]:
            continue
        expect(problems, f"SOLICIT {n} IA_NA", (len(o[3]), o[3][4:]),
               (40, b"\0" * 8 + b"\0\5\0\x18" + bytes.fromhex("20010db8" + "0" * 20 + "0077")
                + b"\0" * 8))
        expect(problems, f"SOLICIT {n} IA_PD", (len(o[25]), o[25][4:]), (12, b"\0" * 8))
        expect(problems, f"SOLICIT {n} ORO", o[6], ORO_DEFAULT)
        expect(problems, f"SOLICIT {n} FQDN", o[39], b"\0\0")
        expect(problems, f"SOLICIT {n} client id", o[1], DUID)
    if len(frames) == 2:
        expect(problems, "one transaction id", frames[0]["xid"], frames[1]["xid"])
        expect(problems, "elapsed time of the first", dict(frames[0]["options"]).get(8), b"\0\0")
        second = dict(frames[1]["options"]).get(8, b"")
        if len(second) != 2 or struct.unpack("!H", second)[0] < 90:
            problems.append(f"elapsed time of the second: {second!r}")
    return problems


@scene_case
def v6_renew_bytes(s):
    """Against dnsmasq: SIGUSR1 sends one RENEW by unicast to the server's
    link-local address; it names the server id of the exchange and the IA_NA
    the server granted (the IAID of the SOLICIT, the bound address)."""
    problems = []
    s.peer("silent")
    s.dnsmasq6()
    s.start(*PATIENT, "-A", "1", applet="zdhcpc6")
    bound = s.wait_event("bound")
    s.signal(signal.SIGUSR1)
    s.wait_event("renew")
    # The capturing peer may see the RENEW after the client has its REPLY.
    wait_for(lambda: any(parse_frame6(f)["type"] == 5 for f in s.frames()), "the RENEW")
    frames = [parse_frame6(f) for f in s.frames()]
    first = {}
    for f in frames:
        first.setdefault(f["type"], f)
    expect(problems, "message types", sorted(first), [1, 3, 5])
    if sorted(first) != [1, 3, 5]:
        return problems
    solicit, request, renew = first[1], first[3], first[5]
    expect(problems, "RENEWs", [f["type"] for f in frames].count(5), 1)
    expect(problems, "RENEW addresses", (renew["src"], renew["dst"], renew["ports"]),
           (link_local("c0"), link_local("s0", ns=True), (546, 547)))
    codes = [c for c, _ in renew["options"]]
    expect(problems, "RENEW option order", codes, [8, 2, 3, 6, 39, 1])
    o = dict(renew["options"])
    expect(problems, "RENEW elapsed time", o.get(8), b"\0\0")
    expect(problems, "RENEW server id", o.get(2), dict(request["options"]).get(2))
    expect(problems, "RENEW ORO, FQDN, client id", (o.get(6), o.get(39), o.get(1)),
           (ORO_DEFAULT, b"\0\0", DUID))
    ia = o.get(3, b"")
    expect(problems, "RENEW IAID", ia[:4], dict(solicit["options"]).get(3, b"")[:4])
    # The IA_NA holds an IAADDR with the bound address.
    want = bytes.fromhex(bound.get("ipv6", "").replace(":", ""))
    inner, i = [], 12
    while i + 4 <= len(ia):
        code, length = struct.unpack("!HH", ia[i:i + 4])
        inner.append((code, ia[i + 4:i + 4 + length]))
        i += 4 + length
    addrs = [d[:16] for c, d in inner if c == 5]
    expect(problems, "RENEW IAADDR", addrs, [want])
    return problems


def hostile_case(modes, options, want_env, want_err=(), applet="zdhcpc", select=None):
    """A peer in modes sends replies no server may send (or a proper one
    with a flaw): with -q the client binds what the proper reply gives,
    exports want_env (a value None: not exported) and prints the want_err
    lines.  select, when given, is option 50 of the select frame."""
    @scene_case
    def run(s):
        problems = []
        s.peer(modes)
        if applet == "zdhcpc6":
            wait_link_local("c0")  # zdhcpc6 needs it at start-up
        s.start(*PATIENT, "-q", *options, applet=applet)
        expect(problems, "status", s.client.wait(timeout=120), 0)
        events = s.events()
        expect(problems, "events", [e[0] for e in events], ["deconfig", "bound"])
        env = events[-1][1] if events else {}
        for k, v in want_env.items():
            expect(problems, f"bound {k}", env.get(k), v)
        err = s.stderr()
        for line in want_err:
            if line not in err:
                problems.append(f"stderr lacks {line!r}: {err!r}")
        if select is not None:
            expect(problems, "option 50 of the select",
                   dict(parse_frame(s.frames()[1])["options"]).get(50), select)
        return problems
    return run


def nak_case(modes, applet="zdhcpc"):
    """-n -t 1 against a server that only says no: the round that ends in
    the NAK is the one try; leasefail, exit 1."""
    @scene_case
    def run(s):
        problems = []
        s.peer(modes)
        if applet == "zdhcpc6":
            wait_link_local("c0")
        s.start("-n", "-T", "1", "-t", "1", applet=applet)
        try:
            status = s.client.wait(timeout=120)
        except subprocess.TimeoutExpired:
            return [f"still running after 120 s; events {[e[0] for e in s.events()]}"]
        expect(problems, "status", status, 1)
        expect(problems, "events", [e[0] for e in s.events()], ["deconfig", "nak", "leasefail"])
        return problems
    return run


GOOD6 = full6("2001:db8::50")
HOSTILE = [
    ("empty message type before 05 ff", "zerotype", (), {"ip": "10.9.0.50"},
     ["zdhcpc: bad length of option 0x35, ignoring packet\n"]),
    ("empty message type at the end of 628 bytes", "zerotype628", (), {"ip": "10.9.0.50"},
     ["zdhcpc: bad length of option 0x35, ignoring packet\n"]),
    ("option 12 runs past the bytes received", "overrun", (),
     {"ip": "10.9.0.50", "hostname": None, "lease": "3600"},
     ["zdhcpc: bad packet, malformed option field\n"]),
    ("search list with newline and NUL", "search", (),
     {"search": "good.test last.test"}, ["zdhcpc: bad name in search left out\n"]),
    ("ACK of 0.0.0.0", "yiaddr0", (), {"ip": "10.9.0.50"},
     ["zdhcpc: bad address 0.0.0.0 offered, ignoring packet\n"]),
    ("ACK of 255.255.255.255", "yiaddrff", (), {"ip": "10.9.0.50"},
     ["zdhcpc: bad address 255.255.255.255 offered, ignoring packet\n"]),
    ("ACK with op 1", "op1", (), {"ip": "10.9.0.50"}, []),
]
HOSTILE6 = [
    ("valid lifetime 0", "v6life0", {"ipv6": GOOD6}),
    ("preferred above valid", "v6pref", {"ipv6": GOOD6}),
    ("multicast address", "v6mcast", {"ipv6": GOOD6}),
    ("IA with status NoAddrsAvail", "v6noaddrs", {"ipv6": GOOD6}),
    ("IA of another IAID", "v6iaid", {"ipv6": GOOD6}),
    ("prefix length 200; host bits", "v6plen",
     {"ipv6prefix": "2001:0db8:0001:0200:0000:0000:0000:0000/56", "ipv6": None}),
]


if args.inside:
    private_etc({})
    batch("link set lo up")
    # The scenes' files on a tmpfs of this mount namespace: dhcpd syncs its
    # lease file before each ACK, and a disk busy with other work must not
    # hold the rebinding ACK past the lease's last seconds.
    tempfile.tempdir = tempfile.mkdtemp(prefix="pelt.zdhcpc.")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", tempfile.tempdir], check=True)
    cases = [("DISCOVER bytes, leasefail, -n", discover_bytes_and_leasefail),
             ("leasefail amid other clients' traffic", leasefail_amid_other_traffic),
             ("DISCOVER with -V '' -C -B -r -o -O -x -F", discover_without_vendor_and_id),
             ("crafted server: select, default lease, export, renew, release",
              crafted_server),
             ("ARP conflict: DECLINE", arp_conflict_declines),
             ("-q -R releases on exit", quit_and_release),
             ("leasefail, then a new round after -A", leasefail_new_round),
             ("-b: background after leasefail", background_after_leasefail)]
    if os.path.exists(DNSMASQ):
        cases += [("dnsmasq: bound, renew, release, start over", dnsmasq_bound_renew_release),
                  ("dnsmasq: NAK after the range moved", dnsmasq_nak)]
        cases += [("zdhcpc6: IA_NA bound, renew, release", v6_address),
                  ("zdhcpc6: RENEW bytes", v6_renew_bytes),
                  ("zdhcpc6: stateless", v6_stateless)]
    else:
        print("dnsmasq missing: its cases skipped")
    if os.path.exists(DHCPD):
        cases.append(("dhcpd -4: rebind, then the lease lost", dhcpd_rebind_and_lease_lost))
        cases.append(("zdhcpc6: IA_PD from dhcpd -6", v6_prefix))
    else:
        print("isc-dhcp-server missing: its case skipped")
    cases += [(f"hostile server: {name}", hostile_case(modes, opts, env, err))
              for name, modes, opts, env, err in HOSTILE]
    cases.append(("hostile server: OFFER of 0.0.0.0",
                  hostile_case("offer0", (), {"ip": "10.9.0.50"},
                               ["zdhcpc: bad address 0.0.0.0 offered, ignoring packet\n"],
                               select=bytes([10, 9, 0, 50]))))
    cases.append(("hostile server: NAK only, -n", nak_case("nak")))
    cases += [(f"zdhcpc6 hostile server: {name}",
               hostile_case(modes, ("-d", "-r", "no") if modes == "v6plen" else (), env,
                            applet="zdhcpc6"))
              for name, modes, env in HOSTILE6]
    cases.append(("zdhcpc6 hostile server: status 2 only, -n", nak_case("v6nak", "zdhcpc6")))
    cases.append(("zdhcpc6: leasefail, -n", v6_leasefail))
    cases.append(("zdhcpc6: SOLICIT bytes", v6_solicit_bytes))

    def close():
        if "bound" in TIMES:
            print(f"zdhcpc start to bound against dnsmasq: {TIMES['bound']:.3f} s")
        if "bound6" in TIMES:
            print(f"zdhcpc6 start to bound against dnsmasq: {TIMES['bound6']:.3f} s")
        if "holder" in SERVER:
            SERVER["holder"].kill()
            SERVER["holder"].wait()
    run_named_cases(cases, args.pattern, close)
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
