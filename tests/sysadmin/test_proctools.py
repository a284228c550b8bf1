#!/usr/bin/env python3
# Small process and system tools: pidof, free, uptime, watch and time.
#
# free and uptime are compared with the kernel's own figures (sysinfo and
# /proc/meminfo) read by the test just before and just after each run:
# what cannot change in between is compared exactly, the rest must lie
# between the two readings or add up.  pidof, the login records uptime
# counts, a shortened /proc/meminfo and other boot times (time
# namespaces) need namespaces: the script runs itself again inside a
# private pid and mount namespace (--inside) for those cases.
# ctest-labels: smoke
import ctypes
import errno
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, PtySession, have_namespaces, machine_of,  # noqa: E402
                        main_args, ns_prefix, run_table)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) run the namespace cases")


args = main_args(extra_options)
ENOENT = os.strerror(errno.ENOENT)
ENOSPC = os.strerror(errno.ENOSPC)
UTC = {"TZ": "UTC0"}


def usage_error(applet, diagnostic=""):
    return dict(stderr=diagnostic + usage(applet), status=1)


def full_stdout(argv, applet, env=None):
    """A check that runs argv again with standard output on /dev/full."""
    def check(work, result):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=args.pelmora, stdout=full,
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=work,
                               env=dict(os.environ, **(env or {})), timeout=30)
        want = f"{applet}: standard output: {ENOSPC}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


# ---- the kernel's figures ----

class SysInfo(ctypes.Structure):
    _fields_ = [("uptime", ctypes.c_long), ("loads", ctypes.c_ulong * 3),
                ("totalram", ctypes.c_ulong), ("freeram", ctypes.c_ulong),
                ("sharedram", ctypes.c_ulong), ("bufferram", ctypes.c_ulong),
                ("totalswap", ctypes.c_ulong), ("freeswap", ctypes.c_ulong),
                ("procs", ctypes.c_ushort), ("pad", ctypes.c_ushort),
                ("totalhigh", ctypes.c_ulong), ("freehigh", ctypes.c_ulong),
                ("mem_unit", ctypes.c_uint), ("_f", ctypes.c_char * 8)]


LIBC = ctypes.CDLL(None, use_errno=True)


def sysinfo():
    info = SysInfo()
    assert LIBC.sysinfo(ctypes.byref(info)) == 0
    return info


def meminfo_kib(name):
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key == name:
                return int(rest.split()[0])
    return 0


def human(nbytes):
    """The shared size formatter with a display unit of 0 (free -h)."""
    if nbytes == 0:
        return "0"
    tenth, divisions = 0, 0
    while nbytes > 1023:
        tenth = ((nbytes % 1024) * 10 + 512) // 1024
        nbytes //= 1024
        divisions += 1
    if tenth == 10:
        nbytes, tenth = nbytes + 1, 0
    if divisions == 0:
        return str(nbytes)
    return f"{nbytes}.{tenth}{'KMGTPEZY'[divisions - 1]}"


def figures_truncated(info):
    """A 32-bit executable under a user-mode emulator on a 64-bit host is
    told the host's memory figures cut to 32 bits (a 32-bit kernel would
    have scaled the memory unit instead): only the layout can be checked."""
    emulated = machine_of(args.pelmora) != os.uname().machine
    return emulated and max(info.totalram, info.totalswap) > 0xffffffff


