#!/usr/bin/env python3
# nslookup inside its own network and mount namespaces: dnsmasq on
# 127.0.0.1:5353 holds A, AAAA, PTR, MX, TXT, SRV and CNAME records; a
# Python stub on another port answers SERVFAIL, bad records and odd codes;
# a silent socket covers the time-out; private resolv.conf files and a
# host name in a UTS namespace cover the server list and the search rules.
# ctest-labels: smoke net
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, main_args, netns_reexec, private_etc, run_table,  # noqa: E402
                        usage, which)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
USAGE = usage("nslookup")
SERVER = "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:5353\n\n"
NA = "Non-authoritative answer:\n"


def dns_query(name, qtype, ident=0x1234):
    q = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", qtype, 1)


def wait_for_dns(port):
    deadline = time.monotonic() + 30
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    while time.monotonic() < deadline:
        s.sendto(dns_query("www.example.test", 1), ("127.0.0.1", port))
        try:
            s.recv(512)
            s.close()
            return
        except OSError:
            pass
    raise SystemExit("dnsmasq did not answer")


def start_dnsmasq():
    cmd = [which("dnsmasq") or "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
           "--no-hosts", "--conf-file=/dev/null", "--port=5353", "--listen-address=127.0.0.1",
           "--bind-interfaces", "--user=root", "--group=root", "--pid-file=",
           "--local=/test/", "--log-facility=/dev/null",
           "--host-record=www.example.test,192.0.2.10,2001:db8::10",
           "--host-record=v4only.example.test,192.0.2.11",
           "--cname=alias.example.test,www.example.test",
           "--mx-host=example.test,mail.example.test,10",
           "--txt-record=example.test,hello world",
           "--srv-host=_http._tcp.example.test,www.example.test,80,1,2",
           "--host-record=www.other.test,198.51.100.7"]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for_dns(5353)
    return p


def wire_name(*labels):
    return b"".join(bytes([len(label)]) + label for label in labels) + b"\0"


def escaped_name(*labels):
    """The text of a name of non-printing bytes: each one as \\DDD."""
    return ".".join("".join("\\%03d" % b for b in label) for label in labels)


# An SOA whose two names are all non-printing bytes: each prints as some
# 760 characters, the two together past 1,500.
ORIGIN_LABELS = (bytes(range(128, 191)), bytes(range(191, 254)),
                 bytes(range(0, 33)) + bytes(range(224, 254)))
MAIL_LABELS = tuple(label[::-1] for label in reversed(ORIGIN_LABELS))
WIDE_ORIGIN, WIDE_MAIL = wire_name(*ORIGIN_LABELS), wire_name(*MAIL_LABELS)


