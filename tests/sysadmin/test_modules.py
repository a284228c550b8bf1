#!/usr/bin/env python3
# The module tools on the host: depmod over small module trees made here
# (exact output), modprobe, lsmod and modinfo chrooted into a root with
# fake /proc files and a module tree, insmod and rmmod under strace fault
# injection (no module ever reaches or leaves the host kernel: every
# init_module, finit_module and delete_module call is replaced by strace's
# answer).  depmod over the target kernel's real tree is compared with
# kmod's depmod when both are there.
# ctest-labels: smoke
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, copy_program, main_args, machine_of, proc_self_command, run_table, usage  # noqa: E402

args = main_args()
PEL = args.pelmora
CHROOT = shutil.which("chroot")
STRACE = shutil.which("strace")
REL = os.uname().release
NATIVE = machine_of(PEL) == os.uname().machine


def module_image(fields=(), symbols=()):
    """Bytes that look enough like a module: an ELF start, the info
    strings and the export names, NUL-separated."""
    body = b"\x7fELF\x01\x01\x01" + b"\0" * 9
    for f in fields:
        body += f.encode() + b"\0"
    for s in symbols:
        body += b"__ksymtab_" + s.encode() + b"\0"
    return body


def write(path, data, compress=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if compress == "gz":
        data = gzip.compress(data)
    elif compress == "xz":
        data = lzma.compress(data, check=lzma.CHECK_CRC32)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def name_hash(name):
    h = 0
    for c in name.encode():
        h = (h * 33 + c) & 0xFF
    return h


# A small tree: a needs b-c and c; b_c needs c; loop1 and loop2 need each
# other; g is compressed with gzip, x with xz.
TREE = {
    "kernel/a.ko": (["depends=b-c,c", "alias=pci:v1*", "license=GPL"], ["a_sym", "gpl_only", "strings"]),
    "kernel/sub/b_c.ko": (["depends=c", "alias=usb:x"], ["bsym"]),
    "kernel/c.ko": (["depends="], ["csym1", "csym2"]),
    "kernel/loop1.ko": (["depends=loop2"], []),
    "kernel/loop2.ko": (["depends=loop1,c"], []),
    "kernel/g.ko.gz": (["depends=x"], []),
    "kernel/x.ko.xz": (["alias=fs-x"], ["xsym"]),
}


def make_tree(base, release):
    root = os.path.join(base, "lib/modules", release)
    for path, (fields, syms) in TREE.items():
        comp = "gz" if path.endswith(".gz") else "xz" if path.endswith(".xz") else None
        write(os.path.join(root, path), module_image(fields, syms), comp)
    write(os.path.join(root, "kernel/notes.txt"), b"depends=a\0")
    return root


def expected_depmod():
    names = {}
    for path in TREE:
        n = os.path.basename(path).split(".")[0].replace("-", "_")
        names[n] = path
    order = sorted(names, key=name_hash)
    # Later entries of a bucket come first (new ones go to the head).
    buckets = {}
    for n in [os.path.basename(p).split(".")[0] for p in TREE]:
        buckets.setdefault(name_hash(n), []).insert(0, n)
    order = [n for h in sorted(buckets) for n in buckets[h]]
    deps_of = {"a": ["b_c", "c"], "b_c": ["c"], "c": [], "loop1": ["loop2"], "loop2": ["loop1", "c"],
               "g": ["x"], "x": []}
    lines = {"a": ["b_c", "c"], "b_c": ["c"], "c": [], "loop1": ["loop2", "c"], "loop2": ["loop1", "c"],
             "g": ["x"], "x": []}
    assert set(deps_of) == set(lines)
    out = ""
    for n in order:
        out += names[n] + ":" + "".join(" " + names[d] for d in lines[n]) + "\n"
    for n in order:
        for f in TREE[names[n]][0]:
            if f.startswith("alias="):
                out += f"alias {f[6:]} {n}\n"
    for n in order:
        for s in TREE[names[n]][1]:
            if not s.startswith("gpl") and s != "strings":
                out += f"alias symbol:{s} {n}\n"
    return out


def tree_setup(release="9.8.7"):
    def setup(work):
        make_tree(work, release)
    return setup


def files_written(work, _r):
    root = os.path.join(work, "lib/modules/9.8.7")
    text = ""
    for name in ("modules.dep", "modules.alias", "modules.symbols"):
        try:
            text += open(os.path.join(root, name)).read()
        except OSError as e:
            return str(e)
    return None if text == expected_depmod() else f"files hold:\n{text}"


cases = [
    Case("depmod -n: the three lists in table order", ["depmod", "-n", "-b", "{WORK}", "9.8.7"],
         setup=tree_setup(), stdout=expected_depmod(), stderr=""),
    Case("depmod writes the files", ["depmod", "-b", "{WORK}", "9.8.7"], setup=tree_setup(),
         stdout="", stderr="", check=files_written),
    Case("depmod with module operands", ["depmod", "-n", "-b", "{WORK}", "9.8.7", "kernel/c.ko", "kernel/sub/b_c.ko"],
         setup=tree_setup(), stderr="",
         stdout="kernel/sub/b_c.ko: kernel/c.ko\nkernel/c.ko:\nalias usb:x b_c\nalias symbol:bsym b_c\n"
                "alias symbol:csym1 c\nalias symbol:csym2 c\n"
         if name_hash("b_c") < name_hash("c") else
         "kernel/c.ko:\nkernel/sub/b_c.ko: kernel/c.ko\nalias usb:x b_c\nalias symbol:csym1 c\n"
         "alias symbol:csym2 c\nalias symbol:bsym b_c\n"),
    Case("depmod: an operand that is no release is a module file",
         ["depmod", "-n", "-b", "{WORK}", "kernel/c.ko"], setup=tree_setup(REL), stderr="",
         stdout="kernel/c.ko:\nalias symbol:csym1 c\nalias symbol:csym2 c\n"),
    Case("depmod: missing release directory", ["depmod", "-n", "-b", "{WORK}", "1.2.3"], stdout="",
         stderr=f"depmod: can't change directory to 'lib/modules/1.2.3': {os.strerror(2)}\n", status=1),
] + [
    # A module that cannot be read is left out after a message; the lists
    # hold the others.
    Case(f"depmod skips {what}", ["depmod", "-n", "-b", "{WORK}", "9.8.7"],
         setup=lambda w, data=data: (tree_setup()(w),
                                     write(os.path.join(w, "lib/modules/9.8.7/kernel/bad.ko"), data)),
         stdout=expected_depmod(),
         stderr=f"depmod: {message}\ndepmod: read error from './kernel/bad.ko'\n")
    for what, data, message in (
        ("an empty module", b"", "short read"),
        ("a module of one byte", b"\x7f", "short read"),
        ("a cut xz signature", b"\xfd7zX", "short read"),
        ("a cut gzip module", gzip.compress(module_image(["alias=x"]))[:15],
         "unexpected end of file"))
] + [
    Case("insmod without a file", ["insmod"], stdout="", stderr=usage("insmod"), status=1),
    Case("insmod of a missing file", ["insmod", "{WORK}/none.ko"], stdout="",
         stderr=f"insmod: can't insert '{{WORK}}/none.ko': {os.strerror(2)}\n", status=254),
    Case("rmmod without a module", ["rmmod"], stdout="", stderr=usage("rmmod"), status=1),
    Case("modinfo without a module", ["modinfo"], stdout="", stderr=usage("modinfo"), status=1),
]

# ---- modprobe, lsmod and modinfo in a chroot ----

MP_CONF = {
    "/etc/modprobe.conf": "options a opt1=1 opt2=\"x y\"\nblacklist c\n",
    "/etc/modprobe.d/wild.conf": "alias my-alias* b-c\nalias blk x\n",
    "/etc/modprobe.d/ignored": "alias other a\n",
    "/etc/modprobe.d/.hidden.conf": "alias hidden a\n",
    "/etc/modprobe.d/sub/deep.conf": "alias deep a\n",
    "/etc/modprobe.d/more.conf": "include /etc/extra\n",
    "/etc/extra": "alias included c\n",
    "/proc/modules": "loaded 16384 0 - Live 0x0\n",
    "/proc/cmdline": "root=/dev/vda a.cmd=\"q r\" b-c.z=2 modprobe.blacklist=x,y\n",
    "/proc/sys/kernel/tainted": "0\n",
}
DEP = ("kernel/a.ko: kernel/b_c.ko kernel/c.ko\nkernel/b_c.ko: kernel/c.ko\nkernel/c.ko:\n"
       "kernel/loaded.ko: kernel/c.ko\nkernel/x.ko:\nkernel/dash-name.ko:\n")


def chroot_root(work, extra=None):
    root = os.path.join(work, "root")
    os.makedirs(root + "/bin")
    copy_program(PEL, root, "/bin/pelmora")
    mods = f"{root}/lib/modules/{REL}"
    for name, data in dict(MP_CONF, **(extra or {})).items():
        write(root + name, data.encode())
    write(mods + "/modules.dep", DEP.encode())
    write(mods + "/modules.alias", b"alias pci:v00001234* a\n")
    write(mods + "/modules.symbols", b"alias symbol:csym1 c\n")
    write(mods + "/modules.builtin", b"kernel/fs/ext4/ext4.ko\n")
    write(mods + "/kernel/a.ko", module_image(["license=GPL", "author=Someone", "parm=p1:first",
                                               "parm=p2:second", "description=The A module",
                                               "vermagic=1.0 SMP", "depends=b_c,c"]))
    write(mods + "/kernel/c.ko", module_image(["license=Dual BSD/GPL", "depends="]))
    for other in ("b_c", "loaded", "x", "dash-name"):
        write(f"{mods}/kernel/{other}.ko", module_image(["depends="]))
    write(work + "/plain.ko", module_image(["license=MIT", "author=Me"]))
    return root


def in_root(name, argv, stdout="", stderr="", status=0, extra=None, strace=None):
    """argv runs as /bin/pelmora inside the root; strace=[...] runs it
    under strace with those options (fault injection)."""
    cmd = ["chroot", "{WORK}/root", "/bin/pelmora"] + argv
    via = CHROOT
    if strace:
        cmd = ["strace", "-f", "-qq", "-o", "{WORK}/trace"] + strace + [CHROOT, "{WORK}/root", "/bin/pelmora"] + argv
        via = STRACE
    cmd, via = proc_self_command(PEL, "{WORK}/root", cmd, via)
    return Case(name, cmd, via_path=via, setup=lambda w: chroot_root(w, extra), stdout=stdout,
                stderr=stderr, status=status)


L = f"/lib/modules/{REL}"
NO_LOADS = ["-e", "trace=init_module,finit_module,delete_module",
            "-e", "inject=init_module,finit_module,delete_module:retval=0"]
if os.geteuid() == 0 and CHROOT and NATIVE:
    cases += [
        in_root("modprobe -D: dependencies first, with every kind of option",
                ["modprobe", "-D", "a", "arg=1", "two=a b"],
                stdout=f"insmod {L}/kernel/c.ko\ninsmod {L}/kernel/b_c.ko z=2\n"
                       f"insmod {L}/kernel/a.ko opt1=1 opt2=\"x y\" cmd=\"q r\" arg=1 two=\"a b\" \n"),
        in_root("modprobe -D of a loaded module still shows it", ["modprobe", "-D", "loaded"],
                stdout=f"insmod {L}/kernel/c.ko\ninsmod {L}/kernel/loaded.ko\n"),
        in_root("modprobe of a loaded module does nothing", ["modprobe", "loaded"]),
        in_root("wildcard alias from a .conf file", ["modprobe", "-D", "my-alias-9"],
                stdout=f"insmod {L}/kernel/c.ko\ninsmod {L}/kernel/b_c.ko z=2\n"),
        in_root("files without .conf, hidden and deeper ones are ignored", ["modprobe", "-D", "other"],
                stderr="modprobe: module other not found in modules.dep\n", status=1),
        in_root("hidden file ignored", ["modprobe", "-q", "-D", "hidden"], status=1),
        in_root("deeper file ignored", ["modprobe", "-q", "-D", "deep"], status=1),
        in_root("include reads another file", ["modprobe", "-D", "included"], stdout=""),
        in_root("a blacklisted name given loads anyway", ["modprobe", "-D", "c"],
                stdout=f"insmod {L}/kernel/c.ko\n"),
        in_root("-b applies the blacklist to given names", ["modprobe", "-b", "-D", "c"]),
        in_root("through an alias a blacklisted module never loads", ["modprobe", "-D", "blk"]),
        in_root("modules.alias is read when nothing else resolves", ["modprobe", "-D", "pci:v00001234d5"],
                stdout=f"insmod {L}/kernel/c.ko\ninsmod {L}/kernel/b_c.ko z=2\n"
                       f"insmod {L}/kernel/a.ko opt1=1 opt2=\"x y\" cmd=\"q r\"\n"),
        in_root("symbol: names", ["modprobe", "-D", "symbol:csym1"], stdout=""),
        in_root("dash and underscore are one", ["modprobe", "-D", "dash_name"],
                stdout=f"insmod {L}/kernel/dash-name.ko\n"),
        in_root("built-in module does nothing", ["modprobe", "ext4"]),
        in_root("built-in module with -D", ["modprobe", "-D", "ext4"],
                stderr="modprobe: module ext4 is builtin\n", status=1),
        in_root("built-in module with -r, quiet", ["modprobe", "-q", "-r", "ext4"], status=1),
        in_root("unknown module", ["modprobe", "nothing"],
                stderr="modprobe: module nothing not found in modules.dep\n", status=1),
        in_root("-l lists paths", ["modprobe", "-l"],
                stdout="kernel/a.ko\nkernel/b_c.ko\nkernel/c.ko\nkernel/loaded.ko\nkernel/x.ko\nkernel/dash-name.ko\n"),
        in_root("-l with patterns", ["modprobe", "-l", "b-*", "?", "dash-name"],
                stdout="kernel/a.ko\nkernel/b_c.ko\nkernel/c.ko\nkernel/x.ko\nkernel/dash-name.ko\n"),
        in_root("-l and -r conflict", ["modprobe", "-l", "-r", "a"], stderr=re.compile("(?s).*Usage: modprobe.*"),
                status=1),
        in_root("lsmod formats /proc/modules", ["lsmod"],
                extra={"/proc/modules": "snd_hda_intel 40960 3 - Live 0x0\n"
                                        "a_module_name_of_twenty_chars 8192 1 snd_hda_intel, Live 0x0\n"
                                        "fat 69632 2 vfat,msdos, Live 0x0\n"},
                stdout="Module                  Size  Used by    Not tainted\n"
                       + "%-19s %8s %2s %s\n" % ("snd_hda_intel", "40960", "3", "")
                       + "%s %8s %2s %s\n" % ("a_module_name_of_twenty_chars", "8192", "1", "snd_hda_intel")
                       + "%-19s %8s %2s %s\n" % ("fat", "69632", "2", "vfat,msdos")),
        in_root("lsmod on a tainted kernel", ["lsmod"], extra={"/proc/sys/kernel/tainted": "5\n", "/proc/modules": ""},
                stdout="Module                  Size  Used by    Tainted: P S\n"),
        in_root("modinfo of a listed module, every field", ["modinfo", "a"],
                stdout=f"filename:       {L}/kernel/a.ko\nauthor:         Someone\n"
                       "description:    The A module\nlicense:        GPL\nparm:           p1:first\n"
                       "parm:           p2:second\ndepends:        b_c,c\nvermagic:       1.0 SMP\n"),
        in_root("modinfo -F license of a pattern", ["modinfo", "-F", "license", "[ac]"],
                stdout="GPL\n"),
        in_root("modinfo -0 -l -a of a file outside the tree", ["modinfo", "-0", "-l", "-a", "/plain.ko"],
                extra={"/plain.ko": module_image(["license=MIT", "author=Me"]).decode("latin-1")},
                stdout="author:         Me\0license:        MIT\0"),
        in_root("modinfo of a missing module", ["modinfo", "-n", "missing", "a"],
                stdout=f"{L}/kernel/a.ko\n",
                stderr=f"modinfo: module '{L}/missing' not found\n", status=1),
    ]
    if STRACE:
        cases += [
            in_root("modprobe loads dependencies first", ["modprobe", "a"], strace=NO_LOADS),
            in_root("modprobe: a refused load stops", ["modprobe", "a"],
                    strace=["-e", "trace=init_module,finit_module", "-e",
                            "inject=init_module,finit_module:error=ENOEXEC"],
                    stderr="modprobe: can't load module a (kernel/c.ko): invalid module format\n", status=1),
            in_root("modprobe: EEXIST counts as loaded", ["modprobe", "a"],
                    strace=["-e", "trace=init_module,finit_module", "-e",
                            "inject=init_module,finit_module:error=EEXIST"]),
            in_root("modprobe -r keeps dependencies still in use", ["modprobe", "-r", "loaded"],
                    extra={"/proc/modules": "c 1 2 other, Live 0x0\n"},
                    strace=["-e", "trace=delete_module", "-e", "inject=delete_module:error=EBUSY"]),
            in_root("modprobe -r of a busy module", ["modprobe", "-r", "loaded"],
                    strace=["-e", "trace=delete_module", "-e", "inject=delete_module:error=EBUSY"],
                    stderr=f"modprobe: can't unload module 'loaded': {os.strerror(16)}\n", status=1),
            in_root("insmod hands the options over", ["insmod", "/plain.ko", "a=1", "b=x y"], strace=NO_LOADS,
                    extra={"/plain.ko": "x" * 100}),
            in_root("insmod: module already there", ["insmod", "/plain.ko"],
                    strace=["-e", "trace=init_module,finit_module", "-e",
                            "inject=init_module,finit_module:error=EEXIST"],
                    extra={"/plain.ko": "x" * 100}, stderr=f"insmod: can't insert '/plain.ko': {os.strerror(17)}\n",
                    status=17),
            in_root("rmmod of a busy module", ["rmmod", "-f", "dir/snd-hda.ko"],
                    strace=["-e", "trace=delete_module", "-e", "inject=delete_module:error=EBUSY"],
                    stderr=f"rmmod: can't unload module 'snd_hda': {os.strerror(16)}\n", status=1),
            in_root("rmmod -w", ["rmmod", "-w", "a", "b"], strace=NO_LOADS),
        ]


def trace_has(pattern):
    def check(work, _r):
        text = open(os.path.join(work, "trace")).read()
        return None if re.search(pattern, text, re.M) else f"trace:\n{text}"
    return check


CHECKS = {
    "modprobe loads dependencies first":
        r'(?s)finit_module\(\d+, "", 0\).*finit_module\(\d+, "z=2", 0\).*'
        r'finit_module\(\d+, "opt1=1 opt2=\\"x y\\" cmd=\\"q r\\"", 0\)',
    "modprobe -r keeps dependencies still in use":
        r'\A\d+ +delete_module\("c", O_NONBLOCK\|[^)]*\) += -1 EBUSY[^\n]*\n\Z',
    "insmod hands the options over": r'finit_module\(\d+, "a=1 b=x y ", 0\) += 0',
    "rmmod of a busy module": r'delete_module\("snd_hda", O_NONBLOCK\|O_TRUNC\|',
    # O_EXCL alone (strace names it only as a number here): no O_NONBLOCK.
    "rmmod -w": r'(?s)delete_module\("a", (O_EXCL|0x80)[^|)]*\) += 0.*delete_module\("b", (O_EXCL|0x80)[^|)]*\) += 0',
}
for c in cases:
    if c.name in CHECKS:
        c.check = trace_has(CHECKS[c.name])

# ---- the target kernel's tree against kmod's depmod ----
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LANE = next((d for d in (os.path.join(os.path.dirname(PEL), "vm-kernel"),
                         os.path.join(SOURCE, "build-armhf", "vm-kernel"))
             if os.path.exists(os.path.join(d, "ready"))), None)
DEPMOD = shutil.which("depmod") or ("/usr/sbin/depmod" if os.path.exists("/usr/sbin/depmod") else None)


def kmod_lists(text):
    deps, aliases, symbols = {}, set(), set()
    for line in text.splitlines():
        if line.startswith("alias symbol:"):
            symbols.add(line)
        elif line.startswith("alias "):
            aliases.add(line)
        elif ":" in line and not line.startswith(("#", "softdep", "weakdep")):
            k, _, v = line.partition(":")
            if ".ko" in k:
                deps[k] = v.split()
    return deps, aliases, symbols


def real_tree_check(work, r):
    release = open(os.path.join(LANE, "ready")).read().strip()
    theirs = subprocess.run([DEPMOD, "-n", "-b", os.path.join(LANE, "root"), release],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    a, b = kmod_lists(r.stdout.decode()), kmod_lists(theirs)
    if set(a[0]) != set(b[0]):
        return f"module sets differ: {sorted(set(a[0]) ^ set(b[0]))[:5]}"
    for k, v in a[0].items():
        if set(v) != set(b[0][k]):
            return f"{k}: {v} but kmod {b[0][k]}"
        pos = {p: i for i, p in enumerate(v)}
        for p in v:
            for q in a[0].get(p, []):
                if pos.get(q, len(v)) < pos[p]:
                    return f"{k}: {q} comes before {p}, which needs it"
    if a[1] != b[1]:
        return f"aliases differ: {sorted(a[1] ^ b[1])[:5]}"
    if a[2] != b[2]:
        return f"symbols differ: {sorted(a[2] ^ b[2])[:5]}"
    return None


if LANE and DEPMOD and NATIVE:
    cases.append(Case("depmod over the target kernel's tree agrees with kmod",
                      ["depmod", "-n", "-b", os.path.join(LANE, "root"),
                       open(os.path.join(LANE, "ready")).read().strip()],
                      stdout=None, stderr="", check=real_tree_check, timeout=600))
else:
    print("skip the real tree: needs the lane's kernel and kmod's depmod")

run_table(args, cases)
