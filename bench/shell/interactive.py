#!/usr/bin/python3
"""The interactive shell beside Debian's dash -i and bash -i (no start-up
files), all on a pseudo-terminal: the time from start to the first prompt,
and the time for 1,000 commands typed one after another, each sent once
the prompt for it is shown.  The driver answers the line editor's
cursor-position query as a terminal would.  The runs of the three
alternate.  Prints the medians with the ratios to dash (goal: at most
1.0) and to bash, which edits lines in raw mode like this shell (goal: at
most 0.6), and the processor time the shell used for a
whole session (start, the commands, exit), which a loaded machine
disturbs less than wall time.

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


def measure(shells):
    """Medians of every measure for each shell, their runs alternating."""
    for argv in shells.values():
        one_run(argv)  # warm-up
    results = {name: [] for name in shells}
    for i in range(runs):
        names = list(shells)
        for name in names[i % len(names):] + names[:i % len(names)]:
            results[name].append(one_run(shells[name]))
    return {name: [statistics.median(r[i] for r in rs) for i in range(3)]
            for name, rs in results.items()}


dash = shutil.which("dash")
bash = shutil.which("bash")
if not dash or not bash:
    sys.exit("dash or bash is missing (scripts/deps installs them)")
m = measure({"pelmora": [pelmora, "sh", "-i"], "dash": [dash, "-i"],
             "bash": [bash, "--norc", "--noprofile", "-i"]})
print(f"median of {runs} runs; load average {os.getloadavg()[0]:.2f}")
print(f"{'measure':28} {'pelmora':>12} {'dash':>12} {'bash':>12} {'/dash':>6} {'/bash':>6}")
for i, name in enumerate(("start to first prompt", f"{COMMANDS} typed commands",
                          "shell processor time")):
    a, b, c = m["pelmora"][i], m["dash"][i], m["bash"][i]
    print(f"{name:28} {a * 1000:9.1f} ms {b * 1000:9.1f} ms {c * 1000:9.1f} ms "
          f"{a / b:6.2f} {a / c:6.2f}")
