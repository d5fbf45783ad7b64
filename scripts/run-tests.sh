#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
# Arguments go to ctest (e.g. -L device: only the sound-card tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)" "$@"
