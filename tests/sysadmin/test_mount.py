#!/usr/bin/env python3
# ctest-resource-lock: loop
# mount: the listing, option texts to flags and data, loop images with
# offsets, '#' command sources, helpers and -i, the read-only retry, bind
# and propagation, -a with its filters and status, LABEL=/UUID= sources and
# user mounts by an ordinary user through a set-uid copy.
#
# The whole table runs in one private mount namespace (the script starts
# itself again under unshare); every mount made there dies with it, and
# every loop device a case binds is detached by the case.
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, usage  # noqa: E402

IN_NS = "--in-namespace"
if IN_NS not in sys.argv:
    a = main_args()
    if os.geteuid() != 0 or not have_namespaces() or not shutil.which("mkfs.ext2"):
        print("skip: needs root, namespaces and mkfs.ext2")
        run_table(a, [Case("usage", ["mount", "-x"], stdout="", stderr=re.compile("(?s).*Usage: mount.*"), status=1)])
    os.execvp("unshare", ns_prefix() + [sys.executable, os.path.abspath(__file__), IN_NS] + sys.argv[1:])
sys.argv.remove(IN_NS)
args = main_args()
PEL = args.pelmora

FIX = tempfile.mkdtemp(prefix="pelt.mountfix.")
os.chmod(FIX, 0o755)
EXT = os.path.join(FIX, "ext.img")
with open(EXT, "wb") as f:
    f.truncate(2 << 20)
subprocess.run(["mkfs.ext2", "-q", "-F", "-L", "pel-label", "-U",
                "a1b2c3d4-0000-1111-2222-333344445555", EXT], check=True)
