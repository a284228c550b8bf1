"""The target machine lane: the armhf pelmora booted as PID 1 of Debian's
armmp kernel under qemu-system-arm (-M virt), one boot per Boot record.

A test script lists boots and hands them to run_boots():

    from vmlane import Boot, Step, run_boots, lane_args
    args = lane_args()
    run_boots(args, [
        Boot("copies", steps=[
            Step("copy", "cp /lane/a /tmp/b", output="", status=0),
            Step("show", "cat /tmp/b", output="hello\\n"),
        ], files={"/lane/a": "hello\\n"}),
    ])

A Boot is one machine: files, modules, disks and network devices go into
it, its steps run one after another as init's "wait" actions, and the
machine powers itself off after the last one.  Each step's console output
and exit status come back (StepResult) and are compared with what the
Step expects; a Boot's check(result) may look at the whole console.

Steps.  Step(name, "applet args...") runs a command line the way init
runs one: split at blanks, no quoting, none of the shell's special
characters.  Step(name, script="...") is a shell script run by /bin/sh -c:
it needs the shell applet, and a Boot whose steps need applets the binary
lacks (needs=[...], and "sh" for scripts) is reported as skipped.
Output is standard output and standard error together, as the console
shows them, with carriage returns dropped.

Files: {"/path": text or bytes, or (data, mode), or Link("target")};
directories are made as needed.  The image always holds /bin/pelmora,
/init, device nodes under /dev (console, null, zero, tty, tty0 to tty4,
ttyAMA0, random, urandom, kmsg), /etc/passwd and /etc/group for root,
/etc/hosts and empty /proc, /sys, /tmp, /var/run and /var/log.  With
steps (or inittab lines) the applet links are made at boot by
"pelmora --install -s"; a Boot with inittab=None boots on init's built-in
defaults and gets its links in the image instead.

Modules: modules=["dummy"] puts the module and the modules it depends on
under /lib/modules/<release>/ as the kernel package ships them (.ko.xz;
modules_plain=True stores them uncompressed).  Disks: Disk(size_mb=8) or
Disk(path=...) become virtio disks (the virtio_blk module is added);
Disk(bus="scsi") puts a disk on a virtio SCSI controller instead
(modules virtio_scsi and sd_mod);
Nic("hub", hub=0) puts a virtio network card on a qemu hub (cards on the
same hub see each other), Nic("unix", path=P) connects one to a datagram
socket the test binds at P (one Ethernet frame per datagram; the lane's
end is P + ".vm"), and Nic("tap", address="192.0.2.1/24") to the device
tap<i> (i: the card's place in nics) of a network namespace the lane
makes for the boot: Boot(peers=[argv, ...]) runs there while the machine
runs (a server the machine talks to), killed by pid afterwards, its
output in result.peer_outputs.  Nic("user", forwards=[("10.0.2.100:10809",
"command")]) is qemu's user network with restrict=on (the machine is
10.0.2.15/24 by its own setting): each connection to a forward's address
starts the command with the connection on its standard input and output.  The virtio_net module is added for cards.
Nothing reaches a real network.

Interactive use: with Boot(console=[("expect", regex), ("send", text),
...]) the lane plays those steps on the serial console while the machine
runs; Machine (start/expect/send/wait_end) is the same by hand.

Machines: Boot(machine="virt") by default; machine="vexpress-a9" is the
second profile (the same kernel with its vexpress-v2p-ca9.dtb, no PCI, so
no disks or cards), where devices=["ds1338,address=0x68", ...] add qemu
devices (-device) such as I2C chips on the motherboard's I2C bus.  That
machine may not power itself off: the runner ends its qemu (by pid) once
the last step has reported, and the ending is then "report".

A machine that does not end within Boot.timeout seconds (a bound, not a
measure: 240 by default) fails and its qemu is killed by pid; so is a
halted machine, which never exits by itself.
"""

import argparse
import concurrent.futures
import gzip
import io
import lzma
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from pelharness import add_part_option, in_share, take_part_option  # noqa: E402

QEMU = "qemu-system-arm"

