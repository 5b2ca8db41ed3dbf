#!/usr/bin/env bash
# Hostile load against the real host program on loopback: torvane-host runs
# with a scratch data folder, then bench/hostile_driver makes ROUNDS rounds of
# 500 ordinary REST calls beside the attacks (a long token, a 64 KiB header,
# a gzip bomb, 1,000 idle sockets, 200 slowloris connections), then BIG
# pass-through calls with a 31 MiB body at once, then GRPC_CALLS unary gRPC
# calls, reporting the host's RSS.
#   bench/hostile.sh [build dir]   (env: ROUNDS=3 BIG=4 GRPC_CALLS=1000000; DRIVER_ARGS
#   adds driver options, e.g. "--idle 0 --slowloris 1100")
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${ROUNDS:-3}
BIG=${BIG:-4}
GRPC_CALLS=${GRPC_CALLS:-1000000}
host="$BUILD/bin/torvane-host"
driver="$BUILD/bin/hostile_driver"
for f in "$host" "$driver" "$BUILD/lib/libtorvane.so"; do
  [ -e "$f" ] || { echo "build $f first (ninja -C $BUILD torvane-host torvane hostile_driver)"; exit 1; }
done

work=$(mktemp -d)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/host_run.sh
start_host "bench-$RANDOM$RANDOM"

"$driver" --http "$http_port" --grpc "$grpc_port" --pid "$host_pid" --rounds "$ROUNDS" \
  --big-body 31 --big-count "$BIG" --grpc-calls "$GRPC_CALLS" ${DRIVER_ARGS:-}
