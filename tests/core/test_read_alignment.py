#!/usr/bin/env python3
# Readers that take a file in large blocks read it into page-aligned
# memory: the kernel copies from the page cache, which is page-aligned, and
# on some processors that copy is several times slower into a destination a
# few bytes past a page boundary.  The times cannot show it on a processor
# without that cost, so each row runs under strace and looks at the reads
# themselves: every read of the input file that asks for more than a page
# and gets data must land on a page boundary, and there must be such reads.
# A reader that appends to what it holds keeps its reads whole pages long,
# so that the next read lands on a boundary too: the inputs are regular
# files, whose reads return all they ask for until the end.
import bz2
import gzip
import io
import lzma
import os
import random
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import PtySession, in_share, main_args, usable_strace  # noqa: E402

args = main_args()
STRACE, STRACE_MISSING = usable_strace()
PAGE = os.sysconf("SC_PAGE_SIZE")


def make_inputs(work):
    """The input files, somewhat over a MiB each, of sizes that are not
    whole pages; text lines of many lengths, so that the line readers carry
    a part line from one block to the next."""
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "needle", "x", "0123456789", "zeta eta theta"]
    lines = []
    size = 0
    while size < (1 << 20) + 4321:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(0, 30))) + "\n"
        lines.append(line)
        size += len(line)
    text = "".join(lines).encode()
    binary = rng.randbytes((1 << 20) + 777)
    numbers = "".join(f"{n}\n" for n in range(1, 200000)).encode()
    first = text.split(b"\n", 1)[0]
    change = b"--- target\n+++ target\n@@ -1 +1 @@\n-" + first + b"\n+changed\n"
    files = {"text": text, "text2": text, "target": text, "change.diff": change,
             "binary": binary, "numbers": numbers,
             "text.gz": gzip.compress(text), "text.bz2": bz2.compress(text),
             "text.xz": lzma.compress(text, preset=0),
             "text.lzma": lzma.compress(text, format=lzma.FORMAT_ALONE, preset=0)}
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("member")
        info.size = len(binary)
        t.addfile(info, io.BytesIO(binary))
    files["archive.tar"] = tar.getvalue()
    for name, method in (("archive.zip", zipfile.ZIP_STORED),
                         ("deflated.zip", zipfile.ZIP_DEFLATED)):
        zipped = io.BytesIO()
        with zipfile.ZipFile(zipped, "w", method) as z:
            z.writestr("member", text)
        files[name] = zipped.getvalue()
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    # lzop's own format, made by the applet under test (its compressing
    # side has a row of its own).
    with open(os.path.join(work, "text"), "rb") as src, \
            open(os.path.join(work, "text.lzo"), "wb") as dst:
        subprocess.run([args.pelmora, "lzop", "-c"], stdin=src, stdout=dst, check=True)


# (name, argv with {IN} for the input's path, input file, how the input
#  comes: False as an operand, True as standard input, "terminal" as an
#  operand with a terminal as standard input)
ROWS = [
    ("md5sum", ["md5sum", "{IN}"], "binary", False),
    ("md5sum stdin", ["md5sum"], "binary", True),
    ("sha1sum stdin", ["sha1sum"], "binary", True),
    ("sha256sum stdin", ["sha256sum"], "binary", True),
    ("sha512sum stdin", ["sha512sum"], "binary", True),
    ("sha3sum", ["sha3sum", "{IN}"], "binary", False),
    ("sort", ["sort", "{IN}"], "text", False),
    ("sort stdin", ["sort"], "text", True),
    ("shuf stdin", ["shuf"], "text", True),
    ("od stdin", ["od"], "binary", True),
    ("hexdump -C", ["hexdump", "-C", "{IN}"], "binary", False),
    ("xxd", ["xxd", "{IN}"], "binary", False),
    ("gzip -c stdin", ["gzip", "-c"], "text", True),
    ("gunzip -c", ["gunzip", "-c", "{IN}"], "text.gz", False),
    ("zcat stdin", ["zcat"], "text.gz", True),
    ("bzip2 -c stdin", ["bzip2", "-c"], "text", True),
    ("xz -dc", ["xz", "-dc", "{IN}"], "text.xz", False),
    ("lzop -c stdin", ["lzop", "-c"], "text", True),
    ("lzop -dc", ["lzop", "-dc", "{IN}"], "text.lzo", False),
    ("tar -xOf", ["tar", "-xOf", "{IN}"], "archive.tar", False),
    ("tar -tf stdin", ["tar", "-tf", "-"], "archive.tar", True),
    ("unzip -p", ["unzip", "-p", "{IN}"], "archive.zip", False),
    ("unzip -p deflated", ["unzip", "-p", "{IN}"], "deflated.zip", False),
    ("sed stdin", ["sed", "s/a/b/"], "text", True),
    ("sed", ["sed", "-n", "$=", "{IN}"], "text", False),
    ("awk stdin", ["awk", "{n += NF} END {print n}"], "text", True),
    ("grep -c", ["grep", "-c", "needle", "{IN}"], "text", False),
    ("uniq stdin", ["uniq"], "text", True),
    ("fold", ["fold", "-w", "30", "{IN}"], "text", False),
    ("wc", ["wc", "{IN}"], "text", False),
    ("wc -l stdin", ["wc", "-l"], "text", True),
    ("head -n", ["head", "-n", "100000000", "{IN}"], "text", False),
    ("tail -n stdin", ["tail", "-n", "20000"], "text", True),
    ("tail -c", ["tail", "-c", "900000", "{IN}"], "binary", False),
    ("tac", ["tac", "{IN}"], "text", False),
    ("tr stdin", ["tr", "a-z", "A-Z"], "text", True),
    ("tee stdin", ["tee"], "binary", True),
    ("base64", ["base64", "{IN}"], "binary", False),
    ("cmp", ["cmp", "{IN}", "{WORK}/text2"], "text", False),
    ("diff", ["diff", "{IN}", "{WORK}/text2"], "text", False),
    ("dd bs=64k", ["dd", "if={IN}", "of=/dev/null", "bs=64k"], "binary", False),
    ("unlzma -c stdin", ["unlzma", "-c"], "text.lzma", True),
    ("bc", ["bc", "{IN}"], "numbers", False),
    ("bc stdin", ["bc"], "numbers", True),
    ("patch", ["patch", "{IN}", "{WORK}/change.diff"], "target", False),
    ("ed", ["ed", "{IN}"], "text", False),
    # vi wants a terminal: it runs on one and is told to quit.
    ("vi", ["vi", "{IN}"], "text", "terminal"),
]

CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\w+)")
FORKS = ("clone", "clone3", "fork", "vfork")
TRACED = "trace=openat,read,pread64,dup,dup2,dup3,close,clone,clone3,fork,vfork"
RAW = "raw=read,pread64"


def large_reads(log, in_path, stdin):
    """(address, asked, got) of the reads of the input asking for more than
    a page, from strace's logs of the TRACED calls (one log per process,
    the reads' arguments raw), following the input's descriptors through
    dup, close and fork."""
    logs = {name.rsplit(".", 1)[1]: os.path.join(os.path.dirname(log), name)
            for name in os.listdir(os.path.dirname(log))
            if name.startswith(os.path.basename(log) + ".")}
    calls = {}
    for pid, path in logs.items():
        with open(path) as f:
            calls[pid] = [m.groups() for m in map(CALL.match, f) if m]
    children = {str(int(result, 0)) for c in calls.values() for call, _, result in c
                if call in FORKS and not result.startswith("-")}
    reads = []

    def follow(pid, fds):
        for call, argtext, result in calls.get(pid, []):
            failed = result.startswith("-")
            if call == "openat":
                if failed:
                    continue
                path = re.search(r'"((?:[^"\\]|\\.)*)"', argtext)
                if path and path.group(1) == in_path:
                    fds.add(int(result, 0))
                else:
                    fds.discard(int(result, 0))
            elif call == "close":
                fds.discard(int(argtext, 0))
            elif call.startswith("dup"):
                if not failed:
                    if int(argtext.split(", ")[0], 0) in fds:
                        fds.add(int(result, 0))
                    else:
                        fds.discard(int(result, 0))
            elif call in FORKS:
                if not failed:
                    follow(str(int(result, 0)), set(fds))
            elif call in ("read", "pread64"):
                fd, address, asked = (int(x, 0) for x in argtext.split(", ")[:3])
                got = int(result, 0) if not failed else 0
                if fd in fds and asked > PAGE and got > 0:
                    reads.append((address, asked, got))

    for pid in set(calls) - children:
        follow(pid, {0} if stdin else set())
    return reads


def run_row(work, name, argv, input_name, stdin):
    in_path = os.path.join(work, input_name)
    argv = [a.replace("{IN}", in_path).replace("{WORK}", work) for a in argv]
    log = os.path.join(tempfile.mkdtemp(dir=work), "strace")
    traced = [STRACE, "-ff", "-qq", "-o", log, "-e", TRACED, "-e", RAW, "-e", "signal=none",
              "--", args.pelmora] + argv
    if stdin == "terminal":
        session = PtySession(traced, env={"TERM": "vt100"}, cwd=work)
        session.send(b"\x1b:q!\r")
        status, stderr = session.wait(timeout=300), b""
    else:
        with open(in_path if stdin else os.devnull, "rb") as src:
            p = subprocess.run(traced, stdin=src, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, cwd=work, timeout=300)
        status, stderr = p.returncode, p.stderr
    # (cmp and diff find the copies equal.)
    if status != 0:
        return f"status {status}, stderr {stderr[-300:]!r}"
    reads = large_reads(log, in_path, stdin is True)
    shutil.rmtree(os.path.dirname(log))
    if not reads:
        return "no read of the input asked for more than a page"
    off = [(hex(a % PAGE), asked) for a, asked, _ in reads if a % PAGE]
    if off:
        counts = {}
        for key in off:
            counts[key] = counts.get(key, 0) + 1
        shown = ", ".join(f"{n} x {asked} bytes at page offset {o}"
                          for (o, asked), n in sorted(counts.items())[:4])
        return f"{len(off)} of {len(reads)} large reads off a page boundary: {shown}"
    return None


def main():
    if not STRACE:
        print(STRACE_MISSING)
        return 0
    work = tempfile.mkdtemp(prefix="pelt.align.")
    try:
        make_inputs(work)
        ran = failed = 0
        for index, (name, argv, input_name, stdin) in enumerate(ROWS):
            if args.pattern and args.pattern not in name or not in_share(args, index):
                continue
            ran += 1
            problem = run_row(work, name, argv, input_name, stdin)
            if problem:
                failed += 1
                print(f"FAIL {name}: {problem}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{ran - failed}/{ran} cases passed")
    return 1 if failed else 0


sys.exit(main())