# Machine profiles: qemu's machine options, the device tree the kernel
# package ships for it (None: qemu makes one), whether virtio-pci devices
# fit, and whether a poweroff ends qemu.
MACHINES = {
    "virt": {"args": ["-M", "virt,highmem=off", "-cpu", "cortex-a15"], "dtb": None,
             "pci": True, "powers_off": True},
    # (-audio none: the board's sound chip plays to nothing, never to the
    # host's sound devices.)
    "vexpress-a9": {"args": ["-M", "vexpress-a9", "-audio", "none"], "dtb": "vexpress-v2p-ca9.dtb",
                    "pci": False, "powers_off": False},
}
# For a step's script: wait_for CONDITION polls the shell condition until
# it holds, a twentieth of a second apart, and ends the script with status
# 9 when it still does not hold after two minutes (a bound no sound run
# comes near, however slow the machine).
WAIT_FOR = ('wait_for() { n=0; until eval "$1"; do n=$((n + 1)); '
            '[ $n -lt 2400 ] || exit 9; sleep 0.05; done; }\n')
MARK = "@@LANE"
SHELL_SPECIALS = set("~`!$^&*()=|\\{}[];\"'<>?")


# ---- what a test asks for ----

class Link:
    """A symbolic link in the image."""

    def __init__(self, target):
        self.target = target


class Step:
    def __init__(self, name, command=None, script=None, output=None, status=0,
                 action="wait"):
        if (command is None) == (script is None):
            raise ValueError("a step is a command or a script")
        self.name = name
        self.command = command
        self.script = script
        self.output = output   # str, bytes, compiled regex, callable or None
        self.status = status   # None: not checked
        self.action = action


class Disk:
    def __init__(self, size_mb=8, path=None, name=None, bus="virtio"):
        if bus not in ("virtio", "scsi"):
            raise ValueError(bus)
        self.bus = bus
        self.size_mb = size_mb
        self.path = path
        self.name = name


class Nic:
    def __init__(self, kind="hub", hub=0, path=None, mac=None, address=None, forwards=()):
        if kind not in ("hub", "unix", "tap", "user"):
            raise ValueError(kind)
        self.kind = kind
        self.hub = hub
        self.path = path
        self.mac = mac
        self.address = address  # tap: the host side's address, "192.0.2.1/24"
        # user: ("10.0.2.100:10809", "command") pairs; a connection the
        # machine makes to that address is served by a new run of the
        # command on its standard input and output (run by /bin/sh -c,
        # which waits for it: see forward_command).
        for _, command in forwards:
            if "," in command:
                raise ValueError("qemu cannot pass a comma in a forward's command")
        self.forwards = list(forwards)


class Boot:
    def __init__(self, name, steps=(), files=None, modules=(), modules_plain=False,
                 disks=(), nics=(), inittab=(), console=(), needs=(), cmdline="",
                 init="/init", timeout=240, check=None, end="poweroff", peers=(),
                 machine="virt", devices=()):
        if machine not in MACHINES:
            raise ValueError(f"no machine profile {machine!r}")
        if (disks or nics) and not MACHINES[machine]["pci"]:
            raise ValueError(f"{machine} has no PCI bus for virtio disks or cards")
        self.machine = machine
        self.devices = list(devices)
        self.name = name
        self.steps = list(steps)
        self.files = dict(files or {})
        self.modules = list(modules)
        self.modules_plain = modules_plain
        self.disks = list(disks)
        self.nics = list(nics)
        # Extra inittab lines after the steps (respawn, once, shutdown...),
        # or None for no /etc/inittab at all (init's built-in defaults).
        self.inittab = None if inittab is None else list(inittab)
        self.console = list(console)
        self.needs = list(needs)
        self.cmdline = cmdline
        self.init = init
        self.timeout = timeout
        self.check = check
        # "poweroff": a last step powers the machine off; None: the case
        # ends the machine itself (inittab lines or console input).
        self.end = end
        # Programs (argv lists) run in the network namespace of the tap
        # cards while the machine runs, killed by pid after it ends.
        self.peers = [list(p) for p in peers]


