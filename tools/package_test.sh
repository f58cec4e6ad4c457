#!/usr/bin/env bash
# Tests the Debian package: lintian finds nothing above an informational tag; piuparts installs
# and purges it in a root of its own and finds nothing left behind; then in a fresh minimal
# Debian root (tools/debian_root.sh), installed with apt-get (its dependencies from this
# machine's package sources), as a site uses it:
# - as root, both editions' shared data files made with Butil -create and -load of the installed
#   sample texts, the shared directory given its own mode with dpkg-statoverride;
# - as a plain user in the directory's group, `kestrel` in a directory of the user's own shows
#   ABC's report, and `man -w` finds the pages; another user, outside the group, is told that
#   the directory may not be searched;
# - the next version installed over it while the user's viewer runs: the viewer goes on, the
#   data files, the directory's mode and the user's directory are kept;
# - `apt-get remove --autoremove` leaves nothing but the files the administrator and the users
#   made; `apt-get purge` takes the data files and what is named after them, and leaves a file
#   of the site's own and so the directory.
#
# Needs root (debootstrap, chroot, mounts): run otherwise, it says it skips and exits 0. PACKAGE
# names a .deb to test, NEXT_PACKAGE the next version's; by default tools/package.sh builds both.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh: skipped: the test in a fresh Debian root needs root (debootstrap, chroot)"
  exit 0
fi
source tools/packages.sh
source tools/debian_root.sh
ensure_packages "${PACKAGE_TEST_PACKAGES[@]}"

step() {
  echo "package_test.sh: $*"
}
fail() {
  debian_root_fail "$@"
}

scratch=$(mktemp -d "$(pwd)/build/package-test.XXXXXX")
trap 'debian_root_cleanup "$scratch"' EXIT
# A signal ends the run through the same clean-up.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

