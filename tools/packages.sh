# Sourced by the other scripts: installs the Debian packages the build needs when any is missing.

# What building and testing needs. The run command installs the same list: it configures the
# same build/ as the test command, tests included, and builds only the four programs in it.
# groff-base and bash-completion for the tests of the manual pages and the completion, tmux for
# the tests that run the programs in a second terminal emulator, ncurses-term for the
# descriptions of the terminals the tests try that ncurses-base lacks (VT220 among them), git
# for the format check's list of sources, strace for the test that kills Butil at every system
# call that changes a file, pgbouncer and openssl for the tests of the server engine behind a
# pooler and over TLS (a test CA).
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev pkg-config libvterm-dev
  libsqlite3-dev zlib1g-dev libncurses-dev postgresql libpq-dev groff-base bash-completion tmux
  ncurses-term git strace pgbouncer openssl)
# What the Debian package (tools/package.sh) needs besides: dpkg-buildflags and dpkg-shlibdeps
# (dpkg-dev), which give its compiler flags and compute its dependencies, and file, which CPack
# runs to find the programs among the files; and its test in a fresh Debian root
# (tools/package_test.sh): debootstrap, which makes the root, lintian and piuparts.
PACKAGE_PACKAGES=(dpkg-dev file)
PACKAGE_TEST_PACKAGES=(debootstrap lintian piuparts)
# What the fuzz build (tools/fuzz.sh) needs besides: clang and its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# What the clang-tidy stage (tools/tidy.sh) needs besides: clang-tidy and its run-clang-tidy-14.
TIDY_PACKAGES=(clang-tidy-14)

ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
}
