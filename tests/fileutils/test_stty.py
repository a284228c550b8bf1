#!/usr/bin/env python3
# stty: settings applied to a pseudo-terminal and read back with termios,
# the -g form's round trip, the short and -a listings with their wrapping,
# window size and speeds, and the argument errors.
# ctest-labels: smoke
import os
import pty
import subprocess
import sys
import termios

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, run_table  # noqa: E402

args = main_args()
ENOTTY = os.strerror(25)
ENOENT = os.strerror(2)

IFLAG, OFLAG, CFLAG, LFLAG, ISPEED, OSPEED, CC = range(7)
T = termios

CC_LINE = ("intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D; eol = <undef>;\n"
           "eol2 = <undef>; swtch = <undef>; start = ^Q; stop = ^S; susp = ^Z; rprnt = ^R;\n"
           "werase = ^W; lnext = ^V; flush = ^O; min = 1; time = 0;\n")


def sane_attr(fd):
    """Puts the pty in a known state: the sane flags, 38400 baud."""
    a = termios.tcgetattr(fd)
    a[IFLAG] = T.BRKINT | T.ICRNL | T.IMAXBEL | T.IXON
    a[OFLAG] = T.OPOST | T.ONLCR
    a[CFLAG] = (a[CFLAG] & ~(T.CSIZE | T.PARENB)) | T.CS8 | T.CREAD
    a[LFLAG] = (T.ISIG | T.ICANON | T.IEXTEN | T.ECHO | T.ECHOE | T.ECHOK
                | T.ECHOCTL | T.ECHOKE)
    a[ISPEED] = a[OSPEED] = T.B38400
    cc = [b"\x03", b"\x1c", b"\x7f", b"\x15", b"\x04", b"\x00", b"\x01", b"\x00",
          b"\x11", b"\x13", b"\x1a", b"\x00", b"\x12", b"\x0f", b"\x17", b"\x16"]
    a[CC] = [bytes([0])] * 32
    for i, v in enumerate(cc):
        a[CC][i] = v
    a[CC][T.VMIN] = 1
    a[CC][T.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, a)


def stty(argv, slave, stdin_tty=True, env=None):
    e = dict(os.environ)
    e.pop("COLUMNS", None)
    e.pop("LINES", None)
    e.update(env or {})
    p = subprocess.run(argv, executable=args.pelmora, env=e, timeout=10,
                       stdin=slave if stdin_tty else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.stdout.decode(), p.stderr.decode(), p.returncode


def cc(attr, index):
    v = attr[CC][index]
    return v[0] if isinstance(v, bytes) else v


failures = 0
ran = 0


def case(name, argv, stdout="", stderr="", status=0, check=None, prepare=None,
         by_name=False, env=None):
    """Runs stty on a fresh pty (stdin, or -F with its name)."""
    global failures, ran
    if args.pattern and args.pattern not in name:
        return
    ran += 1
    master, slave = pty.openpty()
    try:
        sane_attr(slave)
        if prepare:
            prepare(slave)
        before = termios.tcgetattr(slave)
        path = os.ttyname(slave)
        argv = [a.replace("{TTY}", path) for a in argv]
        if by_name:
            out, err, st = stty(argv, slave, stdin_tty=False, env=env)
        else:
            out, err, st = stty(argv, slave, env=env)
        problems = []
        exp_out = stdout.replace("{TTY}", path) if isinstance(stdout, str) else stdout
        exp_err = stderr.replace("{TTY}", path)
        if callable(exp_out):
            if not exp_out(out):
                problems.append(f"  stdout unexpected: {out!r}")
        elif exp_out != out:
            problems.append(f"  stdout: expected {exp_out!r}\n  stdout:      got {out!r}")
        if exp_err != err:
            problems.append(f"  stderr: expected {exp_err!r}\n  stderr:      got {err!r}")
        if st != status:
            problems.append(f"  status: expected {status}, got {st}")
        if check:
            msg = check(before, termios.tcgetattr(slave), slave)
            if msg:
                problems.append("  check: " + msg)
        if problems:
            failures += 1
            print(f"FAIL {name}\n" + "\n".join(problems))
    finally:
        os.close(master)
        os.close(slave)


def flags(word, on=0, off=0):
    def check(before, after, fd):
        if after[word] & on != on:
            return f"word {word} = {after[word]:#x} lacks {on:#x}"
        if after[word] & off:
            return f"word {word} = {after[word]:#x} keeps {off:#x}"
        return None
    return check


def all_of(*checks):
    def check(before, after, fd):
        for c in checks:
            m = c(before, after, fd)
            if m:
                return m
        return None
    return check


def control(index, value):
    def check(before, after, fd):
        if cc(after, index) != value:
            return f"c_cc[{index}] = {cc(after, index)}, wanted {value}"
        return None
    return check


def unchanged(before, after, fd):
    return None if before == after else f"settings changed: {before} -> {after}"


def raw_mode(fd):
    a = termios.tcgetattr(fd)
    a[IFLAG] = 0
    a[OFLAG] &= ~T.OPOST
    a[LFLAG] &= ~(T.ISIG | T.ICANON | T.ECHO)
    a[CC][T.VINTR] = b"\x00"
    a[CC][T.VMIN] = 5
    a[CC][T.VTIME] = 3
    termios.tcsetattr(fd, termios.TCSANOW, a)


def winsize(rows, cols):
    import fcntl
    import struct

    def prepare(fd):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    return prepare


def winsize_is(rows, cols):
    import fcntl
    import struct

    def check(before, after, fd):
        r, c, _, _ = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))
        return None if (r, c) == (rows, cols) else f"window {r}x{c}"
    return check


