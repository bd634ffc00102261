#!/usr/bin/env bash
# Builds korval-updater and shows a real sync: a local demo update server (127.0.0.1,
# its own throw-away CA, reached through a local proxy) publishes a small catalog, and
# the program brings a demo card folder (build/demo-card) in step with it, twice.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKORVAL_TESTS=OFF >/dev/null
ninja -C build/release korval-updater >/dev/null
python3 scripts/demo.py build/release/src/main/korval-updater build/release build/demo-card
