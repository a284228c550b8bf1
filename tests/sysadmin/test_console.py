#!/usr/bin/env python3
# Console and keymap tools: clear and reset bytes, operand and range
# checks, and the keymap and font file rules.
#
# Nothing here may change the host's console, so the table runs inside a
# private mount namespace with an empty tmpfs over /dev: no console answers
# there, and an input that passes every file check ends at "can't open
# console".  reset runs on a pseudo-terminal outside (it touches only that).
# ctest-labels: smoke
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, ns_prefix, run_pty, run_table, usage  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) run the table")


args = main_args(extra_options)

NO_CONSOLE = "can't open console\n"


def err(applet, text):
    return f"{applet}: {text}"


def keymap(flags=b"", tables=b""):
    return b"bkeymap" + flags.ljust(256, b"\0") + tables


def psf(mode, height, glyphs=256, extra=b""):
    return bytes([0x36, 0x04, mode, height]) + bytes(glyphs * height) + extra


def outside():
    problems = []
    p = subprocess.run(["clear"], executable=args.pelmora, capture_output=True)
    if (p.stdout, p.stderr, p.returncode) != (b"\033[H\033[J", b"", 0):
        problems.append(f"clear: {p!r}")
    with open("/dev/full", "wb") as full:
        p = subprocess.run(["clear"], executable=args.pelmora, stdout=full,
                           stderr=subprocess.PIPE)
    if p.returncode != 1:
        problems.append(f"clear on a full device: status {p.returncode}")
    p = subprocess.run(["reset"], executable=args.pelmora, capture_output=True)
    if (p.stdout, p.stderr, p.returncode) != (b"", b"", 0):
        problems.append(f"reset to a pipe: {p!r}")
    # On a terminal: the reset sequence, then "stty sane" on that terminal.
    out, status = run_pty([args.pelmora, "reset"], [], executable=args.pelmora)
    if status != 0 or not out.startswith(b"\033c\033(B\033[m\033[J\033[?25h"):
        problems.append(f"reset on a terminal: {status} {out!r}")
    for line in problems:
        print("FAIL " + line)
    cmd = ns_prefix(mount=True) + [sys.executable, os.path.abspath(__file__),
                                   "--pelmora", args.pelmora, "--inside"]
    if args.pattern:
        cmd += ["-k", args.pattern]
    inner = subprocess.run(cmd).returncode
    sys.exit(1 if problems or inner else 0)


