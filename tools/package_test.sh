#!/usr/bin/env bash
# Tests the Debian package in a fresh minimal Debian root: installs it there with apt-get (its
# dependencies from this machine's package sources), then as root makes the shared OTC data file
# with Butil -create and -load of the installed sample text; as a plain user, in a directory of
# the user's own, `printf 'abc\n!\n' | kestrel` shows ABC's report and `man -w` finds the pages;
# `apt-get remove --autoremove` (the package and the libraries it brought in) then leaves nothing
# but the files the administrator and the user made, and `apt-get purge` takes the shared data
# too.
#
# The root is debootstrap's minbase variant of this machine's suite from its mirror, made once
# in build/debian-root and kept; each run works on a copy of it. Needs root (debootstrap,
# chroot, mounts): run otherwise, it says it skips and exits 0. Every mount is undone however it
# ends, and every process left in the copy is ended. PACKAGE names a .deb to test; by default
# tools/package.sh builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh: skipped: the test in a fresh Debian root needs root (debootstrap, chroot)"
  exit 0
fi
source tools/packages.sh
ensure_packages "${PACKAGE_TEST_PACKAGES[@]}"

step() {
  echo "package_test.sh: $*"
}
fail() {
  echo "package_test.sh: $*" >&2
  exit 1
}

package=${PACKAGE:-}
if [ -z "$package" ]; then
  bash tools/package.sh
  package=$(ls build-package/*.deb)
fi
package=$(realpath "$package")

# This machine's suite, and its package sources for that suite (one-line or deb822 files).
# shellcheck disable=SC1091
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
[ -n "$suite" ] || fail "no VERSION_CODENAME in /etc/os-release"
suite_sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  if grep -qE "^[[:space:]]*(Suites:([[:space:]]+[^[:space:]]+)*[[:space:]]+${suite}([[:space:]]|$)|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+${suite}[[:space:]])" "$file"; then
    suite_sources+=("$file")
  fi
done
[ ${#suite_sources[@]} -gt 0 ] || fail "no package source names the suite $suite"
# The mirror of the suite itself: the first URI of a source that names it.
mirror=$(awk -v suite="$suite" '
  /^[[:space:]]*URIs:/ { uri = $2 }
  /^[[:space:]]*Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && uri != "") { print uri; exit } }
  /^[[:space:]]*deb[[:space:]]/ { n = 2; if ($2 ~ /^\[/) while ($n !~ /\]$/) n++; if ($2 ~ /^\[/) n++;
                                  if ($(n + 1) == suite) { print $n; exit } }' "${suite_sources[@]}")
[ -n "$mirror" ] || fail "no mirror found for the suite $suite"

kept=build/debian-root
if ! [ -f "$kept/.made" ]; then
  step "making a minimal $suite root in $kept from $mirror (once; later runs reuse it)"
  rm -rf --one-file-system "$kept.new"
  mkdir -p build
  debootstrap --variant=minbase "$suite" "$kept.new" "$mirror" >build/debian-root.log 2>&1 ||
    { tail -n 20 build/debian-root.log >&2; fail "debootstrap failed (build/debian-root.log)"; }
  touch "$kept.new/.made"
  rm -rf --one-file-system "$kept"
  mv "$kept.new" "$kept"
fi

scratch=$(mktemp -d "$(pwd)/build/package-test.XXXXXX")
root=$scratch/root
mounted=()
# Ends every process whose root is the copy, undoes the mounts, then removes the copy (never
# across a mount that would not go).
cleanup() {
  local status=$? process mount
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] && kill -KILL "${process#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    mount=${mounted[i]}
    umount "$mount" 2>/dev/null || umount -l "$mount" || true
  done
  for mount in "${mounted[@]}"; do
    if mountpoint -q "$mount"; then
      echo "package_test.sh: $mount is still mounted; $scratch is left" >&2
      exit 1
    fi
  done
  rm -rf --one-file-system "$scratch"
  exit "$status"
}
trap cleanup EXIT
# A signal ends the run through the same clean-up.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

step "copying the root"
cp -a "$kept" "$root"
for mount in proc dev; do
  case $mount in
    proc) mount -t proc proc "$root/proc" ;;
    dev) mount --bind /dev "$root/dev" ;;
  esac
  mounted+=("$root/$mount")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list"
cp "${suite_sources[@]}" "$root/etc/apt/sources.list.d/"
cp "$package" "$root/tmp/"
deb=/tmp/$(basename "$package")

# in_root COMMAND...: a command as root in the copy, with a plain environment.
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}
# as_user SCRIPT: a shell script run by the plain user, logged in (HOME and PATH as login sets).
as_user() {
  in_root runuser -l viewer -c "$1"
}
# What is on the copy's file system, less what the package tools and the temporary directory
# keep for themselves.
files() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /var/cache \
    -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/man-db \) -prune \
    -o -print | LC_ALL=C sort
}

step "installing man-db and a plain user"
in_root apt-get update -q >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get update failed"; }
in_root apt-get install -y -q --no-install-recommends man-db >>"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get install man-db failed"; }
in_root useradd --create-home --shell /bin/sh viewer
files >"$scratch/before"

step "installing $(basename "$package") with apt-get"
in_root apt-get install -y -q --no-install-recommends "$deb" >>"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get install of the package failed"; }

step "making the shared data file as root"
in_root sh -c "cd /var/lib/forecastviewer && Butil -create '#DSK_BTR.ROT' &&
  Butil -load /usr/share/forecastviewer/otc_forecasts.txt '#DSK_BTR.ROT'" >/dev/null

step "kestrel as a plain user in a directory of the user's own"
as_user 'set -e
  export RECORD_MANAGER_DIR=$(mktemp -d)
  mkdir -p somewhere && cd somewhere
  printf "abc\n!\n" | kestrel >/tmp/viewer.out 2>/tmp/viewer.err
  Butil -stop >/dev/null 2>&1 || true' || fail "kestrel as a plain user failed: $(cat "$root/tmp/viewer.err")"
grep -qF ' STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820' "$root/tmp/viewer.out" ||
  fail "kestrel did not show ABC's report: $(cat "$root/tmp/viewer.out" "$root/tmp/viewer.err")"
# Each page and the file man finds for it: osprey's page is kestrel's.
for page in kestrel:kestrel osprey:kestrel Btrieve:Btrieve Butil:Butil; do
  found=$(as_user "man -w ${page%:*}") || fail "man -w ${page%:*} found nothing"
  [ "$found" = "/usr/share/man/man1/${page#*:}.1.gz" ] || fail "man -w ${page%:*} found $found"
done

step "removing the package"
in_root apt-get remove --autoremove -y -q forecastviewer >>"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get remove failed"; }
files >"$scratch/after"
# What is left beyond what was there before: only what the administrator and the user made.
left=$(LC_ALL=C comm -13 "$scratch/before" "$scratch/after" |
  grep -vE '^(/var/lib/forecastviewer(/.*)?|/home/viewer/.*)$' || true)
[ -z "$left" ] || fail "apt-get remove left: $left"
gone=$(LC_ALL=C comm -23 "$scratch/before" "$scratch/after")
[ -z "$gone" ] || fail "the package took away: $gone"
[ -f "$root/var/lib/forecastviewer/#DSK_BTR.ROT" ] || fail "apt-get remove took the shared data file"

step "purging the package"
in_root apt-get purge -y -q forecastviewer >>"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get purge failed"; }
! [ -e "$root/var/lib/forecastviewer" ] || fail "apt-get purge left /var/lib/forecastviewer"
step "passed"