class StepResult:
    def __init__(self, output, status):
        self.output = output
        self.status = status

    def __repr__(self):
        return f"StepResult({self.output!r}, {self.status})"


class StepResults(dict):
    """Step name -> StepResult; a step that left no result on the console
    fails the check that asks for it (AssertionError), with its name."""

    def __missing__(self, name):
        raise AssertionError(f"step {name!r}: no result on the console")


class BootResult:
    def __init__(self):
        self.console = ""       # the whole console text
        self.steps = StepResults()  # step name -> StepResult
        self.ending = None      # poweroff, reboot, halt, panic, timeout, exit
        self.seconds = None     # from qemu's start to its end
        self.marks = {}         # label -> seconds after qemu's start
        self.workdir = None     # disk images live here until checks end
        self.disks = []
        self.peer_outputs = []  # what each peer wrote (output and errors)

    def first_line_time(self, pattern):
        return self.marks.get(pattern)


# ---- the kernel ----

class Kernel:
    def __init__(self, cache):
        ready = os.path.join(cache, "ready")
        if not os.path.exists(ready):
            subprocess.run([os.path.join(SOURCE, "scripts", "vm-kernel"), cache], check=True)
        with open(ready) as f:
            self.release = f.read().strip()
        self.root = os.path.join(cache, "root")
        self.vmlinuz = os.path.join(self.root, "boot", "vmlinuz-" + self.release)
        self.moddir = os.path.join(self.root, "lib", "modules", self.release)
        self._index = None

    def dtb(self, name):
        """A device tree the kernel package ships."""
        for top in (os.path.join(self.root, "usr", "lib", "linux-image-" + self.release),
                    os.path.join(self.root, "boot", "dtbs", self.release)):
            path = os.path.join(top, name)
            if os.path.exists(path):
                return path
        raise FileNotFoundError(f"no {name} in the kernel package {self.release}")

    def module_index(self):
        """Normalised module name -> path relative to the module directory."""
        if self._index is None:
            # Made whole before it is kept: boots building their images at
            # once may ask together, and none may see a part of it.
            index = {}
            for top, _, names in os.walk(os.path.join(self.moddir, "kernel")):
                for n in names:
                    m = re.match(r"(.*)\.ko(\.xz|\.gz|\.zst)?$", n)
                    if m:
                        key = m.group(1).replace("-", "_")
                        index[key] = os.path.relpath(os.path.join(top, n), self.moddir)
            self._index = index
        return self._index

    def module_bytes(self, rel):
        with open(os.path.join(self.moddir, rel), "rb") as f:
            data = f.read()
        return data

    def module_plain(self, rel):
        data = self.module_bytes(rel)
        return lzma.decompress(data) if rel.endswith(".xz") else data

    def module_depends(self, rel):
        info = elf_section(self.module_plain(rel), ".modinfo") or b""
        for item in info.split(b"\0"):
            if item.startswith(b"depends="):
                return [d for d in item[8:].decode().split(",") if d]
        return []

    def module_closure(self, names):
        """The modules and everything they depend on, dependencies first."""
        index = self.module_index()
        order, seen = [], set()

        def visit(name):
            key = name.replace("-", "_")
            if key in seen:
                return
            seen.add(key)
            if key not in index:
                raise KeyError(f"no module {name} in {self.release}")
            for dep in self.module_depends(index[key]):
                visit(dep)
            order.append(index[key])

        for n in names:
            visit(n)
        return order