def speeds(i, o):
    def check(before, after, fd):
        return None if (after[ISPEED], after[OSPEED]) == (i, o) else f"speeds {after[4:6]}"
    return check


SHORT_SANE = "speed 38400 baud; line = 0;\n" + CC_LINE

VERBOSE_SANE = (
    "speed 38400 baud; rows 24; columns 80; line = 0;\n" + CC_LINE +
    "-parenb -parodd -cmspar cs8 -hupcl -cstopb cread -clocal -crtscts\n"
    "-ignbrk brkint -ignpar -parmrk -inpck -istrip -inlcr -igncr icrnl ixon -ixoff\n"
    "-iuclc -ixany imaxbel -iutf8\n"
    "opost -olcuc -ocrnl onlcr -onocr -onlret -ofill -ofdel nl0 cr0 tab0 bs0 vt0 ff0\n"
    "isig icanon iexten echo echoe echok -echonl -noflsh -xcase -tostop -echoprt\n"
    "echoctl echoke -flusho -extproc\n")

VERBOSE_40 = (
    "speed 38400 baud; rows 24; columns 80;\nline = 0;\n"
    "intr = ^C; quit = ^\\; erase = ^?;\nkill = ^U; eof = ^D; eol = <undef>;\n"
    "eol2 = <undef>; swtch = <undef>;\nstart = ^Q; stop = ^S; susp = ^Z;\n"
    "rprnt = ^R; werase = ^W; lnext = ^V;\nflush = ^O; min = 1; time = 0;\n"
    "-parenb -parodd -cmspar cs8 -hupcl\n-cstopb cread -clocal -crtscts\n"
    "-ignbrk brkint -ignpar -parmrk -inpck\n-istrip -inlcr -igncr icrnl ixon -ixoff\n"
    "-iuclc -ixany imaxbel -iutf8\n"
    "opost -olcuc -ocrnl onlcr -onocr\n-onlret -ofill -ofdel nl0 cr0 tab0 bs0\nvt0 ff0\n"
    "isig icanon iexten echo echoe echok\n-echonl -noflsh -xcase -tostop -echoprt\n"
    "echoctl echoke -flusho -extproc\n")

SANE_G = ("%x:5:%x:8a3b:3:1c:7f:15:4:0:1:0:11:13:1a:0:12:f:17:16" + ":0" * 16 + "\n")


def g_form(out):
    fields = out.rstrip("\n").split(":")
    return out.endswith("\n") and len(fields) == 36 and all(
        f == format(int(f, 16), "x") for f in fields)


def dev(text):
    return f"stty: {text}\n"


# ---- listings ----
case("short listing of sane settings", ["stty"], SHORT_SANE, check=unchanged)
case("short listing shows deviations from sane",
     ["stty"], SHORT_SANE.replace("time = 0;\n", "time = 0;\n-brkint ixany\n-onlcr\n-echo tostop\n"),
     prepare=lambda fd: (lambda a: (a.__setitem__(IFLAG, (a[IFLAG] & ~T.BRKINT) | T.IXANY),
                                    a.__setitem__(OFLAG, a[OFLAG] & ~T.ONLCR),
                                    a.__setitem__(LFLAG, (a[LFLAG] & ~T.ECHO) | T.TOSTOP),
                                    termios.tcsetattr(fd, termios.TCSANOW, a)))(termios.tcgetattr(fd)))
case("-a lists every setting", ["stty", "-a"], VERBOSE_SANE, prepare=winsize(24, 80))
case("-a wraps at the output width", ["stty", "-a"], VERBOSE_40, prepare=winsize(24, 80),
     env={"COLUMNS": "40"})
