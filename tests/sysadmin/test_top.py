#!/usr/bin/env python3
# top: argument errors on the host, then batch screens and the keys on a
# pseudo-terminal inside a PID namespace of the test's own (fresh /proc),
# where this script runs again as process 1 (--inside) beside one process
# of its own:
#
#   1  this script        2  sleep 1000 1 1 1 ... (a command line longer
#                            than the widest screen)
#
# and each top it starts; process 1 also runs a second thread (shown with
# -H and after the h key).  top runs through a link named top, so its own
# name is top.  The %CPU column depends on the machine's load and is only
# checked for its shape.
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, PtySession, VtScreen, have_namespaces,  # noqa: E402
                        main_args, ns_prefix, run_table, wait_for)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) run the namespace cases")


args = main_args(extra_options)


def host_cases():
    return [
        Case("bad count", ["top", "-b", "-n", "x"], stderr="top: invalid number 'x'\n", status=1),
        Case("bad count without dashes", ["top", "b", "n", "x"],
             stderr="top: invalid number 'x'\n", status=1),
        Case("bad delay", ["top", "-b", "-d", "1q"], stderr="top: invalid number '1q'\n",
             status=1),
        Case("unknown option", ["top", "-x"],
             stderr="top: invalid option -- 'x'\n" + usage("top"), status=1),
        Case("unknown option without a dash", ["top", "x"],
             stderr="top: invalid option -- 'x'\n" + usage("top"), status=1),
    ]


# ---- inside the namespace ----

HEADER = "  PID  PPID USER     STAT   VSZ %VSZ %CPU COMMAND"
MEM = re.compile(r"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached\Z")
CPU = re.compile(r"CPU:(?:[ \d]{3}\d% \w+){7}\Z")
SLEEP_ARGS = ["sleep", "1000"] + ["1"] * 300
THREAD = None   # the second thread of process 1 (its id)


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def mem_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1])
    raise AssertionError("no MemTotal")


