"""Shared helpers of the archiver tests: a varied tree, a snapshot of a
tree to compare two extractions, and small hostile-archive builders."""

import hashlib
import io
import os
import stat
import subprocess
import tarfile

LONG_PATH = "/".join(["p%02d" % i + "x" * 26 for i in range(10)])  # 299 characters


def make_tree(root, big=2 * 1024 * 1024, devices=None):
    """A tree with the shapes archivers get wrong: long names, 99/100
    character directory names, empty directories, links, FIFOs, devices
    (as root), empty and large files, set times and modes."""
    if devices is None:
        devices = os.geteuid() == 0
    os.makedirs(root)
    j = lambda *p: os.path.join(root, *p)  # noqa: E731
    os.makedirs(j("empty"))
    os.makedirs(j("d" * 98))
    os.makedirs(j("e" * 99))
    os.makedirs(j("f" * 100))
    os.makedirs(j(os.path.dirname(LONG_PATH)))
    with open(j(LONG_PATH), "wb") as f:
        f.write(b"deep\n")
    with open(j("zero"), "wb"):
        pass
    with open(j("big"), "wb") as f:
        chunk = bytes(range(256)) * 4096
        left = big
        i = 0
        while left:
            part = chunk[:min(left, len(chunk))]
            f.write(bytes([i & 255]) + part[1:])
            left -= len(part)
            i += 1
    with open(j("text"), "wb") as f:
        f.write(b"hello\n")
    os.chmod(j("text"), 0o640)
    with open(j("exe"), "wb") as f:
        f.write(b"#!/bin/sh\n")
    os.chmod(j("exe"), 0o755)
    os.link(j("text"), j("hard"))
    os.symlink("text", j("sym"))
    os.symlink("/nonexistent/target", j("dangling"))
    os.mkfifo(j("fifo"))
    if devices:
        os.mknod(j("chr"), 0o620 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(j("blk"), 0o600 | stat.S_IFBLK, os.makedev(7, 200))
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), (1600000000, 1600000000), follow_symlinks=False)
    os.utime(root, (1600000000, 1600000000))


def snapshot(root, times=True):
    """{relative path: description}; hard links share an inode group."""
    out = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            kind = stat.S_IFMT(st.st_mode)
            d = [kind, stat.S_IMODE(st.st_mode)]
            if times and not stat.S_ISLNK(st.st_mode) and not stat.S_ISDIR(st.st_mode):
                d.append(int(st.st_mtime))
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    d.append(hashlib.md5(f.read()).hexdigest())
                if st.st_nlink > 1:
                    d.append(("group", inodes.setdefault(st.st_ino, rel)))
            elif stat.S_ISLNK(st.st_mode):
                d.append(os.readlink(p))
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                d.append(st.st_rdev)
            out[rel] = tuple(d)
    # Group labels depend on walk order: name each group by its smallest member.
    groups = {}
    for rel, d in out.items():
        for x in d:
            if isinstance(x, tuple):
                groups.setdefault(x[1], []).append(rel)
    rename = {k: min(v) for k, v in groups.items()}
    return {rel: tuple(("group", rename[x[1]]) if isinstance(x, tuple) else x for x in d)
            for rel, d in out.items()}


def diff_snapshots(a, b):
    problems = []
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            problems.append(f"{k}: {a.get(k)} != {b.get(k)}")
    return "; ".join(problems[:8]) or None


def tar_bytes(members, fmt=tarfile.GNU_FORMAT):
    """An archive from (TarInfo fields dict, data) pairs."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for fields, data in members:
            fields = dict(fields)
            info = tarfile.TarInfo(fields.pop("name"))
            info.mtime = 1600000000
            for k, v in fields.items():
                setattr(info, k, v)
            if data is not None:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                t.addfile(info)
    return buf.getvalue()


def raw_tar_header(name, size=0, typeflag=b"0", magic=b"ustar\x0000", linkname=b"",
                   size_field=None, checksum_delta=0):
    """One 512-byte header written by hand, for fields tarfile refuses."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = size_field if size_field is not None else b"%011o\0" % size
    h[136:148] = b"%011o\0" % 1600000000
    h[156:157] = typeflag
    h[157:157 + len(linkname)] = linkname
    h[257:265] = magic
    h[148:156] = b" " * 8
    s = sum(h) + checksum_delta
    h[148:156] = b"%06o\0 " % s
    return bytes(h)


def pad512(data):
    return data + b"\0" * (-len(data) % 512)


def run_host(argv, cwd=None, stdin=None):
    return subprocess.run(argv, cwd=cwd, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def as_nobody():
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
