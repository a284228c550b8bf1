#!/usr/bin/env python3
# bc: the scale rule of each operation, bases, printing and line wrapping,
# the language (statements, functions, arrays, strings, last, read(),
# quit and halt), every message with its status and FILE:LINE, the POSIX
# checks of -s, -w and POSIXLY_CORRECT, BC_ENV_ARGS, the math library,
# and bad input: deep recursion, binary bytes, a 1 MB number.

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, VERSION, batch_case, main_args, run_table,  # noqa: E402
                        usage, write_files as files)

args = main_args()

CLEAN = {"BC_ENV_ARGS": None, "BC_LINE_LENGTH": None, "POSIXLY_CORRECT": None}


def bc(name, program, stdout="", stderr="", status=0, argv=(), env=None, **kw):
    e = dict(CLEAN)
    e.update(env or {})
    return Case(name, ["bc"] + list(argv), stdin=program, stdout=stdout,
                stderr=stderr, status=status, env=e, **kw)


def err(text, where=""):
    return f"bc: {where}{text}\n"


def make_dir(name, then=None):
    def setup(work):
        os.mkdir(os.path.join(work, name))
        if then:
            then(work)
    return setup


def on_full_stdout(argv, stdin, stderr):
    """A check that reruns argv with standard output on /dev/full."""
    def check(work, result):
        env = {k: v for k, v in os.environ.items() if k not in CLEAN}
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=args.pelmora, input=stdin.encode(), stdout=full,
                               stderr=subprocess.PIPE, cwd=work, env=env, timeout=30)
        if (p.returncode, p.stderr) != (1, stderr.encode()):
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


def lines(*items):
    return "".join(f"{i}\n" for i in items)


# Each row: program, expected output.
SCALE_RULES = [
    # addition and subtraction: the larger operand scale
    ("1.5 + 2.25", "3.75"), ("1.50 - 1.5", "0"), ("0.00 + 1", "1.00"),
    ("-1.5 + 0.5", "-1.0"), ("1 - 2.000", "-1.000"),
    # multiplication: min(a + b, max(scale, a, b))
    ("1.25 * 1.25", "1.56"), ("scale=4; 1.25 * 1.25", "1.5625"),
    ("scale=10; 1.25 * 1.25", "1.5625"), ("2 * 3.5", "7.0"),
    ("-0.5 * 0.1", "0"), ("scale=2; -0.5 * 0.1", "-.05"),
    # division: exactly scale digits, truncated
    ("1/3", "0"), ("scale=5; 1/3", ".33333"), ("scale=5; 2/3", ".66666"),
    ("scale=2; 5/-1", "-5.00"), ("scale=2; 10/3", "3.33"), ("scale=1; -7/2", "-3.5"),
    ("scale=3; 1.5/1", "1.500"), ("scale=0; 7.9/1", "7"), ("scale=3; -1/1000000", "0"),
    ("0/5", "0"), ("scale=4; 0/5", "0"),
    # modulus: ts = max(scale + b.rdx, a.rdx)
    ("7 % 3", "1"), ("scale=2; 7 % 3", ".01"), ("-7 % 3", "-1"), ("7 % -3", "1"),
    ("scale=1; 5.5 % 2", ".1"), ("scale=0; 5.5 % 2", "1.5"), ("scale=2; 10 % 3.3", ".001"),
    # powers
    ("2^10", "1024"), ("2^-1", "0"), ("scale=3; 2^-1", ".500"), ("(-2)^3", "-8"),
    ("1.5^2", "2.2"), ("scale=9; 1.5^3", "3.375"), ("0^0", "1"), ("0^5", "0"),
    ("2.5^0", "1"), ("scale=5; 3^-2", ".11111"), ("(-1)^1000001", "-1"),
    ("1.1^10", "2.5"), ("scale=20; 1.1^10", "2.5937424601"),
    # square root: max(scale, a.rdx) digits, truncated
    ("scale=10; sqrt(2)", "1.4142135623"), ("sqrt(16)", "4"), ("sqrt(15)", "3"),
    ("scale=3; sqrt(0.0004)", ".0200"), ("sqrt(0)", "0"), ("scale=2; sqrt(1)", "1.00"),
    ("sqrt(1.00)", "1"), ("scale=30; sqrt(10)", "3.162277660168379331998893544432"),
    ("sqrt(10^40)", "100000000000000000000"), ("scale(sqrt(2.000))", "3"),
    # scale() and length()
    ("scale(1.250)", "3"), ("scale(1/3)", "0"), ("length(0)", "1"), ("length(0.000)", "3"),
    ("length(.05)", "2"), ("length(1.50)", "3"), ("length(-123)", "3"),
]

