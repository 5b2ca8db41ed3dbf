#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS on its
# committed seed corpus (fuzz/corpus/<target>/); new inputs go to a scratch folder.
# The seed is fixed (FUZZ_SEED) so that a short run repeats the start of a
# longer one made with the same binary: a clean long run vouches for CI's.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
SEED=${FUZZ_SEED:-1}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTORVANE_FUZZ=ON -DTORVANE_TESTS=OFF -DTORVANE_BENCH=OFF -DTORVANE_SANITIZE=address,undefined >/dev/null
# Only the fuzz targets and what they link.
targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(bin\/fuzz_[^:]*\):.*/\1/p')
if [ -z "$targets" ]; then echo "fuzz: no targets"; exit 0; fi
# shellcheck disable=SC2086
ninja -C build-fuzz -j "$JOBS" $targets

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The targets run side by side; each is bounded in time and memory.
pids=()
names=()
for bin in build-fuzz/bin/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="fuzz/corpus/$name"
  mkdir -p "$scratch/$name"
  args=("$scratch/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" -seed="$SEED" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=0 "${args[@]}" >"$scratch/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok for ${SECONDS_PER_TARGET}s"
  else
    echo "fuzz: ${names[$i]} FAILED"; tail -60 "$scratch/${names[$i]}.log"; status=1
  fi
done
exit $status
