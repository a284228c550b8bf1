#!/usr/bin/env python3
"""A scripted DHCPv4 server for the client tests, run inside the server's
network namespace on a packet socket: it writes every DHCP frame it sees
(hex, one per line) to a capture file and answers as its mode says.

    dhcppeer.py IFACE MODES CAPTURE

MODES, joined by commas: silent (answer nothing), nolease (ACKs without
option 51), foreignnak (a NAK from another server id before each ACK),
arp (answer ARP requests for the offered address), chatter (broadcast an
OFFER meant for another client every quarter second).  DHCPv6 frames to the
server port are captured too, never answered."""

import socket
import struct
import sys
import threading
import time

IFACE, MODES, CAPTURE = sys.argv[1], set(sys.argv[2].split(",")), sys.argv[3]
SERVER, OFFERED, FOREIGN = bytes([10, 9, 0, 1]), bytes([10, 9, 0, 50]), bytes([10, 9, 0, 99])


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


def reply(request, msg_type, options, yiaddr=OFFERED):
    xid, chaddr = request[4:8], request[28:44]
    head = struct.pack("!BBBB", 2, 1, 6, 0) + xid + b"\0" * 8 + yiaddr + b"\0" * 8 + chaddr
    body = head + b"\0" * 192 + bytes([99, 130, 83, 99])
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
    if msg_type == 1:
        sock.send(udp_frame(client_mac, SERVER, dst_ip,
                            reply(dhcp, 2, [option(54, SERVER), option(51, b"\0\0\x0e\x10")])))
    elif msg_type == 3:
        if "foreignnak" in MODES:
            sock.send(udp_frame(client_mac, FOREIGN, dst_ip,
                                reply(dhcp, 6, [option(54, FOREIGN)], yiaddr=b"\0\0\0\0")))
        lease = [] if "nolease" in MODES else [option(51, b"\0\0\x0e\x10")]
        sock.send(udp_frame(client_mac, SERVER, dst_ip,
                            reply(dhcp, 5, [option(54, SERVER)] + lease + EXTRA)))
