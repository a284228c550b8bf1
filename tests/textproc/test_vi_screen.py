#!/usr/bin/env python3
# vi on a pseudo-terminal, its screen read back through the harness's VT100
# model: the status line and the messages, refresh (scrolling, centring,
# tabs, control characters, long lines), a resize, ^C and ^Z, showmatch,
# the colon commands' messages, [Hit return to continue], files that are
# not regular, unreadable or read-only, ~/.exrc's permission rule and a
# write that fails on a full file system.
# ctest-labels: smoke
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, VtScreen, have_namespaces, main_args, ns_prefix  # noqa: E402

args = main_args()
for var in ("EXINIT", "LINES", "COLUMNS"):
    os.environ.pop(var, None)
ENOSPC = os.strerror(28)
EACCES = os.strerror(13)
HOME = tempfile.mkdtemp(prefix="pelt.home.")
atexit.register(shutil.rmtree, HOME, True)
failed = 0
ran = 0
sessions = []


class Vi:
    """vi on a pseudo-terminal with a screen model fed from its output."""

    def __init__(self, argv, cwd, rows=8, cols=60, env=None, prefix=None):
        e = {"HOME": HOME, "LC_ALL": "C"}
        e.update(env or {})
        if prefix:
            command, exe = prefix + [args.pelmora, "vi"] + argv, None
        else:
            command, exe = ["vi"] + argv, args.pelmora
        self.s = PtySession(command, executable=exe or shutil.which(command[0]), cwd=cwd, env=e,
                            rows=rows, cols=cols)
        self.scr = VtScreen(rows, cols)
        sessions.append(self)

    def send(self, keys):
        self.last_keys = keys
        self.s.send(keys.encode("latin-1") if isinstance(keys, str) else keys)
        return self

    def until(self, predicate):
        try:
            self.s.watch(self.scr, predicate)
        except AssertionError as e:
            raise AssertionError(f"after keys {getattr(self, 'last_keys', None)!r}: {e}") from None
        return self

    def status(self, text):
        """Waits until the status row reads text."""
        return self.until(lambda scr: scr.line(-1) == text)

    def shows(self, rows, status=None):
        """Waits until the top rows (and the status row) read as given."""
        def ok(scr):
            return scr.lines()[:len(rows)] == rows and (status is None or scr.line(-1) == status)
        return self.until(ok)

    def cursor(self, row, col):
        return self.until(lambda scr: (scr.row, scr.col) == (row, col))

    def quit(self, keys=":q!\r"):
        self.send(keys)
        status = self.s.wait()
        if status != 0:
            raise AssertionError(f"vi ended with status {status}")
        self.scr.feed(self.s.buffer)


def case(name):
    def wrap(fn):
        global failed, ran
        if args.pattern and args.pattern not in name:
            return fn
        ran += 1
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            try:
                fn(work)
            except AssertionError as e:
                failed += 1
                print(f"FAIL {name}: {e}")
            while sessions:
                v = sessions.pop()
                if v.s.status is None:
                    try:
                        os.kill(v.s.pid, signal.SIGKILL)
                        os.waitpid(v.s.pid, 0)
                        os.close(v.s.fd)
                    except OSError:
                        pass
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


LINES20 = "".join(f"line {i}\n" for i in range(1, 21))


def numbered(first, last):
    return [f"line {i}" for i in range(first, last + 1)]


