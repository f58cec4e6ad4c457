#!/usr/bin/env bash
# Checks the sources' format, then builds everything and runs every test twice: a Release build
# (warnings as errors), then a build under AddressSanitizer and UndefinedBehaviorSanitizer; last
# the fuzz harnesses for a few seconds each.
# Installs missing packages first. A failed stage does not stop the later ones; a build that
# fails stops the run. However it ends, the last line counts the tests of every stage (the
# format check as one, each test of both builds, each fuzz harness): "N passed, N failed"; a
# build that failed counts as one failure. Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh

passed=0
failed=0
scratch=$(mktemp -d)
finish() {
  local status=$?
  rm -rf "$scratch"
  # Whatever stopped the run before its tests were counted is a failure too.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] || exit 1
  exit "$status"
}
trap finish EXIT

# count PASSED FAILED
count() {
  passed=$((passed + $1))
  failed=$((failed + $2))
}

# A build that fails ends the run, counted as one failure.
build() {
  "$@" || {
    count 0 1
    echo "test.sh: the build failed" >&2
    exit 1
  }
}

# Counts a stage's tests from "PASSED FAILED", empty when the stage gave no count (one
# failure), and its exit status: a stage that failed while counting no failure is one.
tally() {  # STATUS "PASSED FAILED"
  local ok bad
  read -r ok bad <<<"$2"
  if [ -z "$bad" ]; then
    count 0 1
    return
  fi
  count "$ok" "$bad"
  if [ "$1" -ne 0 ] && [ "$bad" -eq 0 ]; then
    count 0 1
  fi
}

# Runs ctest in BUILD_DIR with TIMEOUT and counts its tests from its own summary
# ("97% tests passed, 3 tests failed out of 110").
run_ctest() {  # BUILD_DIR TIMEOUT
  local status=0
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout "$2" 2>&1 |
    tee "$scratch/ctest.log" || status=$?
  tally "$status" "$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' \
    "$scratch/ctest.log" | tail -n 1 | awk '{ print $1 - $2, $2 }')"
}

ensure_packages "${BUILD_PACKAGES[@]}"
jobs=$(nproc)
echo "== Format"
if bash tools/format.sh --check; then
  count 1 0
else
  count 0 1
fi

echo "== Release build and tests"
build cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON \
  -DVIEWER_BENCHMARKS=ON
build cmake --build build -j "$jobs"
run_ctest build 300

echo "== Sanitizer build and tests"
build cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIEWER_SANITIZE=ON \
  -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=OFF
build cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-sanitize 600

echo "== Fuzzing, a few seconds each harness"
# fuzz.sh's last line counts its harnesses: "fuzz.sh: N harnesses without findings, N with
# findings".
status=0
bash tools/fuzz.sh 5 2>&1 | tee "$scratch/fuzz.log" || status=$?
tally "$status" "$(sed -nE 's/^fuzz\.sh: ([0-9]+) harnesses without findings, ([0-9]+) with findings$/\1 \2/p' \
  "$scratch/fuzz.log")"
