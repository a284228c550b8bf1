#!/usr/bin/env python3
# svc and svok against supervise directories made here: the ok and
# control pipes are held open for reading by this process (or left
# without a reader, as a stopped supervisor leaves them), the status file
# holds the bytes each case needs.  Then once end to end against runsv.
# ctest-labels: smoke
import errno
import os
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, can_run_in_nobodys_directory,  # noqa: E402
                        in_nobodys_directory_case, main_args, run, run_table, wait_for)

args = main_args()
ENOENT = os.strerror(errno.ENOENT)

# Read ends of the pipes held open per work directory.
readers = {}


def status_bytes(want=b"u", got_term=0, pid=0, state=1, size=20):
    rec = struct.pack(">Q", 2**62 + int(time.time()) + 10) + b"\0\0\0\0"
    rec += struct.pack("=I", pid) + b"\0" + want + bytes([got_term, state])
    return rec[:size]


def service(work, name, ok=True, control=True, supervise=True, **status):
    d = os.path.join(work, name)
    os.makedirs(d)
    if not supervise:
        return
    sv = os.path.join(d, "supervise")
    os.mkdir(sv)
    os.mkfifo(os.path.join(sv, "ok"))
    os.mkfifo(os.path.join(sv, "control"))
    with open(os.path.join(sv, "status"), "wb") as f:
        f.write(status_bytes(**status))
    held = readers.setdefault(work, {})
    if ok:
        held[name + "/ok"] = os.open(os.path.join(sv, "ok"), os.O_RDONLY | os.O_NONBLOCK)
    if control:
        held[name + "/control"] = os.open(os.path.join(sv, "control"),
                                          os.O_RDONLY | os.O_NONBLOCK)


def services(*wanted):
    """setup: services given as names or (name, {options})."""
    def setup(work):
        for s in wanted:
            name, opts = (s, {}) if isinstance(s, str) else s
            service(work, name, **opts)
    return setup


def sent(expected):
    """check: what each service's control pipe received; closes the pipes."""
    def check(work, result):
        held = readers.pop(work, {})
        got = {}
        for key, fd in held.items():
            if key.endswith("/control"):
                try:
                    got[key[:-8]] = os.read(fd, 64)
                except BlockingIOError:
                    got[key[:-8]] = b""
        for fd in held.values():
            os.close(fd)
        return None if got == expected else f"control pipes got {got}, expected {expected}"
    return check


