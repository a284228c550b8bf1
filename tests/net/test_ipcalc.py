#!/usr/bin/env python3
# ipcalc: netmask, broadcast, network and prefix of an address given with
# a prefix length, a netmask or its class default; the operand and option
# errors.  The host-name cases run in a user and mount namespace with a
# private /etc/hosts and /etc/nsswitch.conf (files only, no DNS).
# ctest-labels: smoke
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true",
                   help="(internal) run the namespace cases")


args = main_args(extra_options)
USAGE = usage("ipcalc")


def all_four(addr, netmask, broadcast, network, prefix):
    return (f"NETMASK={netmask}\nBROADCAST={broadcast}\n"
            f"NETWORK={network}\nPREFIX={prefix}\n")


def host_cases():
    return [
        # each option alone
        Case("-b with the class A default", ["ipcalc", "-b", "10.1.2.3"],
             stdout="BROADCAST=10.255.255.255\n"),
        Case("-n with a prefix", ["ipcalc", "-n", "192.168.7.200/26"],
             stdout="NETWORK=192.168.7.192\n"),
        Case("-p with a netmask operand", ["ipcalc", "-p", "192.168.1.1", "255.255.255.0"],
             stdout="PREFIX=24\n"),
        Case("-m alone with one operand", ["ipcalc", "-m", "10.0.0.1/12"],
             stdout="NETMASK=255.240.0.0\n"),
        # output order is fixed whatever the option order
        Case("all four, prefix form", ["ipcalc", "-pnbm", "172.16.5.9/20"],
             stdout=all_four("172.16.5.9", "255.255.240.0", "172.16.15.255",
                             "172.16.0.0", 20)),
        Case("all four, netmask form", ["ipcalc", "-m", "-b", "-n", "-p",
                                        "172.16.5.9", "255.255.240.0"],
             stdout=all_four("172.16.5.9", "255.255.240.0", "172.16.15.255",
                             "172.16.0.0", 20)),
        Case("long options", ["ipcalc", "--prefix", "--network", "--broadcast",
                              "--netmask", "10.20.30.40/30"],
             stdout=all_four("", "255.255.255.252", "10.20.30.43", "10.20.30.40", 30)),
        # class defaults
        Case("class C default", ["ipcalc", "-mp", "192.0.2.1"],
             stdout="NETMASK=255.255.255.0\nPREFIX=24\n"),
        Case("class B default", ["ipcalc", "-mp", "128.0.0.1"],
             stdout="NETMASK=255.255.0.0\nPREFIX=16\n"),
        Case("191 is still class B", ["ipcalc", "-m", "191.255.0.1"],
             stdout="NETMASK=255.255.0.0\n"),
        Case("first byte 240 and up counts as C", ["ipcalc", "-m", "250.1.1.1"],
             stdout="NETMASK=255.255.255.0\n"),
        Case("127 is class A", ["ipcalc", "-m", "127.1.1.1"],
             stdout="NETMASK=255.0.0.0\n"),
        Case("a '/' with nothing after it means no mask", ["ipcalc", "-bnmp", "1.2.3.4/"],
             stdout=all_four("", "255.0.0.0", "1.255.255.255", "1.0.0.0", 8)),
        # prefix edges
        Case("/0", ["ipcalc", "-bnmp", "10.1.2.3/0"],
             stdout=all_four("", "0.0.0.0", "255.255.255.255", "0.0.0.0", 0)),
        Case("/32", ["ipcalc", "-bnmp", "10.1.2.3/32"],
             stdout=all_four("", "255.255.255.255", "10.1.2.3", "10.1.2.3", 32)),
        Case("a non-contiguous netmask counts its one bits",
             ["ipcalc", "-bnp", "10.1.2.3", "255.0.255.0"],
             stdout="BROADCAST=10.255.2.255\nNETWORK=10.0.2.0\nPREFIX=16\n"),
        Case("inet_aton short forms", ["ipcalc", "-bn", "10.258", "255.255.0.0"],
             stdout="BROADCAST=10.0.255.255\nNETWORK=10.0.0.0\n"),
        # usage
        Case("no operand", ["ipcalc", "-b"], stderr=USAGE, status=1),
        Case("three operands", ["ipcalc", "-b", "1.2.3.4", "255.0.0.0", "x"],
             stderr=USAGE, status=1),
        Case("no option", ["ipcalc", "1.2.3.4"], stderr=USAGE, status=1),
        Case("only -s", ["ipcalc", "-s", "1.2.3.4"], stderr=USAGE, status=1),
        Case("-m with a netmask operand", ["ipcalc", "-m", "10.0.0.1", "255.0.0.0"],
             stderr=USAGE, status=1),
        Case("-h with a netmask operand", ["ipcalc", "-h", "10.0.0.1", "255.0.0.0"],
             stderr=USAGE, status=1),
        Case("unknown option", ["ipcalc", "-x", "1.2.3.4"],
             stderr="ipcalc: invalid option -- 'x'\n" + USAGE, status=1),
        # bad operands
        Case("bad address", ["ipcalc", "-b", "1.2.3.x"],
             stderr="ipcalc: bad IP address: 1.2.3.x\n", status=1),
        Case("bad address with a prefix", ["ipcalc", "-b", "300.1.1.1/8"],
             stderr="ipcalc: bad IP address: 300.1.1.1\n", status=1),
        Case("prefix above 32", ["ipcalc", "-p", "1.2.3.4/33"],
             stderr="ipcalc: number 33 is not in 0..32 range\n", status=1),
        Case("prefix not a number", ["ipcalc", "-p", "1.2.3.4/2x"],
             stderr="ipcalc: invalid number '2x'\n", status=1),
        Case("negative prefix", ["ipcalc", "-p", "1.2.3.4/-1"],
             stderr="ipcalc: invalid number '-1'\n", status=1),
        Case("prefix and netmask", ["ipcalc", "-b", "1.2.3.4/8", "255.0.0.0"],
             stderr="ipcalc: use prefix or netmask, not both\n", status=1),
        Case("bad netmask", ["ipcalc", "-b", "1.2.3.4", "255.x"],
             stderr="ipcalc: bad netmask: 255.x\n", status=1),
        Case("-s silences a bad address", ["ipcalc", "-bs", "1.2.3.x"], status=1),
        Case("--silent silences a bad netmask", ["ipcalc", "--silent", "-n", "1.2.3.4", "x"],
             status=1),
        Case("-s silences a bad prefix", ["ipcalc", "-s", "-p", "1.2.3.4/40"], status=1),
    ]


