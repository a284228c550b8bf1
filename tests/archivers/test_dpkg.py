#!/usr/bin/env python3
# dpkg, chrooted in a tmpfs root inside a mount namespace: dependencies and
# conflicts, two packages at once, -l, conffile protection and the force
# options, -r, -P, version ordering, failing scripts; Debian's dpkg-query
# reads the database; the host's /var/lib/dpkg and / stay as they were.
import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, sh_helpers, which  # noqa: E402
from archtools import ar_bytes, deb_bytes  # noqa: E402

args = main_args()


def control(name, version, **fields):
    text = f"Package: {name}\nVersion: {version}\nArchitecture: all\nMaintainer: t <t@t>\n"
    for k, v in fields.items():
        text += f"{k.replace('_', '-')}: {v}\n"
    return text + "Description: test package\n multi-line description\n"


POSTINST = "#!/bin/sh\necho \"postinst of $0\"\n"
DEBS = {
    "a1": deb_bytes(control("aa", "1.0"), {"/etc/aa.conf": b"conf 1\n", "/usr/share/aa/data": b"a1\n"},
                    {"postinst": POSTINST}, ["/etc/aa.conf"]),
    "a2": deb_bytes(control("aa", "2.0"), {"/etc/aa.conf": b"conf 2\n", "/usr/share/aa/data": b"a2\n"},
                    {"postinst": POSTINST}, ["/etc/aa.conf"]),
    "a3": deb_bytes(control("aa", "3.0"), {"/etc/aa.conf": b"conf 3\n", "/usr/share/aa/data": b"a3\n"},
                    {}, ["/etc/aa.conf"]),
    "b": deb_bytes(control("bb", "1.0", Depends="aa (>= 1.0~rc1)"), {"/usr/bin/b": b"b\n"},
                   {"prerm": "#!/bin/sh\necho prerm bb\n", "postrm": "#!/bin/sh\necho postrm bb\n"}),
    "c": deb_bytes(control("cc", "1.0", Conflicts="aa"), {"/usr/bin/c": b"c\n"}),
    "d": deb_bytes(control("dd", "1.0", Pre_Depends="ee"), {"/usr/bin/d": b"d\n"}),
    "e": deb_bytes(control("ee", "1.0", Provides="virtual-e"), {"/usr/bin/e": b"e\n"}),
    "v": deb_bytes(control("vv", "1.0", Depends="aa (<< 1:0.1), aa (>> 0.9), virtual-e | nothing"),
                   {"/usr/bin/v": b"v\n"}),
    "w": deb_bytes(control("ww", "1.0", Depends="aa (>> 1.10)"), {"/usr/bin/w": b"w\n"}),
    "f": deb_bytes(control("ff", "1.0"), {"/usr/bin/f": b"f\n"}, {"postinst": "#!/bin/sh\nexit 3\n"}),
    "k": deb_bytes(control("kk", "1.0"), {"/usr/bin/k": b"k\n"}, {"postinst": "#!/bin/sh\nkill -9 $$\n"}),
    "evil": deb_bytes(control("../../evil", "1.0"), {"/usr/bin/x": b"x\n"}),
    "zst": deb_bytes(control("zz", "1.0"), {"/usr/bin/z": b"z\n"}, data_name="data.tar.zst"),
    "t": deb_bytes(control("tt", "1.0"), {"/opt/t/x": b"x\n"}),
}

