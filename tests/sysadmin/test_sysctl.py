#!/usr/bin/env python3
# sysctl: reading keys in dotted and path form, -n, -e, -a against the
# tree the test reads from /proc/sys itself, -p files, messages.
#
# Nothing here changes the host: every write runs in a private network
# and mount namespace (per-namespace keys such as net.ipv4.ip_forward), or
# against a made-up tree on a tmpfs mounted over /proc/sys inside a private
# mount namespace.
# ctest-labels: smoke
import errno
import os
import re
import shlex
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, have_namespaces, main_args, ns_prefix,  # noqa: E402
                        reachable_program, run_table, usage)

args = main_args()
ENOENT = os.strerror(errno.ENOENT)
EINVAL = os.strerror(errno.EINVAL)
ENOSPC = os.strerror(errno.ENOSPC)
# Some cases run it as nobody: a copy that user can reach.
PEL = shlex.quote(reachable_program(args.pelmora) if os.geteuid() == 0 else args.pelmora)
UNSHARE = shutil.which("unshare")


def proc(key_path):
    with open("/proc/sys/" + key_path, "rb") as f:
        return f.read()


def dotted(path):
    return path.translate(str.maketrans("./", "/."))


def scan_tree(root, prefix):
    """What sysctl must list for the tree under root: the names of the
    readable non-empty files, and the names whose read fails."""
    shown, failing = set(), set()
    for directory, _dirs, files in os.walk(root):
        for f in files:
            path = os.path.join(directory, f)
            name = prefix + dotted(os.path.relpath(path, root))
            try:
                with open(path, "rb") as fh:
                    data = fh.read()
            except PermissionError:
                continue
            except OSError:
                failing.add(name)
                continue
            if data:
                shown.add(name)
    return shown, failing


def check_listing(root, prefix=""):
    """A check comparing a listing's structure with the tree under root."""
    def check(_work, r):
        shown, failing = scan_tree(root, prefix)
        names = set()
        for line in r.stdout.splitlines():
            name, sep, _value = line.partition(b" = ")
            if not sep:
                return f"line without ' = ': {line!r}"
            names.add(name.decode())
        want = shown
        if names != want:
            return f"names differ: extra {sorted(names - want)[:5]}, missing {sorted(want - names)[:5]}"
        errors = set()
        for line in r.stderr.decode().splitlines():
            if not line.startswith("sysctl: error reading key '"):
                return f"unexpected message {line!r}"
            errors.add(line.split("'")[1])
        if errors != failing:
            return f"read errors {sorted(errors)} but expected {sorted(failing)}"
        if r.status != (1 if failing else 0):
            return f"status {r.status}"
        return None
    return check


def ns_case(name, script, net=False, **kw):
    """A case run by sh inside fresh namespaces; $P runs pelmora."""
    return Case(name, ns_prefix(mount=True, net=net) + ["sh", "-c", f"P={PEL}; {script}"],
                via_path=UNSHARE, **kw)


# A made-up /proc/sys: a tmpfs over it inside the mount namespace.
FAKE = ("mount -t tmpfs fake /proc/sys && cd /proc/sys && "
        "mkdir -p kernel net/ipv4/conf/eth0.100 net/ipv4/conf/eth0 && "
        "printf 'Linux\\n' > kernel/ostype && printf 'a\\nb\\n' > kernel/multi && "
        ": > kernel/empty && "
        "echo 1 > net/ipv4/conf/eth0.100/forwarding && echo 0 > net/ipv4/conf/eth0/forwarding && "
        "cd \"$WORK\" && ")
FAKE_LISTING = sorted([b"kernel.ostype = Linux", b"kernel.multi = a", b"kernel.multi = b",
b"net.ipv4.conf.eth0/100.forwarding = 1",
                       b"net.ipv4.conf.eth0.forwarding = 0"])


def sorted_lines(want):
    return lambda out: sorted(out.splitlines()) == want


