#!/usr/bin/env python3
# sed: every command, address form and option, the compiler's and the run
# time's error messages, line ends kept as they came, in-place editing
# through a temporary file, and write errors (status 4).
# ctest-labels: smoke
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, is_static, main_args, reachable_program, run_table, which  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
LINES = "1\n2\n3\n4\n5\n"
NUL_LINES = b"one\0two\nthree\n"
SEQ = "".join(f"{i}\n" for i in range(1, 5001))


def S(name, script, stdin=LINES, stdout="", stderr="", status=0, opts=()):
    """One sed run: options, then the script as the first operand."""
    argv = ["sed", *opts] + ([script] if script is not None else [])
    return Case(name, argv, stdin=stdin, stdout=stdout, stderr=stderr, status=status)


def bad(script, message, opts=()):
    return S(f"error: {script!r}", script, stdout="", stderr=f"sed: {message}\n",
             status=1, opts=opts)


def files(**contents):
    def setup(work):
        for name, wanted in contents.items():
            data, mode = wanted if isinstance(wanted, tuple) else (wanted, 0o644)
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
            os.chmod(path, mode)
    return setup


def with_links(setup=None):
    """Links named sed and cat to the executable, for scripts run by sh."""
    def make(work):
        for name in ("sed", "cat"):
            os.symlink(args.pelmora, os.path.join(work, name))
        if setup:
            setup(work)
    return make


def holds(expected, only=True):
    """Each named file holds its bytes (and mode); with only, nothing else
    is left in the work directory (no temporary file)."""
    def check(work, result):
        for name, wanted in expected.items():
            data, mode = wanted if isinstance(wanted, tuple) else (wanted, None)
            data = data.encode() if isinstance(data, str) else data
            path = os.path.join(work, name)
            if not os.path.exists(path):
                return f"{name} is missing"
            with open(path, "rb") as f:
                got = f.read()
            if got != data:
                return f"{name} holds {got!r}"
            if mode is not None and stat.S_IMODE(os.stat(path).st_mode) != mode:
                return f"{name} has mode {oct(os.stat(path).st_mode)}"
        if only:
            extra = set(os.listdir(work)) - set(expected)
            if extra:
                return f"left behind: {sorted(extra)}"
        return None
    return check


