#!/usr/bin/env python3
# awk on the target: the parts that depend on the word size and the C
# library - 64-bit integers printed whole, 32-bit saturation, hashing
# order, printf, time conversion, commands through /bin/sh, deep recursion
# and nesting ending with a message.
# ctest-labels: smoke
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()
ENV = {"LC_ALL": "C", "TZ": "UTC"}


def A(name, prog, stdin="", stdout="", stderr="", status=0, operands=(), env=None):
    e = dict(ENV)
    e.update(env or {})
    return Case(name, ["awk", prog, *operands], stdin=stdin, stdout=stdout, stderr=stderr,
                status=status, env=e)


cases = [
    A("fields, sums and 64-bit integers", "{ s += $2; n[$1]++ } END { print s, n[\"a\"], 2147483648 * 4, 1e15 + 1, 0.1 + 0.2 }",
      stdin="a 3000000000\nb 2\na 5\n", stdout="3000000007 2 8589934592 1000000000000001 0.3\n"),
    A("32-bit saturation", "BEGIN { printf \"%d %d %x\\n\", 5e9, -5e9, -1; print and(1e12, 255), compl(0), int(-3.9) }",
      stdout="2147483647 -2147483648 ffffffff\n255 4294967295 -3\n"),
    A("for-in order", "BEGIN { a[\"b\"]; a[\"a\"]; a[10]; a[1]; for (k in a) printf \"%s \", k; print \"\" }",
      stdout="10 a b 1 \n"),
    A("printf and sprintf", "BEGIN { printf \"%-5s|%7.3f|%e|%c|%o\\n\", \"ab\", 3.14159, 12345.678, 66, 8; print length(sprintf(\"%10d\", 1)) }",
      stdout="ab   |  3.142|1.234568e+04|B|10\n10\n"),
    A("regular expressions and substitutions", "{ n = gsub(/[0-9]+/, \"N\"); print n, $0, match($0, /N.N/), RSTART, RLENGTH; print gensub(/(b)(c)/, \"\\\\2\\\\1\", \"g\", \"abcbc\") }",
      stdin="a1b22c333\n", stdout="3 aNbNcN 2 2 3\nacbcb\n"),
    A("split and substr", "BEGIN { n = split(\"x:y:z\", p, \":\"); print n, p[2], substr(\"hello\", 0, 2), substr(\"hello\", 2) }",
      stdout="3 y he ello\n"),
    A("mktime and strftime", "BEGIN { t = mktime(\"2038 01 19 03 14 08\"); print t, strftime(\"%Y-%m-%d %H:%M:%S\", t + 86400) }",
      stdout="2147483648 2038-01-20 03:14:08\n"),
    A("commands and files", "BEGIN { \"echo one two\" | getline; print $2; print \"z\" | \"cat\"; close(\"cat\"); print system(\"exit 3\") }",
      stdout="two\nz\n3\n"),
    A("records, RS regex and paragraphs", "BEGIN { RS = \"\" } { print NR, NF, $2 }",
      stdin="a b\nc\n\n\nd\n", stdout="1 3 b\n2 1 \n"),
    A("deep recursion works, endless recursion ends with a message",
      "function f(n) { return n ? 1 + f(n - 1) : 0 } function g(n) { return g(n + 1) } BEGIN { print f(2000); g(1) }",
      stdout="2000\n", stderr="awk: cmd. line:1: Function calls nested too deeply\n", status=1),
    A("deep parentheses end with a message", "BEGIN { print " + "(" * 5000 + "1" + ")" * 5000 + " }",
      stderr="awk: cmd. line:1: Program too deeply nested\n", status=1),
    A("modulo past 2^53 and huge values as integers",
      "BEGIN { print 1e30 % 7, 1e17 % 7, -1e30 % 7; x = 1e30; x %= 7; print x, int(1e300), int(-1e19); printf \"%d %d %c|\", 1e300, -1e300, 65; a[1e300]; for (k in a) print k; print substr(\"hello\", -1e300, 1e300), substr(\"hello\", 1e300) \"|\" }",
      stdout="5 5 -5\n5 1e+300 -1e+19\n2147483647 -2147483648 A|1e+300\nhello |\n"),
    A("do-while ended by a newline; sub on a constant",
      "BEGIN { do i++; while (i < 3)\nprint i, sub(/a/, \"x\", \"abc\"), gsub(/1/, \"x\", 1+0)\n}",
      stdout="3 1 1\n"),
    A("division by zero", "BEGIN { x = 0; print 1 / x }",
      stderr="awk: cmd. line:1: Division by zero\n", status=1),
    A("exit codes", "BEGIN { exit 3 } END { print \"end\" }", stdout="end\n", status=3),
]

run_table(args, cases)
