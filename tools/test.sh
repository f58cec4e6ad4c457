#!/usr/bin/env bash
# Checks the sources' format, then builds everything and runs every test twice: a Release build
# (warnings as errors), checked by clang-tidy, then a build under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the record manager's tests under ThreadSanitizer; last the
# fuzz harnesses for a few seconds each, and clang-tidy over them.
# Installs missing packages first. JOBS sets the parallelism (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

jobs=${JOBS:-$(nproc)}
echo "== Format"
bash tools/format.sh --check

echo "== Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
# Every test carries one of the labels the quick loop and the longer runs are chosen by.
unlabelled=$(ctest --test-dir build -N -LE '^(unit|pty|slow)$' | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$unlabelled" ]; then
  echo "test.sh: tests labelled neither unit, pty nor slow:" >&2
  echo "$unlabelled" >&2
  exit 1
fi

echo "== clang-tidy over the Release build's sources"
JOBS=$jobs bash tools/tidy.sh build

echo "== Sanitizer build and tests"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIEWER_SANITIZE=ON \
  -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -j "$jobs" --output-on-failure --timeout 600

echo "== ThreadSanitizer build and the record manager's tests"
# Only the record manager's folder is built: its tests and the programs they run (Btrieve, Butil).
# A daemon the tests start writes its reports to a file, not to any test's output, so every
# process writes them into one directory and any report there fails the stage. Left out: the two
# longest tests, which run a single thread (a load killed at each step in forked processes, a
# fault at each file operation), so there is nothing for ThreadSanitizer to see in them.
reports=$(pwd)/build-tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIEWER_TSAN=ON \
  -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target recordmanager/all
tsan_status=0
TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1" \
  ctest --test-dir build-tsan/recordmanager -j "$jobs" --output-on-failure --timeout 600 \
  -E '^(ButilKillTest[.]KilledAtAnyStep|SqliteFaultsTest[.]LookupsWithAFailingFileOperation)' ||
  tsan_status=$?
if compgen -G "$reports/tsan.*" >/dev/null; then
  cat "$reports"/tsan.*
  echo "test.sh: ThreadSanitizer reports in $reports" >&2
  exit 1
fi
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"

echo "== Fuzzing, a few seconds each harness"
bash tools/fuzz.sh 5

echo "== clang-tidy over the fuzz harnesses (in the fuzz build)"
JOBS=$jobs bash tools/tidy.sh build-fuzz '/fuzz/'