@case("status line: name, [Modified], line and percentage; scrolling and centring")
def _(work):
    put(work, "f", LINES20)
    v = Vi(["f"], work)
    v.shows(numbered(1, 7), "- f 1/20 5%")
    # One line past the bottom scrolls by one; far away centres.
    v.send("7j").shows(numbered(2, 8), "- f 8/20 40%")
    v.send("G").shows(numbered(17, 20) + ["~", "~", "~"], "- f 20/20 100%")
    v.send("gg").shows(numbered(1, 7), "- f 1/20 5%")
    v.send("\x06").shows(numbered(7, 13), "- f 7/20 35%")      # ^F
    v.send("\x02").shows(numbered(1, 7), "- f 7/20 35%")        # ^B
    v.send("\x04").shows(numbered(4, 10), "- f 10/20 50%")     # ^D
    v.send("\x05\x05").shows(numbered(6, 12), "- f 10/20 50%")  # ^E twice
    v.send("\x19").shows(numbered(5, 11), "- f 10/20 50%")     # ^Y
    v.send("L").status("- f 11/20 55%")
    v.send("M").status("- f 8/20 40%")
    v.send("H").status("- f 5/20 25%")
    v.send("10Gz.").shows(numbered(7, 13), "- f 10/20 50%")
    v.send("z\r").shows(numbered(10, 16))
    v.send("z-").shows(numbered(4, 10))
    v.send("x").status("- f [Modified] 10/20 50%")
    v.send("u").status("Undo [0] restored 1 chars at position 63")
    v.send("k").status("- f 9/20 45%")
    # Line numbers after changes above and below the cursor.
    v.send("O\x1b").status("- f [Modified] 9/21 42%")
    v.send("G").status("- f [Modified] 21/21 100%")
    v.send("ggJ").status("- f [Modified] 1/20 5%")
    v.send("G").status("- f [Modified] 20/20 100%")
    v.send("5Gdd").status("Delete 1 lines (7 chars) from [D]")
    v.send("15G").status("- f [Modified] 15/19 78%")
    v.send("3GP").status("Put 1 lines (7 chars) from [D]")
    v.send("15G").status("- f [Modified] 15/20 75%")
    v.quit()


@case("no file: the status line, :w without a name, :w NAME names the text")
def _(work):
    v = Vi([], work)
    v.shows(["", "~", "~"], "- No file 1/1 100%")
    v.send("ihi\x1b").status("- No file [Modified] 1/1 100%")
    v.send(":w\r").status("No current filename")
    v.send(":w new\r").status("'new' 1L, 3C")
    v.send("\x07").status("- new 1/1 100%")
    v.quit(":q\r")
    if get(work, "new") != b"hi\n":
        raise AssertionError(f"new holds {get(work, 'new')!r}")


@case("refresh: tabs, control characters, long lines and the horizontal offset")
def _(work):
    digits = "0123456789" * 10
    put(work, "f", "\tx\n" + "a\x01b\x7fc\x9bd\n" + digits + "\n")
    v = Vi(["f"], work, cols=40)
    v.shows(["        x", "a^Ab^?c.d", digits[:40]])
    v.cursor(0, 7)  # on the tab's last column
    v.send("jj$").shows(["", "", digits[60:]]).cursor(2, 39)
    v.send("0").shows(["        x", "a^Ab^?c.d", digits[:40]]).cursor(2, 0)
    v.send(":set ts=4\r").shows(["    x"]).cursor(2, 0)
    v.send("k3l").cursor(1, 5)  # on the second column of ^?
    v.quit()


@case("a window size change redraws the whole screen in the new size")
def _(work):
    put(work, "f", LINES20)
    v = Vi(["f"], work)
    v.shows(numbered(1, 7), "- f 1/20 5%")
    v.s.resize(12, 40)
    v.scr.resize(12, 40)
    v.shows(numbered(1, 11), "- f 1/20 5%")
    v.send("G").shows(numbered(15, 20))
    # A colon command being typed is shown again in the new size.
    v.send(":s/line/l")
    v.status(":s/line/l")
    v.s.resize(10, 30)
    v.scr.resize(10, 30)
    v.until(lambda scr: scr.line(-1) == ":s/line/l" and scr.line(8) == "~")
    v.send("/\r").shows(numbered(15, 19) + ["l 20"])
    v.quit()


