"""Fixtures for the network tests, used inside the network namespace a
test makes (pelharness.netns_reexec): Debian's iproute2 builds state and
reads back what the kernel holds; a few output predicates."""

import os
import subprocess

IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"


def host_ip(*words):
    return subprocess.run([IP] + list(words), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout.decode()


def batch(*lines):
    """One iproute2 process for several commands (-force: go on past one
    that fails, e.g. deleting what is not there)."""
    subprocess.run([IP, "-force", "-batch", "-"], input="\n".join(lines).encode(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kernel_holds(words, want):
    """A check: iproute2's view (ip WORDS) contains each line of want
    (a line starting with '!': does not contain the rest)."""
    def check(work, result):
        text = host_ip(*words)
        for line in want.split("\n"):
            absent = line.startswith("!")
            if (line.lstrip("!") in text) == absent:
                return f"ip {' '.join(words)} {'has' if absent else 'lacks'} {line!r}:\n{text}"
        return None
    return check


def same_text(want):
    """Equality without printing a long text on failure."""
    def check(got):
        if got == want.encode():
            return True
        a, b = got.decode(errors="replace").split("\n"), want.split("\n")
        diff = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        print(f"  first difference at line {diff + 1}: got "
              f"{a[diff] if diff < len(a) else None!r}, want {b[diff] if diff < len(b) else None!r}")
        return False
    return check


def contains(*pieces):
    return lambda got: all(p.encode() in got for p in pieces)
