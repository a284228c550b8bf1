"""Shared helpers of the archiver tests: a varied tree, a snapshot of a
tree to compare two extractions, and small hostile-archive builders."""

import hashlib
import io
import os
import socket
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


def walk_lstat(root):
    """(relative path, path, lstat result) of everything under root."""
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            yield os.path.relpath(p, root), p, os.lstat(p)


def snapshot(root, times=True):
    """{relative path: description}; hard links share an inode group."""
    out = {}
    inodes = {}
    for rel, p, st in walk_lstat(root):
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


def lay_out(root, entries):
    """Makes entries under root: {path: "dir MODE", "file MODE TEXT",
    "link TARGET" or "fifo MODE"} (modes in octal), parents first."""
    for path in sorted(entries):
        kind, _, rest = entries[path].partition(" ")
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if kind == "link":
            os.symlink(rest, full)
            continue
        mode, _, text = rest.partition(" ")
        if kind == "dir":
            os.makedirs(full, exist_ok=True)
        elif kind == "fifo":
            os.mkfifo(full)
        else:
            with open(full, "w") as f:
                f.write(text)
        os.chmod(full, int(mode, 8))


def laid_out(root):
    """The entries under root in lay_out's form."""
    found = {}
    for rel, full, st in walk_lstat(root):
        mode = "%o" % stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            found[rel] = "link " + os.readlink(full)
        elif stat.S_ISDIR(st.st_mode):
            found[rel] = "dir " + mode
        elif stat.S_ISFIFO(st.st_mode):
            found[rel] = "fifo " + mode
        else:
            with open(full) as f:
                found[rel] = f"file {mode} {f.read()}"
    return found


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


def tar_of(members, compress=None):
    """A GNU tar of (name, data or None, kind, link) members, gzip- or
    xz-compressed when compress says "gz" or "xz"."""
    import gzip
    import lzma
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data, kind, link in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1600000000
            info.type = kind
            info.linkname = link
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            if data is not None:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buf.getvalue()
    return {None: raw, "gz": lambda: gzip.compress(raw), "xz": lambda: lzma.compress(raw)}[compress]() \
        if compress else raw


def raw_tar_header(name, size=0, typeflag=b"0", magic=b"ustar\x0000", linkname=b"",
                   size_field=None, checksum_delta=0, mode=0o644):
    """One 512-byte header written by hand, for fields tarfile refuses."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"%07o\0" % mode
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


def base256_time(header, seconds):
    """header (512 bytes) with its mtime written in base-256, two's
    complement below 0, and its checksum made again."""
    h = bytearray(header)
    field = bytearray((seconds % (1 << 95)).to_bytes(12, "big"))
    field[0] |= 0x80
    h[136:148] = field
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


NODE_TYPES = {"fifo": stat.S_ISFIFO, "null": stat.S_ISCHR, "sock": stat.S_ISSOCK}


def make_node(w, name, kind):
    """A FIFO, a null device node (needs root) or a socket at w/name."""
    path = os.path.join(w, name)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "null":
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    else:
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()


def node_stays(name, kind, others=()):
    """A check: w holds name, still of its kind, and the others only."""
    def check(w, r):
        have = sorted(os.listdir(w))
        if have != sorted([name, *others]):
            return f"files {have}"
        if not NODE_TYPES[kind](os.lstat(os.path.join(w, name)).st_mode):
            return f"{name} is no longer a {kind}"
        return None
    return check


def pad512(data):
    return data + b"\0" * (-len(data) % 512)


def pax_record(key, value):
    """One "LENGTH KEY=VALUE\\n" record, LENGTH counting its own digits."""
    body = b" " + key + b"=" + value + b"\n"
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d" % length + body


def pax_member(name, records, data=b"", **fields):
    """A member preceded by a pax header of (key, value) records; its own
    header's size field says 0 unless fields set it (size or size_field)."""
    text = b"".join(pax_record(k, v) for k, v in records)
    return (raw_tar_header(b"PaxHeaders/" + name[:80], size=len(text), typeflag=b"x") + pad512(text)
            + raw_tar_header(name, **fields) + pad512(data))


