#!/usr/bin/env python3
# dpkg sets up only a package whose data arrived whole: a member refused
# or a link that could not be made ends the run (status 1) before any
# package of it is set up or recorded; the package's other links are
# still made.  Each row installs as root in a chroot on a tmpfs inside the
# test's temporary directory, in a mount namespace of its own, and shows
# what dpkg said, the database and everything the packages left.
# ctest-labels: archivers
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, have_namespaces, main_args, program_extras, run_table  # noqa: E402
from archtools import deb_bytes, run_in_root  # noqa: E402

args = main_args()

STATUS = ("Package: base\nStatus: install ok installed\nVersion: 1.0\nArchitecture: all\n"
          "Description: installed before\n\n")

INSTALL = r"""
mkdir -p "$R/var/lib/dpkg/info" "$R/d" "$R/tmp"
for a in sh dpkg; do ln -s pelmora "$R/bin/$a"; done
printf '%s' "$STATUS" > "$R/var/lib/dpkg/status"
cp "$WORK"/*.deb "$R/d/"
status=0
chroot "$R" /bin/dpkg $COMMAND >"$WORK/stdout" 2>"$WORK/stderr" || status=$?
echo "status $status"
printf '%s' "$STATUS" | cmp -s - "$R/var/lib/dpkg/status" && echo "status file as it was"
cd "$R"
find . -path ./bin -prune -o -path ./d -prune -o -path ./proc -prune -o -path ./tmp -prune \
  -o -path ./var/lib/dpkg/info -prune -o -print | sort |
while read -r p; do
  printf '%s %s %s\n' "$p" "$(stat -c '%F' "$p")" "$(readlink "$p" || true)"
done
"""


def control(name):
    return (f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@t>\n"
            "Description: test package\n")


def package(name, members):
    """A package with the file /opt/NAME/f, then members (as archtools'
    as_tar takes them), whose postinst leaves /configured-NAME."""
    return deb_bytes(control(name), {f"/opt/{name}/f": b"f\n"},
                     {"postinst": f"#!/bin/sh\n: > /configured-{name}\n"}, members=members)


GOOD = ("good", [("sym", "opt/good/l", "/opt/good/f")])
# (package name, the members after its file, and for a package that
# cannot be unpacked whole the messages it gives)
LINK_IN_THE_WAY = (
    "pp", [("sym", "s", "/w/out"), ("dir", "s", None), ("sym", "l", "/opt/pp/f")],
    "dpkg: can't create symlink 's' to '/w/out'\n")
MISSING_FILE = (
    "hh", [("hard", "h", "./opt/hh/missing"), ("hard", "h2", "./opt/hh/f"), ("sym", "l", "/opt/hh/f")],
    "dpkg: can't create hardlink 'h' to './opt/hh/missing'\n")
BELOW_OWN_LINK = (
    "vv", [("dir", "t", None), ("sym", "s", "t"), ("file", "s/victim", b"v\n"),
           ("file", "after", b"a\n"), ("sym", "l", "/opt/vv/f")],
    "dpkg: skipping 's/victim': 's' is a symlink from the archive\n")

D, F, L = "directory", "regular file", "symbolic link"


def made(name):
    """The lines of /opt/NAME and its file."""
    return [f"./opt/{name} {D} ", f"./opt/{name}/f {F} "]


# (case, packages in command-line order, dpkg's mode, the lines of the
# root's listing beyond the database's and /opt's)
ROWS = [
    ("a symbolic link whose place a directory member took", [LINK_IN_THE_WAY], "-i",
     [f"./l {L} /opt/pp/f", f"./s {D} "] + made("pp")),
    ("a hard link to a file the package does not have", [MISSING_FILE], "-i",
     [f"./h2 {F} ", f"./l {L} /opt/hh/f"] + made("hh")),
    ("a member below a symbolic link the package made", [BELOW_OWN_LINK], "-i",
     [f"./after {F} ", f"./l {L} /opt/vv/f", f"./s {L} t", f"./t {D} "] + made("vv")),
    ("unpacked only (-u): nothing recorded", [LINK_IN_THE_WAY], "-u",
     [f"./l {L} /opt/pp/f", f"./s {D} "] + made("pp")),
    ("the first of two: the second is not unpacked", [LINK_IN_THE_WAY, GOOD], "-i",
     [f"./l {L} /opt/pp/f", f"./s {D} "] + made("pp")),
    ("the second of two: the first, unpacked whole, is not set up either",
     [GOOD, BELOW_OWN_LINK], "-i",
     [f"./after {F} ", f"./l {L} /opt/vv/f", f"./s {L} t", f"./t {D} "] + made("vv") + made("good")
     + [f"./opt/good/l {L} /opt/good/f"]),
]


def install(case, debs, option, want):
    command = option + "".join(f" /d/{name}.deb" for name, *_ in debs)

    def check(work, _result):
        for name, members, *_ in debs:
            with open(os.path.join(work, name + ".deb"), "wb") as f:
                f.write(package(name, members))
        r = run_in_root(args.pelmora, work, INSTALL, program="/bin/pelmora", COMMAND=command,
                        STATUS=STATUS)
        extras = {"./" + p for p in program_extras(args.pelmora)}
        lines = [line for line in r.stdout.decode().splitlines()
                 if line.split(" ")[0] not in extras | {"."}]
        expected = ["status 1", "status file as it was", f"./opt {D} ", f"./var {D} ",
                    f"./var/lib {D} ", f"./var/lib/dpkg {D} ", f"./var/lib/dpkg/status {F} "] + want
        # Each package up to the failing one is unpacked; the run ends there.
        unpacked = []
        for name, members, *message in debs:
            unpacked.append(f"Unpacking {name} (from /d/{name}.deb)...\n")
            if message:
                stderr = message[0]
                break
        problems = []
        if sorted(lines) != sorted(expected):
            problems.append(f"root holds {sorted(lines)}, expected {sorted(expected)}; {r.stderr!r}")
        with open(os.path.join(work, "stdout")) as f:
            stdout = f.read()
        with open(os.path.join(work, "stderr")) as f:
            got = f.read()
        if stdout != "".join(unpacked):
            problems.append(f"stdout {stdout!r}")
        if got != stderr:
            problems.append(f"stderr {got!r}")
        return "; ".join(problems) or None
    return Case(f"dpkg {option}: {case}", ["true"], check=check)


cases = [install(*row) for row in ROWS]

if os.geteuid() != 0 or not have_namespaces():
    print("SKIP: needs root and mount namespaces (the rows install in a chroot)")
    sys.exit(0)
run_table(args, cases)
