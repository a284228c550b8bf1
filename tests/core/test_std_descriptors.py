#!/usr/bin/env python3
# Applets started with descriptor 0, 1 or 2 closed: no file they open takes
# the closed number, so what is meant for standard output or standard error
# never lands in a named file, and using the closed descriptor still fails
# ("Bad file descriptor") and is reported.
#
# The account-file case runs passwd in a private root (a chroot into the
# test's directory, inside a mount namespace of its own) whose backup file
# cannot be made, with standard error closed: its warning must not go into
# the shadow file it is copying.
#
# The stand-ins stay inside the process: a program an applet starts finds
# the descriptors closed (the host's shell, /bin/sh, tells which are open),
# and what the shell later opens or duplicates onto 0, 1 or 2 is an
# ordinary descriptor whatever its access mode.
# ctest-labels: smoke
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (copy_program, have_namespaces, is_static, machine_of,  # noqa: E402
                        main_args, ns_prefix, proc_self_command, run_named_cases)

args = main_args()
# Under a user-mode emulator (the armhf build on this host) the descriptors
# closed here never reach the program closed: the kernel hands the
# emulator the program's file on the lowest free number, and the emulator
# opens files of its own.  Those rows only mean something natively.
EMULATED = machine_of(args.pelmora) != os.uname().machine


def run_closed(argv, closed, work, stdin=b""):
    """Runs the applet argv[0] in work with the descriptors in closed shut;
    the open ones among 0..2 are pipes.  Returns (stderr, status)."""
    def shut():
        for fd in closed:
            os.close(fd)
    p = subprocess.run(argv, executable=args.pelmora, cwd=work, preexec_fn=shut,
                       input=stdin if 0 not in closed else None,
                       stdin=subprocess.DEVNULL if 0 in closed else None,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, timeout=60)
    return (p.stderr if 2 not in closed else b""), p.returncode


# Run by an applet: writes which of 0, 1 and 2 it found open into "seen".
PROBE = ["/bin/sh", "-c", 'r=; for n in 0 1 2; do [ -e /proc/self/fd/$n ] && r="$r $n"; done; '
         'echo "open:$r" > seen']
PROBE_TEXT = "/bin/sh -c '" + PROBE[2].replace("'", "'\\''") + "'"

# (name, argv, closed descriptors, standard input, files before,
#  files after, status or None, text standard error must hold or None)
TABLE = [
    ("tee with 1 closed writes its file once and reports standard output",
     ["tee", "o1"], {1}, b"hello\n", {}, {"o1": "hello\n"}, 1, b"tee: standard output"),
    ("sed w with 1 closed writes its file once",
     ["sed", "w o2", "f1"], {1}, b"", {"f1": "x\ny\n"}, {"o2": "x\ny\n", "f1": "x\ny\n"}, 4,
     b"sed: write error"),
    ("ed with 1 closed saves only the text",
     ["ed", "ef"], {1}, b"1d\na\nnew\n.\nw\nq\n", {"ef": "old\n"}, {"ef": "new\n"}, None, None),
    ("cmp with 0 closed does not read its file operand as standard input",
     ["cmp", "f", "-"], {0}, b"", {"f": "abc\n"}, {"f": "abc\n"}, 2, b"cmp: -"),
    ("an applet the shell forks without exec, 1 closed for it",
     ["sh", "-c", "awk '{print > \"o3\"; print}' <f1 >&-; echo st=$? >o4"], set(), b"",
     {"f1": "x\n"}, {"f1": "x\n", "o3": "x\n", "o4": "st=2\n"}, 0,
     b"awk: standard output: Bad file descriptor\n"),
    # The shell started with 1 closed still refuses to duplicate it.
    ("the shell's 2>&1 with 1 closed",
     ["sh", "-c", "echo x 2>&1; echo st=$? >o5"], {1}, b"", {}, {"o5": "st=1\n"}, 0,
     b"sh: 1: Bad file descriptor\n"),
    ("tee with 2 closed: its message about the second file stays out of the first",
     ["tee", "o1", "nd/x"], {2}, b"hi\n", {}, {"o1": "hi\n"}, 1, None),
    ("env's program finds 0 closed",
     ["env"] + PROBE, {0}, b"", {}, {"seen": "open: 1 2\n"}, 0, None),
    ("timeout's program finds 1 closed",
     ["timeout", "60"] + PROBE, {1}, b"", {}, {"seen": "open: 0 2\n"}, 0, None),
    ("find -exec's program finds 2 closed",
     ["find", "f1", "-exec"] + PROBE + [";"], {2}, b"", {"f1": ""},
     {"f1": "", "seen": "open: 0 1\n"}, 0, None),
    ("xargs -a's program finds 0 closed",
     ["xargs", "-a", "f1"] + PROBE, {0}, b"", {"f1": "x\n"},
     {"f1": "x\n", "seen": "open: 1 2\n"}, 0, None),
    ("ionice's program finds 1 and 2 closed",
     ["ionice", "-c", "3"] + PROBE, {1, 2}, b"", {}, {"seen": "open: 0\n"}, 0, None),
    ("the shell's program after a redirection undone finds 1 closed, as the shell does",
     ["sh", "-c", "true >/dev/null; echo x 2>&1; echo st=$? >o5; " + PROBE_TEXT], {1}, b"",
     {}, {"o5": "st=1\n", "seen": "open: 0 2\n"}, 0, b"sh: 1: Bad file descriptor\n"),
    ("a file the shell opens read-only on a closed 1 is an ordinary descriptor",
     ["sh", "-c", 'exec 1<in1; read x <&1; echo "got:$x" >&2'], {1}, b"",
     {"in1": "hello\n"}, {"in1": "hello\n"}, 0, b"got:hello\n"),
    ("/dev/null the shell opens write-only on a closed 0 is an ordinary descriptor",
     ["sh", "-c", "exec 0>/dev/null; echo zz >&0; echo st=$? >&2"], {0}, b"", {}, {}, 0,
     b"st=0\n"),
]


