#!/usr/bin/env python3
# od, hexdump and xxd: every option, the layouts byte for byte, folding of
# repeated lines, skips and limits across inputs, od's traditional
# operands and strings mode, xxd -r (positions, seeks, zero fill, plain
# hex) with round trips of random data, and the errors.
# ctest-labels: smoke
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)

ALPHABET = b"abcdefghijklmnopqrstuvwxyz"
# 01 02 80 ff 41 42 0a 09: little-endian items of every size.
B8 = b"\x01\x02\x80\xffAB\n\t"
SP = " "


def files(**contents):
    """A setup that writes the named files into the work directory."""
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def die(applet, text, stdout=b""):
    return dict(stdout=stdout, stderr=f"{applet}: {text}\n", status=1)


od_cases = [
    # ---- the documented examples ----
    Case("od: default octal words, zero-padded last word", ["od"], stdin="abc",
         stdout="0000000 061141 000143\n0000003\n"),
    Case("od -c", ["od", "-c"], stdin="abc", stdout="0000000   a   b   c\n0000003\n"),
    Case("od -An -tx1: no addresses", ["od", "-An", "-tx1"], stdin="abc",
         stdout=" 61 62 63\n"),
    Case("od -An -tx1 -c: letters first, no padding on the second line",
         ["od", "-An", "-tx1", "-c"], stdin="abc", stdout="   a   b   c\n 61 62 63\n"),
    Case("od: 64 zero bytes fold into '*'", ["od"], stdin=b"\0" * 64,
         stdout="0000000" + " 000000" * 8 + "\n*\n0000100\n"),
    Case("od -w3 -tx2 warns and uses 2", ["od", "-w3", "-tx2"], stdin="abcd",
         stdout="0000000 6261\n0000002 6463\n0000004\n",
         stderr="od: warning: invalid width 3; using 2 instead\n"),
    Case("od -t d3", ["od", "-t", "d3"],
         **die("od", "invalid type string 'd3'; 3-byte integral type is not supported")),
    Case("od -t q", ["od", "-t", "q"], **die("od", "invalid character 'q' in type string 'q'")),
    Case("od -N2 -j1", ["od", "-N2", "-j1", "-c"], stdin="abc",
         stdout="0000001   b   c\n0000003\n"),
    Case("od -S3", ["od", "-S3"], stdin=b"ab\0abc\0", stdout="0000003 abc\n"),

    # ---- the option letters, each with its type ----
    Case("od -a: names of the low 7 bits", ["od", "-a"], stdin=B8,
         stdout="0000000 soh stx nul del   A   B  nl  ht\n0000010\n"),
    Case("od -a: sp, del and two-letter names", ["od", "-a"], stdin=b" \x7f\x19\x1c~",
         stdout="0000000  sp del  em  fs   ~\n0000005\n"),
    Case("od -b", ["od", "-b"], stdin=B8,
         stdout="0000000 001 002 200 377 101 102 012 011\n0000010\n"),
    Case("od -c: escapes and octal", ["od", "-c"], stdin=B8,
         stdout="0000000 001 002 200 377   A   B  \\n  \\t\n0000010\n"),
    Case("od -c: every escape", ["od", "-c"], stdin=b"\0\a\b\t\n\v\f\r\x1b~\x7f",
         stdout="0000000  \\0  \\a  \\b  \\t  \\n  \\v  \\f  \\r 033   ~ 177\n0000013\n"),
    Case("od -d", ["od", "-d"], stdin=B8, stdout="0000000   513 65408 16961  2314\n0000010\n"),
    Case("od -D", ["od", "-D"], stdin=B8, stdout="0000000 4286579201  151667265\n0000010\n"),
    Case("od -f", ["od", "-f"], stdin=struct.pack("<ff", 1.0, -2.5),
         stdout="0000000   1.0000000e+00  -2.5000000e+00\n0000010\n"),
    *[Case(f"od {o}", ["od", o], stdin=B8, stdout=f"0000000 {items}\n0000010\n")
      for letters, items in ((("-h", "-x"), "0201 ff80 4241 090a"),
                             (("-H", "-X"), "ff800201 090a4241"),
                             (("-i", "-I", "-l", "-L"), "   -8388095   151667265"),
                             (("-o", "-B"), "001001 177600 041101 004412"))
      for o in letters],
    Case("od -O", ["od", "-O"], stdin=B8, stdout="0000000 37740001001 01102441101\n0000010\n"),
    Case("od -s", ["od", "-s"], stdin=B8, stdout="0000000    513   -128  16961   2314\n0000010\n"),
    Case("od: letters add their types in table order", ["od", "-c", "-b"], stdin="ab",
         stdout="0000000 141 142\n          a   b\n0000002\n"),
    Case("od: letter types come before -t types", ["od", "-t", "x1", "-c"], stdin="ab",
         stdout="0000000   a   b\n        61 62\n0000002\n"),
    Case("od: -h and -x give one type", ["od", "-h", "-x"], stdin="ab",
         stdout="0000000 6261\n0000002\n"),

    # ---- -t types ----
    *[Case(f"od -t {t}", ["od", "-t", t], stdin=B8, stdout=f"0000000 {items}\n0000010\n")
      for t, items in (("d1", "   1    2 -128   -1   65   66   10    9"),
                       ("u1", "  1   2 128 255  65  66  10   9"),
                       ("uS", "  513 65408 16961  2314"),
                       ("o1", "001 002 200 377 101 102 012 011"),
                       ("x1", "01 02 80 ff 41 42 0a 09"),
                       ("x", "ff800201 090a4241"),
                       ("xL", "ff800201 090a4241"),
                       ("d4", "   -8388095   151667265"),
                       ("x8", "090a4241ff800201"),
                       ("d8", "  651405947335344641"),
                       ("o8", "0044122044077740001001"))],
    Case("od -t dC", ["od", "-t", "dC"], stdin=b"\x80", stdout="0000000 -128\n0000001\n"),
    Case("od -t d8 negative", ["od", "-t", "d8"], stdin=b"\xff" * 8,
         stdout="0000000                   -1\n0000010\n"),
    Case("od -t u8", ["od", "-t", "u8"], stdin=b"\xff" * 8,
         stdout="0000000 18446744073709551615\n0000010\n"),
    *[Case(f"od -t {t}", ["od", "-t", t], stdin=struct.pack("<d", 1.0),
           stdout="0000000   1.000000000000000e+00\n0000010\n")
      for t in ("f", "f8", "fD", "fL")],
    Case("od -t fF", ["od", "-t", "fF"], stdin=struct.pack("<f", -2.5),
         stdout="0000000  -2.5000000e+00\n0000004\n"),
    Case("od: two types in one string", ["od", "-t", "x1c"], stdin=B8,
         stdout="0000000 01 02 80 ff 41 42 0a 09\n"
                "        001 002 200 377   A   B  \\n  \\t\n0000010\n"),
    Case("od -t x1z: the text column", ["od", "-t", "x1z"], stdin="hello",
         stdout="0000000 68 65 6c 6c 6f" + SP * 33 + "  >hello<\n0000005\n"),
    Case("od -t x2z: the padding byte shows in the text", ["od", "-t", "x2z"], stdin="abc",
         stdout="0000000 6261 0063" + SP * 30 + "  >abc.<\n0000003\n"),
    Case("od -t x1z on a full line", ["od", "-t", "x1z", "-w4"], stdin=b"ab\x01c",
         stdout="0000000 61 62 01 63  >ab.c<\n0000004\n"),
    Case("od --format", ["od", "--format=x2"], stdin="ab", stdout="0000000 6261\n0000002\n"),
    Case("od -t d16", ["od", "-t", "d16"],
         **die("od", "invalid type string 'd16'; 16-byte integral type is not supported")),
    Case("od -t f3", ["od", "-t", "f3"],
         **die("od", "invalid type string 'f3'; 3-byte floating point type is not supported")),
    Case("od -t x1y", ["od", "-t", "x1y"],
         **die("od", "invalid character 'y' in type string 'x1y'")),

    # ---- lines: padding, repeats, widths ----
    Case("od: the last partial line is zero-padded", ["od", "-tx2"], stdin="abc",
         stdout="0000000 6261 0063\n0000003\n"),
    Case("od: repeated lines fold; the next shows its address", ["od", "-c"],
         stdin=b"a" * 48 + b"b",
         stdout="0000000" + "   a" * 16 + "\n*\n0000060   b\n0000061\n"),
    Case("od -v prints repeated lines", ["od", "-v", "-tx1"], stdin=b"\0" * 32,
         stdout="0000000" + " 00" * 16 + "\n0000020" + " 00" * 16 + "\n0000040\n"),
    Case("od --output-duplicates", ["od", "--output-duplicates", "-tx1"], stdin=b"\0" * 32,
         stdout="0000000" + " 00" * 16 + "\n0000020" + " 00" * 16 + "\n0000040\n"),
    Case("od: a partial line equal in part is not folded", ["od", "-c"],
         stdin=b"a" * 16 + b"a",
         stdout="0000000" + "   a" * 16 + "\n0000020   a\n0000021\n"),
    Case("od -w4", ["od", "-w4", "-tx1"], stdin="abcdef",
         stdout="0000000 61 62 63 64\n0000004 65 66\n0000006\n"),
    Case("od -w without a number: 32", ["od", "-w", "-tx1"], stdin=bytes(range(33)),
         stdout="0000000" + "".join(f" {i:02x}" for i in range(32)) + "\n0000040 20\n0000041\n"),
    Case("od --width=8", ["od", "--width=8", "-c"], stdin="abcdefghij",
         stdout="0000000" + "".join(f"   {c}" for c in "abcdefgh") +
                "\n0000010   i   j\n0000012\n"),
    Case("od -w0 warns", ["od", "-w0", "-tx4"], stdin="abcdefgh",
         stdout="0000000 64636261\n0000004 68676665\n0000010\n",
         stderr="od: warning: invalid width 0; using 4 instead\n"),
    Case("od -w12 -tx4", ["od", "-w12", "-tx4"], stdin=ALPHABET,
         stdout="0000000 64636261 68676665 6c6b6a69\n0000014 706f6e6d 74737271 78777675\n"
                "0000030 00007a79\n0000032\n"),
    Case("od -wx", ["od", "-wx"], **die("od", "invalid number 'x'")),
    Case("od: second formats are indented by the address width", ["od", "-c", "-tx1"],
         stdin="ab", stdout="0000000   a   b\n        61 62\n0000002\n"),
    Case("od -Ax: indented by 6", ["od", "-Ax", "-c", "-tx1"], stdin="ab",
         stdout="000000   a   b\n       61 62\n000002\n"),
    Case("od: empty input", ["od"], stdout="0000000\n"),

    # ---- -A ----
    Case("od -Ad", ["od", "-Ad", "-c"], stdin=ALPHABET[:20],
         stdout="0000000" + "".join(f"   {chr(c)}" for c in ALPHABET[:16]) +
                "\n0000016   q   r   s   t\n0000020\n"),
    Case("od -Ao", ["od", "-Ao", "-c"], stdin=ALPHABET[:20],
         stdout="0000000" + "".join(f"   {chr(c)}" for c in ALPHABET[:16]) +
                "\n0000020   q   r   s   t\n0000024\n"),
    Case("od -Ax", ["od", "-Ax", "-c"], stdin=ALPHABET[:20],
         stdout="000000" + "".join(f"   {chr(c)}" for c in ALPHABET[:16]) +
                "\n000010   q   r   s   t\n000014\n"),
    Case("od --address-radix=n", ["od", "--address-radix=n", "-c"], stdin=ALPHABET[:20],
         stdout="".join(f"   {chr(c)}" for c in ALPHABET[:16]) + "\n   q   r   s   t\n"),
    Case("od -A q", ["od", "-A", "q"], **die("od", "bad output address radix 'q' (must be [doxn])")),

    # ---- -j and -N ----
    Case("od -j across files", ["od", "-j", "4", "-c", "f1", "f2"],
         setup=files(f1="abc", f2="defg"), stdout="0000004   e   f   g\n0000007\n"),
    Case("od -j on a pipe", ["od", "-j2", "-c"], stdin="abcdef",
         stdout="0000002   c   d   e   f\n0000006\n"),
    Case("od --skip-bytes", ["od", "--skip-bytes=2", "-c"], stdin="abcdef",
         stdout="0000002   c   d   e   f\n0000006\n"),
    Case("od -j 1b: 512-byte blocks", ["od", "-j", "1b", "-c", "f"],
         setup=files(f=b"x" * 512 + b"end"), stdout="0001000   e   n   d\n0001003\n"),
    Case("od -j 0x3", ["od", "-j", "0x3", "-c", "f"], setup=files(f="abcd"),
         stdout="0000003   d\n0000004\n"),
    Case("od -j to the very end", ["od", "-j3", "f"], setup=files(f="abc"),
         stdout="0000003\n"),
    Case("od -j past the end", ["od", "-j4", "f"], setup=files(f="abc"),
         **die("od", "can't skip past end of combined input")),
    Case("od -j past the end of a pipe", ["od", "-j4"], stdin="abc",
         **die("od", "can't skip past end of combined input")),
    Case("od -N", ["od", "-N", "3", "-c"], stdin="abcdef", stdout="0000000   a   b   c\n0000003\n"),
    Case("od --read-bytes", ["od", "--read-bytes=0x2", "-c"], stdin="abcdef",
         stdout="0000000   a   b\n0000002\n"),
    Case("od -N 1k", ["od", "-N", "1k", "-c"], stdin=b"\0" * 2000,
         stdout="0000000" + "  \\0" * 16 + "\n*\n0002000\n"),
    Case("od -N 0", ["od", "-N", "0"], stdin="abc", stdout="0000000\n"),
    Case("od -N across files", ["od", "-N", "5", "-c", "f1", "f2"],
         setup=files(f1="abc", f2="defg"), stdout="0000000   a   b   c   d   e\n0000005\n"),
    Case("od -N 1x", ["od", "-N", "1x"], **die("od", "invalid number '1x'")),
    Case("od: SKIP + SIZE overflow", ["od", "-j", "10", "-N", "18446744073709551610"],
         **die("od", "SKIP + SIZE is too large")),

    # ---- -S ----
    Case("od -S: only NUL-ended runs", ["od", "-S", "3"], stdin=b"ab\0abc\0xyz",
         stdout="0000003 abc\n"),
    Case("od --strings: at least 3", ["od", "--strings"], stdin=b"ab\0abc\0xyz\0",
         stdout="0000003 abc\n0000007 xyz\n"),
    Case("od --strings=2", ["od", "--strings=2"], stdin=b"ab\0abc\0",
         stdout="0000000 ab\n0000003 abc\n"),
    Case("od -S: a control byte breaks a run", ["od", "-S4"], stdin=b"ab\x01cdef\0",
         stdout="0000003 cdef\n"),
    Case("od -S -An -j", ["od", "-S3", "-An", "-j1"], stdin=b"xabc\0def\0",
         stdout="abc\ndef\n"),
    Case("od -S -Ax: a run longer than the first buffer", ["od", "-S3", "-Ax"],
         stdin=b"\0" + b"y" * 300 + b"\0", stdout="000001 " + "y" * 300 + "\n"),
    Case("od -S with -N", ["od", "-S2", "-N5"], stdin=b"ab\0cd\0", stdout="0000000 ab\n"),

    # ---- inputs ----
    Case("od: files in order as one stream", ["od", "-c", "f1", "-", "f2"],
         setup=files(f1="ab", f2="c"), stdin="X",
         stdout="0000000   a   b   X   c\n0000004\n"),
    Case("od: a missing file is passed over", ["od", "-c", "f1", "nosuch", "f2"],
         setup=files(f1="ab", f2="c"), stdout="0000000   a   b   c\n0000003\n",
         stderr=f"od: can't open 'nosuch': {ENOENT}\n", status=1),
    Case("od: nothing could be opened: no output", ["od", "nosuch", "nosuch2"],
         stderr=f"od: can't open 'nosuch': {ENOENT}\nod: can't open 'nosuch2': {ENOENT}\n",
         status=1),
    Case("od: a read error", ["od", "-c", ".", "f"], setup=files(f="a"),
         stdout="0000000   a\n0000001\n", stderr="od: .: read error\n", status=1),
    Case("od: +OFFSET is a file without --traditional", ["od", "+20"],
         stderr=f"od: can't open '+20': {ENOENT}\n", status=1),

    # ---- --traditional ----
    Case("od --traditional FILE +OFFSET (octal)", ["od", "-c", "--traditional", "f", "+20"],
         setup=files(f=ALPHABET),
         stdout="0000020   q   r   s   t   u   v   w   x   y   z\n0000032\n"),
    Case("od --traditional FILE OFFSET. LABEL", ["od", "-c", "--traditional", "f", "20.", "100"],
         setup=files(f=ALPHABET),
         stdout="0000024 (0000100)   u   v   w   x   y   z\n0000032 (0000106)\n"),
    Case("od --traditional FILE 0xOFFSET", ["od", "-c", "--traditional", "f", "0x18"],
         setup=files(f=ALPHABET), stdout="0000030   y   z\n0000032\n"),
    Case("od --traditional: B counts kilobytes", ["od", "-c", "--traditional", "f", "1B"],
         setup=files(f=b"x" * 1024 + b"!"), stdout="0002000   !\n0002001\n"),
    Case("od --traditional: b counts 512-byte blocks", ["od", "--traditional", "f", "1b"],
         setup=files(f=ALPHABET), **die("od", "can't skip past end of combined input")),
    Case("od --traditional OFFSET on standard input", ["od", "-c", "--traditional", "1"],
         stdin="abc", stdout="0000001   b   c\n0000003\n"),
    Case("od --traditional OFFSET LABEL on standard input",
         ["od", "-c", "--traditional", "+1", "10"], stdin="abc",
         stdout="0000001 (0000010)   b   c\n0000003 (0000012)\n"),
    Case("od --traditional: a single operand that is no offset is a file",
         ["od", "-c", "--traditional", "f"], setup=files(f="a"), stdout="0000000   a\n0000001\n"),
    Case("od --traditional: 9 is no octal offset", ["od", "--traditional", "9"],
         stderr=f"od: can't open '9': {ENOENT}\n", status=1),
    Case("od --traditional: a label with two formats indents by its width",
         ["od", "-c", "-tx1", "--traditional", "f", "1", "10"], setup=files(f="abc"),
         stdout="0000001 (0000010)   b   c\n" + SP * 17 + " 62 63\n0000003 (0000012)\n"),
    Case("od --traditional -An: the label alone, in octal",
         ["od", "-An", "-c", "--traditional", "f", "1", "100"], setup=files(f="abc"),
         stdout="(0000100)   b   c\n(0000102)\n"),
    Case("od --traditional: -Ad labels in decimal",
         ["od", "-Ad", "-c", "--traditional", "f", "10.", "100."], setup=files(f=ALPHABET),
         stdout="0000010 (0000100)" + "".join(f"   {chr(c)}" for c in ALPHABET[10:26]) +
                "\n0000026 (0000116)\n"),
    Case("od --traditional: too many arguments", ["od", "--traditional", "a", "1", "2", "3"],
         **die("od", "too many arguments")),
    Case("od --traditional: bad second argument", ["od", "--traditional", "f", "zz"],
         **die("od", "invalid second argument 'zz'")),
    Case("od --traditional: bad third argument", ["od", "--traditional", "f", "1", "zz"],
         **die("od", "the last two arguments must be offsets")),
    Case("od --traditional: bad middle argument", ["od", "--traditional", "f", "8", "1"],
         **die("od", "the last two arguments must be offsets")),

    # ---- usage ----
    Case("od: unknown option", ["od", "-y"],
         stderr="od: invalid option -- 'y'\n" + usage("od"), status=1),
    Case("od --help", ["od", "--help"], stderr=usage("od"), status=0),
]