STEPS = """
step 'dependency missing' dpkg -i /d/b.deb
step 'two at once' dpkg -i /d/a1.deb /d/b.deb
step 'list' dpkg -l
step 'conflict' dpkg -i /d/c.deb
step 'pre-depends on a package in the same run' dpkg -i /d/d.deb /d/e.deb
step 'versions and a provided name' dpkg -i /d/e.deb /d/v.deb
step 'a version too high' dpkg -i /d/w.deb
echo changed > "$R/etc/aa.conf"
step 'upgrade keeps a changed conffile' dpkg -i /d/a2.deb
show /etc/aa.conf /etc/aa.conf.dpkg-new /usr/share/aa/data
step 'force-confnew replaces it' dpkg -i --force-confnew /d/a3.deb
show /etc/aa.conf
step 'remove' dpkg -r bb
show /usr/bin/b
step 'remove again' dpkg -r bb
step 'purge' dpkg -P bb
step 'purge again' dpkg -P bb
step 'failing postinst' dpkg -i /d/f.deb
step 'postinst killed by a signal' dpkg -i /d/k.deb
step 'a bad package name' dpkg -i /d/evil.deb
step 'unknown package' dpkg -r nothing
step 'force-confold sends the packaged file aside' dpkg -i --force-confold /d/a2.deb
show /etc/aa.conf /etc/aa.conf.dpkg-new
step 'unpack without configuring, dependencies forced' dpkg -u --force-depends /d/w.deb
step 'list shows it unpacked' dpkg -l 'w*'
step 'configure' dpkg -C -F depends ww
step 'list with a pattern' dpkg -l 'a*'
step 'a data.tar.zst package is refused' dpkg -i /d/zst.deb
mkdir "$R/opt" && echo old > "$R/opt/t" && chmod 600 "$R/opt/t"
step 'a directory takes the place of a file' dpkg -i /d/t.deb
echo "/opt/t: $(stat -c '%F %a' "$R/opt/t")"
show /opt/t/x
echo "the root directory, never made: $(stat -c %a "$R")"
"""

SCRIPT = r"""
set -u
R="$WORK/root"
mkdir "$R"
mount -t tmpfs tmpfs "$R"
mkdir -p "$R/bin" "$R/etc" "$R/var/lib/dpkg/info" "$R/d" "$R/tmp"
copy_program "$PELMORA" "$R" /bin/pelmora
proc_self "$R"
for a in sh echo kill dpkg; do ln -s pelmora "$R/bin/$a"; done
: > "$R/var/lib/dpkg/status"
cp "$WORK"/debs/*.deb "$R/d/"
step() {
  name=$1; shift
  echo "== $name"
  cmd=$1; shift
  chroot "$R" "/bin/$cmd" "$@" 2>&1
  echo "-> $?"
}
show() {
  for f in "$@"; do
    if [ -e "$R$f" ]; then echo "$f: $(cat "$R$f")"; else echo "$f: missing"; fi
  done
}
""" + STEPS + r"""
echo "== dpkg-query"
dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' | sort
"""

EXPECTED = """== dependency missing
dpkg: package bb depends on aa, which is not installed or flagged to be installed
-> 1
== two at once
Unpacking aa (from /d/a1.deb)...
Unpacking bb (from /d/b.deb)...
Setting up aa (1.0)...
postinst of /var/lib/dpkg/info/aa.postinst
Setting up bb (1.0)...
-> 0
== list
    Name           Version
+++-==============-==============
LIST
-> 0
== conflict
dpkg: package cc conflicts with aa
-> 1
== pre-depends on a package in the same run
dpkg: package dd pre-depends on ee, which is marked to be installed
-> 1
== versions and a provided name
Unpacking ee (from /d/e.deb)...
Unpacking vv (from /d/v.deb)...
Setting up ee (1.0)...
Setting up vv (1.0)...
-> 0
== a version too high
dpkg: package ww depends on aa, which is installed
-> 1
== upgrade keeps a changed conffile
Preparing to replace aa 1.0 (using /d/a2.deb)...
Warning: Creating /etc/aa.conf as /etc/aa.conf.dpkg-new
Setting up aa (2.0)...
postinst of /var/lib/dpkg/info/aa.postinst
-> 0
/etc/aa.conf: changed
/etc/aa.conf.dpkg-new: conf 2
/usr/share/aa/data: a2
== force-confnew replaces it
Preparing to replace aa 2.0 (using /d/a3.deb)...
Setting up aa (3.0)...
-> 0
/etc/aa.conf: conf 3
== remove
Removing bb (1.0)...
prerm bb
-> 0
/usr/bin/b: missing
== remove again
dpkg: bb is already removed
-> 1
== purge
Purging bb (1.0)...
postrm bb
-> 0
== purge again
dpkg: bb is already purged
-> 1
== failing postinst
Unpacking ff (from /d/f.deb)...
Setting up ff (1.0)...
dpkg: postinst failed, exit code 3
-> 1
== postinst killed by a signal
Unpacking kk (from /d/k.deb)...
Setting up kk (1.0)...
dpkg: postinst failed, exit code 137
-> 1
== a bad package name
dpkg: invalid package name '../../evil' in /d/evil.deb
-> 1
== unknown package
dpkg: package nothing is uninstalled or unknown
-> 0
== force-confold sends the packaged file aside
Preparing to replace aa 3.0 (using /d/a2.deb)...
Warning: Creating /etc/aa.conf as /etc/aa.conf.dpkg-new
Setting up aa (2.0)...
postinst of /var/lib/dpkg/info/aa.postinst
-> 0
/etc/aa.conf: conf 3
/etc/aa.conf.dpkg-new: conf 2
== unpack without configuring, dependencies forced
Unpacking ww (from /d/w.deb)...
-> 0
== list shows it unpacked
    Name           Version
+++-==============-==============
iu  ww             1.0
-> 0
== configure
Setting up ww (1.0)...
-> 0
== list with a pattern
    Name           Version
+++-==============-==============
ii  aa             2.0
-> 0
== a data.tar.zst package is refused
Unpacking zz (from /d/zst.deb)...
dpkg: no readable data.tar member in '/d/zst.deb'
-> 1
== a directory takes the place of a file
Unpacking tt (from /d/t.deb)...
Setting up tt (1.0)...
-> 0
/opt/t: directory 755
/opt/t/x: x
the root directory, never made: 1777
== dpkg-query
aa 2.0 ii 
ee 1.0 ii 
tt 1.0 ii 
vv 1.0 ii 
ww 1.0 ii 
"""


