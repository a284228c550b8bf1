#!/usr/bin/env python3
# The DHCP clients' option words, checked before any socket is opened: the
# option-name table, hex and number values, -r and -O.  Cheap enough for
# the armhf smoke run.
# ctest-labels: smoke
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
NAMES = ("subnet timezone router dns lprsrv hostname bootsize domain swapsrv rootpath ipttl "
         "mtu broadcast routes nisdomain nissrv ntpsrv wins lease serverid message vendor "
         "tftp bootfile tzstr tzdbstr search sipsrv staticroutes vlanid vlanpriority "
         "pxeconffile pxepathprefix reboottime ip6rd msstaticroutes wpad")
NAMES6 = ("dns search fqdn tz timezone bootfile_url bootfile_param pxeconffile "
          "pxepathprefix")

run_table(args, [
    Case(f"zdhcpc {' '.join(argv)}", ["zdhcpc"] + argv, stderr=err, status=1)
    for argv, err in [
        (["-x", "colour:red"],
         f"zdhcpc: unknown option 'colour', known options: {NAMES}\n"),
        (["-x", "255:00"], f"zdhcpc: unknown option '255', known options: {NAMES}\n"),
        (["-O", "nosuch"], f"zdhcpc: unknown option 'nosuch', known options: {NAMES}\n"),
        (["-x", "0x3d:01zz"], "zdhcpc: malformed hex string '01zz'\n"),
        (["-x", "lease:ten"], "zdhcpc: bad option value 'lease:ten'\n"),
        (["-x", "mtu:70000"], "zdhcpc: bad option value 'mtu:70000'\n"),
        (["-x", "staticroutes:10.0.0.0/33 10.0.0.1"],
         "zdhcpc: bad option value 'staticroutes:10.0.0.0/33 10.0.0.1'\n"),
        (["-x", "search:" + "a" * 64],
         f"zdhcpc: bad option value 'search:{'a' * 64}'\n"),
        (["-x", "ip6rd:1"], "zdhcpc: bad option value 'ip6rd:1'\n"),
        (["-r", "not-an-address"], usage("zdhcpc")),
        (["-T", "x"], None),
    ]
] + [
    Case(f"zdhcpc6 {' '.join(argv)}", ["zdhcpc6"] + argv, stderr=err, status=1)
    for argv, err in [
        (["-r", "2001:db8::zz"], "zdhcpc6: bad IPv6 address '2001:db8::zz'\n"),
        (["-O", "router"], f"zdhcpc6: unknown option 'router', known options: {NAMES6}\n"),
        (["-x", "dns:1.2.3.4"],
         "zdhcpc6: bad address '1.2.3.4'\nzdhcpc6: bad option value 'dns:1.2.3.4'\n"),
    ]
])
