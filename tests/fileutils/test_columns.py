#!/usr/bin/env python3
# The field and column filters: cut, paste, fold, expand and unexpand, nl,
# uniq and wc (every option, the list and delimiter rules, Unicode
# columns, the errors, and a full standard output); uniq and fold fed a
# line at a time, on a terminal and into a pipe.
# ctest-labels: smoke
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, fed_steps, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)
UTF8 = {"LC_ALL": "en_US.UTF-8"}


def lines(*items):
    return "".join(i + "\n" for i in items)


def files(**contents):
    """A setup that writes the named files into the work directory."""
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def file_holds(name, expected, leftovers=None):
    """A check of a file's bytes (and, when given, of the directory's names)."""
    def check(work, result):
        with open(os.path.join(work, name), "rb") as f:
            data = f.read()
        if data != expected.encode():
            return f"{name} holds {data!r}"
        if leftovers is not None and sorted(os.listdir(work)) != leftovers:
            return f"the directory holds {sorted(os.listdir(work))}"
        return None
    return check


def full_stdout(applet, argv, stdin):
    """A check that reruns argv with standard output on /dev/full."""
    def check(work, result):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=args.pelmora, input=stdin.encode(), stdout=full,
                               stderr=subprocess.PIPE, cwd=work, timeout=30)
        want = f"{applet}: standard output: {ENOSPC}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


def usage_error(applet, diagnostic=""):
    return dict(stderr=diagnostic + usage(applet), status=1)


def die(applet, text):
    return dict(stderr=f"{applet}: {text}\n", status=1)


