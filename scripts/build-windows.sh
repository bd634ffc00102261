#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program with MinGW-w64: one statically linked
# korval-updater.exe in build/windows/src/main that imports only DLLs shipped with Windows.
# Installs what it needs from Debian when missing (the compiler, zlib for MinGW, Wine to
# run the tests). Extra arguments go to CMake's configure, for example
#   bash scripts/build-windows.sh -DKORVAL_SERVER_URL=https://updates.example.org
# KORVAL_WINDOWS_TARGETS names other targets to build (the test script adds its tests).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build python3 libfmt-dev googletest
  g++-mingw-w64-x86-64-posix mingw-w64 libz-mingw-w64-dev
  wine wine64
)
# shellcheck source-path=SCRIPTDIR source=install-packages.sh
source scripts/install-packages.sh
install_missing_packages "${packages[@]}"

build_dir=build/windows
cmake -S . -B "$build_dir" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
# shellcheck disable=SC2086
ninja -C "$build_dir" ${KORVAL_WINDOWS_TARGETS:-korval-updater}
