#!/usr/bin/env python3
# syslogd, logger and logread: each case is a shell script run as process 1
# of new mount, UTS, IPC and PID namespaces, with a private /dev (holding
# only a null device of its own and the log socket), /var/log and /run,
# and the host name "box".  Scripts wait for conditions (the socket, a
# line in a file), never for a time.  Time stamps in the output are
# replaced by "T".
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, run_table, ns_prefix,  # noqa: E402
                        have_namespaces, SH_WAIT_UNTIL)

args = main_args()
UNSHARE = shutil.which("unshare")
if not UNSHARE or not have_namespaces():
    print("no namespaces here: skipped")
    sys.exit(0)

PRELUDE = SH_WAIT_UNTIL + f"""
P={args.pelmora}
cd "$WORK"
mount -t tmpfs tmpfs /dev; mknod -m 666 /dev/null c 1 3
mount -t tmpfs tmpfs /var/log; mount -t tmpfs tmpfs /run
if [ -e /etc/syslog.conf ]; then : > noconf; mount --bind noconf /etc/syslog.conf; fi
hostname box.example.org
start() {{ "$P" syslogd -n "$@" & SL=$!; wait_until "syslogd's socket /dev/log" [ -S /dev/log ]; }}
stop() {{ kill $SL; wait $SL; echo "syslogd $?"; rm -f /dev/log; }}
wl() {{ wait_until "'$2' in $1" grep -qs -- "$2" "$1"; }}
inring() {{ "$P" logread | grep -q "$1"; }}
logged() {{ grep -qs "$1" "$2" || {{ "$P" logger "$1"; sleep 0.2; false; }}; }}
send() {{ /usr/bin/python3 -c '
import ast, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for a in sys.argv[1:]:
    s.sendto(ast.literal_eval(a), "/dev/log")' "$@"; }}
many() {{ /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for i in range(int(sys.argv[1])):
    s.sendto(b"<13>" + sys.argv[2].encode() + b"%03d" % i, "/dev/log")' "$@"; }}
ring() {{ ipcs -m | awk '$1 == "0x414e4547" {{ print "shm", $3, $4, $5 }}'
         ipcs -s | awk '$1 == "0x414e4547" {{ print "sem", $3, $4, $5 }}'; }}
"""

STAMP = re.compile(r"^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ", re.M)


def case(name, script, stdout, status=0, stderr="", check=None):
    def compare(work, result):
        out = STAMP.sub("T ", result.stdout.decode("latin-1"))
        if callable(stdout):
            msg = stdout(out)
        else:
            msg = None if out == stdout else f"output {out!r}, expected {stdout!r}"
        return msg or (check(work, out) if check else None)
    def errors(got):
        # The shell may report the syslogd it killed.
        return got.replace(b"Terminated\n", b"") == stderr.encode()
    return Case(name, ns_prefix(pid=True) + ["--uts", "--ipc", "sh", "-c", PRELUDE + script],
                via_path=UNSHARE, stdout=None, stderr=errors, status=status, check=compare,
                timeout=120)


