#!/usr/bin/env python3
# acpid, microcom, dmesg, resume and nuke.
#
# The script runs itself again inside a private mount namespace: a tmpfs
# over /dev (the host's null, tty and pts bound in) holds FIFOs as
# /dev/input/eventN for acpid, tmpfs over /sys/power takes what resume
# writes, and tmpfs over the lock directory takes microcom's locks.  The
# serial line is a pseudo-terminal the test holds.  dmesg only reads the
# host's kernel log, and its level change runs where it is refused.
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import SyslogCatcher, main_args, ns_prefix, run_named_cases, wait_for  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is a scratch directory")


args = main_args(extra_options)


def run(argv, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 60)
    return subprocess.run(argv, executable=args.pelmora, **kw)


def case_dmesg():
    problems = []
    plain = run(["dmesg", "-s", "100"])
    raw = run(["dmesg", "-r"])
    if plain.returncode == 1 and b"klogctl" in plain.stderr:
        return []  # the kernel log is closed to this container
    lines = [l for l in plain.stdout.split(b"\n") if l]
    if plain.returncode or not lines or any(l.startswith(b"<") and l[1:2].isdigit()
                                            for l in lines):
        problems.append(f"plain: {plain.returncode} {plain.stdout[:200]!r}")
    if len(plain.stdout) > 16384 + 1:
        problems.append(f"-s 100 read {len(plain.stdout)} bytes, more than 16384")
    if raw.returncode or not raw.stdout.startswith(b"<") or not raw.stdout.endswith(b"\n"):
        problems.append(f"raw: {raw.returncode} {raw.stdout[:100]!r}")
    refused = subprocess.run(["unshare", "-r", args.pelmora, "dmesg", "-n", "1"],
                             capture_output=True, timeout=60)
    if (refused.returncode, refused.stderr) != (1, b"dmesg: klogctl: Operation not permitted\n"):
        problems.append(f"-n without the right: {refused.returncode} {refused.stderr!r}")
    return problems


