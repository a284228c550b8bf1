#!/usr/bin/env python3
# grep, egrep and fgrep: pattern kinds, -w/-x/-i/-v, -o, -c, -l/-L, -q, -m,
# context with its "--" separators, -e/-f, file names, recursion, binary
# data, -z, and the statuses 0, 1 and 2.
# ctest-labels: smoke
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table, usage  # noqa: E402

args = main_args()
USAGE = usage("grep")
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)


DEEP_ERE = "(" * 15000 + "a" + ")" * 15000
DEEP_BRE = "\\(" * 15000 + "a" + "\\)" * 15000


def lines(*items):
    return "".join(i + "\n" for i in items)


def files(**contents):
    """A setup that writes the named files (a '/' in a name: '__')."""
    def setup(work):
        for name, data in contents.items():
            path = os.path.join(work, name.replace("__", "/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def tree(work):
    """d/ with a file, a subdirectory, links to a file and to a directory
    outside, a dangling link and a FIFO; out/ is the outside."""
    files(**{"d__top": "hit top\nmiss\n", "d__sub__deep": "deep hit\n",
             "out__far": "hit far\n", "d__plain": "nothing\n"})(work)
    os.symlink("../out", os.path.join(work, "d", "dirlink"))
    os.symlink("../out/far", os.path.join(work, "d", "filelink"))
    os.mkfifo(os.path.join(work, "d", "fifo"))


def tree_dangling(work):
    tree(work)
    os.symlink("nowhere", os.path.join(work, "d", "dangling"))


def sorted_lines(*expected):
    """Output of a walk: the same lines in any order."""
    want = sorted(lines(*expected).encode().splitlines())
    return lambda out: sorted(out.splitlines()) == want


def die(text):
    return dict(stderr=f"grep: {text}\n", status=2)


TEXT = lines("one", "two foo", "three", "foo_bar", "a foo b", "FOO", "")
NUMBERS = lines(*[f"l{i}" for i in range(1, 13)])

cases = [
    # ---- selection and status ----
    Case("a match prints the line, status 0", ["grep", "foo"], stdin=TEXT,
         stdout=lines("two foo", "foo_bar", "a foo b")),
    Case("no match: status 1", ["grep", "zzz"], stdin=TEXT, status=1),
    Case("the last line need not end with a newline", ["grep", "b"], stdin="a\nb",
         stdout="b\n"),
    Case("the empty pattern selects every line", ["grep", ""], stdin="x\n\ny\n",
         stdout="x\n\ny\n"),
    Case("-v '' selects nothing", ["grep", "-v", ""], stdin="x\ny\n", status=1),
    Case("-v selects the other lines", ["grep", "-v", "o"], stdin=TEXT,
         stdout=lines("three", "FOO", "")),
    Case("-i ignores case", ["grep", "-i", "foo$"], stdin=TEXT,
         stdout=lines("two foo", "FOO")),
    Case("-i with a bracket range", ["grep", "-i", "^[a-f]oo"], stdin=TEXT,
         stdout=lines("foo_bar", "FOO")),
    Case("-w: underscore is a word character", ["grep", "-w", "foo"], stdin=TEXT,
         stdout=lines("two foo", "a foo b")),
    Case("-w searches on past a match inside a word", ["grep", "-w", "ab"],
         stdin=lines("xab ab", "abx", "ab_"), stdout="xab ab\n"),
    Case("-w: a shorter match at the same place may be the word",
         ["grep", "-wE", "-e", "foo( bar)?", "-e", "x[a-c]*"],
         stdin=lines("foo barx", "foo bar", "xabcd xab_", "xab-xa"),
         stdout=lines("foo barx", "foo bar", "xab-xa")),
    Case("-w -o prints the shorter match", ["grep", "-ow", "a\\. \\?"],
         stdin=lines("a. b", "a.b", "xa. -a. "), stdout=lines("a.", "a. ")),
    Case("-w: a shorter match of a back-reference", ["grep", "-ow", "\\(a\\)\\1 \\?"],
         stdin=lines("aa b", "aab aa"), stdout=lines("aa", "aa")),
    Case("-w: an empty match between non-word characters is a word", ["grep", "-cw", "-e", "-*"],
         stdin=lines("-a", "ab", "a-"), stdout="2\n"),
    Case("-w with -i", ["grep", "-wi", "foo"], stdin=TEXT,
         stdout=lines("two foo", "a foo b", "FOO")),
    Case("-x: the whole line", ["grep", "-x", "fo*"], stdin=lines("foo", "foox", "xfoo"),
         stdout="foo\n"),
    Case("-x with an alternative that is longer", ["grep", "-xE", "a|ab"],
         stdin=lines("ab", "a", "abc"), stdout=lines("ab", "a")),
    Case("basic: \\+ \\? and \\| are operators, + is literal", ["grep", "a\\+b\\|x+"],
         stdin=lines("aab", "x+", "xx", "b"), stdout=lines("aab", "x+")),
    Case("basic: back-references", ["grep", "\\(ab\\)\\1"], stdin=lines("abab", "ab"),
         stdout="abab\n"),
    Case("basic: '*' is plain where an expression starts",
         ["grep", "-e", "*a", "-e", "^*b", "-e", "x\\|*c", "-e", "\\(*d\\)"],
         stdin=lines("*a", "a", "*b", "b", "*c", "c", "*d", "d"),
         stdout=lines("*a", "*b", "*c", "*d")),
    Case("basic: '^' and '$' away from the ends are plain", ["grep", "a^b$c"],
         stdin=lines("a^b$c", "abc", "a^b"), stdout="a^b$c\n"),
    Case("basic: '$' anchors before \\| and \\)", ["grep", "o$\\|^t\\(o$\\)"],
         stdin=lines("two", "to", "one", "too x"), stdout=lines("two", "to")),
    Case("basic: + ? { } | ( ) are plain", ["grep", "a+b?c{1}|(d)"],
         stdin=lines("a+b?c{1}|(d)", "abc", "ac"), stdout="a+b?c{1}|(d)\n"),
    Case("basic: intervals", ["grep", "-x", "[ab]\\{2,3\\}c"],
         stdin=lines("abc", "ababc", "bbbc", "ac"), stdout=lines("abc", "bbbc")),
    Case("a bracket with a star before a text, -o and -w", ["grep", "-ow", "fox [0-9]*5"],
         stdin=lines("the fox 125 and fox 5", "fox 15x", "Fox 5"),
         stdout=lines("fox 125", "fox 5")),
    Case("-i with a bracket and a star", ["grep", "-i", "FOX [0-9]*5 "],
         stdin=lines("a fox 125 b", "A FoX 5 ", "fox 51"), stdout=lines("a fox 125 b", "A FoX 5 ")),
    Case("-x with -o", ["grep", "-xo", "[a-z]*"], stdin=lines("abc", "ab1", ""),
         stdout="abc\n"),
    Case("-x -i with a group and an alternative", ["grep", "-xi", "a\\(b\\|cd\\)*"],
         stdin=lines("ABcdb", "abc", "xab", "a", "abx"), stdout=lines("ABcdb", "a")),
    Case("-x: an anchor inside the pattern", ["grep", "-xE", "^a|b$|c"],
         stdin=lines("a", "b", "c", "ab", "cc"), stdout=lines("a", "b", "c")),
    Case("anchors and word tests inside repeated groups match nothing impossible",
         ["grep", "-E", "-e", "(a$){2}", "-e", "(^.){2}", "-e", "(.\\b){2}", "-e", "(\\<.){3}",
          "-e", "(^a){2}", "-e", "(a\\>){2}"], stdin=lines("aa", "aaa"), status=1),
    Case("the same in a basic expression and with -o",
         ["grep", "-o", "-e", "\\(a$\\)\\{2\\}", "-e", "\\(^.\\)\\{2\\}"], stdin=lines("aa", "aaa"),
         status=1),
    Case("anchors and word tests inside repeated groups where they hold",
         ["grep", "-oE", "-e", "(a\\b ?){2}", "-e", "(^b)+c", "-e", "(c\\B)+"],
         stdin=lines("a a", "bc", "xccc c"), stdout=lines("a a", "bc", "cc")),
    Case("a text before a closing '$'", ["grep", "-i", "-e", "o dog$", "-e", "a\\.b$"],
         stdin=lines("two DOG", "do dog ", "adog", "o dogs", "a.b", "axb", "x a.B"),
         stdout=lines("two DOG", "a.b", "x a.B")),
    Case("an operator letter before a closing '$'", ["grep", "-E", "\\bdog$"],
         stdin=lines("a dog", "hotdog", "dog"), stdout=lines("a dog", "dog")),
    Case("-E: extended syntax", ["grep", "-E", "^(one|th+ree)$"], stdin=TEXT,
         stdout=lines("one", "three")),
    Case("egrep is grep -E", ["egrep", "o{2}|^t.o"], stdin=TEXT,
         stdout=lines("two foo", "foo_bar", "a foo b")),
    Case("-F: fixed strings", ["grep", "-F", "o.*"], stdin=lines("o.*x", "one"),
         stdout="o.*x\n"),
    Case("fgrep is grep -F", ["fgrep", "[x]"], stdin=lines("a[x]", "x"), stdout="a[x]\n"),
    Case("-F -i", ["grep", "-Fi", "foo"], stdin=TEXT,
         stdout=lines("two foo", "foo_bar", "a foo b", "FOO")),
    Case("-F -w searches on from the next character", ["grep", "-Fw", "aa"],
         stdin=lines("aaa aa", "aaa", "baa"), stdout="aaa aa\n"),
    Case("-F -x", ["grep", "-Fx", "foo"], stdin=lines("foo", "foo ", "xfoo"),
         stdout="foo\n"),
    Case("-F -x -i", ["grep", "-Fxi", "foo"], stdin=lines("FoO", "fooo"), stdout="FoO\n"),
    Case("-F -w -x together", ["grep", "-Fwx", "a b"], stdin=lines("a b", "a bc"),
         stdout="a b\n"),

    # ---- several patterns ----
    Case("-e twice", ["grep", "-e", "one", "-e", "three"], stdin=TEXT,
         stdout=lines("one", "three")),
    Case("-e: a pattern may begin with a dash", ["grep", "-e", "-x"],
         stdin=lines("a-x", "b"), stdout="a-x\n"),
    Case("-e: a newline makes two patterns", ["grep", "-e", "one\nthree"], stdin=TEXT,
         stdout=lines("one", "three")),
    Case("the operand pattern with a newline is two patterns", ["grep", "-F", "one\nFOO"],
         stdin=TEXT, stdout=lines("one", "FOO")),
    Case("-f: patterns one per line", ["grep", "-f", "pats"], stdin=TEXT,
         setup=files(pats="one\nbar$"), stdout=lines("one", "foo_bar")),
    Case("-f and -e together, files after the patterns",
         ["grep", "-f", "pats", "-e", "FOO", "in"], setup=files(pats="one\n", **{"in": TEXT}),
         stdout=lines("one", "FOO")),
    Case("-f - reads the patterns from standard input", ["grep", "-f", "-", "in"],
         stdin="three\n", setup=files(**{"in": TEXT}), stdout="three\n"),
    Case("-f twice", ["grep", "-f", "p1", "-f", "p2", "in"],
         setup=files(p1="one\n", p2="three\n", **{"in": TEXT}), stdout=lines("one", "three")),
    Case("-f /dev/null selects nothing", ["grep", "-f", "/dev/null", "in"],
         setup=files(**{"in": "a\n"}), status=1),
    Case("-v -f /dev/null selects everything", ["grep", "-v", "-f", "/dev/null", "in"],
         setup=files(**{"in": "a\nb\n"}), stdout="a\nb\n"),
    Case("-x -w -v -f /dev/null still selects everything",
         ["grep", "-xwv", "-f", "/dev/null"], stdin="a b\n\n", stdout="a b\n\n"),
    Case("-f with an empty line selects everything", ["grep", "-f", "pats"],
         setup=files(pats="zzz\n\n"), stdin="a\nb\n", stdout="a\nb\n"),
    Case("-f file that does not exist", ["grep", "-f", "nosuch", "x"],
         **die(f"can't open 'nosuch': {ENOENT}")),
    Case("-f file that cannot be read", ["grep", "-f", "dir", "x"],
         setup=lambda w: os.mkdir(os.path.join(w, "dir")), **die(f"dir: {EISDIR}")),

    # ---- -o ----
    Case("-o prints each match on its own line", ["grep", "-o", "o[a-z]"],
         stdin=lines("one two oxo", "none"), stdout=lines("on", "ox", "on")),
    Case("-o 'a*' skips empty matches", ["grep", "-o", "a*"], stdin=lines("baaca", "xyz"),
         stdout=lines("aa", "a")),
    Case("-o with -n: each match with its line number", ["grep", "-on", "o"],
         stdin=lines("x", "foo"), stdout=lines("2:o", "2:o")),
    Case("-o -i prints the text as it is in the line", ["grep", "-oi", "foo"],
         stdin="FoO foo\n", stdout=lines("FoO", "foo")),
    Case("-o -F prints every occurrence", ["grep", "-oF", "ab"], stdin="ab-ab-a\n",
         stdout=lines("ab", "ab")),
    Case("-o -w leaves out matches inside words", ["grep", "-ow", "ab"],
         stdin="abc ab xab ab\n", stdout=lines("ab", "ab")),
    Case("-o with two patterns: leftmost, then longest", ["grep", "-o", "-e", "b", "-e", "abc"],
         stdin="abcb\n", stdout=lines("abc", "b")),
    Case("-o -v prints nothing but selects", ["grep", "-ov", "x"], stdin="a\n"),
    Case("-o with a match of the empty pattern: selected, nothing printed",
         ["grep", "-o", ""], stdin="a\n"),

    # ---- counting and listing ----
    Case("-c with one file: the count only", ["grep", "-c", "foo", "f"],
         setup=files(f=TEXT), stdout="3\n"),
    Case("-c with two files: name and count", ["grep", "-c", "foo", "f", "g"],
         setup=files(f=TEXT, g="x\n"), stdout=lines("f:3", "g:0"), status=0),
    Case("-c with no match: 0, status 1", ["grep", "-c", "zzz"], stdin=TEXT, stdout="0\n",
         status=1),
    Case("-c -v", ["grep", "-cv", "foo"], stdin=TEXT, stdout="4\n"),
    Case("-c switches -n and context off", ["grep", "-c", "-n", "-C2", "foo"], stdin=TEXT,
         stdout="3\n"),
    Case("-m1 -c counts at most one per file", ["grep", "-m1", "-c", "foo", "f", "g"],
         setup=files(f=TEXT, g="foo\nfoo\n"), stdout=lines("f:1", "g:1")),
    Case("-l lists files with a match", ["grep", "-l", "foo", "f", "g", "h"],
         setup=files(f=TEXT, g="x\n", h="foo\n"), stdout=lines("f", "h")),
    Case("-l on standard input", ["grep", "-l", "o"], stdin="o\n",
         stdout="(standard input)\n"),
    Case("-l without a match: status 1", ["grep", "-l", "zzz", "f"], setup=files(f=TEXT),
         status=1),
    Case("-L lists files without a match", ["grep", "-L", "foo", "f", "g", "h"],
         setup=files(f=TEXT, g="x\n", h="foo\n"), stdout="g\n"),
    Case("-L -v", ["grep", "-Lv", "x", "f", "g"], setup=files(f="x\n", g="x\ny\n"),
         stdout="f\n"),
    Case("-l wins over -c", ["grep", "-lc", "foo", "f"], setup=files(f=TEXT),
         stdout="f\n"),

    # ---- -q and -s ----
    Case("-q prints nothing, status 0", ["grep", "-q", "foo"], stdin=TEXT),
    Case("-q without a match: status 1", ["grep", "-q", "zzz"], stdin=TEXT, status=1),
    Case("-q prints nothing with -c", ["grep", "-qc", "zzz"], stdin=TEXT, status=1),
    Case("-q prints nothing with -L", ["grep", "-qL", "zzz", "-", "f"], stdin=TEXT,
         setup=files(f="a\n"), status=1),
    Case("-q with -c and -v on a match", ["grep", "-qcv", "zzz"], stdin=TEXT),
    Case("-q: a match after an unreadable file is status 0",
         ["grep", "-q", "foo", "nosuch", "f"], setup=files(f=TEXT),
         stderr=f"grep: nosuch: {ENOENT}\n", status=0),
    Case("-q: an unreadable file after the match is never reached",
         ["grep", "-q", "foo", "f", "nosuch"], setup=files(f=TEXT)),
    Case("-q: no match and an unreadable file: status 2", ["grep", "-q", "zzz", "nosuch", "f"],
         setup=files(f=TEXT), stderr=f"grep: nosuch: {ENOENT}\n", status=2),
    Case("unreadable file: status 2 even with matches", ["grep", "foo", "nosuch", "f"],
         setup=files(f="foo\n"), stdout="f:foo\n", stderr=f"grep: nosuch: {ENOENT}\n",
         status=2),
    Case("-s: no message, still status 2", ["grep", "-s", "foo", "nosuch"], status=2),
    Case("a directory without -r", ["grep", "x", "dir"],
         setup=lambda w: os.mkdir(os.path.join(w, "dir")), **die(f"dir: {EISDIR}")),
    Case("-s hides the directory message", ["grep", "-s", "x", "dir"],
         setup=lambda w: os.mkdir(os.path.join(w, "dir")), status=2),

    # ---- -m ----
    Case("-m stops after N selected lines", ["grep", "-m2", "o"], stdin=TEXT,
         stdout=lines("one", "two foo")),
    Case("-m0 selects nothing", ["grep", "-m0", "o"], stdin=TEXT, status=1),
    Case("-m with -v", ["grep", "-m1", "-v", "one"], stdin=TEXT, stdout="two foo\n"),
    Case("-m: owed after-context is still printed", ["grep", "-m1", "-A2", "-n", "l"],
         stdin=NUMBERS, stdout=lines("1:l1", "2-l2", "3-l3")),
    Case("-m applies per file", ["grep", "-m1", "x", "f", "g"],
         setup=files(f="x1\nx2\n", g="x3\nx4\n"), stdout=lines("f:x1", "g:x3")),
    Case("-m with a bad number", ["grep", "-m", "z", "x"], **die("invalid number 'z'")),

    # ---- context ----
    Case("-A1 -B1, matches on lines 2 and 10", ["grep", "-A1", "-B1", "^l\\(2\\|10\\)$"],
         stdin=NUMBERS, stdout=lines("l1", "l2", "l3", "--", "l9", "l10", "l11")),
    Case("-n marks context lines with '-'", ["grep", "-n", "-C1", "l5"], stdin=NUMBERS,
         stdout=lines("4-l4", "5:l5", "6-l6")),
    Case("adjacent groups are not separated", ["grep", "-A1", "-e", "l2", "-e", "l4"],
         stdin=NUMBERS, stdout=lines("l2", "l3", "l4", "l5")),
    Case("context lines are not repeated", ["grep", "-B2", "-e", "l3", "-e", "l4"],
         stdin=NUMBERS, stdout=lines("l1", "l2", "l3", "l4")),
    Case("-B at the start of the input", ["grep", "-B3", "l2"], stdin=NUMBERS,
         stdout=lines("l1", "l2")),
    Case("-A at the end of the input", ["grep", "-A3", "l11"], stdin=NUMBERS,
         stdout=lines("l11", "l12")),
    Case("-C sets both", ["grep", "-C1", "l6"], stdin=NUMBERS,
         stdout=lines("l5", "l6", "l7")),
    Case("-A after -C wins", ["grep", "-C2", "-A0", "l6"], stdin=NUMBERS,
         stdout=lines("l4", "l5", "l6")),
    Case("-C after -A and -B wins", ["grep", "-A0", "-B0", "-C1", "l6"], stdin=NUMBERS,
         stdout=lines("l5", "l6", "l7")),
    Case("context with file names: ':' and '-', '--' between files",
         ["grep", "-B1", "x", "f", "g"], setup=files(f="a\nx\n", g="b\nx\n"),
         stdout=lines("f-a", "f:x", "--", "g-b", "g:x")),
    Case("-o with context: '--' only between groups", ["grep", "-o", "-A1", "-n", "x"],
         stdin="x x\ny\nz\nw\nx\n", stdout=lines("1:x", "1:x", "2-y", "--", "5:x")),
    Case("-v with context", ["grep", "-v", "-A1", "l[2-9]\\|l1[01]"], stdin=NUMBERS,
         stdout=lines("l1", "l2", "--", "l12")),

    # ---- file names ----
    Case("two files: names shown", ["grep", "x", "f", "g"], setup=files(f="x\n", g="yx\n"),
         stdout=lines("f:x", "g:yx")),
    Case("-h hides names", ["grep", "-h", "x", "f", "g"], setup=files(f="x\n", g="yx\n"),
         stdout=lines("x", "yx")),
    Case("-H shows the name of one file", ["grep", "-H", "x", "f"], setup=files(f="x\n"),
         stdout="f:x\n"),
    Case("-H on standard input", ["grep", "-Hn", "x"], stdin="x\n",
         stdout="(standard input):1:x\n"),
    Case("-H then -h: -h wins", ["grep", "-H", "-h", "x", "f"], setup=files(f="x\n"),
         stdout="x\n"),
    Case("-h then -H: -H wins", ["grep", "-h", "-H", "x", "f"], setup=files(f="x\n"),
         stdout="f:x\n"),
    Case("- is standard input among files", ["grep", "x", "f", "-"], setup=files(f="x1\n"),
         stdin="x2\n", stdout=lines("f:x1", "(standard input):x2")),

    # ---- recursion ----
    Case("-r walks a directory, links to directories inside are not followed",
         ["grep", "-r", "hit", "d"], setup=tree,
         stdout=sorted_lines("d/top:hit top", "d/sub/deep:deep hit", "d/filelink:hit far")),
    Case("-R follows every link", ["grep", "-R", "hit", "d"], setup=tree,
         stdout=sorted_lines("d/top:hit top", "d/sub/deep:deep hit", "d/filelink:hit far",
                             "d/dirlink/far:hit far")),
    Case("-r follows a link given as the operand", ["grep", "-r", "deep", "lk"],
         setup=lambda w: (tree(w), os.symlink("d", os.path.join(w, "lk"))),
         stdout="lk/sub/deep:deep hit\n"),
    Case("-r -h hides the names", ["grep", "-rh", "deep", "d"], setup=tree,
         stdout="deep hit\n"),
    Case("-r -l", ["grep", "-rl", "hit", "d"], setup=tree,
         stdout=sorted_lines("d/top", "d/sub/deep", "d/filelink")),
    Case("-r -c counts every file", ["grep", "-rc", "hit", "d/sub"], setup=tree,
         stdout="d/sub/deep:1\n"),
    Case("-r on a file operand shows no name", ["grep", "-r", "hit", "d/top"], setup=tree,
         stdout="hit top\n"),
    Case("-r without operands reads standard input", ["grep", "-r", "x"], stdin="x\n",
         stdout="x\n"),
    Case("-r: a dangling link is reported, status 2", ["grep", "-r", "deep", "d"],
         setup=tree_dangling, stdout="d/sub/deep:deep hit\n",
         stderr=f"grep: d/dangling: {ENOENT}\n", status=2),
    Case("-r -s: the dangling link quietly", ["grep", "-rs", "deep", "d"],
         setup=tree_dangling, stdout="d/sub/deep:deep hit\n", status=2),
    Case("-R: the dangling link", ["grep", "-R", "deep", "d"], setup=tree_dangling,
         stdout="d/sub/deep:deep hit\n", stderr=f"grep: d/dangling: {ENOENT}\n", status=2),
    Case("-r on a missing operand", ["grep", "-r", "x", "nosuch"],
         **die(f"nosuch: {ENOENT}")),

    # ---- binary data and -z ----
    Case("binary data: NUL bytes are kept in selected lines", ["grep", "b"],
         stdin=b"a\0b\nzz\n\x80\xffb\n", stdout=b"a\0b\n\x80\xffb\n"),
    Case("binary data: a match after a NUL byte", ["grep", "-c", "-F", "yz"],
         stdin=b"x\0yz\n", stdout="1\n"),
    Case("binary data: -o after a NUL byte", ["grep", "-o", "y."], stdin=b"\0\0yz\n",
         stdout="yz\n"),
    Case("-a and -I are accepted", ["grep", "-aI", "b"], stdin=b"\0b\n", stdout=b"\0b\n"),
    Case("-z: NUL-ended records in and out", ["grep", "-z", "b"], stdin=b"a\nb\0c\0b",
         stdout=b"a\nb\0b\0"),
    Case("-z -c", ["grep", "-zc", "^a"], stdin=b"a\0b\0a", stdout="2\n"),
    Case("-z: '$' and '^' only at the ends of a record", ["grep", "-zcE", "-e", "a$.", "-e", "a$",
                                                          "-e", "^b", "-e", "a\\>$"],
         stdin=b"a\nb\0", stdout="0\n", status=1),
    Case("-z: a record ends at its NUL", ["grep", "-zE", "b$|^a.b"], stdin=b"a\nb\0b\nc\0",
         stdout=b"a\nb\0"),

    # ---- options and errors ----
    Case("--color is accepted", ["grep", "--color=never", "x"], stdin="x\n", stdout="x\n"),
    Case("--color without a value", ["grep", "--color", "x"], stdin="x\n", stdout="x\n"),
    Case("no pattern: usage, status 2", ["grep"], stderr=USAGE, status=2),
    Case("unknown option: usage, status 2", ["grep", "-Y", "x"],
         stderr=f"grep: invalid option -- 'Y'\n{USAGE}", status=2),
    Case("-e without its argument", ["grep", "-e"],
         stderr=f"grep: option requires an argument -- 'e'\n{USAGE}", status=2),
    Case("-A with a bad number", ["grep", "-A", "-1", "x"], **die("invalid number '-1'")),
    Case("bad regex", ["grep", "a\\(", "/dev/null"], stderr="grep: bad regex 'a\\('\n",
         status=2),
    Case("bad extended regex", ["grep", "-E", "(x"], stderr="grep: bad regex '(x'\n", status=2),
    Case("bad regex given with -e after a good one", ["grep", "-e", "x", "-e", "[a"],
         stdin="x\n", stderr="grep: bad regex '[a'\n", status=2),
    Case("-F takes any text", ["grep", "-F", "a\\("], stdin="a\\(\n", stdout="a\\(\n"),
    # Nesting too deep for the C library's recursion is refused first.
    Case("extended groups nested too deeply", ["grep", "-E", DEEP_ERE], stdin="a\n",
         stderr=f"grep: bad regex '{DEEP_ERE}'\n", status=2),
    Case("basic groups nested too deeply", ["grep", DEEP_BRE], stdin="a\n",
         stderr=f"grep: bad regex '{DEEP_BRE}'\n", status=2),
    Case("a repetition repeated too deeply", ["grep", "-E", "a" + "*" * 15000], stdin="a\n",
         stderr="grep: bad regex 'a" + "*" * 15000 + "'\n", status=2),
    Case("groups 1000 deep", ["grep", "-E", "(" * 1000 + "a" + ")" * 1000], stdin="a\nb\n",
         stdout="a\n"),
    Case("basic groups 1000 deep", ["grep", "\\(" * 1000 + "a" + "\\)" * 1000],
         stdin="a\nb\n", stdout="a\n"),
    Case("parentheses in brackets and escaped ones do not nest",
         ["grep", "-E", "[(]" * 3000 + "\\(" * 3000 + "[]()]" * 3000], stdin="(" * 9000 + "\n",
         stdout="(" * 9000 + "\n"),
    Case("parentheses are plain in a basic expression", ["grep", "(" * 5000 + "[[:alpha:](]"],
         stdin="(" * 5000 + "a\n", stdout="(" * 5000 + "a\n"),
    Case("write failure", ["sh", "-c", 'exec "$0" grep x > /dev/full', "{PELMORA}"],
         stdin="x\n", stderr=f"grep: standard output: {ENOSPC}\n", status=2),
    Case("--help", ["grep", "--help"], stderr=USAGE, status=0),
]

# -z: an anchor beside \W or \s (or an expression only the C library
# reads) holds only at the record's ends, even where the byte taken beside it
# is a newline: "a\nc" holds no match of any of these but the last branch.
Z_ANCHORS = [
    ["-E", "a$\\W|^b"], ["-E", "a$\\s|^b"], ["-E", "\\W^c|^b"], ["-E", "a\\>$\\W|^b"],
    ["\\(a$\\)\\W\\|^b"], ["\\(a$\\)\\s\\|^b"], ["\\W\\(^c\\)\\|^b"],
    ["\\(a\\>$\\)\\W\\|^b"], ["-E", "[[.a.]]$.|^b"], ["-E", "a$\\W[[=c=]]|^b"],
]
Z_OUTPUTS = {"-zc": b"1\n", "-zci": b"1\n", "-zo": b"b\0", "-zv": b"a\nc\0xa\0"}
for pattern in Z_ANCHORS:
    for option, output in Z_OUTPUTS.items():
        cases.append(Case(f"-z: anchors at the record's ends: {option} {' '.join(pattern)}",
                          ["grep", option] + pattern, stdin=b"a\nc\0xa\0b\0", stdout=output))
cases.append(Case("-z: anchors at the record's ends: -zx through the C library",
                  ["grep", "-zxE", "a$\\W[[=c=]]|^b"], stdin=b"a\nc\0xa\0b\0", stdout=b"b\0"))

# Stopping early on a standard input that can seek (-m, -q, -l, -L) leaves
# it just past the last line used: the next reader (head) goes on from
# there.
SEQ = "".join(f"{i}\n" for i in range(1, 5001))
BIG = "".join(f"{i}\n" for i in range(1, 100001))
EARLY_STOPS = [
    # grep's arguments, its input, what grep and then head -n 2 print
    (["-m1", "1"], SEQ, lines("1", "2", "3")),
    # After -m the input is left just past the last selected line, whatever
    # context was printed after it.
    (["-m2", "-A1", "5"], SEQ, lines("5", "6", "--", "15", "16", "16", "17")),
    (["-m1", "-A2", "3"], SEQ, lines("3", "4", "5", "4", "5")),
    (["-m1", "-C1", "-x", "99998"], BIG, lines("99997", "99998", "99999", "99999", "100000")),
    (["-m1", "-A3000", "-x", "10"], BIG, lines(*map(str, range(10, 3011)), "11", "12")),
    (["-z", "-m1", "-A1", "a"], "a\0b\0c\0", "a\0b\0b\0c\0"),
    (["-q", "7"], SEQ, lines("8", "9")),
    (["-l", "7"], SEQ, lines("(standard input)", "8", "9")),
    (["-L", "7"], SEQ, lines("8", "9")),
    (["-c", "-m3", "1"], SEQ, lines("3", "12", "13")),
    (["-v", "-m2", "1"], SEQ, lines("2", "3", "4", "5")),
    (["-q", "-v", "1"], SEQ, lines("3", "4")),
    (["-q", "-l", "1"], SEQ, lines("2", "3")),
    (["-m1", "-x", "99998"], BIG, lines("99998", "99999", "100000")),
    (["-z", "-m1", "a"], "a\0b\0c\0", "a\0b\0c\0"),
]
for argv, text, output in EARLY_STOPS:
    cases.append(Case(f"stopping early leaves standard input after the line used: {' '.join(argv)}",
                      ["sh", "-c", '{ "$0" grep "$@"; "$0" head -n 2; } < f', "{PELMORA}"] + argv,
                      setup=files(f=text), stdout=output))

# The write-failure case runs the toolbox through /bin/sh to redirect.
for c in cases:
    if c.argv[0] == "sh":
        c.argv = [a.replace("{PELMORA}", args.pelmora) for a in c.argv]
        c.via_path = "/bin/sh"

run_table(args, cases)
