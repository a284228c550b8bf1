#!/usr/bin/env python3
# su and sulogin for real, on account files of the test's own.
#
# The script runs itself again inside a private mount namespace, mounts a
# tmpfs (without nosuid) with a set-uid root copy of the executable, shell
# scripts and home directories, and bind-mounts its own /etc (passwd,
# shadow with hashes from openssl, group, shells, profile) over /etc, so the
# host's accounts are never touched.  The toolbox's own sh is the login
# shell of the users; passwords are typed on standard input.
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import SyslogCatcher, main_args, ns_prefix  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is the tmpfs mount point")


args = main_args(extra_options)
OPENSSL = shutil.which("openssl")
ALICE, BOB = 1001, 1002


def outside():
    if os.geteuid() != 0:
        print("skipped: set-uid installs need root (the namespace must take real ids)")
        sys.exit(0)
    if not OPENSSL:
        print("skipped: openssl is needed for the stored hashes")
        sys.exit(0)
    top = tempfile.mkdtemp(prefix="pelsu.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        sys.exit(subprocess.run(cmd).returncode)
    finally:
        os.rmdir(top)


def openssl_hash(password):
    return subprocess.run([OPENSSL, "passwd", "-5", "-salt", "su.salt", password], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def setup(top):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", top], check=True)
    bin_dir = os.path.join(top, "bin")
    os.mkdir(bin_dir)
    suid = os.path.join(bin_dir, "pelmora")
    shutil.copy(args.pelmora, suid)
    os.chown(suid, 0, 0)
    os.chmod(suid, 0o4755)
    plain = os.path.join(bin_dir, "sh")
    shutil.copy(args.pelmora, plain)
    os.chmod(plain, 0o755)
    write(os.path.join(bin_dir, "rsh"), "#!/bin/sh\necho restricted shell \"$@\"\n", 0o755)
    for name, uid in (("root", 0), ("alice", ALICE), ("bob", BOB)):
        home = os.path.join(top, name)
        os.mkdir(home)
        os.chown(home, uid, uid)
    etc = os.path.join(top, "etc")
    os.mkdir(etc)
    write(os.path.join(etc, "passwd"),
          f"root:x:0:0:root:{top}/root:{plain}\n"
          f"alice:x:{ALICE}:{ALICE}::{top}/alice:{plain}\n"
          f"bob:x:{BOB}:{BOB}::{top}/bob:{bin_dir}/rsh\n")
    write(os.path.join(etc, "shadow"),
          "".join(f"{n}:{openssl_hash(n + '-pw')}:19000:0:99999:7:::\n"
                  for n in ("root", "alice", "bob")), 0o600)
    write(os.path.join(etc, "group"), f"root:x:0:\nalice:x:{ALICE}:\nbob:x:{BOB}:\n")
    write(os.path.join(etc, "shells"), f"/bin/sh\n{plain}\n")
    write(os.path.join(etc, "profile"), "echo profile read\n")
    subprocess.run(["mount", "--bind", etc, "/etc"], check=True)
    return suid, plain


def run(exe, argv, uid=None, stdin="", env=None):
    kw = {}
    if uid is not None:
        kw = dict(user=uid, group=uid, extra_groups=[])
    full = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "CALLER_VAR": "kept", "TERM": "dumb"}
    full.update(env or {})
    p = subprocess.run(argv, executable=exe, input=stdin.encode(), capture_output=True,
                       timeout=60, env=full, cwd="/", **kw)
    return p.stdout.decode(), p.stderr.decode(), p.returncode


SHOW = 'echo "$0|$(id -u)|$(pwd)|$PATH|$HOME|$USER|${CALLER_VAR-unset}|$*"'


def cases(top, suid, plain):
    sh = plain
    t = top
    # (name, argv, uid, stdin, env, expected (stdout, stderr, status))
    yield ("root without password", ["su", "alice", "-c", SHOW, "zero", "one"], None, "", None,
           (f"zero|{ALICE}|/|/usr/bin:/bin|{t}/alice|alice|kept|one\n", "", 0))
    yield ("login shell with -", ["su", "-", "alice", "-c", SHOW], None, "", None,
           (f"profile read\n-sh|{ALICE}|{t}/alice|/bin:/usr/bin|{t}/alice|alice|unset|\n", "", 0))
    yield ("login shell with -l", ["su", "-l", "alice", "-c", SHOW], None, "", None,
           (f"profile read\n-sh|{ALICE}|{t}/alice|/bin:/usr/bin|{t}/alice|alice|unset|\n", "", 0))
    yield ("-m keeps the environment", ["su", "-m", "alice", "-c", SHOW], None, "",
           {"HOME": "/callers", "USER": "caller"},
           (f"sh|{ALICE}|/|/usr/bin:/bin|/callers|caller|kept|\n", "", 0))
    yield ("default user root", ["su", "-c", "id -u"], ALICE, "root-pw\n", None,
           ("Password: \n0\n", "", 0))
    yield ("unknown user", ["su", "nosuch"], None, "", None,
           ("", "su: unknown user nosuch\n", 1))
    yield ("right password", ["su", "alice", "-c", "id -u"], BOB, "alice-pw\n", None,
           (f"Password: \n{ALICE}\n", "", 0))
    yield ("restricted shell", ["su", "-s", sh, "bob", "-c", "x"], ALICE, "bob-pw\n", None,
           ("Password: \nrestricted shell -c x\n", "su: using restricted shell\n", 0))
    yield ("listed shell kept", ["su", "-s", sh, "alice", "-c", "echo $0"], BOB, "alice-pw\n",
           None, ("Password: \nsh\n", "", 0))
    yield ("wrong password", ["su", "alice", "-c", "id -u"], BOB, "bad\n", None,
           ("Password: \n", "su: incorrect password\n", 1))
    yield ("sulogin end of input", ["sulogin"], None, "", None,
           ("Give root password for maintenance\n(or type Ctrl-D to continue): \n", "", 0))
    # The maintenance shell: SUSHELL is a script that shows where it runs.
    yield ("sulogin SUSHELL", ["sulogin"], None, "bad\nroot-pw\n",
           {"SUSHELL": f"{t}/bin/show"},
           (None, "sulogin: Login incorrect\n", 0))


def sulogin_terminal_and_timeout(top, suid):
    """sulogin TTY takes the terminal for its prompt and the shell; -t ends
    the wait with status 0 (the boot goes on) while input stays open."""
    problems = []
    master, slave = os.openpty()
    try:
        p = subprocess.Popen(["sulogin", os.ttyname(slave)], executable=suid,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL,
                             env={"PATH": "/usr/bin:/bin", "SUSHELL": f"{top}/bin/show"})
        seen = b""
        while b"continue): " not in seen:
            seen += os.read(master, 4096)
        os.write(master, b"root-pw\n")
        while not seen.endswith(b"\n") or b"shell 0" not in seen:
            seen += os.read(master, 4096)
        if p.wait(60) != 0 or f"shell 0 {top}/root".encode() not in seen:
            problems.append(f"TTY operand: status {p.returncode}, {seen!r}")
    finally:
        os.close(master)
        os.close(slave)
    r, w = os.pipe()
    try:
        p = subprocess.run(["sulogin", "-t", "1"], executable=suid, stdin=r,
                           capture_output=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
        if p.returncode != 0:
            problems.append(f"-t 1: status {p.returncode}, {p.stderr!r}")
    finally:
        os.close(r)
        os.close(w)
    return problems


def inside(top):
    suid, plain = setup(top)
    write(os.path.join(top, "bin", "show"),
          '#!/bin/sh\necho "shell $(id -u) $(pwd) $HOME $SHELL"\n', 0o755)
    log = SyslogCatcher(top)
    # What su must log: auth.notice (4 * 8 + 5), "+" or "-", the terminal,
    # caller:target.
    logged = {"right password": r"^<37>.*su: \+ \S+ bob:alice$",
              "wrong password": r"^<37>.*su: - \S+ bob:alice$",
              "default user root": r"^<37>.*su: \+ \S+ alice:root$"}
    failed = ran = 0
    try:
        for name, argv, uid, stdin, env, want in cases(top, suid, plain):
            if args.pattern and args.pattern not in name:
                continue
            ran += 1
            start = time.monotonic()
            got = run(suid, argv, uid, stdin, env)
            problems = []
            if want[0] is not None and got[0] != want[0] or got[1:] != want[1:]:
                problems.append(f"expected {want!r}\n  got      {got!r}")
            if name == "wrong password" and time.monotonic() - start < 3:
                problems.append("a wrong password was refused within 3 seconds")
            if name == "sulogin SUSHELL" and not got[0].endswith(
                    f"shell 0 {top}/root {top}/root {top}/bin/show\n"):
                problems.append(f"maintenance shell: {got[0]!r}")
            if name in logged:
                try:
                    log.expect(logged[name])
                except AssertionError as e:
                    problems.append(str(e))
            if problems:
                failed += 1
                print(f"FAIL {name}\n  " + "\n  ".join(problems))
        if not args.pattern or args.pattern in "sulogin terminal and timeout":
            ran += 1
            problems = sulogin_terminal_and_timeout(top, suid)
            if problems:
                failed += 1
                print("FAIL sulogin terminal and timeout\n  " + "\n  ".join(problems))
    finally:
        log.close()
        subprocess.run(["umount", "/etc"])
        subprocess.run(["umount", top])
    print(f"{ran - failed}/{ran} cases passed")
    sys.exit(1 if failed else 0)


if args.inside:
    inside(args.inside)
else:
    outside()
