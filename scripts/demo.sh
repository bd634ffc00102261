#!/usr/bin/env bash
# Builds korval-updater and korval-publish and shows a real sync: a demo folder is
# published into a static tree (build/demo-tree), nginx serves that tree over HTTPS on
# 127.0.0.1 with the demo's own throw-away CA, and the program brings a demo card folder
# (build/demo-card) in step with it, twice. The program is built with the public half of
# a throw-away key pair (build/demo-keys), and every document is published signed by its
# private half, so the run shows the checked path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cpus=$(nproc)
keys=build/demo-keys
if [ ! -f "$keys/public.pem" ]; then
  mkdir -p "$keys"
  openssl ecparam -name prime256v1 -genkey -noout -out "$keys/signing.pem"
  openssl ec -in "$keys/signing.pem" -pubout -out "$keys/public.pem" 2>/dev/null
fi
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKORVAL_TESTS=OFF \
  -DKORVAL_PUBLIC_KEYS="$PWD/$keys/public.pem" >/dev/null
ninja -C build/release -j "${KORVAL_JOBS:-$((cpus < 4 ? cpus : 4))}" korval-updater korval-publish >/dev/null
python3 scripts/demo.py build/release/src/main/korval-updater build/release/src/publish/korval-publish \
  build/release build "$keys/signing.pem"
