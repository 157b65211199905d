#!/usr/bin/env bash
# Sets up the machine if needed, then configures and builds quelmar in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="${QUELMAR_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja ${QUELMAR_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build"
