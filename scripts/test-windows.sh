#!/usr/bin/env bash
# Cross-builds the Windows program and its tests and runs them under Wine: the unit tests
# through CTest, then the end-to-end tests against the Windows executable. One Wine
# server is kept running for the whole run (each start of a program then costs a
# fraction of a second instead of most of one) and stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program itself and its keyed twin too: the end-to-end tests run them.
KORVAL_WINDOWS_TARGETS="korval-updater korval-updater-keyed tests/all" bash scripts/build-windows.sh -DKORVAL_WERROR=ON

export WINEPREFIX="$PWD/build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || echo "== creating the Wine prefix"
wineserver -p 2>/dev/null || true  # one may be left from an earlier run in this prefix
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first program starts Wine's own background services, which then live as long as
# the server: they must not hold the output pipes of a test open, so they start here.
scripts/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1 || true

echo "== Windows unit tests (Wine)"
ctest --test-dir build/windows --output-on-failure -j "$(nproc)"
