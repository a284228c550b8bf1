#!/usr/bin/env python3
# ed: command scripts on standard input: addresses, every command, the
# messages of each failure, byte counts after r and w, files written
# through a temporary file, and the exit statuses.
# ctest-labels: smoke
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, PtySession, have_namespaces,  # noqa: E402
                        main_args, run_on_small_fs, run_table)

args = main_args()
USAGE = usage("ed")
ENOENT = os.strerror(2)
EISDIR = os.strerror(21)
ENOSPC = os.strerror(28)
UMASK = os.umask(0o022)
os.umask(UMASK)


def lines(*items):
    return "".join(i + "\n" for i in items)


def err(*texts):
    return "".join(f"ed: {t}\n" for t in texts)


def files(**contents):
    """A setup that writes the named files into the work directory."""
    def setup(work):
        for name, data in contents.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
    return setup


def file_holds(name, expected, mode=None):
    def check(work, result):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            return f"{name} missing"
        with open(path, "rb") as f:
            data = f.read()
        exp = expected.encode() if isinstance(expected, str) else expected
        if data != exp:
            return f"{name} holds {data!r}"
        if mode is not None and stat.S_IMODE(os.stat(path).st_mode) != mode:
            return f"{name} has mode {oct(os.stat(path).st_mode)}"
        left = [n for n in os.listdir(work) if n.startswith(name) and n != name]
        if left:
            return f"left behind: {left}"
        return None
    return check


def no_file(name):
    def check(work, result):
        return f"{name} exists" if os.path.exists(os.path.join(work, name)) else None
    return check


THREE = files(f="one\ntwo\nthree\n")
ABC = files(f="alpha\nbeta\ngamma\ndelta\n")


def ed(name, script, stdout="", stderr="", file="f", setup=THREE, **kw):
    """ed -s on file f (count lines left out) fed script."""
    argv = ["ed", "-s"] + ([file] if file else [])
    return Case(name, argv, stdin=script, stdout=stdout, stderr=stderr,
                setup=setup, **kw)