def elf_section(data, wanted):
    """The bytes of a named section of a 32-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 1:
        return None
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)

    def header(i):
        return struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)

    names = header(shstrndx)
    for i in range(shnum):
        h = header(i)
        end = data.index(b"\0", names[4] + h[0])
        if data[names[4] + h[0]:end].decode() == wanted:
            return data[h[4]:h[4] + h[5]]
    return None


# ---- the image ----

class Cpio:
    """A cpio archive in the "newc" format."""

    def __init__(self):
        self.out = io.BytesIO()
        self.inode = 1
        self.names = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0), mtime=0):
        name = name.lstrip("/")
        if name in self.names:
            return
        self.names.add(name)
        fields = (self.inode, mode, 0, 0, 1, mtime, len(data), 0, 0,
                  rdev[0], rdev[1], len(name) + 1, 0)
        self.inode += 1
        head = ("070701" + "".join("%08X" % v for v in fields)).encode() + name.encode() + b"\0"
        self.out.write(head + b"\0" * (-len(head) % 4))
        self.out.write(data + b"\0" * (-len(data) % 4))

    def dirs_for(self, path, mtime=0):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), 0o40755, mtime=mtime)

    def dir(self, path, mode=0o755, mtime=0):
        self.dirs_for(path, mtime)
        self._entry(path, 0o40000 | mode, mtime=mtime)

    def file(self, path, data, mode=0o644, mtime=0):
        self.dirs_for(path, mtime)
        self._entry(path, 0o100000 | mode, data, mtime=mtime)

    def symlink(self, path, target, mtime=0):
        self.dirs_for(path, mtime)
        self._entry(path, 0o120777, target.encode(), mtime=mtime)

    def node(self, path, kind, major, minor, mode=0o600):
        self.dirs_for(path)
        self._entry(path, (0o20000 if kind == "c" else 0o60000) | mode, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        data = self.out.getvalue()
        return data + b"\0" * (-len(data) % 512)


DEVICES = [("console", 5, 1), ("null", 1, 3), ("zero", 1, 5), ("tty", 5, 0),
           ("tty0", 4, 0), ("tty1", 4, 1), ("tty2", 4, 2), ("tty3", 4, 3), ("tty4", 4, 4),
           ("ttyAMA0", 204, 64), ("random", 1, 8), ("urandom", 1, 9), ("kmsg", 1, 11)]

BASE_FILES = {
    "/etc/passwd": "root:x:0:0:root:/root:/bin/sh\n",
    "/etc/group": "root:x:0:\n",
    "/etc/hosts": "127.0.0.1 localhost\n",
}


def applet_links(pelmora):
    """(directory, name) of every applet, from the binary's own list."""
    out = subprocess.run([pelmora, "--list-full"], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    links = []
    for line in out.split():
        d, _, n = line.rpartition("/")
        links.append(("/" + d if d else "", n))
    return links


def applets_of(pelmora):
    return {n for _, n in applet_links(pelmora)}


def step_line(n, step):
    """The inittab lines of step n: a begin marker, then the command run
    under time(1), whose report is the end marker with the exit status."""
    if step.script is not None:
        run = f"/bin/sh /lane/steps/{n}"
    else:
        bad = SHELL_SPECIALS & set(step.command)
        if bad:
            raise ValueError(f"step {step.name!r}: a command cannot hold {''.join(sorted(bad))}"
                             " (write it as script=...)")
        run = step.command
    return [f"::wait:/bin/pelmora echo {MARK}-BEGIN-{n}@@",
            f"::{step.action}:/bin/pelmora time -f {MARK}-END-{n}-%x@@ {run}"]


def build_image(boot, pelmora, kernel, work):
    img = Cpio()
    with open(pelmora, "rb") as f:
        img.file("/bin/pelmora", f.read(), 0o755)
    img.symlink("/init", "/bin/pelmora")
    for d in ("/proc", "/sys", "/tmp", "/var/run", "/var/log", "/root", "/etc/init.d",
              "/sbin", "/usr/bin", "/usr/sbin", "/lane"):
        img.dir(d, 0o1777 if d == "/tmp" else 0o755)
    for name, major, minor in DEVICES:
        img.node("/dev/" + name, "c", major, minor, 0o666 if name in
                 ("null", "zero", "tty", "random", "urandom") else 0o600)

    files = dict(BASE_FILES)
    files.update(boot.files)
    if boot.inittab is not None:
        lines = ["::sysinit:/bin/pelmora --install -s"]
        for n, step in enumerate(boot.steps):
            lines += step_line(n, step)
            if step.script is not None:
                files[f"/lane/steps/{n}"] = step.script
        lines += boot.inittab
        if boot.end == "poweroff":
            lines.append("::wait:/sbin/poweroff")
        files.setdefault("/etc/inittab", "\n".join(lines) + "\n")
    else:
        for d, n in applet_links(pelmora):
            img.symlink(f"{d}/{n}", "/bin/pelmora")

    for path, value in sorted(files.items()):
        if isinstance(value, Link):
            img.symlink(path, value.target)
            continue
        mode = 0o644
        if isinstance(value, tuple):
            value, mode = value
        data = value.encode() if isinstance(value, str) else value
        img.file(path, data, mode)

    modules = list(boot.modules)
    if any(d.bus == "virtio" for d in boot.disks):
        modules.append("virtio_blk")
    if any(d.bus == "scsi" for d in boot.disks):
        modules += ["virtio_scsi", "sd_mod"]
    if boot.nics:
        modules.append("virtio_net")
    if modules:
        base = f"/lib/modules/{kernel.release}/"
        for rel in kernel.module_closure(modules):
            if boot.modules_plain and rel.endswith(".xz"):
                img.file(base + rel[:-3], kernel.module_plain(rel))
            else:
                img.file(base + rel, kernel.module_bytes(rel))
        for extra in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            p = os.path.join(kernel.moddir, extra)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    img.file(base + extra, f.read())

    path = os.path.join(work, "initrd.gz")
    with open(path, "wb") as f:
        f.write(gzip.compress(img.finish(), 6))
    return path


# ---- the machine ----

def _die_with_parent():
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def forward_command(command):
    """What qemu runs for one forwarded connection: the command as the
    child of a shell that stays until it ends.  qemu starts it from a
    go-between process that exits at once, but only when it next gets the
    processor; a server that asks for a signal when its parent dies
    (nbdkit does, SIGTERM) got one then, and nbdkit, signalled during its
    handshake, finished the handshake and closed the connection."""
    return "/bin/sh -c " + shlex.quote(command + "; exit $?")


class Machine:
    """One qemu-system-arm run: console output is collected as it comes,
    with the time each line arrived."""

    def __init__(self, kernel, initrd, cmdline="", init="/init", disks=(), nics=(), netns=None,
                 machine="virt", devices=()):
        prefix = ["ip", "netns", "exec", netns] if netns else []
        profile = MACHINES[machine]
        self.cmd = prefix + [QEMU] + profile["args"] + ["-m", "512",
                    "-nographic", "-no-reboot", "-nic", "none",
                    "-kernel", kernel.vmlinuz, "-initrd", initrd,
                    "-append", f"console=ttyAMA0 panic=-1 loglevel=1 rdinit={init} {cmdline}".strip()]
        if profile["dtb"]:
            self.cmd += ["-dtb", kernel.dtb(profile["dtb"])]
        for d in devices:
            self.cmd += ["-device", d]
        scsi = False
        for i, d in enumerate(disks):
            path, bus = d if isinstance(d, tuple) else (d, "virtio")
            self.cmd += ["-drive", f"file={path},format=raw,if=none,id=disk{i}"]
            if bus == "scsi":
                if not scsi:
                    self.cmd += ["-device", "virtio-scsi-pci,id=scsi0"]
                    scsi = True
                self.cmd += ["-device", f"scsi-hd,bus=scsi0.0,drive=disk{i}"]
            else:
                self.cmd += ["-device", f"virtio-blk-pci,drive=disk{i}"]
        for i, nic in enumerate(nics):
            mac = nic.mac or f"52:54:00:12:34:{0x56 + i:02x}"
            if nic.kind == "hub":
                self.cmd += ["-netdev", f"hubport,id=net{i},hubid={nic.hub}"]
            elif nic.kind == "tap":
                self.cmd += ["-netdev", f"tap,id=net{i},ifname=tap{i},script=no,downscript=no"]
            elif nic.kind == "user":
                # restrict=on: the machine reaches nothing but the forwards.
                self.cmd += ["-netdev", f"user,id=net{i},restrict=on" + "".join(
                    f",guestfwd=tcp:{where}-cmd:{forward_command(command)}"
                    for where, command in nic.forwards)]
            else:
                self.cmd += ["-netdev", f"dgram,id=net{i},local.type=unix,local.path={nic.path}.vm,"
                             f"remote.type=unix,remote.path={nic.path}"]
            # romfile=: no boot ROM (the machine boots its kernel directly,
            # and the ROMs come from a package qemu only recommends).
            self.cmd += ["-device", f"virtio-net-pci,netdev=net{i},mac={mac},romfile="]
        self.raw = b""
        self.lines = []         # (seconds after start, line)
        self.cond = threading.Condition()
        self.proc = None
        self.start_time = None
        self.end_time = None
        self.read_pos = 0

    def start(self):
        self.start_time = time.monotonic()
        # qemu's own complaints stay off the console; the machine dies
        # with the thread that started it.
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errors, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        threading.Thread(target=self._reader, daemon=True).start()
        return self

    def _reader(self):
        partial = b""
        fd = self.proc.stdout.fileno()
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            now = time.monotonic() - self.start_time
            with self.cond:
                if not data:
                    self.end_time = now
                    self.cond.notify_all()
                    return
                self.raw += data
                partial += data
                *done, partial = partial.split(b"\n")
                for line in done:
                    self.lines.append((now, line.replace(b"\r", b"").decode("latin-1")))
                self.cond.notify_all()

    def text(self):
        """The console so far, line ends as "\\n", carriage returns dropped."""
        return self.raw.decode("latin-1").replace("\r", "")

    def ended(self):
        return self.end_time is not None

    def expect(self, pattern, timeout=120):
        """Waits until the console output not yet consumed matches."""
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.text(), self.read_pos)
                if m:
                    self.read_pos = m.end()
                    return m
                left = deadline - time.monotonic()
                if self.ended() or left <= 0:
                    raise AssertionError(f"console never showed {rx.pattern!r}")
                self.cond.wait(min(left, 1))

    def send(self, text):
        self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
        self.proc.stdin.flush()

    def wait_end(self, timeout, report=None):
        """Waits for qemu to exit (or for a halted machine, or for the
        pattern report when given: then qemu is ended); returns the ending:
        poweroff, reboot, halt, panic, exit, report or timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.ended():
                if "reboot: System halted" in self.raw.decode("latin-1"):
                    break
                if report and report.search(self.raw.decode("latin-1")):
                    self.kill()
                    self.proc.wait()
                    if self.end_time is None:
                        self.end_time = time.monotonic() - self.start_time
                    return "report"
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 1))
        ending = None
        if not self.ended():
            halted = "reboot: System halted" in self.raw.decode("latin-1")
            self.kill()
            ending = "halt" if halted else "timeout"
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()
            self.proc.wait()
        if self.end_time is None:
            self.end_time = time.monotonic() - self.start_time
        if ending:
            return ending
        text = self.raw.decode("latin-1")
        if "reboot: Power down" in text:
            return "poweroff"
        if "reboot: Restarting system" in text:
            return "reboot"
        if "Kernel panic" in text:
            return "panic"
        return "exit"

    def qemu_errors(self):
        self.errors.seek(0)
        return self.errors.read().decode("latin-1")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---- running boots ----

def parse_steps(text, boot):
    """Step results from the console text between the markers."""
    results = StepResults()
    for n, step in enumerate(boot.steps):
        m = re.search(rf"{MARK}-BEGIN-{n}@@\n(.*?){MARK}-END-{n}-(\d+)@@\n", text, re.S)
        if not m:
            continue
        output, status = m.group(1), int(m.group(2))
        tail = re.search(r"(Command exited with non-zero status (\d+)|"
                         r"Command terminated by signal (\d+))\n\Z", output)
        if tail:
            output = output[:tail.start()]
            if tail.group(3):
                status = 128 + int(tail.group(3))
        results[step.name] = StepResult(output, status)
    return results


def run_boot(boot, pelmora, kernel, keep=False):
    result = BootResult()
    try:
        return _run_boot(boot, pelmora, kernel, keep, result)
    except Exception as e:  # a broken case fails alone
        result.error = f"{type(e).__name__}: {e}"
        m = getattr(result, "machine", None)
        if m is not None:
            # What the machine showed and qemu said before the fault.
            m.kill()
            result.console = m.text()
            result.qemu_errors = m.qemu_errors()
        return result


_netns_count = 0
_netns_lock = threading.Lock()


def make_netns(nics):
    """A network namespace holding tap<i> for each tap card (up, with its
    address); None when no card is a tap."""
    global _netns_count
    taps = [(i, n) for i, n in enumerate(nics) if n.kind == "tap"]
    if not taps:
        return None
    with _netns_lock:
        _netns_count += 1
        name = f"pelvm{os.getpid()}n{_netns_count}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    cmds = [["link", "set", "lo", "up"]]
    for i, n in taps:
        cmds += [["tuntap", "add", "dev", f"tap{i}", "mode", "tap"],
                 ["link", "set", f"tap{i}", "up"]]
        if n.address:
            cmds.append(["addr", "add", n.address, "dev", f"tap{i}"])
    for c in cmds:
        subprocess.run(["ip", "-n", name] + c, check=True)
    return name


def _run_boot(boot, pelmora, kernel, keep, result):
    work = tempfile.mkdtemp(prefix="pelvm.")
    result.workdir = work
    netns = None
    peers = []
    try:
        initrd = build_image(boot, pelmora, kernel, work)
        disks = []
        for i, d in enumerate(boot.disks):
            path = d.path or os.path.join(work, d.name or f"disk{i}.img")
            if not d.path:
                with open(path, "wb") as f:
                    f.truncate(d.size_mb << 20)
            disks.append(path)
        result.disks = disks
        netns = make_netns(boot.nics)
        result.netns = netns
        for i, argv in enumerate(boot.peers):
            out = open(os.path.join(work, f"peer{i}.out"), "w+b")
            prefix = ["ip", "netns", "exec", netns] if netns else []
            peers.append((subprocess.Popen(prefix + argv, stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, start_new_session=True,
                                           preexec_fn=_die_with_parent),
                          out))
        m = Machine(kernel, initrd, boot.cmdline, boot.init,
                    [(p, d.bus) for p, d in zip(disks, boot.disks)], boot.nics, netns,
                    boot.machine, boot.devices)
        result.machine = m
        m.start()
        try:
            for kind, arg in boot.console:
                if kind == "expect":
                    m.expect(arg, boot.timeout)
                elif kind == "send":
                    m.send(arg)
                else:
                    raise ValueError(kind)
        except AssertionError as e:
            result.console_error = str(e)
        report = None
        if not MACHINES[boot.machine]["powers_off"] and boot.end == "poweroff" and boot.steps:
            # The whole marker line: qemu is killed as soon as this matches,
            # and the step parser wants the line end too.
            report = re.compile(rf"{MARK}-END-{len(boot.steps) - 1}-\d+@@\r?\n")
        result.ending = m.wait_end(boot.timeout, report)
        result.seconds = m.end_time
        result.console = m.text()
        result.lines = m.lines
        result.qemu_errors = m.qemu_errors()
        result.steps = parse_steps(result.console, boot)
        return result
    finally:
        for proc, out in peers:
            # The peer's whole process group: what it started goes too.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            out.seek(0)
            result.peer_outputs.append(out.read().decode("latin-1"))
            out.close()
        if netns:
            subprocess.run(["ip", "netns", "del", netns])
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def _matches(expected, actual):
    if expected is None:
        return True
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(actual) is not None
    if callable(expected):
        return bool(expected(actual))
    if isinstance(expected, bytes):
        expected = expected.decode("latin-1")
    return expected == actual


def check_boot(boot, result):
    problems = []
    if getattr(result, "error", None):
        return [result.error]
    if getattr(result, "console_error", None):
        problems.append(result.console_error)
    wanted = None
    if boot.end == "poweroff":
        wanted = "poweroff" if MACHINES[boot.machine]["powers_off"] else "report"
    if wanted and result.ending != wanted:
        problems.append(f"machine ended by {result.ending}, not {wanted}")
    for step in boot.steps:
        r = result.steps.get(step.name)
        if r is None:
            problems.append(f"step {step.name!r}: no result on the console")
            continue
        if not _matches(step.output, r.output):
            problems.append(f"step {step.name!r}: output {r.output!r}")
        if step.status is not None and r.status != step.status:
            problems.append(f"step {step.name!r}: status {r.status}, expected {step.status}")
    if boot.check:
        # A check that finds less than it looks for (a boot that stopped
        # early) fails the boot; it never ends the run of the others.
        try:
            msg = boot.check(result)
        except AssertionError as e:
            msg = str(e)
        except Exception as e:  # noqa: BLE001
            msg = f"check failed on what the boot left: {type(e).__name__}: {e}"
        if msg and msg not in problems:
            problems.append(msg)
    return problems


def lane_args():
    p = argparse.ArgumentParser()
    p.add_argument("--pelmora", required=True, help="the armhf executable")
    p.add_argument("--cache", default=None, help="the kernel cache folder")
    p.add_argument("-k", dest="pattern", default=None, help="only boots whose name has this")
    p.add_argument("-j", dest="jobs", type=int, default=None, help="machines at once")
    p.add_argument("-v", dest="verbose", action="store_true", help="print every console")
    add_part_option(p)
    a = p.parse_args()
    a.pelmora = os.path.abspath(a.pelmora)
    take_part_option(p, a)
    if a.cache is None:
        a.cache = os.path.join(os.path.dirname(a.pelmora), "vm-kernel")
    return a


def lane_ready():
    return shutil.which(QEMU) is not None


def run_boots(args, boots):
    """Runs the boots (a few machines at once), prints one line per boot
    and the console of every failed one; exits 1 when any failed."""
    if not lane_ready():
        print(f"{QEMU} is missing (scripts/deps installs it)")
        sys.exit(1)
    kernel = Kernel(args.cache)
    have = applets_of(args.pelmora)
    todo, skipped = [], 0
    for index, b in enumerate(boots):
        if args.pattern and args.pattern not in b.name or not in_share(args, index):
            continue
        needs = set(b.needs)
        if any(s.script is not None for s in b.steps):
            needs.add("sh")
        missing = sorted(needs - have)
        if missing:
            print(f"SKIP {b.name}: waits for the applets {', '.join(missing)}")
            skipped += 1
            continue
        todo.append(b)
    jobs = args.jobs or max(1, min(2, len(os.sched_getaffinity(0)) // 2))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [(b, pool.submit(run_boot, b, args.pelmora, kernel, True)) for b in todo]
        for b, fut in futures:
            r = fut.result()
            try:
                problems = check_boot(b, r)
            except Exception as e:  # noqa: BLE001 (a broken check fails its boot alone)
                problems = [f"checking the boot failed: {type(e).__name__}: {e}"]
            finally:
                if r.workdir:
                    shutil.rmtree(r.workdir, ignore_errors=True)
            secs = f"{r.seconds:.1f}s" if r.seconds is not None else "?"
            if problems:
                failed += 1
                print(f"FAIL {b.name} ({secs}, {r.ending})")
                for p in problems:
                    print("  " + p)
                if getattr(r, "qemu_errors", ""):
                    print("  ---- qemu ----")
                    print("  " + r.qemu_errors.replace("\n", "\n  "))
                print("  ---- console ----")
                print("  " + r.console.replace("\n", "\n  "))
            else:
                print(f"ok   {b.name} ({secs}, {r.ending})")
                if r.marks:
                    print("  " + ", ".join(f"{k}: {v:.1f}s" for k, v in r.marks.items()))
                if args.verbose:
                    print("  " + r.console.replace("\n", "\n  "))
    ran = len(todo)
    print(f"{ran - failed} passed, {failed} failed, {skipped} skipped")
    sys.exit(1 if failed or (ran == 0 and skipped == 0 and not args.pattern) else 0)
