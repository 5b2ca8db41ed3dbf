#!/usr/bin/env bash
# Sanitizer runs of the tests of background loops, shared stores and parsers
# of outside input: each under ASan+UBSan and under TSan. Only these targets
# (and what they link) are built, to keep CI short.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
SAN_TESTS=(mirror_reconcile_test device_store_test server_host_test mirror_sections_test mirrorgen_test)

run() {  # run <build dir> <sanitizers>
  local dir=$1 san=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_BENCH=OFF \
    -DTORVANE_SANITIZE="$san" >/dev/null
  ninja -C "$dir" -j "$JOBS" "${SAN_TESTS[@]}"
  for t in "${SAN_TESTS[@]}"; do
    if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
         "$dir/bin/$t" --gtest_brief=1 >"$dir/$t.log" 2>&1; then
      echo "sanitize: $t FAILED under $san"; tail -80 "$dir/$t.log"; exit 1
    fi
  done
  echo "sanitize: $san ok (${SAN_TESTS[*]})"
}

run build-san address,undefined
run build-tsan thread
