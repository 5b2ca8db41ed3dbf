#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS on its
# committed seed corpus (fuzz/corpus/<target>/); new inputs go to a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTORVANE_FUZZ=ON -DTORVANE_TESTS=OFF -DTORVANE_BENCH=OFF -DTORVANE_SANITIZE=address,undefined >/dev/null
ninja -C build-fuzz -j "$JOBS"

status=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for bin in build-fuzz/bin/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="fuzz/corpus/$name"
  mkdir -p "$scratch/$name"
  args=("$scratch/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$bin" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=0 "${args[@]}" >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -60 "$scratch/$name.log"; status=1
  else
    echo "fuzz: $name ok ($(grep -c '^#' "$scratch/$name.log" || true) status lines)"
  fi
done
exit $status
