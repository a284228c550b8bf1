#!/usr/bin/env python3
# tar: round trips both ways with GNU tar, the compressors, the options,
# and hostile archives made with Python (nothing may land outside the
# extraction directory).
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, finish, main_args, reachable_program, run, run_table, which  # noqa: E402
from archtools import (as_nobody, base256_time, deep_extraction, deep_tree_names, diff_snapshots,  # noqa: E402
                       laid_out, lay_out, make_tree, pad512, pax_member, raw_tar_header, run_host,
                       snapshot, tar_bytes)

args = main_args()
ROOT = os.geteuid() == 0
GNU = which("tar")
NOBODY_OK = ROOT and which("setpriv")


def applet_link(work, name, nobody=False):
    """A link named name to the toolbox; for a run as nobody, to a copy
    that user can reach."""
    link = os.path.join(work, "nobody" if nobody else "bin", name)
    if not os.path.exists(link):
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(reachable_program(args.pelmora) if nobody else args.pelmora, link)
    return link


def pel(work, argv, stdin=b"", cwd=None, nobody=False):
    """Runs the toolbox as argv[0] (through a link, so setpriv can run it)."""
    link = applet_link(work, argv[0], nobody)
    if nobody:
        return run("/usr/bin/setpriv", as_nobody() + [link] + argv[1:], stdin, cwd=cwd)
    return run(link, argv, stdin, cwd=cwd)


def fixture(name, data):
    def setup(work):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        os.makedirs(os.path.join(work, "out"))
        with open(os.path.join(work, "outside"), "wb") as f:
            f.write(b"keep\n")
    return setup


def outside_untouched(work, result):
    """Only the archive, out/, outside and bin/ may be in the work directory."""
    extra = sorted(set(os.listdir(work)) - {"a.tar", "out", "outside", "bin"})
    with open(os.path.join(work, "outside"), "rb") as f:
        kept = f.read() == b"keep\n"
    if extra or not kept or os.stat(os.path.join(work, "outside")).st_nlink != 1:
        return f"outside the target: {extra}, outside kept: {kept}"
    return None


def listing(*names):
    return "".join(n + "\n" for n in names)


cases = []


# ---- Round trips with GNU tar -----------------------------------------------------

def gnu_to_ours(fmt, long_names=True):
    def check(work, result):
        src = os.path.join(work, "src")
        make_tree(src)
        if not long_names:
            shutil.rmtree(os.path.join(src, "p00" + "x" * 26))
            shutil.rmtree(os.path.join(src, "f" * 100))
        run_host([GNU, "--format=" + fmt, "-cf", "../a.tar", "."], cwd=src)
        out = os.path.join(work, "out")
        os.makedirs(out)
        r = pel(work, ["tar", "-xf", "../a.tar"], cwd=out)
        if r.status or r.stderr:
            return f"extract: {r.status} {r.stderr!r}"
        problem = diff_snapshots(snapshot(src), snapshot(out))
        if problem:
            return problem
        names = pel(work, ["tar", "-tf", "a.tar"], cwd=work).stdout
        theirs = run_host([GNU, "-tf", "a.tar"], cwd=work)
        if sorted(names.split(b"\n")) != sorted(theirs.split(b"\n")):
            return "listings differ"
        return None
    return check


def ours_to_gnu(work, result):
    src = os.path.join(work, "src")
    make_tree(src)
    r = pel(work, ["tar", "-cf", "../a.tar", "."], cwd=src)
    if r.status or r.stderr:
        return f"create: {r.status} {r.stderr!r}"
    out = os.path.join(work, "out")
    os.makedirs(out)
    run_host([GNU, "-xpf", "../a.tar"], cwd=out)
    problem = diff_snapshots(snapshot(src), snapshot(out))
    if problem:
        return problem
    # And back through ourselves, listed the same by both.
    ours = pel(work, ["tar", "-tf", "a.tar"], cwd=work).stdout
    theirs = run_host([GNU, "-tf", "a.tar"], cwd=work)
    return None if ours == theirs else f"listings differ: {ours[:200]!r} {theirs[:200]!r}"


if GNU:
    cases += [
        Case("GNU tar (gnu format) extracted by ours", ["true"], check=gnu_to_ours("gnu")),
        Case("GNU tar (pax format) extracted by ours", ["true"], check=gnu_to_ours("pax")),
        Case("GNU tar (ustar format) extracted by ours", ["true"],
             check=gnu_to_ours("ustar", long_names=False)),
        Case("ours extracted by GNU tar", ["true"], check=ours_to_gnu),
    ]


# ---- Compressors ---------------------------------------------------------------------

COMPRESSORS = [("-z", "gzip"), ("-j", "bzip2"), ("-J", "xz"), ("--lzma", "lzma"),
               ("-Z", "compress")]