cut_cases = [
    # ---- bytes and characters ----
    Case("cut -b: ranges are sorted and each byte printed once", ["cut", "-b", "3,1-2"],
         stdin="abcdef\n", stdout="abc\n"),
    Case("cut -D -b keeps the list order", ["cut", "-D", "-b", "3,1-2"],
         stdin="abcdef\n", stdout="cab\n"),
    Case("cut -b overlapping ranges print a byte once", ["cut", "-b", "2-4,1-3,3"],
         stdin="abcdef\n", stdout="abcd\n"),
    Case("cut -D -b overlapping ranges: later ranges skip printed bytes",
         ["cut", "-D", "-b", "4-5,2-6"], stdin="abcdefg\n", stdout="debcf\n"),
    Case("cut -c N-, -M and past the end", ["cut", "-c", "-2,5-,40"],
         stdin=lines("abcdefg", "a", ""), stdout=lines("abefg", "a", "")),
    Case("cut -c counts bytes", ["cut", "-c", "2"], stdin="h\xe9llo\n",
         stdout=b"\xc3\n", env=UTF8),
    Case("cut -b: a last line without newline gets one", ["cut", "-b", "1"],
         stdin="xy\nzw", stdout="x\nz\n"),
    Case("cut -b: position 0 counts as 1", ["cut", "-b", "0-1"], stdin="ab\n", stdout="a\n"),

    # ---- fields ----
    Case("cut -d: -f1,3", ["cut", "-d:", "-f1,3"], stdin="a:b:c\n", stdout="a:c\n"),
    Case("cut -f: tab by default, lines without it pass whole", ["cut", "-f2"],
         stdin="a\tb\tc\nplain\n", stdout="b\nplain\n"),
    Case("cut -s drops lines without delimiter", ["cut", "-s", "-f2"],
         stdin="a\tb\nplain\n", stdout="b\n"),
    Case("cut -f: a missing field gives an empty line", ["cut", "-d:", "-f3"],
         stdin="a:b\n", stdout="\n"),
    Case("cut -f: empty fields count", ["cut", "-d:", "-f2,4"], stdin="::x:y\n",
         stdout=":y\n"),
    Case("cut -f: overlapping ranges, each field once in order", ["cut", "-d,", "-f", "3,1-2,2"],
         stdin="a,b,c,d\n", stdout="a,b,c\n"),
    Case("cut -D -f keeps the list order", ["cut", "-D", "-d,", "-f", "3,1"],
         stdin="a,b,c\n", stdout="c,a\n"),
    Case("cut -D: a line without delimiter is a single field", ["cut", "-D", "-f", "1,2"],
         stdin="abc\n", stdout="abc\n"),
    Case("cut -D: field 2 of a line without delimiter is empty", ["cut", "-D", "-f2"],
         stdin="abc\n", stdout="\n"),
    Case("cut -D -s still drops lines without delimiter", ["cut", "-D", "-s", "-f1"],
         stdin="abc\na\tb\n", stdout="a\n"),
    Case("cut -f N- to the end", ["cut", "-d", " ", "-f2-"], stdin="a b c d\n",
         stdout="b c d\n"),
    Case("cut -O sets the output delimiter", ["cut", "-d:", "-O", "--", "-f1,3"],
         stdin="a:b:c\n", stdout="a--c\n"),
    Case("cut -d: the first character splits, the whole text joins",
         ["cut", "-d", ":;", "-f1,2"], stdin="a:b;c\n", stdout="a:;b;c\n"),
    Case("cut: a newline delimiter selects lines by number", ["cut", "-d", "\n", "-f", "2,4-"],
         stdin=lines("one", "two", "three", "four", "five"), stdout=lines("two", "four", "five")),
    Case("cut -n is ignored", ["cut", "-n", "-b2"], stdin="ab\n", stdout="b\n"),

    # ---- regular-expression fields ----
    Case("cut -F splits at runs of white space and joins with a blank", ["cut", "-F", "1,3"],
         stdin="a  b\t \tc d\n", stdout="a c\n"),
    Case("cut -F: leading white space gives an empty first field", ["cut", "-F", "2"],
         stdin="  x y\n", stdout="x\n"),
    Case("cut -F -d and -O", ["cut", "-F", "2-", "-d", ",+", "-O", ";"],
         stdin="a,,b,c\n", stdout="b;c\n"),
    Case("cut -F -s drops lines without a match", ["cut", "-F", "1", "-d", "x", "-s"],
         stdin="axb\nab\n", stdout="a\n"),
    Case("cut -F: empty matches split nothing", ["cut", "-F", "2", "-d", "x*"],
         stdin="axxb\nab\n", stdout="b\nab\n"),
    Case("cut -F: an anchor matches only at the line start", ["cut", "-F", "2", "-d", "^a"],
         stdin="aba\n", stdout="ba\n"),

    # ---- files ----
    Case("cut reads files and - in order, and goes on past a missing one",
         ["cut", "-b1", "f", "nope", "-", "f"], setup=files(f="xy\n"), stdin="z\n",
         stdout="x\nz\nx\n", stderr=f"cut: can't open 'nope': {ENOENT}\n", status=1),
    Case("cut: a directory is a read error", ["cut", "-b1", "."],
         stderr=f"cut: .: {EISDIR}\n", status=1),

    # ---- errors ----
    Case("cut without a list", ["cut", "-d:"],
         **die("cut", "expected a list of bytes, characters, or fields")),
    Case("cut -b with -s", ["cut", "-b1", "-s"],
         **die("cut", "suppressing non-delimited lines makes sense only when operating on fields")),
    Case("cut -c with -d", ["cut", "-c1", "-d:"],
         **die("cut", "a delimiter may be specified only when operating on fields")),
    Case("cut: an end before its start", ["cut", "-f", "3-1"], **die("cut", "1<3")),
    Case("cut: an empty list", ["cut", "-b", ""], **die("cut", "missing list of positions")),
    Case("cut: a bad position", ["cut", "-b", "1,x"], **die("cut", "invalid number 'x'")),
    Case("cut: a lone dash names no position", ["cut", "-b", "-"], **die("cut", "invalid number ''")),
    Case("cut: a bad regular expression", ["cut", "-F1", "-d", "("],
         stderr=re.compile(r"cut: bad regex '\(': .+\n"), status=1),
    Case("cut -b with -f is a usage error", ["cut", "-b1", "-f1"], **usage_error("cut")),
    Case("cut -f given twice is a usage error", ["cut", "-f1", "-f2"], **usage_error("cut")),
    Case("cut -F then -b is a usage error", ["cut", "-F1", "-b1"], **usage_error("cut")),
    Case("cut -F given twice is a usage error", ["cut", "-F1", "-F2"], **usage_error("cut")),
    Case("cut -c then -F is a usage error", ["cut", "-c1", "-F1"], **usage_error("cut")),
    Case("cut: an unknown option", ["cut", "-x"],
         **usage_error("cut", "cut: invalid option -- 'x'\n")),
    Case("cut: a full standard output", ["cut", "-b1"], stdin="a\n", stdout="a\n",
         check=full_stdout("cut", ["cut", "-b1"], "a\n")),
]