W = "{WORK}"
cases = [
    # Letters go out in the fixed order u d o p c h a i t k x, once each.
    Case("letter order", ["svc", "-xtu", "-x", f"{W}/s"], setup=services(("s", {"want": b"d"})),
         check=sent({"s": b"utx"})),
    Case("all letters", ["svc", "-kitahcpodux", f"{W}/s"],
         setup=services(("s", {"want": b"?"})), check=sent({"s": b"udopchaitkx"})),
    # A letter the supervisor already wants is not sent; 'd' only when
    # TERM went out already.
    Case("want equals letter skipped", ["svc", "-u", f"{W}/s"], setup=services("s"),
         check=sent({"s": b""})),
    Case("down with term sent skipped", ["svc", "-d", f"{W}/s"],
         setup=services(("s", {"want": b"d", "got_term": 1})), check=sent({"s": b""})),
    Case("down without term resent", ["svc", "-d", f"{W}/s"],
         setup=services(("s", {"want": b"d", "got_term": 0})), check=sent({"s": b"d"})),
    # One failing service: the others still get the letter, then svc stops.
    Case("failure ends after list", ["svc", "-ux", f"{W}/a", f"{W}/missing", f"{W}/b"],
         setup=services(("a", {"want": b"d"}), ("b", {"want": b"d"})),
         stdout=f"fail: {W}/missing: can't change to service directory: {ENOENT}\n",
         status=1, check=sent({"a": b"u", "b": b"u"})),
    # Supervisor not running: the ok pipe has no reader.
    Case("x on stopped supervisor", ["svc", "-x", f"{W}/s"],
         setup=services(("s", {"ok": False})),
         stdout=f"ok: {W}/s: runsv not running\n", check=sent({"s": b""})),
    Case("u on stopped supervisor", ["svc", "-u", f"{W}/s"],
         setup=services(("s", {"ok": False, "want": b"d"})),
         stdout=f"fail: {W}/s: runsv not running\n", status=1, check=sent({"s": b""})),
    Case("control without reader", ["svc", "-u", f"{W}/s"],
         setup=services(("s", {"control": False, "want": b"d"})),
         stdout=f"fail: {W}/s: runsv not running\n", status=1, check=sent({})),
    Case("status of 19 bytes", ["svc", "-u", f"{W}/s"],
         setup=services(("s", {"size": 19, "want": b"d"})),
         stdout=f"warning: {W}/s: can't read supervise/status: bad format\n", status=1,
         check=sent({"s": b""})),
    Case("empty status", ["svc", "-u", f"{W}/s"],
         setup=services(("s", {"size": 0})),
         stdout=f"warning: {W}/s: can't read supervise/status: bad format\n", status=1,
         check=sent({"s": b""})),
    Case("no supervise directory", ["svc", "-u", f"{W}/s"],
         setup=services(("s", {"supervise": False})),
         stdout=f"warning: {W}/s: can't open supervise/ok: {ENOENT}\n", status=1),
    # Bare names live under SVDIR; without it they are not found.
    Case("bare name without SVDIR", ["svc", "-u", "web"], setup=services(("sv/web", {"want": b"d"})),
         env={"SVDIR": None},
         stdout=f"fail: web: can't change to service directory: {ENOENT}\n", status=1,
         check=sent({"sv/web": b""})),
    Case("bare name under SVDIR", ["svc", "-u", "web"], setup=services(("sv/web", {"want": b"d"})),
         env={"SVDIR": "sv"}, check=sent({"sv/web": b"u"})),
    Case("name ending in slash", ["svc", "-u", "sv/web/"],
         setup=services(("sv/web", {"want": b"d"})), env={"SVDIR": "/nonexistent"},
         check=sent({"sv/web": b"u"})),
    Case("dot name", ["svc", "-u", "./sv/web"],
         setup=services(("sv/web", {"want": b"d"})), env={"SVDIR": "/nonexistent"},
         check=sent({"sv/web": b"u"})),
    Case("SVWAIT number", ["svc", "-u", f"{W}/s"], setup=services(("s", {"want": b"d"})),
         env={"SVWAIT": "4294967295"}, check=sent({"s": b"u"})),
    Case("SVWAIT invalid", ["svc", "-u", f"{W}/s"], setup=services(("s", {"want": b"d"})),
         env={"SVWAIT": "4294967296"}, stderr=re.compile(r"svc: .*4294967296.*\n"),
         status=100, check=sent({"s": b""})),
    Case("no option", ["svc", f"{W}/s"], stderr=usage("svc"), status=1),
    Case("no service", ["svc", "-u"], stderr=usage("svc"), status=1),
    Case("bad option", ["svc", "-z", "s"], stderr=re.compile(r"svc: invalid option -- 'z'\n(.|\n)*"),
         status=1),

    Case("svok running", ["svok", f"{W}/s"], setup=services("s"), check=sent({"s": b""})),
    Case("svok ok without reader", ["svok", f"{W}/s"], setup=services(("s", {"ok": False})),
         status=100, check=sent({"s": b""})),
    Case("svok no supervise", ["svok", f"{W}/s"], setup=services(("s", {"supervise": False})),
         status=100),
    Case("svok missing directory", ["svok", f"{W}/none"],
         stderr=f"svok: can't change directory to '{W}/none': {ENOENT}\n", status=111),
    Case("svok bare name", ["svok", "s"], setup=services("s"),
         stderr=f"svok: can't change directory to '': {ENOENT}\n", status=111,
         check=sent({"s": b""})),
    Case("svok ok is a directory", ["svok", f"{W}/s"],
         setup=lambda w: os.makedirs(os.path.join(w, "s", "supervise", "ok")),
         stderr=re.compile(r"svok: can't open 'supervise/ok': .*\n"), status=111),
    Case("svok no operand", ["svok"], stderr=usage("svok"), status=1),
]

# Run as root on a service directory of nobody's (in a private root): only
# the supervisor's named pipes are written.  A link nobody left as
# supervise/ok or supervise/control is not followed and anything else
# than a pipe there is not written: a warning and status 1 for svc,
# "not supervised" (100) for svok.  A pipe there is held open for reading
# (a running supervisor); the status record asks for nothing yet.  Root
# has a named pipe of its own, /etc/fifo, held open for reading too: what
# it got comes before the "end" written into it last.
SV_IN_NOBODYS = r"""
ok="$R/home/nobody/s/supervise/ok"
if [ -p "$ok" ] && [ ! -L "$ok" ]; then exec 3<>"$ok"; fi
mkfifo -m 600 "$R/etc/fifo"
exec 4<>"$R/etc/fifo"
in_nobodys_directory /pelmora $SV_ARGS
echo "status $?"
for f in $SHOW; do cat "$R/$f"; done
echo end >&4
read -r got <&4
echo "root's pipe: $got"
"""


