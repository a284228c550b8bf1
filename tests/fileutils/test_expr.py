#!/usr/bin/env python3
# expr: every operator and keyword, precedence and associativity, regular
# expression matches, numbers against strings, 64-bit limits, and the
# errors with their status 2.
# ctest-labels: smoke
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()
ENOSPC = os.strerror(28)
MAX = "9223372036854775807"
MIN = "-9223372036854775808"


def ok(*argv, out):
    """expr ARGV prints out; the status follows from it being null."""
    null = out in ("", "0")
    return Case(f"expr {' '.join(argv)!r} -> {out!r}", ["expr", *argv], stdout=out + "\n",
                status=1 if null else 0)


def fails(*argv, msg):
    return Case(f"expr {' '.join(argv)!r} fails: {msg}", ["expr", *argv],
                stderr=f"expr: {msg}\n", status=2)


def full_stdout(work, result):
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["expr", "1"], executable=args.pelmora, stdout=full,
                           stderr=subprocess.PIPE, timeout=30)
    if p.returncode != 2 or p.stderr != f"expr: standard output: {ENOSPC}\n".encode():
        return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
    return None


WARN_CARET = ("expr: warning: '^a\\(.\\)': using '^' as the first character\n"
              "of a basic regular expression is not portable; it is ignored\n")

