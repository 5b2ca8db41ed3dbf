#!/usr/bin/env bash
# Writes Parquet files through the packet store and reads them back with an
# independent reader (hyparquet, from the npm registry, pinned by the lock file).
#   run.sh FIXTURE WORKDIR
# Exits 77 (a skip for CTest) when Node.js is not installed.
set -euo pipefail
fixture=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: the independent Parquet reader is skipped"
  exit 77
fi
mkdir -p "$work"
if [ ! -d "$work/node_modules/hyparquet" ] || ! cmp -s "$here/package-lock.json" "$work/package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$here/check.mjs" "$work/"

out=$(mktemp -d "${TMPDIR:-/tmp}/parquet-check.XXXXXX")
trap 'rm -rf "$out"' EXIT
"$fixture" "$out"
node "$work/check.mjs" "$out"
