#!/usr/bin/env python3
# netstat in a network namespace this script makes: Python listeners,
# connected TCP, UDP and Unix pairs and a raw socket; the routing table;
# hand-written /proc/net tables (malformed lines, missing files, every
# state and flag) on a tmpfs over /proc in a mount namespace of each case.
# ctest-labels: net
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, netns_reexec, private_etc, run_table, sh_helpers  # noqa: E402
from netfix import batch  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)

INET_HEAD = ("Proto Recv-Q Send-Q Local Address           Foreign Address         "
             "State       \n")
UNIX_HEAD = "Proto RefCnt Flags       Type       State         I-Node Path\n"


def inet(proto, local, remote, state, rq=0, sq=0):
    return f"{proto}   {rq:6d} {sq:6d} {local:<23} {remote:<23} {state:<12}\n"


def unix(flags, kind, state, inode, path="", proto="unix", refs=2):
    return f"{proto:<5} {refs:<6d} {flags:<11} {kind:<10} {state:<13} {inode:6d} {path}\n"


def listing(title, head, lines):
    """A title and header line, then the lines in any order (the kernel's
    tables are in hash order)."""
    want_head = title + "\n" + head

    def check(got):
        text = got.decode()
        if not text.startswith(want_head):
            print(f"  header: {text[:len(want_head) + 20]!r}")
            return False
        rest = text[len(want_head):].splitlines(True)
        if sorted(rest) != sorted(lines):
            print(f"  got {sorted(rest)!r}\n want {sorted(lines)!r}")
            return False
        return True
    return check


# ---- live sockets -----------------------------------------------------------

S = {}