def host_db():
    h = hashlib.sha256()
    for root, dirs, files in os.walk("/var/lib/dpkg"):
        for n in sorted(files):
            p = os.path.join(root, n)
            st = os.lstat(p)
            h.update(f"{p} {st.st_size} {st.st_mtime_ns}".encode())
    return h.hexdigest()


# Every path the packages carry, as the host sees it.
PACKAGE_PATHS = ["/etc/aa.conf", "/etc/aa.conf.dpkg-new", "/usr/share/aa", "/opt/t"] + \
    ["/usr/bin/" + c for c in "bcdefkvwxz"]


def host_root():
    """The names in the host's /, and what stands at each package path
    (absent, or its inode, size and change time)."""
    state = {"/": sorted(os.listdir("/"))}
    for p in PACKAGE_PATHS:
        try:
            st = os.lstat(p)
            state[p] = (st.st_ino, st.st_size, st.st_ctime_ns)
        except FileNotFoundError:
            state[p] = None
    return state


def dpkg_in_chroot(work, result):
    os.makedirs(os.path.join(work, "debs"))
    for name, data in DEBS.items():
        open(os.path.join(work, "debs", name + ".deb"), "wb").write(data)
    before, root_before = host_db(), host_root()
    r = subprocess.run(ns_prefix() + ["sh", "-c", sh_helpers(args.pelmora) + SCRIPT],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, WORK=work, PELMORA=args.pelmora), timeout=120)
    out = r.stdout.decode()
    if host_db() != before:
        return "the host's /var/lib/dpkg changed"
    if host_root() != root_before:
        return f"the host's / changed: {root_before} -> {host_root()}"
    # The -l body: one line per package, in the table's order.
    start = out.index("+++-==============-==============\n") + 34
    end = out.index("-> 0", start)
    body = out[start:end]
    if sorted(body.splitlines()) != ["ii  aa             1.0", "ii  bb             1.0"]:
        return f"list: {body!r}"
    out = out[:start] + "LIST\n" + out[end:]
    if out != EXPECTED:
        import difflib
        return "\n" + "".join(difflib.unified_diff(EXPECTED.splitlines(True), out.splitlines(True)))
    return None


cases = []
if os.geteuid() == 0 and have_namespaces() and which("dpkg-query"):
    cases.append(Case("dpkg in a chroot: the whole story", ["true"], check=dpkg_in_chroot, timeout=150))
cases.append(Case("dpkg without a mode", ["dpkg", "x"], stdout="", stderr=None, status=1))
cases.append(Case("dpkg -F with an unknown force", ["dpkg", "-i", "-F", "all", "x"], stdout="",
                  stderr=None, status=1))
run_table(args, cases)