def sv_in_nobodys(name, sv_args, nobody_makes, stdout, show="etc/victim", **case):
    """A case: stdout, what the script prints before root's pipe, which
    never gets anything."""
    return in_nobodys_directory_case(
        args.pelmora, f"{sv_args.split()[0]} as root on nobody's service: {name}",
        "mkdir -p s/supervise && head -c 20 /dev/zero > s/supervise/status && " + nobody_makes,
        SV_IN_NOBODYS, env={"SV_ARGS": sv_args, "SHOW": show},
        stdout=stdout + "root's pipe: end\n", **case)


LINKS_OUT = "ln -s /etc/victim s/supervise/ok && ln -s /etc/victim s/supervise/control"
if can_run_in_nobodys_directory():
    S = "/home/nobody/s"
    cases += [
        sv_in_nobodys("links out as both pipes", f"svc -t {S}", LINKS_OUT,
                      stdout=f"warning: {S}: can't open supervise/ok: not a named pipe\n"
                      "status 1\nsecret\n"),
        # supervise itself may be a link (to where the supervisor keeps
        # its state): that one is followed.
        sv_in_nobodys("a link out as the control pipe", f"svc -t {S}",
                      "mv s/supervise s/run && ln -s run s/supervise && mkfifo s/run/ok && "
                      "ln -s /etc/victim s/run/control",
                      stdout=f"warning: {S}: can't open supervise/control: not a named pipe\n"
                      "status 1\nsecret\n"),
        sv_in_nobodys("a regular file as the control pipe", f"svc -t {S}",
                      "mkfifo s/supervise/ok && echo mine > s/supervise/control",
                      show="etc/victim home/nobody/s/supervise/control",
                      stdout=f"warning: {S}: can't open supervise/control: not a named pipe\n"
                      "status 1\nsecret\nmine\n"),
        # A link to root's pipe, which has a reader: not written through.
        sv_in_nobodys("a link to root's pipe as the control pipe", f"svc -t {S}",
                      "mkfifo s/supervise/ok && ln -s /etc/fifo s/supervise/control",
                      stdout=f"warning: {S}: can't open supervise/control: not a named pipe\n"
                      "status 1\nsecret\n"),
        sv_in_nobodys("a link out as the ok pipe", f"svok {S}", LINKS_OUT,
                      stdout="status 100\nsecret\n"),
        sv_in_nobodys("a link to root's pipe as the ok pipe", f"svok {S}",
                      "ln -s /etc/fifo s/supervise/ok", stdout="status 100\nsecret\n"),
        sv_in_nobodys("a regular file as the ok pipe", f"svok {S}", "echo mine > s/supervise/ok",
                      show="etc/victim home/nobody/s/supervise/ok",
                      stdout="status 100\nsecret\nmine\n"),
    ]
else:
    print("not root, or no namespaces or setpriv: the cases on nobody's service are skipped")


def read_status(d):
    try:
        with open(os.path.join(d, "supervise", "status"), "rb") as f:
            rec = f.read()
    except OSError:
        return None
    if len(rec) != 20:
        return None
    pid, = struct.unpack("=I", rec[12:16])
    return pid, rec[17:18], rec[19]


def runsv_setup(work):
    d = os.path.join(work, "web")
    os.mkdir(d)
    with open(os.path.join(d, "run"), "w") as f:
        f.write("#!/bin/sh\nexec sleep 1000\n")
    os.chmod(os.path.join(d, "run"), 0o755)
    p = subprocess.Popen(["runsv", d], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    readers[work] = p
    wait_for(lambda: (read_status(d) or (0,))[0] != 0, "runsv to start the service")


def runsv_check(work, result):
    p = readers.pop(work)
    d = os.path.join(work, "web")
    try:
        def step(argv, status=0, stdout=b""):
            r = run(args.pelmora, argv)
            if r.status != status or r.stdout != stdout:
                raise AssertionError(f"{argv}: status {r.status}, output {r.stdout!r}")
        step(["svc", "-d", d])
        wait_for(lambda: read_status(d)[0] == 0 and read_status(d)[1] == b"d", "the service to stop")
        step(["svc", "-d", d])
        step(["svc", "-u", d])
        wait_for(lambda: read_status(d)[0] != 0, "the service to run again")
        step(["svc", "-xd", d])
        p.wait(timeout=30)
        step(["svok", d], status=100)
        step(["svc", "-x", d], stdout=f"ok: {d}: runsv not running\n".encode())
        step(["svc", "-u", d], status=1, stdout=f"fail: {d}: runsv not running\n".encode())
    except AssertionError as e:
        return str(e)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return None


if shutil.which("runsv"):
    cases.append(Case("runsv end to end", ["svok", f"{W}/web"], setup=runsv_setup,
                      check=runsv_check))
else:
    print("runsv not installed: end-to-end case skipped")

run_table(args, cases)
