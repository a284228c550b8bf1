#!/usr/bin/env python3
# xargs: the readers (quotes, -0, -I), -n/-s limits, the end string, -r,
# -t/-p/-o with a terminal, -a, -P, running applets of every run kind and
# outside programs, and the statuses 123 to 127.
# ctest-labels: smoke
import errno
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_pty, run_table, usage  # noqa: E402

args = main_args()
USAGE = usage("xargs")
ENOENT = os.strerror(errno.ENOENT)
EACCES = os.strerror(errno.EACCES)
ENXIO = os.strerror(errno.ENXIO)
SH = "/bin/sh"


def lines(*items):
    return "".join(i + "\n" for i in items)


def files(**contents):
    def setup(work):
        for name, data in contents.items():
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def script(name, body, mode=0o755):
    """A setup that writes an executable shell script."""
    def setup(work):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, mode)
    return setup


def sorted_lines(*expected):
    want = sorted(lines(*expected).encode().splitlines())
    return lambda out: sorted(out.splitlines()) == want


def die(text, status=1, stdout=b""):
    return dict(stdout=stdout, stderr=f"xargs: {text}\n", status=status)


cases = [
    # ---- the default reader ----
    Case("items become echo's arguments", ["xargs"], stdin="a b\nc\n", stdout="a b c\n"),
    Case("no input: echo runs once", ["xargs"], stdout="\n"),
    Case("only blanks: echo runs once", ["xargs"], stdin=" \t\n\n", stdout="\n"),
    Case("-r: no input, nothing runs", ["xargs", "-r", "echo", "x"]),
    Case("--no-run-if-empty", ["xargs", "--no-run-if-empty", "echo", "x"], stdin="\n"),
    Case("quotes and backslashes", ["xargs", "-n1"], stdin="a 'b c' d\\ e\n",
         stdout=lines("a", "b c", "d e")),
    Case("double quotes; the other quote is literal inside",
         ["xargs", "-n1"], stdin="\"x 'y\" z\"w\"v\n", stdout=lines("x 'y", "zwv")),
    Case("a backslash inside quotes is literal", ["xargs", "printf", "<%s>"],
         stdin="'a\\b'\n", stdout="<a\\b>"),
    Case("an empty quoted item is an argument", ["xargs", "printf", "<%s>"],
         stdin="'' x \"\"\n", stdout="<><x><>"),
    Case("a backslash escapes a newline and a quote", ["xargs", "printf", "<%s>"],
         stdin="a\\\nb \\'c\n", stdout="<a\nb><'c>"),
    Case("runs of separators (all of 0x09..0x0d)", ["xargs", "printf", "<%s>"],
         stdin="a\x0b\x0c\rb\t\n c", stdout="<a><b><c>"),
    Case("unmatched single quote", ["xargs"], stdin="a 'b\n",
         **die("unmatched single quote")),
    Case("unmatched double quote at the end", ["xargs"], stdin='a "b c',
         **die("unmatched double quote")),
    Case("a newline inside quotes is unmatched", ["xargs"], stdin="'a\nb'\n",
         **die("unmatched single quote")),

    # ---- end string ----
    Case("-E STOP ends the input", ["xargs", "-E", "STOP"], stdin="a STOP b\nc\n",
         stdout="a\n"),
    Case("-eSTOP ends the input", ["xargs", "-eSTOP"], stdin="a STOP b\n", stdout="a\n"),
    Case("-e alone: no end string", ["xargs", "-e"], stdin="a _ b\n", stdout="a _ b\n"),
    Case("-E '': no end string", ["xargs", "-E", ""], stdin="a  b\n", stdout="a b\n"),
    Case("a quoted end string ends the input too", ["xargs", "-E", "S"], stdin="a 'S' b\n",
         stdout="a\n"),
    Case("the end string as the first item: -r runs nothing", ["xargs", "-r", "-E", "S"],
         stdin="S a\n"),

    # ---- -0 ----
    Case("-0: NUL-ended items", ["xargs", "-0", "-n1"], stdin=b"x\0y z\0",
         stdout=lines("x", "y z")),
    Case("-0: a last item without NUL, quotes are plain", ["xargs", "-0", "printf", "<%s>"],
         stdin=b"a'b\0c\"\\", stdout="<a'b><c\"\\>"),
    Case("-0: empty items count", ["xargs", "-0", "printf", "<%s>"], stdin=b"a\0\0b\0",
         stdout="<a><><b>"),
    Case("-0: no end string", ["xargs", "-0", "-E", "S", "printf", "<%s>"],
         stdin=b"S\0a\0", stdout="<S><a>"),
    Case("-0 with no input", ["xargs", "-0"], stdout="\n"),

    # ---- -n and -s ----
    Case("-n2", ["xargs", "-n2"], stdin="1 2 3 4 5\n", stdout=lines("1 2", "3 4", "5")),
    Case("-n0 is out of range", ["xargs", "-n0"], stdin="a\n",
         **die("number 0 is not in 1..2147483647 range")),
    Case("-n with a bad number", ["xargs", "-n", "x"], **die("invalid number 'x'")),
    Case("-s: as many items as fit", ["xargs", "-s", "12", "echo"],
         stdin=lines(*map(str, range(1, 11))),
         stdout=lines("1 2 3", "4 5 6", "7 8 9", "10")),
    Case("-s with -n: the smaller limit", ["xargs", "-s", "12", "-n", "2", "echo"],
         stdin="1 2 3 4\n", stdout=lines("1 2", "3 4")),
    Case("-s 10: an item of 20 characters", ["xargs", "-s", "10", "echo"],
         stdin="a" * 20 + "\n", **die("argument line too long")),
    Case("the items before a too long one still run", ["xargs", "-s", "10", "echo"],
         stdin="ab " + "c" * 20 + " d\n", **die("argument line too long", stdout="ab\n")),
    Case("-s too small for the command", ["xargs", "-s", "5", "echo"], stdin="a\n",
         **die("can't fit single argument within argument list size limit")),
    Case("-s 0 is out of range", ["xargs", "-s", "0"],
         **die("number 0 is not in 1..2147483647 range")),
    Case("a huge -s is fine", ["xargs", "-s", "2147483647"], stdin="a\n", stdout="a\n"),
    Case("-x is accepted", ["xargs", "-x", "-n1"], stdin="a b\n", stdout=lines("a", "b")),
    Case("the default limit splits a long input", ["xargs", "printf", "%s\\n"],
         stdin="x" * 1000 + (" " + "x" * 1000) * 99 + "\n",
         stdout=lines(*["x" * 1000] * 100)),

    # ---- -I and -i ----
    Case("-I{}: one line per command", ["xargs", "-I{}", "echo", "<{}>"], stdin="1\n2\n",
         stdout=lines("<1>", "<2>")),
    Case("-I: every occurrence in every word", ["xargs", "-I", "%", "echo", "%-%", "x%", "y"],
         stdin="a b\n", stdout="a b-a b xa b y\n"),
    Case("-I: leading blanks dropped, the rest kept", ["xargs", "-I", "@", "printf", "<@>"],
         stdin="  a 'b'  \n", stdout="<a 'b'  >"),
    Case("-I: blank lines are passed over", ["xargs", "-I", "@", "echo", "@"],
         stdin="a\n\n  \nb", stdout=lines("a", "b")),
    Case("-I implies -r", ["xargs", "-I", "@", "echo", "x@"]),
    Case("-i: {} by default", ["xargs", "-i", "echo", "[{}]"], stdin="z\n", stdout="[z]\n"),
    Case("-iX", ["xargs", "-iX", "echo", "[X]"], stdin="z\n", stdout="[z]\n"),
    Case("-I with -0", ["xargs", "-0", "-I", "@", "printf", "<@>"], stdin=b"a\nb\0c",
         stdout="<a\nb><c>"),

    # ---- -t, -a ----
    Case("-t prints each command first", ["xargs", "-t", "-n2", "echo"], stdin="a b c\n",
         stdout=lines("a b", "c"), stderr=lines("echo a b", "echo c")),
    Case("-t with -I shows the replaced words", ["xargs", "-t", "-I", "@", "echo", "<@>"],
         stdin="q\n", stdout="<q>\n", stderr="echo <q>\n"),
    Case("-a FILE", ["xargs", "-a", "items", "-n1"], setup=files(items="a b\n"),
         stdout=lines("a", "b")),
    Case("-a FILE that cannot be opened", ["xargs", "-a", "nosuch"],
         **die(f"can't open 'nosuch': {ENOENT}")),

    # ---- running applets and programs ----
    Case("an applet run in this process", ["xargs", "-n1", "echo", "x"], stdin="1 2\n",
         stdout=lines("x 1", "x 2")),
    Case("an applet run in a forked child", ["xargs", "-n1", "seq", "2"], stdin="3 4\n",
         stdout=lines("2", "3", "2", "3", "4")),
    Case("an applet run by executing the toolbox", ["xargs", "grep", "-h", "o"],
         setup=files(f="one\nx\n", g="two\n"), stdin="f g\n", stdout=lines("one", "two")),
    Case("an outside program", ["xargs", SH, "-c", 'echo "$# $*"', "sh"], stdin="a b\n",
         stdout="2 a b\n"),
    Case("a program by its path", ["xargs", "./prog"], setup=script("prog", 'echo "[$*]"\n'),
         stdin="a b\n", stdout="[a b]\n"),
    Case("a forked applet does not see what xargs read ahead", ["xargs", "-n1", "sort"],
         setup=files(x="fx\n"), stdin="- x\n", stdout="fx\n"),

    # ---- statuses ----
    Case("exit codes 1..254 give 123 and xargs goes on",
         ["xargs", "-n1", SH, "-c", 'echo $0; exit $0'], stdin="1\n0\n254\n",
         stdout=lines("1", "0", "254"), status=123),
    Case("an in-process applet that fails", ["xargs", "-n1", "false"], stdin="1 2 3\n",
         status=123),
    Case("a forked applet that fails", ["xargs", "sort"], stdin="nosuch\n",
         stderr=f"sort: can't open 'nosuch': {ENOENT}\n", status=123),
    Case("an executed applet that fails", ["xargs", "grep", "x"], stdin="nosuch\n",
         stderr=f"grep: nosuch: {ENOENT}\n", status=123),
    Case("exit code 255 stops with 124", ["xargs", "-n1", SH, "-c", 'echo $0; exit $0'],
         stdin="255\n1\n", stdout="255\n",
         stderr=f"xargs: {SH}: exited with status 255; aborting\n", status=124),
    Case("a command killed by a signal stops with 125",
         ["xargs", "-n1", SH, "-c", 'echo $0; kill -9 $$'], stdin="a\nb\n", stdout="a\n",
         stderr=f"xargs: '{SH}' terminated by signal 9\n", status=125),
    Case("command not found: 127", ["xargs", "nosuchcommand"], stdin="a\n",
                    **die(f"nosuchcommand: {ENOENT}", 127)),
    Case("command not found, even without input", ["xargs", "nosuchcommand"],
                    **die(f"nosuchcommand: {ENOENT}", 127)),
    Case("a file that cannot be executed: 126", ["xargs", "./prog"],
                    setup=script("prog", "echo no\n", 0o644), stdin="a\n",
                    **die(f"./prog: {EACCES}", 126)),
    Case("a directory cannot be executed: 126", ["xargs", "/"], stdin="a\n",
                    **die(f"/: {EACCES}", 126)),

    # ---- parallel ----
    Case("-P runs commands side by side", ["xargs", "-P", "3", "-n1", "echo"],
         stdin="1 2 3 4 5\n", stdout=sorted_lines("1", "2", "3", "4", "5")),
    Case("-P: the commands really overlap",
         ["xargs", "-P", "2", "-n1", SH, "-c", 'if [ $0 = a ]; then sleep 1; echo a; '
          'else echo b; fi'], stdin="a b\n", stdout=lines("b", "a")),
    Case("-P0 means 100", ["xargs", "-P0", "-n1", "echo"], stdin="1 2\n",
         stdout=sorted_lines("1", "2")),
    Case("-P: failures give 123, every command runs",
         ["xargs", "-P", "2", "-n1", SH, "-c", 'echo $0; exit $0'], stdin="0 1 2 0\n",
         stdout=sorted_lines("0", "1", "2", "0"), status=123),
    Case("-P: 255 stops further starts, the running ones are waited for",
         ["xargs", "-P", "2", "-n1", SH, "-c",
          'if [ $0 = 255 ]; then sleep 0.5; exit 255; fi; sleep 1; echo $0'],
         stdin="255 1 2 3 4\n", stdout="1\n",
         stderr=f"xargs: {SH}: exited with status 255; aborting\n", status=124),
    Case("-P: a signal gives 125", ["xargs", "-P", "2", "-n1", SH, "-c", 'kill -9 $$'],
         stdin="a\n", stderr=f"xargs: '{SH}' terminated by signal 9\n", status=125),
    Case("-P: not found", ["xargs", "-P", "2", "nosuchcommand"], stdin="a\n",
                    **die(f"nosuchcommand: {ENOENT}", 127)),

    # ---- usage ----
    Case("unknown option", ["xargs", "-Y"], stderr=f"xargs: invalid option -- 'Y'\n{USAGE}",
         status=1),
    Case("options end at the command", ["xargs", "echo", "-n1"], stdin="a b\n",
         stdout="-n1 a b\n"),
    Case("--help", ["xargs", "--help"], stderr=USAGE),
]


