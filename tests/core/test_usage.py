#!/usr/bin/env python3
# The packed usage texts: "--help" and usage errors print each registered
# applet's text exactly as core/applets.reg gives it, every applet has a
# text, and the options a text names are options the applet takes.
# ctest-labels: smoke
# ctest-parts: 4
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "core"))
from pelharness import (BANNER, Case, first_part, have_namespaces, main_args,  # noqa: E402
                        ns_prefix, run_table, which)
import gen_applets  # noqa: E402  (the registry parser the build uses)

REGISTRY = os.path.join(HERE, "..", "..", "core", "applets.reg")

# Applets whose "--help" is not the usage check (the front end, and the
# ones that give "--help" no meaning); "pelmora --help NAME" still shows
# their texts.
NO_HELP_CHECK = {"pelmora", "test", "true", "echo", "false"}
# Applets that set exit code 2 at start (usage errors exit 2).
STATUS_TWO = {"expr", "sort", "grep", "egrep", "fgrep", "tty"}
# Applets whose dash words are not options: echo prints them, kill and
# killall read them as signal names.
# Applets whose words starting with '-' are not (only) options: signals
# for kill, negated settings for stty and ifconfig (which parse their
# words by hand).
# mim hands its dash words after -f FILE to the shell it starts.
DASH_WORDS_NOT_OPTIONS = {"echo", "kill", "killall", "stty", "mim", "ifconfig"}
# Applets that report an unknown option in their own words, with status 2
# and no usage text (the shell).
OWN_OPTION_ERRORS = {"sh", "ash"}
# The option parser's messages for an option the applet does not take.
REJECTED = re.compile(rb"(invalid option -- |unrecognized option )")


def usage_block(name, text):
    """What the usage printer writes to standard error for one applet."""
    if text == b"\x08":
        return BANNER.encode() + b"\nNo help available\n"
    sep = b" " if text and not text.startswith(b"\n") else b""
    return BANNER.encode() + b"\nUsage: " + name.encode() + sep + text + b"\n"


def synopsis_tokens(text):
    """The dash words of the synopsis line: "[-dt] [-p DIR]" -> dt, p."""
    if text.startswith(b"\n"):
        return []
    first = text.split(b"\n", 1)[0].decode()
    return re.findall(r"(?:^|[\s\[|])-([A-Za-z0-9]+)(?=[\s\]|]|$)", first)


def token_letters(tok, listed):
    """The option letters of a synopsis word: "-wN" is the letter w with
    its argument N written against it, unless the list names -N."""
    m = re.fullmatch(r"([a-z])([A-Z]+)", tok)
    if m and not any("-" + c in listed for c in m.group(2)):
        return m.group(1)
    return tok


def listed_options(text):
    """Options of the description's option list: "-a", "-SIG", "--all"."""
    body = text.split(b"\n", 1)[1] if b"\n" in text else b""
    out = []
    for line in body.decode().splitlines():
        m = re.match(r"^\s+(-[A-Za-z0-9]+|--[A-Za-z0-9][A-Za-z0-9-]*)", line)
        if m:
            out.append(m.group(1))
    return out


def option_letters(name, text):
    """Single-letter options the text names: synopsis groups split into
    letters unless the option list names the whole word."""
    listed = set(listed_options(text))
    letters = set()
    for tok in synopsis_tokens(text):
        if "-" + tok in listed and len(tok) > 1:
            continue
        letters.update(token_letters(tok, listed))
    letters.update(o[1] for o in listed if len(o) == 2)
    return letters


def placeholder(word):
    return len(word) > 1 and word.isupper()  # -SIG, -NUM


args = main_args()
APPLETS = [(a["name"], gen_applets.usage_bytes(a), a["run"]) for a in gen_applets.parse(REGISTRY)]
RUN_BOTH = gen_applets.RUNS["both"]

problems = []

# Every registry entry has a text, and where a text has an option list,
# each option of its synopsis is described there.
for name, text, _ in APPLETS:
    if not text:
        problems.append(f"{name}: no usage text in the registry")
        continue
    listed = set(listed_options(text))
    if not listed:
        continue
    for tok in synopsis_tokens(text):
        if "-" + tok in listed:
            continue
        for letter in token_letters(tok, listed):
            if "-" + letter not in listed:
                problems.append(f"{name}: synopsis option -{letter} is not in its option list")

ns = have_namespaces()
unshare = which("unshare")


