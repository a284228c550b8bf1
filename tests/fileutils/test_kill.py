#!/usr/bin/env python3
# kill and killall: signal names and lists, signals sent to processes this
# test starts, bad names and pids, and killall by name inside a PID
# namespace of the test's own (so no process outside the test is touched).
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (BANNER, Case, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, run, run_table, SH_WAIT_UNTIL)

NAMES = ["EXIT", "HUP", "INT", "QUIT", "ILL", "TRAP", "ABRT", "BUS", "FPE",
         "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM", "STKFLT",
         "CHLD", "CONT", "STOP", "TSTP", "TTIN", "TTOU", "URG", "XCPU",
         "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR", "SYS"]
LIST = "".join("%2u) %s\n" % (n, NAMES[n]) for n in range(1, 32))

# Pids no process can have (above any pid_max).
NO_PID1 = "2147483647"
NO_PID2 = "2147483646"
ESRCH = os.strerror(3)


def usage_of(name):
    def check(stderr):
        return stderr.startswith((BANNER + "\nUsage: " + name + " ").encode())
    return check


args = main_args()

table = [
    # Listing and converting.
    Case("kill -l lists 31 signals", ["kill", "-l"], stdout=LIST),
    Case("killall -l lists them too", ["killall", "-l"], stdout=LIST),
    Case("an exit status names its signal", ["kill", "-l", "137"], stdout="KILL\n"),
    Case("a name gives its number", ["kill", "-l", "TERM"], stdout="15\n"),
    Case("several conversions in order", ["kill", "-l", "9", "HUP", "sigint", "SigUsr2"],
         stdout="KILL\n1\n2\n12\n"),
    Case("numbers without a name print as numbers", ["kill", "-l", "0", "16", "34", "100"],
         stdout="EXIT\nSTKFLT\n34\n100\n"),
    Case("IO and IOT are known names", ["kill", "-l", "SIGIO", "iot"], stdout="29\n6\n"),
    Case("an unknown name stops the conversion",
         ["kill", "-l", "9", "BOGUS", "2"], stdout="KILL\n",
         stderr="kill: unknown signal 'BOGUS'\n", status=1),
    Case("a number with trailing junk is unknown", ["kill", "-l", "9x"],
         stderr="kill: unknown signal '9x'\n", status=1),
    Case("a number too big for 32 bits is unknown", ["kill", "-l", "4294967296"],
         stderr="kill: unknown signal '4294967296'\n", status=1),

    # Bad signal specifications.
    Case("bad signal name", ["kill", "-FOO", "1"],
         stderr="kill: bad signal name 'FOO'\n", status=1),
    Case("signal number above 64", ["kill", "-65", "1"],
         stderr="kill: bad signal name '65'\n", status=1),
    Case("bad name after -s", ["kill", "-s", "SIGNOPE", "1"],
         stderr="kill: bad signal name 'SIGNOPE'\n", status=1),
    Case("-s takes no glued name", ["kill", "-sHUP", "1"],
         stderr="kill: bad signal name 'sHUP'\n", status=1),
    Case("killall: bad signal name", ["killall", "-NOPE", "x"],
         stderr="killall: bad signal name 'NOPE'\n", status=1),

    # Nobody to kill.
    Case("kill without operands", ["kill"],
         stderr="kill: you need to specify whom to kill\n", status=1),
    Case("kill with only a signal", ["kill", "-9"],
         stderr="kill: you need to specify whom to kill\n", status=1),
    Case("kill with only --", ["kill", "--"],
         stderr="kill: you need to specify whom to kill\n", status=1),
    Case("-s without a name", ["kill", "-s"],
         stderr="kill: you need to specify whom to kill\n", status=1),
    Case("killall without operands", ["killall"],
         stderr="killall: you need to specify whom to kill\n", status=1),
    Case("killall -q with only a signal", ["killall", "-q", "-HUP"],
         stderr="killall: you need to specify whom to kill\n", status=1),
    Case("killall -q alone is a usage error", ["killall", "-q"],
         stderr=usage_of("killall"), status=1),

    # Bad pids: every failure counts.
    Case("not a number", ["kill", "abc"], stderr="kill: invalid number 'abc'\n", status=1),
    Case("number with junk", ["kill", "12x"], stderr="kill: invalid number '12x'\n", status=1),
    Case("empty operand", ["kill", ""], stderr="kill: invalid number ''\n", status=1),
    Case("plus sign is not a pid", ["kill", "+5"], stderr="kill: invalid number '+5'\n",
         status=1),
    Case("pid beyond 32 bits", ["kill", "99999999999"],
         stderr="kill: invalid number '99999999999'\n", status=1),
    Case("two missing pids give status 2", ["kill", NO_PID1, NO_PID2],
         stderr=f"kill: can't kill pid {NO_PID1}: {ESRCH}\n"
                f"kill: can't kill pid {NO_PID2}: {ESRCH}\n", status=2),
    Case("two missing pids in one operand", ["kill", f"{NO_PID1} {NO_PID2}"],
         stderr=f"kill: can't kill pid {NO_PID1}: {ESRCH}\n"
                f"kill: can't kill pid {NO_PID2}: {ESRCH}\n", status=2),
    Case("a bad id drops the rest of its operand only",
         ["kill", "-0", f"{NO_PID1} x7 {NO_PID2}", NO_PID2],
         stderr=f"kill: can't kill pid {NO_PID1}: {ESRCH}\n"
                f"kill: invalid number 'x7 {NO_PID2}'\n"
                f"kill: can't kill pid {NO_PID2}: {ESRCH}\n", status=3),
    Case("a double blank is not a separator", ["kill", f"{NO_PID1}  {NO_PID2}"],
         stderr=f"kill: can't kill pid {NO_PID1}: {ESRCH}\n"
                f"kill: invalid number ' {NO_PID2}'\n", status=2),
]