# ---- the commands' standard input ----
# Items read from standard input never reach a command's standard input
# (/dev/null): every item becomes an argument, whatever the command reads.
# Under -a the commands read xargs' own standard input.
MANY = "".join(f"{i}\n" for i in range(1, 200001))


def counts_add_up_to(total):
    return lambda out: sum(int(w) for w in out.split()) == total


cases += [
    Case(f"items from standard input: a command reading its input gets none ({name})",
         ["xargs"] + options + [SH, "-c", 'echo $#; cat >/dev/null', "sh"], stdin=MANY,
         stdout=counts_add_up_to(200000))
    for name, options in (("one at a time", ["-n", "50000"]), ("-P 3", ["-P", "3", "-n", "5000"]))
] + [
    Case("a command reading its input finds end of input", ["xargs", SH, "-c",
         'wc -c; echo "$#"', "sh"], stdin=MANY, stdout=lambda out: out.split()[0] == b"0"),
    Case("-a FILE: the commands read xargs' standard input",
         ["xargs", "-a", "items", SH, "-c", 'cat; echo "$*"', "sh"], setup=files(items="a b\n"),
         stdin="from standard input\n", stdout=lines("from standard input", "a b")),
]


def run_terminal_cases():
    """-p and -o talk to the terminal; without one they cannot start."""
    failed = ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    def wanted(name):
        return not args.pattern or args.pattern in name

    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        items = os.path.join(work, "items")
        with open(items, "w") as f:
            f.write("a b\nc\n")

        # name, arguments, steps, a text the output must not hold
        pty_cases = [
            ("-p asks on the terminal: y runs, n skips",
             ["-p", "-n2", "-a", items, "echo"],
             [("expect", "echo a b ?..."), ("send", "  yes\n"), ("expect", "a b\r\n"),
              ("expect", "echo c ?..."), ("send", "n\n")], b"\r\nc\r\n"),
            ("-p: Y counts as yes, an empty answer as no",
             ["-p", "-n1", "-a", items, "echo", "x"],
             [("expect", "echo x a ?..."), ("send", "Y\n"), ("expect", "x a\r\n"),
              ("expect", "echo x b ?..."), ("send", "\n"), ("expect", "echo x c ?..."),
              ("send", "y\n"), ("expect", "x c\r\n")], b"x b\r\n"),
            ("-o: the command reads the terminal",
             ["-o", "-a", items, SH, "-c", 'read l; echo "got $l for $*"', "sh"],
             [("send", "hello\n"), ("expect", "got hello for a b c")], None),
        ]
        for name, argv, steps, absent in pty_cases:
            if not wanted(name):
                continue
            try:
                out, st = run_pty(["xargs"] + argv, steps, executable=args.pelmora)
                report(name, st == 0 and (absent is None or absent not in out),
                       f"status {st}, {out!r}")
            except AssertionError as e:
                report(name, False, str(e))

        for option, name in (("-p", "-p without a terminal"), ("-o", "-o without a terminal")):
            if not wanted(name):
                continue
            p = subprocess.run(["xargs", option, "echo"], executable=args.pelmora,
                               input=b"a\n", capture_output=True, start_new_session=True,
                               timeout=30)
            expect = f"xargs: can't open '/dev/tty': {ENXIO}\n".encode()
            report(name, p.returncode == 1 and p.stderr == expect and p.stdout == b"",
                   f"status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")
    print(f"{ran - failed}/{ran} terminal cases passed")
    return failed


failures = run_terminal_cases()
try:
    run_table(args, cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
