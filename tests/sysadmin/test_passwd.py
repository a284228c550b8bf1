#!/usr/bin/env python3
# passwd for real, on account files of the test's own.
#
# The script runs itself again inside a private mount namespace, mounts a
# tmpfs there (without nosuid) with a set-uid root copy of the executable
# and its own /etc (passwd, shadow with hashes from openssl, group), and
# bind-mounts that over /etc, so the host's accounts are never touched.
# Root locks, unlocks, clears and changes passwords; an ordinary user runs
# the set-uid copy to change its own password.  Passwords are typed on
# standard input (one per line).  What passwd logs is read from a socket
# the test binds at /dev/log inside its namespace.
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import SyslogCatcher, finish, main_args, ns_prefix, usage  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is the tmpfs mount point")


args = main_args(extra_options)
OPENSSL = shutil.which("openssl")
USERS = ["root", "alice", "bob", "carol", "dave", "erin", "frank"]
UIDS = {name: 0 if name == "root" else 1000 + i for i, name in enumerate(USERS)}


def outside():
    if os.geteuid() != 0:
        print("skipped: set-uid installs need root (the namespace must take real ids)")
        sys.exit(0)
    if not OPENSSL:
        print("skipped: openssl is needed for the stored hashes")
        sys.exit(0)
    top = tempfile.mkdtemp(prefix="pelpasswd.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        sys.exit(subprocess.run(cmd).returncode)
    finally:
        os.rmdir(top)


def openssl_hash(password, salt="fixedsalt"):
    return subprocess.run([OPENSSL, "passwd", "-5", "-salt", salt, password], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


class Env:
    def __init__(self, top):
        self.top = top
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", top], check=True)
        self.suid = os.path.join(top, "pelmora")
        shutil.copy(args.pelmora, self.suid)
        os.chown(self.suid, 0, 0)
        os.chmod(self.suid, 0o4755)
        self.etc = os.path.join(top, "etc")
        os.mkdir(self.etc)
        subprocess.run(["mount", "--bind", self.etc, "/etc"], check=True)
        self.log = SyslogCatcher(top)

    def reset(self):
        """Fresh account files: every user's password is NAME-pw1; frank
        has no shadow line (his hash is in passwd)."""
        for name in os.listdir(self.etc):
            os.unlink(os.path.join(self.etc, name))
        pw, sh = [], []
        for name in USERS:
            uid = UIDS[name]
            if name == "frank":
                pw.append(f"{name}:{openssl_hash(name + '-pw1')}:{uid}:{uid}::/:/bin/sh")
                continue
            pw.append(f"{name}:x:{uid}:{uid}::/:/bin/sh")
            sh.append(f"{name}:{openssl_hash(name + '-pw1')}:19000:0:99999:7:::")
        self.write("passwd", "\n".join(pw) + "\n", 0o644)
        self.write("shadow", "\n".join(sh) + "\n", 0o600)
        self.write("group", "".join(f"{n}:x:{UIDS[n]}:\n" for n in USERS), 0o644)

    def write(self, name, text, mode):
        path = os.path.join(self.etc, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def field(self, file, user, index=1):
        with open(os.path.join(self.etc, file)) as f:
            for line in f:
                parts = line.rstrip("\n").split(":")
                if parts[0] == user:
                    return parts[index]
        return None

    def close(self):
        self.log.close()
        subprocess.run(["umount", "/etc"])
        subprocess.run(["umount", self.top])


def run(env, argv, user="root", stdin=""):
    kw = {}
    if user != "root":
        kw = dict(user=UIDS[user], group=UIDS[user], extra_groups=[])
    p = subprocess.run(argv, executable=env.suid, input=stdin.encode(), capture_output=True,
                       timeout=60, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, **kw)
    return p.stdout.decode(), p.stderr.decode(), p.returncode


def verifies(stored, password):
    return stored and crypt.crypt(password, stored) == stored


def cases(env):
    """Yields (name, function returning a list of problems)."""
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append(f"{what}: expected {want!r}, got {got!r}")

    def logged(pattern):
        """A line in the system log, facility auth: 36 warning, 38 info."""
        try:
            env.log.expect(pattern)
        except AssertionError as e:
            problems.append(str(e))

    def case_lock_unlock():
        before = env.field("shadow", "alice")
        out = run(env, ["passwd", "-l", "alice"])
        expect("lock", out, ("", "passwd: password for alice changed by root\n", 0))
        expect("locked hash", env.field("shadow", "alice"), "!" + before)
        expect("passwd field", env.field("passwd", "alice"), "x")
        logged(r"^<38>.*passwd: password for alice changed by root$")
        expect("backup", open("/etc/shadow-").read().count(before), 1)
        expect("lock twice", run(env, ["passwd", "-l", "alice"]),
               ("", "passwd: password for alice is already locked\n", 1))
        expect("unlock", run(env, ["passwd", "-u", "alice"]),
               ("", "passwd: password for alice changed by root\n", 0))
        expect("unlocked hash", env.field("shadow", "alice"), before)
        expect("unlock twice", run(env, ["passwd", "-u", "alice"]),
               ("", "passwd: password for alice is already unlocked\n", 1))
        expect("clear", run(env, ["passwd", "-d", "bob"]),
               ("", "passwd: password for bob changed by root\n", 0))
        expect("cleared", env.field("shadow", "bob"), "")
        # The last-change day is today.
        import time
        expect("change day", env.field("shadow", "bob", 2), str(int(time.time()) // 86400))

    def case_root_change():
        out = run(env, ["passwd", "-a", "sha512", "carol"], stdin="Ze6-kLm.q9r\nZe6-kLm.q9r\n")
        expect("status", out[2], 0)
        expect("stdout", out[0], "Changing password for carol\nNew password: \nRetype password: \n")
        stored = env.field("shadow", "carol")
        if not (stored.startswith("$6$") and verifies(stored, "Ze6-kLm.q9r")):
            problems.append(f"new hash {stored!r} does not verify")
        # Root may set a weak password; a mismatch leaves it unchanged.
        out = run(env, ["passwd", "dave"], stdin="a\na\n")
        expect("weak by root", out[2], 0)
        if not verifies(env.field("shadow", "dave"), "a"):
            problems.append("root's weak password not set")
        before = env.field("shadow", "erin")
        out = run(env, ["passwd", "erin"], stdin="Ze6-kLm.q9r\nother-Text7\n")
        expect("mismatch", out, ("Changing password for erin\nNew password: \nRetype password: \n"
                                 "Passwords don't match\n",
                                 "passwd: password for erin is unchanged\n", 1))
        expect("unchanged", env.field("shadow", "erin"), before)
        # A user without a shadow line keeps the hash in passwd.
        out = run(env, ["passwd", "frank"], stdin="Ze6-kLm.q9r\nZe6-kLm.q9r\n")
        expect("frank", out[2], 0)
        if not verifies(env.field("passwd", "frank"), "Ze6-kLm.q9r"):
            problems.append("frank's passwd hash not changed")

    def case_user():
        out = run(env, ["passwd"], user="alice", stdin="alice-pw1\nQu1et-Brook-7\nQu1et-Brook-7\n")
        expect("own change", out, ("Changing password for alice\nOld password: \nNew password: \n"
                                   "Retype password: \n", "passwd: password for alice changed by alice\n", 0))
        if not verifies(env.field("shadow", "alice"), "Qu1et-Brook-7"):
            problems.append("alice's new password does not verify")
        logged(r"^<38>.*passwd: password for alice changed by alice$")
        expect("other user", run(env, ["passwd", "bob"], user="alice"),
               ("", "passwd: alice can't change password for bob\n", 1))
        expect("lock as user", run(env, ["passwd", "-l", "alice"], user="alice"),
               ("", usage("passwd"), 1))
        before = env.field("shadow", "bob")
        out = run(env, ["passwd"], user="bob", stdin="bob-pw1\nbob\nbob\n")
        if out[2] != 1 or "Bad password" not in out[0] or \
                out[1] != "passwd: password for bob is unchanged\n":
            problems.append(f"weak password by user: {out!r}")
        expect("weak unchanged", env.field("shadow", "bob"), before)
        out = run(env, ["passwd"], user="bob", stdin="wrong\n")
        expect("wrong old", out, ("Changing password for bob\nOld password: \nIncorrect password\n",
                                  "passwd: password for bob is unchanged\n", 1))
        logged(r"^<36>.*passwd: incorrect password for bob$")
        run(env, ["passwd", "-l", "carol"])
        expect("locked user", run(env, ["passwd"], user="carol"),
               ("", "passwd: can't change locked password for carol\n", 1))
        expect("unknown", run(env, ["passwd", "-l", "nosuch"]),
               ("", "passwd: unknown user nosuch\n", 1))

    def case_concurrent():
        # Several changes at once on different users: all land, no line lost.
        procs = []
        for name in ("alice", "bob", "carol", "dave", "erin"):
            procs.append((name, subprocess.Popen(
                ["passwd", name], executable=env.suid, stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))
        for name, p in procs:
            p.stdin.write(f"{name}-Nw9x\n{name}-Nw9x\n".encode())
            p.stdin.close()
        for name, p in procs:
            try:
                _, err = finish(p, f"passwd {name}")
            except AssertionError as e:
                problems.append(str(e))
                continue
            if p.returncode != 0:
                problems.append(f"{name}: status {p.returncode} {err!r}")
        for name in USERS:
            if name in ("root", "frank"):
                continue
            stored = env.field("shadow", name)
            want = f"{name}-Nw9x" if name != "root" else None
            if not verifies(stored, want):
                problems.append(f"{name}: shadow line {stored!r} lost the change")
        with open("/etc/shadow") as f:
            lines = f.read().splitlines()
        expect("shadow lines", len(lines), len(USERS) - 1)

    for name, fn in (("lock unlock clear", case_lock_unlock), ("root change", case_root_change),
                     ("user change", case_user), ("concurrent", case_concurrent)):
        problems.clear()
        env.reset()
        fn()
        yield name, list(problems)


def inside(top):
    env = Env(top)
    failed = ran = 0
    try:
        for name, problems in cases(env):
            if args.pattern and args.pattern not in name:
                continue
            ran += 1
            if problems:
                failed += 1
                print(f"FAIL {name}\n  " + "\n  ".join(problems))
    finally:
        env.close()
    print(f"{ran - failed}/{ran} cases passed")
    sys.exit(1 if failed else 0)


if args.inside:
    inside(args.inside)
else:
    outside()
