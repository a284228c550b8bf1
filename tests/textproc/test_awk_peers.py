#!/usr/bin/env python3
# awk beside Debian's mawk and gawk: programs all three accept, run over a
# generated input (fixed seed); gawk's output is the reference, mawk must
# agree with it (so the program is portable) and so must pelmora.
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, run  # noqa: E402

args = main_args()
PEERS = {name: shutil.which(name) for name in ("mawk", "gawk")}
missing = [n for n, p in PEERS.items() if not p]
if missing:
    print("FAIL peers missing: " + " ".join(missing) + " (scripts/deps installs them)")
    sys.exit(1)


def make_inputs(work):
    rnd = random.Random(12)
    syll = ["ka", "lo", "mi", "ren", "tu", "vos", "zen", "del", "ix"]
    names = ["".join(rnd.choice(syll) for _ in range(rnd.randint(1, 3))) for _ in range(150)]
    cities = ["north", "south", "east", "west", "harbor"]
    with open(os.path.join(work, "data"), "w") as f:
        for i in range(1500):
            f.write(f"{rnd.choice(names)} {i} {rnd.randint(1, 9999)} {rnd.randint(0, 99999) / 100:.2f} "
                    f"{rnd.choice(cities)} {rnd.randrange(1 << 20):05x} "
                    f"2024-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d} {rnd.choice('YN')}\n")
    with open(os.path.join(work, "more"), "w") as f:
        for i in range(400):
            f.write(f"{rnd.choice(names)} {rnd.randint(-500, 500)} {rnd.choice(cities)}\n")
    with open(os.path.join(work, "csv"), "w") as f:
        for i in range(300):
            f.write(",".join([rnd.choice(names), str(rnd.randint(0, 99)), "", rnd.choice(cities)]) + "\n")
    with open(os.path.join(work, "paras"), "w") as f:
        for i in range(60):
            f.write("\n" * rnd.randint(1, 3))
            for _ in range(rnd.randint(1, 4)):
                f.write(" ".join(rnd.choice(names) for _ in range(rnd.randint(1, 5))) + "\n")


