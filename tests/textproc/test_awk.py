#!/usr/bin/env python3
# awk: the language as this toolbox defines it - lexing and syntax errors,
# values and conversions, fields and records, for-in order, the builtins,
# printf, getline, output streams and their flushing, the command line,
# exit - with stdout, stderr and status compared exactly.
import os
import random
import re
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table, usage  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
ENV = {"LC_ALL": "C", "TZ": "UTC"}


def A(name, prog, stdin="", stdout="", stderr="", status=0, opts=(), operands=(),
      setup=None, check=None, env=None):
    argv = ["awk", *opts] + ([prog] if prog is not None else []) + list(operands)
    e = dict(ENV)
    e.update(env or {})
    return Case(name, argv, stdin=stdin, stdout=stdout, stderr=stderr, status=status,
                setup=setup, check=check, env=e)


def B(name, prog, stdout, **kw):
    """A BEGIN-only program."""
    return A(name, "BEGIN { " + prog + " }", stdout=stdout, **kw)


def err(name, prog, message, line=1, stdin="", stdout="", where="cmd. line", **kw):
    return A(name, prog, stdin=stdin, stdout=stdout,
             stderr=f"awk: {where}:{line}: {message}\n", status=1, **kw)


def files(**contents):
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def holds(name, data):
    def check(work, result):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            return f"{name} is missing"
        got = open(path, "rb").read()
        want = data.encode() if isinstance(data, str) else data
        return None if got == want else f"{name} holds {got!r}"
    return check


def absent(*names):
    def check(work, result):
        for n in names:
            if os.path.exists(os.path.join(work, n)):
                return f"{n} was created"
        return None
    return check


def on_full_stdout(argv, work):
    """Reruns argv with standard output on /dev/full: the message of every
    text applet, and status 2, as for any output awk loses."""
    with open("/dev/full", "wb") as full:
        p = subprocess.run(argv, executable=args.pelmora, stdout=full, stderr=subprocess.PIPE,
                           cwd=work, env=dict(os.environ, **ENV), timeout=30)
    want = f"awk: standard output: {os.strerror(28)}\n".encode()
    if (p.returncode, p.stderr) != (2, want):
        return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
    return None