def tcp_queues(port):
    """(rx, tx) of the established TCP socket whose local port is port,
    from the kernel."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            w = line.split()
            if int(w[1].split(":")[1], 16) == port and w[3] == "01":
                tx, rx = (int(x, 16) for x in w[4].split(":"))
                return rx, tx
    return None


def make_sockets():
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("0.0.0.0", 7001))
    lst.listen(1)
    lst6 = socket.socket(socket.AF_INET6)
    lst6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    lst6.bind(("::", 7002))
    lst6.listen(1)
    ssh = socket.socket()
    ssh.bind(("127.0.0.1", 22))
    ssh.listen(1)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 7003))
    srv.listen(1)
    cli = socket.create_connection(("127.0.0.1", 7003))
    acc, _ = srv.accept()
    cli.sendall(b"hello")
    eph = cli.getsockname()[1]
    deadline = time.monotonic() + 30
    while tcp_queues(7003) != (5, 0) or tcp_queues(eph) != (0, 0):  # data in, ack back
        assert time.monotonic() < deadline, (tcp_queues(7003), tcp_queues(eph))
        time.sleep(0.01)
    u1 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u1.bind(("0.0.0.0", 7004))
    u2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u2.bind(("127.0.0.1", 7005))
    u2.connect(("127.0.0.1", 7004))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    path = os.path.join(WORKDIR, "ux")
    ul = socket.socket(socket.AF_UNIX)
    ul.bind(path)
    ul.listen(1)
    uc = socket.socket(socket.AF_UNIX)
    uc.connect(path)
    ua, _ = ul.accept()
    ud = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ud.bind(path + "\x01d")
    S.update(lst=lst, lst6=lst6, ssh=ssh, srv=srv, cli=cli, acc=acc, u1=u1, u2=u2, raw=raw,
             ul=ul, uc=uc, ua=ua, ud=ud, eph=eph, path=path)


def ino(name):
    return os.fstat(S[name].fileno()).st_ino


def live_cases():
    eph = S["eph"]
    listen_tcp = [inet("tcp", "0.0.0.0:7001", "0.0.0.0:*", "LISTEN"),
                  inet("tcp", ":::7002", ":::*", "LISTEN"),
                  inet("tcp", "127.0.0.1:22", "0.0.0.0:*", "LISTEN"),
                  inet("tcp", "127.0.0.1:7003", "0.0.0.0:*", "LISTEN")]
    conn_tcp = [inet("tcp", "127.0.0.1:7003", f"127.0.0.1:{eph}", "ESTABLISHED", rq=5),
                inet("tcp", f"127.0.0.1:{eph}", "127.0.0.1:7003", "ESTABLISHED")]
    listen_udp = [inet("udp", "0.0.0.0:7004", "0.0.0.0:*", "")]
    conn_udp = [inet("udp", "127.0.0.1:7005", "127.0.0.1:7004", "ESTABLISHED")]
    listen_raw = [inet("raw", "0.0.0.0:1", "0.0.0.0:*", "7")]
    path = S["path"]
    # An unconnected socket that does not accept counts among the connected.
    listen_unix = [unix("[ ACC ]", "STREAM", "LISTENING", ino("ul"), path, refs=2)]
    conn_unix = [unix("[ ]", "DGRAM", "", ino("ud"), path + "^Ad"),
                 unix("[ ]", "STREAM", "CONNECTED", ino("uc"), refs=3),
                 unix("[ ]", "STREAM", "CONNECTED", ino("ua"), path, refs=3)]
    a_inet = "Active Internet connections "
    a_unix = "Active UNIX domain sockets "
    return [
        Case("-tln: TCP listeners", ["netstat", "-tln"],
             stdout=listing(a_inet + "(only servers)", INET_HEAD, listen_tcp)),
        Case("-tn: established TCP with its receive queue", ["netstat", "-tn"],
             stdout=listing(a_inet + "(w/o servers)", INET_HEAD, conn_tcp)),
        Case("-uwan: UDP and raw, all", ["netstat", "-uwan"],
             stdout=listing(a_inet + "(servers and established)", INET_HEAD,
                            listen_udp + conn_udp + listen_raw)),
        Case("-un: connected UDP only", ["netstat", "-un"],
             stdout=listing(a_inet + "(w/o servers)", INET_HEAD, conn_udp)),
        Case("-xl: Unix listeners and unconnected", ["netstat", "-xl"],
             stdout=listing(a_unix + "(only servers)", UNIX_HEAD, listen_unix)),
        Case("-x: connected Unix sockets", ["netstat", "-x"],
             stdout=listing(a_unix + "(w/o servers)", UNIX_HEAD, conn_unix)),
        Case("-xa: all Unix sockets", ["netstat", "-xa"],
             stdout=listing(a_unix + "(servers and established)", UNIX_HEAD,
                            listen_unix + conn_unix)),
        Case("names: hosts file and services", ["netstat", "-tl"],
             stdout=listing(a_inet + "(only servers)", INET_HEAD, [
                 inet("tcp", f"0.0.0.0:{service(7001)}", "0.0.0.0:*", "LISTEN"),
                 inet("tcp", f":::{service(7002)}", ":::*", "LISTEN"),
                 inet("tcp", f"localhost:{service(22)}", "0.0.0.0:*", "LISTEN"),
                 inet("tcp", f"localhost:{service(7003)}", "0.0.0.0:*", "LISTEN")])),
        Case("-rn: the routing table", ["netstat", "-rn"],
             stdout="Kernel IP routing table\n"
                    "Destination     Gateway         Genmask         Flags Metric Ref    Use "
                    "Iface\n"
                    "10.0.0.0        0.0.0.0         255.0.0.0       U     0      0        0 lo\n"),
        Case("-rne: extended", ["netstat", "-rne"],
             stdout="Kernel IP routing table\n"
                    "Destination     Gateway         Genmask         Flags   MSS Window  irtt "
                    "Iface\n"
                    "10.0.0.0        0.0.0.0         255.0.0.0       U         0 0          0 lo\n"),
        Case("unknown option", ["netstat", "-z"], stderr=None, status=1),
    ]


def service(port):
    try:
        return socket.getservbyport(port, "tcp")
    except OSError:
        return str(port)


# ---- hand-written tables ----------------------------------------------------

def table_header(kind):
    if kind == "unix":
        return "Num       RefCount Protocol Flags    Type St Inode Path\n"
    return ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
            "timeout inode\n")


def row(n, local, remote, st, tx=0, rx=0, inode=100):
    return (f"{n:4d}: {local} {remote} {st:02X} {tx:08X}:{rx:08X} 00:00000000 00000000     0"
            f"        0 {inode} 1 0000000000000000 100 0 0 10 0\n")


V6_LO = "00000000000000000000000001000000"
V6_ANY = "0" * 32
V6_DOC = "B80D0120000000000000000001000000"   # 2001:db8::1
TABLES = {
    "tcp": table_header("tcp") +
    row(0, "0100007F:1F90", "00000000:0000", 0x0A) +
    row(1, "0100007F:1F90", "0200007F:D431", 0x01, tx=3, rx=7) +
    row(2, "0100007F:1F91", "0200007F:D432", 0x06) +
    row(3, "0100007F:1F92", "0200007F:D433", 0x0C),
    "tcp6": table_header("tcp") +
    row(0, f"{V6_ANY}:0016", f"{V6_ANY}:0000", 0x0A) +
    "   1: garbage\n" +
    row(2, f"{V6_LO}:0016", f"{V6_DOC}:C000", 0x08),
    "udp": table_header("udp") +
    row(0, "00000000:0044", "00000000:0000", 0x07) +
    row(1, "0100007F:0045", "0100007F:0035", 0x01) +
    row(2, "0100007F:0046", "0100007F:0035", 0x03),
    "udp6": table_header("udp"),
    "raw": table_header("raw") + row(0, "00000000:0001", "00000000:0000", 0x07) +
    row(1, "0100007F:00FF", "0200007F:0000", 0x01),
    "raw6": table_header("raw") + row(0, f"{V6_ANY}:003A", f"{V6_ANY}:0000", 0x07),
    "unix": table_header("unix") +
    "0000000000000000: 00000002 00000000 00010000 0001 01 11 /run/a.sock\n"
    "0000000000000000: 00000003 00000000 00000000 0001 01 12\n"
    "0000000000000000: 00000002 00000000 00060000 0002 01 13 @abstract\x01\x7f\xe9\n"
    "bad line\n"
    "0000000000000000: 00000002 00000001 00000000 0009 07 14 /x\n"
    "0000000000000000: 00000002 00000000 00000000 0005 00 15\n"
    "0000000000000000: 00000002 00000000 00000000 0003 02 16 \n"
    "0000000000000000: 00000002 00000000 00000000 0004 04 17\n",
}

# Runs netstat with a tmpfs over /proc that holds only /proc/net/<files>
# (and /proc/self for a sanitizer build).
FAKE_PROC = sh_helpers(args.pelmora) + (
    'mount -t tmpfs none /proc && proc_self "" && mkdir /proc/net && '
    'for f in $TABLES; do cp "$WORK/$f" /proc/net/; done && exec "$@"')


def fake(name, words, tables, stdout, stderr=""):
    def setup(work):
        for t in tables:
            with open(os.path.join(work, t), "w", encoding="latin-1") as f:
                f.write(TABLES[t])
    return Case(name, ["unshare", "--mount", "--propagation", "private", "sh", "-c", FAKE_PROC,
                       "sh", args.pelmora, "netstat"] + words,
                via_path="/usr/bin/unshare", setup=setup, env={"TABLES": " ".join(tables)},
                stdout=stdout, stderr=stderr)


def fake_cases():
    a_inet = "Active Internet connections (servers and established)\n" + INET_HEAD
    return [
        fake("tables: every TCP state, IPv6, queues, a bogus line", ["-tan"], ["tcp", "tcp6"],
             a_inet +
             inet("tcp", "127.0.0.1:8080", "0.0.0.0:*", "LISTEN") +
             inet("tcp", "127.0.0.1:8080", "127.0.0.2:54321", "ESTABLISHED", rq=7, sq=3) +
             inet("tcp", "127.0.0.1:8081", "127.0.0.2:54322", "TIME_WAIT") +
             inet("tcp", "127.0.0.1:8082", "127.0.0.2:54323", "") +
             inet("tcp", ":::22", ":::*", "LISTEN") +
             inet("tcp", "::1:22", "2001:db8::1:49152", "CLOSE_WAIT"),
             "netstat: /proc/net/tcp6: bogus data on line 3\n"),
        fake("tables: UDP and raw states", ["-uwan"], ["udp", "udp6", "raw", "raw6"],
             a_inet +
             inet("udp", "0.0.0.0:68", "0.0.0.0:*", "") +
             inet("udp", "127.0.0.1:69", "127.0.0.1:53", "ESTABLISHED") +
             inet("udp", "127.0.0.1:70", "127.0.0.1:53", "UNKNOWN") +
             inet("raw", "0.0.0.0:1", "0.0.0.0:*", "7") +
             inet("raw", "127.0.0.1:255", "127.0.0.2:*", "1") +
             inet("raw", ":::58", ":::*", "7")),
        fake("tables: missing files are reported and skipped", ["-wln"], ["raw"],
             "Active Internet connections (only servers)\n" + INET_HEAD +
             inet("raw", "0.0.0.0:1", "0.0.0.0:*", "7"),
             "netstat: can't open '/proc/net/raw6': No such file or directory\n"),
        fake("tables: Unix types, states, flags and paths", ["-xa"], ["unix"],
             "Active UNIX domain sockets (servers and established)\n" + UNIX_HEAD +
             unix("[ ACC ]", "STREAM", "LISTENING", 11, "/run/a.sock") +
             unix("[ ]", "STREAM", "", 12, refs=3) +
             unix("[ W N ]", "DGRAM", "", 13, "@abstract^A^?M-i") +
             unix("[ ]", "UNKNOWN", "UNKNOWN", 14, "/x", proto="??") +
             unix("[ ]", "SEQPACKET", "FREE", 15) +
             unix("[ ]", "RAW", "CONNECTING", 16) +
             unix("[ ]", "RDM", "DISCONNECTING", 17),
             "netstat: /proc/net/unix: bogus data on line 5\n"),
        fake("tables: Unix, listening only", ["-xl"], ["unix"],
             "Active UNIX domain sockets (only servers)\n" + UNIX_HEAD +
             unix("[ ACC ]", "STREAM", "LISTENING", 11, "/run/a.sock"),
             "netstat: /proc/net/unix: bogus data on line 5\n"),
        fake("tables: all files missing", ["-n"], [],
             "Active Internet connections (w/o servers)\n" + INET_HEAD +
             "Active UNIX domain sockets (w/o servers)\n" + UNIX_HEAD,
             "".join(f"netstat: can't open '/proc/net/{t}': No such file or directory\n"
                     for t in ("tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix"))),
    ]


if args.inside:
    private_etc({"hosts": "127.0.0.1 localhost\n"})
    batch("link set lo up", "route add 10.0.0.0/8 dev lo")
    import atexit
    import shutil
    import tempfile
    WORKDIR = tempfile.mkdtemp(prefix="pelt.netstat.")
    atexit.register(shutil.rmtree, WORKDIR, True)
    make_sockets()
    run_table(args, live_cases() + fake_cases())
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
