#!/usr/bin/env python3
# tr (sets, ranges, classes, escapes, -c -d -s) and dos2unix/unix2dos
# (standard input, and files converted in place through a temporary file).
# ctest-labels: smoke
import os
import re
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, BANNER, Case, have_namespaces, main_args, ns_prefix,  # noqa: E402
                        reachable_program, run_table)





args = main_args()
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)
ALL = bytes(range(256))

DIGITS = b"0123456789"
UPPER = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
LOWER = b"abcdefghijklmnopqrstuvwxyz"
CLASSES = {
    "alpha": UPPER + LOWER,
    "alnum": DIGITS + UPPER + LOWER,
    "digit": DIGITS,
    "lower": LOWER,
    "upper": UPPER,
    "space": b"\t\n\v\f\r ",
    "blank": b"\t ",
    "punct": bytes(c for c in range(33, 127) if not chr(c).isalnum()),
    "cntrl": bytes(range(32)) + b"\x7f",
    "xdigit": DIGITS + b"ABCDEFabcdef",
}


def translated(members):
    """tr [:class:] with a SET2 as long as the class: the class's members,
    in the class's order, map to the bytes 0x80, 0x81 ... of SET2."""
    target = bytes(range(0x80, 0x80 + len(members)))
    return target, bytes(target[members.index(c)] if c in members else c for c in ALL)


def octal(data):
    return "".join(f"\\{c:03o}" for c in data)


class_cases = []
for name, members in CLASSES.items():
    class_cases.append(Case(f"tr -cd [:{name}:] keeps the class", ["tr", "-cd", f"[:{name}:]"],
                            stdin=ALL, stdout=bytes(sorted(members))))
    target, out = translated(members)
    class_cases.append(Case(f"tr [:{name}:] adds its members in order",
                            ["tr", f"[:{name}:]", octal(target)], stdin=ALL, stdout=out))


def files(**contents):
    def setup(work):
        for name, wanted in contents.items():
            data, mode = wanted if isinstance(wanted, tuple) else (wanted, 0o644)
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
    return setup


def skips(applet, kind, name, make, test):
    """applet NAME g, where NAME is made by make(path) and is not a regular
    file: NAME is left as test() wants it, g is converted."""
    g_after = b"2\n" if applet == "dos2unix" else b"2\r\n"

    def check(work, result):
        mode = os.lstat(os.path.join(work, name)).st_mode
        return holds({"g": g_after}, only=False)(work, result) or (
            None if test(mode) else f"{name} was replaced")
    return Case(f"{applet} skips a {kind}", [applet, name, "g"],
                setup=lambda w: (files(g=b"2\r\n")(w), make(os.path.join(w, name))),
                stderr=f"{applet}: skipping '{name}': not a regular file\n",
                check=check)


def fifo_behind_link(path):
    os.mkfifo(path + "-fifo")
    os.symlink(os.path.basename(path) + "-fifo", path)


SPECIAL_FILES = [
    ("unix2dos", "FIFO", "fifo", os.mkfifo, stat.S_ISFIFO),
    ("dos2unix", "link to a FIFO", "l", fifo_behind_link, stat.S_ISLNK),
] + ([("dos2unix", "device", "null",
       lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), stat.S_ISCHR)]
     if os.geteuid() == 0 else [])


def holds(expected_files, only=True):
    """Each named file holds its bytes (and mode); with only, the work
    directory holds nothing else (no temporary file was left behind)."""
    def check(work, result):
        for name, wanted in expected_files.items():
            data, mode = wanted if isinstance(wanted, tuple) else (wanted, None)
            path = os.path.join(work, name)
            with open(path, "rb") as f:
                got = f.read()
            if got != data:
                return f"{name} holds {got!r}"
            if mode is not None and stat.S_IMODE(os.stat(path).st_mode) != mode:
                return f"{name} has mode {oct(os.stat(path).st_mode)}"
        if only:
            extra = set(os.listdir(work)) - set(expected_files)
            if extra:
                return f"left behind: {sorted(extra)}"
        return None
    return check


