#!/bin/sh
# The shell beside Debian's dash: wall time, CPU time and peak RSS of
# (a) builtin.sh, a builtin workload, and (b) fork.sh, a fork-heavy loop
# of small programs (our shell runs its applets, dash runs Debian's
# programs from PATH).  The two shells run alternately in the same loop
# (RUNS rounds, the order swapped every round); prints the medians and the
# ratio to dash; the goal is a ratio of at most 1.0 for time.  Then
# interactive.py (unless INTERACTIVE=0): start to the first prompt and
# 1,000 typed commands on a pseudo-terminal beside dash -i.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pelmora=$(realpath "${1:-$root/build/pelmora}")
runs=${RUNS:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$pelmora" "$work/sh"
command -v dash >/dev/null || { echo "dash is missing (scripts/deps installs it)"; exit 1; }
dash_path=$(command -v dash)

# Each run starts from a tiny static launcher (fork, exec, wait) that
# writes the peak RSS of the shell and its children to standard error, so
# that the driver's own pages do not count.
cat > "$work/launch.c" <<'C'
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
    fprintf(stderr, "%ld\n", ru.ru_maxrss);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
C
gcc -Os -static -o "$work/launch" "$work/launch.c"

for w in builtin fork; do
    a=$("$work/sh" "$here/$w.sh")
    b=$(dash "$here/$w.sh")
    [ "$a" = "$b" ] || { echo "$w: outputs differ: '$a' / '$b'"; exit 1; }
done
# Wall time and user+system time of each run from wait4 (the launcher,
# the shell and the children it waited for), peak RSS from the launcher.
python3 - "$runs" "$here" "$work/sh" "$dash_path" "$work/launch" <<'PY'
import os, statistics, subprocess, sys, time
runs, here, ours, dash, launch = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
print("%-10s %10s %10s %6s %9s %9s %6s %9s %9s %6s" % (
    "workload", "wall ms", "dash", "ratio", "cpu ms", "dash", "ratio", "RSS KiB", "dash", "ratio"))
for w in ("builtin", "fork"):
    script = os.path.join(here, w + ".sh")
    got = {"ours": [], "dash": []}
    for i in range(runs + 1):
        order = [("ours", ours), ("dash", dash)]
        if i % 2:
            order.reverse()
        for name, shell in order:
            t = time.monotonic()
            p = subprocess.Popen([launch, shell, script], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            _, status, ru = os.wait4(p.pid, 0)
            wall = time.monotonic() - t
            rss = int(p.stderr.read().split()[-1])
            p.stderr.close()
            if status:
                sys.exit(f"{w}: {name} ended with {status}")
            if i:  # the first round warms the caches
                got[name].append((wall, ru.ru_utime + ru.ru_stime, rss))
    med = {k: [statistics.median(x[j] for x in v) for j in range(3)] for k, v in got.items()}
    a, b = med["ours"], med["dash"]
    print("%-10s %10.1f %10.1f %6.2f %9.1f %9.1f %6.2f %9d %9d %6.2f" % (
        w, a[0] * 1000, b[0] * 1000, a[0] / b[0], a[1] * 1000, b[1] * 1000, a[1] / b[1],
        a[2], b[2], a[2] / b[2]))
PY

# Interactive use on a pseudo-terminal beside dash -i.
[ "${INTERACTIVE:-1}" = 0 ] && exit 0
echo
/usr/bin/python3 "$here/interactive.py" "$pelmora"
