#!/usr/bin/env bash
# The run command on a source tree that does not compile: a copy of the tree with one syntax
# error in one source. It must name its steps, show the compiler's error and exit non-zero,
# and lay out nothing.
#   tools/run_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- what the run command wrote:" >&2
  cat "$scratch/shown" >&2
  exit 1
}

mkdir "$scratch/tree"
tar -C "$source_dir" --exclude='./build*' --exclude=./demo --exclude=./.git -cf - . |
  tar -C "$scratch/tree" -xf -
broken=dossupport/text_utils.cpp
printf '\nint broken_on_purpose( {\n' >>"$scratch/tree/$broken"

# If the build went through after all, the viewer would start: on its own record manager
# directory, with no input, so that it ends at once.
mkdir -m 700 "$scratch/rm"
RECORD_MANAGER_DIR="$scratch/rm" CMAKE_BUILD_PARALLEL_LEVEL=4 timeout 1200 \
  bash "$scratch/tree/tools/run.sh" </dev/null >"$scratch/shown" 2>&1
status=$?
if [ -S "$scratch/rm/socket" ]; then
  RECORD_MANAGER_DIR="$scratch/rm" "$scratch/tree/build/bin/Butil" -stop >/dev/null 2>&1
fi

[ "$status" -ne 0 ] || fail "exit code 0"
[ "$status" -ne 124 ] || fail "timed out"
grep -q '^run.sh: configuring the build in build/$' "$scratch/shown" || fail "no configure step"
grep -q '^run.sh: building kestrel, osprey, Btrieve and Butil$' "$scratch/shown" ||
  fail "no build step"
grep -q "$broken:.*error:" "$scratch/shown" || fail "the compiler's error is not shown"
grep -q '^run.sh: the build failed$' "$scratch/shown" || fail "the failure is not told"
grep -q 'laying out' "$scratch/shown" && fail "went on after the failed build"
[ ! -e "$scratch/tree/demo" ] || fail "demo/ was laid out"
echo "the run command showed the error of $broken and exited $status"
