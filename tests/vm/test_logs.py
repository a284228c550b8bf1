#!/usr/bin/python3
"""The system log on the real kernel: syslogd and klogd started by init,
a line written to /dev/kmsg reaching syslogd's file through klogd."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Step, lane_args, run_boots  # noqa: E402

args = lane_args()

STAMP = r"[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} "

run_boots(args, [
    Boot("klogd copies the kernel's log into syslogd's file",
         needs=["sh", "syslogd", "klogd", "grep", "sleep", "kill", "mount", "cat"],
         inittab=["::sysinit:/sbin/syslogd", "::sysinit:/sbin/klogd -c 4"],
         steps=[Step("kmsg", script="echo '<3>lane says hello' > /dev/kmsg; "
                     "until grep -q 'lane says hello' /var/log/messages; do sleep 1; done; "
                     "grep -e 'lane says' -e 'started:' /var/log/messages",
                     output=re.compile(
                         "(?s).*" + STAMP + r"[^ ]+ syslog\.info syslogd started: Pelmora v[0-9.]+\n"
                         + ".*" + STAMP + r"[^ ]+ kern\.notice kernel: klogd started: Pelmora .*\n"
                         + ".*" + STAMP + r"[^ ]+ user\.err kernel: (\[[ 0-9.]+\] )?lane says hello\n")),
                Step("pid files", "cat /var/run/syslogd.pid /var/run/klogd.pid",
                     output=re.compile(r"[0-9]+\n[0-9]+\n")),
                Step("proc", "mount -t proc proc /proc", output=""),
                # -c 4: the console shows messages more urgent than 4 (the err
                # line above reached it too).
                Step("console level", "cat /proc/sys/kernel/printk",
                     output=re.compile(r"4\s.*\n")),
                Step("ending", script="kill $(cat /var/run/klogd.pid); "
                     "until grep -q 'klogd: exiting' /var/log/messages; do sleep 1; done; "
                     "while [ -e /var/run/klogd.pid ]; do sleep 1; done; echo gone",
                     output="gone\n")]),
])
