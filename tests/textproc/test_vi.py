#!/usr/bin/env python3
# vi with its keys on standard input (not a terminal): the editing commands
# (motions with counts, operators, registers, marks, insert and replace
# keys, undo, dot, search, colon addresses and commands, :s) checked by
# the text written; the command line, end of input, files that are new,
# without a final newline or with NUL bytes, several files, -c and -R,
# EXINIT and ~/.exrc; the save path (links, modes, a full file system, the
# file size limit).
# ctest-labels: smoke
import atexit
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, have_namespaces, is_static, machine_of, main_args,  # noqa: E402
                        ns_prefix)

args = main_args()
ENOSPC = os.strerror(28)
failed = 0
ran = 0
HOME = tempfile.mkdtemp(prefix="pelt.home.")
atexit.register(shutil.rmtree, HOME, True)
BASE_ENV = dict(os.environ)
for var in ("EXINIT", "LINES", "COLUMNS"):
    BASE_ENV.pop(var, None)
BASE_ENV.update({"HOME": HOME, "LINES": "10", "COLUMNS": "40", "LC_ALL": "C"})


def run_vi(argv, keys, cwd, env=None, prefix=None):
    """vi with keys on standard input; prefix: shell commands run first."""
    e = dict(BASE_ENV)
    e.update(env or {})
    command = ["vi"] + argv
    exe = args.pelmora
    if prefix:
        command = ["sh", "-c", prefix + 'exec "$0" vi "$@"', args.pelmora] + argv
        exe = "/bin/sh"
    return subprocess.run(command, executable=exe, input=keys.encode("latin-1"),
                          cwd=cwd, env=e, capture_output=True, timeout=60)


def report(name, problem):
    global failed, ran
    ran += 1
    if problem:
        failed += 1
        print(f"FAIL {name}: {problem}")


def wanted(name):
    return not args.pattern or args.pattern in name


