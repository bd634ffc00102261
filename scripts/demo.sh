#!/usr/bin/env bash
# Builds korval-updater and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKORVAL_TESTS=OFF >/dev/null
ninja -C build/release korval-updater >/dev/null
./build/release/src/main/korval-updater version
