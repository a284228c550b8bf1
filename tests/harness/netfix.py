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


class Netns:
    """A further network namespace, held by a child process that ends with
    this script (its standard input is a pipe from us).  Commands run in it
    through nsenter; it shares our mount namespace."""

    def __init__(self):
        import sys
        import time
        self.proc = subprocess.Popen(
            ["unshare", "--net", sys.executable, "-c", "import sys; sys.stdin.read()"],
            stdin=subprocess.PIPE)
        self.pid = str(self.proc.pid)
        mine = os.readlink("/proc/self/ns/net")
        while os.readlink(f"/proc/{self.pid}/ns/net") == mine:  # until unshare ran
            if self.proc.poll() is not None:
                raise RuntimeError("unshare --net failed")
            time.sleep(0.01)

    def prefix(self):
        return ["nsenter", "-t", self.pid, "-n", "--"]

    def ip(self, *lines):
        """iproute2 commands in this namespace (one process; stops at the
        first that fails)."""
        subprocess.run(self.prefix() + [IP, "-batch", "-"], input="\n".join(lines).encode(),
                       check=True)

    def sysctl(self, **settings):
        """net.ipv4.icmp_ratelimit=0 as sysctl(net__ipv4__icmp_ratelimit=0)."""
        script = "".join(f"echo '{v}' > /proc/sys/{k.replace('__', '/')}\n"
                         for k, v in settings.items())
        subprocess.run(self.prefix() + ["sh", "-ec", script], check=True)

    def popen(self, argv, **kw):
        return subprocess.Popen(self.prefix() + list(argv), **kw)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Here(Netns):
    """The namespace this script runs in, with the same helpers."""

    def __init__(self):
        self.pid = str(os.getpid())

    def prefix(self):
        return []

    def close(self):
        pass


# No ICMP error of these namespaces goes through the kernel's limiters:
# with its type out of the rate masks an error is neither counted against
# the namespace's global budget (icmp_msgs_per_sec/burst, which drops an
# error when the budget ran out less than 20 ms after its last refill) nor
# against the per-destination bucket.  That bucket is also the one the
# router's "unreachable" answers draw on (route error_cost/error_burst,
# host-wide settings), and the ICMP limiter with icmp_ratelimit=0 empties
# it whenever a clock tick falls between the two looks: the next
# unreachable answer was then lost.  The other settings stay for kernels
# without per-namespace masks.
QUIET_ICMP = dict(net__ipv4__icmp_ratemask=0, net__ipv6__icmp__ratemask="",
                  net__ipv4__icmp_ratelimit=0, net__ipv6__icmp__ratelimit=0,
                  net__ipv4__icmp_msgs_per_sec=100000)


def router_chain():
    """A source (this namespace), two forwarding routers and a destination
    over veth pairs: source s0 10.1.0.1 -- r1a 10.1.0.2 | r1b 10.2.0.1 --
    r2a 10.2.0.2 | r2b 10.3.0.1 -- d0 10.3.0.2, the same in IPv6 as
    fd01::1, fd01::2 ... fd03::2 (no duplicate address detection, so
    link-local addresses work at once too), default
    routes toward the source's side and the routes beyond; ICMP rate limits
    off in all four.  r1 has an unreachable route to 10.9.0.0/24 and
    fd09::/64 and a blackhole route to 10.8.0.0/24.  Returns the namespaces
    (r1, r2, destination).

    The source reaches 10.9.0.0/24 from an address of its own, 10.1.0.3:
    the kernel limits the "unreachable" answers of such a route per
    source address (a burst of five, then one a second; host-wide
    settings), so 10.1.0.3 keeps that burst for them alone."""
    here, r1, r2, dst = Here(), Netns(), Netns(), Netns()
    for ns in (here, r1, r2, dst):
        ns.sysctl(net__ipv6__conf__default__accept_dad=0, net__ipv6__conf__all__accept_dad=0,
                  **QUIET_ICMP)
    for ns in (r1, r2):
        ns.sysctl(net__ipv4__ip_forward=1, net__ipv6__conf__all__forwarding=1)

    def link(ns, name, peer, peer_ns, net):
        ns.ip(f"link add {name} type veth peer name {peer} netns {peer_ns.pid}")
        ns.ip(f"addr add 10.{net}.0.1/24 dev {name}", f"addr add fd0{net}::1/64 dev {name} nodad",
              f"link set {name} up", "link set lo up")
        peer_ns.ip(f"addr add 10.{net}.0.2/24 dev {peer}",
                   f"addr add fd0{net}::2/64 dev {peer} nodad", f"link set {peer} up",
                   "link set lo up")
    link(here, "s0", "r1a", r1, 1)
    link(r1, "r1b", "r2a", r2, 2)
    link(r2, "r2b", "d0", dst, 3)
    # r1a/r1b and r2a/r2b above take .2 / .1 by their side of each link.
    here.ip("route add default via 10.1.0.2", "route add default via fd01::2")
    r1.ip("route add 10.3.0.0/24 via 10.2.0.2", "route add fd03::/64 via fd02::2")
    r2.ip("route add default via 10.2.0.1", "route add default via fd02::1")
    dst.ip("route add default via 10.3.0.1", "route add default via fd03::1")
    here.ip("addr add 10.1.0.3/24 dev s0", "route add 10.9.0.0/24 via 10.1.0.2 src 10.1.0.3")
    r1.ip("route add unreachable 10.9.0.0/24", "route add blackhole 10.8.0.0/24",
          "route add unreachable fd09::/64")
    return r1, r2, dst