BASES = [
    ("obase=16; 255", "FF"), ("ibase=16; 1F", "31"), ("1A", "19"), ("A", "10"),
    ("ibase=16; G", "16"), ("ibase=16; 1G", "31"), ("Z", "35"), ("ibase=2; 101", "5"),
    ("ibase=2; 0.1", ".5"), ("ibase=2; 0.11", ".75"), ("ibase=16; .1", "0"),
    ("ibase=16; 0.10", ".06"), ("ibase=8; 777", "511"), ("ibase=16; ibase=A; 10", "10"),
    ("obase=2; 10", "1010"), ("obase=2; 0.5", ".1000"), ("obase=16; -0.5", "-.8"),
    ("obase=16; 3.75", "3.C0"), ("obase=8; -64", "-100"),
    ("obase=100; 12345", " 01 23 45"), ("obase=100; 12345.67", " 01 23 45.67"),
    ("obase=100; 0.1234", ".12 34"), ("obase=20; 19", " 19"), ("obase=999; 5", " 005"), ("obase=17; 16.5", " 16.08"),
    ("obase=100; -101", "- 01 01"), ("obase=999; 998", " 998"), ("obase=16; 0", "0"),
    ("ibase", "10"), ("obase", "10"), ("ibase=16; ibase", "16"), ("obase=16; obase", "10"),
]

