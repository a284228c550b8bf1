#!/usr/bin/env python3
# test, [ and [[: the argument-count rules, the grammar and its precedence,
# every operator (file tests on files the test makes), and the errors that
# return 2.
# ctest-labels: smoke
import os
import socket
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import BANNER, Case, main_args, reachable_program, run_pty, run_table, which  # noqa: E402

args = main_args()
ROOT = os.geteuid() == 0
NOBODY = 65534
SETPRIV = which("setpriv")


def T(name, argv, status, stderr=b"", **kw):
    return Case(name, argv, status=status, stderr=stderr, **kw)


def make_tree(work):
    """Files of every kind, with known modes and times, under work."""
    def path(n):
        return os.path.join(work, n)

    def write(n, data=b"", mode=0o644):
        with open(path(n), "wb") as f:
            f.write(data)
        os.chmod(path(n), mode)

    os.chmod(work, 0o755)  # reachable for the unprivileged cases
    write("file", b"data\n")
    write("empty")
    os.mkdir(path("dir"))
    os.symlink("file", path("link"))
    os.symlink("missing", path("dangling"))
    os.link(path("file"), path("hardlink"))
    os.mkfifo(path("fifo"))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path("sock"))
    s.close()
    for n, m in (("m0644", 0o644), ("m0744", 0o744), ("m0001", 0o001),
                 ("m0444", 0o444), ("m0000", 0o000), ("m0600", 0o600),
                 ("m0604", 0o604), ("m0640", 0o640), ("m0060", 0o060)):
        write(n, mode=m)
    # Special bits on plain, non-executable files.
    write("suid", mode=0o4644)
    write("sgid", mode=0o2644)
    os.mkdir(path("sticky"))
    os.chmod(path("sticky"), 0o1755)
    write("old")
    write("new")
    write("same_a")
    write("same_b")
    os.utime(path("old"), (1000, 1000))
    os.utime(path("new"), (2000, 2000))
    os.utime(path("same_a"), ns=(1000_200_000_000, 1000_200_000_000))
    os.utime(path("same_b"), ns=(1000_700_000_000, 1000_700_000_000))
    if ROOT:
        # Owned by nobody / group-owned by nogroup or by a spare group.
        os.chown(path("m0600"), NOBODY, NOBODY)
        os.chown(path("m0640"), 0, NOBODY)
        os.chown(path("m0060"), 0, 12345)
    # Some cases run it as nobody: a copy that user can reach.
    os.symlink(reachable_program(args.pelmora) if ROOT else args.pelmora, path("test"))


def W(n):
    return "{WORK}/" + n


def F(name, argv, status, **kw):
    """A file-test case run in a tree made by make_tree."""
    return T(name, argv, status, setup=make_tree, **kw)


def block_device():
    for n in sorted(os.listdir("/dev")):
        try:
            if stat.S_ISBLK(os.stat("/dev/" + n).st_mode):
                return "/dev/" + n
        except OSError:
            pass
    return None


def as_user(name, argv, status, groups=None):
    """argv run as the unprivileged user nobody (root drops through setpriv)."""
    g = ["--groups=" + ",".join(str(x) for x in groups)] if groups else ["--clear-groups"]
    prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}"] + g
    return T(name, prefix + [W("test")] + argv, status, setup=make_tree,
             via_path=SETPRIV)


def on_pty(work, result):
    out, st = run_pty(["test", "-t", "0"], [], executable=args.pelmora)
    return None if st == 0 else f"test -t 0 on a terminal gave {st}: {out!r}"