def compressed_both_ways(option, program):
    def check(work, result):
        src = os.path.join(work, "src")
        os.makedirs(src)
        with open(os.path.join(src, "f"), "wb") as f:
            f.write(b"compressed member\n" * 500)
        plain = run_host([GNU, "-cf", "-", "src"], cwd=work)
        packed = run_host([program, "-c"], stdin=plain)
        r = pel(work, ["tar", option, "-tvf", "-"], stdin=packed, cwd=work)
        if r.status or b"src/f" not in r.stdout:
            return f"listing {option}: {r.status} {r.stderr!r}"
        r = pel(work, ["tar", "-c", option, "-f", "b.tar.x", "src"], cwd=work)
        if r.status:
            return f"creating {option}: {r.status} {r.stderr!r}"
        with open(os.path.join(work, "b.tar.x"), "rb") as f:
            unpacked = run_host([program, "-dc"], stdin=f.read())
        names = run_host([GNU, "-tf", "-"], stdin=unpacked)
        return None if names == b"src/\nsrc/f\n" else f"GNU tar sees {names!r}"
    return check


for option, program in COMPRESSORS:
    if GNU and which(program):
        cases.append(Case(f"tar {option} both ways", ["true"],
                          check=compressed_both_ways(option, program)))

SMALL = tar_bytes([({"name": "dir", "type": tarfile.DIRTYPE, "mode": 0o755}, None),
                   ({"name": "dir/file", "mode": 0o644, "uname": "", "gname": ""}, b"data\n"),
                   ({"name": "other", "mode": 0o600, "uname": "root", "gname": "root"}, b"x")])

cases += [
    Case("a plain archive given -z: the decoder's failure is the status", ["tar", "-tzf", "-"],
         stdin=SMALL, stdout="", stderr="tar: invalid magic\ntar: short read\n", status=1),
    Case("-a chooses gzip by the name", ["tar", "-caf", "a.tar.gz", "f"],
         setup=lambda w: open(os.path.join(w, "f"), "w").write("x"),
         check=lambda w, r: None if open(os.path.join(w, "a.tar.gz"), "rb").read(2) == b"\x1f\x8b"
         else "not gzip"),
]


# ---- Options ----------------------------------------------------------------------------

cases += [
    Case("--version", ["tar", "--version"], stdout=re.compile(r"tar \(pelmora\) \S+\n")),
    Case("-tv lists verbosely with the directory slash", ["tar", "-tvf", "-"], stdin=SMALL,
         env={"TZ": "UTC"},
         stdout="drwxr-xr-x 0/0         0 2020-09-13 12:26:40 dir/\n"
                "-rw-r--r-- 0/0         5 2020-09-13 12:26:40 dir/file\n"
                "-rw------- root/root         1 2020-09-13 12:26:40 other\n"),
    Case("-O sends the data of the named member", ["tar", "-xOf", "-", "dir/file"], stdin=SMALL,
         stdout="data\n"),
    Case("old style xvf, names printed", ["tar", "xvf", "a.tar", "-C", "out"],
         setup=fixture("a.tar", SMALL), stdout=listing("dir/", "dir/file", "other"),
         check=lambda w, r: None if open(os.path.join(w, "out/dir/file")).read() == "data\n"
         else "not extracted"),
    Case("a name that no member matches", ["tar", "-xf", "a.tar", "-C", "out", "other", "nope"],
         setup=fixture("a.tar", SMALL), stderr="tar: nope: not found in archive\n", status=1,
         check=lambda w, r: None if os.path.exists(os.path.join(w, "out/other")) else "other missing"),
    Case("a directory operand takes its members", ["tar", "-tf", "-", "dir/"], stdin=SMALL,
         stdout=listing("dir/", "dir/file")),
    Case("--strip-components drops the top and its bare member",
         ["tar", "-xvf", "a.tar", "-C", "out", "--strip-components=1"],
         setup=fixture("a.tar", SMALL), stdout=listing("dir/", "dir/file", "other"),
         check=lambda w, r: None if sorted(os.listdir(os.path.join(w, "out"))) == ["file"]
         else str(os.listdir(os.path.join(w, "out")))),
    Case("--to-command gets the data and the TAR_ variables",
         ["tar", "-xf", "-", "--to-command=echo $TAR_FILENAME $TAR_SIZE $TAR_MODE; cat"],
         stdin=SMALL, env={"SHELL": "/bin/sh"},
         stdout="dir/file 5 100644\ndata\nother 1 100600\nx"),
    Case("--to-command that fails", ["tar", "-xf", "-", "--to-command=exit 3"], stdin=SMALL,
         env={"SHELL": "/bin/sh"}, stderr="tar: 'exit 3' returned status 3\n", status=1),
    Case("-k keeps an existing file: exclusive create fails", ["tar", "-xkf", "a.tar", "-C", "out"],
         setup=lambda w: (fixture("a.tar", SMALL)(w),
                          open(os.path.join(w, "out/other"), "w").write("mine")),
         stderr="tar: can't open 'other': File exists\n", status=1),
    Case("creating with nothing to archive", ["tar", "-cf", "x.tar"],
         stderr="tar: empty archive\n", status=1),
    Case("two of c, t, x", ["tar", "-ctf", "x"], stdout="", stderr=None, status=1),
    Case("the archive inside the tree is skipped", ["tar", "-cf", "d/a.tar", "d"],
         setup=lambda w: (os.makedirs(os.path.join(w, "d")),
                          open(os.path.join(w, "d/f"), "w").write("x")),
         stderr="tar: d/a.tar: file is the archive; skipping\n"
                "tar: error exit delayed from previous errors\n", status=1),
    Case("only end blocks: an empty archive, status 0", ["tar", "-tf", "-"], stdin=b"\0" * 1024),
]