def fixed_part(pid):
    """The columns of pid's line before %CPU, as top must show them while
    the process sleeps."""
    st = stat_fields(pid)
    ppid, nice, vsize = int(st[1]), int(st[16]), int(st[20])
    uid = os.stat(f"/proc/{pid}").st_uid
    user = pwd.getpwuid(uid).pw_name[:8]
    state = "S" + " " + ("N" if nice > 0 else "<" if nice < 0 else " ")
    kib = vsize // 1024
    if kib >= 100000:
        return None
    pvsz = (kib * 100 + mem_total() // 2) // mem_total()
    return f"{pid:5} {ppid:5} {user:<8.8} {state}  {kib:5}{pvsz:4}%"


def check_screens(out, count, top_argv):
    """Problems with count batch screens of out (text), or []."""
    problems = []
    if "\x1b" in out:
        problems.append("escape sequence in batch output")
    if not out.endswith("\n\n"):
        problems.append("output does not end with an empty line")
    lines = out[:-2].split("\n")
    screens = []
    for i, line in enumerate(lines):
        if line.startswith("Mem: "):
            screens.append(i)
    if len(screens) != count:
        return problems + [f"{len(screens)} screens, wanted {count}"]
    screens.append(len(lines))
    top_pid = None
    for n in range(count):
        scr = lines[screens[n]:screens[n + 1]]
        if not MEM.match(scr[0]):
            problems.append(f"screen {n}: line 1 {scr[0]!r}")
        if not CPU.match(scr[1]) or " usr" not in scr[1] or not scr[1].endswith("% sirq"):
            problems.append(f"screen {n}: line 2 {scr[1]!r}")
        with open("/proc/loadavg") as f:
            fields = len(f.read().split())
        if not re.match(r"Load average: \S+" + r" \S+" * (fields - 1) + r"\Z", scr[2]):
            problems.append(f"screen {n}: line 3 {scr[2]!r}")
        if scr[3] != HEADER:
            problems.append(f"screen {n}: header {scr[3]!r}")
        procs = scr[4:]
        pids = [int(p[:5]) for p in procs]
        if len(pids) != 3 or pids.index(1) > pids.index(2):
            problems.append(f"screen {n}: pids {pids}")
            continue
        for line in procs:
            pid = int(line[:5])
            if not re.match(r".{36}[ \d]{3}\d% ", line):
                problems.append(f"screen {n}: %CPU column of {line!r}")
            cmd = line[42:]
            if pid in (1, 2):
                want = fixed_part(pid)
                # Process 1 reads top's output, so it may be running, and
                # its memory may grow or shrink by a page between top's
                # reading and this one: its size is only a number here
                # (sleep's, which stays put, is checked to the kilobyte).
                if want and pid == 1:
                    if line[21] == "R":
                        want = want[:21] + "R" + want[22:]
                    if re.fullmatch(r"[ \d]{4}\d[ \d]{3}\d%", line[26:36]):
                        want = want[:26] + line[26:36]
                if want and line[:36] != want:
                    problems.append(f"screen {n}: {line[:36]!r}, wanted {want!r}")
            if pid == 1 and os.path.basename(__file__) not in cmd:
                problems.append(f"screen {n}: command of 1: {cmd!r}")
            if pid == 2:
                full = " ".join(SLEEP_ARGS)
                if cmd != full[:446 - 42] or len(line) != 446:
                    problems.append(f"screen {n}: sleep's line is {len(line)} long: {cmd[:60]!r}...")
            if pid not in (1, 2):
                top_pid = top_pid or pid
                if pid != top_pid or not re.match(rf"{pid:5}     1 root     R", line) \
                        or cmd != " ".join(top_argv):
                    problems.append(f"screen {n}: top's line {line!r}")
    return problems


def batch_cases(top_path):
    failed = 0
    runs = [("batch, two screens", ["top", "-b", "-n", "2", "-d", "0"], 2),
            ("arguments without dashes", ["top", "b", "n", "2", "d", "0"], 2),
            ("dashes inside a group and before values", ["top", "-bn", "-1"], 1)]
    for name, argv, count in runs:
        p = subprocess.run(argv, executable=top_path, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        problems = check_screens(p.stdout.decode(errors="replace"), count, argv)
        if p.returncode != 0 or p.stderr:
            problems.append(f"status {p.returncode}, stderr {p.stderr!r}")
        if problems:
            failed += 1
            print(f"FAIL {name}\n  " + "\n  ".join(problems))
            print(p.stdout.decode(errors="replace")[:3000])
    # Threads: process 1's second thread is listed under its own id.
    p = subprocess.run(["top", "-b", "-n", "1", "-H"], executable=top_path,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pids = [int(line[:5]) for line in p.stdout.decode(errors="replace").split("\n")[4:]
            if re.match(r"\s*\d+ ", line)]
    if p.returncode != 0 or p.stderr or len(pids) != 4 or not {1, 2, THREAD} <= set(pids):
        failed += 1
        print(f"FAIL batch -H: status {p.returncode}, stderr {p.stderr!r}, ids {pids}, "
              f"thread {THREAD}")
    print(f"{len(runs) + 1 - failed}/{len(runs) + 1} batch cases passed")
    return failed


def proc_state(pid):
    return stat_fields(pid)[0]


def rows_pids(screen):
    out = []
    for line in screen.lines()[4:]:
        if re.match(r"\s*\d+ ", line):
            out.append(int(line[:5]))
    return out


def terminal_cases(top_path):
    """Keys and a small terminal on a pseudo-terminal."""
    failed = 0

    def raw(s):
        lflag = termios.tcgetattr(s.fd)[3]
        return not (lflag & (termios.ICANON | termios.ECHO))

    cases = []

    def small_terminal():
        s = PtySession(["top", "-d", "0.05"], executable=top_path, rows=4, cols=80)
        # Raw mode on and top asleep: it waits for a bigger terminal.
        wait_for(lambda: raw(s), "raw mode")
        wait_for(lambda: proc_state(s.pid) == "S", "top asleep")
        s.resize(24, 80)
        seen = s.expect(HEADER)
        if not seen.startswith(b"\x1b[H\x1b[JMem: "):
            raise AssertionError(f"output before the first screen: {seen[:80]!r}")
        s.send("q")
        wait_for(lambda: not raw(s), "the terminal restored", 30)
        status = s.wait(30)
        if status != 0:
            raise AssertionError(f"status {status}")
    cases.append(("a terminal of 4 lines waits until it grows; q restores it", small_terminal))

    def keys():
        s = PtySession(["top", "-d", "1000"], executable=top_path, rows=24, cols=80)
        screen = VtScreen(24, 80)
        s.watch(screen, lambda sc: len(rows_pids(sc)) == 3)
        if screen.line(3) != HEADER:
            raise AssertionError("header row: " + screen.dump())
        me = s.pid

        def shows(pids):
            s.watch(screen, lambda sc: rows_pids(sc) == pids, timeout=60)
        s.send("n")
        shows([me, 2, 1])
        s.send("r")
        shows([1, 2, me])
        s.send("\x1b[B")         # Down
        shows([2, me])
        s.send("\x1b[6~")        # Page Down: half the screen, clamped to the last
        shows([me])
        s.send("\x1b[H")         # Home
        shows([1, 2, me])
        s.send("R")              # upper case too
        shows([me, 2, 1])
        s.send("q")
        wait_for(lambda: not raw(s), "the terminal restored", 30)
        if s.wait(30) != 0:
            raise AssertionError(f"status {s.status}")
    cases.append(("sort keys, reverse, scroll, q", keys))

    def one_row():
        # Five lines leave room for one process: End goes to count - lines / 2.
        s = PtySession(["top", "-d", "1000"], executable=top_path, rows=5, cols=80)
        screen = VtScreen(5, 80)
        s.watch(screen, lambda sc: len(rows_pids(sc)) == 1)
        me = s.pid

        def shows(pids):
            s.watch(screen, lambda sc: rows_pids(sc) == pids, timeout=60)
        s.send("n")              # by pid, larger first: top, 2, 1
        shows([me])
        s.send("\x1b[F")         # End: 3 - 5 / 2
        shows([2])
        s.send("\x1b[H")         # Home
        shows([me])
        s.send("\x1b[4~")        # End (the other spelling)
        shows([2])
        s.send("\x1b[1~")        # Home (the other spelling)
        shows([me])
        s.send("h")              # threads: top, the thread, 2, 1
        s.send("\x1b[B")         # Down
        shows([THREAD])
        s.send("H")              # threads off: top, 2, 1
        shows([2])
        s.send("q")
        wait_for(lambda: not raw(s), "the terminal restored", 30)
        if s.wait(30) != 0:
            raise AssertionError(f"status {s.status}")
    cases.append(("End key, thread toggle on a one-row screen", one_row))

    for name, fn in cases:
        if args.pattern and args.pattern not in name:
            continue
        try:
            fn()
        except AssertionError as e:
            failed += 1
            print(f"FAIL {name}\n  {e}")
    print(f"{len(cases) - failed}/{len(cases)} terminal cases passed")
    return failed


def inside():
    if os.getpid() != 1:
        raise SystemExit("not process 1 of a PID namespace")
    work = tempfile.mkdtemp(prefix="top")
    os.chmod(work, 0o755)
    exe = os.path.join(work, "pelmora")
    shutil.copy(args.pelmora, exe)
    top_path = os.path.join(work, "top")
    os.symlink("pelmora", top_path)
    for name in ("COLUMNS", "LINES"):
        os.environ.pop(name, None)
    sleeper = subprocess.Popen(SLEEP_ARGS, stdin=subprocess.DEVNULL)
    global THREAD
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait, daemon=True)
    thread.start()
    THREAD = thread.native_id
    failed = 0
    try:
        if sleeper.pid != 2:
            raise SystemExit(f"sleep got pid {sleeper.pid}")
        wait_for(lambda: proc_state(2) == "S", "sleep asleep")
        if not args.pattern or "batch" in args.pattern:
            failed += batch_cases(top_path)
        failed += terminal_cases(top_path)
    finally:
        sleeper.kill()
        sleeper.wait()
        shutil.rmtree(work, True)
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
        if args.pattern:
            cmd += ["-k", args.pattern]
        failed += subprocess.run(cmd, start_new_session=True).returncode != 0
    else:
        print("skipped: no PID namespace for the listings")
    sys.exit(1 if failed else 0)


if args.inside:
    inside()
else:
    outside()
