#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in build/ and runs them; arguments go to the
# benchmark program (for example --benchmark_filter=REGEX).
set -euo pipefail
cd "$(dirname "$0")/.."
contrib/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target bench_tarnwick
exec build/src/bench/bench_tarnwick "$@"
