#!/usr/bin/env python3
# tar --strip-components keeps every member inside the target directory:
# a run of slashes is one separator while components are stripped, and
# what is left (a hard link's target too) loses a leading '/' or "../" as
# a name read from the archive does.  Each row extracts a crafted archive
# as root in a chroot on a tmpfs inside the test's temporary directory,
# in a mount namespace of its own, so a member that got out lands there;
# the row compares everything the extraction left in that root.  Also
# dpkg, which drops "./" parts itself: the slashes after them go too, so
# its file list and conffile check see the name the member lands under;
# and rpm -i of a source package (extracted into the current directory),
# whose header's file names it keeps a .rpmorig of and gives owners to:
# they are taken as the payload's members are, inside that directory.
# ctest-labels: archivers
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, have_namespaces, main_args, program_extras, run_table  # noqa: E402
from archtools import (ROOT_LISTING, ar_bytes, pad512, pax_record, raw_tar_header,  # noqa: E402
                       rpm_package, run_in_root)

args = main_args()

EXTRACT = r"""
mkdir "$R/out"
cp "$WORK/t.tar" "$R/t.tar"
status=0
chroot "$R" /pelmora tar -xf /t.tar -C /out --strip-components "$STRIP" || status=$?
echo "status $status"
""" + ROOT_LISTING


def reg(name, data=b"x\n"):
    return raw_tar_header(name, size=len(data)) + pad512(data)


def hard(name, target):
    return raw_tar_header(name, typeflag=b"1", linkname=target)


def sym(name, target):
    return raw_tar_header(name, typeflag=b"2", linkname=target, mode=0o777)


def directory(name):
    return raw_tar_header(name, typeflag=b"5", mode=0o755)


def long_name(name, data=b"x\n"):
    text = name + b"\0"
    return (raw_tar_header(b"././@LongLink", size=len(text), typeflag=b"L") + pad512(text)
            + reg(name[:99], data))


def pax_path(path, data=b"x\n"):
    text = pax_record(b"path", path)
    return (raw_tar_header(b"PaxHeaders/p", size=len(text), typeflag=b"x") + pad512(text)
            + reg(b"header-name", data))


def extraction(name, members, strip, want, stderr="", status=0):
    """want: the lines "PATH TYPE LINKS TARGET" of everything in the root
    after the extraction, /out included."""
    def check(work, result):
        with open(os.path.join(work, "t.tar"), "wb") as f:
            f.write(b"".join(members) + b"\0" * 1024)
        r = run_in_root(args.pelmora, work, EXTRACT, STRIP=str(strip), ARCHIVE="t.tar")
        extras = {"./" + p for p in program_extras(args.pelmora)}
        # (The root's own link count depends on what the program needs.)
        lines = [line for line in r.stdout.decode().splitlines()
                 if line.split(" ")[0] not in extras | {"."}]
        # Directories made under out add to its link count.
        subdirs = sum(1 for w in want if w.count("/") == 2 and " directory " in w)
        expected = [f"status {status}", f"./out directory {2 + subdirs} "] + want
        problems = []
        if sorted(lines) != sorted(expected):
            problems.append(f"root holds {lines}, expected {expected}")
        if r.stderr.decode() != stderr:
            problems.append(f"stderr {r.stderr!r}, expected {stderr!r}")
        return "; ".join(problems) or None
    return Case(name, ["true"], check=check)


F = "regular file"
cases = [
    extraction("a//abs1: the run of slashes is one separator", [reg(b"a//abs1")], 1,
               [f"./out/abs1 {F} 1 "]),
    extraction("../../x//etc/evil: prefix removed when read, then stripped inside",
               [reg(b"../../x//etc/evil")], 1,
               ["./out/etc directory 2 ", f"./out/etc/evil {F} 1 "],
               stderr="tar: removing leading '../../' from member names\n"),
    extraction("two components, slashes after each", [reg(b"a//b///c")], 2,
               [f"./out/c {F} 1 "]),
    extraction("hard links: the name and the target are stripped alike",
               [reg(b"a//f"), hard(b"b//h", b"a//f"), hard(b"c/h2", b"a///f")], 1,
               [f"./out/f {F} 3 ", f"./out/h {F} 3 ", f"./out/h2 {F} 3 "]),
    extraction("a symbolic link and a directory", [sym(b"a//sl", b"t"), directory(b"a//d/")], 1,
               ["./out/d directory 2 ", "./out/sl symbolic link 1 t"]),
    extraction("a pax path and a GNU long name",
               [pax_path(b"a//pax"), long_name(b"a//" + b"n" * 120)], 1,
               [f"./out/pax {F} 1 ", f"./out/{'n' * 120} {F} 1 "]),
    extraction("a//.. is refused under the name left", [reg(b"a//.."), reg(b"a/ok")], 1,
               [f"./out/ok {F} 1 "],
               stderr="tar: skipping unsafe member name '..'\n", status=1),
]