def write_file(name, text):
    def setup(work):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    return setup


ostype = proc("kernel/ostype")
osrelease = proc("kernel/osrelease")

cases = [
    Case("dotted and path form", ["sysctl", "kernel.ostype", "kernel/osrelease"],
         stdout=b"kernel.ostype = " + ostype + b"kernel.osrelease = " + osrelease),
    Case("-n shows only values", ["sysctl", "-n", "kernel.ostype", "kernel.osrelease"],
         stdout=ostype + osrelease),
    Case("unknown key among good ones", ["sysctl", "kernel.ostype", "no_such.key", "kernel.nothing"],
         stdout=b"kernel.ostype = " + ostype,
         stderr="sysctl: error: 'no_such/key' is an unknown key\n"
                "sysctl: error: 'kernel.nothing' is an unknown key\n", status=1),
    Case("-e hides the unknown-key message, status stays 1", ["sysctl", "-e", "kernel.nothing"],
         status=1),
    Case("-w with a bare key", ["sysctl", "-w", "kernel.ostype"],
         stderr="sysctl: error: 'kernel.ostype' must be of the form name=value\n", status=1),
    Case("setting without a name", ["sysctl", "-w", "=5"],
         stderr="sysctl: error: malformed setting '=5'\n", status=1),
    Case("-N is no option", ["sysctl", "-N", "kernel.ostype"],
         stderr=f"sysctl: invalid option -- 'N'\n{usage('sysctl')}", status=1),
    Case("a directory key lists its parameters", ["sysctl", "kernel.random"],
         stdout=None, stderr=None, status=None, check=check_listing("/proc/sys/kernel/random", "kernel.random.")),
    Case("-a lists /proc/sys", ["sysctl", "-a"], stdout=None, stderr=None, status=None,
         check=check_listing("/proc/sys")),
    Case("-p with a missing file", ["sysctl", "-p", "nofile"],
         stderr=f"sysctl: can't open 'nofile': {ENOENT}\n"),
    # Keys stay below /proc/sys: ".." and a leading "/" are unknown keys.
    Case("a key climbing out with .. is unknown",
         ["sysctl", "-n", "kernel/../../../proc/version", "kernel.ostype"], stdout=ostype,
         stderr=f"sysctl: error: '{dotted('kernel/../../../proc/version')}' is an unknown key\n",
         status=1),
    Case("an absolute key is unknown", ["sysctl", "/proc/version"],
         stderr="sysctl: error: '.proc.version' is an unknown key\n", status=1),
    Case("a directory above /proc/sys is not walked", ["sysctl", "-e", "net/../.."], status=1),
    Case("standard output on /dev/full", ["sh", "-c", f"{PEL} sysctl kernel.ostype > /dev/full"],
         via_path="/bin/sh", stderr=f"sysctl: standard output: {ENOSPC}\n", status=1),
]

