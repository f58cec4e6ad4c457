#!/usr/bin/env bash
# Builds the programs if needed and starts the OTC edition (kestrel) in a demo directory laid
# out as a user's would be. EDITION=osprey starts the NYSE+AMEX edition instead.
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
cmake --build "$root/build" -j "$(nproc)" --target kestrel osprey >/dev/null

demo="$root/demo"
mkdir -p "$demo"
cp -f "$root/build/bin/kestrel" "$root/build/bin/osprey" "$demo/"
cd "$demo"
exec "./$edition"
