#!/usr/bin/env python3
# An output file the user names (sort -o, shuf -o, uniq's OUTPUT, ed's w)
# whose new text cannot fit or whose writing stops midway.  Without room
# (an ext4 file system with about 1 MiB free) the file keeps its old
# text, its blocks and the file system's free blocks; past the file size
# limit it keeps its old text and the writer says "File too large" with
# the file's name instead of dying of SIGXFSZ.  A write stopped by a
# signal or failing midway (strace injects both) leaves the old text or
# a cut-short new text, never the new text over the old one's tail, and
# the message names the file.  On btrfs, where a rewrite needs new room,
# sort -o f f with 8 MB free gives the whole sorted file or keeps the old.
# ctest-resource-lock: loop
import os
import shlex
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (AS_NOBODY, Case, fs_works, main_args, ns_prefix,  # noqa: E402
                        reachable_program, read_text, run_table, usable_strace,
                        write_text)

args = main_args()
P = shlex.quote(args.pelmora)
ROOT = os.geteuid() == 0
ENOSPC = os.strerror(28)
EFBIG = os.strerror(27)


def lines(prefix, numbers):
    return "".join(f"{prefix}{i:07d}\n" for i in numbers)


def path(work, name):
    return os.path.join(work, name)


def sh(script):
    return ["sh", "-c", script]


# The old text of f and the input: no line of one is a line of the other,
# and the new text is shorter than the old, so that new text written over
# the old one without the cut would show the old tail after it.
OLD = lines("o", range(20000))
IN = lines("n", range(15000, 0, -1))
UNIQ_OLD = "".join(line * 2 for line in OLD.splitlines(keepends=True))


def old_or_prefix(new, old=OLD):
    """The check of a stopped write: f holds the old text, or a beginning of
    the new one (new is the whole new text, or a function telling whether
    a text could begin it)."""
    begins = new if callable(new) else (lambda text: new.startswith(text))

    def check(work, _result):
        got = read_text(work, "f")
        if got == old or begins(got):
            return None
        return f"f is neither the old text nor a cut-short new one: {got[:30]!r}...{got[-30:]!r}"
    return check


def shuffled_input_begins(text):
    """Whether text could begin a shuffle of IN: whole lines of IN, each
    once, then perhaps the beginning of one more."""
    whole = text.splitlines(keepends=True)
    if whole and not whole[-1].endswith("\n"):
        whole.pop()
    return set(whole) <= set(IN.splitlines(keepends=True)) and len(set(whole)) == len(whole)


def base(work, old=OLD):
    write_text(work, "f", old)
    write_text(work, "in", IN)


# name, command in the case's directory, what it reads on its input, the
# status after a failed write, the message start before the error text,
# what it does to f, the text of f before it, and the system call it
# writes f with (uniq copies its spool into the file with pwrite).
WRITERS = [
    ("sort -o", f"{P} sort -o f in", "", 2, "sort: can't write 'f'", "".join(sorted(
        IN.splitlines(keepends=True))), OLD, "write"),
    ("shuf -o", f"{P} shuf -o f in", "", 1, "shuf: can't write 'f'", shuffled_input_begins, OLD,
     "write"),
    ("uniq OUTPUT", f"{P} uniq in f", "", 1, "uniq: can't write 'f'", IN, OLD, "write"),
    ("uniq onto its input", f"{P} uniq f f", "", 1, "uniq: can't write 'f'", OLD, UNIQ_OLD,
     "pwrite64"),
    ("ed 1d and w", f"{P} ed -s f", "1d\nw\nq\nq\n", 1, "ed: f", OLD[9:], OLD, "write"),
]

cases = []
strace, why = usable_strace()
if not strace:
    print(why)