cases = [
    # ---- translation ----
    Case("tr a-z A-Z", ["tr", "a-z", "A-Z"], stdin="Hello, world 1\n",
         stdout="HELLO, WORLD 1\n"),
    Case("tr abc x maps all three to x", ["tr", "abc", "x"], stdin="abcd", stdout="xxxd"),
    Case("tr aa xy: the last occurrence wins", ["tr", "aa", "xy"], stdin="aba", stdout="yby"),
    Case("tr with a longer SET2", ["tr", "ab", "xyz"], stdin="abc", stdout="xyc"),
    Case("tr [:upper:] [:lower:]", ["tr", "[:upper:]", "[:lower:]"], stdin="MiXed\n",
         stdout="mixed\n"),
    Case("tr [:foo:] x: an unknown class is plain bytes", ["tr", "[:foo:]", "x"],
         stdin="[:foo:]bar", stdout="xxxxxxxbar"),
    Case("tr [:alpha:] without the closing is plain bytes", ["tr", "[:alpha", "x"],
         stdin="[:alph", stdout="xxxxxx"),
    Case("tr z-a contributes nothing", ["tr", "z-ab", "x"], stdin="azb", stdout="azx"),
    Case("tr \\n x", ["tr", "\\n", "x"], stdin="a\nb\n", stdout="axbx"),
    Case("tr a-c- xyz maps - to z", ["tr", "a-c-", "xyz"], stdin="a-b-c", stdout="xzyzz"),
    Case("tr: a leading - is a member", ["tr", "--", "-a", "xy"], stdin="a-",
         stdout="yx"),
    Case("tr: octal escapes", ["tr", "\\101\\0", "a_"], stdin=b"BA\0", stdout=b"Ba_"),
    Case("tr: hex and letter escapes", ["tr", "\\x41\\t\\\\", "a_/"], stdin="A\t\\",
         stdout="a_/"),
    Case("tr: an escape ends a range", ["tr", "a-\\143", "X"], stdin="abcd", stdout="XXXd"),
    Case("tr: an escape starts a range", ["tr", "\\141-c", "X"], stdin="abcd",
         stdout="XXXd"),
    Case("tr: an unknown escape is a backslash", ["tr", "\\q", "xy"], stdin="\\q",
         stdout="xy"),
    Case("tr: a trailing backslash is a member", ["tr", "a\\", "xy"], stdin="a\\",
         stdout="xy"),
    Case("tr: [=c=]", ["tr", "[=a=]b", "xy"], stdin="ab", stdout="xy"),
    Case("tr: a broken [= is a usage error", ["tr", "[=ab", "x"], stderr=usage("tr"),
         status=1),
    Case("tr: ranges over high bytes", ["tr", "\\200-\\377", "x"], stdin=b"a\x80\xffb",
         stdout="axxb"),
    Case("tr: NUL passes through", ["tr", "a", "b"], stdin=b"a\0a", stdout=b"b\0b"),
    Case("tr: a STRING2 that expands to nothing leaves bytes alone", ["tr", "ab", "z-a"],
         stdin="abc", stdout="abc"),

    # ---- complement ----
    Case("tr -c a-z x turns newlines too", ["tr", "-c", "a-z", "x"], stdin="ab1\n",
         stdout="abxx"),
    Case("tr -C is -c", ["tr", "-C", "a-z", "x"], stdin="ab1\n", stdout="abxx"),
    Case("tr -c maps the complement in ascending order", ["tr", "-c", "\\001-\\377", "xy"],
         stdin=b"\0a", stdout="xa"),
    Case("tr -c without STRING2 copies", ["tr", "-c", "a"], stdin="abc", stdout="abc"),

    # ---- delete and squeeze ----
    Case("tr -d 0-9", ["tr", "-d", "0-9"], stdin="a1b22c333\n", stdout="abc\n"),
    Case("tr -cd [:digit:]", ["tr", "-cd", "[:digit:]"], stdin="a1b2\n", stdout="12"),
    Case("tr -s a", ["tr", "-s", "a"], stdin="aaabaa\n", stdout="aba\n"),
    Case("tr -s squeezes only SET1", ["tr", "-s", "a"], stdin="aabb", stdout="abb"),
    Case("tr -s a-z A-Z: aaBB gives AB", ["tr", "-s", "a-z", "A-Z"], stdin="aaBB",
         stdout="AB"),
    Case("tr -s translates then squeezes", ["tr", "-s", "ab", "xy"], stdin="aabbab",
         stdout="xyxy"),
    Case("tr -s: bytes translated into one are squeezed", ["tr", "-s", "ab", "x"],
         stdin="abba", stdout="x"),
    Case("tr -ds deletes SET1 and squeezes SET2", ["tr", "-ds", "a", "b"],
         stdin="abaabbcc", stdout="bcc"),
    Case("tr -d with STRING2 only deletes", ["tr", "-d", "a", "b"], stdin="abc", stdout="bc"),
    Case("tr -s over more than one read", ["tr", "-s", "a"], stdin="b" + "a" * 30000 + "b",
         stdout="bab"),
    Case("tr without -d, -s or STRING2 copies", ["tr", "abc"], stdin="abc", stdout="abc"),
    Case("tr: a large input", ["tr", "a-z", "A-Z"], stdin="xyz" * 50000,
         stdout="XYZ" * 50000),

    # ---- usage ----
    Case("tr with an empty STRING2", ["tr", "a", ""],
         stderr="tr: STRING2 cannot be empty\n", status=1),
    Case("tr with three operands", ["tr", "a", "b", "c"], stderr=usage("tr"), status=1),
    Case("tr with no operand", ["tr"], stderr=usage("tr"), status=1),
    Case("tr options end at the first operand", ["tr", "a", "-d"], stdin="a-d",
         stdout="--d"),
    Case("tr --help", ["tr", "--help"], stderr=usage("tr")),
] + class_cases + [
    # ---- dos2unix and unix2dos on standard input ----
    Case("dos2unix strips CR", ["dos2unix"], stdin=b"a\r\nb\r\n", stdout=b"a\nb\n"),
    Case("unix2dos adds CR", ["unix2dos"], stdin=b"a\nb\n", stdout=b"a\r\nb\r\n"),
    Case("unix2dos does not double CR", ["unix2dos"], stdin=b"a\r\nb", stdout=b"a\r\nb"),
    Case("dos2unix drops a lone CR", ["dos2unix"], stdin=b"a\rb\n", stdout=b"ab\n"),
    Case("unix2dos drops a lone CR", ["unix2dos"], stdin=b"a\rb\n", stdout=b"ab\r\n"),
    Case("dos2unix -d converts to DOS", ["dos2unix", "-d"], stdin=b"a\n", stdout=b"a\r\n"),
    Case("unix2dos -u converts to Unix", ["unix2dos", "-u"], stdin=b"a\r\n", stdout=b"a\n"),
    Case("dos2unix -d -u is a usage error", ["dos2unix", "-d", "-u"],
         stderr=usage("dos2unix"), status=1),
    Case("unix2dos -u -d is a usage error", ["unix2dos", "-u", "-d"],
         stderr=usage("unix2dos"), status=1),
    Case("dos2unix - converts standard input", ["dos2unix", "-"], stdin=b"a\r\n",
         stdout=b"a\n"),
    Case("dos2unix keeps other bytes", ["dos2unix"], stdin=ALL, stdout=ALL.replace(b"\r", b"")),

    # ---- in place ----
    Case("dos2unix on a file keeps its mode",
         ["dos2unix", "f"], setup=files(f=(b"a\r\nb\r\n", 0o640)),
         check=holds({"f": (b"a\nb\n", 0o640)})),
    Case("unix2dos on a file gives one CR per newline",
         ["unix2dos", "f"], setup=files(f=(b"a\r\nb\nc", 0o755)),
         check=holds({"f": (b"a\r\nb\r\nc", 0o755)})),
    Case("the set-id bits stay", ["dos2unix", "f", "g"],
         setup=files(f=(b"1\r\n", 0o4755), g=(b"2\r\n", 0o2750)),
         check=holds({"f": (b"1\n", 0o4755), "g": (b"2\n", 0o2750)})),
    Case("several files", ["dos2unix", "f", "g"], setup=files(f=b"1\r\n", g=b"2\r\n"),
         check=holds({"f": b"1\n", "g": b"2\n"})),
    Case("an empty file", ["unix2dos", "f"], setup=files(f=b""), check=holds({"f": b""})),
    Case("a link is followed and stays a link", ["dos2unix", "l"],
         setup=lambda w: (files(f=(b"x\r\n", 0o600))(w), os.symlink("f", os.path.join(w, "l"))),
         check=lambda w, r: holds({"f": (b"x\n", 0o600), "l": b"x\n"})(w, r) or
         (None if os.path.islink(os.path.join(w, "l")) else "l is no longer a link")),
    Case("a missing file", ["dos2unix", "f", "nofile", "g"],
         setup=files(f=b"1\r\n", g=b"2\r\n"),
         stderr=f"dos2unix: can't open 'nofile': {ENOENT}\n", status=1,
         check=holds({"f": b"1\n", "g": b"2\r\n"})),
    # A FIFO or a device is not a file to convert: skipped with a message,
    # the next operand still converted.
    *[skips(*row) for row in SPECIAL_FILES],
    Case("a directory is left alone and no temporary file stays", ["dos2unix", "d"],
         setup=lambda w: os.mkdir(os.path.join(w, "d")),
         stderr=f"dos2unix: {EISDIR}\n", status=1,
         check=lambda w, r: None if os.listdir(w) == ["d"] else f"left: {os.listdir(w)}"),
]