case("control characters shown visibly", ["stty"],
     "speed 38400 baud; line = 0;\n"
     "intr = M-a; quit = x; erase = ^?; kill = ^U; eof = ^D; eol = ^J; eol2 = ^I;\n"
     "swtch = <undef>; start = ^Q; stop = ^S; susp = ^Z; rprnt = ^R; werase = ^W;\n"
     "lnext = ^V; flush = ^O; min = 1; time = 0;\n",
     prepare=lambda fd: (lambda a: (a[CC].__setitem__(T.VINTR, b"\xe1"),
                                    a[CC].__setitem__(T.VEOL, b"\n"),
                                    a[CC].__setitem__(T.VEOL2, b"\t"),
                                    a[CC].__setitem__(T.VQUIT, b"x"),
                                    termios.tcsetattr(fd, termios.TCSANOW, a)))(termios.tcgetattr(fd)))
case("-F names the device", ["stty", "-F", "{TTY}"], SHORT_SANE, by_name=True)
case("-F attached", ["stty", "-F{TTY}", "-g"], g_form, by_name=True)
case("-g prints 36 hex fields", ["stty", "-g"],
     lambda out: g_form(out) and out.split(":")[3] == "8a3b"
     and out.split(":", 4)[4].startswith("3:1c:7f:15:4:0:1:0:11:13:1a:0:12:f:17:16:"))
case("size and speed", ["stty", "size", "speed"], "24 80\n38400\n", prepare=winsize(24, 80),
     check=unchanged)

# ---- settings ----
case("sane restores a raw terminal", ["stty", "sane"], prepare=raw_mode,
     check=all_of(flags(LFLAG, T.ICANON | T.ECHO | T.ISIG), flags(OFLAG, T.OPOST | T.ONLCR),
                  flags(IFLAG, T.ICRNL | T.BRKINT), control(T.VINTR, 3), control(T.VMIN, 1),
                  control(T.VTIME, 0), speeds(T.B38400, T.B38400)))
case("raw", ["stty", "raw"],
     check=all_of(flags(IFLAG, 0, 0xffffffff), flags(OFLAG, 0, T.OPOST),
                  flags(LFLAG, T.ECHO, T.ISIG | T.ICANON)))
case("-raw is cooked", ["stty", "-raw"], prepare=raw_mode,
     check=all_of(flags(IFLAG, T.BRKINT | T.IGNPAR | T.ISTRIP | T.ICRNL | T.IXON),
                  flags(OFLAG, T.OPOST), flags(LFLAG, T.ISIG | T.ICANON)))
case("negated and plain modes in order", ["stty", "-echo", "echonl", "-icrnl", "ixany", "-opost", "tostop"],
     check=all_of(flags(LFLAG, T.ECHONL | T.TOSTOP, T.ECHO), flags(IFLAG, T.IXANY, T.ICRNL),
                  flags(OFLAG, 0, T.OPOST)))
case("hidden aliases", ["stty", "-crterase", "-ctlecho", "tandem"],
     check=all_of(flags(LFLAG, 0, T.ECHOE | T.ECHOCTL), flags(IFLAG, T.IXOFF)))
case("delay fields", ["stty", "tab3", "cr2", "nl1"],
     check=flags(OFLAG, T.TAB3 | T.CR2 | T.NL1))
case("-tabs and tabs", ["stty", "-tabs"], check=lambda b, a, fd: None if a[OFLAG] & T.TABDLY == T.TAB3 else "no tab3")
case("nl", ["stty", "nl"], check=all_of(flags(IFLAG, 0, T.ICRNL), flags(OFLAG, 0, T.ONLCR)))
case("-nl", ["stty", "-nl"], prepare=lambda fd: stty(["stty", "nl", "inlcr"], fd),
     check=all_of(flags(IFLAG, T.ICRNL, T.INLCR | T.IGNCR), flags(OFLAG, T.ONLCR)))
case("cbreak", ["stty", "cbreak"], check=flags(LFLAG, 0, T.ICANON))
case("lcase", ["stty", "lcase"], check=all_of(flags(LFLAG, T.XCASE), flags(IFLAG, T.IUCLC), flags(OFLAG, T.OLCUC)))
case("dec", ["stty", "ixany", "-echoe", "dec"],
     check=all_of(flags(IFLAG, 0, T.IXANY), flags(LFLAG, T.ECHOE | T.ECHOCTL | T.ECHOKE)))
case("control characters", ["stty", "intr", "^-", "quit", "^?", "erase", "08", "kill", "8",
                             "eof", "^a", "werase", "", "min", "4", "time", "1k"],
     status=1, stderr="stty: number 1k is not in 0..255 range\n", check=unchanged)
case("control character values", ["stty", "intr", "^-", "quit", "^?", "erase", "08", "kill", "8",
                                   "eof", "^a", "werase", "", "lnext", "undef", "min", "4", "time", "7"],
     check=all_of(control(T.VINTR, 0), control(T.VQUIT, 127), control(T.VERASE, 8),
                  control(T.VKILL, ord("8")), control(T.VEOF, 1), control(T.VWERASE, 0),
                  control(T.VLNEXT, 0), control(T.VMIN, 4), control(T.VTIME, 7)))