cases = [
    # ---- start, options, status ----
    Case("--help", ["ed", "--help"], stderr=USAGE, status=0),
    Case("unknown option", ["ed", "-x"],
         stderr=f"ed: invalid option -- 'x'\n{USAGE}", status=1),
    Case("-p without its argument", ["ed", "-p"],
         stderr=f"ed: option requires an argument -- 'p'\n{USAGE}", status=1),
    Case("reading FILE prints its byte count", ["ed", "f"], stdin="", setup=THREE,
         stdout="14\n"),
    Case("a FILE without a final newline keeps its last line as it is",
         ["ed", "f"], stdin="$p\nw g\n", setup=files(f="a\nb"),
         stdout="3\nb3\n", check=file_holds("g", "a\nb")),
    Case("a missing FILE is reported and ed ends at once with 0",
         ["ed", "nofile"], stdin="a\nx\n.\nw out\n",
         stderr=err(f"nofile: {ENOENT}"), check=no_file("out")),
    Case("a directory as FILE is reported", ["ed", "."], stdin="",
         stderr=err(f".: {EISDIR}")),
    Case("no input: nothing happens", ["ed"]),
    Case("-p shows the prompt before each command, not in input mode",
         ["ed", "-p", "* ", "-s", "f"], stdin="a\nx\n.\n1p\n", setup=THREE,
         stdout="one\n", stderr="* * * "),
    Case("a, two lines, ., w NAME",
         ["ed"], stdin="a\nline one\nline two\n.\nw out\n",
         stdout="18\n", check=file_holds("out", "line one\nline two\n",
                                         mode=0o666 & ~UMASK)),

    # ---- printing and addresses ----
    ed("1,$p prints all lines", "1,$p\n", stdout="one\ntwo\nthree\n"),
    ed("5p names the line that does not exist", "5p\n",
       stderr=err("line number 5 does not exist")),
    ed("0p", "0p\n", stderr=err("line number 0 does not exist")),
    ed("huge addresses are held, not wrapped",
       "99999999999999999999p\n99999999999999999999z\n-99999999999999999999z-\n"
       "99999999999999999999r f\n$-99999999999999999999a\nx\n.\n$=\n",
       stdout="3\n", stderr=err("line number 1073741823 does not exist",
                                 "bad line range for print", "bad line range for print",
                                 "bad line for read", "inserting at bad line number")),
    ed("a reversed range", "3,1p\n", stderr=err("bad line range for print")),
    ed("reading FILE makes its last line current", "p\n", stdout="three\n"),
    ed("in a buffer filled by a, the current line is the last added",
       "a\nx\ny\n.\np\n", file=None, stdout="y\n"),
    ed("an address alone prints that line and makes it current",
       "2\np\n", stdout="two\ntwo\n"),
    ed("an empty command advances and prints", "1\n\n\n\n",
       stdout="one\ntwo\nthree\n", stderr=err("line number 4 does not exist")),
    ed("$ and sums of terms", "$p\n$-1p\n.+1p\n1+1+1p\n3-2p\n",
       stdout="three\ntwo\nthree\nthree\none\n"),
    ed("a sign with no number counts one", "2\n.+p\n$-p\n",
       stdout="two\nthree\ntwo\n"),
    ed("a leading +N and -N count from the current line", "1\n+2p\n-1p\n",
       stdout="one\nthree\ntwo\n"),
    ed("- goes to the previous line", "3\n-\n-\n-\n",
       stdout="three\ntwo\none\n", stderr=err("line number 0 does not exist")),
    ed("range forms with a comma", ",p\n2,p\n,2p\n,\n",
       stdout="one\ntwo\nthree\ntwo\nthree\none\ntwo\nthree\n"),
    ed("blanks around addresses", " 1 , 2 p\n", stdout="one\ntwo\n"),
    ed(". prints the current line", "2\n.\n", stdout="two\ntwo\n"),
    ed(". after an address", "1.\n", stderr=err("no arguments allowed")),
    ed("= prints the current line number, $= the count", "2\n=\n$=\n1,3=\n",
       stdout="two\n2\n3\n1\n"),
    ed("= in an empty buffer", "=\n", file=None, stdout="0\n"),
    ed("/text/ searches from the line after the current one, plain text",
       "1\n/ta/p\n2\n/t/\n/a.p/\n",
       setup=ABC, stdout="alpha\nbeta\nbeta\ndelta\n",
       stderr=err('can\'t find string "a.p"')),
    ed("/text/ right after opening finds a line before the last", "/eps/\nq\n",
       setup=files(f="alpha\neps\nomega\n"), stdout="eps\n"),
    ed("a repeated /text/ moves on and wraps past the end", "1\n/a/\n/a/\n/a/\n",
       setup=files(f="a1\nb\na3\nc\n"), stdout="a1\na3\na1\na3\n"),
    ed("/text/ finds the current line itself last", "2\n/b/=\n",
       setup=files(f="a\nb\nc\n"), stdout="b\n2\n"),
    ed("?text? searches backward and wraps past the start", "4\n?a?\n?a?\n??\n?c\n",
       setup=files(f="a1\nb\na3\nc\n"), stdout="c\na3\na1\na3\nc\n"),
    ed("?text? that matches no line", "2\n?zz?\n.\n",
       stdout="two\ntwo\n", stderr=err('can\'t find string "zz"')),
    ed("/text/ and ?text? in an empty buffer", "/a/\n?a?\n", file=None,
       stderr=err('can\'t find string "a"', 'can\'t find string "a"')),
    ed("/text/ as the end of a range", "1,/gam/p\n3,?be?d\n,p\n", setup=ABC,
       stdout="alpha\nbeta\ngamma\nalpha\nbeta\ngamma\ndelta\n",
       stderr=err("bad line range for delete")),
    ed("the closing slash is optional; // repeats", "1\n/gam\n//\n3,/del/p\n",
       setup=ABC, stdout="alpha\ngamma\ngamma\ngamma\ndelta\n"),
    ed("// without a previous search", "//\n",
       stderr=err("no previous search string")),
    ed("a failed search leaves the current line", "2\n/zz/\n.\n",
       stdout="two\ntwo\n", stderr=err('can\'t find string "zz"')),
    ed("k and 'x marks", "2ka\n3kz\n'ap\n'a,'zp\n'zd\n'zp\n",
       stdout="two\ntwo\nthree\n",
       stderr=err("line number 3 does not exist")),
    ed("k marks the last addressed line", "1,2kq\n'qp\n", stdout="two\n"),
    ed("bad mark names", "k\nkA\nkab\n'1p\n",
       stderr=err("bad mark name", "bad mark name", "bad mark name",
                  "bad mark name")),
    ed("an unset mark is line 0", "'mp\n", stderr=err("line number 0 does not exist")),
    ed("l shows controls, tab and high bytes; $ ends the line",
       "l\n", setup=files(f=b"a\tb\x01\x7f\xe9\\\n"),
       stdout="a^Ib^A^?M-i\\$\n"),
    ed("l on a line without newline, and a range", "1,2l\n",
       setup=files(f="x\ny"), stdout="x$\ny$\n"),
    ed("z prints 22 lines", "1z\n",
       setup=files(f=lines(*[str(i) for i in range(1, 31)])),
       stdout=lines(*[str(i) for i in range(1, 23)])),
    ed("z- and z. windows", "25z-\n20z.\n",
       setup=files(f=lines(*[str(i) for i in range(1, 31)])),
       stdout=lines(*[str(i) for i in range(4, 26)]) +
       lines(*[str(i) for i in range(9, 31)])),
    ed("z beyond the buffer", "z\n", stderr=err("bad line range for print")),
    ed("an unknown command", "x\n1y\n", stderr=err("unimplemented command",
                                                  "unimplemented command")),

    # ---- a, i, c, d ----
    ed("a after the addressed line, current is the last added",
       "1a\nx\ny\n.\np\n,p\n", stdout="y\none\nx\ny\ntwo\nthree\n"),
    ed("0a and $a", "0a\nfirst\n.\n$a\nlast\n.\n,p\n",
       stdout="first\none\ntwo\nthree\nlast\n"),
    ed("a in input mode keeps dots that are not alone", "a\n..\n .\n.x\n.\n4,$p\n",
       stdout="..\n .\n.x\n"),
    ed("i before the line; in an empty buffer at line 1",
       "i\nz\n.\n,p\n", file=None, stdout="z\n"),
    ed("2i", "2i\nnew\n.\n,p\n", stdout="one\nnew\ntwo\nthree\n"),
    ed("a at a bad line: the text is not run as commands",
       "5a\nw out\nq\n.\n,p\n", stdout="one\ntwo\nthree\n",
       stderr=err("inserting at bad line number"), check=no_file("out")),
    ed("input ends at end of input", "a\nlast", file=None),
    ed("a line longer than the command buffer stays one line",
       "a\n" + "x" * 3000 + "\n.\n$=\nw g\n", file=None,
       stdout="1\n", check=file_holds("g", "x" * 3000 + "\n")),
    ed("c replaces a range", "1,2c\nX\n.\n,p\n", stdout="X\nthree\n"),
    ed("c on the last line", "$c\nX\nY\n.\n,p\n.=\n", stdout="one\ntwo\nX\nY\n4\n"),
    ed("c with a bad range drops its text",
       "5c\nw out\n.\n,p\n", stdout="one\ntwo\nthree\n",
       stderr=err("bad line range for delete"), check=no_file("out")),
    ed("d: the next line becomes current", "1d\n.\n,p\n",
       stdout="two\ntwo\nthree\n"),
    ed("d at the end: the line before becomes current", "2,3d\n.\n",
       stdout="one\n"),
    ed("d everything, then the buffer is empty", ",d\n=\n.\n",
       stdout="0\n", stderr=err("line number 0 does not exist")),
    ed("bad delete ranges", "4d\n3,2d\n0d\n",
       stderr=err("bad line range for delete") * 3),

    # ---- s ----
    ed("s/a/b/g on three a letters", "s/a/b/g\np\n", setup=files(f="aaa\n"),
       stdout="bbb\n"),
    ed("s/a/aa/g continues after the inserted text", "s/a/aa/g\np\n",
       setup=files(f="aa\n"), stdout="aaaa\n"),
    ed("s without g replaces the first occurrence", "s/an/AN/\np\n",
       setup=files(f="banana\n"), stdout="bANana\n"),
    ed("s shrinks, grows, and deletes", "1s/one/1/\n2s/two/second/\n3s/ree//\n,p\n",
       stdout="1\nsecond\nth\n"),
    ed("s over a range with p prints each changed line", "1,3s/o/0/gp\n",
       stdout="0ne\ntw0\n"),
    ed("s current line is the last changed one", ",s/e/E/\n.=\n",
       stdout="3\n"),
    ed("s matches plain text, any delimiter, last delimiter optional",
       "s|.*|X\np\n", setup=files(f="a.*b\n"), stdout="aXb\n"),
    ed("an empty old text uses the last search", "1\n/et/\ns//ET/\np\n",
       setup=ABC, stdout="alpha\nbeta\nbETa\n"),
    ed("s remembers its text for //", "2s/e/E/\n1\n//p\n", setup=ABC,
       stdout="alpha\ndelta\n"),
    ed("s keeps a line's missing newline", "s/b/B/\nw g\n", setup=files(f="ab"),
       check=file_holds("g", "aB")),
    ed("s errors", "s\ns a\ns/a\ns/o/O/x\ns//x/\n",
       stderr=err("bad delimiter for substitute", "bad delimiter for substitute",
                  "missing 2nd delimiter for substitute",
                  "unknown option for substitute", "no previous search string")),
    ed("s that finds nothing", "1,3s/zz/y/\n",
       stderr=err('no substitutions found for "zz"')),
    ed("s on a bad range", "5s/a/b/\n", stderr=err("bad line range for substitute")),
    ed("s in an empty buffer", "s/a/b/\n", file=None,
       stderr=err("bad line range for substitute")),

    # ---- f, r, w ----
    ed("f prints the remembered name", "f\n", stdout='"f"\n'),
    ed("f without a name", "f\n", file=None, stdout="No file name\n"),
    ed("f NAME remembers, w writes there", "f g\nf\nw\n", stdout='"g"\n',
       check=file_holds("g", "one\ntwo\nthree\n")),
    ed("f followed by a letter", "fg\n", stderr=err("bad file command")),
    Case("r appends after the last line and prints the count",
         ["ed", "f"], stdin="r g\n,p\n", setup=files(f="a\n", g="b\nc\n"),
         stdout="2\n4\na\nb\nc\n"),
    Case("r after the addressed line; 0r at the top",
         ["ed", "f"], stdin="1r g\n0r g\n,p\n", setup=files(f="a\nz\n", g="m\n"),
         stdout="4\n2\n2\nm\na\nm\nz\n"),
    ed("r makes the last read line current", "1r g\n.\n",
       setup=files(f="a\nb\n", g="x\ny\n"), stdout="y\n"),
    ed("r remembers the name when there is none", "r g\nf\n", file=None,
       setup=files(g="x\n"), stdout='"g"\n'),
    ed("r reads the remembered name", "r\n$=\n", stdout="6\n"),
    ed("r errors; a failed read still names the file", "rg\nr\nr nofile\nf\n",
       file=None, stdout='"nofile"\n',
       stderr=err("bad read command", "no file name", f"nofile: {ENOENT}")),
    ed("r at a bad line", "5r f\n", stderr=err("bad line for read")),
    Case("w prints the count; -s not", ["ed", "f"], stdin="w g\n",
         setup=THREE, stdout="14\n14\n", check=file_holds("g", "one\ntwo\nthree\n")),
    ed("w a range", "2,3w g\n", check=file_holds("g", "two\nthree\n")),
    ed("w of an empty buffer makes an empty file", "w g\n", file=None,
       check=file_holds("g", "")),
    ed("w errors", "wg\n4w g\n", stderr=err("bad write command",
                                              "bad line range for write")),
    ed("w without any name", "a\nx\n.\nw\n", file=None,
       stderr=err("no file name specified")),
    ed("w keeps the mode of the file it replaces", "1s/one/ONE/\nw\n",
       setup=lambda w: (THREE(w), os.chmod(os.path.join(w, "f"), 0o640)),
       check=file_holds("f", "ONE\ntwo\nthree\n", mode=0o640)),
    ed("w through a symbolic link writes its target and keeps the link",
       "w l\n", setup=lambda w: (THREE(w), os.symlink("g", os.path.join(w, "l")),
                                 open(os.path.join(w, "g"), "w").close()),
       check=lambda w, r: (None if os.path.islink(os.path.join(w, "l"))
                           and open(os.path.join(w, "g")).read() == "one\ntwo\nthree\n"
                           else "link replaced or target not written")),
    # A failed w is reported, ed goes on, and the exit status says that
    # the buffer was not saved (unless a later w of it succeeded).
    ed("w to a full device is reported and ed goes on", "w /dev/full\n1p\n",
       stdout="one\n", stderr=err(f"/dev/full: {ENOSPC}"), status=1),
    ed("w into a missing directory changes nothing", "w nodir/g\nq\n",
       stderr=err(f"nodir/g: {ENOENT}"), status=1),
    ed("a failed w then a good one ends with status 0", "w /dev/full\nw g\nq\n",
       stderr=err(f"/dev/full: {ENOSPC}"), check=file_holds("g", "one\ntwo\nthree\n")),

    # ---- q ----
    ed("q on an unchanged buffer ends at once", "q\n1p\n"),
    ed("q after a change asks; n keeps ed running, y ends it",
       "1d\nq\nn\n1p\nq\ny\n1p\n", stdout="two\n",
       stderr="Really quit? Really quit? "),
    ed("q after a whole write does not ask", "1d\nw\nq\n1p\n"),
    ed("q after writing a range still asks", "1d\n1w g\nq\nY\n",
       stderr="Really quit? "),
    ed("q at the end of input", "1d\nq\n", stderr="Really quit? "),
    ed("q with an address or argument", "1q\nqq\n",
       stderr=err("bad quit command", "bad quit command")),
    ed("a failed w leaves the buffer modified", "1d\nw /dev/full\nq\ny\n",
       stderr=err(f"/dev/full: {ENOSPC}") + "Really quit? ", status=1),
]


