#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing
# (dpkg-dev and file for the package's dependencies, man-db and groff-base to render the
# manual page; clang-format and clang-tidy for the style checks; exfat-fuse, exfatprogs,
# fusefat, dosfstools and fuse3 to mount the card images of the end-to-end tests). With package names as arguments it checks and installs
# those instead (a benchmark's own tools: `scripts/install-deps.sh aria2 rclone`).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  python3 openssl nginx-light curl
  dpkg-dev file man-db groff-base
  exfat-fuse exfatprogs fusefat dosfstools fuse3
)
if [ $# -gt 0 ]; then packages=("$@"); fi
# shellcheck source-path=SCRIPTDIR source=install-packages.sh
source "$(dirname "$0")/install-packages.sh"
install_missing_packages --no-install-recommends "${packages[@]}"
