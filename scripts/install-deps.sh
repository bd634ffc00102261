#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing
# (dpkg-dev and file for the package's dependencies, man-db and groff-base to render the
# manual page; exfat-fuse, exfatprogs, fusefat, dosfstools and fuse3 to mount the card
# images of the end-to-end tests). With package names as arguments it checks and installs
# those instead (a benchmark's own tools: `scripts/install-deps.sh aria2 rclone`).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  python3 openssl nginx-light curl
  dpkg-dev file man-db groff-base
  exfat-fuse exfatprogs fusefat dosfstools fuse3
)
if [ $# -gt 0 ]; then packages=("$@"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
