#!/usr/bin/env python3
# crond for real, in one run of private mount, UTS and PID namespaces with
# their own /var/spool and /run: @reboot jobs once per boot (a second crond
# finds the marker), mail through a fake sendmail only for jobs that print,
# files of unknown users and files not owned by root left alone, a "PATH="
# line giving the following jobs their PATH, mail files kept in
# /var/spool/cron when -c names another spool (a job waits to see its own
# there), and crontabs installed with "crontab -" that crond picks up and
# runs at the next whole minute (so the case takes up to about 70 seconds):
# one of them belongs to a user whose name holds a ".", which a scan of the
# whole spool passes over, so only its name in "cron.update" can load it.
# The schedule itself is covered by the unit tests on crond's clock seam.
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table, ns_prefix, have_namespaces, SH_WAIT_UNTIL  # noqa: E402

args = main_args()
UNSHARE = shutil.which("unshare")
if not UNSHARE or not have_namespaces() or os.geteuid() != 0:
    print("needs root and namespaces: skipped")
    sys.exit(0)

# The jobs of the second crond run at the next whole minute: waits end
# after 150 seconds.
SCRIPT = SH_WAIT_UNTIL + f"""
wait_limit=150
P={args.pelmora}
cd "$WORK"; chmod 755 .; mkdir -m 777 out bin pbin
mount -t tmpfs tmpfs /var/spool; mount -t tmpfs tmpfs /run
cp /etc/passwd passwd; echo 'svc.web:x:65534:65534::/nonexistent:/bin/sh' >> passwd
mount --bind passwd /etc/passwd
printf '#!/bin/sh\necho "$PATH" > %s/out/path\n' "$WORK" > pbin/pathcmd; chmod 755 pbin/pathcmd
S=/var/spool/cron/crontabs; mkdir -p $S; T=$WORK/tabs; mkdir $T
cat > bin/sendmail <<'E'
#!/bin/sh
{{ echo "sendmail $* as $(id -u)"; cat; echo END; }} >> "$WORK/out/mail"
E
chmod 755 bin/sendmail; export PATH="$WORK/bin:$PATH"
cat > $T/root <<E
MAILTO=ops
@reboot echo rebooted; echo also stderr >&2
@reboot true
@reboot i=0; until ls /var/spool/cron | grep -qx cron.root.\\$\\$; do i=\\$((\\$i + 1)); [ \\$i -lt 2400 ] || exit 1; sleep 0.05; done; echo > $WORK/out/mailfile
SHELL=/bin/sh
@reboot echo \\$\\$ > $WORK/out/boot
MAILTO=
@reboot echo unmailed
PATH=$WORK/pbin
@reboot pathcmd
E
echo "@reboot id -u > $WORK/out/nobody" > $T/nobody
echo "@reboot touch $WORK/out/daemon" > $T/daemon; chown daemon $T/daemon
echo "@reboot touch $WORK/out/stranger" > $T/stranger
w() {{ wait_until "'$2' in $1" grep -qs -- "$2" "$1"; }}
spool_is() {{ [ "$(ls /var/spool/cron)" = "$1" ]; }}

"$P" crond -f -l 7 -L $WORK/log -c $T > out/stdout & C=$!
w out/mail END; w out/nobody .; w out/boot .; w log unmailed; w out/path pbin
w out/mailfile ""
wait_until "the mail file to leave /var/spool/cron" spool_is crontabs
kill $C; wait $C 2>/dev/null
ls out; cat out/mail out/nobody
grep -c 'ignoring file .stranger. (no such user)' log
grep -c 'USER root pid' log; grep -c 'USER nobody pid' log
[ "$(cat out/path)" = "$WORK/pbin" ] && echo PATH set
ls /var/spool/cron; cat out/stdout

echo '* * * * * echo minute >> '$WORK'/out/minute' | "$P" crontab -u nobody -
echo '* * * * * echo dotted >> '$WORK'/out/dotted' | "$P" crontab -u svc.web -
cat $S/cron.update
"$P" crond -f -L $WORK/log2 & C=$!
w out/minute minute; w out/dotted dotted
wait_until "crond to take $S/cron.update" [ ! -e $S/cron.update ]
kill $C; wait $C 2>/dev/null
cat out/minute out/dotted; grep -c USER log2; [ -e /run/crond.reboot ] && echo marker
"""


def check(work, result):
    out = result.stdout.decode()
    want = ("boot\nmail\nmailfile\nnobody\npath\nstdout\n"
            "sendmail -ti as 0\nTo: ops\nSubject: cron: echo rebooted; echo also stderr >&2\n\n"
            "rebooted\nalso stderr\nEND\n65534\n"
            "1\n6\n1\nPATH set\ncrontabs\nunmailed\nnobody\nsvc.web\nminute\ndotted\n2\nmarker\n")
    return None if out == want else f"output {out!r}, expected {want!r}"


cases = [Case("crond", ns_prefix(pid=True) + ["--uts", "sh", "-c", SCRIPT], via_path=UNSHARE,
              stdout=None, stderr=lambda e: e.replace(b"Terminated\n", b"") == b"", check=check, timeout=240)]
run_table(args, cases)
