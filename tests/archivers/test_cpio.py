#!/usr/bin/env python3
# cpio: round trips both ways with GNU cpio (newc, crc, hard-link groups,
# block counts), the options, and hostile archives made with Python.
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, main_args, run, run_table, which  # noqa: E402
from archtools import (deep_extraction, deep_tree_names, diff_snapshots, laid_out,  # noqa: E402
                       lay_out, make_tree, run_host, snapshot)

args = main_args()
GNU = which("cpio")


def newc(members, magic=b"070701", trailer=True):
    """A newc archive from (name, mode, data, nlink, ino) tuples."""
    out = bytearray()
    for name, mode, data, nlink, ino in members + ([("TRAILER!!!", 0, b"", 1, 0)] if trailer else []):
        n = name.encode() + b"\0"
        out += magic + b"".join(b"%08X" % v for v in (
            ino, mode, 0, 0, nlink, 1600000000, len(data), 0, 0, 0, 0, len(n), 0)) + n
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def reg(name, data=b"x\n", mode=0o100644, nlink=1, ino=1):
    return (name, mode, data, nlink, ino)


def pel(argv, stdin=b"", cwd=None):
    return run(args.pelmora, argv, stdin, cwd=cwd)


def gnu_to_ours(fmt):
    def check(work, result):
        src = os.path.join(work, "src")
        make_tree(src)
        names = run_host(["find", "."], cwd=src)
        archive = run_host([GNU, "-o", "--quiet", "-H", fmt], cwd=src, stdin=names)
        out = os.path.join(work, "out")
        os.makedirs(out)
        r = pel(["cpio", "-idm"], archive, cwd=out)
        gnu_blocks = run_host([GNU, "-t"], stdin=archive)  # names on stdout
        theirs = subprocess_stderr([GNU, "-t"], archive)
        if r.status or r.stderr != theirs:
            return f"{r.status} {r.stderr!r} (GNU: {theirs!r})"
        problem = diff_snapshots(snapshot(src), snapshot(out))
        if problem:
            return problem
        ours = pel(["cpio", "-t", "--quiet"], archive).stdout
        return None if sorted(ours.split()) == sorted(gnu_blocks.split()) else "listings differ"
    return check