def table_case(argv, closed, stdin, before, after, status, err_part):
    def fn():
        if closed and EMULATED:
            return []
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            for name, text in before.items():
                with open(os.path.join(work, name), "w") as f:
                    f.write(text)
            err, got_status = run_closed(argv, closed, work, stdin)
            problems = []
            files = {}
            for name in sorted(os.listdir(work)):
                with open(os.path.join(work, name), "rb") as f:
                    files[name] = f.read().decode("latin-1")
            if files != after:
                problems.append(f"files: expected {after!r}, got {files!r}")
            if status is not None and got_status != status:
                problems.append(f"status: expected {status}, got {got_status} ({err!r})")
            if err_part is not None and err_part not in err:
                problems.append(f"stderr: expected to hold {err_part!r}, got {err!r}")
            return problems
    return fn


# ---- passwd in a private root ----

PASSWD = "root:x:0:0::/:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n"
HASH = "$5$fixedsalt$JmdG2ks6G0sdeyD0Nw0rwKbvh9lCNDcx9W/ThhzOgb6"
SHADOW = f"root:*:19000:0:99999:7:::\nalice:{HASH}:19000:0:99999:7:::\n"


def passwd_case(with_dev_null):
    """passwd -l alice with standard error closed, /etc/shadow- a
    directory (so no backup can be made), with or without a /dev/null in
    the root."""
    def fn():
        if not have_namespaces():
            return []
        if with_dev_null and os.geteuid() != 0:
            return []  # a device node needs real root
        with tempfile.TemporaryDirectory(prefix="pelt.") as root:
            copy_program(args.pelmora, root, "/pelmora")
            etc = os.path.join(root, "etc")
            os.mkdir(etc)
            with open(os.path.join(etc, "passwd"), "w") as f:
                f.write(PASSWD)
            with open(os.path.join(etc, "shadow"), "w") as f:
                f.write(SHADOW)
            os.chmod(os.path.join(etc, "shadow"), 0o600)
            with open(os.path.join(etc, "group"), "w") as f:
                f.write("root:x:0:\nalice:x:1000:\n")
            os.makedirs(os.path.join(etc, "shadow-", "keep"))
            if with_dev_null:
                os.mkdir(os.path.join(root, "dev"))
                os.mknod(os.path.join(root, "dev", "null"), 0o666 | stat.S_IFCHR,
                         os.makedev(1, 3))
            inner = ["sh", "-c", 'exec 2>&-; exec chroot "$0" /pelmora passwd -l alice', root]
            cmd, program = proc_self_command(args.pelmora, root, inner, "/bin/sh")
            if is_static(args.pelmora):
                cmd = ns_prefix() + cmd
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"},
                               timeout=60)
            problems = []
            if p.returncode != 0:
                problems.append(f"status {p.returncode}")
            with open(os.path.join(etc, "passwd")) as f:
                if f.read() != PASSWD:
                    problems.append("/etc/passwd changed")
            with open(os.path.join(etc, "shadow")) as f:
                lines = f.read().splitlines()
            if len(lines) != 2 or lines[0] != SHADOW.splitlines()[0] or \
                    not lines[1].startswith(f"alice:!{HASH}:"):
                problems.append(f"/etc/shadow holds {lines!r}")
            return problems
    return fn


cases = [(row[0], table_case(*row[1:])) for row in TABLE]
cases += [
    ("passwd with 2 closed and no backup possible keeps /etc/shadow whole",
     passwd_case(False)),
    ("the same with a /dev/null in the root", passwd_case(True)),
]
run_named_cases(cases, args.pattern)
