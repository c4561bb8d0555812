#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
contrib/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTW_SANITIZERS=address,undefined -DTW_WERROR=ON -DTW_BUILD_BENCH=ON >/dev/null
cmake --build build-test --parallel "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
cd build-test
exec ctest --output-on-failure --parallel "$jobs" --timeout 300 "$@"
