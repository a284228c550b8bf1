#!/usr/bin/env python3
# dpkg-deb against Debian's dpkg-deb (listings and extraction equal),
# control files, refused members and hostile packages.
import os
import stat
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, main_args, run, run_table, which  # noqa: E402
from archtools import ar_bytes as ar_of, damaged_copies_check, diff_snapshots, snapshot, tar_of  # noqa: E402
from archtools import base256_time, raw_tar_header  # noqa: E402

args = main_args()
DPKG_DEB = which("dpkg-deb")
CONTROL = "Package: demo\nVersion: 1.0-1\nArchitecture: all\nMaintainer: t <t@t>\nDescription: demo\n"


def pel(argv, stdin=b"", cwd=None):
    return run(args.pelmora, argv, stdin, cwd=cwd)


def deb(data_members, data_name="data.tar.gz", control=CONTROL, extra_control=(), data=None):
    """data: the data member's bytes, in place of a tar of data_members."""
    ctl = tar_of([("./", None, tarfile.DIRTYPE, ""), ("./control", control.encode(), tarfile.REGTYPE, "")]
                 + list(extra_control), "gz")
    kind = data_name.rsplit(".", 1)[1]
    if data is None:
        data = tar_of(data_members, None if kind == "tar" else kind)
    return ar_of([("debian-binary", b"2.0\n"), ("control.tar.gz", ctl), (data_name, data)])


FILES = [("./", None, tarfile.DIRTYPE, ""), ("./etc/", None, tarfile.DIRTYPE, ""),
         ("./etc/demo.conf", b"conf\n", tarfile.REGTYPE, ""), ("./usr/", None, tarfile.DIRTYPE, ""),
         ("./usr/bin/", None, tarfile.DIRTYPE, ""), ("./usr/bin/demo", b"#!/bin/sh\n", tarfile.REGTYPE, ""),
         ("./usr/bin/link", None, tarfile.SYMTYPE, "demo")]
GOOD = deb(FILES)


def with_file(name, data):
    return lambda w: open(os.path.join(w, name), "wb").write(data)


def against_debian(work, result):
    src = os.path.join(work, "p")
    os.makedirs(os.path.join(src, "DEBIAN"))
    os.makedirs(os.path.join(src, "usr/share/demo/" + "d" * 110))
    open(os.path.join(src, "DEBIAN/control"), "w").write(CONTROL)
    open(os.path.join(src, "DEBIAN/postinst"), "w").write("#!/bin/sh\n")
    os.chmod(os.path.join(src, "DEBIAN/postinst"), 0o755)
    open(os.path.join(src, "usr/share/demo/" + "d" * 110 + "/f"), "wb").write(os.urandom(5000))
    os.symlink("../demo", os.path.join(src, "usr/share/demo/up"))
    problems = []
    for z in ("gzip", "xz", "none"):
        pkg = os.path.join(work, z + ".deb")
        subprocess.run([DPKG_DEB, "-b", "--root-owner-group", "-Z" + z, src, pkg], check=True,
                       stdout=subprocess.DEVNULL)
        ours = pel(["dpkg-deb", "-c", pkg]).stdout.decode().splitlines()
        theirs = subprocess.run([DPKG_DEB, "-c", pkg], stdout=subprocess.PIPE).stdout.decode().splitlines()
        strip = lambda lines: [(l.split()[0], l.split()[1], l.split()[2], l.split()[5:]) for l in lines]  # noqa
        if strip(ours) != strip(theirs):
            problems.append(f"{z} -c: {ours[:3]} vs {theirs[:3]}")
        mine, deb_dir = os.path.join(work, "mine-" + z), os.path.join(work, "deb-" + z)
        r = pel(["dpkg-deb", "-x", pkg, mine])
        subprocess.run([DPKG_DEB, "-x", pkg, deb_dir], check=True)
        if r.status:
            problems.append(f"{z} -x: {r.stderr!r}")
        d = diff_snapshots(snapshot(mine, times=False), snapshot(deb_dir, times=False))
        if d:
            problems.append(d)
        f = pel(["dpkg-deb", "-f", pkg]).stdout
        if f != CONTROL.encode():
            problems.append(f"{z} -f: {f!r}")
    return "; ".join(problems) or None


cases = []
if DPKG_DEB:
    cases.append(Case("dpkg-deb -c, -x and -f agree with Debian's (gzip, xz, none)", ["true"],
                      check=against_debian))


def kovrin(work, result):
    names = sorted(os.listdir(os.path.join(work, "KOVRIN")))
    return None if names == ["control", "postinst"] else str(names)