paste_cases = [
    Case("paste joins corresponding lines with tabs", ["paste", "a", "b"],
         setup=files(a=lines("1", "2"), b=lines("x", "y")), stdout=lines("1\tx", "2\ty")),
    Case("paste -d, joins with commas", ["paste", "-d,", "a", "b"],
         setup=files(a=lines("1", "2"), b=lines("x", "y")), stdout=lines("1,x", "2,y")),
    Case("paste: delimiters are used in turn and restart with each row",
         ["paste", "-d", ",;", "a", "a", "a", "a"], setup=files(a=lines("1", "2")),
         stdout=lines("1,1;1,1", "2,2;2,2")),
    Case("paste -d \\0 joins with no delimiter", ["paste", "-d", "\\0", "a", "b"],
         setup=files(a=lines("1", "2"), b=lines("x", "y")), stdout=lines("1x", "2y")),
    Case("paste -d decodes escapes", ["paste", "-d", "\\t\\0-", "a", "a", "a", "a"],
         setup=files(a="1\n"), stdout="1\t11-1\n"),
    # Until the last file ends, one that has ended gives an empty field
    # with its delimiter, so that every column stays in its place.
    Case("paste: a shorter first file gives empty fields", ["paste", "a", "b"],
         setup=files(a="1\n", b=lines("x", "y", "z")), stdout=lines("1\tx", "\ty", "\tz")),
    Case("paste: a shorter last file gives empty fields", ["paste", "a", "b"],
         setup=files(a=lines("1", "2", "3"), b="x\n"), stdout=lines("1\tx", "2\t", "3\t")),
    Case("paste: a middle file that ended keeps its column", ["paste", "-d", ",;", "a", "b", "c"],
         setup=files(a=lines("1", "2"), b="x\n", c=lines("p", "q")),
         stdout=lines("1,x;p", "2,;q")),
    Case("paste: files of 3, 1 and 2 lines", ["paste", "p3", "p1", "p2"],
         setup=files(p3=lines("1", "2", "3"), p1="a\n", p2=lines("x", "y")),
         stdout=lines("1\ta\tx", "2\t\ty", "3\t\t")),
    Case("paste: several ended files before the first line of a row",
         ["paste", "-d", "-+", "e", "a", "b", "c"],
         setup=files(e="", a="1\n", b="2\n", c=lines("p", "q", "r")),
         stdout=lines("-1+2-p", "-+-q", "-+-r")),
    Case("paste: a file without final newline ends its column", ["paste", "a", "b"],
         setup=files(a="1", b=lines("x", "y")), stdout=lines("1\tx", "\ty")),
    Case("paste - - with an odd number of lines", ["paste", "-", "-"],
         stdin=lines("1", "2", "3"), stdout=lines("1\t2", "3\t")),
    Case("paste: a last line without newline", ["paste", "a", "b"],
         setup=files(a="1", b="x"), stdout="1\tx\n"),
    Case("paste reads - from standard input", ["paste", "-", "a"], setup=files(a="x\n"),
         stdin="1\n", stdout="1\tx\n"),
    Case("paste without operands copies standard input", ["paste"], stdin="a\nb",
         stdout="a\nb\n"),
    Case("paste -s joins all lines of each file", ["paste", "-s", "a", "b"],
         setup=files(a=lines("1", "2", "3"), b=lines("x", "y")), stdout=lines("1\t2\t3", "x\ty")),
    Case("paste -s: delimiters in turn, restarted for each file", ["paste", "-s", "-d", ",;", "a", "a"],
         setup=files(a=lines("1", "2", "3", "4")), stdout=lines("1,2;3,4", "1,2;3,4")),
    Case("paste -s on an empty file prints nothing", ["paste", "-s", "e", "a"],
         setup=files(e="", a="1\n"), stdout="1\n"),
    Case("paste -d '' is refused", ["paste", "-d", "", "a"], setup=files(a="1\n"),
         **die("paste", "-d '' is not supported")),
    Case("paste: a file that cannot be opened ends it at once", ["paste", "a", "nope"],
         setup=files(a="1\n"), **die("paste", f"can't open 'nope': {ENOENT}")),
    Case("paste: an unknown option", ["paste", "-x"],
         **usage_error("paste", "paste: invalid option -- 'x'\n")),
    Case("paste: a full standard output", ["paste"], stdin="a\n", stdout="a\n",
         check=full_stdout("paste", ["paste"], "a\n")),
]

