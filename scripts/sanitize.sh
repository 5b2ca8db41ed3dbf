#!/usr/bin/env bash
# Sanitizer runs: the concurrency tests under ThreadSanitizer (build-tsan/),
# and the tests of background loops, shared stores and parsers of outside
# input also under ASan+UBSan (build-san/). Only those tests and what they
# link are built, to keep CI short. Between the two, clang's thread-safety
# analysis reads every unit of build-tsan (scripts/thread_safety.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
TSAN_TESTS=(controller_concurrency_test mirror_reconcile_test device_store_test server_host_test host_http_test pbstore_test host_logs_test host_control_test host_identity_test)
ASAN_TESTS=(host_test mirror_reconcile_test device_store_test server_host_test mirror_sections_test mirrorgen_test pbstore_test sharemem_test host_logs_test host_control_test)
# The servers and the gateway: the host's HTTP server, the REST gateway over
# it and the gRPC server, and the gRPC server's limits.
ASAN_TESTS+=(host_http_test restful_web_socket_test restful_account_routes_test grpcapi_serving_test)

status=0
run() {  # run <build dir> <sanitizers> <tests...>
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVANE_SANITIZE="$san" -DTORVANE_BENCH=OFF >/dev/null
  ninja -C "$dir" -j "$JOBS" "$@"
  for t in "$@"; do
    echo "sanitize: $t ($san)"
    if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
         "$dir/bin/$t" --gtest_brief=1; then
      echo "sanitize: $t FAILED"; status=1
    fi
  done
}

run build-tsan thread "${TSAN_TESTS[@]}"
JOBS=$JOBS scripts/thread_safety.sh build-tsan || status=1
run build-san address,undefined "${ASAN_TESTS[@]}"
exit $status
