#!/usr/bin/python3
"""init, linuxrc, halt, poweroff and reboot as PID 1 of the real kernel."""
# ctest-parts: 3
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import Boot, Link, Step, applets_of, lane_args, run_boots  # noqa: E402

args = lane_args()
have_sh = "sh" in applets_of(args.pelmora)

TICKS = re.compile(r"TICK\n[\s\S]*TICK\n")
SHUTDOWN_LINES = ["The system is going down NOW!", "Sent SIGTERM to all processes",
                  "Sent SIGKILL to all processes"]


def in_order(text, *parts):
    """None when the parts appear in text in this order, else a message."""
    at = 0
    for p in parts:
        i = text.find(p, at)
        if i < 0:
            return f"console lacks {p!r} (in this order: {parts!r})"
        at = i + len(p)
    return None


def shuts_down(what):
    def check(r):
        return in_order(r.console, *SHUTDOWN_LINES, f"Requesting system {what}")
    return check


# Without /etc/inittab: rcS, then "Please press Enter" on the console.
# The console's shell is the real one once it exists, a stand-in that
# powers off until then.
def check_defaults(r):
    rcs = [t for t, line in r.lines if line.startswith("@@RCS@@")]
    if rcs:
        r.marks["boot to first rcS line"] = rcs[0]
    r.marks["boot to poweroff"] = r.seconds
    guest = re.search(r"\[\s*([\d.]+)\] reboot: Power down", r.console)
    if guest:
        r.marks["(the machine's own clock at power-off)"] = float(guest.group(1))
    return (in_order(r.console, "@@RCS@@ /etc/init.d/rcS",
                     "Please press Enter to activate this console. ",
                     *SHUTDOWN_LINES, "Requesting system poweroff")
            or (None if rcs else "no rcS line"))


defaults_files = {"/etc/init.d/rcS": ("#!/bin/echo @@RCS@@\n", 0o755)}
if have_sh:
    # The console's shell is asked to power off once it prompts.
    SHELL_POWEROFF = [("expect", re.compile(r"[$#] ")), ("send", "poweroff\n")]
else:
    defaults_files["/bin/sh"] = ("#!/sbin/poweroff\n", 0o755)
    SHELL_POWEROFF = []


def check_actions(r):
    c = r.console
    problems = [
        in_order(c, "SYSINIT-RAN", "@@LANE-BEGIN-0@@", "WAIT-STEP-RAN", "ONCE-RAN", "TICK",
                 "SHUTDOWN-ACTION", *SHUTDOWN_LINES, "Requesting system poweroff"),
        None if "Bad inittab entry at line 10\n" in c else "no message for the bad line (line 10)",
        None if "Please press Enter to activate this console. " in c else "no askfirst prompt",
        # A command with a shell character goes to /bin/sh -c.
        None if (("semi\n" in c) if have_sh else ("can't run '/bin/echo semi;'" in c))
        else "the command with ';' did not go through /bin/sh",
        check_respawn(c),
    ]
    return "; ".join(p for p in problems if p) or None


# A respawned process killed from outside comes back with a new pid: the
# child writes its pid, a once action kills it and waits for the next one.
# The child says LONG-UP before it writes the pid, so that the killer's
# RESPAWN-BACK can only follow it on the console.
RESPAWN_FILES = {
    "/lane/long": ("#!/bin/sh\necho LONG-UP\necho $$ > /tmp/long.pid\nexec sleep 1000\n", 0o755),
    "/lane/killer": ("#!/bin/sh\n"
                     "until read p < /tmp/long.pid; do sleep 0.1; done 2>/dev/null\n"
                     "rm /tmp/long.pid; kill $p\n"
                     "until read q < /tmp/long.pid; do sleep 0.1; done 2>/dev/null\n"
                     "[ \"$q\" != \"$p\" ] && echo RESPAWN-BACK\n", 0o755),
}
RESPAWN_LINES = ["::respawn:/lane/long", "::once:/lane/killer"] if have_sh else []
RESPAWN_WAIT = [("expect", "RESPAWN-BACK\n")] if have_sh else []


def check_respawn(c):
    if not have_sh:
        return None
    return in_order(c, "LONG-UP", "LONG-UP", "RESPAWN-BACK", "Requesting system poweroff")


def check_reload(r):
    c = r.console
    first_new = c.find("NEW-TICK")
    if first_new < 0:
        return "the reloaded table never ran"
    if "OLD-TICK" in c[first_new:]:
        return "the dropped respawn line still ran after the reload"
    return in_order(c, "OLD-TICK", "OLD-TICK", "NEW-TICK", "NEW-TICK", "Requesting system poweroff")


