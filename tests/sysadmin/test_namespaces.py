#!/usr/bin/env python3
# nsenter, unshare, setpriv, setsid, linux32, taskset, ionice, renice,
# switch_root and run-init.
#
# Everything that changes the system runs in namespaces the test makes: the
# script runs itself again inside a private mount namespace for the
# persistent namespace files and for run-init, which runs as process 1 of
# a new PID namespace, chrooted into a scratch tmpfs.
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (copy_program, main_args, ns_prefix, proc_self, proc_self_undo, program_extras,  # noqa: E402
                        read_line, run_named_cases)


def extra_options(p):
    p.add_argument("--inside", metavar="DIR", default=None,
                   help="(internal) run the cases; DIR is a scratch directory")


args = main_args(extra_options)
P = None  # the executable under test


def run(*argv, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 60)
    return subprocess.run([P] + list(argv), **kw)


def expect(problems, what, p, stdout=None, stderr=b"", status=0):
    got = (p.stdout if stdout is not None else None, p.stderr, p.returncode)
    want = (stdout, stderr, status)
    if got != want:
        problems.append(f"{what}: got {got!r}, wanted {want!r}")


def cpu_list(cpus):
    out, cpus = [], sorted(cpus)
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(out)


def case_taskset():
    problems = []
    online = os.sched_getaffinity(0)
    first = min(online)
    p = run("taskset", "-c", str(first), P, "sh", "-c", "taskset -p $$; taskset -pc $$")
    pid = re.match(rb"pid (\d+)", p.stdout)
    want = (f"pid {pid and pid.group(1).decode()}'s current affinity mask: {1 << first:x}\n"
            f"pid {pid and pid.group(1).decode()}'s current affinity list: {first}\n").encode()
    expect(problems, "mask of a bound process", p, want)
    # A list with a step: the kernel keeps the CPUs that are online and
    # allowed here (which may be more than this test's own affinity): it
    # is asked the same of another process.
    child = subprocess.Popen(["sleep", "600"])
    peer = subprocess.Popen(["sleep", "600"])
    try:
        os.sched_setaffinity(peer.pid, range(0, 64, 2))
        stepped = os.sched_getaffinity(peer.pid)
        p = run("taskset", "-pc", "0-63:2", str(child.pid))
        want = (f"pid {child.pid}'s current affinity list: {cpu_list(online)}\n"
                f"pid {child.pid}'s new affinity list: {cpu_list(stepped)}\n").encode()
        expect(problems, "-pc with a step", p, want)
        p = run("taskset", "-p", "0x1", str(child.pid))
        if p.returncode or not p.stdout.endswith(b"new affinity mask: 1\n"):
            problems.append(f"-p with a hexadecimal mask: {p.stdout!r} {p.stderr!r}")
    finally:
        for proc in (child, peer):
            proc.kill()
            proc.wait()
    for bad in ("3-1", "1-2:0", "x", "1,,2"):
        expect(problems, f"-c {bad}", run("taskset", "-c", bad, "true"), b"",
               f"taskset: bad affinity '{bad}'\n".encode(), 1)
    return problems


def case_ionice_renice():
    problems = []
    expect(problems, "idle class", run("ionice", "-c", "3", P, "ionice"), b"idle\n")
    expect(problems, "best-effort", run("ionice", "-c", "2", "-n", "4", P, "ionice"),
           b"best-effort: prio 4\n")
    expect(problems, "bad class", run("ionice", "-c", "4", "true"), b"",
           b"ionice: bad class 4\n", 1)
    child = subprocess.Popen(["sleep", "600"])
    try:
        before = os.getpriority(os.PRIO_PROCESS, child.pid)
        p = run("renice", "-n", "3", str(child.pid), "-u", "no-such-user", "x")
        expect(problems, "renice -n with a bad user", p, b"",
               b"renice: unknown user no-such-user\nrenice: unknown user x\n", 1)
        if os.getpriority(os.PRIO_PROCESS, child.pid) != before + 3:
            problems.append("renice -n did not add 3")
        p = run("renice", "7", "-p", "y", str(child.pid))
        expect(problems, "renice with a bad number", p, b"",
               b"renice: invalid number 'y'\n", 1)
        if os.getpriority(os.PRIO_PROCESS, child.pid) != 7:
            problems.append("renice did not set 7")
    finally:
        child.kill()
        child.wait()
    return problems


