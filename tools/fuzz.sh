#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang in build-fuzz/ (the libraries they need
# compiled with the same instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each in turn, on a working copy of its seed corpus in build-fuzz/runs/ so that the inputs
# it finds leave the tree alone. A harness's temporary files (the client's socket directory) go
# in a short directory of its own under $TMPDIR (else /tmp), removed after its run: never under
# the checkout, whose path may be too long for a socket's address. Exits non-zero when any
# harness finds a crash, a leak or undefined behaviour, naming it and where its reproducer is.
# Installs missing packages first.
#   tools/fuzz.sh [SECONDS]   each harness for SECONDS (default 60)
# JOBS sets the build's parallelism (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

seconds=${1:-60}
jobs=${JOBS:-$(nproc)}
echo "== Fuzz build (clang, libFuzzer)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVIEWER_FUZZ=ON -DVIEWER_TESTS=OFF -DVIEWER_BENCHMARKS=OFF \
  -DVIEWER_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers

# The longest input each harness takes in (libFuzzer's default is 4096 bytes).
declare -A max_len=([forecast_report_fuzzer]=96 [text_utils_fuzzer]=256
  [plain_line_input_fuzzer]=16384 [butil_load_fuzzer]=8192)
failed=()
ran=0
scratch=
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
for source in fuzz/*_fuzzer.cpp; do
  harness=$(basename "$source" .cpp)
  work=build-fuzz/runs/$harness
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  cp fuzz/corpus/"$harness"/* "$work/corpus/"
  options=(-max_total_time="$seconds" -timeout=30 -artifact_prefix="$work/findings/")
  [ -n "${max_len[$harness]:-}" ] && options+=(-max_len="${max_len[$harness]}")
  [ -f fuzz/"$harness".dict ] && options+=(-dict=fuzz/"$harness".dict)
  echo "== $harness, ${seconds}s"
  ran=$((ran + 1))
  scratch=$(mktemp -d)
  if TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build-fuzz/fuzz/"$harness" "${options[@]}" "$work/corpus" >"$work/log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$work/log" | sed 's/^/   /' || true
  else
    failed+=("$harness")
    grep -E 'ERROR|SUMMARY|_fuzzer: |runtime error' "$work/log" | head -n 20 | sed 's/^/   /' || true
    echo "   FOUND by $harness: log $work/log; reproducer(s):"
    for finding in "$work/findings"/*; do
      [ -e "$finding" ] && echo "     $finding  (rerun: build-fuzz/fuzz/$harness $finding)"
    done
  fi
  rm -rf "$scratch"
  scratch=
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
fi
echo "fuzz.sh: $((ran - ${#failed[@]})) harnesses without findings, ${#failed[@]} with findings"
[ ${#failed[@]} -eq 0 ]
