#!/usr/bin/env python3
# login for real on pseudo-terminals, on account files of the test's own.
#
# The script runs itself again inside private mount and UTS namespaces: a
# tmpfs holds a copy of the executable (the toolbox's sh is the users'
# login shell) and home directories, its own /etc (passwd, shadow with
# hashes from openssl, group, securetty, motd, profile) is bind-mounted
# over /etc, and tmpfs over /run and /var/log give empty utmp and wtmp
# files, so the host's accounts and records are never touched.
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
                   help="(internal) run the cases; DIR is the tmpfs mount point")


args = main_args(extra_options)
OPENSSL = shutil.which("openssl")
UTMPDUMP = shutil.which("utmpdump")
ALICE = 1001
HOST = "pelhost"


def outside():
    if os.geteuid() != 0:
        print("skipped: the test's namespaces need root")
        sys.exit(0)
    if not OPENSSL:
        print("skipped: openssl is needed for the stored hashes")
        sys.exit(0)
    top = tempfile.mkdtemp(prefix="pellogin.")
    try:
        cmd = ns_prefix(mount=True, user=False) + ["--uts"] + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        sys.exit(subprocess.run(cmd).returncode)
    finally:
        os.rmdir(top)


def openssl_hash(password):
    return subprocess.run([OPENSSL, "passwd", "-5", "-salt", "login.salt", password],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Env:
    def __init__(self, top):
        self.top = top
        socket.sethostname(HOST)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", top], check=True)
        self.exe = os.path.join(top, "pelmora")
        shutil.copy(args.pelmora, self.exe)
        self.sh = os.path.join(top, "sh")
        shutil.copy(args.pelmora, self.sh)
        os.chmod(self.sh, 0o755)
        for name, uid in (("root", 0), ("alice", ALICE), ("locked", 1002), ("shlock", 1003)):
            os.mkdir(os.path.join(top, name))
            os.chown(os.path.join(top, name), uid, uid)
        self.etc = os.path.join(top, "etc")
        os.mkdir(self.etc)
        h = openssl_hash
        write(os.path.join(self.etc, "passwd"),
              f"root:x:0:0:root:{top}/root:{self.sh}\n"
              f"alice:x:{ALICE}:{ALICE}::{top}/alice:{self.sh}\n"
              f"locked:!{h('locked-pw')}:1002:1002::{top}/locked:{self.sh}\n"
              f"shlock:x:1003:1003::{top}/shlock:{self.sh}\n")
        write(os.path.join(self.etc, "shadow"),
              f"root:{h('root-pw')}:19000::::::\nalice:{h('alice-pw')}:19000::::::\n"
              f"shlock:!{h('shlock-pw')}:19000::::::\n", 0o600)
        write(os.path.join(self.etc, "group"), f"root:x:0:\nalice:x:{ALICE}:\n")
        write(os.path.join(self.etc, "securetty"), "console\n")
        write(os.path.join(self.etc, "motd"), "Message of the day\n")
        write(os.path.join(self.etc, "profile"), "PS1='$ '\n")
        subprocess.run(["mount", "--bind", self.etc, "/etc"], check=True)
        for d in ("/run", "/var/log"):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)
        write("/run/utmp", "", 0o664)
        write("/var/log/wtmp", "", 0o664)
        self.log = SyslogCatcher(top)

    def close(self):
        self.log.close()
        for d in ("/var/log", "/run", "/etc", self.top):
            subprocess.run(["umount", d])


ENV = {"TERM": "dumb", "CALLER_VAR": "leak", "LOGIN_TIMEOUT": "0", "PATH": "/usr/bin:/bin"}


def session(env, argv=("login",), extra=None):
    e = dict(ENV)
    e.update(extra or {})
    return PtySession(list(argv), executable=env.exe, env=e)


def refused(env, argv, user, password, extra=None):
    """A refused attempt: 'Login incorrect' no sooner than 3 s after the
    password; ^D at the next prompt ends login with 1."""
    # The clock starts before login can have begun its wait: before the
    # last answer is sent, or before the session when there is none (-f).
    start = time.monotonic()
    s = session(env, argv, extra)
    if user:
        s.expect(f"{HOST} login: ")
        start = time.monotonic()
        s.send(user + "\n")
    if password is not None:
        s.expect("Password: ")
        start = time.monotonic()
        s.send(password + "\n")
    s.expect("Login incorrect", timeout=30)
    waited = time.monotonic() - start
    s.expect(f"{HOST} login: ")
    s.send(b"\x04")
    status = s.wait(30)
    problems = []
    if waited < 2.9:
        problems.append(f"refused after {waited:.1f} s")
    # auth.warning (4 * 8 + 4) with the name, the terminal and the pid.
    name = user or argv[-1]
    try:
        env.log.expect(r"^<36>.*login\[\d+\]: invalid password for '" + re.escape(name) +
                       r"' on 'pts/\d+'$")
    except AssertionError as e:
        problems.append(str(e))
    if status != 1:
        problems.append(f"status {status}")
    return problems


