#!/usr/bin/env python3
# Identity and session applets: id, groups, whoami, logname, tty, who, w,
# last, env and timeout.
#
# The account files, utmp and wtmp are the test's own: the script runs
# itself again inside a private mount namespace (--inside), bind-mounts its
# passwd and group over /etc and puts tmpfs mounts over the utmp and wtmp
# directories there, then writes the records each case needs.  Other
# users come from setpriv, which needs the real root (those cases are
# skipped otherwise).
# ctest-labels: smoke
import errno
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, have_namespaces, main_args, ns_prefix,  # noqa: E402
                        reachable_program, run_pty, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) run the namespace cases")
    p.add_argument("--real-root", action="store_true",
                   help="(internal) the namespace has the real root's rights")


args = main_args(extra_options)
ENOENT = os.strerror(errno.ENOENT)
EACCES = os.strerror(errno.EACCES)
ENOTTY = os.strerror(errno.ENOTTY)
ENOSPC = os.strerror(errno.ENOSPC)
REAL_ROOT = os.geteuid() == 0 if not args.inside else args.real_root
UTC = {"TZ": "UTC0"}
# A search path without directories the user may not search (those make a
# missing program look like one that cannot run).
PLAIN_PATH = {"PATH": "/usr/bin:/bin"}


def lines(*items):
    return "".join(i + "\n" for i in items)


def usage_error(applet, diagnostic="", status=1):
    return dict(stderr=diagnostic + usage(applet), status=status)


def full_stdout(argv, applet, status=1, stderr=None, exe=None):
    """A check that runs argv again with standard output on /dev/full."""
    if stderr is None:
        stderr = f"{applet}: standard output: {ENOSPC}\n"

    def check(work, result):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=exe or args.pelmora, stdout=full,
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=work,
                               env=dict(os.environ, **UTC), timeout=30)
        if p.returncode != status or p.stderr != stderr.encode():
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


# ---- env and timeout ----

def has_lines(out, *wanted, not_starting=()):
    """out holds every wanted line and no line with one of the prefixes."""
    got = out.decode().split("\n")
    return (all(w in got for w in wanted) and
            not any(g.startswith(p) for g in got for p in not_starting))


def env_cases():
    return [
        Case("env - starts empty", ["env", "-", "A=1"], stdout="A=1\n"),
        Case("env -i starts empty", ["env", "-i", "A=1", "B=x=y"], stdout="A=1\nB=x=y\n"),
        Case("env --ignore-environment", ["env", "--ignore-environment", "A=1"],
             stdout="A=1\n"),
        Case("env -0 ends entries with NUL", ["env", "-i", "-0", "A=1", "B=2"],
             stdout=b"A=1\0B=2\0"),
        Case("env --null", ["env", "-i", "--null", "A=1"], stdout=b"A=1\0"),
        Case("env with nothing prints nothing", ["env", "-i"], stdout=""),
        Case("env -u removes a variable", ["env", "-u", "HOME", "-u", "GONE"],
             env={"HOME": "/h", "KEEP": "1", "GONE": "2"},
             stdout=lambda out: has_lines(out, "KEEP=1", not_starting=("HOME=", "GONE="))),
        Case("env --unset", ["env", "--unset=GONE", "--unset", "HOME"],
             env={"HOME": "/h", "KEEP": "1", "GONE": "2"},
             stdout=lambda out: has_lines(out, "KEEP=1", not_starting=("HOME=", "GONE="))),
        Case("env -u after -i", ["env", "-i", "-u", "A", "A=1"], stdout="A=1\n"),
        Case("env changes a variable", ["env", "KEEP=new"], env={"KEEP": "old"},
             stdout=lambda out: has_lines(out, "KEEP=new", not_starting=("KEEP=old",))),
        Case("env runs an applet with the changed environment",
             ["env", "-i", "A=1", "env", "B=2"], stdout="A=1\nB=2\n"),
        Case("env runs a program with its arguments",
             ["env", "-i", "A=1", "/bin/sh", "-c", 'echo "$A $0 $1"', "zero", "one"],
             stdout="1 zero one\n"),
        Case("env options end at the first operand",
             ["env", "-i", "/bin/sh", "-c", 'echo "$0"', "-u"], stdout="-u\n"),
        Case("env with a missing program", ["env", "nosuchprogram"], env=PLAIN_PATH,
             stderr=f"env: can't execute 'nosuchprogram': {ENOENT}\n", status=127),
        Case("env with a program that cannot run", ["env", "/"],
             stderr=f"env: can't execute '/': {EACCES}\n", status=126),
        Case("env -u without its argument", ["env", "-u"],
             **usage_error("env", "env: option requires an argument -- 'u'\n")),
        Case("env unknown option", ["env", "-Z"],
             **usage_error("env", "env: invalid option -- 'Z'\n")),
        Case("env to a full disk", ["env", "-i", "A=1"], stdout="A=1\n",
             check=full_stdout(["env", "-i", "A=1"], "env")),
    ]


