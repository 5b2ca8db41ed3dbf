#!/usr/bin/env bash
# Runs the README's walk (walk.sh) against a host of its own: loopback ports
# chosen here, a scratch data folder, the example seed and configuration.
#   run.sh HOST_BIN PLUGIN WORKDIR
# Exits 77 (a skip for CTest) when jq, protoc or Debian's python3-grpcio is missing.
set -euo pipefail
host_bin=$1
plugin=$2
work=$3
src=$(cd "$(dirname "$0")/../.." && pwd)

for tool in jq protoc curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed: the walk is skipped"; exit 77; }
done
/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null || { echo "python3-grpcio is not installed: the walk is skipped"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
grpc_port=$(free_port)
sed "s/localhost:9069/127.0.0.1:$grpc_port/" "$src/examples/torvane.yaml" > "$work/torvane.yaml"
(umask 077; head -c 18 /dev/urandom | base64 | tr -d '\n' > "$work/admin-password")

env -u TORVANE_ADMIN_PASSWORD -u TORVANE_IDENTITY_KEY -u QUOR_PPROF_PORT \
  "$host_bin" --plugin "$plugin" --config "$work/torvane.yaml" --seed "$src/examples/seed.yaml" \
  --static "$src/examples/static" --data "$work/data" --http 127.0.0.1:0 \
  --admin-password-file "$work/admin-password" > "$work/host.log" 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null || true' EXIT

for _ in $(seq 300); do
  grep -q '^Stop with Ctrl-C' "$work/host.log" && break
  kill -0 "$host_pid" 2>/dev/null || { echo "the host ended:"; cat "$work/host.log"; exit 1; }
  sleep 0.1
done
web=$(sed -nE 's|^  REST +http://([^ ]+) .*|\1|p' "$work/host.log")
[ -n "$web" ] || { echo "the host did not start in time:"; cat "$work/host.log"; exit 1; }

WEB=$web GRPC=127.0.0.1:$grpc_port PASSWORD_FILE=$work/admin-password DATA=$work/data STUBS=$work/py \
  HOST_BIN=$host_bin bash "$src/tests/walk/walk.sh"