SORT = '| "sort"; close("sort")'
PROGRAMS = [
    ("field sum", ["{ s += $3 } END { print s, NR, s / NR }", "data"]),
    ("arrays counted, then sorted", ["{ c[$5]++; t[$5] += $3 } END { for (k in c) print k, c[k], t[k] " + SORT + " }", "data"]),
    ("distinct keys", ["{ seen[$1] = 1 } END { for (k in seen) n++; print n }", "data"]),
    ("regex filter", ["/ka.*ren|^zen/ { print NR \": \" $1 }", "data"]),
    ("regex with classes", ["$6 ~ /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$/ && $1 !~ /[aeiou][aeiou]|^[[:upper:]]/ { n++ } END { print n }", "data"]),
    ("dynamic regex", ["BEGIN { re = \"^(ka|lo)\" } $1 ~ re { print $1 }", "data"]),
    ("printf", ["{ printf \"%-12s|%8.2f|%5d|%x|%s\\n\", $1, $4, $3, $2, $8 }", "data"]),
    ("split", ["{ n = split($7, d, \"-\"); print n, d[1], d[2] + 0, d[3] }", "data"]),
    ("split with a regex", ["{ n = split($0, w, /[ -]+/); print n, w[n], w[2] }", "data"]),
    ("gsub counts", ["{ n += gsub(/[aeiou]/, \"&&\") } END { print n }", "data"]),
    ("gsub and sub on fields", ["{ c = gsub(/[0-9]+/, \"<&>\", $4); sub(/^.../, \"X\", $1); print c, $0 }", "data"]),
    ("getline var < file", ["BEGIN { while ((getline line < ARGV[1]) > 0) if (line ~ /north/) n++; print n }", "data"]),
    ("two input files", ["FNR == 1 { print FILENAME } { t[FILENAME] += $2 + 0 } END { for (f in t) print f, t[f] " + SORT + " }", "data", "more"]),
    ("NR == FNR join", ["NR == FNR { a[$1] = $3; next } ($1 in a) { print $1, a[$1], $2 }", "data", "more"]),
    ("fields rebuilt", ["{ $2 = \"\"; $1 = toupper($1); print; print NF }", "more"]),
    ("NF changed", ["BEGIN { OFS = \"-\" } { NF = 3; print } NR > 5 { exit }", "data"]),
    ("comma separated", ["BEGIN { FS = \",\" } { print NF, $2 + 1, ($3 == \"\"), $4 }", "csv"]),
    ("-F and -v", ["-F,", "-v", "col=4", "{ print $col, $1 }", "csv"]),
    ("substr, index, length", ["{ print substr($1, 2, 3), index($1, \"a\"), length($0), length() }", "data"]),
    ("numeric comparisons", ["$3 > 5000 && $5 == \"north\" { c++ } $2 < -100 { d++ } END { print c + 0, d + 0 }", "data", "more"]),
    ("range pattern", ["/^ren/, /^ka/ { n++ } END { print n }", "data"]),
    ("match", ["{ if (match($0, /[0-9]+\\.[0-9]+/)) print RSTART, RLENGTH, substr($0, RSTART, RLENGTH) }", "data"]),
    ("fields in reverse", ["{ for (i = NF; i > 0; i--) printf \"%s%s\", $i, (i > 1 ? \" \" : \"\\n\") }", "more"]),
    ("number to text", ["{ x = $3 / 4; y = $4 * 3; print x, x \"\", y, int(y), -x }", "data"]),
    ("sprintf and case", ["{ s = sprintf(\"%05.1f|%c\", $4, $1); print tolower(s), toupper($5) }", "data"]),
    ("delete", ["{ a[$5] = 1 } END { for (k in a) n++; print n; for (k in a) delete a[k]; for (k in a) m++; print m + 0 }", "data"]),
    ("paragraph mode", ["BEGIN { RS = \"\" } { print NR, NF, $1, $NF }", "paras"]),
    ("command getline", ["BEGIN { cmd = \"sort \" ARGV[1]; while ((cmd | getline l) > 0) n++; close(cmd); print n, l }", "more"]),
    ("print to a command and a file", ["{ print $1 | \"sort -u > out\" } END { close(\"sort -u > out\"); while ((getline l < \"out\") > 0) n++; print n }", "data"]),
    ("while, do and for", ["{ i = 0; s = \"\"; while (i < 3) s = s $(++i); do j++; while (j % 7); for (k = NF; k; k--) if ($k ~ /^[0-9]+$/) break; print s, j, k }", "more"]),
    ("functions and recursion", ["function f(n) { return n < 2 ? n : f(n - 1) + f(n - 2) } function g(a, k) { a[k]++ } { g(cnt, $3) } END { print f(18); for (k in cnt) print k, cnt[k] " + SORT + " }", "more"]),
    ("exit with END", ["NR == 10 { exit 3 } END { print NR, $1 }", "data"]),
    ("uninitialized values", ["{ if ($9 == \"\") e++; if (x == 0 && x == \"\") u++ } END { print e, u, length(x) }", "data"]),
]


def main():
    failed = 0
    ran = 0
    with tempfile.TemporaryDirectory(prefix="pelt.") as work:
        make_inputs(work)
        env = {"LC_ALL": "C"}
        for name, argv in PROGRAMS:
            if args.pattern and args.pattern not in name:
                continue
            ran += 1
            results = {}
            for impl, path in (("gawk", PEERS["gawk"]), ("mawk", PEERS["mawk"]),
                               ("pelmora", args.pelmora)):
                out = os.path.join(work, "out")
                if os.path.exists(out):
                    os.remove(out)
                r = run(path, ["awk"] + argv, b"", env, work, 60)
                results[impl] = r
            ref = results["gawk"]
            problems = []
            if ref.stderr:
                problems.append(f"  gawk failed: {ref.status} {ref.stderr!r}")
            for impl in ("mawk", "pelmora"):
                r = results[impl]
                if (r.stdout, r.stderr, r.status) != (ref.stdout, ref.stderr, ref.status):
                    problems.append(f"  {impl} differs from gawk: status {r.status}, "
                                    f"stderr {r.stderr[:200]!r}\n"
                                    f"    {impl}: {r.stdout[:300]!r}\n    gawk: {ref.stdout[:300]!r}")
            if not ref.stdout:
                problems.append("  no output to compare")
            if problems:
                failed += 1
                print(f"FAIL {name}\n" + "\n".join(problems))
    print(f"{ran - failed}/{ran} cases passed")
    sys.exit(1 if failed or ran == 0 and not args.pattern else 0)


main()
