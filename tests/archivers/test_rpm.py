#!/usr/bin/env python3
# rpm and rpm2cpio: queries and payloads against Debian's rpm tools on a
# package rpmbuild makes, packages written by Python (payload formats,
# damaged headers), and installation chrooted in a mount namespace (some
# installs held still at a moment by strace while the row changes a file,
# on an ext4 of their own where a freed inode number is used again).
# ctest-resource-lock: loop
import errno
import gzip
import os
import random
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import (AS_NOBODY, SH_WAIT_UNTIL, Case, fs_works, have_namespaces,  # noqa: E402
                        main_args, program_extras, run, run_table, usable_strace, which)
from archtools import (damaged_copies_check, newc_archive, rpm_entry_changed,  # noqa: E402
                       rpm_header, rpm_header_at, rpm_package, run_in_root)

args = main_args()

FILES = [("/etc/demo.conf", 0o100644, b"conf\n", 1, "root", "root"),
         ("/usr/share/doc/demo/README", 0o100644, b"read\n", 2, "root", "root"),
         ("/usr/bin/demo", 0o100755, b"#!/bin/sh\n", 0, "nosuchuser", "root")]
PKG = rpm_package(FILES)

SPEC = """Name: demo
Version: 2.1
Release: 4
Summary: Demo
License: MIT
BuildArch: noarch
%description
A demo package.
%install
mkdir -p %{buildroot}/etc %{buildroot}/usr/bin %{buildroot}/usr/share/doc/demo
echo conf > %{buildroot}/etc/demo.conf
printf '#!/bin/sh\\n' > %{buildroot}/usr/bin/demo
ln %{buildroot}/usr/bin/demo %{buildroot}/usr/bin/demo2
ln -s /usr/bin/demo %{buildroot}/usr/bin/abs
echo doc > %{buildroot}/usr/share/doc/demo/README
%files
%config /etc/demo.conf
%attr(0755,root,root) /usr/bin/demo
/usr/bin/demo2
/usr/bin/abs
%doc /usr/share/doc/demo/README
"""


def pel(argv, stdin=b"", cwd=None):
    return run(args.pelmora, argv, stdin, cwd=cwd)


def with_file(name, data):
    return lambda w: open(os.path.join(w, name), "wb").write(data)


def rpmbuild_package(work):
    top = os.path.join(work, "rb")
    os.makedirs(os.path.join(top, "SPECS"))
    spec = os.path.join(top, "SPECS", "demo.spec")
    open(spec, "w").write(SPEC)
    subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top,
                    "--define", "_binary_payload w9.gzdio", "--define", "__os_install_post %{nil}",
                    "--define", "_build_id_links none", spec], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(top, "RPMS", "noarch", "demo-2.1-4.noarch.rpm")