@case("messages of yank, delete, put, undo, registers and unknown keys")
def _(work):
    put(work, "f", "one\ntwo\nthree\nfour\n")
    v = Vi(["f"], work)
    v.send("3dd").status("Delete 3 lines (14 chars) from [D]")
    v.send("p").status("Put 3 lines (14 chars) from [D]")
    v.shows(["four", "one", "two", "three"])
    v.send("u").status("Undo [1] deleted 14 chars at position 5")
    v.send("\"ayy").status("Yank 1 lines (5 chars) from [a]")
    v.send("\"b2p").status("Nothing in register b")
    v.send("\"a2P").status("Put 2 lines (10 chars) from [a]")
    v.send("ywP").status("Put 0 lines (4 chars) from [D]")
    v.send("uuuuu").status("Already at oldest change")
    v.send("Q").status("'Q' is not implemented")
    v.send("\x01").status("'^A' is not implemented")
    v.send("gx").status("'gx' is not implemented")
    v.send("jxxxU").status("Undo 1 lines (4 chars) from [D]")
    v.quit()


@case("search: wrapping, Pattern not found, a bad pattern, no previous search")
def _(work):
    put(work, "f", "alpha\nbeta\ngamma\n")
    v = Vi(["f"], work)
    v.send("n").status("No previous search")
    v.send("/a$\r").status("- f 1/3 33%")
    v.send("n").status("- f 2/3 66%")
    v.send("n").status("- f 3/3 100%")
    v.send("n").status("search hit BOTTOM, continuing at TOP")
    v.send("N").status("search hit TOP, continuing at BOTTOM")
    v.send("/zz\r").status("Pattern not found")
    v.send("/\\(\r").until(lambda scr: scr.line(-1).startswith("bad search pattern '\\(': "))
    # Erasing past the start cancels: x is a command again.
    v.send("/ga\x7f\x7f\x7fx").shows(["alpha", "beta", "gamm"], "- f [Modified] 3/3 100%")
    v.quit()


@case("colon commands: their messages and errors")
def _(work):
    put(work, "f", "a1\nb2\na3\n")
    put(work, "g", "old\n")
    v = Vi(["f"], work, cols=70)
    v.send(":set\r").status("noautoindent noexpandtab noflash noignorecase noshowmatch tabstop=8")
    v.send(":set ai et fl ic sm ts=4\r:set all\r").status(
        "autoindent expandtab flash ignorecase showmatch tabstop=4")
    v.send(":set noai nofl bogus\r").status("bad option: bogus")
    v.send(":set ts=0\r").status("bad option: ts=0")
    v.send(":set\r").status("noautoindent expandtab noflash ignorecase showmatch tabstop=4")
    v.send(":9\r").status("Invalid range")
    v.send(":'q\r").status("Mark not set")
    v.send(":frob\r").status("'frob' is not implemented")
    v.send(":$=\r").status("3")
    v.send(":=\r").status("1")
    v.send(":w\r").status("'f' 3L, 9C")
    v.send(":w g\r").status("File exists (:w! overrides)")
    v.send(":2,3w g\r").status("'g' 2L, 6C")
    v.send(":%s/q/r/\r").status("No match")
    v.send(":%s/a/x/g\r").status("2 substitutions on 2 lines")
    v.send(":s/a\r").status(":s expression missing delimiters")
    v.send(":s/\\(/x/\r").status(":s bad search pattern")
    v.send(":q\r").status("No write since last change (:q! overrides)")
    v.send(":e g\r").status("No write since last change (:e! overrides)")
    v.send(":e! g\r").status("'g' 2L, 6C")
    v.send(":e new\r").status("'new' [New file] 0L, 0C")
    v.send(":r f\r").status("'f' 3L, 9C")
    v.send(":e #\r").status("No write since last change (:e! overrides)")
    v.send(":1f x\r").status("No address allowed on this command")
    v.send(":f other\r").status("- other [Modified] 2/4 50%")
    v.send(":n!\r").status("No more files to edit")
    v.send(":prev!\r").status("No previous files to edit")
    v.send(":version\r").until(lambda scr: scr.line(-1) != "No previous files to edit")
    v.send(":1,2y\r").status("Yank 2 lines (4 chars) into [D]")
    v.quit()


