#!/usr/bin/env bash
# Formats every C++ source of the project with clang-format 16 (the first Debian version that
# reads InsertBraces, which .clang-format sets), installing it when it is missing.
#   tools/format.sh           rewrite the files in place
#   tools/format.sh --check   change nothing; list the files that are not formatted, exit 1 if any
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/packages.sh"
ensure_packages clang-format-16
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for file in "${files[@]}"; do
    clang-format-16 --style=file "$file" | cmp -s - "$file" || unformatted+=("$file")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "Not formatted (run tools/format.sh):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
  fi
  exit 0
fi
clang-format-16 -i --style=file "${files[@]}"
