# Sourced by the load scripts: the real host on free loopback ports with a
# scratch data folder under $work (the caller makes it and cleans it up).
#   start_host PASSWORD [launcher ...]   e.g. start_host "$pw" taskset -c 0-5
# sets host_pid, grpc_port and http_port, and returns once the host answers;
# the caller stops $host_pid in its cleanup.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_host() {
  local password=$1
  shift
  grpc_port=$(free_port)
  http_port=$(free_port)
  sed "s/localhost:9069/127.0.0.1:$grpc_port/" examples/torvane.yaml >"$work/torvane.yaml"
  TORVANE_ADMIN_PASSWORD="$password" "$@" "$BUILD/bin/torvane-host" --plugin "$BUILD/lib/libtorvane.so" \
    --config "$work/torvane.yaml" --seed examples/seed.yaml --http "127.0.0.1:$http_port" \
    --static examples/static --data "$work/data" --log-level info >"$work/host.log" 2>&1 &
  host_pid=$!
  for _ in $(seq 100); do grep -q 'web handler on' "$work/host.log" 2>/dev/null && break; sleep 0.1; done
  grep -q 'web handler on' "$work/host.log" || { echo "the host did not start"; cat "$work/host.log"; exit 1; }
  for _ in $(seq 100); do curl -s "http://127.0.0.1:$http_port/info" >/dev/null && break; sleep 0.1; done
}