subprocess.run(["debugfs", "-w", "-R", "mkdir marker", EXT], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# The same file system 512 bytes into a larger file.
OFFSET_IMG = os.path.join(FIX, "offset.img")
with open(OFFSET_IMG, "wb") as out, open(EXT, "rb") as src:
    out.write(b"\0" * 512 + src.read())


def sh(cmd):
    return subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


def mounts_at(path):
    """The /proc/mounts lines whose mount point is path."""
    with open("/proc/mounts") as f:
        return [line.split() for line in f if line.split()[1] == path]


def cleanup(*paths):
    for p in paths:
        while mounts_at(p):
            subprocess.run(["umount", "-l", p])


def mkdirs(*names):
    def setup(work):
        for n in names:
            os.makedirs(os.path.join(work, n), exist_ok=True)
    return setup


def then(*checks):
    """A check made of several; the first problem wins.  Mount points
    named by the 'cleanup' entries are unmounted afterwards."""
    def check(work, r):
        try:
            problems = [c(work, r) for c in checks]
            return next((m for m in problems if m), None)
        finally:
            for n in ("m", "m2", "t", "bin"):
                cleanup(os.path.join(work, n))
    return check


def has_options(name, *wanted, missing=()):
    def check(work, _r):
        rows = mounts_at(os.path.join(work, name))
        if not rows:
            return f"nothing mounted on {name}"
        opts = rows[-1][3].split(",")
        for w in wanted:
            if w not in opts:
                return f"option {w} missing from {opts}"
        for w in missing:
            if w in opts:
                return f"option {w} present in {opts}"
        return None
    return check


def mounted_type(name, fstype, source=None):
    def check(work, _r):
        rows = mounts_at(os.path.join(work, name))
        if not rows or rows[-1][2] != fstype:
            return f"{name}: {rows}"
        if source and not re.fullmatch(source, rows[-1][0]):
            return f"{name}: source {rows[-1][0]}"
        return None
    return check


def not_mounted(name):
    def check(work, _r):
        return f"{name} is mounted" if mounts_at(os.path.join(work, name)) else None
    return check


def file_is(name, text):
    def check(work, _r):
        try:
            with open(os.path.join(work, name)) as f:
                got = f.read()
        except OSError as e:
            return f"{name}: {e}"
        want = text.replace("{WORK}", work)
        return None if got == want else f"{name}: {got!r}"
    return check


def script(name, body):
    def setup(work):
        p = os.path.join(work, name)
        with open(p, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(p, 0o755)
    return setup


def setups(*fs):
    def setup(work):
        for f in fs:
            f(work)
    return setup


def listing_check(work, r):
    want = ""
    with open("/proc/mounts") as f:
        for line in f:
            src, mp, t, o = line.split()[:4]
            if t == "tmpfs":
                want += f"{src} on {mp} type {t} ({o})\n"
    # /proc/mounts escapes blanks as \040 the way the C library reads them back.
    want = want.replace("\\040", " ")
    return None if r.stdout.decode() == want else f"listing differs:\n{r.stdout.decode()}\nwant\n{want}"


def host_mount_tmpfs(name):
    def setup(work):
        os.makedirs(os.path.join(work, name), exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "listed-fs", os.path.join(work, name)], check=True)
    return setup


# ---- read-only loop device for the retry cases ----
RO = {}


def ro_loop(work):
    mkdirs("m")(work)
    RO["dev"] = subprocess.run(["losetup", "-f", "--show", "-r", EXT], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.strip()
    with open(os.path.join(work, "dev"), "w") as f:
        f.write(RO["dev"])


def ro_detach(work, _r):
    cleanup(os.path.join(work, "m"))
    subprocess.run(["losetup", "-d", RO["dev"]])
    return None


def with_ro_device(argv_tail):
    return ["sh", "-c", f'exec {PEL} mount {argv_tail}']


def with_path(command):
    """The toolbox's shell runs command with the work directory first in PATH."""
    return ["sh", "-c", f'PATH="$WORK:$PATH" exec {PEL} ' + command]


def fstab(text):
    def setup(work):
        with open(os.path.join(work, "fstab"), "w") as f:
            f.write(text.replace("{WORK}", work))
    return setup


def many_failures(work):
    with open(os.path.join(work, "fstab"), "w") as f:
        for i in range(256):
            f.write(f"none{i} {work}/nowhere{i} nosuchfs defaults 0 0\n")


# ---- LABEL= and UUID= through a private /dev ----
LBL = {}


def label_setup(work):
    mkdirs("m")(work)
    dev = subprocess.run(["losetup", "-f", "--show", "-r", EXT], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    LBL["dev"] = dev
    rdev = os.stat(dev).st_rdev
    subprocess.run(["mount", "-t", "tmpfs", "labeldev", "/dev"], check=True)
    os.mknod("/dev/disk-one", 0o600 | 0o060000, rdev)


def label_cleanup(work, _r):
    cleanup(os.path.join(work, "m"))
    subprocess.run(["umount", "/dev"])
    subprocess.run(["losetup", "-d", LBL["dev"]])
    return None


# ---- set-uid copy run by nobody ----
def setuid_setup(fstab_text):
    def setup(work):
        os.chmod(work, 0o755)
        os.makedirs(os.path.join(work, "m"))
        os.makedirs(os.path.join(work, "bin"))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "suidbin", work + "/bin"],
                       check=True)
        shutil.copy(PEL, work + "/bin/mount")
        os.chmod(work + "/bin/mount", 0o4755)
        with open(work + "/fstab", "w") as f:
            f.write(fstab_text.replace("{WORK}", work))
        subprocess.run(["mount", "--bind", work + "/fstab", "/etc/fstab"], check=True)
    return setup


def setuid_cleanup(work, _r):
    cleanup(os.path.join(work, "m"))
    subprocess.run(["umount", "/etc/fstab"])
    subprocess.run(["umount", "-l", work + "/bin"])
    return None


SETPRIV = shutil.which("setpriv")


def as_nobody(cmd):
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", cmd]


def user_case(name, cmd, **kw):
    return Case(name, as_nobody(cmd), via_path=SETPRIV, **kw)


M = "{WORK}/m"
cases = [
    Case("listing filtered by type", ["mount", "-t", "tmpfs"], setup=host_mount_tmpfs("t"),
         stdout=None, check=then(listing_check)),
    Case("flags and data from option texts",
         ["mount", "-t", "tmpfs", "-o", "nosuid,nodev", "-o", "noexec,size=1m,mode=700", "-r",
          "fs", M], setup=mkdirs("m"), stdout="", stderr="",
         check=then(has_options("m", "ro", "nosuid", "nodev", "noexec", "size=1024k", "mode=700"))),
    Case("options in double-dash form", ["mount", "--bind", "{WORK}/src", M],
         setup=setups(mkdirs("m", "src"), lambda w: open(w + "/src/f", "w").write("bound")),
         stdout="", stderr="", check=then(file_is("m/f", "bound"))),
    Case("directory without a type is bound", ["mount", "{WORK}/src", M],
         setup=setups(mkdirs("m", "src"), lambda w: open(w + "/src/f", "w").write("dir")),
         stdout="", stderr="", check=then(file_is("m/f", "dir"))),
    Case("image file through a loop device with offset",
         ["mount", "-o", "loop,offset=512,ro", OFFSET_IMG, M], setup=mkdirs("m"),
         stdout="", stderr="",
         check=then(mounted_type("m", "ext2", r"/dev/loop\d+"),
                    lambda w, r: None if os.path.isdir(w + "/m/marker") else "no marker")),
    Case("offset that is not a number", ["mount", "-o", "offset=1x,ro", OFFSET_IMG, M],
         setup=mkdirs("m"), stdout="", stderr="mount: bad option 'offset=1x'\n", status=1,
         check=then(not_mounted("m"))),
    Case("type guessed from /proc/filesystems", ["mount", "-r", EXT, M], setup=mkdirs("m"),
         stdout="", stderr="", check=then(mounted_type("m", "ext2"))),
    Case("unknown type fails", ["mount", "-i", "-t", "nosuchfs", "src", M], setup=mkdirs("m"),
         stdout="", stderr=f"mount: mounting src on {{WORK}}/m failed: {os.strerror(19)}\n",
         status=255),
    Case("helper runs with the data string",
         with_path("mount -t fakefs -o ro,uid=0,x=y src m"),
                  setup=setups(mkdirs("m"), script("mount.fakefs", 'echo "$@" > "$WORK/args"\n')),
         stdout="", stderr="", check=then(file_is("args", "src m -o uid=0,x=y\n"))),
    Case("helper failing keeps the kernel's error",
         with_path("mount -t fakefs src m"),
         setup=setups(mkdirs("m"), script("mount.fakefs", 'echo "$@" > "$WORK/args"; exit 3\n')),
         stdout="", stderr=f"mount: mounting src on m failed: {os.strerror(19)}\n",
         status=255, check=then(file_is("args", "src m\n"))),
    Case("-i runs no helper", with_path("mount -i -t fakefs src m"), stderr=None,
                  setup=setups(mkdirs("m"), script("mount.fakefs", 'echo ran > "$WORK/args"\n')),
         stdout="", status=255, check=then(lambda w, r: "helper ran" if os.path.exists(w + "/args") else None)),
    Case("network source: the address joins the data string",
         with_path("mount -t nfsfake -o vers=3 127.0.0.1:/export m"),
         setup=setups(mkdirs("m"), script("mount.nfsfake", 'echo "$@" > "$WORK/args"\n')),
         stdout="", stderr="", check=then(file_is("args", "127.0.0.1:/export m -o vers=3,addr=127.0.0.1\n"))),
    Case("network source in brackets", with_path("mount -t nfsfake [::1]:/export m"),
         setup=setups(mkdirs("m"), script("mount.nfsfake", 'echo "$@" > "$WORK/args"\n')),
         stdout="", stderr="", check=then(file_is("args", "[::1]:/export m -o addr=::1\n"))),
    Case("'#' source runs a command", ["mount", "{WORK}/prog#one#two", M],
         setup=setups(mkdirs("m"), script("prog", 'echo "$@" > "$WORK/args"; exit 3\n')),
         stdout="", stderr="", status=3, check=then(file_is("args", "one two {WORK}/m\n"))),
    Case("doubled '#' stays", ["mount", "{WORK}/p##b", M],
         setup=setups(mkdirs("m"), script("p#", 'echo "$@" > "$WORK/args"\n')),
         stdout="", stderr="", check=then(file_is("args", "b {WORK}/m\n"))),
    Case("write-protected device: loud read-only retry",
         ["sh", "-c", f'exec {PEL} mount -t ext2 -o loud "$(cat dev)" m'], setup=ro_loop,
         stdout="", stderr=re.compile(r"mount: /dev/loop\d+ is write-protected, mounting read-only\n"),
         check=then(has_options("m", "ro"), ro_detach)),
    Case("write-protected device: quiet retry", ["sh", "-c", f'exec {PEL} mount -t ext2 "$(cat dev)" m'],
         setup=ro_loop, stdout="", stderr="", check=then(has_options("m", "ro"), ro_detach)),
    Case("write-protected device with -w", ["sh", "-c", f'exec {PEL} mount -w -t ext2 "$(cat dev)" m'],
         setup=ro_loop, stdout="", status=255,
         stderr=re.compile(r"mount: mounting /dev/loop\d+ on m failed: (Permission denied|Read-only file system)\n"),
         check=then(not_mounted("m"), ro_detach)),
    Case("rw in the options stops the retry", ["sh", "-c", f'exec {PEL} mount -o rw -t ext2 "$(cat dev)" m'],
         setup=ro_loop, stdout="", status=255, stderr=re.compile(r"mount: mounting .* failed: .*\n"),
         check=then(not_mounted("m"), ro_detach)),
    Case("propagation change", ["mount", "--make-shared", M],
         setup=setups(mkdirs("m"), lambda w: subprocess.run(["mount", "-t", "tmpfs", "p", w + "/m"])),
         stdout="", stderr="",
         check=then(lambda w, r: None if re.search(r" %s .* shared:" % re.escape(w + "/m"), open("/proc/self/mountinfo").read()) else "not shared")),
    Case("propagation change of a path that is no mount point", ["mount", "--make-private", "{WORK}/nowhere"],
         stdout="", stderr=f"mount: {{WORK}}/nowhere: {os.strerror(2)}\n", status=1),
    Case("one operand found in the table", ["mount", "-T", "{WORK}/fstab", M],
         setup=setups(mkdirs("m"), fstab("# comment\nold {WORK}/m tmpfs size=2m 0 0\nnew {WORK}/m tmpfs size=3m,nodev 0 0\n")),
         stdout="", stderr="", check=then(has_options("m", "nodev", "size=3072k"), mounted_type("m", "tmpfs", "new"))),
    Case("one operand with command-line options merged", ["mount", "-T", "{WORK}/fstab", "-o", "ro,size=1m", "tabsrc"],
         setup=setups(mkdirs("m"), fstab("tabsrc {WORK}/m tmpfs nosuid 0 0\n")),
         stdout="", stderr="", check=then(has_options("m", "ro", "nosuid", "size=1024k"))),
    Case("operand not in the table", ["mount", "-T", "{WORK}/fstab", "/nowhere"],
         setup=fstab("a {WORK}/m tmpfs defaults 0 0\n"), stdout="",
         stderr="mount: can't find /nowhere in {WORK}/fstab\n", status=1),
    Case("unreadable table", ["mount", "-T", "{WORK}/none", "x"], stdout="",
         stderr=f"mount: can't read '{{WORK}}/none': {os.strerror(2)}\n", status=1),
    Case("-a mounts the automatic entries and counts failures",
         ["mount", "-a", "-i", "-T", "{WORK}/fstab"],
         setup=setups(mkdirs("m", "m2", "t"), fstab(
             "one {WORK}/m tmpfs defaults 0 0\n"
             "two {WORK}/m2 tmpfs noauto 0 0\n"
             "/dev/none none swap sw 0 0\n"
             "three {WORK}/t tmpfs sw 0 0\n"
             "bad {WORK}/nowhere nosuchfs defaults 0 0\n"
             "bad2 {WORK}/nowhere2 nosuchfs defaults 0 0\n")),
         stdout="", stderr=re.compile(r"mount: mounting bad on .* failed: .*\nmount: mounting bad2 on .* failed: .*\n"),
         status=2, check=then(mounted_type("m", "tmpfs", "one"), not_mounted("m2"), not_mounted("t"))),
    Case("-a skips mounted points and filters by options and types",
         ["mount", "-a", "-T", "{WORK}/fstab", "-O", "no_netdev", "-t", "nonfs,smbfs"],
         setup=setups(mkdirs("m", "m2", "t"), host_mount_tmpfs("t"), fstab(
             "one {WORK}/m tmpfs defaults 0 0\n"
             "two {WORK}/m2 tmpfs _netdev 0 0\n"
             "again {WORK}/t tmpfs defaults 0 0\n"
             "host:/x {WORK}/m2 nfs defaults 0 0\n")),
         stdout="", stderr="", check=then(mounted_type("m", "tmpfs", "one"), not_mounted("m2"),
                                          mounted_type("t", "tmpfs", "listed-fs"))),
    Case("-a with 256 failures is still a failure", ["mount", "-a", "-i", "-T", "{WORK}/fstab"],
         setup=many_failures, stdout="", stderr=None, status=255),
    Case("-f mounts nothing", ["mount", "-f", "-t", "tmpfs", "x", M], setup=mkdirs("m"),
         stdout="", stderr="", check=then(not_mounted("m"))),
    Case("LABEL= source", ["mount", "-r", "LABEL=pel-label", M], setup=label_setup, stdout="", stderr="",
         check=then(mounted_type("m", "ext2", "/dev/disk-one"), label_cleanup)),
    Case("UUID= source", ["mount", "-r", "-t", "ext2", "UUID=A1B2C3D4-0000-1111-2222-333344445555", M],
         setup=label_setup, stdout="", stderr="",
         check=then(mounted_type("m", "ext2", "/dev/disk-one"), label_cleanup)),
    user_case("user mount by an ordinary user", ("exec ./bin/mount m"),
         setup=setuid_setup("usersrc {WORK}/m tmpfs user,suid,exec,dev 0 0\n"), stdout="", stderr="",
         check=then(has_options("m", "nosuid", "nodev", "noexec"), setuid_cleanup)),
    user_case("users mount keeps exec", ("exec ./bin/mount m"),
         setup=setuid_setup("usersrc {WORK}/m tmpfs users 0 0\n"), stdout="", stderr="",
         check=then(has_options("m", "nosuid", "nodev", missing=("noexec",)), setuid_cleanup)),
    user_case("user may not clear nosuid", ("exec ./bin/mount -o suid m"),
         setup=setuid_setup("usersrc {WORK}/m tmpfs user 0 0\n"), stdout="",
         stderr="mount: you must be root\n", status=1, check=then(not_mounted("m"), setuid_cleanup)),
    user_case("user may not set flags", ("exec ./bin/mount -r m"),
         setup=setuid_setup("usersrc {WORK}/m tmpfs user 0 0\n"), stdout="",
         stderr="mount: you must be root\n", status=1, check=then(not_mounted("m"), setuid_cleanup)),
    user_case("entry without user", ("exec ./bin/mount m"),
         setup=setuid_setup("rootsrc {WORK}/m tmpfs defaults 0 0\n"), stdout="",
         stderr="mount: you must be root\n", status=1, check=then(not_mounted("m"), setuid_cleanup)),
    user_case("two operands as a user", ("exec ./bin/mount -t tmpfs x m"),
         setup=setuid_setup(""), stdout="",
         stderr="mount: you must be root\n", status=1, check=then(not_mounted("m"), setuid_cleanup)),
    Case("too many operands", ["mount", "a", "b", "c"], stdout="", stderr=usage("mount"), status=1),
]

try:
    run_table(args, cases)
finally:
    shutil.rmtree(FIX)
