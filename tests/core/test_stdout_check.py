#!/usr/bin/env python3
# Every applet ends with one check of its standard output: output that
# could not be written (a full device, or the descriptor closed) ends the
# run with "standard output" and the system's error text, and the applet's
# failure status; 2 where 1 would be a result (diff).  awk reports any
# output it lost, "/dev/stderr" and "/dev/stdout" too, with status 2.  An
# applet run inside another applet's process (xargs, find -exec) reports
# under its own name and its status comes back to the caller; what the
# caller printed before is the caller's (written before the run, a failure
# there is the caller's).  The reason given is that of the first write
# lost, also when that was at a flush long before the end.
#
# Each row runs twice: the descriptor on /dev/full, and closed.
# ctest-labels: smoke
import errno
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import machine_of, main_args, run_named_cases  # noqa: E402

args = main_args()
# Under a user-mode emulator a descriptor closed here does not reach the
# program closed (the emulator's own files take the number).
EMULATED = machine_of(args.pelmora) != os.uname().machine

RPMBUILD = shutil.which("rpmbuild")
DPKG_DEB = shutil.which("dpkg-deb")

RPM_SPEC = """Name: x
Version: 1
Release: 1
Summary: x
License: MIT
BuildArch: noarch
%description
x
%install
mkdir -p %{buildroot}/usr/share
echo hi > %{buildroot}/usr/share/f
%files
/usr/share/f
"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_deb(work):
    root = os.path.join(work, "pkg")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "share"))
    write(os.path.join(root, "DEBIAN", "control"),
          "Package: x\nVersion: 1\nArchitecture: all\nMaintainer: a <a@b>\nDescription: x\n")
    write(os.path.join(root, "usr", "share", "f"), "hi\n")
    subprocess.run([DPKG_DEB, "-Zgzip", "--root-owner-group", "-b", root,
                    os.path.join(work, "x.deb")], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(root)


def make_rpm(work):
    top = os.path.join(work, "rpmtop")
    write(os.path.join(work, "x.spec"), RPM_SPEC)
    subprocess.run([RPMBUILD, "-bb", "--quiet", "--define", "_topdir " + top,
                    os.path.join(work, "x.spec")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=work))
    shutil.move(os.path.join(top, "RPMS", "noarch", "x-1-1.noarch.rpm"),
                os.path.join(work, "x.rpm"))
    shutil.rmtree(top)
    os.unlink(os.path.join(work, "x.spec"))


def setup(work):
    write(os.path.join(work, "in"), "hello\n")
    write(os.path.join(work, "none"), "")
    for d, text in (("d1", "a\n"), ("d2", "b\n")):
        os.mkdir(os.path.join(work, d))
        write(os.path.join(work, d, "f"), text)


# (name, argv, descriptor that fails, status, applet named in the message
#  or None (the message goes to the failing descriptor), expected standard
#  output or None, what the row needs)
TABLE = [
    ("cp -v", ["cp", "-v", "in", "o"], 1, 1, "cp", None, None),
    ("ln -sv", ["ln", "-sv", "in", "o2"], 1, 1, "ln", None, None),
    ("tar -cvf", ["tar", "-cvf", "o.tar", "in"], 1, 1, "tar", None, None),
    ("dpkg-deb -c", ["dpkg-deb", "-c", "x.deb"], 1, 1, "dpkg-deb", None, "deb"),
    ("rpm -qpl", ["rpm", "-qpl", "x.rpm"], 1, 1, "rpm", None, "rpm"),
    ("diff of directories that differ: 2, as 1 says they differ",
     ["diff", "d1", "d2"], 1, 2, "diff", None, None),
    ("awk print > \"/dev/stderr\"",
     ["awk", 'BEGIN { print "x" > "/dev/stderr" }'], 2, 2, None, b"", None),
    ("awk close(\"/dev/stderr\") after a lost write",
     ["awk", 'BEGIN { print "x" > "/dev/stderr"; print close("/dev/stderr") }'], 2, 2, None,
     b"-1\n", None),
    ("awk close(\"/dev/stdout\") after a lost write names it",
     ["awk", 'BEGIN { print "x" > "/dev/stdout"; r = close("/dev/stdout"); exit r == -1 ? 0 : 5 }'],
     1, 2, "awk: /dev/stdout", None, None),
    ("an applet xargs runs in its process: its message, its status back",
     ["xargs", "-a", "none", "kill", "-l"], 1, 123, "kill", None, None),
    ("an applet find -exec runs in its process: its message, not find's",
     ["find", "in", "-exec", "hostid", ";"], 1, 0, "hostid", None, None),
    # What find printed before it runs a command is find's: written first,
    # and lost, it fails find, not the command.
    ("find -print, then -exec true in its process: find's failure",
     ["find", "in", "-print", "-exec", "true", "{}", ";"], 1, 1, "find", None, None),
    ("find -print, then -exec false in its process: find's failure",
     ["find", "in", "-print", "-exec", "false", "{}", ";"], 1, 1, "find", None, None),
    ("find -print, then -exec test -f in its process: find's failure",
     ["find", "in", "-print", "-exec", "test", "-f", "{}", ";"], 1, 1, "find", None, None),
    ("find -print, then -exec true {} +: find's failure",
     ["find", "in", "-print", "-exec", "true", "{}", "+"], 1, 1, "find", None, None),
    ("find -print, then -exec chmod in a forked child: find's failure only",
     ["find", "in", "-print", "-exec", "chmod", "644", "{}", ";"], 1, 1, "find", None, None),
    # The error of a write lost at a flush long before the end.
    ("mke2fs flushes its report before it writes the image: the reason",
     ["mke2fs", "-q", "-F", "img"], 1, 1, "mke2fs", None, "img"),
]


def case(argv, fd, status, named, stdout, needs, closed):
    def fn():
        if closed and EMULATED:
            return []
        if (needs == "deb" and not DPKG_DEB) or (needs == "rpm" and not RPMBUILD):
            return []
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            setup(work)
            if needs == "deb":
                make_deb(work)
            elif needs == "rpm":
                make_rpm(work)
            elif needs == "img":
                with open(os.path.join(work, "img"), "wb") as f:
                    f.truncate(4 << 20)
            full = os.open("/dev/full", os.O_WRONLY)

            def place():
                if closed:
                    os.close(fd)
                else:
                    os.dup2(full, fd)
            streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
            streams["stdout" if fd == 1 else "stderr"] = None
            try:
                p = subprocess.run(argv, executable=args.pelmora, cwd=work, preexec_fn=place,
                                   stdin=subprocess.DEVNULL, pass_fds=(full,),
                                   env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, timeout=60,
                                   **streams)
            finally:
                os.close(full)
            problems = []
            if p.returncode != status:
                problems.append(f"status {p.returncode}, expected {status}")
            if named is not None:
                text = os.strerror(errno.EBADF if closed else errno.ENOSPC)
                want = (f"{named}: {text}\n" if ":" in named else
                        f"{named}: standard output: {text}\n").encode()
                if p.stderr != want:
                    problems.append(f"stderr {p.stderr!r}, expected {want!r}")
            if stdout is not None and p.stdout != stdout:
                problems.append(f"stdout {p.stdout!r}, expected {stdout!r}")
            return problems
    return fn


cases = []
for name, argv, fd, status, named, stdout, needs in TABLE:
    for closed in (False, True):
        where = f"{fd} closed" if closed else f"{fd} on /dev/full"
        cases.append((f"{name}, {where}", case(argv, fd, status, named, stdout, needs, closed)))
run_named_cases(cases, args.pattern)
