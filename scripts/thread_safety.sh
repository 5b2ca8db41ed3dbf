#!/usr/bin/env bash
# clang's thread-safety analysis over every translation unit of a configured
# build: members marked ABSL_GUARDED_BY are touched only under their lock.
# The build itself may use g++; each unit is re-read by clang with
# -fsyntax-only, which costs a fraction of a compile.
# Usage: scripts/thread_safety.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?build directory}
JOBS=${JOBS:-$(nproc)}
CLANGXX=${CLANGXX:-clang++-14}
# Generated protobuf headers first, for the units that include them.
ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.pb\.h\): .*/\1/p' | xargs -r ninja -C "$dir" >/dev/null
python3 - "$dir" "$CLANGXX" >"$dir/thread_safety.cmds" <<'PY'
import json, os, shlex, sys
build, clang = sys.argv[1], sys.argv[2]
src = os.getcwd() + "/"
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(src) or f.startswith(os.path.realpath(build) + "/") or not f.endswith(".cpp"):
        continue
    args = shlex.split(e["command"])
    i = max(k for k, a in enumerate(args) if os.path.basename(a) in ("c++", "g++", "clang++") or a.endswith("g++-12"))
    args = args[i + 1:]
    out, skip = [], False
    for a in args:
        if skip: skip = False; continue
        if a == "-o": skip = True; continue
        if a == "-c": continue
        out.append(a)
    # Only the analysis' findings matter here; other warnings are the compile's business.
    cmd = [clang, "-fsyntax-only"] + out + ["-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
    print("cd " + shlex.quote(e["directory"]) + " && " + " ".join(shlex.quote(a) for a in cmd))
PY
n=$(wc -l <"$dir/thread_safety.cmds")
echo "thread-safety: $n units"
if ! tr '\n' '\0' <"$dir/thread_safety.cmds" | xargs -0 -P "$JOBS" -I{} sh -c '{}'; then
  echo "thread-safety: FAILED"; exit 1
fi
echo "thread-safety: ok"
