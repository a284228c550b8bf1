#!/usr/bin/env python3
# An output file the user names (sort -o, shuf -o, uniq's OUTPUT, ed's w)
# is opened for writing and written: a symbolic link is followed and stays
# a link, a link to nothing makes the file where it points, a link into a
# missing directory fails as the open does, every hard link sees the new
# text (also when the output is the input under another name), the file
# keeps its inode (another holder of it writes after the new text, a file
# reached through /proc/self/fd is the caller's own), a device stays a
# device, the file keeps its owner and mode when another user writes it,
# and a file in a directory its writer may not add to, in an append-only
# directory or bind-mounted over another is still written.  On a full file
# system the file keeps its old text under every name, or gets the whole
# new one; on a nearly full one it takes the new text in place.  uniq onto
# its own input spools under $TMPDIR.  ed's failed writes leave no
# descriptor open.
import os
import shlex
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (AS_NOBODY, Case, have_namespaces, main_args, ns_prefix,  # noqa: E402
                        reachable_program, read_line, run_table)

args = main_args()
ROOT = os.geteuid() == 0
# As root some cases run as nobody: a copy that user can reach.
P = shlex.quote(reachable_program(args.pelmora) if ROOT else args.pelmora)
OLD = "old text\n"
IN = "b\na\na\n"


def same_lines(text):
    return sorted(text.splitlines())


# name, command writing OUT from the input INP, what it writes from IN,
# and how two outputs are compared (shuf's order is its own).
WRITERS = [
    ("sort -o", "{P} sort -o {OUT} {INP}", "a\na\nb\n", str),
    ("shuf -o", "{P} shuf -o {OUT} {INP}", IN, same_lines),
    ("uniq OUTPUT", "{P} uniq {INP} {OUT}", "b\na\n", str),
    ("ed w", "printf 'w {OUT}\\nq\\n' | {P} ed -s {INP}", IN, str),
]


def command(template, out, inp="in", prefix=""):
    return template.format(P=prefix + P, OUT=out, INP=inp)


def path(work, name):
    return os.path.join(work, name)


def text_of(work, name):
    with open(path(work, name)) as f:
        return f.read()


def write(work, name, text, mode=0o644):
    with open(path(work, name), "w") as f:
        f.write(text)
    os.chmod(path(work, name), mode)


def base(work):
    write(work, "in", IN)


def holds(expected, same, name):
    def check(work):
        if not os.path.isfile(path(work, name)):
            return f"{name} is not a file"
        got = text_of(work, name)
        return None if same(got) == same(expected) else f"{name} holds {got!r}"
    return check


def is_link(name, to):
    def check(work):
        p = path(work, name)
        if not os.path.islink(p):
            return f"{name} is no longer a link"
        return None if os.readlink(p) == to else f"{name} points to {os.readlink(p)!r}"
    return check


def entries(directory, want):
    def check(work):
        got = sorted(os.listdir(path(work, directory)))
        return None if got == sorted(want) else f"{directory} holds {got}"
    return check


def owned(name, uid, mode):
    def check(work):
        st = os.lstat(path(work, name))
        got = (st.st_uid, stat.S_IMODE(st.st_mode))
        return None if got == (uid, mode) else f"{name} has owner and mode {got}"
    return check


def one_file(work):
    a, b = os.lstat(path(work, "h1")), os.lstat(path(work, "h2"))
    return None if (a.st_ino, a.st_nlink) == (b.st_ino, 2) else "h1 and h2 are split"


def all_of(*checks):
    def check(work, result):
        if result.stderr:
            return f"stderr {result.stderr!r}"
        for c in checks:
            problem = c(work)
            if problem:
                return problem
        return None
    return check


def linked_setup(work):
    base(work)
    os.mkdir(path(work, "sub"))
    write(work, "sub/t", OLD)
    os.symlink("sub/t", path(work, "l"))


def dangling_setup(work):
    base(work)
    os.mkdir(path(work, "sub"))
    os.symlink("sub/new", path(work, "l"))


