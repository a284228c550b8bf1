#!/usr/bin/env python3
"""One read-only file on a FUSE mount whose reads give at most PIECE bytes,
as binary attributes under /sys do, then a command run against it.

    fusefile.py [--piece N] SOURCE MOUNTPOINT -- COMMAND...

Serves the bytes of SOURCE as MOUNTPOINT/<SOURCE's name> (mode 0444) through
the raw /dev/fuse protocol, opened with direct I/O so that every short
answer reaches the reader; runs COMMAND with this process's standard
streams, unmounts and exits with COMMAND's status (128 + N for signal N).
Must run in a mount namespace of its own (pelharness.ns_prefix()): it
refuses to mount in its parent's.  Answers INIT, LOOKUP, GETATTR, OPEN,
READ, FLUSH, RELEASE and DESTROY; FORGET and BATCH_FORGET need no answer;
everything else (GETXATTR, ACCESS, STATX...) is answered ENOSYS, which
the kernel takes as "not supported".  Status 125 with a message when the
mount cannot be made."""

import ctypes
import errno
import os
import struct
import subprocess
import sys
import threading

LOOKUP, FORGET, GETATTR, OPEN, READ, RELEASE, FLUSH, INIT, DESTROY, BATCH_FORGET = (
    1, 2, 3, 14, 15, 18, 25, 26, 38, 42)
IN_HEADER = struct.Struct("<IIQQIIIHH")  # len opcode unique nodeid uid gid pid extlen pad
OUT_HEADER = struct.Struct("<IiQ")        # len error unique
ROOT, FILE = 1, 2
FOPEN_DIRECT_IO = 1
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2


def attr(node, size):
    """fuse_attr: ino size blocks atime mtime ctime (ns x3) mode nlink uid
    gid rdev blksize flags."""
    mode, nlink = (0o40555, 2) if node == ROOT else (0o100444, 1)
    if node == ROOT:
        size = 0
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, (size + 511) // 512, 0, 0, 0,
                       0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)


def answer(request, name, data, piece):
    """(error, payload) for one request, or None for one that takes none."""
    _, opcode, _, node = IN_HEADER.unpack_from(request)[:4]
    body = request[IN_HEADER.size:]
    if opcode == INIT:
        major, minor, readahead = struct.unpack_from("<III", body)
        # major minor max_readahead flags max_background congestion_threshold
        # max_write time_gran max_pages map_alignment flags2, the rest unused
        return 0, struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31), readahead, 0,
                              1, 1, 4096, 1, 0, 0, 0)
    if opcode == LOOKUP:
        if node != ROOT or body.split(b"\0")[0] != name:
            return -errno.ENOENT, b""
        # nodeid generation entry_valid attr_valid (ns x2), then the attributes
        return 0, struct.pack("<QQQQII", FILE, 0, 3600, 3600, 0, 0) + attr(FILE, len(data))
    if opcode == GETATTR:
        return 0, struct.pack("<QII", 3600, 0, 0) + attr(node, len(data))
    if opcode == OPEN:
        return 0, struct.pack("<QII", 0, FOPEN_DIRECT_IO, 0)
    if opcode == READ:
        offset, size = struct.unpack_from("<QI", body, 8)
        return 0, data[offset:offset + min(size, piece)]
    if opcode in (FLUSH, RELEASE, DESTROY):
        return 0, b""
    if opcode in (FORGET, BATCH_FORGET):
        return None
    return -errno.ENOSYS, b""


def serve(fd, name, data, piece):
    while True:
        try:
            request = os.read(fd, 1 << 17)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.ENOENT):  # ENOENT: an interrupted request
                continue
            return  # ENODEV: unmounted
        reply = answer(request, name, data, piece)
        if reply is None:
            continue
        error, payload = reply
        unique = IN_HEADER.unpack_from(request)[2]
        try:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), error, unique) + payload)
        except OSError:
            pass  # the request was interrupted meanwhile
        if IN_HEADER.unpack_from(request)[1] == DESTROY:
            return


def main():
    argv = sys.argv[1:]
    piece = 4096
    if argv[:1] == ["--piece"]:
        piece, argv = int(argv[1]), argv[2:]
    if len(argv) < 4 or argv[2] != "--":
        sys.exit(__doc__)
    source, mountpoint, command = argv[0], argv[1], argv[3:]
    if os.readlink("/proc/self/ns/mnt") == os.readlink(f"/proc/{os.getppid()}/ns/mnt"):
        sys.exit("fusefile.py: not in a mount namespace of its own")
    with open(source, "rb") as f:
        data = f.read()
    os.makedirs(mountpoint, exist_ok=True)
    fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if libc.mount(b"fusefile", os.fsencode(mountpoint), b"fuse", MS_NOSUID | MS_NODEV,
                  options) != 0:
        print(f"fusefile.py: mount: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        sys.exit(125)
    name = os.fsencode(os.path.basename(source))
    threading.Thread(target=serve, args=(fd, name, data, piece), daemon=True).start()
    status = subprocess.run(command).returncode
    libc.umount2(os.fsencode(mountpoint), MNT_DETACH)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
