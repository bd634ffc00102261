#!/usr/bin/env bash
# Checks the tree's habits: every C++ file as clang-format lays it out (.clang-format),
# and src/ clean under clang-tidy (.clang-tidy) with the compile commands of BUILD_DIR
# (a configured and built tree; default build/test). Prints each finding and exits 1 on
# any.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/test}
jobs=${KORVAL_JOBS:-$(nproc)}

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
echo "== format check (${#sources[@]} files)"
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t checked < <(git ls-files -- 'src/*.cpp' | grep -v -E '_win32\.cpp$|_winhttp\.cpp$')
echo "== clang-tidy (${#checked[@]} files of src/)"
# run-clang-tidy prints every file's command; only the findings matter.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! run-clang-tidy -p "$build_dir" -j "$jobs" -quiet "${checked[@]/#/$PWD/}" >"$log" 2>&1; then
  grep -v -E '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Enabled checks|Running clang-tidy)' "$log" || cat "$log"
  echo "clang-tidy found faults"
  exit 1
fi
echo "clean"