LANGUAGE = [
    # assignment binds tighter than comparison; power is right-associative
    ("a = 1 < 2; a", "1\n1"), ("2^3^2", "512"), ("-2^2", "4"), ("2*3+4*5", "26"),
    ("(2+3)*4", "20"), ("10-2-3", "5"), ("2^2^0", "2"), ("!0", "1"), ("!5", "0"),
    ("1 && 0", "0"), ("2 && 3", "1"), ("0 || 0", "0"), ("0 || 7", "1"),
    ("1 == 1", "1"), ("1 != 1", "0"), ("1 <= 0.5", "0"), ("2 >= 2", "1"),
    # short-circuit: the right side is not evaluated
    ("x = 0; 0 && (x = 5); x", "0\n0"), ("x = 0; 1 || (x = 5); x", "1\n0"),
    # assignments print nothing, expressions do
    ("x = 5", ""), ("(x = 5)", "5"), ("x = 5; x += 2; x", "7"),
    ("x = 5; x -= 7; x", "-2"), ("x = 5; x *= 3; x", "15"), ("x = 7; x /= 2; x", "3"),
    ("x = 7; x %= 4; x", "3"), ("x = 2; x ^= 10; x", "1024"), ("a = b = 4; a; b", "4\n4"),
    ("x = 1; x++; x", "1\n2"), ("x = 1; ++x; x", "2\n2"), ("x = 1; x--; --x", "1\n-1"),
    ("scale = 3; scale", "3"), ("scale++; scale", "0\n1"), ("ibase += 6; ibase", "16"),
    ("i = 2; a[i*2] = 9; a[4]", "9"), ("-0", "0"), ("0.0", "0"), ("-.5", "-.5"), (".5", ".5"), ("007", "7"),
    ("1\\\n23", "123"),
    # control flow
    ("if (1) 5", "5"), ("if (0) 5", ""), ("if (0) 5 else 6", "6"),
    ("if (1) { 1; 2 } else 3", "1\n2"), ("if (0)\n5\n6", "6"),
    ("for (i = 0; i < 3; i++) i", "0\n1\n2"), ("for (;;) { break }; 4", "4"),
    ("i = 0; while (i < 3) { i; i += 1 }", "0\n1\n2"),
    ("for (i = 0; i < 5; i++) { if (i == 1) continue; if (i == 3) break; i }", "0\n2"),
    ("i = 3; while (i) i -= 1; i", "0"),
    # strings, print and escapes
    ('"abc\n"', "abc"), ('"a\\nb\n"', "a\\nb"), ('"two\nlines\n"', "two\nlines"),
    ('print 1, 2, "\\n"', "12"), ('print "a\\tb\\\\c\\ed\\qe\\n"', "a\tb\\c\\d\\qe"),
    ('print "\\a\\b\\f\\r\\n"', "\a\b\f\r"), ("x = 3; print x; print \"\\n\"", "3"),
    # last and "."
    ("5; last", "5\n5"), ("5; .", "5\n5"), ("print 6; last", "66"),
    ("7; last = 2; last", "7\n2"),
    # functions: autos, parameters, arrays by value and by reference
    ("define f(n) { if (n == 0) return 1; return n * f(n - 1) }\nf(10)", "3628800"),
    ("define f() { }\nf()", "0"), ("define f() { return }\nf()", "0"),
    ("define f(x) { x = 3; return x }\nx = 5; f(1); x", "3\n5"),
    ("define f() { auto a; a = 4; return a }\na = 1; f(); a", "4\n1"),
    ("define f() { auto a[]; a[0] = 4; return a[0] }\na[0] = 1; f(); a[0]", "4\n1"),
    ("define f(x[]) { x[1] = 7; return x[1] }\na[1] = 5; f(a[]); a[1]", "7\n5"),
    ("define f(*x[]) { x[1] = 7; return x[1] }\na[1] = 5; f(a[]); a[1]", "7\n7"),
    ("define f(a[], b) { return a[0] + b }\nz[0] = 4; f(z[], 1)", "5"),
    ("define void f() { print \"v\\n\" }\nf()", "v"),
    ("define f(x) { return (x + 1) }\nf(f(1))", "3"),
    ("define f() { return 1 }\ndefine f() { return 2 }\nf()", "2"),
    ("define g(n) { if (n) return g(n - 1) + 1; return 0 }\ng(500)", "500"),
    ("define f(x) {\n  auto y\n  y = x * 2\n  return (y)\n}\nf(21)", "42"),
    ("limits", "BC_BASE_MAX     = 999\nBC_DIM_MAX      = 2147483647\n"
     "BC_SCALE_MAX    = 4294967295\nBC_STRING_MAX   = 4294967294\n"
     "MAX Exponent    = 999999999\nNumber of vars  = 999999999"),
    ("/* comment */ 5 # another", "5"), ("/* two\nlines */ 6", "6"),
    ("2^200", "1606938044258990275541962092341162602522202993782792835301376"),
]


# Rows that need a process of their own: they end bc (halt when run,
# quit when read), or read state that other rows would leave behind.
FRESH = [
    ("x", "0"), ("last", "0"), ("x = 3; last", "0"), ("a[1]++; a[1]", "0\n1"),
    ("a[3] = 7; a[3]; a[2]", "7\n0"),
    ("5\nhalt\n6", "5"), ("if (0) halt\n6", "6"), ("5\nif (0) { quit }\n6", "5"),
    ("define f() { quit }\n6", ""), ("1; quit", "1"),
]


def batched(rows, name):
    """The rows in one bc, with scale and the bases reset between them."""
    return batch_case(name, ["bc"], [(p, out + "\n" if out else "") for p, out in rows],
                      '\n"@@@\n"\nscale=0; ibase=A; obase=A\n', "@@@\n", env=CLEAN)


HUGE = "7" * (1 << 20)