def timeout_cases():
    sh = "/bin/sh"
    return [
        Case("timeout lets a quick program finish", ["timeout", "5", "true"]),
        Case("timeout passes the program's status on", ["timeout", "5", sh, "-c", "exit 3"],
             status=3),
        Case("timeout keeps the pid for the program",
             ["timeout", "5", sh, "-c", 'echo "$PPID"'], stdout=f"{os.getpid()}\n"),
        Case("timeout ends a slow program with TERM", ["timeout", "1", "sleep", "5"],
             status=128 + 15, timeout=60),
        Case("timeout takes fractions", ["timeout", "0.5", "sleep", "3"],
             status=128 + 15, timeout=60),
        Case("timeout -s names the signal", ["timeout", "-s", "KILL", "1", "sleep", "5"],
             status=128 + 9, timeout=60),
        Case("timeout -k sends KILL when the signal is ignored",
             ["timeout", "-s", "INT", "-k", "1", "1", sh, "-c",
              'trap "" INT; sleep 5 </dev/null >/dev/null 2>&1'],
             status=128 + 9, timeout=60),
        Case("timeout with a missing program", ["timeout", "1", "nosuchprogram"], env=PLAIN_PATH,
             stderr=f"timeout: can't execute 'nosuchprogram': {ENOENT}\n", status=127),
        Case("timeout -s with an unknown signal", ["timeout", "-s", "FOO", "1", "true"],
             stderr="timeout: unknown signal 'FOO'\n", status=1),
        Case("timeout with a bad duration", ["timeout", "x", "true"],
             stderr="timeout: invalid number 'x'\n", status=1),
        Case("timeout -k with a bad duration", ["timeout", "-k", "1y", "1", "true"],
             stderr="timeout: invalid number '1y'\n", status=1),
        Case("timeout without a program", ["timeout", "1"], **usage_error("timeout")),
        Case("timeout without anything", ["timeout"], **usage_error("timeout")),
    ]


# ---- tty ----

def tty_on_pty(argv, want_out, want_status):
    def check(work, result):
        out, status = run_pty(argv, [], executable=args.pelmora)
        if not re.fullmatch(want_out, out) or status != want_status:
            return f"on a terminal: {out!r}, status {status}"
        return None
    return check


def tty_cases():
    return [
        Case("tty on a terminal and on a pipe", ["tty"], stdout="not a tty\n", status=1,
             check=tty_on_pty(["tty"], rb"/dev/pts/\d+\r\n", 0)),
        Case("tty -s on a terminal and on a pipe", ["tty", "-s"], status=1,
             check=tty_on_pty(["tty", "-s"], rb"", 0)),
        Case("tty warns about operands", ["tty", "x", "y"], stdout="not a tty\n",
             stderr="tty: ignoring all arguments\n", status=1),
        Case("tty usage error exits 2", ["tty", "-z"],
             **usage_error("tty", "tty: invalid option -- 'z'\n", status=2)),
        Case("tty --help", ["tty", "--help"], stderr=usage("tty"), status=0),
        Case("tty to a full disk exits 2", ["tty"], stdout="not a tty\n", status=1,
             check=full_stdout(["tty"], "tty", status=2)),
    ]


# ---- inside the namespace: accounts ----

PASSWD = """root:x:0:0:root:/root:/bin/sh
alice:x:1001:1001::/home/alice:/bin/sh
bob:x:1002:1002::/home/bob:/bin/sh
carol:x:1003:50::/home/carol:/bin/sh
dave:x:1004:4000::/home/dave:/bin/sh
"""
GROUP = """root:x:0:
wheel:x:10:root
staff:x:50:alice,carol
alice:x:1001:
bob:x:1002:alice
"""


