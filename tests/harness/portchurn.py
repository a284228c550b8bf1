#!/usr/bin/env python3
"""Loopback port churn beside a test: holds about COUNT TCP ports of the
ephemeral range on 127.0.0.1 and ::1 (bound with port 0, as the clients
and servers of a parallel test run get theirs), releasing the oldest as
it takes a new one, so that a port a test released is soon taken by
somebody else.  A table that hands a program a number it probed and let
go meets "Address already in use" beside it.

    portchurn.py [--ports COUNT] [--runs N] [-- COMMAND...]

With a command: once COUNT ports are held, runs COMMAND N times one
after the other, prints how many runs failed and exits 1 when any did
(the output of a failed run is shown).  Without one: churns until
interrupted."""

import argparse
import collections
import os
import resource
import signal
import socket
import subprocess
import sys
import threading


def loopbacks():
    """(family, address) of the loopback addresses that can be bound here."""
    found = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family) as s:
                s.bind((host, 0))
            found.append((family, host))
        except OSError:
            pass
    return found


def churn(count, stop, ready, counters):
    """Keeps count ports bound, each new one in place of the oldest."""
    places = loopbacks()
    held = collections.deque()
    turn = 0
    while not stop.is_set():
        family, host = places[turn % len(places)]
        turn += 1
        s = socket.socket(family)
        try:
            s.bind((host, 0))
        except OSError:
            # The range is full for this family: let the oldest go.
            s.close()
            if held:
                held.popleft().close()
            continue
        held.append(s)
        counters["taken"] += 1
        if len(held) >= count:
            ready.set()
            held.popleft().close()
            # Now and then the core goes to others: the table beside us
            # needs it more than we need the speed.
            if counters["taken"] % 256 == 0:
                os.sched_yield()
    for s in held:
        s.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--ports", type=int, default=8000, help="ports held at a time")
    p.add_argument("--runs", type=int, default=1, help="times the command is run")
    p.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND...")
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.ports + 64
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"portchurn: {a.ports} ports need {want} descriptors; the limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    stop, ready = threading.Event(), threading.Event()
    counters = {"taken": 0}
    worker = threading.Thread(target=churn, args=(a.ports, stop, ready, counters), daemon=True)
    worker.start()
    ready.wait()
    print(f"portchurn: holding {a.ports} loopback ports", flush=True)
    failed = 0
    try:
        if not command:
            signal.pause()  # until interrupted
        for n in range(1, a.runs + 1):
            r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                failed += 1
                print(f"portchurn: run {n} failed with status {r.returncode}:")
                sys.stdout.write(r.stdout.decode(errors="replace"))
            print(f"portchurn: run {n}: {'ok' if r.returncode == 0 else 'FAILED'}", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        worker.join()
    print(f"portchurn: {counters['taken']} ports taken in all; "
          f"{failed} of {a.runs} runs failed" if command else
          f"portchurn: {counters['taken']} ports taken in all")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