def case_right_password(env):
    problems = []
    s = session(env)
    s.expect(f"{HOST} login: ")
    s.send("alice\n")
    s.expect("Password: ")
    s.send("alice-pw\n")
    s.expect("Message of the day")
    s.expect("$ ")
    s.send('echo "R:$0:$(id -u):$(pwd):$PATH:$USER:$HOME:${CALLER_VAR-unset}:$TERM"; exit\n')
    seen = s.expect(re.compile(rb"R:-[^\r\n]*\r\n"))
    want = f"R:-sh:{ALICE}:{env.top}/alice:/bin:/usr/bin:alice:{env.top}/alice:unset:dumb"
    if want.encode() not in seen:
        problems.append(f"session: {seen!r}, wanted {want!r}")
    status = s.wait(30)
    if status != 0:
        problems.append(f"status {status}")
    if UTMPDUMP:
        dump = subprocess.run([UTMPDUMP, "/var/log/wtmp"], capture_output=True,
                              text=True).stdout
        if not re.search(r"\[7\] \[\d+\] \[[^]]*\] \[alice", dump) or "[8]" not in dump:
            problems.append(f"wtmp lacks the user and dead records:\n{dump}")
    return problems


def case_preauthenticated_with_host(env):
    """Root's login -f skips the password, -p keeps the caller's variables,
    -h puts the remote host into the records."""
    problems = []
    s = session(env, ["login", "-p", "-h", "far.example", "-f", "alice"])
    s.expect("$ ")
    s.send('echo "P:$(id -u):${CALLER_VAR-unset}"; exit\n')
    seen = s.expect(re.compile(rb"P:\d+:[^\r\n]*\r\n"))
    if f"P:{ALICE}:leak".encode() not in seen:
        problems.append(f"session: {seen!r}")
    status = s.wait(30)
    if status != 0:
        problems.append(f"status {status}")
    if UTMPDUMP:
        dump = subprocess.run([UTMPDUMP, "/var/log/wtmp"], capture_output=True,
                              text=True).stdout
        if not re.search(r"\[7\] \[\d+\] \[[^]]*\] \[alice *\] \[[^]]*\] \[far.example", dump):
            problems.append(f"wtmp lacks the host:\n{dump}")
    return problems


def case_root_login_logged(env):
    """A root session is logged as auth.info (4 * 8 + 6); -f lets root in
    on a terminal missing from securetty."""
    problems = []
    s = session(env, ["login", "-f", "root"])
    s.expect("$ ")
    s.send('echo "U:$(id -u)"; exit\n')
    seen = s.expect(re.compile(rb"U:\d+\r\n"))
    if b"U:0\r\n" not in seen:
        problems.append(f"session: {seen!r}")
    status = s.wait(30)
    if status != 0:
        problems.append(f"status {status}")
    try:
        env.log.expect(r"^<38>.*login\[\d+\]: root login on 'pts/\d+'$")
    except AssertionError as e:
        problems.append(str(e))
    return problems


def case_nologin(env):
    write("/etc/nologin", "")
    try:
        s = session(env)
        s.expect(f"{HOST} login: ")
        s.send("alice\n")
        s.expect("Password: ")
        s.send("alice-pw\n")
        s.expect("System closed for routine maintenance")
        status = s.wait(30)
        return [] if status == 1 else [f"status {status}"]
    finally:
        os.unlink("/etc/nologin")


def case_timeout(env):
    s = session(env, extra={"LOGIN_TIMEOUT": "1"})
    s.expect(f"{HOST} login: ")
    s.expect("Login timed out after 1 seconds", timeout=30)
    status = s.wait(30)
    return [] if status == 0 else [f"status {status}"]


def case_not_a_terminal(env):
    p = subprocess.run(["login", "alice"], executable=env.exe, input=b"alice-pw\n",
                       capture_output=True, env=ENV, timeout=30)
    got = (p.stdout, p.stderr, p.returncode)
    return [] if got == (b"", b"", 1) else [f"got {got!r}"]


CASES = [
    ("right password", case_right_password),
    ("wrong password", lambda env: refused(env, ["login"], "alice", "wrong")),
    ("unknown user", lambda env: refused(env, ["login"], "nosuch", "x")),
    ("locked in passwd", lambda env: refused(env, ["login"], "locked", "locked-pw")),
    ("locked in shadow with -f", lambda env: refused(env, ["login", "-f", "shlock"], None, None)),
    ("root not on a secure terminal", lambda env: refused(env, ["login"], "root", "root-pw")),
    ("-f, -p and -h", case_preauthenticated_with_host),
    ("root login logged", case_root_login_logged),
    ("nologin", case_nologin),
    ("timeout", case_timeout),
    ("not a terminal", case_not_a_terminal),
]


def inside(top):
    env = Env(top)
    run_named_cases([(name, lambda fn=fn: fn(env)) for name, fn in CASES], args.pattern,
                    env.close)


if args.inside:
    inside(args.inside)
else:
    outside()
