#!/usr/bin/env bash
# Installs what the build and its tests need (scripts/deps.sh), builds everything into build/
# and runs the whole native test suite.
# BUILD_DIR and CMAKE_ARGS (e.g. -DBRONDEL_SANITIZE=ON) may be set from outside.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
# The tests on, also in a build/ that scripts/demo.sh configured without them.
cmake -S . -B "$build" -G Ninja -DBRONDEL_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300
