#!/bin/sh
# Builds pelmora (unless given) and runs the archiver benchmark beside GNU
# tar and Info-ZIP unzip, on tmpfs (/dev/shm unless --work names another):
#   bench/archive/run.sh [PELMORA] [--files N] [--big MB] [--zip MB] [--runs N] [--work DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
missing=""
for p in tar zip unzip time python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing
fi
if [ $# -gt 0 ] && [ -x "$1" ]; then
  pelmora=$1
  shift
else
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  ninja -C "$root/build" pelmora >/dev/null
  pelmora=$root/build/pelmora
fi
exec python3 "$here/bench.py" "$pelmora" "$@"
