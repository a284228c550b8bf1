#!/usr/bin/env python3
# logger's own part, cheap enough for the armhf run: priorities it refuses,
# -s copying to standard error, and one message through syslogd into its
# ring and out through logread (in private mount, UTS, IPC and PID
# namespaces with their own /dev).
# ctest-labels: smoke
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table, ns_prefix, have_namespaces, SH_WAIT_UNTIL  # noqa: E402

args = main_args()
UNSHARE = shutil.which("unshare")

cases = [
    Case("unknown facility", ["logger", "-p", "foo.err", "x"], status=1,
         stderr="logger: unknown facility name: foo\n"),
    Case("unknown priority", ["logger", "-p", "user.loud", "x"], status=1,
         stderr="logger: unknown priority name: user.loud\n"),
]

if UNSHARE and have_namespaces():
    script = SH_WAIT_UNTIL + f"""
P={args.pelmora}
cd "$WORK"
mount -t tmpfs tmpfs /dev; mknod -m 666 /dev/null c 1 3; mount -t tmpfs tmpfs /run
hostname box
"$P" syslogd -n -C8 & wait_until "syslogd's socket /dev/log" [ -S /dev/log ]
"$P" logger -s -t tag -p daemon.warning hello there
echo one two | "$P" logger -t piped
inring() {{ "$P" logread | grep -q "$1"; }}
wait_until "the piped line in the ring" inring piped
"$P" logread
"""
    stamp = r"[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} box "
    cases.append(Case(
        "through syslogd", ns_prefix(pid=True) + ["--uts", "--ipc", "sh", "-c", script],
        via_path=UNSHARE, stderr="tag: hello there\n", timeout=120,
        stdout=re.compile(stamp + r"syslog\.info syslogd started: Pelmora v[0-9.]+\n" +
                          stamp + r"daemon\.warn tag: hello there\n" +
                          stamp + r"user\.notice piped: one two\n")))

run_table(args, cases)
