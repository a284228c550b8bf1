#!/usr/bin/env python3
# start-stop-daemon: each case is a shell script run as process 1 of a new
# PID namespace with its own /proc, so only the script's own processes can
# match.  Scripts start sleeps under chosen names (links to sleep) and wait
# for their exec by reading /proc/PID/comm with builtins only.  The pids the
# shell saw are printed first ("PIDS a b") and put into the expected text.
# The shell's own reports of killed jobs on standard error are not compared.
import errno
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, run_table, ns_prefix, SH_WAIT_UNTIL,  # noqa: E402
                        have_namespaces, can_run_in_nobodys_directory,
                        in_nobodys_directory_case)

args = main_args()
ENOENT = os.strerror(errno.ENOENT)
SLEEP = os.path.realpath(shutil.which("sleep"))
UNSHARE = shutil.which("unshare")
SSD = "start-stop-daemon"
if not UNSHARE or not have_namespaces():
    print("no PID namespaces here: skipped")
    sys.exit(0)

PRELUDE = SH_WAIT_UNTIL + f"""
P={args.pelmora}
cd "$WORK"
is() {{ c=; read c < /proc/$1/comm 2>/dev/null; [ "$c" = "$2" ]; }}
w() {{ wait_until "process $1 to become $2" is "$1" "$2"; }}
start() {{ ln -sf {SLEEP} "$WORK/$1"; "$WORK/$1" 1000 & eval "$2=$!"; w $! "$1"; }}
ssd() {{ "$P" {SSD} "$@"; echo "status $?"; }}
"""


def case(name, script, stdout, status=0, root=False, **kw):
    """stdout may hold {a}, {b}: the pids printed by "echo PIDS $a $b"."""
    def check(work, result):
        out = result.stdout.decode()
        pids = {}
        if out.startswith("PIDS"):
            first, _, out = out.partition("\n")
            names = ("a", "b", "c")
            pids = dict(zip(names, first.split()[1:]))
        want = stdout.replace("{WORK}", work)
        for k, v in pids.items():
            want = want.replace("{" + k + "}", v)
        return None if out == want else f"output {out!r}, expected {want!r}"
    return Case(name, ["unshare"] + ns_prefix(pid=True)[1:] + ["sh", "-c", PRELUDE + script],
                via_path=UNSHARE, stdout=None, status=status, check=check, **kw)


cases = [
    case("none found", "ssd -K -n sshd; ssd -K -o -n sshd; ssd -K -q -n sshd",
         "no sshd found; none killed\nstatus 1\nno sshd found; none killed\nstatus 0\n"
         "status 1\n", stderr=""),
    # Last found comes first; both get TERM.
    case("two by name", "start mydaemon a; start mydaemon b; echo PIDS $a $b; "
         "ssd -K -n mydaemon; wait $a; echo a $?; wait $b; echo b $?",
         "stopped mydaemon (pid {b} {a})\nstatus 0\na 143\nb 143\n", stderr=None),
    case("signal by name and number",
         "start d1 a; start d2 b; ssd -K -q -s KILL -n d1; ssd -K -q -s 1 -n d2; "
         "wait $a; echo a $?; wait $b; echo b $?",
         "status 0\nstatus 0\na 137\nb 129\n", stderr=None),
    # -t only matches: the process lives on.
    case("test only", "start mydaemon a; echo PIDS $a; ssd -K -t -n mydaemon; "
         "kill -0 $a && echo alive; kill $a",
         "stopped mydaemon (pid {a})\nstatus 0\nalive\n", stderr=""),
    # A name the kernel may have cut is never trusted: 14 matches, 15 not.
    case("name length", "start abcdefghijklmn a; start abcdefghijklmno b; "
         "ssd -K -q -t -n abcdefghijklmn; ssd -K -t -n abcdefghijklmno; kill $a $b",
         "status 0\nno abcdefghijklmno found; none killed\nstatus 1\n", stderr=""),
    # -x: the exe link for an absolute name, the zeroth argument otherwise.
    case("executable", f"start d1 a; sleep 1000 & b=$!; w $b sleep; echo PIDS $a $b; "
         f"ssd -K -t -x {SLEEP}; ssd -K -t -x sleep; ssd -K -t -x d1; "
         f"ssd -K -t -x \"$WORK/d1\"; kill $a $b",
         f"stopped {SLEEP} (pid {{b}} {{a}})\nstatus 0\nstopped sleep (pid {{b}})\nstatus 0\n"
         "no d1 found; none killed\nstatus 1\nstopped {WORK}/d1 (pid {a})\nstatus 0\n",
         stderr=""),
    case("pid file", "start d1 a; start d1 b; echo PIDS $a $b; echo $a > pf; "
         "ssd -K -p pf; wait $a; echo a $?; kill -0 $b && echo b alive; "
         "ssd -K -p missing; mkdir dir; ssd -K -q -p dir; kill $b",
         "stopped process in pidfile 'pf' (pid {a})\nstatus 0\na 143\nb alive\n"
         "no process in pidfile 'missing' found; none killed\nstatus 1\nstatus 1\n",
         stderr=None),
    case("pid file and name", "start d1 a; echo $a > pf; ssd -K -t -p pf -n d2; kill $a",
         "no d2 found; none killed\nstatus 1\n", stderr=""),
    case("user", "start d1 a; echo PIDS $a; ssd -K -t -u 0 -n d1; ssd -K -t -u root; "
         "ssd -K -t -u 12345; ssd -K -u no_such_user_here; kill $a",
         "stopped d1 (pid {a})\nstatus 0\nstopped process(es) owned by 'root' (pid {a} 1)\n"
         "status 0\nno process(es) owned by '12345' found; none killed\nstatus 1\nstatus 1\n",
         stderr=f"{SSD}: unknown user no_such_user_here\n"),
    case("already running", f"start d1 a; ssd -S -x {SLEEP} -- 5; ssd -S -o -q -x {SLEEP}; "
         "kill $a",
         f"{SLEEP} is already running\nstatus 1\nstatus 0\n", stderr=""),
    # Detached start: the caller ends once the program runs; the pid file
    # names the program itself.
    case("background with pid file",
         "ln -s " + SLEEP + " d3; ssd -S -b -m -p pf -x ./d3 -- 1000; "
         "read p < pf; read c < /proc/$p/comm; echo $c; "
         "ssd -S -p pf -x ./d3; ssd -K -q -p pf",
         "status 0\nd3\n./d3 is already running\nstatus 1\nstatus 0\n", stderr=""),
    case("directory output nice",
         "echo PIDS $(( $(nice) + 5 )); mkdir dir; "
         "ssd -S -d dir -O out -N 5 -x /bin/sh -- -c 'pwd; nice; echo err >&2'; cat dir/out",
         "status 0\n{WORK}/dir\n{a}\nerr\n", stderr=""),
    case("startas", "ssd -S -a named -x /bin/sh -- -c 'echo $0'", "named\nstatus 0\n",
         stderr=""),
    case("first operand as program", "ssd -S /bin/echo hello", "hello\nstatus 0\n", stderr=""),
    case("cannot execute", "ssd -S -x ./nothing",
         "status 1\n", stderr=f"{SSD}: can't execute './nothing': {ENOENT}\n"),
]