def check_forced(r):
    c = r.console
    if "NOT-FOR-FORCED" in c or "The system is going down" in c:
        return "poweroff -f went through init's shutdown"
    return None


BOOTS = [
    Boot("defaults: no inittab, rcS then askfirst shells", inittab=None, end=None,
         files=defaults_files,
         console=[("expect", "Please press Enter to activate this console. "), ("send", "\n")]
         + SHELL_POWEROFF,
         check=check_defaults),
    # CONSOLE names the console init opens itself; its children get a
    # serial console's TERM and init's PATH.
    Boot("inittab actions: sysinit, wait, once, respawn (a killed child comes back), askfirst, shutdown", end=None,
         cmdline="CONSOLE=/dev/ttyAMA0",
         steps=[Step("wait step", "echo WAIT-STEP-RAN", output="WAIT-STEP-RAN\n"),
                Step("machine", "uname -m", output="armv7l\n"),
                # init's sane settings keep the serial line's framing.
                Step("console framing", "stty -a", output=lambda o: " cs8 " in f" {o} "
                     and "-cstopb" in o and "-parenb" in o),
                Step("environment", "env", output=lambda out: all(
                    v in out.split("\n") for v in
                    ("TERM=vt102", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", "SHELL=/bin/sh",
                     "USER=root")))],
         inittab=["::bogus:/bin/true",
                  "::sysinit:/bin/echo SYSINIT-RAN",
                  "::once:/bin/echo ONCE-RAN",
                  "::once:/bin/echo semi;",
                  "::respawn:/bin/echo TICK",
                  *RESPAWN_LINES,
                  "::askfirst:/sbin/poweroff",
                  "::shutdown:/bin/echo SHUTDOWN-ACTION"],
         files=RESPAWN_FILES,
         console=RESPAWN_WAIT + [("expect", TICKS), ("send", "\n")],
         check=check_actions),
    Boot("SIGHUP reload (init -q): a dropped respawn line stops, a new one starts", end=None,
         files={"/etc/inittab.new": "::respawn:/bin/echo NEW-TICK\n::askfirst:/sbin/poweroff\n"},
         steps=[Step("new table in place", "mv /etc/inittab.new /etc/inittab", output="")],
         inittab=["::respawn:/bin/echo OLD-TICK", "::askfirst:/sbin/init -q"],
         console=[("expect", re.compile(r"OLD-TICK\n[\s\S]*OLD-TICK\n")), ("send", "\n"),
                  ("expect", re.compile(r"NEW-TICK\n[\s\S]*NEW-TICK\n")), ("send", "\n")],
         check=check_reload),
    # "single" on the kernel's command line reaches init as its argument:
    # only a shell on the console, the table left alone.
    Boot("single user: a console shell and nothing else", inittab=None, end=None,
         cmdline="single",
         files=dict(defaults_files, **{"/etc/inittab": "::sysinit:/bin/echo NOT-IN-SINGLE\n"}),
         console=SHELL_POWEROFF,
         check=lambda r: ("the table ran in single user mode" if "NOT-IN-SINGLE" in r.console
                          or "@@RCS@@" in r.console else shuts_down("poweroff")(r))),
    Boot("linuxrc is init too", init="/linuxrc", files={"/linuxrc": Link("/bin/pelmora")},
         steps=[Step("runs", "echo as-linuxrc", output="as-linuxrc\n")],
         check=shuts_down("poweroff")),
    Boot("reboot restarts the machine", end=None,
         inittab=["::wait:/sbin/reboot"], check=shuts_down("reboot")),
    Boot("halt stops the machine without powering it off", end=None,
         inittab=["::wait:/sbin/halt"], check=shuts_down("halt")),
    Boot("poweroff -f skips init's shutdown", end=None,
         inittab=["::shutdown:/bin/echo NOT-FOR-FORCED", "::wait:/sbin/poweroff -f"],
         check=check_forced),
]

ENDINGS = {
    "reboot restarts the machine": "reboot",
    "halt stops the machine without powering it off": "halt",
}
for b in BOOTS:
    want = ENDINGS.get(b.name, "poweroff")
    inner = b.check

    def check(r, inner=inner, want=want):
        if r.ending != want:
            return f"machine ended by {r.ending}, not {want}"
        return inner(r) if inner else None
    b.check = check

run_boots(args, BOOTS)
