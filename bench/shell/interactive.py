#!/usr/bin/python3
"""The interactive shell beside Debian's dash -i, both on a pseudo-terminal:
the time from start to the first prompt, and the time for 1,000 commands
typed one after another, each sent once the prompt for it is shown.  The
driver answers the line editor's cursor-position query as a terminal
would.  Prints the medians and the ratio to dash (goal: at most 1.0),
and the processor time the shell used for a whole session (start, the
commands, exit), which a loaded machine disturbs less than wall time.

usage: bench/shell/interactive.py [PELMORA] [RUNS]"""
import os
import pty
import select
import shutil
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
pelmora = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../build/pelmora"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
COMMANDS = 1000
PROMPT = b"@@> "
QUERY = b"\x1b[6n"


class Session:
    def __init__(self, argv):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PS1": PROMPT.decode(),
               "HOME": "/tmp", "TERM": "xterm", "ENV": "/dev/null"}
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.buffer = b""

    def wait_prompt(self):
        while True:
            if QUERY in self.buffer:
                self.buffer = self.buffer.replace(QUERY, b"", 1)
                os.write(self.fd, b"\x1b[1;5R")
            i = self.buffer.find(PROMPT)
            if i >= 0:
                self.buffer = self.buffer[i + len(PROMPT):]
                return
            select.select([self.fd], [], [], 30)
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                _, status = os.waitpid(self.pid, 0)
                raise RuntimeError(f"the shell ended (status {status:#x}) after {self.buffer[-200:]!r}")
            self.buffer += data

    def close(self):
        os.write(self.fd, b"exit\n")
        _, _, usage = os.wait4(self.pid, 0)
        os.close(self.fd)
        return usage.ru_utime + usage.ru_stime


def one_run(argv):
    t0 = time.perf_counter()
    s = Session(argv)
    s.wait_prompt()
    t1 = time.perf_counter()
    for i in range(COMMANDS):
        os.write(s.fd, b"x=$((x+%d)); : $x\n" % i if i % 2 else b"echo line %d\n" % i)
        s.wait_prompt()
    t2 = time.perf_counter()
    cpu = s.close()
    return t1 - t0, t2 - t1, cpu


def measure(argv):
    one_run(argv)  # warm-up
    results = [one_run(argv) for _ in range(runs)]
    return [statistics.median(r[i] for r in results) for i in range(3)]


dash = shutil.which("dash")
if not dash:
    sys.exit("dash is missing (scripts/deps installs it)")
ours = measure([pelmora, "sh", "-i"])
theirs = measure([dash, "-i"])
print(f"{'measure':28} {'pelmora':>12} {'dash':>12} {'ratio':>7}")
for name, a, b in (("start to first prompt", ours[0], theirs[0]),
                   (f"{COMMANDS} typed commands", ours[1], theirs[1]),
                   ("shell processor time", ours[2], theirs[2])):
    print(f"{name:28} {a * 1000:9.1f} ms {b * 1000:9.1f} ms {a / b:7.2f}")
