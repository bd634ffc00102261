#!/usr/bin/env bash
# Builds korval-updater and korval-publish and shows a real sync: a demo folder is
# published into a static tree (build/demo-tree), nginx serves that tree over HTTPS on
# 127.0.0.1 with the demo's own throw-away CA, and the program brings a demo card folder
# (build/demo-card) in step with it, twice.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cpus=$(nproc)
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKORVAL_TESTS=OFF >/dev/null
ninja -C build/release -j "${KORVAL_JOBS:-$((cpus < 4 ? cpus : 4))}" korval-updater korval-publish >/dev/null
python3 scripts/demo.py build/release/src/main/korval-updater build/release/src/publish/korval-publish \
  build/release build