# ---- signals sent to processes this test starts ----

def start_sleeper(group=None, **kw):
    def child_setup():
        # Whatever this test inherited, the sleepers die of these.
        for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)
        if group is not None:
            os.setpgid(0, group)
    return subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                            preexec_fn=child_setup, **kw)


def process_cases():
    """(name, kill arguments with {0}, {1} for the pids, signals the two
    sleepers must die of (None: still alive), status, stderr)."""
    return [
        ("default signal is TERM", ["{0}"], [signal.SIGTERM, None], 0, b""),
        ("-9", ["-9", "{0}"], [signal.SIGKILL, None], 0, b""),
        ("-KILL", ["-KILL", "{0}", "{1}"], [signal.SIGKILL, signal.SIGKILL], 0, b""),
        ("-SIGhup in mixed case", ["-SIGhup", "{0}"], [signal.SIGHUP, None], 0, b""),
        ("-s usr1", ["-s", "usr1", "{0}"], [signal.SIGUSR1, None], 0, b""),
        ("-s 2", ["-s", "2", "{1}"], [None, signal.SIGINT], 0, b""),
        ("-1 is HUP, not a pid", ["-1", "{0}"], [signal.SIGHUP, None], 0, b""),
        ("-0 only checks", ["-0", "{0}", "{1}"], [None, None], 0, b""),
        ("-- then the pid", ["--", "{1}"], [None, signal.SIGTERM], 0, b""),
        ("two pids in one operand", ["-QUIT", "{0} {1}"],
         [signal.SIGQUIT, signal.SIGQUIT], 0, b""),
        ("a trailing blank ends the operand", ["{0} "], [signal.SIGTERM, None], 0, b""),
        ("a failure does not stop the others", ["-USR2", NO_PID1, "{1}"],
         [None, signal.SIGUSR2], 1, f"kill: can't kill pid {NO_PID1}: {ESRCH}\n".encode()),
        ("signals after a bad id in another operand still go", ["-TERM", "{0} junk", "{1}"],
         [signal.SIGTERM, signal.SIGTERM], 1, b"kill: invalid number 'junk'\n"),
    ]


def fate(p, timeout=10):
    """The signal p died of; None when it is still running."""
    try:
        rc = p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None
    return -rc if rc < 0 else f"exit {rc}"


def run_process_cases():
    failed = ran = 0
    for name, kargs, want, status, stderr in process_cases():
        if args.pattern and args.pattern not in name:
            continue
        ran += 1
        procs = [start_sleeper(), start_sleeper()]
        try:
            argv = ["kill"] + [a.format(procs[0].pid, procs[1].pid) for a in kargs]
            r = run(args.pelmora, argv)
            got = []
            for p, w in zip(procs, want):
                got.append(fate(p, 10 if w is not None else 0.3))
            problems = []
            if r.status != status or r.stderr != stderr or r.stdout != b"":
                problems.append(f"status {r.status} stdout {r.stdout!r} stderr {r.stderr!r}")
            if got != want:
                problems.append(f"processes ended by {got}, expected {want}")
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
        if problems:
            failed += 1
            print(f"FAIL kill {name}\n  " + "\n  ".join(problems))
    if not args.pattern or args.pattern in "process group":
        ran += 1
        failed += run_group_case()
    print(f"{ran - failed}/{ran} process cases passed")
    return failed