cases = [
    # Argument counts.
    T("no arguments", ["test"], 1),
    T("one empty argument", ["test", ""], 1),
    T("one argument", ["test", "-n"], 0),
    T("a lone !", ["test", "!"], 0),
    T("--help is an operand", ["test", "--help"], 0),
    T("! -n empty", ["test", "!", "-n", ""], 0),
    T("! a", ["test", "!", "a"], 1),
    T("! ! a", ["test", "!", "!", "a"], 0),
    T("! with three arguments", ["test", "!", "a", "=", "b"], 0),
    T("three arguments, binary in the middle", ["test", "-n", "=", "-n"], 0),
    T("! = x is a binary test", ["test", "!", "=", "x"], 1),
    T("four with parentheses", ["test", "(", "!", "", ")"], 0),
    T("parentheses around a binary-looking pair", ["test", "(", "-z", "x", ")"], 1),
    T("! before four with parentheses", ["test", "!", "(", "-n", "x", ")"], 1),
    T("a = a -a b", ["test", "a", "=", "a", "-a", "b"], 0),
    T("two operands", ["test", "a", "b"], 2, "test: b: unknown operand\n"),
    T("empty leftover operand", ["test", "a", ""], 2, "test: unknown operand\n"),

    # Precedence: ! binds tightest, then -a, then -o; parentheses group.
    T("-a before -o (false)", ["test", "", "-o", "a", "-a", ""], 1),
    T("-a before -o (true)", ["test", "a", "-o", "", "-a", ""], 0),
    T("parentheses change it", ["test", "(", "", "-o", "a", ")", "-a", ""], 1),
    T("parentheses change it (true)", ["test", "", "-a", "(", "", "-o", "a", ")",
                                       "-o", "x"], 0),
    T("! takes one primary", ["test", "!", "", "-a", ""], 1),
    T("! of a group", ["test", "!", "(", "a", "-a", "", ")", "-a", "b"], 0),
    T("-o chains", ["test", "", "-o", "", "-o", "c"], 0),
    T("a trailing ! is a string", ["test", "a", "-a", "!"], 0),
    T("unary operator without operand is a string", ["test", "a", "-a", "-z"], 0),
    T("both sides of -a are evaluated", ["[", "1", "-eq", "2", "-a", "x", "-eq", "1", "]"],
      2, "[: x: bad number\n"),
    T("both sides of -o are evaluated", ["test", "1", "-eq", "1", "-o", "y", "-lt", "1"],
      2, "test: y: bad number\n"),

    # Grammar errors.
    T("argument expected", ["test", "a", "-a"], 2, "test: argument expected\n"),
    T("argument expected after (", ["test", "a", "-a", "("], 2,
      "test: argument expected\n"),
    T("closing paren expected at the end", ["test", "(", "a", "-a", "b"], 2,
      "test: closing paren expected\n"),
    T("closing paren expected names the token", ["test", "(", "a", "b"], 2,
      "test: b: closing paren expected\n"),

    # Long and deep expressions end with a status, never a crash.
    T("a long ! chain in the grammar", ["test", "a", "-a"] + ["!"] * 100001 + ["a"], 1),
    T("a long -o chain", ["test"] + ["", "-o"] * 50000 + ["a"], 0),
    T("a long -a chain", ["test"] + ["a", "-a"] * 50000 + [""], 1),
    T("parentheses 1000 deep", ["test"] + ["("] * 1000 + ["a"] + [")"] * 1000, 0),
    T("parentheses nested too deeply", ["test"] + ["("] * 5000 + ["a"] + [")"] * 5000, 2,
      "test: expression nested too deeply\n"),

    # Strings.
    T("= equal", ["test", "abc", "=", "abc"], 0),
    T("= differs", ["test", "abc", "=", "abd"], 1),
    T("==", ["test", "x", "==", "x"], 0),
    T("!= ", ["test", "x", "!=", "y"], 0),
    T("!= equal", ["test", "x", "!=", "x"], 1),
    T("< byte order", ["test", "B", "<", "a"], 0),
    T("< false", ["test", "b", "<", "a"], 1),
    T("> ", ["test", "b", ">", "a"], 0),
    T("-z empty", ["test", "-z", ""], 0),
    T("-z text", ["test", "-z", "x"], 1),
    T("-n empty", ["test", "-n", ""], 1),
    T("-n text", ["test", "-n", "x"], 0),
    T("= is no pattern in test", ["[", "abc", "=", "a*", "]"], 1),

    # Integers.
    T("-lt", ["[", "1", "-lt", "2", "]"], 0),
    T("blanks around numbers", ["[", " 7 ", "-eq", "7", "]"], 0),
    T("-eq false", ["test", "-5", "-eq", "5"], 1),
    T("-ne", ["test", "3", "-ne", "4"], 0),
    T("-ge equal", ["test", "4", "-ge", "4"], 0),
    T("-gt", ["test", "4", "-gt", "4"], 1),
    T("-le", ["test", "-1", "-le", "0"], 0),
    T("64-bit range", ["test", "9223372036854775807", "-gt", "-9223372036854775808"], 0),
    T("bad number names the operand", ["[", "1x", "-eq", "1", "]"], 2,
      "[: 1x: bad number\n"),
    T("right operand bad", ["test", "1", "-eq", "1.0"], 2, "test: 1.0: bad number\n"),
    T("empty number", ["test", "", "-eq", "0"], 2, "test: bad number\n"),
    T("out of range", ["test", "99999999999999999999", "-eq", "1"], 2,
      "test: 99999999999999999999: out of range\n"),

    # The bracket forms.
    T("[ a = a ]", ["[", "a", "=", "a", "]"], 0),
    T("[ without ]", ["[", "a", "=", "b"], 2, "[: missing ]\n"),
    T("[ alone", ["["], 2, "[: missing ]\n"),
    T("[ with ]] is missing ]", ["[", "a", "]]"], 2, "[: missing ]\n"),
    T("[ ] is false", ["[", "]"], 1),
    T("[ ( -n x ) ]", ["[", "(", "-n", "x", ")", "]"], 0),
    T("[ --help ]", ["[", "--help", "]"], 0),
    T("[[ without ]]", ["[[", "a", "]"], 2, "[[: missing ]]\n"),
    T("[[ alone", ["[["], 2, "[[: missing ]]\n"),
    T("[[ pattern match", ["[[", "abc", "=", "a*", "]]"], 0),
    T("[[ pattern no match", ["[[", "abc", "==", "b*", "]]"], 1),
    T("[[ != pattern", ["[[", "abc", "!=", "a?d", "]]"], 0),
    T("[[ =~", ["[[", "abc", "=~", "^a.c$", "]]"], 0),
    T("[[ =~ anywhere", ["[[", "xxabcxx", "=~", "b+c", "]]"], 0),
    T("[[ =~ no match", ["[[", "abc", "=~", "^b", "]]"], 1),
    T("[[ =~ bad expression: 2, silent", ["[[", "abc", "=~", "(", "]]"], 2),
    T("=~ is an operand outside [[", ["test", "abc", "=~", "abc"], 2,
      "test: =~: unknown operand\n"),
    T("[[ < stays byte order", ["[[", "a", "<", "b", "]]"], 0),
    T("[ a -a b ]", ["[", "a", "-a", "b", "]"], 0),
    T("[[ a -a b ]]", ["[[", "a", "-a", "b", "]]"], 2, "[[: -a: unknown operand\n"),
    T("[[ && and ||", ["[[", "", "||", "a", "&&", "b", "]]"], 0),
    T("[[ && binds tighter", ["[[", "a", "||", "b", "&&", "", "]]"], 0),
    T("&& is an operand in [", ["[", "a", "&&", "b", "]"], 2, "[: &&: unknown operand\n"),
    Case("[ by path with --help has no help", ["/usr/bin/[", "--help"], status=0,
         stderr=BANNER + "\nNo help available\n"),
    Case("usage of [[", ["pelmora", "--help", "[["], status=0,
         stderr=lambda e: e.startswith((BANNER + "\nUsage: [[ EXPRESSION ]]\n").encode())),

    # -t.
    T("-t on a pipe", ["test", "-t", "0"], 1),
    T("-t of a huge number", ["test", "-t", "4294967296"], 1),
    T("-t of a bad number", ["test", "-t", "x"], 2, "test: x: bad number\n"),
    T("-t on a terminal", ["test", "-t", "9"], 1, check=on_pty),

    # Files: types and existence.
    F("-e file", ["test", "-e", W("file")], 0),
    F("-e missing", ["test", "-e", W("missing")], 1),
    F("-e follows links", ["test", "-e", W("dangling")], 1),
    F("-f file", ["test", "-f", W("file")], 0),
    F("-f dir", ["test", "-f", W("dir")], 1),
    F("-f through a link", ["test", "-f", W("link")], 0),
    F("-d dir", ["test", "-d", W("dir")], 0),
    F("-d file", ["test", "-d", W("file")], 1),
    F("-c", ["test", "-c", "/dev/null"], 0),
    F("-c file", ["test", "-c", W("file")], 1),
    F("-b of a character device", ["test", "-b", "/dev/null"], 1),
    F("-p fifo", ["test", "-p", W("fifo")], 0),
    F("-p file", ["test", "-p", W("file")], 1),
    F("-S socket", ["test", "-S", W("sock")], 0),
    F("-S fifo", ["test", "-S", W("fifo")], 1),
    F("-h link", ["test", "-h", W("link")], 0),
    F("-h dangling link", ["test", "-h", W("dangling")], 0),
    F("-L link", ["test", "-L", W("link")], 0),
    F("-L file", ["test", "-L", W("file")], 1),
    F("-s non-empty", ["test", "-s", W("file")], 0),
    F("-s empty", ["test", "-s", W("empty")], 1),
    F("-s missing", ["test", "-s", W("missing")], 1),
    F("-u", ["test", "-u", W("suid")], 0),
    F("-u plain", ["test", "-u", W("file")], 1),
    F("-g", ["test", "-g", W("sgid")], 0),
    F("-g plain", ["test", "-g", W("suid")], 1),
    F("-k", ["test", "-k", W("sticky")], 0),
    F("-k plain", ["test", "-k", W("dir")], 1),
    F("-O own file", ["test", "-O", W("file")], 0),
    F("-G own file", ["test", "-G", W("file")], 0),
    F("-O missing", ["test", "-O", W("missing")], 1),

    # Files: comparisons.
    F("-nt newer", ["test", W("new"), "-nt", W("old")], 0),
    F("-nt older", ["test", W("old"), "-nt", W("new")], 1),
    F("-ot", ["test", W("old"), "-ot", W("new")], 0),
    F("-nt whole seconds only", ["test", W("same_b"), "-nt", W("same_a")], 1),
    F("-ot whole seconds only", ["test", W("same_a"), "-ot", W("same_b")], 1),
    F("-nt with a missing file", ["test", W("new"), "-nt", W("missing")], 1),
    F("-ot with a missing file", ["test", W("missing"), "-ot", W("new")], 1),
    F("-ef hard link", ["test", W("file"), "-ef", W("hardlink")], 0),
    F("-ef symbolic link", ["test", W("link"), "-ef", W("file")], 0),
    F("-ef different files", ["test", W("file"), "-ef", W("empty")], 1),
    F("-ef missing", ["test", W("missing"), "-ef", W("missing")], 1),
    F("file test inside an expression", ["test", "-d", W("dir"), "-a", "!", "-f",
                                         W("dir")], 0),

    # Access from the mode bits.
    F("-r missing", ["test", "-r", W("missing")], 1),
    F("-x missing", ["test", "-x", W("missing")], 1),
]