def id_cases():
    return [
        # ---- a named user ----
        Case("id of a user", ["id", "alice"],
             stdout="uid=1001(alice) gid=1001(alice) groups=1001(alice),50(staff),1002(bob)\n"),
        Case("id of root", ["id", "root"], stdout="uid=0(root) gid=0(root) groups=0(root),10(wheel)\n"),
        Case("id lists a primary group once, first", ["id", "carol"],
             stdout="uid=1003(carol) gid=50(staff) groups=50(staff)\n"),
        Case("id prints a group without a name as a number", ["id", "dave"],
             stdout="uid=1004(dave) gid=4000 groups=4000\n"),
        Case("id -u", ["id", "-u", "alice"], stdout="1001\n"),
        Case("id -un", ["id", "-un", "alice"], stdout="alice\n"),
        Case("id -ur", ["id", "-ur", "alice"], stdout="1001\n"),
        Case("id -g", ["id", "-g", "carol"], stdout="50\n"),
        Case("id -gn", ["id", "-gn", "carol"], stdout="staff\n"),
        Case("id -G", ["id", "-G", "alice"], stdout="1001 50 1002\n"),
        Case("id -Gn", ["id", "-Gn", "alice"], stdout="alice staff bob\n"),
        Case("id -G -r is -G", ["id", "-G", "-r", "alice"], stdout="1001 50 1002\n"),
        Case("id -Gn for a primary group in the list", ["id", "-Gn", "carol"], stdout="staff\n"),
        Case("id -gn of a group without a name", ["id", "-gn", "dave"], stdout="4000\n",
             stderr="id: unknown ID 4000\n", status=1),
        Case("id -Gn of a group without a name", ["id", "-Gn", "dave"], stdout="4000\n",
             stderr="id: unknown ID 4000\n", status=1),
        Case("id -G of a group without a name is fine", ["id", "-G", "dave"], stdout="4000\n"),
        Case("id of an unknown user", ["id", "nosuch"], stderr="id: unknown user nosuch\n",
             status=1),
        # ---- usage errors ----
        Case("id -n alone", ["id", "-n"], **usage_error("id")),
        Case("id -r alone", ["id", "-r"], **usage_error("id")),
        Case("id -u -g", ["id", "-u", "-g"], **usage_error("id")),
        Case("id -g -G", ["id", "-g", "-G"], **usage_error("id")),
        Case("id -G -u", ["id", "-G", "-u"], **usage_error("id")),
        Case("id with two users", ["id", "alice", "bob"], **usage_error("id")),
        Case("id unknown option", ["id", "-x"], **usage_error("id", "id: invalid option -- 'x'\n")),
        Case("id to a full disk", ["id", "-u", "alice"], stdout="1001\n",
             check=full_stdout(["id", "-u", "alice"], "id")),
        # ---- groups ----
        Case("groups of a user", ["groups", "alice"], stdout="alice staff bob\n"),
        Case("groups prints the primary group once", ["groups", "carol"], stdout="staff\n"),
        Case("groups of a group without a name", ["groups", "dave"], stdout="4000\n",
             stderr="groups: unknown ID 4000\n", status=1),
        Case("groups of an unknown user", ["groups", "nosuch"],
             stderr="groups: unknown user nosuch\n", status=1),
        Case("groups takes no options", ["groups", "-n"],
             **usage_error("groups", "groups: invalid option -- 'n'\n")),
        Case("groups with two users", ["groups", "alice", "bob"], **usage_error("groups")),
        Case("groups to a full disk", ["groups", "alice"], stdout="alice staff bob\n",
             check=full_stdout(["groups", "alice"], "groups")),
        # ---- whoami ----
        Case("whoami takes no operands", ["whoami", "x"], **usage_error("whoami")),
    ]