def subprocess_stderr(argv, stdin):
    import subprocess
    return subprocess.run(argv, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr


def ours_to_gnu(work, result):
    src = os.path.join(work, "src")
    make_tree(src)
    names = run_host(["find", "."], cwd=src)
    r = pel(["cpio", "-o", "-H", "newc"], names, cwd=src)
    if r.status:
        return f"{r.status} {r.stderr!r}"
    out = os.path.join(work, "out")
    os.makedirs(out)
    run_host([GNU, "-idm", "--quiet"], cwd=out, stdin=r.stdout)
    return diff_snapshots(snapshot(src), snapshot(out))


def hard_link_group(work, result):
    for n in ("a", "b", "c"):
        if n == "a":
            open(os.path.join(work, n), "w").write("data")
        else:
            os.link(os.path.join(work, "a"), os.path.join(work, n))
    r = pel(["cpio", "-o", "-H", "newc", "--renumber-inodes"], b"a\nb\nc\n", cwd=work)
    data = r.stdout
    heads = [m.start() for m in re.finditer(rb"070701", data)]
    fields = [(int(data[h + 6:h + 14], 16), int(data[h + 54:h + 62], 16),
               data[h + 110:data.index(b"\0", h + 110)]) for h in heads]
    want = [(1, 0, b"c"), (1, 0, b"b"), (1, 4, b"a"), (0, 0, b"TRAILER!!!")]
    return None if fields == want else str(fields)


def linked_symlinks(names, gnu):
    """A check: a symbolic link with len(names) names (hard links of one
    another), archived with -o: every header carries the target, and our
    cpio -i (and GNU cpio -i when gnu) gets back every name as that link."""
    def check(work, result):
        src = os.path.join(work, "src")
        os.makedirs(src)
        os.symlink("target/of/link", os.path.join(src, names[0]))
        for n in names[1:]:
            os.link(os.path.join(src, names[0]), os.path.join(src, n), follow_symlinks=False)
        r = pel(["cpio", "-o", "-H", "newc"], b"".join(n.encode() + b"\n" for n in names), cwd=src)
        if r.status or r.stderr:
            return f"-o: {r.status} {r.stderr!r}"
        data = r.stdout
        stored = {}
        for h in (m.start() for m in re.finditer(rb"070701", data)):
            size = int(data[h + 54:h + 62], 16)
            end = data.index(b"\0", h + 110)
            body = end + 1 + (-(end + 1) % 4)
            stored[data[h + 110:end].decode()] = data[body:body + size]
        want = {n: b"target/of/link" for n in names}
        want["TRAILER!!!"] = b""
        if stored != want:
            return f"stored {stored}"
        runs = [("ours", lambda out: pel(["cpio", "-i", "--quiet"], data, cwd=out))]
        if gnu:
            runs.append(("GNU", lambda out: run(GNU, ["cpio", "-i", "--quiet"], data, cwd=out)))
        for who, extract in runs:
            out = os.path.join(work, who)
            os.makedirs(out)
            got = extract(out)
            links = {n: os.readlink(os.path.join(out, n)) if os.path.islink(os.path.join(out, n))
                     else None for n in names}
            if got.status or links != {n: "target/of/link" for n in names}:
                return f"{who}: {got.status} {got.stderr!r} {links}"
        return None
    return check


cases = []
if GNU:
    cases += [
        Case("GNU cpio newc extracted by ours", ["true"], check=gnu_to_ours("newc")),
        Case("GNU cpio crc extracted by ours", ["true"], check=gnu_to_ours("crc")),
        Case("ours extracted by GNU cpio", ["true"], check=ours_to_gnu),
    ]

THREE = newc([reg("l1", b"", nlink=3, ino=7), reg("l2", b"", nlink=3, ino=7),
              reg("l3", b"shared\n", nlink=3, ino=7)])


def linked(work, result):
    st = [os.stat(os.path.join(work, n)) for n in ("l1", "l2", "l3")]
    same = len({s.st_ino for s in st}) == 1 and open(os.path.join(work, "l1")).read() == "shared\n"
    return None if same else "not one file"


cases += [
    Case("three names of one file, data with the last", ["cpio", "-i"], stdin=THREE,
         stderr="1 blocks\n", check=linked),
    Case("the group is written once, last read first", ["true"], check=hard_link_group),
    Case("two names of one symbolic link: each stored with the target",
         ["true"], check=linked_symlinks(["s1", "s2"], GNU)),
    Case("three names of one symbolic link: each stored with the target",
         ["true"], check=linked_symlinks(["s", "t", "u"], GNU)),
    Case("names lose ./ but . stays", ["cpio", "-o", "-H", "newc"], stdin=b".\n./a\n.//b\n",
         setup=lambda w: (open(os.path.join(w, "a"), "w").write("1"),
                          open(os.path.join(w, "b"), "w").write("2")),
         stdout=lambda out: [m for m in re.findall(rb"[0-9A-F]{8}(\.|a|b)\0", out)] == [b".", b"a", b"b"]),
    Case("-o without -H newc", ["cpio", "-o"], stdout="", stderr=None, status=1),
    Case("neither -i, -t nor -o", ["cpio"], stdout="", stderr=None, status=1),
    Case("-tv lists verbosely", ["cpio", "-tv"], env={"TZ": "UTC"},
         stdin=newc([reg("f", b"abc"), ("d", 0o40755, b"", 2, 2), ("s", 0o120777, b"f", 1, 3)]),
         stdout="-rw-r--r-- 0/0         3 2020-09-13 12:26:40 f\n"
                "drwxr-xr-x 0/0         0 2020-09-13 12:26:40 d\n"
                "lrwxrwxrwx 0/0         0 2020-09-13 12:26:40 s -> f\n",
         stderr="1 blocks\n"),
    Case("patterns choose members; --to-stdout", ["cpio", "-i", "--to-stdout", "--quiet", "b*"],
         stdin=newc([reg("a", b"A"), reg("b1", b"B1"), reg("b2", b"B2")]), stdout="B1B2"),
    Case("-d makes leading directories", ["cpio", "-id", "--quiet"],
         stdin=newc([reg("x/y/z", b"deep")]),
         check=lambda w, r: None if open(os.path.join(w, "x/y/z")).read() == "deep" else "no"),
]


def hostile(name, data, stderr, status):
    def check(work, result):
        out = os.path.join(work, "out")
        os.makedirs(out)
        open(os.path.join(work, "outside"), "w").write("keep\n")
        r = pel(["cpio", "-id", "--quiet"], data, cwd=out)
        problems = []
        if r.stderr != stderr.encode() or r.status != status:
            problems.append(f"{r.status} {r.stderr!r}")
        extra = sorted(set(os.listdir(work)) - {"out", "outside"})
        if extra or open(os.path.join(work, "outside")).read() != "keep\n":
            problems.append(f"outside touched: {extra}")
        return "; ".join(problems) or None
    return Case(name, ["true"], check=check)


cases += [
    hostile("../ names are stripped with the message",
            newc([reg("../outside", b"bad\n"), reg("../../x")]),
            "cpio: removing leading '../' from member names\n", 0),
    hostile("absolute names lose their slashes silently", newc([reg("//abs/x")]), "", 0),
    hostile("'..' as a name is refused", newc([reg("..", b""), reg("a/..", b"")]),
            "cpio: skipping unsafe member name '..'\ncpio: skipping unsafe member name 'a/..'\n", 1),
    hostile("a symlink out, then a file through it",
            newc([("l", 0o120777, b"..", 1, 1), reg("l/outside", b"bad\n", ino=2)]),
            "cpio: can't create symlink 'l' to '..'\n", 1),
    hostile("hard-linked names that come out empty are skipped, not linked",
            newc([reg("/", b"d", nlink=2, ino=5), reg("../", b"", nlink=2, ino=5),
                   reg("//", b"", nlink=2, ino=6), reg("ok", ino=7)]),
            "cpio: removing leading '../' from member names\n", 0),
    hostile("odc archives are refused", b"070707" + b"0" * 200,
            "cpio: unsupported cpio format, use newc or crc\n", 1),
    hostile("a damaged header", b"070701" + b"zz" * 52 + b"\0" * 8, "cpio: damaged cpio file\n", 1),
    hostile("a truncated member", newc([reg("f", b"x" * 1000)])[:600], "cpio: short read\n", 1),
    hostile("a truncated header", newc([reg("f")])[:50], "cpio: short read\n", 1),
    hostile("a huge size", newc([reg("f", b"")])[:54] + b"FFFFFFFF" + newc([reg("f", b"")])[62:],
            "cpio: short read\n", 1),
]


def newer_kept(work, result):
    data = newc([reg("f", b"new\n")])
    open(os.path.join(work, "f"), "w").write("old\n")
    os.utime(os.path.join(work, "f"), (1700000000, 1700000000))
    r1 = pel(["cpio", "-i"], data, cwd=work)
    kept = open(os.path.join(work, "f")).read()
    r2 = pel(["cpio", "-iu"], data, cwd=work)
    now = open(os.path.join(work, "f")).read()
    if r1.stderr != b"cpio: f not created: newer or same age file exists\n1 blocks\n" or kept != "old\n":
        return f"{r1.stderr!r} {kept!r}"
    return None if now == "new\n" and r2.status == 0 else f"{now!r} {r2.stderr!r}"


cases.append(Case("a newer existing file is kept, -u replaces it", ["true"], check=newer_kept))


# Names already taken (modes no umask of 022 changes): what the directory
# holds before and after.  The files laid out are newer than the members.
def in_the_way(name, options, members, before, after, stderr="", status=0):
    def setup(work):
        lay_out(work, before)

    def check(work, result):
        got = laid_out(work)
        return None if got == after else str(got)
    return Case(name, ["cpio", "-i", "--quiet"] + options, stdin=newc(members), setup=setup,
                stderr=stderr, status=status, check=check)


DIR_T = [("t", 0o40750, b"", 2, 1)]
DIR_T_X = DIR_T + [reg("t/x", b"in\n", ino=2)]
FILE_600 = {"t": "file 600 old\n"}
cases += [
    in_the_way("-u: a directory member replaces a file", ["-u"], DIR_T, FILE_600,
               {"t": "dir 750"}),
    in_the_way("-du: a directory member and its members replace a file", ["-du"], DIR_T_X,
               FILE_600, {"t": "dir 750", "t/x": "file 644 in\n"}),
    in_the_way("-u: a link to a directory where a directory goes is kept, the directory too",
               ["-u"], DIR_T, {"t": "link keep", "keep": "dir 711"},
               {"t": "link keep", "keep": "dir 711"}),
    in_the_way("-u: a directory member replaces a link to a file", ["-u"], DIR_T,
               {"t": "link f", "f": "file 600 f"}, {"t": "dir 750", "f": "file 600 f"}),
    in_the_way("-du: a directory that was there keeps its mode", ["-du"], DIR_T_X,
               {"t": "dir 700"}, {"t": "dir 700", "t/x": "file 644 in\n"}),
    in_the_way("a newer file where a directory goes is kept, and said", [], DIR_T, FILE_600,
               FILE_600, "cpio: t not created: newer or same age file exists\n"),
    in_the_way("-d: a directory made for earlier members takes its member's mode", ["-d"],
               [reg("t/x", b"in\n", ino=2)] + DIR_T, {},
               {"t": "dir 750", "t/x": "file 644 in\n"}),
]


def flip_and_truncate(work, result):
    base = newc([("d", 0o40755, b"", 2, 1), reg("d/f", b"content" * 50, ino=2),
                 ("s", 0o120777, b"d/f", 1, 3), reg("h1", b"", nlink=2, ino=4),
                 reg("h2", b"two", nlink=2, ino=4)])
    variants = [base[:n] for n in (1, 109, 110, 200, 500, len(base) - 10)]
    for at in (3, 6, 20, 100, 105, 112, 150, 300):
        b = bytearray(base)
        b[at] ^= 0x21
        variants.append(bytes(b))
    bad = []
    for i, v in enumerate(variants):
        out = os.path.join(work, "o%d" % i)
        os.makedirs(out)
        for argv in (["cpio", "-tv"], ["cpio", "-id"]):
            r = pel(argv, v, cwd=out)
            if r.status not in (0, 1):
                bad.append(f"{i} {argv[1]}: {r.status} {r.stderr!r}")
    return "; ".join(bad[:5]) or None


# Directories made for a deep tree: each once, not once per member below it.
for directories in (True, False):
    members = [(n[:-1], 0o40755, b"", 2, i + 1) if n.endswith("/") else reg(n, b"x", ino=i + 1)
               for i, n in enumerate(deep_tree_names(60, directories))]
    check = deep_extraction(args.pelmora, ["cpio", "-id"], newc(members), 60, stdin=True)
    if check:
        cases.append(Case(f"a tree 60 deep{'' if directories else ', files only'}: "
                          "each directory made once", ["true"], check=check))
cases.append(Case("flipped bytes and truncations: messages, never a signal", ["true"],
                  check=flip_and_truncate))
run_table(args, cases)