class Stub:
    """A DNS stub on 127.0.0.1: the first label of the question picks the
    answer.  servfail: always SERVFAIL; recover: SERVFAIL once, then an A
    record; badlen: an A record of 5 bytes; rc12: rcode 12; wide: an SOA
    with names of non-printing bytes; noise: a 3-byte packet and a reply
    with a foreign ID come first."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.count = {}
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(512)
            ident = data[:2]
            qend = data.index(b"\0", 12) + 5
            question = data[12:qend]
            label = question[1:1 + question[0]].decode()
            n = self.count.get(label, 0)
            self.count[label] = n + 1

            def reply(rcode, answers=b"", count=0, ident=ident, question=question):
                head = ident + struct.pack(">HHHHH", 0x8180 | rcode, 1, count, 0, 0)
                self.sock.sendto(head + question + answers, peer)

            a_record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 99])
            if label == "servfail" or (label == "recover" and n == 0):
                reply(2)
            elif label == "recover":
                reply(0, a_record, 1)
            elif label == "badlen":
                reply(0, b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 5) + b"12345", 1)
            elif label == "rc12":
                reply(12)
            elif label == "zone":
                qtype = struct.unpack(">H", question[-4:-2])[0]
                ns1 = b"\xc0\x0c" + struct.pack(">HHIH", 2, 1, 60, 6) + b"\3ns1\xc0\x0c"
                ns2 = b"\xc0\x0c" + struct.pack(">HHIH", 2, 1, 60, 6) + b"\3ns2\xc0\x0c"
                soa_data = (b"\3ns1\xc0\x0c\5admin\xc0\x0c"
                            + struct.pack(">IIIII", 2026121501, 7200, 900, 1209600, 4294967295))
                soa = b"\xc0\x0c" + struct.pack(">HHIH", 6, 1, 60, len(soa_data)) + soa_data
                if qtype == 2:
                    reply(0, ns1 + ns2, 2)
                else:
                    reply(0, soa, 1)
            elif label == "wide":
                soa_data = WIDE_ORIGIN + WIDE_MAIL + struct.pack(">IIIII", 7, 3600, 600, 86400, 300)
                reply(0, b"\xc0\x0c" + struct.pack(">HHIH", 6, 1, 60, len(soa_data)) + soa_data, 1)
            elif label == "shortmx":
                reply(0, b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, 1) + b"\0", 1)
            elif label == "spoof":
                name, tail = question[:-4], question[-4:]  # name with its root label
                evil = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([6, 6, 6, 6])
                for flags, count, q in ((0x8180, 1, b"\5spoof\4evil\0" + tail),
                                        (0x8180, 1, name + struct.pack(">HH", 28, 1)),
                                        (0x8180, 1, name + struct.pack(">HH", 1, 3)),
                                        (0x8180, 1, name[:-1] + b"\4evil\0" + tail),
                                        (0x8180, 2, question + b"\4evil\0" + tail),
                                        (0x0100, 1, question)):
                    head = ident + struct.pack(">HHHHH", flags, count, 1, 0, 0)
                    self.sock.sendto(head + q + evil, peer)
                reply(0, a_record, 1, question=question.upper())
            elif label == "noise":
                self.sock.sendto(b"abc", peer)
                reply(0, a_record, 1, ident=bytes([ident[0] ^ 0x55, ident[1]]))
                reply(0, a_record, 1)
            else:
                reply(3)


def stub_count(stub, label, expected):
    def check(work, result):
        got = stub.count.get(label)
        return None if got == expected else f"stub saw {got} queries for {label}, expected {expected}"
    return check


def resolv(text):
    """A Case setup that puts text into the private /etc/resolv.conf."""
    def setup(work):
        with open(os.path.join(ETC, "resolv.conf"), "w") as f:
            f.write(text)
    return setup


def in_uts(hostname, argv):
    """argv run in a UTS namespace whose host name is hostname."""
    return (["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname,
             args.pelmora] + argv)


WWW_A = "Name:\twww.example.test\nAddress: 192.0.2.10\n"
WWW_AAAA = "Name:\twww.example.test\nAddress: 2001:db8::10\n"


def cases(stub):
    sp = str(stub.port)
    return [
        # Answers of each type.
        Case("A and AAAA by default", ["nslookup", "-port=5353", "www.example.test", "127.0.0.1"],
             stdout=SERVER + WWW_A + "\n" + WWW_AAAA + "\n"),
        Case("a name without AAAA gets an empty answer",
             ["nslookup", "-po=5353", "v4only.example.test", "127.0.0.1"],
             stdout=SERVER + "Name:\tv4only.example.test\nAddress: 192.0.2.11\n\n" + NA + "\n"),
        Case("IPv4 address: PTR of the reversed octets",
             ["nslookup", "-port=5353", "192.0.2.10", "127.0.0.1"],
             stdout=SERVER + "10.2.0.192.in-addr.arpa\tname = www.example.test\n\n"),
        Case("IPv6 address: PTR of the nibbles",
             ["nslookup", "-port=5353", "2001:db8::10", "127.0.0.1"],
             stdout=SERVER + "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2"
             ".ip6.arpa\tname = www.example.test\n\n"),
        Case("IPv4-mapped IPv6 address is looked up as IPv4",
             ["nslookup", "-port=5353", "::ffff:192.0.2.10", "127.0.0.1"],
             stdout=SERVER + "10.2.0.192.in-addr.arpa\tname = www.example.test\n\n"),
        Case("MX, TXT, SRV, CNAME; types in any case, repeatable, sent in fixed order",
             ["nslookup", "-type=txt", "-querytype=MX", "-port=5353", "example.test",
              "127.0.0.1"],
             stdout=SERVER + "example.test\tmail exchanger = 10 mail.example.test\n\n"
             + "example.test\ttext = \"hello world\"\n\n"),
        Case("SRV", ["nslookup", "-type=SRV", "-port=5353", "_http._tcp.example.test",
                     "127.0.0.1"],
             stdout=SERVER + "_http._tcp.example.test\tservice = 1 2 80 www.example.test\n\n"),
        Case("CNAME", ["nslookup", "-ty=cname", "-port=5353", "alias.example.test", "127.0.0.1"],
             stdout=SERVER + "alias.example.test\tcanonical name = www.example.test\n\n"),
        Case("A through a CNAME", ["nslookup", "-type=a", "-port=5353", "alias.example.test",
                                   "127.0.0.1"],
             stdout=SERVER + "alias.example.test\tcanonical name = www.example.test\n"
             + WWW_A + "\n"),
        Case("PTR type takes the name as it stands",
             ["nslookup", "-type=ptr", "-port=5353", "10.2.0.192.in-addr.arpa", "127.0.0.1"],
             stdout=SERVER + "10.2.0.192.in-addr.arpa\tname = www.example.test\n\n"),
        Case("-debug: query times", ["nslookup", "-debug", "-type=a", "-port=5353",
                                     "www.example.test", "127.0.0.1"],
             stdout=re.compile(re.escape(SERVER) + r"Query #0 completed in \d+ms:\n"
                               + re.escape("authoritative answer:\n" + WWW_A + "\n"))),
        Case("NXDOMAIN: status 1", ["nslookup", "-port=5353", "nope.example.test", "127.0.0.1"],
             stdout=SERVER + "** server can't find nope.example.test: NXDOMAIN\n\n"
             "** server can't find nope.example.test: NXDOMAIN\n\n", status=1),

        # The stub's replies.
        Case("SERVFAIL is resent up to twice the number of queries",
             ["nslookup", "-port=" + sp, "servfail.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n"
             "** server can't find servfail.test: SERVFAIL\n\n"
             "** server can't find servfail.test: SERVFAIL\n\n", status=1,
             check=stub_count(stub, "servfail", 6)),
        Case("a resent query that then succeeds",
             ["nslookup", "-type=a", "-port=" + sp, "recover.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n" + NA
             + "Name:\trecover.test\nAddress: 192.0.2.99\n\n"),
        Case("a record of the wrong length is a parse error",
             ["nslookup", "-type=a", "-port=" + sp, "badlen.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n"
             "*** Can't find badlen.test: Parse error\n\n", status=1),
        Case("an rcode past the named ones prints its number",
             ["nslookup", "-type=a", "-port=" + sp, "rc12.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n"
             "** server can't find rc12.test: 12\n\n", status=1),
        Case("SOA and NS, SOA first",
             ["nslookup", "-type=ns", "-type=soa", "-port=" + sp, "zone.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n" + NA
             + "zone.test\n\torigin = ns1.zone.test\n\tmail addr = admin.zone.test\n"
             "\tserial = 2026121501\n\trefresh = 7200\n\tretry = 900\n\texpire = 1209600\n"
             "\tminimum = 4294967295\n\n" + NA
             + "zone.test\tnameserver = ns1.zone.test\nzone.test\tnameserver = ns2.zone.test\n\n"),
        Case("an SOA whose names print long is printed whole",
             ["nslookup", "-type=soa", "-port=" + sp, "wide.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n" + NA
             + "wide.test\n\torigin = " + escaped_name(*ORIGIN_LABELS)
             + "\n\tmail addr = " + escaped_name(*MAIL_LABELS)
             + "\n\tserial = 7\n\trefresh = 3600\n\tretry = 600\n\texpire = 86400\n"
             "\tminimum = 300\n\n"),
        Case("an MX record too short",
             ["nslookup", "-type=mx", "-port=" + sp, "shortmx.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n"
             "*** Can't find shortmx.test: Parse error\n\n",
             stderr="nslookup: MX record too short\n", status=1),
        Case("short packets and foreign IDs are ignored",
             ["nslookup", "-type=a", "-port=" + sp, "noise.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n" + NA
             + "Name:\tnoise.test\nAddress: 192.0.2.99\n\n"),
        Case("replies to other questions and queries are no answer",
             ["nslookup", "-type=a", "-port=" + sp, "spoof.test", "127.0.0.1"],
             stdout="Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:" + sp + "\n\n" + NA
             + "Name:\tSPOOF.TEST\nAddress: 192.0.2.99\n\n"),
        Case("no server answers", ["nslookup", "-timeout=1", "-retry=1", "-port=5353",
                                   "www.example.test", "127.0.0.2"],
             stdout=";; connection timed out; no servers could be reached\n", status=1),

        # Servers and the search list from resolv.conf.
        Case("nameserver lines in order: the silent one, then dnsmasq",
             ["nslookup", "-timeout=1", "-retry=1", "-port=5353", "-type=a", "www.example.test"],
             setup=resolv("nameserver 127.0.0.2\nnameserver 127.0.0.1\n"),
             stdout=SERVER + WWW_A + "\n"),
        Case("without nameserver lines 127.0.0.1 is asked",
             ["nslookup", "-port=5353", "-type=a", "www.example.test"], setup=resolv(""),
             stdout=SERVER + WWW_A + "\n"),
        Case("search: a name without a dot is tried in each domain, not bare",
             ["nslookup", "-port=5353", "-type=a", "www", "127.0.0.1"],
             setup=resolv("search example.test other.test\n"),
             stdout=SERVER + WWW_A + "\n"
             + "Name:\twww.other.test\nAddress: 198.51.100.7\n\n"),
        Case("search: a name with a dot is asked as it stands",
             ["nslookup", "-port=5353", "-type=a", "www.example.test", "127.0.0.1"],
             setup=resolv("search other.test\n"), stdout=SERVER + WWW_A + "\n"),
        Case("domain after search is ignored",
             ["nslookup", "-port=5353", "www", "127.0.0.1"],
             setup=resolv("search example.test\ndomain other.test\n"),
             stdout=SERVER + WWW_A + "\n" + WWW_AAAA + "\n"),
        Case("search after domain wins",
             ["nslookup", "-port=5353", "-type=a", "www", "127.0.0.1"],
             setup=resolv("domain example.test\nsearch other.test\n"),
             stdout=SERVER + "Name:\twww.other.test\nAddress: 198.51.100.7\n\n"),
        Case("search . is dropped: the bare name is asked",
             ["nslookup", "-port=5353", "-type=a", "www", "127.0.0.1"],
             setup=resolv("search .\n"),
             stdout=SERVER + "** server can't find www: REFUSED\n\n", status=1),
        Case("without search or domain the host name's domain is used",
             in_uts("box.example.test", ["nslookup", "-port=5353", "-type=a", "www",
                                         "127.0.0.1"]),
             setup=resolv(""), stdout=SERVER + WWW_A + "\n",
             via_path="/usr/bin/unshare"),

        # Command-line errors.
        Case("unknown type", ["nslookup", "-type=BOGUS", "x"],
             stderr='nslookup: invalid query type "BOGUS"\n', stdout="", status=1),
        Case("unknown option", ["nslookup", "-frob", "x"], stderr=USAGE, stdout="", status=1),
        Case("no host", ["nslookup"], stderr=USAGE, stdout="", status=1),
        Case("too many operands", ["nslookup", "a", "b", "c"], stderr=USAGE, stdout="", status=1),
        Case("port out of range", ["nslookup", "-port=0", "x"], stdout="",
             stderr="nslookup: number 0 is not in 1..65535 range\n", status=1),
    ]


if args.inside:
    ETC = private_etc({})
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    dnsmasq = start_dnsmasq()
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.2", 5353))
    try:
        run_table(args, cases(Stub()))
    finally:
        dnsmasq.terminate()
        dnsmasq.wait()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
