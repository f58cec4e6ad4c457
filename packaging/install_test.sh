#!/usr/bin/env bash
# Installs the build into a fresh prefix as `cmake --install --prefix` does and uses it as a user
# would: what lands where (and nothing outside the prefix); the launchers started in any
# directory, which set up the user's own directory on first use in one line and then say
# nothing, and show what the real viewer shows, with its arguments and exit code; a data file of
# the user's own kept; and the real viewer in a directory without ./Btrieve giving the status-20
# reports. The record manager runs in a directory of the test's own and is stopped at the end.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
package=forecastviewer

work=$(mktemp -d /tmp/install-test.XXXXXX)
prefix=$work/prefix
export RECORD_MANAGER_DIR=$work/rm
mkdir -m 0700 "$RECORD_MANAGER_DIR"
cleanup() {
  if [ -x "$prefix/bin/Butil" ]; then "$prefix/bin/Butil" -stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/testing/checks.sh"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# What is installed: every file and link, and the empty shared data directory.
expected=$(
  {
    printf '%s\n' bin/Btrieve bin/Butil bin/kestrel bin/osprey \
      "libexec/$package/kestrel" "libexec/$package/osprey" \
      "share/$package/otc_forecasts.txt" "share/$package/nyse_amex_forecasts.txt" \
      "share/doc/$package/README.md" "share/doc/$package/text-format.md" "var/lib/$package"
    for program in kestrel osprey Btrieve Butil; do
      echo "share/man/man1/$program.1.gz"
      echo "share/bash-completion/completions/$program"
    done
  } | LC_ALL=C sort
)
installed=$(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l -o -type d -empty \) \
  -printf '%P\n' | LC_ALL=C sort)
expect "the files installed" "$installed" "$expected"
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
expect "files installed outside the prefix" "$outside" ""
for program in kestrel osprey Btrieve Butil; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done

# The installed README is the user's, not the developer's.
cmp -s "$prefix/share/doc/$package/README.md" "$source_dir/packaging/README.md" ||
  fail "the installed README is not packaging/README.md"

