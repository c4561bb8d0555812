#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/ and runs every test; then runs the multi-threaded tests under ThreadSanitizer
# (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
contrib/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTW_SANITIZERS=address,undefined -DTW_WERROR=ON -DTW_BUILD_BENCH=ON >/dev/null
cmake --build build-test --parallel "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
(cd build-test && ctest --output-on-failure --parallel "$jobs" --timeout 300 "$@")

# The thread sanitizer builds only the tests whose code runs on several threads.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZERS=thread -DTW_WERROR=ON \
  -DTW_BUILD_BENCH=OFF -DTW_TEST_FILTER='checkqueue|common_args|dbwrapper|txdb' >/dev/null
cmake --build build-tsan --parallel "$jobs" --target test_tarnwick
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
# Without address randomisation where allowed: some kernels randomise beyond what the sanitizer's
# memory map accepts.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
"${norandom[@]}" build-tsan/src/test/test_tarnwick --gtest_brief=1