fold_cases = [
    Case("fold -w 5", ["fold", "-w", "5"], stdin="abcdefghij\n", stdout=lines("abcde", "fghij")),
    Case("fold -w 3 breaks a long line again and again", ["fold", "-w3"], stdin="abcdefgh\n",
         stdout=lines("abc", "def", "gh")),
    Case("fold: 80 columns by default", ["fold"], stdin="x" * 85 + "\n",
         stdout=lines("x" * 80, "xxxxx")),
    Case("fold -N is -w N", ["fold", "-4"], stdin="abcdefg\n", stdout=lines("abcd", "efg")),
    Case("fold -s breaks after the last blank", ["fold", "-s", "-w", "5"], stdin="ab cdefg\n",
         stdout=lines("ab ", "cdefg")),
    Case("fold -s carries the rest on", ["fold", "-s", "-w", "6"], stdin="a b cdefgh ij\n",
         stdout=lines("a b ", "cdefgh", " ij")),
    Case("fold -s after a tab", ["fold", "-s", "-w", "10"], stdin="ab\tcdef\n",
         stdout=lines("ab\t", "cdef")),
    Case("fold -s without a blank breaks at the width", ["fold", "-s", "-w", "3"],
         stdin="abcdef\n", stdout=lines("abc", "def")),
    Case("fold: a tab moves to the next multiple of 8", ["fold", "-w", "10"],
         stdin="a\tbcdefgh\n", stdout=lines("a\tbc", "defgh")),
    Case("fold -b: a tab is one column", ["fold", "-b", "-w", "3"], stdin="a\tbcd\n",
         stdout=lines("a\tb", "cd")),
    Case("fold: a backspace goes back one column", ["fold", "-w", "3"], stdin="ab\bcd\n",
         stdout=lines("ab\bcd")),
    Case("fold: a carriage return goes back to column 0", ["fold", "-w", "3"],
         stdin="abc\rdef\n", stdout=lines("abc\rdef")),
    Case("fold: a character wider than the width stays alone", ["fold", "-w", "2"],
         stdin="\tab\n", stdout=lines("\t", "ab")),
    Case("fold: UTF-8 characters are one column each with Unicode on", ["fold", "-w", "2"],
         stdin="h\xe9llo\n", stdout=lines("h\xe9", "ll", "o"), env=UTF8),
    Case("fold: without Unicode every byte counts", ["fold", "-w", "2"],
         stdin="h\xe9llo\n", stdout=b"h\xc3\n\xa9l\nlo\n"),
    Case("fold -b with Unicode on counts bytes", ["fold", "-b", "-w", "2"],
         stdin="h\xe9llo\n", stdout=b"h\xc3\n\xa9l\nlo\n", env=UTF8),
    Case("fold: a last line without newline stays so", ["fold", "-w", "2"], stdin="abc",
         stdout="ab\nc"),
    Case("fold: files in order, a missing one reported", ["fold", "-w2", "f", "nope"],
         setup=files(f="abc\n"), stdout=lines("ab", "c"),
         stderr=f"fold: can't open 'nope': {ENOENT}\n", status=1),
    Case("fold -w 0 is out of range", ["fold", "-w", "0"],
         **die("fold", "number 0 is not in 1..10000 range")),
    Case("fold -w 10001 is out of range", ["fold", "-w", "10001"],
         **die("fold", "number 10001 is not in 1..10000 range")),
    Case("fold -w x", ["fold", "-w", "x"], **die("fold", "invalid number 'x'")),
    Case("fold: a full standard output", ["fold"], stdin="a\n", stdout="a\n",
         check=full_stdout("fold", ["fold"], "a\n")),
]

