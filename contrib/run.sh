#!/usr/bin/env bash
# Installs what is missing, builds an optimised tree in build/ and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
contrib/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)"
# Until the daemon exists, the main job is the benchmark table.
exec build/src/bench/bench_tarnwick "$@"