def sandboxed(name, argv_tail):
    """argv and executable that run `pelmora NAME ...` inside namespaces
    the test makes (pid, mount, net), so an applet that wrongly acts on a
    bad option cannot touch the host."""
    if ns and unshare:
        return ns_prefix(pid=True, net=True) + [args.pelmora, name] + argv_tail, unshare
    return ["pelmora", name] + argv_tail, None


cases = []
for name, text, run in APPLETS:
    if name == "pelmora" or not text:
        continue
    block = usage_block(name, text)
    cases.append(Case(f"pelmora --help {name}", ["pelmora", "--help", name],
                      stdout=b"", stderr=block, status=0))
    if name not in NO_HELP_CHECK and not name.startswith("["):
        cases.append(Case(f"{name} --help", [name, "--help"],
                          stdout=b"", stderr=block, status=0))

    letters = option_letters(name, text)
    if synopsis_tokens(text) and name not in DASH_WORDS_NOT_OPTIONS and \
            (ns or run == RUN_BOTH):
        bad = next(c for c in "ZQJYXWKzqjyxwk" if c not in letters)
        argv, exe = sandboxed(name, ["-" + bad])
        want = re.compile(rb"(" + re.escape(name.encode()) + rb": [^\n]*\n)?" + re.escape(block),
                          re.S)
        if name in OWN_OPTION_ERRORS:
            cases.append(Case(f"{name} -{bad}: option error", argv, via_path=exe, stdout=b"",
                              stderr=f"{name}: illegal option -{bad}\n", status=2))
        else:
            cases.append(Case(f"{name} -{bad}: usage error", argv, via_path=exe,
                              stdout=b"", stderr=lambda out, want=want: want.fullmatch(out),
                              status=2 if name in STATUS_TWO else 1))

    # The options the text names are taken.  Only applets safe to run in
    # the caller's process: the rest may act on the host (reboot, swapoff,
    # rmmod...) even when given a single option and no operands.
    if run != RUN_BOTH or name in DASH_WORDS_NOT_OPTIONS:
        continue
    words = sorted(letters)
    words = ["-" + w for w in words] + [o.split("=")[0].split("[")[0]
                                        for o in listed_options(text) if o.startswith("--")]
    for w in words:
        if placeholder(w[1:]):
            continue
        argv, exe = sandboxed(name, [w])
        cases.append(Case(f"{name} {w} is taken", argv, via_path=exe, stdout=None,
                          stderr=lambda out: not REJECTED.search(out), status=None,
                          timeout=120))



def generator_packs_scripts():
    """The generator packs the scripts it finds in NUL-separated order
    (mim, nologin) and the usage texts so that bzip2 gets them back."""
    import bz2
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        scripts = os.path.join(work, "scripts")
        os.mkdir(scripts)
        with open(os.path.join(scripts, "nologin"), "wb") as f:
            f.write(b"echo no\n")
        out = os.path.join(work, "table.cpp")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "core", "gen_applets.py"),
                        REGISTRY, out, "--scripts", scripts], check=True)
        src = open(out, encoding="utf-8").read()

    def block(prefix):
        size = int(re.search(prefix + r"_packed_size = (\d+);", src).group(1))
        unpacked = int(re.search(prefix + r"_unpacked_size = (\d+);", src).group(1))
        body = re.search(prefix + r"_packed\[\] = \{(.*?)\};", src, re.S).group(1)
        data = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", body))[:size]
        return bz2.decompress(b"BZ" + data), unpacked

    got, n = block("applet_scripts")
    if got != b"\0echo no\n\0" or n != len(got):
        problems.append(f"generator: scripts unpack to {got!r} ({n})")
    got, n = block("applet_usage")
    want = b"".join(gen_applets.usage_bytes(a) + b"\0" for a in gen_applets.parse(REGISTRY))
    if got != want or n != len(want):
        problems.append("generator: the usage block does not unpack to the registry's texts")


# The checks of the registry and the generator run once, with the first
# share of the cases.
if first_part(args):
    generator_packs_scripts()
else:
    problems = []
for p in problems:
    print("FAIL registry: " + p)
if not ns:
    print("note: no namespaces here; usage errors checked only for in-process applets")
if problems:
    # Still run the table so every failure shows in one run.
    try:
        run_table(args, cases)
    except SystemExit:
        pass
    sys.exit(1)
run_table(args, cases)
