#!/usr/bin/env python3
# mdev and uevent.  mdev runs chrooted into a root the case builds: the
# toolbox as /bin/sh and /bin/mdev, a fake /sys/dev tree, an /etc/mdev.conf
# and an empty /dev; what it made is read back from that /dev.  The
# daemon and uevent listen on the real uevent socket; the test asks the
# kernel for "change" events of /dev/null (harmless) until they arrive.
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, copy_program, main_args, proc_self_command, run_table  # noqa: E402

args = main_args()
PEL = args.pelmora
CHROOT = shutil.which("chroot")

DEVICES = [  # sys directory, kind, subsystem, name, major:minor
    ("devices/virtual/block/sda", "block", "block", "sda", "8:0"),
    ("devices/virtual/block/sda/sda1", "block", "block", "sda1", "8:1"),
    ("devices/virtual/tty/tty1", "char", "tty", "tty1", "4:1"),
]


def make_root(work, conf=None, files=None):
    root = os.path.join(work, "root")
    for d in ("bin", "dev", "etc", "lib/firmware", "sys/dev/block", "sys/dev/char", "sys/class"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    copy_program(PEL, root, "/bin/pelmora")
    for name in ("sh", "mdev", "echo"):
        os.symlink("pelmora", f"{root}/bin/{name}")
    with open(root + "/etc/passwd", "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\nbin:x:2:2::/:/bin/sh\n")
    with open(root + "/etc/group", "w") as f:
        f.write("root:x:0:\ndisk:x:6:\n")
    for path, kind, subsystem, name, numbers in DEVICES:
        d = os.path.join(root, "sys", path)
        os.makedirs(d, exist_ok=True)
        with open(d + "/dev", "w") as f:
            f.write(numbers + "\n")
        major, minor = numbers.split(":")
        with open(d + "/uevent", "w") as f:
            f.write(f"MAJOR={major}\nMINOR={minor}\nDEVNAME={name}\n")
        os.symlink("../" * path.count("/") + "class/" + subsystem, d + "/subsystem")
        os.symlink("../../" + path, f"{root}/sys/dev/{kind}/{numbers}")
    if conf is not None:
        with open(root + "/etc/mdev.conf", "w") as f:
            f.write(conf)
    for name, data in (files or {}).items():
        p = os.path.join(root, name.lstrip("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(data)
    return root


def dev_listing(root):
    out = []
    base = os.path.join(root, "dev")
    for directory, dirs, files in os.walk(base):
        dirs.sort()
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]):
            p = os.path.join(directory, name)
            rel = os.path.relpath(p, base)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out.append(f"{rel} -> {os.readlink(p)}")
            elif stat.S_ISBLK(st.st_mode) or stat.S_ISCHR(st.st_mode):
                kind = "b" if stat.S_ISBLK(st.st_mode) else "c"
                out.append(f"{rel} {kind} {os.major(st.st_rdev)}:{os.minor(st.st_rdev)} "
                           f"{stat.S_IMODE(st.st_mode):04o} {st.st_uid}:{st.st_gid}")
            elif rel not in ("mdev.seq", "mdev.log"):
                out.append(f"{rel} file")
    return "\n".join(sorted(out))


def scan_case(name, conf, listing, stderr="", status=0, log=None, argv=("mdev", "-s")):
    def setup(work):
        make_root(work, conf)

    def check(work, _r):
        root = os.path.join(work, "root")
        got = dev_listing(root)
        if got != listing:
            return f"/dev holds:\n{got}\nexpected:\n{listing}"
        if log is not None:
            try:
                text = open(root + "/cmd.log").read()
            except OSError:
                text = None
            if text is None or sorted(text.splitlines()) != sorted(log.splitlines()):
                return f"command log {text!r}, expected {log!r}"
        return None
    cmd, via = proc_self_command(PEL, "{WORK}/root", ["chroot", "{WORK}/root", "/bin/mdev"] + list(argv[1:]),
                                 CHROOT)
    return Case(name, cmd, via_path=via, setup=setup, stdout="", stderr=stderr, status=status, check=check)


DEFAULT = ("sda b 8:0 0660 0:0\nsda1 b 8:1 0660 0:0\ntty1 c 4:1 0660 0:0")


def hotplug(name, env, conf=None, files=None, expect=None, stderr="", status=0, pre=None):
    def setup(work):
        make_root(work, conf, files)
        if pre:
            pre(os.path.join(work, "root"))

    def check(work, _r):
        root = os.path.join(work, "root")
        return expect(root) if expect else None
    full_env = {"ACTION": None, "DEVPATH": None, "DEVNAME": None, "SUBSYSTEM": None,
                "SEQNUM": None, "FIRMWARE": None, "MODALIAS": None}
    full_env.update(env)
    cmd, via = proc_self_command(PEL, "{WORK}/root", ["chroot", "{WORK}/root", "/bin/mdev"], CHROOT)
    return Case(name, cmd, via_path=via, env=full_env,
                setup=setup, stdout="", stderr=stderr, status=status, check=check)


def listing_is(text):
    def check(root):
        got = dev_listing(root)
        return None if got == text else f"/dev holds:\n{got}\nexpected:\n{text}"
    return check


def file_is(name, text):
    def check(root):
        try:
            got = open(os.path.join(root, name.lstrip("/"))).read()
        except OSError as e:
            return str(e)
        if isinstance(text, re.Pattern):
            return None if text.fullmatch(got) else f"{name}: {got!r}"
        return None if got == text else f"{name}: {got!r}, expected {text!r}"
    return check


def both(*checks):
    def check(root):
        return next((m for m in (c(root) for c in checks) if m), None)
    return check


SDA_ADD = {"ACTION": "add", "DEVPATH": "/devices/virtual/block/sda", "DEVNAME": "sda",
           "SUBSYSTEM": "block"}
TTY_ADD = {"ACTION": "add", "DEVPATH": "/devices/virtual/tty/tty1", "SUBSYSTEM": "tty"}


def seq_file(text):
    def pre(root):
        with open(root + "/dev/mdev.seq", "w") as f:
            f.write(text)
    return pre


def existing_nodes(root):
    os.mknod(root + "/dev/sda", 0o660 | stat.S_IFBLK, os.makedev(8, 0))
    os.chmod(root + "/dev/sda", 0o660)
    os.makedirs(root + "/dev/vc")
    os.mknod(root + "/dev/vc/tty1", 0o660 | stat.S_IFCHR, os.makedev(4, 1))
    os.symlink("vc/tty1", root + "/dev/tty1")


cases = [
    scan_case("no mdev.conf: every device by its name", None, DEFAULT),
    scan_case("keep-matching rule and a move into a directory",
              "-sd[a-z] 0:6 0640\nsd[a-z]1 0:0 0600 =disk/\n",
              "disk/sda1 b 8:1 0600 0:0\nsda b 8:0 0640 0:6\ntty1 c 4:1 0660 0:0"),
    scan_case("rename with a link and %0", "tty[0-9]* root:disk 620 >vc/%0\n",
              "sda b 8:0 0660 0:0\nsda1 b 8:1 0660 0:0\ntty1 -> vc/tty1\nvc/tty1 c 4:1 0620 0:6"),
    scan_case("submatches, and one that took no part", "sd([a-z])(x)?([0-9]) 0:0 0600 =part-%1-%3-%2\n",
              "part-a-1-%2 b 8:1 0600 0:0\nsda b 8:0 0660 0:0\ntty1 c 4:1 0660 0:0"),
    scan_case("'!' makes no node but runs the command",
              "sda1 0:0 0600 ! @echo made $MDEV $ACTION $SUBSYSTEM >> /cmd.log\n",
              "sda b 8:0 0660 0:0\ntty1 c 4:1 0660 0:0", log="made sda1 add block\n"),
    scan_case("device-number rules", "@8,1-15 0:0 0601\n@8,0 0:0 0602\n@4 0:0 0603\n",
              "sda b 8:0 0602 0:0\nsda1 b 8:1 0601 0:0\ntty1 c 4:1 0660 0:0",
              stderr="mdev: bad @maj,min on line 3\n"),
    scan_case("variable and condition rules",
              "$SUBSYSTEM=tty 0:0 0604\nSUBSYSTEM=block;sda.* 2:2 0605 @echo $MDEV >> /cmd.log\n",
              "sda b 8:0 0605 2:2\nsda1 b 8:1 0605 2:2\ntty1 c 4:1 0604 0:0", log="sda\nsda1\n"),
    scan_case("symbolic modes", "sda 0:0 u=rw,g=r\n",
              "sda b 8:0 0640 0:0\nsda1 b 8:1 0660 0:0\ntty1 c 4:1 0660 0:0"),
    scan_case("bad lines are reported and skipped",
              "# comment\nsda 0:0 0999\nsda nosuchuser 0600\nsda 0:0 0600 junk\n$NOEQ 0:0 0600\nsda 0:0\n"
              "tty1 0:0 0606\n",
              DEFAULT.replace("tty1 c 4:1 0660", "tty1 c 4:1 0606"),
              stderr="mdev: bad mode on line 2\nmdev: unknown user/group 'nosuchuser' on line 3\n"
                     "mdev: bad line 4\nmdev: bad $envvar=regex on line 5\n"
                     "mdev: bad line 6: 2 tokens found, 3 needed\n"),
    scan_case("bad regex ends mdev", "sda( 0:0 0600\n", "", stderr=re.compile(r"mdev: bad regex 'sda\(': .*\n"),
              status=1),

    hotplug("hotplug add", SDA_ADD, "sda 0:6 0640\n", expect=listing_is("sda b 8:0 0640 0:6")),
    hotplug("hotplug add without DEVNAME reads uevent", TTY_ADD, None,
            expect=listing_is("tty1 c 4:1 0660 0:0")),
    hotplug("hotplug remove takes node and link, '$' runs on remove only",
            {"ACTION": "remove", "DEVPATH": "/devices/virtual/tty/tty1", "DEVNAME": "tty1",
             "SUBSYSTEM": "tty"},
            "tty[0-9]* 0:0 620 >vc/%0 $echo gone $MDEV >> /cmd.log\nsda 0:0 0600 @echo no >> /cmd.log\n",
            pre=existing_nodes,
            expect=both(listing_is("sda b 8:0 0660 0:0"), file_is("/cmd.log", "gone vc/tty1\n"))),
    hotplug("modalias rule runs its command on add",
            dict(SDA_ADD, MODALIAS="pci:v1"), "$MODALIAS=.* 0:0 660 @echo $MODALIAS $MDEV >> /cmd.log\n",
            expect=both(listing_is("sda b 8:0 0660 0:0"), file_is("/cmd.log", "pci:v1 sda\n"))),
    hotplug("other actions run only '*' commands",
            dict(SDA_ADD, ACTION="change"), "sda 0:0 0600 *echo $ACTION $MDEV >> /cmd.log\n",
            expect=both(listing_is(""), file_is("/cmd.log", "change sda\n"))),
    hotplug("without ACTION the usage text", {"DEVPATH": "/x"}, None, stderr=re.compile(r"(?s).*Usage: mdev.*"),
            status=1),
    hotplug("first event writes the sequence file", dict(SDA_ADD, SEQNUM="5"), pre=seq_file(""),
            expect=file_is("/dev/mdev.seq", "6")),
    hotplug("an event behind the file gives up waiting", dict(SDA_ADD, SEQNUM="5"), pre=seq_file("3"),
            expect=both(file_is("/dev/mdev.seq", "6"), listing_is("sda b 8:0 0660 0:0"))),
    hotplug("an event before the file stops sequencing", dict(SDA_ADD, SEQNUM="5"), pre=seq_file("7\n"),
            expect=file_is("/dev/mdev.seq", "7\n")),
    hotplug("debug log", dict(SDA_ADD, SEQNUM="9"), pre=lambda root: open(root + "/dev/mdev.log", "w").close(),
            expect=file_is("/dev/mdev.log", re.compile(
                r"mdev\[9\]: \d\d:\d\d:\d\d\.\d{6} ACTION:add SEQNUM:9 SUBSYSTEM:block DEVNAME:sda "
                r"DEVPATH:/devices/virtual/block/sda\n"
                r"mdev\[9\]: dev 8,0\nmdev\[9\]: rule matched, line 0\n"
                r"mdev\[9\]: mknod sda \(8,0\) 60660 0:0\n"
                r"mdev\[9\]: \d\d:\d\d:\d\d\.\d{6} exiting\n"))),
    hotplug("firmware is fed to the loading files",
            {"ACTION": "add", "DEVPATH": "/devices/fw", "FIRMWARE": "fw.bin", "SUBSYSTEM": "firmware"},
            files={"/lib/firmware/fw.bin": "FIRMWARE DATA", "/sys/devices/fw/loading": "",
                   "/sys/devices/fw/data": ""},
            expect=both(file_is("/sys/devices/fw/loading", "10"),
                        file_is("/sys/devices/fw/data", "FIRMWARE DATA"))),
    hotplug("missing firmware is refused",
            {"ACTION": "add", "DEVPATH": "/devices/fw", "FIRMWARE": "none.bin", "SUBSYSTEM": "firmware"},
            files={"/sys/devices/fw/loading": "", "/sys/devices/fw/data": ""},
            expect=file_is("/sys/devices/fw/loading", "-1")),
]


# ---- the uevent socket ----

NULL_UEVENT = "/sys/devices/virtual/mem/null/uevent"


def until_seen(proc_check, timeout=60):
    """Asks for change events of /dev/null until proc_check() is true."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(NULL_UEVENT, "w") as f:
            f.write("change")
        for _ in range(20):
            if proc_check():
                return True
            time.sleep(0.01)
    return False


def socket_cases():
    failures = []
    if os.geteuid() != 0 or not os.access(NULL_UEVENT, os.W_OK):
        print("skip uevent socket cases: needs root")
        return failures
    import tempfile
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        out = open(work + "/out", "w+")
        p = subprocess.Popen([PEL, "uevent"], stdout=out, stderr=subprocess.STDOUT)
        try:
            ok = until_seen(lambda: "ACTION=change\nDEVPATH=/devices/virtual/mem/null\n" in open(work + "/out").read())
            if not ok:
                failures.append("uevent printed no change event: " + open(work + "/out").read()[:300])
        finally:
            p.kill()
            p.wait()
        with open(work + "/prog", "w") as f:
            f.write('#!/bin/sh\n[ "$DEVPATH" = /devices/virtual/mem/null ] && echo "$ACTION $DEVNAME" >> "$1"\n')
        os.chmod(work + "/prog", 0o755)
        p = subprocess.Popen([PEL, "uevent", work + "/prog", work + "/ran"])
        try:
            if not until_seen(lambda: os.path.exists(work + "/ran") and "change null" in open(work + "/ran").read()):
                failures.append("uevent PROG did not run with the event's variables")
        finally:
            p.kill()
            p.wait()
        root = make_root(work, "null 0:0 0666 *echo $ACTION $MDEV $SUBSYSTEM >> /cmd.log\n")
        cmd, via = proc_self_command(PEL, root, [CHROOT, root, "/bin/mdev", "-df"], CHROOT)
        p = subprocess.Popen(cmd, executable=via, stderr=subprocess.PIPE)
        try:
            if not until_seen(lambda: os.path.exists(root + "/cmd.log") and "change null mem" in open(root + "/cmd.log").read()):
                failures.append("mdev -d ran no rule for a change event")
            listing = dev_listing(root)
            if listing != DEFAULT:
                failures.append(f"mdev -d did not scan first: {listing}")
        finally:
            p.kill()
            p.wait()
    return failures


problems = socket_cases()
for m in problems:
    print("FAIL", m)
if problems:
    print(f"{len(problems)} socket cases failed")
    try:
        run_table(args, cases)
    finally:
        sys.exit(1)
run_table(args, cases)
