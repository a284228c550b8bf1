#!/usr/bin/env python3
"""vi on a large file beside vim.tiny: time and peak memory.

A generated text of 1M lines (about 50 MB) with the word "word" once on
every line and "needle" on one line near the end.  Each editor runs on a
pseudo-terminal with its commands given by -c: search for "needle", replace
"word" by "other" on every line, write and quit:

    vi       -c /needle -c %s/word/other/g -c wq FILE
    vim.tiny -u NONE -n -c /needle -c %s/word/other/g -c wq FILE

Both results are checked to be the same text.  Prints the median wall time,
CPU time and peak resident memory of each over a few rounds.  Nothing
passes or fails.

Usage: bench_vi.py --pelmora PATH [--vim vim.tiny] [--lines N] [--rounds N]
"""

import argparse
import hashlib
import os
import pty
import shutil
import statistics
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"
WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "iota", "kappa", "lambda"]


def make_text(path, lines):
    """About 50 bytes a line, "word" once on each, "needle" near the end."""
    needle = max(lines - 1000, 0)
    with open(path, "w") as f:
        chunk = []
        for i in range(lines):
            ws = [WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(6)]
            ws.insert(i % 6, "word")
            line = " ".join(ws) + f" {i:09d}"
            if i == needle:
                line += " needle"
            chunk.append(line + "\n")
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def run_on_pty(cmd, report):
    """Runs cmd under GNU time on a new pseudo-terminal (24x80), draining
    its output; returns (seconds, peak RSS KiB, CPU seconds).  GNU time's
    small process forks the editor, so the peak is the editor's alone."""
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            import fcntl
            import struct
            import termios
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
            os.execv(GNU_TIME, [GNU_TIME, "-o", report, "-f", "%M %U %S", *cmd])
        finally:
            os._exit(127)
    while True:
        try:
            if not os.read(fd, 65536):
                break
        except OSError:
            break
    _, status = os.waitpid(pid, 0)
    seconds = time.monotonic() - start
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{cmd[0]} failed with status {status}")
    with open(report) as f:
        rss, user, system = f.read().split()[-3:]
    return seconds, int(rss), float(user) + float(system)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelmora", required=True, help="the pelmora executable")
    ap.add_argument("--vim", default="vim.tiny")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--rounds", type=int, default=3)
    opts = ap.parse_args()
    vim = shutil.which(opts.vim)
    if not vim:
        raise SystemExit(f"{opts.vim} is needed as the point of comparison (Debian package vim-tiny)")
    if not os.access(GNU_TIME, os.X_OK):
        raise SystemExit(f"{GNU_TIME} (Debian package time) is needed for peak memory")
    pelmora = os.path.abspath(opts.pelmora)

    root = tempfile.mkdtemp(prefix="vi-bench.")
    try:
        source = os.path.join(root, "text")
        make_text(source, opts.lines)
        size = os.path.getsize(source)
        commands = ["-c", "/needle", "-c", "%s/word/other/g", "-c", "wq"]
        editors = {
            "pelmora vi": lambda f: [pelmora, "vi", *commands, f],
            "vim.tiny": lambda f: [vim, "-u", "NONE", "-n", *commands, f],
        }
        results = {name: [] for name in editors}
        sums = {}
        for _ in range(opts.rounds):
            for name, command in editors.items():
                target = os.path.join(root, "edit")
                shutil.copyfile(source, target)
                results[name].append(run_on_pty(command(target), os.path.join(root, "time.out")))
                sums.setdefault(name, digest(target))
                os.unlink(target)
        if len(set(sums.values())) != 1:
            raise SystemExit("the editors' results differ")

        print(f"{opts.lines} lines, {size / 1e6:.1f} MB; /needle, %s/word/other/g, wq; "
              f"median of {opts.rounds} rounds")
        print(f"{'editor':<12} {'wall s':>8} {'CPU s':>8} {'peak RSS MiB':>13}")
        for name, runs in results.items():
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[2] for r in runs)
            rss = max(r[1] for r in runs) / 1024
            print(f"{name:<12} {wall:8.2f} {cpu:8.2f} {rss:13.1f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