cases = [
    # ---- values and the exit status ----
    ok("1", "+", "2", out="3"),
    ok("0", out="0"),
    ok("", out=""),
    ok("abc", out="abc"),
    ok("-0", out="-0"),               # a string, not null
    ok("00", out="00"),
    ok("0", "+", "0", out="0"),

    # ---- arithmetic ----
    ok("10", "-", "15", out="-5"),
    ok("6", "*", "7", out="42"),
    ok("10", "/", "3", out="3"),
    ok("-7", "/", "2", out="-3"),
    ok("-7", "%", "3", out="-1"),
    ok("7", "%", "-3", out="1"),
    ok(" 12", "+", "+3", out="15"),  # leading blanks and a sign read as numbers
    ok(MAX, "+", "0", out=MAX),
    ok(MIN, "+", "0", out=MIN),
    ok(MIN, "%", "-1", out="0"),
    ok(MIN, "/", "1", out=MIN),
    fails("1", "/", "0", msg="division by zero"),
    fails("1", "%", "0", msg="division by zero"),
    fails("a", "+", "1", msg="non-numeric argument"),
    fails("1", "*", "2x", msg="non-numeric argument"),
    fails("3 ", "-", "1", msg="non-numeric argument"),  # nothing may follow the digits
    fails("", "+", "1", msg="non-numeric argument"),

    # ---- overflow ----
    fails(MAX, "+", "1", msg="integer overflow"),
    fails(MIN, "-", "1", msg="integer overflow"),
    fails("4294967296", "*", "4294967296", msg="integer overflow"),
    fails(MIN, "/", "-1", msg="integer overflow"),
    fails("9223372036854775808", "+", "0", msg="integer overflow"),
    # A number beyond 64 bits is compared as text, never as a clamped value.
    ok("99999999999999999999", "=", "99999999999999999998", out="0"),
    ok("99999999999999999999", "=", "99999999999999999999", out="1"),

    # ---- comparisons: numbers when both read as integers, else text ----
    ok("2", "<", "10", out="1"),
    ok("2", "<", "10a", out="0"),
    ok("abc", "<", "abd", out="1"),
    ok("2", "<=", "2", out="1"),
    ok("3", "<=", "2", out="0"),
    ok("01", "=", "1", out="1"),
    ok("a", "=", "a", out="1"),
    ok("a", "==", "b", out="0"),
    ok("1", "!=", "01", out="0"),
    ok("a", "!=", "b", out="1"),
    ok("-1", ">=", "-2", out="1"),
    ok("10", ">", "9", out="1"),
    ok("b", ">", "a", out="1"),
    ok("", "<", "a", out="1"),
    ok("1", "<", "2", "<", "1", out="0"),  # left to right: (1 < 2) is 1, 1 < 1 is 0

    # ---- | and & ----
    ok("0", "|", "b", out="b"),
    ok("a", "|", "b", out="a"),
    ok("", "|", "0", out="0"),
    ok("0", "|", "", out=""),
    ok("a", "&", "b", out="a"),
    ok("a", "&", "0", out="0"),
    ok("", "&", "b", out="0"),
    ok("0", "&", "x", "|", "y", out="y"),

    # ---- precedence and grouping ----
    ok("1", "+", "2", "*", "3", out="7"),
    ok("(", "1", "+", "2", ")", "*", "3", out="9"),
    ok("10", "-", "2", "-", "3", out="5"),
    ok("20", "/", "2", "/", "5", out="2"),
    ok("1", "+", "1", "=", "2", out="1"),
    ok("1", "=", "1", "&", "0", out="0"),
    ok("1", "|", "0", "&", "0", out="1"),
    ok("abcd", ":", "a.", "+", "1", out="3"),
    ok("(", "1", ")", out="1"),
    ok("(", "(", "a", ")", ")", out="a"),

    # ---- regular expression match ----
    ok("abc", ":", "a\\(.\\)", out="b"),
    ok("abc", ":", "b", out="0"),
    ok("abc", ":", ".*", out="3"),
    ok("abc", ":", "x\\(.\\)", out=""),
    ok("abc", ":", "a\\(x*\\)", out=""),       # the group took part, empty
    ok("abcabc", ":", "\\(abc\\)*", out="abc"),
    ok("a.c", ":", "a\\.c", out="3"),
    ok("aaa", ":", "a\\{2\\}", out="2"),      # a basic expression: \{ \} count
    ok("a+", ":", "a+", out="2"),             # '+' is a literal in a basic expression
    ok("match", "abc", "a\\(b\\)", out="b"),
    ok("match", "abc", "c", out="0"),
    ok("ab", ":", "\\(a\\)", ":", "a", out="1"),  # ':' is left-associative
    ok("12", ":", "[0-9]*", "+", "1", out="3"),
    Case("expr warns about a leading '^' and still matches", ["expr", "abc", ":", "^a\\(.\\)"],
         stdout="b\n", stderr=WARN_CARET, status=0),
    Case("expr: a bad regular expression", ["expr", "a", ":", "\\("],
         stderr=re.compile(r"expr: bad regex '\\\(': .+\n"), status=2),
    Case("expr: regex groups nested too deeply", ["expr", "a", ":", "\\(" * 15000 + "a" + "\\)" * 15000],
         stderr="expr: bad regex '" + "\\(" * 15000 + "a" + "\\)" * 15000 + "': nested too deeply\n",
         status=2),

    # ---- keywords ----
    ok("length", "abcde", out="5"),
    ok("length", "", out="0"),
    ok("length", "12", "+", "1", out="3"),
    ok("length", "length", "x", out="1"),
    ok("index", "hello", "l", out="3"),
    ok("index", "hello", "xyo", out="5"),
    ok("index", "hello", "z", out="0"),
    ok("substr", "hello", "2", "3", out="ell"),
    ok("substr", "hello", "0", "1", out=""),
    ok("substr", "hello", "5", "9", out="o"),
    ok("substr", "hello", "6", "1", out=""),
    ok("substr", "hello", "2", "0", out=""),
    ok("substr", "hello", "x", "1", out=""),
    ok("substr", "hello", "1", "y", out=""),
    ok("quote", "length", out="length"),
    ok("quote", "(", out="("),
    ok("quote", "5", "+", "1", out="6"),
    ok("+", out="+"),
    ok("=", out="="),
    fails("length", "quote", msg="syntax error"),
    fails("quote", msg="syntax error"),
    fails("length", msg="syntax error"),
    fails("substr", "a", "1", msg="syntax error"),

    # ---- syntax errors and too few arguments ----
    fails(msg="too few arguments"),
    fails("1", "+", msg="syntax error"),
    fails("(", "1", msg="syntax error"),
    fails(")", msg="syntax error"),
    fails("(", ")", msg="syntax error"),
    fails("1", "2", msg="syntax error"),
    fails("1", "+", "2", ")", msg="syntax error"),
    fails("1", "|", msg="syntax error"),
    Case("expr: deep nesting ends with a message", ["expr"] + ["("] * 5000 + ["1"] + [")"] * 5000,
         stderr="expr: expression nested too deeply\n", status=2),
    ok(*(["("] * 500 + ["7"] + [")"] * 500), out="7"),

    # ---- output ----
    Case("expr: a full standard output", ["expr", "1"], stdout="1\n", check=full_stdout),
]

run_table(args, cases)
