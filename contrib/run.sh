#!/usr/bin/env bash
# Installs what is missing, builds tarnwickd in build/ and runs the main job: the node starts on
# regtest in a fresh data directory, answers help, uptime and getrpcinfo over JSON-RPC with cookie
# authentication, and stops with exit status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
contrib/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target tarnwickd
exec python3 contrib/main_job.py build/src/tarnwickd