# bash-completion finds the install's completion once the prefix's share/ is in XDG_DATA_DIRS, as
# the README says to add it.
loaded=$(XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share" bash -c '
  source /usr/share/bash-completion/bash_completion
  for program in kestrel osprey Btrieve Butil; do
    __load_completion "$program" && complete -p "$program"
  done' 2>&1)
expect "the completions bash-completion loads from the prefix" "$loaded" \
  "complete -F _forecastviewer_viewer kestrel
complete -F _forecastviewer_viewer osprey
complete -F _forecastviewer_btrieve Btrieve
complete -F _forecastviewer_butil Butil"

# The site's shared data files, made as an administrator makes them.
shared=$prefix/var/lib/$package
"$prefix/bin/Butil" -create "$shared/#DSK_BTR.ROT" >/dev/null
"$prefix/bin/Butil" -load "$prefix/share/$package/otc_forecasts.txt" "$shared/#DSK_BTR.ROT" >/dev/null
"$prefix/bin/Butil" -create "$shared/#DSK_BTR.RAN" >/dev/null
"$prefix/bin/Butil" -load "$prefix/share/$package/nyse_amex_forecasts.txt" "$shared/#DSK_BTR.RAN" \
  >/dev/null

export HOME=$work/home
mkdir "$HOME"
unset XDG_DATA_HOME
anywhere=$work/anywhere
mkdir "$anywhere"
cd "$anywhere"
user_dir=$HOME/.local/share/$package
libexec=$prefix/libexec/$package

# Each edition: a symbol of its data, the line of its report, and its first use's line.
while IFS='|' read -r edition symbol report setup; do
  status=0
  printf '%s\n!\n' "$symbol" | "$prefix/bin/$edition" >"$work/out" 2>"$work/err" || status=$?
  expect "$edition's exit code" "$status" 0
  grep -qF -- "$report" "$work/out" || fail "$edition shows no report for $symbol"
  expect "$edition's first use on standard error" "$(cat "$work/err")" \
    "$edition: set up $user_dir: ${setup//PREFIX/$prefix}"
  # The second use sets up nothing, and shows exactly what the real viewer shows in that
  # directory.
  printf '%s\n!\n' "$symbol" | "$prefix/bin/$edition" >"$work/out" 2>"$work/err"
  expect "$edition's second use on standard error" "$(cat "$work/err")" ""
  (cd "$user_dir" && printf '%s\n!\n' "$symbol" | "$libexec/$edition" >"$work/real" 2>/dev/null)
  cmp -s "$work/out" "$work/real" || fail "$edition through its launcher shows another screen"
done <<'EDITIONS'
kestrel|abc| STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820|Btrieve -> PREFIX/bin/Btrieve, Butil -> PREFIX/bin/Butil, #DSK_BTR.ROT -> PREFIX/var/lib/forecastviewer/#DSK_BTR.ROT
osprey|a| STOCK TICKER SYMBOL: A     |#DSK_BTR.RAN -> PREFIX/var/lib/forecastviewer/#DSK_BTR.RAN
EDITIONS

# The arguments reach the viewer, and its exit code comes back.
expect "kestrel --version" "$("$prefix/bin/kestrel" --version)" "$("$libexec/kestrel" --version)"
help=$("$prefix/bin/kestrel" --help)
expect "kestrel --help's first line" "${help%%$'\n'*}" "$("$libexec/kestrel" --help | head -n 1)"
grep -qF "$user_dir" <<<"$help" || fail "kestrel --help does not name $user_dir"
status=0
printf '!\n' | "$prefix/bin/kestrel" >/dev/full 2>/dev/null || status=$?
expect "kestrel's exit code when its output fails" "$status" 160

# The launcher's process becomes the viewer (exec), so signals reach the viewer itself.
mkfifo "$work/keys"
"$prefix/bin/kestrel" <"$work/keys" >/dev/null 2>&1 &
viewer=$!
exec 3>"$work/keys"
for _ in $(seq 100); do
  [ "$(readlink "/proc/$viewer/exe" || true)" = "$libexec/kestrel" ] && break
  sleep 0.1
done
expect "the launcher's process" "$(readlink "/proc/$viewer/exe" || true)" "$libexec/kestrel"
printf '!\n' >&3
exec 3>&-
wait "$viewer" || fail "kestrel started on a FIFO failed"

# XDG_DATA_HOME, when absolute, holds the user's directory; a relative one is ignored.
while IFS='|' read -r data_home dir; do
  rm -rf "$work/xdg"
  mkdir -p "$work/xdg/home"
  HOME=$work/xdg/home XDG_DATA_HOME=${data_home//WORK/$work} "$prefix/bin/kestrel" </dev/null \
    >/dev/null 2>"$work/err"
  expect "the directory set up with XDG_DATA_HOME=$data_home" \
    "$(sed -nE 's/^kestrel: set up ([^:]*):.*/\1/p' "$work/err")" "${dir//WORK/$work}"
done <<'DATA_HOMES'
WORK/xdg/data|WORK/xdg/data/forecastviewer
relative/data|WORK/xdg/home/.local/share/forecastviewer
|WORK/xdg/home/.local/share/forecastviewer
DATA_HOMES

# A data file of the user's own in place of the link is kept and read.
rm "$user_dir/#DSK_BTR.ROT"
"$prefix/bin/Butil" -create "$user_dir/#DSK_BTR.ROT" >/dev/null
printf 'abc\n!\n' | "$prefix/bin/kestrel" >"$work/out" 2>"$work/err"
expect "kestrel's set-up beside the user's own file" "$(cat "$work/err")" ""
if [ -L "$user_dir/#DSK_BTR.ROT" ] || ! [ -f "$user_dir/#DSK_BTR.ROT" ]; then
  fail "the user's own data file was replaced"
fi
! grep -qF 'STOCK TICKER SYMBOL: ABC' "$work/out" || fail "kestrel read the shared file, not the user's"

# The real viewer in a directory without ./Btrieve: the status-20 reports, as ever.
printf '!\n' | "$libexec/kestrel" >"$work/out" 2>/dev/null
expect "the real viewer's reports without ./Btrieve" "$(grep -E 'Status = 20|STATUS is 20' "$work/out")" \
  " Error opening DataFile Status = 20
  Error in CLOSE operation. Status = 20
 Error removing Btrieve STATUS is 20"

[ "$failures" -eq 0 ]
