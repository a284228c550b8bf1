#!/usr/bin/env python3
# getty on pseudo-terminals: the prompt, the issue file, line speeds and
# breaks, the name it hands the login program and the terminal it leaves.
#
# The script runs itself again inside private mount and UTS namespaces: the
# host name is fixed for the prompt and a tmpfs over /run takes the utmp
# record, so the host's records are never touched; what getty logs is read
# from a socket the test binds at /dev/log there.  The login program is a
# small script that writes down its arguments, TERM and `stty -a`.
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, SyslogCatcher, main_args, ns_prefix, run_named_cases  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is a scratch directory")


args = main_args(extra_options)
HOST = "gettyhost"
UTMPDUMP = shutil.which("utmpdump")


def argument_errors():
    """Errors in the operands end getty at once, before it touches a line."""
    problems = []
    for operands, message in (
            (["12345", "-"], "getty: bad speed: 12345\n"),
            (["9600,x", "-"], "getty: bad speed: x\n"),
            ([",".join(["9600"] * 11), "-"], "getty: too many alternate speeds\n")):
        p = subprocess.run(["getty"] + operands, executable=args.pelmora, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        got = (p.stdout, p.stderr.decode(), p.returncode)
        if got != (b"", message, 1):
            problems.append(f"{operands}: {got!r}")
    p = subprocess.run(["getty", "9600"], executable=args.pelmora, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    if p.returncode != 1 or b"Usage" not in p.stderr + p.stdout:
        problems.append(f"one operand: {p.returncode} {p.stderr!r}")
    return problems


def outside():
    problems = argument_errors()
    if problems:
        print("FAIL argument errors\n  " + "\n  ".join(problems))
    if os.geteuid() != 0:
        print("the pty cases are skipped: the test's namespaces need root")
        sys.exit(1 if problems else 0)
    top = tempfile.mkdtemp(prefix="pelgetty.")
    try:
        cmd = ns_prefix(mount=True, user=False) + ["--uts"] + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        status = subprocess.run(cmd).returncode
        sys.exit(1 if problems or status else 0)
    finally:
        shutil.rmtree(top, ignore_errors=True)


class Env:
    def __init__(self, top):
        self.top = top
        socket.sethostname(HOST)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        with open("/run/utmp", "w"):
            pass
        self.record = os.path.join(top, "record")
        self.login = os.path.join(top, "fake-login")
        with open(self.login, "w") as f:
            f.write("#!/bin/sh\n"
                    f"{{ echo \"args:$#:$*\"; echo \"term:$TERM\"; stty -a; }} > {self.record}\n"
                    "echo LOGIN-RAN\n")
        os.chmod(self.login, 0o755)
        self.issue = os.path.join(top, "issue")
        with open(self.issue, "w") as f:
            f.write("Welcome to \\n on \\l\n")
        self.log = SyslogCatcher(top)
        # A line that cannot be opened: getty's failure waits 10 s before
        # the exit.  It runs while the other cases do.
        self.failing_start = time.monotonic()
        self.failing = subprocess.Popen(["getty", "9600", "/nonexistent/ttyQ"],
                                        executable=args.pelmora, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def close(self):
        if self.failing.poll() is None:
            self.failing.kill()
        self.failing.communicate()
        self.log.close()
        subprocess.run(["umount", "/run"])

    def recorded(self):
        with open(self.record) as f:
            return f.read()


def getty(env, *argv, through_path=False):
    """getty on a new pty; through_path names the pty by its path instead of '-'."""
    if os.path.exists(env.record):
        os.unlink(env.record)
    if through_path:
        # The slave's path is only known in the child: a two-line starter.
        code = ("import os, sys; a = sys.argv[2:]; a[a.index('TTY')] = os.ttyname(0); "
                "os.execv(sys.argv[1], a)")
        return PtySession([sys.executable, "-c", code, args.pelmora, "getty"] + list(argv),
                          executable=sys.executable, env={"TERM": "dumb"})
    return PtySession(["getty"] + list(argv), executable=args.pelmora, env={"TERM": "dumb"})


def login_ran(s):
    s.expect("LOGIN-RAN", timeout=30)
    return s.wait(30)


def case_name_with_cr(env):
    """Issue escapes, prompt, echo; a name ended by CR gives login '-- NAME'
    and a terminal that maps CR to NL; TERM from the operand."""
    problems = []
    s = getty(env, "-f", env.issue, "-l", env.login, "38400", "-", "vt100")
    seen = s.expect(f"{HOST} login: ")
    if not re.search(rb"Welcome to " + HOST.encode() + rb" on pts/\d+", seen):
        problems.append(f"issue file: {seen!r}")
    s.send("alice\r")
    s.expect("alice")
    status = login_ran(s)
    rec = env.recorded()
    if "args:2:-- alice\n" not in rec or "term:vt100\n" not in rec:
        problems.append(f"login got: {rec!r}")
    if not re.search(r"(^|\s)icrnl\b", rec) or "speed 38400 baud" not in rec:
        problems.append(f"terminal: {rec!r}")
    for flag in ("icanon", "echo", "isig", "ixon", "ixoff", "opost", "onlcr", "cs8"):
        if not re.search(r"(^|\s)" + flag + r"\b", rec):
            problems.append(f"{flag} not set: {rec!r}")
    if status != 0:
        problems.append(f"status {status}")
    if UTMPDUMP:
        dump = subprocess.run([UTMPDUMP, "/run/utmp"], capture_output=True, text=True).stdout
        if not re.search(r"\[6\] \[\d+\] \[[^]]*\] \[LOGIN", dump):
            problems.append(f"utmp lacks the login-process record:\n{dump}")
    return problems


def case_name_with_lf_and_editing(env):
    """TTY before the speed; erase and kill edit the name; LF leaves -icrnl."""
    problems = []
    s = getty(env, "-i", "-l", env.login, "TTY", "19200", through_path=True)
    s.expect(f"{HOST} login: ")
    s.send("bob\x15")
    s.expect("\b \b\b \b\b \b")
    s.send("alx\bice\n")
    s.expect("\b \b")
    status = login_ran(s)
    rec = env.recorded()
    if "args:2:-- alice\n" not in rec or "-icrnl" not in rec or "speed 19200 baud" not in rec:
        problems.append(f"login got: {rec!r}")
    if "erase = ^H" not in rec:
        problems.append(f"erase character: {rec!r}")
    if status != 0:
        problems.append(f"status {status}")
    return problems


def case_break_switches_speed(env):
    """A break (NUL) moves to the next speed and shows the issue file again;
    an empty name asks again."""
    problems = []
    s = getty(env, "-f", env.issue, "-l", env.login, "115200,9600", "-")
    s.expect(f"{HOST} login: ")
    s.send(b"\0")
    s.expect("Welcome to")
    s.expect(f"{HOST} login: ")
    s.send("\r")
    s.expect(f"{HOST} login: ")
    s.send("carol\r")
    status = login_ran(s)
    rec = env.recorded()
    if "args:2:-- carol\n" not in rec or "speed 9600 baud" not in rec:
        problems.append(f"login got: {rec!r}")
    if status != 0:
        problems.append(f"status {status}")
    return problems


def case_no_name(env):
    """-n runs the login program without asking and without arguments."""
    s = getty(env, "-n", "-l", env.login, "0", "-")
    status = login_ran(s)
    rec = env.recorded()
    return [] if status == 0 and "args:0:\n" in rec else [f"status {status}, {rec!r}"]


def case_ends(env):
    """^C and ^D at the prompt and -t without a name end getty with 0."""
    problems = []
    for key in (b"\x03", b"\x04"):
        s = getty(env, "-i", "-l", env.login, "9600", "-")
        s.expect(f"{HOST} login: ")
        s.send(b"ab" + key)
        status = s.wait(30)
        if status != 0 or os.path.exists(env.record):
            problems.append(f"{key!r}: status {status}")
    s = getty(env, "-i", "-t", "1", "-l", env.login, "9600", "-")
    s.expect(f"{HOST} login: ")
    status = s.wait(60)
    if status != 0 or os.path.exists(env.record):
        problems.append(f"-t: status {status}")
    return problems


def case_init_wait_host(env):
    """-I sends its text with escapes decoded, -w waits for a line end
    before the prompt, -H goes into the utmp record."""
    problems = []
    s = getty(env, "-I", "modem\\tinit\\r\\n", "-w", "-i", "-H", "far.example",
              "-l", env.login, "9600", "-")
    s.expect("modem\tinit\r\r\n")  # onlcr is on by then
    s.send("\n")
    s.expect(f"{HOST} login: ")
    s.send("dave\r")
    status = login_ran(s)
    if status != 0 or "args:2:-- dave\n" not in env.recorded():
        problems.append(f"status {status}, {env.recorded()!r}")
    if UTMPDUMP:
        dump = subprocess.run([UTMPDUMP, "/run/utmp"], capture_output=True, text=True).stdout
        if not re.search(r"\[6\] \[\d+\] \[[^]]*\] \[LOGIN *\] \[[^]]*\] \[far.example", dump):
            problems.append(f"utmp lacks the host:\n{dump}")
    return problems


def case_failure_waits(env):
    """A failure after the arguments are checked goes to stderr and to the
    log (auth.err, 4 * 8 + 3) with "\\r\\n", and getty exits 1 only after
    its 10-second pause, which slows down init's respawning."""
    problems = []
    text = "can't open '/nonexistent/ttyQ': " + os.strerror(2)
    _, err = env.failing.communicate(timeout=120)
    waited = time.monotonic() - env.failing_start
    got = (err.decode(), env.failing.returncode)
    if got != (f"getty: {text}\r\n", 1):
        problems.append(f"got {got!r}")
    if waited < 10:
        problems.append(f"ended after {waited:.1f} s")
    try:
        env.log.expect(r"^<35>.*getty\[\d+\]: " + re.escape(text))
    except AssertionError as e:
        problems.append(str(e))
    return problems


CASES = [
    ("init string, wait and host", case_init_wait_host),
    ("name with CR", case_name_with_cr),
    ("name with LF and editing", case_name_with_lf_and_editing),
    ("break switches speed", case_break_switches_speed),
    ("no name", case_no_name),
    ("ends", case_ends),
    ("failure waits", case_failure_waits),
]


def inside(top):
    env = Env(top)
    run_named_cases([(name, lambda fn=fn: fn(env)) for name, fn in CASES], args.pattern,
                    env.close)


if args.inside:
    inside(args.inside)
else:
    outside()