cases = [
    case("line format, priorities and control bytes",
         "start; $P logger hi there; "
         "send 'b\"<999>prio999\"' 'b\"<2000>p2000\\n\\x00\"' "
         "'b\"<14>a\\x01b\\nc\\td\\x00<11>second\"' 'b\"\\n\\x00\"' 'b\"<13\"' "
         "'b\"<13>Jan  2 03:04:05 stamped\"' 'b\"<30>Jan 2 03:04:05 short stamp\"'; "
         "$P logger -p local3.err -t mytag hello; wl /var/log/messages mytag; "
         "grep -c '^Jan  2 03:04:05 box user.notice stamped$' /var/log/messages; "
         "stat -c %a /var/log/messages /dev/log; stop; "
         "[ -e /run/syslogd.pid ] || echo no pid file; cat /var/log/messages",
         "1\n640\n666\nsyslogd 143\nno pid file\n"
         "T box syslog.info syslogd started: Pelmora v0.1.0\n"
         "T box user.notice root: hi there\n"
         "T box <999> prio999\n"
         "T box user.notice p2000\n"
         "T box user.info a^Ab c\td\n"
         "T box user.err second\n"
         "T box user.notice <13\n"
         "T box user.notice stamped\n"
         "T box daemon.info Jan 2 03:04:05 short stamp\n"
         "T box local3.err mytag: hello\n"
         "T box syslog.info syslogd exiting\n"),
    # -S drops host and names, -D a repeat of the message before, -t the
    # sender's stamp.
    case("short lines, duplicates, local stamps",
         "start -S -D -t; send 'b\"<13>Jan  2 03:04:05 one\"' 'b\"<13>Jan  2 03:04:05 one\"' "
         "'b\"<13>two\"' 'b\"<13>Jan  2 03:04:05 one\"' 'b\"<13>end\"'; "
         "wl /var/log/messages end; stop; grep -c '^Jan  2' /var/log/messages; "
         "cat /var/log/messages",
         "syslogd 143\n0\nT syslogd started: Pelmora v0.1.0\nT one\nT two\nT one\nT end\n"
         "T syslogd exiting\n"),
    case("selectors",
         "cat > conf <<'E'\n"
         "# rules\n"
         "kern.*\t/var/log/kern.log\n"
         "mail.*;mail.!err /var/log/mail\n"
         "mail.=info /var/log/mailinfo\n"
         "*.err;auth.none /var/log/err\n"
         "local0,local1,mark.warn /var/log/local\n"
         "E\n"
         "start -f conf; send 'b\"<22>mail-info\"' 'b\"<19>mail-err\"' 'b\"<23>mail-debug\"' "
         "'b\"<0>kern-emerg\"' 'b\"<35>auth-err\"' 'b\"<131>local0-err\"' "
         "'b\"<142>local1-info\"' 'b\"<150>local2-info\"'; wl /var/log/messages local2; stop; "
         "cd /var/log; for f in kern.log mail mailinfo err local messages; do "
         "echo \"== $f $(stat -c %a $f)\"; cat $f; done",
         "syslogd 143\n"
         "== kern.log 640\nT box kern.emerg kern-emerg\n"
         "== mail 640\nT box mail.info mail-info\nT box mail.debug mail-debug\n"
         "== mailinfo 640\nT box mail.info mail-info\n"
         "== err 640\nT box mail.err mail-err\nT box kern.emerg kern-emerg\n"
         "T box local0.err local0-err\n"
         "== local 640\nT box local0.err local0-err\n"
         "== messages 640\nT box syslog.info syslogd started: Pelmora v0.1.0\n"
         "T box auth.err auth-err\nT box local1.info local1-info\n"
         "T box local2.info local2-info\nT box syslog.info syslogd exiting\n"),
    case("log level", "start -l 4; send 'b\"<12>warn\"' 'b\"<11>err\"'; "
         "wl /var/log/messages err; stop; cat /var/log/messages",
         "syslogd 143\nT box user.err err\n"),
    # 1 KiB files: two rotated ones kept, the oldest lines dropped; with -b
    # 0 the full file is removed.
    case("rotation",
         "start -s 1 -b 2; many 60 'a rather long message to fill the file up, msg'; "
         "wl /var/log/messages msg059; stop; cd /var/log; ls; "
         "for f in messages.1 messages.0; do s=$(stat -c %s $f); "
         "[ $s -ge 1024 ] && [ $s -lt 1200 ] && echo $f ok; done; "
         "cat messages.1 messages.0 messages | grep -o 'msg[0-9]*' | tr '\\n' ' '; echo; "
         "rm messages*; start -s 1 -b 0; many 30 'a rather long message to fill the file up, msg'; "
         "wl /var/log/messages msg029; stop; ls",
         lambda out: rotation_check(out)),
    case("ring, logread and cleanup",
         "$P logread; echo \"logread $?\"; "
         "if setpriv --reuid 65534 --regid 65534 --clear-groups true 2>/dev/null; then "
         "setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 -c '"
         "import ctypes; c = ctypes.CDLL(None); "
         "assert c.shmget(0x414E4547, 4096, 0o1666) >= 0 and c.semget(0x414E4547, 2, 0o1666) >= 0'; "
         "ipcs -m | awk '$1 == \"0x414e4547\" { print \"before\", $4 }'; "
         "else echo before 666; fi; "
         "start -C16; ring; many 400 'message number msg'; "
         "wait_until 'msg399 in the ring' inring msg399; "
         "$P logread > dump; "
         "$P logread -F > follow & F=$!; wl follow msg399; "
         "$P logger -t t after; wl follow after; kill $F; "
         "$P logread -f > new & F=$!; wait_until 'logread -f to show a new message' logged second new; "
         "kill $F; grep -c msg new; "
         "stop; ring; echo end; cat dump; echo follow; tail -n 2 follow",
         lambda out: ring_check(out),
         stderr="logread: can't find syslogd buffer: No such file or directory\n"),
    case("remote copy",
         "/usr/bin/python3 -c '\n"
         "import socket\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind((\"127.0.0.1\", 0))\n"
         "s.settimeout(60)\n"
         "open(\"port.tmp\", \"w\").write(str(s.getsockname()[1]))\n"
         "__import__(\"os\").rename(\"port.tmp\", \"port\")\n"
         "for i in range(2):\n"
         "    print(repr(s.recv(2000)), flush=True)' > got & L=$!; "
         "wait_until 'the listener port file' [ -s port ]; "
         "start -R 127.0.0.1:$(cat port); send 'b\"<11>first\\n\\x00\"'; wl got first; stop; "
         "ls /var/log; start -R 127.0.0.1:$(cat port) -L; send 'b\"<12>second\"'; "
         "wl /var/log/messages second; stop; wait $L; cat got /var/log/messages",
         "syslogd 143\nsyslogd 143\nb'<11>first\\n'\nb'<12>second\\n'\n"
         "T box syslog.info syslogd started: Pelmora v0.1.0\n"
         "T box user.warn second\nT box syslog.info syslogd exiting\n"),
    # Rules and options that stop syslogd before it binds anything.
    case("configuration errors",
         "for l in 'kern.bogus /x' 'nofac.* /x' 'kern /x' '.* /x'; do echo \"$l\" > c; $P syslogd -n -f c; echo $?; done 2>&1; "
         "echo 'kern.*' > c; $P syslogd -n -f c; echo $?; $P syslogd -n -f missing; echo $?; "
         "for o in -C4 -C2097152 -l9 -l0 -b100 -s2097152 -C3; do $P syslogd -n $o -f missing "
         "2>&1 | head -n 1; done",
         "syslogd: error in 'c' at line 1\n1\n" * 4 +
         "1\n1\n"
         "syslogd: can't open 'missing': No such file or directory\n"
         "syslogd: number 2097152 is not in 4..2097151 range\n"
         "syslogd: number 9 is not in 1..8 range\n"
         "syslogd: number 0 is not in 1..8 range\n"
         "syslogd: number 100 is not in 0..99 range\n"
         "syslogd: number 2097152 is not in 0..2097151 range\n"
         "syslogd: number 3 is not in 4..2097151 range\n",
         stderr="syslogd: bad line 1: 1 tokens found, 2 needed\n"
         "syslogd: can't open 'missing': No such file or directory\n"),
    case("usage", "$P syslogd -C 16; echo $?", "1\n", stderr=usage("syslogd")),
    case("logger priorities",
         "start; $P logger -p 3 -t a three; $P logger -p 150 -t a onefifty; "
         "$P logger -p err -t a named; $P logger -p mail.7 -t a mixed; "
         "$P logger -p 16.info -t a numfac; $P logger -s -t a also-stderr 2> err; cat err; "
         "$P logger -p foo.err x; echo $?; $P logger -p mail.bogus x; echo $?; "
         "printf '\\n\\nline one\\n\\nline two' | $P logger -t stdin; "
         "$P logger -t a end; wl /var/log/messages end; stop; cat /var/log/messages",
         "a: also-stderr\n1\n1\nsyslogd 143\n"
         "T box syslog.info syslogd started: Pelmora v0.1.0\n"
         "T box user.err a: three\nT box local2.info a: onefifty\nT box user.err a: named\n"
         "T box mail.debug a: mixed\nT box mail.info a: numfac\nT box user.notice a: also-stderr\n"
         "T box user.notice stdin: line one\nT box user.notice stdin: line two\n"
         "T box user.notice a: end\nT box syslog.info syslogd exiting\n",
         stderr="logger: unknown facility name: foo\nlogger: unknown priority name: mail.bogus\n"),
]