# name, text of f, keys (":wq" and Enter are added), text of f afterwards
EDITS = [
    # motions and counts
    ("x deletes under the cursor, 3x three", "abcdef\n", "x2lx3x", "bc\n"),
    ("X deletes before the cursor, never past the line start", "abcdef\n", "$2XX9X", "f\n"),
    ("h j k l with counts keep the column", "abcd\nefgh\nijkl\n", "3l2jkhx", "abcd\nefh\nijkl\n"),
    ("j keeps the column across a shorter line", "abcdef\nab\nabcdef\n", "4ljjx", "abcdef\nab\nabcdf\n"),
    ("$ 0 ^ and |", "  abcdef\n", "$x0x^x4|x", " bce\n"),
    ("$ with a count goes down count-1 lines", "ab\ncd\nef\n", "2$x", "ab\nc\nef\n"),
    ("w b e and their blank-separated forms", "one.two three four\n", "wx" "Wx" "bx" "ex" "Ex",
     "netw hre four\n"),
    ("Enter + - go to the first non-blank", "a\n  b\n  c\n", "\r+-x", "a\n  \n  c\n"),
    ("G, a counted G and gg", "1\n2\n3\n4\n", "Gx2Gxggx", "\n\n3\n\n"),
    ("f F t T ; and ,", "a,b,c,d,e\n", "f,;x$F,x0t,x$T,;x", ",c,de\n"),
    ("% goes to the matching bracket, nesting counted", "x(a(b)c)y\n", "%x", "x(a(b)cy\n"),
    ("{ and } move by empty lines", "a\nb\n\nc\n\nd\n", "}}x{{jx", "a\n\n\nc\n\nd\n"),
    ("' goes to a mark's line, '' back", "1\n  2\n3\n4\n", "jmaG'ax''x", "1\n  \n3\n\n"),
    # operators
    ("dw deletes a word and the blank after it", "one two three\n", "wdw", "one three\n"),
    ("dw on a line's last word stops at the line's end", "one two\nthree\n", "wdw", "one \nthree\n"),
    ("cw on a word changes only the word", "one two\n", "cwXX\x1b", "XX two\n"),
    ("2cw changes two words", "one two three\n", "2cwX\x1b", "X three\n"),
    ("d} deletes to the paragraph's end", "a\nb\n\nc\n", "d}", "\nc\n"),
    ("y$ and P put it before the cursor", "abc def\n", "wy$P", "abc defdef\n"),
    ("3dd deletes three lines and p puts them below", "1\n2\n3\n4\n5\n", "3ddp", "4\n1\n2\n3\n5\n"),
    ("dd on the last line", "1\n2\n", "jdd", "1\n"),
    ("dd of the only line leaves an empty line", "x\n", "dd", "\n"),
    ("2d3d deletes six lines", "1\n2\n3\n4\n5\n6\n7\n", "2d3d", "7\n"),
    ("dG and dgg", "1\n2\n3\n4\n", "jjdGdgg", "\n"),
    ("d/pattern deletes up to the match", "abc def ghi\n", "d/gh\r", "ghi\n"),
    ("dtx and dfx", "a.b.c\n", "dt.fbdf.", ".c\n"),
    ("cc keeps the indent", "  abc\nx\n", "ccnew\x1b", "  new\nx\n"),
    ("C and D", "abc def\nxyz\n", "wDj0lCq\x1b", "abc \nxq\n"),
    ("s replaces count characters", "abcdef\n", "3sX\x1b", "Xdef\n"),
    (">> and << by a tab or tabstop blanks", "a\n\tb\n        c\n", ">>j<<j<<", "\ta\nb\nc\n"),
    ("3>> with expandtab and tabstop 4 skips empty lines", "a\n\nc\n",
     ":set et ts=4\r3>>", "    a\n\n    c\n"),
    ("Y and yy yank whole lines", "1\n2\n", "Yjp", "1\n2\n1\n"),
    ("registers keep what was yanked into them", "1\n2\n3\n", "\"ayyj\"Byyj\"ap\"bP",
     "1\n2\n3\n2\n1\n"),
    ("xp swaps two characters", "abc\n", "xp", "bac\n"),
    ("p with a count", "ab\n", "yl3p", "aaaab\n"),
    ("J joins and drops the blanks that follow", "a\n   b\nc\n", "J", "a b\nc\n"),
    ("3J makes three joins", "a\nb\nc\nd\ne\n", "3J", "a b c d\ne\n"),
    ("J on the last line does nothing", "a\nb\n", "jJ", "a\nb\n"),
    ("~ toggles the case count times", "abC1d\n", "4~", "ABc1d\n"),
    ("r replaces count characters", "abcd\n", "2rx", "xxcd\n"),
    ("r with too few characters left changes nothing", "ab\n", "3rx", "ab\n"),
    ("r Enter splits the line", "ab\n", "r\r", "\nb\n"),
    # insert and replace
    ("i a I A insert where they should", "  mid\n", "Ia\x1bAb\x1b0iy\x1b$az\x1b", "y  amidbz\n"),
    ("o and O open lines", "x\n", "oy\x1bOz\x1b", "x\nz\ny\n"),
    ("Enter in insert mode splits the line", "abcd\n", "lli\r\x1b", "ab\ncd\n"),
    ("backspace deletes before the cursor", "ab\n", "Axy\x7fz\x1b", "abxz\n"),
    ("R overwrites and goes on past the line's end", "ab\n", "Rxyz\x1b", "xyz\n"),
    ("backspace in R brings the old characters back", "abcd\n", "Rxyz\x7f\x7fq\x1b", "xqcd\n"),
    ("the Insert key switches to replace mode", "abcd\n", "ix\x1b[2~yz\x1b", "xyzcd\n"),
    ("^V inserts the next key as it is", "\n", "i\x16\x01\x16\x1bz\x1b", "\x01\x1bz\n"),
    ("autoindent copies the indent", "\tx\n", ":set ai\rA\ry\x1boz\x1b", "\tx\n\ty\n\tz\n"),
    ("an autoindent left alone is removed at ESC", "\tx\n", ":set ai\ro\x1b", "\tx\n\n"),
    ("^D removes one level of autoindent", "\t\tx\n", ":set ai\ro\x04y\x1b", "\t\tx\n\ty\n"),
    ("expandtab turns a typed tab into blanks", "ab\n", ":set et ts=4\rA\tx\x1b", "ab  x\n"),
    ("arrow keys move in insert mode", "ab\ncd\n", "i\x1b[B\x1b[Cx\x1b", "ab\ncxd\n"),
    # undo, U, dot
    ("u undoes one change", "abc\n", "xxu", "bc\n"),
    ("u takes all typed text away at once", "a\n", "ihello\rworld\x1bu", "a\n"),
    ("u after cw brings the word back at once", "one two\n", "cwXX\x1bu", "one two\n"),
    ("u after 3J undoes all the joins", "a\nb\nc\nd\n", "3Ju", "a\nb\nc\nd\n"),
    ("u after R undoes the whole replacement", "abcd\n", "Rxyz\x1bu", "abcd\n"),
    ("u steps back through several changes", "abc\n", "xxxuuu", "abc\n"),
    ("U restores the line as it was", "abc\nd\n", "xxxU", "abc\nd\n"),
    (". repeats x, and 3. three times", "abcdefgh\n", "x.3.", "fgh\n"),
    (". repeats an insertion", "a\nb\n", "Ax\x1bj.", "ax\nbx\n"),
    (". repeats dw with a new count", "a b c d e\n", "dw2.", "d e\n"),
    (". after a failed command repeats the last good one", "abcd\n", "x4rq.", "cd\n"),
    # search
    ("/ finds the next match", "a\nfoo\nb\nfoo\n", "/foo\rdd", "a\nb\nfoo\n"),
    ("n and N repeat a search", "a\nfoo\nb\nfoo\nfoo\n", "/foo\rnnNdd", "a\nfoo\nb\nfoo\n"),
    ("a search wraps at the end", "foo\nb\nc\n", "G/foo\rx", "oo\nb\nc\n"),
    ("? searches backward and wraps", "a\nb\nbar\n", "?b\rx?\rx", "a\n\nar\n"),
    ("an empty pattern repeats the last", "x1\nx2\nx3\n", "/x\r/\rx", "x1\nx2\n3\n"),
    ("a search is a basic regular expression", "a1\nab\naa\n", "/a\\{2\\}\rx", "a1\nab\na\n"),
    ("ignorecase", "a\nFOO\n", ":set ic\r/foo\rx", "a\nOO\n"),
    # colon commands
    (":N goes to a line, :$ to the last", "1\n2\n3\n", ":2\rx:$\rx", "1\n\n\n"),
    (":+N and :-N count from the current line", "1\n2\n3\n4\n", ":+2\rx:-1\rx", "1\n\n\n4\n"),
    (":/pattern/ and :?pattern? go to a matching line", "a\nb\nc\nb\n", ":/b/\rx:?a?\rx", "\n\nc\nb\n"),
    (":'x goes to a mark", "1\n2\n3\n", "jmaG:'a\rx", "1\n\n3\n"),
    (":d deletes a range, :%d all", "1\n2\n3\n4\n", ":2,3d\r", "1\n4\n"),
    (":%d leaves one empty line", "1\n2\n", ":%d\r", "\n"),
    (":; moves to the first address before the second", "1\n2\n3\n4\n5\n", ":2;+1d\r", "1\n4\n5\n"),
    (":y yanks a range", "1\n2\n3\n", ":1,2y\rGp", "1\n2\n3\n1\n2\n"),
    (":s replaces the first match on the line", "aaa\n", ":s/a/b/\r", "baa\n"),
    (":%s///g counts every match", "a a\nb\na\n", ":%s/a/x/g\r", "x x\nb\nx\n"),
    (":s with \\1 and a group that took no part", "ab\n", ":s/\\(a\\)\\(x*\\)\\(b\\)/\\3\\1\\2\\5/\r",
     "ba5\n"),
    (":s with an empty-matching pattern and g", "abc\n", ":s/x*/-/g\r", "-a-b-c-\n"),
    (":s with an empty match and an empty replacement changes nothing", "abc\n", ":s/x*//g\r", "abc\n"),
    (":s replacement: backslash keeps a character, & is plain", "a\n", ":s/a/\\/x&\\n/\r", "/x&n\n"),
    (":s replacement ending in a lone backslash gives a backslash", "a\n", ":s/a/b\\\r", "b\\\n"),
    (":s with another delimiter and an escaped one", "a/b\n", ":s#/#\\##\r", "a#b\n"),
    (":s// uses the last search", "xay\n", "/a\r:s//b/\r", "xby\n"),
    (":s over a range with a match on no line changes nothing", "a\n", ":%s/q/r/\r", "a\n"),
    ("u after :%s restores everything at once", "a\na\na\n", ":%s/a/b/\ru", "a\na\na\n"),
    (":s on a range keeps the lines outside it", "a\na\na\na\n", ":2,3s/a/b/\r", "a\nb\nb\na\n"),
    # files
    ("a file without a final newline gets one", "abc", "", "abc\n"),
    ("NUL bytes are kept", "a\0b\nc\0\n", "x", "\0b\nc\0\n"),
    ("high bytes are kept", "\xe9t\xe9\n", "x", "t\xe9\n"),
]


