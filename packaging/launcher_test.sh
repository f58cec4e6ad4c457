#!/usr/bin/env bash
# The launchers' checks, on installs into prefixes whose names hold a single quote and blanks:
# --help and --version set nothing up; links of another install in the user's directory (the
# user's alone) are made again (said once) and the right install's data is shown; a link that
# names nothing yet is not made again; a moved install is named in the launcher's own words; a
# site's data file that is missing or may not be read is named in one line on standard error
# while the viewer shows what it always shows; four first starts at once say "set up" once; and
# a user without a usable HOME or XDG_DATA_HOME is told which is not usable. The record manager
# runs in a directory of the test's own and is stopped at the end.
# Usage: launcher_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
package=forecastviewer

work=$(mktemp -d /tmp/launcher-test.XXXXXX)
chmod 0755 "$work"
first="$work/it's one/fv"
second="$work/it's two/fv"
export RECORD_MANAGER_DIR=$work/rm
mkdir -m 0700 "$RECORD_MANAGER_DIR"
stop_record_managers() {
  "$build/bin/Butil" -stop >/dev/null 2>&1 || true
  if [ -d "$work/other-rm" ]; then
    as_other env RECORD_MANAGER_DIR="$work/other-rm" "$build/bin/Butil" -stop >/dev/null 2>&1 || true
  fi
}
cleanup() {
  stop_record_managers
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/testing/checks.sh"

# install PREFIX TEXT: an install into PREFIX whose site file of kestrel holds TEXT's records;
# osprey's is not made.
install_with() {
  cmake --install "$build" --prefix "$1" >/dev/null
  "$1/bin/Butil" -create "$1/var/lib/$package/#DSK_BTR.ROT" >/dev/null
  "$1/bin/Butil" -load "$2" "$1/var/lib/$package/#DSK_BTR.ROT" >/dev/null
}
grep '^ABC ' "$source_dir/data/otc_forecasts.txt" >"$work/abc.txt"
sed 's/^ABC   /ZYX   /' "$work/abc.txt" >"$work/zyx.txt"
install_with "$first" "$work/abc.txt"
install_with "$second" "$work/zyx.txt"

export HOME=$work/home
mkdir "$HOME"
unset XDG_DATA_HOME
user_dir=$HOME/.local/share/$package
cd "$work"

# lookup PREFIX SYMBOL: the launcher of PREFIX looks SYMBOL up; its output in out, err.
lookup() {
  printf '%s\n!\n' "$2" | "$1/bin/kestrel" >"$work/out" 2>"$work/err"
}
shows() {  # SYMBOL: whether the last lookup showed SYMBOL's report
  grep -qF "STOCK TICKER SYMBOL: $1 " "$work/out"
}

# --help and --version set nothing up: no directory, no line on standard error.
for option in --help --version; do
  "$first/bin/kestrel" "$option" >"$work/out" 2>"$work/err" || fail "kestrel $option failed"
  expect "kestrel $option's standard error" "$(cat "$work/err")" ""
  [ -s "$work/out" ] || fail "kestrel $option said nothing"
  ! [ -e "$HOME/.local" ] || fail "kestrel $option made $HOME/.local"
done

# Each install's launcher makes the links name its own programs and file, once, and so shows
# its own data. The directory is the user's alone.
lookup "$first" abc || fail "kestrel of the first install failed: $(cat "$work/err")"
shows ABC || fail "the first install's kestrel did not show its ABC"
expect "the mode of $user_dir" "$(stat -c %a "$user_dir")" 700
lookup "$second" zyx || fail "kestrel of the second install failed: $(cat "$work/err")"
shows ZYX || fail "the second install's kestrel showed another install's data"
expect "the second install's repair" "$(cat "$work/err")" \
  "kestrel: set up $user_dir: Btrieve -> $second/bin/Btrieve (in place of $first/bin/Btrieve), Butil -> $second/bin/Butil (in place of $first/bin/Butil), #DSK_BTR.ROT -> $second/var/lib/$package/#DSK_BTR.ROT (in place of $first/var/lib/$package/#DSK_BTR.ROT)"
lookup "$second" zyx
expect "the second install's next start" "$(cat "$work/err")" ""
lookup "$first" abc
shows ABC || fail "the first install's kestrel did not show its ABC again"
# A file of the user's own in place of a link is kept.
rm "$user_dir/Butil"
cp "$first/bin/Butil" "$user_dir/Butil"
lookup "$first" abc
expect "the start beside a file of the user's own" "$(cat "$work/err")" ""
[ -f "$user_dir/Butil" ] && ! [ -L "$user_dir/Butil" ] || fail "the user's own Butil was replaced"

# An install moved away: its launchers say so, in their own words.
mv "$work/it's two" "$work/it's moved"
status=0
lookup "$work/it's moved/fv" zyx || status=$?
expect "the moved install's exit code" "$status" 1
expect "the moved install's message" "$(cat "$work/err")" \
  "kestrel: cannot start: $second/libexec/$package/kestrel is not there; the install this command belongs to was moved or removed: install it again, or run the kestrel of its new place"

# The site's file missing (osprey's was never made): one line, and the screens as they are.
real_screens() {  # EDITION: what the real viewer shows in the user's directory
  (cd "$user_dir" && printf '!\n' | "$first/libexec/$package/$1" 2>/dev/null)
}
printf '!\n' | "$first/bin/osprey" >"$work/out" 2>"$work/err" || true
expect "osprey's start without its site file" "$(tail -n 1 "$work/err")" \
  "osprey: the site's data file $first/var/lib/$package/#DSK_BTR.RAN cannot be used: it does not exist: the administrator makes it with Butil -create and Butil -load (see Butil(1))"
expect "osprey's lines on standard error" "$(wc -l <"$work/err")" 2
cmp -s "$work/out" <(real_screens osprey) || fail "osprey's launcher changed the screens"
grep -qF 'Status = 12' "$work/out" || fail "osprey without its file did not show status 12"
# Its link, which names nothing yet, is the right one: the next start makes nothing again.
printf '!\n' | "$first/bin/osprey" >"$work/out" 2>"$work/err" || true
expect "osprey's next start without its site file" "$(cat "$work/err")" \
  "osprey: the site's data file $first/var/lib/$package/#DSK_BTR.RAN cannot be used: it does not exist: the administrator makes it with Butil -create and Butil -load (see Butil(1))"

# The site's file that this user may not read: as another user when run as root, else with the
# file's and the directory's modes shut to everyone.
if [ "$(id -u)" -eq 0 ]; then
  other_home=$work/other-home
  mkdir "$other_home" "$work/other-rm"
  chown nobody: "$other_home" "$work/other-rm"
  chmod 0700 "$work/other-rm"
  as_other() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$other_home" "$@"
  }
  other_dir=$other_home/.local/share/$package
  shut_file() { chmod 0600 "$1"; }
  shut_dir() { chmod 0700 "$1"; }
