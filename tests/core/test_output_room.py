#!/usr/bin/env python3
# The room an output file the user names (sort -o, shuf -o, uniq's
# OUTPUT, ed's w, vi's :w) needs, on file systems made in the case's
# directory and mounted in its own mount namespace.  A same-length
# rewrite fits where the old text was: on a full ext4 (for root, and for
# nobody beneath the root reserve), on a compressed btrfs with 8 MB free
# and on a full btrfs the file gets the whole new text.  Blocks the file
# shares with a reflinked copy are not freed by the cut: on XFS and btrfs
# with 512 KiB free the file keeps its old text and the writer names it.
# A sparse file at the largest size ext4 or tmpfs allows is written.  A
# catchable signal that ends the writer midway, or while the room is
# reserved past the old end before the old text goes, leaves no blocks
# past the file's end: midway the file holds all that the writes put
# there, and during the reservation its old text.  uniq under the file
# size limit says "File too large", writes up to the limit and stays
# alive, and uniq onto its own input that cannot tell whether the two are
# one file leaves the file as it was.
# ctest-resource-lock: loop
# ctest-parts: 3
import errno
import functools
import os
import re
import shlex
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (AS_NOBODY, Case, fs_works, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, reachable_program, read_text, run_table, usable_strace,
                        write_text)

args = main_args()
ROOT = os.geteuid() == 0
P = shlex.quote(args.pelmora)
P_ANY = shlex.quote(reachable_program(args.pelmora)) if ROOT else P
ENOSPC = os.strerror(28)
EFBIG = os.strerror(27)


def path(work, name):
    return os.path.join(work, name)


def numbered(count, step=1):
    """count lines of seven digits, 8 bytes each: the numbers below count
    in the order i * step % count (a permutation when step and count
    share no factor; 1 gives them sorted)."""
    return "".join(f"{i * step % count:07d}\n" for i in range(count))


# The old texts by name: seq 1 900000 (distinct lines, no two equal
# neighbours), and numbered permutations of 60,000 lines (480 KB), of
# 100,000 (800 KB), of 3,000,000 (24 MB) and of 5,400,000 (43 MB).
COUNTS = {"60k": 60000, "100k": 100000, "3M": 3000000, "5.4M": 5400000}


@functools.lru_cache(maxsize=None)
def text(name):
    """The text of that name, made once: an old text, or one followed by
    "sorted" (its lines sorted), "Y" (every 1 replaced by Y) or "ab" (every
    1 replaced by ab)."""
    old, _, how = name.partition(" ")
    if how in ("Y", "ab"):
        return text(old).replace("1", how)
    if how == "sorted":
        return numbered(COUNTS[old]) if old in COUNTS else "".join(lines_of(old))
    return numbered(COUNTS[old], 7919) if old in COUNTS else "".join(
        f"{i}\n" for i in range(1, 900001))


def lines_of(name):
    return sorted(text(name).splitlines(keepends=True))


EDKEYS = "1,$s/1/Y/g\nw\nq\nq\n"
VIKEYS = ":%s/1/Y/g\r:wq\r"


def setup_with(old):
    """A setup that puts the old text (by its name) into "old" and the keys
    ed and vi read beside it."""
    def setup(work):
        os.chmod(work, 0o755)
        write_text(work, "old", text(old))
        write_text(work, "edkeys", EDKEYS)
        write_text(work, "vikeys", VIKEYS)
    return setup


# A file system mounted on m in the case's directory, inside its own mount
# namespace; the case's script then runs in m.  uniq's spool goes to a
# directory beside the image ($TMPDIR), open to everyone as m is.  The
# command's status is printed and its errors go to standard error (the
# shell's own report of a signal that ended it does not: the command puts
# its errors aside itself); {AFTER} then copies the file the case looks
# at out of m.
SCRIPT = r'''
cd "$WORK" && mkdir spool && chmod 1777 spool && mkdir m && {MOUNT} && cd m && chmod 1777 . ||
  exit 99
export TMPDIR="$WORK/spool"
ulimit -c 0
{PREPARE}
{ sh -c {CMD}; echo "status $?"; } 2>/dev/null
{AFTER}
cat ../err >&2
'''
# Copies NAME out to "after" when it is of a size to compare; else writes
# its length into "after.size".
COPY_BACK = r'''
copy_back() {
  size=$(stat -c %s "$1")
  if [ "$size" -le 100000000 ]; then cp "$1" "$WORK/after"
  else echo "$size" > "$WORK/after.size"; fi
}
'''


