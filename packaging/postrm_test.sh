#!/usr/bin/env bash
# The package's postrm on a shared directory holding the editions' data files, the files named
# after them and files of the site's own: a purge takes the first two kinds, and the directory
# only when nothing else is left; a removal takes nothing.
# Usage: postrm_test.sh POSTRM DIR (POSTRM written for DIR)
set -euo pipefail
postrm=$1
dir=$2

source "$(dirname "$0")/testing/checks.sh"
# What DIR holds, one name a line, sorted (directories end in /).
holds() {
  (cd "$dir" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \) | LC_ALL=C sort)
}

taken=('#DSK_BTR.ROT' '#DSK_BTR.RAN' '#DSK_BTR.ROT-wal' '#DSK_BTR.ROT-shm' '#DSK_BTR.RAN-journal'
  '#DSK_BTR.ROT-wal.other-file.20261225T203015' '#DSK_BTR.ROT.lock' '#DSK_BTR.RAN.a1B2c3')
kept=('notes.txt' '#DSK_BTR.ROTX' 'old#DSK_BTR.ROT' '#DSK_BTR.RO' '#DSK_BTR.ROT.d/' '#DSK_BTR.ROT.d/x'
  'week.txt')
make_files() {  # NAME...
  local name
  for name in "$@"; do
    case $name in
      */) mkdir -p "$dir/$name" ;;
      *) echo data >"$dir/$name" ;;
    esac
  done
}

rm -rf "$dir"
mkdir -p "$dir"
make_files "${taken[@]}" "${kept[@]}"
ln -s /etc/hostname "$dir/#DSK_BTR.ROT.link"
before=$(holds)
"$postrm" remove
[ "$(holds)" = "$before" ] || fail "a removal took files: $(diff <(echo "$before") <(holds))"
"$postrm" purge
[ "$(holds)" = "$(printf '%s\n' "${kept[@]}" | LC_ALL=C sort)" ] ||
  fail "a purge left $(holds | paste -sd ' '), not only the site's own files"
[ -f /etc/hostname ] || fail "a purge took what a link names"

# Nothing but the data files and theirs: the directory goes too.
rm -rf "$dir"
mkdir -p "$dir"
make_files "${taken[@]}"
"$postrm" purge
! [ -e "$dir" ] || fail "a purge left the directory with nothing in it"
# A directory that another package ships too stays, empty: dpkg-query, as the postrm calls it,
# here names base-files and this package as its owners.
mkdir -p "$dir" "$dir.bin"
make_files "${taken[@]}"
cat >"$dir.bin/dpkg-query" <<QUERY
#!/bin/sh
[ "\$1" = -S ] && [ "\$2" = "$dir" ] && echo "base-files, forecastviewer: $dir"
QUERY
chmod +x "$dir.bin/dpkg-query"
PATH="$dir.bin:$PATH" "$postrm" purge
[ -d "$dir" ] && [ -z "$(holds)" ] || fail "a purge took a directory another package ships, or left files: $(holds)"
rm -rf "$dir" "$dir.bin"
# And a purge of a directory that is not there is no failure.
"$postrm" purge || fail "a purge failed without the directory"

rm -rf "$dir"
[ "$failures" -eq 0 ]
