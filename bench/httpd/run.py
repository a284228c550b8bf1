#!/usr/bin/env python3
"""httpd against Debian's lighttpd (one worker) on loopback, with wrk.

  bench/httpd/run.py --pelmora build/pelmora [--seconds 10] [--soak-seconds 120]
                     [--no-soak]

Runs in a network namespace of its own (it re-runs itself under unshare),
so the ports and the loopback are private.

1. Static files of 1 KiB and 1 MB, `Connection: close`, 20 connections,
   2 wrk threads: requests/s, errors (socket errors and non-2xx answers)
   and peak RSS.  httpd forks a child per connection: its figure is the
   largest sum of the resident sizes of the server and its children seen
   while wrk ran (sampled from /proc), beside the server's own VmHWM;
   lighttpd's is its VmHWM.  Goal: 0 errors, >= 0.5x lighttpd's requests/s
   for 1 KiB and >= 0.8x for 1 MB.
2. The fork yardstick: httpd beside minimal.c (built here), a static
   server of the same design at its smallest (accept, fork, the child
   reads the request, writes a fixed answer with a 1 KiB body, exits).
   Both servers and their children on one processor, wrk (-c8, one
   thread, Connection: close) on another; the two alternate, --runs times
   each.  Goal: httpd's median requests/s >= 0.8x the yardstick's, with
   0 errors.
3. Soak: wrk with 1000 connections against httpd; afterwards, once the
   server has no children left, its descriptor count and RSS must equal
   the values before and no zombie may remain.

--fork-only runs the yardstick alone.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import socket
import subprocess
import sys
import tempfile
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--pelmora", required=True)
p.add_argument("--seconds", type=int, default=10)
p.add_argument("--soak-seconds", type=int, default=120)
p.add_argument("--no-soak", action="store_true")
p.add_argument("--fork-only", action="store_true")
p.add_argument("--runs", type=int, default=5)
p.add_argument("--server-cpu", type=int, default=0)
p.add_argument("--client-cpu", type=int, default=1)
p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
args = p.parse_args()
args.pelmora = os.path.abspath(args.pelmora)

if not args.inside:
    for tool in ("wrk", "lighttpd"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"{tool} is missing (scripts/deps installs it)")
    sys.exit(subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)]
                            + sys.argv[1:] + ["--inside"]).returncode)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
work = tempfile.mkdtemp(prefix="pelb.httpd.")
docs = os.path.join(work, "docs")
os.makedirs(docs)
with open(os.path.join(docs, "1k.bin"), "wb") as f:
    f.write(os.urandom(1024))
with open(os.path.join(docs, "1m.bin"), "wb") as f:
    f.write(os.urandom(1000 * 1000))


def raise_nofile():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def wait_port(port, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"server ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit(f"nothing listens on {port}")


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    """Pids of pid's children, with their states."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out[int(name)] = fields[0]
    return out


