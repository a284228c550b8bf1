#!/bin/sh
# The shell beside Debian's dash: wall time (hyperfine) and peak RSS of
# (a) builtin.sh, a builtin workload, and (b) fork.sh, a fork-heavy loop
# of small programs (our shell runs its applets, dash runs Debian's
# programs from PATH).  Prints each figure and the ratio to dash; the goal
# is a ratio of at most 1.0 for time.  Then interactive.py: start to the
# first prompt and 1,000 typed commands on a pseudo-terminal beside dash -i.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pelmora=$(realpath "${1:-$root/build/pelmora}")
runs=${RUNS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$pelmora" "$work/sh"
command -v dash >/dev/null || { echo "dash is missing (scripts/deps installs it)"; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/deps installs it)"; exit 1; }

# Peak RSS of one run, measured from a tiny static launcher so that its own
# pages do not count.
cat > "$work/rss.c" <<'C'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    (void)argc;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    printf("%ld\n", ru.ru_maxrss);
    return 0;
}
C
gcc -Os -static -o "$work/rss" "$work/rss.c"
dash_path=$(command -v dash)

printf '%-22s %12s %12s %7s %10s %10s %7s\n' workload "pelmora" "dash" ratio "RSS KiB" "dash KiB" ratio
for w in builtin fork; do
    script="$here/$w.sh"
    a=$("$work/sh" "$script")
    b=$(dash "$script")
    [ "$a" = "$b" ] || { echo "$w: outputs differ: '$a' / '$b'"; exit 1; }
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/$w.json" \
        -n pelmora "$work/sh $script" -n dash "$dash_path $script" >/dev/null 2>&1
    rss_a=$("$work/rss" "$work/sh" "$script" | tail -n 1)
    rss_b=$("$work/rss" "$dash_path" "$script" | tail -n 1)
    python3 - "$work/$w.json" "$w" "$rss_a" "$rss_b" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a, b = r["pelmora"]["median"], r["dash"]["median"]
ra, rb = int(sys.argv[3]), int(sys.argv[4])
print(f"{sys.argv[2]:22} {a*1000:9.1f} ms {b*1000:9.1f} ms {a/b:7.2f} {ra:10} {rb:10} {ra/rb:7.2f}")
PY
done

# Interactive use on a pseudo-terminal beside dash -i.
echo
/usr/bin/python3 "$here/interactive.py" "$pelmora"