cases += [
    Case("-f prints ./control only", ["dpkg-deb", "-f", "d.deb"], setup=with_file("d.deb", GOOD),
         stdout=CONTROL),
    Case("-e extracts the control files into ./KOVRIN", ["dpkg-deb", "-e", "d.deb"],
         setup=with_file("d.deb", deb(FILES, extra_control=[("./postinst", b"#!/bin/sh\n",
                                                             tarfile.REGTYPE, "")])),
         check=kovrin),
    Case("-X prints the names", ["dpkg-deb", "-X", "d.deb", "out"], setup=with_file("d.deb", GOOD),
         stdout="./\n./etc/\n./etc/demo.conf\n./usr/\n./usr/bin/\n./usr/bin/demo\n./usr/bin/link\n",
         check=lambda w, r: None if os.readlink(os.path.join(w, "out/usr/bin/link")) == "demo" else "link"),
    Case("-x into a directory holding a file of the package",
         ["dpkg-deb", "-x", "d.deb", "out"],
         setup=lambda w: (with_file("d.deb", GOOD)(w), os.makedirs(os.path.join(w, "out/etc")),
                          open(os.path.join(w, "out/etc/demo.conf"), "w").write("mine")),
         stderr="dpkg-deb: can't open './etc/demo.conf': File exists\n", status=1),
    Case("-x keeps a file where a directory goes, says so, and leaves its mode",
         ["dpkg-deb", "-x", "d.deb", "out"],
         setup=lambda w: (with_file("d.deb", GOOD)(w), os.makedirs(os.path.join(w, "out")),
                          open(os.path.join(w, "out/etc"), "w").write("mine"),
                          os.chmod(os.path.join(w, "out/etc"), 0o600)),
         stderr=f"dpkg-deb: can't make dir ./etc: {os.strerror(17)}\n"
                f"dpkg-deb: can't open './etc/demo.conf': {os.strerror(20)}\n", status=1,
         check=lambda w, r: None if stat.S_IMODE(os.stat(os.path.join(w, "out/etc")).st_mode) == 0o600
         and open(os.path.join(w, "out/etc")).read() == "mine" else "out/etc changed"),
    Case("-c with a DIR", ["dpkg-deb", "-c", "d.deb", "out"], stdout="", stderr=None, status=1),
    Case("-x without a DIR", ["dpkg-deb", "-x", "d.deb"], stdout="", stderr=None, status=1),
    Case("a plain data.tar member", ["dpkg-deb", "-X", "d.deb", "out"],
         setup=with_file("d.deb", deb(FILES[:3], "data.tar")), stdout="./\n./etc/\n./etc/demo.conf\n"),
    Case("an xz data member read from standard input", ["dpkg-deb", "-c", "-"],
         stdin=deb(FILES[:3], "data.tar.xz"), stdout=lambda o: o.count(b"\n") == 3),
    Case("a data.tar.zst member is refused, not taken as empty", ["dpkg-deb", "-x", "d.deb", "out"],
         setup=with_file("d.deb", ar_of([("debian-binary", b"2.0\n"), ("data.tar.zst", b"(zstd)")])),
         stderr="dpkg-deb: no readable data.tar member in 'd.deb'\n", status=1),
    Case("a truncated data member", ["dpkg-deb", "-c", "d.deb"],
         setup=with_file("d.deb", GOOD[:-100]), stdout=None, stderr=None, status=1),
    Case("not an ar archive", ["dpkg-deb", "-c", "d.deb"], setup=with_file("d.deb", b"hello!!!\n"),
         stderr="dpkg-deb: invalid ar magic\n", status=1),
    Case("-c shows a time before 1970 with its negative year", ["dpkg-deb", "-c", "d.deb"],
         env={"TZ": "UTC"},
         setup=with_file("d.deb", deb([], "data.tar", data=base256_time(raw_tar_header(b"./old"), -2 ** 40)
                                      + b"\0" * 1024)),
         stdout="-rw-r--r-- 0/0         0 -32873-11-12 23:23:44 ./old\n"),
]


def hostile(work, result):
    evil = deb([("../outside", b"bad\n", tarfile.REGTYPE, ""),
                ("./l", None, tarfile.SYMTYPE, "/"),
                ("./l/outside2", b"bad\n", tarfile.REGTYPE, ""),
                ("./h", None, tarfile.LNKTYPE, "../outside")])
    open(os.path.join(work, "e.deb"), "wb").write(evil)
    open(os.path.join(work, "outside"), "w").write("keep\n")
    r = pel(["dpkg-deb", "-x", "e.deb", "out"], cwd=work)
    extra = sorted(set(os.listdir(work)) - {"e.deb", "out", "outside"})
    if extra or open(os.path.join(work, "outside")).read() != "keep\n" or r.status != 1:
        return f"{extra} {r.status} {r.stderr!r}"
    return None if os.path.exists(os.path.join(work, "out/outside")) else "stripped member missing"


cases.append(Case("a hostile data member stays inside the directory", ["true"], check=hostile))
cases.append(Case("flipped bytes and truncations: messages, never a signal", ["true"],
                  check=damaged_copies_check(pel, GOOD, (7, 8, 60, 68, 130, 200, len(GOOD) // 2,
                                                         len(GOOD) - 1),
                                             (0, 8, 56, 58, 68, 72, 128, 140, 190, 250, -10),
                                             (["dpkg-deb", "-c", "d.deb"],
                                              ["dpkg-deb", "-x", "d.deb", "out"]), "d.deb")))
run_table(args, cases)
