#!/usr/bin/env python3
# No data lost when a system call fails: each applet that creates,
# replaces, truncates, renames or removes files runs its main path under
# strace's fault injection, with each file-related call failing in turn
# (EIO) and with the process killed at it.  After a failure the files are
# in the old state or the new one (or a state the applet's own rule allows,
# such as a failed copy removed, or the new text of an output written into
# the file itself cut short), nothing else is left in the directory, and a
# state other than the new one comes with a non-zero status and a message.
# After a kill the files are old or new (or such a cut-short text); only
# the new file waiting for its final rename may remain beside them.
#
# By default each call fails at its first and its last use; --sweep fails
# every use in turn and kills at every call (a longer run, by hand).
# ctest-labels: faults
import bz2
import concurrent.futures
import gzip
import io
import lzma
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import have_namespaces, main_args, ns_prefix, read_line, usable_strace  # noqa: E402


def extra(p):
    p.add_argument("--sweep", action="store_true", help="fail every use of every call")


args = main_args(extra)
STRACE, STRACE_MISSING = usable_strace()
CALLS = ["openat", "read", "write", "sendfile", "copy_file_range", "fsync", "fchmod", "fchown",
         "fdatasync", "ftruncate", "rename", "renameat", "renameat2", "link", "linkat", "unlink",
         "unlinkat", "close"]

OLD = "b\na\na\n"
NEW = "B\na\na\n"
PATCH = "--- f\n+++ f\n@@ -1,3 +1,3 @@\n-b\n+B\n a\n a\n"


def ANY(_data):
    """A file that may hold anything."""
    return True


def unpacks_to(module, text):
    """Compressed data that unpack to text."""
    def check(data):
        try:
            return module.decompress(data.encode("latin-1")) == text.encode()
        except Exception:
            return False
    return check


GZ = unpacks_to(gzip, OLD)
BZ2 = unpacks_to(bz2, OLD)
XZ_DATA = lzma.compress(NEW.encode(), format=lzma.FORMAT_XZ).decode("latin-1")
GZ_DATA = gzip.compress(NEW.encode(), mtime=0).decode("latin-1")
BZ2_DATA = bz2.compress(NEW.encode()).decode("latin-1")
LZMA_DATA = lzma.compress(NEW.encode(), format=lzma.FORMAT_ALONE).decode("latin-1")


def tar_of(name, text):
    """A ustar archive holding the one file name with text."""
    import tarfile
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo(name)
        info.size = len(text)
        info.mode = 0o644
        t.addfile(info, io.BytesIO(text.encode()))
    return out.getvalue().decode("latin-1")


TAR = tar_of("f", NEW)


def cpio_of(name, text):
    """A newc archive holding the one file name with text."""
    def entry(name, mode, data):
        fields = [1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        head = ("070701" + "".join(f"{v:08X}" for v in fields)).encode() + name.encode() + b"\0"
        head += b"\0" * (-len(head) % 4)
        return head + data + b"\0" * (-len(data) % 4)
    return (entry(name, 0o100644, text.encode()) + entry("TRAILER!!!", 0, b"")).decode("latin-1")


def zip_of(name, text):
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), text)
    return out.getvalue().decode("latin-1")


CPIO = cpio_of("f", NEW)
ZIP = zip_of("f", NEW)
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "archivers"))
from archtools import ar_bytes, deb_bytes, rpm_package  # noqa: E402

AR = ar_bytes([("f", NEW.encode())]).decode("latin-1")
# A source package: installed into the working directory.
RPM = rpm_package([("/f", 0o100644, NEW.encode(), 0, "root", "root")],
                  source_rpm=False).decode("latin-1")