for name, command, stdin, status, message, new, old, call in WRITERS if strace else []:
    for when in (2, 3):
        inject = f"exec {strace} -qq -o /dev/null -e trace={call} -e inject={call}:"
        setup = (lambda w, old=old: base(w, old))
        if name != "uniq OUTPUT":
            # uniq cut its OUTPUT before writing it already.
            cases.append(Case(
                f"{name} killed at write {when} leaves no mixed file",
                sh(inject + f"signal=SIGKILL:when={when} {command}"), stdin=stdin,
                via_path="/bin/sh", setup=setup, stdout=None, stderr=b"", status=137,
                check=old_or_prefix(new, old)))
        cases.append(Case(
            f"{name} failing at write {when} names the file and stops there",
            sh(inject + f"error=ENOSPC:when={when} {command}"), stdin=stdin,
            via_path="/bin/sh", setup=setup, stdout=None,
            stderr=lambda got, message=message: got.startswith(f"{message}: {ENOSPC}\n".encode()),
            status=status, check=old_or_prefix(new, old)))

# The file size limit (2,000,000 bytes) is below the new text: the old
# text stays, with or without SIGXFSZ ignored.
BIG_OLD = lines("o", range(500000))
BIG_IN = lines("n", range(350000, 0, -1))


def limit_setup(work):
    write_text(work, "f", BIG_OLD)
    write_text(work, "in", BIG_IN)


def old_kept(old):
    def check(work, _result):
        return None if read_text(work, "f") == old else "f lost its old text"
    return check


LIMITED = "exec prlimit --fsize=2000000 "
for name, command, status, message, ignored in (
        ("sort -o", f"{LIMITED}{P} sort -o f in", 2, "sort: can't write 'f'", False),
        ("shuf -o", f"{LIMITED}{P} shuf -o f in", 1, "shuf: can't write 'f'", False),
        ("ed w with SIGXFSZ ignored", f"trap '' XFSZ; printf '0r in\\nw\\nq\\nq\\n' | "
         f"{LIMITED}{P} ed -s f", 1, "ed: f", True),
        ("ed w", f"printf '0r in\\nw\\nq\\nq\\n' | {LIMITED}{P} ed -s f", 1, "ed: f", False)):
    if shutil.which("prlimit"):
        cases.append(Case(
            f"{name} past the file size limit keeps the old text", sh(command),
            via_path="/bin/sh", setup=limit_setup, stdout=None,
            stderr=lambda got, message=message: got.startswith(
                f"{message}: {EFBIG}\n".encode()),
            status=status, check=old_kept(BIG_OLD)))

# A 32 MB ext4 file system (made in the case's directory, mounted in its
# own mount namespace) with little room left (LEAVE KiB for users other
# than root, 5% more for root), f of 4 MB (all data, or with holes) and
# a longer new text: the reservation fails, and f keeps its text and its
# blocks, and the file system its free blocks.  Root's writes are told
# there is no room before anything is reserved; nobody's get as far as
# the reservation, which finds only the blocks that are not root's.
EXT4 = r'''
cd "$WORK" && chmod 755 . && truncate -s 32M img && mkfs.ext4 -q -F img && mkdir m &&
mount -o loop img m || exit 99
head -c {SIZE} big > in
cd m && {MAKE} && chown 65534 f && sync || exit 99
free=$(df -k --output=avail . | tail -1)
head -c $(( (free - {LEAVE}) * 1024 )) /dev/zero > fill || exit 99
sync; stat -f -c %f . > ../free; stat -c %b f > ../blocks; cp f ../f
{CMD}; echo "status $?"
sync
stat -f -c %f . | cmp -s - ../free && echo free blocks kept
stat -c %b f | cmp -s - ../blocks && echo blocks kept
cmp -s f ../f && echo old kept
'''


def ext4_setup(work):
    write_text(work, "old", lines("o", range(500000)))
    write_text(work, "big", lines("n", range(900000, 0, -1))[:8000000])


DENSE = "head -c 4000000 ../old > f"
# 4 MB with 3.5 MB of data at 500 KB, a hole before it and after.
SPARSE = ("truncate -s 4000000 f && "
          "head -c 3500000 ../old | dd of=f bs=1k seek=500 conv=notrunc status=none")