def against_debian(work, result):
    rpm = rpmbuild_package(work)
    problems = []
    for q in ("-qp", "-qpl", "-qpd", "-qpc"):
        ours = pel(["rpm", q, rpm]).stdout
        theirs = subprocess.run(["rpm", q, rpm], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        if q == "-qp":
            theirs = theirs.replace(b".noarch", b"")
        if ours != theirs:
            problems.append(f"{q}: {ours!r} != {theirs!r}")
    ours = pel(["rpm2cpio", rpm]).stdout
    theirs = subprocess.run(["rpm2cpio", rpm], stdout=subprocess.PIPE).stdout
    if ours != theirs:
        problems.append("rpm2cpio output differs")
    return "; ".join(problems) or None


cases = []
if which("rpmbuild") and which("rpm2cpio"):
    cases.append(Case("queries and payload equal Debian's rpm on an rpmbuild package", ["true"],
                      check=against_debian))

cases += [
    Case("-qp", ["rpm", "-qp", "d.rpm"], setup=with_file("d.rpm", PKG), stdout="demo-1.0-3\n"),
    Case("-qpi", ["rpm", "-qpi", "d.rpm"], setup=with_file("d.rpm", PKG), env={"TZ": "UTC"},
         stdout="Name        : demo\nVersion     : 1.0\nRelease     : 3\nGroup       : Test\n"
                "Size        : 20\nLicense     : MIT\nSource RPM  : demo-1.0-3.src.rpm\n"
                "Build Date  : Sun 13 Sep 2020 12:26:40 UTC\nBuild Host  : builder\n"
                "Relocations : (not relocatable)\nSummary     : A demo\n"
                "Description :\nDemo package\nfor tests.\n"),
    Case("-qpl", ["rpm", "-qpl", "d.rpm"], setup=with_file("d.rpm", PKG),
         stdout="/etc/demo.conf\n/usr/share/doc/demo/README\n/usr/bin/demo\n"),
    Case("-qpd", ["rpm", "-qpd", "d.rpm"], setup=with_file("d.rpm", PKG),
         stdout="/usr/share/doc/demo/README\n"),
    Case("-qpc", ["rpm", "-qpc", "d.rpm"], setup=with_file("d.rpm", PKG), stdout="/etc/demo.conf\n"),
    Case("-qpil: information first", ["rpm", "-qpil", "d.rpm"], setup=with_file("d.rpm", PKG),
         env={"TZ": "UTC"}, stdout=lambda o: o.startswith(b"Name") and o.endswith(b"/usr/bin/demo\n")),
    Case("-q without -p", ["rpm", "-q", "d.rpm"], stdout="", stderr=None, status=1),
    Case("q after another option", ["rpm", "-pq", "d.rpm"], stdout="", stderr=None, status=1),
    Case("not an RPM", ["rpm2cpio", "t.txt"], setup=with_file("t.txt", b"x" * 200),
         stderr="rpm2cpio: invalid RPM header magic in 't.txt'\n", status=1),
    Case("an RPM on a pipe cannot skip its lead", ["rpm2cpio"], stdin=PKG, stdout="", stderr=None,
         status=1),
]
for comp in ("gzip", "xz", "lzma"):
    cases.append(Case(f"rpm2cpio of a {comp} payload", ["rpm2cpio", "p.rpm"],
                      setup=with_file("p.rpm", rpm_package(FILES, comp)),
                      stdout=newc_archive([("." + p, m, d, 1, i + 1)
                                           for i, (p, m, d, *_) in enumerate(FILES)])))


def damaged_index(tag, kind, offset, count, store=b"abc\0"):
    """A package whose main header has one index entry as given."""
    lead = b"\xed\xab\xee\xdb\3\0\0\0" + b"\0" * 88
    main = b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", 1, len(store)) + \
        struct.pack(">IIII", tag, kind, offset, count) + store
    return lead + rpm_header({}) + main


for name, blob, argv in [
        ("a string past the store", damaged_index(1000, 6, 4000, 1), "-qp"),
        ("a string without its NUL", damaged_index(1000, 6, 0, 1, b"abcd"), "-qp"),
        ("an array count past the store", damaged_index(1117, 8, 0, 50), "-qpl"),
        ("an integer past the store", damaged_index(1009, 4, 6, 1, b"\0" * 8), "-qpi")]:
    cases.append(Case(f"damaged header: {name}", ["rpm", argv, "d.rpm"],
                      setup=with_file("d.rpm", blob), stdout=None,
                      stderr="rpm: damaged RPM header\n", status=1))
cases.append(Case("damaged header: a huge index count", ["rpm", "-qp", "d.rpm"],
                  setup=with_file("d.rpm", b"\xed\xab\xee\xdb" + b"\0" * 92 + rpm_header({})
                                  + b"\x8e\xad\xe8\x01\0\0\0\0\xff\xff\xff\xff\0\0\0\4"),
                  stderr="rpm: damaged RPM header\n", status=1))
cases.append(Case("damaged header: a truncated index", ["rpm", "-qp", "d.rpm"],
                  setup=with_file("d.rpm", damaged_index(1000, 6, 0, 1)[:96 + 16 + 16 + 8]),
                  stderr="rpm: short read\n", status=1))


MAIN_STORE = rpm_header_at(PKG, 1)[2]
# The package with a signature header of one entry (the package's size).
SIGNED = PKG[:96] + rpm_header({1000: (4, [len(PKG) + 8])}) + b"\0" * 4 + PKG[96 + 16:]
# (what, package, the commands that read its header): each entry claims
# more than its store holds.
CLAIMS = [
    ("base names claiming 0xFFFFFFF0 names", rpm_entry_changed(PKG, 1, 1117, count=0xFFFFFFF0),
     [["rpm", "-qpd"], ["rpm", "-qpc"], ["rpm", "-qp"], ["rpm", "-qpi"], ["rpm2cpio"]]),
    ("base names of no type claiming 0xFFFFFFF0, no documentation files",
     rpm_entry_changed(rpm_package([f[:3] + (0,) + f[4:] for f in FILES]), 1, 1117, type=0,
                   count=0xFFFFFFF0), [["rpm", "-qpd"]]),
    ("file flags claiming 2^30 integers", rpm_entry_changed(PKG, 1, 1037, count=1 << 30),
     [["rpm", "-qp"]]),
    ("an integer two bytes before the store's end",
     rpm_entry_changed(PKG, 1, 1006, offset=MAIN_STORE - 2), [["rpm", "-qpl"]]),
    ("a signature entry claiming 2^30 integers", rpm_entry_changed(SIGNED, 0, 1000, count=1 << 30),
     [["rpm", "-qp"]]),
]
for what, blob, commands in CLAIMS:
    for argv in commands:
        cases.append(Case(f"damaged header: {' '.join(argv)}: {what}", argv + ["d.rpm"],
                          setup=with_file("d.rpm", blob), stdout="",
                          stderr=f"{argv[0]}: damaged RPM header\n", status=1))

# Installation: chrooted in a tmpfs root inside a mount namespace.
INSTALL = r"""
mkdir -p "$R/etc"
printf 'root:x:0:0:root:/root:/bin/sh\nbin:x:2:2::/:/bin/sh\n' > "$R/etc/passwd"
printf 'root:x:0:\nbin:x:2:\n' > "$R/etc/group"
echo changed > "$R/etc/demo.conf"
cp "$WORK/p.rpm" "$R/p.rpm"
status=0
chroot "$R" /pelmora rpm -i /p.rpm || status=$?
echo "status $status"
cd "$R"
find . -path ./pelmora -prune -o -path ./p.rpm -prune -o -path ./etc/passwd -prune \
  -o -path ./etc/group -prune -o -path ./proc -prune -o -print | sort | while read -r p; do
  printf '%s %s %s' "$p" "$(stat -c '%A %U:%G %h' "$p")" "$(readlink "$p" || true)"; echo
done
cat etc/demo.conf etc/demo.conf.rpmorig
"""

INSTALL_FILES = FILES + [("/usr/bin/demo2", 0o100644, b"", 0, "bin", "bin"),
                         ("/usr/bin/abs", 0o120777, b"/usr/bin/demo", 0, "root", "root")]


def install_package(work, result):
    # The hard link: demo2 names demo's inode in the payload.
    files = [("." + p, m, d, 1, i + 1) for i, (p, m, d, *_) in enumerate(INSTALL_FILES)]
    files[2] = (files[2][0], files[2][1], b"", 2, 3)
    files[3] = (files[3][0], 0o100755, b"#!/bin/sh\n", 2, 3)
    files.append(("../../escape", 0o100644, b"no\n", 1, 9))
    pkg = rpm_package(INSTALL_FILES)
    head, payload_start = pkg, None
    cpio = newc_archive(files)
    # Same headers, the payload replaced.
    original_payload = gzip.compress(newc_archive([("." + p, m, d, 1, i + 1)
                                                   for i, (p, m, d, *_) in enumerate(INSTALL_FILES)]))
    payload_start = len(pkg) - len(original_payload)
    open(os.path.join(work, "p.rpm"), "wb").write(head[:payload_start] + gzip.compress(cpio))
    r = run_in_root(args.pelmora, work, INSTALL)
    out = r.stdout.decode()
    want = [
        "status 0",
        "./escape -rw-r--r-- root:root 1 ",
        "./etc/demo.conf -rw-r--r-- root:root 1 ",
        "./etc/demo.conf.rpmorig -rw-r--r-- root:root 1 ",
        "./usr/bin/abs lrwxrwxrwx root:root 1 /usr/bin/demo",
        "./usr/bin/demo -rwxr-xr-x bin:bin 2 ",
        "./usr/bin/demo2 -rwxr-xr-x bin:bin 2 ",
        "./usr/share/doc/demo/README -rw-r--r-- root:root 1 ",
        "conf", "changed"]
    extras = {"./" + path for path in program_extras(args.pelmora)}
    got = [line for line in out.splitlines() if not line.startswith(("./usr ", "./usr/bin ",
                                                                    "./usr/share", "./etc ", ". "))
           or line.startswith("./usr/share/doc/demo/README")]
    got = [line for line in got if line.split(" ")[0] not in extras]
    return None if got == want else f"{got} (stderr {r.stderr!r})"


# Names already taken: a directory member where a file stands, a link
# where a file stands, and the same package again over its own files.
IN_THE_WAY = r"""
cp "$WORK/p.rpm" "$R/p.rpm"
mkdir -p "$R/etc" "$R/opt"
echo old > "$R/opt/t"
echo old > "$R/opt/l"
chmod 600 "$R/opt/t" "$R/opt/l"
for run in first again; do
  status=0
  chroot "$R" /pelmora rpm -i /p.rpm || status=$?
  echo "$run: status $status"
  stat -c '%n %F %a' "$R/opt/t" "$R/opt/t/x"
  echo "$R/opt/l -> $(readlink "$R/opt/l")"
  stat -c '%n %a' "$R"
done
"""
TAKEN_FILES = [("/opt/t", 0o40750, b"", 0, "root", "root"),
               ("/opt/t/x", 0o100644, b"x\n", 0, "root", "root"),
               ("/opt/l", 0o120777, b"t/x", 0, "root", "root")]


def names_in_the_way(work, result):
    open(os.path.join(work, "p.rpm"), "wb").write(rpm_package(TAKEN_FILES))
    r = run_in_root(args.pelmora, work, IN_THE_WAY)
    root = os.path.join(work, "root")
    want = "".join(f"{run}: status 0\n{root}/opt/t directory 750\n{root}/opt/t/x regular file 644\n"
                   f"{root}/opt/l -> t/x\n{root} 1777\n" for run in ("first", "again"))
    out = r.stdout.decode()
    return None if out == want and not r.stderr else f"{out!r} (stderr {r.stderr!r})"


# A source package (no source-RPM tag) installed from top/pkg (owned by
# 4321): the owners its header gives reach no name outside that
# directory, neither by ".." nor through a symbolic link its payload made,
# nor the directory itself.  The owners of everything in the root are
# compared before and after.
SOURCE_OWNERS = r"""
mkdir -p "$R/etc" "$R/top/pkg" "$R/srv/out"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' > "$R/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$R/etc/group"
echo keep > "$R/srv/out/victim"
chown 4321:4321 "$R/top/pkg"
cp "$WORK/x.rpm" "$R/top/pkg/x.rpm"
owners() {
  (cd "$R" && find . -path ./proc -prune -o -printf '%p %U:%G\n' | sort)
}
owners > "$WORK/before"
status=0
chroot "$R" /pelmora sh -c 'cd /top/pkg && exec /pelmora rpm -i x.rpm' || status=$?
echo "status $status"
owners > "$WORK/after"
"""


def source_owners(name, header, payload, changed, stderr="", status=0):
    """A row: header lists (path, mode) owned by nobody, the payload holds
    (member name, mode, data); changed: {path in the root: owner} of
    every name whose owner is new or not the one before."""
    def check(work, result):
        files = [(p, m, b"", 0, "nobody", "nogroup") for p, m in header]
        members = [(n, m, d, 1, i + 1) for i, (n, m, d) in enumerate(payload)]
        with open(os.path.join(work, "x.rpm"), "wb") as f:
            f.write(rpm_package(files, source_rpm=False, payload=members))
        r = run_in_root(args.pelmora, work, SOURCE_OWNERS)
        problems = []
        if r.stdout.decode() != f"status {status}\n" or r.stderr.decode() != stderr:
            problems.append(f"{r.stdout!r} {r.stderr!r}")

        def owners(which):
            with open(os.path.join(work, which)) as f:
                return dict(line.rsplit(" ", 1) for line in f.read().splitlines())
        before, after = owners("before"), owners("after")
        got = {p.removeprefix("./"): o for p, o in after.items() if before.get(p) != o}
        if got != changed:
            problems.append(f"owners changed: {got}, expected {changed}")
        return "; ".join(problems) or None
    return Case("rpm -i of a source package: " + name, ["true"], check=check)


NOBODY = "65534:65534"
REG = 0o100644
SOURCE_OWNER_ROWS = [
    source_owners("/.. is refused, the package's file gets its owner",
                  [("/..", 0o40755), ("/f", REG)], [("./f", REG, b"x\n")],
                  {"top/pkg/f": NOBODY}, "rpm: skipping unsafe member name '..'\n", 1),
    source_owners("/x/../.. is refused",
                  [("/x/../..", 0o40755), ("/f", REG)], [("./f", REG, b"x\n")],
                  {"top/pkg/f": NOBODY},
                  "rpm: removing leading 'x/../' from member names\n"
                  "rpm: skipping unsafe member name '..'\n", 1),
    source_owners("nothing through its own link to /srv/out",
                  [("/s", 0o120777), ("/s/victim", REG)], [("./s", 0o120777, b"/srv/out")],
                  {"top/pkg/s": NOBODY},
                  "rpm: skipping 's/victim': 's' is a symlink from the archive\n", 1),
    source_owners("nothing through its own link to ../../srv/out",
                  [("/s", 0o120777), ("/s/victim", REG), ("/f", REG)],
                  [("./s", 0o120777, b"../../srv/out"), ("./f", REG, b"x\n")],
                  {"top/pkg/s": NOBODY, "top/pkg/f": NOBODY},
                  "rpm: skipping 's/victim': 's' is a symlink from the archive\n", 1),
    source_owners("/s/ is its link itself, not where it leads",
                  [("/s/", 0o120777)], [("./s", 0o120777, b"/srv/out")], {"top/pkg/s": NOBODY}),
] + [source_owners(f"{name} is the directory it goes into: its owner stays",
                   [(name, 0o40755), ("/f", REG)], [("./f", REG, b"x\n")], {"top/pkg/f": NOBODY})
     for name in ("/", "/.", "/./", "//.//.")]

# rpm -i of the packages in /t, run there (as root, or as nobody), in a
# chroot, or the command line RUN; then everything in the root but the
# program, /proc and the account files: "PATH TYPE MODE UID:GID TARGET".
INSTALL_IN_T = r"""
mkdir -p "$R/etc" "$R/t"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n' > "$R/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$R/etc/group"
cp "$WORK"/packages/* "$R/t/"
eval "$SETUP"
status=0
eval "$RUN" || status=$?
echo "status $status"
rm "$R"/t/*.rpm
cd "$R"
find . -path ./pelmora -prune -o -path ./proc -prune -o -path ./etc/passwd -prune \
  -o -path ./etc/group -prune -o -printf '%p %y %m %U:%G %l\n' | sort
eval "$AFTER"
"""


RUN_IN_T = 'chroot $USERSPEC "$R" /pelmora sh -c "cd /t && exec /pelmora rpm -i $PACKAGES"'
# As nobody, started in /t, a directory root keeps to itself (0700), as
# after su from root's home: the identity changes only once there.
RUN_AS_NOBODY_IN_CLOSED_T = '"$PYTHON" -c "$DROP_INTO_T" "$R" /pelmora rpm -i $PACKAGES'
DROP_INTO_T = """import os, sys
os.chroot(sys.argv[1]); os.chdir('/t')
os.setgroups([65534]); os.setgid(65534); os.setuid(65534)
os.execv(sys.argv[2], sys.argv[2:])"""


def install_in_t(name, packages, want, setup="", nobody=False, stderr="", status=0, run=RUN_IN_T,
                 t=None, names=None, after="", env=None):
    """A row: packages {file name: bytes} installed in that order (or
    names, the command's operands); want: the listing's lines below "."
    and ./etc (those two and ./t are as made, ./t owned by nobody for a
    run as nobody, or t: its "MODE UID:GID"), then the lines the shell
    command after prints in the root; env: more variables for the
    scripts."""
    def check(work, _result):
        os.makedirs(os.path.join(work, "packages"))
        for file_name, blob in packages.items():
            with open(os.path.join(work, "packages", file_name), "wb") as f:
                f.write(blob)
        r = run_in_root(args.pelmora, work, INSTALL_IN_T, SETUP=setup, RUN=run,
                        PACKAGES=names or " ".join(packages), PYTHON=sys.executable, AFTER=after,
                        DROP_INTO_T=DROP_INTO_T,
                        USERSPEC="--userspec=65534:65534 --groups=65534" if nobody else "",
                        **(env or {}))
        extras = {"./" + p for p in program_extras(args.pelmora)}
        got = [line for line in r.stdout.decode().splitlines()
               if line.split(" ")[0] not in extras | {".", "./etc"}]
        t_line = f"./t d {t} " if t else "./t d 755 65534:65534 " if nobody else "./t d 755 0:0 "
        listed = [line for line in want if line.startswith("./")]
        shown = [line for line in want if not line.startswith("./")]
        expected = [f"status {status}"] + sorted(listed + [t_line]) + shown
        if got != expected or r.stderr.decode() != stderr:
            return f"{got} (stderr {r.stderr!r}), expected {expected}"
        return None
    return Case("rpm -i in a chroot: " + name, ["true"], check=check)


SETID = [("/suid", 0o104755, b"#!/bin/sh\n", 0, "root", "root"),
         ("/sgid", 0o102755, b"#!/bin/sh\n", 0, "root", "nogroup")]
# A link the package lists: its owner is set, the mode of what it
# leads to stays.
LISTED_LINK = ("/l", 0o120777, b"/etc/t", 0, "root", "root")
ETC_T = "touch \"$R/etc/t\"; chmod 600 \"$R/etc/t\""
INSTALL_ROWS = [
    install_in_t("a source package keeps the set-id bits of its files",
                 {"s.src.rpm": rpm_package(SETID + [LISTED_LINK], source_rpm=False)},
                 ["./etc/t f 600 0:0 ", "./t/l l 777 0:0 /etc/t", "./t/sgid f 2755 0:65534 ",
                  "./t/suid f 4755 0:0 "], ETC_T),
    install_in_t("a binary package keeps the set-id bits of its files",
                 {"b.rpm": rpm_package([("/usr/bin" + p, *rest)
                                        for p, *rest in SETID + [LISTED_LINK]])},
                 ["./etc/t f 600 0:0 ", "./usr d 755 0:0 ", "./usr/bin d 755 0:0 ",
                  "./usr/bin/l l 777 0:0 /etc/t", "./usr/bin/sgid f 2755 0:65534 ",
                  "./usr/bin/suid f 4755 0:0 "], ETC_T),
    install_in_t("as nobody, owners unknown here or refused: the set-id bits stay",
                 {"s.src.rpm": rpm_package([("/suid", 0o104755, b"x\n", 0, "somebody", "somegroup"),
                                            ("/sgid", 0o102755, b"x\n", 0, "somebody", "somegroup"),
                                            ("/root", 0o104755, b"x\n", 0, "root", "root"),
                                            ("/xonly", 0o104111, b"x\n", 0, "root", "root")],
                                           source_rpm=False)},
                 ["./t/root f 4755 65534:65534 ", "./t/sgid f 2755 65534:65534 ",
                  "./t/suid f 4755 65534:65534 ", "./t/xonly f 4111 65534:65534 "], "chown 65534:65534 \"$R/t\"", nobody=True),
    # /sbin leads to usr/sbin: a binary package follows it.
    install_in_t("a binary, a source and a binary package: each from where the command started",
                 {"a.rpm": rpm_package([("/sbin/a", REG, b"a\n", 0, "root", "root")], name="a"),
                  "b.src.rpm": rpm_package([("/b", REG, b"b\n", 0, "root", "root")], name="b",
                                           source_rpm=False),
                  "c.rpm": rpm_package([("/c", REG, b"c\n", 0, "root", "root")], name="c")},
                 ["./c f 644 0:0 ", "./sbin l 777 0:0 usr/sbin", "./t/b f 644 0:0 ",
                  "./usr d 755 0:0 ", "./usr/sbin d 755 0:0 ", "./usr/sbin/a f 644 0:0 "],
                 "mkdir -p \"$R/usr/sbin\"; ln -s usr/sbin \"$R/sbin\""),
    install_in_t("a header whose file flags claim 2^30 integers: nothing installed",
                 {"d.rpm": rpm_entry_changed(PKG, 1, 1037, count=1 << 30)}, [],
                 stderr="rpm: damaged RPM header\n", status=1),
]

# Set-id bits come from the payload only, to the files it wrote, once
# their owners are set: never to a file that was there before, never to
# root as the owner of last resort, never before the whole payload is in.
BIN_USER = "echo 'bin:x:2:2::/:/bin/sh' >> \"$R/etc/passwd\"; echo 'bin:x:2:' >> \"$R/etc/group\""
SETID_OWNERS = [("/usr/bin/nouser", 0o104755, b"u\n", 0, "nosuchuser", "nosuchgroup"),
                ("/usr/bin/nogrp", 0o102755, b"g\n", 0, "root", "nosuchgroup"),
                ("/usr/bin/okuid", 0o104755, b"o\n", 0, "bin", "bin"),
                ("/sbin/ssu", 0o104755, b"s\n", 0, "root", "root"),
                ("/usr/bin/hl1", 0o106755, b"", 0, "bin", "bin"),
                ("/usr/bin/hl2", 0o106755, b"h\n", 0, "bin", "bin")]
# hl1 and hl2: two names of one file, its data with the second.
SETID_OWNERS_PAYLOAD = [("." + p, m, d, 2 if p.startswith("/usr/bin/hl") else 1,
                         7 if p.startswith("/usr/bin/hl") else i + 1)
                        for i, (p, m, d, *_) in enumerate(SETID_OWNERS)]
# A set-user-ID file, then a payload that stops midway.
CUT_FILES = [("/a/suid", 0o104755, b"s\n", 0, "bin", "bin"),
             ("/a/next", REG, random.Random(5).randbytes(1 << 17), 0, "root", "root")]
CUT = rpm_package(CUT_FILES, name="cut")
# Ghost names: listed by the header, not carried by the payload.
GHOST_LOG = rpm_package([("/var/log/g.log", REG, b"", 0, "root", "root"),
                         ("/usr/bin/p", 0o100755, b"p\n", 0, "root", "root")],
                        payload=[("./usr/bin/p", 0o100755, b"p\n", 1, 1)])
GHOST_VICTIM = rpm_package([("/sub/victim", REG, b"", 0, "root", "root"),
                            ("/f", REG, b"f\n", 0, "root", "root")],
                           source_rpm=False, payload=[("./f", REG, b"f\n", 1, 1)])
# Nobody's own set-user-ID file at $f.
USERS_SETID = "echo x > \"$f\"; chown 65534:65534 \"$f\"; chmod 4755 \"$f\""
SETID_ROWS = [
    install_in_t("a ghost file in a sticky directory: another user's set-user-ID file gets none",
                 {"g.rpm": GHOST_LOG},
                 ["./usr d 755 0:0 ", "./usr/bin d 755 0:0 ", "./usr/bin/p f 755 0:0 ",
                  "./var d 755 0:0 ", "./var/log d 1777 0:0 ", "./var/log/g.log f 755 0:0 "],
                 "mkdir -p \"$R/var/log\"; chmod 1777 \"$R/var/log\"; f=\"$R/var/log/g.log\"; "
                 + USERS_SETID),
] + [
    install_in_t(f"a source package's ghost file through {link} already there: left alone",
                 {"v.src.rpm": GHOST_VICTIM},
                 ["./srv d 755 0:0 ", "./srv/victim f 4755 65534:65534 ", "./t/f f 644 0:0 ",
                  f"./t/sub l 777 0:0 {target}"],
                 f"mkdir \"$R/srv\"; ln -s {target} \"$R/t/sub\"; f=\"$R/srv/victim\"; "
                 + USERS_SETID)
    for link, target in (("a link", "/srv"), ("a relative link climbing out", "../srv"))
] + [
    install_in_t("set-id bits never go to root as the owner of last resort; known owners keep "
                 "theirs, through /sbin -> usr/sbin and on hard-linked names",
                 {"o.rpm": rpm_package(SETID_OWNERS, payload=SETID_OWNERS_PAYLOAD)},
                 ["./sbin l 777 0:0 usr/sbin", "./usr d 755 0:0 ", "./usr/bin d 755 0:0 ",
                  "./usr/bin/hl1 f 6755 2:2 ", "./usr/bin/hl2 f 6755 2:2 ",
                  "./usr/bin/nogrp f 755 0:0 ", "./usr/bin/nouser f 755 0:0 ",
                  "./usr/bin/okuid f 4755 2:2 ", "./usr/sbin d 755 0:0 ",
                  "./usr/sbin/ssu f 4755 0:0 "],
                 "mkdir -p \"$R/usr/sbin\"; ln -s usr/sbin \"$R/sbin\"; " + BIN_USER),
    install_in_t("a payload cut short leaves no set-id file",
                 {"c.rpm": CUT[:len(CUT) - (1 << 16)]},
                 ["./a d 755 0:0 ", "./a/suid f 755 0:0 "], BIN_USER,
                 stderr="rpm: unexpected end of file\nrpm: short read\n", status=1),
    install_in_t("a directory in the way of a later file leaves no set-id file",
                 {"c.rpm": CUT},
                 ["./a d 755 0:0 ", "./a/next d 755 0:0 ", "./a/next/x d 755 0:0 ",
                  "./a/suid f 755 0:0 "], BIN_USER + "; mkdir -p \"$R/a/next/x\"",
                 stderr="rpm: can't replace './a/next': Is a directory\n", status=1),
]



def package_with_tail(files, change):
    """A binary package of files whose gzip payload's last bytes are
    changed by change(payload)."""
    pkg = rpm_package(files)
    payload = gzip.compress(newc_archive([("." + p, m, d, 1, i + 1)
                                          for i, (p, m, d, *_) in enumerate(files)]))
    head = pkg[:len(pkg) - len(payload)]
    return head + change(pkg[len(head):])


def last_group_unended(files):
    """A package of files whose header's group names end in a name
    without its NUL: the last one runs to the end of the header's store."""
    import struct
    pkg = rpm_package(files)
    at, count, size = rpm_header_at(pkg, 1)
    end = at + 16 + 16 * count + size
    groups = "\0".join(f[5] for f in files).encode()
    pkg = pkg[:at + 12] + struct.pack(">I", size + len(groups)) + pkg[at + 16:end] + groups + pkg[end:]
    return rpm_entry_changed(pkg, 1, 1040, offset=size)


SUID_BIN = [("/a/suid", 0o104755, b"s\n", 0, "bin", "bin")]
FLIP = lambda payload: payload[:-8] + bytes([payload[-8] ^ 0xFF]) + payload[-7:]  # noqa: E731
THREE = [(f"/a/s{n}", 0o104755, b"s\n", 0, "bin", "bin") for n in (1, 2, 3)]
MAIL = "; echo 'mail:x:8:' >> \"$R/etc/group\"; echo 'toor:x:0:0::/:/bin/sh' >> \"$R/etc/passwd\""
ONLY_ROOT_MAPPED = ('unshare --user --map-root-user chroot "$R" /pelmora sh -c '
                    '"cd /t && exec /pelmora rpm -i $PACKAGES"')
ROOT_NAMED = [("/r/s", 0o104755, b"1\n", 0, "root", "root"),
              ("/r/g", 0o102755, b"2\n", 0, "root", "root"),
              ("/r/sg", 0o106755, b"3\n", 0, "root", "root"),
              ("/r/r", 0o104400, b"4\n", 0, "root", "root")]
# Forty copies of one name; twelve of 1 MiB on a file system of 4 MiB.
AGAIN = rpm_package([("/a/s", 0o104755, b"", 0, "bin", "bin")],
                    payload=[("./a/s", 0o104755, b"%d\n" % i, 1, i + 1) for i in range(40)])
BIG_AGAIN = rpm_package([("/small/s", 0o104755, b"", 0, "bin", "bin")],
                        payload=[("./small/s", 0o104755, bytes([i]) * (1 << 20), 1, i + 1)
                                 for i in range(12)])
MANY = rpm_package([(f"/f{n:04}", 0o104755, b"m\n", 0, "bin", "bin") for n in range(2000)],
                   source_rpm=False)
LIMIT_256 = "ulimit -Sn 256; ulimit -Hn 256; "
WHOLE_ROWS = [
    install_in_t("a payload whose check fails at its end leaves no set-id file",
                 {"c.rpm": package_with_tail(SUID_BIN, FLIP)},
                 ["./a d 755 0:0 ", "./a/suid f 755 2:2 "], BIN_USER,
                 stderr="rpm: crc error\n", status=1),
    install_in_t("a payload without its trailer leaves no set-id file",
                 {"c.rpm": package_with_tail(SUID_BIN, lambda p: p[:-8])},
                 ["./a d 755 0:0 ", "./a/suid f 755 2:2 "], BIN_USER,
                 stderr="rpm: corrupted data\n", status=1),
    # (The decoder ends only once what it writes after the archive is read; a
    # hang ends by the timeout, status 124, in a minute.)
    install_in_t("a payload with 1 MiB after the archive's end installs whole",
                 {"c.rpm": package_with_tail(SUID_BIN, lambda p: gzip.compress(
                     gzip.decompress(p) + bytes(1 << 20)))},
                 ["./a d 755 0:0 ", "./a/suid f 4755 2:2 "], BIN_USER,
                 run="timeout 60 " + RUN_IN_T),
    install_in_t("a group name without its end: nothing installed",
                 {"d.rpm": last_group_unended(THREE)}, [], BIN_USER,
                 stderr="rpm: damaged RPM header\n", status=1),
    install_in_t("as the only id of its namespace, root gets set-id bits only where the "
                 "header names root",
                 {"k.rpm": rpm_package([("/k/su_bin", 0o104755, b"1\n", 0, "bin", "bin"),
                                        ("/k/sg_mail", 0o102755, b"2\n", 0, "root", "mail"),
                                        ("/k/su_root", 0o104755, b"3\n", 0, "root", "root"),
                                        ("/k/su_toor", 0o104755, b"4\n", 0, "toor", "root")])},
                 ["./k d 755 0:0 ", "./k/sg_mail f 755 0:0 ", "./k/su_bin f 755 0:0 ",
                  "./k/su_root f 4755 0:0 ", "./k/su_toor f 4755 0:0 "], BIN_USER + MAIL,
                 run=ONLY_ROOT_MAPPED),
    install_in_t("without a user database, files the header gives root keep their set-id bits",
                 {"r.rpm": rpm_package(ROOT_NAMED)},
                 ["./r d 755 0:0 ", "./r/g f 2755 0:0 ", "./r/r f 4400 0:0 ",
                  "./r/s f 4755 0:0 ", "./r/sg f 6755 0:0 "],
                 "rm \"$R/etc/passwd\" \"$R/etc/group\""),
    install_in_t("forty copies of a set-user-ID file under a limit of 32 descriptors",
                 {"a.rpm": AGAIN}, ["./a d 755 0:0 ", "./a/s f 4755 2:2 ", "39"], BIN_USER,
                 run="ulimit -n 32; " + RUN_IN_T, after='cat a/s'),
    install_in_t("twelve copies of 1 MiB on a file system of 4 MiB",
                 {"b.rpm": BIG_AGAIN}, ["./small d 755 0:0 ", "./small/s f 4755 2:2 "],
                 BIN_USER + '; mkdir "$R/small"; mount -t tmpfs -o size=4m,mode=755 tmpfs "$R/small"'),
] + [install_in_t(f"{who}2,000 set-user-ID files under a hard limit of 256 descriptors",
                  {"m.src.rpm": MANY},
                  [f"./t/f{n:04} f 4755 {owner} " for n in range(2000)],
                  BIN_USER + ('; chown 65534:65534 "$R/t"' if nobody else ""), nobody=nobody,
                  run=LIMIT_256 + RUN_IN_T)
     for who, nobody, owner in (("", False, "2:2"), ("as nobody, ", True, "65534:65534"))]

# What was there before: a configuration file is kept as NAME.rpmorig
# only when it is a regular file under its own name, in a new file that
# takes the place of whatever NAME.rpmorig was; a source package's stay in
# the directory it goes into.
KEPT_CONF = ('mkdir -m 1777 "$R/tmp"; f="$R/tmp/c.conf"; ' + USERS_SETID + '; '
             'echo secret > "$R/etc/shadowx"; chmod 600 "$R/etc/shadowx"; '
             'ln -s /etc/shadowx "$R/tmp/c.conf.rpmorig"; chown -h 65534:65534 "$R/tmp/c.conf.rpmorig"')
KEPT_SOURCE_CONF = ('echo old > "$R/t/c.conf"; echo keep > "$R/victim"; ln -s /victim "$R/t/c.conf.rpmorig"; '
                    'mkdir "$R/w"; echo outside > "$R/w/d.conf"; ln -s /w "$R/t/sub"')
SECRET = 'echo secret > "$R/etc/secret"; chmod 600 "$R/etc/secret"'
# A configuration file whose name leaves room for ".rpmorig" (253 bytes)
# but not for the copy's temporary name beside it.
LONG_CONF = "/etc/" + "c" * 240 + ".conf"
CONF_ROWS = [
    install_in_t("a binary package's .rpmorig goes in the place of a link, not through it",
                 {"c.rpm": rpm_package([("/tmp/c.conf", REG, b"new\n", 1, "root", "root")])},
                 ["./etc/shadowx f 600 0:0 ", "./tmp d 1777 0:0 ", "./tmp/c.conf f 644 0:0 ",
                  "./tmp/c.conf.rpmorig f 4755 65534:65534 ", "secret", "x", "new"],
                 KEPT_CONF, after="cat etc/shadowx tmp/c.conf.rpmorig tmp/c.conf"),
    install_in_t("a source package's .rpmorig stays in its directory",
                 {"c.src.rpm": rpm_package([("/c.conf", REG, b"new\n", 1, "root", "root"),
                                            ("/sub/d.conf", REG, b"", 1, "root", "root")],
                                           source_rpm=False,
                                           payload=[("./c.conf", REG, b"new\n", 1, 1)])},
                 ["./t/c.conf f 644 0:0 ", "./t/c.conf.rpmorig f 644 0:0 ", "./t/sub l 777 0:0 /w",
                  "./victim f 644 0:0 ", "./w d 755 0:0 ", "./w/d.conf f 644 0:0 ",
                  "keep", "old", "outside"],
                 KEPT_SOURCE_CONF, after="cat victim t/c.conf.rpmorig w/d.conf"),
    install_in_t("a configuration name that is a link: replaced, what it leads to not copied",
                 {"c.rpm": rpm_package([("/etc/demo.conf", REG, b"new\n", 1, "root", "root")])},
                 ["./etc/demo.conf f 644 0:0 ", "./etc/secret f 600 0:0 ", "new", "secret"],
                 SECRET + '; ln -s /etc/secret "$R/etc/demo.conf"',
                 after="cat etc/demo.conf etc/secret"),
] + [
    # The install ends before anything is written: the old file stays
    # whole and nothing of the package is there.
    install_in_t(f"a configuration file whose copy {why}: nothing installed, the file whole",
                 {"c.rpm": rpm_package([(name, REG, b"new\n", 1, "root", "root"),
                                        ("/f", REG, b"f\n", 0, "root", "root")])},
                 [f".{name} f 644 0:0 "] + listed + ["whole"],
                 setup + f'; {old_text} > "$R{name}"', status=1, stderr=stderr,
                 after=f"{old_text} | cmp - .{name} && echo whole")
    for why, name, old_text, setup, listed, stderr in (
        ("does not fit", "/small/demo.conf", "yes 'old configuration line' | head -c 700000",
         'mkdir "$R/small"; mount -t tmpfs -o size=1m,mode=755 tmpfs "$R/small"',
         ["./small d 755 0:0 "], f"rpm: write error: {os.strerror(errno.ENOSPC)}\n"),
        ("cannot have a name beside it (the name is too long)", LONG_CONF, "echo old", "true",
         [], f"rpm: can't create '{LONG_CONF[1:]}.rpmorig': {os.strerror(errno.ENAMETOOLONG)}\n"))
]

# Moments held still.  rpm -i of the packages in /t as RUN_IN_T runs it,
# under strace, which stops it (SIGSTOP) as soon as the first call it
# traces returns ($HOLD: strace's options, such as "-e trace=openat -P
# /etc/passwd", that call on that name or on a descriptor of it).  It
# stays stopped, however long that takes, until $ACT has run; then it is
# continued.  The calls traced are logged in $WORK/calls with what stat
# gave; $ACT writes what it saw into $WORK/held.
HELD_RUN = SH_WAIT_UNTIL + r"""
cd "$WORK"
: > held
eval "set -- $HOLD"
"$STRACE" -qq -v -o calls "$@" \
  chroot "$R" /pelmora sh -c "cd /t && exec /pelmora rpm -i $PACKAGES" &
tracer=$!
stopped() { grep -qs "stopped by SIGSTOP" calls; }
ended() { [ "$(cut -d ' ' -f 3 /proc/$tracer/stat)" = Z ]; }
tracee() { cat /proc/$tracer/task/$tracer/children; }
if ! (wait_until "the install to stop" eval "stopped || ended"); then
  kill -KILL $(tracee) $tracer
elif stopped; then
  eval "$ACT"
  kill -CONT $(tracee)
else
  echo "the install was never stopped" >> held
fi
wait $tracer
"""
STRACE, NO_STRACE = usable_strace()
# An ext4 file system of its own at /t, owned by nobody: ext4 gives a new
# file the lowest inode number free, so that one freed is used again.
EXT4_T = ('mkdir "$WORK/packages-again"; mv "$R"/t/*.rpm "$WORK/packages-again/"; '
          'truncate -s 8M "$WORK/img"; mkfs.ext4 -q -F "$WORK/img" >/dev/null; '
          'mount -o loop "$WORK/img" "$R/t"; cp "$WORK"/packages-again/* "$R/t/"; '
          'chown 65534:65534 "$R/t"')
HAVE_EXT4 = fs_works("mkfs.ext4 -q -F", "8M")


def held_in_t(name, packages, want, hold, act, setup="", **row):
    """A row of install_in_t() whose install is held still (see HELD_RUN)
    while the shell text act runs; what act wrote into "held" follows
    the lines want lists."""
    return install_in_t(name, packages, want, setup, run=HELD_RUN,
                        env={"STRACE": STRACE or "", "HOLD": hold, "ACT": act},
                        after='cat "$WORK/held"', **row)


# The first call on the directory /etc after the start: keeping a
# configuration file looks there at its name.
AT_ETC = '-e trace=newfstatat -P "$R/etc" -e inject=newfstatat:signal=SIGSTOP:when=1'
# The owner step opens the user database for each name; the first time
# is after the whole payload is in, once the header's first name has been
# looked at.  (The calls on ./s are logged, with their inode numbers.)
AT_OWNERS = ('-e trace=openat,newfstatat -P /etc/passwd -P ./s '
             '-e inject=openat:signal=SIGSTOP:when=1')
# Nobody puts a file of its own in the place of /t/s.
NOBODYS_S = ('n=$(stat -c %i "$R/t/s"); '
             '(cd "$R/t" && ' + AS_NOBODY + 'sh -c "rm s && echo nobody > s"); '
             'if [ "$(stat -c %i "$R/t/s")" = "$n" ]; then '
             'echo "its inode number again" >> held; fi')
# Root makes /t/g; the inode number of the first file the extraction
# wrote as s comes from the log.
ROOTS_G = r'''echo log > "$R/t/g"
first=$(sed -n 's/^newfstatat(AT_FDCWD, "\.\/s", {.* st_ino=\([0-9]*\), .*/\1/p' calls | head -n 1)
if [ "$(stat -c %i "$R/t/g")" = "$first" ]; then echo "the first s's inode number" >> held; fi
'''
# A set-user-ID file written as s, then replaced by a later member s.
REPLACED_S = rpm_package([("/s", 0o104755, b"", 0, "root", "root"),
                          ("/g", REG, b"", 0, "root", "root")], source_rpm=False,
                         payload=[("./s", 0o104755, b"s\n", 1, 1), ("./s", REG, b"plain\n", 1, 2)])
HELD_ROWS = [
    # Until it is opened, through no link, it may change: no copy is made
    # of what a link put there meanwhile leads to.
    held_in_t("a configuration file replaced by a link while it is looked at: what the link "
              "leads to not copied",
              {"c.rpm": rpm_package([("/etc/demo.conf", REG, b"new\n", 1, "root", "root")])},
              ["./etc/demo.conf l 777 0:0 /etc/secret", "./etc/secret f 600 0:0 "], AT_ETC,
              'ln -sfn /etc/secret "$R/etc/demo.conf"',
              SECRET + '; echo old > "$R/etc/demo.conf"',
              status=1, stderr=f"rpm: can't open 'etc/demo.conf': {os.strerror(errno.ELOOP)}\n"),
]
if HAVE_EXT4:
    HELD_ROWS += [
        # ext4 gives nobody's new s the number of the one the payload
        # wrote: the row says so ("its inode number again"), and where a
        # kernel does not, it fails on that line, as it cannot tell the
        # rule's absence then.
        held_in_t("nobody's file in the place of a set-user-ID one before the owners are set: "
                  "no set-id bit (ext4)",
                  {"s.src.rpm": rpm_package([("/a", REG, b"a\n", 0, "root", "root"),
                                             ("/s", 0o104755, b"s\n", 0, "root", "root")],
                                            source_rpm=False)},
                  ["./t/a f 644 0:0 ", "./t/lost+found d 700 0:0 ", "./t/s f 644 0:0 ",
                   "its inode number again"], AT_OWNERS, NOBODYS_S, EXT4_T, t="755 65534:65534"),
        # The later s frees the first one's number, which root's g then
        # takes, with the owner the first s had (the row says so, and
        # fails on that line where it does not).
        held_in_t("a set-user-ID file a later member replaced: a file made later with its "
                  "inode number gets no set-id bit (ext4)",
                  {"r.src.rpm": REPLACED_S},
                  ["./t/g f 644 0:0 ", "./t/lost+found d 700 0:0 ", "./t/s f 644 0:0 ",
                   "the first s's inode number"], AT_OWNERS, ROOTS_G, EXT4_T,
                  t="755 65534:65534"),
    ]
else:
    print("SKIP: no ext4 mountable here: the rows on inode numbers used again are skipped")

# As nobody, started in a directory it cannot open: the packages are in
# /pkg, the binary ones go to the world-writable /pub.
PUB = {"pub.rpm": rpm_package([("/pub/f", REG, b"f\n", 0, "root", "root")], name="pub"),
       "pub2.rpm": rpm_package([("/pub/g", REG, b"g\n", 0, "root", "root")], name="pub2"),
       "s.src.rpm": rpm_package([("/s", REG, b"s\n", 0, "root", "root")], name="s",
                                source_rpm=False)}
PUB_SETUP = ("mkdir -m 1777 \"$R/pub\"; mkdir \"$R/pkg\"; cp \"$R\"/t/*.rpm \"$R/pkg/\"; "
             "chmod 700 \"$R/t\"")
PUB_LISTED = ["./pkg d 755 0:0 "] + [f"./pkg/{n} f 644 0:0 " for n in PUB] + ["./pub d 1777 0:0 "]
START_ROWS = [
    install_in_t("as nobody, from a directory it cannot open: binary packages by absolute names",
                 PUB, PUB_LISTED + ["./pub/f f 644 65534:65534 ", "./pub/g f 644 65534:65534 "],
                 PUB_SETUP, run=RUN_AS_NOBODY_IN_CLOSED_T, t="700 0:0",
                 names="/pkg/pub.rpm /pkg/pub2.rpm"),
] + [install_in_t(f"as nobody, from a directory it cannot open: {what} fails after the first",
                  PUB, PUB_LISTED + ["./pub/f f 644 65534:65534 "], PUB_SETUP,
                  run=RUN_AS_NOBODY_IN_CLOSED_T, t="700 0:0", names="/pkg/pub.rpm " + second,
                  stderr=f"rpm: can't return to the start directory for '{second}': "
                         "Permission denied\n", status=1)
     for what, second in (("a relative name", "pub2.rpm"),
                          ("a source package", "/pkg/s.src.rpm"))]

cases.append(Case("flipped bytes and truncations: messages, never a signal", ["true"],
                  check=damaged_copies_check(pel, PKG, (50, 96, 100, 112, 300, len(PKG) // 2,
                                                        len(PKG) - 1),
                                             (0, 4, 96, 99, 104, 107, 111, 115, 200, 400, -10),
                                             (["rpm", "-qpil", "p.rpm"], ["rpm2cpio", "p.rpm"]),
                                             "p.rpm")))
if os.geteuid() == 0 and have_namespaces():
    cases.append(Case("rpm -i in a chroot: .rpmorig, links, owners, ../ stripped", ["true"],
                      check=install_package))
    cases.append(Case("rpm -i in a chroot: members replace the names in their way", ["true"],
                      check=names_in_the_way))
    cases += SOURCE_OWNER_ROWS + INSTALL_ROWS + SETID_ROWS + WHOLE_ROWS + CONF_ROWS + START_ROWS
    if STRACE:
        cases += HELD_ROWS
    else:
        print(NO_STRACE)
run_table(args, cases)
