#!/usr/bin/env bash
# Builds everything into build/ and runs the whole native test suite.
# BUILD_DIR and CMAKE_ARGS (e.g. -DBRONDEL_SANITIZE=ON) may be set from outside.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300
