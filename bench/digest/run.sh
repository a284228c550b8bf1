#!/bin/sh
# Build the digest and bzip2-decoder benchmark (the main build's optional
# target, in a build directory of its own) and print its figures beside
# openssl speed and bzip2 -d.  Extra arguments go to the benchmark program, e.g.
#   bench/digest/run.sh --benchmark_filter=sha --no-bzip2
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${BENCH_BUILD_DIR:-$here/../../build-bench-digest}

missing=""
for p in libbenchmark-dev bzip2 openssl cmake ninja-build g++; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing
fi

cmake -S "$here/../.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELMORA_BENCHMARKS=ON -DBUILD_TESTING=OFF -DPELMORA_BUILD_FETCH=OFF >/dev/null
ninja -C "$build" digest_bench >/dev/null
exec "$build/bench/digest/digest_bench" --work="$build" "$@"
