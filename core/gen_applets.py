#!/usr/bin/env python3
"""Generate the applet table from the registry (core/applets.reg).

Registry format: a line starting with '@' declares one applet:

    @ NAME ENTRY DIRECTORY MODE RUN

  DIRECTORY  one of / /bin/ /sbin/ /usr/bin/ /usr/sbin/
  MODE       drop | keep | require
  RUN        none | fork | both      (both = in-process and fork)

The lines after it that start with '>' are the applet's usage text: the
first is the synopsis, the rest the description ('>' alone is an empty
line).  No '>' lines means an empty text; a single line '>!nohelp' means
"no help available".  Lines starting with '#' and blank lines are ignored.

Output: a C++ source with the sorted name list, anchors, entry table,
packed info bytes, and two bzip2-packed blocks: the NUL-separated usage
texts in table order, and the NUL-separated built-in shell scripts (files
named in SCRIPT_NAMES under the --scripts directory; a missing file is an
empty script).  Each block is stored without the stream's leading "BZ".

Usage: gen_applets.py REGISTRY OUTPUT.cpp [--bzip2 PROGRAM] [--scripts DIR]
"""
import argparse
import os
import subprocess
import sys

DIRS = ["/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"]
MODES = {"drop": 0, "keep": 1, "require": 2}
RUNS = {"none": 0, "both": 3, "fork": 2}
ANCHOR_STEP = 34
# Script numbers of applet_get_script_text().
SCRIPT_NAMES = ["mim", "nologin"]


def parse(path):
    applets = []
    cur = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            where = f"{path}:{lineno}"
            if line.startswith("@"):
                fields = line[1:].split()
                if len(fields) != 5:
                    sys.exit(f"{where}: expected NAME ENTRY DIR MODE RUN")
                name, entry, d, mode, run = fields
                if d not in DIRS or mode not in MODES or run not in RUNS:
                    sys.exit(f"{where}: bad directory, mode or run flags")
                cur = {"name": name, "entry": entry, "dir": DIRS.index(d),
                       "mode": MODES[mode], "run": RUNS[run], "usage": []}
                applets.append(cur)
            elif line.startswith(">"):
                if cur is None:
                    sys.exit(f"{where}: usage text before any applet")
                text = line[1:]
                if text.startswith(" "):
                    text = text[1:]
                cur["usage"].append(text)
            elif line.strip() == "" or line.startswith("#"):
                continue
            else:
                sys.exit(f"{where}: unrecognised line")
    names = [a["name"] for a in applets]
    if len(set(names)) != len(names):
        sys.exit(f"{path}: an applet is declared twice")
    applets.sort(key=lambda a: a["name"].encode())
    return applets


def usage_bytes(a):
    if a["usage"] == ["!nohelp"]:
        return b"\x08"
    return "\n".join(a["usage"]).encode()


def cstr(b):
    out = []
    for ch in b:
        if ch == 0x22 or ch == 0x5C:
            out.append("\\" + chr(ch))
        elif 0x20 <= ch < 0x7F and ch != 0x3F:
            out.append(chr(ch))
        else:
            out.append("\\%03o" % ch)
    return '"' + "".join(out) + '"'


def bzip2_pack(data, bzip2):
    """data packed by bzip2 -9, without the leading "BZ"; b"" for no data."""
    if not data:
        return b""
    try:
        p = subprocess.run([bzip2, "-9", "-c"], input=data, stdout=subprocess.PIPE,
                           check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"gen_applets.py: {bzip2}: {e}")
    if not p.stdout.startswith(b"BZh9"):
        sys.exit(f"gen_applets.py: {bzip2} did not write a bzip2 stream")
    return p.stdout[2:]


def read_scripts(directory):
    texts = []
    for name in SCRIPT_NAMES:
        path = os.path.join(directory, name) if directory else None
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                text = f.read()
            if b"\0" in text:
                sys.exit(f"{path}: a script must not hold a NUL byte")
            texts.append(text)
        else:
            texts.append(b"")
    if not any(texts):
        return b""
    return b"".join(t + b"\0" for t in texts)


def packed_block(lines, prefix, unpacked, packed, what):
    lines.append(f"// {what}, packed with bzip2 (stream without its leading \"BZ\").")
    lines.append(f"const unsigned {prefix}_unpacked_size = {len(unpacked)};")
    lines.append(f"const unsigned {prefix}_packed_size = {len(packed)};")
    lines.append(f"const unsigned char {prefix}_packed[] = {{")
    body = packed or b"\0"
    for i in range(0, len(body), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in body[i:i + 16]) + ",")
    lines.append("};")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("registry")
    ap.add_argument("output")
    ap.add_argument("--bzip2", default="bzip2")
    ap.add_argument("--scripts", default=None)
    opts = ap.parse_args()
    reg, out_cpp = opts.registry, opts.output
    applets = parse(reg)
    names = b"".join(a["name"].encode() + b"\0" for a in applets) + b"\0"
    offsets = []
    pos = 0
    for a in applets:
        offsets.append(pos)
        pos += len(a["name"]) + 1
    anchors = [offsets[i] for i in range(ANCHOR_STEP, len(applets), ANCHOR_STEP)]
    entries = sorted({a["entry"] for a in applets})

    lines = ["// Generated from core/applets.reg by core/gen_applets.py.",
             '#include "core/applet.h"', ""]
    for e in entries:
        lines.append(f"int {e}(int argc, char **argv);")
    lines.append("")
    lines.append(f"const unsigned applet_count = {len(applets)};")
    lines.append(f"const unsigned applet_anchor_step = {ANCHOR_STEP};")
    lines.append(f"const unsigned applet_anchor_count = {len(anchors)};")
    lines.append("const char applet_names[] =")
    for a in applets:
        lines.append("    " + cstr(a["name"].encode() + b"\0"))
    lines.append('    "";')
    lines.append("const uint16_t applet_anchors[] = {"
                 + ", ".join(str(x) for x in anchors + [0]) + "};")
    lines.append("const AppletMain applet_entries[] = {")
    for a in applets:
        lines.append(f"    {a['entry']},")
    lines.append("};")
    lines.append("// bits 0-3 install directory, 4-5 privilege mode, 6-7 run flags")
    lines.append("const uint8_t applet_info[] = {")
    for a in applets:
        lines.append(f"    0x{a['dir'] | a['mode'] << 4 | a['run'] << 6:02x},  // {a['name']}")
    lines.append("};")
    usage = b"".join(usage_bytes(a) + b"\0" for a in applets)
    packed_block(lines, "applet_usage", usage, bzip2_pack(usage, opts.bzip2),
                 "The usage texts in table order, each ended by a NUL")
    scripts = read_scripts(opts.scripts)
    packed_block(lines, "applet_scripts", scripts, bzip2_pack(scripts, opts.bzip2),
                 "The built-in scripts (" + ", ".join(SCRIPT_NAMES) + "), each ended by a NUL")
    with open(out_cpp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
