#!/usr/bin/env bash
# Installs the dependencies, builds the decoder and starts it with its
# defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLMUX_BUILD_TESTS=OFF -DQUILLMUX_BUILD_BENCH=OFF
cmake --build build/release --target quillmux
exec build/release/app/quillmux