def run_host(argv, cwd=None, stdin=None):
    return subprocess.run(argv, cwd=cwd, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def as_nobody():
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def newc_archive(members):
    """A newc cpio archive from (name, mode, data, nlink, ino) tuples."""
    out = bytearray()
    for name, mode, data, nlink, ino in list(members) + [("TRAILER!!!", 0, b"", 1, 0)]:
        n = name.encode() + b"\0"
        out += b"070701" + b"".join(b"%08X" % v for v in (
            ino, mode, 0, 0, nlink, 1600000000, len(data), 0, 0, 0, 0, len(n), 0)) + n
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


# ---- Crafted archives of link members ---------------------------------------------------
# A member is (kind, name, argument): ("file", name, data), ("dir", name,
# None), ("sym", name, target) or ("hard", name, the member it links to).

def as_tar(members):
    buf = io.BytesIO()
    kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE,
             "hard": tarfile.LNKTYPE}
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for kind, name, arg in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1600000000
            info.type = kinds[kind]
            info.mode = 0o755 if kind == "dir" else 0o644
            if kind in ("sym", "hard"):
                info.linkname = arg
            if kind == "file":
                info.size = len(arg)
                t.addfile(info, io.BytesIO(arg))
            else:
                t.addfile(info)
    return buf.getvalue()


def as_newc(members):
    """Hard links share the inode of the file they name; that file carries
    the data, the other names none."""
    inodes = {name: i + 1 for i, (_, name, _) in enumerate(members)}
    names = {}
    for kind, name, arg in members:
        if kind == "hard":
            inodes[name] = inodes[arg]
            names.setdefault(arg, 1)
            names[arg] += 1
    rows = []
    for kind, name, arg in members:
        ino = inodes[name]
        if kind == "file":
            rows.append((name, 0o100644, arg, names.get(name, 1), ino))
        elif kind == "dir":
            rows.append((name, 0o40755, b"", 2, ino))
        elif kind == "sym":
            rows.append((name, 0o120777, arg.encode(), 1, ino))
        else:
            rows.append((name, 0o100644, b"", names[arg], ino))
    return newc_archive(rows)


def rpm_header(tags):
    """One header structure from {tag: (type, value)}; value: int list, str or str list."""
    import struct
    index = b""
    store = bytearray()
    for tag in sorted(tags):
        kind, value = tags[tag]
        if kind == 4:
            store += b"\0" * (-len(store) % 4)
            offset = len(store)
            store += b"".join(struct.pack(">I", v) for v in value)
            count = len(value)
        elif kind == 6:
            offset = len(store)
            store += value.encode() + b"\0"
            count = 1
        else:
            offset = len(store)
            store += b"".join(v.encode() + b"\0" for v in value)
            count = len(value)
        index += struct.pack(">IIII", tag, kind, offset, count)
    return b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", len(tags), len(store)) + index + bytes(store)


def rpm_package(files, payload_compressor="gzip", name="demo", source_rpm=True, extra=None,
                payload=None):
    """An RPM (no signatures) holding files: (path, mode, data, flags, user, group);
    payload: the cpio members (as newc_archive takes them) in place of the files'."""
    import gzip
    import lzma as lz
    dirs = sorted({p.rsplit("/", 1)[0] + "/" for p, *_ in files})
    tags = {
        1000: (6, name), 1001: (6, "1.0"), 1002: (6, "3"), 1004: (6, "A demo"),
        1005: (6, "Demo package\nfor tests."), 1006: (4, [1600000000]), 1007: (6, "builder"),
        1009: (4, [sum(len(d) for _, _, d, *_ in files)]), 1014: (6, "MIT"), 1016: (6, "Test"),
        1037: (4, [f[3] for f in files]), 1039: (8, [f[4] for f in files]),
        1040: (8, [f[5] for f in files]),
        1116: (4, [dirs.index(p.rsplit("/", 1)[0] + "/") for p, *_ in files]),
        1117: (8, [p.rsplit("/", 1)[1] for p, *_ in files]), 1118: (8, dirs),
        1125: (6, payload_compressor),
    }
    if source_rpm:
        tags[1044] = (6, name + "-1.0-3.src.rpm")
    if extra:
        tags.update(extra)
    if payload is None:
        payload = [("." + p, m, d, 1, i + 1) for i, (p, m, d, *_) in enumerate(files)]
    cpio = newc_archive(payload)
    payload = {"gzip": gzip.compress, "xz": lambda b: lz.compress(b, lz.FORMAT_XZ),
               "lzma": lambda b: lz.compress(b, lz.FORMAT_ALONE)}[payload_compressor](cpio)
    sig = rpm_header({})
    lead = b"\xed\xab\xee\xdb\3\0\0\0" + b"\0" * 88
    return lead + sig + rpm_header(tags) + payload


