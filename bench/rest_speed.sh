#!/usr/bin/env bash
# The REST road against the machine's limit, in one run on pinned cores: the
# real host (torvane-host, scratch data folder) and a plain node `http` server
# with as many workers share SERVER_CPUS; wrk runs on CLIENT_CPUS. For each
# connection count, ROUNDS interleaved rounds measure, one after another:
#   node   the plain node server (the physical limit)
#   info   the host's trivial route, GET /info
#   pass   a pass-through route with a valid token, GET /log/parsers
#   user   an account route with a valid token, GET /user/info
# Each line gives req/s, p99, failed requests (socket errors, non-2xx, and a
# reply checked by curl after the run), context switches per request of the
# server process (all its threads, from /proc), its CPU time per request
# and its thread count during the run; then the median of each round's ratio to node. The load average is
# printed beside each round: other work on the machine moves the absolute
# figures, the ratios of one run are what counts. Loopback only; every wrk
# run is bounded by DURATION.
#   bench/rest_speed.sh [build dir]
#   (env: ROUNDS=3 DURATION=5s CONNS="64 256" THREADS=4 SERVER_CPUS=0-5 CLIENT_CPUS=8-13 TARGETS="node info pass user")
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
CONNS=${CONNS:-64 256}
THREADS=${THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-5}
CLIENT_CPUS=${CLIENT_CPUS:-8-13}
TARGETS=${TARGETS:-node info pass user}
host="$BUILD/bin/torvane-host"
for f in "$host" "$BUILD/lib/libtorvane.so"; do
  [ -e "$f" ] || { echo "build $f first (ninja -C $BUILD torvane-host torvane)"; exit 1; }
done
for tool in wrk node curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done
workers=$(python3 -c "import sys; a,_,b=sys.argv[1].partition('-'); print(int(b or a)-int(a)+1)" "${SERVER_CPUS%%,*}")

work=$(mktemp -d)
host_pid= node_pid=
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/host_run.sh
password="bench-$RANDOM$RANDOM-Pw"
start_host "$password" taskset -c "$SERVER_CPUS"
node_port=$(free_port)
taskset -c "$SERVER_CPUS" node bench/node_plain.js "$node_port" "$workers" >"$work/node.log" 2>&1 &
node_pid=$!
for _ in $(seq 100); do grep -q ready "$work/node.log" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/node.log" || { echo "node did not start"; cat "$work/node.log"; exit 1; }

base="http://127.0.0.1:$http_port"
resp_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)["resp"][sys.argv[1]])' "$1"; }
flow=$(curl -s -X POST "$base/user/auth/flow/init" -d '{"method":"username_password","username":"admin"}' |
  resp_field flowToken)
token=$(curl -s -X POST "$base/user/auth/flow/verify" -d "{\"flowToken\":\"$flow\",\"password\":\"$password\"}" |
  resp_field accessToken)
[ -n "$token" ] || { echo "cannot sign in"; exit 1; }

for name in info pass user; do
  {
    echo 'wrk.method = "GET"'
    [ "$name" = info ] || echo "wrk.headers[\"x-auth-token\"] = \"$token\""
  } >"$work/$name.lua"
done
echo 'wrk.method = "GET"' >"$work/node.lua"
url() {
  case $1 in
    node) echo "http://127.0.0.1:$node_port/info" ;;
    info) echo "$base/info" ;;
    pass) echo "$base/log/parsers" ;;
    user) echo "$base/user/info" ;;
  esac
}
# Whether one reply of the target is a success (an API route answers 200 with
# its error in the envelope).
check() {
  local body
  body=$(curl -s -H "x-auth-token: $token" "$(url "$1")") || return 1
  case $1 in
    node | info) [ "$body" = '{"name":"torvane"}' ] ;;
    *) case $body in '{"errCode":"","resp":{'*) return 0 ;; *) return 1 ;; esac ;;
  esac
}
for t in $TARGETS; do check "$t" || { echo "$t does not answer as it should: $(curl -s -H "x-auth-token: $token" "$(url "$t")")"; exit 1; }; done

