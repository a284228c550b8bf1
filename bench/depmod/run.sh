#!/bin/sh
# Builds pelmora (unless given) and runs the depmod benchmark beside kmod's:
#   bench/depmod/run.sh [PELMORA] [--cache DIR] [--runs N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dpkg-query -W -f='${Status}' kmod 2>/dev/null | grep -q "ok installed" || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq kmod
}
if [ $# -gt 0 ] && [ -x "$1" ]; then
  pelmora=$1
  shift
else
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  ninja -C "$root/build" pelmora >/dev/null
  pelmora=$root/build/pelmora
fi
exec python3 "$here/bench.py" "$pelmora" "$@"