# name: the mkfs command, image size and mount options (None: tmpfs).
# 300 MB is the smallest XFS mkfs.xfs makes, 109 MB the smallest btrfs.
FILE_SYSTEMS = {
    "ext4 without reserve": ("mkfs.ext4 -q -F -m 0", "64M", ""),
    "ext4": ("mkfs.ext4 -q -F", "64M", ""),
    "ext4 of 4 KiB blocks": ("mkfs.ext4 -q -F -b 4096", "64M", ""),
    "btrfs": ("mkfs.btrfs -q -f", "128M", ""),
    "btrfs compressed": ("mkfs.btrfs -q -f", "256M", ",compress-force=zstd"),
    "XFS": ("mkfs.xfs -q -f", "300M", ""),
    "tmpfs": None,
}


@functools.lru_cache(maxsize=None)
def available(fs):
    made = FILE_SYSTEMS[fs]
    ok = have_namespaces() if made is None else fs_works(*made)
    if not ok:
        print(f"SKIP: no {fs} file system mountable here: its cases skipped")
    return ok


def mount_line(fs):
    made = FILE_SYSTEMS[fs]
    if made is None:
        return "mount -t tmpfs tmpfs m"
    mkfs, size, options = made
    return (f"truncate -s {size} img && {mkfs} img >/dev/null && "
            f"mount -o loop{options} img m")


def image_case(name, fs, prepare, command, after, stdout, stderr, check, setup, timeout=300):
    script = SCRIPT
    for key, value in (("{MOUNT}", mount_line(fs)), ("{PREPARE}", COPY_BACK + prepare),
                       ("{CMD}", shlex.quote("exec 2>../err\n" + command)), ("{AFTER}", after)):
        script = script.replace(key, value)
    return Case(name, ns_prefix() + ["sh", "-c", script], via_path="/usr/bin/unshare",
                setup=setup, stdout=stdout, stderr=stderr, status=0, check=check,
                timeout=timeout)


def file_is(name, want):
    """The check that the file name in the case's directory holds the text
    want, or passes want when it is a function.  For "after", copied out
    only when small, "after.size" tells the length of a file too long."""
    def check(work, _result):
        if not os.path.exists(path(work, name)):
            if not os.path.exists(path(work, name + ".size")):
                return f"no {name}"
            return f"{name} is {read_text(work, name + '.size').strip()} bytes long"
        got = read_text(work, name)
        if (want(got) if callable(want) else got == want):
            return None
        return f"{name} holds {len(got)} bytes: {got[:30]!r}...{got[-30:]!r}"
    return check


def after_is(want):
    return file_is("after", want)


def named(name):
    """A test that a text is the one of that name (made when needed)."""
    return lambda got: got == text(name)


def permutation_of(name):
    return lambda got: sorted(got.splitlines(keepends=True)) == lines_of(name)


cases = []

# ---- A same-length rewrite on a full file system -----------------------------

# The disk filled to its last block by the user who then rewrites f.
FILL_ALL = r'''
cp ../old f && chown {OWNER} f && sync || exit 99
{AS}dd if=/dev/zero of=fill bs=1M 2>/dev/null; {AS}dd if=/dev/zero of=fill2 bs=1k 2>/dev/null
sync
[ "$(stat -f -c %a .)" = 0 ] && echo full
'''
# name, command in m (f is the file; {AS} runs it as the user who filled
# the disk), its new text (a name, or a test of it), the status and
# message when it fails for want of room (which a shared block gives).
REWRITES = [
    ("sort -o f f", "{AS}{P} sort -o f f", "seq sorted", 2,
     f"sort: can't write 'f': {ENOSPC}\n"),
    ("shuf -o f f", "{AS}{P} shuf -o f f", permutation_of("seq"), 1,
     f"shuf: can't write 'f': {ENOSPC}\n"),
    ("uniq f f", "{AS}{P} uniq f f", "seq", 1, f"uniq: can't write 'f': {ENOSPC}\n"),
    ("ed 1,$s/1/Y/g and w", "{AS}{P} ed -s f < ../edkeys", "seq Y", 1,
     f"ed: f: {ENOSPC}\nReally quit? "),
    ("vi :%s/1/Y/g and :wq",
     "{AS}env -u EXINIT HOME=\"$WORK\" LINES=10 COLUMNS=40 {P} vi f < ../vikeys >/dev/null",
     "seq Y", None, None),
]


# ext4 with no root reserve, filled by root; with the 5% reserve, filled
# by nobody, who rewrites f.
FULL = [("ext4 without reserve", "0", "", P)]
if ROOT:
    FULL.append(("ext4", "65534", AS_NOBODY, P_ANY))