# Context switches of every thread of a process, voluntary and not.
switches() {
  local pid=$1 total=0 n
  for f in /proc/"$pid"/task/*/status; do
    n=$(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$f" 2>/dev/null) || n=0
    total=$((total + n))
  done
  echo "$total"
}
# CPU time of a process in clock ticks, user and system.
cpu_ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat 2>/dev/null || echo 0; }
# Threads of a process; for node, of its workers as well.
threads_of() {
  local total=0 p
  for p in "$@"; do total=$((total + $(ls /proc/"$p"/task 2>/dev/null | wc -l))); done
  echo "$total"
}
pids_of() {
  case $1 in
    node) echo "$node_pid $(pgrep -P "$node_pid" | tr '\n' ' ')" ;;
    *) echo "$host_pid" ;;
  esac
}
to_ms() {  # wrk's "1.23ms" / "850.00us" / "1.02s"
  awk -v v="$1" 'BEGIN { u = v; sub(/^[0-9.]+/, "", u); n = v + 0;
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000; printf "%.2f", n }'
}

secs=${DURATION%s}
results="$work/results"
: >"$results"
one() {  # target conns round
  local t=$1 c=$2 r=$3 sampler pids before after cpu0 cpu1 out threads rps p99 reqs errs non2xx failed csw cpu
  pids=$(pids_of "$t")
  before=0; cpu0=0
  for p in $pids; do before=$((before + $(switches "$p"))); cpu0=$((cpu0 + $(cpu_ticks "$p"))); done
  ( sleep "$(awk -v s="$secs" 'BEGIN { print s / 2 }')"; threads_of $pids >"$work/threads" ) &
  local sampler=$!
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$c" -d"$DURATION" --latency -s "$work/$t.lua" "$(url "$t")")
  wait "$sampler"
  after=0; cpu1=0
  for p in $pids; do after=$((after + $(switches "$p"))); cpu1=$((cpu1 + $(cpu_ticks "$p"))); done
  threads=$(cat "$work/threads")
  rps=$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
  reqs=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
  errs=$(echo "$out" | awk '/Socket errors/ { gsub(/,/, ""); print $4 + $6 + $8 + $10 }')
  non2xx=$(echo "$out" | awk '/Non-2xx/ { print $NF }')
  failed=$(( ${errs:-0} + ${non2xx:-0} ))
  check "$t" || failed="$failed+bad-reply"
  csw=$(awk -v d=$((after - before)) -v n="$reqs" 'BEGIN { printf "%.2f", n ? d / n : 0 }')
  cpu=$(awk -v d=$((cpu1 - cpu0)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", n ? d * 1e6 / hz / n : 0 }')
  printf '%-4s c=%-3s round %s  %9.0f req/s  p99 %7s ms  failed %-5s  cs/req %5s  cpu %4s us/req  threads %4s  load %s\n' \
    "$t" "$c" "$r" "$rps" "$p99" "$failed" "$csw" "$cpu" "$threads" "$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$c $r $t $rps $p99 $csw $cpu $threads" >>"$results"
}

echo "server on cpus $SERVER_CPUS (node: $workers workers), wrk -t$THREADS on cpus $CLIENT_CPUS, $DURATION per run"
echo "host threads at rest: $(threads_of "$host_pid")"
for t in $TARGETS; do taskset -c "$CLIENT_CPUS" wrk -t2 -c16 -d1s -s "$work/$t.lua" "$(url "$t")" >/dev/null; done
for c in $CONNS; do
  for r in $(seq "$ROUNDS"); do
    for t in $TARGETS; do one "$t" "$c" "$r"; done
  done
done
echo "host threads after: $(threads_of "$host_pid")"

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for c, r, t, rps, p99, csw, cpu, threads in rows:
    by.setdefault(int(c), {}).setdefault(int(r), {})[t] = (float(rps), float(p99), float(csw), float(cpu), int(threads))
for c in sorted(by):
    rounds = by[c]
    targets = [t for t in ("node", "info", "pass", "user") if all(t in x for x in rounds.values())]
    print(f"c={c}: median of {len(rounds)} rounds")
    for t in targets:
        rps = statistics.median(x[t][0] for x in rounds.values())
        p99 = statistics.median(x[t][1] for x in rounds.values())
        csw = statistics.median(x[t][2] for x in rounds.values())
        cpu = statistics.median(x[t][3] for x in rounds.values())
        threads = max(x[t][4] for x in rounds.values())
        line = f"  {t:4}  {rps:9.0f} req/s  p99 {p99:7.2f} ms  cs/req {csw:5.2f}  cpu {cpu:4.0f} us/req  threads <= {threads:3d}"
        if "node" in targets and t != "node":
            ratio = statistics.median(x[t][0] / x["node"][0] for x in rounds.values())
            line += f"  ratio to node {ratio:.3f}"
        print(line)
PY
