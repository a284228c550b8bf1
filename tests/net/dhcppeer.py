#!/usr/bin/env python3
"""A scripted DHCPv4 server for the client tests, run inside the server's
network namespace on a packet socket: it writes every DHCP frame it sees
(hex, one per line) to a capture file and answers as its mode says.

    dhcppeer.py IFACE MODES CAPTURE

MODES, joined by commas: silent (answer nothing), nolease (ACKs without
option 51), foreignnak (a NAK from another server id before each ACK),
arp (answer ARP requests for the offered address), chatter (broadcast an
OFFER meant for another client every quarter second), nak (a NAK to every
REQUEST); and replies no server may send, each before the proper one:
zerotype (an ACK whose option 53 is empty, followed by 05 ff), zerotype628
(an ACK of 628 bytes ending in an empty option 53), yiaddr0 and yiaddrff
(ACKs of 0.0.0.0 and 255.255.255.255), offer0 (an OFFER of 0.0.0.0), op1 (an
ACK with op 1); or proper replies with a flaw: overrun (the ACK ends inside
option 12), search (option 119 holds names with a newline and a NUL).

DHCPv6 frames to the server port are captured; with a v6 mode they are
answered (ADVERTISE to SOLICIT, REPLY to REQUEST, with the IA_NA and IA_PD
asked for): v6 (proper replies), v6nak (REPLY with status 2), and, each a
REPLY before the proper one: v6life0 (valid lifetime 0), v6pref (preferred
above valid), v6mcast (a multicast address), v6noaddrs (an IA with status
2), v6iaid (another IAID), v6plen (prefix length 200); the proper prefix
has host bits set."""

import socket
import struct
import sys
import threading
import time

IFACE, MODES, CAPTURE = sys.argv[1], set(sys.argv[2].split(",")), sys.argv[3]
SERVER, OFFERED, FOREIGN = bytes([10, 9, 0, 1]), bytes([10, 9, 0, 50]), bytes([10, 9, 0, 99])
BAD = bytes([10, 9, 0, 66])


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s >> 16) + (s & 0xffff)
    return ~s & 0xffff


def udp_frame(dst_mac, src_ip, dst_ip, payload):
    udp_len = 8 + len(payload)
    pseudo = src_ip + dst_ip + struct.pack("!BBH", 0, 17, udp_len)
    udp = struct.pack("!HHHH", 67, 68, udp_len, 0) + payload
    c = checksum(pseudo + udp) or 0xffff
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0, src_ip, dst_ip)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dst_mac + OWN_MAC + b"\x08\x00" + ip + udp


def option(code, data):
    return bytes([code, len(data)]) + data


def reply(request, msg_type, options, yiaddr=OFFERED, op=2, raw=None):
    """A reply to request; raw replaces its option area, taken as it is."""
    xid, chaddr = request[4:8], request[28:44]
    head = struct.pack("!BBBB", op, 1, 6, 0) + xid + b"\0" * 8 + yiaddr + b"\0" * 8 + chaddr
    body = head + b"\0" * 192 + bytes([99, 130, 83, 99])
    if raw is not None:
        return body + raw
    body += option(53, bytes([msg_type])) + b"".join(options) + b"\xff"
    return body + b"\0" * (300 - len(body))


# Options the ACKs carry for the export to scripts.
EXTRA = [option(1, bytes([255, 255, 255, 0])), option(3, SERVER),
         option(6, SERVER + bytes([10, 9, 0, 2])),
         option(12, b"-dash-host"), option(15, b"example.test"),
         option(17, b"/srv/$(touch pwned);`id`"),
         option(119, b"\x07example\x04test\x00\x03lan\xc0\x08"),
         option(121, bytes([24, 10, 8, 0, 10, 9, 0, 1])),
         option(200, b"\x01\x02")]

GOOD6 = bytes.fromhex("20010db8" + "0" * 22 + "50")
BAD6 = bytes.fromhex("20010db8" + "0" * 22 + "66")
PREFIX6 = bytes.fromhex("20010db8000102ff" + "0" * 16)


def option6(code, data):
    return struct.pack("!HH", code, len(data)) + data