def directory_names(work, result):
    os.makedirs(os.path.join(work, "d" * 98))
    os.makedirs(os.path.join(work, "e" * 99))
    os.makedirs(os.path.join(work, "f" * 100))
    r = pel(work, ["tar", "-cf", "a.tar", "d" * 98, "e" * 99, "f" * 100], cwd=work)
    data = open(os.path.join(work, "a.tar"), "rb").read()
    blocks = [data[i:i + 512] for i in range(0, len(data), 512)]
    want = [("d" * 98 + "/").encode(), b"././@LongLink", ("e" * 99 + "/").encode(),
            ("e" * 99 + "/").encode(), b"././@LongLink", ("f" * 100).encode(),
            ("f" * 100).encode()]
    got = [b[:100].rstrip(b"\0") for b in blocks[:7]]
    if r.status or got != want:
        return f"{r.status}: {got}"
    return None


cases.append(Case("99 and 100 character directory names", ["true"], check=directory_names))


def deep_names(work, result):
    """Names of 4096 bytes and more (deeper than one path may reach) are
    written with long-name records that tar -t reads back, as GNU tar
    does; -x makes what the system lets it."""
    part = "p" * 200
    fds = [os.open(work, os.O_RDONLY)]
    names = [""]
    for component in ["t"] + [part] * 22:
        os.mkdir(component, dir_fd=fds[-1])
        fds.append(os.open(component, os.O_RDONLY, dir_fd=fds[-1]))
        names.append(names[-1] + component + "/")
    names.pop(0)
    fd = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fds[-1])
    os.write(fd, b"deep\n")
    for fd in fds + [fd]:
        os.close(fd)
    names.append(names[-1] + "f")
    want = "".join(n + "\n" for n in names).encode()
    r = pel(work, ["tar", "-cf", "a.tar", "t"], cwd=work)
    if r.status:
        return f"tar -c: {r.status} {r.stderr[:200]!r}"
    r = pel(work, ["tar", "-tf", "a.tar"], cwd=work)
    if (r.status, r.stdout, r.stderr) != (0, want, b""):
        return f"tar -t: {r.status} {r.stderr[:200]!r}, {len(r.stdout)} bytes listed"
    if GNU:
        gnu = run_host([GNU, "-tf", "a.tar"], cwd=work)
        if gnu != want:
            return "GNU tar lists other names"
    return None


cases.append(Case("names of 4096 bytes and more are read back", ["true"], check=deep_names))

# Directories made for a deep tree: each once, not once per member below it.
for directories in (True, False):
    members = [({"name": n[:-1], "type": tarfile.DIRTYPE, "mode": 0o755}, None) if n.endswith("/")
               else ({"name": n}, b"x") for n in deep_tree_names(60, directories)]
    check = deep_extraction(args.pelmora, ["tar", "-xf", "../deep"], tar_bytes(members), 60)
    if check:
        cases.append(Case(f"a tree 60 deep{'' if directories else ', files only'}: "
                          "each directory made once", ["true"], check=check))


def big_ids(work, result):
    path = os.path.join(work, "f")
    open(path, "w").write("x")
    os.chown(path, 20000000, 30000000)
    # The file system may clamp a time this far out; compare with what it kept.
    os.utime(path, (2 ** 36 + 5, 2 ** 36 + 5))
    when = int(os.stat(path).st_mtime)
    r = pel(work, ["tar", "-cf", "a.tar", "f"], cwd=work)
    line = run_host([GNU, "--numeric-owner", "-tvf", "a.tar"], cwd=work)
    if r.status or b"20000000/30000000" not in line:
        return f"{r.status} {line!r}"
    os.makedirs(os.path.join(work, "out"))
    pel(work, ["tar", "-xf", "../a.tar", "--numeric-owner"], cwd=os.path.join(work, "out"))
    st = os.stat(os.path.join(work, "out/f"))
    return None if (st.st_uid, st.st_gid, int(st.st_mtime)) == (20000000, 30000000, when) \
        else f"{st.st_uid} {st.st_gid} {st.st_mtime}"


if ROOT and GNU:
    cases.append(Case("ids of 2^24 and far times in base-256", ["true"], check=big_ids))


def umask_as_nobody(work, result):
    os.chmod(work, 0o777)
    data = tar_bytes([({"name": "f", "mode": 0o4777}, b"x")])
    open(os.path.join(work, "a.tar"), "wb").write(data)
    os.makedirs(os.path.join(work, "out"))
    os.chmod(os.path.join(work, "out"), 0o777)
    tar = applet_link(work, "tar", nobody=True)
    r = run("/usr/bin/setpriv", as_nobody() + ["/bin/sh", "-c", "umask 027; exec " + tar + " -xf ../a.tar"],
            cwd=os.path.join(work, "out"))
    mode = stat.S_IMODE(os.stat(os.path.join(work, "out/f")).st_mode)
    return None if r.status == 0 and mode == 0o750 else f"{r.status} {r.stderr!r} {oct(mode)}"