if ROOT:
    cases += [
        F("root: -x needs an execute bit (0644)", ["test", "-x", W("m0644")], 1),
        F("root: -x any execute bit (0744)", ["test", "-x", W("m0744")], 0),
        F("root: -x other execute bit (0001)", ["test", "-x", W("m0001")], 0),
        F("root: -w of 0444", ["test", "-w", W("m0444")], 0),
        F("root: -r of 0000", ["test", "-r", W("m0000")], 0),
        F("root: -x of a directory", ["test", "-x", W("dir")], 0),
    ]
if block_device():
    cases.append(T("-b of a block device", ["test", "-b", block_device()], 0))

if ROOT and SETPRIV:
    # The unprivileged user: owner, group, supplementary group, other bits.
    cases += [
        as_user("user: owner bits allow", ["-r", W("m0600")], 0),
        as_user("user: owner bits -x", ["-x", W("m0600")], 1),
        as_user("user: -O of own file", ["-O", W("m0600")], 0),
        as_user("user: -G of own group", ["-G", W("m0640")], 0),
        as_user("user: -O of root's file", ["-O", W("m0644")], 1),
        as_user("user: group bits allow -r", ["-r", W("m0640")], 0),
        as_user("user: group bits deny -w", ["-w", W("m0640")], 1),
        as_user("user: other bits -r", ["-r", W("m0604")], 0),
        as_user("user: other bits deny -w", ["-w", W("m0604")], 1),
        as_user("user: other bits of 0444", ["-w", W("m0444")], 1),
        as_user("user: 0000", ["-r", W("m0000")], 1),
        as_user("user: other bits of 0060", ["-r", W("m0060")], 1),
        as_user("user: supplementary group", ["-r", W("m0060")], 0, groups=[12345]),
        as_user("user: not in the group", ["-r", W("m0060")], 1, groups=[54321]),
    ]

run_table(args, cases)