def as_users_cases(exe):
    """Cases run with other ids through setpriv; exe is a copy of the
    toolbox every user may run."""
    if not REAL_ROOT:
        print("skipped: cases as other users need root")
        return []
    setpriv = shutil.which("setpriv")
    alice = ["setpriv", "--reuid=1001", "--regid=1001", "--groups=1001,50", exe]
    alone = ["setpriv", "--reuid=1001", "--regid=1001", "--clear-groups", exe]
    unnamed = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", exe]
    # Real ids stay root's, so the toolbox leaves the effective ones alone.
    effective = ["setpriv", "--euid=1002", "--egid=1002", "--clear-groups", exe]
    root = ["setpriv", "--groups=50,10", exe]

    def c(name, argv, **kw):
        return Case(name, argv, via_path=setpriv, **kw)

    return [
        c("id of the process", alice + ["id"],
          stdout="uid=1001(alice) gid=1001(alice) groups=50(staff),1001(alice)\n"),
        c("id of root's process", root + ["id"],
          stdout="uid=0(root) gid=0(root) groups=10(wheel),50(staff)\n"),
        c("id -G of the process", alice + ["id", "-G"], stdout="1001 50\n"),
        c("id -Gn of the process", alice + ["id", "-Gn"], stdout="alice staff\n"),
        c("groups of the process", alice + ["groups"], stdout="alice staff\n"),
        c("id without supplementary groups", alone + ["id"],
          stdout="uid=1001(alice) gid=1001(alice)\n"),
        c("id -G without supplementary groups", alone + ["id", "-G"], stdout="1001\n"),
        c("id of ids without names", unnamed + ["id"], stdout="uid=4242 gid=4242\n"),
        c("id -un of a uid without a name", unnamed + ["id", "-un"], stdout="4242\n",
          stderr="id: unknown ID 4242\n", status=1),
        c("id -u of a uid without a name", unnamed + ["id", "-u"], stdout="4242\n"),
        c("id shows effective ids that differ", effective + ["id"],
          stdout="uid=0(root) gid=0(root) euid=1002(bob) egid=1002(bob)\n"),
        c("id -u is the effective uid", effective + ["id", "-u"], stdout="1002\n"),
        c("id -ru is the real uid", effective + ["id", "-ru"], stdout="0\n"),
        c("id -g is the effective gid", effective + ["id", "-gn"], stdout="bob\n"),
        c("id -rg is the real gid", effective + ["id", "-rgn"], stdout="root\n"),
        c("id -G shows both gids", effective + ["id", "-G"], stdout="0 1002\n"),
        c("id -Gn shows both group names", effective + ["id", "-Gn"], stdout="root bob\n"),
        c("whoami", alice + ["whoami"], stdout="alice\n"),
        c("whoami is the effective user", effective + ["whoami"], stdout="bob\n"),
        c("whoami of a uid without a name", unnamed + ["whoami"],
          stderr="whoami: unknown uid 4242\n", status=1),
        c("whoami to a full disk", alice + ["whoami"], stdout="alice\n",
          check=full_stdout(alice + ["whoami"], "whoami", exe=setpriv)),
    ]


# ---- inside the namespace: utmp, wtmp and logname ----

UTMP = "/var/run/utmp"
WTMP = "/var/log/wtmp"
RECORD = struct.Struct("<h2xi32s4s32s256shhiii4I20s")
assert RECORD.size == 384
T1 = 1000000000   # Sun Sep  9 01:46:40 2001 UTC
T2 = 1234567890   # Fri Feb 13 23:31:30 2009 UTC
WHEN1 = "Sep  9 01:46:40 "
WHEN2 = "Feb 13 23:31:30 "


def rec(kind, user="", line="", host="", when=T1, pid=1):
    b = lambda t: t.encode() if isinstance(t, str) else t  # noqa: E731
    return RECORD.pack(kind, pid, b(line), b"", b(user), b(host), 0, 0, 0, when, 0,
                       0, 0, 0, 0, b"")


def records_in(path, *records, tail=b""):
    def setup(work):
        with open(path, "wb") as f:
            f.write(b"".join(records) + tail)
    return setup


def removing(path):
    def setup(work):
        if os.path.exists(path):
            os.unlink(path)
    return setup


HEADERS = "USER\t\tTTY\t\tIDLE\tTIME\t\t HOST\n"


def who_row(user, line, idle, when, host=""):
    return f"{user:<15} {line:<15} {idle:<7} {when:<16} {host}\n"


