#!/usr/bin/env python3
# ping and ping6 across a chain of network namespaces this script makes
# (source, two forwarding routers, destination; netfix.router_chain), with
# an unreachable and a blackhole route on the first router, an echo
# responder of our own (IPv4 and IPv6) that answers with duplicates,
# replies to requests never sent and forged time stamps, and a non-root
# run through setpriv.
# ctest-labels: net
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, netns_reexec, private_etc, read_line, run_table  # noqa: E402
from netfix import Netns, Here, QUIET_ICMP, router_chain  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
T = r"\d+\.\d{3}"   # a round-trip time

# Answers echo requests on raw ICMP and ICMPv6 sockets (the kernel's answers
# are off in its namespace).  The request's pattern byte (-p) picks the
# answer:
#   00  request N > 0 first gets the reply to request N - 1 once more, then
#       its own, so ping sees exactly one duplicate per request after the
#       first, always before the reply it waits for;
#   a1  a reply to request N + 1, never sent yet, then the true one;
#   a2  replies to requests N + 1 and N + 1000 only;
#   a3  forged time stamps: request 0 gets zero, 1 a time 10 s ahead of
#       its own, 2 the time of request 0, 3 its own; later ones no answer.
RESPONDER = r"""
import select, socket, struct
def checksum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s >> 16) + (s & 0xffff)
    return (~s) & 0xffff
v4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
v6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
print("ready", flush=True)
last, first_stamp = None, None
while True:
    for s in select.select([v4, v6], [], [])[0]:
        data, peer = s.recvfrom(65535)
        icmp = data if s is v6 else data[(data[0] & 15) * 4:]
        if icmp[0] != (128 if s is v6 else 8) or len(icmp) < 13:
            continue
        seq, stamp, mode = struct.unpack("!H", icmp[6:8])[0], icmp[8:12], icmp[12]
        def reply(seq=seq, stamp=stamp):
            r = (bytes([129 if s is v6 else 0]) + b"\0\0\0" + icmp[4:6] +
                 struct.pack("!H", seq & 0xffff) + stamp + icmp[12:])
            if s is v4:  # the kernel sums ICMPv6
                r = r[:2] + struct.pack("!H", checksum(r)) + r[4:]
            s.sendto(r, peer)
            return r
        if mode == 0:
            if last is not None:
                s.sendto(last, peer)
            last = reply()
        elif mode == 0xa1:
            reply(seq + 1)
            reply()
        elif mode == 0xa2:
            reply(seq + 1)
            reply(seq + 1000)
        elif mode == 0xa3:
            if seq == 0:
                first_stamp = stamp
                reply(stamp=bytes(4))
            elif seq == 1:
                ahead = (struct.unpack("=I", stamp)[0] + 10000000) & 0xffffffff
                reply(stamp=struct.pack("=I", ahead))
            elif seq == 2:
                reply(stamp=first_stamp)
            elif seq == 3:
                reply()
"""


def header(host="10.3.0.2", address=None, size=56, source=""):
    return f"PING {host} ({address or host}){source}: {size} data bytes\n"


def stats(host, sent, got, loss, dups=0, rtt=True):
    text = (f"\n--- {host} ping statistics ---\n{sent} packets transmitted, "
            f"{got} packets received, " + (f"{dups} duplicates, " if dups else "") +
            f"{loss}% packet loss\n")
    text = re.escape(text)
    if rtt:
        text += f"round-trip min/avg/max = {T}/{T}/{T} ms\n"
    return text


def rx(text):
    return re.compile(text, re.S)


def replies(host, seqs, ttl, size=64, timed=True, dup=()):
    return "".join(re.escape(f"{size} bytes from {host}: seq={s} ttl={ttl}") +
                   (f" time={T} ms" if timed else "") +
                   (re.escape(" (DUP!)") if s in dup else "") + "\n" for s in seqs)