if have_namespaces():
    cases += [
        ns_case("-w and read back a per-namespace key",
                "$P sysctl -w net.ipv4.ip_forward=1 && $P sysctl net/ipv4/ip_forward", net=True,
                stdout="net.ipv4.ip_forward = 1\nnet.ipv4.ip_forward = 1\n"),
        ns_case("-q writes quietly, -n -w shows the value only",
                "$P sysctl -q -w net.ipv4.ip_forward=1 && $P sysctl -n -w net.ipv4.ping_group_range='5\t7'"
                " && $P sysctl -n net.ipv4.ip_forward net.ipv4.ping_group_range", net=True,
                stdout="5\t7\n1\n5\t7\n"),
        ns_case("a value the kernel refuses ends sysctl",
                "$P sysctl -w net.ipv4.ip_forward=abc kernel.ostype", net=True,
                stderr=f"sysctl: write error: {EINVAL}\n", status=1),
        ns_case("-p file: comments, blanks, bad line, unknown key",
                "$P sysctl -p conf && $P sysctl net.ipv4.ip_forward net.ipv4.ping_group_range",
                net=True, setup=write_file("conf",
                                           "# comment\n; another\n\n   # indented\n"
                                           " net.ipv4.ip_forward = 1 \n"
                                           "no equals sign\n"
                                           "net/ipv4/ping_group_range=2 3\n"
                                           "net.ipv4.nothing = 4\n"),
                stdout="net.ipv4.ip_forward = 1\nnet.ipv4.ping_group_range = 2 3\n"
                       "net.ipv4.ip_forward = 1\nnet.ipv4.ping_group_range = 2\t3\n",
                stderr="sysctl: bad line 6: 1 tokens found, 2 needed\n"
                       "sysctl: error: 'net.ipv4.nothing' is an unknown key\n"),
        ns_case("-p and -w keys with .. write no file outside /proc/sys",
                FAKE + "$P sysctl -p conf; $P sysctl -q -w \"kernel/../../..$WORK/victim=2\"; "
                "echo $?; cat \"$WORK/victim\"",
                setup=lambda w: (write_file("conf", f"kernel/../../..{w}/victim = 1\n")(w),
                                 write_file("victim", "old\n")(w)),
                stdout="1\nold\n", stderr=re.compile(
                    r"(sysctl: error: '[^']*' is an unknown key\n){2}")),
        ns_case("-p without a file reads /etc/sysctl.conf, several files in turn",
                "mount -t tmpfs etc /etc && echo net.ipv4.ip_forward=1 > /etc/sysctl.conf && "
                "$P sysctl -p && $P sysctl -p -n conf /etc/sysctl.conf", net=True,
                setup=write_file("conf", "net.ipv4.ip_forward=0\n"),
                stdout="net.ipv4.ip_forward = 1\n0\n1\n"),
        ns_case("dotted key whose last component holds a dot",
                FAKE + "$P sysctl net.ipv4.conf.eth0.100.forwarding net.ipv4.conf.eth0/100.forwarding "
                "net/ipv4/conf/eth0.100/forwarding net.ipv4.conf.eth0.forwarding",
                stdout="net.ipv4.conf.eth0/100.forwarding = 1\n" * 3
                       + "net.ipv4.conf.eth0.forwarding = 0\n"),
        ns_case("several lines, no final newline, empty value",
                FAKE + "printf x > /proc/sys/kernel/nonl && $P sysctl kernel.multi kernel.empty kernel.nonl"
                " && $P sysctl -n kernel.multi",
                stdout="kernel.multi = a\nkernel.multi = b\nkernel.nonl = xa\nb\n"),
        ns_case("-a and -A walk the whole tree", FAKE + "$P sysctl -a && $P sysctl -A",
                stdout=sorted_lines(sorted(FAKE_LISTING * 2))),
        ns_case("-n -a", FAKE + "$P sysctl -n -a",
                stdout=sorted_lines(sorted(v.split(b" = ")[1] for v in FAKE_LISTING))),
    ]
    # Permission cases need a user id other than root's: as root on the host.
    if os.geteuid() == 0:
        cases += [
            ns_case("an unreadable parameter is skipped quietly",
                    FAKE + "chmod 0200 /proc/sys/kernel/ostype && "
                    "setpriv --reuid=65534 --regid=65534 --clear-groups $P sysctl kernel.ostype kernel.multi",
                    stdout="kernel.multi = a\nkernel.multi = b\n"),
            ns_case("a write that cannot open gives the setting message",
                    FAKE + "chmod 0555 /proc/sys/kernel && "
                    "setpriv --reuid=65534 --regid=65534 --clear-groups $P sysctl -w kernel.new=1",
                    stderr=f"sysctl: error setting key 'kernel.new': {os.strerror(errno.EACCES)}\n",
                    status=1),
        ]
else:
    print("namespaces unavailable: write cases skipped")

run_table(args, cases)