if NOBODY_OK:
    cases.append(Case("as a user the umask applies and set-id bits are dropped", ["true"],
                      check=umask_as_nobody))


# ---- Hostile archives ------------------------------------------------------------------

def hostile(name, members, stderr, status, argv=("tar", "-xf", "a.tar", "-C", "out"), data=None,
            check=None):
    def setup(work):
        if data is not None:
            blob = data
        else:
            blob = tar_bytes([({k: v.replace("{WORK}", work) if isinstance(v, str) else v
                                for k, v in fields.items()}, d) for fields, d in members])
        fixture("a.tar", blob)(work)

    def full_check(work, result):
        return outside_untouched(work, result) or (check(work) if check else None)
    return Case(name, list(argv), setup=setup, stdout=None, stderr=stderr, status=status,
                check=full_check)


def in_out(*expect):
    def check(work):
        for p in expect:
            if not os.path.lexists(os.path.join(work, "out", p)):
                return f"{p} missing in out/"
        return None
    return check


def hostile_cases():
    out = []
    reg = lambda n, d=b"evil\n": ({"name": n}, d)  # noqa: E731
    out.append(hostile("../ names are stripped, once reported", [reg("../../evil"), reg("../x")],
                       "tar: removing leading '../../' from member names\n", 0,
                       check=in_out("evil", "x")))
    out.append(hostile("absolute names lose the slash", [reg("/abs/evil")],
                       "tar: removing leading '/' from member names\n", 0, check=in_out("abs/evil")))
    out.append(hostile("a name inside then out: a/../../b becomes b", [reg("a/../../b")],
                       "tar: removing leading 'a/../../' from member names\n", 0, check=in_out("b")))
    out.append(hostile("'..' and 'x/..' members are refused",
                       [reg(".."), reg("x/.."), reg("ok")],
                       "tar: skipping unsafe member name '..'\n"
                       "tar: skipping unsafe member name 'x/..'\n", 1, check=in_out("ok")))
    out.append(hostile("a directory that cannot be made: the rest goes on, status 1",
                       [reg("a", b"x\n"), ({"name": "a/b", "type": tarfile.DIRTYPE}, None), reg("ok")],
                       "tar: can't create directory 'a': File exists\n"
                       "tar: can't make dir a/b: Not a directory\n", 1, check=in_out("a", "ok")))
    out.append(hostile("a symlink to outside, then a file through it",
                       [({"name": "l", "type": tarfile.SYMTYPE, "linkname": "{WORK}"}, None),
                        reg("l/outside", b"overwritten\n")],
                       re.compile(r"tar: can't create symlink 'l' to '.*'\n"), 1))
    out.append(hostile("a relative symlink with .. then a file through it",
                       [({"name": "l", "type": tarfile.SYMTYPE, "linkname": "../"}, None),
                        reg("l/outside", b"overwritten\n")],
                       "tar: can't create symlink 'l' to '../'\n", 1))
    out.append(hostile("a hard link to an absolute outside file",
                       [({"name": "h", "type": tarfile.LNKTYPE, "linkname": "{WORK}/outside"}, None)],
                       re.compile(r"tar: removing leading '/' from member names\n"
                                  r"tar: can't create hardlink 'h' to '.*outside'\n"), 1))
    out.append(hostile("a hard link to ../outside",
                       [({"name": "h", "type": tarfile.LNKTYPE, "linkname": "../outside"}, None)],
                       "tar: removing leading '../' from member names\n"
                       "tar: can't create hardlink 'h' to 'outside'\n", 1))
    out.append(hostile("a hard link to ../, of which nothing is left, is skipped",
                       [reg("f"), ({"name": "h", "type": tarfile.LNKTYPE, "linkname": "../"}, None),
                        reg("ok")],
                       "tar: removing leading '../' from member names\n", 0,
                       check=lambda w: in_out("f", "ok")(w) or
                       ("h made" if os.path.lexists(os.path.join(w, "out/h")) else None)))
    out.append(hostile("a hard link through an archive symlink",
                       [({"name": "l", "type": tarfile.SYMTYPE, "linkname": ".."}, None),
                        ({"name": "h", "type": tarfile.LNKTYPE, "linkname": "l/outside"}, None)],
                       "tar: can't create hardlink 'h' to 'l/outside'\n", 1))
    out.append(hostile("a hard link to a member inside works",
                       [reg("f", b"in\n"), ({"name": "h", "type": tarfile.LNKTYPE, "linkname": "f"}, None)],
                       "", 0, check=in_out("f", "h")))
    huge = raw_tar_header(b"huge", size_field=b"\x80" + b"\0" * 6 + b"\x01" + b"\0" * 4) + pad512(b"abc")
    for mode in ("-tf", "-xf"):
        out.append(hostile(f"a huge size ({mode})", [], "tar: short read\n", 1,
                           argv=("tar", mode, "a.tar", "-C", "out"), data=huge))
    out.append(hostile("a negative base-256 size", [], "tar: bad archive\n", 1,
                       data=raw_tar_header(b"neg", size_field=b"\xff" * 12)))
    whole = tar_bytes([reg("one", b"1" * 1000), reg("two", b"2" * 1000)])
    for cut, mode in ((700, "-xf"), (1300, "-tf"), (1600, "-tf"), (1600, "-xf")):
        out.append(hostile(f"an archive cut at {cut} ({mode})", [], "tar: short read\n", 1,
                           argv=("tar", mode, "a.tar", "-C", "out"), data=whole[:cut]))
    for size in (1 << 20, 1 << 32):
        out.append(hostile(f"a long-name header of {size} bytes", [], "tar: bad archive\n", 1,
                           data=raw_tar_header(b"././@LongLink", size=size, typeflag=b"L")
                           + b"n" * 5120))
    out.append(hostile("a pax record with a bad length is skipped: the rest, then status 1", [],
                       "tar: malformed extended header, skipped\n", 1,
                       data=raw_tar_header(b"pax", size=16, typeflag=b"x")
                       + pad512(b"99 path=/etc/x\n\0") + raw_tar_header(b"plain") + b"\0" * 1024,
                       check=in_out("plain")))
    out.append(hostile("a pax record longer than its header: the rest, then status 1", [],
                       "tar: malformed extended header, skipped\n", 1,
                       data=raw_tar_header(b"pax", size=14, typeflag=b"x")
                       + pad512(b"14 path=abcdef") + raw_tar_header(b"plain") + b"\0" * 1024))
    out.append(hostile("GNU sparse members are refused", [], "tar: unknown typeflag: 0x53\n", 1,
                       data=raw_tar_header(b"sparse", typeflag=b"S")))
    out.append(hostile("v7 archives (no magic) are refused", [], "tar: invalid tar magic\n", 1,
                       data=raw_tar_header(b"v7", magic=b"\0" * 8)))
    out.append(hostile("a bad header checksum", [], "tar: invalid tar header checksum\n", 1,
                       data=raw_tar_header(b"sum", checksum_delta=1)))
    out.append(hostile("an empty input", [], "tar: short read\n", 1, data=b""))
    out.append(hostile("a corrupted octal field", [], "tar: corrupted octal value in tar header\n",
                       1, data=raw_tar_header(b"oct", size_field=b"12x4\0\0\0\0\0\0\0\0")))
    return out


