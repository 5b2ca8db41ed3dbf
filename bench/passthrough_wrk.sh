#!/usr/bin/env bash
# End-to-end load of one pass-through route (host HTTP server, router, JSON
# body, loopback gRPC call, handler, JSON reply) against a trivial handler on
# the same HTTP server, in the same run; prints both throughputs and their
# ratio. Loopback only; each wrk run is bounded by DURATION.
#   bench/passthrough_wrk.sh [build dir]   (env: DURATION=10s THREADS=4 CONNECTIONS=64)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
driver="$BUILD/bin/passthrough_driver"
[ -x "$driver" ] || { echo "build $driver first (ninja -C $BUILD passthrough_driver)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)"; exit 1; }

work=$(mktemp -d)
mkfifo "$work/in"
"$driver" <"$work/in" >"$work/out" 2>"$work/err" &
driver_pid=$!
exec 3>"$work/in"  # the driver serves until this closes
cleanup() { exec 3>&-; wait "$driver_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

for _ in $(seq 100); do grep -q '^port ' "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$work/out")
[ -n "$port" ] || { echo "driver did not start"; cat "$work/err"; exit 1; }

cat >"$work/rules.lua" <<'LUA'
wrk.method = "GET"
wrk.body = '{"keyword":"cpu","enable":true,"page":{"page":1,"pageSize":"20"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-auth-token"] = "bench-token"
LUA

rps() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
run() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@"; }

# A short warm-up of both, then the measured runs.
wrk -t1 -c8 -d1s "http://127.0.0.1:$port/trivial" >/dev/null
wrk -t1 -c8 -d1s -s "$work/rules.lua" "http://127.0.0.1:$port/event/rules" >/dev/null
curl -s -X GET -H 'x-auth-token: t' --data '{"keyword":"cpu"}' "http://127.0.0.1:$port/event/rules"; echo

trivial_out=$(run "http://127.0.0.1:$port/trivial")
pass_out=$(run -s "$work/rules.lua" "http://127.0.0.1:$port/event/rules")
echo "== trivial handler";  echo "$trivial_out"
echo "== GET /event/rules"; echo "$pass_out"
t=$(echo "$trivial_out" | rps)
p=$(echo "$pass_out" | rps)
awk -v t="$t" -v p="$p" 'BEGIN { printf "trivial %.0f req/s, pass-through %.0f req/s, ratio %.3f\n", t, p, p / t }'
