#!/usr/bin/env bash
# Sets up the machine if needed, builds quelmar and the C twins of the
# benchmarks, and runs the benchmark suite (bench/run.py). Arguments go to
# the runner, e.g. `scripts/bench.sh --repeat 3 fib sieve` or `--tiny`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
build="${QUELMAR_BUILD_DIR:-$root/build}"
exec python3 "$root/bench/run.py" --build "$build" "$@"
