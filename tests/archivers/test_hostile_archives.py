#!/usr/bin/env python3
# Hostile archives cost bounded work and leave no state behind: an rpm
# header's data store is taken only as the file holds it (a run under a
# memory limit), rpm's string arrays and cpio's pending hard links listed
# whole at sizes where a walk per entry would show (their speed is
# measured by bench/archcheck), each tar of a .deb starts with nothing
# pending from the one before, and the listing's date of a time past the
# year 2^31 (the sanitizer build checks its arithmetic).
import os
import resource
import struct
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, is_static, main_args, run, run_table, which  # noqa: E402
from archtools import (ar_bytes, newc_archive, pad512, pax_member, raw_tar_header,  # noqa: E402
                       rpm_header, rpm_package, tar_of)

args = main_args()
UTC = {"TZ": "UTC"}
LEAD = b"\xed\xab\xee\xdb\3\0\0\0" + b"\0" * 88


def pel(argv, stdin=b"", cwd=None, env=None):
    return run(args.pelmora, argv, stdin, cwd=cwd, env=env)


def with_file(name, data):
    return lambda w: open(os.path.join(w, name), "wb").write(data)


# ---- rpm: a data store the file does not hold --------------------------------------------

# Far below the store the headers declare, far above what the program needs.
MEMORY_LIMIT = 64 << 20


def under_memory_limit(argv, blob, stderr):
    """Runs argv on blob (as p.rpm) with its address space limited; a
    sanitizer build, which maps its shadow memory first, runs unlimited."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))

    def check(work, _result):
        with open(os.path.join(work, "p.rpm"), "wb") as f:
            f.write(blob)
        p = subprocess.run(argv, executable=args.pelmora, cwd=work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=limit if is_static(args.pelmora) else None)
        if (p.returncode, p.stdout, p.stderr) != (1, b"", stderr.encode()):
            return f"status {p.returncode}, stdout {p.stdout[:100]!r}, stderr {p.stderr[-300:]!r}"
        return None
    return check


def intro(count, size):
    return b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", count, size)


STORE_MAX = 256 << 20
# (label, bytes): the 112-byte package is its lead and a signature intro.
BIG_STORES = [
    ("a 112-byte package whose signature declares a 256 MiB store", LEAD + intro(0, STORE_MAX)),
    ("a main header declaring a 256 MiB store", LEAD + rpm_header({}) + intro(0, STORE_MAX)
     + b"\0" * 1000),
    ("a main header whose 200 MiB store holds 5 bytes",
     LEAD + rpm_header({}) + intro(1, 200 << 20) + struct.pack(">IIII", 1000, 6, 0, 1) + b"demo\0"),
]
cases = []
for label, blob in BIG_STORES:
    for argv in (["rpm2cpio", "p.rpm"], ["rpm", "-qp", "p.rpm"], ["rpm", "-qpl", "p.rpm"]):
        cases.append(Case(f"{' '.join(argv[:-1])}: {label}", ["true"],
                          check=under_memory_limit(argv, blob, f"{argv[0]}: short read\n")))

# ---- rpm: string arrays listed whole ------------------------------------------------------

MANY = [("/d%03d/f%05d" % (i % 250, i), 0o100644, b"", 4 if i % 7 == 0 else 0, "u%d" % (i % 3), "g")
        for i in range(5000)]
cases += [
    Case("-qpl of 5,000 files in 250 directories", ["rpm", "-qpl", "p.rpm"],
         setup=with_file("p.rpm", rpm_package(MANY)),
         stdout="".join(p + "\n" for p, *_ in MANY)),
    Case("-qpc of 5,000 files: every seventh", ["rpm", "-qpc", "p.rpm"],
         setup=with_file("p.rpm", rpm_package([(p, m, d, 1 if f else 0, u, g)
                                               for p, m, d, f, u, g in MANY])),
         stdout="".join(p + "\n" for p, _, _, f, *_ in MANY if f)),
]

SPEC = """Name: many
Version: 1
Release: 1
Summary: Many files
License: MIT
BuildArch: noarch
%description
Many files.
%install
for d in $(seq 0 39); do
  mkdir -p %{buildroot}/opt/many/d$d
  for f in $(seq 0 49); do : > %{buildroot}/opt/many/d$d/f$f; done
