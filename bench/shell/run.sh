#!/bin/sh
# The shell beside Debian's dash and bash: wall time, CPU time (user +
# system) and peak RSS of the workloads
#   builtin  builtin.sh: arithmetic loops, expansions, functions, case and
#            command substitution;
#   fork     fork.sh: a fork-heavy loop of small programs (our shell runs
#            its applets, dash and bash run Debian's programs from PATH);
#   read     read.sh: "while read a b c rest" over a 20,000-line file;
#   test     test.sh: "while test $i -lt 300000" with arithmetic.
# WORKLOADS (default "builtin fork read test") picks some of them.
# The shells run alternately in the same loop (RUNS rounds after one
# warming round, the order rotated every round), all pinned to one CPU
# (PIN_CPU, default the last one this process may use); prints the medians
# and the ratios to dash and to bash; the goal is a CPU-time ratio of at
# most 1.0 to dash and, for read, to bash.  Then interactive.py (unless
# INTERACTIVE=0): start to the first prompt and 1,000 typed commands on a
# pseudo-terminal beside dash -i and bash -i.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pelmora=$(realpath "${1:-$root/build/pelmora}")
runs=${RUNS:-11}
workloads=${WORKLOADS:-builtin fork read test}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$pelmora" "$work/sh"
command -v dash >/dev/null || { echo "dash is missing (scripts/deps installs it)"; exit 1; }
command -v bash >/dev/null || { echo "bash is missing"; exit 1; }
dash_path=$(command -v dash)
bash_path=$(command -v bash)

# The read workload's input: 20,000 lines of three to nine fields.
awk 'BEGIN {
    srand(1)
    for (i = 0; i < 20000; i++) {
        line = "w" i " x" (i * 3) " " int(rand() * 1000)
        n = int(rand() * 6)
        for (j = 0; j < n; j++)
            line = line " t" int(rand() * 99)
        print line
    }
}' > "$work/lines"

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

for w in $workloads; do
    a=$("$work/sh" "$here/$w.sh" "$work/lines")
    b=$(dash "$here/$w.sh" "$work/lines")
    c=$(bash "$here/$w.sh" "$work/lines")
    [ "$a" = "$b" ] && [ "$a" = "$c" ] || { echo "$w: outputs differ: '$a' / '$b' / '$c'"; exit 1; }
done
# Wall time and user+system time of each run from wait4 (the launcher,
# the shell and the children it waited for), peak RSS from the launcher.
python3 - "$runs" "$here" "$work/sh" "$dash_path" "$bash_path" "$work/launch" "$work/lines" $workloads <<'PY'
import os, statistics, subprocess, sys, time
runs, here, launch, lines = int(sys.argv[1]), sys.argv[2], sys.argv[6], sys.argv[7]
shells = [("ours", sys.argv[3]), ("dash", sys.argv[4]), ("bash", sys.argv[5])]
cpus = sorted(os.sched_getaffinity(0))
pin = int(os.environ.get("PIN_CPU", cpus[-1]))
os.sched_setaffinity(0, {pin})   # the shells and their children inherit it
print("pinned to CPU %d, median of %d runs" % (pin, runs))
print("%-8s %8s %8s %8s %6s %6s %8s %6s %6s %8s %6s %6s" % (
    "workload", "cpu ms", "dash", "bash", "/dash", "/bash",
    "wall ms", "/dash", "/bash", "RSS KiB", "/dash", "/bash"))
for w in sys.argv[8:]:
    script = os.path.join(here, w + ".sh")
    got = {name: [] for name, _ in shells}
    for i in range(runs + 1):
        k = i % len(shells)
        for name, shell in shells[k:] + shells[:k]:
            t = time.monotonic()
            p = subprocess.Popen([launch, shell, script, lines], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            _, status, ru = os.wait4(p.pid, 0)
            wall = time.monotonic() - t
            rss = int(p.stderr.read().split()[-1])
            p.stderr.close()
            if status:
                sys.exit(f"{w}: {name} ended with {status}")
            if i:  # the first round warms the caches
                got[name].append((ru.ru_utime + ru.ru_stime, wall, rss))
    med = {k: [statistics.median(x[j] for x in v) for j in range(3)] for k, v in got.items()}
    a, d, b = med["ours"], med["dash"], med["bash"]
    print("%-8s %8.1f %8.1f %8.1f %6.2f %6.2f %8.1f %6.2f %6.2f %8d %6.2f %6.2f" % (
        w, a[0] * 1000, d[0] * 1000, b[0] * 1000, a[0] / d[0], a[0] / b[0],
        a[1] * 1000, a[1] / d[1], a[1] / b[1], a[2], a[2] / d[2], a[2] / b[2]))
PY

# Interactive use on a pseudo-terminal beside dash -i and bash -i.
[ "${INTERACTIVE:-1}" = 0 ] && exit 0
echo
/usr/bin/python3 "$here/interactive.py" "$pelmora"
