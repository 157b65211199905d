#!/bin/bash
# Runs the engine on many damaged images (default 20000; any further
# arguments go to the fuzzer, e.g. --count 100000 --seed 3 --keep /tmp/bad).
# Failing mutants are kept in build/fuzz-failures unless --keep says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUELMAR_BUILD_DIR:-build}
export QUELMAR_RUN=$PWD/$build/quelmar-run QUELMAR_BUILD_RUN=$PWD/$build/quelmar-build-run
export QUELMAR_SWAP_RUN=$PWD/$build/quelmar-swap-run QUELMAR_BUILD=$PWD/$build
exec python3 tests/fuzz/fuzzimages.py --count 20000 --keep "$build/fuzz-failures" "$@"