for fs, owner, who, program in FULL:
    if not available(fs):
        continue
    for name, command, new, _status, _message in REWRITES:
        cases.append(image_case(
            f"{name} on a full {fs}{' by nobody' if who else ''} writes the whole new text",
            fs, FILL_ALL.replace("{OWNER}", owner).replace("{AS}", who),
            command.replace("{AS}", who).replace("{P}", program), "copy_back f",
            b"full\nstatus 0\n", b"", after_is(new if callable(new) else named(new)),
            setup_with("seq")))

# The room the cut frees on a compressed btrfs is what the old text took
# there: 8 MB of incompressible room beside it is enough.
LEAVE = r'''
cp ../old f && sync || exit 99
free=$(df -k --output=avail . | tail -1)
fallocate -l $(( (free - {KIB}) * 1024 )) fill && sync || exit 99
'''
if available("btrfs compressed"):
    cases.append(image_case(
        "sort -o f f of 42 MB on a compressed btrfs with 8 MB free writes the sorted file",
        "btrfs compressed", LEAVE.replace("{KIB}", "8192"), f"{P} sort -o f f", "copy_back f",
        b"status 0\n", b"", after_is(named("5.4M sorted")), setup_with("5.4M")))
if available("btrfs"):
    for name, command, new, _status, _message in REWRITES:
        if name.startswith("ed "):
            cases.append(image_case(
                f"{name} on a full btrfs writes the whole new text", "btrfs",
                FILL_ALL.replace("{OWNER}", "0").replace("{AS}", ""),
                command.replace("{AS}", "").replace("{P}", P), "copy_back f",
                b"full\nstatus 0\n", b"", after_is(named(new)), setup_with("seq")))

# ---- Blocks shared with a reflinked copy ---------------------------------------

SHARED = r'''
cp ../old f && cp --reflink=always f copy && sync || exit 99
free=$(df -k --output=avail . | tail -1)
fallocate -l $(( (free - 512) * 1024 )) fill && sync || exit 99
'''
for fs in ("XFS", "btrfs"):
    if not available(fs):
        continue
    for name, command, _new, status, message in REWRITES:
        if status is None:
            continue
        cases.append(image_case(
            f"{name} sharing its blocks on {fs} with 512 KiB free keeps the old text", fs,
            SHARED, command.replace("{AS}", "").replace("{P}", P), "copy_back f",
            f"status {status}\n".encode(), message.encode(), after_is(named("seq")),
            setup_with("seq")))

# ---- A sparse file at the largest size allowed ---------------------------------

# ext4 of 4 KiB blocks takes files of 16 TiB less 4 KiB; tmpfs of 2^63 - 1
# bytes.
EXT4_LARGEST = 17592186040320
SPARSE = "truncate -s {SIZE} big || exit 99\n"
SMALL_IN = "c\na\nb\n"
TWO_MB = numbered(250000, 7919)
# name, file system, length of big, command in m, its input, new text of
# big (or a test of it).
LARGEST = [
    ("sort -o", "ext4 of 4 KiB blocks", EXT4_LARGEST, f"{P} sort -o big ../in", SMALL_IN,
     "a\nb\nc\n"),
    ("shuf -o", "ext4 of 4 KiB blocks", EXT4_LARGEST, f"{P} shuf -o big ../in", SMALL_IN,
     lambda got: sorted(got.splitlines(keepends=True)) == ["a\n", "b\n", "c\n"]),
    ("ed w", "ext4 of 4 KiB blocks", EXT4_LARGEST, f"printf 'w big\\nq\\n' | {P} ed -s ../in",
     SMALL_IN, SMALL_IN),
    ("sort -o of 2 MB", "ext4 of 4 KiB blocks", EXT4_LARGEST - 45056, f"{P} sort -o big ../in",
     TWO_MB, numbered(250000)),
    ("sort -o", "tmpfs", 2**63 - 1, f"{P} sort -o big ../in", SMALL_IN, "a\nb\nc\n"),
]
for name, fs, size, command, given, new in LARGEST:
    if available(fs):
        cases.append(image_case(
            f"{name} onto a sparse file of {size} bytes on {fs} writes it", fs,
            SPARSE.replace("{SIZE}", str(size)), command, "copy_back big", b"status 0\n", b"",
            after_is(new), lambda work, given=given: write_text(work, "in", given)))

# ---- A signal midway gives the room back ---------------------------------------