class TreeSampler(threading.Thread):
    """Largest sum of VmRSS over a process and its children, sampled."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, False

    def run(self):
        while not self.stop:
            total = status_kib(self.pid, "VmRSS")
            for child in children(self.pid):
                total += status_kib(child, "VmRSS")
            self.peak = max(self.peak, total)
            time.sleep(0.05)


def wrk(port, name, connections, seconds, threads=2):
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
            "-H", "Connection: close", f"http://127.0.0.1:{port}/{name}"]
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         preexec_fn=raise_nofile).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return rps, errors, out


def start_httpd(port):
    proc = subprocess.Popen([args.pelmora, "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", docs],
                            executable=args.pelmora, stderr=subprocess.DEVNULL,
                            preexec_fn=raise_nofile)
    wait_port(port, proc)
    return proc


def start_lighttpd(port):
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{docs}"\n'
                f'server.bind = "127.0.0.1"\nserver.port = {port}\n'
                'server.max-worker = 0\nserver.max-fds = 16384\n'
                f'server.errorlog = "{work}/lighttpd.err"\n'
                'mimetype.assign = (".bin" => "application/octet-stream")\n')
    proc = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stderr=subprocess.DEVNULL,
                            preexec_fn=raise_nofile)
    wait_port(port, proc)
    return proc


def measure(name, proc, port, file):
    sampler = TreeSampler(proc.pid)
    sampler.start()
    wrk(port, file, 20, 1)  # warm-up
    rps, errors, out = wrk(port, file, 20, args.seconds)
    sampler.stop = True
    sampler.join()
    return rps, errors, sampler.peak, status_kib(proc.pid, "VmHWM")


def pin(cpu):
    def apply():
        raise_nofile()
        os.sched_setaffinity(0, {cpu})
    return apply


def fork_yardstick():
    """httpd and the minimal forking server, alternated: medians, ranges."""
    minimal = os.path.join(work, "minimal")
    subprocess.run(["gcc", "-O2", "-static", "-o", minimal,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "minimal.c")],
                   check=True)
    servers = {
        "httpd": subprocess.Popen([args.pelmora, "httpd", "-f", "-p", "127.0.0.1:8083",
                                   "-h", docs], executable=args.pelmora,
                                  stderr=subprocess.DEVNULL, preexec_fn=pin(args.server_cpu)),
        "minimal": subprocess.Popen([minimal, "8084"], preexec_fn=pin(args.server_cpu)),
    }
    ports = {"httpd": 8083, "minimal": 8084}
    for name, proc in servers.items():
        wait_port(ports[name], proc)
    rates = {"httpd": [], "minimal": []}
    errors = {"httpd": 0, "minimal": 0}
    for i in range(args.runs):
        order = ["httpd", "minimal"] if i % 2 == 0 else ["minimal", "httpd"]
        for name in order:
            argv = ["taskset", "-c", str(args.client_cpu), "wrk", "-t", "1", "-c", "8",
                    "-d", f"{args.seconds}s", "-H", "Connection: close",
                    f"http://127.0.0.1:{ports[name]}/1k.bin"]
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, preexec_fn=raise_nofile).stdout
            rates[name].append(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
            m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                          r"timeout (\d+)", out)
            errors[name] += sum(int(x) for x in m.groups()) if m else 0
            m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            errors[name] += int(m.group(1)) if m else 0
    for proc in servers.values():
        proc.terminate()
        proc.wait()
    h, m = statistics.median(rates["httpd"]), statistics.median(rates["minimal"])
    ratios = [a / b for a, b in zip(rates["httpd"], rates["minimal"])]
    print(f"fork yardstick: wrk -c8 -t1, Connection: close, 1 KiB, {args.seconds} s x "
          f"{args.runs}; servers on cpu {args.server_cpu}, wrk on cpu {args.client_cpu}; "
          f"load {os.getloadavg()[0]:.1f}")
    for name in ("httpd", "minimal"):
        r = rates[name]
        print(f"  {name:8} median {statistics.median(r):8.1f} req/s  range {min(r):.1f}-"
              f"{max(r):.1f}  errors {errors[name]}")
    print(f"  ratio {h / m:.2f} (pairs {min(ratios):.2f}-{max(ratios):.2f}), goal 0.8")
    return h / m >= 0.8 and errors["httpd"] == 0


if args.fork_only:
    ok = fork_yardstick()
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)

httpd = start_httpd(8081)
light = start_lighttpd(8082)
rows = []
for file, goal in (("1k.bin", 0.5), ("1m.bin", 0.8)):
    h = measure("httpd", httpd, 8081, file)
    lt = measure("lighttpd", light, 8082, file)
    rows.append((file, goal, h, lt))
light.terminate()
light.wait()

print(f"wrk: 20 connections, 2 threads, Connection: close, {args.seconds} s per run")
print(f"{'file':8} {'server':9} {'req/s':>10} {'errors':>7} {'peak RSS KiB':>13} "
      f"{'VmHWM KiB':>10} {'ratio':>6} {'goal':>5}")
ok = True
for file, goal, h, lt in rows:
    ratio = h[0] / lt[0] if lt[0] else 0
    print(f"{file:8} {'httpd':9} {h[0]:10.0f} {h[1]:7d} {h[2]:13d} {h[3]:10d} {ratio:6.2f} "
          f"{goal:5.1f}")
    print(f"{file:8} {'lighttpd':9} {lt[0]:10.0f} {lt[1]:7d} {lt[2]:13d} {lt[3]:10d}")
    ok = ok and ratio >= goal and h[1] == 0
ok = fork_yardstick() and ok

if not args.no_soak:
    def snapshot():
        return (len(os.listdir(f"/proc/{httpd.pid}/fd")), status_kib(httpd.pid, "VmRSS"))

    def settled(timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            kids = children(httpd.pid)
            if not kids:
                return kids
            time.sleep(0.1)
        return children(httpd.pid)

    settled()
    before = snapshot()
    rps, errors, out = wrk(8081, "1k.bin", 1000, args.soak_seconds, threads=4)
    left = settled()
    after = snapshot()
    zombies = [pid for pid, state in left.items() if state == "Z"]
    print(f"soak: wrk -c 1000 -t 4 for {args.soak_seconds} s: {rps:.0f} req/s, "
          f"{errors} socket errors/non-2xx (listen backlog 9)")
    print(f"  server before: {before[0]} fds, {before[1]} KiB RSS; after: {after[0]} fds, "
          f"{after[1]} KiB RSS; children left {len(left)}, zombies {len(zombies)}")
    ok = ok and before == after and not left

httpd.terminate()
httpd.wait()
shutil.rmtree(work, ignore_errors=True)
print("goals met" if ok else "goals NOT met")
sys.exit(0 if ok else 1)