def run_special_cases():
    failed = 0
    ran = 0

    def report(name, ok, detail):
        nonlocal failed, ran
        ran += 1
        if not ok:
            failed += 1
            print(f"FAIL {name}: {detail}")

    name = "a failing standard output is reported with status 1"
    if not args.pattern or args.pattern in name:
        with open("/dev/full", "wb") as full:
            p = subprocess.run([args.pelmora, "ed"], executable=args.pelmora,
                               input=b"a\nx\n.\np\n", stdout=full,
                               stderr=subprocess.PIPE, timeout=30)
        report(name, p.returncode == 1 and
               p.stderr == f"ed: standard output: {ENOSPC}\n".encode(),
               f"status {p.returncode}, stderr {p.stderr!r}")

    # On a 64 KiB file system (run_on_small_fs) holding 40000 bytes of
    # text: name, the commands, and what they must print.
    small = 'head -c 40000 /dev/zero | tr "\\0" "\\n" > f && '
    for name, script, out, err in [
        # The text doubled to 80000 bytes: more than the file system has,
        # so the old text stays under both names.
        ("w on a full file system keeps the old file whole",
         'ln f h && cp f ../g && printf "\\$r ../g\\nw\\n" | "$0" ed -s f; '
         'echo "status $?"; ls; cmp f ../g && cmp h ../g && echo same',
         b"status 1\nf\nh\nsame\n", f"ed: f: {ENOSPC}\n".encode()),
        # No second copy fits beside the file; the file itself takes the
        # two bytes more.
        ("w on a nearly full file system writes the file in place",
         'printf "1a\\nx\\n.\\nw\\n" | "$0" ed -s f; echo "status $?"; ls; '
         'head -c 3 f; wc -c < f',
         b"status 0\nf\n\nx\n40002\n", b""),
    ]:
        if (not args.pattern or args.pattern in name) and have_namespaces():
            p = run_on_small_fs(args.pelmora, small + script)
            report(name, p.stdout == out and p.stderr == err,
                   f"stdout {p.stdout!r}, stderr {p.stderr!r}")
    name = "on a terminal the interrupt character drops the line"
    if not args.pattern or args.pattern in name:
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            THREE(work)
            s = PtySession(["ed", "-s", "-p", ": ", "f"], executable=args.pelmora, cwd=work)
            try:
                seen = s.expect(": ")
                s.send("\x03")
                seen += s.expect(": ")
                s.send("1p\r")
                seen += s.expect("one")
                seen += s.expect(": ")
                s.send("q\r")
                status = s.wait()
                seen += s.buffer
                report(name, status == 0 and b"does not exist" not in seen,
                       f"status {status}, output {seen!r}")
            except AssertionError as e:
                report(name, False, str(e))
    name = "w refuses a file its user may not write"
    if (not args.pattern or args.pattern in name) and have_namespaces():
        # As an ordinary user (no capabilities) the read-only file must
        # stay as it is.
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            THREE(work)
            os.chmod(work, 0o777)
            os.chmod(os.path.join(work, "f"), 0o444)
            p = subprocess.run(["unshare", "--user", "--map-user=1000", "--map-group=1000",
                                args.pelmora, "ed", "-s", "f"],
                               input=b"1d\nw\n", cwd=work, capture_output=True, timeout=30)
            with open(os.path.join(work, "f"), "rb") as f:
                data = f.read()
            report(name, p.returncode == 1 and data == b"one\ntwo\nthree\n"
                   and p.stderr == f"ed: f: {os.strerror(13)}\n".encode()
                   and os.listdir(work) == ["f"],
                   f"status {p.returncode}, stderr {p.stderr!r}, f {data!r}")

    print(f"{ran - failed}/{ran} special cases passed")
    return failed


failures = run_special_cases()
try:
    run_table(args, cases)
except SystemExit as e:
    failures += 1 if e.code else 0
sys.exit(1 if failures else 0)