P_ANY = shlex.quote(reachable_program(args.pelmora)) if ROOT else P
# name, command, status, message, how f is made, KiB left, new length
EXT4_WRITERS = [
    ("sort -o", f"{P} sort -o f ../in", 2, "sort: can't write 'f'", DENSE, 1024, 8000000),
    ("shuf -o", f"{P} shuf -o f ../in", 1, "shuf: can't write 'f'", DENSE, 1024, 8000000),
    ("ed r and w", f"printf 'r ../in\\nw\\nq\\nq\\n' | {P} ed -s f", 1, "ed: f", DENSE, 1024,
     8000000),
]
if ROOT:
    EXT4_WRITERS += [
        ("sort -o by another user", f"{AS_NOBODY}{P_ANY} sort -o f ../in", 2,
         "sort: can't write 'f'", DENSE, 256, 5000000),
        ("sort -o onto a sparse file by another user", f"{AS_NOBODY}{P_ANY} sort -o f ../in", 2,
         "sort: can't write 'f'", SPARSE, 256, 5000000),
        ("ed r and w by another user",
         f"printf 'r ../in\\nw\\nq\\nq\\n' | {AS_NOBODY}{P_ANY} ed -s f", 1, "ed: f", DENSE,
         256, 5000000),
    ]
if fs_works("mkfs.ext4 -q -F", "32M"):
    for name, command, status, message, make, leave, size in EXT4_WRITERS:
        script = EXT4
        for key, value in (("{CMD}", command), ("{MAKE}", make), ("{LEAVE}", str(leave)),
                           ("{SIZE}", str(size))):
            script = script.replace(key, value)
        cases.append(Case(
            f"{name} without room on ext4 gives back what it reserved",
            ns_prefix() + sh(script), via_path="/usr/bin/unshare", setup=ext4_setup,
            stdout=f"status {status}\nfree blocks kept\nblocks kept\nold kept\n".encode(),
            stderr=lambda got, message=message: got.startswith(f"{message}: {ENOSPC}\n".encode()),
            status=0, timeout=120))
else:
    print("no ext4 file system on a loop device here: those cases skipped")

# btrfs with 8 MB free and f of 40 MB: rewriting the file needs new room,
# which its cut gives.  f becomes the whole sorted text, or keeps the old
# one with a message naming it.
BTRFS = r'''
cd "$WORK" && truncate -s 128M img && mkfs.btrfs -q img >/dev/null && mkdir m &&
mount -o loop img m || exit 99
cd m && cp ../old f && sync || exit 99
free=$(df -k --output=avail . | tail -1)
head -c $(( (free - 8192) * 1024 )) /dev/zero > fill 2>/dev/null
sync
{P} sort -o f f 2> ../err; echo "status $?"
if cmp -s f ../sorted; then echo sorted
elif cmp -s f ../old && grep -q "^sort: can't write 'f': " ../err; then echo old kept; fi
'''
BTRFS_LINES = 4400000


def btrfs_setup(work):
    # A permutation of the numbers below BTRFS_LINES (its step and size
    # share no factor).
    with open(path(work, "old"), "w") as f:
        f.write("".join(f"{i * 7919 % BTRFS_LINES:08d}\n" for i in range(BTRFS_LINES)))
    with open(path(work, "sorted"), "w") as f:
        f.write("".join(f"{i:08d}\n" for i in range(BTRFS_LINES)))


if fs_works("mkfs.btrfs -q -f", "128M"):
    cases.append(Case(
        "sort -o f f on a nearly full btrfs gives the sorted file or keeps the old",
        ns_prefix() + sh(BTRFS.replace("{P}", P)), via_path="/usr/bin/unshare",
        setup=btrfs_setup, stdout=lambda got: got in (b"status 0\nsorted\n",
                                                      b"status 2\nold kept\n"),
        stderr=b"", status=0, timeout=300))
else:
    print("no btrfs file system on a loop device here: that case skipped")

run_table(args, cases)