case("ek", ["stty", "erase", "x", "kill", "y", "ek"],
     check=all_of(control(T.VERASE, 127), control(T.VKILL, 21)))
case("speed words", ["stty", "9600"], check=speeds(T.B9600, T.B9600))
case("ospeed", ["stty", "ospeed", "1200", "speed"], "1200\n", check=speeds(T.B1200, T.B1200))
case("rows and cols", ["stty", "rows", "30", "cols", "100", "size", "columns", "90", "size"],
     "30 100\n30 90\n", prepare=winsize(24, 80), check=winsize_is(30, 90))
case("cs5 that a pty refuses", ["stty", "cs5"], status=1,
     stderr="stty: standard input: cannot perform all requested operations\n")
case("-F device in the message", ["stty", "-F", "{TTY}", "cs5"], status=1, by_name=True,
     stderr="stty: {TTY}: cannot perform all requested operations\n")


# -g of a changed terminal, fed back after sane, restores it.
def round_trip():
    global failures, ran
    if args.pattern and args.pattern not in "-g round trip":
        return
    ran += 1
    master, slave = pty.openpty()
    try:
        sane_attr(slave)
        stty(["stty", "-echo", "tostop", "intr", "^A", "min", "3", "ixany", "-opost", "2400"], slave)
        saved = termios.tcgetattr(slave)
        out, err, st = stty(["stty", "-g"], slave)
        stty(["stty", "sane", "38400"], slave)
        changed = termios.tcgetattr(slave)
        out2, err2, st2 = stty(["stty", out.strip()], slave)
        back = termios.tcgetattr(slave)
        if st or st2 or err or err2 or back != saved or changed == saved:
            failures += 1
            print(f"FAIL -g round trip: {out!r} {err!r} {err2!r}\n  saved {saved}\n  back  {back}")
    finally:
        os.close(master)
        os.close(slave)


round_trip()

# ---- errors (nothing may change) ----
for name, argv, text in [
    ("-sane is not negatable", ["stty", "-sane"], "invalid argument '-sane'"),
    ("-cs8 is not negatable", ["stty", "-cs8"], "invalid argument '-cs8'"),
    ("unknown option letter", ["stty", "-ax"], "invalid argument '-ax'"),
    ("lone dash", ["stty", "-"], "invalid argument '-'"),
    ("unknown word", ["stty", "echo", "bogus"], "invalid number 'bogus'"),
    ("number that is no speed", ["stty", "12345"], "invalid argument '12345'"),
    ("bad restorable form", ["stty", "1:2:3"], "invalid number '1:2:3'"),
    ("ispeed no speed", ["stty", "ispeed", "7"], "invalid argument '7'"),
    ("control character without value", ["stty", "echo", "intr"], "intr requires an argument"),
    ("rows without value", ["stty", "rows"], "rows requires an argument"),
    ("rows 0", ["stty", "rows", "0"], "number 0 is not in 1..2147483647 range"),
    ("min is a number", ["stty", "min", "^C"], "invalid number '^C'"),
    ("-F without device", ["stty", "-F"], "-F requires an argument"),
    ("two devices", ["stty", "-F", "{TTY}", "-F{TTY}"], "only one device may be specified"),
    ("-a and -g", ["stty", "-a", "-g"], "-a and -g are mutually exclusive"),
    ("-ag together", ["stty", "-ag"], "-a and -g are mutually exclusive"),
    ("-a with a setting", ["stty", "-a", "echo"], "modes may not be set when -a or -g is used"),
    ("-g with a setting", ["stty", "-g", "size"], "modes may not be set when -a or -g is used"),
    ("errors come before any change", ["stty", "-echo", "raw", "9600", "foo"], "invalid number 'foo'"),
]:
    case(name, argv, stderr=dev(text), status=1, check=unchanged)

if ran and failures:
    print(f"{ran - failures}/{ran} pty cases passed")

# ---- without a terminal ----
cases = [
    Case("standard input not a terminal", ["stty"], stderr=dev(f"standard input: {ENOTTY}"), status=1),
    Case("-g not a terminal", ["stty", "-g"], stderr=dev(f"standard input: {ENOTTY}"), status=1),
    Case("-F regular file", ["stty", "-F", "/dev/null"], stderr=dev(f"/dev/null: {ENOTTY}"), status=1),
    Case("-F missing device", ["stty", "-F", "{WORK}/nope"],
         stderr=dev(f"can't open '{{WORK}}/nope': {ENOENT}"), status=1),
    Case("--help", ["stty", "--help"], stderr=usage("stty"), status=0),
]
try:
    run_table(args, cases)
except SystemExit as end:
    sys.exit(1 if failures else end.code)
