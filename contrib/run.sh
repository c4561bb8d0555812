#!/usr/bin/env bash
# Installs what is missing, builds tarnwickd and tarnwick-cli in build/ and runs the main job: the
# node starts on regtest in a fresh data directory, `tarnwick-cli -rpcwait uptime` and
# `tarnwick-cli getrpcinfo` show it serving (cookie authentication), `tarnwick-cli -getinfo` prints
# its summary dashboard, `tarnwick-cli stop` stops it,
# and both exit with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
contrib/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target tarnwickd tarnwick-cli
exec python3 contrib/main_job.py build/src/tarnwickd build/src/tarnwick-cli
