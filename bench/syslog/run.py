#!/usr/bin/python3
"""syslogd beside Debian's rsyslog: lines lost, CPU time and peak memory.

Both daemons run at once, in private mount, IPC and UTS namespaces made for
the run (a tmpfs /dev holding only null and the log sockets, and a tmpfs
scratch directory): pelmora's syslogd on /dev/log writing one file
(rotation off), rsyslogd with imuxsock on a socket of its own (rate
limit off, the system socket off) writing one file with the traditional
line format.  A writer sends every datagram to both sockets:

  paced   10,000 messages/s for 10 s (100,000 messages);
  flat    as fast as the writer can send (200,000 messages).

After each phase it waits until both files hold the phase's last line
(or until a bound passes), then counts each daemon's lines of the phase,
its CPU time (user + system, from /proc) and, at the end, its peak
resident memory (VmHWM).  Sends block when a socket's queue is full, so a
lost line is one a daemon took and did not write.  Goal: nothing lost in
the paced phase and no more CPU per message than rsyslog.  Figures only.

Needs root, unshare and rsyslogd (Debian's rsyslog package:
apt-get install rsyslog).

Usage: run.py [--pelmora PATH] [--rate N] [--seconds S] [--flat N]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--pelmora", default=os.path.join(ROOT, "build", "pelmora"))
    p.add_argument("--rate", type=int, default=10000)
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--flat", type=int, default=200000)
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def count_lines(path, tag):
    try:
        with open(path, "rb") as f:
            return f.read().count(tag)
    except OSError:
        return 0


def wait_for(paths, needle, bound):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if all(needle in open(p, "rb").read()[-4096:] for p in paths if os.path.exists(p)) \
                and all(os.path.exists(p) for p in paths):
            return True
        time.sleep(0.05)
    return False


def inside(args):
    work = tempfile.mkdtemp(prefix="syslog-bench.")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", work], check=True)
    hostdev = os.path.join(work, "hostdev")
    os.mkdir(hostdev)
    subprocess.run(["mount", "--bind", "/dev", hostdev], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
    for name in ("null", "urandom"):
        open("/dev/" + name, "w").close()
        subprocess.run(["mount", "--bind", os.path.join(hostdev, name), "/dev/" + name], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    subprocess.run(["hostname", "bench"], check=True)

    pel_log = os.path.join(work, "pelmora.log")
    rs_log = os.path.join(work, "rsyslog.log")
    rs_sock = os.path.join(work, "rsyslog.sock")
    conf = os.path.join(work, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write(f'global(workDirectory="{work}")\n'
                'module(load="imuxsock" SysSock.Use="off")\n'
                f'input(type="imuxsock" Socket="{rs_sock}" RateLimit.Interval="0")\n'
                f'*.* action(type="omfile" file="{rs_log}" '
                'template="RSYSLOG_TraditionalFileFormat")\n')
    pel = subprocess.Popen([args.pelmora, "syslogd", "-n", "-s", "0", "-O", pel_log, "-f",
                            "/dev/null"])
    rs = subprocess.Popen([shutil.which("rsyslogd"), "-n", "-f", conf, "-i",
                           os.path.join(work, "rsyslog.pid")])
    for path in ("/dev/log", rs_sock):
        while not os.path.exists(path):
            time.sleep(0.01)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    targets = ("/dev/log", rs_sock)
    daemons = (("pelmora syslogd", pel, pel_log), ("rsyslogd", rs, rs_log))

    def phase(tag, count, rate):
        before = [cpu_seconds(d.pid) for _, d, _ in daemons]
        start = time.monotonic()
        batch = 100
        for i in range(0, count, batch):
            if rate:
                due = start + i / rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            for j in range(i, min(i + batch, count)):
                msg = b"<13>bench: %s %07d some text to make a usual line" % (tag, j)
                for t in targets:
                    sock.sendto(msg, t)
        sent = time.monotonic() - start
        last = b"%s %07d" % (tag, count - 1)
        wait_for([pel_log, rs_log], last, 60)
        drained = time.monotonic() - start
        rows = []
        for (name, d, log), cpu0 in zip(daemons, before):
            got = count_lines(log, b" %s " % tag)
            rows.append((name, count - got, cpu_seconds(d.pid) - cpu0))
        return sent, drained, rows

    paced = phase(b"P", args.rate * args.seconds, args.rate)
    flat = phase(b"F", args.flat, 0)
    peaks = [peak_kib(d.pid) for _, d, _ in daemons]
    for _, d, _ in daemons:
        d.terminate()
        d.wait()

    print(f"paced: {args.rate * args.seconds} messages at {args.rate}/s "
          f"(sent in {paced[0]:.1f} s, written by {paced[1]:.1f} s); "
          f"flat: {args.flat} messages (sent in {flat[0]:.1f} s, written by {flat[1]:.1f} s)")
    print(f"{'daemon':<16} {'lost paced':>10} {'lost flat':>10} {'CPU paced s':>12} "
          f"{'CPU flat s':>11} {'us/msg flat':>12} {'peak RSS KiB':>13}")
    for k, (name, _, _) in enumerate(daemons):
        p, f = paced[2][k], flat[2][k]
        print(f"{name:<16} {p[1]:>10} {f[1]:>10} {p[2]:>12.2f} {f[2]:>11.2f} "
              f"{1e6 * f[2] / args.flat:>12.2f} {peaks[k]:>13}")

    def ratio(a, b):
        return f"{a / b:.2f}" if b else "-"
    print(f"{'ratio pel/rsys':<16} {'':>10} {'':>10} {ratio(paced[2][0][2], paced[2][1][2]):>12} "
          f"{ratio(flat[2][0][2], flat[2][1][2]):>11} {'':>12} {ratio(peaks[0], peaks[1]):>13}")


def main():
    args = parse()
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        sys.exit("run.py: needs root and unshare")
    if not shutil.which("rsyslogd"):
        sys.exit("run.py: needs rsyslogd (apt-get install rsyslog)")
    args.pelmora = os.path.abspath(args.pelmora)
    cmd = ["unshare", "--mount", "--propagation", "private", "--ipc", "--uts", "--pid",
           "--fork", "--mount-proc", "/usr/bin/python3", os.path.abspath(__file__), "--inside",
           "--pelmora", args.pelmora, "--rate", str(args.rate), "--seconds", str(args.seconds),
           "--flat", str(args.flat)]
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
