#!/usr/bin/env python3
# ar against binutils ar, unzip against Info-ZIP zip and Python's zipfile
# (methods, modes, prompts), and hostile archives of both.
import io
import lzma
import os
import random
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, have_namespaces, main_args, run, run_table, which  # noqa: E402
from archtools import (damaged_copies_check, deep_extraction, deep_tree_names,  # noqa: E402
                       diff_snapshots, run_host, run_in_root, snapshot)

args = main_args()
AR = which("ar")
ZIP = which("zip")
UNZIP = which("unzip")


def pel(argv, stdin=b"", cwd=None):
    return run(args.pelmora, argv, stdin, cwd=cwd)


def files(**contents):
    def setup(work):
        for name, data in contents.items():
            path = os.path.join(work, name.replace("__", "/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
    return setup


cases = []

# ---- ar ----------------------------------------------------------------------------------


def ar_member(name, data, mode=b"100644"):
    h = name.ljust(16) + b"1600000000".ljust(12) + b"0".ljust(6) + b"0".ljust(6) + \
        mode.ljust(8) + str(len(data)).encode().ljust(10) + b"`\n"
    return h + data + (b"\n" if len(data) % 2 else b"")


def binutils_ar(work, result):
    long1 = "a_rather_long_member_name.o"
    long2 = "another_quite_long_name.o"
    for n, d in (("short.o", "s" * 7), (long1, "long one\n"), (long2, "")):
        open(os.path.join(work, n), "w").write(d)
    run_host([AR, "rcD", "lib.a", "short.o", long1, long2], cwd=work)
    for flags in ("t", "tv"):
        ours = pel(["ar", flags, "lib.a"], cwd=work)
        theirs = run_host([AR, flags, "lib.a"], cwd=work)
        if ours.stdout != theirs or ours.status:
            return f"{flags}: {ours.stdout!r} != {theirs!r} {ours.stderr!r}"
    p = pel(["ar", "p", "lib.a", long1], cwd=work)
    if p.stdout != b"long one\n":
        return f"p: {p.stdout!r}"
    out = os.path.join(work, "out")
    os.makedirs(out)
    x = pel(["ar", "x", "../lib.a"], cwd=out)
    return None if x.status == 0 and sorted(os.listdir(out)) == sorted(["short.o", long1, long2]) \
        else f"x: {x.status} {os.listdir(out)}"


if AR:
    cases.append(Case("ar t, tv, p and x agree with binutils (long names)", ["true"],
                      check=binutils_ar))

GOOD_AR = b"!<arch>\n" + ar_member(b"/", b"\0\0\0\0") + ar_member(b"//", b"long_name_number_one/\n") + \
    ar_member(b"/0", b"first") + ar_member(b"b/", b"second")
cases += [
    Case("ar: symbol table skipped, long names resolved", ["ar", "t", "a.a"],
         setup=files(**{"a.a": GOOD_AR}), stdout="long_name_number_one\nb\n"),
    Case("ar: bad magic", ["ar", "t", "a.a"], setup=files(**{"a.a": b"!<arch?\n"}),
         stderr="ar: invalid ar magic\n", status=1),
    Case("ar: bad header terminator", ["ar", "t", "a.a"],
         setup=files(**{"a.a": b"!<arch>\n" + ar_member(b"x/", b"ab")[:58] + b"xx" + b"ab"}),
         stderr="ar: invalid ar header\n", status=1),
    Case("ar: a long-name offset outside the table", ["ar", "t", "a.a"],
         setup=files(**{"a.a": b"!<arch>\n" + ar_member(b"//", b"n/\n") + ar_member(b"/99", b"x")}),
         stderr="ar: can't resolve long filename\n", status=1),
    Case("ar: a size past the end", ["ar", "p", "a.a"],
         setup=files(**{"a.a": b"!<arch>\n" + ar_member(b"x/", b"ab")[:48] + b"99999     `\nab"}),
         stdout=None, stderr="ar: short read\n", status=1),
    Case("ar: a member named '..' is refused", ["ar", "x", "a.a"],
         setup=files(**{"a.a": b"!<arch>\n" + ar_member(b"..", b"x") + ar_member(b"ok/", b"y")}),
         stderr="ar: skipping unsafe member name '..'\n", status=1,
         check=lambda w, r: None if os.path.exists(os.path.join(w, "ok")) else "ok missing"),
    Case("ar: x does not replace an existing file", ["ar", "x", "a.a"],
         setup=files(**{"a.a": GOOD_AR, "b": "mine"}), stderr="ar: can't open 'b': File exists\n",
         status=1),
    Case("ar: more than one of p, t, x", ["ar", "tx", "a.a"], stdout="", stderr=None, status=1),
]
STRACE = which("strace")


def read_error_at_header(work, result):
    """A read error where a member header starts is no end of the archive
    (it passed for one: status 0, nothing listed).  Only the reads of the
    archive count (-P): a dynamically linked build reads its libraries
    first."""
    archive = os.path.realpath(os.path.join(work, "a.a"))
    with open(archive, "wb") as f:
        f.write(GOOD_AR)
    r = run(STRACE, [STRACE, "-qq", "-o", "/dev/null", "-P", archive, "-e", "trace=read", "-e",
                     "inject=read:error=EIO:when=2", args.pelmora, "ar", "t", "a.a"], cwd=work)
    want = b"ar: read error: " + os.strerror(5).encode() + b"\n"
    got = (r.status, r.stdout, r.stderr)
    return None if got == (1, b"", want) else repr(got)


if STRACE:
    cases.append(Case("ar: a read error at a header (strace fault injection)", ["true"],
                      check=read_error_at_header))

# ---- unzip ---------------------------------------------------------------------------------


def zip_entry(name, data, method=0, compressed=None, crc=None, flags=0, size=None, mode=None,
              extra=b""):
    """A local header + data and its central record (offset patched later)."""
    comp = data if compressed is None else compressed
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    n = name.encode()
    local = struct.pack("<4sHHHHHIIIHH", b"PK\3\4", 20, flags, method, 0, 0x5121, crc, len(comp),
                        size, len(n), len(extra)) + n + extra + comp
    made = (3 << 8 | 20) if mode is not None else 20
    ext = (mode << 16) if mode is not None else 0
    central = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\1\2", made, 20, flags, method, 0, 0x5121, crc,
                          len(comp), size, len(n), 0, 0, 0, 0, ext, 0) + n
    return local, central


def zip_bytes(entries, end=True):
    out = bytearray()
    centrals = []
    for local, central in entries:
        centrals.append(central[:42] + struct.pack("<I", len(out)) + central[46:])
        out += local
    start = len(out)
    for c in centrals:
        out += c
    if end:
        out += struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, len(centrals), len(centrals),
                           len(out) - start, start, 0)
    return bytes(out)