expand_cases = [
    Case("expand: tab stops every 8 columns", ["expand"], stdin="a\tb\n\tc\n",
         stdout=lines("a       b", "        c")),
    Case("expand -t 4", ["expand", "-t", "4"], stdin="ab\tc\td\n", stdout="ab  c   d\n"),
    Case("expand --tabs=3", ["expand", "--tabs=3"], stdin="x\ty\n", stdout="x  y\n"),
    Case("expand -i only among the leading blanks", ["expand", "-i"], stdin=" \ta\tb\n",
         stdout="        a\tb\n"),
    Case("expand --initial", ["expand", "--initial", "-t2"], stdin="\tx\ty\n",
         stdout="  x\ty\n"),
    Case("expand counts UTF-8 characters as one column with Unicode on", ["expand", "-t4"],
         stdin="\xe9\tx\n", stdout="\xe9   x\n", env=UTF8),
    Case("expand counts bytes without Unicode", ["expand", "-t4"], stdin="\xe9\tx\n",
         stdout="\xe9  x\n"),
    Case("expand: the column restarts after a newline", ["expand", "-t3"], stdin="ab\n\tc",
         stdout="ab\n   c"),
    Case("expand -t 0 is out of range", ["expand", "-t", "0"],
         **die("expand", "number 0 is not in 1..4294967295 range")),
    Case("expand: a missing file", ["expand", "nope", "f"], setup=files(f="\tx\n"),
         stdout="        x\n", stderr=f"expand: can't open 'nope': {ENOENT}\n", status=1),
    Case("expand: a full standard output", ["expand"], stdin="a\n", stdout="a\n",
         check=full_stdout("expand", ["expand"], "a\n")),

    Case("unexpand: only the leading run by default", ["unexpand"],
         stdin="        a       b\n", stdout="\ta       b\n"),
    Case("unexpand -a: every run that reaches a stop", ["unexpand", "-a"],
         stdin="        a       b\n", stdout="\ta\tb\n"),
    Case("unexpand --all", ["unexpand", "--all"], stdin="x       y\n", stdout="x\ty\n"),
    Case("unexpand -t implies -a", ["unexpand", "-t", "4"], stdin="        a   b\n",
         stdout="\t\ta\tb\n"),
    Case("unexpand -f cancels -a", ["unexpand", "-f", "-t", "4"], stdin="        a   b\n",
         stdout="\t\ta   b\n"),
    Case("unexpand --first-only --tabs", ["unexpand", "--first-only", "--tabs=2"],
         stdin="    a  b\n", stdout="\t\ta  b\n"),
    Case("unexpand: blanks that do not reach a stop stay", ["unexpand", "-a"],
         stdin="   a  b\n", stdout="   a  b\n"),
    Case("unexpand: blanks past the last stop stay after the tab", ["unexpand"],
         stdin="          x\n", stdout="\t  x\n"),
    Case("unexpand: tabs in a run are kept as stops", ["unexpand"], stdin="  \t  x\n",
         stdout="\t  x\n"),
    Case("unexpand: a run at the end of a line", ["unexpand", "-a"], stdin="a       \nb",
         stdout="a\t\nb"),
    Case("unexpand: UTF-8 columns with Unicode on", ["unexpand", "-a", "-t", "4"],
         stdin="\xe9   x\n", stdout="\xe9\tx\n", env=UTF8),
    Case("unexpand: an unknown option", ["unexpand", "-x"],
         **usage_error("unexpand", "unexpand: invalid option -- 'x'\n")),
]

