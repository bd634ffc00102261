#!/usr/bin/env bash
# Checks the tree's layout and clang-tidy findings, then builds and runs every test, each
# build with warnings as errors: a plain build (its tests include installing and packaging
# it), an AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of
# the thread-sanitizer test set, short bounded fuzz runs, and the Windows cross build with
# its unit and end-to-end tests under Wine.
#
# KORVAL_JOBS bounds the parallel compile and test jobs (default: the processor count,
# at most 4), so that the script shares a machine politely.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cpus=$(nproc)
jobs=${KORVAL_JOBS:-$((cpus < 4 ? cpus : 4))}
configure_and_build() {
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -Wno-dev -DKORVAL_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs" "$target"
}

configure_and_build build/test all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
KORVAL_JOBS=$jobs bash scripts/check-style.sh build/test
configure_and_build build/asan all -DCMAKE_BUILD_TYPE=Debug -DKORVAL_SANITIZE=ON
configure_and_build build/tsan korval-tsan-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAL_TSAN=ON
configure_and_build build/fuzz korval-fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVAL_FUZZ=ON -DKORVAL_TESTS=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

echo "== plain build (with install and package)"
ctest --test-dir build/test --output-on-failure -j "$jobs"
echo "== address + undefined-behaviour sanitizers"
ctest --test-dir build/asan --output-on-failure -j "$jobs"
echo "== thread sanitizer (the thread-sanitizer test set)"
ctest --test-dir build/tsan --output-on-failure -j "$jobs"
echo "== fuzz runs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
echo "== Windows build under Wine"
bash scripts/test-windows.sh
