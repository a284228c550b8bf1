#!/usr/bin/python3
"""cttyhack on the machine's own terminals.  init starts its actions in
sessions of their own without a controlling terminal (it opens the console
without taking it), so /dev/tty cannot be opened there and cttyhack looks
further: /sys is not mounted, so on the serial console it names the line
by its number (TIOCGSERIAL), on a virtual terminal the active one
(VT_GETSTATE).  With PROG, started as a session leader (an inittab line
whose shell execs it) on the console, the serial line it found (here by
its traditional name, a link to the PL011 port) becomes PROG's terminal
and controlling terminal."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Link, Step, lane_args, run_boots  # noqa: E402

args = lane_args()

PROG = "/bin/cttyhack /bin/sh -c 'tty; echo ctty-ok </dev/tty'"


def prog_check(result):
    if re.search(r"\n/dev/tty(S0|AMA0)\nctty-ok\n", result.console):
        return None
    return "PROG did not get the serial line as its controlling terminal"


run_boots(args, [
    Boot("cttyhack finds the terminal", needs=["cttyhack", "sh", "tty"],
         files={"/dev/ttyS0": Link("/dev/ttyAMA0")},
         steps=[Step("no controlling terminal", script="echo >/dev/tty", status=1,
                     output=re.compile(r".*/dev/tty: No such device or address\n")),
                Step("serial line", "cttyhack", output=re.compile(r"/dev/ttyS\d+\n")),
                Step("virtual terminal", script="cttyhack </dev/tty2", output="/dev/tty1\n")],
         inittab=["::wait:" + PROG],
         check=prog_check),
])
