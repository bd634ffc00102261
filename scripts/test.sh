#!/usr/bin/env bash
# Builds and runs every test: a plain build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the transfer tests, short bounded fuzz runs, and the
# Windows cross build with its unit and end-to-end tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
  ninja -C "$dir"
}

configure_and_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVAL_SANITIZE=ON
# The thread sanitizer watches the transfers: only their test programs are built there.
cmake -S . -B build/tsan -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAL_TSAN=ON >/dev/null
ninja -C build/tsan $(ninja -C build/tsan -t targets all | grep -oE '^tests/client_(transfer|download)[a-z_]*_test' | sort -u)
configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVAL_FUZZ=ON -DKORVAL_TESTS=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== plain build"
ctest --test-dir build/test --output-on-failure -j "$jobs"
echo "== address + undefined-behaviour sanitizers"
ctest --test-dir build/asan --output-on-failure -j "$jobs"
echo "== thread sanitizer (transfers)"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L 'transfer|download'
echo "== fuzz runs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
echo "== Windows build under Wine"
bash scripts/test-windows.sh