cases = [
    # ---- addresses ----
    S("no address applies to every line", "s/^/>/", "a\nb\n", ">a\n>b\n"),
    S("line number", "2d", stdout="1\n3\n4\n5\n"),
    S("last line", "$d", stdout="1\n2\n3\n4\n"),
    S("regex address", "/[24]/d", stdout="1\n3\n5\n"),
    S("custom delimiter \\%re%", "\\%3%d", stdout="1\n2\n4\n5\n"),
    S("escaped delimiter in an address", "/a\\/b/d", "a/b\nc\n", "c\n"),
    S("bracket hides the delimiter", "/[/]/d", "a/b\nc\n", "c\n"),
    S("\\n in an address matches the embedded newline", "N;/1\\n2/s/\\n/+/",
      "1\n2\n", "1+2\n"),
    S("range of lines", "2,4d", stdout="1\n5\n"),
    S("range past the end stops at the last line", "2,9d", stdout="1\n"),
    S("range 2,4 on three lines", "2,4d", "1\n2\n3\n", "1\n"),
    S("range whose end precedes its start covers one line", "4,2d", stdout="1\n2\n3\n5\n"),
    S("range to $", "3,$d", stdout="1\n2\n"),
    S("range between expressions, restarting", "/a/,/b/d", "x\na\ny\nb\nz\na\nq\n", "x\nz\n"),
    S("end expression is looked for after the start line", "/s/,/s/d",
      "s\nx\ns\ny\n", "y\n"),
    S("line to expression", "2,/4/d", stdout="1\n5\n"),
    S("0,/re/ starts at the first line", "0,/1/d", stdout=""),
    S("relative end addr,+N", "/2/,+1d", stdout="1\n4\n5\n"),
    S("relative end +0", "/2/,+0d", stdout="1\n3\n4\n5\n"),
    S("relative end restarts", "/x/,+1d", "x\n1\n2\nx\n3\n4\n", "2\n4\n"),
    S("~N is not an address form", "1,~2d", stderr="sed: no address after comma\n", status=1),
    S("! inverts", "2!d", stdout="2\n"),
    S("! on a range with blanks", "2,3 ! d", stdout="2\n3\n"),
    Case("$ across files is the last line of the last file", ["sed", "$d", "f", "g"],
         setup=files(f="1\n2\n", g="3\n4\n"), stdout="1\n2\n3\n"),
    S("numeric address matched once is not matched again after D",
      "1{N;N;D}", "1\n2\n3\n4\n", "2\n3\n4\n"),

    # ---- s ----
    S("s replaces the first match", "s/a/x/", "aaa\n", "xaa\n"),
    S("s///g", "s/a/x/g", "aaa\n", "xxx\n"),
    S("s with empty matches everywhere", "s/a*/x/g", "abc\n", "xbxcx\n"),
    S("s with empty match at the end", "s/b*/x/g", "abc\n", "xaxcx\n"),
    S("s///N", "s/b/X/2", "abcabc\n", "abcaXc\n"),
    S("s///N beyond the matches", "s/b/X/3", "abcabc\n", "abcabc\n"),
    # s///N counts the matches s///g replaces: an empty match right where
    # another ended is none.
    S("s///N skips an empty match after a match", "s/a*/x/2", "a\nbab\naab\n",
      "a\nbxb\naabx\n"),
    S("s///N is ignored for ^", "s/^a/b/2", "abc\n", "bbc\n"),
    S("& and groups", "s/\\(l*\\)o/[&|\\1]/", "hello\n", "he[llo|ll]\n"),
    S("group that did not take part", "s/x\\(y\\)*/<\\1>/", "ax\n", "a<>\n", opts=()),
    S("escaped & and backslash", "s/b/\\&\\\\/", "abc\n", "a&\\c\n"),
    S("\\n in the replacement", "s/b/\\n/", "abc\n", "a\nc\n"),
    S("escaped delimiter in the replacement", "s|b|/\\|/|", "abc\n", "a/|/c\n"),
    S("s with a bracket holding the delimiter", "s/[/]/_/g", "a/b/c\n", "a_b_c\n"),
    S("s/// flag p prints the result", "s/2/X/p", stdout="1\nX\nX\n3\n4\n5\n", opts=()),
    S("-n with s///p", "s/2/X/p", stdout="X\n", opts=("-n",)),
    S("flag I folds case", "s/A/x/Ig", "aAa\n", "xxx\n"),
    S("flag i folds case", "s/A/x/i", "aA\n", "xA\n"),
    S("flags with blanks", "s/a/x/ g p", "aa\n", "xx\nxx\n"),
    S("flags end at }", "1{s/1/X/g}", stdout="X\n2\n3\n4\n5\n"),
    S("flags end at a comment", "s/1/X/g#c", stdout="X\n2\n3\n4\n5\n"),
    S("empty regex reuses the last one", "/2/s//X/", stdout="1\nX\n3\n4\n5\n"),
    S("-r extended", "s/(a|b)+/X/", "abba c\n", "X c\n", opts=("-r",)),
    S("-E extended", "s/a{2}/X/", "aaa\n", "Xa\n", opts=("-E",)),
    S("basic by default", "s/a+/X/", "aa+\n", "aX\n"),
    S("--regexp-extended", "s/a+/X/", "aa+\n", "X+\n", opts=("--regexp-extended",)),

    # What the automaton decides must be what the C library decides: a
    # pattern space with newlines in it, anchors, brackets, case folding;
    # back-references and word operators stay with the C library.
    S("after N, . and [^a] match the newline, ^ and $ only the ends",
      "N;/1.2/s/^/D/;/1[^a]2/s/$/B/;/^2/s/^/X/;/1$/s/^/Y/", "1\n2\n", "D1\n2B\n"),
    S("an address over a joined pattern space", "N;N;/a.*c/!d;s/b$/Z/",
      "a\nb\nc\nx\ny\nz\n", "a\nb\nc\n"),
    S("alternation and repetition in an address", "/^(ab|cd){2}$/!d",
      "abcd\nabab\nabc\nxabab\n", "abcd\nabab\n", opts=("-E",)),
    S("interval and \\+ of a basic expression", "/^a\\{2,3\\}b\\+$/!d",
      "aab\naaabbb\nab\naaaab\n", "aab\naaabbb\n"),
    S("s flag I with a bracket", "s/[a-c]x/_/Ig", "AXbxCx dx\n", "___ dx\n"),
    S("a back-reference in an address", "/\\(a.\\)\\1/!d", "abab\nabac\n", "abab\n"),
    S("a word boundary in s", "s/\\bfo/X/g", "fo ofo fo\n", "X ofo X\n"),
    S("s naming a group beside s without one", "s/\\(a\\)b*/[\\1]/g;s/c*/-/g",
      "abbcab\nxyz\n", "-[-a-]-[-a-]-\n-x-y-z-\n"),
    S("s///N with empty matches, and anchors at both ends", "s/[0-9]*/<&>/2;s/^|$/|/g",
      "a1b22c333\n", "|a<1>b22c333|\n", opts=("-E",)),
    S("lines that do not match pass through s untouched", "s/z.*k/[&]/",
      "zak\nkz\nazk zzk\n", "[zak]\nkz\na[zk zzk]\n"),
    Case("lines across the read blocks, the last without a newline", ["sed", "-n", "/9$/p"],
         stdin="".join(f"line {i}\n" for i in range(30000)) + "x" * 70000 + "9",
         stdout="".join(f"line {i}\n" for i in range(9, 30000, 10)) + "x" * 70000 + "9"),
    Case("NUL bytes inside one line across the read blocks", ["sed", "s/^a/b/;s/a$/c/"],
         stdin=b"a\0" * 50000 + b"a", stdout=b"b\0" + b"a\0" * 49999 + b"c"),

    # ---- y ----
    S("y maps position by position", "y/abc/xyz/", "aabbcc\n", "xxyyzz\n"),
    S("y with a shorter second part", "y/abc/xy/", "abc\n", "xyc\n"),
    S("y with escapes", "y/\\/\\n/|-/", "a/b\n", "a|b\n"),
    S("y on an embedded newline", "N;y/\\n/,/", "1\n2\n", "1,2\n"),

    # ---- text commands ----
    S("a one-line form", "2a new", stdout="1\n2\nnew\n3\n4\n5\n"),
    S("a text runs to the end of the line", "1a x;p", "1\n", "1\nx;p\n"),
    S("a\\ keeps leading blanks", "1a\\  x", "1\n", "1\n  x\n"),
    S("a classic form over several lines", "1a\\\nfirst\\\nsecond", "1\n2\n",
      "1\nfirst\nsecond\n2\n"),
    S("a text escapes", "1a x\\ty\\\\z", "1\n", "1\nx\ty\\z\n"),
    S("a then d still writes the text", "1a x\n1d", "1\n2\n", "x\n2\n"),
    S("i writes before the line", "2i\\\nnew", "1\n2\n", "1\nnew\n2\n"),
    S("c on one line", "2c\\\nnew", "1\n2\n3\n", "1\nnew\n3\n"),
    S("c on a range writes once", "2,4c gone", stdout="1\ngone\n5\n"),
    S("c with ! writes for every line", "2!c x", "1\n2\n3\n", "x\n2\nx\n"),
    S("i and a on a last line without a newline", "i A\na B", "z", "A\nz\nB\n"),

    # ---- d D n N p P ----
    S("d", "d", stdout=""),
    S("D without a newline is d", "D", stdout=""),
    S("N;P;D joins pairs of lines", "$!N;P;D", "1\n2\n3\n", "1\n2\n3\n"),
    S("D restarts without reading", "N;N;s/^/>/;P;D", "1\n2\n3\n4\n",
      ">1\n2\n3\n4\n"),
    S("n prints and reads the next line", "n;d", stdout="1\n3\n5\n"),
    S("n with -n", "n;p", stdout="2\n4\n", opts=("-n",)),
    S("n at the last line ends without printing twice", "$!d;n;s/^/x/", "1\n", "1\n"),
    S("n writes the append queue before reading", "1a x\nn", "1\n2\n", "1\nx\n2\n"),
    S("D writes the append queue before restarting", "$!N;/^1/a x\nP;D", "1\n2\n",
      "1\nx\n2\n"),
    S("N joins with a newline", "N;s/\\n/+/", "1\n2\n3\n4\n", "1+2\n3+4\n"),
    S("N on the last line prints and ends", "N;s/\\n/+/", "1\n2\n3\n", "1+2\n3\n"),
    S("N on the last line with -n prints nothing", "N;p", "1\n2\n3\n", "1\n2\n",
      opts=("-n",)),
    # The text queued by a and r goes out before N reads; on the last line
    # N reads nothing, and the queue follows the pattern space.
    S("N writes the append queue before reading", "1a A\nN", "1\n2\n3\n", "A\n1\n2\n3\n"),
    Case("N writes the lines queued by r before reading", ["sed", "1r f\nN;s/\\n/+/"],
         stdin="1\n2\n", setup=files(f="x\ny\n"), stdout="x\ny\n1+2\n"),
    S("N on the last line writes the queue after the pattern space", "$a A\nN",
      "1\n2\n3\n", "1\n2\n3\nA\n"),
    S("N on the only line with a queued a", "1a A\nN", "1\n", "1\nA\n"),
    Case("n writes the lines queued by r before reading", ["sed", "1r f\nn;s/^/>/"],
         stdin="1\n2\n", setup=files(f="x\n"), stdout="1\nx\n>2\n"),
    S("p", "p", "a\n", "a\na\n"),
    S("-n p", "2p", stdout="2\n", opts=("-n",)),
    S("--quiet", "2p", stdout="2\n", opts=("--quiet",)),
    S("--silent", "2p", stdout="2\n", opts=("--silent",)),
    S("#n acts like -n", "#n\n2p", stdout="2\n"),
    S("a comment that merely starts with n does not", "#nothing\n2d", stdout="1\n3\n4\n5\n"),
    S("P prints the first line", "N;P", "1\n2\n", "1\n1\n2\n"),
    S("P without a newline", "P", "a\n", "a\na\n"),

    # ---- hold space ----
    S("h and G", "1h;2G", "a\nb\n", "a\nb\na\n"),
    S("H and x reverse-collect", "H;$!d;x", "a\nb\n", "\na\nb\n"),
    S("g with no hold space empties", "g", "a\n", "\n"),
    S("x with no hold space", "x", "a\nb\n", "\na\n"),
    S("tac with G and h", "1!G;h;$!d", "1\n2\n3\n", "3\n2\n1\n"),

    # ---- branches ----
    S("b to a label", "2bend;s/^/x/;:end", "1\n2\n", "x1\n2\n"),
    S("b without a label ends the script", "b;s/^/x/", "1\n", "1\n"),
    S("t loops while substitutions happen", ":a;s/a/b/;ta", "aaa\n", "bbb\n"),
    S("t clears the flag", "s/a/A/;ty;:y;tz;s/$/!/;:z", "a\n", "A!\n"),
    S("T branches when nothing was replaced", "s/x/y/;Tz;s/a/Q/;:z;s/a/R/", "aaa\n",
      "Raa\n"),
    S("T after a replacement falls through", "s/a/y/;Tz;s/a/Q/;:z", "aa\n", "yQ\n"),
    S("the flag is reset for each line", "1s/1/X/;2tz;s/$/!/;:z", "1\n2\n", "X!\n2!\n"),
    S("labels end at a semicolon", ":a;N;$!ba;s/\\n/,/g", stdout="1,2,3,4,5\n"),

    # ---- other commands ----
    S("= writes the line number", "=", "a\nb\n", "1\na\n2\nb\n"),
    S("$= counts lines", "$=", stdout="5\n", opts=("-n",)),
    S("= after a line without a newline", "$!d;p;=", "a", "a\n1\n", opts=("-n",)),
    S("l is accepted and does nothing", "l", "a\tb\n", "a\tb\n"),
    S("q prints and stops", "2q", stdout="1\n2\n"),
    S("q with -n", "2q", stdout="", opts=("-n",)),
    S("q writes the append queue", "1a x\n1q", "1\n2\n", "1\nx\n"),
    S("Q is not a command", "2Q", stdout="", stderr="sed: unsupported command Q\n", status=1),
    S("{} block", "/2/,/3/{s/^/>/;p}", stdout="1\n>2\n>2\n>3\n>3\n4\n5\n", opts=()),
    S("nested blocks", "2,4{/3/!{s/$/!/}}", stdout="1\n2!\n3\n4!\n5\n"),
    S("! on a block", "2!{s/^/-/}", "2\n3\n", "-2\n3\n"),
    S("commands separated by semicolons and blanks", " 1d ; 2d ;\t3d", stdout="4\n5\n"),
    S("a script over several lines", "1d\n2d\n\n3d", stdout="4\n5\n"),

    # ---- line ends ----
    S("last line without a newline stays so", "s/b/B/", "a\nb", "a\nB"),
    S("p of a last line without a newline", "p", "a", "a\na"),
    S("a NUL inside a line is part of it", "s/^/>/", b"a\0b\n", b">a\0b\n"),
    S("a NUL that ends the input ends the last line", "s/$/E/", b"a\0b\nc\0", b"a\0bE\ncE\0"),

    # ---- NUL bytes inside lines: only a newline ends a line ----
    S("NUL: line numbers count newlines", "2p", NUL_LINES, b"three\n", opts=("-n",)),
    S("NUL: $= counts the lines", "$=", NUL_LINES, b"2\n", opts=("-n",)),
    S("NUL: = numbers each line", "=", NUL_LINES, b"1\none\0two\n2\nthree\n"),
    S("NUL: N joins at the newline and keeps the NUL", "N;s/\\n/ /", NUL_LINES,
      b"one\0two three\n"),
    S("NUL: s counts matches across the NUL", "s/o/0/2", NUL_LINES, b"one\0tw0\nthree\n"),
    S("NUL: y over a joined pair", "$!N;y/\\n/+/", NUL_LINES, b"one\0two+three\n"),
    S("NUL: an address matches the text after the NUL", "/two/p", NUL_LINES, b"one\0two\n",
      opts=("-n",)),
    S("NUL: ^ does not hold after the NUL", "/^two/p", NUL_LINES, b"", opts=("-n",)),
    S("empty input", "p", "", ""),

    # ---- compile errors ----
    bad("k", "unsupported command k"),
    bad("1", "missing command"),
    bad("/x/ !", "missing command"),
    bad("1,p", "no address after comma"),
    bad("1,2a x", "command 'a' uses only one address"),
    bad("1,2i x", "command 'i' uses only one address"),
    bad("1,2r f", "command 'r' uses only one address"),
    bad("/abc", "unmatched '/'"),
    bad("\\%abc", "unmatched '%'"),
    bad("s/a", "unmatched '/'"),
    bad("s/a/b", "unmatched '/'"),
    bad("y/a/b", "unmatched '/'"),
    bad("s", "bad format in substitution expression"),
    bad("s/a/b/k", "bad option in substitution expression"),
    bad("s/a/b/0", "bad option in substitution expression"),
    bad("//p", "no previous regexp"),
    bad("s//x/", "no previous regexp"),
    bad("r", "empty filename"),
    bad("w ", "empty filename"),
    bad("s/a/b/w", "empty filename"),
    bad("s/\\(/x/", "bad regex '\\(': " + "Unmatched ( or \\("),
    bad("s/(/x/", "bad regex '(': " + "Unmatched ( or \\(", opts=("-E",)),
    S("extended groups nested too deeply", "s/" + "(" * 15000 + "a" + ")" * 15000 + "/x/",
      stderr="sed: bad regex '" + "(" * 15000 + "a" + ")" * 15000 + "': nested too deeply\n",
      status=1, opts=("-E",)),
    S("basic groups nested too deeply", "/" + "\\(" * 15000 + "a" + "\\)" * 15000 + "/d",
      stderr="sed: bad regex '" + "\\(" * 15000 + "a" + "\\)" * 15000 + "': nested too deeply\n",
      status=1),
    S("groups 1000 deep", "s/" + "(" * 1000 + "b" + ")" * 1000 + "/x/", stdin="abc\n",
      stdout="axc\n", opts=("-E",)),
    bad("w /nonexistent-dir/f", f"can't open '/nonexistent-dir/f': {ENOENT}"),

    # ---- run-time errors ----
    S("unterminated { when skipped", "2{p", "1\n", "", "sed: unterminated {\n", 1),
    S("missing label", "bnowhere", "1\n", "", "sed: can't find label for jump to 'nowhere'\n", 1),
    S("missing label for t is only looked up when taken", "tnowhere", "1\n", "1\n"),

    # ---- options and operands ----
    Case("--version", ["sed", "--version", "-n"], stdout="This is not GNU sed version 4.0\n"),
    Case("no script prints the usage", ["sed"], stderr=usage("sed"), status=1),
    Case("-s is not an option", ["sed", "-s", "p"], stderr="sed: invalid option -- 's'\n"
         + usage("sed"), status=1),
    Case("-z is not an option", ["sed", "-z", "p"], stderr="sed: invalid option -- 'z'\n"
         + usage("sed"), status=1),
    Case("-e texts in order", ["sed", "-e", "s/a/b/", "-e", "s/b/c/"], stdin="a\n",
         stdout="c\n"),
    Case("--expression", ["sed", "--expression=s/a/b/"], stdin="a\n", stdout="b\n"),
    Case("-e joins a continued a\\", ["sed", "-e", "1a\\", "-e", "text"], stdin="1\n",
         stdout="1\ntext\n"),
    Case("-e texts come before -f files", ["sed", "-f", "script", "-e", "s/b/c/"],
         stdin="a\n", stdout="b\nb\n", setup=files(script="s/a/b/\np\n")),
    Case("several -f files", ["sed", "-f", "s1", "--file", "s2"], stdin="a\n",
         stdout="c\n", setup=files(s1="s/a/b/\n", s2="s/b/c/\n")),
    Case("-f file with a classic a\\", ["sed", "-f", "script"], stdin="1\n",
         stdout="1\nx\n  y\n", setup=files(script="a\\\nx\\\n  y\n")),
    Case("-f missing", ["sed", "-f", "nope"], stdin="a\n",
         stderr=f"sed: can't open 'nope': {ENOENT}\n", status=1),
    Case("-n counted twice is still quiet", ["sed", "-nn", "2p"], stdin="1\n2\n", stdout="2\n"),
    Case("files are one stream", ["sed", "-n", "$p;1p", "f", "g"],
         setup=files(f="a\nb\n", g="c\nd\n"), stdout="a\nd\n"),
    Case("line numbers run across files", ["sed", "=", "f", "g"], setup=files(f="a\n", g="b\n"),
         stdout="1\na\n2\nb\n"),
    Case("the hold space runs across files", ["sed", "x", "f", "g"],
         setup=files(f="a\nb\n", g="c\nd\n"), stdout="\na\nb\nc\n"),
    Case("a file without a newline followed by another", ["sed", "", "f", "g"],
         setup=files(f="a", g="b\n"), stdout="a\nb\n"),
    Case("- is standard input", ["sed", "s/^/>/", "f", "-"], setup=files(f="a\n"),
         stdin="b\n", stdout=">a\n>b\n"),
    Case("a missing file is skipped with status 1", ["sed", "p", "nope", "f"],
         setup=files(f="a\n"), stdout="a\na\n",
         stderr=f"sed: can't open 'nope': {ENOENT}\n", status=1),
    # q on the last line of a file reads no further, so the missing file
    # after it is never reached; $ has to look there for a next line.
    Case("q at the end of a file opens no further file", ["sed", "q", "f", "nope"],
         setup=files(f="a\n"), stdout="a\n"),
    Case("$ looks for a next line in the files after", ["sed", "$q", "f", "nope", "g"],
         setup=files(f="a\n", g="b\n"), stdout="a\nb\n",
         stderr=f"sed: can't open 'nope': {ENOENT}\n", status=1),
    # sed stopped early by q leaves a shared standard input just past the
    # last line it used (the one read ahead for $ included), so the next
    # command of a shell reads on from there; a pipe cannot go back, and
    # nothing goes wrong there.
    *[Case(f"{what} leaves standard input past the last line used",
           ["sh", "-c", f'{{ "$WORK/sed" {script}; "$WORK/cat"; }} < f'], via_path="/bin/sh",
           setup=with_links(files(f=SEQ)), stdout=SEQ)
      for what, script in (("1q", "1q"), ("-n '1p;1q'", "-n '1p;1q'"),
                           ("q after $ read a line ahead", "'$d;2q'"),
                           ("q after N", "'N;2q'"))],
    Case("1q on a pipe: the rest of the input is whatever sed did not read",
         ["sh", "-c", '"$WORK/sed" 1q; "$WORK/cat"'], via_path="/bin/sh", setup=with_links(),
         stdin=SEQ, stdout=lambda out: out.startswith(b"1\n") and SEQ.encode().endswith(out[2:])),
    Case("$ is the last line when the files after are missing", ["sed", "-n", "$p", "f", "nope"],
         setup=files(f="a\nb"), stdout="b",
         stderr=f"sed: can't open 'nope': {ENOENT}\n", status=1),

    # ---- r and w ----
    Case("r queues the file's lines", ["sed", "1r f"], stdin="a\nb\n",
         setup=files(f="x\ny"), stdout="a\nx\ny\nb\n"),
    Case("r of a missing file is ignored", ["sed", "r nope"], stdin="a\n", stdout="a\n"),
    Case("r with $", ["sed", "$r f"], stdin="a\nb\n", setup=files(f="x\n"),
         stdout="a\nb\nx\n"),
    Case("w writes the pattern space", ["sed", "-n", "/b/w out"], stdin="a\nb\nab\n",
         check=holds({"out": "b\nab\n"})),
    Case("w truncates at compile time even when never run", ["sed", "-n", "/zz/w out"],
         stdin="a\n", setup=files(out="old\n"), check=holds({"out": ""})),
    Case("two w of one name share a stream", ["sed", "-n", "-e", "/a/w out", "-e", "/b/w out"],
         stdin="a\nb\n", check=holds({"out": "a\nb\n"})),
    Case("s///w", ["sed", "s/a/A/w out"], stdin="a\nb\n", stdout="A\nb\n",
         check=holds({"out": "A\n"})),
    Case("w keeps a missing final newline", ["sed", "-n", "w out"], stdin="a\nb",
         check=holds({"out": "a\nb"})),

    Case("w /dev/stdout keeps the order of the output", ["sed", "w /dev/stdout"],
         stdin="a\nb\n", stdout="a\na\nb\nb\n"),

    # ---- write errors ----
    Case("write error on standard output", ["sh", "-c", '"$WORK/sed" p >/dev/full'],
         stdin="a\n", stderr="sed: write error\n", status=4, via_path="/bin/sh",
         setup=lambda w: os.symlink(args.pelmora, os.path.join(w, "sed"))),
    Case("write error on a w file", ["sed", "w /dev/full"], stdin="a\n" * 20000,
         stdout=lambda out: out.startswith(b"a\n"), stderr="sed: write error\n", status=4),

    # ---- in place ----
    Case("-i edits each file, keeping the mode", ["sed", "-i", "s/^/>/;$s/$/E/", "f", "g"],
         setup=files(f="1\n2\n", g=("a\nb", 0o640)),
         check=holds({"f": ">1\n>2E\n", "g": (">a\n>bE", 0o640)})),
    Case("-i line numbers restart for each file", ["sed", "-i", "1d", "f", "g"],
         setup=files(f="1\n2\n", g="a\nb\n"), check=holds({"f": "2\n", "g": "b\n"})),
    Case("-i ranges are reset for each file", ["sed", "-i", "/x/,/y/d", "f", "g"],
         setup=files(f="1\nx\n2\n", g="3\ny\n4\n"), check=holds({"f": "1\n", "g": "3\ny\n4\n"})),
    Case("-i N at the end of one file goes on with the next", ["sed", "-i", "N;s/\\n/+/",
                                                            "f", "g"],
         setup=files(f="1\n2\n3\n", g="a\nb\n"), check=holds({"f": "1+2\n3\n", "g": "a+b\n"})),
    # Each file is a stream of its own: the hold space starts empty in each.
    Case("-i hold space starts empty for each file", ["sed", "-i", "x", "f", "g"],
         setup=files(f="a\nb\n", g="c\nd\n"), check=holds({"f": "\na\n", "g": "\nc\n"})),
    Case("-i gathering with H keeps each file's lines to itself",
         ["sed", "-i", "-n", "H;${x;s/\\n/,/g;s/^,//;p}", "f", "g", "h"],
         setup=files(f="a\nb\n", g="c\nd\n", h="e\n"),
         check=holds({"f": "a,b\n", "g": "c,d\n", "h": "e\n"})),
    Case("-iSFX with several files: hold space and backups per file",
         ["sed", "-i.bak", "$!h;$G", "f", "g"], setup=files(f="a\nb\n", g="c\n"),
         check=holds({"f": "a\nb\na\n", "g": "c\n\n", "f.bak": "a\nb\n", "g.bak": "c\n"})),
    Case("-iSFX keeps a backup", ["sed", "-i.bak", "s/a/b/", "f"], setup=files(f="a\n"),
         check=holds({"f": "b\n", "f.bak": "a\n"})),
    Case("--in-place=SFX", ["sed", "--in-place=~", "s/a/b/", "f"], setup=files(f="a\n"),
         check=holds({"f": "b\n", "f~": "a\n"})),
    Case("-i output of p, i and = goes to the file", ["sed", "-i", "-e", "1i top", "-e", "=",
                                                     "f"],
         setup=files(f="a\n"), stdout="", check=holds({"f": "top\n1\na\n"})),
    Case("-i with q keeps what was printed and leaves later files",
         ["sed", "-i", "2q", "f", "g"], setup=files(f="1\n2\n3\n", g="x\n"),
         check=holds({"f": "1\n2\n", "g": "x\n"})),
    Case("-i without files", ["sed", "-i", "p"], stderr="sed: -i requires an argument\n",
         status=1),
    Case("-i with a missing file goes on", ["sed", "-i", "s/a/b/", "nope", "f"],
         setup=files(f="a\n"), stderr=f"sed: can't stat 'nope': {ENOENT}\n", status=1,
         check=holds({"f": "b\n"})),
    Case("-i refuses what is not a regular file", ["sed", "-i", "p", "d"],
         setup=lambda w: os.mkdir(os.path.join(w, "d")),
         stderr="sed: 'd' is not a regular file\n", status=1,
         check=lambda w, r: None if os.listdir(w) == ["d"] else f"left {os.listdir(w)}"),
    Case("-i write error keeps the file and removes the temporary file",
         ["sed", "-i", "w /dev/full", "f"], setup=files(f="a\n" * 20000),
         stderr="sed: write error\n", status=4, check=holds({"f": "a\n" * 20000})),
    Case("-i script error leaves the file alone", ["sed", "-i", "s/a/b/k", "f"],
         setup=files(f="a\n"), stderr="sed: bad option in substitution expression\n",
         status=1, check=holds({"f": "a\n"})),
]


