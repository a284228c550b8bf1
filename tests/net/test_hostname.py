#!/usr/bin/env python3
# hostname, dnsdomainname and rdate.  Reading the node name runs on the
# host; setting it and the resolver cases run in a UTS and mount namespace
# with private /etc/hosts and /etc/nsswitch.conf (files only, no DNS).
# rdate talks to time servers this script runs on 127.0.0.1 and prints
# with -p; the clock-setting path runs only in a user namespace, where it
# must fail.
# ctest-labels: smoke
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, run, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true",
                   help="(internal) run the namespace cases")


args = main_args(extra_options)
UTC = {"TZ": "UTC"}
EPOCH_1900 = 2208988800


def serve(reply):
    """A listening socket on 127.0.0.1; reply(conn) answers each client
    (None: accept nothing, the client waits).  Returns "127.0.0.1:PORT"."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)

    def loop():
        while True:
            conn, _ = s.accept()
            try:
                conn.sendall(reply())
            except OSError:
                pass
            conn.close()
    if reply is not None:
        threading.Thread(target=loop, daemon=True).start()
    serve.keep.append(s)
    return "127.0.0.1:%d" % s.getsockname()[1]


serve.keep = []


def wire(seconds):
    return struct.pack(">I", (seconds + EPOCH_1900) & 0xffffffff)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


# ---- on the host: reading only ----

def host_cases():
    node = os.uname().nodename or "?"
    t2001 = serve(lambda: wire(1000000000))
    t2036 = serve(lambda: wire(2100000000))   # past the 32-bit wrap of 1900
    short = serve(lambda: b"\x01\x02\x03")
    silent = serve(None)
    refused = closed_port()
    return [
        Case("no operand prints the node name", ["hostname"], stdout=node + "\n"),
        Case("-v is accepted", ["hostname", "-v"], stdout=node + "\n"),
        Case("-s cuts at the first dot", ["hostname", "-s"],
             stdout=node.split(".")[0] + "\n"),
        Case("unknown option", ["hostname", "-x"],
             stderr="hostname: invalid option -- 'x'\n" + usage("hostname"), status=1),
        Case("-F needs an argument", ["hostname", "-F"],
             stderr="hostname: option requires an argument -- 'F'\n" + usage("hostname"),
             status=1),
        Case("rdate -p prints the remote time", ["rdate", "-p", t2001], env=UTC,
             stdout="Sun Sep  9 01:46:40 2001\n"),
        Case("-p wins over -s", ["rdate", "-s", "-p", t2001], env=UTC,
             stdout="Sun Sep  9 01:46:40 2001\n"),
        Case("a 32-bit answer is widened to the time nearest now",
             ["rdate", "-p", t2036], env=UTC, stdout="Fri Jul 18 13:20:00 2036\n"),
        Case("an answer of fewer than 4 bytes", ["rdate", "-p", short],
             stderr=f"rdate: {short}: short read\n", status=1),
        Case("connection refused", ["rdate", "-p", refused],
             stderr="rdate: can't connect to remote host (127.0.0.1): "
                    + os.strerror(111) + "\n", status=1),
        Case("bad host", ["rdate", "-p", "no host"],
             stderr="rdate: bad address 'no host'\n", status=1),
        Case("HOST is required", ["rdate", "-p"], stderr=usage("rdate"), status=1),
        Case("a server that never answers times out after 10 seconds",
             ["rdate", "-p", silent], timeout=20,
             stderr="rdate: timeout connecting to time server\n", status=1),
    ]


def write_failure():
    """A failing write to standard output is reported."""
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["hostname"], executable=args.pelmora, stdout=full,
                           stderr=subprocess.PIPE)
    want = b"hostname: standard output: " + os.strerror(28).encode() + b"\n"
    if p.returncode != 1 or p.stderr != want:
        print(f"FAIL /dev/full: status {p.returncode}, stderr {p.stderr!r}")
        return 1
    return 0


# ---- inside the namespaces ----

HOSTS = ("127.0.0.1 localhost\n"
         "10.1.2.3 box1.example.org box1\n"
         "10.9.9.9 plain\n"
         "10.4.4.4 multi.lan multi\n"
         "10.5.5.5 multi.lan multi\n")


def private_etc(work):
    for name, text in (("hosts", HOSTS), ("nsswitch.conf", "hosts: files\n")):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)


def named(name):
    def setup(work):
        socket.sethostname(name)
    return setup


def files_then_named(name, **contents):
    def setup(work):
        socket.sethostname(name)
        for fname, data in contents.items():
            with open(os.path.join(work, fname), "w") as f:
                f.write(data)
    return setup


def node_is(name):
    def check(work, result):
        got = socket.gethostname()
        return None if got == name else f"host name is {got!r}"
    return check


def inside_cases():
    t2001 = serve(lambda: wire(1000000000))
    eperm = os.strerror(1)
    return [
        Case("reads the name set in the namespace", ["hostname"], setup=named("a.b.c"),
             stdout="a.b.c\n"),
        Case("-s on a.b.c", ["hostname", "-s"], setup=named("a.b.c"), stdout="a\n"),
        Case("-f prints the canonical name", ["hostname", "-f"], setup=named("box1"),
             stdout="box1.example.org\n"),
        Case("-d prints the domain", ["hostname", "-d"], setup=named("box1"),
             stdout="example.org\n"),
        Case("dnsdomainname", ["dnsdomainname"], setup=named("box1"),
             stdout="example.org\n"),
        Case("dnsdomainname without a dot prints nothing", ["dnsdomainname"],
             setup=named("plain")),
        Case("-i prints the address", ["hostname", "-i"], setup=named("box1"),
             stdout="10.1.2.3\n"),
        Case("-i prints every address", ["hostname", "-i"], setup=named("multi"),
             stdout="10.4.4.4 10.5.5.5\n"),
        Case("-s with -d cuts the canonical name", ["hostname", "-s", "-d"],
             setup=named("box1"), stdout="box1\n"),
        Case("-f wins over -s", ["hostname", "-s", "-f"], setup=named("box1"),
             stdout="box1.example.org\n"),
        Case("an unknown name", ["hostname", "-f"], setup=named("nosuch"),
             stderr="hostname: nosuch: Unknown host\n", status=1),
        Case("an operand sets the name", ["hostname", "newname"], setup=named("old"),
             check=node_is("newname")),
        Case("a name the kernel refuses", ["hostname", "x" * 70], setup=named("old"),
             stderr="hostname: sethostname: " + os.strerror(22) + "\n", status=1,
             check=node_is("old")),
        Case("-F: comments skipped, first word of the line",
             ["hostname", "-F", "{WORK}/f"],
             setup=files_then_named("old", f="# a comment\n\n  # indented\nbox1 extra\n"),
             check=node_is("box1")),
        Case("-F: the last usable line wins", ["hostname", "-F", "{WORK}/f"],
             setup=files_then_named("old", f="first\n\tsecond  # why\n# third\n"),
             check=node_is("second")),
        Case("-F wins over an operand", ["hostname", "-F", "{WORK}/f", "other"],
             setup=files_then_named("old", f="fromfile\n"), check=node_is("fromfile")),
        Case("-F with a file that cannot be opened", ["hostname", "-F", "{WORK}/none"],
             setup=named("old"), stderr="hostname: can't open '{WORK}/none': "
             + os.strerror(2) + "\n", status=1, check=node_is("old")),
        Case("rdate cannot set the clock here", ["rdate", t2001], env=UTC,
             stderr=f"rdate: settimeofday: {eperm}\n", status=1),
        Case("rdate -s cannot set the clock here", ["rdate", "-s", t2001], env=UTC,
             stderr=f"rdate: settimeofday: {eperm}\n", status=1),
    ]


def matching_time():
    """The remote time equals ours: nothing to set, reported and printed."""
    now = serve(lambda: wire(int(time.time())))
    for _ in range(3):
        r = run(args.pelmora, ["rdate", now], env=UTC)
        if r.status == 0:
            break
    if r.stderr == b"rdate: current time matches remote time\n" and \
            r.stdout.endswith(b"\n") and len(r.stdout) == 25 and r.status == 0:
        return 0
    print(f"FAIL matching time: {r.stdout!r} {r.stderr!r} {r.status}")
    return 1


if args.inside:
    with tempfile.TemporaryDirectory(prefix="pelt.") as etc:
        private_etc(etc)
        failed = matching_time()
        try:
            run_table(args, inside_cases())
        except SystemExit as e:
            failed += bool(e.code)
    sys.exit(1 if failed else 0)

failed = write_failure()
try:
    run_table(args, host_cases())
except SystemExit as e:
    failed += bool(e.code)
if have_namespaces():
    # Always a user namespace: the clock-setting cases must be refused
    # even when the tests run as root.
    cmd = ns_prefix(mount=True, user=True) + ["--uts", sys.executable,
                                              os.path.abspath(__file__),
                                              "--pelmora", args.pelmora, "--inside"]
    if args.pattern:
        cmd += ["-k", args.pattern]
    failed += subprocess.run(cmd).returncode != 0
else:
    print("namespaces unavailable: setting cases skipped")
sys.exit(1 if failed else 0)
