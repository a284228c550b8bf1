#!/usr/bin/env python3
# true, false, sleep, usleep, hostid, nproc, uname and arch.
# ctest-labels: smoke
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, BANNER, Case, have_namespaces, machine_of, main_args,  # noqa: E402
                        ns_prefix, run, run_table)



def usage_error(name, diagnostic=""):
    return diagnostic + usage(name)


args = main_args()
U = os.uname_result((*os.uname()[:4], machine_of(args.pelmora)))
ENOSPC = os.strerror(28)


def installed_cpus():
    try:
        names = os.listdir("/sys/devices/system/cpu")
    except OSError:
        return 0
    return sum(1 for n in names if re.fullmatch(r"cpu.*[0-9]", n))


USABLE = len(os.sched_getaffinity(0))
INSTALLED = installed_cpus()


def nproc_out(count, ignore=0):
    return f"{max(count - ignore, 1)}\n"


cases = [
    # true and false ignore everything, --help included.
    Case("true", ["true"]),
    Case("true ignores arguments and --help", ["true", "--help", "-x", "y"]),
    Case("false", ["false"], status=1),
    Case("false ignores arguments and --help", ["false", "--help", "-x"], status=1),

    # sleep: sums, fractions, suffixes.
    Case("sleep a fraction", ["sleep", "0.1"]),
    Case("sleep sums its operands", ["sleep", "0.05", "0", "0.05"]),
    Case("sleep with suffixes", ["sleep", "0s", "0m", "0h", "0d", "0.05s"]),
    Case("sleep a fraction of a minute", ["sleep", "0.001m"]),
    Case("sleep a fraction without leading digit", ["sleep", ".05"]),
    Case("sleep after --", ["sleep", "--", "0"]),
    Case("sleep without operand", ["sleep"], stderr=usage_error("sleep"), status=1),
    Case("sleep with only --", ["sleep", "--"], stderr=usage_error("sleep"), status=1),
    Case("sleep bad suffix", ["sleep", "1x"],
         stderr="sleep: invalid number '1x'\n", status=1),
    Case("sleep bad suffix after a fraction", ["sleep", "0.5x"],
         stderr="sleep: invalid number '0.5x'\n", status=1),
    Case("sleep negative", ["sleep", "-1"],
         stderr="sleep: invalid number '-1'\n", status=1),
    Case("sleep checks every operand before sleeping", ["sleep", "1000", "z"],
         stderr="sleep: invalid number 'z'\n", status=1),
    Case("sleep malformed fraction", ["sleep", "1.5.5"],
         stderr=usage_error("sleep"), status=1),
    Case("sleep --help", ["sleep", "--help"], stderr=usage("sleep")),

    # usleep.
    Case("usleep a millisecond", ["usleep", "1000"]),
    Case("usleep zero", ["usleep", "0"]),
    Case("usleep without operand", ["usleep"], stderr=usage_error("usleep"), status=1),
    Case("usleep --help", ["usleep", "--help"], stderr=usage("usleep")),
    *[Case(f"usleep bad number {bad!r}", ["usleep", bad],
           stderr=f"usleep: invalid number '{bad}'\n", status=1)
      for bad in ["x", "-1", "+5", " 5", "", "1.5", "10k", "4294967296",
                  "99999999999999999999"]],

    # hostid.
    Case("hostid prints eight hex digits", ["hostid"],
         stdout=re.compile(r"[0-9a-f]{8}\n")),
    Case("hostid with an operand", ["hostid", "x"],
         stderr=usage_error("hostid"), status=1),
    Case("hostid --help", ["hostid", "--help"], stderr=usage("hostid")),

    # nproc.
    Case("nproc counts the affinity mask", ["nproc"], stdout=nproc_out(USABLE)),
    Case("nproc --all counts cpuN entries", ["nproc", "--all"],
         stdout=nproc_out(INSTALLED)),
    Case("nproc --ignore=1", ["nproc", "--ignore=1"], stdout=nproc_out(USABLE, 1)),
    Case("nproc --ignore N as a separate word", ["nproc", "--ignore", "0"],
         stdout=nproc_out(USABLE)),
    Case("nproc --ignore more than there are", ["nproc", "--ignore=100000"], stdout="1\n"),
    Case("nproc --ignore the largest number", ["nproc", "--ignore=4294967295"], stdout="1\n"),
    Case("nproc --all --ignore", ["nproc", "--all", "--ignore=1"],
         stdout=nproc_out(INSTALLED, 1)),
    Case("nproc abbreviated long option", ["nproc", "--al"], stdout=nproc_out(INSTALLED)),
    Case("nproc bad --ignore", ["nproc", "--ignore=x"],
         stderr="nproc: invalid number 'x'\n", status=1),
    Case("nproc negative --ignore", ["nproc", "--ignore=-1"],
         stderr="nproc: invalid number '-1'\n", status=1),
    Case("nproc --ignore without number", ["nproc", "--ignore"],
         stderr=usage_error("nproc", "nproc: option '--ignore' requires an argument\n"),
         status=1),
    Case("nproc short option", ["nproc", "-a"],
         stderr=usage_error("nproc", "nproc: invalid option -- 'a'\n"), status=1),
    Case("nproc unknown long option", ["nproc", "--bogus"],
         stderr=usage_error("nproc", "nproc: unrecognized option '--bogus'\n"), status=1),
    Case("nproc --help", ["nproc", "--help"], stderr=usage("nproc")),

    # uname: every field against the kernel's own values, in fixed order.
    Case("uname alone is -s", ["uname"], stdout=U.sysname + "\n"),
    *[Case(f"uname {opt}", ["uname", opt], stdout=want + "\n") for opt, want in [
        ("-s", U.sysname), ("-n", U.nodename), ("-r", U.release), ("-v", U.version),
        ("-m", U.machine), ("-p", "unknown"), ("-i", "unknown"), ("-o", "GNU/Linux"),
        ("--kernel-name", U.sysname), ("--nodename", U.nodename),
        ("--kernel-release", U.release), ("--release", U.release),
        ("--kernel-version", U.version), ("--machine", U.machine),
        ("--processor", "unknown"), ("--hardware-platform", "unknown"),
        ("--operating-system", "GNU/Linux"),
    ]],
    Case("uname -m -s prints the kernel name first", ["uname", "-m", "-s"],
         stdout=f"{U.sysname} {U.machine}\n"),
    Case("uname grouped options", ["uname", "-onr"],
         stdout=f"{U.nodename} {U.release} GNU/Linux\n"),
    Case("uname every letter", ["uname", "-snrvmpio"],
         stdout=f"{U.sysname} {U.nodename} {U.release} {U.version} {U.machine}"
                " unknown unknown GNU/Linux\n"),
    *[Case(f"uname {' '.join(a)} leaves out the unknown fields", ["uname", *a],
           stdout=f"{U.sysname} {U.nodename} {U.release} {U.version} {U.machine}"
                  " GNU/Linux\n")
      for a in [["-a"], ["--all"], ["-p", "-a"], ["-a", "-i"]]],
    Case("uname with an operand", ["uname", "x"], stderr=usage_error("uname"), status=1),
    Case("uname with an operand after --", ["uname", "-s", "--", "x"],
         stderr=usage_error("uname"), status=1),
    Case("uname bad option", ["uname", "-x"],
         stderr=usage_error("uname", "uname: invalid option -- 'x'\n"), status=1),
    Case("uname bad long option", ["uname", "--bogus"],
         stderr=usage_error("uname", "uname: unrecognized option '--bogus'\n"), status=1),
    Case("uname --help", ["uname", "--help"], stderr=usage("uname")),
    Case("uname through the front end", ["pelmora", "uname", "-m"], stdout=U.machine + "\n"),

    # arch.
    Case("arch is uname -m", ["arch"], stdout=U.machine + "\n"),
    Case("arch --help", ["arch", "--help"], stderr=usage("arch")),
]