done
%files
/opt/many
"""


def rpmbuild_many(work, _result):
    top = os.path.join(work, "rb")
    os.makedirs(os.path.join(top, "SPECS"))
    spec = os.path.join(top, "SPECS", "many.spec")
    with open(spec, "w") as f:
        f.write(SPEC)
    subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top,
                    "--define", "_binary_payload w9.gzdio", "--define", "__os_install_post %{nil}",
                    "--define", "_build_id_links none", spec], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rpm = os.path.join(top, "RPMS", "noarch", "many-1-1.noarch.rpm")
    ours = pel(["rpm", "-qpl", rpm])
    theirs = subprocess.run(["rpm", "-qpl", rpm], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL).stdout
    if ours.status or ours.stdout != theirs or theirs.count(b"\n") != 2041:
        return f"status {ours.status}; {ours.stdout[-200:]!r} != {theirs[-200:]!r}"
    return None


if which("rpmbuild") and which("rpm"):
    cases.append(Case("-qpl of an rpmbuild package of 2,000 files equals Debian's rpm", ["true"],
                      check=rpmbuild_many))

# ---- cpio: hard links without data --------------------------------------------------------


def linked_pairs(count, data_with_second=False):
    """count files of two names each: a%05d then b%05d; the data (when
    asked for) with the second name, as writers put it."""
    rows = []
    for i in range(count):
        data = b"%d\n" % i if data_with_second else b""
        rows += [("a%05d" % i, 0o100644, b"", 2, i + 1), ("b%05d" % i, 0o100644, data, 2, i + 1)]
    return newc_archive(rows)


def pairs_extracted(count, data_with_second):
    blob = linked_pairs(count, data_with_second)

    def check(work, _result):
        out = os.path.join(work, "out")
        os.makedirs(out)
        result = pel(["cpio", "-id"], blob, cwd=out)
        problems = []
        if result.status != 0:
            problems.append(f"status {result.status}: {result.stderr[-200:]!r}")
        inodes = set()
        for i in range(count):
            a, b = (os.path.join(out, "%s%05d" % (c, i)) for c in "ab")
            if not (os.path.isfile(a) and os.path.isfile(b) and os.path.samefile(a, b)):
                problems.append(f"pair {i} not one file")
                break
            want = b"%d\n" % i if data_with_second else b""
            if open(a, "rb").read() != want:
                problems.append(f"pair {i} holds the wrong data")
                break
            inodes.add(os.stat(a).st_ino)
        if not problems and len(inodes) != count:
            problems.append(f"{len(inodes)} files for {count} pairs")
        return "; ".join(problems) or None
    return check


def blocks(blob):
    return "%d blocks\n" % ((len(blob) + 511) // 512)


NO_DATA = linked_pairs(10000)
DATA_LAST = linked_pairs(5000, True)
cases += [
    Case("cpio -it of 20,000 names, two links each, no data: every name once, in order",
         ["cpio", "-it"], stdin=NO_DATA, stdout="".join("a%05d\nb%05d\n" % (i, i) for i in range(10000)),
         stderr=blocks(NO_DATA)),
    Case("cpio -it of 5,000 pairs whose second name has the data: the first names last",
         ["cpio", "-it"], stdin=DATA_LAST,
         stdout="".join("b%05d\n" % i for i in range(5000)) + "".join("a%05d\n" % i for i in range(5000)),
         stderr=blocks(DATA_LAST)),
]
for count, with_data in ((3000, False), (3000, True)):
    cases.append(Case(f"cpio -id of {count} pairs{' with data' if with_data else ', no data'}: "
                      "each pair one file", ["true"], check=pairs_extracted(count, with_data)))

# ---- .deb: each tar starts afresh -----------------------------------------------------------


def padded_tail(header, data):
    return header + pad512(data)


# What the first data tar leaves pending at its end.
PENDING = [
    ("a GNU long name", padded_tail(raw_tar_header(b"././@LongLink", size=16, typeflag=b"L"),
                                    b"./carried-name\0\0")),
    ("a GNU long link", padded_tail(raw_tar_header(b"././@LongLink", size=16, typeflag=b"K"),
                                    b"carried-target\0\0")),
    ("a pax path", pax_member(b"x", [(b"path", b"./carried-name")])[:1024]),
    ("a pax size", pax_member(b"x", [(b"size", b"0")])[:1024]),
    ("a pax time", pax_member(b"x", [(b"mtime", b"1")])[:1024]),
]
SECOND = [("./b", b"data\n", tarfile.REGTYPE, ""), ("./l", None, tarfile.SYMTYPE, "t")]
SECOND_LISTED = ("-rw-r--r-- 0/0         5 2020-09-13 12:26:40 ./b\n"
                 "lrw-r--r-- 0/0         0 2020-09-13 12:26:40 ./l -> t\n")


def two_data_tars(pending):
    # One member, no closing blocks: what is pending meets the end.
    first = padded_tail(raw_tar_header(b"./a", size=6), b"first\n") + pending
    control = tar_of([("./control", b"Package: p\nVersion: 1\nArchitecture: all\n",
                       tarfile.REGTYPE, "")])
    return ar_bytes([("debian-binary", b"2.0\n"), ("control.tar", control), ("data.tar", first),
                     ("data.tar.gz", tar_of(SECOND, "gz"))])


for label, pending in PENDING:
    cases.append(Case(f"dpkg-deb -c: {label} pending at the end of one data tar is not carried",
                      ["dpkg-deb", "-c", "p.deb"], setup=with_file("p.deb", two_data_tars(pending)),
                      env=UTC, stdout="-rw-r--r-- 0/0         6 2020-09-13 12:26:40 ./a\n"
                      + SECOND_LISTED))

# ---- The listing's year past 2^31 -----------------------------------------------------------


def days_from_civil(y, m, d):
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    return era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468


def base256(value, width=12):
    return bytes([0x80]) + value.to_bytes(width - 1, "big")


def with_mtime_field(header, field):
    h = bytearray(header)
    h[136:148] = field
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


# (label, year, month, day, hour, minute, second)
FAR = [("the first second of the year 2^31", 2147483648, 1, 1, 0, 0, 0),
       ("the last second a broken-down time holds", 2147485547, 12, 31, 23, 59, 59)]
for label, y, mo, d, h, mi, s in FAR:
    seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s
    line = "-rw-r--r-- 0/0         0 %d-%02d-%02d %02d:%02d:%02d far\n" % (y, mo, d, h, mi, s)
    pax = pax_member(b"far", [(b"mtime", b"%d" % seconds)]) + b"\0" * 1024
    b256 = with_mtime_field(raw_tar_header(b"far"), base256(seconds)) + b"\0" * 1024
    deb = ar_bytes([("debian-binary", b"2.0\n"),
                    ("control.tar", tar_of([("./control", b"Package: p\n", tarfile.REGTYPE, "")])),
                    ("data.tar", pax)])
    cases += [
        Case(f"tar -tvf: a pax time at {label}", ["tar", "-tvf", "-"], stdin=pax, env=UTC,
             stdout=line),
        Case(f"tar -tvf: a base-256 time at {label}", ["tar", "-tvf", "-"], stdin=b256, env=UTC,
             stdout=line),
        Case(f"dpkg-deb -c: a pax time at {label}", ["dpkg-deb", "-c", "p.deb"],
             setup=with_file("p.deb", deb), env=UTC, stdout=line),
    ]

run_table(args, cases)