HD_PAD40 = SP * 40
hexdump_cases = [
    Case("hexdump -C", ["hexdump", "-C"], stdin="ABC",
         stdout="00000000  41 42 43" + SP * 42 + "|ABC|\n00000003\n"),
    Case("hexdump: 2-byte hex words, 8 per line", ["hexdump"], stdin="ABCDEFGHIJKLMNOP",
         stdout="0000000 4241 4443 4645 4847 4a49 4c4b 4e4d 504f\n0000010\n"),
    Case("hexdump: a short last line", ["hexdump"], stdin="ABC",
         stdout="0000000 4241 0043" + SP * 30 + "\n0000003\n"),
    Case("hexdump -b", ["hexdump", "-b"], stdin=b"AB\tC\n\x01",
         stdout="0000000 101 102 011 103 012 001" + HD_PAD40 + "\n0000006\n"),
    Case("hexdump -c", ["hexdump", "-c"], stdin=b"AB\tC\n\x01",
         stdout="0000000   A   B  \\t   C  \\n 001" + HD_PAD40 + "\n0000006\n"),
    Case("hexdump -d", ["hexdump", "-d"], stdin=b"AB\tC\n\x01",
         stdout="0000000   16961   17161   00266" + HD_PAD40 + "\n0000006\n"),
    Case("hexdump -o", ["hexdump", "-o"], stdin=b"AB\tC\n\x01",
         stdout="0000000  041101  041411  000412" + HD_PAD40 + "\n0000006\n"),
    Case("hexdump -x", ["hexdump", "-x"], stdin=b"AB\tC\n\x01",
         stdout="0000000    4241    4309    010a" + HD_PAD40 + "\n0000006\n"),
    Case("hexdump: options apply in command-line order, one final offset",
         ["hexdump", "-x", "-b"], stdin="ABCDEFGHIJKLMNOP",
         stdout="0000000    4241    4443    4645    4847    4a49    4c4b    4e4d    504f\n"
                "0000000 101 102 103 104 105 106 107 110 111 112 113 114 115 116 117 120\n"
                "0000010\n"),
    Case("hexdump: the last option's final offset", ["hexdump", "-x", "-C"], stdin="ab",
         stdout="0000000    6261" + SP * 56 + "\n00000000  61 62" + SP * 45 + "|ab|\n00000002\n"),
    Case("hexdump: repeated lines fold", ["hexdump", "-C"], stdin=b"a" * 32 + b"b",
         stdout="00000000" + "  61 61 61 61 61 61 61 61" * 2 + "  |aaaaaaaaaaaaaaaa|\n*\n"
                "00000020  62" + SP * 48 + "|b|\n00000021\n"),
    Case("hexdump -v", ["hexdump", "-v", "-C"], stdin=b"\0" * 32,
         stdout=("00000000" + "  00 00 00 00 00 00 00 00" * 2 + "  |................|\n"
                 "00000010" + "  00 00 00 00 00 00 00 00" * 2 + "  |................|\n"
                 "00000020\n")),
    Case("hexdump -e", ["hexdump", "-e", '4/1 "%02x " "\\n"'], stdin="ABCDEFGH",
         stdout="41 42 43 44\n45 46 47 48\n"),
    Case("hexdump -e twice: two groups per block",
         ["hexdump", "-e", '"%_ad:" 2/1 " %c"', "-e", '" |" 2/1 "%02x" "\\n"'], stdin="ABCD",
         stdout="0: A B |4142\n2: C D |4344\n"),
    Case("hexdump -f: comments, empty lines and leading blanks",
         ["hexdump", "-f", "fmt"], stdin="ABCDEFGH",
         setup=files(fmt='# a comment\n\n   "%_ad: " 4/1 "%c"\n"\\n"\n'),
         stdout="0: ABCD\n4: EFGH\n"),
    Case("hexdump -f of a missing file", ["hexdump", "-f", "nofile"],
         **die("hexdump", f"can't open 'nofile': {ENOENT}")),
    Case("hexdump -n -s", ["hexdump", "-n", "5", "-s", "3", "-C", "f"], setup=files(f=ALPHABET),
         stdout="00000003  64 65 66 67 68" + SP * 36 + "|defgh|\n00000008\n"),
    Case("hexdump -s 0x10", ["hexdump", "-s", "0x10", "-C", "f"], setup=files(f=ALPHABET),
         stdout="00000010  71 72 73 74 75 76 77 78  79 7a" + SP * 20 + "|qrstuvwxyz|\n"
                "0000001a\n"),
    Case("hexdump -s 1b", ["hexdump", "-s", "1b", "-c", "f"], setup=files(f=b"x" * 512 + b"end"),
         stdout="0000200   e   n   d" + SP * 52 + "\n0000203\n"),
    Case("hexdump -s on a pipe", ["hexdump", "-s", "2", "-c"], stdin="abcd",
         stdout="0000002   c   d" + SP * 56 + "\n0000004\n"),
    Case("hexdump -n -1", ["hexdump", "-n", "-1"], **die("hexdump", "invalid number '-1'")),
    Case("hexdump -s -1", ["hexdump", "-s", "-1"], **die("hexdump", "invalid number '-1'")),
    Case("hexdump: a bad format", ["hexdump", "-e", '"abc'], **die("hexdump", 'bad format {"abc}')),
    Case("hexdump: %s without a count", ["hexdump", "-e", '"%s"'],
         **die("hexdump", "%s needs precision or byte count")),
    Case("hexdump: files as one stream, a missing one reported",
         ["hexdump", "-c", "f1", "nosuch", "f2"], setup=files(f1="ab", f2="c"),
         stdout="0000000   a   b   c" + SP * 52 + "\n0000003\n",
         stderr=f"hexdump: nosuch: {ENOENT}\n", status=1),
    Case("hexdump: empty input", ["hexdump"]),
    Case("hexdump: unknown option", ["hexdump", "-q"],
         stderr="hexdump: invalid option -- 'q'\n" + usage("hexdump"), status=1),
    Case("hexdump --help", ["hexdump", "--help"], stderr=usage("hexdump"), status=0),
]


