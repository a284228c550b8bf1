#!/usr/bin/env python3
"""Writes the archives of the archive-check benchmark into DIR, each as
NAME.tar (ustar), NAME.cpio (newc) and NAME.zip (stored), with empty files
so that the figures are those of the names, not of the data:

  links10     20,000 files spread over 100 directories 10 deep, followed
              by 20,000 symbolic links, one beside each file
  links30     the same 30 deep
  alternate10 one symbolic link, then 40,000 files alternating between
              two trees 10 deep (100 directories each)
  alternate30 the same 30 deep
  nolinks10   40,000 files over 100 directories 10 deep, no link

and hostile inputs whose cost was quadratic in their counts:

  rpm100k.rpm    a package header (no payload) whose file-name arrays
                 hold 100,000 entries, for rpm -qpl
  links80k.cpio  80,000 newc names without data, two names to an inode,
                 for cpio -it
  forget.tar     200 rounds of: a file f, a directory member f/y/, a
  forget.cpio    symbolic link made over f, a file 1,000 directories
                 deep (the same directory each round), for tar -xf
                 --overwrite and cpio -idu
  elsewhere.tar  the same with the links made under another name
  elsewhere.cpio (the control: no link is made over a name on a way)
  symlinks20k.tar  20,000 symbolic links with absolute targets, each
  symlinks80k.tar  made at the end (80,000)
  names20k.cpio  one inode with 20,000 names, the data on the last
  names80k.cpio  (80,000)

    gen.py DIR [NAME...]"""
import io
import os
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "archivers"))
from archtools import rpm_header  # noqa: E402

MTIME = 1700000000


def leaf(top, depth, i):
    """Directory i of 100 under top: depth components in all."""
    return "/".join([top] + ["d%d" % level for level in range(1, depth - 1)] + ["leaf%02d" % i])


def links(depth):
    files = [("file", "%s/f%05d" % (leaf("t", depth, n % 100), n), None) for n in range(20000)]
    return files + [("sym", name + ".l", os.path.basename(name)) for _, name, _ in files]


