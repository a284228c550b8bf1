#!/usr/bin/env python3
# ctest-resource-lock: loop
# fdisk on image files, driven by piped answers: the DOS table it writes is
# read back by sfdisk -d and Python struct; fixtures (extended chains, odd
# orders, 62 logicals, a second extended entry) are made by sfdisk and dd.
# Writing a table on an image file ends with status 1: the kernel cannot
# reread it.
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, have_namespaces, main_args, ns_prefix, run_table, usage  # noqa: E402

args = main_args()
PEL = args.pelmora
MIB = 1 << 20
ENOTTY = os.strerror(25)
REREAD = ("fdisk: WARNING: rereading partition table failed, kernel still uses old table: "
          f"{ENOTTY}\n")


def sfdisk_script(lines):
    return "label: dos\nunit: sectors\n\n" + "".join(l + "\n" for l in lines)


def image(size, table=None, patch=None):
    def setup(work):
        path = os.path.join(work, "d.img")
        with open(path, "wb") as f:
            f.truncate(size)
        if table is not None:
            subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path],
                           input=sfdisk_script(table).encode(), check=True,
                           stdout=subprocess.DEVNULL)
        if patch:
            patch(path)
    return setup


def dump(work):
    p = subprocess.run(["sfdisk", "-d", os.path.join(work, "d.img")], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    lines = [l.replace(os.path.join(work, ""), "") for l in p.stdout.decode().splitlines()]
    return [re.sub(r"\s+", " ", l) for l in lines if l.startswith("d.img")]


def table_is(*rows):
    """sfdisk -d shows exactly these partitions: (number, start, size, type[, boot])."""
    want = [f"d.img{n} : start= {s}, size= {z}, type={t:x}" + (", bootable" if b else "")
            for n, s, z, t, *b in rows for b in [b and b[0]]]

    def check(work, _r):
        got = dump(work)
        return None if got == want else f"sfdisk -d: {got} != {want}"
    return check


def untouched(work, _r):
    with open(os.path.join(work, "d.img"), "rb") as f:
        return None if not f.read(1 << 16).strip(b"\0") else "the image was written"


def both(*checks):
    def check(work, r):
        for c in checks:
            m = c(work, r)
            if m:
                return m
        return None
    return check


def has(*texts):
    return lambda out: all(t.encode() in out for t in texts)


def summary(name, total, cyl, heads=255, secs=63, units="sectors", upc=1):
    mb = f"{total // 2048} MB" if total < 20480000 else f"{(total // 2048 + 512) // 1024} GB"
    return (f"Disk {name}: {mb}, {total * 512} bytes, {total} sectors\n"
            f"{cyl} cylinders, {heads} heads, {secs} sectors/track\n"
            f"Units: {units} of {upc} * 512 = {upc * 512} bytes\n\n")


HEADER = "Device Boot StartCHS    EndCHS        StartLBA     EndLBA    Sectors  Size Id Type\n"
NEW = ("Device contains neither a valid DOS partition table, nor Sun, SGI, OSF or GPT disklabel\n"
       "Building a new DOS disklabel. Changes will remain in memory only,\nuntil you decide to write them. "
       "After that the previous content\nwon't be recoverable.\n\n")
CHAIN = ["2048,20480,83", "22528,,5", "24576,4096,83", "30720,4096,82", "36864,4096,83"]
S64 = 131072


def fd(name, answers, setup, stdout=None, stderr=None, status=0, check=None, argv=("d.img",)):
    return Case(name, [PEL, "fdisk", *argv], stdin=answers, setup=setup, stdout=stdout,
                stderr=stderr, status=status, check=check)


DOS_TYPES = [
    (0x00, "Empty"), (0x01, "FAT12"), (0x04, "FAT16 <32M"), (0x05, "Extended"), (0x06, "FAT16"),
    (0x07, "HPFS/NTFS"), (0x0a, "OS/2 Boot Manager"), (0x0b, "Win95 FAT32"), (0x0c, "Win95 FAT32 (LBA)"),
    (0x0e, "Win95 FAT16 (LBA)"), (0x0f, "Win95 Ext'd (LBA)"), (0x11, "Hidden FAT12"),
    (0x12, "Compaq diagnostics"), (0x14, "Hidden FAT16 <32M"), (0x16, "Hidden FAT16"),
    (0x17, "Hidden HPFS/NTFS"), (0x1b, "Hidden Win95 FAT32"), (0x1c, "Hidden W95 FAT32 (LBA)"),
    (0x1e, "Hidden W95 FAT16 (LBA)"), (0x3c, "Part.Magic recovery"), (0x41, "PPC PReP Boot"),
    (0x42, "SFS"), (0x63, "GNU HURD or SysV"), (0x80, "Old Minix"), (0x81, "Minix / old Linux"),
    (0x82, "Linux swap"), (0x83, "Linux"), (0x84, "OS/2 hidden C: drive"), (0x85, "Linux extended"),
    (0x86, "NTFS volume set"), (0x87, "NTFS volume set"), (0x8e, "Linux LVM"), (0x9f, "BSD/OS"),
    (0xa0, "Thinkpad hibernation"), (0xa5, "FreeBSD"), (0xa6, "OpenBSD"), (0xa8, "Darwin UFS"),
    (0xa9, "NetBSD"), (0xab, "Darwin boot"), (0xaf, "HFS / HFS+"), (0xb7, "BSDI fs"), (0xb8, "BSDI swap"),
    (0xbe, "Solaris boot"), (0xeb, "BeOS fs"), (0xee, "EFI GPT"), (0xef, "EFI (FAT-12/16/32)"),
    (0xf0, "Linux/PA-RISC boot"), (0xf2, "DOS secondary"), (0xf8, "EBBR protective"),
    (0xfd, "Linux raid autodetect"),
]


def type_list(rows):
    n = len(rows)
    cols = [(n + 2) // 3]
    cols.append((n - cols[0] + 1) // 2)
    cols.append(n - cols[0] - cols[1])
    out = ""
    for r in range(cols[0]):
        at = r
        for c in range(3):
            if r < cols[c]:
                code, name = rows[at]
                out += ("\n" if c == 0 else " ") + f"{code:2x} {name[:22]:<22}"
            at += cols[c]
    return out + "\n"


def chs_of_entry(work, index):
    with open(os.path.join(work, "d.img"), "rb") as f:
        f.seek(446 + 16 * index)
        e = f.read(16)
    return e[1:4], e[5:8]


def fifth_entry_patch(path):
    """Turns the third primary entry into a second extended partition."""
    with open(path, "r+b") as f:
        f.seek(446 + 32)
        f.write(bytes([0, 0, 0, 0, 5, 0, 0, 0]) + struct.pack("<II", 120000, 8192))


cases = [
    # ---- command line ----
    fd("no operand", "", None, stderr=usage("fdisk"), status=1, argv=()),
    fd("two operands", "", None, stderr=usage("fdisk"), status=1, argv=("a", "b")),
    fd("sector size 1000", "", None, stderr=usage("fdisk"), status=1, argv=("-b", "1000", "d.img")),
    fd("missing disk", "", None, stderr=f"fdisk: can't open 'nodisk': {os.strerror(2)}\n", status=1,
       argv=("nodisk",)),
    # ---- end of input and quitting write nothing ----
    fd("end of input mid-question", "n\np\n1\n", image(64 * MIB), stdout=None, stderr=None,
       check=untouched),
    fd("q quits", "n\np\n1\n\n\nq\n", image(64 * MIB), stdout=None, stderr=None, check=untouched),
    # ---- creating and writing ----
    fd("primary, extended and logicals", "n\np\n1\n\n+10M\nn\ne\n2\n\n\nn\nl\n\n+5M\nn\nl\n\n+5M\nt\n5\n82\na\n1\nw\n",
       image(64 * MIB), status=1, stderr=lambda e: e.endswith(REREAD.encode()),
       stdout=NEW + "Using default value 63\nUsing default value 20543\nUsing default value 131071\n"
       "Using default value 20606\nUsing default value 30909\n"
       "Changed system type of partition 5 to 82 (Linux swap)\n"
       "The partition table has been altered.\nCalling ioctl() to re-read partition table\n",
       check=table_is((1, 63, 20480, 0x83, True), (2, 20543, 110529, 5), (5, 20606, 10240, 0x82),
                      (6, 30909, 10240, 0x83))),
    fd("+size with K, M, G and a plain count", "n\np\n1\n2048\n+1000K\nn\np\n2\n4048\n+1M\nn\np\n3\n6096\n+100\nn\np\n6197\n+1G\nw\n",
       image(4 * 1024 * MIB), status=1, stderr=None, stdout=None,
       check=table_is((1, 2048, 2000, 0x83), (2, 4048, 2048, 0x83), (3, 6096, 101, 0x83),
                      (4, 6197, 2097152, 0x83))),
    fd("out of range and junk answers are asked again", "n\np\n9\nx\n1\n10\n\n\nw\n", image(64 * MIB),
       status=1, stderr=None, stdout=has("Value is out of range\nValue is out of range\n"),
       check=table_is((1, 63, S64 - 63, 0x83))),
    fd("units in cylinders", "u\nn\np\n1\n\n2\nw\n", image(64 * MIB), status=1, stderr=None,
       stdout=has("Changing display/entry units to cylinders\n"), check=table_is((1, 63, 2 * 16065 - 63, 0x83))),
    fd("no DOS compatibility: start at sector 1", "c\nn\np\n1\n\n+1M\nw\n", image(64 * MIB), status=1,
       stderr=None, stdout=has("DOS Compatibility flag is not set\n"), check=table_is((1, 1, 2048, 0x83))),
    fd("extended and vice versa refused, type 0 warned", "t\n2\n83\nt\n1\n0\nt\n1\n5\nw\n", image(64 * MIB, CHAIN),
       status=1, stderr=None,
       stdout=has("You cannot change a partition into an extended one or vice versa\n",
                  "Type 0 means free space to many systems\n(but not to Linux). Having partitions of\n"
                  "type 0 is probably unwise.\nChanged system type of partition 1 to 0 (Empty)\n")),
    fd("all primaries defined", "n\np\nn\n", image(64 * MIB, ["2048,2048,83", "4096,2048,83", "6144,2048,83",
                                                            "8192,2048,83"]),
       stdout=has("You must delete some partition and add an extended partition first\n"), stderr=None),
    fd("already allocated start", "n\np\n2\n3000\n40000\n\nq\n", image(64 * MIB, ["2048,20480,83"]),
       stderr=None, stdout=has("Sector 3000 is already allocated\n")),
    # ---- deleting ----
    fd("delete a middle logical", "d\n6\nw\n", image(64 * MIB, CHAIN), status=1, stderr=None, stdout=None,
       check=table_is((1, 2048, 20480, 0x83), (2, 22528, 108544, 5), (5, 24576, 4096, 0x83),
                      (6, 36864, 4096, 0x83))),
    fd("delete the last logical", "d\n7\nw\n", image(64 * MIB, CHAIN), status=1, stderr=None, stdout=None,
       check=table_is((1, 2048, 20480, 0x83), (2, 22528, 108544, 5), (5, 24576, 4096, 0x83),
                      (6, 30720, 4096, 0x82))),
    fd("delete the first logical", "d\n5\nw\n", image(64 * MIB, CHAIN), status=1, stderr=None, stdout=None,
       check=table_is((1, 2048, 20480, 0x83), (2, 22528, 108544, 5), (5, 30720, 4096, 0x82),
                      (6, 36864, 4096, 0x83))),
    fd("delete the only logical", "d\n5\nw\n", image(64 * MIB, CHAIN[:3]), status=1, stderr=None, stdout=None,
       check=table_is((1, 2048, 20480, 0x83), (2, 22528, 108544, 5))),
    fd("delete the extended partition", "d\n2\nw\n", image(64 * MIB, CHAIN), status=1, stderr=None, stdout=None,
       check=table_is((1, 2048, 20480, 0x83))),
    fd("delete with one partition", "d\nw\n", image(64 * MIB, ["2048,2048,83"]), status=1, stderr=None,
       stdout=has("Selected partition 1\n"), check=table_is()),
    # ---- listing ----
    fd("-l of a chain", "", image(64 * MIB, CHAIN), argv=("-l", "d.img"),
       stdout=summary("d.img", S64, 8) + HEADER +
       "  d.img1    0,32,33     1,102,37          2048      22527      20480 10.0M 83 Linux\n"
       "  d.img2    1,102,38    8,40,32          22528     131071     108544 53.0M  5 Extended\n"
       "  d.img5    1,135,7     1,200,7          24576      28671       4096 2048K 83 Linux\n"
       "  d.img6    1,232,40    2,42,40          30720      34815       4096 2048K 82 Linux swap\n"
       "  d.img7    2,75,10     2,140,10         36864      40959       4096 2048K 83 Linux\n"),
    fd("-l without a table", "", image(64 * MIB), argv=("-l", "d.img"),
       stdout=summary("d.img", S64, 8) + "Disk d.img doesn't contain a valid partition table\n"),
    fd("-l with -H and -S", "", image(64 * MIB), argv=("-l", "-H", "16", "-S", "32", "d.img"),
       stdout=summary("d.img", S64, 256, 16, 32) + "Disk d.img doesn't contain a valid partition table\n"),
    fd("-l of a missing disk", "", None, argv=("-l", "nodisk"), stdout="",
       stderr=f"fdisk: can't open 'nodisk': {os.strerror(2)}\n"),
    fd("-l past 2^32 sectors", "", image(3 << 40), argv=("-l", "d.img"),
       stdout="device has more than 2^32 sectors, can't use all of them\n"
       + summary("d.img", 0xFFFFFFFF, 267349) + "Disk d.img doesn't contain a valid partition table\n"),
    fd("entries out of order, fixed", "p\nx\nf\nr\nw\n", image(64 * MIB, ["40000,1000,83", "2048,1000,83"]),
       status=1, stderr=None, stdout=has("\nPartition table entries are not in disk order\n", "Done\n"),
       check=table_is((1, 2048, 1000, 0x83), (2, 40000, 1000, 0x83))),
    fd("type list", "l\nq\n", image(64 * MIB, CHAIN), stderr=None, stdout=type_list(DOS_TYPES)),
    fd("i is unknown on DOS", "i\nq\n", image(64 * MIB, CHAIN), stderr=None,
       stdout="i: unknown command\n" + type_list(DOS_TYPES)),
    fd("unknown command prints the menu", "z\nq\n", image(64 * MIB, CHAIN), stderr=None,
       stdout=has("z: unknown command\nCommand Action\na\ttoggle a bootable flag\n",
                  "x\textra functionality (experts only)\n")),
    fd("expert raw listing", "x\np\ne\nq\n", image(64 * MIB, CHAIN), stderr=None,
       stdout=has("\nDisk d.img: 255 heads, 63 sectors, 8 cylinders\n\n"
                  "Nr AF  Hd Sec  Cyl  Hd Sec  Cyl      Start       Size ID\n"
                  " 1 00  32  33    0 102  37    1       2048      20480 83\n"
                  " 2 00 102  38    1  40  32    8      22528     108544 05\n",
                  " 5 00 200   8    1  42  40    2       6144       6144 05\n")),
    # ---- verify ----
    fd("verify a table fdisk wrote", "n\np\n1\n\n+10M\nn\ne\n2\n\n\nn\nl\n\n+5M\nv\nq\n", image(64 * MIB),
       stderr=None, stdout=lambda out: b"disagrees" not in out and b"unallocated sectors\n" in out),
    fd("verify overlapping partitions", "v\nq\n", image(64 * MIB, ["2048,4096,83"],
                                                          patch=lambda p: overlap_patch(p)),
       stderr=None, stdout=has("Warning: partition 1 overlaps partition 2\n")),
    # ---- CHS past cylinder 1023 ----
    fd("CHS past cylinder 1023", "n\np\n1\n\n+1M\nn\np\n2\n20000000\n+1M\nw\n", image(12 * 1024 * MIB),
       status=1, stderr=None, stdout=None,
       check=lambda w, r: None if chs_of_entry(w, 1) == (b"\xfe\xff\xff", b"\xfe\xff\xff")
       else f"CHS {chs_of_entry(w, 1)}"),
    # ---- broken chains ----
    fd("a second extended entry is ignored", "", image(64 * MIB, CHAIN, patch=fifth_entry_patch),
       argv=("-l", "d.img"), stdout=has("Ignoring extra extended partition 3\n")),
    fd("62 logicals are cut at 60 in view only", "a\n1\nw\n",
       image(256 * MIB, ["2048,2048,83"], patch=lambda p: chain_patch(p, 8192, 62)),
       status=1, stderr=None, stdout=has("Warning: deleting partitions after 60\n"),
       check=lambda w, r: chain_intact(w, 8192, 62)),
]


def chain_patch(path, ext, count, step=2048):
    """An extended partition in slot 2 at ext with count logicals: EBR i
    at ext + i * step, its data 63 sectors on, 1000 sectors long."""
    with open(path, "r+b") as f:
        f.seek(446 + 16)
        f.write(bytes([0, 0, 0, 0, 5, 0, 0, 0]) + struct.pack("<II", ext, count * step))
        for i in range(count):
            ebr = bytearray(512)
            ebr[446:462] = bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + struct.pack("<II", 63, 1000)
            if i + 1 < count:
                ebr[462:478] = bytes([0, 0, 0, 0, 5, 0, 0, 0]) + struct.pack("<II", (i + 1) * step, step)
            ebr[510:] = b"\x55\xaa"
            f.seek((ext + i * step) * 512)
            f.write(ebr)


def chain_intact(work, ext, count, step=2048):
    """Every EBR of chain_patch's chain still links to the next one, and
    partition 1 became bootable."""
    with open(os.path.join(work, "d.img"), "rb") as f:
        if f.read(447)[446] != 0x80:
            return "partition 1 is not bootable"
        for i in range(count - 1):
            f.seek((ext + i * step) * 512 + 462)
            link = f.read(16)
            if link[4] != 5 or struct.unpack_from("<I", link, 8)[0] != (i + 1) * step:
                return f"EBR {i} lost its link: {link.hex()}"
    return None


def overlap_patch(path):
    with open(path, "r+b") as f:
        f.seek(446 + 16)
        f.write(bytes([0, 1, 1, 0, 0x83, 0, 0, 0]) + struct.pack("<II", 4000, 1000))


# ---- BSD disklabel ----
BSD_MAGIC = 0x82564557


def bsd_label_at(work, sector):
    with open(os.path.join(work, "d.img"), "rb") as f:
        f.seek(sector * 512)
        return f.read(404)


def bsd_check(sector, parts):
    """The label at sector has both magics, a zero XOR over its counted
    words, and these (letter, size, offset, fstype) partitions."""
    def check(work, _r):
        lab = bsd_label_at(work, sector)
        m1, = struct.unpack_from("<I", lab, 0)
        m2, = struct.unpack_from("<I", lab, 132)
        n, = struct.unpack_from("<H", lab, 138)
        x = 0
        for i in range(0, 148 + 16 * n, 2):
            x ^= struct.unpack_from("<H", lab, i)[0]
        if (m1, m2, x) != (BSD_MAGIC, BSD_MAGIC, 0):
            return f"label {m1:x} {m2:x} checksum {x:x}"
        got = []
        for i in range(n):
            size, off = struct.unpack_from("<II", lab, 148 + 16 * i)
            if size:
                got.append((chr(97 + i), size, off, lab[148 + 16 * i + 12]))
        return None if got == parts else f"partitions {got}"
    return check


def bsd_patch(count, whole_disk=False):
    def patch(path):
        lab = bytearray(404)
        struct.pack_into("<IH", lab, 0, BSD_MAGIC, 4)
        struct.pack_into("<IIII", lab, 40, 512, 63, 255, 8)
        struct.pack_into("<I", lab, 56, 16065)
        struct.pack_into("<I", lab, 132, BSD_MAGIC)
        struct.pack_into("<H", lab, 138, count)
        for i in range(min(count, 16)):
            struct.pack_into("<IIIB", lab, 148 + 16 * i, 100, 2048 + 100 * i, 0, 7)
        with open(path, "r+b") as f:
            f.seek((1 if whole_disk else 2049) * 512)
            f.write(lab)
    return patch


BSD_DISK = ["2048,40960,a5", "43008,8192,6"]
BSD_DEFAULT = ("Reading disklabel of d.img1  at sector 2049\nd.img1  contains no disklabel\n# d.img1 :\n"
               "type: ST506\ndisk: \nlabel: \nflags: \nbytes/sector: 512\nsectors/track: 63\n"
               "tracks/cylinder: 255\nsectors/cylinder: 16065\ncylinders: 8\nrpm: 3600\ninterleave: 1\n"
               "trackskew: 0\ncylinderskew: 0\nheadswitch: 0\t\t# milliseconds\n"
               "track-to-track seek: 0\t# milliseconds\ndrivedata: 0 \n4 partitions:\n"
               "#       start       end      size     fstype   [fsize bsize   cpg]\n"
               "  c:     2048     43007     40960     unused        0     0       \n"
               "  d:        0    128519    128520     unused        0     0       \n")
cases += [
    fd("bsd: no BSD partition", "b\nq\n", image(64 * MIB, CHAIN), stderr=None,
       stdout="There is no *BSD partition on d.img\n"),
    fd("bsd: a partition at sector 0 is refused", "b\nq\n", image(64 * MIB, patch=lambda p: zero_start_patch(p)),
       stderr=None, stdout=has("Partition d.img1  has invalid starting sector 0\n")),
    fd("bsd: default label written, FAT16 linked", "b\ny\nw\nx\n2\na\np\nw\nq\n", image(64 * MIB, BSD_DISK),
       stderr=None,
       stdout=BSD_DEFAULT + "Writing disklabel to d.img1 \nSyncing disks\nCalling ioctl() to re-read partition table\n"
       "\n4 partitions:\n#       start       end      size     fstype   [fsize bsize   cpg]\n"
       "  a:    43008     51199      8192     MS-DOS                      \n"
       "  c:     2048     43007     40960     unused        0     0       \n"
       "  d:        0    128519    128520     unused        0     0       \n"
       "Writing disklabel to d.img1 \nSyncing disks\nCalling ioctl() to re-read partition table\n",
       check=bsd_check(2049, [("a", 8192, 43008, 8), ("c", 40960, 2048, 0), ("d", 128520, 0, 0)])),
    fd("bsd: deleting d and c shrinks the count", "b\ny\nd\nd\np\nd\nc\np\nr\nq\n", image(64 * MIB, BSD_DISK),
       stderr=None, stdout=has("\n3 partitions:\n", "\n0 partitions:\n")),
    fd("bsd: too many partitions", "b\np\nq\n", image(64 * MIB, BSD_DISK, patch=bsd_patch(20)), stderr=None,
       stdout=has("Warning: too many partitions (20, maximum is 16)\n", "\n16 partitions:\n",
                  "  p:     3548      3647       100     4.2BSD        0     0     0 \n")),
    fd("bsd: a whole-disk label is listed", "", image(64 * MIB, patch=bsd_patch(2, True)), argv=("-l", "d.img"),
       stdout=summary("d.img", S64, 8) + "\nBSD label for device: d.img\n\n2 partitions:\n"
       "#       start       end      size     fstype   [fsize bsize   cpg]\n"
       "  a:     2048      2147       100     4.2BSD        0     0     0 \n"
       "  b:     2148      2247       100     4.2BSD        0     0     0 \n"),
]


def zero_start_patch(path):
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(bytes([0, 0, 0, 0, 0xa5, 0, 0, 0]) + struct.pack("<II", 0, 4096))
        f.seek(510)
        f.write(b"\x55\xaa")



# ---- Sun labels -------------------------------------------------------------

def sun_fixture(big=True, heads=64, secs=32, cyl=100, parts=(), good=True, size=100 * MIB):
    """A Sun label written with struct: parts are (index, type, flags, start cyl, sectors)."""
    o = ">" if big else "<"

    def patch(path):
        b = bytearray(512)
        b[0:4] = b"fixt"
        for i, t, fl, c, n in parts:
            b[142 + 4 * i + 1] = t
            b[142 + 4 * i + 3] = fl
            struct.pack_into(o + "II", b, 444 + 8 * i, c, n)
        struct.pack_into(o + "HHHHHHHH", b, 420, 5400, cyl + 2, 0, 0, 0, 0, 0, 0)
        struct.pack_into(o + "HHHH", b, 430, 1, cyl, 2, heads)
        struct.pack_into(o + "H", b, 438, secs)
        struct.pack_into(o + "H", b, 508, 0xDABE)
        x = 0
        for (w,) in struct.iter_unpack(o + "H", bytes(b[:510])):
            x ^= w
        struct.pack_into(o + "H", b, 510, x if good else x ^ 1)
        with open(path, "r+b") as f:
            f.write(b)
    return image(size, patch=patch)


def sun_is(text, geometry, parts, flags=None):
    """The label on d.img: big-endian magic, XOR 0, text, (rpm, pcyl, alt, heads, sectors,
    cylinders), partitions [(start cyl, sectors, type)] for slots 1-8."""
    def check(work, _r):
        with open(os.path.join(work, "d.img"), "rb") as f:
            b = f.read(512)
        if b[508:510] != b"\xda\xbe":
            return f"magic {b[508:510]!r}"
        x = 0
        for (w,) in struct.iter_unpack(">H", b):
            x ^= w
        if x:
            return f"checksum xor {x:#x}"
        got_text = b[:128].rstrip(b"\0").decode()
        if got_text != text:
            return f"text {got_text!r}"
        rpm, pcyl = struct.unpack_from(">HH", b, 420)
        ncyl, alt, hd, sec = struct.unpack_from(">HHHH", b, 432)
        if (rpm, pcyl, alt, hd, sec, ncyl) != geometry:
            return f"geometry {(rpm, pcyl, alt, hd, sec, ncyl)}"
        got = [struct.unpack_from(">II", b, 444 + 8 * i) + (b[143 + 4 * i],) for i in range(8)]
        want = list(parts) + [(0, 0, 0)] * (8 - len(parts))
        if got != want:
            return f"partitions {got} != {want}"
        if flags is not None and [b[145 + 4 * i] for i in range(8)] != flags:
            return f"flags {[b[145 + 4 * i] for i in range(8)]}"
        p = subprocess.run(["blkid", "-p", "-s", "PTTYPE", "-o", "value", os.path.join(work, "d.img")],
                           stdout=subprocess.PIPE)
        return None if p.stdout == b"sun\n" else f"blkid: {p.stdout!r}"
    return check


def ends(text):
    return lambda err: err.endswith(text.encode())


def both_has(text, last):
    return lambda err: text.encode() in err and err.endswith(last.encode())


SUN_NEW = ("Building a new sun disklabel. Changes will remain in memory only,\nuntil you decide to write them. "
           "After that the previous content\nwon't be recoverable.\n\n")
CUSTOM = "s\n0\n64\n32\n{cyl}\n\n\n\n\n\n"
SUN_HEAD = "Device Flag    Start       End    Blocks   Id  System\n"
SUN_100 = ("\nDisk d.img (Sun disk label): 64 heads, 32 sectors, 100 cylinders\n"
           "Units = sectors of 1 * 512 bytes\n\n" + SUN_HEAD +
           "d.img1             0    135168     67584   83  Linux native\n"
           "d.img2  u     135168    204800     34816   82  Linux swap\n"
           "d.img3             0    204800    102400    5  Whole disk\n")
SUN_100_PARTS = [(0, 135168, 0x83), (66, 69632, 0x82), (0, 204800, 5)]
SUN_GEO_100 = (5400, 102, 2, 64, 32, 100)

cases += [
    fd("sun: custom label on 100 MB, root two thirds", CUSTOM.format(cyl=100) + "p\nw\n", image(100 * MIB),
       stdout=has(SUN_NEW, "   s   IOMEGA Jaz\n", "   h   SUN0104\n", "Using default value 102\n", SUN_100,
                  "The partition table has been altered.\n"),
       stderr=ends(REREAD), status=1,
       check=sun_is("Linux custom cyl 100 alt 2 hd 64 sec 32", SUN_GEO_100, SUN_100_PARTS,
                    [0, 1, 0, 0, 0, 0, 0, 0])),
    fd("sun: 1 GB custom label, swap is the last 50 MB", CUSTOM.format(cyl=1024) + "w\n", image(1024 * MIB),
       stderr=ends(REREAD), status=1,
       check=sun_is("Linux custom cyl 1024 alt 2 hd 64 sec 32", (5400, 1026, 2, 64, 32, 1024),
                    [(0, 974 * 2048, 0x83), (974, 102400, 0x82), (0, 2097152, 5)])),
    fd("sun: drive type row", "s\nx\nA\nw\n", image(100 * MIB),
       stdout=has("You may change all the disk params from the x menu\n"),
       stderr=both_has("Select type (? for auto, 0 for custom): " * 2, REREAD), status=1,
       check=sun_is("Quantum ProDrive 80S cyl 832 alt 2 hd 6 sec 34", (3662, 834, 2, 6, 34, 832),
                    [(0, 554 * 204, 0x83), (554, 278 * 204, 0x82), (0, 832 * 204, 5)])),
    fd("sun: big-endian label listed, checksum good", "p\nx\np\nq\n",
       sun_fixture(parts=[(0, 0x83, 0, 0, 135168), (1, 0x82, 0x11, 66, 69633), (2, 5, 0, 0, 204800)]),
       stdout=has("d.img2  ur    135168    204801     34816+  82  Linux swap\n",
                  "64 heads, 32 sectors, 5400 rpm\n100 cylinders, 2 alternate cylinders, 102 physical cylinders\n"
                  "0 extra sects/cyl, interleave 1:1\nfixt\n"),
       stderr=None),
    fd("sun: little-endian label, wrong checksum", "p\nq\n",
       sun_fixture(big=False, heads=16, secs=8, cyl=50, good=False, parts=[(0, 0x83, 0, 10, 1280)]),
       stdout=has("Detected sun disklabel with wrong checksum.\n",
                  "255 heads, 63 sectors, 12 cylinders\n",
                  "d.img1        160650    161930       640   83  Linux native\n"),
       stderr=None),
    fd("sun: little-endian label, good checksum, geometry from the label", "p\nq\n",
       sun_fixture(big=False, heads=16, secs=8, cyl=50, parts=[(0, 0x83, 0, 10, 1280)]),
       stdout=has("(Sun disk label): 16 heads, 8 sectors, 50 cylinders\n",
                  "d.img1          1280      2560       640   83  Linux native\n"),
       stderr=None),
    fd("sun: delete, verify gaps, re-add with defaults", CUSTOM.format(cyl=100) +
       "d\n2\nd\n3\nv\nn\n2\n\n\nv\nn\n3\n\n\nw\n", image(100 * MIB),
       stdout=has("If you want to maintain SunOS/Solaris compatibility, consider leaving this\n"
                  "partition as Whole disk (5), starting at 0, with 204800 sectors\n",
                  "partition as Whole disk (5), starting at 0, with 204800 sectors\nUnused gap - sectors 135168-204799\n"
                  "Using default value 135168\n"),
       stderr=both_has("First sector (0-204799, default 135168): "
                       "Last sector or +size or +sizeM or +sizeK (135168-204800, default 204800): ", REREAD),
       status=1,
       check=sun_is("Linux custom cyl 100 alt 2 hd 64 sec 32", SUN_GEO_100,
                    [(0, 135168, 0x83), (66, 69632, 0x83), (0, 204800, 5)])),
    fd("sun: new partition rules", CUSTOM.format(cyl=100) + "n\n1\nd\n2\nn\n2\n100\n\n\nn\n4\n", image(100 * MIB),
       stdout=has("Partition 1 is already defined, delete it before re-adding\n",
                  "Sector 2048 is already allocated\n",
                  "Other partitions already cover the whole disk.\nDelete/shrink them before retry.\n"),
       stderr=None),
    fd("sun: type rules and the YES question", CUSTOM.format(cyl=100) +
       "t\n1\n82\nno\nt\n3\n83\nt\n1\n82\nYES\nt\n2\n83\nw\n", image(100 * MIB),
       stdout=has("Consider leaving partition 3 as Whole disk (5),\nas SunOS/Solaris expects it and even Linux likes it\n",
                  "Changed system type of partition 1 to 82 (Linux swap)\n"),
       stderr=ends(REREAD), status=1,
       check=sun_is("Linux custom cyl 100 alt 2 hd 64 sec 32", SUN_GEO_100,
                    [(0, 135168, 0x82), (66, 69632, 0x83), (0, 204800, 0x83)], [1, 0, 0, 0, 0, 0, 0, 0])),
    fd("sun: listed by -l", "", sun_fixture(parts=[(0, 0x83, 0, 0, 204800)]), argv=("-l", "d.img"),
       stdout="\nDisk d.img (Sun disk label): 64 heads, 32 sectors, 100 cylinders\n"
              "Units = sectors of 1 * 512 bytes\n\n" + SUN_HEAD +
              "d.img1             0    204800    102400   83  Linux native\n", stderr=""),
]

# ---- SGI volume headers --------------------------------------------------------

def sgi_label(big=True, parts=(), boot=0, swap=1, bootfile=b"/unix", dirs=(), good=True, geo=(16, 32, 256)):
    """An SGI volume header written with struct: parts are (index, first block, blocks, type),
    dirs (index, name, first block, bytes)."""
    o = ">" if big else "<"
    b = bytearray(512)
    struct.pack_into(o + "IHH", b, 0, 0x0BE5A941, boot, swap)
    b[8:8 + len(bootfile)] = bootfile
    heads, secs, cyl = geo
    struct.pack_into(o + "H", b, 28, cyl)
    struct.pack_into(o + "H", b, 32, heads)
    struct.pack_into(o + "HHH", b, 38, secs, 512, 1)
    for i, name, first, size in dirs:
        b[72 + 16 * i:72 + 16 * i + len(name)] = name
        struct.pack_into(o + "II", b, 72 + 16 * i + 8, first, size)
    for i, first, blocks, t in parts:
        struct.pack_into(o + "III", b, 312 + 12 * i, blocks, first, t)
    total = sum(w for (w,) in struct.iter_unpack(o + "I", bytes(b)))
    struct.pack_into(o + "I", b, 504, (1 - total if not good else -total) & 0xFFFFFFFF)
    return bytes(b)


def sgi_fixture(**kw):
    def patch(path):
        with open(path, "r+b") as f:
            f.write(sgi_label(**kw))
    return image(64 * MIB, patch=patch)


def sgi_is(parts, big=True, boot=0, swap=1, bootfile="/unix", dirs=None, info_at=None):
    """The header on d.img: magic, word sum 0, boot and swap partition, boot file, the
    partitions [(index, first, blocks, type)] (all others empty), the directory entries
    [(index, name, first, bytes)], the information block written at `info_at`."""
    o = ">" if big else "<"

    def check(work, _r):
        with open(os.path.join(work, "d.img"), "rb") as f:
            b = f.read(4096)
        if struct.unpack_from(o + "I", b)[0] != 0x0BE5A941:
            return f"magic {b[:4]!r}"
        if sum(w for (w,) in struct.iter_unpack(o + "I", b[:512])) & 0xFFFFFFFF:
            return "checksum"
        if struct.unpack_from(o + "HH", b, 4) != (boot, swap):
            return f"boot, swap {struct.unpack_from(o + 'HH', b, 4)}"
        if b[8:24].rstrip(b"\0").decode() != bootfile:
            return f"boot file {b[8:24]!r}"
        got = [(i,) + struct.unpack_from(o + "III", b, 312 + 12 * i) for i in range(16)]
        got = [(i, first, blocks, t) for i, blocks, first, t in got if blocks or first or t]
        if got != sorted(parts):
            return f"partitions {got} != {sorted(parts)}"
        if dirs is not None:
            d = [(i, b[72 + 16 * i:80 + 16 * i].rstrip(b"\0").decode()) + struct.unpack_from(o + "II", b, 80 + 16 * i)
                 for i in range(15)]
            d = [e for e in d if e[1] or e[2] or e[3]]
            if d != dirs:
                return f"directory {d} != {dirs}"
        if info_at is not None:
            blk = b[info_at * 512:info_at * 512 + 512]
            if (struct.unpack_from(o + "IIHH", blk, 12) != (0, 0xFFFFFFFF, 0xFFFF, 1)
                    or struct.unpack_from(o + "I", blk)[0] != 0x00072959
                    or blk[94:123] != b"IBM OEM 0662S12         3 30\0"
                    or struct.unpack_from(o + "H", blk, 282)[0] != 0x1210
                    or blk[284:314] != b"Sfx version 5.3, Oct 18, 1994\0"):
                return "information block"
        if not big:
            return None  # blkid knows the big-endian header only
        p = subprocess.run(["blkid", "-p", "-s", "PTTYPE", "-o", "value", os.path.join(work, "d.img")],
                           stdout=subprocess.PIPE)
        return None if p.stdout == b"sgi\n" else f"blkid: {p.stdout!r}"
    return check


SGI_NEW = ("Building a new SGI disklabel. Changes will remain in memory only,\nuntil you decide to write them. "
           "After that the previous content\nwon't be recoverable.\n\n"
           "Warning: BLKGETSIZE ioctl failed on d.img.  Using geometry cylinder value of 256.\n"
           "This value may be truncated for devices > 33.8 GB.\n")
SGI_HEAD = "----- partitions -----\nPt#   Device  Info     Start       End   Sectors  Id  System\n"
SGI_STD = [(8, 0, 2560, 0), (10, 0, 131072, 6)]
SGI_GAPS = dict(parts=[(10, 0, 131072, 6), (8, 0, 2560, 0), (0, 2560, 10240, 0x83), (2, 20480, 8192, 0x83)],
                dirs=[(0, b"sgilabel", 2, 512), (3, b"sash", 4, 40960)])
SGI_GAPS_LIST = (SGI_HEAD +
                 " 1:   d.img1  boot      2560     12799     10240  83  Linux native\n"
                 " 3:   d.img3           20480     28671      8192  83  Linux native\n"
                 " 9:   d.img9               0      2559      2560   0  SGI volhdr\n"
                 "11:   d.img11              0    131071    131072   6  SGI volume\n"
                 "----- Bootinfo -----\nBootfile: /unix\n----- Directory Entries -----\n"
                 " 0: sgilabel   sector    2 size     512\n"
                 " 3: sash       sector    4 size   40960\n")
SGI = ("-H", "16", "-S", "32", "d.img")
CONSIDER = "Consider leaving partition 9 as volume header (0),\nand partition 11 as entire volume (6)as IRIX expects it\n"
YES9 = ("It is highly recommended that the partition at offset 0\nis of type \"SGI volhdr\", the IRIX system will rely "
        "on it to\nretrieve from its directory standalone tools like sash and fx.\nOnly the \"SGI volume\" entire disk "
        "section may violate this.\nType YES if you are sure about tagging this partition differently.\n")

cases += [
    fd("sgi: new label from the expert menu, listings, verify, help", "x\ng\np\nr\np\nv\nm\nx\nw\n",
       image(64 * MIB), argv=SGI,
       stdout=has(SGI_NEW,
                  "\nDisk d.img (SGI disk label): 16 heads, 32 sectors\n256 cylinders, 256 physical cylinders\n"
                  "0 extra sects/cyl, interleave 1:1\n/unix\nUnits = sectors of 1 * 512 bytes\n\n" + SGI_HEAD,
                  "\nDisk d.img (SGI disk label): 16 heads, 32 sectors, 256 cylinders\n"
                  "Units = sectors of 1 * 512 bytes\n\n" + SGI_HEAD +
                  " 9:   d.img9               0      2559      2560   0  SGI volhdr\n"
                  "11:   d.img11              0    131071    131072   6  SGI volume\n"
                  "----- Bootinfo -----\nBootfile: /unix\n----- Directory Entries -----\n"
                  "Unused gap of 128512 sectors - sectors 2560-131071\n\n"
                  "The boot partition does not exist\n\nThe swap partition does not exist\n"
                  "Command Action\na\tselect bootable partition\nb\tedit bootfile entry\nc\tselect sgi swap partition\n"
                  "d\tdelete a partition\n",
                  "v\tverify the partition table\nw\twrite table to disk and exit\n\n"
                  "\tSorry, no experts menu for SGI partition tables available\n"
                  "The partition table has been altered.\n"),
       stderr=ends(REREAD), status=1, check=sgi_is(SGI_STD, dirs=[])),
    fd("sgi: the DOS partitions are kept, overlaps reported", "x\ng\nv\nr\nd\n1\nd\n9\nn\n9\n\n\nw\n",
       image(64 * MIB, ["2048,20480,83", "22528,40960,82"]), argv=SGI,
       stdout=has("Trying to keep parameters of partition 1\nTrying to keep parameters of partition 2\n"
                  "Partition overlap detected\nPartition overlap detected\n",
                  "Partitions 9 and 1 overlap by 512 sectors\nUnused gap of 67584 sectors - sectors 63488-131071\n"
                  "Using default value 0\nUsing default value 22527\n"),
       stderr=both_has("First sector (0-131071, default 0):  Last sector (0-22527, default 22527): ", REREAD),
       status=1, check=sgi_is([(1, 22528, 40960, 0x82), (8, 0, 22528, 0), (10, 0, 131072, 6)])),
    fd("sgi: gaps verified, new partitions fill them", "v\nn\n1\nn\n5\n25000\n30000\n+10M\nn\n2\n\n\nv\nw\n",
       sgi_fixture(**SGI_GAPS), argv=SGI,
       stdout=has("Unused gap of 7680 sectors - sectors 12800-20479\n"
                  "Unused gap of 102400 sectors - sectors 28672-131071\n\nThe swap partition does not exist\n",
                  "Partition 1 is already defined, delete it before re-adding\n",
                  "You will get a partition overlap on the disk. Fix it first!\n",
                  "Using default value 12800\nUsing default value 20479\n",
                  "Unused gap of 1328 sectors - sectors 28672-29999\n"
                  "Unused gap of 80592 sectors - sectors 50480-131071\n\nThe swap partition has no swap type\n"),
       stderr=both_has("First sector (12800-131071, default 12800):  Last sector (12800-20479, default 20479): ",
                       REREAD), status=1,
       check=sgi_is(SGI_GAPS["parts"] + [(1, 12800, 7680, 0x83), (4, 30000, 20480, 0x83)],
                    dirs=[(0, "sgilabel", 2, 512), (3, "sash", 4, 40960)], info_at=2)),
    fd("sgi: listed by -l, little-endian, wrong checksum", "", sgi_fixture(big=False, good=False, **SGI_GAPS),
       argv=("-l", "-H", "16", "-S", "32", "d.img"),
       stdout="Detected sgi disklabel with wrong checksum\n\nDisk d.img (SGI disk label): 16 heads, 32 sectors, "
              "256 cylinders\nUnits = sectors of 1 * 512 bytes\n\n" + SGI_GAPS_LIST, stderr=""),
    fd("sgi: type rules and the YES question, boot file, boot and swap, sgilabel entry",
       "t\n4\nt\n9\n82\nno\nt\n9\n82\nYES\nt\n11\n6\nt\n1\n82\nb\n/u\nb\nunix\nb\n/abcdefghijklmnopq\nb\n/unix\n"
       "b\n\nb\n/vmlinux\na\n3\nc\n1\nv\nw\n",
       sgi_fixture(big=False, parts=SGI_GAPS["parts"]), argv=SGI,
       stdout=has("Sorry you may change the Tag of non-empty partitions\n",
                  CONSIDER + CONSIDER + "Changed system type of partition 9 to 82 (Linux swap)\n",
                  "Changed system type of partition 1 to 82 (Linux swap)\n",
                  "\nInvalid Bootfile!\n\tThe bootfile must be an absolute non-zero pathname,\n"
                  "\te.g. \"/unix\" or \"/unix.save\".\n",
                  "\nBootfile must have a fully qualified pathname\n",
                  "\nName of Bootfile too long (>16 bytes)\n",
                  "\nThe current boot file is: /unix\n\nThe current boot file is: /unix\nBoot file unchanged\n",
                  "\nBe aware, that the bootfile is not checked for existence.\n\tSGI's default is \"/unix\" and "
                  "for backup \"/unix.save\".\n\n\tBootfile is changed to \"/vmlinux\"\n",
                  "Unused gap of 102400 sectors - sectors 28672-131071\n\nBe aware, that the bootfile is not checked "
                  "for existence.\n\tSGI's default is \"/unix\" and for backup \"/unix.save\".\n"
                  "\tYou have chosen an unusual boot file name\n"),
       stderr=both_has(YES9 + "\nCommand (m for help): Partition number (1-16): Hex code (type L to list codes): " +
                       YES9 + "\nCommand", REREAD), status=1,
       check=sgi_is([(10, 0, 131072, 6), (8, 0, 2560, 0x82), (0, 2560, 10240, 0x82), (2, 20480, 8192, 0x83)],
                    big=False, boot=2, swap=0, bootfile="/vmlinux", dirs=[])),
    fd("sgi: the i command adds the sgilabel entry and its block; o goes back to DOS", "i\nw\n",
       sgi_fixture(parts=SGI_STD), argv=SGI,
       stdout=has("\n 0 SGI volhdr              6 SGI volume              c SGI xlv               \n"),
       stderr=ends(REREAD), status=1, check=sgi_is(SGI_STD, dirs=[(0, "sgilabel", 2, 512)], info_at=2)),
    fd("sgi: a new DOS table replaces the header", "o\nn\np\n1\n\n+1M\nw\n", sgi_fixture(parts=SGI_STD), argv=SGI,
       stderr=ends(REREAD), status=1, check=table_is((1, 32, 2048, 0x83))),
]


def filled(work):
    """A 64 MiB image whose first 8 KiB are 0xAA."""
    with open(os.path.join(work, "d.img"), "wb") as f:
        f.write(b"\xaa" * 8192)
        f.truncate(64 * MIB)


def kept_beyond_label(*ranges):
    """Bytes of the first 8 KiB outside the given (start, end) ranges are still 0xAA."""
    def check(work, _r):
        with open(os.path.join(work, "d.img"), "rb") as f:
            b = bytearray(f.read(8192))
        for a, z in ranges:
            b[a:z] = b"\xaa" * (z - a)
        return None if b == b"\xaa" * 8192 else "bytes beyond the label were written"
    return check


def dump_lines(n):
    return lambda out: len(re.findall(rb"^0x[0-9A-F]{3}:", out, re.M)) == n


cases += [
    fd("sun and sgi with 4 KiB sectors: only the 512-byte label is dumped and written",
       "s\n0\n64\n32\n100\n\n\n\n\n\nx\nd\nr\nw\n", filled, argv=("-b", "4096", "d.img"),
       stdout=dump_lines(32), stderr=ends(REREAD), status=1, check=kept_beyond_label((0, 512))),
    fd("dos with 4 KiB sectors: the rest of the first sector stays as it was", "o\nn\np\n1\n\n\nw\n", filled,
       argv=("-b", "4096", "d.img"), stderr=ends(REREAD), status=1, check=kept_beyond_label((0, 512))),
    fd("sgi with 4 KiB sectors: the header and the information block are 512 bytes",
       "x\ng\nd\nr\ni\nw\n", filled, argv=("-b", "4096", "-H", "16", "-S", "32", "d.img"),
       stdout=dump_lines(32), stderr=ends(REREAD), status=1, check=kept_beyond_label((0, 512), (1024, 1536))),
]

# On a partition-scanning loop device the kernel takes the reread request:
# status 0.
if have_namespaces() and os.geteuid() == 0 and os.path.exists("/dev/loop-control"):
    script = f"""
img=$WORK/d.img
truncate -s 64M $img
dev=$(losetup -fP --show $img) || exit 9
trap 'losetup -d $dev' EXIT
printf 'n\\np\\n1\\n\\n+10M\\nw\\n' | {shlex.quote(PEL)} fdisk $dev >/dev/null 2>&1; echo "fdisk $?"
sfdisk -d $dev | grep -c 'start= *63, size= *20480, type=83'
"""
    boot = f"""
mkdir $WORK/up $WORK/wk
mount -t overlay overlay -o lowerdir=/usr,upperdir=$WORK/up,workdir=$WORK/wk /usr || exit 9
mkdir -p /usr/ucb/mdec
printf FIRST > /usr/ucb/mdec/wdboot
{{ head -c 404 /dev/zero; printf SECOND; }} > /usr/ucb/mdec/bootwd
printf SECOND > /usr/ucb/mdec/bootbad; printf X > /usr/ucb/mdec/badboot
cd $WORK
printf 'b\\ny\\ni\\n\\nq\\n' | {shlex.quote(PEL)} fdisk d.img 2>/dev/null | tail -3
dd if=d.img bs=512 skip=2048 count=1 2>/dev/null | head -c 5
dd if=d.img bs=1 skip=$((2049 * 512 + 404)) count=6 2>/dev/null; echo
printf 'b\\ny\\ni\\nbad\\n' | {shlex.quote(PEL)} fdisk d.img >out 2>/dev/null; echo "status $?"; tail -2 out
"""
    cases.append(Case("bsd: bootstrap from /usr/ucb/mdec", ns_prefix() + ["sh", "-c", boot],
                      via_path=shutil.which("unshare"), setup=image(64 * MIB, ["2048,40960,a5"]),
                      stdout="... /usr/ucb/mdec/bootwd\nBootstrap installed on d.img1 \nSyncing disks\n"
                             "FIRSTSECOND\nstatus 1\n... /usr/ucb/mdec/bootbad\nBootstrap overlaps with disk label!\n",
                      stderr=""))
    cases.append(Case("write and reread on a loop device", ns_prefix() + ["sh", "-c", script],
                      via_path=shutil.which("unshare"), stdout="fdisk 0\n1\n"))

run_table(args, cases)
