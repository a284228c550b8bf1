#!/usr/bin/env python3
# sed at the end of a pipeline that delivers lines one at a time (tail -f
# log | sed ...): the output of a line reaches the terminal, or the pipe,
# as soon as the line is in, unless the script asks whether the line is
# the last one ("$"), which only the next line or the end of the input can
# tell.  Each case writes a line, waits for its output, and only then
# writes the next; a sed that holds a line back trips the guard.
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import FedSession, fed_steps, main_args, run_named_cases, wait_for  # noqa: E402

args = main_args()
GUARD = 60  # seconds; only ends a run that would otherwise hang


# (name, script arguments, steps: (input line, the whole output expected
# once it is in; None: nothing to wait for), whole output at the end).
# A script that asks for "$" holds each line back until the next one is in.
CASES = [
    ("p", ["p"], [("a\n", "a\na\n"), ("b\n", "a\na\nb\nb\n")], "a\na\nb\nb\n"),
    ("-n p", ["-n", "p"], [("a\n", "a\n"), ("b\n", "a\nb\n")], "a\nb\n"),
    ("s", ["s/a/b/"], [("xa\n", "xb\n"), ("aa\n", "xb\nba\n")], "xb\nba\n"),
    ("=", ["="], [("a\n", "1\na\n"), ("b\n", "1\na\n2\nb\n")], "1\na\n2\nb\n"),
    ("n writes before it reads", ["n;d"], [("a\n", "a\n"), ("b\n", None), ("c\n", "a\nc\n")],
     "a\nc\n"),
    ("N joins a pair once its second line is in", ["N;s/\\n/+/"],
     [("a\n", None), ("b\n", "a+b\n"), ("c\n", None), ("d\n", "a+b\nc+d\n"), ("e\n", None)],
     "a+b\nc+d\ne\n"),
    ("2q ends without waiting for more input", ["2q"], [("a\n", "a\n"), ("b\n", "a\nb\n")],
     "a\nb\n"),
    ("a last line without newline stays without", ["p"], [("a\n", "a\na\n"), ("b", None)],
     "a\na\nb\nb"),
    ("-n $p prints only the last line, at the end", ["-n", "$p"], [("1\n", None), ("2\n", None)],
     "2\n"),
    ("$ holds a line until the next one is in", ["$s/^/last:/"],
     [("1\n", None), ("2\n", "1\n"), ("3\n", "1\n2\n")], "1\n2\nlast:3\n"),
    ("$!N pairs lines", ["$!N;s/\\n/+/"], [("a\n", None), ("b\n", None), ("c\n", "a+b\n")],
     "a+b\nc\n"),
]


def streaming(script_args, steps, final, to_terminal):
    def case():
        with tempfile.TemporaryDirectory(prefix="pelt.") as work:
            return fed_steps(["sed", *script_args], args.pelmora, steps, final, to_terminal,
                             cwd=work, timeout=GUARD)
    return case


def w_file_written_at_once():
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        out = os.path.join(work, "out")
        s = FedSession(["sed", "-n", "w out"], args.pelmora, False, cwd=work)
        try:
            written = b""
            for n, line in enumerate(["a\n", "b\n"], 1):
                s.send(line)
                written += line.encode()
                wait_for(lambda: os.path.exists(out) and open(out, "rb").read() == written,
                         f"the w file after input line {n}", GUARD)
            got, err, status = s.finish(GUARD)
        finally:
            s.kill()
        return [] if (status, err, got) == (0, b"", b"") else [f"{status} {err!r} {got!r}"]


cases = [(f"{name} (to a {'terminal' if t else 'pipe'})", streaming(a, steps, final, t))
         for name, a, steps, final in CASES for t in (True, False)]
cases.append(("w writes its file line by line", w_file_written_at_once))
run_named_cases(cases, args.pattern)
