#!/usr/bin/env python3
# dc: every command, registers with their stacks, arrays, macros with q
# and Q (and loops written as tail calls), the conditionals with their
# else register, ?, -e/-f/FILE ordering, -x long names, P of numbers and
# strings, line wrapping, and each message with its status.

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, batch_case, main_args, run_table, usage,  # noqa: E402
                        write_files as files)  # noqa: E402

args = main_args()

CLEAN = {"DC_LINE_LENGTH": None}


def dc(name, script, stdout="", stderr="", status=0, argv=None, env=None, **kw):
    """dc -e SCRIPT (or argv as given, with script on standard input)."""
    e = dict(CLEAN)
    e.update(env or {})
    if argv is None:
        return Case(name, ["dc", "-e", script], stdout=stdout, stderr=stderr, status=status,
                    env=e, **kw)
    return Case(name, ["dc"] + argv, stdin=script, stdout=stdout, stderr=stderr,
                status=status, env=e, **kw)


def err(text, where=""):
    return f"dc: {where}{text}\n"


COMMANDS = [
    # arithmetic: the second value is the left operand
    ("2 2 + p", "4\n"), ("8 8 * 2 2 + / p", "16\n"), ("7 2 - p", "5\n"), ("7 2 / p", "3\n"),
    ("3 k 7 2 / p", "3.500\n"), ("7 3 % p", "1\n"), ("2 k 7 3 % p", ".01\n"),
    ("2 10 ^ p", "1024\n"), ("3 k 2 _1 ^ p", ".500\n"), ("10 3 ~ f", "1\n3\n"),
    ("_10 3 ~ f", "-1\n-3\n"), ("2 10 7 | p", "2\n"), ("_2 3 5 | p", "-3\n"),
    ("2 v p", "1\n"), ("3 k 2 v p", "1.414\n"), ("16 v p", "4\n"),
    # numbers
    ("_5 p", "-5\n"), (".5 p", ".5\n"), ("1.2.3 f", ".3\n1.2\n"), ("A p", "10\n"),
    ("1A p", "19\n"), ("16 i FF p", "255\n"), ("16 i 1F.8 p", "31.5\n"), ("2 i 101 p", "5\n"),
    ("_0 p", "0\n"), ("007 p", "7\n"),
    # printing: p and n are the same; P pops; f prints all
    ("5 n 6 p", "5\n6\n"), ("5 p z p", "5\n1\n"), ("5 n z p", "5\n1\n"),
    ("[abc] p", "abc\n"), ("65 P", "A"), ("16706 P", "AB"), ("[hi]P", "hi"),
    ("0 P", "\0"), ("256 P", "\x01\x00"), ("_65.9 P", "A"), ("65 P z p", "A0\n"),
    ("1 2 3 f", "3\n2\n1\n"), ("[s] 1 f", "1\ns\n"), ("f", ""),
    ("16 o 255 p", "FF\n"), ("16 o _255.5 p", "-FF.8\n"), ("100 o 12345 p", " 01 23 45\n"),
    # a: one character
    ("65 a p", "A\n"), ("321 a p", "A\n"), ("[xyz] a p", "x\n"), ("[] a Z p", "0\n"),
    # stack commands
    ("1 2 c z p", "0\n"), ("5 d * p", "25\n"), ("[s] d f", "s\ns\n"), ("1 2 r f", "1\n2\n"),
    ("1 2 3 R f", "2\n1\n"), ("1 1 z p", "2\n"), ("z p", "0\n"),
    ("12345 Z p", "5\n"), ("1.50 Z p", "3\n"), ("[abc] Z p", "3\n"), ("0 Z p", "1\n"),
    ("1.250 X p", "3\n"), ("[ab] X p", "0\n"), ("5 X p", "0\n"),
    # scale and bases
    ("5 k K p", "5\n"), ("3 k 1 3 / p", ".333\n"), ("16 i I p", "16\n"), ("16 o O p", "10\n"),
    ("K I O f", "10\n10\n0\n"),
    # registers and their stacks
    ("5 sa la la + p", "10\n"), ("1 Sa 2 Sa La p La p", "2\n1\n"),
    ("1 Sa 2 sa La p z p", "2\n1\n"), ("[x] sa la p", "x\n"), ("1 sa 2 sa la p", "2\n"),
    # arrays
    ("3 4 :a 4 ;a p", "3\n"), ("[hi] 0 :b 0 ;b p", "hi\n"),
    ("1 1 :a 2 1 :b 1 ;a 1 ;b f", "2\n1\n"), ("7 100000 :a 100000 ;a p", "7\n"),
    # macros
    ("[2 3 +]x p", "5\n"), ("5 x p", "5\n"), ("[[inner]p]x", "inner\n"),
    ("[1p]sa 1 1 =a", "1\n"),
    # conditionals: t (top) against s (below); e names the else register
    ("[[yes]P]sa 1 2 >a", "yes"), ("[[yes]P]sa 2 1 >a", ""), ("[[yes]P]sa 2 1 <a", "yes"),
    ("[[yes]P]sa 1 2 <a", ""), ("[[yes]P]sa 2 2 =a", "yes"), ("[[yes]P]sa 2 3 =a", ""),
    ("[[yes]P]sa 2 3 !=a", "yes"), ("[[yes]P]sa 2 1 !<a", ""), ("[[yes]P]sa 1 2 !<a", "yes"),
    ("[[yes]P]sa 2 1 !>a", "yes"), ("[[yes]P]sa 1 2 !>a", ""),
    ("[[y]P]sa [[n]P]sb 1 2 =aeb", "n"), ("[[y]P]sa [[n]P]sb 2 2 =aeb", "y"),
    ("[[y]P]sa [[n]P]sb 1 2 <aeb", "n"), ("1 2 =z z p", "0\n"),
    # comparisons that push
    ("1 2 G p", "0\n"), ("2 2 G p", "1\n"), ("0 N p", "1\n"), ("5 N p", "0\n"),
    ("1 2 ( p", "0\n"), ("2 1 ( p", "1\n"), ("2 2 { p", "1\n"), ("3 2 { p", "1\n"),
    ("2 3 { p", "0\n"),
    # q and Q that do not end dc
    ("[[q]x 5p]x 6p", "6\n"), ("[[2Q]x 5p]x 6p", "6\n"), ("[[1Q]x 5p]x 6p", "5\n6\n"),
    ("0Q 1p", "1\n"),
    # loops written as tail calls run in constant depth
    ("[1 + d 100000 >x]sx 0 lxx p", "100000\n"),
    ("[1 - d 0 <x]sx 5 lxx p", "0\n"),
    # comments and blanks
    ("1 # 2 p\n 3 p", "3\n"), ("1\t2\r\n+p", "3\n"),
]

