#!/bin/sh
# Start-up and end cost of `pelmora true` and `pelmora echo hi`: minor page
# faults (the median of RUNS runs of /usr/bin/time -f %R, which counts the
# fork of time itself too; all command lines taken in turn) and the time of
# one run (the median of ROUNDS rounds of BATCH runs, every command line in
# turn, all on one core), for each build given and for a static C program
# that returns 0.  Figures only.
#
#   bench/startup/faults.sh [BUILD...]
#
# BUILD defaults to build/pelmora.  To compare with an older commit, build
# it in a worktree of its own, e.g.
#   git worktree add --detach ../base 33224c2 &&
#   cmake -S ../base -B ../base/build -G Ninja && ninja -C ../base/build pelmora
# and give ../base/build/pelmora before build/pelmora.  RUNS (7), ROUNDS
# (21), BATCH (200) and CORE (the core everything runs on, 0) come from the
# environment.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -gt 0 ] || set -- "$root/build/pelmora"
builds=""
for b in "$@"; do
    builds="$builds $(realpath "$b")"
done
runs=${RUNS:-7}
rounds=${ROUNDS:-21}
batch=${BATCH:-200}
core=${CORE:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'int main(void) { return 0; }\n' > "$work/noop.c"
gcc -Os -static -s -o "$work/noop" "$work/noop.c"

# Runs each command line of the list (separated by "--") BATCH times per
# round, the command lines in turn, their output to /dev/null, and prints
# the median time of one run of each in microseconds.
cat > "$work/clock.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
static int cmp(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}
int main(int argc, char **argv)
{
    int rounds = atoi(argv[1]), batch = atoi(argv[2]);
    char **cmds[16];
    int n = 0;
    for (int i = 3; i < argc && n < 16; i++) {
        cmds[n++] = &argv[i];
        while (i < argc && strcmp(argv[i], "--") != 0)
            i++;
        argv[i < argc ? i : argc] = NULL;
    }
    double *t = calloc((size_t)(rounds * n), sizeof *t);
    for (int r = 0; r < rounds; r++)
        for (int c = 0; c < n; c++) {
            double start = now();
            for (int b = 0; b < batch; b++) {
                pid_t pid = fork();
                if (pid == 0) {
                    freopen("/dev/null", "w", stdout);
                    execv(cmds[c][0], cmds[c]);
                    _exit(127);
                }
                int st;
                waitpid(pid, &st, 0);
            }
            t[c * rounds + r] = (now() - start) / batch;
        }
    for (int c = 0; c < n; c++) {
        qsort(t + c * rounds, (size_t)rounds, sizeof *t, cmp);
        printf("%.1f\n", t[c * rounds + rounds / 2] * 1e6);
    }
    return 0;
}
C
gcc -O2 -o "$work/clock" "$work/clock.c"

# The median of RUNS counts of minor page faults of each command line
# given (one argument each, split at blanks), the command lines in turn.
faults() {
    for i in $(seq "$runs"); do
        n=0
        for cmd in "$@"; do
            n=$((n + 1))
            # shellcheck disable=SC2086
            taskset -c "$core" /usr/bin/time -f "$n %R" -a -o "$work/faults" $cmd >/dev/null
        done
    done
    n=0
    for cmd in "$@"; do
        n=$((n + 1))
        awk -v n="$n" '$1 == n { print $2 }' "$work/faults" | sort -n |
            awk -v m="$runs" 'NR == int((m + 1) / 2)'
    done
    rm -f "$work/faults"
}

# The command lines: the no-op, then `true` and `echo hi` of each build.
set -- "$work/noop"
clock_args="$work/noop"
for b in $builds; do
    for args in "true" "echo hi"; do
        set -- "$@" "$b $args"
        clock_args="$clock_args -- $b $args"
    done
done
faults "$@" > "$work/faults-all"
# shellcheck disable=SC2086
taskset -c "$core" "$work/clock" "$rounds" "$batch" $clock_args > "$work/times"

printf '%-52s %7s %10s %8s\n' "median of $runs; of $rounds rounds of $batch" "faults" "us a run" "x no-op"
noop_us=$(sed -n 1p "$work/times")
line=1
for cmd in "$@"; do
    f=$(sed -n "${line}p" "$work/faults-all")
    us=$(sed -n "${line}p" "$work/times")
    ratio=$(awk -v a="$us" -v b="$noop_us" 'BEGIN { printf "%.2f", a / b }')
    [ "$line" = 1 ] && cmd="static C program returning 0"
    printf '%-52s %7s %10s %8s\n' "$cmd" "$f" "$us" "$ratio"
    line=$((line + 1))
done
