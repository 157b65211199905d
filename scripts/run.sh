#!/usr/bin/env bash
# Sets up the machine, builds quelmar and runs the engine's main job.
# Without arguments it prints the release identification (no image can be
# run yet); with arguments it passes them to the engine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
build="${QUELMAR_BUILD_DIR:-$root/build}"
if [ $# -eq 0 ]; then
  set -- -v
fi
exec "$build/quelmar-run" "$@"