def options6(data):
    out, i = [], 0
    while i + 4 <= len(data):
        code, length = struct.unpack("!HH", data[i:i + 4])
        out.append((code, data[i + 4:i + 4 + length]))
        i += 4 + length
    return out


def iaaddr(address=GOOD6, preferred=300, valid=600):
    return option6(5, address + struct.pack("!II", preferred, valid))


def iaprefix(length=56, prefix=PREFIX6, preferred=300, valid=600):
    return option6(26, struct.pack("!IIB", preferred, valid, length) + prefix)


def answer6(frame):
    """The ADVERTISE or REPLY (UDP payload) for a client's frame, and the
    flawed REPLY that goes first (or None)."""
    udp = frame[54:]
    dhcp = udp[8:struct.unpack("!H", udp[4:6])[0]]
    msg_type, xid = dhcp[0], dhcp[1:4]
    asked = dict(options6(dhcp[4:]))
    if msg_type not in (1, 3):
        return None, None
    common = option6(2, b"\0\3\0\1" + OWN_MAC) + option6(1, asked.get(1, b""))
    if msg_type == 3 and "v6nak" in MODES:
        return bytes([7]) + xid + common + option6(13, b"\0\2none"), None

    def ias(na_inner=None, pd_inner=None, na_iaid=None):
        out = b""
        if 3 in asked:
            iaid = na_iaid or asked[3][:4]
            out += option6(3, iaid + b"\0" * 8 + (iaaddr() if na_inner is None else na_inner))
        if 25 in asked:
            out += option6(25, asked[25][:4] + b"\0" * 8
                           + (iaprefix() if pd_inner is None else pd_inner))
        return out
    good = bytes([2 if msg_type == 1 else 7]) + xid + common + ias()
    if msg_type == 1:
        return good, None
    flawed = {"v6life0": dict(na_inner=iaaddr(BAD6, 0, 0)),
              "v6pref": dict(na_inner=iaaddr(BAD6, 700, 600)),
              "v6mcast": dict(na_inner=iaaddr(bytes.fromhex("ff02" + "0" * 26 + "66"))),
              "v6noaddrs": dict(na_inner=option6(13, b"\0\2none") + iaaddr(BAD6)),
              "v6iaid": dict(na_inner=iaaddr(BAD6),
                             na_iaid=bytes(b ^ 0xff for b in asked.get(3, b"\0" * 4)[:4])),
              "v6plen": dict(pd_inner=iaprefix(200, BAD6))}
    for mode, kw in flawed.items():
        if mode in MODES:
            return good, bytes([7]) + xid + common + ias(**kw)
    return good, None


def udp6_frame(dst_mac, dst_ip, payload):
    src_ip = bytes.fromhex("fe80" + "0" * 26 + "01")
    udp = struct.pack("!HHHH", 547, 546, 8 + len(payload), 0) + payload
    c = checksum(src_ip + dst_ip + struct.pack("!IxxxB", len(udp), 17) + udp) or 0xffff
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    ip = struct.pack("!IHBB", 6 << 28, len(udp), 17, 64) + src_ip + dst_ip
    return dst_mac + OWN_MAC + b"\x86\xdd" + ip + udp


sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
sock.bind((IFACE, 0))
OWN_MAC = sock.getsockname()[4]
capture = open(CAPTURE, "a")
if "chatter" in MODES:
    def chatter():
        other = bytes([1, 1, 6, 0]) + b"\xde\xad\xbe\xef" + b"\0" * 20 + b"\x02\x99" * 3
        other += b"\0" * (240 - len(other))
        frame = udp_frame(b"\xff" * 6, SERVER, b"\xff" * 4,
                          reply(other, 2, [option(54, SERVER), option(51, b"\0\0\x0e\x10")]))
        while True:
            sock.send(frame)
            time.sleep(0.25)
    threading.Thread(target=chatter, daemon=True).start()