# f of 3,000,000 lines (24 MB) on ext4 of 4 KiB blocks; a signal comes
# at the third write into it (strace injects it, and logs the calls into
# "calls" in the case's directory).  The writer ends by the signal; the
# old text went before the first write, so f holds the beginning of the
# new text that the writes put there, as many bytes as they returned;
# once the file system is mounted again f keeps no block past its end.
REMOUNT = r'''
cd .. && umount m && mount -o loop img m || exit 99
set -- $(stat -c '%s %b' m/{F})
if [ $(( $2 * 512 )) -le $(( ($1 + 4095) / 4096 * 4096 )) ]; then echo no blocks past its end
else echo "$(( $2 / 2 )) KiB of blocks for $1 bytes"; fi
cd m && copy_back {F}
'''
# Every signal that ends a process by default and that another process
# may send, by name, and by number the first, a middle and the last of
# the real-time ones the C library leaves to programs.
CATCHABLE = ["TERM", "INT", "HUP", "PIPE", "QUIT", "ALRM", "USR1", "USR2", "XFSZ", "XCPU",
             "VTALRM", "PROF", "IO", "PWR", "STKFLT", "34", "40", "64"]


# A write call as strace -y logs it: the path of the file written and the
# count the call returned.
WRITE_CALL = re.compile(r"(?:write|pwrite64)\(\d+<([^>]*)>, .*\) = (\d+)")


def written_into(work, name):
    """How many bytes the write calls logged in "calls" put into the file
    name in m."""
    target = os.path.join(os.path.realpath(work), "m", name)
    total = 0
    with open(path(work, "calls"), encoding="utf-8", errors="replace") as log:
        for line in log:
            call = WRITE_CALL.fullmatch(line.rstrip("\n"))
            if call and call.group(1) == target:
                total += int(call.group(2))
    return total


def after_written(new, name="f"):
    """The check that the file name, copied out to "after", holds the
    first bytes of the new text (by name), as many as the logged writes
    into it returned."""
    def check(work, result):
        if not os.path.exists(path(work, "calls")):
            return "no log of the calls: the command did not run"
        count = written_into(work, name)
        problem = after_is(text(new)[:count])(work, result)
        return problem and f"{problem} (the writes into {name} returned {count} bytes)"
    return check


def signal_of(sig):
    """strace's name of a signal, its number and its name in a case's."""
    if sig.isdigit():
        return sig, int(sig), f"signal {sig}"
    return f"SIG{sig}", int(getattr(signal, f"SIG{sig}")), f"SIG{sig}"


# name, command in m, the call it writes f with (uniq copies its spool
# with pwrite), the signals, the new text.  ed takes SIGINT and SIGHUP
# itself.
SIGNALLED = [
    ("sort -o f f", f"{P} sort -o f f", "write", CATCHABLE, "3M sorted"),
    ("ed w", f"{P} ed -s f < ../edkeys", "write", ["TERM", "USR1", "PWR", "40"], "3M Y"),
    ("uniq f f", f"{P} uniq f f", "pwrite64", ["TERM", "HUP", "VTALRM"], "3M"),
]

# The room a longer new text needs is reserved past the old end before the
# old text goes: the first fallocate.  SIGTERM comes on that call, before
# the cut.  The writer ends by it, the file holds its old text, all of it
# and nothing else, and keeps no block past its end.  shuf -o writes the
# numbers up to a million over a file of 18 bytes.
EIGHTEEN = "eighteen bytes of\n"
MILLION = 1000000


def room_setup(work):
    os.chmod(work, 0o755)
    write_text(work, "old", text("60k"))
    write_text(work, "in", text("100k"))
    write_text(work, "abkeys", "1,$s/1/ab/g\nw\nq\nq\n")
    write_text(work, "eighteen", EIGHTEEN)


# name, command in m, the file it writes, its old text.
ROOM_SIGNALLED = [
    ("sort -o f in (f of 60,000 lines, in of 100,000)", f"{P} sort -o f ../in", "f",
     text("60k")),
    ("ed 1,$s/1/ab/g and w", f"{P} ed -s f < ../abkeys", "f", text("60k")),
    ("shuf -i 1-1000000 -o fa (fa of 18 bytes)", f"{P} shuf -i 1-{MILLION} -o fa", "fa",
     EIGHTEEN),
]

strace, why = usable_strace()
if not strace:
    print(why)
