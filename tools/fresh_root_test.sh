#!/usr/bin/env bash
# Runs the test command as a new machine would: from a clone of this checkout's commit, in a
# fresh minimal Debian root (tools/debian_root.sh) that has nothing installed but what
# debootstrap's minbase puts there, as root with no standard input, as CI runs it. So every
# package a stage needs must be installed by the scripts themselves.
#
# By default it runs the stages that need the most of the machine: the format check (git,
# clang-format), the Release build with all its tests (the compilers, the libraries, groff,
# bash-completion, tmux, PostgreSQL's server) and the package stage (dpkg-dev, file,
# debootstrap, lintian, piuparts, with a root of its own inside this one). The sanitizer,
# ThreadSanitizer, fuzzing and clang-tidy stages build the same sources again with other flags;
# STAGES=all runs them too (the whole test command: about twice as long). Its last line is the
# test command's own count.
#
# The packages the root downloads are kept in build/fresh-root-packages/ for the next run. Needs
# root: run otherwise, it says it skips and exits 0. JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_root_test.sh: skipped: the test in a fresh Debian root needs root (debootstrap, chroot)"
  exit 0
fi
source tools/packages.sh
source tools/debian_root.sh
ensure_packages debootstrap git

scratch=$(mktemp -d "$(pwd)/build/fresh-root.XXXXXX")
trap 'debian_root_cleanup "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

commit=$(git rev-parse HEAD)
debian_root_copy "$scratch"
debian_root_cache fresh-root-packages /var/cache/apt/archives
echo "fresh_root_test.sh: cloning $commit into /src of a fresh root"
git clone --quiet --no-hardlinks "$(pwd)" "$root/src"
git -C "$root/src" checkout --quiet --detach "$commit"
# Every stage but this one, which the clone would otherwise run again inside itself.
stages=${STAGES:-format release package}
[ "$stages" != all ] || stages="format release package tidy sanitize tsan fuzz"
in_root sh -c "cd /src && CI=true JOBS=${JOBS:-$(nproc)} TEST_STAGES='$stages' bash tools/test.sh </dev/null"
