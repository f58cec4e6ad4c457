#!/usr/bin/env bash
# Builds the programs if needed and starts the OTC edition (kestrel) in demo/, a directory laid
# out as a user's is: the viewers, the record manager's Btrieve and Butil, and the editions' data
# files, loaded with Butil from data/ the first time. EDITION=osprey starts the NYSE+AMEX
# edition instead. Running it again reuses the directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

edition=${EDITION:-kestrel}
case "$edition" in
  kestrel | osprey) ;;
  *) echo "EDITION must be kestrel or osprey, not '$edition'" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target kestrel osprey Btrieve Butil >/dev/null

demo="$root/demo"
mkdir -p "$demo"
for program in kestrel osprey Btrieve Butil; do
  # A new file each time, so that a running record manager keeps the one it was started from.
  cp -f "$root/build/bin/$program" "$demo/.$program.new"
  mv -f "$demo/.$program.new" "$demo/$program"
done
cd "$demo"
load() {  # DATAFILE TEXTFILE
  [ -f "$1" ] && return 0
  ./Butil -create "$1.new" >/dev/null
  ./Butil -load "$2" "$1.new" >/dev/null
  mv -f "$1.new" "$1"
}
load '#DSK_BTR.ROT' "$root/data/otc_forecasts.txt"
load '#DSK_BTR.RAN' "$root/data/nyse_amex_forecasts.txt"
exec "./$edition"
