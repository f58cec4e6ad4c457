#!/usr/bin/env bash
# The kill and load tests, run long: builds the Release tree, then runs for MINUTES minutes
# (default 10) in all
#   - loads by the real Butil, half of them killed at random moments, while clients look records
#     up through the real daemon (three tenths of the time);
#   - each week installed every way under those lookups: loads and replacements (a third of
#     them killed), new files copied over the data file or moved into place, some over a file of
#     an earlier build moved in with its own log (a quarter);
#   - another user's daemon looking up in a shared file while it is installed every way (a
#     twentieth; as root only);
#   - the real Butil killed at every system call it makes, loads of random sizes (a fifth);
#   - the daemon killed under running viewers, again and again (the rest).
# Then it adds up what the tests checked and exits non-zero on any failure or wrong answer.
# Each test runs its own record manager in a directory of its own and stops it.
#   tools/soak.sh [MINUTES]
# SOAK_SEED=N runs the random moments of a failed soak again.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || [ "$(awk -v m="$minutes" 'BEGIN { print (m > 0) }')" != 1 ]; then
  echo "usage: tools/soak.sh [MINUTES]  (a positive number, default 10)" >&2
  exit 2
fi
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

echo "== Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON >/dev/null
cmake --build build -j "${SOAK_JOBS:-4}"

seconds() { awk -v m="$minutes" -v f="$1" 'BEGIN { printf "%.1f", m * 60 * f }'; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed=0

run() {  # run NAME SECONDS PROGRAM FILTER
  local name=$1 duration=$2 program=$3 filter=$4
  echo "== $name ($duration s)"
  if SOAK_SECONDS=$duration "$program" --gtest_filter="$filter" >"$log/$name.txt" 2>&1; then
    echo "   passed"
  else
    echo "   FAILED:"
    grep -v '^soak-count:' "$log/$name.txt" | tail -40
    failed=1
  fi
}

run loads-under-lookups "$(seconds 0.3)" build/recordmanager/recordmanager_program_tests \
  'LoadsUnderLookupsTest.*'
run installs-under-lookups "$(seconds 0.25)" build/recordmanager/recordmanager_program_tests \
  'InstallsUnderLookupsTest.*'
run shared-file-under-installs "$(seconds 0.05)" build/recordmanager/recordmanager_program_tests \
  'SharedFileTest.*'
run kills-at-every-step "$(seconds 0.2)" build/recordmanager/recordmanager_program_tests \
  'ButilKillTest.*'

# The viewers' test is one scenario: it runs again until its share of the time is used.
duration=$(seconds 0.2)
echo "== daemon-killed-under-viewers ($duration s)"
end=$(awk -v now="$(date +%s)" -v d="$duration" 'BEGIN { printf "%d", now + d }')
runs=0
while [ "$(date +%s)" -lt "$end" ] || [ "$runs" -eq 0 ]; do
  if ! build/editions/editions_query_tests --gtest_filter='DaemonKillTest.*' \
    >"$log/viewers.txt" 2>&1; then
    echo "   FAILED (run $((runs + 1))):"
    tail -40 "$log/viewers.txt"
    failed=1
    break
  fi
  runs=$((runs + 1))
done
echo "soak-count: daemons-killed-under-viewers $runs" >>"$log/viewers.txt"
echo "   $runs runs"

echo "== Counts"
cat "$log"/*.txt | awk '
  /^soak-count: / { total[$2] += $3 }
  END {
    for (name in total) printf "  %-38s %d\n", name, total[name]
    if (!("wrong-answers" in total)) { print "  no lookups were checked"; exit 1 }
    if (total["wrong-answers"] != 0) exit 1
  }' | sort || failed=1
if [ "$failed" -ne 0 ]; then
  echo "soak: FAILED"
  exit 1
fi
echo "soak: passed"