def rpm_header_at(package, which):
    """(offset of the intro, index entry count, store size) of the
    signature (0) or main (1) header of package."""
    import struct
    at = 96
    for n in range(which + 1):
        count, size = struct.unpack(">II", package[at + 8:at + 16])
        if n == which:
            return at, count, size
        at += 16 + 16 * count + size + (-size % 8 if n == 0 else 0)


def rpm_entry_changed(package, which, tag, **fields):
    """package with fields (type, offset, count) of tag's index entry in
    its signature (0) or main (1) header replaced."""
    import struct
    at, count, _ = rpm_header_at(package, which)
    for e in range(at + 16, at + 16 + 16 * count, 16):
        values = dict(zip(("tag", "type", "offset", "count"),
                          struct.unpack(">IIII", package[e:e + 16])))
        if values["tag"] == tag:
            values.update(fields)
            return package[:e] + struct.pack(">IIII", *values.values()) + package[e + 16:]
    raise KeyError(tag)


def ar_bytes(members):
    """An ar archive from (name, data) pairs (short names)."""
    out = b"!<arch>\n"
    for name, data in members:
        out += (name.encode().ljust(16) + b"1600000000  0     0     100644  " +
                str(len(data)).encode().ljust(10) + b"`\n" + data + (b"\n" if len(data) % 2 else b""))
    return out