XXD_LINE1 = "00000000: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"
xxd_cases = [
    Case("xxd: a short line", ["xxd"], stdin="ABC\n",
         stdout="00000000: 4142 430a" + SP * 32 + "ABC.\n"),
    Case("xxd: two lines", ["xxd", "f"], setup=files(f=ALPHABET),
         stdout=XXD_LINE1 + "00000010: 7172 7374 7576 7778 797a" + SP * 17 + "qrstuvwxyz\n"),
    Case("xxd: repeated lines are all printed", ["xxd"], stdin=b"\0" * 32,
         stdout="00000000: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
                "00000010: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"),
    Case("xxd -g0", ["xxd", "-g0", "-l16", "f"], setup=files(f=ALPHABET),
         stdout="00000000: 6162636465666768696a6b6c6d6e6f70  abcdefghijklmnop\n"),
    Case("xxd -g1", ["xxd", "-g", "1", "-l16", "f"], setup=files(f=ALPHABET),
         stdout="00000000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop\n"),
    Case("xxd -c 5 -g 2", ["xxd", "-c", "5", "-g", "2", "-l10", "f"], setup=files(f=ALPHABET),
         stdout="00000000: 6162 6364 65  abcde\n00000005: 6667 6869 6a  fghij\n"),
    Case("xxd -g 3 -c 8", ["xxd", "-g3", "-c8", "f"], setup=files(f=ALPHABET[:12]),
         stdout="00000000: 616263 646566 6768  abcdefgh\n"
                "00000008: 696a6b 6c" + SP * 11 + "ijkl\n"),
    Case("xxd: a group as long as the line", ["xxd", "-g8", "-c8", "-l8", "f"],
         setup=files(f=ALPHABET), stdout="00000000: 6162636465666768  abcdefgh\n"),
    Case("xxd -c 0 is the default", ["xxd", "-c0", "-l16", "f"], setup=files(f=ALPHABET),
         stdout=XXD_LINE1),
    Case("xxd -l 0x4", ["xxd", "-l", "0x4", "f"], setup=files(f=ALPHABET),
         stdout="00000000: 6162 6364" + SP * 32 + "abcd\n"),
    Case("xxd -s", ["xxd", "-s", "0x18", "f"], setup=files(f=ALPHABET),
         stdout="00000018: 797a" + SP * 37 + "yz\n"),
    Case("xxd -s on a pipe", ["xxd", "-s", "24"], stdin=ALPHABET,
         stdout="00000018: 797a" + SP * 37 + "yz\n"),
    Case("xxd -o", ["xxd", "-o", "0x1000", "-l", "2"], stdin=ALPHABET,
         stdout="00001000: 6162" + SP * 37 + "ab\n"),
    Case("xxd -o negative with -s", ["xxd", "-s", "2", "-o", "-2", "-l", "2", "-a"],
         stdin=ALPHABET, stdout="00000000: 6364" + SP * 37 + "cd\n"),
    Case("xxd: non-printable bytes are dots", ["xxd"], stdin=b"\0\x7f\x80~ ",
         stdout="00000000: 007f 807e 20" + SP * 29 + "...~ \n"),
    Case("xxd -p: 60 digits per line", ["xxd", "-p"], stdin=bytes(range(31)),
         stdout="".join(f"{i:02x}" for i in range(30)) + "\n1e\n"),
    Case("xxd -p -c 4", ["xxd", "-p", "-c", "4"], stdin="abcdef", stdout="61626364\n6566\n"),
    Case("xxd -p ignores -g", ["xxd", "-p", "-g", "1"], stdin="abc", stdout="616263\n"),
    Case("xxd -p: empty input", ["xxd", "-p"]),
    Case("xxd -i on standard input", ["xxd", "-i"], stdin="abc", stdout="  0x61, 0x62, 0x63,\n"),
    Case("xxd -i FILE", ["xxd", "-i", "data.bin"], setup=files(**{"data.bin": bytes(range(13))}),
         stdout="unsigned char data_bin[] = {\n"
                "  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,\n"
                "  0x0c,\n};\nunsigned int data_bin_len = 13;\n"),
    Case("xxd -i: a name that starts with a digit", ["xxd", "-i", "-c", "2", "9-lives.x"],
         setup=files(**{"9-lives.x": "abc"}),
         stdout="unsigned char __9_lives_x[] = {\n  0x61, 0x62,\n  0x63,\n};\n"
                "unsigned int __9_lives_x_len = 3;\n"),
    Case("xxd -i -l counts the bytes dumped", ["xxd", "-i", "-s", "1", "-l", "2", "f"],
         setup=files(f="abcd"),
         stdout="unsigned char f[] = {\n  0x62, 0x63,\n};\nunsigned int f_len = 2;\n"),
    Case("xxd -i of an empty file", ["xxd", "-i", "f"], setup=files(f=""),
         stdout="unsigned char f[] = {\n};\nunsigned int f_len = 0;\n"),
    Case("xxd -i of a missing file", ["xxd", "-i", "nosuch"],
         **die("xxd", f"nosuch: {ENOENT}", stdout="unsigned char nosuch[] = {\n")),
    Case("xxd: a missing file", ["xxd", "nosuch"], **die("xxd", f"nosuch: {ENOENT}")),
    Case("xxd: two files", ["xxd", "a", "b"], stderr=usage("xxd"), status=1),
    Case("xxd -l x", ["xxd", "-l", "x"], **die("xxd", "invalid number 'x'")),
    Case("xxd -s -1", ["xxd", "-s", "-1"], **die("xxd", "invalid number '-1'")),
    Case("xxd -c too wide", ["xxd", "-c", "65537"],
         **die("xxd", "number 65537 is not in 0..65536 range")),
    Case("xxd --help", ["xxd", "--help"], stderr=usage("xxd"), status=0),

    # ---- -r ----
    Case("xxd -r: a dump back to bytes", ["xxd", "-r"],
         stdin="00000000: 4142 430a                                ABC.\n", stdout="ABC\n"),
    Case("xxd -r: the text column is ignored even when it looks like hex", ["xxd", "-r"],
         stdin="00000000: 6162 6364  abcd\n", stdout="abcd"),
    Case("xxd -r: positions without ':' and empty lines", ["xxd", "-r"],
         stdin="0 41 42\n\n   2 43\n", stdout="ABC"),
    Case("xxd -r: a gap on a pipe is zero-filled", ["xxd", "-r"],
         stdin="0: 4142\n20: 4344\n", stdout=b"AB" + b"\0" * 30 + b"CD"),
    Case("xxd -r: going back on a pipe", ["xxd", "-r"], stdin="20: 4142\n0: 4344\n",
         **die("xxd", "cannot seek", stdout=b"\0" * 32 + b"AB")),
    Case("xxd -r: a bad position", ["xxd", "-r"], stdin="zz: 41\n",
         **die("xxd", "invalid number 'zz'")),
    Case("xxd -r: a negative position", ["xxd", "-r"], stdin="-10: 41\n",
         **die("xxd", "invalid number '-10'")),
    Case("xxd -r -s adds to the positions", ["xxd", "-r", "-s", "0x10"], stdin="0: 41\n",
         stdout=b"\0" * 16 + b"A"),
    Case("xxd -r -s -1", ["xxd", "-r", "-s", "-1"], **die("xxd", "invalid number '-1'")),
    Case("xxd -r -p: pairs across blanks and lines", ["xxd", "-r", "-p"],
         stdin="41 42\n4\n3 0a", stdout="ABC\n"),
    Case("xxd -r -p -s", ["xxd", "-r", "-p", "-s", "3"], stdin="4142", stdout=b"\0\0\0AB"),
    Case("xxd -r FILE", ["xxd", "-r", "dump"], setup=files(dump="0: 6869\n"), stdout="hi"),
    Case("xxd -r: a missing file", ["xxd", "-r", "nosuch"],
         **die("xxd", f"can't open 'nosuch': {ENOENT}")),
]