nl_cases = [
    Case("nl numbers non-empty lines by default", ["nl"], stdin=lines("a", "", "b"),
         stdout=lines("     1\ta", "       ", "     2\tb")),
    Case("nl -b a numbers every line", ["nl", "-b", "a"], stdin=lines("a", ""),
         stdout=lines("     1\ta", "     2\t")),
    Case("nl -b n numbers none", ["nl", "-bn"], stdin=lines("a", ""),
         stdout=lines("       a", "       ")),
    Case("nl -w -s -v -i", ["nl", "-w3", "-s", ": ", "-v", "10", "-i", "5"],
         stdin=lines("a", "b", "", "c"), stdout=lines(" 10: a", " 15: b", "     ", " 20: c")),
    Case("nl long options", ["nl", "--body-numbering=a", "--number-width=2",
                             "--number-separator=|", "--starting-line-number=0",
                             "--line-increment=2", "--no-renumber"],
         stdin=lines("a", ""), stdout=lines(" 0|a", " 2|")),
    Case("nl: numbering runs on across files", ["nl", "f", "-", "f"],
         setup=files(f="x\n"), stdin="y", stdout=lines("     1\tx", "     2\ty", "     3\tx")),
    Case("nl: a missing file", ["nl", "nope", "f"], setup=files(f="x\n"),
         stdout="     1\tx\n", stderr=f"nl: can't open 'nope': {ENOENT}\n", status=1),
    Case("nl: an unknown style", ["nl", "-b", "p"], **usage_error("nl")),
    Case("nl: a bad width", ["nl", "-w", "x"], **die("nl", "invalid number 'x'")),
    Case("nl: a full standard output", ["nl"], stdin="a\n", stdout="     1\ta\n",
         check=full_stdout("nl", ["nl"], "a\n")),
]