def rotation_check(out):
    lines = out.split("\n")
    want = ["syslogd 143", "messages", "messages.0", "messages.1", "messages.1 ok",
            "messages.0 ok"]
    if lines[:6] != want or lines[7:] != ["syslogd 143", "messages", ""]:
        return f"output {out!r}"
    nums = [int(n[3:]) for n in lines[6].split()]
    if nums != list(range(nums[0], 60)) or not 10 < nums[0] < 40:
        return f"kept messages {nums}"
    return None


def ring_check(out):
    head, _, rest = out.partition("end\n")
    want = ("logread 1\nbefore 666\nshm root 600 16384\nsem root 600 2\n0\nsyslogd 143\n")
    if head != want:
        return f"before the dump: {head!r}, expected {want!r}"
    dump, _, follow = rest.partition("follow\n")
    # Each line lost 14 bytes to "T "; each stored one has a NUL.
    stored = len(dump.encode()) + 15 * dump.count("\n")
    if not 16384 - 9 - 120 < stored <= 16384 - 9:
        return f"dump holds {stored} bytes of the ring"
    nums = [int(n) for n in re.findall(r"msg(\d{3})", dump)]
    if not nums or nums != list(range(nums[0], 400)):
        return f"dump is not the newest messages in order: {nums}"
    if not re.fullmatch(r"T box user\.notice message number msg\d{3}\n",
                        dump.splitlines(True)[0]):
        return f"first line cut: {dump.splitlines(True)[0]!r}"
    if follow != "T box user.notice message number msg399\nT box user.notice t: after\n":
        return f"follow: {follow!r}"
    return None


run_table(args, cases)