def case_setpriv_setsid_linux32():
    problems = []
    p = run("setpriv", "-d")
    want = re.compile(rb"uid: 0\neuid: 0\ngid: 0\negid: 0\nSupplementary groups: [^\n]*\n"
                      rb"no_new_privs: 0\nInheritable capabilities: [^\n]*\n"
                      rb"Ambient capabilities: [^\n]*\nCapability bounding set: [^\n]*\n$")
    if p.returncode or not want.match(p.stdout):
        problems.append(f"-d: {p.stdout!r} {p.stderr!r}")
    p = run("setpriv", "--nnp", "--inh-caps", "+net_raw,+cap_1", P, "setpriv", "-d")
    if b"no_new_privs: 1\n" not in p.stdout or \
            b"Inheritable capabilities: dac_override,net_raw\n" not in p.stdout:
        problems.append(f"--nnp --inh-caps: {p.stdout!r} {p.stderr!r}")
    if os.geteuid() == 0:
        # An ambient capability needs it inheritable first; a refused
        # raise is reported and the program still runs.
        p = run("setpriv", "--inh-caps", "+net_raw", "--ambient-caps", "+net_raw", P, "setpriv",
                "-d")
        if p.returncode or b"Ambient capabilities: net_raw\n" not in p.stdout:
            problems.append(f"--ambient-caps: {p.stdout!r} {p.stderr!r}")
        p = run("setpriv", "--ambient-caps", "+net_raw", P, "setpriv", "-d")
        if p.returncode or b"Ambient capabilities: [none]\n" not in p.stdout or \
                p.stderr != b"setpriv: cap_ambient_raise: Operation not permitted\n":
            problems.append(f"--ambient-caps refused: {p.stdout!r} {p.stderr!r}")
    expect(problems, "item without a sign", run("setpriv", "--inh-caps", "net_raw", "true"),
           b"", b"setpriv: invalid capability 'net_raw'\n", 1)
    p = run("setpriv", "-d", "true")
    if p.returncode != 1 or b"Usage" not in p.stderr:
        problems.append(f"-d with a program: {p.returncode} {p.stderr!r}")
    # setsid: the program leads a new session.
    p = run("setsid", "cat", "/proc/self/stat")
    fields = p.stdout.split(b") ")[-1].split()
    pid = p.stdout.split()[0]
    if p.returncode or fields[3] != pid:
        problems.append(f"setsid: session {fields[3:4]!r}, pid {pid!r}")
    if os.uname().machine == "x86_64":
        expect(problems, "linux32", run("linux32", "uname", "-m"), b"i686\n")
    return problems