def run_special_cases():
    """Round trips, regular-file seeks, shared input and full outputs."""
    failed = ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    def wanted(name):
        return not args.pattern or args.pattern in name

    def pel(argv, data=b"", stdout=subprocess.PIPE):
        return subprocess.run(argv, executable=args.pelmora, input=data, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=60)

    data = os.urandom(5000) + b"\0" * 100 + os.urandom(77)
    for forward, reverse in ((["xxd"], ["xxd", "-r"]),
                             (["xxd", "-g0"], ["xxd", "-r"]),
                             (["xxd", "-g1", "-c", "7"], ["xxd", "-r"]),
                             (["xxd", "-c", "7", "-g", "3"], ["xxd", "-r"]),
                             (["xxd", "-c", "40"], ["xxd", "-r"]),
                             (["xxd", "-p"], ["xxd", "-r", "-p"]),
                             (["xxd", "-p", "-c", "1"], ["xxd", "-r", "-p"])):
        name = f"round trip: {' '.join(forward)} | {' '.join(reverse)}"
        if wanted(name):
            dump = pel(forward, data)
            back = pel(reverse, dump.stdout)
            report(name, dump.returncode == 0 and back.returncode == 0 and back.stdout == data,
                   f"status {dump.returncode}/{back.returncode}, {len(back.stdout)} bytes")

    name = "round trip: xxd -s -l | xxd -r -s keeps the positions"
    if wanted(name):
        dump = pel(["xxd", "-s", "100", "-l", "1000"], data)
        back = pel(["xxd", "-r"], dump.stdout)
        report(name, back.stdout == b"\0" * 100 + data[100:1100], f"{len(back.stdout)} bytes")

    name = "xxd -r seeks in a regular file, backwards too"
    if wanted(name):
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            out = os.path.join(work, "out")
            with open(out, "wb") as f:
                p = pel(["xxd", "-r"], b"20: 4142\n0: 4344\n10: 45\n", stdout=f)
            with open(out, "rb") as f:
                got = f.read()
        want = b"CD" + b"\0" * 14 + b"E" + b"\0" * 15 + b"AB"
        report(name, p.returncode == 0 and got == want, f"status {p.returncode}, {got!r}")

    name = "xxd -r -p: a file past the end of its data gets a hole, not a write"
    if wanted(name):
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            out = os.path.join(work, "out")
            with open(out, "wb") as f:
                p = pel(["xxd", "-r", "-p", "-s", "4096"], b"41", stdout=f)
            size = os.path.getsize(out)
            with open(out, "rb") as f:
                got = f.read()
        report(name, p.returncode == 0 and size == 4097 and got == b"\0" * 4096 + b"A",
               f"status {p.returncode}, size {size}")

    name = "od -N leaves the rest of a shared input alone"
    if wanted(name):
        p = subprocess.run(["sh", "-c", '"$0" od -N2 -c; cat', args.pelmora],
                           input=b"abcdef", capture_output=True, timeout=30)
        report(name, p.stdout == b"0000000   a   b\n0000002\ncdef",
               f"stdout {p.stdout!r}, stderr {p.stderr!r}")

    name = "od -j -N on a large file"
    if wanted(name):
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            big = os.path.join(work, "big")
            with open(big, "wb") as f:
                f.write(b"\0" * 300000 + b"tail")
            p = pel(["od", "-j", "299998", "-N", "5", "-c", big])
        report(name, p.stdout == b"1111736  \\0  \\0   t   a   i\n1111743\n",
               f"stdout {p.stdout!r}, stderr {p.stderr!r}")

    for argv, message in ((["od"], "od: write error\n"),
                          (["hexdump"], f"hexdump: standard output: {ENOSPC}\n"),
                          (["xxd"], f"xxd: standard output: {ENOSPC}\n"),
                          (["xxd", "-p"], f"xxd: standard output: {ENOSPC}\n"),
                          (["xxd", "-r", "-p"], f"xxd: standard output: {ENOSPC}\n")):
        name = f"{' '.join(argv)} on a full standard output"
        if wanted(name):
            with open("/dev/full", "wb") as full:
                p = subprocess.run(argv, executable=args.pelmora, input=b"4142\n",
                                   stdout=full, stderr=subprocess.PIPE, timeout=30)
            report(name, p.returncode == 1 and p.stderr == message.encode(),
                   f"status {p.returncode}, stderr {p.stderr!r}")

    print(f"{ran - failed}/{ran} special cases passed")
    return failed


failures = run_special_cases()
try:
    run_table(args, od_cases + hexdump_cases + xxd_cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