def who_cases(terminals):
    old, hour = terminals
    long_user = "u" * 32
    long_line = "nosuch" + "l" * 26
    long_host = "h" * 256

    def fresh_terminals(work):
        now = time.time()
        os.utime(old, (now - 2 * 86400, now))
        os.utime(hour, (now - 3690, now))

    def utmp(*records):
        def setup(work):
            fresh_terminals(work)
            records_in(UTMP, *records)(work)
        return setup

    sessions = utmp(rec(7, "alice", old, "host.example", T1),
                    rec(6, "LOGIN", "nosuch1", "", T1),
                    rec(7, "bob", hour, "", T2),
                    rec(7, "", "nosuch2", "", T2),
                    rec(8, "dave", "nosuch3", "", T2),
                    rec(7, "carol", "nosuchtty", "10.1.2.3", T1))
    shown = (who_row("alice", old, "old", WHEN1, "host.example") +
             who_row("bob", hour, "01:01", WHEN2) +
             who_row("carol", "nosuchtty", "?", WHEN1, "10.1.2.3"))
    return [
        Case("who lists user processes", ["who"], setup=sessions, env=UTC, stdout=shown),
        Case("who -H adds headers", ["who", "-H"], setup=sessions, env=UTC,
             stdout=HEADERS + shown),
        Case("who -a lists every named record", ["who", "-a"], setup=sessions, env=UTC,
             stdout=who_row("alice", old, "old", WHEN1, "host.example") +
             who_row("LOGIN", "nosuch1", "?", WHEN1) +
             who_row("bob", hour, "01:01", WHEN2) +
             who_row("dave", "nosuch3", "?", WHEN2) +
             who_row("carol", "nosuchtty", "?", WHEN1, "10.1.2.3")),
        Case("who cuts full-width fields at their size",
             ["who"], setup=utmp(rec(7, long_user, long_line, long_host, T2)), env=UTC,
             stdout=who_row(long_user, long_line, "?", WHEN2, long_host)),
        Case("who with no sessions", ["who"], setup=utmp(), stdout=""),
        Case("who without a utmp file", ["who", "-H"], setup=removing(UTMP), stdout=HEADERS),
        Case("who takes no operands", ["who", "am", "i"], setup=sessions, **usage_error("who")),
        Case("who unknown option", ["who", "-q"], setup=sessions,
             **usage_error("who", "who: invalid option -- 'q'\n")),
        Case("who to a full disk", ["who"], setup=sessions, env=UTC, stdout=shown,
             check=full_stdout(["who"], "who")),
        Case("w always prints headers", ["w"], setup=sessions, env=UTC, stdout=HEADERS + shown),
        Case("w takes no options", ["w", "-a"], setup=sessions,
             **usage_error("w", "w: invalid option -- 'a'\n")),
    ]


LAST_HEAD = "USER       TTY            HOST               LOGIN        TIME\n"


def last_row(user, line, host, when):
    return f"{user:<10} {line:<14} {host:<18} {when[:12]}\n"


def last_cases():
    history = records_in(
        WTMP,
        rec(2, "reboot", "~", "6.1.0", T1),
        rec(1, "runlevel", "~", "", T1),
        rec(6, "LOGIN", "tty1", "", T1),
        rec(7, "alice", "pts/0", "10.0.0.1", T1),
        rec(6, "bob", "tty2", "", T1),
        rec(4, "date", "|", "", T2),
        rec(3, "date", "{", "", T2),
        rec(7, "", "pts/1", "", T2),
        rec(8, "alice", "pts/0", "", T2),
        rec(7, "u" * 32, "pts/2", "", T2),
        rec(1, "shutdown", "~", "6.1.0", T2),
        tail=b"\1" * 100)
    return [
        Case("last shows the history newest first", ["last"], setup=history, env=UTC,
             stdout=LAST_HEAD +
             last_row("u" * 32, "pts/2", "", WHEN2) +
             last_row("alice", "pts/0", "", WHEN2) +
             last_row("bob", "tty2", "", WHEN1) +
             last_row("alice", "pts/0", "10.0.0.1", WHEN1) +
             last_row("reboot", "system boot", "6.1.0", WHEN1)),
        Case("last with an empty wtmp", ["last"], setup=records_in(WTMP), stdout=LAST_HEAD),
        Case("last ignores a partial record", ["last"],
             setup=records_in(WTMP, tail=b"\1" * 383), stdout=LAST_HEAD),
        Case("last without a wtmp file", ["last"], setup=removing(WTMP),
             stderr=f"last: can't open '{WTMP}': {ENOENT}\n", status=1),
        Case("last takes no operands", ["last", "x"], setup=history, **usage_error("last")),
        Case("last to a full disk", ["last"], setup=history, stdout=None,
             check=full_stdout(["last"], "last")),
    ]


