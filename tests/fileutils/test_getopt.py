#!/usr/bin/env python3
# getopt (short and long options, optional arguments, ordering modes, the
# quoting for sh and csh, -o/-l/-n/-q/-Q/-s/-T/-u/-a, the traditional form
# and GETOPT_COMPATIBLE) and getfattr (-n, -d, -h on attributes the test
# sets on files in its own directory; skipped where user attributes are
# not supported).
# ctest-labels: smoke
import errno
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(errno.ENOENT)
ENODATA = os.strerror(errno.ENODATA)
ENOSPC = os.strerror(errno.ENOSPC)
NO_COMPAT = {"GETOPT_COMPATIBLE": None, "POSIXLY_CORRECT": None}


def die(applet, text):
    return dict(stderr=f"{applet}: {text}\n", status=1)


def usage_error(applet, diagnostic=""):
    return dict(stderr=diagnostic + usage(applet), status=1)


def full_stdout(applet, argv):
    """A check that reruns argv with standard output on /dev/full."""
    def check(work, result):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=args.pelmora, stdout=full,
                               stderr=subprocess.PIPE, cwd=work, timeout=30)
        want = f"{applet}: standard output: {ENOSPC}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


def G(name, argv, stdout=b"", env=NO_COMPAT, **kw):
    return Case(name, ["getopt"] + argv, stdout=stdout, env=env, **kw)


def scan_error(text, stdout=" --\n", name="getopt"):
    return dict(stdout=stdout, stderr=f"{name}: {text}\n", status=1)


