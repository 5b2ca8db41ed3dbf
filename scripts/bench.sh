#!/usr/bin/env bash
# Runs every Google Benchmark program of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
found=0
for b in build/bin/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "$@"
done
[ "$found" = 1 ] || echo "no benchmarks built"
