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
packed info bytes and the NUL-separated usage texts in table order.
"""
import sys

DIRS = ["/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"]
MODES = {"drop": 0, "keep": 1, "require": 2}
RUNS = {"none": 0, "both": 3, "fork": 2}
ANCHOR_STEP = 34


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


def main():
    reg, out_cpp = sys.argv[1:3]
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
    lines.append("// The usage texts in table order, each ended by a NUL.")
    lines.append(f"const unsigned applet_usage_size = {len(usage)};")
    lines.append("const char applet_usage_texts[] =")
    pieces = usage.splitlines(keepends=True) or [b""]
    for piece in pieces:
        lines.append("    " + cstr(piece))
    lines.append("    ;")
    with open(out_cpp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
