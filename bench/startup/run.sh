#!/bin/sh
# Size and start-up cost of pelmora: the stripped static sizes for x86_64
# and armhf, and one run of the lightest applet beside a static C program
# that does the same (returns 0).  Figures only.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(realpath "${1:-$root/build/pelmora}")
armhf=$(realpath "${2:-$root/build-armhf/pelmora}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'int main(void) { return 0; }\n' > "$work/true.c"
gcc -Os -static -s -o "$work/true-c" "$work/true.c"
arm-linux-gnueabihf-gcc -Os -static -s -o "$work/true-c-arm" "$work/true.c"
ln -s "$native" "$work/true"

size() { stat -c %s "$1"; }
printf '%-28s %12s %12s\n' "stripped static size" "x86_64" "armhf"
printf '%-28s %12s %12s\n' "pelmora" "$(size "$native")" "$(size "$armhf")"
printf '%-28s %12s %12s\n' "C program returning 0" "$(size "$work/true-c")" "$(size "$work/true-c-arm")"
echo

# Peak RSS of one run, measured from a tiny static launcher so the
# launcher's own pages (copied by fork) do not count.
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
peak_rss() { "$work/rss" "$@"; }

hyperfine -N --warmup 20 --runs 500 --export-json "$work/h.json" \
    -n "pelmora true" "$work/true" -n "static C" "$work/true-c" >/dev/null 2>&1
python3 - "$work/h.json" "$(peak_rss "$work/true")" "$(peak_rss "$work/true-c")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"{'one run (x86_64)':28} {'mean wall':>12} {'peak RSS':>12}")
for res, rss in zip(r, sys.argv[2:4]):
    print(f"{res['command']:28} {res['mean']*1e6:9.0f} us {rss:>9} KiB")
PY