package=${PACKAGE:-}
next=${NEXT_PACKAGE:-}
if [ -z "$package" ]; then
  # The next version first: the same programs under a higher version, then this version's.
  version=$(sed -nE 's/^project\([A-Za-z]+ VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
  VERSION="$version+next1" bash tools/package.sh
  next=$(ls build-package/*.deb)
  mv "$next" "$scratch/"
  next=$scratch/$(basename "$next")
  bash tools/package.sh
  package=$(ls build-package/*.deb)
fi
package=$(realpath "$package")

step "lintian on $(basename "$package")"
# Run as a plain user, as lintian asks; every tag above I (information) and P (pedantic) fails.
cp "$package" "$scratch/lintian.deb"
chmod 0755 "$scratch"
lintian_out=$(runuser -u nobody -- lintian -EvIL +pedantic --tag-display-limit 0 "$scratch/lintian.deb" 2>&1) ||
  fail "lintian failed: $lintian_out"
echo "$lintian_out"
! grep -qE '^[EW]: ' <<<"$lintian_out" || fail "lintian found errors or warnings"

debian_root_sources
debian_root_make_kept
step "piuparts: installed and purged in a root of its own"
base=build/piuparts-base.tgz
if ! [ -f "$base" ] || [ "$base" -ot "$debian_root_kept/.made" ]; then
  tar -C "$debian_root_kept" --exclude=./.made -czf "$base.new" . && mv "$base.new" "$base"
fi
piuparts --basetgz="$base" --distribution="$suite" --mirror="$mirror" --no-upgrade-test \
  --tmpdir="$scratch" "$package" >"$scratch/piuparts.log" 2>&1 ||
  { tail -n 40 "$scratch/piuparts.log" >&2; fail "piuparts failed"; }

step "copying the root"
debian_root_copy "$scratch"
cp "$package" "$next" "$root/tmp/"
deb=/tmp/$(basename "$package")
next_deb=/tmp/$(basename "$next")

# as USER SCRIPT: a shell script run by a plain user, logged in (HOME and PATH as login sets).
as() {
  in_root runuser -l "$1" -c "$2"
}
# What is on the copy's file system, less what the package tools and the temporary directory
# keep for themselves.
files() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /var/cache \
    -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/man-db \) -prune \
    -o -print | LC_ALL=C sort
}
apt() {  # WHAT ARGS...
  local what=$1
  shift
  in_root apt-get "$@" >>"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "$what failed"; }
}

step "installing man-db and two plain users"
apt "apt-get update" update -q
apt "apt-get install man-db" install -y -q --no-install-recommends man-db
in_root useradd --create-home --shell /bin/sh --groups users viewer
in_root useradd --create-home --shell /bin/sh outsider
files >"$scratch/before"

step "installing $(basename "$package") with apt-get"
apt "apt-get install of the package" install -y -q --no-install-recommends "$deb"
shared=/var/lib/forecastviewer
[ "$(in_root dpkg -S "$shared")" = "forecastviewer: $shared" ] || fail "the package does not own $shared"

step "making both shared data files as root, the directory for the group users only"
in_root sh -c "cd $shared && Butil -create '#DSK_BTR.ROT' && Butil -load /usr/share/forecastviewer/otc_forecasts.txt '#DSK_BTR.ROT' &&
  Butil -create '#DSK_BTR.RAN' && Butil -load /usr/share/forecastviewer/nyse_amex_forecasts.txt '#DSK_BTR.RAN'" >/dev/null
in_root dpkg-statoverride --update --add root users 0750 "$shared"
echo "the site's own notes" >"$root$shared/notes.txt"
mode() {
  in_root stat -c '%a %U:%G' "$shared"
}
[ "$(mode)" = "750 root:users" ] || fail "dpkg-statoverride gave $shared $(mode)"

step "kestrel and osprey as a plain user in a directory of the user's own, then outside the group"
as viewer 'set -e
  export RECORD_MANAGER_DIR=$(mktemp -d)
  mkdir -p somewhere && cd somewhere
  printf "abc\n!\n" | kestrel >/tmp/viewer.out 2>/tmp/viewer.err
  printf "a\n!\n" | osprey >>/tmp/viewer.out 2>>/tmp/viewer.err
  Butil -stop >/dev/null 2>&1 || true' || fail "the viewers as a plain user failed: $(cat "$root/tmp/viewer.err")"
grep -qF ' STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820' "$root/tmp/viewer.out" ||
  fail "kestrel did not show ABC's report: $(cat "$root/tmp/viewer.out" "$root/tmp/viewer.err")"
grep -qF ' STOCK TICKER SYMBOL: A      ' "$root/tmp/viewer.out" ||
  fail "osprey did not show A's report: $(cat "$root/tmp/viewer.out" "$root/tmp/viewer.err")"
! grep -qF 'cannot be used' "$root/tmp/viewer.err" || fail "the viewers found a fault: $(cat "$root/tmp/viewer.err")"
# Each page and the file man finds for it: osprey's page is kestrel's.
for page in kestrel:kestrel osprey:kestrel Btrieve:Btrieve Butil:Butil; do
  found=$(as viewer "man -w ${page%:*}") || fail "man -w ${page%:*} found nothing"
  [ "$found" = "/usr/share/man/man1/${page#*:}.1.gz" ] || fail "man -w ${page%:*} found $found"
done
as outsider 'export RECORD_MANAGER_DIR=$(mktemp -d); printf "!\n" | kestrel >/dev/null 2>/tmp/outsider.err; Butil -stop >/dev/null 2>&1' || true
grep -qF "kestrel: the site's data file $shared/#DSK_BTR.ROT cannot be used: its directory $shared may not be searched by you" \
  "$root/tmp/outsider.err" || fail "the user outside the group was not told: $(cat "$root/tmp/outsider.err")"

step "installing $(basename "$next") over it while the user's viewer runs"
checksums() {
  in_root sh -c "cd $shared && sha256sum '#DSK_BTR.ROT' '#DSK_BTR.RAN' notes.txt &&
    cd /home/viewer/.local/share/forecastviewer && for f in *; do echo \"\$f -> \$(readlink \"\$f\")\"; done"
}
checksums >"$scratch/kept"
mkfifo "$root/tmp/keys"
chmod 0666 "$root/tmp/keys"
as viewer 'export RECORD_MANAGER_DIR=/tmp/viewer-rm; mkdir -m 0700 -p $RECORD_MANAGER_DIR
  kestrel </tmp/keys >/tmp/running.out 2>/tmp/running.err; echo $? >/tmp/running.status' &
viewer=$!
exec 3>"$root/tmp/keys"
printf 'abc\n' >&3
apt "apt-get install of the next version" install -y -q --no-install-recommends "$next_deb"
printf 'drop\n!\n' >&3
exec 3>&-
wait "$viewer" || true
as viewer 'RECORD_MANAGER_DIR=/tmp/viewer-rm Butil -stop >/dev/null 2>&1' || true
[ "$(cat "$root/tmp/running.status")" = 0 ] || fail "the running viewer failed: $(cat "$root/tmp/running.err")"
[ "$(grep -c ' STOCK TICKER SYMBOL: ' "$root/tmp/running.out")" = 2 ] ||
  fail "the viewer running during the upgrade did not show both reports: $(cat "$root/tmp/running.out")"
[ "$(in_root dpkg-query -W -f '${Version}' forecastviewer)" = "$(dpkg-deb -f "$next" Version)" ] ||
  fail "the next version is not the one installed"
checksums | cmp -s - "$scratch/kept" || fail "the upgrade changed the data files or the user's directory"
[ "$(mode)" = "750 root:users" ] || fail "the upgrade gave $shared $(mode)"

step "removing the package"
apt "apt-get remove" remove --autoremove -y -q forecastviewer
files >"$scratch/after"
# What is left beyond what was there before: only what the administrator and the users made.
left=$(LC_ALL=C comm -13 "$scratch/before" "$scratch/after" |
  grep -vE "^($shared(/.*)?|/home/(viewer|outsider)/.*)$" || true)
[ -z "$left" ] || fail "apt-get remove left: $left"
gone=$(LC_ALL=C comm -23 "$scratch/before" "$scratch/after")
[ -z "$gone" ] || fail "the package took away: $gone"
[ -f "$root$shared/#DSK_BTR.ROT" ] || fail "apt-get remove took the shared data file"

step "purging the package"
# What Butil and the record manager leave beside a file: SQLite's, a log set aside, a temporary.
for name in '#DSK_BTR.ROT-wal' '#DSK_BTR.ROT-shm' '#DSK_BTR.RAN-wal.other-file.20261225T203015' '#DSK_BTR.RAN.x3Yz9Q'; do
  : >"$root$shared/$name"
done
apt "apt-get purge" purge -y -q forecastviewer
[ "$(in_root ls -A "$shared")" = notes.txt ] ||
  fail "apt-get purge left $(in_root ls -A "$shared" | paste -sd ' '), not only the site's notes.txt"
rm "$root$shared/notes.txt"
in_root rmdir "$shared"
in_root dpkg-statoverride --remove "$shared"
files >"$scratch/purged"
left=$(LC_ALL=C comm -13 "$scratch/before" "$scratch/purged" | grep -vE '^/home/(viewer|outsider)/.*$' || true)
[ -z "$left" ] || fail "apt-get purge left: $left"
step "passed"