def outside():
    failed = []
    if case_dmesg():
        failed = case_dmesg()
        print("FAIL dmesg\n  " + "\n  ".join(failed))
    if os.geteuid() != 0:
        print("the other cases are skipped: the test's namespaces need root")
        sys.exit(1 if failed else 0)
    top = tempfile.mkdtemp(prefix="pelevents.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        status = subprocess.run(cmd).returncode
        sys.exit(1 if failed or status else 0)
    finally:
        shutil.rmtree(top, ignore_errors=True)


# ---- acpid ------------------------------------------------------------------

EVENT = struct.Struct("llHHi")  # this machine's input event record


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def case_acpid_text_events(top):
    """-e: the last 9 characters of a line go, the first built-in record
    matches, the built-in PWRF action runs in the configuration directory;
    a line that the cut leaves empty is ignored."""
    problems = []
    conf = os.path.join(top, "acpi-text")
    marker = os.path.join(top, "pwrf-ran")
    write_script(os.path.join(conf, "PWRF", "00000080"), f"pwd > {marker}\n")
    events = os.path.join(top, "events.txt")
    with open(events, "w") as f:
        f.write("123456789\nbutton/power PWRF 00000080 00000001\n")
    log = os.path.join(top, "acpid-text.log")
    pidfile = os.path.join(top, "acpid.pid")
    p = run(["acpid", "-f", "-c", conf, "-e", events, "-l", log, "-a", "/nonexistent",
             "-M", "/nonexistent", "-p", pidfile])
    if p.returncode != 0:
        problems.append(f"status {p.returncode} {p.stderr!r}")
    wait_for(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0, "the action")
    with open(marker) as f:
        if f.read().strip() != conf:
            problems.append("the action did not run in the configuration directory")
    with open(log) as f:
        logged = f.read()
    if logged != "acpid: PWRF/00000080\n":
        problems.append(f"log file: {logged!r}")
    if stat.S_IMODE(os.stat(log).st_mode) & 0o007:
        problems.append("the log file is open to others")
    if os.path.exists(pidfile):
        problems.append("the pid file was left behind")
    return problems


def case_acpid_input_devices(top):
    """Binary events from /dev/input/event0 and event1: a map and action
    file from disk, a directory action run by run-parts, value 2 ignored,
    a description without an action is tried as a path."""
    problems = []
    conf = os.path.join(top, "acpi-bin")
    ran = os.path.join(top, "parts-ran")
    write_script(os.path.join(conf, "power.d", "10-note"), f"echo \"$0\" >> {ran}\n")
    amap = os.path.join(top, "acpi.map")
    with open(amap, "w") as f:
        f.write("# type name, type, code name, code, value, description\n"
                "EV_KEY 0x1 KEY_POWER 116 1 button/power PWRF 00000080\n"
                "EV_SW 0x5 SW_LID 0 1 button/lid LID0 00000080\n")
    actions = os.path.join(top, "acpid.conf")
    with open(actions, "w") as f:
        f.write("PWRF  power.d  \n")
    os.makedirs("/dev/input", exist_ok=True)
    for name in ("event0", "event1"):
        os.mkfifo(os.path.join("/dev/input", name))
    p = subprocess.Popen([args.pelmora, "acpid", "-d", "-c", conf, "-a", actions, "-M", amap,
                          "-p", os.path.join(top, "acpid2.pid")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        w0 = os.open("/dev/input/event0", os.O_WRONLY)
        w1 = os.open("/dev/input/event1", os.O_WRONLY)
        os.write(w0, EVENT.pack(0, 0, 1, 116, 2))  # auto-repeat: ignored
        os.write(w0, EVENT.pack(0, 0, 1, 116, 1))
        os.write(w1, EVENT.pack(0, 0, 5, 0, 1))
        os.close(w0)
        os.close(w1)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
        for name in ("event0", "event1"):
            os.unlink(os.path.join("/dev/input", name))
    want = ("acpid: power.d\nacpid: button/lid LID0 00000080\n"
            "acpid: button/lid LID0 00000080: No such file or directory\n")
    if p.returncode != 0 or sorted(err.decode().splitlines()) != sorted(want.splitlines()):
        problems.append(f"status {p.returncode}, stderr {err!r}")
    wait_for(lambda: os.path.exists(ran), "the run-parts action")
    with open(ran) as f:
        if f.read() != "./power.d/10-note\n":
            problems.append("the directory action ran more or less than once")
    return problems


def case_acpid_no_source(top):
    p = run(["acpid", "-d", "-c", top, "-e", os.path.join(top, "missing")])
    want = f"acpid: {top}/missing: No such file or directory\n".encode()
    return [] if (p.returncode, p.stderr) == (1, want) else [f"got {p.returncode} {p.stderr!r}"]


# ---- microcom ---------------------------------------------------------------

def read_until(fd, wanted, timeout=30):
    got = b""
    deadline = time.monotonic() + timeout
    while wanted not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"waiting for {wanted!r}, have {got!r}")
        got += os.read(fd, 4096)
    return got


def microcom(line, *options):
    r, w = os.pipe()
    p = subprocess.Popen([args.pelmora, "microcom"] + list(options) + [line], stdin=r,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    return p, w


def case_microcom(top):
    """Bytes both ways, the lock file while the session runs, Ctrl-X ends
    it with 0; with -X, Ctrl-X and NUL reach the line and -t ends it."""
    problems = []
    master, slave = os.openpty()
    line = os.ttyname(slave)
    lock = "/var/lock/LCK.." + os.path.basename(line)
    try:
        p, w = microcom(line, "-s", "115200")
        os.write(w, b"hello")
        read_until(master, b"hello")
        with open(lock) as f:
            if f.read() != "%4d\n" % p.pid:
                problems.append("lock file content")
        os.write(master, b"from the line")
        out = read_until(p.stdout.fileno(), b"from the line")
        os.write(w, b"\x18")
        rest, err = p.communicate(timeout=60)
        out += rest
        if p.returncode != 0 or out != b"from the line" or err:
            problems.append(f"session: {p.returncode} {out!r} {err!r}")
        if os.path.exists(lock):
            problems.append("lock file left behind")
        p, w = microcom(line, "-X", "-t", "300")
        os.write(w, b"a\x18b\0c")
        os.close(w)
        read_until(master, b"a\x18b\0c")
        out, err = p.communicate(timeout=60)
        if p.returncode != 0:
            problems.append(f"-X -t: status {p.returncode} {err!r}")
    finally:
        os.close(master)
        os.close(slave)
    return problems


def case_microcom_failures(top):
    """Someone else's lock; a line that cannot be opened (the lock goes);
    a signal ends the session with its number."""
    problems = []
    with open("/var/lock/LCK..busy", "w") as f:
        f.write("  1\n")
    p = run(["microcom", "/dev/busy"], stdin=subprocess.DEVNULL)
    if (p.returncode, p.stderr) != (1, b"microcom: can't create '/var/lock/LCK..busy'\n"):
        problems.append(f"locked: {p.returncode} {p.stderr!r}")
    p = run(["microcom", "/dev/no-such-line"], stdin=subprocess.DEVNULL)
    if p.returncode != 1 or b"no-such-line" not in p.stderr:
        problems.append(f"missing line: {p.returncode} {p.stderr!r}")
    if os.path.exists("/var/lock/LCK..no-such-line"):
        problems.append("lock left behind for a line that could not be opened")
    master, slave = os.openpty()
    try:
        p, w = microcom(os.ttyname(slave))
        os.write(w, b"x")
        read_until(master, b"x")
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=60)
        os.close(w)
        if p.returncode != signal.SIGTERM:
            problems.append(f"SIGTERM: status {p.returncode}")
    finally:
        os.close(master)
        os.close(slave)
    return problems


# ---- resume and nuke ----------------------------------------------------------

def case_resume(top):
    problems = []
    for argv, resume, offset in ((["8:3"], "8:3", None), (["803", "0x10"], "8:3", "16"),
                                 (["/dev/loop0"], "7:0", None)):
        if argv[0].startswith("/dev/") and not os.path.exists(argv[0]):
            continue
        for name in ("resume", "resume_offset"):
            open(os.path.join("/sys/power", name), "w").close()
        p = run(["resume"] + argv)
        with open("/sys/power/resume") as f:
            got = f.read()
        with open("/sys/power/resume_offset") as f:
            got_offset = f.read() or None
        if (p.returncode, got, got_offset) != (1, resume, offset):
            problems.append(f"{argv}: {p.returncode} {got!r} {got_offset!r} {p.stderr!r}")
    p = run(["resume", "/dev/null"])
    if (p.returncode, p.stderr) != (1, b"resume: invalid resume device: /dev/null\n"):
        problems.append(f"character device: {p.returncode} {p.stderr!r}")
    p = run(["resume"])
    if p.returncode != 1 or b"Usage" not in p.stderr + p.stdout:
        problems.append(f"no operand: {p.returncode}")
    return problems


def case_nuke(top):
    problems = []
    tree = os.path.join(top, "tree")
    os.makedirs(os.path.join(tree, "a", "b"))
    os.symlink("/etc", os.path.join(tree, "a", "link-out"))
    with open(os.path.join(tree, "a", "b", "f"), "w") as f:
        f.write("x")
    os.chmod(os.path.join(tree, "a", "b"), 0o500)
    p = run(["nuke", tree, os.path.join(top, "missing")])
    if p.returncode or os.path.lexists(tree) or not os.path.isdir("/etc"):
        problems.append(f"tree: {p.returncode} {p.stderr!r}")
    busy = os.path.join(top, "busy")
    os.makedirs(os.path.join(busy, "mnt"))
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(busy, "mnt")], check=True)
    try:
        p = run(["nuke", busy])
        if p.returncode != 1 or not p.stderr:
            problems.append(f"a removal that failed: {p.returncode} {p.stderr!r}")
    finally:
        subprocess.run(["umount", os.path.join(busy, "mnt")])
    return problems


def inside(top):
    dev = SyslogCatcher(top)  # a private /dev for the event FIFOs
    lock_dir = os.path.realpath("/var/lock")
    mounted = [lock_dir, "/sys/power"]
    for d in mounted:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)

    def close():
        for d in mounted:
            subprocess.run(["umount", d])
        dev.close()

    cases = [("acpid text events", case_acpid_text_events),
             ("acpid input devices", case_acpid_input_devices),
             ("acpid without a source", case_acpid_no_source),
             ("microcom", case_microcom), ("microcom failures", case_microcom_failures),
             ("resume", case_resume), ("nuke", case_nuke)]
    run_named_cases([(name, lambda fn=fn: fn(top)) for name, fn in cases], args.pattern, close)


if args.inside:
    inside(args.inside)
else:
    outside()