@case("read-only: -R, the [Readonly] flag and :w refused")
def _(work):
    put(work, "f", "abc\n")
    v = Vi(["-R", "f"], work)
    v.status("- f [Readonly] 1/1 100%")
    v.send("x:w\r").status("'f' is read only")
    v.send("ZZ").status("'f' is read only")
    v.quit()
    if get(work, "f") != b"abc\n":
        raise AssertionError("the file changed")


@case("several files: ZZ and :q say how many are left")
def _(work):
    put(work, "a", "a\n")
    put(work, "b", "b\n")
    v = Vi(["a", "b"], work)
    v.status("- a 1/1 100%")
    v.send(":q\r").status("1 more file(s) to edit")
    v.send("x").status("- a [Modified] 1/1 100%")
    v.send("ZZ").status("1 more file(s) to edit")
    v.send(":n\r").status("- b 1/1 100%")
    v.send(":prev\r").status("- a 1/1 100%")
    v.quit(":q!\r")


@case("[Hit return to continue] after :list, :features, :! and a long message")
def _(work):
    put(work, "f", "a\x01b\nc\n")
    v = Vi(["f"], work, cols=40)
    v.send(":%list\r").until(lambda scr: scr.lines()[-3:] == ["a^Ab$", "c$", "[Hit return to continue]"])
    v.send("\r").shows(["a^Ab", "c"], "- f 1/2 50%")
    v.send(":!exit 3\r").until(lambda scr: "shell returned 3" in scr.lines() and
                               scr.line(-1) == "[Hit return to continue]")
    v.send("\r").shows(["a^Ab", "c"])
    v.send(":!echo hi %\r").until(lambda scr: "hi f" in scr.lines())
    v.send("\r:features\r").until(lambda scr: scr.line(-1) == "[Hit return to continue]" and
                                  "\tAdapt to window re-sizes".expandtabs() in scr.lines())
    v.send("\r").shows(["a^Ab", "c"])
    # A message longer than the line waits too.
    v.send(":" + "x" * 40 + "\r").until(
        lambda scr: "".join(scr.lines()[-2:]).endswith("is not implemented[Hit return to continue]"))
    v.send("\r").shows(["a^Ab", "c"])
    v.quit()


