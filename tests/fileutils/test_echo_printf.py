#!/usr/bin/env python3
# echo and printf: options, escapes, format reuse, conversions and their
# errors (status 1 with the output made so far).
# ctest-labels: smoke
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import BANNER, Case, main_args, run_table  # noqa: E402

args = main_args()


def on_special_stdout(argv, stdout_kind, stderr, status):
    """A check that reruns argv with standard output on /dev/full or closed."""
    def check(work, result):
        def close_stdout():
            os.close(1)
        kw = {}
        if stdout_kind == "full":
            kw["stdout"] = open("/dev/full", "wb")
        else:
            kw["preexec_fn"] = close_stdout
        p = subprocess.run(argv, executable=args.pelmora, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=30, **kw)
        if p.stderr != stderr.encode() or p.returncode != status:
            return f"with stdout {stdout_kind}: got {p.stderr!r}, status {p.returncode}"
        return None
    return check


PRINTF_USAGE = (BANNER + "\nUsage: printf FORMAT [ARG]...\n\n"
                "Format and print the ARGs under the control of FORMAT, as the C\n")

cases = [
    # echo: options.
    Case("echo joins with blanks", ["echo", "a", "b c", ""], stdout="a b c \n"),
    Case("echo alone prints a newline", ["echo"], stdout="\n"),
    Case("echo -n", ["echo", "-n", "a", "b"], stdout="a b"),
    Case("echo groups of options", ["echo", "-nn", "-e", "-n", "x\\ty"], stdout="x\ty"),
    Case("echo -n -e with \\c", ["echo", "-n", "-e", "a\\cb"], stdout="a"),
    Case("echo -nx is an argument", ["echo", "-nx"], stdout="-nx\n"),
    Case("echo - is an argument", ["echo", "-"], stdout="-\n"),
    Case("echo -- is an argument", ["echo", "--", "-n"], stdout="-- -n\n"),
    Case("options end at the first argument", ["echo", "a", "-n"], stdout="a -n\n"),
    Case("echo --help is an argument", ["echo", "--help"], stdout="--help\n"),
    Case("escapes stay without -e", ["echo", "a\\tb\\n"], stdout="a\\tb\\n\n"),
    Case("-E after -e switches escapes off", ["echo", "-eE", "a\\tb"], stdout="a\\tb\n"),
    Case("-e after -E switches them on", ["echo", "-Ee", "a\\tb"], stdout="a\tb\n"),

    # echo -e: the escapes.
    Case("echo -e letter escapes", ["echo", "-e", "\\a\\b\\e\\f\\n\\r\\t\\v\\\\"],
         stdout=b"\a\b\x1b\f\n\r\t\v\\\n"),
    Case("echo -e \\0NNN and \\NNN", ["echo", "-e", "\\0101\\101"], stdout="AA\n"),
    Case("echo -e \\0 alone is NUL", ["echo", "-e", "a\\0b"], stdout=b"a\0b\n"),
    Case("octal stops before passing 255", ["echo", "-e", "\\0400|\\400"],
         stdout=" 0| 0\n"),
    Case("echo -e hex", ["echo", "-e", "\\x41\\x4a5\\xg"], stdout="AJ5\\xg\n"),
    Case("unknown escape stays", ["echo", "-e", "\\q\\"], stdout="\\q\\\n"),
    Case("\\c drops later arguments and the newline", ["echo", "-e", "a", "b\\cc", "d"],
         stdout="a b"),

    Case("echo to a full device reports a write error", ["echo", "x"], stdout="x\n",
         check=on_special_stdout(["echo", "x"], "full",
                                 "echo: write error: No space left on device\n", 1)),

    # printf: plain text and escapes.
    Case("printf text", ["printf", "hello\\n"], stdout="hello\n"),
    Case("printf escapes in the format", ["printf", "\\101\\x42\\t\\\\|\\q"],
         stdout="AB\t\\|\\q"),
    Case("printf \\c stops everything", ["printf", "a\\cb%s", "x"], stdout="a"),
    Case("printf -- is skipped", ["printf", "--", "%s\\n", "a"], stdout="a\n"),
    Case("%%", ["printf", "100%%\\n"], stdout="100%\n"),

    # Format reuse.
    Case("format reused, missing argument empty", ["printf", "%s %s\\n", "a", "b", "c"],
         stdout="a b\nc \n"),
    Case("no argument consumed: one pass", ["printf", "x\\n", "a", "b"], stdout="x\n"),
    Case("no arguments at all", ["printf", "[%s]\\n"], stdout="[]\n"),
    Case("reuse with numbers", ["printf", "%d:%x ", "10", "255", "7", "8"],
         stdout="10:ff 7:8 "),

    # Integer conversions.
    Case("prefixes and quotes", ["printf", "%d\\n", "0x10", "'A", "-3", "010", "\"z"],
         stdout="16\n65\n-3\n8\n122\n"),
    Case("a lone quote is 0", ["printf", "%d\\n", "'"], stdout="0\n"),
    Case("blanks and + before a number", ["printf", "%d|%i\\n", "  +5", " 7"],
         stdout="5|7\n"),
    Case("%u of -1 is two's complement", ["printf", "%u\\n", "-1"],
         stdout="18446744073709551615\n"),
    Case("%o %x %X", ["printf", "%o %x %X %#x\\n", "8", "255", "255", "255"],
         stdout="10 ff FF 0xff\n"),
    Case("64-bit values in full", ["printf", "%d %x\\n", "9223372036854775807",
                                   "0xffffffffffffffff"],
         stdout="9223372036854775807 ffffffffffffffff\n"),
    Case("length letters are ignored", ["printf", "%ld %hd %lld %zu %hhx\\n", "1", "2",
                                        "3", "4", "255"],
         stdout="1 2 3 4 ff\n"),
    Case("flags, width and precision", ["printf", "[%5d|%-5d|%05d|%+d|% d|%.3d]\\n",
                                        "42", "42", "42", "42", "42", "7"],
         stdout="[   42|42   |00042|+42| 42|007]\n"),

    # Bad numbers: message, 0 printed, status 1, output so far kept.
    Case("%d of 12abc", ["printf", "%d\\n", "12abc"], stdout="0\n",
         stderr="printf: invalid number '12abc'\n", status=1),
    Case("the rest still prints", ["printf", "<%d>", "x", "5"], stdout="<0><5>",
         stderr="printf: invalid number 'x'\n", status=1),
    Case("overflow", ["printf", "%d\\n", "9223372036854775808"], stdout="0\n",
         stderr="printf: invalid number '9223372036854775808'\n", status=1),
    Case("%u of text", ["printf", "%u\\n", "abc"], stdout="0\n",
         stderr="printf: invalid number 'abc'\n", status=1),
    Case("%f with leftover", ["printf", "%f|%f\\n", "1.5", "1.5x"],
         stdout="1.500000|0.000000\n",
         stderr="printf: invalid number '1.5x'\n", status=1),

    # Floating point, characters, strings.
    Case("floats", ["printf", "%.2f %e %g %G %E\\n", "3.14159", "1000", "0.0001",
                    "1e-10", "2"],
         stdout="3.14 1.000000e+03 0.0001 1E-10 2.000000E+00\n"),
    Case("%g of a quoted character", ["printf", "%g\\n", "'a"], stdout="97\n"),
    Case("%c takes the first byte, NUL for empty", ["printf", "%c%c|%c\\n", "hello", ""],
         stdout=b"h\0|\0\n"),
    Case("%s width and precision", ["printf", "[%5s|%-5s|%.2s]\\n", "ab", "cd", "xyz"],
         stdout="[   ab|cd   |xy]\n"),

    # '*' width and precision.
    Case("* arguments", ["printf", "[%*d|%.*f|%-*.*s]\\n", "5", "42", "2", "3.14159",
                         "4", "1", "xyz"],
         stdout="[   42|3.14|x   ]\n"),
    Case("* with a bad number counts 0, status stays 0", ["printf", "[%*d]\\n", "x", "5"],
         stdout="[5]\n", stderr="printf: invalid number 'x'\n"),
    Case("* with nothing left is 0", ["printf", "[%*s|%.*s]"], stdout="[|]"),

    # %b.
    Case("%b decodes escapes", ["printf", "%b|%b|%b\\n", "a\\tb", "\\0101", "\\101"],
         stdout="a\tb|A|A\n"),
    Case("%b \\c stops everything", ["printf", "%b", "x\\cy", "z"], stdout="x"),
    Case("%b \\c also stops the format", ["printf", "%b-%s\\n", "x\\c", "y"], stdout="x"),
    Case("%b with nothing left", ["printf", "a%bc\\n"], stdout="ac\n"),

    # Invalid formats: stop at once, status 1.
    Case("%y", ["printf", "%y"], stderr="printf: %y: invalid format\n", status=1),
    Case("a lone % at the end", ["printf", "a%"], stdout="a",
         stderr="printf: %: invalid format\n", status=1),
    Case("the format text up to its end is named", ["printf", "ab%5k rest", "1"],
         stdout="ab", stderr="printf: %5k rest: invalid format\n", status=1),
    Case("%b takes no width", ["printf", "%5b", "x"],
         stderr="printf: %5b: invalid format\n", status=1),
    Case("invalid format after output in a later pass", ["printf", "%s %", "a", "b"],
         stdout="a ", stderr="printf: %: invalid format\n", status=1),

    # No format.
    Case("no format prints the usage", ["printf"], stderr=lambda e: e.startswith(
        PRINTF_USAGE.encode()), status=1),
    Case("-- and no format", ["printf", "--"], stderr=lambda e: e.startswith(
        PRINTF_USAGE.encode()), status=1),
    Case("--help", ["printf", "--help"], stderr=lambda e: e.startswith(
        PRINTF_USAGE.encode()), status=0),

    # Standard output trouble.
    Case("printf with standard output closed: 1, silent", ["printf", "x"], stdout="x",
         check=on_special_stdout(["printf", "x"], "closed", "", 1)),
    Case("printf to a full device", ["printf", "x"], stdout="x",
         check=on_special_stdout(["printf", "x"], "full",
                                 "printf: write error: No space left on device\n", 1)),
]

run_table(args, cases)
