#!/usr/bin/env python3
# The interactive shell on a pseudo-terminal: prompts (default, PS2,
# substitutions, a failing one), the banner, Ctrl-C at a prompt, at PS2 and
# during a command, the INT trap, errors at the prompt, job control (jobs,
# kill, Ctrl-Z, bg, fg, job specifications, the stopped-jobs warning, a
# signal's text, jobs in a pipeline), end of input with and without
# ignoreeof, the mail check, history and Tab completion; the login profiles
# and ENV with an error in each, in a mount namespace of the test's own.
# ctest-labels: shell smoke
import os
import re
import shutil
import subprocess
import sys
import tempfile

import shelltest  # noqa: F401  (puts the harness on the path)
from pelharness import PtySession, have_namespaces, main_args, ns_prefix, run

args = main_args()
exe = os.path.abspath(args.pelmora)
failures = []
passed = 0
ROOT = os.geteuid() == 0
work = tempfile.mkdtemp(prefix="pel-sh-i-")
BASE_ENV = {"HOME": work, "TERM": "dumb", "ENV": None, "MAIL": None, "MAILPATH": None,
            "LANG": "C", "LC_ALL": None, "LC_CTYPE": None}


def check(name, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(f"FAIL {name}: {detail}")


def session(extra_env=None, argv=None, cwd=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(BASE_ENV)
    env["PS1"] = "P$ "
    env.update(extra_env or {})
    env = {k: v for k, v in env.items() if v is not None}
    argv = argv or [exe, "sh", "-i"]
    # The session gets exactly this environment.
    argv = [shutil.which("env"), "-i"] + [f"{k}={v}" for k, v in sorted(env.items())] + argv
    return PtySession(argv, cwd=cwd or work)


def crlf(pattern):
    """The terminal ends lines with CR LF."""
    if isinstance(pattern, re.Pattern):
        return pattern
    return pattern.replace(b"\n", b"\r\n") if isinstance(pattern, bytes) else crlf(pattern.encode())


def expect(s, pattern):
    return clean(s.expect(crlf(pattern)))


class Shell:
    """One interactive session; cmd() types a line and returns what came
    before the next prompt."""

    def __init__(self, prompt=b"P$ ", **kw):
        self.s = session(**kw)
        self.prompt = prompt
        self.start = self.s.expect(prompt)

    def cmd(self, line, until=None):
        self.s.send(line)
        return expect(self.s, until or self.prompt)

    def close(self):
        try:
            self.s.send("\nkill %1 %2 %3 %4 2>/dev/null; exit\n")
            self.s.send("exit\n")
            self.s.wait(10)
        except (AssertionError, OSError):
            pass


def clean(out):
    # The editor's cursor-position query and carriage returns.
    return out.replace(b"\x1b[6n", b"").replace(b"\r", b"")


def guard(name, fn):
    try:
        fn()
    except AssertionError as e:
        failures.append(f"FAIL {name}: {e}")


# ---- prompts ----

def prompts():
    s = session(extra_env={"PS1": None})
    mark = b"# " if ROOT else b"$ "
    first = expect(s, work.encode() + b" " + mark)
    check("banner", b"built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n\n"
          in first, first)
    s.send("echo $-\n")
    out = expect(s, work.encode() + b" " + mark)
    check("$- is smi", b"\nsmi\n" in out, out)
    s.send("PS1='[$(echo sub)]\\$ '\n")
    expect(s, b"\n[sub]" + mark)
    s.send("PS1='${nosuch?gone} > '\n")
    out = expect(s, b"\n${nosuch?gone} > ")
    check("a failing PS1 is shown raw, with its error", b"nosuch: gone" in out, out)
    s.send("PS1='P$ ' PS2='more> '\n")
    expect(s, b"\nP$ ")
    s.send("echo 'a\n")
    expect(s, b"more> ")
    s.send("b'\n")
    out = expect(s, b"P$ ")
    check("PS2 continues a command", out.endswith(b"a\nb\nP$ "), out)
    s.send("(echo again)\n")
    out = expect(s, b"again\n")
    s.send("exit\n")
    s.wait(10)
    check("the banner is shown once", b"Enter 'help'" not in out + s.buffer, out + s.buffer)


def interrupts():
    sh = Shell()
    out = sh.cmd("\x03")
    check("Ctrl-C at the prompt", out == b"^C\nP$ ", out)
    out = sh.cmd("echo $?\n")
    check("Ctrl-C gives 130", b"\n130\n" in out, out)
    sh.cmd("echo 'open\n", b"> ")
    out = sh.cmd("\x03")
    out += sh.cmd("echo $?\n")
    check("Ctrl-C at PS2 abandons the command", b"open" not in out and b"\n130\n" in out, out)
    sh.s.send("(echo started; exec sleep 60)\n")
    expect(sh.s, b"started\n")
    out = sh.cmd("\x03")
    out += sh.cmd("echo $?\n")
    check("Ctrl-C during a command", b"\n130\n" in out, out)
    sh.cmd("trap 'echo trapped' INT\n")
    out = sh.cmd("\x03")
    check("an INT trap runs at the prompt", b"^C\n" in out and b"trapped\n" in out, out)
    sh.cmd("trap - INT\n")
    out = sh.cmd("set +m; sleep 55 & set -m; fg %1; kill %1\n")
    check("fg needs a job made under job control",
          b"job %1 not created under job control" in out, out)
    out = sh.cmd("echo ${x?boom}; echo not\n")
    out += sh.cmd("echo $?\n")
    check("an error returns to the prompt with 2", b"x: boom" in out and b"\nnot" not in out
          and b"\n2\n" in out, out)
    sh.close()


# ---- jobs ----

def listing(number, mark, state, command, pid=None):
    head = f"[{number}]{mark}  " + (f"{pid} " if pid else "") + state
    return (head.ljust(32) + command).encode()


def zombie_wait(pid_expr):
    # Waits until the process is a zombie: the next prompt then reaps it.
    return (f"p={pid_expr}; while ! grep -q '^[0-9]* ([^)]*) Z' /proc/$p/stat 2>/dev/null;"
            f" do [ -e /proc/$p ] || break; done\n")


def jobs():
    sh = Shell()
    sh.cmd("sleep 51 &\n")
    out = sh.cmd("jobs -l\n")
    m = re.search(rb"\[1\]\+  (\d+) Running", out)
    check("jobs -l", m and listing(1, "+", "Running", "sleep 51", int(m.group(1))) in out, out)
    out = sh.cmd("jobs | cat\n")
    check("jobs | cat", listing(1, "+", "Running", "sleep 51") in out, out)
    out = sh.cmd("kill %1; " + zombie_wait("$!"))
    out += sh.cmd("\n")
    check("the Terminated notice", listing(1, "+", "Terminated", "sleep 51") in out, out)
    sh.s.send("(echo going; exec sleep 52)\n")
    expect(sh.s, b"going\n")
    out = sh.cmd("\x1a")
    check("Ctrl-Z stops the job", listing(1, "+", "Stopped", "(echo going; exec sleep 52)") in out, out)
    out = sh.cmd("echo $?\n")
    check("a stop gives 128 + SIGTSTP", b"\n148\n" in out, out)
    out = sh.cmd("wait; echo waited $?; jobs\n")
    check("wait passes a stopped job, which stays", b"waited 0\n" in out and b"Stopped" in out, out)
    sh.cmd("sleep 53 &\n")
    out = sh.cmd("jobs %+ %- %?53\n")
    check("%+ %- %?text", out.count(b"[1]+") == 1 and out.count(b"[2]-") == 2, out)
    out = sh.cmd("jobs %sleep\n")
    check("a job prefix", listing(2, "-", "Running", "sleep 53") in out, out)
    out = sh.cmd("jobs %nosuch; fg %7\n")
    check("job spec errors", b"%nosuch: no such job" in out, out)
    out = sh.cmd("bg\n")
    check("bg", b"[1] (echo going; exec sleep 52)\n" in out, out)
    out = sh.cmd("jobs %1\n")
    check("bg runs the job", b"Running" in out, out)
    sh.s.send("fg %1\n")
    expect(sh.s, b"\n(echo going; exec sleep 52)\n")
    out = sh.cmd("\x03")
    out += sh.cmd("echo $?\n")
    check("fg, then Ctrl-C", b"\n130\n" in out, out)
    out = sh.cmd("sh -c 'kill -SEGV $$'\n")
    check("a foreground signal's text", b"Segmentation fault" in out, out)
    sh.cmd("kill %2; wait\n")
    sh.s.send("(echo going; exec sleep 54)\n")
    expect(sh.s, b"going\n")
    sh.cmd("\x1a")
    out = sh.cmd("exit\n")
    check("You have stopped jobs.", b"You have stopped jobs.\n" in out, out)
    sh.s.send("exit\n")
    status = sh.s.wait(10)
    check("the second exit leaves", status == 0 and b"You have" not in sh.s.buffer, status)


def end_of_input():
    sh = Shell()
    sh.cmd("false\n")
    sh.s.send("\x04")
    status = sh.s.wait(10)
    check("Ctrl-D ends the shell with a newline", clean(sh.s.buffer) == b"\n" and status == 1,
          (status, sh.s.buffer))
    sh = Shell()
    sh.cmd("set -o ignoreeof\n")
    hints = 0
    while hints < 60:
        sh.s.send("\x04")
        try:
            # The next key only after the prompt: the editor has the
            # terminal then.
            expect(sh.s, b'\nUse "exit" to leave shell.\nP$ ')
            hints += 1
        except AssertionError:
            break
    status = sh.s.wait(10)
    check("ignoreeof: the hint, then the end after 50", hints == 50 and status == 0, hints)


def mail():
    box = os.path.join(work, "mailbox")
    with open(box, "w") as f:
        f.write("x\n")
    os.utime(box, (1000000, 1000000))
    sh = Shell(extra_env={"MAIL": box})
    check("the first mail check is silent", b"you have mail" not in sh.start, sh.start)
    out = sh.cmd("\n")
    check("no change, no notice", b"you have mail" not in out, out)
    os.utime(box, (2000000, 2000000))
    out = sh.cmd("\n")
    check("you have mail", b"you have mail\n" in out, out)
    sh.close()


def history_and_completion():
    sh = Shell()
    sh.cmd("echo first1\n")
    sh.cmd("echo second2\n")
    out = sh.cmd("history\n")
    check("history", re.search(rb"\n +\d+ echo first1\n +\d+ echo second2\n", out), out)
    out = sh.cmd("histor\t\n")
    check("Tab completes a builtin", b"echo first1" in out, out)
    sh.cmd("zq_func() { echo in-func; }; alias zq_alias_x='echo in-alias'\n")
    out = sh.cmd("zq_fu\t\n")
    check("Tab completes a function", b"in-func\n" in out, out)
    out = sh.cmd("zq_al\t\n")
    check("Tab completes an alias", b"in-alias\n" in out, out)
    sh.close()


def unknown_sequence():
    sh = Shell()
    # The editor has the terminal once it asked where the cursor is.
    sh.s.expect(b"\x1b[6n", timeout=20)
    # Text and a sequence no key has, in one piece: the sequence is
    # dropped, the text shown before the editor waits for more.
    sh.s.send("echo zz\x1bk")
    sh.s.expect(b"echo zz", timeout=20)
    out = sh.cmd("\n")
    check("text before an unknown escape sequence is shown at once", out.endswith(b"\nzz\nP$ "), out)
    sh.close()


def piped_input():
    r = run(exe, ["sh", "-i"], stdin=b"echo $-\nexit 3\n")
    check("sh -i reads a pipe interactively", b"i" in r.stdout and r.status == 3,
          (r.stdout, r.stderr, r.status))


# ---- what the editor keeps between prompts ----

def resize(sh, cols):
    import fcntl
    import struct
    import termios
    fcntl.ioctl(sh.s.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))


def wraps_at(sh, cols):
    # The editor wraps a long line itself, "P$ " taking 3 columns.
    text = "echo " + "".join(str(i % 10) for i in range(40))
    sh.s.send(text + "\n")
    out = clean(sh.s.expect(b"P$ "))
    rows = [text[:cols - 3]] + [text[i:i + cols] for i in range(cols - 3, len(text), cols)]
    return ("\n".join(rows) + "\n").encode() in out, out


def kept_between_prompts():
    sh = Shell()
    # A window change while a builtin waits: the shell gets SIGWINCH itself.
    sh.s.send("read v\n")
    sh.s.expect(b"read v\r\n")
    resize(sh, 20)
    sh.cmd("x\n")
    ok, out = wraps_at(sh, 20)
    check("a window change between prompts is seen", ok, out)
    # One while a job has the terminal: the shell is not told.
    sh.s.send("(echo started; exec head -n 1)\n")
    expect(sh.s, b"started\n")
    resize(sh, 30)
    sh.cmd("x\n")
    ok, out = wraps_at(sh, 30)
    check("a window change during a job is seen", ok, out)
    # A command changes the terminal's interrupt character.
    sh.cmd("stty intr ^G\n")
    out = sh.cmd("echo kept\x07")
    check("the interrupt character set by a command", out.endswith(b"^C\nP$ "), out)
    sh.cmd("stty intr ^C\n")
    # A WINCH trap is the shell's outside the prompt; at the prompt the
    # editor redraws and the trap does not run.
    out = sh.cmd("trap 'echo caught' WINCH; kill -WINCH $$\n")
    check("a WINCH trap", b"caught\n" in out, out)
    sh.s.send("echo typed")
    sh.s.expect(b"echo typed")
    resize(sh, 40)
    sh.s.expect(b"\x1b[J")
    out = sh.cmd(" line\n")
    check("a window change at the prompt redraws, the trap waits", b"\ntyped line\n" in clean(out)
          and b"caught" not in out, out)
    out = sh.cmd("trap - WINCH; kill -WINCH $$; echo quiet\n")
    check("the trap removed", b"caught" not in out and b"quiet\n" in out, out)
    ok, out = wraps_at(sh, 40)
    check("and the editor still follows the window", ok, out)
    # Standard input replaced by a file: read as it is, without the editor.
    with open(os.path.join(work, "input"), "w") as f:
        f.write("echo from-file\n")
    sh.s.send("exec 0<input\n")
    status = sh.s.wait(10)
    out = clean(sh.s.buffer)
    check("a file as standard input is not edited", status == 0 and b"P$ from-file\n" in out
          and b"echo from-file" not in out, (status, out))


# ---- profiles ----

def profiles():
    if not have_namespaces():
        print("profiles: no namespaces here, skipped")
        return
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(work, "profile"), "w") as f:
        f.write("echo etc-profile; echo ${a?err-etc}; echo not-etc\n")
    with open(os.path.join(home, ".profile"), "w") as f:
        f.write("echo home-profile; echo ${b?err-home}; echo not-home\n")
    with open(os.path.join(home, "envfile"), "w") as f:
        f.write("echo env-file; echo ${c?err-env}; echo not-env\n")
    setup = ('mount -t tmpfs none /etc && cp "$PROFILE" /etc/profile && '
             'exec "$0" sh -l')
    argv = ns_prefix(mount=True) + ["/bin/sh", "-c", setup, exe]
    argv[0] = shutil.which(argv[0])
    s = session(extra_env={"HOME": home, "ENV": "$HOME/envfile",
                           "PROFILE": os.path.join(work, "profile")}, argv=argv)
    out = expect(s, b"P$ ")
    order = [b"etc-profile", b"err-etc", b"home-profile", b"err-home", b"env-file", b"err-env"]
    pos = [out.find(x) for x in order]
    check("profile, .profile and ENV in order, each resumed after its error",
          all(p >= 0 for p in pos) and pos == sorted(pos) and b"not-" not in out, out)
    s.send("exit\n")
    s.wait(10)


for name, fn in [("prompts", prompts), ("interrupts", interrupts), ("jobs", jobs),
                 ("end of input", end_of_input), ("mail", mail),
                 ("history", history_and_completion), ("unknown sequence", unknown_sequence),
                 ("piped input", piped_input),
                 ("kept between prompts", kept_between_prompts),
                 ("profiles", profiles)]:
    guard(name, fn)

shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print(f)
print(f"{passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