def case_unshare_nsenter():
    problems = []
    euid = os.geteuid()
    p = run("unshare", "-r", "sh", "-c",
            "id -u; cat /proc/self/setgroups; cat /proc/self/uid_map")
    lines = p.stdout.split()
    if p.returncode or lines[:2] != [b"0", b"deny"] or lines[2:5] != [b"0", str(euid).encode(),
                                                                      b"1"]:
        problems.append(f"-r: {p.stdout!r} {p.stderr!r}")
    # Each flag gives the program a namespace of its own.
    kinds = ("ipc", "net", "uts", "mnt", "user")
    p = run("unshare", "-i", "-n", "-u", "-m", "-U", "/bin/readlink",
            *[f"/proc/self/ns/{k}" for k in kinds])
    own = [os.readlink(f"/proc/self/ns/{k}") for k in kinds]
    new = p.stdout.decode().split()
    if p.returncode or len(new) != len(kinds) or any(a == b for a, b in zip(own, new)):
        problems.append(f"-i -n -u -m -U: {p.stdout!r} {p.stderr!r}, own {own}")
    expect(problems, "--setgroups=deny", run("unshare", "-U", "--setgroups=deny", "/bin/cat",
                                             "/proc/self/setgroups"), b"deny\n")
    expect(problems, "bad --setgroups", run("unshare", "-U", "--setgroups=maybe", "true"), b"",
           b"unshare: unrecognized: --setgroups=maybe\n", 1)
    expect(problems, "setgroups=allow with -r", run("unshare", "--setgroups=allow", "-r", "true"),
           b"", b"unshare: --setgroups=allow and --map-root-user are mutually exclusive\n", 1)
    expect(problems, "bad propagation", run("unshare", "--propagation=odd", "-m", "true"),
           b"", b"unshare: unrecognized: --propagation=odd\n", 1)
    p = run("unshare", "-r", "-p", "-f", "--mount-proc", "sh", "-c",
            "echo $$; ls /proc | grep -c '^[0-9]'")
    if p.returncode or p.stdout.split()[0] != b"1" or int(p.stdout.split()[1]) > 3:
        problems.append(f"-p -f --mount-proc: {p.stdout!r} {p.stderr!r}")
    # nsenter into a UTS namespace held by a waiting process.
    holder = subprocess.Popen([P, "unshare", "-r", "-u", "sh", "-c",
                               "hostname inner.example; echo ready; read x"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        read_line(holder.stdout, "the UTS namespace holder's ready line")
        p = run("nsenter", "-t", str(holder.pid), "-U", "-u", "hostname")
        # The holder's pid is unshare's own (it execs sh).
        expect(problems, "nsenter -U -u", p, b"inner.example\n")
    finally:
        holder.stdin.close()
        holder.wait(60)
    p = run("nsenter", "-n", "true")
    if p.returncode != 1 or b"Usage" not in p.stderr:
        problems.append(f"nsenter -n without -t: {p.returncode} {p.stderr!r}")
    p = run("nsenter", "--net=/nonexistent", "true")
    expect(problems, "nsenter with a missing file", p, b"",
           b"nsenter: can't open '/nonexistent': No such file or directory\n", 1)
    return problems


def outside():
    global P
    P = args.pelmora
    cases = [("taskset", case_taskset), ("ionice and renice", case_ionice_renice),
             ("setpriv, setsid, linux32", case_setpriv_setsid_linux32)]
    if os.geteuid() == 0:
        cases.append(("unshare and nsenter", case_unshare_nsenter))
        cases.append(("inside a mount namespace", inside_cases))
    run_named_cases(cases, args.pattern)


def inside_cases():
    top = tempfile.mkdtemp(prefix="pelns.")
    try:
        cmd = ns_prefix(mount=True, user=False) + [
            sys.executable, os.path.abspath(__file__), "--pelmora", args.pelmora,
            "--inside", top]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        return [] if p.returncode == 0 else [p.stdout + p.stderr]
    finally:
        shutil.rmtree(top, ignore_errors=True)


def inside(top):
    """Persistent namespace files; switch_root and run-init in a chroot."""
    global P
    problems = []
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", top], check=True)
    P = os.path.join(top, "pelmora")
    shutil.copy(args.pelmora, P)
    # A UTS namespace kept on a file outlives its process.
    keep = os.path.join(top, "uts")
    open(keep, "w").close()
    p = run("unshare", f"--uts={keep}", "hostname", "kept.example")
    p2 = run("nsenter", f"--uts={keep}", "hostname")
    if p.returncode or p2.stdout != b"kept.example\n":
        problems.append(f"--uts=FILE: {p.stderr!r} {p2.stdout!r} {p2.stderr!r}")
    subprocess.run(["umount", keep])
    # With -m the file is bound by a child left in the old mount namespace.
    keep = os.path.join(top, "uts-m")
    open(keep, "w").close()
    p = run("unshare", "-m", f"--uts={keep}", "hostname", "other.example")
    p2 = run("nsenter", f"--uts={keep}", "hostname")
    if p.returncode or p2.stdout != b"other.example\n":
        problems.append(f"-m --uts=FILE: {p.stderr!r} {p2.stdout!r} {p2.stderr!r}")
    subprocess.run(["umount", keep])
    problems += propagation_cases(top)
    problems += nsenter_cases(top)

    # The old root: a tmpfs with /init, files to delete, and a mount whose
    # files must survive; the new root: another tmpfs mounted inside it.
    root = os.path.join(top, "root")
    os.mkdir(root)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root], check=True)
    for d in ("new", "keep", "junk/deep", "bin"):
        os.makedirs(os.path.join(root, d))
    for f in ("init", "junk/deep/file"):
        open(os.path.join(root, f), "w").close()
    copy_program(P, root, "/bin/pelmora")
    proc_self(P, root)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(root, "keep")], check=True)
    open(os.path.join(root, "keep", "file"), "w").close()
    new = os.path.join(root, "new")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", new], check=True)
    copy_program(P, new, "/bin/sh")
    proc_self(P, new)

    def in_root(*argv, pid1=False):
        prefix = ["unshare", "--pid", "--fork"] if pid1 else []
        return subprocess.run(prefix + ["chroot", root, "/bin/pelmora"] + list(argv),
                              capture_output=True, timeout=60)

    p = in_root("switch_root", "/new", "/bin/sh")
    if p.returncode != 1 or b"Usage" not in p.stderr:
        problems.append(f"switch_root not as process 1: {p.returncode} {p.stderr!r}")
    p = in_root("run-init", "-n", "/new", "/bin/sh")
    expect(problems, "run-init -n", p, b"")
    p = in_root("run-init", "-n", "/new", "/bin/none")
    expect(problems, "run-init -n without the program", p, b"",
           b"run-init: can't execute '/bin/none': No such file or directory\n", 1)
    # run-init -d: the capability leaves the usermodehelper files (plain
    # files in the chroot here), the bounding and the inheritable set.
    helper = os.path.join(root, "proc", "sys", "kernel", "usermodehelper")
    os.makedirs(helper)
    for f in ("bset", "inheritable"):
        with open(os.path.join(helper, f), "w") as out:
            out.write("4294967295\t63\n")
    p = in_root("run-init", "-d", "net_raw,sys_admin", "-n", "/new", "/bin/sh")
    expect(problems, "run-init -d", p,
           b"dropped capability: net_raw\ndropped capability: sys_admin\n")
    for f in ("bset", "inheritable"):
        with open(os.path.join(helper, f)) as got:
            text = got.read()
        # Written back in place, as to the kernel's file (no truncation).
        if text.split() != [str(0xffffffff & ~(1 << 13) & ~(1 << 21)), "63"]:
            problems.append(f"run-init -d left {f} as {text!r}")
    with open(os.path.join(helper, "bset"), "w") as out:
        out.write("garbage\n")
    expect(problems, "run-init -d with a bad file", in_root("run-init", "-d", "net_raw", "-n",
                                                            "/new", "/bin/sh"), b"",
           b"run-init: can't parse file '/proc/sys/kernel/usermodehelper/bset'\n", 1)
    expect(problems, "run-init -d with an unknown name", in_root("run-init", "-d", "nothing",
                                                                 "-n", "/new", "/bin/sh"), b"",
           b"run-init: unknown capability 'nothing'\n", 1)
    # The fake files go; a sanitizer build keeps its proc/self.
    shutil.rmtree(os.path.join(root, "proc", "sys"))
    if not os.listdir(os.path.join(root, "proc")):
        os.rmdir(os.path.join(root, "proc"))
    new_top = " ".join(sorted(os.listdir(new)))  # bin (and a sanitizer build's lib..., proc)
    p = in_root("switch_root", "/new", "/bin/sh", "-c", "echo switched to $(ls /)", pid1=True)
    expect(problems, "switch_root as process 1", p, f"switched to {new_top}\n".encode())
    subprocess.run(["umount", "-R", root])  # the moved new root
    proc_self_undo(P, root)
    extras = program_extras(P)
    left = sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, ds, fs in os.walk(root) for f in ds + fs)
    left = [path for path in left if path not in extras]
    if left != ["bin", "junk", "junk/deep", "keep", "keep/file", "new"]:
        problems.append(f"what the deletion left: {left}")
    for d in (os.path.join(root, "keep"), root, top):
        subprocess.run(["umount", "-l", d])
    if problems:
        print("\n".join(problems))
    sys.exit(1 if problems else 0)


