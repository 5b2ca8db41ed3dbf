#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer into build-tsan/ and runs
# them. Only those tests and what they link are built, to keep CI short.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
TESTS=(controller_concurrency_test)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_SANITIZE=thread -DTORVANE_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$JOBS" "${TESTS[@]}"

status=0
for t in "${TESTS[@]}"; do
  echo "sanitize: $t (thread)"
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/bin/$t" --gtest_brief=1; then
    echo "sanitize: $t FAILED"; status=1
  fi
done
exit $status
