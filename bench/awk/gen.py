#!/usr/bin/env python3
"""Writes the awk benchmark input: LINES lines (default 1,000,000) of 8
blank-separated fields mixing words and numbers, about 60 MB.  The
content depends only on the line count (fixed seed)."""
import random
import sys


def main():
    out = sys.argv[1]
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rnd = random.Random(20240611)
    syll = ["ka", "lo", "mi", "ren", "tu", "vos", "qua", "del", "ix", "bar",
            "zen", "po", "sha", "ter", "ulm", "yo"]
    names = sorted({"".join(rnd.choice(syll) for _ in range(rnd.randint(2, 4)))
                    for _ in range(6000)})
    cities = ["north", "south", "east", "west", "harbor", "valley", "ridge", "delta"]
    with open(out, "w", encoding="ascii") as f:
        buf = []
        for i in range(lines):
            name = names[rnd.randrange(len(names))]
            qty = rnd.randint(1, 9999)
            price = rnd.randint(0, 999999) / 100
            city = cities[rnd.randrange(len(cities))]
            code = "%06x" % rnd.randrange(1 << 24)
            day = "2024-%02d-%02d" % (rnd.randint(1, 12), rnd.randint(1, 28))
            flag = rnd.choice("YNNN")
            buf.append(f"{name} {i} {qty} {price:.2f} {city} {code} {day} {flag}\n")
            if len(buf) == 10000:
                f.write("".join(buf))
                buf = []
        f.write("".join(buf))


main()