def full_node(name="full"):
    """A device node in the work directory whose writes fail with ENOSPC
    (the kernel's full device)."""
    def setup(work):
        os.mknod(os.path.join(work, name), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    return setup


ENOSPC = os.strerror(28)
EPIPE = os.strerror(32)


def forin_order(names):
    """The order for-in gives after adding names in this order to a new
    array: h = h * 63 + byte, 61 buckets growing through 251, 1021, 4093,
    16381 and 65521 when an insertion would exceed 8 items per bucket;
    new items and moved items go to the head of their bucket."""
    sizes = [61, 251, 1021, 4093, 16381, 65521]
    growth = 0
    buckets = [[] for _ in range(sizes[0])]
    count = 0

    def h(name):
        v = 0
        for b in name.encode():
            v = (v * 63 + b) & 0xffffffff
        return v
    for name in names:
        if count + 1 > 8 * len(buckets) and growth < 5:
            growth += 1
            fresh = [[] for _ in range(sizes[growth])]
            for chain in buckets:
                for item in chain:
                    fresh[h(item) % len(fresh)].insert(0, item)
            buckets = fresh
        buckets[h(name) % len(buckets)].insert(0, name)
        count += 1
    return [n for chain in buckets for n in chain]


NESTED = "BEGIN { x = " + "(" * 3000 + "1" + ")" * 3000 + " }\n"
BLOCKS = "BEGIN " + "{" * 3000 + "}" * 3000 + "\n"

def binary_data():
    rnd = random.Random(5)
    return bytes(rnd.randrange(256) for _ in range(65536))


BINARY = binary_data()


def binary_expect():
    records = BINARY.replace(b"\0", b"\n").split(b"\n")
    if records[-1] == b"":
        records.pop()
    total = sum(len(r) for r in records)
    high = sum(1 for r in records if any(b >= 0x80 for b in r))
    removed = sum(1 for r in records for b in r if not (97 <= b <= 122))
    return f"{len(records)} {total} {high} {removed}\n"


RANDOM_PROGRAM = bytes(random.Random(9).randbytes(4000).replace(b"\0", b" "))
LONG_LINE = b"abcdefghij" * 1000000 + b"\n"
MANY_FIELDS = (" ".join(str(i) for i in range(1, 1000001)) + "\n").encode()

cases = [
    # ---- lexing ----
    B("implicit concatenation", "print 1 2; x = \"a\"; print x 3 x", "12\na3a\n"),
    B("minus after an operand is binary", "x = 2 -1; print x; print 1 -1; print 1 \" \" -1",
      "1\n0\n1-1\n"),
    A("length without parentheses is the length of $0", "{ print length, length x, length(\"ab\") }",
      stdin="hello\n", stdout="5 5 2\n"),
    A("length followed by a parenthesised group", "{ x = \"zz\"; print length (x) }",
      stdin="abc\n", stdout="2\n"),
    B("number forms", "print 0x1A, 010, 08, 0.5, .5, 1e3, 1E-2", "26 8 8 0.5 0.5 1000 0.01\n"),
    err("a second point after a number", "BEGIN { print 1.2.3 }", "Unexpected token"),
    B("string escapes", r'print "a\tb\\c\"d\/e\qf\101\x42"', 'a\tb\\c"d/eqfAB\n'),
    A("backslash-newline continues a line", "BEGIN { x = 1 + \\\n 2; print \\\n x }", stdout="3\n"),
    A("a newline after && , and an operator continues the expression",
      "BEGIN { if (1 &&\n 1) print \"and\"; printf \"%s %s\\n\",\n \"a\",\n \"b\"; x = 1 +\n 2; print x }",
      stdout="and\na b\n3\n"),
    A("comments run to the end of the line", "BEGIN { print 1 # print 2\n print 3 } # end",
      stdout="1\n3\n"),
    B("semicolon or newline before else", "if (0) print 1; else print 2\n if (1) print 3\n else print 4",
      "2\n3\n"),
    A("newlines between items and inside blocks", "\n\nBEGIN {\n\n x = 1\n\n}\n\nEND { print x }\n\n",
      stdout="1\n"),
    B("regex versus division", "a = 6; b = 2; print a / b / 1; print \"ab\" ~ /b/", "3\n1\n"),
    B("assignment is right-associative, subtraction left", "a = b = 3; print a, b, 2 - 3 - 4",
      "3 3 -5\n"),
    B("conditional nests to the right", "x = 2; print x == 1 ? \"one\" : x == 2 ? \"two\" : \"many\"",
      "two\n"),
    B("unary minus binds looser than $ and ++", "x = 3; y = -x++; print y, x; print !0 + 1", "-3 4\n2\n"),
    B("comparison in print parentheses is not a redirection", "print (2 > 1), (1 > 2)", "1 0\n",
      check=absent("1")),
    B("|| in print is not a pipe", "print 0 || 1", "1\n"),
    A("regex literal escapes", r'{ print ($0 ~ /a\.b/), ($0 ~ /\//), ($0 ~ /x\\y/) }',
      stdin="a.b/x\\y\n", stdout="1 1 1\n"),
    A("dot in a regex literal is any character unless escaped", r"{ print /a.b/, /a\.b/ }",
      stdin="axb\n", stdout="1 0\n"),

    # ---- syntax errors ----
    err("unexpected token", "BEGIN { x = ) }", "Unexpected token"),
    err("unterminated string", 'BEGIN { print "abc }', "Unexpected end of string"),
    err("newline inside a string", 'BEGIN { print "ab\ncd" }', "Unexpected end of string"),
    err("unterminated regex", "BEGIN { x = /abc }", "Unexpected end of string"),
    err("unterminated block", "BEGIN {", "Unexpected end of string"),
    err("statement cut by the end of the program", "{ print $1 $2", "Unexpected end of string"),
    err("empty parentheses", "BEGIN { x = () }", "Empty sequence"),
    err("break outside a loop", "BEGIN { break }", "'break' not in a loop"),
    err("continue outside a loop", "BEGIN { if (1) continue }", "'continue' not in a loop"),
    err("duplicate function", "function f(a) { }\nfunction f(b) { }", "Duplicate function", line=2),
    err("parameter list ending in a comma", "function f(a,) { }", "Unexpected token"),
    err("assignment to a non-variable", "BEGIN { 1 = 2 }", "Unexpected token"),
    err("error line counts newlines", "BEGIN {\n\n x = 1 +\n }", "Unexpected token", line=4),
    err("an operand after getline", "{ getline sub(/a/, \"b\") }", "Unexpected token"),
    err("an operand after a regex literal", "/a/ \"x\" { }", "Unexpected token"),
    err("delete needs an operand", "BEGIN { delete }", "Too few arguments"),
    A("bad regex literal", "/a(/", stderr="awk: bad regex 'a(': Unmatched ( or \\(\n", status=1),
    A("syntax error in a -f file names the file", None, opts=("-f", "prog.awk"),
      setup=files(**{"prog.awk": "BEGIN {\n print 1\n x = = 2 }\n"}),
      stderr="awk: prog.awk:3: Unexpected token\n", status=1),
    A("deep parentheses end with a message", None, opts=("-f", "deep.awk"),
      setup=files(**{"deep.awk": NESTED}),
      stderr="awk: deep.awk:1: Program too deeply nested\n", status=1),
    A("deep blocks end with a message", None, opts=("-f", "deep.awk"),
      setup=files(**{"deep.awk": BLOCKS}),
      stderr="awk: deep.awk:1: Program too deeply nested\n", status=1),
    err("endless recursion ends with a message", "function f(n) { return f(n + 1) } BEGIN { f(1) }",
        "Function calls nested too deeply"),
    B("recursion a few thousand deep works",
      "print f(3000) } function f(n) { if (n == 0) return 0; return 1 + f(n - 1)", "3000\n"),

    # ---- run-time errors ----
    err("division by zero", "BEGIN { x = 0\n print 1 / x }", "Division by zero", line=2),
    err("modulo by zero", "BEGIN { print 7 % 0 }", "Division by zero"),
    err("power is not available", "BEGIN { print 2 ^ 3 }", "Math support is not compiled in"),
    err("power assignment is not available", "BEGIN { x **= 2 }", "Math support is not compiled in"),
    err("math functions are not available", "BEGIN { print sqrt(4) }", "Math support is not compiled in"),
    err("atan2 is not available", "BEGIN { print atan2(1, 2) }", "Math support is not compiled in"),
    A("an unused power is no error", "BEGIN { if (0) x = 2 ^ 3; print \"ok\" }", stdout="ok\n"),
    err("undefined function", "BEGIN { f(1) }", "Call to undefined function"),
    err("too few arguments", "BEGIN { print substr(\"a\") }", "Too few arguments"),
    err("too many arguments", "BEGIN { print length(1, 2) }", "Too many arguments"),
    err("rand takes no argument", "BEGIN { print rand(1) }", "Too many arguments"),
    err("delete of a non-array", "BEGIN { delete 3 }", "Not an array"),
    err("negative field", "{ print $(-1) }", "Access to negative field", stdin="a\n"),
    err("negative NF", "{ NF = -1 }", "NF set to negative value", stdin="a\n"),
    err("star in printf", "BEGIN { printf \"%*d\", 3, 4 }", "%*x formats are not supported"),
    err("run-time error names the -f file", None, "Division by zero", line=2,
        where="p.awk", opts=("-f", "p.awk"),
        setup=files(**{"p.awk": "BEGIN {\n print 1 / 0 }\n"})),
    err("output before the error is kept", "BEGIN { print \"before\"; print 1 % 0 }",
        "Division by zero", stdout="before\n"),

    # ---- values and conversions ----
    B("integral values print as integers", "print 1e6, 100/4, -0, 2147483648 * 3, 1e15 + 1",
      "1000000 25 0 6442450944 1000000000000001\n"),
    B("fractions use OFMT", "print 0.1 + 0.2, 1/3, 1e30, -1e-5", "0.3 0.333333 1e+30 -1e-05\n"),
    B("OFMT for output, CONVFMT for concatenation",
      "OFMT = \"%.2f\"; CONVFMT = \"%.3f\"; x = 3.14159; print x; print x \"\"; print 17",
      "3.14\n3.142\n17\n"),
    B("CONVFMT names array subscripts", "CONVFMT = \"%.2g\"; a[0.1234] = 1; for (k in a) print k",
      "0.12\n"),
    B("an integer format truncates and saturates", "OFMT = \"%d\"; print 3.7, -2.5, 1e30 / 3",
      "3 -2 2147483647\n"),
    err("a format without a conversion", "BEGIN { OFMT = \"%s\"; print 0.5 }", "Invalid format specifier"),
    err("a format with two conversions", "BEGIN { CONVFMT = \"%d%f\"; x = 0.5 \"\" }",
        "Invalid format specifier"),
    A("fields that look like numbers compare as numbers",
      "{ print ($1 == 12), ($2 == 12), $2 + 0, ($3 < 10), ($4 == 26), ($5 == 0.5) }",
      stdin=" 12  12abc 9 0x1A .5\n", stdout="1 0 12 1 1 1\n"),
    A("numeric text against text compares as text", "{ print ($1 < \"9\"), ($1 < 9) }",
      stdin="10\n", stdout="1 0\n"),
    A("truth of fields, strings and numbers",
      '{ print ($1 ? "t" : "f") ($2 ? "t" : "f") ($3 ? "t" : "f") ("0" ? "t" : "f") (0 ? "t" : "f") ("" ? "t" : "f") }',
      stdin="0 0.0 a\n", stdout="fftt" "ff\n"),
    B("an unassigned value is both 0 and empty", "print (x == 0), (x == \"\"), length(x), x + 1",
      "1 1 0 1\n"),
    B("an assigned empty string compares as text", "x = \"\"; print (x == 0), (x == \"\")", "0 1\n"),
    A("a field beyond NF is empty text", "{ print ($5 == 0), ($5 == \"\"), NF }",
      stdin="a b c\n", stdout="0 1 3\n"),
    A("an empty field compares as text", "{ print ($2 == 0), ($2 == \"\") }", opts=("-F:",),
      stdin="a::\n", stdout="0 1\n"),
    B("string to number takes the leading number", "print \"3x\" + 1, \" 12 \" * 2, \"x\" + 0, \"0x10\" + 0",
      "4 24 0 16\n"),
    B("modulo keeps the sign of the dividend", "print 7 % 3, -7 % 3, 7.5 % 2", "1 -1 1.5\n"),
    B("modulo past 2^53 is exact", "print 1e30 % 7, 1e17 % 7, -1e30 % 7, 7 % 1e300; x = 1e30; x %= 7; print x",
      "5 5 -5 7\n5\n"),
    B("huge values as integers", 'print int(1e300), int(-1e300), substr("hello", 1e300) "|" substr("hello", -1e300, 1e300), substr("hello", 2, 1e300); printf "%d %d %i %x|", 1e300, -1e300, 1e19, -1e300; a[1e300]; for (k in a) print k; print index(1e300, "e+"), lshift(1, 1e300), and(1e300, 255)',
      "1e+300 -1e+300 |hello ello\n2147483647 -2147483648 2147483647 80000000|1e+300\n2 0 255\n"),
    B("increments and compound assignments", "x = 5; x += 2; x -= 1; x *= 3; x /= 2; x %= 5; print x, x++, ++x, x--, --x",
      "4 4 6 6 4\n"),
    B("int truncates toward zero", "print int(3.9), int(-3.9), int(\"12abc\"), int(1e30)",
      "3 -3 12 1e+30\n"),
    B("comparison of strings uses bytes", "print (\"a\" < \"b\"), (\"B\" < \"a\"), (\"abc\" < \"abd\"), (\"10\" < \"9\")",
      "1 1 1 1\n"),
    B("in and delete", "a[1]; a[\"x\"] = 2; print (1 in a), (2 in a), (\"x\" in a); delete a[1]; print (1 in a), length(a); delete a; print length(a)",
      "1 0 1\n0 1\n0\n"),
    B("multi-dimensional subscripts use SUBSEP", "a[1, 2] = 3; for (k in a) { split(k, p, SUBSEP); print p[1], p[2] }; print ((1, 2) in a)",
      "1 2\n1\n"),

    # ---- fields ----
    A("default splitting skips blanks, tabs and newlines", "{ print NF, $1, $3 }",
      stdin="  a \t b  c  \n", stdout="3 a c\n"),
    A("a one-byte FS is literal", "{ print NF; print $2 }", opts=("-F|",), stdin="a|b|c\n",
      stdout="3\nb\n"),
    A("adjacent one-byte separators give empty fields", "{ print NF; for (i = 1; i <= NF; i++) printf \"[%s]\", $i; print \"\" }",
      opts=("-F:",), stdin="a::b:\n", stdout="4\n[a][][b][]\n"),
    A("a longer FS is a regex", "BEGIN { FS = \", *\" } { print NF, $3 }", stdin="a, b,   c\n",
      stdout="3 c\n"),
    A("FS regex matching empty text splits at non-empty matches", "BEGIN { FS = \"x*\" } { print NF, $2 }",
      stdin="abxxc\n", stdout="2 c\n"),
    A("an empty FS makes each character a field", "{ print NF, $2, $NF }", opts=("-v", "FS="),
      stdin="abc\n", stdout="3 b c\n"),
    A("a tab FS from -F", "{ print $2 }", opts=("-F", "\\t"), stdin="a b\tc d\n", stdout="c d\n"),
    A("FS with IGNORECASE splits at both cases", "BEGIN { FS = \"x\"; IGNORECASE = 1 } { print NF }",
      stdin="aXbxc\n", stdout="3\n"),
    A("FS set in a rule applies from the next record", "{ FS = \":\"; print $1 }",
      stdin="a:b c\nd:e f\n", stdout="a:b\nd\n"),
    A("assigning beyond NF extends the record", "{ $5 = \"e\"; print; print NF }",
      stdin="a b c\n", stdout="a b c  e\n5\n"),
    A("assigning a field rebuilds $0 with OFS", "BEGIN { OFS = \"-\" } { $2 = \"X\"; print; $1 = $1; print }",
      stdin="a  b c\n", stdout="a-X-c\na-X-c\n"),
    A("NF down truncates, NF up pads", "BEGIN { OFS = \":\" } { NF = 2; print; NF = 4; print; print NF }",
      stdin="a b c d\n", stdout="a:b\na:b::\n4\n"),
    A("assigning $0 resplits", "{ $0 = \"x y z\"; print NF, $3 }", stdin="a\n", stdout="3 z\n"),
    A("$n beyond NF leaves NF alone", "{ x = $7; print NF }", stdin="a b\n", stdout="2\n"),
    A("$(expression) and $NF", "{ i = 1; print $(i + 1), $NF, $NF-1 }", stdin="a b 5\n",
      stdout="b 5 4\n"),
    A("fields split only as far as asked, NF splits them all",
      "{ print $1; print NF; print $3 } NR == 2 { $0 = \"p q\"; print $2, NF, $5 \"|\" }",
      stdin="a b c d\n  x  y  \n", stdout="a\n4\nc\nx\n2\n\nq 2 |\n"),
    A("one-byte FS split on demand, trailing separator", "{ print $2; print NF }", opts=("-F:",),
      stdin="a:b:\n:\n\n", stdout="b\n3\n\n2\n\n0\n"),
    A("NF++ adds an empty field", "{ NF++; $NF = \"z\"; print }", stdin="a b\n", stdout="a b z\n"),
    A("far too many fields", "{ $16777216 = 1 }", stdin="a\n", stderr="awk: out of memory\n",
      status=1),

    # ---- records ----
    A("RS one byte", "BEGIN { RS = \";\" } { print NR, $0 }", stdin="a;b;c", stdout="1 a\n2 b\n3 c\n"),
    A("RT holds the separator that ended the record", "BEGIN { RS = \";\" } { print $0 \"[\" RT \"]\" }",
      stdin="a;b", stdout="a[;]\nb[]\n"),
    A("a NUL byte ends a record", "{ print NR \":\" $0 }", stdin=b"a\0b\nc\n", stdout="1:a\n2:b\n3:c\n"),
    A("RS regex and RT", "BEGIN { RS = \"[0-9]+\" } { print NR, $0, RT }", stdin="a12b345c",
      stdout="1 a 12\n2 b 345\n3 c \n"),
    A("RS regex at the end of the input", "BEGIN { RS = \"\\n+\" } { print NR \"[\" $0 \"]\" length(RT) }",
      stdin="one\n\n\ntwo\n", stdout="1[one]3\n2[two]1\n"),
    A("paragraph mode", "BEGIN { RS = \"\" } { print NR \": \" $1 \",\" $2 \" NF=\" NF \" RT=\" length(RT) }",
      stdin="\n\na b\nc\n\n\nd\ne\n", stdout="1: a,b NF=3 RT=3\n2: d,e NF=2 RT=1\n"),
    A("paragraph mode with a one-byte FS splits at newlines too", "BEGIN { RS = \"\"; FS = \":\" } { print NF, $2 }",
      stdin="a:b\nc\n", stdout="3 b\n"),
    A("last record without a newline", "{ print NR \"[\" $0 \"]\" }", stdin="a\nb", stdout="1[a]\n2[b]\n"),
    A("empty lines are records", "END { print NR }", stdin="\n\n\n", stdout="3\n"),
    A("NR and FNR across files", "{ print FILENAME, NR, FNR }", operands=("f1", "f2"),
      setup=files(f1="a\nb\n", f2="c\n"), stdout="f1 1 1\nf1 2 2\nf2 3 1\n"),
    A("nextfile moves to the next file", "FNR == 2 { nextfile } { print }", operands=("f1", "f2"),
      setup=files(f1="1\n2\n3\n", f2="4\n5\n"), stdout="1\n4\n"),
    A("next skips the remaining rules", "/b/ { next } { print }", stdin="a\nb\nc\n", stdout="a\nc\n"),
    A("a range pattern", "/start/, /end/", stdin="x\nstart\ny\nend\nz\nstart\nw\n",
      stdout="start\ny\nend\nstart\nw\n"),
    A("a range ending on its starting line", "NR == 2, /b/ { print NR }", stdin="a\nb\nc\nb\n",
      stdout="2\n"),

    # ---- for-in order ----
    B("for-in follows the hash buckets", "a[\"b\"]; a[\"a\"]; a[\"c\"]; a[10]; a[1]; for (k in a) printf \"%s \", k; print \"\"",
      " ".join(forin_order(["b", "a", "c", "10", "1"])) + " \n"),
    B("same bucket: the newest name first", "a[\"A\"]; a[\"~\"]; for (k in a) printf \"%s \", k; print \"\"",
      "~ A \n"),
    B("for-in order after the table grew (489 names)",
      "for (i = 1; i <= 489; i++) a[i]; for (k in a) printf \"%s \", k; print \"\"",
      " ".join(forin_order([str(i) for i in range(1, 490)])) + " \n"),
    B("for-in order after two growths (2100 names)",
      "for (i = 1; i <= 2100; i++) a[\"k\" i]; for (k in a) s = s k \",\"; print s",
      ",".join(forin_order(["k%d" % i for i in range(1, 2101)])) + ",\n"),
    B("deleting during for-in keeps the snapshot", "a[1]; a[2]; a[3]; for (k in a) { delete a; n++ }; print n, length(a)",
      "3 0\n"),
    B("break out of for-in", "a[1]; a[2]; for (k in a) { b[1]; b[2]; for (j in b) break; break }; print k, j",
      "1 1\n"),

    # ---- builtins ----
    B("substr", "s = \"hello\"; print substr(s, 2), substr(s, 0, 2), substr(s, -1, 3), substr(s, 2, 100), \"[\" substr(s, 9) \"]\", substr(s, 1.9, 2.9), \"[\" substr(s, 2, -1) \"]\"",
      "ello he hel ello [] he []\n"),
    B("index", "print index(\"abcabc\", \"ca\"), index(\"abc\", \"\"), index(\"ab\", \"abc\"), index(\"abc\", \"x\")",
      "3 0 0 0\n"),
    B("index with IGNORECASE", "IGNORECASE = 1; print index(\"abcABC\", \"Bc\")", "2\n"),
    B("match sets RSTART and RLENGTH", "print match(\"foobar\", /o+/), RSTART, RLENGTH; print match(\"abc\", \"x\"), RSTART, RLENGTH",
      "2 2 2\n0 0 -1\n"),
    B("split with a one-byte, a regex and the default separator",
      "n = split(\"a:b:c\", x, \":\"); print n, x[1], x[3]; n = split(\"a1b22c\", y, /[0-9]+/); print n, y[3]; n = split(\"  p  q \", z); print n, z[1], z[2]",
      "3 a c\n3 c\n2 p q\n"),
    B("split of an empty text empties the array", "a[7] = 1; print split(\"\", a), length(a)", "0 0\n"),
    B("split elements are numeric text", "split(\"10 9\", a); print (a[1] > a[2])", "1\n"),
    B("split with an empty separator", "n = split(\"abc\", a, \"\"); print n, a[1], a[3]", "3 a c\n"),
    # In paragraph mode the newline separates fields for FS only: a
    # separator given to split() splits at itself alone, while split()
    # without one uses FS and its newline rule.
    A("split with a regex or a text separator ignores paragraph mode",
      "BEGIN { RS = \"\" } { print split(\"x\\ny-z\", a, /-/), split(\"x\\ny-z\", b, \"-\"), split(\"x\\nyz\", c, \"y.\"); print a[1] }",
      stdin="p\n", stdout="2 2 2\nx\ny\n"),
    A("split with FS keeps the newline rule of paragraph mode",
      "BEGIN { RS = \"\"; FS = \"-\" } { print split(\"x\\ny-z\", a), split(\"x\\ny-z\", b, FS) }",
      stdin="p\n", stdout="3 2\n"),
    B("sub and gsub", "s = \"aaa\"; print sub(/a/, \"b\", s), s; t = \"hello world\"; print gsub(/o/, \"0\", t), t; u = \"x\"; print sub(/y/, \"z\", u), u",
      "1 baa\n2 hell0 w0rld\n0 x\n"),
    B("sub and gsub on a value that cannot be assigned only count",
      'print sub(/a/, "x", "abc"), gsub(/1/, "x", 1+0), gsub(/a/, "b", s "aa"), s "|"; $0 = "aa"; print gsub(/a/, "b", $0 ""), $0',
      "1 1 2 |\n2 aa\n"),
    B("sub and gsub without a match on a constant", 'print sub(/z/, "x", "abc"), gsub(/z/, "x", 5)', "0 0\n"),
    B("gsub with empty matches", "s = \"abc\"; print gsub(/x*/, \"-\", s), s", "4 -a-b-c-\n"),
    B("substitution of plain texts",
      r's = "aaaa ab"; print gsub(/aa/, "X", s), s; t = "abab"; print sub("ab", "&&", t), t; print gensub(/b/, "B", 2, "abab"); u = "Aa"; print gsub(/a/, "", u), u; v = "a.b"; print gsub(".", "-", v), v; IGNORECASE = 1; w = "AbaB"; print gsub(/ab/, "x", w), w',
      "2 XX ab\n1 ababab\nabaB\n1 A\n3 ---\n2 xx\n"),
    B("an empty match right after a match is skipped",
      "s = \"abc\"; print gsub(/b*/, \"-\", s), s; t = \"abc\"; print gsub(/.*/, \"<&>\", t), t; print gensub(/b*/, \"X\", 3, \"abc\")",
      "3 -a-c-\n1 <abc>\nabcX\n"),
    B("leftmost, then longest", "s = \"xabcabc\"; match(s, /(a|ab)(c|bcd)?/); print RSTART, RLENGTH; t = \"aaa\"; print gsub(/a|aa/, \"<&>\", t), t",
      "2 3\n2 <aa><a>\n"),
    B("anchors, classes, intervals and brackets",
      "print match(\"ab12cd\", /[[:digit:]]+/), RLENGTH; print (\"abc\" ~ /^ab/), (\"abc\" ~ /^b/), (\"abc\" ~ /c$|x/), (\"a]b\" ~ /[]]/), (\"a-b\" ~ /[a-]b/); s = \"aaaa\"; print gsub(/a{2}/, \"X\", s), s; print (\"ab\" ~ /^(a|b){2}$/), (\"a.c\" ~ /a\\.c/), (\"abc\" ~ /a\\.c/)",
      "3 2\n1 0 1 1 1\n2 XX\n1 1 0\n"),
    B("anchors inside groups, word tests and back-references",
      "print (\"xab\" ~ /(^a|b)/), (\"aa\" ~ \"(a)\\\\1\"), (\"ab\" ~ /a\\>/), (\"a b\" ~ /a\\>/)",
      "1 1 0 1\n"),
    B("anchors and word tests inside repeated groups",
      "s = \"aa\"; print gsub(/(^a){2}/, \"X\", s), s; print (\"aa\" ~ /(a$){2}/), (\"aa\" ~ /(^.){2}/), (\"a b\" ~ /(.\\>){2}/), (\"a a\" ~ /(a\\> ?){2}/), (\"a\\nb\" ~ /a$./), (\"a\\nb\" ~ /a$/)",
      "0 aa\n0 0 0 1 0 0\n"),
    B("a bracket negation and IGNORECASE", "IGNORECASE = 1; s = \"aAbB\"; print gsub(/[^a]/, \"-\", s), s; print match(\"xxABC\", /b+c/), RLENGTH",
      "2 aA--\n4 2\n"),
    B("& and escapes in the replacement", r's = "cat"; gsub(/a/, "[&]", s); print s; t = "cat"; gsub(/a/, "\\&", t); print t; u = "cat"; gsub(/a/, "\\\\&", u); print u; v = "cat"; sub(/a/, "\\1", v); print v',
      "c[a]t\nc&t\nc\\at\nc1t\n"),
    A("sub and gsub on $0 and on fields", "{ gsub(/b/, \"B\"); sub(/c/, \"C\", $3); print; print NF }",
      stdin="ab b  c\n", stdout="aB B C\n3\n"),
    A("a substitution without a match leaves the record alone", "{ sub(/x/, \"y\", $2); print }",
      stdin="a   b  c\n", stdout="a   b  c\n"),
    B("gensub", r'print gensub(/o/, "X", 2, "foo boo"); print gensub(/o/, "X", "g", "foo"); print gensub(/(a)(b)/, "<\\2\\1\\0>", 1, "xaby"); s = "keep"; gensub(/e/, "E", "g", s); print s',
      "foX boo\nfXX\nx<baab>y\nkeep\n"),
    A("gensub works on $0 by default", "{ print gensub(/[0-9]+/, \"N\", \"g\") }", stdin="a1b22\n",
      stdout="aNbN\n"),
    B("tolower and toupper change ASCII letters only", "print toupper(\"ab1\\351\"), tolower(\"AB-C\")",
      b"AB1\xe9 ab-c\n"),
    B("bit operations", "print and(12, 10), or(12, 10), xor(12, 10), compl(0), lshift(1, 4), rshift(256, 4), lshift(1, 32), and(-1, 255)",
      "8 14 6 4294967295 16 16 0 255\n"),
    B("bit operations saturate at 32 bits", "print and(1e12, 4294967295), compl(-1)", "4294967295 0\n"),
    B("srand returns the previous seed", "print srand(5), srand(7), srand()", "1 5 7\n"),
    B("rand is repeatable and below 1", "srand(3); a = rand(); srand(3); b = rand(); print (a == b), (a >= 0 && a < 1)",
      "1 1\n"),
    B("mktime and strftime in UTC", "t = mktime(\"2024 02 29 12 30 45\"); print t; print strftime(\"%Y-%m-%d %H:%M:%S\", t); print mktime(\"2024 0 1 0 0 0\"), mktime(\"1899 1 1 0 0 0\"), mktime(\"2024 1 1\")",
      "1709209845\n2024-02-29 12:30:45\n-1 -1 -1\n"),
    A("strftime follows TZ", "BEGIN { print strftime(\"%H:%M %Z\", 0) }", env={"TZ": "EST5"},
      stdout="19:00 EST\n"),
    B("length of a number and of an array", "x = 1e6; a[1]; a[2]; print length(x), length(a), length(12.5)", "7 2 4\n"),
    B("systime is a number of seconds", "print (systime() > 1600000000)", "1\n"),
    B("dynamic regex: extended first, then basic", "print (\"a+\" ~ \"a+\"), (\"aa\" ~ \"a{2}\"), (\"a{\" ~ \"a{\")",
      "1 1 1\n"),
    A("a bad dynamic regex", "BEGIN { print \"x\" ~ \"a[\" }",
      stderr="awk: bad regex 'a[': Invalid regular expression\n", status=1),
    B("IGNORECASE applies to regex, comparisons and index", "IGNORECASE = 1; print (\"ABC\" ~ /b/), (\"abc\" == \"ABC\"), (\"X\" ~ \"x\"); IGNORECASE = 0; print (\"ABC\" ~ /b/), (\"abc\" == \"ABC\")",
      "1 1 1\n0 0\n"),
    A("IGNORECASE with a regex literal on input", "BEGIN { IGNORECASE = 1 } /hello/", stdin="HeLLo\nbye\n",
      stdout="HeLLo\n"),

    # ---- printf ----
    B("printf conversions", "printf \"%d|%5.2f|%-4s|%x|%o|%e|%c|%c|%%|%i\\n\", 42.9, 3.14159, \"ab\", 255, 8, 1234.5, 65, \"hi\", -7.9",
      "42| 3.14|ab  |ff|10|1.234500e+03|A|h|%|-7\n"),
    B("integer conversions saturate at 32 bits", "printf \"%d %d %u %x\\n\", 3e9, -3e9, -1, -1",
      "2147483647 -2147483648 4294967295 ffffffff\n"),
    A("%c of 0 writes a NUL byte", "BEGIN { printf \"%c|%c\", 0, \"\" }", stdout=b"\0|\0"),
    B("%c of numeric text is the character code", "split(\"65\", a); printf \"%c\\n\", a[1]", "A\n"),
    B("missing arguments are empty", "printf \"[%s][%d]\\n\"", "[][0]\n"),
    B("a format ending inside a conversion is copied", "printf \"abc%5\"; print \"\"", "abc%5\n"),
    B("an unknown conversion is copied", "printf \"%5k|%ld\\n\", 1, 2", "%5k|%ld\n"),
    B("sprintf stops at a NUL, printf does not", "s = sprintf(\"a%cb\", 0); print length(s)", "1\n"),
    B("printf with parentheses and a redirection", "printf(\"%s-%s\\n\", \"a\", \"b\") > \"/dev/stdout\"", "a-b\n"),

    # ---- getline ----
    A("getline sets $0, NF, NR and FNR", "NR == 1 { getline; print $0, NF, NR, FNR }",
      stdin="a\nb c\nd\n", stdout="b c 2 2 2\n"),
    A("getline var leaves $0 alone", "NR == 1 { getline v; print v, $0, NR }", stdin="a\nb\n",
      stdout="b a 2\n"),
    A("getline at the end of input returns 0", "{ r = getline; print r, $0 }", stdin="a\n",
      stdout="0 a\n"),
    A("getline in BEGIN reads the input", "BEGIN { while ((getline line) > 0) n++; print n, NR }",
      stdin="1\n2\n3\n", stdout="3 3\n"),
    A("getline < file does not count records", "{ getline x < \"other\"; print $0, x, NR, FNR }",
      stdin="a\nb\n", setup=files(other="o1\no2\n"), stdout="a o1 1 1\nb o2 2 2\n"),
    A("getline < file into $0 resplits", "BEGIN { getline < \"other\"; print NF, $2 }",
      setup=files(other="x y z\n"), stdout="3 y\n"),
    B("getline from a missing file", "print (getline x < \"nothere\"), ERRNO", "-1 2\n"),
    B("command | getline", "\"echo a b; echo c\" | getline; print $2, NR; \"echo a b; echo c\" | getline v; print v; print (\"echo a b; echo c\" | getline v)",
      "b 0\nc\n0\n"),
    # Plain getline reads the main input across its files, as the record
    # loop does: FILENAME, FNR, ARGIND and the assignments between.
    A("getline in BEGIN reads every input file", "BEGIN { while ((getline l) > 0) n++; print n, NR, FNR, FILENAME }",
      operands=("f1", "f2"), setup=files(f1="a\nb\n", f2="c\nd\ne\n"), stdout="5 5 3 f2\n"),
    A("getline on a file's last line reads the next file", "/x/ { getline; print; print FILENAME, FNR, NR }",
      operands=("f", "g"), setup=files(f="a\nx\n", g="g1\ng2\n"),
      stdout="g1\ng 1 3\n"),
    A("getline var performs the assignments between the files",
      "NR == 1 { while ((r = getline l) > 0) print FILENAME, FNR, ARGIND, v, l; print r }",
      operands=("f", "v=7", "g"), setup=files(f="a\nb\n", g="c\n"),
      stdout="f 2 1  b\ng 1 3 7 c\n0\n"),
    B("getline loop over a file", "while ((getline line < \"f\") > 0) n = n line; print n; close(\"f\"); getline line < \"f\"; print line",
      "abc\na\n", setup=files(f="a\nb\nc\n")),

    # ---- output ----
    B("print to files, appending and closing", "print \"1\" > \"out\"; print \"2\" > \"out\"; close(\"out\"); print \"3\" >> \"out\"; close(\"out\"); while ((getline l < \"out\") > 0) print l",
      "1\n2\n3\n"),
    B("> truncates once per run", "print \"a\" > \"out\"; print \"b\" > \"out\"", "",
      setup=files(out="old\n"), check=holds("out", "a\nb\n")),
    B("/dev/stdout and /dev/stderr are the standard streams", "print \"o\" > \"/dev/stdout\"; print \"e\" > \"/dev/stderr\"",
      "o\n", stderr="e\n", check=absent("dev")),
    B("print to a command", "print \"b\" | \"sort\"; print \"a\" | \"sort\"; close(\"sort\"); print \"after\"",
      "a\nb\nafter\n"),
    B("close results", "print \"x\" > \"f\"; print close(\"f\"), close(\"f\"), ERRNO; \"exit 3\" | getline; print close(\"exit 3\")",
      "0 -1 2\n768\n"),
    B("fflush results", "print fflush(), fflush(\"\"), fflush(\"/dev/stdout\"), fflush(\"none\")", "0 0 0 0\n"),
    B("output order around system()", "printf \"1\"; system(\"printf 2\"); print \"3\"; print system(\"exit 4\"), system(\"\")",
      "123\n4 0\n"),
    B("output order around a command", "print \"1\"; print \"2\" | \"cat\"; close(\"cat\"); print \"3\"",
      "1\n2\n3\n"),
    B("a file is written out before a command is read", "print \"x\" > \"out\"; \"cat out\" | getline l; print l",
      "x\n"),
    B("close() flushes what was printed before the command's output", "print \"2\" | \"cat\"; print \"1\"; close(\"cat\"); print \"3\"",
      "1\n2\n3\n"),
    B("closing /dev/stdout flushes it and keeps it open", "print \"a\"; print close(\"/dev/stdout\"); print \"b\" > \"/dev/stdout\"",
      "a\n0\nb\n"),
    A("a file that cannot be written in full is reported", "BEGIN { print \"x\" > \"/dev/full\"; print \"done\" }",
      stdout="done\n", stderr=f"awk: /dev/full: {os.strerror(28)}\n", status=2),
    # A failed write or flush of a redirected output: close() gives -1 (ERRNO
    # says why), the output is named once, and the status is 2.
    A("close() of a file whose write failed", "BEGIN { print \"x\" > \"full\"; r = close(\"full\"); print r, ERRNO; exit 0 }",
      setup=full_node(), stdout="-1 28\n", stderr=f"awk: full: {ENOSPC}\n", status=2),
    A("close() after a write failed mid-run", "BEGIN { for (i = 0; i < 5000; i++) print \"xxxxxxxxx\" >> \"full\"; print close(\"full\"); print \"go on\" }",
      setup=full_node(), stdout="-1\ngo on\n", stderr=f"awk: full: {ENOSPC}\n", status=2),
    A("fflush() of a failed file, then close()", "BEGIN { printf \"x\" > \"full\"; print fflush(\"full\"), close(\"full\") }",
      setup=full_node(), stdout="-1 -1\n", stderr=f"awk: full: {ENOSPC}\n", status=2),
    B("a failed write to standard output is reported", "print \"x\"", "x\n",
      check=lambda work, result: on_full_stdout(["awk", "BEGIN { print \"x\" }"], work)),
    A("stdout and stderr keep their order", "{ print \"out\" $0; print \"err\" $0 > \"/dev/stderr\" }",
      stdin="1\n2\n", stdout="out1\nout2\n", stderr="err1\nerr2\n"),
    A("OFS and ORS", "BEGIN { OFS = \"-\"; ORS = \"|\" } { print $1, $2 } END { print \"\" }",
      stdin="a b\nc d\n", stdout="a-b|c-d||"),
    A("print with no operand prints $0", "{ print }", stdin="x  y\n", stdout="x  y\n"),
    A("a file that cannot be opened for output", "BEGIN { print 1 > \"nodir/f\" }",
      stderr=f"awk: can't open 'nodir/f': {ENOENT}\n", status=1),

    # ---- command line ----
    A("assignment operands take effect in order", "{ print x, $1 }", operands=("x=1", "f1", "x=2", "f2"),
      setup=files(f1="a\n", f2="b\n"), stdout="1 a\n2 b\n"),
    A("assignment operand escapes", "END { print x }", operands=("x=a\\tb",), stdin="",
      stdout="a\tb\n"),
    A("-v with escapes", "BEGIN { print v, length(v) }", opts=("-v", "v=a\\nb"), stdout="a\nb 3\n"),
    A("-v value is numeric text", "BEGIN { print (v == 10), (v < 9) }", opts=("-v", "v=10"),
      stdout="1 0\n"),
    A("-v without an assignment", "BEGIN { }", opts=("-v", "3x=1"), stderr=usage("awk"), status=1),
    A("-f and -e add up in order", None, opts=("-f", "p1", "-e", "BEGIN { print \"e\" }", "-f", "p2"),
      setup=files(p1="BEGIN { print \"1\" }\n", p2="BEGIN { print \"2\" }\n"), stdout="1\ne\n2\n"),
    A("-E ends options and takes no assignments", None, opts=("-E", "p"), operands=("-x=1",),
      setup=files(p="BEGIN { print ARGV[1] }\n"), stdout="-x=1\n"),
    A("-E file operands are never assignments", None, opts=("-E", "p"), operands=("x=1",),
      setup=files(p="{ print }\n"), stdout="", stderr=f"awk: can't open 'x=1': {ENOENT}\n",
      status=1),
    A("-W is ignored with a warning", "BEGIN { print 1 }", opts=("-W", "version"), stdout="1\n",
      stderr="awk: warning: option -W is ignored\n"),
    A("ARGV and ARGC", "BEGIN { print ARGC; for (i = 0; i < ARGC; i++) print i, ARGV[i] }",
      operands=("a", "b c"), stdout="3\n0 awk\n1 a\n2 b c\n"),
    A("ARGV changes in BEGIN choose the files", "BEGIN { ARGV[1] = \"f2\"; ARGV[2] = \"\"; ARGV[3] = \"f1\"; ARGC = 4 } { print }",
      operands=("nothere", "nothere2"), setup=files(f1="one\n", f2="two\n"), stdout="two\none\n"),
    A("ARGC cut short", "BEGIN { ARGC = 2 } { print }", operands=("f1", "nothere"),
      setup=files(f1="one\n"), stdout="one\n"),
    A("a missing input file", "{ print }", operands=("nothere",),
      stderr=f"awk: can't open 'nothere': {ENOENT}\n", status=1),
    A("\"-\" is standard input", "{ print FILENAME \":\" $0 }", operands=("f1", "-"),
      setup=files(f1="a\n"), stdin="b\n", stdout="f1:a\n-:b\n"),
    A("ENVIRON", "BEGIN { print ENVIRON[\"AWKTEST\"], (ENVIRON[\"AWKTEST\"] > 9) }",
      env={"AWKTEST": "10"}, stdout="10 1\n"),
    A("no program", None, stderr=usage("awk"), status=1),
    A("an unknown option", "1", opts=("-z",), stderr="awk: invalid option -- 'z'\n" + usage("awk"),
      status=1),
    A("-F regex", "{ print $2 }", opts=("-F", "[0-9]+"), stdin="a12b3c\n", stdout="b\n"),

    # ---- exit ----
    A("exit in BEGIN runs END and reads no input", "BEGIN { exit 3 } { print \"rule\" } END { print \"end\", NR }",
      stdin="a\n", stdout="end 0\n", status=3),
    A("exit in a rule runs END", "{ print; exit 4 } END { print \"end\", NR }", stdin="a\nb\n",
      stdout="a\nend 1\n", status=4),
    A("exit in END ends at once", "END { exit 5; print \"no\" }", stdin="", status=5),
    A("exit without a value keeps the code", "BEGIN { exit 2 } END { exit }", status=2),
    A("exit code saturates to 32 bits, then its low byte", "BEGIN { exit 1e12 }", status=255),
    A("exit inside a function", "function f() { exit 6 } { f(); print \"no\" } END { print \"end\" }",
      stdin="a\n", stdout="end\n", status=6),
    A("next inside a function", "function f() { next } { f(); print \"no\" } END { print NR }",
      stdin="a\nb\n", stdout="2\n"),
    A("BEGIN-only programs read no input", "BEGIN { print \"x\" }", stdin="never read\n", stdout="x\n"),
    A("empty actions still read the input", "{ } END { }", operands=("nothere",),
      stderr=f"awk: can't open 'nothere': {ENOENT}\n", status=1),
    A("END alone reads the input", "END { print NR, $0 }", stdin="a\nb\n", stdout="2 b\n"),

    # ---- bad input ----
    A("binary input", "{ n++; l += length($0) } /[\\200-\\377]/ { h++ } { c += gsub(/[^a-z]/, \"\") } END { print n, l, h, c }",
      stdin=BINARY, stdout=binary_expect()),
    A("a 10 MB line", "{ print length(), NF, substr($0, 5000001, 12); $0 = $0 $0; print length() }",
      stdin=LONG_LINE, stdout="10000000 1 abcdefghijab\n20000000\n"),
    A("a million fields", "{ for (i = 1; i <= NF; i++) s += $i; print NF, s, $NF, $500000; $1 = \"x\"; print length($0) }",
      stdin=MANY_FIELDS, stdout="1000000 500000500000 1000000 500000\n%d\n" % (len(MANY_FIELDS) - 1)),
    A("a program of random bytes", None, opts=("-f", "prog"),
      setup=files(prog=RANDOM_PROGRAM),
      stderr=re.compile(r"awk: prog:\d+: (Unexpected token|Unexpected end of string|Empty sequence)\n"),
      status=1),

    # ---- functions ----
    B("arrays are passed by reference, scalars by value",
      "a[1] = 1; x = 1; f(a, x); print a[1], a[2], x } function f(arr, s) { arr[2] = 2; s = 5",
      "1 2 1\n"),
    B("a variable first used as an array in a function is the caller's",
      "g(v); print v[\"k\"] } function g(p) { p[\"k\"] = \"set\"", "set\n"),
    B("an array passed through two functions", "x[1]; x[2]; print f(x); print g(y), length(y) } function f(a) { return h(a) } function h(b) { return length(b) } function g(c) { return k(c) } function k(d) { d[\"n\"] = 1; return length(d)",
      "2\n1 1\n"),
    B("missing arguments are local variables", "print h(1) } function h(a, b, c) { b = a + 1; c[1] = b; return c[1] + length(c)",
      "3\n"),
    B("return without a value gives an unassigned value", "print (f() == 0), (f() == \"\"); x = f(); print (x == \"\"), (x == 0) } function f() { return",
      "1 1\n1 0\n"),
    B("recursion", "print fib(15) } function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2)",
      "610\n"),
    B("function call before its definition with a newline before the body",
      "print twice(4) }\nfunction twice(n)\n{ return n * 2", "8\n"),
    B("side effects on the right keep the left value", "x = \"a\"; print x (x = \"b\"); i = 1; a[1] = \"p\"; print a[i] (a[i] = \"q\")",
      "ab\npq\n"),
    A("assignment to a field beyond the fields while reading another", "{ $1 = $9 \"x\"; print; print NF }",
      stdin="a b\n", stdout="x b\n2\n"),

    # ---- loops ----
    B("while, do, for, break and continue",
      "while (i < 3) i++; do j++; while (j < 5); for (k = 0; k < 10; k++) { if (k == 2) continue; if (k == 4) break; s = s k }; for (;;) { m++; if (m > 2) break }; print i, j, s, m",
      "3 5 013 3\n"),
    B("continue in do-while re-tests the condition", "do { n++; if (n < 3) continue; s = s n } while (n < 5); print s",
      "345\n"),
    B("empty loop bodies", "for (i = 0; i < 3; i++); while (j++ < 2); print i, j", "3 3\n"),
    A("a newline ends do-while before the block's }", "{ do i++; while (i < 3)\n}\nEND { print i }",
      stdin="x\n", stdout="3\n"),
    A("do-while in a -f file, a newline before }", None, opts=("-f", "p.awk"),
      setup=files(**{"p.awk": "{ do i++; while (i < 3)\n}\nEND { print i }\n"}),
      stdin="x\n", stdout="3\n"),
    B("do-while then else on the next line, or a statement on the same one",
      "if (1) do x++; while (x < 3)\nelse print \"no\"; do y++; while (y < 2) print x, y", "3 2\n"),
    err("do-while without its condition", "BEGIN { do x++; while\n}", "Unexpected end of string", line=2),
]

# A command that closes its input before awk writes to it: with SIGPIPE
# ignored the write fails (EPIPE), and close() and the status say so.  The
# command tells through a FIFO that its input is closed.
PIPE_CMD = "exec <&-; echo closed > fifo"
cases.append(Case(
    "close() of a command whose input was closed",
    ["sh", "-c", 'trap "" PIPE; exec "$WORK/awk" "$0"',
     f'BEGIN {{ c = "{PIPE_CMD}"; printf "" | c; getline l < "fifo"; print "x" | c; print l, close(c) }}'],
    via_path="/bin/sh", env=ENV,
    setup=lambda w: (os.mkfifo(os.path.join(w, "fifo")),
                     os.symlink(args.pelmora, os.path.join(w, "awk"))),
    stdout="closed -1\n", stderr=f"awk: {PIPE_CMD}: {EPIPE}\n", status=2))

run_table(args, cases)