TEXT = b"zip member text\n" * 300


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_lzma(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
        z.writestr("l.txt", data)
    return buf.getvalue()


def zip_bzip2(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_BZIP2) as z:
        z.writestr("b.txt", data)
    return buf.getvalue()


def wrong_crc(data):
    """A one-member zip with the CRC-32 changed in both of its headers."""
    data = bytearray(data)
    for magic, at in ((b"PK\3\4", 14), (b"PK\1\2", 16)):
        i = data.index(magic) + at
        data[i] ^= 0x5a
    return bytes(data)


def corrupt_lzma_start():
    """A stored member, then an LZMA member of 1 MiB of noise whose range
    coder's first byte (always 0) is not: its decoder gives up at once,
    with far more than a pipe's worth of the member still to come."""
    noise = random.Random(14).randbytes(1 << 20)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("a.txt", b"before\n")
        z.writestr("n.bin", noise, zipfile.ZIP_LZMA)
    data = bytearray(buf.getvalue())
    local = data.index(b"PK\3\4", 1)
    name_length, extra_length = struct.unpack_from("<HH", data, local + 26)
    start = local + 30 + name_length + extra_length
    # 2 bytes of version, 2 of properties' length, 5 of properties.
    data[start + 9] ^= 0x80
    return bytes(data)


XZ = zip_bytes([zip_entry("x.txt", TEXT, 95, lzma.compress(TEXT, lzma.FORMAT_XZ))])
MIXED = zip_bytes([zip_entry("s.txt", b"stored\n"), zip_entry("d/", b"", mode=0o40755),
                   zip_entry("d/f.txt", TEXT, 8, deflated(TEXT), mode=0o100640),
                   zip_entry("suid", b"#!\n", mode=0o104755),
                   zip_entry("link", b"s.txt", mode=0o120777)])


def python_zip(members):
    """A zip written by Python's zipfile: (name, external attributes, the
    system it was made on: 3 Unix, 0 MS-DOS)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, attributes, system in members:
            info = zipfile.ZipInfo(name, (2020, 9, 1, 0, 0, 0))
            info.external_attr = attributes
            info.create_system = system
            z.writestr(info, b"" if name.endswith("/") else b"x\n")
    return buf.getvalue()


# A Unix mode is taken as it stands, with or without its file-type bits.
MODES = python_zip([("private", 0o600 << 16, 3), ("suid", 0o4755 << 16, 3),
                    ("sgid", 0o2750 << 16, 3), ("typed", 0o100600 << 16, 3),
                    ("none", 0o100000 << 16, 3), ("dir/", 0o700 << 16, 3),
                    ("dos", 0o600 << 16, 0), ("dosdir/", 0x10, 0)])


def infozip_round_trip(work, result):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub/empty"))
    open(os.path.join(src, "a"), "wb").write(TEXT)
    open(os.path.join(src, "sub/b"), "wb").write(os.urandom(3000))
    open(os.path.join(src, "zero"), "wb").close()
    os.chmod(os.path.join(src, "a"), 0o600)
    os.symlink("a", os.path.join(src, "sym"))
    run_host([ZIP, "-qry", "../z.zip", "."], cwd=src)
    run_host([ZIP, "-qZ", "bzip2", "../b.zip", "a"], cwd=src)
    problems = []
    for z in ("z.zip", "b.zip"):
        mine = os.path.join(work, "mine-" + z)
        theirs = os.path.join(work, "theirs-" + z)
        os.makedirs(mine)
        r = pel(["unzip", "-q", os.path.join(work, z)], cwd=mine)
        run_host([UNZIP, "-q", os.path.join(work, z)], cwd=theirs if os.makedirs(theirs) else theirs)
        if r.status:
            problems.append(f"{z}: {r.status} {r.stderr!r}")
        d = diff_snapshots(snapshot(mine, times=False), snapshot(theirs, times=False))
        if d:
            problems.append(d)
    names = pel(["unzip", "-qql", os.path.join(work, "z.zip")]).stdout
    theirs = run_host([UNZIP, "-Z1", os.path.join(work, "z.zip")])
    if sorted(line.split()[-1] for line in names.decode().splitlines()) != sorted(theirs.decode().split()):
        problems.append(f"listing {names!r}")
    return "; ".join(problems) or None


if ZIP and UNZIP:
    cases.append(Case("Info-ZIP archives (deflate, bzip2, links, modes) extract alike", ["true"],
                      check=infozip_round_trip))


def mode_of(path):
    return lambda w, r: oct(os.lstat(os.path.join(w, path)).st_mode)


def expect_modes(**modes):
    def check(work, result):
        got = {k: oct(os.lstat(os.path.join(work, k.replace("__", "/"))).st_mode & 0o7777)
               for k in modes}
        want = {k: oct(v) for k, v in modes.items()}
        return None if got == want else f"{got} != {want}"
    return check


cases += [
    Case("unzip -l", ["unzip", "-l", "m.zip"], setup=files(**{"m.zip": MIXED}),
         stdout="Archive:  m.zip\n  Length      Date    Time    Name\n"
                "---------  ---------- -----   ----\n"
                "        7  09-01-2020 00:00   s.txt\n"
                "        0  09-01-2020 00:00   d/\n"
                "     4800  09-01-2020 00:00   d/f.txt\n"
                "        3  09-01-2020 00:00   suid\n"
                "        5  09-01-2020 00:00   link\n"
                " --------                     -------\n     4815                     5 files\n"),
    Case("unzip -v", ["unzip", "-v", "m.zip", "d/*"], setup=files(**{"m.zip": MIXED}),
         stdout="Archive:  m.zip\n"
                " Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
                "--------  ------  ------- ---- ---------- ----- --------  ----\n"
                "       0  Stored        0   0%% 09-01-2020 00:00 00000000  d/\n"
                "    4800  Defl:N       %2d  99%% 09-01-2020 00:00 %08x  d/f.txt\n"
                "--------          ------- ----                            ----\n"
                "    4800               %2d  99%%                            5 files\n"
                % (len(deflated(TEXT)), zlib.crc32(TEXT), len(deflated(TEXT)))),
    Case("unzip extracts with modes; set-id bits only with -K", ["unzip", "-q", "m.zip"],
         setup=files(**{"m.zip": MIXED}),
         check=expect_modes(**{"s.txt": 0o666 & ~0o022, "d__f.txt": 0o640, "suid": 0o755,
                               "d": 0o755})),
    Case("unzip -K keeps set-uid", ["unzip", "-qK", "m.zip", "suid"], setup=files(**{"m.zip": MIXED}),
         check=expect_modes(suid=0o4755)),
    Case("unzip: Unix modes without file-type bits as they stand, set-id bits dropped",
         ["unzip", "-q", "m.zip"], setup=files(**{"m.zip": MODES}),
         check=expect_modes(private=0o600, suid=0o755, sgid=0o750, typed=0o600, none=0, dir=0o700,
                            dos=0o666 & ~0o022, dosdir=0o777 & ~0o022)),
    Case("unzip -K: Unix modes without file-type bits keep their set-id bits",
         ["unzip", "-qK", "m.zip"], setup=files(**{"m.zip": MODES}),
         check=expect_modes(private=0o600, suid=0o4755, sgid=0o2750, typed=0o600, none=0,
                            dir=0o700, dos=0o666 & ~0o022, dosdir=0o777 & ~0o022)),
    Case("unzip makes the symlink", ["unzip", "-q", "m.zip"], setup=files(**{"m.zip": MIXED}),
         check=lambda w, r: None if os.readlink(os.path.join(w, "link")) == "s.txt" else "no link"),
    Case("unzip -p of an LZMA member (zip's own LZMA header)", ["unzip", "-p", "l.zip"],
         setup=files(**{"l.zip": zip_lzma(TEXT)}), stdout=TEXT),
    Case("unzip -p of a bzip2 member", ["unzip", "-p", "b.zip"],
         setup=files(**{"b.zip": zip_bzip2(TEXT)}), stdout=TEXT),
    Case("unzip -p of an xz member", ["unzip", "-p", "x.zip"], setup=files(**{"x.zip": XZ}),
         stdout=TEXT),
    Case("unzip -p from standard input (stream mode)", ["unzip", "-p", "-"], stdin=zip_lzma(TEXT) ,
         stdout=TEXT),
    Case("unzip finds NAME.zip", ["unzip", "-l", "-qq", "m"], setup=files(**{"m.zip": MIXED}),
         stdout=None),
    Case("unzip of a missing file", ["unzip", "nothing"],
         stderr="unzip: can't open nothing[.zip]\n", status=1),
    Case("unzip -x excludes", ["unzip", "-qql", "m.zip", "-x", "d*", "s*"],
         setup=files(**{"m.zip": MIXED}), stdout="        5  09-01-2020 00:00   link\n"),
    Case("unzip -d makes the directory", ["unzip", "-q", "m.zip", "s.txt", "-d", "t"],
         setup=files(**{"m.zip": MIXED}),
         check=lambda w, r: None if os.path.exists(os.path.join(w, "t/s.txt")) else "missing"),
    Case("unzip -j junks paths", ["unzip", "-qj", "m.zip", "d/f.txt"], setup=files(**{"m.zip": MIXED}),
         check=lambda w, r: None if os.path.exists(os.path.join(w, "f.txt")) else "missing"),
    Case("unzip prompts: n, then rename, then A", ["unzip", "m.zip", "s.txt", "d/f.txt", "suid"],
         setup=files(**{"m.zip": MIXED, "s.txt": "old", "d__f.txt": "old", "suid": "old"}),
         stdin="n\nr\nnew.txt\nA\n",
         stdout="Archive:  m.zip\nreplace s.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "
                "replace d/f.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: new name: "
                "  inflating: new.txt\nreplace suid? [y]es, [n]o, [A]ll, [N]one, [r]ename: "
                "  inflating: suid\n",
         check=lambda w, r: None if open(os.path.join(w, "s.txt")).read() == "old" and
         open(os.path.join(w, "new.txt"), "rb").read() == TEXT else "wrong files"),
    Case("unzip prompt: an invalid answer asks again", ["unzip", "-q", "m.zip", "s.txt"],
         setup=files(**{"m.zip": MIXED, "s.txt": "old"}), stdin="z\ny\n",
         stdout="replace s.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: error: invalid response [z]\n"
                "replace s.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "),
    Case("unzip -n never, -o always", ["unzip", "-qn", "m.zip", "s.txt"],
         setup=files(**{"m.zip": MIXED, "s.txt": "old"}),
         check=lambda w, r: None if open(os.path.join(w, "s.txt")).read() == "old" else "replaced"),
    Case("unzip -o overwrites", ["unzip", "-qo", "m.zip", "s.txt"],
         setup=files(**{"m.zip": MIXED, "s.txt": "old"}),
         check=lambda w, r: None if open(os.path.join(w, "s.txt")).read() == "stored\n" else "kept"),
    Case("unzip: a directory where a file goes", ["unzip", "-q", "m.zip", "s.txt"],
         setup=lambda w: (files(**{"m.zip": MIXED})(w), os.makedirs(os.path.join(w, "s.txt"))),
         stderr="unzip: 's.txt' exists but is not a regular file\n", status=1),
    # A file where a directory goes stays as it was, mode and all (a
    # directory's mode is given only to one made here).
    Case("unzip -o: a file where a directory goes", ["unzip", "-qo", "m.zip", "d/"],
         setup=lambda w: (files(**{"m.zip": MIXED, "d": "mine"})(w),
                          os.chmod(os.path.join(w, "d"), 0o600)),
         stderr="unzip: 'd/' exists but is not a directory\n", status=1,
         check=expect_modes(d=0o600)),
    Case("unzip: a directory that is there keeps its mode", ["unzip", "-qo", "m.zip", "d/"],
         setup=lambda w: (files(**{"m.zip": MIXED})(w), os.makedirs(os.path.join(w, "d")),
                          os.chmod(os.path.join(w, "d"), 0o700)),
         check=expect_modes(d=0o700)),
]

# Directories with no mode of their own (made on MS-DOS, or a Unix mode
# of 0) take 0777 less the umask, as mkdir gives; a stored Unix mode
# stands whatever the umask.  Each row extracts as root in a chroot on a
# tmpfs inside the test's temporary directory.
UMASK_EXTRACT = r"""
mkdir "$R/out"
cp "$WORK/a.zip" "$R/a.zip"
status=0
chroot "$R" /pelmora sh -c 'cd /out && umask $0 && /pelmora cat /a.zip | /pelmora unzip -q "$1"' \
  $MASK $FROM || status=$?
echo "status $status"
cd "$R/out" && find . -mindepth 1 -exec stat -c '%n %a' {} + | sort
"""
DOS_DIRS = [zip_entry("dos/", b""), zip_entry("dos/sub/", b""), zip_entry("dos/sub/f", b"f\n"),
            zip_entry("stored/", b"", mode=0o40777), zip_entry("private/", b"", mode=0o700)]
ZERO_DIRS = [zip_entry("zero/", b"", mode=0), zip_entry("zero/sub/", b"", mode=0),
             zip_entry("stored/", b"", mode=0o40777), zip_entry("private/", b"", mode=0o700)]
# (case, members, umask, where unzip reads, {path: mode})
UMASK_ROWS = [
    ("made on MS-DOS, umask 022", DOS_DIRS, "022", "/a.zip",
     {"dos": 0o755, "dos/sub": 0o755, "dos/sub/f": 0o644, "stored": 0o777, "private": 0o700}),
    ("made on MS-DOS, umask 077", DOS_DIRS, "077", "/a.zip",
     {"dos": 0o700, "dos/sub": 0o700, "dos/sub/f": 0o600, "stored": 0o777, "private": 0o700}),
    ("a Unix mode of 0, umask 022", ZERO_DIRS, "022", "/a.zip",
     {"zero": 0o755, "zero/sub": 0o755, "stored": 0o777, "private": 0o700}),
    ("a Unix mode of 0, umask 077", ZERO_DIRS, "077", "/a.zip",
     {"zero": 0o700, "zero/sub": 0o700, "stored": 0o777, "private": 0o700}),
    # Read as a stream (from a pipe), no member has a mode of its own.
    ("from a pipe, umask 022", DOS_DIRS, "022", "-",
     {"dos": 0o755, "dos/sub": 0o755, "dos/sub/f": 0o644, "stored": 0o755, "private": 0o755}),
]


def umask_extraction(case, members, mask, source, modes):
    def check(work, _result):
        with open(os.path.join(work, "a.zip"), "wb") as f:
            f.write(zip_bytes(members))
        r = run_in_root(args.pelmora, work, UMASK_EXTRACT, MASK=mask, FROM=source)
        want = ["status 0"] + sorted(f"./{p} {m:o}" for p, m in modes.items())
        got = r.stdout.decode().splitlines()
        return None if got == want and not r.stderr else f"{got} {r.stderr!r}, expected {want}"
    return Case(f"unzip: directories with no mode of their own: {case}", ["true"], check=check)


if os.geteuid() == 0 and have_namespaces():
    cases += [umask_extraction(*row) for row in UMASK_ROWS]

# Hostile and broken zips.
DESCRIPTOR = zip_bytes([zip_entry("f", b"abc", 0, flags=8)])
NO_END = zip_bytes([zip_entry("f", b"abc")], end=False)


def outside_ok(work, result):
    extra = sorted(set(os.listdir(work)) - {"out", "outside", "h.zip"})
    return None if not extra and open(os.path.join(work, "outside")).read() == "keep\n" else str(extra)


def hostile(name, entries_or_bytes, stderr, status, argv=("unzip", "-q", "h.zip", "-d", "out")):
    data = entries_or_bytes if isinstance(entries_or_bytes, bytes) else zip_bytes(entries_or_bytes)
    return Case(name, list(argv), setup=files(**{"h.zip": data, "outside": "keep\n"}),
                stdout=None, stderr=stderr, status=status, check=outside_ok)


cases += [
    hostile("zip: ../ members are stripped", [zip_entry("../outside", b"bad\n"), zip_entry("/abs", b"x")],
            "unzip: removing leading '../' from member names\n", 0),
    hostile("zip: '..' members are refused", [zip_entry("..", b"bad\n"), zip_entry("a/..", b"x")],
            "unzip: skipping unsafe member name '..'\nunzip: skipping unsafe member name 'a/..'\n", 1),
    hostile("zip: a symlink out then a file through it",
            [zip_entry("l", b"..", mode=0o120777), zip_entry("l/outside", b"bad\n")],
            "unzip: can't create symlink 'l' to '..'\n", 1),
    hostile("zip: a wrong CRC", [zip_entry("f", b"abc", crc=1)], "unzip: crc error\n", 1),
    hostile("zip: -t on a wrong CRC", [zip_entry("f", TEXT, 8, deflated(TEXT), crc=5)],
            "unzip: crc error\n", 1, argv=("unzip", "-t", "h.zip")),
    hostile("zip: a wrong CRC in an xz member",
            [zip_entry("f", TEXT, 95, lzma.compress(TEXT, lzma.FORMAT_XZ), crc=5)], "unzip: crc error\n", 1),
    hostile("zip: a wrong CRC in a bzip2 member", wrong_crc(zip_bzip2(TEXT)), "unzip: crc error\n", 1),
    hostile("zip: a wrong CRC in an lzma member", wrong_crc(zip_lzma(TEXT)), "unzip: crc error\n", 1),
    hostile("zip: an lzma member corrupt at its start, much input left: reported, no hang",
            corrupt_lzma_start(), "unzip: corrupted data\nunzip: inflate error\n", 1),
    hostile("zip: -p of an lzma member corrupt at its start: reported, no hang", corrupt_lzma_start(),
            "unzip: corrupted data\nunzip: inflate error\n", 1, argv=("unzip", "-p", "h.zip")),
    hostile("zip: a wrong length is reported, status 1", [zip_entry("f", TEXT, 8, deflated(TEXT), size=7)],
            "unzip: bad length\n", 1),
    hostile("zip: a compressed size past the end", [zip_entry("f", b"abc", 0, compressed=b"abc")][:1]
            and zip_bytes([zip_entry("f", b"abc")])[:30 + 1] + b"abc", "unzip: short read\n", 1),
    hostile("zip: garbage deflate data", [zip_entry("f", b"abc", 8, b"\xff\xff\xff\xff")],
            None, 1),
    hostile("zip: encrypted members are refused", [zip_entry("f", b"abc", flags=1)],
            "unzip: zip flag 1 (encryption) is not supported\n", 1),
    hostile("zip: an unknown method", [zip_entry("f", b"abc", 99)], "unzip: unsupported method 99\n", 1),
    hostile("zip: data descriptors from standard input", DESCRIPTOR,
            "unzip: zip flag 8 (streaming) is not supported\n", 1, argv=("unzip", "-q", "-")),
    hostile("zip: no end record: read from the front", NO_END, "", 0),
    hostile("zip: not a zip at all", b"hello world, this is text\n", "unzip: invalid zip magic 6C6C6568\n", 1),
]
# Standard input for the stream case: the test harness passes stdin per case.
cases[-3].stdin = DESCRIPTOR


def flip_and_truncate(work, result):
    base = MIXED
    variants = [base[:n] for n in (4, 29, 30, 60, 200, len(base) - 30, len(base) - 1)]
    for at in (0, 8, 14, 18, 22, 26, 40, 60, len(base) - 20, len(base) - 6):
        b = bytearray(base)
        b[at] ^= 0x5a
        variants.append(bytes(b))
    bad = []
    for i, v in enumerate(variants):
        out = os.path.join(work, "o%d" % i)
        os.makedirs(out)
        open(os.path.join(out, "z.zip"), "wb").write(v)
        for argv in (["unzip", "-l", "z.zip"], ["unzip", "-qo", "z.zip"], ["unzip", "-p", "-"]):
            r = pel(argv, v if argv[-1] == "-" else b"", cwd=out)
            if r.status not in (0, 1):
                bad.append(f"{i} {argv[1]}: {r.status} {r.stderr!r}")
    return "; ".join(bad[:5]) or None


# Directories made for a deep tree: each once, not once per member below it.
for directories in (True, False):
    entries = [zip_entry(n, b"" if n.endswith("/") else b"x")
               for n in deep_tree_names(60, directories)]
    check = deep_extraction(args.pelmora, ["unzip", "-q", "../deep"], zip_bytes(entries), 60)
    if check:
        cases.append(Case(f"zip: a tree 60 deep{'' if directories else ', files only'}: "
                          "each directory made once", ["true"], check=check))
cases.append(Case("zip: flipped bytes and truncations: messages, never a signal", ["true"],
                  check=flip_and_truncate))
cases.append(Case("ar: flipped bytes and truncations: messages, never a signal", ["true"],
                  check=damaged_copies_check(pel, GOOD_AR, (1, 7, 8, 30, 67, 68, 100, len(GOOD_AR) - 3),
                                             (0, 7, 8, 24, 56, 58, 68, 116, 135, -2),
                                             (["ar", "t", "a.a"], ["ar", "x", "a.a"]), "a.a")))
run_table(args, cases)
