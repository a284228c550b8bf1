#!/usr/bin/env python3
# The applets built on the shell: mim's targets, options and errors;
# nologin with and without /etc/nologin.txt (a tmpfs over /etc in a mount
# namespace of the test's own; both cases run at once, each sleeps 5 s);
# cttyhack without a terminal (setsid -w) and with PROG on a pty.
# ctest-labels: shell smoke
import os
import re
import shutil
import subprocess
import sys

from shelltest import write_files
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_pty, run_table

args = main_args()
exe = args.pelmora

MIMFILE = (
    "build:\n"
    "\techo built \"$@\"\n"
    " echo $# args\n"
    "\n"
    "it's:\n"
    "echo quoted $1\n"
    "strict:\n"
    "\tfalse\n"
    "\techo after\n"
    "fail:\n"
    "  exit 3\n"
)

mim = {"Mimfile": MIMFILE, "other": "first:\necho other first\nsecond:\necho second $1\n"}


def M(name, argv, out=b"", err=b"", status=0, files=None):
    return Case(name, ["mim", *argv], stdout=out, stderr=err, status=status,
                setup=write_files(mim if files is None else files))


cases = [
    M("default target is the first", [], "built\n0 args\n"),
    M("a named target gets the rest as parameters", ["build", "a", "b c"], "built a b c\n2 args\n"),
    M("a target name with a quote", ["it's", "x"], "quoted x\n"),
    M("the last command's status", ["fail"], b"", b"", 3),
    M("without -e a failing command goes on", ["strict"], "after\n"),
    M("shell options reach the new shell", ["-e", "strict"], b"", b"", 1),
    M("xtrace", ["-x", "build"], "built\n0 args\n",
      lambda e: re.search(rb"^\+ t=build$", e, re.M) is not None
      and b"+ echo two" not in e and b"args" in e),
    M("-f FILE", ["-f", "other"], "other first\n"),
    M("-f FILE with a target", ["-f", "other", "second", "z"], "second z\n"),
    M("an unknown target", ["nosuch"], b"", "Unknown command nosuch\n", 1),
    M("no targets at all", [], b"", "Unknown command \n", 1, files={"Mimfile": "\n\n"}),
    M("lines before the first target are ignored", [], "t\n", b"", 0,
      files={"Mimfile": "echo stray\nt:\n\techo t"}),
    M("no Mimfile", [], b"", lambda e: e.startswith(b"mim: ") and b"Mimfile" in e, 1,
      files={}),
    M("-f FILE missing", ["-f", "gone"], b"", lambda e: b"gone" in e, 1),
]

failures = []


def check(name, ok, detail):
    if not ok:
        failures.append(f"FAIL {name}: {detail}")


# nologin: both cases at once, each in its own namespace.
if have_namespaces():
    runs = []
    for name, text in (("without nologin.txt", None), ("with nologin.txt", "Closed today.\n")):
        setup = "mount -t tmpfs none /etc"
        if text is not None:
            setup += " && printf '%s' \"$NOLOGIN_TEXT\" >/etc/nologin.txt"
        cmd = ns_prefix(mount=True) + ["/bin/sh", "-c", setup + ' && exec "$0" nologin', exe]
        env = dict(os.environ, NOLOGIN_TEXT=text or "")
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        runs.append((name, text or "This account is not available\n", p))
    for name, want, p in runs:
        out, err = p.communicate(timeout=60)
        check("nologin " + name, (out, err, p.returncode) == (want.encode(), b"", 1),
              f"got {out!r} {err!r} {p.returncode}")
else:
    print("SKIP nologin: no namespaces")

# cttyhack without a controlling terminal: the console's name, or status 1.
if shutil.which("setsid"):
    try:
        with open("/sys/class/tty/console/active", "rb") as f:
            active = f.read(23).split(b"\n")[0]
        word = active.split(b" ")[-1]
    except OSError:
        word = b""
    want = (b"/dev/" + word + b"\n", 0) if word else (b"", 1)
    p = subprocess.run(["setsid", "-w", exe, "cttyhack"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    check("cttyhack without a terminal", (p.stdout, p.returncode) == want and p.stderr == b"",
          f"got {p.stdout!r} {p.stderr!r} {p.returncode}, want {want!r}")

# On a pty: /dev/tty opens; PROG runs with the terminal on 0, 1 and 2.
out, status = run_pty(["cttyhack"], [], executable=exe)
check("cttyhack on a pty", (out, status) == (b"/dev/tty\r\n", 0), f"got {out!r} {status}")
out, status = run_pty(["cttyhack", "sh", "-c", "cttyhack; [ -t 0 ] && [ -t 2 ] && echo on tty"],
                      [], executable=exe)
check("cttyhack PROG on a pty", (out, status) == (b"/dev/tty\r\non tty\r\n", 0),
      f"got {out!r} {status}")
out, status = run_pty(["cttyhack", "/nonexistent/prog"], [], executable=exe)
check("cttyhack PROG not found", status == 127 and b"/nonexistent/prog" in out,
      f"got {out!r} {status}")

for f in failures:
    print(f)
try:
    run_table(args, cases, exe)
except SystemExit as e:
    sys.exit(1 if failures else e.code)