cases = (
    [batched(SCALE_RULES, "scale rules"), batched(BASES, "bases"),
     batched(LANGUAGE, "language")] +
    [bc(f"fresh: {p!r}", p + "\n", out + "\n" if out else "") for p, out in FRESH] + [
        Case("--help", ["bc", "--help"], stderr=usage("bc"), status=0),
        bc("-v", "", stdout=re.compile(rf"bc {re.escape(VERSION)}\n.+\n.+\n"), argv=["-v"]),
        bc("--version", "", stdout=re.compile(rf"bc {re.escape(VERSION)}\n.+\n.+\n"),
           argv=["--version"]),
        bc("bad option", "", stderr=re.compile(r"bc: (invalid|unrecognized) option.*", re.S),
           status=1, argv=["-z"]),

        # line wrapping
        bc("BC_LINE_LENGTH=10 breaks after 8", "2^40\n", "10995116\\\n27776\n",
           env={"BC_LINE_LENGTH": "10"}),
        bc("BC_LINE_LENGTH=0 never breaks", "2^300\n",
           "2037035976334486086268445688409378161051468393665936250636140449354381"
           "299763336706183397376\n", env={"BC_LINE_LENGTH": "0"}),
        bc("BC_LINE_LENGTH=-5 never breaks", "10^75\n", "1" + "0" * 75 + "\n",
           env={"BC_LINE_LENGTH": "-5"}),
        bc("BC_LINE_LENGTH=2 falls back to 69", "10^70\n", "1" + "0" * 67 + "\\\n000\n",
           env={"BC_LINE_LENGTH": "2"}),
        bc("BC_LINE_LENGTH=x falls back to 69", "10^70\n", "1" + "0" * 67 + "\\\n000\n",
           env={"BC_LINE_LENGTH": "x"}),
        bc("wrapping counts the sign and point", "-1.23456789\n", "-1.23\\\n45678\\\n9\n",
           env={"BC_LINE_LENGTH": "7"}),
        bc("wrapping of wide digits", "obase=100; 10^12\n",
           " 01 00\\\n 00 00\\\n 00 00\\\n 00\n",
           env={"BC_LINE_LENGTH": "8"}),
        bc("the column carries across a print", 'print "ab"; 123456\n', "ab123\\\n456\n",
           env={"BC_LINE_LENGTH": "7"}),

        # messages and statuses (standard input: no file name)
        bc("divide by zero", "1/0\n", stderr=err("divide by zero"), status=1),
        bc("modulus by zero", "1%0\n", stderr=err("divide by zero"), status=1),
        bc("zero to a negative power", "0^-1\n", stderr=err("divide by zero"), status=1),
        bc("negative square root", "sqrt(-4)\n", stderr=err("negative number"), status=1),
        bc("fractional exponent", "2^0.5\n", stderr=err("not an integer"), status=1),
        bc("exponent overflow", "2^4294967296\n", stderr=err("overflow"), status=1),
        bc("result too big", "10^4294967295\n", stderr=err("overflow"), status=1),
        bc("negative scale", "scale = -1\n", stderr=err("negative number"), status=1),
        bc("scale overflow", "scale = 4294967296\n", stderr=err("overflow"), status=1),
        bc("ibase 1", "ibase = 1\n", stderr=err("bad ibase; must be [2,16]"), status=1),
        bc("ibase 17", "ibase = 17\n", stderr=err("bad ibase; must be [2,16]"), status=1),
        bc("ibase -2", "ibase = -2\n", stderr=err("bad ibase; must be [2,16]"), status=1),
        bc("obase 1", "obase = 1\n", stderr=err("bad obase; must be [2,999]"), status=1),
        bc("obase 1000", "obase = 1000\n", stderr=err("bad obase; must be [2,999]"), status=1),
        bc("array index 2^31", "a[2^31] = 1\n",
           stderr=err("array too long; must be [1,2147483647]"), status=1),
        bc("negative array index", "a[-1]\n",
           stderr=err("array too long; must be [1,2147483647]"), status=1),
        bc("undefined function", "g(1)\n", stderr=err("undefined function"), status=1),
        bc("argument count", "define f(x) { return x }\nf(1, 2)\n",
           stderr=err("function has 1 parameters, but called with 2"), status=1),
        bc("array for a variable", "define f(x) { return x }\nf(a[])\n",
           stderr=err("variable is wrong type"), status=1),
        bc("variable for an array", "define f(x[]) { return 1 }\nf(a)\n",
           stderr=err("variable is wrong type"), status=1),
        bc("void value in an expression", "define void f() { }\n1 + f()\n",
           stderr=err("variable is wrong type"), status=1),
        bc("output before the error stays", "1\n2/0\n3\n", "1\n",
           stderr=err("divide by zero"), status=1),
        bc("unterminated string", '"abc\n', stderr=err("unterminated string"), status=1),
        bc("unterminated comment", "/* abc\n", stderr=err("unterminated comment"), status=1),
        bc("bad character", "1 @ 2\n", stderr=err("bad character '@'"), status=1),
        bc("single ampersand", "1 & 2\n", stderr=err("bad character '&'"), status=1),
        bc("illegal character", "1\x01\n", stderr=err("illegal character 0x01"), status=1),
        bc("high byte", "x = 1 \xff\n".encode("latin-1"), stderr=err("illegal character 0xff"),
           status=1),
        bc("NUL byte", b"1\x00\n", stderr=err("illegal character 0x00"), status=1),
        bc("bad expression", "1 +\n", stderr=err("bad expression"), status=1),
        bc("unbalanced parenthesis", "(1 + 2\n", stderr=err("bad expression"), status=1),
        bc("bad token", "else 1\n", stderr=err("bad token at 'else 1'"), status=1),
        bc("bad statement terminator", "1 2\n", stderr=err("bad statement terminator"),
           status=1),
        bc("assignment to an expression", "1 + x = 2\n",
           stderr=err("bad assignment: left side must be variable or array element"), status=1),
        bc("increment of a constant", "++5\n",
           stderr=err("bad assignment: left side must be variable or array element"), status=1),
        bc("return outside a function", "return 1\n",
           stderr=err("'return' not in a function"), status=1),
        bc("break outside a loop", "break\n", stderr=err("'break' not in a loop"), status=1),
        bc("two newlines after if", "if (1)\n\n5\n", stderr=err("no statement after 'if'"),
           status=1),
        bc("two newlines after else", "if (0) 1 else\n\n5\n",
           stderr=err("no statement after 'else'"), status=1),
        bc("vars can't be references", "define f(*x) { }\n",
           stderr=err("vars can't be references"), status=1),
        bc("duplicate parameter", "define f(x, x) { }\n",
           stderr=err("duplicate function parameter or auto name"), status=1),
        bc("duplicate auto", "define f(x) { auto x }\n",
           stderr=err("duplicate function parameter or auto name"), status=1),
        bc("auto after a statement", "define f() { 1; auto x }\n",
           stderr=err("bad 'auto' syntax"), status=1),
        bc("define without a name", "define (x) { }\n", stderr=err("bad function definition"),
           status=1),
        bc("define without a body", "define f() 1\n", stderr=err("function { body } expected"),
           status=1),
        bc("define inside a block", "{ define f() { } }\n",
           stderr=err("bad function definition"), status=1),
        bc("unfinished definition at the end", "define f() {\n1\n",
           stderr=err("bad statement terminator"), status=1),

        # files: "bc: FILE:LINE: text", later files and standard input not run
        Case("error in a file names file and line", ["bc", "prog.bc"], stdin="9\n",
             setup=files(**{"prog.bc": "x = 1\nx\ny = 2 / 0\nz = 3\n"}),
             stdout="1\n", stderr="bc: prog.bc:3: divide by zero\n", status=1, env=CLEAN),
        Case("parse error in a file", ["bc", "p.bc"], setup=files(**{"p.bc": "1\n\n(2 +\n"}),
             stdout="1\n", stderr="bc: p.bc:3: bad expression\n", status=1, env=CLEAN),
        Case("files then standard input", ["bc", "a.bc", "b.bc"], stdin="3\n",
             setup=files(**{"a.bc": "1\n", "b.bc": "define f() { return 2 }\nf()\n"}),
             stdout="1\n2\n3\n", env=CLEAN),
        Case("a missing file", ["bc", "nope.bc"], stdin="3\n", stdout="3\n",
             stderr=f"bc: can't open 'nope.bc': {os.strerror(2)}\n", status=1, env=CLEAN),
        Case("a binary file is not text", ["bc", "bin"], setup=files(bin=b"1\n\x80\n"),
             stderr="bc: file 'bin' is not text\n", status=1, env=CLEAN),
        Case("a file that cannot be read", ["bc", "one.bc", "d"], stdin="3\n",
             setup=make_dir("d", files(**{"one.bc": "1\n"})), stdout="1\n",
             stderr="bc: input error\n", status=1, env=CLEAN),
        Case("a failed write to standard output", ["bc"], stdin="1\n", stdout="1\n",
             check=on_full_stdout(["bc"], "1\n", "bc: output error\n"), env=CLEAN),
        Case("quit in a file ends bc", ["bc", "q.bc"], stdin="3\n",
             setup=files(**{"q.bc": "1\nquit\n2\n"}), stdout="1\n", env=CLEAN),
        Case("a statement over lines in a file", ["bc", "m.bc"],
             setup=files(**{"m.bc": "define f(x) {\n  return x * 2\n}\nf(4)"}),
             stdout="8\n", env=CLEAN),

        # read()
        bc("read() takes the next line", "x = read()\n6 * 7\nx\n", "42\n"),
        bc("read() evaluates an expression", "read() + 1\nx = 4\nx\n", "5\n4\n"),
        bc("read() of a statement", "read()\nif (1) 2\n", stderr=err("bad read() expression"),
           status=1),
        bc("read() at the end of input", "read()\n", stderr=err("bad read() expression"),
           status=1),

        # POSIX mode: each check refused by -s, warned about by -w
        bc("-s else", "if (0 == 1) 1 else 2\n", stderr=err("POSIX does not allow the 'else' keyword"),
           status=1, argv=["-s"]),
        bc("-s print", 'print "x"\n', stderr=err("POSIX does not allow the 'print' keyword"),
           status=1, argv=["-s"]),
        bc("-s long name", "ab = 1\n",
           stderr=err("POSIX only allows one character names; this is bad: 'ab'"), status=1,
           argv=["-s"]),
        bc("-s # comment", "1 # x\n", stderr=err("POSIX does not allow '#' script comments"),
           status=1, argv=["-s"]),
        bc("-s dot as last", "1; .\n", "1\n", stderr=err("POSIX does not allow '.' as 'last'"),
           status=1, argv=["-s"]),
        bc("-s boolean", "1 && 2\n",
           stderr=err("POSIX does not allow boolean operators; this is bad: '&&'"), status=1,
           argv=["-s"]),
        bc("-s not", "!1\n",
           stderr=err("POSIX does not allow boolean operators; this is bad: '!'"), status=1,
           argv=["-s"]),
        bc("-s comparison outside a condition", "1 < 2\n",
           stderr=err("POSIX does not allow comparison operators outside if or loops"),
           status=1, argv=["-s"]),
        bc("-s condition without comparison", "if (1) 2\n",
           stderr=err("POSIX requires exactly one comparison operator per condition"),
           status=1, argv=["-s"]),
        bc("-s empty for part", "for (;1<2;) 1\n",
           stderr=err("POSIX does not allow an empty init expression in 'for()'"), status=1,
           argv=["-s"]),
        bc("-s return without parentheses", "define f() { return 1 }\n",
           stderr=err("POSIX requires parentheses around return expressions"), status=1,
           argv=["-s"]),
        bc("-s brace on the next line", "define f()\n{ }\n",
           stderr=err("POSIX requires the left brace be on the same line as the function header"),
           status=1, argv=["-s"]),
        bc("-s void", "define void f() { }\n",
           stderr=err("POSIX does not allow void functions"), status=1, argv=["-s"]),
        bc("-s reference", "define f(*a[]) { }\n",
           stderr=err("POSIX does not allow references"), status=1, argv=["-s"]),
        bc("-s accepts POSIX programs",
           "define f(x) {\n  auto y\n  y = x\n  for (y = 0; y < 2; y++) { if (y == 1) return (y) }\n}\n"
           "f(3)\nscale = 2; 1/3\n", "1\n.33\n", argv=["-s"]),
        bc("-w warns and runs", 'if (0) 1 else print "x\\n"\nab = 2; ab\n',
           "x\n2\n",
           stderr=err("warning: POSIX requires exactly one comparison operator per condition") +
           err("warning: POSIX does not allow the 'else' keyword") +
           err("warning: POSIX does not allow the 'print' keyword") +
           err("warning: POSIX only allows one character names; this is bad: 'ab'") +
           err("warning: POSIX only allows one character names; this is bad: 'ab'"),
           argv=["-w"]),
        bc("--warn", "1 # c\n", "1\n", stderr=err("warning: POSIX does not allow '#' script comments"),
           argv=["--warn"]),
        bc("POSIXLY_CORRECT is -s", "if (0 == 1) 1 else 2\n",
           stderr=err("POSIX does not allow the 'else' keyword"), status=1,
           env={"POSIXLY_CORRECT": "1"}),
        bc("the math library passes -s", "scale = 5; e(1)\n", "2.71828\n", argv=["-s", "-l"]),

        # BC_ENV_ARGS: options and files before the command line's
        bc("BC_ENV_ARGS option", "e(0)\n", "1.00000000000000000000\n",
           env={"BC_ENV_ARGS": " -l  "}),
        Case("BC_ENV_ARGS file first", ["bc", "b.bc"], stdin="",
             setup=files(**{"a.bc": "1\n", "b.bc": "2\n"}), stdout="1\n2\n",
             env=dict(CLEAN, BC_ENV_ARGS="a.bc")),

        # the math library
        bc("e(1)", "e(1)\n", "2.71828182845904523536\n", argv=["-l"]),
        bc("-l sets scale 20", "scale\n", "20\n", argv=["--mathlib"]),
        bc("library values", "l(2); s(1); c(1); a(1); j(1, 2); e(-1)\n",
           lines(".69314718055994530941", ".84147098480789650665", ".54030230586813971740",
                 ".78539816339744830961", ".57672480775687338720", ".36787944117144232159"),
           argv=["-l"]),
        bc("library exact points", "e(0); l(1); s(0); c(0); a(0); j(0, 0); j(1, 0)\n",
           lines("1.00000000000000000000", "0", "0", "1.00000000000000000000", "0",
                 "1.00000000000000000000", "0"), argv=["-l"]),
        bc("library keeps ibase and scale", "ibase = 2; x = l(10); ibase; ibase = 1010; scale = 5; e(1); scale\n",
           "2\n2.71828\n5\n", argv=["-l"]),
        bc("library at scale 0", "scale = 0; e(1); l(10); 4 * a(1)\n", "2\n2\n0\n", argv=["-l"]),
        bc("j of negative order", "j(-1, 2); j(1.7, 2)\n",
           "-.57672480775687338720\n.57672480775687338720\n", argv=["-l"]),
        bc("l(0)", "l(0)\n", stderr=err("divide by zero"), status=1, argv=["-l"]),
        bc("l(-1)", "l(-1)\n", stderr=err("negative number"), status=1, argv=["-l"]),

        # depth: recursion and nesting end with a message, never a crash
        bc("unbounded recursion", "define f(x) { return f(x + 1) }\nf(0)\n",
           stderr=err("recursion too deep"), status=1),
        bc("deep parentheses", "(" * 20000 + "1" + ")" * 20000 + "\n", "1\n"),
        bc("deep calls in arguments", "define f(x) { return x }\n" + "f(" * 5000 + "1" + ")" * 5000 + "\n",
           stderr=err("nesting too deep"), status=1),
        bc("deep blocks", "{" * 5000 + "1" + "}" * 5000 + "\n", stderr=err("nesting too deep"),
           status=1),

        # bad input
        bc("a 1 MB number", HUGE + "\n", "\\\n".join(
            HUGE[i:i + 68] for i in range(0, len(HUGE), 68)) + "\n", timeout=60),
        bc("binary input", b"\x7fELF\x01\x01\x01\x00", stderr=err("illegal character 0x7f"),
           status=1),
        bc("an unterminated string at the end of a file", '1\n"abc', "1\n",
           stderr=err("unterminated string"), status=1),
    ]
)

run_table(args, cases)