def deb_bytes(control, files, scripts=None, conffiles=None, md5sums=None, data_name="data.tar.gz",
              members=()):
    """A .deb: control text, files {path: data}, maintainer scripts {name: text};
    members: data members after the files', as as_tar takes them (kind,
    name below the root, argument)."""
    import gzip
    import hashlib
    links = {"sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE}

    def tgz(entries, compress=True):
        """entries: (name, data, mode); data None for a directory, (kind,
        target) for a link."""
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
            for name, data, mode in entries:
                info = tarfile.TarInfo(name)
                info.mtime = 1600000000
                info.mode = mode
                if data is None:
                    info.type = tarfile.DIRTYPE
                    t.addfile(info)
                elif isinstance(data, tuple):
                    info.type = links[data[0]]
                    info.linkname = data[1]
                    t.addfile(info)
                else:
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
        return gzip.compress(buf.getvalue()) if compress else buf.getvalue()
    ctl = [("./", None, 0o755), ("./control", control.encode(), 0o644)]
    for name, text in (scripts or {}).items():
        ctl.append(("./" + name, text.encode(), 0o755))
    if conffiles:
        ctl.append(("./conffiles", "".join(c + "\n" for c in conffiles).encode(), 0o644))
    if md5sums is None:
        md5sums = "".join("%s  %s\n" % (hashlib.md5(d).hexdigest(), p.lstrip("/"))
                          for p, d in files.items())
    ctl.append(("./md5sums", md5sums.encode(), 0o644))
    dirs = sorted({"/".join(p.split("/")[:i]) for p in files for i in range(2, p.count("/") + 1)})
    data = [("./", None, 0o755)] + [("." + d + "/", None, 0o755) for d in dirs] + \
        [("." + p, d, 0o644) for p, d in files.items()]
    for kind, name, arg in members:
        data.append(("./" + name, None if kind == "dir" else arg if kind == "file" else (kind, arg),
                     0o755 if kind == "dir" else 0o644))
    return ar_bytes([("debian-binary", b"2.0\n"), ("control.tar.gz", tgz(ctl)),
                     (data_name, tgz(data, data_name.endswith(".gz")))])


def damaged_copies_check(run_pel, base, cuts, spots, commands, name):
    """A check for a table: base cut at each length of cuts and with the
    byte at each of spots flipped, saved as name in a directory of its own,
    under each command (argv lists): status 0, or 1 with a message; never
    a signal or a hang."""
    import os
    variants = [base[:n] for n in cuts if n < len(base)]
    for at in spots:
        b = bytearray(base)
        b[at % len(base)] ^= 0x5a
        variants.append(bytes(b))

    def check(work, _result):
        bad = []
        for i, v in enumerate(variants):
            here = os.path.join(work, "v%d" % i)
            os.makedirs(os.path.join(here, "out"))
            with open(os.path.join(here, name), "wb") as f:
                f.write(v)
            for argv in commands:
                r = run_pel(argv, cwd=here)
                if r.status not in (0, 1) or (r.status == 1 and not r.stderr):
                    bad.append(f"copy {i}, {argv[:2]}: {r.status} {r.stderr[-120:]!r}")
        return "; ".join(bad[:5]) or None
    return check


def deep_tree_names(depth, directories):
    """Names of a tree depth levels deep ("d/d/..."), a file "f" at each
    level, parents before children; without directories, the files only."""
    names = []
    for level in range(1, depth + 1):
        path = "/".join(["d"] * level)
        if directories:
            names.append(path + "/")
        names.append(path + "/f")
    return names


def deep_extraction(pelmora, argv, archive, depth, stdin=False):
    """A check that extracts archive (the bytes of file "deep" in the work
    directory, or its standard input) with argv in out/ under strace: every
    file must arrive and the directories be made with a number of mkdir
    calls linear in the depth (not one per component of every name).  None
    when strace is missing."""
    import shutil
    strace = shutil.which("strace")
    if not strace:
        return None

    def check(work, result):
        src = os.path.join(work, "deep")
        with open(src, "wb") as f:
            f.write(archive)
        out = os.path.join(work, "out")
        os.makedirs(out)
        link = os.path.join(work, argv[0])
        os.symlink(pelmora, link)
        log = os.path.join(work, "trace")
        with open(src, "rb") as f:
            p = subprocess.run([strace, "-f", "-qq", "-e", "trace=mkdir,mkdirat", "-o", log, link]
                               + argv[1:], cwd=out, stdin=f if stdin else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            return f"status {p.returncode}: {p.stderr[-300:]!r}"
        calls = sum(1 for line in open(log) if "mkdir" in line)
        missing = [n for n in deep_tree_names(depth, False)
                   if not os.path.isfile(os.path.join(out, n))]
        if missing:
            return f"{len(missing)} files missing, first {missing[0]}"
        if calls > 4 * depth:
            return f"{calls} mkdir calls for a tree {depth} deep"
        return None
    return check


# The start of a script run by run_in_root(): a tmpfs at $WORK/root ($R)
# holding the program at $PROGRAM.
_ROOT_PROLOGUE = r"""
set -e
R="$WORK/root"
mkdir "$R"
mount -t tmpfs tmpfs "$R"
copy_program "$PELMORA" "$R" "$PROGRAM"
proc_self "$R"
"""


# A script's end for run_in_root(): a line "PATH TYPE LINKS TARGET" for
# everything in the root but the program, /proc and /$ARCHIVE.
ROOT_LISTING = r"""
cd "$R"
find . -path ./pelmora -prune -o -path "./$ARCHIVE" -prune -o -path ./proc -prune -o -print | sort |
while read -r p; do
  printf '%s %s %s %s\n' "$p" "$(stat -c '%F' "$p")" "$(stat -c '%h' "$p")" "$(readlink "$p" || true)"
done
"""


def run_in_root(pelmora, work, script, program="/pelmora", stderr=subprocess.PIPE, **env):
    """Runs the shell script in a mount namespace of its own after making
    a root for a chroot (above); env adds variables.  The completed
    process, output as bytes."""
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
    from pelharness import ns_prefix, sh_helpers
    return subprocess.run(ns_prefix() + ["sh", "-c", sh_helpers(pelmora) + _ROOT_PROLOGUE + script],
                          stdout=subprocess.PIPE, stderr=stderr,
                          env=dict(os.environ, WORK=work, PELMORA=pelmora, PROGRAM=program, **env))