def interrupted_case():
    """Without -c, ping runs until SIGINT, then prints the statistics and
    exits 0 (replies came)."""
    def run_it():
        p = subprocess.Popen([args.pelmora, "ping", "-i", "0.2", "10.3.0.2"],
                             executable=args.pelmora, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        first = read_line(p.stdout, "ping's header") + read_line(p.stdout, "a first reply")
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=30)
        return first + rest, err, p.wait()

    def check(work, result):
        out, err, status = run_it()
        m = re.fullmatch(re.escape(header()) + replies("10.3.0.2", [0], 62) +
                         r"(?:64 bytes from 10\.3\.0\.2: seq=\d+ ttl=62 time=[0-9.]+ ms\n)*"
                         r"\n--- 10\.3\.0\.2 ping statistics ---\n(\d+) packets transmitted, "
                         r"(\d+) packets received, \d+% packet loss\n"
                         rf"round-trip min/avg/max = {T}/{T}/{T} ms\n", out.decode())
        if not m or err or status != 0:
            return f"got {out!r} {err!r} status {status}"
        return None
    return Case("SIGINT prints the statistics", ["true"], via_path="/bin/true", stdout=None,
                check=check)


def setuid_case():
    """A set-uid root copy started by another user opens its raw socket,
    then runs with the caller's ids."""
    def check(work, result):
        if os.statvfs(work).f_flag & os.ST_NOSUID:
            print("  (set-uid case skipped: the work directory is on a nosuid mount)")
            return None
        copy = os.path.join(work, "pelmora")
        subprocess.run(["cp", args.pelmora, copy], check=True)
        os.chmod(work, 0o755)
        os.chmod(copy, 0o4755)
        p = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              copy, "ping", "-i", "0.2", "10.2.0.2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = read_line(p.stdout, "ping's header") + read_line(p.stdout, "a first reply")
        with open(f"/proc/{p.pid}/status") as f:
            ids = [line.split()[1:] for line in f if line.startswith(("Uid:", "Gid:"))]
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        if b"bytes from 10.2.0.2" not in first or err or p.returncode != 0:
            return f"got {first + out!r} {err!r} status {p.returncode}"
        if ids != [["65534"] * 4] * 2:
            return f"ids while running: {ids}"
        return None
    return Case("set-uid: root only for the socket", ["true"], via_path="/bin/true", stdout=None,
                check=check)