DPKG = r"""
mkdir -p "$R/etc" "$R/var/lib/dpkg/info"
: > "$R/var/lib/dpkg/status"
echo mine > "$R/etc/x.conf"
cp "$WORK/x.deb" "$R/x.deb"
status=0
chroot "$R" /bin/pelmora dpkg -i /x.deb || status=$?
echo "status $status"
cat "$R/etc/x.conf" "$R/etc/x.conf.dpkg-new" "$R/var/lib/dpkg/info/xx.list"
"""


def tar_of(*members):
    return b"".join(members) + b"\0" * 1024


def installation(name, file_name, package, script, want, program="/pelmora"):
    """A row that writes package to $WORK/file_name, runs script in a root
    and compares what it prints (errors included) with want."""
    def check(work, result):
        with open(os.path.join(work, file_name), "wb") as f:
            f.write(package)
        r = run_in_root(args.pelmora, work, script, program=program, stderr=subprocess.STDOUT)
        out = r.stdout.decode()
        return None if out == want else f"{out!r}"
    return Case(name, ["true"], check=check)


def dpkg_conffile_package():
    control = (b"Package: xx\nVersion: 1\nArchitecture: all\nMaintainer: t <t@t>\n"
               b"Description: t\n")
    conffiles = b"/etc/x.conf\n"
    ctl = tar_of(directory(b"./"), reg(b"./control", control), reg(b"./conffiles", conffiles))
    data = tar_of(directory(b"./"), directory(b"././/etc/"), reg(b"././/etc/x.conf", b"packaged\n"))
    return ar_bytes([("debian-binary", b"2.0\n"), ("control.tar", ctl), ("data.tar", data)])


cases.append(installation(
    "dpkg: ././/etc/x.conf is the conffile /etc/x.conf", "x.deb", dpkg_conffile_package(), DPKG,
    "Unpacking xx (from /x.deb)...\nWarning: Creating /etc/x.conf as /etc/x.conf.dpkg-new\n"
    "Setting up xx (1)...\nstatus 0\nmine\npackaged\n/.\n/etc\n/etc/x.conf\n",
    program="/bin/pelmora"))

RPM = r"""
mkdir -p "$R/etc" "$R/a/b"
printf 'root:x:0:0:root:/root:/bin/sh\nbin:x:2:2::/:/bin/sh\n' > "$R/etc/passwd"
printf 'root:x:0:\nbin:x:2:\n' > "$R/etc/group"
echo keep > "$R/victim"
echo keep > "$R/victim2"
cp "$WORK/p.rpm" "$R/p.rpm"
status=0
chroot "$R" /pelmora sh -c 'cd /a/b && exec /pelmora rpm -i /p.rpm' || status=$?
echo "status $status"
cd "$R"
for f in victim victim2 victim.rpmorig a/b/victim a/b/victim2; do
  if [ -e "$f" ]; then echo "$f $(stat -c %U "$f") $(cat "$f")"; else echo "$f missing"; fi
done
"""


cases.append(installation(
    "rpm -i of a source package: header names stay in its directory", "p.rpm",
    rpm_package([("../../victim", 0o100644, b"pkg\n", 1, "bin", "bin"),
                 ("//victim2", 0o100644, b"pkg\n", 0, "bin", "bin")], source_rpm=False), RPM,
    "rpm: removing leading '../../' from member names\nstatus 0\n"
    "victim root keep\nvictim2 root keep\nvictim.rpmorig missing\n"
    "a/b/victim bin pkg\na/b/victim2 bin pkg\n"))

if os.geteuid() != 0 or not have_namespaces():
    print("SKIP: needs root and mount namespaces (the rows extract in a chroot)")
    sys.exit(0)
run_table(args, cases)