def run_special_cases():
    """Standard output on /dev/full, a directory on standard input, and a
    directory the temporary file cannot be made in."""
    failed = ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    def wanted(name):
        return not args.pattern or args.pattern in name

    for argv, want in ((["tr", "a", "b"], f"tr: write error: {ENOSPC}\n"),
                       (["unix2dos"], f"unix2dos: standard output: {ENOSPC}\n")):
        name = f"{argv[0]} onto a full standard output"
        if wanted(name):
            with open("/dev/full", "wb") as full:
                p = subprocess.run(argv, executable=args.pelmora, input=b"a\n" * 10000,
                                   stdout=full, stderr=subprocess.PIPE, timeout=30)
            report(name, p.returncode == 1 and p.stderr == want.encode(),
                   f"status {p.returncode}, stderr {p.stderr!r}")

    for argv, want in ((["tr", "a", "b"], f"tr: read error: {EISDIR}\n"),
                       (["dos2unix"], f"dos2unix: read error: {EISDIR}\n")):
        name = f"{argv[0]} with a directory on standard input"
        if wanted(name):
            fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
            try:
                p = subprocess.run(argv, executable=args.pelmora, stdin=fd,
                                   capture_output=True, timeout=30)
            finally:
                os.close(fd)
            report(name, p.returncode == 1 and p.stderr == want.encode() and not p.stdout,
                   f"status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")

    name = "dos2unix in a directory it cannot write"
    if wanted(name):
        def as_nobody():
            # root writes everywhere: drop to an unprivileged user.
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            os.chmod(work, 0o755)
            d = os.path.join(work, "ro")
            os.mkdir(d)
            f = os.path.join(d, "f")
            with open(f, "wb") as out:
                out.write(b"a\r\n")
            os.chmod(f, 0o644)
            os.chmod(d, 0o555)
            try:
                p = subprocess.run(["dos2unix", f], executable=reachable_program(args.pelmora),
                                   capture_output=True, timeout=30, preexec_fn=as_nobody)
                with open(f, "rb") as check:
                    data = check.read()
                left = os.listdir(d)
            finally:
                os.chmod(d, 0o755)
        want = f"dos2unix: can't create temporary file for '{f}': {os.strerror(13)}\n"
        report(name, p.returncode == 1 and p.stderr.decode("latin-1") == want and
               data == b"a\r\n" and left == ["f"],
               f"status {p.returncode}, stderr {p.stderr!r}, file {data!r}, dir {left}")
    name = "unix2dos on a full file system leaves the file whole"
    if wanted(name):
        if not have_namespaces():
            print(f"SKIP {name}: no namespaces")
        else:
            # 40000 newlines become 80000 bytes: more than the 64 KiB left.
            script = ('mount -t tmpfs -o size=64k tmpfs "$1" && cd "$1" && '
                      'head -c 40000 /dev/zero | tr "\\0" "\\n" > f && '
                      '"$0" unix2dos f; echo "status $?"; ls; wc -c < f; tr -d "\\n" < f | wc -c')
            with tempfile.TemporaryDirectory(prefix="pelt.") as work:
                p = subprocess.run(ns_prefix(mount=True) + ["sh", "-c", script, args.pelmora,
                                                              work],
                                   capture_output=True, timeout=30)
            want_out = b"status 1\nf\n40000\n0\n"
            want_err = f"unix2dos: can't write 'f': {ENOSPC}\n".encode()
            report(name, p.stdout == want_out and p.stderr == want_err,
                   f"stdout {p.stdout!r}, stderr {p.stderr!r}")
    print(f"{ran - failed}/{ran} special cases passed")
    return failed


failures = run_special_cases()
try:
    run_table(args, cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