def hard_setup(work):
    base(work)
    write(work, "h1", OLD)
    os.link(path(work, "h1"), path(work, "h2"))


def input_hard_setup(work):
    write(work, "h1", IN)
    os.link(path(work, "h1"), path(work, "h2"))


def device_setup(work):
    base(work)
    os.mknod(path(work, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def others_file_setup(work):
    base(work)
    os.chmod(work, 0o777)
    write(work, "f", OLD, 0o666)


def closed_dir_setup(work):
    base(work)
    os.chmod(work, 0o755)
    os.mkdir(path(work, "d"))
    write(work, "d/f", OLD, 0o644)
    os.chown(path(work, "d/f"), 65534, 65534)


def is_device(work):
    return None if stat.S_ISCHR(os.lstat(path(work, "null")).st_mode) else "null was replaced"


def sh(script):
    return ["sh", "-c", script]


cases = []
for name, template, out, same in WRITERS:
    cases += [
        Case(f"{name} writes through a symbolic link", sh(command(template, "l")),
             via_path="/bin/sh", setup=linked_setup, stdout=None, stderr=None,
             check=all_of(holds(out, same, "sub/t"), is_link("l", "sub/t"),
                          entries("sub", ["t"]), entries(".", ["in", "l", "sub"]))),
        Case(f"{name} makes the file a link to nothing names", sh(command(template, "l")),
             via_path="/bin/sh", setup=dangling_setup, stdout=None, stderr=None,
             check=all_of(holds(out, same, "sub/new"), is_link("l", "sub/new"),
                          entries("sub", ["new"]))),
        Case(f"{name} writes every hard link", sh(command(template, "h1")),
             via_path="/bin/sh", setup=hard_setup, stdout=None, stderr=None,
             check=all_of(holds(out, same, "h1"), one_file,
                          entries(".", ["h1", "h2", "in"]))),
    ]
    if name != "ed w":
        # The input is the output under another name: read whole first.
        cases.append(Case(
            f"{name} onto its input's other name", sh(command(template, "h2", "h1")),
            via_path="/bin/sh", setup=input_hard_setup, stdout=None, stderr=None,
            check=all_of(holds(out, same, "h1"), one_file, entries(".", ["h1", "h2"]))))
    if ROOT:
        cases += [
            Case(f"{name} writes a device and leaves it one", sh(command(template, "null")),
                 via_path="/bin/sh", setup=device_setup, stdout=None, stderr=None,
                 check=all_of(is_device, entries(".", ["in", "null"]))),
            Case(f"{name} by another user keeps the file's owner and mode",
                 sh(command(template, "f", prefix=AS_NOBODY)), via_path="/bin/sh",
                 setup=others_file_setup, stdout=None, stderr=None,
                 check=all_of(holds(out, same, "f"), owned("f", 0, 0o666),
                              entries(".", ["f", "in"]))),
            Case(f"{name} writes a file in a directory closed to its writer",
                 sh(command(template, "d/f", prefix=AS_NOBODY)), via_path="/bin/sh",
                 setup=closed_dir_setup, stdout=None, stderr=None,
                 check=all_of(holds(out, same, "d/f"), owned("d/f", 65534, 0o644),
                              entries("d", ["f"]))),
        ]


def same_inode(name, setup_inode):
    def check(work):
        got = os.lstat(path(work, name)).st_ino
        return None if got == setup_inode[0] else f"{name} has a new inode"
    return check


def holder_setup(inode):
    def make(work):
        write(work, "f", IN)
        inode[0] = os.lstat(path(work, "f")).st_ino
    return make


# Where each writer's failure to open ends it: status and message start.
FAILED_OPEN = {"sort -o": (2, "sort: can't open 'dl'"), "shuf -o": (1, "shuf: can't open 'dl'"),
               "uniq OUTPUT": (1, "uniq: can't open 'dl'"), "ed w": (1, "ed: dl")}
ENOENT = os.strerror(2)


def dangling_into_nowhere(work):
    base(work)
    os.symlink("nodir/x", path(work, "dl"))


def failed_open(name):
    status, start = FAILED_OPEN[name]
    want = f"{start}: {ENOENT}\n".encode()

    def check(work, result):
        if (result.status, result.stderr) != (status, want):
            return f"status {result.status}, stderr {result.stderr!r}"
        return is_link("dl", "nodir/x")(work) or entries(".", ["dl", "in"])(work)
    return check


for name, template, out, same in WRITERS:
    inode = [None]
    # Another holder of the file (fd 7, appending) writes after the new text.
    holder = "exec 7>>f; " + command(template, "f", "f") + "; echo after >&7"
    cases += [
        Case(f"{name} keeps the inode: another holder writes after the new text",
             sh(holder), via_path="/bin/sh", setup=holder_setup(inode), stdout=None,
             stderr=None, check=all_of(holds(out + "after\n", same, "f"),
                                       same_inode("f", inode), entries(".", ["f"]))),
        # A name for the caller's own standard output (opened to append).
        Case(f"{name} onto /proc/self/fd/1 writes into the caller's file",
             sh("ln -sf /proc/self/fd/1 so; { echo header; " + command(template, "so")
                + "; echo footer; } >> out"), via_path="/bin/sh", setup=base,
             stdout=None, stderr=None,
             check=all_of(holds(out + "footer\n", same, "out"), is_link("so", "/proc/self/fd/1"))),
        Case(f"{name} through a link into a missing directory fails as the open",
             sh(command(template, "dl")), via_path="/bin/sh", setup=dangling_into_nowhere,
             stdout=None, stderr=None, status=None, check=failed_open(name)),
    ]

# A full file system (a small one mounted inside the case's own mount
# namespace): the new text (8 pages) fits beside the file, but not beside
# it and in it at once.  Both names of the file must then still show the
# old text (and a message says why), or both the whole new text.
BIG = "".join(f"{i:07d}\n" for i in range(4000))
FULL = r'''
mount -t tmpfs -o size=64k none "$WORK/small" || exit 99
cd "$WORK/small"
head -c 4096 /dev/zero | tr '\0' x > h1; ln h1 h2
head -c 20480 /dev/zero > filler
cd "$WORK"
{CMD} 2> err
cd small
if cmp -s h1 h2; then echo same; fi
if sort h1 | cmp -s - "$WORK/in"; then echo new; elif [ -s "$WORK/err" ]; then echo old kept; fi
ls
'''


def sorted_big(work):
    write(work, "in", BIG)


if have_namespaces():
    for name, template, out, same in WRITERS:
        script = FULL.replace("{CMD}", command(template, "small/h1"))
        cases.append(Case(
            f"{name} on a full file system leaves every name whole",
            ns_prefix() + ["sh", "-c", script], via_path="/usr/bin/unshare",
            setup=lambda w: (sorted_big(w), os.mkdir(path(w, "small"))),
            stdout=lambda got: got in (b"same\nnew\nfiller\nh1\nh2\n",
                                       b"same\nold kept\nfiller\nh1\nh2\n"),
            stderr=None, status=0, timeout=60))

# A nearly full file system: the new text fits only where the old one is
# (one page more than its seven), so the file takes it in place and keeps
# its inode, whether it has one name or two.
NEARLY_FULL = r'''
mount -t tmpfs -o size=64k none "$WORK/small" || exit 99
cd "$WORK/small"
head -c 28672 /dev/zero | tr '\0' x > h1; {LINK}
head -c 32768 /dev/zero > filler
stat -c %i h1 > ../inode
cd "$WORK"
{CMD}; echo "status $?"
cd small
stat -c %i h1 | cmp -s - ../inode && echo same inode
if sort h1 | cmp -s - "$WORK/in"; then echo new; fi
ls
'''

# No room: a sparse file of 40000 NULs with two names, and a file system
# with seven pages free, fewer than the new text needs.  The old text
# stays under both names and a message tells why.  As root the file is
# written by its owner, nobody, who may not make files beside it: no
# scratch copy can take the room first.
NO_ROOM = r'''
mount -t tmpfs -o size=64k none "$WORK/small" || exit 99
cd "$WORK/small"
truncate -s 40000 h1; ln h1 h2
head -c 36864 /dev/zero > filler
{CLOSE}
cd "$WORK"
{CMD} 2> err; echo "status $?"
cd small
cmp -s h1 h2 && echo same
[ "$(wc -c < h1)" = 40000 ] && [ -z "$(tr -d '\0' < h1)" ] && echo old kept
grep -c "No space left on device" ../err
ls
'''

# A file bind-mounted over another name (as containers get their hosts
# files): written, so the file mounted shows the new text.
BIND = r'''
cp f src; : > target; mount --bind src target || exit 99
{CMD}; echo "status $?"
cat src
'''

# A file in an append-only directory: written, nothing made beside it.
APPEND_ONLY = r'''
mount -t tmpfs -o size=1m none "$WORK/small" || exit 99
mkdir small/d && cp in small/d/f && chattr +a small/d || exit 99
{CMD}; echo "status $?"
cat small/d/f; ls small/d
'''


def output_then(prefix, out, same, suffix=b""):
    """Standard output: prefix, then out (compared with same), then suffix."""
    def check(got):
        if not (got.startswith(prefix) and got.endswith(suffix)):
            return False
        middle = got[len(prefix):len(got) - len(suffix)].decode()
        return same(middle) == same(out)
    return check


def append_only_works():
    """Whether a directory can be made append-only (on a tmpfs here)."""
    if not have_namespaces():
        return False
    script = ('d=$(mktemp -d) && mount -t tmpfs none "$d" && mkdir "$d/a" && '
              'chattr +a "$d/a" && umount "$d" && rmdir "$d"')
    return subprocess.run(ns_prefix() + ["sh", "-c", script], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def small_setup(work):
    sorted_big(work)
    os.mkdir(path(work, "small"))


def ns_case(name, script, **kw):
    return Case(name, ns_prefix() + ["sh", "-c", script], via_path="/usr/bin/unshare",
                stderr=kw.pop("stderr", None), timeout=60, **kw)


# The status each writer ends with after a failed write.
FAILED_STATUS = {"sort -o": 2, "shuf -o": 1, "uniq OUTPUT": 1, "ed w": 1}

if have_namespaces():
    append_only = append_only_works()
    if not append_only:
        print("no append-only directories here: those cases skipped")
    for name, template, out, same in WRITERS:
        for link, names in (("", "h1\n"), ("ln h1 h2", "h1\nh2\n")):
            script = NEARLY_FULL.replace("{CMD}", command(template, "small/h1")).replace(
                "{LINK}", link)
            cases.append(ns_case(
                f"{name} on a nearly full file system writes in place ({len(names) // 3} names)",
                script, setup=small_setup,
                stdout=f"status 0\nsame inode\nnew\nfiller\n{names}".encode()))
        # uniq writes a new OUTPUT as the text comes; onto its own input it
        # holds the text first.
        writer = AS_NOBODY if ROOT else ""
        cmd = (command(template, "small/h1", prefix=writer) if name != "uniq OUTPUT"
               else command(template, "small/h1", "small/h1", prefix=writer))
        close = "chown 65534:65534 h1; chmod 755 ." if ROOT else ""
        cases.append(ns_case(
            f"{name} without room keeps the old text under every name",
            NO_ROOM.replace("{CMD}", cmd).replace("{CLOSE}", close),
            setup=lambda w: (small_setup(w), os.chmod(w, 0o755)),
            stdout=f"status {FAILED_STATUS[name]}\nsame\nold kept\n1\nfiller\nh1\nh2\n".encode()))
        cases.append(ns_case(
            f"{name} writes a bind-mounted file", BIND.replace(
                "{CMD}", command(template, "target", "target")),
            setup=lambda w: write(w, "f", IN), stdout=output_then(b"status 0\n", out, same),
            stderr=b""))
        if append_only:
            cases.append(ns_case(
                f"{name} writes a file in an append-only directory",
                APPEND_ONLY.replace("{CMD}", command(template, "small/d/f")), setup=small_setup,
                stdout=output_then(b"status 0\n", BIG, same, b"f\n"), stderr=b""))

# The file's directory closed to its writer (nobody) and /tmp read-only
# (a read-only view of it in the case's mount namespace, the case's own
# directory left writable): the output is still written, and uniq onto
# its own input spools under $TMPDIR.  Without TMPDIR it has nowhere to
# spool: it says so and the file keeps its text.
NO_TMP = r'''
mount --bind "$WORK" "$WORK" && mount --rbind /tmp /tmp && mount -o remount,bind,ro /tmp || exit 99
cd "$WORK"
{CMD}; echo "status $?"
cat d/f; ls d tmpd
'''


def no_tmp_setup(work):
    os.chmod(work, 0o755)
    os.mkdir(path(work, "d"), 0o755)
    write(work, "d/f", IN)
    os.chown(path(work, "d/f"), 65534, 65534)
    os.mkdir(path(work, "tmpd"))
    os.chmod(path(work, "tmpd"), 0o777)


if have_namespaces() and ROOT:
    for name, template, out, same in WRITERS:
        cmd = "TMPDIR=$WORK/tmpd " + command(template, "d/f", "d/f", prefix=AS_NOBODY)
        cases.append(ns_case(
            f"{name} with its directory closed and /tmp read-only writes the file",
            NO_TMP.replace("{CMD}", cmd), setup=no_tmp_setup, stderr=b"",
            stdout=output_then(b"status 0\n", out, same, b"d:\nf\n\ntmpd:\n")))
    cases.append(ns_case(
        "uniq onto its input with nowhere to spool keeps the file",
        NO_TMP.replace("{CMD}", "env -u TMPDIR " + command(WRITERS[2][1], "d/f", "d/f",
                                                           prefix=AS_NOBODY)),
        setup=no_tmp_setup,
        stderr=f"uniq: can't create temporary file for 'd/f': {os.strerror(30)}\n".encode(),
        stdout=f"status 1\n{IN}d:\nf\n\ntmpd:\n".encode()))


def ed_leaves_no_descriptor(work, _result):
    """ed as nobody, writing a file with two names in a directory closed to
    it on a full file system: three failed w commands leave the set of
    open descriptors as it was."""
    script = ('mount -t tmpfs -o size=64k,mode=755 none "$WORK/small" || exit 99\n'
              'cd "$WORK/small" && echo old > x && ln x y && chown 65534:65534 x && '
              '{ head -c 65536 /dev/zero > filler; true; } 2>/dev/null\n'
              f'exec {AS_NOBODY}{P} ed -s\n')
    env = dict(os.environ, WORK=work)
    p = subprocess.Popen(ns_prefix() + ["sh", "-c", script], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fds = f"/proc/{p.pid}/fd"
    try:
        p.stdin.write(b"a\n" + b"y" * 8000 + b"\n.\n=\n")
        p.stdin.flush()
        read_line(p.stdout, "the line count", timeout=60)
        before = sorted(os.listdir(fds))
        for i in range(3):
            p.stdin.write(b"w x\n")
            p.stdin.flush()
            line = read_line(p.stderr, "the failed write", timeout=60)
            if line != f"ed: x: {os.strerror(28)}\n".encode():
                return f"w said {line!r}"
        p.stdin.write(b"=\n")
        p.stdin.flush()
        read_line(p.stdout, "the line count", timeout=60)
        after = sorted(os.listdir(fds))
    finally:
        p.stdin.close()
        p.wait(timeout=60)
    return None if after == before else f"descriptors {before} became {after}"


if have_namespaces() and ROOT:
    cases.append(Case("ed w failing three times leaves no descriptor open", ["true"],
                      via_path="/bin/true", setup=lambda w: os.mkdir(path(w, "small")),
                      check=ed_leaves_no_descriptor))

run_table(args, cases)