elif available("ext4 of 4 KiB blocks"):
    for name, command, call, signals, new in SIGNALLED:
        for sig in signals:
            spec, number, called = signal_of(sig)
            cases.append(image_case(
                f"{name} ended by {called} midway keeps no blocks past its end",
                "ext4 of 4 KiB blocks", "cp ../old f && sync || exit 99\n",
                f"exec {strace} -qq -y -o \"$WORK/calls\" -e trace={call} "
                f"-e inject={call}:signal={spec}:when=3 {command}", REMOUNT.replace("{F}", "f"),
                f"status {128 + number}\nno blocks past its end\n".encode(), b"",
                after_written(new), setup_with("3M")))
    for name, command, written, old in ROOM_SIGNALLED:
        cases.append(image_case(
            f"{name} ended by SIGTERM while the room is reserved keeps no blocks past its end",
            "ext4 of 4 KiB blocks", "cp ../old f && cp ../eighteen fa && sync || exit 99\n",
            f"exec {strace} -qq -o /dev/null -e trace=fallocate "
            f"-e inject=fallocate:signal=SIGTERM:when=1 {command}",
            REMOUNT.replace("{F}", written), b"status 143\nno blocks past its end\n", b"",
            after_is(old), room_setup))

# ---- uniq under the file size limit ----------------------------------------------

# "ulimit -f" counts 512-byte blocks in sh: 2048 bytes.  f is longer than
# that already, and so is g.  The writes into f go on up to the limit.
LIMITED = f"ulimit -f 4; exec {P} uniq "
LIMIT = 4 * 512
SEQ_4000 = "".join(f"{i}\n" for i in range(1, 4001))
SEQ_3000 = "".join(f"{i}\n" for i in range(1, 3001))
DOUBLED = "".join(f"{i}\n{i}\n" for i in range(1, 3001))


def uniq_setup(work):
    write_text(work, "f", SEQ_4000)
    write_text(work, "in", DOUBLED)
    write_text(work, "g", DOUBLED)


cases += [
    Case("uniq past the file size limit says File too large", ["sh", "-c", LIMITED + "in f"],
         via_path="/bin/sh", setup=uniq_setup, stdout=b"",
         stderr=f"uniq: can't write 'f': {EFBIG}\n".encode(), status=1,
         check=file_is("f", SEQ_3000[:LIMIT])),
    Case("uniq onto its input past the file size limit keeps it", ["sh", "-c", LIMITED + "g g"],
         via_path="/bin/sh", setup=uniq_setup, stdout=b"",
         stderr=f"uniq: can't write 'g': {EFBIG}\n".encode(), status=1,
         check=file_is("g", DOUBLED)),
]

# ---- uniq onto its input, a stat call failing --------------------------------------

# Each of the program's own last four stat calls fails in turn (EIO;
# whichever of the calls it makes, each counted on its own; a dynamically
# linked build makes its loader's first): uniq writes the right text, or
# fails (status 1) with a line naming the error and leaves u as it was.
U_OLD = "a\na\nb\nc\nc\n"
U_NEW = "a\nb\nc\n"
U_FAILED = re.compile(rf"uniq: [^\n]*: {re.escape(os.strerror(errno.EIO))}\n")
STATS = "newfstatat,fstat,statx"
STAT_FAILS = r'''
printf '{OLD}' > u0 && {STRACE} -qq -o calls -e trace={STATS} {P} uniq u0 u0 || exit 99
last=$(wc -l < calls)
for i in 1 2 3 4; do
  n=$((last - 4 + i))
  mkdir $i && printf '{OLD}' > $i/u && cd $i || exit 99
  {STRACE} -qq -o /dev/null -e trace={STATS} -e inject={STATS}:error=EIO:when=$n \
    {P} uniq u u 2> err; echo $? > status; cd ..
done
'''


def stat_fails_check(work, _result):
    bad = []
    for n in range(1, 5):
        status = int(read_text(work, f"{n}/status"))
        err, got = read_text(work, f"{n}/err"), read_text(work, f"{n}/u")
        if status == 0 and err == "" and got == U_NEW:
            continue
        if status == 1 and U_FAILED.fullmatch(err) and got == U_OLD:
            continue
        bad.append(f"the last four stat calls, call {n} failing: status {status}, {err!r}, u {got!r}")
    return "; ".join(bad) or None


if strace:
    script = STAT_FAILS
    for key, value in (("{OLD}", U_OLD.replace("\n", "\\n")), ("{STRACE}", strace),
                       ("{STATS}", STATS), ("{P}", P)):
        script = script.replace(key, value)
    cases.append(Case("uniq u u with a stat call failing writes u right or leaves it",
                      ["sh", "-c", script], via_path="/bin/sh", stdout=b"", stderr=b"",
                      status=0, check=stat_fails_check))

run_table(args, cases)
