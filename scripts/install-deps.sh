#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, fuzzes and benchmarks with.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  clang-14 libclang-rt-14-dev llvm-14
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libre2-dev uuid-dev
  libssl-dev libsodium-dev libqrencode-dev zlib1g-dev libboost-dev libsqlite3-dev
  libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl wrk nghttp2-client
  libsnappy-dev
  # The README's walk (tests/walk/): jq for curl's replies, the example gRPC client's Python modules.
  jq python3-grpcio python3-protobuf
)
# The Parquet test reads files back with a Node.js reader; a node already on
# the PATH (from any source) serves, else Debian's.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
