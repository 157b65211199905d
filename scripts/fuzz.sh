#!/bin/bash
# The engine's fuzzers (docs/robustness.md).
#
#   scripts/fuzz.sh [images] [ARGS]  damaged images, 20000 by default; ARGS go
#       to tests/fuzz/fuzzimages.py (e.g. --count 100000 --seed 3 --keep /tmp/bad).
#       Failing mutants are kept in build/fuzz-failures unless --keep says otherwise.
#   scripts/fuzz.sh prims [ARGS]     every primitive with unexpected receivers and
#       arguments, 100 calls per primitive, at seeds 1, 2 and 3 unless ARGS name
#       one; ARGS go to tests/fuzz/fuzzprims.py (e.g. --seed 7 --collect,
#       --only 21 5 to make one call again, --windows for the Windows console
#       program under wine).
#   scripts/fuzz.sh code [ARGS]      damaged bytecodes of a program's methods and
#       blocks, 2000 by default; ARGS go to tests/fuzz/fuzzcode.py (e.g. --seed 5,
#       --only 309 to run one mutant again).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUELMAR_BUILD_DIR:-build}
export QUELMAR_RUN=$PWD/$build/quelmar-run QUELMAR_BUILD_RUN=$PWD/$build/quelmar-build-run
export QUELMAR_SWAP_RUN=$PWD/$build/quelmar-swap-run QUELMAR_BUILD=$PWD/$build QUELMAR_SOURCE=$PWD
export QUELMAR_WINE_RUN=$PWD/$build/quelmar-wine-run QUELMAR_WIN_EXE=$PWD/$build/win/quelmar.exe
mode=images
if [ $# -gt 0 ] && { [ "$1" = images ] || [ "$1" = prims ] || [ "$1" = code ]; }; then
  mode=$1
  shift
fi
if [ "$mode" = code ]; then
  exec python3 tests/fuzz/fuzzcode.py --count 2000 "$@"
fi
if [ "$mode" = images ]; then
  exec python3 tests/fuzz/fuzzimages.py --count 20000 --keep "$build/fuzz-failures/" "$@"
fi
case " $* " in
  *" --seed "* | *" --only "*) exec python3 tests/fuzz/fuzzprims.py "$@" ;;
esac
status=0
for seed in 1 2 3; do
  python3 tests/fuzz/fuzzprims.py --seed "$seed" "$@" || status=1
done
exit $status