def unreadable_setup(work):
    os.chmod(work, 0o777)
    files(f=("keep\n", 0o200))(work)


# A file that can be found but not read is left as it is (not replaced by
# an empty copy); root reads everything, so the case drops to nobody then.
if os.geteuid() == 0 and which("setpriv"):
    unreadable_argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       reachable_program(args.pelmora), "sed"]
    unreadable_via = which("setpriv")
else:
    unreadable_argv, unreadable_via = ["sed"], None
EACCES = os.strerror(13)
cases.append(Case("-i leaves an unreadable file alone", unreadable_argv + ["-i", "p", "f"],
                  setup=unreadable_setup, via_path=unreadable_via,
                  stderr=f"sed: can't open 'f': {EACCES}\n", status=1,
                  check=holds({"f": ("keep\n", 0o200)})))

# s///g on one long line: every match must not cost a pass over the rest
# of the line (a 4 MiB line took minutes that way).  The CPU-time limit is
# far above what the work needs even on a slow machine.
LONG_LINE = "ax" * (2 << 20) + "\n"
# (A sanitizer build measures the whole rest of the line at every regexec
# call itself: the case says nothing there.)
if which("prlimit") and is_static(args.pelmora):
    cases.append(Case("s///g on a 4 MiB line takes time in proportion to it",
                      ["prlimit", "--cpu=30", args.pelmora, "sed", "s/x/y/g;s/b*/-/g", "f"],
                      via_path=which("prlimit"), setup=files(f=LONG_LINE), timeout=120,
                      stdout=lambda out: out == ("-a-y" * (2 << 20) + "-\n").encode()))

run_table(args, cases)