uniq_cases = [
    Case("uniq prints each run once", ["uniq"], stdin=lines("a", "a", "b", "a"),
         stdout=lines("a", "b", "a")),
    Case("uniq -c", ["uniq", "-c"], stdin=lines("a", "a", "b"),
         stdout=lines("      2 a", "      1 b")),
    Case("uniq -d", ["uniq", "-d"], stdin=lines("a", "a", "b"), stdout="a\n"),
    Case("uniq -u", ["uniq", "-u"], stdin=lines("a", "a", "b"), stdout="b\n"),
    Case("uniq -d -u print nothing", ["uniq", "-d", "-u"], stdin=lines("a", "a", "b")),
    Case("uniq -f skips fields", ["uniq", "-f", "1"], stdin=lines("x a", " y a", "z b"),
         stdout=lines("x a", "z b")),
    Case("uniq -f: the blanks after a field are part of the key", ["uniq", "-f", "1"],
         stdin=lines("x a", "y\ta"), stdout=lines("x a", "y\ta")),
    Case("uniq -s skips characters", ["uniq", "-s2"], stdin=lines("aXc", "bYc", "ccd"),
         stdout=lines("aXc", "ccd")),
    Case("uniq -s does not go past the end", ["uniq", "-s", "9"], stdin=lines("a", "b"),
         stdout="a\n"),
    # Skipping stops at the end of the line: a huge count costs nothing
    # (walking it would take minutes).
    Case("uniq -f with more fields than any line has", ["uniq", "-c", "-f", "2147483647"],
         stdin=lines(*"abcdefghijklmnopqrst"), stdout="     20 a\n"),
    Case("uniq -f then -s", ["uniq", "-f1", "-s2"], stdin=lines("1 ab", "2 xb", "3 xc"),
         stdout=lines("1 ab", "3 xc")),
    Case("uniq -w compares at most N characters", ["uniq", "-w", "2"],
         stdin=lines("abX", "abY", "acX"), stdout=lines("abX", "acX")),
    Case("uniq -i ignores case", ["uniq", "-i", "-c"], stdin=lines("A", "a", "b"),
         stdout=lines("      2 A", "      1 b")),
    Case("uniq -z: NUL-ended lines", ["uniq", "-z"], stdin=b"a\0a\0b\nc", stdout=b"a\0b\nc\0"),
    Case("uniq: a last line without newline", ["uniq"], stdin="a\na", stdout="a\n"),
    # Keys compare as C strings: a NUL inside a line ends its key.
    Case("uniq: a NUL ends the key", ["uniq", "-c"], stdin=b"a\0b\na\0c\nab\na\na\0x\n",
         stdout=b"      2 a\0b\n      1 ab\n      2 a\n"),
    Case("uniq: lines longer than a read", ["uniq", "-c"],
         stdin=lines("x" * 300000, "x" * 300000, "x" * 299999 + "y", "y"),
         stdout=lines("      2 " + "x" * 300000, "      1 " + "x" * 299999 + "y", "      1 y")),
    Case("uniq: runs across many reads", ["uniq", "-c"],
         stdin="".join("k%d\n" % (i // 3) for i in range(300000)),
         stdout="".join("      3 k%d\n" % i for i in range(100000))),
    Case("uniq -c: counts of several digits", ["uniq", "-c"], stdin="a\n" * 1234,
         stdout="   1234 a\n"),
    Case("uniq INPUT OUTPUT", ["uniq", "in", "out"], setup=files(**{"in": lines("a", "a")}),
         check=file_holds("out", "a\n")),
    Case("uniq - OUTPUT reads standard input", ["uniq", "-", "out"], stdin=lines("b", "b"),
         check=file_holds("out", "b\n")),
    Case("uniq INPUT -", ["uniq", "in", "-"], setup=files(**{"in": lines("a", "a")}),
         stdout="a\n"),
    Case("uniq onto its own input keeps the data", ["uniq", "-c", "f", "f"],
         setup=files(f=lines("a", "a", "b")),
         check=file_holds("f", lines("      2 a", "      1 b"), leftovers=["f"])),
    Case("uniq: three operands print the usage text", ["uniq", "a", "b", "c"],
         **usage_error("uniq")),
    Case("uniq: an input that cannot be opened", ["uniq", "nope"],
         **die("uniq", f"can't open 'nope': {ENOENT}")),
    Case("uniq: a read error on the input", ["uniq", "."], **die("uniq", ".: I/O error")),
    Case("uniq: a bad number", ["uniq", "-f", "x"], **die("uniq", "invalid number 'x'")),
    Case("uniq: a full standard output", ["uniq"], stdin="a\n", stdout="a\n",
         check=full_stdout("uniq", ["uniq"], "a\n")),
]

WC_FILES = files(a="a b\n", b="one two three\n\tx\n", c="no newline")
wc_cases = [
    Case("wc: lines, words and bytes with the name", ["wc", "a"], setup=WC_FILES,
         stdout="        1         2         4 a\n"),
    Case("wc: standard input without operands has no name", ["wc"], stdin="a b\n",
         stdout="        1         2         4\n"),
    Case("wc: - is named", ["wc", "-l", "-"], stdin="a\nb\n", stdout="2 -\n"),
    Case("wc -l alone is not padded", ["wc", "-l", "b"], setup=WC_FILES, stdout="2 b\n"),
    Case("wc -c -l: fields in their fixed order", ["wc", "-c", "-l"], stdin="ab\n",
         stdout="        1         3\n"),
    Case("wc -w", ["wc", "-w"], stdin="  one\ttwo\nthree  ", stdout="3\n"),
    Case("wc: other bytes neither start nor end words", ["wc", "-w"],
         stdin="a\x01b \x01 \xff c\n", stdout="2\n"),
    Case("wc: vertical tab, form feed and carriage return end words", ["wc", "-w"],
         stdin="a\vb\fc\rd", stdout="4\n"),
    Case("wc -L: a tab counts to the next multiple of 8", ["wc", "-L"], stdin="x\tab\n",
         stdout="10\n"),
    Case("wc -L: carriage return ends a line", ["wc", "-L"], stdin="abcdef\rab\n",
         stdout="6\n"),
    Case("wc -L: controls count nothing", ["wc", "-L"], stdin="a\x01b\n", stdout="2\n"),
    Case("wc -m counts characters with Unicode on", ["wc", "-m", "-c", "-L"],
         stdin="h\xe9\n", stdout="        3         4         2\n", env=UTF8),
    Case("wc -m counts bytes without Unicode", ["wc", "-m"], stdin="h\xe9\n", stdout="4\n"),
    Case("wc: several files and a total", ["wc", "a", "b", "c"], setup=WC_FILES,
         stdout="        1         2         4 a\n"
                "        2         4        17 b\n"
                "        0         2        10 c\n"
                "        3         8        31 total\n"),
    Case("wc -L: the total is the longest of all", ["wc", "-L", "a", "b"], setup=WC_FILES,
         stdout="        3 a\n       13 b\n       13 total\n"),
    Case("wc: a missing file is reported and left out", ["wc", "-l", "a", "nope"],
         setup=WC_FILES, stdout="        1 a\n        1 total\n",
         stderr=f"wc: can't open 'nope': {ENOENT}\n", status=1),
    Case("wc: a read error is reported with the name", ["wc", "-c", "."],
         stdout="0 .\n", stderr=f"wc: .: {EISDIR}\n", status=1),
    Case("wc: an unknown option", ["wc", "-x"],
         **usage_error("wc", "wc: invalid option -- 'x'\n")),
    Case("wc: a full standard output", ["wc"], stdin="a\n",
         stdout="        1         1         2\n",
         check=full_stdout("wc", ["wc"], "a\n")),
]

# Filters fed a line at a time, as at the end of "tail -f log | ...": each
# step writes its input and, when it names the output so far, waits for
# exactly that before the next step (None: nothing new may be known yet);
# the last text is the whole output once the input has ended.
streaming_cases = [
    ("uniq prints a run's line when it comes", ["uniq"],
     [("a\n", "a\n"), ("a\n", None), ("b\n", "a\nb\n"), ("a\n", "a\nb\na\n")], "a\nb\na\n"),
    ("uniq -d prints a run's line with its second", ["uniq", "-d"],
     [("a\n", None), ("a\n", "a\n"), ("a\nb\nc\n", None), ("c\n", "a\nc\n")], "a\nc\n"),
    ("uniq -z -i -f 1: the run's line comes at once", ["uniq", "-z", "-i", "-f", "1"],
     [("1 A\0", "1 A\0"), ("2 a\0", None), ("3 b\0", "1 A\0" "3 b\0")], "1 A\0" "3 b\0"),
    ("uniq -c prints a run when the next one starts", ["uniq", "-c"],
     [("a\n", None), ("a\n", None), ("b\n", "      2 a\n")], "      2 a\n      1 b\n"),
    ("uniq -u prints a run when the next one starts", ["uniq", "-u"],
     [("a\na\n", None), ("b\n", None), ("c\n", "b\n")], "b\nc\n"),
    ("fold writes each line it makes", ["fold", "-w", "5"],
     [("abcdefgh\n", "abcde\nfgh\n"), ("ij\n", "abcde\nfgh\nij\n")], "abcde\nfgh\nij\n"),
    ("fold -s writes each line it makes", ["fold", "-s", "-w", "5"],
     [("ab cdefg\n", "ab \ncdefg\n"), ("x y\n", "ab \ncdefg\nx y\n")], "ab \ncdefg\nx y\n"),
    ("fold writes the pieces of a line still being read", ["fold", "-w", "3"],
     [("abcde", "abc\n"), ("fg", "abc\ndef\n"), ("\n", "abc\ndef\ng\n")], "abc\ndef\ng\n"),
    ("fold -s keeps the last word of a line still being read", ["fold", "-s", "-w", "6"],
     [("one two", "one \n"), ("x three\n", "one \ntwox \nthree\n")], "one \ntwox \nthree\n"),
]


def run_streaming_cases():
    failed = ran = 0
    for name, argv, steps, whole in streaming_cases:
        for on_terminal in (True, False):
            label = f"{name} ({'on a terminal' if on_terminal else 'into a pipe'})"
            if args.pattern and args.pattern not in label:
                continue
            ran += 1
            problems = fed_steps(argv, args.pelmora, steps, whole, on_terminal)
            if problems:
                failed += 1
                print(f"FAIL {label}\n  " + "\n  ".join(problems))
    print(f"{ran - failed}/{ran} streaming cases passed")
    return failed


failures = run_streaming_cases()
try:
    run_table(args, cut_cases + paste_cases + fold_cases + expand_cases + nl_cases + uniq_cases
              + wc_cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