getopt_cases = [
    # ---- short options ----
    G("flags, an argument and operands are quoted", ["-o", "ab:", "--", "-a", "-b", "x", "y"],
      " -a -b 'x' -- 'y'\n"),
    G("grouped flags and an attached argument", ["-o", "ab:c", "--", "-acbval", "z"],
      " -a -c -b 'val' -- 'z'\n"),
    G("operands are moved after the options", ["-o", "a", "--", "x", "-a", "y"],
      " -a -- 'x' 'y'\n"),
    G("-- ends the options to scan", ["-o", "a", "--", "-a", "--", "-a", "b"],
      " -a -- '-a' 'b'\n"),
    G("an optional argument: attached or none", ["-o", "a::", "--", "-a", "-abc"],
      " -a '' -a 'bc' --\n"),
    G("a leading + stops at the first operand", ["-o", "+a", "--", "x", "-a"],
      " -- 'x' '-a'\n"),
    G("a leading - returns operands in order", ["-o", "-a", "--", "x", "-a", "y"],
      " 'x' -a 'y' --\n"),
    G("--options= gives the option string", ["--options=ab", "--", "-b", "-a"], " -b -a --\n"),
    G("without -o the first operand is the option string", ["-n", "x", "--", "ab", "-b", "q"],
      " -b -- 'q'\n"),
    G("no parameters at all", ["-o", "a", "--"], " --\n"),
    G("an empty argument", ["-o", "b:", "--", "-b", "", ""], " -b '' -- ''\n"),

    # ---- long options ----
    G("a long flag", ["-o", "a", "-l", "all", "--", "--all", "z"], " --all -- 'z'\n"),
    G("a long option with =", ["-o", "a", "-l", "bb:", "--", "--bb=1"], " --bb '1' --\n"),
    G("a long option with the next word", ["-o", "", "-l", "bb:", "--", "--bb", "two words"],
      " --bb 'two words' --\n"),
    G("an optional long argument: given or not", ["-o", "", "-l", "cc::", "--", "--cc", "--cc=v"],
      " --cc '' --cc 'v' --\n"),
    G("an unambiguous abbreviation", ["-o", "", "-l", "verbose,all", "--", "--verb"],
      " --verbose --\n"),
    G("names split at commas, blanks, tabs and newlines; -l repeats",
      ["-o", "", "-l", "a1,a2:", "--longoptions", "b1 b2::\tb3\nb4", "--",
       "--a1", "--a2", "x", "--b1", "--b2", "--b3", "--b4"],
      " --a1 --a2 'x' --b1 --b2 '' --b3 --b4 --\n"),
    G("-a: long options with one dash", ["-a", "-o", "x", "-l", "long:", "--", "-long", "v", "-x"],
      " --long 'v' -x --\n"),
    G("--alternative also takes two dashes", ["--alternative", "-o", "", "-l", "all", "--",
                                              "--all"], " --all --\n"),
    G("without -a one dash means short options", ["-o", "lnog", "-l", "long", "--", "-long"],
      " -l -o -n -g --\n"),

    # ---- scanner errors ----
    G("an unknown short option", ["-o", "a", "--", "-x"],
      **scan_error("invalid option -- 'x'")),
    G("an unknown option among good ones", ["-o", "ab", "--", "-a", "-x", "-b", "y"],
      **scan_error("invalid option -- 'x'", " -a -b -- 'y'\n")),
    G("a missing argument", ["-o", "b:", "--", "-b"],
      **scan_error("option requires an argument -- 'b'")),
    G("an unknown long option", ["-o", "", "-l", "all", "--", "--nope"],
      **scan_error("unrecognized option '--nope'")),
    G("an argument to a long flag", ["-o", "", "-l", "all", "--", "--all=1"],
      **scan_error("option '--all' doesn't allow an argument")),
    G("an ambiguous abbreviation is an error", ["-o", "", "-l", "all,also", "--", "--al"],
      stdout=" --\n", stderr=lambda e: e.startswith(b"getopt: option '--al' is ambiguous"),
      status=1),
    G("-n names the program in errors", ["-n", "myprog", "-o", "a", "--", "-x"],
      **scan_error("invalid option -- 'x'", name="myprog")),
    G("--name=", ["--name=p2", "-o", "a", "--", "-x"],
      **scan_error("invalid option -- 'x'", name="p2")),
    G("-q silences the scanner", ["-q", "-o", "a", "--", "-x", "-a"], " -a --\n", status=1),
    G("--quiet", ["--quiet", "-o", "a", "--", "-x"], " --\n", status=1),
    G("-Q prints nothing but errors", ["-Q", "-o", "a", "--", "-a", "-x"],
      stderr="getopt: invalid option -- 'x'\n", status=1),
    G("-Q with good options prints nothing", ["--quiet-output", "-o", "a", "--", "-a", "x"]),
    G("-q -Q: only the status tells", ["-qQ", "-o", "a", "--", "-x"], status=1),

    # ---- quoting ----
    G("a single quote inside an argument", ["-o", "", "--", "it's"], " -- 'it'\\''s'\n"),
    G("bash quoting keeps blanks, ! and newlines", ["-o", "", "--", "a b!\nc"],
      " -- 'a b!\nc'\n"),
    G("-s sh quotes like bash", ["-s", "sh", "-o", "", "--", "a b"], " -- 'a b'\n"),
    G("-s bash", ["--shell=bash", "-o", "", "--", "it's"], " -- 'it'\\''s'\n"),
    G("-s csh escapes blanks", ["-s", "csh", "-o", "", "--", "a b"], " -- 'a'\\ 'b'\n"),
    G("-s tcsh escapes tab, !, CR, VT, FF and newline",
      ["-s", "tcsh", "-o", "b:", "--", "-b", "x\ty!", "1\r2\v3\f4\n5", "q'"],
      " -b 'x'\\\t'y'\\!'' -- '1'\\\r'2'\\\v'3'\\\f'4\\n5' 'q'\\'''\n"),
    G("an unknown shell is taken as bash", ["-s", "fish", "-o", "a", "--", "-a", "a b"],
      " -a -- 'a b'\n", stderr="getopt: unknown shell 'fish', assuming bash\n"),
    G("-u prints the words bare", ["-u", "-o", "b:", "--", "-b", "x y", "it's"],
      " -b x y -- it's\n"),
    G("-u wins over -s csh", ["--unquoted", "-s", "csh", "-o", "", "--", "a b"], " -- a b\n"),

    # ---- -T and the errors of getopt itself ----
    G("-T exits 4", ["-T"], status=4),
    G("--test with other options exits 4", ["--test", "-o", "a", "--", "-a"], status=4),
    G("an empty long option name", ["-l", ":", "--", "x"],
      **die("getopt", "empty long option specified")),
    G("a long option name of only colons", ["-l", "a,::", "--", "x"],
      **die("getopt", "empty long option specified")),
    G("no option string", ["-n", "x"], **die("getopt", "missing optstring argument")),
    G("no arguments at all", [], **die("getopt", "missing optstring argument")),
    G("-o without its argument", ["-o"],
      **usage_error("getopt", "getopt: option requires an argument -- 'o'\n")),
    G("an unknown option of getopt", ["-Z", "-o", "a"],
      **usage_error("getopt", "getopt: invalid option -- 'Z'\n")),

    # ---- the traditional form ----
    G("traditional: unquoted", ["ab", "-a", "x"], " -a -- x\n"),
    G("traditional: an argument and operands", ["ab:", "x", "-b", "v w", "y"],
      " -b v w -- x y\n"),
    G("traditional: errors name getopt", ["ab", "-x"], **scan_error("invalid option -- 'x'")),
    G("GETOPT_COMPATIBLE: the first argument is the option string without - and +",
      ["-+ab", "-a", "x y"], " -a -- x y\n", env={"GETOPT_COMPATIBLE": "1"}),
    G("GETOPT_COMPATIBLE without arguments", [], " --\n", env={"GETOPT_COMPATIBLE": ""}),
    G("a write error on standard output", ["-o", "a", "--", "-a"], " -a --\n",
      check=full_stdout("getopt", ["getopt", "-o", "a", "--", "-a"])),
]


# ---- getfattr ------------------------------------------------------------------