def alternate(depth):
    return [("sym", "lnk", "t0")] + [
        ("file", "%s/f%05d" % (leaf("t%d" % (n % 2), depth, (n // 2) % 100), n), None)
        for n in range(40000)]


def nolinks(depth):
    return [("file", "%s/f%05d" % (leaf("t", depth, n % 100), n), None) for n in range(40000)]


TREES = {
    "links10": lambda: links(10),
    "links30": lambda: links(30),
    "alternate10": lambda: alternate(10),
    "alternate30": lambda: alternate(30),
    "nolinks10": lambda: nolinks(10),
}


def with_directories(members):
    """Each directory as a member before the first member under it, as an
    archiver walking the tree writes it."""
    seen = set()
    out = []
    for kind, name, target in members:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in seen:
                seen.add(d)
                out.append(("dir", d, None))
        out.append((kind, name, target))
    return out


def write_tar(path, members, form=tarfile.USTAR_FORMAT):
    with tarfile.open(path, "w", format=form) as t:
        for kind, name, target in members:
            info = tarfile.TarInfo(name)
            info.mtime = MTIME
            info.uname = info.gname = ""
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "sym":
                info.type, info.mode, info.linkname = tarfile.SYMTYPE, 0o777, target
            else:
                info.mode = 0o644
            t.addfile(info)


def newc(ino, mode, name, data):
    n = name.encode() + b"\0"
    head = b"070701" + b"".join(b"%08x" % v for v in (
        ino, mode, 0, 0, 1 if not mode & 0o40000 else 2, MTIME, len(data), 0, 0, 0, 0,
        len(n), 0))
    pad = (-(len(head) + len(n))) % 4
    return head + n + b"\0" * pad + data + b"\0" * ((-len(data)) % 4)


def newc_names(ino, name, nlink, data):
    """A regular file's header (and data) of one of its nlink names."""
    head = newc(ino, 0o100644, name, data)
    return head[:6 + 4 * 8] + b"%08x" % nlink + head[6 + 5 * 8:]


def write_cpio(path, members):
    buf = io.BytesIO()
    for ino, (kind, name, target) in enumerate(members, 1):
        mode = {"dir": 0o40755, "sym": 0o120777, "file": 0o100644}[kind]
        buf.write(newc(ino, mode, name, target.encode() if kind == "sym" else b""))
    buf.write(newc(0, 0, "TRAILER!!!", b""))
    size = buf.tell()
    buf.write(b"\0" * ((-size) % 512))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def write_zip(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for kind, name, target in members:
            info = zipfile.ZipInfo(name + "/" if kind == "dir" else name, (2023, 11, 14, 22, 13, 20))
            info.create_system = 3
            info.external_attr = {"dir": 0o40755, "sym": 0o120777, "file": 0o100644}[kind] << 16
            z.writestr(info, target.encode() if kind == "sym" else b"")


def write_rpm100k(path):
    count = 100000
    lead = b"\xed\xab\xee\xdb\3\0\0\0" + b"\0" * 88
    main = rpm_header({1000: (8, ["many"]), 1116: (4, [0] * count),
                       1117: (8, ["f%d" % i for i in range(count)]), 1118: (8, ["/"])})
    with open(path, "wb") as f:
        f.write(lead + rpm_header({}) + main)


def write_links80k(path):
    buf = io.BytesIO()
    for n in range(80000):
        buf.write(newc_names(n // 2 + 1, "%s%05d" % ("ab"[n % 2], n // 2), 2, b""))
    buf.write(newc(0, 0, "TRAILER!!!", b""))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def rounds(over_f):
    deep = "/".join(["d"] * 1000)
    members = []
    for n in range(200):
        members += [("file", "f", None), ("dir", "f/y", None),
                    ("sym", "f" if over_f else "g", "t"), ("file", "%s/f%03d" % (deep, n), None)]
    return members


def write_gnu_tar(path, members):
    """For names past ustar's 255 bytes."""
    write_tar(path, members, tarfile.GNU_FORMAT)


def absolute_symlinks(count):
    return [("sym", "l%06d" % n, "/nowhere/%d" % n) for n in range(count)]


def write_names(path, count):
    buf = io.BytesIO()
    for n in range(count):
        buf.write(newc_names(1, "n%06d" % n, count, b"x" if n == count - 1 else b""))
    buf.write(newc(0, 0, "TRAILER!!!", b""))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


HOSTILE = {
    "rpm100k.rpm": write_rpm100k, "links80k.cpio": write_links80k,
    "forget.tar": lambda path: write_gnu_tar(path, rounds(True)),
    "forget.cpio": lambda path: write_cpio(path, rounds(True)),
    "elsewhere.tar": lambda path: write_gnu_tar(path, rounds(False)),
    "elsewhere.cpio": lambda path: write_cpio(path, rounds(False)),
    "symlinks20k.tar": lambda path: write_gnu_tar(path, absolute_symlinks(20000)),
    "symlinks80k.tar": lambda path: write_gnu_tar(path, absolute_symlinks(80000)),
    "names20k.cpio": lambda path: write_names(path, 20000),
    "names80k.cpio": lambda path: write_names(path, 80000),
}


def make(directory, names):
    os.makedirs(directory, exist_ok=True)
    for name in names:
        if name in HOSTILE:
            path = os.path.join(directory, name)
            if not os.path.exists(path):
                HOSTILE[name](path + ".part")
                os.rename(path + ".part", path)
            continue
        members = with_directories(TREES[name]())
        for suffix, writer in ((".tar", write_tar), (".cpio", write_cpio), (".zip", write_zip)):
            path = os.path.join(directory, name + suffix)
            if not os.path.exists(path):
                writer(path + ".part", members)
                os.rename(path + ".part", path)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    make(sys.argv[1], sys.argv[2:] or list(TREES) + list(HOSTILE))
