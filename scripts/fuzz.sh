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
#   scripts/fuzz.sh diff [ARGS]      the translator's differential test over seeds
#       1 to 20, 60 random methods each, 4 seeds at once; ARGS go to
#       tests/fuzz/fuzzdiff.py (e.g. --first 21 --last 200, --count 100,
#       --wide for the generator's forms that CI leaves out, --jobs 2); each
#       seed's output is kept in build/diff-logs. One seed alone:
#       QUELMAR_DIFF_SEED=7 [QUELMAR_DIFF_WIDE=1] build/quelmar-translator-tests-run
#       --gtest_filter='Differential*' (QUELMAR_DIFF_LIST=1 shows its methods).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUELMAR_BUILD_DIR:-build}
export QUELMAR_RUN=$PWD/$build/quelmar-run QUELMAR_BUILD_RUN=$PWD/$build/quelmar-build-run
export QUELMAR_SWAP_RUN=$PWD/$build/quelmar-swap-run QUELMAR_BUILD=$PWD/$build QUELMAR_SOURCE=$PWD
export QUELMAR_WINE_RUN=$PWD/$build/quelmar-wine-run QUELMAR_WIN_EXE=$PWD/$build/win/quelmar.exe
export QUELMAR_TRANSLATOR_TESTS_RUN=$PWD/$build/quelmar-translator-tests-run
mode=images
if [ $# -gt 0 ] && { [ "$1" = images ] || [ "$1" = prims ] || [ "$1" = code ] || [ "$1" = diff ]; }; then
  mode=$1
  shift
fi
if [ "$mode" = code ]; then
  exec python3 tests/fuzz/fuzzcode.py --count 2000 "$@"
fi
if [ "$mode" = diff ]; then
  exec python3 tests/fuzz/fuzzdiff.py --logs "$build/diff-logs" "$@"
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