if os.geteuid() == 0:
    cases += [
        case("change user", "chmod 755 .; mkdir o; chmod 777 o; "
             "ssd -S -c nobody -d o -O out -x /usr/bin/id; "
             "ssd -S -c nobody:root -d o -O out -x /usr/bin/id -- -g; "
             "ssd -S -c :nogroup -d o -O out -x /usr/bin/id -- -G; cat o/out",
             "status 0\nstatus 0\nstatus 0\n"
             "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n0\n65534\n",
             stderr=""),
    ]

# -m as root where another user may leave a link at the pid file's name: a
# directory of nobody's (not a sticky one, where a kernel's
# protected_symlinks would refuse the link for us).  A new pid file is
# still written.
SSD_AS_ROOT = ("in_nobodys_directory /pelmora start-stop-daemon -S -b -m -p /home/nobody/$PF "
               "-x /pelmora -- true; echo \"status $?\"\nlist_root; cat \"$R/etc/victim\"\n")
NOBODYS_DIRECTORY = ("etc: directory 755 0\netc/victim: regular file 600 0\n"
                     "home: directory 755 0\nhome/nobody: directory 755 65534\n")
if can_run_in_nobodys_directory():
    cases += [
        in_nobodys_directory_case(
            args.pelmora, "-m writes no pid file through another user's link",
            "ln -s /etc/victim app.pid", SSD_AS_ROOT, env={"PF": "app.pid"},
            stdout="status 0\n" + NOBODYS_DIRECTORY +
            "home/nobody/app.pid: symbolic link 777 65534 -> /etc/victim\nsecret\n"),
        in_nobodys_directory_case(
            args.pelmora, "-m writes a new pid file", "true",
            SSD_AS_ROOT + "grep -cx '[0-9][0-9]*' \"$R/home/nobody/$PF\"\n",
            env={"PF": "new.pid"},
            stdout="status 0\n" + NOBODYS_DIRECTORY +
            "home/nobody/new.pid: regular file 644 0\nsecret\n1\n"),
    ]

U = usage(SSD)
for name, argv in (("both", ["-S", "-K", "-x", "a"]), ("neither", ["-x", "a"]),
                   ("stop without match", ["-K"]), ("make-pidfile without pidfile",
                                                     ["-S", "-m", "-x", "a"]),
                   ("bad signal", ["-K", "-s", "NOPE", "-n", "a"]),
                   ("start without program", ["-S"])):
    cases.append(Case("usage " + name, [SSD] + argv, stderr=U, status=1))

run_table(args, cases)