# Rows that need a dc of their own: they end it, or read registers that
# other rows would leave set.
FRESH = [
    ("la p", "0\n"), ("5 ;a p", "0\n"),
    ("1 2 3 [q] x 4 p", ""), ("1Q 2p", ""), ("[2Q]x 1p", ""), ("q 1p", ""),
]

cases = [
    batch_case("commands", ["dc"], COMMANDS, "\n[@@@\n]P c 0 k A i A o\n", "@@@\n", env=CLEAN),
] + [dc(f"fresh: {s!r}", s, out) for s, out in FRESH] + [
    Case("--help", ["dc", "--help"], stderr=usage("dc"), status=0),
    Case("bad option", ["dc", "-z"], stderr=lambda e: e.startswith(b"dc: invalid option"),
         status=1),

    # standard input, ? and interplay with the program text
    dc("standard input", "1 2 +\np\n", "3\n", argv=[]),
    dc("? reads the next line", "? p\n3 4 +\n", "7\n", argv=[]),
    dc("? at the end of input", "1 ? p\n", "1\n", argv=[]),
    dc("a string over lines", "[1\n2]p\n", "1\n2\n", argv=[]),
    Case("-x long register names", ["dc", "-x", "-e", "5 s foo l foo p 7 sbar lbar p"],
         stdout="5\n7\n", env=CLEAN),
    Case("-x else register", ["dc", "-x", "-e", "[[y]P]s yes [[n]P]s no 1 2 =yes eno"],
         stdout="n", env=CLEAN),
    Case("without -x one character", ["dc", "-e", "3 5 sxd lx p f"], stdout="5\n5\n3\n3\n",
         env=CLEAN),

    # -e, -f and operands: in order, each as met; standard input only without them
    Case("-e -f -e in order", ["dc", "-e", "1p", "-f", "f", "-e", "3p"], stdin="9p\n",
         setup=files(f="2p\n"), stdout="1\n2\n3\n", env=CLEAN),
    Case("operands after options", ["dc", "g", "-e", "1p"], setup=files(g="2p\n"),
         stdout="1\n2\n", env=CLEAN),
    Case("stack kept across sources", ["dc", "-e", "1 2", "-e", "+p"], stdout="3\n",
         env=CLEAN),
    Case("an error in -e ends dc", ["dc", "-e", "1 0 /", "-e", "2p"],
         stderr=err("divide by zero"), status=1, env=CLEAN),
    Case("q in -e ends dc", ["dc", "-e", "1p q", "-e", "2p"], stdout="1\n", env=CLEAN),
    Case("error in a file names file and line", ["dc", "prog.dc"],
         setup=files(**{"prog.dc": "1 p\n[a\nb] p\nc 1 0 /\n"}),
         stdout="1\na\nb\n", stderr="dc: prog.dc:4: divide by zero\n", status=1,
         env=CLEAN),
    Case("a missing file", ["dc", "nope"], stderr=f"dc: can't open 'nope': {os.strerror(2)}\n",
         status=1, env=CLEAN),
    Case("a file that cannot be read", ["dc", "-e", "1p", "d"],
         setup=lambda work: os.mkdir(os.path.join(work, "d")), stdout="1\n",
         stderr="dc: input error\n", status=1, env=CLEAN),
    Case("a binary file is not text", ["dc", "bin"], setup=files(bin=b"1p\x00\n"),
         stderr="dc: file 'bin' is not text\n", status=1, env=CLEAN),

    # line wrapping: DC_LINE_LENGTH n as it is
    dc("DC_LINE_LENGTH=10", "2 40 ^ p", "109951162\\\n7776\n", env={"DC_LINE_LENGTH": "10"}),
    dc("DC_LINE_LENGTH=0", "2 300 ^ p",
       "2037035976334486086268445688409378161051468393665936250636140449354381"
       "299763336706183397376\n", env={"DC_LINE_LENGTH": "0"}),
    dc("default 70", "10 70 ^ p", "1" + "0" * 68 + "\\\n00\n"),
    dc("DC_LINE_LENGTH=1 falls back to 70", "10 70 ^ p", "1" + "0" * 68 + "\\\n00\n",
       env={"DC_LINE_LENGTH": "1"}),

    # messages
    dc("too few elements", "1 +", stderr=err("stack has too few elements"), status=1),
    dc("empty register stack", "La", stderr=err("stack has too few elements"), status=1),
    dc("string in arithmetic", "[a] 1 +", stderr=err("variable is wrong type"), status=1),
    dc("divide by zero", "1 0 /", stderr=err("divide by zero"), status=1),
    dc("remainder by zero", "1 0 ~", stderr=err("divide by zero"), status=1),
    dc("modexp by zero", "1 1 0 |", stderr=err("divide by zero"), status=1),
    dc("modexp negative exponent", "2 _1 5 |", stderr=err("negative number"), status=1),
    dc("modexp fraction", "2.5 1 5 |", stderr=err("not an integer"), status=1),
    dc("negative square root", "_1 v", stderr=err("negative number"), status=1),
    dc("fractional exponent", "2 .5 ^", stderr=err("not an integer"), status=1),
    dc("negative scale", "_1 k", stderr=err("negative number"), status=1),
    dc("bad ibase", "17 i", stderr=err("bad ibase; must be [2,16]"), status=1),
    dc("bad obase", "1 o", stderr=err("bad obase; must be [2,999]"), status=1),
    dc("bad array index", "1 _1 :a", stderr=err("array too long; must be [1,2147483647]"),
       status=1),
    dc("Q beyond the depth", "[3Q]x 1p", stderr=err("stack has too few elements"), status=1),
    dc("unknown command", "1p g 2p", "1\n", stderr=err("bad character 'g'"), status=1),
    dc("lone !", "1 ! 2", stderr=err("bad character '!'"), status=1),
    dc("unterminated string", "[abc", stderr=err("unterminated string"), status=1),
    dc("illegal character", "1p\x01\n", stderr=err("illegal character 0x01"), status=1, argv=[]),
    dc("binary input", b"\x7fELF\x02\x01", stderr=err("illegal character 0x7f"), status=1,
       argv=[]),
    dc("unbounded macro recursion", "[lxx 1]sx lxx", stderr=err("recursion too deep"),
       status=1),
    dc("output kept before an error", "1p 2p _1 v 3p", "1\n2\n", stderr=err("negative number"),
       status=1),
]

run_table(args, cases)