def mount_tags(argv, points):
    """The propagation tags ("shared", "master" or none) the mount points
    have in the mount namespace argv's program runs in."""
    p = run(*argv, "cat", "/proc/self/mountinfo")
    tags = {}
    for line in p.stdout.decode().splitlines():
        fields = line.split()
        if fields[4] in points:
            optional = fields[6:fields.index("-")]
            tags[os.path.basename(fields[4])] = " ".join(o.split(":")[0] for o in optional)
    return tags if not p.returncode else f"{p.returncode} {p.stderr!r}"


def propagation_cases(top):
    """unshare -m sets the propagation of every mount (default private);
    "unchanged" leaves each as it was: one shared, one private mount."""
    problems = []
    points = []
    for name in ("shared", "private"):
        d = os.path.join(top, name)
        os.mkdir(d)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)
        points.append(d)
    subprocess.run(["mount", "--make-shared", points[0]], check=True)
    for options, want in ((["-m"], {"shared": "", "private": ""}),
                          (["-m", "--propagation=private"], {"shared": "", "private": ""}),
                          (["-m", "--propagation=unchanged"], {"shared": "shared", "private": ""}),
                          (["-m", "--propagation=shared"], {"shared": "shared",
                                                            "private": "shared"}),
                          (["-m", "--propagation=slave"], {"shared": "master", "private": ""})):
        got = mount_tags(["unshare"] + options, points)
        if got != want:
            problems.append(f"unshare {' '.join(options)}: {got}, wanted {want}")
    for d in points:
        subprocess.run(["umount", d])
    return problems


