#!/usr/bin/env bash
# Builds and runs every test. The last lines are CTest's summary of the main build.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# Fuzz targets (clang, libFuzzer with ASan and UBSan), each for a short run on its seed corpus.
FUZZ_SECONDS=${FUZZ_SECONDS:-20} bash scripts/fuzz.sh

# Sanitizer build of the concurrency tests, when any exist.
if [ -f scripts/sanitize.sh ]; then
  bash scripts/sanitize.sh
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$JOBS"
cd build
ctest --output-on-failure -j "$JOBS"
