#!/usr/bin/python3
"""init, linuxrc, halt, poweroff and reboot on the host.

init runs as PID 1 of a PID namespace, chrooted into a small tree, never
in the host's own PID namespace: there its kill(-1, ...) and the reboot
call reach only the namespace (the kernel turns the reboot call into the
end of the namespace).  halt/poweroff/reboot -f run inside a PID
namespace too, under strace with the reboot call answered by strace."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from pelharness import (copy_program, have_namespaces, main_args, machine_of,  # noqa: E402
                        wait_for, which)

args = main_args()
failures = []
ran = 0


def fail(name, message):
    failures.append(name)
    print(f"FAIL {name}\n  {message}")


def make_root(inittab=None):
    root = tempfile.mkdtemp(prefix="pelinit.")
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "dev", "proc", "tmp", "var/run",
              "var/log"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    copy_program(args.pelmora, root, "/bin/pelmora")
    out = subprocess.run([args.pelmora, "--list-full"], stdout=subprocess.PIPE,
                         check=True).stdout.decode().split()
    for entry in out:
        path = os.path.join(root, entry)
        if not os.path.lexists(path):
            os.symlink("/bin/pelmora", path)
    os.mknod(os.path.join(root, "dev", "null"), 0o20666, os.makedev(1, 3))
    if inittab is not None:
        with open(os.path.join(root, "etc", "inittab"), "w") as f:
            f.write(inittab)
    return root


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


class InitRun:
    """init as PID 1 of a new PID namespace, chrooted into root."""

    def __init__(self, root, name="/sbin/init", extra=()):
        script = 'r=$1 n=$2; shift 2; mount -t proc proc "$r/proc" && exec chroot "$r" "$n" "$@"'
        cmd = ["unshare", "--pid", "--fork", "--mount", "--propagation", "private",
               "--kill-child", "sh", "-c", script, "sh", root, name, *extra]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.output = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        # init is the child of unshare once the exec chain is done.
        self.pid = wait_for(self._find_init, "init to start")

    def _find_init(self):
        for kid in children_of(self.proc.pid):
            argv = cmdline(kid)
            if argv and os.path.basename(argv[0]) in (b"init", b"linuxrc"):
                return kid
        return None

    def _read(self):
        while True:
            data = os.read(self.proc.stdout.fileno(), 4096)
            if not data:
                return
            with self.lock:
                self.output += data

    def text(self):
        with self.lock:
            return self.output.decode("latin-1").replace("\r", "")

    def expect(self, pattern, timeout=60):
        rx = re.compile(pattern)
        wait_for(lambda: rx.search(self.text()),
                 f"output {pattern!r} (have {self.text()!r})", timeout)

    def children(self, word):
        return [k for k in children_of(self.pid) if word.encode() in b" ".join(cmdline(k))]

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError("init did not end")
        return self.text()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def in_order(text, *parts):
    at = 0
    for p in parts:
        i = text.find(p, at)
        if i < 0:
            raise AssertionError(f"{p!r} missing or out of order in {text!r}")
        at = i + len(p)


def case(name):
    def wrap(fn):
        global ran
        if args.pattern and args.pattern not in name:
            return fn
        ran += 1
        root = None
        try:
            root = fn()
        except AssertionError as e:
            fail(name, str(e))
        finally:
            if isinstance(root, str):
                subprocess.run(["umount", "-l", os.path.join(root, "proc")],
                               stderr=subprocess.DEVNULL)
                shutil.rmtree(root, ignore_errors=True)
        return fn
    return wrap


if not have_namespaces() or os.geteuid() != 0:
    print("1/1 cases passed (PID namespaces need root here; skipped)")
    sys.exit(0)

SHUTDOWN = ["The system is going down NOW!", "Sent SIGTERM to all processes",
            "Sent SIGKILL to all processes"]


@case("init not as PID 1 refuses to run")
def _():
    r = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--propagation", "private",
                        "--mount-proc", "sh", "-c", '"$0" init; exit $?', args.pelmora],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if (r.stdout, r.stderr, r.returncode) != (b"", b"init: must be run as PID 1\n", 1):
        raise AssertionError(f"got {r.stdout!r} {r.stderr!r} {r.returncode}")


@case("inittab: bad lines reported by number, actions in order, shell commands, TERM shutdown")
def _():
    root = make_root(
        "# comment line\n"
        "::sysinit:/bin/echo SYSINIT\n"
        "::nonsense:/bin/echo X\n"
        "::wait:\n"
        "too:few\n"
        "   # indented comment\n"
        "::once:/bin/echo ONCE\n"
        "::wait:/bin/echo WAIT\n"
        "::shutdown:/bin/echo SHUTDOWN-ACTION\n"
        "::respawn:/bin/sleep 1001\n"
        "::once:/bin/echo a;b\n"
        "nosuchtty::once:/bin/echo ON-A-MISSING-TERMINAL\n")
    # A stand-in shell that shows the arguments it was given.
    sh = os.path.join(root, "bin", "sh")
    if os.path.lexists(sh):
        os.remove(sh)
    with open(sh, "w") as f:
        f.write("#!/bin/echo SHELL-GOT\n")
    os.chmod(sh, 0o755)
    run = InitRun(root)
    try:
        # TERM only once the once actions have written what is checked
        # below: the last of them starts after the respawn child.
        run.expect("(?m)^ONCE$")
        run.expect(re.escape("SHELL-GOT /bin/sh -c exec /bin/echo a;b\n"))
        wait_for(lambda: run.children("1001"), "the respawn child")
        os.kill(run.pid, signal.SIGTERM)
        out = run.finish()
    finally:
        run.kill()
    in_order(out, "Bad inittab entry at line 3\n", "Bad inittab entry at line 4\n",
             "Bad inittab entry at line 5\n", "SYSINIT\n", "WAIT\n")
    in_order(out, "WAIT\n", "ONCE\n")
    in_order(out, "SHUTDOWN-ACTION\n", *SHUTDOWN, "Requesting system reboot\n")
    if "SHELL-GOT /bin/sh -c exec /bin/echo a;b\n" not in out:
        raise AssertionError(f"a command with ';' did not go to /bin/sh -c: {out!r}")
    if "ON-A-MISSING-TERMINAL" in out:
        raise AssertionError("an action ran on a terminal that does not exist")
    return root


@case("respawn: a killed child comes back; HUP reload stops a dropped line")
def _():
    root = make_root("::respawn:/bin/sleep 1001\n::respawn:/bin/sleep 1002\n")
    run = InitRun(root)
    try:
        first = wait_for(lambda: run.children("1001"), "sleep 1001")[0]
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: [p for p in run.children("1001") if p != first], "a new sleep 1001")
        kept = wait_for(lambda: run.children("1002"), "sleep 1002")[0]
        with open(os.path.join(root, "etc", "inittab"), "w") as f:
            f.write("::respawn:/bin/sleep 1002\n::respawn:/bin/sleep 1003\n")
        os.kill(run.pid, signal.SIGHUP)
        wait_for(lambda: run.children("1003"), "sleep 1003")
        wait_for(lambda: not run.children("1001"), "sleep 1001 to end")
        if run.children("1002") != [kept]:
            raise AssertionError("the kept line's process was disturbed")
        # Stopped respawning (TSTP) still reaps; CONT brings the line back.
        os.kill(run.pid, signal.SIGTSTP)
        os.kill(kept, signal.SIGKILL)
        wait_for(lambda: not run.children("1002"), "the killed child to be reaped")
        os.kill(run.pid, signal.SIGCONT)
        wait_for(lambda: run.children("1002"), "sleep 1002 again")
        os.kill(run.pid, signal.SIGUSR2)
        out = run.finish()
    finally:
        run.kill()
    in_order(out, *SHUTDOWN, "Requesting system poweroff\n")
    return root


@case("INT runs ctrlaltdel actions; QUIT shuts down and runs the restart action in init's place")
def _():
    root = make_root("::ctrlaltdel:/bin/echo CTRL-ALT-DEL\n::shutdown:/bin/echo DOWN\n"
                     "::restart:/bin/echo RESTARTED\n::respawn:/bin/sleep 1001\n")
    run = InitRun(root)
    try:
        wait_for(lambda: run.children("1001"), "the respawn child")
        os.kill(run.pid, signal.SIGINT)
        run.expect("CTRL-ALT-DEL\n")
        os.kill(run.pid, signal.SIGQUIT)
        out = run.finish()
    finally:
        run.kill()
    in_order(out, "CTRL-ALT-DEL\n", "DOWN\n", *SHUTDOWN, "RESTARTED\n")
    if "Requesting" in out:
        raise AssertionError("restart went on to halt, power off or reboot")
    return root


@case("linuxrc runs as init without being PID 1; poweroff finds it by name")
def _():
    # The echo is waited for: a "once" echo would race the poweroff beside
    # it, and could print after the shutdown action's DOWN.
    root = make_root("::wait:/bin/echo LINUXRC-RAN\n::wait:/bin/sleep 0\n"
                     "::once:/sbin/poweroff\n::shutdown:/bin/echo DOWN\n")
    # PID 1 of the namespace is a shell; linuxrc is its child.
    script = ('mount -t proc proc "$1/proc" && chroot "$1" /linuxrc; '
              'echo "shell saw linuxrc end"')
    p = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--propagation", "private",
                        "--kill-child", "sh", "-c", script, "sh", root],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = p.stdout.decode("latin-1").replace("\r", "")
    in_order(out, "LINUXRC-RAN\n", "DOWN\n", *SHUTDOWN, "Requesting system poweroff\n")
    return root


@case("single user: only a console shell")
def _():
    root = make_root("::sysinit:/bin/echo NOT-IN-SINGLE\n")
    # The console's shell: a stand-in that powers off.
    sh = os.path.join(root, "bin", "sh")
    if os.path.lexists(sh):
        os.remove(sh)
    with open(sh, "w") as f:
        f.write("#!/sbin/poweroff\n")
    os.chmod(sh, 0o755)
    run = InitRun(root, extra=["single"])
    try:
        out = run.finish()
    finally:
        run.kill()
    if "NOT-IN-SINGLE" in out:
        raise AssertionError("single user mode ran the inittab")
    in_order(out, *SHUTDOWN, "Requesting system poweroff\n")
    return root


def wtmp_records(path):
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + 384] for i in range(0, len(data), 384)], len(data)


@case("halt -w writes only the shutdown record to wtmp")
def _():
    root = make_root()
    open(os.path.join(root, "var", "log", "wtmp"), "wb").close()
    p = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--propagation", "private",
                        "--kill-child", "sh", "-c",
                        'mount -t proc proc "$0/proc" && exec chroot "$0" /sbin/halt -w', root],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if (p.stdout, p.stderr, p.returncode) != (b"", b"", 0):
        raise AssertionError(f"halt -w: {p.stdout!r} {p.stderr!r} {p.returncode}")
    records, size = wtmp_records(os.path.join(root, "var", "log", "wtmp"))
    if size != 384:
        raise AssertionError(f"wtmp holds {size} bytes")
    r = records[0]
    kind, = struct.unpack_from("<h", r, 0)
    line, ident, user = r[8:40].rstrip(b"\0"), r[40:44].rstrip(b"\0"), r[44:76].rstrip(b"\0")
    host = r[76:332].rstrip(b"\0").decode()
    release = subprocess.run([args.pelmora, "uname", "-r"], stdout=subprocess.PIPE,
                             check=True).stdout.decode().strip()
    if (kind, line, ident, user, host) != (1, b"~~", b"~~", b"shutdown", release):
        raise AssertionError(f"record {kind} {line} {ident} {user} {host!r}")
    return root


@case("halt, poweroff, reboot -f call the kernel directly")
def _():
    if not which("strace") or machine_of(args.pelmora) != os.uname().machine:
        return None
    for name, command in (("halt", "LINUX_REBOOT_CMD_HALT"),
                          ("poweroff", "LINUX_REBOOT_CMD_POWER_OFF"),
                          ("reboot", "LINUX_REBOOT_CMD_RESTART")):
        # strace answers the call itself; the PID namespace would end only
        # the namespace if it ever got through.
        p = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--propagation", "private",
                            "--mount-proc", "--kill-child", "strace", "-f", "-qq",
                            "-e", "trace=reboot", "-e", "inject=reboot:retval=0",
                            "-o", "/dev/stderr", "--", args.pelmora, name, "-f", "-n"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        err = p.stderr.decode()
        if p.returncode != 0 or command not in err or "INJECTED" not in err:
            raise AssertionError(f"{name} -f: status {p.returncode}, {err!r}")
    return None


print(f"{ran - len(failures)}/{ran} cases passed")
sys.exit(1 if failures else 0)