# ---- checks that do not fit a table row ----

def run_to_dev_full(argv):
    with open("/dev/full", "wb") as full:
        p = subprocess.run(argv, executable=args.pelmora, stdout=full,
                           stderr=subprocess.PIPE, timeout=30)
    return p.returncode, p.stderr


def check_dev_full():
    problems = []
    for name, argv in [("nproc", ["nproc"]), ("uname", ["uname", "-a"]), ("arch", ["arch"]),
                       ("hostid", ["hostid"])]:
        status, err = run_to_dev_full(argv)
        want = f"{name}: standard output: {ENOSPC}\n".encode()
        if status != 1 or err != want:
            problems.append(f"{name} >/dev/full: status {status}, stderr {err!r}")
    return problems


def check_arch_matches_uname():
    a = run(args.pelmora, ["arch"])
    u = run(args.pelmora, ["uname", "-m"])
    if a.stdout != u.stdout or a.status or u.status:
        return [f"arch {a.stdout!r} != uname -m {u.stdout!r}"]
    return []


def check_sleep_forever():
    problems = []
    for word in ["inf", "INFINITY", "Infinite"]:
        p = subprocess.Popen(["sleep", word, "z"], executable=args.pelmora,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        alive = p.poll() is None
        p.kill()
        out, err = p.communicate()
        if not alive:
            problems.append(f"sleep {word} returned: {p.returncode} {err!r}")
    return problems


def check_nproc_follows_affinity():
    cpu = min(os.sched_getaffinity(0))
    p = subprocess.run(["nproc"], executable=args.pelmora, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30,
                       preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    if (p.stdout, p.stderr, p.returncode) != (b"1\n", b"", 0):
        return [f"nproc on one CPU: {p.stdout!r} {p.stderr!r} {p.returncode}"]
    return []


def check_hostid_from_file():
    """With a known /etc/hostid (inside a private mount namespace) hostid
    prints exactly that number, with no sign extension."""
    if not have_namespaces():
        print("SKIP hostid from /etc/hostid: no namespaces")
        return []
    problems = []
    for raw, want in [(b"\x78\x56\x34\x12", "12345678\n"), (b"\xef\xbe\xad\xde", "deadbeef\n")]:
        if sys.byteorder == "big":
            raw = raw[::-1]
        octal = "".join(f"\\{b:03o}" for b in raw)
        script = (f"mount -t tmpfs tmpfs /etc && printf '{octal}' > /etc/hostid"
                  ' && exec "$0" hostid')
        p = subprocess.run(ns_prefix(mount=True) + ["sh", "-c", script, args.pelmora],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if (p.stdout, p.stderr, p.returncode) != (want.encode(), b"", 0):
            problems.append(f"hostid with /etc/hostid {raw!r}: "
                            f"{p.stdout!r} {p.stderr!r} {p.returncode}")
    return problems


extra = []
if not args.pattern:
    for check in (check_dev_full, check_arch_matches_uname, check_sleep_forever,
                  check_nproc_follows_affinity, check_hostid_from_file):
        for problem in check():
            print(f"FAIL {check.__name__}: {problem}")
            extra.append(problem)

try:
    run_table(args, cases)
except SystemExit as e:
    sys.exit(1 if extra or e.code else 0)