def scaled(nbytes, unit):
    return human(nbytes) if unit == 0 else str((nbytes + unit // 2) // unit)


# ---- free ----

FREE_HEADER = ("       " + "".join(f"{w:>12}" for w in
                                   ("total", "used", "free", "shared", "buff/cache",
                                    "available")) + "\n")
COLUMN = re.compile(r" *(\S+)")


def columns(text, count):
    """Splits a run of 12-wide right-aligned columns."""
    if len(text) != 12 * count:
        raise AssertionError(f"{text!r} is not {count} columns of 12")
    out = []
    for i in range(count):
        field = text[12 * i:12 * i + 12]
        m = COLUMN.fullmatch(field)
        if not m:
            raise AssertionError(f"bad column {field!r}")
        out.append(m.group(1))
    return out


def free_case(name, option, unit, short_meminfo=False):
    """Runs free and checks it against sysinfo read around the run."""
    argv = ["free"] + ([option] if option else [])

    def check(work, result):
        after = sysinfo()
        info = check.before
        mu = info.mem_unit or 1
        lines = result.stdout.decode().split("\n")
        want_lines = 5 if short_meminfo else 4
        if len(lines) != want_lines or lines[-1] != "" or lines[0] + "\n" != FREE_HEADER:
            return f"layout: {result.stdout!r}"
        if not lines[1].startswith("Mem:   ") or not lines[-2].startswith("Swap:  "):
            return f"line heads: {result.stdout!r}"
        try:
            total, used, free, shared, cache, avail = columns(lines[1][7:], 6)
            stotal, sused, sfree = columns(lines[-2][7:], 3)
            extra = (columns(lines[2][19:], 2) if short_meminfo else None)
        except AssertionError as e:
            return str(e)
        if figures_truncated(info):
            return None
        # Sizes that do not move.
        if total != scaled(info.totalram * mu, unit):
            return f"total {total}, want {scaled(info.totalram * mu, unit)}"
        if stotal != scaled(info.totalswap * mu, unit):
            return f"swap total {stotal}"
        if unit == 0:
            rx = re.compile(r"0|\d+|\d+\.\d[KMGTPEZY]")
            bad = [v for v in (used, free, shared, cache, avail, sused, sfree) if not rx.fullmatch(v)]
            return f"not human sizes: {bad}" if bad else None
        nums = [int(v) for v in (used, free, shared, cache, avail, sused, sfree)]
        used, free, shared, cache, avail, sused, sfree = nums
        # used + free + buff/cache is the total (each rounded on its own).
        slack = 2 if unit > 1 else 0
        if abs(used + free + cache - int(total)) > slack:
            return f"used {used} + free {free} + buff/cache {cache} != total {total}"
        if abs(sused + sfree - int(stotal)) > slack:
            return "swap used + free != total"
        lo_free = min(info.freeram, after.freeram) * mu
        hi_free = max(info.freeram, after.freeram) * mu
        margin = 64 << 20   # other processes keep allocating meanwhile
        if not (lo_free - margin) // max(unit, 1) <= free <= (hi_free + margin) // max(unit, 1) + 1:
            return f"free {free} not near {lo_free}..{hi_free} bytes"
        if short_meminfo:
            eused, efree = (int(v) for v in extra)
            if lines[2][:19] != "-/+ buffers/cache: ":
                return f"buffers line {lines[2]!r}"
            if eused != used or abs(efree - (cache + free)) > slack:
                return f"buffers line {extra} against used {used}, cache+free {cache + free}"
            if avail != 0:
                return f"available {avail} without MemAvailable"
            # Cached 4096 kB and SReclaimable 1024 kB from the short file.
            if cache * max(unit, 1) < 5120 * 1024 - slack * unit:
                return f"buff/cache {cache} lacks the file's 5 MiB"
        return None

    def setup(work):
        check.before = sysinfo()
    return Case(name, argv, stdout=None, setup=setup, check=check)


def free_cases():
    return [
        free_case("free in KiB by default", None, 1024),
        free_case("free -k", "-k", 1024),
        free_case("free -b in bytes", "-b", 1),
        free_case("free -m in MiB", "-m", 1 << 20),
        free_case("free -g in GiB", "-g", 1 << 30),
        free_case("free -h for people", "-h", 0),
        free_case("free looks only at the first letter", "-bx", 1),
        free_case("free ignores an argument without a dash", "x", 1024),
        Case("free with an unknown letter", ["free", "-x"], **usage_error("free")),
        Case("free with a lone dash", ["free", "-"], **usage_error("free")),
        Case("free writing to a full disk", ["free"], stdout=None,
             check=full_stdout(["free"], "free")),
    ]


# ---- time ----

NUM = r"\d+\.\d\d"
HMS = r"\d+m \d+\.\d\ds"
VERBOSE_LABELS = [
    ("Command being timed", None), ("User time (seconds)", NUM),
    ("System time (seconds)", NUM), ("Percent of CPU this job got", r"(\d+|\?)%"),
    ("Elapsed (wall clock) time (h:mm:ss or m:ss)", HMS),
    ("Average shared text size (kbytes)", r"\d+"), ("Average unshared data size (kbytes)", r"\d+"),
    ("Average stack size (kbytes)", r"\d+"), ("Average total size (kbytes)", r"\d+"),
    ("Maximum resident set size (kbytes)", r"\d+"), ("Average resident set size (kbytes)", r"\d+"),
    ("Major (requiring I/O) page faults", r"\d+"), ("Minor (reclaiming a frame) page faults", r"\d+"),
    ("Voluntary context switches", r"\d+"), ("Involuntary context switches", r"\d+"),
    ("Swaps", r"\d+"), ("File system inputs", r"\d+"), ("File system outputs", r"\d+"),
    ("Socket messages sent", r"\d+"), ("Socket messages received", r"\d+"),
    ("Signals delivered", r"\d+"), ("Page size (bytes)", "4096"), ("Exit status", None),
]


def verbose(command, status):
    body = []
    for label, rx in VERBOSE_LABELS:
        if label == "Command being timed":
            rx = re.escape(f'"{command}"')
        elif label == "Exit status":
            rx = str(status)
        body.append("\t" + re.escape(label) + ": " + rx)
    return "\n".join(body) + "\n"


PORTABLE = f"real {NUM}\nuser {NUM}\nsys {NUM}\n"
DEFAULT = f"real\t{HMS}\nuser\t{HMS}\nsys\t{HMS}\n"


def file_holds(name, rx):
    def check(work, result):
        with open(os.path.join(work, name)) as f:
            text = f.read()
        return None if re.fullmatch(rx, text) else f"{name} holds {text!r}"
    return check


def ignoring_sigchld(work, result):
    """time started with SIGCHLD ignored still learns the command's status."""
    p = subprocess.run(["time", "-f", "%x", "sh", "-c", "exit 5"], executable=args.pelmora,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    want = b"Command exited with non-zero status 5\n5\n"
    if p.returncode != 5 or p.stderr != want:
        return f"with SIGCHLD ignored: status {p.returncode}, stderr {p.stderr!r}"
    return None


def time_cases():
    sh3 = ["sh", "-c", "echo out; exit 3"]
    no_time = {"TIME": None}
    return [
        Case("time's default report", ["time", "true"], env=no_time,
             stderr=re.compile(DEFAULT)),
        Case("time -p on a failing command", ["time", "-p"] + sh3, stdout="out\n",
             stderr=re.compile("Command exited with non-zero status 3\n" + PORTABLE), status=3),
        Case("time -v", ["time", "-v", "sh", "-c", "exit 0"],
             stderr=re.compile(verbose("sh -c exit 0", 0))),
        Case("time -v shows the exit status", ["time", "-v", "false"],
             stderr=re.compile("Command exited with non-zero status 1\n" + verbose("false", 1)),
             status=1),
        Case("time -p wins over -v", ["time", "-v", "-p", "true"], stderr=re.compile(PORTABLE)),
        Case("time -v wins over -f", ["time", "-f", "x", "-v", "true"],
             stderr=re.compile(verbose("true", 0))),
        Case("time takes the format from TIME", ["time", "true"], env={"TIME": "[%x %C]"},
             stderr="[0 true]\n"),
        Case("time -f over TIME", ["time", "-f", "<%C>", "true", "a  b"], env={"TIME": "[%x]"},
             stderr="<true a  b>\n"),
        Case("time escapes", ["time", "-f", r"%%|%x|%Z|\t|\n|\\|%q|\q|%e|%U|%S", "sh", "-c",
                              "exit 4"],
             stderr=re.compile(r"Command exited with non-zero status 4\n%\|4\|4096\|\t\|\n\|\\\|"
                               r"\?q\|\?\\q\|" + NUM + r"\|" + NUM + r"\|" + NUM + "\n"),
             status=4),
        Case("time counters print as numbers", ["time", "-f", "%D %F %I %K %M %O %P %R %W %X "
                                                "%c %k %p %r %s %t %w %T %u %E", "true"],
             stderr=re.compile(r"(\d+ ){6}(\d+|\?)% (\d+ ){10}" + HMS + " " + HMS + " " + HMS + "\n")),
        Case("time with a lone % at the end", ["time", "-f", "a%", "true"], stderr="a?"),
        Case("time with a lone backslash at the end", ["time", "-f", "a\\", "true"],
             stderr="a?\\\n"),
        Case("time of a command killed by a signal",
             ["time", "-f", "%x", "sh", "-c", "kill -TERM $$"],
             stderr="Command terminated by signal 15\n0\n", status=15),
        Case("time of a command that is not there", ["time", "-p", "nosuch-prog-x"],
             env={"PATH": "/usr/bin:/bin"},
             stderr=re.compile("time: can't execute 'nosuch-prog-x': " + ENOENT +
                               "\nCommand exited with non-zero status 127\n" + PORTABLE),
             status=127),
        Case("time of a command that cannot run", ["time", "-f", "%x", "{WORK}"],
             stderr=re.compile("time: can't execute '.*': .*\n"
                               "Command exited with non-zero status 126\n126\n"), status=126),
        Case("time -o writes the report to a file", ["time", "-o", "rep", "-p"] + sh3,
             stdout="out\n", status=3,
             check=file_holds("rep", "Command exited with non-zero status 3\n" + PORTABLE)),
        Case("time -o truncates", ["time", "-o", "rep", "-f", "%x", "true"],
             setup=lambda w: open(os.path.join(w, "rep"), "w").write("old text\n"),
             check=file_holds("rep", "0\n")),
        Case("time -a -o appends", ["time", "-a", "-o", "rep", "-f", "%x", "true"],
             setup=lambda w: open(os.path.join(w, "rep"), "w").write("old\n"),
             check=file_holds("rep", "old\n0\n")),
        Case("time -o into a missing directory", ["time", "-o", "no/rep", "true"],
             stderr=f"time: can't open 'no/rep': {ENOENT}\n", status=1),
        Case("time stops its options at the command", ["time", "-f", "%x", "sh", "-a", "-c",
                                                       "exit 0"], stderr="0\n"),
        Case("time without a command", ["time"], **usage_error("time")),
        Case("time with only options", ["time", "-p"], **usage_error("time")),
        Case("time with SIGCHLD ignored", ["true"], check=ignoring_sigchld),
        Case("time -o on a full disk", ["time", "-o", "/dev/full", "true"],
             stderr=f"time: standard output: {ENOSPC}\n", status=1),
    ]


# ---- watch ----

def watch_session(argv, cols, cycles, env=None):
    # The session sets the terminal's size only after it has started the
    # program: a shell waits for that size before it starts watch.
    link_dir = tempfile.mkdtemp(prefix="pelw.")
    link = os.path.join(link_dir, argv[0])
    os.symlink(args.pelmora, link)
    wait_then_run = ['/bin/sh', '-c', 'while [ "$(stty size)" != "24 $0" ]; do sleep 0.02; done; '
                     'exec "$@"', str(cols), link] + argv[1:]
    s = PtySession(wait_then_run, env=dict(LC_ALL="C", **(env or UTC)), cols=cols)
    try:
        seen = b""
        for _ in range(cycles):
            seen += s.expect(b"hi\r\n", timeout=10)
    finally:
        os.kill(s.pid, signal.SIGTERM)
        s.wait()
        shutil.rmtree(link_dir, True)
    return seen


def stamp_near(text, before, after):
    t = time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S")) - time.timezone
    return int(before) - 1 <= t <= int(after) + 1


def watch_check(argv, cols, cycles, header):
    """header(width) gives the regex of one round's header (None: none)."""
    def check(work, result):
        before = time.time()
        out = watch_session(argv, cols, cycles)
        after = time.time()
        rounds = out.split(b"\x1b[H\x1b[J")
        if rounds[0] != b"" or len(rounds) != cycles + 1:
            return f"rounds: {out!r}"
        for r in rounds[1:]:
            rx = header(cols)
            text = r.decode()
            m = re.fullmatch((rx or "") + "hi\r\n", text)
            if not m:
                return f"round {text!r} against {rx!r}"
            if m.groupdict().get("stamp") and not stamp_near(m.group("stamp"), before, after):
                return f"time stamp {m.group('stamp')} not now"
        return None
    return check


def titled(period, command):
    def rx(width):
        head = f"Every {period}s: {command}".ljust(width + 12)
        if width <= 20:
            return re.escape(head) + "\r\n\r\n"
        return (re.escape(head[:width - 20]) +
                r"(?P<stamp>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\r\n\r\n")
    return rx


def watch_cases():
    return [
        Case("watch runs the command under a header", ["true"],
             check=watch_check(["watch", "-n", "0.2", "echo", "hi"], 80, 2,
                               titled("0.2", "echo hi"))),
        Case("watch -t has no header", ["true"],
             check=watch_check(["watch", "-t", "-n", ".1", "echo", "hi"], 80, 2, lambda w: "")),
        Case("watch on 20 columns has no time", ["true"],
             check=watch_check(["watch", "-n", "0.1", "echo", "hi"], 20, 1,
                               titled("0.1", "echo hi"))),
        Case("watch on 21 columns has the time", ["true"],
             check=watch_check(["watch", "-d", "-n", "0.1", "echo", "hi"], 21, 1,
                               titled("0.1", "echo hi"))),
        Case("watch's default period, through the shell", ["true"],
             check=watch_check(["watch", "echo", "h'i'"], 40, 1, titled("2.0", "echo h'i'"))),
        Case("watch without a command", ["watch"], **usage_error("watch")),
        Case("watch with a bad period", ["watch", "-n", "x", "true"],
             stderr="watch: invalid number 'x'\n", status=1),
        Case("watch with its output gone", ["true"],
             check=full_stdout(["watch", "-n", "0.1", "true"], "watch")),
    ]


# ---- outside: uptime's usage ----

def uptime_usage_cases():
    return [
        Case("uptime with an unknown option", ["uptime", "-x"],
             **usage_error("uptime", "uptime: invalid option -- 'x'\n")),
    ]


# ---- inside the namespaces: pidof, uptime, a short meminfo ----

UTMP = "/var/run/utmp"
RECORD = struct.Struct("<h2xi32s4s32s256shhiii4I20s")


def rec(kind, user=""):
    return RECORD.pack(kind, 1, b"tty1", b"", user.encode(), b"", 0, 0, 0, 0, 0,
                       0, 0, 0, 0, b"")


def boot_seconds():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def uptime_text(now, up, users, loads):
    tm = time.gmtime(now)
    out = f" {tm.tm_hour:02}:{tm.tm_min:02}:{tm.tm_sec:02} up "
    if up > 86399:
        days = up // 86400
        out += f"{days} day{'' if days == 1 else 's'}, "
    hours, minutes = up // 3600 % 24, up // 60 % 60
    out += f"{hours:2}:{minutes:02}" if hours else f"{minutes} min"
    out += f",  {users} users,  load average: "
    out += ", ".join(f"{x >> 16}.{(x & 0xffff) * 100 >> 16:02}" for x in loads) + "\n"
    return out


def uptime_case(name, target, users, link):
    """uptime with the system up for about target seconds (a time
    namespace moves the boot time) and users login records; link is a
    link named uptime to the executable."""
    def check(work, result):
        t0, u0, l0 = time.time(), boot_seconds(), sysinfo().loads
        argv = []
        shift = 0
        if target is not None:
            shift = int(target - u0)
            argv += ["unshare", "--time", "--boottime", str(shift)]
        p = subprocess.run(argv + [link], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=dict(os.environ, **UTC), timeout=30)
        t1, u1, l1 = time.time(), boot_seconds(), sysinfo().loads
        if p.returncode != 0 or p.stderr:
            return f"status {p.returncode}, stderr {p.stderr!r}"
        got = p.stdout.decode()
        # time() reads the clock's copy of the last tick, which may lag a
        # little behind the t0 read here.
        for now in range(int(t0) - 1, int(t1) + 2):
            for up in range(int(u0) + shift, int(u1) + shift + 2):
                for loads in (list(l0), list(l1)):
                    if got == uptime_text(now, up, users, loads):
                        return None
        return f"{got!r} not the time {t0:.0f}, uptime {u0 + shift:.0f}, loads {list(l0)}"
    logins = (rec(7, "alice"), rec(7, "bob"), rec(7, ""), rec(6, "LOGIN"), rec(8, "carol"))
    return Case(name, ["true"], check=check, setup=records(*logins[:5 if users else 0]))


def records(*items):
    def setup(work):
        with open(UTMP, "wb") as f:
            f.write(b"".join(items))
    return setup


def uptime_since_check(work, result):
    got = result.stdout.decode()
    m = re.fullmatch(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\n", got)
    if not m:
        return f"{got!r}"
    boot = time.time() - boot_seconds()
    t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) - time.timezone
    return None if abs(t - boot) <= 2 else f"boot {m.group(1)} is not {boot:.0f}"


def time_ns_usable():
    try:
        return subprocess.run(["unshare", "--time", "--boottime", "1", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def uptime_cases(link):
    cases = [
        uptime_case("uptime counts named user processes", None, 2, link),
        uptime_case("uptime without login records", None, 0, link),
        Case("uptime -s", ["uptime", "-s"], env=UTC, stdout=None, check=uptime_since_check),
        Case("uptime ignores operands", ["uptime", "-s", "x"], env=UTC, stdout=None,
             check=uptime_since_check),
        Case("uptime writing to a full disk", ["uptime"], stdout=None,
             check=full_stdout(["uptime"], "uptime")),
    ]
    if time_ns_usable():
        cases += [
            uptime_case("uptime after exactly one day", 86400 + 2 * 3600 + 30 * 60 + 20, 0, link),
            uptime_case("uptime after three days", 3 * 86400 + 5 * 60 + 20, 0, link),
            uptime_case("uptime below one hour", 42 * 60 + 20, 0, link),
            uptime_case("uptime with double-digit hours", 13 * 3600 + 7 * 60 + 20, 0, link),
            uptime_case("uptime below one minute", 20, 0, link),
        ]
    else:
        print("skipped: no time namespaces for other boot times")
    return cases


class Programs:
    """Processes for pidof to find, started (and ended) by the test."""

    def __init__(self, top):
        self.procs = {}
        sleeper = shutil.which("sleep")
        self.long_name = "a-sleeper-with-a-long-name"
        for name in ("pelsleeper", self.long_name):
            shutil.copy(sleeper, os.path.join(top, name))
        self.script = os.path.join(top, "pelscript")
        self.long_script = os.path.join(top, "pel-script-with-a-long-name")
        for path in (self.script, self.long_script):
            with open(path, "w") as f:
                f.write("#!/bin/sh\nsleep 60\nexit 0\n")
            os.chmod(path, 0o755)
        self.top = top
        for key, argv in (("pelsleeper", [os.path.join(top, "pelsleeper"), "60"]),
                          ("pelsleeper2", [os.path.join(top, "pelsleeper"), "60"]),
                          ("long", [os.path.join(top, self.long_name), "60"]),
                          ("script", [self.script]),
                          ("long_script", [self.long_script])):
            self.procs[key] = subprocess.Popen(argv)
        # Until a script's shell has started its sleep, the child it forked
        # for it still bears the script's name.
        for key in ("script", "long_script"):
            self.wait_for_sleep_child(self.procs[key].pid)

    @staticmethod
    def wait_for_sleep_child(pid, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    children = f.read().split()
                for child in children:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        if os.path.basename(f.read().split(b"\0")[0]) == b"sleep":
                            return
            except OSError:
                pass
            time.sleep(0.005)
        raise RuntimeError(f"the script {pid} did not start its sleep")

    def pid(self, key):
        return self.procs[key].pid

    def stop(self):
        for p in self.procs.values():
            p.kill()
            p.wait()


def pidof_cases(progs):
    pid = progs.pid
    sleepers = " ".join(str(p) for p in sorted((pid("pelsleeper"), pid("pelsleeper2")),
                                               reverse=True))
    return [
        Case("pidof prints the newest first", ["pidof", "pelsleeper"], stdout=sleepers + "\n"),
        Case("pidof of two names on one line", ["pidof", "pelscript", "pelsleeper"],
             stdout=f"{pid('script')} {sleepers}\n"),
        Case("pidof keeps the order of the names", ["pidof", "pelsleeper", "nosuch", "pelscript"],
             stdout=f"{sleepers} {pid('script')}\n"),
        Case("pidof finds a name longer than 15 bytes", ["pidof", progs.long_name],
             stdout=f"{pid('long')}\n"),
        Case("pidof finds a long script by its interpreter's argument",
             ["pidof", os.path.basename(progs.long_script)], stdout=f"{pid('long_script')}\n"),
        Case("pidof by the full path of the program",
             ["pidof", os.path.join(progs.top, progs.long_name)], stdout=f"{pid('long')}\n"),
        Case("pidof without a match", ["pidof", "nosuch-program"], stdout="", status=1),
        Case("pidof without names", ["pidof"], stdout="", status=1),
        Case("pidof takes dashes as names", ["pidof", "-s", "-o", "%PPID"], stdout="", status=1),
        Case("pidof writing to a full disk", ["pidof", "pelsleeper"], stdout=None,
             check=full_stdout(["pidof", "pelsleeper"], "pidof")),
    ]


SHORT_MEMINFO = ("MemTotal:        1000 kB\nCached:             4096 kB\n"
                 "SReclaimable:       1024 kB\n")


def inside():
    top = tempfile.mkdtemp(prefix="pt")
    os.chmod(top, 0o755)
    failed = 0
    progs = None
    try:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.dirname(UTMP)], check=True)
        progs = Programs(top)
        link = os.path.join(top, "uptime")
        os.symlink(args.pelmora, link)
        tables = [pidof_cases(progs), uptime_cases(link)]
        short = os.path.join(top, "meminfo")
        with open(short, "w") as f:
            f.write(SHORT_MEMINFO)
        if subprocess.run(["mount", "--bind", short, "/proc/meminfo"]).returncode == 0:
            tables.append([free_case("free without MemAvailable", "-b", 1, short_meminfo=True),
                           free_case("free -k without MemAvailable", "-k", 1024,
                                     short_meminfo=True)])
        else:
            print("skipped: free with a short meminfo")
        for cases in tables:
            try:
                run_table(args, cases)
            except SystemExit as e:
                failed += e.code != 0
    finally:
        if progs:
            progs.stop()
        shutil.rmtree(top, True)
    sys.exit(1 if failed else 0)


def outside():
    failed = 0
    for cases in (free_cases(), time_cases(), watch_cases(), uptime_usage_cases()):
        try:
            run_table(args, cases)
        except SystemExit as e:
            failed += e.code != 0
    if have_namespaces():
        cmd = ns_prefix(mount=True, pid=True) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora, "--inside"]
        if args.pattern:
            cmd += ["-k", args.pattern]
        failed += subprocess.run(cmd).returncode != 0
    else:
        print("skipped: no namespaces for pidof and uptime")
    sys.exit(1 if failed else 0)


if args.inside:
    inside()
else:
    outside()