def xattrs_supported():
    with tempfile.TemporaryDirectory(prefix="pelt.") as d:
        path = os.path.join(d, "probe")
        open(path, "w").close()
        try:
            os.setxattr(path, "user.probe", b"x" * 3000)
        except OSError:
            return False
    return True


MANY = [f"user.attribute_with_a_long_name_{i:03d}" for i in range(40)]


def attr_files(work):
    def make(name, attrs):
        path = os.path.join(work, name)
        open(path, "w").close()
        for key, value in attrs:
            os.setxattr(path, key, value)
    make("f", [("user.a", b'say "hi"'), ("user.b", b"two")])
    make("e", [])
    make("big", [("user.big", b"z" * 3000)])
    make("nul", [("user.n", b"a\0b")])
    make("empty", [("user.e", b"")])
    make("many", [(n, b"1") for n in MANY])
    os.symlink("f", os.path.join(work, "l"))
    os.symlink("nowhere", os.path.join(work, "dangling"))


def dump_of(*names, follow=True):
    """What a dump of the work directory's files must print, in the order
    the file system lists the attributes."""
    def check(work, result):
        out = b""
        for name in names:
            path = os.path.join(work, name)
            keys = os.listxattr(path, follow_symlinks=follow)
            if not keys:
                continue
            out += f"# file: {name}\n".encode()
            for k in keys:
                value = os.getxattr(path, k, follow_symlinks=follow).split(b"\0")[0]
                out += k.encode() + b'="' + value + b'"\n'
            out += b"\n"
        if result.stdout != out:
            return f"stdout {result.stdout!r}, expected {out!r}"
        return None
    return check


def F(name, argv, stdout=b"", **kw):
    return Case(name, ["getfattr"] + argv, stdout=stdout, setup=attr_files, **kw)


def one(name, attr, value):
    return f'# file: {name}\n{attr}="{value}"\n\n'


getfattr_xattr_cases = [
    F("-n prints one attribute", ["-n", "user.a", "f"], one("f", "user.a", 'say "hi"')),
    F("-n for several files", ["-n", "user.b", "f", "l"],
      one("f", "user.b", "two") + one("l", "user.b", "two")),
    F("-n a value longer than the first buffer", ["-n", "user.big", "big"],
      one("big", "user.big", "z" * 3000)),
    F("-n a value stops at a NUL byte", ["-n", "user.n", "nul"], one("nul", "user.n", "a")),
    F("-n an empty value", ["-n", "user.e", "empty"], one("empty", "user.e", "")),
    F("-n a missing attribute is an error", ["-n", "user.x", "f"], "# file: f\n",
      **die("getfattr", f"f: {ENODATA}")),
    F("-n goes on after a failing file", ["-n", "user.b", "e", "f"],
      "# file: e\n" + one("f", "user.b", "two"), **die("getfattr", f"e: {ENODATA}")),
    F("-n -h reads the link itself", ["-h", "-n", "user.a", "l"], "# file: l\n",
      **die("getfattr", f"l: {ENODATA}")),
    F("-d dumps every attribute", ["-d", "f"], None, check=dump_of("f")),
    F("no option dumps too", ["f", "big"], None, check=dump_of("f", "big")),
    F("-d a name list longer than the first buffer", ["-d", "many"], None, check=dump_of("many")),
    F("-d follows a symbolic link", ["-d", "l"], None, check=dump_of("l")),
    F("-d -h dumps the link itself", ["-h", "-d", "l"], None,
      check=dump_of("l", follow=False)),
    F("-d a file without attributes prints nothing", ["-d", "e"], None, check=dump_of("e")),
    F("-d a dangling link", ["-d", "dangling"], **die("getfattr", f"dangling: {ENOENT}")),
    F("-d -h a dangling link", ["-h", "-d", "dangling"], None, check=dump_of("dangling", follow=False)),
    F("-d a missing file among good ones", ["-d", "f", "nosuch", "e"], None,
      stderr=f"getfattr: nosuch: {ENOENT}\n", status=1, check=dump_of("f", "e")),
    F("a write error on standard output", ["-n", "user.b", "f"], one("f", "user.b", "two"),
      check=full_stdout("getfattr", ["getfattr", "-n", "user.b", "f"])),
]

getfattr_cases = [
    Case("getfattr a missing file", ["getfattr", "-n", "user.a", "nosuch"], stdout="# file: nosuch\n",
         **die("getfattr", f"nosuch: {ENOENT}")),
    Case("getfattr without a file", ["getfattr", "-d"], **usage_error("getfattr")),
    Case("getfattr -d and -n exclude each other", ["getfattr", "-d", "-n", "user.a", "x"],
         **usage_error("getfattr")),
    Case("getfattr -n without its name", ["getfattr", "-n"],
         **usage_error("getfattr", "getfattr: option requires an argument -- 'n'\n")),
]

cases = getopt_cases + getfattr_cases
if xattrs_supported():
    cases += getfattr_xattr_cases
else:
    print("SKIP getfattr on attributes: the temporary directory has no user attributes")
run_table(args, cases)
