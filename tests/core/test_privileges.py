#!/usr/bin/env python3
# Set-uid installs and the permission file /etc/pelmora.conf, for real.
#
# The script runs itself again inside a private mount namespace.  There it
# mounts a tmpfs (without nosuid), installs a set-uid root copy of the
# executable on it, and bind-mounts its own /etc (passwd, group and the
# permission file) over /etc, so nothing reaches the host.  Each case
# writes the permission file with the owner and mode it wants and runs an
# applet as an unprivileged user.  The effective and saved ids an applet
# runs with are read from /proc while `sleep` sleeps.
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, ns_prefix  # noqa: E402

CONF = "/etc/pelmora.conf"

NOBODY = (65534, 65534)   # uid, gid
MEMBER = (1500, 1500)     # listed in group staff (50) and in group root
OTHER = (1600, 1600)      # no groups
GID0 = (1700, 0)          # primary group 0, listed nowhere

PASSWD = """root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
member:x:1500:1500::/:/bin/sh
other:x:1600:1600::/:/bin/sh
gidzero:x:1700:0::/:/bin/sh
"""
GROUP = """root:x:0:member
staff:x:50:member
nogroup:x:65534:
"""


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is the tmpfs mount point")


args = main_args(extra_options)


def outside():
    """Start the cases inside a private mount namespace."""
    if os.geteuid() != 0:
        print("skipped: set-uid installs need root (the namespace must take real ids)")
        sys.exit(0)
    top = tempfile.mkdtemp(prefix="pelpriv.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top] + (["-k", args.pattern] if args.pattern else [])
        sys.exit(subprocess.run(cmd).returncode)
    finally:
        os.rmdir(top)


def sh(*cmd):
    subprocess.run(list(cmd), check=True)


class Env:
    """The namespace's set-up: executables and the private /etc."""

    def __init__(self, top):
        self.top = top
        sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", top)
        self.bin = os.path.join(top, "bin")
        os.mkdir(self.bin)
        self.plain = os.path.join(self.bin, "pelmora-plain")
        self.applets = self.copy_executable()
        self.suid = os.path.join(self.bin, "pelmora")
        shutil.copy(self.plain, self.suid)
        os.chown(self.suid, 0, 0)
        os.chmod(self.suid, 0o4755)
        self.etc = os.path.join(top, "etc")
        os.mkdir(self.etc)
        for name, text in (("passwd", PASSWD), ("group", GROUP)):
            with open(os.path.join(self.etc, name), "w") as f:
                f.write(text)
        sh("mount", "--bind", self.etc, "/etc")

    def copy_executable(self):
        """Copies the executable under test (retrying while a build is
        still writing it); returns the names of its applets."""
        for attempt in range(20):
            shutil.copy(args.pelmora, self.plain)
            os.chmod(self.plain, 0o755)
            try:
                p = subprocess.run([self.plain, "--list"], capture_output=True, timeout=30)
                if p.returncode == 0:
                    return set(p.stdout.decode().split())
            except OSError:
                pass
            time.sleep(0.5)
        raise RuntimeError(f"{args.pelmora} does not run")

    def close(self):
        subprocess.run(["umount", "/etc"])
        subprocess.run(["umount", self.top])

    def write_conf(self, text, mode=0o644, owner=0):
        path = os.path.join(self.etc, "pelmora.conf")
        if os.path.isdir(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)
        if text is None:
            return
        if text is DIRECTORY:
            os.mkdir(path)
            return
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chown(path, owner, 0)
        os.chmod(path, mode)


DIRECTORY = object()


def run_as(exe, argv, who):
    """Runs exe with argv under who = (uid, gid) without extra groups, or as
    root when who is None; returns (stdout, stderr, status)."""
    kw = {}
    if who is not None:
        kw = dict(user=who[0], group=who[1], extra_groups=[])
    p = subprocess.run(argv, executable=exe, capture_output=True, timeout=30,
                       env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, **kw)
    return p.stdout, p.stderr, p.returncode


def ids_while_sleeping(exe, argv, who):
    """Starts `sleep` as who and returns ((ruid, euid, suid), (rgid, egid,
    sgid)) read while it sleeps, or ("exit", status, stderr) when it ended
    first."""
    p = subprocess.Popen(argv, executable=exe, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, user=who[0], group=who[1],
                         extra_groups=[], env={"LC_ALL": "C"})
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if p.poll() is not None:
                return ("exit", p.returncode, p.stderr.read().decode())
            try:
                with open(f"/proc/{p.pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{p.pid}/status") as f:
                    status = f.read()
            except OSError:
                continue
            # Interruptible sleep: the ids were settled before the applet ran.
            if state == "S":
                fields = {line.split(":")[0]: line.split()[1:4]
                          for line in status.splitlines() if line.startswith(("Uid:", "Gid:"))}
                return (tuple(int(x) for x in fields["Uid"]),
                        tuple(int(x) for x in fields["Gid"]))
            time.sleep(0.005)
        return ("timeout",)
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()
        p.stderr.close()


def ids(uid3, gid3):
    return (tuple(uid3), tuple(gid3))


def main_inside(top):
    env = Env(top)
    try:
        run_cases(env)
    finally:
        env.write_conf(None)
        env.close()


def run_cases(env):
    failed = ran = 0
    skipped = []

    def report(name, problems):
        nonlocal failed
        if problems:
            failed += 1
            print(f"FAIL {name}\n" + "\n".join("  " + p for p in problems))

    def wanted(name):
        return not args.pattern or args.pattern in name

    # ---- status and message cases ----
    # (name, permission file or None, file mode, file owner, run as, argv,
    #  stderr, status); the executable is the set-uid copy unless the argv
    #  is marked with "plain:".
    SUID = "[SUID]\n"
    deny = SUID + "true = ---\n"
    cases = [
        # Built-in modes without a file.
        ("no file: true runs", None, 0o644, 0, NOBODY, ["true"], b"", 0),
        ("no file: false runs", None, 0o644, 0, NOBODY, ["false"], b"", 1),
        ("no file: pelmora --list runs", None, 0o644, 0, NOBODY,
         ["pelmora", "--list"], None, 0),

        # Allowed and denied by the caller's class.
        ("other x allows", SUID + "true = ssx root.0\n", 0o644, 0, NOBODY, ["true"], b"", 0),
        ("other - denies", SUID + "true = ss- root.0\n", 0o644, 0, NOBODY, ["true"],
         b"true: you have no permission to run this applet\n", 1),
        ("denied through the front end", SUID + "true = ss- root.0\n", 0o644, 0, NOBODY,
         ["pelmora", "true"], b"true: you have no permission to run this applet\n", 1),
        ("owner bit for the owner", SUID + "true = x-- nobody.nogroup\n", 0o644, 0, NOBODY,
         ["true"], b"", 0),
        ("owner uses only the owner bit", SUID + "true = -xx nobody.nogroup\n", 0o644, 0,
         NOBODY, ["true"], b"true: you have no permission to run this applet\n", 1),
        ("group bit by the caller's gid", SUID + "true = -x- root.65534\n", 0o644, 0, NOBODY,
         ["true"], b"", 0),
        ("group bit by membership", SUID + "true = -x- root.staff\n", 0o644, 0, MEMBER,
         ["true"], b"", 0),
        ("not a member: other bit", SUID + "true = -x- root.staff\n", 0o644, 0, OTHER,
         ["true"], b"true: you have no permission to run this applet\n", 1),
        ("no owner means root.root: gid 0 gets the group bit", SUID + "true = -x-\n",
         0o644, 0, GID0, ["true"], b"", 0),
        ("no owner means root.root: a member of root gets the group bit",
         SUID + "true = -x-\n", 0o644, 0, MEMBER, ["true"], b"", 0),
        ("no owner means root.root: others get the other bit", SUID + "true = -x-\n",
         0o644, 0, NOBODY, ["true"], b"true: you have no permission to run this applet\n", 1),
        ("numeric owner", SUID + "true = -x- 0.50\n", 0o644, 0, MEMBER, ["true"], b"", 0),

        # Which lines count.
        ("the later line decides: deny", SUID + "true = ssx\ntrue = ss-\n", 0o644, 0, NOBODY,
         ["true"], b"true: you have no permission to run this applet\n", 1),
        ("the later line decides: allow", SUID + "true = ss-\ntrue = ssx\n", 0o644, 0,
         NOBODY, ["true"], b"", 0),
        ("rules name one applet", SUID + "false = ---\n", 0o644, 0, NOBODY, ["true"], b"", 0),
        ("other sections are skipped", "[other]\ntrue = ---\nnonsense here\n[SUID]\n",
         0o644, 0, NOBODY, ["true"], b"", 0),
        ("section name in any case, blanks inside the brackets",
         "[ suid ]\ntrue = ---\n", 0o644, 0, NOBODY, ["true"],
         b"true: you have no permission to run this applet\n", 1),
        ("comments, blank lines and white space",
         "# permissions\n\n  [SUID]   # section\n\t true\t=\t---   root.root # deny\n\n",
         0o644, 0, NOBODY, ["true"], b"true: you have no permission to run this applet\n", 1),
        ("an unknown applet is skipped quietly", SUID + "nosuchapplet = ssx\ntrue = ---\n",
         0o644, 0, NOBODY, ["true"], b"true: you have no permission to run this applet\n", 1),
        ("a last line without newline counts", SUID + "true = ---", 0o644, 0, NOBODY,
         ["true"], b"true: you have no permission to run this applet\n", 1),
        ("a line of 255 bytes is fine", SUID + "#" + "c" * 253 + "\ntrue = ---\n", 0o644, 0,
         NOBODY, ["true"], b"true: you have no permission to run this applet\n", 1),

        # Unsafe or odd files are ignored without a word.
        ("group-writable file ignored", deny, 0o664, 0, NOBODY, ["true"], b"", 0),
        ("other-writable file ignored", deny, 0o646, 0, NOBODY, ["true"], b"", 0),
        ("file not owned by root ignored", deny, 0o644, 1600, NOBODY, ["true"], b"", 0),
        ("unsafe file with an error: no message", SUID + "true = rwx\n", 0o666, 0, NOBODY,
         ["true"], b"", 0),
        ("a directory is ignored", DIRECTORY, 0o755, 0, NOBODY, ["true"], b"", 0),
        ("a root-only readable file is read", deny, 0o600, 0, NOBODY, ["true"],
         b"true: you have no permission to run this applet\n", 1),

        # Root is never restricted and never reads the file.
        ("root runs a denied applet", deny, 0o644, 0, None, ["true"], b"", 0),
        ("root sees no parse error", SUID + "true = rwx\n", 0o644, 0, None, ["true"], b"", 0),
        ("root: unsafe file irrelevant", deny, 0o666, 0, None, ["true"], b"", 0),
    ]

    # Syntax errors: one message, every rule dropped (the deny rule before
    # the error no longer applies), the applet runs under its own mode.
    def perr(line, word, prefix="true"):
        return f"{prefix}: parse error in /etc/pelmora.conf, line {line}: {word}\n".encode()

    # (name, the third line of the file, error word)
    errors = [
        ("mode: letters outside the sets", "true = rwx", "mode"),
        ("mode: too short", "true = ss", "mode"),
        ("mode: nothing after =", "true =", "mode"),
        ("mode: S in the other position", "true = ssS", "mode"),
        ("uid.gid: owner glued to the mode", "true = ssxroot.0", "uid.gid"),
        ("uid.gid: owner without a dot", "true = ssx root", "uid.gid"),
        ("unknown user", "true = ssx nosuch.0", "unknown user/group"),
        ("unknown group", "true = ssx root.nosuch", "unknown user/group"),
        ("keyword: no =", "true ssx", "keyword"),
        ("keyword: no name", " = ssx", "keyword"),
        ("section header: no ]", "[SUID", "section header"),
        ("section header: text after ]", "[SUID] x", "section header"),
        ("section header: empty name", "[ \t]", "section header"),
    ]
    for name, line, word in errors:
        cases.append((f"parse error, {name}", SUID + "true = ---\n" + line + "\n",
                      0o644, 0, NOBODY, ["true"], perr(3, word), 0))
    cases += [
        ("parse error, keyword outside section", "true = ---\n[SUID]\n", 0o644, 0, NOBODY,
         ["true"], perr(1, "keyword outside section"), 0),
        ("parse error, line too long", SUID + "true = ---\n#" + "c" * 300 + "\n",
         0o644, 0, NOBODY, ["true"], perr(3, "line too long"), 0),
        ("parse error, 255 bytes without newline, not last",
         SUID + "true = ---\n#" + "c" * 254 + "\n", 0o644, 0, NOBODY, ["true"],
         perr(3, "line too long"), 0),
        ("parse error prefix is the invocation name", SUID + "true=rwx\n", 0o644,
         0, NOBODY, ["pelmora", "true"], perr(2, "mode", "pelmora"), 0),
    ]
    # An applet name the build lacks makes its line be skipped before the
    # mode is looked at; with one it has, the mode error counts.
    if "ls" in env.applets:
        cases.append(("second line ls=rwx", SUID + "ls=rwx\n", 0o644, 0, NOBODY, ["true"],
                      perr(2, "mode"), 0))
    else:
        cases.append(("ls=rwx without an ls applet is skipped", SUID + "ls=rwx\n", 0o644, 0,
                      NOBODY, ["true"], b"", 0))

    for name, conf, mode, owner, who, argv, stderr, status in cases:
        if not wanted(name):
            continue
        if argv[0] not in env.applets and argv[0] != "pelmora":
            skipped.append(name)
            continue
        ran += 1
        env.write_conf(conf, mode, owner)
        out, err, st = run_as(env.suid, argv, who)
        problems = []
        if stderr is not None and err != stderr:
            problems.append(f"stderr: expected {stderr!r}\n  stderr:      got {err!r}")
        if st != status:
            problems.append(f"status: expected {status}, got {st}")
        report(name, problems)

    # ---- the ids the applet runs with ----
    N = 65534
    probes = [
        ("drop: set-uid copy runs sleep with the caller's ids", None, NOBODY,
         ids((N, N, N), (N, N, N))),
        ("rule ssx root.0: effective and saved root", SUID + "sleep = ssx root.0\n", NOBODY,
         ids((N, 0, 0), (N, 0, 0))),
        ("rule s-x root.root: set-uid only", SUID + "sleep = s-x root.root\n", NOBODY,
         ids((N, 0, 0), (N, N, N))),
        ("rule Ssx: set-uid without owner execute", SUID + "sleep = S-x\n", NOBODY,
         ids((N, 0, 0), (N, N, N))),
        ("rule -Sx root.staff: set-gid only", SUID + "sleep = -Sx root.staff\n", NOBODY,
         ids((N, N, N), (N, 50, 50))),
        ("rule --x: the caller's ids", SUID + "sleep = --x\n", NOBODY,
         ids((N, N, N), (N, N, N))),
        ("rule ssx other.staff: set-uid to a non-root owner",
         SUID + "sleep = ssx other.staff\n", NOBODY, ids((N, 1600, 1600), (N, 50, 50))),
        ("rule for another applet: built-in drop", SUID + "true = ssx root.0\n", NOBODY,
         ids((N, N, N), (N, N, N))),
        ("parse error: built-in drop", SUID + "sleep = ssx root.0\nsleep = x\n", NOBODY,
         ids((N, N, N), (N, N, N))),
        ("unsafe file: built-in drop", SUID + "sleep = ssx root.0\n", NOBODY,
         ids((N, N, N), (N, N, N))),
        ("denied", SUID + "sleep = ss- root.0\n", NOBODY,
         ("exit", 1, "sleep: you have no permission to run this applet\n")),
    ]
    for name, conf, who, want in probes:
        if not wanted(name):
            continue
        if "sleep" not in env.applets:
            skipped.append(name)
            continue
        ran += 1
        env.write_conf(conf, 0o664 if name.startswith("unsafe") else 0o644, 0)
        got = ids_while_sleeping(env.suid, ["sleep", "30"], who)
        report(name, [] if got == want else [f"ids: expected {want}, got {got}"])
    # The parse-error probe prints its message too: check it on its own.
    name = "parse error message of the probe"
    if wanted(name) and "sleep" in env.applets:
        ran += 1
        env.write_conf(SUID + "sleep = ssx root.0\nsleep = x\n")
        out, err, st = run_as(env.suid, ["sleep", "0"], NOBODY)
        report(name, [] if (err, st) == (perr(3, "mode", "sleep"), 0)
               else [f"got {err!r} status {st}"])

    # Without the set-uid bit nothing is gained: a rule's set-uid cannot
    # take effect and the change of ids fails.
    name = "set-uid rule on a copy without the bit"
    if wanted(name) and "sleep" in env.applets:
        ran += 1
        env.write_conf(SUID + "sleep = ssx root.0\n")
        out, err, st = run_as(env.plain, ["sleep", "0"], NOBODY)
        report(name, [] if (err, st) == (b"sleep: setresgid: Operation not permitted\n", 1)
               else [f"got {err!r} status {st}"])

    # The front end acts with the caller's rights even from a set-uid
    # install: links into a directory only root may write are refused.
    name = "set-uid --install works with the caller's rights"
    if wanted(name):
        ran += 1
        env.write_conf(None)
        target = os.path.join(env.top, "rootonly")
        os.mkdir(target, 0o755)
        out, err, st = run_as(env.suid, ["pelmora", "--install", "-s", target], NOBODY)
        names = sorted(env.applets, key=str.encode)
        want = "".join(f"pelmora: {target}/{n}: Permission denied\n" for n in names).encode()
        problems = [] if (err, st) == (want, 0) else [f"got {err[:200]!r}... status {st}"]
        if os.listdir(target):
            problems.append(f"links were made: {sorted(os.listdir(target))[:5]}")
        report(name, problems)

    # In a user namespace without id maps every id reads as the overflow id,
    # which the kernel refuses to set: an applet that already runs as its
    # real user has nothing to drop and must not ask.
    name = "user namespace without id maps: applets and the front end run"
    if wanted(name):
        ran += 1
        env.write_conf(None)
        problems = []
        for argv, want in ((["cat", "/proc/self/uid_map"], b""),
                           (["pelmora", "--list"], None),
                           (["id", "-u"], b"65534\n")):
            p = subprocess.run(["unshare", "-U", env.plain] + argv,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if p.returncode != 0 or p.stderr or (want is not None and p.stdout != want):
                problems.append(f"{argv}: status {p.returncode}, {p.stdout[:80]!r}, {p.stderr!r}")
        report(name, problems)

    for name in skipped:
        print(f"skipped (applet not in this build): {name}")
    print(f"{ran - failed}/{ran} cases passed")
    sys.exit(1 if failed or ran == 0 else 0)


if args.inside:
    main_inside(args.inside)
else:
    outside()
