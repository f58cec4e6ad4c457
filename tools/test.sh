#!/usr/bin/env bash
# Checks the sources' format, then builds everything and runs every test twice: a Release build
# (warnings as errors), then a build under AddressSanitizer and UndefinedBehaviorSanitizer; last
# the fuzz harnesses for a few seconds each.
# Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

jobs=$(nproc)
echo "== Format"
bash tools/format.sh --check

echo "== Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

echo "== Sanitizer build and tests"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIEWER_SANITIZE=ON \
  -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -j "$jobs" --output-on-failure --timeout 600

echo "== Fuzzing, a few seconds each harness"
bash tools/fuzz.sh 5