def cases():
    usage_text = usage("ping")
    return [
        Case("three replies from three hops away",
             ["ping", "-c", "3", "-i", "0.2", "10.3.0.2"],
             stdout=rx(re.escape(header()) + replies("10.3.0.2", [0, 1, 2], 62) +
                       stats("10.3.0.2", 3, 3, 0))),
        Case("quiet: header and statistics only", ["ping", "-q", "-c", "2", "-A", "10.2.0.2"],
             stdout=rx(re.escape(header("10.2.0.2")) + stats("10.2.0.2", 2, 2, 0))),
        Case("-s 0: no time, no round-trip line", ["ping", "-c", "1", "-s", "0", "10.3.0.2"],
             stdout=rx(re.escape(header(size=0)) + replies("10.3.0.2", [0], 62, 8, False) +
                       stats("10.3.0.2", 1, 1, 0, rtt=False))),
        Case("-s 4 is timed", ["ping", "-c", "1", "-s", "4", "10.3.0.2"],
             stdout=rx(re.escape(header(size=4)) + replies("10.3.0.2", [0], 62, 12) +
                       stats("10.3.0.2", 1, 1, 0))),
        Case("a large packet", ["ping", "-c", "1", "-s", "3000", "10.3.0.2"],
             stdout=rx(re.escape(header(size=3000)) + replies("10.3.0.2", [0], 62, 3008) +
                       stats("10.3.0.2", 1, 1, 0))),
        Case("silent host: -W ends the wait, 100% loss, status 1",
             ["ping", "-c", "1", "-W", "1", "10.8.0.1"],
             stdout=header("10.8.0.1") + "\n--- 10.8.0.1 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100% packet loss\n", status=1),
        Case("-w ends the run before -c is reached: status 1",
             ["ping", "-w", "1", "-c", "50", "-i", "0.3", "10.3.0.2"],
             stdout=rx(re.escape(header()) +
                       r"(?:64 bytes from 10\.3\.0\.2: seq=\d+ ttl=62 time=[0-9.]+ ms\n)*"
                       r"\n--- 10\.3\.0\.2 ping statistics ---\n[1-6] packets transmitted, "
                       r"[0-6] packets received, \d+% packet loss\n"
                       rf"(?:round-trip min/avg/max = {T}/{T}/{T} ms\n)?"), status=1),
        Case("-w without -c ends the run with status 0",
             ["ping", "-q", "-w", "1", "-i", "0.4", "10.2.0.2"],
             stdout=rx(re.escape(header("10.2.0.2")) +
                       r"\n--- 10\.2\.0\.2 ping statistics ---\n[1-4] packets transmitted, "
                       r"[1-4] packets received, \d+% packet loss\n"
                       rf"round-trip min/avg/max = {T}/{T}/{T} ms\n")),
        Case("unreachable route on a router: the error is reported",
             ["ping", "-c", "1", "-W", "1", "10.9.0.1"],
             stdout=header("10.9.0.1") + "warning: got ICMP 3 (Destination Unreachable)\n"
             "\n--- 10.9.0.1 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100% packet loss\n", status=1),
        Case("-t 2 expires at the second router",
             ["ping", "-c", "1", "-W", "1", "-t", "2", "10.3.0.2"],
             stdout=header() + "warning: got ICMP 11 (Time Exceeded)\n"
             "\n--- 10.3.0.2 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100% packet loss\n", status=1),
        Case("duplicates are counted apart", ["ping", "-c", "3", "-i", "0.2", "10.4.0.2"],
             stdout=rx(re.escape(header("10.4.0.2")) +
                       replies("10.4.0.2", [0], 64) + replies("10.4.0.2", [0], 64, dup=[0]) +
                       replies("10.4.0.2", [1], 64) + replies("10.4.0.2", [1], 64, dup=[1]) +
                       replies("10.4.0.2", [2], 64) +
                       stats("10.4.0.2", 3, 3, 0, dups=2))),
        Case("replies to requests never sent are not counted",
             ["ping", "-c", "2", "-i", "0.2", "-p", "a1", "10.4.0.2"],
             stdout=rx(re.escape(header("10.4.0.2")) + replies("10.4.0.2", [0, 1], 64) +
                       stats("10.4.0.2", 2, 2, 0))),
        Case("ping6: replies to requests never sent are not counted",
             ["ping6", "-c", "2", "-i", "0.2", "-p", "a1", "fd04::2"],
             stdout=rx(re.escape(header("fd04::2")) + replies("fd04::2", [0, 1], 64) +
                       stats("fd04::2", 2, 2, 0))),
        Case("only replies to requests never sent: 100% loss, status 1",
             ["ping", "-c", "1", "-W", "1", "-p", "a2", "10.4.0.2"],
             stdout=header("10.4.0.2") + "\n--- 10.4.0.2 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100% packet loss\n", status=1),
        Case("forged time stamps give no time, nor a long wait after the last request",
             ["ping", "-c", "5", "-A", "-W", "1", "-p", "a3", "10.4.0.2"],
             stdout=rx(re.escape(header("10.4.0.2")) +
                       replies("10.4.0.2", [0, 1, 2], 64, timed=False) +
                       replies("10.4.0.2", [3], 64) + re.escape(
                           "\n--- 10.4.0.2 ping statistics ---\n5 packets transmitted, "
                           "4 packets received, 20% packet loss\n") +
                       rf"round-trip min/avg/max = ({T})/\1/\1 ms\n"), timeout=20),
        Case("-I source address", ["ping", "-c", "1", "-I", "10.1.0.1", "10.3.0.2"],
             stdout=rx(re.escape(header(source=" from 10.1.0.1")) + replies("10.3.0.2", [0], 62) +
                       stats("10.3.0.2", 1, 1, 0))),
        Case("-I interface", ["ping", "-c", "1", "-I", "s0", "10.2.0.2"],
             stdout=rx(re.escape(header("10.2.0.2")) + replies("10.2.0.2", [0], 63) +
                       stats("10.2.0.2", 1, 1, 0))),
        Case("a name from the hosts file", ["ping", "-c", "1", "far.test"],
             stdout=rx(re.escape(header("far.test", "10.3.0.2")) + replies("10.3.0.2", [0], 62) +
                       stats("far.test", 1, 1, 0))),
        Case("loopback", ["ping", "-c", "2", "-A", "-p", "ff", "127.0.0.1"],
             stdout=rx(re.escape(header("127.0.0.1")) + replies("127.0.0.1", [0, 1], 64) +
                       stats("127.0.0.1", 2, 2, 0))),
        Case("past the 16-bit sequence wrap every reply still counts",
             ["ping", "-q", "-A", "-c", "65540", "127.0.0.1"],
             stdout=rx(re.escape(header("127.0.0.1")) + stats("127.0.0.1", 65540, 65540, 0))),
        Case("ping6 three hops away", ["ping6", "-c", "2", "-i", "0.2", "fd03::2"],
             stdout=rx(re.escape(header("fd03::2")) + replies("fd03::2", [0, 1], 62) +
                       stats("fd03::2", 2, 2, 0))),
        Case("ping -6 with a source address", ["ping", "-6", "-c", "1", "-I", "fd01::1", "fd02::2"],
             stdout=rx(re.escape(header("fd02::2", source=" from fd01::1")) +
                       replies("fd02::2", [0], 63) + stats("fd02::2", 1, 1, 0))),
        Case("ping6 -I IFACE to a link-local address", ["ping6", "-c", "1", "-I", "s0", LINK_LOCAL],
             stdout=rx(re.escape(header(LINK_LOCAL)) + replies(LINK_LOCAL, [0], 64) +
                       stats(LINK_LOCAL, 1, 1, 0))),
        Case("-w also bounds the wait after the last request",
             ["ping", "-c", "1", "-W", "600", "-w", "1", "10.8.0.1"],
             stdout=header("10.8.0.1") + "\n--- 10.8.0.1 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100% packet loss\n", status=1,
             timeout=60),
        Case("ping6 to an unreachable route", ["ping6", "-c", "1", "-W", "1", "fd09::1"],
             stdout=header("fd09::1") + "warning: got ICMP 1 (Destination Unreachable)\n"
             "\n--- fd09::1 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100% packet loss\n", status=1),
        Case("ping -4 refuses an IPv6 address", ["ping", "-4", "-c", "1", "fd03::2"],
             stderr="ping: bad address 'fd03::2'\n", status=1),
        Case("no host", ["ping", "-c", "1"], stderr=usage_text, status=1),
        Case("-q and -v exclude each other", ["ping", "-q", "-v", "127.0.0.1"],
             stderr=usage_text, status=1),
        Case("size out of range", ["ping", "-s", "65536", "127.0.0.1"],
             stderr="ping: number 65536 is not in 0..65535 range\n", status=1),
        Case("bad pattern", ["ping", "-p", "1g", "127.0.0.1"],
             stderr="ping: invalid number '1g'\n", status=1),
        Case("not root: refused", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   args.pelmora, "ping", "-c", "1", "127.0.0.1"],
             via_path="/usr/bin/setpriv", stdout=header("127.0.0.1"),
             stderr="ping: permission denied (are you root?)\n", status=1),
        interrupted_case(),
        setuid_case(),
    ]