def run_group_case():
    """A negative pid signals a whole process group."""
    leader = start_sleeper(group=0)
    member = start_sleeper(group=leader.pid)
    other = start_sleeper()
    try:
        r = run(args.pelmora, ["kill", "-USR1", f"-{leader.pid}"])
        got = [fate(leader), fate(member), fate(other, 0.3)]
    finally:
        for p in (leader, member, other):
            if p.poll() is None:
                p.kill()
            p.wait()
    want = [signal.SIGUSR1, signal.SIGUSR1, None]
    if r.status != 0 or r.stderr or got != want:
        print(f"FAIL kill process group: status {r.status} stderr {r.stderr!r} ended by {got}")
        return 1
    return 0


# ---- killall (and kill -1) inside a PID namespace ----

# The script runs as the first process of a new PID namespace with its own
# /proc: it starts its victims (copies of sleep under other names), waits
# until each has become that program, runs killall and reports how the
# victims ended.
NS_PROLOGUE = SH_WAIT_UNTIL + r"""
set -u
K=$1; V=$2
is() { [ "$(cat /proc/$1/comm 2>/dev/null)" = "$2" ]; }
start() {  # start NAME: runs a renamed sleep, its pid in $!
    "$V/$1" 300 &
    wait_until "process $! to become $1" is "$!" "$1"
}
report() {  # report NAME PID: its wait status; one still running is
            # killed here, so 137 means "was still alive"
    kill -9 "$2" 2>/dev/null; wait "$2"; echo "$1 $?"
}
"""

NS_CASES = [
    # name, script body, expected output
    ("killall kills every process of the name and nothing else", r"""
start pelvictim; a=$!
start pelvictim; b=$!
start pelother; c=$!
"$K/killall" pelvictim; echo "status $?"
report a $a; report b $b; report c $c
""", "status 0\na 143\nb 143\nc 137\n"),
    ("killall -SIG and -s SIG", r"""
start pelvictim; a=$!
start pelother; b=$!
"$K/killall" -HUP pelvictim; echo "status $?"
"$K/killall" -s alrm pelother; echo "status $?"
report a $a; report b $b
""", "status 0\nstatus 0\na 129\nb 142\n"),
    ("killall -q with a signal", r"""
start pelvictim; a=$!
"$K/killall" -q -USR1 pelvictim nosuch; echo "status $?"
report a $a
""", "status 1\na 138\n"),
    ("killall counts each name not found", r"""
start pelvictim; a=$!
"$K/killall" nosuch pelvictim other 2>&1; echo "status $?"
report a $a
""", "killall: nosuch: no process killed\nkillall: other: no process killed\n"
     "status 2\na 143\n"),
    ("killall -q nosuch is silent", r"""
"$K/killall" -q nosuch 2>&1; echo "status $?"
""", "status 1\n"),
    ("killall never signals itself", r"""
start killall; a=$!
"$K/killall" -USR2 killall 2>&1; echo "status $?"
report a $a
""", "status 0\na 140\n"),
    ("kill -- -1 signals every process but the caller", r"""
start pelvictim; a=$!
start pelother; b=$!
"$K/kill" -- -1; echo "status $?"
report a $a; report b $b
""", "status 0\na 143\nb 143\n"),
    ("killall -0 only checks", r"""
start pelvictim; a=$!
"$K/killall" -0 pelvictim; echo "status $?"
report a $a
""", "status 0\na 137\n"),
]


def run_namespace_cases():
    selected = [c for c in NS_CASES if not args.pattern or args.pattern in c[0]]
    if not selected:
        return 0
    if not have_namespaces():
        print("SKIP killall cases: cannot make a PID namespace here")
        return 0
    failed = 0
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        kdir = os.path.join(work, "k")
        vdir = os.path.join(work, "v")
        os.mkdir(kdir)
        os.mkdir(vdir)
        for name in ("kill", "killall"):
            os.symlink(args.pelmora, os.path.join(kdir, name))
        sleep = subprocess.run(["sh", "-c", "command -v sleep"], capture_output=True,
                               text=True).stdout.strip()
        for victim in ("pelvictim", "pelother", "killall"):
            # Copies, so that neither the name nor the exe link is "sleep".
            subprocess.run(["cp", sleep, os.path.join(vdir, victim)], check=True)
        for name, body, want in selected:
            cmd = ns_prefix(pid=True) + ["sh", "-c", NS_PROLOGUE + body, "sh", kdir, vdir]
            try:
                p = subprocess.run(cmd, capture_output=True, timeout=60)
                out, err = p.stdout.decode(), p.stderr.decode()
            except subprocess.TimeoutExpired:
                out, err = None, "timed out"
            if out != want:
                failed += 1
                print(f"FAIL {name}\n  expected {want!r}\n       got {out!r}\n  stderr {err!r}")
    print(f"{len(selected) - failed}/{len(selected)} namespace cases passed")
    return failed


failures = run_process_cases() + run_namespace_cases()
try:
    run_table(args, table)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