def write_failure():
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["ipcalc", "-b", "10.1.2.3"], executable=args.pelmora,
                           stdout=full, stderr=subprocess.PIPE)
    want = b"ipcalc: standard output: " + os.strerror(28).encode() + b"\n"
    if p.returncode != 1 or p.stderr != want:
        print(f"FAIL /dev/full: status {p.returncode}, stderr {p.stderr!r}")
        return 1
    return 0


# ---- inside the namespaces: host names from a private /etc/hosts ----

HOSTS = ("127.0.0.1 localhost\n"
         "10.1.2.3 Box1.Example.ORG box1\n")


def private_etc(work):
    for name, text in (("hosts", HOSTS), ("nsswitch.conf", "hosts: files\n")):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)


def inside_cases():
    return [
        Case("-h lowercases the name", ["ipcalc", "-h", "10.1.2.3"],
             stdout="HOSTNAME=box1.example.org\n"),
        Case("-h comes last", ["ipcalc", "--hostname", "-p", "-m", "10.1.2.3/16"],
             stdout="NETMASK=255.255.0.0\nPREFIX=16\nHOSTNAME=box1.example.org\n"),
        Case("-h with -b and a netmask operand", ["ipcalc", "-hb", "10.1.2.3", "255.255.255.0"],
             stdout="BROADCAST=10.1.2.255\nHOSTNAME=box1.example.org\n"),
        Case("-h for an unknown address", ["ipcalc", "-h", "10.9.9.9/8"],
             stderr="ipcalc: can't find hostname for 10.9.9.9: Unknown host\n", status=1),
        Case("-h -s for an unknown address", ["ipcalc", "-hs", "10.9.9.9"], status=1),
    ]


if args.inside:
    with tempfile.TemporaryDirectory(prefix="pelt.") as etc:
        private_etc(etc)
        run_table(args, inside_cases())

failed = write_failure()
try:
    run_table(args, host_cases())
except SystemExit as e:
    failed += bool(e.code)
if have_namespaces():
    cmd = ns_prefix(mount=True) + [sys.executable, os.path.abspath(__file__),
                                   "--pelmora", args.pelmora, "--inside"]
    if args.pattern:
        cmd += ["-k", args.pattern]
    failed += subprocess.run(cmd).returncode != 0
else:
    print("namespaces unavailable: host-name cases skipped")
sys.exit(1 if failed else 0)
