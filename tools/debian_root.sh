# Sourced by the tests that run in a fresh minimal Debian root (tools/package_test.sh,
# tools/fresh_root_test.sh): the root is debootstrap's minbase variant of this machine's suite
# from its mirror, made once in build/debian-root and kept; each test works on a copy of it,
# with /proc and /dev mounted, this machine's package sources for the suite and its resolver.
# Needs root. Every mount is undone however the test ends, and every process left in the copy
# is ended: the test calls debian_root_cleanup from its EXIT trap.
#
#   debian_root_copy DIR   copies the kept root (made first when there is none) to DIR/root
#                          and sets $root to it
#   in_root COMMAND...     runs a command as root in the copy, with a plain environment
#   debian_root_cache NAME DIR
#                          bind-mounts build/NAME (made when missing) on DIR of the copy, so
#                          that what the copy keeps there (downloaded packages, say) is there
#                          for the next copy too

# debian_root_fail MESSAGE: the test's own failure, named by the script that sourced this.
debian_root_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# This machine's suite, and its package sources for that suite (one-line or deb822 files).
debian_root_sources() {
  local file
  # shellcheck disable=SC1091
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ -n "$suite" ] || debian_root_fail "no VERSION_CODENAME in /etc/os-release"
  suite_sources=()
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    if grep -qE "^[[:space:]]*(Suites:([[:space:]]+[^[:space:]]+)*[[:space:]]+${suite}([[:space:]]|$)|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+${suite}[[:space:]])" "$file"; then
      suite_sources+=("$file")
    fi
  done
  [ ${#suite_sources[@]} -gt 0 ] || debian_root_fail "no package source names the suite $suite"
  # The mirror of the suite itself: the first URI of a source that names it.
  mirror=$(awk -v suite="$suite" '
    /^[[:space:]]*URIs:/ { uri = $2 }
    /^[[:space:]]*Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite && uri != "") { print uri; exit } }
    /^[[:space:]]*deb[[:space:]]/ { n = 2; if ($2 ~ /^\[/) while ($n !~ /\]$/) n++; if ($2 ~ /^\[/) n++;
                                    if ($(n + 1) == suite) { print $n; exit } }' "${suite_sources[@]}")
  [ -n "$mirror" ] || debian_root_fail "no mirror found for the suite $suite"
}

debian_root_kept=$(pwd)/build/debian-root
root=

debian_root_make_kept() {
  [ -f "$debian_root_kept/.made" ] && return 0
  echo "$(basename "$0"): making a minimal $suite root in build/debian-root from $mirror (once; later runs reuse it)"
  rm -rf --one-file-system "$debian_root_kept.new"
  mkdir -p build
  debootstrap --variant=minbase "$suite" "$debian_root_kept.new" "$mirror" >build/debian-root.log 2>&1 ||
    { tail -n 20 build/debian-root.log >&2; debian_root_fail "debootstrap failed (build/debian-root.log)"; }
  touch "$debian_root_kept.new/.made"
  rm -rf --one-file-system "$debian_root_kept"
  mv "$debian_root_kept.new" "$debian_root_kept"
}

debian_root_copy() {
  debian_root_sources
  debian_root_make_kept
  root=$1/root
  cp -a "$debian_root_kept" "$root"
  mount -t proc proc "$root/proc"
  # The whole of /dev with what is mounted under it (/dev/pts for the pseudo-terminals).
  mount --rbind --make-rslave /dev "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  rm -f "$root/etc/apt/sources.list"
  cp "${suite_sources[@]}" "$root/etc/apt/sources.list.d/"
}

debian_root_cache() {  # NAME DIR
  mkdir -p "build/$1" "$root$2"
  mount --bind "$(pwd)/build/$1" "$root$2"
}

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}

# Ends every process whose root is the copy or a root inside it (a test's own, run in the copy),
# undoes every mount inside the copy, the deepest first (a test run in the copy may have left
# its own), then removes DIR, the copy's parent (never across a mount that would not go). Keeps
# the exit status.
debian_root_cleanup() {  # DIR
  local status=$? process mount
  if [ -n "$root" ]; then
    for process in /proc/[0-9]*; do
      case $(readlink "$process/root" 2>/dev/null) in
        "$root" | "$root"/*) kill -KILL "${process#/proc/}" 2>/dev/null ;;
      esac
    done
    while read -r mount; do
      umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
    done < <(debian_root_mounts_inside | sort -r)
    if [ -n "$(debian_root_mounts_inside)" ]; then
      echo "$(basename "$0"): $(debian_root_mounts_inside | head -n 1) is still mounted; $1 is left" >&2
      exit 1
    fi
  fi
  rm -rf --one-file-system "$1"
  exit "$status"
}

# The mount points inside the copy.
debian_root_mounts_inside() {
  local _ mount
  while read -r _ mount _; do
    case $mount in
      "$root"/*) echo "$mount" ;;
    esac
  done </proc/self/mounts
}