LZO_DATA = subprocess.run([args.pelmora, "lzop", "-c"], input=NEW.encode(),
                          stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")


def lzo_of(text):
    """lzop data that unpack (by our own lzop, whose format the archiver
    tests check) to text."""
    def check(data):
        p = subprocess.run([args.pelmora, "lzop", "-dc"], input=data.encode("latin-1"),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return p.returncode == 0 and p.stdout == text.encode()
    return check


def same_size(text):
    def check(data):
        return len(data) == len(text)
    return check


ME = pwd.getpwuid(os.getuid()).pw_name

# dpkg's database (the directory stands in for /var/lib/dpkg): one package
# installed, a package holding no files to add.
DEB = deb_bytes("Package: demo\nVersion: 1.0\nArchitecture: all\n", {}).decode("latin-1")
STATUS = "Package: old\nStatus: install ok installed\nVersion: 1\n\n"
STATUS_NEW = STATUS + "Package: demo\nVersion: 1.0\nArchitecture: all\n" \
    "Status: install ok installed\n\n"


def dpkg_states():
    """Whatever the package's own files are, the status file is the old or
    the new one (the backup, a copy of the old, may be there already)."""
    import itertools
    states = []
    for status, listed, sums in itertools.product([STATUS, STATUS_NEW], [None, ANY], [None, ANY]):
        state = {"p.deb": DEB, "info/": ""}
        if listed:
            state["info/demo.list"] = listed
        if sums:
            state["info/demo.md5sums"] = sums
        states.append(dict(state, status=status))
        states.append(dict(state, status=status, **{"status.udeb.bak": STATUS}))
    return states

# Account files for passwd: bob's password is cleared, the day of the
# change written after it.
PASSWD = "root:x:0:0::/:/bin/sh\nbob:x:1000:1000::/:/bin/sh\n"
GROUP = "root:x:0:\nbob:x:1000:\n"
SHADOW = "root:*:19000:0:99999:7:::\nbob:$6$salt$hash:19000:0:99999:7:::\n"


def cleared_shadow(text):
    day = int(time.time()) // 86400
    return text in (SHADOW.replace("$6$salt$hash:19000", f":{d}") for d in (day, day - 1))


# Peers on loopback for the downloaders: an HTTP server, a TFTP server and
# pyftpdlib, each handing out NEW as "x".
def http_peer():
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(NEW)))
            self.end_headers()
            self.wfile.write(NEW.encode())

        def log_message(self, *_):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, *_):
            pass  # a client killed or failed on purpose

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tftp_peer():
    """Answers each read request with NEW as one DATA block from a port of
    its own and waits a little for the ACK (the client may have been made
    to fail)."""
    import socket
    import threading
    main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main.bind(("127.0.0.1", 0))

    def transfer(client):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(5)
            s.sendto(b"\0\3\0\1" + NEW.encode(), client)
            try:
                s.recvfrom(600)
            except OSError:
                pass

    def serve():
        while True:
            packet, client = main.recvfrom(600)
            if packet[:2] == b"\0\1":
                threading.Thread(target=transfer, args=(client,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return main.getsockname()[1]


FTP_SERVER = r"""
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
a = DummyAuthorizer()
a.add_anonymous(sys.argv[1])
FTPHandler.authorizer = a
s = FTPServer(("127.0.0.1", 0), FTPHandler)
print(s.address[1], flush=True)
s.serve_forever()
"""


def ftp_peer():
    """pyftpdlib serving a directory holding x (None without pyftpdlib)."""
    import atexit
    import importlib.util
    if importlib.util.find_spec("pyftpdlib") is None:
        return None
    top = tempfile.mkdtemp(prefix="pelt.faults.ftp.")
    with open(os.path.join(top, "x"), "w") as f:
        f.write(NEW)
    server = subprocess.Popen(["/usr/bin/python3", "-W", "ignore", "-c", FTP_SERVER, top],
                              stdout=subprocess.PIPE, text=True)
    atexit.register(lambda: (server.kill(), server.wait(), shutil.rmtree(top, True)))
    return int(read_line(server.stdout, "the ftp server's port"))


HTTP_PORT = http_peer()
TFTP_PORT = tftp_peer()
FTP_PORT = ftp_peer()
# compress's data for uncompress (ncompress, from scripts/deps).
COMPRESS = shutil.which("compress")
Z_DATA = subprocess.run([COMPRESS, "-c", "-f"], input=NEW.encode(), stdout=subprocess.PIPE,
                        check=True).stdout.decode("latin-1") if COMPRESS else None
# A package holding the one file f, for dpkg-deb -x.
DEB_F = deb_bytes("Package: f\nVersion: 1.0\nArchitecture: all\n",
                  {"/f": NEW.encode()}).decode("latin-1")


# depmod's tree: one module; its three lists, old and new.
KO = ("\x7fELF\x01\x01\x01" + "\0" * 9 + "alias=x:y\0depends=\0__ksymtab_s\0")
MODS = "lib/modules/1.2.3/"
DEPMOD_OLD = {MODS + n: "old\n" for n in ("modules.dep", "modules.alias", "modules.symbols")}
DEPMOD_NEW = {MODS + "modules.dep": "k.ko:\n", MODS + "modules.alias": "alias x:y k\n",
              MODS + "modules.symbols": "alias symbol:s k\n"}
DEPMOD_TREE = {"lib/": "", "lib/modules/": "", MODS: "", MODS + "k.ko": KO}


def old_or_new(old, new):
    return lambda data: data in (old, new)


DEPMOD_EITHER = dict(DEPMOD_TREE, **{n: old_or_new(DEPMOD_OLD[n], DEPMOD_NEW[n]) for n in DEPMOD_OLD})


def tar_holding(name, text):
    """A tar archive whose one member name holds text."""
    def check(data):
        import tarfile
        try:
            with tarfile.open(fileobj=io.BytesIO(data.encode("latin-1"))) as t:
                return t.getnames() == [name] and t.extractfile(name).read() == text.encode()
        except Exception:
            return False
    return check


# The calls that change files: a kill anywhere else cannot matter more
# than at the nearest of these (--sweep kills at every call).
CHANGING = {"write", "sendfile", "copy_file_range", "fsync", "fdatasync", "fchmod", "fchown", "ftruncate",
            "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat"}
# The calls of a copy once its destination was truncated.
COPYING = {"read", "write", "sendfile", "copy_file_range", "close"}


class Row:
    """One applet's main path: the files before, the command, the files
    after; error_states and kill_states add what its own rules allow."""

    def __init__(self, name, argv, before, after, stdin=b"", error_states=(),
                 kill_states=(), fixed=(), partial_calls=None, partial_states=(),
                 quiet_ends=(), as_etc=False, also_done=(), must_report=(), mount_at=None,
                 skip_calls=(), follow=True, ends_only=()):
        self.name = name
        self.argv = argv
        self.before = before
        self.after = after
        self.stdin = stdin
        self.error_states = [before, after] + list(error_states)
        self.kill_states = [before, after] + list(kill_states)
        self.fixed = set(fixed)  # names that are not the applet's to change
        # States allowed only when the failing call came once the applet had
        # begun to write its output (a partial copy removed).
        self.partial_calls = set(partial_calls or ())
        self.partial_states = list(partial_states)
        # (call, use) failures after which the applet's own rule is to end
        # with status 0, nothing changed.
        self.quiet_ends = set(quiet_ends)
        # Other states a successful run may end in (a warning given).
        self.done_states = [after] + list(also_done)
        # The directory is bind-mounted over /etc (or mount_at) in a private
        # namespace.
        self.mount_at = "/etc" if as_etc else mount_at
        # Calls whose failure must end in a non-zero status even though the
        # files cannot show it (a sync that did not happen).
        self.must_report = set(must_report)
        # Calls not made to fail: an injected close failure leaves the
        # descriptor open (the kernel always lets it go), so a pipe between
        # the applet's processes would never end.
        self.skip_calls = set(skip_calls)
        # Whether the applet's child processes are traced (and made to fail)
        # too.  strace counts the uses of a call per process, so with a
        # child feeding the applet "the first write" fails in each of them.
        self.follow = follow
        # Calls failed at their first and last use only, even in a sweep:
        # the closes of an applet that talks to its helpers through pipes
        # (an injected close failure keeps a pipe open, see skip_calls).
        self.ends_only = set(ends_only)


def kept(state, **more):
    return {**state, **more}


def cut_short(text):
    """A beginning of text: a named output (written into the file itself,
    cut to zero first) stopped while its new text was written."""
    return lambda got: text.startswith(got)


def named_output(name, argv, before, new, **kw):
    """A row writing the named output f: old, new, or the new text cut short."""
    stopped = [{"f": cut_short(new)}]
    return Row(name, argv, before, {"f": new}, error_states=stopped, kill_states=stopped, **kw)


ROWS = [
    Row("sed -i", ["sed", "-i", "s/b/B/", "f"], {"f": OLD}, {"f": NEW}),
    Row("sed -i.bak", ["sed", "-i.bak", "s/b/B/", "f"], {"f": OLD},
        {"f": NEW, "f.bak": OLD},
        # A backup made before a failed rename stays: a copy of the old file.
        error_states=[{"f": OLD, "f.bak": OLD}], kill_states=[{"f": OLD, "f.bak": OLD}]),
    Row("patch", ["patch", "f", "p.diff"], {"f": OLD, "p.diff": PATCH},
        {"f": NEW, "p.diff": PATCH}, fixed=["p.diff"]),
    # A file ed cannot read ends it at once, with status 0 (the load makes
    # two reads: the data and the end of the file).
    named_output("ed w", ["ed", "-s", "f"], {"f": OLD}, NEW, stdin=b"1s/b/B/\nw\nq\n",
                 quiet_ends=[("openat", 1), ("read", 1), ("read", 2)]),
    named_output("vi :w", ["vi", "f"], {"f": OLD}, NEW, stdin=b":s/b/B/\r:wq\r"),
    named_output("sort -o", ["sort", "-o", "f", "f"], {"f": OLD}, "a\na\nb\n"),
    named_output("uniq OUTPUT", ["uniq", "f", "f"], {"f": OLD}, "b\na\n"),
    # One line: the shuffle cannot change it.
    named_output("shuf -o", ["shuf", "-o", "f", "f"], {"f": "b\n"}, "b\n"),
    Row("unix2dos", ["unix2dos", "f"], {"f": OLD}, {"f": "b\r\na\r\na\r\n"}),
    Row("dos2unix", ["dos2unix", "f"], {"f": "b\r\na\r\n"}, {"f": "b\na\n"}),
    Row("mv", ["mv", "a", "f"], {"a": NEW, "f": OLD}, {"f": NEW}),
    Row("rm", ["rm", "f"], {"f": OLD}, {}),
    Row("ln -f", ["ln", "-f", "a", "f"], {"a": NEW, "f": OLD}, {"a": NEW, "f": NEW}),
    Row("truncate", ["truncate", "-s", "2", "f"], {"f": OLD}, {"f": OLD[:2]}),
    Row("touch", ["touch", "g"], {"f": OLD}, {"f": OLD, "g": ""}),
    # Copies write the destination in place: a copy that failed part way
    # is removed, a destination never written (opening or truncating it
    # failed) stays; a kill may leave part of a copy.
    Row("cp", ["cp", "a", "f"], {"a": NEW, "f": OLD}, {"a": NEW, "f": NEW},
        partial_calls=COPYING, partial_states=[{"a": NEW}],
        kill_states=[{"a": NEW, "f": ANY}], fixed=["a"]),
    # install puts a new file in the destination's place once it is whole.
    Row("install", ["install", "-m", "644", "a", "f"], {"a": NEW, "f": OLD},
        {"a": NEW, "f": NEW}, fixed=["a"]),
    # Filters that write their output file directly: whatever is there
    # after a failure has been reported.
    Row("tee", ["tee", "f"], {"f": OLD}, {"f": NEW}, stdin=NEW.encode(),
        error_states=[{"f": ANY}], kill_states=[{"f": ANY}]),
    Row("time -o", ["time", "-o", "f", "-f", "x", "true"], {"f": OLD}, {"f": "x\n"},
        error_states=[{"f": ANY}], kill_states=[{"f": ANY}]),
    Row("dd", ["dd", "if=a", "of=f", "status=none"], {"a": NEW, "f": OLD}, {"a": NEW, "f": NEW},
        error_states=[{"a": NEW, "f": ANY}], kill_states=[{"a": NEW, "f": ANY}], fixed=["a"]),
    # uudecode's file takes the name once it is whole.
    Row("uudecode", ["uudecode", "u"], {"u": "begin 644 g\n&0@IA\"F$*\n`\nend\n"},
        {"u": "begin 644 g\n&0@IA\"F$*\n`\nend\n", "g": NEW}, fixed=["u"]),
    # shred overwrites in place: after a failure (reported) the file holds
    # anything; with -u it is removed only once overwritten.
    Row("shred", ["shred", "-n", "1", "f"], {"f": OLD}, {"f": same_size(OLD)},
        error_states=[{"f": ANY}], kill_states=[{"f": ANY}], must_report=["fdatasync"]),
    Row("shred -u", ["shred", "-u", "-n", "1", "f"], {"f": OLD}, {},
        error_states=[{"f": ANY}], kill_states=[{"f": ANY}], must_report=["fdatasync"]),
    # crontab: the spool (here the working directory) gets the new table
    # through a ".new" file renamed over the old one; cron.update tells crond.
    # Telling crond is only warned about when it fails.
    Row("crontab", ["crontab", "-c", ".", "-"], {ME: OLD}, {ME: NEW, "cron.update": ME + "\n"},
        stdin=NEW.encode(), error_states=[{ME: NEW}, {ME: NEW, "cron.update": ""}],
        kill_states=[{ME: NEW}, {ME: NEW, "cron.update": ""}],
        also_done=[{ME: NEW}, {ME: NEW, "cron.update": ""}]),
    # The account-file updater: the old file keeps a second name ("-") made
    # before the copy; the "+" file is the lock another update waits on, so
    # a kill may leave it (a later update then fails after three seconds).
    Row("passwd -d", ["passwd", "-d", "bob"], {"passwd": PASSWD, "group": GROUP, "shadow": SHADOW},
        {"passwd": PASSWD, "group": GROUP, "shadow": cleared_shadow, "shadow-": SHADOW},
        error_states=[{"passwd": PASSWD, "group": GROUP, "shadow": SHADOW, "shadow-": SHADOW}],
        kill_states=[{"passwd": PASSWD, "group": GROUP, "shadow": SHADOW, "shadow-": SHADOW},
                     {"passwd": PASSWD, "group": GROUP, "shadow": SHADOW, "shadow-": SHADOW,
                      "shadow+": ANY},
                     {"passwd": PASSWD, "group": GROUP, "shadow": SHADOW, "shadow+": ANY}],
        # A backup that cannot be made is only warned about.
        also_done=[{"passwd": PASSWD, "group": GROUP, "shadow": cleared_shadow}], as_etc=True),
    # Compressors: the plain file is removed only once the compressed one
    # is whole (when that removal fails, both stay).
    Row("gzip", ["gzip", "f"], {"f": OLD}, {"f.gz": GZ}, error_states=[{"f": OLD, "f.gz": GZ}],
        kill_states=[{"f": OLD, "f.gz": ANY}]),
    Row("bzip2", ["bzip2", "f"], {"f": OLD}, {"f.bz2": BZ2},
        error_states=[{"f": OLD, "f.bz2": BZ2}], kill_states=[{"f": OLD, "f.bz2": ANY}]),
    # lzop keeps the plain file.
    Row("lzop", ["lzop", "f"], {"f": OLD}, {"f": OLD, "f.lzo": lzo_of(OLD)}, fixed=["f"],
        kill_states=[{"f": OLD, "f.lzo": ANY}]),
    # Decompressors, the same rule the other way round.
    Row("lzop -d", ["lzop", "-d", "f.lzo"], {"f.lzo": LZO_DATA}, {"f.lzo": LZO_DATA, "f": NEW},
        kill_states=[{"f.lzo": LZO_DATA, "f": ANY}], fixed=["f.lzo"]),
    Row("gunzip", ["gunzip", "f.gz"], {"f.gz": GZ_DATA}, {"f": NEW},
        error_states=[{"f.gz": GZ_DATA, "f": NEW}], kill_states=[{"f.gz": GZ_DATA, "f": ANY}]),
    Row("unxz", ["unxz", "f.xz"], {"f.xz": XZ_DATA}, {"f": NEW},
        error_states=[{"f.xz": XZ_DATA, "f": NEW}], kill_states=[{"f.xz": XZ_DATA, "f": ANY}]),
    Row("bunzip2", ["bunzip2", "f.bz2"], {"f.bz2": BZ2_DATA}, {"f": NEW},
        error_states=[{"f.bz2": BZ2_DATA, "f": NEW}], kill_states=[{"f.bz2": BZ2_DATA, "f": ANY}]),
    Row("unlzma", ["unlzma", "f.lzma"], {"f.lzma": LZMA_DATA}, {"f": NEW},
        error_states=[{"f.lzma": LZMA_DATA, "f": NEW}],
        kill_states=[{"f.lzma": LZMA_DATA, "f": ANY}]),
    # Archive extractors remove an existing file before they make the
    # member anew (so a link or a read-only file is replaced, never written
    # through): after a failure past that removal the member is missing,
    # which is reported; the archive still holds it.
    Row("tar -x", ["tar", "-xf", "a.tar"], {"a.tar": TAR, "f": OLD}, {"a.tar": TAR, "f": NEW},
        error_states=[{"a.tar": TAR}, {"a.tar": TAR, "f": ANY}], kill_states=[{"a.tar": TAR},
                                                                           {"a.tar": TAR, "f": ANY}],
        fixed=["a.tar"]),
    Row("cpio -i", ["cpio", "-i", "-u"], {"f": OLD}, {"f": NEW}, stdin=CPIO.encode("latin-1"),
        error_states=[{}, {"f": ANY}], kill_states=[{}, {"f": ANY}]),
    Row("unzip", ["unzip", "-o", "-q", "a.zip"], {"a.zip": ZIP, "f": OLD}, {"a.zip": ZIP, "f": NEW},
        error_states=[{"a.zip": ZIP}, {"a.zip": ZIP, "f": ANY}],
        kill_states=[{"a.zip": ZIP}, {"a.zip": ZIP, "f": ANY}], fixed=["a.zip"]),
    # ar x makes new files only (an existing one is an error).
    Row("ar x", ["ar", "x", "a.ar"], {"a.ar": AR}, {"a.ar": AR, "f": NEW},
        error_states=[{"a.ar": AR}, {"a.ar": AR, "f": ANY}],
        kill_states=[{"a.ar": AR}, {"a.ar": AR, "f": ANY}], fixed=["a.ar"]),
    Row("dpkg -i", ["dpkg", "-i", "p.deb"], {"p.deb": DEB, "info/": "", "status": STATUS},
        {"p.deb": DEB, "info/": "", "info/demo.list": "/.\n", "info/demo.md5sums": "",
         "status": STATUS_NEW, "status.udeb.bak": STATUS},
        error_states=dpkg_states(), kill_states=dpkg_states(), fixed=["p.deb"],
        mount_at="/var/lib/dpkg", ends_only=["close"]),
    # rpm -i writes each file through a temporary name renamed over the old.
    Row("rpm -i", ["rpm", "-i", "p.rpm"], {"p.rpm": RPM, "f": OLD}, {"p.rpm": RPM, "f": NEW},
        fixed=["p.rpm"]),
    # dpkg-deb -x makes new files only (an existing one is an error).  A
    # child feeds it the data member: only the extracting process fails.
    Row("dpkg-deb -x", ["dpkg-deb", "-x", "p.deb", "."], {"p.deb": DEB_F},
        {"p.deb": DEB_F, "f": NEW}, error_states=[{"p.deb": DEB_F}, {"p.deb": DEB_F, "f": ANY}],
        kill_states=[{"p.deb": DEB_F}, {"p.deb": DEB_F, "f": ANY}], fixed=["p.deb"],
        skip_calls=["close"], follow=False),
    # tar -c writes its archive in place: after a failure (reported) it
    # holds anything.
    Row("tar -c", ["tar", "-cf", "a.tar", "f"], {"f": NEW, "a.tar": OLD},
        {"f": NEW, "a.tar": tar_holding("f", NEW)}, error_states=[{"f": NEW, "a.tar": ANY}],
        kill_states=[{"f": NEW, "a.tar": ANY}], fixed=["f"]),
    # depmod replaces each of its lists whole, one after the other; a
    # module it cannot read is skipped (its rule), so the lists are empty.
    Row("depmod", ["depmod", "-b", ".", "1.2.3"], dict(DEPMOD_TREE, **DEPMOD_OLD),
        dict(DEPMOD_TREE, **DEPMOD_NEW), error_states=[DEPMOD_EITHER], kill_states=[DEPMOD_EITHER],
        fixed=[MODS + "k.ko"], also_done=[dict(DEPMOD_TREE, **{n: "" for n in DEPMOD_OLD})]),
    # The formatters write their structures into the file in place: after
    # a failure (reported) it holds anything.
    Row("mkswap", ["mkswap", "f"], {"f": "\0" * 40960},
        {"f": lambda d: len(d) == 40960 and d[4086:4096] == "SWAPSPACE2"},
        error_states=[{"f": ANY}], kill_states=[{"f": ANY}]),
    Row("mkdosfs", ["mkdosfs", "f"], {"f": "\0" * 1048576},
        {"f": lambda d: len(d) == 1048576 and d[510:512] == "\x55\xaa"},
        error_states=[{"f": ANY}], kill_states=[{"f": ANY}]),
    # The downloaders write their output file in place, as tee does; a
    # failed tftp get removes the file it created or truncated.
    Row("wget -O", ["wget", "-q", "-O", "f", f"http://127.0.0.1:{HTTP_PORT}/x"], {"f": OLD},
        {"f": NEW}, error_states=[{"f": ANY}], kill_states=[{"f": ANY}]),
    Row("tftp -g", ["tftp", "-g", "-l", "f", "-r", "x", "127.0.0.1", str(TFTP_PORT)], {"f": OLD},
        {"f": NEW}, error_states=[{}], kill_states=[{"f": ANY}]),
]
if FTP_PORT:
    ROWS.append(Row("ftpget", ["ftpget", "-P", str(FTP_PORT), "127.0.0.1", "f", "x"], {"f": OLD},
                    {"f": NEW}, error_states=[{"f": ANY}], kill_states=[{"f": ANY}]))
if Z_DATA:
    ROWS.append(Row("uncompress", ["uncompress", "f.Z"], {"f.Z": Z_DATA}, {"f": NEW},
                    error_states=[{"f.Z": Z_DATA, "f": NEW}],
                    kill_states=[{"f.Z": Z_DATA, "f": ANY}]))


def files_of(work):
    """{name: text} of the files under work (a directory is "name/": "")."""
    state = {}
    for top, dirs, files in os.walk(work):
        rel = os.path.relpath(top, work)
        prefix = "" if rel == "." else rel + "/"
        for d in dirs:
            state[prefix + d + "/"] = ""
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                state[prefix + name] = f.read().decode("latin-1")
    return state


def matches(state, want):
    if set(state) != set(want):
        return False
    for name, text in want.items():
        if not (text(state[name]) if callable(text) else state[name] == text):
            return False
    return True


def describe(state):
    return {n: (t if len(t) < 40 else t[:40] + "...") for n, t in state.items()}


def run(row, work, inject=None, trace=None):
    argv = [STRACE, "-f", "-qq"] if row.follow else [STRACE, "-qq"]
    if trace:
        argv += ["-o", trace, "-e", "trace=" + ",".join(CALLS)]
    else:
        # (strace tampers only with the calls it traces.)
        argv += ["-o", "/dev/null", "-e", "trace=" + inject.split(":")[0]]
    if inject:
        argv += ["-e", "inject=" + inject]
    argv += [args.pelmora] + row.argv
    if row.mount_at:
        argv = ns_prefix(mount=True) + ["sh", "-c", f'mount --bind "$PWD" {row.mount_at} && exec "$@"',
                                        "sh"] + argv
    env = dict(os.environ, LC_ALL="C")
    p = subprocess.run(argv, input=row.stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=work, env=env, timeout=60)
    if p.returncode == -1:
        # A hangup nobody here sent (seen once in a two-core run, rows in
        # parallel under strace): the same case once more from the start.
        prepare(row, work)
        p = subprocess.run(argv, input=row.stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=work, env=env, timeout=60)
    return p


def prepare(row, work):
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    for name, text in sorted(row.before.items()):
        if name.endswith("/"):
            os.makedirs(os.path.join(work, name), exist_ok=True)
            continue
        with open(os.path.join(work, name), "wb") as f:
            f.write(text.encode("latin-1"))


def count_calls(row, work):
    """How often the normal run makes each call (and whether it ends in the
    new state)."""
    prepare(row, work)
    log = work + ".trace"
    p = run(row, work, trace=log)
    counts = {}
    with open(log) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) < 2 or parts[1].startswith(("<...", "+++", "---")):
                continue
            call = parts[1].split("(", 1)[0]
            counts[call] = counts.get(call, 0) + 1
    problem = None
    if p.returncode != 0 or not matches(files_of(work), row.after):
        problem = f"the normal run: status {p.returncode}, {p.stderr!r}, " \
                  f"files {describe(files_of(work))}"
    return counts, problem


def check_error(row, call, when, state, p):
    if p.returncode == 0 and (call, when) in row.quiet_ends and matches(state, row.before):
        return None
    if p.returncode == 0 and call in row.must_report:
        return f"a failed {call} not reported"
    if p.returncode == 0:
        return None if any(matches(state, s) for s in row.done_states) \
            else "status 0 but not the new state"
    if not p.stderr:
        return "a failure without a message"
    allowed = row.error_states + (row.partial_states if call in row.partial_calls else [])
    if not any(matches(state, s) for s in allowed):
        return "the files are neither old nor new"
    return None


def check_kill(row, _call, _when, state, p):
    if p.returncode == 0:
        return None if any(matches(state, s) for s in row.done_states) \
            else "status 0 but not the new state"
    new_texts = [t for t in row.after.values() if isinstance(t, str)]
    for s in row.kill_states:
        if matches(state, s):
            return None
        # The new file made whole, waiting for its rename.
        extra_names = set(state) - set(s)
        if len(extra_names) == 1 and set(s) <= set(state) and \
                matches({n: state[n] for n in s}, s) and \
                state[next(iter(extra_names))] in new_texts:
            return None
    return "the files are neither old nor new"


def main():
    if not STRACE:
        print(STRACE_MISSING)
        return 0
    top = tempfile.mkdtemp(prefix="pelt.faults.")
    namespaces = have_namespaces()

    def sweep_row(index, row):
        """Runs one row in a directory of its own; (runs, failures, report)."""
        lines = []
        work = os.path.join(top, str(index))
        os.mkdir(work)
        if row.mount_at and not namespaces:
            return 0, 0, [f"SKIP {row.name}: no namespaces"]
        counts, problem = count_calls(row, work)
        if problem:
            return 1, 1, [f"FAIL {row.name}: {problem}"]
        runs, failed = 1, 0
        for call in CALLS:
            if call in row.skip_calls:
                continue
            n = counts.get(call, 0)
            sweep = args.sweep and call not in row.ends_only
            # (A call the normal run never makes is not tried.)
            whens = range(1, n + 1) if sweep else sorted({1, n}) if n else []
            for when in whens:
                for kind, how, check in (("EIO", "error=EIO", check_error),
                                         ("SIGKILL", "signal=KILL", check_kill)):
                    if kind == "SIGKILL" and call not in CHANGING and not args.sweep:
                        continue
                    prepare(row, work)
                    runs += 1
                    try:
                        p = run(row, work, inject=f"{call}:{how}:when={when}")
                    except subprocess.TimeoutExpired:
                        failed += 1
                        lines.append(f"FAIL {row.name}, {call} #{when} of {n} {kind}: "
                                     "no end within 60 s")
                        continue
                    state = files_of(work)
                    problem = check(row, call, when, state, p)
                    if problem:
                        failed += 1
                        lines.append(f"FAIL {row.name}, {call} #{when} of {n} {kind}: {problem}\n"
                                     f"  status {p.returncode}, stderr {p.stderr[-200:]!r}\n"
                                     f"  files {describe(state)}")
        return runs, failed, lines

    # The rows are independent: a few run at once (each waits on strace
    # and the applet most of the time).
    rows = [(i, r) for i, r in enumerate(ROWS) if not args.pattern or args.pattern in r.name]
    failed = runs = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            for row_runs, row_failed, lines in pool.map(lambda ir: sweep_row(*ir), rows):
                runs += row_runs
                failed += row_failed
                for line in lines:
                    print(line)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print(f"{runs - failed}/{runs} runs passed")
    return 1 if failed else 0


sys.exit(main())
