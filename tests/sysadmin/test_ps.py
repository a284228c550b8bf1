#!/usr/bin/env python3
# ps: column lists and their errors on the host, and exact listings inside
# a PID namespace of the test's own (fresh /proc), where this script runs
# again as process 1 (--inside) and starts the processes the listings show:
#
#   1  this script                     5  sleep 1002, own session, tty pts/0
#   2  sleep 1000 5                    6  a thread of 1 with an empty name
#   3  sleep 1001, nice 7              7  sleep 1003 as uid/gid 1234 (real root)
#   4  true, left a zombie             8  sleep 1004, real uid 4321, real gid
#                                         1234, effective 0 (real root)
#
# The account files are the test's own (bind-mounted over /etc); pts/0 is
# the first terminal of a devpts instance mounted for the test.
# Not in the armhf smoke set: under qemu-arm the emulator shows up in its own
# listing (an extra thread, its own state), so exact listings cannot hold.
import ctypes
import errno
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, PtySession, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, reachable_program, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) run the namespace cases")
    p.add_argument("--real-root", action="store_true",
                   help="(internal) the namespace has the real root's rights")


args = main_args(extra_options)
ENOSPC = os.strerror(errno.ENOSPC)
REAL_ROOT = os.geteuid() == 0 if not args.inside else args.real_root
NAMES = "user,group,comm,args,pid,ppid,pgid,nice,rgroup,ruser,tty,vsz,sid,stat,rss"


def bad_column(item):
    return dict(stderr=f"ps: bad -o argument '{item}', supported arguments: {NAMES}\n",
                status=1)


# ---- on the host: errors need no listing ----

def host_cases():
    def full_check(work, result):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(["ps"], executable=args.pelmora, stdout=full,
                               stderr=subprocess.PIPE)
        want = f"ps: standard output: {ENOSPC}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None

    return [
        Case("unknown column", ["ps", "-o", "foo"], **bad_column("foo")),
        Case("unknown column after good ones, with a header",
             ["ps", "-o", "pid,user", "-o", "pid,foo=HEADER"], **bad_column("foo")),
        Case("empty column list", ["ps", "-o", ""], **bad_column("")),
        Case("empty item between commas", ["ps", "-o", "pid,,user"], **bad_column("")),
        Case("a longer word only matches a six-letter name", ["ps", "-o", "pidx"],
             **bad_column("pidx")),
        Case("a five-letter name does not match a longer word", ["ps", "-o", "rusers"],
             **bad_column("rusers")),
        Case("header text is not a column", ["ps", "-o", "=PID"], **bad_column("")),
        Case("-w is not an option", ["ps", "-w"],
             stderr="ps: invalid option -- 'w'\n" + usage("ps"), status=1),
        Case("--help", ["ps", "--help"], stderr=usage("ps"), status=0),
        Case("a header longer than any width is cut with the line",
             ["ps", "-o", "pid=" + "H" * 70000 + ",pid"],
             stdout=lambda out: out.split(b"\n")[0] == b"H" * 2048 and
             out.split(b"\n")[1] == b" " * 2048),
        Case("write error", ["ps", "-o", "pid="], stdout=None, check=full_check),
    ]


# ---- inside the namespace ----

PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
          "averylongname:x:1234:1234::/:/bin/sh\n")
GROUP = ("root:x:0:\n"
         "staffgroupname:x:1234:\n")

ARGS1 = " ".join([sys.executable] + sys.argv)
COMM1 = os.path.basename(sys.executable)[:15]
LIVE = []        # Popen objects kept running
ZOMBIE = []
NAMELESS = threading.Event()
STOP = threading.Event()


def wait_state(pid, letter):
    for _ in range(500):
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == letter:
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never reached state {letter}")