print("ready", flush=True)
while True:
    frame, addr = sock.recvfrom(4096)
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    ethertype = frame[12:14]
    if ethertype == b"\x08\x06" and "arp" in MODES:
        if frame[20:22] == b"\x00\x01" and frame[38:42] == OFFERED:
            arp = (b"\x00\x01\x08\x00\x06\x04\x00\x02" + OWN_MAC + OFFERED + frame[22:28]
                   + frame[28:32])
            sock.send(frame[6:12] + OWN_MAC + b"\x08\x06" + arp + b"\0" * 18)
        continue
    if ethertype == b"\x86\xdd":
        if frame[20] == 17 and frame[56:58] == b"\x02\x23":
            capture.write(frame.hex() + "\n")
            capture.flush()
            if any(m.startswith("v6") for m in MODES):
                good, flawed = answer6(frame)
                for payload in (flawed, good):
                    if payload:
                        sock.send(udp6_frame(frame[6:12], frame[22:38], payload))
        continue
    if ethertype != b"\x08\x00" or frame[23] != 17:
        continue
    ihl = (frame[14] & 15) * 4
    udp = frame[14 + ihl:]
    if struct.unpack("!H", udp[2:4])[0] != 67:
        continue
    capture.write(frame.hex() + "\n")
    capture.flush()
    dhcp = udp[8:]
    opts, i, msg_type = dhcp[240:], 0, None
    while i < len(opts) and opts[i] != 255:
        if opts[i] == 0:
            i += 1
            continue
        if opts[i] == 53:
            msg_type = opts[i + 2]
        i += 2 + opts[i + 1]
    if "silent" in MODES or msg_type is None:
        continue
    client_mac = dhcp[28:34]
    dst_ip = dhcp[12:16] if dhcp[12:16] != b"\0\0\0\0" else b"\xff\xff\xff\xff"
    lease = [] if "nolease" in MODES else [option(51, b"\0\0\x0e\x10")]
    # A flawed reply of the modes that send one before the proper one.
    flawed = None
    if msg_type == 1 and "offer0" in MODES:
        flawed = reply(dhcp, 2, [option(54, SERVER)] + lease, yiaddr=b"\0" * 4)
    elif msg_type == 3:
        flawed = {"zerotype": reply(dhcp, 5, [], yiaddr=BAD,
                                    raw=b"\x35\x00\x05\xff".ljust(60, b"\0")),
                  "zerotype628": reply(dhcp, 5, [], yiaddr=BAD, raw=b"\0" * 386 + b"\x35\x00"),
                  "yiaddr0": reply(dhcp, 5, [option(54, SERVER)] + lease, yiaddr=b"\0" * 4),
                  "yiaddrff": reply(dhcp, 5, [option(54, SERVER)] + lease, yiaddr=b"\xff" * 4),
                  "op1": reply(dhcp, 5, [option(54, SERVER)] + lease, yiaddr=BAD, op=1),
                  }
        flawed = next((v for k, v in flawed.items() if k in MODES), None)
    if flawed:
        sock.send(udp_frame(client_mac, SERVER, dst_ip, flawed))
    if msg_type == 1:
        sock.send(udp_frame(client_mac, SERVER, dst_ip,
                            reply(dhcp, 2, [option(54, SERVER), option(51, b"\0\0\x0e\x10")])))
    elif msg_type == 3:
        if "foreignnak" in MODES:
            sock.send(udp_frame(client_mac, FOREIGN, dst_ip,
                                reply(dhcp, 6, [option(54, FOREIGN)], yiaddr=b"\0\0\0\0")))
        if "nak" in MODES:
            sock.send(udp_frame(client_mac, SERVER, dst_ip,
                                reply(dhcp, 6, [option(54, SERVER)], yiaddr=b"\0\0\0\0")))
            continue
        if "overrun" in MODES:
            # Option 12 claims 255 bytes; 100 arrive, and nothing after them.
            answer = reply(dhcp, 5, [], raw=bytes([53, 1, 5]) + option(54, SERVER)
                           + b"".join(lease) + b"\x0c\xff" + b"h" * 100)
        elif "search" in MODES:
            names = (b"\x04good\x04test\x00" + b"\x0ex\nnameserver 6\x016\x016\x016\x00"
                     + b"\x03a\x00b\x04test\x00" + b"\x04last\x04test\x00")
            answer = reply(dhcp, 5, [option(54, SERVER)] + lease + [option(119, names)])
        else:
            answer = reply(dhcp, 5, [option(54, SERVER)] + lease + EXTRA)
        sock.send(udp_frame(client_mac, SERVER, dst_ip, answer))
