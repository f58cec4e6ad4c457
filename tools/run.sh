#!/usr/bin/env bash
# Builds the programs if needed and starts the OTC edition (kestrel) in demo/, a directory laid
# out as a user's is: the viewers, the record manager's Btrieve and Butil, and the editions' data
# files, loaded with Butil from data/ the first time. EDITION=osprey starts the NYSE+AMEX
# edition instead. Running it again reuses the directory.
#
# Each step is announced on one line before it runs. The build shows the build tool's own
# progress when standard output is a terminal; the configure step's output, and the build's
# elsewhere, is kept and shown only when it fails. A failed step ends the script with a
# non-zero exit code, its errors on the screen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

edition=${EDITION:-kestrel}
case "$edition" in
  kestrel | osprey) ;;
  *) echo "EDITION must be kestrel or osprey, not '$edition'" >&2; exit 2 ;;
esac

step() {
  echo "run.sh: $*"
}

# Runs a command with its output kept, and written to standard error only when it fails.
unless_failing_quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# The build tool's own progress on a terminal; elsewhere only its errors.
with_progress_on_a_terminal() {
  if [ -t 1 ]; then
    "$@"
  else
    unless_failing_quietly "$@"
  fi
}

build="$root/build"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
step "configuring the build in build/"
unless_failing_quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ||
  { echo "run.sh: the build could not be configured" >&2; exit 1; }
step "building kestrel, osprey, Btrieve and Butil"
with_progress_on_a_terminal cmake --build "$build" -j "$jobs" --target kestrel osprey Btrieve Butil ||
  { echo "run.sh: the build failed" >&2; exit 1; }

demo="$root/demo"
step "laying out demo/"
mkdir -p "$demo"
for program in kestrel osprey Btrieve Butil; do
  # A new file each time, so that a running record manager keeps the one it was started from.
  cp -f "$build/bin/$program" "$demo/.$program.new"
  mv -f "$demo/.$program.new" "$demo/$program"
done
cd "$demo"
load() {  # DATAFILE TEXTFILE
  if [ -f "$1" ]; then
    step "reusing demo/$1"
    return 0
  fi
  step "loading data/$(basename "$2") into demo/$1"
  rm -f "$1.new"
  ./Butil -create "$1.new" >/dev/null
  ./Butil -load "$2" "$1.new" >/dev/null
  mv -f "$1.new" "$1"
}
load '#DSK_BTR.ROT' "$root/data/otc_forecasts.txt"
load '#DSK_BTR.RAN' "$root/data/nyse_amex_forecasts.txt"
step "starting $edition in demo/"
exec "./$edition"