else
  other_dir=$user_dir
  as_other() { "$@"; }
  shut_file() { chmod 0000 "$1"; }
  shut_dir() { chmod 0000 "$1"; }
fi
shared=$first/var/lib/$package
for case in file directory; do
  chmod 0755 "$shared"
  chmod 0644 "$shared/#DSK_BTR.ROT"
  if [ "$case" = file ]; then
    shut_file "$shared/#DSK_BTR.ROT"
    problem="it may not be read by you: the administrator makes it readable for the viewer's users"
  else
    shut_dir "$shared"
    problem="its directory $shared may not be searched by you: the administrator makes it readable for the viewer's users"
  fi
  printf '!\n' | as_other env RECORD_MANAGER_DIR="$work/other-rm" "$first/bin/kestrel" \
    >"$work/out" 2>"$work/err" || true
  expect "kestrel's start with the site's $case shut" "$(tail -n 1 "$work/err")" \
    "kestrel: the site's data file $shared/#DSK_BTR.ROT cannot be used: $problem (see Butil(1))"
  (cd "$other_dir" && printf '!\n' | as_other env RECORD_MANAGER_DIR="$work/other-rm" \
    "$first/libexec/$package/kestrel" >"$work/real" 2>/dev/null) || true
  cmp -s "$work/out" "$work/real" || fail "kestrel's launcher changed the screens ($case shut)"
  grep -qF 'Status = 34' "$work/out" || fail "kestrel with its $case shut did not show status 34"
done
chmod 0755 "$shared"
chmod 0644 "$shared/#DSK_BTR.ROT"

# Four first starts at once: one says what it set up, the others find it made.
export HOME=$work/home-at-once
mkdir "$HOME"
for i in 1 2 3 4; do
  "$first/bin/kestrel" </dev/null >/dev/null 2>"$work/err.$i" &
done
wait
expect "the set-up lines of four first starts at once" \
  "$(cat "$work"/err.[1-4] | grep -c ': set up ' || true)" 1

# HOME and XDG_DATA_HOME that give no directory: which one is not usable.
while IFS='|' read -r home data_home said; do
  settings=(-u HOME -u XDG_DATA_HOME)
  [ -z "$home" ] || settings+=(HOME="$home")
  [ -z "$data_home" ] || settings+=(XDG_DATA_HOME="$data_home")
  status=0
  env "${settings[@]}" "$first/bin/kestrel" </dev/null >/dev/null 2>"$work/err" || status=$?
  expect "the exit code with HOME=$home XDG_DATA_HOME=$data_home" "$status" 1
  expect "the message with HOME=$home XDG_DATA_HOME=$data_home" "$(cat "$work/err")" \
    "kestrel: $said: no directory to run the viewer in"
done <<'CASES'
||XDG_DATA_HOME is not set and HOME is not set
|data|XDG_DATA_HOME (data) is not an absolute path and HOME is not set
home|data|XDG_DATA_HOME (data) is not an absolute path and HOME (home) is not an absolute path
CASES

[ "$failures" -eq 0 ]