def child_of(parent):
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    return int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return None


def nsenter_cases(top):
    """nsenter -r/-w take another process's root and working directory;
    -p runs the program in a forked child inside the PID namespace, -F
    leaves the fork out (only the program's children are inside)."""
    problems = []
    jail = os.path.join(top, "jail")
    os.makedirs(os.path.join(jail, "sub"))
    copy_program(P, jail, "/pelmora")
    proc_self(P, jail)
    jail_top = "".join(name + "\n" for name in sorted(os.listdir(jail)))

    def enter_jail():
        os.chroot(jail)
        os.chdir("/sub")

    holder = subprocess.Popen(["/pelmora", "sleep", "600"], preexec_fn=enter_jail)
    try:
        t = str(holder.pid)
        expect(problems, "nsenter -r -w", run("nsenter", "-t", t, "-r", "-w", "/pelmora", "sh",
                                              "-c", "pwd; ls /"), f"/sub\n{jail_top}".encode())
        expect(problems, "nsenter -w", run("nsenter", "-t", t, "-w", P, "sh", "-c", "pwd"),
               os.path.realpath(os.path.join(jail, "sub")).encode() + b"\n")
        expect(problems, "nsenter -w=DIR", run("nsenter", f"--wd={top}", "pwd"),
               os.path.realpath(top).encode() + b"\n")
    finally:
        holder.kill()
        holder.wait()
    pidns = subprocess.Popen([P, "unshare", "-p", "-f", "sh", "-c", "echo ready; read x"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        read_line(pidns.stdout, "the PID namespace holder's ready line")
        inner = str(child_of(pidns.pid))  # process 1 of the new namespace
        expect(problems, "nsenter -p", run("nsenter", "-t", inner, "-p", "sh", "-c",
                                           "echo $$; exit 3"), b"2\n", status=3)
        p = run("nsenter", "-t", inner, "-p", "-F", "sh", "-c", "echo $$; sh -c 'echo $$'; true")
        lines = p.stdout.split()
        if p.returncode or len(lines) != 2 or lines[1] != b"3" or lines[0] in (b"1", b"2", b"3"):
            problems.append(f"nsenter -p -F: {p.stdout!r} {p.stderr!r}")
    finally:
        pidns.stdin.close()
        pidns.wait(60)
    return problems


if args.inside:
    inside(args.inside)
else:
    outside()
