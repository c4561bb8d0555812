#!/usr/bin/env bash
# Fuzzes with libFuzzer: builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs one target (or every target in turn) for the
# given number of seconds each, starting from its committed corpus.
#
#   contrib/fuzz.sh [TARGET|all] [SECONDS] [extra libFuzzer options...]
#
# New inputs that reach new code go to fuzz-scratch/<target>/ (not committed). A crash leaves its
# input in fuzz-scratch/crashes/; once the fault is fixed, copy the input into
# src/test/fuzz/corpus/<target>/ so that CI replays it from then on (and add a unit test where it
# shows a fault). The replay in CI needs no clang: the ordinary test tree builds `fuzz_replay`.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-all}"
seconds="${2:-60}"
shift $(($# < 2 ? $# : 2))
jobs="${TW_JOBS:-$(nproc)}"

if ! command -v clang++ >/dev/null || ! [ -e "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ]; then
  echo "fuzz.sh: needs clang with libFuzzer (Debian: apt-get install clang libclang-rt-dev)" >&2
  exit 1
fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# The libraries in unity batches, as in the test trees: the build costs about a third less.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTW_FUZZ=ON -DTW_SANITIZERS=address,undefined -DTW_LIB_UNITY=ON >/dev/null
cmake --build build-fuzz --parallel "$jobs" --target fuzz

fuzz=build-fuzz/src/test/fuzz/fuzz
if [ "$target" = all ]; then
  targets=$(ls src/test/fuzz/corpus)
else
  targets="$target"
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
mkdir -p fuzz-scratch/crashes
for t in $targets; do
  mkdir -p "fuzz-scratch/$t"
  echo "== $t: ${seconds} s"
  # New inputs go to the scratch folder (the first corpus folder); the committed one is only read.
  FUZZ="$t" "$fuzz" -max_total_time="$seconds" -artifact_prefix=fuzz-scratch/crashes/"$t"- \
    -rss_limit_mb=2048 -print_final_stats=1 "$@" "fuzz-scratch/$t" "src/test/fuzz/corpus/$t"
done