cases += hostile_cases()


# ---- Pax records and damaged headers -----------------------------------------------------
# Archives made block by block: a member's size, owner and time only in its
# pax header (its own fields say 0), bad values, and a header whose name was
# lost.  Extracted into out/; each row names what out/ must then hold.

END = b"\0" * 1024
AFTER = raw_tar_header(b"after", size=3) + pad512(b"ok\n")


def holds(expect):
    """A check: {name: {"data", "uid", "gid", "mode", "mtime": value}} for
    members in out/, and names that must be missing (value None)."""
    def check(work):
        for name, want in expect.items():
            path = os.path.join(work, "out", name)
            if want is None:
                if os.path.lexists(path):
                    return f"{name} extracted"
                continue
            if not os.path.isfile(path):
                return f"{name} missing"
            st = os.lstat(path)
            got = {"uid": st.st_uid, "gid": st.st_gid, "mode": stat.S_IMODE(st.st_mode),
                   "mtime": int(st.st_mtime // 1)}
            with open(path, "rb") as f:
                got["data"] = f.read()
            wrong = {k: got[k] for k in want if got[k] != want[k]}
            if wrong:
                return f"{name}: {wrong}"
        return None
    return check


def pax_cases():
    out = []
    ok = {"after": {"data": b"ok\n"}}
    b1300 = b"B" * 1300
    # The size in the pax header alone, the member's own field saying 0,
    # or a size the data does not have, or nothing octal.
    for field, why in ((b"%011o\0" % 0, "says 0"), (b"77777777777\0", "says 8 GiB"),
                       (b"\0" * 12, "is empty")):
        data = pax_member(b"big", [(b"size", b"1300")], b1300, size_field=field) + AFTER + END
        out.append(hostile(f"a size only in a pax record (the field {why}): the whole member "
                           "and the next", [], "", 0, data=data,
                           check=holds({"big": {"data": b1300}, **ok})))
    times = [(b"1234567890.75", 1234567890), (b"1234567890", 1234567890), (b"-1.5", -2),
             (b"0.000", 0), (b"77", 77), (b"12.", 12)]
    data = b"".join(pax_member(b"t%d" % i, [(b"mtime", v)]) for i, (v, _) in enumerate(times))
    out.append(hostile("pax mtime records give whole seconds, rounded down", [], "", 0,
                       data=data + END,
                       check=holds({"t%d" % i: {"mtime": t} for i, (_, t) in enumerate(times)})))
    if ROOT:
        suid = pax_member(b"suid", [(b"uid", b"3000000"), (b"gid", b"3000001")], b"hi\n",
                          size=3, mode=0o4755)
        out.append(hostile("a pax owner too large for the header fields owns the file, "
                           "set-id bit and all", [], "", 0, data=suid + AFTER + END,
                           check=holds({"suid": {"uid": 3000000, "gid": 3000001,
                                                 "mode": 0o4755, "data": b"hi\n"},
                                        "after": {"uid": 0, "gid": 0}})))
        only = pax_member(b"u", [(b"uid", b"4294967294")], b"x", size=1, mode=0o2750)
        out.append(hostile("a pax uid alone; the gid comes from the header", [], "", 0,
                           data=only + END,
                           check=holds({"u": {"uid": 4294967294, "gid": 0, "mode": 0o2750}})))
    # Values that are not numbers in range: the record is malformed, the
    # member keeps its header fields, the rest of the archive is read and
    # the status is 1.
    bad = [(b"size", b"12x"), (b"size", b"-5"), (b"size", b"+5"), (b"size", b" 5"),
           (b"size", b"99999999999999999999"), (b"size", b"9223372036854775808"),
           (b"uid", b"4294967295"), (b"uid", b"-1"), (b"gid", b"1e3"), (b"gid", b"0x10"),
           (b"mtime", b"1.x"), (b"mtime", b"."), (b"mtime", b"-"), (b"mtime", b"--1"),
           (b"mtime", b"1.5.5"),
           (b"mtime", b"99999999999999999999")]
    for key, value in bad:
        data = pax_member(b"f", [(key, value)], b"x", size=1) + AFTER + END
        out.append(hostile(f"a pax record {key.decode()}={value.decode()}: skipped, status 1",
                           [], "tar: malformed extended header, skipped\n", 1, data=data,
                           check=holds({"f": {"data": b"x", "mtime": 1600000000}, **ok})))
    glob = raw_tar_header(b"global", size=16, typeflag=b"g") + pad512(b"99 comment=x\n\0\0\0")
    out.append(hostile("a malformed record in a global header: status 1", [],
                       "tar: malformed extended header, skipped\n", 1,
                       data=glob + AFTER + END, check=holds(ok)))
    # A header whose first name byte became NUL is damaged, not the end.
    one = raw_tar_header(b"one", size=2) + pad512(b"1\n")
    for what, body in (("no data", b""), ("data starting with zeros", b"\0" * 600 + b"z")):
        lost = bytearray(raw_tar_header(b"lost", size=len(body)))
        lost[0] = 0
        data = one + bytes(lost) + pad512(body) + AFTER + END
        for mode in ("-xf", "-tf"):
            out.append(hostile(f"a header that lost its name, {what} ({mode}): "
                               "a checksum error", [], "tar: invalid tar header checksum\n", 1,
                               argv=("tar", mode, "a.tar", "-C", "out"), data=data,
                               check=holds({"one": {"data": b"1\n"} if mode == "-xf" else None})))
    return out


cases += pax_cases()
big = pax_member(b"big", [(b"size", b"1300"), (b"uid", b"3000000"), (b"gid", b"3000001"),
                          (b"mtime", b"1234567890.5")], b"B" * 1300, size_field=b"\0" * 12)
cases.append(Case("-tv shows the size, owner and time of pax records", ["tar", "-tvf", "a.tar"],
                  setup=fixture("a.tar", big + AFTER + END), env={"TZ": "UTC"},
                  stdout="-rw-r--r-- 3000000/3000001      1300 2009-02-13 23:31:30 big\n"
                         "-rw-r--r-- 0/0         3 2020-09-13 12:26:40 after\n"))

# Times in base-256 (as the listing shows them in UTC): before 1970, far
# ahead, at both ends of what a date can show, and past them (the seconds).
FAR_TIMES = [(-2 ** 40, "-32873-11-12 23:23:44"), (-1, "1969-12-31 23:59:59"),
             (-1000000, "1969-12-20 10:13:20"), (2 ** 40, "36812-02-20 00:36:16"),
             (67768036191676799, "2147485547-12-31 23:59:59"),
             (-67768040609740800, "-2147481748-01-01 00:00:00"),
             (67768036191676800, "67768036191676800"), (2 ** 63 - 1, "9223372036854775807"),
             (-2 ** 63, "-9223372036854775808")]
cases.append(Case("-tv shows times before 1970 with their year, far ones whole",
                  ["tar", "-tvf", "a.tar"], env={"TZ": "UTC"},
                  setup=fixture("a.tar", b"".join(base256_time(raw_tar_header(b"t%d" % i), t)
                                                  for i, (t, _) in enumerate(FAR_TIMES)) + END),
                  stdout="".join(f"-rw-r--r-- 0/0         0 {shown} t{i}\n"
                                 for i, (_, shown) in enumerate(FAR_TIMES))))


# ---- Names already taken ---------------------------------------------------------------
# What out/ holds before and after; modes no umask of 022 changes, so the
# rows hold as root and as a user (who gets no modes from the archive).  Nothing outside out/ may change: the
# work directory keeps its mode 0711 (a link in out/ leads to it).

def in_the_way(name, options, members, before, after, stderr="", status=0):
    def setup(work):
        fixture("a.tar", tar_bytes(members))(work)
        lay_out(os.path.join(work, "out"), before)
        os.chmod(work, 0o711)

    def check(work, result):
        mode = stat.S_IMODE(os.stat(work).st_mode)
        if mode != 0o711:
            return f"the work directory got mode {mode:o}"
        got = laid_out(os.path.join(work, "out"))
        return outside_untouched(work, result) or (None if got == after else str(got))
    return Case(name, ["tar", "-xf", "a.tar", "-C", "out"] + options, setup=setup, stderr=stderr,
                status=status, check=check)


DIR_T = [({"name": "t", "type": tarfile.DIRTYPE, "mode": 0o750}, None)]
DIR_T_X = DIR_T + [({"name": "t/x", "mode": 0o644}, b"in\n")]
FILE_600 = {"t": "file 600 old\n"}
cases += [
    in_the_way("a directory member replaces a file", [], DIR_T, FILE_600, {"t": "dir 750"}),
    in_the_way("a directory member and its members replace a file", [], DIR_T_X, FILE_600,
               {"t": "dir 750", "t/x": "file 644 in\n"}),
    in_the_way("a link to a directory where a directory member goes leads to it", [],
               DIR_T_X, {"t": "link real", "real": "dir 700"},
               {"t": "link real", "real": "dir 700", "real/x": "file 644 in\n"}),
    in_the_way("a directory reached through a link is not the member's to change", [], DIR_T,
               {"t": "link .."}, {"t": "link .."}),
    in_the_way("a directory member replaces a dangling link", [], DIR_T_X,
               {"t": "link nowhere"}, {"t": "dir 750", "t/x": "file 644 in\n"}),
    in_the_way("a directory member replaces a FIFO", [], DIR_T, {"t": "fifo 600"},
               {"t": "dir 750"}),
    in_the_way("a directory that was there keeps its mode and contents", [], DIR_T_X,
               {"t": "dir 700", "t/keep": "file 600 k"},
               {"t": "dir 700", "t/keep": "file 600 k", "t/x": "file 644 in\n"}),
    in_the_way("a directory made for earlier members takes its member's mode", [],
               [({"name": "t/x", "mode": 0o644}, b"in\n")] + DIR_T, {},
               {"t": "dir 750" if ROOT else "dir 755", "t/x": "file 644 in\n"}),
    in_the_way("-k keeps a file where a directory member goes, and says so", ["-k"], DIR_T,
               FILE_600, FILE_600, "tar: can't make dir t: File exists\n", 1),
    in_the_way("-k leaves the mode of a file where a node goes", ["-k"],
               [({"name": "t", "type": tarfile.FIFOTYPE, "mode": 0o644}, None)], FILE_600,
               FILE_600, "tar: can't create node t: File exists\n", 1),
    in_the_way("--overwrite: a directory member replaces a file", ["--overwrite"], DIR_T_X,
               FILE_600, {"t": "dir 750", "t/x": "file 644 in\n"}),
    in_the_way("--overwrite: a file replaces a link instead of writing through it",
               ["--overwrite"], [({"name": "t", "mode": 0o644}, b"new\n")],
               {"t": "link ../outside"}, {"t": "file 644 new\n"}),
    in_the_way("--overwrite: a file replaces a FIFO instead of waiting for its reader",
               ["--overwrite"], [({"name": "t", "mode": 0o644}, b"new\n")],
               {"t": "fifo 600"}, {"t": "file 644 new\n"}),
    in_the_way("--overwrite truncates a file that is there", ["--overwrite"],
               [({"name": "t", "mode": 0o644}, b"new\n")], FILE_600,
               {"t": "file 644 new\n" if ROOT else "file 600 new\n"}),
    in_the_way("--overwrite: a symbolic link replaces a file", ["--overwrite"],
               [({"name": "t", "type": tarfile.SYMTYPE, "linkname": "x"}, None)], FILE_600,
               {"t": "link x"}),
    in_the_way("--overwrite: a hard link replaces a file", ["--overwrite"],
               [({"name": "f", "mode": 0o644}, b"new\n"),
                ({"name": "t", "type": tarfile.LNKTYPE, "linkname": "f"}, None)], FILE_600,
               {"f": "file 644 new\n", "t": "file 644 new\n"}),
    in_the_way("a non-empty directory is never replaced by a file", [],
               [({"name": "t", "mode": 0o644}, b"new\n")], {"t/keep": "file 600 k"},
               {"t": "dir 755", "t/keep": "file 600 k"},
               f"tar: can't remove old file t: {os.strerror(21)}\n", 1),
]


def device_as_nobody(work, result):
    data = tar_bytes([({"name": "null", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}, None),
                      ({"name": "after"}, b"x")])
    open(os.path.join(work, "a.tar"), "wb").write(data)
    out = os.path.join(work, "out")
    os.makedirs(out)
    os.chmod(work, 0o755)
    os.chmod(out, 0o777)
    r = pel(work, ["tar", "-xf", "../a.tar"], cwd=out, nobody=True)
    if r.status != 1 or not r.stderr.startswith(b"tar: can't create node null: "):
        return f"{r.status} {r.stderr!r}"
    return None if sorted(os.listdir(out)) == ["after"] else str(os.listdir(out))


if NOBODY_OK:
    cases.append(Case("device nodes as a user: refused, the rest extracted, status 1", ["true"],
                      check=device_as_nobody))


def flip_and_truncate(work, result):
    base = tar_bytes([({"name": "d", "type": tarfile.DIRTYPE}, None),
                      ({"name": "d/f"}, b"content" * 100),
                      ({"name": "d/" + "l" * 120}, b"long"),
                      ({"name": "s", "type": tarfile.SYMTYPE, "linkname": "d/f"}, None)])
    bad = []
    variants = [base[:n] for n in (1, 511, 512, 513, 1024, 1500, 2048, len(base) - 1024)]
    for at in (0, 100, 124, 130, 148, 156, 257, 512, 612, 1024 + 124, 2048, 2048 + 124):
        b = bytearray(base)
        b[at] ^= 0x55
        variants.append(bytes(b))
    for i, v in enumerate(variants):
        out = os.path.join(work, "o%d" % i)
        os.makedirs(out)
        for argv in (["tar", "-tvf", "-"], ["tar", "-xf", "-"]):
            r = pel(work, argv, stdin=v, cwd=out)
            if r.status not in (0, 1):
                bad.append(f"{i} {argv[1]}: {r.status} {r.stderr!r}")
    return "; ".join(bad[:5]) or None


cases.append(Case("flipped bytes and truncations: messages, never a signal", ["true"],
                  check=flip_and_truncate))


def read_ahead_boundaries(work, result):
    """Members of many sizes, some larger than the reader's read-ahead, so
    headers, data and padding fall across its refills: from a file, from a
    pipe fed in small pieces, and cut short in a member's data."""
    rnd = __import__("random").Random(14)
    members = []
    for i in range(120):
        size = rnd.choice([0, 1, 511, 512, 513, rnd.randint(0, 4000), 65536 - 512, 65537])
        members.append(("m%03d" % i, rnd.randbytes(size)))
    members.append(("big", rnd.randbytes(300000)))
    members.append(("d/" + "n" * 150, b"long name\n"))
    data = tar_bytes([({"name": name}, body) for name, body in members])
    with open(os.path.join(work, "a.tar"), "wb") as f:
        f.write(data)
    bad = []

    def compare(out, how):
        for name, body in members:
            with open(os.path.join(out, name), "rb") as f:
                if f.read() != body:
                    bad.append(f"{how}: {name} differs")
                    return

    out = os.path.join(work, "file")
    os.makedirs(out)
    r = pel(work, ["tar", "-xf", "../a.tar"], cwd=out)
    if r.status or r.stderr:
        return f"file: {r.status} {r.stderr!r}"
    compare(out, "file")
    out = os.path.join(work, "pipe")
    os.makedirs(out)
    proc = subprocess.Popen([applet_link(work, "tar"), "-xf", "-"], cwd=out,
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    for at in range(0, len(data), 700):
        proc.stdin.write(data[at:at + 700])
        proc.stdin.flush()
    try:
        _, err = finish(proc, "tar -xf - from a pipe")
    except AssertionError as e:
        return f"pipe: {e}"
    if proc.returncode or err:
        return f"pipe: {proc.returncode} {err!r}"
    compare(out, "pipe")
    cut = data.find(members[-2][1][:64])
    with open(os.path.join(work, "cut.tar"), "wb") as f:
        f.write(data[:cut + 1000])
    out = os.path.join(work, "cut")
    os.makedirs(out)
    r = pel(work, ["tar", "-xf", "../cut.tar"], cwd=out)
    if r.status != 1 or not r.stderr.endswith(b"short read\n"):
        bad.append(f"cut: {r.status} {r.stderr!r}")
    return "; ".join(bad) or None


cases.append(Case("members across read-ahead refills: file, trickled pipe, cut short", ["true"],
                  check=read_ahead_boundaries))

def create_across_records(work, result):
    """Files of sizes around the writer's 10 KiB record, mixed with small
    ones and long names, archived to a file and to a pipe: both archives
    equal, and every member reads back whole."""
    rnd = __import__("random").Random(5)
    src = os.path.join(work, "src")
    os.makedirs(src)
    want = {}
    sizes = [0, 1, 511, 512, 513, 9216, 9727, 10239, 10240, 10241, 20480, 300000]
    for i in range(90):
        size = sizes[i] if i < len(sizes) else rnd.choice(sizes + [rnd.randint(0, 3000)] * 4)
        name = "src/f%02d" % i + ("_" + "n" * 120 if i % 7 == 3 else "")
        want[name] = rnd.randbytes(size)
        with open(os.path.join(work, name), "wb") as f:
            f.write(want[name])
    r = pel(work, ["tar", "-cf", "a.tar", "src"], cwd=work)
    if r.status or r.stderr:
        return f"file: {r.status} {r.stderr!r}"
    piped = pel(work, ["tar", "-cf", "-", "src"], cwd=work)
    with open(os.path.join(work, "a.tar"), "rb") as f:
        data = f.read()
    if piped.stdout != data:
        return "the archive on a pipe differs from the one in a file"
    if len(data) % 512:
        return f"archive length {len(data)}"
    got = {}
    with tarfile.open(os.path.join(work, "a.tar")) as t:
        for m in t.getmembers():
            if m.isfile():
                got[m.name] = t.extractfile(m).read()
    return None if got == want else "members differ"


cases.append(Case("created members across write records: file and pipe", ["true"],
                  check=create_across_records))

run_table(args, cases)
