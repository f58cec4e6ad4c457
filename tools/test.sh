#!/usr/bin/env bash
# Checks the sources' format, then builds everything and runs every test twice: a Release build
# (warnings as errors), then the Debian package tested in a fresh Debian root (as root only),
# clang-tidy over the Release build, then a build under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the record manager's tests under ThreadSanitizer; last the
# fuzz harnesses for a few seconds each, and clang-tidy over them.
# Installs missing packages first. JOBS sets the parallelism (default: every processor).
# After the package stage, the test command itself runs from a clone in a fresh Debian root, as
# on a new machine (tools/fresh_root_test.sh; as root only). TEST_STAGES names the stages to
# run, of format, release, package, fresh, tidy, sanitize, tsan and fuzz (default: all of them).
# A failed stage does not stop the later ones; a build that fails stops the run. However it
# ends, the last line counts the tests of every stage (the format check, the label check and
# each clang-tidy run as one, the package test as one, each test of every build, each fuzz
# harness): "N passed, N failed"; a build that failed counts as one failure. Exits non-zero when
# anything failed.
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

# A check that is one test: passed when the command succeeds.
check() {
  if "$@"; then
    count 1 0
  else
    count 0 1
  fi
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

# Runs ctest in BUILD_DIR with TIMEOUT (and any further ctest arguments) and counts its tests
# from its own summary ("97% tests passed, 3 tests failed out of 110").
run_ctest() {  # BUILD_DIR TIMEOUT [ARGS...]
  local status=0
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout "$2" "${@:3}" 2>&1 |
    tee "$scratch/ctest.log" || status=$?
  tally "$status" "$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' \
    "$scratch/ctest.log" | tail -n 1 | awk '{ print $1 - $2, $2 }')"
}

# Every test carries one of the labels the quick loop and the longer runs are chosen by.
labels_complete() {
  local unlabelled
  unlabelled=$(ctest --test-dir build -N -LE '^(unit|pty|slow)$' | sed -n 's/^ *Test *#[0-9]*: //p')
  [ -z "$unlabelled" ] && return 0
  echo "test.sh: tests labelled neither unit, pty nor slow:" >&2
  echo "$unlabelled" >&2
  return 1
}

# The record manager's tests under ThreadSanitizer. A daemon the tests start writes its reports
# to a file, not to any test's output, so every process writes them into one directory and any
# report there is one more failure.
tsan_reports_none() {
  compgen -G "$reports/tsan.*" >/dev/null || return 0
  cat "$reports"/tsan.*
  echo "test.sh: ThreadSanitizer reports in $reports" >&2
  return 1
}

stages=" ${TEST_STAGES:-format release package fresh tidy sanitize tsan fuzz} "
stage() {
  [[ $stages == *" $1 "* ]]
}

ensure_packages "${BUILD_PACKAGES[@]}"
jobs=${JOBS:-$(nproc)}
if stage format; then
echo "== Format"
check bash tools/format.sh --check
fi

if stage release || stage tidy; then
echo "== Release build and tests"
build cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON \
  -DVIEWER_BENCHMARKS=ON
build cmake --build build -j "$jobs"
fi
if stage release; then
run_ctest build 300
check labels_complete
fi

if stage package; then
echo "== The Debian package, installed and used in a fresh Debian root"
# Skipped (and counted as passed) when not run as root.
check env JOBS="$jobs" bash tools/package_test.sh
fi

if stage fresh; then
echo "== The format check, the Release build and tests and the package, from a clone in a fresh Debian root"
# Skipped (and counted as passed) when not run as root.
check env JOBS="$jobs" bash tools/fresh_root_test.sh
fi

if stage tidy; then
echo "== clang-tidy over the Release build's sources"
check env JOBS="$jobs" bash tools/tidy.sh build
fi

if stage sanitize; then
echo "== Sanitizer build and tests"
build cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIEWER_SANITIZE=ON \
  -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=OFF
build cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-sanitize 600
fi

if stage tsan; then
echo "== ThreadSanitizer build and the record manager's tests"
# Only the record manager's folder is built: its tests and the programs they run (Btrieve, Butil).
# Left out: the two longest tests, which run a single thread (a load killed at each step in
# forked processes, a fault at each file operation), so there is nothing for ThreadSanitizer to
# see in them.
reports=$(pwd)/build-tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
build cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIEWER_TSAN=ON \
  -DVIEWER_WERROR=ON -DVIEWER_BENCHMARKS=OFF
build cmake --build build-tsan -j "$jobs" --target recordmanager/all
TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1" \
  run_ctest build-tsan/recordmanager 600 \
  -E '^(ButilKillTest[.]KilledAtAnyStep|SqliteFaultsTest[.]LookupsWithAFailingFileOperation)'
check tsan_reports_none
fi

if stage fuzz; then
echo "== Fuzzing, a few seconds each harness"
# fuzz.sh's last line counts its harnesses: "fuzz.sh: N harnesses without findings, N with
# findings".
status=0
bash tools/fuzz.sh 5 2>&1 | tee "$scratch/fuzz.log" || status=$?
tally "$status" "$(sed -nE 's/^fuzz\.sh: ([0-9]+) harnesses without findings, ([0-9]+) with findings$/\1 \2/p' \
  "$scratch/fuzz.log")"

echo "== clang-tidy over the fuzz harnesses (in the fuzz build)"
check env JOBS="$jobs" bash tools/tidy.sh build-fuzz '/fuzz/'
fi
