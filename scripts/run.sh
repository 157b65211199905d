#!/usr/bin/env bash
# Sets up the machine, builds quelmar and the default image (the kernel class
# library in image/kernel with the program in image/main.st), and runs the
# engine on it. With arguments, passes them to the engine instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
build="${QUELMAR_BUILD_DIR:-$root/build}"
if [ $# -eq 0 ]; then
  set -- "$build/default.im"
fi
exec "$build/quelmar-run" "$@"