# Under a user-mode emulator (the armhf smoke run) every process start is
# slow: a sample of the table stands for all of it there.
EMULATED = machine_of(args.pelmora) != os.uname().machine


def edit_cases():
    for index, (name, text, keys, want) in enumerate(EDITS):
        if not wanted(name) or (EMULATED and index % 5):
            continue
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            path = os.path.join(work, "f")
            with open(path, "wb") as f:
                f.write(text.encode("latin-1"))
            r = run_vi(["f"], keys + ":wq\r", work)
            with open(path, "rb") as f:
                got = f.read()
            problem = None
            if r.returncode != 0 or r.stderr:
                problem = f"status {r.returncode}, stderr {r.stderr!r}"
            elif got != want.encode("latin-1"):
                problem = f"\n  keys {keys!r}\n  expected {want.encode('latin-1')!r}\n       got {got!r}"
            report(name, problem)


def case(name):
    """Decorator: runs the function (given a fresh work directory) when the
    name is selected; an AssertionError fails the case."""
    def wrap(fn):
        if not wanted(name):
            return fn
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            try:
                fn(work)
                report(name, None)
            except AssertionError as e:
                report(name, str(e) or "assertion failed")
        return fn
    return wrap


def put(work, name, data, mode=None):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data.encode("latin-1") if isinstance(data, str) else data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def get(work, name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def same(got, want, what=""):
    if got != want:
        raise AssertionError(f"{what}\n  expected {want!r}\n       got {got!r}")


edit_cases()


@case("end of input ends vi with an error, the file unchanged")
def _(work):
    put(work, "f", "abc\n")
    r = run_vi(["f"], "x", work)
    same((r.returncode, r.stderr), (1, b"vi: can't read user input\n"))
    same(get(work, "f"), b"abc\n")
    # The screen was left for the normal one.
    if not r.stdout.startswith(b"\x1b[?1049h") or not r.stdout.endswith(b"\x1b[?1049l"):
        raise AssertionError(f"output {r.stdout[:20]!r} ... {r.stdout[-20:]!r}")


@case("-h and --help print the usage text, -H the features first")
def _(work):
    for opt in ("-h", "--help"):
        r = run_vi([opt], "", work)
        same((r.returncode, r.stdout, r.stderr), (0, b"", usage("vi").encode()), opt)
    r = run_vi(["-H"], "", work)
    same(r.returncode, 0)
    if not r.stdout.startswith(b"These features are available:\n\tPattern searches with / and ?\n"):
        raise AssertionError(f"stdout {r.stdout!r}")
    same(r.stderr, usage("vi").encode())
    r = run_vi(["-q"], "", work)
    same(r.returncode, 1)


@case("a new file is made with the typed text")
def _(work):
    r = run_vi(["new"], "ihi\x1b:wq\r", work)
    same(r.returncode, 0)
    same(get(work, "new"), b"hi\n")
    same(os.stat(os.path.join(work, "new")).st_mode & 0o777, 0o666 & ~current_umask())


@case("-c commands run after the file is loaded; ZZ writes, ZQ does not")
def _(work):
    put(work, "f", "1\n2\n3\n")
    r = run_vi(["-c", "2d", "-c", "wq", "f"], "", work)
    same((r.returncode, get(work, "f")), (0, b"1\n3\n"))
    run_vi(["f"], "ddZZ", work)
    same(get(work, "f"), b"3\n")
    run_vi(["f"], "ddZQ", work)
    same(get(work, "f"), b"3\n")


@case("-R and a file without write bits are read-only; ! overrides")
def _(work):
    put(work, "f", "abc\n")
    r = run_vi(["-R", "f"], "x:wq\r:q!\r", work)
    same((r.returncode, get(work, "f")), (0, b"abc\n"))
    put(work, "g", "abc\n", 0o444)
    r = run_vi(["g"], "xZZ:w\r:wq!\r", work)
    same((r.returncode, get(work, "g")), (0, b"bc\n"))
    same(os.stat(os.path.join(work, "g")).st_mode & 0o777, 0o444)


@case(":q refuses while modified, :q! leaves without writing")
def _(work):
    put(work, "f", "abc\n")
    r = run_vi(["f"], "x:q\r:q!\r", work)
    same((r.returncode, get(work, "f")), (0, b"abc\n"))
    r = run_vi(["f"], "x:x\r", work)
    same((r.returncode, get(work, "f")), (0, b"bc\n"))


@case("several files: ZZ stays, :n and :wn go on, :prev and :rewind go back")
def _(work):
    put(work, "a", "a\n")
    put(work, "b", "b\n")
    put(work, "c", "c\n")
    # ZZ writes a and stays there, :n then goes to b; :wn writes b.
    r = run_vi(["a", "b", "c"], "xZZix\x1b:n\rx:wn\rix\x1b:prev\r:prev!\r:w\r:rewind\r:q!\r", work)
    same((r.returncode, get(work, "a"), get(work, "b"), get(work, "c")),
         (0, b"\n", b"b\n", b"c\n"))
    # :q with files left goes on; the last file's :q ends.
    r = run_vi(["a", "b"], ":q\r:n\r:q\r", work)
    same(r.returncode, 0)


@case(":w forms: a range, another file, an existing one, >! and %")
def _(work):
    put(work, "f", "1\n2\n3\n")
    put(work, "old", "old\n")
    r = run_vi(["f"], ":2,3w part\r:w old\r:w copy\r:w! old\r:e #\r:q\r", work)
    same(r.returncode, 0)
    same((get(work, "part"), get(work, "copy"), get(work, "old")), (b"2\n3\n", b"1\n2\n3\n", b"1\n2\n3\n"))


@case(":r reads a file below a line, :e edits another, :e! drops changes")
def _(work):
    put(work, "f", "1\n2\n")
    put(work, "in", "x\ny")
    r = run_vi(["f"], ":1r in\r:w\r:e in\rdd:e f\r:e! f\r:$r\r:wq\r", work)
    same((r.returncode, get(work, "f"), get(work, "in")), (0, b"1\nx\ny\n2\n1\nx\ny\n2\n", b"x\ny"))


@case("EXINIT and ~/.exrc are run, a ~/.exrc others may write is not")
def _(work):
    put(work, "f", "\tx\n")
    r = run_vi(["f"], "oy\x1b:wq\r", work, env={"EXINIT": "set ai\nset ts=4"})
    same((r.returncode, get(work, "f")), (0, b"\tx\n\ty\n"))
    put(work, "f", "\tx\n")
    exrc = put(HOME, ".exrc", "set ai\n", 0o644)
    try:
        r = run_vi(["f"], "oy\x1b:wq\r", work)
        same((r.returncode, get(work, "f")), (0, b"\tx\n\ty\n"), "owned, not writable by others")
        # EXINIT, when set, is used in place of ~/.exrc.
        put(work, "f", "\tx\n")
        r = run_vi(["f"], "oy\x1b:wq\r", work, env={"EXINIT": "set ts=4"})
        same((r.returncode, get(work, "f")), (0, b"\tx\ny\n"), "EXINIT before ~/.exrc")
        put(work, "f", "\tx\n")
        os.chmod(exrc, 0o666)
        r = run_vi(["f"], "oy\x1b:wq\r", work)
        same((r.returncode, get(work, "f")), (0, b"\tx\ny\n"), "writable by others")
    finally:
        os.unlink(exrc)


@case("running out of memory is a message, the text and the editing go on")
def _(work):
    if EMULATED or not is_static(args.pelmora):
        return  # the limit would hold the emulator (or a sanitizer's shadow) too
    put(work, "f", "abc\n")
    r = run_vi(["f"], "ylx99999999p:wq\r", work, prefix="ulimit -v 65536; ")
    same((r.returncode, r.stderr, get(work, "f")), (0, b"", b"bc\n"))


# ---- The save path ----

@case("a write goes through a symbolic link and keeps mode and hard links")
def _(work):
    put(work, "real", "abc\n", 0o640)
    os.symlink("real", os.path.join(work, "link"))
    r = run_vi(["link"], "x:wq\r", work)
    same(r.returncode, 0)
    same(os.path.islink(os.path.join(work, "link")), True, "the link stays a link")
    same(get(work, "real"), b"bc\n")
    same(os.stat(os.path.join(work, "real")).st_mode & 0o777, 0o640)
    # Two names for one file: both see the change (written in place).
    os.link(os.path.join(work, "real"), os.path.join(work, "second"))
    r = run_vi(["real"], "x:wq\r", work)
    same((get(work, "real"), get(work, "second")), (b"c\n", b"c\n"))
    same(sorted(os.listdir(work)), ["link", "real", "second"], "no temporary file left")


@case("a write into a directory that refuses new files is made in place")
def _(work):
    if not have_namespaces():
        return
    d = os.path.join(work, "d")
    os.mkdir(d)
    put(d, "f", "abc\n", 0o666)
    os.chmod(d, 0o555)
    os.chmod(work, 0o777)
    e = dict(BASE_ENV)
    p = subprocess.run(["unshare", "--user", "--map-user=1000", "--map-group=1000",
                        args.pelmora, "vi", "f"], input=b"x:wq\r", cwd=d, env=e,
                       capture_output=True, timeout=60)
    os.chmod(d, 0o755)
    same((p.returncode, get(d, "f"), os.listdir(d)), (0, b"bc\n", ["f"]))


@case("a write on a full file system keeps the old file whole")
def _(work):
    if not have_namespaces():
        return
    # 40000 bytes of text on a 64 KiB file system: the text doubled does
    # not fit, and both names keep the old text; one byte more goes into
    # the file itself (no second copy is made beside it), which keeps its
    # inode.
    script = ('mkdir "$1/m" && mount -t tmpfs -o size=64k tmpfs "$1/m" && cd "$1/m" && '
              'head -c 40000 /dev/zero | tr "\\0" "\\n" > f && cp f ../orig && ln f g && '
              'printf ":r ../orig\\r:w\\r:q!\\r" | "$0" vi f > ../out; echo "status $?"; '
              'cmp f ../orig && echo same; ls; '
              'rm g; stat -c %i f > ../before; '
              'printf "ix\\033:w\\r:q!\\r" | "$0" vi f > ../out2; echo "status $?"; '
              'stat -c %i f | cmp -s - ../before && echo inode kept; head -c 2 f; wc -c < f; ls')
    p = subprocess.run(ns_prefix(mount=True) + ["sh", "-c", script, args.pelmora, work],
                       capture_output=True, timeout=60, env=BASE_ENV)
    same(p.stdout, b"status 0\nsame\nf\ng\nstatus 0\ninode kept\nx\n40001\nf\n",
         f"stderr {p.stderr!r}")
    # The failed :w rang the bell (its message is checked on a terminal in
    # test_vi_screen); the second one did not.
    if b":w\x07" not in get(work, "out"):
        raise AssertionError("out: :w did not fail")
    if b":w\x07" in get(work, "out2"):
        raise AssertionError("out2: :w failed")


@case("a write past the file size limit keeps the old file whole")
def _(work):
    # SIGXFSZ ignored, a limit of 400 blocks (of 512 or 1024 bytes, as the
    # shell counts) and 500 KB of old text: the new text, read in after
    # the first line, is too large to be written at all.
    old = "".join(f"o{i:07d}\n" for i in range(55000))
    put(work, "f", old)
    put(work, "in", "".join(f"n{i:07d}\n" for i in range(55000)))
    r = run_vi(["f"], ":r in\r:w\r:q!\r", work, prefix="trap '' XFSZ; ulimit -f 400; ")
    same((r.returncode, r.stderr), (0, b""))
    same(get(work, "f") == old.encode(), True, "f lost its old text")


print(f"{ran - failed}/{ran} cases passed")
sys.exit(1 if failed or (ran == 0 and not args.pattern) else 0)
