#!/usr/bin/env python3
# findfs and the volume identifier behind it: one image per prober (made by
# the Debian tool for that format where there is one, else a superblock
# written here), each bound read-only to a loop device.  The lookups run in
# a private mount namespace whose /dev is a tmpfs holding only the test's
# nodes, so the identifier sees exactly these volumes; `blkid -p` on the
# image files is the oracle for labels and UUIDs where the formats agree.
# Loop devices are detached before the test ends.
# ctest-labels: smoke
# ctest-resource-lock: loop
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, usage  # noqa: E402

MiB = 1 << 20


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def tool(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def blkid(path):
    p = subprocess.run(["blkid", "-p", "-o", "export", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    out = {}
    for line in p.stdout.splitlines():
        k, _, v = line.partition("=")
        out[k] = v
    return out


U1 = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"


def uuid_bytes(text):
    return uuid.UUID(text).bytes


# Each maker writes the image and returns (label, uuid) as the identifier
# must report them; None means "take blkid's value", "" means "none".
def make_ext2(p):
    sparse(p, 4 * MiB)
    tool("mkfs.ext2", "-q", "-F", "-L", "ext-vol", "-U", U1, p)
    return None, None


def make_swap(p):
    sparse(p, 1 * MiB)
    tool("mkswap", "-L", "swap-vol", "-U", "11111111-2222-3333-4444-555555555555", p)
    return None, None


def make_fat16_noname(p):
    # The boot sector says "NO NAME": the root directory's entry counts.
    sparse(p, 20 * MiB)
    tool("mkfs.fat", "-F", "16", "-n", "ROOTLBL", "-i", "1234ABCD", p)
    patch(p, 43, b"NO NAME    ")
    return "ROOTLBL", "1234-ABCD"


def make_fat32(p):
    sparse(p, 40 * MiB)
    tool("mkfs.fat", "-F", "32", "-n", "FAT32VOL", "-i", "DEADBEEF", p)
    patch(p, 71, b"BOOTSECT   ")
    return "FAT32VOL", "DEAD-BEEF"


def make_fat_bootonly(p):
    # No label entry in the root directory: the boot sector's label.
    sparse(p, 4 * MiB)
    tool("mkfs.fat", "-F", "12", "-i", "00C0FFEE", p)
    patch(p, 43, b"BOOTONLY   ")
    return "BOOTONLY", "00C0-FFEE"


def make_exfat(p):
    sparse(p, 8 * MiB)
    tool("mkfs.exfat", "-L", "exfatvol", p)
    return None, None


def make_xfs(p):
    sparse(p, 300 * MiB)
    tool("mkfs.xfs", "-q", "-f", "-L", "xfsvol", "-m", "uuid=" + U1.replace("0f", "1f", 1), p)
    return None, None


def make_btrfs(p):
    sparse(p, 128 * MiB)
    tool("mkfs.btrfs", "-q", "-f", "-L", "btrfs-vol", p)
    return None, None


def make_btrfs_small(p):
    # The copy at 64 MiB is missing: not btrfs.
    sparse(p, 128 * MiB)
    tool("mkfs.btrfs", "-q", "-f", "-L", "btrfs-cut", p)
    with open(p, "r+b") as f:
        f.truncate(60 * MiB)
    return "", ""


def make_jfs(p):
    sparse(p, 32 * MiB)
    tool("mkfs.jfs", "-q", "-L", "jfsvol", p)
    return None, None


def make_nilfs(p):
    sparse(p, 140 * MiB)
    tool("mkfs.nilfs2", "-q", "-f", "-L", "nilfsvol", p)
    return None, None


def make_f2fs(p):
    sparse(p, 64 * MiB)
    tool("mkfs.f2fs", "-q", "-f", "-l", "f2fsvol", p)
    return None, None


def make_erofs(p):
    d = p + ".d"
    os.mkdir(d)
    with open(os.path.join(d, "f"), "w") as f:
        f.write("x" * 100000)
    u = U1.replace("0f", "3f", 1)
    tool("mkfs.erofs", "-U" + u, p, d)
    patch(p, 1024 + 64, b"erofsvol")
    with open(p, "r+b") as f:
        f.truncate(1 * MiB)
    return "erofsvol", u


def make_iso(p):
    d = p + ".d"
    os.mkdir(d)
    with open(os.path.join(d, "f"), "w") as f:
        f.write("y")
    tool("genisoimage", "-quiet", "-V", "ISOVOL", "-J", "-o", p, d)
    with open(p, "r+b") as f:
        f.truncate(max(os.path.getsize(p), 1 * MiB))
    return "ISOVOL", ""


def make_udf(p):
    sparse(p, 8 * MiB)
    tool("mkudffs", "--label=udfvol", "--lvid=udfvol", "--vid=udfvol", p)
    return "udfvol", ""


def make_romfs(p):
    d = p + ".d"
    os.mkdir(d)
    tool("genromfs", "-V", "romvol", "-d", d, "-f", p)
    with open(p, "r+b") as f:
        f.truncate(1 * MiB)
    return "romvol", ""


def make_ntfs(p):
    sparse(p, 8 * MiB)
    tool("mkntfs", "-q", "-F", "-f", "-L", "ntfsvol", p)
    return None, None


def make_reiserfs(p):
    sparse(p, 40 * MiB)
    tool("mkfs.reiserfs", "-q", "-f", "-l", "reiservol", "-u", U1.replace("0f", "2f", 1), p)
    return None, None


def make_cramfs(p):
    d = p + ".d"
    os.mkdir(d)
    tool("mkfs.cramfs", "-n", "cramvol", d, p)
    with open(p, "r+b") as f:
        f.truncate(1 * MiB)
    return "cramvol", ""


def written(p, places, size=1 * MiB):
    sparse(p, size)
    for offset, data in places:
        patch(p, offset, data)


def make_ocfs2(p):
    written(p, [(8192, b"OCFSV2"), (8192 + 272, b"ocfsvol\0"),
                (8192 + 336, uuid_bytes("33333333-4444-5555-6666-777777777777"))])
    return "ocfsvol", "33333333-4444-5555-6666-777777777777"


def make_ubifs(p):
    written(p, [(0, struct.pack("<I", 0x06101831)),
                (108, uuid_bytes("44444444-5555-6666-7777-888888888888"))])
    return "", "44444444-5555-6666-7777-888888888888"


def make_bcache(p):
    magic = bytes.fromhex("c68573f64e1a45ca8265f57f48ba6d81")
    written(p, [(4096 + 24, magic), (4096 + 72, b"bcachevol"),
                (4096 + 40, uuid_bytes("55555555-6666-7777-8888-999999999999"))])
    return "bcachevol", "55555555-6666-7777-8888-999999999999"


def make_luks(p):
    written(p, [(0, b"LUKS\xba\xbe\x00\x01"), (168, b"66666666-7777-8888-9999-aaaaaaaaaaaa")])
    return "", "66666666-7777-8888-9999-aaaaaaaaaaaa"


def make_md(p):
    # A 0.90 superblock 64 KiB before the last 64 KiB boundary.
    size = 2 * MiB
    at = (size & ~0xFFFF) - 0x10000
    u = uuid_bytes("77777777-8888-9999-aaaa-bbbbbbbbbbbb")
    written(p, [(at, struct.pack("<I", 0xA92B4EFC)), (at + 20, u[:4]), (at + 52, u[4:])], size)
    return "", "77777777-8888-9999-aaaa-bbbbbbbbbbbb"


def make_sysv(p):
    written(p, [(1024 + 504, struct.pack(">I", 0xFD187E20)), (1024 + 440, b"sysvol")])
    return "sysvol", ""


VOLUMES = [
    ("vol-ext2", make_ext2), ("vol-swap", make_swap), ("vol-fat16", make_fat16_noname),
    ("vol-fat32", make_fat32), ("vol-fat12", make_fat_bootonly), ("vol-exfat", make_exfat),
    ("vol-xfs", make_xfs), ("vol-btrfs", make_btrfs), ("vol-btrfs-small", make_btrfs_small),
    ("vol-jfs", make_jfs), ("vol-nilfs", make_nilfs), ("vol-f2fs", make_f2fs),
    ("vol-erofs", make_erofs), ("vol-iso", make_iso), ("vol-udf", make_udf),
    ("vol-romfs", make_romfs), ("vol-ntfs", make_ntfs), ("vol-reiserfs", make_reiserfs),
    ("vol-cramfs", make_cramfs), ("vol-ocfs2", make_ocfs2), ("vol-ubifs", make_ubifs),
    ("vol-bcache", make_bcache), ("vol-luks", make_luks), ("vol-md", make_md),
    ("vol-sysv", make_sysv),
]
TOOLS = {"make_ext2": "mkfs.ext2", "make_swap": "mkswap", "make_fat16_noname": "mkfs.fat",
         "make_fat32": "mkfs.fat", "make_fat_bootonly": "mkfs.fat", "make_exfat": "mkfs.exfat",
         "make_xfs": "mkfs.xfs", "make_btrfs": "mkfs.btrfs", "make_btrfs_small": "mkfs.btrfs",
         "make_jfs": "mkfs.jfs", "make_nilfs": "mkfs.nilfs2", "make_f2fs": "mkfs.f2fs",
         "make_erofs": "mkfs.erofs", "make_iso": "genisoimage", "make_udf": "mkudffs",
         "make_romfs": "genromfs", "make_ntfs": "mkntfs", "make_reiserfs": "mkfs.reiserfs",
         "make_cramfs": "mkfs.cramfs"}


def inner(spec_path):
    """Runs inside the private mount namespace: binds the images, puts
    their nodes on a fresh /dev and runs every query."""
    with open(spec_path) as f:
        spec = json.load(f)
    bound = []
    held = []
    results = []
    try:
        for v in spec["volumes"]:
            dev = subprocess.run(["losetup", "-f", "--show", "-r", v["image"]], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout.strip()
            bound.append(dev)
            # Held open, so the devices keep their page cache between lookups.
            held.append(os.open(dev, os.O_RDONLY))
            v["rdev"] = os.stat(dev).st_rdev
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "testdev", "/dev"], check=True)
        try:
            os.mkdir("/dev/sub")
            for v in spec["volumes"]:
                os.mknod("/dev/" + v["node"], 0o600 | 0o060000, v["rdev"])
            os.mknod("/dev/fd0", 0o600 | 0o060000, os.makedev(2, 0))
            for q in spec["queries"]:
                p = subprocess.run([spec["pelmora"], "findfs", q], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
                results.append([q, p.stdout.decode(), p.stderr.decode(), p.returncode])
        finally:
            subprocess.run(["umount", "/dev"])
    finally:
        for fd in held:
            os.close(fd)
        for dev in bound:
            subprocess.run(["losetup", "-d", dev])
    json.dump(results, sys.stdout)


if len(sys.argv) == 3 and sys.argv[1] == "--inner":
    inner(sys.argv[2])
    sys.exit(0)

args = main_args()
cases = [
    Case("no operand", ["findfs"], stdout="", stderr=usage("findfs"), status=1),
    Case("two operands", ["findfs", "LABEL=a", "LABEL=b"], stdout="", stderr=usage("findfs"),
         status=1),
    Case("device path passes", ["findfs", "/dev/whatever"], stdout="/dev/whatever\n"),
    Case("other operand", ["findfs", "sda1"], stdout="", stderr=usage("findfs"), status=1),
    Case("/dev without slash", ["findfs", "/dev"], stdout="", stderr=usage("findfs"), status=1),
]

failures = []
if os.geteuid() == 0 and have_namespaces() and shutil.which("losetup"):
    work = tempfile.mkdtemp(prefix="pelt.findfs.")
    try:
        volumes = []
        queries = []
        expected = {}
        for node, maker in VOLUMES:
            need = TOOLS.get(maker.__name__)
            if need and not shutil.which(need):
                print(f"skip {node}: no {need}")
                continue
            image = os.path.join(work, node + ".img")
            label, uid = maker(image)
            oracle = blkid(image)
            if label is None:
                label = oracle.get("LABEL", "")
            if uid is None:
                uid = oracle.get("UUID", "")
            volumes.append({"node": node, "image": image})
            want = "/dev/" + node + "\n"
            # The case rules are checked on two volumes; the others are
            # looked up as they are.
            case_rules = node in ("vol-ext2", "vol-fat32")
            if label:
                queries.append("LABEL=" + label)
                expected["LABEL=" + label] = want
                if case_rules:
                    queries.append("LABEL=" + label.swapcase())
                    expected["LABEL=" + label.swapcase()] = ""
            if uid:
                queries.append("UUID=" + uid.lower())
                expected["UUID=" + uid.lower()] = want
                if case_rules:
                    queries.append("UUID=" + uid.upper())
                    expected["UUID=" + uid.upper()] = want
            if node == "vol-btrfs-small":
                o = blkid(image)
                if o.get("LABEL"):
                    queries.append("LABEL=" + o["LABEL"])
                    expected["LABEL=" + o["LABEL"]] = ""
        queries += ["LABEL=no-such-label", "UUID=00000000-0000-0000-0000-000000000001"]
        for q in queries[-2:]:
            expected[q] = ""
        spec_path = os.path.join(work, "spec.json")
        with open(spec_path, "w") as f:
            json.dump({"volumes": volumes, "queries": queries, "pelmora": args.pelmora}, f)
        p = subprocess.run(ns_prefix() + [sys.executable, os.path.abspath(__file__), "--inner",
                                          spec_path], stdout=subprocess.PIPE, text=True)
        if p.returncode != 0:
            failures.append(f"namespace run failed: {p.returncode}")
        else:
            for q, out, err, status in json.loads(p.stdout):
                want = expected[q]
                if out != want or err != "" or status != (0 if want else 1):
                    failures.append(f"findfs {q}: expected {want!r}, got {out!r} {err!r} status {status}")
    finally:
        shutil.rmtree(work)
    for f in failures:
        print("FAIL", f)
    print(f"volumes: {len(failures)} failures")
else:
    print("skip volumes: needs root, namespaces and losetup")

if failures:
    run_table(args, cases)
    sys.exit(1)
run_table(args, cases)