def logname_cases(exe, pty_name):
    """logname with the kernel's login uid set (or unset) by a shell in
    front of it; pty_name is a terminal the test holds open."""
    sh = "/bin/sh"

    def logname(name, loginuid, argv=(), stdin=None, **kw):
        redirect = f" < {stdin}" if stdin else ""
        script = f'echo {loginuid} > /proc/self/loginuid && exec "$0" logname "$@"{redirect}'
        return Case(name, ["sh", "-c", script, exe] + list(argv), via_path=sh, **kw)

    line = pty_name[len("/dev/"):]
    return [
        logname("logname from the login uid", 1001, stdout="alice\n"),
        logname("logname of a login uid without a name", 4242,
                stderr=f"logname: getlogin: {ENOENT}\n", status=1),
        logname("logname without a session or terminal", 4294967295,
                stderr=f"logname: getlogin: {ENOTTY}\n", status=1),
        logname("logname from utmp on the terminal", 4294967295, stdin=pty_name,
                setup=records_in(UTMP, rec(7, "carol", "pts/999"), rec(7, "bob", line)),
                stdout="bob\n"),
        logname("logname: only a user process counts", 4294967295, stdin=pty_name,
                setup=records_in(UTMP, rec(8, "bob", line)),
                stderr=f"logname: getlogin: {ENOENT}\n", status=1),
        logname("logname without a utmp file", 4294967295, stdin=pty_name,
                setup=removing(UTMP), stderr=f"logname: getlogin: {ENOENT}\n", status=1),
        logname("logname takes no operands", 1001, argv=["x"], **usage_error("logname")),
        logname("logname to a full disk", 1001, stdout="alice\n",
                check=full_stdout(["sh", "-c", 'echo 1001 > /proc/self/loginuid && '
                                   'exec "$0" logname', exe], "logname", exe=sh)),
    ]


def login_uid_settable():
    p = subprocess.run(["/bin/sh", "-c", "echo 1001 > /proc/self/loginuid && "
                        "echo 4294967295 > /proc/self/loginuid"],
                       stderr=subprocess.DEVNULL)
    return p.returncode == 0


def mount_tmpfs_over_parent(path):
    directory = os.path.dirname(os.path.realpath(path))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "pel-records", directory],
                   check=True)
    open(path, "wb").close()


def inside():
    top = tempfile.mkdtemp(prefix="pw")
    os.chmod(top, 0o755)
    etc = os.path.join(top, "etc")
    os.mkdir(etc)
    for name, text in (("passwd", PASSWD), ("group", GROUP)):
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
    exe = reachable_program(args.pelmora)
    # Terminals for who's idle column (paths short enough for a utmp line).
    terminals = (os.path.join(top, "o"), os.path.join(top, "h"))
    for t in terminals:
        open(t, "w").close()

    failed = 0
    master, slave = os.openpty()
    try:
        subprocess.run(["mount", "--bind", etc, "/etc"], check=True)
        mount_tmpfs_over_parent(UTMP)
        mount_tmpfs_over_parent(WTMP)
        tables = [id_cases(), as_users_cases(exe), who_cases(terminals), last_cases()]
        if login_uid_settable():
            tables.append(logname_cases(exe, os.ttyname(slave)))
        else:
            print("skipped: logname needs a settable login uid")
        for cases in tables:
            if not cases:
                continue
            try:
                run_table(args, cases)
            except SystemExit as e:
                failed += e.code != 0
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(top, True)
    sys.exit(1 if failed else 0)


def outside():
    failed = 0
    for cases in (env_cases(), timeout_cases(), tty_cases()):
        try:
            run_table(args, cases)
        except SystemExit as e:
            failed += e.code != 0
    if have_namespaces():
        cmd = ns_prefix(mount=True) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora, "--inside"]
        if REAL_ROOT:
            cmd.append("--real-root")
        if args.pattern:
            cmd += ["-k", args.pattern]
        failed += subprocess.run(cmd).returncode != 0
    else:
        print("skipped: no namespaces for the account and login-record cases")
    sys.exit(1 if failed else 0)


if args.inside:
    inside()
else:
    outside()