@case("^C returns to command mode; ^Z stops vi, which redraws when continued")
def _(work):
    put(work, "f", "abc\n")
    v = Vi(["f"], work)
    v.send("ihello").status("I f 1/1 100%")
    v.send("\x03").status("- f [Modified] 1/1 100%")
    v.send("x").shows(["hellabc"])
    v.send(":s/a/b").status(":s/a/b")
    v.send("\x03").status("- f [Modified] 1/1 100%")
    v.send("\x1a")
    pid, st = os.waitpid(v.s.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(st):
        raise AssertionError(f"wait status {st}")
    v.until(lambda scr: not scr.alternate)
    os.kill(v.s.pid, signal.SIGCONT)
    v.shows(["hellabc"], "- f [Modified] 1/1 100%")
    if not v.scr.alternate:
        raise AssertionError("not back on the alternate screen")
    v.quit()


@case("showmatch shows the opening bracket while ) is typed")
def _(work):
    put(work, "f", "(ab\n")
    v = Vi(["f"], work)
    v.send(":set sm\rA").status("I f 1/1 100%")
    v.send(")").cursor(0, 0)
    v.cursor(0, 4)
    v.send("\x1b").shows(["(ab)"])
    v.quit(":wq\r")


@case("a directory, an unreadable and a read-only file")
def _(work):
    os.mkdir(os.path.join(work, "d"))
    v = Vi(["d"], work)
    v.status("'d' is not a regular file")
    v.quit()
    put(work, "ro", "abc\n", 0o444)
    v = Vi(["ro"], work)
    v.status("- ro [Readonly] 1/1 100%")
    v.quit()
    if not have_namespaces():
        return
    # As an ordinary user (no capabilities): a file that cannot be read is
    # shown empty and read-only, so it is not overwritten by mistake.
    put(work, "secret", "abc\n", 0o200)
    os.chmod(work, 0o777)
    v = Vi(["secret"], work, prefix=["unshare", "--user", "--map-user=1000", "--map-group=1000"])
    v.status(f"'secret' {EACCES}")
    v.send("ix\x1b").status("- secret [Readonly] [Modified] 1/1 100%")
    v.send(":w\r").status("'secret' is read only")
    v.quit()
    if get(work, "secret") != b"abc\n":
        raise AssertionError("the unreadable file changed")


@case("a ~/.exrc others may write, or another user's, is refused with a message")
def _(work):
    put(work, "f", "abc\n")
    exrc = put(HOME, ".exrc", "set ai\n", 0o666)
    try:
        v = Vi(["f"], work, cols=70)
        v.status(".exrc: permission denied")
        v.send(":set\r").status("noautoindent noexpandtab noflash noignorecase noshowmatch tabstop=8")
        v.quit()
        if os.geteuid() == 0:
            os.chmod(exrc, 0o644)
            os.chown(exrc, 1000, 1000)
            v = Vi(["f"], work, cols=70)
            v.status(".exrc: permission denied")
            v.quit()
    finally:
        os.unlink(exrc)


@case("a write on a full file system shows the failure and keeps the file")
def _(work):
    if not have_namespaces():
        return
    script = ('mkdir m && mount -t tmpfs -o size=64k tmpfs m && cd m && '
              'head -c 40000 /dev/zero | tr "\\0" "\\n" > f && cp f ../orig && '
              '"$0" vi f; cmp f ../orig && echo same; ls')
    v = Vi([], work, prefix=ns_prefix(mount=True) + ["sh", "-c", script])
    v.status("- f 1/40000 0%")
    # The text doubled does not fit in the 64 KiB.
    v.send(":r ../orig\r:w\r").status(f"'f' {ENOSPC}")
    v.send("ZZ").status(f"Write error: {ENOSPC}")
    v.quit()
    lines = v.scr.lines()
    if "same" not in lines or "f" not in lines:
        raise AssertionError("\n" + v.scr.dump())


@case("ZZ, :wq, :x and :w write into the file itself: its inode, links and holders")
def _(work):
    # As crontab -e needs: the file the editor was given keeps its inode,
    # so a descriptor opened on it before (here one appending) sees the
    # edit; another name sees it too; the attributes stay.
    for keys, names in [(k, n) for k in ("ZZ", ":wq\r", ":x\r", ":w\r:q\r")
                        for n in (["f"], ["f", "g"])]:
        f = put(work, "f", "one\ntwo\n")
        g = os.path.join(work, "g")
        if os.path.exists(g):
            os.unlink(g)
        if "g" in names:
            os.link(f, g)
        inode = os.stat(f).st_ino
        try:
            os.setxattr(f, "user.k", b"v")
            attributes = True
        except OSError:
            attributes = False
        holder = os.open(f, os.O_WRONLY | os.O_APPEND)
        try:
            v = Vi(["f"], work)
            v.status("- f 1/2 50%")
            v.send("ddOnew\x1b")
            v.quit(keys)
            os.write(holder, b"after\n")
        finally:
            os.close(holder)
        got = ([get(work, n) for n in names], [os.stat(os.path.join(work, n)).st_ino
                                               for n in names], sorted(os.listdir(work)))
        want = ([b"new\ntwo\nafter\n"] * len(names), [inode] * len(names), names)
        if got != want:
            raise AssertionError(f"after {keys!r}: {got}, expected {want}")
        if attributes and os.getxattr(f, "user.k") != b"v":
            raise AssertionError(f"after {keys!r}: the attribute is gone")


print(f"{ran - failed}/{ran} cases passed")
sys.exit(1 if failed or (ran == 0 and not args.pattern) else 0)