def start(argv, expect_pid, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
    if p.pid != expect_pid:
        raise AssertionError(f"{argv} got pid {p.pid}, wanted {expect_pid}")
    LIVE.append(p)
    return p


def nameless_thread():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(15, ctypes.c_char_p(b""), 0, 0, 0)  # PR_SET_NAME
    NAMELESS.set()
    STOP.wait()


def start_processes():
    start(["sleep", "1000", "5"], 2)
    start(["sleep", "1001"], 3, preexec_fn=lambda: os.nice(7))
    zombie = subprocess.Popen(["true"])
    ZOMBIE.append(zombie)  # kept referenced, so nothing reaps it
    if zombie.pid != 4:
        raise AssertionError(f"zombie got pid {zombie.pid}")
    wait_state(4, "Z")
    master, slave = os.openpty()
    if os.ttyname(slave) != "/dev/pts/0":
        raise AssertionError(f"first terminal is {os.ttyname(slave)}")

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen(["sleep", "1002"], stdin=slave, preexec_fn=take_terminal)
    LIVE.append(p)
    os.close(slave)
    if p.pid != 5:
        raise AssertionError(f"terminal sleeper got pid {p.pid}")
    threading.Thread(target=nameless_thread, daemon=True).start()
    NAMELESS.wait()
    if sorted(os.listdir("/proc/1/task")) != ["1", "6"]:
        raise AssertionError(f"threads of 1: {os.listdir('/proc/1/task')}")
    if REAL_ROOT:
        start(["sleep", "1003"], 7, user=1234, group=1234)

        def mixed_ids():
            os.setresgid(1234, 0, 0)
            os.setresuid(4321, 0, 0)

        start(["sleep", "1004"], 8, preexec_fn=mixed_ids)
    for p in LIVE:
        wait_state(p.pid, "S")
    return master


def lines(*rows):
    return "".join(r + "\n" for r in rows)


def root_only(*rows):
    """Rows of the processes only the real root can start."""
    return rows if REAL_ROOT else ()


class PsCase:
    """expected(pid of ps, its command line) gives the exact standard output."""

    def __init__(self, name, argv, expected, stderr=b"", status=0, env=None):
        self.name, self.argv, self.expected = name, argv, expected
        self.stderr, self.status, self.env = stderr, status, env


def run_ps_cases(ps_path, cases):
    failed = ran = 0
    env = dict(os.environ)
    env.pop("COLUMNS", None)
    for c in cases:
        if args.pattern and args.pattern not in c.name:
            continue
        ran += 1
        p = subprocess.Popen(c.argv, executable=ps_path, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(env, **(c.env or {})))
        out, err = p.communicate(timeout=30)
        want = c.expected(p.pid, " ".join(c.argv))
        ok = (want(out) if callable(want) else want.encode() == out)
        problems = []
        if not ok:
            problems.append(f"  stdout: expected {want if callable(want) else want.encode()!r}\n"
                            f"  stdout:      got {out!r}")
        if err != (c.stderr.encode() if isinstance(c.stderr, str) else c.stderr):
            problems.append(f"  stderr: got {err!r}")
        if p.returncode != c.status:
            problems.append(f"  status: expected {c.status}, got {p.returncode}")
        if problems:
            failed += 1
            print(f"FAIL {c.name}\n" + "\n".join(problems))
    print(f"{ran - failed}/{ran} cases passed")
    return failed


def first_running_or_sleeping(text, line):
    """Process 1 (this script) may be caught running while ps reads it."""
    sleeping = text.encode()
    running = text.replace(line, line.replace(" S ", " R ", 1), 1).encode()
    return lambda out: out in (sleeping, running)


def default_listing(pid, cmd):
    return lines("PID   USER     COMMAND",
                 f"    1 root     {ARGS1}",
                 "    2 root     sleep 1000 5",
                 "    3 root     sleep 1001",
                 "    4 root     [true]",
                 "    5 root     sleep 1002",
                 *root_only("    7 averylon sleep 1003",
                            "    8 root     sleep 1004"),
                 f"{pid:5} root     {cmd}")


def sizes_match(pid, cmd):
    """vsz and rss: exact for the zombie, four columns for the others."""
    def check(out):
        rows = out.decode().split("\n")
        if rows[0] != "VSZ  RSS  PID" or rows[-1] != "":
            return False
        live = re.compile(r"[ 0-9.]{3}[0-9mgtpezy] [ 0-9.]{3}[0-9mgtpezy] +(\d+)")
        pids = []
        for r in rows[1:-1]:
            m = live.fullmatch(r)
            if not m:
                return False
            pids.append(int(m.group(1)))
            if m.group(1) == "4" and r != "   0    0     4":
                return False
        return pids == [1, 2, 3, 4, 5, *root_only(7, 8), pid]
    return check


def listing_cases():
    plain = [("-e",), ("-A",), ("-f",), ("-l",), ("-a",), ("-d",), ("-Z",), ("-e", "-f")]
    cases = [
        PsCase("default layout", ["ps"], default_listing),
        *[PsCase(f"{' '.join(o)} changes nothing", ["ps", *o], default_listing) for o in plain],
        PsCase("ids, nice, state and terminal",
               ["ps", "-o", "pid,ppid,pgid,sid,nice,stat,tty"],
               lambda pid, cmd: first_running_or_sleeping(lines(
                   "PID   PPID  PGID  SID   NI    STAT TT",
                   "    1     0     0     0     0 S    ?",
                   "    2     1     0     0     0 S    ?",
                   "    3     1     0     0     7 S N  ?",
                   "    4     1     0     0     0 Z    ?",
                   "    5     1     5     5     0 S    136,0",
                   *root_only("    7     1     0     0     0 S    ?",
                              "    8     1     0     0     0 S    ?"),
                   f"{pid:5}     1     0     0     0 R    ?"),
                   "    1     0     0     0     0 S    ?")),
        PsCase("state text as the last column keeps its blanks", ["ps", "-o", "pid=,stat="],
               lambda pid, cmd: first_running_or_sleeping(
                   lines("    1 S  ", "    2 S  ", "    3 S N", "    4 Z  ", "    5 S  ",
                         *root_only("    7 S  ", "    8 S  "), f"{pid:5} R  "),
                   "    1 S  ")),
        PsCase("names cut to eight columns, real ids from the status file",
               ["ps", "-o", "user,group,ruser,rgroup,comm"],
               lambda pid, cmd: lines(
                   "USER     GROUP    RUSER    RGROUP   COMMAND",
                   f"root     root     root     root     {COMM1}",
                   "root     root     root     root     sleep",
                   "root     root     root     root     sleep",
                   "root     root     root     root     true",
                   "root     root     root     root     sleep",
                   *root_only("averylon staffgro averylon staffgro sleep",
                              "root     root     4321     staffgro sleep"),
                   "root     root     root     root     ps")),
        PsCase("sizes in four columns", ["ps", "-o", "vsz,rss,pid"], sizes_match),
        PsCase("a header of its own sets the width", ["ps", "-o", "user=ACCOUNT,pid"],
               lambda pid, cmd: lines("ACCOUNT PID",
                                 "root        1", "root        2", "root        3",
                                 "root        4", "root        5",
                                 *root_only("averylo     7", "root        8"),
                                 f"root    {pid:5}")),
        PsCase("all headers empty: no header line", ["ps", "-o", "pid=,args="],
               lambda pid, cmd: lines(f"    1 {ARGS1}", "    2 sleep 1000 5", "    3 sleep 1001",
                                 "    4 [true]", "    5 sleep 1002",
                                 *root_only("    7 sleep 1003", "    8 sleep 1004"),
                                 f"{pid:5} {cmd}")),
        PsCase("one-character columns: numbers overflow, names are cut",
               ["ps", "-o", "pid=P,comm=C,ppid=Parent"],
               lambda pid, cmd: lines("P C Parent",
                                 f"1 {COMM1[0]}      0", "2 s      1", "3 s      1",
                                 "4 t      1", "5 s      1",
                                 *root_only("7 s      1", "8 s      1"),
                                 f"{pid} p      1")),
        PsCase("header up to the next comma; several -o lists add up",
               ["ps", "-o", "pid=Id,tty", "-o", "nice=Niceness"],
               lambda pid, cmd: lines("Id TT     Niceness",
                                 " 1 ?             0", " 2 ?             0",
                                 " 3 ?             7", " 4 ?             0",
                                 " 5 136,0         0",
                                 *root_only(" 7 ?             0", " 8 ?             0"),
                                 f"{pid:2} ?             0")),
        PsCase("a word whose first six letters name a column",
               ["ps", "-o", "rgroupings=RG,ruser,pid="],
               lambda pid, cmd: lines("RG RUSER    ",
                                 "ro root         1", "ro root         2",
                                 "ro root         3", "ro root         4",
                                 "ro root         5",
                                 *root_only("st averylon     7",
                                            "st 4321         8"),
                                 f"ro root     {pid:5}")),
        PsCase("the column that overflows the line is the last one taken",
               ["ps", "-o", "args,pid"],
               lambda pid, cmd: lines("COMMAND", ARGS1, "sleep 1000 5", "sleep 1001", "[true]",
                                 "sleep 1002", *root_only("sleep 1003", "sleep 1004"), cmd)),
        PsCase("threads: a nameless thread shows '-'", ["ps", "-T", "-o", "pid,ppid,comm,args"],
               lambda pid, cmd: lines("PID   PPID  COMMAND          COMMAND",
                                 f"    1     0 {COMM1:16} {ARGS1}",
                                 f"    6     0 -                {ARGS1}",
                                 "    2     1 sleep            sleep 1000 5",
                                 "    3     1 sleep            sleep 1001",
                                 "    4     1 true             [true]",
                                 "    5     1 sleep            sleep 1002",
                                 *root_only("    7     1 sleep            sleep 1003",
                                            "    8     1 sleep            sleep 1004"),
                                 f"{pid:5}     1 ps               {cmd}")),
        PsCase("without -T a thread is not listed", ["ps", "-o", "comm="],
               lambda pid, cmd: lines(COMM1, "sleep", "sleep", "true", "sleep",
                                 *root_only("sleep", "sleep"), "ps")),
    ]
    return cases


def long_line_case(ps_path):
    """A command line longer than the line: rows are cut at 2048."""
    zeros = "0" * 3000
    p = subprocess.Popen(["sleep", "1005", zeros], stdin=subprocess.DEVNULL)
    try:
        wait_state(p.pid, "S")
        sleeper = p.pid
        case = PsCase("lines cut at 2048 without a terminal", ["ps", "-o", "pid,args"],
                      lambda pid, cmd: lines("PID   COMMAND", f"    1 {ARGS1}",
                                        "    2 sleep 1000 5", "    3 sleep 1001",
                                        "    4 [true]", "    5 sleep 1002",
                                        *root_only("    7 sleep 1003", "    8 sleep 1004"),
                                        f"{sleeper:5} {('sleep 1005 ' + zeros)[:2042]}",
                                        f"{pid:5} {cmd}"))
        return run_ps_cases(ps_path, [case])
    finally:
        p.kill()
        p.wait()


def control_name_case(ps_path, top):
    """A program name with an escape sequence is shown with '?' for the
    control byte, in the name column and in the args column's "{name}"."""
    link = os.path.join(top, "x\x1b[2Jy")
    os.symlink(shutil.which("sleep"), link)
    p = subprocess.Popen(["sleep", "1006"], executable=link, stdin=subprocess.DEVNULL)
    try:
        wait_state(p.pid, "S")
        sleeper = p.pid
        case = PsCase("control bytes in a name", ["ps", "-o", "pid=,comm=,args="],
                      lambda pid, cmd: lines(
                          f"    1 {COMM1:16} {ARGS1}",
                          "    2 sleep            sleep 1000 5",
                          "    3 sleep            sleep 1001",
                          "    4 true             [true]",
                          "    5 sleep            sleep 1002",
                          *root_only("    7 sleep            sleep 1003",
                                     "    8 sleep            sleep 1004"),
                          f"{sleeper:5} x?[2Jy           {{x?[2Jy}} sleep 1006",
                          f"{pid:5} ps               {cmd}"))
        return run_ps_cases(ps_path, [case])
    finally:
        p.kill()
        p.wait()


def terminal_case(ps_path):
    """On a 40-column terminal the line is 39 wide: args is the last column
    taken and every row is cut at 39."""
    name = "terminal width minus one"
    if args.pattern and args.pattern not in name:
        return 0
    env = dict(os.environ)
    env.pop("COLUMNS", None)
    env.pop("LINES", None)
    s = PtySession(["ps", "-o", "pid,comm,args,pid"], executable=ps_path, env=env, cols=40)
    status = s.wait()
    pid = s.pid
    rows = ["PID   COMMAND          COMMAND",
            f"    1 {COMM1:16} {ARGS1}",
            "    2 sleep            sleep 1000 5",
            "    3 sleep            sleep 1001",
            "    4 true             [true]",
            "    5 sleep            sleep 1002",
            *root_only("    7 sleep            sleep 1003",
                       "    8 sleep            sleep 1004"),
            f"{pid:5} ps               ps -o pid,comm,args,pid"]
    want = "".join(r[:39] + "\r\n" for r in rows).encode()
    if s.buffer != want or status != 0:
        print(f"FAIL {name}\n  expected {want!r}\n       got {s.buffer!r} status {status}")
        print("0/1 cases passed")
        return 1
    print("1/1 cases passed")
    return 0


MS_BIND = 4096


def mount(source, target, fstype, flags, data):
    libc = ctypes.CDLL(None, use_errno=True)
    enc = lambda t: t.encode() if t is not None else None  # noqa: E731
    if libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {target}: {os.strerror(e)}")


def inside():
    if os.getpid() != 1:
        raise SystemExit("not process 1 of a PID namespace")
    top = tempfile.mkdtemp(prefix="ps")
    os.chmod(top, 0o755)
    etc = os.path.join(top, "etc")
    os.mkdir(etc)
    for name, text in (("passwd", PASSWD), ("group", GROUP)):
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
    exe = reachable_program(args.pelmora)
    # Started through a link named ps, the process's own name is ps.
    ps_path = os.path.join(top, "ps")
    os.symlink(exe, ps_path)
    # Mounted without helper programs: the listed processes must get the
    # pids from 2 on.
    mount(etc, "/etc", None, MS_BIND, None)
    mount("pel-pts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666")
    mount("/dev/pts/ptmx", "/dev/ptmx", None, MS_BIND, None)
    os.environ.pop("COLUMNS", None)
    os.environ.pop("LINES", None)
    failed = 0
    master = start_processes()
    try:
        failed += run_ps_cases(ps_path, listing_cases())
        failed += long_line_case(ps_path)
        failed += control_name_case(ps_path, top)
        failed += terminal_case(ps_path)
    finally:
        STOP.set()
        for p in LIVE:
            p.kill()
            p.wait()
        os.close(master)
        shutil.rmtree(top, True)
    sys.exit(1 if failed else 0)


def outside():
    failed = 0
    try:
        run_table(args, host_cases())
    except SystemExit as e:
        failed += e.code != 0
    if have_namespaces():
        cmd = ns_prefix(mount=True, pid=True) + [
            os.path.realpath(sys.executable), os.path.abspath(__file__),
            "--pelmora", args.pelmora, "--inside"]
        if REAL_ROOT:
            cmd.append("--real-root")
        if args.pattern:
            cmd += ["-k", args.pattern]
        # A session of its own: no controlling terminal inside.
        failed += subprocess.run(cmd, start_new_session=True).returncode != 0
    else:
        print("skipped: no PID namespace for the listings")
    sys.exit(1 if failed else 0)


if args.inside:
    inside()
else:
    outside()
