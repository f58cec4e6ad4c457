#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every source in a build's
# compile_commands.json and the project's headers they include; prints the findings and exits 1
# when there is any. Installs clang-tidy when it is missing.
#   tools/tidy.sh [BUILD_DIR [FILE_REGEX...]]
# BUILD_DIR is a configured build (default build/, as the test command makes it); FILE_REGEX
# chooses its sources by path (Python regular expressions; default: every source).
# JOBS sets how many files are checked at once (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/packages.sh"
ensure_packages "${TIDY_PACKAGES[@]}"
cd "$root"
build=${1:-build}
files=("${@:2}")
jobs=${JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json; configure the build first" >&2
  exit 1
fi
log=$build/tidy.log
if run-clang-tidy-14 -p "$build" -j "$jobs" -quiet -header-filter="^$root/" "${files[@]}" \
  >"$log" 2>&1; then
  echo "tidy.sh: $(grep -c '^clang-tidy-14 ' "$log") files, no findings"
  exit 0
fi
# The findings, each with the lines that show it, without the commands and the counts.
sed -E 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -vE '^(clang-tidy-14 |[0-9]+ warnings?( and [0-9]+ errors?)? generated|Suppressed [0-9]+ warnings|Use -header-filter)' >&2 || true
echo "tidy.sh: findings (all of the output in $log)" >&2
exit 1