if args.inside:
    private_etc({"hosts": "127.0.0.1 localhost\n10.3.0.2 far.test\n"})
    r1, r2, dst = router_chain()
    LINK_LOCAL = subprocess.run(r1.prefix() + ["ip", "-6", "-o", "addr", "show", "dev", "r1a",
                                               "scope", "link"], stdout=subprocess.PIPE,
                                check=True).stdout.decode().split()[3].split("/")[0]
    echo = Netns()
    echo.sysctl(net__ipv4__icmp_echo_ignore_all=1, net__ipv6__icmp__echo_ignore_all=1,
                **QUIET_ICMP)
    Here().ip("link add e0 type veth peer name e1 netns " + echo.pid,
              "addr add 10.4.0.1/24 dev e0", "addr add fd04::1/64 dev e0 nodad", "link set e0 up")
    echo.ip("addr add 10.4.0.2/24 dev e1", "addr add fd04::2/64 dev e1 nodad", "link set e1 up",
            "link set lo up")
    responder = echo.popen([sys.executable, "-c", RESPONDER], stdout=subprocess.PIPE)
    read_line(responder.stdout, "the echo responder's ready line")
    try:
        run_table(args, cases())
    finally:
        responder.kill()
        responder.wait()
        for ns in (echo, r1, r2, dst):
            ns.close()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