def inside():
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev"], check=True)
    font = 4 + 256 * 16
    cases = [
        # terminal numbers
        Case("chvt without N", ["chvt"], stderr=usage("chvt"), status=1),
        Case("chvt with two", ["chvt", "1", "2"], stderr=usage("chvt"), status=1),
        Case("chvt 0", ["chvt", "0"], stderr=err("chvt", "number 0 is not in 1..63 range\n"),
             status=1),
        Case("chvt 64", ["chvt", "64"],
             stderr=err("chvt", "number 64 is not in 1..63 range\n"), status=1),
        Case("chvt 63 needs a console", ["chvt", "63"], stderr=err("chvt", NO_CONSOLE), status=1),
        Case("deallocvt with two", ["deallocvt", "1", "2"], stderr=usage("deallocvt"),
             status=1),
        Case("deallocvt 64", ["deallocvt", "64"],
             stderr=err("deallocvt", "number 64 is not in 1..63 range\n"), status=1),
        Case("deallocvt all", ["deallocvt"], stderr=err("deallocvt", NO_CONSOLE), status=1),
        Case("openvt -c 0", ["openvt", "-c", "0"],
             stderr=err("openvt", "number 0 is not in 1..63 range\n"), status=1),
        Case("openvt without a terminal", ["openvt", "true"],
             stderr=err("openvt", "can't find open VT\n"), status=1),
        Case("openvt -c to a missing device", ["openvt", "-c", "5", "true"],
             stderr=re.compile(r"openvt: can't open '/dev/tty5': .*\n"), status=1),
        # setkeycodes: every pair is checked before the console is looked for
        Case("setkeycodes alone", ["setkeycodes"], stderr=usage("setkeycodes"), status=1),
        Case("setkeycodes odd", ["setkeycodes", "1", "2", "3"], stderr=usage("setkeycodes"),
             status=1),
        Case("setkeycodes scancode above e07f", ["setkeycodes", "1", "2", "e080", "1"],
             stderr=err("setkeycodes", "number e080 is not in 0..57471 range\n"), status=1),
        Case("setkeycodes keycode 256", ["setkeycodes", "e001", "256"],
             stderr=err("setkeycodes", "number 256 is not in 0..255 range\n"), status=1),
        Case("setkeycodes good pair", ["setkeycodes", "e001", "100"],
             stderr=err("setkeycodes", NO_CONSOLE), status=1),
        # binary keymaps
        Case("dumpkmap operand", ["dumpkmap", "x"], stderr=usage("dumpkmap"), status=1),
        Case("dumpkmap needs a console", ["dumpkmap"], stderr=err("dumpkmap", NO_CONSOLE),
             status=1),
        Case("loadkmap operand", ["loadkmap", "x"], stderr=usage("loadkmap"), status=1),
        Case("loadkmap empty", ["loadkmap"], stderr=err("loadkmap", "short read\n"), status=1),
        Case("loadkmap wrong magic", ["loadkmap"], stdin=b"bkeymaq" + bytes(256),
             stderr=err("loadkmap", "not a valid binary keymap\n"), status=1),
        Case("loadkmap short flags", ["loadkmap"], stdin=b"bkeymap" + bytes(255),
             stderr=err("loadkmap", "short read\n"), status=1),
        Case("loadkmap whole header", ["loadkmap"], stdin=keymap(b"\1\2", bytes(256)),
             stderr=err("loadkmap", NO_CONSOLE), status=1),
        # PSF1 fonts
        Case("loadfont operand", ["loadfont", "x"], stderr=usage("loadfont"), status=1),
        Case("loadfont empty", ["loadfont"],
             stderr=err("loadfont", "input file: bad length or unsupported font type\n"),
             status=1),
        Case("loadfont magic", ["loadfont"], stdin=b"\x36\x05\0\x10" + bytes(4096),
             stderr=err("loadfont", "input file: bad length or unsupported font type\n"),
             status=1),
        Case("loadfont mode 6", ["loadfont"], stdin=psf(6, 16),
             stderr=err("loadfont", "unsupported psf file mode\n"), status=1),
        Case("loadfont one byte short", ["loadfont"], stdin=psf(0, 16)[:font - 1],
             stderr=err("loadfont", "input file: bad length\n"), status=1),
        Case("loadfont one byte long", ["loadfont"], stdin=psf(0, 16, extra=b"\0"),
             stderr=err("loadfont", "input file: bad length\n"), status=1),
        Case("loadfont 512 glyphs short", ["loadfont"], stdin=psf(1, 8, glyphs=256),
             stderr=err("loadfont", "input file: bad length\n"), status=1),
        Case("loadfont height 0", ["loadfont"], stdin=psf(0, 0),
             stderr=err("loadfont", "bad character size 0x8\n"), status=1),
        Case("loadfont height 33", ["loadfont"], stdin=psf(0, 33),
             stderr=err("loadfont", "bad character size 33x8\n"), status=1),
        Case("loadfont exact length", ["loadfont"], stdin=psf(0, 16),
             stderr=err("loadfont", NO_CONSOLE), status=1),
        Case("loadfont unicode table", ["loadfont"], stdin=psf(3, 8, 512, b"A\0\xff\xff\x42"),
             stderr=err("loadfont", NO_CONSOLE), status=1),
    ]
    run_table(args, cases)


if args.inside:
    inside()
else:
    outside()
